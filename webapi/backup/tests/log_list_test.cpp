// The backup log list: filters, sorting, paging and counters over the two
// logs' exports, one exported line per entry, and the temporary export
// files (private, never a planted link, removed after each request).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "handler_call.h"
#include "korr/eventlog.h"
#include "korr/testing/sandbox.h"
#include "module.h"
#include "platform/call_log.h"
#include "platform/log_store.h"

namespace {

using backup_testing::Call;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

constexpr char kBackupLog[] = KORR_LOG_STORE_DIR "/backup";
constexpr char kNetworkLog[] = KORR_LOG_STORE_DIR "/netbackup";

std::string Line(const std::string &level, const std::string &time, const std::string &user,
                 const std::string &event) {
  return level + "\tbkp\t" + time + "\tnas\t" + user + "\t" + event + "\n";
}

// The names of the page's entries ("user:event"), in order.
std::vector<std::string> Page(const Json::Value &data) {
  std::vector<std::string> names;
  for (const Json::Value &entry : data["log_list"])
    names.push_back(entry["user"].asString() + ":" + entry["event"].asString());
  return names;
}

std::vector<std::string> TmpExports() {
  std::vector<std::string> found;
  for (const std::string &name : ListDir("/tmp")) {
    if (name.rfind("korrlog", 0) == 0)
      found.push_back(name);
  }
  return found;
}

class LogListTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile(kBackupLog,
              Line("1", "2026/03/01 10:00:00", "alice", "Backup task [daily] started.") +
                  Line("3", "2026/03/02 10:00:00", "bob", "Backup task [daily] failed.") +
                  Line("2", "2026/03/03 10:00:00", "Ärger", "Low space on volume."));
    WriteFile(kNetworkLog, Line("1", "2026/03/01 12:00:00", "carol", "Network backup started.") +
                               Line("x", "2026/03/04 09:00:00", "dave", "Unknown\tlevel\ttext."));
  }
  static Json::Value List(const std::string &params) {
    auto reply = Call(LogList_v1, params);
    EXPECT_TRUE(reply.success) << params << " " << reply.code;
    return reply.data;
  }
};

TEST_F(LogListTest, EntriesOfBothLogsWithTheirFieldsAndCounters) {
  Json::Value data = List(R"({"offset":0,"limit":-1,"sort_by":"time","sort_dir":"ASC"})");
  ASSERT_EQ(data["log_list"].size(), 5u);
  EXPECT_EQ(data["total"], 5);
  EXPECT_EQ(data["offset"].asInt64(), 5);
  EXPECT_EQ(data["info_count"], 3);
  EXPECT_EQ(data["warn_count"], 1);
  EXPECT_EQ(data["error_count"], 1);
  const Json::Value &first = data["log_list"][0];
  EXPECT_EQ(first["event"], "Backup task [daily] started.");
  EXPECT_EQ(first["user"], "alice");
  EXPECT_EQ(first["time"], "2026/03/01 10:00:00");
  EXPECT_EQ(first["log_type"], "bkplog");
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(data["log_list"][1]["log_type"], "netbkplog");
  EXPECT_EQ(data["log_list"][2]["level"], "err");
  // The event keeps its tabs; a level that is no number is information.
  EXPECT_EQ(data["log_list"][4]["event"], "Unknown\tlevel\ttext.");
  EXPECT_EQ(data["log_list"][4]["level"], "info");
  // Every export went to a private file that is gone again.
  EXPECT_TRUE(TmpExports().empty());
}

