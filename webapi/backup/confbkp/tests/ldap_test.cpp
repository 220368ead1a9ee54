// The LDAP client settings: through a store and back, the stored profile's
// filters and maps, SMB support after a bind, stored texts that must not
// reach nslcd.conf, failures of the bind and of the store, and the
// renderer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/option_tree.h"
#include "korr/encoding.h"
#include "platform/ldap.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// Bind password of the live client. Several tests require that this plain text never appears in
// store rows or syslog records, so it has to be distinctive enough not to occur by chance.
constexpr char kBindPassword[] = "Bind-pw 42";

// A live client bound with a customised profile.
constexpr char kBoundConf[] =
    "# client settings\n"
    "uri ldaps://ldap.example.lan\n"
    "base dc=example,dc=lan\n"
    "ssl ssl\n"
    "binddn cn=admin,dc=example,dc=lan\n"
    "uidmap_min 10000\n"
    "uidmap_max 20000\n"
    "gidmap_min 0\n"
    "gidmap_max 0\n"
    "profile customized\n"
    "filter passwd (objectClass=person)\n"
    "map passwd uid sAMAccountName\n"
    "map group member uniqueMember\n";

std::vector<std::string> SortedFrom(const std::vector<std::string> &lines, size_t from) {
  std::vector<std::string> tail(lines.begin() + static_cast<long>(from), lines.end());
  std::sort(tail.begin(), tail.end());
  return tail;
}

// Fixture for the LDAP routines. BindLive and Unbound switch the client state files, ExportLdap
// and LdapStore produce the store handles, and State reads back what an import left behind.
class LdapTest : public ServiceTest {
 protected:
  // Appends four event texts so the tests can match logged messages by their text. It then writes
  // the standard template and the domino profile that imports read: standard gives
  // (objectClass=posixAccount)/uid and domino gives (objectClass=dominoPerson)/shortName, as the
  // profile test expects.
  void SetUp() override {
    ServiceTest::SetUp();
    std::string events = ReadFile("/usr/korr/korrsdk/texts/enu/events");
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              events +
                  "12100117=\"Restoring the domain failed\"\n"
                  "12100118=\"Restoring the workgroup failed\"\n"
                  "12100119=\"Restoring the LDAP client failed\"\n"
                  "12100123=\"Binding the LDAP server failed\"\n");
    WriteFile("/usr/korr/etc.defaults/nslcd.conf.template",
              "filter passwd (objectClass=posixAccount)\nmap passwd uid uid\n");
    WriteFile("/usr/korr/etc/nslcd.profile/domino",
              "filter passwd (objectClass=dominoPerson)\nmap passwd uid shortName\n");
  }

  // Puts the unit in a bound state with three files: kBoundConf as nslcd.conf, the password plus a
  // newline in a 0600 secret file, and a client state of bound with pam SMB support. Export reads
  // all three.
  static void BindLive() {
    WriteFile(KORR_LDAP_NSLCD_CONF, kBoundConf);
    WriteFile(KORR_LDAP_SECRET_FILE, std::string(kBindPassword) + "\n", 0600);
    WriteFile(KORR_LDAP_CLIENT_STATE, "bound=\"yes\"\nsmb_support=\"pam\"\n");
  }

  // Removes all three client files so an import starts unbound; State() then returns "".
  static void Unbound() {
    unlink(KORR_LDAP_NSLCD_CONF);
    unlink(KORR_LDAP_SECRET_FILE);
    unlink(KORR_LDAP_CLIENT_STATE);
  }

  // The LDAP routines under the combined row's id.
  Handle ExportLdap() {
    // Clears any earlier output so each export writes its own file.
    unlink("/tmp/out.bvs");
    // One export/import pair under the combined row's id. The table ends with an all-null row, as
    // every table passed to ConfBkpExportRun in these tests does.
    const ConfbkpRoutine rows[] = {
        {"workgroup_domain_ldap", "confbackup:confbkp_domain_ldap", KORRConfbkpLDAPExport,
         KORRConfbkpLDAPImport, 0x1210012B},
        {nullptr, nullptr, nullptr, nullptr, 0},
    };
    EXPECT_EQ(ConfBkpExportRun("/tmp/out.bvs", rows), 0);
    return Open({"workgroup_domain_ldap"});
  }

  // A store of the given LDAP rows (key, value).
  Handle LdapStore(const std::vector<std::pair<std::string, std::string>> &rows) {
    // One INSERT per row, built by plain concatenation, so keys and values passed here must not
    // contain a single quote; values that need quoting go through SQLCmdAlloc instead.
    std::string sql;
    for (const auto &[key, value] : rows) {
      sql += "INSERT INTO confbkp_config_tb VALUES('" + key + "','" + value + "');";
    }
    return StoreWith(sql);
  }

  // Fourteen rows of a bound backup. Tests overwrite rows[0] (LDAP enable) and rows[1] (CIFS flag)
  // by index, so this order matters. The values differ from kBoundConf (tls, gid range 5000-6000),
  // so a restore shows which source won. The password is stored scrambled, and a query must give
  // back kBindPassword.
  static std::vector<std::pair<std::string, std::string>> BoundRows(const std::string &profile) {
    char scrambled[1369] = "";
    KLIBCryptSzEncrypt(kBindPassword, scrambled, sizeof scrambled);
    return {{"LDAP_isEnableLDAP", "1"},
            {"LDAP_isEnableCIFSsp", "0"},
            {"LDAP_szServerAddr", "ldap.example.lan"},
            {"LDAP_szEncrypt", "tls"},
            {"LDAP_szBaseDN", "dc=example,dc=lan"},
            {"LDAP_szBindDN", "cn=admin,dc=example,dc=lan"},
            {"LDAP_szPasswd", scrambled},
            {"LDAP_szProfile", profile},
            {"LDAP_szUidmapMin", "0"},
            {"LDAP_szUidmapMax", "0"},
            {"LDAP_szGidmapMin", "5000"},
            {"LDAP_szGidmapMax", "6000"},
            {"LDAPFILTER_passwd", "(objectClass=stored)"},
            {"LDAPMAP_passwd uid", "storedUid"}};
  }

  // Returns "" when the state file is absent, which the tests read as "this import did not bind".
  static std::string State() {
    return PathExists(KORR_LDAP_CLIENT_STATE) ? ReadFile(KORR_LDAP_CLIENT_STATE) : "";
  }
};

