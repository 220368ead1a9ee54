// The default record of a new share: one function for the snapshot tools and
// the share calls (this program links both), taking the name and the path.
#include <gtest/gtest.h>

#include "korr/error.h"
#include "korr/share.h"
#include "korr/testing/sandbox.h"
#include "platform/share_ops.h"
#include "platform/share_snapshot.h"

namespace {

class ShareDefaultTest : public korr::testing::SandboxTest {};

TEST_F(ShareDefaultTest, RecordOfTheNameAndPathWithTheDefaults) {
  const KORRSHARE_DEFAULT_PARAM param = {"docs", "/volume1/docs", 0};
  KORRSHARE *share = nullptr;
  ASSERT_EQ(KORRShareDefaultGet(&param, &share), 0) << KLIBCErrGet();
  ASSERT_NE(share, nullptr);
  EXPECT_STREQ(share->szName, "docs");
  EXPECT_STREQ(share->szPath, "/volume1/docs");
  EXPECT_STREQ(share->szComment, "");
  EXPECT_STREQ(share->szReadList, "");
  EXPECT_EQ(share->blBrowseable, 1);
  EXPECT_EQ(share->keyLength, KORR_SHARE_DEFAULT_KEY_LENGTH);
  KORRShareFree(share);

  const KORRSHARE_DEFAULT_PARAM refused[] = {
      {nullptr, "/volume1/x", 0}, {"x", nullptr, 0}, {"a/b", "/volume1/a", 0}};
  for (const auto &bad : refused) {
    share = nullptr;
    EXPECT_EQ(KORRShareDefaultGet(&bad, &share), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_EQ(share, nullptr);
  }
  // The share calls' own functions are linked beside it.
  EXPECT_EQ(KORRShareDefaultAclSet(nullptr), -1);
}

}  // namespace
