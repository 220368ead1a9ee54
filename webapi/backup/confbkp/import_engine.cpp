// The import engine: the restore runs of store backups and of version-1/2
// settings files, the steps around the services' own routines (operating
// user, port-conflict check, stopping and starting the services), and the
// account and capacity checks offered before a restore.
#include "confbkp/import_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "confbkp/group/confbkp_group.h"
#include "confbkp/restore_journal.h"
#include "confbkp/service/confbkp_app_privilege.h"
#include "confbkp/share/confbkp_share.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/error.h"
#include "korr/eventlog.h"
#include "korr/service_port.h"
#include "korr/sysinfo.h"
#include "korr/user.h"
#include "platform/korrlogd.h"
#include "platform/net_service.h"
#include "platform/port_range_export.h"

namespace {

// Prefix that every log message in this file starts with, so the messages can be traced back to
// the import engine.
constexpr char kSource[] = "confbkp/import_engine";

using KORR::Backup::RestoreStatus;

// Event ids handed to ImportLogEvent for a port conflict, a failed share import and a finished
// restore.
constexpr uint32_t kEventPortConflict = 0x12100124;
constexpr uint32_t kEventShareFailed = 0x1210000C;
constexpr uint32_t kEventRestored = 0x12100042;

// Version-1 section bits.
constexpr long kSectionUser = 0x100;
// The V1/V2 run builds its mask from the user, group and quota bits. The share bit is tested on
// its own before that mask is applied.
constexpr long kSectionGroup = 0x200;
constexpr long kSectionShare = 0x20;
constexpr long kSectionQuota = 0x1000000;

using Handle = std::unique_ptr<_tag_korr_confbkp, ConfBkpHandleClose>;

using HashPtr = std::unique_ptr<KLIBSZHASH, ConfBkpHashFree>;
// Deleter that lets a RangePtr release its port range through KLIBPortRangeDestory on every return
// path.
struct RangeFree {
  void operator()(KLIBPORTRANGE *range) const { KLIBPortRangeDestory(range); }
};
using RangePtr = std::unique_ptr<KLIBPORTRANGE, RangeFree>;
// Deleter for the conflict list that KLIBIsPortConflict hands back, so that list is freed whatever
// the result.
struct PortsFree {
  void operator()(KORR_SERVICE_CONF_PORT *ports) const { KORRServiceConfPortsFree(ports); }
};

// Frees the singly linked list that the port routines build. The next pointer is read before the
// node is freed, and a null head does nothing.
void PortListFree(ConfbkpPort *head) {
  while (head != nullptr) {
    ConfbkpPort *next = head->pNext;
    free(head->szService);
    free(head);
    head = next;
  }
}

// Writes one event with a single argument and three empty ones. A failed write is only logged and
// never changes a run's result.
void ImportLogEvent(int type, int level, uint32_t eventId, const char *szArg1 = "") {
  if (KORRLogSet1(type, level, eventId, szArg1, "", "", "") != 0) {
    confbkp_message(0, "%s:%d KORRLogSet1() failed, korrerr=[[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  }
}

// The kinds of objects a store backup's run restores.
std::vector<KORR::Backup::RestoreJournal::Kind> RestoredKinds(const _tag_korr_confbkp *pConfBkp,
                                                              bool shares) {
  using Kind = KORR::Backup::RestoreJournal::Kind;
  // Kinds are added in the order user, group, share. Only services the handle selects, or shares
  // when the caller asks for them, are included. The list is what RestoreJournal::End is told was
  // restored.
  std::vector<Kind> kinds;
  if (ConfBkpIsRstService(pConfBkp, "user") != 0)
    kinds.push_back(Kind::kUser);
  if (ConfBkpIsRstService(pConfBkp, "group") != 0)
    kinds.push_back(Kind::kGroup);
  if (shares)
    kinds.push_back(Kind::kShare);
  return kinds;
}

// The services that failed in a run, as the run saw them. The progress
// record is written as they fail, but a write of it can fail as well (a
// full disk): the run's result and its journal never depend on reading the
// failures back, and at the end of the run the record is given any failure
// it lacks, should there be space again.
class RunFailures {
 public:
  // Duplicates are kept here. Record drops any entry the progress record already lists.
  void Add(const char *szId, const char *szText) { failed_.emplace_back(szId, szText); }
  bool Any() const { return !failed_.empty(); }

  // Reloads the record so that entries written during the run by failedServiceSet are seen. It
  // then merges the run's failures into failed_services. It writes only when an entry is lacking
  // or err_code is absent. Example: share failed and its entry was written along with err_code;
  // nothing is lacking, so nothing is written.
  void Record(RestoreStatus *pStatus) const {
    if (failed_.empty())
      return;
    pStatus->reload();
    const bool listed = pStatus->getProperty("failed_services").isArray();
    Json::Value list = listed ? pStatus->getProperty("failed_services") : Json::arrayValue;
    bool lacking = false;
    for (const auto &[id, text] : failed_) {
      Json::Value failed(Json::objectValue);
      failed["id"] = id;
      failed["text"] = text;
      // Json::Value equality compares both id and text, so an entry already in the record is not
      // appended a second time.
      if (std::find(list.begin(), list.end(), failed) == list.end()) {
        list.append(failed);
        lacking = true;
      }
    }
    // A failure listed by a run whose error code could not be written.
    if (!lacking && pStatus->hasProperty("err_code"))
      return;
    pStatus->beginUpdate();
    if (!listed || !pStatus->hasProperty("err_code")) {
      pStatus->setProperty("err_code", 4);
      pStatus->setProperty("detail_in_log", true);
    }
    pStatus->setProperty("failed_services", list);
    // A failed write is only logged. The run's return value has already been fixed by the caller.
    if (!pStatus->endUpdate())
      confbkp_message(0, "%s:%d recording the failed services failed", kSource, __LINE__);
  }

 private:
  // Pairs of service id and label, in the order the run met the failures.
  std::vector<std::pair<std::string, std::string>> failed_;
};

// The routine of a service and what the run saw of it: a failure is noted.
void RoutineImport(_tag_korr_confbkp *pConfBkp, const char *szService, RestoreStatus *pStatus,
                   const ConfbkpRoutine *pRoutines, RunFailures *pFailures) {
  // ConfBkpRoutineImport returns 0 when the service is not selected or its routine succeeds. It
  // returns -1 both for a missing routine and for a failed one, and the loop below tells the two
  // apart.
  if (ConfBkpRoutineImport(pConfBkp, szService, pStatus, pRoutines) == 0)
    return;
  // A service without a routine is only logged, as the record has it.
  for (int i = 0; pRoutines[i].szService != nullptr; ++i) {
    if (strcmp(pRoutines[i].szService, szService) == 0 && pRoutines[i].funcImport != nullptr)
      pFailures->Add(szService, pRoutines[i].szLabel);
  }
}

// A row of the section table by command, or -1.
int SysRoutineIndex(const SysbkpRoutine *pSysRoutines, long command) {
  // The table ends at a row whose command is 0. The first matching row is returned.
  for (int i = 0; pSysRoutines[i].command != 0; ++i) {
    if (pSysRoutines[i].command == command)
      return i;
  }
  return -1;
}

}  // namespace

// ---- steps of a run ----------------------------------------------------------

int ConfBkpOpUserSet(_tag_korr_confbkp *pConfBkp, const char *szName) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  CONFBKP_ARG_CHECK(szName != nullptr, "((void *)0) != szName", -1);
  KORRUSER *user = nullptr;
  // If the lookup fails or yields no user, the handle's name and uid are left untouched and the
  // call returns -1.
  if (KORRUserGet(szName, &user) != 0 || user == nullptr) {
    confbkp_message(0, "%s:%d KORRUserGet() failed, name=[%s], korrerr=[0x%04X %s:%d]", kSource,
                    __LINE__, szName, CONFBKP_KORRERR);
    KORRUserFree(user);
    return -1;
  }
  // The copy is made before the old name is freed, so a failed strdup also leaves the handle's
  // name and uid as they were.
  char *copy = strdup(szName);
  if (copy == nullptr) {
    KORRUserFree(user);
    return -1;
  }
  free(pConfBkp->szOpUserName);
  pConfBkp->szOpUserName = copy;
  // The uid is stored as int alongside the name. Both are set only after the lookup and the copy
  // succeed.
  pConfBkp->opUid = static_cast<int>(user->uid);
  KORRUserFree(user);
  return 0;
}

// Stops the network services in kConfBkpNetServiceMask, then pauses app services for
// kConfBkpPauseReason. The pause is skipped if the stop fails. Either failure returns -1.
int ConfBkpSystemServiceStop(void) {
  confbkp_message(3, "%s:%d =====[restoring config] stop all the services start[%X]=====", kSource,
                  __LINE__, kConfBkpNetServiceMask);
  int ret = 0;
  // Result buffer required by KLIBNetService. Its contents are not read here.
  unsigned char result[16] = {};
  if (KLIBNetService(kConfBkpNetServiceMask, KLIB_NET_SERVICE_ACTION_STOP, result) == -1) {
    confbkp_message(0, "%s:%d KLIBNetService() failed!! services=[%X], action=[ACTION_STOP]",
                    kSource, __LINE__, kConfBkpNetServiceMask);
    ret = -1;
  } else if (KLIBServiceTypePauseByReason(KLIB_SERVICE_TYPE_APP, kConfBkpPauseReason) != 0) {
    confbkp_message(0, "%s:%d KLIBServiceTypePauseByReason(APP) failed", kSource, __LINE__);
    ret = -1;
  }
  confbkp_message(3, "%s:%d =====[restoring config] stop all the services end=====", kSource,
                  __LINE__);
  return ret;
}

// Undoes the stop in reverse order: app services are resumed first, then network services are
// started. Each failure is only logged, and the caller gets no result.
void ConfBkpSystemServiceStart(void) {
  confbkp_message(3, "%s:%d =====[restoring config] start all the services start[%X]=====", kSource,
                  __LINE__, kConfBkpNetServiceMask);
  if (KLIBServiceTypeResumeByReason(KLIB_SERVICE_TYPE_APP, kConfBkpPauseReason) != 0) {
    confbkp_message(0, "%s:%d KLIBServiceTypeResumeByReason(APP) failed", kSource, __LINE__);
  }
  unsigned char result[16] = {};
  if (KLIBNetService(kConfBkpNetServiceMask, KLIB_NET_SERVICE_ACTION_START, result) == -1) {
    confbkp_message(0, "%s:%d KLIBNetService() failed!! services=[%X], action=[ACTION_START]",
                    kSource, __LINE__, kConfBkpNetServiceMask);
  }
  confbkp_message(3, "%s:%d =====[restoring config] start all the services end=====", kSource,
                  __LINE__);
}

// Returns 0 when there is no conflict or no port to check, and 1 on a conflict, after setting
// status error 3 and logging an event. Returns -1 when a setup step fails. Any other
// KLIBIsPortConflict result is passed back unchanged.
int CheckIsPortConflict(_tag_korr_confbkp *pConfBkp, RestoreStatus *pStatus,
                        const ConfbkpPortRoutine *pPortRoutines) {
  if (pConfBkp == nullptr || pPortRoutines == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter.", kSource, __LINE__);
    return -1;
  }
  std::unique_ptr<KLIBSZLIST, ConfBkpListFree> names(KLIBCSzListAlloc(1024));
  if (!names) {
    confbkp_message(0, "%s:%d Failed to KLIBCSzListAlloc()", kSource, __LINE__);
    return -1;
  }
  RangePtr range(KLIBPortRangeCreate());
  if (!range) {
    confbkp_message(0, "%s:%d Failed to KLIBPortRangeCreate()", kSource, __LINE__);
    return -1;
  }
  ConfbkpPort *ports = nullptr;
  std::unique_ptr<ConfbkpPort, void (*)(ConfbkpPort *)> portsOwner(nullptr, PortListFree);
  // Each selected service's port routine appends to the shared list ports. A failed routine is
  // only logged, and the check goes on with whatever the routines added.
  for (int i = 0; pPortRoutines[i].szService != nullptr; ++i) {
    if (ConfBkpIsRstService(pConfBkp, pPortRoutines[i].szService) == 0)
      continue;
    if (pPortRoutines[i].func(pConfBkp, &ports) < 0) {
      confbkp_message(0, "%s:%d %s() failed", kSource, __LINE__, pPortRoutines[i].szFuncName);
    }
  }
  // Ownership is taken only after every routine has run, so the whole list is freed on each return
  // below.
  portsOwner.reset(ports);
  for (ConfbkpPort *port = ports; port != nullptr; port = port->pNext) {
    // Each listed port becomes a single-port record whose from and to are that same port.
    KORR_SERVICE_CONF_PORT record{};
    record.type = KORR_SERVICE_PORT_SINGLE;
    record.from = port->port;
    record.to = port->port;
    if (KLIBPortRangeAdd(range.get(), &record) != 0) {
      confbkp_message(0, "%s:%d Failed to KLIBPortRangeAdd().", kSource, __LINE__);
      return -1;
    }
    // The push takes the list by address and may replace it. The pointer is released and then
    // reset so the owner always holds the current list.
    KLIBSZLIST *list = names.release();
    int pushed = KLIBCSzListPush(&list, port->szService);
    names.reset(list);
    if (pushed < 0) {
      confbkp_message(0, "%s:%d KLIBCSzListPush() failed", kSource, __LINE__);
      return -1;
    }
  }
  // No selected service reported a port, so there is nothing to compare and no conflict.
  if (range->count == 0)
    return 0;
  std::unique_ptr<char, decltype(&free)> text(KLIBPortRangeExport(range.get()), free);
  if (!text) {
    confbkp_message(0, "%s:%d Failed to KLIBPortRangeExport().", kSource, __LINE__);
    return -1;
  }
  std::string services;
  // Service names are joined with commas; for example, "cifs" then "ftp" gives "cifs,ftp". Joining
  // stops at the first name that would bring the string to 1024 bytes, and every later name is
  // dropped. A service appears once per port it listed.
  for (int i = 0; i < names->count; ++i) {
    std::string next = (i > 0 ? "," : "") + std::string(KLIBCSzListGet(names.get(), i));
    if (services.size() + next.size() >= 1024)
      break;
    services += next;
  }
  KORR_SERVICE_CONF_PORT *conflicts = nullptr;
  int ret = KLIBIsPortConflict(services.c_str(), text.get(), "tcp", 12, &conflicts);
  std::unique_ptr<KORR_SERVICE_CONF_PORT, PortsFree> conflictsOwner(conflicts);
  // Only a result of 1 counts as a conflict. Any other value ends the check here, and the conflict
  // list is freed either way.
  if (ret != 1)
    return ret;
  if (pStatus != nullptr)
    pStatus->errSet(3, true);
  // The conflicting ports are rebuilt into a range only to export them as text for the event. If
  // the range cannot be created, the event is logged with an empty argument.
  RangePtr conflicting(KLIBPortRangeCreate());
  for (KORR_SERVICE_CONF_PORT *port = conflicts; conflicting && port != nullptr;
       port = port->next) {
    KORR_SERVICE_CONF_PORT copy = *port;
    // next is cleared so the add sees one record rather than the rest of the chain. Add failures
    // are ignored because the text is only informational.
    copy.next = nullptr;
    KLIBPortRangeAdd(conflicting.get(), &copy);
  }
  std::unique_ptr<char, decltype(&free)> conflictText(
      conflicting ? KLIBPortRangeExport(conflicting.get()) : nullptr, free);
  ImportLogEvent(5, 3, kEventPortConflict, conflictText ? conflictText.get() : "");
  return 1;
}

// Returns 0 for a service the handle does not select, and -1 when no row with an import routine
// matches. Otherwise it runs the routine of the first row with that name. On failure it logs the
// row's event id, marks the service failed in the status and returns -1.
int ConfBkpRoutineImport(_tag_korr_confbkp *pConfBkp, const char *szService, RestoreStatus *pStatus,
                         const ConfbkpRoutine *pRoutines) {
  if (ConfBkpIsRstService(pConfBkp, szService) == 0)
    return 0;
  const ConfbkpRoutine *row = nullptr;
  for (int i = 0; pRoutines[i].szService != nullptr; ++i) {
    if (strcmp(pRoutines[i].szService, szService) == 0) {
      row = &pRoutines[i];
      break;
    }
  }
  if (row == nullptr || row->funcImport == nullptr) {
    confbkp_message(0, "%s:%d Unknown service=[%s]", kSource, __LINE__, szService);
    return -1;
  }
  // Set before the routine runs, so the progress record names the service being restored while it
  // works.
  pStatus->currentServiceSet(row->szService, row->szLabel);
  if (row->funcImport(pConfBkp) == 0)
    return 0;
  confbkp_message(0, "%s:%d Fail to import [%s]", kSource, __LINE__, szService);
  ImportLogEvent(5, 3, row->logEventId);
  pStatus->failedServiceSet(row->szService, row->szLabel);
  return -1;
}

// ---- the runs ------------------------------------------------------------------

int ConfBkpImportV3Run(const char *tmpBkpPath, KLIBSZLIST *pServiceList, KLIBSZLIST *pShareList,
                       int overwrite, const char *szOpUserName, int fast, const char *szTaskId,
                       const ConfbkpRoutine *pRoutines, const ConfbkpPortRoutine *pPortRoutines) {
  CONFBKP_ARG_CHECK(tmpBkpPath != nullptr, "__null != tmpBkpPath", -1);
  CONFBKP_ARG_CHECK(pServiceList != nullptr, "__null != pServiceList", -1);
  CONFBKP_ARG_CHECK(szOpUserName != nullptr, "__null != szOpUserName", -1);
  CONFBKP_ARG_CHECK(szTaskId != nullptr, "NULL != szTaskId", -1);
  // The progress record for this task. Every status call in the run writes to it.
  RestoreStatus status(szTaskId);
  int ret = 0;
  bool stopped = false;
  // Read before the store is opened: the backup's bytes as unpacked.
  const bool journaled = KORR::Backup::RestoreJournal::Begin(tmpBkpPath);
  // Opened after Begin, which must read the unpacked backup before the store is opened.
  Handle handle(ConfBkpAllocV3(tmpBkpPath, pServiceList, overwrite));
  std::vector<KORR::Backup::RestoreJournal::Kind> restored;
  RunFailures failures;
  // Runs at once. Each return leaves the remaining steps, while the cleanup after the lambda runs
  // in every case.
  [&] {
    if (!handle) {
      confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
      ret = -1;
      return;
    }
    // A journal that could not begin stops the run before anything is changed or stopped.
    if (!journaled) {
      ret = -1;
      return;
    }
    restored = RestoredKinds(handle.get(), ConfBkpIsRstService(handle.get(), "share") != 0 ||
                                               ConfBkpListHasItems(pShareList));
    if (ConfBkpOpUserSet(handle.get(), szOpUserName) != 0) {
      confbkp_message(0, "%s:%d ConfBkpOpUserSet() failed, szOpUserName=[%s]", kSource, __LINE__,
                      szOpUserName);
      ret = -1;
      return;
    }
    // A conflict (1) aborts just like an error, and it does so before any service is stopped.
    if (CheckIsPortConflict(handle.get(), &status, pPortRoutines) != 0) {
      confbkp_message(0, "%s:%d CheckIsPortConflict() failed", kSource, __LINE__);
      ret = -1;
      return;
    }
    if (!fast) {
      status.statusSet("stopping_system_service");
      // Set before the stop attempt, so services that a partial stop did bring down are still
      // started again.
      stopped = true;
      if (ConfBkpSystemServiceStop() != 0) {
        ret = -1;
        return;
      }
    }
    // Routines run in this fixed order. A failure is noted and the run continues with the next
    // service.
    for (const char *service : {"user", "group", "volume_quota", "app_privilege", "app_bandwidth"})
      RoutineImport(handle.get(), service, &status, pRoutines, &failures);
    // Shares are restored when the service is selected or the caller named shares. The second
    // argument tells the share import whether the whole share service was selected.
    if (ConfBkpIsRstService(handle.get(), "share") != 0 || ConfBkpListHasItems(pShareList)) {
      status.currentServiceSet("share", "tree:leaf_sharefolder");
      if (KORRConfbkpShareImport(handle.get(), ConfBkpIsRstService(handle.get(), "share"),
                                 pShareList) != 0) {
        confbkp_message(0, "%s:%d Failed to KORRConfbkpShareImport!", kSource, __LINE__);
        ImportLogEvent(5, 3, kEventShareFailed);
        status.failedServiceSet("share", "tree:leaf_sharefolder");
        failures.Add("share", "tree:leaf_sharefolder");
      }
    }
    for (const char *service :
         {"homeservice", "cifs", "nfs", "afp", "ftp", "netbkp", "webdav", "webservice",
          "passwdstrength", "snmp", "scheduler", "diskreport"}) {
      // netbkp is skipped when the support flag for it is 0.
      if (strcmp(service, "netbkp") == 0 && KLIBCSupportGet("netbkp") == 0)
        continue;
      RoutineImport(handle.get(), service, &status, pRoutines, &failures);
    }
  }();
  // The run fails if a failure was noted here or if the status record itself reports a service as
  // not OK.
  if (failures.Any() || !status.isServiceOK())
    ret = -1;
  if (handle) {
    // Released first so the Handle deleter does not also run, then closed explicitly so that a
    // failed close can be logged.
    _tag_korr_confbkp *raw = handle.release();
    if (KORRConfbkpClose(raw) != 0)
      confbkp_message(0, "%s:%d KORRConfbkpClose Faild!", kSource, __LINE__);
    free(raw);
  }
  // Services are restarted only after the store is closed, and the korrlogd update comes before
  // the start.
  if (stopped) {
    status.statusSet("starting_system_service");
    if (KORRKorrlogd(0) < 0)
      confbkp_message(0, "%s:%d Failed to update korrlogd runkey", kSource, __LINE__);
    ConfBkpSystemServiceStart();
  }
  // The journal is ended after services are back. It is told whether the run succeeded and which
  // kinds it restored.
  KORR::Backup::RestoreJournal::End(ret == 0, restored);
  failures.Record(&status);
  // On success, the restored event is logged only when the caller's service list has items.
  if (ret != 0) {
    status.failedSet();
  } else if (ConfBkpListHasItems(pServiceList)) {
    ImportLogEvent(5, 1, kEventRestored);
  }
  return ret;
}

int ConfBkpImportV1V2Run(const char *tmpBkpPath, bool blRestoreUser, KLIBSZLIST *pShareList,
                         bool blRestoreShare, int overwrite, const char *szOpUserName, int fast,
                         const char *szTaskId, const SysbkpRoutine *pSysRoutines) {
  CONFBKP_ARG_CHECK(szTaskId != nullptr, "NULL != szTaskId", -1);
  CONFBKP_ARG_CHECK(pSysRoutines != nullptr, "NULL != pSysRoutines", -1);
  RestoreStatus status(szTaskId);
  // Without a user restore the mask is 0, so only share sections are ever imported.
  const long mask = blRestoreUser ? (kSectionQuota | kSectionGroup | kSectionUser) : 0;
  int ret = 0;
  bool stopped = false;
  Handle handle;
  std::vector<KORR::Backup::RestoreJournal::Kind> restored;
  RunFailures failures;
  [&] {
    // Checked inside the run, so a null path or user still ends with the journal End, Record and
    // failedSet below.
    if (tmpBkpPath == nullptr || szOpUserName == nullptr) {
      confbkp_message(0, "%s:%d parameter error", kSource, __LINE__);
      ret = -1;
      return;
    }
    if (!KORR::Backup::RestoreJournal::Begin(tmpBkpPath)) {
      ret = -1;
      return;
    }
    // The kinds come from the caller's flags, not from the sections the file holds.
    if (blRestoreUser)
      restored = {KORR::Backup::RestoreJournal::Kind::kUser,
                  KORR::Backup::RestoreJournal::Kind::kGroup};
    if (blRestoreShare || ConfBkpListHasItems(pShareList))
      restored.push_back(KORR::Backup::RestoreJournal::Kind::kShare);
    handle.reset(ConfBkpAllocV1V2(tmpBkpPath, overwrite));
    if (!handle) {
      // Error 2 is set both when the file cannot be opened and when a section's command is
      // unknown.
      status.errSet(2, false);
      confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
      ret = -1;
      return;
    }
    if (ConfBkpOpUserSet(handle.get(), szOpUserName) != 0) {
      confbkp_message(0, "%s:%d ConfBkpOpUserSet() failed, szOpUserName=[%s]", kSource, __LINE__,
                      szOpUserName);
      ret = -1;
      return;
    }
    if (!fast) {
      status.statusSet("stopping_system_service");
      stopped = true;
      if (ConfBkpSystemServiceStop() != 0) {
        ret = -1;
        return;
      }
    }
    long command = 0;
    // Sections are read in file order. A command missing from the table aborts the whole run at
    // that point.
    while (ConfBkpGetNextFd(handle.get(), &command) == 0) {
      int idx = SysRoutineIndex(pSysRoutines, command);
      if (idx < 0) {
        status.errSet(2, false);
        confbkp_message(0, "%s:%d unknown command [%ld]", kSource, __LINE__, command);
        ret = -1;
        return;
      }
      // The share bit is tested before the mask, so shares are restored even when no user restore
      // was requested.
      if ((command & kSectionShare) != 0) {
        if (!blRestoreShare && !ConfBkpListHasItems(pShareList))
          continue;
        status.currentServiceSet("share", "tree:leaf_sharefolder");
        if (KORRConfbkpShareImport(handle.get(), blRestoreShare ? 1 : 0, pShareList) < 0) {
          confbkp_message(0, "%s:%d KORRConfbkpShareImport() failed!", kSource, __LINE__);
          ImportLogEvent(1, 3, kEventShareFailed);
          status.failedServiceSet("share", "tree:leaf_sharefolder");
          failures.Add("share", "tree:leaf_sharefolder");
        }
        continue;
      }
      if ((command & mask) == 0)
        continue;
      const char *id = nullptr;
      const char *label = nullptr;
      // Only exact single-bit commands are matched. For example, 0x300 passes the mask but matches
      // none of these, so it is skipped.
      if (command == kSectionUser) {
        id = "user";
        label = "controlpanel:leaf_user";
      } else if (command == kSectionGroup) {
        id = "group";
        label = "controlpanel:leaf_group";
      } else if (command == kSectionQuota) {
        id = "volume_quota";
        label = "confbackup:user_quota_desc";
      } else {
        continue;
      }
      status.currentServiceSet(id, label);
      const SysbkpRoutine &row = pSysRoutines[idx];
      // A row without an import routine counts as a failed section, just like a routine that
      // returns below 0.
      if (row.funcImport == nullptr || row.funcImport(handle.get()) < 0) {
        confbkp_message(0, "%s:%d Failed to restore %s\n", kSource, __LINE__, row.szDesc);
        status.failedServiceSet(id, label);
        failures.Add(id, label);
      }
    }
    // App privileges are restored after all sections, and only for a user restore. A failure here
    // also sets ret directly.
    if (blRestoreUser) {
      status.currentServiceSet("app_privilege", "tree:leaf_appprivilege");
      if (KORR::Backup::KORRConfbkpAppPrivilegeImportV1V2(handle.get()) < 0) {
        confbkp_message(0, "%s:%d KORRConfbkpAppPrivilegeImportV1V2() failed", kSource, __LINE__);
        status.failedServiceSet("app_privilege", "tree:leaf_appprivilege");
        failures.Add("app_privilege", "tree:leaf_appprivilege");
        ret = -1;
      }
    }
  }();
  if (failures.Any() || !status.isServiceOK())
    ret = -1;
  if (handle) {
    _tag_korr_confbkp *raw = handle.release();
    if (KORRConfbkpClose(raw) != 0)
      confbkp_message(0, "%s:%d KORRConfbkpClose Faild!", kSource, __LINE__);
    free(raw);
  }
  if (stopped) {
    status.statusSet("starting_system_service");
    ConfBkpSystemServiceStart();
  }
  KORR::Backup::RestoreJournal::End(ret == 0, restored);
  failures.Record(&status);
  if (ret != 0) {
    status.failedSet();
  } else if (blRestoreUser) {
    ImportLogEvent(1, 1, kEventRestored);
  }
  return ret;
}

namespace KORR::Backup {

// Binds the V3 run to the global routine and port tables. The Run form takes the tables as
// arguments.
int KORRConfBkpImportV3(const char *tmpBkpPath, KLIBSZLIST *pServiceList, KLIBSZLIST *pShareList,
                        int overwrite, const char *szOpUserName, int fast, const char *szTaskId) {
  return ConfBkpImportV3Run(tmpBkpPath, pServiceList, pShareList, overwrite, szOpUserName, fast,
                            szTaskId, grgConfbkpRoutine, grgConfbkpPortRoutine);
}

// Binds the V1/V2 run to the global section table.
int KORRConfBkpImportV1V2(const char *tmpBkpPath, bool blRestoreUser, KLIBSZLIST *pShareList,
                          bool blRestoreShare, int overwrite, const char *szOpUserName, int fast,
                          const char *szTaskId) {
  return ConfBkpImportV1V2Run(tmpBkpPath, blRestoreUser, pShareList, blRestoreShare, overwrite,
                              szOpUserName, fast, szTaskId, grgSysRoutine);
}

// Restores only the workgroup settings, without a journal, port check or service stop. The
// combined domain/LDAP routine is used only when both support flags are set. The call returns 0
// once the store opens, whatever the routine returned; a routine's failure shows only in the
// status record.
int KORRConfBkpImportDomainLdap(const char *tmpBkpPath, KLIBSZLIST *pServiceList,
                                const char *szTaskId) {
  Handle handle(ConfBkpAllocV3(tmpBkpPath, pServiceList, 0));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  RestoreStatus status(szTaskId);
  const char *service = KLIBCSupportGet("supportdomain") != 0 && KLIBCSupportGet("supportldap") != 0
                            ? "workgroup_domain_ldap"
                            : "workgroup";
  ConfBkpRoutineImport(handle.get(), service, &status, grgConfbkpRoutine);
  return 0;
}

}  // namespace KORR::Backup

// ---- checks before a restore -------------------------------------------------------

int KORRConfBkpUGConflictListV3(const char *szPath, KLIBSZLIST *pServiceList, int overwrite,
                                KLIBSZHASH **ppUserHash, KLIBSZHASH **ppGroupHash) {
  // Fills the caller's user and group conflict hashes from a V3 store. A null hash pointer skips
  // that kind, as does a service the handle does not select.
  Handle handle(ConfBkpAllocV3(szPath, pServiceList, overwrite));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  if (ppUserHash != nullptr && ConfBkpIsRstService(handle.get(), "user") != 0 &&
      KORRConfbkpUserConflictList(handle.get(), ppUserHash) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpUserConflictList() failed", kSource, __LINE__);
    return -1;
  }
  if (ppGroupHash != nullptr && ConfBkpIsRstService(handle.get(), "group") != 0 &&
      KORRConfbkpGroupConflictList(handle.get(), ppGroupHash) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpGroupConflictList() failed", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// Walks the V1/V2 sections. Every user-bit section and every group-bit section adds its conflicts
// to the caller's hashes, and a command carrying both bits feeds both.
int KORRConfBkpUGConflictListV2(const char *szPath, int overwrite, KLIBSZHASH **ppUserHash,
                                KLIBSZHASH **ppGroupHash) {
  Handle handle(ConfBkpAllocV1V2(szPath, overwrite));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
    return -1;
  }
  long command = 0;
  while (ConfBkpGetNextFd(handle.get(), &command) == 0) {
    // An unknown command ends the walk with -1, even when conflicts were already gathered into the
    // hashes.
    if (KORRSysbkpIGetIdx(command) < 0) {
      confbkp_message(0, "%s:%d unknown command [%ld]", kSource, __LINE__, command);
      return -1;
    }
    if ((command & kSectionUser) != 0 && ppUserHash != nullptr &&
        KORRConfbkpUserConflictList(handle.get(), ppUserHash) != 0) {
      confbkp_message(0, "%s:%d KORRConfbkpUserConflictList() failed", kSource, __LINE__);
      return -1;
    }
    if ((command & kSectionGroup) != 0 && ppGroupHash != nullptr &&
        KORRConfbkpGroupConflictList(handle.get(), ppGroupHash) != 0) {
      confbkp_message(0, "%s:%d KORRConfbkpGroupConflictList() failed", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

// Returns 1 when szUser is among the backup's conflicting users, or when the group check reports 1
// for it. Returns 0 otherwise and -1 on error. Users are checked first, and only for selected
// services.
int KORRConfBkpNeedChangeAccountV3(const char *szPath, KLIBSZLIST *pServiceList, int overwrite,
                                   const char *szUser) {
  CONFBKP_ARG_CHECK(szUser != nullptr, "NULL != szUser", -1);
  HashPtr map(KLIBCSzHashAlloc(1024));
  if (!map) {
    confbkp_message(0, "%s:%d KLIBCSzHashAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  Handle handle(ConfBkpAllocV3(szPath, pServiceList, overwrite));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  if (ConfBkpIsRstService(handle.get(), "user") != 0) {
    // The list call takes the hash by address and may replace it. The pointer is released and
    // reset so the HashPtr frees the current one.
    KLIBSZHASH *raw = map.release();
    int filled = KORRConfbkpUserConflictList(handle.get(), &raw);
    map.reset(raw);
    if (filled != 0) {
      confbkp_message(0, "%s:%d KORRConfbkpUserConflictList() failed", kSource, __LINE__);
      return -1;
    }
    if (KLIBCSzHashGetValue(map.get(), szUser) != nullptr)
      return 1;
  }
  if (ConfBkpIsRstService(handle.get(), "group") != 0 &&
      KORRConfbkpGroupNotAdminV3(handle.get(), szUser) == 1) {
    return 1;
  }
  return 0;
}

// Same answer as the V3 form for a V1/V2 file. The user conflict list is read once before the
// section walk, and the group check runs for each group-bit section in file order.
int KORRConfBkpNeedChangeAccountV2(const char *szPath, int overwrite, const char *szUser) {
  CONFBKP_ARG_CHECK(szUser != nullptr, "NULL != szUser", -1);
  HashPtr map(KLIBCSzHashAlloc(1024));
  if (!map) {
    confbkp_message(0, "%s:%d KLIBCSzHashAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
    return -1;
  }
  Handle handle(ConfBkpAllocV1V2(szPath, overwrite));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
    return -1;
  }
  KLIBSZHASH *raw = map.release();
  int filled = KORRConfbkpUserConflictList(handle.get(), &raw);
  map.reset(raw);
  if (filled != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpUserConflictList() failed", kSource, __LINE__);
    return -1;
  }
  if (KLIBCSzHashGetValue(map.get(), szUser) != nullptr)
    return 1;
  long command = 0;
  while (ConfBkpGetNextFd(handle.get(), &command) == 0) {
    // An unknown command gives -1 even after earlier sections passed.
    if (KORRSysbkpIGetIdx(command) < 0) {
      confbkp_message(0, "%s:%d unknown command [%ld]", kSource, __LINE__, command);
      return -1;
    }
    if ((command & kSectionGroup) != 0 && KORRConfbkpGroupNotAdminV2(handle.get(), szUser) == 1)
      return 1;
  }
  return 0;
}

// Returns 1 for the user limit and 2 for the group limit, whichever is hit first in file order. If
// a group section over the limit comes first, the result is 2 even when users would also exceed
// theirs.
int KORRConfBkpUGLimitCheckV1(const char *szPath) {
  Handle handle(ConfBkpAllocV1V2(szPath, 0));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
    return -1;
  }
  long command = 0;
  while (ConfBkpGetNextFd(handle.get(), &command) == 0) {
    if (KORRSysbkpIGetIdx(command) < 0) {
      confbkp_message(0, "%s:%d unknown command [%ld]", kSource, __LINE__, command);
      return -1;
    }
    if ((command & kSectionUser) != 0 && ConfbkpUserLimitCheckV1(handle.get()) == 1)
      return 1;
    if ((command & kSectionGroup) != 0 && ConfbkpGroupLimitCheckV1(handle.get()) == 1)
      return 2;
  }
  return 0;
}

// Checks users before groups over the whole file, so 1 is returned even when groups are also over
// their limit.
int KORRConfBkpUGLimitCheckV2(const char *szPath) {
  Handle handle(ConfBkpAllocV1V2(szPath, 0));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV1V2() failed", kSource, __LINE__);
    return -1;
  }
  if (ConfbkpUserLimitCheckV2V3V4(handle.get()) == 1)
    return 1;
  if (ConfbkpGroupLimitCheckV2V3V4(handle.get()) == 1)
    return 2;
  return 0;
}

// Like the V2 check, but each limit is tested only when the handle selects that service.
int KORRConfBkpUGLimitCheckV3V4(const char *szPath, KLIBSZLIST *pServiceList) {
  Handle handle(ConfBkpAllocV3(szPath, pServiceList, 0));
  if (!handle) {
    confbkp_message(0, "%s:%d ConfBkpAllocV3() failed", kSource, __LINE__);
    return -1;
  }
  if (ConfBkpIsRstService(handle.get(), "user") != 0 &&
      ConfbkpUserLimitCheckV2V3V4(handle.get()) == 1) {
    return 1;
  }
  if (ConfBkpIsRstService(handle.get(), "group") != 0 &&
      ConfbkpGroupLimitCheckV2V3V4(handle.get()) == 1) {
    return 2;
  }
  return 0;
}
