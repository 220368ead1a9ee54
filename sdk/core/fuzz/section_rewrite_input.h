// One input of the section rewrite fuzzer, shared by the libFuzzer target and
// the suite's table: one key of a section of a file is set with
// KLIBCFileSetSectionValue, and the file read again must give
// - for every section, the pairs it gave before, the set section with only
//   the set key changed;
// - byte for byte the lines outside the sections of that name (a section
//   runs from its header to the next line that starts with "[");
// - in each section of that name, the lines the reader gives nothing for
//   that are kept (comment lines without a pair, lines whose key holds a NUL
//   byte), in their order;
// - no file beside it.
// A call that must fail (a section without pairs, a key that cannot be
// written) leaves the file byte for byte as it was. The grammar is modelled
// here on its own, not through the code under test.
#ifndef KORR_SDK_CORE_FUZZ_SECTION_REWRITE_INPUT_H
#define KORR_SDK_CORE_FUZZ_SECTION_REWRITE_INPUT_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korr/conffile.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace korr::core::fuzz {

// The formats the SDK's callers pass to KLIBCFileSetSectionValue.
inline constexpr const char *kSectionFormats[] = {"%s=%s\n", "\t%s=%s\n", "%s = %s \n",
                                                  "%s=\"%s\"\n"};

using SectionPairs = std::map<std::string, std::string>;

namespace model {

inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks, tabs and line breaks off both ends, then one pair of quotes.
inline std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

inline bool IsSpace(char c) {
  return isspace(static_cast<unsigned char>(c)) != 0;
}

// "[" name "]" and nothing after it but white space; the name when it is.
inline bool HeaderName(std::string_view line, std::string_view *name) {
  if (line.empty() || line[0] != '[')
    return false;
  size_t end = line.size();
  while (end > 0 && IsSpace(line[end - 1]))
    --end;
  if (line[end - 1] != ']' || end < 2)
    return false;
  *name = line.substr(1, end - 2);
  return true;
}

inline bool IsHeaderOf(std::string_view line, std::string_view section) {
  if (line.size() < section.size() + 2 || line[0] != '[' ||
      line.substr(1, section.size()) != section || line[section.size() + 1] != ']')
    return false;
  return std::all_of(line.begin() + static_cast<ptrdiff_t>(section.size()) + 2, line.end(),
                     IsSpace);
}

// The key of a pair line ("=" and a non-empty trimmed key before it).
inline bool PairKey(std::string_view line, std::string_view *key) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  *key = Trim(line.substr(0, equals));
  return !key->empty();
}

// A file seen around the sections of one name: the lines outside them (a
// mark in place of each), and per section the lines a rewrite keeps.
struct Split {
  std::vector<std::string_view> outside;
  std::vector<std::vector<std::string_view>> kept;
};

inline Split SplitAround(std::string_view text, std::string_view section) {
  Split split;
  bool inside = false;
  for (std::string_view line : Lines(text)) {
    if (inside && line[0] == '[')
      inside = false;
    if (IsHeaderOf(line, section)) {
      inside = true;
      split.outside.push_back("<section>");
      split.kept.emplace_back();
      continue;
    }
    if (!inside) {
      split.outside.push_back(line);
      continue;
    }
    std::string_view key;
    const bool pair = PairKey(line, &key);
    const bool comment = line[0] == '#' || line[0] == ';';
    if ((comment && !pair) || (pair && key.find('\0') != std::string_view::npos))
      split.kept.back().push_back(line);
  }
  return split;
}

// True when KLIBCFileSetSectionValue takes the key: not empty, no line
// break or "=", no comment, nothing that reading trims.
inline bool IsWritableKey(std::string_view key) {
  return !key.empty() && key.find_first_of("\r\n=") == std::string_view::npos && key[0] != '#' &&
         key[0] != ';' && Trim(key) == key;
}

// What the formatted line of a caller's value reads as: the value itself
// when the plain line gives it or when reading would drop blanks at its
// ends (such a value is written in quotes); otherwise what the plain line
// gives (a value in quotes is the caller's own quoting).
inline std::string ReadBack(const char *format, std::string_view key, std::string_view value) {
  std::string line;
  int filled = 0;
  for (const char *p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      line.append(filled++ == 0 ? key : value);
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      line.push_back('%');
      ++p;
    } else {
      line.push_back(*p);
    }
  }
  line.resize(line.find('\n'));
  std::string_view plain = Trim(std::string_view(line).substr(line.find('=') + 1));
  const bool blank_end = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
  return std::string(plain == value || blank_end ? value : plain);
}

}  // namespace model

