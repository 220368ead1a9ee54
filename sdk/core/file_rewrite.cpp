// Copy-and-rename rewriting of text files, and the small text helpers the
// configuration-file writers share.
#include "file_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/io.h"
#include "korr/error.h"

namespace korr::core {

namespace {

// The copy's name: the file's path, a dot and six unique characters, built
// in a buffer of the system's path size.
constexpr size_t kCopyNameSize = 4096;
constexpr std::string_view kCopySuffix = ".XXXXXX";
// Files are read, and copies written, in blocks of up to this size; a
// smaller file goes in one block.
constexpr size_t kMaxBlockSize = 1 << 16;
constexpr size_t kMinBlockSize = 4096;
// An unchanged run of the source this long is written straight from the
// source; a shorter one joins the pending block.
constexpr size_t kDirectRunSize = 16 << 10;

// A block that holds the whole file (and sees its end) when it is small.
size_t BlockSizeFor(FILE *file) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0 || status.st_size < 0)
    return kMinBlockSize;
  size_t wanted = static_cast<size_t>(status.st_size) + 1;
  return std::clamp(wanted, kMinBlockSize, kMaxBlockSize);
}

using korr::io::WriteAll;

}  // namespace

bool OnlyOwnerWrites(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  struct stat status {};
  return stat(folder.c_str(), &status) == 0 && status.st_uid == geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FilePtr OpenForReading(const char *path) {
  return FilePtr(fopen(path, "re"));
}

FilePtr OpenToRewrite(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr)
    close(fd);
  return FilePtr(file);
}

LineReader::LineReader(FILE *file)
    : file_(file), block_size_(BlockSizeFor(file)), block_(new char[block_size_]) {}

bool LineReader::Next(std::string_view *line) {
  carry_.clear();
  for (;;) {
    const char *start = block_.get() + begin_;
    size_t left = end_ - begin_;
    if (const void *newline = memchr(start, '\n', left)) {
      size_t length = static_cast<const char *>(newline) - start + 1;
      begin_ += length;
      if (carry_.empty()) {
        *line = std::string_view(start, length);
        return true;
      }
      carry_.append(start, length);
      *line = carry_;
      return true;
    }
    carry_.append(start, left);
    begin_ = end_ = 0;
    if (at_end_)
      break;
    end_ = fread(block_.get(), 1, block_size_, file_);
    at_end_ = end_ == 0;
  }
  *line = carry_;
  return !carry_.empty();
}

bool TextLines::Next(std::string_view *skipped, std::string_view *line) {
  if (rest_.empty())
    return false;
  size_t start = 0;
  if (!needle_.empty()) {
    const void *hit = memmem(rest_.data(), rest_.size(), needle_.data(), needle_.size());
    if (hit == nullptr) {
      *skipped = rest_;
      *line = {};
      rest_ = {};
      return true;
    }
    size_t at = static_cast<const char *>(hit) - rest_.data();
    const void *before = memrchr(rest_.data(), '\n', at);
    start = before == nullptr ? 0 : static_cast<const char *>(before) - rest_.data() + 1;
  }
  *skipped = rest_.substr(0, start);
  const void *newline = memchr(rest_.data() + start, '\n', rest_.size() - start);
  size_t end =
      newline == nullptr ? rest_.size() : static_cast<const char *>(newline) - rest_.data() + 1;
  *line = rest_.substr(start, end - start);
  rest_.remove_prefix(end);
  return true;
}

FileRewrite::~FileRewrite() {
  RemoveCopy();
}

void FileRewrite::RemoveCopy() {
  if (copy_fd_ >= 0)
    close(copy_fd_);
  copy_fd_ = -1;
  if (!copy_path_.empty())
    unlink(copy_path_.c_str());
  copy_path_.clear();
}

