// Update routines of the share database, SMB, name service, domain and
// system accounts.
#include "update_share_smb.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korr/bdb.h"
#include "korr/filelock.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

class UpdateShareSmbTest : public UpdateTest {};

using Shares = std::map<std::string, std::string>;  // name -> path

// The shares of the database: name and path of each record.
Shares DatabaseShares() {
  Shares shares;
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr) {
    ADD_FAILURE() << "no share database";
    return shares;
  }
  if (KLIBCBdbCursorSetType(db->pDb, KLIBC_BDB_CURSOR_FIRST) == 0) {
    KORRSHARE *share = nullptr;
    while (KORRShareDBCursorGet(db, &share) == 0) {
      shares[share->szName] = share->szPath;
      KORRShareFree(share);
      share = nullptr;
      if (KLIBCBdbCursorSetType(db->pDb, KLIBC_BDB_CURSOR_NEXT) != 0)
        break;
    }
  }
  KORRShareDBClose(db);
  return shares;
}

// The shares the file server itself reads from smb.conf ("testparm -s"):
// every section but the reserved ones, with its path.
Shares TestparmShares() {
  Shares shares;
  if (access("/usr/bin/testparm", X_OK) != 0) {
    ADD_FAILURE() << "testparm is missing: scripts/install-deps.sh installs samba-common-bin";
    return shares;
  }
  const int status =
      system("/usr/bin/testparm -s " KORR_SMB_CONF " >/tmp/testparm.out 2>/dev/null");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream out("/tmp/testparm.out");
  std::string line, section;
  while (std::getline(out, line)) {
    // Leading blanks and tabs are stripped, and lines that hold nothing else are skipped.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
      continue;
    line = line.substr(start);
    if (line[0] == '[') {
      // The section name is the text between "[" and the first "]"; for "[Photo]" the "]" is at 6,
      // so substr(1, 5) gives "Photo".
      section = line.substr(1, line.find(']') - 1);
      if (section != "global" && section != "printers" && section != "home")
        shares[section] = "";
    } else if (line.starts_with("path = ") && shares.contains(section)) {
      shares[section] = line.substr(7);
    }
  }
  return shares;
}

// Names in /usr/korr/etc that a rebuild may leave: no temporaries.
std::vector<std::string> EtcNames() {
  return ListDir("/usr/korr/etc");
}

// The source mixes "#" and ";" comments, a blank line, a path without spaces and a printers
// section, to show that the rebuild reads it the way the file server does.
constexpr char kShareSmbConf[] =
    "[global]\n"
    "\tworkgroup = WORKGROUP\n"
    "\tmax protocol = SMB2\n"
    "[public]\n"
    "\t# the team's share\n"
    "\tpath = /volume1/public\n"
    "\tcomment = Team files\n"
    "\n"
    "[printers]\n"
    "\tpath = /var/spool/samba\n"
    "\tprintable = yes\n"
    "[Photo]\n"
    "; pictures only\n"
    "\tpath=/volume1/photo\n"
    "\tbrowseable = no\n";

// The rebuilt database must hold exactly the shares testparm reports. The source is copied
// unchanged to the .updater.4344 file, and the database gets mode 0644.
TEST_F(UpdateShareSmbTest, ShareDatabaseHoldsTheSharesTheFileServerSees) {
  WriteFile(KORR_SMB_CONF, kShareSmbConf);
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  const Shares expected = {{"Photo", "/volume1/photo"}, {"public", "/volume1/public"}};
  EXPECT_EQ(TestparmShares(), expected);
  EXPECT_EQ(DatabaseShares(), expected);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF ".updater.4344"), kShareSmbConf);
  EXPECT_EQ(ModeOf(KORR_SHARE_DB_PATH), 0644u);

  // Again: the same shares; the unit had no database before the conversion,
  // so the converted one is not taken for an old one to back up.
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  EXPECT_EQ(DatabaseShares(), expected);
  // After the second rebuild /usr/korr/etc holds no .bak and no temporary, only these three names.
  EXPECT_EQ(EtcNames(),
            (std::vector<std::string>{"korrshare.db", "smb.conf", "smb.conf.updater.4344"}));
}

