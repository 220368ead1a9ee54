// key="value" files: the line grammar, the readers and the line writers.
//
// Readers parse the file on every call with an unbounded line reader.
// Writers copy the file into a temporary beside it, line by line or (for the
// lines they cannot change) in unchanged runs, and rename the copy over it
// (file_rewrite.h); a writer that finds nothing to change leaves the file
// untouched. Keys and values that would start a new line
// (CR, LF) or move the key's end ("=" in a key) are refused.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_rewrite.h"
#include "key_lines.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/strutil.h"

namespace korr::core {
namespace {

// Longest value KLIBCFileCheckKeyValue compares.
constexpr int kCheckValueSize = 512;
// KLIBCFileReadLines reads pieces into a buffer this size (1023 bytes and NUL).
constexpr int kReadPieceSize = 1024;

// A cheap first test: the trimmed key text starts after the leading blanks,
// or one character later behind an opening quote, so it can only equal key
// when key stands there.
bool MayBeKeyLine(std::string_view line, std::string_view key) {
  // A line of blanks alone can only be the empty key's line. For "  \"name\"=x" and key name, rest
  // starts at the quote and rest.substr(1) starts with name, so the line passes on to the exact
  // test.
  size_t at = line.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos)
    return key.empty();
  std::string_view rest = line.substr(at);
  return rest.starts_with(key) || (rest[0] == '"' && rest.substr(1).starts_with(key));
}

// Comment lines never count as key lines; the prefix test spares most lines the full KeyOfLine
// parse.
bool IsKeyLine(std::string_view line, std::string_view key) {
  if (IsCommentLine(line) || !MayBeKeyLine(line, key))
    return false;
  return KeyOfLine(line) == key;
}

// The key as the line writes it: everything before its first "=", blanks
// and quotes included (the whole line without its end when there is none).
std::string_view KeyTextAsWritten(std::string_view line) {
  // For " Name =\"x\"" this gives " Name ", which SetKeyValue writes back so that a replaced line
  // keeps its key's spacing and quotes.
  size_t equals = line.find('=');
  if (equals != std::string_view::npos)
    return line.substr(0, equals);
  // With no "=", the newline and then a CR before it are dropped, so "Name\r\n" gives Name.
  line = WithoutNewline(line);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

// The trimmed value of a key line; false when the line has no value (no "="
// or nothing between it and the line end).
bool ValueOf(std::string_view line, std::string_view *value) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  // The emptiness test comes before trimming, so "a=" has no value while "a=  " has one, whatever
  // TrimSpace leaves of it.
  std::string_view part = WithoutNewline(line.substr(equals + 1));
  if (part.empty())
    return false;
  *value = TrimSpace(part);
  return true;
}

// Upper-cases UTF-8 text; false when it cannot be converted.
bool UpperCase(const std::string &text, std::string *out) {
  // Two passes: a null buffer measures, then needed + 1 bytes take the text and its NUL, and the
  // second call must report the same length. With needed 5 the string holds 6 bytes and is then
  // cut back to 5.
  int needed = KLIBCUnicodeUTF8StrUpper(text.c_str(), nullptr, 0);
  if (needed < 0)
    return false;
  out->assign(static_cast<size_t>(needed) + 1, '\0');
  if (KLIBCUnicodeUTF8StrUpper(text.c_str(), out->data(), needed + 1) != needed)
    return false;
  out->resize(static_cast<size_t>(needed));
  return true;
}

bool MatchesAt(std::string_view line, std::string_view pattern, int flags) {
  // HEAD compares the raw line start, blanks included; TAIL compares against the line without its
  // newline, so "a=b\n" ends with b. With both flags both tests must hold; with neither flag the
  // pattern may stand anywhere in the line.
  if (flags & KLIBC_FILE_MATCH_HEAD) {
    if (line.substr(0, pattern.size()) != pattern)
      return false;
  }
  if (flags & KLIBC_FILE_MATCH_TAIL) {
    std::string_view body = WithoutNewline(line);
    if (body.size() < pattern.size())
      return false;
    if (body.substr(body.size() - pattern.size()) != pattern)
      return false;
  }
  if (flags & (KLIBC_FILE_MATCH_HEAD | KLIBC_FILE_MATCH_TAIL))
    return true;
  return line.find(pattern) != std::string_view::npos;
}

// 1 when the line matches, 0 when not (a failed upper-casing is no match).
int MatchLine(std::string_view line, std::string_view pattern, int flags) {
  // Comment lines never match, in either case mode.
  if (IsCommentLine(line))
    return 0;
  if (!(flags & KLIBC_FILE_CASELESS))
    return MatchesAt(line, pattern, flags) ? 1 : 0;
  // Caseless matching upper-cases copies of both texts and compares those; either conversion
  // failing means no match.
  std::string upper_line, upper_pattern;
  if (!UpperCase(std::string(line), &upper_line))
    return 0;
  if (!UpperCase(std::string(pattern), &upper_pattern))
    return 0;
  return MatchesAt(upper_line, upper_pattern, flags) ? 1 : 0;
}

// Index of the first (or, with KLIBC_FILE_LAST_MATCH, last) line matching
// pattern, -1 when none; rewinds the stream. False on a read error.
bool FindMatchingLine(FILE *file, std::string_view pattern, int flags, long *index) {
  *index = -1;
  long at = 0;
  // Indexes count every line from 0, comments included, so they line up with the counters the
  // callers keep in CopyLines. Returning false stops at the first match; in last-match mode the
  // walk goes on and later matches overwrite the index.
  bool read = ForEachLine(file, [&](std::string_view line) {
    const long here = at++;
    if (MatchLine(line, pattern, flags) != 1)
      return true;
    *index = here;
    return (flags & KLIBC_FILE_LAST_MATCH) != 0;
  });
  if (!read) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  // The stream goes back to its start so the rewrite that follows sees the file from its first
  // line; a failed read skips this.
  rewind(file);
  return true;
}

// Opens the file to edit. Missing (ENOENT) is told apart from other failures,
// which record 0x0900.
enum class Opened { kReady, kMissing, kFailed };

// errno is read right after the failed open; kMissing records no error, leaving the caller free to
// create the file.
Opened OpenToEdit(const char *path, FilePtr *source) {
  *source = OpenToRewrite(path);
  if (*source)
    return Opened::kReady;
  if (errno == ENOENT)
    return Opened::kMissing;
  KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  return Opened::kFailed;
}

// Appends text at the end of the file in place, after a newline when the
// file does not end with one. A failure cuts the file back to its old size.
int AppendInPlace(const char *path, std::string_view text) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps open from
  // waiting on a FIFO, which the S_ISREG test then refuses.
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // An empty file counts as ending in a newline. For the 3-byte file "a=1" the byte at offset 2 is
  // 1, so a newline goes before the text.
  char last = '\n';
  if (status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) != 1) {
    close(fd);
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string data(last != '\n' ? "\n" : "");
  data.append(text);
  bool written = AppendText(fd, status.st_size, data);
  // A failed close also counts as a failed write.
  if (close(fd) != 0)
    written = false;
  if (!written) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 1;
}

int GetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
  // A null buffer with size 0 or less asks only for the length; a null buffer with a positive size
  // is refused.
  if (path == nullptr || key == nullptr || flags < 0 || (size > 0 && buffer == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FilePtr file = OpenForReading(path);
  if (!file) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const bool last_match = (flags & KLIBC_FILE_LAST_MATCH) != 0;
  const std::string_view wanted(key);
  std::string found;
  bool has_value = false;
  LineReader reader(file.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (!IsKeyLine(line, wanted))
      continue;
    std::string_view value;
    // A key line without a value ends a first-match search; in last-match
    // mode the last key line decides, so it clears an earlier value.
    has_value = ValueOf(line, &value);
    if (has_value)
      found.assign(value);
    if (!last_match)
      break;
  }
  // Reached both for a missing key and for a deciding key line without a value; either returns 0
  // and records not found.
  if (!has_value) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  // The length counts the NUL, so the value abc gives 4. A buffer too small is left untouched and
  // -1 is returned.
  int measured = static_cast<int>(found.size()) + 1;
  if (buffer == nullptr)
    return measured;
  if (measured > size) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(buffer, found.c_str(), found.size() + 1);
  return measured;
}

int GetLine(const char *path, const char *pattern, char *buffer, int size, int flags) {
  if (path == nullptr || pattern == nullptr || buffer == nullptr || size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FilePtr file = OpenForReading(path);
  if (!file) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Cleared first, so the buffer holds an empty string after a miss or a too-small result.
  memset(buffer, 0, static_cast<size_t>(size));
  std::string found;
  bool matched = false;
  LineReader reader(file.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (MatchLine(line, pattern, flags) != 1)
      continue;
    matched = true;
    // Kept without its newline; in last-match mode each later match overwrites it.
    found.assign(WithoutNewline(line));
    if (!(flags & KLIBC_FILE_LAST_MATCH))
      break;
  }
  if (!matched) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  int measured = static_cast<int>(found.size()) + 1;
  if (measured > size) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  memcpy(buffer, found.c_str(), found.size() + 1);
  return measured;
}

int ReadLines(const char *path, KLIBSZLIST **list) {
  if (path == nullptr || list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FilePtr file = OpenForReading(path);
  if (!file) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // fgets reads at most 1023 bytes at a time, so a longer line arrives as several pieces and
  // becomes several list entries, and entries keep their newline. A failed push returns -1 and
  // leaves the entries pushed so far in the list.
  char piece[kReadPieceSize];
  while (fgets(piece, sizeof piece, file.get()) != nullptr) {
    if (KLIBCSzListPush(list, piece) < 0)
      return -1;
  }
  if (ferror(file.get())) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  return 0;
}

bool TypeSelected(const struct stat &status, int flags) {
  // Neither kind flag means both. stat follows symbolic links, so a link counts as what it points
  // to; other kinds, such as sockets or devices, are never listed.
  int kinds = flags & (KLIBC_FILE_ENUM_DIR | KLIBC_FILE_ENUM_FILE);
  if (kinds == 0)
    kinds = KLIBC_FILE_ENUM_DIR | KLIBC_FILE_ENUM_FILE;
  if (S_ISDIR(status.st_mode))
    return (kinds & KLIBC_FILE_ENUM_DIR) != 0;
  if (S_ISREG(status.st_mode))
    return (kinds & KLIBC_FILE_ENUM_FILE) != 0;
  return false;
}

int EnumDir(const char *folder, const char *pattern, KLIBSZLIST **list, int flags) {
  // *list must already exist, because the result is read from it.
  if (folder == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder), closedir);
  if (!dir) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::string prefix = std::string(folder) + "/";
  while (struct dirent *entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    // An entry whose stat fails, such as one removed since readdir, is skipped without an error.
    struct stat status {};
    if (stat((prefix + entry->d_name).c_str(), &status) != 0)
      continue;
    if (!TypeSelected(status, flags))
      continue;
    // The name goes through MatchLine, so the match flags (HEAD, TAIL, CASELESS) apply to names
    // too.
    if (pattern != nullptr && MatchLine(name, pattern, flags) != 1)
      continue;
    if (KLIBCSzListPush(list, entry->d_name) < 0)
      return -1;
  }
  // The list's total count, which includes any entries it held before the call.
  return (*list)->count;
}

bool CheckFormat(const char *format) {
  if (format == nullptr)
    return true;
  std::vector<size_t> conversions;
  // Only %s and %% may appear; a % at the very end sees the NUL after it and fails. %% is stepped
  // over and does not count.
  for (size_t at = 0; format[at] != '\0'; ++at) {
    if (format[at] != '%')
      continue;
    if (format[at + 1] == 's')
      conversions.push_back(at);
    if (format[at + 1] != 's' && format[at + 1] != '%')
      return false;
    ++at;
  }
  // Exactly two %s, an "=" after the first and before the second, and one newline as the last
  // byte. For %s="%s"\n the conversions sit at 0 and 4, the "=" at 2 and the newline at 7 of 8
  // bytes, so the format passes.
  if (conversions.size() != 2)
    return false;
  std::string_view text(format);
  size_t equals = text.find('=', conversions[0] + 2);
  if (equals == std::string_view::npos || equals > conversions[1])
    return false;
  // One line: its only line end closes it, after the value.
  size_t end = text.find('\n');
  return end != std::string_view::npos && end > conversions[1] && end + 1 == text.size();
}

// The write format to use, checked; null after recording 0x0D00.
const char *UsableFormat(const char *format) {
  // Null means the default format, which is taken as given without a check.
  if (format == nullptr)
    return KLIBC_FILE_DEFAULT_FORMAT;
  if (CheckFormat(format))
    return format;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return nullptr;
}

int SetKeyValue(const char *path, const char *key, const char *value, const char *format) {
  // Key and value are checked before the file is opened, so a refused call never changes it.
  if (path == nullptr || key == nullptr || value == nullptr || !IsWritableKey(key) ||
      HoldsLineBreak(value)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *usable = UsableFormat(format);
  if (usable == nullptr)
    return -1;
  FilePtr source;
  Opened opened = OpenToEdit(path, &source);
  if (opened == Opened::kFailed)
    return -1;
  // A missing file is created holding just the new pair.
  if (opened == Opened::kMissing) {
    return CreateNewFile(path, FormatPair(usable, key, value), 0666, false, true) ? 1 : -1;
  }
  FileRewrite rewrite(path);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  const std::string_view wanted(key);
  bool replaced = false;
  // A key line holds the key, so only lines holding it need a look.
  bool copied = rewrite.CopyLinesHolding(wanted, [&](std::string_view line) {
    // The first key line is rewritten with the key as it was written there; later lines of the
    // same key are dropped, so duplicates collapse into one.
    if (!IsKeyLine(line, wanted))
      return rewrite.Write(line);
    if (replaced)
      return true;  // later lines of the key go
    replaced = true;
    return rewrite.Write(FormatPair(usable, KeyTextAsWritten(line), value));
  });
  if (!copied)
    return -1;
  // When no line held the key, the pair goes at the end, after EndLine.
  if (!replaced && !(rewrite.EndLine() && rewrite.Write(FormatPair(usable, key, value)))) {
    return -1;
  }
  return rewrite.Commit() ? 1 : -1;
}

int RemoveKey(const char *path, const char *key) {
  if (path == nullptr || key == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Unlike the setters, this treats a missing file as an error, and nothing is recorded here for
  // it.
  FilePtr source = OpenToRewrite(path);
  if (!source)
    return -1;
  FileRewrite rewrite(path);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  const std::string_view wanted(key);
  int removed = 0;
  // Every line of the key is dropped and counted, so the result is the number of lines removed.
  bool copied = rewrite.CopyLinesHolding(wanted, [&](std::string_view line) {
    if (!IsKeyLine(line, wanted))
      return rewrite.Write(line);
    ++removed;
    return true;
  });
  if (!copied)
    return -1;
  // With nothing removed there is no commit, and the file stays as it was.
  if (removed == 0) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  return rewrite.Commit() ? removed : -1;
}

bool RemoveFromHash(KLIBSZHASH *hash, const std::string &key) {
  if (KLIBCSzHashRemoveKey(hash, key.c_str()) != nullptr)
    return true;
  // Only the key is logged.
  syslog(LOG_ERR, "%s:%d KLIBCSzHashRemoveKey() szKey=%s", KLIBC_SOURCE_FILE, __LINE__,
         key.c_str());
  return false;
}

// The lines of every pair left in values (empty keys skipped), removed from
// the hash as they are taken.
bool TakeRemainingPairs(KLIBSZHASH *values, const char *format, std::string *text, int *count) {
  // Keys are copied out before any removal, so the slot walk never sees the table change under it.
  // Lines follow slot order, not insertion order, and pairs with an empty key stay in the hash.
  std::vector<std::string> taken;
  for (int slot = 0; slot < values->slots; ++slot) {
    const KLIBSZHASH_SLOT &pair = values->table[slot];
    if (pair.key == nullptr || pair.key[0] == '\0')
      continue;
    text->append(FormatPair(format, pair.key, pair.value));
    taken.emplace_back(pair.key);
  }
  for (const std::string &key : taken) {
    if (!RemoveFromHash(values, key))
      return false;
    ++*count;
  }
  return true;
}

// One line of KLIBCFileSetKeys: dropped, replaced or copied.
bool MoveLine(FileRewrite &rewrite, std::string_view line, KLIBSZHASH *values, KLIBSZHASH *removals,
              const char *format, int *count) {
  // Blank, ";" and "#" lines are copied as they are.
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#')
    return rewrite.Write(line);
  std::string key(KeyOfLine(line));
  // Removal wins: a key in both hashes loses its line here but stays in values, so
  // TakeRemainingPairs appends it at the end. Each hash entry is removed once used, so a second
  // line of the same key is copied unchanged.
  if (removals != nullptr && KLIBCSzHashGetValue(removals, key.c_str()) != nullptr) {
    ++*count;
    return RemoveFromHash(removals, key);
  }
  const char *value = KLIBCSzHashGetValue(values, key.c_str());
  if (value == nullptr)
    return rewrite.Write(line);
  std::string text = FormatPair(format, key, value);
  ++*count;
  return RemoveFromHash(values, key) && rewrite.Write(text);
}

int SetKeys(const char *path, KLIBSZHASH *values, KLIBSZHASH *removals, const char *format) {
  // values is required, while removals may be null.
  if (path == nullptr || values == nullptr || !IsWritableHash(values)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *usable = UsableFormat(format);
  if (usable == nullptr)
    return -1;
  FilePtr source;
  Opened opened = OpenToEdit(path, &source);
  if (opened == Opened::kFailed)
    return -1;
  int count = 0;
  std::string appended;
  // For a missing file, every pair becomes a line of the new file, and count is the number of
  // pairs.
  if (opened == Opened::kMissing) {
    if (!TakeRemainingPairs(values, usable, &appended, &count))
      return -1;
    return CreateNewFile(path, appended, 0644, true, true) ? count : -1;
  }
  FileRewrite rewrite(path);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  std::string current_key;
  bool copied = rewrite.CopyLines([&](std::string_view line) {
    // Set before MoveLine so that the failure log names the line that failed.
    current_key.assign(KeyOfLine(line));
    return MoveLine(rewrite, line, values, removals, usable, &count);
  });
  if (!copied) {
    // The line's key only: its value may be a secret.
    syslog(LOG_ERR, "%s:%d KLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s",
           KLIBC_SOURCE_FILE, __LINE__, current_key.c_str(), usable);
    return -1;
  }
  // Pairs whose key no line held are appended after the copied lines.
  if (!TakeRemainingPairs(values, usable, &appended, &count))
    return -1;
  if (!appended.empty() && !(rewrite.EndLine() && rewrite.Write(appended)))
    return -1;
  // count sums the replaced, removed and appended lines; 0 means nothing changed, and no commit
  // happens, so the file is untouched.
  if (count == 0)
    return 0;
  if (!rewrite.Commit()) {
    // errno is saved before KLIBCErrGet and restored so that %m prints the rename's error.
    int error = errno;
    if (KLIBCErrGet() == KLIBC_ERR_RENAME_FAILED) {
      errno = error;
      syslog(LOG_ERR, "%s:%d file set keys rename fail %d [%m]", KLIBC_SOURCE_FILE, __LINE__,
             error);
    }
    return -1;
  }
  return count;
}

int AddLine(const char *path, const char *pattern, const char *line, int flags) {
  if (path == nullptr || line == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const std::string new_line = std::string(line) + "\n";
  FilePtr source;
  Opened opened = OpenToEdit(path, &source);
  if (opened == Opened::kFailed)
    return -1;
  // A missing file is created with the line, whatever the pattern.
  if (opened == Opened::kMissing)
    return CreateNewFile(path, new_line, 0666, false, false) ? 1 : -1;
  const bool after = (flags & KLIBC_FILE_INSERT_AFTER) != 0;
  // Appending with no pattern works in place when the file is ours or OnlyOwnerWrites holds for
  // the path; source is closed before AppendInPlace opens the file again.
  if (pattern == nullptr && after) {
    struct stat status {};
    if (fstat(fileno(source.get()), &status) == 0 &&
        (status.st_uid == geteuid() || OnlyOwnerWrites(path))) {
      source.reset();
      return AppendInPlace(path, new_line);
    }
    // Someone else's file in a shared folder becomes ours by a rewrite.
    FileRewrite rewrite(path);
    bool appended = rewrite.Begin(std::move(source)) &&
                    rewrite.CopyLines([&](std::string_view text) { return rewrite.Write(text); }) &&
                    rewrite.EndLine() && rewrite.Write(new_line) && rewrite.Commit();
    return appended ? 1 : -1;
  }
  long target = 0;
  if (pattern != nullptr) {
    if (!FindMatchingLine(source.get(), pattern, flags, &target))
      return -1;
    if (target < 0) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return 0;
    }
  }
  FileRewrite rewrite(path);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  long at = 0;
  bool copied = rewrite.CopyLines([&](std::string_view text) {
    bool here = at++ == target;
    if (here && !after && !rewrite.Write(new_line))
      return false;
    if (!rewrite.Write(text))
      return false;
    return !(here && after) || (rewrite.EndLine() && rewrite.Write(new_line));
  });
  if (!copied)
    return -1;
  // An empty file never reaches the callback, so the line is written on its own.
  if (at == 0 && !rewrite.Write(new_line))
    return -1;  // an empty file
  return rewrite.Commit() ? 1 : -1;
}

int SetLine(const char *path, const char *pattern, const char *line, int flags) {
  if (path == nullptr || pattern == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A null line deletes the matched line instead of replacing it.
  const std::string new_line = line != nullptr ? std::string(line) + "\n" : std::string();
  FilePtr source;
  Opened opened = OpenToEdit(path, &source);
  if (opened == Opened::kFailed)
    return -1;
  // With a null line this creates an empty file.
  if (opened == Opened::kMissing)
    return CreateNewFile(path, new_line, 0666, false, true) ? 1 : -1;
  long target = -1;
  if (!FindMatchingLine(source.get(), pattern, flags, &target))
    return -1;
  if (target < 0) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  FileRewrite rewrite(path);
  if (!rewrite.Begin(std::move(source)))
    return -1;
  long at = 0;
  // Only the one target line, the first or last match by flag, is replaced.
  bool copied = rewrite.CopyLines(
      [&](std::string_view text) { return rewrite.Write(at++ == target ? new_line : text); });
  if (!copied)
    return -1;
  return rewrite.Commit() ? 1 : -1;
}

int CountEqualLines(FILE *file, std::string_view old) {
  int count = 0;
  bool read = ForEachLine(file, [&](std::string_view line) {
    // Whole lines are compared with the newline aside; a CR before it stays part of the line.
    if (WithoutNewline(line) == old)
      ++count;
    return true;
  });
  if (read)
    return count;
  KLIBC_ERR(KLIBC_ERR_READ_FAILED);
  return -1;
}

int ReplaceLine(const char *path, const char *old, const char *line, int limit) {
  if (path == nullptr || old == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FilePtr source = OpenToRewrite(path);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const std::string_view wanted(old);
  int count = 0;
  // A limit of 0 only counts the equal lines, a negative limit replaces them all, and a positive
  // one replaces the first limit lines. With limit 2 and three equal lines, two are replaced, the
  // third is kept and 2 is returned.
  if (limit == 0) {
    count = CountEqualLines(source.get(), wanted);
  } else {
    FileRewrite rewrite(path);
    if (!rewrite.Begin(std::move(source)))
      return -1;
    // A null replacement deletes the matched lines.
    const std::string new_line = line != nullptr ? std::string(line) + "\n" : std::string();
    bool copied = rewrite.CopyLinesHolding(wanted, [&](std::string_view text) {
      bool allowed = limit < 0 || count < limit;
      if (!allowed || WithoutNewline(text) != wanted)
        return rewrite.Write(text);
      ++count;
      return rewrite.Write(new_line);
    });
    if (!copied)
      return -1;
    // With nothing replaced there is no commit, and the file stays as it was.
    if (count > 0 && !rewrite.Commit())
      return -1;
  }
  if (count == 0)
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
  return count;
}

int LineComment(const char *path, const char *pattern, int uncomment) {
  if (path == nullptr || pattern == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FileRewrite rewrite(path);
  if (!rewrite.Open())
    return -1;
  const std::string_view wanted(pattern);
  int changed = 0;
  bool copied = rewrite.CopyLinesHolding(wanted, [&](std::string_view line) {
    // rest is the line after its leading blanks and tabs; an all-blank line gives an empty rest.
    std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    bool commented = !rest.empty() && rest[0] == '#';
    // Only lines in the state being changed and holding the pattern anywhere, even right after the
    // "#", are touched. Uncommenting drops the leading blanks with the "#", so "  #a=1" becomes
    // "a=1"; commenting puts "#" before the line's blanks.
    if (commented != (uncomment != 0) || line.find(wanted) == std::string_view::npos) {
      return rewrite.Write(line);
    }
    ++changed;
    if (commented)
      return rewrite.Write(rest.substr(1));
    return rewrite.Write("#") && rewrite.Write(line);
  });
  if (!copied)
    return -1;
  if (changed == 0) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  // Returns 1, not the number of lines changed.
  return rewrite.Commit() ? 1 : -1;
}

int Touch(const char *path) {
  if (path == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    syslog(LOG_ERR, "%s:%d Bad parameters", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  struct stat status {};
  // An existing regular file is left as it is, times included, and counts as success.
  if (stat(path, &status) == 0 && S_ISREG(status.st_mode))
    return 0;
  // O_EXCL and O_NOFOLLOW make a directory, link or other file at the path, or one created
  // meanwhile, end in -1.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", KLIBC_SOURCE_FILE, __LINE__, path);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  close(fd);
  return 0;
}

}  // namespace

// The C functions are defined here, inside the namespace, so that they see
// its helpers; C linkage makes them the global names of korr/conffile.h.
extern "C" {

int KLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int cbBuf, int flags) {
  return Guarded(-1, [&] { return GetKeyValue(szPath, szKey, szBuf, cbBuf, flags); });
}

int KLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected,
                           int defaultValue) {
  if (szPath == nullptr || szKey == nullptr || szExpected == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[kCheckValueSize];
  // A value of 512 bytes or more fails as too small and is logged, giving 0 rather than
  // defaultValue; only a missing key or value gives defaultValue. The comparison ignores case.
  int result = KLIBCFileGetKeyValue(szPath, szKey, value, sizeof value, 0);
  if (result > 0)
    return strcasecmp(value, szExpected) == 0 ? 1 : 0;
  if (result == 0)
    return defaultValue;
  syslog(LOG_DEBUG, "%s:%d KLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
         __LINE__, szPath, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  return 0;
}

int KLIBCFileGetLine(const char *szPath, const char *szPattern, char *szBuf, int cbBuf, int flags) {
  return Guarded(-1, [&] { return GetLine(szPath, szPattern, szBuf, cbBuf, flags); });
}

int KLIBCFileReadLines(const char *szPath, KLIBSZLIST **ppList) {
  return Guarded(-1, [&] { return ReadLines(szPath, ppList); });
}

int KLIBCFileEnumDir(const char *szFolder, const char *szPattern, KLIBSZLIST **ppList, int flags) {
  return Guarded(-1, [&] { return EnumDir(szFolder, szPattern, ppList, flags); });
}

int KLIBCFileExist(const char *szPath) {
  struct stat status {};
  // Only regular files count, and stat follows links.
  return szPath != nullptr && stat(szPath, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
}

int KLIBCFileCheckDir(const char *szPath) {
  // The path must be absolute and not the root alone.
  if (szPath == nullptr || szPath[0] != '/' || szPath[1] == '\0') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    syslog(LOG_ERR, "%s:%d Parameters error. [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return 0;
  }
  struct stat status {};
  return stat(szPath, &status) == 0 && S_ISDIR(status.st_mode) ? 1 : 0;
}

int KLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags) {
  if (szLine == nullptr || szPattern == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  return Guarded(0, [&] { return MatchLine(szLine, szPattern, flags); });
}

int KLIBCFileLineKeyMatch(const char *szLine, const char *szKey) {
  // Unlike KLIBCFileLineMatch, null arguments record no error.
  if (szLine == nullptr || szKey == nullptr)
    return 0;
  return IsKeyLine(szLine, szKey) ? 1 : 0;
}

int KLIBCFileCheckFormat(const char *szFormat) {
  // A null format passes, since the setters then use the default.
  if (Guarded(false, [&] { return CheckFormat(szFormat); }))
    return 1;
  KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  return 0;
}

int KLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat) {
  return Guarded(-1, [&] { return SetKeyValue(szPath, szKey, szValue, szFormat); });
}

int KLIBCFileRemoveKey(const char *szPath, const char *szKey) {
  return Guarded(-1, [&] { return RemoveKey(szPath, szKey); });
}

int KLIBCFileSetKeys(const char *szPath, KLIBSZHASH *pValues, KLIBSZHASH *pRemovals,
                     const char *szFormat) {
  return Guarded(-1, [&] { return SetKeys(szPath, pValues, pRemovals, szFormat); });
}

int KLIBCFileAddLine(const char *szPath, const char *szPattern, const char *szLine, int flags) {
  return Guarded(-1, [&] { return AddLine(szPath, szPattern, szLine, flags); });
}

int KLIBCFileSetLine(const char *szPath, const char *szPattern, const char *szLine, int flags) {
  return Guarded(-1, [&] { return SetLine(szPath, szPattern, szLine, flags); });
}

int KLIBCFileReplaceLine(const char *szPath, const char *szOld, const char *szLine, int limit) {
  return Guarded(-1, [&] { return ReplaceLine(szPath, szOld, szLine, limit); });
}

int KLIBCFileLineComment(const char *szPath, const char *szPattern, int uncomment) {
  return Guarded(-1, [&] { return LineComment(szPath, szPattern, uncomment); });
}

int KLIBCFileTouch(const char *szPath) {
  return Touch(szPath);
}

FILE *KLIBCFileTempfileOpen(char *szTemplate) {
  constexpr std::string_view kUnique = "XXXXXX";
  // mkostemp replaces the six X's in place, so the caller's buffer holds the file name afterwards;
  // if fdopen fails, the file is removed and null is returned.
  if (szTemplate == nullptr || !std::string_view(szTemplate).ends_with(kUnique)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  int fd = mkostemp(szTemplate, O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return nullptr;
  }
  FILE *file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    unlink(szTemplate);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  }
  return file;
}

// Thin wrappers: the C library's result and errno pass through unchanged.
int KLIBCSysRemove(const char *szPath) {
  return remove(szPath);
}

int KLIBCSysRename(const char *szOld, const char *szNew) {
  return rename(szOld, szNew);
}

int KLIBCSysUnlink(const char *szPath) {
  return unlink(szPath);
}

}  // extern "C"

}  // namespace korr::core
