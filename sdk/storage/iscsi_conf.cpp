// Readers of the iSCSI sectioned configuration files: the section names of a
// target or LUN file, and one task of the LUN backup task file.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/iscsi.h"
#include "korr/szhash.h"

namespace {

// Deleter that lets HashPtr release a hash table with KLIBCSzHashFree when it leaves scope,
// including on the lock-failure return.
struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;

// Copies a value into a fixed char array. snprintf cuts a longer value to N-1 bytes plus the
// terminator. An absent key leaves the field as it was.
template <size_t N>
void CopyText(const KLIBSZHASH *pairs, const char *key, char (&field)[N]) {
  const char *value = KLIBCSzHashGetValue(pairs, key);
  if (value != nullptr)
    snprintf(field, N, "%s", value);
}

// Parses a value as base-10 with strtoll and casts it to the field's type. Text that does not
// start with a number gives 0. An absent key leaves the field unchanged.
template <typename Number>
void CopyNumber(const KLIBSZHASH *pairs, const char *key, Number *field) {
  const char *value = KLIBCSzHashGetValue(pairs, key);
  if (value != nullptr)
    *field = static_cast<Number>(strtoll(value, nullptr, 10));
}

void FillTask(const KLIBSZHASH *pairs, KORR_LUNBKP_TASK *task) {
  CopyText(pairs, "lunname", task->szLunName);
  CopyText(pairs, "full_path", task->szFullPath);
  CopyText(pairs, "backup_user", task->szBackupUser);
  CopyText(pairs, "last_bkp_time", task->szLastBkpTime);
  CopyText(pairs, "bkp_server", task->szBkpServer);
  CopyText(pairs, "bkp_ip", task->szBkpIP);
  CopyText(pairs, "server_passwd", task->szServerPasswd);
  CopyNumber(pairs, "last_bkp_result", &task->lastBkpResult);
  CopyNumber(pairs, "stage", &task->stage);
  const char *dest = KLIBCSzHashGetValue(pairs, "dest_type");
  // Absent or unrecognised dest_type values stay KORR_LUNBKP_DEST_OTHER; only the three exact
  // strings below pick another destination.
  task->destType = KORR_LUNBKP_DEST_OTHER;
  if (dest != nullptr && strcmp(dest, "network") == 0)
    task->destType = KORR_LUNBKP_DEST_NETWORK;
  else if (dest != nullptr && strcmp(dest, "internal") == 0)
    task->destType = KORR_LUNBKP_DEST_INTERNAL;
  else if (dest != nullptr && strcmp(dest, "external") == 0)
    task->destType = KORR_LUNBKP_DEST_EXTERNAL;
  CopyNumber(pairs, "lunsize", &task->lunSize);
  CopyNumber(pairs, "schedule_id", &task->scheduleId);
  CopyNumber(pairs, "blocksize", &task->blockSize);
  // Any block size but 4096 becomes 512. That includes a missing key, where the caller's earlier
  // value is what gets normalised; for example 1024 turns into 512.
  task->blockSize = task->blockSize == 4096 ? 4096 : 512;
}

}  // namespace

extern "C" {

int KORRiSCSIConfSectionEnum(const char *szPath, KLIBSZLIST **ppList) {
  if (szPath == nullptr || ppList == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *ppList = nullptr;
  // A missing file counts as zero sections and returns 0 with *ppList null. A failure with any
  // other errno falls through to the normal read.
  if (access(szPath, F_OK) != 0 && errno == ENOENT)
    return 0;
  return korr::io::AtBoundary(-1, [&] {
    KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    if (list == nullptr) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCSzListAlloc, errno=0X%X", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    // The list is passed by address because KLIBCFileEnumSection may replace it. On success the
    // caller owns the list stored in *ppList.
    int count = KLIBCFileEnumSection(szPath, &list);
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCFileEnumSection %s, errno=0X%X", KLIBC_SOURCE_FILE,
             __LINE__, szPath, KLIBCErrGet());
      KLIBCSzListFree(list);
      return -1;
    }
    *ppList = list;
    return count;
  });
}

int KORRiSCSILunBkpTaskConfigGet(const char *szTaskName, KORR_LUNBKP_TASK *pTask) {
  if (szTaskName == nullptr || pTask == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameter", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // With no task file the call returns 0 and leaves *pTask untouched, the same as a file without
  // the section.
  if (access(KORR_LUNBKP_TASK_FILE, F_OK) != 0 && errno == ENOENT)
    return 0;
  return korr::io::AtBoundary(-1, [&] {
    HashPtr pairs(KLIBCSzHashAlloc(1024));
    if (!pairs) {
      syslog(LOG_ERR, "%s:%d out of memory", KLIBC_SOURCE_FILE, __LINE__);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    // The exclusive lock is held only around the section read and is released on every path after
    // it succeeds.
    if (KLIBCFileLock(KLIBC_LOCK_LUNBKPTASK | KLIBC_LOCK_EXCLUSIVE, 300) < 0) {
      syslog(LOG_ERR, "%s:%d lock " KORR_LUNBKP_TASK_FILE " fail", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    // KLIBCFileGetSection takes a raw pointer-to-pointer and may swap the table. Ownership is
    // handed over for the call and taken back at once, so HashPtr frees whichever table is left.
    KLIBSZHASH *raw = pairs.release();
    int count = KLIBCFileGetSection(KORR_LUNBKP_TASK_FILE, szTaskName, &raw);
    pairs.reset(raw);
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get section '%s' of " KORR_LUNBKP_TASK_FILE ", errno=0X%X",
             KLIBC_SOURCE_FILE, __LINE__, szTaskName, KLIBCErrGet());
    } else if (count > 0) {
      FillTask(pairs.get(), pTask);
    }
    KLIBCFileUnlock(KLIBC_LOCK_LUNBKPTASK);
    // Returns -1 on a read error, 0 when the section is absent (pTask untouched), or the key count
    // after FillTask filled pTask.
    return count;
  });
}

}  // extern "C"
