// The progress record of a restore: the percentages of a whole run, the
// texts that change nothing, the error codes, objects in two processes, one
// store per change and a failed store, and the status answer read from the
// record.
#include "confbkp/restore_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "confbkp/import_task_mgr.h"
#include "korr/testing/sandbox.h"
#include "taskmgr/taskmgr.h"

namespace {

using KORR::Backup::RestoreStatus;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;

// The task name the record is stored under; StoreCounter also matches the renamed file by this
// name.
constexpr char kStatusTask[] = "confbkp_restore_status";
// The folder holding the record file; the record's path is this folder plus "/" plus kStatusTask.
constexpr char kOwnerFolder[] = "/var/lib/korrtaskmgr/@administrators";

// Counts the stores of the status record: each one is a copy renamed over
// it. The copies' creations are watched too, since the kernel merges equal
// events that follow each other unread.
class StoreCounter {
 public:
  // IN_NONBLOCK makes read in Take return at once when no event is queued, which is how Take knows
  // it has drained the queue.
  StoreCounter() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), kOwnerFolder, IN_CREATE | IN_MOVED_TO), 0);
  }
  // The stores since the last call (the events are queued by then).
  int Take() {
    int stores = 0;
    // Events are variable-length records packed into the buffer, so it is aligned for
    // inotify_event, and 4096 bytes can hold several of them per read.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t size = read(fd_.get(), buffer, sizeof buffer);
      if (size <= 0)
        return stores;
      for (ssize_t at = 0; at < size;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
            std::string(event->name) == kStatusTask)
          ++stores;
        // Each record is the fixed header followed by len bytes of name, so this step lands on the
        // next header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  korr::io::UniqueFd fd_;
};

class RestoreStatusTest : public korr::testing::SandboxTest {
 protected:
  // Builds a separate Task per call by owner and task name, so the value comes from the record
  // rather than from the RestoreStatus object under test.
  static Json::Value Stored(const char *name) {
    KXM::Task task(KORR::Backup::ImportTaskMgr::kOwner, kStatusTask);
    return task.getProperty(name);
  }
};

// init(4) sets 0 with next 5, stopping moves to 5, and the services share the span from 15 to 80,
// 65 / 4 = 16.25 each. Starting then sets 80 with next 100.
TEST_F(RestoreStatusTest, FourServicesWithStopAndStart) {
  RestoreStatus status(kStatusTask);
  ASSERT_EQ(status.init(4), 0);
  EXPECT_EQ(Stored("status").asString(), "initializing");
  EXPECT_EQ(Stored("percentage").asDouble(), 0.0);
  EXPECT_EQ(Stored("next_percentage").asDouble(), 5.0);
  status.statusSet("stopping_system_service");
  EXPECT_EQ(Stored("percentage").asDouble(), 5.0);
  for (const char *id : {"user", "group", "cifs", "afp"}) {
    status.currentServiceSet(id, "label");
  }
  EXPECT_EQ(Stored("status").asString(), "restoring_service");
  EXPECT_EQ(Stored("current_service")["id"].asString(), "afp");
  // With the fourth service current, three are counted: 15 + 3 × 16.25 = 63.75.
  EXPECT_DOUBLE_EQ(Stored("percentage").asDouble(), 15 + 3 * 65 / 4.0);
  status.statusSet("starting_system_service");
  EXPECT_DOUBLE_EQ(Stored("percentage").asDouble(), 80.0);
  EXPECT_DOUBLE_EQ(Stored("next_percentage").asDouble(), 100.0);
  EXPECT_EQ(Stored("current_service_count").asInt(), 4);
  EXPECT_EQ(Stored("total_service_count").asInt(), 4);
}

