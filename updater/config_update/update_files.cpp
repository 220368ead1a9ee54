// Whole-file writes, line edits and copies for the settings update routines.
#include "update_files.h"

#include <fcntl.h>
#include <korr/encoding.h>
#include <korr/exec.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_rewrite.h"
#include "services/net_internal.h"
#include "services/service_internal.h"

namespace korr::updater {

bool IsRegularFile(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool IsDirectory(const char *path) {
  struct stat status {};
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// lstat is used so that a dangling link counts as present, and any stat error other than ENOENT
// (such as EACCES) also gives false.
bool IsMissing(const char *path) {
  struct stat status {};
  return lstat(path, &status) != 0 && errno == ENOENT;
}

int RunProgram(const std::vector<std::string> &argv) {
  std::vector<char *> vector;
  for (const std::string &argument : argv)
    vector.push_back(const_cast<char *>(argument.c_str()));
  // The pointers refer to the strings in argv and stay valid only while argv lives, and the null
  // entry ends the vector as exec-style calls require.
  vector.push_back(nullptr);
  return KLIBCExecv(vector[0], vector.data(), 1);
}

bool MakeFolders(const char *path) {
  if (IsDirectory(path))
    return true;
  if (RunProgram({"/bin/mkdir", "-p", path}) == 0)
    return true;
  KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
  return false;
}

bool WriteWholeFile(const char *path, std::string_view text, mode_t newMode) {
  return korr::core::Guarded(false, [&] {
    korr::core::FilePtr source = korr::core::OpenForReading(path);
    // Only ENOENT leads to creating a new file with newMode; any other open failure records an
    // error and writes nothing.
    if (!source) {
      if (errno != ENOENT) {
        KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
        return false;
      }
      return korr::services::ReplaceFile(path, text, newMode);
    }
    // An existing file is rewritten from its open source, so owner and mode come from the old file
    // and newMode is ignored.
    korr::core::FileRewrite rewrite(path);
    return rewrite.Begin(std::move(source)) && rewrite.Write(text) && rewrite.Commit();
  });
}

bool CopyFile(const char *from, const char *to) {
  struct stat status {};
  if (stat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return false;
  }
  std::string text;
  return korr::services::ReadWholeFile(from, &text) &&
         WriteWholeFile(to, text, status.st_mode & 07777);
}

int EditLines(const char *path,
              const std::function<std::optional<std::string>(std::string_view)> &edit) {
  return korr::core::Guarded(-1, [&] {
    korr::core::FilePtr source = korr::core::OpenForReading(path);
    if (!source) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    }
    korr::core::FileRewrite rewrite(path);
    if (!rewrite.Begin(std::move(source)))
      return -1;
    // Every replaced line counts, dropped ones included: editing a 3-line file to drop one line
    // returns 1 and commits 2 lines.
    int changed = 0;
    bool copied = rewrite.CopyLines([&](std::string_view line) {
      std::optional<std::string> replacement = edit(line);
      if (!replacement)
        return rewrite.Write(line);
      ++changed;
      return rewrite.Write(*replacement);
    });
    if (!copied)
      return -1;
    // With no change there is no Commit, so the original file stays untouched and 0 is returned.
    if (changed > 0 && !rewrite.Commit())
      return -1;
    return changed;
  });
}

bool IsHostName(std::string_view name) {
  // The length is checked before indexing, so name[0] is safe: "nas-1.local" passes, while "-nas"
  // and "a_b" fail.
  if (name.empty() || name.size() > 64)
    return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0]))
    return false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '.')
      return false;
  }
  return true;
}

}  // namespace korr::updater
