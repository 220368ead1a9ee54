// Locks on the fixed lock files the system keeps in "/tmp" (the rows of
// base/fixed_tmp.h): the file is taken only as the system's own, whatever a
// user put at its name being replaced first, and locked with flock(2) by the
// named locks' rule (an attempt every 50 ms up to the time-out).
#ifndef KORR_SDK_CORE_INTERNAL_FIXED_LOCK_H
#define KORR_SDK_CORE_INTERNAL_FIXED_LOCK_H

#include "base/fixed_tmp.h"

namespace korr::core {

// The open (read-only, close-on-exec), locked descriptor of `path`, released by
// closing it. `timeout` in seconds as KLIBCFileLock takes it (-1: no limit).
// -1 with 0x0900 when the file cannot be opened or made, 0x0400 when it is
// not free in time.
int LockFixedTmpPath(const korr::io::FixedTmpPath &path, bool exclusive, int timeout);

}  // namespace korr::core

#endif  // KORR_SDK_CORE_INTERNAL_FIXED_LOCK_H
