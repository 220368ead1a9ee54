// Raw flash patcher over emulated MTD devices: the plan, the rebalancing,
// backup, write with verification and retries, and rollback to the exact
// former flash.
#include "flash_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "platform/mtd_device.h"
#include "progress.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

using korr::platform::MtdReadState;
using korr::platform::MtdState;
using korr::platform::MtdWriteState;

// One erase block is 4096 bytes. The layout below totals 28 blocks, or 0x1C000 bytes, which is the
// flash size logged by Init.
constexpr uint32_t kPatchBlock = 0x1000;
// Images to write and the b@ckup folder both live here.
constexpr char kPatchUpgrade[] = "/upgrade";

// The simulated flash, in erase blocks: the boot loader has the most spare
// room (7 blocks), the ramdisk 3 and the fixed vendor partition 3.
const FlashPartition kPatchLayout[] = {
    {"RedBoot", "/dev/mtd0", 0, 8, kPatchBlock},
    {"zImage", "/dev/mtd1", 8, 8, 8 * kPatchBlock - 100},
    {"rd.gz", "/dev/mtd2", 16, 6, 3 * kPatchBlock},
    {"vendor", "/dev/mtd3", 22, 4, kPatchBlock},
    {"RedBoot Config", "/dev/mtd4", 26, 1, 0x100},
    {"FIS Directory", "/dev/mtd5", 27, 1, 6 * 256},
};

// Every device's bytes and flash base.
struct FlashSnapshot {
  std::map<std::string, std::string> bytes;
  std::map<std::string, uint32_t> bases;
  // The defaulted comparison checks both maps, so restored flash must match every device's bytes
  // and its base.
  bool operator==(const FlashSnapshot &) const = default;
};

FlashSnapshot Snapshot() {
  FlashSnapshot snapshot;
  for (const FlashPartition &part : kPatchLayout) {
    snapshot.bytes[part.device] = ReadFile(part.device);
    // A device without readable state is recorded with base 0.
    snapshot.bases[part.device] = MtdReadState(part.device).value_or(MtdState{}).flash_base;
  }
  return snapshot;
}

class FlashPatchTest : public UpdateTest {
 protected:
  void SetUp() override {
    // The table-driven tests call SetUp again for each case. This resets the plan state, rebuilds
    // the emulated flash and rereads the directory.
    SandboxTest::SetUp();
    UPDTFlashStateReset();
    UPDTFlashUseRawFlashLayout();
    snprintf(UPDTFlashState()->upgradeFolder, sizeof(UPDTFlashState()->upgradeFolder), "%s",
             kPatchUpgrade);
    korr::testing::MakeDirs(kPatchUpgrade);
    ASSERT_NO_FATAL_FAILURE(MakeFlash(kPatchLayout, kPatchBlock, UPDT_PARTITION_TABLE_DEVICE));
    ReadDirectory();
  }

  void ReadDirectory() {
    int bytes = 0;
    // The first call, with no buffer, reports the entry count and the bytes needed. The second
    // call fills entries_. Six entries are expected, one for each layout row.
    int count = KORRMTDGetPartitionInfo(UPDT_PARTITION_TABLE_DEVICE, nullptr, 0, &bytes);
    ASSERT_EQ(6, count);
    entries_.resize(static_cast<size_t>(count));
    ASSERT_EQ(count,
              KORRMTDGetPartitionInfo(UPDT_PARTITION_TABLE_DEVICE, entries_.data(), bytes, &bytes));
  }

  static void WriteImage(const char *file, size_t size, int seed = 40) {
    WriteFile(std::string(kPatchUpgrade) + "/" + file, Pattern(size, seed));
  }

  static const UPDT_PATCH_INFO &Row(const char *partition) {
    // The returned reference points into the live plan, so it changes when Init runs again.
    for (const UPDT_PATCH_INFO &row : UPDTFlashState()->plan) {
      if (row.partition != nullptr && strcmp(row.partition, partition) == 0) {
        return row;
      }
    }
    // A missing row records a test failure and returns a shared zeroed row, so callers can still
    // read its fields.
    static UPDT_PATCH_INFO none{};
    ADD_FAILURE() << "no row " << partition;
    return none;
  }

