// Checksum lists: entries, totals, fingerprints and the checksum tool.
#include "checksum.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "progress.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// Every test builds its list and files in this folder, and SetUp creates it. Paths are limited to
// 255 characters, so its 12 characters also set the name length used in
// PathThatDoesNotFitFailsInsteadOfCheckingAnotherFile.
constexpr const char *kFolder = "/tmp/bootmnt";

// The sum of the four bytes at `position` of `content`.
int Fingerprint(const std::string &content, size_t position) {
  int sum = 0;
  // The loop stops at the end of the content, so a position with fewer than four bytes after it
  // sums only the bytes that exist. For example, "0123456789" at 2 gives 50 + 51 + 52 + 53 = 206.
  for (size_t i = position; i < position + 4 && i < content.size(); ++i) {
    // The cast to unsigned char makes a byte such as 0xff add 255 rather than a negative value.
    sum += static_cast<unsigned char>(content[i]);
  }
  return sum;
}

class ChecksumTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    PlaceProgram(KORR_CKSUM_TOOL, StandInProgram("cksum"));
    MakeDirs(kFolder);
  }

  // "CRC SIZE" of a file, as the checksum tool prints them.
  static std::pair<std::string, std::string> ToolSums(const std::string &path) {
    std::string output;
    // The tool's output is taken to begin "CRC SIZE ", so the first two space-separated fields are
    // cut out here. The fields after them are ignored.
    EXPECT_EQ(0, UpdtRunCapture({KORR_CKSUM_TOOL, "-o", "3", path}, &output));
    size_t blank = output.find(' ');
    size_t second = output.find(' ', blank + 1);
    return {output.substr(0, blank), output.substr(blank + 1, second - blank - 1)};
  }

  // Writes the file and returns its list line, fingerprint taken at
  // `position` (at least four bytes must follow it).
  std::string AddFile(const std::string &name, const std::string &content, size_t position) {
    std::string path = std::string(kFolder) + "/" + name;
    WriteFile(path, content);
    auto [crc, size] = ToolSums(path);
    // The fourth field stores position plus size. The checker recovers the position as field4
    // minus the file size, so "a 12" on a 10-byte file means position 2. For example, 1234 plus
    // 5004 bytes gives 6238.
    int64_t field4 = static_cast<int64_t>(position + content.size());
    int print = Fingerprint(content, position);
    // The three totals build up over every AddFile call in a test. Totals() is therefore right
    // only when the list holds exactly the lines those calls returned.
    sizes_ += static_cast<int64_t>(content.size());
    positions_ += field4;
    prints_ += print;
    return crc + " " + size + " " + name + " " + std::to_string(field4) + " " +
           std::to_string(print) + "\n";
  }

  std::string Totals() const {
    // This line gives the sum of the sizes, the sum of the fourth fields and the sum of the
    // fingerprints, prefixed with "# Korrcksum".
    return "# Korrcksum " + std::to_string(sizes_) + " " + std::to_string(positions_) + " " +
           std::to_string(prints_) + "\n";
  }

  static void WriteList(const std::string &text) {
    // Each call replaces the list written by any earlier call.
    WriteFile(std::string(kFolder) + "/" + KORR_CKSUM_LIST_NAME, text);
  }

  int64_t sizes_ = 0;
  int64_t positions_ = 0;
  int64_t prints_ = 0;
};

