// Web server and PHP setting updates.
#include <string>

#include "korr/testing/sandbox.h"
#include "update_web.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// Removing the old php.ini must leave a syslog entry that names the routine and reports err: 0.
TEST_F(UpdateTest, OldPhpIniIsRemoved) {
  WriteFile("/usr/korr/etc/php.ini", "x=1\n");
  SyslogListener syslog;
  RunTwice(UpdateUnlinkOldPHPConf, {});
  EXPECT_FALSE(PathExists("/usr/korr/etc/php.ini"));
  EXPECT_TRUE(syslog.Contains("UpdateUnlinkOldPHPConf, err: 0"));
}

constexpr char kOldCrt[] = "/usr/korr/apache/conf/server-ca.crt";
constexpr char kCrt[] = "/usr/korr/etc/ssl/ssl.intercrt/server-ca.crt";

TEST_F(UpdateTest, IntermediateCertificateMovesIntoTheCertificateFolder) {
  // With no old certificate the routine succeeds without creating the target folder.
  RunTwice(UpdateSslInterCrt, {});
  EXPECT_FALSE(PathExists("/usr/korr/etc/ssl/ssl.intercrt")) << "nothing to move";

  // Mode 0640 is set here so the check below proves the move keeps the permission bits.
  WriteFile(kOldCrt, "-----CERT-----\n", 0640);
  RunTwice(UpdateSslInterCrt, {kCrt});
  EXPECT_EQ(ReadFile(kCrt), "-----CERT-----\n");
  EXPECT_EQ(ModeOf(kCrt), 0640u);
  EXPECT_FALSE(PathExists(kOldCrt));
}

// A read-only target folder makes the copy fail: the routine returns -1, the old certificate keeps
// its content and no partial copy is left in the folder.
TEST_F(UpdateTest, IntermediateCertificateCopyThatFailsKeepsTheOldOne) {
  WriteFile(kOldCrt, "-----CERT-----\n");
  MakeDirs("/usr/korr/etc/ssl/ssl.intercrt");
  {
    ReadOnlyFolder readOnly("/usr/korr/etc/ssl/ssl.intercrt");
    EXPECT_EQ(UpdateSslInterCrt(), -1);
  }
  EXPECT_EQ(ReadFile(kOldCrt), "-----CERT-----\n");
  EXPECT_TRUE(ListDir("/usr/korr/etc/ssl/ssl.intercrt").empty());
}

constexpr char kOldUser[] = "/usr/korr/etc/php/user-setting.ini";
constexpr char kOldExt[] = "/usr/korr/etc/php/extension.ini";
constexpr char kUser[] = "/etc/php/conf.d/user-settings.ini";
constexpr char kExt[] = "/etc/php/conf.d/extensions.ini";

TEST_F(UpdateTest, PhpIniFilesMoveAndLoseObsoleteOptions) {
  WriteFile(kOldUser,
            "register_globals = Off\nmemory_limit = 128M\nsafe_mode_exec_dir = /x\n"
            "apc.enabled = 1\n");
  // Of these six extensions only curl survives; apcu and bz2 are appended after it.
  WriteFile(kOldExt,
            "extension = apc.so\nextension = curl.so\nextension = intl.so\nextension = "
            "mysqli.so\nextension = mbstring.so\nextension = eaccelerator.so\n");
  RunTwice(UpdatePhpConfDir, {kUser, kExt});
  EXPECT_EQ(ReadFile(kUser),
            "memory_limit = 128M\napc.enabled = 1\nopcache.enable = 1\nopcache.enable_cli = 1\n");
  EXPECT_EQ(ReadFile(kExt), "extension = curl.so\nextension = apcu.so\nextension = bz2.so\n");
  EXPECT_FALSE(PathExists(kOldUser));
  EXPECT_TRUE(PathExists(kOldExt)) << "the extension file is copied";
}

TEST_F(UpdateTest, PhpIniFilesEdgeCases) {
  // A value that is no number counts as 0.
  WriteFile(kOldUser, "apc.enabled = on\n");
  // An empty extension file is no error: the routine still returns 0.
  WriteFile(kOldExt, "");
  EXPECT_EQ(UpdatePhpConfDir(), 0);
  EXPECT_EQ(ReadFile(kUser), "apc.enabled = on\nopcache.enable = 0\nopcache.enable_cli = 0\n");

  // Neither old file: the move fails.
  korr::testing::ResetSandbox();
  SyslogListener syslog;
  // After the sandbox reset neither old file exists, so moving the user file fails first and is
  // logged by its old path.
  EXPECT_EQ(UpdatePhpConfDir(), -1);
  EXPECT_TRUE(syslog.Contains("failed to move /usr/korr/etc/php/user-setting.ini"));
}

TEST_F(UpdateTest, SiteFilesMoveAndLegacyIncludePathsAreCorrected) {
  const std::string site = "Include /usr/korr/apache/conf/extra/a.conf\n";
  // Only the file with this name gets its Include rewritten; the other file has the same text and
  // is moved unchanged.
  WriteFile("/usr/korr/etc/sites-available/KORR.KBV.web.alt_port1.conf", site);
  WriteFile("/usr/korr/etc/sites-available/other.conf", site);
  RunTwice(UpdateHttpdSitesConf, {});
  // The /usr/korr/apache/ prefix is dropped, leaving the relative path conf/extra/a.conf.
  EXPECT_EQ(ReadFile("/etc/httpd/sites-enabled/KORR.KBV.web.alt_port1.conf"),
            "Include conf/extra/a.conf\n");
  EXPECT_EQ(ReadFile("/etc/httpd/sites-enabled/other.conf"), site);
  EXPECT_TRUE(ListDir("/usr/korr/etc/sites-available").empty());
}

