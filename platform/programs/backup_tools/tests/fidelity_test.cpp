// A tree with private folders, links, hard links, a large sparse file,
// empty folders, odd names and extended attributes (ACLs among them) goes
// through a backup and restores elsewhere and in place, on both kinds of
// target: every entry comes back as it was (type, bytes, holes, link text,
// hard-link identity, owner, mode, time, extended attributes),
// and another user can read nothing in the version or the restored trees
// that she could not read in the shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "korr/acl.h"
#include "tools_fixture.h"
#include "tree_snapshot.h"

namespace {

using namespace korr::testing;
using namespace korr::backup_tools_tests;

constexpr uid_t kBob = 1001;
constexpr uid_t kAlice = 1002;

void Own(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void SetXattr(const std::string &path, const std::string &name, const std::string &value) {
  ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

// Shares `path` with one user by an ACL of this system's kind.
void ShareWith(const std::string &path, uid_t uid) {
  KORR_ACE ace{};
  ace.type = KORR_ACE_ALLOW;
  ace.idType = KORR_ACE_ID_USER;
  ace.id = static_cast<int>(uid);
  ace.perm = 0x1;
  ASSERT_EQ(KORRACLAdd(path.c_str(), &ace), 0) << path;
}

class FidelityTest : public BackupToolsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The shares' tree, beside the fixture's files.
  void Populate() {
    const std::string docs = "/volume1/docs";
    WriteFile(docs + "/bob/secret.txt", "bob's secret\n");
    Own(docs + "/bob/secret.txt", kBob, kBob, 0644);
    Own(docs + "/bob", kBob, kBob, 0700);
    WriteFile(docs + "/with blank.txt", "blank\n");
    WriteFile(docs + "/new\nline", "newline\n");
    WriteFile(docs +
                  "/gr\xc3\xb6\xc3\x9f"
                  "e \xc3\xbc.txt",
              "umlaut\n");
    WriteFile(docs + "/group.txt", "for the group\n");
    Own(docs + "/group.txt", kBob, 100, 0640);
    ASSERT_EQ(symlink("report.txt", (docs + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (docs + "/out").c_str()), 0);
    ASSERT_EQ(lchown((docs + "/out").c_str(), kBob, kBob), 0);
    WriteFile(docs + "/hard1", "one inode, two names\n");
    ASSERT_EQ(link((docs + "/hard1").c_str(), (docs + "/photos/hard2").c_str()), 0);
    // 1 GiB, two blocks of data.
    int fd = open((docs + "/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), 4096);
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 700ll << 20), 4096);
    ASSERT_EQ(ftruncate(fd, 1ll << 30), 0);
    close(fd);
    MakeDirs(docs + "/empty");
    Own(docs + "/empty", kAlice, 100, 0750);
    // Extended attributes: ACLs on a file and a folder, and others, binary
    // and large ones too.
    ASSERT_NO_FATAL_FAILURE(ShareWith(docs + "/group.txt", kAlice));
    ASSERT_NO_FATAL_FAILURE(ShareWith(docs + "/empty", kAlice));
    // bob's folder above a restored item: one the restore makes or finds.
    ASSERT_NO_FATAL_FAILURE(ShareWith(docs + "/bob", kAlice));
    ASSERT_NO_FATAL_FAILURE(SetXattr(docs + "/photos", "user.note", std::string("a\0b", 3)));
    ASSERT_NO_FATAL_FAILURE(
        SetXattr(docs + "/photos/cover.jpg", "user.tag", std::string(600, 't')));
    ASSERT_NO_FATAL_FAILURE(SetXattr(docs + "/sparse.img", "user.empty", ""));
    // A share closed to everyone but bob, backed up below its top.
    ASSERT_NO_FATAL_FAILURE(AddShare("vault"));
    WriteFile("/volume1/vault/inner/note.txt", "in the vault\n");
    WriteFile("/volume1/vault/top.txt", "not backed up\n");
    ASSERT_NO_FATAL_FAILURE(ShareWith("/volume1/vault/inner", kAlice));
    Own("/volume1/vault", kBob, kBob, 0700);
    // Times to the nanosecond, deepest first.
    int n = 0;
    TreeSnapshot all = Snapshot(docs);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      Touch(it->first == "." ? docs : docs + "/" + it->first, ++n);
    for (const char *path : {"/volume1/vault/inner/note.txt", "/volume1/vault/inner",
                             "/volume1/vault/top.txt", "/volume1/vault"})
      Touch(path, ++n);
  }

  static void Touch(const std::string &path, int n) {
    struct timespec times[2] = {{1700000000 + n, 1000 + n}, {1600000000 + n, 123456789 + n}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Restores `items` (source, the folder that stands for its share) with
  // the tool of the target's kind.
  void Restore(int task_id, const std::string &version,
               const std::vector<std::pair<std::string, std::string>> &items) {
    if (GetParam()) {
      std::string job = R"({"restore_obj":[)";
      for (const auto &[source, dest] : items)
        job += std::string(job.back() == '[' ? "" : ",") + R"({"source":")" + source +
               R"(","dest":")" + dest + R"("})";
      WriteFile("/tmp/job", job + "]}");
      ASSERT_EQ(Status({kImage, "-r", "/volume1/@img_bkp_repo", "-t", "unit", "-v", version, "-j",
                        "/tmp/job", "--overwrite"}),
                0);
      return;
    }
    // The local tool restores every item into one folder, or each at its
    // place.
    std::string list = "[", dest_folder;
    for (const auto &[source, dest] : items) {
      list += std::string(list.size() > 1 ? "," : "") + "\"" + source + "\"";
      if (dest.starts_with("/volume1/restore"))
        dest_folder = dest.substr(strlen("/volume1"));
    }
    std::string option = R"({"conflict":"overwrite","version_id":")" + version + "\"";
    if (!dest_folder.empty())
      option += R"(,"dest_folder":")" + dest_folder + "\"";
    ASSERT_EQ(Status({kLocal, "--restore", "--task_id", std::to_string(task_id), "--share_list",
                      list + "]", "--option", option + "}"}),
              0);
  }

