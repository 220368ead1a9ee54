// The file-index queue: one text line per change, appended to the share's
// queue file for the file-index daemon. Every append holds an exclusive
// flock for its single write, with synchronous writes, so the daemon never
// reads half a record.
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/eadir.h"
#include "korr/error.h"
#include "korr/fileindex.h"
#include "korr/share.h"
#include "platform/clock.h"
#include "share_internal.h"

namespace {

using korr::accounts::SharePtr;

#define LOG(...) syslog(LOG_ERR, __VA_ARGS__)
#define HERE KLIBC_SOURCE_FILE, __LINE__

// Counts only failed opens that sleep; losing the creation race retries without using up an
// attempt.
constexpr int kAttempts = 16;
// A record's line, newline included, must be shorter than this.
constexpr size_t kRecordSize = 8192;
// Internal op codes that AddRecord picks for renames into or out of #recycle; FormatRecord writes
// them as "A:" and "D:".
constexpr int kOpRecycleIn = 3;
constexpr int kOpRecycleOut = 6;

// Matched as substrings anywhere in the path, so "/.DS_Store_old" is excluded too.
constexpr std::string_view kExcluded[] = {"/@xaDir", "/KORR@.fileindexdb", "/KORR@file_index_queue",
                                          "/.KORRPPSDB", "/.DS_Store"};

// The absolute form of a path: joined to the working folder when relative,
// canonical when it can be resolved.
bool Absolute(const char *path, std::string *out) {
  std::string joined;
  if (path[0] == '/') {
    joined = path;
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return false;
    }
    std::string_view relative = path;
    // Only one leading "./" is dropped; "../" and inner segments are left for realpath.
    if (relative.starts_with("./")) {
      relative.remove_prefix(2);
    }
    joined = std::string(cwd) + "/" + std::string(relative);
  }
  // realpath resolves links and ".."; a path that no longer exists, such as a deleted file, keeps
  // the joined, unresolved form.
  char *resolved = realpath(joined.c_str(), nullptr);
  if (resolved != nullptr) {
    *out = resolved;
    free(resolved);
  } else {
    *out = joined;
  }
  return true;
}

// "/volume<N>/..." or "/volumeGluster<N>/..." with something after the
// volume folder, outside every attribute and index file.
bool Indexable(const std::string &path) {
  std::string_view rest = path;
  // "/volumeGluster" is tested first because "/volume" is its prefix.
  if (rest.starts_with("/volumeGluster")) {
    rest.remove_prefix(std::strlen("/volumeGluster"));
  } else if (rest.starts_with("/volume")) {
    rest.remove_prefix(std::strlen("/volume"));
  } else {
    return false;
  }
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ++digits;
  }
  // Needs digits, a '/', and at least one more character. "/volume1/s" passes: rest "1/s" has 1
  // digit, and 2 < 3. "/volume1/" fails, since 2 >= 2.
  if (digits == 0 || digits + 1 >= rest.size() || rest[digits] != '/') {
    return false;
  }
  for (std::string_view excluded : kExcluded) {
    if (path.find(excluded) != std::string::npos) {
      return false;
    }
  }
  // A newline would split the record into two.
  return path.find('\n') == std::string::npos;
}

struct Located {
  std::string path;
  SharePtr share;
  std::string relative;
  bool in_recycle = false;
};

