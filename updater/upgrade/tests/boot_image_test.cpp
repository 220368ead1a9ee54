// Boot images: install, verification and restore on a real ext2 boot
// partition (a loop device bound on "/dev/korrboot2"), the boot lock with its
// System V semaphore and kernel reference count, and the UBI boot volume with
// its raw partitions on emulated MTD devices.
#include "boot_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backup_marker.h"
#include "checksum.h"
#include "platform/clock.h"
#include "platform/mtd_device.h"
#include "platform/ubi_volume.h"
#include "progress.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

constexpr char kBootUpgrade[] = "/upgrade";
constexpr char kImage[] = "/tmp/korrboot2.img";
constexpr char kBackup[] = "/volume1/korrb@ckup";

std::string Bytes(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 17 + i / 97) & 0xFF);
  }
  return bytes;
}

// A checksum list line for `content` named `name`, fingerprint at offset 0.
std::string ListLine(const std::string &name, const std::string &content) {
  const unsigned long crc =
      crc32(0L, reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size()));
  int print = 0;
  for (size_t i = 0; i < content.size() && i < 4; ++i) {
    print += static_cast<unsigned char>(content[i]);
  }
  return std::to_string(crc) + " " + std::to_string(content.size()) + " " + name + " " +
         std::to_string(content.size()) + " " + std::to_string(print) + "\n";
}

std::string Version(int build) {
  return korr::updater_tests::PatchVersion(5, 1, build);
}

// Every regular file under `folder` with its bytes.
std::map<std::string, std::string> Tree(const std::string &folder) {
  std::map<std::string, std::string> tree;
  for (const std::string &name : korr::testing::ListDir(folder)) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      tree[name] = ReadFile(path);
    }
  }
  return tree;
}

int SemaphoreValue() {
  const int id = semget(KORR_BOOT_SEM_KEY, 1, 0);
  return id < 0 ? -100 : semctl(id, 0, GETVAL);
}

std::vector<UPDT_PATCH_INFO> BootPlan() {
  return {std::begin(gUpdtBootPartitionTable), std::end(gUpdtBootPartitionTable)};
}

class BootImageTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
    const int id = semget(KORR_BOOT_SEM_KEY, 1, 0);
    if (id >= 0) {
      semctl(id, 0, IPC_RMID);
    }
    WriteFile(KORR_USB_BOOT_INDICATOR, "1\n");
    WriteFile(KORR_INSTALL_REFCOUNT, "0");
    WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\n");
    WriteFile("/etc.defaults/VERSION", Version(4000));
    MakeDirs("/volume1");
    MakeDirs(kBootUpgrade);
    PlaceProgram(KORR_CKSUM_TOOL, StandInProgram("cksum"));
    ASSERT_EQ(getcwd(cwd_, sizeof(cwd_)), cwd_);
    ASSERT_EQ(chdir(kBootUpgrade), 0);
    UPDTBootBackupVolumeSet("/volume1");
  }

  void TearDown() override {
    KORRBootLock();
    umount2(KORR_BOOT_MOUNT_POINT, MNT_DETACH);
    bootDevice_.Detach();
    umount2("/volume1", MNT_DETACH);
    EXPECT_EQ(chdir(cwd_), 0);
    korr::platform::SetTimeScale(1.0);
  }

  // An empty ext2 boot partition of `kilobytes` on "/dev/korrboot2".
  void MakeBootPartition(int kilobytes = 4096) {
    const int fd = open(kImage, O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kilobytes) * 1024), 0);
    close(fd);
    ASSERT_EQ(UpdtRun({"/usr/sbin/mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", kImage}), 0);
    ASSERT_NO_FATAL_FAILURE(bootDevice_.Attach(kImage, KORR_BOOT_DEVICE));
  }

  // The old system on the medium: kernel, ramdisk (named as the medium names
  // it: "rd.gz" on a boot partition, "rd.bin" on the UBI volume) and their
  // list.
  void OldMedium(const std::string &ramdisk = "rd.gz") {
    oldKernel_ = Bytes(70000, 1);
    oldRamdisk_ = Bytes(50000, 2);
    WriteFile(KORR_BOOT_MOUNT_POINT "/zImage", oldKernel_);
    WriteFile(KORR_BOOT_MOUNT_POINT "/" + ramdisk, oldRamdisk_);
    WriteFile(KORR_BOOT_MOUNT_POINT "/checksum.korr",
              ListLine("zImage", oldKernel_) + ListLine(ramdisk, oldRamdisk_));
  }

  // The upgrade: new kernel, ramdisk (as "rd.bin") and vendor data, and its
  // list, which names the ramdisk as the target medium does.
  void NewUpgrade(size_t vendorBytes = 9000, const std::string &listedRamdisk = "rd.gz") {
    newKernel_ = Bytes(80000, 3);
    newRamdisk_ = Bytes(60000, 4);
    newVendor_ = Bytes(vendorBytes, 5);
    WriteFile("zImage", newKernel_);
    WriteFile("rd.bin", newRamdisk_);
    WriteFile("vendor", newVendor_);
    WriteFile("VERSION", Version(4100));
    WriteFile("checksum.korr",
              ListLine("zImage", newKernel_) + ListLine(listedRamdisk, newRamdisk_) +
                  ListLine("vendor", newVendor_) + ListLine("hda1.tgz", Bytes(10, 6)));
  }

  char cwd_[512] = {};
  korr::updater_tests::BlockDeviceStandIn bootDevice_;
  std::string oldKernel_, oldRamdisk_, newKernel_, newRamdisk_, newVendor_;
};

