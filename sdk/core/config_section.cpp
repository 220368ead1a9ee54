// Sectioned configuration files: "[name]" header lines, each opening a group
// of key=value lines that runs to the next line starting with "[" (a header
// or not: "[b] ; note" ends a section too). The reader and the rewrite end a
// section at the same line, so a rewrite never takes in, or drops, a line
// that the reader gives to no section of that name.
//
// Readers take the first section of a name; the rewrite replaces or removes
// every section of that name through the copy-and-rename procedure of
// file_rewrite.h, keeping the comment lines of the old section (and the lines
// the reader refuses, whose key holds a NUL byte). A section is written as its
// header line and one line per pair of a KLIBSZHASH in the hash's table order.
//
// The section reader takes a comment line holding "=" as a pair like any
// other ("; load printers = no" gives the key "; load printers"), so the
// writers take such keys back: a hash read from a section, changed and
// written back gives the same lines, its comment lines included. Every pair
// the reader gives is written so that it reads back as itself: a key that
// trimming would change, or one starting with "[", is written in quotes, and
// so is a value with blanks at its ends. KLIBCFileSetSectionValue writes the
// pairs it read back so that each reads as it did: a value read from doubled
// quotes (k=""x"" reads as "x") goes in quotes again. A value that a caller
// gives in quotes (port_forward="yes" from the value "yes" in quotes) is the
// caller's own quoting and is written as given.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file_rewrite.h"
#include "internal/argument_check.h"
#include "key_lines.h"
#include "korr/conffile.h"
#include "korr/error.h"

