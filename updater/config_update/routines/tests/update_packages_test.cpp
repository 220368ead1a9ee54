// Update routines for packages, applications and jobs: old files in, new
// files out, byte for byte; a second run changes nothing; a failure leaves
// each file whole and is reported.
#include <gtest/gtest.h>
#include <korr/testing/sandbox.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "update_apps_storage_jobs.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

// Crontab lines that no routine may touch. Both crontab-rewriting tests put them first and expect
// them back unchanged.
const std::string kPackagesOtherJobs = korr::updater_tests::OtherCrontabJobs();

using UpdatePackagesTest = UpdateTest;

TEST_F(UpdatePackagesTest, CrontabLosesTheVacuumAndLogCleaningLinesOnly) {
  WriteFile(kCrontab,
            kPackagesOtherJobs +
                "0\t2\t*\t*\t*\troot\t/usr/korr/pgsql/bin/vacuumdb -a\n"
                "5\t0\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n"
                "6\t0\t*\t*\t*\troot\t/bin/rm -f /var/log/*.txt\n"
                "7\t1\t*\t*\t*\troot\t/usr/bin/tail",
            0600);
  RunTwice(UpdateCrondConf, kCrontab,
           kPackagesOtherJobs +
               "6\t0\t*\t*\t*\troot\t/bin/rm -f /var/log/*.txt\n"
               "7\t1\t*\t*\t*\troot\t/usr/bin/tail");
  EXPECT_EQ(ModeOf(kCrontab), 0600u);
  // A rewrite that left its working copy behind would show here as a crontab.* name in /etc.
  for (const std::string &name : ListDir("/etc"))
    EXPECT_EQ(name.find("crontab."), std::string::npos) << name;
  EXPECT_FALSE(PathExists("/tmp/crontab_tmp"));
}

// A missing crontab is a success with nothing created. A directory at the crontab path makes the
// routine return -1 and log the failure.
TEST_F(UpdatePackagesTest, CrontabThatCannotBeReadIsNeverReplaced) {
  // No crontab: nothing is made up in its place.
  unlink(kCrontab);
  EXPECT_EQ(UpdateCrondConf(), 0);
  EXPECT_FALSE(PathExists(kCrontab));
  // A crontab that cannot be opened as a file: reported, left as it is.
  MakeDirs(kCrontab);
  SyslogListener syslog;
  EXPECT_EQ(UpdateCrondConf(), -1);
  EXPECT_TRUE(syslog.Contains("Failed to remove vacuumdb from crontab."));
  // The directory is still empty, so nothing was written into it.
  EXPECT_TRUE(ListDir(kCrontab).empty());
}

// Only the line running the upgrade tool with --fetch-all is dropped; the other jobs stay.
TEST_F(UpdatePackagesTest, UpgradeFetchLineIsRemoved) {
  WriteFile(kCrontab,
            kPackagesOtherJobs + "0\t4\t*\t*\t*\troot\t/usr/korr/sbin/korrupgrade --fetch-all\n");
  RunTwice(UpdateUpgradeFetchCron, kCrontab, kPackagesOtherJobs);
}

// UpdateUnlinkManUtil removes the old settings file, and MigrateTruncateDpkgStatus cuts the
// package status file to zero bytes. Both still succeed on a second run with nothing left to do.
// Once the folder is removed, truncation fails with -1 and a log line.
TEST_F(UpdatePackagesTest, ObsoleteFilesGoAndThePackageStatusIsEmptied) {
  WriteFile("/usr/korr/etc/manutil.conf", "x=1\n");
  WriteFile("/var/lib/dpkg/status", "Package: a\n");
  EXPECT_EQ(UpdateNoOp(), 0);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(UpdateUnlinkManUtil(), 0);
    EXPECT_FALSE(PathExists("/usr/korr/etc/manutil.conf"));
    EXPECT_EQ(MigrateTruncateDpkgStatus(), 0);
    EXPECT_EQ(ReadFile("/var/lib/dpkg/status"), "");
  }
  korr::testing::RemoveTree("/var/lib/dpkg");
  SyslogListener syslog;
  EXPECT_EQ(MigrateTruncateDpkgStatus(), -1);
  EXPECT_TRUE(syslog.Contains("Failed to truncate the file [/var/lib/dpkg/status]"));
}

