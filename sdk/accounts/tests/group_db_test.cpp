// The group database: cleaned member lists, the gid index, freshness and
// the private user database of each build.
#include "korr/group.h"

#include <unistd.h>

#include <string>

#include "accounts_fixture.h"
#include "korr/error.h"

namespace {

using korr::accounts_tests::AccountsTest;
using korr::accounts_tests::DbInt;
using korr::accounts_tests::DbValue;
using korr::accounts_tests::Key;
using korr::accounts_tests::SetMtime;
using korr::testing::ListDir;
using korr::testing::WriteFile;

// These are the database files the tests read back directly through DbValue and DbInt.
constexpr char kGroupNameDb[] = "/tmp/.db.group.name.5055";
constexpr char kIdDb[] = "/tmp/.db.group.id.5055";
constexpr char kDescDb[] = "/tmp/.db.group.desc.5055";

using GroupDbTest = AccountsTest;

// Member names are kept once each, and only when they are existing local users, written in the
// case the user database holds. Alice and ALICE give alice and bob gives Bob, while NOBODY, ghost,
// carol@corp, CORP\dan, @admins and the empty entry are dropped.
TEST_F(GroupDbTest, MemberListsKeepOnlyExistingLocalUsersOnce) {
  WriteFile("/etc/group",
            "users:x:100:Alice,ALICE,NOBODY,carol@corp,CORP\\dan,ghost,@admins,,bob\n"
            "empty:x:101:ghost,nobody\n"
            "broken:x:10x:alice\n"
            "short:x:102\n"
            "# comment:x:103:alice\n"
            "#$_@GID__INDEX@_$70000$\n");
  KORR_GROUP_DB *db = KORRGroupDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DbValue(kGroupNameDb, Key("USERS")), Key("users:x:100:alice,Bob"));
  EXPECT_EQ(DbValue(kGroupNameDb, Key("EMPTY")), Key("empty:x:101:"));
  // Gid keys are the gid zero-padded to 16 digits.
  EXPECT_EQ(DbValue(kIdDb, Key("0000000000000100")), Key("USERS"));
  EXPECT_EQ(DbValue(kDescDb, Key("USERS")), Key("users:x:Everyone"));

  struct Case {
    const char *upper;
    int exists;
  } cases[] = {{"USERS", 1}, {"EMPTY", 1}, {"BROKEN", 0}, {"SHORT", 0}, {"# COMMENT", 0}};
  // Lines with a bad gid, with no member field or with a leading # make no group.
  for (const Case &c : cases)
    EXPECT_EQ(KORRGroupDbCheckExist(db, c.upper, nullptr, 0), c.exists) << c.upper;
  EXPECT_EQ(DbValue(kIdDb, Key("0000000000000010")), "");  // the broken gid
  char real[8];
  // The real name "users" needs 6 bytes, so an 8-byte buffer fits and a 3-byte one gives
  // BUFFER_TOO_SMALL. A domain-style name gives BAD_PARAMETERS.
  ASSERT_EQ(KORRGroupDbCheckExist(db, "USERS", real, sizeof(real)), 1);
  EXPECT_STREQ(real, "users");
  EXPECT_EQ(KORRGroupDbCheckExist(db, "USERS", real, 3), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(KORRGroupDbCheckExist(db, "NOSUCH", nullptr, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_GROUP_NOT_FOUND);
  EXPECT_EQ(KORRGroupDbCheckExist(db, "CORP\\USERS", nullptr, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KORRGroupDbClose(db);

  // No private user database is left behind.
  for (const std::string &name : ListDir("/tmp"))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// The index line is kept for 65536, 70000 and 95536. For 65535, 100000 or no line, the index falls
// back to 65600, the largest gid written.
TEST_F(GroupDbTest, GidIndexComesFromTheIndexLineOrTheLargestGid) {
  struct Case {
    const char *index_line;
    int32_t index;
  } cases[] = {
      {"#$_@GID__INDEX@_$70000$\n", 70000}, {"#$_@GID__INDEX@_$65536$\n", 65536},
      {"#$_@GID__INDEX@_$95536$\n", 95536}, {"#$_@GID__INDEX@_$100000$\n", 65600},
      {"#$_@GID__INDEX@_$65535$\n", 65600}, {"", 65600},
  };
  for (const Case &c : cases) {
    WriteFile("/etc/group",
              std::string(korr::accounts_tests::kGroup) + "big:x:65600:\n" + c.index_line);
    ASSERT_EQ(KORRGroupDbRebuild(), 0) << c.index_line;
    EXPECT_EQ(DbInt(kIdDb, Key("#CURRENT_GID")), c.index) << c.index_line;
  }
}

TEST_F(GroupDbTest, ChangedSourcesMakeTheNextOpenRebuild) {
  KORR_GROUP_DB *db = KORRGroupDbOpen();
  ASSERT_NE(db, nullptr);
  KORRGroupDbClose(db);

  WriteFile("/etc/group_desc", "users:x:Everyone\nstaff:x:Staff\n");
  // Each SetMtime call uses a new time, so the next open sees a changed source.
  SetMtime("/etc/group_desc", 1200000000);
  db = KORRGroupDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DbValue(kDescDb, Key("STAFF")), Key("staff:x:Staff"));
  KORRGroupDbClose(db);

  // Directory groups, and their file compared while the client runs.
  WriteFile("/etc/korrinfo.conf", "ldapbinded=\"yes\"\n");
  WriteFile("/var/run/nslcd.pid", "4242\n");
  WriteFile("/usr/korr/etc/private/ldap_group", "ops:\nbad:x:\n");
  SetMtime("/etc/group", 1200000001);
  // With ldapbinded set and a client pid file present, directory groups are read. "ops:" becomes
  // ops:x:-1: and "bad:x:" is dropped.
  db = KORRGroupDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(DbValue(kGroupNameDb, Key("OPS")), Key("ops:x:-1:"));
  EXPECT_EQ(DbValue(kGroupNameDb, Key("BAD")), "");
  KORRGroupDbClose(db);
  WriteFile("/usr/korr/etc/private/ldap_group", "ops:\ndev:\n");
  // Changing only the directory group file's time is enough for the next open to pick up dev.
  SetMtime("/usr/korr/etc/private/ldap_group", 1200000002);
  db = KORRGroupDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(KORRGroupDbCheckExist(db, "DEV", nullptr, 0), 1);
  KORRGroupDbClose(db);
}

}  // namespace
