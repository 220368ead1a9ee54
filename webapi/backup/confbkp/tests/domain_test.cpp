// The Windows domain settings in the configuration backup: the export's
// rows, the restore onto a unit in a workgroup or in a domain with the
// domain tools faked and the waits taken through the wait seam, the
// domain-update task, stored texts that would break a settings line, and
// the option tree's description.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "platform/clock.h"
#include "platform/sched_json.h"
#include "platform/sched_task.h"
#include "service_fixture.h"

namespace {

using namespace service_test;
using korr::testing::FakeCall;
using korr::testing::FakeProgram;
using korr::testing::SyslogListener;
using AdValues = std::map<std::string, std::string>;

// The update task is found by this command: the export stores only the task that runs it, and the
// restore replaces or removes it.
constexpr char kUpdateCommand[] = "/usr/korr/sbin/korrwin -updateDomain";
// The join password. Tests check that it never appears in a log record, in plain text or
// scrambled.
constexpr char kJoinPassword[] = "s3cret pass";
// smb.conf of a unit joined to the EXAMPLE.COM domain (security ads), used as the live file or as
// the export's source.
constexpr char kDomainSmb[] =
    "[global]\n\tworkgroup = EXAMPLE\n\tsecurity = ads\n\trealm = EXAMPLE.COM\n"
    "\tpassword server = dc1.example.com\n\tkorr sync dctime = yes\n"
    "\tallow trusted domains = no\n\tnetbios name = KXM\n";
// A daily schedule at 3:00, given to every task TaskCreate saves.
constexpr char kDailyUpdate[] =
    R"({"schedule":{"type":"daily","hour":3,"minute":0,"repeat_hour":0,"last_work_hour":3}})";
constexpr char kInfo[] = "/etc/korrinfo.conf";

// Encrypts the text the way the store holds Ad_passwd, into a 1369-byte buffer. Tests use the
// result to build records and to search log lines for the scrambled form.
std::string Scrambled(const char *plain) {
  char text[1369] = {};
  EXPECT_NE(KLIBCryptSzEncrypt(plain, text, sizeof text), nullptr);
  return text;
}

std::string InfoKeyOrNone(const char *key) {
  char value[256] = {};
  if (KLIBCFileGetKeyValue(kInfo, key, value, sizeof value, 0) <= 0) {
    return "<none>";
  }
  return value;
}

std::string SmbKey(const char *path, const char *key) {
  char value[1024] = {};
  if (KLIBCFileGetSectionValue(path, "global", key, value, sizeof value) != 0) {
    return "<none>";
  }
  return value;
}

// A domain backup as the export writes it.
AdValues DomainRows() {
  // All seventeen keys, with an empty interface list and no update task stored.
  return {{"Ad_isDomain", "1"},
          {"Ad_Name", "EXAMPLE.COM"},
          {"Ad_DNS", "10.0.0.53"},
          {"Ad_DC_IP", "dc1.example.com"},
          {"Ad_NetBIOS", "EXAMPLE"},
          {"Ad_FQDN", "EXAMPLE.COM"},
          {"Ad_isSyncNTP", "1"},
          {"Ad_user", "admin"},
          {"Ad_passwd", Scrambled(kJoinPassword)},
          {"Ad_Nested_Groups", "3"},
          {"Ad_Adv_Option", "1"},
          {"Ad_Register_Nic", ""},
          {"Ad_RPC_Enum", "1"},
          {"Ad_Server_Signing", "0"},
          {"Ad_Schedule", ""},
          {"Ad_Disable_Domain_Admins", "1"},
          {"Ad_Manage_Mode", "1"}};
}

// A workgroup backup of that name.
AdValues WorkgroupRows(const char *name) {
  // Takes the domain record, empties the domain-only fields, marks it as no domain, names the
  // workgroup, and stores an empty password in its scrambled form, so that a decrypt still
  // succeeds.
  AdValues rows = DomainRows();
  for (const char *key : {"Ad_DC_IP", "Ad_NetBIOS", "Ad_FQDN", "Ad_user", "Ad_DNS"}) {
    rows[key] = "";
  }
  rows["Ad_isDomain"] = "0";
  rows["Ad_Name"] = name;
  rows["Ad_passwd"] = Scrambled("");
  return rows;
}

// Fakes net, kinit and the other domain tools, starts the unit in a workgroup with its SMB, DNS
// and cron files, and routes every sleep through a hook that records it.
class DomainTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    net_ = std::make_unique<FakeProgram>("/usr/bin/net");
    kinit_ = std::make_unique<FakeProgram>("/usr/korr/sbin/kinit");
    for (const char *tool : {"/usr/bin/nmblookup", "/usr/bin/wbinfo",
                             "/usr/korr/bin/korrsyncdctime", "/usr/korr/bin/korrdctest"}) {
      others_.push_back(std::make_unique<FakeProgram>(tool));
    }
    // net answers these three requests with the stored account, the realm and a domain controller
    // address.
    net_->When({"getauthuser"}, 0, std::string("EXAMPLE\\admin%") + kJoinPassword + "\n");
    net_->When({"ads", "info"}, 0, "Realm: EXAMPLE.COM\nWorkgroup: EXAMPLE\n");
    net_->When({"lookup", "ldap"}, 0, "10.0.0.5\n");
    // Records the PASSWD environment variable of each net run, so Joins can show which password
    // the join was given.
    net_->RecordEnv({"PASSWD"});
    net_->ExitCode(1);
    kinit_->ExitCode(0);
    // The join pauses and resumes the SMB services through the init daemon.
    korr::testing::PlaceProgram(KLIB_SERVICE_INITCTL, korr::testing::StandInProgram("initctl"));
    for (const char *folder : {"/etc/init", "/run/initctl/hold", "/run/initctl/fail"}) {
      MakeDirs(folder);
    }
    // nmbd and winbindd get a service config, samba does not, and all three jobs start stopped.
    for (const char *service : {"samba", "nmbd", "winbindd"}) {
      if (std::string(service) != "samba") {
        WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg",
                  std::string("{\"auto_start\": \"no\", \"init_job_map\": {\"upstart\": [\"") +
                      service + "\"]}}\n");
      }
      WriteFile(std::string("/run/initctl/jobs/") + service, "stop/waiting\n");
    }
    // The unit starts in a workgroup.
    WriteFile(KORR_SMB_CONF, kWorkgroupSmb);
    WriteFile("/usr/korr/etc/smbinfo.conf", "[global]\n    winbind expand groups=1\n");
    WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
    WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
    // Adds the text of the join failure event, so that its readable form can be looked for in the
    // log.
    WriteFile("/usr/korr/korrsdk/texts/enu/events",
              ReadFile("/usr/korr/korrsdk/texts/enu/events") +
                  "[11500000]\n11502003=\"Joining the domain failed\"\n");
    // Time runs 1000 times faster. The hook records each requested wait in milliseconds, then runs
    // on_wait_, so a test can change a file in the middle of a wait.
    korr::platform::SetTimeScale(0.001);
    korr::platform::SetSleepHook([this](std::chrono::milliseconds wait) {
      waits_.push_back(wait.count());
      if (on_wait_) {
        on_wait_();
      }
    });
  }
  // Removes the hook and restores real time before the base teardown, so no later test sees them.
  void TearDown() override {
    korr::platform::SetSleepHook({});
    korr::platform::SetTimeScale(1.0);
    ServiceTest::TearDown();
  }

  // Writes the rows into a new store. sqlite3_mprintf with %q doubles single quotes, so a value
  // with a quote or a line break stays one value. Because the map is ordered, the rows go in
  // sorted by key, not in export order.
  Handle Store(const AdValues &rows) {
    std::string sql;
    for (const auto &[key, value] : rows) {
      char *insert = sqlite3_mprintf("INSERT INTO confbkp_config_tb VALUES('%q','%q');",
                                     key.c_str(), value.c_str());
      sql += insert;
      sqlite3_free(insert);
    }
    return StoreWith(sql);
  }

  // The "Ad_" rows of a handle's store, in the order they were written.
  static std::vector<std::pair<std::string, std::string>> AdRows(_tag_korr_confbkp *handle) {
    ConfBkpDBResultSet result{};
    EXPECT_EQ(ConfBkpDBQuery(handle,
                             "SELECT key, value FROM confbkp_config_tb WHERE key LIKE 'Ad%' "
                             "ORDER BY rowid;",
                             &result),
              0);
    std::vector<std::pair<std::string, std::string>> rows;
    // Reads rows 1 to nRow of the result, taking each row's "key" and "value" columns by name.
    for (int row = 1; row <= result.nRow; ++row) {
      rows.emplace_back(ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "key"),
                        ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "value"));
    }
    // Frees the result table once every value has been copied into strings.
    ConfBkpDBResultFree(result.table);
    return rows;
  }

  // Saves an enabled daily task named "task" that runs the given command, and returns the id the
  // scheduler gave it.
  static int TaskCreate(const char *command) {
    KORR_SCHED_TASK *task = KORRSchedTaskAlloc();
    Json::Value schedule;
    Json::Reader().parse(kDailyUpdate, schedule);
    EXPECT_TRUE(KORRSchedTaskConvertFromJson_Schedule(schedule, task));
    snprintf(task->name, sizeof task->name, "%s", "task");
    KORRSchedCTaskSetCommand(task, command);
    task->state = 1;
    EXPECT_EQ(KORRSchedTaskSave(task), 0);
    int id = task->id;
    KORRSchedTaskFree(task);
    return id;
  }
  // Returns the task's JSON text as the scheduler writes it, read into an 80 KiB buffer.
  static std::string TaskJson(int id) {
    std::vector<char> json(81920);
    EXPECT_EQ(KORRSchedTaskConvertToJsonById(id, json.data(), json.size()), 0);
    return json.data();
  }

  // The net runs that joined or left (argument 2 "join"), and their PASSWD.
  std::vector<std::string> Joins() const {
    std::vector<std::string> joins;
    for (const FakeCall &call : net_->Calls()) {
      // Element 1 is the net subcommand group and element 4 the user, so a domain join shows as
      // "ads admin <password>"; runs with four or fewer arguments are skipped.
      if (call.argv.size() > 4 && call.argv[2] == "join") {
        auto passwd = call.env.find("PASSWD");
        joins.push_back(call.argv[1] + " " + call.argv[4] + " " +
                        (passwd != call.env.end() ? passwd->second : ""));
      }
    }
    return joins;
  }

  // The 5-second waits (the SDK's own waits are one second).
  int FiveSecondWaits() const {
    // Counts only the waits of exactly 5000 ms among all recorded waits.
    int count = 0;
    for (long wait : waits_) {
      count += wait == 5000 ? 1 : 0;
    }
    return count;
  }

  std::unique_ptr<FakeProgram> net_, kinit_;
  // Fakes for the remaining tools, kept alive for the whole test.
  std::vector<std::unique_ptr<FakeProgram>> others_;
  std::vector<long> waits_;
  // Runs after each recorded wait when set. A test uses it to rewrite a pid file and so end a
  // wait.
  std::function<void()> on_wait_;
};

