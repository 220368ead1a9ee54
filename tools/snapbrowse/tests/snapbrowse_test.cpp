// snapbrowse run as the web server runs it (REMOTE_USER, a session, the
// request's parameters) on a share volume.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/share_volume_fixture.h"
#include "platform/call_log.h"

namespace {

using korr::testing::MakeDirs;
using korr::testing::WriteFile;
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except letters, digits, '/', '.', '-' and '_'. For example
// "#snapshot" becomes "%23snapshot"; hex holds "%XX" and its terminator.
std::string Encode(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Formats the time with ctime_r as the program does, so expected and answered texts match,
// trailing newline included.
std::string MTimeText(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  char text[32] = {};
  ctime_r(&st.st_mtime, text);
  return text;
}

// Sets both access and change time to when, on the path itself rather than a link's target.
void SetMTime(const std::string &path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class SnapbrowseTest : public korr::testing::ShareVolumeTest {
 protected:
  void SetUp() override {
    ShareVolumeTest::SetUp();
    // Stops here when the base fixture already failed fatally.
    if (HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(AddShare("docs"));
    WriteFile("/volume1/docs/report.txt", "v1");
  }

  // The reply envelope of one request.
  static Json::Value Call(const std::string &method, const Params &params,
                          const std::string &user = "alice") {
    // Every request carries the same session id; the user comes from REMOTE_USER.
    std::string query = "method=" + Encode(method) + "&_sid=session1";
    for (const auto &[name, value] : params)
      query += "&" + name + "=" + Encode(value);
    int status = -1;
    std::string out = korr::testing::RunOutput(
        {SNAPBROWSE_PROGRAM}, &status,
        {{"REMOTE_USER", user}, {"QUERY_STRING", query}, {"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(status, 0);
    // The body follows the blank line after the headers; with no blank line the empty text fails
    // to parse and the test fails.
    size_t body = out.find("\r\n\r\n");
    Json::Value envelope;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string text = body == std::string::npos ? "" : out.substr(body + 4);
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &envelope, &errors)) << out;
    return envelope;
  }

  // 0 for success, otherwise the error code from the envelope.
  static int Code(const Json::Value &envelope) {
    return envelope["success"].asBool() ? 0 : envelope["error"]["code"].asInt();
  }

  // One object per row, the row's two values under the keys first and second, in row order.
  static Json::Value Items(std::vector<std::pair<std::string, std::string>> rows, const char *first,
                           const char *second) {
    Json::Value items(Json::arrayValue);
    for (const auto &[a, b] : rows) {
      Json::Value item(Json::objectValue);
      item[first] = a;
      item[second] = b;
      items.append(item);
    }
    return items;
  }
};

TEST_F(SnapbrowseTest, ListsSnapshotsWithTheirDescriptionsWhateverTheMethodCase) {
  std::string described = Snapshot("docs");
  std::string plain = Snapshot("docs");
  ASSERT_TRUE(SetAttr("docs", described, "desc", "before the move"));
  Json::Value expected(Json::objectValue);
  // Expected in creation order; a snapshot without a description has an empty "desc".
  expected["items"] = Items({{described, "before the move"}, {plain, ""}}, "time", "desc");
  for (const char *method : {"list", "LIST"}) {
    Json::Value reply = Call(method, {{"path", "/docs"}, {"real_path", "/volume1/docs"}});
    ASSERT_EQ(Code(reply), 0) << method;
    EXPECT_EQ(reply["data"], expected) << method;
  }
  // The share's folder comes from its record: another subvolume as
  // "real_path" changes nothing.
  ASSERT_NO_FATAL_FAILURE(AddShare("other"));
  // "real_path" naming another share's folder still lists docs, because only its presence is
  // checked.
  Json::Value reply = Call("list", {{"path", "/docs"}, {"real_path", "/volume1/other"}});
  EXPECT_EQ(reply["data"], expected);
}

// "/nosuch" answers 407 rather than 400 because the privilege check runs before the share lookup.
// "/hidden" lets only bob read, so alice gets 407 too. "desc" on "/docs" fails because "docs" is
// not a snapshot name.
TEST_F(SnapbrowseTest, RequestsAnsweredWithAnError) {
  ASSERT_NO_FATAL_FAILURE(AddShare("hidden", {.read_list = "bob"}));
  MakeDirs("/volume1/other");
  std::string snapshot = Snapshot("docs");
  ASSERT_FALSE(snapshot.empty());
  struct Case {
    const char *method;
    Params params;
    int code;
  } cases[] = {
      {"open", {{"path", "/docs"}}, 101},
      {"list", {{"path", "/docs"}}, 400},
      {"list", {{"real_path", "/volume1/docs"}}, 400},
      {"list", {{"path", "/nosuch"}, {"real_path", "/volume1/docs"}}, 407},
      {"list", {{"path", "/hidden"}, {"real_path", "/volume1/hidden"}}, 407},
      {"desc", {}, 400},
      {"history", {}, 400},
      {"history", {{"path", "/hidden/x"}}, 407},
      {"history", {{"path", "/docs/#snapshot/" + snapshot + "/report.txt"}}, 400},
      // Only a listed snapshot's name is used.
      {"desc", {{"path", "/docs/#snapshot/.."}}, 400},
      {"desc", {{"path", "/docs/#snapshot/../x"}}, 400},
      {"desc", {{"path", "/docs"}}, 400},
      // Resolving outside the share is the file manager's refusal.
      {"history", {{"path", "/docs/../other/x"}}, 407},
  };
  for (const auto &c : cases) {
    Json::Value reply = Call(c.method, c.params);
    // Prints the whole reply when a code differs.
    EXPECT_EQ(Code(reply), c.code) << c.method << " " << Json::FastWriter().write(reply);
  }
}

// A plain folder and a share with browsing off both list an empty "items" array. History on the
// closed share is refused with 400.
TEST_F(SnapbrowseTest, ShareWithoutSnapshotsToBrowse) {
  ASSERT_NO_FATAL_FAILURE(AddShare("flat", {.subvolume = false}));
  ASSERT_NO_FATAL_FAILURE(AddShare("closed", {.browsing = false}));
  WriteFile("/volume1/closed/a.txt", "a");
  // The closed share does have a snapshot; browsing off is what hides it.
  ASSERT_FALSE(Snapshot("closed").empty());
  Json::Value empty(Json::objectValue);
  empty["items"] = Json::Value(Json::arrayValue);
  for (const char *share : {"flat", "closed"}) {
    Json::Value reply = Call("list", {{"path", std::string("/") + share},
                                      {"real_path", std::string("/volume1/") + share}});
    ASSERT_EQ(Code(reply), 0) << share;
    EXPECT_EQ(reply["data"], empty) << share;
  }
  EXPECT_EQ(Code(Call("history", {{"path", "/closed/a.txt"}})), 400);
}

// One snapshot with a description and one without, which gets an empty text.
TEST_F(SnapbrowseTest, DescribesOneSnapshot) {
  std::string snapshot = Snapshot("docs");
  std::string bare = Snapshot("docs");
  ASSERT_TRUE(SetAttr("docs", snapshot, "desc", "weekly"));
  Json::Value reply = Call("desc", {{"path", "/docs/#snapshot/" + snapshot}});
  ASSERT_EQ(Code(reply), 0);
  EXPECT_EQ(reply["data"]["desc"], "weekly");
  reply = Call("desc", {{"path", "/docs/#snapshot/" + bare}});
  ASSERT_EQ(Code(reply), 0);
  EXPECT_EQ(reply["data"]["desc"], "");
}

TEST_F(SnapbrowseTest, HistoryListsTheSnapshotsHoldingTheFile) {
  SetMTime("/volume1/docs/report.txt", 1700000000);
  std::string first = Snapshot("docs");
  WriteFile("/volume1/docs/report.txt", "v2");
  SetMTime("/volume1/docs/report.txt", 1710000000);
  std::string second = Snapshot("docs");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::string first_text = MTimeText("/volume1/docs/#snapshot/" + first + "/report.txt");
  // The answered mtime keeps ctime's trailing newline.
  ASSERT_EQ(first_text.back(), '\n');
  Json::Value reply = Call("history", {{"path", "/docs/report.txt"}});
  ASSERT_EQ(Code(reply), 0);
  Json::Value expected(Json::objectValue);
  expected["items"] =
      Items({{first_text, first},
             {MTimeText("/volume1/docs/#snapshot/" + second + "/report.txt"), second}},
            "mtime", "stime");
  EXPECT_EQ(reply["data"], expected);
  // The two copies have different times, so the order of the items can be checked.
  EXPECT_NE(expected["items"][0]["mtime"], expected["items"][1]["mtime"]);

  // A file in no snapshot, and one that no longer exists.
  WriteFile("/volume1/docs/new.txt", "n");
  // new.txt exists but lies in no snapshot, and gone.txt fails the first stat; both answer success
  // with null data.
  for (const char *path : {"/docs/new.txt", "/docs/gone.txt"}) {
    reply = Call("history", {{"path", path}});
    ASSERT_EQ(Code(reply), 0) << path;
    EXPECT_TRUE(reply["data"].isNull()) << path;
  }
}

// The snapshot keeps the folder at mode 0700, so the lookup as alice fails on that copy even after
// the live folder opens.
TEST_F(SnapbrowseTest, HistorySeesOnlyWhatTheUserMayReach) {
  MakeDirs("/volume1/docs/private", 0700);
  WriteFile("/volume1/docs/private/plan.txt", "secret");
  std::string snapshot = Snapshot("docs");
  ASSERT_FALSE(snapshot.empty());
  // Now the folder is open, but the snapshot kept it closed.
  ASSERT_EQ(chmod("/volume1/docs/private", 0755), 0);
  Json::Value reply = Call("history", {{"path", "/docs/private/plan.txt"}});
  ASSERT_EQ(Code(reply), 0);
  EXPECT_TRUE(reply["data"].isNull());
  reply = Call("history", {{"path", "/docs/report.txt"}});
  ASSERT_EQ(Code(reply), 0);
  // A file outside the closed folder is still found in the one snapshot.
  EXPECT_EQ(reply["data"]["items"].size(), 1u);
}

TEST_F(SnapbrowseTest, FailedSnapshotListingAnswers401) {
  ASSERT_FALSE(Snapshot("docs").empty());
  // The marker makes KORRShareSnapList fail, and both list and history then answer 401.
  WriteFile(korr::platform::FailMarkerPath("KORRShareSnapList"), "");
  EXPECT_EQ(Code(Call("list", {{"path", "/docs"}, {"real_path", "/volume1/docs"}})), 401);
  EXPECT_EQ(Code(Call("history", {{"path", "/docs/report.txt"}})), 401);
}

}  // namespace
