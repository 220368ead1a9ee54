// The service lifecycle: status, start with the services a service requires,
// stop with the services that require it, restart, reload, pause and resume
// (also for named reasons), and class-wide reloads.
//
// Requirements form a graph through each descriptor's "required_korrservice"
// list; the walks below are depth-first and report a cycle. Start and stop go
// service by service and stop at the first failure without undoing what was
// done before it.
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/eventlog.h"
#include "korr/exec.h"
#include "korr/service.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/volumetab.h"
#include "service_internal.h"

using korr::io::AtBoundary;
using korr::services::Contains;
using korr::services::Items;
using korr::services::List;

namespace {

// Masks for KLIBServiceStatusSelect: a service is selected when its status shares at least one bit
// with the mask.
constexpr unsigned kNotRunning = 0xE;   // disabled, error, paused
constexpr unsigned kNotDisabled = 0xD;  // running, error, paused
constexpr unsigned kUpOrFailing = 0x5;  // running, error

// The kinds CheckResources can check, in the order it checks them; a kind is skipped unless its
// flag is set.
constexpr int kResourceFlags[] = {KLIB_SERVICECFG_VOLUME, KLIB_SERVICECFG_SHARE,
                                  KLIB_SERVICECFG_CUSTOM};

// Null and "system" are refused with a recorded bad-parameter error; every other name passes.
// Start, stop, restart, pause and resume run this check before they log anything.
bool Refused(const char *service) {
  if (service != nullptr && strcmp(service, "system") != 0)
    return false;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return true;
}

// The action number is used directly as an index into the word table.
const char *ActionWord(int action) {
  static const char *const kWords[] = {"start", "stop", "restart", "reload", "pause"};
  return kWords[action];
}

// Announces an action as the init-system event "korr.service.action"; a
// failure is logged and changes nothing for the caller.
void EmitAction(const char *service, int action) {
  // Once the hash is allocated, it is freed on every path. The event is emitted only when both
  // values were set.
  KLIBSZHASH *hash = KLIBCSzHashAlloc(KLIBSZHASH_MIN_POOL);
  if (hash == nullptr) {
    SERVICE_LOG(LOG_ERR, "Failed to allocate hash");
    return;
  }
  if (KLIBCSzHashSetValue(&hash, "SERVICE_NAME", service) < 0 ||
      KLIBCSzHashSetValue(&hash, "SERVICE_ACTION", ActionWord(action)) < 0) {
    SERVICE_LOG(LOG_ERR, "Failed to set parameters");
  } else if (KORRSysEventEmit("korr.service.action", hash, 1) != 0) {
    SERVICE_LOG(LOG_ERR, "Failed to emit service action event for [%s]", service);
  }
  KLIBCSzHashFree(hash);
}

// Event-log ids of the lifecycle.
constexpr unsigned long kStarted = 0x13900001;
constexpr unsigned long kStopped = 0x13900002;
constexpr unsigned long kStartFailed = 0x13900003;
constexpr unsigned long kStopFailed = 0x13900004;

// Writes the event-log entry of a start, stop or pause under the service's
// "service_name"; a service without one is not logged.
void LogEvent(const char *service, unsigned long id) {
  // Any return other than 1 from the lookup, including an error, skips the entry.
  char name[256];
  if (KLIBServicecfgStringValueGet(service, "service_name", name, sizeof(name)) != 1)
    return;
  KORRLogSet1(KORR_LOG_TYPE_SYSTEM, KORR_LOG_LEVEL_INFO, id, name, "", "", "");
}

// Status of every listed service, or false when one cannot be read.
bool StatusOf(const std::string &service, unsigned *status) {
  return KLIBServiceStatusGet(service.c_str(), status) == 0;
}

// Depth-first walk over the requirement relation (or its reverse). The
// result is the caller's list; path holds the services being visited.
class Walk {
 public:
  Walk(KLIBSZLIST **result, bool reverse) : result_(result), reverse_(reverse) {}

  // Checks for a cycle first, then pushes each neighbour only after its own walk, so the deepest
  // services come first. Example: A requires B and B requires C, so Visit(A) leaves [C, B]. A
  // neighbour already in the result is skipped, so in a diamond the shared service appears once.
  // On failure path_ is not popped; HandBackPath reads it.
  bool Visit(const std::string &service) {
    for (const std::string &on_path : path_) {
      if (on_path == service) {
        KLIBC_ERR(KLIBC_ERR_SERVICE_CYCLE);
        cycle_ = true;
        return false;
      }
    }
    path_.push_back(service);
    std::vector<std::string> next;
    if (!Neighbours(service, &next))
      return false;
    for (const std::string &other : next) {
      if (Contains(*result_, other.c_str()))
        continue;
      if (!Visit(other) || KLIBCSzListPush(result_, other.c_str()) < 0)
        return false;
    }
    path_.pop_back();
    return true;
  }

