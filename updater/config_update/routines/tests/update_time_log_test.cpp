// Update routines of the time zone, NTP and the logs: old files in, new
// files out, and a second run that changes nothing.
#include "update_time_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korr/eventlog.h"
#include "korr/testing/sandbox.h"
#include "korr/timezone.h"
#include "sdk/services/tests/service_fixture.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

class UpdateTimeLogTest : public UpdateTest {};

// ---- packed event logs ----------------------------------------------------

void Put16(std::string &bytes, uint16_t value) {
  bytes += static_cast<char>(value & 0xFF);
  bytes += static_cast<char>(value >> 8);
}
// Writes four bytes lowest first, so 0x11100001 gives 01 00 10 11.
void Put32(std::string &bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    bytes += static_cast<char>((value >> shift) & 0xFF);
}

// One record: its 2-byte length and its body.
std::string Record(uint16_t level, uint32_t time, const std::string &user, uint32_t event,
                   const std::string &arg1 = "") {
  std::string body;
  Put16(body, level);
  Put32(body, time);
  Put16(body, 0);  // text 1
  Put16(body, static_cast<uint16_t>(user.size()));
  Put32(body, event);
  Put16(body, static_cast<uint16_t>(arg1.size()));
  Put16(body, 0);
  Put16(body, 0);
  Put16(body, 0);
  body += user + arg1;
  std::string record;
  Put16(record, static_cast<uint16_t>(body.size() + 2));
  return record + body;
}

// A packed log: the header, then the record area as given.
std::string PackedLog(uint32_t start, uint32_t end, const std::string &area) {
  std::string bytes(8, '\0');
  Put32(bytes, start);
  Put32(bytes, end);
  return bytes + area;
}

std::string TextLine(const char *level, uint32_t time, const std::string &user,
                     const std::string &message) {
  return std::string(level) + "\t" + KORRLogConvertTime1(time) + "\t" + user + ":\t" + message +
         "\n";
}

// Event texts are keyed by the hex digits of the event number: 0x11100001 maps to key 11100001,
// and its "@1" is replaced by the record's arg1.
void WriteEventTexts() {
  WriteFile("/usr/korr/korrsdk/texts/enu/events",
            "[11100000]\n11100001=\"User @1 logged in\"\n11100002=\"Disk full\"\n");
}

