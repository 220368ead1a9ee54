// The tracer's fault seam: a call failed at its entry never runs and returns
// the error given, and the calls that need free space are told from those
// that do not (an entry that exists already needs none). And its reading of
// calls: a process of either instruction set is read in the tracer's own
// terms, a host program's changes are exactly what it changed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "call_numbers.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace korr::testing {
namespace {

class SyscallTraceTest : public SandboxTest {};

TEST_F(SyscallTraceTest, AFailedCallNeverRunsAndOnlyCallsThatNeedSpaceAreNamed) {
  MakeDirs("/tmp/trace/old");
  std::vector<std::string> needing;
  int failed = 0;
  const int exit = TraceTreeInChild(
      [] {
        const int fd = open("/tmp/trace/file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int pipes[2];
        if (fd < 0 || pipe(pipes) != 0) {
          return 10;
        }
        // The first write fails as a full disk's, the second runs.
        if (write(fd, "lost", 4) != -1 || errno != ENOSPC) {
          return 11;
        }
        if (write(fd, "kept", 4) != 4 || write(pipes[1], "x", 1) != 1) {
          return 12;
        }
        if (mkdir("/tmp/trace/old", 0755) != -1 || errno != EEXIST) {
          return 13;
        }
        return mkdir("/tmp/trace/new", 0755) == 0 ? 0 : 14;
      },
      [](pid_t, const SystemCall &) { return false; },
      [&](pid_t pid, const SystemCall &call) {
        const std::string path = SpaceNeededAt(pid, call);
        if (!path.starts_with("/tmp/trace/")) {
          return 0;
        }
        needing.push_back(path);
        return failed++ == 0 ? ENOSPC : 0;
      });
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(needing,
            (std::vector<std::string>{"/tmp/trace/file", "/tmp/trace/file", "/tmp/trace/new"}));
  EXPECT_EQ(ReadFile("/tmp/trace/file"), "kept");
}

// The host's /bin/cp copying a file: its only change is the copy, created
// and written. In the i386 suite cp is a 64-bit program under a 32-bit
// tracer: its calls are read by their own numbers (its mmap, mprotect and
// lseek are not link, unlink and creat), and they cannot be failed, so an
// ENOSPC answered to each of its writes there leaves the copy whole.
TEST_F(SyscallTraceTest, AHostProgramsOnlyChangeIsItsCopy) {
  WriteFile("/tmp/trace/source", std::string(100000, 'k'));
  std::vector<std::string> changed;
  std::set<std::string> needing;
  const int exit = TraceTreeInChild(
      [] {
        execl("/bin/cp", "cp", "/tmp/trace/source", "/tmp/trace/copy", nullptr);
        return 127;
      },
      [&](pid_t pid, const SystemCall &call) {
        if (ChangesFiles(pid, call)) {
          changed.push_back(ChangedPath(pid, call));
        }
        return false;
      },
      [&](pid_t pid, const SystemCall &call) {
        const std::string path = SpaceNeededAt(pid, call);
        if (path.empty()) {
          return 0;
        }
        needing.insert(path);
        return call.canFail ? 0 : ENOSPC;
      });
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(changed, std::vector<std::string>{"/tmp/trace/copy"});
  EXPECT_EQ(needing, std::set<std::string>{"/tmp/trace/copy"});
  EXPECT_EQ(ReadFile("/tmp/trace/copy"), std::string(100000, 'k'));
}

// A thread and a forked child of the traced process are traced too: their
// changes are seen, and every call of theirs runs (the calls the tracer
// does not stop at as well as those it does).
TEST_F(SyscallTraceTest, AThreadsAndAChildsChangesAreSeenAndEveryCallRuns) {
  MakeDirs("/tmp/trace");
  std::set<std::string> changed;
  const int exit = TraceTreeInChild(
      [] {
        const auto make = [](const char *path) {
          const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          const bool written = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
          struct stat status {};
          return close(fd) == 0 && written && stat(path, &status) == 0 && status.st_size == 1;
        };
        bool threadMade = false;
        std::thread thread([&] { threadMade = make("/tmp/trace/thread"); });
        thread.join();
        const pid_t child = fork();
        if (child == 0) {
          _exit(make("/tmp/trace/child") ? 0 : 1);
        }
        int status = 0;
        const bool childMade = child > 0 && waitpid(child, &status, 0) == child &&
                               WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return threadMade && childMade && make("/tmp/trace/first") ? 0 : 1;
      },
      [&](pid_t pid, const SystemCall &call) {
        if (ChangesFiles(pid, call)) {
          changed.insert(ChangedPath(pid, call));
        }
        return false;
      });
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(changed,
            (std::set<std::string>{"/tmp/trace/child", "/tmp/trace/first", "/tmp/trace/thread"}));
}

// A program started without a fork: its own calls and its child's are
// traced, its output goes where it was sent, its environment is the one
// given (a variable of the caller's replaced), and a program that cannot be
// executed ends with 127.
TEST_F(SyscallTraceTest, AStartedProgramsTreeIsTracedWithItsOutputAndEnvironment) {
  WriteFile("/tmp/trace/source", "copied");
  setenv("TRACE_MARK", "the caller's", 1);
  const int output = open("/tmp/trace/out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  TracedProgram program{
      {"/bin/sh", "-c", R"(echo "$TRACE_MARK"; /bin/cp /tmp/trace/source /tmp/trace/copy)"},
      EnvironmentWith({"TRACE_MARK=given"}),
      output};
  EXPECT_EQ(
      std::count_if(program.environment.begin(), program.environment.end(),
                    [](const std::string &entry) { return entry.starts_with("TRACE_MARK="); }),
      1);
  std::vector<std::string> changed;
  std::set<pid_t> changers;
  const int exit = TraceProgramTree(program, [&](pid_t pid, const SystemCall &call) {
    if (ChangesFiles(pid, call)) {
      changed.push_back(ChangedPath(pid, call));
      changers.insert(pid);
    }
    return false;
  });
  close(output);
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(changed, (std::vector<std::string>{"/tmp/trace/out", "/tmp/trace/copy"}));
  EXPECT_EQ(changers.size(), 2u) << "the shell and its cp";
  EXPECT_EQ(ReadFile("/tmp/trace/out"), "given\n");
  EXPECT_EQ(ReadFile("/tmp/trace/copy"), "copied");

  EXPECT_EQ(TraceProgramTree({{"/tmp/trace/none"}, EnvironmentWith({})},
                             [](pid_t, const SystemCall &) { return false; }),
            127);
}

// Told to stop at file changes only, the tracer sees a copy's creating open
// and its writes, and none of its reads or other opens; told nothing, it
// sees those as well.
TEST_F(SyscallTraceTest, AProgramTracedForFileChangesStopsAtThemAlone) {
  WriteFile("/tmp/trace/source", std::string(100000, 's'));
  for (Stops stops : {Stops::kTranslated, Stops::kFileChanges}) {
    SCOPED_TRACE(stops == Stops::kTranslated ? "every translated call" : "file changes");
    RemoveTree("/tmp/trace/copy");
    std::vector<std::string> changed;
    int reads = 0;
    int opens = 0;  // without O_CREAT
    const int exit = TraceProgramTree(
        {{"/bin/cp", "/tmp/trace/source", "/tmp/trace/copy"}, EnvironmentWith({}), -1, -1, stops},
        [&](pid_t pid, const SystemCall &call) {
          reads += call.number == SYS_read;
          opens += call.number == SYS_openat && (call.arguments[2] & O_CREAT) == 0;
          if (ChangesFiles(pid, call)) {
            changed.push_back(ChangedPath(pid, call));
          }
          return false;
        });
    EXPECT_EQ(exit, 0);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.front(), "/tmp/trace/copy");
    EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()),
              std::set<std::string>{"/tmp/trace/copy"});
    EXPECT_EQ(reads > 0 && opens > 0, stops == Stops::kTranslated) << reads << " " << opens;
    EXPECT_EQ(ReadFile("/tmp/trace/copy"), std::string(100000, 's'));
  }
}

