// Raw flash patcher. The plan measures each image in erase blocks; blocks
// move from the partition with the most spare room to one that is too small,
// and the partitions that follow shift. Every partition is backed up to a file
// before any is written; each write is read back and compared, three attempts
// per partition; the backups put the flash back after a failed upgrade.
#include "flash_patch.h"

#include <fcntl.h>
#include <korr/board.h>
#include <korr/conffile.h>
#include <korr/error.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "backup_marker.h"
#include "base/io.h"
#include "precheck.h"
#include "progress.h"

using korr::platform::MtdDevice;

// The full raw-flash plan, one row per partition with its image file; the numeric fields start at
// zero and UPDTInitPatchInfo fills them. UPDTFlashUseRawFlashLayout copies it into gState.plan.
// Row order matters: ErrUPDTAdjustPartitionSize shifts the rows that follow a resized one in table
// order, and LayoutIsSound stops at the first row without a partition name.
const UPDT_PATCH_INFO gUpdtRawFlashTable[UPDT_RAW_FLASH_ROWS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// Same row shape as the raw table, covering only the three partitions after the boot loader; the
// vendor row differs from the raw table in its last field.
const UPDT_PATCH_INFO gUpdtBootPartitionTable[UPDT_BOOT_PARTITION_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

// Partition name to MTD device node for the raw layout, used through gState.deviceMap.
// SzUPDTGetDeviceByName matches names case-insensitively and stops at the closing null row.
const UPDT_DEVICE_MAP gUpdtRawFlashMap[] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

// Device map read only by UPDTGetMtdDeviceByName, which matches with case-sensitive strcmp and
// stops at the null row; it does not depend on gState.
const UPDT_DEVICE_MAP gUpdtBootVolumeMap[] = {
    {"zImage", "/dev/mtd3"},
    {"rd.gz", "/dev/mtd4"},
    {"vendor", "/dev/mtd5"},
    {nullptr, nullptr},
};

namespace {

// Erase, write and verify rounds per partition in WritePartition before the upgrade gives up.
constexpr int kAttempts = 3;
// Buffer sizes in bytes. Each bounds one read of the source, so a verification also reads the
// device in pieces of at most kVerifyBlock bytes.
constexpr int kFlashCopyBlock = 16384;
constexpr int kVerifyBlock = 8192;
constexpr int kRestoreBlock = 131072;
constexpr int kBackupBlock = 16384;
// The bound for EntryName, because names read from flash need not be NUL-terminated.
constexpr size_t kNameBytes = sizeof(KORR_MTD_FIS_ENTRY{}.name);
// The boot loader image is allowed only when the model starts with kBootLoaderModel and this
// file's build number is at most kLastBuildWithOldBootLoader.
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kBootLoaderModel[] = "QX880tune";
constexpr long kLastBuildWithOldBootLoader = 4479;

// The one shared plan, device map, partition table device and upgrade folder. UPDTFlashState hands
// it out for editing and UPDTFlashStateReset clears it.
UpdtFlashState gState{};
// Set by UPDTInitPatchInfo from the directory device. It stays zero until then, so BlocksFor must
// not run before it; ErrUPDTAdjustPartitionSize refuses to run while it is zero.
uint32_t gEraseBlockSize = 0;
// Progress counters for the 60 to 100 band. UPDTDoPatch sets the total to twice the bytes to
// write, once for the write and once for the verification.
uint64_t gBytesDone = 0;
uint64_t gBytesTotal = 0;

using korr::io::ReadSome;
using korr::io::UniqueFd;

UniqueFd OpenFd(const std::string &path, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps these descriptors from being inherited by programs this process executes.
  return UniqueFd(open(path.c_str(), flags | O_CLOEXEC, mode));
}

// The entry's name: its 16 bytes need not end with a NUL.
std::string EntryName(const KORR_MTD_FIS_ENTRY &entry) {
  // strnlen stops at kNameBytes, so a name that fills the whole array is taken whole and nothing
  // past it is read.
  return std::string(entry.name, strnlen(entry.name, kNameBytes));
}

// Names read from flash become file names of the backup folder.
bool IsSafePartitionName(std::string_view name) {
  // Because MtdBackupPath prefixes "mtd_", a non-empty name without '/' always names a file
  // directly inside the backup folder.
  return !name.empty() && name.find('/') == std::string_view::npos;
}

std::string UpgradePath(std::string_view name) {
  // An empty upgrade folder falls back to the working directory. For example, folder "/tmp/up" and
  // name "zImage" give "/tmp/up/zImage".
  std::string folder = gState.upgradeFolder[0] != '\0' ? gState.upgradeFolder : ".";
  return folder + "/" + std::string(name);
}

std::string MtdBackupFolder() {
  return UpgradePath(UPDT_BACKUP_FOLDER);
}

std::string MtdBackupPath(std::string_view partition) {
  // For example, partition "zImage" gives "<upgrade folder>/<UPDT_BACKUP_FOLDER>/mtd_zImage". The
  // same path is used both to write the backup and to read it back.
  return MtdBackupFolder() + "/mtd_" + std::string(partition);
}

uint64_t BlocksFor(uint64_t bytes) {
  // Rounds up to whole erase blocks. With 0x20000 (131072) bytes per block, 300000 bytes gives
  // 431071 / 131072 = 3 blocks, and 0 bytes gives 0 blocks.
  return (bytes + gEraseBlockSize - 1) / gEraseBlockSize;
}

bool IsBootLoaderRow(const UPDT_PATCH_INFO &row) {
  // Matches the partition name case-insensitively or the image file name exactly.
  // ErrUPDTAdjustPartitionSize never takes blocks from this row.
  return (row.partition != nullptr && strcasecmp(row.partition, "RedBoot") == 0) ||
         (row.file != nullptr && strcmp(row.file, UPDT_BOOT_LOADER_FILE) == 0);
}

void ProgressAdd(uint64_t bytes) {
  gBytesDone += bytes;
  // A zero total means no progress is reported, as during a rollback, and it also avoids dividing
  // by zero.
  if (gBytesTotal == 0) {
    return;
  }
  // Maps done bytes into 60..100. For example, 500 of 2000 bytes gives 60 + 500 * 40 / 2000 = 70.
  UPDTProgressSet('P', static_cast<int>(60 + gBytesDone * 40 / gBytesTotal));
}

bool WriteAll(MtdDevice &device, const char *data, size_t count) {
  // Each call passes the bytes still left, starting after those already written, so partial device
  // writes are continued rather than repeated.
  return korr::io::TransferAll(
      count, ENOSPC, [&](size_t done, size_t left) { return device.Write(data + done, left); });
}

bool WriteAllFd(int fd, const char *data, size_t count) {
  return korr::io::WriteAll(fd, data, count, ENOSPC);
}

// How much of the source a copy or a verification takes.
enum class SourceLength {
  kExact,   // the source holds exactly `length` bytes (an image file)
  kPrefix,  // the first `length` bytes (a backup of a larger partition)
};

// Reads the source in blocks of the buffer's size and hands the byte count
// of each to `use`, which returns false (having logged) to stop; then checks
// that `length` bytes came. Failures are logged under `caller`. 0, or -1.
template <typename Use>
int StreamSource(const char *caller, const char *source, int input, std::vector<char> &buffer,
                 uint64_t length, SourceLength mode, Use &&use) {
  // The bytes read and accepted so far. It is handed to `use` before it grows, so `use` sees the
  // offset of the current block's first byte.
  uint64_t done = 0;
  for (;;) {
    size_t want = buffer.size();
    // In kPrefix mode reads are capped at what remains of `length`, so a longer backup is read
    // only up to the length. With a 16384-byte buffer and a length of 40000, the reads are 16384,
    // 16384 and 7232, and then want becomes 0 and the loop stops.
    if (mode == SourceLength::kPrefix) {
      want = static_cast<size_t>(std::min<uint64_t>(want, length - done));
      if (want == 0) {
        break;
      }
    }
    // ReadSome may return fewer bytes than asked; the loop just continues until it returns 0.
    ssize_t n = ReadSome(input, buffer.data(), want);
    if (n < 0) {
      syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__,
             caller, source, errno, strerror(errno));
      return -1;
    }
    if (n == 0) {
      break;
    }
    if (!use(static_cast<size_t>(n), done)) {
      return -1;
    }
    done += static_cast<uint64_t>(n);
    // Counted for copies and verifications alike, which is why the planned total is twice the data
    // length.
    ProgressAdd(static_cast<uint64_t>(n));
  }
  // In kExact mode a file of the wrong size fails in either direction. A file of 40010 bytes
  // against a length of 40000 ends with done = 40010.
  if (done != length) {
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
           KLIBC_SOURCE_FILE, __LINE__, caller, source, static_cast<long long>(done),
           static_cast<long long>(length), EIO, strerror(EIO));
    return -1;
  }
  return 0;
}

// Opens the source file and the device (with `flags`); a failure is logged
// under `caller`.
bool OpenSourceAndDevice(const char *caller, const char *source, const char *device, int flags,
                         UniqueFd *input, std::unique_ptr<MtdDevice> *flash) {
  *input = OpenFd(source, O_RDONLY);
  // When the source cannot be opened, no device is opened. When the device fails, the source
  // descriptor is released by UniqueFd as the caller's variable goes out of scope.
  if (!input->ok()) {
    syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__, caller,
           source, errno, strerror(errno));
    return false;
  }
  *flash = MtdDevice::Open(device, flags);
  if (*flash == nullptr) {
    syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__, caller,
           device, errno, strerror(errno));
    return false;
  }
  return true;
}

