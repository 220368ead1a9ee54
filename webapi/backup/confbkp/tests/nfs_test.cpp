// The NFS server settings: through a store and back with the ID map and the
// keytab, the defaults of a backup without NFS rows, the renderer, and the
// keytab and ID-map texts an import refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "confbkp/service/confbkp_nfs.h"
#include "korr/service.h"
#include "platform/nfs_conf.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::SyslogListener;

// The export splits this text into the domain, nobody user and group, and method rows, with the
// Static pair in its own table; the restore must write it back byte for byte.
constexpr char kIdmap[] =
    "[General]\nDomain = corp.example\n\n[Mapping]\nNobody-User = nobody\n"
    "Nobody-Group = nogroup\n\n[Translation]\nMethod = static\nGSS-Methods = static\n\n"
    "[Static]\nalice@CORP = alice\n";

class NfsTest : public ServiceTest {
 protected:
  // Each test gets an nfsd config with auto_start "no" before it sets or reads the nfsd run key.
  void SetUp() override {
    ServiceTest::SetUp();
    WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + "nfsd.cfg",
              "{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"nfsd\"]}}\n");
  }

  // The flag decides only whether the support_nfs_kerberos line is written; the tests use it to
  // turn on the keytab archive and the principal node.
  static void Kerberos(bool supported) {
    WriteFile("/etc.defaults/korrinfo.conf",
              std::string("support_quota=\"yes\"\nmaxaccounts=\"100\"\nmaxgroups=\"100\"\n") +
                  (supported ? "support_nfs_kerberos=\"yes\"\n" : ""));
  }

  // Every value differs from the defaults that an empty store gives (8192 sizes, v4 off, default
  // Unix on), so a round trip shows that each one travels.
  static void DeviceSettings() {
    KORR_NFS_CONF conf{};
    conf.readSize = 32768;
    conf.writeSize = 16384;
    snprintf(conf.szPrincipal, sizeof conf.szPrincipal, "nfs/nas.corp@CORP");
    conf.v4Enable = 1;
    conf.unixPriEnable = 0;
    conf.statdPort = 4000;
    conf.nlmPort = 4001;
    conf.customPortEnable = 1;
    ASSERT_EQ(KORRNFSConfSet(&conf), 0);
    ASSERT_EQ(KLIBServicecfgRunKeySet("nfsd", 1), 0);
    WriteFile("/etc/idmapd.conf", kIdmap);
  }

  static Json::Value NfsNode(_tag_korr_confbkp *handle) {
    Json::Value children(Json::arrayValue);
    KORR::Backup::ServiceNode node(&children);
    EXPECT_EQ(KORR::Backup::KORRConfbkpNFSList(handle, node), 0);
    return children;
  }
};

TEST_F(NfsTest, SettingsTravelThroughAStoreAndBackWithTheKeytab) {
  Kerberos(true);
  DeviceSettings();
  MakeDirs("/etc/nfs");
  // The keytab is written with mode 0600 and must come back from the restore with exactly these
  // bytes.
  WriteFile(KORR_NFS_KEYTAB, std::string("\x05\x02keytab", 8), 0600);
  Handle handle = ExportAndOpen({"nfs"});
  ASSERT_NE(handle, nullptr);
  // Fourteen config rows; the Static mapping goes to its own table, and the keytab is archived as
  // nfsBackupInfo in the restore folder.
  EXPECT_EQ(StoreRows("confbkp_config_tb"),
            "NFS_isEnableNFS|1\nNFS_ReadSize|32768\nNFS_WriteSize|16384\n"
            "NFS_Principal|nfs/nas.corp@CORP\nNFS_V4Enable|1\nNFS_DefUnixEnable|0\n"
            "NFS_CustomPortEnable|1\nNFS_StatdPort|4000\nNFS_NlmPort|4001\n"
            "NFS_Domain|corp.example\nNFS_NobodyUser|nobody\nNFS_NobodyGroup|nogroup\n"
            "NFS_MapMethod|static\nNFS_GSSMapMethod|static\n");
  EXPECT_EQ(StoreRows("confbkp_nfs_idmap_tb"), "alice@CORP|alice\n");
  EXPECT_TRUE(PathExists("/tmp/restore/ConfigBkp/nfsBackupInfo"));

  // The device loses everything; the restore brings it back, the principal
  // excepted, which goes back empty.
  unlink(KORR_NFS_KEYTAB);
  unlink(KORR_NFS_CONF_FILE);
  unlink("/etc/idmapd.conf");
  ASSERT_EQ(KLIBServicecfgRunKeySet("nfsd", 2), 0);
  ASSERT_EQ(Import(handle.get(), "nfs"), 0);
  EXPECT_EQ(KLIBServiceIsEnabled("nfsd"), 1);
  KORR_NFS_CONF conf{};
  ASSERT_EQ(KORRNFSConfGet(&conf), 0);
  EXPECT_EQ(conf.readSize, 32768);
  EXPECT_EQ(conf.writeSize, 16384);
  EXPECT_EQ(conf.v4Enable, 1);
  EXPECT_EQ(conf.unixPriEnable, 0);
  EXPECT_EQ(conf.statdPort, 4000);
  EXPECT_EQ(conf.nlmPort, 4001);
  EXPECT_EQ(conf.customPortEnable, 1);
  // The principal is restored empty, although the store holds it and the renderer still shows it.
  EXPECT_STREQ(conf.szPrincipal, "");
  EXPECT_EQ(ReadFile("/etc/idmapd.conf"), kIdmap);
  EXPECT_EQ(ReadFile(KORR_NFS_KEYTAB), std::string("\x05\x02keytab", 8));
  // The unpacked keytab does not stay beside the store.
  EXPECT_EQ(RunOutput({"/bin/ls", "/tmp/restore/ConfigBkp"}).find("nfskeytab"), std::string::npos);

  // Ten nodes; the sizes show as KB strings, and the principal node is last, taken from the store.
  EXPECT_EQ(NfsNode(handle.get()),
            Parsed(R"([{"type":"info","text":"nfs:nfs_enable","value_multi":"common:enabled"},
      {"type":"info","text":"nfs:nfs_enable_version_4","value_multi":"common:enabled"},
      {"type":"info","text":"nfs:nfs_v4_domain","value":"corp.example"},
      {"type":"info","text":"common:apply_default_umask","value_multi":"common:disabled"},
      {"type":"info","text":"nfs:nfs_custom_port","value_multi":"common:enabled"},
      {"type":"info","text":"nfs:nfs_statd_port","value":4000},
      {"type":"info","text":"nfs:nfs_nlm_port","value":4001},
      {"type":"info","text":"nfs:nfs_prefer_read_size","value":"32KB"},
      {"type":"info","text":"nfs:nfs_prefer_write_size","value":"16KB"},
      {"type":"info","text":"nfs:nfs_krb5_principal","value":"nfs/nas.corp@CORP"}])"));
}

