// The system-call tracer of the tests: ptrace with PTRACE_O_TRACESYSGOOD,
// one stop at each call's entry and one at its return. A traced tree of
// processes stops only at the calls of the table below: a seccomp filter
// that its first process installs hands just those to the tracer
// (PTRACE_O_TRACESECCOMP), and every other call runs without a stop.
#include "korr/testing/syscall_trace.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace korr::testing {
namespace {

// The calls the tracer's users look at, by their numbers in both
// instruction sets (TranslatedCall in the header). An x86-64 number with
// more than one i386 twin (the 16-bit owner and 32-bit length forms) reads
// back as the first.
constexpr std::uint8_t kPairAt1 = 1 << 1;
constexpr std::uint8_t kPairAt2 = 1 << 2;
constexpr std::uint8_t kPairAt3 = 1 << 3;
constexpr std::uint8_t kPairAt4 = 1 << 4;
constexpr TranslatedCall kTwins[] = {
    {3, 0},                           // read
    {4, 1},                           // write
    {5, 2},                           // open
    {8, 85},                          // creat
    {9, 86},                          // link
    {10, 87},                         // unlink
    {15, 90},                         // chmod
    {36, 162},                        // sync
    {38, 82},                         // rename
    {39, 83},                         // mkdir
    {40, 84},                         // rmdir
    {83, 88},                         // symlink
    {193, 76, kPairAt1},              // truncate64, truncate
    {92, 76},                         // truncate (32-bit length)
    {194, 77, kPairAt1},              // ftruncate64, ftruncate
    {93, 77},                         // ftruncate (32-bit length)
    {94, 91},                         // fchmod
    {207, 93},                        // fchown32, fchown
    {95, 93},                         // fchown (16-bit owner)
    {212, 92},                        // chown32, chown
    {182, 92},                        // chown (16-bit owner)
    {198, 94},                        // lchown32, lchown
    {16, 94},                         // lchown (16-bit owner)
    {118, 74},                        // fsync
    {143, 73},                        // flock
    {146, 20},                        // writev
    {168, 7},                         // poll
    {180, 17, kPairAt3},              // pread64
    {181, 18, kPairAt3},              // pwrite64
    {239, 40},                        // sendfile64, sendfile
    {187, 40},                        // sendfile (32-bit offset)
    {295, 257},                       // openat
    {296, 258},                       // mkdirat
    {298, 260},                       // fchownat
    {301, 263},                       // unlinkat
    {302, 264},                       // renameat
    {303, 265},                       // linkat
    {304, 266},                       // symlinkat
    {306, 268},                       // fchmodat
    {324, 285, kPairAt2 | kPairAt4},  // fallocate
    {334, 296, 0, kPairAt3},          // pwritev
    {344, 306},                       // syncfs
    {353, 316},                       // renameat2
    {377, 326},                       // copy_file_range
    {379, 328, 0, kPairAt3},          // pwritev2
    {179, 130},                       // rt_sigsuspend (a wait some tests act on)
};

#if defined(__x86_64__)
constexpr std::uint32_t kOwnArch = kArchX86_64;
#elif defined(__i386__)
constexpr std::uint32_t kOwnArch = kArchI386;
#else
#error "the system-call tracer knows the calls of x86-64 and i386 only"
#endif

constexpr std::uint64_t kLowWord = 0xffffffffu;

// The arguments of an i386 call as x86-64 passes them: each pair joined
// into one argument, each pair of halves joined into its first (the second
// left 0, as x86-64 passes it).
void JoinPairs(const TranslatedCall &twin, const std::uint64_t (&from)[6], std::uint64_t (&to)[6]) {
  std::fill(std::begin(to), std::end(to), 0);
  int out = 0;
  for (int i = 0; i < 6 && out < 6; ++i, ++out) {
    const bool pair = (twin.pairs & (1 << i)) != 0 && i + 1 < 6;
    const bool halves = (twin.halves & (1 << i)) != 0 && i + 1 < 6;
    if (!pair && !halves) {
      to[out] = from[i];
      continue;
    }
    to[out] = from[i] | from[i + 1] << 32;
    ++i;
    if (halves) {
      ++out;
    }
  }
}

// The arguments of an x86-64 call as i386 passes them: each 64-bit value
// split into its pair (from one argument, or from the first of its halves:
// the x86-64 kernel ignores the second).
void SplitPairs(const TranslatedCall &twin, const std::uint64_t (&from)[6],
                std::uint64_t (&to)[6]) {
  std::fill(std::begin(to), std::end(to), 0);
  int in = 0;
  for (int i = 0; i < 6 && in < 6; ++i, ++in) {
    const bool pair = (twin.pairs & (1 << i)) != 0 && i + 1 < 6;
    const bool halves = (twin.halves & (1 << i)) != 0 && i + 1 < 6;
    if (!pair && !halves) {
      to[i] = from[in];
      continue;
    }
    to[i] = from[in] & kLowWord;
    to[i + 1] = from[in] >> 32;
    ++i;
    if (halves) {
      ++in;
    }
  }
}

// The kernel's record of the syscall stop `pid` is in (op
// PTRACE_SYSCALL_INFO_NONE when it gives none).
__ptrace_syscall_info StopInfo(pid_t pid) {
  __ptrace_syscall_info info{};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) <= 0) {
    info.op = PTRACE_SYSCALL_INFO_NONE;
  }
  return info;
}

