// The power schedule file and programming its power-on times into the board
// controller stand-in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korr/board.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/korrbios.h"

namespace {

using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::WriteFile;

// Every test here reads and writes this path.
const std::string kFile = KORR_POWER_SCHED_FILE;

class PowerScheduleTest : public korr::testing::SandboxTest {
 protected:
  // Detaches the read-only bind mount so that the next test gets a writable /etc again.
  void TearDown() override {
    if (readOnlyEtc_) {
      umount2("/etc", MNT_DETACH);
    }
  }
  void MakeEtcReadOnly() {
    // readOnlyEtc_ is set as soon as the bind mount exists. If the read-only remount then fails,
    // TearDown still removes the bind mount.
    ASSERT_EQ(mount("/etc", "/etc", nullptr, MS_BIND, nullptr), 0);
    readOnlyEtc_ = true;
    ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  // Names in /etc that start with the schedule file's name.
  static std::vector<std::string> ScheduleFiles() {
    std::vector<std::string> names;
    for (const auto &name : ListDir("/etc")) {
      // This is a prefix test, so a leftover temporary such as "power_sched.conf.<suffix>" is
      // counted next to the real file.
      if (name.rfind("power_sched.conf", 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }
  bool readOnlyEtc_ = false;
};

// Compares the records byte for byte, so the flag, mask, hour and minute must all match.
bool operator==(const KORR_AUTO_POWER_SCHED &a, const KORR_AUTO_POWER_SCHED &b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST_F(PowerScheduleTest, WithoutTheFileBothListsAreEmptyAndAWriteCreatesIt) {
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX];
  // With no file, both lists read as empty (0) instead of failing.
  EXPECT_EQ(KORRExternalAutoPowerConfGet(0, KORR_AUTO_POWER_MAX, entries), 0);
  EXPECT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), 0);

  const KORR_AUTO_POWER_SCHED off[] = {{1, 127, 7, 30}, {0, 0x3E, 23, 5}, {1, 1, 33, 70}};
  // Returns the number of entries in both lists after the write: here 0 on plus 3 off. Each entry
  // is stored as one decimal number of four bytes, most significant first. For example,
  // {1,127,7,30} becomes 1*2^24 + 127*2^16 + 7*2^8 + 30 = 25102110.
  ASSERT_EQ(KORRAutoPowerConfSet(1, 3, off), 3);
  EXPECT_EQ(ReadFile(kFile),
            "[Power On schedule]\n"
            "[Power Off schedule]\n"
            "25102110\n"
            "4069125\n"
            "16843014\n");  // hour 33 and minute 70 keep their low bits: 1:06
  // The file is created in place and no temporary copy is left in /etc or /tmp.
  EXPECT_EQ(ScheduleFiles(), std::vector<std::string>{"power_sched.conf"});
  EXPECT_FALSE(PathExists("/tmp/power_sched.conf.tmp"));

  ASSERT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), 3);
  EXPECT_TRUE(entries[0] == off[0]);
  EXPECT_TRUE(entries[1] == off[1]);
  // The stored third entry is 0x01010106 = 16843014, so it reads back with hour 1 and minute 6.
  EXPECT_TRUE((entries[2] == KORR_AUTO_POWER_SCHED{1, 1, 1, 6}));
  EXPECT_EQ(KORRExternalAutoPowerConfGet(0, KORR_AUTO_POWER_MAX, entries), 0);

