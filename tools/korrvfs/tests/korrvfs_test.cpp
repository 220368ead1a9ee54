// korrvfs run as a program in the sandbox: what it stores in the profile
// store, its messages and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "korr/testing/sandbox.h"
#include "korrvfs/korrvfs.h"
#include "platform/json_store.h"

namespace {

using korr::platform::JsonStore;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;

// Most checks read this uid's store; Profile looks only here, so it works only for ids mounted
// with --uid 1000.
constexpr unsigned kUid = 1000;

// A running korrvfs with pipes on its standard input and output.
class Tool {
 public:
  // The built tool runs with args after its path as argv[0]. Its standard output and error share
  // one pipe, so output() holds both streams in write order.
  explicit Tool(std::vector<std::string> args) {
    args.insert(args.begin(), KORRVFS_TOOL);
    int in[2], out[2];
    // O_CLOEXEC keeps the raw pipe ends out of the exec'd tool. The dup2 copies onto 0, 1 and 2
    // lose the flag, so only those three reach it.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      // The pointers aim into args' own buffers, which stay alive until execv replaces the child's
      // image.
      std::vector<char *> argv;
      for (auto &arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the stdio buffers and exit handlers copied from
      // the test process, and Finish then reports 127.
      _exit(127);
    }
    // The parent must close its copy of out[1], or the read loop in Finish would never see end of
    // file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  pid_t pid() const { return pid_; }
  void Write(const std::string &text) {
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Closes standard input, reads all output and waits for the exit status.
  int Finish() {
    // Closing stdin first gives the tool end of file. That is how a --password - run with no input
    // makes getline fail.
    close(stdin_);
    char buffer[4096];
    ssize_t n;
    // Reads until every writer of the pipe has closed it, which for the tool means it has exited.
    while ((n = read(stdout_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, n);
    close(stdout_);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A tool killed by a signal yields -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

struct ToolRun {
  int status;
  std::string output;
};

// All input is written before any output is read; an empty input writes zero bytes and the tool
// sees end of file at once.
ToolRun RunTool(std::vector<std::string> args, const std::string &input = "") {
  Tool tool(std::move(args));
  tool.Write(input);
  int status = tool.Finish();
  return {status, tool.output()};
}

// The id printed by a successful mount.
std::string MountedId(const ToolRun &run) {
  const std::string prefix = "Add successfully, server ID: ";
  // rfind(prefix, 0) is 0 only when the output starts with prefix; otherwise the test fails and an
  // empty id is returned.
  EXPECT_EQ(run.output.rfind(prefix, 0), 0u) << run.output;
  if (run.output.rfind(prefix, 0) != 0)
    return "";
  // Drops the prefix and the newline printf wrote, e.g. "Add successfully, server ID: 7\n" gives
  // "7".
  return run.output.substr(prefix.size(), run.output.size() - prefix.size() - 1);
}

Json::Value Profile(const std::string &id) {
  Json::Value record;
  EXPECT_TRUE(KORRVFS::Server::GetConfigById(0, id.c_str(), kUid, true, record)) << id;
  return record;
}

unsigned StoredProfiles(unsigned uid) {
  Json::Value page;
  // Only the listing's total is used: the number of profiles stored for that uid.
  EXPECT_TRUE(KORRVFS::Server::ListConfig(0, uid, false, nullptr, "id", true, 0, 0, page));
  return page["total"].asUInt();
}

class KorrvfsTest : public SandboxTest {};

TEST_F(KorrvfsTest, MountStoresTheUriParts) {
  // libsoup decodes the user part once, DecodeURI once more: %2540 ends as "@".
  const std::string uri = "cifs://a%2540b%40c@files.example:1445/share%20x/sub";
  ToolRun run = RunTool({"--mount", uri, "--uid", "1000", "-p", "pw"});
  EXPECT_EQ(run.status, 0) << run.output;
  Json::Value record = Profile(MountedId(run));
  EXPECT_EQ(record["protocol"].asString(), "cifs");
  EXPECT_EQ(record["hostname"].asString(), "files.example");
  EXPECT_EQ(record["port"].asUInt(), 1445u);
  EXPECT_EQ(record["uri_path"].asString(), "/share x/sub");
  EXPECT_EQ(record["alias"].asString(), uri);
  EXPECT_EQ(record["account"].asString(), "a@b@c");
  EXPECT_EQ(record["password"].asString(), "pw");
  EXPECT_EQ(record["codepage"].asString(), "");
  EXPECT_TRUE(record["force"].asBool());
  // The password must not appear in the tool's output.
  EXPECT_EQ(run.output.find("pw\n"), std::string::npos);
}

TEST_F(KorrvfsTest, MissingUriPartsArePassedAsNull) {
  ToolRun nfs = RunTool({"--mount", "nfs://nas/export", "--uid", "1000"});
  ASSERT_EQ(nfs.status, 0) << nfs.output;
  Json::Value record = Profile(MountedId(nfs));
  EXPECT_FALSE(record.isMember("account"));   // no user part
  EXPECT_FALSE(record.isMember("password"));  // no --password
  // A URI without a port is stored with port 0.
  EXPECT_EQ(record["port"].asUInt(), 0u);

  // No host part: the library refuses it; the tool neither crashes nor stores.
  ToolRun mailto = RunTool({"--mount", "mailto:x", "--uid", "1000"});
  EXPECT_EQ(mailto.status, 255);
  // The tool prints this warning for any refusal by Profile::Add, so a hostless URI gets the same
  // text as a duplicate.
  EXPECT_EQ(mailto.output, "Warning: Duplicated server config\n");
  // Only the nfs profile from above is stored.
  EXPECT_EQ(StoredProfiles(kUid), 1u);

  ToolRun bad = RunTool({"--mount", "no uri at all", "--uid", "1000"});
  EXPECT_EQ(bad.status, 255);
  // This error comes from printf on standard output; the pipe carries both streams anyway.
  EXPECT_EQ(bad.output, "Error: soup_uri_new with URI: no uri at all\n");
}

// Also for a host or alias that is not UTF-8: the stored text keeps its
// bytes, so the same URI matches its profile again.
TEST_F(KorrvfsTest, SameServerTwice) {
  unsigned uid = kUid;
  // The second URI has a percent-escape in its host plus a query and fragment; its alias must
  // match byte for byte for the duplicate check to hit.
  for (const char *uri : {"ftp://bob@ftp.example/pub", "ftp://h%90:21/x?y#z"}) {
    const std::vector<std::string> args = {"--mount", uri, "--uid", std::to_string(uid)};
    EXPECT_EQ(RunTool(args).status, 0) << uri;
    ToolRun again = RunTool(args);
    EXPECT_EQ(again.status, 255) << uri;
    EXPECT_EQ(again.output, "Warning: Duplicated server config\n") << uri;
    EXPECT_EQ(StoredProfiles(uid), 1u) << uri;
    // Another user's store is separate.
    EXPECT_EQ(RunTool({"--mount", uri, "--uid", std::to_string(uid + 100)}).status, 0) << uri;
    // Each URI gets a fresh uid, so StoredProfiles counts only its own profile.
    ++uid;
  }
}

TEST_F(KorrvfsTest, UnmountExitsZeroWithOrWithoutMatch) {
  // The second path holds a byte that is not UTF-8 on its own, to check that deletion matches the
  // stored bytes.
  for (const std::string uri : {"nfs://nas/export", "nfs://nas/\xbfp"}) {
    ASSERT_EQ(RunTool({"--mount", uri, "--uid", "1000"}).status, 0) << uri;
    // Unmounting a URI with no profile still exits 0 and leaves the stored profile alone.
    EXPECT_EQ(RunTool({"--unmount", "nfs://other/x", "--uid", "1000"}).status, 0);
    EXPECT_EQ(StoredProfiles(kUid), 1u) << uri;
    ToolRun removed = RunTool({"--unmount", uri, "--uid", "1000"});
    EXPECT_EQ(removed.status, 0) << uri;
    EXPECT_EQ(removed.output, "") << uri;
    EXPECT_EQ(StoredProfiles(kUid), 0u) << uri;
    // Deleting an already removed profile also exits 0.
    EXPECT_EQ(RunTool({"--unmount", uri, "--uid", "1000"}).status, 0) << uri;
  }
}

TEST_F(KorrvfsTest, UsageAndStrictUid) {
  // Every case must end in usage. That means no action, an action without --uid, or a uid that is
  // not plain decimal within 0..4294967294: 4294967295 is (uid_t)-1, and 99999999999 has 11
  // digits.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {},
      {"--mount", "nfs://nas/export"},
      {"--password", "pw"},
      {"--mount", "nfs://nas/export", "--uid", "abc"},
      {"--mount", "nfs://nas/export", "--uid", ""},
      {"--mount", "nfs://nas/export", "--uid", "-1"},
      {"--mount", "nfs://nas/export", "--uid", "1x"},
      {"--mount", "nfs://nas/export", "--uid", " 1"},
      {"--mount", "nfs://nas/export", "--uid", "4294967295"},
      {"--mount", "nfs://nas/export", "--uid", "99999999999"},
      {"--unmount", "nfs://nas/export", "--uid", "abc"},
  };
  for (const auto &args : cases) {
    std::string text;
    for (const auto &arg : args)
      text += "[" + arg + "]";
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 255) << text;
    EXPECT_NE(run.output.find("Usage: korrvfs (Version 5055)\n\t--mount [URI]\n\t\t--uid [uid]\n"
                              "\t\t--password/-p [password]\n\t--unmount [URI]\n\t\t--uid [uid]\n"
                              "\t--help\n"),
              std::string::npos)
        << text << run.output;
    // No case may leave anything in the profile store.
    EXPECT_FALSE(PathExists(KORRVFS::kStoreRoot)) << text;
  }
  // The largest accepted uid mounts.
  EXPECT_EQ(RunTool({"--mount", "nfs://nas/export", "--uid", "4294967294"}).status, 0);
}

TEST_F(KorrvfsTest, PasswordFromStandardInput) {
  // Only the first line becomes the password, with its space kept.
  ToolRun run = RunTool({"--mount", "cifs://bob@srv/share", "--uid", "1000", "--password", "-"},
                        "pass word\nsecond line\n");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Profile(MountedId(run))["password"].asString(), "pass word");

  // With no input, getline hits end of file, so the run fails and no second profile is stored.
  ToolRun empty = RunTool({"--mount", "cifs://bob@srv2/share", "--uid", "1000", "--password", "-"});
  EXPECT_EQ(empty.status, 255);
  EXPECT_EQ(StoredProfiles(kUid), 1u);
}

// Waits until the process sits in read() on its standard input.
bool WaitForStdinRead(pid_t pid) {
  // While the process is blocked, the file's line starts with the syscall number and its first
  // argument in hex. So SYS_read with 0x0 means it waits on descriptor 0.
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  return korr::testing::Eventually([&] {
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
      return false;
    char line[256] = "";
    bool got = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    return got && std::string(line).rfind(reading, 0) == 0;
  });
}

// Once the options are read, the password is gone from the process's
// arguments, which every local user can list.
TEST_F(KorrvfsTest, PasswordArgumentIsOverwritten) {
  // The later "--password -" wins, so the tool blocks reading stdin. This leaves time to read its
  // command line while it still runs.
  Tool tool({"--mount", "cifs://bob@srv/share", "--uid", "1000", "--password=hunter2", "--password",
             "-"});
  // Waiting for the stdin read proves ParseOptions has finished; earlier, the password could still
  // be in cmdline.
  ASSERT_TRUE(WaitForStdinRead(tool.pid()));
  std::string cmdline = ReadFile("/proc/" + std::to_string(tool.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("cifs://bob@srv/share"), std::string::npos);
  // The memset zeroed the argument bytes in place, so cmdline shows NULs where the password was.
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
  tool.Write("from stdin\n");
  ASSERT_EQ(tool.Finish(), 0) << tool.output();
  // MountedId takes a ToolRun, so the output is wrapped with a status of 0.
  EXPECT_EQ(Profile(MountedId({0, tool.output()}))["password"].asString(), "from stdin");
}

}  // namespace
