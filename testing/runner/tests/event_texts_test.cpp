// The runner's unit carries the administrator log's event texts: every event
// id the code raises has a text in the seeded events file, and an event sent
// through the event log becomes a line of the unit's system log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korr/eventlog.h"
#include "korr/testing/sandbox.h"
#include "runner/system_log_keeper.h"

namespace korr::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kEvents[] = "/usr/korr/korrsdk/texts/enu/events";

// Hex constants of an event id's form in the sources that are no event ids.
const std::set<std::pair<std::string, unsigned long>> kNotEvents = {
    {"sdk/core/file_lock.cpp", 0x10000000},     // a lock file's key
    {"sdk/storage/ebox_chip.cpp", 0x10953726},  // a semaphore key
    {"sdk/storage/mounts.cpp", 0x15013346},     // a file system's magic number
};

bool IsHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The literals "0x1" and seven more hex digits in `text`: the form of every
// event family's ids.
std::vector<unsigned long> EventIdLiterals(const std::string &text) {
  std::vector<unsigned long> ids;
  for (size_t at = text.find('0'); at != std::string::npos; at = text.find('0', at + 1)) {
    const bool starts =
        at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
    if (!starts || at + 10 > text.size() || (text[at + 1] != 'x' && text[at + 1] != 'X') ||
        text[at + 2] != '1' || (at + 10 < text.size() && IsHexDigit(text[at + 10])))
      continue;
    const std::string digits = text.substr(at + 2, 8);
    if (std::all_of(digits.begin(), digits.end(), IsHexDigit))
      ids.push_back(std::stoul(digits, nullptr, 16));
  }
  return ids;
}

// The event ids in the code, each with a file that names it. Tests,
// benchmarks and fuzzers are left out.
std::map<unsigned long, std::string> EventIdsInSources() {
  std::map<unsigned long, std::string> ids;
  for (const char *top : {"sdk", "webapi", "updater", "libs", "tools", "platform"}) {
    const fs::path root = fs::path(SourceDir()) / top;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "tests" || name == "bench" || name == "fuzz")) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string extension = it->path().extension().string();
      if (!it->is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c"))
        continue;
      const std::string file = fs::relative(it->path(), SourceDir()).string();
      for (unsigned long id : EventIdLiterals(ReadFile(it->path().string()))) {
        if (kNotEvents.count({file, id}) == 0)
          ids.emplace(id, file);
      }
    }
  }
  return ids;
}

class EventTextsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile(kEvents, ReadFile(SourceDir() + "/scripts/appliance-seed" + kEvents));
  }
};

TEST_F(EventTextsTest, EveryEventTheCodeRaisesHasASeededText) {
  const std::map<unsigned long, std::string> ids = EventIdsInSources();
  // The scan found the code's events (the configuration restore's alone are dozens).
  ASSERT_GT(ids.size(), 50U);
  for (const auto &[id, file] : ids) {
    char *text = KORRLogEventTextGet(id, "enu", "1", "2", "3", "4");
    EXPECT_TRUE(text != nullptr && *text != '\0')
        << std::hex << std::uppercase << "event 0x" << id << " of " << file << " has no text";
    free(text);
  }
}

TEST_F(EventTextsTest, AConfigurationBackupEventReachesTheSystemLog) {
  MakeDirs("/var/run");
  const int sock = BindSystemLogSocket("/var/run/syslog");
  ASSERT_GE(sock, 0) << std::strerror(errno);
  const int log = open("/tmp/messages", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(log, 0);
  {
    SystemLogKeeper keeper(sock, log);
    setenv("USERNAME", "admin", 1);
    // The download of a configuration backup.
    const int logged =
        KORRLogSet1(KORR_LOG_TYPE_BACKUP, KORR_LOG_LEVEL_INFO, 0x12100041, "", "", "", "");
    unsetenv("USERNAME");
    EXPECT_EQ(logged, 0);
    EXPECT_TRUE(keeper.KeepPending(false));
  }
  close(sock);
  close(log);
  const std::string line = ReadFile("/tmp/messages");
  const std::string sender = "[pid=" + std::to_string(getpid()) + " uid=0] ";
  EXPECT_EQ(line.substr(0, sender.size()), sender) << line;
  const std::string event = " Backup admin:\tThe system configuration was backed up.\n";
  EXPECT_TRUE(line.size() > event.size() &&
              line.compare(line.size() - event.size(), event.size(), event) == 0)
      << line;
}

}  // namespace
}  // namespace korr::testing