// Copies the source onto the device; see UPDTCopyFile.
int CopyToDevice(const char *source, const char *device, uint64_t length, int block,
                 SourceLength mode) {
  UniqueFd input;
  std::unique_ptr<MtdDevice> output;
  // Writing starts where the freshly opened device begins. WritePartition and RestorePartition
  // erase the partition before they call this.
  if (!OpenSourceAndDevice("UPDTCopyFile", source, device, O_RDWR, &input, &output)) {
    return -1;
  }
  std::vector<char> buffer;
  try {
    // A failed allocation is caught and reported as -1, like every other failure here, rather than
    // escaping as an exception.
    buffer.resize(static_cast<size_t>(block));
  } catch (const std::bad_alloc &) {
    syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__,
           "UPDTCopyFile", static_cast<ssize_t>(block), ENOMEM, strerror(ENOMEM));
    return -1;
  }
  return StreamSource(
      "UPDTCopyFile", source, *input, buffer, length, mode, [&](size_t n, uint64_t) {
        // Each block is written whole before the next one is read.
        if (WriteAll(*output, buffer.data(), n)) {
          return true;
        }
        syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__,
               "UPDTCopyFile", device, errno, strerror(errno));
        return false;
      });
}

// Compares the source with the device; see UPDTVerifyFile.
int CompareWithDevice(const char *source, const char *device, uint64_t length, int block,
                      SourceLength mode) {
  UniqueFd input;
  std::unique_ptr<MtdDevice> flash;
  if (!OpenSourceAndDevice("UPDTVerifyFile", source, device, O_RDONLY, &input, &flash)) {
    return -1;
  }
  std::vector<char> expected;
  std::vector<char> actual;
  try {
    expected.resize(static_cast<size_t>(block));
    actual.resize(static_cast<size_t>(block));
  } catch (const std::bad_alloc &) {
    syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__,
           "UPDTVerifyFile", static_cast<ssize_t>(block) * 2, ENOMEM, strerror(ENOMEM));
    return -1;
  }
  return StreamSource(
      "UPDTVerifyFile", source, *input, expected, length, mode, [&](size_t n, uint64_t compared) {
        // Reads exactly as many device bytes as the source block just gave, so both streams
        // advance in step. A short device read means the partition ended before the source did,
        // and it is logged as EIO.
        ssize_t got = korr::io::ReadUpTo(flash->fd(), actual.data(), n);
        if (got != static_cast<ssize_t>(n)) {
          int error = got < 0 ? errno : EIO;
          syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", KLIBC_SOURCE_FILE, __LINE__,
                 "UPDTVerifyFile", device, error, strerror(error));
          return false;
        }
        // The logged offset is where the differing block begins, not the first differing byte.
        if (std::memcmp(expected.data(), actual.data(), n) != 0) {
          syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld",
                 KLIBC_SOURCE_FILE, __LINE__, "UPDTVerifyFile", source, device,
                 static_cast<long long>(compared));
          return false;
        }
        return true;
      });
}