// Levels 3, 2 and 7 print as err, warning and info. The junk after end is never read.
TEST_F(UpdateTimeLogTest, PackedLogsBecomeTextLogsOldestFirst) {
  WriteEventTexts();
  const std::string a = Record(3, 1000, "admin", 0x11100001, "bob");
  const std::string b = Record(2, 2000, "root", 0x11100002);
  const std::string c = Record(7, 3000, "eve", 0x11100001, "eve");
  // Event 0x11100099 has no text, so its record yields no line.
  const std::string silent = Record(1, 4000, "x", 0x11100099);  // no text: no line
  // Not wrapped: the records from start to end.
  WriteFile("/var/log/korrsys.log", PackedLog(16, 16 + a.size() + b.size(), a + b + "junk"));
  // Wrapped: from start to the end of the file, then from 16 up to end.
  const std::string wrappedArea = c + silent + std::string(5, '\xAA') + a;
  // start points at record a, and end at the byte after silent. Reading from start to the end of
  // the file gives a, then from 16 up to end gives c and silent. The five filler bytes between end
  // and start are skipped, so a (time 1000) comes before c (time 3000).
  const uint32_t start = 16 + c.size() + silent.size() + 5;
  WriteFile("/var/log/korrconn.log", PackedLog(start, 16 + c.size() + silent.size(), wrappedArea));

  // The text logs go into /var/log/korrlog, the packed originals are removed, and the new folder
  // gets mode 0700.
  RunTwice(UpdateLogToText, {"/var/log/korrlog/korrsys.log", "/var/log/korrlog/korrconn.log"});
  EXPECT_EQ(ReadFile("/var/log/korrlog/korrsys.log"),
            TextLine("err", 1000, "admin", "User bob logged in") +
                TextLine("warning", 2000, "root", "Disk full"));
  EXPECT_EQ(ReadFile("/var/log/korrlog/korrconn.log"),
            TextLine("err", 1000, "admin", "User bob logged in") +
                TextLine("info", 3000, "eve", "User eve logged in"));
  EXPECT_FALSE(PathExists("/var/log/korrsys.log"));
  EXPECT_FALSE(PathExists("/var/log/korrconn.log"));
  struct stat status {};
  ASSERT_EQ(stat("/var/log/korrlog", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(ListDir("/var/log/korrlog"),
            (std::vector<std::string>{"korrconn.log", "korrsys.log"}));  // no temporaries
}

TEST_F(UpdateTimeLogTest, ACorruptPackedLogIsKeptForAnotherRun) {
  WriteEventTexts();
  const std::string a = Record(3, 1000, "admin", 0x11100001, "bob");
  // A record whose length is 1, below the 2 bytes of its own prefix.
  std::string one(2, '\0');
  one[0] = 1;  // a record length below 2
  std::string past;
  Put16(past, 500);  // a record that reaches past the record area
  past += "xx";
  // Four faults: a short record length, a record longer than the area, a start inside the 16-byte
  // header and an end past the file. Each must fail with -1, keep the packed file as it was and
  // leave the text folder empty.
  const std::string cases[] = {
      PackedLog(16, 16 + a.size() + 4, a + one + "zz"), PackedLog(16, 16 + a.size() + 4, a + past),
      PackedLog(9, 20, a),     // start inside the header
      PackedLog(16, 4000, a),  // end past the file
  };
  for (const std::string &log : cases) {
    WriteFile("/var/log/korrbackup.log", log);
    EXPECT_EQ(UpdateLogToText(), -1);
    EXPECT_EQ(ReadFile("/var/log/korrbackup.log"), log);
    EXPECT_FALSE(PathExists("/var/log/korrlog/korrbackup.log"));
    EXPECT_TRUE(ListDir("/var/log/korrlog").empty());
  }
}

TEST_F(UpdateTimeLogTest, RecordTextsAreBoundsChecked) {
  WriteEventTexts();
  const std::string record = Record(3, 1000, "admin", 0x11100001, "bob");
  // The body is passed without its 2-byte length prefix, so the full length is record.size() - 2.
  const auto *body = reinterpret_cast<const unsigned char *>(record.data() + 2);
  char *text = nullptr;
  size_t size = 0;
  // A memory stream collects what is written, so the single line from the full body can be
  // compared. The buffer is freed after fclose.
  FILE *out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  // Every cut short of the whole body writes nothing.
  for (size_t length = 0; length < record.size() - 2; ++length)
    EXPECT_EQ(LogRecordToText(out, body, length), 0) << length;
  EXPECT_EQ(LogRecordToText(out, body, record.size() - 2), 1);
  fclose(out);
  EXPECT_EQ(std::string(text, size), TextLine("err", 1000, "admin", "User bob logged in"));
  free(text);
}

// ---- NTP ------------------------------------------------------------------

TEST_F(UpdateTimeLogTest, NtpConfKeepsOnePreferredServer) {
  // First case: logfile, driftfile, fudge and the pool include go, and only the first server is
  // kept and marked prefer. Second case: a server already marked prefer is the one kept. Third
  // case: with no server at all, the local clock server is added as prefer. The kept server moves
  // to the end.
  struct Case {
    const char *old;
    const char *expected;
  } cases[] = {
      {"logfile /var/log/ntp\ndriftfile /etc/ntp.drift\nserver a.example.net\n"
       "server b.example.net\nfudge 127.127.1.0 stratum 10\nincludefile /etc/ntp.conf.pool\n"
       "includefile /usr/share/ntp/ntp-restrict-serveron.conf\n",
       "includefile /usr/share/ntp/ntp-restrict-serveron.conf\nserver a.example.net prefer\n"},
      {"server a.example.net\nserver b.example.net iburst prefer\nrestrict default\n",
       "restrict default\nserver b.example.net iburst prefer\n"},
      {"restrict default\n", "restrict default\nserver 127.127.1.0 prefer\n"},
  };
  for (const Case &c : cases) {
    // The crontab and the pool file are written again for each case, since each run removes the
    // ntpdate job and the pool file.
    WriteFile("/etc/crontab", "0 3 * * * root /usr/sbin/ntpdate\n1 1 * * * root /bin/true\n");
    WriteFile("/etc/ntp.conf", c.old);
    WriteFile("/etc/ntp.conf.pool", "server pool\n");
    RunTwice(UpdateNtpConf, {"/etc/ntp.conf", "/etc/crontab"});
    EXPECT_EQ(ReadFile("/etc/ntp.conf"), c.expected);
    EXPECT_EQ(ReadFile("/etc/crontab"), "1 1 * * * root /bin/true\n");
    EXPECT_FALSE(PathExists("/etc/ntp.conf.pool"));
  }
  // Without the file only the crontab job goes.
  unlink("/etc/ntp.conf");
  WriteFile("/etc/crontab", "0 3 * * * root /usr/sbin/ntpdate\n");
  EXPECT_EQ(UpdateNtpConf(), 0);
  EXPECT_FALSE(PathExists("/etc/ntp.conf"));
  EXPECT_EQ(ReadFile("/etc/crontab"), "");
}

// On a unit the ntpdate job carries its arguments; it is still the job of
// "/usr/sbin/ntpdate", and a longer program name is not.
TEST_F(UpdateTimeLogTest, NtpdateJobWithArgumentsIsRemoved) {
  unlink("/etc/ntp.conf");
  WriteFile("/etc/crontab",
            "0 3 * * * root /usr/sbin/ntpdate -b pool.example\n"
            "5 3 * * * root /usr/sbin/ntpdate-check\n");
  EXPECT_EQ(UpdateNtpConf(), 0);
  EXPECT_EQ(ReadFile("/etc/crontab"), "5 3 * * * root /usr/sbin/ntpdate-check\n");
}

// The 200-character server name makes the routine return -1. The server line comes back unchanged
// with no prefer added, and the logfile line is not kept.
TEST_F(UpdateTimeLogTest, NtpConfWithAnOverlongServerLineIsLeftAlone) {
  const std::string old = "server " + std::string(200, 'a') + "\nlogfile x\n";
  WriteFile("/etc/ntp.conf", old);
  EXPECT_EQ(UpdateNtpConf(), -1);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "server " + std::string(200, 'a') + "\n");
}

// Both default restrict lines get the hardened option list, other restrict lines stay, and
// "disable monitor" is appended once. The file keeps its 0640 mode.
TEST_F(UpdateTimeLogTest, NtpRestrictLinesAreHardenedOnce) {
  WriteFile("/etc/ntp.conf",
            "server a prefer\nrestrict default noquery notrust nomodify\n"
            "restrict -6 default noquery notrust nomodify\nrestrict 127.0.0.1\n",
            0640);
  RunTwice(UpdateNtpRestrict, {"/etc/ntp.conf"});
  EXPECT_EQ(ReadFile("/etc/ntp.conf"),
            "server a prefer\nrestrict default kod nomodify notrap nopeer noquery\n"
            "restrict -6 default kod nomodify notrap nopeer noquery\nrestrict 127.0.0.1\n"
            "disable monitor\n");
  struct stat status {};
  ASSERT_EQ(stat("/etc/ntp.conf", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // The restrict lines missing: added after the monitor line.
  WriteFile("/etc/ntp.conf", "disable monitor\n");
  RunTwice(UpdateNtpRestrict, {"/etc/ntp.conf"});
  EXPECT_EQ(ReadFile("/etc/ntp.conf"),
            "disable monitor\nrestrict default kod nomodify notrap nopeer noquery\n"
            "restrict -6 default kod nomodify notrap nopeer noquery\n");
}

// Registers both NTP services with their upstart job and auto start off, so each case can set the
// client's run key itself.
class UpdateNtpServerTest : public korr::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char *service : {"ntpd-client", "ntpd-server"}) {
      korr::testing::Descriptor d;
      d.upstart = {service};
      d.autoStart = "no";
      AddService(service, d);
    }
  }
};

