// The mount table: file-system information of mount points, type codes from
// mount types and magic numbers, the mount point that holds a path, and the
// list of mount points.
//
// "/proc/mounts" writes blanks, tabs, newlines and backslashes in its fields
// as octal escapes ("\040" for a blank); every reader here decodes them, so
// a mount point such as "/volumeUSB1/usbshare1-1/my share" is found. Readers
// skip lines they cannot use and never fail on them.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/error.h"
#include "korr/volume.h"

namespace {

// Each reader re-reads the kernel mount table, so results reflect the mounts at the time of the
// call.
constexpr const char *kMountTable = "/proc/mounts";

using korr::io::AtBoundary;
using korr::io::FilePtr;

// One decoded line of the mount table. The fields are the first four whitespace-separated columns,
// in table order: device, mount point, type, options.
struct MountEntry {
  std::string device;
  std::string dir;
  std::string type;
  std::string options;
};

// Decodes the octal escapes of a mount-table field ("\040" -> ' ').
std::string DecodeField(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    bool escape = field[i] == '\\' && i + 3 < field.size() &&
                  field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos;
    if (!escape) {
      decoded += field[i];
      continue;
    }
    // Three octal digits give the byte value. For example "\040" is 0*64 + 4*8 + 0 = 32, a blank.
    // A backslash not followed by three octal digits is copied as is.
    int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    decoded += static_cast<char>(value);
    i += 3;
  }
  return decoded;
}

// Splits one line of the mount table; false for a line without four fields.
bool ParseMountLine(std::string_view line, MountEntry *entry) {
  std::string_view fields[4];
  size_t position = 0;
  for (auto &field : fields) {
    // Fields may be separated by runs of blanks, tabs or the trailing newline. Columns after the
    // fourth are ignored.
    size_t start = line.find_first_not_of(" \t\n", position);
    if (start == std::string_view::npos) {
      return false;
    }
    size_t end = line.find_first_of(" \t\n", start);
    end = end == std::string_view::npos ? line.size() : end;
    field = line.substr(start, end - start);
    position = end;
  }
  entry->device = DecodeField(fields[0]);
  entry->dir = DecodeField(fields[1]);
  entry->type = DecodeField(fields[2]);
  entry->options = DecodeField(fields[3]);
  return true;
}

// Reads the mount table entry by entry; `visit` returns false to stop.
// Returns false (errno set) when the table cannot be opened.
template <typename Visit>
bool ForEachMount(Visit &&visit) {
  // The "e" mode opens the table close-on-exec. FilePtr and lineOwner release the stream and
  // getline's buffer on every exit, including the early break.
  FilePtr table(fopen(kMountTable, "re"));
  if (!table) {
    return false;
  }
  char *line = nullptr;
  size_t capacity = 0;
  std::unique_ptr<char *, void (*)(char **)> lineOwner(&line, [](char **p) { free(*p); });
  MountEntry entry;
  while (getline(&line, &capacity, table.get()) >= 0) {
    if (!ParseMountLine(line, &entry)) {
      continue;
    }
    if (!visit(entry)) {
      break;
    }
  }
  return true;
}

bool IsReadOnly(const std::string &options) {
  // Options beginning with "ro", or containing "corrupt" anywhere, make the mount count as
  // read-only.
  return options.rfind("ro", 0) == 0 || options.find("corrupt") != std::string::npos;
}

// Type code from the mount type, else from the magic number.
int TypeCodeOf(const std::string &mountType, long magic) {
  // The mount type is checked by name first. Going by magic alone, an ext4 mount with magic 0xEF53
  // would come out as KORR_FS_TYPE_EXT3. The same goes for a glusterfs mount whose magic the table
  // maps to NTFS.
  if (mountType == "ext4") {
    return KORR_FS_TYPE_EXT4;
  }
  if (mountType == "fuse.glusterfs") {
    return KORR_FS_TYPE_GLUSTERFS;
  }
  return KORRFSTypeFromMagic(static_cast<int>(magic));
}

void CopyField(char *target, size_t size, const std::string &text) {
  snprintf(target, size, "%s", text.c_str());
}

