// The user-operation hooks: their plug-in answers, the work of each on a
// fixture database or a fake package tool, and a run through the SDK's
// plug-in runner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korr/plugin.h"
#include "korr/szlist.h"
#include "korr/testing/sandbox.h"
#include "userhooks.h"

namespace {

using korr::testing::ExpectInChild;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::PlaceProgram;
using korr::testing::SandboxTest;
namespace hooks = korr::userhooks;

// These are the same paths the hooks open, and each fixture creates its database here before the
// work runs.
constexpr const char *kSharingDb = "/usr/korr/etc/pellivar/fbsharing.db";
constexpr const char *kSocialDb = "/usr/korr/etc/pellivar/socialaccountinfo.db";

// Holds an exit code, or -1 when the program did not exit normally, together with everything it
// wrote to standard output.
struct ProgramRun {
  int status;
  std::string output;
};

// Runs argv (argv[0] is the program), its standard output captured.
ProgramRun RunProgram(std::vector<std::string> args) {
  // Close-on-exec keeps the pipe's spare ends out of the executed program; dup2 onto fd 1 does not
  // copy the flag, so standard output survives execv.
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path, as Hook and the sqlite3 path
    // give.
    execv(argv[0], argv.data());
    // Reached only when execv fails, and 127 marks that; _exit skips the test process's exit
    // handlers and the buffered output that fork duplicated.
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file.
  close(out[1]);
  ProgramRun run{-1, {}};
  char buffer[4096];
  ssize_t n;
  // Reads until every holder of the write end has closed it. A --post run therefore also waits for
  // the hook's detached work child, which inherits standard output.
  while ((n = read(out[0], buffer, sizeof buffer)) > 0)
    run.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as -1, the same as any run that did not exit normally.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Debian's sqlite3 on a database file; its output.
std::string Sqlite(const std::string &db, const std::string &sql) {
  // The sqlite3 shell takes the SQL as its last argument and creates the database file when it is
  // absent; a non-zero status fails the test with the SQL shown.
  ProgramRun run = RunProgram({"/usr/bin/sqlite3", db, sql});
  EXPECT_EQ(run.status, 0) << sql;
  return run.output;
}

// A parse failure is recorded as a test failure showing the text, and a null value is returned.
Json::Value Parse(const std::string &text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The items of a change, as the user management sets them.
struct Item {
  const char *result;
  const char *uid;
  const char *name;
  const char *origin;
};

// Numbers the items from 1, as the hooks read them. Unsetting for nullptr keeps a value from an
// earlier call from being seen as present.
void SetItems(const std::vector<Item> &items) {
  setenv("NITEMS", std::to_string(items.size()).c_str(), 1);
  for (size_t i = 0; i < items.size(); ++i) {
    auto set = [&](const char *prefix, const char *value) {
      std::string name = prefix + std::to_string(i + 1);
      if (value != nullptr)
        setenv(name.c_str(), value, 1);
      else
        unsetenv(name.c_str());
    };
    set("USER_OP_RESULT_", items[i].result);
    set("UID_", items[i].uid);
    set("USER_NAME_", items[i].name);
    set("ORIGIN_USER_NAME_", items[i].origin);
  }
}

// Gives the built hook as a full path, which is what RunProgram and PlaceProgram are given.
std::string Hook(const std::string &name) {
  return std::string(USERHOOKS_DIR) + "/" + name;
}

struct HookProgram {
  const char *program, *module;
};

// Pairs each program with the --name answer it must give, which is the module named in its main.
const HookProgram kHookPrograms[] = {{"linkshare_onadd", "Pellivar"},
                                     {"socialacct_ondelete", "KorrSocialAccount"},
                                     {"mgmtclient_onadd", "NRVClient"}};

// gtest calls this to name a parameter in failure messages; it prints the program rather than the
// struct's bytes.
void PrintTo(const HookProgram &hook, std::ostream *out) {
  *out << hook.program;
}

// Each hook program is a test of its own.
class HookAnswers : public SandboxTest, public ::testing::WithParamInterface<HookProgram> {};

// Only argv[1] is looked at, so "--vendor --name" answers the vendor. Only the hyphenated
// spellings match, and case counts. An unknown option still exits 0, while no option exits 255.
// --post writes nothing here because the work runs in a detached child.
TEST_P(HookAnswers, EachOptionOfEachHookByteForByte) {
  const HookProgram &p = GetParam();
  std::string usage =
      std::string("Usage: ") + p.program + " --sdk_mod_ver|--name|--pkg_ver|--vendor|--pre|--post";
  const struct {
    std::vector<std::string> args;
    std::string output;
    int status;
  } cases[] = {
      {{"--sdk-mod-ver"}, "1.0", 0},
      {{"--name"}, p.module, 0},
      {{"--pkg-ver"}, "1.0", 0},
      {{"--vendor"}, "Korrinth Inc.", 0},
      {{"--pre"}, "null", 0},
      {{"--post"}, "", 0},
      {{"--sdk-mod-verx"}, usage, 0},
      {{"--NAME"}, usage, 0},
      {{"--sdk_mod_ver"}, usage, 0},
      {{"--vendor", "--name"}, "Korrinth Inc.", 0},
      {{}, usage, 255},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{Hook(p.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunProgram(argv);
    // Failure messages label a case by its first argument alone.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.output, c.output) << p.program << " " << shown;
    EXPECT_EQ(run.status, c.status) << p.program << " " << shown;
  }
}

// Names each instance after its program, e.g.
// Hooks/HookAnswers.EachOptionOfEachHookByteForByte/linkshare_onadd.
INSTANTIATE_TEST_SUITE_P(Hooks, HookAnswers, ::testing::ValuesIn(kHookPrograms),
                         [](const ::testing::TestParamInfo<HookProgram> &info) {
                           return std::string(info.param.program);
                         });

// A backslash is left alone because the literal escapes only by doubling the single quote, so a
// quote in the input can never end the literal early.
TEST(SqlLiteral, QuotesAreDoubledAndNothingElseChanges) {
  const struct {
    const char *text, *literal;
  } cases[] = {
      {"", "''"},
      {"alice", "'alice'"},
      {"o'neil", "'o''neil'"},
      {"''", "''''''"},
      {"1' OR '1'='1", "'1'' OR ''1''=''1'"},
      {R"([{"name":"o'neil"}] \' ;)", R"('[{"name":"o''neil"}] \'' ;')"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hooks::SqlLiteral(c.text), c.literal) << c.text;
}

class LinkShareTest : public SandboxTest {
 protected:
  // The table is built through SqlLiteral, so ids and lists with quotes, such as it's, are stored
  // as written; rows_ is already set when SetUp runs.
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc/pellivar");
    std::string sql = "CREATE TABLE sharingLinks(linkID TEXT, sharing_list TEXT);";
    for (const auto &[id, list] : rows_)
      sql += "INSERT INTO sharingLinks VALUES(" + hooks::SqlLiteral(id) + "," +
             hooks::SqlLiteral(list) + ");";
    Sqlite(kSharingDb, sql);
  }
  // Link id to the stored text, as sqlite3 reads it back.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> stored;
    std::istringstream lines(
        Sqlite(kSharingDb, "SELECT linkID || char(9) || sharing_list FROM sharingLinks;"));
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      stored[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return stored;
  }
  // The names of a stored link's "KXM" list.
  std::vector<std::string> Names(const std::string &text) {
    // The KXM value is itself a JSON string holding an array, so it is parsed twice.
    Json::Value inner = Parse(Parse(text)["KXM"].asString());
    std::vector<std::string> names;
    for (const auto &entry : inner)
      names.push_back(entry["name"].asString());
    return names;
  }

  // There is one row per case. renamed matches by old name and keeps its other keys and fields;
  // already matches by new name; nomatch and nokxm match nothing; it's puts a quote in both id and
  // name; empty is skipped before parsing.
  const std::map<std::string, std::string> rows_ = {
      {"renamed",
       R"({ "KXM" : "[ {\"name\":\"alice\", \"perm\":\"rw\"}, {\"name\":\"carol\"} ]", "other" : 1 })"},
      {"already", R"({ "KXM" : "[ {\"name\":\"bob\"} ]" })"},
      {"nomatch", R"({ "KXM" : "[ {\"name\":\"dave\"} ]" })"},
      {"nokxm", R"({ "Other" : "[ {\"name\":\"alice\"} ]" })"},
      {"it's", R"({ "KXM" : "[ {\"name\":\"o'neil\"}, {\"name\":\"alice\"} ]" })"},
      {"empty", ""},
  };
};

TEST_F(LinkShareTest, RenamesEntriesAndWritesOnlyChangedLinks) {
  ExpectInChild([] {
    // Items 1 and 2 rename alice and o'neil. Item 3 fails with 0x0001 and item 4 lacks a UID, so
    // carol and dave keep their names. Trace: it's holds [o'neil, alice], which becomes [o'brien,
    // bob].
    SetItems({{"0x0000", "1001", "bob", "alice"},
              {"0x0000", "1002", "o'brien", "o'neil"},
              {"0x0001", "1003", "zed", "carol"},
              {"0x0000", nullptr, "yves", "dave"}});
    EXPECT_TRUE(hooks::LinkShareWork());
  });
  auto stored = Stored();
  // Equal counts show that no link was added or removed by the updates.
  ASSERT_EQ(stored.size(), rows_.size());
  EXPECT_EQ(Names(stored["renamed"]), (std::vector<std::string>{"bob", "carol"}));
  Json::Value renamed = Parse(stored["renamed"]);
  // Keys beside KXM, and fields beside name, survive the rewrite.
  EXPECT_EQ(renamed["other"].asInt(), 1);
  EXPECT_EQ(Parse(renamed["KXM"].asString())[0]["perm"].asString(), "rw");
  EXPECT_EQ(Names(stored["it's"]), (std::vector<std::string>{"o'brien", "bob"}));
  // A name already the new one still counts as a change: rewritten, same value.
  EXPECT_NE(stored["already"], rows_.at("already"));
  EXPECT_EQ(Names(stored["already"]), (std::vector<std::string>{"bob"}));
  // Untouched links keep their text byte for byte.
  EXPECT_EQ(stored["nomatch"], rows_.at("nomatch"));
  EXPECT_EQ(stored["nokxm"], rows_.at("nokxm"));
  EXPECT_EQ(stored["empty"], "");
}

// With no items nothing can match, so UpdateLink writes no link.
TEST_F(LinkShareTest, NoItemsChangesNothing) {
  ExpectInChild([] {
    SetItems({});
    EXPECT_TRUE(hooks::LinkShareWork());
  });
  auto stored = Stored();
  for (const auto &[id, list] : rows_)
    EXPECT_EQ(stored[id], list) << id;
}

TEST_F(LinkShareTest, MissingItemCountFailsAndMissingDatabaseIsNoWork) {
  ExpectInChild([] {
    // The database exists here, so the missing count is reached and fails. Once the file is
    // removed, the existence check returns first and NITEMS is never read.
    unsetenv("NITEMS");
    EXPECT_FALSE(hooks::LinkShareWork());
    unlink(kSharingDb);
    EXPECT_TRUE(hooks::LinkShareWork());
  });
}

class SocialAcctTest : public SandboxTest {
 protected:
  // uid 1001 has two rows, so the test shows that every row of a handled uid goes; it's checks a
  // quoted uid.
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs("/usr/korr/etc/pellivar");
    Sqlite(kSocialDb,
           "CREATE TABLE socialAccountInfo(uid TEXT, account TEXT);"
           "INSERT INTO socialAccountInfo VALUES('1001','a'),('1001','b'),('1002','c'),"
           "('it''s','d'),('1004','e');");
  }
};

TEST_F(SocialAcctTest, DeletesExactlyTheRowsOfHandledUids) {
  ExpectInChild([] {
    // 1001 and it's are handled, while 1002's item failed with 0x0001. The last uid is passed as
    // one quoted literal, so it matches no row rather than every row. What is left is 1002|c and
    // 1004|e.
    SetItems({{"0x0000", "1001", "x", nullptr},
              {"0x0001", "1002", "y", nullptr},
              {"0x0000", "it's", "z", nullptr},
              {"0x0000", "1' OR '1'='1", "w", nullptr}});
    EXPECT_TRUE(hooks::SocialAcctWork());
  });
  // ORDER BY account fixes the row order, and sqlite3 separates columns with | by default.
  EXPECT_EQ(Sqlite(kSocialDb, "SELECT uid, account FROM socialAccountInfo ORDER BY account;"),
            "1002|c\n1004|e\n");
}

TEST_F(SocialAcctTest, NoItemsChangesNothing) {
  ExpectInChild([] {
    SetItems({});
    EXPECT_TRUE(hooks::SocialAcctWork());
  });
  // All five fixture rows remain.
  EXPECT_EQ(Sqlite(kSocialDb, "SELECT count(*) FROM socialAccountInfo;"), "5\n");
}

using MgmtClientTest = SandboxTest;

TEST_F(MgmtClientTest, RunsThePackageToolForTheServiceAccountOnly) {
  FakeProgram korrpkg("/usr/korr/bin/korrpkg");
  ExpectInChild([] {
    // The name check ignores case, so items 1 and 2 run the tool. Item 3 failed and items 4 and 5
    // have other names, leaving two calls.
    SetItems({{"0x0000", "1", "KorrinthNRV", nullptr},
              {"0x0000", "2", "korrinthnrv", nullptr},
              {"0x0001", "3", "KorrinthNRV", nullptr},
              {"0x0000", "4", "KorrinthNRVx", nullptr},
              {"0x0000", "5", "alice", nullptr}});
    EXPECT_TRUE(hooks::MgmtClientWork());
  });
  auto calls = korrpkg.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto &call : calls)
    EXPECT_EQ(call.argv, (std::vector<std::string>{"/usr/korr/bin/korrpkg", "setnrvapp"}));

  // Reset drops the recorded calls, so the second part sees only its own.
  korrpkg.Reset();
  ExpectInChild([] {
    SetItems({});
    EXPECT_TRUE(hooks::MgmtClientWork());
    // MgmtClientWork has no database check, so the missing count is its first failure.
    unsetenv("NITEMS");
    EXPECT_FALSE(hooks::MgmtClientWork());
  });
  EXPECT_TRUE(korrpkg.Calls().empty());
}

// The runner's POST plug-ins run detached; this process becomes the reaper
// of the orphaned work child and waits until every descendant has ended
// (bounded by an alarm).
void RunPostAndWait(const std::string &event, const std::vector<Item> &items) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  KLIBSZLIST *folders = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  KLIBCSzListPush(&folders, "/usr/libexec");
  KLIBPLUGIN *handle = nullptr;
  // Looks for the event's plug-ins under /usr/libexec. The test expects exactly the one program it
  // placed under /usr/libexec/<event>.
  ASSERT_EQ(KLIBPluginInit(event.c_str(), folders, 1, 0, &handle), 0);
  KLIBCSzListFree(folders);
  ASSERT_EQ(handle->pList->count, 1);
  // The arguments carry the names the work functions read from the environment, with items
  // numbered from 1 as SetItems does.
  KLIBPluginSetArgInt(handle, "NITEMS", static_cast<int>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    std::string n = std::to_string(i + 1);
    KLIBPluginSetArg(handle, ("USER_OP_RESULT_" + n).c_str(), items[i].result);
    KLIBPluginSetArg(handle, ("UID_" + n).c_str(), items[i].uid);
    KLIBPluginSetArg(handle, ("USER_NAME_" + n).c_str(), items[i].name);
    KLIBPluginSetArg(handle, ("ORIGIN_USER_NAME_" + n).c_str(), items[i].origin);
  }
  // Bounds the wait: unless SIGALRM is handled, its default action ends this process after 60
  // seconds, and alarm(0) cancels it once all have ended.
  alarm(60);
  EXPECT_EQ(KLIBPluginAction(handle, KLIBPLUGIN_ACTION_POST), 0);
  KLIBPluginExit(handle);
  int status;
  // Reaps each child, including orphans handed over by the subreaper setting, and retries after
  // EINTR. The loop ends when waitpid fails for another reason, which should be ECHILD, meaning
  // none are left.
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  EXPECT_EQ(errno, ECHILD);
  alarm(0);
}

TEST_F(LinkShareTest, RunsThroughThePluginRunner) {
  PlaceProgram("/usr/libexec/user_rename/linkshare_onadd", Hook("linkshare_onadd"));
  // Only alice becomes bob; carol keeps her name because no item names her.
  ExpectInChild([] { RunPostAndWait("user_rename", {{"0x0000", "1001", "bob", "alice"}}); });
  EXPECT_EQ(Names(Stored()["renamed"]), (std::vector<std::string>{"bob", "carol"}));
}

TEST_F(SocialAcctTest, RunsThroughThePluginRunner) {
  PlaceProgram("/usr/libexec/user_del/socialacct_ondelete", Hook("socialacct_ondelete"));
  ExpectInChild([] { RunPostAndWait("user_del", {{"0x0000", "1001", "x", "x"}}); });
  // Both rows of uid 1001 are gone once every descendant has ended.
  EXPECT_EQ(Sqlite(kSocialDb, "SELECT count(*) FROM socialAccountInfo WHERE uid='1001';"), "0\n");
}

TEST_F(MgmtClientTest, RunsThroughThePluginRunner) {
  FakeProgram korrpkg("/usr/korr/bin/korrpkg");
  PlaceProgram("/usr/libexec/user_add/mgmtclient_onadd", Hook("mgmtclient_onadd"));
  ExpectInChild([] { RunPostAndWait("user_add", {{"0x0000", "9", "KorrinthNRV", "x"}}); });
  // One item named KorrinthNRV gives exactly one call.
  EXPECT_EQ(korrpkg.Calls().size(), 1u);
}

}  // namespace
