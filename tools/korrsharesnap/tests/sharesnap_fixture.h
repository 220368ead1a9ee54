// The fixture of the korrsharesnap tests: a share volume with the share
// "docs", and the program run with its output and exit status.
#ifndef KORR_TOOLS_KORRSHARESNAP_TESTS_SHARESNAP_FIXTURE_H
#define KORR_TOOLS_KORRSHARESNAP_TESTS_SHARESNAP_FIXTURE_H

#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/share_volume_fixture.h"

namespace korr::sharesnap::testing {

struct Outcome {
  int status = -1;
  std::string out;
};

class SharesnapTest : public korr::testing::ShareVolumeTest {
 protected:
  void SetUp() override {
    ShareVolumeTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(AddShare("docs"));
    korr::testing::WriteFile("/volume1/docs/report.txt", "v1");
  }

  static Outcome Sharesnap(std::vector<std::string> args) {
    args.insert(args.begin(), KORRSHARESNAP_PROGRAM);
    Outcome outcome;
    outcome.out = korr::testing::RunOutput(args, &outcome.status);
    return outcome;
  }

  // Deletes every snapshot of "docs" and lifts the limit again.
  void ResetShare() {
    SetLimit(256);
    KORRSHARE *share = nullptr;
    ASSERT_EQ(KORRShareGet("docs", &share), 0);
    KLIBSZLIST *names = KLIBCSzListAlloc(1024);
    for (const auto &name : Snapshots("docs"))
      KLIBCSzListPush(&names, name.c_str());
    if (names->count > 0) {
      EXPECT_EQ(KORRShareSnapDelete(share, names, nullptr), 0);
    }
    KLIBCSzListFree(names);
    KORRShareFree(share);
  }

  static void SetLimit(int limit) {
    korr::testing::WriteFile("/etc.defaults/korrinfo.conf",
                             "maxsharesnapshots=\"" + std::to_string(limit) + "\"\n");
  }
};

}  // namespace korr::sharesnap::testing

#endif  // KORR_TOOLS_KORRSHARESNAP_TESTS_SHARESNAP_FIXTURE_H
