// The share database: stores, renames, lookups, enumerations and the share
// that holds a path, over a real database file in the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/testing/syscall_trace.h"
#include "share_fixture.h"

namespace {

using korr::accounts::SharePtr;
using korr::accounts::testing::Items;
using korr::accounts::testing::ShareDbTest;
using korr::accounts::testing::ShareSpec;

class ShareDb : public ShareDbTest {
 protected:
  std::vector<std::string> Enum(int mask) {
    KLIBSZLIST *list = KLIBCSzListAlloc(512);
    int count = KORRShareEnum(&list, mask);
    std::vector<std::string> names = count < 0 ? std::vector<std::string>{"<failed>"} : Items(list);
    KLIBCSzListFree(list);
    return names;
  }
};

TEST_F(ShareDb, StoreGetAndDelete) {
  Add({.name = "Docs", .path = "/volume1/Docs", .comment = "c", .read_list = "alice"});
  SharePtr docs = Get("dOCS");
  ASSERT_TRUE(docs);
  EXPECT_STREQ(docs->szName, "Docs");
  EXPECT_STREQ(docs->szComment, "c");
  EXPECT_STREQ(docs->szReadList, "alice");
  EXPECT_EQ(docs->nFixed, 2);

  // The same name in another case is the same key.
  const ShareSpec again_spec{.name = "DOCS", .path = "/volume1/x"};
  KORRSHARE again = again_spec.Template();
  EXPECT_EQ(KORRShareDBSet(db_.get(), nullptr, &again), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_EXISTS);

  // An update under the same name overwrites.
  const ShareSpec update_spec{.name = "Docs", .path = "/volume1/Docs", .comment = "new"};
  KORRSHARE update = update_spec.Template();
  ASSERT_EQ(KORRShareDBSet(db_.get(), "Docs", &update), 0);
  EXPECT_STREQ(Get("Docs")->szComment, "new");

  char name[8];
  EXPECT_EQ(KORRShareDBCheckExists(db_.get(), "DOCS", 5, name, sizeof(name)), 1);
  EXPECT_STREQ(name, "Docs");
  EXPECT_EQ(KORRShareDBCheckExists(db_.get(), "DOCS", 5, name, 3), 1);
  EXPECT_STREQ(name, "Do");
  EXPECT_EQ(KORRShareDBCheckExists(db_.get(), "NONE", 5, nullptr, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_NOT_FOUND);
  EXPECT_EQ(KORRShareDBCheckExists(db_.get(), "DOCS", 5, nullptr, 4), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  EXPECT_EQ(KORRShareDBDelete(db_.get(), "docs"), 0);
  EXPECT_FALSE(Get("Docs"));
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_NOT_FOUND);
}

TEST_F(ShareDb, RenameNeverLosesOrOverwritesAShare) {
  Add({.name = "Docs", .path = "/volume1/Docs", .comment = "docs"});
  Add({.name = "Media", .path = "/volume1/Media", .comment = "media"});

  // Onto an existing share: refused, both kept.
  const ShareSpec onto_spec{.name = "media", .path = "/volume1/Docs"};
  KORRSHARE onto = onto_spec.Template();
  EXPECT_EQ(KORRShareDBSet(db_.get(), "Docs", &onto), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_EXISTS);
  EXPECT_STREQ(Get("Docs")->szComment, "docs");
  EXPECT_STREQ(Get("Media")->szComment, "media");

  // A store that fails leaves the old share in place.
  const ShareSpec bad_spec{.name = "bad/name", .path = "/volume1/Docs"};
  KORRSHARE bad = bad_spec.Template();
  EXPECT_EQ(KORRShareDBSet(db_.get(), "Docs", &bad), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_SHARE_NAME);
  EXPECT_TRUE(Get("Docs"));

  // A real rename moves the record.
  const ShareSpec renamed_spec{.name = "Papers", .path = "/volume1/Docs", .comment = "p"};
  KORRSHARE renamed = renamed_spec.Template();
  ASSERT_EQ(KORRShareDBSet(db_.get(), "Docs", &renamed), 0);
  EXPECT_FALSE(Get("Docs"));
  EXPECT_STREQ(Get("Papers")->szComment, "p");

  // A rename that changes only the case overwrites in place.
  const ShareSpec upper_spec{.name = "PAPERS", .path = "/volume1/Docs"};
  KORRSHARE upper = upper_spec.Template();
  ASSERT_EQ(KORRShareDBSet(db_.get(), "Papers", &upper), 0);
  EXPECT_STREQ(Get("papers")->szName, "PAPERS");
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  EXPECT_EQ(KORRShareEnum(&list, KORR_SHARE_TYPE_ALL), 0);  // not flushed yet: own handle
  KLIBCSzListFree(list);
  Flush();
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_ALL), (std::vector<std::string>{"Media", "PAPERS"}));
}

