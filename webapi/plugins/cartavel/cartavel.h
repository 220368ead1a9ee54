// The remote-mount web-API module KORR.Cartavel: the "KORR.Cartavel.VFS"
// APIs of protocols, server profiles, connections and the users' settings,
// each a thin layer over the remote-mount library. Every handler answers
// exactly once; no exception leaves a handler (a parameter of the wrong type
// answers 400, as a missing one does).
#ifndef KORR_WEBAPI_CARTAVEL_H
#define KORR_WEBAPI_CARTAVEL_H

#include <json/json.h>

#include "webapi/webapi.h"

#define KORR_WEBAPI_EXPORT __attribute__((visibility("default")))

extern "C" {
KORR_WEBAPI_EXPORT extern const APITableEntry gTable[];
KORR_WEBAPI_EXPORT void *GetAPITable();
KORR_WEBAPI_EXPORT const APIPermissionEntry *GetAPIPermissionTable();
}

// The web-API code of a library error number: 2 to 24 through the module's
// table, every other number 401.
int VFSErrorToCode(int error);
// The error detail: for library errors 20 and 24 an array holding the
// library's JSON account of the error, else null.
Json::Value VFSErrorDetail(int error);

void VFSProtocolList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSConnectionCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSConnectionDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSConnectionGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSConnectionList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSProfileCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSProfileDelete_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSProfileGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSProfileList_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSProfileSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSUserGet_v1(KORR::APIRequest *request, KORR::APIResponse *response);
void VFSUserSet_v1(KORR::APIRequest *request, KORR::APIResponse *response);

#endif  // KORR_WEBAPI_CARTAVEL_H
