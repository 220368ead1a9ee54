// Display names of external-disk volume paths.
#include "platform/volume_name.h"

#include <cctype>
#include <string_view>

namespace {

// The number right after `prefix` at the path's start, or "".
std::string NumberAfter(std::string_view path, std::string_view prefix) {
  if (path.substr(0, prefix.size()) != prefix)
    return "";
  size_t end = prefix.size();
  while (end < path.size() && isdigit(static_cast<unsigned char>(path[end])))
    ++end;
  if (end == prefix.size() || (end < path.size() && path[end] != '/'))
    return "";
  return std::string(path.substr(prefix.size(), end - prefix.size()));
}

}  // namespace

std::string Volume::ToUIUsbSataVolumeStr(const std::string &path) {
  if (std::string n = NumberAfter(path, "/volumeUSB"); !n.empty())
    return "USB Disk " + n;
  if (std::string n = NumberAfter(path, "/volumeSATA"); !n.empty())
    return "eSATA Disk " + n;
  return path;
}