struct NtpServerCase {
  int client;
  const char *server;
  const char *expected;
};

// With the client on, an empty or local clock server becomes pool.ntp.org and a named server is
// kept. With the client off, the empty server stays empty.
const NtpServerCase kNtpServerCases[] = {
    {1, "", "pool.ntp.org"},
    {1, "127.127.1.0", "pool.ntp.org"},
    {1, "time.example.com", "time.example.com"},
    {0, "", ""},
};

// gtest prints each case through this in test names and failure messages.
void PrintTo(const NtpServerCase &c, std::ostream *out) {
  *out << "client " << (c.client == 1 ? "on" : "off") << ", server \"" << c.server << '"';
}

// Each stored server is a test of its own, on a fresh unit.
class UpdateNtpServerCaseTest : public UpdateNtpServerTest,
                                public ::testing::WithParamInterface<NtpServerCase> {};

TEST_P(UpdateNtpServerCaseTest, AnEmptyOrLocalServerBecomesThePublicPool) {
  const NtpServerCase &c = GetParam();
  WriteFile("/etc/korrinfo.conf", std::string("ntpdate_server=\"") + c.server + "\"\n");
  // The client's run key follows the case, since the default server depends on whether the client
  // is on.
  ASSERT_EQ(KLIBServicecfgRunKeySet(
                "ntpd-client", c.client == 1 ? KLIB_SERVICE_RUNKEY_ON : KLIB_SERVICE_RUNKEY_OFF),
            0);
  RunTwice(UpdateNtpServerDefault, {"/etc/korrinfo.conf", "/etc/ntp.conf"});
  KORR_NTP_CONF conf{};
  // KORRNtpGet reports success with 1 here, and its server is compared with the expected one.
  ASSERT_EQ(KORRNtpGet(&conf), 1);
  EXPECT_STREQ(conf.szServer, c.expected) << c.server;
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateNtpServerCaseTest, ::testing::ValuesIn(kNtpServerCases));

