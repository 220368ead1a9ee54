// Stand-in for "/usr/korr/bin/flash_erase DEVICE START COUNT", which the
// appliance supplies: erases COUNT erase blocks from byte offset START (COUNT
// 0: up to the end of the device), one block at a time. Exit status 0, or 1
// with a message on stderr when the device refuses (locked, injected fault).
#include <fcntl.h>

#include <cstdlib>

#include "flash_tool.h"

using korr::platform::MtdDevice;

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "Usage: %s DEVICE START COUNT\n", argv[0]);
    return 1;
  }
  const char *path = argv[1];
  unsigned long start = strtoul(argv[2], nullptr, 0);
  unsigned long count = strtoul(argv[3], nullptr, 0);
  korr::platform::MtdInfoUser info{};
  std::unique_ptr<MtdDevice> device =
      korr::platform::flash_tool::OpenWithGeometry(path, O_RDWR, &info);
  if (device == nullptr) {
    return 1;
  }
  if (info.erasesize == 0 || start % info.erasesize != 0 || start > info.size) {
    fprintf(stderr, "%s: start 0x%lx is not an erase block boundary\n", path, start);
    return 1;
  }
  unsigned long blocks = (info.size - start) / info.erasesize;
  if (count != 0 && count < blocks) {
    blocks = count;
  }
  for (unsigned long i = 0; i < blocks; ++i) {
    korr::platform::MtdEraseInfo range{static_cast<uint32_t>(start + i * info.erasesize),
                                       info.erasesize};
    if (device->Ioctl(korr::platform::kMemErase, &range) != 0) {
      fprintf(stderr, "%s: MEMERASE at 0x%x failed: %s\n", path, range.start, strerror(errno));
      return 1;
    }
  }
  return 0;
}
