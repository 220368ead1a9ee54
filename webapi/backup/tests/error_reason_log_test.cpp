// Error replies of the data-backup handlers carry only a code: each one
// writes a line to the system log that names its reason.
#include <string>
#include <vector>

#include "handler_call.h"
#include "korr/testing/sandbox.h"
#include "module.h"

namespace {

using backup_testing::Call;
using backup_testing::Handler;
using korr::testing::SyslogListener;

// Adds nothing to the sandbox base, so every handler call below runs inside the sandbox that
// SandboxTest sets up for each test.
class ErrorReasonLogTest : public korr::testing::SandboxTest {};

// Each case feeds one handler a request that must fail early, then checks two things: the error
// code in the reply, and that exactly one new system-log line carries the expected reason text.
TEST_F(ErrorReasonLogTest, EveryEarlyErrorReplyLogsItsReason) {
  // One row per early failure; the table is walked in order against a single log listener.
  const struct {
    // Used only to label failure messages, since several rows share a handler.
    const char *name;
    // Called in process through Call, which builds the request the way the host would.
    Handler handler;
    // JSON text that Call parses; a parse failure is itself reported by Parse.
    const char *params;
    // Passed to the request's demo switch; only the two rows expecting 116 set it.
    bool demo;
    // Compared with reply.code, which Call sets to 0 when the response succeeded, so a handler
    // that unexpectedly succeeds fails this check.
    int code;
    // A fragment searched for inside the logged line, not the whole line; rows such as "[offset,
    // limit" give only the start of a parameter list.
    const char *logged;
  } kCases[] = {
      // A missing required parameter, also where no demo test follows.
      {"summary", VersionSummary_v1, "{}", false, 4400,
       "required parameter [target_id] is missing"},
      {"list_folder", VersionListFolder_v1, R"({"version_id":"1","path":"/","offset":0})", false,
       4400, "required parameter [limit] is missing"},
      {"version delete", VersionDelete_v1, R"({"repo_id":1,"target_id":"t"})", false, 4400,
       "required parameter [version_id_list] is missing"},
      {"bucket list", S3BucketList_v1, R"({"key":"k"})", false, 4400,
       "required parameter [secret] is missing"},
      {"network list", NetworkConnectList_v1, R"({"dest":"h","account":"a","pwd":"p"})", false,
       4400, "required parameter [connect_list] is missing"},
      {"task data get", DataTaskGet_v1, "{}", false, 4400,
       "required parameter [task_id] is missing"},
      // Demo mode.
      {"task backup demo", TaskBackup_v1, R"({"task_id":1})", true, 116, "refused in demo mode"},
      {"version delete demo", VersionDelete_v1,
       R"({"repo_id":1,"target_id":"t","version_id_list":["1"]})", true, 116,
       "refused in demo mode"},
      // A parameter of the wrong type or out of range.
      {"task list", TaskList_v1, R"({"offset":"0"})", false, 4400, "[offset, limit"},
      {"task delete", TaskDelete_v1, R"({"task_id_list":[1,"x"]})", false, 4400,
       "parameter [task_id_list] is not valid"},
      {"task backup", TaskBackup_v1, R"({"task_id":0})", false, 4400,
       "parameter [task_id] is not valid"},
      {"task cancel", TaskCancel_v1, R"({"task_id":"1"})", false, 4400,
       "parameter [task_id] is not valid"},
      {"data create", DataTaskCreate_v1, R"({"name":"n","repo_id":0})", false, 4400,
       "parameter [repo_id or name] is not valid"},
      {"data set", DataTaskSet_v1, R"({"task_id":-1})", false, 4400,
       "parameter [task_id] is not valid"},
      {"repo list", RepoList_v1, R"({"limit":[]})", false, 4400, "[sort_by, sort_direction"},
      {"repo get", RepositoryGet_v1, "{}", false, 4400, "nor a repository description given"},
      {"repo get id", RepositoryGet_v1, R"({"repo_id":0})", false, 4400,
       "parameter [repo_id] is not valid"},
      {"repo set", RepositorySet_v1, R"({"repo_id":"1"})", false, 4400,
       "parameter [repo_id] is not valid"},
      {"repo create", RepositoryCreate_v1,
       R"({"transfer_type":"local","target_type":"share","name":1})", false, 4400,
       "parameter [name] is not valid"},
      {"repo delete", RepoDelete_v1, R"({"repo_id_list":"1"})", false, 4400,
       "[repo_id_list or remove_repo_data] is not valid"},
      {"repo find", RepositoryFind_v1, R"({"connect_list":{}})", false, 4400,
       "parameter [connect_list] is not valid"},
      {"repo permission", RepositoryPermissionCheck_v1, R"({"repo_id":1,"repo_action":3})", false,
       4400, "[repo_id or repo_action] is not valid"},
      {"repo privileged list", RepositoryPrivilegedUserList_v1,
       R"({"repo_id":1,"privileged_user":"yes","type":"local"})", false, 4400,
       "[repo_id or privileged_user] is not valid"},
      {"repo privileged add", RepositoryPrivilegedUserAdd_v1, R"({"repo_id":1,"user_id":7})", false,
       4400, "parameter [user_id] is not valid"},
      {"target create", TargetCreate_v1, R"({"repo_id":"1","name":"n","source":"s"})", false, 4400,
       "parameter [repo_id] is not valid"},
      {"target space", TargetSpaceGet_v1, R"({"repo_id":1,"target_id":2})", false, 4400,
       "parameter [repo_id or target_id] is not valid"},
      {"version list", VersionList_v2, R"({"limit":"9"})", false, 4400, "[offset, limit"},
      {"summary type", VersionSummary_v1, R"({"target_id":1})", false, 4400,
       "parameter [target_id] is not valid"},
      {"version delete ids", VersionDelete_v1,
       R"({"repo_id":1,"target_id":"t","version_id_list":[1]})", false, 4400,
       "[repo_id, target_id or version_id_list] is not valid"},
      {"list_folder type", VersionListFolder_v1,
       R"({"version_id":1,"path":"/","offset":0,"limit":1})", false, 4400,
       "parameter [version_id or path] is not valid"},
      {"restore status", RestoreStatus_v1, R"({"restore_id":"1"})", false, 4400,
       "parameter [restore_id] is not valid"},
      {"bucket create", S3BucketCreate_v1,
       R"({"key":"k","secret":"s","transfer_type":"t","bucket":1})", false, 4400,
       "[key, secret, region, bucket or transfer_type] is not valid"},
      {"network list array", NetworkConnectList_v1,
       R"({"dest":"h","account":"a","pwd":"p","connect_list":1})", false, 4400,
       "parameter [connect_list] is not valid"},
      // What is named is not there.
      {"task data get none", DataTaskGet_v1, R"({"task_id":99})", false, 4401,
       "task [99]: load failed"},
      {"task delete none", TaskDelete_v1, R"({"task_id_list":[99]})", false, 4401,
       "task [99]: load failed"},
      {"repo get none", RepositoryGet_v1, R"({"repo_id":99})", false, 4401,
       "repository [99]: load failed"},
      {"data create none", DataTaskCreate_v1, R"({"name":"n","repo_id":99})", false, 4433,
       "repository [99]: load failed"},
      {"relink", TaskRelink_v1, R"({"repo_id":1,"target_id":"t"})", false, 103,
       "relink is not supported"},
  };
  // Created once, before the loop, so records from earlier cases stay in it; each case counts only
  // what its own call adds.
  SyslogListener log;
  for (const auto &c : kCases) {
    // For example, if 3 records exist here and the call logs one, records holds 4 afterwards and
    // added holds just the 4th.
    const size_t before = log.Records().size();
    // Uses Call's defaults of uid 0 and user "admin", and Call itself expects exactly one answer
    // from the handler.
    auto reply = Call(c.handler, c.params, c.demo);
    // EXPECT rather than ASSERT, so a wrong code still lets the log checks for this case run.
    EXPECT_EQ(reply.code, c.code) << c.name;
    const std::vector<std::string> records = log.Records();
    // The cast turns the unsigned count into a signed iterator offset before it is added to
    // begin().
    std::vector<std::string> added(records.begin() + static_cast<long>(before), records.end());
    // One line that says why, and no second one for the same reply.
    ASSERT_EQ(added.size(), 1u) << c.name;
    // Printing the added line on failure shows the reason the handler actually logged when it
    // differs from the expected fragment.
    EXPECT_NE(added[0].find(c.logged), std::string::npos) << c.name << ": " << added[0];
  }
}

}  // namespace
