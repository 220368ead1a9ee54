// The start-up check and the volume hooks of korrsharesnap: leftover
// subvolumes of deleted shares are removed, and the snapshot folders of the
// shares on Btrfs volumes with snapshot browsing on are bound (or unbound
// when their volume goes). Both end with 0 once they ran, whatever the
// outcome for single shares or subvolumes.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/volume.h"
#include "korrsharesnap.h"
#include "platform/share_snapshot.h"
#include "platform/volume_enum.h"

namespace {

// Lets unique_ptr release a list through KLIBCSzListFree on every return path.
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListFree>;

// Expands to the three values for the '[0x%04X %s:%d]' part of log lines: error code, source file
// and line.
#define SDK_ERROR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

// Whether the path lies on the volume: it begins with the mount path and
// the match ends at a path boundary.
bool OnVolume(const char *path, const char *mount) {
  // A match needs the next path character after the prefix to be '/', or the mount itself to end
  // in '/': mount /volume1 takes /volume1/docs but not /volume10/x, and mount / takes every
  // absolute path; an empty mount matches nothing.
  size_t length = strlen(mount);
  if (length == 0 || strncmp(path, mount, length) != 0)
    return false;
  return mount[length - 1] == '/' || path[length] == '/';
}

// Takes the shares with snapshot browsing on that lie on a Btrfs volume of
// the list (pData).
int ShareSnapVolFilter(KORRSHARE *share, void *data) {
  // A share is skipped when it has no path, lies on no Btrfs volume of the list, its browsing
  // status cannot be read, or browsing is off.
  if (share == nullptr || share->szPath == nullptr)
    return KORR_SHARE_FILTER_SKIP;
  bool on_btrfs = false;
  for (auto *volume = static_cast<KORR_MOUNT_VOL_INFO *>(data); volume != nullptr;
       volume = volume->pNext) {
    if (volume->fsType == KORR_FS_TYPE_BTRFS && OnVolume(share->szPath, volume->szMountPoint)) {
      on_btrfs = true;
      break;
    }
  }
  int browsing = 0;
  if (!on_btrfs || KLIBShareSnapshotBrowsingStatusGet(share, &browsing) < 0 || browsing == 0)
    return KORR_SHARE_FILTER_SKIP;
  return KORR_SHARE_FILTER_TAKE;
}

// The log and print lines around the snapshot folder pass of a hook.
void RunDirHandler(KORR_MOUNT_VOL_INFO *volumes, bool bind) {
  // A failure logs the error code and prints an ERROR line in place of the Pass line; callers go
  // on either way.
  const char *word = bind ? "mount" : "unmount";
  if (KORRShareSnapSnapshotDirHandler(volumes, bind ? 1 : 0) < 0) {
    syslog(LOG_ERR, "%s:%d KORRShareSnapSnapshotDirHandler(%s) ERROR [0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, word, SDK_ERROR);
    printf("korrsharesnap: KORRShareSnapSnapshotDirHandler(%s) ERROR\n", word);
    return;
  }
  printf("korrsharesnap: Pass KORRShareSnapSnapshotDirHandler(%s)\n", word);
}

}  // namespace

extern "C" int KORRShareSnapSnapshotDirHandler(KORR_MOUNT_VOL_INFO *pVolumes, int bBind) {
  const char *word = bBind ? "mount" : "unmount";
  // Share names are collected first, then each share is read again by name for the bind or unbind.
  ListPtr shares(KLIBCSzListAlloc(512));
  if (!shares) {
    syslog(LOG_ERR, "%s:%d Failed to allocate", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  KORRSHARE_ENUM_FILTER filter = {ShareSnapVolFilter, pVolumes};
  // KLIBShareEnum takes the list by address and may leave a different pointer there, so ownership
  // is handed over for the call and taken back from whatever pointer it leaves.
  KLIBSZLIST *raw = shares.release();
  int listed = KLIBShareEnum(&raw, &filter);
  shares.reset(raw);
  if (listed < 0) {
    syslog(LOG_ERR, "%s:%d Failed to enum share from vol list", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Failures for single shares are logged and skipped, and only a share handled without error gets
  // a printed line; the result stays 0 unless allocation or the enumeration failed.
  for (int i = 0; i < shares->count; ++i) {
    const char *name = shares->items[i];
    KORRSHARE *share = nullptr;
    if (KORRShareGet(name, &share) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to get share [%s]", KLIBC_SOURCE_FILE, __LINE__, name);
      continue;
    }
    // The share is freed before the result is checked, so both outcomes release it.
    int done = bBind ? KORRShareSnapBind(share) : KORRShareSnapUnbindPure(share);
    KORRShareFree(share);
    if (done < 0) {
      syslog(LOG_ERR, "%s:%d Failed to %s share [%s] snapshot directory", KLIBC_SOURCE_FILE,
             __LINE__, word, name);
      continue;
    }
    printf("snapshot dir %s: %s\n", word, name);
  }
  return 0;
}

extern "C" int KORRShareSnapSubVolClean(KORR_MOUNT_VOL_INFO *pVolumes) {
  // One list serves every volume; it is emptied before each enumeration so names from an earlier
  // volume are not tried again under a later folder.
  ListPtr entries(KLIBCSzListAlloc(1024));
  if (!entries)
    return -1;
  for (KORR_MOUNT_VOL_INFO *volume = pVolumes; volume != nullptr; volume = volume->pNext) {
    if (volume->fsType != KORR_FS_TYPE_BTRFS)
      continue;
    // Only Btrfs volumes that have a @deleted_subvol folder are visited.
    std::string folder = std::string(volume->szMountPoint) + "/@deleted_subvol";
    if (KLIBCFileCheckDir(folder.c_str()) != 1)
      continue;
    KLIBCSzListRemoveAll(entries.get());
    KLIBSZLIST *raw = entries.release();
    int listed = KLIBCFileEnumDir(folder.c_str(), nullptr, &raw, KLIBC_FILE_ENUM_DIR);
    entries.reset(raw);
    if (listed < 0) {
      syslog(LOG_ERR, "%s:%d Failed to enum directory in %s [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, folder.c_str(), SDK_ERROR);
      continue;
    }
    for (int i = 0; i < entries->count; ++i) {
      std::string path = folder + "/" + entries->items[i];
      // Entries that are not subvolumes are left in place, which keeps the folder from being
      // removed below.
      if (KORRBtrfsIsSubVol(path.c_str()) != 1)
        continue;
      if (ShareBtrfsDeleteSubVol(path.c_str()) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to delete subvolume %s", KLIBC_SOURCE_FILE, __LINE__,
               path.c_str());
        printf("Failed to delete subvolume %s\n", path.c_str());
        continue;
      }
      printf("Delete subvolume %s\n", path.c_str());
    }
    // rmdir removes only an empty folder, so it fails without notice when any entry is left, such
    // as a subvolume that could not be deleted.
    rmdir(folder.c_str());
  }
  // Returns -1 only when the list cannot be allocated; failed enumerations and deletions are
  // logged and passed over.
  return 0;
}

namespace korr::sharesnap {

int ActMiscBootCheck(int, char **argv) {
  // The mounted volumes are listed once, shared by the clean pass and the bind pass, and freed
  // after both.
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, 1, 0);
  syslog(LOG_ERR, "%s:%d Start korrsharesnap %s...", KLIBC_SOURCE_FILE, __LINE__, argv[0]);
  // Cleaning comes before binding, matching the order of the printed lines; its failure is
  // reported but does not stop the bind pass, and the command returns 0 either way.
  if (KORRShareSnapSubVolClean(volumes) < 0) {
    syslog(LOG_ERR, "%s:%d KORRShareSnapSubVolClean() ERROR [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, SDK_ERROR);
    printf("korrsharesnap: KORRShareSnapSubVolClean() ERROR\n");
  } else {
    printf("korrsharesnap: Pass KORRShareSnapSubVolClean()\n");
  }
  RunDirHandler(volumes, true);
  syslog(LOG_ERR, "%s:%d End korrsharesnap %s...", KLIBC_SOURCE_FILE, __LINE__, argv[0]);
  KORRMountVolInfoFree(volumes);
  return 0;
}

int ActMiscVolume(int argc, char **argv) {
  // argv[0] is the subcommand name, so 4 means location, device path and mount point.
  if (argc != 4) {
    printf("usage: %s <location> <device path> <mount point>\n", argv[0]);
    return -1;
  }
  // Any location other than INTERNAL is accepted and ignored with status 0.
  if (strcmp(argv[1], "INTERNAL") != 0)
    return 0;
  KORR_MOUNT_VOL_INFO volume{};
  // The volume is looked up by its mount point, argv[3]; a mount point with no volume gives -1.
  if (KORRMountVolInfoGet(argv[3], &volume) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get vol[%s] info", KLIBC_SOURCE_FILE, __LINE__, argv[3]);
    return -1;
  }
  // Cut off from any list so the handler sees this one volume only.
  volume.pNext = nullptr;
  syslog(LOG_ERR, "%s:%d Start korrsharesnap %s...", KLIBC_SOURCE_FILE, __LINE__, argv[0]);
  // The subcommand name chooses the direction: vol-mount binds, and any other name that reaches
  // here unbinds.
  RunDirHandler(&volume, strcmp(argv[0], "vol-mount") == 0);
  syslog(LOG_ERR, "%s:%d End korrsharesnap %s...", KLIBC_SOURCE_FILE, __LINE__, argv[0]);
  return 0;
}

}  // namespace korr::sharesnap