// One call as the kernel reports it for a process of either instruction
// set, and how a tracer of each reads it.
struct Reading {
  long number;
  std::uint64_t arguments[6];
};
struct DecodeCase {
  const char *name;
  std::uint32_t arch;
  std::uint64_t number;
  std::uint64_t arguments[6];
  Reading i386;
  Reading x86_64;
};

constexpr std::uint64_t kAtFdcwd32 = 0xffffff9c;
constexpr std::uint64_t kAtFdcwd64 = 0xffffffffffffff9c;
constexpr std::uint64_t kAddress64 = 0x7ffd12345678;
constexpr std::uint64_t kNoFile32 = 0xffffffff;  // an fd of -1
constexpr std::uint64_t kNoFile64 = 0xffffffffffffffff;

const DecodeCase kDecodeCases[] = {
    {"i386 write", kArchI386, 4, {3, 0x804a000, 5}, {4, {3, 0x804a000, 5}}, {1, {3, 0x804a000, 5}}},
    {"x86-64 write",
     kArchX86_64,
     1,
     {3, kAddress64, 5},
     {4, {3, kAddress64, 5}},
     {1, {3, kAddress64, 5}}},
    // The calls of a 64-bit cp that a 32-bit reading took for link, unlink,
    // creat and renameat.
    {"x86-64 mmap",
     kArchX86_64,
     9,
     {0, 4096, 3, 0x22, kNoFile64, 0},
     {kUntranslatedCall, {0, 4096, 3, 0x22, kNoFile64, 0}},
     {9, {0, 4096, 3, 0x22, kNoFile64, 0}}},
    {"x86-64 mprotect",
     kArchX86_64,
     10,
     {kAddress64, 4096, 1},
     {kUntranslatedCall, {kAddress64, 4096, 1}},
     {10, {kAddress64, 4096, 1}}},
    {"x86-64 lseek", kArchX86_64, 8, {0, 0, 1}, {kUntranslatedCall, {0, 0, 1}}, {8, {0, 0, 1}}},
    {"x86-64 prlimit64",
     kArchX86_64,
     302,
     {0, 3, 0, kAddress64},
     {kUntranslatedCall, {0, 3, 0, kAddress64}},
     {302, {0, 3, 0, kAddress64}}},
    {"i386 link",
     kArchI386,
     9,
     {0x804a000, 0x804b000},
     {9, {0x804a000, 0x804b000}},
     {86, {0x804a000, 0x804b000}}},
    {"i386 mmap2",
     kArchI386,
     192,
     {0, 4096, 3, 0x22, kNoFile32, 0},
     {192, {0, 4096, 3, 0x22, kNoFile32, 0}},
     {kUntranslatedCall, {0, 4096, 3, 0x22, kNoFile32, 0}}},
    // An i386 process passes 32-bit words; the kernel's upper halves are
    // not its.
    {"i386 openat",
     kArchI386,
     295,
     {kAtFdcwd64, 0xffff0804a000, O_WRONLY | O_CREAT, 0600},
     {295, {kAtFdcwd32, 0x804a000, O_WRONLY | O_CREAT, 0600}},
     {257, {kAtFdcwd32, 0x804a000, O_WRONLY | O_CREAT, 0600}}},
    {"x86-64 openat",
     kArchX86_64,
     257,
     {kAtFdcwd64, kAddress64, O_WRONLY | O_CREAT, 0600},
     {295, {kAtFdcwd64, kAddress64, O_WRONLY | O_CREAT, 0600}},
     {257, {kAtFdcwd64, kAddress64, O_WRONLY | O_CREAT, 0600}}},
    {"i386 renameat2",
     kArchI386,
     353,
     {kAtFdcwd32, 0x804a000, 4, 0x804b000, 1},
     {353, {kAtFdcwd32, 0x804a000, 4, 0x804b000, 1}},
     {316, {kAtFdcwd32, 0x804a000, 4, 0x804b000, 1}}},
    {"x86-64 copy_file_range",
     kArchX86_64,
     326,
     {3, 0, 4, 0, 1 << 20, 0},
     {377, {3, 0, 4, 0, 1 << 20, 0}},
     {326, {3, 0, 4, 0, 1 << 20, 0}}},
    // 64-bit values that i386 passes in two words, low word first.
    {"i386 pwrite64",
     kArchI386,
     181,
     {3, 0x804a000, 10, 5, 1},
     {181, {3, 0x804a000, 10, 5, 1}},
     {18, {3, 0x804a000, 10, 0x100000005}}},
    {"x86-64 pwrite64",
     kArchX86_64,
     18,
     {3, kAddress64, 10, 0x100000005},
     {181, {3, kAddress64, 10, 5, 1}},
     {18, {3, kAddress64, 10, 0x100000005}}},
    {"i386 ftruncate64", kArchI386, 194, {4, 0x10, 2}, {194, {4, 0x10, 2}}, {77, {4, 0x200000010}}},
    {"x86-64 ftruncate",
     kArchX86_64,
     77,
     {4, 0x200000010},
     {194, {4, 0x10, 2}},
     {77, {4, 0x200000010}}},
    {"i386 fallocate",
     kArchI386,
     324,
     {5, 0, 1, 2, 3, 4},
     {324, {5, 0, 1, 2, 3, 4}},
     {285, {5, 0, 0x200000001, 0x400000003}}},
    // Owners: x86-64's are 32-bit, as i386's fchown32; its old 16-bit form
    // is the same change.
    {"i386 fchown (16-bit)",
     kArchI386,
     95,
     {3, 1000, 100},
     {95, {3, 1000, 100}},
     {93, {3, 1000, 100}}},
    {"x86-64 fchown", kArchX86_64, 93, {3, 1000, 100}, {207, {3, 1000, 100}}, {93, {3, 1000, 100}}},
    // pwritev's offset: two words in both sets; x86-64 takes the first
    // whole and leaves the second unused, so the flags stay in place.
    {"i386 pwritev",
     kArchI386,
     334,
     {3, 0x804a000, 2, 5, 1},
     {334, {3, 0x804a000, 2, 5, 1}},
     {296, {3, 0x804a000, 2, 0x100000005, 0}}},
    {"i386 pwritev2",
     kArchI386,
     379,
     {3, 0x804a000, 2, 5, 1, 4},
     {379, {3, 0x804a000, 2, 5, 1, 4}},
     {328, {3, 0x804a000, 2, 0x100000005, 0, 4}}},
    {"x86-64 pwritev2",
     kArchX86_64,
     328,
     {3, kAddress64, 2, 0x100000005, 0, 4},
     {379, {3, kAddress64, 2, 5, 1, 4}},
     {328, {3, kAddress64, 2, 0x100000005, 0, 4}}},
};

