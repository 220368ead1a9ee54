// Session-file updates. The session file is rewritten under its lock file
// through the SDK's copy-and-rename step; each line is parsed as JSON and
// either dropped (it does not parse), written exactly as read, or written
// re-serialized after a change. Lines of any length are read whole.
#include "update_session.h"

#include <json.h>
#include <korr/conffile.h>
#include <korr/filelock.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "services/service_internal.h"
#include "update_util.h"

using korr::updater::RewriteLines;
using korr::updater::RewriteResult;

namespace {

constexpr char kSessionFile[] = "/usr/korr/etc/private/session/current.users";
constexpr char kSessionLock[] = "/usr/korr/etc/private/session/current.users.lock";

using korr::services::JsonPtr;

enum class SessionAction { kKeep, kWrite, kDrop };

// A member's value as text: a string's characters, else the value's JSON
// text; null when the member is absent.
const char *MemberText(json_object *session, const char *member) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(session, member, &value))
    return nullptr;
  const char *text = json_object_get_string(value);
  return text != nullptr ? text : "null";
}

bool MemberIs(json_object *session, const char *member, const char *expected) {
  const char *text = MemberText(session, member);
  return text != nullptr && strcmp(text, expected) == 0;
}

// Rewrites the session file with rule applied to every parsed line.
template <typename Rule>
int RewriteSessions(Rule &&rule) {
  int lock = -1;
  if (KLIBCFileLockTimeByFile(kSessionLock, 1, 60, &lock) != 1)
    return -1;
  RewriteResult result = RewriteLines(
      kSessionFile,
      [&](std::string_view line, std::string *out) {
        std::string text(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
        JsonPtr session(json_tokener_parse(text.c_str()));
        if (!session)
          return true;  // not a session: dropped
        const SessionAction action = rule(session.get());
        if (action == SessionAction::kDrop)
          return true;
        if (action == SessionAction::kKeep) {
          out->assign(line);
          return true;
        }
        const char *serialized = json_object_to_json_string(session.get());
        if (serialized == nullptr)
          return false;
        out->assign(serialized);
        out->push_back('\n');
        return true;
      },
      true);
  int status = result == RewriteResult::kFailed ? -1 : 0;
  struct stat info {};
  if (status == 0 && stat(kSessionFile, &info) == 0 && (info.st_mode & 07777) != 0600 &&
      chmod(kSessionFile, 0600) != 0) {
    UPDATE_LOG("current.users chmod failed. errno=[%d][%m]", errno);
    status = -1;
  }
  KLIBCFileUnlockByFile(lock);
  return status;
}

}  // namespace

// A unit that had joined central management is marked as not joined and
// loses the management client's machine sessions; every kept line is
// written re-serialized.
extern "C" int MigrateResetNRVJoin(void) {
  if (KLIBCFileCheckKeyValue("/etc/korrinfo.conf", "join_kxm_nrv", "yes", 0) != 1)
    return 0;
  KLIBCFileSetKeyValue("/etc/korrinfo.conf", "join_kxm_nrv", "no", "%s=\"%s\"\n");
  KLIBCFileSetKeyValue("/etc/korrinfo.conf", "kxm_nrv_self_join", "no", "%s=\"%s\"\n");
  return RewriteSessions([](json_object *session) {
    return MemberIs(session, "app", "KORR.NRV.Client.Machine") ? SessionAction::kDrop
                                                               : SessionAction::kWrite;
  });
}

extern "C" int UpdateSessionRemember(void) {
  return RewriteSessions([](json_object *session) {
    if (MemberText(session, "remember") == nullptr || MemberText(session, "duration") != nullptr)
      return SessionAction::kKeep;
    const char *duration = "0";
    if (MemberIs(session, "remember", "1"))
      duration = MemberIs(session, "app", "KORR.NRV") ? "-1" : "43200";
    json_object_object_add(session, "duration", json_object_new_string(duration));
    return SessionAction::kWrite;
  });
}

extern "C" int UpdateSessionNRVDuration(void) {
  return RewriteSessions([](json_object *session) {
    if (!MemberIs(session, "name", "KorrinthNRV") || !MemberIs(session, "duration", "-1") ||
        !(MemberIs(session, "app", "KORR.NRV.Client") ||
          MemberIs(session, "app", "KORR.NRV.Client.Administrator")))
      return SessionAction::kKeep;
    json_object_object_del(session, "app");
    json_object_object_add(session, "app", json_object_new_string("KORR.NRV.Client.Machine"));
    return SessionAction::kWrite;
  });
}
