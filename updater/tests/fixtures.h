// Fixture writers shared by the updater's tests: version files, byte
// patterns, flash directory entries and raw writes into emulated devices.
#ifndef KORR_UPDATER_TESTS_FIXTURES_H
#define KORR_UPDATER_TESTS_FIXTURES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "mtd.h"
#include "platform/mtd_device.h"
#include "progress.h"

namespace korr::updater_tests {

// The installed system's version file ("/etc.defaults/VERSION").
inline std::string SystemVersion(int major, int minor, int build, const char *phase = "1") {
  return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
         "\"\nbuildphase=\"" + phase + "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// An upgrade's version file: the system version with the model and the
// unpacked sizes (KB) of the archive, packages, index database and icon pack.
inline std::string PatchVersion(int major, int minor, int build, uint64_t archiveKB = 1000,
                                uint64_t packageKB = 100, const char *unique = "korr_x86_ds",
                                uint64_t indexKB = 10, uint64_t iconPackKB = 20) {
  return "unique=\"" + std::string(unique) + "\"\n" + SystemVersion(major, minor, build) +
         "extractsize=\"" + std::to_string(archiveKB) + "\"\npackageextractsize=\"" +
         std::to_string(packageKB) + "\"\nindexdbextractsize=\"" + std::to_string(indexKB) +
         "\"\nkorrhdpackimgextractsize=\"" + std::to_string(iconPackKB) + "\"\n";
}

// `size` bytes that differ with the seed and repeat late (no short period).
inline std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 251) & 0xFF);
  }
  return bytes;
}

// A flash directory entry; the name is cut to its 16 bytes.
inline KORR_MTD_FIS_ENTRY Entry(std::string_view name, uint32_t base, uint32_t size,
                                uint32_t datalen) {
  KORR_MTD_FIS_ENTRY entry{};
  std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof(entry.name)));
  entry.flash_base = base;
  entry.size = size;
  entry.data_length = datalen;
  return entry;
}

// Writes bytes into an existing file (an emulated device) at offset.
inline void WriteAt(const std::string &path, const void *data, size_t size, off_t offset) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(size), pwrite(fd, data, size, offset));
  close(fd);
}
inline void WriteAt(const std::string &path, std::string_view bytes, off_t offset = 0) {
  WriteAt(path, bytes.data(), bytes.size(), offset);
}

// One partition of an emulated NOR flash; places and sizes in erase blocks.
struct FlashPartition {
  const char *name;
  const char *device;
  uint32_t base;  // blocks
  uint32_t blocks;
  uint32_t datalen;  // bytes
};

// Creates every partition's emulated device with erase blocks of `block`
// bytes, fills each but the "FIS Directory" with Pattern bytes (seeds 1, 2,
// ... in order) and writes the directory of all of them to `directory`.
inline void MakeFlash(std::span<const FlashPartition> layout, uint32_t block,
                      const std::string &directory) {
  std::string entries;
  int seed = 1;
  for (const FlashPartition &part : layout) {
    korr::platform::MtdState state;
    state.erasesize = block;
    state.flash_base = part.base * block;
    ASSERT_TRUE(korr::platform::MtdCreate(part.device, part.blocks * block, state));
    KORR_MTD_FIS_ENTRY entry =
        Entry(part.name, part.base * block, part.blocks * block, part.datalen);
    entries.append(reinterpret_cast<const char *>(&entry), sizeof(entry));
    if (std::strcmp(part.name, "FIS Directory") != 0) {
      WriteAt(part.device, Pattern(part.datalen, seed++));
    }
  }
  WriteAt(directory, entries);
}

// A partition of the unit as a block device: an image file bound to a free
// loop device, and a block node at the partition's path with the loop
// device's numbers, so that the mount table names a mount of it by that path
// as on a unit. Unmount before Detach (TearDown); the destructor detaches too.
class BlockDeviceStandIn {
 public:
  BlockDeviceStandIn() = default;
  BlockDeviceStandIn(const BlockDeviceStandIn &) = delete;
  BlockDeviceStandIn &operator=(const BlockDeviceStandIn &) = delete;
  ~BlockDeviceStandIn() { Detach(); }

  // Binds `image` (an existing file) and makes the node `node` for it.
  void Attach(const std::string &image, const std::string &node) {
    Detach();
    std::string output;
    ASSERT_EQ(UpdtRunCapture({"/usr/sbin/losetup", "-f", "--show", image}, &output), 0) << image;
    loop_ = output.substr(0, output.find('\n'));
    struct stat st {};
    ASSERT_EQ(stat(loop_.c_str(), &st), 0) << loop_;
    unlink(node.c_str());
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0) << node;
  }
  void Detach() {
    if (!loop_.empty()) {
      UpdtRun({"/usr/sbin/losetup", "-d", loop_});
      loop_.clear();
    }
  }

 private:
  std::string loop_;
};

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_FIXTURES_H
