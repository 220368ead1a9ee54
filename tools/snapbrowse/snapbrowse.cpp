// snapbrowse: the CGI program that answers the file manager's questions about
// share snapshots: the snapshots of a share with their descriptions
// ("list"), the description of one snapshot ("desc"), and the versions of a
// file kept in the share's snapshots ("history"). One request per process;
// after the privilege check the process acts as the logged-in user, so every
// file test runs with that user's rights.
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <ctime>
#include <memory>
#include <string>

#include "korr/error.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "platform/share_snapshot.h"
#include "webapi/webapi.h"
#include "webfm/webfm.h"

namespace Cartavel {

// A web API of the file manager, served through "cartavel.api".
class FileWebAPI : public KORR::WebAPI {
 public:
  // Process stays pure, so only a subclass that implements it can be made.
  FileWebAPI() : KORR::WebAPI("cartavel.api", "cartavel") {}
  ~FileWebAPI() override = default;
  void Process() override = 0;
};

}  // namespace Cartavel

namespace {

// Error codes answered through SetError; the tests check 400, 401, 407 and 101 by number.
constexpr int kErrBadParameter = 400;
constexpr int kErrSetUp = 401;
constexpr int kErrNoPrivilege = 407;
constexpr int kErrUnknownMethod = 101;
// A description is read into a zeroed buffer of this many bytes.
constexpr int kDescSize = 256;
constexpr int kListSize = 256;

// Deleters that free the library's share and list objects on every return path.
struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListFree>;

// Null when the share cannot be looked up; otherwise the caller owns the record.
SharePtr GetShare(const std::string &name) {
  KORRSHARE *share = nullptr;
  if (KORRShareGet(name.c_str(), &share) != 0)
    return nullptr;
  return SharePtr(share);
}

// An unreadable or absent "desc" attribute gives an empty text, as for a snapshot never described.
std::string Description(KORRSHARE *share, const char *snapshot) {
  char desc[kDescSize] = {};
  if (KORRShareSnapAttrGet(share, snapshot, "desc", desc, sizeof desc) < 0)
    return "";
  return desc;
}

}  // namespace

class CartavelSnapshotHandler : public Cartavel::FileWebAPI {
 public:
  ~CartavelSnapshotHandler() override = default;
  void Process() override;

 private:
  // The checks every method starts with; false when an error was answered.
  bool Prepare(const std::string &path);
  // The share's snapshot names; null after logging (the caller answers).
  ListPtr SnapshotList(KORRSHARE *share);
  void List();
  void Desc();
  void History();

  WfmEnum enum_;
  // Set first thing in Process; Prepare and every path lookup act for this user.
  std::string user_;
  Json::Value value_;
};

// Method names match without regard to case, so "LIST" works like "list"; any other name answers
// 101.
void CartavelSnapshotHandler::Process() {
  user_ = cgi().GetLoginUserName();
  std::string method = cgi().In("method", "");
  if (strcasecmp(method.c_str(), "list") == 0)
    return List();
  if (strcasecmp(method.c_str(), "desc") == 0)
    return Desc();
  if (strcasecmp(method.c_str(), "history") == 0)
    return History();
  SetError(kErrUnknownMethod);
}

// Runs the privilege check for path first (407) and switches to the session user's ids only after
// it passes (401). Every method calls it before touching the share.
bool CartavelSnapshotHandler::Prepare(const std::string &path) {
  std::string session = cgi().GetSessionID();
  if (!CheckShareListPrivilege(user_, session, path)) {
    syslog(LOG_ERR, "%s:%d No privilege to list path %s", KLIBC_SOURCE_FILE, __LINE__,
           path.c_str());
    SetError(kErrNoPrivilege);
    return false;
  }
  if (WfmLibUGIDSet(session, user_) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to set UGID for id=%s of user=%s", KLIBC_SOURCE_FILE, __LINE__,
           session.c_str(), user_.c_str());
    SetError(kErrSetUp);
    return false;
  }
  return true;
}

// Null after logging either failure; callers answer 401.
ListPtr CartavelSnapshotHandler::SnapshotList(KORRSHARE *share) {
  ListPtr list(KLIBCSzListAlloc(kListSize));
  if (!list) {
    syslog(LOG_ERR, "%s:%d Memory Allocation Failed", KLIBC_SOURCE_FILE, __LINE__);
    return nullptr;
  }
  // The call takes the list's address and may leave another pointer in raw; reset takes back
  // whatever is there, so the list is freed on success and failure alike.
  KLIBSZLIST *raw = list.release();
  int listed = KORRShareSnapList(share, nullptr, nullptr, &raw);
  list.reset(raw);
  if (listed < 0) {
    syslog(LOG_ERR, "%s:%d Get Snapshot List Failed", KLIBC_SOURCE_FILE, __LINE__);
    return nullptr;
  }
  return list;
}