// Share a has a line with no "=", so a is left out while b is still read.
TEST_F(UpdateShareSmbTest, ABadLineDropsItsSectionOnly) {
  WriteFile(KORR_SMB_CONF,
            "[a]\n\tpath = /volume1/a\n\tno equals sign here\n[b]\n\tpath = /volume1/b\n");
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  EXPECT_EQ(DatabaseShares(), (Shares{{"b", "/volume1/b"}}));
}

// The first rebuild makes the database that the two failing rebuilds below must leave untouched.
TEST_F(UpdateShareSmbTest, AFailedRebuildLeavesTheOldDatabase) {
  WriteFile(KORR_SMB_CONF, kShareSmbConf);
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  const std::string old = ReadFile(KORR_SHARE_DB_PATH);

  // The share lock is held elsewhere (its 5-second wait shortened).
  WriteFile(KORR_SMB_CONF, "[other]\n\tpath = /volume2/other\n");
  {
    // The time scale shrinks the lock wait and is set back to 1.0 before the holding process ends
    // with the block.
    korr::platform::SetTimeScale(0.01);
    HoldingProcess holder([] { return KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_SHARED, 0) == 0; });
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(UpdateShareDBRebuild(), -1);
    korr::platform::SetTimeScale(1.0);
  }
  EXPECT_EQ(ReadFile(KORR_SHARE_DB_PATH), old);

  // The source cannot be read.
  unlink(KORR_SMB_CONF);
  EXPECT_EQ(UpdateShareDBRebuild(), -1);
  EXPECT_EQ(ReadFile(KORR_SHARE_DB_PATH), old);
  EXPECT_EQ(DatabaseShares(), (Shares{{"Photo", "/volume1/photo"}, {"public", "/volume1/public"}}));
  for (const std::string &name : EtcNames())
    EXPECT_TRUE(name == "korrshare.db" || name == "korrshare.db.bak" ||
                name == "smb.conf.updater.4344")
        << name;
}

// max protocol is removed from [global] only, and comments there are kept. The share section keeps
// its own max protocol line. Both the current and the defaults smb.conf are converted, and the
// defaults file keeps its 0600 mode.
TEST_F(UpdateShareSmbTest, MaxProtocolLeavesTheGlobalSectionsOnly) {
  const std::string conf =
      "[global]\n\t# keep this\n\tworkgroup = W\n\tmax protocol = SMB2\n"
      "[share]\n\tpath = /volume1/share\n\tmax protocol = SMB2\n";
  const std::string converted =
      "[global]\n\t# keep this\n\tworkgroup = W\n"
      "[share]\n\tpath = /volume1/share\n\tmax protocol = SMB2\n";
  WriteFile("/usr/korr/etc.defaults/smb.conf", conf, 0600);
  ExpectConversion(UpdateSmbMaxProtocolRemove, KORR_SMB_CONF, conf, converted);
  EXPECT_EQ(ReadFile("/usr/korr/etc.defaults/smb.conf"), converted);
  EXPECT_EQ(ModeOf("/usr/korr/etc.defaults/smb.conf"), 0600u);
  // A key line after a line that begins with "[" is no key of [global].
  const std::string loose = "[global]\n\tmax protocol = SMB2\n[x ; note\n\tmax protocol = SMB2\n";
  WriteFile("/tmp/smb.conf", loose);
  EXPECT_EQ(SmbMaxProtocolRemove("/tmp/smb.conf"), 0);
  EXPECT_EQ(ReadFile("/tmp/smb.conf"), "[global]\n[x ; note\n\tmax protocol = SMB2\n");
  // Without a global section, or without the file: a failure.
  EXPECT_EQ(SmbMaxProtocolRemove("/nonexistent/smb.conf"), -1);
  WriteFile("/tmp/smb.conf", "[share]\n\tpath = /x\n");
  EXPECT_EQ(SmbMaxProtocolRemove("/tmp/smb.conf"), -1);
}

