// korrsharesnap's interactive commands and help texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "korr/share.h"
#include "platform/sdk_banner.h"
#include "platform/share_snapshot.h"
#include "sharesnap_fixture.h"

namespace {

using korr::sharesnap::testing::SharesnapTest;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// What the platform's banner prints.
std::string BannerText() {
  // Flushing first sends anything already buffered to the real stdout, so only the banner's own
  // text lands in the capture.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE *capture = tmpfile();
  // Points the stdout descriptor at a temporary file, and the saved duplicate lets it be put back
  // afterwards; the banner call takes no stream, so redirecting the descriptor is how its output
  // is caught.
  dup2(fileno(capture), STDOUT_FILENO);
  KLIBCBannerPrint();
  // Flushed while the redirection is still in place, or the banner's buffered bytes would reach
  // the real stdout after dup2 restores the descriptor.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The writes left the file position at the end, so rewinding lets the loop read the whole banner
  // back, 256 bytes at a time, until fread returns 0.
  rewind(capture);
  std::string text;
  char block[256];
  size_t n;
  while ((n = fread(block, 1, sizeof block, capture)) > 0)
    text.append(block, n);
  fclose(capture);
  return text;
}

// The attr block is expected in three places: inside the main help, after the attr usage line, and
// alone for 'attr help' or an unknown attr subcommand such as 'rename'.
constexpr char kAttrHelp[] =
    "    attr set <share-name> <snapshot> <attr=value>\n"
    "        Set value of snapshot attribute\n"
    "    attr get <share-name> <snapshot> <attr>\n"
    "        Get value of snapshot attribute\n"
    "    attr delete <share-name> <snapshot> <attr>\n"
    "        Delete snapshot attribute\n"
    "    attr list <share-name> <snapshot>\n"
    "        List snapshot attributes\n";

// Expected for 'misc' and 'misc help' only; the main help does not include it.
constexpr char kMiscHelp[] =
    "    misc boot-check\n"
    "        Startup snapshot check\n"
    "    misc vol-mount <location> <device path> <mount point>\n"
    "        Called by volume mount hook\n"
    "    misc vol-unmount <location> <device path> <mount point>\n"
    "        Called by volume unmount hook\n";

// Expected after the sched usage line, and alone for an unknown sched subcommand such as
// task_list.
constexpr char kSchedHelp[] =
    "    sched task_run <share name>\n"
    "        run share schedule snapshot task\n"
    "    sched task_remove <task id>\n"
    "        task_remove hook to delete schedule snapshot config\n";

// Every help path ends in status 255, and the text is compared whole, banner included, so any
// change to the tool's wording or command order must be made here too.
TEST_F(SharesnapTest, HelpTextsWhole) {
  std::string main_help = BannerText() +
                          "usage: " KORRSHARESNAP_PROGRAM
                          " <command> [<args>]\n\n"
                          "    create <share-name> [attr1=val1 attr2=val2 ...]\n"
                          "        Create a snapshot, and set attr if given.\n"
                          "    delete <share-name> <snapshot1> [snapshot2 snapshot3 ...]\n"
                          "        Delete snapshots.\n"
                          "    restore <share> <snapshot>\n"
                          "        Restore share from specified snapshot\n"
                          "    clone <src-share-name> <dst-share-name> [src-snapshot]\n"
                          "        Clone share.\n"
                          "    list <share-name> [attr|attr=value]\n"
                          "        List share snapshots filtered by specified attribute.\n"
                          "    bind <share-name>\n"
                          "        Bind mount snapshot direcotry.\n"
                          "    unbind <share-name>\n"
                          "        Unmount snapshot directory.\n" +
                          std::string(kAttrHelp) +
                          "    help\n"
                          "        Display help information\n";
  // Each case pairs the arguments given after the program name with the full stdout expected.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{}, main_help},
      {{"help"}, main_help},
      {{"snapshot"}, main_help},
      {{"attr"}, "usage: attr <command> [<args>]\n\n" + std::string(kAttrHelp)},
      {{"attr", "help"}, kAttrHelp},
      {{"attr", "rename"}, kAttrHelp},
      {{"misc"}, "usage misc <command> [<args>]\n\n" + std::string(kMiscHelp)},
      {{"misc", "help"}, kMiscHelp},
      {{"sched"}, "usage sched <command> [<args>]\n\n" + std::string(kSchedHelp)},
      {{"sched", "task_list"}, kSchedHelp},
  };
  for (const auto &c : cases) {
    auto outcome = Sharesnap(c.args);
    // An exit status keeps only its low eight bits, so a result of -1 from the tool shows here as
    // 255; printing the arguments names the failing case.
    EXPECT_EQ(outcome.status, 255) << testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, c.text) << testing::PrintToString(c.args);
  }
}

