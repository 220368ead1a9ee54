// Service settings in the configuration backup: one family of routines per
// service. Export copies the live settings into the store, Import writes
// the stored settings back onto the device, Query reads the stored rows into
// the service's settings record, Destory frees what a record owns, and a
// List renderer (KORR::Backup namespace) describes the stored settings as
// info nodes of the option tree.
//
// Settings rows live in "confbkp_config_tb" (key, value) under the
// service's key prefix; flags are "0" or "1", numbers decimal text. A
// record is zero-filled before use and owns its heap strings.
//
// Every stored text an import writes into a line-based file (itself or
// through a platform call) passes ConfBkpServiceTextValid first; a refused
// text fails that step.
//
// Results: 0 on success and -1 on failure unless a routine says otherwise.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SERVICE_H
#define KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "confbkp/confbkp.h"
#include "confbkp/option_tree.h"
#include "korr/domain.h"
#include "korr/szlist.h"
#include "platform/bandwidth.h"

// 1 when the text may be written as one value of a line-based file: no byte
// below 0x20 nor 0x7F, shorter than cbField bytes (with its NUL), and, when
// the file quotes the value, no '"' nor '\'. Else 0. NULL reads as "".
int ConfBkpServiceTextValid(const char *szText, size_t cbField, int quoted);

// True when a cut-off set left the service's run key half-written: on in
// the override layer (the set's first write) but no "pause" in the runtime
// layer (its second). A unit that booted has both for every service that is
// on; a restore that finds a service on sets its run key again when this
// holds.
bool ConfBkpRunKeyHalfSet(const char *szService);

// The frame of a service's import: the stored settings read into a
// zero-filled record (query), applied (apply, given the record), the record
// freed (destroy). apply's result, or -1 for a NULL handle or a failed query
// (both logged under szSource). A failed destroy is logged with
// szFreeFailure (source, line) when one is given; the result stays.
template <typename Info, typename Apply>
int ConfBkpServiceImport(_tag_korr_confbkp *pConfBkp, const char *szSource,
                         int (*query)(_tag_korr_confbkp *, Info *), const char *szQueryName,
                         int (*destroy)(Info *), const char *szFreeFailure, Apply apply) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", szSource, __LINE__);
    return -1;
  }
  Info info{};
  int ret = -1;
  if (query(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to %s!", szSource, __LINE__, szQueryName);
  } else {
    ret = apply(info);
  }
  if (destroy(&info) != 0 && szFreeFailure != nullptr) {
    confbkp_message(0, szFreeFailure, szSource, __LINE__);
  }
  return ret;
}

// A stored port number a service may listen on: 1 to 65535.
inline bool ConfBkpPortValid(int32_t port) {
  return port >= 1 && port <= 65535;
}

// ---- Apple file service ("afp") ---------------------------------------------------

struct ConfbkpAfpInfo {
  int32_t isEnableAFP;
  char *TimeMachineShare;  // "" or NULL: none
  int32_t isEnableBonjour;
  int32_t isEnableUmask;
};

int KORRConfbkpAFPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpAfpInfo *pInfo);
int KORRConfbkpAFPDestory(ConfbkpAfpInfo *pInfo);
int KORRConfbkpAFPExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpAFPImport(_tag_korr_confbkp *pConfBkp);

// ---- Windows file service ("cifs") ------------------------------------------------

struct ConfbkpCifsInfo {
  char Max_Protocol[32];
  int32_t Enable_Win_File_Service;
  char *WinsServer;
  int32_t Optimize_DB;
  int32_t Enable_Local_Master_Browser;
  int32_t Enable_Transfer_Log;
  KORR_SMB_ADV_CONF AdvConf;
};

// Fills a record the caller zeroed; a failure leaves it for Destory.
int KORRConfbkpCIFSQuery(_tag_korr_confbkp *pConfBkp, ConfbkpCifsInfo *pInfo);
int KORRConfbkpCIFSDestory(ConfbkpCifsInfo *pInfo);
int KORRConfbkpCIFSExport(_tag_korr_confbkp *pConfBkp);
// Runs every restore step; -1 when the store cannot be read or any step
// failed (the steps that worked stay applied).
int KORRConfbkpCIFSImport(_tag_korr_confbkp *pConfBkp);

// ---- application bandwidth ("app_bandwidth") --------------------------------------

struct ConfbkpBandwidthNode {
  KORR_BANDWIDTH_CONF conf;
  ConfbkpBandwidthNode *next;
};

// The limits of one user or group, newest protocol first (8, 4, 2, 1).
struct ConfbkpBandwidthInfo {
  char *name;
  ConfbkpBandwidthNode *first;
};

void BandwidthInfoListFree(ConfbkpBandwidthInfo *pInfo);
// The live limits of the user or group (isGroup) for protocols 1, 2, 4, 8.
int GetUserBandwidthInfo(int isGroup, const char *szName, ConfbkpBandwidthInfo *pInfo);
// The records to set for the stored user or group: four, one per protocol,
// on the id of the new name; a protocol without a stored row gets state 2
// and zero rates.
int UserBandwidthInfoQuery(int isGroup, _tag_korr_confbkp *pConfBkp, const char *szQueryName,
                           const char *szSetName, ConfbkpBandwidthInfo *pInfo);
int KORRConfbkpBandwidthImportItem(int isGroup, _tag_korr_confbkp *pConfBkp,
                                   const char *szQueryName, const char *szSetName);
int KORRConfbkpBandwidthExport(_tag_korr_confbkp *pConfBkp);
// -1 when any restored user or group failed; the others are still set.
int KORRConfbkpBandwidthImport(_tag_korr_confbkp *pConfBkp);

// ---- user quota ("volume_quota") ---------------------------------------------------

struct ConfbkpQuotaVol {
  int32_t volume;
  int32_t quota;
  ConfbkpQuotaVol *next;
};

struct ConfbkpQuotaInfo {
  char *user_name;
  ConfbkpQuotaVol *volumes;  // in the order of the rows
};

int KORRConfbkpQuotaExport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpQuotaQuery(_tag_korr_confbkp *pConfBkp, const char *szUserName,
                          ConfbkpQuotaInfo *pInfo);
// Frees the name and the volume list and clears both; 0, also for NULL.
int KORRConfbkpQuotaDestroy(ConfbkpQuotaInfo *pInfo);
int KORRConfbkpQuotaImport(_tag_korr_confbkp *pConfBkp);
int KORRConfbkpQuotaImportV3(_tag_korr_confbkp *pConfBkp, KLIBSZLIST *pUserList);
// The user-quota section of a version-1 settings file.
int KORRSysbkpUserQuotaImport(_tag_korr_confbkp *pConfBkp);
// One quota of the version-1 reader, kept below the volume's size.
int QuotaUserVolumeSet(_tag_korr_confbkp *pConfBkp, KORR_MOUNT_VOL_INFO *pVolumes,
                       const char *szUserName, long quota, int volume);

namespace KORR::Backup {
int KORRConfbkpAFPList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
int KORRConfbkpCIFSList(_tag_korr_confbkp *pConfBkp, ServiceNode &node);
}  // namespace KORR::Backup

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_SERVICE_CONFBKP_SERVICE_H
