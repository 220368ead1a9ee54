// Crontab schedule lines: the line of a record, reading it back, replacing,
// appending and removing it by its command, and the cron daemon's signal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/schedule.h"
#include "korr/testing/sandbox.h"
#include "sched_fixture.h"

namespace {

using korr::sched::testing::OtherCrontabLines;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The command is copied with strcpy, so it must fit the record's command field.
KORRSCHEDULE Schedule(int mask, int start, int end, int repeat, int minute, const char *command) {
  KORRSCHEDULE s{};
  s.weekdayMask = mask;
  s.startHour = start;
  s.endHour = end;
  s.repeatHours = repeat;
  s.minute = minute;
  strcpy(s.command, command);
  return s;
}

class CrontabScheduleTest : public korr::sched::testing::SchedTest {};

// Each case starts from the fixture's other lines and expects them kept byte for byte, with one
// line appended. Weekday bits map one to one: 0x42 sets bits 1 and 6, giving "1,6", and 0x15 gives
// "0,2,4". All seven low bits give "*", even with 0x80 also set. Start equal to end writes a
// single hour even when a repeat is given.
TEST_F(CrontabScheduleTest, LinesOfRecords) {
  struct Case {
    KORRSCHEDULE schedule;
    const char *line;
  } cases[] = {
      {Schedule(0x42, 3, 3, 0, 30, "/usr/bin/job"), "30\t3\t*\t*\t1,6\troot\t/usr/bin/job\n"},
      {Schedule(127, 8, 20, 4, 0, "/usr/bin/job"), "0\t8-20/4\t*\t*\t*\troot\t/usr/bin/job\n"},
      {Schedule(0x7F | 0x80, 8, 8, 4, 5, "/usr/bin/job"), "5\t8\t*\t*\t*\troot\t/usr/bin/job\n"},
      {Schedule(0x15, 0, 23, 1, 59, "/usr/bin/job -x"),
       "59\t0-23/1\t*\t*\t0,2,4\troot\t/usr/bin/job -x\n"},
  };
  for (const Case &c : cases) {
    WriteFile("/etc/crontab", OtherCrontabLines());
    KORRSCHEDULE s = c.schedule;
    ASSERT_EQ(KORRScheduleSetNoHup(&s, 0), 0);
    EXPECT_EQ(Crontab(), OtherCrontabLines() + c.line);
  }
}

// Each record breaks one rule: no low weekday bit (0x80 alone), hour 24, start after end, minute
// 60, repeat 24, or a newline or carriage return in the command. Both modes refuse with 0x0D00 and
// leave the file untouched.
TEST_F(CrontabScheduleTest, RecordsThatCannotBeLinesAreRefused) {
  SyslogListener syslog;
  const KORRSCHEDULE bad[] = {
      Schedule(0x80, 3, 3, 0, 30, "/usr/bin/job"),
      Schedule(1, 24, 24, 0, 0, "/usr/bin/job"),
      Schedule(1, 9, 8, 1, 0, "/usr/bin/job"),
      Schedule(1, 1, 1, 0, 60, "/usr/bin/job"),
      Schedule(1, 1, 2, 24, 0, "/usr/bin/job"),
      Schedule(1, 1, 1, 0, 0, "/usr/bin/job\n* * * * * root evil"),
      Schedule(1, 1, 1, 0, 0, "/usr/bin/job\rx"),
  };
  for (KORRSCHEDULE s : bad) {
    KLIBCErrSet(0);
    EXPECT_EQ(KORRScheduleSet(&s, 0), -1) << s.command;
    EXPECT_EQ(KORRScheduleSet(&s, 1), -1) << s.command;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(Crontab(), OtherCrontabLines());
  EXPECT_TRUE(syslog.Contains("time or command error 3,30,0,3,/usr/bin/job"));
  EXPECT_EQ(KORRScheduleSet(nullptr, 0), -1);
  EXPECT_TRUE(syslog.Contains("PKORRSCHEDULE is NULL"));
  // A raw line holding a newline is refused, since it would write two lines.
  EXPECT_EQ(KORRCrontabUpdate("/usr/bin/job", "0\t1\t*\t*\t*\troot\tx\ny", 0), -1);
}

TEST_F(CrontabScheduleTest, ReplaceInPlaceOrAppendAndMatchTheWholeCommand) {
  WriteFile("/etc/crontab", OtherCrontabLines() + "1\t2\t*\t*\t3\troot\t/usr/bin/foo\n# tail\n");
  KORRSCHEDULE s = Schedule(127, 4, 4, 0, 10, "/usr/bin/foo");
  // With mode 0 the command's existing line is replaced where it stands, keeping the "# tail" line
  // after it; mode 1 then appends a second line.
  ASSERT_EQ(KORRScheduleSetNoHup(&s, 0), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "10\t4\t*\t*\t*\troot\t/usr/bin/foo\n# tail\n");
  ASSERT_EQ(KORRScheduleSetNoHup(&s, 1), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines() +
                           "10\t4\t*\t*\t*\troot\t/usr/bin/foo\n# tail\n"
                           "10\t4\t*\t*\t*\troot\t/usr/bin/foo\n");

  // "/usr/bin/foo --nightly" is not the 300-byte "/usr/bin/foobar --nightly ..." line.
  WriteFile("/etc/crontab", OtherCrontabLines());
  KORRSCHEDULE nightly = Schedule(2, 5, 5, 0, 0, "/usr/bin/foo --nightly");
  ASSERT_EQ(KORRScheduleSetNoHup(&nightly, 0), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "0\t5\t*\t*\t1\troot\t/usr/bin/foo --nightly\n");
  ASSERT_EQ(KORRScheduleRemoveNoHup("/usr/bin/foo --nightly"), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines());

  // A long line of a command is replaced like any other.
  std::string longCommand = "/usr/bin/foobar --nightly " + std::string(300, 'x');
  KORRSCHEDULE longOne = Schedule(1, 6, 6, 0, 7, longCommand.c_str());
  // The command here is over 300 bytes long, and its line among the fixture's lines is still
  // replaced at its own place.
  ASSERT_EQ(KORRScheduleSetNoHup(&longOne, 0), 0);
  std::string expected = OtherCrontabLines();
  size_t at = expected.find("0\t3\t*\t*\t*\troot\t/usr/bin/foobar");
  expected.replace(at, expected.find('\n', at) - at, "7\t6\t*\t*\t0\troot\t" + longCommand);
  EXPECT_EQ(Crontab(), expected);
}

// A line belongs to a command when its command field is the command, alone
// or followed by arguments; a longer program name, a comment or another
// command naming it as an argument is not its line.
TEST_F(CrontabScheduleTest, LinesOfACommandWithArguments) {
  constexpr char kCommand[] = "/usr/sbin/ntpdate";
  constexpr char kNewLine[] = "5\t4\t*\t*\t*\troot\t/usr/sbin/ntpdate";
  struct Case {
    const char *line;
    bool belongs;
  } cases[] = {
      {"0\t3\t*\t*\t*\troot\t/usr/sbin/ntpdate", true},
      {"0 3 * * * root /usr/sbin/ntpdate -b pool.example", true},
      {"0 3 * * * root    /usr/sbin/ntpdate\t-b  pool.example  ", true},
      {"0 3 * * * root /usr/sbin/ntpdate2 -b pool.example", false},
      {"0 3 * * * root /usr/sbin/ntpdate-wrapper", false},
      {"#0 3 * * * root /usr/sbin/ntpdate -b pool.example", false},
      {";0 3 * * * root /usr/sbin/ntpdate", false},
      {"0 3 * * * root /bin/sh -c /usr/sbin/ntpdate", false},
      {"0 3 * * * ntp /usr/bin/timesync /usr/sbin/ntpdate -b pool.example", false},
  };
  // For each line, three checks apply. The read gives 1 only for a line of the command, and the
  // remove drops only such a line. The update replaces that line in place, or appends the new line
  // after the tail when no line belongs.
  for (const Case &c : cases) {
    const std::string before = OtherCrontabLines() + c.line + "\n# tail\n";
    KORRSCHEDULE s{};
    WriteFile("/etc/crontab", before);
    EXPECT_EQ(KORRScheduleGet(kCommand, &s), c.belongs ? 1 : 0) << c.line;

    ASSERT_EQ(KORRScheduleRemoveNoHup(kCommand), 0) << c.line;
    EXPECT_EQ(Crontab(), c.belongs ? OtherCrontabLines() + "# tail\n" : before) << c.line;

    WriteFile("/etc/crontab", before);
    ASSERT_EQ(KORRCrontabUpdate(kCommand, kNewLine, 0), 0) << c.line;
    EXPECT_EQ(Crontab(),
              c.belongs ? OtherCrontabLines() + kNewLine + "\n# tail\n" : before + kNewLine + "\n")
        << c.line;
  }
  // A command given with arguments owns only the lines with those arguments.
  WriteFile("/etc/crontab", OtherCrontabLines() + "0 3 * * * root /usr/sbin/ntpdate -q\n");
  // Arguments are part of the command: "-b" owns no line here. "  -q" with a doubled space matches
  // "-q", because runs of spaces between words compare as one.
  ASSERT_EQ(KORRScheduleRemoveNoHup("/usr/sbin/ntpdate -b"), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines() + "0 3 * * * root /usr/sbin/ntpdate -q\n");
  ASSERT_EQ(KORRScheduleRemoveNoHup("/usr/sbin/ntpdate  -q"), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines());
}

// Commented lines are skipped. Spaces inside a command are matched and returned as single spaces.
// Weekdays 0 and 7 both set bit 0, and a repeated day counts once.
TEST_F(CrontabScheduleTest, ReadingLinesBack) {
  WriteFile("/etc/crontab",
            "#0 1 * * * root /usr/bin/a\n"
            "0\t1\t*\t*\t*\troot\t/usr/bin/a   --flag\n"
            "15 8-20/4 * * 0,7 root /usr/bin/b\n"
            "15 8 * * 1,1 root /usr/bin/c\n"
            "15 123 * * 1 root /usr/bin/d\n"
            "15 9 * * 1,9,2 root /usr/bin/e\n"
            "15 9 * * 1 root\n");
  KORRSCHEDULE s{};
  ASSERT_EQ(KORRScheduleGet("/usr/bin/a --flag", &s), 1);
  EXPECT_EQ(s.weekdayMask, 127);
  EXPECT_EQ(s.startHour, 1);
  EXPECT_EQ(s.runsPerDay, 1);
  EXPECT_STREQ(s.command, "/usr/bin/a --flag");
  ASSERT_EQ(KORRScheduleGet("/usr/bin/b", &s), 1);
  EXPECT_EQ(s.weekdayMask, 1);
  EXPECT_EQ(s.startHour, 8);
  EXPECT_EQ(s.endHour, 20);
  EXPECT_EQ(s.repeatHours, 4);
  // 8-20/4 runs at 8, 12, 16 and 20: (20 - 8) / 4 + 1 = 4.
  EXPECT_EQ(s.runsPerDay, 4);
  EXPECT_EQ(s.minute, 15);
  ASSERT_EQ(KORRScheduleGet("/usr/bin/c", &s), 1);
  EXPECT_EQ(s.weekdayMask, 2);
  SyslogListener syslog;
  EXPECT_EQ(KORRScheduleGet("/usr/bin/d", &s), -1);
  EXPECT_TRUE(syslog.Contains("hour field format error. : 123"));
  EXPECT_EQ(KORRScheduleGet("/usr/bin/e", &s), -1);
  EXPECT_TRUE(syslog.Contains("wday field exceeded. : 9"));
  KLIBCErrSet(0);
  // "/usr/bin" is only the start of longer program names, so no line matches: 0 with the not-found
  // code.
  EXPECT_EQ(KORRScheduleGet("/usr/bin", &s), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KORRScheduleGet(nullptr, &s), -1);

  // What a setter writes reads back as it was.
  WriteFile("/etc/crontab", OtherCrontabLines());
  KORRSCHEDULE written = Schedule(0x2A, 2, 14, 3, 45, "/usr/bin/roundtrip");
  ASSERT_EQ(KORRScheduleSetNoHup(&written, 0), 0);
  ASSERT_EQ(KORRScheduleGet("/usr/bin/roundtrip", &s), 1);
  EXPECT_EQ(s.weekdayMask, 0x2A);
  EXPECT_EQ(s.startHour, 2);
  EXPECT_EQ(s.endHour, 14);
  EXPECT_EQ(s.repeatHours, 3);
  EXPECT_EQ(s.minute, 45);
  // (14 - 2) / 3 + 1 = 5 runs a day.
  EXPECT_EQ(s.runsPerDay, 5);
}

// A line whose times the cron daemon refuses is never stored: it would make
// the daemon ignore the whole file.
TEST_F(CrontabScheduleTest, LinesOutOfRangeAreNeverStored) {
  // Each line is one the cron daemon would refuse: minute 99, a backwards range, hour 24, month
  // 20, day 0, weekday 8, a missing field, a trailing comma, a zero step, no command, an "@" time,
  // or a non-number.
  const char *refused[] = {
      "99\t3\t*\t*\t*\troot\t/usr/bin/x",  "0\t10-5/2\t*\t*\t*\troot\t/usr/bin/x",
      "30\t24\t*\t*\t*\troot\t/usr/bin/x", "0\t3\t*\t20\t*\troot\t/usr/bin/x",
      "0\t3\t0\t*\t*\troot\t/usr/bin/x",   "0\t3\t*\t*\t8\troot\t/usr/bin/x",
      "0\t3\t*\t*\troot\t/usr/bin/x",      "0\t3\t*\t*\t1,\troot\t/usr/bin/x",
      "*/0\t3\t*\t*\t*\troot\t/usr/bin/x", "0\t3\t*\t*\t*",
      "@reboot\troot\t/usr/bin/x",         "x\t3\t*\t*\t*\troot\t/usr/bin/x",
  };
  for (const char *line : refused) {
    KLIBCErrSet(0);
    EXPECT_EQ(KORRCrontabUpdate("/usr/bin/x", line, 0), -1) << line;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS) << line;
  }
  EXPECT_EQ(Crontab(), OtherCrontabLines());
  // Ranges, steps, and month and day names that cron knows are stored as written, even where the
  // reader would later refuse the line.
  const char *taken[] = {
      "59\t8-20/4\t*\t*\t1,3,5\troot\t/usr/bin/x",
      "*/15 0-23 1-31 1-12 0-7 root /usr/bin/x",
      "0 3 1 jan sun root /usr/bin/x",
  };
  for (const char *line : taken) {
    EXPECT_EQ(KORRCrontabUpdate("/usr/bin/x", line, 0), 0) << line;
    EXPECT_EQ(Crontab(), OtherCrontabLines() + line + "\n");
  }
}

// A line no setter would write is refused when read: the record it gives
// would run at no time the cron daemon knows, or never.
TEST_F(CrontabScheduleTest, LinesOutOfRangeAreRefused) {
  // The reader refuses such lines with 0x4000 and logs which field is out of range.
  struct Case {
    const char *line, *message;
  } cases[] = {
      {"99 3 * * * root /usr/bin/x", "minute field exceeded. : 99"},
      {"60 3 * * 1 root /usr/bin/x", "minute field exceeded. : 60"},
      {"0 10-5/2 * * * root /usr/bin/x", "hour field exceeded."},
      {"0 24 * * * root /usr/bin/x", "hour field exceeded."},
      {"0 3 * * 9 root /usr/bin/x", "wday field exceeded. : 9"},
  };
  for (const Case &c : cases) {
    WriteFile("/etc/crontab", OtherCrontabLines() + c.line + "\n");
    KORRSCHEDULE s{};
    SyslogListener syslog;
    KLIBCErrSet(0);
    EXPECT_EQ(KORRScheduleGet("/usr/bin/x", &s), -1) << c.line;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT) << c.line;
    EXPECT_TRUE(syslog.Contains(c.message)) << c.line;
  }
  // 5-10/5 runs at 5 and 10, two runs a day; 0 and 7 both name Sunday, so the mask is 1.
  WriteFile("/etc/crontab", OtherCrontabLines() + "59 5-10/5 * * 0,7 root /usr/bin/x\n");
  KORRSCHEDULE s{};
  ASSERT_EQ(KORRScheduleGet("/usr/bin/x", &s), 1);
  EXPECT_EQ(s.minute, 59);
  EXPECT_EQ(s.runsPerDay, 2);
  EXPECT_EQ(s.weekdayMask, 1);
}