// Too few arguments print only that command's usage line; the vol-mount case gives three words
// after misc, so ActMiscVolume sees argc 3 rather than 4 and prints its usage with argv[0],
// 'vol-mount'.
TEST_F(SharesnapTest, MissingArgumentsAndUnknownShares) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"create"}, "usage: create <share-name> [attr1=val1 attr2=val2 ...]\n"},
      {{"delete", "docs"}, "usage: delete <share-name> <snapshot1> [snapshot2 snapshot3 ...]\n"},
      {{"restore", "docs"}, "usage: restore <share-name> <snapshot>\n"},
      {{"clone", "docs"}, "usage: clone <src-share-name> <dst-share-name> [src-snapshot]\n"},
      {{"list"}, "usage: list <share-name> [attr|attr=value]\n"},
      {{"bind"}, "usage: bind <share-name>\n"},
      {{"attr", "set", "docs", "s", "novalue"},
       "usage: attr set <share-name> <snapshot> <attr=value>\n"},
      {{"attr", "list", "docs"}, "usage: attr list <share-name> <snapshot>\n"},
      {{"misc", "vol-mount", "INTERNAL", "/dev/md1"},
       "usage: vol-mount <location> <device path> <mount point>\n"},
  };
  for (const auto &c : cases) {
    auto outcome = Sharesnap(c.args);
    EXPECT_EQ(outcome.status, 255) << testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, c.text) << testing::PrintToString(c.args);
  }
  // An unknown share fails as soon as its record is read, for list as well as for attr get.
  auto outcome = Sharesnap({"list", "nosuch"});
  EXPECT_EQ(outcome.status, 255);
  // rfind from position 0 can only match at the start, so comparing its result with 0 tests for a
  // prefix; what follows the error code is not checked.
  EXPECT_EQ(outcome.out.rfind("KORRShareGet failed.[0x1400 ", 0), 0u) << outcome.out;
  outcome = Sharesnap({"attr", "get", "nosuch", "s", "desc"});
  EXPECT_EQ(outcome.out.rfind("KORRShareGet failed. [0x1400 ", 0), 0u) << outcome.out;
}

// hide is taken as a flag rather than stored as an attribute: the create output reports setting
// note alone, and attr list afterwards shows only note.
TEST_F(SharesnapTest, CreateSetsTheHiddenFlagAndAttributes) {
  auto hidden = Sharesnap({"create", "docs", "hide=true", "note=x"});
  ASSERT_EQ(hidden.status, 0) << hidden.out;
  std::vector<std::string> names = Snapshots("docs");
  ASSERT_EQ(names.size(), 1u);
  const std::string first = names[0];
  EXPECT_EQ(hidden.out, "Snapshot [" + first + "] was created from share [docs]\n" +
                            "Set snapshot [" + first + "] attribute [note] to [x]\n");
  EXPECT_EQ(Sharesnap({"attr", "list", "docs", first}).out, "note=x\n");

  // Only the value 'true' hides here: 'hide=yes' gives a visible snapshot, which the hide=false
  // listing below finds.
  auto visible = Sharesnap({"create", "docs", "hide=yes"});
  ASSERT_EQ(visible.status, 0) << visible.out;
  names = Snapshots("docs");
  ASSERT_EQ(names.size(), 2u);
  const std::string second = names[1];
  EXPECT_EQ(Sharesnap({"attr", "list", "docs", second}).out, "");
  // The hide filter selects by the flag even though attr list never shows it, one snapshot for
  // each value.
  EXPECT_EQ(Sharesnap({"list", "docs", "hide=true"}).out,
            "There has 1 snapshots of share [docs]\n" + first + "\n");
  EXPECT_EQ(Sharesnap({"list", "docs", "hide=false"}).out,
            "There has 1 snapshots of share [docs]\n" + second + "\n");
  // The snapshot holds the share's content, read-only to users.
  EXPECT_EQ(ReadFile("/volume1/docs/#snapshot/" + first + "/report.txt"), "v1");
  // Each snapshot is its own Btrfs subvolume under the share's #snapshot folder.
  EXPECT_EQ(KORRBtrfsIsSubVol(("/volume1/docs/#snapshot/" + first).c_str()), 1);
}

