// Users and groups brought back from a store or a version-1 settings file:
// round trips through the account files, the accounts no backup may touch,
// the batches, the rename rules, the limits and the group rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/group/confbkp_group.h"
#include "confbkp/user/confbkp_user.h"
#include "confbkp_test_util.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"
#include "platform/call_log.h"
#include "platform/clock.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::kAccountSchema;
using confbkp_test::RunOutput;
using confbkp_test::V1Bytes;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

constexpr char kImportPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "daemon:x:2:2::/:/sbin/nologin\n"
    "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
    "guest:x:1025:100:Guest:/nonexistent:/sbin/nologin\n"
    "alice:x:1026:100:Alice:/var/services/homes/alice:/bin/sh\n"
    "bob:x:1030:100:Local Bob:/var/services/homes/bob:/bin/sh\n";
constexpr char kImportShadow[] =
    "root:$6$roothash:19000:0:99999:7:::\n"
    "daemon:*:19000:0:99999:7:::\n"
    "admin:$6$adminhash:19000:0:99999:7:::\n"
    "guest:*:19000:0:99999:7:::\n"
    "alice:$6$alicehash:19000:0:99999:7:::\n"
    "bob:$6$localbob:19000:0:99999:7:::\n";
constexpr char kImportGroup[] =
    "root:x:0:\n"
    "daemon:x:2:\n"
    "users:x:100:admin,alice,bob\n"
    "administrators:x:101:admin,KorrinthNRV\n";

std::string UserRow(const std::string &name, unsigned uid, const std::string &hash = "$6$h") {
  return "INSERT INTO confbkp_user_tb VALUES('" + name + "','" + std::to_string(uid) +
         "','100','Full " + name + "','" + name + "@x','" + hash + "','LM','NT" + name +
         "','0','4294967295','1');";
}

// Lines of a file whose first field is the name.
std::string Line(const std::string &path, const std::string &name) {
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return line;
    }
  }
  return "";
}

// The first field of each line of a stand-in's call log.
std::vector<std::string> CallCounts(const char *function) {
  std::vector<std::string> counts;
  std::istringstream in(ReadFile(korr::platform::CallLogPath(function)));
  for (std::string line; std::getline(in, line);) {
    counts.push_back(line.substr(0, line.find('\t')));
  }
  return counts;
}

class UserGroupImport : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/group", kImportGroup);
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/etc.defaults/korrinfo.conf", "maxaccounts=\"100\"\nmaxgroups=\"100\"\n");
    WriteAccounts(kImportPasswd, kImportShadow);
  }
  void TearDown() override { korr::platform::SetTimeScale(1.0); }

  // New account files, seen at once by the lookups (the caches compare
  // whole seconds).
  static void WriteAccounts(const std::string &passwd, const std::string &shadow) {
    WriteFile("/etc/passwd", passwd);
    WriteFile("/etc/shadow", shadow, 0600);
    KORRUserDbRebuild();
    KORRUserSecretDbRebuild();
  }

  Handle Store(const std::string &rows, int overwrite = 0) {
    MakeDirs("/tmp/bkp");
    unlink("/tmp/bkp/_Korr_ConfBkp.db");
    int status = -1;
    RunOutput({"/usr/bin/sqlite3", "/tmp/bkp/_Korr_ConfBkp.db", kAccountSchema + rows}, &status);
    EXPECT_EQ(status, 0);
    Handle handle(ConfBkpAllocV3("/tmp/bkp", nullptr, overwrite));
    if (handle != nullptr) {
      handle->szOpUserName = strdup("admin");
      handle->opUid = 1024;
    }
    return handle;
  }
};

