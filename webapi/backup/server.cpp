// "KORR.Backup.Server" list: the hosts the host-scan library has found on
// the local network, by name without regard to case, as servers a network
// backup can go to. Each request refreshes the scan; nothing is kept.
#include <syslog.h>

#include <memory>

#include "handler_start.h"
#include "klib_util.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "module.h"
#include "platform/hostscan.h"
#include "util.h"

namespace {

constexpr const char *kLogName = "server";

struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};

}  // namespace

void HostServerEnum_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  if (!HandlerStart(request, response, nullptr, true))
    return;
  // The library functions may grow (reallocate) both, so they are handed
  // over by address and taken back after each call.
  KLIBSZHASH *hash = KLIBCSzHashAlloc(512);
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  std::unique_ptr<KLIBSZHASH, HashFree> hash_owner(hash);
  std::unique_ptr<KLIBSZLIST, KlibListFree> list_owner(list);
  if (hash == nullptr || list == nullptr) {
    syslog(LOG_DEBUG, "%s:%d out of memory", kLogName, __LINE__);
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  // Sorted while still empty, so that the keys land in name order.
  KLIBCSzListSortItems(list, KLIBSZLIST_SORT_CASELESS);
  if (KORRFHOSTDumpHost() < 0) {
    syslog(LOG_DEBUG, "%s:%d KORRFHOSTDumpHost() failed!! korrerr=[0x%04X]", kLogName, __LINE__,
           KLIBCErrGet());
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  hash_owner.release();
  int found = KORRFHOSTGet2Hash(&hash);
  hash_owner.reset(hash);
  if (found < 0) {
    syslog(LOG_DEBUG, "%s:%d KORRFHOSTGet2Hash() failed!! korrerr=[0x%04X]", kLogName, __LINE__,
           KLIBCErrGet());
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  list_owner.release();
  int listed = KLIBCSzHashEnumKey(hash, &list);
  list_owner.reset(list);
  if (listed < 0) {
    syslog(LOG_DEBUG, "%s:%d KLIBCSzHashEnumKey() failed!! korrerr=[0x%04X]", kLogName, __LINE__,
           KLIBCErrGet());
    response->SetError(WEBAPI_BACKUP_ERR_PERMISSION);
    return;
  }
  Json::Value data(Json::objectValue);
  Json::Value &hosts = data["host_list"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < list->count; ++i) {
    const char *name = KLIBCSzListGet(list, i);
    const char *address = name != nullptr ? KLIBCSzHashGetValue(hash, name) : nullptr;
    if (name == nullptr || address == nullptr)
      continue;
    Json::Value host(Json::objectValue);
    host["host"] = name;
    host["ip"] = address;
    hosts.append(host);
  }
  response->SetSuccess(data);
}
