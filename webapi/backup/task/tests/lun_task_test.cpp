/*
 * Tests the LUN task listing and the LUN restore progress against files written into the sandbox.
 * LunTaskListGet turns the sections of the LUN task file into JSON entries and adds what the
 * "additional" array asks for; LunRestoreProgressToJson reads the restore progress file under
 * /tmp/iscsi. Each test first writes the task file and any progress, pid, job-state or schedule
 * records, then lists and compares. The fixture sets /tmp/iscsi to 0755 before each test, because
 * a folder that others may write is not read.
 */
#include "task/lun_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bkptask/bkptask_progress.h"
#include "korr/iscsi.h"
#include "korr/korrschedsetter.h"
#include "korr/schedtask.h"
#include "korr/testing/sandbox.h"
#include "platform/json_store.h"
#include "taskmgr/taskmgr.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::WriteFile;

class LunTaskTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/tmp/iscsi");
    chmod("/tmp/iscsi", 0755);
  }
  static Json::Value Parse(const std::string &text) {
    Json::Value value;
    EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
    return value;
  }
  // The returned count counts sections: an empty section is counted but adds no entry, so the
  // count can be larger than the array.
  static Json::Value List(const std::string &additional, int expected_count) {
    Json::Value list(Json::arrayValue);
    EXPECT_EQ(LunTaskListGet(list, Parse(additional)), expected_count);
    return list;
  }
};

TEST_F(LunTaskTest, EntriesFromTheTaskFile) {
  EXPECT_EQ(List("[]", 0), Json::Value(Json::arrayValue));
  WriteFile(KORR_LUNBKP_TASK_FILE,
            "[net]\nlunname = lun1\nfull_path = backup/luns\nbackup_user = admin\n"
            "last_bkp_time = 2015/03/01 10:20\nbkp_server = nas2\nbkp_ip =\n"
            "server_passwd = secret\nlast_bkp_result = 1\ndest_type = network\n"
            "schedule_id = -1\n"
            "[loc]\nlunname = lun2\nfull_path = usb1\nlast_bkp_result = 1\n"
            "dest_type = internal\n"
            "[none]\nlunname = lun3\nfull_path = a/b/c\nlast_bkp_result = 0\n"
            "[cancel]\nlunname = lun4\nlast_bkp_result = 3\n"
            "[done]\nlunname = lun5\nlast_bkp_result = 2\nbkp_ip = 10.0.0.2\n"
            "dest_type = network\nbkp_server = nas2\n"
            "[empty]\n");
  Json::Value list = List(R"(["last_bkp_time","last_bkp_result"])", 6);
  ASSERT_EQ(list.size(), 5u);  // the empty section reads nothing: no entry
  // Result 1 with a network destination reads "neterr". The slashes of the time become dashes, and
  // the end time repeats it. destDirectory is the last part of full_path, the stored password is
  // not shown, and with bkp_ip empty, dest is bkp_server.
  EXPECT_EQ(list[0], Parse(R"({"data_type":"lun","task_id":"net","name":"net",
      "incrbkp_enable":false,"metadatabkp":false,"korreabkp":false,
      "destDirectory":"luns","bkp_dest":"backup/luns","type":"netlunbkp",
      "bkp_dest_type":"netlun","dest":"nas2","user":"admin","ip":"","password":"",
      "deststatus":"unknow","bkpdata":"lun1","status":"neterr",
      "last_bkp_time":"2015-03-01 10:20","last_bkp_end_time":"2015-03-01 10:20",
      "last_bkp_result":"neterr"})"));
  struct Row {
    const char *status;
    const char *dest;
    const char *bkp_dest;
  };
  // Result 1 on an internal destination reads "localerr", 0 reads "none", 3 reads "cancel" and 2
  // reads "success". dest is the first part of full_path ("a" of "a/b/c") or, for a network entry,
  // bkp_ip ahead of bkp_server. bkp_dest gets a trailing "/" when it holds no slash, so "usb1"
  // becomes "usb1/" and a missing path becomes "/".
  const Row rows[] = {{"localerr", "usb1", "usb1/"},
                      {"none", "a", "a/b/c"},
                      {"cancel", "", "/"},
                      {"success", "10.0.0.2", "/"}};
  for (int i = 0; i < 4; ++i) {
    const Json::Value &entry = list[i + 1];
    EXPECT_EQ(entry["status"], rows[i].status) << i;
    EXPECT_EQ(entry["last_bkp_result"], rows[i].status) << i;
    EXPECT_EQ(entry["dest"], rows[i].dest) << i;
    EXPECT_EQ(entry["bkp_dest"], rows[i].bkp_dest) << i;
    EXPECT_FALSE(entry.isMember("progress"));
  }
  // Only the network entries carry "password", and there it is empty.
  EXPECT_FALSE(list[1].isMember("password"));
  EXPECT_EQ(list[4]["password"], "");
}

