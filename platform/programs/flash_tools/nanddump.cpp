// Stand-in for "/usr/korr/bin/nanddump -l LENGTH -f OUTPUT DEVICE", which the
// appliance supplies: dumps LENGTH bytes from the start of the device,
// rounded up to whole pages and cut at the end of the device, into OUTPUT
// (created or replaced). Exit status 0, or 1 with a message on stderr.
#include <fcntl.h>
#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io.h"
#include "flash_tool.h"

using korr::platform::MtdDevice;

int main(int argc, char **argv) {
  unsigned long long length = 0;
  bool haveLength = false;
  std::string output;
  for (int option; (option = getopt(argc, argv, "l:f:")) != -1;) {
    if (option == 'l') {
      length = strtoull(optarg, nullptr, 0);
      haveLength = true;
    } else if (option == 'f') {
      output = optarg;
    } else {
      return 1;
    }
  }
  if (argc - optind != 1 || output.empty()) {
    fprintf(stderr, "Usage: %s [-l LENGTH] -f OUTPUT DEVICE\n", argv[0]);
    return 1;
  }
  const char *path = argv[optind];
  korr::platform::MtdInfoUser info{};
  std::unique_ptr<MtdDevice> device =
      korr::platform::flash_tool::OpenWithGeometry(path, O_RDONLY, &info);
  if (device == nullptr) {
    return 1;
  }
  unsigned long long page = info.writesize > 0 ? info.writesize : 1;
  unsigned long long wanted = haveLength ? (length + page - 1) / page * page : info.size;
  if (wanted > info.size) {
    wanted = info.size;
  }
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    fprintf(stderr, "%s: %s\n", output.c_str(), strerror(errno));
    return 1;
  }
  std::vector<char> buffer(65536);
  while (wanted > 0) {
    size_t chunk = static_cast<size_t>(std::min<unsigned long long>(wanted, buffer.size()));
    ssize_t n = device->Read(buffer.data(), chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      fprintf(stderr, "%s: read failed: %s\n", path, n < 0 ? strerror(errno) : "end of device");
      return 1;
    }
    if (!korr::io::WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      fprintf(stderr, "%s: %s\n", output.c_str(), strerror(errno));
      return 1;
    }
    wanted -= static_cast<unsigned long long>(n);
  }
  if (close(out) != 0) {
    fprintf(stderr, "%s: %s\n", output.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}