  // After a cycle, the caller's list gets the chain that led into it.
  bool HandBackPath() {
    // Without a cycle, the list keeps whatever the walk pushed before the failure.
    if (!cycle_)
      return true;
    *result_ = KLIBCSzListRemoveAll(*result_);
    for (const std::string &service : path_) {
      if (KLIBCSzListPush(result_, service.c_str()) < 0)
        return false;
    }
    return true;
  }

 private:
  // Forward: the service's own required group. Reverse: every service whose descriptor lists this
  // one as required, except those already in the result.
  bool Neighbours(const std::string &service, std::vector<std::string> *next) {
    if (!reverse_) {
      List required;
      if (!korr::services::GroupItems(service.c_str(), KLIB_SERVICECFG_REQUIRED, &required))
        return false;
      *next = Items(required.get());
      return true;
    }
    // The full service list is read once per walk and reused for every service the walk visits.
    if (!all_) {
      all_ = std::make_unique<List>();
      if (!korr::services::ServiceNames(all_.get()))
        return false;
    }
    for (const std::string &other : Items(all_->get())) {
      if (Contains(*result_, other.c_str()))
        continue;
      // 1 means other requires service; a negative result ends the walk with a failure.
      int needs = KLIBServicecfgInfoFind(other.c_str(), service.c_str(), KLIB_SERVICECFG_REQUIRED);
      if (needs < 0)
        return false;
      if (needs == 1)
        next->push_back(other);
    }
    return true;
  }

