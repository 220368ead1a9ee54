// The file-index queue and a share's index: queue records and recycle-bin
// moves, refused paths and records, one "R:" at a time, switching an index
// on and off with sqlite3 and the daemon, the daemon's credentials and
// replies, and the space test.
#include "korr/fileindex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_index_fixture.h"
#include "korr/eadir.h"
#include "korr/error.h"
#include "platform/clock.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// These are the per-file attribute paths of share "docs": the share's parent folder, then
// "@xaDir/docs/", then the queue or database name.
constexpr char kQueue[] = "/volume1/@xaDir/docs/KORR@file_index_queue";
constexpr char kDb[] = "/volume1/@xaDir/docs/KORR@.fileindexdb";
constexpr char kSchema[] = "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER);\n";

class QueueTest : public FileIndexTest {
 protected:
  void SetUp() override {
    FileIndexTest::SetUp();
    // The time scale of 0.01 is put back to 1.0 in TearDown, so later tests do not inherit it.
    korr::platform::SetTimeScale(0.01);
    AddShare({.name = "docs", .path = "/volume1/docs", .status = KORR_SHARE_FILEINDEX});
    AddShare({.name = "plain", .path = "/volume1/plain"});
    ASSERT_EQ(KORREAMkdir(1, "/volume1/@xaDir/docs"), 0);
    MakeDirs("/volume1/docs/#recycle/sub");
    MakeDirs("/volume1/docs/dir");
  }
  void TearDown() override {
    korr::platform::SetTimeScale(1.0);
    // One test changes into the volume, so the working directory is moved out before the fixture
    // tears the mount down; a busy mount point would not unmount.
    chdir("/");
    FileIndexTest::TearDown();
  }
};

