// Versions of image repositories, the transfer agent's paths and the small
// SQLite reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"
#include "local_destination.h"
#include "local_volume_fixture.h"
#include "version_lock.h"

namespace {

using namespace KORR::Backup;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr const char *kTarget = "/volume1/@img_bkp_repo/pc";

class VersionsTest : public LocalVolumeTest {
 protected:
  void TearDown() override {
    SetFaults(Json::Value());
    LocalVolumeTest::TearDown();
  }

  // An image repository on /volume1 with the target "pc".
  Repository ImageRepository() {
    MountVolume();
    return MakeImageRepository();
  }
  // A local repository on the share "backup" of the mounted /volume1 with
  // the target "unit".
  static Repository LocalRepository() {
    Repository local;
    EXPECT_TRUE(local.setTransferType(Repository::SZV_TRANS_LOCAL));
    EXPECT_TRUE(local.setTargetType(Repository::SZV_TARGET_SHARE));
    local.setName("local");
    local.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    local.setOption(Repository::SZK_REMOTE_SHARE, "backup");
    EXPECT_TRUE(local.save());
    EXPECT_TRUE(TargetManager::factory(local)->createTarget("unit", TargetInfo{}));
    return local;
  }
  // The rows of the configuration index of a local target.
  static std::string IndexRows(const std::string &target) {
    SmallSqliteDb db;
    SmallSqliteTable rows;
    std::string names;
    EXPECT_TRUE(db.open(target + "/@app/_Korr_ConfbkpInfo.db") &&
                db.getTable(rows, "SELECT filename FROM conf_file_info_tb ORDER BY filename;"));
    for (size_t row = 0; row < rows.getRowCount(); ++row)
      names += (names.empty() ? "" : ",") + rows.getValue(row, "filename");
    return names;
  }
  static void Version(const std::string &id, int time, int status,
                      const std::string &modify = "0") {
    WriteFile(std::string(kTarget) + "/" + id + "/version.json",
              R"({"time":)" + std::to_string(time) + R"(,"status":)" + std::to_string(status) +
                  R"(,"modify":)" + modify + "}");
  }
  static std::string Ids(const std::list<VersionInfo> &versions) {
    std::string ids;
    for (const auto &version : versions)
      ids += (ids.empty() ? "" : ",") + version.versionId;
    return ids;
  }
};

TEST_F(VersionsTest, ListOptionsFilterSortAndPage) {
  Repository repository = ImageRepository();
  // Ids do not follow the times, so the two sort fields differ.
  Version("a", 100, kVersionSuccess);
  Version("b", 300, kVersionFailed);
  Version("c", 200, kVersionSuccess);
  Version("d", 400, kVersionSuccess);
  Version("e", 500, kVersionPartial);
  Version("f", 200, kVersionSuccess);  // the same time as "c": ids decide
  auto manager = VersionManager::factory(repository, "pc");
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->isValid());
  struct Case {
    ListOption option;
    const char *ids;
    int total;
  } cases[] = {
      {{}, "e,d,b,f,c,a", 6},
      {{.sortDirection = 1}, "a,c,f,b,d,e", 6},
      {{.sortDirection = 7}, "e,d,b,f,c,a", 6},
      {{.sortField = 1, .sortDirection = 1}, "a,b,c,d,e,f", 6},
      {{.sortField = 1}, "f,e,d,c,b,a", 6},
      {{.offset = 2, .limit = 2}, "b,f", 6},
      {{.offset = -3, .limit = 1}, "e", 6},
      {{.offset = 6}, "", 6},
      {{.offset = 99, .limit = 5}, "", 6},
      {{.limit = 0}, "", 6},
      {{.timeTo = 300, .timeFrom = 200}, "b,f,c", 3},  // both ends included
      {{.timeTo = -1, .timeFrom = 400}, "e,d", 2},     // -1: no upper bound
      {{.timeTo = 199, .timeFrom = 101}, "", 0},
      {{.successOnly = 1}, "d,f,c,a", 4},
      {{.offset = 1,
        .limit = 1,
        .sortDirection = 1,
        .timeTo = 400,
        .timeFrom = 150,
        .successOnly = 1},
       "f",
       3},
  };
  for (const auto &c : cases) {
    const ListOption &o = c.option;
    SCOPED_TRACE(std::to_string(o.offset) + " " + std::to_string(o.limit) + " " +
                 std::to_string(o.sortField) + " " + std::to_string(o.sortDirection) + " " +
                 std::to_string(o.timeTo) + " " + std::to_string(o.timeFrom) + " " +
                 std::to_string(o.successOnly));
    std::list<VersionInfo> versions;
    int total = -1;
    ASSERT_TRUE(manager->listVersions(c.option, versions, total));
    EXPECT_EQ(Ids(versions), c.ids);
    EXPECT_EQ(total, c.total);
  }
  VersionSummaryInfo summary;
  ASSERT_TRUE(manager->getSummary(summary));
  EXPECT_EQ(summary.versionCount, 6);
  EXPECT_EQ(summary.startTime, 100);
  EXPECT_EQ(summary.endTime, 500);
}

