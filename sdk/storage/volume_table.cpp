// The volume table of the storage manager and the mounted-volume list built
// from it and the mount table.
//
// A malformed line of the table, or a row whose mount point is not a volume
// path, is skipped with a log line: one bad row never hides the others.
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_rewrite.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/glusterfs.h"
#include "korr/sysinfo.h"
#include "korr/szlist.h"
#include "korr/volume.h"
#include "korr/volumetab.h"

namespace {

using korr::core::Guarded;

// Copies text into a fixed field, cut to fit and always NUL-ended.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  // For example, N = 4 and "abcdef" give "abc".
  size_t length = std::min(text.size(), N - 1);
  memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Fields are split on runs of blanks, tabs, CR and LF, and leading or trailing ones make no empty
// fields: "a  b\t" gives two fields and an empty line gives none. The views point into line, which
// must outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string_view::npos) {
    size_t end = line.find_first_of(" \t\r\n", at);
    end = end == std::string_view::npos ? line.size() : end;
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Unknown text gives 0, which ParseRow treats as a bad row.
int LocationOf(std::string_view text) {
  if (text == "loc-internal")
    return KORR_VOLTAB_LOC_INTERNAL;
  if (text == "loc-usb")
    return KORR_VOLTAB_LOC_USB;
  if (text == "loc-esata")
    return KORR_VOLTAB_LOC_ESATA;
  if (text == "loc-eunit")
    return KORR_VOLTAB_LOC_EUNIT;
  return 0;
}

// Unknown text is not an error here; it maps to KORR_VOLTAB_CNR_OTHER.
int ContainerOf(std::string_view text) {
  if (text == "cnr-cross")
    return KORR_VOLTAB_CNR_CROSS;
  if (text == "cnr-internal")
    return KORR_VOLTAB_CNR_INTERNAL;
  if (text == "cnr-eunit")
    return KORR_VOLTAB_CNR_EUNIT;
  return KORR_VOLTAB_CNR_OTHER;
}

// Fills a row from one line; false (logged) for a line that is no row.
bool ParseRow(const std::string &line, KORR_VOLUME_TABLE_ROW *row) {
  // A row has six fields in this order: device, mount point, status, task, location and container.
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() != 6) {
    syslog(LOG_DEBUG, "%s:%d Wrong volume table row format [%s]", KLIBC_SOURCE_FILE, __LINE__,
           line.c_str());
    return false;
  }
  // The location column is the only one that can reject a six-field row. It also sets
  // KLIBC_ERR_BAD_VOLUME_ENTRY, although EnumTable just skips the row.
  int location = LocationOf(fields[4]);
  if (location == 0) {
    std::string text(fields[4]);
    syslog(LOG_DEBUG, "%s:%d Invalid location [%s] in volumetab column", KLIBC_SOURCE_FILE,
           __LINE__, text.c_str());
    KLIBC_ERR(KLIBC_ERR_BAD_VOLUME_ENTRY);
    syslog(LOG_DEBUG, "%s:%d Fail to parse volume table column from [%s]", KLIBC_SOURCE_FILE,
           __LINE__, line.c_str());
    return false;
  }
  CopyField(row->szDevPath, fields[0]);
  CopyField(row->szMountPoint, fields[1]);
  // Only the exact words "crashed" and "building" set their values; any other word gives normal
  // status and no task.
  row->status = fields[2] == "crashed" ? KORR_VOLTAB_STATUS_CRASHED : KORR_VOLTAB_STATUS_NORMAL;
  row->task = fields[3] == "building" ? KORR_VOLTAB_TASK_BUILDING : KORR_VOLTAB_TASK_NONE;
  row->location = location;
  row->container = ContainerOf(fields[5]);
  return true;
}

