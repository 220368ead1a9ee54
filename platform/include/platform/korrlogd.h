/*
 * KORRKorrlogd of the platform's SDK (the appliance supplies the real one):
 * makes the system log daemon read its settings again. This stand-in counts
 * the refreshes in "/run/platform/korrlogd/refreshes" ("%d\n"). Call log and
 * failure marker: "KORRKorrlogd" (the argument).
 */
#ifndef KORR_PLATFORM_KORRLOGD_H
#define KORR_PLATFORM_KORRLOGD_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_KORRLOGD_STATE_FILE "/run/platform/korrlogd/refreshes"

/* Argument 0: refresh the settings. 0, or negative for another argument or
 * a state that cannot be written. */
int KORRKorrlogd(int action);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_KORRLOGD_H */