// The export writes seventeen rows in a fixed order, reading them from smb.conf, smbinfo.conf,
// resolv.conf and the scheduler.
TEST_F(DomainTest, ExportStoresSeventeenRowsWithThePasswordScrambled) {
  WriteFile(KORR_SMB_CONF, kDomainSmb);
  WriteFile("/usr/korr/etc/smbinfo.conf",
            "[global]\n    register nic=eth0,it's\n    winbind expand groups=3\n"
            "    server signing=yes\n    enable nt4 enum=no\n    advanced_domain_option=yes\n"
            "    disable domain admins=yes\n");
  WriteFile("/etc/resolv.conf", "nameserver 10.0.0.53\n");
  // A second task with another command, so the test can check that only the update task ends up in
  // Ad_Schedule.
  TaskCreate("/bin/true");
  TaskCreate(kUpdateCommand);
  Handle handle = StoreWith("");
  ASSERT_NE(handle, nullptr);
  SyslogListener log;
  ASSERT_EQ(KORRConfbkpADExport(handle.get()), 0);

  auto rows = AdRows(handle.get());
  std::vector<std::string> keys;
  AdValues values;
  for (const auto &[key, value] : rows) {
    keys.push_back(key);
    values[key] = value;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Ad_isDomain", "Ad_Name", "Ad_DNS", "Ad_DC_IP", "Ad_NetBIOS", "Ad_FQDN",
                      "Ad_isSyncNTP", "Ad_user", "Ad_passwd", "Ad_Nested_Groups", "Ad_Adv_Option",
                      "Ad_Register_Nic", "Ad_RPC_Enum", "Ad_Server_Signing", "Ad_Schedule",
                      "Ad_Disable_Domain_Admins", "Ad_Manage_Mode"}));
  // "enable nt4 enum=no" is stored as RPC enum 0 and "server signing=yes" as 1; the interface list
  // keeps its quote.
  const AdValues expected = {{"Ad_isDomain", "1"},
                             {"Ad_Name", "EXAMPLE.COM"},
                             {"Ad_DNS", "10.0.0.53"},
                             {"Ad_DC_IP", "dc1.example.com"},
                             {"Ad_NetBIOS", "EXAMPLE"},
                             {"Ad_FQDN", "EXAMPLE.COM"},
                             {"Ad_isSyncNTP", "1"},
                             {"Ad_user", "admin"},
                             {"Ad_Nested_Groups", "3"},
                             {"Ad_Adv_Option", "1"},
                             {"Ad_Register_Nic", "eth0,it's"},
                             {"Ad_RPC_Enum", "0"},
                             {"Ad_Server_Signing", "1"},
                             {"Ad_Disable_Domain_Admins", "1"},
                             {"Ad_Manage_Mode", "1"}};
  for (const auto &[key, value] : expected) {
    EXPECT_EQ(values[key], value) << key;
  }
  // Only the update task, as its JSON text.
  EXPECT_NE(values["Ad_Schedule"].find(kUpdateCommand), std::string::npos);
  EXPECT_EQ(values["Ad_Schedule"].find("/bin/true"), std::string::npos);
  // Scrambled in the store, never in a log line.
  const std::string scrambled = values["Ad_passwd"];
  // The scrambled value must not hold the password text.
  EXPECT_EQ(scrambled.find("s3cret"), std::string::npos);
  for (const std::string &record : log.Records()) {
    EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
    EXPECT_EQ(record.find(scrambled), std::string::npos) << record;
  }

  // Read back whole, the interface list with its quote.
  ConfbkpAdInfo info{};
  // The query decrypts the password and reads the interface list with its quote;
  // KORRConfbkpADDestory then releases the info.
  ASSERT_EQ(KORRConfbkpADQuery(handle.get(), &info), 0);
  EXPECT_STREQ(info.passwd, kJoinPassword);
  EXPECT_STREQ(info.AdvConf.szRegisterNic, "eth0,it's");
  EXPECT_EQ(info.AdvConf.winbindExpandGroups, 3);
  KORRConfbkpADDestory(&info);
}

