// The updater's entry: reboot name, options and usage, the boot-phase mode
// and the disk check, through UpdaterMain and through the real program.
#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kProgressStart[] = "A:0:      ";
constexpr char kProgressBadOption[] = "A:-21:      ";

// Each routine of the test tables appends its name here, so the parent can read what ran in a
// child after the child has exited; within one test the file keeps growing across runs until it is
// removed.
constexpr char kCallsFile[] = "/tmp/calls";
// Set in the parent before RunMain; fork gives the child a copy, so the routine of that row index
// returns -1 (gFailing) or throws (gThrowing); -1 matches no row.
int gFailing = -1;
int gThrowing = -1;

// The entry runs in a child process (see RunMain), so the routines of the
// test tables record their names in a file, one a line.
void RecordCall(const std::string &name) {
  FILE *file = fopen(kCallsFile, "a");
  if (file != nullptr) {
    fprintf(file, "%s\n", name.c_str());
    fclose(file);
  }
}

// Reads the calls back in order; an absent file (nothing recorded yet) gives an empty list.
std::vector<std::string> Calls() {
  std::vector<std::string> calls;
  if (!PathExists(kCallsFile)) {
    return calls;
  }
  const std::string text = ReadFile(kCallsFile);
  size_t start = 0;
  // Splits on each newline; RecordCall ends every name with one, so no name is dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    calls.push_back(text.substr(start, end - start));
  }
  return calls;
}

// Each instantiation is its own function with its row number built in, so the tables get distinct
// routines that name themselves, e.g. ConfigRow<3> records "config3".
template <int Row>
int ConfigRow() {
  RecordCall("config" + std::to_string(Row));
  if (Row == gThrowing) {
    throw std::runtime_error("a routine that throws");
  }
  return Row == gFailing ? -1 : 0;
}
template <int Row>
int MigrationRow() {
  RecordCall("migration" + std::to_string(Row));
  return 0;
}

constexpr uint32_t kDriverService = CONFIG_EVENT_BEFORE_SERVICE_START;
constexpr uint32_t kDriverNetwork = CONFIG_EVENT_BEFORE_NETWORK_START;

// Rows are {build, routine, event}, ended by a null routine. Per the boot-phase cases, a row with
// build 0 runs on any version, and other rows run when their build is at or above the version
// file's build: on 4000, rows 4000 and 4001 run but 3999 does not.
const CONFIG_UPDATE_ITEM kConfigTable[] = {
    {0, ConfigRow<0>, kDriverService},    {4000, ConfigRow<1>, kDriverService},
    {3999, ConfigRow<2>, kDriverService}, {4001, ConfigRow<3>, kDriverService},
    {4500, ConfigRow<4>, kDriverNetwork}, {0, nullptr, CONFIG_EVENT_ALL},
};
// Both migration rows have build 0, so whether they run depends only on the event.
const CONFIG_UPDATE_ITEM kMigrationTable[] = {
    {0, MigrationRow<0>, kDriverNetwork},
    {0, MigrationRow<1>, kDriverService},
    {0, nullptr, CONFIG_EVENT_ALL},
};

// The result the reboot replacement returns; -1 shows up as exit status 255.
int gRebootResult = 0;
bool gRebootThrows = false;
int RecordReboot(const char *name) {
  RecordCall(std::string("reboot ") + name);
  if (gRebootThrows) {
    throw std::bad_alloc();
  }
  return gRebootResult;
}

// The setup UpdaterMain takes: both tables and the reboot routine.
const UpdaterSetup kTestSetup = {kConfigTable, kMigrationTable, RecordReboot};

