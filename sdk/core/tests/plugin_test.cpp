// The plug-in runner: the version answers a module accepts, the order of
// plug-ins over both folders, the exact environment, PRE plug-ins running
// together and waited for, POST plug-ins detached, hostile file names, the
// owner check, and the caller's error code left alone.
#include "korr/plugin.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace {

using korr::testing::Eventually;
using korr::testing::FakeProgram;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RunInChild;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// A shell plug-in that answers the version and otherwise runs `body`.
void WritePlugin(const std::string &path, const std::string &body, const char *version = "1.0") {
  // The version answer exits before `body`, so a version query never runs the plug-in's work; mode
  // 0755 makes the script executable.
  WriteFile(path,
            std::string("#!/bin/sh\nif [ \"$1\" = --sdk-mod-ver ]; then echo ") + version +
                "; exit 0; fi\n" + body + "\n",
            0755);
}

// Waits are shortened a hundredfold through the clock seam, and TearDown ends whatever handle a
// test leaves in handle_.
class PluginTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
  }
  void TearDown() override {
    // Tests that end a handle themselves set handle_ back to nullptr, so it is not ended a second
    // time here.
    KLIBPluginExit(handle_);
    korr::platform::SetTimeScale(1.0);
  }
  // Lists the accepted plug-ins in the order the runner keeps them.
  std::vector<std::string> Plugins() const {
    std::vector<std::string> paths;
    for (int i = 0; i < handle_->pList->count; ++i) {
      paths.emplace_back(KLIBCSzListGet(handle_->pList, i));
    }
    return paths;
  }
  KLIBPLUGIN *handle_ = nullptr;
};

// One folder list for KLIBPluginInit.
struct Folders {
  // KLIBPluginInit looks for plug-ins in each listed folder's subfolder named after the event.
  Folders() {
    list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    KLIBCSzListPush(&list, "/usr/libexec");
  }
  ~Folders() { KLIBCSzListFree(list); }
  KLIBSZLIST *list;
};

TEST_F(PluginTest, VersionAnswersAModuleAccepts) {
  const struct {
    const char *answer;
    int major, minor;
    bool accepted;
  } cases[] = {
      {"1.0\n", 1, 0, true},     {"1.1\n", 1, 0, false},     {"1.0\n", 1, 2, true},
      {"1.2\n", 1, 2, true},     {"0.9\n", 1, 0, false},     {"2.0\n", 1, 0, false},
      {"  1.0  \n", 1, 0, true}, {"1.0 beta\n", 1, 0, true}, {"garbage\n", 1, 0, false},
      {"1\n", 1, 0, false},      {"", 1, 0, false},          {"\n1.0\n", 1, 0, false},
  };
  Folders folders;
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own event folder, so each Init sees only that case's plug-in.
    std::string event = "event" + std::to_string(n++);
    FakeProgram plugin("/usr/libexec/" + event + "/hook");
    plugin.Stdout(c.answer);
    ASSERT_EQ(KLIBPluginInit(event.c_str(), folders.list, c.major, c.minor, &handle_), 0);
    EXPECT_EQ(handle_->pList->count, c.accepted ? 1 : 0);
    ASSERT_EQ(plugin.Calls().size(), 1u);
    // Init runs each plug-in exactly once, with only the version option.
    EXPECT_EQ(plugin.Calls()[0].argv, (std::vector<std::string>{plugin.path(), "--sdk-mod-ver"}));
    KLIBPluginExit(handle_);
    handle_ = nullptr;
  }
}

