// Users and groups through a store: the export read back by Debian's
// sqlite3, a store written by the sqlite3 program read by the queries, and
// stored names mapped to the names the accounts carry now.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp_test_util.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/clock.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::Items;
using confbkp_test::MakeList;
using confbkp_test::RunOutput;
using korr::testing::MakeDirs;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The live passwd file: root at uid 0 plus four accounts from uid 1024 up. The mapping and uid
// tests below look up alice2 by 1026 and carol by 1028, and nothing holds 1027.
constexpr char kStorePasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
    "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n"
    "alice2:x:1026:100:Alice O'Hara:/var/services/homes/alice2:/bin/sh\n"
    "carol:x:1028:100::/var/services/homes/carol:/bin/sh\n";
// Shadow lines in passwd order. Carol's minimum and maximum age are both 5 and her expiry field is
// 20000, and the export expects her row as disallowChPasswd 1 with expire 20000. The others' empty
// expiry fields come out as 4294967295.
constexpr char kStoreShadow[] =
    "root:$6$roothash:19000:0:99999:7:::\n"
    "admin:$6$adminhash:19000:0:99999:7:::\n"
    "guest:*:19000:0:99999:7:::\n"
    "alice2:$6$alicehash:19000:0:99999:7:::\n"
    "carol:$6$carolhash:19000:5:5:7::20000:\n";
// Staff2 shares gid 1030 with the stored group staff of the mapping test, which is why staff maps
// to staff2. The export expects groups and members in this file order.
constexpr char kStoreGroup[] =
    "root:x:0:\n"
    "users:x:100:admin,alice2,carol\n"
    "administrators:x:101:admin\n"
    "staff2:x:1030:alice2,carol\n";

// Runs the sqlite3 program with "|" between columns, so each row comes back as one newline-ended
// line. Empty text and NULL both show as nothing between separators.
std::string SqliteRows(const std::string &db, const std::string &sql) {
  return RunOutput({"/usr/bin/sqlite3", "-separator", "|", db, sql});
}

// Writes a small account database into the mount sandbox before each test; every test here reads
// its users, groups, hashes and descriptions from these files.
class UserGroupStore : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // Platform time runs at 0.01 of its scale during the test; TearDown puts it back to 1.0 before
    // the base teardown so the next test starts at normal scale.
    korr::platform::SetTimeScale(0.01);
    WriteFile("/etc/passwd", kStorePasswd);
    WriteFile("/etc/shadow", kStoreShadow, 0600);
    // Only alice2 has an entry after the index line, and she is the only user whose exported row
    // carries a mail.
    WriteFile("/etc/korruser.conf", "#$_@UID__INDEX@_$1500$\nalice2:0:alice@example.com\n");
    // SMB hashes exist only for admin and alice2; the export copies them into LMPW and NTPW and
    // leaves both columns empty for guest and carol.
    WriteFile("/usr/korr/etc/private/smbpasswd",
              "admin:1024:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U "
              "]:LCT-5F000000:\n"
              "alice2:1026:11111111111111111111111111111111:22222222222222222222222222222222:[U "
              "]:LCT-5F000000:\n",
              0600);
    WriteFile("/etc/group", kStoreGroup);
    // A description may itself contain a colon; staff2's must come through whole. Administrators
    // has no line here, so its stored description is empty.
    WriteFile("/etc/group_desc", "users:x:Everyone\nstaff2:x:The staff: all of them\n");
    // Every lookup goes to the files above, so the live accounts are exactly these.
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  }
  void TearDown() override {
    korr::platform::SetTimeScale(1.0);
    MountTest::TearDown();
  }

  // A store made by the sqlite3 program in /tmp/bkp, opened as a format-3
  // backup.
  Handle StoreFromSql(const std::string &rows) {
    MakeDirs("/tmp/bkp");
    // Each call starts from empty tables; ExportFailures calls this once per marker in one test.
    unlink("/tmp/bkp/_Korr_ConfBkp.db");
    int status = -1;
    // Columns declared INTEGER keep a non-numeric value such as '12a' as text under sqlite's
    // affinity rules, which is how the tests get bad uids into the store. The rows string runs
    // after the CREATE statements.
    RunOutput({"/usr/bin/sqlite3", "/tmp/bkp/_Korr_ConfBkp.db",
               "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description "
               "TEXT, mail TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, "
               "expire INTEGER, authType INTEGER);"
               "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
               "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);" +
                   rows},
              &status);
    EXPECT_EQ(status, 0);
    // Callers treat a null handle as a store that could not be opened and stop with ASSERT_NE.
    return Handle(ConfBkpAllocV3("/tmp/bkp", nullptr, 0));
  }
};

