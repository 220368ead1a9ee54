// Packing and unpacking, private folders, running a tool for its output and
// removing trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp_test_util.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using confbkp_test::Items;
using confbkp_test::List;
using confbkp_test::MakeList;
using confbkp_test::RunOutput;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

class Files : public korr::testing::SandboxTest {};

// SIGCHLD ignored for the scope (children then reap themselves).
class IgnoredSigchld {
 public:
  IgnoredSigchld() { saved_ = signal(SIGCHLD, SIG_IGN); }
  ~IgnoredSigchld() { signal(SIGCHLD, saved_); }

 private:
  sighandler_t saved_;
};

TEST_F(Files, TarPacksTheFolderFromItsParent) {
  WriteFile("/a/b/ConfigBkp/config_info", "conf_version=\"4\"\n");
  WriteFile("/a/b/ConfigBkp/_Korr_ConfBkp.db", "store");
  WriteFile("/a/b/other", "not packed");
  ASSERT_EQ(ConfBkpTarDir("/a/b/ConfigBkp", "/tmp/out.tgz"), 0);
  std::string listing = RunOutput({"/bin/tar", "-tzf", "/tmp/out.tgz"});
  EXPECT_EQ(listing, "ConfigBkp/\nConfigBkp/_Korr_ConfBkp.db\nConfigBkp/config_info\n");

  MakeDirs("/restore");
  ASSERT_EQ(ConfBkpUntarDir("/tmp/out.tgz", "/restore"), 0);
  EXPECT_EQ(ReadFile("/restore/ConfigBkp/config_info"), "conf_version=\"4\"\n");

  SyslogListener log;
  EXPECT_EQ(ConfBkpTarDir("ConfigBkp", "/tmp/x.tgz"), -1);  // no '/': nothing is forked
  EXPECT_TRUE(log.Contains("There's no '/' in szSrcPath=[ConfigBkp]"));
  EXPECT_EQ(ConfBkpTarDir("/a/b/missing", "/tmp/x.tgz"), -1);
  EXPECT_TRUE(
      log.Contains("Tar failed, szSrcParentPath=[/a/b], szDestTar=[/tmp/x.tgz], "
                   "szSrcDirName=[missing], exit(2)"));
  EXPECT_EQ(ConfBkpTarDir("/a/b/ConfigBkp", nullptr), -1);
  EXPECT_TRUE(log.Contains("Invaild Argument (NULL != szDestTar)=[0]"));
  EXPECT_EQ(ConfBkpUntarDir("/tmp/none.tgz", "/restore"), -1);
  EXPECT_EQ(ConfBkpUntarDir(nullptr, "/restore"), -1);
}

// A wait that cannot find the child is no success: with SIGCHLD ignored a
// failing tar is still reported, and a good one still succeeds.
TEST_F(Files, TarWaitsForItsChildEvenWithSigchldIgnored) {
  WriteFile("/a/ConfigBkp/f", "x");
  IgnoredSigchld ignored;
  EXPECT_EQ(ConfBkpTarDir("/a/missing", "/tmp/x.tgz"), -1);
  EXPECT_EQ(ConfBkpTarDir("/a/ConfigBkp", "/tmp/y.tgz"), 0);
  EXPECT_EQ(signal(SIGCHLD, SIG_IGN), SIG_IGN);  // the setting is back
}

// Owners and set-id bits of an uploaded archive never reach the disk.
TEST_F(Files, UntarKeepsNoOwnerAndNoSetIdBits) {
  WriteFile("/src/up/tool", "#!/bin/sh\n", 0755);
  int status = -1;
  RunOutput({"/bin/tar", "-czf", "/tmp/up.tgz", "--owner=1234", "--group=1234", "--mode=6777", "-C",
             "/src", "up"},
            &status);
  ASSERT_EQ(status, 0);
  MakeDirs("/restore");
  mode_t old_mask = umask(022);
  ASSERT_EQ(ConfBkpUntarDir("/tmp/up.tgz", "/restore"), 0);
  umask(old_mask);
  struct stat file {};
  ASSERT_EQ(stat("/restore/up/tool", &file), 0);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_gid, 0u);
  EXPECT_EQ(file.st_mode & 07000, 0u);
  EXPECT_EQ(file.st_mode & 0022, 0u);  // the umask applies
}

