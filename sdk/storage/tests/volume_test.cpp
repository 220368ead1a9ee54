// Volume paths, the mount table and folder chains, against real mounts made
// inside the sandbox's own mount namespace (tmpfs, and an ext4 image on a
// loop device).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "korr/volume.h"
#include "mount_fixture.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// One row of the parse table: the input path, the expected return of KORRVolumePathParse, and the
// expected volume root and location type, which are checked only when that return is 0.
struct ParseCase {
  const char *path;
  int result;
  const char *volume;
  int type;
};

// The type column holds the location values the parser assigns: 1 internal, 2 X, 4 USB, 8 SATA, 64
// cluster. "/volumeUSB2/usbsharex/dir" fails because, once the numbered USB form stops after
// "usbshare", the second component must equal "usbshare" exactly.
TEST(VolumePathParse, TableOfForms) {
  // The 5000-byte component cannot be read whole into the 4096-byte buffer of the generic USB
  // form, so it never equals "usbshare" and the path is rejected.
  const std::string longComponent = "/volumeUSB1/" + std::string(5000, 'u') + "/x";
  const ParseCase cases[] = {
      {"/volume1.snap_3/share", 0, "/volume1.snap_3", 1},
      {"/volume1", 0, "/volume1", 1},
      {"/volume1/share/dir", 0, "/volume1", 1},
      {"/volume12abc", 0, "/volume12", 1},
      {"/volume1a/x", 0, "/volume1", 1},
      {"/volumeX2/a", 0, "/volumeX2", 2},
      {"/volumeGluster3/brick", 0, "/volumeGluster3", 64},
      {"/volumeUSB2/usbshare1-3/dir", 0, "/volumeUSB2/usbshare1-3", 4},
      {"/volumeUSB2/usbshare/dir", 0, "/volumeUSB2/usbshare", 4},
      {"/volumeUSB2/usbsharex/dir", -1, "", 0},
      {"/volumeSATA1/satashare2-1/x", 0, "/volumeSATA1/satashare2-1", 8},
      {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", 8},
      {"/volumeSATA/satashare2-1/x", 0, "/volumeSATA/satashare2-1", 8},
      {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", 8},
      {"/home/user", -1, "", 0},
      {"/home", -1, "", 0},
      {longComponent.c_str(), -1, "", 0},
  };
  for (const auto &c : cases) {
    // The trace is cut to 60 characters so the 5000-byte case stays readable in failure output.
    SCOPED_TRACE(std::string(c.path).substr(0, 60));
    KORR_VOLUME_PATH_INFO info{};
    // ASSERT ends the test at the first wrong return, so the field checks below never run against
    // a record that was not filled.
    ASSERT_EQ(KORRVolumePathParse(c.path, &info), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(info.szVolPath, c.volume);
      EXPECT_EQ(info.iLocationType, c.type);
    }
  }
  KORR_VOLUME_PATH_INFO info{};
  // A null path is rejected before any parsing, and it is the only case here that sets the error
  // code; a path that fits no form just returns -1.
  EXPECT_EQ(KORRVolumePathParse(nullptr, &info), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// One row of the type table: input path, expected return of KORRVolumePathTypeGet, and the
// expected volume number and location type, which are compared only when the return is 1.
struct TypeCase {
  const char *path;
  int result;
  int number;
  int type;
};

// Unlike the parser, the type check wants only digits up to the first slash after "/volume" and
// "/volumeX". That is why "/volume1a/x" and "/volumeX3b" give 0. The USB, SATA and cluster
// prefixes take whatever number leads, and "/volumeSATA/satashare" has none, which gives 0.
TEST(VolumePathTypeGet, TableOfForms) {
  const TypeCase cases[] = {
      {"/volume1/x", 1, 1, 1},
      {"/volume12", 1, 12, 1},
      {"/volume1a/x", 0, 0, 0},
      {"/volumeX3", 1, 3, 2},
      {"/volumeX3b", 0, 0, 0},
      {"/volumeUSB2/usbshare1-1", 1, 2, 4},
      {"/volumeSATA/satashare", 1, 0, 8},
      {"/volumeGluster5/x", 1, 5, 64},
      {"/home", 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // The slots start at -7 so that a call writing nothing would show; they are compared only when
    // the call reports a match.
    int out[2] = {-7, -7};
    ASSERT_EQ(KORRVolumePathTypeGet(c.path, out), c.result);
    if (c.result == 1) {
      EXPECT_EQ(out[0], c.number);
      EXPECT_EQ(out[1], c.type);
    }
  }
  int out[2];
  // A null path gives -1, which differs from the 0 of an unsupported path, and it sets the error
  // code.
  EXPECT_EQ(KORRVolumePathTypeGet(nullptr, out), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST(FileSystemCodes, MagicNumbersAndFlags) {
  // Each magic number is paired with the code KORRFSTypeFromMagic is expected to return; the last
  // pair expects -1. The values are cast to int before the call and printed in hex on failure.
  const std::pair<unsigned, int> magics[] = {
      {0x4D44, 0},     {0xEF53, 1},     {0x6969, 1},      {0x01021994, 1}, {0x9123683E, 3},
      {0x2FC12FC1, 4}, {0x5346544E, 5}, {0x65735546, 5},  {0xFF534D42, 6}, {0x482B, 7},
      {0x9660, 8},     {0x15013346, 9}, {0x24051905, 11}, {0x794C7630, -1}};
  for (const auto &[magic, code] : magics) {
    EXPECT_EQ(KORRFSTypeFromMagic(static_cast<int>(magic)), code) << std::hex << magic;
  }
  // The flags are bits chosen by file-system name; a name without a flag and a null name both give
  // 0.
  EXPECT_EQ(KORRFSTypeFlagGet("ext4"), 0x8);
  EXPECT_EQ(KORRFSTypeFlagGet("zfs"), 0x400);
  EXPECT_EQ(KORRFSTypeFlagGet("tmpfs"), 0);
  EXPECT_EQ(KORRFSTypeFlagGet(nullptr), 0);
}

// Frees an FS_INFO array of known length: each slot goes through FSInfoFree, then the array itself
// goes to free. count must equal the number of paths asked for, empty slots included.
struct RecordsDeleter {
  int count;
  void operator()(FS_INFO **records) const {
    for (int i = 0; i < count; ++i) {
      FSInfoFree(records[i]);
    }
    free(records);
  }
};

TEST_F(MountTest, Ext4ImageAgainstTmpfs) {
  MountExt4("/volume1");
  MountTmpfs("/volume2");
  MakeDirs("/volume1/share/dir");
  MakeDirs("/volume2/share");

  EXPECT_EQ(KORRGetFSType("/volume1/share/dir", 0), KORR_FS_TYPE_EXT4);
  // The tmpfs mount is expected to report the KORR_FS_TYPE_EXT3 code, while the loop-mounted image
  // reports ext4.
  EXPECT_EQ(KORRGetFSType("/volume2/share", 0), KORR_FS_TYPE_EXT3);
  // With the second argument 0, a path that does not exist gives -1.
  EXPECT_EQ(KORRGetFSType("/volume1/missing", 0), -1);
  ASSERT_EQ(chdir("/volume1/share"), 0);
  // With the second argument 1, a missing path and a null path are expected to resolve through the
  // working directory. The chdir above puts it on the ext4 volume, which is why even
  // "/volume2/missing" gives ext4.
  EXPECT_EQ(KORRGetFSType("/volume2/missing", 1), KORR_FS_TYPE_EXT4);
  EXPECT_EQ(KORRGetFSType(nullptr, 1), KORR_FS_TYPE_EXT4);
  EXPECT_EQ(KORRGetFSType(nullptr, 0), -1);

  // Trailing slashes are expected to be ignored when the mount table is matched; a folder inside a
  // mount that is not mounted itself gives KORR_FS_NOT_MOUNT_POINT.
  EXPECT_EQ(KORRFSIsInMountTable("/volume1//"), KORR_FS_TYPE_EXT4);
  EXPECT_EQ(KORRFSIsInMountTable("/volume2"), KORR_FS_OTHER_TYPE);
  EXPECT_EQ(KORRFSIsInMountTable("/volume1/share"), KORR_FS_NOT_MOUNT_POINT);
  // Relative names resolve against the working directory: "dir" lies inside /volume1/share, and
  // after the chdir to "/" the name "volume2" is the tmpfs mount point.
  EXPECT_EQ(KORRFSDirIsMntPoint("dir"), 0);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(KORRFSDirIsMntPoint("volume2"), 1);

  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  for (const char *item : {"/volume1", "/volume9", "/volume2"}) {
    ASSERT_GE(KLIBCSzListPush(&list, item), 0);
  }
  FS_INFO **records = nullptr;
  // Three paths are asked for and two are mounted. The array keeps one slot per input, null for
  // /volume9, and the expected return of 2 counts only the filled slots.
  ASSERT_EQ(FSInfoGetAll(list, &records), 2);
  // The deleter takes ownership before the list is freed, so a failing ASSERT below still releases
  // all three slots and the array.
  std::unique_ptr<FS_INFO *, RecordsDeleter> owner(records, RecordsDeleter{3});
  KLIBCSzListFree(list);
  ASSERT_NE(records[0], nullptr);
  EXPECT_EQ(records[1], nullptr);
  ASSERT_NE(records[2], nullptr);
  EXPECT_STREQ(records[0]->szMountPoint, "/volume1");
  // The image is mounted from a loop device, so its device name must begin with "/dev/loop".
  EXPECT_EQ(std::string(records[0]->szDevice).rfind("/dev/loop", 0), 0u) << records[0]->szDevice;
  EXPECT_EQ(records[0]->iFSType, KORR_FS_TYPE_EXT4);
  EXPECT_EQ(records[0]->iAccess, KORR_FS_ACCESS_RW);
  // 8u << 20 is 8 MiB, which the image must exceed; the tmpfs is expected to be exactly 4 MiB (4u
  // << 20).
  EXPECT_GT(records[0]->ullTotalBytes, 8u << 20);
  EXPECT_EQ(records[2]->iFSType, KORR_FS_TYPE_EXT3);
  EXPECT_EQ(records[2]->ullTotalBytes, 4u << 20);
  // The available size for a path inside /volume2 must equal the record read above; nothing is
  // written between the two reads.
  EXPECT_EQ(KORRGetFSAvailSize("/volume2/share"), records[2]->ullAvailBytes);
}

// Every lookup must keep a mount point that contains a blank as one whole path, blank included.
TEST_F(MountTest, MountPointWithBlank) {
  MountTmpfs("/volumeUSB1/usbshare1-1/my share");
  MakeDirs("/volumeUSB1/usbshare1-1/my share/dir");

  EXPECT_EQ(KORRFSIsInMountTable("/volumeUSB1/usbshare1-1/my share/"), KORR_FS_OTHER_TYPE);
  EXPECT_EQ(KORRFSDirIsMntPoint("/volumeUSB1/usbshare1-1/my share"), 1);
  char mountPoint[256];
  // The path below the mount point does not exist yet, and its mount point is still expected to be
  // found.
  ASSERT_EQ(KORRFSMountPointGet("/volumeUSB1/usbshare1-1/my share/dir/not-yet", mountPoint,
                                sizeof(mountPoint)),
            0);
  EXPECT_STREQ(mountPoint, "/volumeUSB1/usbshare1-1/my share");
  EXPECT_EQ(KORRGetFSType("/volumeUSB1/usbshare1-1/my share/dir", 0), KORR_FS_TYPE_EXT3);

  FS_INFO *info = nullptr;
  // FSInfoGet returns 1 for a mount point and allocates the record, which the caller frees with
  // FSInfoFree.
  ASSERT_EQ(FSInfoGet("/volumeUSB1/usbshare1-1/my share", &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->szMountPoint, "/volumeUSB1/usbshare1-1/my share");
  FSInfoFree(info);

  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  // The filter pairs a path start with an access flag; only the writable tmpfs under /volumeUSB is
  // expected.
  KORR_FS_PATH_FILTER filter{"/volumeUSB", KORR_FS_PATH_FILTER_RW};
  ASSERT_EQ(KORRFSPathEnum(&filter, &list), 0);
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "/volumeUSB1/usbshare1-1/my share");
  KLIBCSzListFree(list);
}

TEST_F(MountTest, ReadOnlyMountsAndFilters) {
  MountTmpfs("/volume1");
  MountTmpfs("/volume2", "size=4m");
  // Remounting with MS_RDONLY makes /volume2 read-only in place, and the size option is passed
  // again with it.
  ASSERT_EQ(mount(nullptr, "/volume2", nullptr, MS_REMOUNT | MS_RDONLY, "size=4m"), 0);

  FS_INFO *info = nullptr;
  ASSERT_EQ(FSInfoGet("/volume2", &info), 1);
  EXPECT_EQ(info->iAccess, KORR_FS_ACCESS_RO);
  FSInfoFree(info);
  // A path that is not mounted gives 0 and leaves the out pointer null, so there is nothing to
  // free.
  EXPECT_EQ(FSInfoGet("/volume3", &info), 0);
  EXPECT_EQ(info, nullptr);

  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  KORR_FS_PATH_FILTER readOnly{"/volume", KORR_FS_PATH_FILTER_RO};
  // With the read-only flag, only /volume2 qualifies.
  ASSERT_EQ(KORRFSPathEnum(&readOnly, &list), 0);
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(KLIBCSzListGet(list, 0), "/volume2");
  KORR_FS_PATH_FILTER all{"/volume", 0};
  // The list is passed again without being emptied, and the expected count of 3 is taken after
  // both passes.
  ASSERT_EQ(KORRFSPathEnum(&all, &list), 0);
  EXPECT_EQ(list->count, 3);
  KLIBCSzListFree(list);
  // Null arguments give -1 and set the bad-parameters error code.
  EXPECT_EQ(KORRFSPathEnum(nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

class FolderChainTest : public korr::testing::SandboxTest {};

TEST_F(FolderChainTest, CreatesMissingFoldersWithOwnerAndMode) {
  MakeDirs("/volume1/existing");
  // Setting umask 022 lets the test show that the umask is bypassed for the new folders and
  // restored afterwards.
  mode_t previous = umask(022);
  char path[] = "/volume1/existing/a/b/c";
  char *stop = nullptr;
  // The arguments are: no replacing of non-folders, uid 1234, gid -1 (left as the effective
  // group), and mode 0770. On success the stop pointer lands on the terminating NUL, which is path
  // + sizeof(path) - 1.
  ASSERT_EQ(KORRFSMkdirP(path, &stop, 0, 1234, -1, 0770), 0);
  EXPECT_EQ(stop, path + sizeof(path) - 1);
  EXPECT_EQ(umask(previous), 022) << "the caller's umask is restored";

  for (const char *created :
       {"/volume1/existing/a", "/volume1/existing/a/b", "/volume1/existing/a/b/c"}) {
    struct stat status {};
    ASSERT_EQ(stat(created, &status), 0) << created;
    EXPECT_EQ(status.st_uid, 1234u) << created;
    EXPECT_EQ(status.st_gid, getegid()) << created;
    // The mode is exactly 0770 despite umask 022, because the umask is cleared while the folders
    // are made.
    EXPECT_EQ(status.st_mode & 07777, 0770u) << created;
  }
  struct stat existing {};
  ASSERT_EQ(stat("/volume1/existing", &existing), 0);
  // A folder that already existed does not get the new owner.
  EXPECT_EQ(existing.st_uid, 0u);

  // With uid, gid and mode all -1 there is no owner change, and a null stop pointer is allowed.
  ASSERT_EQ(KORRFSMkdirP("/volume1/x/y", nullptr, 0, -1, -1, -1), 0);
  struct stat plain {};
  ASSERT_EQ(stat("/volume1/x/y", &plain), 0);
  // The folder keeps the effective user as its owner, expected to be 0 here.
  EXPECT_EQ(plain.st_uid, 0u);
}

// A regular file sits where a folder is needed, and the replace flag is not set.
TEST_F(FolderChainTest, SomethingElseInTheWay) {
  WriteFile("/volume1/file", "data");
  char inner[] = "/volume1/file/sub";
  char *stop = nullptr;
  errno = 0;
  // The file is a middle component, so the call fails with ENOTDIR and KLIBC_ERR_NOT_A_FOLDER. The
  // stop pointer lands on the slash after "file", which leaves "/sub".
  EXPECT_EQ(KORRFSMkdirP(inner, &stop, 0, -1, -1, 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_A_FOLDER);
  EXPECT_STREQ(stop, "/sub");
  EXPECT_EQ(ReadFile("/volume1/file"), "data");

  errno = 0;
  // Only a slash follows "file", so it counts as the last component, and the error becomes EEXIST
  // with KLIBC_ERR_ALREADY_EXISTS.
  EXPECT_EQ(KORRFSMkdirP("/volume1/file/", nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_ALREADY_EXISTS);

  // With the replace flag set, the file is removed, a folder is made in its place, and "sub" is
  // made inside it.
  EXPECT_EQ(KORRFSMkdirP(inner, nullptr, 1, -1, -1, 0755), 0);
  struct stat status {};
  ASSERT_EQ(stat(inner, &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  // Null and empty paths are rejected before any folder is touched.
  EXPECT_EQ(KORRFSMkdirP(nullptr, nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRFSMkdirP("", nullptr, 0, -1, -1, 0755), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// A link planted where a folder is to be made is replaced, never followed:
// its target keeps its owner.
TEST_F(FolderChainTest, PlantedLinkIsNotFollowed) {
  WriteFile("/etc/victim", "secret");
  MakeDirs("/volume1/home");
  ASSERT_EQ(symlink("/etc/victim", "/volume1/home/user"), 0);
  // A dangling link: stat fails on it but lstat succeeds, so the entry still counts as present.
  ASSERT_EQ(symlink("/etc/nowhere", "/volume1/home/other"), 0);

  // Without the replace flag, the dangling link is the last component and is refused. mkdir is
  // never called through it, so the link's target is not created.
  EXPECT_EQ(KORRFSMkdirP("/volume1/home/other", nullptr, 0, 1234, 1234, 0700), -1);
  EXPECT_FALSE(PathExists("/etc/nowhere"));

  // With the replace flag, the link itself is unlinked and a folder is made in its place. The
  // folder gets owner 1234 through a descriptor that does not follow links.
  ASSERT_EQ(KORRFSMkdirP("/volume1/home/user", nullptr, 1, 1234, 1234, 0700), 0);
  struct stat link {
  }, victim{};
  // lstat inspects the entry itself, which must now be a real folder and not the link.
  ASSERT_EQ(lstat("/volume1/home/user", &link), 0);
  EXPECT_TRUE(S_ISDIR(link.st_mode));
  EXPECT_EQ(link.st_uid, 1234u);
  ASSERT_EQ(stat("/etc/victim", &victim), 0);
  EXPECT_EQ(victim.st_uid, 0u);
  EXPECT_EQ(ReadFile("/etc/victim"), "secret");
}

class VolumeUuidTest : public korr::testing::SandboxTest {};

TEST_F(VolumeUuidTest, FromTheMap) {
  // The map holds key=value lines; the first value is quoted and is expected back without its
  // quotes.
  WriteFile(KORR_VOLUME_UUID_MAP, "/volume1=\"1111-aaaa\"\n/volumeUSB2/usbshare1-3=2222-bbbb\n");
  char uuid[64];
  // A path anywhere under a volume is first reduced to its volume root, here "/volume1", and that
  // root is the key looked up.
  ASSERT_EQ(KORRFSUuidGet("/volume1/share/dir", uuid, sizeof(uuid)), 0);
  EXPECT_STREQ(uuid, "1111-aaaa");
  ASSERT_EQ(KORRFSUuidGet("/volumeUSB2/usbshare1-3/x", uuid, sizeof(uuid)), 0);
  EXPECT_STREQ(uuid, "2222-bbbb");
  // "/volume2" parses but has no key in the map, and "/home/x" does not parse at all; both give
  // -1.
  EXPECT_EQ(KORRFSUuidGet("/volume2", uuid, sizeof(uuid)), -1);
  EXPECT_EQ(KORRFSUuidGet("/home/x", uuid, sizeof(uuid)), -1);
  char tiny[4];
  // A 4-byte buffer cannot hold "1111-aaaa" and its NUL, so the lookup is expected to fail.
  EXPECT_EQ(KORRFSUuidGet("/volume1", tiny, sizeof(tiny)), -1);
  EXPECT_EQ(KORRFSUuidGet(nullptr, uuid, sizeof(uuid)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