// The kept form of a row: the partition stays as the directory has it.
void KeepPartition(UPDT_PATCH_INFO *row, const KORR_MTD_FIS_ENTRY &entry) {
  // Keeps the directory's placement. The balance is the partition's whole erase blocks minus the
  // blocks its current data needs: a size of 0x300000 and data of 0x250000, with 0x20000-byte
  // blocks, give 24 - 19 = 5. Such a row can still donate blocks or be shifted by
  // ErrUPDTAdjustPartitionSize.
  row->update = 0;
  row->start = entry.flash_base;
  row->size = entry.size;
  row->datalen = entry.data_length;
  row->balance = static_cast<int32_t>(static_cast<int64_t>(entry.size / gEraseBlockSize) -
                                      static_cast<int64_t>(BlocksFor(entry.data_length)));
  row->resize = 0;
}

// The boot loader image is written only on one model up to one build.
bool BootLoaderMayBeWritten() {
  // Zero-filled, so the model text is terminated when it is shorter than the buffer.
  char model[32] = {};
  if (KORRHwVersionGet(model, sizeof(model)) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get model", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  // A prefix match: any model whose name starts with kBootLoaderModel qualifies.
  if (strncmp(model, kBootLoaderModel, strlen(kBootLoaderModel)) != 0) {
    return false;
  }
  char build[16] = {};
  // A result of zero or less, such as a missing key, counts as failure and keeps the boot loader
  // unwritten.
  if (KLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof(build), 0) <= 0) {
    syslog(LOG_ERR, "%s:%d Failed to get build number", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  char *end = nullptr;
  // strtol only tells whether the text starts with a number (end moved past build). The value that
  // is used comes from UpdtVersionNumber, limited to the int range.
  strtol(build, &end, 10);
  long long number = 0;
  if (end == build ||
      !UpdtVersionNumber(kVersionFile, "buildnumber", build, INT_MIN, INT_MAX, &number)) {
    syslog(LOG_ERR, "%s:%d Failed to get build number", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  // With a limit of 4479, build 4479 allows the boot loader image and build 4480 does not.
  return number <= kLastBuildWithOldBootLoader;
}

// The image of a row to be written; false (logged) when it cannot be used.
bool MeasureImage(const UPDT_PATCH_INFO &row, const struct stat &st) {
  // Accepts only a non-empty regular file whose size fits the 32-bit datalen field.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > UINT32_MAX) {
    syslog(LOG_ERR, "%s(%d): file [%s] is empty or not a plain image (%lld bytes)",
           "UPDTInitPatchInfo", __LINE__, row.file, static_cast<long long>(st.st_size));
    return false;
  }
  return true;
}

// The flash covered by the directory, from the boot loader to the end of the
// directory partition; 0 when the directory does not describe one.
uint64_t FlashSize(const KORR_MTD_FIS_ENTRY *entries, int count) {
  // Both lookups log and give -1 when a name is missing; every such case ends in the 0 return
  // below.
  int directory = GetIdxByName("FIS Directory", entries, count);
  int bootLoader = GetIdxByName("RedBoot", entries, count);
  uint64_t directoryBase = directory >= 0 ? entries[directory].flash_base : 0;
  uint64_t directorySize = directory >= 0 ? entries[directory].size : 0;
  uint64_t bootLoaderBase = bootLoader >= 0 ? entries[bootLoader].flash_base : 0;
  if (directory < 0 || bootLoader < 0 || directorySize == 0 || directoryBase <= bootLoaderBase) {
    syslog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
           "UPDTInitPatchInfo", __LINE__, static_cast<unsigned long>(directoryBase),
           static_cast<unsigned long>(bootLoaderBase), static_cast<unsigned long>(directorySize));
    syslog(LOG_ERR, "%s(%d): flashsize == 0", "UPDTInitPatchInfo", __LINE__);
    return 0;
  }
  // For example, a boot loader at 0 and a directory at 0xFE0000 of size 0x20000 give 0x1000000
  // bytes of flash.
  return directoryBase + directorySize - bootLoaderBase;
}

// Plans one row against its directory entry; adds its erase blocks to *total.
bool PlanRow(int number, UPDT_PATCH_INFO *row, const KORR_MTD_FIS_ENTRY *entries, int count,
             uint64_t *total) {
  // A plan row without a directory entry makes the whole plan fail.
  int index = GetIdxByName(row->partition, entries, count);
  if (index < 0) {
    syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTInitPatchInfo", __LINE__,
           number, row->partition != nullptr ? row->partition : "(null)");
    return false;
  }
  const KORR_MTD_FIS_ENTRY &entry = entries[index];
  struct stat st;
  uint64_t nblock = 0;
  // A missing image is logged but is not an error: the partition is kept as it is.
  if (row->file == nullptr || stat(UpgradePath(row->file).c_str(), &st) != 0) {
    syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", "UPDTInitPatchInfo",
           __LINE__, row->file != nullptr ? row->file : "(null)");
    KeepPartition(row, entry);
  } else if (strcmp(row->file, UPDT_BOOT_LOADER_FILE) == 0 && !BootLoaderMayBeWritten()) {
    syslog(LOG_INFO, "Skipping %s due to the checksum matches", row->file);
    KeepPartition(row, entry);
  } else {
    if (!MeasureImage(*row, st)) {
      return false;
    }
    // The row will be written with the image: datalen is the file size and the balance is the
    // partition's blocks minus the image's. A 0x200000 partition (16 blocks of 0x20000) with a
    // 0x230000 image needs 18 blocks, so the balance is -2, which UPDTDoPatch later settles by
    // resizing.
    row->datalen = static_cast<uint32_t>(st.st_size);
    nblock = BlocksFor(row->datalen);
    row->start = entry.flash_base;
    row->size = entry.size;
    row->balance = static_cast<int32_t>(static_cast<int64_t>(entry.size / gEraseBlockSize) -
                                        static_cast<int64_t>(nblock));
    row->resize = 0;
    row->update = 1;
    *total += nblock;
  }
  syslog(LOG_INFO,
         "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
         "balance[%d] fneedupdate[%d]",
         row->partition, row->file != nullptr ? row->file : "(null)", row->start, row->size,
         static_cast<unsigned long>(row->datalen), static_cast<int>(nblock), row->balance,
         row->update);
  return true;
}