// Makes the call at its entry stop run as no call at all (the kernel skips
// a call of number -1), and at its return stop sets its result. Only for
// a call whose process the tracer can set the registers of (canFail).
void SkipCall(pid_t pid) {
  user_regs_struct regs{};
  ptrace(PTRACE_GETREGS, pid, 0, &regs);
#if defined(__x86_64__)
  regs.orig_rax = static_cast<unsigned long long>(-1);
#else
  regs.orig_eax = -1;
#endif
  ptrace(PTRACE_SETREGS, pid, 0, &regs);
}

void SetResult(pid_t pid, long result) {
  user_regs_struct regs{};
  ptrace(PTRACE_GETREGS, pid, 0, &regs);
#if defined(__x86_64__)
  regs.rax = static_cast<unsigned long long>(result);
#else
  regs.eax = result;
#endif
  ptrace(PTRACE_SETREGS, pid, 0, &regs);
}

// The calls of kTwins, by their x86-64 numbers, that can change a file or
// need free space: every call ChangesFiles and SpaceNeededAt look at. Of
// the opens (kOpens) only those with O_CREAT.
constexpr std::uint16_t kChanges[] = {
    1,  18, 20, 40,  76,  77,  82,  83,  84,  85,  86,  87,  88,  90,  91,
    92, 93, 94, 258, 260, 263, 264, 265, 266, 268, 285, 296, 316, 326, 328,
};
struct Open {
  std::uint16_t x86_64;
  int flags;  // the argument that holds the flags
};
constexpr Open kOpens[] = {{2, 1}, {257, 2}};

// A classic BPF program, its jumps written to labels that are placed later.
class FilterProgram {
 public:
  using Label = std::size_t;
  static constexpr Label kNext = static_cast<Label>(-1);  // the next instruction

  Label NewLabel() {
    placed_.push_back(0);
    return placed_.size() - 1;
  }
  void Place(Label label) { placed_[label] = code_.size(); }
  void Load(std::uint32_t offset) { code_.push_back({BPF_LD | BPF_W | BPF_ABS, 0, 0, offset}); }
  void Return(std::uint32_t action) { code_.push_back({BPF_RET | BPF_K, 0, 0, action}); }
  // To `yes` when the test against k holds, else to `no`.
  void Jump(std::uint16_t test, std::uint32_t k, Label yes, Label no) {
    jumps_.push_back({code_.size(), yes, no});
    code_.push_back({static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), 0, 0, k});
  }
  std::vector<sock_filter> Finish() {
    for (const JumpAt &jump : jumps_) {
      const auto offset = [&](Label to) {
        const std::size_t distance = to == kNext ? 0 : placed_[to] - jump.at - 1;
        if (distance > 0xff) {
          std::abort();  // a classic BPF jump reaches 255 instructions ahead
        }
        return static_cast<std::uint8_t>(distance);
      };
      code_[jump.at].jt = offset(jump.yes);
      code_[jump.at].jf = offset(jump.no);
    }
    return code_;
  }

 private:
  struct JumpAt {
    std::size_t at;
    Label yes;
    Label no;
  };
  std::vector<sock_filter> code_;
  std::vector<std::size_t> placed_;
  std::vector<JumpAt> jumps_;
};

