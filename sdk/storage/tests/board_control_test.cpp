// The board control device and the serial power controller, against the
// "/dev/korrbios" stand-in (a regular file with state files beside it) and a
// pseudo-terminal bound on "/dev/ttyS1".
//
// Whether the model has the serial controller is asked once per process, so
// every call that depends on it runs in a child process of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "korr/board.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"
#include "platform/korrbios.h"
#include "platform/serial_line.h"

namespace {

using korr::platform::BiosStateFile;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

const std::string kDevice = KORR_BIOS_DEVICE;

std::string State(const char *name) {
  std::string path = BiosStateFile(kDevice, name);
  // A missing state file reads as an empty string, so an untouched log compares equal to "".
  return PathExists(path) ? ReadFile(path) : std::string();
}

void SetState(const char *name, const std::string &text) {
  WriteFile(BiosStateFile(kDevice, name), text);
}

KORR_AUTO_POWER_ON_HW SentRecord() {
  KORR_AUTO_POWER_ON_HW record{};
  // "poweron" holds the raw bytes of the last power-on record sent to the device. The copy is
  // capped at the record size so a short or long file cannot overrun it.
  std::string bytes = State("poweron");
  EXPECT_EQ(bytes.size(), sizeof(record));
  memcpy(&record, bytes.data(), bytes.size() < sizeof(record) ? bytes.size() : sizeof(record));
  return record;
}

// Runs body in a child process; its result (-1 as 255) is the exit code.
int InChild(const std::function<int()> &body) {
  // The platform clock is scaled to 0.01 in the child. A body returning -5 shows up as exit code
  // 251.
  return korr::testing::RunInChild([&] {
    korr::platform::SetTimeScale(0.01);
    return body();
  });
}

// Descriptors of this process open on the device or a kernel file.
int DeviceDescriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir)) {
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) {
      continue;
    }
    std::string path = target;
    // Both the device and files under /proc/sys/kernel/ are counted, because the functions tested
    // here open both.
    count += path == KORR_BIOS_DEVICE || path.rfind("/proc/sys/kernel/", 0) == 0 ? 1 : 0;
  }
  closedir(dir);
  return count;
}

class BoardTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Each test starts with an empty device file. Tests that need the open to fail unlink it.
    WriteFile(kDevice, "");
  }
  void TearDown() override {
    unsetenv("TZ");
    // The zone is reset so that a case's TZ does not carry over to the next test.
    tzset();
  }
  static void UseZone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static void WithSerialController() {
    WriteFile("/etc.defaults/korrinfo.conf", "supportuart2=\"yes\"\n");
  }
};

KORR_AUTO_POWER_ON_HW OneItem(uint8_t mask, uint8_t hour, uint8_t minute) {
  KORR_AUTO_POWER_ON_HW record{};
  record.count = 1;
  record.enabled = 1;
  // The initialiser order is minute, hour, weekday mask.
  record.items[0] = {minute, hour, mask};
  return record;
}

struct ZoneCase {
  const char *zone;
  uint8_t mask, hour, minute;           // local time
  uint8_t utcMask, utcHour, utcMinute;  // what the controller gets
};

// Bit n of the mask is weekday n counted from Sunday. A shift past Saturday wraps to Sunday and
// back, as the cases below require.
constexpr uint8_t kSunday = 0x01, kMonday = 0x02, kSaturday = 0x40, kEveryDay = 0x7F;

TEST_F(BoardTest, PowerOnTimesAreSentInUtc) {
  // POSIX zones count hours west of UTC, so "XST-1" is UTC+1. Monday 00:30 local becomes Sunday
  // 23:30 UTC. Saturday 22:00 in "EST5" becomes Sunday 03:00. The summer rule runs from day 1 at
  // 0:00 to day 365 at 25:00, so the offset is +2 all year.
  const ZoneCase cases[] = {
      {"XST-1", kMonday, 0, 30, kSunday, 23, 30},                // UTC+1
      {"XST-1", kSunday, 0, 30, kSaturday, 23, 30},              // back past Sunday
      {"EST5", kSaturday, 22, 0, kSunday, 3, 0},                 // UTC-5, on past Saturday
      {"IST-5:30", kMonday, 0, 10, kSunday, 18, 40},             // UTC+5:30
      {"XST-1XDT,J1/0,J365/25", kMonday, 1, 0, kSunday, 23, 0},  // summer time all year: UTC+2
      {"XST-1XDT,J1/0,J365/25", kEveryDay, 1, 59, kEveryDay, 23, 59},
      {"UTC0", kMonday | kSaturday, 7, 30, kMonday | kSaturday, 7, 30},
  };
  // All cases run in one test; SCOPED_TRACE names the zone and time of a failing one.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.zone + std::string(" ") + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute));
    UseZone(c.zone);
    KORR_AUTO_POWER_ON_HW local = OneItem(c.mask, c.hour, c.minute);
    ASSERT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&local); }), 0);
    KORR_AUTO_POWER_ON_HW sent = SentRecord();
    EXPECT_EQ(sent.count, 1);
    EXPECT_EQ(sent.enabled, 1);
    EXPECT_EQ(sent.items[0].weekdayMask, c.utcMask);
    EXPECT_EQ(sent.items[0].hour, c.utcHour);
    EXPECT_EQ(sent.items[0].minute, c.utcMinute);
  }
}

