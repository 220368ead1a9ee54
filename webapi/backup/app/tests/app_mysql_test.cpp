// The database package's dump and load through its control script, the
// temporary "client" section of "/etc/my.cnf", and the stored password.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "korr/conffile.h"
#include "korr/testing/run_output.h"
#include "platform/netbkp.h"

namespace {

using app_testing::AppTest;
using app_testing::FakeProgram;
using app_testing::kFolder;
using app_testing::kMysqlClient;
using app_testing::kMysqlScript;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// lstat reports the path itself rather than a link's target. The helper is also used on files such
// as "/etc/my.cnf".
mode_t FolderMode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AppMysqlTest : public AppTest {
 protected:
  // The package installed and enabled, its service on a healthy /volume1,
  // and a stored password.
  void InstallMysql() {
    MountDataVolume(1);
    MakeDirs(kFolder);
    // Places the database service on /volume1, the volume whose entry the crashed case flips in
    // volumetab.
    WriteFile(KORR_NETBKP_STATE_FILE, R"({"services":{"7":{"volume":"/volume1"}}})");
    WriteFile("/var/packages/MariaDB/enabled", "");
    script_ = std::make_unique<FakeProgram>(kMysqlScript);
    client_ = std::make_unique<FakeProgram>(kMysqlClient);
    // The fake client fails by default and records MYSQL_PWD. StorePassword adds a case that exits
    // 0 for the right password, standing for the server accepting it.
    client_->ExitCode(1).RecordEnv({"MYSQL_PWD"});
    StorePassword("stored-secret");
  }
  void StorePassword(const std::string &password) {
    client_->WhenEnv("MYSQL_PWD", password, 0);
    ASSERT_EQ(MySQLPassSet(password.c_str()), 0);
  }
  // The password the real option reader of the database client finds in
  // "/etc/my.cnf".
  static std::string ClientOptions() {
    int status = -1;
    // Runs the real client with --print-defaults so that it reads only "/etc/my.cnf" and prints
    // the options it would use.
    std::string out = korr::testing::RunOutput(
        {"/usr/bin/mariadb", "--defaults-file=/etc/my.cnf", "--print-defaults"}, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::unique_ptr<FakeProgram> script_, client_;
};

// With nothing installed, both calls return 0 before any folder, client section or event ("EV"
// record) is made.
TEST_F(AppMysqlTest, NotInstalledIsNoFailure) {
  SyslogListener log;
  EXPECT_EQ(KORRBackupMySQLBkp(kFolder), 0);
  EXPECT_EQ(KORRBackupMySQLRcvr(kFolder, 2), 0);
  EXPECT_FALSE(PathExists(kFolder + std::string("/@mysql")));
  EXPECT_FALSE(PathExists("/etc/my.cnf"));
  EXPECT_FALSE(log.Contains("EV"));
}

// The dump passes "localbkp" as the script's last argument. The restore passes "no", or "yes" when
// blMysqlOverwrite makes AppBkpMySQLRst pass flag 2, which KORRBackupMySQLRcvr maps to "yes".
TEST_F(AppMysqlTest, BackupAndRestoreRunTheControlScript) {
  InstallMysql();
  const std::string data = kFolder + std::string("/@mysql");
  ASSERT_EQ(KORRBackupMySQLBkp(kFolder), 0);
  EXPECT_EQ(FolderMode(data), 0777u);
  APP_APPLY_PARAM param{};
  param.szAppPath = const_cast<char *>(kFolder);
  EXPECT_EQ(AppBkpMySQLRst(&param), 0);
  param.blMysqlOverwrite = 1;
  EXPECT_EQ(AppBkpMySQLRst(&param), 0);
  std::vector<std::vector<std::string>> runs;
  for (const auto &call : script_->Calls())
    runs.push_back(call.argv);
  EXPECT_EQ(runs,
            (std::vector<std::vector<std::string>>{{kMysqlScript, "backupdb", data, "localbkp"},
                                                   {kMysqlScript, "restoredb", data, "no"},
                                                   {kMysqlScript, "restoredb", data, "yes"}}));
  // The section this run added is gone; the file it made stays.
  EXPECT_EQ(ReadFile("/etc/my.cnf").find("client"), std::string::npos);
  EXPECT_EQ(FolderMode("/etc/my.cnf"), 0600u);
}

// On the dump, script exit 2 records APPBKP_ERR_MYSQL_SCRIPT and exit 1 records
// APPBKP_ERR_BACKUP_TOOL. A failing restore script records APPBKP_ERR_RESTORE_TOOL. The disabled
// and crashed cases stop before the script runs, and the crashed case expects no recorded error.
TEST_F(AppMysqlTest, FailuresRecordTheirCauseAndRaiseOneEvent) {
  InstallMysql();
  struct Case {
    const char *what;
    int restore;
    int script_exit;
    std::string setup;  // "disabled", "crashed" or ""
    int error;
    const char *event;
  } cases[] = {
      {"script 2", 0, 2, "", APPBKP_ERR_MYSQL_SCRIPT, "EV19 Maria DB(MySQL)|"},
      {"script 1", 0, 1, "", APPBKP_ERR_BACKUP_TOOL, "EV19 Maria DB(MySQL)|"},
      {"restore script 2", 1, 2, "", APPBKP_ERR_RESTORE_TOOL, "EV1B Maria DB(MySQL)|"},
      {"not enabled", 0, 0, "disabled", APPBKP_ERR_NOT_ENABLED,
       "EV1A Maria DB(MySQL)|MariaDB (MySQL) service is not enabled."},
      {"restore not enabled", 1, 0, "disabled", APPBKP_ERR_NOT_ENABLED,
       "EV1C Maria DB(MySQL)|MariaDB (MySQL) service is not enabled."},
      {"volume crashed", 0, 0, "crashed", 0,
       "EV1A Maria DB(MySQL)|The volume where it is located has crashed."},
  };
  // The original table is saved once and rewritten in each case, so one case's crashed edit does
  // not carry over.
  const std::string table = ReadFile("/run/korrstorage/volumetab");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("/var/packages/MariaDB/enabled", "");
    WriteFile("/run/korrstorage/volumetab", table);
    if (c.setup == "disabled")
      std::remove("/var/packages/MariaDB/enabled");
    if (c.setup == "crashed") {
      std::string crashed = table;
      // Replaces the 8 characters " normal " with " crashed ".
      crashed.replace(crashed.find(" normal "), 8, " crashed ");
      WriteFile("/run/korrstorage/volumetab", crashed);
    }
    script_->ExitCode(c.script_exit);
    script_->Reset();
    // Clearing the error lets each case check only what its own run recorded.
    KLIBCErrSetEx(0, "", 0);
    SyslogListener log;
    EXPECT_EQ(c.restore ? KORRBackupMySQLRcvr(kFolder, 0) : KORRBackupMySQLBkp(kFolder), -1);
    EXPECT_EQ(KLIBCErrGet(), c.error);
    int events = 0;
    for (const std::string &record : log.Records())
      events += record.find("EV1") != std::string::npos;
    EXPECT_EQ(events, 1);
    EXPECT_TRUE(log.Contains(c.event));
    // The script runs once only when no setup stopped the run before it.
    EXPECT_EQ(script_->Calls().size(), c.setup.empty() ? 1u : 0u);
    EXPECT_EQ(ReadFile("/etc/my.cnf").find("[client]"), std::string::npos);
  }
}

// Another party's client section, and the file's 0644 mode, survive both a failing dump and a
// restore.
TEST_F(AppMysqlTest, ClientSectionOfSomeoneElseIsLeftAsItWas) {
  InstallMysql();
  const std::string own = "[mysqld]\nport=3307\n[client]\n\tuser=\"backup\"\n";
  WriteFile("/etc/my.cnf", own, 0644);
  script_->ExitCode(1);
  EXPECT_EQ(KORRBackupMySQLBkp(kFolder), -1);
  script_->ExitCode(0);
  EXPECT_EQ(KORRBackupMySQLRcvr(kFolder, 0), 0);
  EXPECT_EQ(ReadFile("/etc/my.cnf"), own);
  EXPECT_EQ(FolderMode("/etc/my.cnf"), 0644u);
}

TEST_F(AppMysqlTest, PasswordsReachTheOptionReaderWhole) {
  InstallMysql();
  // With the 769-byte buffer below, the 770-character password is expected back as its first 768
  // characters.
  const std::string longest(768, 'x');
  struct Case {
    std::string password;
    std::string stored;  // what the option reader gets
  } cases[] = {
      {"plain-secret", "plain-secret"},
      {"with \"quote\"", "with \"quote\""},
      {"back\\slash\\", "back\\slash\\"},
      {"# not; a comment", "# not; a comment"},
      {"\\n stays", "\\n stays"},
      {longest + "yz", longest},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    client_->Reset();
    client_->ExitCode(1).WhenEnv("MYSQL_PWD", c.password, 0);
    ASSERT_EQ(MySQLPassSet(c.password.c_str()), 0);
    // The client had the password in its environment; this process never.
    ASSERT_EQ(client_->Calls().size(), 1u);
    EXPECT_EQ(client_->Calls()[0].argv, (std::vector<std::string>{kMysqlClient, "mysql"}));
    EXPECT_EQ(getenv("MYSQL_PWD"), nullptr);
    EXPECT_EQ(FolderMode("/etc/mysql.pass"), 0600u);
    const std::string file = ReadFile("/etc/mysql.pass");
    // An empty password is stored visibly as an empty quoted value. Any other password must not
    // appear in the file as plain text.
    if (c.password.empty())
      EXPECT_EQ(file, "password=\"\"\n");
    else
      EXPECT_EQ(file.find(c.password), std::string::npos);

    // 768 characters plus the terminating NUL.
    char buffer[769];
    ASSERT_EQ(KORRBackupMySQLPassGet(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), c.stored);
    ASSERT_EQ(KORRBackupMySQLGenCnf(nullptr), 0);
    const std::string options = ClientOptions();
    // --print-defaults lists the option as "--password=" followed by the value and a space.
    EXPECT_NE(options.find("--password=" + c.stored + " "), std::string::npos) << options;
    // Removing the section here means each case starts without one. A result of 1 shows that a
    // section was found and removed.
    ASSERT_EQ(KLIBCFileRemoveSection("/etc/my.cnf", "client"), 1);
  }
}

TEST_F(AppMysqlTest, RefusedAndUnreadablePasswordsChangeNothing) {
  InstallMysql();
  const std::string stored = ReadFile("/etc/mysql.pass");
  // Refused by the server, or holding a line break.
  for (const char *password : {"wrong", "two\nlines", "cr\r"})
    EXPECT_EQ(MySQLPassSet(password), -1) << password;
  EXPECT_EQ(ReadFile("/etc/mysql.pass"), stored);
  // The client was called at install and once for "wrong". The passwords with line breaks are
  // refused before the client is run.
  EXPECT_EQ(client_->Calls().size(), 2u);  // "wrong" only, after the stored one

  // A stored value that is no Base64, or that does not fit the buffer: no
  // password at all rather than a wrong one.
  char small[8];
  // "stored-secret" has 13 characters and does not fit the 7 that an 8-byte buffer leaves, so the
  // call returns -1 and the buffer stays zeroed.
  EXPECT_EQ(KORRBackupMySQLPassGet(small, sizeof small), -1);
  EXPECT_EQ(std::string(small), "");
  WriteFile("/etc/mysql.pass", "password=\"@@not base64@@\"\n", 0600);
  char buffer[769];
  EXPECT_EQ(KORRBackupMySQLPassGet(buffer, sizeof buffer), -1);
  EXPECT_EQ(KLIBCErrGet(), APPBKP_ERR_PASSWORD);
  // The dump fails before the script runs and leaves no client section behind.
  EXPECT_EQ(KORRBackupMySQLBkp(kFolder), -1);
  EXPECT_TRUE(script_->Calls().empty());
  EXPECT_EQ(ReadFile("/etc/my.cnf").find("client"), std::string::npos);
}

}  // namespace
