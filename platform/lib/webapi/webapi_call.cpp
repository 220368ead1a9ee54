// webapi-call: drives a web-API module from a shell, as the web-API host
// would for one request.
//
//   webapi-call MODULE.so API VERSION METHOD ['JSON params'] [--user NAME]
//               [--uid N] [--lang CODE] [--demo] [--output FILE] [--upload FILE]
//
// Loads the module, asks its GetAPITable for the table, checks that the
// login may call the API (its GetAPIPermissionTable: administrators only
// for an API it does not grant to users; else error 105), runs the handler
// of the matching row and prints the reply envelope as JSON on one line. A file
// reply goes to FILE (standard output without --output). --upload copies
// FILE into the host's upload folder, as an upload through the web server
// would arrive, and passes its new path as the parameter "bvs_file_tmp".
// Exit status: 0 for
// a success reply, 1 for an error reply, 2 when the call itself is wrong
// (bad arguments, an unknown user, parameters that are not one JSON object
// of valid UTF-8 nested at most 64 deep).
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "webapi/webapi.h"

namespace {

int Usage(const char *why) {
  fprintf(stderr,
          "webapi-call: %s\n"
          "usage: webapi-call MODULE.so API VERSION METHOD ['JSON params'] [--user NAME]\n"
          "                   [--uid N] [--lang CODE] [--demo] [--output FILE]\n"
          "                   [--upload FILE]\n",
          why);
  return 2;
}

bool ParseInt(const char *text, long min, long max, long *value) {
  char *end = nullptr;
  errno = 0;
  long parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max)
    return false;
  *value = parsed;
  return true;
}

struct Options {
  std::string module, api, method, params = "{}", user, lang = "enu", output, upload;
  long version = 0;
  long uid = -1;
  bool demo = false;
};

int ParseOptions(int argc, char **argv, Options *opt) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        Usage((std::string(name) + " needs a value").c_str());
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--demo") {
      opt->demo = true;
    } else if (arg == "--user" || arg == "--lang" || arg == "--output" || arg == "--uid" ||
               arg == "--upload") {
      const char *v = value(arg.c_str());
      if (v == nullptr)
        return 2;
      if (arg == "--user")
        opt->user = v;
      if (arg == "--lang")
        opt->lang = v;
      if (arg == "--output")
        opt->output = v;
      if (arg == "--upload")
        opt->upload = v;
      if (arg == "--uid" && !ParseInt(v, 0, INT_MAX, &opt->uid))
        return Usage("bad --uid");
    } else if (arg.rfind("--", 0) == 0) {
      return Usage(("unknown option " + arg).c_str());
    } else {
      switch (positional++) {
        case 0:
          opt->module = arg;
          break;
        case 1:
          opt->api = arg;
          break;
        case 2:
          if (!ParseInt(arg.c_str(), 1, INT_MAX, &opt->version))
            return Usage("bad VERSION");
          break;
        case 3:
          opt->method = arg;
          break;
        case 4:
          opt->params = arg;
          break;
        default:
          return Usage("too many arguments");
      }
    }
  }
  if (positional < 4)
    return Usage("MODULE, API, VERSION and METHOD are needed");
  return 0;
}

// The login: --user and --uid as given; a missing one is looked up from the
// other, and with neither the caller's own account is the login. A --user
// that names no account is refused, and uid 0 is root's alone.
bool FillLogin(Options *opt) {
  if (opt->user.empty()) {
    uid_t uid = opt->uid >= 0 ? static_cast<uid_t>(opt->uid) : getuid();
    struct passwd *pw = getpwuid(uid);
    opt->user = pw != nullptr ? pw->pw_name : std::to_string(uid);
    opt->uid = uid;
    return true;
  }
  if (opt->uid < 0) {
    struct passwd *pw = getpwnam(opt->user.c_str());
    if (pw == nullptr) {
      Usage(("unknown user " + opt->user).c_str());
      return false;
    }
    opt->uid = static_cast<long>(pw->pw_uid);
  }
  if (opt->uid == 0 && opt->user != "root") {
    Usage(("uid 0 is not " + opt->user).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  if (int rc = ParseOptions(argc, argv, &opt); rc != 0)
    return rc;
  if (!FillLogin(&opt))
    return 2;

  Json::Value params;
  std::string why;
  if (!korr::webapi::ParseParams(opt.params, &params, &why))
    return Usage(why.c_str());

  if (!opt.upload.empty()) {
    std::string stored;
    if (!korr::webapi::StoreUpload(opt.upload, &stored, &why))
      return Usage(why.c_str());
    params["bvs_file_tmp"] = stored;
  }

  // RTLD_NOW: a module with a missing symbol fails here, not in a handler.
  void *module = dlopen(opt.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "webapi-call: %s\n", dlerror());
    return 2;
  }
  using GetTable = void *(*)();
  auto get_table = reinterpret_cast<GetTable>(dlsym(module, "GetAPITable"));
  if (get_table == nullptr) {
    fprintf(stderr, "webapi-call: %s exports no GetAPITable\n", opt.module.c_str());
    return 2;
  }
  auto *table = static_cast<const APITableEntry *>(get_table());
  // Without a permission table every API is for administrators only.
  using GetPermissions = const APIPermissionEntry *(*)();
  auto get_permissions = reinterpret_cast<GetPermissions>(dlsym(module, "GetAPIPermissionTable"));
  const APIPermissionEntry *permissions = get_permissions != nullptr ? get_permissions() : nullptr;

  int output_fd = -1;
  if (!opt.output.empty()) {
    output_fd = open(opt.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output_fd < 0) {
      perror(opt.output.c_str());
      return 2;
    }
    KORR::APIDownload::SetOutputDescriptor(output_fd);
  }

  KORR::APIRequest request(opt.api, static_cast<int>(opt.version), opt.method, params);
  request.SetLogin(opt.user, static_cast<uid_t>(opt.uid));
  request.SetUILanguage(opt.lang);
  request.SetDemoMode(opt.demo);
  KORR::APIResponse response;
  // As the web server does, before the module sees the request.
  if (korr::webapi::MayCall(permissions, request))
    korr::webapi::Dispatch(table, request, response);
  else
    response.SetError(korr::webapi::kErrPermission);

  if (response.AnswerCount() > 1) {
    fprintf(stderr, "webapi-call: the handler answered %d times; the first answer stands\n",
            response.AnswerCount());
  }
  if (response.OutputEnabled()) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::cout << Json::writeString(writer, response.Envelope()) << std::endl;
  }
  if (output_fd >= 0)
    close(output_fd);
  response.RunCallback();
  return !response.OutputEnabled() || response.Succeeded() ? 0 : 1;
}
