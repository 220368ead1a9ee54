// Pre-upgrade checks: version files, the version rule, the system partition
// and the data volumes, each alone and together through CheckPackageSize.
#include "precheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// Upgrade writes the upgrade's VERSION file into this folder, and CheckInUpgradeFolder runs
// CheckPackageSize there.
constexpr char kUpgradeFolder[] = "/upgrade";

// The SDK caches its capability answers (RAID, UBI) for the life of a process,
// so every call that asks them runs in a child (RunInChild): this process
// never asks, and each child asks afresh.

int SizeCheckInChild(uint64_t neededKB) {
  // Returns whatever the child returns, so the size check's 0 or 1 reaches the test process while
  // any cached answers end with the child.
  return RunInChild([=] { return UPDTSystemPartitionSizeCheck(neededKB); });
}

// A loop device over an image of `bytes`, reachable as "/dev/md0".
class RaidDevice {
 public:
  // ftruncate sets the image size without writing data, so the attached loop device reports
  // exactly `bytes` as its size.
  explicit RaidDevice(off_t bytes) {
    const int fd = open("/tmp/md0.img", O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
    device_.Attach("/tmp/md0.img", "/dev/md0");
  }
  // The device node goes first, then the loop attachment, then the image, so later code finds no
  // /dev/md0; the RAID test relies on that for its open failure.
  ~RaidDevice() {
    unlink("/dev/md0");
    device_.Detach();
    unlink("/tmp/md0.img");
  }

 private:
  // Holds the loop attachment for the object's lifetime.
  korr::updater_tests::BlockDeviceStandIn device_;
};

class PrecheckTest : public UpdateTest {
 protected:
  // Each test starts with a non-RAID system at version 5.1 build 4000 with unique korr_x86_ds and
  // an empty upgrade folder; tests overwrite these files as they need.
  void SetUp() override {
    SandboxTest::SetUp();
    PlaceProgram("/bin/get_key_value", StandInProgram("get_key_value"));
    WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\nsupportraid=\"no\"\n");
    WriteFile("/etc.defaults/VERSION", SystemVersion(5, 1, 4000));
    MakeDirs(kUpgradeFolder);
  }
  void TearDown() override {
    // Unmounts in reverse order of mounting, so a mount made inside an earlier one goes first, and
    // MNT_DETACH keeps a busy mount from blocking teardown.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
  }

  // A data volume with exactly `kilobytes` free.
  void MountVolume(const std::string &path, int kilobytes) {
    // tmpfs with size=Nk on an empty directory gives exactly N KB free, which is what the volume
    // checks measure.
    MakeDirs(path);
    const std::string options = "size=" + std::to_string(kilobytes) + "k";
    ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()), 0) << path;
    mounts_.push_back(path);
  }

  // A system partition /dev/sda1 of `sectors`, and a partition 3 at `start`.
  static void SystemDisk(uint64_t start, uint64_t sectors) {
    FakeProgram("/sbin/sfdisk")
        .Stdout("/dev/sda1 " + std::to_string(start) + " 99 " + std::to_string(sectors) +
                " 83 Linux\n");
  }

  // Writes the upgrade's VERSION file and returns the folder to hand to the version reader.
  static std::string Upgrade(const std::string &content) {
    WriteFile(std::string(kUpgradeFolder) + "/VERSION", content);
    return kUpgradeFolder;
  }

  // CheckPackageSize in the upgrade folder, in a child process; `verify`
  // may judge the record it filled (a non-zero answer fails the check).
  static int CheckInUpgradeFolder(
      int noInitrd, const std::function<int(const UPDT_PATCH_VERSION &)> &verify = nullptr) {
    // The child changes into the folder because CheckPackageSize takes no folder argument; 99
    // marks a failed chdir and 98 a record rejected by verify, neither of which is an error code
    // the check returns in these tests.
    return RunInChild([&] {
      if (chdir(kUpgradeFolder) != 0) {
        return 99;
      }
      UPDT_PATCH_VERSION upgrade;
      const int error = CheckPackageSize(noInitrd, &upgrade);
      return verify != nullptr && verify(upgrade) != 0 ? 98 : error;
    });
  }

  std::vector<std::string> mounts_;
};