// What a tree holds, one line an entry: its path, type and mode, and for
// a file its size, links, time and data, for a link its text. A folder's
// time is left out (tar sets it last, after its entries).
std::vector<std::string> Describe(const std::string &root, const std::string &relative = "") {
  std::vector<std::string> lines;
  for (const std::string &name : ListDir(root + relative)) {
    const std::string path = relative + "/" + name;
    struct stat st {};
    EXPECT_EQ(lstat((root + path).c_str(), &st), 0) << path;
    std::string line = path + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      line += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) + " " +
              std::to_string(st.st_mtime) + " " + ReadFile(root + path);
    } else if (S_ISLNK(st.st_mode)) {
      char text[PATH_MAX] = {};
      EXPECT_GT(readlink((root + path).c_str(), text, sizeof text - 1), 0);
      line += std::string(" -> ") + text;
    }
    lines.push_back(line);
    if (S_ISDIR(st.st_mode)) {
      for (std::string &below : Describe(root, path))
        lines.push_back(std::move(below));
    }
  }
  return lines;
}

// Unpacking makes of a backup what tar makes of it, in tar's own formats:
// folders and files with their modes less the umask, the files' times, a
// sparse file, links inside the archive, hard links, names with blanks,
// " -> " and " link to ", a name longer than a header's field, a name that
// is not ASCII.
TEST_F(Files, UntarMakesWhatTarMakes) {
  const std::string src = "/src/ConfigBkp";
  WriteFile(src + "/config_info", "conf_version=\"4\"\n", 0600);
  WriteFile(src + "/sub dir/a -> b", "arrow", 0755);
  WriteFile(src + "/sub dir/c link to d", "words", 0640);
  WriteFile(src + "/" + std::string(120, 'n') + "/" + std::string(150, 'm'), "long");
  WriteFile(src + "/cl\xc3\xa9", "utf-8");
  MakeDirs(src + "/empty", 0750);
  ASSERT_EQ(symlink("sub dir/a -> b", (src + "/link").c_str()), 0);
  ASSERT_EQ(link((src + "/config_info").c_str(), (src + "/hard").c_str()), 0);
  int status = -1;
  RunOutput({"/usr/bin/truncate", "-s", "3M", src + "/sparse"}, &status);
  ASSERT_EQ(status, 0);
  {
    int fd = open((src + "/sparse").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 1 << 20), 4);
    close(fd);
  }
  for (const char *format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    RunOutput(
        {"/bin/tar", "-S", "--format", format, "-czf", "/tmp/b.tgz", "-C", "/src", "ConfigBkp"},
        &status);
    ASSERT_EQ(status, 0);
    for (const char *folder : {"/tar", "/ours"}) {
      korr::testing::RemoveTree(folder);
      MakeDirs(folder);
    }
    mode_t old_mask = umask(027);
    RunOutput({"/bin/tar", "-xzf", "/tmp/b.tgz", "-C", "/tar", "--no-same-owner",
               "--no-same-permissions"},
              &status);
    const int unpacked = ConfBkpUntarDir("/tmp/b.tgz", "/ours");
    umask(old_mask);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(unpacked, 0);
    EXPECT_EQ(Describe("/ours"), Describe("/tar"));
  }
}