TEST_F(PluginTest, ModulesOfTheTable) {
  FakeProgram share("/usr/libexec/share_set/hook");
  share.Stdout("2.0\n");
  ASSERT_EQ(KLIBPluginSdkInit("share", "share_set", &handle_), 0);
  EXPECT_EQ(KLIBPluginIsInit(handle_), 1);
  EXPECT_EQ(Plugins(), (std::vector<std::string>{"/usr/libexec/share_set/hook"}));
  KLIBPluginExit(handle_);
  handle_ = nullptr;

  FakeProgram user("/usr/libexec/user_add/hook");
  user.Stdout("2.0\n");
  ASSERT_EQ(KLIBPluginSdkInit("user", "user_add", &handle_), 0);
  EXPECT_TRUE(Plugins().empty());
  KLIBPluginExit(handle_);
  handle_ = nullptr;

  // The failing calls below return -1 but leave the caller's error code as it was set here.
  KLIBCErrSetEx(0x1234, "caller.cpp", 7);
  EXPECT_EQ(KLIBPluginSdkInit("nosuchmodule", "x", &handle_), -1);
  EXPECT_EQ(KLIBPluginSdkInit("user", "x", nullptr), -1);
  EXPECT_EQ(KLIBPluginSdkInit(nullptr, "x", &handle_), -1);
  EXPECT_EQ(KLIBPluginInit(nullptr, nullptr, 1, 0, &handle_), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x1234);
  EXPECT_EQ(KLIBPluginIsInit(nullptr), 0);
  // A null handle counts as not initialised, and acting on it returns 0 rather than failing.
  EXPECT_EQ(KLIBPluginAction(nullptr, KLIBPLUGIN_ACTION_PRE), 0);
}

TEST_F(PluginTest, OrderOverBothFoldersAndMissingFolder) {
  for (const char *path :
       {"/usr/local/libexec/evt/a", "/usr/libexec/evt/b", "/usr/libexec/evt/a"}) {
    WritePlugin(path, "exit 0");
  }
  korr::testing::MakeDirs("/usr/libexec/evt/folder");
  WriteFile("/usr/libexec/evt/not-runnable", "1.0\n", 0644);
  ASSERT_EQ(KLIBPluginSdkInit("user", "evt", &handle_), 0);
  // Plug-ins in /usr/libexec come first, sorted by name, then those in /usr/local/libexec; the
  // subfolder and the non-executable file are left out.
  EXPECT_EQ(Plugins(), (std::vector<std::string>{"/usr/libexec/evt/a", "/usr/libexec/evt/b",
                                                 "/usr/local/libexec/evt/a"}));
  KLIBPluginExit(handle_);
  handle_ = nullptr;

  // A missing event folder is no error: the handle is initialised with an empty list, and both
  // actions succeed.
  ASSERT_EQ(KLIBPluginSdkInit("user", "no_such_event", &handle_), 0);
  EXPECT_EQ(KLIBPluginIsInit(handle_), 1);
  EXPECT_TRUE(Plugins().empty());
  EXPECT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_PRE), 0);
  EXPECT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_POST), 0);

  KLIBCErrSetEx(0x1234, "caller.cpp", 7);
  // An action other than PRE or POST fails, again without touching the caller's error code.
  EXPECT_EQ(KLIBPluginAction(handle_, 3), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x1234);
}

