// String and Unicode helpers: tables of trim, replace, colon decoding and
// caseless comparison cases, the buffer helpers and UTF-8 upper-casing.
#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korr/error.h"
#include "korr/strutil.h"

namespace {

TEST(StringUtil, TrimSpace) {
  struct Case {
    const char *text;
    const char *trimmed;
  } cases[] = {
      {"\t\"a b\"\n", "a b"},
      {"  plain  ", "plain"},
      {"\"", "\""},
      {" \"\" ", ""},
      {"\" padded \"", " padded "},  // quoted content is not trimmed again
      {"\"left", "\"left"},
      {" \t\r\n ", ""},
      {"\vkeep\f", "\vkeep\f"},  // vertical tab and form feed are not blanks
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string in_place = c.text;
    // Strips space, tab, CR and LF from both ends, then one pair of enclosing double quotes whose
    // contents are left as they are. A lone or unmatched quote stays. The return is the trimmed
    // length.
    EXPECT_EQ(KLIBCStrTrimSpace(in_place.data(), nullptr), static_cast<int>(strlen(c.trimmed)));
    EXPECT_STREQ(in_place.c_str(), c.trimmed);
    std::string source = c.text;
    char out[64];
    // With an out buffer, the result goes there and the source is left unchanged.
    EXPECT_EQ(KLIBCStrTrimSpace(source.data(), out), static_cast<int>(strlen(c.trimmed)));
    EXPECT_STREQ(out, c.trimmed);
    EXPECT_EQ(source, c.text);
  }
  char overlapping[] = "  ab  ";
  KLIBCErrSet(0);
  // An out buffer that overlaps the source is refused with -1 and an error code.
  EXPECT_EQ(KLIBCStrTrimSpace(overlapping, overlapping + 1), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_EQ(KLIBCStrTrimSpace(nullptr, nullptr), -1);
}

TEST(StringUtil, TokNextSkipsEmptyTokens) {
  char text[] = ",,a,b;;c,";
  char *cursor = text;
  std::vector<std::string> tokens;
  // The cursor moves past each token, and the text array is written to; runs of delimiters yield
  // no empty tokens. Once the text is used up, further calls keep returning null.
  while (char *token = KLIBCStrTokNext(&cursor, ",;")) {
    tokens.emplace_back(token);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(KLIBCStrTokNext(&cursor, ","), nullptr);
  EXPECT_EQ(KLIBCStrTokNext(nullptr, ","), nullptr);
}

TEST(StringUtil, ReplaceAndDelete) {
  struct Case {
    const char *text;
    const char *find;
    const char *with;
    int size;
    int result;
    const char *after;
    int code;
  } cases[] = {
      {"a-b-c", "-", "+", 16, 1, "a+b-c", 0},  {"abc", "x", "y", 16, 0, "abc", 0},
      {"abc", "b", "LONG", 7, 1, "aLONGc", 0}, {"abc", "b", "LONG", 6, -1, "abc", 0x0100},
      {"abc", "abc", "", 1, 1, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + c.find);
    char buffer[32] = {};
    std::strcpy(buffer, c.text);
    KLIBCErrSet(0);
    // Only the first match is replaced: the result is 1 when replaced and 0 when not found. size
    // counts the terminator, so "aLONGc" needs 7; with 6 the call fails, leaves the buffer alone
    // and sets the error code.
    EXPECT_EQ(KLIBCStrReplace(buffer, c.find, c.with, nullptr, c.size), c.result);
    EXPECT_STREQ(buffer, c.after);
    EXPECT_EQ(KLIBCErrGet(), c.code);
  }
  char text[] = "one two";
  char out[16] = "untouched";
  // With an out buffer, the result goes there and the text is unchanged.
  EXPECT_EQ(KLIBCStrDelete(text, "one ", out, sizeof out), 1);
  EXPECT_STREQ(out, "two");
  EXPECT_STREQ(text, "one two");
  EXPECT_EQ(KLIBCStrReplace(nullptr, "a", "b", nullptr, 10), -1);
}

TEST(StringUtil, CaseLower) {
  char out[8];
  EXPECT_STREQ(KLIBCStrCaseLower("MiXeD", 0, out, sizeof out), "mixed");
  char text[] = "ABC\xC3\x89";
  // With no out buffer, the text is lowered in place and returned. Only ASCII letters change.
  EXPECT_EQ(KLIBCStrCaseLower(text, 0, nullptr, sizeof text), text);
  EXPECT_STREQ(text, "abc\xC3\x89");  // ASCII only
  KLIBCErrSet(0);
  // Eight characters plus the terminator need 9 bytes, one more than out holds.
  EXPECT_EQ(KLIBCStrCaseLower("TOOLONG!", 0, out, sizeof out), nullptr);
  EXPECT_EQ(KLIBCErrGet(), 0x0100);
}

TEST(StringUtil, DecodeColon) {
  struct Case {
    const char *text;
    const char *decoded;
  } cases[] = {
      {"a;,b;;c", "a:b;c"}, {"a;xb", "a"}, {"plain", "plain"}, {"end;", "end"}, {";;;,", ";:"}};
  for (const auto &c : cases) {
    char out[32];
    // ";," decodes to ':' and ";;" to ';'. Any other ';' pair, or a trailing ';', ends the output
    // there. The return is the decoded length.
    EXPECT_EQ(KLIBCStrDecodeColon(c.text, out, sizeof out), static_cast<int>(strlen(c.decoded)));
    EXPECT_STREQ(out, c.decoded) << c.text;
  }
  char out[4];
  KLIBCErrSet(0);
  // "a;,bc" decodes to "a:bc", which needs 5 bytes including the terminator, one more than out
  // holds.
  EXPECT_EQ(KLIBCStrDecodeColon("a;,bc", out, sizeof out), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0100);
}

TEST(StringUtil, StrCatGrowsItsBuffer) {
  char *buffer = nullptr;
  int size = 0;
  // The first allocation is 1024 bytes.
  EXPECT_EQ(KLIBCStrCat(&buffer, &size, "abc"), 0);
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(KLIBCStrCat(&buffer, &size, nullptr), 0);
  std::string expected = "abc";
  const std::string chunk(1000, 'x');
  EXPECT_EQ(KLIBCStrCat(&buffer, &size, chunk.c_str()), 0);
  EXPECT_EQ(size, 1024);
  // 3 + 1000 + 1 bytes still fit in 1024. A second chunk needs 2004, and the size doubles to 2048.
  EXPECT_EQ(KLIBCStrCat(&buffer, &size, chunk.c_str()), 0);
  expected += chunk + chunk;
  EXPECT_EQ(size, 2048);
  const std::string long_text(3000, 'y');
  // 2003 existing bytes plus 3000 would need 5004, more than one doubling gives. The buffer
  // instead grows by the text length plus one, to 2048 + 3001.
  EXPECT_EQ(KLIBCStrCat(&buffer, &size, long_text.c_str()), 0);
  expected += long_text;
  EXPECT_EQ(size, 2048 + 3001);
  EXPECT_EQ(buffer, expected);
  std::free(buffer);

  char *fresh = nullptr;
  size = 0;
  // A fresh buffer for long text is sized to that text plus its terminator, not to 1024.
  EXPECT_EQ(KLIBCStrCat(&fresh, &size, long_text.c_str()), 0);
  EXPECT_EQ(size, 3001);
  std::free(fresh);
  EXPECT_EQ(KLIBCStrCat(nullptr, &size, "a"), -1);
}

TEST(StringUtil, StrGetAndStrSetFormat) {
  char *short_text = KLIBCStrGet("%s-%d", "n", 7);
  EXPECT_STREQ(short_text, "n-7");
  // Strings from StrGet are released with StrPut, which also takes null.
  KLIBCStrPut(short_text);
  const std::string long_text(1000, 'L');
  char *long_copy = KLIBCStrGet("[%s]", long_text.c_str());
  EXPECT_EQ(std::string(long_copy), "[" + long_text + "]");
  KLIBCStrPut(long_copy);
  KLIBCStrPut(nullptr);

  unsigned size = 0;
  int length = 0;
  char *buffer = KLIBCStrSet(nullptr, &size, &length, "%d", 42);
  EXPECT_STREQ(buffer, "42");
  // The first buffer is 256 bytes; a 1000-character result grows it to exactly 1001.
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(length, 2);
  buffer = KLIBCStrSet(buffer, &size, &length, "%s", long_text.c_str());
  EXPECT_EQ(buffer, long_text);
  EXPECT_EQ(size, 1001u);
  EXPECT_EQ(length, 1000);
  std::free(buffer);
}

TEST(StringUtil, ProcArgEscape) {
  char out[16];
  // Each character gets a backslash in front of it.
  EXPECT_EQ(KLIBCProcArgEscape("a b;'", out, sizeof out), 0);
  EXPECT_STREQ(out, "\\a\\ \\b\\;\\'");
  char small[6];
  // Six bytes hold two escaped pairs and the terminator, so the third pair is dropped and the call
  // returns -1.
  EXPECT_EQ(KLIBCProcArgEscape("abc", small, sizeof small), -1);
  EXPECT_STREQ(small, "\\a\\b");  // whole pairs only
  EXPECT_EQ(KLIBCProcArgEscape("", small, 1), 0);
  EXPECT_STREQ(small, "");
}

TEST(StringUtil, CheckAndRealloc) {
  void *buffer = nullptr;
  int size = 0;
  // A first allocation comes back zero-filled at the requested size.
  ASSERT_EQ(KLIBCCheckAndRealloc(&buffer, &size, 16), 0);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(std::memcmp(buffer, std::string(16, '\0').data(), 16), 0);
  void *same = buffer;
  // A smaller request keeps the same buffer and size, so the buffer never shrinks.
  ASSERT_EQ(KLIBCCheckAndRealloc(&buffer, &size, 8), 0);
  EXPECT_EQ(buffer, same);
  EXPECT_EQ(size, 16);
  ASSERT_EQ(KLIBCCheckAndRealloc(&buffer, &size, 4000), 0);
  EXPECT_EQ(size, 4000);
  // Writing the last byte shows that all 4000 bytes can be used.
  static_cast<char *>(buffer)[3999] = 'x';
  int zero = 0;
  KLIBCErrSet(0);
  // A size of 0 with a buffer already held is refused with the error code.
  EXPECT_EQ(KLIBCCheckAndRealloc(&buffer, &zero, 8), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
  EXPECT_EQ(KLIBCCheckAndRealloc(nullptr, &size, 8), -1);
  std::free(buffer);

  void *block = KLIBCRealloc(nullptr, 10);
  ASSERT_NE(block, nullptr);
  block = KLIBCRealloc(block, 100);
  ASSERT_NE(block, nullptr);
  // A size of 0 frees the block and returns null.
  EXPECT_EQ(KLIBCRealloc(block, 0), nullptr);  // freed
}

TEST(Unicode, CaselessCompare) {
  struct Case {
    const char *a;
    const char *b;
    int result;
  } cases[] = {
      {"abc", "ABC", 0},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},  // Été / éTÉ
      {"\xC3\x84rger", "\xC3\xA4RGER", 0},            // Ärger / äRGER
      {"stra\xC3\x9F"
       "e",
       "STRASSE", 0},                               // straße
      {"\xCE\xA3\xCE\xB9", "\xCF\x83\xCE\x99", 0},  // Σι / σΙ
      {"a", "b", -1},
      {"B", "a", 1},
      {"e", "\xC3\xA9", -1},  // accents still count
      {"", "", 0},
      {"", "a", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result) << c.a << " / " << c.b;
    // Each pair is checked both ways, so the result must be antisymmetric.
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.b, c.a), -c.result) << c.b << " / " << c.a;
  }
  // Each malformed string returns -2 and sets the error code on either side of the comparison.
  for (const char *invalid : {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80"}) {
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(invalid, "a"), -2);
    EXPECT_EQ(KLIBCErrGet(), 0x8000);
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", invalid), -2);
  }
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
  EXPECT_EQ(KLIBCErrGet(), 0x0D00);
}

TEST(Unicode, Utf8Upper) {
  struct Case {
    const char *text;
    const char *upper;
  } cases[] = {
      {"abc", "ABC"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[32];
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.text, out, sizeof out), static_cast<int>(strlen(c.upper)));
    EXPECT_STREQ(out, c.upper);
    // A null output with size 0 only measures the upper-case length.
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.text, nullptr, 0), static_cast<int>(strlen(c.upper)));
  }
  // Upper-case forms longer than a buffer that held the text itself: the
  // sharp s becomes two letters, and this iota three code points.
  char small[3] = "zz";
  // A 2-byte buffer cannot hold "SS" plus a terminator. The call returns the needed length 2 and
  // leaves an empty string.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("\xC3\x9F", small, 2), 2);
  EXPECT_STREQ(small, "");
  std::strcpy(small, "zz");
  // Six bytes are needed, but the buffer holds 3, so the output is left empty and the needed
  // length is returned.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("\xCE\x90", small, sizeof small), 6);  // ΐ
  EXPECT_STREQ(small, "");
  char out[16];
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("\xCE\x90", out, sizeof out), 6);
  EXPECT_STREQ(out, "\xCE\x99\xCC\x88\xCC\x81");
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("\xFF", out, sizeof out), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x8000);
  // A null output with a nonzero size is refused.
  EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", nullptr, 4), -1);
}

