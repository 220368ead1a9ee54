// smb.conf generation: the reserved sections, the share sections line by
// line, refusals that leave the file as it was, the round trip through
// KLIBShareAllocFromConf, and the file server's own parser (testparm) as the
// real reader of every file the dump writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "share_fixture.h"

namespace {

using korr::accounts::SharePtr;
using korr::accounts::testing::PackedValue;
using korr::accounts::testing::ShareDbTest;
using korr::accounts::testing::ShareSpec;
using korr::testing::ListDir;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// Tests how KORRShareDBDump writes smb.conf from the share database. kReserved seeds a file whose
// global, home and Printers sections must survive, while OldShare, which has no record, is
// dropped. Each test adds records through the ShareDbTest fixture, dumps, and reads the file back
// in one of several ways: as text, through KLIBCFileGetSection, through KLIBShareAllocFromConf, or
// through testparm. RunTestparm runs the file server's checker on the dumped file and splits its
// output into sections of key/value pairs. UnknownKeys collects the parameters testparm does not
// know, which must be among the system's own keys.
constexpr char kReserved[] =
    "[global]\n"
    "\tworkgroup = WORKGROUP\n"
    "\tsecurity = user\n"
    "\tserver string = KXM box\n"
    "[OldShare]\n"
    "\tpath=/volume1/old\n"
    "[home]\n"
    "\tpath = /volume1/homes\n"
    "[Printers]\n"
    "\tpath = /var/spool/samba\n"
    "\tprintable = yes\n";

using Pairs = std::map<std::string, std::string>;

// A missing section gives an empty map.
Pairs Section(const char *name) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  Pairs pairs;
  if (KLIBCFileGetSection(KORR_SMB_CONF, name, &hash) > 0) {
    // Walks every slot of the hash and keeps those that hold a key.
    for (int i = 0; i < hash->slots; ++i) {
      if (hash->table[i].key != nullptr)
        pairs[hash->table[i].key] = hash->table[i].value;
    }
  }
  KLIBCSzHashFree(hash);
  return pairs;
}