  // A count above KORR_AUTO_POWER_MAX is rejected before any file work.
  EXPECT_EQ(KORRAutoPowerConfSet(0, KORR_AUTO_POWER_MAX + 1, entries), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(PowerScheduleTest, AWriteKeepsTheOtherList) {
  const KORR_AUTO_POWER_SCHED on[] = {{1, 2, 8, 0}, {1, 4, 9, 15}};
  const KORR_AUTO_POWER_SCHED off[] = {{1, 127, 22, 0}};
  ASSERT_EQ(KORRAutoPowerConfSet(0, 2, on), 2);
  // Writing the off list keeps the two on entries, so the total is 3. The next call replaces the
  // on list with {1,4,9,15} = 17041679 and keeps the off entry 25105920.
  ASSERT_EQ(KORRAutoPowerConfSet(1, 1, off), 3);
  ASSERT_EQ(KORRAutoPowerConfSet(0, 1, on + 1), 2);
  EXPECT_EQ(ReadFile(kFile),
            "[Power On schedule]\n"
            "17041679\n"
            "[Power Off schedule]\n"
            "25105920\n");
  // The mode is changed before the next write, which shows that a rewrite keeps the file's
  // existing mode.
  chmod(kFile.c_str(), 0640);
  // An empty off list with one on entry returns 1.
  ASSERT_EQ(KORRAutoPowerConfSet(1, 0, nullptr), 1);
  struct stat status {};
  ASSERT_EQ(stat(kFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "the file keeps its mode";
}

TEST_F(PowerScheduleTest, ReadingSkipsOtherLinesAndStopsAtTheNextSection) {
  // The On header with trailing spaces is still recognised. Blank, comment and non-numeric lines
  // are skipped, and only one of the two lines holding 25102110 counts. 16909060 = 0x01020304
  // gives {1,2,3,4}, and reading stops at the next header.
  WriteFile(kFile,
            "# power schedule\n"
            "[Power Off schedule]\n"
            "25105920\n"
            "[Power On schedule]  \n"
            "\n"
            "# comment\n"
            " 25102110\n"
            "25102110 trailing text\n"
            "x1\n"
            "16909060\n"
            "[Power Off schedule]\n"
            "25105920\n");
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX];
  ASSERT_EQ(KORRExternalAutoPowerConfGet(0, KORR_AUTO_POWER_MAX, entries), 2);
  EXPECT_TRUE((entries[0] == KORR_AUTO_POWER_SCHED{1, 127, 7, 30}));
  EXPECT_TRUE((entries[1] == KORR_AUTO_POWER_SCHED{1, 2, 3, 4}));
  // The max argument caps the count: only one entry is copied even though the section has two.
  ASSERT_EQ(KORRExternalAutoPowerConfGet(0, 1, entries), 1);
  // Only one off entry is read, although the file has two Off sections with the same value.
  ASSERT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), 1);
  EXPECT_TRUE((entries[0] == KORR_AUTO_POWER_SCHED{1, 127, 22, 0}));

  WriteFile(kFile, "[Power On schedule]\n25102110\n");
  // A file that exists but lacks the requested section fails with -1, unlike a missing file, which
  // gives 0.
  EXPECT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), -1);
  // A write brings the missing section back.
  ASSERT_EQ(KORRAutoPowerConfSet(1, 0, nullptr), 1);
  EXPECT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), 0);
}

TEST_F(PowerScheduleTest, AnUnreadableOtherListFailsTheWrite) {
  // The link points at its own name, so opening it loops.
  ASSERT_EQ(symlink("power_sched.conf", kFile.c_str()), 0);  // ELOOP
  const KORR_AUTO_POWER_SCHED on[] = {{1, 2, 8, 0}};
  KORR_AUTO_POWER_SCHED entries[KORR_AUTO_POWER_MAX];
  EXPECT_EQ(KORRExternalAutoPowerConfGet(1, KORR_AUTO_POWER_MAX, entries), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  // A write must first read the list it keeps, so failing to read the off list fails the whole
  // write.
  EXPECT_EQ(KORRAutoPowerConfSet(0, 1, on), -1);
  struct stat status {};
  ASSERT_EQ(lstat(kFile.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "left as it was";
  // Only the link remains and no temporary file was left behind.
  EXPECT_EQ(ScheduleFiles().size(), 1u);
}

TEST_F(PowerScheduleTest, AFailedWriteLeavesTheFileAlone) {
  const KORR_AUTO_POWER_SCHED on[] = {{1, 2, 8, 0}};
  ASSERT_EQ(KORRAutoPowerConfSet(0, 1, on), 1);
  const std::string before = ReadFile(kFile);
  MakeEtcReadOnly();
  // /etc is now read-only, so the write fails. Both the file's content and the absence of a stray
  // temporary show that the old file was never replaced or truncated.
  EXPECT_EQ(KORRAutoPowerConfSet(1, 1, on), -1);
  EXPECT_EQ(ReadFile(kFile), before);
  EXPECT_EQ(ScheduleFiles().size(), 1u);
}

// The old fixed temporary "/tmp/power_sched.conf.tmp" is not used: a link
// planted there leads nowhere.
TEST_F(PowerScheduleTest, PlantedTemporaryIsIgnored) {
  WriteFile("/etc/shadow-copy", "untouched");
  // If the writer used this path, the write would go through the link into /etc/shadow-copy.
  ASSERT_EQ(symlink("/etc/shadow-copy", "/tmp/power_sched.conf.tmp"), 0);
  const KORR_AUTO_POWER_SCHED on[] = {{1, 2, 8, 0}};
  ASSERT_EQ(KORRAutoPowerConfSet(0, 1, on), 1);
  EXPECT_EQ(ReadFile("/etc/shadow-copy"), "untouched");
}

TEST(AutoPowerSchedByteGet, SplitsMostSignificantFirst) {
  // Byte index 0 is the most significant byte of 0x017F071E.
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, 0), 1);
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, 1), 127);
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, 2), 7);
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, 3), 30);
  // An index outside 0..3 gives 0.
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, 4), 0);
  EXPECT_EQ(AutoPowerSchedByteGet(25102110, -1), 0);
  // -1 has every bit set, so its top byte reads as 255.
  EXPECT_EQ(AutoPowerSchedByteGet(-1, 0), 255);
}

