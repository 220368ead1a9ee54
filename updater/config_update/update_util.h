// Small helpers shared by the update routines: the log line with its source
// place, and a line-by-line rewrite of a text file through the SDK's
// copy-and-rename step (owner, group and mode kept, the copy synced before
// the rename), which leaves the file untouched when nothing changed.
#ifndef UPDATER_UPDATE_UTIL_H
#define UPDATER_UPDATE_UTIL_H

#include <korr/error.h>
#include <syslog.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <utility>

#include "file_rewrite.h"
#include "update_log.h"

namespace korr::updater {

enum class RewriteResult { kFailed, kUnchanged, kChanged };

// Hands every line of the file (with its newline, when it has one) to edit,
// which appends the new text of the line to *out and returns false to stop
// on a failure (the file is then left as it was). The file is replaced only
// when the new text differs from the old. Opening failures: kFailed with
// errno set; `missing_ok` turns a missing file into kUnchanged.
template <typename Edit>
RewriteResult RewriteLines(const char *path, Edit &&edit, bool missing_ok = false) {
  return korr::core::Guarded(RewriteResult::kFailed, [&] {
    korr::core::FilePtr source = korr::core::OpenForReading(path);
    if (!source) {
      if (missing_ok && errno == ENOENT)
        return RewriteResult::kUnchanged;
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return RewriteResult::kFailed;
    }
    korr::core::FileRewrite rewrite(path);
    if (!rewrite.Begin(std::move(source)))
      return RewriteResult::kFailed;
    bool changed = false;
    std::string out;
    bool edited = rewrite.CopyLines([&](std::string_view line) {
      out.clear();
      if (!edit(line, &out))
        return false;
      changed = changed || out != line;
      return rewrite.Write(out);
    });
    if (!edited)
      return RewriteResult::kFailed;
    if (!changed)
      return RewriteResult::kUnchanged;
    return rewrite.Commit() ? RewriteResult::kChanged : RewriteResult::kFailed;
  });
}

}  // namespace korr::updater

#endif  // UPDATER_UPDATE_UTIL_H