  static void InjectWriteFailures(const char *device, int count) {
    // .value() throws if the device has no state file.
    MtdState state = MtdReadState(device).value();
    state.write_failures = count;
    ASSERT_TRUE(MtdWriteState(device, state));
  }

  static void InjectStuckBits(const char *device, int count) {
    MtdState state = MtdReadState(device).value();
    state.stuck_bits = count;
    ASSERT_TRUE(MtdWriteState(device, state));
  }

  // These pass entries_ as they stand. After Patch, entries_ keeps the old directory until
  // ReadDirectory is called, and the rollback tests put back the original copy first.
  int Init() { return UPDTInitPatchInfo(entries_.data(), static_cast<int>(entries_.size())); }
  int Backup() {
    return UPDTBackupOldPartition(entries_.data(), static_cast<int>(entries_.size()));
  }
  int Patch() { return UPDTDoPatch(entries_.data(), static_cast<int>(entries_.size())); }
  int RollBack() { return UPDTRollBack(entries_.data(), static_cast<int>(entries_.size())); }

  std::vector<KORR_MTD_FIS_ENTRY> entries_;
};

struct Placement {
  uint32_t start;  // blocks
  uint32_t size;   // blocks
  // resize counts blocks gained, so a partition that gives blocks is negative.
  int32_t resize;
  int update;
};

struct PlanCase {
  const char *name;
  size_t kernelBytes;
  size_t ramdiskBytes;  // 0: no ramdisk image in the upgrade
  int adjusted;         // result of the rebalancing
  Placement kernel;
  Placement ramdisk;
};

TEST_F(FlashPatchTest, PlanTable) {
  // A kernel of 8 blocks + 1 byte needs 9 blocks. The ramdisk gives one block, moving from 16/6 to
  // 17/5, and is marked for update because it moves. With 10 blocks, 2 are taken, leaving 18/4. A
  // 6-block ramdisk has no spare room, and the boot loader and vendor partitions are never used as
  // donors, so the rebalancing returns -1.
  const PlanCase cases[] = {
      {"exact fit", 8 * kPatchBlock, 0, 0, {8, 8, 0, 1}, {16, 6, 0, 0}},
      {"one byte more takes a block from the ramdisk, which moves",
       8 * kPatchBlock + 1,
       0,
       0,
       {8, 9, 1, 1},
       {17, 5, -1, 1}},
      {"the written ramdisk with room gives the block",
       8 * kPatchBlock + 1,
       2 * kPatchBlock,
       0,
       {8, 9, 1, 1},
       {17, 5, -1, 1}},
      {"two blocks more", 10 * kPatchBlock, kPatchBlock, 0, {8, 10, 2, 1}, {18, 4, -2, 1}},
      {"no donor: the boot loader and the vendor data never give",
       8 * kPatchBlock + 1,
       6 * kPatchBlock,
       -1,
       {8, 8, 1, 1},
       {16, 6, 0, 1}},
  };
  for (const PlanCase &test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    WriteImage("zImage", test.kernelBytes);
    if (test.ramdiskBytes != 0) {
      WriteImage("rd.bin", test.ramdiskBytes);
    }
    ASSERT_EQ(0, Init());
    UpdtFlashState *state = UPDTFlashState();
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(state->plan, state->planCount), test.adjusted);
    if (test.adjusted != 0) {
      // When the rebalancing fails, the placement checks are skipped.
      continue;
    }
    for (auto [partition, want] : {std::pair{"zImage", test.kernel}, {"rd.gz", test.ramdisk}}) {
      const UPDT_PATCH_INFO &row = Row(partition);
      EXPECT_EQ(want.start * kPatchBlock, row.start) << partition;
      EXPECT_EQ(want.size * kPatchBlock, row.size) << partition;
      EXPECT_EQ(want.resize, row.resize) << partition;
      EXPECT_EQ(want.update, row.update) << partition;
      EXPECT_GE(row.balance, 0) << partition;
    }
    for (const char *untouched : {"RedBoot", "vendor", "RedBoot Config", "FIS Directory"}) {
      EXPECT_EQ(0, Row(untouched).resize) << untouched;
      EXPECT_EQ(0, Row(untouched).update) << untouched;
    }
  }
}

