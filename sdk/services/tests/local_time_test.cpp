// The local date and time record.
#include <gtest/gtest.h>
#include <korr/datetime.h>
#include <korr/error.h>
#include <korr/testing/sandbox.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

// A clock the tests can set: when an override is in force, time() answers with
// it; otherwise with the real clock. Only this test program sees it.
static std::atomic<bool> gClockOverridden{false};
static std::atomic<time_t> gClockOverride{0};

extern "C" time_t time(time_t *out) {
  time_t now = gClockOverride.load();
  if (!gClockOverridden) {
    struct timespec real {};
    clock_gettime(CLOCK_REALTIME, &real);
    now = real.tv_sec;
  }
  if (out != nullptr) {
    *out = now;
  }
  return now;
}

namespace {

class LocalTimeTest : public korr::testing::SandboxTest {
 protected:
  void TearDown() override {
    gClockOverridden = false;
    unsetenv("TZ");
    tzset();
  }
  static void SetClock(time_t when, const char *zone) {
    gClockOverride = when;
    gClockOverridden = true;
    setenv("TZ", zone, 1);
    tzset();
  }
};

TEST_F(LocalTimeTest, GivesTheLocalDateAndTime) {
  struct Case {
    const char *what;
    time_t clock;
    const char *zone;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      // 2014-12-31 23:59:59 UTC.
      {"last second of the year", 1420070399, "UTC0", 2014, 12, 31, 23, 59, 59},
      // 2015-03-05 22:30:07 UTC is already 6 March in a zone nine hours east.
      {"local, not universal time", 1425594607, "JST-9", 2015, 3, 6, 7, 30, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetClock(c.clock, c.zone);
    KORR_DATE_TIME date{};
    ASSERT_EQ(KORRDateGet(&date), 0);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
    EXPECT_EQ(date.hour, c.hour);
    EXPECT_EQ(date.minute, c.minute);
    EXPECT_EQ(date.second, c.second);
  }
}

TEST_F(LocalTimeTest, FailuresRecordTheCode) {
  KORR_DATE_TIME date{};
  SetClock(-1, "UTC0");  // the clock cannot be read
  EXPECT_EQ(KORRDateGet(&date), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  // A time whose year the local-time conversion cannot hold.
  SetClock(static_cast<time_t>(INT64_MAX), "UTC0");
  EXPECT_EQ(KORRDateGet(&date), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SYSCALL_FAILED);
  EXPECT_EQ(KORRDateGet(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