TEST_F(BoardTest, OnlyCountItemsAreConvertedAndTheScheduleIsSwitchedOn) {
  UseZone("XST-1");
  KORR_AUTO_POWER_ON_HW local = OneItem(kMonday, 8, 0);
  local.count = 2;
  local.items[1] = {15, 9, kSunday};
  local.items[2] = {45, 10, kSunday};  // past count: not sent
  ASSERT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&local); }), 0);
  KORR_AUTO_POWER_ON_HW sent = SentRecord();
  EXPECT_EQ(sent.count, 2);
  // In UTC+1, 08:00 becomes 07:00 and 09:15 becomes 08:15. Slot 2 lies past count, so its 10:45
  // Sunday is neither converted nor sent; the sent record is zero there.
  EXPECT_EQ(sent.items[0].hour, 7);
  EXPECT_EQ(sent.items[1].hour, 8);
  EXPECT_EQ(sent.items[1].minute, 15);
  EXPECT_EQ(sent.items[2].hour, 0);
  EXPECT_EQ(sent.items[2].weekdayMask, 0);
  // Without a serial controller, enabling the schedule takes two requests: the record goes first,
  // then command 0x5700 switches the schedule on.
  EXPECT_EQ(State("log"),
            "0xC1344B13 count=2 enabled=1\n"
            "0xC0884B01 code=0x5700 length=0 data=\n");
}

TEST_F(BoardTest, DisabledRecordIsSentUnchanged) {
  UseZone("EST5");
  KORR_AUTO_POWER_ON_HW local = OneItem(kSaturday, 22, 0);
  local.enabled = 0;
  ASSERT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&local); }), 0);
  KORR_AUTO_POWER_ON_HW sent = SentRecord();
  // A disabled record gets no time-zone conversion. It is sent byte for byte, and command 0x5701
  // switches the schedule off.
  EXPECT_EQ(memcmp(&sent, &local, sizeof(local)), 0);
  EXPECT_EQ(State("log"),
            "0xC1344B13 count=1 enabled=0\n"
            "0xC0884B01 code=0x5701 length=0 data=\n");
}

TEST_F(BoardTest, SerialControllerGetsTheScheduleSwitch) {
  WithSerialController();
  korr::platform::BoundPty line("/dev/ttyS1");
  ASSERT_TRUE(line.ok()) << line.error();
  KORR_AUTO_POWER_ON_HW record = OneItem(kEveryDay, 7, 30);
  ASSERT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&record); }), 0);
  EXPECT_EQ(line.ReadSent(std::chrono::milliseconds(500)), "s");
  record.enabled = 0;
  ASSERT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&record); }), 0);
  EXPECT_EQ(line.ReadSent(std::chrono::milliseconds(500)), "r");
  // With the serial controller, the switch goes over the line as "s" or "r". The device then logs
  // only the record requests.
  EXPECT_EQ(State("log"), "0xC1344B13 count=1 enabled=1\n0xC1344B13 count=1 enabled=0\n");
}