  KLIBSZLIST **result_;
  bool reverse_;
  // Set only when Visit finds a service already on path_; it decides whether HandBackPath rewrites
  // the list.
  bool cycle_ = false;
  std::vector<std::string> path_;
  std::unique_ptr<List> all_;
};

// The caller's list must already be allocated. The root service is never pushed, so the result
// holds only what it requires, or what requires it.
int Traverse(const char *service, KLIBSZLIST **list, bool reverse) {
  if (service == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Walk walk(list, reverse);
  if (walk.Visit(service))
    return 0;
  // HandBackPath may record an error of its own while pushing, so a cycle error is recorded again
  // afterwards and remains the one the caller reads.
  int code = KLIBCErrGet();
  walk.HandBackPath();
  if (code == KLIBC_ERR_SERVICE_CYCLE)
    KLIBC_ERR(KLIBC_ERR_SERVICE_CYCLE);
  return -1;
}

// Checks the resources of the kinds in flags of every service of the set:
// 1 all ready, 0 not (names appended to notReady when given), -1 failure.
int CheckResources(const std::vector<std::string> &services, int flags, KLIBSZLIST **notReady) {
  // For each kind, the names from all the given services are gathered into one list and then
  // checked. Without notReady, the first unready name ends the check with 0. With notReady, every
  // unready name is appended and the result is 0.
  int ready = 1;
  for (int kind : kResourceFlags) {
    if ((flags & kind) == 0)
      continue;
    List names;
    if (!names)
      return -1;
    for (const std::string &service : services) {
      // Each call appends to the same list, so the names of all the services pile up before any
      // check is made.
      if (KLIBServicecfgInfoGet(service.c_str(), kind, names.out()) != 0)
        return -1;
    }
    for (const std::string &name : Items(names.get())) {
      if (KLIBServiceResourceCheck(kind, name.c_str()) == 1)
        continue;
      if (notReady == nullptr)
        return 0;
      if (KLIBCSzListPush(notReady, name.c_str()) < 0)
        return -1;
      ready = 0;
    }
  }
  return ready;
}

// The service and everything it requires, requirements first.
bool WithRequirements(const char *service, List *set) {
  // Example: A requires B and B requires C, which gives [C, B, A], the service last.
  return *set && KLIBServiceTraversal(service, set->out()) == 0 &&
         KLIBCSzListPush(set->out(), service) >= 0;
}

// Returns true when the run key was set. On failure it logs the recorded error and returns false.
bool SetRunKeyLogged(const char *service, int runKey) {
  if (KLIBServicecfgRunKeySet(service, runKey) == 0)
    return true;
  SERVICE_LOG(LOG_ERR, "Failed to set service [%s] runekey to pause.[0x%04X %s:%d]", service,
              SERVICE_ERR_ARGS);
  return false;
}

// Start without the opening and closing lines: 0, -2 or -1.
int StartService(const char *service, int force, bool *already) {
  // Result 0 means started or already running (*already set), -2 means the service was paused
  // because something it needs is missing, and -1 means failure.
  unsigned status = 0;
  if (KLIBServiceStatusGet(service, &status) != 0)
    return -1;
  if (status == KLIB_SERVICE_STATUS_RUNNING) {
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] is already started.", service);
    *already = true;
    return 0;
  }
  List required, conflicts;
  if (!WithRequirements(service, &required) || !conflicts)
    return -1;
  // The requirements and the service itself are checked together. Any unready resource pauses the
  // service and returns -2 before anything is started.
  int ready = CheckResources(Items(required.get()), 0x83, nullptr);
  if (ready < 0)
    return -1;
  if (ready == 0) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_RESOURCE);
    // The first attempt logs only on success. If it fails, SetRunKeyLogged tries once more and
    // logs its own failure.
    if (KLIBServicecfgRunKeySet(service, KLIB_SERVICE_RUNKEY_PAUSE) == 0)
      SERVICE_LOG(LOG_INFO,
                  "korrservice: required resource/service is not ready, change [%s] status to "
                  "pause.[0x%04X %s:%d]",
                  service, SERVICE_ERR_ARGS);
    else
      SetRunKeyLogged(service, KLIB_SERVICE_RUNKEY_PAUSE);
    return -2;
  }
  // Conflicts are gathered for the service and all its requirements. Whenever one of them
  // conflicts with another member of the set, this fails.
  if (KLIBServiceListConflictGet(required.get(), conflicts.out()) != 0)
    return -1;
  // With this pop and the push of service further down, the filters below see only the
  // requirements, and the service is started last.
  KLIBCSzListPop(required.get());

  List disabled;
  // The second and third calls filter in place: required keeps only the requirements that are not
  // running, and conflicts keeps only the conflicting services that are not disabled.
  if (!disabled ||
      KLIBServiceStatusSelect(required.get(), KLIB_SERVICE_STATUS_DISABLED, disabled.out()) != 0 ||
      KLIBServiceStatusSelect(required.get(), kNotRunning, nullptr) != 0 ||
      KLIBServiceStatusSelect(conflicts.get(), kNotDisabled, nullptr) != 0)
    return -1;
  // Without force, a disabled requirement pauses the service and returns -2. With force, disabled
  // requirements are started along with the rest.
  if (!force && !Items(disabled.get()).empty()) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_REFUSED);
    if (KLIBServicecfgRunKeySet(service, KLIB_SERVICE_RUNKEY_PAUSE) == 0)
      SERVICE_LOG(LOG_INFO,
                  "korrservice: imcomplete dependency, change [%s] status to pause.[0x%04X %s:%d]",
                  service, SERVICE_ERR_ARGS);
    else
      SetRunKeyLogged(service, KLIB_SERVICE_RUNKEY_PAUSE);
    KLIBC_ERR(KLIBC_ERR_SERVICE_REFUSED);
    return -2;
  }
  // Without force, any conflicting service that is not disabled stops the start here. With force,
  // those services are stopped below.
  if (!force && !Items(conflicts.get()).empty()) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_CONFLICT);
    return -1;
  }
  if (KLIBCSzListPush(required.out(), service) < 0)
    return -1;
  // Conflicting services are stopped with force, so whatever requires them stops too, and all of
  // this happens before anything is started.
  for (const std::string &other : Items(conflicts.get())) {
    if (KLIBServiceStop(other.c_str(), 1) != 0)
      return -1;
  }
  // Requirements are started first and the service last. Each gets its start job and then its run
  // key set to on, and the first failure ends the loop.
  for (const std::string &next : Items(required.get())) {
    if (KLIBServiceInitJobAction(next.c_str(), KLIB_SERVICE_ACTION_START) != 0 ||
        KLIBServicecfgRunKeySet(next.c_str(), KLIB_SERVICE_RUNKEY_ON) != 0)
      return -1;
  }
  EmitAction(service, KLIB_SERVICE_ACTION_START);
  return 0;
}

// The services that require `service` and whose status is in mask, then the
// service itself.
bool DependentsThen(const char *service, unsigned mask, List *list) {
  // The list holds only the matching dependents; StopService and PauseService push the service
  // themselves afterwards.
  return *list && KLIBServiceReverseTraversal(service, list->out()) == 0 &&
         KLIBServiceStatusSelect(list->get(), static_cast<int>(mask), nullptr) == 0;
}