// The version is major*100 + minor%100: 4*100 + 105%100 = 405; a non-numeric build phase reads as
// 0 rather than failing.
TEST_F(PrecheckTest, SystemVersionIsReadFromTheRootGiven) {
  WriteFile("/tmpRoot/etc.defaults/korrinfo.conf", "unique=\"korr_arm\"\n");
  WriteFile("/tmpRoot/etc.defaults/VERSION", SystemVersion(4, 105, 3999, "x"));
  UPDT_SYSTEM_VERSION version{};
  int error = 0;
  ASSERT_EQ(UPDTSystemVersionGet("/tmpRoot", &version, &error), 0);
  EXPECT_STREQ(version.unique, "korr_arm");
  EXPECT_EQ(version.major, 4);
  EXPECT_EQ(version.minor, 105);
  EXPECT_EQ(version.version, 405);  // minor taken modulo 100
  EXPECT_EQ(version.buildnumber, 3999);
  EXPECT_EQ(version.buildphase, 0);  // not a number
}

// One refused installed-version layout: korrinfo text (nullptr writes a valid one), VERSION text,
// the expected error code, and a log fragment to look for (nullptr skips that check).
struct BadSystemVersion {
  const char *info;
  const char *version;
  int error;
  const char *logged;
};

// Problems in korrinfo give error 8 and problems in VERSION give 6; a missing key, a number too
// long to read, build number 0 and version 0.99 are all refused.
TEST_F(PrecheckTest, BadInstalledVersionFilesAreRefused) {
  const std::string good = SystemVersion(5, 1, 4000);
  const BadSystemVersion cases[] = {
      {"supportraid=no\n", good.c_str(), 8, "fail to read company in //etc.defaults/korrinfo.conf"},
      {"unique=\n", good.c_str(), 8, nullptr},
      {nullptr, "minorversion=1\nbuildphase=1\nbuildnumber=4000\n", 6,
       "fail to read major version in //etc.defaults/VERSION"},
      {nullptr, "majorversion=5\nbuildphase=1\nbuildnumber=4000\n", 6,
       "fail to read minor version"},
      {nullptr, "majorversion=5\nminorversion=1\nbuildnumber=4000\n", 6, "fail to read buildphase"},
      {nullptr, "majorversion=5\nminorversion=1\nbuildphase=1\n", 6, "fail to read buildnumber"},
      {nullptr, "majorversion=12345\nminorversion=1\nbuildphase=1\nbuildnumber=4000\n", 6,
       "fail to read major version"},
      {nullptr, "majorversion=5\nminorversion=1\nbuildphase=1\nbuildnumber=123456789\n", 6,
       "fail to read buildnumber"},
      {nullptr, "majorversion=5\nminorversion=1\nbuildphase=1\nbuildnumber=0\n", 6,
       "bad buildnumber or version of system in [//etc.defaults/VERSION]: 0, 5, 1"},
      {nullptr, "majorversion=0\nminorversion=99\nbuildphase=1\nbuildnumber=4000\n", 6,
       "bad buildnumber or version of system"},
  };
  // Each case rewrites both files, so no case depends on the one before it.
  for (const BadSystemVersion &c : cases) {
    SyslogListener syslog;
    if (c.info != nullptr) {
      WriteFile("/etc.defaults/korrinfo.conf", c.info);
    } else {
      WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\n");
    }
    WriteFile("/etc.defaults/VERSION", c.version);
    UPDT_SYSTEM_VERSION version{};
    int error = 0;
    EXPECT_EQ(UPDTSystemVersionGet("/", &version, &error), -1) << c.version;
    EXPECT_EQ(error, c.error) << c.version;
    if (c.logged != nullptr) {
      EXPECT_TRUE(syslog.Contains(c.logged)) << c.logged;
    }
  }
  int error = 0;
  UPDT_SYSTEM_VERSION version{};
  // With no root path the call fails without setting the error code, which stays 0.
  EXPECT_EQ(UPDTSystemVersionGet(nullptr, &version, &error), -1);
  EXPECT_EQ(error, 0);
}