TEST_F(NfsTest, WithoutKerberosNoKeytabTravelsAndNoPrincipalShows) {
  Kerberos(false);
  DeviceSettings();
  MakeDirs("/etc/nfs");
  WriteFile(KORR_NFS_KEYTAB, "keytab", 0600);
  Handle handle = ExportAndOpen({"nfs"});
  ASSERT_NE(handle, nullptr);
  // Without Kerberos support no keytab archive is written, so the import neither removes nor
  // imports a keytab, and the file on the unit stays.
  EXPECT_FALSE(PathExists("/tmp/restore/ConfigBkp/nfsBackupInfo"));
  ASSERT_EQ(Import(handle.get(), "nfs"), 0);
  EXPECT_TRUE(Calls("KORRNFSKeytabRemove").empty());
  EXPECT_TRUE(Calls("KORRNFSKeytabImport").empty());
  EXPECT_EQ(ReadFile(KORR_NFS_KEYTAB), "keytab");
  Json::Value shown = NfsNode(handle.get());
  // Nine nodes: the principal node drops out, which leaves the write size last.
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[8]["text"], "nfs:nfs_prefer_write_size");
}

TEST_F(NfsTest, KerberosBackupWithoutKeytabRemovesTheInstalledOne) {
  Kerberos(true);
  Handle handle = ExportAndOpen({"nfs"});
  ASSERT_NE(handle, nullptr);
  // With Kerberos support but no keytab on the unit, no archive is written, and the import removes
  // a keytab placed afterwards.
  EXPECT_FALSE(PathExists("/tmp/restore/ConfigBkp/nfsBackupInfo"));
  MakeDirs("/etc/nfs");
  WriteFile(KORR_NFS_KEYTAB, "old", 0600);
  ASSERT_EQ(Import(handle.get(), "nfs"), 0);
  EXPECT_FALSE(PathExists(KORR_NFS_KEYTAB));
}

TEST_F(NfsTest, NoNfsRowsGiveTheDefaults) {
  // An empty statement gives a store with no rows, so every value below is a default from the
  // query.
  Handle handle = StoreWith("");
  ASSERT_NE(handle, nullptr);
  ConfbkpNfsInfo info{};
  ASSERT_EQ(KORRConfbkpNFSQuery(handle.get(), &info), 0);
  EXPECT_EQ(info.ReadSize, 8192);
  EXPECT_EQ(info.WriteSize, 8192);
  EXPECT_EQ(info.V4Enable, 0);
  EXPECT_EQ(info.DefUnixEnable, 1);
  EXPECT_STREQ(info.IdMap->Domain, "");
  EXPECT_STREQ(info.IdMap->NobodyUser, "guest");
  EXPECT_STREQ(info.IdMap->NobodyGroup, "users");
  EXPECT_STREQ(info.IdMap->MapMethod, "nsswitch");
  EXPECT_STREQ(info.IdMap->GSSMapMethod, "static,korrmap");
  // Destory frees the ID map and sets the pointer to null, so IdMap cannot be used after this
  // call.
  EXPECT_EQ(KORRConfbkpNFSDestory(&info), 0);
  EXPECT_EQ(info.IdMap, nullptr);

  // 8192 shows as "8KB"; a size of 1024 shows both sizes as numbers.
  Json::Value shown = NfsNode(handle.get());
  EXPECT_EQ(shown[7]["value"], "8KB");
  EXPECT_EQ(shown[8]["value"], "8KB");
  // Only the read size changes; the write size keeps its 8192 default but now shows as 8192 rather
  // than "8KB".
  Handle small = StoreWith("INSERT INTO confbkp_config_tb VALUES('NFS_ReadSize','1024');");
  ASSERT_NE(small, nullptr);
  shown = NfsNode(small.get());
  EXPECT_EQ(shown[7]["value"], 1024);
  EXPECT_EQ(shown[8]["value"], 8192);
}