// Whether the model has the serial controller is cached per process: the
// programming runs in a child process (RunInChild).

KORR_AUTO_POWER_ON_HW SentPowerRecord() {
  // Reads the power-on record sent to the board from its state file. The file must be exactly the
  // size of the record.
  KORR_AUTO_POWER_ON_HW record{};
  std::string bytes = ReadFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "poweron"));
  EXPECT_EQ(bytes.size(), sizeof(record));
  // Copies at most one record, so a short file leaves the remaining fields zero.
  memcpy(&record, bytes.data(), bytes.size() < sizeof(record) ? bytes.size() : sizeof(record));
  return record;
}

class PowerOnProgramTest : public PowerScheduleTest {
 protected:
  void SetUp() override {
    PowerScheduleTest::SetUp();
    // Pins local time to UTC so that the programmed times do not depend on the host's time zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    WriteFile(KORR_BIOS_DEVICE, "");
    // Sets the starting register and EuP state so each test can check whether programming changed
    // them.
    WriteFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "superio"), "04:FA=00\n");
    WriteFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "eup"), "1");
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    PowerScheduleTest::TearDown();
  }
};

TEST_F(PowerOnProgramTest, EnabledEntriesInListOrder) {
  const KORR_AUTO_POWER_SCHED on[] = {{0, 1, 1, 1}, {1, 2, 8, 0}, {0, 4, 3, 3}, {1, 127, 22, 45}};
  // Only the second and fourth entries have the enabled flag set to 1.
  ASSERT_EQ(KORRAutoPowerConfSet(0, 4, on), 4);
  ASSERT_EQ(RunInChild([] { return KORRExternalAutoPowerOnSet(); }), 0);
  KORR_AUTO_POWER_ON_HW sent = SentPowerRecord();
  // Enabled entries are sent in list order, and the disabled ones are dropped rather than sent as
  // gaps.
  EXPECT_EQ(sent.count, 2);
  EXPECT_EQ(sent.enabled, 1);
  EXPECT_EQ(sent.items[0].minute, 0);
  EXPECT_EQ(sent.items[0].hour, 8);
  EXPECT_EQ(sent.items[0].weekdayMask, 2);
  EXPECT_EQ(sent.items[1].minute, 45);
  EXPECT_EQ(sent.items[1].hour, 22);
  EXPECT_EQ(sent.items[1].weekdayMask, 127);
  // Slots after the last sent entry stay zero.
  EXPECT_EQ(sent.items[2].weekdayMask, 0);
  EXPECT_EQ(ReadFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "superio")), "04:FA=00\n")
      << "a power-on time keeps standby power (EuP bits cleared)";
}

TEST_F(PowerOnProgramTest, NoEnabledEntry) {
  const KORR_AUTO_POWER_SCHED on[] = {{0, 1, 1, 1}};
  ASSERT_EQ(KORRAutoPowerConfSet(0, 1, on), 1);
  ASSERT_EQ(RunInChild([] { return KORRExternalAutoPowerOnSet(); }), 0);
  KORR_AUTO_POWER_ON_HW sent = SentPowerRecord();
  EXPECT_EQ(sent.count, 0);
  EXPECT_EQ(sent.enabled, 0);
  // With no enabled entry, the record is sent disabled and register 04:FA is rewritten from 00 to
  // 12.
  EXPECT_EQ(ReadFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "superio")), "04:FA=12\n");
}

TEST_F(PowerOnProgramTest, Failures) {
  korr::testing::SyslogListener syslog;
  // The failure value written here makes the board call fail. The child then logs the message and
  // exits with 255.
  WriteFile(korr::platform::BiosStateFile(KORR_BIOS_DEVICE, "fail"), "0xC1344B13\n");
  EXPECT_EQ(RunInChild([] { return KORRExternalAutoPowerOnSet(); }), 255);
  EXPECT_TRUE(syslog.Contains("set auto poweron fail"));

  // This file has no On section, so reading the on list fails, and that run also ends with 255.
  WriteFile(kFile, "[Power Off schedule]\n");
  EXPECT_EQ(RunInChild([] { return KORRExternalAutoPowerOnSet(); }), 255);
}

}  // namespace
