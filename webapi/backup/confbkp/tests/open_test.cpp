// Opening backups of every format version: the version-1 settings file and
// its sections, the version-2 user database, the stores of formats 3 and 4
// and their backup time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp_test_util.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::V1Bytes;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// kFolder is the folder handed to ConfBkpAllocV1V2, and kSettings is the version-1 settings file
// inside it; after a close or a refused open, the tests expect kSettings to be the folder's only
// entry.
constexpr char kFolder[] = "/tmp/v1";
constexpr char kSettings[] = "/tmp/v1/configbackup.bvs";

// Reads from the descriptor's current offset until read returns 0 or an error, then seeks back to
// 0. The whole-body comparisons below hold only if each section descriptor is handed out
// positioned at its first byte.
std::string ReadSection(int fd) {
  std::string bytes;
  char block[512];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) {
    bytes.append(block, static_cast<size_t>(n));
  }
  lseek(fd, 0, SEEK_SET);
  return bytes;
}

// Creates or opens the SQLite file at path and runs sql, which may hold several statements. A
// failed ASSERT returns from this helper only, so the calling test carries on.
void MakeDb(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Write replaces the settings file with the built bytes. Open passes 0 as the second argument;
// Version2AddsTheUserDatabase passes 1 and gets a handle with a database.
class Version1 : public korr::testing::SandboxTest {
 protected:
  void Write(const V1Bytes &bytes) { WriteFile(kSettings, bytes.str()); }
  Handle Open() { return Handle(ConfBkpAllocV1V2(kFolder, 0)); }
};

// The bodies are 1024 and 1025 bytes, the second one byte over a copy piece. Each must reach the
// section file unchanged, and commands and section versions must come back in file order.
TEST_F(Version1, SectionsAreCopiedWholeIntoTheSectionFile) {
  std::string body1024(1024, 'a');
  std::string body1025 = std::string(1024, 'b') + "c";
  Write(V1Bytes().Header().Section(0x20, 1, body1024).Section(0x100, 2, body1025));
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->db, nullptr);  // version 1: no user database
  EXPECT_EQ(handle->szUserTable, nullptr);
  long command = 0;
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  EXPECT_EQ(command, 0x20);
  EXPECT_EQ(ConfBkpV1VersionGet(handle.get()), 1);
  EXPECT_EQ(ReadSection(ConfBkpV1fdGet(handle.get())), body1024);
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  EXPECT_EQ(command, 0x100);
  EXPECT_EQ(ConfBkpV1VersionGet(handle.get()), 2);
  EXPECT_EQ(ReadSection(ConfBkpV1fdGet(handle.get())), body1025);
  // The listener starts only after both sections are walked, so it captures just what the walk
  // logs at end of file; an empty record list shows a clean end is not logged.
  SyslogListener log;
  EXPECT_EQ(ConfBkpGetNextFd(handle.get(), &command), -1);  // the end passes silently
  EXPECT_TRUE(log.Records().empty());
  // The name is copied while the handle is alive. It must start with the backup folder, so the
  // section file sits beside the settings file until the close removes it.
  std::string section_file = handle->szV1TmpPath;
  EXPECT_EQ(section_file.rfind("/tmp/v1/", 0), 0u);
  handle.reset();
  EXPECT_EQ(ListDir(kFolder), std::vector<std::string>{"configbackup.bvs"});  // removed on close
}

// The copy moves pieces of exactly 1024 bytes, then the rest in one piece.
TEST_F(Version1, SectionsAreCopiedInPiecesOfAtMost1024Bytes) {
  // The first section needs one full 1024-byte piece; the second needs one full piece and a
  // one-byte rest.
  Write(V1Bytes()
            .Header()
            .Section(0x20, 1, std::string(1024, 'a'))
            .Section(0x20, 1, std::string(1025, 'b')));
  std::vector<long> reads;
  // The walk runs in a traced child. Only reads whose descriptor resolves to the settings file are
  // recorded, each with its result, so reads and writes of the section file are left out.
  int status = korr::testing::TraceInChild(
      [] {
        _tag_korr_confbkp *handle = ConfBkpAllocV1V2(kFolder, 0);
        long command = 0;
        int walked = 0;
        // If the open fails, handle is null, walked stays 0 and the status check below fails.
        while (handle != nullptr && ConfBkpGetNextFd(handle, &command) == 0) {
          ++walked;
        }
        KORRConfbkpClose(handle);
        free(handle);
        return walked;
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (call.number == SYS_read &&
            korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0])) == kSettings) {
          reads.push_back(call.result);
        }
      });
  // The child's return value, the number of sections walked, comes back as its status. In the
  // expected reads, the final 0 is the read that meets end of file.
  EXPECT_EQ(status, 2);
  // magic, category, option; header, 1024; header, 1024, 1; the end.
  EXPECT_EQ(reads, (std::vector<long>{4, 4, 4, 12, 1024, 12, 1024, 1, 0}));
}

