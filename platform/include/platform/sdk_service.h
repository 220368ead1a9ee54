/*
 * The platform SDK's service functions beyond ours: a service's display
 * name and support keys, read from its descriptor (korr/service.h) through
 * KLIBServicecfgStringValueGet, which refuses unsafe service names; and the
 * start and stop of the web hosting package. The appliance's shared SDK
 * libraries supply the real ones. The package's state is kept in
 * "/run/platform/spindel" ("running <language>" or "stopped"), and in the
 * run key of the service "spindel" when the unit has its descriptor. Calls are
 * logged and fail on demand as the other stand-ins (platform/call_log.h).
 */
#ifndef KORR_PLATFORM_SDK_SERVICE_H
#define KORR_PLATFORM_SDK_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_SPINDEL_STATE_FILE "/run/platform/spindel"

/* Copies the descriptor's "display_name" into the buffer (cut to it): 0, or
 * -1 when the name is refused, the descriptor cannot be read or has no
 * display name. */
int KLIBServicecfgDisplayNameGet(const char *szServ, char *szBuf, int cbBuf);
/* 1 when the service has a descriptor, else 0. */
int KLIBServiceIsSupport(const char *szServ);
/* 1 when the descriptor's "user_controllable" is exactly "yes", else 0. */
int KLIBServiceIsUserControllable(const char *szServ);
/* 1 when the descriptor's "support_one_click_enable" is exactly "yes". */
int KLIBServiceSupportOneClickEnable(const char *szServ);
/* Start the web hosting package in the language given, or stop it: 0, or -1
 * when the call fails. */
int KORRSpindelStart(const char *szLanguage);
int KORRSpindelStop(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_SERVICE_H */