// UpdaterMain with the test tables, in a child process: the SDK caches its
// capability answers for the life of a process, and this one must never ask.
// The result as an exit status (-1 is 255).
int RunMain(std::vector<std::string> args) {
  // Flushes stdio so text still buffered in the parent is not written a second time by the child.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (std::string &arg : args) {
      // args is taken by value, so these writable pointers stay valid in the child until _exit.
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // _exit skips the child's exit handlers; the exit status keeps only the low byte, so a result
    // of -1 reads as 255.
    _exit(UpdaterMain(static_cast<int>(args.size()), argv.data(), kTestSetup));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1000 lies outside 0..255, so a child ended by a signal never matches an expected result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

// Runs the built program; its exit status, with its standard output in *out.
int RunProgram(const std::string &args, std::string *out) {
  const std::string command = BuildDir() + "/bin/updater " + args;
  // popen runs the line through the shell, so arguments may carry shell quoting, as with 'all '
  // below.
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out->append(buffer, n);
  }
  const int status = pclose(pipe);
  // -1 when the shell did not exit normally, the same value as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DriverTest : public UpdateTest {
 protected:
  // Each test starts from a fresh installed system with no failing, throwing or throwing-reboot
  // routine.
  void SetUp() override {
    SandboxTest::SetUp();  // a fresh sandbox: the installed system's files go on it
    InstalledSystem();
    gFailing = -1;
    gThrowing = -1;
    gRebootThrows = false;
  }
  // The tree of an installed system, unless a test says otherwise.
  static void InstalledSystem() {
    PlaceProgram("/bin/get_key_value", StandInProgram("get_key_value"));
    WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\n");
    // The presence of /initrd is what the disk-check tests treat as an installed system;
    // DiskCheckTest removes it for an installer.
    MakeDirs("/initrd");
  }
};

TEST_F(DriverTest, HelpPrintsTheUsage) {
  std::string out;
  EXPECT_EQ(RunProgram("-h", &out), 0);
  const std::string usage =
      "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
      "file]] [-d vol]\n"
      " -g: for group update\n"
      " -c: Do configuration upgrade\n"
      " -p: version file path for '-c' option \n"
      " -v: specify an avaible volume for upgrade task.\n"
      " -x: decompress hda1.tgz to KorrUpgrade.tar, default to mv hda1.tgz to KorrUpgrade.tar.gz\n"
      " -d: specify an upgr@der path and check version of system on disk.\n";
  // The output must hold more than the usage: a first line comes before it.
  ASSERT_GT(out.size(), usage.size());
  EXPECT_EQ(out.substr(out.find('\n') + 1), usage);  // after the banner line
  EXPECT_EQ(ReadFile("/tmp/update.progress"), kProgressStart);
  EXPECT_NE(ReadFile("/var/log/korrupdate.log").find("\tStart of the update...\n"),
            std::string::npos);
}

// Both a full path and a bare name of reboot run only the reboot routine, which receives that
// name.
TEST_F(DriverTest, RebootNameRunsTheReplacementOnly) {
  EXPECT_EQ(RunMain({"/sbin/reboot", "-z"}), 0);
  EXPECT_EQ(RunMain({"reboot"}), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"reboot /sbin/reboot", "reboot reboot"}));
  gRebootResult = -1;  // could not power off
  // The replacement's -1 becomes the exit status 255.
  EXPECT_EQ(RunMain({"reboot"}), 255);
  gRebootResult = 0;
  // Unlike the help run, none of these runs wrote the progress file.
  EXPECT_FALSE(PathExists("/tmp/update.progress"));  // nothing of the updater ran

  for (const char *name : {"reboot.bak", "/sbin/reboot/", "/sbin/xreboot", "rebootx"}) {
    EXPECT_FALSE(UpdaterIsRebootName(name)) << name;
  }
  // A name that is not the reboot name runs the updater itself, so the call count stays at 3.
  EXPECT_EQ(RunMain({"/sbin/reboot.bak", "-h"}), 0);
  EXPECT_EQ(Calls().size(), 3U);
}

struct BadOptionCase {
  std::vector<std::string> args;
  const char *logged;
};

