// Progress, message and log files, and the command helpers.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

class ProgressTest : public UpdateTest {};

TEST_F(ProgressTest, RecordsOverwriteTheStartOfTheFileAndKeepItsTail) {
  struct Step {
    char letter;
    int value;
    std::string expected;
  };
  // Going by the expected strings, each record is the letter, a colon, the value, a colon and six
  // blanks, written from the first byte without shortening the file. So the 10-byte R record over
  // the 12-byte C record leaves the C record's last two blanks.
  const Step steps[] = {
      {'A', 0, "A:0:      "},
      {'P', 100, "P:100:      "},
      {'P', -21, "P:-21:      "},
      {'C', 100, "C:100:      "},
      // Two blanks of the longer record remain: R, colon, 0, colon, 8 blanks.
      {'R', 0, "R:0:" + std::string(8, ' ')},
  };
  for (const Step &step : steps) {
    // Tags any failure with the expected record, so the log names the step that broke.
    SCOPED_TRACE(step.expected);
    EXPECT_EQ(0, UPDTProgressSet(step.letter, step.value));
    EXPECT_EQ(step.expected, ReadFile(UPDT_PROGRESS_FILE));
  }
}

// While another descriptor holds an exclusive flock, the writer returns UPDT_STATUS_LOCK_FAILED
// instead of waiting, and the old record stays whole.
TEST_F(ProgressTest, HeldLockMakesTheWriterGiveUpAndKeepsTheFile) {
  ASSERT_EQ(0, UPDTProgressSet('C', 40));
  int holder = open(UPDT_PROGRESS_FILE, O_RDONLY);
  ASSERT_GE(holder, 0);
  // flock takes an exclusive lock even on a read-only descriptor, because it ignores the access
  // mode.
  ASSERT_EQ(0, flock(holder, LOCK_EX));

  EXPECT_EQ(UPDT_STATUS_LOCK_FAILED, UPDTStatusFileWrite(UPDT_PROGRESS_FILE, "R:0:      ", 0));
  EXPECT_EQ(UPDT_STATUS_LOCK_FAILED, UPDTProgressSet('R', 0));
  EXPECT_EQ("C:40:      ", ReadFile(UPDT_PROGRESS_FILE));

  // Closing the only descriptor releases the lock, so the next write goes through.
  close(holder);
  EXPECT_EQ(0, UPDTProgressSet('R', 0));
  // The 10-byte R record over the 11-byte C:40 record keeps one old blank: four characters and
  // seven blanks.
  EXPECT_EQ("R:0:" + std::string(7, ' '), ReadFile(UPDT_PROGRESS_FILE));
}

