// webapi-call end to end: a module's rows answered through the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "webapi/webapi.h"

namespace {

using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::WriteFile;

// Exit status and standard output of one run of the call program.
struct CallResult {
  int status;
  std::string out;
};

CallResult Call(std::vector<std::string> args) {
  // Prepends the program and the test module, so the callers' lists start at the API name.
  args.insert(args.begin(), {KORR_WEBAPI_CALL, KORR_TEST_MODULE});
  CallResult run{-1, ""};
  run.out = korr::testing::RunOutput(std::move(args), &run.status);
  return run;
}

class WebApiCallTest : public SandboxTest {};

TEST_F(WebApiCallTest, AnswersSuccessAndErrorEnvelopes) {
  // Parameters are passed as one JSON argument; shell-like characters must come back unchanged.
  CallResult echo = Call({"KORR.Test", "1", "echo", R"({"text":"a;b $(x) z"})"});
  EXPECT_EQ(echo.status, 0);
  // Members come in sorted key order, "all" holds the whole parameter object, and each envelope
  // ends with a newline.
  EXPECT_EQ(echo.out, R"({"data":{"all":{"text":"a;b $(x) z"},"echo":"a;b $(x) z"},"success":true})"
                      "\n");

  CallResult fail = Call({"KORR.Test", "1", "fail"});
  // Exit 1 for an error envelope. The handler's later SetSuccess does not replace the error.
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, R"({"error":{"code":4401,"errors":{"why":"asked to"}},"success":false})"
                      "\n");

  CallResult silent = Call({"KORR.Test", "1", "silent"});
  // A handler that sets no answer yields code 100.
  EXPECT_EQ(silent.out, R"({"error":{"code":100},"success":false})"
                        "\n");
}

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
  // The codes per case are: unknown API 102, version absent from the table 104, and method absent
  // at that version 103. The last applies even when the method exists at another version.
  for (const auto &c : cases) {
    CallResult run = Call({c.api, c.version, c.method});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"error":{"code":)" + std::to_string(c.code) +
                           R"(},"success":false})"
                           "\n")
        << c.api << " " << c.version << " " << c.method;
  }
}

TEST_F(WebApiCallTest, DemoModeAndLogin) {
  EXPECT_EQ(Call({"KORR.Test", "1", "change"}).status, 0);
  // "--demo" makes IsDemoMode true, and the module answers 116.
  CallResult demo = Call({"KORR.Test", "1", "change", "--demo"});
  EXPECT_EQ(demo.out, R"({"error":{"code":116},"success":false})"
                      "\n");

  CallResult login =
      Call({"KORR.Test", "1", "login", "--user", "alice", "--uid", "1026", "--lang", "ger"});
  EXPECT_EQ(login.out, R"({"data":{"lang":"ger","uid":1026,"user":"alice"},"success":true})"
                       "\n");
}

// Before the handler runs, the host checks the module's permission table:
// an API it does not grant to users is for administrators only.
TEST_F(WebApiCallTest, AdministratorsOnlyUnlessGranted) {
  // admin's primary group is 101, the administrators group; ann is a listed member of it; alice
  // has only group 100; uid 1027 has no entry.
  WriteFile("/etc/passwd",
            "root:x:0:0::/root:/bin/sh\nadmin:x:1024:101::/:/bin/sh\n"
            "ann:x:1025:100::/:/bin/sh\nalice:x:1026:100::/:/bin/sh\n");
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:ann\n");
  const std::string refused = R"({"error":{"code":105},"success":false})"
                              "\n";
  struct Case {
    std::vector<std::string> login;
    bool admin;
  } cases[] = {
      {{"--user", "root"}, true},   {{"--user", "admin"}, true},  // primary group
      {{"--user", "ann"}, true},                                  // listed
      {{"--user", "alice"}, false}, {{"--uid", "1027"}, false},   // no account
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.login.back());
    // "echo" is granted to administrators only.
    std::vector<std::string> echo = {"KORR.Test", "1", "echo"};
    echo.insert(echo.end(), c.login.begin(), c.login.end());
    CallResult run = Call(echo);
    EXPECT_EQ(run.status, c.admin ? 0 : 1);
    EXPECT_EQ(run.out == refused, !c.admin) << run.out;
    // An unlisted method, and even an unknown API, are refused alike.
    for (const char *method : {"change", "nothing"}) {
      std::vector<std::string> other = {"KORR.Test", "1", method};
      other.insert(other.end(), c.login.begin(), c.login.end());
      EXPECT_EQ(Call(other).out == refused, !c.admin) << method;
    }
    std::vector<std::string> login = {"KORR.Test", "1", "login"};
    login.insert(login.end(), c.login.begin(), c.login.end());
    // "login" is granted to users, so every case passes, including uid 1027, which has no account.
    EXPECT_EQ(Call(login).status, 0);
  }
}

