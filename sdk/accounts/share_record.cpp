// The share record: allocation in one block, the packed database form, name
// rules and the record accessors.
//
// A record is one malloc block: the KORRSHARE fields, then a pool with the
// six strings in field order and one final NUL byte that absent strings
// point at. Unpacking builds a fresh block from a value whose every field is
// checked to end inside the bytes the database returned, so a corrupt value
// can neither be read past nor make a record larger than its block.
#include <strings.h>
#include <syslog.h>

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "account_db.h"
#include "file_rewrite.h"
#include "internal/argument_check.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "share_internal.h"

namespace {

using korr::core::Guarded;

// Every record AllocShare builds gets this nFixed, whatever the template held.
constexpr int kFixedValue = 2;
constexpr int kStringCount = 6;
// Six strings, the "v1" marker and six numbers.
constexpr int kPackedFields = 13;

// Compared caseless by KORRShareSectionTypeGet.
constexpr std::array<std::string_view, 3> kReservedSections = {"global", "home", "printers"};
constexpr std::array<std::string_view, 7> kSystemShares = {
    "homes", "web", "music", "video", "photo", "NetBackup", "surveillance"};
constexpr std::array<std::string_view, 4> kMediaShares = {"photo", "video", "music", "homes"};

// Length is compared first, so "home" does not match "homes".
bool EqualsAnyCaseless(std::string_view name, auto const &names) {
  for (std::string_view candidate : names) {
    if (name.size() == candidate.size() &&
        strncasecmp(name.data(), candidate.data(), name.size()) == 0)
      return true;
  }
  return false;
}

// The strings of a record in field order.
std::array<const char *, kStringCount> Strings(const KORRSHARE &share) {
  return {share.szName,         share.szComment,   share.szPath,
          share.szInvalidUsers, share.szWriteList, share.szReadList};
}

std::string_view Text(const char *text) {
  // Null becomes an empty view, so absent and empty strings pack and build alike.
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// Number of characters of the decimal form, minus sign included.
size_t DecimalLength(int64_t value) {
  char buffer[24];
  return static_cast<size_t>(snprintf(buffer, sizeof(buffer), "%" PRId64, value));
}

// The exact length of the packed form of these fields.
uint32_t PackedLength(const std::array<std::string_view, kStringCount> &strings,
                      const KORRSHARE &numbers) {
  // The packed form is name, "v1", five strings and six numbers, each NUL-ended; the "+ 5" counts
  // the NULs of the five numbers here, and the loop adds the length field's digits and NUL.
  size_t length = 3;  // "v1" and its NUL
  for (std::string_view text : strings)
    length += text.size() + 1;
  length += DecimalLength(numbers.nFixed) + DecimalLength(numbers.blBrowseable) +
            DecimalLength(numbers.ftpFlags) + DecimalLength(static_cast<int32_t>(numbers.status)) +
            DecimalLength(numbers.keyLength) + 5;
  // The length counts its own digits: settle on a stable value.
  size_t total = length + 2;
  // Repeats until the digits fit: with length 98, total starts at 100, next is 98 + 3 + 1 = 102,
  // then 102 again, so 102 is returned.
  for (;;) {
    size_t next = length + DecimalLength(static_cast<int64_t>(total)) + 1;
    if (next == total)
      break;
    total = next;
  }
  return static_cast<uint32_t>(total);
}

// Builds a record block from its strings and the numbers of `numbers`;
// the packed length is computed, not taken.
KORRSHARE *BuildRecord(const std::array<std::string_view, kStringCount> &strings,
                       const KORRSHARE &numbers) {
  // Starts at 1 for the shared final NUL; empty strings take no room in the pool and point at it.
  size_t pool = 1;
  for (std::string_view text : strings)
    pool += text.empty() ? 0 : text.size() + 1;
  // calloc zeroes the pool, so each copied string is already NUL-ended.
  auto *share = static_cast<KORRSHARE *>(calloc(1, sizeof(KORRSHARE) + pool));
  if (share == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  char *next = reinterpret_cast<char *>(share + 1);
  char *empty = next + pool - 1;
  std::array<char **, kStringCount> fields = {&share->szName,      &share->szComment,
                                              &share->szPath,      &share->szInvalidUsers,
                                              &share->szWriteList, &share->szReadList};
  for (int i = 0; i < kStringCount; ++i) {
    if (strings[i].empty()) {
      *fields[i] = empty;
      continue;
    }
    memcpy(next, strings[i].data(), strings[i].size());
    *fields[i] = next;
    next += strings[i].size() + 1;
  }
  share->nFixed = numbers.nFixed;
  share->blBrowseable = numbers.blBrowseable;
  share->ftpFlags = numbers.ftpFlags;
  share->status = numbers.status;
  share->keyLength = numbers.keyLength;
  // cbPacked is always recomputed from the built record, never copied.
  share->cbPacked = PackedLength(strings, *share);
  return share;
}

// Refuses a null template, name or path, negative browseable or FTP flags, an invalid name, a
// relative path, any control character and a path ending in a backslash.
KORRSHARE *AllocShare(const KORRSHARE *source) {
  if (source == nullptr || source->szName == nullptr || source->szPath == nullptr ||
      source->blBrowseable < 0 || source->ftpFlags < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  if (KORRShareNameIsValid(source->szName) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_SHARE_NAME);
    return nullptr;
  }
  if (source->szPath[0] != '/') {
    KLIBC_ERR(KLIBC_ERR_SHARE_PATH_RELATIVE);
    return nullptr;
  }
  std::array<std::string_view, kStringCount> strings;
  auto texts = Strings(*source);
  for (int i = 0; i < kStringCount; ++i)
    strings[i] = Text(texts[i]);
  for (std::string_view text : strings) {
    if (!korr::accounts::IsPlainText(text)) {
      syslog(LOG_ERR, "%s:%d share [%s] holds a control character, refused", KLIBC_SOURCE_FILE,
             __LINE__, source->szName);
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return nullptr;
    }
  }
  // strings[2] is the path, not empty here since it starts with '/'.
  if (strings[2].back() == '\\') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // Only the numeric fields of this copy are used; the strings come from the views.
  KORRSHARE numbers = *source;
  numbers.nFixed = kFixedValue;
  return BuildRecord(strings, numbers);
}

char *PackShare(const KORRSHARE *share) {
  if (share == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  auto texts = Strings(*share);
  std::array<std::string_view, kStringCount> strings;
  for (int i = 0; i < kStringCount; ++i)
    strings[i] = Text(texts[i]);
  // A record whose length field is short of its packed form was not made
  // here: refuse it rather than store a cut value.
  if (share->cbPacked < PackedLength(strings, *share)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // A cbPacked above the packed length leaves zero bytes after the last field, since the buffer is
  // calloc'd.
  size_t size = share->cbPacked;
  char *packed = static_cast<char *>(calloc(1, size));
  if (packed == nullptr) {
    syslog(LOG_ERR, "%s:%d errno=%d/%m, malloc failed.\n", KLIBC_SOURCE_FILE, __LINE__, errno);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  size_t at = 0;
  // Copies at most the room left less one byte, relying on calloc for the NUL, and never moves
  // past size.
  auto put = [&](std::string_view text) {
    size_t room = size - at;
    size_t length = std::min(text.size(), room > 0 ? room - 1 : 0);
    memcpy(packed + at, text.data(), length);
    at = std::min(size, at + length + 1);
  };
  char number[24];
  auto put_number = [&](int64_t value) {
    snprintf(number, sizeof(number), "%" PRId64, value);
    put(number);
  };
  put(strings[0]);
  put("v1");
  for (int i = 1; i < kStringCount; ++i)
    put(strings[i]);
  put_number(share->nFixed);
  put_number(share->blBrowseable);
  put_number(share->ftpFlags);
  // Stored as a signed 32-bit number; UnpackShareValue reads it back the same way and casts it to
  // unsigned.
  put_number(static_cast<int32_t>(share->status));
  put_number(share->cbPacked);
  put_number(share->keyLength);
  return packed;
}

// A whole decimal field into value; false for anything else.
template <typename Number>
bool ParseNumber(std::string_view text, Number *value) {
  // from_chars rejects a leading '+' or space and values out of Number's range; "12x" fails
  // because the whole text must be used.
  if (text.empty())
    return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

namespace korr::accounts {

bool IsPlainText(std::string_view text) {
  // Bytes from 0x80 up pass, so UTF-8 names are allowed.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F)
      return false;
  }
  return true;
}

bool IsWritableShare(const KORRSHARE &share) {
  if (KORRShareNameIsValid(share.szName) != 1)
    return false;
  for (const char *text : Strings(share)) {
    if (!IsPlainText(Text(text)))
      return false;
  }
  std::string_view path = Text(share.szPath);
  // Unlike AllocShare, an empty or absent path fails here.
  return !path.empty() && path.back() != '\\';
}

bool ShareKey(const char *name, std::string *key) {
  return UpperName(name, KORR_SHARE_KEY_SIZE, key);
}

int UnpackShareValue(const char *value, size_t size, KORRSHARE **share) {
  if (value == nullptr || share == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::array<std::string_view, kPackedFields> fields;
  std::string_view rest(value, size);
  // Fields are split at NULs within size; bytes after the thirteenth field are ignored.
  for (auto &field : fields) {
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) {
      syslog(LOG_ERR, "%s:%d corrupt share record: %zu bytes hold fewer than %d fields",
             KLIBC_SOURCE_FILE, __LINE__, size, kPackedFields);
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    field = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  KORRSHARE numbers{};
  int32_t status = 0;
  uint32_t packed_length = 0;
  // Fields 7 to 12 hold the numbers; packed_length only has to be decimal, since BuildRecord
  // recomputes the length.
  if (!ParseNumber(fields[7], &numbers.nFixed) || !ParseNumber(fields[8], &numbers.blBrowseable) ||
      !ParseNumber(fields[9], &numbers.ftpFlags) || !ParseNumber(fields[10], &status) ||
      !ParseNumber(fields[11], &packed_length) || !ParseNumber(fields[12], &numbers.keyLength)) {
    syslog(LOG_ERR, "%s:%d corrupt share record: a number field is not decimal", KLIBC_SOURCE_FILE,
           __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  numbers.status = static_cast<uint32_t>(status);
  // fields[1] is the format marker "v1", read and ignored.
  std::array<std::string_view, kStringCount> strings = {fields[0], fields[2], fields[3],
                                                        fields[4], fields[5], fields[6]};
  KORRSHARE *record = BuildRecord(strings, numbers);
  if (record == nullptr) {
    syslog(LOG_ERR, "%s:%d KLIBCCheckAndRealloc failed. korrerr=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet());
    return -1;
  }
  // The old record is freed only once the new one exists; on any failure *share is left as it was.
  KORRShareFree(*share);
  *share = record;
  return 0;
}

}  // namespace korr::accounts

extern "C" {

KORRSHARE *KORRShareAlloc(const KORRSHARE *pTemplate) {
  return Guarded(static_cast<KORRSHARE *>(nullptr), [&] { return AllocShare(pTemplate); });
}

void KORRShareFree(KORRSHARE *pShare) {
  // One free releases the record and all its strings, which share its block.
  free(pShare);
}

char *KORRShareDBPack(const KORRSHARE *pShare) {
  return Guarded(static_cast<char *>(nullptr), [&] { return PackShare(pShare); });
}

int KORRShareDBUnPack(const char *pValue, KORRSHARE **ppShare) {
  if (pValue == nullptr || ppShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Without a size, the value is its thirteen NUL-ended fields.
  size_t size = 0;
  // size covers the thirteen fields, each measured up to its NUL.
  for (int i = 0; i < kPackedFields; ++i)
    size += strlen(pValue + size) + 1;
  return Guarded(-1, [&] { return korr::accounts::UnpackShareValue(pValue, size, ppShare); });
}

int KORRShareNameIsValid(const char *szName) {
  // Empty names and names starting with '-' or a space fail; a trailing space fails too.
  if (szName == nullptr || szName[0] == '\0' || szName[0] == '-' || szName[0] == ' ')
    return 0;
  std::string_view name(szName);
  if (name.back() == ' ')
    return 0;
  for (unsigned char c : name) {
    // Only ASCII letters, digits, '.', '-', '_', space and bytes from 0x80 up; the UTF-8 character
    // count must then be 1 to KORR_SHARE_NAME_MAX_CHARS.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_' || c == ' ' || c >= 0x80;
    if (!allowed)
      return 0;
  }
  int characters = KLIBCUnicodeUTF8StrCountChar(szName);
  return characters > 0 && characters <= KORR_SHARE_NAME_MAX_CHARS ? 1 : 0;
}

int KORRShareNameCheck(const char *szName) {
  if (KORRShareNameIsValid(szName) != 1)
    return 0;
  std::string_view name(szName);
  constexpr std::array<std::string_view, 4> kRefused = {"home", "printers", "global", "lost+found"};
  // "." and ".." pass KORRShareNameIsValid, so they are refused here along with the reserved
  // names, compared caseless.
  if (EqualsAnyCaseless(name, kRefused) || name == "." || name == "..")
    return 0;
  return 1;
}

int KORRShareIsSystemShare(const char *szName) {
  return szName != nullptr && EqualsAnyCaseless(szName, kSystemShares) ? 1 : 0;
}

int KORRShareDefaultMediaIndexGet(const char *szName) {
  return szName != nullptr && EqualsAnyCaseless(szName, kMediaShares) ? KORR_SHARE_MEDIAINDEX : 0;
}

// Prefix tests are case-sensitive, and on Plugmere every other name counts as USB. Reserved names
// return early without the system bit; "a@b" is reserved while "@docs@" is not, matching the form
// KLIBShareEncryptionPathGet builds.
int KORRShareNameKindGet(const char *szName) {
  if (szName == nullptr)
    return -1;
  std::string_view name(szName);
  int kind = 0;
  if (name.starts_with("satashare"))
    kind = KORR_SHARE_KIND_SATA | KORR_SHARE_KIND_RESERVED;
  else if (name.starts_with("usbshare"))
    kind = KORR_SHARE_KIND_USB | KORR_SHARE_KIND_RESERVED;
  else if (KLIBCIsPlugmere())
    kind = KORR_SHARE_KIND_USB;
  bool framed_by_at = name.size() >= 2 && name.front() == '@' && name.back() == '@';
  if (name == "home" || name == "printers" || name == "global" ||
      (name.find('@') != std::string_view::npos && !framed_by_at) || name == "lost+found" ||
      name == "." || name == "..")
    return kind | KORR_SHARE_KIND_RESERVED;
  if (KORRShareIsSystemShare(szName))
    kind |= KORR_SHARE_KIND_SYSTEM;
  return kind;
}

int KORRShareSectionTypeGet(const char *szName) {
  if (szName == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return EqualsAnyCaseless(szName, kReservedSections) ? 1 : 0;
}

int KORRShareParseSectionName(const char *szLine, char *szBuf, int cbBuf) {
  if (szLine == nullptr || szBuf == nullptr || cbBuf <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *open = strchr(szLine, '[');
  // The name starts after the first '[', or at the start of the line; it is cut to cbBuf - 1 bytes
  // before the last ']' is removed, so "[docs] x" gives "docs".
  const char *start = open != nullptr ? open + 1 : szLine;
  size_t length = std::min(strlen(start), static_cast<size_t>(cbBuf - 1));
  memcpy(szBuf, start, length);
  szBuf[length] = '\0';
  if (char *close = strrchr(szBuf, ']'))
    *close = '\0';
  return 0;
}

int KLIBShareEncryptionPathGet(const char *szSharePath, char *szBuf, unsigned cbBuf) {
  if (szSharePath == nullptr || szBuf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  size_t length = strlen(szSharePath);
  // Two '@' and a NUL are added to the path.
  if (cbBuf < length + 3) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  const char *slash = strrchr(szSharePath, '/');
  if (slash == nullptr) {
    syslog(LOG_ERR, "%s:%d [%s] path error", KLIBC_SOURCE_FILE, __LINE__, szSharePath);
    KLIBC_ERR(KLIBC_ERR_NOT_VOLUME_PATH);
    return -1;
  }
  std::string parent(szSharePath, static_cast<size_t>(slash - szSharePath));
  // Frames the last component: "/v/docs" gives "/v/@docs@".
  snprintf(szBuf, cbBuf, "%s/@%s@", parent.c_str(), slash + 1);
  return 0;
}

int KLIBShareEncryptPathGet(const char *szSharePath, char *szBuf, unsigned cbBuf) {
  return KLIBShareEncryptionPathGet(szSharePath, szBuf, cbBuf);
}

void KORRShareUGListStripNobody(char *szList) {
  if (szList == nullptr)
    return;
  std::string_view list(szList);
  // One leading "nobody," and one trailing ",nobody" are stripped: "nobody,a,nobody" gives "a",
  // "nobody,nobody" gives "", a bare "nobody" stays.
  if (list == "nobody,nobody") {
    szList[0] = '\0';
    return;
  }
  if (list.starts_with("nobody,"))
    list.remove_prefix(7);
  if (list.ends_with(",nobody"))
    list.remove_suffix(7);
  // memmove because the kept text overlaps its new place.
  memmove(szList, list.data(), list.size());
  szList[list.size()] = '\0';
}

char *KLIBSharePathGet(KORRSHARE *pShare) {
  if (pShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return pShare->szPath;
}

char *KORRShareNameGet(KORRSHARE *pShare) {
  if (pShare == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  return pShare->szName;
}

}  // extern "C"

namespace {

int StatusBitGet(KORRSHARE *share, int *out, uint32_t bits) {
  if (share == nullptr || out == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *out = (share->status & bits) == bits ? 1 : 0;
  return 0;
}

int StatusBitSet(KORRSHARE *share, int on, uint32_t bit) {
  KLIBC_CHECK_ARGUMENT_AS("((void *)0) != pShare", share != nullptr, KLIBC_ERR_BAD_PARAMETERS, -1);
  // Only on == 1 sets the bit; any other value clears it.
  share->status = on == 1 ? share->status | bit : share->status & ~bit;
  return 0;
}

}  // namespace

extern "C" {

int KORRShareRecycleStatusGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_RECYCLE);
}
int KORRShareRecycleAdminOnlyStatusGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_RECYCLE_ADMIN_ONLY);
}
int KLIBShareACLStatusGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_ACL);
}
int KORRShareFileIndexStatusGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_FILEINDEX);
}
int KORRShareIsAutodecryptGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_AUTODECRYPT);
}
int KORRShareIsEncryptionGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_ENCRYPTION);
}
int KORRShareIsEncryptedGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_ENCRYPTION | KORR_SHARE_ENC_LOCKED);
}
int KORRShareIsForbiddenGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_FORBIDDEN);
}
int KORRShareIsSkipSmbPermGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_SKIP_SMB_PERM);
}
int KORRShareIsWinShareGet(KORRSHARE *pShare, int *pOut) {
  return StatusBitGet(pShare, pOut, KORR_SHARE_WIN);
}
int KORRShareRecycleStatusSet(KORRSHARE *pShare, int on) {
  return StatusBitSet(pShare, on, KORR_SHARE_RECYCLE);
}
int KORRShareRecycleAdminOnlyStatusSet(KORRSHARE *pShare, int on) {
  return StatusBitSet(pShare, on, KORR_SHARE_RECYCLE_ADMIN_ONLY);
}

}  // extern "C"