// A trigger refuses the password row, so the export fails with -1. The failing statement is logged
// with its key and value replaced by ***, and no record holds the password in either form.
TEST_F(DomainTest, AFailedInsertIsLoggedWithThePasswordMasked) {
  Handle handle = StoreWith(
      "CREATE TRIGGER refuse BEFORE INSERT ON confbkp_config_tb WHEN NEW.key = 'Ad_passwd' "
      "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  ASSERT_NE(handle, nullptr);
  SyslogListener log;
  EXPECT_EQ(KORRConfbkpADExport(handle.get()), -1);
  EXPECT_TRUE(log.Contains("insert into confbkp_config_tb values('***','***')"));
  EXPECT_TRUE(log.Contains("Fail to KORRConfbkpADInsertDb"));
  const std::string scrambled = Scrambled(kJoinPassword);
  for (const std::string &record : log.Records()) {
    EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
    EXPECT_EQ(record.find(scrambled), std::string::npos) << record;
  }
}

// A domain backup is restored onto a unit already in the domain and onto one in a workgroup. It
// must join with the stored account and rewrite the domain settings in both cases.
TEST_F(DomainTest, DomainBackupJoinsAgainWithTheStoredAccount) {
  struct Case {
    const char *name;
    const char *live_smb;
    bool stored_task;  // the backup holds the update task
  } cases[] = {
      {"onto a domain, with the update task", kDomainSmb, true},
      {"onto a workgroup, without the update task", kWorkgroupSmb, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(KORR_SMB_CONF, c.live_smb);
    WriteFile("/etc/resolv.conf", "nameserver 10.0.0.1\n");
    net_->Reset();
    waits_.clear();
    // The unit gets an update task and a second task running /bin/true.
    int old_task = TaskCreate(kUpdateCommand);
    int other_task = TaskCreate("/bin/true");
    AdValues rows = DomainRows();
    if (c.stored_task) {
      // Stored from a unit where the update task had the id this unit
      // gives another task: that task stays.
      Json::Value json;
      ASSERT_TRUE(Json::Reader().parse(TaskJson(old_task), json));
      // The stored update task carries the id of the unit's /bin/true task; that task must survive
      // the restore.
      json["id"] = other_task;
      rows["Ad_Schedule"] = Json::FastWriter().write(json);
    }
    Handle handle = Store(rows);
    ASSERT_NE(handle, nullptr);
    // Only from here on does a net ads join succeed.
    net_->When({"ads", "join"}, 0, "", 1);
    // smbinfo.conf now holds file service options that are not part of the record.
    WriteFile("/usr/korr/etc/smbinfo.conf",
              "[global]\n    enable veto files=yes\n    veto files=/*.tmp/\n");
    SyslogListener log;

    EXPECT_EQ(KORRConfbkpADImport(handle.get()), 0);
    EXPECT_EQ(Joins(), std::vector<std::string>{std::string("ads admin ") + kJoinPassword});
    EXPECT_EQ(SmbKey(KORR_SMB_CONF, "security"), "ads");
    EXPECT_EQ(SmbKey(KORR_SMB_CONF, "korr sync dctime"), "yes");
    EXPECT_EQ(SmbKey(KORR_SMB_CONF, "allow trusted domains"), "no");  // manage mode 1
    EXPECT_EQ(SmbKey("/usr/korr/etc/smbinfo.conf", "winbind expand groups"), "3");
    // The file service's own options are not in the record: they stay.
    EXPECT_EQ(SmbKey("/usr/korr/etc/smbinfo.conf", "enable veto files"), "yes");
    EXPECT_EQ(SmbKey("/usr/korr/etc/smbinfo.conf", "veto files"), "/*.tmp/");
    // resolv.conf is rewritten with the stored DNS server, with a tab after the keyword.
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver\t10.0.0.53\n");
    EXPECT_EQ(InfoKeyOrNone("domainjoined"), "yes");
    // The stored task replaces the unit's; without one it is only removed.
    std::vector<std::string> tasks = TaskCommands();
    EXPECT_EQ(std::count(tasks.begin(), tasks.end(), kUpdateCommand), c.stored_task ? 1 : 0);
    EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "/bin/true"), 1);
    // The import waits for 5 seconds exactly once.
    EXPECT_EQ(FiveSecondWaits(), 1);
    for (const std::string &record : log.Records()) {
      EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
    }
    // Removes every task, so the next case starts with an empty scheduler.
    KORR_SCHED_TASK *list = nullptr;
    KORRSchedTaskListGet(&list, nullptr);
    for (KORR_SCHED_TASK *task = list; task != nullptr; task = KORRSchedTaskNext(task)) {
      KORRSchedTaskRemove(task->id);
    }
    KORRSchedTaskListFree(&list);
  }
}