// 602 = 6*100 + 2; an extractsize of 5000000000 exceeds 2^32 = 4294967296, so it is kept in 64
// bits.
TEST_F(PrecheckTest, PatchVersionCarriesTheSizes) {
  Upgrade(PatchVersion(6, 2, 5014, 5000000000ULL, 300));
  UPDT_PATCH_VERSION version{};
  int error = 0;
  ASSERT_EQ(UPDTPatchVersionGet(kUpgradeFolder, &version, &error), 0);
  EXPECT_STREQ(version.unique, "korr_x86_ds");
  EXPECT_EQ(version.version, 602);
  EXPECT_EQ(version.buildnumber, 5014);
  EXPECT_EQ(version.archiveSize, 5000000000ULL);  // past 32 bits
  EXPECT_EQ(version.packageSize, 300U);
  EXPECT_EQ(version.indexSize, 10U);
  EXPECT_EQ(version.iconPackSize, 20U);
}

// One refused upgrade VERSION file: its text, its file mode, the expected error code, and a log
// fragment or nullptr.
struct BadPatchVersion {
  std::string content;
  mode_t mode;
  int error;
  const char *logged;
};

TEST_F(PrecheckTest, BadUpgradeVersionFilesAreRefused) {
  const std::string good = PatchVersion(5, 2, 5000);
  // Removes the first line that begins at "key=" from the good file, so each case lacks one key.
  auto without = [&](const std::string &key) {
    const size_t at = good.find(key + "=");
    return good.substr(0, at) + good.substr(good.find('\n', at) + 1);
  };
  // Most refusals give 7, and only a missing unique gives 9; mode 0044 leaves the owner without
  // read permission.
  const BadPatchVersion cases[] = {
      {"", 0644, 7, "the file [/upgrade/VERSION]"},
      {good, 0044, 7, "the file [/upgrade/VERSION]"},
      {without("unique"), 0644, 9, nullptr},
      {without("majorversion"), 0644, 7, "Fail to read new major version"},
      {without("minorversion"), 0644, 7, "Fail to read new minor version"},
      {without("buildphase"), 0644, 7, "Fail to read new build phase"},
      {without("buildnumber"), 0644, 7, "Fail to read new build number"},
      {without("extractsize"), 0644, 7, "Fail to get patch size"},
      {without("packageextractsize"), 0644, 7, "Fail to get package size"},
      {without("indexdbextractsize"), 0644, 7, "Fail to get indexdb size"},
      {without("korrhdpackimgextractsize"), 0644, 7, "Fail to get korrhdpack size"},
      {PatchVersion(5, 2, 0), 0644, 7,
       "bad buildnumber or version of patch in [/upgrade/VERSION]: 0, 5, 2"},
      // Numbers out of their range are refused, never wrapped.
      {PatchVersion(5, 2, 5000, UINT64_MAX), 0644, 7,
       "extractsize=18446744073709551615 in [/upgrade/VERSION] is out of range"},
      {without("packageextractsize") + "packageextractsize=\"-1\"\n", 0644, 7,
       "packageextractsize=-1 in [/upgrade/VERSION] is out of range"},
  };
  for (const BadPatchVersion &c : cases) {
    SyslogListener syslog;
    WriteFile("/upgrade/VERSION", c.content, c.mode);
    // chmod sets the mode on every pass, so each case gets exactly c.mode whatever mode the file
    // had before.
    chmod("/upgrade/VERSION", c.mode);
    UPDT_PATCH_VERSION version{};
    int error = 0;
    EXPECT_EQ(UPDTPatchVersionGet(kUpgradeFolder, &version, &error), -1) << c.content;
    EXPECT_EQ(error, c.error) << c.content;
    if (c.logged != nullptr) {
      EXPECT_TRUE(syslog.Contains(c.logged)) << c.logged;
    }
  }
  // A folder named VERSION is not a version file; a missing one neither.
  korr::testing::RemoveTree("/upgrade/VERSION");
  int error = 0;
  UPDT_PATCH_VERSION version{};
  EXPECT_EQ(UPDTPatchVersionGet(kUpgradeFolder, &version, &error), -1);
  EXPECT_EQ(error, 7);
  MakeDirs("/upgrade/VERSION");
  EXPECT_EQ(UPDTPatchVersionGet(kUpgradeFolder, &version, &error), -1);
  EXPECT_EQ(error, 7);
}

