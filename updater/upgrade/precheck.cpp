// Pre-upgrade checks: the two version files, the version rule, and the space
// in the system partition and on the data volumes.
#include "precheck.h"

#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/disk.h>
#include <korr/error.h>
#include <korr/sysinfo.h>
#include <korr/szlist.h>
#include <korr/volume.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/io.h"
#include "progress.h"

namespace {

// Mount point of the disk's root partition in the installer case; CheckSystemOnDisk mounts it and
// CheckPackageSize force-unmounts it.
constexpr char kRootMount[] = UPDT_ROOT_MOUNT_POINT;
constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";

// Capacity of a resizable system partition once it has been grown (KB).
constexpr uint32_t kResizedSystemPartitionKB = 361431;
// Space the unpacked archive must leave free in the system partition (KB).
constexpr uint64_t kSystemPartitionReserveKB = 10240;

// Joins a folder and a file name; false (nothing usable) when it does not fit.
template <size_t N>
bool JoinPath(char (&buffer)[N], const char *folder, const char *name) {
  // snprintf returns the length it would have needed; a result of N or more means the text was
  // cut, and that counts as failure rather than a shorter path, e.g. a 130-character join into a
  // 128-byte buffer fails.
  const int length = snprintf(buffer, N, "%s/%s", folder, name);
  return length >= 0 && static_cast<size_t>(length) < N;
}

// A key of a version file; false when it is missing, has no value or does not fit.
template <size_t N>
bool ReadVersionKey(const char *path, const char *key, char (&buffer)[N]) {
  // N is handed to the reader as the buffer size, so each array's length bounds the value of its
  // key.
  return KLIBCFileGetKeyValue(path, key, buffer, static_cast<int>(N), 0) > 0;
}

// The int of a version file key; false (logged) when out of range.
bool Decimal(const char *path, const char *key, const char *text, int *value) {
  long long number = 0;
  // The whole int range is allowed here; the callers then refuse buildnumber 0 and versions below
  // 100.
  if (!UpdtVersionNumber(path, key, text, INT_MIN, INT_MAX, &number)) {
    return false;
  }
  *value = static_cast<int>(number);
  return true;
}

int VersionOf(int major, int minor) {
  // Minor is reduced to its last two digits: 5.2 gives 502, 4.3 gives 403, and 6.105 gives 605.
  return major * 100 + minor % 100;
}

void SetExtraMessage(const char *sentence) {
  UPDTExtraMsgSet(sentence);
}

// The installed system's "majorversion", "minorversion", "buildphase" and
// "buildnumber" texts, read in that order.
struct VersionTexts {
  char major[5] = {};
  char minor[5] = {};
  char buildphase[17] = {};
  char buildnumber[9] = {};
};

}  // namespace

