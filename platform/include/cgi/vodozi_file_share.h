// The web file manager's share class of the CGI library libkorrcgi (the
// appliance supplies the real one): a tree path "/SHARE/folder/..." mapped to
// the folder on the volume for the logged-in user, and the sub-folders of a
// folder.
//
// A path resolves only inside a share the user may read: root reads every
// share; another user is, or has a group ("@name") that is, in the share's
// read or write list and neither is in its list of denied users. A ".."
// component is refused, and a path that resolves (links followed) outside
// the share's folder is refused too. Sub-folders are real folders only (a
// link is not listed), in byte order of their names.
#ifndef KORR_CGI_VODOZI_FILE_SHARE_H
#define KORR_CGI_VODOZI_FILE_SHARE_H

#include <string>
#include <vector>

struct _tag_SUBDIR_ENTRY_INFO_ {
  std::string name;
  std::string fullPath;
};

class VodoziFileShare {
 public:
  // Codes of WfmLibGetErr.
  static constexpr int kErrBadPath = 1;      // not "/SHARE[/rest]", or a ".." in it
  static constexpr int kErrNoPrivilege = 2;  // not readable by the user, or outside the share
  static constexpr int kErrPartial = 3;      // some entries could not be examined
  static constexpr int kErrNotFound = 4;     // no such share or folder

  VodoziFileShare();
  ~VodoziFileShare();

  // The folder of `path` for `user`; share name, the share's folder and the
  // path inside the share come with it. False with the code set.
  bool WfmFullPathGet(const std::string &path, std::string &realPath, std::string &shareName,
                      std::string &sharePath, std::string &rest, const std::string &user);
  // 0 when `realPath` is an existing folder inside the share of the last
  // WfmFullPathGet, else the code.
  int WfmCheckPath(const std::string &realPath);
  // Appends the sub-folders of `realPath`. False with kErrPartial when some
  // entries could not be examined (those that could are appended), with
  // another code when the folder cannot be listed.
  bool WfmLibEnumSubDir(const std::string &realPath, std::vector<_tag_SUBDIR_ENTRY_INFO_> &entries);
  int WfmLibGetErr() const { return error_; }

 private:
  bool Fail(int code) {
    error_ = code;
    return false;
  }
  int error_ = 0;
  std::string share_folder_;
};

#endif  // KORR_CGI_VODOZI_FILE_SHARE_H