TEST_F(UserGroupStore, ExportWritesEveryLocalUserAndGroupReadBySqlite3) {
  MountDataVolume(1);
  WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
  WriteFile("/etc.defaults/VERSION",
            "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
  // The all-null entry ends the table; only the user and group exports run.
  const ConfbkpRoutine routines[] = {
      {"user", "controlpanel:leaf_user", KORRConfbkpUserExport, nullptr, 0},
      {"group", "controlpanel:leaf_group", KORRConfbkpGroupExport, nullptr, 0},
      {nullptr, nullptr, nullptr, nullptr, 0},
  };
  SyslogListener log;
  // The result is a gzip tar (unpacked with tar -xzf) whose store sits under ConfigBkp.
  ASSERT_EQ(ConfBkpExportRun("/tmp/out.bvs", routines), 0);
  MakeDirs("/tmp/unpacked");
  RunOutput({"/bin/tar", "-xzf", "/tmp/out.bvs", "-C", "/tmp/unpacked"});
  std::string db = "/tmp/unpacked/ConfigBkp/_Korr_ConfBkp.db";
  // The system's own accounts are no local users; expiry -1 is stored as
  // its unsigned value; guest has no SMB hashes.
  EXPECT_EQ(SqliteRows(db, "SELECT * FROM confbkp_user_tb;"),
            "admin|1024|100|System default user||$6$adminhash|AAD3B435B51404EEAAD3B435B51404EE|"
            "31D6CFE0D16AE931B73C59D7E0C089C0|0|4294967295|1\n"
            "guest|1025|100|Guest||*|||0|4294967295|1\n"
            "alice2|1026|100|Alice O'Hara|alice@example.com|$6$alicehash|"
            "11111111111111111111111111111111|22222222222222222222222222222222|0|4294967295|1\n"
            "carol|1028|100|||$6$carolhash|||1|20000|1\n");
  // Groups come out in /etc/group order; administrators has an empty description.
  EXPECT_EQ(SqliteRows(db, "SELECT * FROM confbkp_group_tb;"),
            "users|100|Everyone\nadministrators|101|\nstaff2|1030|The staff: all of them\n");
  // One row per member, grouped by group and in each group's member order from /etc/group.
  EXPECT_EQ(SqliteRows(db, "SELECT * FROM confbkp_group_member_list_tb;"),
            "users|admin\nusers|alice2\nusers|carol\nadministrators|admin\nstaff2|alice2\n"
            "staff2|carol\n");
  // No hash reaches the log.
  EXPECT_FALSE(log.Contains("hash"));
}

// Each marker file makes the named call fail. The store is rebuilt and the marker removed per
// round, so exactly one call fails at a time and each must turn the export into -1.
TEST_F(UserGroupStore, ExportFailures) {
  const char *markers[] = {"KLIBUserSmbPasswdGet", "KORRUserEnum", "KORRGroupEnum", "KORRGroupGet"};
  for (const char *marker : markers) {
    SCOPED_TRACE(marker);
    Handle handle = StoreFromSql("");
    ASSERT_NE(handle, nullptr);
    WriteFile(korr::platform::FailMarkerPath(marker), "");
    SyslogListener log;
    int result = std::string(marker).find("Group") != std::string::npos
                     ? KORRConfbkpGroupExport(handle.get())
                     : KORRConfbkpUserExport(handle.get());
    EXPECT_EQ(result, -1);
    unlink(korr::platform::FailMarkerPath(marker).c_str());
  }
  // A description that cannot be read is stored empty.
  Handle handle = StoreFromSql("");
  WriteFile(korr::platform::FailMarkerPath("KORRGroupDescGet"), "");
  EXPECT_EQ(KORRConfbkpGroupExport(handle.get()), 0);
  // Both exports refuse a null handle with -1.
  EXPECT_EQ(KORRConfbkpUserExport(nullptr), -1);
  EXPECT_EQ(KORRConfbkpGroupExport(nullptr), -1);
}

TEST_F(UserGroupStore, QueryReadsARowWrittenBySqlite3) {
  // Bob's uid is '12a', "twice" appears in two rows, and nomail's mail is NULL; each feeds one
  // case below.
  Handle handle = StoreFromSql(
      "INSERT INTO confbkp_user_tb VALUES('bob','12a','100','Bob','b@x','$6$h','LMLMLM','NTNT',"
      "'1','20000','1');"
      "INSERT INTO confbkp_user_tb VALUES('twice','1030','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('twice','1031','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('nomail','1032','100','',NULL,'','','','0','0','1');");
  ASSERT_NE(handle, nullptr);
  ConfbkpUserInfo info{};
  ASSERT_EQ(KORRConfbkpUserQuery(handle.get(), "bob", &info), 0);
  EXPECT_STREQ(info.name, "bob");
  EXPECT_EQ(info.uid, 12u);  // trailing characters are not checked here
  EXPECT_EQ(info.gid, 100u);
  EXPECT_STREQ(info.description, "Bob");
  EXPECT_STREQ(info.mail, "b@x");
  EXPECT_STREQ(info.passwd, "$6$h");
  EXPECT_STREQ(info.LMPW, std::string(32, 'X').c_str());  // never the stored hash
  EXPECT_STREQ(info.NTPW, "NTNT");
  EXPECT_EQ(info.disallowChPasswd, 1);
  EXPECT_EQ(info.expire, 20000u);
  EXPECT_EQ(info.authType, 1);
  // Destory clears the struct, leaving name null; a null struct is refused with -1.
  EXPECT_EQ(KORRConfbkpUserDestory(&info), 0);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(KORRConfbkpUserDestory(nullptr), -1);

  // ... while the uid lookup refuses "12a".
  uint32_t uid = 0;
  uint32_t gid = 0;
  {
    SyslogListener log;
    // The uid lookup parses strictly and logs the rejected text; the query above took the leading
    // 12.
    EXPECT_EQ(ConfBkpGetUserUGidByName(handle.get(), "bob", &uid, &gid), -1);
    EXPECT_TRUE(log.Contains("Fail to strtoul() with szId=[12a]"));
  }

  struct Case {
    const char *name;
    const char *line;
  };
  // A duplicated name (2 rows), a missing one (0 rows) and a NULL mail each make the query fail
  // with its own log line. The struct is destroyed after each round.
  const Case failures[] = {
      {"twice", "query user [twice] resultSet.row should be 1, not [2]"},
      {"nobody", "query user [nobody] resultSet.row should be 1, not [0]"},
      {"nomail", "Got a bad user mail!"},
  };
  for (const Case &c : failures) {
    SCOPED_TRACE(c.name);
    SyslogListener log;
    EXPECT_EQ(KORRConfbkpUserQuery(handle.get(), c.name, &info), -1);
    EXPECT_TRUE(log.Contains(c.line));
    KORRConfbkpUserDestory(&info);
  }
  {
    SyslogListener log;
    EXPECT_EQ(ConfBkpGetUserUGidByName(handle.get(), "twice", &uid, &gid), -1);
    EXPECT_TRUE(log.Contains("resultSet.row=[2]"));
  }
  // The uid lookup does not read the mail, so nomail still gives 1032 and 100.
  EXPECT_EQ(ConfBkpGetUserUGidByName(handle.get(), "nomail", &uid, &gid), 0);
  EXPECT_EQ(uid, 1032u);
  EXPECT_EQ(gid, 100u);
}

TEST_F(UserGroupStore, GroupQueryTakesTheLastRowAndTheMembersInOrder) {
  // Staff has two rows with different gids, its members are inserted carol before alice, and odd's
  // gid is '12x'.
  Handle handle = StoreFromSql(
      "INSERT INTO confbkp_group_tb VALUES('staff','1030','old');"
      "INSERT INTO confbkp_group_tb VALUES('staff','1031','Staff');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('staff','carol');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('staff','alice');"
      "INSERT INTO confbkp_group_tb VALUES('odd','12x','');");
  ASSERT_NE(handle, nullptr);
  ConfbkpGroupInfo info{};
  // The query keeps the last of the two rows (1031, "Staff" rather than 1030, "old"). Members are
  // listed in store order, not sorted.
  ASSERT_EQ(KORRConfbkpGroupQuery(handle.get(), "staff", &info), 0);
  EXPECT_STREQ(info.name, "staff");
  EXPECT_EQ(info.gid, 1031u);
  EXPECT_STREQ(info.description, "Staff");
  EXPECT_EQ(Items(info.members), (std::vector<std::string>{"carol", "alice"}));
  EXPECT_EQ(KORRConfbkpGroupDestory(&info), 0);
  // No row: no name, gid 0, no member.
  ASSERT_EQ(KORRConfbkpGroupQuery(handle.get(), "none", &info), 0);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_EQ(info.gid, 0u);
  // Even with no row the member list exists with count 0, so Destory is still called.
  EXPECT_EQ(info.members->count, 0);
  KORRConfbkpGroupDestory(&info);
  EXPECT_EQ(KORRConfbkpGroupDestory(nullptr), -1);

  uint32_t gid = 0;
  // Unlike the query, the gid lookup needs exactly one row with a numeric gid. Duplicates, '12x'
  // and a missing name all give -1.
  EXPECT_EQ(ConfBkpGetGidByName(handle.get(), "staff", &gid), -1);  // two rows
  EXPECT_EQ(ConfBkpGetGidByName(handle.get(), "odd", &gid), -1);
  EXPECT_EQ(ConfBkpGetGidByName(handle.get(), "none", &gid), -1);
}

TEST_F(UserGroupStore, StoredNamesMapToTheNamesTheAccountsCarryNow) {
  // alice is called alice2 now; bob's uid has no local account; carol kept
  // her name; dave is not in the backup.
  Handle handle = StoreFromSql(
      "INSERT INTO confbkp_user_tb VALUES('alice','1026','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('bob','1027','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('carol','1028','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('odd','10x','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_group_tb VALUES('staff','1030','');"
      "INSERT INTO confbkp_group_tb VALUES('gone','1040','');");
  ASSERT_NE(handle, nullptr);

  struct Case {
    const char *stored;
    const char *now;  // nullptr: cannot be mapped
  };
  // A stored user is mapped by its stored uid to the live account holding it: alice 1026 becomes
  // alice2. Bob's 1027 has no account and '10x' does not parse, so both give -1 with no name. Dave
  // is not stored and keeps his name.
  const Case users[] = {
      {"alice", "alice2"}, {"bob", nullptr}, {"carol", "carol"}, {"dave", "dave"}, {"odd", nullptr},
  };
  for (const Case &c : users) {
    SCOPED_TRACE(c.stored);
    char *mapped = nullptr;
    EXPECT_EQ(KORRConfbkpUserMapOne(handle.get(), c.stored, &mapped), c.now ? 0 : -1);
    EXPECT_STREQ(mapped, c.now);
    free(mapped);
  }
  // Groups map the same way by gid: staff 1030 becomes staff2, gone 1040 finds nothing, and other
  // is not stored and keeps its name.
  const Case groups[] = {{"staff", "staff2"}, {"gone", nullptr}, {"other", "other"}};
  for (const Case &c : groups) {
    SCOPED_TRACE(c.stored);
    char *mapped = nullptr;
    EXPECT_EQ(KORRConfbkpGroupMapOne(handle.get(), c.stored, &mapped), c.now ? 0 : -1);
    EXPECT_STREQ(mapped, c.now);
    free(mapped);
  }

  // Works in place through the pointer and drops names that cannot be mapped: "alice,bob,carol"
  // becomes "alice2,carol", and "bob" alone becomes the empty string with result 0. The buffer
  // starts on the heap and the test frees whatever comes back.
  char *names = strdup("alice,bob,carol");
  EXPECT_EQ(KORRConfbkpUserMapSzNames(handle.get(), ",", &names), 0);
  EXPECT_STREQ(names, "alice2,carol");
  free(names);
  names = strdup("bob");
  EXPECT_EQ(KORRConfbkpUserMapSzNames(handle.get(), ",", &names), 0);
  EXPECT_STREQ(names, "");
  free(names);

  // Enum lists stored names unmapped and in insertion order, odd included. RemoveAll empties the
  // list so the group enum's names are not added after the users'.
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  EXPECT_EQ(KORRConfbkpUserEnum(handle.get(), &list), 0);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"alice", "bob", "carol", "odd"}));
  KLIBCSzListRemoveAll(list);
  EXPECT_EQ(KORRConfbkpGroupEnum(handle.get(), &list), 0);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"staff", "gone"}));
  KLIBCSzListFree(list);
}