// Records hold paths relative to the share root: lower-case a and d for add and delete, U for
// update, and N with the old and new path for a rename.
TEST_F(QueueTest, RecordsAndRecycleBinMoves) {
  WriteFile("/volume1/docs/dir/a.txt", "x");
  KORRIndexFIndexAdd("/volume1/docs/dir/a.txt", nullptr, KORR_FINDEX_OP_ADD);
  KORRIndexFIndexAdd("/volume1/docs/dir/a.txt", nullptr, KORR_FINDEX_OP_UPDATE);
  KORRIndexFIndexAdd("/volume1/docs/gone.txt", nullptr, KORR_FINDEX_OP_DELETE);
  ASSERT_EQ(chdir("/volume1/docs/dir"), 0);
  // Both relative names resolve against the working directory, /volume1/docs/dir, which gives
  // N:dir/a.txt:dir/b.txt.
  KORRIndexFIndexAdd("./a.txt", "b.txt", KORR_FINDEX_OP_RENAME);
  // Into the recycle bin: "A:" with the old path; out of it: "D:" with the
  // new one.
  KORRIndexFIndexAdd("/volume1/docs/dir/a.txt", "/volume1/docs/#recycle/dir/a.txt",
                     KORR_FINDEX_OP_RENAME);
  KORRIndexFIndexAdd("/volume1/docs/#recycle/dir/a.txt", "/volume1/docs/dir/c.txt",
                     KORR_FINDEX_OP_RENAME);
  // Moving the recycle bin itself out also counts as leaving it, so only D:back is written.
  KORRIndexFIndexAdd("/volume1/docs/#recycle", "/volume1/docs/back", KORR_FINDEX_OP_RENAME);
  // "#recycled" is not the recycle bin.
  KORRIndexFIndexAdd("/volume1/docs/#recycled", nullptr, KORR_FINDEX_OP_ADD);
  // An op the table does not hold writes nothing.
  KORRIndexFIndexAdd("/volume1/docs/dir/a.txt", nullptr, 7);
  // The op-7 call adds no line: the text ends with the #recycled record.
  EXPECT_EQ(ReadFile(kQueue),
            "a:dir/a.txt\nU:dir/a.txt\nd:gone.txt\nN:dir/a.txt:dir/b.txt\nA:dir/a.txt\n"
            "D:dir/c.txt\nD:back\na:#recycled\n");
  struct stat status {};
  ASSERT_EQ(stat(kQueue, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// Each case is refused with nothing queued. The cases are paths inside the attribute folder,
// .DS_Store, the queue's own name, a newline that would forge a second record, the volume root,
// paths outside any share, records inside the recycle bin, and an op 4 call without a new path.
// Only the share without an index reports HOME_SERVICE_OFF.
TEST_F(QueueTest, RefusedPathsAndRecords) {
  const struct {
    const char *path;
    const char *new_path;
    int op;
    int code;
  } cases[] = {
      {"/volume1/@xaDir/docs/x", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/docs/dir/.DS_Store", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/docs/KORR@file_index_queue", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/docs/a\nd:etc", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/tmp/x", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/nowhere/x", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/plain/x", nullptr, 1, KLIBC_ERR_HOME_SERVICE_OFF},
      {"/volume1/docs/#recycle/x", nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/docs/#recycle/x", "/volume1/docs/#recycle/y", 4, KLIBC_ERR_BAD_PARAMETERS},
      {"/volume1/docs/x", nullptr, 4, KLIBC_ERR_BAD_PARAMETERS},
      {nullptr, nullptr, 1, KLIBC_ERR_BAD_PARAMETERS},
  };
  // The error code is cleared before each case, so a code left by the previous call cannot satisfy
  // the check.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "NULL");
    KLIBCErrSet(0);
    KORRIndexFIndexAdd(c.path, c.new_path, c.op);
    EXPECT_EQ(KLIBCErrGet(), c.code);
  }
  // A record past the record size is refused whole, never cut.
  std::string long_old = "/volume1/docs/" + std::string(200, 'o');
  // long_old is 14 + 200 + 40 * 101 = 4254 bytes and long_new is 14 + 40 * 101 + 1 = 4055 bytes.
  // The rename record therefore overflows the record size, and the queue file is not even created.
  std::string long_new = "/volume1/docs/";
  for (int i = 0; i < 40; ++i) {
    long_old += "/" + std::string(100, 'o');
    long_new += std::string(100, 'n') + "/";
  }
  long_new += "x";
  KLIBCErrSet(0);
  KORRIndexFIndexAdd(long_old.c_str(), long_new.c_str(), KORR_FINDEX_OP_RENAME);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_FALSE(PathExists(kQueue));
}

// Only one reindex record waits at a time. The later request for dir adds nothing because an "R:"
// line is already queued, while the "a:R:" line is not taken for one.
TEST_F(QueueTest, OneReindexUntilTheDaemonTakesIt) {
  // A line that merely ends in "R:" is another record.
  KORRIndexFIndexAdd("/volume1/docs/R:", nullptr, KORR_FINDEX_OP_ADD);
  KORRIndexFIndexAdd("/volume1/docs", nullptr, KORR_FINDEX_OP_REINDEX);
  KORRIndexFIndexAdd("/volume1/docs/a", nullptr, KORR_FINDEX_OP_ADD);
  KORRIndexFIndexAdd("/volume1/docs/dir", nullptr, KORR_FINDEX_OP_REINDEX);
  EXPECT_EQ(ReadFile(kQueue), "a:R:\nR:\na:a\n");
  // The daemon took the queue aside into its companion: still pending.
  ASSERT_EQ(rename(kQueue, (std::string(kQueue) + ".tmp").c_str()), 0);
  KORRIndexFIndexAdd("/volume1/docs", nullptr, KORR_FINDEX_OP_REINDEX);
  EXPECT_FALSE(PathExists(kQueue));
  // Consumed: a new one is queued.
  unlink((std::string(kQueue) + ".tmp").c_str());
  // With the companion gone, the next request queues "R:" afresh.
  KORRIndexFIndexAdd("/volume1/docs", nullptr, KORR_FINDEX_OP_REINDEX);
  EXPECT_EQ(ReadFile(kQueue), "R:\n");
}

// Capabilities come from the defaults file, and "YES" in capitals still reads as yes for media.
// Each of the three file-index entry points fails with INDEX_REQUEST.
TEST_F(QueueTest, UnavailableWithoutTheCapability) {
  WriteFile(KORR_INFO_DEFAULTS_FILE, "supportfileindex=\"no\"\nsupportphoto=\"YES\"\n");
  korr::accounts::ResetIndexCapabilities();
  EXPECT_EQ(KORRIndexFIndexIsSupported(), 0);
  EXPECT_EQ(KORRIndexMediaSupported(), 1);
  KORRIndexFIndexAdd("/volume1/docs/a", nullptr, KORR_FINDEX_OP_ADD);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_INDEX_REQUEST);
  EXPECT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "docs"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_INDEX_REQUEST);
  EXPECT_EQ(KORRIndexFIndexNotify("docs", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_INDEX_REQUEST);
  // Asked once per process.
  WriteFile(KORR_INFO_DEFAULTS_FILE, "supportfileindex=\"yes\"\n");
  // Rewriting the file without ResetIndexCapabilities changes nothing, because the earlier answer
  // is still held.
  EXPECT_EQ(KORRIndexFIndexIsSupported(), 0);
}

class ShareIndexTest : public FileIndexTest {
 protected:
  void SetUp() override {
    FileIndexTest::SetUp();
    korr::platform::SetTimeScale(0.01);
    // sqlite3 is placed at KORR_FINDEX_SQLITE and the schema is written to KORR_FINDEX_SCHEMA, so
    // enabling builds a real database.
    korr::testing::PlaceProgram(KORR_FINDEX_SQLITE, "/usr/bin/sqlite3");
    WriteFile(KORR_FINDEX_SCHEMA, kSchema);
    AddShare({.name = "docs", .path = "/volume1/docs", .status = KORR_SHARE_FILEINDEX});
  }
  void TearDown() override {
    korr::platform::SetTimeScale(1.0);
    FileIndexTest::TearDown();
  }
};

TEST_F(ShareIndexTest, EnableAndDisable) {
  // Enabling creates the database with mode 0600 and the SQLite header and queues one "R:". It
  // also sends the daemon command 0 with the share name, in a message of exactly
  // KORR_FINDEX_MESSAGE_SIZE bytes.
  IndexDaemon daemon;
  ASSERT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "docs"), 0);
  struct stat status {};
  ASSERT_EQ(lstat(kDb, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(kDb).substr(0, 15), "SQLite format 3");
  EXPECT_EQ(ReadFile(kQueue), "R:\n");
  EXPECT_EQ(daemon.Messages(), (std::vector<std::pair<int, std::string>>{{0, "docs"}}));
  EXPECT_EQ(daemon.Sizes(), (std::vector<size_t>{KORR_FINDEX_MESSAGE_SIZE}));

  char path[128];
  // The path getters return the path's length. A buffer of 10 bytes is too short, and a size of 0
  // reports BAD_PARAMETERS.
  EXPECT_EQ(KORRShareFIndexDBPathGet("docs", path, sizeof path), static_cast<int>(strlen(kDb)));
  EXPECT_STREQ(path, kDb);
  EXPECT_EQ(KORRShareFIndexQueuePathGet("docs", path, sizeof path),
            static_cast<int>(strlen(kQueue)));
  EXPECT_STREQ(path, kQueue);
  EXPECT_EQ(KORRShareFIndexDBPathGet("docs", path, 10), -1);
  EXPECT_EQ(KORRShareFIndexDBPathGet("docs", path, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRShareIsFIndexEnabledForPath("/volume1/docs/a/b"), 1);

  // A journal and a queue companion are planted so that disabling is seen to remove them along
  // with the database and queue; the daemon then gets command 1.
  WriteFile(std::string(kDb) + "-journal", "j");
  WriteFile(std::string(kQueue) + ".tmp", "t");
  ASSERT_EQ(KORRShareFIndexSet(KORR_FINDEX_DISABLE, "docs"), 0);
  EXPECT_EQ(daemon.Messages().back(), (std::pair<int, std::string>{1, "docs"}));
  for (std::string gone : {std::string(kDb), std::string(kDb) + "-journal", std::string(kQueue),
                           std::string(kQueue) + ".tmp"}) {
    EXPECT_FALSE(PathExists(gone)) << gone;
  }
  EXPECT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ShareIndexTest, FailedSchemaLeavesNoDatabase) {
  IndexDaemon daemon;
  // sqlite3 ends with status 1 on a bad schema.
  WriteFile(KORR_FINDEX_SCHEMA, "CREATE TABLE (;\n");
  EXPECT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "docs"), -1);
  // A failing sqlite3 leaves neither database nor queue, and the daemon is not told.
  EXPECT_FALSE(PathExists(kDb));
  EXPECT_FALSE(PathExists(kQueue));
  EXPECT_TRUE(daemon.Messages().empty());

  // A link planted in the attribute folder's place is replaced, not used.
  MakeDirs("/volume1/elsewhere");
  ASSERT_EQ(rmdir("/volume1/@xaDir/docs"), 0);
  ASSERT_EQ(symlink("/volume1/elsewhere", "/volume1/@xaDir/docs"), 0);
  WriteFile(KORR_FINDEX_SCHEMA, kSchema);
  ASSERT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "docs"), 0);
  // Nothing lands in /volume1/elsewhere, and lstat finds a real folder where the link stood.
  EXPECT_TRUE(korr::testing::ListDir("/volume1/elsewhere").empty());
  struct stat status {};
  ASSERT_EQ(lstat("/volume1/@xaDir/docs", &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(ShareIndexTest, RemovableVolumesAndUnknownShares) {
  AddShare({.name = "usbshare1-1", .path = "/volumeUSB1/usbshare1-1"});
  // A share on /volumeUSB1 is refused before any attribute folder is made there, and an unknown
  // share name is refused too.
  EXPECT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "usbshare1-1"), -1);
  EXPECT_FALSE(PathExists("/volumeUSB1/@xaDir"));
  EXPECT_EQ(KORRShareFIndexSet(KORR_FINDEX_ENABLE, "nosuch"), -1);
}

