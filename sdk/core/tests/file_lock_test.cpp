// Named file locks: nesting, the shared-to-exclusive rule, contention with
// another process, the lock folder's safety checks, and locks by path.
#include "korr/filelock.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/exec.h"
#include "korr/testing/sandbox.h"
#include "lock_fixture.h"
#include "platform/clock.h"

namespace {

using korr::testing::HoldingProcess;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kInfoLock[] = "/tmp/lock/lock_korrinfo";
constexpr char kSmbLock[] = "/tmp/lock/lock_smb";

// Taken by a second process (HoldingProcess): a flock on a file, kept open.
std::function<bool()> Flock(const char *path, int operation) {
  return [=] {
    int fd = open(path, O_RDONLY | O_CREAT, 0644);
    return fd >= 0 && flock(fd, operation) == 0;
  };
}

// Whether a fresh open file description can take the lock right now; flock
// conflicts between descriptions even within one process.
bool FreeForOthers(const char *path, int operation = LOCK_EX | LOCK_NB) {
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return false;
  bool free = flock(fd, operation) == 0;
  close(fd);
  return free;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir))
    count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

using FileLockTest = korr::core_tests::LockingTest;

TEST_F(FileLockTest, NestedLocksReleaseOnTheLastUnlock) {
  ASSERT_EQ(KLIBCFileLock(0x806, 5), 0);
  ASSERT_EQ(KLIBCFileLock(0x806, 5), 0);
  EXPECT_FALSE(FreeForOthers(kInfoLock));

  EXPECT_EQ(KLIBCFileUnlock(0x800), 0);
  EXPECT_FALSE(FreeForOthers(kInfoLock));
  EXPECT_EQ(KLIBCFileUnlock(0x800), 0);
  EXPECT_TRUE(FreeForOthers(kInfoLock));
}

TEST_F(FileLockTest, SharedLocksAreSharedAndExclusiveExcludes) {
  ASSERT_EQ(KLIBCFileLock(0x805, 0), 0);
  EXPECT_TRUE(FreeForOthers(kInfoLock, LOCK_SH | LOCK_NB));
  EXPECT_FALSE(FreeForOthers(kInfoLock, LOCK_EX | LOCK_NB));
  KLIBCFileUnlock(0x800);

  ASSERT_EQ(KLIBCFileLock(0x806, 0), 0);
  EXPECT_FALSE(FreeForOthers(kInfoLock, LOCK_SH | LOCK_NB));
  KLIBCFileUnlock(0x800);
}

TEST_F(FileLockTest, SharedHoldCannotBecomeExclusive) {
  ASSERT_EQ(KLIBCFileLock(0x805, 0), 0);
  EXPECT_EQ(KLIBCFileLock(0x806, 5), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);

  // The failed request left the first hold as it was: one unlock frees it.
  EXPECT_FALSE(FreeForOthers(kInfoLock));
  EXPECT_EQ(KLIBCFileUnlock(0x800), 0);
  EXPECT_TRUE(FreeForOthers(kInfoLock));
}

TEST_F(FileLockTest, ExclusiveHoldGrantsANestedSharedRequest) {
  ASSERT_EQ(KLIBCFileLock(0x806, 0), 0);
  ASSERT_EQ(KLIBCFileLock(0x805, 0), 0);
  KLIBCFileUnlock(0x800);
  EXPECT_FALSE(FreeForOthers(kInfoLock, LOCK_SH | LOCK_NB));
  KLIBCFileUnlock(0x800);
  EXPECT_TRUE(FreeForOthers(kInfoLock));
}

TEST_F(FileLockTest, LockHeldByAnotherProcessTimesOut) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  HoldingProcess holder(Flock(kSmbLock, LOCK_EX));
  ASSERT_TRUE(holder.holding());

  for (int timeout : {0, 1, 5}) {
    SCOPED_TRACE(timeout);
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCFileLock(0x46, timeout), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  }
}

