// The export end to end: the archive read back by GNU tar and Debian's
// sqlite3, the key file, the routine loop, a commit that fails, the default
// name, and the working space on a mounted data volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp_test_util.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "platform/volume_enum.h"

namespace {

using confbkp_test::Lines;
using confbkp_test::RunOutput;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Runs the sqlite3 shell with a space separator, so each result row comes back as one line with
// its columns joined by single spaces and ending in a newline, e.g. "TEST_key it's\n"; the checks
// below compare against that exact text.
std::string SqliteQuery(const std::string &db, const std::string &sql) {
  return RunOutput({"/usr/bin/sqlite3", "-separator", " ", db, sql});
}

// Each test starts in a sandbox with data volume 1 mounted and the system files the export reads;
// single tests then change these files or the hostname to steer the export.
class Export : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // With volume 1 mounted, the export can put its working folder at /volume1/@tmp instead of
    // /tmp, which ArchiveThatTarAndSqliteRead checks through the call log.
    MountDataVolume(1);
    // The unique value here and the three version fields below are what config_info repeats, so
    // the expected lines in the archive test follow from these two files.
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    // 6 is the byte count of "nas-01" without a terminator; the default-name tests build their
    // expected names from this host.
    ASSERT_EQ(sethostname("nas-01", 6), 0);
    // The accounts the user and group rows save.
    WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n");
    WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/group", "users:x:100:admin\n");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    // The Windows file service's settings the cifs row saves, of a unit in
    // a workgroup, as the domain row reads it.
    WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n");
    // The PHP settings the web service row saves.
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
  }

  // Unpacks the archive into a fresh folder; its ConfigBkp folder.
  std::string Unpack(const std::string &archive) {
    // Clearing the folder first keeps files from an earlier Unpack in the same test from being
    // taken for this archive's contents.
    RemoveTree("/tmp/unpacked");
    MakeDirs("/tmp/unpacked");
    int status = -1;
    // A nonzero tar status is recorded as a failure, but the path is still returned so the test
    // goes on and also reports which files are missing.
    RunOutput({"/bin/tar", "-xzf", archive, "-C", "/tmp/unpacked"}, &status);
    EXPECT_EQ(status, 0);
    return "/tmp/unpacked/ConfigBkp";
  }

  // The working folders left on the volume and in /tmp.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> left;
    // Both places are scanned because the export may work in either one, depending on which has
    // room.
    for (const std::string &dir : {std::string("/volume1/@tmp"), std::string("/tmp")}) {
      for (const std::string &name : ListDir(dir)) {
        // rfind from position 0 can only match at the start, so this is a prefix test for
        // "confbkp_"; an empty result means the export removed its working folder.
        if (name.rfind("confbkp_", 0) == 0) {
          left.push_back(dir + "/" + name);
        }
      }
    }
    return left;
  }

  // Static wrapper so the fixture's methods reach the sandbox helper under a short name.
  static void RemoveTree(const std::string &path) { korr::testing::RemoveTree(path); }
};