// Each value is one character longer than its accepted counterpart in OptionValuesThatFitAreTaken
// (32 against 31 for -v, 64 against 63 for -c, and so on); a missing value is logged as [?].
const BadOptionCase kBadOptionCases[] = {
    {{"updater", "-z"}, "updater: invalid option [z]"},
    {{"updater", "-v"}, "updater: invalid option [?]"},
    {{"updater", "-g", "-c"}, "updater: invalid option [?]"},
    // Path values: absolute, no "..", whole in their buffers.
    {{"updater", "-v", "volume1"}, "updater: invalid option [v]"},
    {{"updater", "-v", "/volume1/../etc"}, "updater: invalid option [v]"},
    {{"updater", "-r", "/.."}, "updater: invalid option [r]"},
    {{"updater", "-v", "/" + std::string(31, 'v')}, "updater: invalid option [v]"},
    {{"updater", "-d", "/volume1/" + std::string(23, 'd')}, "updater: invalid option [d]"},
    {{"updater", "-c", std::string(64, 'c'), "-p", "/etc/v"}, "updater: invalid option [c]"},
    {{"updater", "-c", "all", "-p", "/" + std::string(127, 'p')}, "updater: invalid option [p]"},
};

// Lets gtest print a case by its command line.
void PrintTo(const BadOptionCase &c, std::ostream *out) {
  for (const std::string &arg : c.args) {
    *out << arg << ' ';
  }
}

// Each bad option line is a test of its own, on a fresh installed system.
class DriverBadOptionTest : public DriverTest,
                            public ::testing::WithParamInterface<BadOptionCase> {};

TEST_P(DriverBadOptionTest, BadOptionsEndWithMinus21) {
  const BadOptionCase &c = GetParam();
  SyslogListener syslog;
  EXPECT_EQ(RunMain(c.args), 255) << c.args.back();
  // A bad option still leaves the progress file, holding -21.
  EXPECT_EQ(ReadFile("/tmp/update.progress"), kProgressBadOption) << c.args.back();
  EXPECT_TRUE(syslog.Contains(c.logged)) << c.logged;
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverBadOptionTest, ::testing::ValuesIn(kBadOptionCases));

// The same refusal holds in the built program: -21 as an exit status is 255.
TEST_F(DriverTest, BadOptionsEndWithMinus21InTheProgram) {
  std::string out;
  EXPECT_EQ(RunProgram("-z", &out), 255);
}

TEST_F(DriverTest, OptionValuesThatFitAreTaken) {
  std::vector<std::string> args = {"updater", "-g",
                                   "-x",      "-s",
                                   "-v",      "/" + std::string(30, 'v'),
                                   "-c",      std::string(63, 'c'),
                                   "-p",      "/" + std::string(126, 'p'),
                                   "-r",      "/volume2/a..b/."};
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  UpdaterOptions options;
  // Parsing only; no routine runs and nothing is written.
  ASSERT_EQ(UpdaterOptionsParse(static_cast<int>(args.size()), argv.data(), &options), 0);
  EXPECT_TRUE(options.groupUpdate && options.alwaysUnpack && options.closeWithS);
  EXPECT_TRUE(options.repair && options.configUpdate && !options.diskCheck);
  // -r comes after -v and overwrites the volume; "a..b" and "." pass, since only a whole ".."
  // component is refused.
  EXPECT_STREQ(options.volume, "/volume2/a..b/.");
  EXPECT_EQ(std::string(options.event), std::string(63, 'c'));
  EXPECT_EQ(std::string(options.versionFile), "/" + std::string(126, 'p'));
}

struct BootPhaseCase {
  const char *version;  // content of the version file, NULL for none
  const char *event;
  int result;
  std::vector<std::string> calls;
};

// "all" runs the rows of both events. An event that does not match exactly ("all " with its
// trailing space), a build of 0, a version file without a build number or a missing version file
// refuse the run before any row.
const BootPhaseCase kBootPhaseCases[] = {
    // Rows at and above the build run; the one below does not.
    {"buildnumber=\"4000\"\n",
     "before_service_start",
     0,
     {"config0", "config1", "config3", "migration1"}},
    {"buildnumber=\"4001\"\n", "before_service_start", 0, {"config0", "config3", "migration1"}},
    {"buildnumber=\"4000\"\n", "before_network_start", 0, {"config4", "migration0"}},
    {"buildnumber=\"4501\"\n", "before_network_start", 0, {"migration0"}},
    {"buildnumber=\"3999\"\n",
     "all",
     0,
     {"config0", "config1", "config2", "config3", "config4", "migration0", "migration1"}},
    {"buildnumber=\"5000\"\n", "all", 0, {"config0", "migration0", "migration1"}},
    // Refused before any row runs.
    {"buildnumber=\"4000\"\n", "all ", -1, {}},
    {"buildnumber=\"0\"\n", "all", -1, {}},
    {"majorversion=\"5\"\n", "all", -1, {}},
    {nullptr, "all", -1, {}},
};

