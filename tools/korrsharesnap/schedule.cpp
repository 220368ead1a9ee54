// The scheduled-snapshot commands of korrsharesnap: "sched task_run" takes a
// share's snapshot for its scheduled task, rotating old unlocked snapshots
// out when the share is full and its schedule allows it; "sched task_remove"
// drops a task's section from the schedule file. Diagnostics go to the
// system log only.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/fixed_tmp.h"
#include "internal/fixed_lock.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korrsharesnap.h"
#include "platform/mresult.h"
#include "platform/share_snapshot.h"

namespace korr::sharesnap {

namespace {

constexpr char kScheduleFile[] = "/usr/korr/etc/share_schedule_snapshot.conf";
// Another root process holding the lock is waited for this long at most.
constexpr int kScheduleLockSeconds = 60;
constexpr char kInfoFile[] = "/etc.defaults/korrinfo.conf";
constexpr int kDefaultLimit = 256;

struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListFree>;
struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
struct ResultFree {
  void operator()(KLIBCMRESULT *result) const { KLIBCMResultFree(result); }
};

#define SDK_ERROR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

// The exclusive lock on the schedule file, released at the latest when the
// object goes. Its file in /tmp is taken only as root's own, readable by
// root alone (whatever another user put at its name is replaced first), so
// nobody but root can hold the lock.
class ScheduleLock {
 public:
  bool Take() {
    fd_ = korr::core::LockFixedTmpPath(korr::io::kTmpShareScheduleLock, true, kScheduleLockSeconds);
    if (fd_ >= 0)
      return true;
    syslog(LOG_ERR, "%s:%d Failed to lock (%s)", KLIBC_SOURCE_FILE, __LINE__,
           korr::io::kTmpShareScheduleLock.path);
    return false;
  }
  void Release() {
    if (fd_ >= 0)
      KLIBCFileUnlockByFile(fd_);
    fd_ = -1;
  }
  ~ScheduleLock() { Release(); }