// One VersionRule case: installed version and build, the upgrade's major and build, the two mode
// flags, the expected error (0 when allowed) and any expected user message.
struct RuleCase {
  int major, minor, build;  // installed
  int newMajor, newBuild;   // upgrade
  int noInitrd, disk;
  int error;  // 0: allowed
  const char *extramsg;
};

TEST_F(PrecheckTest, VersionRule) {
  // With both flags 0, a build equal to the installed one is refused with 10, while either flag
  // allows it; an older build is refused even with both flags set. Below 5.0 a running system gets
  // 20 and is sent to an intermediate version; 4.99 counts as version 499 and is told 5.0. A major
  // below 2 on either side gives 13, even with noInitrd.
  const RuleCase cases[] = {
      // Build rule: newer on a running system, at least as new otherwise.
      {5, 1, 4000, 5, 4000, 0, 0, 10, nullptr},
      {5, 1, 4000, 5, 4001, 0, 0, 0, nullptr},
      {5, 1, 4000, 5, 4000, 1, 0, 0, nullptr},
      {5, 1, 4000, 5, 4000, 0, 1, 0, nullptr},
      {5, 1, 4000, 5, 3999, 1, 1, 10, nullptr},
      // Minimum version on a running system only.
      {4, 3, 3000, 5, 5000, 0, 0, 20, "Please upgrade to KXM 5.0 first."},
      {4, 99, 3000, 5, 5000, 0, 0, 20, "Please upgrade to KXM 5.0 first."},
      {4, 2, 3000, 5, 5000, 0, 0, 20, "Please upgrade to KXM 4.3 first."},
      {2, 1, 3000, 5, 5000, 0, 0, 20, "Please upgrade to KXM 4.3 first."},
      {2, 0, 3000, 5, 5000, 0, 0, 20, "Please upgrade to KXM 2.1 first."},
      {5, 0, 3000, 5, 5000, 0, 0, 0, nullptr},
      {4, 3, 3000, 5, 5000, 1, 0, 0, nullptr},
      // Major versions below 2 on either side.
      {1, 9, 3000, 5, 5000, 1, 0, 13, nullptr},
      {5, 1, 3000, 1, 5000, 1, 0, 13, nullptr},
  };
  for (const RuleCase &c : cases) {
    // Resets the sandbox so each case starts without update.message or the update log, which the
    // checks below read.
    korr::testing::ResetSandbox();
    UPDT_SYSTEM_VERSION installed{};
    installed.major = c.major;
    installed.minor = c.minor;
    // Computed the same way UPDTSystemVersionGet does it, with minor taken modulo 100.
    installed.version = c.major * 100 + c.minor % 100;
    installed.buildnumber = c.build;
    // The fixed build phases 3 and 7 and the upgrade minor of 2 appear in the expected log line as
    // x.y.3.b and n.2.7.b.
    installed.buildphase = 3;
    UPDT_PATCH_VERSION upgrade{};
    upgrade.major = c.newMajor;
    upgrade.minor = 2;
    upgrade.version = c.newMajor * 100 + 2;
    upgrade.buildnumber = c.newBuild;
    upgrade.buildphase = 7;
    int error = 0;
    const int result = UPDTVersionCheck(&installed, &upgrade, c.noInitrd, c.disk, &error);
    const std::string label = std::to_string(installed.version) + "/" + std::to_string(c.build) +
                              " -> " + std::to_string(c.newBuild);
    EXPECT_EQ(result, c.error == 0 ? 0 : -1) << label;
    EXPECT_EQ(error, c.error) << label;
    if (c.extramsg != nullptr) {
      EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"" + std::string(c.extramsg) + "\"\n")
          << label;
    }
    if (c.error == 0) {
      // An allowed upgrade writes a tab-prefixed line such as "Upgrade from version 5.1.3.4000 to
      // version 5.2.7.4001"; a refused one creates no log file at all.
      const std::string expected = "Upgrade from version " + std::to_string(c.major) + "." +
                                   std::to_string(c.minor) + ".3." + std::to_string(c.build) +
                                   " to version " + std::to_string(c.newMajor) + ".2.7." +
                                   std::to_string(c.newBuild) + "\n";
      const std::string log = ReadFile("/var/log/korrupdate.log");
      EXPECT_NE(log.find("\t" + expected), std::string::npos) << log;
    } else {
      EXPECT_FALSE(PathExists("/var/log/korrupdate.log")) << label;
    }
  }
}

