// Event log: texts and placeholders, the acting user, and the bytes of the
// BSD and RFC 5424 records on the system-log socket.
#include "korr/eventlog.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::RegexMatch;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

constexpr char kEvents[] = "/usr/korr/korrsdk/texts/enu/events";

class EventLogTest : public korr::testing::SandboxTest {
 protected:
  // An event code, written as its eight hex digits, keys a text inside the section named for the
  // same code with its last five digits zero. USERNAME supplies the acting user for each record.
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile(kEvents,
              "[11800000]\n"
              "11800001=\"User @1 logged in from @2\"\n"
              "11800002=\"@1 @1 @1 @1 and @3\"\n"
              "[11900000]\n"
              "11900001=\"Backup ended\"\n");
    setenv("USERNAME", "admin", 1);
  }
  void TearDown() override { unsetenv("USERNAME"); }

  // The event records received (the SDK's own log lines left out).
  static std::vector<std::string> EventRecords(SyslogListener &listener) {
    std::vector<std::string> records;
    for (const std::string &record : listener.Records()) {
      if (record.find(":\t") != std::string::npos)
        records.push_back(record);
    }
    return records;
  }
};

constexpr char kTime[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)";

TEST_F(EventLogTest, BsdRecordCarriesTypeUserAndFilledText) {
  SyslogListener listener;
  // The first argument picks the type name and the second the level. The priority is 8 plus the
  // severity, so level 1 gives 14, level 2 gives 12, level 3 gives 11, and the unknown level 9
  // gives 8 - 1 = 7.
  ASSERT_EQ(KORRLogSet1(3, 1, 0x11800001, "alice", nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KORRLogSet1(5, 2, 0x11800001, "alice", "", nullptr, nullptr), 0);
  ASSERT_EQ(KORRLogSet1(8, 3, 0x11900001, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KORRLogSet1(9, 9, 0x11900001, nullptr, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> records = EventRecords(listener);
  ASSERT_EQ(records.size(), 4u);
  const std::string time = kTime;
  // A null argument leaves its placeholder, such as @2, in the text.
  EXPECT_TRUE(
      RegexMatch(records[0], "<14>" + time + " Connection admin:\tUser alice logged in from @2"))
      << records[0];
  EXPECT_TRUE(RegexMatch(records[1], "<12>" + time + " Backup admin:\tUser alice logged in from  "))
      << records[1];
  EXPECT_TRUE(RegexMatch(records[2], "<11>" + time + " NRV admin:\tBackup ended")) << records[2];
  // An unknown type has no name; an unknown level gives severity -1.
  EXPECT_TRUE(RegexMatch(records[3], "<7>" + time + "  admin:\tBackup ended")) << records[3];
}

TEST_F(EventLogTest, Rfc5424RecordEscapesStructuredData) {
  // The client configuration switches records to the RFC 5424 form. The user name holds a bracket,
  // a quote, a backslash and a newline so the escaping can be checked.
  WriteFile("/etc/korrsyslog/client.conf", "server_format=\"ietf\"\n");
  setenv("USERNAME", "ad]m\"i\\n\n", 1);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  SyslogListener listener;
  ASSERT_EQ(KORRLogSet1(5, 9, 0x11800001, "x]\ty", "b", nullptr, nullptr), 0);
  std::vector<std::string> records = EventRecords(listener);
  ASSERT_EQ(records.size(), 1u);
  // In the structured data the quote, backslash and closing bracket each get a backslash. In the
  // message after the byte-order mark they stay as given. In both places the newline and the tab
  // become spaces.
  const std::string expected_tail =
      std::string(" ") + host +
      " Backup - - [korrlog@32473 korrtype=\"Backup\" luser=\"ad\\]m\\\"i\\\\n \" "
      "event=\"User x\\] y logged in from b\"] \xEF\xBB\xBF"
      "ad]m\"i\\n :\tUser x] y logged in from b";
  const std::string &record = records[0];
  EXPECT_EQ(record.substr(0, 5), "<7>1 ");
  EXPECT_TRUE(RegexMatch(record.substr(5, 19), kTime)) << record;
  EXPECT_EQ(record.substr(24), expected_tail);
}

TEST_F(EventLogTest, LongUserNamesAreCutToTheBuffer) {
  // A 1000-character user name comes back cut to 255 characters.
  setenv("USERNAME", std::string(1000, 'u').c_str(), 1);
  EXPECT_EQ(std::string(KORRLogUserNameGet()), std::string(255, 'u'));
}

TEST_F(EventLogTest, RootActsAsSystem) {
  unsetenv("USERNAME");
  // With USERNAME unset and the sandbox passwd naming root, the record shows System and SYSTEM
  // where the type name and user go, while KORRLogUserNameGet returns root.
  WriteFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  SyslogListener listener;
  ASSERT_EQ(KORRLogSet1(1, 1, 0x11900001, nullptr, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> records = EventRecords(listener);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" System SYSTEM:\tBackup ended"), std::string::npos) << records[0];
  EXPECT_STREQ(KORRLogUserNameGet(), "root");
}

TEST_F(EventLogTest, TextsFillRepeatedPlaceholdersAndCacheMissingKeys) {
  const std::string long_arg(3000, 'a');
  // Each of the four @1 takes the whole 3000-character argument, so the result holds all of them.
  // The caller releases it with free.
  char *text = KORRLogEventTextGet(0x11800002, "enu", long_arg.c_str(), nullptr, "c", nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text),
            long_arg + " " + long_arg + " " + long_arg + " " + long_arg + " and c");
  free(text);
  // Here the null arguments and the empty third argument leave @1 and @3 as written.
  text = KORRLogEventTextGet(0x11800002, "enu", nullptr, nullptr, "", nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "@1 @1 @1 @1 and @3");
  free(text);

  SyslogListener listener;
  EXPECT_EQ(KORRLogEventTextGet(0x11800009, "enu", nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(listener.Contains("event 11800009 not found in " + std::string(kEvents)));
  // The missing key is cached: the file is not read for it again.
  unlink(kEvents);
  EXPECT_EQ(KORRLogEventTextGet(0x11800009, "enu", nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(listener.Contains("section 11800000 not found"));
  EXPECT_EQ(KORRLogEventTextGet(0x12000001, "enu", nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(listener.Contains("section 12000000 not found in " + std::string(kEvents)));
  // A language of "../.." gives no text.
  EXPECT_EQ(KORRLogEventTextGet(0x11800001, "../..", nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(EventLogTest, RecordsAreExactly1024BytesAndAClosedPeerFailsQuietly) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string long_message(2000, 'm');
  // A first field of 0 gives the BSD form and 1 gives the RFC 5424 form, with its version 1 and a
  // dash for each missing field. A null fifth field is refused.
  KORR_SYSLOG_RECORD records[] = {
      {0, 14, "2026-01-02T03:04:05", nullptr, "System", nullptr, "u:\tshort"},
      {1, 11, "2026-01-02T03:04:05", "kxm", "NRV", nullptr, "u:\tshort"},
      {0, 14, "2026-01-02T03:04:05", nullptr, "System", nullptr, long_message.c_str()},
  };
  const std::string expected[] = {
      "<14>2026-01-02T03:04:05 System u:\tshort",
      "<11>1 2026-01-02T03:04:05 kxm NRV - - - \xEF\xBB\xBFu:\tshort",
      ("<14>2026-01-02T03:04:05 System " + long_message).substr(0, 1023),
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(KORRLogSyslogSocketWrite(pair[0], &records[i]), 0);
    std::string bytes(2048, 'x');
    // Every record goes out as exactly 1024 bytes padded with NULs. The 2000-character message is
    // cut so that its first 1023 bytes fill the record and a NUL ends it.
    ASSERT_EQ(recv(pair[1], bytes.data(), bytes.size(), MSG_DONTWAIT), 1024) << i;
    bytes.resize(1024);
    EXPECT_EQ(bytes.substr(0, expected[i].size()), expected[i]);
    EXPECT_EQ(bytes.find_first_not_of('\0', expected[i].size()), std::string::npos);
  }
  KORR_SYSLOG_RECORD no_type{0, 14, "t", nullptr, nullptr, nullptr, "m"};
  EXPECT_EQ(KORRLogSyslogSocketWrite(pair[0], &no_type), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // The listener went away: a failed send, no SIGPIPE.
  close(pair[1]);
  EXPECT_EQ(KORRLogSyslogSocketWrite(pair[0], &records[0]), -1);
  close(pair[0]);
  // No daemon at all.
  EXPECT_EQ(KORRLogSyslogSend(1, 1, "text", "admin"), -1);
  // A null text is refused as bad parameters.
  EXPECT_EQ(KORRLogSyslogSend(1, 1, nullptr, "admin"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(EventLogTest, EscapeAndTimeHelpers) {
  // A quote, a backslash and a closing bracket each get a backslash, while an opening bracket is
  // left as it is.
  char *escaped = KORRLogSdParamEscape("a\"b\\c]d[e");
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "a\\\"b\\\\c\\]d[e");
  free(escaped);
  EXPECT_EQ(KORRLogSdParamEscape(nullptr), nullptr);
  // TZ is fixed to UTC and tzset is called so the result does not depend on the host's zone. 86400
  // + 3661 seconds is one day plus 1 h 1 min 1 s.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_STREQ(KORRLogConvertTime1(86400 + 3661), "1970/01/02 01:01:01");
}

}  // namespace
