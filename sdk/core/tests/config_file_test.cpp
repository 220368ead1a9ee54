// key="value" files: the line grammar, the readers, the writers and what a
// failed edit leaves behind (a full file system, a read-only mount).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace {

using korr::testing::ListDir;
using korr::testing::MakeDirs;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SandboxTest;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// SetUp makes kDir, and ExpectOnlyFile lists it to catch temporary files that a writer leaves
// behind.
constexpr char kDir[] = "/etc/conffile";
constexpr char kPath[] = "/etc/conffile/test.conf";

// SetValue takes the hash by address, so the pointer held after the last call is the one returned.
KLIBSZHASH *MakeHash(const std::map<std::string, std::string> &pairs) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  for (const auto &[key, value] : pairs)
    KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str());
  return hash;
}

std::vector<std::string> ListItems(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count; ++i)
    items.emplace_back(KLIBCSzListGet(list, i));
  return items;
}

// Fixture giving each test an existing folder for the config file.
class ConfigFileTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs(kDir);
  }
  // The folder holds only the file: no temporary left beside it.
  void ExpectOnlyFile() { EXPECT_EQ(ListDir(kDir), std::vector<std::string>{"test.conf"}); }
};

// ---- reading a key ---------------------------------------------------------

struct GetCase {
  // result is the expected return: the value length plus its NUL on success, and 0 when the key is
  // not found.
  const char *content;
  const char *key;
  int flags;
  int result;
  const char *value;  // expected buffer when result > 0
};

TEST_F(ConfigFileTest, GetKeyValueFollowsTheLineGrammar) {
  // Worked cases: "a b" returns 4 (3 characters and a NUL). Quotes are stripped but the blanks
  // inside them are kept, while an unquoted value is trimmed. Blanks or a lone CR after '=' give
  // an empty value (1), yet nothing at all after '=' counts as not found. Only the first '='
  // splits the line, and keys are matched case-sensitively.
  const GetCase cases[] = {
      {"key=\"a b\"\n", "key", 0, 4, "a b"},
      {"key=value\n", "key", 0, 6, "value"},
      {"key = \"value\"\n", "key", 0, 6, "value"},
      {"  key\t=  value  \n", "key", 0, 6, "value"},
      {"key=\" a \"\n", "key", 0, 4, " a "},
      {"key=\"\"\n", "key", 0, 1, ""},
      {"key=   \n", "key", 0, 1, ""},
      {"key=\r\n", "key", 0, 1, ""},
      {"key=\n", "key", 0, 0, nullptr},
      {"key\n", "key", 0, 0, nullptr},
      {"key=a=b\n", "key", 0, 4, "a=b"},
      {"\"key\"=v\n", "key", 0, 2, "v"},
      {"#key=1\n;key=1\n", "key", 0, 0, nullptr},
      {" #key=1\n", "#key", 0, 2, "1"},
      {"keyx=1\nxkey=2\n", "key", 0, 0, nullptr},
      {"Key=1\n", "key", 0, 0, nullptr},
      {"key=1\nkey=2\n", "key", 0, 2, "1"},
      {"key=1\nkey=2\n", "key", KLIBC_FILE_LAST_MATCH, 2, "2"},
      {"key=\nkey=2\n", "key", 0, 0, nullptr},
      {"a=1\nkey=last", "key", 0, 5, "last"},
      {"", "key", 0, 0, nullptr},
  };
  // More cases: the first match wins unless KLIBC_FILE_LAST_MATCH is set, and an empty first match
  // ends the search as not found instead of moving on to key=2. A last line without a newline is
  // still read. A leading blank keeps "#key" from being a comment.
  for (const GetCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "content: " << c.content << " key: " << c.key);
    WriteFile(kPath, c.content);
    char buffer[64] = "untouched";
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCFileGetKeyValue(kPath, c.key, buffer, sizeof buffer, c.flags), c.result);
    if (c.result > 0) {
      EXPECT_STREQ(buffer, c.value);
    }
    if (c.result == 0) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
    }
  }
}

TEST_F(ConfigFileTest, GetKeyValueMeasuresAndRefusesSmallBuffers) {
  WriteFile(kPath, "key=abcdef\n");
  // A null buffer of size 0 measures the value: 7 bytes for "abcdef" and its NUL. A buffer of 6 is
  // refused.
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", nullptr, 0, 0), 7);
  char buffer[7];
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", buffer, sizeof buffer, 0), 7);
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", buffer, 6, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(KLIBCFileGetKeyValue("/etc/conffile/missing", "key", buffer, 7, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, nullptr, buffer, 7, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", nullptr, 7, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  // Negative flags are refused.
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", buffer, 7, -1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// A 100000-character value comes back whole, returning 100001, so lines are not cut at any fixed
// length.
TEST_F(ConfigFileTest, GetKeyValueReadsLongLines) {
  std::string value(100000, 'v');
  WriteFile(kPath, "a=1\nkey=" + value + "\n");
  std::vector<char> buffer(value.size() + 1);
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key", buffer.data(), buffer.size(), 0),
            static_cast<int>(value.size()) + 1);
  EXPECT_EQ(std::string(buffer.data()), value);
}