namespace korr::core {
namespace {

// Pool of the hash a single section is read into.
constexpr int kSectionPoolSize = 1024;
// KLIBCFileEnumSection refuses header lines this long or longer.
constexpr size_t kHeaderLineLimit = 1024;

struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;

#define REQUIRE_ARGUMENT(condition) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, KLIBC_ERR_BAD_PARAMETERS, -1)

bool IsWhite(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsHeader(std::string_view line) {
  if (line.empty() || line[0] != '[')
    return false;
  size_t end = line.size();
  while (end > 0 && IsWhite(line[end - 1]))
    --end;
  return line[end - 1] == ']';
}

// The line that ends a section, for the reader and the rewrite alike.
bool EndsSection(std::string_view line) {
  return !line.empty() && line[0] == '[';
}

bool IsHeaderOf(std::string_view line, std::string_view section) {
  if (line.size() < section.size() + 2 || line[0] != '[')
    return false;
  if (line.substr(1, section.size()) != section || line[section.size() + 1] != ']')
    return false;
  for (char c : line.substr(section.size() + 2)) {
    if (!IsWhite(c))
      return false;
  }
  return true;
}

std::string_view LineView(const char *line, int length) {
  return std::string_view(line, strnlen(line, static_cast<size_t>(length)));
}

bool IsWritableName(const char *name) {
  return name == nullptr || !HoldsLineBreak(name);
}

// How the pairs of a hash are written: the caller's format, and for
// KLIBCFileSetSectionValue the one key whose value the caller gives; every
// other pair of its hash was read from the file.
struct PairWriting {
  const char *format;
  const char *given_key = nullptr;

  bool ReadFromFile(const char *key) const {
    return given_key != nullptr && strcmp(key, given_key) != 0;
  }
};

// True when the text of a written pair line reads back with this value.
bool ReadsBackAs(std::string_view text, std::string_view value) {
  std::string_view key, read;
  return SplitKeyLine(text.substr(0, text.find('\n')), &key, &read) && read == value;
}

// True when reading trims something off the value's ends: a blank, tab or
// line break.
bool HasBlankEnd(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !value.empty() && (blank(value.front()) || blank(value.back()));
}

// One pair line: the format filled with the key (SectionKeyText) and the
// value. When the plain line would read back as another value, the value
// goes in double quotes, which reading takes off again: always for a value
// read from the file, and for a caller's value when reading would drop
// blanks at its ends (a caller's value in quotes is its own quoting).
std::string PairLine(const PairWriting &writing, const char *key, const char *value) {
  const std::string key_text = SectionKeyText(key);
  std::string line = FormatPair(writing.format, key_text, value);
  if (ReadsBackAs(line, value) || !(writing.ReadFromFile(key) || HasBlankEnd(value)))
    return line;
  std::string quoted = std::string("\"").append(value).append("\"");
  std::string quoted_line = FormatPair(writing.format, key_text, quoted);
  return ReadsBackAs(quoted_line, value) ? quoted_line : line;
}

// A section as it is written: "[name]\n" when a name is given, then one
// pair line per live pair in table order, except the pairs `skip` names.
template <typename Skip>
std::string SectionText(const char *name, const KLIBSZHASH *pairs, const PairWriting &writing,
                        Skip &&skip) {
  std::string text;
  if (name != nullptr)
    text.append("[").append(name).append("]\n");
  if (pairs == nullptr)
    return text;
  for (int slot = 0; slot < pairs->slots; ++slot) {
    const KLIBSZHASH_SLOT &pair = pairs->table[slot];
    if (pair.key != nullptr && !skip(pair.key))
      text.append(PairLine(writing, pair.key, pair.value));
  }
  return text;
}

std::string SectionText(const char *name, const KLIBSZHASH *pairs, const char *format) {
  return SectionText(name, pairs, PairWriting{format}, [](const char *) { return false; });
}

// The checked write format; null after recording 0x0D00.
const char *CheckedFormat(const char *format) {
  if (format == nullptr)
    return KLIBC_FILE_DEFAULT_FORMAT;
  if (KLIBCFileCheckFormat(format))
    return format;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return nullptr;
}

// What the reader takes from a line of a section.
enum class SectionLine {
  kSkipped,  // no "=", or an empty key
  kPair,
  kBadKey,  // a key holding a NUL byte, which no C string gives back
};

// The pair of a section line: split at its first "=", both sides trimmed,
// the value as it is stored (up to a NUL byte).
SectionLine SplitPair(std::string_view line, std::string_view *key, std::string_view *value) {
  if (!SplitKeyLine(line, key, value) || key->empty())
    return SectionLine::kSkipped;
  if (key->find('\0') != std::string_view::npos)
    return SectionLine::kBadKey;
  *value = value->substr(0, value->find('\0'));
  return SectionLine::kPair;
}

// Stores the pair of line `number` of a section, if it has one. A line whose
// key holds a NUL byte is left out with a warning: the rest of the section
// reads, and a rewrite keeps that line as it is.
bool StorePair(std::string_view line, KLIBSZHASH **hash, const char *path, const char *section,
               int number) {
  std::string_view key_text, value_text;
  switch (SplitPair(line, &key_text, &value_text)) {
    case SectionLine::kSkipped:
      return true;
    case SectionLine::kBadKey:
      syslog(LOG_WARNING, "%s:%d [%s] line %d of section [%s]: NUL byte in the key, line skipped",
             KLIBC_SOURCE_FILE, __LINE__, path, number, section);
      return true;
    case SectionLine::kPair:
      break;
  }
  std::string key(key_text);
  std::string value(value_text);
  if (KLIBCSzHashSetValue(hash, key.c_str(), value.c_str()) >= 0)
    return true;
  KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return false;
}

// What replaces one occurrence of a section: its header and pairs, then the
// comment lines it held (`kept`). A pair whose key is a comment line's key
// is written only when the last kept line of that key does not already give
// it back; when it is written, the kept lines of its key go, since a later
// line of the same key would win on reading. The section then reads back
// with every pair of the hash, and a hash read from it and written back
// unchanged gives the same lines. Without pairs (removal) only the kept
// lines stay.
std::string ReplacedSection(const char *name, const KLIBSZHASH *pairs, const PairWriting &writing,
                            std::string_view kept) {
  if (pairs == nullptr)
    return std::string(kept);
  struct KeptLine {
    std::string_view text;
    std::string_view key;  // empty when the line is no pair
    std::string_view value;
  };
  std::vector<KeptLine> lines;
  while (!kept.empty()) {
    size_t end = kept.find('\n');
    end = end == std::string_view::npos ? kept.size() : end + 1;
    KeptLine line{kept.substr(0, end), {}, {}};
    if (SplitPair(line.text, &line.key, &line.value) != SectionLine::kPair)
      line.key = {};
    lines.push_back(line);
    kept.remove_prefix(end);
  }
  std::vector<std::string_view> given_back;  // keys the kept lines write
  std::vector<std::string_view> replaced;    // keys whose kept lines go
  for (const KeptLine &line : lines) {
    if (line.key.empty() ||
        std::find(given_back.begin(), given_back.end(), line.key) != given_back.end() ||
        std::find(replaced.begin(), replaced.end(), line.key) != replaced.end())
      continue;
    const std::string key(line.key);
    const char *value = KLIBCSzHashGetValue(pairs, key.c_str());
    if (value == nullptr)
      continue;  // not a pair of the hash: the line stays
    auto last = std::find_if(lines.rbegin(), lines.rend(),
                             [&](const KeptLine &other) { return other.key == line.key; });
    (last->value == value ? given_back : replaced).push_back(line.key);
  }
  std::string text = SectionText(name, pairs, writing, [&](std::string_view key) {
    return std::find(given_back.begin(), given_back.end(), key) != given_back.end();
  });
  for (const KeptLine &line : lines) {
    if (line.key.empty() || std::find(replaced.begin(), replaced.end(), line.key) == replaced.end())
      text.append(line.text);
  }
  return text;
}

int GetSection(const char *path, const char *section, KLIBSZHASH **hash) {
  if (path == nullptr || section == nullptr || hash == nullptr || *hash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const std::string_view wanted(section);
  bool inside = false;
  bool stored = true;
  int number = 0;
  bool read = ForEachLineOf(path, [&](std::string_view line) {
    ++number;
    if (!inside) {
      inside = IsHeaderOf(line, wanted);
      return true;
    }
    if (EndsSection(line))
      return false;
    stored = StorePair(line, hash, path, section, number);
    return stored;
  });
  if (!read || !stored)
    return -1;
  return KLIBCSzHashPairNum(*hash);
}

// Reads a section into a new hash; 0x2200 when it is missing or empty.
HashPtr ReadSection(const char *path, const char *section) {
  HashPtr hash(KLIBCSzHashAlloc(kSectionPoolSize));
  if (!hash)
    return nullptr;
  KLIBSZHASH *raw = hash.release();
  int pairs = GetSection(path, section, &raw);
  hash.reset(raw);
  if (pairs < 0)
    return nullptr;
  if (pairs > 0)
    return hash;
  KLIBC_ERR(KLIBC_ERR_SECTION_NOT_FOUND);
  return nullptr;
}

int GetSectionValue(const char *szFile, const char *szSection, const char *szKey, char *szValue,
                    int cbValue) {
  REQUIRE_ARGUMENT(((void *)0) != szFile);
  REQUIRE_ARGUMENT(((void *)0) != szSection);
  REQUIRE_ARGUMENT(((void *)0) != szKey);
  REQUIRE_ARGUMENT(((void *)0) != szValue);
  REQUIRE_ARGUMENT(0 < cbValue);
  HashPtr hash = ReadSection(szFile, szSection);
  if (!hash)
    return -1;
  const char *value = KLIBCSzHashGetValue(hash.get(), szKey);
  if (value == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  snprintf(szValue, static_cast<size_t>(cbValue), "%s", value);
  return 0;
}

int EnumSection(const char *path, KLIBSZLIST **list) {
  if (path == nullptr || list == nullptr || *list == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool listed = true;
  bool read = ForEachLineOf(path, [&](std::string_view line) {
    if (!IsHeader(line))
      return true;
    if (line.size() >= kHeaderLineLimit) {
      listed = false;
      return false;
    }
    std::string name(line.substr(1, line.rfind(']') - 1));
    listed = KLIBCSzListPush(list, name.c_str()) >= 0;
    return listed;
  });
  if (!read || !listed)
    return -1;
  return (*list)->count;
}

// Replaces or removes every section of a name. `given_key` is the key
// whose value KLIBCFileSetSectionValue sets in the pairs it read (null for
// a hash of the caller's).
int ModifySection(const char *path, const char *section, const char *new_name, KLIBSZHASH *pairs,
                  int mode, const char *format, const char *given_key = nullptr) {
  const bool replace = mode != KLIBC_SECTION_REMOVE;
  if (path == nullptr || section == nullptr || (replace && pairs == nullptr)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (replace &&
      !(IsWritableName(section) && IsWritableName(new_name) && IsWritableSectionHash(pairs))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *usable = replace ? CheckedFormat(format) : KLIBC_FILE_DEFAULT_FORMAT;
  if (usable == nullptr)
    return -1;
  FileRewrite rewrite(path);
  if (!rewrite.Open())
    return -1;
  const std::string_view wanted(section);
  const char *name = new_name != nullptr ? new_name : section;
  KLIBSZHASH *written = replace ? pairs : nullptr;
  const PairWriting writing{usable, given_key};
  bool found = false;
  bool inside = false;
  // The lines of the section being replaced that stay: its comment lines
  // and the lines whose key the reader refuses.
  std::string kept;
  auto end_section = [&] {
    inside = false;
    return rewrite.Write(ReplacedSection(name, written, writing, kept));
  };
  bool copied = rewrite.CopyLines([&](std::string_view line) {
    if (inside && EndsSection(line) && !end_section())
      return false;
    if (IsHeaderOf(line, wanted)) {
      found = inside = true;
      kept.clear();
      return true;
    }
    if (!inside)
      return rewrite.Write(line);
    std::string_view key, value;
    if (IsCommentLine(line) || SplitPair(line, &key, &value) == SectionLine::kBadKey)
      kept.append(line);
    return true;  // the old pairs go
  });
  if (!copied || (inside && !end_section()))
    return -1;
  if (!found) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return 0;
  }
  return rewrite.Commit() ? 1 : -1;
}

int SetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                    const char *szValue, const char *szFormat) {
  REQUIRE_ARGUMENT(((void *)0) != szFile);
  REQUIRE_ARGUMENT(((void *)0) != szSection);
  REQUIRE_ARGUMENT(((void *)0) != szKey);
  REQUIRE_ARGUMENT(((void *)0) != szValue);
  REQUIRE_ARGUMENT(NULL != szFormat);
  if (!IsWritableKey(szKey) || HoldsLineBreak(szValue)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  HashPtr hash = ReadSection(szFile, szSection);
  if (!hash)
    return -1;
  KLIBSZHASH *raw = hash.release();
  int stored = KLIBCSzHashSetValue(&raw, szKey, szValue);
  hash.reset(raw);
  if (stored < 0) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  return ModifySection(szFile, szSection, nullptr, hash.get(), KLIBC_SECTION_REPLACE, szFormat,
                       szKey) == 1
             ? 0
             : -1;
}

// Opens the file for reading and appending; a missing file is created
// (never through a link).
int OpenForAppend(const char *path, bool *created) {
  *created = false;
  int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  *created = fd >= 0;
  return fd;
}

int AddSection(const char *path, const char *section, KLIBSZHASH *pairs, const char *format) {
  if (path == nullptr || section == nullptr || !IsWritableName(section) ||
      (pairs != nullptr && !IsWritableSectionHash(pairs))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *usable = CheckedFormat(format);
  if (usable == nullptr)
    return -1;
  bool created = false;
  int fd = OpenForAppend(path, &created);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  FilePtr file(fdopen(fd, "r"));
  if (!file) {
    close(fd);
    if (created)
      unlink(path);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  const std::string_view wanted(section);
  bool ends_line = false;  // an empty file gets a newline first too
  off_t size = 0;
  bool present = false;
  bool read = ForEachLine(file.get(), [&](std::string_view line) {
    present = IsHeaderOf(line, wanted);
    ends_line = line.back() == '\n';
    size += static_cast<off_t>(line.size());
    return !present;
  });
  if (present)
    return 0;
  if (!read) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string text = ends_line ? "" : "\n";
  text.append(SectionText(section, pairs, usable));
  bool written = AppendText(fileno(file.get()), size, text);
  if (fclose(file.release()) != 0)
    written = false;
  if (written)
    return 1;
  if (created)
    unlink(path);
  KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
  return -1;
}

int Hash2File(FILE *file, const char *section, KLIBSZHASH *hash, const char *format) {
  if (format != nullptr && !KLIBCFileCheckFormat(format)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (file == nullptr || !IsWritableName(section) ||
      (hash != nullptr && !IsWritableSectionHash(hash))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string text = SectionText(section, hash, format != nullptr ? format : "%s=%s\n");
  if (fwrite(text.data(), 1, text.size(), file) != text.size()) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // namespace

// The C functions are defined here, inside the namespace, so that they see
// its helpers; C linkage makes them the global names of korr/conffile.h.
extern "C" {

int KLIBCFileGetSection(const char *szPath, const char *szSection, KLIBSZHASH **ppHash) {
  return Guarded(-1, [&] { return GetSection(szPath, szSection, ppHash); });
}

int KLIBCFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                             char *szValue, int cbValue) {
  return Guarded(-1, [&] { return GetSectionValue(szFile, szSection, szKey, szValue, cbValue); });
}

int KLIBCFileEnumSection(const char *szPath, KLIBSZLIST **ppList) {
  return Guarded(-1, [&] { return EnumSection(szPath, ppList); });
}

int KLIBCFileLineIsSection(const char *szLine, int length) {
  if (szLine == nullptr || length <= 0)
    return 0;
  return IsHeader(LineView(szLine, length)) ? 1 : 0;
}

int KLIBCFileMatchSection(const char *szLine, int length, const char *szSection) {
  if (szLine == nullptr || szSection == nullptr || length < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return IsHeaderOf(LineView(szLine, length), szSection) ? 1 : 0;
}

int KLIBCFileAddSection(const char *szPath, const char *szSection, KLIBSZHASH *pPairs,
                        const char *szFormat) {
  return Guarded(-1, [&] { return AddSection(szPath, szSection, pPairs, szFormat); });
}

int KLIBCFileSetSection(const char *szPath, const char *szSection, const char *szNewName,
                        KLIBSZHASH *pPairs, const char *szFormat) {
  return KLIBCFileModifySection(szPath, szSection, szNewName, pPairs, KLIBC_SECTION_REPLACE,
                                szFormat);
}

int KLIBCFileSetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                             const char *szValue, const char *szFormat) {
  return Guarded(-1, [&] { return SetSectionValue(szFile, szSection, szKey, szValue, szFormat); });
}

int KLIBCFileRemoveSection(const char *szPath, const char *szSection) {
  return KLIBCFileModifySection(szPath, szSection, nullptr, nullptr, KLIBC_SECTION_REMOVE, nullptr);
}

int KLIBCFileModifySection(const char *szPath, const char *szSection, const char *szNewName,
                           KLIBSZHASH *pPairs, int mode, const char *szFormat) {
  return Guarded(
      -1, [&] { return ModifySection(szPath, szSection, szNewName, pPairs, mode, szFormat); });
}

int KLIBCSzHash2File(FILE *file, const char *szSection, KLIBSZHASH *pHash, const char *szFormat) {
  return Guarded(-1, [&] { return Hash2File(file, szSection, pHash, szFormat); });
}

}  // extern "C"

}  // namespace korr::core
