// Application icons end to end: webapi-call sends the icon as the reply
// (--output), with its cache lifetime; the package manager's icon stands in
// for a missing, unreadable or misnamed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bkptask/bkptask_app_list.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr const char *kFallback =
    "/usr/korr/korrman/vodozi/modules/PkgManApp/images/crate_yard_72.png";
constexpr const char *kOutput = "/tmp/icon.out";

struct IconReply {
  int status = -1;
  std::string stdout_text;
  std::string headers;
  std::string body;
};

class AppIconEndToEndTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile(kFallback, "fallback-png");
    // "stored\x01icon" in Base64.
    ASSERT_TRUE(KORR::Backup::KORRAppBkpIconTmpWrite("photo", "1.0", "c3RvcmVkAWljb24="));
  }

  IconReply GetIcon(const std::string &params) {
    unlink(kOutput);
    IconReply reply;
    reply.stdout_text =
        korr::testing::RunOutput({KORR_WEBAPI_CALL, KORR_BACKUP_MODULE, "KORR.Backup.App", "1",
                                  "get_icon", params, "--output", kOutput},
                                 &reply.status);
    std::string sent = korr::testing::PathExists(kOutput) ? ReadFile(kOutput) : "";
    size_t end = sent.find("\r\n\r\n");
    if (end != std::string::npos) {
      reply.headers = sent.substr(0, end + 2);
      reply.body = sent.substr(end + 4);
    }
    return reply;
  }
};

TEST_F(AppIconEndToEndTest, SendsTheStoredIconOrTheFallback) {
  struct Case {
    const char *params;
    const char *body;
    const char *max_age;
  };
  const Case cases[] = {
      {R"({"app_name":"photo","app_version":"1.0"})", "stored\x01icon", "2592000"},
      // No icon of that version, none of that application, no name at all.
      {R"({"app_name":"photo","app_version":"2.0"})", "fallback-png", "60"},
      {R"({"app_name":"blog","app_version":"1.0"})", "fallback-png", "60"},
      {R"({})", "fallback-png", "60"},
      // Names that would leave the store.
      {R"({"app_name":"../../../etc","app_version":"1.0"})", "fallback-png", "60"},
      {R"({"app_name":"photo","app_version":"../../photo/v_1.0"})", "fallback-png", "60"},
      {R"({"app_name":"..","app_version":""})", "fallback-png", "60"},
  };
  for (const Case &c : cases) {
    IconReply reply = GetIcon(c.params);
    EXPECT_EQ(reply.status, 0) << c.params;
    EXPECT_EQ(reply.stdout_text, "") << c.params;
    EXPECT_EQ(reply.body, c.body) << c.params;
    EXPECT_NE(reply.headers.find("Content-Type: image/jpeg\r\n"), std::string::npos)
        << reply.headers;
    EXPECT_NE(reply.headers.find(std::string("Cache-Control: max-age=") + c.max_age + "\r\n"),
              std::string::npos)
        << c.params << "\n"
        << reply.headers;
  }
}

TEST_F(AppIconEndToEndTest, ALinkInTheStoreGivesTheFallback) {
  WriteFile("/etc/secret.png", "secret");
  const std::string stored = KORR::Backup::KORRAppBkpIconTmpPathGet("photo", "1.0");
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(unlink(stored.c_str()), 0);
  ASSERT_EQ(symlink("/etc/secret.png", stored.c_str()), 0);
  IconReply reply = GetIcon(R"({"app_name":"photo","app_version":"1.0"})");
  EXPECT_EQ(reply.body, "fallback-png");
  EXPECT_NE(reply.headers.find("max-age=60"), std::string::npos);
}

TEST_F(AppIconEndToEndTest, NoReadableIconSendsNothing) {
  ASSERT_EQ(unlink(kFallback), 0);
  // With a name the host's own reply is off: nothing at all goes out.
  IconReply reply = GetIcon(R"({"app_name":"blog"})");
  EXPECT_EQ(reply.stdout_text, "");
  EXPECT_EQ(ReadFile(kOutput), "");
  // A name of the wrong type is refused before anything is sent.
  reply = GetIcon(R"({"app_name":5})");
  EXPECT_NE(reply.stdout_text.find(R"("code":4400)"), std::string::npos) << reply.stdout_text;
}

}  // namespace