// Known old application names are replaced by new ones and unknown names such as "other" are
// dropped. An empty list stays empty. A list already holding only new names is kept, so the
// routine must not treat those names as unknown.
TEST_F(UpdatePackagesTest, BackupApplicationsGetTheirNewNames) {
  struct Case {
    const char *old_list;
    const char *new_list;
  } cases[] = {
      {"[\"mysql\",\"photo\",\"surveillance\"]", "[\"Lumivane\",\"Wardglass\",\"MariaDB\"]"},
      {"[\"other\"]", "[]"},
      {"[\"photo\",\"other\"]", "[\"Lumivane\"]"},
      {"[]", "[]"},
      // Converted before: the second run must not empty it.
      {"[\"Lumivane\",\"MariaDB\"]", "[\"Lumivane\",\"MariaDB\"]"},
  };
  constexpr char kPackagesConf[] = "/usr/korr/etc/korrbackup.conf";
  // A key line over 3000 characters comes before the list, so the rewrite must carry long lines
  // through whole and keep the text around backup_apps.
  const std::string head = "a=1\n" + std::string(3000, 'k') + "=v\n";
  for (const Case &c : cases) {
    WriteFile(kPackagesConf, head + "backup_apps=" + c.old_list + "\nz=\"2\"\n", 0600);
    RunTwice(UpdateBackupAppsConf, kPackagesConf,
             head + "backup_apps=" + c.new_list + "\nz=\"2\"\n");
    EXPECT_EQ(ModeOf(kPackagesConf), 0600u) << c.old_list;
  }
  // Only the settings file is left in the folder, so no backup or working copy remains after the
  // rewrites.
  EXPECT_EQ(ListDir("/usr/korr/etc").size(), 1u);
  // No settings: nothing to convert. Settings that cannot be read: a failure.
  unlink(kPackagesConf);
  SyslogListener syslog;
  EXPECT_EQ(UpdateBackupAppsConf(), 0);
  EXPECT_TRUE(syslog.Contains("no backup config file"));
  EXPECT_FALSE(PathExists(kPackagesConf));
  // A directory with a child stands at the settings path, so reading it fails, and that is
  // reported as -1.
  MakeDirs(std::string(kPackagesConf) + "/x");
  EXPECT_EQ(UpdateBackupAppsConf(), -1);
}

// The list is rewritten as indented JSON. The Pictures entry at /photo is renamed photo. A true
// default becomes false while the string "yes" is kept. Entries without media keys gain none. A
// music entry is appended because its link leads to an existing folder. Video is not added because
// its link leads nowhere.
TEST_F(UpdatePackagesTest, IndexFoldersAreNamedAndCompleted) {
  constexpr char kList[] = "/usr/korr/etc/index_folder.conf";
  WriteFile(kList,
            "[{\"name\":\"Pictures\",\"path\":\"/photo\",\"default\":true,\"music\":false,"
            "\"photo\":true,\"video\":false},"
            "{\"name\":\"Mine\",\"path\":\"/video\",\"default\":\"yes\"},"
            "{\"name\":\"Own\",\"path\":\"/own\",\"default\":true}]");
  // Music lives on an existing volume, video's link leads nowhere.
  MakeDirs("/volume1/music");
  MakeDirs("/var/services");
  // Only a link that resolves to an existing folder makes the media folder count as available.
  ASSERT_EQ(symlink("/volume1/music", "/var/services/music"), 0);
  ASSERT_EQ(symlink("/volume9/video", "/var/services/video"), 0);
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"name\":\"photo\",\n"
      "    \"path\":\"/photo\",\n"
      "    \"default\":false,\n"
      "    \"music\":false,\n"
      "    \"photo\":true,\n"
      "    \"video\":false\n"
      "  },\n"
      "  {\n"
      "    \"name\":\"Mine\",\n"
      "    \"path\":\"/video\",\n"
      "    \"default\":\"yes\"\n"
      "  },\n"
      "  {\n"
      "    \"name\":\"Own\",\n"
      "    \"path\":\"/own\",\n"
      "    \"default\":false\n"
      "  },\n"
      "  {\n"
      "    \"name\":\"music\",\n"
      "    \"path\":\"/music\",\n"
      "    \"default\":false,\n"
      "    \"music\":true,\n"
      "    \"photo\":false,\n"
      "    \"video\":false\n"
      "  }\n"
      "]";
  RunTwice(UpdateIndexFolderConf, kList, expected);
}

// With no list and no media link under /var/services, the routine succeeds without writing a list.
TEST_F(UpdatePackagesTest, NoIndexFoldersAndNoneAvailableMakesNoList) {
  EXPECT_EQ(UpdateIndexFolderConf(), 0);
  EXPECT_FALSE(PathExists("/usr/korr/etc/index_folder.conf"));
}