TEST_F(WebApiCallTest, FileReply) {
  WriteFile("/tmp/reply.txt", "file body\n");
  // "--output" sends the file reply to /tmp/out, leaving standard output empty.
  CallResult run =
      Call({"KORR.Test", "2", "file", R"({"path":"/tmp/reply.txt"})", "--output", "/tmp/out"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // Content-Length 10 is the nine characters of "file body" plus the newline. The handler's own
  // header follows the type and length.
  EXPECT_EQ(ReadFile("/tmp/out"),
            "Content-Type: text/plain\r\nContent-Length: 10\r\n"
            "content-disposition: attachment; filename=a.txt\r\n\r\nfile body\n");
}

// Reads a descriptor to its end.
std::string ReadToEnd(int fd) {
  std::string text;
  char block[512];
  // Stops at end of file (0) or on an error (-1).
  for (ssize_t n; (n = read(fd, block, sizeof(block))) > 0;)
    text.append(block, static_cast<size_t>(n));
  return text;
}

TEST_F(WebApiCallTest, ForkedWorkerReturnsSilentlyAfterTheParentAnswered) {
  int gate[2], out[2];
  // All ends start as close-on-exec, so the host inherits none by default.
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Only the worker's ends reach the host.
  fcntl(gate[0], F_SETFD, 0);
  fcntl(out[1], F_SETFD, 0);
  // The worker still waits on the gate: the reply and the end of the output
  // come from the parent alone.
  CallResult run =
      Call({"KORR.Test", "1", "fork",
            R"({"gate":)" + std::to_string(gate[0]) + R"(,"out":)" + std::to_string(out[1]) + "}"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(R"("success":true)"), std::string::npos) << run.out;
  // After the test's copies of the worker ends are closed, only the worker holds out[1], so out[0]
  // reaches its end once the worker exits.
  close(gate[0]);
  close(out[1]);
  close(gate[1]);                    // the worker goes on, returns into the host and ends
  EXPECT_EQ(ReadToEnd(out[0]), "");  // ended without printing a reply of its own
  close(out[0]);
}

TEST_F(WebApiCallTest, RefusesBadCalls) {
  // Exit 2 marks a bad command line: a missing method, a non-numeric version, parameters that are
  // not an object, or broken JSON with an unknown option.
  EXPECT_EQ(Call({"KORR.Test", "1"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "x", "echo"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "1", "echo", "[1]"}).status, 2);
  EXPECT_EQ(Call({"KORR.Test", "1", "echo", "{", "--bogus"}).status, 2);
}

TEST_F(WebApiCallTest, RefusesUnknownUsersAndAForeignRootUid) {
  CallResult unknown = Call({"KORR.Test", "1", "login", "--user", "nobody-here"});
  // The refusal prints no envelope at all.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  // A uid of 0 that does not match the named user is refused.
  EXPECT_EQ(Call({"KORR.Test", "1", "login", "--user", "alice", "--uid", "0"}).status, 2);
  CallResult root = Call({"KORR.Test", "1", "login", "--user", "root"});
  // Naming root gives uid 0, and the language falls back to "enu".
  EXPECT_EQ(root.out, R"({"data":{"lang":"enu","uid":0,"user":"root"},"success":true})"
                      "\n");
}

TEST_F(WebApiCallTest, RefusesHostileParameters) {
  // Builds {"a":...} with depth nested empty arrays inside the outer object.
  auto nested = [](int depth) {
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Cases: 62 nested arrays pass and 64 fail. Trailing text, two objects, malformed UTF-8 in a
  // value or member name, and a lone surrogate escape are refused. Valid multibyte UTF-8 and a
  // complete surrogate pair pass.
  struct Case {
    std::string params;
    int status;
  } cases[] = {
      {nested(1001), 2},  // past the JSON reader's own limit: it used to abort (134)
      {nested(64), 2},
      {nested(62), 0},
      {R"({"text":"a"} trailing)", 2},
      {R"({"text":"a"}{"text":"b"})", 2},
      {"{\"text\":\"caf\xc3\xa9\"}", 0},
      {"{\"text\":\"caf\xe9\"}", 2},       // Latin-1, not UTF-8
      {"{\"text\":\"\xc0\xaf\"}", 2},      // an overlong "/"
      {"{\"text\":\"\xed\xa0\x80\"}", 2},  // a surrogate
      {"{\"k\xff\":1}", 2},                // a member name
      {R"({"text":"\ud800"})", 2},         // a lone surrogate escape
      {R"({"text":"\ud83d\ude00"})", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params.substr(0, 40));
    CallResult run = Call({"KORR.Test", "1", "echo", c.params});
    EXPECT_EQ(run.status, c.status);
    // A refused parameter text produces no output.
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(WebApiCallTest, HostAnswersForBadTextAndThrowingHandlers) {
  // A table local to the test, ending in the all-null row, is passed straight to Dispatch in this
  // process.
  const APITableEntry table[] = {
      {"KORR.Test", 1, "throw",
       [](KORR::APIRequest *, KORR::APIResponse *) { throw std::runtime_error("boom"); }},
      {"KORR.Test", 1, "ok",
       [](KORR::APIRequest *, KORR::APIResponse *response) { response->SetSuccess(); }},
      {nullptr, 0, nullptr, nullptr},
  };
  KORR::APIRequest thrower("KORR.Test", 1, "throw", Json::Value(Json::objectValue));
  KORR::APIResponse thrown;
  // The handler's exception becomes kErrUnknown in the response.
  korr::webapi::Dispatch(table, thrower, thrown);
  EXPECT_EQ(thrown.ErrorCode(), korr::webapi::kErrUnknown);

  Json::Value params(Json::objectValue);
  params["list"].append("caf\xe9");
  KORR::APIRequest latin("KORR.Test", 1, "ok", params);
  KORR::APIResponse refused;
  // Non-UTF-8 text nested in an array is refused with kErrBadRequest, though this handler would
  // succeed.
  korr::webapi::Dispatch(table, latin, refused);
  EXPECT_FALSE(refused.Succeeded());
  EXPECT_EQ(refused.ErrorCode(), korr::webapi::kErrBadRequest);
}

TEST_F(WebApiCallTest, FileReplyHeadersAndFifos) {
  WriteFile("/tmp/reply.txt", "x");
  {
    int fd = open("/tmp/out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Downloads write to this file until the descriptor is set back to 1 below.
    KORR::APIDownload::SetOutputDescriptor(fd);
    KORR::APIDownload download;
    // The 22-byte value holds NUL, CR and LF. The expected output shows them dropped, so "X-Evil:
    // 1" stays on the Content-Type line instead of starting a header.
    download.SetMimeType(std::string("text/plain\0\r\nX-Evil: 1", 22));
    // The \x01 is removed from the name; NUL, DEL and tab are removed from the value, which leaves
    // "abc".
    download.SetHeader("name\x01", std::string("a\0b\x7f\tc", 7));
    ASSERT_TRUE(download.Output("/tmp/reply.txt"));
    // A FIFO with no writer: refused at once, not waited on.
    ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
    EXPECT_FALSE(download.Output("/tmp/fifo"));
    KORR::APIDownload::SetOutputDescriptor(1);
    close(fd);
  }
  EXPECT_EQ(ReadFile("/tmp/out"),
            "Content-Type: text/plainX-Evil: 1\r\nContent-Length: 1\r\nname: abc\r\n\r\nx");
}

Json::Value Array(std::vector<std::string> items) {
  Json::Value array(Json::arrayValue);
  for (auto &item : items)
    array.append(item);
  return array;
}

TEST(WebAPIUtil, ParseToArray) {
  using KORR::WebAPIUtil::ParseToArray;
  // With false, empty fields are dropped; with true, a leading or doubled separator yields an
  // empty string. Each character of the separator string splits, and empty input gives an empty
  // array.
  EXPECT_EQ(ParseToArray("/share/dir/file", "/", false), Array({"share", "dir", "file"}));
  EXPECT_EQ(ParseToArray("/share//file", "/", true), Array({"", "share", "", "file"}));
  EXPECT_EQ(ParseToArray("a,b;c", ",;", false), Array({"a", "b", "c"}));
  EXPECT_EQ(ParseToArray("", "/", false), Array({}));
}

}  // namespace