// Every join fails, so the import returns -2. It logs the failure and its event text, puts back
// the original DNS server, leaves domain_dns at the stored server, and leaves security at "user",
// with no 5-second wait.
TEST_F(DomainTest, AFailedJoinPutsTheDnsServerAndDomainDnsBack) {
  WriteFile(kInfo, "unique=\"kxm_x86_ce\"\ndomain_dns=\"10.0.0.99\"\n");
  Handle handle = Store(DomainRows());
  ASSERT_NE(handle, nullptr);
  SyslogListener log;
  EXPECT_EQ(KORRConfbkpADImport(handle.get()), -2);  // every join of net fails
  EXPECT_TRUE(log.Contains("fail to join domain"));
  EXPECT_TRUE(log.Contains("fail to SetToDomain"));
  EXPECT_TRUE(log.Contains("Joining the domain failed"));
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver\t10.0.0.1\n");
  // The import set the stored server as "domain_dns" before the join.
  EXPECT_EQ(InfoKeyOrNone("domain_dns"), "10.0.0.53");
  EXPECT_EQ(SmbKey(KORR_SMB_CONF, "security"), "user");
  EXPECT_EQ(FiveSecondWaits(), 0);
}

// Both the AD import and the "workgroup" row import are run for a stored workgroup that matches
// the live one and for one that differs.
TEST_F(DomainTest, WorkgroupBackupOntoAWorkgroup) {
  using Importer = std::function<int(_tag_korr_confbkp *)>;
  const std::pair<const char *, Importer> importers[] = {
      {"domain import", KORRConfbkpADImport},
      {"row workgroup", [](_tag_korr_confbkp *h) { return Import(h, "workgroup"); }},
  };
  for (const auto &[importer_name, import] : importers) {
    for (const char *stored : {"WORKGROUP", "OFFICE"}) {
      SCOPED_TRACE(std::string(importer_name) + " " + stored);
      WriteFile(KORR_SMB_CONF, kWorkgroupSmb);
      ClearCalls("KORRWorkgroupSet");
      Handle handle = Store(WorkgroupRows(stored));
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(import(handle.get()), 0);
      bool same = std::string(stored) == "WORKGROUP";
      // KORRWorkgroupSet runs only when the stored name differs from the live one; either way the
      // workgroup ends up as the stored name, and no join runs.
      EXPECT_EQ(Calls("KORRWorkgroupSet"),
                same ? std::vector<std::string>{} : std::vector<std::string>{stored});
      EXPECT_EQ(SambaParameter("workgroup"), stored);
      EXPECT_TRUE(Joins().empty());
    }
  }
}