TEST_F(LogListTest, FiltersSortingAndPaging) {
  const std::string all = R"("offset":0,"limit":-1,)";
  const struct {
    std::string params;
    std::vector<std::string> page;
    int total;
  } kCases[] = {
      // Sorting: only "ASC" is ascending; the default is time, descending.
      {R"({"offset":0,"limit":2})",
       {"dave:Unknown\tlevel\ttext.", "Ärger:Low space on volume."},
       5},
      {R"({"offset":0,"limit":1,"sort_dir":"asc"})", {"dave:Unknown\tlevel\ttext."}, 5},
      {R"({"offset":0,"limit":2,"sort_by":"user","sort_dir":"ASC"})",
       {"alice:Backup task [daily] started.", "bob:Backup task [daily] failed."},
       5},
      // Keyword: event or user, without regard to case, also beyond ASCII.
      {"{" + all + R"("filter_keyword":"DAILY","sort_dir":"ASC"})",
       {"alice:Backup task [daily] started.", "bob:Backup task [daily] failed."},
       2},
      {"{" + all + R"("filter_keyword":"CAROL"})", {"carol:Network backup started."}, 1},
      {"{" + all + R"("filter_keyword":"ärg"})", {"Ärger:Low space on volume."}, 1},
      {R"({"offset":4,"limit":-1,"filter_keyword":null,"filter_level":null})",
       {"alice:Backup task [daily] started."},
       5},
      // Level: the entry's level text must occur in the filter.
      {"{" + all + R"("filter_level":"3"})", {"bob:Backup task [daily] failed."}, 1},
      {"{" + all + R"("filter_level":"23","sort_dir":"ASC"})",
       {"bob:Backup task [daily] failed.", "Ärger:Low space on volume."},
       2},
      {"{" + all + R"("filter_level":"7"})", {}, 0},
      // Paging: limit 0, an offset past the end.
      {R"({"offset":1,"limit":0})", {}, 5},
      {R"({"offset":9,"limit":3})", {}, 5},
      // offset + limit past 2^31 still pages from the offset (64-bit sums).
      {R"({"offset":3,"limit":2147483647})",
       {"carol:Network backup started.", "alice:Backup task [daily] started."},
       5},
  };
  for (const auto &c : kCases) {
    Json::Value data = List(c.params);
    EXPECT_EQ(Page(data), c.page) << c.params;
    EXPECT_EQ(data["total"], c.total) << c.params;
  }
  Json::Value data = List(R"({"offset":9,"limit":3})");
  EXPECT_EQ(data["offset"].asInt64(), 9);
  // "13" keeps levels 1 and 3; a level "x" occurs in no filter.
  data = List(R"({"offset":0,"limit":1,"filter_level":"13"})");
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["info_count"], 2);
  EXPECT_EQ(data["error_count"], 1);
  EXPECT_EQ(data["warn_count"], 0);
  EXPECT_EQ(data["log_list"].size(), 1u);
}

TEST_F(LogListTest, TimeBoundsAreInclusive) {
  const time_t from = 1767225600;  // any two instants; texts in local time
  const std::string from_text = KORRLogConvertTime1(from);
  const std::string to_text = KORRLogConvertTime1(from + 3600);
  WriteFile(kBackupLog, Line("1", from_text, "a", "at from") + Line("1", to_text, "b", "at to") +
                            Line("1", KORRLogConvertTime1(from - 1), "c", "before") +
                            Line("1", KORRLogConvertTime1(from + 3601), "d", "after"));
  unlink(kNetworkLog);
  const std::string bounds = R"({"offset":0,"limit":-1,"sort_dir":"ASC","filter_date_from":)" +
                             std::to_string(from) + R"(,"filter_date_to":)" +
                             std::to_string(from + 3600) + "}";
  EXPECT_EQ(Page(List(bounds)), (std::vector<std::string>{"a:at from", "b:at to"}));
  EXPECT_EQ(List(R"({"offset":0,"limit":-1,"filter_date_from":)" + std::to_string(from + 1) +
                 "}")["total"],
            2);
}

TEST_F(LogListTest, LinesAreSplitAtTabsAsTheExportWritesThem) {
  SyslogListener syslog;
  // A 5000-byte event whose tail looks like a line of its own: one entry.
  const std::string head = Line("1", "2026/03/01 10:00:00", "alice", "");
  std::string event(4095 - (head.size() - 1), 'e');
  event += "3\tbkp\t2030/01/01 00:00:00\tnas\tmallory\tforged entry";
  event += std::string(5000 - event.size(), 'f');
  WriteFile(kBackupLog, Line("1", "2026/03/01 10:00:00", "alice", event) +
                            "1\tbkp\t2026/03/02 10:00:00\tnas\t\tempty user\n" + "2\tbkp\tshort\n");
  unlink(kNetworkLog);
  Json::Value data = List(R"({"offset":0,"limit":-1,"sort_dir":"ASC"})");
  ASSERT_EQ(data["total"], 2);
  EXPECT_EQ(data["log_list"][0]["event"], event);
  EXPECT_EQ(data["error_count"], 0);
  // An empty user field moves the event text into "user".
  EXPECT_EQ(data["log_list"][1]["user"], "empty user");
  EXPECT_EQ(data["log_list"][1]["event"], "");
  EXPECT_TRUE(syslog.Contains("Wrong log: 2"));
  EXPECT_EQ(List(R"({"offset":0,"limit":-1,"filter_keyword":"mallory"})")["total"], 1);
}

