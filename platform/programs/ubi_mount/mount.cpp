// Stand-in for the appliance's "/bin/mount [-t TYPE] [-o OPTIONS] SOURCE
// TARGET", which the appliance supplies. A UBI volume "ubiN:NAME" (type
// "ubifs" or none) is its folder under kUbiVolumeRoot, bind-mounted on
// TARGET; a volume without a folder does not exist. Any other source is
// mounted with mount(2), with TYPE or else each block file system of
// /proc/filesystems in turn, OPTIONS passed as data. Exit status 0; 1 for a
// bad command line; 32 when the mount failed (message on stderr).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ubi_volume.h"

namespace {

constexpr int kUsage = 1;
constexpr int kMountFailure = 32;

std::vector<std::string> BlockFileSystems() {
  std::vector<std::string> types;
  std::ifstream list("/proc/filesystems");
  std::string line;
  while (std::getline(list, line)) {
    if (line.rfind("nodev", 0) == 0) {
      continue;
    }
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos) {
      types.push_back(line.substr(start));
    }
  }
  return types;
}

int Fail(const std::string &source, const std::string &target, int error) {
  fprintf(stderr, "mount: %s on %s: %s\n", source.c_str(), target.c_str(), strerror(error));
  return kMountFailure;
}

int MountUbiVolume(const std::string &source, const std::string &target) {
  const std::string folder = korr::platform::UbiVolumeFolder(source);
  struct stat st {};
  if (folder.empty() || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mount: %s: no such UBI volume\n", source.c_str());
    return kMountFailure;
  }
  if (mount(folder.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(source, target, errno);
  }
  return 0;
}

int MountBlock(const std::string &source, const std::string &target, const std::string &type,
               const std::string &options) {
  const void *data = options.empty() ? nullptr : options.c_str();
  if (!type.empty()) {
    if (mount(source.c_str(), target.c_str(), type.c_str(), 0, data) != 0) {
      return Fail(source, target, errno);
    }
    return 0;
  }
  int error = ENODEV;
  for (const std::string &candidate : BlockFileSystems()) {
    if (mount(source.c_str(), target.c_str(), candidate.c_str(), MS_SILENT, data) == 0) {
      return 0;
    }
    error = errno;
    if (error == EBUSY || error == ENOENT || error == ENOTDIR || error == EACCES) {
      break;
    }
  }
  return Fail(source, target, error);
}

}  // namespace

int main(int argc, char **argv) {
  std::string type;
  std::string options;
  for (int option; (option = getopt(argc, argv, "t:o:")) != -1;) {
    if (option == 't') {
      type = optarg;
    } else if (option == 'o') {
      options = optarg;
    } else {
      return kUsage;
    }
  }
  if (argc - optind != 2) {
    fprintf(stderr, "Usage: %s [-t TYPE] [-o OPTIONS] SOURCE TARGET\n", argv[0]);
    return kUsage;
  }
  const std::string source = argv[optind];
  const std::string target = argv[optind + 1];
  if (source.rfind("ubi", 0) == 0 && source.find(':') != std::string::npos &&
      (type.empty() || type == "ubifs")) {
    return MountUbiVolume(source, target);
  }
  return MountBlock(source, target, type, options);
}