TEST_F(ChecksumTest, ListsOfTheSpecifiedShapes) {
  std::string kernel = AddFile("zImage", std::string(5000, 'k') + "tail", 1234);
  std::string ramdisk = AddFile("rd.gz", "ramdisk-bytes\x01\xff", 3);
  std::string entries = kernel + ramdisk;

  WriteList(entries);
  EXPECT_EQ(0, KORRCksumCheckDir(kFolder));
  // Without a totals line, the plain check passes, but the extended check with 1 rejects the list.
  EXPECT_EQ(KLIBC_ERR_CHECKSUM_MISMATCH, KORRCksumCheckDirEx(kFolder, 1));

  WriteList(entries + Totals());
  EXPECT_EQ(0, KORRCksumCheckDirEx(kFolder, 1));
  // Lines after the totals line are not read.
  WriteList(entries + Totals() + "garbage\n");
  EXPECT_EQ(0, KORRCksumCheckDirEx(kFolder, 1));

  struct Case {
    const char *label;
    std::string list;
  };
  // Each of these lists must fail. A zero totals line or an empty list fails because at least one
  // entry is required. "CRC compared as text" adds a leading zero, which leaves the number
  // unchanged but still fails.
  const Case failing[] = {
      {"totals disagree", entries + "# Korrcksum 1 2 3\n"},
      {"only a zero totals line", "# Korrcksum 0 0 0\n"},
      {"empty list", ""},
      {"blank line between entries", kernel + "\n" + ramdisk},
      {"other comment", kernel + "# comment 1 2 3\n"},
      {"missing field", "123 45 zImage 99\n"},
      {"CRC compared as text", "0" + kernel},
  };
  for (const Case &c : failing) {
    SCOPED_TRACE(c.label);
    WriteList(c.list);
    EXPECT_EQ(KLIBC_ERR_CHECKSUM_MISMATCH, KORRCksumCheckDir(kFolder));
  }
}