// Both bound and joined gives "files ldap winbind" on each line. Joined alone gives "files winbind
// ldap". Neither leaves the file unchanged.
TEST_F(UpdateShareSmbTest, BoundOrJoinedUnitsPutTheirDirectoryFirst) {
  const std::string nss = "passwd: files\nshadow: files\ngroup: files\n";
  WriteFile("/etc/korrinfo.conf", "ldapbinded=\"yes\"\ndomainjoined=\"yes\"\n");
  ExpectConversion(UpdateNsswitchDirectory, "/etc/nsswitch.conf", nss,
                   "passwd: files ldap winbind\nshadow: files ldap winbind\n"
                   "group: files ldap winbind\n");
  WriteFile("/etc/korrinfo.conf", "ldapbinded=\"no\"\ndomainjoined=\"yes\"\n");
  ExpectConversion(UpdateNsswitchDirectory, "/etc/nsswitch.conf", nss,
                   "passwd: files winbind ldap\nshadow: files winbind ldap\n"
                   "group: files winbind ldap\n");
  WriteFile("/etc/korrinfo.conf", "ldapbinded=\"no\"\n");
  ExpectConversion(UpdateNsswitchDirectory, "/etc/nsswitch.conf", nss, nss);
}

// Without the /.WEBINST_OK marker the unit is set to configured "no". Once the marker exists the
// value stays "yes".
TEST_F(UpdateShareSmbTest, UnitWithoutSetUpMarkerIsNotConfigured) {
  ExpectConversion(MigrateSetConfigureToNo, "/etc/korrinfo.conf", "configured=\"yes\"\n",
                   "configured=\"no\"\n");
  WriteFile("/.WEBINST_OK", "");
  ExpectConversion(MigrateSetConfigureToNo, "/etc/korrinfo.conf", "configured=\"yes\"\n",
                   "configured=\"yes\"\n");
}

// When the query to korruser exits with 1 only that one call is made. When it exits with 0 a
// second call renames the account.
TEST_F(UpdateShareSmbTest, AnOldNrvAccountIsRenamedAway) {
  FakeProgram tool("/usr/korr/sbin/korruser");
  tool.ExitCode(1);
  EXPECT_EQ(UpdateRenameNRVAccount(), 0);
  ASSERT_EQ(tool.Calls().size(), 1u);  // only the question
  tool.Reset();
  tool.ExitCode(0);
  EXPECT_EQ(UpdateRenameNRVAccount(), 0);
  ASSERT_EQ(tool.Calls().size(), 2u);
  const std::vector<std::string> rename = tool.Calls()[1].argv;
  ASSERT_EQ(rename.size(), 4u);
  EXPECT_EQ(rename[1], "--rename");
  EXPECT_EQ(rename[2], "KorrinthNRV");
  EXPECT_TRUE(rename[3].starts_with("KorrinthNRV.")) << rename[3];
  // Skipping the 12 characters of "KorrinthNRV." leaves the number suffix, which must be above
  // 1000000000.
  EXPECT_GT(std::atol(rename[3].c_str() + 12), 1000000000L);
}