// After one whole section, the file holds only two 4-byte words, 8 bytes of a 12-byte section
// header. The second call fails, and exactly one syslog line names the raw reader and the short
// count read(8/12).
TEST_F(Version1, AHeaderCutShortEndsTheWalkWithOneLine) {
  V1Bytes bytes;
  bytes.Header().Section(0x20, 1, std::string(10, 'x')).Word(0x100).Word(1);
  Write(bytes);
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  long command = 0;
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  SyslogListener log;
  EXPECT_EQ(ConfBkpGetNextFd(handle.get(), &command), -1);
  std::vector<std::string> records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("util/sysbkp_raw_int_read"), std::string::npos);
  EXPECT_NE(records[0].find("read(8/12)"), std::string::npos);
}

// Each case pairs a refused settings file with its expected log text, and a refusal must leave no
// section file behind. "KOR" is 3 bytes, so the 4-byte magic read fails. "KORR" alone fails at the
// category, and "KORR" plus one word fails at the option, following the header order magic,
// category, option.
TEST_F(Version1, SettingsFilesThatAreRefused) {
  struct Case {
    std::string bytes;
    const char *line;
  } cases[] = {
      {V1Bytes().Header(2).str(), "wrong category [2]"},
      {V1Bytes().Raw("KORX").Word(1).Word(0).str(), "wrong magic [KORX]"},
      {V1Bytes().Raw("KOR").str(), "fail to read magic"},
      {V1Bytes().Raw("KORR").Word(1).str(), "fail to read option"},
      {V1Bytes().Raw("KORR").str(), "fail to read category"},
  };
  for (const Case &c : cases) {
    WriteFile(kSettings, c.bytes);
    SyslogListener log;
    EXPECT_EQ(ConfBkpAllocV1V2(kFolder, 0), nullptr) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_EQ(ListDir(kFolder), std::vector<std::string>{"configbackup.bvs"});  // no section file
  }
  // With the settings file gone, the open fails and logs errno 2, the "no such file" error.
  unlink(kSettings);
  SyslogListener log;
  EXPECT_EQ(ConfBkpAllocV1V2(kFolder, 0), nullptr);
  EXPECT_TRUE(log.Contains("fail to open import file [/tmp/v1/configbackup.bvs], errno = 2"));
  // A FIFO in its place is refused at once, never waited on.
  ASSERT_EQ(mkfifo(kSettings, 0600), 0);
  EXPECT_EQ(ConfBkpAllocV1V2(kFolder, 0), nullptr);
}

// Items read from a section: a string needs no zero byte of its own, and no
// length or count may reach past the section.
TEST_F(Version1, ItemsStayInsideTheirSection) {
  // The first string has no zero byte of its own and the second carries one; both must come back
  // as C strings without it.
  V1Bytes strings;
  strings.Long(2).String("abc").String(std::string("de\0", 3));
  V1Bytes long_string;
  // After the count, the words declare a string of 100000 bytes, but only four bytes follow, so
  // the reader must refuse it rather than read on.
  long_string.Long(1).Word(1).Word(100000).Raw("abcd");
  V1Bytes far_count;
  // A count of 1000000 in a section only a few bytes long must be refused when it is read, before
  // any item.
  far_count.Long(1000000).String(std::string("a\0", 2));
  V1Bytes negative;
  // 0xFFFFFFFF is read as -1 (the log shows "invalid type(1, -1)"), and both a count and a string
  // length of -1 are refused.
  negative.Long(0xFFFFFFFF).Word(1).Word(0xFFFFFFFF);
  V1Bytes wrong_type;
  // The section holds a tag of 4 where a long is expected; the log line reports it as "invalid
  // type(1, 4)".
  wrong_type.Word(1).Word(4).Word(7);
  // All six sections reuse command 0x20 and version 1. The last holds only a zero count, so it is
  // shorter than every section before it.
  Write(V1Bytes()
            .Header()
            .Section(0x20, 1, strings.str())
            .Section(0x20, 1, long_string.str())
            .Section(0x20, 1, far_count.str())
            .Section(0x20, 1, negative.str())
            .Section(0x20, 1, wrong_type.str())
            .Section(0x20, 1, V1Bytes().Long(0).str()));
  Handle handle = Open();
  ASSERT_NE(handle, nullptr);
  long command = 0;
  long value = 0;
  char *text = nullptr;
  int fd = -1;

  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  // The descriptor is fetched once and reused for every later section. This relies on the section
  // file keeping its descriptor across ConfBkpGetNextFd calls while its contents are replaced for
  // each section.
  fd = ConfBkpV1fdGet(handle.get());
  ASSERT_EQ(KORRSysbkpIReadCount(fd, &value), 0);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(KORRSysbkpIReadString(fd, &text), 0);
  EXPECT_STREQ(text, "abc");  // three bytes, terminated here
  free(text);
  ASSERT_EQ(KORRSysbkpIReadString(fd, &text), 0);
  EXPECT_STREQ(text, "de");
  free(text);

  // One listener serves the remaining cases. Contains searches everything logged since it was
  // created, so each check only needs its own line to be present.
  SyslogListener log;
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);  // a string longer than the section
  ASSERT_EQ(KORRSysbkpIReadCount(fd, &value), 0);
  EXPECT_EQ(KORRSysbkpIReadString(fd, &text), -1);
  EXPECT_TRUE(log.Contains("string of 100000 bytes past its section"));

  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);  // a count far past the section
  EXPECT_EQ(KORRSysbkpIReadCount(fd, &value), -1);
  EXPECT_TRUE(log.Contains("record count [1000000] past its section"));

  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);  // negative count and length
  EXPECT_EQ(KORRSysbkpIReadCount(fd, &value), -1);
  EXPECT_EQ(KORRSysbkpIReadString(fd, &text), -1);
  EXPECT_TRUE(log.Contains("invalid type(1, -1)"));

  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);  // a string where a long belongs
  EXPECT_EQ(KORRSysbkpIReadLong(fd, &value), -1);
  EXPECT_TRUE(log.Contains("invalid type(1, 4)"));

  // The last section is shorter than those before it: their bytes are gone.
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  ASSERT_EQ(KORRSysbkpIReadCount(fd, &value), 0);
  EXPECT_EQ(value, 0);
  // The section holds only the count, so reading a long must fail. Bytes left over from the longer
  // earlier sections must not be read, which means the section file is cut to each section's
  // length.
  EXPECT_EQ(KORRSysbkpIReadLong(fd, &value), -1);
}