// Owns the result array until Release. On any failed return the destructor frees every record
// collected so far and then the array.
struct RecordArray {
  FS_INFO **slots = nullptr;
  int count = 0;
  ~RecordArray() {
    if (slots == nullptr) {
      return;
    }
    for (int i = 0; i < count; ++i) {
      free(slots[i]);
    }
    free(slots);
  }
  FS_INFO **Release() { return std::exchange(slots, nullptr); }
};

// Index of `dir` in the list, searching from `start` and wrapping; -1.
int FindItem(const KLIBSZLIST *list, const std::string &dir, int start) {
  // Searching from the last match and wrapping keeps the lookup short when the list follows
  // mount-table order. For example, with 3 items and start 2, indices 2, 0, 1 are tried.
  for (int step = 0; step < list->count; ++step) {
    int index = (start + step) % list->count;
    const char *item = KLIBCSzListGet(list, index);
    if (item != nullptr && dir == item) {
      return index;
    }
  }
  return -1;
}

// Fills a record for one mount; nullptr with *failed set when memory ran out,
// nullptr alone when the mount is left out.
FS_INFO *MakeRecord(const MountEntry &entry, bool *failed) {
  // calloc zeroes the record, so fields not set below read as zero.
  auto *record = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
  if (record == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to calloc for %s", KLIBC_SOURCE_FILE, __LINE__,
           entry.dir.c_str());
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    *failed = true;
    return nullptr;
  }
  CopyField(record->szMountPoint, sizeof(record->szMountPoint), entry.dir);
  CopyField(record->szDevice, sizeof(record->szDevice), entry.device);
  record->iAccess = IsReadOnly(entry.options) ? KORR_FS_ACCESS_RO : KORR_FS_ACCESS_RW;
  struct statfs status {};
  if (statfs(entry.dir.c_str(), &status) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to statfs %s", KLIBC_SOURCE_FILE, __LINE__, entry.dir.c_str());
    free(record);
    return nullptr;
  }
  uint64_t blockSize = static_cast<uint64_t>(status.f_bsize);
  record->ullAvailBytes = static_cast<uint64_t>(status.f_bavail) * blockSize;
  record->ullTotalBytes = static_cast<uint64_t>(status.f_blocks) * blockSize;
  record->iFSType = TypeCodeOf(entry.type, status.f_type);
  // A magic number that KORRFSTypeFromMagic does not know gives -1. The mount is then left out of
  // the results instead of failing the whole call.
  if (record->iFSType < 0) {
    free(record);
    return nullptr;
  }
  return record;
}

