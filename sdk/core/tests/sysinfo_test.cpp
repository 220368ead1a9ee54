// System information keys and capability tests: key writes under the
// system-information lock, capability answers and their per-process caches,
// and the serial line set-up.
#include "korr/sysinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "lock_fixture.h"
#include "platform/clock.h"

namespace {

using korr::testing::HoldingProcess;
using korr::testing::ListDir;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::WriteFile;

// File written by KLIBCINFOSetKeyValue and KLIBCINFORemoveKey; kDefaults below is the file the
// KLIBCSupport* and KLIBCIsPlugmere calls answer from.
constexpr char kInfo[] = "/etc/korrinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/korrinfo.conf";

// Taken by another process (HoldingProcess): the system information lock,
// exclusively.
bool TakeInfoLock() {
  // True only when the lock call returns 0, so a HoldingProcess reports holding() only if it
  // really got the lock.
  return KLIBCFileLock(0x806, 0) == 0;
}

using SysInfoTest = korr::core_tests::LockingTest;

// A key already present is replaced where it stands and a new key is appended at the end, each
// value written inside double quotes.
TEST_F(SysInfoTest, SetKeyValueWritesQuotedValuesAndReleasesTheLock) {
  WriteFile(kInfo, "hostname=\"kxm\"\ntimezone=\"UTC\"\n");
  EXPECT_EQ(KLIBCINFOSetKeyValue("timezone", "Europe/Berlin"), 0);
  EXPECT_EQ(KLIBCINFOSetKeyValue("ntp_server", "pool"), 0);
  EXPECT_EQ(ReadFile(kInfo), "hostname=\"kxm\"\ntimezone=\"Europe/Berlin\"\nntp_server=\"pool\"\n");

  // The lock is free again for another process.
  HoldingProcess holder(TakeInfoLock);
  // Succeeds only if both writes above let go of the lock; a write that kept it would leave the
  // other process without it.
  EXPECT_TRUE(holder.holding());
}

TEST_F(SysInfoTest, SetKeyValueGivesUpWhileAnotherProcessHoldsTheLock) {
  const std::string before = "hostname=\"kxm\"\n";
  WriteFile(kInfo, before);
  HoldingProcess holder(TakeInfoLock);
  // Asserted, not expected: if the other process did not hold the lock, the failures checked below
  // would prove nothing.
  ASSERT_TRUE(holder.holding());

  // The call gives up at once with KLIBC_ERR_LOCK_FAILED rather than waiting for the holder; the
  // file stays byte for byte as it was.
  EXPECT_EQ(KLIBCINFOSetKeyValue("hostname", "other"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  EXPECT_EQ(KLIBCINFORemoveKey("hostname"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  EXPECT_EQ(ReadFile(kInfo), before);
}

TEST_F(SysInfoTest, FailedWriteLeavesTheFileAndReleasesTheLock) {
  const std::string before = "hostname=\"kxm\"\n";
  WriteFile(kInfo, before);
  // A newline in the key or in the value is refused, so one call can never write more than one
  // line ("a\nevil=1" would otherwise add a key evil).
  EXPECT_EQ(KLIBCINFOSetKeyValue("bad\nkey", "x"), -1);
  EXPECT_EQ(KLIBCINFOSetKeyValue("hostname", "a\nevil=1"), -1);
  EXPECT_EQ(ReadFile(kInfo), before);
  // rfind(prefix, 0) == 0 tests for a name starting with "korrinfo.conf.", so no partly written
  // copy may be left beside the file after a refused write.
  for (const std::string &name : ListDir("/etc"))
    EXPECT_NE(name.rfind("korrinfo.conf.", 0), 0u) << name;
  HoldingProcess holder(TakeInfoLock);
  EXPECT_TRUE(holder.holding());
}

// Each null argument fails with -1 and KLIBC_ERR_BAD_PARAMETERS instead of touching the file.
TEST_F(SysInfoTest, NullArgumentsAreRefused) {
  EXPECT_EQ(KLIBCINFOSetKeyValue(nullptr, "x"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCINFOSetKeyValue("x", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCINFORemoveKey(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// Every line of a duplicated key is removed and counted (2 here); removing a key that is absent
// returns 0 and leaves the file unchanged.
TEST_F(SysInfoTest, RemoveKeyCountsTheRemovedLines) {
  WriteFile(kInfo, "a=\"1\"\nb=\"2\"\na=\"3\"\n");
  EXPECT_EQ(KLIBCINFORemoveKey("a"), 2);
  EXPECT_EQ(ReadFile(kInfo), "b=\"2\"\n");
  EXPECT_EQ(KLIBCINFORemoveKey("a"), 0);
  EXPECT_EQ(ReadFile(kInfo), "b=\"2\"\n");
}

// The value must be the whole word yes in any case, quoted or not: "yesno" gives 0, as do an empty
// value, a missing key and a null key.
TEST_F(SysInfoTest, SupportGetAcceptsYesInAnyCaseOnly) {
  WriteFile(kDefaults,
            "upper=\"YES\"\nmixed=\"Yes\"\nlower=yes\nlonger=\"yesno\"\nno=\"no\"\n"
            "empty=\"\"\n");
  const std::pair<const char *, int> cases[] = {
      {"upper", 1}, {"mixed", 1}, {"lower", 1},   {"longer", 0},
      {"no", 0},    {"empty", 0}, {"missing", 0},
  };
  for (const auto &[key, expected] : cases)
    EXPECT_EQ(KLIBCSupportGet(key), expected) << key;
  EXPECT_EQ(KLIBCSupportGet(nullptr), 0);
}

TEST_F(SysInfoTest, DualHeadAcceptsAnyCase) {
  WriteFile(kDefaults, "support_dual_head=\"YES\"\n");
  EXPECT_EQ(KLIBCSupportDualHead(), 1);
  WriteFile(kDefaults, "support_dual_head=\"no\"\n");
  EXPECT_EQ(KLIBCSupportDualHead(), 0);
  WriteFile(kDefaults, "");
  EXPECT_EQ(KLIBCSupportDualHead(), 0);
}

// Each check runs in a child process so the answer kept by one process cannot leak into the next
// check. "Yes" gives 0, so only the exact lower-case word counts.
TEST_F(SysInfoTest, Uart2WantsExactlyYesAndKeepsItsFirstAnswer) {
  WriteFile(kDefaults, "supportuart2=\"Yes\"\n");
  EXPECT_EQ(RunInChild([] { return KLIBCSupportUart2(); }), 0);
  WriteFile(kDefaults, "supportuart2=\"yes\"\n");
  EXPECT_EQ(RunInChild([] {
              int first = KLIBCSupportUart2();
              WriteFile(kDefaults, "supportuart2=\"no\"\n");
              // Both answers packed into one number: 11 means the second call still answered 1
              // after the file said "no", showing the first answer is kept.
              return first * 10 + KLIBCSupportUart2();
            }),
            11);
}

TEST_F(SysInfoTest, PlugmereIsCached) {
  WriteFile(kDefaults, "plugmere=\"yes\"\n");
  // 11 again shows the second call ignores the rewritten file and returns the first answer.
  EXPECT_EQ(RunInChild([] {
              int first = KLIBCIsPlugmere();
              WriteFile(kDefaults, "plugmere=\"no\"\n");
              return first * 10 + KLIBCIsPlugmere();
            }),
            11);
}

struct ProgramCase {
  const char *value;  // nullptr: key absent
  int expected;
};

TEST_F(SysInfoTest, RaidAndUbifsAskTheKeyValueProgram) {
  // "yes_with_more" gives 1 while "YES" gives 0, so the answer is case-sensitive and accepts a
  // value that starts with yes.
  const ProgramCase cases[] = {
      {"yes", 1}, {"yes_with_more", 1}, {"YES", 0}, {"no", 0}, {"", 0}, {nullptr, 0},
  };
  korr::testing::PlaceProgram("/bin/get_key_value", korr::testing::StandInProgram("get_key_value"));
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "absent");
    // "other=1" keeps the file non-empty even in the case where the key is absent.
    std::string text = "other=1\n";
    if (c.value != nullptr) {
      text += std::string("supportraid=\"") + c.value + "\"\n";
      text += std::string("support_ubifs_volume=\"") + c.value + "\"\n";
    }
    WriteFile(kDefaults, text);
    // A fresh child per call and case, so no answer kept from an earlier case decides this one.
    EXPECT_EQ(RunInChild([] { return KLIBCSupportRaid(); }), c.expected);
    EXPECT_EQ(RunInChild([] { return KLIBCSupportUbifsVolume(); }), c.expected);
  }
}

TEST_F(SysInfoTest, ProgramTestsKeepTheirFirstAnswer) {
  korr::testing::PlaceProgram("/bin/get_key_value", korr::testing::StandInProgram("get_key_value"));
  WriteFile(kDefaults, "supportraid=\"yes\"\nsupport_ubifs_volume=\"yes\"\n");
  EXPECT_EQ(RunInChild([] {
              int first = KLIBCSupportRaid() + KLIBCSupportUbifsVolume();
              WriteFile(kDefaults, "supportraid=\"no\"\n");
              // 22: both calls answered 1 before the rewrite and still do after it.
              return first * 10 + KLIBCSupportRaid() + KLIBCSupportUbifsVolume();
            }),
            22);
}

TEST_F(SysInfoTest, MissingKeyValueProgramMeansNotSupported) {
  WriteFile(kDefaults, "supportraid=\"yes\"\n");
  // No program is placed at /bin/get_key_value here, so even a yes value gives 0.
  EXPECT_EQ(RunInChild([] { return KLIBCSupportRaid(); }), 0);
}

TEST_F(SysInfoTest, SerialPortSetupMakesA9600BaudRawLine) {
  // An invalid descriptor is refused with -1.
  EXPECT_EQ(KLIBCSerialPortSetup(-1), -1);

  // A pseudo-terminal pair gives a real terminal device to configure without serial hardware;
  // O_NOCTTY keeps it from becoming the test's controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int line = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(line, 0);

  EXPECT_EQ(KLIBCSerialPortSetup(line), 0);
  struct termios settings;
  ASSERT_EQ(tcgetattr(line, &settings), 0);
  EXPECT_EQ(cfgetispeed(&settings), B9600);
  EXPECT_EQ(cfgetospeed(&settings), B9600);
  // 8 data bits, no parity, one stop bit and no hardware flow control.
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // The receiver is on and modem control lines are ignored.
  EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  // Raw input: no line editing, no echo, and no signals from control characters.
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  close(line);
  close(master);
}

}  // namespace
