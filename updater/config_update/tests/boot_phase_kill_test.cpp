// A boot phase cut off as a power cut would cut it: "updater -c" and every
// program it starts are killed together right after one of their
// file-changing system calls, and the phase runs again. The unit's files
// must then equal those of one uninterrupted run: no copy left beside a
// file, no file left empty. The kill points: the first change of each
// account file and of the info file, and points spread evenly over the rest.
// The volatile folders (/tmp, /run, the logs) are not compared: a power cut
// empties the first two, and the logs only grow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kill_rerun.h"
#include "korr/service_port.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "old_unit.h"
#include "sdk/services/tests/service_fixture.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;
using korr::testing::SystemCall;

// The boot phases before the one under test, in the order the unit boots.
constexpr const char *kEarlierPhases[] = {"root_fs_ready", "before_network_start",
                                          "before_space_assemble", "before_kcemd_start"};
// The fifth phase: the one that rewrites the most files.
constexpr char kPhase[] = "before_service_start";

// Files whose first change is a kill point of its own.
constexpr const char *kLandmarks[] = {"/etc/passwd", "/etc/shadow", "/etc/group",
                                      "/etc/korrinfo.conf"};
// Points spread evenly besides, and the tests they are spread over (each
// test prepares the unit and runs the uninterrupted reference again, most
// of a test's time: few tests, so that few do it twice, but two, so that
// two shards share the points).
// KORR_KILL_POINTS asks for more points in all (the full trial runs 40); the
// default keeps the suite's run time within what CI allows.
int SpreadCount() {
  const char *asked = getenv("KORR_KILL_POINTS");
  const long count = asked != nullptr ? strtol(asked, nullptr, 10) : 0;
  return count > 4 ? static_cast<int>(count) - 4 : 12;
}
constexpr int kParts = 2;

bool Volatile(const std::string &path) {
  return path.starts_with("/tmp/") || path.starts_with("/run/") || path.starts_with("/var/log/") ||
         path.starts_with("/proc/") || path.starts_with("/dev/");
}

// Runs the phase with every process it starts traced; with killAfter > 0
// all of them are killed right after the killAfter-th file-changing call
// outside the volatile folders. The paths of those calls, in order.
std::vector<std::string> TracedPhase(int killAfter) {
  std::vector<std::string> changed;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The leak check stops the world through ptrace, which a traced process
  // cannot.
  korr::testing::TraceProgramTree(
      {{BuildDir() + "/bin/updater", "-c", kPhase, "-p", "/etc/VERSION.old"},
       korr::testing::EnvironmentWith({"ASAN_OPTIONS=detect_leaks=0"}),
       null,
       null,
       korr::testing::Stops::kFileChanges},
      [&](pid_t pid, const SystemCall &call) {
        if (!korr::testing::ChangesFiles(pid, call)) {
          return false;
        }
        std::string path = korr::testing::ChangedPath(pid, call);
        if (Volatile(path)) {
          return false;
        }
        changed.push_back(std::move(path));
        return static_cast<int>(changed.size()) == killAfter;
      });
  close(null);
  return changed;
}

// The trees the phase writes in (the unit's settings, the packages, the
// home folders).
const std::vector<std::string> kWatched = {
    "/etc",           "/etc.defaults", "/usr/korr/etc", "/usr/korr/etc.defaults",
    "/usr/local/etc", "/var/packages", "/var/services"};

// What the comparison takes of a file: a database by its dump; of the
// account script's ".bak" copies only that they are whole (they hold the
// files before the script's last run, and after a kill that is the run
// after it).
std::string ComparedContent(const std::string &path) {
  if (path.starts_with("/etc/") && path.ends_with(".bak")) {
    return ReadFile(path).empty() ? "an empty backup" : "a backup";
  }
  return DumpedContent(path);
}

