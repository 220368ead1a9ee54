// A sandbox with service descriptors and the init control stand-in placed on
// "/sbin/initctl", for the descriptor, init-job and lifecycle tests.
#ifndef KORR_SDK_SERVICES_TESTS_SERVICE_FIXTURE_H
#define KORR_SDK_SERVICES_TESTS_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "korr/service.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace korr::testing {

// An owned KLIBSZLIST for tests.
class TestList {
 public:
  // Starts from a list of KLIBSZLIST_MIN_SIZE and pushes each item in order. KLIBCSzListPush takes
  // the address of list_, so the pointer held here may be replaced while the list grows.
  explicit TestList(std::vector<std::string> items = {})
      : list_(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE)) {
    for (const auto &item : items)
      KLIBCSzListPush(&list_, item.c_str());
  }
  // This object is the list's one owner and frees it. Copying is deleted so that two objects can
  // never free the same list.
  ~TestList() { KLIBCSzListFree(list_); }
  TestList(const TestList &) = delete;
  TestList &operator=(const TestList &) = delete;
  KLIBSZLIST *get() const { return list_; }
  // For library calls that fill a list through a KLIBSZLIST**. Whatever they leave in list_ is
  // what items() reads and what the destructor frees.
  KLIBSZLIST **out() { return &list_; }
  // Copies the first count entries in index order, so a test can compare the whole list with a
  // vector in one check.
  std::vector<std::string> items() const {
    std::vector<std::string> all;
    for (int i = 0; i < list_->count; ++i)
      all.emplace_back(KLIBCSzListGet(list_, i));
    return all;
  }

 private:
  KLIBSZLIST *list_;
};

// What a default descriptor holds; Json() renders it.
struct Descriptor {
  // Written unchanged as the "auto_start" member.
  std::string autoStart = "yes";
  std::vector<std::string> upstart;
  std::vector<std::string> requires_;
  std::vector<std::string> conflicts;
  // Pasted verbatim after a comma, so it must already be valid JSON members, for example
  // "\"status_hook\": \"/usr/bin/web-status\"".
  std::string extra;  // further top-level members, "\"key\": value, ..."

  // Joins the quoted items with ", ". {"a", "b"} gives ["a", "b"], and an empty vector gives [].
  static std::string Array(const std::vector<std::string> &items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i)
      text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
  }
  // "auto_start" and "init_job_map" are always written, while the two service arrays and extra
  // appear only when non-empty. For upstart {"web"} and nothing else, the text has four lines: the
  // opening brace, "auto_start": "yes", "init_job_map": {"upstart": ["web"]}, and the closing
  // brace.
  std::string Json() const {
    std::string text = "{\n  \"auto_start\": \"" + autoStart + "\",\n";
    text += "  \"init_job_map\": {\"upstart\": " + Array(upstart) + "}";
    if (!requires_.empty())
      text += ",\n  \"required_korrservice\": " + Array(requires_);
    if (!conflicts.empty())
      text += ",\n  \"conflict_korrservice\": " + Array(conflicts);
    if (!extra.empty())
      text += ",\n  " + extra;
    return text + "\n}\n";
  }
};

// Each test starts from a sandbox with the init control program at KLIB_SERVICE_INITCTL, its state
// directories under kState, and an empty global service config.
class ServiceTest : public SandboxTest {
 protected:
  // Shared with the control program: job states in jobs/, held states in hold/, forced failures in
  // fail/, plus the calls.log and events.log that the helpers below read.
  static constexpr const char *kState = "/run/initctl/";