int UPDTSystemVersionGet(const char *szRoot, UPDT_SYSTEM_VERSION *pVersion, int *pError) {
  if (szRoot == nullptr || pVersion == nullptr || pError == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  char infoPath[128];
  // unique is read before VERSION, so a missing korrinfo.conf gives UPDT_ERR_SYSTEM_UNIQUE even
  // when VERSION is unreadable too; a failed join logs the cut path.
  char unique[129] = {};
  if (!JoinPath(infoPath, szRoot, "etc.defaults/korrinfo.conf") ||
      !ReadVersionKey(infoPath, "unique", unique)) {
    syslog(LOG_ERR, "%s:%d fail to read company in %s", KLIBC_SOURCE_FILE, __LINE__, infoPath);
    *pError = UPDT_ERR_SYSTEM_UNIQUE;
    return -1;
  }
  char path[128];
  VersionTexts texts;
  // The first missing key chooses the log line, and the else-if chain reads no key after it.
  const char *failure = nullptr;
  if (!JoinPath(path, szRoot, "etc.defaults/VERSION") ||
      !ReadVersionKey(path, "majorversion", texts.major)) {
    failure = "%s:%d fail to read major version in %s";
  } else if (!ReadVersionKey(path, "minorversion", texts.minor)) {
    failure = "%s:%d fail to read minor version in %s";
  } else if (!ReadVersionKey(path, "buildphase", texts.buildphase)) {
    failure = "%s:%d fail to read buildphase in %s";
  } else if (!ReadVersionKey(path, "buildnumber", texts.buildnumber)) {
    failure = "%s:%d fail to read buildnumber in %s";
  }
  if (failure != nullptr) {
    syslog(LOG_ERR, failure, KLIBC_SOURCE_FILE, __LINE__, path);
    *pError = UPDT_ERR_SYSTEM_VERSION;
    return -1;
  }
  // unique is stored before any number is parsed, so after a later failure pVersion already holds
  // it.
  memcpy(pVersion->unique, unique, sizeof(pVersion->unique));
  // Parsed in another order than read (buildnumber before buildphase); the first value out of
  // range stops the chain.
  if (!Decimal(path, "majorversion", texts.major, &pVersion->major) ||
      !Decimal(path, "minorversion", texts.minor, &pVersion->minor) ||
      !Decimal(path, "buildnumber", texts.buildnumber, &pVersion->buildnumber) ||
      !Decimal(path, "buildphase", texts.buildphase, &pVersion->buildphase)) {
    *pError = UPDT_ERR_SYSTEM_VERSION;
    return -1;
  }
  pVersion->version = VersionOf(pVersion->major, pVersion->minor);
  // buildnumber 0 or a version below 100 is refused; e.g. major 0 with minor 99 gives 99 and
  // fails, while 1.0 gives 100 and passes.
  if (pVersion->buildnumber == 0 || pVersion->version < 100) {
    syslog(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s",
           KLIBC_SOURCE_FILE, __LINE__, path, texts.buildnumber, texts.major, texts.minor);
    *pError = UPDT_ERR_SYSTEM_VERSION;
    return -1;
  }
  return 0;
}

namespace {

// The upgrade's VERSION must be a non-empty regular file its owner can read.
bool IsUsableVersionFile(const char *path) {
  struct stat status {};
  // A failed stat and a size of 0 both refuse the file; stat follows symbolic links, so a link to
  // a usable file passes.
  if (stat(path, &status) != 0 || status.st_size == 0) {
    return false;
  }
  return (status.st_mode & 0xF100) == 0x8100;
}

struct PatchTexts {
  char major[5] = {};
  char minor[5] = {};
  char buildphase[17] = {};
  char buildnumber[9] = {};
  char archiveSize[128] = {};
  char packageSize[128] = {};
  char indexSize[128] = {};
  char iconPackSize[128] = {};
};

// Reads the keys in their order; the log line of the first missing one, or NULL.
const char *ReadPatchTexts(const char *path, PatchTexts &texts) {
  // These formats take only the source file and line, so the log does not name the VERSION path.
  if (!ReadVersionKey(path, "majorversion", texts.major)) {
    return "%s:%d Fail to read new major version";
  }
  if (!ReadVersionKey(path, "minorversion", texts.minor)) {
    return "%s:%d Fail to read new minor version";
  }
  if (!ReadVersionKey(path, "buildphase", texts.buildphase)) {
    return "%s:%d Fail to read new build phase";
  }
  if (!ReadVersionKey(path, "buildnumber", texts.buildnumber)) {
    return "%s:%d Fail to read new build number";
  }
  if (!ReadVersionKey(path, "extractsize", texts.archiveSize)) {
    return "%s:%d Fail to get patch size";
  }
  if (!ReadVersionKey(path, "packageextractsize", texts.packageSize)) {
    return "%s:%d Fail to get package size";
  }
  if (!ReadVersionKey(path, "indexdbextractsize", texts.indexSize)) {
    return "%s:%d Fail to get indexdb size";
  }
  if (!ReadVersionKey(path, "korrhdpackimgextractsize", texts.iconPackSize)) {
    return "%s:%d Fail to get korrhdpack size";
  }
  return nullptr;
}

// A size in KB of a version file key; false (logged) when out of range.
bool Kilobytes(const char *path, const char *key, const char *text, uint64_t *value) {
  long long number = 0;
  // The lower bound 0 refuses a negative size text instead of turning it into a huge unsigned
  // value.
  if (!UpdtVersionNumber(path, key, text, 0, LLONG_MAX, &number)) {
    return false;
  }
  *value = static_cast<uint64_t>(number);
  return true;
}

}  // namespace

int UPDTPatchVersionGet(const char *szFolder, UPDT_PATCH_VERSION *pVersion, int *pError) {
  if (szFolder == nullptr || pVersion == nullptr || pError == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  char path[512];
  // A missing, empty or unusable VERSION, or a folder path too long to join, all give
  // UPDT_ERR_PATCH_VERSION.
  if (!JoinPath(path, szFolder, "VERSION") || !IsUsableVersionFile(path)) {
    syslog(LOG_ERR, "%s:%d the file [%s]", KLIBC_SOURCE_FILE, __LINE__, path);
    *pError = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  char unique[129] = {};
  // The unique key comes from the upgrade's own VERSION file; when it is missing the call fails
  // with UPDT_ERR_PATCH_UNIQUE and no log line.
  if (!ReadVersionKey(path, "unique", unique)) {
    *pError = UPDT_ERR_PATCH_UNIQUE;
    return -1;
  }
  PatchTexts texts;
  if (const char *failure = ReadPatchTexts(path, texts); failure != nullptr) {
    syslog(LOG_ERR, failure, KLIBC_SOURCE_FILE, __LINE__);
    *pError = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  memcpy(pVersion->unique, unique, sizeof(pVersion->unique));
  // buildphase is parsed before buildnumber here, the reverse of UPDTSystemVersionGet; the four
  // sizes follow in the order they were read.
  if (!Decimal(path, "majorversion", texts.major, &pVersion->major) ||
      !Decimal(path, "minorversion", texts.minor, &pVersion->minor) ||
      !Decimal(path, "buildphase", texts.buildphase, &pVersion->buildphase) ||
      !Decimal(path, "buildnumber", texts.buildnumber, &pVersion->buildnumber) ||
      !Kilobytes(path, "extractsize", texts.archiveSize, &pVersion->archiveSize) ||
      !Kilobytes(path, "packageextractsize", texts.packageSize, &pVersion->packageSize) ||
      !Kilobytes(path, "indexdbextractsize", texts.indexSize, &pVersion->indexSize) ||
      !Kilobytes(path, "korrhdpackimgextractsize", texts.iconPackSize, &pVersion->iconPackSize)) {
    *pError = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  pVersion->version = VersionOf(pVersion->major, pVersion->minor);
  if (pVersion->buildnumber == 0 || pVersion->version < 100) {
    syslog(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s",
           KLIBC_SOURCE_FILE, __LINE__, path, texts.buildnumber, texts.major, texts.minor);
    *pError = UPDT_ERR_PATCH_VERSION;
    return -1;
  }
  return 0;
}

namespace {

// The version the user must install first, for an installed version below 500.
const char *MinimumVersionSentence(int installedVersion) {
  // Called only for versions below 500, so the last case covers 403 to 499; e.g. 250 gives the 4.3
  // sentence and 402 still gets it, while 403 gets the 5.0 sentence.
  if (installedVersion <= 200) {
    return "Please upgrade to KXM 2.1 first.";
  }
  if (installedVersion <= 402) {
    return "Please upgrade to KXM 4.3 first.";
  }
  return "Please upgrade to KXM 5.0 first.";
}

}  // namespace

int UPDTVersionCheck(const UPDT_SYSTEM_VERSION *pInstalled, const UPDT_PATCH_VERSION *pUpgrade,
                     int blNoInitrd, int blDisk, int *pError) {
  if (pInstalled == nullptr || pUpgrade == nullptr || pError == nullptr) {
    syslog(LOG_ERR, "%s:%d bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Both sides need major 2 or more, checked before every other rule.
  if (pInstalled->major < 2 || pUpgrade->major < 2) {
    syslog(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", KLIBC_SOURCE_FILE, __LINE__,
           pInstalled->major, pUpgrade->major);
    *pError = UPDT_ERR_MAJOR_TOO_OLD;
    return -1;
  }
  // The upgrade-first rule applies only when blNoInitrd is 0; an installer run skips it.
  if (!blNoInitrd && pInstalled->version < 500) {
    syslog(LOG_ERR, "%s:%d orgKXMVersion=%d", KLIBC_SOURCE_FILE, __LINE__, pInstalled->version);
    SetExtraMessage(MinimumVersionSentence(pInstalled->version));
    *pError = UPDT_ERR_UPGRADE_FIRST;
    return -1;
  }
  syslog(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", KLIBC_SOURCE_FILE, __LINE__,
         pInstalled->buildnumber, pUpgrade->buildnumber);
  // Only a run with an initrd that is not the on-disk check needs a strictly higher build number;
  // the other two cases also take the same build, e.g. installed 4000 and upgrade 4000 pass only
  // there.
  const bool mustBeNewer = !blNoInitrd && !blDisk;
  const bool allowed = mustBeNewer ? pUpgrade->buildnumber > pInstalled->buildnumber
                                   : pUpgrade->buildnumber >= pInstalled->buildnumber;
  if (!allowed) {
    *pError = UPDT_ERR_BUILD_RULE;
    return -1;
  }
  // snprintf cuts the line at 127 characters when the numbers are long.
  char line[128];
  snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d",
           pInstalled->major, pInstalled->minor, pInstalled->buildphase, pInstalled->buildnumber,
           pUpgrade->major, pUpgrade->minor, pUpgrade->buildphase, pUpgrade->buildnumber);
  UPDTLog(line);
  return 0;
}

// Gives 1 or 0, never -1: a failed lookup of partition 3 counts as not resizable. Partition 3 must
// start above a fixed sector and partition 1 must have one of two exact sector counts.
int UPDTSystemPartitionResizableCheck(uint64_t partition1Sectors) {
  uint64_t start = 0;
  int id = 0;
  if (KORRDiskPartitionRangeGet(3, kSystemDisk, &start, &id) < 0) {
    syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed", KLIBC_SOURCE_FILE, __LINE__);
    return 0;
  }
  if (start <= 1333331) {
    syslog(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", KLIBC_SOURCE_FILE, __LINE__,
           static_cast<unsigned long long>(start));
    return 0;
  }
  return partition1Sectors == 530082 || partition1Sectors == 273042 ? 1 : 0;
}

namespace {

// Capacity of the RAID system device in KB; false when it cannot be read.
bool RaidCapacity(uint32_t &capacityKB) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = open(kRaidDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d Failed to open [%s]", KLIBC_SOURCE_FILE, __LINE__, kRaidDevice);
    return false;
  }
  korr::io::UniqueFd guard = korr::io::MakeFd(fd);
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  // The byte size from BLKGETSIZE64 is turned into KB and stored in 32 bits, e.g. 2 GiB gives
  // 2097152 KB.
  capacityKB = static_cast<uint32_t>(bytes / 1024);
  return true;
}

// Capacity of partition 1 of the system disk in KB, or what it will be grown to.
bool DiskCapacity(uint32_t &capacityKB) {
  uint64_t start = 0;
  int id = 0;
  // A negative result means the lookup failed; otherwise it is partition 1's sector count.
  const int64_t sectors = KORRDiskPartitionRangeGet(1, kSystemDisk, &start, &id);
  if (sectors < 0) {
    syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  // A resizable partition is counted at its grown capacity, not at its present one.
  if (UPDTSystemPartitionResizableCheck(static_cast<uint64_t>(sectors))) {
    capacityKB = kResizedSystemPartitionKB;
    return true;
  }
  // Halving turns the count into KB, which treats sectors as 512 bytes; e.g. 530082 sectors would
  // be 265041 KB.
  capacityKB = static_cast<uint32_t>(sectors / 2);
  return true;
}

}  // namespace

int UPDTSystemPartitionSizeCheck(uint64_t neededKB) {
  // On UBIFS units the check always passes without measuring anything.
  if (KLIBCSupportUbifsVolume()) {
    return 1;
  }
  uint32_t capacityKB = 0;
  // RAID units measure the md device, others partition 1 of the system disk; a capacity that
  // cannot be read fails the check.
  const bool known = KLIBCSupportRaid() ? RaidCapacity(capacityKB) : DiskCapacity(capacityKB);
  if (!known) {
    return 0;
  }
  // Written so that a huge need cannot wrap around.
  if (capacityKB > neededKB && capacityKB - neededKB >= kSystemPartitionReserveKB) {
    // E.g. with 361431 KB of capacity, needs up to 351191 KB pass; 351192 KB leaves 10239 KB and
    // fails.
    return 1;
  }
  syslog(LOG_ERR, "%s:%d System Partition is not sufficient. (%lu < %lld)", KLIBC_SOURCE_FILE,
         __LINE__, static_cast<unsigned long>(capacityKB),
         static_cast<long long>(neededKB + kSystemPartitionReserveKB));
  return 0;
}

namespace {

struct SzListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};

// Whether an internal data volume has room for twice the packages. Mounts
// other than internal volumes do not count; with none of those, it passes.
bool DataVolumesHaveRoom(uint64_t packageKB) {
  // raw is passed by address to the enumeration, so the unique_ptr adopts raw's final value
  // afterwards and frees it on every return; a failed allocation leaves it null and fails the
  // check.
  KLIBSZLIST *raw = KLIBCSzListAlloc(1024);
  const KORR_FS_PATH_FILTER filter = {"/volume", KORR_FS_PATH_FILTER_RW};
  const bool listed = raw != nullptr && KORRFSPathEnum(&filter, &raw) >= 0;
  std::unique_ptr<KLIBSZLIST, SzListFree> list(raw);
  if (!listed) {
    syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet());
    syslog(LOG_ERR, "%s:%d %s, err=%d", KLIBC_SOURCE_FILE, __LINE__, "CheckPackageSize", -1);
    return false;
  }
  const int count = static_cast<int>(list->count);
  int external = 0;
  bool found = false;
  // Stops at the first internal volume with room, so external counts only the paths seen before
  // it; a path that cannot be typed, or is not internal, counts as external.
  for (int i = 0; i < count && !found; ++i) {
    const char *path = KLIBCSzListGet(list.get(), i);
    int type[2] = {0, 0};
    if (path == nullptr || KORRVolumePathTypeGet(path, type) != 1 ||
        type[1] != KORR_VOLUME_LOC_INTERNAL) {
      ++external;
      continue;
    }
    // The available size is divided by 1024 and compared in KB with twice the package, e.g. a
    // 500000 KB package needs 1000000 KB free.
    found = KORRGetFSAvailSize(path) / 1024 >= 2 * packageKB;
  }
  // Also true when the list is empty: with count 0 no internal volume exists and the check passes.
  if (external == count) {
    syslog(LOG_ERR, "%s:%d %s, err=%d", KLIBC_SOURCE_FILE, __LINE__, "CheckPackageSize", 0);
    return true;
  }
  syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]",
         KLIBC_SOURCE_FILE, __LINE__, "CheckPackageSize", count, external);
  if (!found) {
    char sentence[160];
    snprintf(sentence, sizeof(sentence),
             "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
             "available.",
             static_cast<double>(2 * packageKB / 1024 + 1));
    SetExtraMessage(sentence);
    syslog(LOG_ERR, "%s:%d %s, err=%d", KLIBC_SOURCE_FILE, __LINE__, "CheckPackageSize", -1);
    return false;
  }
  syslog(LOG_ERR, "%s:%d %s, err=%d", KLIBC_SOURCE_FILE, __LINE__, "CheckPackageSize", 0);
  return true;
}

// From an installer: the system on the disk must not be newer than the upgrade.
int CheckSystemOnDisk(int blNoInitrd, const UPDT_PATCH_VERSION &upgrade) {
  // Stays mounted whatever happens next; CheckPackageSize unmounts it after every installer-case
  // run.
  if (UPDTMountRootPartition(kRootMount) != 0) {
    syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", KLIBC_SOURCE_FILE, __LINE__,
           kRootMount);
    return UPDT_ERR_MOUNT_ROOT;
  }
  UPDT_SYSTEM_VERSION onDisk{};
  int error = 0;
  if (UPDTSystemVersionGet(kRootMount, &onDisk, &error) != 0) {
    return 0;  // a disk without a readable system takes any upgrade
  }
  // blDisk 1 lets the upgrade carry the same build number as the system on the disk.
  if (UPDTVersionCheck(&onDisk, &upgrade, blNoInitrd, 1, &error) != 0) {
    return error;
  }
  return 0;
}

int RunChecks(int blNoInitrd, bool installerCase, UPDT_PATCH_VERSION &upgrade) {
  char folder[256];
  // The upgrade folder is the working directory; when getcwd fails, including for a path longer
  // than 255 characters, "." is used.
  if (getcwd(folder, sizeof(folder)) == nullptr) {
    strcpy(folder, ".");
  }
  int error = 0;
  if (UPDTPatchVersionGet(folder, &upgrade, &error) != 0) {
    return error;
  }
  // archiveSize from the upgrade's VERSION is the KB need handed to the system partition check.
  if (!UPDTSystemPartitionSizeCheck(upgrade.archiveSize)) {
    SetExtraMessage(
        "System volume is insufficient to extract upgrade patch, please backup all files and "
        "restore to factory default.");
    return UPDT_ERR_NO_SPACE;
  }
  UPDT_SYSTEM_VERSION installed{};
  // The installed system is read from "/"; a failed read or version rule returns the error code
  // that call stored.
  if (UPDTSystemVersionGet("/", &installed, &error) != 0 ||
      UPDTVersionCheck(&installed, &upgrade, blNoInitrd, 0, &error) != 0) {
    return error;
  }
  // The models are compared case-insensitively over at most 128 characters.
  if (strncasecmp(installed.unique, upgrade.unique, 128) != 0) {
    syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", KLIBC_SOURCE_FILE, __LINE__,
           installed.unique, upgrade.unique);
    return UPDT_ERR_MODEL_MISMATCH;
  }
  if (!DataVolumesHaveRoom(upgrade.packageSize)) {
    return UPDT_ERR_NO_SPACE;
  }
  // The check of the disk's system runs last, and only when every earlier check passed.
  return installerCase ? CheckSystemOnDisk(blNoInitrd, upgrade) : 0;
}

}  // namespace

int CheckPackageSize(int blNoInitrd, UPDT_PATCH_VERSION *pUpgrade) {
  // A NULL pUpgrade gets a local record so the checks run the same way; the caller's record is
  // reset first, so after a failure it holds only what was parsed before it.
  UPDT_PATCH_VERSION scratch{};
  UPDT_PATCH_VERSION &upgrade = pUpgrade != nullptr ? *pUpgrade : scratch;
  upgrade = UPDT_PATCH_VERSION{};
  // Installer case means no initrd and no UBIFS volume; only then is the root partition mounted,
  // and it is force-unmounted after RunChecks whatever that returned.
  const bool installerCase = blNoInitrd && !KLIBCSupportUbifsVolume();
  const int error = RunChecks(blNoInitrd, installerCase, upgrade);
  if (installerCase) {
    UPDTUmountForce(kRootMount);
  }
  return error;
}
