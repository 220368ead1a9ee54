// Unicode helpers over ICU: UTF-8 text is converted to UTF-16, upper-cased
// for the current collation locale and, for comparison, ordered by the
// process-wide collator. Comparing upper-cased texts makes letter case
// irrelevant (a sharp s equals "SS") while accents still count.
//
// The collator and the current locale are process wide and set up once
// without a lock: the SDK's users are single-threaded.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "korr/error.h"
#include "korr/strutil.h"

namespace {

// The only values KLIBCUnicodeGetLocale accepts for g_locale; any other makes it fail with
// KLIBC_ERR_NOT_FOUND.
constexpr const char *kCollationLocales[] = {
    "",      "de_DE", "en_US", "es_ES",      "fr_FR",        "it_IT",
    "ja_JP", "ko_KR", "pt_BR", "zh__PINYIN", "zh_TW_STROKE",
};

// Locale used both for upper-casing in u_strToUpper and, through KLIBCUnicodeGetLocale, for
// opening the collator; 32 bytes including its NUL.
char g_locale[32] = "";
// Set after g_locale passes the check once; later calls skip the check unless they ask for a
// recheck.
bool g_locale_checked = false;
// Opened by the first successful KLIBCUnicodeOpenCollator and kept for the rest of the process; a
// failed open leaves it null, so the next call tries again.
UCollator *g_collator = nullptr;

// Frees with std::free, matching the malloc and realloc that make every Utf16Text block, including
// one KLIBCUnicodeUTF16StrUpper has grown.
struct FreeBlock {
  void operator()(void *block) const { std::free(block); }
};
using Utf16Text = std::unique_ptr<UChar, FreeBlock>;

bool IsKnownLocale(const char *locale) {
  for (const char *known : kCollationLocales) {
    if (std::strcmp(known, locale) == 0) {
      return true;
    }
  }
  return false;
}

// UTF-8 to NUL-ended UTF-16 in a malloc'd block. Empty after recording
// 0x0200, or 0x8000 for text that is not valid UTF-8.
Utf16Text FromUtf8(const char *text, int32_t *length) {
  const size_t bytes = std::strlen(text);
  // Keeps 2 * bytes + 1 within int32_t before it becomes the capacity passed to ICU.
  if (bytes > (INT32_MAX - 1) / 2) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // UTF-16 never needs more units than UTF-8 has bytes, so twice that plus the NUL always fits: 3
  // bytes give room for 7 units.
  const int32_t capacity = static_cast<int32_t>(2 * bytes + 1);
  Utf16Text units(static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity)));
  if (units == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  // length receives the unit count without the NUL; invalid UTF-8 sets a failing status.
  u_strFromUTF8(units.get(), capacity, length, text, static_cast<int32_t>(bytes), &status);
  if (U_FAILURE(status)) {
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
    return nullptr;
  }
  return units;
}

// UTF-8 text upper-cased as UTF-16; empty after recording the code.
Utf16Text UpperUtf16(const char *text, int32_t *length) {
  int32_t source_length = 0;
  Utf16Text source = FromUtf8(text, &source_length);
  if (source == nullptr) {
    return nullptr;
  }
  // Upper-casing can lengthen text (a sharp s becomes "SS"), so twice the source plus a NUL is
  // reserved; a longer result is still handled by the regrow in KLIBCUnicodeUTF16StrUpper.
  const int capacity = 2 * source_length + 1;
  UChar *upper = static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity));
  if (upper == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  int result = KLIBCUnicodeUTF16StrUpper(source.get(), &upper, capacity);
  // Ownership is taken only after the call because the call may realloc the block and change the
  // pointer; taken here, it is freed on failure too.
  Utf16Text owned(upper);
  if (result < 0) {
    return nullptr;
  }
  *length = result;
  return owned;
}

}  // namespace

extern "C" {

// Returns 1 with the locale, or -1 when g_locale is not in the table; locale may be null when only
// the check is wanted.
int KLIBCUnicodeGetLocale(int recheck, const char **locale) {
  if (!g_locale_checked || recheck != 0) {
    if (!IsKnownLocale(g_locale)) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return -1;
    }
    g_locale_checked = true;
  }
  if (locale != nullptr) {
    *locale = g_locale;
  }
  return 1;
}

