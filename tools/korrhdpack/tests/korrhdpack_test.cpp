// korrhdpack run as a CGI program: which file it sends for a request, or
// the blank image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "korr/testing/mount_fixture.h"
#include "testing/cgi_request.h"

namespace {

using korr::testing::CgiReply;
using korr::testing::CgiRequest;
using korr::testing::MakeDirs;
using korr::testing::WriteFile;

// The image sent whenever no allowed file is found; SetUp fills it with "BLANK" so a case can tell
// it apart from every real icon body.
constexpr char kBlank[] = "/usr/korr/korrman/scripts/ext-3/resources/images/default/s.gif";
// A package's ui folder under volume 1's @appstore, the link target most cases put at
// webman/3rdparty/Pkg.
constexpr char kPackage[] = "/volume1/@appstore/Pkg/ui";

// Each test runs with data volume 1 mounted, so paths under /volume1 count as on a volume and
// /volume2 does not.
class Korrhdpack : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountDataVolume(1);
    // Written once per test; the per-case cleanup never removes this path, so every blank reply
    // stays readable.
    WriteFile(kBlank, "BLANK");
  }

  // What a request for the icon gets: the body, with the image type checked.
  static std::string Icon(const std::string &query) {
    CgiRequest request;
    request.query = query;
    // The query is handed to the CGI program as its request; the reply is split into exit status,
    // header text and body.
    CgiReply reply = korr::testing::RunCgi(KORRHDPACK_PROGRAM, request);
    // The status is 0 even when the blank image is the answer.
    EXPECT_EQ(reply.status, 0);
    // rfind from position 0 only matches at the start, so this checks that the headers begin with
    // this line; every case, including the .gif, .jpg, .svg and blank ones, expects image/png.
    EXPECT_EQ(reply.headers.rfind("Content-Type: image/png\r\n", 0), 0u) << reply.headers;
    return reply.body;
  }

  // A link below the web administration's folder.
  static void Link(const std::string &target, const std::string &name) {
    // The query path webman/3rdparty/<name>/... reaches the link target through this link.
    std::string path = "/usr/korr/korrman/webman/3rdparty/" + name;
    // The folder is created on each call because the case loop removes the whole webman tree
    // before each case.
    MakeDirs("/usr/korr/korrman/webman/3rdparty");
    // A failing ASSERT here returns from Link only; the test body goes on and the icon request
    // then fails its own expectation.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
};

struct IconCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
  // Each pair becomes a link made by Link.
  std::vector<std::pair<std::string, std::string>> links;  // target, name in 3rdparty/
  // {0} in the path stands for the size; with res=48 the file asked for is i_48.png.
  std::string query;
  // "BLANK" means the program answered with kBlank.
  const char *sent;  // the body
};