// A symlink placed at the progress path must be replaced by a regular file, and its target must
// keep its bytes.
TEST_F(ProgressTest, PlantedLinkIsNotFollowed) {
  WriteFile("/tmp/victim", "precious");
  ASSERT_EQ(0, symlink("/tmp/victim", UPDT_PROGRESS_FILE));

  EXPECT_EQ(0, UPDTProgressSet('A', 0));

  EXPECT_EQ("precious", ReadFile("/tmp/victim"));
  struct stat st;
  // lstat checks the path itself, not what a link there points to.
  ASSERT_EQ(0, lstat(UPDT_PROGRESS_FILE, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("A:0:      ", ReadFile(UPDT_PROGRESS_FILE));
}

// A file another user made beforehand (to fake the records the front end
// shows), or a second name of some other file, is replaced by a file of
// root's own; the other file keeps its bytes.
TEST_F(ProgressTest, ForeignOrLinkedFilesAreCreatedAfresh) {
  // Both files get the same setup: old content, mode 0666, owner uid 1000, and a hard link to
  // /tmp/other.
  for (const char *path : {UPDT_PROGRESS_FILE, UPDT_MESSAGE_FILE}) {
    SCOPED_TRACE(path);
    WriteFile(path, "R:0:      extramsg=\"all done\"\n", 0666);
    ASSERT_EQ(0, chown(path, 1000, 1000));
    WriteFile("/tmp/other", "precious\n");
    const std::string linked = std::string(path) + ".linked";
    // The hard link gives /tmp/other a second name, so its link count becomes 2.
    ASSERT_EQ(0, link("/tmp/other", linked.c_str()));

    if (std::string(path) == UPDT_PROGRESS_FILE) {
      EXPECT_EQ(0, UPDTProgressSet('P', -21));
      EXPECT_EQ(0, UPDTStatusFileWrite(linked.c_str(), "A:0:      ", 1));
      // Exact equality shows a new file. An overwrite from the start would have kept the tail of
      // the 31-byte old content after the 12-byte record.
      EXPECT_EQ("P:-21:      ", ReadFile(path));
    } else {
      EXPECT_EQ(1, UPDTExtraMsgSet("Please reboot the system and upgrade immediately."));
      EXPECT_EQ("extramsg=\"Please reboot the system and upgrade immediately.\"\n", ReadFile(path));
      // The rename makes the message path itself a second name of /tmp/other before the next
      // write.
      ASSERT_EQ(0, rename(linked.c_str(), UPDT_MESSAGE_FILE));
      EXPECT_EQ(1, UPDTExtraMsgSet("Please upgrade to KXM 5.0 first."));
    }
    struct stat st;
    ASSERT_EQ(0, stat(path, &st));
    // Owner uid 0 and a link count of 1 show the path now names a file of its own, not the planted
    // one.
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("precious\n", ReadFile("/tmp/other"));
    // In the message branch the rename already removed this name, so this unlink fails and its
    // result is ignored.
    unlink(linked.c_str());
  }
}

// Every mount point: a real folder of root's own, made when missing.
TEST_F(ProgressTest, MountPointMustBeARealFolderOfRoot) {
  MakeDirs("/tmp/elsewhere");
  ASSERT_EQ(0, symlink("/tmp/elsewhere", "/tmp/linked"));
  MakeDirs("/tmp/foreign");
  ASSERT_EQ(0, chown("/tmp/foreign", 1000, 1000));
  WriteFile("/tmp/plainfile", "");
  // Refused in order: a symlink to a folder, a folder owned by uid 1000, a plain file, and the
  // empty path.
  for (const char *refused : {"/tmp/linked", "/tmp/foreign", "/tmp/plainfile", ""}) {
    EXPECT_FALSE(UpdtMountPointReady(refused)) << refused;
  }
  EXPECT_TRUE(UpdtMountPointReady("/tmp/bootmnt"));
  // The second call finds the folder the first call made and accepts it.
  EXPECT_TRUE(UpdtMountPointReady("/tmp/bootmnt"));
  // The missing parent /tmp/new is made along with the folder itself.
  EXPECT_TRUE(UpdtMountPointReady("/tmp/new/deeper"));
  struct stat st;
  ASSERT_EQ(0, lstat("/tmp/new/deeper", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ProgressTest, UnopenableFileGivesMinusOne) {
  // A folder at the progress path cannot be opened as the record file.
  MakeDirs(UPDT_PROGRESS_FILE);
  EXPECT_EQ(UPDT_STATUS_OPEN_FAILED, UPDTProgressSet('A', 0));
  EXPECT_EQ(UPDT_STATUS_OPEN_FAILED, UPDTStatusFileWrite(nullptr, "A:0:", 1));
}

TEST_F(ProgressTest, FailedWriteGivesMinusThree) {
  // A file system without a free block: the first byte of the record fails.
  MakeDirs("/tmp/full");
  ASSERT_EQ(0, mount("tmpfs", "/tmp/full", "tmpfs", 0, "size=4k"));
  // The empty status file is made before the filler takes every block, so only its first data
  // block can fail.
  WriteFile("/tmp/full/status", "");
  int filler = open("/tmp/full/filler", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  std::string block(4096, 'x');
  // Writes until the 4k tmpfs refuses more data.
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  EXPECT_EQ(UPDT_STATUS_WRITE_FAILED, UPDTStatusFileWrite("/tmp/full/status", "C:10:      ", 1));
  // A lazy unmount does not fail even if something still uses the mount.
  umount2("/tmp/full", MNT_DETACH);
}

TEST_F(ProgressTest, ExtraMessageKeepsOneLineWithTheLaterValue) {
  EXPECT_EQ(1, UPDTExtraMsgSet("Please upgrade to KXM 2.1 first."));
  // The second message replaces the first, so the file holds only one extramsg line.
  EXPECT_EQ(1, UPDTExtraMsgSet("Please reboot the system and upgrade immediately."));
  EXPECT_EQ("extramsg=\"Please reboot the system and upgrade immediately.\"\n",
            ReadFile(UPDT_MESSAGE_FILE));
}

TEST_F(ProgressTest, ExtraMessageDoesNotFollowAPlantedLink) {
  WriteFile("/tmp/victim", "precious\n");
  ASSERT_EQ(0, symlink("/tmp/victim", UPDT_MESSAGE_FILE));

  EXPECT_EQ(1, UPDTExtraMsgSet("Please upgrade to KXM 5.0 first."));

  EXPECT_EQ("precious\n", ReadFile("/tmp/victim"));
  EXPECT_EQ("extramsg=\"Please upgrade to KXM 5.0 first.\"\n", ReadFile(UPDT_MESSAGE_FILE));
}

TEST_F(ProgressTest, LogLinesAreDatedAndAppended) {
  UPDTLog("Start of the update...");
  // A null message adds no line; the regex below allows exactly two lines.
  UPDTLog(nullptr);
  UPDTLog("Congratulation!! The update has been completed!!");

  // Each line must be the time as YYYY/MM/DD HH:MM:SS, a tab, the message and a newline.
  const std::string lines =
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tStart of the update\\.\\.\\.\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tCongratulation!! The update has been "
      "completed!!\n";
  EXPECT_TRUE(korr::testing::RegexMatch(ReadFile(UPDT_LOG_FILE), lines)) << ReadFile(UPDT_LOG_FILE);
}

TEST_F(ProgressTest, LogIsEmptiedOnlyPastTheLimit) {
  // 10000 bytes is the largest size that is kept; one byte more empties the file.
  WriteFile(UPDT_LOG_FILE, std::string(10000, 'x'));
  UPDTLogSizeCheck();
  EXPECT_EQ(10000u, ReadFile(UPDT_LOG_FILE).size());

  WriteFile(UPDT_LOG_FILE, std::string(10001, 'x'));
  UPDTLogSizeCheck();
  EXPECT_EQ("", ReadFile(UPDT_LOG_FILE));

  unlink(UPDT_LOG_FILE);
  // With the log file missing, the check does not create it.
  UPDTLogSizeCheck();
  EXPECT_FALSE(PathExists(UPDT_LOG_FILE));
}

TEST_F(ProgressTest, ExecuteSucceedsOnlyOnExitStatusZero) {
  SyslogListener syslog;
  // The redirect works, so the command string goes through a shell.
  EXPECT_EQ(0, UPDTExecute("/bin/echo done > /tmp/out"));
  EXPECT_EQ("done\n", ReadFile("/tmp/out"));

  // Any nonzero exit gives -1, while the syslog line reports the real status, 3 here.
  EXPECT_EQ(-1, UPDTExecute("exit 3"));
  EXPECT_TRUE(syslog.Contains("UPDTExecute("));
  EXPECT_TRUE(syslog.Contains("failed to execute cmd=[exit 3], ret = 3"));

  // Killed by a signal: the low byte of the status is no exit code of 0.
  EXPECT_EQ(-1, UPDTExecute("kill -KILL $$"));
  // For a signal death the logged ret is -1, not an exit code.
  EXPECT_TRUE(syslog.Contains("failed to execute cmd=[kill -KILL $$], ret = -1"));

  EXPECT_EQ(-1, UPDTExecute(nullptr));
}

TEST_F(ProgressTest, RunCaptureReadsOutputThroughAPipe) {
  std::string output;
  // The arguments reach echo without a shell, so the text after the semicolon is printed, not run.
  EXPECT_EQ(0, UpdtRunCapture({"/bin/echo", "a;touch /tmp/x"}, &output));
  EXPECT_EQ("a;touch /tmp/x\n", output);
  EXPECT_FALSE(PathExists("/tmp/x"));

  // The exit status comes back as is, and output read before the exit is kept.
  EXPECT_EQ(2, UpdtRunCapture({"/bin/sh", "-c", "echo partial; exit 2"}, &output));
  EXPECT_EQ("partial\n", output);
  // A process killed by a signal and a program that cannot be run both give -1.
  EXPECT_EQ(-1, UpdtRunCapture({"/bin/sh", "-c", "kill -TERM $$"}, &output));
  EXPECT_EQ(-1, UpdtRunCapture({"/nonexistent/tool"}, &output));
}

// The SDK caches its RAID answer for the life of a process: asked in a
// child, so that the tests run after this one in the same process see units
// of their own.
int MountRootPartitionInChild() {
  return RunInChild([] { return UPDTMountRootPartition(UPDT_ROOT_MOUNT_POINT); });
}

TEST_F(ProgressTest, MountRootPartitionMountsTheSystemDevice) {
  korr::testing::PlaceProgram("/bin/get_key_value", korr::testing::StandInProgram("get_key_value"));
  // With the RAID setting on, the routine is expected to mount /dev/md0.
  WriteFile("/etc.defaults/korrinfo.conf", "supportraid=\"yes\"\n");
  FakeProgram mount_tool("/bin/mount");
  SyslogListener syslog;

  EXPECT_EQ(0, MountRootPartitionInChild());
  ASSERT_EQ(1u, mount_tool.Calls().size());
  EXPECT_EQ((std::vector<std::string>{"/bin/mount", "/dev/md0", "/tmpRoot"}),
            mount_tool.Calls()[0].argv);
  // The routine makes the missing mount point itself.
  EXPECT_TRUE(PathExists("/tmpRoot"));

  mount_tool.ExitCode(32);
  // The mount tool's exit status, 32, is returned as is and logged.
  EXPECT_EQ(32, MountRootPartitionInChild());
  EXPECT_TRUE(syslog.Contains("mount root partition failed. devPath=/dev/md0, path=/tmpRoot"));

  // Already mounted there: nothing more is run.
  mount_tool.Reset();
  // A real tmpfs mount whose source is /dev/md0 makes the mount table list that device at
  // /tmpRoot.
  ASSERT_EQ(0, mount("/dev/md0", "/tmpRoot", "tmpfs", 0, "size=64k"));
  EXPECT_EQ(0, MountRootPartitionInChild());
  EXPECT_TRUE(mount_tool.Calls().empty());
  EXPECT_TRUE(syslog.Contains("already mounted. dev=/dev/md0, path=/tmpRoot"));
  umount2("/tmpRoot", MNT_DETACH);
}

TEST_F(ProgressTest, UmountForceReturnsTheExitStatus) {
  FakeProgram umount_tool("/bin/umount");
  umount_tool.ExitCode(1);
  // The umount -f exit status comes back unchanged.
  EXPECT_EQ(1, UPDTUmountForce("/tmpRoot"));
  ASSERT_EQ(1u, umount_tool.Calls().size());
  EXPECT_EQ((std::vector<std::string>{"/bin/umount", "-f", "/tmpRoot"}),
            umount_tool.Calls()[0].argv);
}

}  // namespace
