// GPIO seam of the expansion-unit port multipliers: passes command words to
// the driver's sysfs file, or plays the chip over fixture files in the
// sandbox (see platform/pm_gpio.h).
#include "platform/pm_gpio.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace korr::platform {
namespace {

// Toggled by FirstFamily across registers 1, 3, 4 and 6 together.
constexpr unsigned kFirstPowerBit = 0x2;    // clear = on
// Toggled by SecondFamily in register 18.
constexpr unsigned kSecondPowerBit = 0x20;  // set = on

bool WriteAll(const std::string &path, const std::string &text) {
  // Truncates the file; the result is the stream state after the flush.
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool OnSysfs(const std::string &path) {
  struct statfs fs;
  // Only a file on sysfs is taken to be the real driver; any other file is played.
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == SYSFS_MAGIC;
}

bool WriteDevice(const std::string &path, unsigned word) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[32];
  // The word goes to the driver as 0x-prefixed lower-case hex, in one write that must complete in
  // full.
  int length = std::snprintf(text, sizeof(text), "0x%x", word);
  bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
  // errno from the write is kept across close.
  int saved = errno;
  close(fd);
  errno = saved;
  return written;
}

std::string InfoValue(const std::string &info_path, const std::string &key) {
  std::ifstream info(info_path);
  std::string line;
  while (std::getline(info, line)) {
    auto equals = line.find('=');
    if (equals != std::string::npos && line.substr(0, equals) == key) {
      std::string value = line.substr(equals + 1);
      // Surrounding double quotes are stripped, so deviceid="abc" gives abc. A missing file or key
      // gives an empty string.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

// The chip's registers as kept in "<gpio>.regs".
class Registers {
 public:
  // Lines of the form "name=hex" are loaded. A missing file gives an empty map, and every register
  // then reads as 0.
  explicit Registers(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto equals = line.find('=');
      if (equals != std::string::npos) {
        values_[line.substr(0, equals)] = std::strtoul(line.c_str() + equals + 1, nullptr, 16);
      }
    }
  }
  unsigned Get(const std::string &name) const {
    auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second;
  }
  // Numbered registers are keyed by their decimal text and share the map with named entries such
  // as "out".
  unsigned Get(unsigned reg) const { return Get(std::to_string(reg)); }
  void Set(const std::string &name, unsigned value) { values_[name] = value; }
  void Set(unsigned reg, unsigned value) { Set(std::to_string(reg), value); }
  void SetBits(unsigned reg, unsigned mask, bool on) {
    Set(reg, on ? (Get(reg) | mask) : (Get(reg) & ~mask));
  }
  bool Save() const {
    std::ostringstream out;
    // Saved in map order, which is string order, so "10" comes before "2".
    for (const auto &[name, value] : values_) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%x", value);
      out << name << '=' << hex << '\n';
    }
    return WriteAll(path_, out.str());
  }

 private:
  std::string path_;
  std::map<std::string, unsigned> values_;
};

// First family: register reads and the 16-bit output word.
bool FirstFamily(Registers &regs, bool first_chip, unsigned word, unsigned *answer) {
  // A nonzero word whose only set bits lie within 0x380 is a read of register word >> 7, which
  // runs from 1 to 7: 0x180 reads register 3.
  if (word != 0 && (word & ~0x380u) == 0) {
    *answer = regs.Get(word >> 7);
    return true;
  }
  unsigned previous = regs.Get("out");
  regs.Set("out", word);
  unsigned led_register = first_chip ? 3 : 6;
  // Word bits 0 to 4 go to bits 2 to 6 of the LED register, which is register 3 on the first chip
  // and 6 otherwise. The register's other bits are kept.
  regs.Set(led_register, (regs.Get(led_register) & ~0x7Cu) | ((word & 0x1Fu) << 2));
  regs.SetBits(4, 0x10, word & 0x400);
  regs.SetBits(4, 0x8, word & 0x20);
  regs.SetBits(5, 0x10, word & 0x8000);
  // Word bits 11 and 12 land on bits 2 and 3 of register 5, so 0x1800 sets 0xC.
  regs.Set(5, (regs.Get(5) & ~0xCu) | ((word >> 9) & 0xCu));
  // Only a rising edge of bit 0x40 against the previous output word toggles power; keeping the bit
  // set does nothing.
  if ((word & 0x40) && !(previous & 0x40)) {
    bool was_off = regs.Get(4) & kFirstPowerBit;
    for (unsigned reg : {1u, 3u, 4u, 6u}) {
      // A set bit in register 4 means off, so the bit is cleared (turned on) or set (turned off)
      // in all four registers together.
      regs.SetBits(reg, kFirstPowerBit, !was_off);
    }
  }
  *answer = word;
  return true;
}

// Second family: byte registers 16 to 31.
bool SecondFamily(Registers &regs, unsigned word, unsigned *answer) {
  // Bits 10 to 13 pick the register: 0x2210 addresses register 24 and, because bit 0x200 is set,
  // writes 0x10 to it.
  unsigned reg = ((word >> 10) & 0xF) + 16;
  if (word & 0x200) {
    unsigned previous = regs.Get(reg);
    unsigned value = word & 0xFF;
    regs.Set(reg, value);
    // A rising edge of bit 0x10 in register 20 toggles register 18's power bit. Writing 0x1210
    // does this when bit 0x10 was clear before.
    if (reg == 20 && (value & 0x10) && !(previous & 0x10)) {
      regs.SetBits(18, kSecondPowerBit, !(regs.Get(18) & kSecondPowerBit));
    }
    *answer = value;
    return true;
  }
  if (word & 0x100) {
    *answer = regs.Get(reg);
    return true;
  }
  // A word with neither the read bit nor the write bit set is invalid.
  return false;
}

bool PlayChip(const std::string &gpio_path, unsigned word) {
  {
    std::ofstream log(gpio_path + ".log", std::ios::app);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", word);
    log << hex << '\n';
  }
  // While "<gpio>.fail" exists, every word is refused with EIO.
  if (access((gpio_path + ".fail").c_str(), F_OK) == 0) {
    errno = EIO;
    return false;
  }
  // The info file sits beside the gpio file. For a bare name without '/', folder is empty and the
  // current directory is used.
  std::string folder = gpio_path.substr(0, gpio_path.rfind('/') + 1);
  std::string info = folder + "korr_pm_info";
  std::string device = InfoValue(info, "deviceid");
  bool first_chip = InfoValue(info, "EMID") == "0";

  std::string regs_path = gpio_path + ".regs";
  int lock_fd = open(regs_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    return false;
  }
  // Closing the descriptor when this scope ends releases the lock on every return path.
  std::unique_ptr<int, void (*)(int *)> lock(&lock_fd, [](int *fd) { close(*fd); });
  // The exclusive lock is taken before the registers are read, so concurrent players cannot
  // interleave their load and save.
  flock(lock_fd, LOCK_EX);
  Registers regs(regs_path);
  unsigned answer = 0;
  bool done = false;
  // The device id selects the family. An unknown id or an invalid word fails with EINVAL, and no
  // registers are saved.
  if (device.find("3726") != std::string::npos || device.find("3826") != std::string::npos) {
    done = FirstFamily(regs, first_chip, word, &answer);
  } else if (device.find("9705") != std::string::npos) {
    done = SecondFamily(regs, word, &answer);
  }
  if (!done) {
    errno = EINVAL;
    return false;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "gpio=0x%x\n", answer);
  // The registers are saved first, then the answer is published in the gpio file as "gpio=0x...".
  if (!regs.Save() || !WriteAll(gpio_path, text)) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace

bool PmGpioCommand(const std::string &gpio_path, unsigned word) {
  // On sysfs the word goes to the driver; otherwise the chip is played over the fixture files.
  if (OnSysfs(gpio_path)) {
    return WriteDevice(gpio_path, word);
  }
  return PlayChip(gpio_path, word);
}

}  // namespace korr::platform
