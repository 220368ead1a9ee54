// The account writes carry their edits into the SDK's lookup databases
// record by record: after each write the databases hold what a whole
// rebuild from the written files would hold, and no database file was
// replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korr/bdb.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/group.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

using korr::testing::WriteFile;

const char *const kDbFiles[] = {"/tmp/.db.user.name.5055",  "/tmp/.db.user.misc.5055",
                                "/tmp/.db.user.uid.5055",   "/tmp/.db.user.shadow.5055",
                                "/tmp/.db.user.smb.5055",   "/tmp/.db.group.name.5055",
                                "/tmp/.db.group.desc.5055", "/tmp/.db.group.id.5055"};

using Records = std::vector<std::pair<std::string, std::string>>;

// Every record of a database file, meta records (sync times, id index)
// included, in key order.
Records Dump(const char *file) {
  Records records;
  KLIBCBDB *db = KLIBCBdbOpen(file, O_RDONLY, 0);
  if (db == nullptr) {
    ADD_FAILURE() << "cannot open " << file;
    return records;
  }
  char *key = nullptr;
  int key_size = 0;
  char *value = nullptr;
  int value_size = 0;
  KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_FIRST);
  while (KLIBCBdbCursorGet(db, 0, &key, &key_size, &value, &value_size) == 0) {
    KLIBCBdbCursorSetType(db, KLIBC_BDB_CURSOR_NEXT);
    records.emplace_back(std::string(key, static_cast<size_t>(key_size)),
                         std::string(value, static_cast<size_t>(value_size)));
  }
  KLIBCBdbFree(key);
  KLIBCBdbFree(value);
  KLIBCBdbClose(db);
  return records;
}

ino_t Inode(const char *path) {
  struct stat status {};
  return lstat(path, &status) == 0 ? status.st_ino : 0;
}

class AccountSetTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteAccounts();
  }
  void TearDown() override { KLIBCFileLockCloseAll(); }

  static void WriteAccounts() {
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
              "alice:x:1026:100:Alice:/var/services/homes/alice:/bin/sh\n"
              "Bob:x:1027:100::/var/services/homes/Bob:/bin/sh\n");
    WriteFile("/etc/shadow",
              "root:!:19000:0:99999:7:::\nadmin:$6$admin:19000:0:99999:7:::\n"
              "alice:$6$alice:19000:0:99999:7:::\nBob:$6$bob:19000:0:99999:7::20000:\n",
              0600);
    WriteFile("/etc/korruser.conf", "alice:0:alice@example.com\n");
    WriteFile("/usr/korr/etc/private/smbpasswd",
              "alice:1026:LMALICE:NTALICE:[U          ]:LCT-00000000:\n", 0600);
    // carol and dave are listed before they exist.
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:admin,alice,Bob\nadministrators:x:101:admin\n"
              "staff:x:1100:alice,carol,dave\nteam:x:1101:Bob\n");
    WriteFile("/etc/group_desc", "staff:x:The staff\n");
    WriteFile("/etc.defaults/korrinfo.conf", "maxaccounts=\"100\"\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    ASSERT_EQ(KORRUserDbRebuild(), 0);
    ASSERT_EQ(KORRUserSecretDbRebuild(), 0);
    ASSERT_EQ(KORRGroupDbRebuild(), 0);
  }
};

KORRUSER User(const char *name, uid_t uid, const char *extra = "") {
  KORRUSER user{};
  user.szName = const_cast<char *>(name);
  user.uid = uid;
  user.gid = 100;
  user.szFullName = const_cast<char *>("");
  user.szShell = const_cast<char *>("/bin/sh");
  user.szExtra = const_cast<char *>(extra);
  user.expire = -1;
  return user;
}

int SetUsers(std::vector<const char *> old_names, std::vector<KORRUSER> users) {
  return KORRUserSet(old_names.data(), users.data(), static_cast<int>(users.size()), nullptr);
}

int SetGroup(const char *old_name, const char *name, gid_t gid, std::vector<const char *> members) {
  members.push_back(nullptr);
  KORRGROUP group{const_cast<char *>(name), gid, const_cast<char **>(members.data())};
  return KORRGroupSet(old_name, &group);
}

struct Step {
  const char *what;
  std::function<int()> write;
};