// Puts the trees back as `before` held them, rewriting only what differs.
void RestoreTrees(const TreeState &before) {
  const auto isFolder = [](const std::string &entry) { return S_ISDIR(std::stoul(entry)); };
  const TreeState now = Capture(kWatched);
  std::vector<std::string> paths;
  TreeState wanted;
  for (const auto &[path, entry] : now) {
    const auto old = before.find(path);
    if (old != before.end() && old->second == entry) {
      continue;
    }
    if (old != before.end() && isFolder(entry) && isFolder(old->second)) {
      // A folder that changed only its mode keeps its entries.
      chmod(path.c_str(), static_cast<mode_t>(std::stoul(old->second)) & 07777);
      continue;
    }
    paths.push_back(path);
    if (old != before.end()) {
      wanted.insert(*old);
    }
  }
  for (const auto &entry : before) {
    if (now.count(entry.first) == 0) {
      paths.push_back(entry.first);
      wanted.insert(entry);
    }
  }
  Restore(paths, wanted);
}

class BootPhaseKillTest : public korr::testing::ServiceTest,
                          public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { PrepareUnit(); }

  // A fresh old unit that has run the earlier phases.
  void PrepareUnit() {
    ServiceTest::SetUp();
    WriteOldUnit();
    for (const char *service : {"ntpd-client", "ntpd-server"}) {
      korr::testing::Descriptor d;
      d.upstart = {service};
      d.autoStart = "no";
      AddService(service, d);
    }
    pkg_.emplace("/usr/korr/bin/korrpkg");
    user_.emplace("/usr/korr/sbin/korruser");
    user_->ExitCode(1);  // no old NRV account
    router_.emplace(KORR_ROUTER_TOOL);
    for (const char *event : kEarlierPhases) {
      ASSERT_EQ(RunBootPhase(event), 0) << event;
    }
  }

  std::optional<FakeProgram> pkg_;
  std::optional<FakeProgram> user_;
  std::optional<FakeProgram> router_;
};

// The kill points: after the first change of each landmark file, and
// spread evenly over the calls.
std::vector<int> KillPoints(const std::vector<std::string> &changed) {
  std::set<int> points;
  for (const char *landmark : kLandmarks) {
    for (size_t i = 0; i < changed.size(); ++i) {
      if (changed[i].starts_with(landmark)) {
        points.insert(static_cast<int>(i) + 1);
        break;
      }
    }
  }
  const int spread = SpreadCount();
  for (int i = 1; i <= spread; ++i) {
    points.insert(static_cast<int>(changed.size() * i / (spread + 1)));
  }
  points.erase(0);
  return {points.begin(), points.end()};
}

TEST_P(BootPhaseKillTest, APhaseKilledAnywhereIsFinishedByTheNextRun) {
  // The reference: the unit before the phase, then one uninterrupted run.
  const TreeState before = Capture(kWatched);
  const std::vector<std::string> changed = TracedPhase(0);
  const TreeState reference = Capture(kWatched, ComparedContent);
  ASSERT_EQ(RunBootPhase(kPhase), 0);
  ASSERT_EQ(Differences(Capture(kWatched, ComparedContent), reference), "")
      << "the second run changed a file";

  const std::vector<int> points = KillPoints(changed);
  for (size_t i = static_cast<size_t>(GetParam()); i < points.size(); i += kParts) {
    const int point = points[i];
    SCOPED_TRACE("killed after file-changing call " + std::to_string(point) + " of " +
                 std::to_string(changed.size()) + ", " + changed[point - 1]);
    RestoreTrees(before);
    ASSERT_EQ(Differences(Capture(kWatched), before), "");
    if (static_cast<int>(TracedPhase(point).size()) < point) {
      continue;  // this run made fewer calls: it simply ended
    }
    EXPECT_EQ(RunBootPhase(kPhase), 0) << "the run after the kill";
    EXPECT_EQ(Differences(Capture(kWatched, ComparedContent), reference), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, BootPhaseKillTest, ::testing::Range(0, kParts));

}  // namespace