TEST_F(ShareIndexTest, DaemonRepliesAndCredentials) {
  // With no listener the connect fails with OPEN_FAILED.
  EXPECT_EQ(KORRIndexFIndexNotify("docs", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  {
    // A daemon that answers -1 makes the call fail, even though it did receive the one message.
    IndexDaemon refusing(-1);
    EXPECT_EQ(KORRIndexFIndexNotify("docs", 1), -1);
    EXPECT_EQ(refusing.Messages().size(), 1u);
  }
  EXPECT_EQ(KORRIndexFIndexNotify(std::string(493, 'n').c_str(), 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // A listener of another user never hears a request.
  unlink(KORR_FINDEX_SOCKET);
  // A child process switches all its uids to 65534 and listens on the socket path. The notify call
  // refuses that listener with NO_PRIVILEGE.
  korr::testing::HoldingProcess impostor([] {
    if (setresuid(65534, 65534, 65534) != 0) {
      return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, KORR_FINDEX_SOCKET);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
           listen(fd, 4) == 0;
  });
  ASSERT_TRUE(impostor.holding());
  EXPECT_EQ(KORRIndexFIndexNotify("docs", 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_PRIVILEGE);
}

TEST_F(ShareIndexTest, SpaceTest) {
  // A 64 MB tmpfs passes the space test and an 8 MB one does not. A path on no mounted volume
  // gives VOLUME_UNAVAILABLE.
  EXPECT_EQ(KORRIndexFIndexIsSpaceEnough("/volume1/docs"), 1);
  MountTmpfs("/volume2", "size=8m");
  EXPECT_EQ(KORRIndexFIndexIsSpaceEnough("/volume2/docs"), 0);
  EXPECT_EQ(KORRIndexFIndexIsSpaceEnough(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRIndexFIndexIsSpaceEnough("/elsewhere/docs"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_VOLUME_UNAVAILABLE);
}

}  // namespace
