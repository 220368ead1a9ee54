// Helpers shared by the network, DNS, DDNS and time settings files.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/file_rewrite.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "net_internal.h"

namespace korr::services {

// Accepts 1 to 15 bytes and refuses "." and "..", slash, space and control bytes, DEL and the
// shell characters listed below. Bytes above 0x7f pass. For example, "eth0" passes and "br 0"
// fails on its space.
bool IsSafeIfName(std::string_view name) {
  // Names reach files that shell scripts source, unquoted.
  constexpr std::string_view kShellCharacters = "!\"#$%&'()*;<>?[\\]^`{|}~";
  if (name.empty() || name.size() > 15 || name == "." || name == "..")
    return false;
  for (unsigned char c : name) {
    if (c == '/' || c <= ' ' || c == 0x7f ||
        kShellCharacters.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Clears the low four bits before keeping the value for the unlock call. held_ is true only when
// KLIBCFileLock returned 0.
ScopedLock::ScopedLock(int bits_and_operation, int timeout)
    : bits_(bits_and_operation & ~0xF), held_(KLIBCFileLock(bits_and_operation, timeout) == 0) {}

ScopedLock::~ScopedLock() {
  Release();
}

// Clears held_ before unlocking, so the destructor after an explicit Release unlocks nothing. It
// returns true when nothing is held.
bool ScopedLock::Release() {
  if (!held_)
    return true;
  held_ = false;
  return KLIBCFileUnlock(bits_) == 0;
}

// lstat does not follow a link at the path, so a dangling link still counts as present. Any stat
// error other than a missing file fails. The chmod runs after the commit, so the mode applies to
// existing files too.
bool ReplaceFile(const char *path, std::string_view text, mode_t mode) {
  struct stat status {};
  if (lstat(path, &status) != 0) {
    if (errno != ENOENT) {
      KLIBC_ERR(KLIBC_ERR_STAT_FAILED);
      return false;
    }
    // A missing file is made empty first, then replaced like any other.
    if (!core::CreateNewFile(path, "", mode, true, false))
      return false;
  }
  core::FileRewrite rewrite(path);
  core::FilePtr source = core::OpenForReading(path);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  // The whole text is new: a link at the name is replaced, never written
  // through.
  if (!rewrite.Begin(std::move(source), core::FileRewrite::LinkAtName::kReplace) ||
      !rewrite.Write(text) || !rewrite.Commit())
    return false;
  if (chmod(path, mode) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  return true;
}

bool HoldsNewline(std::string_view text) {
  return core::HoldsLineBreak(text);
}

// Appends to *bytes without clearing it. On a read error it returns false, and the bytes already
// read stay appended.
bool ReadWholeFile(const char *path, std::string *bytes) {
  core::FilePtr file = core::OpenForReading(path);
  if (!file) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  char block[8192];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), file.get())) > 0)
    bytes->append(block, n);
  if (ferror(file.get())) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  return true;
}

// The field need not be NUL-terminated; at most size bytes are taken.
std::string FieldText(const char *field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// Returns AF_INET with 4 bytes filled, AF_INET6 with 16, or 0 for null or unreadable text. The
// buffer needs room for 16 bytes in every case.
int ParseAddress(const char *text, unsigned char bytes[16]) {
  if (text == nullptr)
    return 0;
  if (inet_pton(AF_INET, text, bytes) == 1)
    return AF_INET;
  if (inet_pton(AF_INET6, text, bytes) == 1)
    return AF_INET6;
  return 0;
}

}  // namespace korr::services