// ---- boot lock ---------------------------------------------------------------

TEST_F(BootImageTest, UnlockMountsUnderTheLockAndLockGivesEverythingBack) {
  MakeBootPartition();
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_EQ(SemaphoreValue(), 0);
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "1");
  WriteFile(KORR_BOOT_MOUNT_POINT "/kept", "on the medium");
  EXPECT_TRUE(PathExists(KORR_BOOT_MOUNT_POINT "/lost+found"));  // the ext2 file system

  EXPECT_EQ(KORRBootLock(), 0);
  EXPECT_FALSE(PathExists(KORR_BOOT_MOUNT_POINT "/kept"));
  EXPECT_EQ(SemaphoreValue(), 1);
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "0");

  // A second lock has nothing to give back: the semaphore stays at 1.
  EXPECT_EQ(KORRBootLock(), 0);
  EXPECT_EQ(SemaphoreValue(), 1);
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/kept"), "on the medium");
}

TEST_F(BootImageTest, LockHeldByAnotherProcessTimesOutAndIsNeverRaisedAboveOne) {
  MakeBootPartition();
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  fflush(nullptr);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    int id = -1;
    struct sembuf take = {0, -1, SEM_UNDO};
    if (!KORRBootSemGet(&id) || semop(id, &take, 1) != 0) {
      _exit(1);
    }
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  SyslogListener syslog;

  // The wait ends (60 s scaled to 0.6 s) and the mount goes on without the lock.
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_TRUE(syslog.Contains("Wait fail"));
  EXPECT_TRUE(syslog.Contains("semop fail semid"));
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "0");  // no reference raised
  EXPECT_TRUE(PathExists(KORR_BOOT_MOUNT_POINT "/lost+found"));

  EXPECT_EQ(KORRBootLock(), 0);
  EXPECT_EQ(SemaphoreValue(), 0);  // still the holder's
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "0");

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SemaphoreValue(), 1);  // the holder's undo gave it back
  close(ready[0]);

  // Now free: it is taken again.
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_EQ(SemaphoreValue(), 0);
}

TEST_F(BootImageTest, FailedMountReleasesTheLock) {
  SyslogListener syslog;
  EXPECT_EQ(KORRBootLockSet("/dev/no-such-boot", 1), -1);
  EXPECT_EQ(SemaphoreValue(), 1);
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "0");
  EXPECT_TRUE(syslog.Contains("failed to mount boot device /dev/no-such-boot /tmp/bootmnt"));

  // A link planted on the mount point is refused, not followed.
  MakeBootPartition();
  MakeDirs("/tmp/elsewhere");
  rmdir(KORR_BOOT_MOUNT_POINT);
  ASSERT_EQ(symlink("/tmp/elsewhere", KORR_BOOT_MOUNT_POINT), 0);
  EXPECT_EQ(KORRBootUnlock(), -1);
  EXPECT_EQ(SemaphoreValue(), 1);
  EXPECT_FALSE(PathExists("/tmp/elsewhere/lost+found"));
}

