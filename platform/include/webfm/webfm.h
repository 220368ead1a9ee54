// The web file-manager library libkorrwebfm (the appliance supplies the real
// one): resolving a file manager path "/SHARE/rest" to the file on the
// volume, the share list privilege, and acting as the logged-in user.
//
// A path resolves through the share's record: the share's folder and the
// rest are resolved as the kernel sees them (links followed), and a result
// outside the share's folder is refused. A path whose last component does
// not exist resolves through its folder. Failures leave their code for
// WfmLibGetErr.
#ifndef KORR_PLATFORM_WEBFM_H
#define KORR_PLATFORM_WEBFM_H

#include <string>

// Codes of WfmLibGetErr.
inline constexpr int kWfmErrBadPath = 400;      // not "/SHARE[/rest]"
inline constexpr int kWfmErrNoPrivilege = 407;  // resolves outside the share
inline constexpr int kWfmErrNotFound = 408;     // no such share or folder

class PathInfo {
 public:
  const std::string &getShareName() const { return share_name_; }
  // The resolved path of the item.
  const std::string &getRealPath() const { return real_path_; }
  // The resolved folder of the share.
  const std::string &getShareRealPath() const { return share_real_path_; }

 private:
  friend class PathInfoFactory;
  std::string share_name_;
  std::string real_path_;
  std::string share_real_path_;
};

class PathInfoFactory {
 public:
  // True when `path` was resolved into `info`.
  static bool create(const std::string &user, const std::string &path, PathInfo &info);
};

// The file manager's listing state; the snapshot browser only keeps one.
class WfmEnum {
 public:
  WfmEnum();
  ~WfmEnum();
};

// True when the user may list the path's share: the user or one of the
// user's groups ("@name") is in the share's read or write list and neither
// is in its list of denied users. Names are compared without regard to case.
bool CheckShareListPrivilege(const std::string &user, const std::string &session_id,
                             const std::string &path);
// The same test for a share by name, without a session.
bool CheckShareReadPrivilege(const std::string &user, const std::string &share_name);
// Switches the process to the user (supplementary groups, gid, uid) for a
// request with a session; 0 when the process now acts as the user.
int WfmLibUGIDSet(const std::string &session_id, const std::string &user);
// The code of the last failure of this library.
int WfmLibGetErr();

#endif  // KORR_PLATFORM_WEBFM_H
