// The plug-in runner: finds the plug-ins of an event, asks each for its
// protocol version through an argument vector, and runs the accepted ones
// before (together, waited for) and after (detached) a change.
#include "korr/plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/spawn.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/strutil.h"

namespace {

using korr::io::AtBoundary;

// KLIBPluginSdkInit searches these folders in this order; each plug-in sits in a subfolder named
// after its event.
constexpr const char *kFolders[] = {"/usr/libexec", "/usr/local/libexec"};
// An event folder path must be shorter than 4096 bytes, and a plug-in path shorter than 4095.
constexpr size_t kPathLimit = 4096;
// The version answer is read until 1023 bytes have arrived, and is cut to that length.
constexpr size_t kAnswerLimit = 1023;
constexpr int kArgumentPool = 1024;
// Reset priority, new session, folder "/", no lock streams, null streams.
constexpr int kRunFlags = 0xB3;

// A module's version. A plug-in is accepted when its major equals `major` and its minor is no
// higher than `minor`: for "share" (2, 0), "2.0" passes but "2.1" and "1.0" do not.
struct Module {
  const char *name;
  int major;
  int minor;
};

// KLIBPluginSdkInit looks a module up by exact strcmp; an unknown name is rejected as a bad
// parameter.
constexpr Module kModules[] = {
    {"share", 2, 0}, {"user", 1, 0},           {"service", 1, 0},     {"net", 1, 0},
    {"group", 1, 0}, {"task_scheduler", 1, 0}, {"nrv_client", 1, 0},  {"dirsvs", 1, 0},
    {"kxm", 1, 0},   {"volume", 1, 0},         {"certificate", 1, 0}, {"veskora", 1, 0},
};

// Records the caller's error code again, at this file and line, when the
// function it guards changed it: a plug-in run never replaces it.
class KeepCallerError {
 public:
  // The code is captured on entry, before the guarded function records anything.
  explicit KeepCallerError(int line) : code_(KLIBCErrGet()), line_(line) {}
  // The code is restored on scope exit, after the return value is computed. Codes the function set
  // do not outlive the call, so any logging that reads KLIBCErrGet must happen before this runs.
  ~KeepCallerError() {
    if (KLIBCErrGet() != code_) {
      KLIBCErrSetEx(code_, KLIBC_SOURCE_FILE, line_);
    }
  }
  // The guard cannot be copied, so each scope restores the code once.
  KeepCallerError(const KeepCallerError &) = delete;
  KeepCallerError &operator=(const KeepCallerError &) = delete;

 private:
  int code_;
  int line_;
};

// __LINE__ is the guarded function's line, so the restored code is recorded there.
#define KEEP_CALLER_ERROR() KeepCallerError keep_caller_error(__LINE__)

// Running as root, a plug-in must be root's and writable by root alone;
// anyone else could otherwise have root run their code.
bool TrustedToRun(const char *path, const struct stat &status) {
  // When not running as root, every plug-in passes. Under root, a file owned by root with mode
  // 0755 passes, while 0775 or 0757 fails.
  if (geteuid() != 0 || (status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0)) {
    return true;
  }
  syslog(LOG_ERR, "%s:%d Skip plugin %s: owner %u, mode %04o (root's, writable by root only)",
         KLIBC_SOURCE_FILE, __LINE__, path, static_cast<unsigned>(status.st_uid),
         static_cast<unsigned>(status.st_mode & 07777));
  return false;
}

// The environment of a plug-in: PATH and its arguments, nothing else.
void SetPluginEnvironment(const std::vector<std::pair<std::string, std::string>> &arguments) {
  // This runs in the forked child. _exit(1) is the only nonzero status a child gives, and
  // WaitForPreChildren counts it as a failure.
  if (clearenv() != 0 || setenv("PATH", KLIBPLUGIN_PATH, 1) != 0) {
    _exit(1);
  }
  // The arguments are set after PATH, so an argument named PATH replaces it.
  for (const auto &[name, value] : arguments) {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
      _exit(1);
    }
  }
}

