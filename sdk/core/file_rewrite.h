/*
 * Rewriting a text file by copy and rename.
 *
 * A writer never edits a file in place. It opens the file for reading, copies
 * it (changed as it likes) into a temporary "<path>.XXXXXX" in the same
 * folder, and Commit() flushes and syncs the copy, gives it the file's owner,
 * group and permission bits, renames it over the file and syncs the folder
 * (so that the rename survives a power cut). Only a regular file is
 * rewritten, and only when the name is that file itself, never a link. In a
 * folder that others may write into (such as "/tmp") the copy keeps this
 * process's owner and loses the setuid, setgid and group and other write
 * bits: a file someone placed at the name is never handed back to her
 * rewritten. Until the rename the file is
 * untouched; a FileRewrite destroyed without a
 * successful Commit() removes its copy, so a failure at any step leaves the
 * file byte for byte as it was and nothing beside it.
 *
 * A file of up to kWholeSourceLimit bytes is read into memory with one read,
 * and lines the writer passes on unchanged are written from there as whole
 * runs; a larger one is read and copied in blocks.
 *
 * Codes recorded: 0x2700 status, 0x0900 folder / copy not creatable, 0x0A00
 * read, 0x0B00 write, flush, sync, owner, mode or close, 0x2800 rename.
 */
#ifndef KORR_SDK_CORE_FILE_REWRITE_H
#define KORR_SDK_CORE_FILE_REWRITE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/io.h"
#include "korr/error.h"
#include "korr/szhash.h"

namespace korr::core {

// Runs body at the C boundary: an escaping exception (an allocation failed)
// records the memory code and gives the failure value.
template <typename Result, typename Body>
Result Guarded(Result failure, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return failure;
  }
}

using korr::io::FilePtr;

// Opens a file for reading ("r"); null with errno set when it cannot.
FilePtr OpenForReading(const char *path);
// True when only this process's user may add or replace names in the folder
// that holds `path`: it owns the folder and no group or other write bit is
// set.
bool OnlyOwnerWrites(const std::string &path);

// Opens a file to rewrite: never through a link at the name (ELOOP) and
// never waiting on a FIFO; anything but a regular file fails with EINVAL.
FilePtr OpenToRewrite(const char *path);

// Reads a stream line by line, lines of any length, each with its newline
// when it has one. The stream is read in large blocks (fread), so it can be
// rewound and read again afterwards. A line stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(FILE *file);
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // The next line; false at the end of the file or on a read error.
  bool Next(std::string_view *line);
  // True when reading stopped on an error rather than at the end.
  bool Failed() const { return ferror(file_) != 0; }

 private:
  FILE *file_;
  size_t block_size_;
  std::unique_ptr<char[]> block_;
  size_t begin_ = 0;  // unread bytes of the block: [begin_, end_)
  size_t end_ = 0;
  bool at_end_ = false;
  std::string carry_;  // a line that spans blocks
};

// Hands out the lines of text held in memory, each with its newline when it
// has one. With a needle, only lines holding it are handed out; the text
// between them comes as one skipped run.
class TextLines {
 public:
  TextLines(std::string_view text, std::string_view needle) : rest_(text), needle_(needle) {}

  // The run skipped before the next line handed out, and that line (empty
  // when the run reaches the end); false once the text is used up.
  bool Next(std::string_view *skipped, std::string_view *line);

 private:
  std::string_view rest_;
  std::string_view needle_;
};

class FileRewrite {
 public:
  // Sources up to this size are read whole; larger ones in blocks.
  static constexpr off_t kWholeSourceLimit = 4 << 20;

  explicit FileRewrite(std::string path) : path_(std::move(path)) {}
  ~FileRewrite();
  FileRewrite(const FileRewrite &) = delete;
  FileRewrite &operator=(const FileRewrite &) = delete;

  // What Begin does when the name is a link: an edit of the file's lines
  // refuses it (its text would come from the link's target); a writer that
  // replaces the whole text replaces the link itself by the new file, which
  // stays this process's, with the permission bits of Begin's rule.
  enum class LinkAtName { kRefuse, kReplace };
  // Takes the file opened for reading, reads its status and creates the copy.
  bool Begin(FilePtr source, LinkAtName link = LinkAtName::kRefuse);
  // Opens the file for reading and begins; a file that cannot be opened
  // records 0x0900 at the caller's file and line.
  bool Open(std::source_location where = std::source_location::current()) {
    FilePtr source = OpenToRewrite(path_.c_str());
    if (!source) {
      const std::string_view name = where.file_name();
      KLIBCErrSetEx(KLIBC_ERR_OPEN_FAILED, where.file_name() + (name.rfind('/') + 1),
                    static_cast<int>(where.line()));
      return false;
    }
    return Begin(std::move(source));
  }
  FILE *Source() const { return source_.get(); }

