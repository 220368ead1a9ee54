// Sectioned configuration files: reading sections, rewriting, removing and
// appending them, and what a failed rewrite leaves behind.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../fuzz/section_rewrite_input.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"

namespace {

using namespace std::string_literals;
using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Every ConfigSectionTest case works inside this directory. SetUp creates it, and ExpectOnlyFile
// lists it to check that a writer left nothing beside test.conf.
constexpr char kSectionDir[] = "/usr/korr/etc/sections";
// The one file the section tests write and read. Each case writes it first with WriteFile, so no
// case depends on what an earlier one left.
constexpr char kSectionPath[] = "/usr/korr/etc/sections/test.conf";

using Pairs = std::map<std::string, std::string>;

// Builds a hash from a map by setting each pair in turn. The setter takes the hash by address, so
// the pointer returned here is the one the caller must later pass to KLIBCSzHashFree.
KLIBSZHASH *MakeSectionHash(const Pairs &pairs) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  for (const auto &[key, value] : pairs)
    KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str());
  return hash;
}

// Turns a hash into a std::map so expectations compare contents without depending on the order the
// hash enumerates its keys. Keys are listed first, then each is looked up.
Pairs HashPairs(const KLIBSZHASH *hash) {
  Pairs pairs;
  KLIBSZLIST *keys = KLIBCSzListAlloc(512);
  KLIBCSzHashEnumKey(hash, &keys);
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys, i);
    pairs[key] = KLIBCSzHashGetValue(hash, key);
  }
  KLIBCSzListFree(keys);
  return pairs;
}

// The lines a hash is written as: its keys in the order the hash enumerates.
std::string PairLines(const KLIBSZHASH *hash, const char *format) {
  // Expected output is built this way because the writers emit pairs in the hash's enumeration
  // order, which the tests do not fix.
  std::string text;
  KLIBSZLIST *keys = KLIBCSzListAlloc(512);
  KLIBCSzHashEnumKey(hash, &keys);
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys, i);
    // snprintf cuts any line longer than 255 bytes, so this helper only fits the short pairs it is
    // given.
    char line[256];
    snprintf(line, sizeof line, format, key, KLIBCSzHashGetValue(hash, key));
    text += line;
  }
  KLIBCSzListFree(keys);
  return text;
}

// Each case runs in a sandbox from SandboxTest. The section directory is made fresh after the base
// SetUp has prepared it.
class ConfigSectionTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs(kSectionDir);
  }
  // Fails on any entry a writer left in the directory besides test.conf, after either a successful
  // or a failed call.
  void ExpectOnlyFile() { EXPECT_EQ(ListDir(kSectionDir), std::vector<std::string>{"test.conf"}); }
};

// ---- reading ------------------------------------------------------------------

TEST_F(ConfigSectionTest, GetSectionFollowsTheGrammar) {
  // The expected return is pairs.size(), the number of pairs read into the empty hash. For
  // example, "plain" reads only the first [s]: "k=2" gives k, and `l = "x y" ` has its blanks
  // trimmed and one outer pair of quotes removed, giving l="x y", so the count is 2. "first
  // section wins" ignores the second [s] entirely, so l is absent.
  struct Case {
    const char *name;
    const char *content;
    const char *section;
    Pairs pairs;
  } cases[] = {
      {"plain", "[a]\nk=1\n[s]\nk=2\nl = \"x y\" \n[t]\nk=3\n", "s", {{"k", "2"}, {"l", "x y"}}},
      {"quotes kept inside", "[s]\nk=\" a \"\n", "s", {{"k", " a "}}},
      {"equals in value", "[s]\nk=a=b\n", "s", {{"k", "a=b"}}},
      {"comment is a key", "[s]\n#a=b\n;c\n", "s", {{"#a", "b"}}},
      {"skips lines", "[s]\nnoequals\n=empty key\n\nk=\n", "s", {{"k", ""}}},
      {"last key wins", "[s]\nk=1\nk=2\n", "s", {{"k", "2"}}},
      {"first section wins", "[s]\nk=1\n[s]\nk=2\nl=3\n", "s", {{"k", "1"}}},
      {"blanks after header", "[s] \t\r\nk=1\n", "s", {{"k", "1"}}},
      {"no final newline", "[s]\nk=1", "s", {{"k", "1"}}},
      {"ends at any bracket", "[s]\nk=1\n[not a header\nl=2\n", "s", {{"k", "1"}}},
      {"case matters", "[S]\nk=1\n", "s", {}},
      {"text after header", "[s] x\nk=1\n", "s", {}},
      {"missing", "[a]\nk=1\n", "s", {}},
      {"empty file", "", "s", {}},
  };
  // Each case rewrites the file and reads into a new hash, so no pairs carry over. A missing
  // section or an empty file gives 0, not an error.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kSectionPath, c.content);
    KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
    EXPECT_EQ(KLIBCFileGetSection(kSectionPath, c.section, &hash),
              static_cast<int>(c.pairs.size()));
    EXPECT_EQ(HashPairs(hash), c.pairs);
    KLIBCSzHashFree(hash);
  }
}