TEST_F(LdapTest, BoundSettingsTravelThroughAStoreAndBack) {
  BindLive();
  SyslogListener syslog;
  Handle handle = ExportLdap();
  ASSERT_NE(handle, nullptr);
  std::string rows = StoreRows("confbkp_config_tb");
  // The plain password must not appear anywhere in the stored rows.
  EXPECT_EQ(rows.find(kBindPassword), std::string::npos);
  std::vector<std::string> lines = Lines(rows);
  // Fifteen rows: twelve fixed rows plus the one filter and two maps from kBoundConf.
  ASSERT_EQ(lines.size(), 15u) << rows;
  // The CIFS flag is 1 because the live state has smb_support "pam", and the encryption is "ssl"
  // from the "ssl ssl" line of the conf.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"LDAP_isEnableLDAP|1", "LDAP_isEnableCIFSsp|1",
                                      "LDAP_szServerAddr|ldap.example.lan", "LDAP_szEncrypt|ssl",
                                      "LDAP_szBaseDN|dc=example,dc=lan",
                                      "LDAP_szBindDN|cn=admin,dc=example,dc=lan"}));
  // Row 6 holds the password; its value is everything after the first '|', and it must decrypt to
  // the plain password.
  std::string scrambled = lines[6].substr(lines[6].find('|') + 1);
  char plain[1024] = "";
  ASSERT_NE(KLIBCryptSzDecrypt(scrambled.c_str(), plain, sizeof plain), nullptr);
  EXPECT_STREQ(plain, kBindPassword);
  // The profile and the four idmap bounds come straight from the live nslcd.conf.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 12),
            (std::vector<std::string>{"LDAP_szProfile|customized", "LDAP_szUidmapMin|10000",
                                      "LDAP_szUidmapMax|20000", "LDAP_szGidmapMin|0",
                                      "LDAP_szGidmapMax|0"}));
  EXPECT_EQ(SortedFrom(lines, 12),
            (std::vector<std::string>{"LDAPFILTER_passwd|(objectClass=person)",
                                      "LDAPMAP_group member|uniqueMember",
                                      "LDAPMAP_passwd uid|sAMAccountName"}));

  // A second unit, never bound.
  Unbound();
  // A conf with its own uidmap_min and an old filter, to show how the import merges into an
  // existing file.
  WriteFile(KORR_LDAP_NSLCD_CONF, "# defaults\nuidmap_min 1\nfilter passwd (old)\n");
  ASSERT_EQ(KORRConfbkpLDAPImport(handle.get()), 0);
  // Trace of the merge: the comment line stays first, "uidmap_min 1" becomes "uidmap_min 10000",
  // "filter passwd (old)" gives way to the stored filter, and the uri, base, binddn and ssl lines
  // are appended at the end.
  EXPECT_EQ(ReadFile(KORR_LDAP_NSLCD_CONF),
            "# defaults\nuidmap_min 10000\nuidmap_max 20000\ngidmap_min 0\ngidmap_max 0\n"
            "profile customized\nfilter passwd (objectClass=person)\n"
            "map group member uniqueMember\nmap passwd uid sAMAccountName\n"
            "uri ldaps://ldap.example.lan\nbase dc=example,dc=lan\n"
            "binddn cn=admin,dc=example,dc=lan\nssl ssl\n");
  // The secret file is restored as the plain password plus a newline.
  EXPECT_EQ(ReadFile(KORR_LDAP_SECRET_FILE), std::string(kBindPassword) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(KORR_LDAP_SECRET_FILE, &st), 0);
  // Only the permission bits are compared, and they must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(State(), "bound=\"yes\"\nsmb_support=\"pam\"\n");
  // The second unit exports what the first did.
  handle.reset();
  Handle again = ExportLdap();
  ASSERT_NE(again, nullptr);
  std::vector<std::string> lines_again = Lines(StoreRows("confbkp_config_tb"));
  ASSERT_EQ(lines_again.size(), 15u);
  // The other fourteen rows must then match regardless of order.
  lines_again[6] = lines[6] = "";  // scrambled afresh
  EXPECT_EQ(SortedFrom(lines_again, 0), SortedFrom(lines, 0));

  // No syslog record from the export or the import may hold the password, plain or scrambled.
  for (const std::string &record : syslog.Records()) {
    EXPECT_EQ(record.find(kBindPassword), std::string::npos) << record;
    EXPECT_EQ(record.find(scrambled), std::string::npos) << record;
  }
}