TEST_F(Export, ArchiveThatTarAndSqliteRead) {
  // The stamp in config_info must fall between these two readings; both are in whole seconds, so a
  // stamp equal to either end passes.
  time_t before = time(nullptr);
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport("/volume1/out/nas.bvs"), 0);
  time_t after = time(nullptr);

  struct stat status {};
  ASSERT_EQ(stat("/volume1/out/nas.bvs", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);  // it holds password hashes
  ASSERT_EQ(stat("/volume1/out", &status), 0);
  // The export creates the missing output folder, and it must have mode 0700.
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  std::vector<std::string> entries = Lines(RunOutput({"/bin/tar", "-tzf", "/volume1/out/nas.bvs"}));
  // Sorted, so the comparison does not depend on the order tar stores the entries in.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"ConfigBkp/", "ConfigBkp/_Korr_ConfBkp.db",
                                               "ConfigBkp/config_info"}));
  std::string folder = Unpack("/volume1/out/nas.bvs");

  std::vector<std::string> info = Lines(ReadFile(folder + "/config_info"));
  // Six lines: the backup time, followed by five fixed lines taken from the version and info
  // files.
  ASSERT_EQ(info.size(), 6u);
  // Parses the digits after the prefix. The next line rebuilds the whole line from that number, so
  // stray characters or a missing closing quote make the comparison fail.
  long stamp = std::stol(info[0].substr(strlen("backup_time=\"")));
  EXPECT_EQ(info[0], "backup_time=\"" + std::to_string(stamp) + "\"");
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(std::vector<std::string>(info.begin() + 1, info.end()),
            (std::vector<std::string>{"conf_version=\"4\"", "kxm_majorversion=\"6\"",
                                      "kxm_minorversion=\"2\"", "kxm_buildnumber=\"25556\"",
                                      "unique=\"kxm_x86_ce\""}));

  std::string db = folder + "/_Korr_ConfBkp.db";
  std::string tables =
      SqliteQuery(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid;");
  std::vector<std::string> expected_tables = {
      "conf_info_tb",
      "confbkp_user_tb",
      "confbkp_group_tb",
      "confbkp_group_member_list_tb",
      "confbkp_group_bandwidth_table",
      "confbkp_storage_report_table",
      "confbkp_scheduler_table",
      "confbkp_share_tb",
      "confbkp_share_privilege_id_tb",
      "confbkp_share_nfs_rule_tb",
      "confbkp_app_advanced_privilege_tb",
      "confbkp_app_privilege_tb",
      "confbkp_app_privilege_uid_tb",
      "confbkp_user_quota_tb",
      "confbkp_user_bandwidth_table",
      "confbkp_vhost_tb",
      "confbkp_nfs_idmap_tb",
      "confbkp_config_tb",
  };
  EXPECT_EQ(Lines(tables), expected_tables);
  // Both bandwidth tables share this column list, so the string is used twice below.
  const std::string bandwidth =
      "user_name TEXT,protocol_type INTEGER,state INTEGER,upload_rate INTEGER,"
      "download_rate INTEGER,upload_rate2 INTEGER,download_rate2 INTEGER,schedule_plan TEXT";
  std::vector<std::string> expected_columns = {
      "key TEXT,value TEXT",
      "name TEXT,uid INTEGER,gid INTEGER,description TEXT,mail TEXT,passwd TEXT,LMPW TEXT,"
      "NTPW TEXT,disallowChPasswd INTEGER,expire INTEGER,authType INTEGER",
      "name TEXT,gid INTEGER,description TEXT",
      "group_name TEXT,member_name TEXT",
      bandwidth,
      "profile TEXT,json_config TEXT",
      "id TEXT,json_config TEXT",
      "share_name TEXT,description TEXT,path TEXT,notHideShare INTEGER,ShareStatus INTEGER,"
      "FTPPrivilege INTEGER,fType INTEGER,EncKeyLen INTEGER,acl_archive INTEGER,acl TEXT,"
      "acl_size INTEGER",
      "share_name TEXT,user_or_group TEXT,id INTEGER,name TEXT,privilege TEXT",
      "share_path TEXT,host TEXT,privilege INTEGER,root_squash INTEGER,sync INTEGER,"
      "insecure INTEGER,sys INTEGER,krb5 INTEGER,krb5i INTEGER,krb5p INTEGER",
      "Type INTEGER,ID INTEGER,App varchar(50),AllowIP TEXT,DenyIP TEXT",
      "user_name TEXT,app_name TEXT",
      "user_name TEXT,uid INTEGER,app_name TEXT",
      "user_name TEXT,volume INTEGER,quota INTEGER",
      bandwidth,
      "folder TEXT,host TEXT,protocal INTEGER,port INTEGER",
      "key TEXT,value TEXT",
      "key TEXT,value TEXT",
  };
  // expected_tables and expected_columns are matched by index, so the two lists must stay the same
  // length and in the same order.
  for (size_t i = 0; i < expected_tables.size(); ++i) {
    std::string columns =
        SqliteQuery(db, "SELECT group_concat(name || ' ' || type, ',') FROM pragma_table_info('" +
                            expected_tables[i] + "');");
    EXPECT_EQ(columns, expected_columns[i] + "\n") << expected_tables[i];
    // The user and group rows save admin and the users group with its member.
    bool accounts = expected_tables[i] == "confbkp_user_tb" ||
                    expected_tables[i] == "confbkp_group_tb" ||
                    expected_tables[i] == "confbkp_group_member_list_tb";
    // The settings table holds the 17 rows of the workgroup and the 12 of
    // LDAP (off, without nslcd.conf: no filter or map rows), the 16 rows of
    // cifs, the 4 of afp, 6 of the home service, 8 of the password rules, 14
    // of nfs, 29 of ftp, 10 of network backup, 10 of webdav, 12 of the web
    // service and 2 of snmp (off and without its ".bak" file: the community
    // "public").
    bool settings = expected_tables[i] == "confbkp_config_tb";
    // Only three counts occur: 1 for each accounts table, 140 for the settings table
    // (17+12+16+4+6+8+14+29+10+10+12+2 = 140), and 0 for every other table.
    EXPECT_EQ(SqliteQuery(db, "SELECT count(*) FROM " + expected_tables[i] + ";"), accounts ? "1\n"
                                                                                   : settings
                                                                                       ? "140\n"
                                                                                       : "0\n")
        << expected_tables[i];
  }
  // Exactly one index on this table; the comparison includes the shell's trailing newline.
  EXPECT_EQ(SqliteQuery(db,
                        "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name="
                        "'confbkp_app_advanced_privilege_tb';"),
            "1\n");  // unique(Type,ID,App)

  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // The working folder was on the data volume, not in /tmp.
  EXPECT_EQ(ReadFile(korr::platform::CallLogPath("KORRShareTmpPathGet")), "/volume1\n");
}