TEST_F(PluginTest, PluginSeesExactlyItsEnvironment) {
  setenv("KORR_LEAK", "from the caller", 1);
  FakeProgram recorder("/usr/libexec/share_set/recorder");
  recorder.Stdout("2.0\n").RecordEnv({"PATH", "SHARE_NAME", "RESULT", "KORR_LEAK", "HOME"});
  WritePlugin("/usr/libexec/share_set/whole",
              "tr '\\0' '\\n' < /proc/$$/environ > /tmp/env$1\n"
              "readlink /proc/$$/cwd > /tmp/cwd$1\n"
              "readlink /proc/$$/fd/0 > /tmp/stdin$1",
              "2.0");
  ASSERT_EQ(KLIBPluginSdkInit("share", "share_set", &handle_), 0);
  ASSERT_EQ(Plugins().size(), 2u);
  ASSERT_EQ(KLIBPluginSetArg(handle_, "SHARE_NAME", "Public Data"), 0);
  ASSERT_EQ(KLIBPluginSetArgInt(handle_, "RESULT", -1), 0);
  EXPECT_EQ(KLIBPluginSetArg(handle_, "", "x"), -1);
  ASSERT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_PRE), 0);
  unsetenv("KORR_LEAK");

  std::vector<korr::testing::FakeCall> calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string path =
      "/sbin:/bin:/usr/sbin:/usr/bin:/usr/korr/sbin:/usr/korr/bin:/usr/local/sbin:/usr/local/bin";
  // The version query sees PATH alone; the caller's KORR_LEAK and HOME never reach the plug-in.
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"PATH", path}}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{recorder.path(), "--pre"}));
  // The PRE run adds only the arguments set on the handle, with the integer written in decimal as
  // "-1".
  EXPECT_EQ(calls[1].env, (std::map<std::string, std::string>{
                              {"PATH", path}, {"SHARE_NAME", "Public Data"}, {"RESULT", "-1"}}));

  // The script named its files after its first argument, so the PRE run wrote /tmp/env--pre.
  std::string env = ReadFile("/tmp/env--pre");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = env.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(env.substr(at, end - at));
  }
  // The lines are sorted because the order of the environment is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"PATH=" + path, "RESULT=-1", "SHARE_NAME=Public Data"}));
  // Plug-ins run from the root folder with standard input on /dev/null.
  EXPECT_EQ(ReadFile("/tmp/cwd--pre"), "/\n");
  EXPECT_EQ(ReadFile("/tmp/stdin--pre"), "/dev/null\n");
}

TEST_F(PluginTest, PreRunsTogetherAndIsWaitedForPostIsDetached) {
  // Each PRE plug-in waits (bounded by a minute) for the other to have
  // started. A POST run waits for the test's release (bounded the same way),
  // so it can only be over by then if the action waited for it.
  for (const char *name : {"a", "b"}) {
    // Each PRE script waits for the other's start file: at most 1200 rounds of 0.05 s, one minute.
    // It writes its "together" file only if the other started, then exits 1.
    std::string other = name[0] == 'a' ? "b" : "a";
    WritePlugin(std::string("/usr/libexec/evt/") + name,
                std::string("if [ \"$1\" = --post ]; then\n"
                            "  i=0; while [ ! -e /tmp/release ] && [ $i -lt 6000 ]; do "
                            "sleep 0.01; i=$((i+1)); done\n"
                            "  touch /tmp/post-") +
                    name +
                    "; exit 0\nfi\n"
                    "touch /tmp/started-" +
                    name +
                    "\n"
                    "i=0; while [ ! -e /tmp/started-" +
                    other +
                    " ] && [ $i -lt 1200 ]; do "
                    "sleep 0.05; i=$((i+1)); done\n"
                    "[ -e /tmp/started-" +
                    other + " ] && sleep 0.2 && touch /tmp/together-" + name + "\nexit 1");
  }
  ASSERT_EQ(KLIBPluginSdkInit("user", "evt", &handle_), 0);
  ASSERT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_PRE), 0) << "exit 1 does not fail it";
  // Both "together" files exist as soon as PRE returns, so the two ran at the same time and the
  // action waited for them.
  EXPECT_TRUE(PathExists("/tmp/together-a"));
  EXPECT_TRUE(PathExists("/tmp/together-b"));

  ASSERT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_POST), 0);
  // POST has returned while both scripts still wait for /tmp/release, so the action did not wait
  // for them.
  EXPECT_FALSE(PathExists("/tmp/post-a"));
  EXPECT_FALSE(PathExists("/tmp/post-b"));
  WriteFile("/tmp/release", "");
  EXPECT_TRUE(korr::testing::WaitUntilAlone());
  // Once the release is written and WaitUntilAlone succeeds, both POST runs have written their
  // files.
  EXPECT_TRUE(PathExists("/tmp/post-a"));
  EXPECT_TRUE(PathExists("/tmp/post-b"));
}

