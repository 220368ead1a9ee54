// Application data tests: the packages' folders and tools as scripted fake
// programs, the event texts of the application routines, and a backup
// folder.
#ifndef KORR_WEBAPI_BACKUP_TESTS_APP_FIXTURE_H
#define KORR_WEBAPI_BACKUP_TESTS_APP_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "korr/error.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/sandbox.h"

namespace app_testing {

using korr::testing::FakeProgram;

inline constexpr const char *kPhotoTool = "/var/packages/Lumivane/target/bin/korrphoto_backup";
inline constexpr const char *kBlogTool = "/var/packages/Lumivane/target/bin/korrblog_backup";
inline constexpr const char *kSurvTool = "/var/packages/Wardglass/target/bin/korrsurv_backup";
inline constexpr const char *kGvolumeTool =
    "/var/packages/Shardwick/target/sbin/korr_computing_gvolume";
inline constexpr const char *kGshareTool = "/var/packages/Shardwick/target/sbin/korrservicegshare";
inline constexpr const char *kMysqlScript = "/var/packages/MariaDB/scripts/start-stop-status";
inline constexpr const char *kMysqlClient = "/var/packages/MariaDB/target/usr/bin/mysql";
inline constexpr const char *kFolder = "/volume1/appbkp";

// A string list that frees itself.
struct SzList {
  KLIBSZLIST *p = KLIBCSzListAlloc(1024);
  ~SzList() { KLIBCSzListFree(p); }
  SzList(std::initializer_list<const char *> items = {}) {
    for (const char *item : items)
      KLIBCSzListPush(&p, item);
  }
  std::vector<std::string> Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < p->count; ++i)
      items.emplace_back(KLIBCSzListGet(p, i));
    return items;
  }
};

class AppTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    korr::testing::WriteFile("/usr/korr/korrsdk/texts/enu/events",
                             "[12400000]\n12400019=\"EV19 @1|@2\"\n"
                             "1240001A=\"EV1A @1|@2\"\n1240001B=\"EV1B @1|@2\"\n"
                             "1240001C=\"EV1C @1|@2\"\n");
    korr::testing::MakeDirs(kFolder);
    KLIBCErrSetEx(0, "", 0);
  }

  // The photo package with both tools (exit 0).
  void InstallPhoto() {
    photo_ = std::make_unique<FakeProgram>(kPhotoTool);
    blog_ = std::make_unique<FakeProgram>(kBlogTool);
  }
  // The surveillance package: its version and the shares it names.
  void InstallSurveillance(const std::string &version = "1.2-345\n",
                           const std::string &shares = "surveillance\n") {
    surv_ = std::make_unique<FakeProgram>(kSurvTool);
    surv_->When({"-v"}, 0, version).When({"-n"}, 0, shares);
  }
  // The calls of a tool whose first argument is `option` ("-b", "-r").
  static std::vector<std::vector<std::string>> Runs(const FakeProgram &tool,
                                                    const std::string &option) {
    std::vector<std::vector<std::string>> runs;
    for (const auto &call : tool.Calls())
      if (call.argv.size() > 1 && call.argv[1] == option)
        runs.push_back(call.argv);
    return runs;
  }

  std::unique_ptr<FakeProgram> photo_, blog_, surv_;
};

}  // namespace app_testing

#endif  // KORR_WEBAPI_BACKUP_TESTS_APP_FIXTURE_H
