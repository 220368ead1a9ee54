// A web-API module for the host's tests, with a permission table.
#include <cstdio>

#include <unistd.h>

#include "platform/proc_fork.h"
#include "webapi/webapi.h"

namespace {

void Echo(KORR::APIRequest *request, KORR::APIResponse *response) {
  Json::Value data(Json::objectValue);
  data["echo"] = request->GetParam("text", "none");
  data["all"] = request->GetParam("");
  response->SetSuccess(data);
}

void Fail(KORR::APIRequest *, KORR::APIResponse *response) {
  Json::Value detail(Json::objectValue);
  detail["why"] = "asked to";
  response->SetError(4401, detail);
  response->SetSuccess();  // a second answer is dropped
}

void Change(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (request->IsDemoMode()) {
    response->SetError(116);
    return;
  }
  response->SetSuccess();
}

void Login(KORR::APIRequest *request, KORR::APIResponse *response) {
  Json::Value data(Json::objectValue);
  data["user"] = request->GetLoginUserName();
  data["uid"] = static_cast<Json::UInt>(request->GetLoginUID());
  data["lang"] = request->GetUILanguage();
  response->SetSuccess(data);
}

void File(KORR::APIRequest *request, KORR::APIResponse *response) {
  KORR::APIDownload download;
  download.SetMimeType("text/plain");
  download.SetHeader("content-disposition", "attachment; filename=a.txt");
  download.SetXSendFileDisabled();
  if (!download.Output(request->GetParam("path", "").asString())) {
    response->SetError(4401);
    return;
  }
  response->SetEnableOutput(false);
}

void Silent(KORR::APIRequest *, KORR::APIResponse *) {}

// Forks a worker that waits until descriptor "gate" reaches its end, points
// its standard output at descriptor "out" and returns into the host with an
// answer of its own, as a background worker does.
void Fork(KORR::APIRequest *request, KORR::APIResponse *response) {
  pid_t pid = KLIBCProcFork();
  if (pid < 0) {
    response->SetError(4401);
    return;
  }
  if (pid > 0) {
    Json::Value data(Json::objectValue);
    data["pid"] = pid;
    response->SetSuccess(data);
    return;
  }
  char byte;
  while (read(request->GetParam("gate", -1).asInt(), &byte, 1) > 0) {
  }
  dup2(request->GetParam("out", -1).asInt(), STDOUT_FILENO);
  response->SetError(4401);
}

}  // namespace

extern "C" {
const APITableEntry gTable[] = {
    {"KORR.Test", 1, "echo", Echo},     {"KORR.Test", 1, "fail", Fail},
    {"KORR.Test", 1, "change", Change}, {"KORR.Test", 1, "login", Login},
    {"KORR.Test", 2, "file", File},     {"KORR.Test", 1, "silent", Silent},
    {"KORR.Test", 1, "fork", Fork},     {nullptr, 0, nullptr, nullptr},
};
void *GetAPITable() {
  return const_cast<APITableEntry *>(gTable);
}
// "login" answers the caller's own login: every user may call it.
const APIPermissionEntry gPermissions[] = {
    {"KORR.Test", "login", kAPIGrantUser},
    {"KORR.Test", "echo", kAPIGrantAdministrators},
    {nullptr, nullptr, 0},
};
const APIPermissionEntry *GetAPIPermissionTable() {
  return gPermissions;
}
}
