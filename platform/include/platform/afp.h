// The Apple file service calls of the platform's SDK (the appliance supplies
// the real ones): the Time Machine share and the service switch.
//
// The stand-ins keep both in "/usr/korr/etc/afp.conf" (key="value" lines:
// "enabled" "yes" or "no", "time_machine" the share's name, "" for none).
//
// Each function logs its call and fails the way the real one can when its
// failure marker is set (platform/call_log.h), with the name of the function
// as the marker's name.
#ifndef KORR_PLATFORM_AFP_H
#define KORR_PLATFORM_AFP_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_AFP_CONF "/usr/korr/etc/afp.conf"

/* The name of the Time Machine share ("" when none) into the buffer; 0, or
 * -1 when the file cannot be read or the name does not fit. */
int KORRAFPTimeMachineGet(char *szBuf, int cbBuf);
/* Switches the service and sets its Time Machine share (NULL or "": none);
 * the last argument is not read. 0, or -1 (0x0D00) for a share name with a
 * byte below 0x20, 0x7F, '"' or '\' or of 492 bytes or more, or when the
 * file cannot be written. */
int KORRUISetAFP(int blEnable, const char *szShare, int reserved);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_AFP_H */