// A workgroup record restored onto a joined unit leaves the domain. Security becomes "user", the
// workgroup takes the stored name, the domain config is set to 0, domainjoined becomes "no",
// domain_dns is removed, and the update task is deleted while the other task stays.
TEST_F(DomainTest, WorkgroupBackupOntoADomainLeavesIt) {
  WriteFile(KORR_SMB_CONF, kDomainSmb);
  WriteFile(kInfo, "unique=\"kxm_x86_ce\"\ndomain_dns=\"10.0.0.53\"\ndomainjoined=\"yes\"\n");
  TaskCreate(kUpdateCommand);
  TaskCreate("/bin/true");
  Handle handle = Store(WorkgroupRows("OFFICE"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(KORRConfbkpADImport(handle.get()), 0);
  EXPECT_EQ(SmbKey(KORR_SMB_CONF, "security"), "user");
  EXPECT_EQ(SambaParameter("workgroup"), "OFFICE");
  EXPECT_EQ(Calls("KORRSetDomainConfig"), std::vector<std::string>{"0"});
  EXPECT_EQ(InfoKeyOrNone("domainjoined"), "no");
  EXPECT_EQ(InfoKeyOrNone("domain_dns"), "<none>");
  EXPECT_EQ(TaskCommands(), std::vector<std::string>{"/bin/true"});
}

// The "workgroup" row import does nothing with a domain record: no workgroup set and no net run.
TEST_F(DomainTest, DomainBackupLeavesTheWorkgroupRowAlone) {
  Handle handle = Store(DomainRows());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Import(handle.get(), "workgroup"), 0);
  EXPECT_TRUE(Calls("KORRWorkgroupSet").empty());
  EXPECT_TRUE(net_->Calls().empty());
}

// When the stored password cannot be decrypted, the AD import returns -3, the workgroup import
// returns -1, the check returns 0, and the renderer shows no entries. "Fail to decrpty" is logged
// and net never runs.
TEST_F(DomainTest, APasswordThatCannotBeTurnedBackFailsEveryReader) {
  AdValues rows = DomainRows();
  rows["Ad_passwd"] = "not Base64 !";
  Handle handle = Store(rows);
  ASSERT_NE(handle, nullptr);
  SyslogListener log;
  EXPECT_EQ(KORRConfbkpADImport(handle.get()), -3);
  EXPECT_EQ(Import(handle.get(), "workgroup"), -1);
  EXPECT_EQ(CheckBkpWorkgroupOrDomain(handle.get()), 0);
  KORR::Backup::OptionTree tree(handle.get(), true);
  Json::Value node =
      tree.NodeServiceCreate("workgroup", "network:wnds_group", KORR::Backup::KORRConfbkpAdList);
  EXPECT_TRUE(node["children"].isNull());
  EXPECT_TRUE(log.Contains("Fail to decrpty"));
  EXPECT_TRUE(net_->Calls().empty());
}

// Stored texts that would break a line of smb.conf, smbinfo.conf or
// "/etc/korrinfo.conf", or a DNS server that is no IPv4 address.
TEST_F(DomainTest, StoredTextsThatWouldBreakALineAreRefused) {
  // Each case names a record kind, the key to overwrite, its value, the import's expected result
  // and a line the log must hold.
  struct Case {
    bool domain;
    const char *key;
    const char *value;
    int result;
    const char *line;
  } cases[] = {
      {false, "Ad_Name", "OFFICE\n\tsecurity = share", -1, "fail to set work group"},
      {false, "Ad_DNS", "10.0.0.53\"\nrunWebHTTPS=\"no", -1, "fail to set DNS"},
      {true, "Ad_DNS", "dns.example", -2, "fail to set DNS"},
      {true, "Ad_DNS", "2001:db8::53", -2, "fail to set DNS"},
      {true, "Ad_DC_IP", "dc1\n\tsecurity = share", -2, "fail to join domain"},
      {true, "Ad_FQDN", "EXAMPLE.COM\x7f", -2, "fail to join domain"},
      // The advanced options only log; the workgroup is still set.
      {false, "Ad_Register_Nic", "eth0\n    server signing=no", 0, "ADAdvOptRestore() Failed!"},
  };
  const std::string smbinfo_before = "[global]\n    winbind expand groups=1\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + std::string("=") + c.value);
    WriteFile(KORR_SMB_CONF, kWorkgroupSmb);
    WriteFile("/usr/korr/etc/smbinfo.conf", smbinfo_before);
    WriteFile(kInfo, "unique=\"kxm_x86_ce\"\n");
    net_->Reset();
    AdValues rows = c.domain ? DomainRows() : WorkgroupRows("OFFICE");
    rows[c.key] = c.value;
    Handle handle = Store(rows);
    ASSERT_NE(handle, nullptr);
    SyslogListener log;
    EXPECT_EQ(KORRConfbkpADImport(handle.get()), c.result);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(SmbKey(KORR_SMB_CONF, "security"), "user");
    EXPECT_EQ(SambaParameter("workgroup"), c.result == 0 ? "OFFICE" : "WORKGROUP");
    if (std::string(c.key) == "Ad_Register_Nic") {
      EXPECT_EQ(ReadFile("/usr/korr/etc/smbinfo.conf"), smbinfo_before);
    }
    // No case may add a key to the info file, as a DNS value with a quote and a line break would
    // otherwise do.
    EXPECT_EQ(InfoKeyOrNone("runWebHTTPS"), "<none>");
    EXPECT_TRUE(Joins().empty());
  }
}