// Runs the write and checks that no database file was rebuilt and that
// each holds what a rebuild from the written files holds.
void ExpectEditedAsRebuilt(const std::function<int()> &write) {
  std::vector<ino_t> inodes;
  for (const char *file : kDbFiles)
    inodes.push_back(Inode(file));
  ASSERT_EQ(write(), 0);
  std::vector<Records> edited;
  for (size_t i = 0; i < std::size(kDbFiles); ++i) {
    EXPECT_EQ(Inode(kDbFiles[i]), inodes[i]) << kDbFiles[i] << " was rebuilt";
    edited.push_back(Dump(kDbFiles[i]));
  }
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  ASSERT_EQ(KORRUserSecretDbRebuild(), 0);
  ASSERT_EQ(KORRGroupDbRebuild(), 0);
  for (size_t i = 0; i < std::size(kDbFiles); ++i)
    EXPECT_EQ(edited[i], Dump(kDbFiles[i])) << kDbFiles[i];
}

int ImportHash(const char *name, uid_t uid, const char *hash_text) {
  KORRUSER user = User(name, uid);
  std::string hash = hash_text;
  std::string lm = std::string("LM") + name;
  std::string nt = std::string("NT") + name;
  char *hashes[] = {hash.data()};
  char *lms[] = {lm.data()};
  char *nts[] = {nt.data()};
  return KLIBUserImportPasswd(&user, hashes, lms, nts, 1);
}