TEST_F(LdapTest, WithoutNslcdConfLdapIsSavedOff) {
  // Without nslcd.conf, the export saves twelve rows with LDAP off, empty texts, "no" encryption
  // and zero idmap bounds, and no filter or map rows.
  Unbound();
  Handle handle = ExportLdap();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "LDAP_isEnableLDAP|0\nLDAP_isEnableCIFSsp|0\nLDAP_szServerAddr|\nLDAP_szEncrypt|no\n"
            "LDAP_szBaseDN|\nLDAP_szBindDN|\nLDAP_szPasswd|\nLDAP_szProfile|\n"
            "LDAP_szUidmapMin|0\nLDAP_szUidmapMax|0\nLDAP_szGidmapMin|0\nLDAP_szGidmapMax|0\n");

  // Restored onto a bound unit, it unbinds and leaves nslcd.conf alone.
  BindLive();
  // The check accepts a backup that has LDAP off.
  EXPECT_EQ(CheckBkpLdap(handle.get()), 0);
  // Restored onto a bound unit, the off backup unbinds: the state becomes no/off and the secret
  // goes away, but nslcd.conf keeps its bound contents and no bind is attempted.
  ASSERT_EQ(KORRConfbkpLDAPImport(handle.get()), 0);
  EXPECT_EQ(State(), "bound=\"no\"\nsmb_support=\"off\"\n");
  EXPECT_FALSE(PathExists(KORR_LDAP_SECRET_FILE));
  EXPECT_EQ(ReadFile(KORR_LDAP_NSLCD_CONF), kBoundConf);
  EXPECT_EQ(Calls("KORRLDAPBind").size(), 0u);

  // With unbinding made to fail, the same import returns -1 and logs the failing call.
  SetFailure("KORRLDAPUnBind", true);
  SyslogListener syslog;
  EXPECT_EQ(KORRConfbkpLDAPImport(handle.get()), -1);
  EXPECT_TRUE(syslog.Contains("Fail to KORRLDAPUnBind"));
}

