// The board control device: power-on programming (local times converted to
// UTC), controller commands over the serial line or the device, the
// hardware version, and the Super I/O EuP bits that follow the wake-on-LAN
// settings and the power-on schedule. The schedule file itself is read and
// written in power_schedule.cpp; this file programs what it holds.
//
// The device is opened and closed within each call; a descriptor never
// outlives the call on any path.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/board.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/sysinfo.h"
#include "platform/clock.h"
#include "platform/korrbios.h"

namespace {

using korr::platform::BiosIoctl;

// Read by KORRHwVersionGet; its first line is the version text.
constexpr const char *kHwVersionFile = "/proc/sys/kernel/korr_hw_version";
// One number, the count of LAN ports; KORRLanPortNumGet prefers it over the defaults file.
constexpr const char *kNetifNumFile = "/proc/sys/kernel/korr_internal_netif_num";

// Seconds west of UTC in force now, daylight saving included.
long CurrentUtcOffset() {
  tzset();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // timezone holds the standard offset only. In daylight saving the same wall time read as
  // standard time lies later, and the difference is taken off: one hour east with one hour of
  // saving gives timezone -3600, mktime returns now + 3600, and the result is -7200.
  long offset = timezone;
  if (local.tm_isdst > 0) {
    struct tm standard = local;
    standard.tm_isdst = 0;
    offset -= static_cast<long>(mktime(&standard) - now);
  }
  return offset;
}

// Moves every weekday bit by `shift` days, wrapping within the week.
uint8_t ShiftWeekdays(uint8_t mask, int shift) {
  uint8_t moved = 0;
  // Bit 7 and above are dropped, as only days 0 to 6 are read. The double modulo keeps negative
  // shifts in range: day 0 with shift -1 gives ((-1 % 7) + 7) % 7 = 6.
  for (int day = 0; day < 7; ++day) {
    if (mask & (1u << day)) {
      moved |= static_cast<uint8_t>(1u << (((day + shift) % 7 + 7) % 7));
    }
  }
  return moved;
}

// Local time plus the offset west gives UTC. Minutes carry into hours, and hours into a day shift
// of hour / 24 - 1, the 24 being added to keep hour positive. With offset -19800: hours -5,
// minutes -30; 00:10 gives minute -20, carry -1, minute 40, hour 0 - 1 - 5 + 24 = 18 and shift -1,
// so 18:40 one day earlier. Minutes must start within 0 to 59.
void ConvertItemToUtc(KORR_AUTO_POWER_ON_ITEM *item, long offset) {
  int hours = static_cast<int>(offset / 3600);
  int minutes = static_cast<int>((offset % 3600) / 60);
  int minute = item->minute + minutes;
  int carry = minute < 0 ? -1 : (minute >= 60 ? 1 : 0);
  item->minute = static_cast<uint8_t>((minute + 60) % 60);
  int hour = item->hour + carry + hours + 24;
  item->hour = static_cast<uint8_t>(hour % 24);
  item->weekdayMask = ShiftWeekdays(item->weekdayMask, hour / 24 - 1);
}

// count and enabled are copied as they are, but only the first count items, bounded to
// 0..KORR_AUTO_POWER_MAX, are copied and converted; the remaining slots stay zero. The offset is
// read once, so every item uses the same one.
KORR_AUTO_POWER_ON_HW ToUtc(const KORR_AUTO_POWER_ON_HW &local) {
  KORR_AUTO_POWER_ON_HW converted{};
  converted.count = local.count;
  converted.enabled = local.enabled;
  long offset = CurrentUtcOffset();
  int items =
      local.count < 0 ? 0 : (local.count > KORR_AUTO_POWER_MAX ? KORR_AUTO_POWER_MAX : local.count);
  for (int i = 0; i < items; ++i) {
    converted.items[i] = local.items[i];
    ConvertItemToUtc(&converted.items[i], offset);
  }
  return converted;
}

// The bytes a serial controller takes for a command code.
std::string_view SerialCommandBytes(int code) {
  switch (code) {
    case 0x4002:
      return "4";
    case 0x4003:
      return "5";
    case 0x5100:
      return "B";
    case 0x5101:
      return "\x40";
    case 0x5102:
      return "A";
    case 0x5200:
      return "8";
    case 0x5201:
      return ":";
    case 0x5202:
      return ";";
    case 0x5203:
      return "7";
    case 0x5204:
      return "9";
    case 0x5205:
      return "LA1";
    case 0x5206:
      return "LA2";
    case 0x5207:
      return "LA3";
    case 0x5301:
      return "3";
    case 0x5302:
      return "2";
    case 0x5400:
      return "1";
    case 0x5500:
      return "q";
    case 0x5600:
      return "p";
    case 0x5700:
      return "s";
    case 0x5701:
      return "r";
    case 0x5800:
      return "u";
    case 0x5801:
      return "t";
    default:
      break;
  }
  // Codes without a case of their own fall back on their high byte for two groups, so 0x1005 has
  // high byte 0x10 and gets the same bytes as 0x5200.
  int high = (code >> 8) & 0xFF;
  if (high == 0x08 || high == 0x10) {
    return "8";
  }
  if (high == 0x09 || high == 0x11) {
    return ";";
  }
  // The length 1 is given explicitly because a view built from the literal alone would be empty
  // and the write would send nothing.
  return std::string_view("\0", 1);
}

int WriteSerialCommand(int code) {
  std::string_view bytes = SerialCommandBytes(code);
  // These two codes wait 1.2 s and 0.6 s before the port is opened; the wait happens even when
  // opening then fails.
  if (code == 0x5301) {
    korr::platform::SleepFor(std::chrono::milliseconds(1200));
  } else if (code == 0x5302) {
    korr::platform::SleepFor(std::chrono::milliseconds(600));
  }
  // The port is opened for each command and closed when port leaves scope, on every return path.
  korr::io::UniqueFd port(open(KORR_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (*port < 0) {
    int error = errno;
    syslog(LOG_ERR, "open uart2 error, error=(%d)%s", error, strerror(error));
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // A setup failure returns -1 without a new error code from this function.
  if (KLIBCSerialPortSetup(*port) < 0) {
    return -1;
  }
  // Any count above zero counts as success, even fewer bytes than the command holds.
  if (write(*port, bytes.data(), bytes.size()) <= 0) {
    int error = errno;
    syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", error, strerror(error));
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

// At most sizeof(command.data) - 1 bytes are copied, so the last data byte keeps the zero of the
// value initialization; length keeps the caller's value even when the copy is cut. The ioctl
// result is returned as it stands.
int SendDeviceCommand(int code, int length, const void *pData) {
  korr::platform::BiosCommand command{};
  command.code = code;
  command.length = length;
  if (pData != nullptr) {
    size_t copied = static_cast<size_t>(length) < sizeof(command.data) - 1
                        ? static_cast<size_t>(length)
                        : sizeof(command.data) - 1;
    memcpy(command.data, pData, copied);
  }
  korr::io::UniqueFd device(KORRBiosOpen());
  if (*device < 0) {
    return -1;
  }
  return BiosIoctl(*device, korr::platform::kBiosCommand, &command);
}

// The positive decimal number a one-line file holds, or 0.
int PositiveNumberIn(const char *path) {
  // The "e" mode flag opens the file close-on-exec.
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    return 0;
  }
  char line[64] = {};
  bool read = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!read) {
    return 0;
  }
  char *end = nullptr;
  long number = strtol(line, &end, 10);
  // No leading number, zero, a negative value or one above INT_MAX all give 0, as do a missing or
  // empty file, so 0 means unknown to callers.
  if (end == line || number <= 0 || number > INT_MAX) {
    return 0;
  }
  return static_cast<int>(number);
}

bool AnyWakeOnLan(int ports) {
  // Interfaces are named eth0 to eth<ports-1>; the first one with wake-on-LAN enabled ends the
  // scan.
  for (int i = 0; i < ports; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "eth%d", i);
    if (KORRNetWolIsEnabled(name) == 1) {
      return true;
    }
  }
  return false;
}

// *failed is set only when the schedule cannot be read; then no entry is examined and false is
// returned. Only enabled == 1 counts as on.
bool AnyPowerOnEnabled(bool *failed) {
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX] = {};
  int count = KORRExternalAutoPowerConfGet(0, KORR_AUTO_POWER_MAX, entries);
  *failed = count < 0;
  for (int i = 0; i < count; ++i) {
    if (entries[i].enabled == 1) {
      return true;
    }
  }
  return false;
}

// Asks the device for its EuP mode; -2 when the device cannot be opened.
int EupMode() {
  // -2 is this function's own value for an open failure; other results come from the ioctl as they
  // are.
  korr::io::UniqueFd device(KORRBiosOpen());
  if (*device < 0) {
    return -2;
  }
  return BiosIoctl(*device, korr::platform::kBiosEupModeGet, nullptr);
}

}  // namespace

extern "C" int KORRBiosOpen(void) {
  // Returns the descriptor, which the caller must close, or a negative value with OPEN_FAILED set.
  int fd = korr::platform::BiosOpen(KORR_BIOS_DEVICE, O_RDWR);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  }
  return fd;
}