TEST_F(UserGroupImport, ExportedAccountsComeBack) {
  Handle handle = Store("", 1);
  ASSERT_NE(handle, nullptr);
  WriteFile("/etc/korruser.conf", "alice:0:alice@example.com\n");
  WriteFile("/usr/korr/etc/private/smbpasswd", "alice:1026:LMALICE:NTALICE:[U          ]:LCT-1:\n",
            0600);
  WriteFile("/etc/group", std::string(kImportGroup) + "staff:x:1030:alice,bob\n");
  // Descriptions as the platform writes them and as the system's updates
  // write them ("name:text").
  WriteFile("/etc/group_desc",
            "staff:x:Staff: everyone\nusers:System default group\n"
            "administrators:System default admin group\n");
  WriteAccounts(kImportPasswd, kImportShadow);
  ASSERT_EQ(KORRConfbkpUserExport(handle.get()), 0);
  ASSERT_EQ(KORRConfbkpGroupExport(handle.get()), 0);
  std::string shadow = ReadFile("/etc/shadow");

  // The device loses alice and the group; the restore brings them back
  // with their hashes, mail, members and description.
  WriteFile("/etc/korruser.conf", "");
  WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
  WriteFile("/etc/group", kImportGroup);
  WriteFile("/etc/group_desc", "users:System default group\n");
  std::string passwd = kImportPasswd;
  passwd.erase(passwd.find("alice:"), passwd.find("bob:") - passwd.find("alice:"));
  WriteAccounts(passwd, shadow);
  ASSERT_EQ(KORRConfbkpUserImport(handle.get()), 0);
  ASSERT_EQ(KORRConfbkpGroupImport(handle.get()), 0);
  // The backup keeps no shell: a restored account gets the default one.
  EXPECT_EQ(Line("/etc/passwd", "alice"),
            "alice:x:1026:100:Alice:/var/services/homes/alice:/sbin/nologin");
  EXPECT_EQ(Line("/etc/shadow", "alice").substr(0, 17), "alice:$6$alicehas");
  EXPECT_EQ(Line("/etc/korruser.conf", "alice"), "alice:0:alice@example.com");
  // The stored LAN Manager hash is never restored.
  EXPECT_EQ(Line("/usr/korr/etc/private/smbpasswd", "alice"),
            "alice:1026:" + std::string(32, 'X') + ":NTALICE:[U          ]:LCT-00000000:");
  // admin runs the restore and keeps the local password.
  EXPECT_EQ(Line("/etc/shadow", "admin").substr(0, 17), "admin:$6$adminhas");
  EXPECT_EQ(Line("/etc/group", "staff"), "staff:x:1030:alice,bob");
  EXPECT_EQ(Line("/etc/group_desc", "staff"), "staff:x:Staff: everyone");
  EXPECT_EQ(Line("/etc/group_desc", "users"), "users:System default group");
  EXPECT_EQ(Line("/etc/group_desc", "administrators"),
            "administrators:x:System default admin group");
  // bob was never deleted: overwritten from the backup, he keeps the
  // unit's login shell, which the backup does not hold.
  EXPECT_EQ(Line("/etc/passwd", "bob"), "bob:x:1030:100:Local Bob:/var/services/homes/bob:/bin/sh");
  // The handle keeps what later routines read.
  ASSERT_NE(handle->pUserNameList, nullptr);
  EXPECT_EQ(handle->nUser, 4);   // admin, guest, alice, bob
  EXPECT_EQ(handle->nGroup, 3);  // users, administrators, staff
}