TEST_F(LdapTest, LiveStateThatCannotBeReadFailsTheExport) {
  BindLive();
  // Each of the five readers fails in turn and must fail the export with "Fail to get info!". Each
  // is reset before the next, so only one fails at a time.
  for (const char *function :
       {"KORRLDAPIsBinded", "KORRLDAPIsSMBSupportEnable", "KORRLDAPSecretGet",
        "KORRLDAPInfoGetFromConf", "KORRLDAPNslcdProfileGet"}) {
    SetFailure(function, true);
    SyslogListener syslog;
    unlink("/tmp/out.bvs");
    // Export only, so the row has no import routine.
    const ConfbkpRoutine rows[] = {
        {"x", "x", KORRConfbkpLDAPExport, nullptr, 0},
        {nullptr, nullptr, nullptr, nullptr, 0},
    };
    EXPECT_NE(ConfBkpExportRun("/tmp/out.bvs", rows), 0) << function;
    EXPECT_TRUE(syslog.Contains("Fail to get info!")) << function;
    SetFailure(function, false);
  }
  // Not bound, a missing password is saved empty.
  WriteFile(KORR_LDAP_CLIENT_STATE, "bound=\"no\"\nsmb_support=\"off\"\n");
  unlink(KORR_LDAP_SECRET_FILE);
  Handle handle = ExportLdap();
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(StoreRows("confbkp_config_tb").find("LDAP_szPasswd|\n"), std::string::npos);
}

TEST_F(LdapTest, StoredProfileChoosesWhereFiltersAndMapsComeFrom) {
  // `profile` is the profile the query reports; `filter` and `map` are the passwd values it must
  // yield.
  struct Case {
    const char *stored;  // nullptr: no profile row
    const char *profile;
    const char *filter;
    const char *map;
  } const cases[] = {
      {"standard", "standard", "(objectClass=posixAccount)", "uid"},
      {"", "standard", "(objectClass=posixAccount)", "uid"},
      {nullptr, "standard", "(objectClass=posixAccount)", "uid"},
      {"domino", "domino", "(objectClass=dominoPerson)", "shortName"},
      {"customized", "customized", "(objectClass=stored)", "storedUid"},
      {"site-own", "customized", "(objectClass=stored)", "storedUid"},
  };
  // Traces: a "" or missing profile row becomes standard from the template; "domino" reads the
  // domino profile file; "customized" and an unknown name such as "site-own" become customized and
  // use the stored rows. A filter count of 1 shows that the stored filter is not added to a
  // template's filter.
  for (const Case &c : cases) {
    auto rows = BoundRows(c.stored != nullptr ? c.stored : "");
    if (c.stored == nullptr) {
      // std::erase_if drops the profile row entirely, unlike the "" case, which keeps it empty.
      std::erase_if(rows, [](const auto &row) { return row.first == "LDAP_szProfile"; });
    }
    Handle handle = LdapStore(rows);
    ASSERT_NE(handle, nullptr);
    ConfbkpLdapInfo info{};
    ASSERT_EQ(KORRConfbkpLDAPQuery(handle.get(), &info), 0) << c.profile;
    EXPECT_STREQ(info.szProfile, c.profile);
    EXPECT_STREQ(KLIBCSzHashGetValue(info.Filter, "passwd"), c.filter) << c.profile;
    EXPECT_STREQ(KLIBCSzHashGetValue(info.Map, "passwd uid"), c.map) << c.profile;
    EXPECT_EQ(KLIBCSzHashPairNum(info.Filter), 1);
    EXPECT_STREQ(info.szPasswd, kBindPassword);
    // The query's tables and strings are released on each pass before the next case.
    KORRConfbkpLDAPDestory(&info);
  }
}

