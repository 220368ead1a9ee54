// Writes cut off by a power cut during a boot phase: a file the phase
// creates never shows empty or half-written at its name, and the next run
// of a phase removes the copies that cut-off rewrites left beside the files,
// and nothing else.
#include <gtest/gtest.h>
#include <korr/conffile.h>
#include <korr/szhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kill_rerun.h"
#include "korr/testing/sandbox.h"
#include "old_unit.h"
#include "updater_fixture.h"

namespace {

using namespace korr::updater_tests;

class CutOffCopiesTest : public UpdateTest {};

// One file a writer of the settings creates or rewrites with its keys.
struct KeyWrite {
  const char *path;
  const char *old_text;  // nullptr: the file does not exist yet
  bool pairs;            // KLIBCFileSetKeys, else KLIBCFileSetKeyValue
  const char *new_text;  // the whole file after the write
};

int WriteKeys(const KeyWrite &w) {
  if (!w.pairs) {
    return KLIBCFileSetKeyValue(w.path, "1026", "100", "%s=\"%s\"\n") == 1 ? 0 : 1;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(16);
  KLIBCSzHashSetValue(&values, "0_upload", "1");
  const int set = KLIBCFileSetKeys(w.path, values, nullptr, "%s=\"%s\"\n");
  KLIBCSzHashFree(values);
  return set >= 0 ? 0 : 1;
}

// Killed after each of its file-changing calls, the write leaves the file
// as it was (missing or with its old text) or whole with its new text,
// never empty or cut short, and no copy that a later run could not tell
// from the user's files.
TEST_F(CutOffCopiesTest, AWriteKilledAnywhereLeavesTheOldOrTheNewFile) {
  const KeyWrite writes[] = {
      {"/usr/korr/etc/quota/md1.conf", nullptr, false, "1026=\"100\"\n"},
      {"/usr/korr/etc/bandwidth/user_1026.conf", nullptr, true, "0_upload=\"1\"\n"},
      {"/usr/korr/etc/ftp.conf", nullptr, true, "0_upload=\"1\"\n"},
      {"/usr/korr/etc/quota/md1.conf", "1024=\"5\"\n", false, "1024=\"5\"\n1026=\"100\"\n"},
  };
  for (const KeyWrite &w : writes) {
    SCOPED_TRACE(std::string(w.path) + (w.old_text ? " (rewritten)" : " (created)"));
    const std::string folder = std::string(w.path).substr(0, std::string(w.path).rfind('/'));
    const auto reset = [&] {
      RemoveTree(folder == "/usr/korr/etc" ? w.path : folder);
      MakeDirs(folder);
      if (w.old_text != nullptr) {
        WriteFile(w.path, w.old_text);
      }
    };
    reset();
    bool killed = false;
    const int calls = RunKilledAfter([&] { return WriteKeys(w); }, 0, &killed);
    ASSERT_EQ(ReadFile(w.path), w.new_text);
    for (int kill = 1; kill <= calls; ++kill) {
      SCOPED_TRACE("killed after file-changing call " + std::to_string(kill));
      reset();
      RunKilledAfter([&] { return WriteKeys(w); }, kill, &killed);
      if (PathExists(w.path)) {
        const std::string text = ReadFile(w.path);
        EXPECT_TRUE(text == w.new_text || (w.old_text != nullptr && text == w.old_text)) << text;
      } else {
        EXPECT_EQ(w.old_text, nullptr);
      }
    }
  }
}

// A boot phase removes, when it starts, the copies that cut-off rewrites
// left beside the files it rewrites (named as the SDK's temporary-copy
// helper names them), and leaves every other file: a user's "<file>.backup",
// a copy-like name beside no file, links and folders of such names.
TEST_F(CutOffCopiesTest, APhaseRemovesTheCopiesThatCutOffRewritesLeft) {
  WriteFile("/etc/VERSION.old", kOldVersion);
  WriteFile("/etc/shadow", "root:*:10933:0:99999:7:::\n", 0600);
  WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/ash\n");
  WriteFile("/usr/korr/etc/quota/md1.conf", "1026=\"100\"\n");
  const std::vector<std::string> leftovers = {"/etc/shadow.q7Hv2k", "/etc/passwd.ABCDEF",
                                              "/etc/korrinfo.conf.x0y1z2",
                                              "/usr/korr/etc/quota/md1.conf.Ab3dEf"};
  WriteFile("/etc/korrinfo.conf", "timezone=\"Asia/Tokyo\"\n");
  for (const std::string &path : leftovers) {
    WriteFile(path, "a copy cut off\n", 0600);
  }
  const std::vector<std::string> kept = {
      "/etc/passwd.backup",          // a word, not the helper's suffix
      "/etc/orphan.Ab3dEf",          // beside no file
      "/etc/passwd.Ab3dEf7",         // seven characters
      "/etc/passwd.Ab-dEf",          // not letters and digits alone
      "/usr/korr/etc/user.conf.Q1",  // too short
  };
  for (const std::string &path : kept) {
    WriteFile(path, "the user's\n");
  }
  ASSERT_EQ(symlink("/etc/passwd", "/etc/group.Zz9zz9"), 0);
  MakeDirs("/etc/passwd.Dir1ab");
  WriteFile("/etc/group", "root:x:0:\n");

  RunBootPhase("before_kcemd_start");
  for (const std::string &path : leftovers) {
    EXPECT_FALSE(PathExists(path)) << path;
  }
  for (const std::string &path : kept) {
    EXPECT_EQ(ReadFile(path), "the user's\n") << path;
  }
  struct stat status {};
  EXPECT_EQ(lstat("/etc/group.Zz9zz9", &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(lstat("/etc/passwd.Dir1ab", &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(ReadFile("/etc/shadow"), "root:*:10933:0:99999:7:::\n");
}

}  // namespace