TEST_F(UserGroupImport, SystemAccountsAndBadTextsLeaveTheFilesAsTheyWere) {
  struct Case {
    std::string rows;
    int result;
  };
  const Case cases[] = {
      {UserRow("root", 0, "$6$evil"), 0},
      {UserRow("daemon", 2, "$6$evil"), 0},
      {UserRow("x:0:0::", 1040), -1},
      {UserRow("-rf", 1041), -1},
      {"INSERT INTO confbkp_user_tb VALUES('eve','1042','100','a' || char(10) || "
       "'root::0:0::/:/bin/sh','','','','','0','0','1');",
       -1},
      {UserRow("eve", 1043, "$6$a:0:0"), -1},
  };
  for (int overwrite : {0, 1}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.rows);
      Handle handle = Store(c.rows, overwrite);
      ASSERT_NE(handle, nullptr);
      std::string passwd = ReadFile("/etc/passwd");
      std::string shadow = ReadFile("/etc/shadow");
      EXPECT_EQ(KORRConfbkpUserImport(handle.get()), c.result);
      if (c.rows.find("$6$a:0:0") == std::string::npos) {
        EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
      }
      EXPECT_EQ(ReadFile("/etc/shadow").find("evil"), std::string::npos);
      EXPECT_EQ(ReadFile("/etc/shadow").find(":0:0"), std::string::npos);
      EXPECT_EQ(Line("/etc/shadow", "root"), "root:$6$roothash:19000:0:99999:7:::");
      WriteAccounts(kImportPasswd, kImportShadow);
    }
  }

  // A group of gid 0 or of a system gid leaves /etc/group as it was.
  std::string group = ReadFile("/etc/group");
  Handle handle = Store(
      "INSERT INTO confbkp_group_tb VALUES('root','0','');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('root','alice');"
      "INSERT INTO confbkp_group_tb VALUES('daemon','2','');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('daemon','alice');",
      1);
  EXPECT_EQ(KORRConfbkpGroupImport(handle.get()), 0);
  EXPECT_EQ(ReadFile("/etc/group"), group);

  // A description that cannot be stored refuses the whole group before its
  // line of /etc/group is written.
  handle = Store("INSERT INTO confbkp_group_tb VALUES('staff','1050','a' || char(10) || 'b');", 1);
  EXPECT_EQ(KORRConfbkpGroupImport(handle.get()), -1);
  EXPECT_EQ(ReadFile("/etc/group"), group);
}

TEST_F(UserGroupImport, RecordsAreWrittenInBatchesOfTwenty) {
  for (int n : {45, 40, 20}) {
    SCOPED_TRACE(n);
    WriteAccounts(kImportPasswd, kImportShadow);
    unlink(korr::platform::CallLogPath("KORRUserSet").c_str());
    std::string rows;
    for (int i = 0; i < n; ++i) {
      rows += UserRow("u" + std::to_string(i), 2000 + i);
    }
    Handle handle = Store(rows);
    ASSERT_EQ(KORRConfbkpUserImport(handle.get()), 0);
    std::vector<std::string> expected = n == 45   ? std::vector<std::string>{"20", "20", "5"}
                                        : n == 40 ? std::vector<std::string>{"20", "20"}
                                                  : std::vector<std::string>{"20"};
    EXPECT_EQ(CallCounts("KORRUserSet"), expected);
    EXPECT_EQ(Line("/etc/passwd", "u44").empty(), n != 45);
  }
}

TEST_F(UserGroupImport, ClashingNamesAreRenamed) {
  WriteAccounts(std::string(kImportPasswd) + "KorrinthNRV:x:50000:100:NRV:/:/bin/sh\n",
                std::string(kImportShadow) + "KorrinthNRV:$6$nrv:19000:0:99999:7:::\n");
  Handle handle = Store(UserRow("bob", 1027, "$6$storedbob") +       // local bob has uid 1030
                            UserRow("daemon", 1031) +                // local daemon is reserved
                            UserRow("KorrinthNRV", 50000, "$6$x") +  // keeps the local account
                            UserRow("korrinthnrv", 1032) +           // another uid: a new name
                            UserRow("admin", 1024, "$6$storedadmin"),
                        1);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(KORRConfbkpUserImport(handle.get()), 0);
  // The local bob gives way; the stored bob takes the name.
  EXPECT_EQ(Line("/etc/passwd", "bob_1"),
            "bob_1:x:1030:100:Local Bob:/var/services/homes/bob_1:/bin/sh");
  EXPECT_EQ(Line("/etc/passwd", "bob").substr(0, 15), "bob:x:1027:100:");
  EXPECT_EQ(Line("/etc/shadow", "bob").substr(0, 15), "bob:$6$storedbo");
  EXPECT_EQ(Line("/etc/shadow", "bob_1").substr(0, 16), "bob_1:$6$localbo");
  // The reserved local account stays; the stored one is renamed.
  EXPECT_EQ(Line("/etc/passwd", "daemon"), "daemon:x:2:2::/:/sbin/nologin");
  EXPECT_EQ(Line("/etc/passwd", "daemon_1").substr(0, 20), "daemon_1:x:1031:100:");
  // The central-management account keeps its local attributes and password.
  EXPECT_EQ(Line("/etc/passwd", "KorrinthNRV"), "KorrinthNRV:x:50000:100:NRV:/:/bin/sh");
  EXPECT_EQ(Line("/etc/shadow", "KorrinthNRV").substr(0, 22), "KorrinthNRV:$6$nrv:190");
  EXPECT_EQ(Line("/etc/passwd", "korrinthnrv_1").substr(0, 25), "korrinthnrv_1:x:1032:100:");
  // The operating administrator keeps the local password.
  EXPECT_EQ(Line("/etc/shadow", "admin").substr(0, 17), "admin:$6$adminhas");
  EXPECT_EQ(KLIBCSzHashGetValue(handle->pUserRenameHash, "daemon"), std::string("daemon_1"));

  // Without a local uid 50000 the central-management account is left out.
  WriteAccounts(kImportPasswd, kImportShadow);
  handle = Store(UserRow("KorrinthNRV", 50000), 1);
  ASSERT_EQ(KORRConfbkpUserImport(handle.get()), 0);
  EXPECT_EQ(Line("/etc/passwd", "KorrinthNRV"), "");
}

