/*
 * The platform SDK's switches for the unit's network services and for the
 * services of a type (the appliance's shared SDK libraries supply the real
 * ones). This stand-in keeps the state in files:
 * - "/run/platform/net_service/stopped": the mask of the network services
 *   stopped now, "%X\n" (no file: none). Action 1 adds the mask's bits,
 *   action 2 clears them.
 * - "/run/platform/service_type/<type>": the reasons a type of services is
 *   paused for, one a line (no file or no line: running). Pausing adds the
 *   reason once; resuming removes it.
 * Calls are logged and fail on demand (platform/call_log.h): "KLIBNetService"
 * (mask in hex, action), "KLIBServiceTypePauseByReason" and
 * "KLIBServiceTypeResumeByReason" (type, reason).
 */
#ifndef KORR_PLATFORM_NET_SERVICE_H
#define KORR_PLATFORM_NET_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_NET_SERVICE_STATE_FILE "/run/platform/net_service/stopped"
#define KORR_SERVICE_TYPE_STATE_DIR "/run/platform/service_type"

#define KLIB_NET_SERVICE_ACTION_STOP 1
#define KLIB_NET_SERVICE_ACTION_START 2
/* The type of the application services. */
#define KLIB_SERVICE_TYPE_APP 16

/* Stops (action 1) or starts (action 2) the network services of the mask.
 * The 16-byte result area (may be NULL) gets the mask changed, as four
 * 32-bit words {mask, action, 0, 0}. 0, or -1 for another action or a state
 * that cannot be written. */
int KLIBNetService(unsigned int mask, int action, void *pResult);
/* Pause or resume the services of a type for a reason: 0, or non-zero for a
 * bad argument or a state that cannot be written. */
int KLIBServiceTypePauseByReason(int type, const char *szReason);
int KLIBServiceTypeResumeByReason(int type, const char *szReason);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_NET_SERVICE_H */