// The .ppd files and printers.conf are copied to /etc/cups; the .ppd files leave the old folder
// and readme stays there. A second run, with nothing left to move, keeps the copies as they were.
TEST_F(UpdatePackagesTest, PrinterFilesMoveToTheirNewFolder) {
  WriteFile("/usr/local/cups/ppd/a.ppd", "A");
  WriteFile("/usr/local/cups/ppd/b.ppd", "B");
  WriteFile("/usr/local/cups/ppd/readme", "R");
  WriteFile("/usr/local/cups/printers.conf", "<Printer p>\n");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateCupsConf(), 0);
    EXPECT_EQ(ReadFile("/etc/cups/ppd/a.ppd"), "A");
    EXPECT_EQ(ReadFile("/etc/cups/ppd/b.ppd"), "B");
    EXPECT_EQ(ReadFile("/etc/cups/printers.conf"), "<Printer p>\n");
    EXPECT_EQ(ListDir("/usr/local/cups/ppd"), std::vector<std::string>{"readme"});
  }
  // Nothing to move: only the folder is made.
  korr::testing::RemoveTree("/etc/cups");
  korr::testing::RemoveTree("/usr/local/cups");
  // Even with no source folder, the routine creates /etc/cups/ppd and nothing else under
  // /etc/cups.
  ASSERT_EQ(UpdateCupsConf(), 0);
  EXPECT_TRUE(ListDir("/etc/cups/ppd").empty());
  EXPECT_EQ(ListDir("/etc/cups"), std::vector<std::string>{"ppd"});
}

// aliases and main.cf are copied to the OldConf folder. master.cf and dovecot.conf are absent,
// which is only logged while the routine still returns 0.
TEST_F(UpdatePackagesTest, MailSettingsAreKeptForTheMailServer) {
  WriteFile("/usr/korr/postvane/etc/aliases", "root: admin\n");
  WriteFile("/usr/korr/postvane/etc/main.cf", "myhostname = x\n");
  SyslogListener syslog;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(UpdateMailConfBackup(), 0);
    EXPECT_EQ(ReadFile("/usr/korr/etc/packages/Plumeward/OldConf/aliases"), "root: admin\n");
    EXPECT_EQ(ReadFile("/usr/korr/etc/packages/Plumeward/OldConf/main.cf"), "myhostname = x\n");
    EXPECT_EQ(ListDir("/usr/korr/etc/packages/Plumeward/OldConf").size(), 2u);
  }
  EXPECT_TRUE(syslog.Contains("backup master.cf failed."));
  EXPECT_TRUE(syslog.Contains("backup dovecot.conf failed."));
  // A file that is there but cannot be copied is a failure.
  MakeDirs("/usr/korr/postvane/etc/master.cf");
  // A directory at master.cf exists but cannot be copied, so this time the routine returns -1.
  EXPECT_EQ(UpdateMailConfBackup(), -1);
}

// Each test gets a database folder on volume1 that is reached through the /var/services/pgsql
// link.
class PgsqlUpgradeTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/volume1/@database/pgsql");
    MakeDirs("/var/services");
    ASSERT_EQ(symlink("/volume1/@database/pgsql", "/var/services/pgsql"), 0);
  }
  // Comparing /tmp listings before and after a run shows whether the routine left any file there.
  static std::vector<std::string> TmpEntries() { return ListDir("/tmp"); }
};