TEST_F(FlashPatchTest, PlanMeasuresImagesAndKeepsMissingOnes) {
  WriteImage("zImage", 3 * kPatchBlock + 1);
  WriteImage("RedBoot.msys", kPatchBlock);  // never written on this model
  SyslogListener syslog;
  ASSERT_EQ(0, Init());

  const UPDT_PATCH_INFO &kernel = Row("zImage");
  EXPECT_EQ(3 * kPatchBlock + 1, kernel.datalen);
  EXPECT_EQ(4, kernel.balance);  // 8 blocks - 4
  EXPECT_EQ(1, kernel.update);
  const UPDT_PATCH_INFO &ramdisk = Row("rd.gz");
  EXPECT_EQ(0, ramdisk.update);
  EXPECT_EQ(3 * kPatchBlock, ramdisk.datalen);
  EXPECT_EQ(3, ramdisk.balance);
  EXPECT_EQ(0, Row("RedBoot").update);
  // Without a model file the boot loader image is not planned, so there is no boot loader row.
  EXPECT_EQ(nullptr, UPDTPatchPlanBootLoaderRow());
  EXPECT_TRUE(syslog.Contains("file [rd.bin] not included in the patch package"));
  EXPECT_TRUE(syslog.Contains("Skipping RedBoot.msys due to the checksum matches"));
  EXPECT_TRUE(syslog.Contains("flashsize = 0x0001C000, eraseblock = 0x00001000"));
}

TEST_F(FlashPatchTest, PlanRefusesEmptyAndOversizedImages) {
  SyslogListener syslog;
  WriteImage("zImage", 0);
  // An empty image fails first. A 29-block image exceeds the 28-block flash. A missing partition
  // table fails the device query.
  EXPECT_EQ(-1, Init());
  EXPECT_TRUE(syslog.Contains("file [zImage] is empty"));

  WriteImage("zImage", 29 * kPatchBlock);
  EXPECT_EQ(-1, Init());
  EXPECT_TRUE(syslog.Contains("the binary size exceeds flash size limit(total = 29)"));

  WriteImage("zImage", kPatchBlock);
  ASSERT_EQ(0, unlink(UPDT_PARTITION_TABLE_DEVICE));
  EXPECT_EQ(-1, Init());
  EXPECT_TRUE(syslog.Contains("fail to get device info"));
}

TEST_F(FlashPatchTest, DeviceMapsAndNames) {
  // Lookup by name ignores case. Unknown and null names give null.
  EXPECT_STREQ("/dev/mtd1", SzUPDTGetDeviceByName("ZIMAGE"));
  EXPECT_STREQ("/dev/mtd4", SzUPDTGetDeviceByName("RedBoot Config"));
  EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("kernel"));
  EXPECT_EQ(nullptr, SzUPDTGetDeviceByName(nullptr));

  const char *device = "unset";
  // This lookup maps rd.gz to /dev/mtd4. "RD.GZ" still returns 0 but gives a null device, and only
  // a null name returns -1.
  EXPECT_EQ(0, UPDTGetMtdDeviceByName("rd.gz", &device));
  EXPECT_STREQ("/dev/mtd4", device);
  EXPECT_EQ(0, UPDTGetMtdDeviceByName("RD.GZ", &device));
  EXPECT_EQ(nullptr, device);
  EXPECT_EQ(-1, UPDTGetMtdDeviceByName(nullptr, &device));

  // A name that fills all 16 bytes has no NUL.
  KORR_MTD_FIS_ENTRY entries[] = {Entry("vendor", 0, kPatchBlock, 0),
                                  Entry("SixteenCharsName", kPatchBlock, kPatchBlock, 0)};
  // The 16-character name is matched up to its full field width without a terminator. A
  // 15-character prefix does not match, and case is ignored.
  EXPECT_EQ(1, GetIdxByName("sixteencharsname", entries, 2));
  EXPECT_EQ(-1, GetIdxByName("SixteenCharsNam", entries, 2));
  EXPECT_EQ(0, GetIdxByName("VENDOR", entries, 2));

  EXPECT_EQ(1, UPDTIsFixedPartition("fis directory"));
  EXPECT_EQ(1, UPDTIsFixedPartition("vendor"));
  EXPECT_EQ(0, UPDTIsFixedPartition("RedBoot"));
  EXPECT_EQ(0, UPDTIsFixedPartition(nullptr));

  // Reset without UPDTFlashUseRawFlashLayout leaves the name map empty.
  UPDTFlashStateReset();  // no raw flash: the driver's map is empty
  EXPECT_EQ(nullptr, SzUPDTGetDeviceByName("zImage"));
}