 private:
  int fd_ = -1;
};

int SnapshotLimit() {
  char value[64] = {};
  if (KLIBCFileGetKeyValue(kInfoFile, "maxsharesnapshots", value, sizeof value, 0) < 1)
    return kDefaultLimit;
  return static_cast<int>(strtol(value, nullptr, 10));
}

bool Push(ListPtr &list, const char *text) {
  KLIBSZLIST *raw = list.release();
  int pushed = KLIBCSzListPush(&raw, text);
  list.reset(raw);
  return pushed >= 0;
}

// Deletes the oldest unlocked visible snapshots so that one more fits.
// Nothing is deleted unless exactly enough of them can go.
bool Rotate(KORRSHARE *share) {
  ListPtr visible(KLIBCSzListAlloc(512));
  ListPtr doomed(KLIBCSzListAlloc(512));
  std::unique_ptr<KLIBCMRESULT, ResultFree> result(KLIBCMResultAlloc());
  if (!visible || !doomed || !result) {
    syslog(LOG_ERR, "%s:%d Failed to allocate [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SDK_ERROR);
    return false;
  }
  KLIBSZLIST *raw = visible.release();
  int listed = KORRShareSnapList(share, "hide", "false", &raw);
  visible.reset(raw);
  if (listed < 0) {
    syslog(LOG_ERR, "%s:%d Failed to list share(%s) snapshots", KLIBC_SOURCE_FILE, __LINE__,
           share->szName);
    return false;
  }
  int excess = visible->count - SnapshotLimit() + 1;
  KLIBCSzListSortItems(visible.get(), KLIBSZLIST_SORT_BYTES);
  for (int i = 0; i < visible->count && excess > 0; ++i) {
    char lock[64] = {};
    if (KORRShareSnapAttrGet(share, visible->items[i], "lock", lock, sizeof lock) != 0 ||
        strcmp(lock, "false") != 0)
      continue;
    if (!Push(doomed, visible->items[i]))
      return false;
    --excess;
  }
  if (excess != 0)
    return false;
  KLIBCMRESULT *collector = result.get();
  if (KORRShareSnapDelete(share, doomed.get(), &collector) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to delete unlock snapshot [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, SDK_ERROR);
    return false;
  }
  return true;
}

int TaskRun(const char *share_name) {
  std::unique_ptr<KLIBSZHASH, HashFree> section(KLIBCSzHashAlloc(512));
  std::string rotate;
  {
    ScheduleLock lock;
    bool read = false;
    if (section && lock.Take()) {
      KLIBSZHASH *raw = section.release();
      read = KLIBCFileGetSection(kScheduleFile, share_name, &raw) > 0;
      section.reset(raw);
      if (!read)
        syslog(LOG_ERR, "%s:%d Failed to get section %s", KLIBC_SOURCE_FILE, __LINE__, share_name);
    }
    if (!read) {
      syslog(LOG_ERR, "%s:%d Failed to get schedule snapshot config from task id(%s)",
             KLIBC_SOURCE_FILE, __LINE__, share_name);
      return -1;
    }
    const char *value = KLIBCSzHashGetValue(section.get(), "rotate");
    rotate = value != nullptr ? value : "";
  }
  KORRSHARE *raw_share = nullptr;
  if (KORRShareGet(share_name, &raw_share) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get share(%s)", KLIBC_SOURCE_FILE, __LINE__, share_name);
    return -1;
  }
  SharePtr share(raw_share);
  char snapshot[1024] = {};
  if (KORRShareSnapCreate(share.get(), snapshot, sizeof snapshot, 0) < 0) {
    // Only a full share whose schedule allows rotation gets a second try.
    if (KLIBCErrGet() != KORR_SHARE_SNAP_ERR_LIMIT || rotate != "true")
      return -1;
    if (!Rotate(share.get()) || KORRShareSnapCreate(share.get(), snapshot, sizeof snapshot, 0) < 0)
      return -1;
  }
  if (KORRShareSnapAttrSet(share.get(), snapshot, "desc", "Schedule Snapshot") < 0 ||
      KORRShareSnapAttrSet(share.get(), snapshot, "lock", "false") < 0)
    return -1;
  return 0;
}

// The lock is held from the search to the removal, so no other edit of the
// file can come in between.
int TaskRemove(const char *task_id) {
  ListPtr sections(KLIBCSzListAlloc(1024));
  if (!sections) {
    syslog(LOG_ERR, "%s:%d KLIBCSzListAlloc failed. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           SDK_ERROR);
    syslog(LOG_ERR, "%s:%d Failed to get schedule snapshot config from task id(%s)",
           KLIBC_SOURCE_FILE, __LINE__, task_id);
    return -1;
  }
  ScheduleLock lock;
  if (!lock.Take()) {
    syslog(LOG_ERR, "%s:%d Failed to get schedule snapshot config from task id(%s)",
           KLIBC_SOURCE_FILE, __LINE__, task_id);
    return -1;
  }
  if (KLIBCFileExist(kScheduleFile) != 1)
    return 0;
  KLIBSZLIST *raw = sections.release();
  int listed = KLIBCFileEnumSection(kScheduleFile, &raw);
  sections.reset(raw);
  if (listed < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get section from schedule snapshot config", KLIBC_SOURCE_FILE,
           __LINE__);
    syslog(LOG_ERR, "%s:%d Failed to get schedule snapshot config from task id(%s)",
           KLIBC_SOURCE_FILE, __LINE__, task_id);
    return -1;
  }
  for (int i = 0; i < sections->count; ++i) {
    const char *share = sections->items[i];
    char value[1024] = {};
    if (KLIBCFileGetSectionValue(kScheduleFile, share, "task_id", value, sizeof value) != 0 ||
        strcmp(value, task_id) != 0)
      continue;
    if (KLIBCFileRemoveSection(kScheduleFile, share) < 0) {
      syslog(LOG_ERR, "%s:%d Failed to delete share(%s) schedule snapshot config",
             KLIBC_SOURCE_FILE, __LINE__, share);
      return -1;
    }
    return 0;
  }
  return 0;
}

}  // namespace

int ActSchedTaskRun(int argc, char **argv) {
  if (argc < 2) {
    printf("usage: sched task_run <share name>\n");
    return -1;
  }
  openlog("korrsharesnap_sched", LOG_PID, LOG_USER);
  return TaskRun(argv[1]);
}

int ActSchedTaskRemove(int argc, char **argv) {
  if (argc < 2) {
    printf("usage: sched task_remove <task id>\n");
    return -1;
  }
  openlog("korrsharesnap_sched", LOG_PID, LOG_USER);
  return TaskRemove(argv[1]);
}

}  // namespace korr::sharesnap
