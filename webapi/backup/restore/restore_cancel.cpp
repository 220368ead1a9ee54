// The restore's cancel flag.
#include "restore/restore_cancel.h"

#include <csignal>

namespace {

// Written from the SIGTERM handler, so it is a volatile sig_atomic_t; ordinary code reads and
// clears it between stages.
volatile sig_atomic_t gRestoreCanceled = 0;

}  // namespace

void RestoreCancelFlagSet(int) {
  gRestoreCanceled = 1;
}

bool RestoreCancelFlagGet() {
  return gRestoreCanceled != 0;
}

void RestoreCancelFlagClear() {
  gRestoreCanceled = 0;
}