// A filter that stops at the calls of kTwins (or of kChanges alone), by
// their numbers in either instruction set, and at every call of any other
// instruction set.
std::vector<sock_filter> TwinsFilter(Stops stops) {
  const bool changesOnly = stops == Stops::kFileChanges;
  const auto stopped = [&](std::uint16_t x86_64) {
    return !changesOnly || std::ranges::find(kChanges, x86_64) != std::end(kChanges);
  };
  const auto openOf = [&](std::uint16_t x86_64) {
    const auto open = std::ranges::find(kOpens, x86_64, &Open::x86_64);
    return changesOnly && open != std::end(kOpens) ? &*open : nullptr;
  };
  FilterProgram program;
  const FilterProgram::Label trace = program.NewLabel();
  const FilterProgram::Label allow = program.NewLabel();
  // The calls of one instruction set, by their numbers in it.
  const auto calls = [&](std::uint16_t TranslatedCall::*number) {
    std::set<std::uint32_t> plain;
    std::map<std::uint32_t, const Open *> opens;
    for (const TranslatedCall &twin : kTwins) {
      if (const Open *open = openOf(twin.x86_64)) {
        opens.emplace(twin.*number, open);
      } else if (stopped(twin.x86_64)) {
        plain.insert(twin.*number);
      }
    }
    program.Load(offsetof(seccomp_data, nr));
    std::vector<std::pair<FilterProgram::Label, const Open *>> checks;
    for (const auto &[call, open] : opens) {
      checks.emplace_back(program.NewLabel(), open);
      program.Jump(BPF_JEQ, call, checks.back().first, FilterProgram::kNext);
    }
    for (std::uint32_t call : plain) {
      program.Jump(BPF_JEQ, call, trace, FilterProgram::kNext);
    }
    program.Return(SECCOMP_RET_ALLOW);
    for (const auto &[label, open] : checks) {
      program.Place(label);
      // The low word of the flags (x86 is little-endian).
      program.Load(offsetof(seccomp_data, args) + 8 * open->flags);
      program.Jump(BPF_JSET, O_CREAT, trace, allow);
    }
  };
  const FilterProgram::Label notX86_64 = program.NewLabel();
  const FilterProgram::Label notI386 = program.NewLabel();
  program.Load(offsetof(seccomp_data, arch));
  program.Jump(BPF_JEQ, AUDIT_ARCH_X86_64, FilterProgram::kNext, notX86_64);
  calls(&TranslatedCall::x86_64);
  program.Place(notX86_64);
  program.Jump(BPF_JEQ, AUDIT_ARCH_I386, FilterProgram::kNext, notI386);
  calls(&TranslatedCall::i386);
  program.Place(notI386);
  program.Place(trace);
  program.Return(SECCOMP_RET_TRACE);
  program.Place(allow);
  program.Return(SECCOMP_RET_ALLOW);
  return program.Finish();
}

// In the child, before its first stop: only the calls of kTwins (those of
// `stops`) stop it from now on (and its children, which inherit the
// filter). False when the kernel refuses the filter; every call then stops
// as without it.
bool StopOnlyAtTwins(Stops stops) {
  std::vector<sock_filter> program = TwinsFilter(stops);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // The filter is no sandbox: the kernel need not turn on its speculation
  // mitigations for the process, which would slow every process of the tree.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) ==
         0;
}

