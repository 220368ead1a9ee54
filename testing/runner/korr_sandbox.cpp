// korr-sandbox: runs a command inside the appliance sandbox with a
// persistent upper layer, so that the files the system writes stay on the
// development machine to look at afterwards.
//
//   korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND ARGS...]
//
// DIR receives the overlay's "upper" and "work" folders; a seed folder's
// files are copied into the root where they are still missing. Without a
// command it starts an interactive shell. The command runs in the sandbox's
// own PID namespace under its init; when it ends, so does everything it left
// running there.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox_root.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: korr-sandbox --persist DIR [--bind PATH]... [--seed DIR] [-- COMMAND "
               "ARGS...]\n");
  return 2;
}

// Copies the seed tree into the root, keeping what the root already has.
void Seed(const fs::path &seed) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(seed, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::path target = "/" / fs::relative(it->path(), seed);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
    } else if (!fs::exists(target)) {
      fs::copy_file(it->path(), target, ec);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  korr::testing::SandboxLayout layout;
  std::string seed;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      return Usage();
    }
    if (arg == "--persist") {
      layout.persistent_dir = fs::absolute(argv[++i]).string();
    } else if (arg == "--bind") {
      layout.binds.push_back(fs::absolute(argv[++i]).string());
    } else if (arg == "--seed") {
      seed = fs::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  if (layout.persistent_dir.empty()) {
    return Usage();
  }
  std::error_code ec;
  fs::create_directories(layout.persistent_dir, ec);
  if (!seed.empty()) {
    layout.binds.push_back(seed);
  }
  std::string error = korr::testing::EnterRoot(layout);
  if (!error.empty()) {
    std::fprintf(stderr, "korr-sandbox: cannot enter the appliance sandbox: %s\n", error.c_str());
    return 1;
  }
  if (!seed.empty()) {
    Seed(seed);
  }
  std::vector<char *> command(argv + i, argv + argc);
  static char shell[] = "/bin/bash";
  if (command.empty()) {
    command.push_back(shell);
  }
  command.push_back(nullptr);
  execvp(command[0], command.data());
  std::fprintf(stderr, "korr-sandbox: cannot run %s: %s\n", command[0], std::strerror(errno));
  return 127;
}