  // Appends text to the copy.
  bool Write(std::string_view text);
  // Makes the copy end with a newline unless it is empty.
  bool EndLine() { return at_line_start_ || Write("\n"); }
  // Reads the source line by line, handing each line (with its newline) to
  // edit, which writes what it wants and returns false to stop on a failure.
  template <typename Edit>
  bool CopyLines(Edit &&edit) {
    return CopyLinesHolding({}, edit);
  }
  // Like CopyLines, but hands edit only the lines that hold needle (all lines
  // when it is empty) and copies the others unchanged: for edits that write
  // every line without needle as it is.
  template <typename Edit>
  bool CopyLinesHolding(std::string_view needle, Edit &&edit) {
    if (!LoadSource())
      return false;
    if (!whole_source_)
      return CopyStreamedLines(needle, edit);
    TextLines lines(source_text_, needle);
    std::string_view skipped, line;
    while (lines.Next(&skipped, &line)) {
      if (!Write(skipped) || (!line.empty() && !edit(line)))
        return false;
    }
    return true;
  }

  // Finishes the copy and renames it over the file.
  bool Commit();

 private:
  // Reads a small source whole into memory; a large one is left to be read
  // in blocks. False on a read error.
  bool LoadSource();
  template <typename Edit>
  bool CopyStreamedLines(std::string_view needle, Edit &&edit) {
    LineReader reader(source_.get());
    std::string_view line;
    while (reader.Next(&line)) {
      bool holds = needle.empty() || line.find(needle) != std::string_view::npos;
      if (!(holds ? edit(line) : Write(line)))
        return false;
    }
    if (!reader.Failed())
      return true;
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  bool InSource(std::string_view text) const {
    return whole_source_ && text.data() >= source_text_.data() &&
           text.data() + text.size() <= source_text_.data() + source_text_.size();
  }
  bool Buffer(std::string_view text);
  bool PutRun();
  bool Flush();
  void RemoveCopy();

  std::string path_;
  std::string copy_path_;

  FilePtr source_;
  std::unique_ptr<char[]> source_bytes_;  // the whole source, when small
  std::string_view source_text_;
  bool whole_source_ = false;
  int copy_fd_ = -1;
  std::string pending_;   // written to the copy in large blocks
  std::string_view run_;  // unchanged source text not yet written, after pending_
  struct stat status_ {};
  bool keep_owner_ = true;  // the folder is written by its owner alone
  bool at_line_start_ = true;
};

// Creates a file that does not exist (as O_EXCL, no link followed) holding
// text: written into a copy "<path>.XXXXXX" and renamed to the name whole
// (the folder synced after with sync). With exact_mode the permission bits
// are set to mode regardless of the umask. A failure removes the copy.
// Codes: 0x0900 create or name taken, 0x0B00 write, sync or close.
bool CreateNewFile(const char *path, std::string_view text, mode_t mode, bool exact_mode,
                   bool sync);

// Appends text at the end of an open file of `size` bytes and syncs it; on
// a failure cuts the file back to `size`.
bool AppendText(int fd, off_t size, std::string_view text);

// Trims blanks, tabs, CR and LF at both ends, then one pair of enclosing
// double quotes (the quoted text is kept as it is).
std::string_view TrimSpace(std::string_view text);

// Fills a checked write format (two "%s", "%%" for a percent sign) with key
// and value.
std::string FormatPair(const char *format, std::string_view key, std::string_view value);

// True when text holds a CR or LF, which would start a new line in a file.
inline bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// True when a key can be written as one key line that the readers find
// again: not empty, no line break, no "=", not starting a comment ("#" or
// ";"), and nothing that reading trims (blanks at either end, one pair of
// enclosing quotes).
inline bool IsWritableKey(std::string_view key) {
  return !key.empty() && !HoldsLineBreak(key) && key.find('=') == std::string_view::npos &&
         key.front() != '#' && key.front() != ';' && TrimSpace(key) == key;
}

// True when every pair of the hash can be written as one key line.
bool IsWritableHash(const KLIBSZHASH *hash);

// True when a key can be written as a pair line of a section. The section
// reader splits lines only at a line feed and gives every key it finds, a
// comment line's or one with a carriage return inside among them; only what
// it never gives is refused: an empty key, or one holding "=" or a line
// feed. A key that would not read back as itself when written plainly is
// written in double quotes (SectionKeyText).
inline bool IsWritableSectionKey(std::string_view key) {
  return !key.empty() && key.find_first_of("=\n") == std::string_view::npos;
}

// A section key as written: in double quotes when reading would change it
// (blanks, tabs, CR or LF at its ends, or quotes around it, which trimming
// takes away) or when it starts with "[", which would end the section. The
// reader's trimming takes the quotes off again.
std::string SectionKeyText(std::string_view key);

// True when every pair of the hash can be written as a pair line of a
// section: each key as IsWritableSectionKey says, no line feed in a value
// (an empty key cannot: a section writer writes every pair).
bool IsWritableSectionHash(const KLIBSZHASH *hash);

}  // namespace korr::core

#endif  // KORR_SDK_CORE_FILE_REWRITE_H