TEST_F(ChecksumTest, ValuesThatDoNotMatch) {
  WriteFile(std::string(kFolder) + "/a", "0123456789");
  auto [crc, size] = ToolSums(std::string(kFolder) + "/a");
  // With field4 12 and 10 bytes, the position is 2, so the fingerprint sums '2' through '5' (206).
  int print = Fingerprint("0123456789", 2);
  struct Case {
    const char *label;
    std::string line;
    int expected;
  };
  // "negative position" uses field4 9 on 10 bytes, which gives position -1. "missing file" names
  // b, which was never written.
  const Case cases[] = {
      {"matching", crc + " " + size + " a 12 " + std::to_string(print), 0},
      {"fingerprint", crc + " " + size + " a 12 " + std::to_string(print + 1),
       KLIBC_ERR_CHECKSUM_MISMATCH},
      {"size", crc + " 11 a 12 " + std::to_string(print), KLIBC_ERR_CHECKSUM_MISMATCH},
      {"crc", "1" + crc + " " + size + " a 12 " + std::to_string(print),
       KLIBC_ERR_CHECKSUM_MISMATCH},
      {"negative position", crc + " " + size + " a 9 " + std::to_string(print),
       KLIBC_ERR_NEGATIVE_POSITION},
      {"missing file", crc + " " + size + " b 12 " + std::to_string(print), KLIBC_ERR_STAT_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    WriteList(c.line + "\n");
    EXPECT_EQ(c.expected, KORRCksumCheckDir(kFolder));
  }
}

TEST_F(ChecksumTest, FolderListAndToolFailures) {
  // A null or empty folder fails before any list is opened. The existing folder fails because it
  // has no list yet.
  EXPECT_EQ(KLIBC_ERR_FORMAT_FAILED, KORRCksumCheckDir(nullptr));
  EXPECT_EQ(KLIBC_ERR_FORMAT_FAILED, KORRCksumCheckDir(""));
  EXPECT_EQ(KLIBC_ERR_OPEN_FAILED, KORRCksumCheckDir(kFolder));

  WriteList(AddFile("a", "abcdefgh", 0));
  // AddFile already needed the tool. Removing the tool afterwards makes the checker's own run of
  // it fail.
  unlink(KORR_CKSUM_TOOL);
  EXPECT_EQ(KLIBC_ERR_SYSCALL_FAILED, KORRCksumCheckDir(kFolder));
}

TEST_F(ChecksumTest, FileNamesNeverReachAShell) {
  // Through a shell line this name would run "touch /tmp/x".
  std::string name = "a;touch${IFS}/tmp/x";
  // The name contains slashes, so its directory part must exist for WriteFile. The file actually
  // lives at kFolder/a;touch${IFS}/tmp/x.
  MakeDirs(std::string(kFolder) + "/a;touch${IFS}/tmp");
  WriteList(AddFile(name, "contents", 1));

  EXPECT_EQ(0, KORRCksumCheckDir(kFolder));
  // The check passes and /tmp/x is not created, so the name went to the tool as one argument.
  EXPECT_FALSE(PathExists("/tmp/x"));
}

TEST_F(ChecksumTest, PathThatDoesNotFitFailsInsteadOfCheckingAnotherFile) {
  // folder + "/" + name is longer than 255 characters; cut to 255 it would
  // name `shorter`, a file that matches the list.
  std::string name(250, 'n');
  // This gives 255 - 12 - 1 = 242 characters, so folder + "/" + shorter is exactly 255 characters.
  std::string shorter(255 - std::strlen(kFolder) - 1, 'n');
  std::string line = AddFile(shorter, "contents", 1);
  // Only the name changes. CRC, size, field4 and fingerprint stay those of "contents", so the line
  // would match only if the 263-character path were cut to 255.
  line.replace(line.find(shorter), shorter.size(), name);
  WriteFile(std::string(kFolder) + "/" + name, "contents");
  WriteList(line);

  EXPECT_EQ(KLIBC_ERR_STAT_FAILED, KORRCksumCheckDir(kFolder));
}

// A list stream that delivers `text` and then fails with EIO.
struct FailingSource {
  std::string text;
  size_t offset = 0;
};

ssize_t ReadThenFail(void *cookie, char *buffer, size_t size) {
  auto *source = static_cast<FailingSource *>(cookie);
  // Once all text is delivered, every later read returns -1 with EIO instead of 0. The stream
  // therefore never reports end of file.
  if (source->offset == source->text.size()) {
    errno = EIO;
    return -1;
  }
  // Each call delivers as much as the buffer holds, which may take several calls.
  size_t n = std::min(size, source->text.size() - source->offset);
  std::memcpy(buffer, source->text.data() + source->offset, n);
  source->offset += n;
  return static_cast<ssize_t>(n);
}

TEST_F(ChecksumTest, ReadErrorPartWayFailsTheCheck) {
  std::string entries = AddFile("a", "abcdefgh", 0) + AddFile("b", "ijklmnop", 2);

  FILE *clean = fmemopen(entries.data(), entries.size(), "r");
  ASSERT_NE(nullptr, clean);
  // The same entries from a memory stream pass the check. The failure below therefore comes only
  // from the read error after the last line.
  EXPECT_EQ(0, KORRCksumCheckStream(kFolder, clean, 0));
  fclose(clean);

  FailingSource source{entries};
  cookie_io_functions_t io{ReadThenFail, nullptr, nullptr, nullptr};
  FILE *failing = fopencookie(&source, "r", io);
  ASSERT_NE(nullptr, failing);
  EXPECT_EQ(KLIBC_ERR_CHECKSUM_MISMATCH, KORRCksumCheckStream(kFolder, failing, 0));
  fclose(failing);
}

TEST_F(ChecksumTest, EntriesForFilesWithoutContent) {
  std::string folder = kFolder;
  ASSERT_EQ(0, mkfifo((folder + "/fifo").c_str(), 0644));
  // This creates a character node with device numbers 1,3, the Linux null device. The same device
  // is checked as /dev/null in FingerprintPositions.
  ASSERT_EQ(0, mknod((folder + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  WriteFile(folder + "/empty", "");
  ASSERT_EQ(0, symlink("zImage", (folder + "/link").c_str()));
  auto [crc, size] = ToolSums(folder + "/empty");
  // A link's fingerprint is its position P (here 2), its size the length of
  // the target name (6).
  WriteList("0 0 fifo 51 1824\n0 0 null 130 1814\n" + crc + " " + size +
            " empty 0 2767\n0 6 link 8 2\n");

  EXPECT_EQ(0, KORRCksumCheckDir(kFolder));
}

TEST_F(ChecksumTest, FingerprintPositions) {
  std::string folder = kFolder;
  WriteFile(folder + "/ten", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a");
  WriteFile(folder + "/three", "\x10\x20\x30");
  WriteFile(folder + "/empty", "");
  ASSERT_EQ(0, symlink("target", (folder + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((folder + "/fifo").c_str(), 0644));

  struct Case {
    std::string path;
    int field4;
    int position;
    int print;
    int size;
  };
  // field4 goes in and the position comes out. ten at 12 gives 12 - 10 = 2, whose bytes are 3..6.
  // three at 3 gives position 0 and sums all three bytes. empty returns fingerprint 2767 for any
  // field4. link at 9 minus its size 6 gives position 3, which is also its fingerprint.
  const Case cases[] = {
      // Fewer than four bytes follow P = 8: P moves back by 4 to bytes 4..7.
      {"ten", 18, 4, 5 + 6 + 7 + 8, 10},
      {"ten", 12, 2, 3 + 4 + 5 + 6, 10},
      {"three", 3, 0, 0x10 + 0x20 + 0x30, 3},
      {"empty", 55, 0, 2767, 0},
      {"link", 9, 3, 3, 6},
      {"fifo", 0, 51, 1824, 0},
      {"/dev/null", 0, 130, 1814, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.field4));
    // Absolute paths are used as they stand, so /dev/null can be checked in place.
    std::string path = c.path[0] == '/' ? c.path : folder + "/" + c.path;
    int position = c.field4;
    // Starting print and size at -1 shows whether the call set them at all.
    int print = -1;
    int size = -1;
    ASSERT_EQ(0, KORRCksumFileInfoGet(path.c_str(), &position, &print, &size));
    EXPECT_EQ(c.position, position);
    EXPECT_EQ(c.print, print);
    EXPECT_EQ(c.size, size);
  }

  int position = 5;
  int print = 0;
  int size = 0;
  // A field4 of 5 on the 10-byte file gives position -5.
  EXPECT_EQ(KLIBC_ERR_NEGATIVE_POSITION,
            KORRCksumFileInfoGet((folder + "/ten").c_str(), &position, &print, &size));
  EXPECT_EQ(KLIBC_ERR_STAT_FAILED,
            KORRCksumFileInfoGet((folder + "/none").c_str(), &position, &print, &size));
}

TEST_F(ChecksumTest, NegativeFieldPicksAPositionThatChecksAgain) {
  std::string content = "0123456789abcdefghij";
  WriteFile(std::string(kFolder) + "/f", content);
  // With -1 the function picks the position itself. Twenty calls check whatever position each call
  // returns.
  for (int round = 0; round < 20; ++round) {
    int position = -1;
    int print = 0;
    int size = 0;
    ASSERT_EQ(
        0, KORRCksumFileInfoGet((std::string(kFolder) + "/f").c_str(), &position, &print, &size));
    ASSERT_GE(position, 0);
    // 16 is 20 bytes minus 4, so four bytes always follow the chosen position.
    ASSERT_LE(position, 16);
    EXPECT_EQ(Fingerprint(content, static_cast<size_t>(position)), print);
  }
}

TEST_F(ChecksumTest, LineParseComparesTheToolAnswerAsText) {
  std::string line = AddFile("a", "abcdefgh", 0);
  WriteList(line);
  ASSERT_EQ(0, KORRCksumCheckDir(kFolder));
  auto [crc, size] = ToolSums(std::string(kFolder) + "/a");

  EXPECT_EQ(0, KORRCksumLineParse(crc.c_str(), size.c_str()));
  // A leading "0" leaves the CRC's value unchanged but fails, so the comparison is done as text.
  // "9" differs from the 8-byte size.
  EXPECT_EQ(KLIBC_ERR_CHECKSUM_MISMATCH, KORRCksumLineParse(("0" + crc).c_str(), size.c_str()));
  EXPECT_EQ(KLIBC_ERR_CHECKSUM_MISMATCH, KORRCksumLineParse(crc.c_str(), "9"));
}

}  // namespace
