/*
 * The platform SDK's high-availability state (the appliance's shared SDK
 * libraries supply the real function). This stand-in reads the state file
 * "/run/platform/ha/state": the unit is in safe mode while its first word
 * is "safemode".
 */
#ifndef KORR_PLATFORM_HA_H
#define KORR_PLATFORM_HA_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_HA_STATE_FILE "/run/platform/ha/state"

/* 1 in safe mode, else 0 (also when the state file is missing). */
int KORRHAIsSafemode(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_HA_H */