TEST_F(AccountSetTest, EditedDatabasesHoldWhatARebuildWouldHold) {
  const Step steps[] = {
      {"new users, one with the next free uid, members of a group before",
       [] {
         return SetUsers({nullptr, nullptr, nullptr},
                         {User("carol", 1040, "carol@example.com"), User("dave", uid_t(-1)),
                          User("erin", 1042)});
       }},
      {"a user renamed, its uid kept, in its groups and files",
       [] { return SetUsers({"alice"}, {User("alicia", uid_t(-1))}); }},
      {"a user's uid changed", [] { return SetUsers({"Bob"}, {User("Bob", 1050)}); }},
      {"hashes imported",
       [] {
         KORRUSER user = User("carol", 1040);
         char hash[] = "$6$carol";
         char lm[] = "LMCAROL";
         char nt[] = "NTCAROL";
         char *hashes[] = {hash};
         char *lms[] = {lm};
         char *nts[] = {nt};
         return KLIBUserImportPasswd(&user, hashes, lms, nts, 1);
       }},
      {"a new group",
       [] {
         return SetGroup(nullptr, "devs", 1200, {"carol", "nobody", "zed"});
       }},
      {"a group renamed with a new gid",
       [] {
         return SetGroup("staff", "crew", 1300, {"alicia", "dave"});
       }},
      {"a description set", [] { return KORRGroupDescSet("devs", "Developers: all"); }},
      {"a description removed", [] { return KORRGroupDescSet("crew", ""); }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    ExpectEditedAsRebuilt(step.write);
  }
  // The steps did what they say.
  KORRUSER *user = nullptr;
  ASSERT_EQ(KORRUserGetLocal("alicia", &user), 0);
  EXPECT_EQ(user->uid, 1026u);
  EXPECT_STREQ(user->szPasswd, "$6$alice");
  ASSERT_EQ(KORRUserGetLocalByUID(1041, &user), 0);
  EXPECT_STREQ(user->szName, "dave");
  EXPECT_NE(KORRUserGetLocal("alice", &user), 0);
  EXPECT_NE(KORRUserGetLocalByUID(1027, &user), 0);
  KORRUserFree(user);
  KORR_GROUP_DB *groups = KORRGroupDbOpen();
  ASSERT_NE(groups, nullptr);
  char real[64];
  EXPECT_EQ(KORRGroupDbCheckExist(groups, "STAFF", real, sizeof real), 0);
  EXPECT_EQ(KORRGroupDbCheckExist(groups, "CREW", real, sizeof real), 1);
  KORRGroupDbClose(groups);
}

// The writer hands the databases the lines of the edited names instead of
// the files: lines a name-by-name pick could miss (a name given twice, the
// later line winning; names beyond ASCII, whose keys only the databases'
// upper-casing tells; comments holding the id index; short lines; members
// spelled in another case) end as a rebuild leaves them.
TEST_F(AccountSetTest, UnusualLinesEndAsARebuildLeavesThem) {
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
            "dup:x:1030:100:first:/var/services/homes/dup:/bin/sh\n"
            "j\xc3\xb6rg:x:1031:100::/var/services/homes/j\xc3\xb6rg:/bin/sh\n"
            "DUP:x:1032:100:second:/var/services/homes/DUP:/bin/sh\n");
  WriteFile("/etc/shadow",
            "root:!:19000:0:99999:7:::\nadmin:!:19000:0:99999:7:::\n"
            "dup:!:19000:0:99999:7:::\nj\xc3\xb6rg:!:19000:0:99999:7:::\n"
            "DUP:!:19000:0:99999:7::20000:\n",
            0600);
  WriteFile("/etc/korruser.conf", "#$_@UID__INDEX@_$1500$\ndup:0:first\nDup:0:second\n");
  WriteFile("/usr/korr/etc/private/smbpasswd", "");
  WriteFile("/etc/group",
            "# hand-made\nroot:x:0:\nusers:x:100:admin,dup\nadministrators:x:101:admin\n"
            "broken:x\nlate:x:1100:ZOE,J\xc3\x96RG\nearly:x:1101:dup,zoe\n"
            "#$_@GID__INDEX@_$70000$\n");
  WriteFile("/etc/group_desc", "late:x:Late\nlate:x:Later\n");
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  ASSERT_EQ(KORRUserSecretDbRebuild(), 0);
  ASSERT_EQ(KORRGroupDbRebuild(), 0);
  const Step steps[] = {
      {"a new user listed before it exists, in another case",
       [] { return SetUsers({nullptr}, {User("zoe", 1050, "zoe@example.com")}); }},
      {"a user given twice, edited", [] { return SetUsers({"dup"}, {User("dup", 1030, "x")}); }},
      {"a user beyond ASCII renamed in case",
       [] { return SetUsers({"j\xc3\xb6rg"}, {User("J\xc3\x96RG", uid_t(-1))}); }},
      {"hashes of a user given twice", [] { return ImportHash("dup", 1030, "$6$dup"); }},
      {"a group given a description twice", [] { return KORRGroupDescSet("late", "Latest"); }},
      {"a group listing names beyond ASCII",
       [] {
         return SetGroup("late", "late", 1100, {"zoe", "J\xc3\x96RG", "dup"});
       }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    ExpectEditedAsRebuilt(step.write);
  }
}

// A write leaves the account files whose lines it did not change as they
// are (an import of hashes touches only shadow and smbpasswd).
TEST_F(AccountSetTest, UnchangedFilesAreNotRewritten) {
  const char *const files[] = {"/etc/passwd", "/etc/korruser.conf", "/etc/group", "/etc/shadow",
                               "/usr/korr/etc/private/smbpasswd"};
  std::vector<ino_t> before;
  for (const char *file : files)
    before.push_back(Inode(file));
  KORRUSER user = User("alice", 1026);
  char hash[] = "$6$new";
  char lm[] = "LMNEW";
  char nt[] = "NTNEW";
  char *hashes[] = {hash};
  char *lms[] = {lm};
  char *nts[] = {nt};
  ASSERT_EQ(KLIBUserImportPasswd(&user, hashes, lms, nts, 1), 0);
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(Inode(files[i]) == before[i], i < 3) << files[i];
  KORRUSER *found = nullptr;
  ASSERT_EQ(KORRUserGetLocal("alice", &found), 0);
  EXPECT_STREQ(found->szPasswd, "$6$new");
  KORRUserFree(found);
}

// The line of the name in an account file, "" when it has none.
std::string Line(const char *path, const std::string &name) {
  const std::string text = korr::testing::ReadFile(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(name + ":"))
      return line;
    start = end + 1;
  }
  return "";
}

int ImportHashes(const char *name, std::string hash, std::string lm, std::string nt) {
  KORRUSER user = User(name, uid_t(-1));
  char *hashes[] = {hash.data()};
  char *lms[] = {lm.data()};
  char *nts[] = {nt.data()};
  return KLIBUserImportPasswd(&user, hashes, lms, nts, 1);
}

const std::string kNoPassword(32, 'X');