// Test routines: the rows they write and whether they ran.
std::vector<std::string> g_ran;

// Inserts one settings row through the handle the export passes in. The doubled quote in 'it''s'
// is SQL's escape and reads back as "it's". The routine returns SQLCmdExec's result, so a failed
// insert fails the routine.
int WriteRow(_tag_korr_confbkp *handle) {
  g_ran.push_back("write");
  return SQLCmdExec(handle, "insert into confbkp_config_tb values('TEST_key','it''s')", nullptr);
}
// A nonzero return is how a routine reports failure; the export must stop after it and run nothing
// later in the table.
int Fail(_tag_korr_confbkp *) {
  g_ran.push_back("fail");
  return 1;
}
// Only records that it ran, so a test can tell whether the loop reached it.
int Later(_tag_korr_confbkp *) {
  g_ran.push_back("later");
  return 0;
}
// A row the commit must write to new pages, then a full file system.
int WriteThenFill(_tag_korr_confbkp *handle) {
  // Hex-encoding 300000 zero bytes gives a 600000-character value, far more than the pages already
  // in the file, so the commit has to grow the database.
  g_ran.push_back("fill");
  if (SQLCmdExec(handle, "insert into confbkp_config_tb values('big', hex(zeroblob(300000)))",
                 nullptr) != 0) {
    return 1;
  }
  int fd = open("/volume1/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string block(65536, 'f');
  // Each size from 65536 down to 1, halving each time, is written until a write comes back short
  // or fails. This leaves the volume with no free byte before the export commits.
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  close(fd);
  return 0;
}

TEST_F(Export, RoutinesRunInTableOrderIntoOneTransaction) {
  // An all-null row ends the table and is where the loop stops. The middle entry uses
  // KORRConfEmptyExport, which records nothing in g_ran, so a correct run shows only "write" then
  // "later".
  const ConfbkpRoutine routines[] = {
      {"user", "controlpanel:leaf_user", WriteRow, nullptr, 0x12100012},
      {"workgroup", "network:wnds_group", KORRConfEmptyExport, nullptr, 0x12100118},
      {"cifs", "network:wnds_file_service", Later, nullptr, 0x1210011A},
      {nullptr, nullptr, nullptr, nullptr, 0},
  };
  g_ran.clear();
  // A success here, with the row read back below, shows that WriteRow's insert was committed into
  // the archived database.
  ASSERT_EQ(ConfBkpExportRun("/tmp/out.bvs", routines), 0);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"write", "later"}));
  std::string folder = Unpack("/tmp/out.bvs");
  EXPECT_EQ(SqliteQuery(folder + "/_Korr_ConfBkp.db", "SELECT key, value FROM confbkp_config_tb;"),
            "TEST_key it's\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(Export, AFailingRoutineStopsTheLaterRowsAndLeavesNothing) {
  // Fail sits second, so Later after it must never run, and WriteRow's row must not survive in any
  // output.
  const ConfbkpRoutine routines[] = {
      {"user", "controlpanel:leaf_user", WriteRow, nullptr, 0},
      {"cifs", "network:wnds_file_service", Fail, nullptr, 0},
      {"afp", "network:apple_subject", Later, nullptr, 0},
      {nullptr, nullptr, nullptr, nullptr, 0},
  };
  g_ran.clear();
  SyslogListener log;
  // On failure the export returns -1, and neither the destination file nor a working folder
  // remains.
  EXPECT_EQ(ConfBkpExportRun("/tmp/out/failed.bvs", routines), -1);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"write", "fail"}));
  EXPECT_TRUE(log.Contains("confbkp_export:"));
  EXPECT_TRUE(log.Contains("Fail to export [cifs]"));
  EXPECT_TRUE(log.Contains("ConfbkpExportEx() Failed!"));
  EXPECT_FALSE(PathExists("/tmp/out/failed.bvs"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Rows that never reached the store are no backup: a commit that fails on a
// full file system fails the export.
TEST_F(Export, ACommitThatFailsFailsTheExport) {
  // A single routine that writes a large row and then fills the volume, so the failure only comes
  // at the commit.
  const ConfbkpRoutine routines[] = {
      {"user", "controlpanel:leaf_user", WriteThenFill, nullptr, 0},
      {nullptr, nullptr, nullptr, nullptr, 0},
  };
  g_ran.clear();
  SyslogListener log;
  // The routine itself returns 0; the -1 has to come from the failed commit.
  EXPECT_EQ(ConfBkpExportRun("/tmp/full.bvs", routines), -1);
  EXPECT_EQ(g_ran, std::vector<std::string>{"fill"});
  EXPECT_TRUE(log.Contains("Cann't END TRANSACTION, ret = [13]"));  // SQLITE_FULL
  EXPECT_TRUE(log.Contains("ConfbkpExportEx() Failed!"));
  EXPECT_FALSE(PathExists("/tmp/full.bvs"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(Export, WithoutDestinationTheDefaultNameIsReplaced) {
  // This hostname contains a dot. The default name keeps only the part before the first dot, as
  // DefaultFileName shows with "nas.example" giving "nas_". 14 is the byte count of the hostname.
  ASSERT_EQ(sethostname("nas-01.example", 14), 0);
  MakeDirs("/tmp/cwd");
  // With no destination, the export writes into the current folder, so the test moves into a
  // folder of its own.
  ASSERT_EQ(chdir("/tmp/cwd"), 0);
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char name[64];
  // Expected name: the host part, an underscore, the local date as YYYYMMDD, and ".bvs".
  strftime(name, sizeof name, "nas-01_%Y%m%d.bvs", &local);
  // A file already has that name and holds "old". After the export the folder still holds one
  // entry, and tar lists three entries in it, so the old file was replaced by the archive.
  WriteFile(std::string("/tmp/cwd/") + name, "old");
  ASSERT_EQ(KORR::Backup::KORRConfBkpExport(nullptr), 0);
  EXPECT_EQ(ListDir("/tmp/cwd"), std::vector<std::string>{name});
  std::vector<std::string> entries =
      Lines(RunOutput({"/bin/tar", "-tzf", std::string("/tmp/cwd/") + name}));
  EXPECT_EQ(entries.size(), 3u);
}

TEST_F(Export, FailuresBeforeTheRoutines) {
  SyslogListener log;
  // The parent /tmp/no/parent does not exist, and the export does not create it. It fails in
  // PrepareDir and leaves no /tmp/no behind.
  EXPECT_EQ(KORR::Backup::KORRConfBkpExport("/tmp/no/parent/x.bvs"), -1);
  EXPECT_TRUE(log.Contains("PrepareDir Failed!"));
  EXPECT_FALSE(PathExists("/tmp/no"));

  // A VERSION file without buildnumber makes the version lookup fail, and with it the database's
  // time and version row.
  WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\n");
  EXPECT_EQ(KORR::Backup::KORRConfBkpExport("/tmp/x.bvs"), -1);
  EXPECT_TRUE(log.Contains("KXMVersionGet() failed"));
  EXPECT_TRUE(log.Contains("DbTimeVerSet() failed"));
  EXPECT_FALSE(PathExists("/tmp/x.bvs"));

  // korrinfo.conf without the unique key. The log check below matches only the start of the error
  // code.
  WriteFile("/etc/korrinfo.conf", "other=\"1\"\n");
  EXPECT_EQ(KORR::Backup::KORRConfBkpExport("/tmp/x.bvs"), -1);
  EXPECT_TRUE(log.Contains("KLIBCFileGetKeyValue(), korrerr=[0x2000"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(Export, DefaultFileName) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char date[16];
  strftime(date, sizeof date, "%Y%m%d", &local);
  struct Case {
    const char *host;
    int size;
    std::string expected;
  } cases[] = {
      {"nas-01", 4096, std::string("nas-01_") + date + ".bvs"},
      {"nas.example", 4096, std::string("nas_") + date + ".bvs"},
      {"", 4096, std::string("_") + date + ".bvs"},
      {"nas-01", 5, "nas-"},  // cut to the buffer, still a success
  };
  for (const Case &c : cases) {
    ASSERT_EQ(sethostname(c.host, strlen(c.host)), 0);
    // The buffer is prefilled with 'x', so a missing terminator would show up as extra characters
    // in the string comparison.
    std::vector<char> buffer(static_cast<size_t>(c.size), 'x');
    EXPECT_EQ(KORRConfbkpExportFileNameGet(buffer.data(), c.size), 0) << c.host;
    EXPECT_EQ(std::string(buffer.data()), c.expected);
  }
  SyslogListener log;
  // A null buffer is refused with -1 and a log line; the size is not what decides this.
  EXPECT_EQ(KORRConfbkpExportFileNameGet(nullptr, 10), -1);
  EXPECT_TRUE(log.Contains("bvs_name:"));
  EXPECT_TRUE(log.Contains("Paramerer failed!"));
}

// Unlike Export, this fixture mounts no volume in SetUp, so each test chooses its own volumes.
class WorkingSpace : public korr::testing::MountTest {};

TEST_F(WorkingSpace, ADataVolumeBeforeTmp) {
  MountDataVolume(1);
  char path[70] = {};
  // The third argument is the room needed. 20 fits on volume 1, while 1000 below does not and
  // falls back to /tmp.
  ASSERT_EQ(KORRBkpFindAvailSpace(path, sizeof path, 20), 0);
  EXPECT_STREQ(path, "/volume1/@tmp");
  struct stat status {};
  // lstat is used, so a symbolic link would not pass as the folder.
  ASSERT_EQ(lstat(path, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // The call log records the arguments of the one volume enumeration, tab-separated.
  EXPECT_EQ(ReadFile(korr::platform::CallLogPath("KORRMountVolAllEnum")), "(null)\t1\t0\n");

  // More room than the volume has: /tmp.
  ASSERT_EQ(KORRBkpFindAvailSpace(path, sizeof path, 1000), 0);
  EXPECT_STREQ(path, "/tmp");

  // The platform cannot give the volume's temporary folder: the next choice.
  WriteFile(korr::platform::FailMarkerPath("KORRShareTmpPathGet"), "");
  SyslogListener log;
  ASSERT_EQ(KORRBkpFindAvailSpace(path, sizeof path, 20), 0);
  EXPECT_STREQ(path, "/tmp");
  EXPECT_TRUE(
      log.Contains("KORRShareTmpPathGet() failed, szSharebinPath=[/volume1], korrerr=[0x3C00"));
}

// Without a volume, or with volume rows whose folders are no mounted data
// volume, the working space is /tmp.
TEST_F(WorkingSpace, NoVolumeGivesTmp) {
  char path[70] = {};
  ASSERT_EQ(KORRBkpFindAvailSpace(path, sizeof path, 20), 0);
  EXPECT_STREQ(path, "/tmp");

  // /volume2 is a plain folder, not a mount, and /volume4 is a 64M ext4 image mounted read-only.
  MakeDirs("/volume2");  // a plain folder on the sandbox's root
  MountExt4("/volume4", "/tmp/v4.img", "loop,ro", "64M");
  // The volume table lists both, but neither one qualifies as a working space.
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"
            "/dev/md4 /volume4 normal none loc-internal cnr-internal\n");
  ASSERT_EQ(KORRBkpFindAvailSpace(path, sizeof path, 20), 0);
  EXPECT_STREQ(path, "/tmp");  // /volume2 is no mount, /volume4 is read-only
  // No @tmp folder may be made in a folder that is not a mount.
  EXPECT_FALSE(PathExists("/volume2/@tmp"));

  // The restore's filters drop the folder that is no mount and the read-only
  // volume; a tmpfs counts as ext3 and stays.
  MountTmpfs("/volume3", "size=64m");
  MountDataVolume(1);
  WriteFile(KORR_VOLUME_TABLE,
            "/dev/md2 /volume2 normal none loc-internal cnr-internal\n"
            "/dev/md3 /volume3 normal none loc-internal cnr-internal\n"
            "/dev/md4 /volume4 normal none loc-internal cnr-internal\n"
            "/dev/md1 /volume1 normal none loc-internal cnr-internal\n");
  // Walks the pNext chain and collects the mount points in list order.
  auto mount_points = [](const KORR_MOUNT_VOL_INFO *list) {
    std::vector<std::string> found;
    for (const KORR_MOUNT_VOL_INFO *v = list; v != nullptr; v = v->pNext) {
      found.push_back(v->szMountPoint);
    }
    return found;
  };
  // The list comes back in mount point order, not in the table's order, and it holds all four
  // rows.
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolInfoEnum(0, 0);
  EXPECT_EQ(mount_points(volumes),
            (std::vector<std::string>{"/volume1", "/volume2", "/volume3", "/volume4"}));
  // Takes the list's address so it can unlink nodes, including the first one; it drops /volume2,
  // the folder that is not a mount.
  ASSERT_EQ(ConfBkpVolumeFSFilter(&volumes), 0);
  EXPECT_EQ(mount_points(volumes), (std::vector<std::string>{"/volume1", "/volume3", "/volume4"}));
  // Drops the read-only /volume4, leaving the two volumes a working folder can be made on.
  ASSERT_EQ(ConfBkpVolumeWritableFilter(&volumes), 0);
  EXPECT_EQ(mount_points(volumes), (std::vector<std::string>{"/volume1", "/volume3"}));
  KORRMountVolInfoFree(volumes);
  // This enumeration drops /volume2 but keeps the read-only /volume4.
  volumes = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 0);
  EXPECT_EQ(mount_points(volumes), (std::vector<std::string>{"/volume1", "/volume3", "/volume4"}));
  KORRMountVolInfoFree(volumes);

  // A path that does not exist gives -1, even when 0 is asked for.
  EXPECT_EQ(KORRBkpHasEnoughSpace("/nowhere", 0), -1);
  struct statfs status {};
  ASSERT_EQ(statfs("/volume4", &status), 0);
  // Free megabytes for the caller: blocks times block size, widened to 64 bits before multiplying,
  // shifted right by 20. For example, 10000 blocks of 4096 bytes is 40960000 bytes, or 39
  // megabytes.
  int available = static_cast<int>((static_cast<uint64_t>(status.f_bavail) * status.f_bsize) >> 20);
  EXPECT_EQ(KORRBkpHasEnoughSpace("/volume4", available), -1);  // more than, not as much as
  // One megabyte less than the free count passes, so the limit lies between available-1 and
  // available.
  EXPECT_EQ(KORRBkpHasEnoughSpace("/volume4", available - 1), 0);
}

}  // namespace