// Removing a command that has no line still rewrites the file, resets its mode to 0644 and sends
// one signal. The NoHup forms send none.
TEST_F(CrontabScheduleTest, RemovingResetsTheModeAndSignalsTheDaemon) {
  StartCron();
  chmod("/etc/crontab", 0600);
  ASSERT_EQ(KORRScheduleRemove("/usr/bin/none"), 0);
  EXPECT_EQ(Crontab(), OtherCrontabLines());
  EXPECT_EQ(Mode("/etc/crontab"), 0644u);
  EXPECT_EQ(Hups(), 1);

  KORRSCHEDULE s = Schedule(1, 1, 1, 0, 1, "/usr/bin/job");
  ASSERT_EQ(KORRScheduleSetNoHup(&s, 1), 0);
  ASSERT_EQ(KORRScheduleRemoveNoHup("/usr/bin/job"), 0);
  EXPECT_EQ(Hups(), 1);
  ASSERT_EQ(KORRScheduleSet(&s, 0), 0);
  EXPECT_EQ(Hups(), 2);
  // The first signal came after the rewrite: the daemon would read the new file.
  const std::string first = "HUP size=" + std::to_string(OtherCrontabLines().size()) + "\n";
  EXPECT_EQ(ReadFile("/var/run/crond.hup").substr(0, first.size()), first);
}