TEST_F(NfsTest, AStaticPairWithoutValueIsNotStored) {
  // The pair for bob@CORP has nothing after the equals sign, so only alice's pair reaches the
  // table.
  WriteFile("/etc/idmapd.conf", "[Static]\nbob@CORP =\nalice@CORP = alice\n");
  Handle handle = ExportAndOpen({"nfs"});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(StoreRows("confbkp_nfs_idmap_tb"), "alice@CORP|alice\n");
}

// A crafted backup: a keytab that is a link (out of the folder: the
// archive is not unpacked), texts that would add lines to idmapd.conf, a
// principal with a quote.
TEST_F(NfsTest, CraftedBackupsChangeNothingTheyShouldNot) {
  Kerberos(true);
  // In SQL '' is a quote character, so the stored principal is a'b"c; the domain row lets the test
  // check that the rest of the import still runs.
  Handle handle = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('NFS_Principal','a''b\"c');"
      "INSERT INTO confbkp_config_tb VALUES('NFS_Domain','corp');");
  ASSERT_NE(handle, nullptr);
  MakeDirs("/tmp/link");
  // tar stores the link itself, which points outside /tmp/link; the unpack fails and is logged,
  // the import still returns 0, and the old keytab stays.
  ASSERT_EQ(symlink("/etc/shadow", "/tmp/link/krb5.keytab"), 0);
  int status = -1;
  RunOutput({"/bin/tar", "-C", "/tmp/link", "-czf", "/tmp/restore/ConfigBkp/nfsBackupInfo",
             "krb5.keytab"},
            &status);
  ASSERT_EQ(status, 0);
  MakeDirs("/etc/nfs");
  WriteFile(KORR_NFS_KEYTAB, "old", 0600);
  // The listener is started before the import so that it captures the unpack failure message.
  SyslogListener syslog;
  ASSERT_EQ(Import(handle.get(), "nfs"), 0);
  EXPECT_TRUE(Calls("KORRNFSKeytabImport").empty());
  EXPECT_TRUE(syslog.Contains("unTar /tmp/restore/ConfigBkp/nfsBackupInfo failed."));
  EXPECT_EQ(ReadFile(KORR_NFS_KEYTAB), "old");
  // A link that stays inside unpacks, and is still no keytab.
  ASSERT_EQ(unlink("/tmp/link/krb5.keytab"), 0);
  WriteFile("/tmp/link/key", "key");
  // A relative link to a file packed with it unpacks, but the keytab import refuses it and logs
  // this, and the old keytab still stays.
  ASSERT_EQ(symlink("key", "/tmp/link/krb5.keytab"), 0);
  RunOutput({"/bin/tar", "-C", "/tmp/link", "-czf", "/tmp/restore/ConfigBkp/nfsBackupInfo",
             "krb5.keytab", "key"},
            &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Import(handle.get(), "nfs"), 0);
  EXPECT_TRUE(Calls("KORRNFSKeytabImport").empty());
  EXPECT_TRUE(syslog.Contains("KORRNFSKeytabImport file"));
  EXPECT_EQ(ReadFile(KORR_NFS_KEYTAB), "old");
  // The domain reached idmapd.conf, so the rest of the import ran even though the keytab step
  // failed.
  EXPECT_NE(ReadFile("/etc/idmapd.conf").find("Domain = corp\n"), std::string::npos);

  // A domain with a newline leaves idmapd.conf as it was and fails.
  WriteFile("/etc/idmapd.conf", kIdmap);
  // char(10) adds a newline and then a Static header to the domain, with a root mapping row next
  // to it.
  Handle bad = StoreWith(
      "INSERT INTO confbkp_config_tb VALUES('NFS_Domain','corp' || char(10) || '[Static]');"
      "INSERT INTO confbkp_nfs_idmap_tb VALUES('root@X','root');");
  ASSERT_NE(bad, nullptr);
  // The import fails with -1, and idmapd.conf keeps the text it had before.
  EXPECT_EQ(Import(bad.get(), "nfs"), -1);
  EXPECT_EQ(ReadFile("/etc/idmapd.conf"), kIdmap);
}

}  // namespace