TEST_F(Korrhdpack, SendsTheBestAllowedImage) {
  // The query prefix that reaches kPackage through the Pkg link.
  const std::string pkg = "method=getHDIcon&path=webman/3rdparty/Pkg/";
  const std::vector<IconCase> cases = {
      {"retina doubles",
       {{"/volume1/@appstore/Pkg/ui/i_96.png", "96"}, {"/volume1/@appstore/Pkg/ui/i_48.png", "48"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=48&retina=true",
       "96"},
      {"capital True does not",
       {{"/volume1/@appstore/Pkg/ui/i_96.png", "96"}, {"/volume1/@appstore/Pkg/ui/i_48.png", "48"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=48&retina=True",
       "48"},
      {"empty file is missing",
       {{"/volume1/@appstore/Pkg/ui/i_300.png", ""}, {"/volume1/@appstore/Pkg/ui/i_72.png", "72"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=300",
       "72"},
      {"no place holder",
       {{"/volume1/@appstore/Pkg/ui/fixed.png", "fixed"}},
       {{kPackage, "Pkg"}},
       pkg + "fixed.png&res=48",
       "fixed"},
      {"upper-case type",
       {{"/volume1/@appstore/Pkg/ui/i_64.PNG", "PNG"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.PNG&res=64",
       "PNG"},
      {"svg",
       {{"/volume1/@appstore/Pkg/ui/i_64.svg", "svg"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.svg&res=64",
       "BLANK"},
      {"wrong method",
       {{"/volume1/@appstore/Pkg/ui/i_64.png", "64"}},
       {{kPackage, "Pkg"}},
       "method=gethdicon&path=webman/3rdparty/Pkg/i_{0}.png&res=64",
       "BLANK"},
      {"none", {}, {{kPackage, "Pkg"}}, pkg + "i_{0}.png&res=64", "BLANK"},
      // A repeated parameter keeps its first value, as in the web API's
      // requests.
      {"repeated res",
       {{"/volume1/@appstore/Pkg/ui/i_48.png", "48"}, {"/volume1/@appstore/Pkg/ui/i_64.png", "64"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=48&res=64&method=none",
       "48"},
      // A size too large for an int is doubled exactly.
      {"huge res",
       {{"/volume1/@appstore/Pkg/ui/i_4294967294.png", "big"},
        {"/volume1/@appstore/Pkg/ui/i_256.png", "256"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=2147483647&retina=true",
       "big"},
      {"huger res",
       {{"/volume1/@appstore/Pkg/ui/i_199999999999999999998.png", "bigger"}},
       {{kPackage, "Pkg"}},
       pkg + "i_{0}.png&res=99999999999999999999&retina=true",
       "bigger"},
      {"ha folder",
       {{"/usr/korr/korrha/img/i_36.gif", "ha"}},
       {{"/usr/korr/korrha/img", "Ha"}},
       "method=getHDIcon&path=webman/3rdparty/Ha/i_{0}.gif&res=36",
       "ha"},
      {"usr local package",
       {{"/usr/local/Pkg/@appstore/i_36.jpg", "local"}},
       {{"/usr/local/Pkg/@appstore", "Local"}},
       "method=getHDIcon&path=webman/3rdparty/Local/i_{0}.jpg&res=36",
       "local"},
      // Places that are not allowed.
      {"web folder itself",
       {{"/usr/korr/korrman/webman/i_36.png", "web"}},
       {},
       "method=getHDIcon&path=webman/i_{0}.png&res=36",
       "BLANK"},
      {"ordinary share",
       {{"/volume1/share/ui/i_48.png", "share"}},
       {{"/volume1/share/ui", "Share"}},
       "method=getHDIcon&path=webman/3rdparty/Share/i_{0}.png&res=48",
       "BLANK"},
      {"share folder named @appstore",
       {{"/volume1/share/@appstore/Pkg/i_48.png", "share"}},
       {{"/volume1/share/@appstore/Pkg", "Fake"}},
       "method=getHDIcon&path=webman/3rdparty/Fake/i_{0}.png&res=48",
       "BLANK"},
      {"no volume mounted",
       {{"/volume2/@appstore/Pkg/i_48.png", "v2"}},
       {{"/volume2/@appstore/Pkg", "V2"}},
       "method=getHDIcon&path=webman/3rdparty/V2/i_{0}.png&res=48",
       "BLANK"},
      {"dot dot out",
       {{"/etc/i_48.png", "etc"}},
       {},
       "method=getHDIcon&path=../../../etc/i_{0}.png&res=48",
       "BLANK"},
  };
  // Each case gets a fresh tree, so a file or link left by an earlier case cannot answer a later
  // one.
  for (const auto &c : cases) {
    // Failures inside the loop are reported with the case's name.
    SCOPED_TRACE(c.name);
    korr::testing::RemoveTree("/volume1/@appstore");
    korr::testing::RemoveTree("/volume1/share");
    korr::testing::RemoveTree("/volume2");
    korr::testing::RemoveTree("/usr/korr/korrman/webman");
    korr::testing::RemoveTree("/usr/korr/korrha");
    korr::testing::RemoveTree("/usr/local/Pkg");
    // /etc is not removed as a tree; only the file the "dot dot out" case writes is deleted.
    unlink("/etc/i_48.png");
    for (const auto &[path, content] : c.files)
      WriteFile(path, content);
    for (const auto &[target, name] : c.links)
      Link(target, name);
    // Worked example, "huge res": retina doubles 2147483647 to 4294967294, so i_4294967294.png is
    // sent, not i_256.png.
    EXPECT_EQ(Icon(c.query), c.sent);
  }
}

// A link named like an image in a share, leading to a package's private
// file of another type, is not sent.
TEST_F(Korrhdpack, LinkNamedAsImageToAPackageFileIsNotSent) {
  // A package file outside any image type; it must never come back as an icon body.
  WriteFile("/volume1/@appstore/Pkg/etc/secret.conf", "password=x\n");
  MakeDirs("/volume1/share");
  // The link's own name ends in .png while its target is a .conf file.
  ASSERT_EQ(symlink("/volume1/@appstore/Pkg/etc/secret.conf", "/volume1/share/x.png"), 0);
  Link("/volume1/share", "Share");
  // No res and no {0}: the path names one file directly, and its resolved target decides whether
  // it is sent.
  EXPECT_EQ(Icon("method=getHDIcon&path=webman/3rdparty/Share/x.png"), "BLANK");

  // The same link to a package image is sent: the file it resolves to.
  WriteFile("/volume1/@appstore/Pkg/ui/icon.png", "icon");
  // Same share, same kind of link, but the target is a .png inside the package's ui folder.
  ASSERT_EQ(symlink("/volume1/@appstore/Pkg/ui/icon.png", "/volume1/share/y.png"), 0);
  EXPECT_EQ(Icon("method=getHDIcon&path=webman/3rdparty/Share/y.png"), "icon");
}

}  // namespace
