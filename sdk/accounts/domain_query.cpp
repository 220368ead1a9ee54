// Domain membership queries: the [global] section of smb.conf, the domain
// information file and the winbind tool; and the joined flag.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/spawn.h"
#include "domain_internal.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/service.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace korr::accounts {

namespace {

// Points fd at the sink's target in the child; false when the action
// cannot be recorded.
bool Redirect(posix_spawn_file_actions_t *actions, int fd, Sink sink, const std::string &file,
              int capture_fd) {
  // Each case adds one file action for the child. kCapture points fd at the capture pipe. kFile
  // truncates the file and kAppend appends to it. Both create the file with mode 0600, and
  // O_NOFOLLOW makes the open fail in the child when the path is a symlink. kStdout copies
  // whatever standard output is at that moment, so it depends on the stdout action being added
  // first.
  switch (sink) {
    case Sink::kNull:
      return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_RDWR, 0) == 0;
    case Sink::kCapture:
      return posix_spawn_file_actions_adddup2(actions, capture_fd, fd) == 0;
    case Sink::kFile:
      return posix_spawn_file_actions_addopen(actions, fd, file.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600) == 0;
    case Sink::kAppend:
      return posix_spawn_file_actions_addopen(
                 actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600) == 0;
    case Sink::kStdout:
      return posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, fd) == 0;
  }
  // Reached only for a Sink value outside the listed cases.
  return false;
}

}  // namespace

// Returns -1 when no process was made, 255 when the spawn otherwise failed, and otherwise whatever
// WaitExitStatus gives. Output is cleared first, so an early return leaves it empty.
int RunTool(ToolRun &run) {
  run.output.clear();
  int in_fds[2];
  int out_fds[2];
  // With O_CLOEXEC, the child keeps only the ends that are dup2'd onto 0, 1 and 2; stray pipe ends
  // would otherwise keep the capture pipe open after the tool exits.
  if (pipe2(in_fds, O_CLOEXEC) != 0)
    return -1;
  korr::io::UniqueFd in_read = korr::io::MakeFd(in_fds[0]);
  korr::io::UniqueFd in_write = korr::io::MakeFd(in_fds[1]);
  if (pipe2(out_fds, O_CLOEXEC) != 0)
    return -1;
  korr::io::UniqueFd out_read = korr::io::MakeFd(out_fds[0]);
  korr::io::UniqueFd out_write = korr::io::MakeFd(out_fds[1]);
  // The pointers point into run.argv's own strings. The first entry is the program path given to
  // posix_spawn, so it is not searched in PATH.
  std::vector<char *> vector;
  for (std::string &item : run.argv)
    vector.push_back(item.data());
  vector.push_back(nullptr);
  // The environment the tool gets: the run's own variables first.
  std::vector<char *> environment;
  for (std::string &item : run.env)
    environment.push_back(item.data());
  // An inherited variable is dropped when run.env holds an entry with the same name followed by
  // '='. For example, with run.env {"LANG=C"}, an inherited LANG=en_US.UTF-8 is skipped and only
  // LANG=C reaches the tool.
  for (char **item = environ; item != nullptr && *item != nullptr; ++item) {
    std::string_view name(*item, std::strcspn(*item, "="));
    bool replaced = false;
    for (const std::string &extra : run.env)
      replaced = replaced || extra.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced)
      environment.push_back(*item);
  }
  environment.push_back(nullptr);
  // posix_spawn, not fork: the child only executes the tool. Standard
  // output first, so that an error stream sent "to stdout" follows it (as
  // "2>&1" after the output's redirection).
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return -1;
  const bool arranged = posix_spawn_file_actions_adddup2(&actions, *in_read, STDIN_FILENO) == 0 &&
                        Redirect(&actions, STDOUT_FILENO, run.out, run.file, *out_write) &&
                        Redirect(&actions, STDERR_FILENO, run.err, run.file, *out_write);
  pid_t pid = -1;
  // When the file actions could not be recorded, no spawn is tried and ENOMEM is used as the spawn
  // result.
  const int spawned =
      arranged ? posix_spawn(&pid, vector[0], &actions, nullptr, vector.data(), environment.data())
               : ENOMEM;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends. While out_write stays open here,
  // ReadToEnd would never see end of file.
  in_read.reset();
  out_write.reset();
  // No process: -1. A tool that cannot be executed, or whose output cannot
  // be opened, answers as one that failed at once (255).
  if (korr::io::SpawnMadeNoProcess(spawned))
    return -1;
  if (spawned != 0)
    return 255;
  // The input is small (a password line): it fits the pipe, so writing it
  // whole before reading the output cannot block.
  if (!run.input.empty())
    korr::io::WriteAll(*in_write, run.input);
  // Closing the write end gives the tool end of file on its input; a tool reading stdin would
  // otherwise wait, and so would the read below.
  in_write.reset();
  // Reads until every writer of the capture pipe has closed it, then reaps the child for its
  // status.
  run.output = korr::io::ReadToEnd(*out_read, 65536);
  return korr::io::WaitExitStatus(pid);
}