extern "C" int KORRExternalAutoPowerOnHWSet(const KORR_AUTO_POWER_ON_HW *pRecord) {
  if (pRecord == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  korr::io::UniqueFd device(KORRBiosOpen());
  if (*device < 0) {
    return -1;
  }
  // Only an enabled record is converted to UTC; a disabled one goes to the device as given.
  KORR_AUTO_POWER_ON_HW record = pRecord->enabled == 0 ? *pRecord : ToUtc(*pRecord);
  if (BiosIoctl(*device, korr::platform::kBiosPowerOnSet, &record) < 0) {
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  // After the device accepts the record, the controller is told whether a schedule is on; that
  // result is not checked and does not change the 0 returned.
  KORRUart2CommandWrite(record.enabled != 0 ? KORR_UART2_SCHED_ON : KORR_UART2_SCHED_OFF, 0,
                        nullptr);
  return 0;
}

extern "C" int KORRUart2CommandWrite(int code, int length, const void *pData) {
  // A null pData is allowed only with length 0. A negative length returns 0 without sending
  // anything.
  if (pData == nullptr && length != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (length < 0) {
    return 0;
  }
  return korr::io::AtBoundary(-1, [&] {
    // Boards with the second serial line get the command bytes over it, and length and pData are
    // not used; other boards get code, length and data through the device.
    if (KLIBCSupportUart2()) {
      return WriteSerialCommand(code);
    }
    return SendDeviceCommand(code, length, pData);
  });
}

extern "C" int KORRHwVersionGet(char *szBuf, size_t cbBuf) {
  if (szBuf == nullptr || cbBuf == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE *file = fopen(kHwVersionFile, "re");
  if (file == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The buffer is zeroed first and fgets reads one line at most, its line end kept; cbBuf is
  // capped at INT_MAX because fgets takes an int.
  memset(szBuf, 0, cbBuf);
  int size = cbBuf > INT_MAX ? INT_MAX : static_cast<int>(cbBuf);
  bool read = fgets(szBuf, size, file) != nullptr;
  fclose(file);
  if (!read) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // Text from the first "-j" on is cut off, so "1.2-j3\n" leaves "1.2".
  if (char *suffix = strstr(szBuf, "-j")) {
    *suffix = '\0';
  }
  return 0;
}

extern "C" int KORRLanPortNumGet(void) {
  int ports = PositiveNumberIn(kNetifNumFile);
  if (ports > 0) {
    return ports;
  }
  char value[32] = {};
  // Fallback to the defaults file; atoi gives 0 for text that is no number, and that value is
  // returned as it is. Without either source one port is assumed.
  if (KLIBCFileGetKeyValue(KORR_INFO_DEFAULTS_FILE, "maxlanport", value, sizeof(value), 0) > 0) {
    return atoi(value);
  }
  return 1;
}

extern "C" int KORRNetWolIsEnabled(const char *szIf) {
  if (szIf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char support[8] = {};
  // Wake-on-LAN counts only when the defaults file has support_wol=yes and the interface has a
  // <name>_wol_options key whose value is not "d"; every other outcome reads as off (0).
  if (KLIBCFileGetKeyValue(KORR_INFO_DEFAULTS_FILE, "support_wol", support, sizeof(support), 0) <=
          0 ||
      strcmp(support, "yes") != 0) {
    return 0;
  }
  char key[128];
  snprintf(key, sizeof(key), "%s%s", szIf, "_wol_options");
  char options[32] = {};
  if (KLIBCFileGetKeyValue(KORR_INFO_FILE, key, options, sizeof(options), 0) <= 0) {
    return 0;
  }
  return strcmp(options, "d") != 0 ? 1 : 0;
}

extern "C" int KORRExternalModifyEupStatus(void) {
  int mode = EupMode();
  if (mode == -2) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Mode 2 leaves the EuP bits untouched.
  if (mode == 2) {
    return 0;
  }
  int ports = KORRLanPortNumGet();
  if (ports <= 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Wake-on-LAN needs standby power: the EuP bits are cleared.
  bool wakeOnLan = AnyWakeOnLan(ports);
  // Without wake-on-LAN, mode 0 always enables EuP; any other mode enables it only when no
  // power-on entry is enabled, and a schedule read failure returns -1 before anything is written.
  int enable = 0;
  if (!wakeOnLan && mode == 0) {
    enable = 1;
  } else if (!wakeOnLan) {
    bool failed = false;
    bool scheduled = AnyPowerOnEnabled(&failed);
    if (failed) {
      return -1;
    }
    enable = scheduled ? 0 : 1;
  }
  // The result of the register write is not checked; 0 is returned once a value is chosen.
  KORRExternalSuperioEupControl(enable);
  return 0;
}

extern "C" int KORRExternalSuperioEupControl(int bEnable) {
  korr::io::UniqueFd device(KORRBiosOpen());
  if (*device < 0) {
    syslog(LOG_ERR, "%s:%d open korrbios faild.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // The register is read first so that only the two bits below change; its fields are passed as
  // given.
  korr::platform::BiosSuperioRegister eup{4, 0xFA, 0};
  if (BiosIoctl(*device, korr::platform::kBiosSuperioRead, &eup) != 0) {
    syslog(LOG_ERR, "%s:%d superio read faild.", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  // 0x12 sets bits 1 and 4; 0xED is its complement within a byte and clears the same two bits,
  // leaving the other six as read.
  eup.value = bEnable != 0 ? static_cast<uint8_t>(eup.value | 0x12)
                           : static_cast<uint8_t>(eup.value & 0xED);
  if (BiosIoctl(*device, korr::platform::kBiosSuperioWrite, &eup) != 0) {
    syslog(LOG_ERR, "%s:%d superio write faild.", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRExternalAutoPowerOnSet(void) {
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX] = {};
  int count = KORRExternalAutoPowerConfGet(0, KORR_AUTO_POWER_MAX, entries);
  if (count < 0) {
    return -1;
  }
  KORR_AUTO_POWER_ON_HW record{};
  // Only entries with enabled == 1 are packed, in file order, into the first slots; record.count
  // is both their number and the next free slot.
  for (int i = 0; i < count; ++i) {
    if (entries[i].enabled != 1) {
      continue;
    }
    record.items[record.count++] = {entries[i].minute, entries[i].hour, entries[i].weekdayMask};
  }
  // The record is enabled when at least one entry was packed.
  record.enabled = record.count != 0 ? 1 : 0;
  // The EuP bits are updated from the current schedule before the record is programmed; their
  // result does not affect the return value.
  KORRExternalModifyEupStatus();
  if (KORRExternalAutoPowerOnHWSet(&record) < 0) {
    syslog(LOG_ERR, "%s:%d set auto poweron fail", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}
