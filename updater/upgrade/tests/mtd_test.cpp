// Flash partition access over emulated MTD devices.
#include "mtd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "platform/mtd_device.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

using korr::platform::MtdCreate;
using korr::platform::MtdDevice;
using korr::platform::MtdReadState;
using korr::platform::MtdState;
using korr::platform::MtdWriteState;

// The FIS directory device, one erase block of 0x20000 bytes; directory entries are laid out on it
// at a 256-byte stride.
constexpr const char *kDirectory = "/dev/mtd5";
// A two-block device (0x40000 bytes) used by the geometry, erase, lock, placement and raw write
// tests.
constexpr const char *kKernel = "/dev/mtd1";
constexpr uint32_t kMtdBlock = 0x20000;

// Each test starts with both emulated devices freshly created, then shapes them through WriteAt,
// the MtdState side file and the KORRMTD calls.
class MtdTest : public UpdateTest {
 protected:
  // ASSERT_TRUE stops the test if either device cannot be created, so no test body runs against a
  // missing device.
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_TRUE(MtdCreate(kDirectory, kMtdBlock));
    ASSERT_TRUE(MtdCreate(kKernel, 2 * kMtdBlock));
  }

  // Writes the directory: the entries, then erased flash.
  static void WriteDirectory(const std::vector<KORR_MTD_FIS_ENTRY> &entries) {
    // Entry i lands at byte i*256, so six entries fill bytes 0..1535 and the rest of the one-block
    // device stays as MtdCreate left it.
    for (size_t i = 0; i < entries.size(); ++i) {
      WriteAt(kDirectory, &entries[i], sizeof(entries[i]), static_cast<off_t>(i * 256));
    }
  }

  // Six entries whose flash offsets rise in order; the second and fifth are the ones
  // DirectoryEntryRewrite later changes.
  static std::vector<KORR_MTD_FIS_ENTRY> StandardEntries() {
    return {Entry("RedBoot", 0, 0x40000, 0x30000), Entry("zImage", 0x40000, 0x200000, 0x1F0000),
            Entry("rd.gz", 0x240000, 0x400000, 0x3A0000), Entry("vendor", 0x640000, 0x20000, 4),
            // A name that uses all 16 bytes, without a NUL.
            Entry("RedBoot Config16", 0x660000, 0x1000, 0x1000),
            Entry("FIS Directory", 0x661000, 0x20000, 0x1000)};
  }
};

// With a null buffer and length 0 the call only counts: it returns 6 and reports 6*256 = 1536
// bytes needed, and the same call with a 1536-byte buffer then copies the entries byte for byte.
TEST_F(MtdTest, CountThenCopyTheDirectory) {
  std::vector<KORR_MTD_FIS_ENTRY> entries = StandardEntries();
  WriteDirectory(entries);
  SyslogListener syslog;

  int bytes = -1;
  ASSERT_EQ(6, KORRMTDGetPartitionInfo(kDirectory, nullptr, 0, &bytes));
  ASSERT_EQ(6 * 256, bytes);

  std::vector<KORR_MTD_FIS_ENTRY> copy(6);
  bytes = -1;
  ASSERT_EQ(6, KORRMTDGetPartitionInfo(kDirectory, copy.data(), 6 * 256, &bytes));
  EXPECT_EQ(6 * 256, bytes);
  EXPECT_EQ(0, std::memcmp(entries.data(), copy.data(), 6 * 256));
  // The name is compared over the full field width because it has no terminator.
  EXPECT_EQ("RedBoot Config16", std::string(copy[4].name, sizeof(copy[4].name)));

  // A buffer one byte short of the 1536 needed is refused with -1 and logged, rather than filled
  // with five entries.
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo(kDirectory, copy.data(), 6 * 256 - 1, &bytes));
  EXPECT_TRUE(syslog.Contains("KORRMTDGetPartitionInfo("));
  EXPECT_TRUE(syslog.Contains("): not enough memory"));
}

// Nothing has been written to the fresh device, so the count is 0 and no bytes are needed.
TEST_F(MtdTest, ErasedFirstEntryGivesAnEmptyDirectory) {
  int bytes = -1;
  EXPECT_EQ(0, KORRMTDGetPartitionInfo(kDirectory, nullptr, 0, &bytes));
  EXPECT_EQ(0, bytes);
}