TEST_F(FileLockTest, FailedAttemptReleasesWhatItTook) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  HoldingProcess holder(Flock(kSmbLock, LOCK_EX));
  ASSERT_TRUE(holder.holding());

  // lock_korrinfo comes before lock_smb in the table, so it was taken first.
  EXPECT_EQ(KLIBCFileLock(0x840 | 6, 1), -1);
  EXPECT_TRUE(FreeForOthers(kInfoLock));
}

TEST_F(FileLockTest, NegativeTimeoutBelowMinusOneMakesNoAttempt) {
  EXPECT_EQ(KLIBCFileLock(0x806, -2), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  EXPECT_TRUE(FreeForOthers(kInfoLock));
}

TEST_F(FileLockTest, UnlockOfLocksNotHeldChangesNothing) {
  ASSERT_EQ(KLIBCFileLock(0x806, 0), 0);
  EXPECT_EQ(KLIBCFileUnlock(0x40 | 0x10), 0);
  EXPECT_FALSE(FreeForOthers(kInfoLock));
  KLIBCFileUnlock(0x800);
}

TEST_F(FileLockTest, CheckDirCreatesTheFolderAndEveryLockFile) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  struct stat st;
  ASSERT_EQ(lstat("/tmp/lock", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(korr::testing::ListDir("/tmp/lock").size(), 28u);
  for (const char *name : {"lock_korrinfo", "lock_sshd_refernce", "lock_lunbkp_env",
                           "lock_sftp_currlog", "lock_ttys1"})
    EXPECT_TRUE(PathExists(std::string("/tmp/lock/") + name)) << name;

  ASSERT_EQ(unlink(kSmbLock), 0);
  ASSERT_EQ(KLIBCFileLock(0x46, 0), 0);
  EXPECT_TRUE(PathExists(kSmbLock));
  KLIBCFileUnlock(0x40);
}

// What stands at "/tmp/lock" as the system's own folder: root's, 0755.
void ExpectSystemsLockFolder() {
  struct stat st;
  ASSERT_EQ(lstat("/tmp/lock", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Root's own link at the folder's name is replaced as well; the link's
// target is never entered.
TEST_F(FileLockTest, ReplacesALockFolderThatIsALink) {
  korr::testing::MakeDirs("/tmp/elsewhere");
  ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/lock"), 0);
  EXPECT_EQ(KLIBCFileLock(0x806, 0), 0);
  KLIBCFileUnlock(0x800);
  EXPECT_TRUE(korr::testing::ListDir("/tmp/elsewhere").empty());
  ExpectSystemsLockFolder();
}

// Every call checks every lock file, not only those it takes: a link in a
// row's place is replaced by a lock file (the link's target is never made),
// and a missing one is made again.
TEST_F(FileLockTest, EveryCallChecksEveryLockFile) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  struct stat st;
  ASSERT_EQ(unlink("/tmp/lock/lock_pw"), 0);
  ASSERT_EQ(symlink("/etc/victim", "/tmp/lock/lock_pw"), 0);
  EXPECT_EQ(KLIBCFileLock(0x806, 0), 0);
  KLIBCFileUnlock(0x800);
  EXPECT_FALSE(PathExists("/etc/victim"));
  ASSERT_EQ(lstat("/tmp/lock/lock_pw", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A lock file that is the system's own is left as it is.
  ASSERT_EQ(unlink("/tmp/lock/lock_pw"), 0);
  WriteFile(kSmbLock, "kept");
  chmod(kSmbLock, 0644);
  ASSERT_EQ(KLIBCFileLock(0x806, 0), 0);
  ASSERT_EQ(lstat("/tmp/lock/lock_pw", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(kSmbLock), "kept");
  KLIBCFileUnlock(0x800);
}

constexpr uid_t kUser = 65534;

// Runs `act` as the user in a child; true when it gave true.
bool AsUser(const std::function<bool()> &act) {
  return korr::testing::RunInChild(
             [&] { return korr::testing::BecomeUser(kUser) && act() ? 0 : 1; }) == 0;
}

// She makes the files of every lock in `folder` and holds each exclusively.
bool HoldEveryLockIn(const std::string &folder) {
  for (const char *name : {"lock_korrinfo", "lock_smb", "lock_pw", "lock_sftp_currlog"}) {
    int fd = open((folder + "/" + name).c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
      return false;
  }
  return true;
}

// A user who makes "/tmp/lock" before the system does holds nothing: what
// she made (a folder of hers or root's writable one with her lock files
// held, a link to such a folder, a file, a FIFO) is replaced by the system's
// own folder, her lock files are neither written nor locked, and the link's
// target keeps what it held.
TEST_F(FileLockTest, ALockFolderAUserMadeIsReplacedAndNothingOfHersUsed) {
  const struct {
    const char *what;
    std::function<bool()> plant;  // as the user
    bool held;                    // she holds her lock files
  } cases[] = {
      {"her folder", [] { return mkdir("/tmp/lock", 0777) == 0 && chmod("/tmp/lock", 0777) == 0; },
       true},
      {"her folder 0755", [] { return mkdir("/tmp/lock", 0755) == 0; }, true},
      {"a link to her folder",
       [] { return mkdir("/tmp/hers", 0755) == 0 && symlink("/tmp/hers", "/tmp/lock") == 0; },
       true},
      {"her file", [] { return close(open("/tmp/lock", O_WRONLY | O_CREAT, 0666)) == 0; }, false},
      {"her FIFO", [] { return mkfifo("/tmp/lock", 0666) == 0; }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KLIBCFileLockCloseAll();
    korr::testing::RemoveTree("/tmp/lock");
    korr::testing::RemoveTree("/tmp/hers");
    ASSERT_TRUE(AsUser(c.plant));
    std::unique_ptr<HoldingProcess> holder;
    if (c.held) {
      holder = std::make_unique<HoldingProcess>(
          [] { return korr::testing::BecomeUser(kUser) && HoldEveryLockIn("/tmp/lock"); });
      ASSERT_TRUE(holder->holding());
    }
    std::vector<std::string> hers =
        PathExists("/tmp/hers") ? korr::testing::ListDir("/tmp/hers") : std::vector<std::string>{};

    ASSERT_EQ(KLIBCFileLock(0x800 | 0x40 | 0x10 | 6, 0), 0);
    ExpectSystemsLockFolder();
    EXPECT_EQ(korr::testing::ListDir("/tmp/lock").size(), 28u);
    struct stat st;
    ASSERT_EQ(lstat(kSmbLock, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(FreeForOthers(kSmbLock));
    EXPECT_EQ(KLIBCFileUnlock(0x800 | 0x40 | 0x10), 0);
    EXPECT_TRUE(FreeForOthers(kSmbLock));
    if (PathExists("/tmp/hers")) {
      EXPECT_EQ(korr::testing::ListDir("/tmp/hers"), hers);
    }
    // Nothing stays beside it under a name of the replacement's.
    for (const std::string &name : korr::testing::ListDir("/tmp"))
      EXPECT_EQ(name.rfind("lock.", 0), std::string::npos) << name;
  }
}

constexpr char kPwLock[] = "/tmp/lock/lock_pw";

// The type, inode and bytes of root's file or folder at a path (a folder:
// of the file "inside" it), to see that nothing of it changed.
std::string Snapshot(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return "missing";
  const std::string content =
      S_ISDIR(st.st_mode) ? ReadFile(std::string(path) + "/inside") : ReadFile(path);
  return std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino) + ":" + content;
}

// What stands at the lock folder's or a lock file's name: root's own entry
// that is only of the other type fails the check with its step's code, by
// both calls, and stays as it was; another user's entry of any type there is
// replaced, the lock taken, and nothing of hers used.
TEST_F(FileLockTest, OnlyWhatAnotherUserMadeIsReplaced) {
  const auto hers = [](const char *path) { return lchown(path, kUser, kUser) == 0; };
  const struct {
    const char *what;
    const char *path;
    std::function<bool()> plant;  // by root, in the system's lock folder
    int code;                     // 0: replaced and taken
  } cases[] = {
      {"root's file at the folder's name", "/tmp/lock",
       [] {
         korr::testing::RemoveTree("/tmp/lock");
         WriteFile("/tmp/lock", "root's");
         return true;
       },
       KLIBC_ERR_LOCK_FOLDER},
      {"root's folder at a lock file's name", kPwLock,
       [] {
         WriteFile("/tmp/lock/lock_pw/inside", "root's");
         return true;
       },
       KLIBC_ERR_OPEN_FAILED},
      {"her folder at a lock file's name", kPwLock,
       [&] {
         WriteFile("/tmp/lock/lock_pw/inside", "hers", 0666);
         return hers(kPwLock) && hers("/tmp/lock/lock_pw/inside");
       },
       0},
      {"her file at a lock file's name", kPwLock,
       [&] {
         WriteFile(kPwLock, "hers");
         return hers(kPwLock);
       },
       0},
      {"her link at a lock file's name", kPwLock,
       [&] { return symlink("/tmp/hers", kPwLock) == 0 && hers(kPwLock); }, 0},
      {"her FIFO at a lock file's name", kPwLock,
       [&] { return mkfifo(kPwLock, 0666) == 0 && hers(kPwLock); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KLIBCFileLockCloseAll();
    korr::testing::RemoveTree("/tmp/lock");
    WriteFile("/tmp/hers", "hers", 0666);
    ASSERT_TRUE(hers("/tmp/hers"));
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    ASSERT_EQ(unlink(kPwLock), 0);
    ASSERT_TRUE(c.plant());

    if (c.code != 0) {
      const std::string before = Snapshot(c.path);
      KLIBCErrSet(0);
      EXPECT_EQ(KLIBCFileLockCheckDir(), -1);
      EXPECT_EQ(KLIBCErrGet(), c.code);
      KLIBCErrSet(0);
      EXPECT_EQ(KLIBCFileLock(0x10 | 6, 0), -1);
      EXPECT_EQ(KLIBCErrGet(), c.code);
      EXPECT_EQ(Snapshot(c.path), before);
      continue;
    }
    ASSERT_EQ(KLIBCFileLock(0x10 | 6, 0), 0);
    struct stat st;
    ASSERT_EQ(lstat(kPwLock, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(FreeForOthers(kPwLock));
    EXPECT_EQ(KLIBCFileUnlock(0x10), 0);
    EXPECT_EQ(ReadFile("/tmp/hers"), "hers");
    EXPECT_EQ(korr::testing::ListDir("/tmp/lock").size(), 28u);
  }
}

// What a run killed before its swap left beside a lock file goes at the
// next lock, whether that lock file was made since or not; a copy of another
// name and a name someone gave stay.
TEST_F(FileLockTest, CopiesOfAKilledRunGoAtTheNextLock) {
  ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
  ASSERT_EQ(unlink(kPwLock), 0);
  WriteFile("/tmp/lock/lock_pw.Ab12cd", "", 0600);
  WriteFile("/tmp/lock/lock_smb.Ab12cd", "");
  WriteFile("/tmp/lock/lock_pw.backup", "");
  WriteFile("/tmp/lock/notes.Ab12cd", "");
  ASSERT_EQ(KLIBCFileLock(0x806, 0), 0);
  KLIBCFileUnlock(0x800);
  EXPECT_FALSE(PathExists("/tmp/lock/lock_pw.Ab12cd"));
  EXPECT_FALSE(PathExists("/tmp/lock/lock_smb.Ab12cd"));
  EXPECT_TRUE(PathExists("/tmp/lock/lock_pw.backup"));
  EXPECT_TRUE(PathExists("/tmp/lock/notes.Ab12cd"));
  EXPECT_EQ(korr::testing::ListDir("/tmp/lock").size(), 30u);
}

// Inside the system's folder, a lock file that is not root's, has more
// links than one, or is not a regular file is replaced before it is locked;
// the file it was linked to keeps its bytes.
TEST_F(FileLockTest, ALockFileThatIsNotTheSystemsOwnIsReplaced) {
  WriteFile("/tmp/precious", "root's");
  const struct {
    const char *what;
    std::function<bool()> plant;  // by root, as a stale state would leave it
  } cases[] = {
      {"another owner's",
       [] {
         WriteFile(kSmbLock, "");
         return chown(kSmbLock, kUser, kUser) == 0;
       }},
      {"writable by others",
       [] {
         WriteFile(kSmbLock, "");
         return chmod(kSmbLock, 0666) == 0;
       }},
      {"a hard link", [] { return link("/tmp/precious", kSmbLock) == 0; }},
      {"a FIFO", [] { return mkfifo(kSmbLock, 0644) == 0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KLIBCFileLockCheckDir(), 0);
    ASSERT_EQ(unlink(kSmbLock), 0);
    ASSERT_TRUE(c.plant());
    ASSERT_EQ(KLIBCFileLock(0x46, 0), 0);
    struct stat st;
    ASSERT_EQ(lstat(kSmbLock, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(FreeForOthers(kSmbLock));
    KLIBCFileUnlock(0x40);
  }
  EXPECT_EQ(ReadFile("/tmp/precious"), "root's");
  struct stat st;
  ASSERT_EQ(stat("/tmp/precious", &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(FileLockTest, ProgramsStartedUnderALockDoNotInheritIt) {
  ASSERT_EQ(KLIBCFileLock(0x46, 0), 0);
  // The shell lists its own descriptors after exec.
  EXPECT_EQ(KLIBCExecl("/bin/sh", 0, "-c", "ls -l /proc/$$/fd > /tmp/fds", nullptr), 0);
  std::string fds = ReadFile("/tmp/fds");
  EXPECT_EQ(fds.find("lock_"), std::string::npos) << fds;
  KLIBCFileUnlock(0x40);
}

TEST_F(FileLockTest, CloseAllInAChildKeepsTheParentsLock) {
  ASSERT_EQ(KLIBCFileLock(0x46, 0), 0);
  pid_t pid = fork();
  if (pid == 0)
    _exit(KLIBCFileLockCloseAll() == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(FreeForOthers(kSmbLock));
  KLIBCFileUnlock(0x40);
  EXPECT_TRUE(FreeForOthers(kSmbLock));
}

TEST_F(FileLockTest, LockByFileLocksAndUnlocks) {
  int fd = -1;
  ASSERT_EQ(KLIBCFileLockTimeByFile("/tmp/session.lock", 1, 0, &fd), 1);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FreeForOthers("/tmp/session.lock", LOCK_SH | LOCK_NB));
  EXPECT_EQ(KLIBCFileUnlockByFile(fd), 1);
  EXPECT_TRUE(FreeForOthers("/tmp/session.lock"));

  ASSERT_EQ(KLIBCFileLockTimeByFile("/tmp/session.lock", 0, 0, &fd), 1);
  EXPECT_TRUE(FreeForOthers("/tmp/session.lock", LOCK_SH | LOCK_NB));
  EXPECT_EQ(KLIBCFileUnlockByFile(fd), 1);
}

TEST_F(FileLockTest, LockByFileTimeOutClosesItsDescriptor) {
  WriteFile("/tmp/session.lock", "");
  HoldingProcess holder(Flock("/tmp/session.lock", LOCK_EX));
  ASSERT_TRUE(holder.holding());

  int before = OpenDescriptorCount();
  int fd = 123;
  EXPECT_EQ(KLIBCFileLockTimeByFile("/tmp/session.lock", 1, 1, &fd), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_LOCK_FAILED);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FileLockTest, LockByFileArgumentErrors) {
  int fd = -1;
  EXPECT_EQ(KLIBCFileLockTimeByFile(nullptr, 1, 0, &fd), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileLockTimeByFile("/tmp/x.lock", 1, 0, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileLockTimeByFile("/no/such/folder/x.lock", 1, 0, &fd), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileUnlockByFile(-1), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