TEST_F(ShareDb, EnumerationTypes) {
  Add({.name = "Local", .path = "/volume1/Local"});
  Add({.name = "usbshare1-1", .path = "/volumeUSB1/usbshare1-1"});
  Add({.name = "UsbFolder", .path = "/volumeUSB1/usbshare1-1/folder"});
  Add({.name = "satashare1", .path = "/volumeSATA1/satashare1"});
  Add({.name = "Cluster", .path = "/volumeGluster1/c"});
  Add({.name = "Locked", .path = "/volume1/Locked", .status = 3});
  Add({.name = "Mounted", .path = "/volume1/Mounted", .status = 2});
  Flush();
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_LOCAL), (std::vector<std::string>{"Local", "UsbFolder"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_USB), (std::vector<std::string>{"usbshare1-1"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_SATA), (std::vector<std::string>{"satashare1"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_CLUSTER), (std::vector<std::string>{"Cluster"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_ENC_LOCKED), (std::vector<std::string>{"Locked"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_ENC_MOUNTED), (std::vector<std::string>{"Mounted"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_ENC_LOCKED | KORR_SHARE_TYPE_USB),
            (std::vector<std::string>{"Locked", "usbshare1-1"}));
  EXPECT_EQ(Enum(KORR_SHARE_TYPE_ALL).size(), 7u);
  EXPECT_EQ(Enum(0x400), std::vector<std::string>{});

  // Filter answers: stop returns the count so far, fail fails.
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  KORRSHARE_ENUM_FILTER stop = {[](KORRSHARE *, void *) { return KORR_SHARE_FILTER_STOP; },
                                nullptr};
  EXPECT_EQ(KLIBShareEnum(&list, &stop), 0);
  KORRSHARE_ENUM_FILTER fail = {[](KORRSHARE *, void *) { return KORR_SHARE_FILTER_FAIL; },
                                nullptr};
  EXPECT_EQ(KLIBShareEnum(&list, &fail), -1);
  EXPECT_EQ(KLIBShareEnum(&list, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KLIBCSzListFree(list);
}

TEST_F(ShareDb, CorruptRecordFailsLookupsAndWalks) {
  Add({.name = "Good", .path = "/volume1/Good"});
  ASSERT_EQ(KLIBCBdbSet(db_->pDb, "#KORR@SYNC@TIME", 15, "\1\2\3\4", 4), 0);
  // The last field runs to the end of the value without its NUL.
  constexpr char kBroken[] =
      "Broken\0v1\0\0/volume1/Broken\0\0\0\0"
      "2\0"
      "1\0"
      "0\0"
      "0\0"
      "999999\0"
      "3";
  PutRaw("BROKEN", std::string(kBroken, sizeof(kBroken) - 1));
  KORRSHARE *share = nullptr;
  EXPECT_EQ(KORRShareDBGet(db_.get(), "broken", &share), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  EXPECT_EQ(share, nullptr);
  Flush();
  // A walk that meets it fails; it never answers with a short list.
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  EXPECT_EQ(KORRShareEnum(&list, KORR_SHARE_TYPE_ALL), -1);
  KLIBCSzListFree(list);
  EXPECT_EQ(KORRShareGet("Good", &share), 0);
  KORRShareFree(share);
}

TEST_F(ShareDb, PublicGettersAndTheShareHoldingAPath) {
  Add({.name = "doc", .path = "/volume1/doc"});
  Add({.name = "docs", .path = "/volume1/docs"});
  Add({.name = "bin", .path = "/volumeUSB1/usbshare1-1/@sharebin/bin"});
  Flush();
  struct Case {
    const char *path;
    const char *holder;  // nullptr: none
  } cases[] = {
      {"/volume1/docs/a/b", "docs"},
      {"/volume1/docs", "docs"},
      {"/volume1/doc/x", "doc"},
      {"/volume1/docsx", nullptr},
      {"/volume1", nullptr},
      {"/volumeUSB1/usbshare1-1/@sharebin/bin/f", "bin"},
      {"/volumeUSB1/usbshare1-1/@sharebin/binary", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    KORRSHARE *share = nullptr;
    int result = KORRShareGetByAttrStr(c.path, KORR_SHARE_ATTR_PATH, &share);
    SharePtr owner(share);
    if (c.holder == nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_NOT_FOUND);
    } else {
      ASSERT_EQ(result, 0);
      EXPECT_STREQ(share->szName, c.holder);
    }
  }
  KORRSHARE *share = nullptr;
  EXPECT_EQ(KORRShareGetByAttrStr("/volume1/doc", 2, &share), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  char path[64];
  EXPECT_EQ(KORRSharePathGet("DOCS", path, sizeof(path)), 0);
  EXPECT_STREQ(path, "/volume1/docs");
  EXPECT_EQ(KORRSharePathGet("DOCS", path, 5), 0);
  EXPECT_STREQ(path, "/vol");
  EXPECT_EQ(KORRSharePathGet("nope", path, sizeof(path)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SHARE_NOT_FOUND);
  EXPECT_EQ(KORRShareGet(nullptr, &share), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // The cursor of a handle walks the records, then reports the end.
  std::vector<std::string> walked;
  for (;;) {
    if (KORRShareDBCursorGet(db_.get(), &share) != 0)
      break;
    walked.push_back(share->szName);
  }
  KORRShareFree(share);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_DB_END);
  EXPECT_EQ(walked.size(), 3u);
}

TEST_F(ShareDb, VolumeAndShareFolders) {
  char buffer[128];
  EXPECT_EQ(KORRShareVolPathGet("/volumeUSB1/usbshare1-2/a", buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, "/volumeUSB1/usbshare1-2");
  EXPECT_EQ(KORRShareVolPathGet("/srv/a", buffer, sizeof(buffer)), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_VOLUME_PATH);
  EXPECT_EQ(KORRShareVolPathGet("/volume1", buffer, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);

  // The removable-storage answer is asked once per process: ask it in
  // children only.
  korr::testing::ExpectInChild([] {
    char folder[128];
    EXPECT_EQ(KORRShareBinPathGet("/volume1/x", folder, sizeof(folder)), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_VOLUME_UNAVAILABLE);
    korr::testing::MakeDirs("/volume1");
    korr::testing::MakeDirs("/volumeUSB1/usbshare1-2");
    EXPECT_EQ(KORRShareBinPathGet("/volume1/x", folder, sizeof(folder)), 0);
    EXPECT_STREQ(folder, "/volume1");
    EXPECT_EQ(KORRShareBinPathGet("/volumeUSB1/usbshare1-2/x", folder, sizeof(folder)), 0);
    EXPECT_STREQ(folder, "/volumeUSB1/usbshare1-2");
  });
  korr::testing::MakeDirs("/volume1");

  EXPECT_EQ(KORRShareLocTypeGet("/volume1/a"), 1);
  EXPECT_EQ(KORRShareLocTypeGet("/volumeX1/a"), 1);
  EXPECT_EQ(KORRShareLocTypeGet("/volumeUSB1/usbshare1-2/a"), 2);
  EXPECT_EQ(KORRShareLocTypeGet("/volumeSATA1/satashare1-1/@sharebin/a"), 3);
  EXPECT_EQ(KORRShareLocTypeGet("/volumeGluster1/a"), 4);
  EXPECT_EQ(KORRShareLocTypeGet("/srv"), 0);
  EXPECT_EQ(KORRShareCheckFolderState("/volume1"), 1);
  EXPECT_EQ(KORRShareCheckFolderState("/volume9"), 0);
  EXPECT_EQ(KORRShareCheckFolderState("rel"), -1);
}

TEST_F(ShareDb, ShareFolderOfRemovableVolume) {
  korr::testing::WriteFile("/etc.defaults/korrinfo.conf", "plugmere=\"yes\"\n");
  korr::testing::MakeDirs("/volumeUSB1/usbshare1-2");
  korr::testing::MakeDirs("/volumeUSB2/usbshare2-1");
  ASSERT_EQ(symlink("/etc", "/volumeUSB2/usbshare2-1/@sharebin"), 0);
  korr::testing::ExpectInChild([] {
    mode_t old = umask(0);
    char folder[128];
    EXPECT_EQ(KORRShareBinPathGet("/volumeUSB1/usbshare1-2/x", folder, sizeof(folder)), 0);
    umask(old);
    EXPECT_STREQ(folder, "/volumeUSB1/usbshare1-2/@sharebin");
    struct stat status {};
    ASSERT_EQ(lstat(folder, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
    // A link planted in its place on the medium is not followed.
    EXPECT_EQ(KORRShareBinPathGet("/volumeUSB2/usbshare2-1/x", folder, sizeof(folder)), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRITE_FAILED);
  });
}

// The first build of the database killed after each of its file changes
// (its build file made, written, renamed): the next open never waits for
// the dead build, succeeds at once and makes the database private.
TEST_F(ShareDb, AFirstBuildKilledAnywhereLeavesNothingToWaitFor) {
  db_.reset();
  for (int point = 1;; ++point) {
    SCOPED_TRACE("killed after file change " + std::to_string(point));
    unlink(KORR_SHARE_DB_PATH);
    int changes = 0;
    korr::testing::TraceInChild(
        [] {
          KORRSHAREDB *db = KORRShareDBOpen();
          return db != nullptr && KORRShareDBClose(db) == 0 ? 0 : 1;
        },
        [&](pid_t pid, const korr::testing::SystemCall &call) {
          if (korr::testing::ChangesFiles(pid, call) && ++changes == point) {
            kill(pid, SIGKILL);
          }
        });
    // A wait for the dead build would never end: the alarm ends it.
    EXPECT_EQ(korr::testing::RunInChild([] {
                alarm(60);
                KORRSHAREDB *db = KORRShareDBOpen();
                return db != nullptr && KORRShareDBClose(db) == 0 ? 0 : 1;
              }),
              0);
    struct stat status {};
    ASSERT_EQ(stat(KORR_SHARE_DB_PATH, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(korr::testing::PathExists("/usr/korr/etc/__db.korrshare.db"));
    if (changes < point) {
      break;  // the build ran to its end
    }
  }
}

// Whether process `pid` has ended (not reaped yet).
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Whether process `pid` waits for a flock another process holds: the
// kernel lists a waiting request with "->" in /proc/locks.
bool WaitsForFlock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, holder;
    fields >> number >> arrow >> kind >> mode >> access >> holder;
    if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid))
      return true;
  }
  return false;
}

// The first build of the database stopped right after it made its build
// file, with a second process opening the database then: the second open
// waits for the build instead of taking its build file for a dead one's,
// and both end with the one complete database.
TEST_F(ShareDb, AnOpenDuringTheFirstBuildWaitsForIt) {
  db_.reset();
  ASSERT_EQ(unlink(KORR_SHARE_DB_PATH), 0);
  pid_t second = -1;
  const int first = korr::testing::TraceInChild(
      [] {
        KORRSHAREDB *db = KORRShareDBOpen();
        if (db == nullptr)
          return 1;
        const ShareSpec docs{.name = "Docs", .path = "/volume1/Docs"};
        KORRSHARE share = docs.Template();
        const int stored = KORRShareDBSet(db, nullptr, &share);
        return KORRShareDBClose(db) == 0 && stored == 0 ? 0 : 2;
      },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        if (second != -1 || (call.number != SYS_openat && call.number != SYS_open) ||
            call.result < 0 ||
            korr::testing::DescriptorPath(pid, call.result) != "/usr/korr/etc/__db.korrshare.db")
          return;
        fflush(nullptr);
        second = fork();
        if (second == 0) {
          KORRSHAREDB *db = KORRShareDBOpen();
          KORRSHARE *share = nullptr;
          // A complete database: a missing share is only missing.
          const bool complete = db != nullptr && KORRShareDBGet(db, "nosuch", &share) == -1 &&
                                KLIBCErrGet() == KLIBC_ERR_SHARE_NOT_FOUND;
          _exit(complete && KORRShareDBClose(db) == 0 ? 0 : 1);
        }
        // The first stays stopped until the second has opened or waits.
        EXPECT_TRUE(
            korr::testing::Eventually([&] { return HasEnded(second) || WaitsForFlock(second); }));
      });
  EXPECT_EQ(first, 0);
  ASSERT_GT(second, 0) << "the build file was never made";
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_FALSE(korr::testing::PathExists("/usr/korr/etc/__db.korrshare.db"));
  db_.reset(KORRShareDBOpen());
  ASSERT_TRUE(db_);
  EXPECT_TRUE(Get("Docs"));
}

}  // namespace