// Only users whose fourth field, the group, is 1023 move to group 99. A 1023 in any other field is
// left alone. The http and nobody accounts appear, group_desc gains the http line, and the shadow
// file keeps its 0600 mode.
TEST_F(UpdateShareSmbTest, OldNobodyGroupMembersMoveAndWebAccountsAppear) {
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/ash\n"
            "alice:x:1026:1023:room 1023:/var/services/homes/alice:/bin/sh\n"
            "bob:x:1030:100:1023:/home/bob:/bin/sh\n"
            "carol:x:1027:100:x:1023:/bin/sh\n");
  WriteFile("/etc/shadow", "root:*:10933:0:99999:7:::\n", 0600);
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\n");
  WriteFile("/etc/group_desc", "users:System default group\n");
  RunTwice(UpdateHttpUserGroup, {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/group_desc"});
  const std::string passwd = ReadFile("/etc/passwd");
  // Only the group field changes, not a 1023 elsewhere in the line.
  EXPECT_NE(passwd.find("alice:x:1026:99:room 1023:/var/services/homes/alice:/bin/sh\n"),
            std::string::npos)
      << passwd;
  EXPECT_NE(passwd.find("bob:x:1030:100:1023:/home/bob:/bin/sh\n"), std::string::npos);
  EXPECT_NE(passwd.find("carol:x:1027:100:x:1023:/bin/sh\n"), std::string::npos);
  EXPECT_NE(passwd.find("http:x:1023:1023:"), std::string::npos) << passwd;
  EXPECT_NE(passwd.find("nobody:x:99:99:"), std::string::npos) << passwd;
  EXPECT_EQ(ReadFile("/etc/group_desc"),
            "users:System default group\nhttp:System default group for Web services\n");
  EXPECT_EQ(ModeOf("/etc/shadow"), 0600u);
  // The helper script in /tmp must be removed after the run.
  EXPECT_FALSE(PathExists("/tmp/.@DDUSERGROUP.sh"));
}

class UpdateShareDomainTest : public UpdateTest {};

// Off: the global switch is removed and other keys stay. A second call with no switch left also
// returns 0.
TEST_F(UpdateShareDomainTest, RecycleBinSwitchBecomesPerShare) {
  // Off or absent: only the old switch goes.
  WriteFile("/etc/korrinfo.conf", "cifs_recycle_bin_enabled=\"no\"\nx=\"1\"\n");
  EXPECT_EQ(UpdateRecycleBinConf(), 0);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "x=\"1\"\n");
  EXPECT_EQ(UpdateRecycleBinConf(), 0);

  // On: the home share and every share get their own switch.
  WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = W\n");
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  WriteFile("/etc/korrinfo.conf", "cifs_recycle_bin_enabled=\"yes\"\n");
  EXPECT_EQ(UpdateRecycleBinConf(), 0);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "enable_homeshare_recyclebin=\"yes\"\n");

  // A share that cannot be switched (its folder is on no volume) keeps the
  // old switch for another run.
  WriteFile(KORR_SMB_CONF, "[global]\n\tworkgroup = W\n[docs]\n\tpath = /volume1/docs\n");
  ASSERT_EQ(UpdateShareDBRebuild(), 0);
  WriteFile("/etc/korrinfo.conf", "cifs_recycle_bin_enabled=\"yes\"\n");
  EXPECT_EQ(UpdateRecycleBinConf(), -1);
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("cifs_recycle_bin_enabled=\"yes\""),
            std::string::npos);
}

// With domain support and a joined unit, smb.conf is kept as it is and the skip is logged with
// both flags at 1.
TEST_F(UpdateShareDomainTest, DomainSettingsStayWhereTheModelSupportsThem) {
  korr::testing::SyslogListener log;
  const std::string member =
      "[global]\n\tworkgroup = EXAMPLE\n\trealm = EXAMPLE.COM\n\tsecurity = ads\n";
  WriteFile("/etc.defaults/korrinfo.conf", "supportdomain=\"yes\"\n");
  WriteFile("/etc/korrinfo.conf", "domainjoined=\"yes\"\nenableduserhome=\"yes\"\n");
  WriteFile(KORR_SMB_CONF, member);
  EXPECT_EQ(MigrateCheckDomainConf(), 0);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), member);
  EXPECT_TRUE(log.Contains("Skip removing domain config (is_support: 1, is_enabled: 1)"));

  // Without domain support the unit falls back to a workgroup.
  FakeProgram net("/usr/bin/net");
  FakeProgram wbinfo("/usr/bin/wbinfo");
  WriteFile("/etc.defaults/korrinfo.conf", "supportdomain=\"no\"\n");
  EXPECT_EQ(MigrateCheckDomainConf(), 0);
  EXPECT_EQ(DomainModeGet(), 0);
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("domainjoined=\"no\""), std::string::npos);
  EXPECT_NE(ReadFile("/etc/korrinfo.conf").find("enableduserhome=\"no\""), std::string::npos);
  EXPECT_TRUE(log.Contains("[MigrateCheckDomainConf] Success to removing config of domain"));
  // A workgroup unit: nothing to clear.
  EXPECT_EQ(MigrateCheckDomainConf(), 0);
  EXPECT_TRUE(log.Contains("Skip removing domain config (is_support: 0, is_enabled: 0)"));
}

}  // namespace
