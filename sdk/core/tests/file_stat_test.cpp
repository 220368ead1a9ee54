// Extended file status over the platform stand-in: the ordinary fields, the
// archive-bit rule, the creation-time fallback, the caseless lookup and the
// argument checks (which make no call).
#include "korr/filestat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "korr/error.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/korrstat.h"

namespace {

using korr::platform::SetStatFaults;
using korr::platform::StatCallCount;
using korr::platform::StatFaults;
using korr::testing::MakeDirs;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Each test starts from a fresh ext4 volume holding one file whose access and modify times are
// known, so the expected times below can be worked out from SetUp alone.
class FileStatTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // Faults set by another test would otherwise carry into this one and change which calls fail.
    SetStatFaults({});
    // The archive bits are a "user." attribute: ext4 keeps them on every
    // kernel, a tmpfs (the sandbox root's upper layer) only from 6.6 on.
    ASSERT_NO_FATAL_FAILURE(MountExt4("/volume1"));
    MakeDirs("/volume1/Public/Photos");
    WriteFile("/volume1/Public/Photos/Émile.jpg", "jpeg");
    // Access 2000 and modify 1000 make modify the earliest of the ordinary times, so the
    // creation-time fallback has one known answer; the nanoseconds 5 and 7 tell the two times
    // apart.
    SetTimes("/volume1/Public/Photos/Émile.jpg", 2000, 1000);
  }
  void TearDown() override {
    // Faults are cleared before the volume goes, so nothing after this test runs with them.
    SetStatFaults({});
    MountTest::TearDown();
  }
  static void SetTimes(const char *path, int access, int modify) {
    // Each entry is seconds then nanoseconds: the first sets the access time, the second the
    // modify time.
    struct timespec times[2] = {{access, 5}, {modify, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(FileStatTest, OrdinaryFieldsAndTimes) {
  KORRSTAT record;
  // The file name holds a non-ASCII letter, so the lookup must pass the UTF-8 bytes through
  // unchanged.
  ASSERT_EQ(KLIBCFileStat("/volume1/Public/Photos/Émile.jpg", KORRST_STAT, &record), 0);
  struct stat plain;
  ASSERT_EQ(stat("/volume1/Public/Photos/Émile.jpg", &plain), 0);
  EXPECT_EQ(record.ino, plain.st_ino);
  EXPECT_EQ(record.mode, plain.st_mode);
  EXPECT_EQ(record.size, 4);
  EXPECT_EQ(record.firstTime.tv_sec, 2000);
  EXPECT_EQ(record.firstTime.tv_nsec, 5);
  EXPECT_EQ(record.secondTime.tv_sec, 1000);
  // The record is declared without initialising, so this zero shows the call clears the fields it
  // was not asked to fill.
  EXPECT_EQ(record.createTime.tv_sec, 0);  // not asked for

  int fd = open("/volume1/Public/Photos/Émile.jpg", O_RDONLY);
  ASSERT_GE(fd, 0);
  KORRSTAT by_fd;
  EXPECT_EQ(KLIBCFileFStat(fd, KORRST_STAT, &by_fd), 0);
  EXPECT_EQ(by_fd.ino, plain.st_ino);
  close(fd);

  // The link target is relative to the link's own folder, /volume1/Public.
  ASSERT_EQ(symlink("Photos/Émile.jpg", "/volume1/Public/link"), 0);
  ASSERT_EQ(KLIBCFileLStat("/volume1/Public/link", KORRST_STAT, &record), 0);
  EXPECT_TRUE(S_ISLNK(record.mode));
  ASSERT_EQ(KLIBCFileStat("/volume1/Public/link", KORRST_STAT, &record), 0);
  EXPECT_TRUE(S_ISREG(record.mode));

  // A missing path fails with -1 and sets the read-failed code, not a parameter error.
  EXPECT_EQ(KLIBCFileStat("/volume1/absent", KORRST_STAT, &record), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_READ_FAILED);
}

TEST_F(FileStatTest, ArchiveBitsKeptOnlyWhileValid) {
  const struct {
    uint32_t stored;
    uint32_t read;
  } cases[] = {{0x1E0, 0}, {0x3E0, 0x3E0}, {0x1E1, 0x1}, {0x201, 0x201}, {0, 0}};
  const char *path = "/volume1/Public/Photos/Émile.jpg";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(korr::platform::WriteArchiveBits(path, c.stored), 0);
    KORRSTAT record;
    ASSERT_EQ(KLIBCFileStat(path, KORRST_ARCHIVE, &record), 0);
    EXPECT_EQ(record.archiveBits, c.read);
  }
}

TEST_F(FileStatTest, CreationTimeAndItsFallback) {
  const char *path = "/volume1/Public/Photos/Émile.jpg";
  KORRSTAT record;
  ASSERT_EQ(KLIBCFileStat(path, KORRST_CREATE_TIME, &record), 0);
  // With birth times available, the creation time is the file's birth during SetUp, later than
  // both times SetUp wrote.
  EXPECT_GT(record.createTime.tv_sec, 2000) << "the birth time of a file made just now";

  // A file system without creation times: the earliest of the three.
  SetStatFaults({.hide_create_time = true});
  ASSERT_EQ(KLIBCFileStat(path, KORRST_CREATE_TIME | KORRST_STAT, &record), 0);
  // Without birth times, the fallback takes the earliest of access 2000, modify 1000 and change
  // (now): modify, at 1000 s and 7 ns.
  EXPECT_EQ(record.createTime.tv_sec, 1000);
  EXPECT_EQ(record.createTime.tv_nsec, 7);
  int calls = StatCallCount();
  ASSERT_EQ(KLIBCFileStat(path, KORRST_CREATE_TIME, &record), 0);  // a second call fetches them
  // Asking only for the creation time still costs two stat calls, one that finds no birth time and
  // one that fetches the ordinary times.
  EXPECT_EQ(StatCallCount(), calls + 2);
  EXPECT_EQ(record.createTime.tv_sec, 1000);
  EXPECT_EQ(record.secondTime.tv_sec, 0);

  KORRTIMESPEC created;
  ASSERT_EQ(KLIBCFileCreateTimeGet(path, &created, 0, nullptr), 0);
  EXPECT_EQ(created.tv_sec, 1000);
  // A given record's times serve, with one call only.
  KORRSTAT given{};
  given.firstTime = {300, 0};
  given.secondTime = {0, 0};  // missing: earliest is missing, so second or third
  given.thirdTime = {500, 1};
  calls = StatCallCount();
  ASSERT_EQ(KLIBCFileCreateTimeGet(path, &created, 0, &given), 0);
  // With a record given, only one stat call is made: the one finding no birth time; the times come
  // from the record.
  EXPECT_EQ(StatCallCount(), calls + 1);
  EXPECT_EQ(created.tv_sec, 0) << "the earlier of second (missing) and third";
  given.secondTime = {400, 0};
  ASSERT_EQ(KLIBCFileCreateTimeGet(path, &created, 0, &given), 0);
  EXPECT_EQ(created.tv_sec, 300);
  // A first time of -1 is passed over even though it is the smallest, so the answer is the earlier
  // of 400 and 500.
  given.firstTime = {-1, 0};
  ASSERT_EQ(KLIBCFileCreateTimeGet(path, &created, 0, &given), 0);
  EXPECT_EQ(created.tv_sec, 400);

  // The second call fails.
  SetStatFaults({.hide_create_time = true, .fail_flags = KORRST_STAT});
  EXPECT_EQ(KLIBCFileStat(path, KORRST_CREATE_TIME, &record), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_READ_FAILED);
}

TEST_F(FileStatTest, CaselessLookupUsesTheUnicodeCompare) {
  KORRSTAT exact, caseless;
  ASSERT_EQ(KLIBCFileStat("/volume1/Public/Photos/Émile.jpg", KORRST_STAT, &exact), 0);
  // Every path component differs in case from the stored name, including the accented first
  // letter, yet the lookup reaches the same inode.
  ASSERT_EQ(KLIBCFileStatCaseless("/VOLUME1/public/PHOTOS/éMILE.JPG", KORRST_STAT, &caseless), 0);
  EXPECT_EQ(caseless.ino, exact.ino);
  ASSERT_EQ(KLIBCFileLStatCaseless("/volume1/PUBLIC/photos/ÉMILE.jpg", KORRST_STAT, &caseless), 0);
  EXPECT_EQ(caseless.ino, exact.ino);
  KORRTIMESPEC created;
  // A nonzero third argument makes the creation-time lookup caseless, so the all-lowercase path
  // resolves.
  EXPECT_EQ(KLIBCFileCreateTimeGet("/volume1/public/photos/émile.JPG", &created, 1, nullptr), 0);
  // Accents still matter.
  EXPECT_EQ(KLIBCFileStatCaseless("/volume1/public/photos/emile.jpg", KORRST_STAT, &caseless), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_READ_FAILED);
  // The plain call stays case-sensitive: "public" and "photos" do not match the folders on disk.
  EXPECT_EQ(KLIBCFileStat("/volume1/public/photos/Émile.jpg", KORRST_STAT, &caseless), -1);
}

// Each case fails its argument check before any stat call, which the unchanged call count shows.
TEST_F(FileStatTest, ArgumentChecksMakeNoCall) {
  SyslogListener syslog;
  KORRSTAT record;
  KORRTIMESPEC created;
  const struct {
    const char *name;
    int (*call)(KORRSTAT *, KORRTIMESPEC *);
    int code;
  } cases[] = {
      {"caseless flag to Stat",
       [](KORRSTAT *r, KORRTIMESPEC *) { return KLIBCFileStat("/", KORRST_IS_CASELESS | 1, r); },
       KLIBC_ERR_BAD_PARAMETERS},
      {"caseless flag to LStat",
       [](KORRSTAT *r, KORRTIMESPEC *) { return KLIBCFileLStat("/", KORRST_IS_CASELESS, r); },
       KLIBC_ERR_BAD_PARAMETERS},
      {"caseless flag to FStat",
       [](KORRSTAT *r, KORRTIMESPEC *) { return KLIBCFileFStat(0, KORRST_IS_CASELESS, r); },
       KLIBC_ERR_NOT_SUPPORTED},
      {"negative descriptor", [](KORRSTAT *r, KORRTIMESPEC *) { return KLIBCFileFStat(-1, 1, r); },
       KLIBC_ERR_BAD_PARAMETERS},
      {"NULL path", [](KORRSTAT *r, KORRTIMESPEC *) { return KLIBCFileStat(nullptr, 1, r); },
       KLIBC_ERR_BAD_PARAMETERS},
      {"NULL record",
       [](KORRSTAT *, KORRTIMESPEC *) { return KLIBCFileStatCaseless("/", 1, nullptr); },
       KLIBC_ERR_BAD_PARAMETERS},
      {"NULL time",
       [](KORRSTAT *, KORRTIMESPEC *) { return KLIBCFileCreateTimeGet("/", nullptr, 0, nullptr); },
       KLIBC_ERR_BAD_PARAMETERS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int calls = StatCallCount();
    EXPECT_EQ(c.call(&record, &created), -1);
    EXPECT_EQ(KLIBCErrGet(), c.code);
    EXPECT_EQ(StatCallCount(), calls);
  }
  // The checks must log these conditions word for word; the syslog text is matched exactly,
  // including its spelling.
  for (const char *condition : {"((void *)0) != szFilePath", "((void *)0) != pSt",
                                "NULL != pTimeSpec", "0 <= fd", "!(flags & KORRST_IS_CASELESS)"}) {
    EXPECT_TRUE(syslog.Contains(std::string("Invaild Argument (") + condition + ")=[0]"))
        << condition;
  }
}

}  // namespace