TEST_F(MtdTest, DirectoryFailures) {
  SyslogListener syslog;
  int bytes = 0;
  char buffer[256];
  // Each of these four is a parameter error: no path, no output count, a buffer with zero length,
  // or a length with no buffer.
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo(nullptr, nullptr, 0, &bytes));
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo(kDirectory, nullptr, 0, nullptr));
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo(kDirectory, buffer, 0, &bytes));
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo(kDirectory, nullptr, 256, &bytes));
  EXPECT_TRUE(syslog.Contains("): parameter error"));

  // /dev/mtd9 is never created, so the open fails with errno 2 (ENOENT).
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &bytes));
  EXPECT_TRUE(syslog.Contains("): fail to open mtd device, errno = 2"));

  // A directory that fills the device without an erased end: a short read.
  ASSERT_TRUE(MtdCreate("/dev/mtd6", 512));
  // Two entries fill all 512 bytes, so the reader runs off the end of the device looking for the
  // erased entry that ends the directory, and that short read fails the call.
  WriteAt("/dev/mtd6", &StandardEntries()[0], 256, 0);
  WriteAt("/dev/mtd6", &StandardEntries()[1], 256, 256);
  EXPECT_EQ(-1, KORRMTDGetPartitionInfo("/dev/mtd6", nullptr, 0, &bytes));
  EXPECT_TRUE(syslog.Contains("): failed to read from /dev/mtd6(errno = "));
}

TEST_F(MtdTest, DeviceGeometry) {
  KORR_MTD_INFO info;
  // Filling the struct with 0x5A first makes any field the call leaves unset show up as a wrong
  // value.
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(0, KORRMTDGetDeviceInfo(kKernel, &info, sizeof(info)));
  EXPECT_EQ(2 * kMtdBlock, info.size);
  EXPECT_EQ(kMtdBlock, info.erasesize);
  // The offsets callers read.
  uint32_t at8;
  uint32_t at12;
  // Reading the raw bytes checks the layout, not only the field names: size sits at byte 8 and
  // erasesize at byte 12.
  std::memcpy(&at8, reinterpret_cast<char *>(&info) + 8, 4);
  std::memcpy(&at12, reinterpret_cast<char *>(&info) + 12, 4);
  EXPECT_EQ(2 * kMtdBlock, at8);
  EXPECT_EQ(kMtdBlock, at12);

  SyslogListener syslog;
  // A buffer length of 31 is refused with -1.
  EXPECT_EQ(-1, KORRMTDGetDeviceInfo(kKernel, &info, 31));
  // A character device goes to the kernel, which knows no MTD request there.
  EXPECT_EQ(-1, KORRMTDGetDeviceInfo("/dev/null", &info, sizeof(info)));
  EXPECT_TRUE(syslog.Contains("KORRMTDGetDeviceInfo("));
  // errno 25 is ENOTTY, the kernel's answer to that unsupported request.
  EXPECT_TRUE(syslog.Contains("): fail to get mtd size, errno = 25"));
}

TEST_F(MtdTest, EraseLockAndInjectedFailures) {
  std::string data(1000, '\x5A');
  // 1000 bytes of 0x5A at offset 100 give a pattern that shows whether a failed erase left the
  // contents intact.
  WriteAt(kKernel, data.data(), data.size(), 100);
  SyslogListener syslog;

  // The lock is recorded in the device's persisted state, which MtdReadState reads back.
  ASSERT_EQ(0, KORRMTDILock(kKernel, 1));
  EXPECT_TRUE(MtdReadState(kKernel)->locked);
  EXPECT_EQ(-1, KORRMTDErasePartition(kKernel));
  // A locked device refuses an erase with errno 30 (EROFS), and a direct write through MtdDevice
  // fails the same way.
  EXPECT_TRUE(syslog.Contains("Could not erase MTD device: /dev/mtd1, errno = 30"));
  {
    std::unique_ptr<MtdDevice> device = MtdDevice::Open(kKernel, O_RDWR);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(-1, device->Write("x", 1));
    EXPECT_EQ(EROFS, errno);
  }

  ASSERT_EQ(0, KORRMTDUnlock(kKernel));
  EXPECT_FALSE(MtdReadState(kKernel)->locked);

  // MtdState is read, changed and written back whole, so the other fields keep their current
  // values.
  MtdState state = *MtdReadState(kKernel);
  state.erase_failures = 1;
  ASSERT_TRUE(MtdWriteState(kKernel, state));
  // The injected erase failure is consumed by this one call: it returns -1 and the 0x5A bytes at
  // 100..1099 are still there.
  EXPECT_EQ(-1, KORRMTDErasePartition(kKernel));
  EXPECT_EQ(data, ReadFile(kKernel).substr(100, data.size()));

  // With the failure used up, the next erase succeeds and both blocks, 262144 bytes, read back as
  // 0xFF.
  ASSERT_EQ(0, KORRMTDErasePartition(kKernel));
  EXPECT_EQ(std::string(2 * kMtdBlock, '\xFF'), ReadFile(kKernel));

  // The lock call opens the device first, so a missing device fails with errno 2.
  EXPECT_EQ(-1, KORRMTDILock("/dev/mtd9", 1));
  EXPECT_TRUE(syslog.Contains("): fail to open mtd device /dev/mtd9, errno = 2"));
}