// Descriptor -1 is refused as a parameter error, and byte counts of 6 and 0 are refused too; the
// second check shows 6 gets its own "bytes error" line.
TEST_F(Version1, RawReadsAndTheSectionTable) {
  int32_t words[3];
  SyslogListener log;
  EXPECT_EQ(KORRSysbkpRawIntRead(-1, words, 4), -1);
  EXPECT_TRUE(log.Contains("util/sysbkp_raw_int_read"));
  EXPECT_TRUE(log.Contains("(KORRSysbkpRawIntRead) parameter error"));
  EXPECT_EQ(KORRSysbkpRawIntRead(0, words, 6), -1);
  EXPECT_TRUE(log.Contains("bytes error:[6]"));
  EXPECT_EQ(KORRSysbkpRawIntRead(0, words, 0), -1);

  // KORRSysbkpIGetIdx maps a section command to its row in grgSysRoutine: 0x100 to user, 0x200 to
  // group, and 0x20 to share. The share row has no import routine. The unknown command 0x4 gives
  // -1 and is logged in decimal as [4].
  EXPECT_EQ(KORRSysbkpIGetIdx(0x100), 0);
  EXPECT_EQ(grgSysRoutine[0].funcImport, KORRSysbkpUserImport);
  EXPECT_STREQ(grgSysRoutine[0].szDesc, "user_desc");
  EXPECT_EQ(KORRSysbkpIGetIdx(0x200), 1);
  EXPECT_EQ(grgSysRoutine[1].funcImport, KORRSysbkpGroupImport);
  EXPECT_STREQ(grgSysRoutine[1].szDesc, "group_desc");
  EXPECT_EQ(KORRSysbkpIGetIdx(0x20), 2);  // the share section, imported by the engine
  EXPECT_EQ(grgSysRoutine[KORRSysbkpIGetIdx(0x20)].funcImport, nullptr);
  EXPECT_STREQ(grgSysRoutine[2].szDesc, "share_desc");
  EXPECT_EQ(KORRSysbkpIGetIdx(0x4), -1);
  EXPECT_TRUE(log.Contains("KORRSysbkpIGetIdx: unknown id [4]"));
  // The table ends at the first row whose command is 0. Every row before it has reserved equal to
  // 8, and the end row has neither an import routine nor a description.
  int rows = 0;
  while (grgSysRoutine[rows].command != 0) {
    EXPECT_EQ(grgSysRoutine[rows].reserved, 8);
    ++rows;
  }
  EXPECT_EQ(grgSysRoutine[rows].funcImport, nullptr);
  EXPECT_EQ(grgSysRoutine[rows].szDesc, nullptr);
}

