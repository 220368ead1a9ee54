// A serial line stand-in: a pseudo-terminal bound on a serial device path.
//
// The appliance has a real UART ("/dev/ttyS1") with the power controller on
// its far end. In the sandbox, BoundPty makes a pseudo-terminal pair, sets the
// line raw and bind-mounts its terminal end on the device path, so the code
// under test opens the literal path, sets it up and writes as it would on the
// appliance; the test reads the bytes the controller was sent from the other
// end. The mount lives in the caller's (private) mount namespace.
#ifndef KORR_PLATFORM_SERIAL_LINE_H
#define KORR_PLATFORM_SERIAL_LINE_H

#include <chrono>
#include <string>

namespace korr::platform {

class BoundPty {
 public:
  // Binds a new pseudo-terminal on `path` (an empty file is made there when
  // nothing exists). ok() tells whether that worked; error() says why not.
  explicit BoundPty(std::string path);
  ~BoundPty();  // unmounts and closes
  BoundPty(const BoundPty &) = delete;
  BoundPty &operator=(const BoundPty &) = delete;

  bool ok() const { return controller_fd_ >= 0 && bound_; }
  const std::string &error() const { return error_; }

  // The bytes written to the line since the last call: waits up to `wait`
  // for the first byte, then takes whatever else has arrived.
  std::string ReadSent(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  std::string path_;
  std::string error_;
  int controller_fd_ = -1;  // the pseudo-terminal's master end
  int line_fd_ = -1;        // kept open so the line never hangs up
  bool bound_ = false;
};

}  // namespace korr::platform

#endif  // KORR_PLATFORM_SERIAL_LINE_H