// An account written over under its own name, as a restore writes it (the
// record, then the hashes), takes what the record and the hashes carry and
// keeps the rest: its home, the other shadow fields, its smbpasswd flags
// and "LCT-" time. A renamed account still gets the homes folder of its
// new name.
TEST_F(AccountSetTest, AccountWrittenOverKeepsWhatTheRestoreDoesNotCarry) {
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n"
            "alice:x:1026:100:Alice:/volume1/alice:/bin/sh\n");
  WriteFile("/etc/shadow",
            "root:!:19000:0:99999:7:::\nguest:!:18500:0:60:14:30::\n"
            "alice:$6$alice:18600:0:99999:7:::\n",
            0600);
  WriteFile("/usr/korr/etc/private/smbpasswd",
            "guest:1025:" + kNoPassword + ":" + kNoPassword + ":[UD         ]:LCT-5F5E1000:\n" +
                "alice:1026:" + kNoPassword + ":NTOLD:[UX         ]:LCT-5F5E2000:\n",
            0600);
  KORRUSER guest = User("guest", 1025);
  guest.szFullName = const_cast<char *>("Guest");
  guest.szShell = const_cast<char *>("/sbin/nologin");
  guest.passwdFlag = 1;
  guest.expire = 20000;
  const KORRUSER alicia = User("alicia", 1026);
  ASSERT_EQ(SetUsers({"guest", "alice"}, {guest, alicia}), 0);
  ASSERT_EQ(ImportHashes("guest", "$6$guest", kNoPassword, "NTGUEST"), 0);
  EXPECT_EQ(Line("/etc/passwd", "guest"), "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin");
  EXPECT_EQ(Line("/etc/shadow", "guest"), "guest:$6$guest:18500:99999:60:14:30:20000:");
  EXPECT_EQ(Line("/usr/korr/etc/private/smbpasswd", "guest"),
            "guest:1025:" + kNoPassword + ":NTGUEST:[UD         ]:LCT-5F5E1000:");
  EXPECT_EQ(Line("/etc/passwd", "alicia"), "alicia:x:1026:100::/var/services/homes/alicia:/bin/sh");
  EXPECT_EQ(Line("/usr/korr/etc/private/smbpasswd", "alicia"),
            "alicia:1026:" + kNoPassword + ":NTOLD:[UX         ]:LCT-5F5E2000:");
}

// Hashes imported into the smbpasswd file: a missing hash is written as an
// account without password has it, never as an empty field; an account
// without a line gets one only with an NT hash (without one, it had no
// line where the hashes come from).
TEST_F(AccountSetTest, ImportedSmbHashesAreNeverEmpty) {
  struct Case {
    const char *what;
    const char *line;  // the account's line before, "" for none
    const char *lm;
    const char *nt;
    std::string expected;  // "" for no line
  } const cases[] = {
      {"a line, both hashes", "alice:1026:LMOLD:NTOLD:[U          ]:LCT-5F000000:", "LMNEW",
       "NTNEW", "alice:1026:LMNEW:NTNEW:[U          ]:LCT-5F000000:"},
      {"a line, no NT hash", "alice:1026:LMOLD:NTOLD:[U          ]:LCT-5F000000:", "", "",
       "alice:1026:" + kNoPassword + ":" + kNoPassword + ":[U          ]:LCT-5F000000:"},
      {"a line of another uid, no LM hash", "alice:1999:LMOLD:NTOLD:[UD         ]:LCT-1:", "",
       "NTNEW", "alice:1026:" + kNoPassword + ":NTNEW:[UD         ]:LCT-1:"},
      {"a cut line", "alice:1026:LMOLD", kNoPassword.c_str(), "",
       "alice:1026:" + kNoPassword + ":" + kNoPassword + ":[U          ]:LCT-00000000:"},
      {"no line, an NT hash", "", kNoPassword.c_str(), "NTNEW",
       "alice:1026:" + kNoPassword + ":NTNEW:[U          ]:LCT-00000000:"},
      {"no line, no NT hash", "", kNoPassword.c_str(), "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string other = "bob:1030:LMBOB:NTBOB:[U          ]:LCT-2:\n";
    WriteFile("/usr/korr/etc/private/smbpasswd",
              other + (*c.line != '\0' ? std::string(c.line) + "\n" : ""), 0600);
    ASSERT_EQ(ImportHashes("alice", "$6$new", c.lm, c.nt), 0);
    EXPECT_EQ(korr::testing::ReadFile("/usr/korr/etc/private/smbpasswd"),
              other + (c.expected.empty() ? "" : c.expected + "\n"));
    EXPECT_EQ(Line("/etc/shadow", "alice"), "alice:$6$new:19000:0:99999:7:::");
  }
}

// A write reuses the lines of the previous one only while the file holds
// the bytes that one wrote: an edit made in between by another writer, in
// place, of the same size and in the same second, is kept.
TEST_F(AccountSetTest, FilesEditedBetweenWritesAreReadAgain) {
  ASSERT_EQ(SetUsers({nullptr}, {User("carol", 1040)}), 0);
  std::string passwd = korr::testing::ReadFile("/etc/passwd");
  const size_t at = passwd.find(":Alice:");
  ASSERT_NE(at, std::string::npos);
  passwd.replace(at, 7, ":Alica:");
  int fd = open("/etc/passwd", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, passwd.data(), passwd.size(), 0), static_cast<ssize_t>(passwd.size()));
  close(fd);
  ASSERT_EQ(SetUsers({nullptr}, {User("dave", 1041)}), 0);
  passwd = korr::testing::ReadFile("/etc/passwd");
  EXPECT_NE(passwd.find(":Alica:"), std::string::npos) << passwd;
  EXPECT_NE(passwd.find("carol:x:1040:"), std::string::npos) << passwd;
  EXPECT_NE(passwd.find("dave:x:1041:"), std::string::npos) << passwd;
}

