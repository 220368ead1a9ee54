// Building the sandbox's root: namespaces, the overlay, and the fresh
// /tmp, /run, /dev, /proc and /sys inside it. Shared by the test programs'
// main() and by the appliance runner.
#ifndef KORR_TESTING_SANDBOX_ROOT_H
#define KORR_TESTING_SANDBOX_ROOT_H

#include <string>
#include <vector>

namespace korr::testing {

struct SandboxLayout {
  // Folder for the overlay's upper and work folders; empty means a fresh tmpfs.
  std::string persistent_dir;
  // Host paths that stay reachable at the same path inside (source, build).
  std::vector<std::string> binds;
  // Tests: the sandbox's main process leads a process group of its own, and
  // a terminal's signals end the whole sandbox. The runner (false) leaves the
  // command in the terminal's group, so an interactive shell gets them.
  bool own_process_group = false;
};

// Enters new mount, IPC, network, UTS and PID namespaces and chroots into a
// fresh root. The caller returns as the main process of the PID namespace
// (its init is PID 1); the process that called stays outside and exits with
// the main process's status. Returns an empty string on success, otherwise
// why it failed. The process must be single-threaded.
std::string EnterRoot(const SandboxLayout &layout);

// Leaves the current root and enters a fresh one with the same layout.
std::string RebuildRoot();

// A descriptor of the host's root as seen before the overlay (for checks
// that nothing reached the host); -1 before EnterRoot.
int HostRootDescriptor();

}  // namespace korr::testing

#endif  // KORR_TESTING_SANDBOX_ROOT_H