// Stop without the opening and closing lines: 0, 1 (already stopped), -2, -1.
int StopService(const char *service, int force) {
  // Only a disabled service counts as already stopped. A paused service or one in error is stopped
  // like a running one.
  unsigned status = 0;
  if (KLIBServiceStatusGet(service, &status) != 0)
    return -1;
  if (status == KLIB_SERVICE_STATUS_DISABLED) {
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] is already stopped.", service);
    return 1;
  }
  List dependents;
  if (!DependentsThen(service, kNotDisabled, &dependents))
    return -1;
  // Without force, any dependent that is not disabled refuses the stop with -2. With force, those
  // dependents are stopped first.
  if (!force && !Items(dependents.get()).empty()) {
    KLIBC_ERR(KLIBC_ERR_SERVICE_REFUSED);
    return -2;
  }
  // The service is pushed last, so every dependent is stopped before it.
  if (KLIBCSzListPush(dependents.out(), service) < 0)
    return -1;
  for (const std::string &next : Items(dependents.get())) {
    // The run key goes to off before the jobs stop, so that the jobs' users
    // are counted without this service; a failed stop puts it back.
    int runKey = 0;
    if (KLIBServicecfgRunKeyGet(next.c_str(), &runKey) != 0 ||
        KLIBServicecfgRunKeySet(next.c_str(), KLIB_SERVICE_RUNKEY_OFF) != 0)
      return -1;
    if (KLIBServiceInitJobAction(next.c_str(), KLIB_SERVICE_ACTION_STOP) != 0) {
      // The error is saved before the restore attempt, so the caller still sees why the stop
      // failed rather than any error from the restore.
      int code = KLIBCErrGet();
      if (KLIBServicecfgRunKeySet(next.c_str(), runKey) != 0)
        SERVICE_LOG(LOG_ERR, "Failed to restore service [%s] runkey[0x%04X %s:%d]", next.c_str(),
                    SERVICE_ERR_ARGS);
      KLIBC_ERR(code);
      return -1;
    }
  }
  return 0;
}

// Result 1 means already paused or disabled, 0 means paused, and -1 means failure. Running
// dependents, and dependents in error, are paused before the service. Each gets its run key set to
// pause before its pause job runs.
int PauseService(const char *service) {
  unsigned status = 0;
  if (KLIBServiceStatusGet(service, &status) != 0)
    return -1;
  if (status == KLIB_SERVICE_STATUS_PAUSED || status == KLIB_SERVICE_STATUS_DISABLED) {
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] is already disable/pause.", service);
    return 1;
  }
  List dependents;
  if (!DependentsThen(service, kUpOrFailing, &dependents) ||
      KLIBCSzListPush(dependents.out(), service) < 0)
    return -1;
  for (const std::string &next : Items(dependents.get())) {
    if (KLIBServicecfgRunKeySet(next.c_str(), KLIB_SERVICE_RUNKEY_PAUSE) != 0 ||
        KLIBServiceInitJobAction(next.c_str(), KLIB_SERVICE_ACTION_PAUSE) != 0)
      return -1;
  }
  return 0;
}

// Restart or reload of an enabled service's jobs or hook; a paused or
// disabled service is left alone.
int RunIfEnabled(const char *service, int action) {
  // A failed status read does not skip the action; it falls through to the failure branch and
  // returns -1.
  bool restart = action == KLIB_SERVICE_ACTION_RESTART;
  unsigned status = 0;
  int read = KLIBServiceStatusGet(service, &status);
  if (read == 0 &&
      (status == KLIB_SERVICE_STATUS_PAUSED || status == KLIB_SERVICE_STATUS_DISABLED)) {
    if (restart)
      SERVICE_LOG(LOG_INFO, "korrservice: [%s] is not enabled, skip restart action ...", service);
    else
      SERVICE_LOG(LOG_INFO, "korrservice: [%s] is not enabled, skip reload action", service);
    SERVICE_LOG(LOG_INFO, "korrservice: finish %s [%s].", ActionWord(action), service);
    return 0;
  }
  if (read != 0 || KLIBServiceInitJobAction(service, action) != 0) {
    SERVICE_LOG(LOG_INFO, "korrservice: failed to %s [%s]. [0x%04X %s:%d]", ActionWord(action),
                service, SERVICE_ERR_ARGS);
    return -1;
  }
  EmitAction(service, action);
  SERVICE_LOG(LOG_INFO, "korrservice: finish %s [%s].", ActionWord(action), service);
  return 0;
}