TEST_F(FlashPatchTest, BackupCopiesEveryPartition) {
  // The stale file must be gone after Backup, so the folder holds only the current mtd_<name>
  // copies.
  WriteFile(std::string(kPatchUpgrade) + "/b@ckup/mtd_stale", "old");
  ASSERT_EQ(0, Backup());
  for (const FlashPartition &part : kPatchLayout) {
    std::string backup = std::string(kPatchUpgrade) + "/b@ckup/mtd_" + part.name;
    EXPECT_TRUE(ReadFile(backup) == ReadFile(part.device)) << backup;
  }
  EXPECT_FALSE(PathExists(std::string(kPatchUpgrade) + "/b@ckup/mtd_stale"));
  // Progress stands at 55 once the backup is done.
  EXPECT_EQ("P:55:      ", ReadFile(UPDT_PROGRESS_FILE));
}

TEST_F(FlashPatchTest, BackupRefusesNamesThatLeaveTheFolderOrAreUnknown) {
  SyslogListener syslog;
  KORR_MTD_FIS_ENTRY escaping[] = {Entry("../../etc/x", 0, kPatchBlock, 0)};
  // A name that would leave the backup folder is refused before anything is written.
  EXPECT_EQ(-1, UPDTBackupOldPartition(escaping, 1));
  EXPECT_TRUE(syslog.Contains("bad partition name [../../etc/x]"));
  EXPECT_FALSE(PathExists("/etc/x"));

  KORR_MTD_FIS_ENTRY unknown[] = {Entry("RedBoot", 0, kPatchBlock, 0),
                                  Entry("extra", 0, kPatchBlock, 0)};
  // A partition name outside the known set fails the whole backup, and so do null entries.
  EXPECT_EQ(-1, UPDTBackupOldPartition(unknown, 2));
  EXPECT_TRUE(syslog.Contains("unknown partition name [extra]"));
  EXPECT_EQ(-1, UPDTBackupOldPartition(nullptr, 2));
}

