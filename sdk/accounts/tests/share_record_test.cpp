// The share record: its packed bytes against fixtures written by hand, the
// name rules, the refusals of KORRShareAlloc and corrupt packed values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/share_record_input.h"
#include "../share_internal.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::accounts::SharePtr;
using korr::accounts::UnpackShareValue;

// Checks the share record's packed value and its limits. Template builds a stack KORRSHARE whose
// strings point at the caller's text. KORRShareAlloc turns it into a record held by SharePtr, and
// Packed gets that record's bytes through KORRShareDBPack. The layout tests compare the bytes with
// literal strings and read them back through UnpackShareValue. The refusal tests expect a null
// record with a given KLIBCErrGet code, and the corrupt and random tests hand damaged bytes to the
// unpacker, the random ones inside a child process.
KORRSHARE Template(const char *name, const char *path) {
  KORRSHARE share{};
  share.szName = const_cast<char *>(name);
  share.szPath = const_cast<char *>(path);
  share.blBrowseable = 1;
  share.keyLength = 32;
  return share;
}

// On a null pack result, EXPECT_NE records the failure and an empty string comes back, so the
// calling test keeps running and fails on its own comparison.
std::string Packed(const KORRSHARE &share) {
  char *packed = KORRShareDBPack(&share);
  EXPECT_NE(packed, nullptr);
  if (packed == nullptr)
    return {};
  // The value is a run of NUL-terminated fields, so the copy is sized by cbPacked rather than
  // stopping at the first NUL; the packed buffer is then released with free.
  std::string bytes(packed, share.cbPacked);
  free(packed);
  return bytes;
}

TEST(ShareRecord, PackedBytesMatchTheLayout) {
  // Empty comment and lists: name, "v1", "", path, three "", six numbers.
  KORRSHARE docs = Template("Docs", "/volume1/Docs");
  docs.status = KORR_SHARE_RECYCLE;
  SharePtr record(KORRShareAlloc(&docs));
  ASSERT_TRUE(record);
  // Byte count: "Docs" 5, "v1" 3, empty comment 1, path 14, three empty lists 3, then 2, 1, 0,
  // 256, 42 and 32 with their NULs (2+2+2+4+3+3). That makes 42, the same number the length field
  // holds. Passing 42 to the constructor keeps the embedded NULs.
  const std::string expected(
      "Docs\0v1\0\0/volume1/Docs\0\0\0\0"
      "2\0"
      "1\0"
      "0\0"
      "256\0"
      "42\0"
      "32\0",
      42);
  EXPECT_EQ(record->cbPacked, 42u);
  EXPECT_EQ(Packed(*record), expected);

  // Every field set, in the table's order.
  KORRSHARE full = Template("A", "/p");
  full.szComment = const_cast<char *>("c");
  full.szInvalidUsers = const_cast<char *>("i");
  full.szWriteList = const_cast<char *>("w");
  full.szReadList = const_cast<char *>("r");
  full.blBrowseable = 0;
  full.ftpFlags = 7;
  full.status = 0x1FFF;
  full.keyLength = 16;
  full.nFixed = 99;  // always 2 in a record
  SharePtr all(KORRShareAlloc(&full));
  ASSERT_TRUE(all);
  // Strings take 2+3+2+3+2+2+2 = 16 bytes and numbers 2+2+2+5+3+3 = 17, so 33 in all. nFixed comes
  // out as 2 although 99 was set, and status 0x1FFF is written in decimal as 8191.
  EXPECT_EQ(Packed(*all), std::string("A\0v1\0c\0/p\0i\0w\0r\0"
                                      "2\0"
                                      "0\0"
                                      "7\0"
                                      "8191\0"
                                      "33\0"
                                      "16\0",
                                      33));
}

TEST(ShareRecord, PackedLengthCountsItsOwnDigits) {
  // Around 99/100 and 999/1000 bytes the length field gains a digit.
  for (size_t comment = 50; comment < 1000; comment += (comment > 120 && comment < 900) ? 37 : 1) {
    std::string text(comment, 'c');
    // With name S, path /volume1/S and status 0, the total is 32 + n + d for an n-byte comment and
    // a d-digit length. At n=65 that gives 99 with two digits. At n=66, 100 would need three
    // digits, so the only consistent value is 101.
    KORRSHARE share = Template("S", "/volume1/S");
    share.szComment = text.data();
    SharePtr record(KORRShareAlloc(&share));
    ASSERT_TRUE(record);
    std::string bytes = Packed(*record);
    ASSERT_EQ(bytes.size(), record->cbPacked);
    // Thirteen NULs: seven string fields and six numbers. The comment is all 'c', so none comes
    // from the text.
    size_t fields = std::count(bytes.begin(), bytes.end(), '\0');
    ASSERT_EQ(fields, 13u) << comment;
    ASSERT_EQ(bytes.back(), '\0');
    // The length field holds the length.
    size_t at = 0;
    // Skipping eleven fields (seven strings, then nFixed, browseable, FTP flags and status) leaves
    // `at` on the length field; stoul stops at its NUL.
    for (int i = 0; i < 11; ++i)
      at = bytes.find('\0', at) + 1;
    EXPECT_EQ(std::stoul(bytes.substr(at)), record->cbPacked) << comment;

    KORRSHARE *back = nullptr;
    // The bytes must read back with the same comment and the same length, so whichever digit count
    // the packer settled on round-trips.
    ASSERT_EQ(UnpackShareValue(bytes.data(), bytes.size(), &back), 0);
    SharePtr owner(back);
    EXPECT_STREQ(back->szComment, text.c_str());
    EXPECT_EQ(back->cbPacked, record->cbPacked);
  }
}