void PrintTo(const BootPhaseCase &c, std::ostream *out) {
  *out << "-c '" << c.event << "' on " << (c.version != nullptr ? c.version : "no version file");
}

// Each version and event is a test of its own, on a fresh installed system.
class DriverBootPhaseTest : public DriverTest,
                            public ::testing::WithParamInterface<BootPhaseCase> {};

TEST_P(DriverBootPhaseTest, BootPhaseRunsTheRowsOfTheEventFromBothTables) {
  const BootPhaseCase &c = GetParam();
  if (c.version != nullptr) {
    WriteFile("/etc/VERSION.old", c.version);
  }
  // c.result & 0xff turns -1 into the 255 an exit status shows.
  EXPECT_EQ(RunMain({"updater", "-c", c.event, "-p", "/etc/VERSION.old"}), c.result & 0xff)
      << c.event;
  // Each parameter gets a fresh sandbox, so the calls file holds only this run.
  EXPECT_EQ(Calls(), c.calls) << c.event << " " << (c.version ? c.version : "");
  EXPECT_EQ(ReadFile("/tmp/update.progress"), kProgressStart);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverBootPhaseTest, ::testing::ValuesIn(kBootPhaseCases));

TEST_F(DriverTest, BootPhaseFailures) {
  WriteFile("/etc/VERSION.old", "buildnumber=\"4000\"\n");
  // A failing routine fails the run, but every row still runs.
  gFailing = 0;
  // Row 0 returns -1, yet rows 1 and 3 and migration row 1 still run after it.
  EXPECT_EQ(RunMain({"updater", "-c", "before_service_start", "-p", "/etc/VERSION.old"}), 255);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"config0", "config1", "config3", "migration1"}));
  // An exception ends the mode with its failure result, not with an abort.
  RemoveTree(kCallsFile);
  gFailing = -1;
  // Row 1 throws right after recording its name, so row 3 and the migration row never run.
  gThrowing = 1;
  EXPECT_EQ(RunMain({"updater", "-c", "before_service_start", "-p", "/etc/VERSION.old"}), 255);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"config0", "config1"}));
  gThrowing = -1;
  gRebootThrows = true;
  // A reboot routine that throws also ends with 255.
  EXPECT_EQ(RunMain({"/sbin/reboot"}), 255);
  gRebootThrows = false;
  // Without -p there is no version file to read.
  RemoveTree(kCallsFile);
  EXPECT_EQ(RunMain({"updater", "-c", "all"}), 255);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DriverTest, ProgramRunsTheBootPhaseWithItsOwnTables) {
  // A build above every row's build: only the rows of every pass run.
  WriteFile("/etc/VERSION.old", "buildnumber=\"99999\"\n");
  korr::updater_tests::WriteUnitTimeZone();
  std::string out;
  EXPECT_EQ(RunProgram("-c before_service_start -p /etc/VERSION.old", &out), 0);
  EXPECT_EQ(ReadFile("/tmp/update.progress"), kProgressStart);
  // With the program's own tables the run is refused for the trailing space, as in the table
  // cases.
  EXPECT_EQ(RunProgram("-c 'all ' -p /etc/VERSION.old", &out), 255);
  EXPECT_EQ(RunProgram("-c all", &out), 255);
}