TEST_F(FlashPatchTest, PatchWritesGrowsMovesAndRollsBackToTheSameFlash) {
  const FlashSnapshot before = Snapshot();
  const std::vector<KORR_MTD_FIS_ENTRY> original = entries_;
  const std::string kernel = Pattern(8 * kPatchBlock + 1, 40);
  WriteImage("zImage", kernel.size());
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, Backup());
  SyslogListener syslog;
  ASSERT_EQ(0, Patch());

  // The kernel fills its grown window; the rest is erased flash.
  std::string written = ReadFile("/dev/mtd1");
  // The window grows from 8 to 9 blocks. The bytes after the image read as erased flash (0xFF),
  // and the base stays at block 8.
  ASSERT_EQ(9 * kPatchBlock, written.size());
  EXPECT_TRUE(written.substr(0, kernel.size()) == kernel);
  EXPECT_EQ(std::string(9 * kPatchBlock - kernel.size(), '\xFF'), written.substr(kernel.size()));
  EXPECT_EQ(8 * kPatchBlock, MtdReadState("/dev/mtd1")->flash_base);
  // The ramdisk gave a block, moved up one and still holds its data.
  std::string moved = ReadFile("/dev/mtd2");
  // The ramdisk now spans blocks 17..21. Its 3 blocks of data were carried over, which needs the
  // backup made above.
  ASSERT_EQ(5 * kPatchBlock, moved.size());
  EXPECT_TRUE(moved.substr(0, 3 * kPatchBlock) ==
              before.bytes.at("/dev/mtd2").substr(0, 3 * kPatchBlock));
  EXPECT_EQ(17 * kPatchBlock, MtdReadState("/dev/mtd2")->flash_base);
  // The others are as they were.
  for (const char *device : {"/dev/mtd0", "/dev/mtd3", "/dev/mtd4"}) {
    EXPECT_TRUE(ReadFile(device) == before.bytes.at(device)) << device;
  }
  // The rewritten directory gives the new sizes, bases and data lengths.
  ReadDirectory();
  EXPECT_EQ(9 * kPatchBlock, entries_[1].size);
  EXPECT_EQ(kernel.size(), entries_[1].data_length);
  EXPECT_EQ(17 * kPatchBlock, entries_[2].flash_base);
  EXPECT_EQ(5 * kPatchBlock, entries_[2].size);
  EXPECT_EQ(3 * kPatchBlock, entries_[2].data_length);
  EXPECT_EQ("P:100:      ", ReadFile(UPDT_PROGRESS_FILE));
  EXPECT_TRUE(syslog.Contains("NEED RESIZE THE PARTITION"));
  EXPECT_TRUE(syslog.Contains("Finish updating [rd.gz]"));
  EXPECT_TRUE(syslog.Contains("skip updating [vendor]"));

  // A later failure of the upgrade: the backups put everything back.
  entries_ = original;
  ASSERT_EQ(0, RollBack());
  EXPECT_TRUE(Snapshot() == before);
}

TEST_F(FlashPatchTest, NoDonorFailsBeforeAnythingIsWritten) {
  const FlashSnapshot before = Snapshot();
  WriteImage("zImage", 8 * kPatchBlock + 1);
  WriteImage("rd.bin", 6 * kPatchBlock);
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, Backup());
  SyslogListener syslog;
  // The failing rebalancing is found before any erase, so every device and base is unchanged.
  EXPECT_EQ(-1, Patch());
  EXPECT_TRUE(syslog.Contains("negative balance"));
  EXPECT_TRUE(syslog.Contains("fail to resize"));
  EXPECT_TRUE(Snapshot() == before);
}

TEST_F(FlashPatchTest, MovedPartitionWithoutBackupFailsBeforeErasing) {
  const FlashSnapshot before = Snapshot();
  WriteImage("zImage", 8 * kPatchBlock + 1);
  // Without a backup, the 3 blocks (12288 bytes) the ramdisk must carry when it moves have no
  // source, and the patch stops before erasing.
  ASSERT_EQ(0, Init());  // a group update makes no backup
  SyslogListener syslog;
  EXPECT_EQ(-1, Patch());
  EXPECT_TRUE(syslog.Contains("no source of 12288 bytes for [rd.gz]"));
  EXPECT_TRUE(Snapshot() == before);
}

TEST_F(FlashPatchTest, ExhaustedWriteAttemptsFailAndRollBackRestoresTheFlash) {
  const FlashSnapshot before = Snapshot();
  const std::vector<KORR_MTD_FIS_ENTRY> original = entries_;
  WriteImage("zImage", 8 * kPatchBlock + 1);
  WriteImage("rd.bin", 2 * kPatchBlock);
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, Backup());
  // Three failures use up every attempt on the ramdisk. The kernel was already written, so the
  // flash differs afterwards.
  InjectWriteFailures("/dev/mtd2", 3);  // the ramdisk, after the kernel was written
  SyslogListener syslog;
  EXPECT_EQ(-1, Patch());
  EXPECT_TRUE(syslog.Contains("Try to Update [rd.gz] 3 counts failed ..."));
  EXPECT_FALSE(Snapshot() == before);

  ASSERT_EQ(0, RollBack());
  EXPECT_TRUE(Snapshot() == before);
  ReadDirectory();
  // After rollback, the reread directory is byte-for-byte the original, including the kernel's 8
  // blocks and its length of 8 blocks - 100.
  EXPECT_EQ(0, memcmp(original.data(), entries_.data(), original.size() * sizeof(original[0])));
  EXPECT_EQ(8 * kPatchBlock, entries_[1].size);
  EXPECT_EQ(8 * kPatchBlock - 100, entries_[1].data_length);
}