bool FileRewrite::Begin(FilePtr source, LinkAtName link) {
  source_ = std::move(source);
  if (fstat(fileno(source_.get()), &status_) != 0) {
    KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
    return false;
  }
  if (!S_ISREG(status_.st_mode) || path_.size() + kCopySuffix.size() >= kCopyNameSize) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  // The name must still be this very file, not a link to it: the copy is
  // renamed over the name, and a source read through a link would put
  // another file's text there.
  struct stat named {};
  if (lstat(path_.c_str(), &named) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  const bool replaced_link = S_ISLNK(named.st_mode) && link == LinkAtName::kReplace;
  if (!replaced_link && (!S_ISREG(named.st_mode) || named.st_dev != status_.st_dev ||
                         named.st_ino != status_.st_ino)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  keep_owner_ = !replaced_link && OnlyOwnerWrites(path_);
  std::string name = path_ + std::string(kCopySuffix);
  copy_fd_ = korr::io::MakeTemporaryCopy(name.data(), O_CLOEXEC);
  if (copy_fd_ < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  copy_path_ = name;
  pending_.reserve(std::min(static_cast<size_t>(status_.st_size) + kMinBlockSize, kMaxBlockSize));
  at_line_start_ = true;
  return true;
}

bool FileRewrite::LoadSource() {
  if (whole_source_ || status_.st_size > kWholeSourceLimit)
    return true;
  FILE *file = source_.get();
  size_t capacity = static_cast<size_t>(status_.st_size) + 1;  // room to see the end
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  size_t size = 0;
  for (;;) {
    size += fread(bytes.get() + size, 1, capacity - size, file);
    if (size < capacity)
      break;
    // The file grew since its status was read: make room and read on.
    size_t larger = capacity * 2;
    auto grown = std::make_unique_for_overwrite<char[]>(larger);
    memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = larger;
  }
  if (ferror(file)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  source_bytes_ = std::move(bytes);
  source_text_ = std::string_view(source_bytes_.get(), size);
  whole_source_ = true;
  return true;
}

bool FileRewrite::Flush() {
  if (WriteAll(copy_fd_, pending_)) {
    pending_.clear();
    return true;
  }
  KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
  return false;
}

bool FileRewrite::Buffer(std::string_view text) {
  pending_.append(text);
  return pending_.size() < kMaxBlockSize || Flush();
}

// Writes the unchanged run held back, after what is pending.
bool FileRewrite::PutRun() {
  std::string_view run = run_;
  run_ = {};
  if (run.size() < kDirectRunSize)
    return Buffer(run);
  if (!Flush())
    return false;
  if (WriteAll(copy_fd_, run))
    return true;
  KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
  return false;
}

bool FileRewrite::Write(std::string_view text) {
  if (text.empty())
    return true;
  at_line_start_ = text.back() == '\n';
  // Source text that follows the held-back run only lengthens it.
  if (InSource(text) && text.data() == run_.data() + run_.size() && !run_.empty()) {
    run_ = std::string_view(run_.data(), run_.size() + text.size());
    return true;
  }
  if (!PutRun())
    return false;
  if (InSource(text)) {
    run_ = text;
    return true;
  }
  return Buffer(text);
}

bool FileRewrite::Commit() {
  if (!PutRun() || !Flush())
    return false;
  // Owner and mode first, so that the one sync of the copy covers them too.
  // In a folder others may write into, the file at the name may have been
  // placed there by anyone: the copy stays ours and writable by us alone.
  bool same_owner = status_.st_uid == geteuid() && status_.st_gid == getegid();
  mode_t mode = status_.st_mode & 07777;
  if (!keep_owner_ && !same_owner)
    mode &= ~(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH);
  if ((keep_owner_ && !same_owner && fchown(copy_fd_, status_.st_uid, status_.st_gid) != 0) ||
      fchmod(copy_fd_, mode) != 0 || fsync(copy_fd_) != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  int fd = copy_fd_;
  copy_fd_ = -1;
  if (close(fd) != 0) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  if (rename(copy_path_.c_str(), path_.c_str()) != 0) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    return false;
  }
  copy_path_.clear();
  // The rename itself lives in the folder: without this sync a power cut
  // can bring the old file back.
  if (!korr::io::SyncParentFolder(path_)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

namespace {

// The process's file-creation mask, read without setting it: umask(2) would
// change it for every thread for a moment.
mode_t CurrentUmask() {
  FilePtr status(fopen("/proc/self/status", "re"));
  char line[256];
  unsigned mask = 0;
  while (status && fgets(line, sizeof(line), status.get()) != nullptr) {
    if (sscanf(line, "Umask: %o", &mask) == 1)
      return static_cast<mode_t>(mask);
  }
  const mode_t current = umask(022);
  umask(current);
  return current;
}

}  // namespace

bool CreateNewFile(const char *path, std::string_view text, mode_t mode, bool exact_mode,
                   bool sync) {
  // The text goes into a copy beside the name and is renamed to the name
  // whole, never over a file or link there: the name never shows an empty or
  // half-written file, and one already taken fails as O_EXCL would.
  std::string copy = std::string(path) + std::string(kCopySuffix);
  int fd = korr::io::MakeTemporaryCopy(copy.data(), O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  const mode_t bits = (exact_mode ? mode : mode & ~CurrentUmask()) & 07777;
  bool written = WriteAll(fd, text) && fchmod(fd, bits) == 0 && (!sync || fsync(fd) == 0);
  if (close(fd) != 0)
    written = false;
  if (!written) {
    unlink(copy.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  int placed = renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, path, RENAME_NOREPLACE);
  if (placed != 0 && errno == EINVAL) {
    // A file system without that rename: a hard link refuses a taken name.
    placed = link(copy.c_str(), path);
  }
  const int error = errno;
  unlink(copy.c_str());
  if (placed != 0) {
    errno = error;
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  if (sync && !korr::io::SyncParentFolder(path)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

bool AppendText(int fd, off_t size, std::string_view text) {
  if (lseek(fd, 0, SEEK_END) == size && WriteAll(fd, text) && fsync(fd) == 0)
    return true;
  if (ftruncate(fd, size) == 0)
    fsync(fd);
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t first = 0;
  size_t end = text.size();
  while (first < end && blank(text[first]))
    ++first;
  while (end > first && blank(text[end - 1]))
    --end;
  if (end - first >= 2 && text[first] == '"' && text[end - 1] == '"') {
    ++first;
    --end;
  }
  return text.substr(first, end - first);
}

std::string FormatPair(const char *format, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(strlen(format) + key.size() + value.size());
  int filled = 0;
  for (const char *p = format; *p != '\0'; ++p) {
    if (p[0] != '%') {
      out.push_back(*p);
      continue;
    }
    if (p[1] == 's') {
      out.append(filled++ == 0 ? key : value);
      ++p;
    } else if (p[1] == '%') {
      out.push_back('%');
      ++p;
    }
  }
  return out;
}

bool IsWritableHash(const KLIBSZHASH *hash) {
  for (int slot = 0; slot < hash->slots; ++slot) {
    const KLIBSZHASH_SLOT &pair = hash->table[slot];
    if (pair.key == nullptr || pair.key[0] == '\0')
      continue;  // empty keys are never written
    if (!IsWritableKey(pair.key) || HoldsLineBreak(pair.value))
      return false;
  }
  return true;
}

std::string SectionKeyText(std::string_view key) {
  if (TrimSpace(key) == key && key.front() != '[')
    return std::string(key);
  std::string quoted;
  quoted.reserve(key.size() + 2);
  return quoted.append("\"").append(key).append("\"");
}

bool IsWritableSectionHash(const KLIBSZHASH *hash) {
  for (int slot = 0; slot < hash->slots; ++slot) {
    const KLIBSZHASH_SLOT &pair = hash->table[slot];
    if (pair.key != nullptr &&
        (!IsWritableSectionKey(pair.key) || strchr(pair.value, '\n') != nullptr))
      return false;
  }
  return true;
}

}  // namespace korr::core