TEST_F(VersionsTest, VersionsByStringId) {
  Repository repository = ImageRepository();
  Version("20261201-010000", 1796086800, 9, "9007199254740993");  // 2^53 + 1
  auto manager = VersionManager::factory(repository, "pc");
  VersionInfo version;
  ASSERT_TRUE(manager->getVersion("20261201-010000", version));
  EXPECT_EQ(version.modify, 9007199254740993ull);
  EXPECT_EQ(version.status, 9);  // passed on as it is
  EXPECT_EQ(version.time, 1796086800);
  // A link to a version, and a version whose manifest is a link or a
  // FIFO, are no versions.
  ASSERT_EQ(symlink("20261201-010000", (std::string(kTarget) + "/alias").c_str()), 0);
  MakeDirs(std::string(kTarget) + "/linked");
  ASSERT_EQ(symlink("../20261201-010000/version.json",
                    (std::string(kTarget) + "/linked/version.json").c_str()),
            0);
  MakeDirs(std::string(kTarget) + "/fifo");
  ASSERT_EQ(mkfifo((std::string(kTarget) + "/fifo/version.json").c_str(), 0644), 0);
  std::list<VersionInfo> all;
  int total = 0;
  ASSERT_TRUE(manager->listVersions(ListOption{}, all, total));
  EXPECT_EQ(total, 1);
  std::string text;
  for (const char *unknown :
       {"nosuch", "", ".", "..", "../pc", "a/b", ".hidden", "alias", "linked", "fifo"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(manager->getVersion(unknown, version));
    EXPECT_EQ(manager->getError(text), kErrNoVersion);
  }
  // A target that does not exist is not valid; its calls fail.
  auto none = VersionManager::factory(repository, "gone");
  EXPECT_FALSE(none->isValid());
  VersionSummaryInfo summary;
  EXPECT_FALSE(none->getSummary(summary));
  EXPECT_EQ(none->getError(text), kErrNoTarget);

  // Any operation fails on demand with a chosen number.
  Json::Value faults;
  faults["getVersion"]["error"] = 9;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(manager->getVersion("20261201-010000", version));
  EXPECT_EQ(manager->getError(text), 9);
}

TEST_F(VersionsTest, DeleteSharesAndBrowse) {
  Repository repository = ImageRepository();
  Version("v1", 100, kVersionSuccess);
  Version("v2", 200, kVersionSuccess);
  WriteFile(std::string(kTarget) + "/v1/docs/a.txt", "aa");
  WriteFile(std::string(kTarget) + "/v1/docs/sub/b.txt", "b");
  WriteFile(std::string(kTarget) + "/v1/photo/p.jpg", "p");
  // A file of 5 GiB (sparse): its whole size is reported.
  {
    int fd = open((std::string(kTarget) + "/v1/docs/big.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
    close(fd);
  }
  auto manager = VersionManager::factory(repository, "pc");
  std::list<std::string> shares;
  ASSERT_TRUE(manager->listShares("v1", shares));
  EXPECT_EQ(shares, (std::list<std::string>{"docs", "photo"}));
  std::string text;
  EXPECT_FALSE(manager->listShares("v3", shares));
  EXPECT_EQ(manager->getError(text), kErrNoVersion);
  Json::Value faults;
  faults["listShares"]["error"] = 9;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(manager->listShares("v1", shares));
  EXPECT_EQ(manager->getError(text), 9);
  ASSERT_TRUE(SetFaults(Json::Value()));

  std::list<BrowseInfo> entries;
  for (const char *path : {"/docs", "docs", "docs/", "/docs/./"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(manager->listFolder("v1", path, entries));
    ASSERT_EQ(entries.size(), 3u);
    auto it = entries.begin();
    EXPECT_EQ(it->name, "a.txt");
    EXPECT_EQ(it->size, 2u);
    EXPECT_FALSE(it->isDir);
    ++it;
    EXPECT_EQ(it->name, "big.img");
    EXPECT_EQ(it->size, 5ull << 30);
    ++it;
    EXPECT_EQ(it->name, "sub");
    EXPECT_TRUE(it->isDir);
  }
  // The top lists the shares, not the manifest.
  ASSERT_TRUE(manager->listFolder("v1", "/", entries));
  EXPECT_EQ(entries.size(), 2u);
  for (const char *bad : {"../", "/docs/../..", "/../v2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(manager->listFolder("v1", bad, entries));
    EXPECT_EQ(manager->getError(text), kErrBadParam);
  }
  EXPECT_FALSE(manager->listFolder("v1", "/nosuch", entries));
  EXPECT_FALSE(manager->listFolder("v1", "/docs/a.txt", entries));

  // An unknown id fails the call; the known one is deleted all the same.
  EXPECT_FALSE(manager->deleteVersions({"nosuch", "v2"}));
  EXPECT_EQ(manager->getError(text), kErrNoVersion);
  EXPECT_FALSE(PathExists(std::string(kTarget) + "/v2"));
  ASSERT_TRUE(manager->deleteVersions({"v1"}));
  EXPECT_FALSE(PathExists(std::string(kTarget) + "/v1"));
  EXPECT_TRUE(PathExists(std::string(kTarget) + "/target.json"));
}

// A version a restore holds (opened as the restore tools open theirs) is
// not deleted: the delete answers kErrBusy, logs it and leaves the version
// as it was, and the other versions asked for go; a second restore of it
// goes along, and once the restores end it deletes. A version a delete
// holds is not opened for a restore, nor a folder a delete has removed.
TEST_F(VersionsTest, AVersionBeingRestoredIsNotDeleted) {
  Repository repository = ImageRepository();
  Version("v1", 100, kVersionSuccess);
  Version("v2", 200, kVersionSuccess);
  const std::string v1 = std::string(kTarget) + "/v1";
  WriteFile(v1 + "/docs/a.txt", "aa");
  WriteFile(v1 + "/docs/sub/b.txt", "b");
  auto state = [&] {
    return korr::testing::RunOutput({"/usr/bin/find", v1, "-printf", "%P %y %m %s %T@\n"}) +
           korr::testing::RunOutput(
               {"/usr/bin/find", v1, "-type", "f", "-exec", "/usr/bin/md5sum", "{}", "+"});
  };
  const std::string before = state();
  korr::io::UniqueFd target(open(kTarget, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(target.ok());
  auto open_for_restore = [&](const char *id) {
    VersionInfo info;
    return korr::io::UniqueFd(internal::OpenTrustedVersion(target.get(), "pc", id, info));
  };
  auto manager = VersionManager::factory(repository, "pc");
  korr::testing::SyslogListener log;
  std::string text;
  {
    korr::io::UniqueFd restore = open_for_restore("v1");
    ASSERT_TRUE(restore.ok());
    EXPECT_FALSE(manager->deleteVersions({"v1", "v2"}));
    EXPECT_EQ(manager->getError(text), kErrBusy);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(PathExists(std::string(kTarget) + "/v2"));
    EXPECT_TRUE(log.Contains("version [v1] of [pc] not removed: a restore reads it"));
    EXPECT_TRUE(open_for_restore("v1").ok());
  }

  korr::io::UniqueFd deleting(open(v1.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(deleting.ok());
  ASSERT_TRUE(internal::LockVersionAlone(deleting.get()));
  errno = 0;
  EXPECT_FALSE(open_for_restore("v1").ok());
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(log.Contains("version [v1] of [pc] is not restored: it is being deleted"));
  deleting.reset();

  // Opened before the delete, locked after it.
  korr::io::UniqueFd late(open(v1.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(manager->deleteVersions({"v1"}));
  EXPECT_FALSE(PathExists(v1));
  EXPECT_FALSE(internal::LockVersionShared(late.get()));
  EXPECT_EQ(errno, ENOENT);
}

// What a cut-off delete left (the version out of the list under its
// hidden name, part of it removed) is no version: it is not listed, read
// or restored. A live delete's hidden folder is left to it, and a read or
// delete of that version answers busy; otherwise the next read, list or
// delete of the target finishes it, and a delete of the version answers
// success once it is gone. A local target's configuration backup whose
// version folder is gone goes with its row at the next list.
TEST_F(VersionsTest, ACutOffDeleteIsFinishedByTheNextCall) {
  Repository repository = ImageRepository();
  const std::string target = kTarget;
  for (const char *id : {"v1", "v2", "v3"}) {
    Version(id, 100, kVersionSuccess);
    WriteFile(target + "/" + id + "/docs/a.txt", "aa");
  }
  // Cut off after the rename and part of the removal.
  auto cut_off = [&](const char *id) {
    const std::string hidden = target + "/.deleting." + id;
    ASSERT_EQ(rename((target + "/" + id).c_str(), hidden.c_str()), 0);
    ASSERT_EQ(unlink((hidden + "/version.json").c_str()), 0);
  };
  ASSERT_NO_FATAL_FAILURE(cut_off("v1"));
  ASSERT_NO_FATAL_FAILURE(cut_off("v2"));
  auto manager = VersionManager::factory(repository, "pc");
  korr::io::UniqueFd target_fd(open(kTarget, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(target_fd.ok());
  VersionInfo info;
  EXPECT_FALSE(
      korr::io::UniqueFd(internal::OpenTrustedVersion(target_fd.get(), "pc", "v1", info)).ok());

  // A live delete holds v2.
  korr::io::UniqueFd live(
      open((target + "/.deleting.v2").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(internal::LockVersionAlone(live.get()));
  std::string text;
  EXPECT_FALSE(manager->getVersion("v2", info));
  EXPECT_EQ(manager->getError(text), kErrBusy);
  EXPECT_FALSE(manager->deleteVersions({"v2"}));
  EXPECT_EQ(manager->getError(text), kErrBusy);
  // The read of v1 finishes its delete: then it is unknown.
  EXPECT_FALSE(manager->getVersion("v1", info));
  EXPECT_EQ(manager->getError(text), kErrNoVersion);
  EXPECT_FALSE(PathExists(target + "/.deleting.v1"));
  std::list<VersionInfo> versions;
  int total = 0;
  ASSERT_TRUE(manager->listVersions(ListOption(), versions, total));
  EXPECT_EQ(Ids(versions), "v3");
  EXPECT_TRUE(PathExists(target + "/.deleting.v2"));
  live.reset();
  // A second delete of v2 finishes it and answers success.
  EXPECT_TRUE(manager->deleteVersions({"v2"}));
  EXPECT_FALSE(PathExists(target + "/.deleting.v2"));
  EXPECT_TRUE(PathExists(target + "/v3/docs/a.txt"));
  ASSERT_NO_FATAL_FAILURE(cut_off("v3"));
  ASSERT_TRUE(manager->listVersions(ListOption(), versions, total));
  EXPECT_EQ(total, 0);
  EXPECT_EQ(korr::testing::ListDir(target), std::vector<std::string>{"target.json"});

  // A local target: a configuration backup and its row, without a version.
  Repository local = LocalRepository();
  ASSERT_FALSE(HasFailure());
  korr::io::UniqueFd unit(open("/volume1/backup/unit", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(unit.ok());
  const std::string kept = "20261201-010000", gone = "20261202-010000";
  WriteFile("/volume1/backup/unit/" + kept + "/version.json", R"({"time":100,"status":2})");
  for (const auto &id : {kept, gone}) {
    WriteFile("/volume1/backup/unit/@app/" + id, "configuration");
    ASSERT_TRUE(internal::ConfIndexChange(unit.get(), id, 100));
  }
  // Not of a version's name: never taken for a version's.
  WriteFile("/volume1/backup/unit/@app/configbackup.bvs", "configuration");
  auto locals = VersionManager::factory(local, "unit");
  ASSERT_TRUE(locals->listVersions(ListOption(), versions, total));
  EXPECT_EQ(Ids(versions), kept);
  EXPECT_EQ(korr::testing::ListDir("/volume1/backup/unit/@app"),
            (std::vector<std::string>{kept, "_Korr_ConfbkpInfo.db", "configbackup.bvs"}));
  SmallSqliteDb db;
  SmallSqliteTable rows;
  ASSERT_TRUE(db.open("/volume1/backup/unit/@app/_Korr_ConfbkpInfo.db"));
  ASSERT_TRUE(db.getTable(rows, "SELECT filename FROM conf_file_info_tb;"));
  ASSERT_EQ(rows.getRowCount(), 1u);
  EXPECT_EQ(rows.getValue(0, "filename"), kept);
}

TEST_F(VersionsTest, TransferAgentPathsAndJoin) {
  struct Join {
    const char *first, *second, *joined;
  } joins[] = {
      {"", "a", "a"},    {"a", "", "a"},          {"/", "a", "/a"}, {"a/", "/b", "a/b"},
      {"a", "b", "a/b"}, {"/x/y", "z", "/x/y/z"}, {"", "", ""},
  };
  for (const auto &j : joins)
    EXPECT_EQ(Path::join(j.first, j.second), j.joined) << j.first << " + " << j.second;

  Repository repository = ImageRepository();
  Version("v1", 100, kVersionSuccess);
  WriteFile(std::string(kTarget) + "/@app/configbackup.bvs", "x");
  auto agent = TransferAgent::factory(repository);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->isValid());
  ASSERT_TRUE(agent->setTransferOption(Task()));
  // Without a target id: paths from the repository's folder.
  EXPECT_TRUE(agent->fileExists("pc/@app/configbackup.bvs"));
  std::list<FileInfo> files;
  ASSERT_TRUE(agent->listDir("pc", files));
  ASSERT_EQ(files.size(), 3u);  // "@app", "target.json", "v1"
  EXPECT_EQ(files.front().getRpath(), "@app");
  EXPECT_EQ(files.front().getRelativePath(), "pc/@app");
  EXPECT_TRUE(files.front().isDirType());
  EXPECT_FALSE(agent->listDir("../", files));
  EXPECT_EQ(agent->getLastError(), kErrBadParam);
  // With one: paths from the target's folder (setting it fails on demand).
  Json::Value faults;
  faults["setTargetId"]["error"] = 9;
  ASSERT_TRUE(SetFaults(faults));
  EXPECT_FALSE(agent->setTargetId("pc"));
  EXPECT_EQ(agent->getLastError(), 9);
  ASSERT_TRUE(SetFaults(Json::Value()));
  ASSERT_TRUE(agent->setTargetId("pc"));
  ASSERT_TRUE(agent->listDir("", files));
  EXPECT_EQ(files.back().getRelativePath(), "v1");
  EXPECT_TRUE(agent->fileExists("@app/configbackup.bvs"));
}

// The SQLite reader over files a real sqlite3 wrote: rows as the peer
// reads them; SQL kept in the file (a trigger, a view under the table's
// name) runs nothing and changes nothing.
TEST_F(VersionsTest, SmallSqliteReadsUntrustedFiles) {
  auto sqlite = [](const std::string &db, const std::string &sql) {
    int status = -1;
    std::string out = korr::testing::RunOutput({"/usr/bin/sqlite3", db, sql}, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  sqlite(
      "/tmp/index.db",
      "CREATE TABLE conf_file_info_tb (filename TEXT, bkptime TEXT);"
      "INSERT INTO conf_file_info_tb VALUES ('a.dss', '200'), ('b.dss', 'soon'),"
      "('c.dss', '100');"
      "CREATE TABLE log (x TEXT);"
      "CREATE TRIGGER t AFTER INSERT ON conf_file_info_tb BEGIN INSERT INTO log VALUES(1); END;");
  const std::string before = ReadFile("/tmp/index.db");
  SmallSqliteDb db;
  ASSERT_TRUE(db.open("/tmp/index.db"));
  SmallSqliteTable table;
  ASSERT_TRUE(db.getTable(table, "SELECT filename, bkptime FROM %s ORDER BY bkptime %s;",
                          "conf_file_info_tb", "asc"));
  ASSERT_EQ(table.getRowCount(), 3u);
  EXPECT_EQ(table.getValue(0, "filename"), "c.dss");
  EXPECT_EQ(table.getValue(2, "bkptime"), "soon");
  EXPECT_EQ(table.getValue(0, "nosuch"), "");
  EXPECT_EQ(table.getValue(9, "filename"), "");
  // Read-only: nothing written, and no journal beside the file.
  EXPECT_FALSE(db.getTable(table, "INSERT INTO conf_file_info_tb VALUES ('x', '1');"));
  EXPECT_FALSE(db.getTable(table, "SELECT 1; DELETE FROM log;"));
  EXPECT_EQ(ReadFile("/tmp/index.db"), before);
  EXPECT_FALSE(PathExists("/tmp/index.db-journal"));
  EXPECT_FALSE(PathExists("/tmp/index.db-wal"));

  // A view under the table's name is refused, not run.
  sqlite("/tmp/view.db",
         "CREATE TABLE secret (filename TEXT, bkptime TEXT);"
         "INSERT INTO secret VALUES ('hidden', '1');"
         "CREATE VIEW conf_file_info_tb AS SELECT filename, bkptime FROM secret;");
  SmallSqliteDb view;
  ASSERT_TRUE(view.open("/tmp/view.db"));
  EXPECT_FALSE(view.getTable(table, "SELECT filename, bkptime FROM %s;", "conf_file_info_tb"));
  // Not a database, and no file at all.
  WriteFile("/tmp/junk.db", "this is not a database file, only text that claims to be one");
  SmallSqliteDb junk;
  EXPECT_FALSE(junk.open("/tmp/junk.db") &&
               junk.getTable(table, "SELECT filename FROM %s;", "conf_file_info_tb"));
  SmallSqliteDb none;
  EXPECT_FALSE(none.open("/tmp/none.db"));
  EXPECT_FALSE(PathExists("/tmp/none.db"));
}

}  // namespace

namespace {

// Deleting versions is how a full volume gets space back. With every call
// that needs space on the volume failing (ENOSPC), a local version's delete
// still frees the version's files, though the configuration index cannot be
// rewritten. On a volume full only until a delete frees something, the next
// delete rewrites the index and finishes what the first one left.
TEST_F(VersionsTest, ADeleteOnAFullVolumeFreesTheVersionsFiles) {
  using korr::testing::SystemCall;
  MountVolume();
  Repository local = LocalRepository();
  const std::string unit = "/volume1/backup/unit";
  const std::string first = "20261201-010000", second = "20261202-010000";
  {
    korr::io::UniqueFd target(open(unit.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(target.ok());
    for (const auto &id : {first, second}) {
      WriteFile(unit + "/" + id + "/version.json", R"({"time":100,"status":2})");
      WriteFile(unit + "/" + id + "/docs/a.txt", std::string(65536, 'a'));
      WriteFile(unit + "/@app/" + id, "configuration");
      ASSERT_TRUE(internal::ConfIndexChange(target.get(), id, 100));
    }
  }
  // The delete of `id` in a child, the volume full throughout, or only until
  // a file of a version taken out of the list is removed: its exit status.
  auto delete_when_full = [&](const std::string &id, bool until_freed) {
    bool freed = false;
    int refused = 0;
    const int status = korr::testing::TraceTreeInChild(
        [&] {
          auto manager = VersionManager::factory(local, "unit");
          return manager && manager->deleteVersions({id}) ? 0 : 1;
        },
        [&](pid_t pid, const SystemCall &call) {
          if (call.number == SYS_unlinkat && call.result == 0 &&
              korr::testing::ChangedPath(pid, call).find("/.deleting.") != std::string::npos)
            freed = true;
          return false;
        },
        [&](pid_t pid, const SystemCall &call) {
          if ((until_freed && freed) ||
              !korr::testing::SpaceNeededAt(pid, call).starts_with("/volume1/"))
            return 0;
          ++refused;
          return ENOSPC;
        });
    EXPECT_GT(refused, 0);
    return status;
  };

  // Full throughout: the delete fails, but nothing of the version's files
  // is left; its configuration backup and row stay, the index whole.
  EXPECT_EQ(delete_when_full(first, false), 1);
  EXPECT_FALSE(PathExists(unit + "/" + first));
  EXPECT_EQ(korr::testing::ListDir(unit + "/.deleting." + first), std::vector<std::string>{});
  EXPECT_TRUE(PathExists(unit + "/@app/" + first));
  EXPECT_EQ(IndexRows(unit), first + "," + second);

  // Full until the next delete frees its version's files: it succeeds, and
  // the first delete is finished too.
  EXPECT_EQ(delete_when_full(second, true), 0);
  EXPECT_EQ(korr::testing::ListDir(unit), (std::vector<std::string>{"@app", "target.json"}));
  EXPECT_EQ(korr::testing::ListDir(unit + "/@app"),
            std::vector<std::string>{"_Korr_ConfbkpInfo.db"});
  EXPECT_EQ(IndexRows(unit), "");
}

}  // namespace