// Reads the pause reasons of a service.
bool Reasons(const char *service, List *reasons) {
  // Pause reasons are kept as the service's custom descriptor group, which
  // KLIBServiceResourceCheck always reports as not ready.
  return *reasons && KLIBServicecfgInfoGet(service, KLIB_SERVICECFG_CUSTOM, reasons->out()) == 0;
}

}  // namespace

extern "C" {

// Returns 1 only for a mounted volume or a share that is neither encryption-locked nor forbidden.
// A bad parameter, a failed lookup and a resource that is simply not ready all give 0, and only
// the recorded error tells them apart.
int KLIBServiceResourceCheck(int type, const char *szName) {
  if (szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return AtBoundary(0, [&] {
    switch (type) {
      case KLIB_SERVICECFG_VOLUME: {
        // A volume name without a leading "/" gets one. Example: "data" is looked up as "/data".
        std::string volume = szName[0] == '/' ? szName : std::string("/") + szName;
        if (volume.size() >= 4095) {
          KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
          return 0;
        }
        KORR_MOUNT_VOL_INFO info{};
        if (KORRMountVolInfoGet(volume.c_str(), &info) != 0)
          return 0;
        if (info.mounted != 1) {
          KLIBC_ERR(KLIBC_ERR_VOLUME_UNAVAILABLE);
          return 0;
        }
        return 1;
      }
      case KLIB_SERVICECFG_SHARE: {
        KORRSHARE *share = nullptr;
        if (KORRShareGet(szName, &share) != 0 || share == nullptr)
          return 0;
        // The share is freed before the result is returned, whichever way the check went.
        bool ready = (share->status & (KORR_SHARE_ENC_LOCKED | KORR_SHARE_FORBIDDEN)) == 0;
        KORRShareFree(share);
        return ready ? 1 : 0;
      }
      case KLIB_SERVICECFG_CUSTOM:
        return 0;  // a recorded pause reason always blocks
      default:
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
  });
}

// Returns -1 only when the hook lookup fails. A failed status hook, an unreadable job group, a job
// that is down or a missing volume or share all give 0.
int KLIBServiceStatusCheck(const char *szServ) {
  if (szServ == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    char hook[1024];
    int hasHook = KLIBServicecfgStatusHookGet(szServ, hook, sizeof(hook));
    if (hasHook < 0)
      return -1;
    if (hasHook == 1 && KLIBCExec(hook, "status", nullptr, nullptr, nullptr) != 0)
      return 0;
    List jobs;
    if (!korr::services::GroupItems(szServ, KLIB_SERVICECFG_UPSTART, &jobs))
      return 0;
    for (const std::string &job : Items(jobs.get())) {
      // When the service has a status hook, its jobs only need to be enabled. Without a hook, each
      // job must actually be running.
      bool up = hasHook == 1 ? KLIBServicectlIsJobEnabled(job.c_str()) == 1
                             : KLIBServicectlIsJobRunning(job.c_str(), 0) == 1;
      if (!up)
        return 0;
    }
    // Only the service's own volumes and shares are checked. Its requirements and its pause
    // reasons are not.
    int ready = CheckResources({szServ}, KLIB_SERVICECFG_VOLUME | KLIB_SERVICECFG_SHARE, nullptr);
    return ready == 1 ? 1 : 0;
  });
}

// The run key decides first: off means disabled and pause means paused. Only an "on" key leads to
// the live check, which gives running or error.
int KLIBServiceStatusGet(const char *szService, unsigned *pStatus) {
  if (szService == nullptr || pStatus == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int runKey = 0;
  if (KLIBServicecfgRunKeyGet(szService, &runKey) != 0)
    return -1;
  if (runKey == KLIB_SERVICE_RUNKEY_OFF) {
    *pStatus = KLIB_SERVICE_STATUS_DISABLED;
    return 0;
  }
  if (runKey == KLIB_SERVICE_RUNKEY_PAUSE) {
    *pStatus = KLIB_SERVICE_STATUS_PAUSED;
    return 0;
  }
  int up = KLIBServiceStatusCheck(szService);
  if (up < 0)
    return -1;
  *pStatus = up == 1 ? KLIB_SERVICE_STATUS_RUNNING : KLIB_SERVICE_STATUS_ERROR;
  return 0;
}

int KLIBServiceIsRunning(const char *szService) {
  unsigned status = 0;
  return KLIBServiceStatusGet(szService, &status) == 0 && status == KLIB_SERVICE_STATUS_RUNNING ? 1
                                                                                                : 0;
}

// A paused service still counts as enabled. Null, a failed read and an off key all give 0.
int KLIBServiceIsEnabled(const char *szService) {
  int runKey = 0;
  if (szService == nullptr || KLIBServicecfgRunKeyGet(szService, &runKey) != 0)
    return 0;
  return runKey == KLIB_SERVICE_RUNKEY_ON || runKey == KLIB_SERVICE_RUNKEY_PAUSE ? 1 : 0;
}

// Each listed service is matched when its status shares a bit with mask.
int KLIBServiceStatusSelect(KLIBSZLIST *pList, int mask, KLIBSZLIST **ppOut) {
  if (pList == nullptr || (ppOut != nullptr && *ppOut == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    // With ppOut, the matching services are appended to it and pList is left as it was.
    if (ppOut != nullptr) {
      for (const std::string &service : Items(pList)) {
        unsigned status = 0;
        if (!StatusOf(service, &status))
          return -1;
        if ((status & static_cast<unsigned>(mask)) != 0 &&
            KLIBCSzListPush(ppOut, service.c_str()) < 0)
          return -1;
      }
      return 0;
    }
    // Without ppOut, pList itself is filtered. The loop walks from the end, so a removal does not
    // shift the items still to be visited, and empty items are skipped. Example: for [a, b, c]
    // with kNotRunning where b is running, only b is removed.
    for (int i = pList->count - 1; i >= 0; --i) {
      std::string service = KLIBCSzListGet(pList, i);
      unsigned status = 0;
      if (service.empty())
        continue;
      if (!StatusOf(service, &status))
        return -1;
      if ((status & static_cast<unsigned>(mask)) == 0)
        KLIBCSzListRemove(pList, i);
    }
    return 0;
  });
}

int KLIBServiceTraversal(const char *szServ, KLIBSZLIST **ppList) {
  return AtBoundary(-1, [&] { return Traverse(szServ, ppList, false); });
}

int KLIBServiceReverseTraversal(const char *szServ, KLIBSZLIST **ppList) {
  return AtBoundary(-1, [&] { return Traverse(szServ, ppList, true); });
}

// The conflicts of every service are appended first; only then are they compared with the services
// themselves. Example: A requires B and B conflicts with A, so the list becomes [A] and the call
// fails.
int KLIBServiceListConflictGet(KLIBSZLIST *pServices, KLIBSZLIST **ppConflicts) {
  if (pServices == nullptr || ppConflicts == nullptr || *ppConflicts == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    std::vector<std::string> services = Items(pServices);
    for (const std::string &service : services) {
      if (KLIBServicecfgInfoGet(service.c_str(), KLIB_SERVICECFG_CONFLICT, ppConflicts) != 0)
        return -1;
    }
    std::vector<std::string> clashing;
    for (const std::string &service : services) {
      if (Contains(*ppConflicts, service.c_str()))
        clashing.push_back(service);
    }
    if (clashing.empty())
      return 0;
    SERVICE_LOG(LOG_ERR, "conflict and dependency error");
    *ppConflicts = KLIBCSzListRemoveAll(*ppConflicts);
    for (const std::string &service : clashing)
      KLIBCSzListPush(ppConflicts, service.c_str());
    KLIBC_ERR(KLIBC_ERR_SERVICE_REQ_CONFLICT);
    return -1;
  });
}

// Appends each service that starting szServ would stop: every conflicting service, followed by the
// services that require it. Nothing is added twice.
int KLIBServiceConflictServGet(const char *szServ, KLIBSZLIST **ppList) {
  if (szServ == nullptr || ppList == nullptr || *ppList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List required, conflicts;
    if (!WithRequirements(szServ, &required) || !conflicts ||
        KLIBServiceListConflictGet(required.get(), conflicts.out()) != 0)
      return -1;
    // Each conflicting service, then the services that would stop with it.
    for (const std::string &other : Items(conflicts.get())) {
      if (!korr::services::PushUnique(ppList, other.c_str()))
        return -1;
      List dependents;
      if (!dependents || KLIBServiceReverseTraversal(other.c_str(), dependents.out()) != 0)
        return -1;
      for (const std::string &dependent : Items(dependents.get())) {
        if (!korr::services::PushUnique(ppList, dependent.c_str()))
          return -1;
      }
    }
    return 0;
  });
}

// Result 1 means ready, 0 means not ready and -1 means failure, for szServ and everything it
// requires.
int KLIBServiceResourceTraversal(const char *szServ, int flags, KLIBSZLIST **ppNotReady) {
  if (szServ == nullptr || (ppNotReady != nullptr && *ppNotReady == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List set;
    if (!WithRequirements(szServ, &set))
      return -1;
    return CheckResources(Items(set.get()), flags, ppNotReady);
  });
}

int KLIBServiceStart(const char *szServ, int force) {
  if (Refused(szServ))
    return -1;
  SERVICE_LOG(LOG_INFO, "korrservice: [%s] starting ...", szServ);
  bool already = false;
  int result = AtBoundary(-1, [&] { return StartService(szServ, force, &already); });
  if (result == 0)
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] started.", szServ);
  else
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] start failed.[0x%04X %s:%d]", szServ,
                SERVICE_ERR_ARGS);
  // No event-log entry is written for -2 (the service was paused) or when the service was already
  // running.
  if (result != -2 && !already)
    LogEvent(szServ, result == 0 ? kStarted : kStartFailed);
  return result;
}