// The number of seccomp filters process `pid` runs under (0 when the kernel
// does not tell).
int FilterCount(const std::string &pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Seccomp_filters:")) {
      return std::atoi(line.c_str() + 16);
    }
  }
  return 0;
}

bool IsRegularFile(const std::string &path) {
  struct stat status {};
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::span<const TranslatedCall> TranslatedCalls() {
  return kTwins;
}

SystemCall DecodeEntry(std::uint32_t arch, std::uint64_t number,
                       const std::uint64_t (&arguments)[6]) {
  SystemCall call{};
  std::uint64_t given[6] = {};
  for (int i = 0; i < 6; ++i) {
    // An i386 process passes 32-bit words.
    given[i] = arch == kArchI386 ? arguments[i] & kLowWord : arguments[i];
  }
  std::copy(std::begin(given), std::end(given), std::begin(call.arguments));
  if (arch == kOwnArch) {
    call.number = static_cast<long>(number);
    return call;
  }
  // A 32-bit tracer sets registers by their low halves only (and a 64-bit
  // result not at all): it cannot fail a call of a 64-bit process.
  call.canFail = kOwnArch == kArchX86_64 && arch == kArchI386;
  call.number = kUntranslatedCall;
  for (const TranslatedCall &twin : kTwins) {
    if (arch == kArchI386 && number == twin.i386) {
      call.number = twin.x86_64;
      JoinPairs(twin, given, call.arguments);
      return call;
    }
    if (arch == kArchX86_64 && number == twin.x86_64) {
      call.number = twin.i386;
      SplitPairs(twin, given, call.arguments);
      return call;
    }
  }
  return call;
}

std::int64_t DecodeResult(std::uint32_t arch, std::int64_t value, bool isError) {
  // The kernel widens an i386 error to 64 bits; any other i386 result is a
  // 32-bit word (an address above 2 GiB is not an error).
  if (arch == kArchI386 && !isError) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) & kLowWord);
  }
  return value;
}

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
    const __ptrace_syscall_info info = StopInfo(pid);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entry = DecodeEntry(info.arch, info.entry.nr, info.entry.args);
      inCall = true;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inCall) {
      inCall = false;
      entry.result = DecodeResult(info.arch, info.exit.rval, info.exit.is_error != 0);
      onReturn(entry);
    }
  }
}