  void ExpectSame(const TreeSnapshot &expected, const std::string &root, bool with_root) {
    SCOPED_TRACE(root);
    TreeSnapshot actual = Snapshot(root, with_root);
    EXPECT_EQ(Differences(expected, actual), "");
    EXPECT_EQ(MoreReadable(ReadableAs(kAlice, with_root ? source_root_ : "/volume1/docs", expected),
                           ReadableAs(kAlice, root, actual)),
              "");
  }

  // A folder restored out of the closed vault into an open folder is
  // closed itself.
  static TreeSnapshot Closed(TreeSnapshot tree) {
    tree.at(".").mode &= 0700;
    return tree;
  }

  std::string source_root_;
};

TEST_P(FidelityTest, TreesComeBackAsTheyWereAndNoMoreOpen) {
  const bool image = GetParam();
  ASSERT_NO_FATAL_FAILURE(Populate());
  const TreeSnapshot docs = Snapshot("/volume1/docs");
  const TreeSnapshot docs_below = Snapshot("/volume1/docs", false);
  const TreeSnapshot inner = Snapshot("/volume1/vault/inner");
  const TreeSnapshot vault_top = {{".", Snapshot("/volume1/vault").at(".")}};
  ASSERT_TRUE(docs.count("photos/hard2") && docs.at("photos/hard2").linked == "hard1");
  for (const char *path : {"group.txt", "empty"})
    ASSERT_TRUE(docs.at(path).xattrs.count("user.korr_acl_self")) << path;

  int task_id = MakeTask(image, {"/docs", "/vault/inner"});
  ASSERT_EQ(Status({kBackup, "--backup", std::to_string(task_id)}), 0);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const std::string version = versions.front().versionId;
  const std::string folder = TargetPath(image) + "/" + version;

  // The version: the shares' folders as they are, the vault's top folder
  // (above the backed-up one) included.
  source_root_ = "/volume1/docs";
  ExpectSame(docs, folder + "/docs", true);
  source_root_ = "/volume1/vault/inner";
  ExpectSame(inner, folder + "/vault/inner", true);
  TreeSnapshot top = Snapshot(folder + "/vault");
  EXPECT_EQ(Differences(vault_top, {{".", top.at(".")}}), "");
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  // Elsewhere.
  MakeDirs("/volume1/restore/here");
  ASSERT_NO_FATAL_FAILURE(AddShare("restore"));
  if (image) {
    MakeDirs("/volume1/restore/here/docs");
    MakeDirs("/volume1/restore/here/vault");
    Restore(
        task_id, version,
        {{"/docs", "/volume1/restore/here/docs"}, {"/vault/inner", "/volume1/restore/here/vault"}});
    source_root_ = "/volume1/docs";
    ExpectSame(docs_below, "/volume1/restore/here/docs", false);
    source_root_ = "/volume1/vault/inner";
    ExpectSame(Closed(inner), "/volume1/restore/here/vault/inner", true);
  } else {
    Restore(task_id, version,
            {{"/docs", "/volume1/restore/here"}, {"/vault/inner", "/volume1/restore/here"}});
    source_root_ = "/volume1/docs";
    ExpectSame(docs, "/volume1/restore/here/docs", true);
    source_root_ = "/volume1/vault/inner";
    ExpectSame(Closed(inner), "/volume1/restore/here/inner", true);
  }

  // In place, over nothing.
  RemoveTree("/volume1/vault/inner");
  for (const auto &name : ListDir("/volume1/docs"))
    RemoveTree("/volume1/docs/" + name);
  Restore(task_id, version, {{"/docs", "/volume1/docs"}, {"/vault/inner", "/volume1/vault"}});
  source_root_ = "/volume1/docs";
  ExpectSame(docs_below, "/volume1/docs", false);
  source_root_ = "/volume1/vault/inner";
  ExpectSame(inner, "/volume1/vault/inner", true);

  // In place over the tree as it stands, changed since: a folder there
  // takes the version's attributes and loses those added since.
  ASSERT_NO_FATAL_FAILURE(SetXattr("/volume1/docs/photos", "user.note", "changed"));
  ASSERT_NO_FATAL_FAILURE(ShareWith("/volume1/docs/photos", kAlice));
  ASSERT_EQ(removexattr("/volume1/docs/empty", "user.korr_acl_self"), 0);
  Restore(task_id, version, {{"/docs", "/volume1/docs"}});
  source_root_ = "/volume1/docs";
  ExpectSame(docs_below, "/volume1/docs", false);

  // One file of bob's private folder: the folder comes back as closed as
  // it was.
  RemoveTree("/volume1/docs/bob");
  Restore(task_id, version, {{"/docs/bob/secret.txt", "/volume1/docs"}});
  TreeSnapshot bob;
  for (const auto &[path, entry] : docs) {
    if (path == "bob" || path.starts_with("bob/"))
      bob[path] = entry;
  }
  TreeSnapshot restored = Snapshot("/volume1/docs", false);
  std::erase_if(restored, [](const auto &entry) {
    return entry.first != "bob" && !entry.first.starts_with("bob/");
  });
  EXPECT_EQ(Differences(bob, restored), "");
  EXPECT_EQ(ListDir("/usr/korr/etc/backup_tools/restores"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Targets, FidelityTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "image" : "local"; });

}  // namespace
