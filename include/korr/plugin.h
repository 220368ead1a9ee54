/*
 * The plug-in runner and its hook protocol.
 *
 * Operations let outside programs take part in a change: every plug-in
 * installed for the operation's event ("/usr/libexec/<event>/" and then
 * "/usr/local/libexec/<event>/") that answers "--sdk-mod-ver" with the
 * module's protocol version is run with "--pre" before the change and
 * "--post" after it. A plug-in sees only PATH and one environment variable
 * per argument set on the handle; its standard streams are "/dev/null", its
 * working folder "/", and it leads a session of its own. PRE plug-ins run
 * at the same time and the action returns when all have ended; POST
 * plug-ins run detached and may outlive the operation. A plug-in's exit
 * status is not reported. When the runner runs as root, a plug-in that is
 * not owned by root or is writable by group or others is skipped (logged).
 *
 * Calling order: KLIBPluginSdkInit (or KLIBPluginInit), KLIBPluginSetArg for
 * each argument, KLIBPluginAction(PRE), the change, KLIBPluginSetArg of
 * "RESULT", KLIBPluginAction(POST), KLIBPluginExit.
 *
 * These functions leave the caller's SDK error code as it was on entry:
 * their own failures are only logged.
 */
#ifndef KORR_PLUGIN_H
#define KORR_PLUGIN_H

#include "korr/szhash.h"
#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KLIBPLUGIN_ACTION_PRE 4
#define KLIBPLUGIN_ACTION_POST 5

/* The environment of every plug-in run. */
#define KLIBPLUGIN_PATH \
  "/sbin:/bin:/usr/sbin:/usr/bin:/usr/korr/sbin:/usr/korr/bin:/usr/local/sbin:/usr/local/bin"

typedef struct _tag_klib_plugin_ {
  int isInit;        /* 1 once the plug-in list was built */
  KLIBSZLIST *pList; /* full paths of the accepted plug-ins, sorted byte-wise */
  KLIBSZHASH *pArgs; /* argument name to value text */
} KLIBPLUGIN;

/* The module's protocol version from the system's table, the default
 * folders. -1 for an unknown module or NULL arguments. */
int KLIBPluginSdkInit(const char *module, const char *event, KLIBPLUGIN **handle);
int KLIBPluginInit(const char *event, KLIBSZLIST *folders, int major, int minor,
                   KLIBPLUGIN **handle);
/* Adds the accepted plug-ins of event in folders to the handle's list. */
int KLIBPluginEnum(const char *event, KLIBSZLIST *folders, int major, int minor,
                   KLIBPLUGIN *handle);
int KLIBPluginSetArg(KLIBPLUGIN *handle, const char *name, const char *value);
int KLIBPluginSetArgInt(KLIBPLUGIN *handle, const char *name, int value);
int KLIBPluginIsInit(KLIBPLUGIN *handle);
/* type: KLIBPLUGIN_ACTION_PRE or _POST. A NULL or uninitialised handle does
 * nothing and returns 0. */
int KLIBPluginAction(KLIBPLUGIN *handle, int type);
void KLIBPluginExit(KLIBPLUGIN *handle);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLUGIN_H */