int EnumTable(KORR_VOLUME_TABLE_FILTER *filter, KORR_VOLUME_TABLE_ROW **rows) {
  // *rows is cleared right after this check, so every later return, failures included, leaves the
  // caller with either null or a complete list.
  if (rows == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *rows = nullptr;
  struct stat status {};
  // A missing table, or one that is not a regular file, counts as an empty table: 0 with no rows,
  // not an error.
  if (stat(KORR_VOLUME_TABLE, &status) != 0 || !S_ISREG(status.st_mode))
    return 0;
  korr::core::FilePtr file = korr::core::OpenForReading(KORR_VOLUME_TABLE);
  if (!file) {
    syslog(LOG_DEBUG, "%s:%d Fail to open [%s]", KLIBC_SOURCE_FILE, __LINE__, KORR_VOLUME_TABLE);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  korr::core::LineReader reader(file.get());
  std::string_view text;
  KORR_VOLUME_TABLE_ROW *head = nullptr;
  while (reader.Next(&text)) {
    std::string line(text);
    // A trailing newline from the reader is dropped before splitting.
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    KORR_VOLUME_TABLE_ROW parsed{};
    if (!ParseRow(line, &parsed))
      continue;
    // Without a filter or callback every parsed row is taken. Any answer other than SKIP or FAIL
    // keeps the row, and TAKE_AND_STOP also ends the scan after it.
    int answer = KORR_VOLTAB_FILTER_TAKE;
    if (filter != nullptr && filter->callback != nullptr)
      answer = filter->callback(&parsed, filter->pData);
    if (answer == KORR_VOLTAB_FILTER_SKIP)
      continue;
    if (answer == KORR_VOLTAB_FILTER_FAIL) {
      // FAIL discards every row kept so far and returns -1 with *rows still null.
      KORRVolumeTableFree(head);
      return -1;
    }
    auto *row = static_cast<KORR_VOLUME_TABLE_ROW *>(calloc(1, sizeof(KORR_VOLUME_TABLE_ROW)));
    if (row == nullptr) {
      KORRVolumeTableFree(head);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *row = parsed;
    // Rows are pushed at the head, so the list runs in reverse file order: lines A, B, C give C,
    // B, A.
    row->pNext = head;
    head = row;
    if (answer == KORR_VOLTAB_FILTER_TAKE_AND_STOP)
      break;
  }
  *rows = head;
  return 0;
}

struct FsInfoDeleter {
  void operator()(FS_INFO *info) const { FSInfoFree(info); }
};
using FsInfoPtr = std::unique_ptr<FS_INFO, FsInfoDeleter>;

// The mount information of a mount point; null when it is not mounted.
FsInfoPtr MountInfo(const std::string &mount_point) {
  FS_INFO *info = nullptr;
  // Only a result of 1 counts as mounted. Any record left by another result is freed, and null is
  // returned.
  if (FSInfoGet(mount_point.c_str(), &info) != 1) {
    FSInfoFree(info);
    return nullptr;
  }
  return FsInfoPtr(info);
}

void FillMounted(KORR_MOUNT_VOL_INFO *record, const FS_INFO &info) {
  record->mounted = 1;
  record->fsType = info.iFSType;
  record->ullAvailBytes = info.ullAvailBytes;
  record->ullTotalBytes = info.ullTotalBytes;
  // Only KORR_FS_ACCESS_RW counts as writable.
  record->writable = info.iAccess == KORR_FS_ACCESS_RW ? 1 : 0;
}

// stable_sort keeps the list order of equal numbers. The nodes are then relinked from the back, so
// the last node ends with a null pNext.
void SortByVolumeNumber(KORR_MOUNT_VOL_INFO **list) {
  std::vector<KORR_MOUNT_VOL_INFO *> records;
  for (KORR_MOUNT_VOL_INFO *at = *list; at != nullptr; at = at->pNext)
    records.push_back(at);
  std::stable_sort(records.begin(), records.end(),
                   [](const auto *a, const auto *b) { return a->volNum < b->volNum; });
  KORR_MOUNT_VOL_INFO *next = nullptr;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    (*it)->pNext = next;
    next = *it;
  }
  *list = next;
}

// Frees the table rows on every return from EnumVolumes.
struct TableRows {
  KORR_VOLUME_TABLE_ROW *head = nullptr;
  ~TableRows() { KORRVolumeTableFree(head); }
};

KORR_MOUNT_VOL_INFO *EnumVolumes(bool first_only, bool with_bricks) {
  // A captureless lambda converts to the callback's function pointer. Rows whose location shares
  // no bit with KORR_VOLUME_LOC_MASK_INTERNAL are skipped.
  KORR_VOLUME_TABLE_FILTER internal_only = {
      [](KORR_VOLUME_TABLE_ROW *row, void *) {
        return (row->location & KORR_VOLUME_LOC_MASK_INTERNAL) != 0 ? KORR_VOLTAB_FILTER_TAKE
                                                                    : KORR_VOLTAB_FILTER_SKIP;
      },
      nullptr};
  TableRows rows;
  // A failed table read gives null, the same as an empty table.
  if (KORRVolumeTableEnum(&internal_only, &rows.head) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to enum volume table", KLIBC_SOURCE_FILE, __LINE__);
    return nullptr;
  }
  KORR_MOUNT_VOL_INFO *list = nullptr;
  // The rows arrive in reverse file order and each record is pushed at the head again, so the
  // records are back in file order before sorting. With first_only, the one record kept comes from
  // the last qualifying line of the file. Volumes 2, 1, 2 in file order sort to 1, 2, 2.
  for (KORR_VOLUME_TABLE_ROW *row = rows.head; row != nullptr; row = row->pNext) {
    // Volumes holding cluster bricks are dropped unless bricks are wanted; an error result (-1)
    // from the check does not drop the volume.
    if (!with_bricks && KORRVolumeIsUsedByGlusterfs(row->szMountPoint) == 1)
      continue;
    int type[2] = {};
    // A mount point that is not a volume path is logged and skipped.
    if (KORRVolumePathTypeGet(row->szMountPoint, type) != 1) {
      syslog(LOG_ERR, "%s:%d Failed to parse volume path: %s", KLIBC_SOURCE_FILE, __LINE__,
             row->szMountPoint);
      continue;
    }
    auto *record = static_cast<KORR_MOUNT_VOL_INFO *>(calloc(1, sizeof(KORR_MOUNT_VOL_INFO)));
    if (record == nullptr) {
      syslog(LOG_ERR, "%s:%d Fail to allocate. errno=%m", KLIBC_SOURCE_FILE, __LINE__);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      // On an allocation failure every record built so far is freed and null is returned.
      KORRMountVolInfoFree(list);
      return nullptr;
    }
    record->volNum = type[0];
    record->locationType = type[1];
    record->container = row->container;
    CopyField(record->szDevice, row->szDevPath);
    CopyField(record->szMountPoint, row->szMountPoint);
    // fsType -1 marks a volume that is listed but not mounted; the other mount fields stay 0 from
    // calloc.
    record->fsType = -1;
    if (FsInfoPtr info = MountInfo(row->szMountPoint)) {
      FillMounted(record, *info);
      // A crashed volume is reported as not writable even when it is mounted read-write.
      if (row->status == KORR_VOLTAB_STATUS_CRASHED)
        record->writable = 0;
    } else {
      syslog(LOG_ERR, "%s:%d Failed to get file system information: %s", KLIBC_SOURCE_FILE,
             __LINE__, row->szMountPoint);
    }
    record->pNext = list;
    list = record;
    if (first_only)
      break;
  }
  SortByVolumeNumber(&list);
  return list;
}

// The first `count` components of an absolute path ("/a/b/c", 2: "/a/b").
std::string LeadingComponents(std::string_view path, int count) {
  // Each pass finds the slash that ends the next component. A path with fewer components reaches
  // npos and is returned whole. For "/a/b/c" with 2, the slashes found are at 2 and 4, which gives
  // "/a/b".
  size_t end = 0;
  for (int i = 0; i < count && end != std::string_view::npos; ++i)
    end = path.find('/', end + 1);
  return std::string(path.substr(0, end));
}

void FillFromMountTable(const FS_INFO &fs, const int type[2], KORR_MOUNT_VOL_INFO *info) {
  *info = KORR_MOUNT_VOL_INFO{};
  info->volNum = type[0];
  info->locationType = type[1];
  info->container = KORR_VOLTAB_CNR_EUNIT;
  CopyField(info->szDevice, fs.szDevice);
  CopyField(info->szMountPoint, fs.szMountPoint);
  FillMounted(info, fs);
}

int GetVolume(const char *path, KORR_MOUNT_VOL_INFO *info) {
  int type[2] = {};
  // Only absolute paths with a supported volume prefix are accepted; anything else is a bad
  // parameter.
  if (path == nullptr || info == nullptr || path[0] != '/' ||
      KORRVolumePathTypeGet(path, type) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int location = type[1];
  bool removable = location == KORR_VOLUME_LOC_USB || location == KORR_VOLUME_LOC_SATA;
  if (removable) {
    // For USB and SATA the share mount point, made of the first two components, is tried first:
    // "/volumeUSB2/usbshare1-3" for "/volumeUSB2/usbshare1-3/x". If it is not mounted, the volume
    // root is tried next.
    if (FsInfoPtr fs = MountInfo(LeadingComponents(path, 2))) {
      FillFromMountTable(*fs, type, info);
      return 0;
    }
  }
  std::string volume = LeadingComponents(path, 1);
  // USB, SATA and cluster volumes must be mounted at the first component; otherwise the call fails
  // with KLIBC_ERR_OBJECT_MISSING.
  if (removable || location == KORR_VOLUME_LOC_CLUSTER) {
    FsInfoPtr fs = MountInfo(volume);
    if (!fs) {
      syslog(LOG_ERR, "%s:%d Failed to FSInfoGet (%s)", KLIBC_SOURCE_FILE, __LINE__,
             volume.c_str());
      KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
      return -1;
    }
    FillFromMountTable(*fs, type, info);
    return 0;
  }

  // Internal and X volumes come from the full list, bricks included, and are matched by exact
  // mount point against the first component.
  KORR_MOUNT_VOL_INFO *list = KORRMountVolInfoEnum(0, 1);
  for (KORR_MOUNT_VOL_INFO *at = list; at != nullptr; at = at->pNext) {
    if (volume == at->szMountPoint) {
      *info = *at;
      // pNext is cleared because the list it points into is freed on the next line.
      info->pNext = nullptr;
      KORRMountVolInfoFree(list);
      return 0;
    }
  }
  KORRMountVolInfoFree(list);
  KLIBC_ERR(KLIBC_ERR_OBJECT_MISSING);
  return -1;
}

int UsedByCluster(const char *path) {
  if (path == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad Parameter.", KLIBC_SOURCE_FILE, __LINE__);
    // A null path gives -1 with only a log line; the error code is not set.
    return -1;
  }
  // A negative result from the storage-node check is passed back unchanged, and a machine that is
  // not a storage node is treated as holding no bricks.
  int storage = KORRGlusterFsIsStorageNode();
  if (storage < 0) {
    syslog(LOG_ERR, "%s:%d Failed to check storage node of glusterservice.", KLIBC_SOURCE_FILE,
           __LINE__);
    return storage;
  }
  if (storage == 0)
    return 0;
  KORR_VOLUME_PATH_INFO volume{};
  // A path that does not parse gives -1.
  if (KORRVolumePathParse(path, &volume) != 0)
    return -1;
  // Only internal volumes, and X volumes on dual-head systems, are searched for bricks.
  bool may_hold_bricks = volume.iLocationType == KORR_VOLUME_LOC_INTERNAL ||
                         (volume.iLocationType == KORR_VOLUME_LOC_X && KLIBCSupportDualHead());
  if (!may_hold_bricks)
    return 0;
  std::unique_ptr<KLIBSZLIST, void (*)(KLIBSZLIST *)> bricks(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE),
                                                             KLIBCSzListFree);
  if (!bricks) {
    syslog(LOG_ERR, "%s:%d Failed to alloc list.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  KLIBSZLIST *list = bricks.get();
  // The volume root is searched for folders and files matched against "@brick" with both the head
  // and tail flags; any hit means the volume holds bricks.
  int found = KLIBCFileEnumDir(
      volume.szVolPath, "@brick", &list,
      KLIBC_FILE_ENUM_DIR | KLIBC_FILE_ENUM_FILE | KLIBC_FILE_MATCH_HEAD | KLIBC_FILE_MATCH_TAIL);
  // The enumeration takes the list by address and may hand back a different pointer, so the owner
  // is moved onto whatever list holds now.
  bricks.release();
  bricks.reset(list);
  return found > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// The rows come back in reverse file order; the caller frees them with KORRVolumeTableFree.
int KORRVolumeTableEnum(KORR_VOLUME_TABLE_FILTER *pFilter, KORR_VOLUME_TABLE_ROW **ppRows) {
  return Guarded(-1, [&] { return EnumTable(pFilter, ppRows); });
}

// Walks the list and frees each node; null is an empty list.
void KORRVolumeTableFree(KORR_VOLUME_TABLE_ROW *pRows) {
  while (pRows != nullptr) {
    KORR_VOLUME_TABLE_ROW *next = pRows->pNext;
    free(pRows);
    pRows = next;
  }
}

// EnumVolumes gives null for an empty table and an unreadable one alike; the caller frees a
// non-null list with KORRMountVolInfoFree.
KORR_MOUNT_VOL_INFO *KORRMountVolInfoEnum(int blFirstOnly, int blWithBricks) {
  KORR_MOUNT_VOL_INFO *list = Guarded(static_cast<KORR_MOUNT_VOL_INFO *>(nullptr), [&] {
    return EnumVolumes(blFirstOnly != 0, blWithBricks != 0);
  });
  return list;
}

// GetVolume fills a single record with a null pNext, so the caller has nothing to free.
int KORRMountVolInfoGet(const char *szPath, KORR_MOUNT_VOL_INFO *pInfo) {
  return Guarded(-1, [&] { return GetVolume(szPath, pInfo); });
}

// Walks the list and frees each node; null is an empty list.
void KORRMountVolInfoFree(KORR_MOUNT_VOL_INFO *pList) {
  while (pList != nullptr) {
    KORR_MOUNT_VOL_INFO *next = pList->pNext;
    free(pList);
    pList = next;
  }
}

// UsedByCluster gives 1 when the volume holds bricks, 0 when it does not or the machine is not a
// storage node, and a negative value on failure.
int KORRVolumeIsUsedByGlusterfs(const char *szPath) {
  return Guarded(-1, [&] { return UsedByCluster(szPath); });
}

}  // extern "C"
