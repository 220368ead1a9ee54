// The name-service switch edits and the extra-admin lists.
#include "korr/nss.h"

#include <json-c/json.h>

#include <cstdlib>
#include <string>

#include "accounts_fixture.h"
#include "korr/error.h"
#include "korr/group.h"

namespace {

using korr::accounts_tests::AccountsTest;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

constexpr char kNss[] = "/etc/nsswitch.conf";

using NssTest = AccountsTest;

// Writes the three account lines, runs the edit and gives the lines after.
std::string Edited(const std::string &lines, int (*edit)(int), int enable) {
  // "# switch\n" is 9 bytes and "hosts: files dns\n" is 17, so once both ends are checked as
  // untouched, the middle substring holds just the edited account lines.
  WriteFile(kNss, "# switch\n" + lines + "hosts: files dns\n");
  EXPECT_EQ(edit(enable), 0);
  std::string text = ReadFile(kNss);
  EXPECT_EQ(text.substr(0, 9), "# switch\n");
  EXPECT_EQ(text.substr(text.size() - 17), "hosts: files dns\n");
  return text.substr(9, text.size() - 9 - 17);
}

// Enabling puts both services right after files in each of the three lines, winbind first or ldap
// first, and adds them to lines that lack them. Disabling removes both. Whitespace after the colon
// is kept, as the tab case shows.
TEST_F(NssTest, ServiceOrderInTheThreeAccountLines) {
  struct Case {
    const char *before;
    int (*edit)(int);
    int enable;
    const char *after;
  } cases[] = {
      {"passwd: files\nshadow: files\ngroup: files\n", KORRNssWinbindFirstSet, 1,
       "passwd: files winbind ldap\nshadow: files winbind ldap\ngroup: files winbind ldap\n"},
      {"passwd: files\nshadow: files\ngroup: files ldap winbind\n", KORRNssWinbindFirstSet, 1,
       "passwd: files winbind ldap\nshadow: files winbind ldap\ngroup: files winbind ldap\n"},
      {"passwd: files winbind ldap\nshadow: files\ngroup: files\n", KORRNssLdapFirstSet, 0,
       "passwd: files\nshadow: files\ngroup: files\n"},
      {"passwd:\tfiles winbind\nshadow: files\ngroup: files\n", KORRNssLdapFirstSet, 1,
       "passwd:\tfiles ldap winbind\nshadow: files ldap winbind\ngroup: files ldap winbind\n"},
      // Whole words only: ldapx and winbindd are other services.
      {"passwd: files ldapx winbindd\nshadow: ldap2 files\ngroup: files\n", KORRNssWinbindFirstSet,
       0, "passwd: files ldapx winbindd\nshadow: ldap2 files\ngroup: files\n"},
      {"passwd: files ldapx ldap\nshadow: files\ngroup: files\n", KORRNssWinbindFirstSet, 1,
       "passwd: files ldapx winbind ldap\nshadow: files winbind ldap\ngroup: files winbind ldap\n"},
  };
  // In the last case ldapx stays where it was, and only the whole word ldap moves behind the
  // inserted winbind.
  for (const Case &c : cases)
    EXPECT_EQ(Edited(c.before, c.edit, c.enable), c.after) << c.before;
}

TEST_F(NssTest, OneServiceInOneLine) {
  WriteFile(kNss, "passwd: files ldapx\ngroup: files\n");
  // Adding puts the service at the end of the line, and a second add writes no duplicate.
  EXPECT_EQ(KORRLdapNssSet("passwd", "ldap", 1), 0);
  EXPECT_EQ(KORRLdapNssSet("passwd", "ldap", 1), 0);  // already there
  EXPECT_EQ(ReadFile(kNss), "passwd: files ldapx ldap\ngroup: files\n");
  EXPECT_EQ(KORRLdapNssSet("passwd", "ldap", 0), 0);
  EXPECT_EQ(KORRLdapNssSet("group", "winbind", 0), 0);  // not there: nothing changes
  EXPECT_EQ(KORRLdapNssSet("group", "winbind", 2), 0);
  // After the add, the removal and the calls on an absent winbind, the file is back to its
  // starting text.
  EXPECT_EQ(ReadFile(kNss), "passwd: files ldapx\ngroup: files\n");

  // No line for the database: the file stays as it was.
  EXPECT_EQ(KORRLdapNssSet("shadow", "ldap", 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);
  // The three-line edit fails too, since this file has no shadow line.
  EXPECT_EQ(KORRNssWinbindFirstSet(1), -1);
  EXPECT_EQ(ReadFile(kNss), "passwd: files ldapx\ngroup: files\n");
  EXPECT_EQ(KORRLdapNssSet(nullptr, "ldap", 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(KORRLdapNssSet("passwd", nullptr, 1), -1);
  // No leftover file named nsswitch.conf. plus a suffix may remain in /etc after any call, failed
  // ones included.
  for (const std::string &name : ListDir("/etc"))
    EXPECT_EQ(name.find("nsswitch.conf."), std::string::npos) << name;
}

TEST_F(NssTest, MissingFileIsCopiedFromTheDefaults) {
  // With no switch file, the defaults copy is taken and edited, and the defaults file itself keeps
  // its text.
  unlink(kNss);
  WriteFile("/etc.defaults/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  EXPECT_EQ(KORRNssLdapFirstSet(1), 0);
  EXPECT_EQ(ReadFile(kNss),
            "passwd: files ldap winbind\nshadow: files ldap winbind\n"
            "group: files ldap winbind\n");
  EXPECT_EQ(ReadFile("/etc.defaults/nsswitch.conf"),
            "passwd: files\nshadow: files\ngroup: files\n");

  unlink(kNss);
  unlink("/etc.defaults/nsswitch.conf");
  // With neither file present, the call fails with WRONG_FILE and creates nothing.
  EXPECT_EQ(KORRLdapNssSet("passwd", "ldap", 1), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_WRONG_FILE);
  EXPECT_FALSE(PathExists(kNss));
}

using ExtraAdminTest = AccountsTest;

TEST_F(ExtraAdminTest, ListsRoundTripThroughTheFile) {
  unsigned int *uids = nullptr;
  // Get returns 0 when no file exists and 1 when one was read.
  EXPECT_EQ(KORRGroupExtraAdminGet("NRV", &uids, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(uids, nullptr);  // no file: untouched

  // Lists end with a 0 entry. A null list is written as an empty one, which reads back as a lone
  // 0.
  const unsigned int local_uids[] = {1026, 1027, 0};
  const unsigned int directory_gids[] = {200001, 0};
  ASSERT_EQ(KORRGroupExtraAdminSet("NRV", local_uids, nullptr, nullptr, directory_gids), 0);
  unsigned int *gids = nullptr;
  unsigned int *directory_uids = nullptr;
  unsigned int *dgids = nullptr;
  ASSERT_EQ(KORRGroupExtraAdminGet("NRV", &uids, &gids, &directory_uids, &dgids), 1);
  EXPECT_EQ(uids[0], 1026u);
  EXPECT_EQ(uids[1], 1027u);
  EXPECT_EQ(uids[2], 0u);
  EXPECT_EQ(gids[0], 0u);
  EXPECT_EQ(directory_uids[0], 0u);
  EXPECT_EQ(dgids[0], 200001u);
  EXPECT_EQ(dgids[1], 0u);
  // The returned arrays are the caller's to release with free.
  free(uids);
  free(gids);
  free(directory_uids);
  free(dgids);

  // All-null lists give a JSON object with exactly the four keys, each holding an empty array.
  ASSERT_EQ(KORRGroupExtraAdminSet("empty", nullptr, nullptr, nullptr, nullptr), 0);
  json_object *root = json_tokener_parse(ReadFile("/usr/korr/etc/extra-admin-empty").c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(json_object_object_length(root), 4);
  for (const char *key : {"local_uid", "local_gid", "directory_uid", "directory_gid"}) {
    json_object *array = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, key, &array)) << key;
    EXPECT_TRUE(json_object_is_type(array, json_type_array));
    EXPECT_EQ(json_object_array_length(array), 0u);
  }
  json_object_put(root);
  // Only the two category files may exist afterwards, so no temporary extra-admin file is left.
  for (const std::string &name : ListDir("/usr/korr/etc"))
    EXPECT_TRUE(name == "extra-admin-NRV" || name == "extra-admin-empty" ||
                name.find("extra-admin") == std::string::npos)
        << name;
}

TEST_F(ExtraAdminTest, BadFilesAndCategories) {
  // Entries that are not integers in the unsigned 32-bit range are skipped: "x", -5 and 4294967296
  // go, and so does 0, since 0 ends a list, leaving 1026 and 7. A local_gid that is not an array
  // reads as an empty list.
  WriteFile("/usr/korr/etc/extra-admin-odd",
            "{\"local_uid\": [1026, \"x\", -5, 0, 4294967296, 7], \"local_gid\": 5}");
  unsigned int *uids = nullptr;
  unsigned int *gids = nullptr;
  ASSERT_EQ(KORRGroupExtraAdminGet("odd", &uids, &gids, nullptr, nullptr), 1);
  EXPECT_EQ(uids[0], 1026u);
  EXPECT_EQ(uids[1], 7u);
  EXPECT_EQ(uids[2], 0u);
  EXPECT_EQ(gids[0], 0u);
  free(uids);
  free(gids);

  WriteFile("/usr/korr/etc/extra-admin-junk", "{ not json");
  uids = nullptr;
  // Unparsable JSON returns 0, like a missing file, but sets BAD_CONTENT.
  EXPECT_EQ(KORRGroupExtraAdminGet("junk", &uids, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_CONTENT);

  WriteFile("/usr/korr/etc/secret", "keep");
  const unsigned int ids[] = {1, 0};
  // Empty, slash-bearing, ".." and null categories are refused by both calls, and the file one
  // level up keeps its text.
  const char *const categories[] = {"", "../secret", "a/b", "..", nullptr};
  for (const char *category : categories) {
    EXPECT_EQ(KORRGroupExtraAdminSet(category, ids, ids, ids, ids), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(KORRGroupExtraAdminGet(category, &uids, nullptr, nullptr, nullptr), -1);
  }
  EXPECT_EQ(ReadFile("/usr/korr/etc/secret"), "keep");
}

}  // namespace
