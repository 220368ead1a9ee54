// Uploads read as hostile: the working folder of an import task in "/tmp",
// the key file and the store of the unpacked backup, what the archive
// unpacks to, and the scratch folders that killed runs left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/import_task_mgr.h"
#include "confbkp_test_util.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"
#include "platform/call_log.h"
#include "taskmgr/taskmgr.h"

namespace {

using confbkp_test::Handle;
using confbkp_test::kAccountSchema;
using confbkp_test::RunOutput;
using KORR::Backup::ImportTaskMgr;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

class HostileUpload : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
  }

  static void Run(const std::vector<std::string> &argv) {
    int status = -1;
    std::string output = RunOutput(argv, &status);
    ASSERT_EQ(status, 0) << argv[0] << ": " << output;
  }
  static void Sqlite(const std::string &db, const std::string &sql) {
    Run({"/usr/bin/sqlite3", db, sql});
  }
  // "/tmp/src/<name>/ConfigBkp" of format 4 with an empty account store,
  // packed into "/tmp/src/<name>.bvs" once `shape` changed it.
  template <typename Shape>
  static std::string Backup(const std::string &name, Shape shape) {
    std::string folder = "/tmp/src/" + name + "/ConfigBkp";
    MakeDirs(folder);
    Sqlite(folder + "/_Korr_ConfBkp.db", kAccountSchema);
    WriteFile(folder + "/config_info", "backup_time=\"1700000000\"\nconf_version=\"4\"\n");
    shape(folder);
    std::string archive = "/tmp/src/" + name + ".bvs";
    Run({"/bin/tar", "-S", "-czf", archive, "-C", "/tmp/src/" + name, "ConfigBkp"});
    return archive;
  }
  static std::string Backup(const std::string &name) {
    return Backup(name, [](const std::string &) {});
  }
  static std::string Root(const std::string &id) {
    KXM::Task task(ImportTaskMgr::kOwner, id);
    return task.getStringProperty("root", "");
  }
};

