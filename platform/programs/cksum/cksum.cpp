// Stand-in for the appliance's cksum. The appliance supplies the real one.
// The updater runs "cksum -o 3 FILE..." and plain "cksum FILE...". Per file
// both print the CRC, the byte count and the name: "%u %llu %s\n". With
// "-o 3" the CRC is the historic 32-bit CRC (the ISO 3309 CRC-32, as zlib's
// crc32 computes it); without an option it is the POSIX cksum CRC
// (polynomial 0x04C11DB7, unreflected, the length appended, complemented).
// Without a file it reads standard input and prints no name. Any other
// option is refused (status 1); a file that cannot be read is reported on
// standard error and makes the status 1.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

enum class Algorithm { kPosix, kCrc32 };

// The POSIX cksum CRC, fed in pieces, finished with the length.
class PosixCrc {
 public:
  void Add(const unsigned char *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      AddByte(bytes[i]);
    }
  }
  unsigned long Finish(unsigned long long length) {
    for (; length != 0; length >>= 8) {
      AddByte(static_cast<unsigned char>(length & 0xFF));
    }
    return ~crc_ & 0xFFFFFFFFUL;
  }

 private:
  void AddByte(unsigned char byte) {
    crc_ ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc_ = (crc_ & 0x80000000U) != 0 ? (crc_ << 1) ^ 0x04C11DB7U : crc_ << 1;
    }
  }
  uint32_t crc_ = 0;
};

bool Sum(int fd, Algorithm algorithm, unsigned long *crc, unsigned long long *length) {
  *crc = crc32(0L, Z_NULL, 0);
  *length = 0;
  PosixCrc posix;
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
      break;
    }
    if (algorithm == Algorithm::kCrc32) {
      *crc = crc32(*crc, buffer, static_cast<uInt>(n));
    } else {
      posix.Add(buffer, static_cast<size_t>(n));
    }
    *length += static_cast<unsigned long long>(n);
  }
  if (algorithm == Algorithm::kPosix) {
    *crc = posix.Finish(*length);
  }
  return true;
}

int SumFile(const char *name, Algorithm algorithm) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cksum: %s: %s\n", name, std::strerror(errno));
    return 1;
  }
  unsigned long crc = 0;
  unsigned long long length = 0;
  bool read_all = Sum(fd, algorithm, &crc, &length);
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
  Algorithm algorithm = Algorithm::kPosix;
  while ((option = getopt(argc, argv, "o:")) != -1) {
    if (option != 'o' || std::strcmp(optarg, "3") != 0) {
      std::fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
      return 1;
    }
    algorithm = Algorithm::kCrc32;
  }
  if (optind == argc) {
    unsigned long crc = 0;
    unsigned long long length = 0;
    if (!Sum(0, algorithm, &crc, &length)) {
      std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("%lu %llu\n", crc, length);
    return 0;
  }
  int status = 0;
  for (int i = optind; i < argc; ++i) {
    status |= SumFile(argv[i], algorithm);
  }
  return std::fflush(stdout) == 0 ? status : 1;
}