std::string DescriptorPath(pid_t pid, long fd) {
  // A deep folder's path is long: PATH_MAX holds any the kernel names.
  std::string path(PATH_MAX, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path.data(), path.size());
  return n > 0 ? path.substr(0, static_cast<size_t>(n)) : "";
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

namespace {

// The part of the tracer both starts share: `first` stands at its first
// stop.
int TraceStoppedTree(pid_t first, const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                     const std::function<int(pid_t, const SystemCall &)> &onEntry) {
  int status = 0;
  const bool filtered = FilterCount(std::to_string(first)) > FilterCount("self");
  ptrace(PTRACE_SETOPTIONS, first, 0,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
             PTRACE_O_TRACECLONE | (filtered ? PTRACE_O_TRACESECCOMP : 0));
  std::set<pid_t> live = {first};
  std::set<pid_t> started = {first};  // their first stop (SIGSTOP) was seen
  std::map<pid_t, SystemCall> inCall;
  std::map<pid_t, int> failing;  // calls skipped at their entry: the error to return
  // Under the filter a process runs to its next filtered call, and from
  // that call's stop to its return; else from stop to stop of every call.
  const auto resume = [&](pid_t pid, int signal) {
    const bool toReturn = !filtered || inCall.count(pid) != 0;
    ptrace(toReturn ? PTRACE_SYSCALL : PTRACE_CONT, pid, 0, signal);
  };
  bool killing = false;
  int exit = -1000;
  resume(first, 0);
  while (!live.empty()) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live.erase(pid);
      inCall.erase(pid);
      failing.erase(pid);
      if (pid == first) {
        exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    live.insert(pid);
    if (killing) {
      kill(pid, SIGKILL);
      ptrace(PTRACE_CONT, pid, 0, 0);
      continue;
    }
    const int stop = WSTOPSIG(status);
    const int event = status >> 16;
    int signal = 0;
    if (stop == (SIGTRAP | 0x80) || (stop == SIGTRAP && event == PTRACE_EVENT_SECCOMP)) {
      const __ptrace_syscall_info info = StopInfo(pid);
      // A filtered call's stop is its entry.
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        const SystemCall call = info.op == PTRACE_SYSCALL_INFO_ENTRY
                                    ? DecodeEntry(info.arch, info.entry.nr, info.entry.args)
                                    : DecodeEntry(info.arch, info.seccomp.nr, info.seccomp.args);
        inCall[pid] = call;
        if (const int error = onEntry(pid, call); error != 0 && call.canFail) {
          failing[pid] = error;
          SkipCall(pid);
        }
      } else if (auto found = inCall.find(pid);
                 info.op == PTRACE_SYSCALL_INFO_EXIT && found != inCall.end()) {
        SystemCall call = found->second;
        inCall.erase(found);
        if (auto failed = failing.find(pid); failed != failing.end()) {
          SetResult(pid, -failed->second);
          call.result = -failed->second;
          failing.erase(failed);
        } else {
          call.result = DecodeResult(info.arch, info.exit.rval, info.exit.is_error != 0);
        }
        if (onReturn(pid, call)) {
          killing = true;
          for (pid_t each : live) {
            kill(each, SIGKILL);
          }
          continue;
        }
      }
    } else if (event != 0) {
      // A fork, vfork or clone: the new process is traced from its start.
      unsigned long child = 0;
      if (ptrace(PTRACE_GETEVENTMSG, pid, 0, &child) == 0) {
        live.insert(static_cast<pid_t>(child));
      }
    } else if (stop == SIGSTOP && started.insert(pid).second) {
      signal = 0;  // a new process's first stop
    } else if (stop != SIGTRAP) {
      signal = stop;
    }
    resume(pid, signal);
  }
  return exit;
}

// What the child of StartTraced needs, all made by the caller beforehand.
struct Start {
  const char *path;
  char *const *argv;
  char *const *environment;
  int output;
  int errors;
  const sock_fprog *filter;
  const sigset_t *mask;  // the caller's signal mask
};

// The child of a CLONE_VM | CLONE_VFORK clone: it runs on the caller's
// memory (the caller waits) with a stack of its own, so it makes raw system
// calls only and nothing in it is instrumented. syscall() may set errno, the
// caller's: the caller does not read it before clone returns.
__attribute__((no_sanitize("address", "undefined"))) int StartTraced(void *data) {
  const Start *start = static_cast<const Start *>(data);
  if ((start->output >= 0 && syscall(SYS_dup2, start->output, STDOUT_FILENO) < 0) ||
      (start->errors >= 0 && syscall(SYS_dup2, start->errors, STDERR_FILENO) < 0) ||
      syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0) {
    syscall(SYS_exit, 127);
  }
  // As StopOnlyAtTwins. Neither of the calls left is one of kTwins, which
  // would fail before the tracer asks for the filter's stops.
  syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, start->filter);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, start->mask, nullptr, _NSIG / 8);
  // Executed, the program stops with SIGTRAP (PTRACE_TRACEME) for the tracer.
  syscall(SYS_execve, start->path, start->argv, start->environment);
  syscall(SYS_exit, 127);
  return 127;
}