// An archive that would make anything outside the folder, go through a
// link or make what no backup holds is refused before anything is
// written: nothing of it is made, inside the folder or out.
TEST_F(Files, UntarRefusesArchivesThatLeaveTheFolder) {
  using confbkp_test::ArchiveMember;
  const ArchiveMember dir = ArchiveMember::Folder("ConfigBkp/");
  const ArchiveMember file = ArchiveMember::File("ConfigBkp/f", "x");
  struct Case {
    const char *name;
    std::vector<ArchiveMember> members;
  } cases[] = {
      {"a \"..\" in a name", {dir, file, ArchiveMember::File("ConfigBkp/../../outside", "y")}},
      {"a link to a full path", {dir, file, ArchiveMember::Link("ConfigBkp/l", "/etc")}},
      {"a link that climbs", {dir, file, ArchiveMember::Link("ConfigBkp/l", "d/../..")}},
      {"a member through a link",
       {dir, file, ArchiveMember::Link("ConfigBkp/l", "."), ArchiveMember::File("ConfigBkp/l/g")}},
      {"a hard link that climbs",
       {dir, file, ArchiveMember::HardLink("ConfigBkp/h", "../../etc/passwd")}},
      {"a hard link to a file not in the archive",
       {dir, file, ArchiveMember::HardLink("ConfigBkp/h", "/etc/passwd")}},
      {"a hard link to a folder", {dir, file, ArchiveMember::HardLink("ConfigBkp/h", "ConfigBkp")}},
      {"a device", {dir, file, ArchiveMember::Of("ConfigBkp/mem", AE_IFCHR)}},
      {"a FIFO", {dir, file, ArchiveMember::Of("ConfigBkp/p", AE_IFIFO)}},
      {"a file over a folder",
       {dir, ArchiveMember::File("ConfigBkp/d/g"), ArchiveMember::File("ConfigBkp/d")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    confbkp_test::WriteArchive("/tmp/up.tgz", c.members);
    korr::testing::RemoveTree("/restore");
    MakeDirs("/restore/in");
    EXPECT_EQ(ConfBkpUntarDir("/tmp/up.tgz", "/restore/in"), -1);
    EXPECT_EQ(ListDir("/restore"), std::vector<std::string>{"in"});
    EXPECT_EQ(ListDir("/restore/in"), std::vector<std::string>{});
    EXPECT_FALSE(PathExists("/outside"));
  }
}

TEST_F(Files, PrivateFolderIsMadeOnceAndNeverChanged) {
  MakeDirs("/tmp/existing", 0755);
  mode_t old_mask = umask(022);
  EXPECT_EQ(ConfBkpCreateDir700("/tmp/existing"), 0);
  EXPECT_EQ(ConfBkpCreateDir700("/tmp/new"), 0);
  umask(old_mask);
  struct stat status {};
  ASSERT_EQ(stat("/tmp/existing", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat("/tmp/new", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  WriteFile("/tmp/file", "x");
  SyslogListener log;
  EXPECT_EQ(ConfBkpCreateDir700("/tmp/file"), -1);
  EXPECT_TRUE(log.Contains("[/tmp/file] is not directory"));
  EXPECT_EQ(ConfBkpCreateDir700("/tmp/no/parent"), -1);
  EXPECT_TRUE(log.Contains("mkdir [/tmp/no/parent] failed, err=[2/"));
  EXPECT_EQ(ConfBkpCreateDir700(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// The output is read while the program runs: 1 MiB, far more than a pipe
// holds, arrives whole and in order.
TEST_F(Files, ExecOutReadsEveryLineOfALargeOutput) {
  List lines = MakeList({"kept"});
  KLIBSZLIST *list = lines.release();
  const char *argv[] = {"/usr/bin/seq", "1", "150000", nullptr};
  ASSERT_EQ(ConfBkpExecOut(argv, &list), 0);
  lines.reset(list);
  ASSERT_EQ(lines->count, 150001);
  EXPECT_STREQ(KLIBCSzListGet(lines.get(), 0), "kept");
  for (int i = 1; i <= 150000; i += 9973) {
    ASSERT_EQ(std::string(KLIBCSzListGet(lines.get(), i)), std::to_string(i));
  }
  EXPECT_EQ(std::string(KLIBCSzListGet(lines.get(), 150000)), "150000");
}

TEST_F(Files, ExecOutTrimsLinesAndKeepsEmptyOnes) {
  struct Case {
    std::vector<const char *> argv;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {{"/usr/bin/printf", "  a \t\n\n\"quoted\"\r\nlast", nullptr},
       0,
       {"a", "", "quoted", "last"}},
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3", nullptr}, 0, {"out"}},  // status unread
      {{"/no/such/program", nullptr}, 0, {}},
      {{"/bin/sh", "-c", "echo partial; kill -9 $$", nullptr}, -1, {"partial"}},
  };
  for (const Case &c : cases) {
    KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    EXPECT_EQ(ConfBkpExecOut(c.argv.data(), &list), c.result) << c.argv[0];
    if (c.result == 0) {
      EXPECT_EQ(Items(list), c.lines) << c.argv[0];
    }
    KLIBCSzListFree(list);
  }
  KLIBSZLIST *none = nullptr;
  const char *argv[] = {"/bin/true", nullptr};
  EXPECT_EQ(ConfBkpExecOut(argv, &none), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(Files, RemoveAllNeverFollowsALink) {
  WriteFile("/outside/keep", "keep");
  WriteFile("/tmp/tree/sub/file", "x");
  ASSERT_EQ(symlink("/outside", "/tmp/tree/sub/link"), 0);
  ASSERT_EQ(symlink("/outside", "/tmp/tree/link"), 0);
  ASSERT_EQ(mkfifo("/tmp/tree/fifo", 0600), 0);
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/tree"), 0);
  EXPECT_FALSE(PathExists("/tmp/tree"));
  EXPECT_EQ(ReadFile("/outside/keep"), "keep");

  // A link given as the path is removed, not entered.
  ASSERT_EQ(symlink("/outside", "/tmp/link"), 0);
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/link"), 0);
  EXPECT_FALSE(PathExists("/tmp/link"));
  EXPECT_EQ(ListDir("/outside"), std::vector<std::string>{"keep"});

  WriteFile("/tmp/file", "x");
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/file"), 0);
  EXPECT_FALSE(PathExists("/tmp/file"));
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/never"), 0);
  EXPECT_EQ(ConfBkpRemoveAll(nullptr), -1);
}

// Entries deeper than 4096 bytes of path are removed whole; nothing beside
// the tree is touched.
TEST_F(Files, RemoveAllTakesTreesDeeperThanAnyPathBuffer) {
  const std::string name(200, 'd');
  WriteFile("/tmp/deep/" + name.substr(0, 50), "a sibling named like a cut path");
  int fd = open("/tmp/deep", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  size_t depth = 0;
  for (; depth < 30; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = child;
    ASSERT_GE(fd, 0);
  }
  int file = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  EXPECT_GT(depth * (name.size() + 1), 4096u);
  WriteFile("/tmp/beside", "keep");
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/deep"), 0);
  EXPECT_FALSE(PathExists("/tmp/deep"));
  EXPECT_EQ(ReadFile("/tmp/beside"), "keep");
}

TEST_F(Files, RemoveAllStopsAtTheFirstFailure) {
  // Root passes every permission bit; a mount point is a folder that cannot
  // be removed, and the file system mounted there is not entered.
  WriteFile("/tmp/tree/a/file", "x");
  MakeDirs("/tmp/tree/busy");
  ASSERT_EQ(mount("tmpfs", "/tmp/tree/busy", "tmpfs", 0, "size=1m"), 0);
  WriteFile("/tmp/tree/busy/inside", "keep");
  SyslogListener log;
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/tree"), -1);
  EXPECT_TRUE(log.Contains("Remove /tmp/tree/busy failed, err=[18/"));
  EXPECT_EQ(ReadFile("/tmp/tree/busy/inside"), "keep");
  umount2("/tmp/tree/busy", MNT_DETACH);
  EXPECT_EQ(ConfBkpRemoveAll("/tmp/tree"), 0);
}

}  // namespace