// Steps shared by both paths of a record: absolute, indexable, in an
// indexed share. False with the code recorded.
bool Locate(const char *path, Located *out) {
  // Absolute fails only when getcwd fails, and that failure is reported here as out of memory.
  if (!Absolute(path, &out->path)) {
    LOG("%s:%d Out of memory", HERE);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  if (!Indexable(out->path)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  KORRSHARE *share = nullptr;
  if (KORRShareGetByAttrStr(out->path.c_str(), KORR_SHARE_ATTR_PATH, &share) != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  out->share.reset(share);
  if (!(share->status & KORR_SHARE_FILEINDEX)) {
    KLIBC_ERR(KLIBC_ERR_HOME_SERVICE_OFF);
    return false;
  }
  // The share path and one slash are stripped. A path that does not start with the share path
  // stays absolute.
  std::string_view share_path = share->szPath;
  std::string_view relative = out->path;
  if (relative.starts_with(share_path)) {
    relative.remove_prefix(share_path.size());
    if (relative.starts_with('/')) {
      relative.remove_prefix(1);
    }
  }
  out->relative = relative;
  // Only an exact first component counts: "#recycle" and "#recycle/a" do, "#recycled/a" does not.
  out->in_recycle =
      relative.starts_with("#recycle") && (relative.size() == 8 || relative[8] == '/');
  return true;
}

// The line of a record, or false when the op has none or it does not fit
// the record size.
bool FormatRecord(int op, const std::string &path, const std::string &new_path, std::string *line) {
  // Example: a rename of "a/b" to "c" gives "N:a/b:c\n". A reindex gives "R:\n" with no path.
  switch (op) {
    case KORR_FINDEX_OP_ADD:
      *line = "a:" + path;
      break;
    case KORR_FINDEX_OP_DELETE:
      *line = "d:" + path;
      break;
    case kOpRecycleIn:
      *line = "A:" + path;
      break;
    case KORR_FINDEX_OP_RENAME:
      *line = "N:" + path + ":" + new_path;
      break;
    case KORR_FINDEX_OP_UPDATE:
      *line = "U:" + path;
      break;
    case kOpRecycleOut:
      *line = "D:" + path;
      break;
    case KORR_FINDEX_OP_REINDEX:
      *line = "R:";
      break;
    default:
      // An unknown op drops the record without setting an error code.
      return false;
  }
  *line += '\n';
  return true;
}

// True when the file holds a whole line "R:" (any case).
bool HoldsReindex(const std::string &path) {
  // A missing file reads as no lines, so it gives false.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() == 2 && (line[0] == 'R' || line[0] == 'r') && line[1] == ':') {
      return true;
    }
  }
  return false;
}

void WriteLocked(int fd, const std::string &line) {
  // If locking fails, nothing is written. The write under the exclusive lock is a single call, and
  // O_APPEND places it at the end.
  if (flock(fd, LOCK_EX) != 0) {
    LOG("%s:%d Failed to lock file. (%s)", HERE, std::strerror(errno));
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return;
  }
  ssize_t written = write(fd, line.data(), line.size());
  // A short write counts as failure, and the unlock is still attempted.
  if (written != static_cast<ssize_t>(line.size())) {
    LOG("%s:%d Failed to write data. (%s)", HERE, std::strerror(errno));
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
  }
  if (flock(fd, LOCK_UN) != 0) {
    LOG("%s:%d Failed to unlock file. (%s)", HERE, std::strerror(errno));
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
  }
}

void Append(const std::string &queue, int op, const std::string &line) {
  using std::chrono::seconds;
  std::string companion = queue + ".tmp";
  for (int attempt = 0; attempt < kAttempts;) {
    // A reindex is not queued twice. The check covers the queue and its ".tmp" companion and is
    // repeated on each pass.
    if (op == KORR_FINDEX_OP_REINDEX && (HoldsReindex(companion) || HoldsReindex(queue))) {
      return;
    }
    auto fd =
        korr::io::MakeFd(open(queue.c_str(), O_RDWR | O_APPEND | O_SYNC | O_NOFOLLOW | O_CLOEXEC));
    if (*fd < 0 && errno == ENOENT) {
      fd = korr::io::MakeFd(
          open(queue.c_str(), O_RDWR | O_CREAT | O_EXCL | O_SYNC | O_CLOEXEC, 0644));
      if (*fd < 0 && errno == EEXIST) {
        // The retry reopens the file that the other writer created through the first open.
        continue;  // another writer made it first
      }
      if (*fd < 0) {
        LOG("%s:%d Failed to open %s (%s).", HERE, queue.c_str(), std::strerror(errno));
        ++attempt;
        korr::platform::SleepFor(seconds(1));
        continue;
      }
    } else if (*fd < 0) {
      // Only EACCES is retried, after a one-second sleep; every other open error ends the append.
      if (errno != EACCES) {
        KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
        return;
      }
      ++attempt;
      korr::platform::SleepFor(seconds(1));
      continue;
    }
    WriteLocked(*fd, line);
    return;
  }
  KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
}

void AddRecord(const char *szPath, const char *szNewPath, int op) {
  if (!KORRIndexFIndexIsSupported()) {
    KLIBC_ERR(KLIBC_ERR_INDEX_REQUEST);
    return;
  }
  // A rename needs both paths; other ops ignore szNewPath.
  if (szPath == nullptr || (op == KORR_FINDEX_OP_RENAME && szNewPath == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return;
  }
  Located from;
  if (!Locate(szPath, &from)) {
    return;
  }
  std::string new_relative;
  if (op == KORR_FINDEX_OP_RENAME) {
    Located to;
    if (!Locate(szNewPath, &to)) {
      return;
    }
    // A rename from one place in #recycle to another is refused.
    if (from.in_recycle && to.in_recycle) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return;
    }
    // Into the recycle bin, the record carries the old path. Out of it, the record carries the new
    // path: "#recycle/x" renamed to "docs/x" gives "D:docs/x".
    if (to.in_recycle) {
      op = kOpRecycleIn;
    } else if (from.in_recycle) {
      op = kOpRecycleOut;
      from.relative = to.relative;
    } else {
      new_relative = to.relative;
    }
  } else if (from.in_recycle) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return;
  }
  std::string line;
  if (!FormatRecord(op, from.relative, new_relative, &line)) {
    return;
  }
  // A record that does not fit is refused here, not cut short.
  if (line.size() >= kRecordSize) {
    // Cut, the record would name another file.
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return;
  }
  char queue[4096];
  if (KORREAPathGet(0, from.share->szPath, KORR_FINDEX_QUEUE_NAME, queue, sizeof queue,
                    KORR_EA_KIND_XADIR) != 0) {
    return;
  }
  // The append runs with effective uid 0. If raising fails, it is logged and the append is tried
  // as the caller.
  uid_t user = geteuid();
  if (user != 0 && seteuid(0) != 0) {
    LOG("%s:%d Fail to seteuid(0) %m", HERE);
  }
  Append(queue, op, line);
  // The caller's uid is restored only if the effective uid actually changed.
  if (user != 0 && geteuid() != user && seteuid(user) != 0) {
    LOG("%s:%d Fail to seteuid(%u). %m", HERE, user);
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
  }
}

}  // namespace

extern "C" void KORRIndexFIndexAdd(const char *szPath, const char *szNewPath, int op) {
  // The public entry returns nothing; failures show only through the recorded error code.
  korr::io::AtBoundary(0, [&] {
    AddRecord(szPath, szNewPath, op);
    return 0;
  });
}