// ---- time zone ------------------------------------------------------------

TEST_F(UpdateTimeLogTest, TheStoredZoneIsSetOnlyWhenTheZoneListHasIt) {
  // The zone list maps each name to its TZ string. For a listed zone, localtime is copied from the
  // zone file and /etc/TZ holds the string plus a newline.
  WriteFile("/usr/share/zoneinfo/Timezone/Asia/Tokyo", "TZif tokyo");
  WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "Asia/Tokyo=\"JST-9\"\n");
  // The sysconfig folder is created beforehand.
  MakeDirs("/etc/sysconfig");
  WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  RunTwice(UpdateTimeZone, {"/etc/localtime", "/etc/TZ", "/etc/korrinfo.conf"});
  EXPECT_EQ(ReadFile("/etc/localtime"), "TZif tokyo");
  EXPECT_EQ(ReadFile("/etc/TZ"), "JST-9\n");

  // A stored name that is no listed zone reaches no file and no command.
  for (const char *zone : {"../../../etc/shadow", "Asia/Tokyo; reboot", ""}) {
    WriteFile("/etc/localtime", "old");
    WriteFile("/etc/korrinfo.conf", std::string("timezone=\"") + zone + "\"\n");
    EXPECT_EQ(UpdateTimeZone(), -1) << zone;
    EXPECT_EQ(ReadFile("/etc/localtime"), "old");
  }
}

// ---- system log -------------------------------------------------------------