// The text of one section of smb.conf, header included.
std::string SectionText(const std::string &conf, const std::string &name) {
  // The header must be the whole line "[name]"; a missing section gives an empty string.
  size_t start = conf.find("[" + name + "]\n");
  if (start == std::string::npos)
    return "";
  size_t end = conf.find("\n[", start);
  // The section ends before the next line that opens with '['. For "[A]\nx\n[B]\n", end is 5 and
  // the length is 6, giving "[A]\nx\n" with its last newline.
  return conf.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class SmbConf : public ShareDbTest {
 protected:
  void SetUp() override {
    ShareDbTest::SetUp();
    // Written before each test, so each dump starts from the same reserved sections.
    WriteFile(KORR_SMB_CONF, kReserved);
  }
  int Dump() { return KORRShareDBDump(db_.get()); }
};

TEST_F(SmbConf, ReservedSectionsAndShareLines) {
  Pairs global = Section("global"), home = Section("home"), printers = Section("Printers");
  Add({.name = "Docs",
       .path = "/volume1/Docs",
       .comment = "team docs",
       .invalid_users = "eve",
       .write_list = "b,c",
       .read_list = "a,b",
       .browseable = 0,
       .ftp = 5,
       .status = KORR_SHARE_FILEINDEX | KORR_SHARE_RECYCLE | KORR_SHARE_HIDE_UNREADABLE});
  ASSERT_EQ(Dump(), 0);
  std::string conf = ReadFile(KORR_SMB_CONF);
  // The reserved sections are compared as key/value pairs rather than bytes.
  EXPECT_EQ(Section("global"), global);
  EXPECT_EQ(Section("home"), home);
  EXPECT_EQ(Section("Printers"), printers);
  EXPECT_TRUE(conf.starts_with("[global]\n\t")) << conf;
  // OldShare has no record in the database, so the dump drops it.
  EXPECT_EQ(conf.find("OldShare"), std::string::npos);

  std::string docs = SectionText(conf, "Docs");
  // The valid users are the read and write lists, each name once, in the
  // order of the hash: check the line apart.
  size_t valid = docs.find("\tvalid users=");
  ASSERT_NE(valid, std::string::npos);
  std::string valid_line = docs.substr(valid, docs.find('\n', valid) + 1 - valid);
  docs.erase(valid, valid_line.size());
  // The line must open with nobody and close with ",nobody"; the names between them are split and
  // sorted.
  std::string names = valid_line.substr(strlen("\tvalid users=nobody,"));
  ASSERT_TRUE(names.ends_with(",nobody\n")) << valid_line;
  names.resize(names.size() - strlen(",nobody\n"));
  std::vector<std::string> split;
  std::stringstream stream(names);
  for (std::string name; std::getline(stream, name, ',');)
    split.push_back(name);
  std::sort(split.begin(), split.end());
  EXPECT_EQ(split, (std::vector<std::string>{"a", "b", "c"}));
  // Every list is wrapped in nobody on both ends and the comment is quoted. FTP flags 5 show as
  // list and download disabled and modify not.
  EXPECT_EQ(docs,
            "[Docs]\n"
            "\tinvalid users=nobody,eve,nobody\n"
            "\tcomment=\"team docs\"\n"
            "\tpath=/volume1/Docs\n"
            "\tguest ok=yes\n"
            "\tbrowseable=no\n"
            "\tfileindex=yes\n"
            "\tmediaindex=no\n"
            "\tedit korracl=no\n"
            "\twin share=no\n"
            "\tskip smb perm=no\n"
            "\tenable recycle bin=yes\n"
            "\trecycle bin admin only=no\n"
            "\thide unreadable=yes\n"
            "\tftp disable list=yes\n"
            "\tftp disable modify=no\n"
            "\tftp disable download=yes\n"
            "\tread list=nobody,a,b,nobody\n"
            "\twrite list=nobody,b,c,nobody\n"
            "\twriteable=yes\n");
}

TEST_F(SmbConf, ForbiddenAndEncryptedForms) {
  // For this share, invalid users moves to a forbidden line, invalid users becomes @users, and
  // valid users holds only nobody twice.
  Add({.name = "Closed", .path = "/volume1/Closed", .invalid_users = "eve", .status = 0x8});
  Add({.name = "Empty", .path = "/volume1/Empty"});
  struct Form {
    const char *name;
    uint32_t status;
    int browseable;
    int key;
    const char *lines;
  } forms[] = {
      {"LockedShown", 0x3, 1, 32, "\tbrowseable=no\n\tencryption=show\n\tlenEncKey=32\n"},
      {"LockedHidden", 0x3, 0, 16, "\tbrowseable=no\n\tencryption=no\n\tlenEncKey=16\n"},
      {"OpenShown", 0x6, 1, 32,
       "\tbrowseable=yes\n\tencryption=yes\n\tautodecrypt=yes\n\tlenEncKey=32\n"},
      {"OpenHidden", 0x2, 0, 16, "\tbrowseable=no\n\tencryption=hide\n\tlenEncKey=16\n"},
  };
  for (const auto &form : forms)
    Add({.name = form.name,
         .path = std::string("/volume1/") + form.name,
         .browseable = form.browseable,
         .status = form.status,
         .key_length = form.key});
  ASSERT_EQ(Dump(), 0);
  std::string conf = ReadFile(KORR_SMB_CONF);
  std::string closed = SectionText(conf, "Closed");
  EXPECT_TRUE(
      closed.starts_with("[Closed]\n"
                         "\tforbidden=nobody,eve,nobody\n"
                         "\tinvalid users=nobody,@users,nobody\n"
                         "\tvalid users=nobody,nobody\n"))
      << closed;
  // An empty read list is still written, as nobody,nobody.
  EXPECT_NE(SectionText(conf, "Empty").find("\tread list=nobody,nobody\n"), std::string::npos);
  for (const auto &form : forms) {
    SCOPED_TRACE(form.name);
    std::string section = SectionText(conf, form.name);
    // Each form's lines sit between guest ok and fileindex, in the order given.
    EXPECT_NE(section.find(std::string("\tguest ok=yes\n") + form.lines + "\tfileindex="),
              std::string::npos)
        << section;
  }
}

TEST_F(SmbConf, FailuresLeaveTheFileAsItWas) {
  Add({.name = "Docs", .path = "/volume1/Docs"});
  // No section at all.
  WriteFile(KORR_SMB_CONF, "workgroup = x\n");
  // A file with no section is refused and left byte for byte as it was.
  EXPECT_EQ(Dump(), -1);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), "workgroup = x\n");
  // No file.
  unlink(KORR_SMB_CONF);
  EXPECT_EQ(Dump(), -1);
  EXPECT_FALSE(korr::testing::PathExists(KORR_SMB_CONF));

  // A stored record whose comment would add a section of its own.
  WriteFile(KORR_SMB_CONF, kReserved);
  std::string evil = PackedValue({.name = "Evil", .path = "/volume1/Evil", .comment = "x"});
  // The +1 skips the NUL before the one-byte comment, so only the 'x' is replaced by text that
  // carries a newline and a section header.
  evil.replace(evil.find(std::string("\0x\0", 3)) + 1, 1, "x\n[evil]\npath=/");
  // Its length field no longer matches, which unpacking does not rely on.
  PutRaw("EVIL", evil);
  SyslogListener log;
  EXPECT_EQ(Dump(), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), kReserved);
  // Only the database and smb.conf remain in the directory, so the failed dump leaves no work file
  // behind.
  EXPECT_EQ(ListDir("/usr/korr/etc"), (std::vector<std::string>{"korrshare.db", "smb.conf"}));
  EXPECT_TRUE(log.Contains("share [Evil] holds text that smb.conf cannot carry"));
  EXPECT_TRUE(log.Contains("GeneralSectionDump() failed!! key=EVIL"));

  // A corrupt record fails the dump too.
  PutRaw("EVIL", std::string("Evil\0v1\0", 8));
  EXPECT_EQ(Dump(), -1);
  EXPECT_EQ(ReadFile(KORR_SMB_CONF), kReserved);
}

