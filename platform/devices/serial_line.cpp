// Serial line stand-in: a raw pseudo-terminal bound on the device path. The
// appliance supplies the real UART and the controller behind it.
#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korr::platform {

// Each failed step stores a description in error_ and returns at once, so later steps are skipped
// and bound_ stays false.
BoundPty::BoundPty(std::string path) : path_(std::move(path)) {
  controller_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_fd_ < 0 || grantpt(controller_fd_) != 0 || unlockpt(controller_fd_) != 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    return;
  }
  char name[128];
  if (ptsname_r(controller_fd_, name, sizeof(name)) != 0) {
    error_ = std::string("ptsname: ") + std::strerror(errno);
    return;
  }
  line_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line_fd_ < 0) {
    error_ = std::string("open ") + name + ": " + std::strerror(errno);
    return;
  }
  // Raw mode makes the line pass bytes unchanged, with no echo or line editing; if tcgetattr fails
  // the line keeps its default settings.
  struct termios settings {};
  if (tcgetattr(line_fd_, &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(line_fd_, TCSANOW, &settings);
  }
  struct stat status {};
  // A bind mount needs an existing target, so a missing path is first created as an empty file
  // with mode 0600.
  if (lstat(path_.c_str(), &status) != 0) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
    }
  }
  // With the line's device node bound on the path, opening the path opens the line side of this
  // pseudo-terminal.
  if (mount(name, path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind " + std::string(name) + " on " + path_ + ": " + std::strerror(errno);
    return;
  }
  bound_ = true;
  // The nonblocking controller lets ReadSent drain queued bytes until read fails with EAGAIN,
  // instead of waiting for more.
  fcntl(controller_fd_, F_SETFL, fcntl(controller_fd_, F_GETFL) | O_NONBLOCK);
}

BoundPty::~BoundPty() {
  if (bound_) {
    // MNT_DETACH unmounts even while the path is still open elsewhere.
    umount2(path_.c_str(), MNT_DETACH);
  }
  if (line_fd_ >= 0) {
    close(line_fd_);
  }
  if (controller_fd_ >= 0) {
    close(controller_fd_);
  }
}

// Waits up to `wait` for the first byte, then collects everything already queued; the result is
// empty on timeout or without a controller.
std::string BoundPty::ReadSent(std::chrono::milliseconds wait) {
  std::string sent;
  if (controller_fd_ < 0) {
    return sent;
  }
  struct pollfd ready {
    controller_fd_, POLLIN, 0
  };
  poll(&ready, 1, static_cast<int>(wait.count()));
  char buffer[256];
  for (;;) {
    ssize_t got = read(controller_fd_, buffer, sizeof(buffer));
    if (got <= 0) {
      break;
    }
    sent.append(buffer, static_cast<size_t>(got));
  }
  return sent;
}

}  // namespace korr::platform