TEST_F(BootImageTest, ReferenceCountOnlyOnUsbBootedUnits) {
  MakeBootPartition();
  WriteFile(KORR_USB_BOOT_INDICATOR, "0\n");
  WriteFile(KORR_INSTALL_REFCOUNT, "x");
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_EQ(SemaphoreValue(), 0);
  EXPECT_EQ(KORRBootLock(), 0);
  EXPECT_EQ(ReadFile(KORR_INSTALL_REFCOUNT), "x");
  EXPECT_EQ(SemaphoreValue(), 1);
}

TEST_F(BootImageTest, UsbBootIndicator) {
  const struct {
    const char *content;  // nullptr: no file
    int expected;
  } cases[] = {{"1\n", 1}, {"2", 1}, {"0\n", 0}, {"", 0}, {nullptr, 0}};
  for (const auto &c : cases) {
    unlink(KORR_USB_BOOT_INDICATOR);
    if (c.content != nullptr) {
      WriteFile(KORR_USB_BOOT_INDICATOR, c.content);
    }
    EXPECT_EQ(KORRIsUSBBoot(), c.expected) << (c.content ? c.content : "(none)");
  }
}

// ---- plan, backup, install, verify, restore --------------------------------------

TEST_F(BootImageTest, InitMarksWhatTheUpgradeBrings) {
  MakeDirs(KORR_BOOT_MOUNT_POINT);
  NewUpgrade();
  unlink("vendor");
  WriteFile(KORR_BOOT_MOUNT_POINT "/vendor", Bytes(5000, 9));
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  EXPECT_EQ(plan[0].update, 1);
  EXPECT_EQ(plan[1].update, 1);
  struct stat st {};
  ASSERT_EQ(stat("rd.bin", &st), 0);
  EXPECT_EQ(plan[1].datalen, static_cast<uint32_t>(st.st_blocks * 512));
  EXPECT_EQ(plan[2].update, 0);
  ASSERT_EQ(stat(KORR_BOOT_MOUNT_POINT "/vendor", &st), 0);
  EXPECT_EQ(plan[2].datalen, static_cast<uint32_t>(st.st_blocks * 512));

  unlink(KORR_BOOT_MOUNT_POINT "/vendor");
  plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  EXPECT_EQ(plan[2].datalen, 0u);

  SyslogListener syslog;
  unlink("rd.bin");
  plan = BootPlan();
  EXPECT_EQ(KORRBootInitPatch(plan.data(), 3), -1);
  EXPECT_TRUE(syslog.Contains("Lake of rd.bin for upgrade"));
}

// The marker of a backup is the last thing written and the first removed: a
// backup that stops half-way never counts as complete, even over a complete
// one of an earlier run; a complete one counts only under the build that
// was installed when it was taken.
TEST_F(BootImageTest, BackupCountsAsCompleteOnlyWithItsMarker) {
  MakeBootPartition();
  ASSERT_EQ(KORRBootUnlock(), 0);
  OldMedium();
  NewUpgrade();
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRBootBackupPatch(plan.data(), 3), 0);
  EXPECT_EQ(UPDTBootBackupFolder(), kBackup);
  EXPECT_TRUE(UpdtBackupIsKeepable(kBackup));
  WriteFile("/etc.defaults/VERSION", Version(4100));  // booted into another build
  EXPECT_FALSE(UpdtBackupIsKeepable(kBackup));
  WriteFile("/etc.defaults/VERSION", Version(4000));
  EXPECT_TRUE(UpdtBackupIsKeepable(kBackup));

  // The old kernel cannot be read: the new backup fails half-way.
  ASSERT_EQ(unlink(KORR_BOOT_MOUNT_POINT "/zImage"), 0);
  MakeDirs(KORR_BOOT_MOUNT_POINT "/zImage");
  EXPECT_EQ(KORRBootBackupPatch(plan.data(), 3), -1);
  EXPECT_FALSE(PathExists(std::string(kBackup) + "/" UPDT_BACKUP_MARKER));
  EXPECT_FALSE(UpdtBackupIsKeepable(kBackup));
}

