// Backup update routines: legacy task files to repositories and tasks, share
// lists to folder lists, crontab lines to scheduler tasks, scheduler commands,
// and the metadata markers of folder archives. Each routine runs twice; the
// second run must change nothing.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <korr/conffile.h>
#include <korr/korrschedsetter.h>
#include <korr/schedtask.h>
#include <korr/schedule.h>
#include <korr/share.h>
#include <korr/testing/sandbox.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "update_backup_repo.h"
#include "update_backup_sched.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

using Pairs = std::map<std::string, std::string>;
using Sections = std::vector<std::pair<std::string, Pairs>>;

// The sections of a file in order, each value as written (quotes kept).
Sections Parse(const std::string &text) {
  // Splits the text on '\n' and keeps sections in file order, so a repeated section name stays as
  // two entries. Lines before the first "[...]" header are dropped.
  Sections sections;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a trailing newline is still read: start jumps to the end, so the loop
    // stops after it.
    start = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.front() == '[') {
      // The name is the line without its first and last characters, so "[daily]" gives "daily".
      // The closing bracket must end the line.
      sections.emplace_back(line.substr(1, line.size() - 2), Pairs{});
      continue;
    }
    const size_t eq = line.find('=');
    // Lines without '=' and pairs that come before any header are skipped.
    if (eq == std::string::npos || sections.empty())
      continue;
    // Only leading tabs are cut from the key. The value keeps everything after the first '=',
    // quotes included: "\tname=\"a=b\"" gives key "name" and value "\"a=b\"". A key repeated in
    // one section keeps its last value.
    size_t keyStart = line.find_first_not_of('\t');
    sections.back().second[line.substr(keyStart, eq - keyStart)] = line.substr(eq + 1);
  }
  return sections;
}

// Returns the first section with that name. A missing section records a test failure but returns
// an empty map, so the caller's comparisons still run.
Pairs SectionOf(const std::string &path, const std::string &name) {
  for (auto &[section, pairs] : Parse(ReadFile(path)))
    if (section == name)
      return pairs;
  ADD_FAILURE() << "no section " << name << " in " << path;
  return {};
}

// Section names in file order, repeats kept, so tests can check both which repositories and tasks
// exist and in what order.
std::vector<std::string> Names(const std::string &path) {
  std::vector<std::string> names;
  for (auto &section : Parse(ReadFile(path)))
    names.push_back(section.first);
  return names;
}

// Legacy task files for local, network and S3 backups, read by the conversion routines.
constexpr char kLocal[] = "/etc/korrlocalbkp.conf";
constexpr char kNet[] = "/etc/korrnetbkp.conf";
constexpr char kS3[] = "/etc/korrnetbkps3.conf";
// The converted settings file and the file of last runs; both paths come from the routine's
// header.
constexpr char kConf[] = BKP_REPO_CONF;
constexpr char kLast[] = BKP_LAST_CONF;
// Must equal what BkpDefaultDirGet returns for the hostname "nas" and the eth0 MAC set in SetUp,
// as ListsQuotesAndTimes checks.
constexpr char kDefaultDir[] = "nas_0011320A0B0C";

