// The share snapshot tool: command handlers and the operations the volume
// hooks and the start-up check use.
//
// A handler takes (argument count, argument vector) with the vector starting
// at its own name, and returns 0 on success, -1 on failure, 255 after a help
// text; the process exits with that value.
#ifndef KORR_TOOLS_KORRSHARESNAP_H
#define KORR_TOOLS_KORRSHARESNAP_H

#include "korr/volumetab.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds (bBind non-zero) or unbinds the snapshot folders of every share with
 * snapshot browsing on that lies on a Btrfs volume of the list. 0 once every
 * share was visited; -1 when the shares cannot be listed. */
int KORRShareSnapSnapshotDirHandler(KORR_MOUNT_VOL_INFO *pVolumes, int bBind);
/* Deletes the subvolumes left in "<volume>/@deleted_subvol" of each Btrfs
 * volume of the list and removes that folder. 0, or -1 when its list cannot
 * be allocated. */
int KORRShareSnapSubVolClean(KORR_MOUNT_VOL_INFO *pVolumes);

#ifdef __cplusplus
}

namespace korr::sharesnap {

using Handler = int (*)(int argc, char **argv);
struct Action {
  const char *name;
  Handler handler;
};

// The command tables; each ends with a row whose name is NULL.
extern const Action MainActions[];
extern const Action AttrActions[];
extern const Action MiscActions[];
extern const Action SchedActions[];

// Runs the row of `table` named argv[0]; its help when there is none.
int RunAction(const Action *table, int argc, char **argv);
// The program name printed by the main help.
void SetProgramName(const char *name);

int HelpMain(int argc, char **argv);
int HelpAttr(int argc, char **argv);
int HelpMisc(int argc, char **argv);
int HelpSched(int argc, char **argv);

int ActCreate(int argc, char **argv);
int ActDelete(int argc, char **argv);
int ActRestore(int argc, char **argv);
int ActClone(int argc, char **argv);
int ActList(int argc, char **argv);
int ActBind(int argc, char **argv);
int ActUnbind(int argc, char **argv);
int ActAttr(int argc, char **argv);
int ActAttrSet(int argc, char **argv);
int ActAttrGet(int argc, char **argv);
int ActAttrDelete(int argc, char **argv);
int ActAttrList(int argc, char **argv);
int ActSched(int argc, char **argv);
int ActSchedTaskRun(int argc, char **argv);
int ActSchedTaskRemove(int argc, char **argv);
int ActMisc(int argc, char **argv);
int ActMiscBootCheck(int argc, char **argv);
int ActMiscVolume(int argc, char **argv);

}  // namespace korr::sharesnap
#endif

#endif /* KORR_TOOLS_KORRSHARESNAP_H */