TEST_F(FlashPatchTest, ExhaustedVerificationFailsAndRollBackRestoresTheFlash) {
  const FlashSnapshot before = Snapshot();
  const std::vector<KORR_MTD_FIS_ENTRY> original = entries_;
  WriteImage("zImage", 8 * kPatchBlock + 1);
  WriteImage("rd.bin", 2 * kPatchBlock);
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, Backup());
  // Each attempt writes the ramdisk in one call; each write reports success
  // and leaves a bit set, as a failing chip does.
  InjectStuckBits("/dev/mtd2", 3);
  SyslogListener syslog;
  EXPECT_EQ(-1, Patch());
  EXPECT_TRUE(syslog.Contains("Try to Verify MTD Partition(rd.gz), [2/3]..."));
  EXPECT_TRUE(syslog.Contains("compare file [/upgrade/rd.bin] vs [/dev/mtd2] error at offset 0x0"));
  EXPECT_TRUE(syslog.Contains("Try to Update [rd.gz] 3 counts failed ..."));
  EXPECT_FALSE(syslog.Contains("Finish updating [rd.gz]"));
  // The stuck-bit count drops to 0, so each of the three attempts consumed one.
  EXPECT_EQ(0, MtdReadState("/dev/mtd2")->stuck_bits);
  EXPECT_FALSE(Snapshot() == before);

  ASSERT_EQ(0, RollBack());
  EXPECT_TRUE(Snapshot() == before);
  ReadDirectory();
  EXPECT_EQ(0, memcmp(original.data(), entries_.data(), original.size() * sizeof(original[0])));
}

TEST_F(FlashPatchTest, OneFailedWriteIsRetried) {
  struct Fault {
    const char *name;
    void (*inject)(const char *device, int count);
    const char *logged;
  };
  const Fault faults[] = {
      {"the write fails", InjectWriteFailures, "write file [/dev/mtd1] error: (5)"},
      {"the write leaves a bit set", InjectStuckBits, "compare file [/upgrade/zImage]"},
  };
  for (const Fault &fault : faults) {
    SCOPED_TRACE(fault.name);
    SetUp();
    // 5 blocks + 7 bytes fits the kernel's 8 blocks, so only the kernel is written and nothing
    // moves.
    const std::string kernel = Pattern(5 * kPatchBlock + 7, 40);
    WriteImage("zImage", kernel.size());
    ASSERT_EQ(0, Init());
    ASSERT_EQ(0, Backup());
    fault.inject("/dev/mtd1", 1);
    SyslogListener syslog;
    // A single fault of either kind is absorbed by a retry. The patch succeeds, the flash holds
    // the image, and the first attempt is logged.
    ASSERT_EQ(0, Patch());
    EXPECT_TRUE(ReadFile("/dev/mtd1").substr(0, kernel.size()) == kernel);
    EXPECT_TRUE(syslog.Contains(fault.logged));
    EXPECT_TRUE(syslog.Contains("Try to Write MTD Partition(zImage), [1/3]..."));
  }
}

struct BootLoaderCase {
  const char *name;
  const char *model;  // nullptr: no model file
  int build;          // 0: no version file
  bool written;
  const char *logged;
};

