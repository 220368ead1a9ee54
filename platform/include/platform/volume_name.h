// The display name of a volume path, as the platform's volume class gives it
// (the appliance supplies the real one): external disks by kind and number,
// "/volumeUSB2..." as "USB Disk 2" and "/volumeSATA1..." as "eSATA Disk 1";
// any other path is shown as it is.
#ifndef KORR_PLATFORM_VOLUME_NAME_H
#define KORR_PLATFORM_VOLUME_NAME_H

#include <string>

class Volume {
 public:
  static std::string ToUIUsbSataVolumeStr(const std::string &path);
};

#endif  // KORR_PLATFORM_VOLUME_NAME_H