// Three snapshots in creation order, which list keeps: a bare attribute name matches any value,
// while name=value needs the exact value, space included.
TEST_F(SharesnapTest, ListFiltersByAttributeAndValue) {
  std::string scheduled = Snapshot("docs");
  std::string locked = Snapshot("docs");
  std::string plain = Snapshot("docs");
  ASSERT_TRUE(SetAttr("docs", scheduled, "desc", "Schedule Snapshot"));
  ASSERT_TRUE(SetAttr("docs", scheduled, "lock", "false"));
  ASSERT_TRUE(SetAttr("docs", locked, "desc", "kept"));
  ASSERT_TRUE(SetAttr("docs", locked, "lock", "true"));
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"list", "docs", "desc=Schedule Snapshot"},
       "There has 1 snapshots of share [docs]\n" + scheduled + "\n"},
      {{"list", "docs", "lock"},
       "There has 2 snapshots of share [docs]\n" + scheduled + "\n" + locked + "\n"},
      {{"list", "docs"},
       "There has 3 snapshots of share [docs]\n" + scheduled + "\n" + locked + "\n" + plain + "\n"},
      {{"list", "docs", "note"}, "There has 0 snapshots of share [docs]\n"},
  };
  // Every listing succeeds with status 0, a count of zero included.
  for (const auto &c : cases) {
    auto outcome = Sharesnap(c.args);
    EXPECT_EQ(outcome.status, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, c.text) << testing::PrintToString(c.args);
  }
}

