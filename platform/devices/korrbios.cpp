// Stand-in of the board control device. The appliance's kernel driver
// supplies the real "/dev/korrbios"; here a character device still goes to
// the kernel, and a regular file at the device path is answered from the
// state files beside it (see platform/korrbios.h).
#include "platform/korrbios.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "base/io.h"

namespace korr::platform {
namespace {

// Reads the whole state file as bytes. It returns nullopt only when the file cannot be opened, so
// an existing empty file gives an empty string rather than "missing".
std::optional<std::string> ReadState(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites the file. The result is the stream state after the write, so a path that
// cannot be opened also gives false.
bool WriteState(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Appends one line to "<device>.log". Open or write failures are not reported to the caller.
void AppendLog(const std::string &device, const std::string &line) {
  std::ofstream out(BiosStateFile(device, "log"), std::ios::app);
  out << line << '\n';
}

// Formats a request as 0x plus at least eight upper-case hex digits, the same number style the log
// lines use.
std::string Hex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%08lX", value);
  return text;
}

// The result a refused request gives, when "<dev>.fail" names it.
std::optional<int> InjectedFailure(const std::string &device, unsigned long request) {
  // A missing fail file means no request is refused.
  auto text = ReadState(BiosStateFile(device, "fail"));
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number;
    // A line that names the request but gives no result leaves this at -1, so the caller returns
    // -1 with errno EIO.
    int result = -1;
    if (!(fields >> number)) {
      continue;
    }
    fields >> result;
    // Base 0 lets the request be written in decimal or with a 0x prefix. The first matching line
    // wins, and blank lines were skipped above.
    if (std::strtoul(number.c_str(), nullptr, 0) == request) {
      return result;
    }
  }
  return std::nullopt;
}

int StateNumber(const std::string &device, std::string_view name) {
  auto text = ReadState(BiosStateFile(device, name));
  // A missing state file reads as 0, and so does text that atoi cannot parse.
  return text ? std::atoi(text->c_str()) : 0;
}

// Super I/O registers as "SS:RR" -> value.
std::map<std::string, int> ReadRegisters(const std::string &device) {
  std::map<std::string, int> registers;
  auto text = ReadState(BiosStateFile(device, "superio"));
  if (!text) {
    return registers;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without '=' are ignored. The key is kept exactly as written, so it only matches when
    // it has RegisterKey's upper-case two-digit form; values are read as hex.
    auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    registers[line.substr(0, equals)] =
        static_cast<int>(std::strtol(line.c_str() + equals + 1, nullptr, 16));
  }
  return registers;
}

std::string RegisterKey(const BiosSuperioRegister &record) {
  char key[8];
  // Selector 0x01 and register 0x20 give "01:20"; a lower-case key in the file would never be
  // found.
  std::snprintf(key, sizeof(key), "%02X:%02X", record.selector, record.reg);
  return key;
}

int SuperioRead(const std::string &device, void *arg) {
  auto *record = static_cast<BiosSuperioRegister *>(arg);
  auto registers = ReadRegisters(device);
  auto found = registers.find(RegisterKey(*record));
  // An unrecorded register reads as 0, and the read always succeeds.
  record->value = found == registers.end() ? 0 : static_cast<uint8_t>(found->second);
  char line[64];
  std::snprintf(line, sizeof(line), "0xC0034BD8 read %s=%02X", RegisterKey(*record).c_str(),
                record->value);
  AppendLog(device, line);
  return 0;
}

int SuperioWrite(const std::string &device, void *arg) {
  const auto *record = static_cast<const BiosSuperioRegister *>(arg);
  auto registers = ReadRegisters(device);
  // The whole register file is rewritten from the map in key order, with each value cut to its low
  // byte, so registers not named here are kept.
  registers[RegisterKey(*record)] = record->value;
  std::string text;
  for (const auto &[key, value] : registers) {
    char line[32];
    std::snprintf(line, sizeof(line), "%s=%02X\n", key.c_str(), value & 0xFF);
    text += line;
  }
  if (!WriteState(BiosStateFile(device, "superio"), text)) {
    errno = EIO;
    return -1;
  }
  char line[64];
  std::snprintf(line, sizeof(line), "0xC0034BD9 write %s=%02X", RegisterKey(*record).c_str(),
                record->value);
  AppendLog(device, line);
  return 0;
}

int32_t LittleEndian32(const unsigned char *bytes) {
  // Assembles four bytes least-significant first, whatever the host byte order; bytes 01 00 00 00
  // give 1.
  return static_cast<int32_t>(
      static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
      static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

int PowerOnSet(const std::string &device, const void *arg) {
  const auto *bytes = static_cast<const unsigned char *>(arg);
  // The byte count is the size encoded in the request number, so the stored file holds exactly the
  // argument block the caller passed.
  size_t size = _IOC_SIZE(kBiosPowerOnSet);
  if (!WriteState(BiosStateFile(device, "poweron"),
                  std::string_view(reinterpret_cast<const char *>(bytes), size))) {
    errno = EIO;
    return -1;
  }
  char line[96];
  // The log decodes the first two 32-bit little-endian words of that argument.
  std::snprintf(line, sizeof(line), "0xC1344B13 count=%d enabled=%d", LittleEndian32(bytes),
                LittleEndian32(bytes + 4));
  AppendLog(device, line);
  return 0;
}

int Command(const std::string &device, const void *arg) {
  const auto *bytes = static_cast<const unsigned char *>(arg);
  // The argument starts with a 32-bit code and a 32-bit length, and the data follows at byte 8.
  int32_t code = LittleEndian32(bytes);
  int32_t length = LittleEndian32(bytes + 4);
  std::string data;
  // Only 0 to 127 data bytes are dumped, which keeps the log line bounded: a length of 300 shows
  // 127 bytes, and a negative length shows none.
  int shown = length < 0 ? 0 : (length > 127 ? 127 : length);
  for (int i = 0; i < shown; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02X", bytes[8 + i]);
    data += pair;
  }
  char line[512];
  std::snprintf(line, sizeof(line), "0xC0884B01 code=0x%04X length=%d data=%s", code, length,
                data.c_str());
  AppendLog(device, line);
  return 0;
}

int ClockGet(const std::string &device, void *arg) {
  auto *bytes = static_cast<unsigned char *>(arg);
  std::vector<int> fields;
  // A clock file supplies up to seven integers in the order below. Fewer are padded with zeros by
  // the resize, and extras are ignored.
  if (auto text = ReadState(BiosStateFile(device, "clock"))) {
    std::istringstream numbers(*text);
    int value = 0;
    while (fields.size() < 7 && numbers >> value) {
      fields.push_back(value);
    }
  } else {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The order is second, minute, hour, weekday, day of month, month counted from 1 and two-digit
    // year. Each is stored as one byte.
    fields = {local.tm_sec,  local.tm_min,     local.tm_hour,      local.tm_wday,
              local.tm_mday, local.tm_mon + 1, local.tm_year % 100};
  }
  fields.resize(7, 0);
  for (size_t i = 0; i < 7; ++i) {
    bytes[i] = static_cast<unsigned char>(fields[i]);
  }
  AppendLog(device, "0xC0074B05 clock");
  return 0;
}

bool IsKnownRequest(unsigned long request) {
  for (unsigned long known : {kBiosPowerOnSet, kBiosCommand, kBiosEupModeGet, kBiosSuperioRead,
                              kBiosSuperioWrite, kBiosEboxSupport, kBiosClockGet}) {
    if (request == known) {
      return true;
    }
  }
  return false;
}

int Emulate(const std::string &device, unsigned long request, void *arg) {
  if (!IsKnownRequest(request)) {
    errno = ENOTTY;
    return -1;
  }
  // This is checked before the argument, so an injected failure fires even for a null argument.
  // errno is EIO whatever result the fail file gives.
  if (auto result = InjectedFailure(device, request)) {
    AppendLog(device, Hex(request) + " failed");
    errno = EIO;
    return *result;
  }
  // Only the EUP mode request returns its answer as the call result and never touches the
  // argument, so it alone accepts null.
  if (request != kBiosEupModeGet && arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
    case kBiosPowerOnSet:
      return PowerOnSet(device, arg);
    case kBiosCommand:
      return Command(device, arg);
    case kBiosEupModeGet: {
      int mode = StateNumber(device, "eup");
      AppendLog(device, "0xC0044BDA mode=" + std::to_string(mode));
      // The state number itself is the ioctl result, not something written through the argument.
      return mode;
    }
    case kBiosSuperioRead:
      return SuperioRead(device, arg);
    case kBiosSuperioWrite:
      return SuperioWrite(device, arg);
    case kBiosEboxSupport: {
      int support = StateNumber(device, "ebox");
      // Copies a native int into the caller's argument.
      std::memcpy(arg, &support, sizeof(support));
      AppendLog(device, "0x80044B29 ebox=" + std::to_string(support));
      return 0;
    }
    case kBiosClockGet:
      return ClockGet(device, arg);
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

std::string BiosStateFile(std::string_view device, std::string_view name) {
  // Joins the device path and the name with a dot: "/dev/korrbios" and "log" give
  // "/dev/korrbios.log".
  std::string path(device);
  path += '.';
  path += name;
  return path;
}

int BiosOpen(const char *path, int flags) {
  // O_CLOEXEC is always added, so the descriptor does not survive into exec'd children.
  return open(path, flags | O_CLOEXEC);
}

int BiosIoctl(int fd, unsigned long request, void *arg) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return -1;
  }
  // Only a regular file is emulated. Character devices and any other file type go straight to the
  // kernel.
  if (!S_ISREG(status.st_mode)) {
    return ioctl(fd, request, arg);
  }
  // The emulator works from the path, because the state files are named after it. An empty path
  // means the descriptor cannot be mapped back, which fails with EBADF.
  std::string device = io::PathOfFd(fd);
  if (device.empty()) {
    errno = EBADF;
    return -1;
  }
  return Emulate(device, request, arg);
}

}  // namespace korr::platform