TEST_F(UpdateTimeLogTest, SyslogSettingsMoveIntoTheirFolder) {
  // The old client file becomes client.conf, and the package's setting.conf becomes server.conf
  // and keeps its 0640 mode. The notify files and the port file move as well, and the old folders
  // and package files are removed.
  FakeProgram pkg("/usr/korr/bin/korrpkg");
  WriteFile("/etc/korrsyslog.conf", "server=\"10.0.0.1\"\n", 0600);
  WriteFile("/usr/korr/etc/korrsyslog/system.conf", "old");
  WriteFile("/usr/korr/etc/korrquillhaven/x", "old");
  // The package lies on another file system: its files are copied.
  MakeDirs("/tmp/volume/Quillhaven/etc");
  MakeDirs("/var/packages");
  // The package folder is a symlink into /tmp/volume, and its files are written through that link.
  ASSERT_EQ(symlink("/tmp/volume/Quillhaven", "/var/packages/Quillhaven"), 0);
  WriteFile("/var/packages/Quillhaven/etc/setting.conf", "port=\"514\"\n", 0640);
  WriteFile("/var/packages/Quillhaven/etc/notify.conf", "notify\n");
  WriteFile("/var/packages/Quillhaven/etc/notify.filter", "filter\n");
  WriteFile("/usr/local/etc/services.d/quillhaven_port", "[syslog]\n");
  MakeDirs("/usr/korr/etc/services.d");

  const std::vector<std::string> moved = {
      "/etc/korrsyslog/client.conf", "/etc/korrsyslog/server.conf", "/etc/korrsyslog/notify.conf",
      "/etc/korrsyslog/notify.filter", "/usr/korr/etc/services.d/korr_syslog.sc"};
  RunTwice(UpdateSyslogBuiltIn, moved);
  EXPECT_EQ(ReadFile("/etc/korrsyslog/client.conf"), "server=\"10.0.0.1\"\n");
  EXPECT_EQ(ReadFile("/etc/korrsyslog/server.conf"), "port=\"514\"\n");
  EXPECT_EQ(ReadFile("/etc/korrsyslog/notify.filter"), "filter\n");
  EXPECT_EQ(ReadFile("/usr/korr/etc/services.d/korr_syslog.sc"), "[syslog]\n");
  struct stat status {};
  ASSERT_EQ(stat("/etc/korrsyslog/server.conf", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  ASSERT_EQ(stat("/etc/korrsyslog", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  for (const char *gone : {"/etc/korrsyslog.conf", "/var/packages/Quillhaven/etc/setting.conf",
                           "/usr/korr/etc/korrsyslog/system.conf", "/usr/korr/etc/korrquillhaven"})
    EXPECT_FALSE(PathExists(gone)) << gone;
  EXPECT_EQ(ListDir("/etc/korrsyslog"), (std::vector<std::string>{"client.conf", "notify.conf",
                                                                  "notify.filter", "server.conf"}));
  // There is one korrpkg call per run, as the next test's single run makes one, and the first is
  // the uninstall of the package.
  ASSERT_EQ(pkg.Calls().size(), 2u);
  EXPECT_EQ(pkg.Calls()[0].argv,
            (std::vector<std::string>{"/usr/korr/bin/korrpkg", "uninstall", "Quillhaven"}));
}

// A failing uninstall is only logged. The routine still returns 0 after moving the client file.
TEST_F(UpdateTimeLogTest, SyslogWithoutThePackageStillTriesTheUninstall) {
  SyslogListener log;
  FakeProgram pkg("/usr/korr/bin/korrpkg");
  pkg.ExitCode(1);
  WriteFile("/etc/korrsyslog.conf", "server=\"10.0.0.1\"\n");
  EXPECT_EQ(UpdateSyslogBuiltIn(), 0);
  EXPECT_EQ(ReadFile("/etc/korrsyslog/client.conf"), "server=\"10.0.0.1\"\n");
  EXPECT_EQ(pkg.Calls().size(), 1u);
  EXPECT_TRUE(log.Contains("failed to uninstall Quill Haven package"));

  // Neither the old nor the new client file: the move fails.
  unlink("/etc/korrsyslog/client.conf");
  EXPECT_EQ(UpdateSyslogBuiltIn(), -1);
  EXPECT_TRUE(log.Contains("failed to update Syslog Client"));
}

// server_format "ietf" becomes "bsd" and the other keys stay. Without the folder the routine
// returns -1.
TEST_F(UpdateTimeLogTest, SyslogClientForwardsInBsdFormat) {
  WriteFile("/etc/korrsyslog/client.conf", "server=\"10.0.0.1\"\nserver_format=\"ietf\"\n", 0600);
  RunTwice(UpdateSyslogClientFormat, {"/etc/korrsyslog/client.conf"});
  EXPECT_EQ(ReadFile("/etc/korrsyslog/client.conf"),
            "server=\"10.0.0.1\"\nserver_format=\"bsd\"\n");
  korr::testing::RemoveTree("/etc/korrsyslog");
  EXPECT_EQ(UpdateSyslogClientFormat(), -1);
}

// The line starting with "http:" is replaced in place and other lines are kept. The second run
// changes nothing, and a missing file returns -1.
TEST_F(UpdateTimeLogTest, LineReplaceOrAddKeepsOtherLines) {
  WriteFile("/etc/group_desc", "users:Users\nhttp:old text\n");
  RunTwice([] { return FileLineReplaceOrAdd("/etc/group_desc", "http:", "http:Web"); },
           {"/etc/group_desc"});
  EXPECT_EQ(ReadFile("/etc/group_desc"), "users:Users\nhttp:Web\n");
  EXPECT_EQ(FileLineReplaceOrAdd("/nonexistent/file", "a", "b"), -1);
}

}  // namespace
