// Byte-wise string helpers: trimming, token cutting, replacing, lower-casing,
// formatting into heap buffers, the buffer-growth helpers and shell escaping.
//
// Lengths from the caller's int sizes are compared in 64 bits, so a text
// longer than an int can hold is refused instead of wrapping.
#include <errno.h>
#include <sys/types.h>
#include <syslog.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "korr/error.h"
#include "korr/strutil.h"

namespace {

// Only space, tab, newline and carriage return count as blank; unlike isspace, a vertical tab or
// form feed is kept by trimming.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// True when the half-open ranges [a, a+bytes) and [b, b+bytes) share a byte; for example a=100,
// b=104, bytes=8 gives 100<112 and 104<108, so they overlap.
bool Overlaps(const char *a, const char *b, size_t bytes) {
  auto first = reinterpret_cast<uintptr_t>(a);
  auto second = reinterpret_cast<uintptr_t>(b);
  return first < second + bytes && second < first + bytes;
}

// The formatted text in a malloc'd buffer, starting from `capacity` bytes and
// growing to exactly the needed size. NULL after recording 0x3100 or 0x0200.
char *FormatInto(char *buffer, size_t *capacity, int *length, const char *format, va_list args) {
  // The first vsnprintf consumes args, so a copy is taken up front for the second pass that runs
  // when the text did not fit.
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(buffer, *capacity, format, args);
  if (needed < 0) {
    va_end(again);
    KLIBC_ERR(KLIBC_ERR_FORMAT_FAILED);
    return nullptr;
  }
  // vsnprintf returns the length it wanted, excluding the terminator, so the text fits only when
  // that length is below capacity; with capacity 256 and needed 300, the buffer is reallocated to
  // 301 bytes and formatted again.
  if (static_cast<size_t>(needed) < *capacity) {
    va_end(again);
    *length = needed;
    return buffer;
  }
  char *grown = static_cast<char *>(std::realloc(buffer, static_cast<size_t>(needed) + 1));
  // On failure realloc leaves the old buffer allocated, so the caller still owns it and frees it.
  if (grown == nullptr) {
    va_end(again);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  *capacity = static_cast<size_t>(needed) + 1;
  std::vsnprintf(grown, *capacity, format, again);
  va_end(again);
  *length = needed;
  return grown;
}

}  // namespace

extern "C" {

int KLIBCStrTrimSpace(char *text, char *out) {
  if (text == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const size_t length = std::strlen(text);
  if (out == nullptr) {
    out = text;
  }
  // Writing back into text itself is allowed, since memmove only moves bytes toward the start, but
  // a distinct out that overlaps text is refused.
  if (out != text && Overlaps(out, text, length + 1)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const char *begin = text;
  const char *end = text + length;
  while (begin < end && IsBlank(*begin)) {
    ++begin;
  }
  while (end > begin && IsBlank(end[-1])) {
    --end;
  }
  // One pair of surrounding double quotes is removed after the blanks, with blanks inside the
  // quotes kept; "  \"ab\" \n" becomes "ab" and returns 2.
  if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
    ++begin;
    --end;
  }
  const size_t kept = end - begin;
  std::memmove(out, begin, kept);
  out[kept] = '\0';
  return static_cast<int>(kept);
}

char *KLIBCStrTokNext(char **cursor, const char *delimiters) {
  if (cursor == nullptr || delimiters == nullptr) {
    return nullptr;
  }
  // strsep returns the token and moves *cursor past its delimiter, or sets it to NULL after the
  // last token, so empty tokens from adjacent delimiters are skipped: "a,,b" gives "a", then "b",
  // then NULL.
  while (*cursor != nullptr) {
    char *token = strsep(cursor, delimiters);
    if (*token != '\0') {
      return token;
    }
  }
  return nullptr;
}

// Out, when given and find does not occur, is left untouched.
int KLIBCStrReplace(char *text, const char *find, const char *with, char *out, int size) {
  if (text == nullptr || find == nullptr || with == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  const int64_t text_length = std::strlen(text);
  const int64_t find_length = std::strlen(find);
  const int64_t with_length = std::strlen(with);
  // The size check comes before the search, so a small size fails even when find is absent; it
  // allows for one replacement, as only the first match is replaced: "abcabc" with b→XY needs size
  // 8 and yields "aXYcabc".
  if (size < text_length - find_length + with_length + 1) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  const char *hit = std::strstr(text, find);
  if (hit == nullptr) {
    return 0;
  }
  // The result is built in a separate string before anything is written, so out may be text
  // itself; an empty find matches at the start and so prepends with.
  try {
    std::string result(text, hit - text);
    result.append(with).append(hit + find_length);
    std::memcpy(out != nullptr ? out : text, result.c_str(), result.size() + 1);
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  return 1;
}

int KLIBCStrDelete(char *text, const char *find, char *out, int size) {
  return KLIBCStrReplace(text, find, "", out, size);
}

char *KLIBCStrCaseLower(const char *text, int /*unused*/, char *out, int size) {
  if (text == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  const size_t length = std::strlen(text);
  if (size < 0 || static_cast<size_t>(size) < length + 1) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return nullptr;
  }
  char *target = out != nullptr ? out : const_cast<char *>(text);
  // The loop runs through index length so the terminator is copied too; size must cover length+1
  // even when lowering in place.
  for (size_t i = 0; i <= length; ++i) {
    target[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return target;
}

int KLIBCStrDecodeColon(const char *text, char *out, int size) {
  if (text == nullptr || out == nullptr || text == out) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (size < 0 || static_cast<size_t>(size) < std::strlen(text) + 1) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  int written = 0;
  // ";," decodes to ':' and ";;" to ';'; any other ';', including a trailing one, ends the output
  // there, so "a;,b;;c" gives "a:b;c" (5) and "a;x" gives "a".
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != ';') {
      out[written++] = *p;
      continue;
    }
    if (p[1] == ',') {
      out[written++] = ':';
    } else if (p[1] == ';') {
      out[written++] = ';';
    } else {
      break;
    }
    ++p;
  }
  out[written] = '\0';
  return written;
}

int KLIBCStrCat(char **buffer, int *size, const char *text) {
  if (buffer == nullptr || size == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  const int64_t length = std::strlen(text);
  // A text longer than 1022 bytes grows the buffer by its own length plus one, else by 1024; one
  // step is always enough because the step is at least length+1.
  const int64_t step = length > 1022 ? length + 1 : 1024;
  if (*buffer == nullptr || *size <= 0) {
    if (step > INT_MAX) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    char *fresh = static_cast<char *>(std::malloc(step));
    if (fresh == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    fresh[0] = '\0';
    *buffer = fresh;
    *size = static_cast<int>(step);
  }
  const int64_t used = std::strlen(*buffer);
  if (used + length + 1 > *size) {
    const int64_t grown_size = *size + step;
    if (grown_size > INT_MAX) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    char *grown = static_cast<char *>(std::realloc(*buffer, grown_size));
    if (grown == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *buffer = grown;
    *size = static_cast<int>(grown_size);
  }
  std::memcpy(*buffer + used, text, length + 1);
  return 0;
}

char *KLIBCStrGet(const char *format, ...) {
  if (format == nullptr) {
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KLIBC_SOURCE_FILE, __LINE__,
           "((void *)0) != format", 0);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  // The result starts in 256 bytes and is grown to exactly the formatted length plus one; it is
  // released with KLIBCStrPut.
  size_t capacity = 256;
  char *buffer = static_cast<char *>(std::malloc(capacity));
  if (buffer == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  va_list args;
  va_start(args, format);
  int length = 0;
  char *text = FormatInto(buffer, &capacity, &length, format, args);
  va_end(args);
  if (text == nullptr) {
    std::free(buffer);
  }
  return text;
}

void KLIBCStrPut(char *text) {
  std::free(text);
}

// A caller's buffer stays the caller's when this fails.
char *KLIBCStrSet(char *buffer, unsigned *size, int *length, const char *format, ...) {
  if (size == nullptr || format == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  const bool allocated = buffer == nullptr;
  // A caller's buffer is formatted into using *size as its capacity; because it may be reallocated
  // and moved, the caller must use the returned pointer and the updated *size.
  size_t capacity = allocated ? 256 : *size;
  if (allocated) {
    buffer = static_cast<char *>(std::malloc(capacity));
    if (buffer == nullptr) {
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, format);
  int written = 0;
  char *text = FormatInto(buffer, &capacity, &written, format, args);
  va_end(args);
  if (text == nullptr) {
    if (allocated) {
      std::free(buffer);
    }
    return nullptr;
  }
  *size = static_cast<unsigned>(capacity);
  if (length != nullptr) {
    *length = written;
  }
  return text;
}

// Writes only whole escaped pairs, so a cut result never ends in a lone
// backslash that would escape what follows it.
int KLIBCProcArgEscape(const char *text, char *out, int size) {
  if (text == nullptr || out == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (size <= 0) {
    return -1;
  }
  int written = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // Each character becomes a backslash pair, so a pair is written only while two bytes plus the
    // terminator still fit; with size 6, "abc" stops after "\\a\\b" and returns -1.
    if (written + 3 > size) {
      out[written] = '\0';
      return -1;
    }
    out[written++] = '\\';
    out[written++] = *p;
  }
  out[written] = '\0';
  return 0;
}

int KLIBCCheckAndRealloc(void **buffer, int *size, int needed) {
  if (buffer == nullptr || size == nullptr || needed < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A missing buffer is made zero-filled at exactly needed bytes; an existing one is never shrunk,
  // and a grown tail is not zeroed.
  if (*buffer == nullptr) {
    void *fresh = std::calloc(1, needed);
    if (fresh == nullptr) {
      int error = errno;
      syslog(LOG_ERR, "%s:%d NULL == *ppData, NULL == malloc(%zd). errno=%d/%m", KLIBC_SOURCE_FILE,
             __LINE__, static_cast<ssize_t>(needed), error);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    *buffer = fresh;
    *size = needed;
    return 0;
  }
  if (*size <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (*size >= needed) {
    return 0;
  }
  void *grown = std::realloc(*buffer, needed);
  if (grown == nullptr) {
    int error = errno;
    syslog(LOG_ERR, "%s:%d NULL != *ppData, cbNeed=[%zd] > *pcbAlloc=[%zd]. errno=%d/%m",
           KLIBC_SOURCE_FILE, __LINE__, static_cast<ssize_t>(needed), static_cast<ssize_t>(*size),
           error);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  *buffer = grown;
  *size = needed;
  return 0;
}

void *KLIBCRealloc(void *block, int size) {
  // Zero frees the block without recording an error; a negative size frees it and records bad
  // parameters.
  if (size <= 0) {
    std::free(block);
    if (size < 0) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    }
    return nullptr;
  }
  void *resized = std::realloc(block, size);
  if (resized == nullptr) {
    // The original block is freed on failure too, so after any NULL return the old pointer must
    // not be used.
    std::free(block);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return resized;
}

}  // extern "C"