TEST_F(UserGroupImport, WithoutOverwriteExistingUidsAreNotTouched) {
  Handle handle = Store(UserRow("alice2", 1026, "$6$other") + UserRow("new", 1050));
  std::string alice = Line("/etc/shadow", "alice");
  ASSERT_EQ(KORRConfbkpUserImport(handle.get()), 0);
  EXPECT_EQ(Line("/etc/passwd", "alice2"), "");
  EXPECT_EQ(Line("/etc/shadow", "alice"), alice);
  EXPECT_EQ(Line("/etc/passwd", "new").substr(0, 15), "new:x:1050:100:");
}

TEST_F(UserGroupImport, Limits) {
  // 4 local users (admin, guest, alice, bob).
  struct Case {
    const char *max;
    int added;
    int expected;
  };
  const Case cases[] = {
      {"10", 6, 0}, {"10", 7, 1}, {"0", 1, 1}, {"", 1, -1}, {"x", 1, -1}, {"9", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.max) + " " + std::to_string(c.added));
    WriteFile("/etc.defaults/korrinfo.conf", std::string("maxaccounts=\"") + c.max + "\"\n");
    std::string rows = UserRow("alice", 1026);
    for (int i = 0; i < c.added; ++i) {
      rows += UserRow("n" + std::to_string(i), 3000 + i);
    }
    Handle handle = Store(rows);
    EXPECT_EQ(ConfbkpUserLimitCheckV2V3V4(handle.get()), c.expected);
  }
  WriteFile("/etc.defaults/korrinfo.conf", "maxaccounts=\"0\"\n");
  EXPECT_EQ(user_max_get(), 0);

  // Groups: 256 allowed, 250 local, 7 new.
  std::string groups = kImportGroup;
  for (int i = 0; i < 248; ++i) {
    groups += "g" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":\n";
  }
  WriteFile("/etc/group", groups);
  WriteFile("/etc.defaults/korrinfo.conf", "maxgroups=\"256\"\n");
  std::string rows;
  for (int i = 0; i < 7; ++i) {
    rows += "INSERT INTO confbkp_group_tb VALUES('new" + std::to_string(i) + "','" +
            std::to_string(6000 + i) + "','');";
  }
  Handle handle = Store(rows);
  EXPECT_EQ(ConfbkpGroupLimitCheckV2V3V4(handle.get()), 1);
  EXPECT_EQ(IMCIGroupGetLimit(), 6);
  SyslogListener log;
  EXPECT_EQ(KORRConfbkpGroupImport(handle.get()), -1);
  EXPECT_TRUE(log.Contains("while group[new6] importing, count exceed [-1]"));
  EXPECT_NE(Line("/etc/group", "new5"), "");
  EXPECT_EQ(Line("/etc/group", "new6"), "");
}

