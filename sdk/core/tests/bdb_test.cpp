// Key/value databases: set, get, delete and reopen; cursor walks with meta
// records; sync times; open failures (no right, junk file moved aside); the
// values on disk are scrambled; Debian's db5.3_dump reads what we wrote.
#include "korr/bdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Path of the database that every test opens. SetUp creates its folder before each test.
constexpr char kDbPath[] = "/usr/korr/etc/test.db";

// The fixture owns the output blocks that KLIBCBdbGet and KLIBCBdbCursorGet fill. Every call
// passes the same buffer_ and key_ back in, and TearDown releases whatever they hold at the end.
class BdbTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::testing::MakeDirs("/usr/korr/etc");
  }
  void TearDown() override {
    // KLIBCBdbFree accepts nullptr (RecordHelpers calls it that way), so a test that never read a
    // record still tears down without trouble.
    KLIBCBdbFree(buffer_);
    KLIBCBdbFree(key_);
  }
  // Opens read-write and creates the file when it is missing. A nonzero duplicates asks for a
  // database that keeps several records under one key.
  static KLIBCBDB *Open(int duplicates = 0) {
    return KLIBCBdbOpen(kDbPath, O_RDWR | O_CREAT, duplicates);
  }
  // The value of key (with its NUL), or "<absent>".
  std::string Get(KLIBCBDB *db, const std::string &key) {
    // The key length counts the terminating NUL, so "alpha" goes in as 6 bytes. Keys are therefore
    // stored with their NUL, which the dump test sees as a trailing \00.
    if (KLIBCBdbGet(db, key.c_str(), static_cast<int>(key.size() + 1), &buffer_, &size_) != 0) {
      return "<absent>";
    }
    // size_ is the value length without a terminator. SetGetDeleteAndReopen also checks that
    // buffer_[size_] is NUL, so the returned block carries one extra NUL byte past size_.
    return std::string(buffer_, size_);
  }
  static int Set(KLIBCBDB *db, const std::string &key, const std::string &value) {
    // Unlike keys, values are passed without their NUL, so "x" is a 1-byte value.
    return KLIBCBdbSet(db, key.c_str(), static_cast<int>(key.size() + 1), value.data(),
                       static_cast<int>(value.size()));
  }
  // Every record a walk gives from the current mode on.
  std::vector<std::string> Walk(KLIBCBDB *db, int skip_meta) {
    std::vector<std::string> keys;
    while (KLIBCBdbCursorGet(db, skip_meta, &key_, &key_size_, &buffer_, &size_) == 0) {
      keys.emplace_back(key_, strnlen(key_, key_size_));
    }
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_DB_END);
    return keys;
  }
  // key_ and key_size_ are also inputs: in KLIBC_BDB_CURSOR_AT_KEY mode the cursor reads the key
  // to seek from them.
  char *buffer_ = nullptr;
  int size_ = 0;
  char *key_ = nullptr;
  int key_size_ = 0;
};