// Answers an empty "items" array when the share is not a subvolume or browsing is off, and an
// error only when a check itself fails.
void CartavelSnapshotHandler::List() {
  std::string path = cgi().In("path", "");
  // The share's folder is taken from its record; "real_path" is only
  // required.
  std::string real_path = cgi().In("real_path", "");
  if (path.empty() || real_path.empty())
    return SetError(kErrBadParameter);
  if (!Prepare(path))
    return;
  // Drops the leading slash: "/docs" becomes the share name "docs", and the share's folder comes
  // from its record.
  SharePtr share = GetShare(path.substr(1));
  if (!share)
    return SetError(kErrBadParameter);
  Json::Value data(Json::objectValue);
  data["items"] = Json::Value(Json::arrayValue);
  // Below 0 is a failed check, 0 a plain folder, and anything above a subvolume.
  int subvolume = KORRBtrfsIsSubVol(share->szPath);
  if (subvolume < 0)
    return SetError(kErrBadParameter);
  if (subvolume == 0)
    return SetResponse(data);
  int browsing = 0;
  if (KLIBShareSnapshotBrowsingStatusGet(share.get(), &browsing) < 0)
    return SetError(kErrSetUp);
  if (browsing != 1)
    return SetResponse(data);
  ListPtr list = SnapshotList(share.get());
  if (!list)
    return SetError(kErrSetUp);
  // One item per snapshot, in the order the library lists them, with its name as "time".
  for (int i = 0; i < list->count; ++i) {
    Json::Value item(Json::objectValue);
    item["time"] = list->items[i];
    item["desc"] = Description(share.get(), list->items[i]);
    data["items"].append(item);
  }
  SetResponse(data);
}

// The snapshot name is the last path component, and it must be in the share's snapshot list. For
// "/docs/#snapshot/..", the name ".." is not listed, so the answer is 400.
void CartavelSnapshotHandler::Desc() {
  std::string path = cgi().In("path", "");
  if (path.empty()) {
    syslog(LOG_ERR, "%s:%d Bad Parameter", KLIBC_SOURCE_FILE, __LINE__);
    return SetError(kErrBadParameter);
  }
  if (!Prepare(path))
    return;
  Json::Value parts = KORR::WebAPIUtil::ParseToArray(path, "/", false);
  PathInfo info;
  if (!PathInfoFactory::create(user_, path, info)) {
    syslog(LOG_ERR, "%s:%d Failed to get path info:%s, reason=[%X]", KLIBC_SOURCE_FILE, __LINE__,
           path.c_str(), WfmLibGetErr());
    return SetError(WfmLibGetErr());
  }
  SharePtr share = GetShare(info.getShareName());
  // Below 1 covers both a failed check and a folder that is not a subvolume.
  if (!share || KORRBtrfsIsSubVol(info.getRealPath().c_str()) < 1)
    return SetError(kErrBadParameter);
  // The name must be one of the share's snapshots: it is never used as a
  // path on its own.
  std::string name = parts.empty() ? "" : parts[parts.size() - 1].asString();
  ListPtr list = SnapshotList(share.get());
  if (!list)
    return SetError(kErrSetUp);
  if (KLIBCSzListFind(list.get(), name.c_str()) < 0)
    return SetError(kErrBadParameter);
  Json::Value data(Json::objectValue);
  data["desc"] = Description(share.get(), name.c_str());
  SetResponse(data);
}

// Finds the same relative path inside each snapshot and lists the snapshots where it exists, with
// that copy's change time.
void CartavelSnapshotHandler::History() {
  std::string path = cgi().In("path", "");
  if (path.empty()) {
    syslog(LOG_ERR, "%s:%d Bad Parameter", KLIBC_SOURCE_FILE, __LINE__);
    return SetError(kErrBadParameter);
  }
  if (!Prepare(path))
    return;
  Json::Value parts = KORR::WebAPIUtil::ParseToArray(path, "/", false);
  PathInfo info;
  if (!PathInfoFactory::create(user_, path, info)) {
    syslog(LOG_ERR, "%s:%d Failed to get path info:%s, reason=[%X]", KLIBC_SOURCE_FILE, __LINE__,
           path.c_str(), WfmLibGetErr());
    return SetError(WfmLibGetErr());
  }
  SharePtr share = GetShare(info.getShareName());
  if (!share)
    return SetError(kErrBadParameter);
  int browsing = 0;
  if (KLIBShareSnapshotBrowsingStatusGet(share.get(), &browsing) < 0)
    return SetError(kErrSetUp);
  if (browsing != 1)
    return SetError(kErrBadParameter);
  // A file inside a snapshot has no history.
  if (parts.size() > 1 && parts[1].asString() == "#snapshot")
    return SetError(kErrBadParameter);
  Json::Value null;
  struct stat st {};
  const std::string &real = info.getRealPath();
  const std::string &folder = info.getShareRealPath();
  // A file that does not exist now answers success with null data, not an error.
  if (stat(real.c_str(), &st) != 0)
    return SetResponse(null);
  // For real "/volume1/docs/report.txt" and folder "/volume1/docs", relative is "/report.txt" and
  // a candidate is "/volume1/docs/#snapshot/<name>/report.txt".
  std::string relative = real.substr(folder.size());
  ListPtr list = SnapshotList(share.get());
  if (!list)
    return SetError(kErrSetUp);
  Json::Value data(Json::objectValue);
  for (int i = 0; i < list->count; ++i) {
    std::string candidate = folder + "/#snapshot/" + list->items[i] + relative;
    // stat runs with the user's rights after Prepare, so a copy the user cannot reach is skipped
    // as if it were absent.
    if (stat(candidate.c_str(), &st) != 0)
      continue;
    char text[32] = {};
    Json::Value item(Json::objectValue);
    // ctime_r needs at least 26 bytes and its text ends in a newline, which is kept.
    item["mtime"] = ctime_r(&st.st_mtime, text) != nullptr ? text : "";
    item["stime"] = list->items[i];
    data["items"].append(item);
  }
  // "items" only exists after a first append, so a file in no snapshot answers null rather than an
  // empty list.
  if (!data.isMember("items"))
    return SetResponse(null);
  SetResponse(data);
}

// The handler lives in an inner scope so its destructor runs before main returns.
int main() {
  {
    CartavelSnapshotHandler handler;
    handler.Run();
  }
  return 0;
}