TEST_F(BootImageTest, InstallVerifiesWithTheRamdiskUnderItsMediumName) {
  MakeBootPartition();
  ASSERT_EQ(KORRBootUnlock(), 0);
  OldMedium();
  NewUpgrade();
  WriteFile(std::string(kBackup) + "/vendor", "stale backup of an earlier run");
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRBootBackupPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRBootDoPatch(plan.data(), 3, 0), 0);
  // Between install and check the driver locks, waits and unlocks again.
  ASSERT_EQ(KORRBootLock(), 0);
  ASSERT_EQ(KORRBootUnlock(), 0);
  EXPECT_EQ(KORRBootVerifyPatch(), 0);

  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/zImage"), newKernel_);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/rd.gz"), newRamdisk_);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/vendor"), newVendor_);
  EXPECT_FALSE(PathExists(KORR_BOOT_MOUNT_POINT "/rd.bin"));
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/checksum.korr"), ListLine("zImage", newKernel_) +
                                                                  ListLine("rd.gz", newRamdisk_) +
                                                                  ListLine("vendor", newVendor_));
  // The backups carry the medium's names; the stale one is gone. The marker,
  // written last, holds the installed build and the run's identifier.
  std::map<std::string, std::string> backup = Tree(kBackup);
  const std::string marker = backup[".backup-complete"];
  EXPECT_EQ(marker.substr(0, 24), "buildnumber=\"4000\"\nrun=\"") << marker;
  EXPECT_EQ(marker.size(), 24u + 32 + 2) << marker;
  backup.erase(".backup-complete");
  EXPECT_EQ(backup,
            (std::map<std::string, std::string>{
                {"checksum.korr", ListLine("zImage", oldKernel_) + ListLine("rd.gz", oldRamdisk_)},
                {"rd.gz", oldRamdisk_},
                {"zImage", oldKernel_}}));
  std::vector<std::string> leftovers;
  for (const std::string &name : korr::testing::ListDir(KORR_BOOT_MOUNT_POINT)) {
    if (name.find(".XXX") != std::string::npos || name.find("checksum.korr.") == 0) {
      leftovers.push_back(name);
    }
  }
  EXPECT_TRUE(leftovers.empty());
}

// A failure at each point after the backup ends, after the restore, with the
// boot partition exactly as it was.
TEST_F(BootImageTest, RestoreAfterAFailureLeavesTheBootPartitionAsItWas) {
  enum class Fault { kMissingListLine, kMediumFull, kVerification };
  const struct {
    const char *name;
    Fault fault;
  } cases[] = {{"no list line for vendor", Fault::kMissingListLine},
               {"medium full at vendor", Fault::kMediumFull},
               {"verification fails", Fault::kVerification}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeBootPartition(1024);
    ASSERT_EQ(KORRBootUnlock(), 0);
    OldMedium();
    NewUpgrade(c.fault == Fault::kMediumFull ? 2 * 1024 * 1024 : 9000);
    if (c.fault == Fault::kMissingListLine) {
      WriteFile("checksum.korr", ListLine("zImage", newKernel_) + ListLine("rd.gz", newRamdisk_));
    }
    if (c.fault == Fault::kVerification) {
      WriteFile("checksum.korr", ListLine("zImage", Bytes(80000, 8)) +
                                     ListLine("rd.gz", newRamdisk_) +
                                     ListLine("vendor", newVendor_));
    }
    WriteFile(std::string(kBackup) + "/vendor", "stale backup of an earlier run");
    const auto before = Tree(KORR_BOOT_MOUNT_POINT);

    auto plan = BootPlan();
    ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
    ASSERT_EQ(KORRBootBackupPatch(plan.data(), 3), 0);
    if (c.fault == Fault::kVerification) {
      ASSERT_EQ(KORRBootDoPatch(plan.data(), 3, 0), 0);
      EXPECT_EQ(KORRBootVerifyPatch(), 0x3800);
    } else {
      EXPECT_EQ(KORRBootDoPatch(plan.data(), 3, 0), -1);
    }
    EXPECT_EQ(KORRBootRestorePatch(plan.data(), 3), 0);
    EXPECT_EQ(Tree(KORR_BOOT_MOUNT_POINT), before);
    ASSERT_EQ(KORRBootLock(), 0);
    ASSERT_EQ(KORRBootUnlock(), 0);  // and so it stays on the medium
    EXPECT_EQ(Tree(KORR_BOOT_MOUNT_POINT), before);
    EXPECT_EQ(KORRBootVerifyPatch(), 0);
  }
}