// Partitions must not overlap once the rebalancing has moved them.
bool LayoutIsSound(const UPDT_PATCH_INFO *rows, int count) {
  // Both loops stop at the first row without a partition name.
  for (int i = 0; i < count && rows[i].partition != nullptr; ++i) {
    for (int j = i + 1; j < count && rows[j].partition != nullptr; ++j) {
      // Ends are computed in 64 bits so that start plus size cannot wrap.
      uint64_t endI = uint64_t{rows[i].start} + rows[i].size;
      uint64_t endJ = uint64_t{rows[j].start} + rows[j].size;
      // A half-open overlap test: [0, 0x100000) and [0x100000, 0x200000) touch but do not overlap.
      if (rows[i].start < endJ && rows[j].start < endI) {
        syslog(LOG_ERR, "%s(%d): partitions [%s] and [%s] overlap after resizing", "UPDTDoPatch",
               __LINE__, rows[i].partition, rows[j].partition);
        return false;
      }
    }
  }
  return true;
}

// Where a row's new contents come from: its image, or, for a partition that
// only moves, its own backup.
struct RowSource {
  // The file to read: the image, or the partition's backup.
  std::string path;
  SourceLength mode;
  // The name as the directory spells it, used for the backup path and for the directory record
  // written after the partition.
  std::string entryName;
  // The device node from the current device map.
  const char *device;
};

