// The updater tests' fixture: the sandbox helpers every test uses, the
// fixture class, and the helpers of each kind of test:
// - the upgrade: version files, byte patterns, flash directory entries, raw
//   writes into emulated devices, block devices bound to loop devices;
// - the update routines: a routine run twice on fixture files (the second
//   run must change nothing), a crontab with jobs no routine may touch, and
//   files or folders made read-only by a bind mount on themselves to inject
//   a failed write.
// A test file says `using namespace korr::updater_tests;` and has them all.
#ifndef KORR_UPDATER_TESTS_UPDATER_FIXTURE_H
#define KORR_UPDATER_TESTS_UPDATER_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korr/testing/sandbox.h"
#include "mtd.h"
#include "platform/mtd_device.h"
#include "progress.h"

namespace korr::updater_tests {

using korr::testing::BuildDir;
using korr::testing::ExpectInChild;
using korr::testing::FakeProgram;
using korr::testing::HoldingProcess;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::PlaceProgram;
using korr::testing::ReadFile;
using korr::testing::RemoveTree;
using korr::testing::RunInChild;
using korr::testing::SandboxTest;
using korr::testing::StandInProgram;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Every updater test runs in a sandbox of its own.
class UpdateTest : public SandboxTest {};

// Upgrade fixtures.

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

// Update routine fixtures.

// Writes `before` to path, runs the routine twice and checks that the first
// run gives `after` and the second run changes nothing.
inline void ExpectConversion(int (*routine)(), const std::string &path, const std::string &before,
                             const std::string &after, int result = 0) {
  korr::testing::WriteFile(path, before);
  EXPECT_EQ(routine(), result);
  EXPECT_EQ(korr::testing::ReadFile(path), after);
  EXPECT_EQ(routine(), result) << "second run";
  EXPECT_EQ(korr::testing::ReadFile(path), after) << "second run";
}

// The content of each file that exists, by path.
inline std::map<std::string, std::string> Contents(const std::vector<std::string> &paths) {
  std::map<std::string, std::string> contents;
  for (const std::string &path : paths) {
    if (korr::testing::PathExists(path))
      contents[path] = korr::testing::ReadFile(path);
  }
  return contents;
}

// Runs the routine, expects `result`, then runs it again and expects the
// same result and the watched files exactly as the first run left them.
inline void RunTwice(int (*routine)(), const std::vector<std::string> &watched, int result = 0) {
  ASSERT_EQ(routine(), result) << "first run";
  const auto first = Contents(watched);
  ASSERT_EQ(routine(), result) << "second run";
  EXPECT_EQ(Contents(watched), first) << "the second run changed a file";
}

// Permission bits of a path.
inline mode_t ModeOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A file or folder bind-mounted read-only on itself: it can be neither
// written nor replaced by a rename. Unmounted when destroyed.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
  }
  ~ReadOnlyFile() { umount2(path_.c_str(), MNT_DETACH); }
  ReadOnlyFile(const ReadOnlyFile &) = delete;
  ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

 private:
  std::string path_;
};

// A folder (made when missing) read-only while alive.
class ReadOnlyFolder : public ReadOnlyFile {
 public:
  explicit ReadOnlyFolder(const std::string &path) : ReadOnlyFile(MadeFolder(path)) {}

 private:
  static std::string MadeFolder(const std::string &path) {
    korr::testing::MakeDirs(path);
    return path;
  }
};

// What every unit has and the rows of every pass read: its time zone
// ("Asia/Tokyo", in the zone list), stored in "/etc/korrinfo.conf".
inline void WriteUnitTimeZone() {
  korr::testing::WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "Asia/Tokyo=\"JST-9\"\n");
  korr::testing::WriteFile("/usr/share/zoneinfo/Timezone/Asia/Tokyo", "TZif");
  korr::testing::WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  korr::testing::MakeDirs("/etc/sysconfig");
}

inline constexpr char kCrontab[] = "/etc/crontab";

// Crontab lines no routine may touch: a comment that names a job, and a line
// longer than any line buffer.
inline std::string OtherCrontabJobs() {
  return "SHELL=/bin/sh\n"
         "# 0\t1\t*\t*\t*\troot\t/usr/korr/bin/smartctl --in-a-comment\n"
         "0\t3\t*\t*\t*\troot\t/usr/bin/nightly " +
         std::string(5000, 'x') + "\n";
}

// Runs a routine twice: the first run converts `path` to `expected`, the
// second leaves the result as it is.
inline void RunTwice(int (*routine)(), const char *path, const std::string &expected) {
  ASSERT_EQ(routine(), 0);
  EXPECT_EQ(korr::testing::ReadFile(path), expected);
  ASSERT_EQ(routine(), 0);
  EXPECT_EQ(korr::testing::ReadFile(path), expected);
}

}  // namespace korr::updater_tests

#endif  // KORR_UPDATER_TESTS_UPDATER_FIXTURE_H
