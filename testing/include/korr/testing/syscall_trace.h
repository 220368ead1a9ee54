// Watching the system calls of a child process, for tests of what only the
// order of calls shows: a sync before a record, a folder synced after a
// rename, the bytes of a write.
//
// The child stops itself first (PTRACE_TRACEME, then exec or raise(SIGSTOP));
// TraceSystemCalls then runs it to its end and hands every system call, at
// its return, to the caller.
//
// A traced process may run the other instruction set than the tracer (the
// i386 tests run the host's 64-bit programs, /bin/cp say). The kernel tells
// the instruction set of each call (PTRACE_GET_SYSCALL_INFO), and SystemCall
// gives every call in the tracer's own terms: its SYS_ number, its arguments
// in the order the tracer's own instruction set passes them, 64 bits wide
// (an address of a 64-bit process does not fit a 32-bit long; a 32-bit
// process's arguments are its 32-bit words, so compare a descriptor as an
// int). A call of the other instruction set that the tracer has no number
// for is kUntranslatedCall.
//
// A 32-bit tracer cannot set the registers of a 64-bit process (it would cut
// every register to 32 bits): it never fails such a call. The call runs, and
// onReturn sees its real result (SystemCall::canFail tells which calls can be
// failed).
#ifndef KORR_TESTING_SYSCALL_TRACE_H
#define KORR_TESTING_SYSCALL_TRACE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korr::testing {

struct SystemCall {
  long number;                 // SYS_... (of the tracer's own instruction set)
  std::uint64_t arguments[6];  // in the kernel's order
  std::int64_t result;         // the return value (negated errno on failure)
  bool canFail = true;         // an error from onEntry fails it (see above)
};

// The number of a call of the other instruction set that the tracer does
// not translate; it matches no SYS_ constant.
constexpr long kUntranslatedCall = -1;

// The instruction sets, as the kernel names them (AUDIT_ARCH_X86_64 and
// AUDIT_ARCH_I386 of linux/audit.h).
constexpr std::uint32_t kArchX86_64 = 0xc000003e;
constexpr std::uint32_t kArchI386 = 0x40000003;

// A call that DecodeEntry translates between the instruction sets: its
// numbers in each, and where i386 passes a 64-bit value in two words (low
// word first), the i386 argument that starts them (bit i for argument i):
// in `pairs` where x86-64 passes the value whole in one argument, in
// `halves` where x86-64 keeps both places too and its kernel takes the
// first as the whole value (pwritev's offset).
struct TranslatedCall {
  std::uint16_t i386;
  std::uint16_t x86_64;
  std::uint8_t pairs = 0;
  std::uint8_t halves = 0;
};

// The calls DecodeEntry translates, in the order it looks them up.
std::span<const TranslatedCall> TranslatedCalls();

// A call at its entry as the kernel reports it for a process of instruction
// set `arch`, in the tracer's own terms (result 0). Every call the tracer's
// users look at is translated: reads and writes, opens, creations, links,
// renames, removals, mode and owner changes, truncations, syncs, flock,
// poll and the signal wait rt_sigsuspend; an i386 64-bit value passed in two words is joined (or
// split the other way).
SystemCall DecodeEntry(std::uint32_t arch, std::uint64_t number,
                       const std::uint64_t (&arguments)[6]);

// A call's result as the kernel reports it for a process of `arch`.
std::int64_t DecodeResult(std::uint32_t arch, std::int64_t value, bool isError);

// Runs the stopped child `pid` to its end; onReturn sees each call as it
// returns. The child's exit status, or -1000 when it did not exit.
int TraceSystemCalls(pid_t pid, const std::function<void(const SystemCall &)> &onReturn);

// What descriptor `fd` of process `pid` names ("" when it is closed).
std::string DescriptorPath(pid_t pid, long fd);

// Forks a child that stops for the tracer, runs body and exits with its
// result; the trace of body's calls goes to onReturn. The exit status, or
// -1000 when the child did not exit.
int TraceInChild(const std::function<int()> &body,
                 const std::function<void(pid_t, const SystemCall &)> &onReturn);

// The calls a traced tree stops at.
enum class Stops {
  kTranslated,   // every call DecodeEntry translates
  kFileChanges,  // those ChangesFiles and SpaceNeededAt look at (of the
                 // opens only those that may create a file)
};

// Like TraceInChild, but every process that body's process starts (fork,
// vfork, clone; then exec) is traced as well, and onReturn gets the pid of
// the caller. When onReturn answers true, every traced process is killed
// (SIGKILL) right there. Returns once all of them are gone: the first
// child's exit status, or -1000 when it did not exit.
// Only the calls DecodeEntry lists above reach onEntry and onReturn: a
// seccomp filter in the traced tree stops its processes at those alone
// (where the kernel refuses the filter, every call still reaches them).
int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn);

// Like TraceTreeInChild, and onEntry sees each call before it runs (its
// result not yet known): an answer of 0 lets it run, an error number fails
// it with that error without running it (a full disk's ENOSPC, say), and
// onReturn then sees the call with that result. A call that cannot be
// failed (canFail false: one of a 64-bit process under a 32-bit tracer)
// runs whatever onEntry answers.
int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                     const std::function<int(pid_t, const SystemCall &)> &onEntry);

// Like TraceTreeInChild, the tree stopping at the calls `stops` names only.
int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn, Stops stops);

// A program for TraceProgramTree: its path and arguments (argv[0] the
// path), its environment, the caller's descriptors that become its
// standard output and error (-1: the caller's own), and the calls its tree
// stops at.
struct TracedProgram {
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // NAME=VALUE each
  int output = -1;
  int errors = -1;
  Stops stops = Stops::kTranslated;
};

// The caller's environment with each NAME=VALUE of `assignments` set.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &assignments);

// Like TraceTreeInChild with a body that only executes `program`. The
// program is started as posix_spawn starts one: its first process shares
// the caller's memory until it executes, so a large caller's memory is
// neither copied nor torn down for each run. Its exit status, 127 when it
// could not be executed, or -1000 when it did not exit.
int TraceProgramTree(const TracedProgram &program,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn);
int TraceProgramTree(const TracedProgram &program,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                     const std::function<int(pid_t, const SystemCall &)> &onEntry);

// At a call's entry: the path of the file or folder entry whose file
// system must give the call free space (a write of data to a regular file,
// an allocation, a new folder or link where no entry stands), or "" for a
// call that needs none.
std::string SpaceNeededAt(pid_t pid, const SystemCall &call);

// The NUL-terminated text at `address` in the memory of traced process
// `pid` (at most 4096 bytes; "" when it cannot be read).
std::string TraceeString(pid_t pid, std::uint64_t address);

// True for a call that changed a file or a folder entry: a write to a file
// (not to a socket, pipe or device), a creation, rename, removal, mode or
// owner change. Only calls that succeeded count.
bool ChangesFiles(pid_t pid, const SystemCall &call);

// The path a file-changing call names: a rename's target, else its first
// path or descriptor (a relative path taken from the process's folder or the
// descriptor it names).
std::string ChangedPath(pid_t pid, const SystemCall &call);

}  // namespace korr::testing

#endif  // KORR_TESTING_SYSCALL_TRACE_H