TEST_F(LdapTest, SmbSupportFollowsTheStoredFlagAndTheServerType) {
  // A flag of "0" gives off whatever the server type. A flag of "1" gives ldapsam only with server
  // type "1"; types "0" and "2" or a missing type file give pam.
  struct Case {
    const char *smb;
    const char *serverType;  // nullptr: no type file
    const char *mode;
  } const cases[] = {
      {"0", "1", "off"}, {"1", "1", "ldapsam"}, {"1", "0", "pam"},
      {"1", "2", "pam"}, {"1", nullptr, "pam"},
  };
  for (const Case &c : cases) {
    Unbound();
    auto rows = BoundRows("standard");
    // rows[1] is LDAP_isEnableCIFSsp.
    rows[1].second = c.smb;
    Handle handle = LdapStore(rows);
    ASSERT_NE(handle, nullptr);
    if (c.serverType != nullptr) {
      WriteFile(KORR_LDAP_SERVER_TYPE_FILE, c.serverType);
    } else {
      unlink(KORR_LDAP_SERVER_TYPE_FILE);
    }
    ASSERT_EQ(KORRConfbkpLDAPImport(handle.get()), 0) << c.mode;
    EXPECT_EQ(State(), std::string("bound=\"yes\"\nsmb_support=\"") + c.mode + "\"\n");
  }
}