// Each row gives partition 3's start and partition 1's size in sectors; the rows bracket both
// limits, so a start of 1333331 instead of 1333332, or 530083 sectors instead of 530082, is not
// resizable.
TEST_F(PrecheckTest, ResizableSystemPartition) {
  struct {
    uint64_t partition3Start, partition1Sectors;
    int result;
  } const cases[] = {
      {1333332, 530082, 1}, {1333332, 273042, 1},  {1333331, 530082, 0},
      {2000000, 530083, 0}, {2000000, 1048576, 0},
  };
  for (const auto &c : cases) {
    SystemDisk(c.partition3Start, 1);
    EXPECT_EQ(UPDTSystemPartitionResizableCheck(c.partition1Sectors), c.result)
        << c.partition3Start << " " << c.partition1Sectors;
  }
  // When sfdisk fails the partition counts as not resizable, and the failed read of /dev/sda3 is
  // logged.
  FakeProgram("/sbin/sfdisk").Stdout("").ExitCode(1);
  SyslogListener syslog;
  EXPECT_EQ(UPDTSystemPartitionResizableCheck(530082), 0);
  EXPECT_TRUE(syslog.Contains("RCPartitionConfigs(/dev/sda3) failed"));
}

TEST_F(PrecheckTest, SystemPartitionSpaceOnADisk) {
  // 1048576 sectors = 524288 KB; 10240 KB must stay free.
  // The checks of one layout share a child: the answers it caches stay true.
  SystemDisk(2048, 1048576);
  SyslogListener syslog;
  ExpectInChild([] {
    // 524288 - 10240 leaves exactly the 10240 KB reserve and passes; one KB more needs 524289 and
    // fails with the logged comparison; UINT64_MAX is refused rather than wrapping when the
    // reserve is added.
    EXPECT_EQ(UPDTSystemPartitionSizeCheck(524288 - 10240), 1);
    EXPECT_EQ(UPDTSystemPartitionSizeCheck(524288 - 10239), 0);
    EXPECT_EQ(UPDTSystemPartitionSizeCheck(UINT64_MAX), 0);
  });
  EXPECT_TRUE(syslog.Contains("System Partition is not sufficient. (524288 < 524289)"));

  // A resizable layout counts with the size the partition will be grown to.
  SystemDisk(2000000, 530082);
  ExpectInChild([] {
    // On this resizable layout the check counts 361431 KB, not the 265041 KB that the current
    // 530082 sectors hold.
    EXPECT_EQ(UPDTSystemPartitionSizeCheck(361431 - 10240), 1);
    EXPECT_EQ(UPDTSystemPartitionSizeCheck(361431 - 10239), 0);
  });

  // With sfdisk failing, the check answers 0 and logs the failed read of /dev/sda1.
  FakeProgram("/sbin/sfdisk").ExitCode(1);
  EXPECT_EQ(SizeCheckInChild(0), 0);
  EXPECT_TRUE(syslog.Contains("RCPartitionConfigs(/dev/sda1) failed"));
}