TEST_F(LogListTest, BothLogsAreExportedWhenEitherExists) {
  unlink(kBackupLog);
  Json::Value data = List(R"({"offset":0,"limit":-1})");
  EXPECT_EQ(data["total"], 2);
  const std::string calls = ReadFile(korr::platform::CallLogPath("KORRLogGet1"));
  EXPECT_EQ(calls.rfind("5\t/tmp/korrlog", 0), 0u) << calls;
  EXPECT_NE(calls.find("\n7\t/tmp/korrlog"), std::string::npos) << calls;

  unlink(kNetworkLog);
  data = List(R"({"offset":0,"limit":-1})");
  EXPECT_EQ(
      korr::platform::JsonText(data),
      R"({"error_count":0,"info_count":0,"log_list":[],"offset":0,"total":0,"warn_count":0})");

  // A failed export adds nothing and is no error.
  WriteFile(kBackupLog, Line("1", "2026/03/01 10:00:00", "alice", "x"));
  WriteFile(korr::platform::FailMarkerPath("KORRLogGet1"), "");
  EXPECT_EQ(List(R"({"offset":0,"limit":-1})")["total"], 0);
  EXPECT_TRUE(TmpExports().empty());
}

TEST_F(LogListTest, ParametersAreCheckedFirst) {
  // The answer names no parameter: the log says which one was missing or bad.
  const struct {
    const char *params;
    const char *logged;
  } kBad[] = {
      {"{}", "required parameter [offset] is missing"},
      {R"({"limit":-1})", "required parameter [offset] is missing"},
      {R"({"offset":0})", "required parameter [limit] is missing"},
      {R"({"offset":-1,"limit":-1})", "parameter [offset] is not valid"},
      {R"({"offset":"0","limit":-1})", "parameter [offset] is not valid"},
      {R"({"offset":"a","limit":10})", "parameter [offset] is not valid"},
      {R"({"offset":0,"limit":1.5})", "parameter [limit] is not valid"},
      {R"({"offset":0,"limit":4294967296})", "parameter [limit] is not valid"},
      {R"({"offset":0,"limit":-1,"sort_dir":1})", "parameter [sort_dir] is not valid"},
      {R"({"offset":0,"limit":-1,"sort_by":[]})", "parameter [sort_by] is not valid"},
      {R"({"offset":0,"limit":-1,"filter_keyword":{}})", "parameter [filter_keyword] is not valid"},
      {R"({"offset":0,"limit":-1,"filter_level":3})", "parameter [filter_level] is not valid"},
      {R"({"offset":0,"limit":-1,"filter_date_from":"2026"})",
       "parameter [filter_date_from] is not valid"},
      {R"({"offset":0,"limit":-1,"filter_date_to":1e3})",
       "parameter [filter_date_to] is not valid"},
  };
  SyslogListener log;
  for (const auto &c : kBad) {
    const size_t before = log.Records().size();
    EXPECT_EQ(Call(LogList_v1, c.params).code, 4400) << c.params;
    const std::vector<std::string> records = log.Records();
    // One line that says why.
    ASSERT_EQ(records.size(), before + 1) << c.params;
    EXPECT_NE(records.back().find(c.logged), std::string::npos)
        << c.params << ": " << records.back();
  }
  EXPECT_FALSE(PathExists(korr::platform::CallLogPath("KORRLogGet1")));
  // Demo mode changes nothing here.
  EXPECT_TRUE(Call(LogList_v1, R"({"offset":0,"limit":-1})", true).success);
}

TEST_F(LogListTest, ExportsGoToPrivateFilesAndNeverThroughALink) {
  // The temporary name: a new 0600 file with the prefix.
  char name[4096];
  ASSERT_EQ(KLIBCFileITmpName("/tmp/korrlog", name, sizeof(name)), 0);
  struct stat status {};
  ASSERT_EQ(lstat(name, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(std::string(name).rfind("/tmp/korrlog", 0), 0u);
  EXPECT_EQ(std::string(name).size(), strlen("/tmp/korrlog") + 6);

  // The export refuses a link and a file with a second name.
  WriteFile("/tmp/victim", "keep\n");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/korrlog-link"), 0);
  EXPECT_EQ(KORRLogGet1(KORR_LOG_TYPE_BACKUP, "/tmp/korrlog-link", "enu"), -1);
  ASSERT_EQ(link("/tmp/victim", "/tmp/korrlog-hard"), 0);
  EXPECT_EQ(KORRLogGet1(KORR_LOG_TYPE_BACKUP, "/tmp/korrlog-hard", "enu"), -1);
  EXPECT_EQ(ReadFile("/tmp/victim"), "keep\n");
  EXPECT_EQ(KORRLogGet1(KORR_LOG_TYPE_BACKUP, name, "enu"), 3);
  EXPECT_EQ(ReadFile(name), ReadFile(kBackupLog));
  unlink(name);

  // A link planted at the prefix itself is never written through.
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/korrlog"), 0);
  EXPECT_EQ(List(R"({"offset":0,"limit":-1})")["total"], 5);
  EXPECT_EQ(ReadFile("/tmp/victim"), "keep\n");
  std::vector<std::string> left = TmpExports();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"korrlog", "korrlog-hard", "korrlog-link"}));
}

}  // namespace
