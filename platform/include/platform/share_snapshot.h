/*
 * The platform SDK's share snapshots (the appliance supplies the real
 * functions).
 *
 * A share's snapshots are read-only copies of its folder at
 * SHARE/#snapshot/NAME. On Btrfs the share's folder is a subvolume and a
 * snapshot a read-only Btrfs snapshot of it; on another file system the
 * folder counts as a subvolume when it is recorded as one, and a snapshot is
 * a copy whose top folder is made read-only. Names are UTC time stamps
 * "YYYY.MM.DD-hh.mm.ss" (with "-NN" added when that second is taken), so
 * byte order is age order, oldest first.
 *
 * The bookkeeping lives in small files under "/usr/korr/etc/share_snapshot/"
 * (all readable by every user, written by root under
 * "/tmp/share_snapshot.lock", a fixed name of base/fixed_tmp.h):
 *   snapshots/<share>.conf  one section per snapshot: "hide" (true/false)
 *                           and the attributes as "attr.<name>" keys;
 *   shares.conf             one section per share: "browsing" (yes: snapshot
 *                           browsing on) and "bound" (yes: snapshot folder
 *                           bound);
 *   subvolumes              the folders that count as subvolumes off Btrfs,
 *                           one "<path>=1" line each.
 * The file system is asked only for the data.
 *
 * Snapshot and attribute names become paths or keys only as bare names: no
 * "/", no control character, not "." or "..", and for attributes no "=".
 * Negative results are failures, with the SDK error code recorded.
 */
#ifndef KORR_PLATFORM_SHARE_SNAPSHOT_H
#define KORR_PLATFORM_SHARE_SNAPSHOT_H

#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "platform/mresult.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The share keeps as many snapshots as "maxsharesnapshots" allows. */
#define KORR_SHARE_SNAP_ERR_LIMIT 0x1500

/* ---- snapshots ------------------------------------------------------------ */

/* Makes a snapshot of the share (hidden when blHide) and copies its name into
 * szName. -1 with 0x1500 when the share holds "maxsharesnapshots" snapshots
 * (256 when the key is absent), 0x0100 when the name does not fit, 0x2A00
 * when the share's folder is no subvolume or the copy fails. */
int KORRShareSnapCreate(KORRSHARE *pShare, char *szName, int cbName, int blHide);
/* Deletes the listed snapshots; each item's code goes into *ppResult (when
 * given) in list order. Every name must be one of the share's snapshots,
 * else nothing is deleted. 0 when all were deleted, else -1. */
int KORRShareSnapDelete(KORRSHARE *pShare, KLIBSZLIST *pNames, KLIBCMRESULT **ppResult);
/* Pushes the names of the share's snapshots, oldest first, onto *ppList:
 * all of them (szAttr NULL), those having the attribute (szValue NULL) or
 * those whose attribute equals szValue ("hide" reads the hidden flag).
 * The count, or -1. */
int KORRShareSnapList(KORRSHARE *pShare, const char *szAttr, const char *szValue,
                      KLIBSZLIST **ppList);
/* Replaces the share's content (all but "#snapshot") by the snapshot's. */
int KORRShareSnapRestore(KORRSHARE *pShare, const char *szSnapshot);

/* ---- attributes ----------------------------------------------------------- */

/* 0 and the value (-1 with 0x2000 when the snapshot has no such attribute,
 * 0x0100 when it does not fit). */
int KORRShareSnapAttrGet(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr,
                         char *szValue, int cbValue);
int KORRShareSnapAttrSet(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr,
                         const char *szValue);
int KORRShareSnapAttrDelete(KORRSHARE *pShare, const char *szSnapshot, const char *szAttr);
/* Sets every attribute of the snapshot (not "hide") in *ppHash. */
int KORRShareSnapAttrList(KORRSHARE *pShare, const char *szSnapshot, KLIBSZHASH **ppHash);

/* ---- snapshot folder and browsing ----------------------------------------- */

/* *pStatus 1 when snapshot browsing is on for the share, else 0; -1 when the
 * setting cannot be read. */
int KLIBShareSnapshotBrowsingStatusGet(KORRSHARE *pShare, int *pStatus);
/* Binds the share's snapshot folder (the share must be a subvolume). */
int KORRShareSnapBind(KORRSHARE *pShare);
/* Unbinds it; -1 with 0x0600 when it is not bound. */
int KORRShareSnapUnbind(KORRSHARE *pShare);
/* Unbinds it, bound or not (the volume is going away). */
int KORRShareSnapUnbindPure(KORRSHARE *pShare);

/* ---- subvolumes and clones ------------------------------------------------ */

/* 1 for a subvolume, 0 for another folder or file, -1 when the path cannot
 * be examined. */
int KORRBtrfsIsSubVol(const char *szPath);
/* Deletes the subvolume with its content. */
int ShareBtrfsDeleteSubVol(const char *szPath);

/* What a new share's default record is made from. */
typedef struct {
  const char *szName;
  const char *szPath;
  int flags; /* 0 */
} KORRSHARE_DEFAULT_PARAM;
/* A new record (KORRShareFree) with the name and path and the defaults of a
 * new share: no comment, empty lists, browseable, no FTP restriction, status
 * 0 (plain), key length 32. -1 with 0x0D00 for a missing name or path or a
 * name KORRShareNameCheck refuses. */
int KORRShareDefaultGet(const KORRSHARE_DEFAULT_PARAM *pParam, KORRSHARE **ppShare);
/* Makes pNew's folder a subvolume holding a copy of the source share (or of
 * its snapshot szSnapshot) and stores pNew in the share database. -1 with
 * 0x1300 when a share of that name or the folder exists. */
int KORRShareClone(KORRSHARE *pSource, KORRSHARE *pNew, const char *szSnapshot);

#ifdef __cplusplus
}

#include <string>

namespace korr::platform {
inline constexpr char kShareSnapshotDir[] = "/usr/korr/etc/share_snapshot";
// True for a name that may become one path component or key.
bool SnapshotNameIsBare(const char *name);
// Makes `path` (whose parent exists) a new, empty subvolume: a real one on
// Btrfs, a recorded folder elsewhere.
bool SubVolCreate(const std::string &path);
// Whether `path` lies on a Btrfs file system.
bool OnBtrfs(const std::string &path);
// Switches snapshot browsing of the share on or off (set-up of a share).
bool ShareSnapshotBrowsingSet(const char *share_name, bool on);
// Whether the share's snapshot folder is bound.
bool ShareSnapshotBound(const char *share_name);

// Stand-in side: records a copied folder as a subvolume (off Btrfs), and
// deletes the subvolume `name` of the folder parent_fd (path `parent`).
bool SubVolRecord(const std::string &path);
bool SubVolDeleteAt(int parent_fd, const std::string &parent, const std::string &name);
// Copies the entries of folder src_fd into folder dst_fd (owners, modes and
// times kept; links copied as links), all but "#snapshot".
bool CopyShareContent(int src_fd, int dst_fd);
}  // namespace korr::platform
#endif

#endif /* KORR_PLATFORM_SHARE_SNAPSHOT_H */
