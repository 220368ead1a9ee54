// Requests to a web-API module in tests: in process as the host runs them
// (the callback kept until the call ends), or end to end through
// webapi-call, which loads the module as the host does.
#ifndef KORR_WEBAPI_PLUGINS_TESTING_MODULE_CALL_H
#define KORR_WEBAPI_PLUGINS_TESTING_MODULE_CALL_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "korr/testing/run_output.h"
#include "webapi/webapi.h"

namespace module_testing {

inline Json::Value Parse(const std::string &text) {
  Json::Value value;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
  EXPECT_TRUE(parser->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << "\n"
      << text;
  return value;
}

inline std::string Compact(const Json::Value &value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// One request as the host runs it against a table.
class HostCall {
 public:
  HostCall(const APITableEntry *table, const std::string &api, const std::string &method,
           const std::string &params)
      : request_(api, 1, method, Parse(params)) {
    korr::webapi::Dispatch(table, request_, response_);
  }
  // A host always runs the callback once the reply is out.
  ~HostCall() { response_.RunCallback(); }
  std::string Text() const { return Compact(response_.Envelope()); }
  Json::Value Envelope() const { return response_.Envelope(); }
  int AnswerCount() const { return response_.AnswerCount(); }
  void RunCallback() { response_.RunCallback(); }

 private:
  KORR::APIRequest request_;
  KORR::APIResponse response_;
};

// webapi-call on a module: its exit status and the reply envelope.
struct CallResult {
  int status;
  Json::Value reply;
};

// The command line of one request: `extra` holds further options of
// webapi-call ("--uid", "1027", "--demo", ...).
inline std::vector<std::string> WebApiCallArgv(const std::string &module, const std::string &api,
                                               const std::string &method, const std::string &params,
                                               const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv{KORR_WEBAPI_CALL, module, api, "1", method, params};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

inline CallResult WebApiCall(const std::string &module, const std::string &api,
                             const std::string &method, const std::string &params,
                             const std::vector<std::string> &extra = {}) {
  int status = -1;
  std::string out =
      korr::testing::RunOutput(WebApiCallArgv(module, api, method, params, extra), &status);
  return {status, Parse(out)};
}

}  // namespace module_testing

#endif  // KORR_WEBAPI_PLUGINS_TESTING_MODULE_CALL_H
