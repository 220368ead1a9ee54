// Update routines for the stored credentials of the mail and SMS
// notifications, and for the protection of the SMTP settings file.
//
// Old builds kept a password as Base64 of the scrambled text followed by its
// terminating zero byte; the current form is the SDK's printable scrambled
// text (the same scrambled bytes without the zero). Scrambled bytes may be 0,
// so every step carries explicit lengths. A stored value whose decoded bytes
// do not end with the zero byte is already in the current form (the old
// writer also dropped the zero when it began a Base64 group, which gives the
// same text). The two forms can collide (a current value whose last
// scrambled byte is 0 reads as an old one), so a converted value is marked
// ("eventpasscrypted_form" / "passwd_form" = "current") and a marked value
// is never converted again.
#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/encoding.h>
#include <korr/sysinfo.h>
#include <korr/szhash.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "update_apps_storage_jobs.h"
#include "update_files.h"

namespace {

constexpr char kSmsFile[] = "/usr/korr/etc/korrsms.conf";
constexpr char kSmtpFile[] = "/usr/korr/etc/korrsmtp.conf";
constexpr char kQuotedFormat[] = "%s=\"%s\"\n";
constexpr int kValueSize = 4096;
constexpr char kInfoMarker[] = "eventpasscrypted_form";
constexpr char kSmsMarker[] = "passwd_form";
constexpr char kCurrent[] = "current";

// Scrambles (or unscrambles) length bytes into out (room bytes, zero-filled
// first).
int ScrambleBytes(const char *in, int length, char *out, int room) {
  if (length >= room) {
    syslog(LOG_ERR, "%s:%d iLen is not enough!!!", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  int size = room;
  return KORRBufCrypt(in, length, out, &size);
}

// The current form of a value stored the old way. *changed is false when
// the value is already current.
bool OldToCurrent(const char *stored, std::string *current, bool *changed) {
  *changed = false;
  const int length = static_cast<int>(strlen(stored));
  std::vector<char> decoded(static_cast<size_t>(length) + 1, '\0');
  int size = length;
  if (KORREncodingBase64Decode(stored, length, decoded.data(), &size) != 1) {
    syslog(LOG_ERR, "%s:%d KORREncodingBase64Decode failed", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  if (size == 0 || decoded[static_cast<size_t>(size) - 1] != '\0')
    return true;
  --size;  // the old form's terminating zero
  std::vector<char> plain(static_cast<size_t>(size) + 1, '\0');
  if (ScrambleBytes(decoded.data(), size, plain.data(), size + 1) != 0)
    return false;
  std::vector<char> encrypted(static_cast<size_t>(4 * ((size + 2) / 3) + 1), '\0');
  // A zero inside the plain text cannot be stored in the current form.
  if (static_cast<int>(strlen(plain.data())) != size ||
      KLIBCryptSzEncrypt(plain.data(), encrypted.data(), static_cast<int>(encrypted.size())) ==
          nullptr) {
    syslog(LOG_ERR, "%s:%d KLIBCryptSzEncrypt failed", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  *current = encrypted.data();
  *changed = true;
  return true;
}

}  // namespace

extern "C" {

int EventPassEncrypt(const char *szText, char *szOut, int cbOut) {
  if (szText == nullptr || szOut == nullptr)
    return -1;
  return ScrambleBytes(szText, static_cast<int>(strlen(szText)), szOut, cbOut);
}

int UpdateEventPassCrypted(void) {
  char plain[kValueSize] = {};
  const int found = KLIBCFileGetKeyValue(KORR_INFO_FILE, "eventpass", plain, kValueSize - 1, 0);
  if (found <= 1)
    return 0;
  if (found > kValueSize - 1)
    return -1;  // longer than any password the settings page stores
  const int length = found - 1;
  char scrambled[kValueSize] = {};
  if (ScrambleBytes(plain, length, scrambled, kValueSize) != 0)
    return -1;
  // The scrambled bytes and the zero after them, all encoded.
  std::vector<char> encoded(static_cast<size_t>(4 * ((length + 3) / 3) + 1), '\0');
  if (KORREncodingBase64Encode(scrambled, length + 1, encoded.data(),
                               static_cast<int>(encoded.size()), 0, 0) != 1)
    return -1;
  if (KLIBCFileSetKeyValue(KORR_INFO_FILE, "eventpasscrypted", encoded.data(), kQuotedFormat) !=
      1) {
    syslog(LOG_ERR, "%s:%d KLIBCFileSetKeyValue failed", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  if (KLIBCFileRemoveKey(KORR_INFO_FILE, "eventpass") < 0) {
    syslog(LOG_ERR, "%s:%d KLIBCFileRemoveKey failed", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}

int UpdateEventPassEncrypt(void) {
  char stored[kValueSize] = {};
  const int found =
      KLIBCFileGetKeyValue(KORR_INFO_FILE, "eventpasscrypted", stored, kValueSize - 1, 0);
  if (found <= 1 || KLIBCFileCheckKeyValue(KORR_INFO_FILE, kInfoMarker, kCurrent, 0) == 1)
    return 0;
  if (found > kValueSize - 1)
    return -1;
  std::string current;
  bool changed = false;
  if (!OldToCurrent(stored, &current, &changed))
    return -1;
  // The value and its mark in one rewrite.
  KLIBSZHASH *pairs = KLIBCSzHashAlloc(kValueSize * 2);
  bool ok = pairs != nullptr && KLIBCSzHashSetValue(&pairs, kInfoMarker, kCurrent) >= 0 &&
            (!changed || KLIBCSzHashSetValue(&pairs, "eventpasscrypted", current.c_str()) >= 0) &&
            KLIBCFileSetKeys(KORR_INFO_FILE, pairs, nullptr, kQuotedFormat) >= 0;
  KLIBCSzHashFree(pairs);
  if (!ok) {
    syslog(LOG_ERR, "%s:%d KLIBCFileSetKeyValue failed", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}

int UpdateSmsPassEncrypt(void) {
  char stored[kValueSize] = {};
  if (KLIBCFileGetSectionValue(kSmsFile, "korrsms", "passwd", stored, kValueSize) != 0 ||
      stored[0] == '\0')
    return 0;
  char mark[16] = {};
  if (KLIBCFileGetSectionValue(kSmsFile, "korrsms", kSmsMarker, mark, sizeof(mark)) == 0 &&
      strcmp(mark, kCurrent) == 0)
    return 0;
  std::string current;
  bool changed = false;
  if (!OldToCurrent(stored, &current, &changed))
    return -1;
  // The value first: a value marked but not converted could never be read.
  if ((changed && KLIBCFileSetSectionValue(kSmsFile, "korrsms", "passwd", current.c_str(),
                                           kQuotedFormat) != 0) ||
      KLIBCFileSetSectionValue(kSmsFile, "korrsms", kSmsMarker, kCurrent, kQuotedFormat) != 0) {
    syslog(LOG_ERR, "%s:%d KLIBCFileSetKeyValue failed", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  return 0;
}

// The SMTP settings hold a scrambled password: only the owner may read them.
int UpdateSmtpConfMode(void) {
  korr::io::UniqueFd fd =
      korr::io::MakeFd(open(kSmtpFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (*fd < 0)
    return errno == ENOENT ? 0 : -1;
  struct stat status {};
  if (fstat(*fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    syslog(LOG_ERR, "%s:%d chmod file [%s] to 600 failed, errno=[%d/%m]", KLIBC_SOURCE_FILE,
           __LINE__, kSmtpFile, errno);
    return -1;
  }
  const mode_t mode = status.st_mode & 0700;
  if ((status.st_mode & 07777) != mode && fchmod(*fd, mode) != 0) {
    syslog(LOG_ERR, "%s:%d chmod file [%s] to 600 failed, errno=[%d/%m]", KLIBC_SOURCE_FILE,
           __LINE__, kSmtpFile, errno);
    return -1;
  }
  return 0;
}

}  // extern "C"