  // The sandbox must be set up first, since every later step writes inside it. The global config
  // "{}" gives each test an empty starting point.
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.001);
    PlaceProgram(KLIB_SERVICE_INITCTL, StandInProgram("initctl"));
    MakeDirs("/etc/init");
    MakeDirs(std::string(kState) + "jobs");
    MakeDirs(std::string(kState) + "hold");
    MakeDirs(std::string(kState) + "fail");
    WriteGlobal("{}");
  }
  // Puts the time scale back to 1.0 so that the reduced scale from SetUp does not carry over.
  void TearDown() override { korr::platform::SetTimeScale(1.0); }

  static void WriteGlobal(const std::string &json) { WriteFile(KLIB_SERVICECFG_GLOBAL_FILE, json); }
  static void WriteDefault(const std::string &service, const std::string &json) {
    WriteFile(std::string(KLIB_SERVICECFG_DEFAULT_DIR "/") + service + ".cfg", json);
  }
  // The layer's path comes from the library itself. If it cannot be built, the ASSERT ends this
  // helper and nothing is written.
  static void WriteLayer(int layer, const std::string &service, const std::string &json) {
    char path[4096];
    ASSERT_EQ(KLIBServicecfgConfigPathGet(layer, service.c_str(), path, sizeof(path)), 0);
    WriteFile(path, json);
  }
  // A service with its jobs known to the init daemon in `state`.
  static void AddService(const std::string &service, const Descriptor &descriptor,
                         const std::string &state = "stop/waiting") {
    // Only jobs without a state file get `state`. Re-adding a service with a changed descriptor
    // therefore keeps the states its jobs already have, and a job shared by two services keeps the
    // state given by the first.
    WriteDefault(service, descriptor.Json());
    for (const auto &job : descriptor.upstart) {
      if (!PathExists(std::string(kState) + "jobs/" + job))
        SetJob(job, state);
    }
  }

  static void SetJob(const std::string &job, const std::string &state) {
    // Writes one line, "state\n". JobState reads it back up to the first newline, for example
    // "start/running".
    WriteFile(std::string(kState) + "jobs/" + job, state + "\n");
  }
  static std::string JobState(const std::string &job) {
    std::string text = ReadFile(std::string(kState) + "jobs/" + job);
    return text.substr(0, text.find('\n'));
  }
  // The next `polls` status reads of the job show `state`.
  static void HoldJob(const std::string &job, int polls, const std::string &state) {
    // Written as "<polls> <state>", for example "3 start/running" for the next three reads.
    WriteFile(std::string(kState) + "hold/" + job, std::to_string(polls) + " " + state + "\n");
  }
  static void FailJob(const std::string &job, const std::string &message) {
    // While this file exists, changes to the job fail with `message`. Removing the file lets them
    // succeed again.
    WriteFile(std::string(kState) + "fail/" + job, message + "\n");
  }
  static std::vector<std::string> Lines(const std::string &file) {
    std::vector<std::string> lines;
    // A log that was never written counts as empty rather than as an error.
    if (!PathExists(std::string(kState) + file))
      return lines;
    std::istringstream in(ReadFile(std::string(kState) + file));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // The control tool's runs, one "command args..." line each.
  static std::vector<std::string> Calls() { return Lines("calls.log"); }
  // The calls that changed a job (start, stop, reload), in order.
  static std::vector<std::string> JobChanges() {
    // rfind(prefix, 0) == 0 is a starts-with test. Lines beginning with "status " or "emit" are
    // dropped, leaving lines such as "start c" and "stop b".
    std::vector<std::string> changes;
    for (const auto &call : Calls()) {
      if (call.rfind("status ", 0) != 0 && call.rfind("emit", 0) != 0)
        changes.push_back(call);
    }
    return changes;
  }
  static std::vector<std::string> Events() { return Lines("events.log"); }
  // Truncates both logs so that later checks see only what happens after this point.
  static void ClearCalls() {
    WriteFile(std::string(kState) + "calls.log", "");
    WriteFile(std::string(kState) + "events.log", "");
  }

  static int RunKey(const std::string &service) {
    // Gives -1 when the library cannot read the run key.
    int key = 0;
    return KLIBServicecfgRunKeyGet(service.c_str(), &key) == 0 ? key : -1;
  }
  static unsigned Status(const std::string &service) {
    unsigned status = 0;
    // Gives 0 when KLIBServiceStatusGet fails.
    return KLIBServiceStatusGet(service.c_str(), &status) == 0 ? status : 0;
  }
  static bool HasOverride(const std::string &job) {
    // A stop writes an override file in /etc/init for each job it stops. This checks whether one
    // exists.
    return PathExists("/etc/init/" + job + ".override");
  }
};

}  // namespace korr::testing

#endif  // KORR_SDK_SERVICES_TESTS_SERVICE_FIXTURE_H