TEST_F(LdapTest, StoredTextsThatWouldBreakNslcdConfAreRefused) {
  // Each case stores one value or key holding a newline, CR or DEL. Bind fields are refused by
  // KORRLDAPClientCheckBindInfo; filter and map texts are refused when the profile is set, with a
  // logged code starting 0x0D00.
  struct Case {
    const char *key;
    const char *value;
    const char *failure;
  } const cases[] = {
      {"LDAP_szServerAddr", "evil\nuri ldap://other", "Fail to KORRLDAPClientCheckBindInfo"},
      {"LDAP_szBaseDN", "dc=a\nbinddn cn=x", "Fail to KORRLDAPClientCheckBindInfo"},
      {"LDAP_szBindDN", "cn=a\x7f", "Fail to KORRLDAPClientCheckBindInfo"},
      {"LDAP_szEncrypt", "no\nssl yes", "Fail to KORRLDAPClientCheckBindInfo"},
      {"LDAPFILTER_passwd", "(a)\nuri ldap://other", "Failed to set profile [0x0D00"},
      {"LDAPMAP_passwd uid", "x\ry", "Failed to set profile [0x0D00"},
      {"LDAPMAP_passwd\nuri", "x", "Failed to set profile [0x0D00"},
  };
  for (const Case &c : cases) {
    Unbound();
    // A minimal conf, so any injected "uri" or "other" text would be visible.
    WriteFile(KORR_LDAP_NSLCD_CONF, "uidmap_min 1\n");
    auto rows = BoundRows("customized");
    // Removes the original row for the key, so the inserted text is the only one. The key
    // containing a newline matches nothing, so "LDAPMAP_passwd uid" stays.
    std::erase_if(rows, [&](const auto &row) { return row.first == c.key; });
    Handle handle = LdapStore(rows);
    ASSERT_NE(handle, nullptr);
    // The control characters go in through SQLCmdAlloc's %q formatting rather than LdapStore's
    // concatenation; the command is freed after it runs.
    char *sql = SQLCmdAlloc("INSERT INTO confbkp_config_tb VALUES('%q','%q');", c.key, c.value);
    ASSERT_EQ(SQLCmdExec(handle.get(), sql, nullptr), 0);
    SQLCmdFree(sql);
    SyslogListener syslog;
    EXPECT_EQ(KORRConfbkpLDAPImport(handle.get()), -1) << c.key;
    EXPECT_TRUE(syslog.Contains(c.failure)) << c.key;
    EXPECT_TRUE(syslog.Contains("Fail to LDAPSetBind")) << c.key;
    // Whatever step refused the text, nslcd.conf gains no uri line and nothing from the injected
    // text.
    std::string conf = ReadFile(KORR_LDAP_NSLCD_CONF);
    EXPECT_EQ(conf.find("other"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("uri"), std::string::npos) << conf;
    EXPECT_EQ(State(), "") << c.key;  // not bound
  }
}

TEST_F(LdapTest, AFailedBindKeepsTheRestoredMapsAndIsLogged) {
  // With the bind failing, the import returns -1 and logs both the call and the administrator
  // event text.
  Unbound();
  Handle handle = LdapStore(BoundRows("customized"));
  ASSERT_NE(handle, nullptr);
  SetFailure("KORRLDAPBind", true);
  SyslogListener syslog;
  EXPECT_EQ(KORRConfbkpLDAPImport(handle.get()), -1);
  EXPECT_TRUE(syslog.Contains("Fail to KORRLDAPBind"));
  EXPECT_TRUE(syslog.Contains("Binding the LDAP server failed"));
  // The idmap bounds, profile, filter and map are still written; uri, base, binddn and ssl are
  // not.
  EXPECT_EQ(ReadFile(KORR_LDAP_NSLCD_CONF),
            "uidmap_min 0\nuidmap_max 0\ngidmap_min 5000\ngidmap_max 6000\nprofile customized\n"
            "filter passwd (objectClass=stored)\nmap passwd uid storedUid\n");
  EXPECT_EQ(State(), "");
  EXPECT_EQ(Calls("KORRLDAPSetSMBSupportDisable").size(), 0u);
  // Exactly one bind, with the arguments logged tab-separated: encryption, server, base DN, bind
  // DN.
  EXPECT_EQ(Calls("KORRLDAPBind"),
            (std::vector<std::string>{
                "tls\tldap.example.lan\tdc=example,dc=lan\tcn=admin,dc=example,dc=lan"}));

  // A request the client finds incomplete stops before nslcd.conf.
  SetFailure("KORRLDAPBind", false);
  // Removed first, so any write by the refused import would recreate the file.
  unlink(KORR_LDAP_NSLCD_CONF);
  SetFailure("KORRLDAPClientCheckBindInfo", true);
  EXPECT_EQ(KORRConfbkpLDAPImport(handle.get()), -1);
  EXPECT_FALSE(PathExists(KORR_LDAP_NSLCD_CONF));
}

TEST_F(LdapTest, AFailedInsertLogsThePasswordMasked) {
  BindLive();
  // The trigger aborts only the insert of the password row, so the export fails partway through.
  Handle handle = StoreWith(
      "CREATE TRIGGER refuse BEFORE INSERT ON confbkp_config_tb WHEN NEW.key='LDAP_szPasswd' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  EXPECT_EQ(KORRConfbkpLDAPExport(handle.get()), -1);
  EXPECT_TRUE(syslog.Contains("Fail to KORRConfbkpLDAPInsertDb!"));
  bool logged = false;
  for (const std::string &record : syslog.Records()) {
    EXPECT_EQ(record.find(kBindPassword), std::string::npos) << record;
    // The failed command is logged with both key and value masked as ***.
    if (record.find("Cann't exec cmd: insert into confbkp_config_tb values('***','***')") !=
        std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(LdapTest, RendererShowsTheDirectoryWhenEnabled) {
  // "site-own" is rendered as the customized profile, and rows[1] turns SMB support on.
  auto rows = BoundRows("site-own");
  rows[1].second = "1";
  Handle handle = LdapStore(rows);
  ASSERT_NE(handle, nullptr);
  // The node writes into `children` through its address, so reassigning `children` below keeps the
  // node writing into the same object.
  Json::Value children(Json::arrayValue);
  KORR::Backup::ServiceNode node(&children);
  ASSERT_EQ(KORR::Backup::KORRConfbkpLdapList(handle.get(), node), 0);
  Json::Value expected;
  Json::Reader().parse(R"([
    {"type": "info", "text": "ldap:enable_ldap_client", "value_multi": "common:enabled"},
    {"type": "info", "text": "ldap:ldap_server", "value": "ldap.example.lan"},
    {"type": "info", "text": "ldap:security_type", "value": "tls"},
    {"type": "info", "text": "ldap:base_dn", "value": "dc=example,dc=lan"},
    {"type": "info", "text": "ldap:profile_title", "value_multi": "ldap:profile_customized"},
    {"type": "info", "text": "ldap:smb_support", "value_multi": "common:enabled"},
    {"type": "info", "text": "ldap:idmap_support", "value_multi": "common:enabled"}
  ])",
                       expected);
  EXPECT_EQ(children, expected);

  // With LDAP off, only the enable item is rendered, as disabled.
  rows[0].second = "0";
  handle = LdapStore(rows);
  children = Json::Value(Json::arrayValue);
  ASSERT_EQ(KORR::Backup::KORRConfbkpLdapList(handle.get(), node), 0);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["value_multi"], "common:disabled");

  // Without the table the query fails, and the renderer returns -1 and logs that failure.
  handle = StoreWith("DROP TABLE confbkp_config_tb;");
  SyslogListener syslog;
  EXPECT_EQ(KORR::Backup::KORRConfbkpLdapList(handle.get(), node), -1);
  EXPECT_TRUE(syslog.Contains("KORRConfbkpLDAPQuery() failed"));
}

// ---- The row "workgroup_domain_ldap": domain and LDAP in a safe order ---------------

class DomainLdapTest : public LdapTest {
 protected:
  // Writes a workgroup smb.conf and an empty call-sequence file, so each test sees only its own
  // directory calls.
  void SetUp() override {
    LdapTest::SetUp();
    WriteFile(KORR_SMB_CONF, kWorkgroupSmb);
    WriteFile(korr::platform::kCallSequence, "");
  }

  // The directory calls in the order they were made.
  static std::vector<std::string> Sequence() {
    // Keeps only the four bind, unbind and workgroup calls, in the order they were recorded.
    std::vector<std::string> calls;
    for (const std::string &name : Lines(ReadFile(korr::platform::kCallSequence))) {
      if (name == "KORRLDAPBind" || name == "KORRLDAPUnBind" || name == "KORRWorkgroupSet" ||
          name == "KORRWinsSetSectionKey") {
        calls.push_back(name);
      }
    }
    return calls;
  }

  // A store of a workgroup or domain backup and of the LDAP rows.
  Handle CombinedStore(bool domain, bool ldap) {
    // rows[0] switches LDAP on or off. In the workgroup case the scrambled domain password is of
    // an empty text and the name is "OFFICE".
    auto rows = BoundRows("standard");
    rows[0].second = ldap ? "1" : "0";
    char scrambled[1369] = "";
    KLIBCryptSzEncrypt(domain ? "domain pw" : "", scrambled, sizeof scrambled);
    rows.insert(rows.end(), {{"Ad_isDomain", domain ? "1" : "0"},
                             {"Ad_Name", domain ? "EXAMPLE.COM" : "OFFICE"},
                             {"Ad_user", domain ? "admin" : ""},
                             {"Ad_passwd", scrambled}});
    return LdapStore(rows);
  }
};

TEST_F(DomainLdapTest, WorkgroupBackupSetsTheWorkgroupBeforeBinding) {
  Unbound();
  Handle handle = CombinedStore(false, true);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Import(handle.get(), "workgroup_domain_ldap"), 0);
  // The workgroup steps come before the bind. SMB support is off because BoundRows stores a CIFS
  // flag of 0.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"KORRWinsSetSectionKey", "KORRWorkgroupSet",
                                                  "KORRLDAPBind"}));
  EXPECT_EQ(State(), "bound=\"yes\"\nsmb_support=\"off\"\n");

  // The same backup with LDAP off unbinds after the workgroup step.
  BindLive();
  handle = CombinedStore(false, false);
  // The sequence is cleared so Sequence() covers this import only.
  WriteFile(korr::platform::kCallSequence, "");
  ASSERT_EQ(Import(handle.get(), "workgroup_domain_ldap"), 0);
  // With LDAP off, the last directory call is the unbind after the workgroup steps.
  EXPECT_EQ(Sequence().back(), "KORRLDAPUnBind");
  EXPECT_EQ(State(), "bound=\"no\"\nsmb_support=\"off\"\n");
}