TEST_F(FlashPatchTest, BootLoaderIsWrittenOnlyOnItsModelUpToItsBuild) {
  // Both "QX880tune-j1" and "QX880tune" count as the boot loader's model, and build 4479 is the
  // last build written. 2 blocks + 3 bytes (0x2003) take 3 blocks, leaving 8 - 3 = 5 spare.
  const BootLoaderCase cases[] = {
      {"its model, last old build", "QX880tune-j1\n", 4479, true,
       "part[RedBoot] file[RedBoot.msys] start = [0x00000000] size[0x32768] datalen=[0x00002003] "
       "nblock[3] balance[5] fneedupdate[1]"},
      {"its model, newer build", "QX880tune\n", 4480, false, "Skipping RedBoot.msys"},
      {"its model, no build number", "QX880tune\n", 0, false, "Failed to get build number"},
      {"other model", "QX412\n", 100, false, "Skipping RedBoot.msys"},
      {"no model", nullptr, 100, false, "Failed to get model"},
  };
  constexpr char kModelFile[] = "/proc/sys/kernel/korr_hw_version";
  for (const BootLoaderCase &test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    if (test.model != nullptr) {
      WriteFile(kModelFile, test.model);
    } else {
      // With the model file removed the model cannot be read. The version file is written only
      // when a build is given.
      korr::testing::RemoveTree(kModelFile);
    }
    if (test.build != 0) {
      WriteFile("/etc.defaults/VERSION",
                "majorversion=\"4\"\nbuildnumber=\"" + std::to_string(test.build) + "\"\n");
    }
    WriteImage("RedBoot.msys", 2 * kPatchBlock + 3);
    SyslogListener syslog;
    ASSERT_EQ(0, Init());
    EXPECT_TRUE(syslog.Contains(test.logged));
    const UPDT_PATCH_INFO &row = Row("RedBoot");
    EXPECT_EQ(test.written ? 1 : 0, row.update);
    // A skipped boot loader keeps its current data length of one block and gives no boot loader
    // row. A written one is the row the accessor returns.
    EXPECT_EQ(test.written ? 2 * kPatchBlock + 3 : kPatchBlock, row.datalen);
    EXPECT_EQ(test.written ? &row : nullptr, UPDTPatchPlanBootLoaderRow());
  }
}

TEST_F(FlashPatchTest, BootLoaderOfItsModelIsWrittenInPlace) {
  WriteFile("/proc/sys/kernel/korr_hw_version", "QX880tune\n");
  WriteFile("/etc.defaults/VERSION", "buildnumber=\"4000\"\n");
  const FlashSnapshot before = Snapshot();
  const std::string image = Pattern(2 * kPatchBlock + 3, 40);
  WriteImage("RedBoot.msys", image.size());
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, Backup());
  ASSERT_EQ(0, Patch());

  std::string flash = ReadFile("/dev/mtd0");
  ASSERT_EQ(8 * kPatchBlock, flash.size());
  EXPECT_TRUE(flash.substr(0, image.size()) == image);
  // The boot loader stays at base 0 with 8 blocks, and the rest of its window is erased. The other
  // devices keep their bytes.
  EXPECT_EQ(std::string(8 * kPatchBlock - image.size(), '\xFF'), flash.substr(image.size()));
  for (const char *device : {"/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4"}) {
    EXPECT_TRUE(ReadFile(device) == before.bytes.at(device)) << device;
  }
  ReadDirectory();
  EXPECT_EQ(0u, entries_[0].flash_base);
  EXPECT_EQ(8 * kPatchBlock, entries_[0].size);
  EXPECT_EQ(image.size(), entries_[0].data_length);
}

TEST_F(FlashPatchTest, RollBackStopsWithoutABackupBeforeErasing) {
  const FlashSnapshot before = Snapshot();
  WriteImage("zImage", kPatchBlock);
  ASSERT_EQ(0, Init());
  SyslogListener syslog;
  // With no backup taken, RollBack refuses before erasing anything. Null entries also fail.
  EXPECT_EQ(-1, RollBack());
  EXPECT_TRUE(syslog.Contains("no backup"));
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(-1, UPDTRollBack(nullptr, 0));
}

