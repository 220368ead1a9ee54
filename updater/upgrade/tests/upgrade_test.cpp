// The whole upgrade on a simulated eMMC unit with raw flash: the boot
// partition (/dev/sda4) and the system partition (/dev/sda1) are ext2 images
// mounted for real, the flash partitions are emulated MTD devices. A full
// run, then one fault per stage with its exit code, last progress record and
// end state: rolled back runs leave flash, boot partition and /sbin/reboot
// byte for byte as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup_marker.h"
#include "boot_image.h"
#include "checksum.h"
#include "driver.h"
#include "flash_patch.h"
#include "kill_rerun.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "platform/clock.h"
#include "platform/mtd_device.h"
#include "progress.h"
#include "reboot.h"
#include "updater_fixture.h"
#include "upgrade.h"

namespace {

using namespace korr::updater_tests;

using korr::platform::MtdReadState;
using korr::platform::MtdState;
using korr::platform::MtdWriteState;

constexpr char kUpgrade[] = "/volume1/upgr@de";
// The unit's build: the last one whose boot loader an upgrade rewrites. The
// configuration update runs the rows of its table from the installed build
// on, so that from this build a run does not spend seconds on the older rows'
// routines, which the configuration update's own tests cover. The full run
// starts from kOlderBuild and runs the whole table.
constexpr int kInstalledBuild = 4479;
constexpr int kOlderBuild = 4000;
constexpr uint32_t kBlock = 0x1000;
// The boot partition of the unit under test.
std::string gBootDevice = "/dev/sda4";

const FlashPartition kLayout[] = {
    {"RedBoot", "/dev/mtd0", 0, 8, kBlock},        {"zImage", "/dev/mtd1", 8, 8, 5 * kBlock},
    {"rd.gz", "/dev/mtd2", 16, 6, 3 * kBlock},     {"vendor", "/dev/mtd3", 22, 4, kBlock},
    {"RedBoot Config", "/dev/mtd4", 26, 1, 0x100}, {"FIS Directory", "/dev/mtd5", 27, 1, 6 * 256},
};

// The progress record in `bytes` ("%c:%d:" and blanks) as "L<value> ".
std::string RecordText(const std::string &bytes) {
  const size_t colon = bytes.find(':');
  if (colon != 1) {
    return "? ";
  }
  return bytes.substr(0, 1) + std::to_string(atoi(bytes.c_str() + 2)) + " ";
}

// Result of a run killed on purpose.
constexpr int kKilled = -SIGKILL;

// When it holds for the records written so far, the run is killed at once.
using StopWhen = bool (*)(const std::string &records);

// Runs the traced child to its end and collects every record it writes to
// the progress file (each pwrite seen at its return); *withSyncs (when
// given) gets them too, with "sync " for each sync(2) call in between. With
// `stop`, the child is killed (SIGKILL, as a crash or a power cut) right
// after the record that makes it hold. The exit status, kKilled, or -1000
// when it did not exit.
int TraceProgress(pid_t pid, std::string *records, std::string *withSyncs, StopWhen stop) {
  bool killed = false;
  const int status =
      korr::testing::TraceSystemCalls(pid, [&](const korr::testing::SystemCall &call) {
        if (killed) {
          return;
        }
        if (call.number == SYS_sync && withSyncs != nullptr) {
          *withSyncs += "sync ";
        }
        const long written = call.result;
        if (call.number != SYS_pwrite64 || written <= 0 ||
            korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0])) !=
                UPDT_PROGRESS_FILE) {
          return;
        }
        std::string bytes(static_cast<size_t>(written), '\0');
        iovec local{bytes.data(), bytes.size()};
        iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(call.arguments[1])),
                     bytes.size()};
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) == written) {
          *records += RecordText(bytes);
          if (withSyncs != nullptr) {
            *withSyncs += RecordText(bytes);
          }
        }
        if (stop != nullptr && stop(*records)) {
          kill(pid, SIGKILL);
          killed = true;
        }
      });
  return killed ? kKilled : status;
}

int Shell(const std::string &command) {
  return system(command.c_str());
}

// Everything a rollback must bring back: flash bytes and bases, the boot
// partition's files and the reboot program.
struct EndState {
  std::map<std::string, std::string> files;
  bool operator==(const EndState &) const = default;
};

class UpgradeTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    PlaceProgram("/bin/get_key_value", StandInProgram("get_key_value"));
    PlaceProgram(KORR_CKSUM_TOOL, StandInProgram("cksum"));
    WriteFile("/etc.defaults/korrinfo.conf",
              "unique=\"korr_x86_ds\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"yes\"\n");
    WriteFile("/etc.defaults/VERSION", SystemVersion(5, 1, kInstalledBuild));
    WriteFile("/proc/sys/kernel/korr_hw_version", "QX880tune\n");
    MakeDirs("/initrd");
    FakeProgram("/sbin/sfdisk").Stdout("/dev/sda1 2048 99 4000000 83 Linux\n");
    for (const char *program : {"/sbin/reboot", "/sbin/poweroff", "/sbin/halt"}) {
      RemoveTree(program);  // the host's are links to another program
    }
    WriteFile("/sbin/reboot", "#!/bin/sh\necho the old reboot\n", 0755);
    symlink("/sbin/reboot", "/sbin/poweroff");
    symlink("/sbin/reboot", "/sbin/halt");
    WriteFile("/usr/korr/bin/korrpkg", "package tool", 0755);
    ASSERT_NO_FATAL_FAILURE(MakeFlash(kLayout, kBlock, UPDT_PARTITION_TABLE_DEVICE));
    MakeImage("/dev/sda1", 4096, systemPartition_);
    MakeImage("/dev/sda4", 2048, bootPartition_, true);
    MakeUpgrade();
  }
  void TearDown() override {
    // A killed run may leave its mounts behind, some stacked.
    for (int i = 0; i < 3; ++i) {
      for (const char *mountPoint : {"/tmp/bootmnt", "/tmpRoot", "/volume1/upgr@de", "/volume1"}) {
        umount(mountPoint);
      }
    }
    systemPartition_.Detach();
    bootPartition_.Detach();
  }

  // What the fixture makes with other programs (file systems, checksum
  // lists, the compressed archive) is the same in every test: the first
  // test makes it, the others write the bytes it kept.
  static std::map<std::string, std::string> &Made() {
    static std::map<std::string, std::string> made;
    return made;
  }

  // An ext2 partition of the unit at `node`: an image in /tmp on a loop
  // device, with a block node of its own name (as on a unit). A boot
  // partition holds the old boot images and their checksum list.
  static void MakeImage(const std::string &node, int kilobytes, BlockDeviceStandIn &device,
                        bool boot = false) {
    const std::string image = "/tmp" + node.substr(node.rfind('/')) + ".img";
    const auto made = Made().find(image);
    if (made != Made().end()) {
      WriteFile(image, made->second);
      ASSERT_NO_FATAL_FAILURE(device.Attach(image, node));
      return;
    }
    ASSERT_EQ(0, Shell("/usr/bin/truncate -s " + std::to_string(kilobytes) + "K " + image +
                       " && /usr/sbin/mkfs.ext2 -q -F " + image + " >/dev/null 2>&1"));
    ASSERT_NO_FATAL_FAILURE(device.Attach(image, node));
    if (boot) {
      ASSERT_NO_FATAL_FAILURE(OldBootImages(node));
    }
    Made()[image] = ReadFile(image);  // unmounted: all of it is in the image
  }
  static void MountBoot(const std::string &device = gBootDevice) {
    MakeDirs("/tmp/bootmnt");
    ASSERT_EQ(0, mount(device.c_str(), "/tmp/bootmnt", "ext2", 0, nullptr)) << strerror(errno);
  }
  static void UnmountBoot() { ASSERT_EQ(0, umount("/tmp/bootmnt")) << strerror(errno); }

  // A checksum list line for `path` under the name `name`.
  static std::string ListLine(const std::string &path, const std::string &name) {
    std::string output;
    EXPECT_EQ(0, UpdtRunCapture({KORR_CKSUM_TOOL, "-o", "3", path}, &output));
    const size_t blank = output.find(' ');
    const size_t second = output.find(' ', blank + 1);
    const std::string content = ReadFile(path);
    int print = 0;
    for (size_t i = 0; i < 4 && i < content.size(); ++i) {
      print += static_cast<unsigned char>(content[i]);
    }
    return output.substr(0, blank) + " " + output.substr(blank + 1, second - blank - 1) + " " +
           name + " " + std::to_string(content.size()) + " " + std::to_string(print) + "\n";
  }

  static void OldBootImages(const std::string &node) {
    ASSERT_NO_FATAL_FAILURE(MountBoot(node));
    std::string list;
    int seed = 60;
    for (const char *name : {"zImage", "rd.gz", "vendor"}) {
      const std::string path = std::string("/tmp/bootmnt/") + name;
      WriteFile(path, Pattern(3000, seed++));
      list += ListLine(path, name);
    }
    WriteFile("/tmp/bootmnt/checksum.korr", list);
    UnmountBoot();
  }

  static void MakeUpgrade() {
    const std::string dir = kUpgrade;
    WriteFile(dir + "/VERSION", PatchVersion(5, 2, 5000, 300, 10, "korr_x86_ds", 1, 1));
    const bool made = Made().contains("checksum.korr");
    std::string &list = Made()["checksum.korr"];
    const struct {
      const char *file;
      const char *medium;
      size_t size;
    } images[] = {{"zImage", "zImage", 6 * kBlock + 10},
                  {"rd.bin", "rd.gz", 2 * kBlock},
                  {"vendor", "vendor", 1000}};
    int seed = 80;
    for (const auto &image : images) {
      WriteFile(dir + "/" + image.file, Pattern(image.size, seed++));
      if (!made) {
        list += ListLine(dir + "/" + image.file, image.medium);
      }
    }
    WriteFile(dir + "/checksum.korr", list);
    WriteFile(dir + "/RedBoot.msys", Pattern(2 * kBlock, 90));
    WriteFile(dir + "/updater", "the new updater", 0755);
    WriteFile("/tmp/hda1", Pattern(300000, 91));
    std::string &archive = Made()["hda1.tgz"];
    if (archive.empty()) {
      ASSERT_EQ(0, Shell("/usr/bin/xz -c /tmp/hda1 > " + dir + "/hda1.tgz"));
      archive = ReadFile(dir + "/hda1.tgz");
    } else {
      WriteFile(dir + "/hda1.tgz", archive);
    }
    WriteFile(dir + "/packages/app.spk", "package");
    WriteFile(dir + "/indexdb.tgz", "index");
    WriteFile(dir + "/korrhdpack_img.tgz", "icons");
  }

  static EndState Capture() {
    EndState state;
    for (const FlashPartition &part : kLayout) {
      state.files[part.device] = ReadFile(part.device);
      state.files[std::string(part.device) + " base"] =
          std::to_string(MtdReadState(part.device).value_or(MtdState{}).flash_base);
    }
    MountBoot();
    for (const std::string &name : ListDir("/tmp/bootmnt")) {
      if (name != "lost+found") {
        state.files["boot " + name] = ReadFile("/tmp/bootmnt/" + name);
      }
    }
    UnmountBoot();
    state.files["/sbin/reboot"] = ReadFile("/sbin/reboot");
    return state;
  }

  // The updater program, started as "updater" (so the upgrade folder is
  // "upgr@de" on the volume) under a tracer that collects the progress
  // records as they are written. Its exit status; the records in *records.
  static int Upgrade(const std::vector<std::string> &args, std::string *records,
                     std::string *withSyncs = nullptr, StopWhen stop = nullptr) {
    records->clear();
    std::vector<std::string> all = {"updater"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string program = BuildDir() + "/bin/updater";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // the leak check cannot run traced
      ptrace(PTRACE_TRACEME, 0, 0, 0);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    return TraceProgress(pid, records, withSyncs, stop);
  }

  // The updater run as by Upgrade, but in a forked copy of this program
  // (UpdaterMain, as the program's main calls it) whose waits are scaled by
  // `timeScale`, so that a test of a run that pauses takes no real pauses.
  static int UpgradeWithScaledWaits(double timeScale, std::string *records) {
    records->clear();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      ptrace(PTRACE_TRACEME, 0, 0, 0);
      raise(SIGSTOP);
      korr::platform::SetTimeScale(timeScale);
      char name[] = "updater";
      char *argv[] = {name, nullptr};
      _exit(UpdaterMain(1, argv, UpdaterBuiltInSetup()));
    }
    return TraceProgress(pid, records, nullptr, nullptr);
  }

  // The updater run as by Upgrade, in its own process group, killed (with
  // its children) right after its killAfter-th file-changing call once the
  // success record "R:0" is written, that is in the run's last cleanup step
  // (0: never). The number of such calls it made; *killed says whether the
  // kill came.
  static int UpgradeKilledInCleanup(int killAfter, bool *killed) {
    const std::string program = BuildDir() + "/bin/updater";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ptrace(PTRACE_TRACEME, 0, 0, 0);
      execl(program.c_str(), "updater", nullptr);
      _exit(127);
    }
    bool succeeded = false;
    int calls = 0;
    *killed = false;
    korr::testing::TraceSystemCalls(pid, [&](const korr::testing::SystemCall &call) {
      if (*killed || !korr::updater_tests::ChangesFiles(pid, call)) {
        return;
      }
      const bool record = call.number == SYS_pwrite64 &&
                          korr::testing::DescriptorPath(
                              pid, static_cast<long>(call.arguments[0])) == UPDT_PROGRESS_FILE;
      if (record && !succeeded) {
        char bytes[4] = {};
        iovec local{bytes, 3};
        iovec remote{reinterpret_cast<void *>(static_cast<std::uintptr_t>(call.arguments[1])), 3};
        succeeded =
            process_vm_readv(pid, &local, 1, &remote, 1, 0) == 3 && std::string(bytes, 3) == "R:0";
        return;
      }
      if (!succeeded) {
        return;
      }
      ++calls;
      if (calls == killAfter) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        *killed = true;
      }
    });
    return calls;
  }

  // The last record, without the blanks that cover the tail of longer ones.
  static std::string LastRecord() {
    std::string record = ReadFile(UPDT_PROGRESS_FILE);
    return record.substr(0, record.find(' '));
  }

  BlockDeviceStandIn systemPartition_;
  BlockDeviceStandIn bootPartition_;
};