TEST_F(UserGroupImport, UsersAndAdministratorsGroups) {
  WriteAccounts(std::string(kImportPasswd) + "carol:x:1028:100::/:/bin/sh\n",
                std::string(kImportShadow) + "carol:*:19000:0:99999:7:::\n");
  Handle handle = Store(
      "INSERT INTO confbkp_user_tb VALUES('carol','1028','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_user_tb VALUES('gone','1099','100','','','','','','0','0','1');"
      "INSERT INTO confbkp_group_tb VALUES('users','100','All users');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('users','carol');"
      "INSERT INTO confbkp_group_tb VALUES('administrators','101','Admins');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('administrators','carol');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('administrators','gone');",
      1);
  ASSERT_EQ(KORRConfbkpGroupImport(handle.get()), 0);
  // gid 100 keeps its members, only the description is restored.
  EXPECT_EQ(Line("/etc/group", "users"), "users:x:100:admin,alice,bob");
  EXPECT_EQ(Line("/etc/group_desc", "users"), "users:x:All users");
  // admin always, KorrinthNRV as the local group had it, a member without
  // a local account dropped.
  EXPECT_EQ(Line("/etc/group", "administrators"), "administrators:x:101:carol,admin,KorrinthNRV");

  WriteFile("/etc/group", "administrators:x:101:admin\n");
  handle = Store(
      "INSERT INTO confbkp_group_tb VALUES('administrators','101','');"
      "INSERT INTO confbkp_group_member_list_tb VALUES('administrators','KorrinthNRV');",
      1);
  EXPECT_EQ(KORRConfbkpGroupNotAdminV3(handle.get(), "alice"), 1);
  EXPECT_EQ(KORRConfbkpGroupNotAdminV3(handle.get(), "ADMIN"), 0);
  ASSERT_EQ(KORRConfbkpGroupImport(handle.get()), 0);
  EXPECT_EQ(Line("/etc/group", "administrators"), "administrators:x:101:admin");
}

// Version-1 user sections of versions 2, 6 and 7 and a group section.
TEST_F(UserGroupImport, Version1Sections) {
  auto user = [](V1Bytes &b, const std::string &name, int version) {
    b.String(name).String("$6$" + name).String("Full " + name).String("LM").String("NT").Long(0);
    if (version > 6) {
      b.Long(7);
    }
    b.String(name + "@x");
    if (version > 2) {
      b.Long(1);
    }
  };
  for (int version : {2, 6, 7}) {
    SCOPED_TRACE(version);
    WriteAccounts(kImportPasswd, kImportShadow);
    V1Bytes body;
    body.Long(3);
    user(body, "carol", version);
    user(body, "", version);      // no name: left out
    user(body, "root", version);  // a system account: left out
    V1Bytes groups;
    groups.Long(1)
        .Long(0)
        .String("staff")
        .Long(1040)
        .String("Staff")
        .Long(2)
        .String("carol")
        .String("alice");
    MakeDirs("/tmp/v1");
    WriteFile("/tmp/v1/configbackup.bvs", V1Bytes()
                                              .Header()
                                              .Section(0x100, version, body.str())
                                              .Section(0x200, 1, groups.str())
                                              .str());
    Handle handle(ConfBkpAllocV1V2("/tmp/v1", 1));
    ASSERT_NE(handle, nullptr);
    long command = 0;
    ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
    ASSERT_EQ(command, 0x100);
    EXPECT_EQ(ConfbkpUserLimitCheckV1(handle.get()), 0);
    ASSERT_EQ(KORRSysbkpUserImport(handle.get()), 0);
    std::string carol = Line("/etc/passwd", "carol");
    EXPECT_EQ(carol.substr(0, 19), "carol:x:1031:100:Fu");  // the next free uid
    EXPECT_EQ(Line("/etc/shadow", "carol").substr(0, 13),
              version > 2 ? "carol:$6$caro" : "carol:$6$caro");
    // Version 2 has no change-password item: the flag stays off.
    EXPECT_NE(Line("/etc/shadow", "carol").find(version > 2 ? ":99999:99999:" : ":0:99999:"),
              std::string::npos);
    EXPECT_EQ(Line("/etc/shadow", "root"), "root:$6$roothash:19000:0:99999:7:::");
    ASSERT_NE(handle->rgUserApp, nullptr);
    EXPECT_EQ(handle->rgUserApp[0], version > 6 ? 7 : -1);

    ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
    ASSERT_EQ(command, 0x200);
    EXPECT_EQ(ConfbkpGroupLimitCheckV1(handle.get()), 0);
    ASSERT_EQ(KORRSysbkpGroupImport(handle.get()), 0);
    EXPECT_EQ(Line("/etc/group", "staff"), "staff:x:1024:carol,alice");
    WriteFile("/etc/group", kImportGroup);
  }
}

}  // namespace

