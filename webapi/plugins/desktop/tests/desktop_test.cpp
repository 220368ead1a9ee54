// The desktop timeout, read from the appliance's info file.
#include <gtest/gtest.h>

#include <string>

#include "desktop.h"
#include "korr/testing/sandbox.h"
#include "module_call.h"

namespace {

using korr::testing::SandboxTest;
using korr::testing::WriteFile;
using module_testing::HostCall;
using module_testing::WebApiCall;

constexpr char kApi[] = "KORR.Core.Desktop.Timeout";

class DesktopTest : public SandboxTest {};

TEST_F(DesktopTest, TimeoutFromTheInfoFile) {
  struct Case {
    const char *name;
    const char *file;  // nullptr: no file
    int timeout;
  };
  // 300 digits, far longer than the 256-byte buffer Get reads into: the reader returns nothing and
  // the default 15 comes back, not a clamped value.
  const std::string long_value(300, '7');
  // The reader still returns this value, and strtoll stops at the first x, giving 4.
  const std::string fits = "4" + std::string(254, 'x');  // 255 bytes and the NUL
  // With no room left for the NUL the reader yields no value, so the answer is the default 15.
  const std::string past = "4" + std::string(255, 'x');  // one byte more
  const std::string long_line = "kxmtimeout=" + long_value + "\n";
  const std::string fits_line = "kxmtimeout=" + fits + "\n";
  const std::string past_line = "kxmtimeout=" + past + "\n";
  // An empty value and empty quotes differ: the reader finds nothing in the first (15) but an
  // empty text in the second, which strtoll reads as 0; 99999999999 is held to INT_MAX.
  const Case cases[] = {
      {"no file", nullptr, 15},
      {"no key", "other=1\n", 15},
      {"number", "kxmtimeout=30\n", 30},
      {"quoted", "kxmtimeout=\"45\"\n", 45},
      {"unit after digits", "kxmtimeout=20min\n", 20},
      {"no digits", "kxmtimeout=abc\n", 0},
      {"key without value", "kxmtimeout=\n", 15},  // the reader finds no value
      {"empty quoted", "kxmtimeout=\"\"\n", 0},
      {"negative", "kxmtimeout=-5\n", -5},
      {"leading blanks", "kxmtimeout=\"  12\"\n", 12},
      {"fills the buffer", fits_line.c_str(), 4},
      {"past the buffer", past_line.c_str(), 15},
      {"far past the buffer", long_line.c_str(), 15},
      {"beyond int", "kxmtimeout=99999999999\n", 2147483647},
      {"below int", "kxmtimeout=-99999999999\n", -2147483647 - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed each round so a case without a file does not see the previous case's
    // file.
    korr::testing::RemoveTree("/etc/korrinfo.conf");
    if (c.file != nullptr)
      WriteFile("/etc/korrinfo.conf", c.file);
    HostCall call(gTable, kApi, "get", "{}");
    EXPECT_EQ(call.Text(),
              R"({"data":{"timeout":)" + std::to_string(c.timeout) + R"(},"success":true})");
    // Get must answer exactly once, whichever path it takes.
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

TEST_F(DesktopTest, CheckAnswersNullWhateverItGets) {
  // Check ignores its parameters: any object, nested or not, gets success with no data.
  for (const char *params : {"{}", R"({"timeout":5})", R"({"x":[1,{"y":null}]})"}) {
    SCOPED_TRACE(params);
    HostCall call(gTable, kApi, "check", params);
    EXPECT_EQ(call.Text(), R"({"success":true})");
    EXPECT_EQ(call.AnswerCount(), 1);
  }
}

// Through webapi-call with the built module KORR_DESKTOP_MODULE: both methods must exit with
// status 0.
TEST_F(DesktopTest, ThroughWebApiCall) {
  WriteFile("/etc/korrinfo.conf", "kxmtimeout=30\n");
  auto got = WebApiCall(KORR_DESKTOP_MODULE, kApi, "get", "{}");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.reply["data"]["timeout"].asInt(), 30);
  auto checked = WebApiCall(KORR_DESKTOP_MODULE, kApi, "check", "{}");
  EXPECT_EQ(checked.status, 0);
  EXPECT_TRUE(checked.reply["success"].asBool());
}

}  // namespace