// Lookups made between writes see the lines a write added and, in the
// same second, an in-place edit of the same size by another writer.
TEST_F(AccountSetTest, LookupsSeeAddedAndEditedLines) {
  auto members = [](const char *name) {
    KORRGROUP *group = nullptr;
    std::string listed = "(none)";
    if (KORRGroupGet(name, &group) == 0) {
      listed.clear();
      for (int i = 0; group->rgszMember[i] != nullptr; ++i)
        listed += std::string(i > 0 ? "," : "") + group->rgszMember[i];
    }
    KORRGroupFree(group);
    return listed;
  };
  EXPECT_EQ(members("staff"), "alice,carol,dave");
  ASSERT_EQ(SetGroup(nullptr, "devs", 1200, {"alice", "Bob"}), 0);
  EXPECT_EQ(members("devs"), "alice,Bob");
  ASSERT_EQ(SetGroup(nullptr, "ops", 1201, {"admin"}), 0);
  EXPECT_EQ(members("ops"), "admin");
  std::string group = korr::testing::ReadFile("/etc/group");
  const size_t at = group.find("devs:x:1200:alice,Bob");
  ASSERT_NE(at, std::string::npos);
  group.replace(at, 4, "devz");
  int fd = open("/etc/group", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, group.data(), group.size(), 0), static_cast<ssize_t>(group.size()));
  close(fd);
  EXPECT_EQ(members("devs"), "(none)");
  EXPECT_EQ(members("devz"), "alice,Bob");
  EXPECT_EQ(members("ops"), "admin");
}

// A database made stale behind the writer's back (a file edited by hand)
// is rebuilt before the edit is carried in, never patched over.
TEST_F(AccountSetTest, StaleDatabasesAreRebuiltFirst) {
  WriteFile("/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "admin:x:1024:100::/var/services/homes/admin:/bin/sh\n"
            "hand:x:1060:100::/var/services/homes/hand:/bin/sh\n");
  WriteFile("/etc/shadow",
            "root:!:19000:0:99999:7:::\nadmin:$6$admin:19000:0:99999:7:::\n"
            "alice:$6$alice:19000:0:99999:7:::\nhand:$6$hand:19000:0:99999:7:::\n",
            0600);
  struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimes("/etc/passwd", later), 0);
  ASSERT_EQ(utimes("/etc/shadow", later), 0);
  ASSERT_EQ(SetUsers({nullptr}, {User("frank", 1061)}), 0);
  std::vector<Records> edited;
  for (const char *file : kDbFiles)
    edited.push_back(Dump(file));
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  ASSERT_EQ(KORRUserSecretDbRebuild(), 0);
  ASSERT_EQ(KORRGroupDbRebuild(), 0);
  for (size_t i = 0; i < std::size(kDbFiles); ++i)
    EXPECT_EQ(edited[i], Dump(kDbFiles[i])) << kDbFiles[i];
  KORRUSER *user = nullptr;
  EXPECT_EQ(KORRUserGetLocal("hand", &user), 0);
  EXPECT_NE(KORRUserGetLocal("alice", &user), 0);
  KORRUserFree(user);
}

// The account writes of a restore: a device account gives way to a
// restored one (renamed, its uid kept), then the restored accounts are
// made, one under the name given up. Each is written as the restore writes
// it: made when its uid has no account, else edited from the name it has.
struct Wanted {
  uid_t uid;
  const char *name;
};
const Wanted kGivesWay[] = {{1026, "alicia"}};
const Wanted kRestored[] = {{1050, "alice"}, {1040, "carol"}};