TEST_F(DomainLdapTest, DomainBackupUnbindsBeforeTheDomainStep) {
  BindLive();
  Handle handle = CombinedStore(true, false);
  ASSERT_NE(handle, nullptr);
  // The domain step fails at its first change: written to the
  // administrator log, the row itself succeeds.
  SetFailure("KORRWinsSetSectionKey", true);
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "workgroup_domain_ldap"), 0);
  // The unbind precedes the failing domain step. The row returns 0, and the failure goes to syslog
  // and the event text.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"KORRLDAPUnBind", "KORRWinsSetSectionKey"}));
  EXPECT_TRUE(syslog.Contains("Failed to KORRConfbkpADImport!"));
  EXPECT_TRUE(syslog.Contains("Restoring the domain failed"));
  EXPECT_EQ(State(), "bound=\"no\"\nsmb_support=\"off\"\n");
}

TEST_F(DomainLdapTest, BackupHoldingADomainAndLdapChangesNothing) {
  BindLive();
  // Domain and LDAP both enabled: the row returns -1 before any directory call, leaving nslcd.conf
  // and smb.conf as they were.
  Handle handle = CombinedStore(true, true);
  ASSERT_NE(handle, nullptr);
  SyslogListener syslog;
  EXPECT_EQ(Import(handle.get(), "workgroup_domain_ldap"), -1);
  EXPECT_TRUE(syslog.Contains("Wrong conf with doamin=[1], ldap=[1]"));
  EXPECT_EQ(Sequence(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(KORR_LDAP_NSLCD_CONF), kBoundConf);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), kWorkgroupSmb);
}