// Emulated writes can only clear bits, as on NOR flash, and MtdState counters inject I/O errors;
// the end of the device limits writes.
TEST_F(MtdTest, WritesBehaveAsNorFlash) {
  std::unique_ptr<MtdDevice> device = MtdDevice::Open(kKernel, O_RDWR);
  ASSERT_NE(nullptr, device);
  ASSERT_TRUE(device->emulated());

  // On erased flash (0xFF), writing 0x0F,0xF0 stores those bytes unchanged.
  EXPECT_EQ(2, device->Write("\x0F\xF0", 2));
  ASSERT_EQ(0, device->Seek(0, SEEK_SET));
  // Bits only clear: writing again gives the AND of both.
  EXPECT_EQ(2, device->Write("\x3C\x3C", 2));
  // 0x0F AND 0x3C = 0x0C, and 0xF0 AND 0x3C = 0x30.
  EXPECT_EQ(std::string("\x0C\x30", 2), ReadFile(kKernel).substr(0, 2));

  MtdState state = *MtdReadState(kKernel);
  state.write_failures = 1;
  ASSERT_TRUE(MtdWriteState(kKernel, state));
  // One injected write failure makes exactly one Write return -1 with EIO; the next Write
  // succeeds.
  EXPECT_EQ(-1, device->Write("\x00", 1));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(1, device->Write("\x00", 1));

  // The end of the device.
  ASSERT_EQ(2 * kMtdBlock - 1, device->Seek(-1, SEEK_END));
  // A two-byte write is cut to the one byte that fits and reports 1; a write at the very end then
  // fails with ENOSPC rather than returning 0.
  EXPECT_EQ(1, device->Write("ab", 2));
  EXPECT_EQ(-1, device->Write("b", 1));
  EXPECT_EQ(ENOSPC, errno);
}