// Every call the tracer translates, against the numbers of the kernel's
// headers of both instruction sets, and where i386 splits a 64-bit value.
TEST(SyscallDecodeTest, EveryTranslatedCallHasTheKernelsNumbersAndSplits) {
  struct Expected {
    const char *name32;
    const char *name64;
    unsigned pairs;
    unsigned halves;
  };
  const Expected expected[] = {
#define KORR_CALL(name32, name64, pairs, halves) {#name32, #name64, pairs, halves},
#include "translated_calls.def"
#undef KORR_CALL
  };
  const std::span<const TranslatedCall> calls = TranslatedCalls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t k = 0; k < calls.size(); ++k) {
    const Expected &e = expected[k];
    SCOPED_TRACE(std::string(e.name32) + " / " + e.name64);
    EXPECT_EQ(calls[k].i386, kI386CallNumbers[k]);
    EXPECT_EQ(calls[k].x86_64, kX86_64CallNumbers[k]);
    EXPECT_EQ(calls[k].pairs, e.pairs);
    EXPECT_EQ(calls[k].halves, e.halves);
  }
}

TEST(SyscallDecodeTest, ACallOfEitherInstructionSetReadsInTheTracersOwnTerms) {
  const bool tracer64 = sizeof(long) == 8;
  for (const DecodeCase &c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const Reading &expected = tracer64 ? c.x86_64 : c.i386;
    const SystemCall call = DecodeEntry(c.arch, c.number, c.arguments);
    EXPECT_EQ(call.number, expected.number);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(call.arguments[i], expected.arguments[i]) << "argument " << i;
    }
    // Only a 32-bit tracer cannot set a 64-bit process's registers.
    EXPECT_EQ(call.canFail, tracer64 || c.arch == kArchI386);
  }
}

