// Stand-in for the appliance's cksum. The appliance supplies the real one;
// the updater relies only on "cksum -o 3 FILE...", which prints per file the
// historic 32-bit CRC (the ISO 3309 CRC-32, as zlib's crc32 computes it),
// the byte count and the name: "%u %llu %s\n". Without a file it reads
// standard input and prints no name. Any other option is refused (status 1);
// a file that cannot be read is reported on standard error and makes the
// status 1.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool Sum(int fd, unsigned long *crc, unsigned long long *length) {
  *crc = crc32(0L, Z_NULL, 0);
  *length = 0;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    *crc = crc32(*crc, buffer, static_cast<uInt>(n));
    *length += static_cast<unsigned long long>(n);
  }
}

int SumFile(const char *name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  unsigned long crc = 0;
  unsigned long long length = 0;
  bool read_all = Sum(fd, &crc, &length);
  int saved = errno;
  close(fd);
  if (!read_all) {
    std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(saved));
    return 1;
  }
  std::printf("%lu %llu %s\n", crc, length, name);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int option;
  bool crc32_mode = false;
  while ((option = getopt(argc, argv, "o:")) != -1) {
    if (option != 'o' || std::strcmp(optarg, "3") != 0) {
      std::fprintf(stderr, "usage: cksum -o 3 [file ...]\n");
      return 1;
    }
    crc32_mode = true;
  }
  if (!crc32_mode) {
    std::fprintf(stderr, "usage: cksum -o 3 [file ...]\n");
    return 1;
  }
  if (optind == argc) {
    unsigned long crc = 0;
    unsigned long long length = 0;
    if (!Sum(0, &crc, &length)) {
      std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("%lu %llu\n", crc, length);
    return 0;
  }
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    status |= SumFile(argv[i]);
  }
  return std::fflush(stdout) == 0 ? status : 1;
}