TEST_F(RestoreStatusTest, OtherTextsChangeNothing) {
  RestoreStatus status(kStatusTask);
  ASSERT_EQ(status.init(2), 0);
  status.currentServiceSet("user", "controlpanel:leaf_user");
  // A snapshot taken after a real change, so any later change by the texts below would show
  // against it.
  KXM::Task before(KORR::Backup::ImportTaskMgr::kOwner, kStatusTask);
  // An already reached status, "finished", empty text and a capitalized variant, plus null below,
  // all leave the six properties untouched.
  for (const char *text : {"restoring_service", "finished", "", "Initializing"}) {
    status.statusSet(text);
  }
  status.statusSet(nullptr);
  KXM::Task after(KORR::Backup::ImportTaskMgr::kOwner, kStatusTask);
  for (const char *name : {"status", "percentage", "next_percentage", "current_service",
                           "current_service_count", "total_service_count"}) {
    EXPECT_EQ(after.getProperty(name), before.getProperty(name)) << name;
  }
}

TEST_F(RestoreStatusTest, ErrorCodes) {
  RestoreStatus status(kStatusTask);
  status.errSet(3, true);
  // failedSet keeps a code already set, so 3 stays and detail_in_log stays true.
  status.failedSet();  // keeps 3
  EXPECT_EQ(Stored("err_code").asInt(), 3);
  EXPECT_TRUE(Stored("detail_in_log").asBool());
  EXPECT_TRUE(status.isServiceOK());
  // The first failed service sets 4 even over 3; the second only appends.
  status.failedServiceSet("group", "controlpanel:leaf_group");
  status.errSet(2, false);
  status.failedServiceSet("share", "tree:leaf_sharefolder");
  EXPECT_EQ(Stored("err_code").asInt(), 2);
  EXPECT_FALSE(Stored("detail_in_log").asBool());
  Json::Value failed = Stored("failed_services");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["id"].asString(), "group");
  EXPECT_EQ(failed[1]["text"].asString(), "tree:leaf_sharefolder");
  EXPECT_FALSE(status.isServiceOK());

  // A fresh record with no code: failedSet writes 1 and detail_in_log false.
  RestoreStatus other("confbkp_restore_other");
  other.failedSet();
  KXM::Task task(KORR::Backup::ImportTaskMgr::kOwner, "confbkp_restore_other");
  EXPECT_EQ(task.getIntProperty("err_code"), 1);
  // The default given is true, so a false result shows false was stored, not missing.
  EXPECT_FALSE(task.getBoolProperty("detail_in_log", true));
}

// Objects on one id in two processes build on each other's values.
TEST_F(RestoreStatusTest, ObjectsInTwoProcessesShareTheRecord) {
  RestoreStatus mine(kStatusTask);
  ASSERT_EQ(mine.init(2), 0);
  mine.currentServiceSet("user", "controlpanel:leaf_user");
  // The child sets group as current and failed in the same record; mine sees that failure without
  // setting one itself.
  EXPECT_EQ(korr::testing::RunInChild([] {
              RestoreStatus theirs(kStatusTask);
              theirs.currentServiceSet("group", "controlpanel:leaf_group");
              theirs.failedServiceSet("group", "controlpanel:leaf_group");
              return 0;
            }),
            0);
  EXPECT_FALSE(mine.isServiceOK());
  mine.failedServiceSet("share", "tree:leaf_sharefolder");
  mine.statusSet("starting_system_service");
  // Count 2 is the user set here plus the group set in the child.
  EXPECT_EQ(Stored("current_service_count").asInt(), 2);
  EXPECT_EQ(Stored("failed_services").size(), 2u);
  EXPECT_DOUBLE_EQ(Stored("percentage").asDouble(), 70.0);
}

// Every change is stored in one write, so no reader sees it half made.
TEST_F(RestoreStatusTest, EachChangeIsOneStore) {
  RestoreStatus status(kStatusTask);
  ASSERT_EQ(status.init(2), 0);
  StoreCounter stores;
  const std::pair<const char *, std::function<void()>> changes[] = {
      {"stop", [&] { status.statusSet("stopping_system_service"); }},
      {"service", [&] { status.currentServiceSet("user", "controlpanel:leaf_user"); }},
      {"first failure", [&] { status.failedServiceSet("user", "controlpanel:leaf_user"); }},
      {"second failure", [&] { status.failedServiceSet("group", "controlpanel:leaf_group"); }},
      {"error", [&] { status.errSet(3, true); }},
      {"start", [&] { status.statusSet("starting_system_service"); }},
  };
  // Take follows each change at once, so each change must produce exactly one rename.
  for (const auto &[name, change] : changes) {
    change();
    EXPECT_EQ(stores.Take(), 1) << name;
  }
  EXPECT_EQ(Stored("status").asString(), "starting_system_service");
  EXPECT_EQ(Stored("failed_services").size(), 2u);
}

