// Share records from smb.conf sections, and user lists cleaned against the
// user and group databases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "../share_internal.h"
#include "accounts_fixture.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szhash.h"

namespace {

using korr::accounts::SharePtr;

// Builds a string hash from the map; the caller owns the result and frees it with KLIBCSzHashFree.
// Each set gets the hash's address, so the pointer returned is whatever `hash` holds after the
// last set.
KLIBSZHASH *Hash(const std::map<std::string, std::string> &pairs) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  for (const auto &[key, value] : pairs)
    KLIBCSzHashSetValue(&hash, key.c_str(), value.c_str());
  return hash;
}

// Frees the section hash before returning, so every field a test reads must come from the record
// itself. A `validate` of 1 makes the lists get cleaned against the accounts databases, as
// SectionWithValidation expects.
SharePtr FromConf(const char *name, const std::map<std::string, std::string> &pairs,
                  int validate = 0) {
  KLIBSZHASH *hash = Hash(pairs);
  SharePtr share(KLIBShareAllocFromConf(name, hash, validate));
  KLIBCSzHashFree(hash);
  return share;
}

TEST(ShareFromConf, SectionValues) {
  SharePtr music = FromConf("Music", {{"path", "/volume1/music"}, {"mediaindex", "no"}});
  ASSERT_TRUE(music);
  // With only a path and "mediaindex=no", the expected status is exactly the KORR_SHARE_MEDIAINDEX
  // bit.
  EXPECT_EQ(music->status, KORR_SHARE_MEDIAINDEX);

  // A system share never becomes encrypted.
  SharePtr homes =
      FromConf("homes", {{"path", "/volume1/homes"}, {"encryption", "show"}, {"lenEncKey", "16"}});
  ASSERT_TRUE(homes);
  // The low two status bits stay clear although "encryption" is given, and the key length stays 32
  // rather than the 16 from "lenEncKey"; with no "browseable" key the share is browseable.
  EXPECT_EQ(homes->status & 0x3, 0u);
  EXPECT_EQ(homes->keyLength, 32);
  EXPECT_EQ(homes->blBrowseable, 1);

  // Each list drops "nobody" and repeats: "nobody,alice,nobody" gives "alice", and "nobody,nobody"
  // gives an empty string rather than no string.
  SharePtr lists = FromConf("Docs", {{"path", "/volume1/Docs"},
                                     {"invalid users", "nobody,alice,nobody"},
                                     {"read list", "nobody,nobody"},
                                     {"write list", "nobody,bob"},
                                     {"comment", "c"},
                                     {"browseable", "no"},
                                     {"ftp disable modify", "yes"},
                                     {"ftp disable list", "YES"},
                                     {"win share", "yes"},
                                     {"encryption", "hide"},
                                     {"autodecrypt", "yes"},
                                     {"lenEncKey", "16"}});
  ASSERT_TRUE(lists);
  EXPECT_STREQ(lists->szInvalidUsers, "alice");
  EXPECT_STREQ(lists->szReadList, "");
  EXPECT_STREQ(lists->szWriteList, "bob");
  EXPECT_STREQ(lists->szComment, "c");
  EXPECT_EQ(lists->blBrowseable, 0);
  // "YES" in capitals does not set the list flag, so only the modify flag is expected.
  EXPECT_EQ(lists->ftpFlags, KORR_SHARE_FTP_DISABLE_MODIFY);  // only "yes" counts
  // "hide" still counts as encryption here, and "win share" and "autodecrypt" add their own bits.
  EXPECT_EQ(lists->status, KORR_SHARE_WIN | KORR_SHARE_ENCRYPTION | KORR_SHARE_AUTODECRYPT);
  EXPECT_EQ(lists->keyLength, 16);

  // "forbidden" carries the invalid users of a disabled share.
  SharePtr closed = FromConf("Closed", {{"path", "/volume1/Closed"},
                                        {"forbidden", "nobody,eve,nobody"},
                                        {"invalid users", "nobody,@users,nobody"}});
  ASSERT_TRUE(closed);
  // The "forbidden" list, cleaned the same way ("nobody,eve,nobody" gives "eve"), replaces
  // "invalid users", and the forbidden bit itself is not set.
  EXPECT_STREQ(closed->szInvalidUsers, "eve");
  EXPECT_EQ(closed->status & KORR_SHARE_FORBIDDEN, 0u);

  // A section without any keys fails with KLIBC_ERR_BAD_PARAMETERS; a null name and hash also give
  // no record.
  KLIBSZHASH *empty = KLIBCSzHashAlloc(512);
  EXPECT_EQ(KLIBShareAllocFromConf("x", empty, 0), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  KLIBCSzHashFree(empty);
  EXPECT_EQ(KLIBShareAllocFromConf(nullptr, nullptr, 0), nullptr);
  // No path: no record.
  EXPECT_FALSE(FromConf("NoPath", {{"comment", "x"}}));
  // A value that holds a line break never makes a record.
  EXPECT_FALSE(FromConf("Evil", {{"path", "/volume1/e"}, {"comment", "x\n[evil]\npath=/"}}));
}

// The expected lists below depend on the users and groups that the AccountsTest fixture sets up.
class ValidUserList : public korr::accounts_tests::AccountsTest {};

TEST_F(ValidUserList, KeepsExistingAccountsAsStored) {
  // Traced: "nobody" goes in any case, ghost, @nogroup, carol@ldap and the empty item go, repeats
  // go ignoring case, and the survivors take their stored spelling: ALICE to "alice", bob to
  // "Bob", @USERS to "@users". The list is heap memory, released with free.
  std::unique_ptr<char, decltype(&free)> valid(
      KLIBShareGetValidUGList(
          "nobody,ALICE,bob,ghost,@USERS,@nogroup,alice,NOBODY,,carol@ldap,@users"),
      free);
  ASSERT_TRUE(valid);
  EXPECT_STREQ(valid.get(), "alice,Bob,@users");
  // Empty input gives an empty string, while a null input gives null with
  // KLIBC_ERR_BAD_PARAMETERS.
  std::unique_ptr<char, decltype(&free)> none(KLIBShareGetValidUGList(""), free);
  ASSERT_TRUE(none);
  EXPECT_STREQ(none.get(), "");
  EXPECT_EQ(KLIBShareGetValidUGList(nullptr), nullptr);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
}

TEST_F(ValidUserList, DomainAccountsStayWhenTheDomainStateIsUnknown) {
  // No domain state can be read here: domain accounts are kept as written
  // (once each), never stripped.
  std::unique_ptr<char, decltype(&free)> valid(
      KLIBShareGetValidUGList("CORP\\joe,alice,corp\\JOE,CORP\\ann"), free);
  ASSERT_TRUE(valid);
  EXPECT_STREQ(valid.get(), "CORP\\joe,alice,CORP\\ann");
}

TEST_F(ValidUserList, SectionWithValidation) {
  SharePtr share = FromConf("Docs",
                            {{"path", "/volume1/Docs"},
                             {"read list", "nobody,ALICE,ghost,nobody"},
                             {"write list", "nobody,ghost,nobody"},
                             {"invalid users", "nobody,@USERS,nobody"}},
                            1);
  ASSERT_TRUE(share);
  // With validation on, ALICE becomes "alice" and ghost goes; the write list, left with only
  // "nobody" and ghost, becomes empty.
  EXPECT_STREQ(share->szReadList, "alice");
  EXPECT_STREQ(share->szWriteList, "");
  EXPECT_STREQ(share->szInvalidUsers, "@users");
}

}  // namespace