inline SectionPairs ReadSectionPairs(const char *path, const std::string &section) {
  SectionPairs pairs;
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  if (hash == nullptr || KLIBCFileGetSection(path, section.c_str(), &hash) < 0) {
    KLIBCSzHashFree(hash);
    return {{"<unreadable>", ""}};
  }
  KLIBSZLIST *keys = KLIBCSzListAlloc(1024);
  KLIBCSzHashEnumKey(hash, &keys);
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys, i);
    pairs[key] = KLIBCSzHashGetValue(hash, key);
  }
  KLIBCSzListFree(keys);
  KLIBCSzHashFree(hash);
  return pairs;
}

inline std::string ReadWhole(const char *path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "<missing>";
  char block[4096];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0)
    text.append(block, static_cast<size_t>(got));
  close(fd);
  return text;
}

inline bool WriteWhole(const char *path, std::string_view text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// The names in the folder of path.
inline std::vector<std::string> FolderNames(const std::string &path) {
  std::vector<std::string> names;
  DIR *folder = opendir(path.substr(0, path.rfind('/')).c_str());
  if (folder == nullptr)
    return names;
  while (dirent *entry = readdir(folder)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, ".."))
      names.emplace_back(entry->d_name);
  }
  closedir(folder);
  return names;
}

// Writes `text` at `path` (the only file of its folder), sets `key` of
// `section` to `value` and checks the file against the model. Empty when
// everything holds, else what failed.
inline std::string CheckSetSectionValue(const char *path, std::string_view text,
                                        const std::string &section, const std::string &key,
                                        const std::string &value, const char *format) {
  if (!WriteWhole(path, text))
    return "cannot write the file";
  // Every section name the file holds, as the reader can be asked for it.
  std::vector<std::string> names;
  for (std::string_view line : model::Lines(text)) {
    std::string_view name;
    if (model::HeaderName(line, &name) && name.find('\0') == std::string_view::npos &&
        std::find(names.begin(), names.end(), name) == names.end() && names.size() < 32)
      names.emplace_back(name);
  }
  if (std::find(names.begin(), names.end(), section) == names.end())
    names.push_back(section);
  std::map<std::string, SectionPairs> before;
  for (const std::string &name : names)
    before[name] = ReadSectionPairs(path, name);

  // The section's name is written back in its header: a CR in it is refused.
  const bool takes = !before[section].empty() && model::IsWritableKey(key) &&
                     value.find_first_of("\r\n") == std::string::npos &&
                     section.find('\r') == std::string::npos;
  const int result =
      KLIBCFileSetSectionValue(path, section.c_str(), key.c_str(), value.c_str(), format);
  const std::string after = ReadWhole(path);
  if (FolderNames(path).size() != 1)
    return "a file was left beside the file";
  if (!takes) {
    if (result != -1)
      return "a call that cannot succeed gave " + std::to_string(result);
    if (after != text)
      return "a failed call changed the file";
    return "";
  }
  if (result != 0)
    return "the call failed: " + std::to_string(result);

  for (const std::string &name : names) {
    SectionPairs expected = before[name];
    if (name == section)
      expected[key] = model::ReadBack(format, key, value);
    if (ReadSectionPairs(path, name) != expected)
      return "the pairs of section [" + name + "] changed";
  }
  const model::Split old_split = model::SplitAround(text, section);
  const model::Split new_split = model::SplitAround(after, section);
  if (old_split.outside != new_split.outside)
    return "a line outside the section changed";
  if (old_split.kept != new_split.kept)
    return "a kept line of the section changed";
  return "";
}

// The fuzzer's input: a format, the choice of section, key and value, then
// the file's text.
inline std::string CheckSectionInput(const char *path, const uint8_t *data, size_t size) {
  if (size < 4)
    return "";
  const char *format = kSectionFormats[data[0] % std::size(kSectionFormats)];
  const std::string_view text(reinterpret_cast<const char *>(data) + 4, size - 4);
  std::vector<std::string> names;
  for (std::string_view line : model::Lines(text)) {
    std::string_view name;
    if (model::HeaderName(line, &name) && name.find('\0') == std::string_view::npos)
      names.emplace_back(name);
  }
  names.emplace_back("missing");
  const std::string section = names[data[1] % names.size()];
  WriteWhole(path, text);
  const SectionPairs pairs = ReadSectionPairs(path, section);
  std::vector<std::pair<std::string, std::string>> keys(pairs.begin(), pairs.end());
  keys.emplace_back("x", "1");
  keys.emplace_back("new key", "");
  const auto &[key, current] = keys[data[2] % keys.size()];
  const std::string values[] = {"1", "v w", "a=b", "x\"y", " x ", current};
  const std::string &value = values[data[3] % std::size(values)];
  return CheckSetSectionValue(path, text, section, key, value, format);
}

}  // namespace korr::core::fuzz

#endif  // KORR_SDK_CORE_FUZZ_SECTION_REWRITE_INPUT_H