TEST_F(UpgradeTest, FullUpgradeUnpacksAndReplacesReboot) {
  WriteFile("/etc.defaults/VERSION", SystemVersion(5, 1, kOlderBuild));
  SyslogListener syslog;
  std::string records;
  std::string withSyncs;
  ASSERT_EQ(Upgrade({}, &records, &withSyncs), 0) << records;
  // Everything staged and the new reboot are on disk before the success.
  EXPECT_NE(withSyncs.find(" C100 sync R0 R0 "), std::string::npos) << withSyncs;
  // Stage by stage: the eMMC boot partition (P 10 to 50), the raw flash
  // (P 60, 70, its backup from P 30 up, P 80, its writes from P 60 to 100),
  // staging with the unpacking percentages, the configuration, the end.
  const std::string boot = "A0 P0 P10 P20 P30 P40 P50 P60 P70 P30 P35 ";
  EXPECT_EQ(records.substr(0, boot.size()), boot) << records;
  const size_t written = records.find(" P80 P60 ");
  ASSERT_NE(written, std::string::npos) << records;
  const size_t staging = records.find(" P100 C0 ", written);
  ASSERT_NE(staging, std::string::npos) << records;
  EXPECT_EQ(records.substr(records.find(" C70 ", staging)), " C70 C100 R0 R0 ") << records;
  EXPECT_EQ(LastRecord(), "R:0:");

  // The archive unpacked, the packages moved, the flash backups removed.
  EXPECT_EQ(ReadFile("/volume1/KorrUpgrade.tar"), ReadFile("/tmp/hda1"));
  EXPECT_EQ(ReadFile("/volume1/KorrUpgradePackages/app.spk"), "package");
  EXPECT_EQ(ReadFile("/volume1/KorrUpgradeIndexdb.tgz"), "index");
  EXPECT_EQ(ReadFile("/volume1/KorrUpgradeKorrhdpackImg.tgz"), "icons");
  EXPECT_FALSE(PathExists(std::string(kUpgrade) + "/b@ckup"));
  EXPECT_FALSE(PathExists("/usr/korr/bin/korrpkg"));

  // The system patch copy on the system partition.
  ASSERT_EQ(0, Shell("/bin/mkdir -p /tmpRoot && /bin/mount /dev/sda1 /tmpRoot"));
  EXPECT_EQ(ReadFile("/tmpRoot/.korr/patch/zImage"), ReadFile(std::string(kUpgrade) + "/zImage"));
  EXPECT_EQ(ReadFile("/tmpRoot/.korr/patch/RedBoot.msys"),
            ReadFile(std::string(kUpgrade) + "/RedBoot.msys"));
  EXPECT_EQ(ReadFile("/tmpRoot/.korr/patch/updater"), "the new updater");
  Shell("/bin/umount /tmpRoot");

  // New images on the boot partition and in flash; the boot loader was
  // written, so reboot is the updater now and the old one is kept.
  MountBoot();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/rd.gz"), ReadFile(std::string(kUpgrade) + "/rd.bin"));
  UnmountBoot();
  const std::string kernel = ReadFile(std::string(kUpgrade) + "/zImage");
  EXPECT_EQ(ReadFile("/dev/mtd1").substr(0, kernel.size()), kernel);
  EXPECT_EQ(ReadFile("/sbin/reboot"), "the new updater");
  EXPECT_EQ(ReadFile("/sbin/reboot.bak"), "#!/bin/sh\necho the old reboot\n");
  EXPECT_TRUE(syslog.Contains("Boot loader is upgraded, and poweroff is required"));
  EXPECT_TRUE(syslog.Contains("Congratulation!! The update has been completed!!"));
}