// Checks, before anything is erased, that every row to be written has a
// device, a directory entry and a source of the bytes it needs.
bool PrepareSources(const UPDT_PATCH_INFO *rows, int rowCount, const bool *fromImage,
                    const KORR_MTD_FIS_ENTRY *entries, int count, std::vector<RowSource> *sources) {
  // One slot per plan row, so index i matches row i; rows that are not written keep a default
  // slot.
  sources->assign(static_cast<size_t>(rowCount), RowSource{});
  for (int i = 0; i < rowCount; ++i) {
    const UPDT_PATCH_INFO &row = rows[i];
    if (row.update == 0) {
      continue;
    }
    RowSource &source = (*sources)[static_cast<size_t>(i)];
    int index = GetIdxByName(row.partition, entries, count);
    if (index < 0) {
      syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTDoPatch", __LINE__, i,
             row.partition);
      return false;
    }
    source.entryName = EntryName(entries[index]);
    source.device = SzUPDTGetDeviceByName(row.partition);
    if (source.device == nullptr) {
      syslog(LOG_ERR, "%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
      return false;
    }
    // fromImage was taken before rebalancing. A row that is written only because
    // ErrUPDTAdjustPartitionSize moved or resized it gets its old bytes back from its backup.
    if (fromImage[i]) {
      source.path = UpgradePath(row.file);
      source.mode = SourceLength::kExact;
    } else if (IsSafePartitionName(source.entryName)) {
      source.path = MtdBackupPath(source.entryName);
      source.mode = SourceLength::kPrefix;
    } else {
      syslog(LOG_ERR, "%s(%d): bad partition name [%s]", "UPDTDoPatch", __LINE__,
             source.entryName.c_str());
      return false;
    }
    struct stat st;
    bool present = stat(source.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // An image must be exactly datalen bytes. A backup holds the whole old partition, so it needs
    // at least datalen bytes, of which only the first datalen are used. All rows are checked here
    // before any partition is erased.
    bool longEnough = present && (source.mode == SourceLength::kExact
                                      ? static_cast<uint64_t>(st.st_size) == row.datalen
                                      : static_cast<uint64_t>(st.st_size) >= row.datalen);
    if (!longEnough) {
      syslog(LOG_ERR, "%s(%d): no source of %u bytes for [%s]: [%s]", "UPDTDoPatch", __LINE__,
             row.datalen, row.partition, source.path.c_str());
      return false;
    }
  }
  return true;
}

// Erases, writes and verifies one partition, up to three attempts.
bool WritePartition(const UPDT_PATCH_INFO &row, const RowSource &source, uint64_t doneBefore) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt restarts progress at this partition's starting point, so a retry does not push
    // the bar past where it should be.
    gBytesDone = doneBefore;
    if (gBytesTotal > 0) {
      UPDTProgressSet('P', static_cast<int>(60 + gBytesDone * 40 / gBytesTotal));
    }
    // A failure in unlock, erase, copy or verify moves on to the next attempt; only a successful
    // verification ends the loop early.
    if (KORRMTDUnlock(source.device) != 0) {
      syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", source.device);
      continue;
    }
    syslog(LOG_INFO, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", KLIBC_SOURCE_FILE,
           __LINE__, "UPDTDoPatch", row.partition, static_cast<ssize_t>(attempt), kAttempts);
    if (KORRMTDErasePartition(source.device) != 0) {
      syslog(LOG_ERR, "%s: KORRMTDErasePartition() fail", "UPDTDoPatch");
      continue;
    }
    syslog(LOG_INFO, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", KLIBC_SOURCE_FILE,
           __LINE__, "UPDTDoPatch", row.partition, static_cast<ssize_t>(attempt), kAttempts);
    if (CopyToDevice(source.path.c_str(), source.device, row.datalen, kFlashCopyBlock,
                     source.mode) != 0) {
      continue;
    }
    syslog(LOG_INFO, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", KLIBC_SOURCE_FILE,
           __LINE__, "UPDTDoPatch", row.partition, static_cast<ssize_t>(attempt), kAttempts);
    if (CompareWithDevice(source.path.c_str(), source.device, row.datalen, kVerifyBlock,
                          source.mode) == 0) {
      return true;
    }
  }
  syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", KLIBC_SOURCE_FILE, __LINE__,
         "UPDTDoPatch", row.partition, static_cast<ssize_t>(kAttempts));
  return false;
}

// Copies a whole device into a new file.
bool BackupDevice(const char *device, const std::string &path) {
  std::unique_ptr<MtdDevice> input = MtdDevice::Open(device, O_RDONLY);
  if (input == nullptr) {
    syslog(LOG_ERR, "%s(%d): open [%s] error: (%d) %s", "UPDTBackupOldPartition", __LINE__, device,
           errno, strerror(errno));
    return false;
  }
  // O_EXCL and O_NOFOLLOW make creation fail when the path already exists, including as a symbolic
  // link; UPDTBackupOldPartition empties the folder first.
  UniqueFd output = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!output.ok()) {
    syslog(LOG_ERR, "%s(%d): create [%s] error: (%d) %s", "UPDTBackupOldPartition", __LINE__,
           path.c_str(), errno, strerror(errno));
    return false;
  }
  std::vector<char> buffer(kBackupBlock);
  // Reads until the device reports its end, so the backup holds the whole partition and not just
  // its data.
  for (;;) {
    ssize_t n = ReadSome(input->fd(), buffer.data(), buffer.size());
    if (n < 0) {
      syslog(LOG_ERR, "%s(%d): read [%s] error: (%d) %s", "UPDTBackupOldPartition", __LINE__,
             device, errno, strerror(errno));
      return false;
    }
    if (n == 0) {
      break;
    }
    if (!WriteAllFd(*output, buffer.data(), static_cast<size_t>(n))) {
      syslog(LOG_ERR, "%s(%d): write [%s] error: (%d) %s", "UPDTBackupOldPartition", __LINE__,
             path.c_str(), errno, strerror(errno));
      return false;
    }
  }
  // The backup is flushed to storage before any partition is written.
  if (fsync(*output) != 0) {
    syslog(LOG_ERR, "%s(%d): sync [%s] error: (%d) %s", "UPDTBackupOldPartition", __LINE__,
           path.c_str(), errno, strerror(errno));
    return false;
  }
  return true;
}

