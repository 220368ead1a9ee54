// The user database: lookups, the build from the account files, freshness
// and health, the secret database, privileges and planted links.
#include "korr/user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "accounts_fixture.h"
#include "korr/error.h"
#include "korr/group.h"

namespace {

using korr::accounts_tests::AccountsTest;
using korr::accounts_tests::DbInt;
using korr::accounts_tests::DbValue;
using korr::accounts_tests::Inode;
using korr::accounts_tests::Key;
using korr::accounts_tests::SetMtime;
using korr::testing::ExpectInChild;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Paths of the databases that a build writes. The tests read, tamper with and replace these files
// directly to check what a build stores and how each kind of damage is handled.
constexpr char kNameDb[] = "/tmp/.db.user.name.5055";
constexpr char kUidDb[] = "/tmp/.db.user.uid.5055";
constexpr char kMiscDb[] = "/tmp/.db.user.misc.5055";
constexpr char kShadowDb[] = "/tmp/.db.user.shadow.5055";
constexpr char kSmbDb[] = "/tmp/.db.user.smb.5055";
// This is the null-terminated list passed to KORRUserDbHealthCheck. It names the four user
// databases in this order and leaves out the secret database kSmbDb.
const char *const kUserFiles[] = {kNameDb, kMiscDb, kUidDb, kShadowDb, nullptr};

// Owns a record from the lookup calls, so it is freed on every way out of a test, including a
// failed ASSERT. Lookups take the address of the pointer and may reuse the block or put a new one
// in its place.
struct UserPtr {
  KORRUSER *user = nullptr;
  ~UserPtr() { KORRUserFree(user); }
};

using UserDbTest = AccountsTest;

TEST_F(UserDbTest, LooksUpLocalUsersByNameAndUid) {
  UserPtr found;
  // Name lookups ignore case: "ALICE" returns the record whose stored name is spelled "alice".
  ASSERT_EQ(KORRUserGet("ALICE", &found.user), 0);
  KORRUSER *user = found.user;
  EXPECT_STREQ(user->szName, "alice");
  EXPECT_STREQ(user->szPasswd, "$6$alicehash");  // root sees the hash
  EXPECT_EQ(user->uid, 1026u);
  EXPECT_EQ(user->gid, 100u);
  // The name database stores this field as "Alice;,Smith" (see the shadow test below), and it
  // reads back with ":" in place of ";,".
  EXPECT_STREQ(user->szFullName, "Alice:Smith");
  EXPECT_STREQ(user->szHomeDir, "/var/services/homes/alice");
  EXPECT_STREQ(user->szShell, "/bin/sh");
  // Here -1 comes from alice's empty expire field in the shadow line.
  EXPECT_EQ(user->expire, -1);
  EXPECT_EQ(user->passwdFlag, 0);
  EXPECT_STREQ(user->szExtra, "extra-alice");
  EXPECT_EQ(user->authType, AUTH_LOCAL);

  // The same block is reused for the next lookup.
  ASSERT_EQ(KORRUserGetByUID(1027, &found.user), 0);
  EXPECT_STREQ(found.user->szName, "Bob");
  EXPECT_EQ(found.user->expire, 20000);
  EXPECT_EQ(found.user->passwdFlag, 1);  // minimum 5 >= maximum 5
  EXPECT_STREQ(found.user->szExtra, "");
  // cbSize counts the whole allocation. The strings are packed after the struct, so the size is at
  // least sizeof(KORRUSER).
  EXPECT_GE(found.user->cbSize, static_cast<int>(sizeof(KORRUSER)));

  // uid 21 is always the user named FTP, whoever /etc/passwd gives it to.
  ASSERT_EQ(KORRUserGetLocalByUID(21, &found.user), 0);
  EXPECT_STREQ(found.user->szName, "ftp");
  // The record carries the ftp user's real uid, 1030, not the 21 used to find it.
  EXPECT_EQ(found.user->uid, 1030u);

  // A failed lookup leaves the record as it was.
  KORRUSER *before = found.user;
  // Failed lookups return -1 and set KLIBC_ERR_USER_NOT_FOUND. They neither free nor replace the
  // caller's block, so found.user still holds the ftp record.
  EXPECT_EQ(KORRUserGet("nosuchuser", &found.user), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND);
  EXPECT_EQ(KORRUserGetLocalByUID(4242, &found.user), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND);
  EXPECT_EQ(found.user, before);
  EXPECT_STREQ(found.user->szName, "ftp");
}

// A local account is its passwd line and its shadow entry: without a
// shadow line, or with one that does not unpack (the build skips it and the
// name service refuses it too), the lookup fails and leaves the caller's
// record as it was; the other accounts are still found.
TEST_F(UserDbTest, ALocalAccountWithoutAShadowEntryIsNotFound) {
  // Shadow text with every fixture account except alice. Both cases start from it, so only alice's
  // entry is missing or broken.
  const std::string others =
      "root:$6$roothash:19000:0:99999:7:::\n"
      "Bob:$6$bobhash:19000:5:5:7::20000:\n";
  const struct {
    const char *name;
    std::string shadow;
  } cases[] = {
      {"no shadow line", others},
      {"a number that does not parse", others + "alice:$6$alicehash:19000:0:many:7:::\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("/etc/shadow", c.shadow, 0600);
    UserPtr found;
    // One lookup succeeds first, so there is a record whose untouched contents the failed lookups
    // can be checked against.
    ASSERT_EQ(KORRUserGet("Bob", &found.user), 0);
    KORRUSER *before = found.user;
    for (const char *name : {"alice", "ALICE"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(KORRUserGet(name, &found.user), -1);
      EXPECT_EQ(found.user, before);
      EXPECT_STREQ(found.user->szName, "Bob");
    }
    // Looking alice up by uid fails the same way as looking her up by name.
    EXPECT_EQ(KORRUserGetLocalByUID(1026, &found.user), -1);
    // The database alone, as a caller without the name service's entry.
    KORR_USER_DB *db = KORRUserDbOpen();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(KORRUserDbGet(db, "ALICE", &found.user, 0), -1);
    EXPECT_EQ(KORRUserDbGet(db, "BOB", &found.user, 0), 0);
    KORRUserDbClose(db);
    // The record filled by KORRUserDbGet still reads "Bob" after the handle is closed, so it does
    // not depend on the open database.
    EXPECT_STREQ(found.user->szName, "Bob");
  }
}

// A name with a backslash is a domain name and a name with "@" is a directory name. Lookups of
// either kind fail without creating the name database, which PathExists confirms.
TEST_F(UserDbTest, DomainAndDirectoryNamesNeverOpenTheDatabase) {
  UserPtr found;
  EXPECT_EQ(KORRUserGet("CORP\\bob", &found.user), -1);
  EXPECT_EQ(KORRUserGet("bob@corp.example", &found.user), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND);
  EXPECT_FALSE(PathExists(kNameDb));
  EXPECT_EQ(KORRUserGetLocal("CORP\\bob", &found.user), -1);
  // "a\\b@c" holds both characters and is classed AUTH_DOMAIN, so the backslash decides. Empty and
  // null names both give 0.
  EXPECT_EQ(KORRGetAuthType("a\\b@c"), AUTH_DOMAIN);
  EXPECT_EQ(KORRGetAuthType("b@c"), AUTH_LDAP);
  EXPECT_EQ(KORRGetAuthType(""), 0);
  EXPECT_EQ(KORRGetAuthType(nullptr), 0);
}

TEST_F(UserDbTest, NameServiceBufferGrowsUpToAFixedLimit) {
  // The files service answers domain-style names too: entries with long
  // comments need larger buffers.
  WriteFile("/etc/passwd",
            std::string(korr::accounts_tests::kPasswd) +
                "CORP\\big:x:5000:100:" + std::string(40000, 'b') + ":/home/big:/bin/sh\n" +
                "CORP\\huge:x:5001:100:" + std::string(100000, 'h') + ":/home/huge:/bin/sh\n");
  ExpectInChild([] {
    korr::testing::SyslogListener log;
    UserPtr found;
    ASSERT_EQ(KORRUserGet("CORP\\big", &found.user), 0);
    EXPECT_EQ(found.user->uid, 5000u);
    EXPECT_EQ(strlen(found.user->szFullName), 40000u);
    EXPECT_EQ(found.user->authType, AUTH_DOMAIN);
    // Past the limit, the lookup fails with KLIBC_ERR_OUT_OF_MEMORY and logs the getpwnam_r
    // failure instead of growing further.
    EXPECT_EQ(KORRUserGet("CORP\\huge", &found.user), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.Contains("getpwnam_r failed. [CORP\\huge]. Too many buffer needed."));
    // A lookup by uid has the same limit, and the CORP\\big record already in the block stays as
    // it was.
    EXPECT_EQ(KORRUserGetByUID(5001, &found.user), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(found.user->uid, 5000u);
  });
}

TEST_F(UserDbTest, PasswdLinesThatDoNotParseAreLeftOut) {
  // A 5000-byte gecos field must still be read whole. The final check compares every byte of it.
  const std::string long_gecos(5000, 'g');
  WriteFile("/etc/passwd", std::string(korr::accounts_tests::kPasswd) +
                               "carol:x:12x:100::/home/carol:/bin/sh\n"  // non-numeric uid
                               "dave:x:1031\n"                           // too few fields
                               "#eve:x:1032:100::/home/eve:/bin/sh\n"    // comment
                               "\n"
                               "frank:x::100::/home/frank:/bin/sh\n"  // empty uid
                               "gina:x:1033:100:" +
                               long_gecos + ":/home/gina:/bin/sh\n");
  // gina needs a shadow entry too, since a local account without one is not found.
  WriteFile("/etc/shadow",
            std::string(korr::accounts_tests::kShadow) + "gina:*:19000:0:99999:7:::\n", 0600);
  KORR_USER_DB *db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  struct Case {
    const char *upper;
    int exists;
  } cases[] = {{"CAROL", 0}, {"DAVE", 0}, {"#EVE", 0}, {"EVE", 0},
               {"FRANK", 0}, {"GINA", 1}, {"ALICE", 1}};
  for (const Case &c : cases) {
    char real[64] = "junk";
    EXPECT_EQ(KORRUserDbCheckExist(db, c.upper, real, sizeof(real)), c.exists) << c.upper;
  }
  // Eight bytes fit "Bob" plus its terminator. KORRUserDbCheckExist copies the stored spelling,
  // not the upper-case key.
  char real[8];
  ASSERT_EQ(KORRUserDbCheckExist(db, "BOB", real, sizeof(real)), 1);
  EXPECT_STREQ(real, "Bob");
  // "alice" needs 6 bytes with its terminator and only 3 are given. The call returns 0, sets
  // KLIBC_ERR_BUFFER_TOO_SMALL and leaves an empty string, so 0 here reports a failure, not an
  // absent name.
  EXPECT_EQ(KORRUserDbCheckExist(db, "ALICE", real, 3), 0);  // "alice" does not fit
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(real, "");
  // A domain name is refused with KLIBC_ERR_BAD_PARAMETERS. A null buffer with size 0 is otherwise
  // the way to ask only whether a name exists.
  EXPECT_EQ(KORRUserDbCheckExist(db, "CORP\\BOB", nullptr, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KORRUserDbClose(db);

  UserPtr found;
  ASSERT_EQ(KORRUserGet("gina", &found.user), 0);
  EXPECT_EQ(std::string(found.user->szFullName), long_gecos);
  // uid 1031 appeared only on dave's line, which has too few fields, so no account has that uid.
  EXPECT_EQ(KORRUserGetLocalByUID(1031, &found.user), -1);
}

// Every record of a database file, meta records included, in key order.
std::vector<std::pair<std::string, std::string>> DumpDb(const char *file) {
  std::vector<std::pair<std::string, std::string>> records;
  KLIBCBDB *db = KLIBCBdbOpen(file, O_RDONLY, 0);
  EXPECT_NE(db, nullptr) << file;
  if (db == nullptr)
    return records;
  char *key = nullptr;
  char *value = nullptr;
  int key_size = 0;
  int value_size = 0;
  // The cursor is set to FIRST for the first read and switched to NEXT after each successful one.
  // The loop therefore visits each record once and ends when KLIBCBdbCursorGet returns non-zero.
  KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_FIRST);
  while (KLIBCBdbCursorGet(db, 0, &key, &key_size, &value, &value_size) == 0) {
    KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_NEXT);
    // Keys and values are copied by their reported sizes, so any terminator bytes stored with them
    // are kept and take part in the comparisons.
    records.emplace_back(std::string(key, key_size), std::string(value, value_size));
  }
  // The buffers filled by the cursor are freed once, after the last read.
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
  KLIBCBdbClose(db);
  return records;
}

// Real account files are not in key order: the databases built from the
// same lines in any order hold the same records (the last line of a name
// wins, as before).
TEST_F(UserDbTest, LinesInAnyOrderBuildTheSameRecords) {
  std::vector<std::string> passwd, shadow, misc, group;
  for (int i = 0; i < 600; ++i) {
    // 601 is prime, so i*37%601 gives a distinct number for each i from 0 to 599. For example, i=0
    // gives "User0", i=1 gives "user37" and i=2 gives "user74". Every third name starts with
    // "User", which checks that mixed-case spellings survive the build.
    const std::string name = (i % 3 ? "user" : "User") + std::to_string(i * 37 % 601);
    passwd.push_back(name + ":x:" + std::to_string(2000 + i) + ":100::/home/" + name +
                     ":/bin/sh\n");
    shadow.push_back(name + ":$6$hash" + std::to_string(i) + ":" + std::to_string(18000 + i) +
                     ":0:99999:7:::\n");
    misc.push_back(name + ":0:extra" + std::to_string(i) + "\n");
    if (i % 4 == 0)
      group.push_back("group" + std::to_string(i) + ":x:" + std::to_string(70000 + i) + ":" + name +
                      ",user" + std::to_string(i) + ",nobody\n");
  }
  passwd.push_back("user5:x:3005:100::/home/again:/bin/sh\n");  // a name twice: the last wins
  const char *const files[] = {kNameDb,
                               kMiscDb,
                               kUidDb,
                               kShadowDb,
                               "/tmp/.db.group.name.5055",
                               "/tmp/.db.group.desc.5055",
                               "/tmp/.db.group.id.5055"};
  // Holds one dump per database for each round. Round 0 writes the lines in generated order and
  // round 1 shuffles them with a fixed seed, so a failure can be reproduced.
  std::vector<std::vector<std::pair<std::string, std::string>>> built[2];
  for (int round = 0; round < 2; ++round) {
    // The lines are taken by value, so shuffling never touches the stored lists. The head line
    // stays first, which keeps root and the index line out of the shuffle.
    auto text = [&](std::vector<std::string> lines, const std::string &head) {
      if (round == 1)
        std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
      std::string all = head;
      for (const std::string &line : lines)
        all += line;
      return all;
    };
    // This copy is shuffled only up to one short of its end, so the second "user5" line is still
    // written last in both rounds.
    std::vector<std::string> shuffled_passwd = passwd;  // the doubled name stays last
    if (round == 1)
      std::shuffle(shuffled_passwd.begin(), shuffled_passwd.end() - 1, std::mt19937(7));
    std::string passwd_text = "root:x:0:0:root:/root:/bin/sh\n";
    for (const std::string &line : shuffled_passwd)
      passwd_text += line;
    WriteFile("/etc/passwd", passwd_text);
    WriteFile("/etc/shadow", text(shadow, "root:$6$roothash:19000:0:99999:7:::\n"), 0600);
    WriteFile("/etc/korruser.conf", text(misc, "#$_@UID__INDEX@_$1500$\n"));
    WriteFile("/etc/group", text(group, "users:x:100:alice\n"));
    WriteFile("/etc/group_desc", "users:x:Everyone\n");
    // Both rounds use the same file times. The sync time stored in the databases comes from these
    // times and is part of the dumps, so it must match across rounds.
    for (const char *file :
         {"/etc/passwd", "/etc/shadow", "/etc/korruser.conf", "/etc/group", "/etc/group_desc"})
      SetMtime(file, 1700000000);
    ASSERT_EQ(KORRUserDbRebuild(), 0);
    ASSERT_EQ(KORRGroupDbRebuild(), 0);
    for (const char *file : files)
      built[round].push_back(DumpDb(file));
  }
  // The dumps of all seven databases, user and group alike, must be equal record for record.
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(built[1][i], built[0][i]) << files[i];
  EXPECT_EQ(built[0][0].size(), 602u);  // root, 600 users, the sync time
  // The record holds the later line, with uid 3005 and home /home/again, not the generated one.
  EXPECT_EQ(DbValue(kNameDb, Key("USER5")), "user5:x:3005:100::/home/again:/bin/sh" + Key(""));
}

// The index from korruser.conf is stored in the uid database under "#CURRENT_UID". The values 1500
// and 20000 are accepted. For 30000, 1023 or a missing index line, the build falls back to the
// largest uid in the fixture passwd file, 1030.
TEST_F(UserDbTest, UidIndexComesFromTheIndexLineOrTheLargestUid) {
  struct Case {
    const char *conf;
    int32_t index;
  } cases[] = {
      {"#$_@UID__INDEX@_$1500$\n", 1500},  {"#$_@UID__INDEX@_$20000$\n", 20000},
      {"#$_@UID__INDEX@_$30000$\n", 1030},                         // out of range: largest uid
      {"#$_@UID__INDEX@_$1023$\n", 1030},  {"alice:0:x\n", 1030},  // no index line
  };
  for (const Case &c : cases) {
    WriteFile("/etc/korruser.conf", c.conf);
    ASSERT_EQ(KORRUserDbRebuild(), 0) << c.conf;
    EXPECT_EQ(DbInt(kUidDb, Key("#CURRENT_UID")), c.index) << c.conf;
  }
}

// A build empties the second field of each shadow line and keeps the other fields byte for byte.
TEST_F(UserDbTest, StoredShadowEntriesNeverHoldThePassword) {
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  EXPECT_EQ(DbValue(kShadowDb, Key("ALICE")), Key("alice::19000:0:99999:7:::"));
  EXPECT_EQ(DbValue(kShadowDb, Key("BOB")), Key("Bob::19000:5:99999:7::20000:"));
  EXPECT_EQ(DbValue(kNameDb, Key("ALICE")),
            Key("alice:x:1026:100:Alice;,Smith:/var/services/homes/alice:/bin/sh"));
  // The uid database is keyed by the uid zero-padded to 16 digits and maps it to the upper-case
  // name key.
  EXPECT_EQ(DbValue(kUidDb, Key("0000000000001026")), Key("ALICE"));
  EXPECT_EQ(DbValue(kMiscDb, Key("ALICE")), Key("alice:0:extra-alice"));

  // Clearing an old database that held hashes rewrites every entry.
  KLIBCBDB *shadow = KLIBCBdbOpen(kShadowDb, O_RDWR, 0);
  ASSERT_NE(shadow, nullptr);
  const std::string old = "alice:$6$old:19000:0:30:7:::";
  // The key size 6 covers "ALICE" and its terminator. The value size likewise adds one for the
  // terminator.
  ASSERT_EQ(KLIBCBdbSet(shadow, "ALICE", 6, old.c_str(), static_cast<int>(old.size()) + 1), 0);
  ASSERT_EQ(KORRUserDbClearPassword(shadow), 0);
  KLIBCBdbClose(shadow);
  // After clearing, the entry equals what a build stores, not the planted line: the hash and the
  // maximum of 30 are both gone.
  EXPECT_EQ(DbValue(kShadowDb, Key("ALICE")), Key("alice::19000:0:99999:7:::"));
  EXPECT_EQ(DbValue(kShadowDb, Key("BOB")), Key("Bob::19000:5:99999:7::20000:"));
}

// A negative last change ("-1": never changed) is stored as the signed
// number it is, so the entry reads back; lines without negative numbers keep
// their bytes (above).
TEST_F(UserDbTest, NegativeShadowNumbersReadBack) {
  // carol and dave need passwd lines, since the shadow lines alone make no account.
  WriteFile("/etc/passwd", std::string(korr::accounts_tests::kPasswd) +
                               "carol:x:1031:100::/home/carol:/bin/sh\n"
                               "dave:x:1032:100::/home/dave:/bin/sh\n");
  WriteFile("/etc/shadow",
            std::string(korr::accounts_tests::kShadow) +
                "carol:$6$carolhash:-1:0:99999:7:::\n"
                "dave:$6$davehash:-1:-1:99999:7::20000:\n",
            0600);
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  // The value "-1" stays as written in the stored entry.
  EXPECT_EQ(DbValue(kShadowDb, Key("CAROL")), Key("carol::-1:0:99999:7:::"));
  EXPECT_EQ(DbValue(kShadowDb, Key("DAVE")), Key("dave::-1:-1:99999:7::20000:"));
  KORR_USER_DB *db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  UserPtr found;
  ASSERT_EQ(KORRUserDbGet(db, "CAROL", &found.user, 0), 0);
  // carol's empty expire field reads back as -1, and dave's expire reads back as 20000.
  EXPECT_EQ(found.user->expire, -1);
  ASSERT_EQ(KORRUserDbGet(db, "DAVE", &found.user, 0), 0);
  EXPECT_EQ(found.user->expire, 20000);
  // dave's minimum of -1 is below his maximum of 99999, so passwdFlag stays 0.
  EXPECT_EQ(found.user->passwdFlag, 0);
  KORRUserDbClose(db);

  // A caller without root reads the stored entry.
  ExpectInChild([] {
    // The gid is dropped before the uid because, after setuid(1000), the process would no longer
    // be allowed to call setgid.
    ASSERT_EQ(setgid(1000), 0);
    ASSERT_EQ(setuid(1000), 0);
    UserPtr user;
    ASSERT_EQ(KORRUserGet("carol", &user.user), 0);
    EXPECT_EQ(user.user->uid, 1031u);
    // A caller without root gets an empty password field in place of the hash.
    EXPECT_STREQ(user.user->szPasswd, "");
  });
}

// Ids beyond 32 bits are refused, never wrapped (a 32-bit long once let
// 4294967296 read as uid 0).
TEST_F(UserDbTest, IdsBeyondThirtyTwoBitsAreRefused) {
  struct Case {
    const char *line;
    bool valid;
  } cases[] = {
      {"eve:x:4294967295:100::/home/eve:/bin/sh", true},
      {"eve:x:4294967296:100::/home/eve:/bin/sh", false},
      {"eve:x:4294967297:100::/home/eve:/bin/sh", false},
      {"eve:x:1033:4294967296::/home/eve:/bin/sh", false},
      {"eve:x:18446744073709551616:100::/home/eve:/bin/sh", false},
      {"eve:x:-4294967296:100::/home/eve:/bin/sh", false},
  };
  for (const Case &c : cases) {
    struct passwd *entry = KORRUserUnpackPasswd(c.line);
    EXPECT_EQ(entry != nullptr, c.valid) << c.line;
    free(entry);
  }
  // Both values are multiples of 2^32 and would read as 0 if cut to 32 bits. The build must leave
  // eve out rather than store her as uid 0, and the uid-0 key must still map to ROOT.
  for (const char *uid : {"4294967296", "8589934592"}) {
    WriteFile("/etc/passwd", std::string(korr::accounts_tests::kPasswd) + "eve:x:" + uid +
                                 ":100::/home/eve:/bin/sh\n");
    WriteFile("/etc/group", std::string(korr::accounts_tests::kGroup) + "big:x:" + uid + ":eve\n");
    ASSERT_EQ(KORRUserDbRebuild(), 0) << uid;
    KORR_USER_DB *db = KORRUserDbOpen();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(KORRUserDbCheckExist(db, "EVE", nullptr, 0), 0) << uid;
    KORRUserDbClose(db);
    EXPECT_EQ(DbValue(kUidDb, Key("0000000000000000")), Key("ROOT")) << uid;
    ASSERT_EQ(KORRGroupDbRebuild(), 0) << uid;
    KORR_GROUP_DB *groups = KORRGroupDbOpen();
    ASSERT_NE(groups, nullptr);
    // A group with the same oversized gid is dropped too, while the fixture's "users" group is
    // still built.
    EXPECT_EQ(KORRGroupDbCheckExist(groups, "BIG", nullptr, 0), 0) << uid;
    EXPECT_EQ(KORRGroupDbCheckExist(groups, "USERS", nullptr, 0), 1) << uid;
    KORRGroupDbClose(groups);
  }
}

TEST_F(UserDbTest, NonRootCallersNeverSeeAHash) {
  ASSERT_EQ(KORRUserSecretDbRebuild(), 0);
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  // The secret database gets mode 0600 and the name database 0644, so only the owner can read the
  // smb lines.
  struct stat status {};
  ASSERT_EQ(lstat(kSmbDb, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(kNameDb, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  ExpectInChild([] {
    ASSERT_EQ(setgid(1000), 0);
    ASSERT_EQ(setuid(1000), 0);
    UserPtr found;
    ASSERT_EQ(KORRUserGet("alice", &found.user), 0);
    EXPECT_STREQ(found.user->szPasswd, "");
    EXPECT_EQ(found.user->uid, 1026u);
    struct spwd *record = nullptr;
    char *strings = nullptr;
    // Without root, the shadow lookup returns null and the secret database does not open. Opening
    // its file directly fails as well, because of the 0600 mode.
    EXPECT_EQ(KORRUserShadowGet("alice", &record, &strings), nullptr);
    EXPECT_EQ(KORRUserSecretDbOpen(), nullptr);
    EXPECT_EQ(open(kSmbDb, O_RDONLY), -1);
  });
}

TEST_F(UserDbTest, SecretDatabaseHoldsTheSmbPasswdLines) {
  KORR_USER_SECRET_DB *db = KORRUserSecretDbOpen();
  ASSERT_NE(db, nullptr);
  char *value = nullptr;
  int size = 0;
  // The secret database uses the same keys as the others: the upper-case name with its terminator,
  // 6 bytes for "ALICE".
  ASSERT_EQ(KLIBCBdbGet(db->pSmbDb, "ALICE", 6, &value, &size), 0);
  EXPECT_EQ(std::string(value, static_cast<size_t>(size)),
            Key("alice:1026:AAD3B435B51404EE:8846F7EAEE8FB117:[U          ]:LCT-5F000000:"));
  KLIBCBdbFree(value);
  EXPECT_EQ(KORRUserSecretDbClose(db), 0);
}

TEST_F(UserDbTest, StaleOrDamagedDatabasesAreRebuilt) {
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  KORR_USER_DB *db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  // KORRUserDbHealthCheck returns 1 when every listed file is sound and 0 otherwise.
  EXPECT_EQ(KORRUserDbHealthCheck(kUserFiles), 1);
  // A result of 0 means the name database's stored sync time matches the time of /etc/passwd.
  EXPECT_EQ(KORRUserDbSyncTimeCompare(db->pNameDb, "/etc/passwd"), 0);
  KORRUserDbClose(db);

  // A build replaces a file instead of rewriting it in place, so a change of inode shows that a
  // rebuild happened.
  const ino_t built = Inode(kMiscDb);
  // Only the time of /etc/korruser.conf changes: all four files are rebuilt.
  SetMtime("/etc/korruser.conf", 1000000000);
  db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  KORRUserDbClose(db);
  EXPECT_NE(Inode(kMiscDb), built);
  // The sync time now stored in the misc database equals the new time given to korruser.conf.
  EXPECT_EQ(DbInt(kMiscDb, std::string("#KORR@SYNC@TIME")), 1000000000);

  // A database that lost its sync time is rebuilt, not trusted forever.
  KLIBCBDB *misc = KLIBCBdbOpen(kMiscDb, O_RDWR, 0);
  ASSERT_NE(misc, nullptr);
  // The size 15 is the meta key without a terminator, unlike name keys, which count one.
  ASSERT_EQ(KLIBCBdbDelete(misc, "#KORR@SYNC@TIME", 15), 0);
  KLIBCBdbClose(misc);
  const ino_t without_time = Inode(kMiscDb);
  db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  KORRUserDbClose(db);
  EXPECT_NE(Inode(kMiscDb), without_time);

  // A file cut under two pages is rebuilt on the next open.
  ASSERT_EQ(truncate(kUidDb, 100), 0);
  // After the truncation the check reports 0. The lookup that follows rebuilds the databases and
  // then succeeds, and the check reports 1 again.
  EXPECT_EQ(KORRUserDbHealthCheck(kUserFiles), 0);
  UserPtr found;
  ASSERT_EQ(KORRUserGetByUID(1026, &found.user), 0);
  EXPECT_STREQ(found.user->szName, "alice");
  EXPECT_EQ(KORRUserDbHealthCheck(kUserFiles), 1);

  // A file that is not a database at all.
  WriteFile(kNameDb, std::string(9000, 'j'));
  // 9000 bytes that are not a database are replaced on this lookup, which still finds alice.
  ASSERT_EQ(KORRUserGet("alice", &found.user), 0);

  // A missing file.
  unlink(kShadowDb);
  ASSERT_EQ(KORRUserGet("Bob", &found.user), 0);
  // The missing shadow database is created again by the lookup.
  EXPECT_TRUE(PathExists(kShadowDb));

  // A database file another user may write is not trusted.
  ASSERT_EQ(chmod(kNameDb, 0666), 0);
  // A file that group or others may write fails the check. The next lookup rebuilds it with mode
  // 0644.
  EXPECT_EQ(KORRUserDbHealthCheck(kUserFiles), 0);
  ASSERT_EQ(KORRUserGet("alice", &found.user), 0);
  struct stat status {};
  ASSERT_EQ(lstat(kNameDb, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(UserDbTest, PlantedLinksAreNeverFollowed) {
  WriteFile("/tmp/victim", "keep");
  const std::string pid = std::to_string(getpid());
  std::vector<std::string> planted;
  const char *const cache_files[] = {kNameDb,
                                     kMiscDb,
                                     kUidDb,
                                     kShadowDb,
                                     kSmbDb,
                                     "/tmp/.db.group.name.5055",
                                     "/tmp/.db.group.desc.5055",
                                     "/tmp/.db.group.id.5055"};
  // For each database, links are planted at its own path and at its ".tmp." and ".tmpdb." names
  // that carry this process's pid.
  for (const char *file : cache_files) {
    planted.push_back(file);
    planted.push_back(std::string(file) + ".tmp." + pid);
    planted.push_back(std::string(file) + ".tmpdb." + pid);
  }
  for (const std::string &path : planted)
    ASSERT_EQ(symlink("/tmp/victim", path.c_str()), 0) << path;

  UserPtr found;
  ASSERT_EQ(KORRUserGet("alice", &found.user), 0);
  KORR_USER_SECRET_DB *secret = KORRUserSecretDbOpen();
  ASSERT_NE(secret, nullptr);
  KORRUserSecretDbClose(secret);
  KORR_GROUP_DB *groups = KORRGroupDbOpen();
  ASSERT_NE(groups, nullptr);
  KORRGroupDbClose(groups);

  // The target keeps its contents and every database path ends up a regular file, so the links
  // were replaced, not written through.
  EXPECT_EQ(ReadFile("/tmp/victim"), "keep");
  struct stat status {};
  for (const char *file : cache_files) {
    ASSERT_EQ(lstat(file, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
  }
}

// A rebuild killed before its end leaves its private folder
// ("<first file>.tmp.<pid>.XXXXXX", with what it built); the next rebuild
// removes it. A live process's folder, another user's, a link, another
// build's (".tmpdb.") and names of another form stay; a rebuild leaves no
// folder of its own.
TEST_F(UserDbTest, TheFolderOfAKilledRebuildGoesAtTheNextRebuild) {
  using korr::testing::MakeDirs;
  // A child that exits at once and is then reaped gives a pid that no live process holds.
  const pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stem = std::string(kNameDb) + ".tmp.";
  // cut_off has the dead pid in the "<first file>.tmp.<pid>.XXXXXX" form and holds partial files,
  // so it is the only folder the rebuild should remove.
  const std::string cut_off = stem + std::to_string(gone) + ".Ab12cd";
  WriteFile(cut_off + "/.db.user.name.5055", "partial");
  WriteFile(cut_off + "/__db..db.user.name.5055", "partial");
  const std::string hers = stem + std::to_string(gone) + ".Hers12";
  const std::string link = stem + std::to_string(gone) + ".Link12";
  // The folders that must stay: one named for the test's parent process, one owned by another
  // user, a link, a ".tmpdb." folder, and two names of another form.
  const std::vector<std::string> kept = {
      stem + std::to_string(getppid()) + ".Live12",
      hers,
      link,
      std::string(kNameDb) + ".tmpdb." + std::to_string(gone) + ".Ab12cd",
      stem + std::to_string(gone) + ".backup",
      stem + "pid.Ab12cd"};
  for (const std::string &path : kept) {
    if (path != link)
      MakeDirs(path);
  }
  // Changing the owner to another uid needs the test to run as root.
  ASSERT_EQ(chown(hers.c_str(), 65534, 65534), 0);
  // The link points at the live folder, so following it would reach a folder that must stay.
  ASSERT_EQ(symlink(kept[0].c_str(), link.c_str()), 0);

  ASSERT_EQ(KORRUserDbRebuild(), 0);
  EXPECT_FALSE(PathExists(cut_off));
  struct stat status {};
  for (const std::string &path : kept)
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  int folders = 0;
  for (const std::string &name : korr::testing::ListDir("/tmp"))
    folders += name.starts_with(".db.user.name.5055.tmp");
  // The count equals the kept entries: the dead build's folder is gone and the rebuild left no
  // folder of its own.
  EXPECT_EQ(folders, static_cast<int>(kept.size()));
}

TEST_F(UserDbTest, RebuildersAndReadersAtOnceNeverSeeATornDatabase) {
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  std::vector<pid_t> children;
  // Two children rebuild 15 times each while two others do 30 lookups each. Every child exits 0
  // only if all of its calls succeeded.
  for (int i = 0; i < 2; ++i) {
    children.push_back(fork());
    if (children.back() == 0) {
      int failures = 0;
      for (int round = 0; round < 15; ++round)
        failures += KORRUserDbRebuild() != 0;
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (int i = 0; i < 2; ++i) {
    children.push_back(fork());
    if (children.back() == 0) {
      int failures = 0;
      KORRUSER *user = nullptr;
      for (int round = 0; round < 30; ++round) {
        // Each round checks both the name and szExtra, whose value the misc database holds. A
        // reader that saw databases from different builds, or a half-written file, would fail
        // here.
        bool ok = KORRUserGetByUID(1026, &user) == 0 && std::string(user->szName) == "alice" &&
                  std::string(user->szExtra) == "extra-alice";
        failures += ok ? 0 : 1;
      }
      // The same block is reused by every lookup and freed once, when the child is done.
      KORRUserFree(user);
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Every child must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Nothing left behind.
  for (const std::string &name : korr::testing::ListDir("/tmp"))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(UserDbTest, DirectoryUsersAreListedAndTheirFileIsCompared) {
  // These two files mark the directory as bound, which makes the build read the directory user
  // file.
  WriteFile("/etc/korrinfo.conf", "ldapbinded=\"yes\"\n");
  WriteFile("/var/run/nslcd.pid", "4242\n");
  // Bound, but no directory user file yet: local lookups still work.
  UserPtr found;
  ASSERT_EQ(KORRUserGet("alice", &found.user), 0);

  // "carol:" is a valid directory user line. "bad:line:" has an extra field and is skipped.
  WriteFile("/usr/korr/etc/private/ldap_user", "carol:\nbad:line:\n");
  KORR_USER_DB *db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(KORRUserDbCheckExist(db, "CAROL", nullptr, 0), 1);
  EXPECT_EQ(KORRUserDbCheckExist(db, "BAD", nullptr, 0), 0);
  char real[16];
  ASSERT_EQ(KORRUserDbCheckExist(db, "CAROL", real, sizeof(real)), 1);
  EXPECT_STREQ(real, "carol");
  KORRUserDbClose(db);

  // A newer directory user file alone makes the next open rebuild.
  WriteFile("/usr/korr/etc/private/ldap_user", "carol:\ndan:\n");
  SetMtime("/usr/korr/etc/private/ldap_user", 1100000000);
  db = KORRUserDbOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(KORRUserDbCheckExist(db, "DAN", nullptr, 0), 1);
  KORRUserDbClose(db);
}

TEST_F(UserDbTest, RecordsUnpackAndAllocate) {
  struct passwd *entry = KORRUserUnpackPasswd("bob:x:1027:100:Bob B:/home/bob:/bin/sh");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->pw_gecos, "Bob B");
  EXPECT_EQ(entry->pw_uid, 1027u);
  free(entry);
  // Too few fields, too many fields and a non-numeric uid give KLIBC_ERR_BAD_CONTENT. An empty
  // name gets its own code, KLIBC_ERR_BAD_USER_RECORD.
  struct {
    const char *line;
    int code;
  } bad[] = {{"bob:x:1027:100::/home/bob", KLIBC_ERR_BAD_CONTENT},
             {"bob:x:1027:100::/home/bob:/bin/sh:extra", KLIBC_ERR_BAD_CONTENT},
             {":x:1027:100::/home/bob:/bin/sh", KLIBC_ERR_BAD_USER_RECORD},
             {"bob:x:ten:100::/home/bob:/bin/sh", KLIBC_ERR_BAD_CONTENT}};
  for (const auto &c : bad) {
    EXPECT_EQ(KORRUserUnpackPasswd(c.line), nullptr) << c.line;
    EXPECT_EQ(KLIBCErrGet(), c.code) << c.line;
  }
  // Empty numeric fields take defaults: last change 1, maximum 99999 and expire -1.
  struct spwd *shadow = KORRUserUnpackShadow("bob:hash:::::::");
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->sp_lstchg, 1);
  EXPECT_EQ(shadow->sp_max, 99999);
  EXPECT_EQ(shadow->sp_expire, -1);
  free(shadow);
  // A shadow line with too few fields is refused.
  EXPECT_EQ(KORRUserUnpackShadow("bob:hash:1:2:3"), nullptr);

  KORRUSER *user = nullptr;
  // Null string arguments are stored as empty strings.
  ASSERT_EQ(KORRUserAlloc(&user, "bob", nullptr, 1, 2, "Bob", nullptr, "/bin/sh", -1, 0, nullptr),
            0);
  EXPECT_STREQ(user->szPasswd, "");
  EXPECT_STREQ(user->szHomeDir, "");
  // The strings are packed one after another. The empty password points at the terminator of the
  // shell string, which shows that no bytes were spent on it.
  EXPECT_EQ(user->szPasswd, user->szShell + strlen(user->szShell));
  // Strings inside the block itself are refused: it may move.
  EXPECT_EQ(
      KORRUserAlloc(&user, user->szName, nullptr, 1, 2, nullptr, nullptr, nullptr, -1, 0, nullptr),
      -1);
  // An empty name is refused, just as it is by KORRUserUnpackPasswd.
  EXPECT_EQ(KORRUserAlloc(&user, "", nullptr, 1, 2, nullptr, nullptr, nullptr, -1, 0, nullptr), -1);
  const std::string long_name(3000, 'n');
  // A 3000-character name needs a larger block, and the call provides one, which it returns
  // through the same pointer.
  ASSERT_EQ(KORRUserAlloc(&user, long_name.c_str(), "pw", 1, 2, nullptr, nullptr, nullptr, -1, 0,
                          "extra"),
            0);
  EXPECT_EQ(std::string(user->szName), long_name);
  EXPECT_STREQ(user->szExtra, "extra");
  KORRUserFree(user);
  // Freeing a null record is accepted.
  KORRUserFree(nullptr);
}

}  // namespace
