// UBI volumes ("ubi0:patch", "ubi0:rootfs"). The appliance's NAND flash
// carries them and its mount tool mounts them as UBIFS; this machine has
// neither. The mount stand-in (StandInProgram("mount"), placed on
// "/bin/mount") maps volume NAME of device ubi0 to the folder
// UbiVolumeFolder("ubi0:NAME") and bind-mounts that folder, so the mounted
// volume is real, shared state that a test sets up and inspects. Any other
// source is mounted with mount(2) as the real tool would (the type given with
// -t, else each block file system the kernel lists).
#ifndef KORR_PLATFORM_UBI_VOLUME_H
#define KORR_PLATFORM_UBI_VOLUME_H

#include <string>
#include <string_view>

namespace korr::platform {

inline constexpr char kUbiVolumeRoot[] = "/var/lib/korr-ubi";

// The folder that holds volume "ubiN:NAME", or "" when `volume` is not such
// a name (no device number, no name, or a name with "/" or a dot name).
inline std::string UbiVolumeFolder(std::string_view volume) {
  const size_t colon = volume.find(':');
  if (!volume.starts_with("ubi") || colon == std::string_view::npos || colon == 3) {
    return {};
  }
  const std::string_view device = volume.substr(0, colon);
  const std::string_view name = volume.substr(colon + 1);
  if (device.substr(3).find_first_not_of("0123456789") != std::string_view::npos || name.empty() ||
      name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return {};
  }
  return std::string(kUbiVolumeRoot) + "/" + std::string(device) + "/" + std::string(name);
}

}  // namespace korr::platform

#endif  // KORR_PLATFORM_UBI_VOLUME_H