TEST_F(UserGroupStore, UidsAndNames) {
  char *out = nullptr;
  // Uids are resolved against the live passwd: "abc" and an unknown 4242 are skipped. Empty input
  // and no match both give "" with result 0.
  EXPECT_EQ(ConfBkpSzUidsToSzUserNames("1026,abc,1028", ",", &out), 0);
  EXPECT_STREQ(out, "alice2,carol");
  free(out);
  EXPECT_EQ(ConfBkpSzUidsToSzUserNames("", ",", &out), 0);
  EXPECT_STREQ(out, "");
  free(out);
  EXPECT_EQ(ConfBkpSzUidsToSzUserNames("4242", ",", &out), 0);
  EXPECT_STREQ(out, "");
  free(out);

  auto names = MakeList({"carol", "nobody", "ADMIN"});
  // "ADMIN" still finds admin's 1024, so names match without regard to case. Nobody is skipped,
  // uids follow list order, and an empty list gives "".
  EXPECT_EQ(ConfBkpUserNameListToSzUids(names.get(), ",", &out), 0);
  EXPECT_STREQ(out, "1028,1024");
  free(out);
  auto none = MakeList({});
  EXPECT_EQ(ConfBkpUserNameListToSzUids(none.get(), ",", &out), 0);
  EXPECT_STREQ(out, "");
  free(out);
}

}  // namespace
