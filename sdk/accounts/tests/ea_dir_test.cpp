// Attribute folders: the path forms, the flat-name shortening at its limits,
// folder creation with its mode and ACL, planted links and files in the way,
// and the resource-fork writer's refusals.
#include "korr/eadir.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "../../storage/tests/mount_fixture.h"
#include "korr/acl.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::WriteFile;

std::string PathGet(int flat, const std::string &path, const char *name, int kind = 0,
                    int size = 4096) {
  std::string buffer(static_cast<size_t>(size), '\0');
  if (KORREAPathGet(flat, path.c_str(), name, buffer.data(), size, kind) != 0) {
    return "error " + std::to_string(KLIBCErrGet());
  }
  return buffer.c_str();
}

mode_t ModeOf(const std::string &path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

int AclCount(const std::string &path) {
  KORR_ACL *acl = nullptr;
  if (KORRACLGet(path.c_str(), -1, KORR_ACL_TYPE_SELF, &acl) < 0) {
    return -1;
  }
  int count = acl->count;
  KORRACLFree(acl);
  return count;
}

class EaDirTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    // The folders' ACLs are "user." attributes: ext4 keeps them on every
    // kernel, a tmpfs only from 6.6 on.
    ASSERT_NO_FATAL_FAILURE(MountExt4("/volume1"));
    MakeDirs("/volume1/docs");
  }
};