int KLIBServiceStop(const char *szServ, int force) {
  if (Refused(szServ))
    return -1;
  SERVICE_LOG(LOG_INFO, "korrservice: [%s] stopping ...", szServ);
  int result = AtBoundary(-1, [&] { return StopService(szServ, force); });
  // Already stopped returns 0 without an event, a log line or an event-log entry. A refused stop
  // returns -2 with none of these either.
  if (result == 1)
    return 0;
  if (result == -2)
    return -2;
  // The stop event is emitted for a failed stop as well as a successful one.
  EmitAction(szServ, KLIB_SERVICE_ACTION_STOP);
  if (result == 0)
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] stopped.", szServ);
  else
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] stop failed [0x%04X %s:%d]", szServ, SERVICE_ERR_ARGS);
  LogEvent(szServ, result == 0 ? kStopped : kStopFailed);
  return result;
}

int KLIBServiceRestart(const char *szServ) {
  if (Refused(szServ))
    return -1;
  SERVICE_LOG(LOG_INFO, "korrservice: restart [%s] ...", szServ);
  return RunIfEnabled(szServ, KLIB_SERVICE_ACTION_RESTART);
}

int KLIBServiceReload(const char *szServ) {
  // Only null is rejected here. "system" is not refused for reload the way it is for restart.
  if (szServ == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  SERVICE_LOG(LOG_INFO, "korrservice: reload [%s].", szServ);
  return RunIfEnabled(szServ, KLIB_SERVICE_ACTION_RELOAD);
}

int KLIBServicePause(const char *szServ) {
  if (Refused(szServ))
    return -1;
  SERVICE_LOG(LOG_INFO, "korrservice: [%s] pausing ...", szServ);
  int result = AtBoundary(-1, [&] { return PauseService(szServ); });
  // Already paused or disabled returns 0 quietly. Otherwise the pause event is emitted, and the
  // event-log entry reuses the stop ids.
  if (result == 1)
    return 0;
  EmitAction(szServ, KLIB_SERVICE_ACTION_PAUSE);
  if (result == 0)
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] paused.", szServ);
  else
    SERVICE_LOG(LOG_INFO, "korrservice: [%s] pause failed [0x%04X %s:%d]", szServ,
                SERVICE_ERR_ARGS);
  LogEvent(szServ, result == 0 ? kStopped : kStopFailed);
  return result;
}

