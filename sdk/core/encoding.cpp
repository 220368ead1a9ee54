// Base64 text encoding and decoding, and the scrambler's public faces.
#include "korr/encoding.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/argument_check.h"
#include "internal/scrambler.h"
#include "korr/error.h"

namespace {

// Standard Base64 alphabet: a character's index is its 6-bit value, so ValueOf is the inverse
// lookup of this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One process-wide result buffer shared by the three static encoders; each call overwrites the
// text that the previous call returned.
char g_static_text[KORR_BASE64_STATIC_SIZE];

// The 6-bit value of an alphabet character, or -1.
int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Decodes group by group; true only when the text is used up exactly.
bool Decode(const char *text, int length, unsigned char *out, int room, int *written) {
  // Every return goes through done, so *written always gets the count of bytes stored so far, even
  // on failure. Example: "QQ==" gives a = b = 16 and the byte (16<<2)|(16>>4) = 65; the padding
  // then ends the group, and the result is true with one byte.
  int at = 0;
  int count = 0;
  auto done = [&](bool whole) {
    *written = count;
    return whole;
  };
  // Fewer than two characters cannot make a byte. A single trailing character leaves at != length,
  // which fails at the end. Empty text returns true with zero bytes.
  while (length - at >= 2) {
    const char *group = text + at;
    int left = length - at;
    int a = ValueOf(group[0]);
    int b = ValueOf(group[1]);
    // room is checked before every byte, so out never gets more than room bytes. A room of 0 fails
    // on the first group.
    if (a < 0 || b < 0 || count >= room) {
      return done(false);
    }
    out[count++] = static_cast<unsigned char>((a << 2) | (b >> 4));
    // Unpadded endings fail: "QQ" stores its byte but still returns false.
    if (left == 2) {
      return done(false);
    }
    // Padding ends decoding, so it must close the last group. Any text after "==" or a single "="
    // makes the result false.
    if (group[2] == '=') {
      return done(left == 4 && group[3] == '=');
    }
    int c = ValueOf(group[2]);
    if (c < 0 || count >= room) {
      return done(false);
    }
    out[count++] = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
    if (left == 3) {
      return done(false);
    }
    if (group[3] == '=') {
      return done(left == 4);
    }
    int d = ValueOf(group[3]);
    if (d < 0 || count >= room) {
      return done(false);
    }
    out[count++] = static_cast<unsigned char>(((c & 0x03) << 6) | d);
    at += 4;
  }
  return done(at == length);
}

// stop_at_nul set to 1 ends the text at a NUL that starts a group of three.
char *EncodeStatic(const void *data, int length, int stop_at_nul) {
  if (data == nullptr || length < 0 || length > KORR_BASE64_STATIC_MAX_INPUT) {
    return nullptr;
  }
  KORREncodingBase64Encode(data, length, g_static_text, sizeof g_static_text, 0, stop_at_nul);
  return g_static_text;
}

// The scrambler's checks and messages, under its one public name.
int Crypt(const char *in, int length, char *out, int *size) {
  // Serves all three public Buf entries, which differ only in name, so the log always names
  // KORRBufCrypt.
  if (in == nullptr || out == nullptr || size == nullptr || length < 0) {
    syslog(LOG_ERR, "%s %s(%d): wrong parameters", KLIBC_SOURCE_FILE, "KORRBufCrypt", __LINE__);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // *size is the room of out on entry and the written length on return. It must hold all length
  // bytes.
  if (*size < length) {
    syslog(LOG_ERR, "%s %s(%d): iLen is not enough!!", KLIBC_SOURCE_FILE, "KORRBufCrypt", __LINE__);
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  // The whole room is zeroed first, so bytes past length are NUL. KLIBCryptSzDecrypt relies on
  // this to end its plain text.
  std::memset(out, 0, static_cast<size_t>(*size));
  korr::scrambler::Transform(in, static_cast<size_t>(length), out);
  *size = length;
  return 0;
}

struct FreeDeleter {
  void operator()(void *block) const { std::free(block); }
};
using HeapBytes = std::unique_ptr<char, FreeDeleter>;

}  // namespace

extern "C" {

// Returns 1 only for text that decodes exactly. On 0, *size still holds the number of bytes
// stored, and a negative length leaves it at 0. NULL arguments return 0 without touching *size.
int KORREncodingBase64Decode(const char *text, int length, void *out, int *size) {
  if (text == nullptr || out == nullptr || size == nullptr) {
    return 0;
  }
  int written = 0;
  bool whole =
      length >= 0 && Decode(text, length, static_cast<unsigned char *>(out), *size, &written);
  *size = written;
  return whole ? 1 : 0;
}

int KORREncodingBase64Encode(const void *data, int length, char *out, int room, int /*unused*/,
                             int stopAtNul) {
  if (data == nullptr || out == nullptr || length < 0 || room < 1) {
    return 0;
  }
  // Clearing out first supplies the terminating NUL, so the loop writes only four characters per
  // group.
  std::memset(out, 0, static_cast<size_t>(room));
  const auto *bytes = static_cast<const unsigned char *>(data);
  int written = 0;
  for (int at = 0; at < length; at += 3) {
    // Only a group's first byte is tested: a NUL at index 0, 3, 6 and so on ends the text with
    // success, while a NUL inside a group is encoded.
    if (stopAtNul == 1 && bytes[at] == 0) {
      return 1;
    }
    // Four characters and the NUL after them must fit.
    if (written + 5 > room) {
      // Example: three input bytes need a room of 5. With a room of 4 this fails on the first
      // group and leaves out empty.
      return 0;
    }
    int left = length - at;
    unsigned b0 = bytes[at];
    // Past the end, b1 and b2 read as 0, so no byte beyond length is read. One byte left gets two
    // '=' and two bytes left get one.
    unsigned b1 = left > 1 ? bytes[at + 1] : 0;
    unsigned b2 = left > 2 ? bytes[at + 2] : 0;
    out[written++] = kAlphabet[b0 >> 2];
    out[written++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[written++] = left > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
    out[written++] = left > 2 ? kAlphabet[b2 & 0x3F] : '=';
  }
  return 1;
}

char *KORREncodingBase64EncodeStatic(const void *data, int length, int stopAtNul) {
  return EncodeStatic(data, length, stopAtNul);
}

char *SzBase64EncodeBuffer(const void *data, int length) {
  return EncodeStatic(data, length, 0);
}

char *KORREncodingBase64EncodeString(const char *text, int length) {
  return EncodeStatic(text, length, 1);
}

// The value is masked to 6 bits, so 64 gives 'A' and -1 gives '/'.
char KORREncodingBase64Char(int value) {
  return kAlphabet[value & 0x3F];
}

int KORRBufCrypt(const char *in, int length, char *out, int *size) {
  return Crypt(in, length, out, size);
}

int KORRBufEncrypt(const char *in, int length, char *out, int *size) {
  return Crypt(in, length, out, size);
}

int KORRBufDecrypt(const char *in, int length, char *out, int *size) {
  return Crypt(in, length, out, size);
}

void KORRBufCryptInit(void) {
  korr::scrambler::Init();
}

char *KLIBCryptSzEncrypt(const char *szPlain, char *szEncrypted, int room) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szPlain, KLIBC_ERR_BAD_PARAMETERS, nullptr);
  KLIBC_CHECK_ARGUMENT(NULL != szEncrypted, KLIBC_ERR_BAD_PARAMETERS, nullptr);
  const char *plain = szPlain;
  char *encrypted = szEncrypted;
  size_t length = std::strlen(plain);
  // Room must hold four characters per started group of three, plus a NUL. This matches Encode's
  // per-group test, so the encode below cannot run out of room. Example: 5 bytes need
  // 4*((5+2)/3)+1 = 9.
  if (static_cast<long long>(room) < 4 * ((static_cast<long long>(length) + 2) / 3) + 1) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return nullptr;
  }
  // Scrambled bytes may be NUL, so they are encoded with stopAtNul 0.
  HeapBytes scrambled(static_cast<char *>(std::malloc(length + 1)));
  if (!scrambled) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  korr::scrambler::Transform(plain, length, scrambled.get());
  KORREncodingBase64Encode(scrambled.get(), static_cast<int>(length), encrypted, room, 0, 0);
  return encrypted;
}

char *KLIBCryptSzDecrypt(const char *szEncrypted, char *szPlain, int room) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szEncrypted, KLIBC_ERR_BAD_PARAMETERS, nullptr);
  KLIBC_CHECK_ARGUMENT(NULL != szPlain, KLIBC_ERR_BAD_PARAMETERS, nullptr);
  const char *encrypted = szEncrypted;
  char *plain = szPlain;
  size_t length = std::strlen(encrypted);
  // Room must hold three bytes per started group of four, plus one: "QQ==" (length 4) needs 4. The
  // extra byte stays NUL because Crypt zeroes the whole room before writing.
  if (static_cast<long long>(room) < (static_cast<long long>(length) + 3) / 4 * 3 + 1) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return nullptr;
  }
  // length+1 bytes are enough, since decoding yields at most three bytes per four characters.
  HeapBytes decoded(static_cast<char *>(std::calloc(1, length + 1)));
  if (!decoded) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  int size = static_cast<int>(length + 1);
  if (KORREncodingBase64Decode(encrypted, static_cast<int>(length), decoded.get(), &size) != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return nullptr;
  }
  int out_size = room;
  // size now holds the decoded count, which the room check keeps below room.
  if (Crypt(decoded.get(), size, plain, &out_size) != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return nullptr;
  }
  return plain;
}

}  // extern "C"