// Runs the -d check in an installer environment: fake /bin/mount and /bin/umount whose calls and
// exit codes the tests control, an upgrade at build 5000 in /upgr@de, and the disk's root under
// /tmpRoot.
class DiskCheckTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    RemoveTree("/initrd");  // an installer environment
    mount_ = std::make_unique<FakeProgram>("/bin/mount");
    umount_ = std::make_unique<FakeProgram>("/bin/umount");
    WriteFile("/upgr@de/VERSION",
              "unique=\"korr_x86_ds\"\nmajorversion=5\nminorversion=2\nbuildphase=1\n"
              "buildnumber=5000\nextractsize=1\npackageextractsize=1\nindexdbextractsize=1\n"
              "korrhdpackimgextractsize=1\n");
    WriteFile("/tmpRoot/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\n");
  }
  // Gives the disk's system a version file with the build under test.
  void DiskSystem(int build) {
    WriteFile("/tmpRoot/etc.defaults/VERSION",
              "majorversion=5\nminorversion=1\nbuildphase=1\nbuildnumber=" + std::to_string(build) +
                  "\n");
  }
  std::unique_ptr<FakeProgram> mount_;
  std::unique_ptr<FakeProgram> umount_;
};

TEST_F(DiskCheckTest, ComparesTheUpgradeWithTheSystemOnTheDisk) {
  struct {
    int diskBuild;  // 0: no system on the disk
    int result;
  } const cases[] = {{5000, 0}, {4000, 0}, {5001, 10}, {0, 0}};
  for (const auto &c : cases) {
    RemoveTree("/tmpRoot/etc.defaults/VERSION");
    if (c.diskBuild != 0) {
      DiskSystem(c.diskBuild);
    }
    EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), c.result) << c.diskBuild;
  }
  // One mount and one umount per run, whatever the result.
  EXPECT_EQ(mount_->Calls().size(), 4U);
  EXPECT_EQ(umount_->Calls().size(), 4U);
  EXPECT_EQ(ReadFile("/tmp/update.progress"), kProgressStart);  // no further record
}

TEST_F(DiskCheckTest, MountFailureAndInstalledSystem) {
  DiskSystem(4000);
  // A mount that fails gives 5, and umount is still called once.
  mount_->ExitCode(32);
  SyslogListener syslog;
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 5);
  EXPECT_TRUE(syslog.Contains("fail to mount root partition at /tmpRoot"));
  EXPECT_EQ(umount_->Calls().size(), 1U);

  // A killed mount is a failure too, not a success.
  mount_->ExitCode(0).KillBySignal(9);
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 5);

  MakeDirs("/initrd");
  // With /initrd back, the unit counts as installed and -d is refused with 255.
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 255);
  EXPECT_TRUE(syslog.Contains("Bad parameters: is network install: 0"));
}

TEST_F(DiskCheckTest, UbiUnitsMountTheRootVolume) {
  // Replaces the model line with the flag that makes the check mount ubi0:rootfs as ubifs.
  WriteFile("/etc.defaults/korrinfo.conf", "support_ubifs_volume=\"yes\"\n");
  DiskSystem(5001);
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 10);
  ASSERT_EQ(mount_->Calls().size(), 1U);
  EXPECT_EQ(mount_->Calls()[0].argv,
            (std::vector<std::string>{"/bin/mount", "-t", "ubifs", "ubi0:rootfs", "/tmpRoot"}));
  SyslogListener syslog;
  mount_->ExitCode(1);
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 5);
  EXPECT_TRUE(syslog.Contains("Fail to mount volume [ubi0:rootfs] on [/tmpRoot]"));
  EXPECT_TRUE(syslog.Contains("Fail to mount ubifs root on [/tmpRoot]"));
}

TEST_F(DiskCheckTest, InstallerTurnsNcqOff) {
  DiskSystem(4000);
  // An executable script that leaves /tmp/ncq.done behind, so the test can see that the check ran
  // it.
  WriteFile("/usr/korr/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\n: > /tmp/ncq.done\n", 0755);
  SyslogListener syslog;
  EXPECT_EQ(RunMain({"updater", "-d", "/upgr@de"}), 0);
  EXPECT_TRUE(PathExists("/tmp/ncq.done"));
  EXPECT_TRUE(syslog.Contains("Disable NCQ done"));
}

}  // namespace