std::vector<char *> Pointers(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (std::string &text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// The onEntry of callers without one: every call runs.
int LetRun(pid_t, const SystemCall &) {
  return 0;
}

// TraceTreeInChild's start: body's child stops for the tracer under the
// filter of `stops`.
int ForkTracedTree(const std::function<int()> &body,
                   const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                   const std::function<int(pid_t, const SystemCall &)> &onEntry, Stops stops) {
  fflush(nullptr);
  const pid_t first = fork();
  if (first < 0) {
    return -1000;
  }
  if (first == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    // Between the filter and the stop no call of kTwins is made.
    StopOnlyAtTwins(stops);
    raise(SIGSTOP);
    _exit(body());
  }
  int status = 0;
  if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
    return -1000;
  }
  return TraceStoppedTree(first, onReturn, onEntry);
}

}  // namespace

int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn) {
  return ForkTracedTree(body, onReturn, LetRun, Stops::kTranslated);
}

int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                     const std::function<int(pid_t, const SystemCall &)> &onEntry) {
  return ForkTracedTree(body, onReturn, onEntry, Stops::kTranslated);
}

int TraceTreeInChild(const std::function<int()> &body,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn, Stops stops) {
  return ForkTracedTree(body, onReturn, LetRun, stops);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string> &assignments) {
  std::vector<std::string> environment;
  const auto name = [](const std::string &assignment) {
    return assignment.substr(0, assignment.find('=') + 1);
  };
  for (char **each = environ; *each != nullptr; ++each) {
    const std::string entry = *each;
    if (std::none_of(assignments.begin(), assignments.end(),
                     [&](const std::string &set) { return name(set) == name(entry); })) {
      environment.push_back(entry);
    }
  }
  environment.insert(environment.end(), assignments.begin(), assignments.end());
  return environment;
}

int TraceProgramTree(const TracedProgram &program,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn) {
  return TraceProgramTree(program, onReturn, LetRun);
}

int TraceProgramTree(const TracedProgram &program,
                     const std::function<bool(pid_t, const SystemCall &)> &onReturn,
                     const std::function<int(pid_t, const SystemCall &)> &onEntry) {
  if (program.argv.empty()) {
    return -1000;
  }
  std::vector<std::string> argv = program.argv;
  std::vector<std::string> environment = program.environment;
  const std::vector<char *> argvPointers = Pointers(argv);
  const std::vector<char *> environmentPointers = Pointers(environment);
  std::vector<sock_filter> instructions = TwinsFilter(program.stops);
  const sock_fprog filter{static_cast<unsigned short>(instructions.size()), instructions.data()};
  constexpr std::size_t kStackSize = 64 * 1024;
  void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return -1000;
  }
  // No handler of the caller's may run in the child before it executes.
  sigset_t all;
  sigset_t mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mask);
  Start start{argv[0].c_str(),
              argvPointers.data(),
              environmentPointers.data(),
              program.output,
              program.errors,
              &filter,
              &mask};
  const pid_t first = clone(StartTraced, static_cast<char *>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  munmap(stack, kStackSize);
  int status = 0;
  if (first < 0 || waitpid(first, &status, 0) != first) {
    return -1000;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);  // it could not be executed
  }
  if (!WIFSTOPPED(status)) {
    return -1000;
  }
  return TraceStoppedTree(first, onReturn, onEntry);
}

// The address of a 64-bit process is a file offset of /proc/PID/mem, also
// for a 32-bit tracer.
static_assert(sizeof(off_t) == 8, "the tracer is built with 64-bit file offsets");

std::string TraceeString(pid_t pid, std::uint64_t address) {
  const std::string path = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  char text[4097] = {};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, static_cast<off_t>(address));
  close(fd);
  if (n <= 0) {
    return "";
  }
  return std::string(text, strnlen(text, static_cast<size_t>(n)));
}

