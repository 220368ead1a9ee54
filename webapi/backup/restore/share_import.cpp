// Share settings and configuration categories brought back through an
// import task.
#include "restore/share_import.h"

#include <strings.h>
#include <syslog.h>

#include <cstring>
#include <memory>

#include "confbkp/import_task_mgr.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "platform/share_ops.h"

namespace {

// Tag that starts every syslog line of this file.
constexpr const char *kSource = "restore";

using List = std::unique_ptr<KLIBSZLIST, KlibListFree>;

using Share = std::unique_ptr<KORRSHARE, KlibShareFree>;

// Allocates an empty list of kKlibListSize. On failure it logs the library's error code, file and
// line, and leaves `list` null; every caller then gives up with -1.
bool Alloc(List &list) {
  list.reset(KLIBCSzListAlloc(kKlibListSize));
  if (!list) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc() failed. korrerr=[0x%04X %s:%d]", kSource, __LINE__,
           KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  return true;
}

// KLIBCSzListPush takes the list by address. Ownership is released for the call and the pointer it
// leaves is taken back before the result is checked. If the reset came after the early return, a
// failed push would leak the list.
bool Push(List &list, const char *text) {
  KLIBSZLIST *raw = list.release();
  int ret = KLIBCSzListPush(&raw, text);
  list.reset(raw);
  if (ret < 0) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListPush() failed. korrerr=[0x%04X %s:%d]", kSource, __LINE__,
           KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  return true;
}

// Sorts the share list into whole shares (into `imports`) and shares of
// which only folders are restored (into `partial`, each once). An element
// that is not a text holding "/" names no share: false.
bool SortShares(const Json::Value &shareList, List &imports, List &partial) {
  // A missing or null share list means no shares and succeeds; any other non-array value fails.
  if (!shareList.isArray())
    return shareList.isNull();
  for (const Json::Value &entry : shareList) {
    // Non-text elements are rendered as styled JSON only so that the log line can show them.
    std::string path = entry.isString() ? entry.asString() : entry.toStyledString();
    if (!entry.isString() || path.find('/') == std::string::npos) {
      syslog(LOG_ERR, "%s:%d no share in [%s]", kSource, __LINE__, path.c_str());
      return false;
    }
    std::string name = PathShareNameGet(path);
    // The only "/" is the leading one, so the whole share is restored. "/docs" goes to `imports`;
    // "/docs/a" has its last "/" at 5, so "docs" goes to `partial`.
    if (path.rfind('/') == 0) {
      if (!Push(imports, name.c_str()))
        return false;
    } else if (KLIBCSzListFind(partial.get(), name.c_str()) < 0 && !Push(partial, name.c_str())) {
      return false;
    }
  }
  return true;
}

// A share that exists here keeps its settings; when its name here differs
// from the backup's in letter case alone, it takes the backup's name.
bool AlignShareName(const char *name) {
  // `raw` is owned by `local` once the call succeeds and is freed through KlibShareFree on every
  // return below.
  KORRSHARE *raw = nullptr;
  if (KORRShareGet(name, &raw) != 0) {
    syslog(LOG_ERR, "%s:%d KORRShareGet() failed, share=[%s][0x%04X %s:%d]", kSource, __LINE__,
           name, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  Share local(raw);
  if (strcmp(local->szName, name) == 0)
    return true;
  // A rename happens only when the names differ in case alone and KORRShareNameCheck returns 1 for
  // the backup's name; any other difference fails the whole import.
  if (strcasecmp(local->szName, name) != 0 || KORRShareNameCheck(name) != 1) {
    syslog(LOG_ERR, "%s:%d share [%s] is not renamed to [%s]", kSource, __LINE__, local->szName,
           name);
    return false;
  }
  if (KORRShareRename(local->szName, name) != 0) {
    syslog(LOG_ERR, "%s:%d KORRShareRename() failed [%s=>%s] : [0x%04X %s:%d]", kSource, __LINE__,
           local->szName, name, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return false;
  }
  return true;
}

// Builds the category list and the whole-share list, then asks the import task for a verdict on
// each partly restored share, then starts the task. Any failure returns -1 before taskStart runs.
int Import(const std::string &bvsId, const Json::Value &configList, const Json::Value &shareList,
           const std::string &user) {
  List categories, imports;
  if (!Alloc(categories) || !Alloc(imports))
    return -1;
  // A configList that is not an array adds no categories. Elements that are not text are skipped
  // silently, unlike bad share entries.
  if (configList.isArray()) {
    for (const Json::Value &entry : configList) {
      if (entry.isString() && !Push(categories, entry.asCString()))
        return -1;
    }
  }
  {
    // These lists live only in this block, so they are freed before the task starts.
    List partial, verdicts;
    if (!Alloc(partial) || !Alloc(verdicts) || !SortShares(shareList, imports, partial))
      return -1;
    KLIBSZLIST *raw = verdicts.release();
    // taskShareCheck fills `verdicts` index by index for the names in `partial`, through the same
    // release/reset handover as Push.
    int checked = KORR::Backup::ImportTaskMgr::taskShareCheck(bvsId, partial.get(), &raw);
    verdicts.reset(raw);
    if (checked < 0) {
      syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskShareCheck() failed, szId=[%s]", kSource, __LINE__,
             bvsId.c_str());
      return -1;
    }
    for (int i = 0; i < partial->count; ++i) {
      const char *name = KLIBCSzListGet(partial.get(), i);
      // When there are fewer verdicts than names, the names without a verdict count as not
      // "overwrite" and are imported whole.
      const char *verdict = i < verdicts->count ? KLIBCSzListGet(verdicts.get(), i) : nullptr;
      // "overwrite" means the share already exists here. It is left out of the import, and only
      // its name is aligned to the backup's.
      if (verdict != nullptr && strcmp(verdict, "overwrite") == 0) {
        if (!AlignShareName(name))
          return -1;
      } else if (!Push(imports, name)) {
        return -1;
      }
    }
  }
  // Passed as true only when no configuration category is requested, so share-only restores start
  // with that flag set.
  bool fast = categories->count == 0;
  if (KORR::Backup::ImportTaskMgr::taskStart(bvsId.c_str(), user.c_str(), categories.get(),
                                             imports.get(), 1, fast) < 0) {
    syslog(LOG_ERR, "%s:%d ImportTaskMgr::taskStart() failed, szId=[%s]", kSource, __LINE__,
           bvsId.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// For example, "/docs/a" gives first 0 and second 5, so substr(1, 4) is "docs". "a/b/c" gives
// first 1 and second 3, so the result is "b".
std::string PathShareNameGet(const std::string &path) {
  size_t first = path.find('/');
  if (first == std::string::npos)
    return "";
  size_t second = path.find('/', first + 1);
  return path.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

int ShareRestoreByImport(const std::string &bvsId, const Json::Value &configList,
                         const Json::Value &shareList, const std::string &user) {
  int ret = Import(bvsId, configList, shareList, user);
  // Removal follows Import whatever it returned, because Import has many early returns.
  KORR::Backup::ImportTaskMgr::taskRemove(bvsId);
  return ret;
}
