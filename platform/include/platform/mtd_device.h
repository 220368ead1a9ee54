// MTD flash devices ("/dev/mtdN").
//
// On the appliance the flash partitions are character devices of the
// kernel's MTD driver, whose RedBoot-style partition directory the boot
// loader keeps in its own partition; the appliance's driver adds two
// requests that move a partition window and rewrite a directory entry. The
// appliance supplies the real devices. This seam is the one way the code
// reaches them: an MtdDevice opened on a character device passes every call
// straight to the kernel; opened on a regular file (as in the sandbox) it
// emulates the device over that file's bytes:
//   - the file's size is the device size; a state file beside it
//     ("<path>.mtdstate", key=value lines) keeps the erase size, the flash
//     base, the lock flag and injected faults;
//   - MEMGETINFO reports a NOR device of that size and erase size;
//   - MEMERASE fills whole erase blocks with 0xFF;
//   - MEMLOCK / MEMUNLOCK set or clear the lock of the whole device; while it
//     is locked, writes and erases fail with EROFS;
//   - a write only clears bits, as NOR flash does (new = old & data), and
//     stops at the end of the device (ENOSPC);
//   - kMtdSetPlacement records the new flash base and resizes the file to the
//     new window (new bytes read as erased flash, 0xFF);
//   - kMtdSetFisEntry, issued on the partition-table device, rewrites the
//     flash base, size and data length of the directory entry whose name
//     matches the request's (names count to 15 characters); ENOENT when none
//     matches;
//   - a device opened write-only writes, erases and takes requests as one
//     opened read-write, and refuses reads (EBADF), as read(2) does; the seam
//     keeps the backing file open read-write because NOR writes read the old
//     bytes first;
//   - injected faults: the next N writes or erases (N = -1: all of them) fail
//     with EIO and change nothing ("writefailures", "erasefailures");
//   - stuck bits ("stuckbits"): the next N writes (N = -1: all of them)
//     report success but leave one bit set that the data clears, in the first
//     byte of the write where the data clears a bit, as a worn cell that no
//     longer programs; a read-back shows the difference. A write that clears
//     no bit stores its data as usual. Write failures are taken first.
// Tests and fake flash tools set devices up and inspect them with the helpers
// at the end.
#ifndef KORR_PLATFORM_MTD_DEVICE_H
#define KORR_PLATFORM_MTD_DEVICE_H

#include <fcntl.h>
#include <sys/types.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korr::platform {

static_assert(std::endian::native == std::endian::little,
              "flash records are little-endian 32-bit words");

// Request codes of the MTD user interface and of the appliance's driver.
inline constexpr unsigned long kMemGetInfo = 0x80204D01;
inline constexpr unsigned long kMemErase = 0x40084D02;
inline constexpr unsigned long kMemLock = 0x40084D05;
inline constexpr unsigned long kMemUnlock = 0x40084D06;
inline constexpr unsigned long kMtdSetPlacement = 0x40084D16;
inline constexpr unsigned long kMtdSetFisEntry = 0x401C4D17;

// The kernel's device geometry record (MEMGETINFO).
struct MtdInfoUser {
  uint8_t type;
  uint8_t reserved0[3];
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint32_t padding[2];
};
static_assert(sizeof(MtdInfoUser) == 32);

inline constexpr uint8_t kMtdTypeNorFlash = 3;
inline constexpr uint32_t kMtdCapNorFlash = 0xC00;  // writeable, bit-writeable

// {start, length} of MEMERASE, MEMLOCK and MEMUNLOCK.
struct MtdEraseInfo {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(MtdEraseInfo) == 8);

// Argument of kMtdSetPlacement.
struct MtdPlacement {
  uint32_t flash_base;
  uint32_t size;
};
static_assert(sizeof(MtdPlacement) == 8);

// Argument of kMtdSetFisEntry.
struct MtdFisUpdate {
  char name[16];  // at most 15 characters, NUL-terminated
  uint32_t flash_base;
  uint32_t size;
  uint32_t data_length;
};
static_assert(sizeof(MtdFisUpdate) == 28);

// One entry of the boot loader's partition directory (RedBoot FIS layout).
// The directory ends at the first entry whose first word is 0xFFFFFFFF.
struct MtdFisEntry {
  char name[16];  // NUL-padded; all 16 bytes may be used
  uint32_t flash_base;
  uint32_t mem_base;
  uint32_t size;
  uint32_t entry_point;
  uint32_t data_length;
  uint8_t padding[212];
  uint32_t desc_cksum;
  uint32_t file_cksum;
};
static_assert(sizeof(MtdFisEntry) == 256);

class MtdDevice {
 public:
  // Opens the device with open(2) flags. nullptr with errno set on failure.
  static std::unique_ptr<MtdDevice> Open(const std::string &path, int flags);
  ~MtdDevice();
  MtdDevice(const MtdDevice &) = delete;
  MtdDevice &operator=(const MtdDevice &) = delete;

  // As ioctl(2): 0, or -1 with errno.
  int Ioctl(unsigned long request, void *arg);
  // As read(2), write(2) and lseek(2) at the device's own position.
  // fd() is the kernel's descriptor; for an emulated device opened
  // write-only it is the backing file opened read-write, so read through
  // Read() to keep the device's refusal.
  ssize_t Read(void *buffer, size_t count);
  ssize_t Write(const void *buffer, size_t count);
  off_t Seek(off_t offset, int whence);

  int fd() const { return fd_; }
  bool emulated() const { return emulated_; }

 private:
  MtdDevice(int fd, std::string path, bool emulated, int access)
      : fd_(fd), path_(std::move(path)), emulated_(emulated), access_(access) {}
  bool writable() const { return access_ != O_RDONLY; }
  int EmulatedIoctl(unsigned long request, void *arg);
  ssize_t EmulatedWrite(const void *buffer, size_t count);

  int fd_;
  std::string path_;
  bool emulated_;
  int access_;  // the caller's O_ACCMODE bits
};

// ---- the emulated device's state (sandbox only) -----------------------------

struct MtdState {
  uint32_t erasesize = 0x20000;
  uint32_t flash_base = 0;
  bool locked = false;
  int write_failures = 0;  // the next N writes fail; -1: every write
  int erase_failures = 0;  // the next N erases fail; -1: every erase
  int stuck_bits = 0;      // the next N writes leave a bit set; -1: every write
};

// Creates (or replaces) an emulated device: `size` bytes of erased flash
// (0xFF) at `path` and its state file. false with errno on failure.
bool MtdCreate(const std::string &path, uint32_t size, const MtdState &state = {});

// The state of the emulated device at `path` (defaults when it has no state
// file); nothing when the state file is unreadable.
std::optional<MtdState> MtdReadState(const std::string &path);

// Replaces the state of the emulated device at `path`. false on failure.
bool MtdWriteState(const std::string &path, const MtdState &state);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_MTD_DEVICE_H