TEST_F(LunTaskTest, ProgressWordsAndRestoreLine) {
  WriteFile(KORR_LUNBKP_TASK_FILE,
            "[a]\nlunname = la\n[b]\nlunname = lb\n[c]\nlunname = lc\n[d]\nlunname = ld\n");
  // Only the first word of the file counts: "45%" becomes the progress and "syncing" the step.
  WriteFile("/tmp/iscsi/lunbkp_progress.la", "45% 1234\nrest\n");
  // A pid file alone gives "waiting" with a numeric 0, while the job state of "c" gives "waiting"
  // with an empty string.
  WriteFile("/tmp/iscsi/pid.lb", "77\n");
  ASSERT_TRUE(KORR::Backup::LegacyJobStateSet("c", 1, getpid()));
  Json::Value list = List(R"(["progress"])", 4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["status"], "syncing");
  EXPECT_EQ(list[0]["progress"], Parse(R"({"progress":"45%","step":"syncing"})"));
  EXPECT_EQ(list[1]["status"], "waiting");
  EXPECT_EQ(list[1]["progress"], Parse(R"({"progress":0,"step":"waiting"})"));
  EXPECT_EQ(list[2]["status"], "waiting");
  EXPECT_EQ(list[2]["progress"], Parse(R"({"progress":"","step":"waiting"})"));
  EXPECT_EQ(list[3]["status"], "none");
  EXPECT_EQ(list[3]["progress"], Parse(R"({"progress":0,"step":"none"})"));

  // The LUN restore of task "d" shows the restore line.
  Json::Value progress;
  EXPECT_EQ(LunRestoreProgressToJson(progress), 1);
  EXPECT_EQ(progress, Parse(R"({"progress":0,"step":"lun"})"));
  WriteFile("/tmp/iscsi/lunbkp_rtor_progress", "30 2048 4096\n");
  // The system task record and the restore progress, both tied to this process's pid, make a LUN
  // restore of "d" appear to be running.
  KXM::Task record("@system", "backup");
  ASSERT_TRUE(record.setCreatePid(getpid()));
  KORR::Backup::RestoreProgress restore;
  ASSERT_TRUE(restore.setStart(getpid()));
  ASSERT_TRUE(restore.setIsLun(true));
  ASSERT_TRUE(restore.setTaskName("d"));
  list = List(R"(["progress"])", 4);
  EXPECT_EQ(list[3]["status"], "restore");
  // The file holds a percent and two counts, and each count is multiplied by 512: 2048 × 512 =
  // 1048576 and 4096 × 512 = 2097152.
  EXPECT_EQ(list[3]["progress"], Parse(R"({"progress":"30","step":"lun",
      "processed_size":"1048576","total_size":"2097152"})"));
}