// A store that fails (the disk is full) leaves the record as it was and is
// logged.
TEST_F(RestoreStatusTest, AFailedStoreChangesNothingAndIsLogged) {
  MakeDirs("/var/lib/korrtaskmgr");
  // A 64 KiB tmpfs that the filler below can fill quickly.
  ASSERT_EQ(mount("tmpfs", "/var/lib/korrtaskmgr", "tmpfs", 0, "size=64k,mode=0755"), 0);
  // The destructor detaches the mount even if an ASSERT returns early.
  struct Unmount {
    ~Unmount() { umount2("/var/lib/korrtaskmgr", MNT_DETACH); }
  } unmount;
  RestoreStatus status(kStatusTask);
  ASSERT_EQ(status.init(2), 0);
  status.currentServiceSet("user", "controlpanel:leaf_user");
  const std::string record = std::string(kOwnerFolder) + "/" + kStatusTask;
  // Read before the disk fills, to compare byte for byte after the failed stores.
  const std::string before = ReadFile(record);
  {
    korr::io::UniqueFd filler(
        open("/var/lib/korrtaskmgr/filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.ok());
    const std::vector<char> block(4096, 'x');
    // Writes 4 KiB blocks until write fails; ENOSPC checks that the failure was a full disk and
    // not another error. The scope closes the filler.
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  SyslogListener log;
  // Each of the three kinds of change logs its own message, and none alters the record.
  status.statusSet("starting_system_service");
  status.currentServiceSet("group", "controlpanel:leaf_group");
  status.failedServiceSet("group", "controlpanel:leaf_group");
  EXPECT_EQ(ReadFile(record), before);
  EXPECT_TRUE(log.Contains("storing the status of restore task [confbkp_restore_status] failed"));
  EXPECT_TRUE(
      log.Contains("storing the current service of restore task [confbkp_restore_status] failed"));
  EXPECT_TRUE(
      log.Contains("storing the failed services of restore task [confbkp_restore_status] failed"));
}

TEST_F(RestoreStatusTest, StatusAnswer) {
  Json::Value out;
  // A null task gives false and leaves out unchanged.
  EXPECT_FALSE(ConfigRestoreStatusGet(nullptr, out));

  KXM::Task task(KORR::Backup::ImportTaskMgr::kOwner, kStatusTask);
  ASSERT_TRUE(ConfigRestoreStatusGet(&task, out));
  // A record with no run answers "initializing" and an int 0, with no counts or current service.
  EXPECT_EQ(out["status"].asString(), "initializing");
  EXPECT_EQ(out["percentage"], Json::Value(0));
  EXPECT_FALSE(out.isMember("total_service_count"));
  EXPECT_FALSE(out.isMember("current_service"));

  struct Case {
    double percentage;
    int answer;
  } cases[] = {{102.5, 100}, {37.9, 37}, {100.0, 100}, {0.2, 0}};
  for (const Case &c : cases) {
    RestoreStatus status(kStatusTask);
    status.init(3);
    status.currentServiceSet("user", "controlpanel:leaf_user");
    // Written after currentServiceSet, so it overrides the percentage that call computed.
    status.setProperty("percentage", c.percentage);
    KXM::Task reader(KORR::Backup::ImportTaskMgr::kOwner, kStatusTask);
    Json::Value answer;
    ASSERT_TRUE(ConfigRestoreStatusGet(&reader, answer));
    EXPECT_EQ(answer["percentage"], Json::Value(c.answer)) << c.percentage;
    EXPECT_TRUE(answer["percentage"].isInt());
    EXPECT_EQ(answer["status"].asString(), "restoring_service");
    EXPECT_EQ(answer["total_service_count"].asInt(), 3);
    EXPECT_EQ(answer["current_service_count"].asInt(), 1);
    EXPECT_EQ(answer["current_service"]["text"].asString(), "controlpanel:leaf_user");
  }
}

}  // namespace