TEST_F(BootImageTest, FailedBackupOfARequiredImageFailsTheStep) {
  MakeDirs(KORR_BOOT_MOUNT_POINT);
  OldMedium();
  NewUpgrade();
  // A volume with room for the list and the ramdisk but not the kernel.
  ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", 0, "size=64k"), 0);
  WriteFile(KORR_BOOT_MOUNT_POINT "/zImage", Bytes(200000, 1));
  SyslogListener syslog;
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  EXPECT_EQ(KORRBootBackupPatch(plan.data(), 3), -1);
  EXPECT_TRUE(syslog.Contains("fail to backup images."));
  EXPECT_FALSE(PathExists(std::string(kBackup) + "/zImage"));
}

TEST_F(BootImageTest, RepairReplacesOnlyTheInstalledLinesAndOnlyForTheSameBuild) {
  MakeDirs(KORR_BOOT_MOUNT_POINT);
  OldMedium();
  NewUpgrade();
  unlink("vendor");
  const std::string otherLine = ListLine("extra", Bytes(300, 7));
  const std::string oldList =
      ListLine("zImage", oldKernel_) + otherLine + ListLine("rd.gz", oldRamdisk_);
  WriteFile(KORR_BOOT_MOUNT_POINT "/checksum.korr", oldList);

  // Different builds: images installed, list untouched.
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRBootDoPatch(plan.data(), 3, 1), 0);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/zImage"), newKernel_);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/checksum.korr"), oldList);

  // Same build: the installed images' lines are replaced, the rest kept.
  WriteFile("VERSION", Version(4000));
  ASSERT_EQ(KORRBootDoPatch(plan.data(), 3, 1), 0);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/checksum.korr"),
            otherLine + ListLine("zImage", newKernel_) + ListLine("rd.gz", newRamdisk_));

  // A version that cannot be read gives its error number.
  unlink("VERSION");
  EXPECT_EQ(KORRBootDoPatch(plan.data(), 3, 1), 7);
}

TEST_F(BootImageTest, FileLinesRemove) {
  WriteFile("/tmp/lines/source", "1 2 zImage 3 4\n5 6 rd.gz 7 8\n");
  WriteFile("/tmp/lines/target", "0 0 rd.gz 0 0\n9 9 other 9 9\n0 1 rd.gz 1 1\n");
  EXPECT_EQ(UPDTFileLinesRemove("/tmp/lines/source", "/tmp/lines/target", "rd.gz"), 0);
  EXPECT_EQ(ReadFile("/tmp/lines/target"), "9 9 other 9 9\n5 6 rd.gz 7 8\n");
  EXPECT_EQ(korr::testing::ListDir("/tmp/lines"), (std::vector<std::string>{"source", "target"}));

  SyslogListener syslog;
  EXPECT_EQ(UPDTFileLinesRemove("/tmp/lines/source", "/tmp/lines/target", "vendor"), -1);
  EXPECT_TRUE(syslog.Contains("Pattern [vendor] doesn't present in [/tmp/lines/source]"));
  EXPECT_EQ(UPDTFileLinesRemove("/tmp/lines/source", "/tmp/missing", "zImage"), -1);
  EXPECT_EQ(UPDTFileLinesRemove(nullptr, "/tmp/lines/target", "zImage"), -1);
  EXPECT_EQ(ReadFile("/tmp/lines/target"), "9 9 other 9 9\n5 6 rd.gz 7 8\n");
}