TEST_F(BoardTest, PowerOnFailures) {
  KORR_AUTO_POWER_ON_HW record = OneItem(kEveryDay, 7, 30);
  SetState("fail", "0xC1344B13\n");
  // A request listed in "fail" fails and is logged as failed. The -1 result shows up as exit code
  // 255.
  EXPECT_EQ(InChild([&] { return KORRExternalAutoPowerOnHWSet(&record); }), 255);
  EXPECT_EQ(State("log"), "0xC1344B13 failed\n");

  unlink(kDevice.c_str());
  // With the device missing, the call returns -1 directly in the test process.
  EXPECT_EQ(KORRExternalAutoPowerOnHWSet(&record), -1);
  EXPECT_EQ(KORRExternalAutoPowerOnHWSet(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

struct SerialCase {
  int code;
  std::string bytes;
};

TEST_F(BoardTest, SerialCommandBytes) {
  WithSerialController();
  korr::platform::BoundPty line("/dev/ttyS1");
  ASSERT_TRUE(line.ok()) << line.error();
  // Each code becomes the byte string below on the line. Some different codes give the same byte,
  // and an unlisted code such as 0x1234 sends a single NUL byte.
  const SerialCase cases[] = {
      {0x5700, "s"},
      {0x5701, "r"},
      {0x4002, "4"},
      {0x5101, "@"},
      {0x5205, "LA1"},
      {0x5207, "LA3"},
      {0x5301, "3"},
      {0x5302, "2"},
      {0x0812, "8"},
      {0x1001, "8"},
      {0x0901, ";"},
      {0x11FF, ";"},
      {0x1234, std::string(1, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(InChild([&] { return KORRUart2CommandWrite(c.code, 0, nullptr); }), 0);
    EXPECT_EQ(line.ReadSent(std::chrono::milliseconds(500)), c.bytes);
  }
  const char data[] = "ignored";
  // The data of 0x5500 is not sent. A negative length sends nothing, yet still returns 0.
  EXPECT_EQ(InChild([&] { return KORRUart2CommandWrite(0x5500, 7, data); }), 0);
  EXPECT_EQ(line.ReadSent(std::chrono::milliseconds(500)), "q");
  EXPECT_EQ(InChild([&] { return KORRUart2CommandWrite(0x5500, -1, data); }), 0);
  EXPECT_EQ(line.ReadSent(std::chrono::milliseconds(50)), "");
  // None of these calls touch the device, because all commands go over the serial line.
  EXPECT_EQ(State("log"), "") << "the device is not used";
}

TEST_F(BoardTest, SerialLineMissing) {
  WithSerialController();
  korr::testing::SyslogListener syslog;
  // The child exits 255 when "/dev/ttyS1" cannot be opened; the open error is logged with errno 2.
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x5700, 0, nullptr); }), 255);
  EXPECT_TRUE(syslog.Contains("open uart2 error, error=(2)No such file or directory"));
}

TEST_F(BoardTest, DeviceCommandWithoutSerialController) {
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x1234, 0, nullptr); }), 0);
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x5205, 3, "abc"); }), 0);
  const std::string big(200, 'x');
  EXPECT_EQ(InChild([&] { return KORRUart2CommandWrite(0x5206, 200, big.data()); }), 0);
  // A negative length is accepted and sends nothing; the log below holds no 0x5700 entry. A
  // positive length with null data fails instead.
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x5700, -1, "x"); }), 0);
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x5700, 2, nullptr); }), 255);
  std::string x127;
  for (int i = 0; i < 127; ++i) {
    x127 += "78";
  }
  // Data is logged as hex. The 200-byte block is cut to 127 bytes, so "78" appears 127 times.
  EXPECT_EQ(State("log"),
            "0xC0884B01 code=0x1234 length=0 data=\n"
            "0xC0884B01 code=0x5205 length=3 data=616263\n"
            "0xC0884B01 code=0x5206 length=200 data=" +
                x127 + "\n");

  SetState("fail", "0xC0884B01 -5\n");
  // A failure value in "fail" is returned as is: -5 gives exit code 251.
  EXPECT_EQ(InChild([] { return KORRUart2CommandWrite(0x5700, 0, nullptr); }), 256 - 5);
}

TEST_F(BoardTest, HardwareVersion) {
  char version[32];
  EXPECT_EQ(KORRHwVersionGet(version, sizeof(version)), -1);
  WriteFile("/proc/sys/kernel/korr_hw_version", "QX880tune-j1\n");
  ASSERT_EQ(KORRHwVersionGet(version, sizeof(version)), 0);
  // The text is cut at the first '-', so "QX880tune-j1\n" gives "QX880tune". Without a '-', the
  // newline is kept, as the next case shows.
  EXPECT_STREQ(version, "QX880tune");
  WriteFile("/proc/sys/kernel/korr_hw_version", "QX412\n");
  ASSERT_EQ(KORRHwVersionGet(version, sizeof(version)), 0);
  EXPECT_STREQ(version, "QX412\n");
  char tiny[4];
  ASSERT_EQ(KORRHwVersionGet(tiny, sizeof(tiny)), 0);
  // A small buffer truncates the text and still terminates it: 3 characters plus NUL.
  EXPECT_STREQ(tiny, "QX4");
  WriteFile("/proc/sys/kernel/korr_hw_version", "");
  EXPECT_EQ(KORRHwVersionGet(version, sizeof(version)), -1);
  EXPECT_EQ(KORRHwVersionGet(nullptr, 8), -1);
}