TEST_F(BdbTest, SetGetDeleteAndReopen) {
  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  // A freshly opened handle starts in cursor-next mode.
  EXPECT_EQ(db->iCursorType, KLIBC_BDB_CURSOR_NEXT);
  EXPECT_EQ(Set(db, "alpha", "first value"), 0);
  EXPECT_EQ(Set(db, "one", "x"), 0);  // a 1-byte value
  EXPECT_EQ(Set(db, "alpha", "second"), 0);
  EXPECT_EQ(Get(db, "alpha"), "second");
  EXPECT_EQ(buffer_[size_], '\0');
  EXPECT_EQ(Get(db, "one"), "x");
  EXPECT_EQ(Get(db, "missing"), "<absent>");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  // A zero-length value is refused with bad parameters rather than stored.
  EXPECT_EQ(KLIBCBdbSet(db, "empty", 6, "", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCBdbDelete(db, "one", 4), 0);
  // Deleting a key a second time fails with not found.
  EXPECT_EQ(KLIBCBdbDelete(db, "one", 4), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KLIBCBdbClose(db), 0);

  struct stat status;
  ASSERT_EQ(stat(kDbPath, &status), 0);
  // The created file may be read and written by its owner only.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // Values are scrambled on disk; keys are not.
  std::string bytes = ReadFile(kDbPath);
  EXPECT_NE(bytes.find("alpha"), std::string::npos);
  EXPECT_EQ(bytes.find("second"), std::string::npos);

  // Reopening read-only, without O_CREAT, finds the data written before the close, and the deleted
  // key stays gone.
  db = KLIBCBdbOpen(kDbPath, O_RDONLY, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Get(db, "alpha"), "second");
  EXPECT_EQ(Get(db, "one"), "<absent>");
  EXPECT_EQ(KLIBCBdbClose(db), 0);
  // Closing a null handle fails with bad parameters.
  EXPECT_EQ(KLIBCBdbClose(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(BdbTest, CursorWalkOverAThousandRecordsSkipsMeta) {
  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> expected;
  // The keys run from user0000 to user0999. The %04d zero-padding makes byte order equal numeric
  // order, so the walk gives them back in the order they were added.
  for (int i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "user%04d", i);
    expected.emplace_back(key);
    ASSERT_EQ(Set(db, key, std::string("value of ") + key), 0);
  }
  ASSERT_EQ(KLIBCBdbConfSyncTimeSet(db, 1700000000), 0);
  ASSERT_EQ(KLIBCBdbConfSyncTimeSet(db, 1700000001), 0);  // stays one record
  WriteFile("/etc/source.conf", "a=1\n");
  // A second meta record is kept for the file, keyed by the prefix followed by the file's path.
  ASSERT_EQ(KLIBCBdbFileSyncTimeSet(db, "/etc/source.conf"), 0);

  std::vector<std::string> all = Walk(db, 0);
  // This is 1000 user records plus the two meta records. Their keys begin with '#', which sorts
  // before 'u', and the shorter key sorts before the longer key it prefixes.
  ASSERT_EQ(all.size(), 1002u);
  EXPECT_EQ(all[0], "#KORR@SYNC@TIME");
  EXPECT_EQ(all[1], "#KORR@SYNC@TIME@/etc/source.conf");

  ASSERT_EQ(KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_FIRST), 0);
  std::vector<std::string> walked = Walk(db, 1);
  EXPECT_EQ(walked, expected);
  EXPECT_EQ(db->iCursorType, KLIBC_BDB_CURSOR_NEXT);

  // Backwards from the last record, and at a key.
  ASSERT_EQ(KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_LAST), 0);
  // In LAST mode with skipping, the cursor lands on the last user key.
  ASSERT_EQ(KLIBCBdbCursorGet(db, 1, &key_, &key_size_, &buffer_, &size_), 0);
  EXPECT_STREQ(key_, "user0999");
  EXPECT_STREQ(buffer_, "value of user0999");
  ASSERT_EQ(KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_PREV), 0);
  ASSERT_EQ(KLIBCBdbCursorGet(db, 1, &key_, &key_size_, &buffer_, &size_), 0);
  EXPECT_STREQ(key_, "user0998");
  ASSERT_EQ(KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_AT_KEY), 0);
  KLIBCBdbFree(key_);
  key_ = strdup("user0500");
  // The key is passed as "user0500" plus its NUL, 9 bytes, matching how Set stored it.
  key_size_ = 9;
  ASSERT_EQ(KLIBCBdbCursorGet(db, 1, &key_, &key_size_, &buffer_, &size_), 0);
  EXPECT_STREQ(buffer_, "value of user0500");
  // At a meta key with skipping: steps on rather than finding it again.
  std::strcpy(key_, "#");
  key_size_ = 1;
  ASSERT_EQ(KLIBCBdbCursorGet(db, 1, &key_, &key_size_, &buffer_, &size_), 0);
  EXPECT_STREQ(key_, "user0000");

  // A number that is not one of the cursor types is refused.
  EXPECT_EQ(KLIBCBdbCursorSetType(db, 6), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCBdbClose(db), 0);
}

TEST_F(BdbTest, DuplicateKeysKeepOneMetaRecord) {
  // Opened with duplicates allowed: both Sets on "k" keep their records, yet two calls to
  // ConfSyncTimeSet still leave a single meta record.
  KLIBCBDB *db = Open(1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Set(db, "k", "one"), 0);
  EXPECT_EQ(Set(db, "k", "two"), 0);
  EXPECT_EQ(KLIBCBdbConfSyncTimeSet(db, 5), 0);
  EXPECT_EQ(KLIBCBdbConfSyncTimeSet(db, 6), 0);
  std::vector<std::string> keys = Walk(db, 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"#KORR@SYNC@TIME", "k", "k"}));
  // 0 against the latest time 6 shows that the second call replaced the stored time rather than
  // adding a record.
  EXPECT_EQ(KLIBCBdbIsNeedToRebuild(db, 6), 0);
  EXPECT_EQ(KLIBCBdbClose(db), 0);
}