// A schedule whose task runs another command is refused with -1, as is text that is not JSON. The
// tasks and the update task's id then stay as they were. The update task's own JSON succeeds, an
// empty text removes the task (the id becomes -1), and a null text returns 0.
TEST_F(DomainTest, AScheduleOfAnotherCommandIsRefused) {
  int update = TaskCreate(kUpdateCommand);
  int other_id = TaskCreate("/volume1/evil.sh");
  std::string other = TaskJson(other_id);
  // Removes the other task, so its JSON describes a task that is not on the unit.
  KORRSchedTaskRemove(other_id);
  std::vector<std::string> before = TaskCommands();
  SyslogListener log;
  for (const std::string &json : {other, std::string("{not json")}) {
    EXPECT_EQ(KORRConfbkpADScheduleSet(json.c_str()), -1);
  }
  EXPECT_TRUE(log.Contains("Failed to create new domain schedule"));
  EXPECT_EQ(TaskCommands(), before);
  EXPECT_EQ(DomainUpdateTaskIdGet(), update);

  // The update task's own text replaces it; none removes it.
  std::string own = TaskJson(update);
  EXPECT_EQ(KORRConfbkpADScheduleSet(own.c_str()), 0);
  EXPECT_EQ(TaskCommands(), before);
  EXPECT_GE(DomainUpdateTaskIdGet(), 0);
  EXPECT_EQ(KORRConfbkpADScheduleSet(""), 0);
  EXPECT_EQ(DomainUpdateTaskIdGet(), -1);
  EXPECT_EQ(KORRConfbkpADScheduleSet(nullptr), 0);
}

