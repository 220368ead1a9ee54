// Expansion-unit chip operations: the slots of a chip handle for the two
// port-multiplier families. Every operation talks to the chip through its
// host's GPIO file and runs under the host's System V semaphore, so that
// processes never interleave their read-modify-write sequences; SEM_UNDO
// releases the semaphore when a holder dies.
//
// The first family ("3726", "3826") addresses register r with the word
// r << 7 and drives one 16-bit output word, which it rebuilds from its
// inputs before each change. The second family ("9705") has byte registers
// 16 to 30, read with 0x100 | (r - 16) << 10 and written with 0x200 added.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ebox_chip.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "platform/clock.h"
#include "platform/pm_gpio.h"

namespace korr::ebox {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The model table: every unit model the SDK knows, by its "Unique" code.

struct Model {
  const char *code;       // "Unique" of the unit's chips
  const char *name;       // display name
  int disks;              // disks behind each chip
  int fans;               // fans of the unit
  unsigned fan_register;  // first family's fan-failure register
  bool power_button;      // slots 24, 25, 27
  bool redundant_power;   // slots 15, 23
  bool fan_error;         // slot 5
};

// Models are matched by exact, case-sensitive comparison of the chips' "Unique" code. A code not
// in this table makes the name "Unknown" and both counts -1, and it leaves the feature slots that
// FillChip gates on the flags untouched.
constexpr Model kModels[] = {
    {"EU5", "Korrinth-EU5", 5, 1, 6, false, false, true},
    {"EU10RP", "Korrinth-EU10RP", 5, 2, 1, true, true, true},
};

constexpr const char *kUnknownModel = "Unknown";
constexpr unsigned kStatusLedCount = 5;  // output bits per chip
// KORREBox3xxxSemGet adds the handle's host number to this key, so each host has its own semaphore
// and separate hosts never block each other.
constexpr key_t kSemaphoreKey = 0x10953726;
// SemaphoreStep scales this through the platform clock and applies it only to waits. Posting a
// semaphore does not block, so it gets no timeout.
constexpr auto kSemaphoreWait = 30s;  // longer than the 7 s power-off pulse
// Five samples with 100 ms gaps between them, so FirstWhichFanErr sleeps at least 400 ms when the
// unit stays powered.
constexpr int kFanSamples = 5;
constexpr auto kFanSampleGap = 100ms;

// Linear search of kModels; returns nullptr when no code matches.
const Model *FindModel(std::string_view code) {
  for (const Model &model : kModels) {
    if (code == model.code) {
      return &model;
    }
  }
  return nullptr;
}

// Re-reads the host's Unique string on each call rather than caching it. Returns nullptr both when
// the read fails and when the code is not in the table.
const Model *ModelOf(KORR_EBOX_HANDLE *h) {
  char unique[32];
  if (!KORREBoxHostInfoDeviceUniqueGet(h, unique, sizeof(unique))) {
    return nullptr;
  }
  return FindModel(unique);
}

// ---------------------------------------------------------------------------
// The GPIO file and the semaphore.

bool SendWord(KORR_EBOX_HANDLE *h, unsigned word) {
  // Sends one command word to the host's GPIO file. A failure is recorded as an operation failure.
  if (!korr::platform::PmGpioCommand(h->szGpioPath, word)) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  return true;
}

// The chip's answer is the "gpio" key of the same file, parsed as hexadecimal: "2a" gives 42. Text
// with no hex digits parses as 0, and the value is not range-checked.
bool ReadAnswer(KORR_EBOX_HANDLE *h, unsigned *value) {
  char text[32];
  if (KLIBCFileGetKeyValue(h->szGpioPath, "gpio", text, sizeof(text), 0) <= 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  *value = static_cast<unsigned>(std::strtoul(text, nullptr, 16));
  return true;
}

// Opens the semaphore lazily the first time semId is negative. Step -1 acquires and +1 releases,
// both with SEM_UNDO. A wait interrupted by a signal is retried with the full timeout again.
// Returns 1 on success and 0 on failure.
int SemaphoreStep(KORR_EBOX_HANDLE *h, short step) {
  if (h->semId < 0 && KORREBox3xxxSemGet(h) < 0) {
    syslog(LOG_ERR, "%s:%d KORREBox3xxxSemGet fail\n", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return 0;
  }
  struct sembuf op = {0, step, SEM_UNDO};
  auto wait =
      korr::platform::Scaled(std::chrono::duration_cast<std::chrono::milliseconds>(kSemaphoreWait));
  // Splits the scaled milliseconds into a timespec: 30000 ms becomes 30 s and 0 ns, and 1500 ms
  // would become 1 s and 500000000 ns.
  struct timespec timeout = {static_cast<time_t>(wait.count() / 1000),
                             static_cast<long>(wait.count() % 1000) * 1000000L};
  int result;
  while ((result = semtimedop(h->semId, &op, 1, step < 0 ? &timeout : nullptr)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d semop fail semid %d errno %d\n", KLIBC_SOURCE_FILE, __LINE__, h->semId,
           errno);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The skeleton every hardware operation follows.

enum class HostMode { kFailed, kNormal, kErrorProcessing };

// Operations call this before touching the chip. A missing ErrorProcessGet slot or a failing query
// yields kFailed. A nonzero answer yields kErrorProcessing, in which callers return a fixed
// neutral result without any hardware access.
HostMode ModeOf(KORR_EBOX_HANDLE *h) {
  if (!h->ErrorProcessGet) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return HostMode::kFailed;
  }
  int yes = 0;
  if (!h->ErrorProcessGet(h, &yes)) {
    return HostMode::kFailed;
  }
  return yes ? HostMode::kErrorProcessing : HostMode::kNormal;
}

// Holds the host's semaphore for the life of the object.
class SemaphoreHold {
 public:
  // held_ becomes true only when both slots exist and Wait returned exactly 1. The destructor
  // signals only in that case, so a failed wait never releases a semaphore this process does not
  // hold. Copying is deleted so that exactly one object owns each acquisition.
  explicit SemaphoreHold(KORR_EBOX_HANDLE *h) : h_(h) {
    if (!h->Wait || !h->Signal) {
      KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    } else {
      held_ = h->Wait(h) == 1;
    }
    if (!held_) {
      syslog(LOG_ERR, "%s:%d Wait fail", KLIBC_SOURCE_FILE, __LINE__);
    }
  }
  ~SemaphoreHold() {
    if (held_ && h_->Signal(h_) != 1) {
      syslog(LOG_ERR, "%s:%d Signal fail", KLIBC_SOURCE_FILE, __LINE__);
    }
  }
  SemaphoreHold(const SemaphoreHold &) = delete;
  SemaphoreHold &operator=(const SemaphoreHold &) = delete;
  bool held() const { return held_; }

 private:
  KORR_EBOX_HANDLE *h_;
  bool held_ = false;
};

// Reads through the handle's ReadGpio slot. A missing slot or failed read is logged and returns
// false.
bool Read(KORR_EBOX_HANDLE *h, unsigned reg, unsigned *value) {
  if (!h->ReadGpio || !h->ReadGpio(h, reg, value)) {
    syslog(LOG_ERR, "%s:%d Read GPIO fail", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  return true;
}

// Writes through the handle's WriteGpio slot, so the family's encoding of the word is applied
// there.
bool Write(KORR_EBOX_HANDLE *h, unsigned value) {
  if (!h->WriteGpio || !h->WriteGpio(h, value)) {
    syslog(LOG_ERR, "%s:%d Write GPIO fail", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  return true;
}

// One bit of one register, under the semaphore: 1, 0, or -1 on failure;
// `neutral` in error-processing mode.
int ReadSignal(KORR_EBOX_HANDLE *h, unsigned reg, unsigned mask, int neutral) {
  // The mode is checked before the semaphore is taken, so error-processing mode never waits or
  // touches the chip. Example: register 5 reading 0x30 with mask 0x10 gives 1.
  HostMode mode = ModeOf(h);
  if (mode == HostMode::kFailed) {
    return -1;
  }
  if (mode == HostMode::kErrorProcessing) {
    return neutral;
  }
  SemaphoreHold hold(h);
  unsigned value = 0;
  if (!hold.held() || !Read(h, reg, &value)) {
    return -1;
  }
  return (value & mask) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Operations common to both families.

int ChipWait(KORR_EBOX_HANDLE *h) {
  // The handle's Wait slot: one acquire step with the timeout.
  return SemaphoreStep(h, -1);
}
int ChipSignal(KORR_EBOX_HANDLE *h) {
  return SemaphoreStep(h, 1);
}

// Rejects a null handle or buffer and a non-positive size. Otherwise reads the key from the host's
// info file and succeeds only when the read returned a positive count.
bool InfoKey(KORR_EBOX_HANDLE *h, const char *key, char *buf, int size) {
  if (!h || !buf || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  return KLIBCFileGetKeyValue(h->szInfoPath, key, buf, size, 0) > 0;
}

}  // namespace

int InfoVendorIdGet(KORR_EBOX_HANDLE *h, char *buf, int size) {
  return InfoKey(h, "vendorid", buf, size) ? 1 : 0;
}
int InfoDeviceIdGet(KORR_EBOX_HANDLE *h, char *buf, int size) {
  return InfoKey(h, "deviceid", buf, size) ? 1 : 0;
}

// Reads into a 128-byte buffer, then copies only when the text and its terminator fit. A
// 20-character list needs size 21 or more, or the call fails with buffer-too-small.
int InfoDiskPathGet(KORR_EBOX_HANDLE *h, char *buf, int size) {
  char list[128];
  if (!InfoKey(h, "korr_device_list", list, sizeof(list))) {
    return 0;
  }
  if (std::strlen(list) + 1 > static_cast<std::size_t>(size)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  std::strcpy(buf, list);
  return 1;
}

// Reports 1 only when the key was read and its value is not empty.
int InfoHasDeviceList(KORR_EBOX_HANDLE *h) {
  char list[1024];
  return InfoKey(h, "korr_device_list", list, sizeof(list)) && list[0] ? 1 : 0;
}

namespace {

int ErrorProcessGet(KORR_EBOX_HANDLE *h, int *yes) {
  return KORREBoxHostInfoErrorProcessGet(h, yes);
}

// Display name of the host's model, or "Unknown" when the Unique string cannot be read or matches
// no model.
const char *UniqueGet(KORR_EBOX_HANDLE *h) {
  const Model *model = ModelOf(h);
  return model ? model->name : kUnknownModel;
}

int DiskCountGet(KORR_EBOX_HANDLE *h) {
  const Model *model = ModelOf(h);
  return model ? model->disks : -1;
}

int FanCountGet(KORR_EBOX_HANDLE *h) {
  const Model *model = ModelOf(h);
  return model ? model->fans : -1;
}

// The status LED bit of one disk, or 0 when the index is not a disk of the chip.
unsigned DiskLedBit(KORR_EBOX_HANDLE *h, int disk) {
  int count = h->DiskCountGet ? h->DiskCountGet(h) : -1;
  if (disk < 0 || count <= 0 || disk >= count || static_cast<unsigned>(disk) >= kStatusLedCount) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return 1u << disk;
}

// Only the OFF and ON types are accepted; anything else sets bad-parameters.
bool LedTypeValid(int type) {
  if (type != KORR_EBOX_LED_OFF && type != KORR_EBOX_LED_ON) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  return true;
}

// The fan speed a fan-control type asks for: 0 full (1), 1 high (2-4),
// 2 low (5), 3 stopped (6-9); -1 (logged) for another type.
int FanLevel(int type) {
  if (type == 1) {
    return 0;
  }
  if (type >= 2 && type <= 4) {
    return 1;
  }
  if (type == 5) {
    return 2;
  }
  if (type >= 6 && type <= 9) {
    return 3;
  }
  syslog(LOG_ERR, "%s:%d Unsupport fan control", KLIBC_SOURCE_FILE, __LINE__);
  return -1;
}

// ---------------------------------------------------------------------------
// First family.

unsigned FirstGpioAddr(KORR_EBOX_HANDLE *, unsigned reg) {
  // No range check: register 4 becomes 0x200 and register 6 becomes 0x300.
  return reg << 7;
}

// Sends the address from the handle's GpioAddr slot, then reads the answer back from the same
// file. Returns 1 only when both steps succeed.
int FirstReadGpio(KORR_EBOX_HANDLE *h, unsigned reg, unsigned *value) {
  if (!h || !value || !h->GpioAddr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return SendWord(h, h->GpioAddr(h, reg)) && ReadAnswer(h, value) ? 1 : 0;
}

int FirstWriteGpio(KORR_EBOX_HANDLE *h, unsigned value) {
  if (!h) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  // When the Reserved1 slot is set, its return value is added to the word before it is sent.
  if (h->Reserved1) {
    value += h->Reserved1(h, value);
  }
  return SendWord(h, value) ? 1 : 0;
}

constexpr unsigned kFirstPowerOff = 0x2;  // input bit, clear = on

// With reg_value, decides from a value the caller has already read, so no second chip access or
// semaphore is needed. Without it, reads register 4 itself. In error-processing mode ReadSignal
// yields 0 for "not off", so this reports power on.
int FirstIsPowerOn(KORR_EBOX_HANDLE *h, unsigned *reg_value) {
  if (reg_value) {
    return (*reg_value & kFirstPowerOff) ? 0 : 1;
  }
  int off = ReadSignal(h, 4, kFirstPowerOff, 0);
  return off < 0 ? -1 : !off;
}

// The current output word, rebuilt from the inputs (caller holds the
// semaphore). Fails when the unit is off.
bool FirstOutputWord(KORR_EBOX_HANDLE *h, unsigned *word) {
  // Must run with the semaphore held, since it reads three registers and the result feeds a write.
  // The LED register is 3 when the host's Emid is "0" and 6 otherwise. The IsPowerOn check is
  // applied to that LED register's value.
  char unique[32];
  char emid[32];
  if (!KORREBoxHostInfoDeviceUniqueGet(h, unique, sizeof(unique)) ||
      !KORREBoxHostInfoDeviceEmidGet(h, emid, sizeof(emid))) {
    return false;
  }
  unsigned led_register = std::strcmp(emid, "0") == 0 ? 3 : 6;
  unsigned leds = 0;
  if (!Read(h, led_register, &leds)) {
    return false;
  }
  if (!h->IsPowerOn) {
    syslog(LOG_ERR, "%s:%d IsPowerOn is not implemented", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return false;
  }
  if (h->IsPowerOn(h, &leds) != 1) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  // LED register bits from bit 2 upward become output bits from bit 0, so LED value 0x7C gives
  // 0x1F for the five status LEDs.
  unsigned out = leds >> 2;
  unsigned reg4 = 0;
  unsigned reg5 = 0;
  if (!Read(h, 4, &reg4) || !Read(h, 5, &reg5)) {
    return false;
  }
  // Register 4 bits 0x10 and 0x8 become the fan bits 0x400 and 0x20 cleared by FirstFanControl.
  // Register 5 bit 0x10 becomes 0x8000 for the power-button lock, and its bits 0x4 and 0x8 shift
  // to the RAID bits 0x800 and 0x1000: reg5 0x8 gives 0x1000.
  out |= (reg4 & 0x10) ? 0x400 : 0;
  out |= (reg4 & 0x8) ? 0x20 : 0;
  out |= (reg5 & 0x10) ? 0x8000 : 0;
  out |= (reg5 & 0xC) << 9;
  *word = out;
  return true;
}

// Clears `clear` and sets `set` in the output word: 1 / 0.
int FirstChange(KORR_EBOX_HANDLE *h, unsigned clear, unsigned set) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned word = 0;
  if (!hold.held() || !FirstOutputWord(h, &word)) {
    return 0;
  }
  return Write(h, (word & ~clear) | set) ? 1 : 0;
}

int FirstFanControl(KORR_EBOX_HANDLE *h, int type) {
  // Indexed by FanLevel: level 0 sets both fan bits and level 3 clears both. Type 7 gives level 3,
  // which clears 0x420 and sets nothing.
  static constexpr unsigned kBits[] = {0x420, 0x400, 0x20, 0};
  int level = FanLevel(type);
  if (level < 0) {
    return 0;
  }
  return FirstChange(h, 0x420, kBits[level]);
}

int FirstLedAll(KORR_EBOX_HANDLE *h, int type) {
  if (!LedTypeValid(type)) {
    return 0;
  }
  return FirstChange(h, 0x1F, type == KORR_EBOX_LED_ON ? 0x1F : 0);
}

int FirstLedDisk(KORR_EBOX_HANDLE *h, int disk, int type) {
  unsigned bit = DiskLedBit(h, disk);
  if (!bit || !LedTypeValid(type)) {
    return 0;
  }
  return FirstChange(h, bit, type == KORR_EBOX_LED_ON ? bit : 0);
}

// The range check comes before the table index. Type 0 clears both RAID bits, type 1 sets 0x800,
// and type 2 sets 0x1000.
int FirstLedRaidReady(KORR_EBOX_HANDLE *h, int type) {
  if (type < 0 || type > 2) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  static constexpr unsigned kBits[] = {0, 0x800, 0x1000};
  return FirstChange(h, 0x1800, kBits[type]);
}

int FirstPowerBtnDisableSet(KORR_EBOX_HANDLE *h, int disable) {
  return FirstChange(h, 0x8000, disable ? 0x8000 : 0);
}

// Pulses bit 0x2000 low, high, low, all from one rebuilt word. The && chain stops at the first
// failed write and yields 0.
int FirstPsuBuzzerMute(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned word = 0;
  if (!hold.held() || !FirstOutputWord(h, &word)) {
    return 0;
  }
  return Write(h, word & ~0x2000u) && Write(h, word | 0x2000u) && Write(h, word & ~0x2000u);
}

// The power switch is pulsed on its own: the one write that drops the other
// output bits. The pulse lasts 5 ms to switch on and 7 s to switch off.
std::chrono::milliseconds PulseLength(int on) {
  return on ? std::chrono::milliseconds(5) : std::chrono::milliseconds(7000);
}

// All three writes and the sleep happen under one semaphore hold, so another process waits for the
// whole pulse. Returns 0 when the unit is already in the requested state; the second family
// returns 1 in that case.
int FirstPowerControl(KORR_EBOX_HANDLE *h, int on) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned reg4 = 0;
  if (!hold.held() || !Read(h, 4, &reg4)) {
    return 0;
  }
  if (FirstIsPowerOn(h, &reg4) == (on ? 1 : 0)) {
    return 0;
  }
  if (!Write(h, 0x40)) {
    return 0;
  }
  korr::platform::SleepFor(PulseLength(on));
  return Write(h, 0) ? 1 : 0;
}

// Returns 6 in error-processing mode. Returns 1 on any failure, when the unit is off, or when
// register 4 bit 0x1 is set. Otherwise returns 4 when bit 0x8 is set and 6 when it is clear.
int FirstFanSpeedGet(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 6 : 1;
  }
  SemaphoreHold hold(h);
  unsigned reg4 = 0;
  if (!hold.held() || !Read(h, 4, &reg4)) {
    return 1;
  }
  if (FirstIsPowerOn(h, &reg4) != 1 || (reg4 & 0x1)) {
    return 1;
  }
  return (reg4 & 0x8) ? 4 : 6;
}

int FirstIsPowerBtnDisabled(KORR_EBOX_HANDLE *h) {
  return ReadSignal(h, 5, 0x10, 0);
}
int FirstSwitchModeGet(KORR_EBOX_HANDLE *h) {
  return ReadSignal(h, 5, 0x20, 0);
}

// A null state is rejected before the mode is checked. State bit 0 comes from `first` and bit 1
// from `second`: value 0x60 with masks 0x20 and 0x40 gives 3. Error-processing mode returns 255
// without writing *state.
int RedundantPower(KORR_EBOX_HANDLE *h, int *state, unsigned reg, unsigned first, unsigned second) {
  if (!state) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 255 : -1;
  }
  SemaphoreHold hold(h);
  unsigned value = 0;
  if (!hold.held() || !Read(h, reg, &value)) {
    return -1;
  }
  *state = ((value & first) ? 1 : 0) | ((value & second) ? 2 : 0);
  return *state;
}

int FirstRedundantPowerStatGet(KORR_EBOX_HANDLE *h, int *state) {
  return RedundantPower(h, state, 4, 0x20, 0x40);
}

// The fans of the unit, refusing an unknown count.
int FanCount(KORR_EBOX_HANDLE *h) {
  int fans = h->FanCountGet ? h->FanCountGet(h) : -1;
  if (fans <= 0 || fans > 16) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return fans;
}

// Samples the fan register; a fan whose bit was ever seen set is failing.
int FirstWhichFanErr(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 0 : -1;
  }
  const Model *model = ModelOf(h);
  int fans = FanCount(h);
  if (!model || fans < 0) {
    return -1;
  }
  struct Counts {
    int set = 0;
    int clear = 0;
  };
  std::vector<Counts> counts(static_cast<std::size_t>(fans));
  for (int sample = 0; sample < kFanSamples; ++sample) {
    if (sample > 0) {
      korr::platform::SleepFor(kFanSampleGap);
    }
    unsigned value = 0;
    {
      SemaphoreHold hold(h);
      if (!hold.held() || !Read(h, model->fan_register, &value)) {
        return -1;
      }
    }
    if (FirstIsPowerOn(h, &value) != 1) {
      break;
    }
    for (int fan = 0; fan < fans; ++fan) {
      (((value >> 2) >> fan) & 1u) ? ++counts[fan].set : ++counts[fan].clear;
    }
  }
  int failing = 0;
  for (int fan = 0; fan < fans; ++fan) {
    if (counts[fan].set > 0) {
      failing |= 1 << fan;
    }
  }
  return failing;
}

// ---------------------------------------------------------------------------
// Second family.

constexpr unsigned kSecondFirstRegister = 16;
constexpr unsigned kSecondLastRegister = 30;
constexpr unsigned kSecondInvalidWord = 255;

// No range check: register 18 selects 2 << 10 = 0x800. Callers outside SecondGpioAddr pass fixed
// registers.
unsigned SecondSelect(unsigned reg) {
  return (reg - kSecondFirstRegister) << 10;
}

// Register 20 gives 0x1000 | 0x100 = 0x1100. The 255 marker cannot equal a valid word, since every
// valid word has 0x100 set and its low byte clear.
unsigned SecondGpioAddr(KORR_EBOX_HANDLE *, unsigned reg) {
  if (reg < kSecondFirstRegister || reg > kSecondLastRegister) {
    return kSecondInvalidWord;
  }
  return SecondSelect(reg) | 0x100;
}

int SecondReadGpio(KORR_EBOX_HANDLE *h, unsigned reg, unsigned *value) {
  if (!h || !value || !h->GpioAddr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  unsigned word = h->GpioAddr(h, reg);
  if (word == kSecondInvalidWord) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return SendWord(h, word) && ReadAnswer(h, value) ? 1 : 0;
}

// Every written word gets 0x200 added, which marks it as a write.
int SecondWriteGpio(KORR_EBOX_HANDLE *h, unsigned value) {
  if (!h) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return SendWord(h, value | 0x200) ? 1 : 0;
}

// Only the low byte of the data is kept. Register 17 with byte 0x5F gives 0x45F here, and
// SecondWriteGpio then sends 0x65F.
bool SecondWrite(KORR_EBOX_HANDLE *h, unsigned reg, unsigned byte) {
  return Write(h, SecondSelect(reg) | (byte & 0xFF));
}

// Clears `clear` and sets `set` in one register: 1 / 0.
int SecondChange(KORR_EBOX_HANDLE *h, unsigned reg, unsigned clear, unsigned set) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned value = 0;
  if (!hold.held() || !Read(h, reg, &value)) {
    return 0;
  }
  return SecondWrite(h, reg, (value & ~clear) | set) ? 1 : 0;
}

constexpr unsigned kSecondPowerOn = 0x20;  // register 18, set = on

// Error-processing mode reports the unit as on, with a neutral value of 1.
int SecondIsPowerOn(KORR_EBOX_HANDLE *h, unsigned *reg_value) {
  if (reg_value) {
    return (*reg_value & kSecondPowerOn) ? 1 : 0;
  }
  return ReadSignal(h, 18, kSecondPowerOn, 1);
}

// The register 20 low bits written per level are read back by SecondFanSpeedGet through {6, 5, 4,
// 1}. Level 0 writes 3, which reads back as 1; level 3 writes 0, which reads back as 6.
int SecondFanControl(KORR_EBOX_HANDLE *h, int type) {
  static constexpr unsigned kBits[] = {3, 2, 1, 0};
  int level = FanLevel(type);
  if (level < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return SecondChange(h, 20, 0x3, kBits[level]);
}

int SecondLedAll(KORR_EBOX_HANDLE *h, int type) {
  if (!LedTypeValid(type)) {
    return 0;
  }
  return SecondChange(h, 17, 0x1F, type == KORR_EBOX_LED_ON ? 0x1F : 0);
}

int SecondLedDisk(KORR_EBOX_HANDLE *h, int disk, int type) {
  unsigned bit = DiskLedBit(h, disk);
  if (!bit || !LedTypeValid(type)) {
    return 0;
  }
  return SecondChange(h, 17, bit, type == KORR_EBOX_LED_ON ? bit : 0);
}

int SecondLedRaidReady(KORR_EBOX_HANDLE *h, int type) {
  if (type < 0 || type > 2) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  static constexpr unsigned kBits[] = {0, 0x4, 0x8};
  return SecondChange(h, 20, 0xC, kBits[type]);
}

int SecondPowerBtnDisableSet(KORR_EBOX_HANDLE *h, int disable) {
  return SecondChange(h, 20, 0x20, disable ? 0x20 : 0);
}

int SecondDeepSleepLedCtl(KORR_EBOX_HANDLE *h, int on) {
  return SecondChange(h, 17, 0x80, on ? 0x80 : 0);
}

// The bit is inverted: switching the light on clears 0x40, and switching it off sets it.
int SecondLedDiskLight(KORR_EBOX_HANDLE *h, int on) {
  return SecondChange(h, 17, 0x40, on ? 0 : 0x40);
}

// Pulses bit 0x20 of register 17 low, high, low, each write built from the single value read
// first.
int SecondPsuBuzzerMute(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned value = 0;
  if (!hold.held() || !Read(h, 17, &value)) {
    return 0;
  }
  return SecondWrite(h, 17, value & ~0x20u) && SecondWrite(h, 17, value | 0x20u) &&
         SecondWrite(h, 17, value & ~0x20u);
}

// Returns 1 when the unit is already in the requested state. Both writes replace register 20 as a
// whole: first with only 0x10, then with 0 after the pulse.
int SecondPowerControl(KORR_EBOX_HANDLE *h, int on) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 1 : 0;
  }
  SemaphoreHold hold(h);
  unsigned reg18 = 0;
  if (!hold.held() || !Read(h, 18, &reg18)) {
    return 0;
  }
  if (SecondIsPowerOn(h, &reg18) == (on ? 1 : 0)) {
    return 1;
  }
  if (!SecondWrite(h, 20, 0x10)) {
    return 0;
  }
  korr::platform::SleepFor(PulseLength(on));
  return SecondWrite(h, 20, 0) ? 1 : 0;
}

int SecondIsPowerBtnDisabled(KORR_EBOX_HANDLE *h) {
  return ReadSignal(h, 20, 0x20, 0);
}
int SecondSwitchModeGet(KORR_EBOX_HANDLE *h) {
  return ReadSignal(h, 19, 0x1, 0);
}

int SecondRedundantPowerStatGet(KORR_EBOX_HANDLE *h, int *state) {
  return RedundantPower(h, state, 18, 0x40, 0x80);
}

// Returns the low `fans` bits of register 18: with two fans the mask is 0x3, and with 16 it is
// 0xFFFF.
int SecondWhichFanErr(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 0 : -1;
  }
  int fans = FanCount(h);
  if (fans < 0) {
    return -1;
  }
  SemaphoreHold hold(h);
  unsigned reg18 = 0;
  if (!hold.held() || !Read(h, 18, &reg18)) {
    return -1;
  }
  return static_cast<int>(reg18 & ((1u << fans) - 1));
}

// WhichFanErr is called before this function takes the semaphore, because that routine takes the
// semaphore itself and the hold must not nest. Any nonzero result, including -1 for failure,
// returns 1. A missing slot counts as no fan failing.
int SecondFanSpeedGet(KORR_EBOX_HANDLE *h) {
  HostMode mode = ModeOf(h);
  if (mode != HostMode::kNormal) {
    return mode == HostMode::kErrorProcessing ? 6 : 1;
  }
  int failing = h->WhichFanErr ? h->WhichFanErr(h) : 0;
  if (failing != 0) {
    return 1;
  }
  SemaphoreHold hold(h);
  unsigned reg18 = 0;
  unsigned reg20 = 0;
  if (!hold.held() || !Read(h, 18, &reg18) || !Read(h, 20, &reg20)) {
    return 1;
  }
  if (SecondIsPowerOn(h, &reg18) != 1) {
    return 1;
  }
  static constexpr int kSpeeds[] = {6, 5, 4, 1};
  return kSpeeds[reg20 & 0x3];
}

// ---------------------------------------------------------------------------

void FillCommon(KORR_EBOX_HANDLE *h) {
  h->UniqueGet = UniqueGet;
  h->VendorIdGet = InfoVendorIdGet;
  h->DeviceIdGet = InfoDeviceIdGet;
  h->DiskPathGet = InfoDiskPathGet;
  h->ErrorProcessGet = ErrorProcessGet;
  h->HasDeviceList = InfoHasDeviceList;
  h->DiskCountGet = DiskCountGet;
  h->FanCountGet = FanCountGet;
  h->Wait = ChipWait;
  h->Signal = ChipSignal;
}

// The routines of one chip family. FillChip puts them in a handle's slots;
// a null routine leaves its slot as it is.
struct ChipRoutines {
  decltype(KORR_EBOX_HANDLE::GpioAddr) gpio_addr;
  decltype(KORR_EBOX_HANDLE::ReadGpio) read_gpio;
  decltype(KORR_EBOX_HANDLE::WriteGpio) write_gpio;
  decltype(KORR_EBOX_HANDLE::IsPowerOn) is_power_on;
  decltype(KORR_EBOX_HANDLE::LedDiskStatusControl) led_disk;
  decltype(KORR_EBOX_HANDLE::LedDiskStatusAllControl) led_all;
  decltype(KORR_EBOX_HANDLE::LedDiskLight) led_disk_light;
  // The first chip of a unit only:
  decltype(KORR_EBOX_HANDLE::FanSpeedGet) fan_speed_get;
  decltype(KORR_EBOX_HANDLE::PowerControl) power_control;
  decltype(KORR_EBOX_HANDLE::LedRaidReadyControl) led_raid_ready;
  decltype(KORR_EBOX_HANDLE::FanControl) fan_control;
  decltype(KORR_EBOX_HANDLE::DeepSleepLedCtl) deep_sleep_led;
  // By the model's features:
  decltype(KORR_EBOX_HANDLE::WhichFanErr) which_fan_err;
  decltype(KORR_EBOX_HANDLE::RedundantPowerStatGet) redundant_power_stat_get;
  decltype(KORR_EBOX_HANDLE::PsuBuzzerMute) psu_buzzer_mute;
  decltype(KORR_EBOX_HANDLE::PowerBtnDisableSet) power_btn_disable_set;
  decltype(KORR_EBOX_HANDLE::IsPowerBtnDisabled) is_power_btn_disabled;
  decltype(KORR_EBOX_HANDLE::SwitchModeGet) switch_mode_get;
};

constexpr ChipRoutines kFirstRoutines = {
    .gpio_addr = FirstGpioAddr,
    .read_gpio = FirstReadGpio,
    .write_gpio = FirstWriteGpio,
    .is_power_on = FirstIsPowerOn,
    .led_disk = FirstLedDisk,
    .led_all = FirstLedAll,
    .led_disk_light = nullptr,  // this family has no such light
    .fan_speed_get = FirstFanSpeedGet,
    .power_control = FirstPowerControl,
    .led_raid_ready = FirstLedRaidReady,
    .fan_control = FirstFanControl,
    .deep_sleep_led = nullptr,  // nor a deep-sleep LED
    .which_fan_err = FirstWhichFanErr,
    .redundant_power_stat_get = FirstRedundantPowerStatGet,
    .psu_buzzer_mute = FirstPsuBuzzerMute,
    .power_btn_disable_set = FirstPowerBtnDisableSet,
    .is_power_btn_disabled = FirstIsPowerBtnDisabled,
    .switch_mode_get = FirstSwitchModeGet,
};

constexpr ChipRoutines kSecondRoutines = {
    .gpio_addr = SecondGpioAddr,
    .read_gpio = SecondReadGpio,
    .write_gpio = SecondWriteGpio,
    .is_power_on = SecondIsPowerOn,
    .led_disk = SecondLedDisk,
    .led_all = SecondLedAll,
    .led_disk_light = SecondLedDiskLight,
    .fan_speed_get = SecondFanSpeedGet,
    .power_control = SecondPowerControl,
    .led_raid_ready = SecondLedRaidReady,
    .fan_control = SecondFanControl,
    .deep_sleep_led = SecondDeepSleepLedCtl,
    .which_fan_err = SecondWhichFanErr,
    .redundant_power_stat_get = SecondRedundantPowerStatGet,
    .psu_buzzer_mute = SecondPsuBuzzerMute,
    .power_btn_disable_set = SecondPowerBtnDisableSet,
    .is_power_btn_disabled = SecondIsPowerBtnDisabled,
    .switch_mode_get = SecondSwitchModeGet,
};

// A null routine leaves whatever the slot already held.
template <typename Slot, typename Routine>
void Put(Slot *slot, Routine routine) {
  if (routine) {
    *slot = routine;
  }
}

// The first six slots are overwritten for every chip. Other chips stop after the disk light.
// Feature slots are set only when the model is known and its flag is true, so otherwise they keep
// their previous contents.
void FillChip(KORR_EBOX_HANDLE *h, bool first_chip, const Model *model, const ChipRoutines &r) {
  h->GpioAddr = r.gpio_addr;
  h->ReadGpio = r.read_gpio;
  h->WriteGpio = r.write_gpio;
  h->IsPowerOn = r.is_power_on;
  h->LedDiskStatusControl = r.led_disk;
  h->LedDiskStatusAllControl = r.led_all;
  Put(&h->LedDiskLight, r.led_disk_light);
  if (!first_chip) {
    return;
  }
  h->FanSpeedGet = r.fan_speed_get;
  h->PowerControl = r.power_control;
  h->LedRaidReadyControl = r.led_raid_ready;
  h->FanControl = r.fan_control;
  Put(&h->DeepSleepLedCtl, r.deep_sleep_led);
  if (!model) {
    return;
  }
  if (model->fan_error) {
    h->WhichFanErr = r.which_fan_err;
  }
  if (model->redundant_power) {
    h->RedundantPowerStatGet = r.redundant_power_stat_get;
    h->PsuBuzzerMute = r.psu_buzzer_mute;
  }
  if (model->power_button) {
    h->PowerBtnDisableSet = r.power_btn_disable_set;
    h->IsPowerBtnDisabled = r.is_power_btn_disabled;
    h->SwitchModeGet = r.switch_mode_get;
  }
}

}  // namespace

// Substring match, tried in order: "X3826Y" is the first family, and an id containing both "3726"
// and "9705" is also the first family.
ChipFamily FamilyOfDevice(std::string_view device_id) {
  if (device_id.find("3726") != std::string_view::npos ||
      device_id.find("3826") != std::string_view::npos) {
    return ChipFamily::kFirst;
  }
  if (device_id.find("9705") != std::string_view::npos) {
    return ChipFamily::kSecond;
  }
  return ChipFamily::kUnsupported;
}

// The model comes from the given code, not from host info. An unsupported family still receives
// the common slots.
void FillChipSlots(KORR_EBOX_HANDLE *h, ChipFamily family, bool first_chip,
                   std::string_view model_code) {
  const Model *model = FindModel(model_code);
  FillCommon(h);
  if (family == ChipFamily::kFirst) {
    FillChip(h, first_chip, model, kFirstRoutines);
  } else if (family == ChipFamily::kSecond) {
    FillChip(h, first_chip, model, kSecondRoutines);
  }
}

}  // namespace korr::ebox

// Creates the semaphore exclusively, so only its creator sets it to 1. A process that finds it
// already existing opens it without resetting a held count. Any other semget error returns -1.
// Host 2 uses the base key plus 2.
extern "C" int KORREBox3xxxSemGet(KORR_EBOX_HANDLE *pHandle) {
  if (!pHandle) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Only root's processes may block the units' fans and power: mode 0600.
  key_t key = korr::ebox::kSemaphoreKey + pHandle->hostNo;
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id >= 0) {
    if (semctl(id, 0, SETVAL, 1) != 0) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return -1;
    }
  } else if (errno == EEXIST) {
    id = semget(key, 1, 0600);
  }
  if (id < 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  pHandle->semId = id;
  return id;
}