TEST_F(LunTaskTest, HostileNamesAndPlantedLinksShowNothing) {
  // Names with shell characters and a parent-folder path; the test checks that each is used only
  // as a file name.
  WriteFile(KORR_LUNBKP_TASK_FILE,
            "[x]\nlunname = x$(touch p)\n[y]\nlunname = y\n[z]\nlunname = ../../etc/shadow\n");
  WriteFile("/tmp/iscsi/lunbkp_progress.x$(touch p)", "12% 1\n");
  // The word "secret" in this file must never reach an entry.
  WriteFile("/etc/shadow", "root:$6$secret:19000::::::\n");
  ASSERT_EQ(symlink("/etc/shadow", "/tmp/iscsi/lunbkp_progress.y"), 0);
  ASSERT_EQ(symlink("/etc/shadow", "/tmp/iscsi/lunbkp_rtor_progress"), 0);
  Json::Value list = List(R"(["progress"])", 3);
  ASSERT_EQ(list.size(), 3u);
  // The odd name is only a file name: read as it is, nothing run.
  EXPECT_EQ(list[0]["progress"]["progress"], "12%");
  EXPECT_NE(access("/tmp/iscsi/p", F_OK), 0);
  EXPECT_NE(access("p", F_OK), 0);
  // The link is not followed.
  EXPECT_EQ(list[1]["progress"], Parse(R"({"progress":0,"step":"none"})"));
  EXPECT_EQ(list[2]["progress"], Parse(R"({"progress":0,"step":"none"})"));
  Json::Value progress;
  // A linked restore file is not read: 0 is returned, with the defaults still filled in.
  EXPECT_EQ(LunRestoreProgressToJson(progress), 0);
  EXPECT_EQ(progress, Parse(R"({"progress":0,"step":"lun"})"));
  for (const auto &entry : list)
    EXPECT_EQ(korr::platform::JsonText(entry).find("secret"), std::string::npos);

  // A folder others may write is not read at all.
  unlink("/tmp/iscsi/lunbkp_progress.y");
  WriteFile("/tmp/iscsi/lunbkp_progress.y", "50%\n");
  // Only the folder's mode changes between the two listings: the same file is skipped first, then
  // read.
  chmod("/tmp/iscsi", 01777);
  list = List(R"(["progress"])", 3);
  EXPECT_EQ(list[1]["progress"]["step"], "none");
  chmod("/tmp/iscsi", 0755);
  list = List(R"(["progress"])", 3);
  EXPECT_EQ(list[1]["progress"]["progress"], "50%");
}

}  // namespace

namespace {

TEST_F(LunTaskTest, ScheduleAndNextRun) {
  MakeDirs("/usr/korr/etc");
  WriteFile("/etc/crontab", "SHELL=/bin/sh\n");
  KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
  KORRSchedCTaskSetRunHour(record, 4);
  KORRSchedCTaskSetRunMin(record, 45);
  KORRSchedCTaskSetCommand(record, "/usr/korr/bin/lunbackup on");
  ASSERT_EQ(KORRSchedTaskSave(record), 0);
  const int on = record->id;
  // Resetting the id to -1 makes the same record save as a new, disabled one.
  record->id = -1;
  KORRSchedCTaskSetEnabled(record, 0);
  ASSERT_EQ(KORRSchedTaskSave(record), 0);
  const int off = record->id;
  KORRSchedTaskFree(record);
  // Four sections: an enabled schedule, a disabled one, none (-1), and an id that has no record.
  WriteFile(KORR_LUNBKP_TASK_FILE,
            "[on]\nlunname = a\nschedule_id = " + std::to_string(on) +
                "\n[off]\nlunname = b\nschedule_id = " + std::to_string(off) +
                "\n[none]\nlunname = c\nschedule_id = -1\n"
                "[gone]\nlunname = d\nschedule_id = 99\n");
  Json::Value list = List(R"(["schedule","next_bkp_time"])", 4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["schedule"]["hour"].asInt(), 4);
  EXPECT_TRUE(list[0]["schedule"]["schedule_enable"].asBool());
  // The first 10 characters are the date part; the time is the schedule's 04:45.
  EXPECT_EQ(list[0]["next_bkp_time"].asString().substr(10), " 04:45");
  EXPECT_FALSE(list[0].isMember("more_next_bkp_time"));
  EXPECT_FALSE(list[1]["schedule"]["schedule_enable"].asBool());
  EXPECT_EQ(list[1]["next_bkp_time"].asString(), "");
  EXPECT_TRUE(list[2]["schedule"].isNull());
  EXPECT_TRUE(list[3]["schedule"].isNull());
  // With no record behind the id, the schedule is null and next_bkp_time is left out entirely.
  EXPECT_FALSE(list[3].isMember("next_bkp_time"));
  // Without "next_bkp_time": the schedule only.
  list = List(R"(["schedule"])", 4);
  EXPECT_FALSE(list[0].isMember("next_bkp_time"));
  EXPECT_TRUE(list[0]["schedule"].isObject());
}

}  // namespace
