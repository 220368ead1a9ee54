// The board control device "/dev/korrbios".
//
// The appliance's kernel driver supplies the real device. This seam passes a
// character device straight to the kernel; when the path is a regular file
// (as in the test sandbox) it answers the requests itself, keeping the
// device's state in files beside the path that a test can set and read:
//
//   <dev>.poweron  the last power-on record sent (raw bytes, 308)
//   <dev>.log      one line per request handled (see BiosIoctl)
//   <dev>.eup      EuP mode answered by kBiosEupModeGet (decimal; absent: 0)
//   <dev>.superio  Super I/O registers, lines "SS:RR=VV" (hex; absent: 00)
//   <dev>.ebox     expansion-unit support integer (decimal; absent: 0)
//   <dev>.clock    the controller's clock: seven decimal numbers, second,
//                  minute, hour, weekday, day, month, year % 100
//                  (absent: the current local time)
//   <dev>.fail     requests to refuse, one a line: "0xC1344B13" (result -1,
//                  errno EIO) or "0xC0034BD8 1" (that result)
#ifndef KORR_PLATFORM_KORRBIOS_H
#define KORR_PLATFORM_KORRBIOS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace korr::platform {

// Requests of the device (all records little-endian).
inline constexpr unsigned long kBiosPowerOnSet = 0xC1344B13;    // 308-byte power-on record
inline constexpr unsigned long kBiosCommand = 0xC0884B01;       // 136-byte controller command
inline constexpr unsigned long kBiosEupModeGet = 0xC0044BDA;    // no argument; result = mode
inline constexpr unsigned long kBiosSuperioRead = 0xC0034BD8;   // 3 bytes: selector, reg, value
inline constexpr unsigned long kBiosSuperioWrite = 0xC0034BD9;  // the same 3 bytes
inline constexpr unsigned long kBiosEboxSupport = 0x80044B29;   // int read from the driver
inline constexpr unsigned long kBiosClockGet = 0xC0074B05;      // 7 clock bytes

// The controller command record of kBiosCommand.
struct BiosCommand {
  int32_t code;
  int32_t length;
  char data[128];  // the last byte always 0
};
static_assert(sizeof(BiosCommand) == 136, "controller command record is 136 bytes");

// The Super I/O register record of kBiosSuperioRead and kBiosSuperioWrite.
struct BiosSuperioRegister {
  uint8_t selector;
  uint8_t reg;
  uint8_t value;
};
static_assert(sizeof(BiosSuperioRegister) == 3, "Super I/O record is 3 bytes");

// open(2) of the device path.
int BiosOpen(const char *path, int flags);

// ioctl(2) on a descriptor from BiosOpen. On a regular file the request is
// answered from the state files and logged to "<dev>.log" as:
//   "0xC1344B13 count=%d enabled=%d"
//   "0xC0884B01 code=0x%04X length=%d data=%s" (data: hex of length bytes, at most 127)
//   "0xC0044BDA mode=%d"
//   "0xC0034BD8 read %02X:%02X=%02X", "0xC0034BD9 write %02X:%02X=%02X"
//   "0x80044B29 ebox=%d", "0xC0074B05 clock"
// A refused request is logged as "<request> failed". Unknown requests fail
// with ENOTTY, as the driver would.
int BiosIoctl(int fd, unsigned long request, void *arg);

// The state file `name` ("poweron", "log", ...) of the stand-in at `device`.
std::string BiosStateFile(std::string_view device, std::string_view name);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_KORRBIOS_H
