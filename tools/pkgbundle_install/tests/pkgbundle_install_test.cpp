// pkgbundle_install run as a CGI program: what it installs through the
// package library, its status file and its reply.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korr/testing/mount_fixture.h"
#include "platform/json_store.h"
#include "testing/cgi_request.h"

namespace {

using korr::testing::CgiReply;
using korr::testing::CgiRequest;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Must be the same path the program writes its status to; each case below unlinks it first, so no
// status from an earlier case can be read back.
constexpr char kStatusFile[] = "/tmp/install_status.txt";
// The install log: one record per line, the package name before the first tab. Installed() reads
// the names back in order.
constexpr char kInstalled[] = "/run/platform/pkg/installed";
// The session id that Request maps to "admin"; any other pointer maps to "alice".
constexpr char kAdminSession[] = "0123456789abcdef0123456789abcdef";
constexpr char kUserSession[] = "fedcba9876543210fedcba9876543210";

// Fails the current test without stopping it when text is not JSON, printing the text, then
// returns whatever was parsed so EXPECT_EQ can still compare.
Json::Value Parse(const std::string &text) {
  Json::Value value;
  EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
  return value;
}

// The package names of the install records, in order.
std::vector<std::string> Installed() {
  std::vector<std::string> names;
  // With no log, nothing was installed, and the empty list is what the failing cases expect.
  if (!PathExists(kInstalled))
    return names;
  std::string log = ReadFile(kInstalled);
  size_t at = 0;
  while (at < log.size()) {
    // On the last line without a newline, find gives npos, and substr(at, npos - at) still takes
    // the rest of the text.
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    // The name is everything before the first tab; a line with no tab gives the whole line.
    names.push_back(line.substr(0, line.find('\t')));
    // npos ends the loop; otherwise step past the newline. For "A\tx\nB\ty" the names are A then
    // B, and a trailing newline adds no empty entry because at then equals the size.
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return names;
}

// Accounts admin and alice, and one data volume; the cases treat /volume1 as a mount point and
// /volume2 as not mounted.
class PkgbundleInstall : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    korr::testing::WriteAccounts({{"admin", "pw"}, {"alice", "pw"}});
    MountDataVolume(1);
  }

  // The session is chosen by comparing pointers, not text: only kAdminSession itself opens an
  // admin session.
  static CgiReply Request(const std::string &query, const char *session = kAdminSession) {
    CgiRequest request;
    request.query = query;
    request.cookie =
        korr::testing::OpenSession(session == kAdminSession ? "admin" : "alice", session);
    return korr::testing::RunCgi(PKGBUNDLE_INSTALL_PROGRAM, request);
  }
};

// Every bundle package answered by the server with itself first and then
// `dependencies` of its own.
std::string Server(const std::string &fail = "{}", const std::vector<std::string> &skip = {}) {
  // Same names and order as the program's bundle. For Server("{}", {five names}), the reply is
  // {"packages":{"Reelmarsh":["Reelmarsh","ReelmarshDep1","ReelmarshDep2"]},"fail":{}}; a skipped
  // package has no entry, so its lookup fails. "fail" maps an entry name to the result its install
  // returns.
  const char *bundle[] = {"Reelmarsh", "Lumivane", "Ambrelay", "Fetchmoor", "Nimbrel", "Tunewick"};
  std::string packages;
  for (const char *name : bundle) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end())
      continue;
    if (!packages.empty())
      packages += ",";
    packages += std::string("\"") + name + "\":[\"" + name + "\",\"" + name + "Dep1\",\"" + name +
                "Dep2\"]";
  }
  return "{\"packages\":{" + packages + "},\"fail\":" + fail + "}";
}

struct InstallCase {
  const char *name;
  std::string server;  // the package-server file ("" for none)
  std::string query;
  // A pointer into a string that must outlive the cases; done_all is declared before them in the
  // same scope.
  const char *status;  // expected status (and reply)
  std::vector<std::string> installed;
};

