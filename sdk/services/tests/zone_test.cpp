// The time zone: the zone name with its buffer limits, the clock file's
// daylight-saving flag, and setting a zone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "korr/timezone.h"
#include "platform/clock.h"
#include "platform/kernel_tz.h"

namespace {

using korr::testing::HoldingProcess;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// The sandbox directory in which zone names are looked up. /etc/sysconfig/clock stores a zone as
// "Timezone/<name>".
const std::string kZones = "/usr/share/zoneinfo/Timezone/";

class ZoneTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The zone files are real ones copied from the host's zoneinfo, with "Fiji" taken from
    // Pacific/Fiji. tzlist gives each name its TZ string, and "Ghost" is listed without a file.
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
    MakeDirs("/etc/sysconfig");
    // Zone files taken from the machine's own zone data.
    for (auto [name, source] :
         {std::pair{"Asia/Tokyo", "Asia/Tokyo"}, std::pair{"Fiji", "Pacific/Fiji"},
          std::pair{"Europe/Berlin", "Europe/Berlin"}})
      WriteFile(kZones + name, ReadFile(std::string("/usr/share/zoneinfo/") + source));
    WriteFile(kZones + "tzlist",
              "Asia/Tokyo=\"JST-9\"\nFiji=\"<+12>-12\"\n"
              "Europe/Berlin=\"CET-1CEST,M3.5.0,M10.5.0/3\"\nGhost=\"GST-1\"\n");
    // The tests change TZ in this process, so its value, or its absence, is kept for TearDown.
    const char *tz = getenv("TZ");
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
  }
  // Restores TZ as it was, unset if it was unset. tzset makes the C library read it again.
  void TearDown() override {
    korr::platform::SetTimeScale(1.0);
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // The process's own zone while the call runs.
  static void ProcessZone(const char *text) {
    // tzset applies the new TZ at once to the library's local time functions.
    setenv("TZ", text, 1);
    tzset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(ZoneTest, ZoneNameAtItsBufferLimits) {
  WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  char small[4];
  int length = 0;
  // "Asia/Tokyo" is 10 characters. A 4-byte buffer fails with KLIBC_ERR_BUFFER_TOO_SMALL and still
  // reports the length 10.
  EXPECT_EQ(KORRZoneGet(small, sizeof(small), &length), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 10);
  char exact[10];
  // A 10-byte buffer still fails, because the terminator needs an eleventh byte.
  EXPECT_EQ(KORRZoneGet(exact, sizeof(exact), &length), -1);
  char enough[11];
  ASSERT_EQ(KORRZoneGet(enough, sizeof(enough), &length), 0);
  EXPECT_STREQ(enough, "Asia/Tokyo");
  length = 0;
  // A null buffer with size 0 asks only for the length.
  EXPECT_EQ(KORRZoneGet(nullptr, 0, &length), 0);
  EXPECT_EQ(length, 10);

  EXPECT_EQ(KORRZoneGet(enough, sizeof(enough), nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // A null buffer with a non-zero size is a bad parameter.
  EXPECT_EQ(KORRZoneGet(nullptr, 4, &length), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  WriteFile("/etc/korrinfo.conf", "hostname=\"nas\"\n");
  // Without a timezone key in the file, the call fails.
  EXPECT_EQ(KORRZoneGet(nullptr, 0, &length), -1);
}

TEST_F(ZoneTest, DaylightSavingFlagOfTheClockFile) {
  int dst = -1;
  // There is no clock file yet, so the call gives -1.
  EXPECT_EQ(KORRZoneIsDayLightSaving(&dst), -1);
  // The flag follows the UTC field: false gives 0 and true gives 1.
  WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Asia/Tokyo\nUTC=false\nARC=false\n");
  EXPECT_EQ(KORRZoneIsDayLightSaving(&dst), 0);
  EXPECT_EQ(dst, 0);
  WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Europe/Berlin\nUTC=true\nARC=false\n");
  EXPECT_EQ(KORRZoneIsDayLightSaving(&dst), 0);
  EXPECT_EQ(dst, 1);
  EXPECT_EQ(KORRZoneIsDayLightSaving(nullptr), -1);
}

TEST_F(ZoneTest, SettingAZoneWritesItsFilesWithTheNewZonesSummerTime) {
  // The process runs in a zone without summer time; the new zone has it.
  ProcessZone("JST-9");
  // Gives 1 on success. localtime gets the zone file, TZ gets the listed string, and clock gets
  // UTC=true because Berlin's string has summer time. korrinfo.conf gets the name.
  ASSERT_EQ(KORRZoneSet("Europe/Berlin"), 1);
  EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile(kZones + "Europe/Berlin"));
  EXPECT_EQ(ReadFile("/etc/TZ"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  EXPECT_EQ(ReadFile("/etc/sysconfig/clock"), "ZONE=Timezone/Europe/Berlin\nUTC=true\nARC=false\n");
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "timezone=\"Europe/Berlin\"\n");
  // The standard offset in minutes comes from the new zone's string, not from the process's zone.
  // "CET-1" gives -60, and below, "JST-9" gives -540.
  EXPECT_EQ(ReadFile(korr::platform::kKernelTzRecord), "-60\n");
  struct stat status {};
  ASSERT_EQ(stat("/etc/TZ", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // And the other way round.
  ProcessZone("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_EQ(KORRZoneSet("Asia/Tokyo"), 1);
  EXPECT_EQ(ReadFile("/etc/sysconfig/clock"), "ZONE=Timezone/Asia/Tokyo\nUTC=false\nARC=false\n");
  EXPECT_EQ(ReadFile(korr::platform::kKernelTzRecord), "-540\n");
  int dst = -1;
  EXPECT_EQ(KORRZoneIsDayLightSaving(&dst), 0);
  EXPECT_EQ(dst, 0);
  // The process keeps its own zone.
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0,M10.5.0/3");
  // Nothing is left beside the files.
  EXPECT_EQ(ListDir("/etc/sysconfig"), std::vector<std::string>{"clock"});
}

TEST_F(ZoneTest, KwajaleinIsSetAsFiji) {
  // Kwajalein is stored as Fiji and installed from Fiji's file and TZ string.
  ASSERT_EQ(KORRZoneSet("Kwajalein"), 1);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "timezone=\"Fiji\"\n");
  EXPECT_EQ(ReadFile("/etc/localtime"), ReadFile(kZones + "Fiji"));
  EXPECT_EQ(ReadFile("/etc/TZ"), "<+12>-12\n");
}

TEST_F(ZoneTest, OnlyListedZonesWithAFileAreSetAndFailuresAreReported) {
  WriteFile("/etc/localtime", "old zone");
  // Each of these is refused: an unlisted name, a path out of the zone directory, a listed name
  // without a file, an empty name and a name with a newline.
  for (const char *zone : {"Mars/Olympus", "../../../../etc/shadow", "Ghost", "", "Asia/Tokyo\n"})
    EXPECT_EQ(KORRZoneSet(zone), -1) << zone;
  EXPECT_EQ(KORRZoneSet(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // After the refusals nothing has been written, and localtime keeps its old contents.
  EXPECT_EQ(ReadFile("/etc/localtime"), "old zone");
  EXPECT_FALSE(PathExists("/etc/TZ"));
  EXPECT_FALSE(PathExists("/etc/korrinfo.conf"));

  // The zone name cannot be stored: the call fails.
  MakeDirs("/etc/korrinfo.conf");
  EXPECT_EQ(KORRZoneSet("Asia/Tokyo"), -1);
  EXPECT_FALSE(PathExists("/etc/TZ"));
}

TEST_F(ZoneTest, ZoneCallsWaitForTheSystemInformationLock) {
  WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  // Another process holds the system information lock exclusively during the checks below.
  HoldingProcess holder(
      [] { return KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 0) == 0; });
  ASSERT_TRUE(holder.holding());
  int length = 0;
  // While the lock is held, Get fails with KLIBC_ERR_LOCK_FAILED.
  EXPECT_EQ(KORRZoneGet(nullptr, 0, &length), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  // Set fails as well and writes no /etc/TZ.
  EXPECT_EQ(KORRZoneSet("Fiji"), -1);
  EXPECT_FALSE(PathExists("/etc/TZ"));
}

}  // namespace
