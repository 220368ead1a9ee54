// korrsharesnap <command> [<args>]: manages the snapshots of shared folders.
#include "korrsharesnap.h"

int main(int argc, char **argv) {
  korr::sharesnap::SetProgramName(argv[0]);
  return korr::sharesnap::RunAction(korr::sharesnap::MainActions, argc - 1, argv + 1);
}