// A line whose key holds a NUL byte cannot be given as a C string: the
// reader leaves that line out with a warning and reads the rest.
TEST_F(ConfigSectionTest, GetSectionSkipsALineWithANulInItsKey) {
  // The "s" suffix makes a std::string that keeps the embedded NUL bytes; a plain char literal
  // would end at the first one.
  WriteFile(kSectionPath, "[s]\nk=1\n\0a=2\nb\0=3\nl=4\n[t]\n"s);
  SyslogListener syslog;
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  EXPECT_EQ(KLIBCFileGetSection(kSectionPath, "s", &hash), 2);
  EXPECT_EQ(HashPairs(hash), (Pairs{{"k", "1"}, {"l", "4"}}));
  KLIBCSzHashFree(hash);
  EXPECT_TRUE(syslog.Contains("line 3 of section [s]: NUL byte in the key"));
  EXPECT_TRUE(syslog.Contains("line 4 of section [s]: NUL byte in the key"));
}

// Reading merges into the hash given: "old" survives and k goes from 0 to 1. The return value is 2
// although the section has one pair, so it counts the whole hash, not the lines read.
TEST_F(ConfigSectionTest, GetSectionAddsToTheCallersHash) {
  WriteFile(kSectionPath, "[s]\nk=1\n");
  KLIBSZHASH *hash = MakeSectionHash({{"old", "x"}, {"k", "0"}});
  EXPECT_EQ(KLIBCFileGetSection(kSectionPath, "s", &hash), 2);
  EXPECT_EQ(HashPairs(hash), (Pairs{{"old", "x"}, {"k", "1"}}));
  // A file that cannot be opened and a null section name both return -1. Each sets its own error
  // code.
  EXPECT_EQ(KLIBCFileGetSection("/usr/korr/etc/sections/none", "s", &hash), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileGetSection(kSectionPath, nullptr, &hash), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KLIBCSzHashFree(hash);
}

// A 4-byte buffer holds three characters and the terminator, so "abcdef" comes back as "abc". The
// call still returns 0, because truncation is not an error.
TEST_F(ConfigSectionTest, GetSectionValueCopiesWithTruncation) {
  WriteFile(kSectionPath, "[s]\nk=abcdef\n[empty]\n");
  char value[4];
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "s", "k", value, sizeof value), 0);
  EXPECT_STREQ(value, "abc");
  // A missing key in a present section gives NOT_FOUND. A section with no pairs, like [empty],
  // gives SECTION_NOT_FOUND, exactly as an absent section does.
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "s", "x", value, sizeof value), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "empty", "k", value, sizeof value), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SECTION_NOT_FOUND);
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "none", "k", value, sizeof value), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_SECTION_NOT_FOUND);
  // The listener starts here, so it records only the two bad-parameter calls below. Their messages
  // are matched exactly as the library logs them.
  SyslogListener syslog;
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "s", nullptr, value, sizeof value), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileGetSectionValue(kSectionPath, "s", "k", value, 0), -1);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (((void *)0) != szKey)=[0]"));
  EXPECT_TRUE(syslog.Contains("Invaild Argument (0 < cbValue)=[0]"));
}

// Text before the first header is ignored. "[a] " counts, because trailing blanks are allowed.
// "#[c]" and " [d]" do not start with '[', and "[e]x" has text after ']', so none of them count.
// "[f]g]" gives the name "f]g", running to the last ']'. The repeated [a] is listed twice, so the
// count is 4.
TEST_F(ConfigSectionTest, EnumSectionListsHeadersInFileOrder) {
  WriteFile(kSectionPath, "x=1\n[b]\nk=1\n[a] \n#[c]\n [d]\n[e]x\n[f]g]\n[a]\n");
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  EXPECT_EQ(KLIBCFileEnumSection(kSectionPath, &list), 4);
  std::vector<std::string> names;
  for (int i = 0; i < list->count; ++i)
    names.emplace_back(KLIBCSzListGet(list, i));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "f]g", "a"}));
  KLIBCSzListFree(list);

  // A header of 1024 bytes plus its newline makes the enumerator return -1 instead of a shortened
  // name.
  WriteFile(kSectionPath, "[" + std::string(1022, 'n') + "]\n");
  list = KLIBCSzListAlloc(512);
  EXPECT_EQ(KLIBCFileEnumSection(kSectionPath, &list), -1);
  KLIBCSzListFree(list);
}