// Puts one partition back from its backup: old placement, erase, bytes, entry.
bool RestorePartition(const KORR_MTD_FIS_ENTRY &entry, const char *device,
                      const char *partitionTableDevice) {
  std::string name = EntryName(entry);
  std::string backup = MtdBackupPath(name);
  struct stat st;
  if (stat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    syslog(LOG_ERR, "%s(%d): no backup [%s] of [%s]", "UPDTRollBack", __LINE__, backup.c_str(),
           name.c_str());
    return false;
  }
  // The old placement is restored first, so the erase and the copy act on the partition's original
  // range.
  if (KORRMTDModifyPartitionSize(device, entry.flash_base, entry.size) != 0) {
    syslog(LOG_ERR, "%s: KORRMTDModifyPartitionSize() fail", "UPDTRollBack");
    return false;
  }
  if (KORRMTDUnlock(device) != 0) {
    syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", device);
    return false;
  }
  syslog(LOG_INFO, "%s:%d(%s) KORRMTDErasePartition(%s)...", KLIBC_SOURCE_FILE, __LINE__,
         "UPDTRollBack", device);
  if (KORRMTDErasePartition(device) != 0) {
    syslog(LOG_ERR, "%s: KORRMTDErasePartition() fail", "UPDTRollBack");
    return false;
  }
  syslog(LOG_INFO, "%s(%d): command=[restore %s from %s]", "UPDTRollBack", __LINE__, device,
         backup.c_str());
  // The whole backup is copied, with its own size as the exact length.
  if (CopyToDevice(backup.c_str(), device, static_cast<uint64_t>(st.st_size), kRestoreBlock,
                   SourceLength::kExact) != 0) {
    return false;
  }
  // The directory record is rebuilt from the old entry and written last, only after the bytes are
  // back.
  KORR_MTD_FIS_UPDATE record =
      KORRMTDMakeFISUpdate(name, entry.flash_base, entry.size, entry.data_length);
  if (KORRMTDModifyFISEntry(partitionTableDevice, &record) != 0) {
    syslog(LOG_ERR, "%s: KORRMTDModifyFISEntry() fail", "UPDTRollBack");
    return false;
  }
  return true;
}

}  // namespace

std::string UPDTFlashBackupFolder(void) {
  return MtdBackupFolder();
}

// Gives an empty string when the partition is not in the directory or its name cannot be used as a
// file name, so callers must check for it.
std::string UPDTFlashBackupFile(const char *partition, const KORR_MTD_FIS_ENTRY *entries,
                                int count) {
  const int index = GetIdxByName(partition, entries, count);
  if (index < 0 || !IsSafePartitionName(EntryName(entries[index]))) {
    return "";
  }
  return MtdBackupPath(EntryName(entries[index]));
}

// Callers edit the shared state through this pointer, for example to set the upgrade folder or the
// plan, before planning starts.
UpdtFlashState *UPDTFlashState(void) {
  return &gState;
}

void UPDTFlashStateReset(void) {
  // The erase block size is cleared as well, so UPDTInitPatchInfo must run again before any
  // adjustment.
  gState = UpdtFlashState{};
  gEraseBlockSize = 0;
  gBytesDone = 0;
  gBytesTotal = 0;
}

void UPDTFlashUseRawFlashLayout(void) {
  // Copies the rows so that planning edits gState.plan and never the constant table.
  std::copy(std::begin(gUpdtRawFlashTable), std::end(gUpdtRawFlashTable), gState.plan);
  gState.planCount = UPDT_RAW_FLASH_ROWS;
  gState.deviceMap = gUpdtRawFlashMap;
  // snprintf truncates to the buffer and always terminates it.
  snprintf(gState.partitionTableDevice, sizeof(gState.partitionTableDevice), "%s",
           UPDT_PARTITION_TABLE_DEVICE);
}

const UPDT_PATCH_INFO *UPDTPatchPlanBootLoaderRow(void) {
  // Scans every slot of the plan array and returns a row only when its boot loader image was
  // chosen to be written (update == 1).
  for (const UPDT_PATCH_INFO &row : gState.plan) {
    if (row.file != nullptr && strcmp(row.file, UPDT_BOOT_LOADER_FILE) == 0 && row.update == 1) {
      return &row;
    }
  }
  return nullptr;
}

const char *SzUPDTGetDeviceByName(const char *partition) {
  if (partition == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return nullptr;
  }
  // A null device map ends the loop at once, and the name is then reported as unknown.
  for (const UPDT_DEVICE_MAP *row = gState.deviceMap; row != nullptr && row->partition != nullptr;
       ++row) {
    if (strcasecmp(row->partition, partition) == 0) {
      return row->device;
    }
  }
  syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, partition);
  return nullptr;
}

int UPDTGetMtdDeviceByName(const char *partition, const char **device) {
  if (partition == nullptr || device == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  *device = nullptr;
  // Case-sensitive lookup in the fixed boot-volume map. A name that is not found still returns 0
  // with *device left null, so callers must test *device.
  for (const UPDT_DEVICE_MAP *row = gUpdtBootVolumeMap; row->partition != nullptr; ++row) {
    if (strcmp(row->partition, partition) == 0) {
      *device = row->device;
      break;
    }
  }
  return 0;
}

int GetIdxByName(const char *partition, const KORR_MTD_FIS_ENTRY *entries, int count) {
  if (partition == nullptr || entries == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  // Case-insensitive, and the first match wins when the directory holds the same name twice. A
  // count of zero or less finds nothing.
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(EntryName(entries[i]).c_str(), partition) == 0) {
      return i;
    }
  }
  syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, partition);
  return -1;
}

int UPDTIsFixedPartition(const char *partition) {
  if (partition == nullptr) {
    return 0;
  }
  // Fixed partitions never give blocks to others and are never moved by
  // ErrUPDTAdjustPartitionSize.
  for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"}) {
    if (strcasecmp(partition, fixed) == 0) {
      return 1;
    }
  }
  return 0;
}