// Each test gets an eth0 with a fixed MAC and a static address, a crontab with only a SHELL line,
// and a scheduler to create tasks in. SetUp calls SandboxTest::SetUp directly.
class BackupUpdateTest : public UpdateTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    ASSERT_EQ(sethostname("nas", 3), 0);
    // The veth pair gives eth0 a link that can be brought up; eth9 is only its peer.
    Ip("link add eth0 type veth peer name eth9");
    Ip("link set eth0 address 00:11:32:0a:0b:0c");
    Ip("link set eth0 up");
    Ip("link set eth9 up");
    // Without this file no default folder name can be made, as
    // AFileThatFailsConvertsWholeOnTheNextRun shows by removing it.
    WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0",
              "BOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.255.255.0\n");
    UpdateNetBkpRepoMerge();  // forget a conversion of an earlier test
  }
  // Deleting one end of a veth pair removes both. Otherwise the next SetUp's "link add" would meet
  // an existing eth0.
  void TearDown() override { std::system("ip link del eth0 >/dev/null 2>&1"); }
  // An ASSERT inside a void helper only leaves the helper. A failed ip command marks the test
  // failed, but SetUp goes on.
  static void Ip(const std::string &args) {
    ASSERT_EQ(std::system(("ip " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  // A scheduler task with a placeholder command; its id.
  static int NewTask(const char *command = "/bin/true") {
    // Saving the task makes the scheduler give it an id. The routines under test later rewrite
    // this task's command.
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    KORRSchedCTaskSetCommand(task, command);
    EXPECT_EQ(KORRSchedTaskSave(task), 0);
    const int id = task->id;
    KORRSchedTaskFree(task);
    return id;
  }
  static std::string Command(int id) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    std::string command = KORRSchedTaskLoad(id, task) == 0 ? task->cmd : "<none>";
    KORRSchedTaskFree(task);
    return command;
  }
};

// With none of the three legacy files, the conversion succeeds and writes neither the settings
// file nor the last-run file.
TEST_F(BackupUpdateTest, WithoutLegacyFilesNothingStays) {
  EXPECT_EQ(UpdateBkpRepositoryConf(), 0);
  EXPECT_FALSE(PathExists(kConf));
  EXPECT_FALSE(PathExists(kLast));
}

TEST_F(BackupUpdateTest, LegacyFilesBecomeRepositoriesAndTasks) {
  // A fixed zone makes local legacy times convert to known epoch values. CET is UTC+1, and CEST,
  // from the last Sunday of March, is UTC+2.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The daily section's schedule_id points to this task, so its command can be checked after
  // conversion.
  const int sched = NewTask();
  // daily and weekly share "backup" and so one repository; other's "archive" gets its own; broken
  // has no dest_share and yields no task. In bkp_folders, ";," stands for a ':' inside a name, and
  // the leading ':' gives an empty entry that is skipped.
  WriteFile(kLocal,
            "[daily]\n\tdest_share=\"backup\"\n\tbkp_folders=\":/photo:/a;,b\"\n"
            "\tbkp_apps=\"lumivane,blog,,mail\"\n\tschedule_id=\"" +
                std::to_string(sched) +
                "\"\n\tlast_bkp_result=\"40000000\"\n\tlast_bkp_time=\"2024/07/01 12:00\"\n"
                "\tdest_type=\"usb\"\n"
                "[weekly]\n\tdest_share=\"backup\"\n\tincrbkp=\"1\"\n\tkorreabkp=\"0\"\n"
                "\tlast_bkp_result=\"0\"\n\tlast_bkp_time=\"2024/01/15 08:30\"\n"
                "[other]\n\tdest_share=\"archive\"\n\tlast_bkp_result=\"80000001\"\n"
                "\tlast_bkp_time=\"2024/01/15 08:30\"\n"
                "[broken]\n\tdest_directory=\"x\"\n");
  // n1 and n3 name the same server, module and password and land in one repository, even though n3
  // adds a bandwidth limit. n2 differs only in its server. The user value holds a bare quote that
  // must come out escaped.
  WriteFile(kNet,
            "[n1]\n\tbkp_ip=\"\"\n\tbkp_server=\"a.example\"\n\tbkp_module=\"m\"\n"
            "\tserver_pass=\"p\"\n\tbkp_auth_user=\"u\"x\"\n\tserver_type=\"0\"\n"
            "\tlast_bkp_status=\"4\"\n\tlast_bkp_time=\"2024/01/15 08:30\"\n"
            "[n2]\n\tbkp_ip=\"\"\n\tbkp_server=\"b.example\"\n\tbkp_module=\"m\"\n"
            "\tserver_pass=\"p\"\n\tbkp_auth_user=\"u\"x\"\n\tserver_type=\"0\"\n"
            "[n3]\n\tbkp_ip=\"\"\n\tbkp_server=\"a.example\"\n\tbkp_module=\"m\"\n"
            "\tserver_pass=\"p\"\n\tbkp_auth_user=\"u\"x\"\n\tserver_type=\"0\"\n"
            "\tbandwidthlimit=\"100\"\n"
            "[n4]\n\tbkp_ip=\"10.0.0.1\"\n\tbkp_module=\"m\"\n"
            "[n5]\n\tbkp_ip=\"10.0.0.1\"\n\tbkp_module=\"m\"\n");
  // multipart_size is in bytes: 5242880 = 5 × 1024 × 1024, which becomes trans_part_size 5.
  WriteFile(kS3,
            "[s]\n\taccesskey=\"k\"\n\tsecretkey=\"s\"\n\tbucket_name=\"b\"\n"
            "\tmultipart_size=\"5242880\"\n\tRRS=\"1\"\n");

  ASSERT_EQ(UpdateBkpRepositoryConf(), 0);
  const std::string conf = ReadFile(kConf);
  const std::string last = ReadFile(kLast);
  // Two local repositories, then three network ones (n4 and n5 lack the
  // server password and never share), then S3.
  EXPECT_EQ(Names(kConf),
            (std::vector<std::string>{"repo_1", "repo_2", "task_1", "task_2", "task_3", "repo_3",
                                      "repo_4", "repo_5", "repo_6", "task_4", "task_5", "task_6",
                                      "task_7", "task_8", "repo_7", "task_9"}));
  // Repository names count all repositories in one sequence, which is why the S3 one is number 7.
  EXPECT_EQ(SectionOf(kConf, "repo_1"), (Pairs{{"trans_type", "\"local\""},
                                               {"remote_share", "\"backup\""},
                                               {"target_type", "\"share\""},
                                               {"name", "\"Local Storage 1\""}}));
  // An empty application name between commas is skipped, and lumivane and blog map to photo and
  // photo_blog. linkkey is the default folder plus "_0".
  EXPECT_EQ(SectionOf(kConf, "task_1"),
            (Pairs{{"repo_id", "1"},
                   {"target_dir", "\"LocalBackup\""},
                   {"enable_thumb", "true"},
                   {"linkkey", std::string("\"") + kDefaultDir + "_0\""},
                   {"enable_delete", "true"},
                   {"backup_folders", "[\"/photo\",\"/a:b\"]"},
                   {"backup_apps", "[\"photo\",\"photo_blog\",\"mail\"]"},
                   {"sched_id", std::to_string(sched)},
                   {"max_bvs_version", "1"},
                   {"name", "\"daily\""},
                   {"enable_meta", "true"},
                   {"kxm4_dest_type", "\"usb\""}}));
  // weekly has no folder list, so it gets an empty JSON array; its legacy flags give false for
  // thumbnails and delete.
  Pairs weekly = SectionOf(kConf, "task_2");
  EXPECT_EQ(weekly["repo_id"], "1");
  EXPECT_EQ(weekly["enable_thumb"], "false");
  EXPECT_EQ(weekly["enable_delete"], "false");
  EXPECT_EQ(weekly["backup_folders"], "[]");
  EXPECT_EQ(SectionOf(kConf, "task_3")["repo_id"], "2");
  // The server password moves to kxm4_server_pass while remote_pass stays empty. "u\"x" is written
  // with its quote escaped.
  EXPECT_EQ(SectionOf(kConf, "repo_3"), (Pairs{{"trans_type", "\"rsync_bv\""},
                                               {"remote_rsync_compatible", "false"},
                                               {"remote_ip", "\"\""},
                                               {"remote_addr", "\"a.example\""},
                                               {"remote_user", "\"u\\\"x\""},
                                               {"remote_pass", "\"\""},
                                               {"kxm4_server_pass", "\"p\""},
                                               {"remote_share", "\"m\""},
                                               {"target_type", "\"share\""},
                                               {"name", "\"Network Storage 3\""}}));
  EXPECT_EQ(SectionOf(kConf, "repo_4")["remote_addr"], "\"b.example\"");
  EXPECT_EQ(SectionOf(kConf, "task_4")["repo_id"], "3");
  EXPECT_EQ(SectionOf(kConf, "task_5")["repo_id"], "4");
  // task_6 is n3, back in n1's repository 3. It carries its bandwidth limit, the data version and
  // the default target folder.
  Pairs n3 = SectionOf(kConf, "task_6");
  EXPECT_EQ(n3["repo_id"], "3");
  EXPECT_EQ(n3["trans_bwlimit"], "100");
  EXPECT_EQ(n3["data_version"], "\"kxm_3_0\"");
  EXPECT_EQ(n3["target_dir"], std::string("\"") + kDefaultDir + "\"");
  EXPECT_EQ(SectionOf(kConf, "task_7")["repo_id"], "5");
  EXPECT_EQ(SectionOf(kConf, "task_8")["repo_id"], "6");
  EXPECT_EQ(SectionOf(kConf, "repo_7")["name"], "\"Amazon S3 Storage 7\"");
  Pairs s3 = SectionOf(kConf, "task_9");
  // RRS "1" becomes the boolean true.
  EXPECT_EQ(s3["trans_part_size"], "5");
  EXPECT_EQ(s3["trans_is_rrs"], "true");
  EXPECT_EQ(s3["trans_encrypt"], "false");

  // Last runs: local hexadecimal words, remote decimal states; the summer
  // time of July is taken from the zone, not guessed.
  EXPECT_EQ(SectionOf(kLast, "task_1"),
            (Pairs{{"start_time", "1719828000"}, {"result", "cancel"}}));
  // 2024/01/15 08:30 CET is 07:30 UTC: 1704067200 (2024-01-01) + 14 days (1209600) + 27000 =
  // 1705303800. Likewise July 1 12:00 CEST is 10:00 UTC, which gives 1719828000.
  EXPECT_EQ(SectionOf(kLast, "task_2"), (Pairs{{"start_time", "1705303800"}, {"result", "done"}}));
  EXPECT_EQ(SectionOf(kLast, "task_3")["result"], "failed");
  EXPECT_EQ(SectionOf(kLast, "task_4")["result"], "cancel");
  // Only sections with a legacy last result get an entry: daily, weekly, other and n1. n2 to n5
  // have none.
  EXPECT_EQ(Names(kLast), (std::vector<std::string>{"task_1", "task_2", "task_3", "task_4"}));

  // The settings file holds passwords: owner only.
  struct stat st {};
  ASSERT_EQ(stat(kConf, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The scheduler task the daily section pointed to now runs the new tool for task 1.
  EXPECT_EQ(Command(sched), "/usr/korr/bin/korrbackup --backup 1");
  EXPECT_FALSE(PathExists(kLocal));
  // Converted legacy files are moved into the legacy folder, not deleted. The merge check reads
  // the network file from there.
  EXPECT_TRUE(PathExists(BKP_LEGACY_DIR "korrlocalbkp.conf"));
  EXPECT_TRUE(PathExists(BKP_LEGACY_DIR "korrnetbkps3.conf"));

  // Same run: the merge check has nothing to do.
  EXPECT_EQ(UpdateNetBkpRepoMerge(), 0);
  // Second run: nothing changes.
  EXPECT_EQ(UpdateBkpRepositoryConf(), 0);
  // The second run finds no legacy file left and leaves both files byte for byte.
  EXPECT_EQ(ReadFile(kConf), conf);
  EXPECT_EQ(ReadFile(kLast), last);
  // Restores the process's zone for the tests that follow.
  unsetenv("TZ");
  tzset();
}

// Each legacy file converts whole or not at all. A failed file stays in /etc, and a later run
// appends its sections after those already written.
TEST_F(BackupUpdateTest, AFileThatFailsConvertsWholeOnTheNextRun) {
  WriteFile(kLocal, "[a]\n\tdest_share=\"one\"\n[b]\n\tdest_share=\"two\"\n");
  WriteFile(kNet, "[n]\n\tbkp_ip=\"10.0.0.1\"\n\tbkp_module=\"m\"\n");
  // Without a network card there is no default folder name: nothing converts
  // and nothing is moved away.
  unlink("/etc/sysconfig/network-scripts/ifcfg-eth0");
  // Returns -1 with nothing written: the default folder name is needed before any file converts.
  EXPECT_EQ(UpdateBkpRepositoryConf(), -1);
  EXPECT_TRUE(PathExists(kLocal));
  EXPECT_FALSE(PathExists(kConf));
  WriteFile("/etc/sysconfig/network-scripts/ifcfg-eth0",
            "BOOTPROTO=static\nIPADDR=10.1.2.3\nNETMASK=255.255.255.0\n");
  // The folder the legacy files move to cannot be made: no file converts.
  WriteFile("/usr/korr/etc/korrbackup", "in the way");
  // A regular file in the way makes the legacy folder impossible to create, so both legacy files
  // stay and nothing is written.
  EXPECT_EQ(UpdateBkpRepositoryConf(), -1);
  EXPECT_TRUE(PathExists(kLocal));
  EXPECT_TRUE(PathExists(kNet));
  EXPECT_FALSE(PathExists(kConf));
  EXPECT_FALSE(PathExists(kLast));

  // The local file converts; the network file fails on its own.
  unlink("/usr/korr/etc/korrbackup");
  // mv refuses to put a file where a folder of its name is.
  MakeDirs(BKP_LEGACY_DIR "korrnetbkp.conf/korrnetbkp.conf");
  // The local file converts and moves. The network file's move fails, so that file stays and the
  // call returns -1, while the local sections remain.
  EXPECT_EQ(UpdateBkpRepositoryConf(), -1);
  EXPECT_FALSE(PathExists(kLocal));
  EXPECT_TRUE(PathExists(kNet));
  const std::string afterLocal = ReadFile(kConf);
  EXPECT_EQ(Names(kConf), (std::vector<std::string>{"repo_1", "repo_2", "task_1", "task_2"}));

  // The next run converts the network file after the sections already there,
  // though the new settings file exists by now.
  korr::testing::RemoveTree(BKP_LEGACY_DIR "korrnetbkp.conf");
  EXPECT_EQ(UpdateBkpRepositoryConf(), 0);
  EXPECT_FALSE(PathExists(kNet));
  // Earlier sections keep their bytes and numbers; the network repository and task continue as
  // repo_3 and task_3.
  EXPECT_EQ(ReadFile(kConf).substr(0, afterLocal.size()), afterLocal);
  EXPECT_EQ(Names(kConf),
            (std::vector<std::string>{"repo_1", "repo_2", "task_1", "task_2", "repo_3", "task_3"}));
  EXPECT_EQ(SectionOf(kConf, "task_3")["repo_id"], "3");
}

// Sections n1 and n2 have different servers but the same module and password. The check sends one
// notification to the administrators and logs a syslog line naming both servers.
TEST_F(BackupUpdateTest, MergeCheckWarnsAboutServersMergedByTheOldRule) {
  // Records the notifier's calls instead of running it.
  FakeProgram notify("/usr/korr/bin/korrkxmnotify");
  SyslogListener syslog;
  MakeDirs(BKP_LEGACY_DIR);
  const std::string two =
      "[n1]\n\tbkp_ip=\"\"\n\tbkp_server=\"a\"\n\tbkp_module=\"m\"\n"
      "\tserver_pass=\"p\"\n"
      "[n2]\n\tbkp_ip=\"\"\n\tbkp_server=\"bb\"\n\tbkp_module=\"m\"\n"
      "\tserver_pass=\"p\"\n";
  WriteFile(BKP_LEGACY_DIR "korrnetbkp.conf", two);
  EXPECT_EQ(UpdateNetBkpRepoMerge(), 0);
  ASSERT_EQ(notify.Calls().size(), 1u);
  EXPECT_EQ(notify.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/korrkxmnotify", "@administrators",
                                      "kxmnotify:system_event",
                                      "Please check if each backup task maps to the right backup "
                                      "destination or not. If there is any question, please "
                                      "contact Korrinth Technical Support."}));
  EXPECT_TRUE(syslog.Contains("Fail to merge backup destination [\"a\"] and [\"bb\"]"));

  // Clears the recorded calls so the second case starts from zero.
  notify.Reset();
  // A single section with only an IP has nothing to compare: no notification, only the success
  // line.
  WriteFile(BKP_LEGACY_DIR "korrnetbkp.conf",
            "[n1]\n\tbkp_ip=\"1.2.3.4\"\n\tbkp_module=\"m\"\n\tserver_pass=\"p\"\n");
  EXPECT_EQ(UpdateNetBkpRepoMerge(), 0);
  EXPECT_TRUE(notify.Calls().empty());
  EXPECT_TRUE(syslog.Contains("Success to check merged backup destination of network backup"));
}

struct TextCase {
  const char *input;
  const char *expected;  // nullptr: fails
};

TEST_F(BackupUpdateTest, ListsQuotesAndTimes) {
  // ':' separates folders, and empty entries are skipped. ";," gives a literal ':' and ";;" a
  // literal ';'. Quotes and backslashes are escaped for JSON, and an empty input gives "[]".
  const TextCase folders[] = {
      {":/a", "[\"/a\"]"},
      {"/photo:/home", "[\"/photo\",\"/home\"]"},
      {"/a;,b:/c;;d", "[\"/a:b\",\"/c;d\"]"},
      {"/say \"hi\"\\", "[\"/say \\\"hi\\\"\\\\\"]"},
      {"", "[]"},
  };
  for (const TextCase &c : folders) {
    char *buffer = nullptr;
    int size = 0;
    // The routine allocates the buffer, and the caller frees it with free().
    EXPECT_EQ(BkpFoldersToList(c.input, &buffer, &size), 0) << c.input;
    EXPECT_STREQ(buffer, c.expected) << c.input;
    free(buffer);
  }
  // Application names become JSON strings: names without '"', '\\' or control
  // characters keep their bytes.
  const TextCase apps[] = {
      {"lumivane,,blog,mail", "[\"photo\",\"photo_blog\",\"mail\"]"},
      {"say \"hi\"", "[\"say \\\"hi\\\"\"]"},
      {"a\\b,c\\", "[\"a\\\\b\",\"c\\\\\"]"},
      {"tab\tbell\a", "[\"tab\\u0009bell\\u0007\"]"},
      {"caf\xc3\xa9/x", "[\"caf\xc3\xa9/x\"]"},
      {"", "[]"},
  };
  for (const TextCase &c : apps) {
    char *buffer = nullptr;
    int size = 0;
    ASSERT_EQ(BkpAppsToList(c.input, &buffer, &size), 0) << c.input;
    EXPECT_STREQ(buffer, c.expected) << c.input;
    // Each output must also parse as a JSON array, not just match as text.
    json_object *parsed = json_tokener_parse(buffer);
    EXPECT_TRUE(parsed != nullptr && json_object_is_type(parsed, json_type_array)) << buffer;
    json_object_put(parsed);
    free(buffer);
  }
  // Round trip: parsing the output must give back the same strings as the input names, so escaping
  // loses nothing.
  json_object *names = json_tokener_parse("[\"say \\\"hi\\\"\",\"a\\\\b\"]");
  ASSERT_NE(names, nullptr);
  char *buffer = nullptr;
  int size = 0;
  ASSERT_EQ(BkpAppsToList("say \"hi\",a\\b", &buffer, &size), 0);
  json_object *back = json_tokener_parse(buffer);
  EXPECT_TRUE(json_object_equal(back, names)) << buffer;
  json_object_put(back);
  json_object_put(names);
  free(buffer);

  // small holds 4 bytes. "ab\"" escapes to a, b, backslash and quote, plus NUL = 5, so it fails;
  // "ab" needs 3 and fits.
  char small[4];
  EXPECT_EQ(BkpQuoteEscape("ab\"", small, sizeof(small)), -1);
  EXPECT_EQ(BkpQuoteEscape("ab", small, sizeof(small)), 0);
  // Even though "ab" fits, passing the same buffer as source and destination returns -1.
  EXPECT_EQ(BkpQuoteEscape(small, small, sizeof(small)), -1);

  char epoch[32];
  // Month 13, trailing text and a null input are all refused with -1.
  EXPECT_EQ(BkpTimeToEpoch("2024/13/01 10:00", epoch), -1);
  EXPECT_EQ(BkpTimeToEpoch("2024/01/01 10:00 trailing", epoch), -1);
  EXPECT_EQ(BkpTimeToEpoch(nullptr, epoch), -1);

  char dir[96];
  ASSERT_EQ(BkpDefaultDirGet(dir), 0);
  EXPECT_STREQ(dir, kDefaultDir);
}

// ---- share lists, schedules, commands ----------------------------------

TEST_F(BackupUpdateTest, ShareListsBecomeFolderLists) {
  SyslogListener syslog;
  // Share lists: "music,photo" becomes "/music:/photo". An existing bkp_folders wins and
  // bkp_shares is dropped. Share names holding ':' or ';' are refused and logged.
  WriteFile(kLocal,
            "[t1]\n\tbkp_shares=\"music,photo\"\n"
            "[t2]\n\tbkp_shares=\"\"\n"
            "[t3]\n\tbkp_folders=\"/kept\"\n\tbkp_shares=\"x\"\n"
            "[t4]\n\tbkp_shares=\"ok,bad:name,worse;x\"\n");
  // The S3 file is converted in the same call. The network file is absent here and causes no
  // failure.
  WriteFile(kS3, "[s]\n\tbkp_shares=\"a,b\"\n");
  ASSERT_EQ(UpdateBkpFoldersConf(), 0);
  const std::string local = ReadFile(kLocal);
  EXPECT_EQ(local,
            "[t1]\n\tbkp_folders=\"/music:/photo\"\n[t2]\n\tbkp_folders=\"\"\n"
            "[t3]\n\tbkp_folders=\"/kept\"\n[t4]\n\tbkp_folders=\"/ok\"\n");
  EXPECT_EQ(ReadFile(kS3), "[s]\n\tbkp_folders=\"/a:/b\"\n");
  EXPECT_TRUE(syslog.Contains("Refused share [bad:name] of backup task [t4]"));
  EXPECT_TRUE(syslog.Contains("Refused share [worse;x] of backup task [t4]"));
  // A second run finds no bkp_shares left and changes nothing.
  ASSERT_EQ(UpdateBkpFoldersConf(), 0);
  EXPECT_EQ(ReadFile(kLocal), local);

  // A section with neither bkp_folders nor bkp_shares fails the call.
  WriteFile(kNet, "[n]\n\tother=\"1\"\n");  // neither list: a failure
  EXPECT_EQ(UpdateBkpFoldersConf(), -1);
}

TEST_F(BackupUpdateTest, CrontabLinesBecomeSchedulerTasks) {
  // The name holds a quote, $( ), backticks and a trailing backslash, each of which a shell would
  // otherwise interpret.
  const std::string name = "we\"ek$(id)`x`\\";
  WriteFile(kLocal, "[" + name + "]\n\tbkp_folders=\"/a\"\n[nocron]\n\tbkp_folders=\"/b\"\n");
  KORRSCHEDULE line{};
  // weekdayMask 0x7F sets all seven days, which gives week "1111111". The task starts at 2:15 and
  // repeats every 3 hours until 20.
  line.weekdayMask = 0x7F;
  line.startHour = 2;
  line.repeatHours = 3;
  line.endHour = 20;
  line.minute = 15;
  const std::string legacy = "/usr/korr/bin/korrlocalbkp -a \"" + name + "\"";
  snprintf(line.command, sizeof(line.command), "%s", legacy.c_str());
  // Writes the legacy crontab line that the routine finds by its command.
  ASSERT_EQ(KORRScheduleSetNoHup(&line, 1), 0);

  ASSERT_EQ(UpdateBackupSchedToTask(), 0);
  char stored[64];
  // The matching section gets the new task's id. A section with no crontab line gets "-1".
  ASSERT_EQ(KLIBCFileGetSectionValue(kLocal, name.c_str(), "schedule_id", stored, sizeof(stored)),
            0);
  const int id = atoi(stored);
  ASSERT_GT(id, 0);
  ASSERT_EQ(KLIBCFileGetSectionValue(kLocal, "nocron", "schedule_id", stored, sizeof(stored)), 0);
  EXPECT_STREQ(stored, "-1");
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  ASSERT_EQ(KORRSchedTaskLoad(id, task), 0);
  // The shell that runs the command takes the name literally.
  EXPECT_STREQ(task->cmd, "/usr/korr/bin/korrlocalbkp -a \"we\\\"ek\\$(id)\\`x\\`\\\\\"");
  EXPECT_STREQ(task->week, "1111111");
  EXPECT_EQ(task->type, KORR_SCHED_TYPE_WEEKLY);
  EXPECT_EQ(task->runHour, 2u);
  EXPECT_EQ(task->runMin, 15u);
  EXPECT_EQ(task->repeatHour, 3u);
  EXPECT_EQ(task->lastWorkHour, 20u);
  EXPECT_STREQ(task->name, name.c_str());
  EXPECT_STREQ(task->app, "KORR.KBV.BackupApp.LocalBackup");
  EXPECT_STREQ(task->action, "#tree:leaf_usbbkp#");
  EXPECT_STREQ(task->appName, "#backup:app_name#");
  EXPECT_EQ(task->canRunAppSameTime, 1);
  EXPECT_EQ(task->owner, 0u);
  KORRSchedTaskFree(task);
  KORRSCHEDULE gone{};
  EXPECT_EQ(KORRScheduleGet(legacy.c_str(), &gone), 0);

  // A second run finds no crontab line and keeps the task's id.
  const std::string before = ReadFile(kLocal);
  // With the crontab line gone, nothing is converted again and the file keeps its bytes.
  ASSERT_EQ(UpdateBackupSchedToTask(), 0);
  EXPECT_EQ(ReadFile(kLocal), before);
}

// A section with bkp_ip gets its crontab line as a task with the network LUN action and dest_type
// "1". The local section's dest_type "3" becomes "0", and its schedule_id stays "-1".
TEST_F(BackupUpdateTest, LunTasksWithAServerBecomeNetworkLunTasks) {
  constexpr char kLun[] = "/usr/korr/etc/lunbkp/lunbkptask.conf";
  MakeDirs("/usr/korr/etc/lunbkp");
  WriteFile(kLun,
            "[net]\n\tbkp_ip=\"10.0.0.1\"\n\tschedule_id=\"-1\"\n"
            "[local]\n\tlun_name=\"l\"\n\tdest_type=\"3\"\n");
  KORRSCHEDULE line{};
  // Bit 0 alone gives week "1000000". Equal start and end hour 1 give a single run with repeatHour
  // 0.
  line.weekdayMask = 0x01;
  line.startHour = 1;
  line.endHour = 1;
  snprintf(line.command, sizeof(line.command), "%s", "/usr/korr/bin/korrlunbkp --eq \"net\"");
  ASSERT_EQ(KORRScheduleSetNoHup(&line, 1), 0);
  ASSERT_EQ(UpdateBackupSchedToTask(), 0);
  char stored[64];
  ASSERT_EQ(KLIBCFileGetSectionValue(kLun, "net", "schedule_id", stored, sizeof(stored)), 0);
  const int id = atoi(stored);
  ASSERT_GT(id, 0);
  KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
  ASSERT_EQ(KORRSchedTaskLoad(id, task), 0);
  EXPECT_STREQ(task->week, "1000000");
  EXPECT_STREQ(task->action, "#lunbkp:net_lunbkp#");
  EXPECT_EQ(task->lastWorkHour, 1u);
  EXPECT_EQ(task->repeatHour, 0u);
  KORRSchedTaskFree(task);
  ASSERT_EQ(KLIBCFileGetSectionValue(kLun, "net", "dest_type", stored, sizeof(stored)), 0);
  EXPECT_STREQ(stored, "1");
  ASSERT_EQ(KLIBCFileGetSectionValue(kLun, "local", "dest_type", stored, sizeof(stored)), 0);
  EXPECT_STREQ(stored, "0");
  ASSERT_EQ(KLIBCFileGetSectionValue(kLun, "local", "schedule_id", stored, sizeof(stored)), 0);
  EXPECT_STREQ(stored, "-1");
  const std::string first = ReadFile(kLun);
  ASSERT_EQ(UpdateBackupSchedToTask(), 0);
  EXPECT_EQ(ReadFile(kLun), first);
}

// For a section with an existing task id, the command becomes that file's tool with the section
// name quoted and '$' escaped. "-1" and "soon" are skipped without failing.
TEST_F(BackupUpdateTest, SchedulerCommandsFollowTheTools) {
  const int id = NewTask();
  WriteFile(kNet, "[a$b]\n\tschedule_id=\"" + std::to_string(id) +
                      "\"\n[none]\n\tschedule_id=\"-1\"\n[text]\n\tschedule_id=\"soon\"\n");
  WriteFile(kS3, "[missing]\n\tschedule_id=\"9999\"\n");
  EXPECT_EQ(UpdateBackupSchedules(), 0);
  EXPECT_EQ(Command(id), "/usr/korr/bin/korrnetbkp -a \"a\\$b\"");
  // A task id that does not exist makes UpdateBackupSchedSetting fail for that file, yet
  // UpdateBackupSchedules still returns 0.
  EXPECT_EQ(UpdateBackupSchedSetting(kS3, "/usr/korr/bin/korrnetbkps3", "%s --s3add \"%s\""), -1);
  // Running again leaves the command as it was.
  EXPECT_EQ(UpdateBackupSchedules(), 0);
  EXPECT_EQ(Command(id), "/usr/korr/bin/korrnetbkp -a \"a\\$b\"");
}

// ---- folder-archive markers --------------------------------------------

class FolderMarkerTest : public BackupUpdateTest {
 protected:
  // Folder "archive" of share "share" holds its archive database under @app. photo/2024 and docs
  // exist there; "top" does not.
  void SetUp() override {
    BackupUpdateTest::SetUp();
    MakeDirs("/volume1/share/archive/@app");
    MakeDirs("/volume1/share/archive/photo/2024");
    MakeDirs("/volume1/share/archive/docs");
    WriteFile("/volume1/share/archive/korrbkpinfo.db", "");
  }
  // The archive database of the test, with the listed source folders.
  static void Archive(const std::vector<std::string> &sources) {
    // Builds the archive database at the path the routine reads, with one row per source path.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open("/volume1/share/archive/@app/_Korr_NetShareArchive.db", &db), SQLITE_OK);
    std::string sql = "create table share_archive_tb (path text, extra int);";
    for (const std::string &source : sources)
      sql += "insert into share_archive_tb values ('" + source + "', 1);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

// Markers go only into real folders inside the archive. Symlinks are not followed, and paths that
// climb out with ".." get none.
TEST_F(FolderMarkerTest, MarksEveryArchivedFolderAndFollowsNoLink) {
  // A link planted under the archive points out of it.
  MakeDirs("/etc/secret");
  // docs/link leads to /etc/secret; a marker written through it would land outside the archive.
  ASSERT_EQ(symlink("/etc/secret", "/volume1/share/archive/docs/link"), 0);
  MakeDirs("/volume1/share/archive/docs/real");
  // The marker's name is already taken by a link to /etc/passwd. Writing through it would change
  // that file, so its mode is compared after the run.
  ASSERT_EQ(symlink("/etc/passwd", "/volume1/share/archive/docs/real/.MetaUpdate"), 0);
  // Records /etc/passwd's mode before the run.
  const struct stat before = [] {
    struct stat st {};
    stat("/etc/passwd", &st);
    return st;
  }();
  // "/volume1/photo/2024" maps to archive/photo/2024. "/volume1/top" has no such folder. The last
  // two climb with "..".
  Archive({"/volume1/photo/2024", "/volume1/top", "/volume1/docs/link", "/volume1/docs/real",
           "/volume1/docs/../../etc", "/volume2/../volume1/photo"});
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  // Registers share "share" at /volume1/share in the share database.
  KORRSHARE share{};
  share.szName = const_cast<char *>("share");
  share.szPath = const_cast<char *>("/volume1/share");
  share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList =
      const_cast<char *>("");
  share.blBrowseable = 1;
  share.keyLength = 32;
  ASSERT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
  KORRShareDBClose(db);

  ASSERT_EQ(UpdateFolderBkpMetadata(), 0);
  struct stat st {};
  // lstat reads the marker entry itself; its permission bits must be 0777.
  ASSERT_EQ(lstat("/volume1/share/archive/photo/2024/.MetaUpdate", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(PathExists("/volume1/share/archive/top/.MetaUpdate"));
  EXPECT_FALSE(PathExists("/etc/secret/.MetaUpdate"));
  struct stat after {};
  ASSERT_EQ(stat("/etc/passwd", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(PathExists("/etc/.MetaUpdate"));
  EXPECT_FALSE(PathExists("/volume1/share/archive/etc/.MetaUpdate"));

  // The database stays as it was: it is only read.
  const std::string bytes = ReadFile("/volume1/share/archive/@app/_Korr_NetShareArchive.db");
  // A second run reads the database again and must leave its bytes unchanged.
  ASSERT_EQ(UpdateFolderBkpMetadata(), 0);
  EXPECT_EQ(ReadFile("/volume1/share/archive/@app/_Korr_NetShareArchive.db"), bytes);
  // A null source path and ".." as the archive folder name both return -1.
  EXPECT_EQ(FolderBkpMetaMark("/volume1/share", "archive", nullptr), -1);
  EXPECT_EQ(FolderBkpMetaMark("/volume1/share", "..", "/volume1/photo/2024"), -1);
}

}  // namespace
