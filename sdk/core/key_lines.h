/*
 * The line grammar shared by the key=value files (config_file.cpp), the
 * sectioned files (config_section.cpp) and the other readers of lines in
 * that form (the crontab): comment lines, a line's key and value split at
 * its first "=", and the loop that reads a file line by line through
 * LineReader (lines of any length, each with its newline when it has one).
 *
 * Each file keeps its own rules on top (what a key line is, when a value
 * counts as given); these are only the pieces that read the same.
 */
#ifndef KORR_SDK_CORE_KEY_LINES_H
#define KORR_SDK_CORE_KEY_LINES_H

#include <cstdio>
#include <source_location>
#include <string_view>

#include "file_rewrite.h"
#include "korr/error.h"

namespace korr::core {

// A comment line: "#" or ";" in its first column.
inline bool IsCommentLine(std::string_view line) {
  return !line.empty() && (line[0] == '#' || line[0] == ';');
}

// The line without its newline (a CR before it stays).
inline std::string_view WithoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  return line;
}

// The key text of a line: what stands before its first "=" (the whole line
// when there is none), trimmed as TrimSpace trims.
inline std::string_view KeyOfLine(std::string_view line) {
  return TrimSpace(line.substr(0, line.find('=')));
}

// Splits a line at its first "=" into the trimmed key and the trimmed value;
// false for a line without "=".
inline bool SplitKeyLine(std::string_view line, std::string_view *key, std::string_view *value) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  *key = TrimSpace(line.substr(0, equals));
  *value = TrimSpace(line.substr(equals + 1));
  return true;
}

// Hands each line of an open stream to visit, which returns false to stop;
// false when reading stopped on an error (nothing recorded).
template <typename Visit>
bool ForEachLine(FILE *file, Visit &&visit) {
  LineReader reader(file);
  std::string_view line;
  while (reader.Next(&line)) {
    if (!visit(line))
      return true;
  }
  return !reader.Failed();
}

// Opens the file at path and hands each line to visit, which returns false
// to stop. False when the file cannot be opened (0x0900) or read (0x0A00);
// the code is recorded at the caller's file and line.
template <typename Visit>
bool ForEachLineOf(const char *path, Visit &&visit,
                   std::source_location where = std::source_location::current()) {
  const std::string_view name = where.file_name();
  const char *file_name = where.file_name() + (name.rfind('/') + 1);
  const int line = static_cast<int>(where.line());
  FilePtr file = OpenForReading(path);
  if (!file) {
    KLIBCErrSetEx(KLIBC_ERR_OPEN_FAILED, file_name, line);
    return false;
  }
  if (ForEachLine(file.get(), visit))
    return true;
  KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, file_name, line);
  return false;
}

}  // namespace korr::core

#endif  // KORR_SDK_CORE_KEY_LINES_H
