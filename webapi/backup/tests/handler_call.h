// Calls a handler of the backup module in process, as the host does: one
// request, one response, the answer checked to be given exactly once.
#ifndef KORR_WEBAPI_BACKUP_TESTS_HANDLER_CALL_H
#define KORR_WEBAPI_BACKUP_TESTS_HANDLER_CALL_H

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "platform/json_store.h"
#include "webapi/webapi.h"

namespace backup_testing {

using Handler = void (*)(KORR::APIRequest *, KORR::APIResponse *);

struct Reply {
  bool success = false;
  int code = 0;
  Json::Value data;
};

inline Json::Value Parse(const std::string &text) {
  Json::Value value;
  EXPECT_TRUE(korr::platform::ParseJson(text, &value)) << text;
  return value;
}

inline Reply Call(Handler handler, const std::string &params, bool demo = false, uid_t uid = 0,
                  const std::string &user = "admin") {
  KORR::APIRequest request("KORR.Backup", 1, "x", Parse(params));
  request.SetLogin(user, uid);
  request.SetDemoMode(demo);
  KORR::APIResponse response;
  handler(&request, &response);
  EXPECT_EQ(response.AnswerCount(), 1) << params;
  Reply reply;
  reply.success = response.Succeeded();
  reply.code = reply.success ? 0 : response.ErrorCode();
  reply.data = response.Data();
  return reply;
}

}  // namespace backup_testing

#endif  // KORR_WEBAPI_BACKUP_TESTS_HANDLER_CALL_H