TEST_F(BootImageTest, SystemPatchFileNames) {
  char buffer[400];
  memset(buffer, 'x', sizeof(buffer));
  int count = 0;
  ASSERT_EQ(KORRSystemPatchFileGet(buffer, sizeof(buffer), &count), 0);
  EXPECT_EQ(count, 5);
  const char *names[] = {"zImage", "rd.bin", "updater", "VERSION", "RedBoot.msys"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(buffer + 64 * i, names[i]);
  }
  EXPECT_EQ(buffer[320], 'x');

  memset(buffer, 'x', sizeof(buffer));
  ASSERT_EQ(KORRSystemPatchFileGet(buffer, 100, &count), 0);
  EXPECT_STREQ(buffer + 64, "rd.bin");
  EXPECT_EQ(buffer[100], 'x');

  EXPECT_EQ(KORRSystemPatchFileGet(nullptr, 100, &count), -1);
  EXPECT_EQ(KORRSystemPatchFileGet(buffer, 0, &count), -1);
  EXPECT_EQ(KORRSystemPatchFileGet(buffer, 100, nullptr), -1);
}

// ---- UBI boot volume ----------------------------------------------------------

class UbiBootVolumeTest : public BootImageTest {
 protected:
  void SetUp() override {
    BootImageTest::SetUp();
    PlaceProgram(UPDT_FLASH_ERASE_TOOL, StandInProgram("flash_erase"));
    PlaceProgram(UPDT_NANDWRITE_TOOL, StandInProgram("nandwrite"));
    PlaceProgram(KORR_NANDDUMP_TOOL, StandInProgram("nanddump"));
    korr::platform::MtdState state;
    state.erasesize = 0x4000;
    for (const char *device : {"/dev/mtd3", "/dev/mtd4", "/dev/mtd5"}) {
      ASSERT_TRUE(korr::platform::MtdCreate(device, 0x20000, state));
    }
    // "ubi0:patch" mounted as the driver does, through the mount stand-in.
    PlaceProgram("/bin/mount", StandInProgram("mount"));
    MakeDirs(korr::platform::UbiVolumeFolder("ubi0:patch"));
    MakeDirs(KORR_BOOT_MOUNT_POINT);
    ASSERT_EQ(UpdtRun({"/bin/mount", "-t", "ubifs", "ubi0:patch", KORR_BOOT_MOUNT_POINT}), 0);
    // The volume and the upgrade's list name the ramdisk by its file name.
    OldMedium("rd.bin");
    NewUpgrade(9000, "rd.bin");
    UPDTFlashStateReset();
  }

  // The first `size` bytes of a raw partition.
  static std::string Raw(const char *device, size_t size) {
    return ReadFile(device).substr(0, size);
  }
};

TEST_F(UbiBootVolumeTest, InstallWritesVolumeAndRawPartitionsAndChecksThem) {
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRBootBackupPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRUbifsVolumeDoPatch(plan.data(), 3), 0);
  EXPECT_EQ(Raw("/dev/mtd3", newKernel_.size()), newKernel_);
  EXPECT_EQ(Raw("/dev/mtd4", newRamdisk_.size()), newRamdisk_);
  EXPECT_EQ(Raw("/dev/mtd5", newVendor_.size()), newVendor_);
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/rd.bin"), newRamdisk_);
  EXPECT_FALSE(PathExists(KORR_BOOT_MOUNT_POINT "/rd.gz"));
  EXPECT_EQ(ReadFile(KORR_BOOT_MOUNT_POINT "/checksum.korr"), ListLine("zImage", newKernel_) +
                                                                  ListLine("rd.bin", newRamdisk_) +
                                                                  ListLine("vendor", newVendor_));
  EXPECT_EQ(KORRUbifsVolumeVerifyPatch(plan.data(), 3), 0);
  ASSERT_EQ(umount2(KORR_BOOT_MOUNT_POINT, 0), 0);
  EXPECT_EQ(ReadFile(korr::platform::UbiVolumeFolder("ubi0:patch") + "/zImage"), newKernel_);
  EXPECT_EQ(UpdtRun({"/bin/mount", "-t", "ubifs", "ubi0:nothing", KORR_BOOT_MOUNT_POINT}), 32);
  ASSERT_EQ(UpdtRun({"/bin/mount", "-t", "ubifs", "ubi0:patch", KORR_BOOT_MOUNT_POINT}), 0);

  // A raw ramdisk that does not match its image fails the check.
  ASSERT_EQ(UpdtRun({UPDT_FLASH_ERASE_TOOL, "/dev/mtd4", "0", "0"}), 0);
  SyslogListener syslog;
  EXPECT_EQ(KORRUbifsVolumeVerifyPatch(plan.data(), 3), -1);
  EXPECT_TRUE(syslog.Contains("Checksum of [rd.bin] and MTD [rd.gz] are not match."));
  EXPECT_TRUE(syslog.Contains("Fail to verify MTD image"));
  for (const std::string &name : korr::testing::ListDir("/tmp")) {
    EXPECT_EQ(name.find("mtdImage"), std::string::npos) << name;
  }
}

