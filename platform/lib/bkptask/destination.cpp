// Where a local repository may keep its targets: a share of a mounted
// volume of the volume table, asked through the SDK's volume and share
// calls (as the appliance's library does).
#include <string>

#include "bkptask_internal.h"
#include "korr/share.h"
#include "korr/szlist.h"
#include "korr/volumetab.h"

namespace KORR::Backup::internal {

// True only when `volume` is an absolute path longer than "/", `share` is a plain name, the table
// lists `volume` as mounted, and the share record's path is exactly VOLUME/SHARE. For example,
// "/data1" and "backup" need the path "/data1/backup". The comparison is on strings, so "/data1/"
// gives "/data1//backup" and fails.
bool IsVolumeShare(const std::string &volume, const std::string &share) {
  if (volume.size() < 2 || volume.front() != '/' || !IsPlainName(share))
    return false;
  bool mounted = false;
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolInfoEnum(0, 1);
  // The walk runs to the end of the chain without breaking, and the list is freed once afterwards,
  // before any return.
  for (KORR_MOUNT_VOL_INFO *info = volumes; info != nullptr; info = info->pNext) {
    if (info->mounted == 1 && volume == info->szMountPoint)
      mounted = true;
  }
  KORRMountVolInfoFree(volumes);
  if (!mounted) {
    syslog(LOG_ERR, "%s:%d [%s] is no mounted volume", __FILE__, __LINE__, volume.c_str());
    return false;
  }
  KORRSHARE *record = nullptr;
  // A nonzero result and a null record both count as no share; the record is freed only when one
  // was given.
  if (KORRShareGet(share.c_str(), &record) != 0 || record == nullptr) {
    syslog(LOG_ERR, "%s:%d [%s] is no share", __FILE__, __LINE__, share.c_str());
    return false;
  }
  // A record without a path counts as not on the volume.
  bool same = record->szPath != nullptr && record->szPath == volume + "/" + share;
  KORRShareFree(record);
  if (!same) {
    syslog(LOG_ERR, "%s:%d share [%s] is not on [%s]", __FILE__, __LINE__, share.c_str(),
           volume.c_str());
  }
  return same;
}

}  // namespace KORR::Backup::internal

namespace KORR::Backup::internal {

// Matches the mount point exactly and needs the volume to be both mounted and writable.
bool IsDataVolume(const std::string &volume) {
  bool found = false;
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolInfoEnum(0, 1);
  for (KORR_MOUNT_VOL_INFO *info = volumes; info != nullptr; info = info->pNext) {
    if (info->mounted == 1 && info->writable == 1 && volume == info->szMountPoint)
      found = true;
  }
  KORRMountVolInfoFree(volumes);
  return found;
}

// The mounted, writable volumes, in the order the table lists them.
std::list<std::string> DataVolumes() {
  std::list<std::string> names;
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolInfoEnum(0, 1);
  for (KORR_MOUNT_VOL_INFO *info = volumes; info != nullptr; info = info->pNext) {
    if (info->mounted == 1 && info->writable == 1)
      names.push_back(info->szMountPoint);
  }
  KORRMountVolInfoFree(volumes);
  return names;
}

// Empty when the list cannot be allocated or the enumeration returns a negative value. Null names
// are skipped.
std::list<std::string> LocalShares() {
  std::list<std::string> names;
  KLIBSZLIST *list = KLIBCSzListAlloc(64);
  if (list == nullptr)
    return names;
  // Ordinary, USB and eSATA shares.
  if (KORRShareEnum(&list, 0x1 | 0x2 | 0x4) >= 0) {
    for (int i = 0; i < list->count; ++i) {
      const char *name = KLIBCSzListGet(list, i);
      if (name != nullptr)
        names.push_back(name);
    }
  }
  // Frees whatever list the enumeration left in `list`, which is passed by address.
  KLIBCSzListFree(list);
  return names;
}

}  // namespace KORR::Backup::internal