TEST_F(UpdateTest, SiteFilesThatCannotMoveAreReported) {
  WriteFile("/usr/korr/etc/sites-available/a.conf", "x\n");
  MakeDirs("/etc/httpd/sites-enabled");
  {
    ReadOnlyFolder readOnly("/etc/httpd/sites-enabled");
    // The move into a read-only folder fails and returns -1, and the source file stays in place.
    EXPECT_EQ(UpdateHttpdSitesConf(), -1);
  }
  EXPECT_EQ(ReadFile("/usr/korr/etc/sites-available/a.conf"), "x\n");
}

constexpr char kUserSites[] = "/etc/httpd/sites-enabled-user/";

TEST_F(UpdateTest, UserVirtualHostsLosePhpOverrides) {
  const std::string vhost = std::string(kUserSites) + "site.conf";
  WriteFile(vhost,
            "<VirtualHost *:80>\n  php_value upload_max 1G\n  php_admin_flag engine on\n"
            "  #php_flag x on\n</VirtualHost>\n");
  RunTwice(UpdateVhostPhpSettings, {vhost});
  // A '#' goes at the very start of each active php_ line, before its indent; the line that is
  // already commented keeps its single '#'.
  EXPECT_EQ(ReadFile(vhost),
            "<VirtualHost *:80>\n#  php_value upload_max 1G\n#  php_admin_flag engine on\n"
            "  #php_flag x on\n</VirtualHost>\n");
}

TEST_F(UpdateTest, UserVirtualHostsThatCannotBeEditedAreReported) {
  SyslogListener syslog;
  // Before the user sites folder exists the routine fails.
  EXPECT_EQ(UpdateVhostPhpSettings(), -1) << "no folder";
  const std::string vhost = std::string(kUserSites) + "site.conf";
  WriteFile(vhost, "php_value a b\n");
  {
    ReadOnlyFolder readOnly(kUserSites);
    // A read-only folder makes the edit fail; the failure is logged with the file's path and the
    // file keeps its text.
    EXPECT_EQ(UpdateVhostPhpSettings(), -1);
  }
  EXPECT_TRUE(syslog.Contains("Failed to comment php_value in file " + vhost));
  EXPECT_EQ(ReadFile(vhost), "php_value a b\n");
}

TEST_F(UpdateTest, OpenBasedirTemporaryFoldersBecomeTheServicesFolder) {
  struct Case {
    const char *before;
    const char *after;
  } cases[] = {
      {"open_basedir = /var/spool/php:/volume1/web:/tmp\n",
       "open_basedir = /var/services/tmp:/volume1/web\n"},
      {"open_basedir=/volume1/web:/run:/volume2/x\n",
       "open_basedir = /var/services/tmp:/volume1/web:/volume2/x\n"},
      {"open_basedir = /var/services/tmp:/volume1/web:/tmp\n",
       "open_basedir = /var/services/tmp:/volume1/web\n"},
  };
  // Worked cases: /var/spool/php, /tmp and /run are dropped, /var/services/tmp is put first only
  // once, other folders keep their order and the separator is written as ' = '.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before);
    WriteFile(kUser, std::string("memory_limit = 1M\n") + c.before);
    RunTwice(UpdatePhpOpenBasedir, {kUser});
    EXPECT_EQ(ReadFile(kUser), std::string("memory_limit = 1M\n") + c.after);
  }
}

TEST_F(UpdateTest, OpenBasedirWithoutSettingsFileOrWritableFolderFails) {
  SyslogListener syslog;
  // A missing settings file fails and is logged by its path.
  EXPECT_EQ(UpdatePhpOpenBasedir(), -1);
  EXPECT_TRUE(syslog.Contains("/etc/php/conf.d/user-settings.ini file not found"));
  const std::string old = "open_basedir = /tmp:/volume1/web\n";
  WriteFile(kUser, old);
  {
    ReadOnlyFolder readOnly("/etc/php/conf.d");
    // With the file present but its folder read-only the routine fails and the file is unchanged.
    EXPECT_EQ(UpdatePhpOpenBasedir(), -1);
  }
  EXPECT_EQ(ReadFile(kUser), old);
}

TEST_F(UpdateTest, UserVirtualHostsPointTheForbiddenPageAtTheErrorPage) {
  const std::string plain = std::string(kUserSites) + "httpd-vhost.conf-user";
  const std::string ssl = std::string(kUserSites) + "httpd-ssl-vhost.conf-user";
  RunTwice(UpdateVhostErrorPage, {});
  // The 403 page appears in both ErrorDocument and Alias; each occurrence of the sample.php URL
  // becomes error.html.
  const std::string old =
      "ErrorDocument 403 /webdefault/sample.php?status=403\nAlias "
      "/webdefault/sample.php?status=403 x\n";
  const std::string fixed =
      "ErrorDocument 403 /webdefault/error.html\nAlias /webdefault/error.html x\n";
  WriteFile(plain, old);
  // The SSL file gets mode 0600 so the check below proves the rewrite keeps it.
  WriteFile(ssl, old, 0600);
  RunTwice(UpdateVhostErrorPage, {plain, ssl});
  EXPECT_EQ(ReadFile(plain), fixed);
  EXPECT_EQ(ReadFile(ssl), fixed);
  EXPECT_EQ(ModeOf(ssl), 0600u);

  // The plain file gets its old text back so a read-only folder can be shown to block the edit,
  // return -1 and leave the file unchanged.
  WriteFile(plain, old);
  {
    ReadOnlyFolder readOnly(kUserSites);
    EXPECT_EQ(UpdateVhostErrorPage(), -1);
  }
  EXPECT_EQ(ReadFile(plain), old);
}

}  // namespace
