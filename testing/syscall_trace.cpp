// The system-call tracer of the tests: ptrace with PTRACE_O_TRACESYSGOOD,
// one stop at each call's entry and one at its return.
#include "korr/testing/syscall_trace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace korr::testing {
namespace {

SystemCall FromRegisters(const user_regs_struct &regs) {
#if defined(__x86_64__)
  return {static_cast<long>(regs.orig_rax),
          {regs.rdi, regs.rsi, regs.rdx, regs.r10, regs.r8, regs.r9},
          static_cast<long>(regs.rax)};
#elif defined(__i386__)
  auto word = [](long value) { return static_cast<unsigned long>(value); };
  return {regs.orig_eax,
          {word(regs.ebx), word(regs.ecx), word(regs.edx), word(regs.esi), word(regs.edi),
           word(regs.ebp)},
          regs.eax};
#else
#error "the system-call tracer knows the registers of x86-64 and i386 only"
#endif
}

}  // namespace

int TraceSystemCalls(pid_t pid, const std::function<void(const SystemCall &)> &onReturn) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    return -1000;
  }
  ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool inCall = false;
  int signal = 0;
  SystemCall entry{};
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, 0, signal);
    signal = 0;
    if (waitpid(pid, &status, 0) != pid) {
      return -1000;
    }
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
      return -1000;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      const int stop = WSTOPSIG(status);
      signal = stop == SIGTRAP || stop == SIGSTOP ? 0 : stop;
      continue;
    }
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, pid, 0, &regs);
    if (!inCall) {
      entry = FromRegisters(regs);
      inCall = true;
      continue;
    }
    inCall = false;
    entry.result = FromRegisters(regs).result;
    onReturn(entry);
  }
}

std::string DescriptorPath(pid_t pid, long fd) {
  char path[512] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

int TraceInChild(const std::function<int()> &body,
                 const std::function<void(pid_t, const SystemCall &)> &onReturn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    return -1000;
  }
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    _exit(body());
  }
  return TraceSystemCalls(pid, [&](const SystemCall &call) { onReturn(pid, call); });
}

}  // namespace korr::testing