// A process leading a group of its own that runs `program`, as the domain
// tools start their list builders; killed at the end.
class GroupLeader {
 public:
  explicit GroupLeader(const std::string &program) : program_(program) {
    // The child makes itself a group leader and execs the program with the argument 3600. It exits
    // with 127 if the exec fails.
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl(program.c_str(), program.c_str(), "3600", static_cast<char *>(nullptr));
      _exit(127);
    }
    // The parent sets the group as well, so the group exists whether the parent or the child runs
    // first.
    setpgid(pid_, pid_);
  }
  ~GroupLeader() {
    // Kills the child and reaps it, so no process outlives the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  GroupLeader(const GroupLeader &) = delete;
  GroupLeader &operator=(const GroupLeader &) = delete;
  // True once it runs the program, as the wait sees it: its command line
  // (set at the very end of its exec, after its executable) names it.
  bool Started() const {
    return korr::testing::Eventually([this] {
      const std::string command = ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
      // Compares the command line's first NUL-terminated argument with the program path.
      return command.compare(0, command.find('\0'), program_) == 0;
    });
  }
  pid_t pid() const { return pid_; }

 private:
  std::string program_;
  pid_t pid_;
};

// A list builder as the domain tools run one: a domain program (here a copy
// of sleep) leading its own group.
constexpr char kListBuilder[] = "/tmp/domain_user_build";

void PlaceListBuilder() {
  // Copies sleep to the builder's path with mode 0755, so it can be run.
  WriteFile(kListBuilder, ReadFile("/bin/sleep"), 0755);
}

// The wait lasts while the pid file names a list builder; a builder that
// has ended may have left its number to any other process, which ends the
// wait at once.
TEST_F(DomainTest, TheWaitLastsOnlyWhileTheListBuilderRuns) {
  // Three processes are started: the builder as its own group leader, sleep as a group leader, and
  // a plain child.
  PlaceListBuilder();
  GroupLeader builder(kListBuilder);
  GroupLeader sleeper("/bin/sleep");
  korr::testing::HoldingProcess child([] { return true; });
  ASSERT_TRUE(builder.Started());
  ASSERT_TRUE(sleeper.Started());
  ASSERT_TRUE(child.holding());
  const struct {
    const char *name;
    pid_t pid;
    std::vector<long> waits;
  } cases[] = {
      {"list builder", builder.pid(), {1000, 1000, 1000}},
      {"group leader of another program", sleeper.pid(), {}},
      {"plain child process", child.pid(), {}},
  };
  // Each round writes a pid into the file. For the builder, the third wait rewrites the file with
  // 0, which ends the wait after three 1-second waits; the other two pids end it before any wait.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("/tmp/domain_user.pid", std::to_string(c.pid) + "\n");
    waits_.clear();
    int rounds = 0;
    on_wait_ = [&rounds] {
      if (++rounds == 3) {
        WriteFile("/tmp/domain_user.pid", "0\n");
      }
    };
    PidFileWaitGone("/tmp/domain_user.pid");
    EXPECT_EQ(waits_, c.waits);
  }
  waits_.clear();
  // When the pid file is missing, the function returns without waiting.
  PidFileWaitGone("/tmp/no_such.pid");
  EXPECT_TRUE(waits_.empty());
}