TEST_F(DomainLdapTest, StepFailuresGoToTheAdministratorLog) {
  // A failed bind: logged, the row still succeeds.
  Unbound();
  Handle handle = CombinedStore(false, true);
  ASSERT_NE(handle, nullptr);
  // A failed bind inside the combined row returns 0, logging both the routine failure and the
  // event text.
  SetFailure("KORRLDAPBind", true);
  {
    SyslogListener syslog;
    EXPECT_EQ(Import(handle.get(), "workgroup_domain_ldap"), 0);
    EXPECT_TRUE(syslog.Contains("Failed to KORRConfbkpLDAPImport!"));
    EXPECT_TRUE(syslog.Contains("Restoring the LDAP client failed"));
  }
  SetFailure("KORRLDAPBind", false);

  // A workgroup that cannot be set: logged, LDAP still bound.
  WriteFile(KORR_SMB_CONF, kWorkgroupSmb);
  // The workgroup failure is logged, yet the following LDAP bind still happens.
  SetFailure("KORRWorkgroupSet", true);
  {
    SyslogListener syslog;
    EXPECT_EQ(Import(handle.get(), "workgroup_domain_ldap"), 0);
    EXPECT_TRUE(syslog.Contains("Restoring the workgroup failed"));
    EXPECT_EQ(State(), "bound=\"yes\"\nsmb_support=\"off\"\n");
  }
  SetFailure("KORRWorkgroupSet", false);

  // Domain settings that cannot be read fail the row before LDAP changes.
  Unbound();
  // An unscrambled domain password cannot be read, so the row fails with -1 before any directory
  // call and leaves no client state.
  ASSERT_EQ(SQLCmdExec(handle.get(),
                       "UPDATE confbkp_config_tb SET value='not scrambled' WHERE key='Ad_passwd';",
                       nullptr),
            0);
  WriteFile(korr::platform::kCallSequence, "");
  EXPECT_EQ(Import(handle.get(), "workgroup_domain_ldap"), -1);
  EXPECT_EQ(Sequence(), std::vector<std::string>{});
  EXPECT_EQ(State(), "");

  // Each import entry point returns -1 for a null handle.
  EXPECT_EQ(KORRConfbkpAdLdapImport(nullptr), -1);
  EXPECT_EQ(AdImportStep(nullptr), -1);
  EXPECT_EQ(LdapImportStep(nullptr), -1);
}

}  // namespace