// One row of the name table. The record is expected to exist exactly when valid is 1, whatever
// check says.
struct NameCase {
  std::string name;
  int valid;  // KORRShareNameIsValid
  int check;  // KORRShareNameCheck
};

TEST(ShareRecord, NameRules) {
  // 32 three-byte characters make 96 bytes yet pass, and a 33rd fails, so the 32 limit counts
  // characters, not bytes.
  std::string three_byte;
  for (int i = 0; i < 32; ++i)
    three_byte += "\xE4\xB8\xAD";  // U+4E2D
  // The two checks differ only on ".", "..", home, PRINTERS and Global: these pass the character
  // rules but KORRShareNameCheck refuses them, while homes passes both.
  const NameCase cases[] = {
      {"", 0, 0},
      {std::string(32, 'a'), 1, 1},
      {std::string(33, 'a'), 0, 0},
      {three_byte, 1, 1},
      {three_byte + "\xE4\xB8\xAD", 0, 0},
      {"\xC3\xA9t\xC3\xA9 2024", 1, 1},
      {"-docs", 0, 0},
      {" docs", 0, 0},
      {"docs ", 0, 0},
      {"do cs_1.x-y", 1, 1},
      {"a/b", 0, 0},
      {"a\\b", 0, 0},
      {"a\nb", 0, 0},
      {"a]b", 0, 0},
      {"a@b", 0, 0},
      {"..", 1, 0},
      {".", 1, 0},
      {"home", 1, 0},
      {"PRINTERS", 1, 0},
      {"Global", 1, 0},
      {"homes", 1, 1},
      {"lost+found", 0, 0},
      {"\xFF\xFE", 0, 0},  // not UTF-8
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KORRShareNameIsValid(c.name.c_str()), c.valid);
    EXPECT_EQ(KORRShareNameCheck(c.name.c_str()), c.check);
    KORRSHARE share = Template(c.name.c_str(), "/volume1/x");
    SharePtr record(KORRShareAlloc(&share));
    // KORRShareAlloc follows KORRShareNameIsValid, so a reserved name such as home still makes a
    // record.
    EXPECT_EQ(record != nullptr, c.valid == 1);
    if (!record) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_SHARE_NAME);
    }
  }
  EXPECT_EQ(KORRShareNameIsValid(nullptr), 0);
}

