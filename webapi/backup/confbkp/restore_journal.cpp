// The restore journal: a small text file, "korr-restore-journal 2" on its
// first line, "backup <identity>" on its second and one
// "<kind>\t<key>\t<object identity>" line per object after them (a field's
// '%', tab and control bytes written as "%XX"), replaced as a whole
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
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "confbkp/confbkp.h"

namespace KORR::Backup {

namespace {

constexpr char kSource[] = "confbkp/restore_journal";
// The files of a backup folder that hold its objects, by format.
constexpr const char *kBackupFiles[] = {"_Korr_ConfBkp.db", "_Korr_UserBkp.db", "configbackup.bvs"};
constexpr char kFormat[] = "korr-restore-journal 2";
constexpr char kHeader[] = "backup ";

struct Journal {
  std::string identity;
  // (kind, key) -> the identity of the object made.
  std::map<std::pair<RestoreJournal::Kind, std::string>, std::string> entries;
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

std::string JournalEscape(const std::string &field) {
  std::string text;
  for (char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      char code[4];
      snprintf(code, sizeof code, "%%%02X", byte);
      text += code;
    } else {
      text += c;
    }
  }
  return text;
}

// False for a field that Escape did not write.
bool JournalUnescape(const std::string &text, std::string *field) {
  field->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      field->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
        isxdigit(static_cast<unsigned char>(text[i + 2])) == 0)
      return false;
    field->push_back(static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  return true;
}

// One entry line into the journal; false when it is not one.
bool JournalEntryParse(const std::string &line, Journal *journal) {
  const size_t first = line.find('\t');
  const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
  RestoreJournal::Kind kind{};
  std::string key;
  std::string identity;
  if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos ||
      !KindOf(line.substr(0, first), &kind) ||
      !JournalUnescape(line.substr(first + 1, second - first - 1), &key) ||
      !JournalUnescape(line.substr(second + 1), &identity) || key.empty())
    return false;
  journal->entries[{kind, key}] = identity;
  return true;
}

// The journal on disk; an empty one when there is none. A file that is not
// root's 0600 regular file, or that is not a journal of this layout, is
// logged and read as no journal (the caller replaces it). False (logged)
// only when an existing file cannot be examined.
bool Load(Journal *journal) {
  korr::io::UniqueFd fd =
      korr::io::MakeFd(open(RestoreJournal::kPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT)
      return true;
    if (errno == ELOOP) {
      confbkp_message(0, "%s:%d [%s] is a link: not trusted", kSource, __LINE__,
                      RestoreJournal::kPath);
      return true;
    }
    confbkp_message(0, "%s:%d open(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                    RestoreJournal::kPath, errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    confbkp_message(0, "%s:%d fstat(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                    RestoreJournal::kPath, errno);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 07777) != 0600) {
    confbkp_message(0, "%s:%d [%s] is not root's file of mode 0600: not trusted", kSource, __LINE__,
                    RestoreJournal::kPath);
    return true;
  }
  // Read whole, however many objects a run made: a journal cut short would
  // be judged untrusted and finish none of them.
  std::string text;
  text.reserve(static_cast<size_t>(status.st_size));
  char block[65536];
  for (ssize_t got; (got = korr::io::ReadSome(fd.get(), block, sizeof block)) != 0;) {
    if (got < 0) {
      confbkp_message(0, "%s:%d read(%s) failed, errno=[%d/%m]", kSource, __LINE__,
                      RestoreJournal::kPath, errno);
      return false;
    }
    text.append(block, static_cast<size_t>(got));
  }
  Journal read;
  size_t start = 0;
  int line = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++line) {
    const std::string each = text.substr(start, end - start);
    bool ok = true;
    if (line == 0) {
      ok = each == kFormat;
    } else if (line == 1) {
      ok = each.rfind(kHeader, 0) == 0;
      read.identity = each.substr(std::min(each.size(), strlen(kHeader)));
    } else {
      ok = JournalEntryParse(each, &read);
    }
    if (!ok) {
      // An older layout names no object: none of its entries may finish
      // an account or a share.
      confbkp_message(0, "%s:%d [%s] is not a journal of this layout: not trusted", kSource,
                      __LINE__, RestoreJournal::kPath);
      return true;
    }
  }
  if (line < 2 || start != text.size()) {
    confbkp_message(0, "%s:%d [%s] is not a journal of this layout: not trusted", kSource, __LINE__,
                    RestoreJournal::kPath);
    return true;
  }
  *journal = std::move(read);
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
  std::string text = std::string(kFormat) + "\n" + kHeader + journal.identity + "\n";
  for (const auto &[entry, identity] : journal.entries)
    text += std::string(KindName(entry.first)) + "\t" + JournalEscape(entry.second) + "\t" +
            JournalEscape(identity) + "\n";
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

// The journal's own copies: a copy cut off in the journal's first write has
// no journal beside it, so the general sweep, which asks for the file, keeps
// it.
static void RemoveJournalCopies() {
  const std::string path = RestoreJournal::kPath;
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string file = path.substr(path.rfind('/') + 1);
  korr::io::UniqueFd fd =
      korr::io::MakeFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  korr::io::DirPtr dir(fd.ok() ? fdopendir(dup(fd.get())) : nullptr);
  if (!dir)
    return;
  std::vector<std::string> copies;
  while (const dirent *entry = readdir(dir.get())) {
    struct stat status {};
    if (korr::io::IsTemporaryCopyName(entry->d_name, file) &&
        fstatat(fd.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode))
      copies.emplace_back(entry->d_name);
  }
  for (const std::string &name : copies) {
    if (unlinkat(fd.get(), name.c_str(), 0) == 0)
      confbkp_message(0, "%s:%d removed [%s], left by a rewrite that was cut off", kSource,
                      __LINE__, name.c_str());
  }
}

void RemoveCutOffTemporaries() {
  RemoveJournalCopies();
  // The service settings' runtime layer is the SDK's alone: there the copy
  // of a settings file goes also when the file was never made (a kill in
  // its first write, which a re-run that finds the service's run key set
  // already does not make again).
  const struct {
    const char *folder;
    int depth;
    std::string_view orphan_suffix;
  } folders[] = {{"/etc", 0, {}},
                 {"/etc/httpd/sites-enabled-user", 0, {}},
                 {"/etc/php/conf.d", 0, {}},
                 {"/usr/korr/etc", 2, {}},
                 {"/run/korrservice", 2, ".cfg"}};
  for (const auto &[folder, depth, orphan_suffix] : folders) {
    korr::io::UniqueFd fd =
        korr::io::MakeFd(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
      continue;
    korr::io::RemoveTemporaryCopies(
        fd.get(), depth,
        [](const std::string &name) {
          confbkp_message(0, "%s:%d removed [%s], left by a rewrite that was cut off", kSource,
                          __LINE__, name.c_str());
        },
        orphan_suffix);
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
      return std::find(restored.begin(), restored.end(), entry.first.first) != restored.end();
    });
    Store(*gJournal);
  }
  gJournal.reset();
}

bool RestoreJournal::Has(Kind kind, const std::string &key, const std::string &identity) {
  if (!gJournal)
    return false;
  const auto found = gJournal->entries.find({kind, key});
  if (found == gJournal->entries.end())
    return false;
  if (found->second == identity)
    return true;
  // Another object took the key since: it was not made by the restore.
  confbkp_message(0, "%s:%d %s [%s] is [%s] now, not [%s] that a restore of this backup made",
                  kSource, __LINE__, KindName(kind), key.c_str(), identity.c_str(),
                  found->second.c_str());
  return false;
}

bool RestoreJournal::Add(Kind kind, const std::vector<Object> &objects) {
  if (!gJournal)
    return true;
  Journal changed = *gJournal;
  for (const Object &object : objects)
    changed.entries[{kind, object.key}] = object.identity;
  if (changed.entries == gJournal->entries)
    return true;
  if (!Store(changed))
    return false;
  gJournal = std::move(changed);
  return true;
}

}  // namespace KORR::Backup