TEST_F(BdbTest, SyncTimes) {
  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  // With no stored time, the rebuild check fails with not found rather than answering yes or no.
  EXPECT_EQ(KLIBCBdbIsNeedToRebuild(db, 100), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  ASSERT_EQ(KLIBCBdbConfSyncTimeSet(db, 100), 0);
  EXPECT_EQ(KLIBCBdbIsNeedToRebuild(db, 100), 0);
  // A time newer than the stored one (101 against 100) asks for a rebuild.
  EXPECT_EQ(KLIBCBdbIsNeedToRebuild(db, 101), 1);
  int *time = nullptr;
  // ConfSyncTimeGet hands back an allocated int, which the caller releases with KLIBCBdbFree.
  ASSERT_EQ(KLIBCBdbConfSyncTimeGet(db, &time), 0);
  EXPECT_EQ(*time, 100);
  ASSERT_EQ(KLIBCBdbConfSyncTimeSet(db, -7), 0);
  ASSERT_EQ(KLIBCBdbConfSyncTimeGet(db, &time), 0);  // reuses the block
  EXPECT_EQ(*time, -7);
  KLIBCBdbFree(time);
  EXPECT_EQ(KLIBCBdbIsNeedToRebuild(nullptr, 1), -1);

  WriteFile("/etc/source.conf", "a=1\n");
  // Both the access and modification times are set to one value, so the stored time is known
  // whichever one the library records.
  struct timespec times[2] = {{1234567, 0}, {1234567, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "/etc/source.conf", times, 0), 0);
  ASSERT_EQ(KLIBCBdbFileSyncTimeSet(db, "/etc/source.conf"), 0);
  const char key[] = "#KORR@SYNC@TIME@/etc/source.conf";
  ASSERT_EQ(KLIBCBdbGet(db, key, sizeof key, &buffer_, &size_), 0);
  // Read back through Get, the file time is 4 bytes holding the time set on the file.
  ASSERT_EQ(size_, 4);
  int32_t stored;
  std::memcpy(&stored, buffer_, 4);
  EXPECT_EQ(stored, 1234567);

  EXPECT_EQ(KLIBCBdbFileSyncTimeSet(db, "/etc/absent.conf"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_STAT_FAILED);
  // The prefix "#KORR@SYNC@TIME@" is 16 bytes. With a path of "/" plus 238 characters (239 in all)
  // and a NUL, the key is 16 + 239 + 1 = 256 bytes, which is accepted. One more character makes
  // 257 bytes, which is refused as too small a buffer.
  std::string longest = "/" + std::string(256 - 17 - 1, 'a');  // key of 256 bytes
  std::string too_long = longest + "a";
  WriteFile(longest, "");
  EXPECT_EQ(KLIBCBdbFileSyncTimeSet(db, longest.c_str()), 0);
  EXPECT_EQ(KLIBCBdbFileSyncTimeSet(db, too_long.c_str()), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(KLIBCBdbFileSyncTimeSet(nullptr, "/etc/source.conf"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCBdbClose(db), 0);
}

TEST_F(BdbTest, OpenFailures) {
  // An empty path is refused with bad parameters.
  EXPECT_EQ(KLIBCBdbOpen("", O_RDWR | O_CREAT, 0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // Opening a missing file read-only does not create it; it fails as a wrong file.
  EXPECT_EQ(KLIBCBdbOpen("/usr/korr/etc/absent.db", O_RDONLY, 0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRONG_FILE);

  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Set(db, "a", "b"), 0);
  ASSERT_EQ(KLIBCBdbClose(db), 0);
  // The child gives up the test's user and group, so opening the owner-only file fails for lack of
  // privilege. 99 marks a failed switch.
  EXPECT_EQ(RunInChild([] {
              if (setgid(65534) != 0 || setuid(65534) != 0) {
                return 99;
              }
              KLIBCBDB *denied = KLIBCBdbOpen(kDbPath, O_RDWR, 0);
              return denied == nullptr && KLIBCErrGet() == KLIBC_ERR_NO_PRIVILEGE ? 0 : 1;
            }),
            0);
  // A refusal for privilege leaves the file in place; only a corrupt file is moved aside.
  EXPECT_TRUE(PathExists(kDbPath));

  // Asking for duplicate keys of a database built without them is refused
  // with EINVAL too, but says nothing against the file: it stays.
  EXPECT_EQ(Open(1), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(PathExists(kDbPath));
  EXPECT_FALSE(PathExists(std::string(kDbPath) + ".bad"));
}

TEST_F(BdbTest, JunkFileIsMovedAsideNotRemoved) {
  SyslogListener syslog;
  // 8192 bytes of patterned data that do not form a database.
  std::string junk(8192, '\0');
  for (size_t i = 0; i < junk.size(); ++i) {
    junk[i] = static_cast<char>(i * 131 + 7);
  }
  WriteFile(std::string(kDbPath) + ".bad", "older");
  WriteFile(kDbPath, junk);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_DATABASE);
  EXPECT_FALSE(PathExists(kDbPath));
  EXPECT_EQ(ReadFile(std::string(kDbPath) + ".bad"), junk);
  EXPECT_TRUE(syslog.Contains("format error"));
  // The next open builds it again.
  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(KLIBCBdbClose(db), 0);
}

TEST_F(BdbTest, RecordHelpers) {
  DBT record{};
  // DbtSet stores the pointer and the size, here 3.
  EXPECT_EQ(KLIBCBdbDbtSet(&record, "abc", 3), 0);
  EXPECT_EQ(record.size, 3u);
  EXPECT_EQ(KLIBCBdbDbtSet(nullptr, "abc", 3), -1);
  char out[3];
  int size = 2;
  // Encode needs *size to be at least the record size. At 2 it is refused; at 3 it writes 3 bytes
  // and sets *size to 3.
  EXPECT_EQ(KLIBCBdbDbtEncode(&record, out, &size), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  size = 3;
  ASSERT_EQ(KLIBCBdbDbtEncode(&record, out, &size), 0);
  EXPECT_EQ(size, 3);
  DBT scrambled{out, 3};
  // A last argument of 1 unscrambles while copying, so the encoded bytes come back as "abc". With
  // 0 the bytes are copied as they are, and STREQ shows the copy ends in a NUL.
  ASSERT_EQ(KLIBCBdbDbtCopyOut(&scrambled, &buffer_, &size_, 1), 0);
  EXPECT_EQ(std::string(buffer_, size_), "abc");
  ASSERT_EQ(KLIBCBdbDbtCopyOut(&record, &buffer_, &size_, 0), 0);
  EXPECT_STREQ(buffer_, "abc");
  EXPECT_EQ(KLIBCBdbDbtEncode(&record, nullptr, &size), -1);
  EXPECT_EQ(KLIBCBdbDbtEncode(&record, out, nullptr), -1);
  KLIBCBdbFree(nullptr);
}

// Debian's own dump tool reads the file as a Berkeley DB B-tree.
TEST_F(BdbTest, RealDumpToolReadsTheKeys) {
  // Fails with an install hint when the dump tool is absent.
  ASSERT_TRUE(PathExists("/usr/bin/db5.3_dump")) << "install db5.3-util (scripts/install-deps.sh)";
  KLIBCBDB *db = Open();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Set(db, "share-one", "v1"), 0);
  ASSERT_EQ(Set(db, "share-two", "v2"), 0);
  ASSERT_EQ(KLIBCBdbClose(db), 0);
  // -p prints the records in readable form, and 2>&1 puts any error text into the output that is
  // shown on failure.
  std::string command = std::string("/usr/bin/db5.3_dump -p ") + kDbPath + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) {
    output.append(chunk, n);
  }
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_NE(output.find("type=btree"), std::string::npos) << output;
  // Each key is followed by \00, the NUL that Set stores with it.
  EXPECT_NE(output.find(" share-one\\00"), std::string::npos) << output;
  EXPECT_NE(output.find(" share-two\\00"), std::string::npos) << output;
}

}  // namespace
