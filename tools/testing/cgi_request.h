// Test helpers of the CGI programs: a request run as the web server runs
// it (environment, body on standard input, reply on standard output), and
// the accounts and sessions the CGI library checks.
#ifndef KORR_TOOLS_TESTING_CGI_REQUEST_H
#define KORR_TOOLS_TESTING_CGI_REQUEST_H

#include <crypt.h>

#include <string>
#include <utility>
#include <vector>

#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/user.h"

namespace korr::testing {

struct CgiReply {
  int status = -1;      // the exit status
  std::string output;   // everything written
  std::string headers;  // up to the blank line
  std::string body;     // after it
};

struct CgiRequest {
  std::string query;  // QUERY_STRING
  std::string body;   // a POST of form data when not empty
  std::string cookie;
  std::vector<std::pair<std::string, std::string>> env;
};

inline CgiReply RunCgi(const std::string &program, const CgiRequest &request) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"QUERY_STRING", request.query},
      {"REQUEST_METHOD", request.body.empty() ? "GET" : "POST"}};
  if (!request.body.empty()) {
    env.emplace_back("CONTENT_TYPE", "application/x-www-form-urlencoded");
    env.emplace_back("CONTENT_LENGTH", std::to_string(request.body.size()));
  }
  if (!request.cookie.empty())
    env.emplace_back("HTTP_COOKIE", request.cookie);
  env.insert(env.end(), request.env.begin(), request.env.end());
  CgiReply reply;
  reply.output = RunOutput({program}, &reply.status, env, request.body);
  size_t end = reply.output.find("\r\n\r\n");
  if (end != std::string::npos) {
    reply.headers = reply.output.substr(0, end + 2);
    reply.body = reply.output.substr(end + 4);
  }
  return reply;
}

// Accounts with their passwords, as (name, password) pairs; the first is in
// the group "administrators", the others in "users". A name with "@" is a
// directory account, which the SDK looks up through the name service (the
// same files here).
inline void WriteAccounts(const std::vector<std::pair<std::string, std::string>> &accounts) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::string shadow = "root:*:19000:0:99999:7:::\n";
  unsigned uid = 1023;
  for (const auto &[name, password] : accounts) {
    ++uid;
    unsigned gid = uid == 1024 ? 101 : 100;
    passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::/home/" + name +
              ":/bin/sh\n";
    struct crypt_data work {};
    std::string hash = crypt_r(password.c_str(), "$6$testsalt", &work);
    shadow += name + ":" + hash + ":19000:0:99999:7:::\n";
  }
  WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  WriteFile("/etc/group", "root:x:0:\nusers:x:100:\nadministrators:x:101:\n");
  WriteFile("/etc/group_desc", "");
  WriteFile("/etc/korruser.conf", "");
  WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
  WriteFile("/etc/passwd", passwd);
  WriteFile("/etc/shadow", shadow, 0600);
  KORRUserDbRebuild();
  KORRUserSecretDbRebuild();
}

// A session of the web interface for `user`; the cookie that names it.
inline std::string OpenSession(const std::string &user, const std::string &id) {
  MakeDirs("/run/platform/cgi/sessions", 0700);
  WriteFile("/run/platform/cgi/sessions/" + id, "{\"user\":\"" + user + "\"}", 0600);
  return "id=" + id;
}

}  // namespace korr::testing

#endif  // KORR_TOOLS_TESTING_CGI_REQUEST_H