// The dump check compares plain "cksum FILE" answers of the dump and the
// image; the stand-in's plain answer is the POSIX cksum CRC.
TEST_F(UbiBootVolumeTest, DumpCheckRunsThePlainChecksumTool) {
  WriteFile("/tmp/nine", "123456789");
  std::string output;
  ASSERT_EQ(UpdtRunCapture({KORR_CKSUM_TOOL, "/tmp/nine"}, &output), 0);
  EXPECT_EQ(output, "930766865 9 /tmp/nine\n");

  // Every call of the tool is recorded, one line of arguments each.
  WriteFile(
      KORR_CKSUM_TOOL,
      "#!/bin/sh\necho \"$*\" >> /tmp/cksum.calls\nexec " + StandInProgram("cksum") + " \"$@\"\n",
      0755);
  auto plan = BootPlan();
  ASSERT_EQ(KORRBootInitPatch(plan.data(), 3), 0);
  ASSERT_EQ(KORRUbifsVolumeDoPatch(plan.data(), 3), 0);
  WriteFile("/tmp/cksum.calls", "");
  ASSERT_EQ(KORRUbifsVolumeVerifyPatch(plan.data(), 3), 0);
  std::vector<std::string> plain;
  std::istringstream calls(ReadFile("/tmp/cksum.calls"));
  for (std::string line; std::getline(calls, line);) {
    if (line.rfind("-o 3 ", 0) != 0) {
      plain.push_back(line);
    }
  }
  ASSERT_EQ(plain.size(), 6u) << ReadFile("/tmp/cksum.calls");
  for (size_t i = 0; i < plain.size(); i += 2) {
    const char *file = plan[i / 2].file;
    EXPECT_EQ(plain[i].find(' '), std::string::npos) << plain[i];
    EXPECT_EQ(plain[i].substr(plain[i].rfind('/') + 1), file);  // the cut dump
    EXPECT_EQ(plain[i + 1], file);
  }
}

TEST_F(UbiBootVolumeTest, RollBackPutsVolumeListAndRawPartitionsBack) {
  const auto before = Tree(KORR_BOOT_MOUNT_POINT);
  UpdtFlashState *state = UPDTFlashState();
  std::copy(std::begin(gUpdtBootPartitionTable), std::end(gUpdtBootPartitionTable), state->plan);
  state->planCount = 3;
  ASSERT_EQ(KORRBootInitPatch(state->plan, 3), 0);
  ASSERT_EQ(KORRBootBackupPatch(state->plan, 3), 0);
  ASSERT_EQ(KORRUbifsVolumeDoPatch(state->plan, 3), 0);

  ASSERT_EQ(UPDTBootImagesRollBack(), 0);
  EXPECT_EQ(Tree(KORR_BOOT_MOUNT_POINT), before);
  EXPECT_EQ(Raw("/dev/mtd3", oldKernel_.size()), oldKernel_);
  EXPECT_EQ(Raw("/dev/mtd4", oldRamdisk_.size()), oldRamdisk_);
}

}  // namespace