// No volume gives room, so the working folder goes to "/tmp": a "confbkp"
// that root did not make for itself there is never used, nor does it stop
// the upload: root's own private folder takes its place, and nothing is
// written through a planted link.
TEST_F(HostileUpload, WorkingFolderPlantedInTmpIsReplaced) {
  std::string archive = Backup("v4");
  WriteFile(korr::platform::FailMarkerPath("KORRShareTmpPathGet"), "");
  MakeDirs("/tmp/her");
  struct Case {
    const char *name;
    std::function<void()> plant;
  } cases[] = {
      {"a user's folder",
       [] {
         WriteFile("/tmp/confbkp/hers", "planted");
         ASSERT_EQ(chown("/tmp/confbkp", 1000, 1000), 0);
         ASSERT_EQ(chmod("/tmp/confbkp", 0700), 0);
       }},
      {"a link to a user's folder", [] { ASSERT_EQ(symlink("/tmp/her", "/tmp/confbkp"), 0); }},
      {"root's folder open to all",
       [] {
         MakeDirs("/tmp/confbkp");
         ASSERT_EQ(chmod("/tmp/confbkp", 0777), 0);
       }},
      {"a file", [] { WriteFile("/tmp/confbkp", "planted"); }},
      {"nothing", [] {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    std::string id;
    ASSERT_EQ(ImportTaskMgr::taskCreate(archive, id), 0);
    EXPECT_EQ(Root(id), "/tmp/confbkp/" + id);
    struct stat status {};
    ASSERT_EQ(lstat("/tmp/confbkp", &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(ListDir("/tmp/confbkp"), std::vector<std::string>{id});
    EXPECT_EQ(ListDir("/tmp/her"), std::vector<std::string>{});
    // Nothing of the swap stays beside it.
    for (const std::string &name : ListDir("/tmp"))
      EXPECT_EQ(name.find(".confbkp"), std::string::npos) << name;
    EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
    korr::testing::RemoveTree("/tmp/confbkp");
  }
}

// A key file that is not a regular file of the archive is never read: a
// link to a file elsewhere, or a FIFO that would hold the upload for ever.
TEST_F(HostileUpload, KeyFileThatIsNoRegularFileIsUnknown) {
  WriteFile("/etc/other_info", "conf_version=\"4\"\n");
  std::string linked = Backup("linked", [](const std::string &folder) {
    unlink((folder + "/config_info").c_str());
    ASSERT_EQ(symlink("/etc/other_info", (folder + "/config_info").c_str()), 0);
  });
  std::string fifo = Backup("fifo", [](const std::string &folder) {
    unlink((folder + "/config_info").c_str());
    ASSERT_EQ(mkfifo((folder + "/config_info").c_str(), 0600), 0);
  });
  for (const std::string &archive : {linked, fifo}) {
    SCOPED_TRACE(archive);
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate(archive, id), -1);
    std::string version;
    ImportTaskMgr::taskVersionGet(id.c_str(), version);
    EXPECT_EQ(version, "confbkp_unknown");
    ImportTaskMgr::taskRemove(id);
  }
}

// The store is taken only as what the archive holds: never through a link,
// never with a view or a trigger, and within the caps of one value and of
// one result.
TEST_F(HostileUpload, StoreIsReadAsHostile) {
  Sqlite("/etc/secret.db", std::string(kAccountSchema) +
                               "INSERT INTO confbkp_user_tb (name, uid) VALUES ('root', 0);");
  ASSERT_EQ(chmod("/etc/secret.db", 0600), 0);
  const std::string rows =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
      "WHERE x < 262145) INSERT INTO confbkp_group_tb SELECT 'g' || x, x, "
      "'' FROM n;";
  struct Case {
    const char *name;
    std::string sql;
    bool refused;       // the store is not opened at all
    const char *query;  // else this query fails
  } cases[] = {
      {"a view in place of the user table",
       "DROP TABLE confbkp_user_tb; CREATE VIEW confbkp_user_tb AS SELECT 'eve' AS name, 0 AS "
       "uid;",
       true, nullptr},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON confbkp_group_tb BEGIN SELECT 1; END;", true,
       nullptr},
      {"more rows than one result may hold", rows, false, "SELECT * FROM confbkp_group_tb;"},
      {"a value above its cap",
       "INSERT INTO confbkp_group_tb VALUES (hex(zeroblob(600000)), 1, '');", false,
       "SELECT * FROM confbkp_group_tb;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeDirs("/tmp/store");
    unlink("/tmp/store/_Korr_ConfBkp.db");
    Sqlite("/tmp/store/_Korr_ConfBkp.db", std::string(kAccountSchema) + c.sql);
    Handle handle(ConfBkpAllocV3("/tmp/store", nullptr, 0));
    ASSERT_NE(handle, nullptr);
    if (c.refused) {
      EXPECT_NE(handle->openRet, 0);
      EXPECT_EQ(handle->db, nullptr);
      continue;
    }
    ASSERT_EQ(handle->openRet, 0);
    ConfBkpDBResultSet result{};
    EXPECT_EQ(ConfBkpDBQuery(handle.get(), c.query, &result), -1);
    ConfBkpDBResultFree(result.table);
  }

  unlink("/tmp/store/_Korr_ConfBkp.db");
  ASSERT_EQ(symlink("/etc/secret.db", "/tmp/store/_Korr_ConfBkp.db"), 0);
  std::string secret = ReadFile("/etc/secret.db");
  Handle handle(ConfBkpAllocV3("/tmp/store", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle->openRet, 0);
  EXPECT_EQ(handle->db, nullptr);
  handle.reset();
  EXPECT_EQ(ReadFile("/etc/secret.db"), secret);
}

// What an archive unpacks to is known from its listing before anything is
// unpacked: beyond the cap, or beyond the room of the working folder's
// volume (64 MiB here), it is refused and nothing of it is written.
TEST_F(HostileUpload, ArchiveThatUnpacksToTooMuchIsRefused) {
  for (const char *size : {"300M", "48M"}) {
    SCOPED_TRACE(size);
    std::string archive = Backup(std::string("big") + size, [&](const std::string &folder) {
      Run({"/usr/bin/truncate", "-s", size, folder + "/zeros"});
    });
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate(archive, id), -1);
    ImportTaskMgr::taskRemove(id);
    EXPECT_EQ(ListDir("/volume1/@tmp/confbkp"), std::vector<std::string>{});
  }
  std::string id;
  EXPECT_EQ(ImportTaskMgr::taskCreate(Backup("small"), id), 0);
  EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
}

// Each cap of the listing refuses on its own: the volume (1 GiB) has room
// for what any of these archives unpacks to, so the free-space check lets
// them all pass. The members' sizes beyond the byte cap; a few members
// whose names imply more folders than the entry cap allows (tar makes
// every missing folder of a name); a name longer than a path may be, and a
// component longer than a file name may be.
class UnpackCaps : public HostileUpload {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1, "1G");
  }
  // A format 4 backup with the empty files `members` added to it.
  static std::string WithMembers(const std::string &name, const std::vector<std::string> &members) {
    std::string archive = Backup(name);
    std::string list;
    for (const std::string &member : members)
      list += member + "\n";
    WriteFile("/tmp/src/" + name + ".members", list);
    static constexpr char kPack[] =
        "import sys, tarfile\n"
        "out, src, names = sys.argv[1:4]\n"
        "with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT) as tar:\n"
        "    tar.add(src + '/ConfigBkp', arcname='ConfigBkp')\n"
        "    for member in open(names).read().split('\\n'):\n"
        "        if member:\n"
        "            tar.addfile(tarfile.TarInfo(member))\n";
    Run({"/usr/bin/python3", "-c", kPack, archive, "/tmp/src/" + name,
         "/tmp/src/" + name + ".members"});
    return archive;
  }

  // The upload of `archive` is refused over a cap: an unknown version, the
  // cap's log line, and no scratch folder left.
  static void ExpectRefusedOverACap(const std::string &archive) {
    SyslogListener log;
    std::string id;
    EXPECT_EQ(ImportTaskMgr::taskCreate(archive, id), -1);
    std::string version;
    ImportTaskMgr::taskVersionGet(id.c_str(), version);
    EXPECT_EQ(version, "confbkp_unknown");
    EXPECT_TRUE(log.Contains("unpacks to more than"));
    ImportTaskMgr::taskRemove(id);
    EXPECT_EQ(ListDir("/volume1/@tmp/confbkp"), std::vector<std::string>{});
  }
};

TEST_F(UnpackCaps, EachCapRefusesOnItsOwn) {
  std::vector<std::string> deep;
  for (int i = 0; i < 5; ++i) {
    std::string member = "ConfigBkp/d" + std::to_string(i) + "/";
    for (int level = 0; level < 2030; ++level)
      member += "a/";
    deep.push_back(member + "f");
  }
  std::string too_long = "ConfigBkp/p/";
  for (int level = 0; level < 2100; ++level)
    too_long += "b/";
  struct Case {
    const char *name;
    std::string archive;
  } cases[] = {
      {"bytes", Backup("bytes",
                       [](const std::string &folder) {
                         Run({"/usr/bin/truncate", "-s", "300M", folder + "/zeros"});
                       })},
      {"entries the names imply", WithMembers("implied", deep)},
      {"a name longer than a path", WithMembers("path", {too_long + "f"})},
      {"a component longer than a file name",
       WithMembers("component", {"ConfigBkp/" + std::string(300, 'n')})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusedOverACap(c.archive);
  }
  // Names that fit, folders shared between members counted once.
  std::vector<std::string> shared(deep.begin(), deep.begin() + 1);
  shared.push_back(deep[0] + "2");
  std::string id;
  EXPECT_EQ(ImportTaskMgr::taskCreate(WithMembers("fits", shared), id), 0);
  EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
}

// The caps are counted from the archive's own headers, so a name that a
// text listing reads wrongly hides nothing: a link whose own name holds
// " -> ", a hard link whose name holds " link to ", a member whose time
// prints as no date, each name followed by some 2,000 folders. Five of a
// kind, or of them all mixed, imply more entries than the cap: the upload
// is refused, and unpacking the archive makes nothing.
TEST_F(UnpackCaps, NamesThatATextListingMisreadsAreCounted) {
  using confbkp_test::ArchiveMember;
  auto folders = [](int i, const std::string &head) {
    std::string name = "ConfigBkp/d" + std::to_string(i) + head;
    for (int level = 0; level < 2030; ++level)
      name += "a/";
    return name;
  };
  auto link = [&](int i) { return ArchiveMember::Link(folders(i, " -> x/") + "l", "y"); };
  auto hardlink = [&](int i) {
    return ArchiveMember::HardLink(folders(i, " link to x/") + "h", "ConfigBkp/config_info");
  };
  auto undated = [&](int i) {
    ArchiveMember member = ArchiveMember::File(folders(i, "/") + " f");
    member.mtime = 1000000000000000000;
    return member;
  };
  const std::vector<ArchiveMember> head = {
      ArchiveMember::Folder("ConfigBkp/"),
      ArchiveMember::File("ConfigBkp/config_info",
                          "backup_time=\"1700000000\"\nconf_version=\"4\"\n"),
  };
  struct Case {
    const char *name;
    std::function<ArchiveMember(int)> member;
  } cases[] = {
      {"links named with \" -> \"", link},
      {"hard links named with \" link to \"", hardlink},
      {"times that print as no date", undated},
      {"all three", [&](int i) { return i < 2   ? link(i)
                                        : i < 4 ? hardlink(i)
                                                : undated(i); }},
  };
  MakeDirs("/tmp/src");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ArchiveMember> members = head;
    for (int i = 0; i < 5; ++i)
      members.push_back(c.member(i));
    confbkp_test::WriteArchive("/tmp/src/hidden.bvs", members);
    ExpectRefusedOverACap("/tmp/src/hidden.bvs");

    korr::testing::RemoveTree("/tmp/unpack");
    MakeDirs("/tmp/unpack");
    EXPECT_EQ(ConfBkpUntarDir("/tmp/src/hidden.bvs", "/tmp/unpack"), -1);
    EXPECT_EQ(ListDir("/tmp/unpack"), std::vector<std::string>{});
  }
  // Four of them fit, and unpack as named.
  std::vector<ArchiveMember> members = head;
  for (int i = 0; i < 4; ++i)
    members.push_back(i < 2 ? link(i) : i < 3 ? hardlink(i) : undated(i));
  confbkp_test::WriteArchive("/tmp/src/fits.bvs", members);
  korr::testing::RemoveTree("/tmp/unpack");
  MakeDirs("/tmp/unpack");
  ASSERT_EQ(ConfBkpUntarDir("/tmp/src/fits.bvs", "/tmp/unpack"), 0);
  struct stat status {};
  ASSERT_EQ(stat("/tmp/unpack/ConfigBkp/config_info", &status), 0);
  EXPECT_EQ(status.st_nlink, 2u);  // the hard link's name is too long for one path here
  char text[8] = {};
  EXPECT_EQ(readlink(("/tmp/unpack/" + link(0).name).c_str(), text, sizeof text - 1), 1);
  EXPECT_STREQ(text, "y");
  EXPECT_TRUE(PathExists("/tmp/unpack/" + undated(3).name));
}

// The next restore removes what killed backups and restores left: scratch
// folders no live process holds and no finished backup task names (its
// archive waits for the download). A killed backup's folder goes although
// its record names it. A link of a scratch name, another user's folder and
// the folders of live runs stay.
TEST_F(HostileUpload, ScratchFoldersOfKilledRunsGoWithTheNextRun) {
  for (const char *base : {"/volume1/@tmp", "/tmp"}) {
    WriteFile(std::string(base) + "/confbkp_Dead01/ConfigBkp/_Korr_ConfBkp.db", "hashes");
    WriteFile(std::string(base) + "/BKP_TEMP_Dead02/tempConfig.bvs", "archive");
  }
  ASSERT_EQ(chmod("/volume1/@tmp", 0700), 0);
  WriteFile("/volume1/@tmp/BKP_TEMP_Named1/tempConfig.bvs", "awaiting download");
  WriteFile("/volume1/@tmp/BKP_TEMP_Killed/tempConfig.bvs", "password hashes");
  {
    KXM::Task backup(ImportTaskMgr::kOwner, "confbkp_bkp_1");
    backup.setProperty("bvs_folder", "/volume1/@tmp/BKP_TEMP_Named1/");
    backup.finish(false);
    KXM::Task killed(ImportTaskMgr::kOwner, "confbkp_bkp_2");
    killed.setProperty("bvs_folder", "/volume1/@tmp/BKP_TEMP_Killed/");
  }
  WriteFile("/volume1/@tmp/BKP_TEMP_Live01/tempConfig.bvs", "in use");
  korr::testing::HoldingProcess live([] {
    int fd = open("/volume1/@tmp/BKP_TEMP_Live01", O_RDONLY | O_DIRECTORY);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(live.holding());
  WriteFile("/tmp/victim/file", "kept");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/BKP_TEMP_Link01"), 0);
  WriteFile("/tmp/confbkp_User01/file", "hers");
  ASSERT_EQ(chown("/tmp/confbkp_User01", 1000, 1000), 0);

  std::string id;
  ASSERT_EQ(ImportTaskMgr::taskCreate(Backup("v4"), id), 0);
  EXPECT_EQ(ListDir("/volume1/@tmp"),
            (std::vector<std::string>{"BKP_TEMP_Live01", "BKP_TEMP_Named1", "confbkp"}));
  for (const char *gone : {"/tmp/confbkp_Dead01", "/tmp/BKP_TEMP_Dead02"})
    EXPECT_FALSE(PathExists(gone)) << gone;
  for (const char *kept : {"/tmp/BKP_TEMP_Link01", "/tmp/confbkp_User01/file"})
    EXPECT_TRUE(PathExists(kept)) << kept;
  EXPECT_EQ(ReadFile("/tmp/victim/file"), "kept");
  EXPECT_EQ(ImportTaskMgr::taskRemove(id), 0);
}

}  // namespace
