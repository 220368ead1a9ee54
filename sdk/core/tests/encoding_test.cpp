// Base64 and the scrambler: decoding and encoding tables, the static
// encoders at the edge of their buffer, the scrambler's own inverse and its
// fixed constants, and the printable form's round trip.
#include "korr/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/scrambler.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::SyslogListener;

// Each case gives the input text, the room in bytes offered through the size argument, the
// expected return (1 for a whole valid text, 0 otherwise) and the bytes expected before the
// reported size. A failure still reports the bytes decoded ahead of the fault, such as "A" from
// "QQ==QUJD".
TEST(Base64, DecodeCases) {
  struct Case {
    const char *text;
    int room;
    int result;
    std::string bytes;
  } cases[] = {
      {"", 8, 1, ""},
      {"QQ==", 8, 1, "A"},
      {"QQ", 8, 0, "A"},   // unpadded pair: the byte, but not whole
      {"QQ=", 8, 0, "A"},  // a single "="
      {"QUI=", 8, 1, "AB"},
      {"QUI", 8, 0, "AB"},
      {"QUJD", 8, 1, "ABC"},
      {"QUJD", 2, 0, "AB"},  // room for two bytes only
      {"QUJDRA==", 8, 1, "ABCD"},
      {"QQ==QUJD", 8, 0, "A"},  // padding must end the text
      {"QU=D", 8, 0, "A"},
      {"QUJ=", 8, 1, "AB"},  // low bits of a padded group are not checked
      {"QU JD", 8, 0, "A"},  // blanks are not accepted
      {"QUJD\n", 8, 0, "ABC"},
      {"Q", 8, 0, ""},
      {"Q!JD", 8, 0, ""},
      {"////", 8, 1, "\xff\xff\xff"},
      {"AAAA", 8, 1, std::string(3, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char out[16];
    // Every byte starts as 0x55 so the last check can tell whether the decoder wrote beyond the
    // size it reported.
    std::memset(out, 0x55, sizeof out);
    // The size goes in as the room and comes back as the count of bytes written, so "QUJD" with
    // room 2 returns 0 and a size of 2.
    int size = c.room;
    EXPECT_EQ(KORREncodingBase64Decode(c.text, static_cast<int>(strlen(c.text)), out, &size),
              c.result);
    EXPECT_EQ(std::string(out, size), c.bytes);
    EXPECT_EQ(out[size], 0x55) << "wrote past the bytes it reported";
  }
  int size = 4;
  char out[4];
  // A null text, a null output or a null size pointer each make the call return 0.
  EXPECT_EQ(KORREncodingBase64Decode(nullptr, 4, out, &size), 0);
  EXPECT_EQ(KORREncodingBase64Decode("QUJD", 4, nullptr, &size), 0);
  EXPECT_EQ(KORREncodingBase64Decode("QUJD", 4, out, nullptr), 0);
}

// Room counts the terminating NUL: "ABC" becomes four characters and needs room 5, while room 4
// returns 0 with an empty string. Encoding goes group by group, so "ABCD" in room 8 keeps "QUJD"
// and stops. With stop_at_nul set, encoding ends only where a group of three begins with a NUL, so
// "ABC\0D" ends after "QUJD" but the NUL inside "AB\0CD" is encoded.
TEST(Base64, EncodePaddingRoomAndStop) {
  struct Case {
    std::string data;
    int room;
    int stop_at_nul;
    int result;
    const char *text;
  } cases[] = {
      {"", 1, 0, 1, ""},
      {"A", 8, 0, 1, "QQ=="},
      {"AB", 8, 0, 1, "QUI="},
      {"ABC", 8, 0, 1, "QUJD"},
      {"ABCD", 9, 0, 1, "QUJDRA=="},
      {"ABC", 5, 0, 1, "QUJD"},                          // exactly the text and its NUL
      {"ABC", 4, 0, 0, ""},                              // no room for the NUL: input left
      {"ABCD", 8, 0, 0, "QUJD"},                         // second group does not fit
      {std::string("AB\0CD", 5), 16, 1, 1, "QUIAQ0Q="},  // NUL not at a group start
      {std::string("ABC\0D", 5), 16, 1, 1, "QUJD"},      // stops at the group of NUL
      {std::string("ABC\0D", 5), 16, 0, 1, "QUJDAEQ="},
      {std::string("\0AB", 3), 16, 1, 1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char out[16];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(KORREncodingBase64Encode(c.data.data(), static_cast<int>(c.data.size()), out, c.room,
                                       0, c.stop_at_nul),
              c.result);
    // The output is compared as a C string, so even a failed call must leave it NUL-terminated.
    EXPECT_STREQ(out, c.text);
    // The byte just past the room is checked only when it lies inside the 16-byte buffer.
    if (c.room < static_cast<int>(sizeof out)) {
      EXPECT_EQ(out[c.room], 0x55) << "wrote past its room";
    }
  }
  char out[8];
  // Null data or a null output each return 0.
  EXPECT_EQ(KORREncodingBase64Encode(nullptr, 1, out, 8, 0, 0), 0);
  EXPECT_EQ(KORREncodingBase64Encode("A", 1, nullptr, 8, 0, 0), 0);
}

TEST(Base64, StaticEncodersAtTheEdgeOfTheirBuffer) {
  std::vector<char> data(2400, 'x');
  // 2301 bytes give 4 * 767 = 3068 characters and are the longest length accepted here. The next
  // loop's lengths, from 2302 (3072 characters) up, return null.
  for (int length : {0, 1, 2299, 2300, 2301}) {
    SCOPED_TRACE(length);
    const char *text = SzBase64EncodeBuffer(data.data(), length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), static_cast<size_t>(4 * ((length + 2) / 3)));
    std::vector<char> back(length + 1);
    // One byte more than the length is offered, so only the reported size shows that the round
    // trip is exact.
    int size = length + 1;
    EXPECT_EQ(KORREncodingBase64Decode(text, static_cast<int>(strlen(text)), back.data(), &size),
              1);
    EXPECT_EQ(size, length);
  }
  for (int length : {2302, 2304, 2400}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SzBase64EncodeBuffer(data.data(), length), nullptr);
    EXPECT_EQ(KORREncodingBase64EncodeStatic(data.data(), length, 0), nullptr);
  }
  // KORREncodingBase64EncodeString stops at a NUL that starts a group. In "abc\0def" the NUL is
  // byte 3, so only "abc" is encoded, while the NUL at byte 2 of "ab\0cdef" is encoded with the
  // rest. KORREncodingBase64EncodeStatic with 0 as its last argument encodes all seven bytes.
  EXPECT_STREQ(KORREncodingBase64EncodeString("ab\0cdef", 7), "YWIAY2RlZg==");
  EXPECT_STREQ(KORREncodingBase64EncodeString("abc\0def", 7), "YWJj");
  EXPECT_STREQ(KORREncodingBase64EncodeStatic("abc\0def", 7, 0), "YWJjAGRlZg==");
  EXPECT_EQ(KORREncodingBase64EncodeStatic(nullptr, 1, 0), nullptr);
  EXPECT_EQ(KORREncodingBase64Char(0), 'A');
  EXPECT_EQ(KORREncodingBase64Char(63), '/');
  // 64 + 26 gives 'a', the Base64 character for index 26.
  EXPECT_EQ(KORREncodingBase64Char(64 + 26), 'a');
}

TEST(Scrambler, TwiceGivesTheBufferBackAndDiffersOnce) {
  // The fixed seed makes the extra lengths and the input bytes the same on every run.
  std::mt19937 random(12345);
  std::vector<int> lengths = {0, 1, 2, 255, 256, 257, 511, 4096};
  for (int i = 0; i < 24; ++i) {
    lengths.push_back(static_cast<int>(random() % 4097));
  }
  for (int length : lengths) {
    SCOPED_TRACE(length);
    std::vector<char> in(length + 1), once(length + 1), twice(length + 1);
    for (auto &byte : in) {
      byte = static_cast<char>(random());
    }
    int size = length + 1;
    // The size goes in as length + 1 and must come back as length: the scrambled output is exactly
    // as long as its input.
    ASSERT_EQ(KORRBufEncrypt(in.data(), length, once.data(), &size), 0);
    EXPECT_EQ(size, length);
    size = length + 1;
    ASSERT_EQ(KORRBufDecrypt(once.data(), length, twice.data(), &size), 0);
    EXPECT_EQ(std::string(twice.data(), length), std::string(in.data(), length));
    // An input is required to change under one pass only when it has at least 16 bytes.
    if (length >= 16) {
      EXPECT_NE(std::string(once.data(), length), std::string(in.data(), length));
    }
  }
}

// The constants are part of every file written so far: the transform of a
// fixed text must never change.
TEST(Scrambler, FixedConstants) {
  EXPECT_STREQ(korr::scrambler::KeyText(), "Qzm6RDJ3F/lj");
  // The 16 scrambled bytes are written as Base64 so they can be compared with a fixed text. They
  // give 4 * 6 = 24 characters, which fit the 32-byte buffer with its NUL.
  char out[16] = {};
  int size = sizeof out;
  ASSERT_EQ(KORRBufCrypt("0123456789abcdef", 16, out, &size), 0);
  char text[32];
  ASSERT_EQ(KORREncodingBase64Encode(out, 16, text, sizeof text, 0, 0), 1);
  EXPECT_STREQ(text, "2e5Prr0RE6mzAbKH2cW/Kg==");
}

class ScramblerLog : public korr::testing::SandboxTest {};

TEST_F(ScramblerLog, WrongParametersAndShortRoomLeaveTheOutputAlone) {
  SyslogListener syslog;
  char out[4] = {'k', 'e', 'e', 'p'};
  int size = 3;
  // Size 3 is below the 4 input bytes, so the call returns -1 and leaves both the output and the
  // size unchanged.
  EXPECT_EQ(KORRBufCrypt("abcd", 4, out, &size), -1);
  EXPECT_EQ(std::string(out, 4), "keep");
  EXPECT_EQ(size, 3);
  EXPECT_TRUE(syslog.Contains("encoding.cpp KORRBufCrypt("));
  EXPECT_TRUE(syslog.Contains("): iLen is not enough!!"));
  // A null input or a null size pointer also returns -1, and the call logs "wrong parameters".
  EXPECT_EQ(KORRBufCrypt(nullptr, 4, out, &size), -1);
  EXPECT_EQ(KORRBufCrypt("abcd", 4, out, nullptr), -1);
  EXPECT_TRUE(syslog.Contains("): wrong parameters"));
}

TEST(CryptText, RoundTripRoomAndBadText) {
  for (const std::string &plain :
       std::vector<std::string>{"", "a", "ab", "abc", "secret password", std::string(300, 'p')}) {
    SCOPED_TRACE(plain);
    // "secret password" has 15 bytes, so room = 4 * 5 + 1 = 21 and the encrypted text must be
    // exactly 20 characters, the Base64 length of the same number of bytes.
    int room = 4 * ((static_cast<int>(plain.size()) + 2) / 3) + 1;
    std::vector<char> encrypted(room);
    ASSERT_EQ(KLIBCryptSzEncrypt(plain.c_str(), encrypted.data(), room), encrypted.data());
    EXPECT_EQ(strlen(encrypted.data()), static_cast<size_t>(room - 1));
    if (plain.size() > 3) {
      EXPECT_EQ(std::string(encrypted.data()).find(plain), std::string::npos);
    }
    // Decrypting needs three bytes for every four characters, plus a NUL: 20 characters give 5 * 3
    // + 1 = 16.
    int plain_room = (static_cast<int>(strlen(encrypted.data())) + 3) / 4 * 3 + 1;
    // The 'z' fill makes the comparison pass only if decrypt writes its own terminating NUL.
    std::vector<char> back(plain_room, 'z');
    ASSERT_EQ(KLIBCryptSzDecrypt(encrypted.data(), back.data(), plain_room), back.data());
    EXPECT_STREQ(back.data(), plain.c_str());
    if (!plain.empty()) {
      // One byte less than the needed room fails with KLIBC_ERR_BUFFER_TOO_SMALL, for encrypt and
      // for decrypt. The empty text is skipped here.
      EXPECT_EQ(KLIBCryptSzEncrypt(plain.c_str(), encrypted.data(), room - 1), nullptr);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
      EXPECT_EQ(KLIBCryptSzDecrypt(encrypted.data(), back.data(), plain_room - 1), nullptr);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
    }
  }
  char out[16];
  // A blank inside the text, or a length that is not a multiple of four, is refused as bad
  // content. A null text or output is refused as bad parameters.
  EXPECT_EQ(KLIBCryptSzDecrypt("QU JD", out, sizeof out), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  EXPECT_EQ(KLIBCryptSzDecrypt("QUJ", out, sizeof out), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  EXPECT_EQ(KLIBCryptSzEncrypt(nullptr, out, sizeof out), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCryptSzDecrypt("QUJD", nullptr, 16), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