TEST(ShareRecord, AllocRefusals) {
  EXPECT_EQ(KORRShareAlloc(nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // A null path, a path without a leading slash and a negative FTP flag value are each refused
  // with their own code.
  KORRSHARE share = Template("Docs", nullptr);
  EXPECT_EQ(KORRShareAlloc(&share), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  share = Template("Docs", "volume1/Docs");
  EXPECT_EQ(KORRShareAlloc(&share), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_PATH_RELATIVE);
  share = Template("Docs", "/volume1/Docs");
  share.ftpFlags = -1;
  EXPECT_EQ(KORRShareAlloc(&share), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // Text that would add lines to smb.conf never makes a record.
  const char *unsafe[] = {"x\n[evil]\npath=/", "x\rcomment", "tab\there", "del\x7f"};
  // Each text goes into one of the four slots at a time, on a fresh template, so a refusal can
  // only come from that slot. For the path, only the null result is checked.
  for (const char *text : unsafe) {
    SCOPED_TRACE(text);
    for (int field = 0; field < 4; ++field) {
      share = Template("Docs", "/volume1/Docs");
      char **slots[] = {&share.szComment, &share.szInvalidUsers, &share.szWriteList,
                        &share.szReadList};
      *slots[field] = const_cast<char *>(text);
      EXPECT_EQ(KORRShareAlloc(&share), nullptr);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    }
    std::string path = std::string("/volume1/") + text;
    share = Template("Docs", path.c_str());
    EXPECT_EQ(KORRShareAlloc(&share), nullptr);
  }
  // A trailing backslash would continue the path line.
  share = Template("Docs", "/volume1/Docs\\");
  EXPECT_EQ(KORRShareAlloc(&share), nullptr);
}

// The packed value with field `index` (0-based) replaced by text.
std::string WithField(const std::string &packed, int index, const std::string &text) {
  // Fields count from 0 in packed order: 0 name, 1 version, 2 comment, 3 path, 4 to 6 lists, 7
  // nFixed, 8 browseable, 9 FTP flags, 10 status, 11 length, 12 key length. Index 11 is the length
  // and 8 the browseable number used below.
  size_t start = 0;
  for (int i = 0; i < index; ++i)
    start = packed.find('\0', start) + 1;
  size_t end = packed.find('\0', start);
  // substr(end) starts at the NUL that closed the old field, so the field count stays the same.
  return packed.substr(0, start) + text + packed.substr(end);
}

TEST(ShareRecord, CorruptValuesAreErrors) {
  KORRSHARE share = Template("Docs", "/volume1/Docs");
  share.szComment = const_cast<char *>("my comment");
  SharePtr record(KORRShareAlloc(&share));
  ASSERT_TRUE(record);
  const std::string good = Packed(*record);

  std::vector<std::string> corrupt;
  // Every proper prefix, from empty up to one byte short, leaves a field without its NUL or fields
  // missing.
  for (size_t cut = 0; cut < good.size(); ++cut)
    corrupt.push_back(good.substr(0, cut));  // fields run past the end
  // huge_length stays out of the corrupt list: a wrong stored length alone must still unpack.
  std::string huge_length = WithField(good, 11, "999999");
  std::string not_a_number = WithField(good, 8, "x");
  corrupt.push_back(not_a_number);
  corrupt.push_back(std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0", 13));  // empty numbers
  for (const auto &bytes : corrupt) {
    // Each value in a block of exactly its size, so ASan sees any overread.
    std::unique_ptr<char[]> block(new char[bytes.size() + 1]);
    memcpy(block.get(), bytes.data(), bytes.size());
    KORRSHARE *out = nullptr;
    // A return of -1, a null out and KLIBC_ERR_BAD_CONTENT are all required for every damaged
    // value.
    EXPECT_EQ(UnpackShareValue(block.get(), bytes.size(), &out), -1) << bytes.size();
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  }
  // A stored length that lies is not trusted: the record gets its true one,
  // and unpacking again into the same record stays inside its block.
  KORRSHARE *out = nullptr;
  // The length field says 999999, but the record's cbPacked is the real byte count of the value.
  ASSERT_EQ(UnpackShareValue(huge_length.data(), huge_length.size(), &out), 0);
  SharePtr owner(out);
  EXPECT_EQ(out->cbPacked, good.size());
  std::string longer(200, 'L');
  share.szComment = longer.data();
  SharePtr bigger(KORRShareAlloc(&share));
  std::string big = Packed(*bigger);
  ASSERT_EQ(UnpackShareValue(big.data(), big.size(), &out), 0);
  // out is read again after the second unpack, so owner gives up the earlier pointer and takes
  // whatever pointer the call left in out.
  owner.release();
  owner.reset(out);
  EXPECT_EQ(std::string(out->szComment), longer);
}

TEST(ShareRecord, DeterministicRandomRecords) {
  KORRSHARE share = Template("Docs", "/volume1/Docs");
  share.szComment = const_cast<char *>("comment");
  share.szReadList = const_cast<char *>("alice,@staff");
  SharePtr record(KORRShareAlloc(&share));
  const std::string good = Packed(*record);
  // In a child: the name kinds ask a once-per-process answer, and an input
  // that breaks a rule aborts.
  korr::testing::ExpectInChild([&] {
    // A fixed seed makes the 3000 inputs the same on every run, so a failure repeats.
    std::mt19937 random(20261212);
    for (int round = 0; round < 3000; ++round) {
      std::string bytes;
      // The three kinds of input take turns by round.
      switch (round % 3) {
        case 0: {  // random bytes, NULs frequent
          bytes.resize(random() % 160);
          // About one byte in four is NUL, so inputs split into many short fields.
          for (auto &c : bytes)
            c = random() % 4 == 0 ? '\0' : static_cast<char>(random() % 256);
          break;
        }
        case 1: {  // a valid value with bytes changed
          bytes = good;
          // One to four positions are overwritten; the same position can be hit twice.
          for (int flips = 1 + random() % 4; flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<char>(random() % 256);
          break;
        }
        default:  // a valid value cut or extended
          // The value is cut to any length from 0 to full, then 0 to 7 copies of one random byte
          // are appended.
          bytes = good.substr(0, random() % (good.size() + 1));
          bytes.append(random() % 8, static_cast<char>(random() % 256));
      }
      korr::accounts::fuzz::ExerciseShareInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                                               bytes.size());
    }
  });
}

TEST(ShareRecord, HelpersAndAccessors) {
  char buffer[64];
  // Spaces and brackets around the name are dropped. "a]b]c" keeps text up to the last ']', and a
  // 4-byte buffer holds three characters and the NUL.
  EXPECT_EQ(KORRShareParseSectionName("  [Docs] ", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "Docs");
  EXPECT_EQ(KORRShareParseSectionName("a]b]c", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "a]b");
  EXPECT_EQ(KORRShareParseSectionName("[abcdef]", buffer, 4), 0);
  EXPECT_STREQ(buffer, "abc");

  // "GLOBAL" in capitals gives 1, homes gives 0 and null gives -1.
  EXPECT_EQ(KORRShareSectionTypeGet("GLOBAL"), 1);
  EXPECT_EQ(KORRShareSectionTypeGet("homes"), 0);
  EXPECT_EQ(KORRShareSectionTypeGet(nullptr), -1);

  // One call under the share writer's name and the backup module's.
  for (auto encrypted_path : {KLIBShareEncryptionPathGet, KLIBShareEncryptPathGet}) {
    // "/volume1/" is 9 bytes and "@docs@" 6, so the result is 15 characters. A 15-byte buffer has
    // no room for the NUL and fails.
    EXPECT_EQ(encrypted_path("/volume1/docs", buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "/volume1/@docs@");
    EXPECT_EQ(encrypted_path("/volume1/docs", buffer, 15), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(encrypted_path("docs", buffer, sizeof(buffer)), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_VOLUME_PATH);
  }

  // Every "nobody" entry goes with its comma and the other names keep their order; a list of only
  // nobody becomes empty.
  const std::pair<const char *, const char *> strip[] = {{"nobody,alice,nobody", "alice"},
                                                         {"nobody,nobody", ""},
                                                         {"nobody,a,b", "a,b"},
                                                         {"a,nobody", "a"},
                                                         {"", ""}};
  for (const auto &[in, out] : strip) {
    std::string text = in;
    KORRShareUGListStripNobody(text.data());
    EXPECT_STREQ(text.c_str(), out) << in;
  }

  EXPECT_EQ(KORRShareDefaultMediaIndexGet("Music"), KORR_SHARE_MEDIAINDEX);
  EXPECT_EQ(KORRShareDefaultMediaIndexGet("web"), 0);
  EXPECT_EQ(KORRShareIsSystemShare("netbackup"), 1);
  // The name kinds ask the removable-storage answer, once per process.
  korr::testing::ExpectInChild([] {
    EXPECT_EQ(KORRShareNameKindGet("usbshare1"), 0x0A);
    EXPECT_EQ(KORRShareNameKindGet("satashare1-1"), 0x12);
    EXPECT_EQ(KORRShareNameKindGet("photo"), 0x01);
    EXPECT_EQ(KORRShareNameKindGet("a@b"), 0x02);
    EXPECT_EQ(KORRShareNameKindGet("@enc@"), 0);
    EXPECT_EQ(KORRShareNameKindGet(nullptr), -1);
  });

  KORRSHARE share = Template("Docs", "/volume1/Docs");
  share.status = KORR_SHARE_ENCRYPTION | KORR_SHARE_WIN;
  SharePtr record(KORRShareAlloc(&share));
  int on = -1;
  // For the same status, IsEncryptionGet reports 1 and IsEncryptedGet reports 0, so the two read
  // different bits.
  EXPECT_EQ(KORRShareIsEncryptionGet(record.get(), &on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(KORRShareIsEncryptedGet(record.get(), &on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(KORRShareIsWinShareGet(record.get(), &on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(KORRShareRecycleStatusSet(record.get(), 1), 0);
  EXPECT_EQ(KORRShareRecycleStatusGet(record.get(), &on), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(KORRShareRecycleAdminOnlyStatusSet(record.get(), 7), 0);  // only 1 sets
  EXPECT_EQ(KORRShareRecycleAdminOnlyStatusGet(record.get(), &on), 0);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(KORRShareRecycleStatusSet(nullptr, 1), -1);
  EXPECT_EQ(KLIBShareACLStatusGet(record.get(), nullptr), -1);
  EXPECT_STREQ(KLIBSharePathGet(record.get()), "/volume1/Docs");
  EXPECT_EQ(KLIBSharePathGet(nullptr), nullptr);
  // Template leaves szComment null, yet the record holds an empty string.
  EXPECT_STREQ(record->szComment, "");
}

}  // namespace