int CollectRecords(KLIBSZLIST *list, FS_INFO ***prgpFSInfo) {
  RecordArray records;
  records.count = list->count;
  // At least one slot is allocated, so an empty list still yields a non-null array with 0 records
  // filled.
  records.slots =
      static_cast<FS_INFO **>(calloc(list->count > 0 ? list->count : 1, sizeof(FS_INFO *)));
  if (records.slots == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to calloc for %s", KLIBC_SOURCE_FILE, __LINE__, "mount list");
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  int lastMatched = 0;
  bool failed = false;
  bool opened = ForEachMount([&](const MountEntry &entry) {
    // aufs mounts are skipped, and so are all entries when the list is empty.
    if (entry.type == "aufs" || list->count == 0) {
      return true;
    }
    int index = FindItem(list, entry.dir, lastMatched);
    if (index < 0) {
      return true;
    }
    lastMatched = index;
    FS_INFO *record = MakeRecord(entry, &failed);
    // Running out of memory stops the scan at once. The failed check below then makes the call
    // return -1, and RecordArray frees the partial results.
    if (failed) {
      return false;
    }
    if (record != nullptr) {  // a later entry of the same mount point wins
      free(records.slots[index]);
      records.slots[index] = record;
    }
    return true;
  });
  if (!opened) {
    syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (failed) {
    return -1;
  }
  // The returned array has one slot per list item, in list order. Items that were not mounted, or
  // whose statfs or type lookup failed, keep a null slot and are not counted.
  int filled = 0;
  for (int i = 0; i < records.count; ++i) {
    filled += records.slots[i] != nullptr ? 1 : 0;
  }
  *prgpFSInfo = records.Release();
  return filled;
}

// The last mount-table entry mounted on `dir`.
std::optional<MountEntry> FindMount(const std::string &dir, bool *opened) {
  // Every match overwrites `found`, so when several mounts share a directory the one listed last,
  // the topmost, is returned.
  std::optional<MountEntry> found;
  *opened = ForEachMount([&](const MountEntry &entry) {
    if (entry.dir == dir) {
      found = entry;
    }
    return true;
  });
  return found;
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  // An empty string means getcwd failed. Absolute then falls back to "/".
  return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

// A relative path taken from the working directory.
std::string Absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') {
    return path;
  }
  std::string cwd = WorkingDirectory();
  // A trailing slash is added before joining. For example, cwd "/volume1" and "a/b" give
  // "/volume1/a/b"; a failed getcwd gives "/a/b".
  if (cwd.empty() || cwd.back() != '/') {
    cwd += '/';
  }
  return cwd + path;
}

bool IsDirectory(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string CutLastComponent(const std::string &path) {
  // Trailing slashes are skipped before cutting. "/a/b/" gives "/a", while "/a", "b" and "///" all
  // give "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return "/";
  }
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos || slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

bool SameDeviceAsParent(const std::string &path) {
  struct stat self {
  }, parent{};
  // A failed stat counts as a different device. That ends the upward walk in MountPointOf at the
  // current path.
  if (stat(path.c_str(), &self) != 0 || stat((path + "/..").c_str(), &parent) != 0) {
    return false;
  }
  return self.st_dev == parent.st_dev;
}

std::optional<std::string> MountPointOf(const std::string &given) {
  std::string path = Absolute(given);
  // Components are dropped until an existing directory remains. realpath then resolves links and
  // "..", so the device walk runs on the real path.
  while (path != "/" && !IsDirectory(path)) {
    path = CutLastComponent(path);
  }
  char canonical[PATH_MAX];
  if (realpath(path.c_str(), canonical) == nullptr) {
    return std::nullopt;
  }
  path = canonical;
  // The walk climbs while a directory shares its parent's device; the first one that does not is
  // the mount point. For example, "/volume1/share/f.txt" is trimmed to "/volume1/share" and climbs
  // to "/volume1" if "/" is on another device.
  while (path != "/" && SameDeviceAsParent(path)) {
    path = CutLastComponent(path);
  }
  return path;
}

// The index in this list is the code MountTableIndex returns, so the order is part of the result.
// Matching is exact, so a "fuse.glusterfs" mount does not match "glusterfs".
constexpr const char *kTypeNames[] = {"vfat",      "ext3",  "ext4",    "btrfs",   "zfs",
                                      "ntfs",      "cifs",  "hfsplus", "iso9660", "udf",
                                      "glusterfs", "ubifs", "gvfs"};

int MountTableIndex(const char *szPath) {
  std::string path(szPath);
  // Trailing slashes are stripped but a lone "/" is kept. The path is compared to mount points
  // without resolving links or relative parts.
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  bool opened = false;
  std::optional<MountEntry> entry = FindMount(path, &opened);
  if (!opened) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (!entry) {
    return KORR_FS_NOT_MOUNT_POINT;
  }
  for (int i = 0; i < static_cast<int>(std::size(kTypeNames)); ++i) {
    if (entry->type == kTypeNames[i]) {
      return i;
    }
  }
  return KORR_FS_OTHER_TYPE;
}

int FileSystemType(const char *szPath, int blUseCwd) {
  struct statfs status {};
  std::string target = szPath != nullptr ? szPath : "";
  bool examined = szPath != nullptr && statfs(szPath, &status) == 0;
  if (!examined) {
    // The working directory is used only when blUseCwd is set and the path is null or does not
    // exist. Other statfs errors fail with KLIBC_ERR_STAT_FAILED.
    bool useCwd = blUseCwd != 0 && (szPath == nullptr || errno == ENOENT);
    if (!useCwd) {
      KLIBC_ERR(szPath == nullptr ? KLIBC_ERR_BAD_PARAMETERS : KLIBC_ERR_STAT_FAILED);
      return -1;
    }
    target = WorkingDirectory();
    if (target.empty() || statfs(target.c_str(), &status) != 0) {
      syslog(LOG_ERR, "%s(%d) statfs failed", "KORRGetFSType", __LINE__);
      KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
      return -1;
    }
  }
  auto magic = static_cast<uint32_t>(status.f_type);
  // Magic numbers other than these two map straight to a code. For these two, the mount table's
  // type name is checked below before falling back to the magic mapping.
  if (magic != 0xEF53 && magic != 0x65735546) {
    return KORRFSTypeFromMagic(static_cast<int>(magic));
  }
  std::optional<std::string> mountPoint = MountPointOf(target);
  if (!mountPoint) {
    syslog(LOG_ERR, "%s:%d Failed to get mntpath (%s, %m)", KLIBC_SOURCE_FILE, __LINE__,
           target.c_str());
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  bool opened = false;
  std::optional<MountEntry> entry = FindMount(*mountPoint, &opened);
  if (!opened) {
    syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (!entry) {
    syslog(LOG_ERR, "%s:%d Could not find mnt type [%s]", KLIBC_SOURCE_FILE, __LINE__,
           mountPoint->c_str());
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  if (entry->type == "ext4") {
    return KORR_FS_TYPE_EXT4;
  }
  if (entry->type == "fuse.glusterfs") {
    return KORR_FS_TYPE_GLUSTERFS;
  }
  if (entry->type == "fuse.gvfsd-fuse") {
    return KORR_FS_TYPE_GVFS;
  }
  // Any other type name falls back to the magic mapping: 0xEF53 gives KORR_FS_TYPE_EXT3, and
  // 0x65735546 gives KORR_FS_TYPE_NTFS.
  return KORRFSTypeFromMagic(static_cast<int>(magic));
}

bool PassesFilter(const KORR_FS_PATH_FILTER *filter, const MountEntry &entry) {
  if (filter == nullptr) {
    return true;
  }
  // The prefix is compared as raw text. A prefix "/volume1" also matches "/volume10".
  if (filter->szPrefix != nullptr && entry.dir.rfind(filter->szPrefix, 0) != 0) {
    return false;
  }
  // With both flags set, a mount passes if it is either rw or ro. With neither set, only the
  // prefix filter applies.
  int access = filter->flags & (KORR_FS_PATH_FILTER_RW | KORR_FS_PATH_FILTER_RO);
  if (access == 0) {
    return true;
  }
  bool rw = entry.options.rfind("rw", 0) == 0;
  bool ro = entry.options.rfind("ro", 0) == 0;
  return ((access & KORR_FS_PATH_FILTER_RW) && rw) || ((access & KORR_FS_PATH_FILTER_RO) && ro);
}

int EnumerateMountPoints(const KORR_FS_PATH_FILTER *filter, KLIBSZLIST **ppList) {
  bool pushFailed = false;
  bool opened = ForEachMount([&](const MountEntry &entry) {
    if (entry.type == "aufs" || !PassesFilter(filter, entry)) {
      return true;
    }
    // Each passing entry is pushed, so a directory mounted twice appears twice. The list is passed
    // by address because a push may reallocate it.
    pushFailed = KLIBCSzListPush(ppList, entry.dir.c_str()) < 0;
    return !pushFailed;
  });
  if (!opened) {
    syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Success returns 0, not the number of paths pushed. The first failed push stops the scan and
  // returns -1.
  return pushFailed ? -1 : 0;
}

}  // namespace

extern "C" int FSInfoGetAll(KLIBSZLIST *pslMountPoints, FS_INFO ***prgpFSInfo) {
  if (pslMountPoints == nullptr || prgpFSInfo == nullptr) {
    syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *prgpFSInfo = nullptr;
  return AtBoundary(-1, [&] { return CollectRecords(pslMountPoints, prgpFSInfo); });
}

extern "C" int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo) {
  if (szMountPoint == nullptr || ppFSInfo == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameter", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *ppFSInfo = nullptr;
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  if (list == nullptr) {
    return -1;
  }
  FS_INFO **records = nullptr;
  int filled = KLIBCSzListPush(&list, szMountPoint) < 0 ? -1 : FSInfoGetAll(list, &records);
  KLIBCSzListFree(list);
  if (filled < 0) {
    return -1;
  }
  if (records == nullptr) {
    syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  *ppFSInfo = records[0];
  free(records);
  return filled;
}

extern "C" void FSInfoFree(FS_INFO *pInfo) {
  free(pInfo);
}

extern "C" int KORRFSTypeFromMagic(int magic) {
  // Several magic numbers map to one code. Any magic not listed gives -1.
  switch (static_cast<uint32_t>(magic)) {
    case 0x4D44:
      return KORR_FS_TYPE_VFAT;
    case 0xEF53:
    case 0x6969:
    case 0x01021994:
      return KORR_FS_TYPE_EXT3;
    case 0x9123683E:
      return KORR_FS_TYPE_BTRFS;
    case 0x2FC12FC1:
      return KORR_FS_TYPE_ZFS;
    case 0x5346544E:
    case 0x65735546:
      return KORR_FS_TYPE_NTFS;
    case 0xFF534D42:
      return KORR_FS_TYPE_CIFS;
    case 0x482B:
      return KORR_FS_TYPE_HFSPLUS;
    case 0x9660:
      return KORR_FS_TYPE_ISO9660;
    case 0x15013346:
      return KORR_FS_TYPE_UDF;
    case 0x24051905:
      return KORR_FS_TYPE_UBIFS;
    default:
      return -1;
  }
}

extern "C" int KORRGetFSType(const char *szPath, int blUseCwd) {
  return AtBoundary(-1, [&] { return FileSystemType(szPath, blUseCwd); });
}

extern "C" int KORRFSIsInMountTable(const char *szPath) {
  if (szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return MountTableIndex(szPath); });
}

extern "C" int KORRFSDirIsMntPoint(const char *szDir) {
  if (szDir == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    // Unlike KORRFSIsInMountTable, a relative directory is first made absolute from the working
    // directory. Links are still not resolved.
    std::string path = Absolute(szDir);
    int index = MountTableIndex(path.c_str());
    if (index < 0) {
      return -1;
    }
    return index == KORR_FS_NOT_MOUNT_POINT ? 0 : 1;
  });
}

extern "C" int KORRFSMountPointGet(const char *szPath, char *szBuf, int cbBuf) {
  if (szPath == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] {
    std::optional<std::string> mountPoint = MountPointOf(szPath);
    if (!mountPoint) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return -1;
    }
    // The buffer must also hold the terminator. "/volume1" has 8 characters and needs cbBuf of at
    // least 9.
    if (mountPoint->size() >= static_cast<size_t>(cbBuf)) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    memcpy(szBuf, mountPoint->c_str(), mountPoint->size() + 1);
    return 0;
  });
}

extern "C" int KORRFSPathEnum(const KORR_FS_PATH_FILTER *pFilter, KLIBSZLIST **ppList) {
  // The caller must pass an already allocated list; results are appended to it.
  if (ppList == nullptr || *ppList == nullptr) {
    syslog(LOG_DEBUG, "%s:%d bad parameter", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return AtBoundary(-1, [&] { return EnumerateMountPoints(pFilter, ppList); });
}

extern "C" uint64_t KORRGetFSAvailSize(const char *szPath) {
  if (szPath == nullptr) {
    syslog(LOG_ERR, "%s(%d)bad parameter", __func__, __LINE__);
    // Returns 0 both on error and for a full file system. f_bavail counts only the blocks
    // available to unprivileged users.
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  struct statfs status {};
  if (statfs(szPath, &status) != 0) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return 0;
  }
  return static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_bsize);
}

extern "C" int KORRFSTypeFlagGet(const char *szMountType) {
  struct Flag {
    const char *name;
    int flag;
  };
  static constexpr Flag kFlags[] = {
      {"vfat", KORR_FS_FLAG_VFAT},       {"ext3", KORR_FS_FLAG_EXT3},
      {"ext4", KORR_FS_FLAG_EXT4},       {"ntfs", KORR_FS_FLAG_NTFS},
      {"cifs", KORR_FS_FLAG_CIFS},       {"hfsplus", KORR_FS_FLAG_HFSPLUS},
      {"iso9660", KORR_FS_FLAG_ISO9660}, {"udf", KORR_FS_FLAG_UDF},
      {"btrfs", KORR_FS_FLAG_BTRFS},     {"zfs", KORR_FS_FLAG_ZFS},
  };
  // Returns 0 for a null name or one not in the table. That includes "glusterfs", "ubifs" and
  // "gvfs", which have type codes but no flags here.
  if (szMountType == nullptr) {
    return 0;
  }
  for (const auto &[name, flag] : kFlags) {
    if (strcmp(szMountType, name) == 0) {
      return flag;
    }
  }
  return 0;
}