TEST_F(PkgbundleInstall, InstallsAsTheServerAnswers) {
  // The program walks the bundle from its last name and reverses each server list [name, Dep1,
  // Dep2]. That gives Dep2, Dep1, name for Tunewick first and Reelmarsh last.
  const std::vector<std::string> all = {
      "TunewickDep2",  "TunewickDep1",  "Tunewick",  "NimbrelDep2",   "NimbrelDep1",   "Nimbrel",
      "FetchmoorDep2", "FetchmoorDep1", "Fetchmoor", "AmbrelayDep2",  "AmbrelayDep1",  "Ambrelay",
      "LumivaneDep2",  "LumivaneDep1",  "Lumivane",  "ReelmarshDep2", "ReelmarshDep1", "Reelmarsh"};
  // "errno" is null, not absent, because RecordSuccess reads status["errno"] through the non-const
  // operator[], which adds a null member.
  const std::string done_all =
      R"({"done":true,"errno":null,"success":true,"success_pkg":[)"
      R"({"finished":true,"pkg":"Tunewick"},{"finished":true,"pkg":"Nimbrel"},)"
      R"({"finished":true,"pkg":"Fetchmoor"},{"finished":true,"pkg":"Ambrelay"},)"
      R"({"finished":true,"pkg":"Lumivane"},{"finished":true,"pkg":"Reelmarsh"}]})";
  // In "install fails", TunewickDep2 installs, TunewickDep1 fails and Tunewick stops; Nimbrel then
  // installs all three. In "download fails", Tunewick fails after both its dependencies, and
  // Nimbrel fails at its first entry, so no package ever reaches RecordSuccess and "success_pkg"
  // is absent. An unknown action writes its error but never sets "done".
  const std::vector<InstallCase> cases = {
      // No action installs: Tunewick first, each dependency list reversed.
      {"all", Server(), "path=/volume1", done_all.c_str(), all},
      {"no server", "", "action=install&path=/volume1", R"({"done":true})", {}},
      // A failed lookup leaves no trace; the first package's lookup failing
      // leaves "success" null.
      {"lookups fail",
       Server("{}", {"Tunewick", "Nimbrel", "Fetchmoor", "Ambrelay", "Lumivane"}),
       "path=/volume1",
       R"({"done":true,"errno":null,"success":true,)"
       R"("success_pkg":[{"finished":true,"pkg":"Reelmarsh"}]})",
       {"ReelmarshDep2", "ReelmarshDep1", "Reelmarsh"}},
      // 150 gives 4522, then a success keeps "success" false.
      {"install fails",
       Server(R"({"TunewickDep1":150})", {"Fetchmoor", "Ambrelay", "Lumivane", "Reelmarsh"}),
       "path=/volume1",
       R"({"done":true,"errno":[{"code":4522,"pkg":"Tunewick"}],"success":false,)"
       R"("success_pkg":[{"finished":true,"pkg":"Nimbrel"}]})",
       {"TunewickDep2", "NimbrelDep2", "NimbrelDep1", "Nimbrel"}},
      // 295 (download) gives 0; another code passes as it is.
      {"download fails",
       Server(R"({"Tunewick":295,"NimbrelDep2":7})",
              {"Fetchmoor", "Ambrelay", "Lumivane", "Reelmarsh"}),
       "path=/volume1",
       R"({"done":true,"errno":[{"code":0,"pkg":"Tunewick"},{"code":7,"pkg":"Nimbrel"}],)"
       R"("success":false})",
       {"TunewickDep2", "TunewickDep1"}},
      // Only a volume's own mount path is a place to install on.
      {"no path",
       Server(),
       "",
       R"({"done":true,"errno":{"key":"err_no_volume","sec":"welcome"},"success":false})",
       {}},
      {"share",
       Server(),
       "path=/volume1/share",
       R"({"done":true,"errno":{"key":"err_no_volume","sec":"welcome"},"success":false})",
       {}},
      {"not mounted",
       Server(),
       "path=/volume2",
       R"({"done":true,"errno":{"key":"err_no_volume","sec":"welcome"},"success":false})",
       {}},
      {"outside",
       Server(),
       "path=/tmp",
       R"({"done":true,"errno":{"key":"err_no_volume","sec":"welcome"},"success":false})",
       {}},
      {"unknown action",
       Server(),
       "action=remove&path=/volume1",
       R"({"errno":{"code":103},"success":false})",
       {}},
  };
  // Each case starts without a status file, an install log or a server file, so nothing leaks from
  // the case before.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kStatusFile);
    unlink(kInstalled);
    unlink("/run/platform/pkg/server.json");
    if (!c.server.empty())
      WriteFile("/run/platform/pkg/server.json", c.server);
    // Every case runs as the administrator.
    CgiReply reply = Request(c.query);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.headers, "Content-Type: text/plain; charset=\"UTF-8\"\r\n");
    // The reply is styled, multi-line JSON and the file is compact, so both are compared as parsed
    // values.
    EXPECT_EQ(Parse(reply.body), Parse(c.status));
    std::string file = ReadFile(kStatusFile);
    // The first newline being the last character means the status file is one line ending in a
    // newline.
    EXPECT_EQ(file.find('\n'), file.size() - 1) << "one line";
    EXPECT_EQ(Parse(file), Parse(c.status));
    EXPECT_EQ(Installed(), c.installed);
    // Every installed package must also have its folder under the volume's @appstore.
    for (const auto &name : c.installed)
      EXPECT_TRUE(PathExists("/volume1/@appstore/" + name)) << name;
  }
}