TEST_F(SmbConf, KeepsModeAndSkipsBookkeepingKeys) {
  chmod(KORR_SMB_CONF, 0640);
  Add({.name = "Docs", .path = "/volume1/Docs"});
  PutRaw("#GLOBAL", "whatever");
  // Under umask 077 a new file would get 0600, so 0640 after the dump shows the old mode was
  // carried over.
  mode_t old = umask(077);
  SyslogListener log;
  ASSERT_EQ(Dump(), 0);
  umask(old);
  // The #GLOBAL key is logged and skipped; nothing named GLOBAL reaches the file.
  EXPECT_TRUE(log.Contains("Share DB has useless reserved section[GLOBAL]!"));
  struct stat status {};
  ASSERT_EQ(stat(KORR_SMB_CONF, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDir("/usr/korr/etc"), (std::vector<std::string>{"korrshare.db", "smb.conf"}));
  std::string conf = ReadFile(KORR_SMB_CONF);
  EXPECT_NE(conf.find("[Docs]\n"), std::string::npos);
  EXPECT_EQ(conf.find("GLOBAL"), std::string::npos);
}

TEST_F(SmbConf, RemoveSameUsersAndReservedSections) {
  std::string list = "a,b,,a,B,b";
  // The empty entry goes, and B stays apart from b, so duplicates are matched by case. The order
  // is not fixed, so the names are sorted.
  ASSERT_EQ(RemoveSameUsers(list.data()), 0);
  std::vector<std::string> names;
  std::stringstream stream(list.c_str());
  for (std::string name; std::getline(stream, name, ',');)
    names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  std::string empty;
  EXPECT_EQ(RemoveSameUsers(empty.data()), 0);
  EXPECT_EQ(RemoveSameUsers(nullptr), -1);

  const char *names_to_remove[] = {"home", "Docs", "Printers"};
  // Docs was never dumped into the file, so two of the three names are removed and 2 is returned;
  // a count of 0 gives -1.
  EXPECT_EQ(KORRShareRSectionRemove(names_to_remove, 3), 2);
  EXPECT_TRUE(Section("home").empty());
  EXPECT_TRUE(Section("Printers").empty());
  EXPECT_FALSE(Section("global").empty());
  EXPECT_EQ(KORRShareRSectionRemove(names_to_remove, 0), -1);
}

// A share with every list, flag and FTP bit set.
ShareSpec AllOptions(const std::string &name, int browseable) {
  // FTP flags 7 set all three FTP keys.
  return {.name = name,
          .path = "/volume1/" + name,
          .comment = "all options",
          .invalid_users = "eve,@bad",
          .write_list = "w1,@wg",
          .read_list = "r1",
          .browseable = browseable,
          .ftp = 7,
          .status = 0x1FE0};
}

// A disabled share.
const ShareSpec kClosed = {
    .name = "Closed", .path = "/volume1/Closed", .invalid_users = "eve", .status = 0x8};

// Dump then read every section back: the same records, except what the
// section form cannot carry.
TEST_F(SmbConf, DumpThenReadBack) {
  std::vector<ShareSpec> specs = {
      {.name = "Plain", .path = "/volume1/Plain", .comment = "c \"q\" d"},
      AllOptions("Lists", 0),
      kClosed,
      {.name = "photo", .path = "/volume1/photo"},
      {.name = "Loose", .path = "/volume1/Loose", .status = 0x5, .key_length = 16},
      {.name = "Enc1", .path = "/volume1/Enc1", .status = 0x3, .key_length = 16},
      {.name = "Enc2", .path = "/volume1/Enc2", .browseable = 0, .status = 0x3},
      {.name = "Enc3", .path = "/volume1/Enc3", .status = 0x6},
      {.name = "Enc4", .path = "/volume1/Enc4", .browseable = 0, .status = 0x2},
  };
  for (const auto &entry : specs)
    Add(entry);
  ASSERT_EQ(Dump(), 0);
  for (const auto &entry : specs) {
    SCOPED_TRACE(entry.name);
    KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
    ASSERT_GT(KLIBCFileGetSection(KORR_SMB_CONF, entry.name.c_str(), &hash), 0);
    SharePtr back(KLIBShareAllocFromConf(entry.name.c_str(), hash, 0));
    KLIBCSzHashFree(hash);
    ASSERT_TRUE(back);
    // What the section form changes: the forbidden bit is written only; the
    // media bit of the media shares is added back; a share without
    // encryption carries no key length, lock or auto-decrypt bit.
    uint32_t status = entry.status & ~KORR_SHARE_FORBIDDEN;
    // Media shares such as photo get their default media bit back from the section form.
    status |= static_cast<uint32_t>(KORRShareDefaultMediaIndexGet(entry.name.c_str()));
    int key_length = entry.key_length;
    if (!(status & KORR_SHARE_ENCRYPTION)) {
      status &= ~(KORR_SHARE_ENC_LOCKED | KORR_SHARE_AUTODECRYPT);
      key_length = 32;
    }
    EXPECT_EQ(back->status, status);
    EXPECT_EQ(back->keyLength, key_length);
    EXPECT_EQ(back->blBrowseable, entry.browseable);
    EXPECT_EQ(back->ftpFlags, entry.ftp);
    EXPECT_EQ(back->szComment, entry.comment);
    EXPECT_EQ(back->szPath, entry.path);
    EXPECT_EQ(back->szInvalidUsers, entry.invalid_users);
    EXPECT_EQ(back->szWriteList, entry.write_list);
    EXPECT_EQ(back->szReadList, entry.read_list);
  }
}

// ---- the file server's parser --------------------------------------------

struct Testparm {
  // Stays -1 when testparm is missing or does not exit normally.
  int status = -1;
  std::string errors;
  std::map<std::string, Pairs> sections;
};

std::string Trim(const std::string &text) {
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r\n");
  return start == std::string::npos ? "" : text.substr(start, end + 1 - start);
}

Testparm RunTestparm() {
  Testparm result;
  if (access("/usr/bin/testparm", X_OK) != 0) {
    ADD_FAILURE() << "testparm is missing: scripts/install-deps.sh installs samba-common-bin";
    return result;
  }
  // -s prints the loaded settings without waiting for a key press; output and errors go to
  // separate files.
  int status =
      system("/usr/bin/testparm -s " KORR_SMB_CONF " >/tmp/testparm.out 2>/tmp/testparm.err");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errors = ReadFile("/tmp/testparm.err");
  std::ifstream out("/tmp/testparm.out");
  std::string line, section;
  while (std::getline(out, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#')
      continue;
    if (text[0] == '[') {
      // A header line "[name]" loses its first and last characters.
      section = text.substr(1, text.size() - 2);
      continue;
    }
    // Settings are taken only from lines printed as "key = value".
    size_t equals = text.find(" = ");
    if (equals != std::string::npos)
      result.sections[section][text.substr(0, equals)] = text.substr(equals + 3);
  }
  return result;
}

std::set<std::string> UnknownKeys(const std::string &errors) {
  std::set<std::string> keys;
  const std::string marker = "Unknown parameter encountered: \"";
  // Searching again from at + 1 finds each later report.
  for (size_t at = errors.find(marker); at != std::string::npos; at = errors.find(marker, at + 1)) {
    size_t start = at + marker.size();
    keys.insert(errors.substr(start, errors.find('"', start) - start));
  }
  return keys;
}

// The system's own keys, which the file server does not know and ignores.
const std::set<std::string> kSystemKeys = {"forbidden",
                                           "encryption",
                                           "autodecrypt",
                                           "lenEncKey",
                                           "fileindex",
                                           "mediaindex",
                                           "edit korracl",
                                           "win share",
                                           "skip smb perm",
                                           "enable recycle bin",
                                           "recycle bin admin only",
                                           "ftp disable list",
                                           "ftp disable modify",
                                           "ftp disable download"};

// testparm prints lists with spaces instead of the commas the dump writes.
std::string Spaced(const std::string &list) {
  std::string spaced = list;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  return spaced;
}

TEST_F(SmbConf, TestparmLoadsEveryOption) {
  std::vector<ShareSpec> specs = {
      AllOptions("Everything", 1),
      kClosed,
      {.name = "Locked", .path = "/volume1/Locked", .status = 0x7, .key_length = 16},
      {.name = "Hidden", .path = "/volume1/Hidden", .browseable = 0, .status = 0x2},
      {.name = "Spaced Name", .path = "/volume1/Spaced Name", .comment = "a; b # c"},
      {.name = "\xC3\xA9t\xC3\xA9", .path = "/volume1/\xC3\xA9t\xC3\xA9"},
  };
  for (const auto &entry : specs)
    Add(entry);
  ASSERT_EQ(Dump(), 0);
  Testparm parsed = RunTestparm();
  ASSERT_EQ(parsed.status, 0) << parsed.errors;
  EXPECT_NE(parsed.errors.find("Loaded services file OK."), std::string::npos) << parsed.errors;
  // With every option used, the unknown keys must be exactly the system's own keys.
  EXPECT_EQ(UnknownKeys(parsed.errors), kSystemKeys);

  const Pairs &all = parsed.sections["Everything"];
  EXPECT_EQ(all.at("path"), "/volume1/Everything");
  EXPECT_EQ(all.at("comment"), "\"all options\"");  // the quotes belong to the value
  EXPECT_EQ(all.at("invalid users"), "nobody eve @bad nobody");
  EXPECT_EQ(all.at("read list"), "nobody r1 nobody");
  EXPECT_EQ(all.at("write list"), "nobody w1 @wg nobody");
  EXPECT_EQ(all.at("hide unreadable"), "Yes");
  std::string valid = all.at("valid users");
  for (const char *name : {"r1", "w1", "@wg"})
    EXPECT_NE(valid.find(name), std::string::npos) << valid;
  EXPECT_EQ(parsed.sections["Closed"].at("invalid users"), "nobody @users nobody");
  EXPECT_EQ(parsed.sections["Locked"].at("browseable"), "No");
  EXPECT_EQ(parsed.sections["Hidden"].at("browseable"), "No");
  EXPECT_EQ(parsed.sections["Spaced Name"].at("path"), "/volume1/Spaced Name");
  EXPECT_EQ(parsed.sections["Spaced Name"].at("comment"), "\"a; b # c\"");
  EXPECT_EQ(parsed.sections["\xC3\xA9t\xC3\xA9"].at("path"), "/volume1/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(parsed.sections["global"].at("server string"), "KXM box");
  // The Printers section may come back under either case, but only once.
  EXPECT_EQ(parsed.sections.count("printers") + parsed.sections.count("Printers"), 1u);
}

TEST_F(SmbConf, TestparmLoadsAThousandShares) {
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    // (i * 0x20) & 0x1FE0 cycles: i=1 gives 0x20, i=255 gives 0x1FE0 and i=256 gives 0 again. FTP
    // flags i % 8 cover 0 to 7.
    Add({.name = "share" + n,
         .path = "/volume1/share" + n,
         .comment = "comment " + n,
         .write_list = "w" + n,
         .read_list = "r" + n + ",@g" + n,
         .ftp = i % 8,
         .status = static_cast<uint32_t>((i * 0x20) & 0x1FE0)});
  }
  ASSERT_EQ(Dump(), 0);
  Testparm parsed = RunTestparm();
  ASSERT_EQ(parsed.status, 0) << parsed.errors.substr(0, 2000);
  EXPECT_NE(parsed.errors.find("Loaded services file OK."), std::string::npos);
  std::set<std::string> unknown = UnknownKeys(parsed.errors);
  // Not every system key turns up for these statuses, so the unknown keys need only be among them.
  EXPECT_TRUE(
      std::includes(kSystemKeys.begin(), kSystemKeys.end(), unknown.begin(), unknown.end()));
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    auto section = parsed.sections.find("share" + n);
    ASSERT_NE(section, parsed.sections.end());
    EXPECT_EQ(section->second.at("path"), "/volume1/share" + n);
    EXPECT_EQ(section->second.at("comment"), "\"comment " + n + "\"");
    EXPECT_EQ(section->second.at("write list"), "nobody w" + n + " nobody");
    EXPECT_EQ(section->second.at("read list"), Spaced("nobody,r" + n + ",@g" + n + ",nobody"));
  }
}

}  // namespace