TEST_F(PrecheckTest, SystemPartitionSpaceOnRaid) {
  WriteFile("/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\nsupportraid=\"yes\"\n");
  SyslogListener syslog;
  {
    // 32 << 20 bytes = 33554432 bytes = 32768 KB, the size the loop device reports as /dev/md0.
    RaidDevice md0(32 << 20);  // 32768 KB
    ExpectInChild([] {
      // The same 10240 KB reserve applies on RAID: 22528 KB passes and 22529 KB does not.
      EXPECT_EQ(UPDTSystemPartitionSizeCheck(32768 - 10240), 1);
      EXPECT_EQ(UPDTSystemPartitionSizeCheck(32768 - 10239), 0);
    });
    EXPECT_TRUE(syslog.Contains("System Partition is not sufficient. (32768 < 32769)"));
  }
  // Once md0 is out of scope /dev/md0 is gone, so the open fails and the check answers 0.
  EXPECT_EQ(SizeCheckInChild(0), 0);
  EXPECT_TRUE(syslog.Contains("Failed to open [/dev/md0]"));
  // A regular file opens but has no block-device size, so BLKGETSIZE64 fails and the check answers
  // 0.
  WriteFile("/dev/md0", std::string(1 << 20, '\0'));  // not a block device
  EXPECT_EQ(SizeCheckInChild(0), 0);
  EXPECT_TRUE(syslog.Contains("Failed to ioctl get size [BLKGETSIZE64]"));
  unlink("/dev/md0");
}

TEST_F(PrecheckTest, UbiUnitsAlwaysHaveRoom) {
  // With UBI volumes the check answers 1 even for UINT64_MAX, and sfdisk, though set to fail, is
  // never run.
  WriteFile("/etc.defaults/korrinfo.conf", "unique=\"x\"\nsupport_ubifs_volume=\"yes\"\n");
  FakeProgram sfdisk("/sbin/sfdisk");
  sfdisk.ExitCode(1);
  EXPECT_EQ(SizeCheckInChild(UINT64_MAX), 1);
  EXPECT_TRUE(sfdisk.Calls().empty());
}

TEST_F(PrecheckTest, AcceptedUpgradeFillsTheRecord) {
  SystemDisk(2048, 1048576);
  MountVolume("/volume1", 4096);
  // verify checks the filled record inside the child; a 2048 KB package needs 4096 KB, exactly
  // what /volume1 has.
  Upgrade(PatchVersion(5, 2, 5000, 1000, 2048, "KORR_X86_DS"));  // case does not matter
  auto filled = [](const UPDT_PATCH_VERSION &upgrade) {
    return upgrade.buildnumber == 5000 && upgrade.packageSize == 2048 ? 0 : 1;
  };
  EXPECT_EQ(CheckInUpgradeFolder(0, filled), 0);
  // An accepted upgrade writes no user message.
  EXPECT_FALSE(PathExists("/tmp/update.message"));
}

TEST_F(PrecheckTest, RefusalsOfTheWholeCheck) {
  struct {
    std::string version;
    uint64_t partitionSectors;
    int error;
    const char *extramsg;
  } const cases[] = {
      {PatchVersion(5, 2, 5000, 1000, 100, "korr_arm"), 1048576, 12, nullptr},
      {PatchVersion(5, 2, 4000), 1048576, 10, nullptr},
      {PatchVersion(5, 2, 5000, 524288 - 10239), 1048576, 16,
       "System volume is insufficient to extract upgrade patch, please backup all files and "
       "restore to factory default."},
      {"", 1048576, 7, nullptr},
  };
  // Rows: a different unique gives 12; build 4000, equal to the installed one, gives 10 because
  // noInitrd is 0; an extract size 1 KB over the 524288 - 10240 room gives 16 with a message; an
  // empty VERSION gives 7.
  for (const auto &c : cases) {
    // Removes the previous case's message, so an expected message can only come from this case.
    korr::testing::RemoveTree("/tmp/update.message");
    SystemDisk(2048, c.partitionSectors);
    Upgrade(c.version);
    EXPECT_EQ(CheckInUpgradeFolder(0), c.error) << c.version;
    if (c.extramsg != nullptr) {
      EXPECT_EQ(ReadFile("/tmp/update.message"), "extramsg=\"" + std::string(c.extramsg) + "\"\n");
    }
  }
}