// The emulation enforces the open mode: O_WRONLY allows Write and the kMemErase ioctl but Read
// fails with EBADF, and O_RDONLY is the reverse.
TEST_F(MtdTest, WriteOnlyDevicesWriteButDoNotRead) {
  std::unique_ptr<MtdDevice> device = MtdDevice::Open(kKernel, O_WRONLY);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(2, device->Write("\x0F\xF0", 2));
  EXPECT_EQ(std::string("\x0F\xF0", 2), ReadFile(kKernel).substr(0, 2));
  char byte = 0;
  ASSERT_EQ(0, device->Seek(0, SEEK_SET));
  EXPECT_EQ(-1, device->Read(&byte, 1));
  EXPECT_EQ(EBADF, errno);
  // The erase range starts at 0 and spans the full 0x40000 bytes, so the whole device reads back
  // as 0xFF.
  korr::platform::MtdEraseInfo whole{0, 2 * kMtdBlock};
  EXPECT_EQ(0, device->Ioctl(korr::platform::kMemErase, &whole));
  EXPECT_EQ(std::string(2 * kMtdBlock, '\xFF'), ReadFile(kKernel));

  std::unique_ptr<MtdDevice> reader = MtdDevice::Open(kKernel, O_RDONLY);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(-1, reader->Write("x", 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(1, reader->Read(&byte, 1));
}

// stuckbits in the side file counts Write calls that each leave one bit wrong while still
// reporting success; a value of -1 affects every write.
TEST_F(MtdTest, StuckBitsLeaveWrongBytesBehindASuccessfulWrite) {
  // The key as a test or a fake tool writes it.
  korr::testing::WriteFile(std::string(kKernel) + ".mtdstate", "erasesize=131072\nstuckbits=2\n");
  // The side file holds plain key=value lines, so the text written above reads back as stuck_bits
  // 2.
  ASSERT_EQ(2, MtdReadState(kKernel)->stuck_bits);
  std::unique_ptr<MtdDevice> device = MtdDevice::Open(kKernel, O_WRONLY);
  ASSERT_NE(nullptr, device);

  // The first byte that clears a bit keeps its lowest cleared bit set.
  EXPECT_EQ(3, device->Write("\xFF\x0F\x00", 3));
  // The second call uses the last stuck bit: 0x00 is stored as 0x01, since bit 0 is its lowest
  // cleared bit.
  EXPECT_EQ(1, device->Write("\x00", 1));
  EXPECT_EQ(1, device->Write("\x00", 1));  // the fault is used up
  EXPECT_EQ(std::string("\xFF\x1F\x00\x01\x00", 5), ReadFile(kKernel).substr(0, 5));
  // The decremented count is written back to the side file, so the used-up stuck bits stay used up
  // for later state reads.
  EXPECT_EQ(0, MtdReadState(kKernel)->stuck_bits);
  EXPECT_NE(std::string::npos, ReadFile(std::string(kKernel) + ".mtdstate").find("stuckbits=0\n"));

  // Write failures come first and change nothing.
  MtdState state = *MtdReadState(kKernel);
  state.write_failures = 1;
  // A stuck_bits of -1 is never decremented, so every later write keeps one bit set.
  state.stuck_bits = -1;
  ASSERT_TRUE(MtdWriteState(kKernel, state));
  // The injected write failure is taken before any stuck bit, so the failed call writes nothing at
  // offset 5.
  EXPECT_EQ(-1, device->Write("\x00", 1));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(1, device->Write("\x00", 1));
  // At offsets 5 and 6, 0x00 is stored as 0x01, and 0xF0, whose lowest cleared bit is bit 0, as
  // 0xF1.
  EXPECT_EQ(1, device->Write("\xF0", 1));
  EXPECT_EQ(std::string("\x01\xF1", 2), ReadFile(kKernel).substr(5, 2));
  EXPECT_EQ(-1, MtdReadState(kKernel)->stuck_bits);
}

// Resizing moves kKernel to flash base 0x60000 with three blocks (0x60000 bytes), and the device
// comes back erased.
TEST_F(MtdTest, PartitionPlacement) {
  ASSERT_EQ(0, KORRMTDModifyPartitionSize(kKernel, 0x60000, 3 * kMtdBlock));
  EXPECT_EQ(0x60000u, MtdReadState(kKernel)->flash_base);
  KORR_MTD_INFO info{};
  ASSERT_EQ(0, KORRMTDGetDeviceInfo(kKernel, &info, sizeof(info)));
  EXPECT_EQ(3 * kMtdBlock, info.size);
  EXPECT_EQ(std::string(3 * kMtdBlock, '\xFF'), ReadFile(kKernel));

  SyslogListener syslog;
  // A size of one block plus one byte is refused with errno 22 (EINVAL).
  EXPECT_EQ(-1, KORRMTDModifyPartitionSize(kKernel, 0x60000, kMtdBlock + 1));
  EXPECT_TRUE(syslog.Contains("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 22"));
}

TEST_F(MtdTest, DirectoryEntryRewrite) {
  std::vector<KORR_MTD_FIS_ENTRY> entries = StandardEntries();
  WriteDirectory(entries);

  // KORRMTDMakeFISUpdate builds a record that KORRMTDModifyFISEntry matches against the directory
  // by name, then rewrites that entry's base, size and data length.
  KORR_MTD_FIS_UPDATE zimage = KORRMTDMakeFISUpdate("zImage", 0x40000, 0x220000, 0x210000);
  ASSERT_EQ(0, KORRMTDModifyFISEntry(kDirectory, &zimage));

  // A 16-character name is cut to 15 in the record, and still names its entry.
  KORR_MTD_FIS_UPDATE config = KORRMTDMakeFISUpdate("RedBoot Config16", 0x680000, 0x2000, 0x800);
  EXPECT_EQ("RedBoot Config1", std::string(config.name));
  // The 15-character record name still finds the stored 16-byte name, and the stored name is left
  // whole, as checked below.
  ASSERT_EQ(0, KORRMTDModifyFISEntry(kDirectory, &config));

  std::vector<KORR_MTD_FIS_ENTRY> copy(6);
  int bytes = 0;
  ASSERT_EQ(6, KORRMTDGetPartitionInfo(kDirectory, copy.data(), 6 * 256, &bytes));
  EXPECT_EQ(0x40000u, copy[1].flash_base);
  EXPECT_EQ(0x220000u, copy[1].size);
  EXPECT_EQ(0x210000u, copy[1].data_length);
  EXPECT_EQ(0x680000u, copy[4].flash_base);
  EXPECT_EQ(0x2000u, copy[4].size);
  EXPECT_EQ(0x800u, copy[4].data_length);
  EXPECT_EQ("RedBoot Config16", std::string(copy[4].name, 16));
  // Nothing else moved.
  EXPECT_EQ(0, std::memcmp(&entries[0], &copy[0], 256));
  EXPECT_EQ(0, std::memcmp(&entries[2], &copy[2], 2 * 256));
  EXPECT_EQ(0, std::memcmp(&entries[5], &copy[5], 256));

  SyslogListener syslog;
  KORR_MTD_FIS_UPDATE unknown = KORRMTDMakeFISUpdate("nosuch", 0, 0, 0);
  // An unknown name fails with -1 and is logged under KORRMTDModifyFISEntry's ioctl failure
  // message; a null record also fails.
  EXPECT_EQ(-1, KORRMTDModifyFISEntry(kDirectory, &unknown));
  EXPECT_TRUE(
      syslog.Contains("KORRMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl"));
  EXPECT_EQ(-1, KORRMTDModifyFISEntry(kDirectory, nullptr));
}

}  // namespace