// A fork that fails part-way still leaves no PRE child unwaited for: the
// process limit lets the first child start and refuses the second.
TEST_F(PluginTest, FailedForkStillWaitsForStartedChildren) {
  WritePlugin("/usr/libexec/evt/a", "exit 0");
  WritePlugin("/usr/libexec/evt/b", "exit 0");
  // The child's exit codes 10 to 13 name the step that failed; 0 means every check held.
  EXPECT_EQ(RunInChild([] {
              KLIBPLUGIN *handle = nullptr;
              // The group is dropped before the user, since an unprivileged process may no longer
              // change its group; root would not be held by the process limit.
              if (setgid(65534) != 0 || setuid(65534) != 0 ||
                  KLIBPluginSdkInit("user", "evt", &handle) != 0 || handle->pList->count != 2) {
                return 10;
              }
              // This process and the first PRE child.
              struct rlimit limit = {2, 2};
              if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
                return 11;
              }
              int result = KLIBPluginAction(handle, KLIBPLUGIN_ACTION_PRE);
              KLIBPluginExit(handle);
              if (result != -1) {
                return 12;
              }
              // Nothing left to reap: the first child was waited for.
              return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 13;
            }),
            0);
}

TEST_F(PluginTest, HostileFileNamesRunNothingElse) {
  // A shell would run "touch x" and "touch y" in the working folder.
  ASSERT_EQ(chdir("/tmp"), 0);
  FakeProgram semicolon("/usr/libexec/evt/a;touch x;b");
  FakeProgram substitution("/usr/libexec/evt/$(touch y)");
  semicolon.Stdout("1.0\n");
  substitution.Stdout("1.0\n");
  ASSERT_EQ(KLIBPluginSdkInit("user", "evt", &handle_), 0);
  ASSERT_EQ(Plugins().size(), 2u);
  ASSERT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_PRE), 0);
  for (FakeProgram *fake : {&semicolon, &substitution}) {
    auto calls = fake->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Each odd name is run as one program with one argument, so neither "touch" runs.
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{fake->path(), "--pre"}));
  }
  EXPECT_FALSE(PathExists("/tmp/x"));
  EXPECT_FALSE(PathExists("/tmp/y"));
  // Later tests start from the root folder again.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(PluginTest, RootSkipsPluginsOthersCouldHaveWritten) {
  ASSERT_EQ(geteuid(), 0u) << "the sandbox runs tests as root";
  SyslogListener syslog;
  WritePlugin("/usr/libexec/evt/good", "touch /tmp/ran-good");
  WritePlugin("/usr/libexec/evt/foreign", "touch /tmp/ran-foreign");
  WritePlugin("/usr/libexec/evt/writable", "touch /tmp/ran-writable");
  ASSERT_EQ(chown("/usr/libexec/evt/foreign", 1000, 1000), 0);
  ASSERT_EQ(chmod("/usr/libexec/evt/writable", 0775), 0);
  ASSERT_EQ(KLIBPluginSdkInit("user", "evt", &handle_), 0);
  EXPECT_EQ(Plugins(), (std::vector<std::string>{"/usr/libexec/evt/good"}));
  EXPECT_TRUE(syslog.Contains("Skip plugin /usr/libexec/evt/foreign"));
  EXPECT_TRUE(syslog.Contains("Skip plugin /usr/libexec/evt/writable"));

  // Made writable after it was accepted: still not run.
  ASSERT_EQ(chmod("/usr/libexec/evt/good", 0777), 0);
  ASSERT_EQ(KLIBPluginAction(handle_, KLIBPLUGIN_ACTION_PRE), 0);
  EXPECT_FALSE(PathExists("/tmp/ran-good"));
  EXPECT_TRUE(syslog.Contains("Fail to execute service plugin script (/usr/libexec/evt/good 4)"));
}

}  // namespace
