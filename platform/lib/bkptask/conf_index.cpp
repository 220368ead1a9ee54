// The index of the configuration backups of a local target: the SQLite file
// "@app/_Korr_ConfbkpInfo.db" with the table "conf_file_info_tb" (filename,
// bkptime), one row per backup. The folder lies in a share, so the index is
// never opened there by path: it is copied by descriptor into a private
// scratch copy in the library's own folder, changed there (bound values, no
// triggers), and copied back under a temporary name that is renamed over the
// old one.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "local_destination.h"
#include "platform/json_store.h"

namespace KORR::Backup::internal {

namespace {

using korr::io::UniqueFd;

constexpr const char *kIndexName = "_Korr_ConfbkpInfo.db";
constexpr const char *kIndexTemp = ".Korr_ConfbkpInfo.db.new";
// The private scratch copy of an index, in the library's folder.
constexpr const char *kScratchName = ".confindex.XXXXXX";

bool CopyFd(int in, int out) {
  char block[65536];
  for (;;) {
    ssize_t n = korr::io::ReadSome(in, block, sizeof block);
    if (n == 0)
      return true;
    if (n < 0 || !korr::io::WriteAll(out, block, static_cast<size_t>(n), EIO))
      return false;
  }
}

bool Change(const std::string &path, const std::string &filename, int64_t time) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  int off = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &off);
  // The copy is scratch (the index is replaced whole by a rename): no
  // journal file beside it, which a kill would leave.
  bool ok = sqlite3_exec(db, "PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS conf_file_info_tb "
                          "(filename TEXT, bkptime TEXT)",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
  auto run = [&](const char *sql, bool with_time) {
    sqlite3_stmt *statement = nullptr;
    bool done =
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, filename.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        (!with_time || sqlite3_bind_text(statement, 2, std::to_string(time).c_str(), -1,
                                         SQLITE_TRANSIENT) == SQLITE_OK) &&
        sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return done;
  };
  ok = ok && run("DELETE FROM conf_file_info_tb WHERE filename = ?1", false);
  if (time >= 0)
    ok = ok && run("INSERT INTO conf_file_info_tb (filename, bkptime) VALUES (?1, ?2)", true);
  return sqlite3_close_v2(db) == SQLITE_OK && ok;
}

}  // namespace

bool ConfIndexChange(int target_fd, const std::string &filename, int64_t time) {
  return AtEdge(false, [&] {
    if (time >= 0 && mkdirat(target_fd, "@app", 0755) != 0 && errno != EEXIST)
      return false;
    UniqueFd app(openat(target_fd, "@app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!app.ok())
      return time < 0 && errno == ENOENT;
    // The scratch copy is a temporary copy in the library's own folder, made
    // and removed under its lock: a kill leaves it to the next run's sweep.
    korr::platform::JsonStore store;
    if (!store.Open(kStoreRoot, true, 0700))
      return false;
    StoreLock lock(store);
    UniqueFd root(open(kStoreRoot, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string scratch = kScratchName;
    UniqueFd scratch_fd(root.ok() ? korr::io::MakeTemporaryCopyAt(root.get(), scratch.data(),
                                                                  O_NOFOLLOW | O_CLOEXEC)
                                  : -1);
    if (!scratch_fd.ok())
      return false;
    const std::string copy = std::string(kStoreRoot) + "/" + scratch;
    bool ok = true;
    {
      UniqueFd in(korr::io::OpenRegularFileAt(app.get(), kIndexName));
      ok = !in.ok() ? errno == ENOENT : CopyFd(in.get(), scratch_fd.get());
      ok = close(scratch_fd.release()) == 0 && ok;
    }
    ok = ok && Change(copy, filename, time);
    if (ok) {
      unlinkat(app.get(), kIndexTemp, 0);
      UniqueFd in(openat(root.get(), scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd out(openat(app.get(), kIndexTemp,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      ok = in.ok() && out.ok() && CopyFd(in.get(), out.get()) && fsync(out.get()) == 0 &&
           close(out.release()) == 0 && renameat(app.get(), kIndexTemp, app.get(), kIndexName) == 0;
      if (!ok)
        unlinkat(app.get(), kIndexTemp, 0);
    }
    unlinkat(root.get(), scratch.c_str(), 0);
    if (!ok)
      syslog(LOG_ERR, "%s:%d configuration index of [%s] not changed", __FILE__, __LINE__,
             filename.c_str());
    return ok;
  });
}

}  // namespace KORR::Backup::internal
