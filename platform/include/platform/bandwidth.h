// The bandwidth calls of the platform's SDK (the appliance supplies the real
// ones): the limits of one user or group for one protocol, and the global
// limit of a protocol.
//
// Protocol ids: 1 the file manager, 2 WebDAV, 4 FTP, 8 rsync. The stand-ins
// keep the limits of a user or group in "/usr/korr/etc/bandwidth/user_<uid>.conf"
// or "group_<gid>.conf" and the global limits in "global.conf" of that
// folder: key="value" lines "<protocol>_<field>", written whole through a
// synced copy. A protocol without lines reads as state 0, rates 0 and an
// empty plan (no limit).
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_BANDWIDTH_H
#define KORR_PLATFORM_BANDWIDTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_BANDWIDTH_DIR "/usr/korr/etc/bandwidth"

#define KORR_BANDWIDTH_KIND_USER 1
#define KORR_BANDWIDTH_KIND_GROUP 2

/* The limits of one user or group for one protocol. */
typedef struct _tag_korr_bandwidth_conf_ {
  uint32_t id; /* uid or gid */
  int32_t reserved1;
  int32_t state; /* 0: no limit; the other values are the platform's */
  int32_t protocol;
  int32_t kind; /* KORR_BANDWIDTH_KIND_... */
  int32_t reserved2;
  uint64_t upload_rate;
  uint64_t download_rate;
  uint64_t reserved3;
  uint64_t upload_rate2;
  uint64_t download_rate2;
  uint64_t reserved4;
  char schedule_plan[256];
} KORR_BANDWIDTH_CONF;

/* The global limit of one protocol. */
typedef struct _tag_korr_bandwidth_global_conf_ {
  int32_t protocol;
  int32_t enabled;
  int32_t reserved[4];
  char plan[256];
} KORR_BANDWIDTH_GLOBAL_CONF;

/* Fills the record (kind, id and protocol included); -1 (0x0D00) for a bad
 * kind or protocol or a missing record, -1 when the file cannot be read. */
int KORRBandwidthConfGetByID(int kind, uint32_t id, int protocol, KORR_BANDWIDTH_CONF *pConf);
/* Applies the record's state, rates and plan to the user or group it names
 * by kind and id (which must exist); -1 (0x0D00) for a bad kind or
 * protocol, an unknown id or a plan holding a line break, -1 when the file
 * cannot be written. */
int KORRBandwidthConfSetByID(const KORR_BANDWIDTH_CONF *pConf);
/* The global limit of the protocol; -1 as KORRBandwidthConfGetByID. */
int KORRBandwidthGlobalConfGet(int protocol, KORR_BANDWIDTH_GLOBAL_CONF *pConf);
/* Sets the global limit of the record's protocol; -1 as
 * KORRBandwidthConfSetByID. */
int KORRBandwidthGlobalConfSet(const KORR_BANDWIDTH_GLOBAL_CONF *pConf);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_BANDWIDTH_H */