TEST_F(UpgradeTest, MoveWhenShortOfSpaceAndSignalTheDaemon) {
  // Another model: the boot loader stays, so reboot stays and the daemon
  // (a process named kcemd) gets SIGTERM.
  WriteFile("/proc/sys/kernel/korr_hw_version", "QX412\n");
  WriteFile(std::string(kUpgrade) + "/VERSION",
            PatchVersion(5, 2, 5000, 300, 1, "korr_x86_ds", 1, 1000000000));
  const std::string archive = ReadFile(std::string(kUpgrade) + "/hda1.tgz");
  ASSERT_EQ(0, Shell("/bin/cp /bin/sleep /tmp/kcemd"));
  const pid_t daemon = fork();
  if (daemon == 0) {
    execl("/tmp/kcemd", "kcemd", "infinity", nullptr);  // ends only by a signal
    _exit(127);
  }
  // Named kcemd once its exec is done.
  ASSERT_TRUE(korr::testing::Eventually([daemon] {
    std::ifstream comm("/proc/" + std::to_string(daemon) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "kcemd";
  }));
  WriteFile("/var/run/kcemd.pid", std::to_string(daemon) + "\n");
  std::string records;
  ASSERT_EQ(Upgrade({"-s"}, &records), 0) << records;
  EXPECT_EQ(ReadFile("/volume1/KorrUpgrade.tar.gz"), archive);
  EXPECT_FALSE(PathExists("/volume1/KorrUpgrade.tar"));
  EXPECT_EQ(records.substr(records.find(" C0 ")), " C0 C70 C100 S0 S0 ");
  EXPECT_EQ(LastRecord(), "S:0:");
  EXPECT_EQ(ReadFile("/sbin/reboot"), "#!/bin/sh\necho the old reboot\n");
  // The updater's SIGTERM must end it; when none came, the test ends it.
  int status = 0;
  const bool ended =
      korr::testing::Eventually([&] { return waitpid(daemon, &status, WNOHANG) == daemon; });
  if (!ended) {
    kill(daemon, SIGKILL);
    waitpid(daemon, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Names that another user planted where the run mounts or stages: a link
// at the boot mount point makes the run refuse to mount; whatever stands at
// a staged name is replaced, never followed or waited on.
TEST_F(UpgradeTest, PlantedNamesAreNeitherFollowedNorWaitedOn) {
  MakeDirs("/tmp/elsewhere");
  RemoveTree(KORR_BOOT_MOUNT_POINT);
  ASSERT_EQ(0, symlink("/tmp/elsewhere", KORR_BOOT_MOUNT_POINT));
  std::string records;
  EXPECT_EQ(Upgrade({}, &records), 21) << records;
  EXPECT_EQ(LastRecord(), "P:-21:");
  EXPECT_TRUE(ListDir("/tmp/elsewhere").empty());
  EXPECT_EQ(ReadFile("/proc/mounts").find("/tmp/elsewhere"), std::string::npos);
  ASSERT_EQ(0, unlink(KORR_BOOT_MOUNT_POINT));
}

// The move: links to folders at the archive's and the packages' names.
TEST_F(UpgradeTest, PlantedNamesAtTheMovedNamesAreReplaced) {
  std::string records;
  WriteFile(std::string(kUpgrade) + "/VERSION",
            PatchVersion(5, 2, 5000, 300, 1, "korr_x86_ds", 1, 1000000000));
  const std::string archive = ReadFile(std::string(kUpgrade) + "/hda1.tgz");
  MakeDirs("/tmp/elsewhere");
  ASSERT_EQ(0, symlink("/tmp/elsewhere", "/volume1/KorrUpgrade.tar.gz"));
  ASSERT_EQ(0, symlink("/tmp/elsewhere", "/volume1/KorrUpgradePackages"));
  ASSERT_EQ(Upgrade({}, &records), 0) << records;
  EXPECT_EQ(ReadFile("/volume1/KorrUpgrade.tar.gz"), archive);
  EXPECT_EQ(ReadFile("/volume1/KorrUpgradePackages/app.spk"), "package");
  EXPECT_TRUE(ListDir("/tmp/elsewhere").empty());
}

// The unpacking: a FIFO at the tar file's name.
TEST_F(UpgradeTest, PlantedFifoAtTheUnpackedNameIsReplaced) {
  std::string records;
  ASSERT_EQ(0, mkfifo("/volume1/KorrUpgrade.tar", 0666));
  ASSERT_EQ(Upgrade({"-x"}, &records), 0) << records;
  EXPECT_EQ(ReadFile("/volume1/KorrUpgrade.tar"), ReadFile("/tmp/hda1"));
}

// An unpacker whose output stops growing is killed after a bounded wait.
TEST_F(UpgradeTest, StuckUnpackerFailsTheStaging) {
  WriteFile("/usr/bin/xz", "#!/bin/sh\necho $$ >/tmp/xz.pid\nexec /bin/sleep 600\n", 0755);
  korr::platform::SetTimeScale(0.002);  // ten minutes last 1.2 s
  SyslogListener syslog;
  UPDT_PATCH_VERSION version{};
  version.archiveSize = 300;
  EXPECT_EQ(-1, UpdaterStageSystemArchive(kUpgrade, "/volume1", true, version));
  korr::platform::SetTimeScale(1.0);
  EXPECT_TRUE(syslog.Contains("has not grown for 600 s, unpacking stopped"));
  EXPECT_FALSE(PathExists("/volume1/KorrUpgrade.tar"));
  // The unpacker is gone with it (at most a zombie is left to reap).
  const std::string stat =
      "/proc/" + std::to_string(atoi(ReadFile("/tmp/xz.pid").c_str())) + "/stat";
  EXPECT_TRUE(!PathExists(stat) || ReadFile(stat).find(") Z ") != std::string::npos);
}

// A volume of more than 2^32 blocks and an archive of more than 2 GiB: file
// sizes and file-system figures are read whole on every build, so a 32-bit
// build also sees the free space and unpacks.
TEST_F(UpgradeTest, LargeVolumesAndFilesAreMeasuredWhole) {
  MakeDirs("/tmp/large");
  ASSERT_EQ(0, Shell("/bin/mount -t tmpfs -o size=20T tmpfs /tmp/large"));
  UPDT_PATCH_VERSION version{};
  version.archiveSize = 300;
  version.packageSize = 1;
  EXPECT_EQ(0, UpdaterStageSystemArchive(kUpgrade, "/tmp/large", false, version));
  EXPECT_EQ(ReadFile("/tmp/large/KorrUpgrade.tar"), ReadFile("/tmp/hda1"));
  EXPECT_FALSE(PathExists("/tmp/large/KorrUpgrade.tar.gz"));

  ASSERT_EQ(0, Shell("/usr/bin/truncate -s 3G /tmp/large/rd.bin"));
  ASSERT_EQ(0, chdir("/tmp/large"));
  UPDT_PATCH_INFO plan[1] = {};
  plan[0].partition = "rd.gz";
  plan[0].file = "rd.bin";
  EXPECT_EQ(0, KORRBootInitPatch(plan, 1));
  EXPECT_EQ(1, plan[0].update);
  ASSERT_EQ(0, chdir("/"));
  Shell("/bin/umount /tmp/large");
}

// The unpacking percentage of a 64-bit build, computed without floating
// point so that a 32-bit build writes the same records.
TEST_F(UpgradeTest, UnpackPercentIsTheSameOnEveryBuild) {
  const int tens[] = {7, 14, 21, 28, 35, 42, 49, 56, 62, 70};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(UpdaterUnpackPercent(static_cast<uint64_t>(i + 1) * 10 * 1024, 100), tens[i]) << i;
  }
#if FLT_EVAL_METHOD == 0
  // Where double arithmetic is plain double, it is the reference.
  for (uint64_t percent = 0; percent < 3000000; ++percent) {
    ASSERT_EQ(UpdaterUnpackPercent(percent * 1024, 100),
              static_cast<int>(static_cast<double>(percent) * 0.7))
        << percent;
  }
#endif
}

TEST_F(UpgradeTest, ExtractSizeOfZeroDoesNotDivide) {
  EXPECT_EQ(UpdaterUnpackPercent(5 << 20, 0), 0);
  EXPECT_EQ(UpdaterUnpackPercent(100 * 1024, 100), 70);
  EXPECT_EQ(UpdaterUnpackPercent(50 * 1024, 100), 35);
  EXPECT_EQ(UpdaterUnpackPercent(1023, 1), 0);
}

// One fault per stage. Every case ends with the flash, the boot partition
// and /sbin/reboot as they were, and nothing staged on the volume.
struct FaultCase {
  const char *name;
  void (*inject)();
  std::vector<std::string> args;
  int exitCode;
  const char *lastRecord;
};

void FaultOldBuild() {
  WriteFile(std::string(kUpgrade) + "/VERSION",
            PatchVersion(5, 2, 3999, 300, 10, "korr_x86_ds", 1, 1));
}
void FaultFlashWrite() {
  MtdState state = MtdReadState("/dev/mtd2").value();
  state.write_failures = 3;  // every attempt of the patch; the rollback writes
  ASSERT_TRUE(MtdWriteState("/dev/mtd2", state));
}
void FaultFlashVerification() {
  // Every write leaves a stuck bit: the kernel fails its check three times.
  MtdState state = MtdReadState("/dev/mtd1").value();
  state.stuck_bits = 6;  // two writes per attempt; the rollback writes cleanly
  ASSERT_TRUE(MtdWriteState("/dev/mtd1", state));
}
void FaultBootImageCheck() {
  // The upgrade's list promises another kernel than the one it brings.
  const std::string path = std::string(kUpgrade) + "/checksum.korr";
  std::string list = ReadFile(path);
  list[0] = list[0] == '1' ? '2' : '1';
  WriteFile(path, list);
}
void FaultUnpackKilled() {
  FakeProgram("/usr/bin/xz").KillBySignal(SIGKILL);
}
// The volume has no room for the archive and the upgrade folder lies on
// another file system, so the move copies and runs out of space.
void FaultMove() {
  FaultUnpackKilled();  // would fail too, so only the move may be used
  const std::string copy = "/tmp/upgrade.copy";
  ASSERT_EQ(0, Shell("/bin/cp -a /volume1/upgr@de " + copy));
  ASSERT_EQ(0, Shell("/bin/mount -t tmpfs -o size=200k tmpfs /volume1"));
  MakeDirs(kUpgrade);
  ASSERT_EQ(0, Shell(std::string("/bin/mount -t tmpfs tmpfs ") + kUpgrade));
  ASSERT_EQ(0, Shell("/bin/cp -a " + copy + "/. " + kUpgrade));
  ASSERT_EQ(0, Shell(std::string("/usr/bin/head -c 400000 /dev/urandom >") + kUpgrade +
                     "/hda1.tgz"));  // more than the volume holds
}
void FaultRebootReplacement() {
  RemoveTree(std::string(kUpgrade) + "/updater");
}

const FaultCase kFaultCases[] = {
    {"version check", FaultOldBuild, {}, 10, "A:-10:"},
    {"raw flash write", FaultFlashWrite, {}, 20, "P:-20:"},
    {"flash verification exhausted", FaultFlashVerification, {}, 20, "P:-20:"},
    {"boot image verification", FaultBootImageCheck, {}, 21, "P:-21:"},
    {"unpack child killed", FaultUnpackKilled, {"-x"}, 26, "C:-26:"},
    {"archive move", FaultMove, {}, 26, "C:-26:"},
    {"reboot replacement", FaultRebootReplacement, {}, 1, "C:-1:"},
};

// A case's name as a test name: letters and digits, the rest "_".
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
  std::string name = info.param.name;
  for (char &c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name;
}

// Each case is a test of its own, so that shards spread them.
class UpgradeFaultTest : public UpgradeTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpgradeFaultTest, FaultAtEachStage) {
  const FaultCase &c = GetParam();
  if (std::string(c.name) == "archive move") {
    WriteFile(std::string(kUpgrade) + "/VERSION",
              PatchVersion(5, 2, 5000, 300, 1, "korr_x86_ds", 1, 1000000000));
  }
  const EndState before = Capture();
  c.inject();
  SyslogListener syslog;
  std::string records;
  EXPECT_EQ(Upgrade(c.args, &records), c.exitCode) << records;
  EXPECT_EQ(LastRecord(), c.lastRecord) << records;
  const EndState after = Capture();
  for (const auto &[name, bytes] : before.files) {
    EXPECT_TRUE(after.files.count(name) == 1 && after.files.at(name) == bytes) << name;
  }
  EXPECT_EQ(after.files.size(), before.files.size());
  for (const char *staged : {"KorrUpgrade.tar", "KorrUpgrade.tar.gz", "KorrUpgradePackages",
                             "KorrUpgradeIndexdb.tgz", "KorrUpgradeKorrhdpackImg.tgz"}) {
    EXPECT_FALSE(PathExists(std::string("/volume1/") + staged)) << staged;
  }
  EXPECT_TRUE(syslog.Contains(
      "Failed to accomplish the update! (errno = " + std::to_string(c.exitCode) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Stages, UpgradeFaultTest, ::testing::ValuesIn(kFaultCases),
                         CaseName<FaultCase>);

// Options and marker files that change the course of a run.
struct CourseCase {
  const char *name;
  void (*prepare)();
  std::vector<std::string> args;
  int exitCode;
  const char *lastRecord;
  void (*check)(const std::string &records);
};

void NoFlashUpdateAndFailedStaging() {
  WriteFile(std::string(kUpgrade) + "/noflashupdate", "");
  MakeDirs(std::string(kUpgrade) + "/b@ckup/old");
  FaultMove();
}
void NoFlashChecks(const std::string &records) {
  EXPECT_EQ(records.substr(0, 6), "A0 C0 ") << records;  // no P record
  EXPECT_EQ(records.find('P'), std::string::npos) << records;
  EXPECT_EQ(records.substr(records.size() - 5), "C-26 ") << records;
  EXPECT_FALSE(PathExists(std::string(kUpgrade) + "/b@ckup"));  // still removed
}
void NoUpgradeFolder() {
  RemoveTree(kUpgrade);
}
void NoUpgradeFolderChecks(const std::string &records) {
  EXPECT_EQ(records, "A0 A-3 ");
}
void GroupUpdateOfAnOlderBuild() {
  FaultOldBuild();  // no checks with -g
}
void GroupUpdateChecks(const std::string &records) {
  EXPECT_NE(records.find(" P100 C0 C100 R0 R0 "), std::string::npos) << records;
  EXPECT_TRUE(PathExists(std::string(kUpgrade) + "/hda1.tgz"));  // nothing staged
  EXPECT_FALSE(PathExists("/volume1/KorrUpgradePackages"));
  EXPECT_EQ(ReadFile("/sbin/reboot"), "the new updater");
}
// The installed version file goes away while the archive is unpacked, after
// the boot loader was written.
void InstalledVersionLostDuringStaging() {
  ASSERT_EQ(0, Shell("/bin/cp /usr/bin/xz /tmp/xz.real"));
  WriteFile("/usr/bin/xz", "#!/bin/sh\nrm -f /etc.defaults/VERSION\nexec /tmp/xz.real \"$@\"\n",
            0755);
}
void ConfigurationSkippedChecks(const std::string &records) {
  // The boot loader was written: the run must still replace reboot.
  EXPECT_EQ(records.substr(records.find(" C70 ")), " C70 C100 R0 R0 ") << records;
  EXPECT_EQ(ReadFile("/sbin/reboot"), "the new updater");
  EXPECT_TRUE(PathExists("/volume1/KorrUpgrade.tar"));
}

const CourseCase kCourseCases[] = {
    {"noflashupdate", NoFlashUpdateAndFailedStaging, {}, 26, "C:-26:", NoFlashChecks},
    {"no upgrade folder", NoUpgradeFolder, {}, 3, "A:-3:", NoUpgradeFolderChecks},
    {"group update", GroupUpdateOfAnOlderBuild, {"-g"}, 0, "R:0:", GroupUpdateChecks},
    {"installed version lost",
     InstalledVersionLostDuringStaging,
     {"-x"},
     0,
     "R:0:",
     ConfigurationSkippedChecks},
};

class UpgradeCourseTest : public UpgradeTest, public ::testing::WithParamInterface<CourseCase> {};

TEST_P(UpgradeCourseTest, CourseOfTheRun) {
  const CourseCase &c = GetParam();
  c.prepare();
  std::string records;
  EXPECT_EQ(Upgrade(c.args, &records), c.exitCode) << records;
  EXPECT_EQ(LastRecord(), c.lastRecord) << records;
  c.check(records);
}

INSTANTIATE_TEST_SUITE_P(Options, UpgradeCourseTest, ::testing::ValuesIn(kCourseCases),
                         CaseName<CourseCase>);

// ---- a run after an interrupted one -------------------------------------------

constexpr char kBootBackupLine[] = "backup of the boot images [/volume1/korrb@ckup]: ";
constexpr char kFlashBackupLine[] = "backup of the flash partitions [/volume1/upgr@de/b@ckup]: ";
constexpr char kKept[] = "kept from an interrupted run";
constexpr char kNew[] = "new";

// The value of the last record, when it has the letter.
int LastValue(const std::string &records, char letter) {
  const size_t start = records.rfind(' ', records.size() - 2);
  const size_t at = start == std::string::npos ? 0 : start + 1;
  return records[at] == letter ? atoi(records.c_str() + at + 1) : -1000;
}

// Kill points of the first run (the records of an eMMC unit: boot partition
// P 10 to 50, flash backup P 30 up, flash writes P 60 to 100).
bool AfterBootImagesInstalled(const std::string &records) {
  return records == "A0 P0 P10 P20 P30 P40 ";  // still mounted, not verified
}
bool DuringFlashBackup(const std::string &records) {
  return records.ends_with(" P70 P30 P35 ");  // two partitions backed up
}
bool DuringFlashWrite(const std::string &records) {
  // Past the backup (P 80): the boot loader is rewritten, the kernel half.
  const size_t backedUp = records.find(" P80 ");
  return backedUp != std::string::npos && records.size() > backedUp + 5 &&
         LastValue(records, 'P') >= 70;
}
bool AtTheEnd(const std::string &records) {
  return records.ends_with(" R0 ");  // reboot replaced, archive staged
}

struct InterruptCase {
  const char *name;
  StopWhen killAt;
  const char *flashBackup;  // which flash backup the second run uses
};

// The first run is killed at a chosen moment; the second finds the unit as
// the kill left it and fails its flash verification. Whatever the first run
// had written, the second rolls back to the unit as it was before both.
const InterruptCase kInterruptCases[] = {
    {"boot images installed, partition left mounted", AfterBootImagesInstalled, kNew},
    {"flash backup incomplete", DuringFlashBackup, kNew},
    {"flash half-written", DuringFlashWrite, kKept},
    {"at the end, reboot replaced", AtTheEnd, kKept},
};

class UpgradeInterruptTest : public UpgradeTest,
                             public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(UpgradeInterruptTest, RunAfterAnInterruptedOneRollsBackToTheUnitAsItWas) {
  const InterruptCase &c = GetParam();
  const EndState before = Capture();
  std::string records;
  ASSERT_EQ(Upgrade({}, &records, nullptr, c.killAt), kKilled) << records;
  if (c.killAt == AfterBootImagesInstalled) {
    // The mount table names the partition as on a unit.
    EXPECT_NE(ReadFile("/proc/mounts").find("/dev/sda4 /tmp/bootmnt "), std::string::npos);
  }

  FaultFlashVerification();
  SyslogListener syslog;
  EXPECT_EQ(Upgrade({}, &records), 20) << records;
  EXPECT_EQ(LastRecord(), "P:-20:");
  EXPECT_TRUE(Capture() == before);
  EXPECT_TRUE(syslog.Contains(std::string(kBootBackupLine) + kKept));
  EXPECT_TRUE(syslog.Contains(kFlashBackupLine + std::string(c.flashBackup)));
  EXPECT_NE(ReadFile("/var/log/korrupdate.log")
                .find("Backup of the flash partitions: " + std::string(c.flashBackup)),
            std::string::npos);
  if (c.killAt == AfterBootImagesInstalled) {
    EXPECT_TRUE(syslog.Contains("root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
  }
  // The run got to its end: its backups no longer count as complete.
  EXPECT_FALSE(PathExists(std::string(kUpgrade) + "/b@ckup"));
  EXPECT_FALSE(PathExists("/volume1/korrb@ckup/.backup-complete"));
  EXPECT_FALSE(PathExists("/volume1/KorrUpgrade.tar"));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, UpgradeInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         CaseName<InterruptCase>);

// A rollback that cannot put everything back keeps the backups, still marked
// complete, so that the next run rolls back to them.
TEST_F(UpgradeTest, FailedRollBackKeepsTheBackupsForTheNextRun) {
  const EndState before = Capture();
  MtdState state = MtdReadState("/dev/mtd2").value();
  state.erase_failures = -1;  // the ramdisk partition can neither be written nor restored
  ASSERT_TRUE(MtdWriteState("/dev/mtd2", state));
  std::string records;
  EXPECT_EQ(Upgrade({}, &records), 20) << records;
  EXPECT_TRUE(PathExists(std::string(kUpgrade) + "/b@ckup/" UPDT_BACKUP_MARKER));
  EXPECT_TRUE(PathExists("/volume1/korrb@ckup/" UPDT_BACKUP_MARKER));

  state.erase_failures = 0;
  ASSERT_TRUE(MtdWriteState("/dev/mtd2", state));
  FaultFlashVerification();
  SyslogListener syslog;
  EXPECT_EQ(Upgrade({}, &records), 20) << records;
  EXPECT_TRUE(Capture() == before);
  EXPECT_TRUE(syslog.Contains(std::string(kFlashBackupLine) + kKept));
}

// After a reboot into the new system the backups of the interrupted run are
// stale: a failing run then rolls back to the unit as it found it.
TEST_F(UpgradeTest, StaleBackupIsNotUsedAfterARebootIntoTheNewBuild) {
  std::string records;
  ASSERT_EQ(Upgrade({}, &records, nullptr, DuringFlashWrite), kKilled) << records;
  WriteFile("/etc.defaults/VERSION", SystemVersion(5, 2, 5000));
  WriteFile(std::string(kUpgrade) + "/VERSION",
            PatchVersion(5, 2, 5001, 300, 10, "korr_x86_ds", 1, 1));
  const EndState found = Capture();

  FaultFlashVerification();
  SyslogListener syslog;
  EXPECT_EQ(Upgrade({}, &records), 20) << records;
  EXPECT_TRUE(Capture() == found);
  EXPECT_TRUE(syslog.Contains(std::string(kBootBackupLine) + kNew));
  EXPECT_TRUE(syslog.Contains(std::string(kFlashBackupLine) + kNew));
}

// The run's last cleanup step killed after each of its file-changing calls:
// the next run, failing, rolls back either to the unit before the first run
// (both backups kept from it) or to the upgraded unit as the first run left
// it, as after an uninterrupted first run; never to a mix of the two. The
// kill points are spread over kCleanupParts tests, so that shards spread
// them: part p kills after calls p+1, p+1+kCleanupParts, ...
constexpr int kCleanupParts = 6;

class UpgradeCleanupKillTest : public UpgradeTest, public ::testing::WithParamInterface<int> {
 protected:
  // The uninterrupted run: the file-changing calls of its last cleanup step
  // and the unit before and after it. The same for every part, so it runs
  // once per test program; the fixture's unit is fresh again afterwards.
  struct CleanupRun {
    int calls = 0;
    EndState before;
    EndState upgraded;
  };
  const CleanupRun &Uninterrupted() {
    static CleanupRun run;
    if (run.calls == 0) {
      run.before = Capture();
      bool killed = false;
      run.calls = UpgradeKilledInCleanup(0, &killed);
      run.upgraded = Capture();
      TearDown();
      SetUp();
    }
    return run;
  }
};

TEST_P(UpgradeCleanupKillTest, KillInTheLastCleanupStepNeverMixesTheBackups) {
  const CleanupRun &uninterrupted = Uninterrupted();
  const int calls = uninterrupted.calls;
  ASSERT_GT(calls, 0);
  const EndState &before = uninterrupted.before;
  const EndState &upgraded = uninterrupted.upgraded;
  ASSERT_FALSE(upgraded == before);
  ASSERT_TRUE(Capture() == before);
  for (int kill = GetParam() + 1; kill <= calls; kill += kCleanupParts) {
    SCOPED_TRACE("killed after cleanup call " + std::to_string(kill) + " of " +
                 std::to_string(calls));
    if (kill != GetParam() + 1) {
      TearDown();
      SetUp();
    }
    bool killed = false;
    UpgradeKilledInCleanup(kill, &killed);
    ASSERT_TRUE(killed);
    FaultFlashVerification();
    std::string records;
    EXPECT_EQ(Upgrade({}, &records), 20) << records;
    const EndState after = Capture();
    EXPECT_TRUE(after == before || after == upgraded);
    // Flash and boot images agree: both old or both new.
    EXPECT_EQ(after.files.at("/dev/mtd1") == before.files.at("/dev/mtd1"),
              after.files.at("boot zImage") == before.files.at("boot zImage"));
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, UpgradeCleanupKillTest, ::testing::Range(0, kCleanupParts));

// A run after a finished one (the unit waiting for its reboot) that fails
// rolls back what it changed itself: flash, boot images and "/sbin/reboot"
// stay as the finished run left them, the replacement's power-off with them.
TEST_F(UpgradeTest, FailingRunAfterAFinishedOneKeepsItsReboot) {
  std::string records;
  ASSERT_EQ(Upgrade({}, &records), 0) << records;
  const EndState upgraded = Capture();
  ASSERT_EQ(ReadFile("/sbin/reboot"), "the new updater");
  FaultFlashVerification();
  SyslogListener syslog;
  EXPECT_EQ(Upgrade({}, &records), 20) << records;
  EXPECT_TRUE(Capture() == upgraded);
  EXPECT_EQ(ReadFile("/sbin/reboot"), "the new updater");
  EXPECT_EQ(ReadFile("/sbin/reboot.bak"), "#!/bin/sh\necho the old reboot\n");
}

// Temporaries of a reboot replacement left by a cut run are removed by the
// next run: regular files of root's with the updater's names only.
TEST_F(UpgradeTest, NextRunRemovesItsOwnLeftoverTemporaries) {
  WriteFile("/sbin/reboot.updt-Ab12Cd", "half a copy");
  WriteFile("/sbin/halt.updt-Zz99zz", "half a copy");
  WriteFile("/sbin/reboot.Ab12Cd", "not the updater's");
  WriteFile("/tmp/target", "kept");
  ASSERT_EQ(symlink("/tmp/target", "/sbin/poweroff.updt-Ln00kk"), 0);
  WriteFile("/sbin/reboot.updt-Us3r00", "another user's");
  ASSERT_EQ(chown("/sbin/reboot.updt-Us3r00", 1000, 1000), 0);
  std::string records;
  ASSERT_EQ(Upgrade({}, &records), 0) << records;
  EXPECT_FALSE(PathExists("/sbin/reboot.updt-Ab12Cd"));
  EXPECT_FALSE(PathExists("/sbin/halt.updt-Zz99zz"));
  EXPECT_TRUE(PathExists("/sbin/reboot.Ab12Cd"));
  EXPECT_TRUE(PathExists("/sbin/poweroff.updt-Ln00kk"));
  EXPECT_EQ(ReadFile("/tmp/target"), "kept");
  EXPECT_TRUE(PathExists("/sbin/reboot.updt-Us3r00"));
}

// A unit that boots from a USB boot device: the boot partition is a loop
// device on "/dev/korrboot2", reached only through the boot lock.
class UsbUpgradeTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\nsupportraid=\"no\"\n");
    WriteFile(KORR_USB_BOOT_INDICATOR, "1\n");
    WriteFile(KORR_INSTALL_REFCOUNT, "0\n");
    MakeImage(KORR_BOOT_DEVICE, 2048, usbBootPartition_, true);
    gBootDevice = KORR_BOOT_DEVICE;
  }
  void TearDown() override {
    UpgradeTest::TearDown();
    gBootDevice = "/dev/sda4";
    usbBootPartition_.Detach();
  }
  BlockDeviceStandIn usbBootPartition_;
};

TEST_F(UsbUpgradeTest, ImagesThatNeverVerifyAreRolledBack) {
  // Five installs, each checked after the boot lock was taken and given
  // back (with a pause of 5 s each, scaled down here).
  const EndState before = Capture();
  FaultBootImageCheck();
  std::string records;
  EXPECT_EQ(UpgradeWithScaledWaits(0.001, &records), 21) << records;
  EXPECT_EQ(records, "A0 P0 P10 P30 P40 P60 P60 P60 P60 P60 P-21 ");
  const EndState after = Capture();
  EXPECT_TRUE(after == before);
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT).substr(0, 1), "0");
}

TEST_F(UsbUpgradeTest, FullUpgrade) {
  std::string records;
  EXPECT_EQ(UpgradeWithScaledWaits(0.001, &records), 0) << records;  // the relock pause
  EXPECT_EQ(records.substr(0, records.find(" C0 ")), "A0 P0 P10 P30 P40 P60 P70 P80 P100");
  MountBoot();
  EXPECT_EQ(ReadFile("/tmp/bootmnt/zImage"), ReadFile(std::string(kUpgrade) + "/zImage"));
  UnmountBoot();
}

}  // namespace
