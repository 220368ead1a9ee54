// The configuration backup round trip: a unit with accounts, shares and the
// settings of every service is backed up through the web API, the unit is
// replaced by a fresh one, and the backup is uploaded and restored onto it
// with everything chosen. The second unit's files must then equal the
// first unit's, whole, but for the few changes a restore makes on purpose.
// Backups of the two older formats, which the system only reads, are built
// byte by byte from the same accounts and shares and restored the same way.
#include "config_roundtrip_fixture.h"

namespace {

TEST_F(ConfigRoundTrip, CurrentFormatOntoAFreshUnit) {
  Accounts();
  Shares();
  Quotas();
  AppPrivileges();
  Bandwidth();
  Services();
  const std::string backup = Export();
  ASSERT_FALSE(backup.empty());
  const UnitFiles first = Snapshot();
  ASSERT_NE(first.at("xattr /volume1/docs"), "") << "the ACL is compared";

  // The second unit has a system account of the name bob: the restored bob
  // gives way.
  CleanUnit();
  WriteFile("/etc/passwd", ReadFile("/etc/passwd") + kSystemBob);
  WriteFile("/etc/shadow", ReadFile("/etc/shadow") + "bob:*:19000:0:99999:7:::\n", 0600);
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
  WriteFile("/tmp/unit1.bvs", backup, 0600);
  Restore("/tmp/unit1.bvs", "confbkp_v4");
  const std::string noLmHash(32, 'X');
  ExpectSameUnit(
      first, Snapshot(),
      {
          // The LAN Manager hashes are not restored.
          {"/usr/korr/etc/private/smbpasswd", "LMALICE0000000000000000000000000", noLmHash},
          {"/usr/korr/etc/private/smbpasswd", "LMBOB000000000000000000000000000", noLmHash},
          // The Kerberos principal of the NFS server is not written back.
          {"/usr/korr/etc/nfs.conf", "principal=\"nfs/nas.corp@CORP\"", "principal=\"\""},
          // A share's NFS rules come back in reverse order.
          {"/etc/exports",
           "10.0.0.0/8(rw,no_root_squash,sync,secure,sec=sys) "
           "host3(ro,root_squash,sync,secure,sec=krb5i)",
           "host3(ro,root_squash,sync,secure,sec=krb5i) "
           "10.0.0.0/8(rw,no_root_squash,sync,secure,sec=sys)"},
          // The web service writes these two switches without quotes.
          {"/etc/korrinfo.conf", "runuserhsts=\"yes\"", "runuserhsts=yes"},
          {"/etc/korrinfo.conf", "runuserspdy=\"yes\"", "runuserspdy=yes"},
          // Network backup turned on by a restore starts paused.
          {"/run/korrservice/service/rsyncd.cfg", "\"pause\":\"no\"", "\"pause\":\"yes\""},
          // The restored bob gives way to the second unit's own account,
          // which stays, as bob_1 everywhere.
          Renamed("/etc/passwd", "bob", "bob_1"),
          Renamed("/etc/shadow", "bob", "bob_1"),
          Renamed("/etc/group", "bob", "bob_1"),
          Renamed("/etc/korruser.conf", "bob", "bob_1"),
          Renamed("/usr/korr/etc/private/smbpasswd", "bob", "bob_1"),
          Renamed(KORR_SHARE_DB_PATH, "bob", "bob_1"),
          Renamed(KORR_SMB_CONF, "bob", "bob_1"),
          {"/etc/passwd", "alice:", std::string(kSystemBob) + "alice:"},
          {"/etc/shadow", "alice:", "bob:*:19000:0:99999:7:::\nalice:"},
      });
}

// A text item as the old formats store it: with its zero byte.
std::string Z(const std::string &text) {
  return text + '\0';
}

// The first unit's accounts, shares and quota in the settings file of the
// older formats: user section version 7 (with each user's application word
// and the change-password item), shares of section version 8 (with the
// status word), the quota in the plain form (device number 3: /volume1).
std::string OldSettingsFile() {
  V1Bytes users;
  users.Long(2);
  for (const auto &[name, full, lm, nt] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"alice", "Alice", "LMALICE0000000000000000000000000",
            "NTALICE0000000000000000000000000"},
           {"bob", "Bob", "LMBOB000000000000000000000000000",
            "NTBOB000000000000000000000000000"}}) {
    users.String(Z(name))
        .String(Z("$6$salt$" + name + "hash"))
        .String(Z(full))
        .String(Z(lm))
        .String(Z(nt))
        .Long(0xFFFFFFFF)               // never expires
        .Long(name == "alice" ? 1 : 0)  // alice may use the first application
        .String(Z(""))
        .Long(0);
  }
  V1Bytes groups;
  groups.Long(1).Long(0).String(Z("staff")).Long(1040).String(Z("")).Long(2);
  groups.String(Z("alice")).String(Z("bob"));
  V1Bytes shares;
  shares.Long(2);
  shares.String(Z("docs")).String(Z("/volume1/docs")).String(Z("Documents"));
  shares.String(Z("bob")).String(Z("alice,@staff")).String(Z("")).Long(2).Long(1).Long(0).Long(0);
  shares.String(Z("media")).String(Z("/volume1/media")).String(Z(""));
  shares.String(Z("@staff")).String(Z("")).String(Z("")).Long(2).Long(1).Long(0).Long(0);
  V1Bytes quota;
  quota.Long(2).Long(0);
  quota.String(Z("alice")).String(Z("/dev/md2")).Long(3).Long(20);
  quota.String(Z("bob")).String(Z("/dev/md2")).Long(3).Long(0);
  return V1Bytes()
      .Header()
      .Section(0x100, 7, users.str())
      .Section(0x200, 1, groups.str())
      .Section(0x20, 8, shares.str())
      .Section(0x1000000, 3, quota.str())
      .str();
}