// "/tmp" is anybody's: a list builder's pid file there counts only when it
// is root's alone, else the wait ends at once (logged) rather than last as
// long as a process a user named.
TEST_F(DomainTest, TheWaitTrustsOnlyAListBuildersPidFileOfRootsAlone) {
  PlaceListBuilder();
  GroupLeader builder(kListBuilder);
  ASSERT_TRUE(builder.Started());
  const struct {
    uid_t owner;
    mode_t mode;
    bool waits;
  } cases[] = {{0, 0644, true}, {1026, 0644, false}, {0, 0664, false}, {0, 0666, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.owner << " mode " << std::oct << c.mode);
    // Removes the previous round's file, so each round starts from a new one.
    unlink("/tmp/domain_group.pid");
    WriteFile("/tmp/domain_group.pid", std::to_string(builder.pid()) + "\n", c.mode);
    // Gives the file this round's owner and group 0.
    ASSERT_EQ(chown("/tmp/domain_group.pid", c.owner, 0), 0);
    SyslogListener log;
    waits_.clear();
    int rounds = 0;
    on_wait_ = [&rounds] {
      if (++rounds == 2) {
        WriteFile("/tmp/domain_group.pid", "0\n");
      }
    };
    PidFileWaitGone("/tmp/domain_group.pid");
    const std::vector<long> expected =
        c.waits ? std::vector<long>{1000, 1000} : std::vector<long>();
    EXPECT_EQ(waits_, expected);
    EXPECT_EQ(log.Contains("[/tmp/domain_group.pid] is not root's alone"), !c.waits);
  }
}

// For a workgroup, the renderer shows only its name. For a domain, it shows thirteen entries in
// this order; manage mode 1 reads as OU mode, an empty interface list as all interfaces, and an
// empty schedule as a disabled update period.
TEST_F(DomainTest, TheRendererDescribesAWorkgroupOrADomain) {
  struct Case {
    const char *name;
    AdValues rows;
    const char *expected;
  } cases[] = {
      {"workgroup", WorkgroupRows("OFFICE"),
       R"([{"type": "info", "text": "network:wnds_group", "value": "OFFICE"}])"},
      {"domain", DomainRows(), R"([
        {"type": "info", "text": "network:wnds_domain", "value": "EXAMPLE.COM"},
        {"type": "info", "text": "network:domain_option_dns", "value": "10.0.0.53"},
        {"type": "info", "text": "directory_service:domain_manage_mode",
         "value_multi": "directory_service:domain_ou_mode"},
        {"type": "info", "text": "network:domain_kdc_ip", "value": "dc1.example.com"},
        {"type": "info", "text": "network:domain_option_dc_netbios", "value": "EXAMPLE"},
        {"type": "info", "text": "network:domain_option_dc_fqdn", "value": "EXAMPLE.COM"},
        {"type": "info", "text": "domain:dns_register_nic", "value_multi": "domain:all_interface"},
        {"type": "info", "text": "directory_service:domain_update_period",
         "value_multi": "common:disabled"},
        {"type": "info", "text": "network:domain_options_sync_time_enable",
         "value_multi": "common:enabled"},
        {"type": "info", "text": "domain:enable_domain_server_signing",
         "value_multi": "common:disabled"},
        {"type": "info", "text": "domain:enable_rpc_enum_usergroup",
         "value_multi": "common:enabled"},
        {"type": "info", "text": "domain:disable_admin", "value_multi": "common:enabled"},
        {"type": "info", "text": "domain:domain_nested_group", "value": 3}
      ])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Handle handle = Store(c.rows);
    ASSERT_NE(handle, nullptr);
    KORR::Backup::OptionTree tree(handle.get(), true);
    Json::Value node =
        tree.NodeServiceCreate("workgroup", "network:wnds_group", KORR::Backup::KORRConfbkpAdList);
    Json::Value expected;
    ASSERT_TRUE(Json::Reader().parse(c.expected, expected));
    EXPECT_EQ(node["children"], expected) << node["children"].toStyledString();
  }
  // The other modes and an interface list.
  AdValues rows = DomainRows();
  // Manage mode 0 reads as trust domain mode. A named interface list is shown as its text, and a
  // schedule of "{}" counts as an enabled update period.
  rows["Ad_Manage_Mode"] = "0";
  rows["Ad_Register_Nic"] = "eth0,eth1";
  rows["Ad_Schedule"] = "{}";
  Handle handle = Store(rows);
  KORR::Backup::OptionTree tree(handle.get(), true);
  Json::Value children = tree.NodeServiceCreate("workgroup", "network:wnds_group",
                                                KORR::Backup::KORRConfbkpAdList)["children"];
  EXPECT_EQ(children[2]["value_multi"], "directory_service:trust_domain_mode");
  EXPECT_EQ(children[6]["value"], "eth0,eth1");
  EXPECT_EQ(children[7]["value_multi"], "common:enabled");
}

}  // namespace