// A PG_VERSION of 8.3 triggers a dump. The role lines become blank, and admin after OWNER =, OWNER
// TO, FROM and TO becomes postgres. The SELECT line holding the same words inside quotes stays as
// it was.
TEST_F(PgsqlUpgradeTest, AnOldDatabaseIsDumpedForTheNewOwner) {
  WriteFile("/volume1/@database/pgsql/PG_VERSION", "8.3\n");
  FakeProgram service("/usr/korr/etc.defaults/rc.d/S20pgsql.sh");
  FakeProgram dump("/usr/korr/pgsql/bin/pg_dumpall");
  dump.Stdout(
      "CREATE ROLE admin;\n"
      "ALTER ROLE admin WITH SUPERUSER;\n"
      "CREATE DATABASE d WITH OWNER = admin;\n"
      "ALTER TABLE t OWNER TO admin;\n"
      "REVOKE ALL ON SCHEMA public FROM admin;\n"
      "GRANT ALL ON SCHEMA public TO admin;\n"
      "SELECT 'TO admin; kept';\n");
  FakeProgram openssl("/usr/korr/bin/openssl");
  // Only the hash after "MD5(stdin)= " is stored in the .md5 file, followed by a newline.
  openssl.Stdout("MD5(stdin)= 0123456789abcdef0123456789abcdef\n");
  const auto before = TmpEntries();
  ASSERT_EQ(UpdatePgsqlUpgrade(), 0);
  EXPECT_EQ(ReadFile("/volume1/@database/pgsql/pgsql-8.3.sql"),
            "\n"
            "\n"
            "CREATE DATABASE d WITH OWNER = postgres;\n"
            "ALTER TABLE t OWNER TO postgres;\n"
            "REVOKE ALL ON SCHEMA public FROM postgres;\n"
            "GRANT ALL ON SCHEMA public TO postgres;\n"
            "SELECT 'TO admin; kept';\n");
  EXPECT_EQ(ReadFile("/volume1/@database/pgsql/pgsql-8.3.sql.md5"),
            "0123456789abcdef0123456789abcdef\n");
  // The service script is started before the dump and stopped after it, with no other calls.
  ASSERT_EQ(service.Calls().size(), 2u);
  EXPECT_EQ(service.Calls()[0].argv[1], "start");
  EXPECT_EQ(service.Calls()[1].argv[1], "stop");
  ASSERT_EQ(dump.Calls().size(), 1u);
  EXPECT_EQ(dump.Calls()[0].argv, (std::vector<std::string>{"/usr/korr/pgsql/bin/pg_dumpall", "-U",
                                                            "admin", "--disable-triggers"}));
  EXPECT_EQ(TmpEntries(), before);  // the script is gone

  // A failed dump is reported; the database is stopped again.
  dump.ExitCode(1);
  SyslogListener syslog;
  EXPECT_EQ(UpdatePgsqlUpgrade(), -1);
  EXPECT_TRUE(syslog.Contains("failed to dump database"));
  EXPECT_EQ(service.Calls().size(), 4u);
  EXPECT_EQ(TmpEntries(), before);
}

// Links to files outside the folder stand where the dump, its log and its hash go. The routine
// must write regular files in their place and leave the linked-to files unchanged. The log
// receives the dump's stderr, and openssl is given the cleaned dump, not the raw output.
TEST_F(PgsqlUpgradeTest, LinksPlantedByTheDatabaseAccountAreNeverWrittenThrough) {
  WriteFile("/volume1/@database/pgsql/PG_VERSION", "8.3\n");
  for (const char *victim : {"/etc/victim.conf", "/etc/victim.log", "/etc/victim.md5"})
    WriteFile(victim, "precious\n");
  ASSERT_EQ(symlink("/etc/victim.conf", "/volume1/@database/pgsql/pgsql-8.3.sql"), 0);
  ASSERT_EQ(symlink("/etc/victim.log", "/volume1/@database/pgsql/pg_upgrade_dump.log"), 0);
  ASSERT_EQ(symlink("/etc/victim.md5", "/volume1/@database/pgsql/pgsql-8.3.sql.md5"), 0);
  FakeProgram service("/usr/korr/etc.defaults/rc.d/S20pgsql.sh");
  FakeProgram dump("/usr/korr/pgsql/bin/pg_dumpall");
  dump.Stdout("CREATE ROLE admin;\nSELECT 1;");
  dump.Stderr("dump log\n");
  FakeProgram openssl("/usr/korr/bin/openssl");
  openssl.Stdout("MD5(stdin)= 00ff\n");
  ASSERT_EQ(UpdatePgsqlUpgrade(), 0);
  for (const char *victim : {"/etc/victim.conf", "/etc/victim.log", "/etc/victim.md5"})
    EXPECT_EQ(ReadFile(victim), "precious\n") << victim;
  struct stat st;
  ASSERT_EQ(lstat("/volume1/@database/pgsql/pgsql-8.3.sql", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile("/volume1/@database/pgsql/pgsql-8.3.sql"), "\nSELECT 1;");
  EXPECT_EQ(ReadFile("/volume1/@database/pgsql/pg_upgrade_dump.log"), "dump log\n");
  EXPECT_EQ(ReadFile("/volume1/@database/pgsql/pgsql-8.3.sql.md5"), "00ff\n");
  ASSERT_EQ(openssl.Calls().size(), 1u);
  EXPECT_EQ(openssl.Calls()[0].input, "\nSELECT 1;");
}

// Only version 8.3 is handled: with 9.3 the service is never called and the folder holds only
// PG_VERSION.
TEST_F(PgsqlUpgradeTest, AnyOtherDatabaseVersionIsLeftAlone) {
  WriteFile("/volume1/@database/pgsql/PG_VERSION", "9.3\n");
  FakeProgram service("/usr/korr/etc.defaults/rc.d/S20pgsql.sh");
  EXPECT_EQ(UpdatePgsqlUpgrade(), 0);
  EXPECT_TRUE(service.Calls().empty());
  EXPECT_EQ(ListDir("/volume1/@database/pgsql"), std::vector<std::string>{"PG_VERSION"});
}

}  // namespace