int KLIBServiceResume(const char *szServ) {
  if (Refused(szServ))
    return -1;
  return AtBoundary(-1, [&] {
    unsigned status = 0;
    if (KLIBServiceStatusGet(szServ, &status) != 0)
      return -1;
    // Running and disabled services need no resume. Only paused services and those in error go on.
    if (status == KLIB_SERVICE_STATUS_RUNNING || status == KLIB_SERVICE_STATUS_DISABLED)
      return 0;
    List chain;
    // Example: B requires A and A requires S, so the walk gives [B, A] and the list becomes [B, A,
    // S]. The loop below then runs S, A, B in that order.
    if (!chain || KLIBServiceReverseTraversal(szServ, chain.out()) != 0 ||
        KLIBCSzListPush(chain.out(), szServ) < 0)
      return -1;
    std::vector<std::string> services = Items(chain.get());
    bool failed = false;
    for (auto next = services.rbegin(); next != services.rend(); ++next) {
      if (!StatusOf(*next, &status)) {
        failed = true;
        continue;
      }
      // Disabled dependents are skipped, so a resume never starts a service whose run key is off.
      if (status == KLIB_SERVICE_STATUS_RUNNING || status == KLIB_SERVICE_STATUS_DISABLED)
        continue;
      // The start runs without force, and -2 (paused again for missing resources) does not count
      // as a failure.
      int started = KLIBServiceStart(next->c_str(), 0);
      if (started == 0 || started == -2)
        continue;
      // After a failed start the run key of szServ (not of next) is set to on. The loop goes on
      // with the remaining services, and the call returns -1 at the end.
      if (KLIBServicecfgRunKeySet(szServ, KLIB_SERVICE_RUNKEY_ON) != 0)
        SERVICE_LOG(LOG_ERR, "fail to set %s runkey to yes[0x%04X %s:%d]", szServ,
                    SERVICE_ERR_ARGS);
      failed = true;
    }
    return failed ? -1 : 0;
  });
}