// A hash is allocated, with size 1024, only when the caller passed none. The [global] section of
// path then fills it through Refill.
int ReadGlobalSection(const char *path, HashPtr &hash) {
  if (!hash)
    hash.reset(KLIBCSzHashAlloc(1024));
  if (!hash) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  return Refill(hash, [&](KLIBSZHASH **raw) { return KLIBCFileGetSection(path, "global", raw); });
}

// Splits on commas, drops empty entries and does not trim spaces: "a,,b," gives {"a","b"}, and "a,
// b" gives {"a"," b"}.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    if (!entry.empty())
      entries.emplace_back(entry);
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

// An entry containing '*' yields an empty host. Otherwise the host is the text before the first
// ':', so "dc1:389" gives "dc1" and "dc1" gives "dc1".
std::string DcHost(std::string_view entry) {
  if (entry.find('*') != std::string_view::npos)
    return "";
  return std::string(entry.substr(0, entry.find(':')));
}

// Copies at most size-1 bytes and always writes the NUL, so size 1 yields an empty string. A null
// buffer or a size of zero or less writes nothing.
void CopyOut(std::string_view text, char *buffer, int size) {
  if (buffer == nullptr || size <= 0)
    return;
  size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace korr::accounts

namespace {

using korr::accounts::CopyOut;
using korr::accounts::HashPtr;
using korr::accounts::kSmbConf;
using korr::accounts::ReadGlobalSection;
using korr::io::AtBoundary;

// The whole name buffer is zeroed first, so every failure leaves an empty string. With security
// "ads" the name comes from realm; any other value uses workgroup. For example, security=user
// gives the workgroup with member 0.
int Query(char *name, int size, int *member, int *winbind) {
  KLIBC_CHECK_ARGUMENT(name != nullptr && size > 0 && member != nullptr, KLIBC_ERR_BAD_PARAMETERS,
                       -1);
  memset(name, 0, static_cast<size_t>(size));
  HashPtr global;
  if (ReadGlobalSection(kSmbConf, global) < 0) {
    syslog(LOG_ERR, "%s:%d KLIBCFileGetSection failed [%X]!!", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    return -1;
  }
  const char *security = KLIBCSzHashGetValue(global.get(), "security");
  if (security == nullptr) {
    syslog(LOG_ERR, "%s:%d key [security] not found or error!!", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // The comparison is case-sensitive, so "ADS" takes the workgroup branch and does not count as a
  // member.
  bool ads = strcmp(security, "ads") == 0;
  const char *key = ads ? "realm" : "workgroup";
  const char *value = KLIBCSzHashGetValue(global.get(), key);
  if (value == nullptr) {
    syslog(LOG_ERR, "%s:%d key [%s] not found or error!!", KLIBC_SOURCE_FILE, __LINE__, key);
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // The name is always NUL-ended, cut to the buffer when longer.
  CopyOut(value, name, size);
  *member = ads || strcmp(security, "domain") == 0 ? 1 : 0;
  if (winbind != nullptr)
    *winbind = KLIBServiceIsEnabled("winbindd") == 1 ? 1 : 0;
  return 0;
}

// The joined flag is written before winbindd is touched. A failing service call therefore returns
// -1 with the flag already changed.
int JoinedSet(int joined) {
  if (joined == 0) {
    if (KLIBCINFOSetKeyValue("domainjoined", "no") < 0)
      return -1;
    return KLIBServiceStop("winbindd", 0) < 0 ? -1 : 0;
  }
  if (KLIBCINFOSetKeyValue("domainjoined", "yes") < 0)
    return -1;
  KLIBSZLIST *raw = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  if (raw == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  korr::accounts::ListPtr reasons(raw);
  if (korr::accounts::Refill(reasons, [](KLIBSZLIST **list) {
        return KLIBServicecfgInfoGet("winbindd", KLIB_SERVICECFG_CUSTOM, list);
      }) < 0)
    return -1;
  // A paused service stays paused: only its run key says it should run.
  if (reasons->count > 0)
    return KLIBServicecfgRunKeySet("winbindd", 1) < 0 ? -1 : 0;
  // With no custom configuration entries, winbindd is started now.
  return KLIBServiceStart("winbindd", 0) < 0 ? -1 : 0;
}

// The SID line of "wbinfo -D <name>": 1 with the SID, 0 when none, -1 when
// the tool cannot run or the SID does not fit.
int SidOf(const char *domain, char *sid, int size) {
  korr::accounts::ToolRun run;
  run.argv = {korr::accounts::kWbinfoTool, "-D", domain};
  run.out = korr::accounts::Sink::kCapture;
  // A non-zero exit status is not an error here. Whatever output came back is still scanned for
  // the SID line.
  if (korr::accounts::RunTool(run) < 0 && run.output.empty()) {
    syslog(LOG_ERR, "%s:%d Execute %s failed!", KLIBC_SOURCE_FILE, __LINE__,
           korr::accounts::kWbinfoTool);
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  std::string_view output = run.output;
  // The first line beginning with "SID" decides the result. If that line has no ": ", its value is
  // empty and fits any buffer, so 1 is returned with an empty SID.
  while (!output.empty()) {
    std::string_view line = output.substr(0, output.find('\n'));
    output.remove_prefix(std::min(output.size(), line.size() + 1));
    if (line.rfind("SID", 0) != 0)
      continue;
    size_t colon = line.find(": ");
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 2);
    // Unlike Query, this refuses to cut the value: with size 10 a 9-character SID fits, but a
    // 10-character one fails.
    if (value.size() >= static_cast<size_t>(size)) {
      KLIBC_ERR(KLIBC_ERR_NO_SPACE);
      return -1;
    }
    CopyOut(value, sid, size);
    return 1;
  }
  return 0;
}

// Returns 0 when the host is not a member or winbind is disabled. It tries the name from
// WINIQuery1 (the realm under ads) and then the workgroup; under security "domain" both lookups
// use the workgroup. A -1 from SidOf is returned at once, without trying the workgroup.
int DomSidGet(char *szSID, int cbSID) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szSID, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(0 < cbSID, KLIBC_ERR_BAD_PARAMETERS, -1);
  char name[1024];
  int member = 0;
  int winbind = 0;
  if (WINIQuery1(name, sizeof(name), &member, &winbind) != 0)
    return -1;
  if (member == 0 || winbind == 0)
    return 0;
  int found = SidOf(name, szSID, cbSID);
  if (found != 0)
    return found;
  char workgroup[1024];
  if (KORRWinWorkgroupGet(workgroup, sizeof(workgroup)) == 0) {
    found = SidOf(workgroup, szSID, cbSID);
    if (found != 0)
      return found;
  }
  KLIBC_ERR(KLIBC_ERR_DOMAIN_SID_MISSING);
  return -1;
}

// The buffer is not checked here, so callers must pass a non-null buffer with a positive size. It
// is zeroed first, so a failure leaves it empty.
int GlobalValue(const char *key, char *buffer, int size) {
  memset(buffer, 0, static_cast<size_t>(size));
  HashPtr global;
  if (ReadGlobalSection(kSmbConf, global) < 0)
    return -1;
  const char *value = KLIBCSzHashGetValue(global.get(), key);
  if (value == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  CopyOut(value, buffer, size);
  return 0;
}

}  // namespace

extern "C" {

int WINIQuery1(char *szName, int cbName, int *pIsMember, int *pWinbindEnabled) {
  return AtBoundary(-1, [&] { return Query(szName, cbName, pIsMember, pWinbindEnabled); });
}

int KORRWinDomainJoinedSet(int joined) {
  return AtBoundary(-1, [&] { return JoinedSet(joined); });
}

int KORRWinDomSidGet(char *szSID, int cbSID) {
  return AtBoundary(-1, [&] { return DomSidGet(szSID, cbSID); });
}

int KORRWinWorkgroupGet(char *szBuf, int cbBuf) {
  KLIBC_CHECK_ARGUMENT(szBuf != nullptr && cbBuf > 0, KLIBC_ERR_BAD_PARAMETERS, -1);
  return AtBoundary(-1, [&] {
    if (GlobalValue("workgroup", szBuf, cbBuf) == 0)
      return 0;
    syslog(LOG_ERR, "%s:%d Failed to get workgroup information.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  });
}

// Any read failure, and any value other than exactly "ads", gives 0, so the caller cannot tell an
// error from a non-ads setting.
int KORRWinIsSecurityAds(void) {
  return AtBoundary(0, [&] {
    char security[256];
    return GlobalValue("security", security, sizeof(security)) == 0 && strcmp(security, "ads") == 0
               ? 1
               : 0;
  });
}

int KORRWinDomainInfoGet(const char *szKey, char *szBuf, int cbBuf) {
  KLIBC_CHECK_ARGUMENT(szKey != nullptr && szBuf != nullptr && cbBuf > 0, KLIBC_ERR_BAD_PARAMETERS,
                       -1);
  return AtBoundary(-1, [&] {
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    // A missing information file is not an error: it gives 0 with an empty buffer.
    if (access(KORR_WIN_DOMAIN_INFO_FILE, F_OK) != 0)
      return 0;
    int found = KLIBCFileGetKeyValue(KORR_WIN_DOMAIN_INFO_FILE, szKey, szBuf, cbBuf, 0);
    if (found < 0)
      return -1;
    // Only a result greater than cbBuf is rejected; a result equal to cbBuf passes.
    if (found > cbBuf) {
      KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
      return -1;
    }
    return found;
  });
}

int KORRWinDomainInfoSet(const char *szKey, const char *szFormat, ...) {
  KLIBC_CHECK_ARGUMENT(szKey != nullptr && szFormat != nullptr, KLIBC_ERR_BAD_PARAMETERS, -1);
  char value[1024];
  va_list args;
  va_start(args, szFormat);
  int length = vsnprintf(value, sizeof(value), szFormat, args);
  va_end(args);
  // The value must fit with its NUL: 1023 characters fit, while 1024 or more fail rather than
  // being cut.
  if (length < 0 || length >= static_cast<int>(sizeof(value))) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  return AtBoundary(-1, [&] {
    return KLIBCFileSetKeyValue(KORR_WIN_DOMAIN_INFO_FILE, szKey, value, nullptr) < 0 ? -1 : 0;
  });
}

int KORRWinDomainInfoServerGet(const char *szServerKey, const char *szTimeKey, char *szDC,
                               int cbDC) {
  KLIBC_CHECK_ARGUMENT(((void *)0) != szServerKey, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(((void *)0) != szTimeKey, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(((void *)0) != szDC, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIBC_CHECK_ARGUMENT(0 < cbDC, KLIBC_ERR_BAD_PARAMETERS, -1);
  int found = KORRWinDomainInfoGet(szServerKey, szDC, cbDC);
  // A missing server (0) or an error (-1) is passed through unchanged.
  if (found <= 0)
    return found;
  char stamp[64];
  int has_time = KORRWinDomainInfoGet(szTimeKey, stamp, sizeof(stamp));
  if (has_time < 0)
    return -1;
  // A server with no recorded time is taken as current.
  if (has_time == 0)
    return 1;
  // A stamp that is not a number parses as 0, which lies far in the past and gives 0. A stamp at
  // most 30 seconds old gives 1, so now-31 gives 0, and a stamp in the future also gives 1.
  long long recorded = strtoll(stamp, nullptr, 10);
  return static_cast<long long>(time(nullptr)) - recorded <= 30 ? 1 : 0;
}

}  // extern "C"