// A pid of 1 or below is not signalled. The call still succeeds and rewrites the file; only a log
// line shows that the signal was not sent.
TEST_F(CrontabScheduleTest, APidFileNamingInitIsNotSignalled) {
  SyslogListener syslog;
  WriteFile("/var/run/crond.pid", "1\n");
  KORRSCHEDULE s = Schedule(1, 1, 1, 0, 1, "/usr/bin/job");
  ASSERT_EQ(KORRScheduleSet(&s, 1), 0);
  EXPECT_TRUE(syslog.Contains("Failed to hup crond"));
  WriteFile("/var/run/crond.pid", "-1\n");
  ASSERT_EQ(KORRScheduleRemove("/usr/bin/job"), 0);
  EXPECT_TRUE(syslog.Contains("Failed to hup cornd"));
  EXPECT_EQ(Crontab(), OtherCrontabLines());
}

// A line the writer takes reads back as a record that runs at the same
// times, or is refused (0x4000); written back, the record gives the same
// times again, and a line in the writer's own form comes back as it was.
TEST_F(CrontabScheduleTest, LinesReadBackAsTheirOwnTimesOrNotAtAll) {
  constexpr const char *kCommand = "/usr/bin/job --now";
  struct Case {
    const char *times;  // the line's five time fields
    int mask, start, end, repeat, minute;
    bool own_form;  // the writer writes it so
  } cases[] = {
      {"30\t3\t*\t*\t1,6", 0x42, 3, 3, 0, 30, true},
      {"0\t8-20/4\t*\t*\t*", 127, 8, 20, 4, 0, true},
      {"45\t2-14/3\t*\t*\t1,3,5", 0x2A, 2, 14, 3, 45, true},
      {"0 8-21/4 * * *", 127, 8, 21, 4, 0, false},
      {"0 * * * *", 127, 0, 23, 1, 0, false},
      {"0 */6 * * 1-5", 0x3E, 0, 23, 6, 0, false},
      {"15 8,11,14,17,20 * * *", 127, 8, 20, 3, 15, false},
      {"15 3-5 * * *", 127, 3, 5, 1, 15, false},
      {"15 3-3 * * *", 127, 3, 3, 0, 15, false},
      {"0 5 * * *,*", 127, 5, 5, 0, 0, false},
      {"0 5 * * 0,7", 1, 5, 5, 0, 0, false},
      {"0 5 * * 7", 1, 5, 5, 0, 0, false},
      {"0 5 * * 5-7", 0x61, 5, 5, 0, 0, false},
      {"0 5 * * */2", 0x55, 5, 5, 0, 0, false},
      {"0 5 * * Mon", 2, 5, 5, 0, 0, false},
      {"0 5 */1 1-12 0-7", 127, 5, 5, 0, 0, false},
      {"07 05 * * 1", 2, 5, 5, 0, 7, false},
  };
  // Refused forms are: several minutes or every minute, uneven hour lists, a step without a range,
  // and any limit on day of month or month. KORRCrontabUpdate stores these lines, but reading them
  // fails with 0x4000.
  const char *refused[] = {
      "*/15 * * * *", "0,30 3 * * *", "* 3 * * *",    "0 8,9,11 * * *", "0 5/2 * * *",  "0 3 1 * *",
      "0 3 * 6 *",    "0 3 * jan *",  "0 3 1-31 * *", "0 3 */2 * *",    "0 3 * 1-11 *",
  };
  for (const Case &c : cases) {
    const std::string line = std::string(c.times) + "\troot\t" + kCommand;
    WriteFile("/etc/crontab", OtherCrontabLines());
    ASSERT_EQ(KORRCrontabUpdate(kCommand, line.c_str(), 0), 0) << line;
    KORRSCHEDULE s{};
    ASSERT_EQ(KORRScheduleGet(kCommand, &s), 1) << line;
    const KORRSCHEDULE want = Schedule(c.mask, c.start, c.end, c.repeat, c.minute, kCommand);
    EXPECT_EQ(s.weekdayMask, want.weekdayMask) << line;
    EXPECT_EQ(s.startHour, want.startHour) << line;
    EXPECT_EQ(s.endHour, want.endHour) << line;
    EXPECT_EQ(s.repeatHours, want.repeatHours) << line;
    EXPECT_EQ(s.minute, want.minute) << line;
    // For example, 8-21/4 gives (21 - 8) / 4 + 1 = 4 runs, at 8, 12, 16 and 20.
    EXPECT_EQ(s.runsPerDay, c.repeat == 0 ? 1 : (c.end - c.start) / c.repeat + 1) << line;
    EXPECT_STREQ(s.command, kCommand) << line;

    // Written back and read again, the record must keep the same times even when its line is
    // rewritten in the writer's form.
    ASSERT_EQ(KORRScheduleSetNoHup(&s, 0), 0) << line;
    if (c.own_form) {
      EXPECT_EQ(Crontab(), OtherCrontabLines() + line + "\n");
    }
    KORRSCHEDULE again{};
    ASSERT_EQ(KORRScheduleGet(kCommand, &again), 1) << line;
    EXPECT_EQ(again.weekdayMask, s.weekdayMask) << line;
    EXPECT_EQ(again.startHour, s.startHour) << line;
    EXPECT_EQ(again.endHour, s.endHour) << line;
    EXPECT_EQ(again.repeatHours, s.repeatHours) << line;
    EXPECT_EQ(again.minute, s.minute) << line;
  }
  for (const char *times : refused) {
    const std::string line = std::string(times) + "\troot\t" + kCommand;
    WriteFile("/etc/crontab", OtherCrontabLines());
    ASSERT_EQ(KORRCrontabUpdate(kCommand, line.c_str(), 0), 0) << line;
    KORRSCHEDULE s{};
    KLIBCErrSet(0);
    EXPECT_EQ(KORRScheduleGet(kCommand, &s), -1) << line;
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT) << line;
  }
}

}  // namespace