// The application privileges of the first unit of the older formats, as
// rules: alice may use the first application, bob none (those formats keep
// them as a word or a list of applications per user).
void OldUnitAppPrivileges() {
  KLIBCDLIST *list = KLIBAppPrivDListAlloc();
  for (unsigned uid : {1026u, 1027u}) {
    for (const char *app : {"files", "media", "downloads", "desktop", "remote"}) {
      KLIBAPPPRIVRULE *rule = KLIBAppPrivRuleAlloc();
      rule->type = 0;
      rule->id = uid;
      snprintf(rule->szApp, sizeof rule->szApp, "%s", app);
      const bool allowed = uid == 1026 && strcmp(app, "files") == 0;
      KLIBCSzListPush(allowed ? &rule->pAllowIP : &rule->pDenyIP, "0.0.0.0");
      ASSERT_EQ(KLIBCDListAppend(list, rule), 0);
      KLIBAppPrivRuleFree(rule);
    }
  }
  ASSERT_EQ(KLIBAppPrivRuleSet(list), 0);
  KLIBCDListFree(list);
}

TEST_F(ConfigRoundTrip, OlderFormatsOntoAFreshUnit) {
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    Accounts();
    AddShare("docs", "alice,@staff", "bob", 0, "Documents");
    AddShare("media", "", "@staff", 0, "");
    Quotas();
    OldUnitAppPrivileges();
    const UnitFiles first = Snapshot();

    CleanUnit();
    MakeDirs("/tmp/old/backup");
    WriteFile("/tmp/old/backup/configbackup", OldSettingsFile());
    std::string upload = "/tmp/old/backup/configbackup";
    if (format == 2) {
      int status = -1;
      RunOutput({"/usr/bin/sqlite3", "/tmp/old/backup/_Korr_UserBkp.db",
                 "CREATE TABLE user_id_tb (name TEXT, uid INTEGER, gid INTEGER);"
                 "CREATE TABLE group_id_tb (name TEXT, gid INTEGER);"
                 "CREATE TABLE user_app_privilege_tb (username TEXT, appname TEXT);"
                 "INSERT INTO user_id_tb VALUES('alice', 1026, 100);"
                 "INSERT INTO user_id_tb VALUES('bob', 1027, 100);"
                 "INSERT INTO group_id_tb VALUES('staff', 1040);"
                 "INSERT INTO user_app_privilege_tb VALUES('alice', 'files');"},
                &status);
      ASSERT_EQ(status, 0);
      RunOutput({"/bin/tar", "-czf", "/tmp/old.bvs", "-C", "/tmp/old", "backup"}, &status);
      ASSERT_EQ(status, 0);
      upload = "/tmp/old.bvs";
    }
    Restore(upload, "confbkp_v" + std::to_string(format));
    std::vector<Difference> differences;
    if (format == 1) {
      // Without the user database a new group takes the next free gid.
      differences.push_back({"/etc/group", "staff:x:1040:", "staff:x:1024:"});
    }
    ExpectSameUnit(first, Snapshot(), differences);
    CleanUnit();
  }
}

}  // namespace