TEST(Unicode, Utf16UpperGrowsTheBuffer) {
  const UChar text[] = {u's', u'\u00DF', 0};
  UChar *buffer = static_cast<UChar *>(std::malloc(sizeof(UChar) * 2));
  // Two code units cannot hold "SSS" plus a terminator, so the call reallocates through the
  // pointer and returns 3 code units.
  EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(text, &buffer, 2), 3);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), u"SSS");
  std::free(buffer);
  UChar *none = nullptr;
  // A null buffer with size 0 is allocated by the call and freed here.
  EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(text, &none, 0), 3);
  std::free(none);
}

TEST(Unicode, CountCharAndLocale) {
  // Counts code points, not bytes; a truncated sequence returns -1 and sets the error code.
  EXPECT_EQ(KLIBCUnicodeUTF8StrCountChar("abc"), 3);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCountChar("\xC3\xA9t\xC3\xA9"), 3);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCountChar("\xF0\x9F\x98\x80"), 1);  // outside the BMP
  EXPECT_EQ(KLIBCUnicodeUTF8StrCountChar(""), 0);
  KLIBCErrSet(0);
  EXPECT_EQ(KLIBCUnicodeUTF8StrCountChar("\xE2\x82"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0x8000);

  const char *locale = "unset";
  EXPECT_EQ(KLIBCUnicodeGetLocale(1, &locale), 1);
  EXPECT_STREQ(locale, "");
  UCollator *collator = KLIBCUnicodeOpenCollator();
  ASSERT_NE(collator, nullptr);
  // A second call hands back the same collator.
  EXPECT_EQ(KLIBCUnicodeOpenCollator(), collator);
}

}  // namespace
