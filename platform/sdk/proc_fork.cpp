// The fork for background handlers: the SDK's fork with the child's standard
// streams on "/dev/null" and the lock streams dropped.
#include "platform/proc_fork.h"

#include "korr/error.h"
#include "korr/exec.h"
#include "platform/call_log.h"

extern "C" pid_t KLIBCProcFork(void) {
  if (korr::platform::StandInCall("KLIBCProcFork", {})) {
    KLIBCErrSetEx(KLIBC_ERR_FORK_FAILED, __FILE__, __LINE__);
    return -1;
  }
  return KLIBCProcForkEx(KLIBC_FORK_NULL_STDIO | KLIBC_FORK_CLOSE_LOCKS);
}
