// Working space for exports and import tasks, and the volume filters of the
// restore.
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/share.h"
#include "platform/share_tmp_path.h"
#include "platform/volume_enum.h"

namespace {

constexpr char kSource[] = "util/confbkp_space";
// Size of the stack buffer that receives a volume's share bin path.
constexpr int kShareBinSize = 4096;

// Removes (and frees) every record `drop` picks, keeping the order.
template <typename Drop>
void FilterVolumes(KORR_MOUNT_VOL_INFO **list, Drop drop) {
  // link points at whichever pointer leads to the current record (the list head or the previous
  // record's pNext), so unlinking rewrites that pointer and the head needs no separate case.
  KORR_MOUNT_VOL_INFO **link = list;
  while (*link != nullptr) {
    KORR_MOUNT_VOL_INFO *node = *link;
    if (!drop(*node)) {
      link = &node->pNext;
      continue;
    }
    *link = node->pNext;
    // Detached before the free, because KORRMountVolInfoFree is also handed whole chains by their
    // head, so the records that stay cannot be reached through this one.
    node->pNext = nullptr;
    KORRMountVolInfoFree(node);
  }
}

}  // namespace

int KORRBkpHasEnoughSpace(const char *szPath, int megabytes) {
  struct statfs status {};
  if (szPath == nullptr || statfs(szPath, &status) != 0) {
    return -1;
  }
  // Free bytes for unprivileged users (f_bavail blocks times f_bsize), shifted down to whole MiB;
  // e.g. 3000 blocks of 4096 bytes is 12,288,000 bytes, which is 11 MiB.
  int64_t available_mb = static_cast<int64_t>(
      (static_cast<uint64_t>(status.f_bavail) * static_cast<uint64_t>(status.f_bsize)) >> 20);
  // Strictly greater: exactly `megabytes` MiB free counts as too little.
  return available_mb > static_cast<int64_t>(megabytes) ? 0 : -1;
}

int KORRBkpFindAvailSpace(char *szPath, int cbPath, int megabytes) {
  CONFBKP_ARG_CHECK(szPath != nullptr, "((void *)0) != szPath", -1);
  CONFBKP_ARG_CHECK(cbPath > 0, "0 < cbPath", -1);
  // The first volume in enumeration order that has room, is writable by this process and yields
  // both a share bin and a temp path wins.
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 0);
  for (KORR_MOUNT_VOL_INFO *volume = volumes; volume != nullptr; volume = volume->pNext) {
    if (KORRBkpHasEnoughSpace(volume->szMountPoint, megabytes) != 0 ||
        access(volume->szMountPoint, W_OK) != 0) {
      continue;
    }
    char share_bin[kShareBinSize] = {};
    if (KORRShareBinPathGet(volume->szMountPoint, share_bin, sizeof share_bin) != 0) {
      confbkp_message(0, "%s:%d get sharebin on [%s] error", kSource, __LINE__,
                      volume->szMountPoint);
      continue;
    }
    if (KORRShareTmpPathGet(share_bin, szPath, cbPath) < 0) {
      confbkp_message(0,
                      "%s:%d KORRShareTmpPathGet() failed, szSharebinPath=[%s], "
                      "korrerr=[0x%04X %s:%d]",
                      kSource, __LINE__, share_bin, CONFBKP_KORRERR);
      continue;
    }
    KORRMountVolInfoFree(volumes);
    return 0;
  }
  KORRMountVolInfoFree(volumes);
  // The fallback needs cbPath of at least 5 bytes, room for "/tmp" and its terminator.
  if (KORRBkpHasEnoughSpace("/tmp", megabytes) == 0 && cbPath > 4) {
    snprintf(szPath, static_cast<size_t>(cbPath), "%s", "/tmp");
    return 0;
  }
  confbkp_message(0, "%s:%d /tmp has no enough space", kSource, __LINE__);
  return -1;
}

int ConfBkpVolumeWritableFilter(KORR_MOUNT_VOL_INFO **ppList) {
  CONFBKP_ARG_CHECK(ppList != nullptr, "((void *)0) != ppList", -1);
  FilterVolumes(ppList, [](const KORR_MOUNT_VOL_INFO &volume) {
    // Keeps only volumes that are both mounted and writable.
    return volume.mounted == 0 || volume.writable == 0;
  });
  return 0;
}

int ConfBkpVolumeFSFilter(KORR_MOUNT_VOL_INFO **ppList) {
  CONFBKP_ARG_CHECK(ppList != nullptr, "((void *)0) != ppList", -1);
  FilterVolumes(ppList, [](const KORR_MOUNT_VOL_INFO &volume) {
    // Keeps only fsType values 1 through 4 inclusive.
    return volume.fsType < 1 || volume.fsType > 4;
  });
  return 0;
}