// Calls that change no file, whose numbers are file changes in the other
// instruction set (x86-64 mmap, mprotect, lseek, prlimit64 are i386 link,
// unlink, creat, renameat; i386 select and old mmap are x86-64 rename and
// chmod).
TEST(SyscallDecodeTest, ACallThatChangesNoFileCountsAsNoChangeInEitherSet) {
  const std::uint64_t none[6] = {};
  for (const auto &[arch, number] :
       {std::pair{kArchX86_64, 9}, std::pair{kArchX86_64, 10}, std::pair{kArchX86_64, 8},
        std::pair{kArchX86_64, 302}, std::pair{kArchI386, 192}, std::pair{kArchI386, 125},
        std::pair{kArchI386, 82}, std::pair{kArchI386, 90}}) {
    SystemCall call = DecodeEntry(arch, static_cast<std::uint64_t>(number), none);
    call.result = 0;
    EXPECT_FALSE(ChangesFiles(getpid(), call)) << std::hex << arch << " " << std::dec << number;
  }
}

TEST(SyscallDecodeTest, AResultReadsByItsInstructionSet) {
  // An i386 address above 2 GiB is no error; errors of both read negative.
  EXPECT_EQ(DecodeResult(kArchI386, 0xb7f00000, false), 0xb7f00000);
  EXPECT_EQ(DecodeResult(kArchI386, -ENOSPC, true), -ENOSPC);
  EXPECT_EQ(DecodeResult(kArchX86_64, 0x7f1234567000, false), 0x7f1234567000);
  EXPECT_EQ(DecodeResult(kArchX86_64, -ENOSPC, true), -ENOSPC);
}

}  // namespace
}  // namespace korr::testing