TEST_F(FlashPatchTest, CopyAndVerifyDemandTheExactLength) {
  const std::string image = Pattern(3 * kPatchBlock + 5, 9);
  const std::string source = std::string(kPatchUpgrade) + "/image";
  WriteFile(source, image);
  SyslogListener syslog;

  // A source shorter than expected fails the copy and the verification.
  EXPECT_EQ(-1, UPDTCopyFile(source.c_str(), "/dev/mtd1", image.size() + 1, 4096));
  EXPECT_TRUE(syslog.Contains("only 12293 bytes, 12294 bytes needed"));
  // The partition is erased first so that the copy writes onto erased flash.
  ASSERT_EQ(0, KORRMTDErasePartition("/dev/mtd1"));
  ASSERT_EQ(0, UPDTCopyFile(source.c_str(), "/dev/mtd1", image.size(), 4096));
  EXPECT_EQ(0, UPDTVerifyFile(source.c_str(), "/dev/mtd1", image.size(), 1000));
  EXPECT_EQ(-1, UPDTVerifyFile(source.c_str(), "/dev/mtd1", image.size() + 1, 1000));

  // A difference is found in its block.
  WriteAt("/dev/mtd1", "x", 2 * kPatchBlock + 1);
  // The change at byte 8193 is reported at 8192, the start of its 4096-byte chunk, which the log
  // prints after "0x".
  EXPECT_EQ(-1, UPDTVerifyFile(source.c_str(), "/dev/mtd1", image.size(), 4096));
  EXPECT_TRUE(syslog.Contains("error at offset 0x8192"));

  // Descriptor 0 is a descriptor like any other.
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  // With descriptor 0 free, an open inside the copy can receive it, and the copy must still
  // succeed. Standard input is restored before the result is checked.
  close(STDIN_FILENO);
  ASSERT_EQ(0, KORRMTDErasePartition("/dev/mtd1"));
  int copied = UPDTCopyFile(source.c_str(), "/dev/mtd1", image.size(), 4096);
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(0, copied);

  // A missing source or a missing device fails the copy.
  EXPECT_EQ(-1, UPDTCopyFile("/upgrade/missing", "/dev/mtd1", 1, 4096));
  EXPECT_EQ(-1, UPDTCopyFile(source.c_str(), "/dev/missing", image.size(), 4096));
}

TEST_F(FlashPatchTest, FlashToolWrappersRunTheTools) {
  using korr::testing::PlaceProgram;
  using korr::testing::StandInProgram;
  const std::string device = "/dev/mtd3";
  SyslogListener syslog;
  EXPECT_EQ(-1, UPDTFlashErase(device.c_str()));  // no tool yet
  EXPECT_TRUE(syslog.Contains("Fail to do command [/usr/korr/bin/flash_erase /dev/mtd3 0 0]"));

  PlaceProgram(UPDT_FLASH_ERASE_TOOL, StandInProgram("flash_erase"));
  PlaceProgram(UPDT_NANDWRITE_TOOL, StandInProgram("nandwrite"));
  PlaceProgram("/usr/korr/bin/nanddump", StandInProgram("nanddump"));
  ASSERT_EQ(0, UPDTFlashErase(device.c_str()));
  // The erase leaves all 4 vendor blocks at 0xFF.
  EXPECT_EQ(std::string(4 * kPatchBlock, '\xFF'), ReadFile(device));

  const std::string image = Pattern(kPatchBlock + 3, 5);
  WriteFile("/upgrade/vendor", image);
  ASSERT_EQ(0, UPDTNandWrite(device.c_str(), "/upgrade/vendor"));
  EXPECT_TRUE(ReadFile(device).substr(0, image.size()) == image);
  // The dump tool reads back exactly the image's length, confirming what nandwrite stored.
  EXPECT_EQ(0, UpdtRun({"/usr/korr/bin/nanddump", "-l", std::to_string(image.size()), "-f",
                        "/tmp/dump", device}));
  EXPECT_TRUE(ReadFile("/tmp/dump") == image);

  MtdState state = MtdReadState(device).value();
  // One injected erase failure makes the wrapper return -1. A missing input file makes nandwrite
  // fail with its command logged.
  state.erase_failures = 1;
  ASSERT_TRUE(MtdWriteState(device, state));
  EXPECT_EQ(-1, UPDTFlashErase(device.c_str()));
  EXPECT_EQ(-1, UPDTNandWrite(device.c_str(), "/upgrade/missing"));
  EXPECT_TRUE(
      syslog.Contains("Failed do command [/usr/korr/bin/nandwrite -p /dev/mtd3 "
                      "/upgrade/missing]"));
  // A null device or a null file is refused.
  EXPECT_EQ(-1, UPDTFlashErase(nullptr));
  EXPECT_EQ(-1, UPDTNandWrite(device.c_str(), nullptr));
}

}  // namespace