TEST_F(BoardTest, LanPortCount) {
  // With no configuration the count is 1. A kernel count of 0 is ignored, and a non-zero kernel
  // count overrides maxlanport.
  EXPECT_EQ(KORRLanPortNumGet(), 1);
  WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"2\"\n");
  EXPECT_EQ(KORRLanPortNumGet(), 2);
  WriteFile("/proc/sys/kernel/korr_internal_netif_num", "0\n");
  EXPECT_EQ(KORRLanPortNumGet(), 2);
  WriteFile("/proc/sys/kernel/korr_internal_netif_num", "4\n");
  EXPECT_EQ(KORRLanPortNumGet(), 4);
}

TEST_F(BoardTest, WakeOnLanSettings) {
  WriteFile("/etc/korrinfo.conf", "eth0_wol_options=\"g\"\neth1_wol_options=\"d\"\n");
  // Wake-on-LAN counts only when support_wol is "yes" and the interface's option is "g". A missing
  // interface or option gives 0.
  EXPECT_EQ(KORRNetWolIsEnabled("eth0"), 0) << "support_wol missing";
  WriteFile("/etc.defaults/korrinfo.conf", "support_wol=\"no\"\n");
  EXPECT_EQ(KORRNetWolIsEnabled("eth0"), 0);
  WriteFile("/etc.defaults/korrinfo.conf", "support_wol=\"yes\"\n");
  EXPECT_EQ(KORRNetWolIsEnabled("eth0"), 1);
  EXPECT_EQ(KORRNetWolIsEnabled("eth1"), 0);
  EXPECT_EQ(KORRNetWolIsEnabled("eth2"), 0);
  EXPECT_EQ(KORRNetWolIsEnabled(nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(BoardTest, SuperioEupBits) {
  SetState("superio", "04:FA=41\n");
  ASSERT_EQ(KORRExternalSuperioEupControl(1), 0);
  // Enabling sets bits 0x12: 0x41 | 0x12 = 0x53. Disabling clears them: 0xFF & ~0x12 = 0xED. All
  // other bits are kept.
  EXPECT_EQ(State("superio"), "04:FA=53\n");
  SetState("superio", "04:FA=FF\n");
  ASSERT_EQ(KORRExternalSuperioEupControl(0), 0);
  EXPECT_EQ(State("superio"), "04:FA=ED\n");

  korr::testing::SyslogListener syslog;
  SetState("fail", "0xC0034BD8 1\n");
  EXPECT_EQ(KORRExternalSuperioEupControl(1), -1);
  EXPECT_TRUE(syslog.Contains("superio read faild."));
  SetState("fail", "0xC0034BD9 1\n");
  EXPECT_EQ(KORRExternalSuperioEupControl(1), -1);
  EXPECT_TRUE(syslog.Contains("superio write faild."));
  // Neither failed request changes the register; it still holds the earlier 0xED.
  EXPECT_EQ(State("superio"), "04:FA=ED\n");
  unlink(kDevice.c_str());
  EXPECT_EQ(KORRExternalSuperioEupControl(1), -1);
  EXPECT_TRUE(syslog.Contains("open korrbios faild."));
}

struct EupCase {
  const char *name;
  int mode;
  bool wakeOnLan;
  const char *schedule;  // power schedule file, nullptr: none
  const char *before;
  const char *after;  // nullptr: not touched
};

TEST_F(BoardTest, EupFollowsWakeOnLanAndSchedule) {
  // The two entries differ only by the enabled bit: 25102110 - 8324894 = 16777216, which is 1 <<
  // 24.
  const char *enabledEntry = "[Power On schedule]\n25102110\n[Power Off schedule]\n";
  const char *disabledEntry = "[Power On schedule]\n8324894\n[Power Off schedule]\n";
  // Mode 2 never touches the bits, and wake-on-LAN on any port clears them even in mode 0. Mode 0
  // otherwise sets them. Mode 1 clears them only for an enabled power-on entry and sets them
  // otherwise.
  const EupCase cases[] = {
      {"mode 2 leaves the bits", 2, false, nullptr, "04:FA=00\n", nullptr},
      {"wake-on-LAN clears", 0, true, nullptr, "04:FA=FF\n", "04:FA=ED\n"},
      {"mode 0 sets", 0, false, enabledEntry, "04:FA=00\n", "04:FA=12\n"},
      {"a power-on time clears", 1, false, enabledEntry, "04:FA=FF\n", "04:FA=ED\n"},
      {"no enabled power-on sets", 1, false, disabledEntry, "04:FA=00\n", "04:FA=12\n"},
      {"no schedule file sets", 1, false, nullptr, "04:FA=00\n", "04:FA=12\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    korr::testing::ResetSandbox();
    WriteFile(kDevice, "");
    SetState("eup", std::to_string(c.mode));
    SetState("superio", c.before);
    // Two internal interfaces make eth1 a port whose wake-on-LAN option is checked.
    WriteFile("/proc/sys/kernel/korr_internal_netif_num", "2\n");
    if (c.wakeOnLan) {
      WriteFile("/etc.defaults/korrinfo.conf", "support_wol=\"yes\"\n");
      WriteFile("/etc/korrinfo.conf", "eth1_wol_options=\"g\"\n");
    }
    if (c.schedule != nullptr) {
      WriteFile(KORR_POWER_SCHED_FILE, c.schedule);
    }
    ASSERT_EQ(KORRExternalModifyEupStatus(), 0);
    EXPECT_EQ(State("superio"), c.after != nullptr ? c.after : c.before);
  }
}

TEST_F(BoardTest, EupFailures) {
  SetState("eup", "1");
  // Mode 1 with no LAN ports fails with KLIBC_ERR_OPERATION_FAILED.
  WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"0\"\n");
  EXPECT_EQ(KORRExternalModifyEupStatus(), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPERATION_FAILED);

  WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"1\"\n");
  // A directory in place of the schedule file makes the schedule unreadable, which fails the call.
  korr::testing::MakeDirs(KORR_POWER_SCHED_FILE);  // unreadable schedule
  EXPECT_EQ(KORRExternalModifyEupStatus(), -1);

  unlink(kDevice.c_str());
  EXPECT_EQ(KORRExternalModifyEupStatus(), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
}

// Every path, failing or not, closes what it opened.
TEST_F(BoardTest, NoDescriptorLeftOpen) {
  // Every path runs in one child so that descriptors left by any of them add up. A count of 0
  // means each path closed what it opened.
  int open = InChild([] {
    KORR_AUTO_POWER_ON_HW record = OneItem(kEveryDay, 7, 30);
    KORRExternalAutoPowerOnHWSet(&record);
    KORRUart2CommandWrite(0x5700, 0, nullptr);
    SetState("eup", "2");
    KORRExternalModifyEupStatus();
    SetState("eup", "1");
    KORRExternalModifyEupStatus();
    WriteFile("/etc.defaults/korrinfo.conf", "maxlanport=\"0\"\n");
    KORRExternalModifyEupStatus();
    SetState("fail", "0xC1344B13\n0xC0034BD8 1\n");
    KORRExternalAutoPowerOnHWSet(&record);
    KORRExternalSuperioEupControl(1);
    SetState("fail", "0xC0034BD9 1\n");
    KORRExternalSuperioEupControl(1);
    char version[8];
    WriteFile("/proc/sys/kernel/korr_hw_version", "");
    KORRHwVersionGet(version, sizeof(version));
    WriteFile("/proc/sys/kernel/korr_hw_version", "X-j\n");
    KORRHwVersionGet(version, sizeof(version));
    KORRLanPortNumGet();
    return DeviceDescriptors();
  });
  EXPECT_EQ(open, 0);
  // The last failing request appears in the log, which shows the child reached the end of the
  // sequence.
  EXPECT_NE(State("log").find("0xC0034BD9 failed"), std::string::npos) << "all paths ran";
}

TEST_F(BoardTest, BiosStandInAnswersTheOtherRequests) {
  int fd = KORRBiosOpen();
  ASSERT_GE(fd, 0);
  int support = -1;
  EXPECT_EQ(korr::platform::BiosIoctl(fd, korr::platform::kBiosEboxSupport, &support), 0);
  // The ebox support answer is 0 until the "ebox" state file holds 1.
  EXPECT_EQ(support, 0);
  SetState("ebox", "1\n");
  EXPECT_EQ(korr::platform::BiosIoctl(fd, korr::platform::kBiosEboxSupport, &support), 0);
  EXPECT_EQ(support, 1);
  SetState("clock", "5 42 23 1 14 12 26\n");
  unsigned char clock[7] = {};
  // The clock request returns the numbers of the "clock" state file as bytes, in file order.
  EXPECT_EQ(korr::platform::BiosIoctl(fd, korr::platform::kBiosClockGet, clock), 0);
  EXPECT_EQ(clock[0], 5);
  EXPECT_EQ(clock[1], 42);
  EXPECT_EQ(clock[2], 23);
  // An unknown request fails with ENOTTY.
  EXPECT_EQ(korr::platform::BiosIoctl(fd, 0xC0044B77, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

}  // namespace