TEST_F(PrecheckTest, DataVolumeSpaceBoundary) {
  SystemDisk(2048, 1048576);
  MountVolume("/volume1", 2048);  // too small for anything below
  MountVolume("/volume2", 4096);
  MountVolume("/volumeUSB1/usbshare", 1 << 20);  // external: never counts
  SyslogListener syslog;
  // 2048 KB needs 4096 KB: /volume2 has exactly that, while /volume1 has too little.
  Upgrade(PatchVersion(5, 2, 5000, 1000, 2048));  // needs twice 2048 KB: exactly enough
  EXPECT_EQ(CheckInUpgradeFolder(0), 0);
  EXPECT_TRUE(syslog.Contains("[CheckPackageSize] Find [3] internal volume"));

  // 2049 KB needs 4098 KB, 2 KB more than /volume2 has, so the check refuses with 16 and writes
  // the user message.
  Upgrade(PatchVersion(5, 2, 5000, 1000, 2049));  // one KB short
  EXPECT_EQ(CheckInUpgradeFolder(0), 16);
  EXPECT_TRUE(syslog.Contains("external volume count= [1]"));
  EXPECT_TRUE(syslog.Contains("CheckPackageSize, err=-1"));
  EXPECT_EQ(ReadFile("/tmp/update.message"),
            "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least "
            "5.00 MB available.\"\n");
}

TEST_F(PrecheckTest, OnlyExternalVolumesOrNoneAtAllPass) {
  SystemDisk(2048, 1048576);
  // A 1 << 40 KB package passes both with no data volume and with only USB and SATA shares, so no
  // size is checked against it.
  Upgrade(PatchVersion(5, 2, 5000, 1000, 1ULL << 40));
  EXPECT_EQ(CheckInUpgradeFolder(0), 0);
  MountVolume("/volumeUSB1/usbshare", 1024);
  MountVolume("/volumeSATA1/satashare", 1024);
  EXPECT_EQ(CheckInUpgradeFolder(0), 0);
}

TEST_F(PrecheckTest, InstallerComparesWithTheSystemOnTheDisk) {
  SystemDisk(2048, 1048576);
  FakeProgram mount("/bin/mount");
  FakeProgram umount("/bin/umount");
  Upgrade(PatchVersion(5, 2, 5000));
  // The disk's system is read from /tmpRoot, where the mount would put it.
  WriteFile("/tmpRoot/etc.defaults/korrinfo.conf", "unique=\"korr_x86_ds\"\n");
  struct {
    int diskBuild;
    int error;
  } const cases[] = {{5000, 0}, {4999, 0}, {5001, 10}};
  // Against upgrade build 5000, a disk at 5000 or 4999 passes because equal builds are allowed off
  // a running system, while a disk at 5001 is refused with 10.
  for (const auto &c : cases) {
    WriteFile("/tmpRoot/etc.defaults/VERSION", SystemVersion(5, 1, c.diskBuild));
    EXPECT_EQ(CheckInUpgradeFolder(1), c.error) << c.diskBuild;
  }
  // Each of the three checks mounts onto /tmpRoot and force-unmounts it with umount -f, including
  // the refused one.
  ASSERT_EQ(mount.Calls().size(), 3U);
  EXPECT_EQ(mount.Calls()[0].argv.back(), "/tmpRoot");
  ASSERT_EQ(umount.Calls().size(), 3U);
  EXPECT_EQ(umount.Calls()[0].argv, (std::vector<std::string>{"/bin/umount", "-f", "/tmpRoot"}));

  // No system on the disk: any upgrade goes.
  korr::testing::RemoveTree("/tmpRoot/etc.defaults");
  // With no version files under /tmpRoot, the disk counts as holding no system.
  EXPECT_EQ(CheckInUpgradeFolder(1), 0);

  // A failed mount refuses with 5 and still unmounts; so does an early refusal.
  mount.ExitCode(32);
  // Clears the recorded calls so the count below covers only the two refusals.
  umount.Reset();
  EXPECT_EQ(CheckInUpgradeFolder(1), 5);
  Upgrade("");
  // With the mount still failing, an empty VERSION gives 7 rather than 5, so the upgrade file is
  // read before the mount is tried.
  EXPECT_EQ(CheckInUpgradeFolder(1), 7);
  EXPECT_EQ(umount.Calls().size(), 2U);
}

}  // namespace