int UPDTInitPatchInfo(const KORR_MTD_FIS_ENTRY *entries, int count) {
  if (count < 1 || entries == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  // The device map must already be set up, for example by UPDTFlashUseRawFlashLayout. The erase
  // block size is taken from the directory device.
  const char *directoryDevice = SzUPDTGetDeviceByName("FIS Directory");
  KORR_MTD_INFO geometry{};
  if (directoryDevice == nullptr ||
      KORRMTDGetDeviceInfo(directoryDevice, &geometry, sizeof(geometry)) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
    return -1;
  }
  gEraseBlockSize = geometry.erasesize;
  if (gEraseBlockSize == 0) {
    syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
    return -1;
  }
  uint64_t flashSize = FlashSize(entries, count);
  if (flashSize == 0) {
    return -1;
  }
  syslog(LOG_INFO, "flashsize = 0x%08X, eraseblock = 0x%08X", static_cast<unsigned>(flashSize),
         gEraseBlockSize);
  uint64_t total = 0;
  // Planning stops at the first row that fails; rows before it stay changed.
  for (int i = 0; i < gState.planCount && i < UPDT_PATCH_MAX; ++i) {
    if (!PlanRow(i, &gState.plan[i], entries, count, &total)) {
      return -1;
    }
  }
  // Compares erase blocks. A flash of 0x1000000 bytes with 0x20000-byte blocks has 128, and the
  // images to be written must need no more than that.
  if (total > flashSize / gEraseBlockSize) {
    syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__,
           __LINE__, static_cast<int>(total));
    return -1;
  }
  return 0;
}

int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *rows, int count) {
  // A count of zero does nothing and returns 0.
  if (rows == nullptr || count < 0 || gEraseBlockSize == 0) {
    syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    // While a row is short, one block at a time is taken from the eligible row with the largest
    // positive balance. The comparison is strict, so ties go to the earlier row. For a balance of
    // -2 with donors A = 3 and B = 3, A gives one (A = 2), then B (3 > 2) gives one.
    while (rows[i].balance < 0) {
      int donor = -1;
      int32_t best = 0;
      for (int j = 0; j < count; ++j) {
        const UPDT_PATCH_INFO &row = rows[j];
        if (j == i || row.partition == nullptr || UPDTIsFixedPartition(row.partition) ||
            IsBootLoaderRow(row) || row.balance <= best) {
          continue;
        }
        donor = j;
        best = row.balance;
      }
      if (donor < 0) {
        syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
        return -1;
      }
      // resize records each row's net change in blocks: -1 for the donor and +1 for the receiver
      // each time.
      --rows[donor].balance;
      --rows[donor].resize;
      ++rows[i].balance;
      ++rows[i].resize;
    }
  }
  // The second pass goes in table order. shift sums the resize of earlier rows, so each later row
  // moves by that many blocks. zImage with +2 keeps its start and grows by 0x40000; rd.gz with -2
  // then starts 0x40000 later and shrinks by 0x40000, bringing shift back to 0.
  int64_t shift = 0;
  for (int i = 0; i < count && rows[i].partition != nullptr; ++i) {
    UPDT_PATCH_INFO &row = rows[i];
    // A row that neither moved nor resized is left alone; every other non-fixed row is marked to
    // be written.
    if (UPDTIsFixedPartition(row.partition) || (shift == 0 && row.resize == 0)) {
      continue;
    }
    row.update = 1;
    row.start = static_cast<uint32_t>(row.start + shift * gEraseBlockSize);
    row.size = static_cast<uint32_t>(row.size + int64_t{row.resize} * gEraseBlockSize);
    shift += row.resize;
  }
  return 0;
}