namespace {

TEST_F(UserGroupImport, ConflictListsNameTheAccountsARestoreChanges) {
  WriteFile("/etc/group", std::string(kImportGroup) + "staff:x:1030:\nteam:x:1031:\n");
  Handle handle = Store(UserRow("bob", 1027) + UserRow("alice2", 1026) + UserRow("root", 0) +
                            "INSERT INTO confbkp_group_tb VALUES('staff','1040','');"
                            "INSERT INTO confbkp_group_tb VALUES('team2','1031','');",
                        1);
  KLIBSZHASH *users = KLIBCSzHashAlloc(1024);
  ASSERT_EQ(KORRConfbkpUserConflictList(handle.get(), &users), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(users, "bob"), "bob_1");     // renamed to make room
  EXPECT_STREQ(KLIBCSzHashGetValue(users, "alice"), "alice2");  // overwritten by uid
  EXPECT_EQ(KLIBCSzHashPairNum(users), 2);
  KLIBCSzHashFree(users);
  KLIBSZHASH *groups = KLIBCSzHashAlloc(1024);
  ASSERT_EQ(KORRConfbkpGroupConflictList(handle.get(), &groups), 0);
  EXPECT_STREQ(KLIBCSzHashGetValue(groups, "staff"), "staff_1");
  EXPECT_STREQ(KLIBCSzHashGetValue(groups, "team"), "team2");
  EXPECT_EQ(KLIBCSzHashPairNum(groups), 2);
  KLIBCSzHashFree(groups);
}

}  // namespace