int WriteAsARestore(const std::vector<Wanted> &wanted) {
  std::vector<std::string> had;
  for (const Wanted &account : wanted) {
    KORRUSER *found = nullptr;
    const int got = KORRUserGetLocalByUID(account.uid, &found);
    had.emplace_back(got == 0 ? found->szName : "");
    KORRUserFree(found);
    if (got != 0 && KLIBCErrGet() != KLIBC_ERR_USER_NOT_FOUND) {
      return -1;
    }
  }
  std::vector<const char *> old;
  std::vector<KORRUSER> users;
  for (size_t i = 0; i < had.size(); ++i) {
    old.push_back(had[i].empty() ? nullptr : had[i].c_str());
    users.push_back(User(wanted[i].name, wanted[i].uid));
  }
  return SetUsers(old, users);
}

// The writes: one call per step, as the restore makes them, or both steps
// in one call (the name given up is then taken in the call that gives it
// up).
int WriteAll(bool oneCall) {
  std::vector<Wanted> givesWay(std::begin(kGivesWay), std::end(kGivesWay));
  std::vector<Wanted> restored(std::begin(kRestored), std::end(kRestored));
  if (oneCall) {
    givesWay.insert(givesWay.end(), restored.begin(), restored.end());
    return WriteAsARestore(givesWay) == 0 ? 0 : 1;
  }
  return WriteAsARestore(givesWay) == 0 && WriteAsARestore(restored) == 0 ? 0 : 1;
}

const char *const kAccountFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/korruser.conf",
                                     "/usr/korr/etc/private/smbpasswd", "/etc/group"};

std::vector<std::string> AccountFiles() {
  std::vector<std::string> texts;
  for (const char *file : kAccountFiles)
    texts.push_back(korr::testing::ReadFile(file));
  return texts;
}

// Runs the writes in a child killed after its killAfter-th change (never
// with 0) of an account file or database: a file's rename into place, a
// database's write. The number of such changes it made.
int WriteKilled(bool oneCall, int killAfter) {
  int changes = 0;
  korr::testing::TraceTreeInChild(
      [&] { return WriteAll(oneCall); },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (!korr::testing::ChangesFiles(pid, call))
          return false;
        const std::string path = korr::testing::ChangedPath(pid, call);
        if (path.ends_with(".tmp") ||
            !(path.starts_with("/etc/") || path.starts_with("/usr/korr/") ||
              path.starts_with("/tmp/.db.")))
          return false;
        return ++changes == killAfter;
      });
  return changes;
}

// Killed after any change of an account file or database, the writes
// leave every account found whole under its old or its new name (an
// account being made: whole or not there at all), and the same writes made
// again end as if nothing had been cut off. The renamed account keeps its
// password; the account made under its old name never gets it.
TEST_F(AccountSetTest, WritesCutOffAnywhereLeaveWholeAccountsAndAreFinished) {
  for (bool oneCall : {false, true}) {
    SCOPED_TRACE(oneCall ? "in one call" : "in two calls");
    WriteAccounts();
    const int calls = WriteKilled(oneCall, 0);
    ASSERT_GT(calls, 10);
    const std::vector<std::string> reference = AccountFiles();
    for (int point = 1; point < calls; ++point) {
      SCOPED_TRACE("killed after change " + std::to_string(point) + " of " + std::to_string(calls));
      WriteAccounts();
      ASSERT_EQ(WriteKilled(oneCall, point), point);
      KORRUSER *user = nullptr;
      ASSERT_EQ(KORRUserGetLocalByUID(1026, &user), 0) << std::hex << KLIBCErrGet();
      EXPECT_TRUE(user->szName == std::string("alice") || user->szName == std::string("alicia"))
          << user->szName;
      EXPECT_STREQ(user->szPasswd, "$6$alice");
      EXPECT_EQ(KORRUserGetLocalByUID(1027, &user), 0) << std::hex << KLIBCErrGet();
      for (const Wanted &made : kRestored) {
        SCOPED_TRACE(made.name);
        if (KORRUserGetLocalByUID(made.uid, &user) == 0) {
          EXPECT_STREQ(user->szName, made.name);
          EXPECT_STREQ(user->szPasswd, "!");
        } else {
          EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND) << std::hex << KLIBCErrGet();
        }
      }
      KORRUserFree(user);
      ASSERT_EQ(WriteAll(oneCall), 0) << std::hex << KLIBCErrGet();
      EXPECT_EQ(AccountFiles(), reference);
    }
  }
}

}  // namespace
