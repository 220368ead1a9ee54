// webapi-call end to end: a module's rows answered through the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "webapi/webapi.h"

namespace {

using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

struct CallResult {
  int status;
  std::string out;
};

// Runs KORR_WEBAPI_CALL with KORR_TEST_MODULE and the given arguments in a child, with the child's
// standard output read through a pipe. A child whose execv fails exits 127.
CallResult Call(std::vector<std::string> args) {
  args.insert(args.begin(), {KORR_WEBAPI_CALL, KORR_TEST_MODULE});
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write end before reading; while it holds that end, read would never see
  // end of file after the child exits.
  close(pipe_fds[1]);
  CallResult run{-1, ""};
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    run.out.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, so no signal can pass as an exit code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class WebApiCallTest : public SandboxTest {};

TEST_F(WebApiCallTest, AnswersSuccessAndErrorEnvelopes) {
  // The text holds ';', '$(x)' and spaces, and comes back byte for byte, both inside the whole
  // parameter object under "all" and under "echo".
  CallResult echo = Call({"KORR.Test", "1", "echo", R"({"text":"a;b $(x) z"})"});
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.out, R"({"data":{"all":{"text":"a;b $(x) z"},"echo":"a;b $(x) z"},"success":true})"
                      "\n");

  CallResult fail = Call({"KORR.Test", "1", "fail"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, R"({"error":{"code":4401,"errors":{"why":"asked to"}},"success":false})"
                      "\n");

  // For "silent" only the output is checked: code 100 and no "errors" object.
  CallResult silent = Call({"KORR.Test", "1", "silent"});
  EXPECT_EQ(silent.out, R"({"error":{"code":100},"success":false})"
                        "\n");
}

// Every case exits 1 with a bare code: 102 for an unknown API, 104 for an unknown version, 103 for
// an unknown method or one with no row at the asked version.
TEST_F(WebApiCallTest, UnknownApiVersionOrMethod) {
  struct Case {
    const char *api, *version, *method;
    int code;
  } cases[] = {
      {"KORR.None", "1", "echo", 102},
      {"KORR.Test", "3", "echo", 104},
      {"KORR.Test", "1", "nothing", 103},
      {"KORR.Test", "1", "file", 103},  // "file" has a version-2 row only
  };
  for (const auto &c : cases) {
    CallResult run = Call({c.api, c.version, c.method});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"error":{"code":)" + std::to_string(c.code) +
                           R"(},"success":false})"
                           "\n")
        << c.api << " " << c.version << " " << c.method;
  }
}

// Adding "--demo" turns the same "change" call into error 116. The login options come back as
// data, with the uid as a number.
TEST_F(WebApiCallTest, DemoModeAndLogin) {
  EXPECT_EQ(Call({"KORR.Test", "1", "change"}).status, 0);
  CallResult demo = Call({"KORR.Test", "1", "change", "--demo"});
  EXPECT_EQ(demo.out, R"({"error":{"code":116},"success":false})"
                      "\n");

  CallResult login =
      Call({"KORR.Test", "1", "login", "--user", "alice", "--uid", "1026", "--lang", "ger"});
  EXPECT_EQ(login.out, R"({"data":{"lang":"ger","uid":1026,"user":"alice"},"success":true})"
                       "\n");
}

// With "--output" nothing reaches standard output. The file gets the headers, then the body;
// Content-Length 10 counts "file body\n".
TEST_F(WebApiCallTest, FileReply) {
  WriteFile("/tmp/reply.txt", "file body\n");
  CallResult run =
      Call({"KORR.Test", "2", "file", R"({"path":"/tmp/reply.txt"})", "--output", "/tmp/out"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile("/tmp/out"),
            "Content-Type: text/plain\r\nContent-Length: 10\r\n"
            "content-disposition: attachment; filename=a.txt\r\n\r\nfile body\n");
}

// Exit status 2 is given for a missing method, a version that is not a number, parameters that are
// not a JSON object, and a call that carries an unknown option.
TEST_F(WebApiCallTest, RefusesBadCalls) {
  EXPECT_EQ(Call({"KORR.Test", "1"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "x", "echo"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "1", "echo", "[1]"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "1", "echo", "{", "--bogus"}).status, 2);
}

Json::Value Array(std::vector<std::string> items) {
  Json::Value array(Json::arrayValue);
  for (auto &item : items)
    array.append(item);
  return array;
}

// With false, empty fields are dropped; with true they are kept, the leading one included. Each
// character of the separator string splits, and empty input gives an empty array.
TEST(WebAPIUtil, ParseToArray) {
  using KORR::WebAPIUtil::ParseToArray;
  EXPECT_EQ(ParseToArray("/share/dir/file", "/", false), Array({"share", "dir", "file"}));
  EXPECT_EQ(ParseToArray("/share//file", "/", true), Array({"", "share", "", "file"}));
  EXPECT_EQ(ParseToArray("a,b;c", ",;", false), Array({"a", "b", "c"}));
  EXPECT_EQ(ParseToArray("", "/", false), Array({}));
}

}  // namespace