namespace {

// A version-2 backup: the settings file's sections with the user database
// beside it, whose ids decide the uids and gids of the restored accounts.
TEST_F(UserGroupImport, Version2TakesTheIdsOfTheUserDatabase) {
  V1Bytes body;
  body.Long(3);
  for (const char *name : {"carol", "dave", "root"}) {
    body.String(name)
        .String(std::string("$6$") + name)
        .String(std::string("Full ") + name)
        .String("LM")
        .String("NT")
        .Long(0)
        .Long(7)
        .String(std::string(name) + "@x")
        .Long(1);
  }
  V1Bytes groups;
  groups.Long(1)
      .Long(0)
      .String("staff")
      .Long(1050)
      .String("Staff")
      .Long(4)
      .String("carol")
      .String("dave")
      .String("eve")
      .String("ghost");
  MakeDirs("/tmp/v2");
  WriteFile("/tmp/v2/configbackup.bvs",
            V1Bytes().Header().Section(0x100, 7, body.str()).Section(0x200, 1, groups.str()).str());
  int status = -1;
  RunOutput({"/usr/bin/sqlite3", "/tmp/v2/_Korr_UserBkp.db",
             "CREATE TABLE user_id_tb (name TEXT, uid INTEGER, gid INTEGER);"
             "CREATE TABLE group_id_tb (name TEXT, gid INTEGER);"
             "INSERT INTO user_id_tb VALUES('carol', 1040, 100);"
             "INSERT INTO user_id_tb VALUES('dave', 1030, 100);"
             "INSERT INTO user_id_tb VALUES('root', 0, 0);"
             "INSERT INTO user_id_tb VALUES('eve', 1060, 100);"
             "INSERT INTO group_id_tb VALUES('staff', 1050);"},
            &status);
  ASSERT_EQ(status, 0);
  std::string rootShadow = Line("/etc/shadow", "root");
  Handle handle(ConfBkpAllocV1V2("/tmp/v2", 1));
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(ConfBkpHasDb(handle.get()));
  handle->szOpUserName = strdup("admin");
  handle->opUid = 1024;
  long command = 0;
  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  ASSERT_EQ(command, 0x100);
  EXPECT_EQ(ConfbkpUserLimitCheckV1(handle.get()), 0);
  ASSERT_EQ(KORRSysbkpUserImport(handle.get()), 0);
  // The uids are the database's: carol gets 1040, dave takes over uid 1030
  // (bob's, overwrite on) under his stored name; root is left out.
  EXPECT_EQ(Line("/etc/passwd", "carol").substr(0, 17), "carol:x:1040:100:");
  EXPECT_EQ(Line("/etc/passwd", "dave").substr(0, 16), "dave:x:1030:100:");
  EXPECT_EQ(Line("/etc/passwd", "bob"), "");
  EXPECT_EQ(Line("/etc/shadow", "dave").substr(0, 12), "dave:$6$dave");
  EXPECT_EQ(Line("/etc/passwd", "root"), "root:x:0:0:root:/root:/bin/sh");
  EXPECT_EQ(Line("/etc/shadow", "root"), rootShadow);

  ASSERT_EQ(ConfBkpGetNextFd(handle.get(), &command), 0);
  ASSERT_EQ(command, 0x200);
  ASSERT_EQ(KORRSysbkpGroupImport(handle.get()), 0);
  // The group keeps the gid of the section; members are mapped through the
  // uids of the database: eve (no account of her uid now) is dropped, a name
  // the database does not hold stays as it is.
  EXPECT_EQ(Line("/etc/group", "staff"), "staff:x:1050:carol,dave,ghost");
}

// The account lookups later restore steps use.
TEST_F(UserGroupImport, AccountLookupsById) {
  WriteFile("/etc/group", std::string(kImportGroup) + "staff:x:1030:alice\n");
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_EQ(KORRUserGetUGID("ALICE", &uid, &gid), 0);
  EXPECT_EQ(uid, 1026u);
  EXPECT_EQ(gid, 100u);
  ASSERT_EQ(KORRUserGetUGID("daemon", &uid, nullptr), 0);
  EXPECT_EQ(uid, 2u);
  EXPECT_EQ(KORRUserGetUGID("nobody", &uid, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_USER_NOT_FOUND);
  ASSERT_EQ(KORRGroupGetGID("Staff", &gid), 0);
  EXPECT_EQ(gid, 1030u);
  EXPECT_EQ(KORRGroupGetGID("nogroup", &gid), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_GROUP_NOT_FOUND);
  KORRGROUP *group = nullptr;
  ASSERT_EQ(KORRGroupGetByGID(2, &group), 0);  // a system group too
  EXPECT_STREQ(group->szName, "daemon");
  ASSERT_EQ(KORRGroupGetByGID(1030, &group), 0);
  EXPECT_STREQ(group->szName, "staff");
  EXPECT_STREQ(group->rgszMember[0], "alice");
  EXPECT_EQ(KORRGroupGetByGID(4000, &group), -1);
  KORRGroupFree(group);
  WriteFile(korr::platform::FailMarkerPath("KORRGroupGetByGID"), "");
  group = nullptr;
  EXPECT_EQ(KORRGroupGetByGID(2, &group), -1);
  EXPECT_EQ(ReadFile(korr::platform::CallLogPath("KORRGroupGetByGID")), "2\n1030\n4000\n2\n");

  // No workgroup: nothing changes; with one, its administrators join gid
  // 101 once.
  EXPECT_EQ(KORRGroupAddDomainAdminGroup(), -1);
  MakeDirs("/usr/korr/etc");
  WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup=CORP\n");
  ASSERT_EQ(KORRGroupAddDomainAdminGroup(), 0);
  ASSERT_EQ(KORRGroupAddDomainAdminGroup(), 0);
  EXPECT_EQ(Line("/etc/group", "administrators"),
            "administrators:x:101:admin,KorrinthNRV,CORP\\domain admins");
}

}  // namespace