// Before any install there is no status file, and check answers null.
TEST_F(PkgbundleInstall, CheckAnswersTheLastStatus) {
  CgiReply before = Request("action=check");
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(Parse(before.body), Json::Value());

  WriteFile("/run/platform/pkg/server.json", Server());
  Request("path=/volume1");
  CgiReply after = Request("action=check");
  // After an install, check answers exactly what the status file holds, with "done" set.
  EXPECT_EQ(Parse(after.body), Parse(ReadFile(kStatusFile)));
  EXPECT_TRUE(Parse(after.body)["done"].asBool());

  // A link at the status file's name is not read.
  unlink(kStatusFile);
  // The link's target is valid JSON, so a null reply can only mean the link was not followed.
  WriteFile("/tmp/elsewhere", R"({"done":true})");
  ASSERT_EQ(symlink("/tmp/elsewhere", kStatusFile), 0);
  EXPECT_EQ(Parse(Request("action=check").body), Json::Value());
}

// An unauthorised request ends before any header is written: the output is empty and the exit
// status still 0.
TEST_F(PkgbundleInstall, UnauthorisedRequestsGetNothing) {
  WriteFile("/run/platform/pkg/server.json", Server());
  // A user who is no administrator, and a request without a session.
  CgiReply user = Request("path=/volume1", kUserSession);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.output, "");
  CgiRequest anonymous;
  anonymous.query = "path=/volume1";
  CgiReply none = korr::testing::RunCgi(PKGBUNDLE_INSTALL_PROGRAM, anonymous);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.output, "");
  // No status file means the install never started, since Install writes the status first thing.
  EXPECT_FALSE(PathExists(kStatusFile));
  EXPECT_TRUE(Installed().empty());
}

// A link at the status name pointing to a file that must survive the install.
TEST_F(PkgbundleInstall, LinkAtTheStatusFileIsReplacedNotFollowed) {
  WriteFile("/etc/important", "keep me\n");
  ASSERT_EQ(symlink("/etc/important", kStatusFile), 0);
  WriteFile("/run/platform/pkg/server.json", Server());
  CgiReply reply = Request("path=/volume1");
  EXPECT_EQ(reply.status, 0);
  // The target keeps its text: the write never went through the link.
  EXPECT_EQ(ReadFile("/etc/important"), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat(kStatusFile, &st), 0);
  // lstat sees a regular file, so the rename replaced the link itself.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Parse(ReadFile(kStatusFile)), Parse(reply.body));
  // No temporary left beside it, and no lock file either: that lies in a
  // root-only folder, where no other user can make or hold it.
  for (const auto &name : korr::testing::ListDir("/tmp"))
    EXPECT_EQ(name.rfind("install_status.txt.", 0), std::string::npos) << name;
  // The lock's name is the status path with each '/' as %2F and ".lock" added; it is the only
  // entry there.
  EXPECT_EQ(korr::testing::ListDir("/run/platform/cgi/locks"),
            std::vector<std::string>{"%2Ftmp%2Finstall_status.txt.lock"});
}

}  // namespace