// The first line a plug-in prints for "--sdk-mod-ver" (at most 1023 bytes),
// run with an argument vector and PATH alone; "" when it printed nothing.
// false when it cannot be started.
bool AskVersion(const char *path, std::string *answer) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return false;
  }
  korr::io::UniqueFd reader = korr::io::MakeFd(pipe_fds[0]);
  korr::io::UniqueFd writer = korr::io::MakeFd(pipe_fds[1]);
  // The plug-in gets PATH alone in its environment.
  char path_variable[] = "PATH=" KLIBPLUGIN_PATH;
  char version_option[] = "--sdk-mod-ver";
  char *const argv[] = {const_cast<char *>(path), version_option, nullptr};
  char *const environment[] = {path_variable, nullptr};
  pid_t pid = -1;
  const int spawned = korr::io::SpawnWithStreams(argv, environment, -1, *writer, -1, &pid);
  // The parent's write end is closed at once; otherwise the reads below would never see end of
  // file from a plug-in that prints no newline.
  writer.reset();
  // Returning false here makes AcceptPlugin record 0x0900. A process that started but failed gives
  // an empty answer, which AcceptPlugin records as a read failure.
  if (korr::io::SpawnMadeNoProcess(spawned)) {
    return false;
  }
  if (spawned != 0) {
    *answer = "";  // a plug-in that cannot be executed prints nothing
    return true;
  }
  std::string text;
  char chunk[256];
  while (text.find('\n') == std::string::npos && text.size() < kAnswerLimit) {
    ssize_t n = korr::io::ReadSome(*reader, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  reader.reset();  // a plug-in still writing gets EPIPE rather than blocking
  int status = 0;
  // The child is reaped, but its status is ignored; only the printed text decides acceptance.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // find gives npos when there is no newline, so min picks the cut: "1.0\nmore" gives "1.0", and
  // 2000 bytes with no newline give the first 1023.
  text = text.substr(0, std::min(text.find('\n'), kAnswerLimit));
  *answer = text;
  return true;
}

// Whether the answer names a version this module speaks.
bool SpeaksVersion(std::string answer, int major, int minor) {
  // The answer is trimmed in place on this function's own copy.
  KLIBCStrTrimSpace(answer.data(), nullptr);
  int their_major = 0;
  int their_minor = 0;
  // Both numbers must parse: "1" alone fails, and "1.0beta" reads as 1.0. For (1, 0), "1.0" passes
  // while "1.1" and "0.9" fail.
  return std::sscanf(answer.c_str(), "%d.%d", &their_major, &their_minor) == 2 &&
         their_major == major && their_minor <= minor;
}

// Step 2 to 4 for one folder entry: true when it is accepted.
bool AcceptPlugin(const std::string &path, int major, int minor) {
  struct stat status;
  // stat follows symbolic links, so a link to a regular file is judged by its target.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return false;
  }
  // These rejections record no code; TrustedToRun logs its own.
  if (path.size() >= kPathLimit - 1 || !TrustedToRun(path.c_str(), status)) {
    return false;
  }
  std::string answer;
  if (!AskVersion(path.c_str(), &answer)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  if (answer.empty()) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  return SpeaksVersion(answer, major, minor);
}

// A missing event folder, a non-folder at that path or an overlong path gives 0, not an error. -1
// comes only from a failed listing or a failed push, and rejected plug-ins are simply skipped.
int EnumFolder(const char *folder, const char *event, int major, int minor, KLIBPLUGIN *handle) {
  std::string event_folder = std::string(folder) + "/" + event;
  struct stat status;
  if (event_folder.size() >= kPathLimit || stat(event_folder.c_str(), &status) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return 0;
  }
  KLIBSZLIST *names = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (names == nullptr ||
      KLIBCFileEnumDir(event_folder.c_str(), nullptr, &names, KLIBC_FILE_ENUM_FILE) < 0) {
    syslog(LOG_ERR, "%s:%d Plugin file enum fail!:%s[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           event_folder.c_str(), KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    KLIBCSzListFree(names);
    return -1;
  }
  int result = 0;
  for (int i = 0; i < names->count; ++i) {
    std::string path = event_folder + "/" + KLIBCSzListGet(names, i);
    // Only accepted plug-ins are pushed. A failed push stops the scan, but earlier pushes stay in
    // the list.
    if (AcceptPlugin(path, major, minor) && KLIBCSzListPush(&handle->pList, path.c_str()) < 0) {
      result = -1;
      break;
    }
  }
  KLIBCSzListFree(names);
  // The whole list is re-sorted after each folder, so plug-ins run in byte order of their full
  // paths: "/usr/libexec/…" sorts before "/usr/local/libexec/…".
  KLIBCSzListSortItems(handle->pList, KLIBSZLIST_SORT_BYTES);
  return result;
}

// The child's part of one run: set the environment, run the plug-in and
// wait for it; the child's status says only whether the environment could
// be set.
[[noreturn]] void RunPluginChild(const char *path, int type,
                                 const std::vector<std::pair<std::string, std::string>> &args) {
  // The environment is replaced before anything else, so the plug-in sees only PATH and the
  // handle's arguments.
  SetPluginEnvironment(args);
  struct stat status;
  int code = 0;
  // The file is checked again in the child, because what stands at the path can change between
  // Enum and the run.
  if (path[0] == '\0') {
    code = KLIBC_ERR_BAD_PARAMETERS;
  } else if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
    code = KLIBC_ERR_WRONG_FILE;
  } else if (!TrustedToRun(path, status)) {
    code = KLIBC_ERR_NO_PRIVILEGE;
  } else if (KLIBCExecl(path, kRunFlags, type == KLIBPLUGIN_ACTION_PRE ? "--pre" : "--post",
                        static_cast<char *>(nullptr)) < 0) {
    code = KLIBCErrGet();
  }
  if (code != 0) {
    KLIBCErrSetEx(code, KLIBC_SOURCE_FILE, __LINE__);
    syslog(LOG_ERR, "%s:%d Fail to execute service plugin script (%s %d) [0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, path, type, KLIBCErrGet(), KLIBCErrorGetFile(),
           KLIBCErrorGetLine());
  }
  // The child always exits with 0 here, even when the run failed; such failures reach only the
  // log.
  _exit(0);
}

// Waits for each started PRE child in order; false when one did not end
// with status 0.
bool WaitForPreChildren(const std::vector<pid_t> &pids) {
  // Every child is waited for, even after one fails, so none is left unreaped.
  bool all_ended_well = true;
  for (pid_t pid : pids) {
    int status = 0;
    pid_t ended;
    do {
      ended = waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    // A child killed by a signal also counts as a failure.
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      all_ended_well = false;
    }
  }
  if (!all_ended_well) {
    KLIBC_ERR(KLIBC_ERR_LOWER_LAYER);
  }
  return all_ended_well;
}

int Action(KLIBPLUGIN *handle, int type) {
  if (type != KLIBPLUGIN_ACTION_PRE && type != KLIBPLUGIN_ACTION_POST) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::pair<std::string, std::string>> args;
  // The arguments are copied from every hash slot before forking. Empty slots have a null key, and
  // a null value becomes "".
  if (handle->pArgs != nullptr) {
    for (int i = 0; i < handle->pArgs->slots; ++i) {
      const KLIBSZHASH_SLOT &slot = handle->pArgs->table[i];
      if (slot.key != nullptr) {
        args.emplace_back(slot.key, slot.value != nullptr ? slot.value : "");
      }
    }
  }
  // Without a list there is nothing to run, and the action succeeds.
  int count = handle->pList != nullptr ? handle->pList->count : 0;
  std::vector<pid_t> pre_children;
  // Reserving before the loop means push_back cannot throw once children exist; a throw mid-loop
  // would leave started children unwaited.
  pre_children.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char *path = KLIBCSzListGet(handle->pList, i);
    // Only PRE children are collected and waited for; POST children are left running.
    pid_t pid = type == KLIBPLUGIN_ACTION_PRE ? KLIBCProcForkCloseIO() : KLIBCProcForkNoWaitChild();
    if (pid < 0) {
      // Those already started are still waited for: none is left behind.
      if (type == KLIBPLUGIN_ACTION_PRE) {
        WaitForPreChildren(pre_children);
      }
      KLIBC_ERR(KLIBC_ERR_FORK_FAILED);
      return -1;
    }
    // RunPluginChild never returns, so the child cannot reach the parent's code below.
    if (pid == 0) {
      RunPluginChild(path, type, args);
    }
    if (type == KLIBPLUGIN_ACTION_PRE) {
      pre_children.push_back(pid);
    }
  }
  // For POST the list is empty, so this always yields 0.
  return WaitForPreChildren(pre_children) ? 0 : -1;
}

