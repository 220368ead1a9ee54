// Stand-in for "/usr/korr/bin/nandwrite -p DEVICE FILE", which the appliance
// supplies: writes FILE from the start of the (erased) device; with -p the
// last page is padded with 0xFF to the device's write size. Exit status 0, or
// 1 with a message on stderr (file too large, locked device, injected fault).
#include <fcntl.h>
#include <getopt.h>

#include <vector>

#include "base/io.h"
#include "flash_tool.h"

using korr::platform::MtdDevice;

int main(int argc, char **argv) {
  bool pad = false;
  for (int option; (option = getopt(argc, argv, "p")) != -1;) {
    if (option != 'p') {
      return 1;
    }
    pad = true;
  }
  if (argc - optind != 2) {
    fprintf(stderr, "Usage: %s [-p] DEVICE FILE\n", argv[0]);
    return 1;
  }
  const char *path = argv[optind];
  const char *file = argv[optind + 1];
  int input = open(file, O_RDONLY | O_CLOEXEC);
  if (input < 0) {
    fprintf(stderr, "%s: %s\n", file, strerror(errno));
    return 1;
  }
  korr::platform::MtdInfoUser info{};
  std::unique_ptr<MtdDevice> device =
      korr::platform::flash_tool::OpenWithGeometry(path, O_RDWR, &info);
  if (device == nullptr) {
    return 1;
  }
  std::vector<char> buffer(65536);
  size_t written = 0;
  for (;;) {
    ssize_t n = korr::io::ReadSome(input, buffer.data(), buffer.size());
    if (n < 0) {
      fprintf(stderr, "%s: %s\n", file, strerror(errno));
      return 1;
    }
    if (n == 0) {
      break;
    }
    if (!korr::platform::flash_tool::WriteAll(*device, buffer.data(), static_cast<size_t>(n))) {
      fprintf(stderr, "%s: write failed: %s\n", path, strerror(errno));
      return 1;
    }
    written += static_cast<size_t>(n);
  }
  close(input);
  size_t page = info.writesize > 0 ? info.writesize : 1;
  if (pad && written % page != 0) {
    std::vector<char> erased(page - written % page, static_cast<char>(0xFF));
    if (!korr::platform::flash_tool::WriteAll(*device, erased.data(), erased.size())) {
      fprintf(stderr, "%s: padding failed: %s\n", path, strerror(errno));
      return 1;
    }
  }
  return 0;
}