bool ChangesFiles(pid_t pid, const SystemCall &call) {
  if (call.result < 0) {
    return false;
  }
  switch (call.number) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_ftruncate:
    case SYS_fchmod:
    case SYS_fchown: {
      const std::string path = DescriptorPath(pid, static_cast<long>(call.arguments[0]));
      return path.starts_with("/") && !path.starts_with("/dev/") && !path.starts_with("/proc/");
    }
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_symlink
    case SYS_symlink:
#endif
#ifdef SYS_chmod
    case SYS_chmod:
#endif
#ifdef SYS_chown
    case SYS_chown:
#endif
#ifdef SYS_lchown
    case SYS_lchown:
#endif
#ifdef SYS_truncate
    case SYS_truncate:
#endif
#ifdef SYS_fchown32
    case SYS_fchown32:
    case SYS_chown32:
    case SYS_lchown32:
#endif
#ifdef SYS_ftruncate64
    case SYS_ftruncate64:
    case SYS_truncate64:
#endif
#ifdef SYS_creat
    case SYS_creat:
#endif
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_fchmodat:
    case SYS_fchownat:
      return true;
    case SYS_openat:  // a creation changes the folder
      return (call.arguments[2] & O_CREAT) != 0;
#ifdef SYS_open
    case SYS_open:
      return (call.arguments[1] & O_CREAT) != 0;
#endif
    default:
      return false;
  }
}

std::string ChangedPath(pid_t pid, const SystemCall &call) {
  const auto at = [&](long folder, std::uint64_t name) {
    std::string path = TraceeString(pid, name);
    if (path.starts_with("/")) {
      return path;
    }
    if (static_cast<int>(folder) == AT_FDCWD) {
      char cwd[4096] = {};
      const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
      const ssize_t n = readlink(link.c_str(), cwd, sizeof(cwd) - 1);
      return std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0) + "/" + path;
    }
    return DescriptorPath(pid, folder) + "/" + path;
  };
  const auto arg = [&](int i) { return static_cast<long>(call.arguments[i]); };
  switch (call.number) {
    case SYS_renameat:
    case SYS_renameat2:
      return at(arg(2), call.arguments[3]);
#ifdef SYS_rename
    case SYS_rename:
      return at(AT_FDCWD, call.arguments[1]);
#endif
    case SYS_openat:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_fchmodat:
    case SYS_fchownat:
      return at(arg(0), call.arguments[1]);
#ifdef SYS_open
    case SYS_open:
    case SYS_unlink:
    case SYS_mkdir:
    case SYS_rmdir:
    case SYS_chmod:
    case SYS_chown:
    case SYS_lchown:
    case SYS_truncate:
    case SYS_creat:
      return at(AT_FDCWD, call.arguments[0]);
#endif
    default:
      return DescriptorPath(pid, arg(0));
  }
}

std::string SpaceNeededAt(pid_t pid, const SystemCall &call) {
  // A new entry needs space only where none stands: the kernel answers
  // EEXIST before it looks for space.
  const auto newEntry = [](const std::string &path) {
    struct stat status {};
    return path.starts_with("/") && lstat(path.c_str(), &status) != 0 ? path : std::string();
  };
  const auto regularFile = [&](int argument) {
    const long fd = static_cast<long>(call.arguments[argument]);
    const std::string path = DescriptorPath(pid, fd);
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return path.starts_with("/") && IsRegularFile(link) ? path : std::string();
  };
  switch (call.number) {
    case SYS_write:
    case SYS_pwrite64:
      return call.arguments[2] != 0 ? regularFile(0) : "";
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_fallocate:
      return regularFile(0);
    case SYS_sendfile:
      return regularFile(0);
    case SYS_copy_file_range:
      return regularFile(2);
#ifdef SYS_mkdir
    case SYS_mkdir:
    case SYS_symlink:
    case SYS_link:
      return newEntry(
          ChangedPath(pid, {SYS_mkdir, {call.arguments[call.number == SYS_mkdir ? 0 : 1]}, 0}));
#endif
    case SYS_mkdirat:
      return newEntry(ChangedPath(pid, call));
    case SYS_symlinkat:
      return newEntry(ChangedPath(pid, {SYS_mkdirat, {call.arguments[1], call.arguments[2]}, 0}));
    case SYS_linkat:
      return newEntry(ChangedPath(pid, {SYS_mkdirat, {call.arguments[2], call.arguments[3]}, 0}));
    default:
      return "";
  }
}

}  // namespace korr::testing