// attr set splits at the first '=' only, so 'desc=before=move' gives desc the value 'before=move';
// after delete, get fails with 255 and code 0x2000.
TEST_F(SharesnapTest, AttributeCommands) {
  std::string snapshot = Snapshot("docs");
  ASSERT_FALSE(snapshot.empty());
  auto set = Sharesnap({"attr", "set", "docs", snapshot, "desc=before=move"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Set snapshot [" + snapshot + "] attribute [desc] to [before=move]\n");
  EXPECT_EQ(Sharesnap({"attr", "get", "docs", snapshot, "desc"}).out, "desc=before=move\n");
  auto removed = Sharesnap({"attr", "delete", "docs", snapshot, "desc"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "delete " + snapshot + " attribute desc\n");
  auto missing = Sharesnap({"attr", "get", "docs", snapshot, "desc"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(
      missing.out.rfind("Failed to get snapshot [" + snapshot + "] attribute [desc] [0x2000 ", 0),
      0u)
      << missing.out;
  // Names from the command line are bare names, never paths.
  for (const char *name : {"../../etc", "..", "a/b"}) {
    // A snapshot name that is '..' or holds a slash is refused with status 255.
    auto refused = Sharesnap({"attr", "set", "docs", name, "desc=x"});
    EXPECT_EQ(refused.status, 255) << name;
  }
  // The attribute name is held to the same rule: 'a/b=x' fails too.
  EXPECT_EQ(Sharesnap({"attr", "set", "docs", snapshot, "a/b=x"}).status, 255);
}

// Delete checks every name before removing any: with one unknown name, the existing first snapshot
// is reported with 0x2A00 and nosuch with 0x2000, and both snapshots stay.
TEST_F(SharesnapTest, DeleteChecksEveryNameFirst) {
  std::string first = Snapshot("docs");
  std::string second = Snapshot("docs");
  ASSERT_FALSE(second.empty());
  auto refused = Sharesnap({"delete", "docs", first, "nosuch"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "Failed to delete snapshot [" + first + "], err=[0x2A00]\n" +
                             "Failed to delete snapshot [nosuch], err=[0x2000]\n");
  EXPECT_EQ(Snapshots("docs"), (std::vector<std::string>{first, second}));

  // With every name valid, a single 'Success!' line stands for all of them.
  auto deleted = Sharesnap({"delete", "docs", first, second});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(deleted.out, "Success!\n");
  EXPECT_TRUE(Snapshots("docs").empty());
  struct stat st {};
  // The snapshot's folder is gone from disk as well as from the list.
  EXPECT_NE(lstat(("/volume1/docs/#snapshot/" + first).c_str(), &st), 0);
}

// The snapshot is taken with report.txt at v1 and sub/a.txt present, then the share changes, so
// clone and restore must both bring back the snapshot's content.
TEST_F(SharesnapTest, RestoreAndClone) {
  korr::testing::MakeDirs("/volume1/docs/sub");
  WriteFile("/volume1/docs/sub/a.txt", "a");
  std::string snapshot = Snapshot("docs");
  ASSERT_FALSE(snapshot.empty());
  WriteFile("/volume1/docs/report.txt", "v2");
  WriteFile("/volume1/docs/later.txt", "l");

  // Clone from a source snapshot makes a new share from it: its own subvolume at /volume1/copy,
  // with a share record whose path points there.
  auto clone = Sharesnap({"clone", "docs", "copy", snapshot});
  EXPECT_EQ(clone.status, 0) << clone.out;
  EXPECT_EQ(clone.out, "Share [copy] was cloned from share [docs], snapshot [" + snapshot + "]\n");
  EXPECT_EQ(ReadFile("/volume1/copy/report.txt"), "v1");
  EXPECT_EQ(ReadFile("/volume1/copy/sub/a.txt"), "a");
  EXPECT_EQ(KORRBtrfsIsSubVol("/volume1/copy"), 1);
  KORRSHARE *share = nullptr;
  ASSERT_EQ(KORRShareGet("copy", &share), 0);
  EXPECT_STREQ(share->szPath, "/volume1/copy");
  KORRShareFree(share);
  // Cloning onto a share name that already exists fails with 0x1300, here with no snapshot
  // argument.
  auto again = Sharesnap({"clone", "docs", "copy"});
  EXPECT_EQ(again.status, 255);
  EXPECT_EQ(again.out.rfind("Failed to clone share [copy] from share [docs] [0x1300 ", 0), 0u)
      << again.out;

  // Restore rolls the share back: changed files return to v1, files made later are removed, and
  // the snapshot itself survives with its content unchanged.
  auto restore = Sharesnap({"restore", "docs", snapshot});
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(restore.out, "Share [docs] was restored from snapshot [" + snapshot + "]\n");
  EXPECT_EQ(ReadFile("/volume1/docs/report.txt"), "v1");
  EXPECT_EQ(access("/volume1/docs/later.txt", F_OK), -1);
  EXPECT_EQ(Snapshots("docs"), std::vector<std::string>{snapshot});
  EXPECT_EQ(ReadFile("/volume1/docs/#snapshot/" + snapshot + "/report.txt"), "v1");
}

// SetLimit writes maxsharesnapshots as 2, so the third create fails with 0x1500 and adds nothing;
// the message shows hide[false] because no hide=true was given.
TEST_F(SharesnapTest, CreationStopsAtTheSnapshotLimit) {
  SetLimit(2);
  EXPECT_EQ(Sharesnap({"create", "docs"}).status, 0);
  EXPECT_EQ(Sharesnap({"create", "docs"}).status, 0);
  auto full = Sharesnap({"create", "docs"});
  EXPECT_EQ(full.status, 255);
  EXPECT_EQ(
      full.out.rfind("Failed to create snapshot for share [docs] with hide[false][0x1500 ", 0), 0u)
      << full.out;
  EXPECT_EQ(Snapshots("docs").size(), 2u);
}

}  // namespace