// LineIsSection says whether a line is any header; MatchSection says whether it is the header of
// the given name. Both use the given length. "[s] x]" is a header named "s] x", so it is not s.
// "[]" matches the empty name.
TEST_F(ConfigSectionTest, HeaderRecognition) {
  struct Case {
    const char *line;
    const char *section;
    int is_section;
    int matches;
  } cases[] = {
      {"[s]\n", "s", 1, 1},    {"[s] \t\v\f\r\n", "s", 1, 1}, {"[s]x\n", "s", 0, 0},
      {"[s] x]\n", "s", 1, 0}, {" [s]\n", "s", 0, 0},         {"[S]\n", "s", 1, 0},
      {"[]\n", "", 1, 1},      {"[s\n", "s", 0, 0},           {"[st]\n", "s", 1, 0},
      {"[", "s", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    int length = static_cast<int>(strlen(c.line));
    EXPECT_EQ(KLIBCFileLineIsSection(c.line, length), c.is_section);
    EXPECT_EQ(KLIBCFileMatchSection(c.line, length, c.section), c.matches);
  }
  // A null name returns -1 rather than 0, so an error stays distinct from a non-match.
  EXPECT_EQ(KLIBCFileMatchSection("[s]", 3, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// ---- writing --------------------------------------------------------------------

TEST_F(ConfigSectionTest, Hash2FileWritesHeaderAndPairs) {
  // open_memstream gives a FILE that writes into a malloc'd buffer. text and size are valid only
  // after fclose, and the buffer is then released with free.
  char *text = nullptr;
  size_t size = 0;
  FILE *file = open_memstream(&text, &size);
  KLIBSZHASH *hash = MakeSectionHash({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // A name with no hash writes only the "[s]" header. A null name with a hash writes only the
  // pairs, in the given format.
  EXPECT_EQ(KLIBCSzHash2File(file, "s", nullptr, nullptr), 0);
  EXPECT_EQ(KLIBCSzHash2File(file, nullptr, hash, "\t%s=\"%s\"\n"), 0);
  // A format whose conversions are not two %s is refused before anything is written.
  EXPECT_EQ(KLIBCSzHash2File(file, "s", hash, "%s=%d\n"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // A name holding a newline is refused, so it cannot open a second header line.
  EXPECT_EQ(KLIBCSzHash2File(file, "s\n[evil", hash, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  fclose(file);
  // The stream holds only the first two calls' output, which shows the two refused calls wrote
  // nothing.
  EXPECT_EQ(std::string(text), "[s]\n" + PairLines(hash, "\t%s=\"%s\"\n"));
  free(text);
  KLIBCSzHashFree(hash);
}

// Renaming rewrites every [s] occurrence yet returns 1, so the result is not a count. Old pairs
// are replaced. "loose line", with no '=', is dropped, while "# note" and "; other" are kept after
// the new pairs.
TEST_F(ConfigSectionTest, SetSectionRewritesEveryOccurrenceAndKeepsComments) {
  WriteFile(kSectionPath,
            "[a]\nk=1\n[s]\nold=1\n# note\nloose line\n; other\n[b]\nk=2\n[s]\nold=2\n");
  KLIBSZHASH *hash = MakeSectionHash({{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(KLIBCFileSetSection(kSectionPath, "s", "renamed", hash, nullptr), 1);
  std::string pairs = PairLines(hash, "%s=%s\n");
  EXPECT_EQ(ReadFile(kSectionPath), "[a]\nk=1\n[renamed]\n" + pairs +
                                        "# note\n; other\n[b]\nk=2\n" + "[renamed]\n" + pairs);
  ExpectOnlyFile();

  // This snapshot is compared after the failing calls below, which must leave the file byte for
  // byte as it was.
  const std::string before = ReadFile(kSectionPath);
  // A missing section returns 0 with NOT_FOUND rather than -1. A null hash and an unopenable file
  // both return -1.
  EXPECT_EQ(KLIBCFileSetSection(kSectionPath, "s", nullptr, hash, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(KLIBCFileSetSection(kSectionPath, "a", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileSetSection("/usr/korr/etc/sections/none", "a", nullptr, hash, nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(ReadFile(kSectionPath), before);
  ExpectOnlyFile();
  KLIBCSzHashFree(hash);
}

// The file ends at "[s]" with no newline. The rewrite ends that header line before writing the
// pairs in the caller's format.
TEST_F(ConfigSectionTest, SetSectionAtTheEndWithoutNewline) {
  WriteFile(kSectionPath, "[a]\nk=1\n[s]");
  KLIBSZHASH *hash = MakeSectionHash({{"x", "1"}});
  EXPECT_EQ(KLIBCFileSetSection(kSectionPath, "s", nullptr, hash, "\t%s = %s\n"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), "[a]\nk=1\n[s]\n\tx = 1\n");
  KLIBCSzHashFree(hash);
}

// Removing a section drops its header and pairs, but "#c", which sat inside [a], stays in place.
// Removing the last section leaves nothing after the section before it.
TEST_F(ConfigSectionTest, RemoveSectionKeepsItsComments) {
  WriteFile(kSectionPath, "[a]\nk=1\n#c\n[s]\nk=2\n[b]\n");
  EXPECT_EQ(KLIBCFileRemoveSection(kSectionPath, "a"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), "#c\n[s]\nk=2\n[b]\n");
  EXPECT_EQ(KLIBCFileRemoveSection(kSectionPath, "b"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), "#c\n[s]\nk=2\n");
  EXPECT_EQ(KLIBCFileRemoveSection(kSectionPath, "none"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(ReadFile(kSectionPath), "#c\n[s]\nk=2\n");
  ExpectOnlyFile();
}

// Adding n rewrites the whole of [s] in the given format. `k = "1"` becomes k="1", and the line
// "loose" is dropped. The 0600 mode set here must survive the rewrite.
TEST_F(ConfigSectionTest, SetSectionValueRewritesTheWholeSection) {
  WriteFile(kSectionPath, "[a]\nk=1\n[s]\nk = \"1\"\nloose\n[e]\n\n", 0600);
  EXPECT_EQ(KLIBCFileSetSectionValue(kSectionPath, "s", "n", "2", "%s=\"%s\"\n"), 0);
  KLIBSZHASH *hash = MakeSectionHash({{"k", "1"}, {"n", "2"}});
  EXPECT_EQ(ReadFile(kSectionPath), "[a]\nk=1\n[s]\n" + PairLines(hash, "%s=\"%s\"\n") + "[e]\n\n");
  KLIBCSzHashFree(hash);
  // Masking with 07777 compares only the permission, setuid, setgid and sticky bits, not the file
  // type.
  struct stat status {};
  stat(kSectionPath, &status);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const std::string before = ReadFile(kSectionPath);
  // [e] has only a blank line, and an absent section fails the same way. Both return -1 and change
  // nothing.
  EXPECT_EQ(KLIBCFileSetSectionValue(kSectionPath, "e", "k", "v", "%s=%s\n"), -1);
  EXPECT_EQ(KLIBCFileSetSectionValue(kSectionPath, "none", "k", "v", "%s=%s\n"), -1);
  SyslogListener syslog;
  // A null format is refused and logged, and the file snapshot must still match.
  EXPECT_EQ(KLIBCFileSetSectionValue(kSectionPath, "s", "k", "v", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_TRUE(syslog.Contains("Invaild Argument (NULL != szFormat)=[0]"));
  EXPECT_EQ(ReadFile(kSectionPath), before);
  ExpectOnlyFile();
}

// A new section after a missing or empty file starts with a newline. A last line without a newline
// gets one. If the section already exists, even as "[s]  " with trailing blanks, the call returns
// 0 and the file is untouched.
TEST_F(ConfigSectionTest, AddSectionAppendsOnlyANewSection) {
  struct Case {
    const char *name;
    const char *before;  // nullptr: no file
    const char *after;
    int result;
  } cases[] = {
      {"missing file", nullptr, "\n[s]\nk=v\n", 1},
      {"empty file", "", "\n[s]\nk=v\n", 1},
      {"after a line", "[a]\nx=1\n", "[a]\nx=1\n[s]\nk=v\n", 1},
      {"no final newline", "[a]\nx=1", "[a]\nx=1\n[s]\nk=v\n", 1},
      {"exists", "[a]\n[s]  \n", "[a]\n[s]  \n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so the "missing file" case really starts with none. A failed
    // unlink on an absent file is ignored.
    unlink(kSectionPath);
    if (c.before != nullptr)
      WriteFile(kSectionPath, c.before);
    KLIBSZHASH *hash = MakeSectionHash({{"k", "v"}});
    EXPECT_EQ(KLIBCFileAddSection(kSectionPath, "s", hash, nullptr), c.result);
    EXPECT_EQ(ReadFile(kSectionPath), c.after);
    ExpectOnlyFile();
    KLIBCSzHashFree(hash);
  }
}

// The reader's return value is ignored, so a missing section and a read error both give an empty
// map.
Pairs ReadSection(const char *section) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  KLIBCFileGetSection(kSectionPath, section, &hash);
  Pairs pairs = HashPairs(hash);
  KLIBCSzHashFree(hash);
  return pairs;
}

// The section reader gives commented-out settings as pairs ("; load printers
// = no" has the key "; load printers"); such a hash, with another key
// changed, writes back through either writer and reads back as it was.
TEST_F(ConfigSectionTest, SectionsWithCommentLinesWriteBackWhatWasRead) {
  // Lines such as "; load printers = no" read as pairs whose key keeps its comment sign. "# a
  // note" has no '=' and gives no pair.
  const std::string head = "[other]\nk=1\n[global]\n";
  const std::string comments = "; load printers = no\n#printing=cups\n# a note\n";
  const std::string tail = "[next]\nk=2\n";
  WriteFile(kSectionPath,
            head + "\tworkgroup = WORKGROUP\n" + comments + "\tcharset=UTF-8\n" + tail);
  const Pairs read = ReadSection("global");
  ASSERT_EQ(read, (Pairs{{"; load printers", "no"},
                         {"#printing", "cups"},
                         {"workgroup", "WORKGROUP"},
                         {"charset", "UTF-8"}}));
  Pairs changed = read;
  changed["workgroup"] = "HOME";
  KLIBSZHASH *hash = MakeSectionHash(changed);

  // The rewrite keeps the comment lines as they were, once, after the pairs.
  ASSERT_EQ(KLIBCFileSetSection(kSectionPath, "global", nullptr, hash, "\t%s=%s\n"), 1);
  // Expected pairs are the hash's lines minus the two commented pairs. The writer keeps those as
  // their original comment lines after the other pairs instead of writing them from the hash.
  std::string pairs = PairLines(hash, "\t%s=%s\n");
  for (const char *line : {"\t; load printers=no\n", "\t#printing=cups\n"})
    pairs.erase(pairs.find(line), strlen(line));
  const std::string rewritten = head + pairs + comments + tail;
  EXPECT_EQ(ReadFile(kSectionPath), rewritten);
  EXPECT_EQ(ReadSection("global"), changed);
  // Writing the same hash again must give identical bytes. Setting charset to its current value
  // must keep the same length and leave the comments and tail together.
  ASSERT_EQ(KLIBCFileSetSection(kSectionPath, "global", nullptr, hash, "\t%s=%s\n"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), rewritten);
  ASSERT_EQ(KLIBCFileSetSectionValue(kSectionPath, "global", "charset", "UTF-8", "\t%s=%s\n"), 0);
  EXPECT_EQ(ReadSection("global"), changed);
  EXPECT_NE(ReadFile(kSectionPath).find(comments + tail), std::string::npos);
  EXPECT_EQ(ReadFile(kSectionPath).size(), rewritten.size());
  ExpectOnlyFile();

  // A commented pair given another value replaces its line.
  KLIBCSzHashSetValue(&hash, "; load printers", "yes");
  // Once its value differs from the line on disk, the commented pair is written as a pair, and ";
  // load printers = no" disappears.
  changed["; load printers"] = "yes";
  ASSERT_EQ(KLIBCFileSetSection(kSectionPath, "global", nullptr, hash, nullptr), 1);
  EXPECT_EQ(ReadSection("global"), changed);
  EXPECT_EQ(ReadFile(kSectionPath).find("; load printers = no"), std::string::npos);

  // The stream writer writes every pair, and the text reads back as the hash.
  char *text = nullptr;
  size_t size = 0;
  // This pass goes through the stream writer instead. Its text replaces the file, and the file is
  // then read back.
  FILE *file = open_memstream(&text, &size);
  ASSERT_EQ(KLIBCSzHash2File(file, "global", hash, "%s=\"%s\"\n"), 0);
  fclose(file);
  WriteFile(kSectionPath, text);
  free(text);
  EXPECT_EQ(ReadSection("global"), changed);
  KLIBCSzHashFree(hash);
}

// Whatever pairs the reader gives, the writers take back, and the text they
// write reads back as the same pairs: keys and values with a carriage return
// inside, keys that trimming would change or that start with "[" (written
// in quotes, so no line of theirs opens or ends a section).
TEST_F(ConfigSectionTest, WritersTakeBackWhatTheReaderGives) {
  // A 300-byte key: one '#', 150 more, a carriage return, then 148. The next case has a 200-byte
  // key and the value "a\rb" followed by 95 '#'.
  const std::string long_comment = "#" + std::string(150, '#') + "\r" + std::string(148, '#');
  const struct {
    const char *name;
    std::string body;
  } cases[] = {
      {"300-byte comment line with a CR", long_comment + "=\n"},
      {"300-byte comment line, CR in value",
       std::string(200, '#') + "=a\rb" + std::string(95, '#')},
      {"CR inside a key", "k\rx = 1\n"},
      {"quoted key with blanks", "\" a \"=1\nb=2\n"},
      {"doubly quoted key", "\"\"k\"\"=1\n"},
      {"key of blanks", "\"  \"=1\n"},
      {"bracket after a blank", " [root]=]\n\t[x=1\nk=2\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The section name " x " keeps its inner blanks, so every read must pass them too.
    WriteFile(kSectionPath, "[ x ]\n" + c.body + "\n[next]\nn=1\n");
    const Pairs read = ReadSection(" x ");
    // Guards the round trip: an empty read would make every later comparison pass trivially.
    ASSERT_FALSE(read.empty());
    KLIBSZHASH *hash = MakeSectionHash(read);

    // Each body is written with the default null format and with a tab format.
    for (const char *format : {static_cast<const char *>(nullptr), "\t%s = %s\n"}) {
      char *text = nullptr;
      size_t size = 0;
      FILE *file = open_memstream(&text, &size);
      EXPECT_EQ(KLIBCSzHash2File(file, " x ", hash, format), 0) << (format ? format : "NULL");
      fclose(file);
      // Built from text and size so the string keeps every byte the stream wrote.
      const std::string written(text, size);
      free(text);
      // A following [next] header lets the enumeration count of 2 show that no written pair line
      // was taken as a header.
      WriteFile(kSectionPath, written + "[next]\n");
      EXPECT_EQ(ReadSection(" x "), read) << written;
      KLIBSZLIST *sections = KLIBCSzListAlloc(512);
      EXPECT_EQ(KLIBCFileEnumSection(kSectionPath, &sections), 2) << written;
      KLIBCSzListFree(sections);
    }

    // The same pairs must also survive SetSection over a plain file and AddSection under a new
    // name.
    WriteFile(kSectionPath, "[ x ]\nold=1\n[next]\nn=1\n");
    ASSERT_EQ(KLIBCFileSetSection(kSectionPath, " x ", nullptr, hash, nullptr), 1);
    EXPECT_EQ(ReadSection(" x "), read);
    EXPECT_EQ(ReadSection("next"), (Pairs{{"n", "1"}}));
    ASSERT_EQ(KLIBCFileAddSection(kSectionPath, "y", hash, "\t%s=%s\n"), 1);
    EXPECT_EQ(ReadSection("y"), read);
    KLIBCSzHashFree(hash);
  }
}

TEST_F(ConfigSectionTest, WritersRefuseNamesAndPairsThatWouldInjectLines) {
  const std::string before = "[s]\nk=1\n";
  WriteFile(kSectionPath, before);
  // Wraps a call so its hash is built and freed inside it. The pairs and the call are captured by
  // value because the wrapper outlives this expression.
  auto with_hash = [](Pairs pairs, std::function<int(KLIBSZHASH *)> call) {
    return [pairs, call] {
      KLIBSZHASH *hash = MakeSectionHash(pairs);
      int result = call(hash);
      KLIBCSzHashFree(hash);
      return result;
    };
  };
  // Each call must fail with BAD_PARAMETERS and leave the file untouched. The cases are a name
  // holding "]\n[", a value or new name with a line break, a key holding '=', a format with one
  // %s, an empty key and a comment key.
  const std::vector<std::function<int()>> calls = {
      with_hash(
          {{"k", "v"}},
          [](KLIBSZHASH *h) { return KLIBCFileAddSection(kSectionPath, "x]\n[s", h, nullptr); }),
      with_hash({{"k", "v\n[root]"}},
                [](KLIBSZHASH *h) { return KLIBCFileAddSection(kSectionPath, "x", h, nullptr); }),
      with_hash(
          {{"k", "v"}},
          [](KLIBSZHASH *h) { return KLIBCFileSetSection(kSectionPath, "s", "a\rb", h, nullptr); }),
      with_hash({{"a=b", "v"}},
                [](KLIBSZHASH *h) {
                  return KLIBCFileSetSection(kSectionPath, "s", nullptr, h, nullptr);
                }),
      with_hash(
          {{"k", "v"}},
          [](KLIBSZHASH *h) { return KLIBCFileSetSection(kSectionPath, "s", nullptr, h, "%s"); }),
      [] { return KLIBCFileSetSectionValue(kSectionPath, "s", "k", "v\nx=1", "%s=%s\n"); },
      [] { return KLIBCFileSetSectionValue(kSectionPath, "s", "k=x", "v", "%s=%s\n"); },
      // An empty key reads back as nothing.
      with_hash({{"", "v"}},
                [](KLIBSZHASH *h) { return KLIBCFileAddSection(kSectionPath, "x", h, nullptr); }),
      // The one-key writer keeps the key rule: a comment key is never found.
      [] { return KLIBCFileSetSectionValue(kSectionPath, "s", "; k", "v", "%s=%s\n"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Resets the error code so the check sees what this call set, not a leftover from an earlier
    // one.
    KLIBCErrSet(0);
    EXPECT_EQ(calls[i](), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(kSectionPath), before);
    ExpectOnlyFile();
  }
}

// Setting one key changes nothing else: every other pair of every section
// reads as before, the lines outside the section stay byte for byte, and so
// do its comment lines (the oracle of the section rewrite fuzzer, with each
// format the SDK's callers use).
TEST_F(ConfigSectionTest, SetSectionValueChangesNothingElse) {
  const struct {
    const char *name;
    std::string text;
    const char *section;
    const char *key;
    const char *value;
  } cases[] = {
      {"a bracket line ends the section", "[a]\nx=1\n[b] ; note\ny=2\n#kept\n[c]\nz=3\n", "a", "x",
       "1"},
      {"a bracket line that is no header", "[a]\nx=1\n[not a header\ny=2\n[a]x\nz=3\n", "a", "n",
       "2"},
      {"values that reading trims", "[a]\na=\" x\"\nb=\"y \"\nc=\"\t\"\nd = \" \" \n", "a", "k",
       "1"},
      {"a value in doubled quotes", "[a]\na=\"\"q\"\"\nb=1\n", "a", "b", "2"},
      {"keys with a NUL byte", "[a]\n\0k=1\nb=2\n#\0=3\nk\0 = 4\n[b]\n"s, "a", "b", "3"},
      {"comment pairs and loose lines",
       "[g]\n; load printers = no\nloose\n# note\n\tw = W\n;x\n[h]\nk=1\n", "g", "w", "X"},
      {"a second section of the name", "[a]\nx=1\n#one\n[b]\n[a]\ny=2\n#two\n", "a", "x", "5"},
      {"CRLF lines, no final newline", "[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3", "a", "y", "4"},
      {"quoted keys", "[a]\n\" k \"=1\n\"[x\"=2\n", "a", "n", "v"},
      {"a value given with blanks", "[a]\nx=1\n", "a", "y", " v "},
      {"the value it has", "[a]\nx=\" 1\"\ny=2\n", "a", "x", " 1"},
      {"no pairs: refused", "[a]\n#c\n[b]\nk=1\n", "a", "x", "1"},
      {"a comment key: refused", "[a]\n; x=1\n", "a", "; x", "2"},
      {"an empty key: refused", "[a]\nx=1\n", "a", "", "2"},
  };
  for (const auto &c : cases) {
    // Every case runs with each format in kSectionFormats, and the test expects an empty string
    // back from CheckSetSectionValue. SCOPED_TRACE names the case and format so a failure shows
    // which pair failed.
    for (const char *format : korr::core::fuzz::kSectionFormats) {
      SCOPED_TRACE(std::string(c.name) + ", format " + format);
      EXPECT_EQ(korr::core::fuzz::CheckSetSectionValue(kSectionPath, c.text, c.section, c.key,
                                                       c.value, format),
                "");
    }
  }
}

// Setting a key to the value it has leaves an ordinary file as it was, and
// a changed value changes its own line only.
TEST_F(ConfigSectionTest, SetSectionValueRewritesAnOrdinaryFileAsItWas) {
  const std::string text = "[a]\nx=1\n[b] ; note\ny=2\n#kept\n[c]\nz=3\n";
  WriteFile(kSectionPath, text);
  // Setting x to its current value leaves every byte, "[b] ; note" included. Changing z rewrites
  // only its own line.
  ASSERT_EQ(KLIBCFileSetSectionValue(kSectionPath, "a", "x", "1", "%s=%s\n"), 0);
  EXPECT_EQ(ReadFile(kSectionPath), text);
  ASSERT_EQ(KLIBCFileSetSectionValue(kSectionPath, "c", "z", "4", "%s=%s\n"), 0);
  EXPECT_EQ(ReadFile(kSectionPath), "[a]\nx=1\n[b] ; note\ny=2\n#kept\n[c]\nz=4\n");

  // The other pairs keep their lines with each caller's format.
  const struct {
    // A format as callers pass it, with a pair line already written in that format.
    const char *format;
    const char *line;
  } formats[] = {
      {"\t%s=%s\n", "\tk=v w\n"}, {"%s = %s \n", "k = v w \n"}, {"%s=\"%s\"\n", "k=\"v w\"\n"}};
  // Setting k to the value it already has must leave the line in that format and "#c" exactly as
  // written.
  for (const auto &f : formats) {
    SCOPED_TRACE(f.format);
    const std::string ordinary = std::string("[s]\n") + f.line + "#c\n[t]\n";
    WriteFile(kSectionPath, ordinary);
    ASSERT_EQ(KLIBCFileSetSectionValue(kSectionPath, "s", "k", "v w", f.format), 0);
    EXPECT_EQ(ReadFile(kSectionPath), ordinary);
  }
}

// The section writers end a section where the reader does, and keep what
// the reader gives nothing for: comment lines and lines whose key holds a
// NUL byte.
TEST_F(ConfigSectionTest, SectionWritersEndASectionWhereTheReaderDoes) {
  const std::string tail = "[b] ; note\ny=2\n#kept\n[c]\nz=3\n";
  // The "s" suffix keeps the NUL byte, which the reader skips and the writers must keep.
  const std::string nul_line = "\0k=1\n"s;
  WriteFile(kSectionPath, "[a]\nx=1\n" + nul_line + "#c\n" + tail);
  KLIBSZHASH *hash = MakeSectionHash({{"x", "2"}});
  // [a] ends at "[b] ; note", as when reading. The NUL line and "#c" stay after the new pair, and
  // removing the section keeps them too.
  ASSERT_EQ(KLIBCFileSetSection(kSectionPath, "a", nullptr, hash, nullptr), 1);
  KLIBCSzHashFree(hash);
  EXPECT_EQ(ReadFile(kSectionPath), "[a]\nx=2\n" + nul_line + "#c\n" + tail);
  ASSERT_EQ(KLIBCFileRemoveSection(kSectionPath, "a"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), nul_line + "#c\n" + tail);
  ExpectOnlyFile();
}

// A value that reading would trim is written in quotes by every writer; a
// caller's value in quotes is its own quoting and is written as given.
TEST_F(ConfigSectionTest, WritersQuoteValuesWithBlanksAtTheirEnds) {
  // " v\t" would lose its blanks on reading, so it is written in quotes: with "%s = %s \n" the
  // line is `k = " v\t" `. "\"yes\"" is already quoted, so it is written as given and reads back
  // as yes.
  KLIBSZHASH *hash = MakeSectionHash({{"k", " v\t"}});
  KLIBSZHASH *quoted = MakeSectionHash({{"k", "\"yes\""}});
  WriteFile(kSectionPath, "[s]\nold=1\n");
  ASSERT_EQ(KLIBCFileSetSection(kSectionPath, "s", nullptr, hash, "%s = %s \n"), 1);
  EXPECT_EQ(ReadFile(kSectionPath), "[s]\nk = \" v\t\" \n");
  ASSERT_EQ(KLIBCFileAddSection(kSectionPath, "t", quoted, nullptr), 1);
  EXPECT_EQ(ReadFile(kSectionPath), "[s]\nk = \" v\t\" \n[t]\nk=\"yes\"\n");
  EXPECT_EQ(ReadSection("s"), (Pairs{{"k", " v\t"}}));
  EXPECT_EQ(ReadSection("t"), (Pairs{{"k", "yes"}}));
  KLIBCSzHashFree(hash);
  KLIBCSzHashFree(quoted);
}

// ---- failed edits -------------------------------------------------------------------

struct SectionWriter {
  // Shown by SCOPED_TRACE to tell the writers apart.
  const char *name;
  // Takes the file path and returns the writer's result.
  std::function<int(const char *)> call;
};

// Builds the same two-pair hash for each call and frees it after the call returns.
int WithHash(const std::function<int(KLIBSZHASH *)> &call) {
  KLIBSZHASH *hash = MakeSectionHash({{"path", "/volume2"}, {"x", "1"}});
  int result = call(hash);
  KLIBCSzHashFree(hash);
  return result;
}

// Each writer's arguments would change PageSizedSections: [share] and [global] exist there, [new]
// does not, and path goes from /volume1 to /v2.
std::vector<SectionWriter> SectionWriters() {
  return {
      {"SetSection",
       [](const char *p) {
         return WithHash(
             [p](KLIBSZHASH *h) { return KLIBCFileSetSection(p, "share", nullptr, h, nullptr); });
       }},
      {"RemoveSection", [](const char *p) { return KLIBCFileRemoveSection(p, "global"); }},
      {"SetSectionValue",
       [](const char *p) {
         return KLIBCFileSetSectionValue(p, "share", "path", "/v2", "%s=%s\n");
       }},
      {"AddSection",
       [](const char *p) {
         return WithHash([p](KLIBSZHASH *h) { return KLIBCFileAddSection(p, "new", h, nullptr); });
       }},
  };
}

// Pads with one comment line to exactly 4096 bytes. The sections take 42 bytes, the padding line
// holds 4096 - 42 - 2 = 4052 'p' between its '#' and newline, and 42 + 4054 = 4096.
std::string PageSizedSections() {
  std::string text = "[global]\na=1\n[share]\npath=/volume1\n; note\n";
  text += "#" + std::string(4096 - text.size() - 2, 'p') + "\n";
  return text;
}

// TearDown detaches the mount lazily, so one left by a failed assertion is gone before the sandbox
// ends.
class SectionMountTest : public SandboxTest {
 protected:
  static constexpr char kMount[] = "/mnt/sections";
  static constexpr char kFile[] = "/mnt/sections/test.conf";
  void TearDown() override {
    umount2(kMount, MNT_DETACH);
    SandboxTest::TearDown();
  }
  // Checks content, directory entries, mode 0640 and the owner id set by chown before the call.
  void ExpectUnchanged(const std::vector<std::string> &names) {
    EXPECT_EQ(ReadFile(kFile), PageSizedSections());
    EXPECT_EQ(ListDir(kMount), names);
    struct stat status {};
    ASSERT_EQ(stat(kFile, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 1234u);
  }
};

// Each writer must succeed and change the file. The EXPECT_NE shows that the kept owner, group and
// mode are not from a file left untouched.
TEST_F(SectionMountTest, WritersKeepOwnerAndMode) {
  MakeDirs(kSectionDir);
  for (const SectionWriter &writer : SectionWriters()) {
    SCOPED_TRACE(writer.name);
    WriteFile(kSectionPath, PageSizedSections(), 0640);
    ASSERT_EQ(chown(kSectionPath, 1234, 5678), 0);
    EXPECT_GE(writer.call(kSectionPath), 0);
    EXPECT_NE(ReadFile(kSectionPath), PageSizedSections());
    struct stat status {};
    ASSERT_EQ(stat(kSectionPath, &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(kSectionDir), std::vector<std::string>{"test.conf"});
  }
}

// Each writer gets a new 64k tmpfs holding the file and a filler that uses all the free space. The
// writer must fail with WRITE_FAILED, leaving the file intact and no extra entry.
TEST_F(SectionMountTest, WritersOnAFullFileSystemLeaveTheFileUnchanged) {
  for (const SectionWriter &writer : SectionWriters()) {
    SCOPED_TRACE(writer.name);
    MakeDirs(kMount);
    ASSERT_EQ(mount("tmpfs", kMount, "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    WriteFile(kFile, PageSizedSections(), 0640);
    ASSERT_EQ(chown(kFile, 1234, 5678), 0);
    int fd = open("/mnt/sections/.filler", O_WRONLY | O_CREAT, 0600);
    std::string page(4096, 'f');
    // Writes until write returns 0 or -1, which on this small tmpfs means no space is left.
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
    KLIBCErrSet(0);
    EXPECT_EQ(writer.call(kFile), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRITE_FAILED);
    ExpectUnchanged({".filler", "test.conf"});
    // Unmounts here so the next writer starts on an empty tmpfs.
    umount2(kMount, MNT_DETACH);
  }
}

TEST_F(SectionMountTest, WritersOnAReadOnlyMountLeaveTheFileUnchanged) {
  MakeDirs(kMount);
  WriteFile(kFile, PageSizedSections(), 0640);
  ASSERT_EQ(chown(kFile, 1234, 5678), 0);
  // Bind-mounting the directory onto itself makes it a mount point, so it alone can be remounted
  // read-only. Each writer must then fail to open with OPEN_FAILED.
  ASSERT_EQ(mount(kMount, kMount, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, kMount, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  for (const SectionWriter &writer : SectionWriters()) {
    SCOPED_TRACE(writer.name);
    KLIBCErrSet(0);
    EXPECT_EQ(writer.call(kFile), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
    ExpectUnchanged({"test.conf"});
  }
}

}  // namespace