// CheckKeyValue compares caselessly. A different value gives 0, and an empty or absent key gives
// the caller's fallback.
TEST_F(ConfigFileTest, CheckKeyValueComparesCaselesslyAndFallsBack) {
  WriteFile(kPath, "a=YES\nb=Yes\nc=no\nd=\nlong=" + std::string(600, 'x') + "\n");
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "a", "yes", 0), 1);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "b", "yes", 0), 1);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "c", "yes", 1), 0);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "d", "yes", 7), 7);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "missing", "yes", -3), -3);
  // A 600-character value gives 0, not the fallback 5.
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "long", "yes", 5), 0);
  // A missing file also gives 0 rather than the fallback.
  EXPECT_EQ(KLIBCFileCheckKeyValue("/etc/conffile/none", "a", "yes", 5), 0);
  EXPECT_EQ(KLIBCFileCheckKeyValue(kPath, "a", nullptr, 5), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

// ---- lines -----------------------------------------------------------------

struct MatchCase {
  const char *line;
  const char *pattern;
  int flags;
  int result;
};

TEST_F(ConfigFileTest, LineMatchHonoursPositionCaseAndComments) {
  // A pattern matches anywhere in the line unless HEAD or TAIL is set. HEAD does not skip leading
  // blanks, and TAIL ignores the line's newline. HEAD|TAIL only needs the line to start and end
  // with the pattern, so "abcabc" matches. Lines starting with '#' or ';' never match, while an
  // indented comment does.
  const MatchCase cases[] = {
      {"server=a\n", "=a", 0, 1},
      {"server=a\n", "server", KLIBC_FILE_MATCH_HEAD, 1},
      {" server=a\n", "server", KLIBC_FILE_MATCH_HEAD, 0},
      {"server=a\n", "=a", KLIBC_FILE_MATCH_TAIL, 1},
      {"server=a", "=a", KLIBC_FILE_MATCH_TAIL, 1},
      {"server=ab\n", "=a", KLIBC_FILE_MATCH_TAIL, 0},
      {"a\n", "abc", KLIBC_FILE_MATCH_TAIL, 0},
      {"abc\n", "abc", KLIBC_FILE_MATCH_HEAD | KLIBC_FILE_MATCH_TAIL, 1},
      {"abcabc\n", "abc", KLIBC_FILE_MATCH_HEAD | KLIBC_FILE_MATCH_TAIL, 1},
      {"abcd\n", "abc", KLIBC_FILE_MATCH_HEAD | KLIBC_FILE_MATCH_TAIL, 0},
      {"Server=A\n", "server=a", 0, 0},
      {"Server=A\n", "server=a", KLIBC_FILE_CASELESS, 1},
      {"name=\xc3\xa9t\xc3\xa9\n", "\xc3\x89T\xc3\x89", KLIBC_FILE_CASELESS, 1},
      {"#server=a\n", "server", 0, 0},
      {";server=a\n", "server", 0, 0},
      {" #server=a\n", "server", 0, 1},
  };
  for (const MatchCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " / " << c.pattern << " / " << c.flags);
    EXPECT_EQ(KLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
  }
  // A null line gives 0 with bad parameters.
  EXPECT_EQ(KLIBCFileLineMatch(nullptr, "a", 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ConfigFileTest, LineKeyMatchTrimsTheKeyText) {
  // The key text is trimmed of blanks and one pair of quotes. A line with no '=' still has a key,
  // and a longer key such as "keys" is not a match.
  EXPECT_EQ(KLIBCFileLineKeyMatch("  key = 1\n", "key"), 1);
  EXPECT_EQ(KLIBCFileLineKeyMatch("\"key\"=1\n", "key"), 1);
  EXPECT_EQ(KLIBCFileLineKeyMatch("key\n", "key"), 1);
  EXPECT_EQ(KLIBCFileLineKeyMatch("#key=1\n", "key"), 0);
  EXPECT_EQ(KLIBCFileLineKeyMatch("keys=1\n", "key"), 0);
}

TEST_F(ConfigFileTest, GetLineCopiesTheFirstOrLastMatch) {
  // The comment line is skipped. The copy loses its newline and the return counts the NUL, so
  // "server one" gives 11. The last line is found without a newline.
  WriteFile(kPath, "#server a\nserver one\nother\nserver two");
  char buffer[32];
  EXPECT_EQ(KLIBCFileGetLine(kPath, "server", buffer, sizeof buffer, 0), 11);
  EXPECT_STREQ(buffer, "server one");
  EXPECT_EQ(KLIBCFileGetLine(kPath, "server", buffer, sizeof buffer, KLIBC_FILE_LAST_MATCH), 11);
  EXPECT_STREQ(buffer, "server two");
  // A buffer of 5 cannot hold the 10-character line and its NUL.
  EXPECT_EQ(KLIBCFileGetLine(kPath, "server", buffer, 5, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  // When nothing matches, the return is 0 and the buffer is emptied.
  EXPECT_EQ(KLIBCFileGetLine(kPath, "absent", buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_STREQ(buffer, "");
}

TEST_F(ConfigFileTest, ReadLinesSplitsLongLinesIntoPieces) {
  std::string long_line(1500, 'x');
  WriteFile(kPath, "a\n" + long_line + "\nend");
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  EXPECT_EQ(KLIBCFileReadLines(kPath, &list), 0);
  // The 1500-character line becomes a piece of 1023 characters with no newline, followed by the
  // other 477 characters and the newline.
  EXPECT_EQ(ListItems(list), (std::vector<std::string>{"a\n", long_line.substr(0, 1023),
                                                       long_line.substr(1023) + "\n", "end"}));
  KLIBCSzListFree(list);
}

// ---- folders and plain files -------------------------------------------------

TEST_F(ConfigFileTest, EnumDirSelectsTypesAndNames) {
  // The folder holds a directory, a regular file, a file whose name starts with '#', a link to a
  // file, a dangling link and a FIFO.
  MakeDirs("/srv/list/dir_a");
  WriteFile("/srv/list/file_a", "");
  WriteFile("/srv/list/#file", "");
  symlink("/srv/list/file_a", "/srv/list/link_a");
  symlink("/srv/list/nowhere", "/srv/list/dangling");
  mkfifo("/srv/list/fifo", 0600);
  struct Case {
    const char *pattern;
    int flags;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, 0, {"#file", "dir_a", "file_a", "link_a"}},
      {nullptr, KLIBC_FILE_ENUM_DIR, {"dir_a"}},
      {nullptr, KLIBC_FILE_ENUM_FILE, {"#file", "file_a", "link_a"}},
      {"_a", KLIBC_FILE_ENUM_FILE | KLIBC_FILE_MATCH_TAIL, {"file_a", "link_a"}},
      {"FILE", KLIBC_FILE_CASELESS, {"file_a"}},
  };
  // Without flags the listing gives directories, files and links to files, but not the dangling
  // link or the FIFO. A '#' name is not skipped. KLIBC_FILE_ENUM_FILE counts a link to a file as a
  // file.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    KLIBSZLIST *list = KLIBCSzListAlloc(512);
    EXPECT_EQ(KLIBCFileEnumDir("/srv/list", c.pattern, &list, c.flags),
              static_cast<int>(c.names.size()));
    std::vector<std::string> names = ListItems(list);
    // Sorted so that the test does not depend on the order in which entries are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    KLIBCSzListFree(list);
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  // A missing folder fails with open failed.
  EXPECT_EQ(KLIBCFileEnumDir("/srv/none", nullptr, &list, 0), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  KLIBCSzListFree(list);
}

TEST_F(ConfigFileTest, ExistAndCheckDir) {
  WriteFile("/srv/f", "");
  MakeDirs("/srv/d");
  symlink("/srv/f", "/srv/l");
  // A link to a regular file counts as existing, but a directory does not.
  EXPECT_EQ(KLIBCFileExist("/srv/f"), 1);
  EXPECT_EQ(KLIBCFileExist("/srv/l"), 1);
  EXPECT_EQ(KLIBCFileExist("/srv/d"), 0);
  EXPECT_EQ(KLIBCFileExist(nullptr), 0);
  EXPECT_EQ(KLIBCFileCheckDir("/srv/d"), 1);
  EXPECT_EQ(KLIBCFileCheckDir("/srv/f"), 0);
  SyslogListener syslog;
  // The root folder is refused with bad parameters, and so are a relative path and null.
  EXPECT_EQ(KLIBCFileCheckDir("/"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KLIBCFileCheckDir("srv/d"), 0);
  EXPECT_EQ(KLIBCFileCheckDir(nullptr), 0);
  // The refusals are logged with an error code and the source file name.
  EXPECT_TRUE(syslog.Contains("Parameters error. [0x0D00 config_file.cpp:"));
}

TEST_F(ConfigFileTest, TouchCreatesOnlyMissingFiles) {
  // Touch creates an empty file only when none is there; an existing file keeps its content.
  EXPECT_EQ(KLIBCFileTouch(kPath), 0);
  EXPECT_EQ(ReadFile(kPath), "");
  WriteFile(kPath, "kept\n");
  EXPECT_EQ(KLIBCFileTouch(kPath), 0);
  EXPECT_EQ(ReadFile(kPath), "kept\n");
  SyslogListener syslog;
  // A directory at the path fails, and the failure is logged with errno.
  EXPECT_EQ(KLIBCFileTouch(kDir), -1);
  EXPECT_TRUE(syslog.Contains("file exist: /etc/conffile, errno="));
  // A dangling link is not followed to create its target.
  symlink("/etc/conffile/target", "/etc/conffile/link");
  EXPECT_EQ(KLIBCFileTouch("/etc/conffile/link"), -1);
  EXPECT_FALSE(PathExists("/etc/conffile/target"));
  EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ConfigFileTest, TempfileOpenMakesAUniqueFile) {
  char name[] = "/etc/conffile/test.conf.XXXXXX";
  // The XXXXXX in the template is replaced in place with the created file's name.
  FILE *file = KLIBCFileTempfileOpen(name);
  ASSERT_NE(file, nullptr);
  EXPECT_STRNE(name, "/etc/conffile/test.conf.XXXXXX");
  fputs("x", file);
  fclose(file);
  EXPECT_EQ(ReadFile(name), "x");
  char bad[] = "/etc/conffile/test.conf";
  // A name without the XXXXXX suffix is refused, and a missing folder fails with open failed.
  EXPECT_EQ(KLIBCFileTempfileOpen(bad), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  char missing[] = "/nonexistent/x.XXXXXX";
  EXPECT_EQ(KLIBCFileTempfileOpen(missing), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
}

// A format must be key %s, an '=', value %s and one newline at the very end. Literal text and %%
// are allowed; any other conversion, a precision, or text after the newline is refused. Null
// stands for the default format.
TEST_F(ConfigFileTest, CheckFormatWantsTwoStringsAroundAnEqualsSign) {
  struct Case {
    const char *format;
    int result;
  } cases[] = {
      {nullptr, 1},
      {"%s=%s\n", 1},
      {"%s=\"%s\"\n", 1},
      {"\t%s=%s\n", 1},
      {"%s = %s ;\n", 1},
      {"100%% %s=%s\n", 1},
      {"%s %s\n", 0},
      {"%s=%s", 0},
      {"=%s%s\n", 0},
      {"%s%s=\n", 0},
      {"%s=%s=%s\n", 0},
      {"%s=%d\n", 0},
      {"%s=%s\n%n", 0},
      {"%s=%s\n%", 0},
      {"%s=%x%s\n", 0},
      {"%s=%.9s\n", 0},
      {"\n%s=%s", 0},
      // A line end anywhere but at the end splits the pair over two lines.
      {"%s\n=%s\n", 0},
      {"%s=\n%s\n", 0},
      {"%s=%s\n\n", 0},
      {"%s=%s\n# note", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format != nullptr ? c.format : "(null)");
    KLIBCErrSet(0);
    EXPECT_EQ(KLIBCFileCheckFormat(c.format), c.result);
    if (c.result == 0) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
    }
  }
}

// ---- writing keys -------------------------------------------------------------

struct SetCase {
  const char *before;  // nullptr: no file
  const char *key;
  const char *value;
  const char *format;
  const char *after;
};

TEST_F(ConfigFileTest, SetKeyValueRewritesTheKeyLine) {
  // A missing file is created. A missing final newline is added before appending. Every later line
  // for the key is dropped, so only the first remains. Without a format, the line keeps its text
  // up to '=', so "  key = old" becomes "  key =new", and a quoted key stays quoted. A line with
  // no '=' gains one, comment lines stay, and a given format rewrites the whole line.
  const SetCase cases[] = {
      {nullptr, "k", "v", nullptr, "k=v\n"},
      {"", "k", "v", nullptr, "k=v\n"},
      {"a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
      {"a=1", "k", "v", nullptr, "a=1\nk=v\n"},
      {"k=1\nk=2\n", "k", "v", nullptr, "k=v\n"},
      {"x=1\nk=1\ny=2\nk=3", "k", "v", nullptr, "x=1\nk=v\ny=2\n"},
      {"  key = old\n", "key", "new", nullptr, "  key =new\n"},
      {"\"k\"=1\n", "k", "v", nullptr, "\"k\"=v\n"},
      {"k\n", "k", "v", nullptr, "k=v\n"},
      {"#k=1\n;k=2\nk=3\n", "k", "v", nullptr, "#k=1\n;k=2\nk=v\n"},
      {"k=1\n", "k", "a b", "%s=\"%s\"\n", "k=\"a b\"\n"},
      {"[s]\nk=1\n", "k", "v", "\t%s=%s\n", "[s]\n\tk=v\n"},
      {"k=1\n", "k", "", nullptr, "k=\n"},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.before ? c.before : "(missing)") << " " << c.key);
    // Removing the file first lets a null before stand for a missing file.
    unlink(kPath);
    if (c.before != nullptr)
      WriteFile(kPath, c.before);
    EXPECT_EQ(KLIBCFileSetKeyValue(kPath, c.key, c.value, c.format), 1);
    EXPECT_EQ(ReadFile(kPath), c.after);
    ExpectOnlyFile();
  }
}

// Lines that straddle the reader's blocks come through whole.
TEST_F(ConfigFileTest, SetKeyValueCopiesLargeFilesExactly) {
  // Lines of 0 to 16 'v' characters give irregular lengths, so lines cross block boundaries. Only
  // the last key changes.
  std::string before, after;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "key_" + std::to_string(i) + "=" + std::string(i % 17, 'v') + "\n";
    before += line;
    after += i == 19999 ? "key_19999=new\n" : line;
  }
  WriteFile(kPath, before);
  EXPECT_EQ(KLIBCFileSetKeyValue(kPath, "key_19999", "new", nullptr), 1);
  EXPECT_EQ(ReadFile(kPath), after);
  char value[8];
  // 4 is "new" and its NUL.
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "key_19999", value, sizeof value, 0), 4);
}

// Writers that look only at lines holding the key copy everything else as it
// was, both for files read whole and for files read in blocks (over 4 MiB).
TEST_F(ConfigFileTest, KeyWritersCopyUntouchedLinesExactly) {
  // Each near miss holds "key" as a substring, a comment, a suffix or a stray quote, but none is a
  // line for the key. The filler sizes are 0, 300 KiB and 5 MiB.
  const std::string near_misses = "monkey=1\nkey_2=2\nx=key\n#key=3\n key\"=4\nkeykey=5\n";
  for (size_t filler_size : {size_t{0}, size_t{300} << 10, size_t{5} << 20}) {
    SCOPED_TRACE(filler_size);
    std::string filler;
    // Builds up to 64 distinct lines, then doubles the text until it reaches the size.
    for (int i = 0; i < 64 && filler.size() < filler_size; ++i)
      filler += "setting_" + std::to_string(i) + "=\"some value\"\n";
    while (filler.size() < filler_size)
      filler += filler;
    const std::string body = near_misses + filler + near_misses;
    // Three lines for the key: the first, a quoted one with blanks in the middle, and a last one
    // without a newline.
    const std::string before = "key=0\n" + body + " \"key\" = 9\n" + body + "key=last";

    WriteFile(kPath, before);
    // The first key line is rewritten and the other two are dropped, so nothing follows the second
    // body.
    EXPECT_EQ(KLIBCFileSetKeyValue(kPath, "key", "new", nullptr), 1);
    EXPECT_TRUE(ReadFile(kPath) == "key=new\n" + body + body);
    WriteFile(kPath, before);
    // The count returned is the three key lines removed.
    EXPECT_EQ(KLIBCFileRemoveKey(kPath, "key"), 3);
    EXPECT_TRUE(ReadFile(kPath) == body + body);
    WriteFile(kPath, before);
    // A limit of 3 changes the first three whole-line "x=key" matches: two in the first body and
    // one in the second body's first copy. The fourth is left alone.
    EXPECT_EQ(KLIBCFileReplaceLine(kPath, "x=key", "x=lock", 3), 3);
    std::string replaced = near_misses;
    replaced.replace(replaced.find("x=key"), 5, "x=lock");
    const std::string after_replace = "key=0\n" + replaced + filler + replaced + " \"key\" = 9\n" +
                                      replaced + filler + near_misses + "key=last";
    EXPECT_TRUE(ReadFile(kPath) == after_replace);
    ExpectOnlyFile();
  }
}

TEST_F(ConfigFileTest, SetKeyValueThenGetKeyValueRoundTrips) {
  WriteFile(kPath, "a=1\n");
  ASSERT_EQ(KLIBCFileSetKeyValue(kPath, "name", " spaced value ", "%s=\"%s\"\n"), 1);
  char buffer[32];
  // The blanks survive because the value is written in quotes. 15 is the 14 characters and the
  // NUL.
  EXPECT_EQ(KLIBCFileGetKeyValue(kPath, "name", buffer, sizeof buffer, 0), 15);
  EXPECT_STREQ(buffer, " spaced value ");
}

// Keys and values that would add a line, and formats printf would misuse.
TEST_F(ConfigFileTest, WritersRefuseTextThatWouldInjectLines) {
  const std::string before = "a=1\n";
  WriteFile(kPath, before);
  // Each call must fail with bad parameters and leave both the file and the folder as they were.
  // That covers a newline or '=' in a key, a CR or newline in a value, a %n or a missing newline
  // in the format, and the same cases in SetKeys hashes.
  const std::vector<std::function<int()>> calls = {
      [] { return KLIBCFileSetKeyValue(kPath, "k\nroot", "v", nullptr); },
      [] { return KLIBCFileSetKeyValue(kPath, "k=x", "v", nullptr); },
      [] { return KLIBCFileSetKeyValue(kPath, "k", "v\rx", nullptr); },
      [] { return KLIBCFileSetKeyValue(kPath, "k", "v\nadmin=yes", nullptr); },
      [] { return KLIBCFileSetKeyValue(kPath, "k", "v", "%s=%s%n\n"); },
      [] { return KLIBCFileSetKeyValue(kPath, "k", "v", "%s=%s"); },
      [] {
        KLIBSZHASH *values = MakeHash({{"k", "v\nx=1"}});
        int result = KLIBCFileSetKeys(kPath, values, nullptr, nullptr);
        KLIBCSzHashFree(values);
        return result;
      },
      [] {
        KLIBSZHASH *values = MakeHash({{"a=b", "v"}});
        int result = KLIBCFileSetKeys(kPath, values, nullptr, nullptr);
        KLIBCSzHashFree(values);
        return result;
      },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    KLIBCErrSet(0);
    EXPECT_EQ(calls[i](), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(kPath), before);
    ExpectOnlyFile();
  }
}

// Keys that a reader can never find again (it trims blanks and one pair of
// quotes, skips comment lines, and takes a blank line for the empty key)
// would be appended anew on every call: every key writer refuses them.
TEST_F(ConfigFileTest, KeyWritersRefuseKeysTheReaderCannotFind) {
  // The empty line matters: the reader takes it as the empty key.
  const std::string before = "a=1\n\nb=2\n";
  const char *const keys[] = {"", " k", "k ", "\tk", "\"k\"", "#k", ";k", "\"\""};
  for (const char *key : keys) {
    SCOPED_TRACE(std::string("[") + key + "]");
    WriteFile(kPath, before);
    const std::vector<std::function<int()>> calls = {
        [&] { return KLIBCFileSetKeyValue(kPath, key, "v", nullptr); },
        [&] {
          KLIBSZHASH *values = MakeHash({{"c", "3"}, {key, "v"}});
          int result = KLIBCFileSetKeys(kPath, values, nullptr, nullptr);
          KLIBCSzHashFree(values);
          return result;
        },
        [&] { return KLIBCFileSetSectionValue(kPath, "s", key, "v", "%s=%s\n"); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      if (key[0] == '\0' && i == 1) {
        continue;  // an empty key of a hash is skipped, not refused
      }
      SCOPED_TRACE(i);
      KLIBCErrSet(0);
      EXPECT_EQ(calls[i](), -1);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
      EXPECT_EQ(ReadFile(kPath), before);
    }
  }
}

// The rename of a rewrite lives in the folder: the folder is synced after
// it, so that a power cut cannot bring the old file back.
TEST_F(ConfigFileTest, RewriteSyncsTheFolderAfterTheRename) {
  WriteFile(kPath, "a=1\nb=2\n");
  bool renamed = false;
  bool folderSyncedAfter = false;
  // TraceInChild runs the write in a child and reports each system call with its number, arguments
  // and result.
  const int status = korr::testing::TraceInChild(
      [] { return KLIBCFileSetKeyValue(kPath, "a", "3", nullptr) == 1 ? 0 : 1; },
      [&](pid_t pid, const korr::testing::SystemCall &call) {
        // Any of the three rename calls counts.
        const bool isRename = call.number == SYS_rename || call.number == SYS_renameat ||
                              call.number == SYS_renameat2;
        if (isRename && call.result == 0) {
          renamed = true;
        }
        if (call.number == SYS_fsync && call.result == 0 && renamed &&
            korr::testing::DescriptorPath(pid, static_cast<long>(call.arguments[0])) == kDir) {
          folderSyncedAfter = true;
        }
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(folderSyncedAfter);
  EXPECT_EQ(ReadFile(kPath), "a=3\nb=2\n");
}

TEST_F(ConfigFileTest, SetKeyValueDoesNotFollowADanglingLinkToCreate) {
  // A dangling link at the path is refused with open failed, and its target is not created.
  symlink("/etc/conffile/victim", kPath);
  EXPECT_EQ(KLIBCFileSetKeyValue(kPath, "k", "v", nullptr), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
  EXPECT_FALSE(PathExists("/etc/conffile/victim"));
}

// A file that exists but cannot be read must not be replaced by a new one.
TEST_F(ConfigFileTest, SetKeyValueLeavesAnUnreadableFileAlone) {
  // The file is write-only for its owner. The child takes on all three of that owner's ids, so the
  // file exists but cannot be read; exit code 10 marks a failed switch.
  WriteFile(kPath, "secret=1\n", 0200);
  chown(kPath, 65534, 65534);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    int result = KLIBCFileSetKeyValue(kPath, "k", "v", nullptr);
    _exit(result == -1 && KLIBCErrGet() == KLIBC_ERR_OPEN_FAILED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(kPath), "secret=1\n");
}

TEST_F(ConfigFileTest, RemoveKeyDropsEveryKeyLine) {
  // " k = 3" is a line for the key but "#k=4" is not, so 2 are removed.
  WriteFile(kPath, "k=1\na=2\n k = 3\n#k=4\n");
  EXPECT_EQ(KLIBCFileRemoveKey(kPath, "k"), 2);
  EXPECT_EQ(ReadFile(kPath), "a=2\n#k=4\n");
  // A second removal finds nothing and returns 0 with not found.
  EXPECT_EQ(KLIBCFileRemoveKey(kPath, "k"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
  EXPECT_EQ(ReadFile(kPath), "a=2\n#k=4\n");
  KLIBCErrSet(0);
  // A missing file gives -1 and leaves the error code at 0.
  EXPECT_EQ(KLIBCFileRemoveKey("/etc/conffile/missing", "k"), -1);
  EXPECT_EQ(KLIBCErrGet(), 0);
  ExpectOnlyFile();
}

TEST_F(ConfigFileTest, SetKeysReplacesRemovesAndAppends) {
  WriteFile(kPath, "a=0\nb=2\n#a=5\n  c = 9\na=7\nd=4", 0640);
  // Used entries are taken out of both hashes, so the later "a=7" no longer matches and stays.
  // That is unlike SetKeyValue. The 4 is a, c and e set plus b removed. " c = 9" is rewritten
  // whole with the format, and e is appended after the newline added to "d=4".
  KLIBSZHASH *values = MakeHash({{"a", "1"}, {"c", "3"}, {"e", "5"}, {"", "skipped"}});
  KLIBSZHASH *removals = MakeHash({{"b", ""}});
  EXPECT_EQ(KLIBCFileSetKeys(kPath, values, removals, "%s=\"%s\"\n"), 4);
  EXPECT_EQ(ReadFile(kPath), "a=\"1\"\n#a=5\nc=\"3\"\na=7\nd=4\ne=\"5\"\n");
  EXPECT_EQ(KLIBCSzHashPairNum(values), 1);  // only the empty key is left
  EXPECT_EQ(KLIBCSzHashPairNum(removals), 0);
  struct stat status {};
  stat(kPath, &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  KLIBCSzHashFree(values);
  KLIBCSzHashFree(removals);
  ExpectOnlyFile();
}

TEST_F(ConfigFileTest, SetKeysCreatesAMissingFileWithMode0644) {
  // Even under a 077 umask the new file is 0644.
  mode_t old_mask = umask(077);
  KLIBSZHASH *values = MakeHash({{"a", "1"}});
  EXPECT_EQ(KLIBCFileSetKeys(kPath, values, nullptr, nullptr), 1);
  umask(old_mask);
  EXPECT_EQ(ReadFile(kPath), "a=1\n");
  struct stat status {};
  stat(kPath, &status);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  KLIBCSzHashFree(values);
}

// ---- writing lines --------------------------------------------------------------

struct LineCase {
  const char *name;
  const char *before;
  std::function<int()> call;
  int result;
  const char *after;
};

TEST_F(ConfigFileTest, LineWritersEditTheRightLine) {
  // "#two" is a comment and never matches, and "four" has no newline.
  const char *base = "one\ntwo\n#two\nthree two\nfour";
  // A null anchor inserts at the start, or appends with INSERT_AFTER after adding a missing
  // newline. A missing file is created with the line even when an anchor is given. ReplaceLine
  // matches whole lines; -1 means all, and 0 only counts the matches, returning 2 and changing
  // nothing. LineComment adds '#' to matching lines, and uncommenting strips the '#' and the
  // blanks before it.
  const LineCase cases[] = {
      {"add first", base, [] { return KLIBCFileAddLine(kPath, nullptr, "new", 0); }, 1,
       "new\none\ntwo\n#two\nthree two\nfour"},
      {"append", base,
       [] { return KLIBCFileAddLine(kPath, nullptr, "new", KLIBC_FILE_INSERT_AFTER); }, 1,
       "one\ntwo\n#two\nthree two\nfour\nnew\n"},
      {"append to empty", "",
       [] { return KLIBCFileAddLine(kPath, nullptr, "new", KLIBC_FILE_INSERT_AFTER); }, 1, "new\n"},
      {"add before", base, [] { return KLIBCFileAddLine(kPath, "two", "new", 0); }, 1,
       "one\nnew\ntwo\n#two\nthree two\nfour"},
      {"add after last", base,
       [] {
         // "two" matches inside "three two", the last match that is not a comment.
         return KLIBCFileAddLine(kPath, "two", "new",
                                 KLIBC_FILE_INSERT_AFTER | KLIBC_FILE_LAST_MATCH);
       },
       1, "one\ntwo\n#two\nthree two\nnew\nfour"},
      {"add after end", base,
       [] { return KLIBCFileAddLine(kPath, "four", "new", KLIBC_FILE_INSERT_AFTER); }, 1,
       "one\ntwo\n#two\nthree two\nfour\nnew\n"},
      {"add no match", base, [] { return KLIBCFileAddLine(kPath, "five", "new", 0); }, 0, base},
      {"add to missing", nullptr, [] { return KLIBCFileAddLine(kPath, "x", "new", 0); }, 1,
       "new\n"},
      {"set first", base, [] { return KLIBCFileSetLine(kPath, "two", "2", 0); }, 1,
       "one\n2\n#two\nthree two\nfour"},
      {"set last", base, [] { return KLIBCFileSetLine(kPath, "two", "2", KLIBC_FILE_LAST_MATCH); },
       1, "one\ntwo\n#two\n2\nfour"},
      {"set head", base, [] { return KLIBCFileSetLine(kPath, "t", "2", KLIBC_FILE_MATCH_HEAD); }, 1,
       "one\n2\n#two\nthree two\nfour"},
      {"delete", base, [] { return KLIBCFileSetLine(kPath, "four", nullptr, 0); }, 1,
       "one\ntwo\n#two\nthree two\n"},
      {"set no match", base, [] { return KLIBCFileSetLine(kPath, "five", "5", 0); }, 0, base},
      {"set missing", nullptr, [] { return KLIBCFileSetLine(kPath, "five", "5", 0); }, 1, "5\n"},
      {"replace all", "a\nb\na\na", [] { return KLIBCFileReplaceLine(kPath, "a", "c", -1); }, 3,
       "c\nb\nc\nc\n"},
      {"replace one", "a\nb\na\n", [] { return KLIBCFileReplaceLine(kPath, "a", "c", 1); }, 1,
       "c\nb\na\n"},
      {"replace delete", "a\nb\na\n", [] { return KLIBCFileReplaceLine(kPath, "a", nullptr, -1); },
       2, "b\n"},
      {"replace count", "a\nb\na\n", [] { return KLIBCFileReplaceLine(kPath, "a", "c", 0); }, 2,
       "a\nb\na\n"},
      {"replace whole lines", "ab\n a\n", [] { return KLIBCFileReplaceLine(kPath, "a", "c", -1); },
       0, "ab\n a\n"},
      {"comment", "x=1\n  x=2\n#x=3\ny=4\n", [] { return KLIBCFileLineComment(kPath, "x=", 0); }, 1,
       "#x=1\n#  x=2\n#x=3\ny=4\n"},
      {"uncomment", "#x=1\n \t#x=2\nx=3\n#y=4\n",
       [] { return KLIBCFileLineComment(kPath, "x=", 1); }, 1, "x=1\nx=2\nx=3\n#y=4\n"},
      {"comment none", "#x=1\n", [] { return KLIBCFileLineComment(kPath, "x=", 0); }, 0, "#x=1\n"},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kPath);
    if (c.before != nullptr)
      WriteFile(kPath, c.before);
    KLIBCErrSet(0);
    // Every case that returns 0 must also set not found.
    EXPECT_EQ(c.call(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_FOUND);
    }
    EXPECT_EQ(ReadFile(kPath), c.after);
    ExpectOnlyFile();
  }
}

TEST_F(ConfigFileTest, AppendingALineKeepsTheFileInPlace) {
  WriteFile(kPath, "one\n");
  struct stat before {
  }, after{};
  stat(kPath, &before);
  EXPECT_EQ(KLIBCFileAddLine(kPath, nullptr, "two", KLIBC_FILE_INSERT_AFTER), 1);
  stat(kPath, &after);
  // The same inode shows that appending edits the file in place rather than rewriting it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadFile(kPath), "one\ntwo\n");
}

// ---- failed and successful edits: owner, mode, nothing left behind ---------------

// A file of exactly one page, so that every change needs a new page.
std::string PageSizedConfig() {
  std::string text = "# settings\nkey=old\nother=\"x y\"\nline to comment\n#commented line\n";
  // The 2 leaves room for the '#' and the '\n', so the text is exactly 4096 bytes.
  text += "#" + std::string(4096 - text.size() - 2, 'p') + "\n";
  return text;
}

struct Writer {
  const char *name;
  std::function<int(const char *)> call;
  // success is the return each writer gives on the page-sized file; for SetKeys it is 2, the key
  // replaced plus the key added.
  int success;
};

std::vector<Writer> KeyFileWriters() {
  return {
      {"SetKeyValue", [](const char *p) { return KLIBCFileSetKeyValue(p, "key", "new", nullptr); },
       1},
      {"RemoveKey", [](const char *p) { return KLIBCFileRemoveKey(p, "key"); }, 1},
      {"SetKeys",
       [](const char *p) {
         KLIBSZHASH *values = MakeHash({{"key", "new"}, {"added", "1"}});
         int result = KLIBCFileSetKeys(p, values, nullptr, nullptr);
         KLIBCSzHashFree(values);
         return result;
       },
       2},
      {"AddLine", [](const char *p) { return KLIBCFileAddLine(p, "other", "inserted", 0); }, 1},
      {"AddLine first", [](const char *p) { return KLIBCFileAddLine(p, nullptr, "first", 0); }, 1},
      {"AddLine append",
       [](const char *p) {
         return KLIBCFileAddLine(p, nullptr, "appended", KLIBC_FILE_INSERT_AFTER);
       },
       1},
      {"SetLine", [](const char *p) { return KLIBCFileSetLine(p, "other", "replaced", 0); }, 1},
      {"ReplaceLine",
       [](const char *p) { return KLIBCFileReplaceLine(p, "key=old", "key=new", -1); }, 1},
      {"LineComment", [](const char *p) { return KLIBCFileLineComment(p, "to comment", 0); }, 1},
      {"LineUncomment", [](const char *p) { return KLIBCFileLineComment(p, "commented", 1); }, 1},
  };
}

TEST_F(ConfigFileTest, WritersKeepOwnerGroupAndMode) {
  for (const Writer &writer : KeyFileWriters()) {
    SCOPED_TRACE(writer.name);
    WriteFile(kPath, PageSizedConfig(), 0640);
    ASSERT_EQ(chown(kPath, 1234, 5678), 0);
    EXPECT_EQ(writer.call(kPath), writer.success);
    // Each writer must change the content yet keep the owner, the group and mode 0640.
    EXPECT_NE(ReadFile(kPath), PageSizedConfig());
    struct stat status {};
    ASSERT_EQ(stat(kPath, &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    ExpectOnlyFile();
  }
}

// In a folder anyone may write into, a file someone else placed at the name
// is rewritten as ours (never handed back to her), and a link at the name is
// never written through.
TEST_F(ConfigFileTest, WritersInASharedFolderKeepTheFileOursAndFollowNoLink) {
  // A world-writable folder with the sticky bit. The file there belongs to another owner and has
  // mode 0666; after the write it belongs to the effective user with mode 0644.
  constexpr char kShared[] = "/tmp/shared/test.conf";
  MakeDirs("/tmp/shared");
  ASSERT_EQ(chmod("/tmp/shared", 01777), 0);
  for (const Writer &writer : KeyFileWriters()) {
    SCOPED_TRACE(writer.name);
    WriteFile(kShared, PageSizedConfig());
    ASSERT_EQ(chown(kShared, 1234, 5678), 0);
    ASSERT_EQ(chmod(kShared, 0666), 0);
    EXPECT_EQ(writer.call(kShared), writer.success);
    EXPECT_NE(ReadFile(kShared), PageSizedConfig());
    struct stat status {};
    ASSERT_EQ(lstat(kShared, &status), 0);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(ListDir("/tmp/shared"), std::vector<std::string>{"test.conf"});

    ASSERT_EQ(unlink(kShared), 0);
    WriteFile(kPath, PageSizedConfig(), 0600);
    // With a link at the name, the writer fails, the link's target is unchanged and the link stays
    // in place.
    ASSERT_EQ(symlink(kPath, kShared), 0);
    EXPECT_EQ(writer.call(kShared), -1);
    EXPECT_EQ(ReadFile(kPath), PageSizedConfig());
    ASSERT_EQ(lstat(kShared, &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(ListDir("/tmp/shared"), std::vector<std::string>{"test.conf"});
    ASSERT_EQ(unlink(kShared), 0);
  }
}

// Mounts on a folder of its own, unmounted after each test.
class FailingMountTest : public SandboxTest {
 protected:
  static constexpr char kMount[] = "/mnt/conffile";
  static constexpr char kFile[] = "/mnt/conffile/test.conf";

  void TearDown() override {
    // A detached unmount succeeds even while the mount is busy.
    umount2(kMount, MNT_DETACH);
    SandboxTest::TearDown();
  }
  // A tiny tmpfs holding the file, filled up to the last page.
  void MountFullTmpfs(const std::string &content) {
    MakeDirs(kMount);
    // 64k of tmpfs, which the filler then uses up page by page until write fails with ENOSPC.
    ASSERT_EQ(mount("tmpfs", kMount, "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    WriteFile(kFile, content, 0640);
    ASSERT_EQ(chown(kFile, 1234, 5678), 0);
    int fd = open("/mnt/conffile/.filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
  }
  // The file in a folder bind-mounted read-only on itself.
  void MountReadOnly(const std::string &content) {
    MakeDirs(kMount);
    WriteFile(kFile, content, 0640);
    // Read-only is applied by a second remount of the bind mount.
    ASSERT_EQ(mount(kMount, kMount, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, kMount, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
  }
  void ExpectUnchanged(const std::string &content, const std::vector<std::string> &names) {
    EXPECT_EQ(ReadFile(kFile), content);
    EXPECT_EQ(ListDir(kMount), names);
    struct stat status {};
    ASSERT_EQ(stat(kFile, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
};

TEST_F(FailingMountTest, WritersOnAFullFileSystemLeaveTheFileUnchanged) {
  // A page, and enough that unchanged runs go to the copy without buffering.
  const std::string contents[] = {
      PageSizedConfig(), PageSizedConfig() + "#" + std::string((36 << 10) - 2, 'c') + "\n"};
  for (const std::string &content : contents) {
    for (const Writer &writer : KeyFileWriters()) {
      SCOPED_TRACE(testing::Message() << writer.name << " " << content.size());
      MountFullTmpfs(content);
      KLIBCErrSet(0);
      // Every writer must fail with write failed and leave the content, the mode and the folder
      // listing as they were.
      EXPECT_EQ(writer.call(kFile), -1);
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRITE_FAILED);
      ExpectUnchanged(content, {".filler", "test.conf"});
      // Unmounting on each round lets the next MountFullTmpfs start with an empty file system.
      umount2(kMount, MNT_DETACH);
    }
  }
}

TEST_F(FailingMountTest, WritersOnAReadOnlyMountLeaveTheFileUnchanged) {
  const std::string content = PageSizedConfig();
  MountReadOnly(content);
  for (const Writer &writer : KeyFileWriters()) {
    SCOPED_TRACE(writer.name);
    KLIBCErrSet(0);
    EXPECT_EQ(writer.call(kFile), -1);
    // On the read-only mount the failure shows up as open failed, and nothing is left behind.
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
    ExpectUnchanged(content, {"test.conf"});
  }
}

}  // namespace
