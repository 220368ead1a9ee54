// Lookups inside a lookup batch answer what the same lookups answer
// without one: the shadow data from the batch's one enumeration, names it
// does not hold through the name service, domain names untouched.
#include "accounts/user_lookup_batch.h"

#include <string>
#include <vector>

#include "accounts_fixture.h"
#include "korr/error.h"
#include "korr/user.h"
#include "platform/account.h"

namespace {

using korr::accounts::UserLookupBatch;
using korr::testing::WriteFile;

struct BatchFound {
  int result;
  std::string name, password, fullName, extra;
  unsigned uid;
  int expire, passwdFlag;
  bool operator==(const BatchFound &) const = default;
};

BatchFound LookUpOnce(const char *name) {
  KORRUSER *user = nullptr;
  BatchFound found{KORRUserGet(name, &user), "", "", "", "", 0, 0, 0};
  if (found.result == 0) {
    found = {0,         user->szName, user->szPasswd,  user->szFullName, user->szExtra,
             user->uid, user->expire, user->passwdFlag};
  }
  KORRUserFree(user);
  return found;
}

using UserLookupBatchTest = korr::accounts_tests::AccountsTest;

TEST_F(UserLookupBatchTest, AnswersAsSingleLookupsDo) {
  // eve has no shadow line: her numbers come from the stored entry.
  WriteFile("/etc/passwd",
            std::string(korr::accounts_tests::kPasswd) + "eve:x:1040:100:Eve:/home/eve:/bin/sh\n");
  ASSERT_EQ(KORRUserDbRebuild(), 0);
  const std::vector<const char *> names = {"alice", "ALICE", "Bob", "ftp", "eve", "nobody"};
  std::vector<BatchFound> alone;
  for (const char *name : names)
    alone.push_back(LookUpOnce(name));
  EXPECT_EQ(alone[0].password, "$6$alicehash");
  EXPECT_EQ(alone[2].expire, 20000);
  EXPECT_EQ(alone[5].result, -1);

  UserLookupBatch batch;
  ASSERT_TRUE(batch.active());
  UserLookupBatch nested;
  EXPECT_FALSE(nested.active());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(LookUpOnce(names[i]), alone[i]) << names[i];
  KORRUSER *user = nullptr;
  ASSERT_EQ(KORRUserGetByUID(1027, &user), 0);
  EXPECT_STREQ(user->szName, "Bob");
  EXPECT_STREQ(user->szPasswd, "$6$bobhash");
  KORRUserFree(user);
}

// A batch takes the user files it read as current for its whole life; the
// next batch must look again. The edit keeps the file's size and second,
// so only a fresh comparison of its bytes notices it.
TEST_F(UserLookupBatchTest, NextBatchSeesUserFilesChangedBetweenBatches) {
  constexpr char kSmbPasswd[] = "/usr/korr/etc/private/smbpasswd";
  auto nt_hash = [] {
    char lm[33] = "";
    char nt[33] = "";
    return KLIBUserSmbPasswdGet("alice", lm, sizeof lm, nt, sizeof nt) == 0 ? std::string(nt)
                                                                            : std::string("-");
  };
  for (const char *hash : {"NTOLD", "NTNEW", "NTOLD"}) {
    WriteFile(kSmbPasswd, std::string("alice:1026:LMHASH:") + hash + ":[U          ]:LCT-1:\n");
    UserLookupBatch batch;
    ASSERT_TRUE(batch.active());
    EXPECT_EQ(nt_hash(), hash);
    EXPECT_EQ(nt_hash(), hash);
  }
  WriteFile(kSmbPasswd, "alice:1026:LMHASH:NTNEW:[U          ]:LCT-1:\n");
  EXPECT_EQ(nt_hash(), "NTNEW");
}

}  // namespace