UCollator *KLIBCUnicodeOpenCollator(void) {
  if (g_collator != nullptr) {
    return g_collator;
  }
  const char *locale = nullptr;
  if (KLIBCUnicodeGetLocale(0, &locale) < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  UCollator *collator = ucol_open(locale, &status);
  if (U_FAILURE(status) || collator == nullptr) {
    // ICU may hand back a collator together with a failing status; it is closed so that nothing
    // half-opened is cached.
    if (collator != nullptr) {
      ucol_close(collator);
    }
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return nullptr;
  }
  g_collator = collator;
  return g_collator;
}

// Returns the upper-cased length in units without the NUL, or -1. *buffer must be null or come
// from malloc, since it may be realloc'd; null is treated as capacity 0, so the first call only
// measures.
int KLIBCUnicodeUTF16StrUpper(const UChar *text, UChar **buffer, int capacity) {
  if (text == nullptr || buffer == nullptr || capacity < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*buffer == nullptr) {
    capacity = 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToUpper(*buffer, capacity, text, -1, g_locale, &status);
  // An exact fit leaves no room for the NUL and gives U_STRING_NOT_TERMINATED_WARNING, so that
  // case is regrown to length + 1 as well; length 5 in capacity 5 becomes 6 units.
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
    if (length >= INT_MAX / static_cast<int>(sizeof(UChar))) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    auto *grown = static_cast<UChar *>(std::realloc(*buffer, sizeof(UChar) * (length + 1)));
    if (grown == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *buffer = grown;
    status = U_ZERO_ERROR;
    length = u_strToUpper(*buffer, length + 1, text, -1, g_locale, &status);
  }
  if (U_FAILURE(status)) {
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
    return -1;
  }
  return length;
}

// Returns -1, 0 or 1 for order and -2 for any failure, a value no ordering result uses. Both texts
// are upper-cased before collating, so their case differences are gone.
int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -2;
  }
  UCollator *collator = KLIBCUnicodeOpenCollator();
  if (collator == nullptr) {
    return -2;
  }
  int32_t a_length = 0;
  Utf16Text a_upper = UpperUtf16(a, &a_length);
  if (a_upper == nullptr) {
    return -2;
  }
  int32_t b_length = 0;
  Utf16Text b_upper = UpperUtf16(b, &b_length);
  if (b_upper == nullptr) {
    return -2;
  }
  switch (ucol_strcoll(collator, a_upper.get(), a_length, b_upper.get(), b_length)) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      // UCOL_EQUAL, the remaining result.
      return 0;
  }
}

// Returns the byte length of the upper-cased UTF-8 text without its NUL. out receives it only when
// it fits; otherwise out is left "" (when size > 0) and the length tells the caller how much to
// allocate. A null out with size 0 just measures.
int KLIBCUnicodeUTF8StrUpper(const char *text, char *out, int size) {
  if (text == nullptr || size < 0 || (out == nullptr && size > 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (size > 0) {
    out[0] = '\0';
  }
  if (*text == '\0') {
    return 0;
  }
  int32_t upper_length = 0;
  Utf16Text upper = UpperUtf16(text, &upper_length);
  if (upper == nullptr) {
    return -1;
  }
  // At most three UTF-8 bytes per UTF-16 unit.
  if (upper_length > (INT32_MAX - 1) / 3) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // Two units give 7 bytes: six for the text and one for the NUL.
  const int32_t capacity = 3 * upper_length + 1;
  std::unique_ptr<char, FreeBlock> utf8(static_cast<char *>(std::malloc(capacity)));
  if (utf8 == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(utf8.get(), capacity, &bytes, upper.get(), upper_length, &status);
  if (U_FAILURE(status)) {
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
    return -1;
  }
  // The copy needs room for the NUL too: "straße" becomes "STRASSE" (7 bytes), copied with size 8
  // but not with size 7, which still returns 7.
  if (bytes + 1 <= size) {
    std::memcpy(out, utf8.get(), bytes + 1);
  }
  return bytes;
}

int KLIBCUnicodeUTF8StrCountChar(const char *text) {
  if (text == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int32_t length = 0;
  Utf16Text units = FromUtf8(text, &length);
  if (units == nullptr) {
    return -1;
  }
  // Counts code points, so a surrogate pair counts once: "é€" gives 2 although its UTF-8 is 5
  // bytes.
  return u_countChar32(units.get(), length);
}

}  // extern "C"
