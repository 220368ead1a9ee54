// The SCSI hosts of sysfs, read by the disk and the expansion-box sources.
#ifndef KORR_SDK_STORAGE_SCSI_HOSTS_H
#define KORR_SDK_STORAGE_SCSI_HOSTS_H

#include <string>
#include <vector>

#include "base/io.h"

namespace korr::storage {

inline constexpr const char *kScsiHostFolder = "/sys/class/scsi_host/";

// The "host*" entries of the SCSI host folder, sorted by name.
inline std::vector<std::string> ScsiHosts() {
  return korr::io::SortedEntries(kScsiHostFolder, "host");
}

}  // namespace korr::storage

#endif  // KORR_SDK_STORAGE_SCSI_HOSTS_H