// The user database file is created in the folder before the settings file. With 1 as the second
// argument, the handle opens it: openRet is 0, and ConfBkpHasDb and ConfBkpIsOverwrite both report
// 1. Both table names are set even though only user_id_tb exists in the file.
TEST_F(Version1, Version2AddsTheUserDatabase) {
  MakeDirs(kFolder);
  MakeDb("/tmp/v1/_Korr_UserBkp.db",
         "CREATE TABLE user_id_tb (name TEXT, uid INTEGER);"
         "INSERT INTO user_id_tb VALUES('alice', 1026);");
  Write(V1Bytes().Header().Section(0x20, 1, V1Bytes().Long(0).str()));
  Handle handle(ConfBkpAllocV1V2(kFolder, 1));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->openRet, 0);
  EXPECT_EQ(ConfBkpHasDb(handle.get()), 1);
  EXPECT_EQ(ConfBkpIsOverwrite(handle.get()), 1);
  EXPECT_STREQ(handle->szUserTable, "user_id_tb");
  EXPECT_STREQ(handle->szGroupTable, "group_id_tb");
  EXPECT_EQ(ConfBkpDBHasTable(handle.get(), "user_id_tb"), 1);
  long command = 0;
  EXPECT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  EXPECT_EQ(command, 0x20);
}

class StoreFormats : public korr::testing::SandboxTest {};

// Format 4 keeps its time in "config_info", format 3 in the store.
TEST_F(StoreFormats, BackupTimeOfEveryFormat) {
  // Six folders: format 4, whose time sits in config_info while its store table is empty; format 3
  // with a time row; an empty table; a value that is not a number; a store without conf_info_tb;
  // and a folder with no store at all.
  MakeDirs("/tmp/v4");
  MakeDb("/tmp/v4/_Korr_ConfBkp.db", "CREATE TABLE conf_info_tb (key TEXT, value TEXT);");
  WriteFile("/tmp/v4/config_info", "backup_time=\"1425513600\"\nconf_version=\"4\"\n");
  MakeDirs("/tmp/v3");
  MakeDb("/tmp/v3/_Korr_ConfBkp.db",
         "CREATE TABLE conf_info_tb (key TEXT, value TEXT);"
         "INSERT INTO conf_info_tb VALUES('backup_time','1400000000');");
  MakeDirs("/tmp/v3empty");
  MakeDb("/tmp/v3empty/_Korr_ConfBkp.db", "CREATE TABLE conf_info_tb (key TEXT, value TEXT);");
  MakeDirs("/tmp/v3bad");
  MakeDb("/tmp/v3bad/_Korr_ConfBkp.db",
         "CREATE TABLE conf_info_tb (key TEXT, value TEXT);"
         "INSERT INTO conf_info_tb VALUES('backup_time','12x');");
  MakeDirs("/tmp/v3other");
  MakeDb("/tmp/v3other/_Korr_ConfBkp.db", "CREATE TABLE other (a TEXT);");
  MakeDirs("/tmp/nothing");
  struct Case {
    const char *folder;
    int result;
    unsigned long time;
  } cases[] = {
      {"/tmp/v4", 0, 1425513600}, {"/tmp/v3", 0, 1400000000}, {"/tmp/v3empty", -1, 0},
      {"/tmp/v3bad", -1, 12},     {"/tmp/v3other", 0, 0},  // the query fails: no time
      {"/tmp/nothing", 0, 0},
  };
  // The time starts at 99 so each case shows that the getter writes it. For "12x" the getter fails
  // yet leaves 12, the digits before the 'x'. An empty table fails with 0. A failed query or a
  // missing store succeeds with 0.
  for (const Case &c : cases) {
    Handle handle(ConfBkpAllocV3(c.folder, nullptr, 0));
    ASSERT_NE(handle, nullptr) << c.folder;
    EXPECT_EQ(handle->openRet, 0);
    unsigned long time = 99;
    EXPECT_EQ(KORRConfbkpBkpTimeGet(handle.get(), &time), c.result) << c.folder;
    EXPECT_EQ(time, c.time) << c.folder;
  }
  unsigned long time = 99;
  // A null handle fails, but the time is still set to 0.
  EXPECT_EQ(KORRConfbkpBkpTimeGet(nullptr, &time), -1);
  EXPECT_EQ(time, 0u);
}

// A store that cannot be opened is told by openRet; the handle still closes.
TEST_F(StoreFormats, AStoreThatIsNoDatabase) {
  WriteFile("/tmp/junk/_Korr_ConfBkp.db", std::string(4096, 'j'));
  SyslogListener log;
  Handle handle(ConfBkpAllocV3("/tmp/junk", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->openRet, SQLITE_NOTADB);
  EXPECT_TRUE(log.Contains("Failed to exec PRAGMA synchronous=OFF!"));
  EXPECT_EQ(KORRConfbkpOpen(nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.Contains("Parameter error"));
}

}  // namespace