int KLIBServicePauseByReason(const char *szServ, const char *szReason) {
  if (szServ == nullptr || szReason == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  SERVICE_LOG(LOG_INFO, "korrservice: pause [%s] by reason [%s] ...", szServ, szReason);
  int result = AtBoundary(-1, [&] {
    List reasons;
    if (!Reasons(szServ, &reasons))
      return -1;
    // A reason is stored once. Giving it again saves nothing, but the pause below still runs.
    if (!Contains(reasons.get(), szReason) &&
        (KLIBCSzListPush(reasons.out(), szReason) < 0 ||
         KLIBServicecfgInfoSet(szServ, KLIB_SERVICECFG_CUSTOM, reasons.get()) != 0))
      return -1;
    return 0;
  });
  return result == 0 ? KLIBServicePause(szServ) : -1;
}

// Example: with reasons [x, y], resuming by x leaves one reason and returns 0 without resuming.
// Resuming by y then leaves none, and the service is resumed.
int KLIBServiceResumeByReason(const char *szServ, const char *szReason) {
  if (szServ == nullptr || szReason == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int left = AtBoundary(-1, [&] {
    List reasons;
    if (!Reasons(szServ, &reasons))
      return -1;
    int at = KLIBCSzListFind(reasons.get(), szReason);
    // An unknown reason removes nothing. If no reasons remain at all, the service is still
    // resumed.
    if (reasons.get()->count > 0 && at >= 0) {
      KLIBCSzListRemove(reasons.get(), at);
      if (KLIBServicecfgInfoSet(szServ, KLIB_SERVICECFG_CUSTOM, reasons.get()) != 0)
        return -1;
    }
    return static_cast<int>(Items(reasons.get()).size());
  });
  if (left < 0)
    return -1;
  return left == 0 ? KLIBServiceResume(szServ) : 0;
}

// A failing service is logged and the loop moves on to the next; the call returns -1 at the end if
// any step failed.
int KLIBServiceTypeReload(int typeMask) {
  if (typeMask == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    List services, jobs;
    if (!services || !jobs || KLIBServiceListByType(typeMask, services.out()) < 0)
      return -1;
    bool failed = false;
    for (const std::string &service : Items(services.get())) {
      const char *name = service.c_str();
      unsigned status = 0;
      if (KLIBServiceStatusGet(name, &status) != 0) {
        failed = true;
        continue;
      }
      if (status == KLIB_SERVICE_STATUS_PAUSED || status == KLIB_SERVICE_STATUS_DISABLED)
        continue;
      SERVICE_LOG(LOG_INFO, "korrservice: service [%s] %s", name, "reload");
      char hook[1024];
      // A service with a reload hook is reloaded through that hook right away. Any other service
      // has its jobs added to the shared jobs list.
      int hasHook =
          KLIBServicecfgActionHookGet(name, KLIB_SERVICE_ACTION_RELOAD, hook, sizeof(hook));
      if (hasHook < 0) {
        SERVICE_LOG(LOG_ERR, "Failed to get action hook for service [%s][0x%04X %s:%d]", name,
                    SERVICE_ERR_ARGS);
        failed = true;
      } else if (hasHook == 1) {
        if (InitJobHookExec(hook, KLIB_SERVICE_ACTION_RELOAD) != 0) {
          SERVICE_LOG(LOG_ERR, "Failed to restart/reload service [%s][0x%04X %s:%d]", name,
                      SERVICE_ERR_ARGS);
          failed = true;
        }
      } else if (KLIBServicecfgInfoGet(name, KLIB_SERVICECFG_UPSTART, jobs.out()) != 0) {
        SERVICE_LOG(LOG_ERR, "Failed to get service [%s] upstart job[0x%04X %s:%d]", name,
                    SERVICE_ERR_ARGS);
        failed = true;
      }
    }
    // All the collected jobs are reloaded together in one call after the loop.
    if (!Items(jobs.get()).empty() && InitJobReload(jobs.get(), 0) != 0) {
      SERVICE_LOG(LOG_ERR, "Failed to reload service. [0x%04X %s:%d]", SERVICE_ERR_ARGS);
      failed = true;
    }
    return failed ? -1 : 0;
  });
}

}  // extern "C"