int Enum(const char *event, KLIBSZLIST *folders, int major, int minor, KLIBPLUGIN *handle) {
  // The handle's list must already exist; Init creates it before calling.
  if (event == nullptr || folders == nullptr || handle == nullptr || handle->pList == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (int i = 0; i < folders->count; ++i) {
    // The scan stops at the first failing folder.
    if (EnumFolder(KLIBCSzListGet(folders, i), event, major, minor, handle) != 0) {
      return -1;
    }
  }
  return 0;
}

int Init(const char *event, KLIBSZLIST *folders, int major, int minor, KLIBPLUGIN **out) {
  if (event == nullptr || out == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // calloc leaves isInit at 0 and both pointers null until they are set.
  auto *handle = static_cast<KLIBPLUGIN *>(std::calloc(1, sizeof(KLIBPLUGIN)));
  if (handle == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  handle->pList = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  handle->pArgs = KLIBCSzHashAlloc(kArgumentPool);
  if (handle->pList == nullptr || handle->pArgs == nullptr ||
      Enum(event, folders, major, minor, handle) != 0) {
    KLIBPluginExit(handle);
    return -1;
  }
  // isInit becomes 1 only after enumeration succeeds; KLIBPluginAction skips any other handle.
  handle->isInit = 1;
  *out = handle;
  return 0;
}

}  // namespace

extern "C" {

int KLIBPluginSdkInit(const char *module, const char *event, KLIBPLUGIN **handle) {
  KEEP_CALLER_ERROR();
  if (handle == nullptr || module == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  for (const Module &entry : kModules) {
    if (std::strcmp(entry.name, module) != 0) {
      continue;
    }
    // The folder list is built on each call and freed whether or not the init succeeds.
    KLIBSZLIST *folders = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
    for (const char *folder : kFolders) {
      if (folders == nullptr || KLIBCSzListPush(&folders, folder) < 0) {
        KLIBCSzListFree(folders);
        return -1;
      }
    }
    int result = KLIBPluginInit(event, folders, entry.major, entry.minor, handle);
    KLIBCSzListFree(folders);
    return result;
  }
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return -1;
}

int KLIBPluginInit(const char *event, KLIBSZLIST *folders, int major, int minor,
                   KLIBPLUGIN **handle) {
  KEEP_CALLER_ERROR();
  // AtBoundary turns a thrown exception, such as bad_alloc from the string work, into -1 with its
  // code.
  int result = AtBoundary(-1, [&] { return Init(event, folders, major, minor, handle); });
  if (result != 0) {
    // The log runs before KeepCallerError's destructor, so it shows the failure's code rather than
    // the caller's.
    syslog(LOG_ERR, "%s:%d Plugin init Failed (envent %s) [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, event != nullptr ? event : "(null)", KLIBCErrGet(), KLIBCErrorGetFile(),
           KLIBCErrorGetLine());
  }
  return result;
}

int KLIBPluginEnum(const char *event, KLIBSZLIST *folders, int major, int minor,
                   KLIBPLUGIN *handle) {
  KEEP_CALLER_ERROR();
  return AtBoundary(-1, [&] { return Enum(event, folders, major, minor, handle); });
}

int KLIBPluginSetArg(KLIBPLUGIN *handle, const char *name, const char *value) {
  KEEP_CALLER_ERROR();
  // An empty name is rejected, but an empty value is accepted.
  if (handle == nullptr || name == nullptr || name[0] == '\0' || value == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return KLIBCSzHashSetValue(&handle->pArgs, name, value) < 0 ? -1 : 0;
}

int KLIBPluginSetArgInt(KLIBPLUGIN *handle, const char *name, int value) {
  KEEP_CALLER_ERROR();
  // 16 bytes hold any 32-bit int: "-2147483648" takes 11 characters plus the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return KLIBPluginSetArg(handle, name, text);
}

int KLIBPluginIsInit(KLIBPLUGIN *handle) {
  return handle != nullptr ? handle->isInit : 0;
}

int KLIBPluginAction(KLIBPLUGIN *handle, int type) {
  KEEP_CALLER_ERROR();
  // A null or uninitialised handle has nothing to run, and that counts as success.
  if (handle == nullptr || handle->isInit != 1) {
    return 0;
  }
  int result = AtBoundary(-1, [&] { return Action(handle, type); });
  if (result != 0) {
    syslog(LOG_ERR, "%s:%d Plugin action Failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  }
  return result;
}

// Everything the handle owns is freed along with the handle, which must not be used afterwards; a
// partly built handle from Init is passed here too.
void KLIBPluginExit(KLIBPLUGIN *handle) {
  if (handle == nullptr) {
    return;
  }
  KLIBCSzListFree(handle->pList);
  KLIBCSzHashFree(handle->pArgs);
  std::free(handle);
}

}  // extern "C"
