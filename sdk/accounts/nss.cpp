// The name-service switch: services added to and removed from the database
// lines of /etc/nsswitch.conf, as whole words, in one copy and rename.
#include "korr/nss.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "account_db.h"
#include "core/file_rewrite.h"
#include "korr/exec.h"

namespace korr::accounts {
namespace {

using korr::core::FileRewrite;
using korr::core::Guarded;

constexpr char kNssFile[] = "/etc/nsswitch.conf";
constexpr char kNssDefaults[] = "/etc.defaults/nsswitch.conf";
constexpr const char *kAccountDatabases[] = {"passwd", "shadow", "group"};

struct NssEdit {
  std::string database;
  std::string service;
  int add;  // 1 add, 0 remove, other: nothing
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The position of the service as a whole word after the line's "name:",
// or npos.
size_t FindService(std::string_view line, size_t start, std::string_view service) {
  for (size_t at = line.find(service, start); at != std::string_view::npos;
       at = line.find(service, at + 1)) {
    const size_t end = at + service.size();
    const bool starts = at == start || IsBlank(line[at - 1]);
    const bool ends = end == line.size() || IsBlank(line[end]);
    if (starts && ends)
      return at;
  }
  return std::string_view::npos;
}

// Applies one edit to a database line (without its line end).
void EditLine(std::string *line, const NssEdit &edit) {
  const size_t start = line->find(':') + 1;
  size_t at = FindService(*line, start, edit.service);
  if (edit.add == 1 && at == std::string::npos) {
    while (line->size() > start && IsBlank(line->back()))
      line->pop_back();
    *line += " " + edit.service;
    return;
  }
  if (edit.add != 0)
    return;
  while (at != std::string::npos) {
    // The word goes with the blanks before it.
    size_t from = at;
    while (from > start && IsBlank((*line)[from - 1]))
      --from;
    line->erase(from, at + edit.service.size() - from);
    at = FindService(*line, start, edit.service);
  }
}

bool EnsureNssFile() {
  if (access(kNssFile, F_OK) == 0)
    return true;
  syslog(LOG_ERR, "%s:%d File %s is not found, trying to copy from %s", KLIBC_SOURCE_FILE, __LINE__,
         kNssFile, kNssDefaults);
  if (KLIBCExecl("/bin/cp", KLIBC_FORK_NULL_STDIO | KLIBC_FORK_CLOSE_FDS, kNssDefaults, kNssFile,
                 nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d File %s is not found", KLIBC_SOURCE_FILE, __LINE__, kNssDefaults);
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return false;
  }
  return true;
}

// Applies the edits, in order, to the first line of each database they
// name, and replaces the file once. Every database named must have a line.
int ApplyEdits(const std::vector<NssEdit> &edits) {
  if (!EnsureNssFile())
    return -1;
  korr::io::FilePtr source = korr::core::OpenForReading(kNssFile);
  if (source == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  FileRewrite rewrite(kNssFile);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  std::vector<std::string> done;
  bool changed = false;
  bool copied = rewrite.CopyLines([&](std::string_view text) {
    std::string_view body = text;
    std::string_view end;
    if (!body.empty() && body.back() == '\n') {
      body.remove_suffix(1);
      end = "\n";
    }
    const size_t colon = body.find(':');
    const std::string database(body.substr(0, colon == std::string_view::npos ? 0 : colon));
    bool named = false;
    for (const NssEdit &edit : edits)
      named = named || (colon != std::string_view::npos && edit.database == database);
    if (!named || std::find(done.begin(), done.end(), database) != done.end())
      return rewrite.Write(text);
    done.push_back(database);
    std::string line(body);
    for (const NssEdit &edit : edits) {
      if (edit.database == database)
        EditLine(&line, edit);
    }
    changed = changed || line != body;
    return rewrite.Write(line) && rewrite.Write(end);
  });
  if (!copied)
    return -1;
  for (const NssEdit &edit : edits) {
    if (std::find(done.begin(), done.end(), edit.database) == done.end()) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
  }
  if (!changed)
    return 0;
  return rewrite.Commit() ? 0 : -1;
}

// One service first in the three account lines (enable 1), or neither.
int SetFirst(const char *first, const char *second, int enable) {
  std::vector<NssEdit> edits;
  for (const char *database : kAccountDatabases)
    edits.push_back({database, second, 0});
  for (const char *database : kAccountDatabases)
    edits.push_back({database, first, enable});
  if (enable == 1) {
    for (const char *database : kAccountDatabases)
      edits.push_back({database, second, 1});
  }
  return ApplyEdits(edits);
}

}  // namespace
}  // namespace korr::accounts

using namespace korr::accounts;

extern "C" int KORRLdapNssSet(const char *szDatabase, const char *szService, int add) {
  if (szDatabase == nullptr) {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "((void *)0) != szDatabase");
    return -1;
  }
  if (szService == nullptr || *szService == '\0') {
    BadArgument(KLIBC_SOURCE_FILE, __LINE__, "NULL != szService");
    return -1;
  }
  return Guarded(-1, [&] { return ApplyEdits({{szDatabase, szService, add}}); });
}

extern "C" int KORRNssWinbindFirstSet(int enable) {
  return Guarded(-1, [&] { return SetFirst("winbind", "ldap", enable); });
}

extern "C" int KORRNssLdapFirstSet(int enable) {
  return Guarded(-1, [&] { return SetFirst("ldap", "winbind", enable); });
}
