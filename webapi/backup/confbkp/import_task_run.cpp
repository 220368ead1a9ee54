// The import task manager: the checks offered before a restore (option
// tree, account conflicts, account and share checks), the step counts of
// the progress record, and the restore run itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "confbkp/confbkp.h"
#include "confbkp/import_engine.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp/option_tree.h"
#include "confbkp/restore_journal.h"
#include "confbkp/restore_status.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "platform/str_join.h"

namespace KORR::Backup {

namespace {

// Prefix of every log line this file writes, followed by the line number.
constexpr char kSource[] = "confbkp/import_task_run";
// The external tool that restoreV3 runs with the import_step2 action; its result alone decides
// whether restoreV3 succeeds.
constexpr char kConfigTool[] = "/usr/korr/bin/korrconfbkp";

using HashPtr = std::unique_ptr<KLIBSZHASH, ConfBkpHashFree>;
using ListPtr = std::unique_ptr<KLIBSZLIST, ConfBkpListFree>;
using Handle = std::unique_ptr<_tag_korr_confbkp, ConfBkpHandleClose>;

// False for a null list as well as for an absent item, so callers may pass an optional service
// list.
bool ListHolds(const KLIBSZLIST *list, const char *item) {
  return list != nullptr && KLIBCSzListFind(list, item) >= 0;
}

// An import task's record with its "untar_folder" and "version"; false
// (logged) when the task or a property is missing.
bool TaskFolderVersion(const char *szId, std::string *folder, std::string *version) {
  // Only ids that start with kRestorePrefix are looked up; any other id is handled like an unknown
  // task, without calling taskGet.
  std::unique_ptr<KXM::Task> task(
      strncmp(szId, ImportTaskMgr::kRestorePrefix, strlen(ImportTaskMgr::kRestorePrefix)) == 0
          ? ImportTaskMgr::taskGet(szId)
          : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, szId);
    return false;
  }
  *folder = task->getStringProperty("untar_folder", "");
  *version = task->getStringProperty("version", "");
  // Both properties are read first and then checked in this order, so the log names untar_folder
  // when both are empty.
  for (const auto &[name, value] : {std::pair{"untar_folder", folder}, {"version", version}}) {
    if (value->empty()) {
      confbkp_message(0, "%s:%d get task[%s] property[%s] failed", kSource, __LINE__, szId, name);
      return false;
    }
  }
  return true;
}

// The items joined by ","; "" for no list. False when joining fails.
bool JoinItems(const KLIBSZLIST *list, std::string *out) {
  // Cleared first so that a false return or an empty list leaves no earlier text in out.
  out->clear();
  if (!ConfBkpListHasItems(list))
    return true;
  char *joined = nullptr;
  // The joined buffer belongs to this function and is released with free once copied into out; on
  // failure out stays empty.
  if (KLIBCStrJoin(list->items, list->count, ",", &joined, nullptr) != 0) {
    confbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return false;
  }
  *out = joined;
  free(joined);
  return true;
}

}  // namespace

// Appends one {name_current, name_after} object per hash key to out, with keys sorted without
// regard to case, and a missing value becomes "". For keys "Bob" and "ann", ann comes first, where
// a case-sensitive sort would put Bob first.
int ImportTaskMgr::FromUGHashToJson(KLIBSZHASH *pHash, Json::Value &out) {
  CONFBKP_ARG_CHECK(pHash != nullptr, "__null != pHash", -1);
  // Held by keys so that every return path frees the list.
  ListPtr keys(KLIBCSzListAlloc(1024));
  if (!keys) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  // The enumeration takes the list by pointer-to-pointer and so may swap it. Ownership goes out
  // through raw and comes back from it, whatever the result.
  KLIBSZLIST *raw = keys.release();
  int enumerated = KLIBCSzHashEnumKey(pHash, &raw);
  keys.reset(raw);
  if (enumerated < 0) {
    confbkp_message(0, "%s:%d KLIBCSzHashEnumKey() failed, korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, CONFBKP_KORRERR);
    return -1;
  }
  KLIBCSzListSortItems(keys.get(), KLIBSZLIST_SORT_CASELESS);
  // An existing array in out is kept and extended. Any other value, including the null of a
  // freshly made member, is replaced by an empty array.
  if (!out.isArray())
    out = Json::Value(Json::arrayValue);
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys.get(), i);
    const char *value = KLIBCSzHashGetValue(pHash, key);
    Json::Value pair(Json::objectValue);
    pair["name_current"] = key;
    pair["name_after"] = value != nullptr ? value : "";
    out.append(pair);
  }
  return 0;
}

