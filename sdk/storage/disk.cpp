// Disks: port classification from the board's port masks, device path
// parsing, the system partition, partition ranges through "/sbin/sfdisk",
// and the SMART identity (firmware revision and serial number) read from a
// disk's IDENTIFY data through the ATA, SAT or Marvell command interface.
#include "korr/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/ebox.h"
#include "korr/error.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "platform/disk_device.h"
#include "scsi_hosts.h"

// The process environment, handed to posix_spawn so sfdisk runs with the caller's variables.
extern char **environ;

namespace {

// Holds the port masks as hexadecimal key values; read by LoadPortMasks.
constexpr const char *kPortConfigFile = "/etc.defaults/korrinfo.conf";
using korr::storage::kScsiHostFolder;
using korr::storage::ScsiHosts;
constexpr std::string_view kDevPrefix = "/dev/";
constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtaIdentifyPacket = 0xA1;
// Size of one IDENTIFY block; each of the three command interfaces copies exactly this many bytes
// out.
constexpr std::size_t kIdentifySize = korr::platform::kIdentifySize;

using korr::io::MakeFd;
using korr::io::UniqueFd;

// Drops one leading "/dev/" only; any other path is returned whole.
std::string_view SkipDevPrefix(std::string_view path) {
  if (path.starts_with(kDevPrefix)) {
    path.remove_prefix(kDevPrefix.size());
  }
  return path;
}

// The name cut at its first digit ("sdb3" -> "sdb").
std::string_view CutAtDigit(std::string_view name) {
  // A name with no digit is returned whole; "/dev/sdb3" gives "/dev/sdb", since the prefix holds
  // no digit.
  auto digit = std::find_if(name.begin(), name.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return name.substr(0, static_cast<std::size_t>(digit - name.begin()));
}

// ---------------------------------------------------------------------------
// Port masks of "/etc.defaults/korrinfo.conf", cached per process.

struct PortMasks {
  // Each mask has one bit per disk letter after "sd": bit 0 for sda, bit 6 for sdg. A letter may
  // sit in several masks; KORRDiskPortTypeGet fixes the order in which they are checked.
  uint64_t usb = 0;
  uint64_t esata = 0;
  uint64_t internal = 0;
  uint64_t cache = 0;
};
// Filled by LoadPortMasks and then reused by later calls in the process.
PortMasks g_masks;

// An unreadable or empty value leaves *mask unchanged and returns false; other text is parsed base
// 16 by strtoull, so "ff" sets bits 0 to 7 and text that is no number yields 0. 65 bytes leave
// room for 64 characters and the NUL.
bool ReadMask(const char *key, uint64_t *mask) {
  char value[65];
  if (KLIBCFileGetKeyValue(kPortConfigFile, key, value, sizeof(value), 0) <= 0 || !value[0]) {
    return false;
  }
  *mask = std::strtoull(value, nullptr, 16);
  return true;
}

// Loads the masks while the cached USB mask is 0; false when "usbportcfg"
// cannot be read.
bool LoadPortMasks() {
  // A nonzero USB mask marks the cache as filled; if usbportcfg itself is 0, the file is read
  // again on every call.
  if (g_masks.usb != 0) {
    return true;
  }
  if (!ReadMask("usbportcfg", &g_masks.usb)) {
    syslog(LOG_ERR, "%s:%d Get %s key from %s Error", KLIBC_SOURCE_FILE, __LINE__, "usbportcfg",
           kPortConfigFile);
    return false;
  }
  // The other three masks are optional and stay 0 when their key is missing.
  ReadMask("esataportcfg", &g_masks.esata);
  ReadMask("internalportcfg", &g_masks.internal);
  ReadMask("cacheportcfg", &g_masks.cache);
  return true;
}

// Callers pass a bit from 0 to 25, so the shift stays within the 64-bit mask.
bool MaskHas(uint64_t mask, unsigned bit) {
  return ((mask >> bit) & 1u) != 0;
}

// Whether the names of KORREBoxDiskListGet (each followed by a blank) hold
// `name` as a whole item.
bool DiskListHolds(std::string_view list, std::string_view name) {
  // Whole items only: in the list "sdga sdgb " the name "sdga" matches but "sdg" does not. The
  // trailing blank ends the loop without an empty item being compared.
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(' ', start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    if (list.substr(start, end - start) == name) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A disk is behind the expansion unit when its name, cut at its first digit, is an item of the
// unit disk list; a failed list read, an empty list included, counts as not behind.
bool BehindExpansionUnit(std::string_view name) {
  char disks[1024];
  if (KORREBoxDiskListGet(0, disks, sizeof(disks)) != 0) {
    return false;
  }
  return DiskListHolds(disks, CutAtDigit(name));
}

// USB and OTHER ports both map to the USB disk type; BOOT, ISD and UNKNOWN have no disk type and
// give -1.
int PortTypeToDiskType(int port) {
  switch (port) {
    case KORR_DISK_PORT_INTERNAL:
      return KORR_DISK_TYPE_INTERNAL;
    case KORR_DISK_PORT_ESATA:
      return KORR_DISK_TYPE_ESATA;
    case KORR_DISK_PORT_EBOX:
      return KORR_DISK_TYPE_EBOX;
    case KORR_DISK_PORT_USB:
    case KORR_DISK_PORT_OTHER:
      return KORR_DISK_TYPE_USB;
    case KORR_DISK_PORT_CACHE:
      return KORR_DISK_TYPE_CACHE;
    default:
      return -1;
  }
}

// Appends the disks named by one host's "korr_device_list" ("/dev/sdga,...").
void AppendHostDisks(const std::string &host, bool check_open, std::string *names) {
  // The host's "korr_pm_info" under kScsiHostFolder is a key file; a missing file or key adds
  // nothing.
  std::string info = kScsiHostFolder + host + "/korr_pm_info";
  char list[256];
  if (KLIBCFileGetKeyValue(info.c_str(), "korr_device_list", list, sizeof(list), 0) <= 0) {
    return;
  }
  const char *cursor = list;
  while (*cursor) {
    char name[256];
    int used = 0;
    // Only items of the form "/dev/<letters>" are taken, up to 255 letters; other items are
    // skipped and the scan goes on after the next comma.
    if (std::sscanf(cursor, "/dev/%255[a-zA-Z]%n", name, &used) == 1 && used > 0) {
      std::string path = std::string(kDevPrefix) + name;
      bool usable = true;
      // With check_open a disk is listed only if it opens read-only without blocking; the
      // descriptor is closed at once.
      if (check_open) {
        UniqueFd fd = MakeFd(open(path.c_str(), O_RDONLY | O_NONBLOCK));
        usable = *fd >= 0;
      }
      if (usable) {
        names->append(name).append(" ");
      }
    }
    const char *comma = std::strchr(cursor, ',');
    if (!comma) {
      break;
    }
    cursor = comma + 1;
  }
}

}  // namespace

extern "C" int KORREBoxDiskListGet(int blCheckOpen, char *szBuf, int cbBuf) {
  if (!szBuf || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    // The buffer is cleared first, so any later failure leaves an empty string in it.
    std::memset(szBuf, 0, static_cast<std::size_t>(cbBuf));
    std::string names;
    for (const std::string &host : ScsiHosts()) {
      AppendHostDisks(host, blCheckOpen != 0, &names);
    }
    // The size check comes before the empty check: the names need names.size() + 1 bytes, so "sdga
    // sdgb " needs 11.
    if (names.size() + 1 > static_cast<std::size_t>(cbBuf)) {
      KLIBC_ERR(KLIBC_ERR_NOT_VOLUME_PATH);
      return -1;
    }
    if (names.empty()) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return -1;
    }
    std::memcpy(szBuf, names.c_str(), names.size() + 1);
    return 0;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

extern "C" int KORRDiskPortTypeGet(const char *szName) {
  if (!szName) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return KORR_DISK_PORT_UNKNOWN;
  }
  if (!LoadPortMasks()) {
    return KORR_DISK_PORT_UNKNOWN;
  }
  std::string_view name = szName;
  // Names starting with "isd" are classified without the masks, though only after the masks have
  // loaded.
  if (name.starts_with("isd")) {
    return KORR_DISK_PORT_ISD;
  }
  // Only the first letter after "sd" picks the port bit; anything but a
  // lower-case letter there is no disk name (and no valid shift).
  if (!name.starts_with("sd") || name.size() < 3 || name[2] < 'a' || name[2] > 'z') {
    syslog(LOG_DEBUG, "%s:%d expected sdx or /dev/sdx, not %s, not match any port type",
           KLIBC_SOURCE_FILE, __LINE__, szName);
    return KORR_DISK_PORT_UNKNOWN;
  }
  // "sdg" uses bit 6, and so does "sdgb", since later letters are not read.
  unsigned bit = static_cast<unsigned>(name[2] - 'a');
  // The masks are checked in this order, so a bit set in both esata and internal gives an eSATA
  // port, and an eSATA disk found in the unit disk list becomes an EBOX port. A bit in no mask
  // gives OTHER.
  if (MaskHas(g_masks.esata, bit)) {
    return BehindExpansionUnit(name) ? KORR_DISK_PORT_EBOX : KORR_DISK_PORT_ESATA;
  }
  if (MaskHas(g_masks.internal, bit)) {
    return KORR_DISK_PORT_INTERNAL;
  }
  if (MaskHas(g_masks.usb, bit)) {
    return KORR_DISK_PORT_USB;
  }
  if (MaskHas(g_masks.cache, bit)) {
    return KORR_DISK_PORT_CACHE;
  }
  return KORR_DISK_PORT_OTHER;
}

extern "C" int KORRDiskPortGet(const char *szDevPath) {
  if (!szDevPath) {
    syslog(LOG_ERR, "%s:%d device path should not be NULL", KLIBC_SOURCE_FILE, __LINE__);
    return KORR_DISK_PORT_UNKNOWN;
  }
  try {
    // The path is cut at its first digit and then loses "/dev/": "/dev/sdc2" becomes "sdc".
    std::string name(SkipDevPrefix(CutAtDigit(szDevPath)));
    // Names starting with "korrboot" are boot disks whatever the masks hold.
    if (name.starts_with("korrboot")) {
      return KORR_DISK_PORT_BOOT;
    }
    return KORRDiskPortTypeGet(name.c_str());
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return KORR_DISK_PORT_UNKNOWN;
  }
}

extern "C" int KORRDiskContainerGet(const char *szDevPath, int *pType) {
  if (!szDevPath || !pType) {
    syslog(LOG_ERR, "%s:%d bad paramters", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *pType = PortTypeToDiskType(KORRDiskPortGet(szDevPath));
  if (*pType < 0) {
    KLIBC_ERR(KLIBC_ERR_DEVICE_TYPE);
    return -1;
  }
  return 0;
}

extern "C" int KORRDiskPartitionNumGet(const char *szName, char *szBuf, int cbBuf) {
  if (!szName || !szBuf || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // As a scan of "%<cbBuf-1>[^1-9]%d": the letters (and zeros) before the
  // first digit 1 to 9 go to szBuf, the number after them is the result.
  std::string_view name = szName;
  std::size_t letters = name.find_first_of("123456789");
  if (letters == std::string_view::npos) {
    letters = name.size();
  }
  // cbBuf - 1 is the scan width: letters longer than it are cut in szBuf and the call returns 0.
  std::size_t width = static_cast<std::size_t>(cbBuf - 1);
  std::size_t copied = std::min(letters, width);
  std::memcpy(szBuf, szName, copied);
  szBuf[copied] = '\0';
  // "sdb12" gives "sdb" and 12; "sd01" gives "sd0" and 1; "md0" has no digit 1 to 9, so szBuf gets
  // "md0" and 0 is returned; a name starting with a digit 1 to 9 gives an empty szBuf and 0.
  if (letters == 0 || letters > width || letters == name.size()) {
    return 0;
  }
  int number = 0;
  // from_chars stops at the first non-digit, so "sdb1p2" gives 1; a number too large for int is an
  // error and gives 0.
  auto [end, error] = std::from_chars(name.data() + letters, name.data() + name.size(), number);
  (void)end;
  return error == std::errc() ? number : 0;
}

extern "C" int KORRDiskPartitionNumRemove(const char *szPartPath, char *szDiskPath,
                                          int cbDiskPath) {
  if (!szPartPath || !szDiskPath || cbDiskPath <= 0) {
    syslog(LOG_DEBUG, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::size_t length = std::strlen(szPartPath);
  // The buffer must hold the whole input path with its NUL, though the result is never longer.
  if (static_cast<std::size_t>(cbDiskPath) < length + 1) {
    syslog(LOG_ERR,
           "%s:%d buffer size of szDiskPath should be longer than string length of szPartPath",
           KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  std::string_view disk = CutAtDigit(szPartPath);
  // memmove rather than memcpy, so szDiskPath may be the same buffer as szPartPath; "/dev/sdb3"
  // becomes "/dev/sdb".
  std::memmove(szDiskPath, disk.data(), disk.size());
  szDiskPath[disk.size()] = '\0';
  return 0;
}

extern "C" int KORRDiskPathParse(const char *szPath, KORR_DISK_PATH_INFO *pInfo) {
  if (!szPath || !pInfo) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The port is classified from the full path first; an unknown port refuses the path before any
  // parsing.
  int port = KORRDiskPortGet(szPath);
  if (port == KORR_DISK_PORT_UNKNOWN) {
    syslog(LOG_ERR, "%s:%d bad paramters: unknown device, disk path: %s", KLIBC_SOURCE_FILE,
           __LINE__, szPath);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    std::string name(SkipDevPrefix(szPath));
    char letters[32];
    int partition = KORRDiskPartitionNumGet(name.c_str(), letters, sizeof(letters));
    std::string_view disk = letters;
    // A leading "sd" is dropped so that disk starts at the disk letter; other names, such as boot
    // names, are read from their own first letter.
    if (disk.starts_with("sd")) {
      disk.remove_prefix(2);
    }
    if (disk.empty() || disk[0] < 'a' || disk[0] > 'z') {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    int type = PortTypeToDiskType(port);
    if (type < 0) {
      // Ports with no disk type, such as boot or isd, are logged and reported as internal.
      syslog(LOG_ERR, "%s:%d Unknown diskType", KLIBC_SOURCE_FILE, __LINE__);
      type = KORR_DISK_TYPE_INTERNAL;
    }
    KORR_DISK_PATH_INFO info{};
    info.type = type;
    // Partition is 0 when the name carries no number.
    info.partition = partition > 0 ? partition : 0;
    // A 1-based letter position: outside the expansion unit, "sdc2" gives index 3, unit 0 and
    // partition 2.
    int first = disk[0] - 'a' + 1;
    if (port != KORR_DISK_PORT_EBOX) {
      info.index = first;
      info.unit = 0;
      *pInfo = info;
      return 0;
    }
    // For expansion unit disks the first letter gives the unit. With one letter the index equals
    // it; with more, the index is the position reported for "/dev/sd<letters>" plus 1, and the
    // unit name is not used.
    info.unit = first;
    info.index = first;
    if (disk.size() > 1) {
      std::string device = std::string(kDevPrefix) + "sd" + std::string(disk);
      char unit_name[256];
      int position = KORREBoxUnitNameGetByDisk(device.c_str(), unit_name, sizeof(unit_name));
      // A disk no unit claims has no position: never take it as the first.
      if (position < 0) {
        KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
        return -1;
      }
      info.index = position + 1;
    }
    *pInfo = info;
    return 0;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

extern "C" int KORRDiskSysDevicePathGet(char *szDevPath, int cbDevPath) {
  if (!szDevPath || cbDevPath <= 0) {
    syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
           KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Without RAID support the path is "/dev/sda1". snprintf returns the full length it wanted, so a
  // result of cbDevPath or more means the text was cut: "/dev/md0" needs cbDevPath of at least 9.
  int written = KLIBCSupportRaid() ? std::snprintf(szDevPath, cbDevPath, "/dev/md0")
                                   : std::snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
  if (written < 0 || written >= cbDevPath) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Partition range through "/sbin/sfdisk".

namespace {

// A disk name as sfdisk may see it: letters and digits only.
bool IsPlainDiskName(std::string_view name) {
  // An empty name is refused as well.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

// Runs a program with an argument vector, its errors sent to /dev/null, and
// returns the first line it prints (without the line end). False when it
// cannot be started or prints nothing.
bool FirstOutputLine(const std::vector<std::string> &args, std::string *line) {
  int pipe_fds[2];
  // Both pipe ends are close-on-exec; dup2 in the child gives stdout a copy without that flag, so
  // only stdout survives the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  UniqueFd reader = MakeFd(pipe_fds[0]);
  UniqueFd writer = MakeFd(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, *writer, STDOUT_FILENO);
  // stderr goes to /dev/null so error text never mixes into the line read back.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be the full program path.
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed before reading; otherwise the pipe would never report end of
  // file and the read loop would not end after the child exits.
  writer.reset();
  if (spawned != 0) {
    return false;
  }
  std::string output;
  char chunk[512];
  ssize_t n;
  // All output is read before waiting, so a child writing more than the pipe holds is not left
  // blocked on a full pipe.
  while ((n = korr::io::ReadSome(*reader, chunk, sizeof(chunk))) > 0) {
    output.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  // The child is reaped, waitpid being retried on EINTR; its exit status is not examined, only
  // whether it printed anything.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output.empty()) {
    return false;
  }
  *line = output.substr(0, output.find('\n'));
  return true;
}

// The whole text must be a number in the base: "2048" parses, "2048x" and "+5" do not, and base 16
// reads "fd" as 253.
template <typename T>
bool ParseNumber(std::string_view text, int base, T *value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

extern "C" int64_t KORRDiskPartitionRangeGet(int partNo, const char *szDisk, uint64_t *pStart,
                                             int *pId) {
  if (partNo <= 0 || !szDisk || !pStart || !pId) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    std::string_view disk = SkipDevPrefix(szDisk);
    // The name reaches a program's command line: letters and digits only.
    if (!IsPlainDiskName(disk)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return -1;
    }
    std::string line;
    // Runs "/sbin/sfdisk -l -uS -N<partNo> /dev/<disk>" and keeps only its first line.
    if (!FirstOutputLine({"/sbin/sfdisk", "-l", "-uS", "-N" + std::to_string(partNo),
                          std::string(kDevPrefix) + std::string(disk)},
                         &line)) {
      KLIBC_ERR(KLIBC_ERR_READ_FAILED);
      return -1;
    }
    // Fields: device, start, end, sectors, id, then the system name.
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    bool id_followed = false;
    // At most five fields are split off. id_followed records that text follows the id field, so a
    // line that ends at the id is refused.
    while (fields.size() < 5) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string::npos) {
        break;
      }
      std::size_t end = line.find_first_of(" \t", pos);
      fields.push_back(std::string_view(line).substr(
          pos, end == std::string::npos ? std::string::npos : end - pos));
      id_followed = end != std::string::npos;
      pos = end;
    }
    uint64_t start = 0;
    int64_t sectors = 0;
    int id = 0;
    // "/dev/sda1 2048 4982527 4980480 fd Linux raid" gives start 2048, 4980480 sectors and id 0xfd
    // = 253; the end field is not checked.
    if (fields.size() < 5 || !id_followed || !ParseNumber(fields[1], 10, &start) ||
        !ParseNumber(fields[3], 10, &sectors) || !ParseNumber(fields[4], 16, &id)) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    *pStart = start;
    *pId = id;
    // The sector count is the result; start and id reach the caller only on success.
    return sectors;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

// ---------------------------------------------------------------------------
// ATA IDENTIFY through the three command interfaces.

namespace {

// IDENTIFY DEVICE for command 7, IDENTIFY PACKET DEVICE for 8; 0 for others.
uint8_t AtaOpcode(int command) {
  if (command == KORR_ATA_CMD_IDENTIFY_DEVICE) {
    return kAtaIdentify;
  }
  if (command == KORR_ATA_CMD_IDENTIFY_PACKET_DEVICE) {
    return kAtaIdentifyPacket;
  }
  return 0;
}

// ATA PASS-THROUGH(16) as SAT defines it.
struct AtaPassThrough16 {
  uint8_t opcode;    // 0x85
  uint8_t protocol;  // protocol << 1 | extend
  uint8_t flags;     // off_line, ck_cond, t_dir, byt_blok, t_length
  uint8_t feature_high;
  uint8_t feature;
  uint8_t count_high;
  uint8_t count;
  uint8_t lba_low_high;
  uint8_t lba_low;
  uint8_t lba_mid_high;
  uint8_t lba_mid;
  uint8_t lba_high_high;
  uint8_t lba_high;
  uint8_t device;
  uint8_t command;
  uint8_t control;
};
static_assert(sizeof(AtaPassThrough16) == 16);

// PIO Data-In is protocol 4, shifted past the extend bit, which stays 0.
constexpr uint8_t kSatPioDataIn = 4 << 1;
constexpr uint8_t kSatFromDeviceBlocksInCount = 0x0E;  // t_dir 1, byt_blok 1, t_length 2
// sg_io_hdr takes its timeout in milliseconds, so this is 20 seconds.
constexpr unsigned kSatTimeoutMs = 20000;

}  // namespace

extern "C" int KORRAtaCommand(int fd, int command, char *pData) {
  uint8_t opcode = AtaOpcode(command);
  if (fd < 0 || !pData || opcode == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  uint8_t identity[kIdentifySize];
  // The driver's cached identity is read first. Its word 0 is stored low byte first, so bit 15 is
  // the top bit of byte 1.
  if (korr::platform::DiskIoctl(fd, HDIO_GET_IDENTITY, identity) == 0) {
    bool packet_device = (identity[1] & 0x80) != 0;  // bit 15 of word 0
    if (packet_device) {
      // For a packet device the two opcodes are swapped, so either request is sent as the other;
      // when HDIO_GET_IDENTITY fails the opcode stays as asked.
      opcode = opcode == kAtaIdentify ? kAtaIdentifyPacket : kAtaIdentify;
    }
  }
  korr::platform::DiskDriveCmd request{};
  request.command = opcode;
  // One sector of data is asked for.
  request.count = 1;
  if (korr::platform::DiskIoctl(fd, HDIO_DRIVE_CMD, &request) != 0) {
    KLIBC_ERR(KLIBC_ERR_IO);
    return -1;
  }
  // pData must hold kIdentifySize bytes; it is written only on success.
  std::memcpy(pData, request.data, kIdentifySize);
  return 0;
}

extern "C" int KORRSatCommand(int fd, int command, char *pData) {
  uint8_t opcode = AtaOpcode(command);
  // An unknown command is logged before the descriptor and buffer are checked.
  if (opcode == 0) {
    syslog(LOG_ERR, "%s:%d unknown command:%d \n", KLIBC_SOURCE_FILE, __LINE__, command);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (fd < 0 || !pData) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // ATA PASS-THROUGH(16) with the transfer length taken from the count field in blocks, one block
  // here.
  AtaPassThrough16 cdb{};
  cdb.opcode = 0x85;
  cdb.protocol = kSatPioDataIn;
  cdb.flags = kSatFromDeviceBlocksInCount;
  cdb.count = 1;
  cdb.command = opcode;
  uint8_t sense[32] = {};
  uint8_t data[kIdentifySize] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof(cdb);
  io.cmdp = reinterpret_cast<unsigned char *>(&cdb);
  io.mx_sb_len = sizeof(sense);
  io.sbp = sense;
  io.dxfer_len = sizeof(data);
  io.dxferp = data;
  io.timeout = kSatTimeoutMs;
  // Success needs the ioctl to return 0 and the SCSI, host and driver status all to be 0; the
  // sense data is collected but not examined.
  if (korr::platform::DiskIoctl(fd, SG_IO, &io) != 0 || io.status != 0 || io.host_status != 0 ||
      io.driver_status != 0) {
    syslog(LOG_ERR, "%s:%d sat ioctl HDIO_DRIVE_CMD error \n", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_IO);
    return -1;
  }
  std::memcpy(pData, data, kIdentifySize);
  return 0;
}

extern "C" int KORRMarvellCommand(int fd, int command, char *pData) {
  uint8_t opcode = AtaOpcode(command);
  if (fd < 0 || !pData || opcode == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // One request buffer carries the command and receives the reply: data[0] holds the opcode, count
  // and ATA command sit at their fixed offsets, and the IDENTIFY bytes are taken back from the
  // command offset onward.
  return korr::io::AtBoundary(-1, [&] {
    auto request = std::make_unique<korr::platform::DiskMarvellRequest>();
    *request = {};
    request->inlen = korr::platform::kMarvellTransfer;
    request->outlen = korr::platform::kMarvellTransfer;
    request->data[0] = korr::platform::kMarvellOpcode;
    request->data[korr::platform::kMarvellCountOffset] = 1;
    request->data[korr::platform::kMarvellCommandOffset] = opcode;
    if (korr::platform::DiskIoctl(fd, SCSI_IOCTL_SEND_COMMAND, request.get()) != 0) {
      syslog(LOG_ERR, "%s:%d marvell ioctl SCSI_IOCTL_SEND_COMMAND error \n", KLIBC_SOURCE_FILE,
             __LINE__);
      KLIBC_ERR(KLIBC_ERR_IO);
      return -1;
    }
    std::memcpy(pData, request->data + korr::platform::kMarvellCommandOffset, kIdentifySize);
    return 0;
  });
}

extern "C" int KORRDiskIsMvSocDriver(const char *szDev) {
  if (!szDev) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    std::string name(CutAtDigit(SkipDevPrefix(szDev)));
    std::string pattern = "/sys/block/" + name + "/device/../../scsi_host/host*/proc_name";
    glob_t found{};
    // globfree also runs on this path, since glob may have allocated even when it fails.
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0 || found.gl_pathc == 0) {
      globfree(&found);
      syslog(LOG_ERR, "%s:%d Can't get sata chip name from pattern %s", KLIBC_SOURCE_FILE, __LINE__,
             pattern.c_str());
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return -1;
    }
    int result = 0;
    // The loop stops at the first match; a file that cannot be opened before any match makes the
    // whole call -1.
    for (std::size_t i = 0; i < found.gl_pathc && result == 0; ++i) {
      korr::io::FilePtr file(fopen(found.gl_pathv[i], "r"));
      if (!file) {
        syslog(LOG_ERR, "%s:%d can't open %s", KLIBC_SOURCE_FILE, __LINE__, found.gl_pathv[i]);
        KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
        result = -1;
        break;
      }
      char chip[64] = {};
      // The line must be exactly "mvSata" with its line end; a longer name or a missing line end
      // does not match.
      if (fgets(chip, sizeof(chip), file.get()) && std::strcmp(chip, "mvSata\n") == 0) {
        result = 1;
      }
    }
    globfree(&found);
    return result;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

namespace {

using CommandInterface = int (*)(int, int, char *);

// USB disks are reached through SAT, disks on the Marvell driver through its own command, all
// others through the ATA ioctl. A failed type lookup falls through to the Marvell check.
CommandInterface ChooseInterface(const char *dev) {
  int type = 0;
  if (KORRDiskContainerGet(dev, &type) == 0 && type == KORR_DISK_TYPE_USB) {
    return KORRSatCommand;
  }
  if (KORRDiskIsMvSocDriver(dev) == 1) {
    return KORRMarvellCommand;
  }
  return KORRAtaCommand;
}

// An IDENTIFY text field: bytes swapped within each word, cut at a NUL,
// white space dropped at both ends.
std::string IdentifyText(const uint8_t *identify, std::size_t offset, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    text.push_back(static_cast<char>(identify[offset + i + 1]));
    text.push_back(static_cast<char>(identify[offset + i]));
  }
  text = text.substr(0, text.find('\0'));
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), is_space);
  auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

// Copies text into a caller's buffer, cut short to fit with its NUL.
void CopyOut(const std::string &text, char *buffer, int size) {
  // size must be at least 1. A 20-character serial in a 20-byte buffer keeps its first 19
  // characters.
  std::size_t length = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

bool ChecksumValid(const uint8_t *identify) {
  // Byte 510 holds the signature 0xA5 when the block carries a checksum; without it the block is
  // accepted unchecked. With it, all kIdentifySize bytes must sum to 0 modulo 256.
  if (identify[510] != 0xA5) {
    return true;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < kIdentifySize; ++i) {
    sum += identify[i];
  }
  return (sum & 0xFF) == 0;
}

}  // namespace

extern "C" int SmartFirmAndSerialRead(const char *szDev, char *szFirm, int cbFirm, char *szSerial,
                                      int cbSerial) {
  // The minimum sizes are 8 for the firmware and 20 for the serial.
  if (!szDev || !szFirm || !szSerial || cbFirm < 8 || cbSerial < 20) {
    syslog(LOG_ERR, "%s(%d) bad parameter", "SmartFirmAndSerialRead", __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    UniqueFd fd = MakeFd(open(szDev, O_RDONLY | O_NONBLOCK));
    if (*fd < 0) {
      syslog(LOG_ERR, "%s(%d) open device %s fail", "SmartFirmAndSerialRead", __LINE__, szDev);
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    // The interface is chosen from the path, not from the open descriptor.
    CommandInterface command = ChooseInterface(szDev);
    uint8_t identify[kIdentifySize] = {};
    char *data = reinterpret_cast<char *>(identify);
    // IDENTIFY PACKET DEVICE is tried only after IDENTIFY DEVICE fails; both write into the same
    // block.
    if (command(*fd, KORR_ATA_CMD_IDENTIFY_DEVICE, data) != 0 &&
        command(*fd, KORR_ATA_CMD_IDENTIFY_PACKET_DEVICE, data) != 0) {
      syslog(LOG_ERR, "%s(%d) AtaSmartFirmAndSerialRead fail", "SmartFirmAndSerialRead", __LINE__);
      return -1;
    }
    if (!ChecksumValid(identify)) {
      syslog(LOG_ERR, "Read identify failed\n");
      KLIBC_ERR(KLIBC_ERR_CHECKSUM_MISMATCH);
      return -1;
    }
    // Serial number from bytes 20 to 39 (words 10 to 19), firmware revision from bytes 46 to 53
    // (words 23 to 26).
    CopyOut(IdentifyText(identify, 20, 20), szSerial, cbSerial);
    CopyOut(IdentifyText(identify, 46, 8), szFirm, cbFirm);
    // KLIBCStrTrimSpace is applied to the serial only; the firmware text keeps just the trimming
    // done by IdentifyText.
    KLIBCStrTrimSpace(szSerial, nullptr);
    return 0;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}