int UPDTBackupOldPartition(const KORR_MTD_FIS_ENTRY *entries, int count) {
  if (count < 1 || entries == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  const std::string folder = MtdBackupFolder();
  syslog(LOG_INFO, "szCmd=[/bin/rm -rf %s]", folder.c_str());
  // The marker is removed before the old folder, so no marker is left next to a partial set of
  // backups.
  if (!UpdtBackupMarkerRemove(folder) || UpdtRun({"/bin/rm", "-rf", folder}) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to clear [%s]", __func__, __LINE__, folder.c_str());
    return -1;
  }
  if (mkdir(folder.c_str(), 0755) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to create [%s]: (%d) %s", __func__, __LINE__, folder.c_str(),
           errno, strerror(errno));
    return -1;
  }
  // Every directory entry is backed up, not only the plan rows, and each one needs a device in the
  // current map.
  for (int i = 0; i < count; ++i) {
    std::string name = EntryName(entries[i]);
    if (!IsSafePartitionName(name)) {
      syslog(LOG_ERR, "%s(%d): bad partition name [%s]", __func__, __LINE__, name.c_str());
      return -1;
    }
    const char *device = SzUPDTGetDeviceByName(name.c_str());
    if (device == nullptr) {
      syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    std::string backup = MtdBackupPath(name);
    syslog(LOG_INFO, "%s(%d): command=[backup %s to %s]", __func__, __LINE__, device,
           backup.c_str());
    if (!BackupDevice(device, backup)) {
      return -1;
    }
    // Progress rises by 5 per partition from 30; the sixth entry (i = 5) reports 55.
    UPDTProgressSet('P', 30 + 5 * i);
  }
  // The marker is written only after all backups have succeeded.
  UpdtBackupMarkerWrite(folder);
  return 0;
}

int UPDTDoPatch(const KORR_MTD_FIS_ENTRY *entries, int count) {
  if (count < 1 || entries == nullptr || gState.planCount < 0) {
    syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  UPDT_PATCH_INFO *rows = gState.plan;
  const int rowCount = std::min(gState.planCount, UPDT_PATCH_MAX);
  if (rowCount == 0) {
    return 0;
  }
  // Taken before rebalancing: true only for rows whose image is written. Rows that
  // ErrUPDTAdjustPartitionSize marks later are written from their backups.
  bool fromImage[UPDT_PATCH_MAX] = {};
  bool needResize = false;
  for (int i = 0; i < rowCount; ++i) {
    fromImage[i] = rows[i].update == 1;
    needResize = needResize || rows[i].balance < 0;
  }
  if (needResize) {
    syslog(LOG_INFO, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
    if (ErrUPDTAdjustPartitionSize(rows, rowCount) != 0) {
      syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
      return -1;
    }
  }
  std::vector<RowSource> sources;
  // Both checks run before anything on flash changes, so a bad layout or a missing source leaves
  // the flash untouched.
  if (!LayoutIsSound(rows, rowCount) ||
      !PrepareSources(rows, rowCount, fromImage, entries, count, &sources)) {
    return -1;
  }
  gBytesTotal = 0;
  for (int i = 0; i < rowCount; ++i) {
    if (rows[i].update != 0) {
      // Each written row counts twice, once for the write and once for the verification.
      gBytesTotal += 2 * uint64_t{rows[i].datalen};
    }
  }
  uint64_t doneBefore = 0;
  for (int i = 0; i < rowCount; ++i) {
    const UPDT_PATCH_INFO &row = rows[i];
    if (row.update == 0) {
      syslog(LOG_INFO, "%s: skip updating [%s]", __func__, row.partition);
      continue;
    }
    const RowSource &source = sources[static_cast<size_t>(i)];
    // The partition is placed at its new range before it is erased and written.
    if (KORRMTDModifyPartitionSize(source.device, row.start, row.size) != 0) {
      syslog(LOG_ERR, "%s: KORRMTDModifyPartitionSize() fail", __func__);
      return -1;
    }
    if (!WritePartition(row, source, doneBefore)) {
      return -1;
    }
    doneBefore += 2 * uint64_t{row.datalen};
    // The directory record is changed only after the partition has been written and verified.
    KORR_MTD_FIS_UPDATE record =
        KORRMTDMakeFISUpdate(source.entryName, row.start, row.size, row.datalen);
    if (KORRMTDModifyFISEntry(gState.partitionTableDevice, &record) != 0) {
      syslog(LOG_ERR, "%s: KORRMTDModifyFISEntry() fail", __func__);
      return -1;
    }
    syslog(LOG_INFO, "%s: Finish updating [%s]", __func__, row.partition);
  }
  return 0;
}

int UPDTCopyFile(const char *source, const char *device, uint64_t length, int block) {
  if (source == nullptr || device == nullptr || block < 1) {
    syslog(LOG_ERR, "%s:%d(%s) Bad parameters", KLIBC_SOURCE_FILE, __LINE__, __func__);
    return -1;
  }
  // The public form: the source must hold exactly `length` bytes.
  return CopyToDevice(source, device, length, block, SourceLength::kExact);
}

int UPDTVerifyFile(const char *source, const char *device, uint64_t length, int block) {
  if (source == nullptr || device == nullptr || block < 1) {
    syslog(LOG_ERR, "%s:%d(%s) Bad parameters", KLIBC_SOURCE_FILE, __LINE__, __func__);
    return -1;
  }
  return CompareWithDevice(source, device, length, block, SourceLength::kExact);
}

int UPDTRollBack(const KORR_MTD_FIS_ENTRY *entries, int count) {
  if (count < 1 || entries == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  gBytesTotal = 0;  // a rollback reports no progress
  const int rowCount = std::min(gState.planCount, UPDT_PATCH_MAX);
  // Only rows marked for writing are put back, using the old directory entries passed in.
  for (int i = 0; i < rowCount; ++i) {
    const UPDT_PATCH_INFO &row = gState.plan[i];
    if (row.update == 0) {
      syslog(LOG_INFO, "%s: skip recoverying [%s]", __func__, row.partition);
      continue;
    }
    int index = GetIdxByName(row.partition, entries, count);
    if (index < 0) {
      syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
             row.partition);
      return -1;
    }
    const char *device = SzUPDTGetDeviceByName(row.partition);
    if (device == nullptr) {
      syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    if (!IsSafePartitionName(EntryName(entries[index]))) {
      syslog(LOG_ERR, "%s(%d): bad partition name [%s]", __func__, __LINE__,
             EntryName(entries[index]).c_str());
      return -1;
    }
    if (!RestorePartition(entries[index], device, gState.partitionTableDevice)) {
      return -1;
    }
  }
  return 0;
}

int UPDTFlashErase(const char *device) {
  if (device == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameter", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Runs the tool directly with this argument vector; a non-zero result means failure.
  if (UpdtRun({UPDT_FLASH_ERASE_TOOL, device, "0", "0"}) != 0) {
    syslog(LOG_ERR, "Fail to do command [%s %s 0 0]", UPDT_FLASH_ERASE_TOOL, device);
    return -1;
  }
  return 0;
}

int UPDTNandWrite(const char *device, const char *file) {
  if (device == nullptr || file == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Runs the write tool with its arguments passed unchanged; a non-zero result means failure.
  if (UpdtRun({UPDT_NANDWRITE_TOOL, "-p", device, file}) != 0) {
    syslog(LOG_ERR, "%s:%d Failed do command [%s -p %s %s]", KLIBC_SOURCE_FILE, __LINE__,
           UPDT_NANDWRITE_TOOL, device, file);
    return -1;
  }
  return 0;
}