TEST_F(EaDirTest, PathForms) {
  const struct {
    int flat;
    const char *path;
    const char *name;
    int kind;
    const char *want;
  } cases[] = {
      {0, "/volume1/docs", "KORR@file_index_queue", 0,
       "/volume1/@xaDir/docs/KORR@file_index_queue"},
      {0, "/volume1/docs/", "N", 0, "/volume1/@xaDir/docs/N"},
      {1, "/volume1/docs/a.txt", "N", 0, "/volume1/docs/@xaDir/a.txt@N"},
      {0, "/volume1/docs/a.txt", "ignored", 1, "/volume1/docs/._a.txt"},
      {0, "a.txt", "ignored", 1, "._a.txt"},
      {0, "a.txt", "N", 0, "@xaDir/a.txt/N"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathGet(c.flat, c.path, c.name, c.kind), c.want);
  }
  EXPECT_EQ(PathGet(0, "/volume1/docs", "N", 2), "error 3328");
  char buffer[64];
  EXPECT_EQ(KORREAPathGet(0, nullptr, "N", buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  ASSERT_EQ(KORREADirPath(0, "/volume1/docs/a", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/volume1/docs/@xaDir/a");
  ASSERT_EQ(KORREADirPath(1, "/volume1/docs/a", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/volume1/docs/@xaDir");
  errno = 0;
  EXPECT_EQ(KORREADirPath(0, "", buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORREADirPath(0, "/volume1/docs/a", buffer, 20), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_ATTR_PATH);
}

TEST_F(EaDirTest, FlatNameShorteningAtItsLimits) {
  const std::string folder = "/volume1/docs/";
  const std::string at_limit(242, 'a');
  EXPECT_EQ(PathGet(1, folder + at_limit, "N"), folder + "@xaDir/" + at_limit + "@N");
  // 243 bytes: the tail 'a' 'a' sums to 194, 194 % 60 = 14 -> 'e'.
  EXPECT_EQ(PathGet(1, folder + std::string(243, 'a'), "N"),
            folder + "@xaDir/" + std::string(241, 'a') + "e@N");
  // 300 bytes ending in ".abcd": the extension stays after the check
  // character (tail sum 5732 % 60 = 32 -> 'w').
  EXPECT_EQ(PathGet(1, folder + std::string(295, 'b') + ".abcd", "N"),
            folder + "@xaDir/" + std::string(236, 'b') + "w.abcd@N");
  // A '.' further back than the last six bytes is no extension.
  std::string dotted = std::string(250, 'b') + ".abcdef";
  std::string got = PathGet(1, folder + dotted, "N");
  EXPECT_EQ(got.size(), folder.size() + 7 + 242 + 2);
  EXPECT_EQ(got.substr(folder.size() + 7, 241), dotted.substr(0, 241));
  // Bytes of 0x80 and above sum below zero and still index the alphabet.
  EXPECT_EQ(PathGet(1, folder + std::string(243, '\xFF'), "N"),
            folder + "@xaDir/" + std::string(241, '\xFF') + ")@N");
  // The per-file form keeps the name whole.
  EXPECT_EQ(PathGet(0, folder + std::string(300, 'c'), "N"),
            folder + "@xaDir/" + std::string(300, 'c') + "/N");

  // Room: path + name + 8 (+1 flat) up to 4096 and the buffer.
  std::string long_path = "/" + std::string(4080, 'p');
  EXPECT_EQ(PathGet(0, long_path, "1234567"), "error " + std::to_string(KLIBC_ERR_BAD_ATTR_PATH));
  EXPECT_EQ(PathGet(0, "/volume1/docs", "N", 0, 23), "/volume1/@xaDir/docs/N");
  // One byte short: refused, never cut to another path.
  EXPECT_EQ(PathGet(0, "/volume1/docs", "N", 0, 22),
            "error " + std::to_string(KLIBC_ERR_BAD_ATTR_PATH));
  char buffer[32];
  EXPECT_EQ(KORREAADPath(("/volume1/" + std::string(254, 'x')).c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_ATTR_PATH);
}

TEST_F(EaDirTest, MkdirMakesOpenFoldersWithTheirAclOnce) {
  umask(022);
  ASSERT_EQ(KORREAMkdir(1, "/volume1/@xaDir/docs"), 0);
  for (const char *level : {"/volume1/@xaDir", "/volume1/@xaDir/docs"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(ModeOf(level), 0777u);
    EXPECT_EQ(AclCount(level), 1);
  }
  // An existing folder is left as it is.
  ASSERT_EQ(chmod("/volume1/@xaDir/docs", 0700), 0);
  ASSERT_EQ(removexattr("/volume1/@xaDir/docs", "user.korr_acl_self"), 0);
  ASSERT_EQ(KORREAMkdir(0, "/volume1/@xaDir/docs"), 0);
  EXPECT_EQ(ModeOf("/volume1/@xaDir/docs"), 0700u);
  EXPECT_EQ(AclCount("/volume1/@xaDir/docs"), 0);

  EXPECT_EQ(KORREAMkdir(1, "nofolder"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORREAMkdir(0, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(EaDirTest, PlantedLinksAndFilesAreNeverWorkedThrough) {
  MakeDirs("/volume1/target");
  ASSERT_EQ(chmod("/volume1/target", 0700), 0);
  // A link planted as the upper level, as the lower level, and a file.
  ASSERT_EQ(symlink("/volume1/target", "/volume1/@xaDir"), 0);
  EXPECT_EQ(KORREAMkdir(1, "/volume1/@xaDir/docs"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_MKDIR_FAILED);
  EXPECT_FALSE(PathExists("/volume1/target/docs"));
  ASSERT_EQ(unlink("/volume1/@xaDir"), 0);

  MakeDirs("/volume1/@xaDir");
  ASSERT_EQ(symlink("/volume1/target", "/volume1/@xaDir/docs"), 0);
  EXPECT_EQ(KORREAMkdir(1, "/volume1/@xaDir/docs"), -1);
  EXPECT_EQ(KORREAMkdir(0, "/volume1/@xaDir/docs"), -1);
  EXPECT_EQ(ModeOf("/volume1/target"), 0700u);
  EXPECT_EQ(AclCount("/volume1/target"), 0);

  WriteFile("/volume1/@xaDir/file", "x");
  EXPECT_EQ(KORREAMkdir(0, "/volume1/@xaDir/file"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_MKDIR_FAILED);
}

TEST_F(EaDirTest, MkdirNeverFollowsALinkInTheMiddleOfThePath) {
  MakeDirs("/usr/korr/etc");
  MakeDirs("/volume1/share/real");
  ASSERT_EQ(symlink("/usr/korr/etc", "/volume1/share/dir"), 0);
  ASSERT_EQ(symlink("/usr/korr", "/volume1/deep"), 0);
  for (int both : {1, 0}) {
    SCOPED_TRACE(both);
    EXPECT_EQ(KORREAMkdir(
                  both, both ? "/volume1/share/dir/@xaDir/file.txt" : "/volume1/share/dir/@xaDir"),
              -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_MKDIR_FAILED);
    EXPECT_EQ(
        KORREAMkdir(both, both ? "/volume1/deep/etc/@xaDir/file.txt" : "/volume1/deep/etc/@xaDir"),
        -1);
  }
  EXPECT_FALSE(PathExists("/usr/korr/etc/@xaDir"));
  // Real folders all the way down still work.
  ASSERT_EQ(KORREAMkdir(1, "/volume1/share/real/@xaDir/file.txt"), 0);
  EXPECT_EQ(ModeOf("/volume1/share/real/@xaDir/file.txt"), 0777u);
}

TEST_F(EaDirTest, ResourceForkRefusalsAndModeRestored) {
  WriteFile("/volume1/docs/f", "x", 0644);
  ASSERT_EQ(symlink("/volume1/docs/f", "/volume1/docs/link"), 0);
  EXPECT_EQ(KORREAResourceForkSet("/volume1/docs/link", "v", 1, 0), -1);
  EXPECT_EQ(ModeOf("/volume1/docs/f"), 0644u);
  EXPECT_EQ(KORREAResourceForkSet("/volume1/docs", "v", 1, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRONG_FILE);
  EXPECT_EQ(KORREAXattrSet("/volume1/docs", "com.apple.ResourceFork", "v", 1, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRONG_FILE);
  // This file system keeps no forks: the write fails and the owner-execute
  // bit added for it is taken away again.
  EXPECT_EQ(KORREAResourceForkSet("/volume1/docs/f", "v", 1, 0), -1);
  EXPECT_EQ(ModeOf("/volume1/docs/f"), 0644u);
  EXPECT_EQ(KORREAResourceForkSet("/volume1/docs/f", "v", 1, KORR_EA_XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);

  // Other names go to the extended-attribute call.
  ASSERT_EQ(KORREAXattrSet("/volume1/docs/f", "user.note", "abc", 3, 0), 0);
  char value[8] = {};
  EXPECT_EQ(getxattr("/volume1/docs/f", "user.note", value, sizeof value), 3);
  EXPECT_EQ(KORREAXattrSet("/volume1/docs/f", "user.note", "abc", 3, KORR_EA_XATTR_CREATE), -1);
  EXPECT_EQ(KORREAXattrSet("/volume1/docs/f", "user.note", nullptr, 3, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