// Fills out["user"] and/or out["group"] from the backup's conflict maps, chosen by the task's
// version. A nonzero limit-check result is returned as it is. For v1 only the limit check runs, so
// a passing check yields empty arrays.
int ImportTaskMgr::taskUGConflictList(const char *szId, KLIBSZLIST *pServiceList, int overwrite,
                                      bool blUser, bool blGroup, Json::Value &out) {
  CONFBKP_ARG_CHECK(szId != nullptr && szId[0] != '\0', "__null != szId", -1);
  HashPtr users(KLIBCSzHashAlloc(1024));
  HashPtr groups(KLIBCSzHashAlloc(1024));
  if (!users || !groups) {
    confbkp_message(0, "%s:%d KLIBCSzHashAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  std::string folder, version;
  if (!TaskFolderVersion(szId, &folder, &version))
    return -1;
  // The conflict routines take the maps by pointer-to-pointer, so ownership leaves the smart
  // pointers here and returns to them below on every path.
  KLIBSZHASH *userMap = users.release();
  KLIBSZHASH *groupMap = groups.release();
  int ret = 0;
  // v3 and v4 share one path and pass the service list; the v2 routines take no service list.
  if (version == "confbkp_v4" || version == "confbkp_v3") {
    ret = KORRConfBkpUGLimitCheckV3V4(folder.c_str(), pServiceList);
    // Conflicts are listed only when the limit check returned 0.
    if (ret == 0 && KORRConfBkpUGConflictListV3(folder.c_str(), pServiceList, overwrite, &userMap,
                                                &groupMap) != 0) {
      confbkp_message(0, "%s:%d KORRConfBkpUGConflictListV3() failed", kSource, __LINE__);
      ret = -1;
    }
  } else if (version == "confbkp_v2") {
    ret = KORRConfBkpUGLimitCheckV2(folder.c_str());
    if (ret == 0 &&
        KORRConfBkpUGConflictListV2(folder.c_str(), overwrite, &userMap, &groupMap) != 0) {
      confbkp_message(0, "%s:%d KORRConfBkpUGConflictListV2() failed", kSource, __LINE__);
      ret = -1;
    }
  } else if (version == "confbkp_v1") {
    ret = KORRConfBkpUGLimitCheckV1(folder.c_str());
  } else {
    confbkp_message(0, "%s:%d unknown version:[%s]", kSource, __LINE__, version.c_str());
    ret = -1;
  }
  // Taken back before the early return so that the maps are freed whatever ret is.
  users.reset(userMap);
  groups.reset(groupMap);
  if (ret != 0)
    return ret;
  // Short-circuit: a failed user conversion skips the group one, and out may then hold a partial
  // user array.
  if ((blUser && FromUGHashToJson(users.get(), out["user"]) != 0) ||
      (blGroup && FromUGHashToJson(groups.get(), out["group"]) != 0)) {
    confbkp_message(0, "%s:%d FromUGHashToJson() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Returns 1 only when the version's NeedChangeAccount routine returns exactly 1. Any other answer,
// negative ones included, becomes 0, and v1 always gives 0. Bad arguments, an unknown task or an
// unknown version give -1.
int ImportTaskMgr::taskAccountCheck(const std::string &strId, const std::string &strUser,
                                    KLIBSZLIST *pServiceList, int overwrite) {
  CONFBKP_ARG_CHECK(!strId.empty(), "!strId.empty()", -1);
  CONFBKP_ARG_CHECK(!strUser.empty(), "!strUser.empty()", -1);
  std::string folder, version;
  if (!TaskFolderVersion(strId.c_str(), &folder, &version))
    return -1;
  int answer = 0;
  if (version == "confbkp_v4" || version == "confbkp_v3") {
    answer =
        KORRConfBkpNeedChangeAccountV3(folder.c_str(), pServiceList, overwrite, strUser.c_str());
  } else if (version == "confbkp_v2") {
    answer = KORRConfBkpNeedChangeAccountV2(folder.c_str(), overwrite, strUser.c_str());
  } else if (version != "confbkp_v1") {
    confbkp_message(0, "%s:%d unknown version:[%s]", kSource, __LINE__, version.c_str());
    return -1;
  }
  return answer == 1 ? 1 : 0;
}

// Opens the backup folder as a v3 handle whatever the task's version, builds the option tree over
// it and copies the root's children into out. Share nodes are included only with blWithShare.
int ImportTaskMgr::taskTreeGet(const char *szId, bool blWithShare, Json::Value &out) {
  CONFBKP_ARG_CHECK(szId != nullptr && szId[0] != '\0', "__null != szId", -1);
  std::string folder, version;
  if (!TaskFolderVersion(szId, &folder, &version))
    return -1;
  // The handle fills the services' info nodes. tree is declared after it, so the tree, which only
  // borrows the handle, is destroyed before the handle closes.
  Handle handle(ConfBkpAllocV3(folder.c_str(), nullptr, 0));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  OptionTree tree(handle.get(), blWithShare);
  tree.RestoreTreeGet(out);
  return 0;
}

// Step totals: 4 for users alone, 5 for users and shares, 1 for shares alone and 0 for neither. A
// non-empty share list counts as shares even when blShare is false. The init result is not
// checked.
void ImportTaskMgr::statusInitV1V2(const char *szId, bool blUser, KLIBSZLIST *pShareList,
                                   bool blShare) {
  int total = blUser ? 4 : 0;
  if (blShare || ConfBkpListHasItems(pShareList))
    total = blUser ? 5 : 1;
  RestoreStatus(szId).init(total);
}

// One step per entry of the list ServiceListAlloc derives, plus one when shares are chosen without
// "share" among the services. For example, 3 derived entries and a non-empty share list without
// "share" give 4.
int ImportTaskMgr::statusInitV3(const char *szId, KLIBSZLIST *pServiceList,
                                KLIBSZLIST *pShareList) {
  ListPtr services(ServiceListAlloc(pServiceList));
  if (!services) {
    confbkp_message(0, "%s:%d ServiceListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  int total = services->count;
  if (!ListHolds(pServiceList, "share") && ConfBkpListHasItems(pShareList))
    ++total;
  return RestoreStatus(szId).init(total);
}

// Runs the share check against the backup, with conflicts returned through ppConflictList. An
// empty share list returns 0 before the task is even looked up, leaving *ppConflictList untouched.
int ImportTaskMgr::taskShareCheck(const std::string &strId, KLIBSZLIST *pShareList,
                                  KLIBSZLIST **ppConflictList) {
  CONFBKP_ARG_CHECK(!strId.empty(), "!strId.empty()", -1);
  CONFBKP_ARG_CHECK(pShareList != nullptr, "__null != pShareList", -1);
  CONFBKP_ARG_CHECK(ppConflictList != nullptr, "NULL != ppConflictList", -1);
  if (pShareList->count == 0)
    return 0;
  std::string folder, version;
  if (!TaskFolderVersion(strId.c_str(), &folder, &version))
    return -1;
  Handle handle;
  if (version == "confbkp_v4" || version == "confbkp_v3") {
    handle.reset(ConfBkpAllocV3(folder.c_str(), nullptr, 0));
    if (!handle) {
      confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
      return -1;
    }
  } else if (version == "confbkp_v2" || version == "confbkp_v1") {
    handle.reset(ConfBkpAllocV1V2(folder.c_str(), 0));
    if (!handle) {
      confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
      return -1;
    }
    long command = 0;
    bool found = false;
    // Scans entries until one whose command has bit 0x20 set is found, or ConfBkpGetNextFd stops
    // returning 0. A v1/v2 backup with no such entry returns 0 without a check.
    while (!found && ConfBkpGetNextFd(handle.get(), &command) == 0)
      found = (command & 0x20) != 0;
    if (!found)
      return 0;
  } else {
    confbkp_message(0, "%s:%d unknown version:[%s]", kSource, __LINE__, version.c_str());
    return -1;
  }
  if (KORRConfbkpShareCheck(handle.get(), pShareList, ppConflictList) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpShareCheck() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Sets the progress total, imports the domain and LDAP settings in process, then runs the tool's
// import_step2 with the joined services and shares. Returns 0 only when the tool returns 0.
int ImportTaskMgr::restoreV3(const char *szId, const char *szUser, KLIBSZLIST *pServiceList,
                             KLIBSZLIST *pShareList, const std::string &strUntarFolder,
                             int overwrite, bool blFast) {
  CONFBKP_ARG_CHECK(szId != nullptr, "__null != szId", -1);
  CONFBKP_ARG_CHECK(szUser != nullptr, "NULL != szUser", -1);
  // The total is set before any step runs, so every later progress report counts against it.
  if (statusInitV3(szId, pServiceList, pShareList) != 0) {
    confbkp_message(0, "%s:%d statusInitV3() failed", kSource, __LINE__);
    return -1;
  }
  // A failure here is only logged, and the restore goes on with the tool.
  if (KORRConfBkpImportDomainLdap(strUntarFolder.c_str(), pServiceList, szId) != 0) {
    confbkp_message(0, "%s:%d KORRConfBkpImportDomainLdap() failed, szUntarFolder=[%s]", kSource,
                    __LINE__, strUntarFolder.c_str());
  }
  std::string options, shares;
  // An empty or null list gives an empty value, so the tool then sees --share_list= with nothing
  // after it.
  if (!JoinItems(pServiceList, &options) || !JoinItems(pShareList, &shares))
    return -1;
  // Each option is passed as one --name=value argument. For example, services user and group give
  // --option=user,group.
  std::string filepath = "--filepath=" + strUntarFolder;
  std::string option = "--option=" + options;
  std::string shareList = "--share_list=" + shares;
  std::string overwriteArg = std::string("--overwrite=") + (overwrite != 0 ? "true" : "false");
  std::string username = std::string("--username=") + szUser;
  std::string fast = std::string("--fast=") + (blFast ? "true" : "false");
  std::string taskId = std::string("--task_id=") + szId;
  // The variadic list ends with a null char pointer cast to pointer type, so the terminator is
  // pointer-sized.
  int ret = KLIBCExecl(kConfigTool, 0xBB, "import_step2", filepath.c_str(), option.c_str(),
                       shareList.c_str(), overwriteArg.c_str(), username.c_str(), fast.c_str(),
                       taskId.c_str(), static_cast<char *>(nullptr));
  if (ret != 0) {
    confbkp_message(0, "%s:%d korrconfbkp import_step2 failed, option=[%s], shares=[%s], ret=[%d]",
                    kSource, __LINE__, options.c_str(), shares.c_str(), ret);
    return -1;
  }
  return 0;
}

// Runs a whole restore for the task: it narrows the file mode mask, records this process, removes
// cut-off copies, dispatches on the version, removes them again, and stores the end of the task.
// Returns the restore result, or -1 when the task is missing.
int ImportTaskMgr::taskStart(const char *szId, const char *szUser, KLIBSZLIST *pServiceList,
                             KLIBSZLIST *pShareList, int overwrite, bool blFast) {
  CONFBKP_ARG_CHECK(szId != nullptr, "__null != szId", -1);
  CONFBKP_ARG_CHECK(szUser != nullptr, "NULL != szUser", -1);
  std::unique_ptr<KXM::Task> task(
      strncmp(szId, kRestorePrefix, strlen(kRestorePrefix)) == 0 ? taskGet(szId) : nullptr);
  if (!task) {
    confbkp_message(0, "%s:%d taskGet() failed, szId=[%s]", kSource, __LINE__, szId);
    return -1;
  }
  // Whatever the restore writes (working files, settings written anew)
  // is private to root.
  mode_t savedMask = umask(077);
  // The task gets this process's id before any restore work starts.
  RecordProcess(task.get(), getpid());
  // Copies left by an earlier run that was cut off are removed before this run writes anything.
  RemoveCutOffTemporaries();
  // Stays -1 for missing properties or an unknown version, so those runs also end as failed tasks
  // with err_code set.
  int ret = -1;
  std::string folder = task->getStringProperty("untar_folder", "");
  std::string version = task->getStringProperty("version", "");
  // Read here rather than through TaskFolderVersion, because the task object is still needed for
  // the finish below.
  if (folder.empty() || version.empty()) {
    confbkp_message(0, "%s:%d get task[%s] property[%s] failed", kSource, __LINE__, szId,
                    folder.empty() ? "untar_folder" : "version");
  } else if (version == "confbkp_v4" || version == "confbkp_v3") {
    ret = restoreV3(szId, szUser, pServiceList, pShareList, folder, overwrite, blFast);
    if (ret != 0)
      confbkp_message(0, "%s:%d restoreV3() failed", kSource, __LINE__);
  } else if (version == "confbkp_v2" || version == "confbkp_v1") {
    // v1 and v2 take yes/no choices, derived from whether "user" and "share" are among the
    // services.
    bool users = ListHolds(pServiceList, "user");
    bool shares = ListHolds(pServiceList, "share");
    statusInitV1V2(szId, users, pShareList, shares);
    ret = KORRConfBkpImportV1V2(folder.c_str(), users, pShareList, shares, overwrite, szUser,
                                blFast ? 1 : 0, szId);
    if (ret != 0) {
      confbkp_message(0, "%s:%d KORRConfBkpImportV1V2() failed, szPath=[%s]", kSource, __LINE__,
                      folder.c_str());
    }
  } else {
    confbkp_message(0, "%s:%d unknown version=[%s]", kSource, __LINE__, version.c_str());
  }
  // Again at the end: a cut-off first write of a file leaves a copy of a
  // file that only this run made.
  RemoveCutOffTemporaries();
  // The finished mark and the error go in one store: a status request in
  // between would report a failed run as a success and remove its task.
  task->reload();
  // The finish mark and err_code are stored together inside beginUpdate/endUpdate. reload comes
  // first, so an err_code stored during the run is seen and kept.
  task->beginUpdate();
  task->finish(false);
  // The generic err_code 1 is set only when none is recorded, so an earlier, more specific code
  // survives.
  if (ret != 0 && !task->hasProperty("err_code")) {
    task->setProperty("err_code", 1);
    task->setProperty("detail_in_log", false);
  }
  if (!task->endUpdate())
    confbkp_message(0, "%s:%d storing the end of task [%s] failed", kSource, __LINE__, szId);
  // Every path through the function reaches this point, so the caller's mask is always restored.
  umask(savedMask);
  return ret;
}

}  // namespace KORR::Backup
