// The restore journal: a small text file, "backup <identity>" on its first
// line and one "<kind> <key>" line per object after it, replaced as a whole
// (temporary beside it, synced, renamed) on every change. The identity of a
// backup is a 64-bit FNV-1a hash over the names, sizes and bytes of the
// files a run reads its objects from.
#include "confbkp/restore_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "base/io.h"
#include "confbkp/confbkp.h"

namespace KORR::Backup {

namespace {

constexpr char kSource[] = "confbkp/restore_journal";
// The files of a backup folder that hold its objects, by format.
constexpr const char *kBackupFiles[] = {"_Korr_ConfBkp.db", "_Korr_UserBkp.db", "configbackup.bvs"};
constexpr char kHeader[] = "backup ";

struct Journal {
  std::string identity;
  std::set<std::pair<RestoreJournal::Kind, std::string>> entries;
};

std::optional<Journal> gJournal;

const char *KindName(RestoreJournal::Kind kind) {
  switch (kind) {
    case RestoreJournal::Kind::kUser:
      return "user";
    case RestoreJournal::Kind::kGroup:
      return "group";
    case RestoreJournal::Kind::kShare:
      return "share";
  }
  return "";
}

bool KindOf(const std::string &name, RestoreJournal::Kind *kind) {
  for (RestoreJournal::Kind each :
       {RestoreJournal::Kind::kUser, RestoreJournal::Kind::kGroup, RestoreJournal::Kind::kShare}) {
    if (name == KindName(each)) {
      *kind = each;
      return true;
    }
  }
  return false;
}

void Mix(uint64_t *hash, const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    *hash ^= bytes[i];
    *hash *= 0x100000001b3ULL;
  }
}

// The identity of the backup in the folder (of its files that are there);
// nullopt (logged) when one of them cannot be read. The folder is the run's
// private copy.
std::optional<std::string> Identity(const char *szFolder) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char *name : kBackupFiles) {
    const std::string path = std::string(szFolder) + "/" + name;
    korr::io::UniqueFd fd =
        korr::io::MakeFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
      if (errno == ENOENT)
        continue;
      confbkp_message(0, "%s:%d open(%s) failed, errno=[%d/%m]", kSource, __LINE__, path.c_str(),
                      errno);
      return std::nullopt;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      confbkp_message(0, "%s:%d [%s] is not a file", kSource, __LINE__, path.c_str());
      return std::nullopt;
    }
    Mix(&hash, name, strlen(name) + 1);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    Mix(&hash, &size, sizeof size);
    char block[65536];
    for (;;) {
      const ssize_t got = korr::io::ReadSome(fd.get(), block, sizeof block);
      if (got < 0) {
        confbkp_message(0, "%s:%d read(%s) failed, errno=[%d/%m]", kSource, __LINE__, path.c_str(),
                        errno);
        return std::nullopt;
      }
      if (got == 0)
        break;
      Mix(&hash, block, static_cast<size_t>(got));
    }
  }
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, hash);
  return std::string(text);
}

// The journal on disk; an empty one when there is none. False (logged)
// when it cannot be read.
bool Load(Journal *journal) {
  korr::io::UniqueFd fd =
      korr::io::MakeFd(open(RestoreJournal::kPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT)
      return true;
    confbkp_message(0, "%s:%d open(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                    RestoreJournal::kPath, errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    confbkp_message(0, "%s:%d [%s] is not a file", kSource, __LINE__, RestoreJournal::kPath);
    return false;
  }
  const std::string text = korr::io::ReadToEnd(fd.get(), 1 << 20);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t blank = line.find(' ');
    if (start == 0) {
      if (line.rfind(kHeader, 0) != 0)
        break;
      journal->identity = line.substr(strlen(kHeader));
      continue;
    }
    RestoreJournal::Kind kind{};
    if (blank == std::string::npos || !KindOf(line.substr(0, blank), &kind))
      continue;
    journal->entries.insert({kind, line.substr(blank + 1)});
  }
  return true;
}

// Replaces the file by the journal (none for a journal without entries).
bool Store(const Journal &journal) {
  if (journal.entries.empty()) {
    if (unlink(RestoreJournal::kPath) != 0 && errno != ENOENT) {
      confbkp_message(0, "%s:%d unlink(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                      RestoreJournal::kPath, errno);
      return false;
    }
    return korr::io::SyncParentFolder(RestoreJournal::kPath);
  }
  std::string text = kHeader + journal.identity + "\n";
  for (const auto &[kind, key] : journal.entries)
    text += std::string(KindName(kind)) + " " + key + "\n";
  std::string temporary = std::string(RestoreJournal::kPath) + ".XXXXXX";
  korr::io::UniqueFd fd =
      korr::io::MakeFd(korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC));
  if (!fd.ok()) {
    confbkp_message(0, "%s:%d mkostemp(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                    temporary.c_str(), errno);
    return false;
  }
  if (!korr::io::WriteAll(fd.get(), text) || fchmod(fd.get(), 0600) != 0 || fsync(fd.get()) != 0 ||
      rename(temporary.c_str(), RestoreJournal::kPath) != 0) {
    confbkp_message(0, "%s:%d writing [%s] failed, errno=[%d/%m]", kSource, __LINE__,
                    RestoreJournal::kPath, errno);
    unlink(temporary.c_str());
    return false;
  }
  return korr::io::SyncParentFolder(RestoreJournal::kPath);
}

}  // namespace

void RemoveCutOffTemporaries() {
  const std::pair<const char *, int> folders[] = {{"/etc", 0},
                                                  {"/etc/httpd/sites-enabled-user", 0},
                                                  {"/etc/php/conf.d", 0},
                                                  {"/usr/korr/etc", 2},
                                                  {"/run/korrservice", 2}};
  for (const auto &[folder, depth] : folders) {
    korr::io::UniqueFd fd =
        korr::io::MakeFd(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
      continue;
    korr::io::RemoveTemporaryCopies(fd.get(), depth, [](const std::string &name) {
      confbkp_message(0, "%s:%d removed [%s], left by a rewrite that was cut off", kSource,
                      __LINE__, name.c_str());
    });
  }
}

bool RestoreJournal::Begin(const char *szBackupFolder) {
  gJournal.reset();
  std::optional<std::string> identity = Identity(szBackupFolder);
  Journal journal;
  if (!identity || !Load(&journal))
    return false;
  if (journal.identity != *identity) {
    // A journal of another backup: its restore is given up.
    journal.entries.clear();
    journal.identity = *identity;
    if (!Store(journal))
      return false;
  }
  gJournal = std::move(journal);
  return true;
}

void RestoreJournal::End(bool succeeded, const std::vector<Kind> &restored) {
  if (!gJournal)
    return;
  if (succeeded) {
    std::erase_if(gJournal->entries, [&](const auto &entry) {
      return std::find(restored.begin(), restored.end(), entry.first) != restored.end();
    });
    Store(*gJournal);
  }
  gJournal.reset();
}

bool RestoreJournal::Has(Kind kind, const std::string &key) {
  return gJournal && gJournal->entries.count({kind, key}) != 0;
}

bool RestoreJournal::Add(Kind kind, const std::vector<std::string> &keys) {
  if (!gJournal)
    return true;
  Journal changed = *gJournal;
  for (const std::string &key : keys)
    changed.entries.insert({kind, key});
  if (changed.entries.size() == gJournal->entries.size())
    return true;
  if (!Store(changed))
    return false;
  gJournal = std::move(changed);
  return true;
}

}  // namespace KORR::Backup
