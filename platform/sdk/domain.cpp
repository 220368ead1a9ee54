// Stand-ins for the Windows domain calls of the platform's SDK: the
// authentication account through the SMB suite's net tool, the manage mode
// and the workgroup name in smb.conf, the system's domain state in
// "/etc/korrinfo.conf".
#include "platform/domain.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "platform/call_log.h"

// Passed to posix_spawn so the tool inherits this process's environment.
extern char **environ;

namespace {

constexpr char kNetTool[] = "/usr/bin/net";
constexpr char kTrustKey[] = "allow trusted domains";
// Entries written into a section take the form of a tab, the key, " = " and the value.
constexpr char kLineFormat[] = "\t%s = %s\n";
// The characters a workgroup name may not hold.
constexpr char kWorkgroupForbidden[] = ";=\"><*+:\\|?,[]/";

// Records the code with this file's name and the line passed in, so each call site reports its own
// __LINE__.
void Fail(int code, int line) {
  KLIBCErrSetEx(code, __FILE__, line);
}

// The standard output of the tool run with argv; false when it cannot be
// started or does not exit with 0.
bool ToolOutput(const char *const argv[], std::string *out) {
  int pipeFds[2];
  // Both ends close on exec; the child still gets the write end as its standard output because
  // dup2 clears that flag on the new descriptor, and the read end never reaches the child.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Standard error and input go to /dev/null, so only standard output is captured and the tool
  // never waits on input.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once; otherwise read would never see end of file after the
  // child exits.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return false;
  }
  char block[4096];
  // Reads until end of file, retrying on EINTR; any other read error stops reading but the child
  // is still reaped below.
  for (ssize_t got; (got = read(pipeFds[0], block, sizeof block)) != 0;) {
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break;
    }
    out->append(block, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  // Waits for the child whatever happened to the reads, retrying on EINTR, so no zombie is left.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  // Only a normal exit with status 0 counts; a child killed by a signal gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies at most size - 1 bytes and always terminates; size must be at least 1. "ADMIN" with size
// 4 gives "ADM".
void CopyOut(std::string_view text, char *buffer, int size) {
  size_t length = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// Rejects control bytes and DEL, so a value cannot add a line break to the file it is written
// into.
bool LineTextValid(const char *text) {
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// Sets the key in the [global] section of smb.conf and maps the result to 0 or -1.
int GlobalSet(const char *key, const char *value) {
  return KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", key, value, kLineFormat) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int KORRWinGetWbinfoAuthUser(char *szDomain, int cbDomain, char *szUser, int cbUser, char *szPasswd,
                             int cbPasswd) {
  if (korr::platform::StandInCall(
          "KORRWinGetWbinfoAuthUser",
          {std::to_string(cbDomain), std::to_string(cbUser), std::to_string(cbPasswd)})) {
    Fail(KLIBC_ERR_OPEN_FAILED, __LINE__);
    return -1;
  }
  if (szDomain == nullptr || szUser == nullptr || szPasswd == nullptr || cbDomain < 1 ||
      cbUser < 1 || cbPasswd < 1) {
    Fail(KLIBC_ERR_BAD_PARAMETERS, __LINE__);
    return -1;
  }
  const char *const argv[] = {kNetTool, "getauthuser", nullptr};
  std::string output;
  // The first line of output is split at its first '%' into account and password, and the account
  // at its first backslash into domain and user. "CORP\alice%pw" gives CORP, alice and pw;
  // "alice%pw" gives an empty domain; a line with no '%' leaves all three empty.
  bool ran = ToolOutput(argv, &output);
  std::string_view line(output);
  line = line.substr(0, line.find('\n'));
  size_t percent = line.find('%');
  std::string_view account = percent == std::string_view::npos ? "" : line.substr(0, percent);
  std::string_view password = percent == std::string_view::npos ? "" : line.substr(percent + 1);
  size_t backslash = account.find('\\');
  std::string_view domain = backslash == std::string_view::npos ? "" : account.substr(0, backslash);
  std::string_view user =
      backslash == std::string_view::npos ? account : account.substr(backslash + 1);
  // When the tool fails, all three buffers get empty strings before the error is returned, so
  // callers never read old contents.
  CopyOut(ran ? domain : "", szDomain, cbDomain);
  CopyOut(ran ? user : "", szUser, cbUser);
  CopyOut(ran ? password : "", szPasswd, cbPasswd);
  // The captured output holds the password, so it is overwritten before the string is released.
  explicit_bzero(output.data(), output.size());
  if (!ran) {
    Fail(KLIBC_ERR_OPEN_FAILED, __LINE__);
    return -1;
  }
  return 0;
}

int KORRWinIsEnableTrustDomain(void) {
  if (korr::platform::StandInCall("KORRWinIsEnableTrustDomain", {})) {
    Fail(KLIBC_ERR_READ_FAILED, __LINE__);
    return -1;
  }
  char value[16] = "";
  // A missing key counts as enabled (1); any other read failure gives -1.
  if (KLIBCFileGetSectionValue(KORR_SMB_CONF, "global", kTrustKey, value, sizeof value) != 0) {
    return KLIBCErrGet() == KLIBC_ERR_NOT_FOUND ? 1 : -1;
  }
  // Only "no", in any letter case, means disabled; every other value counts as enabled.
  return strcasecmp(value, "no") == 0 ? 0 : 1;
}

int KORRWinSetTrustDomain(int enable) {
  if (korr::platform::StandInCall("KORRWinSetTrustDomain", {std::to_string(enable)})) {
    Fail(KLIBC_ERR_WRITE_FAILED, __LINE__);
    return -1;
  }
  // Only 0 and 1 are accepted; 1 writes "yes" and 0 writes "no".
  if (enable != 0 && enable != 1) {
    Fail(KLIBC_ERR_BAD_PARAMETERS, __LINE__);
    return -1;
  }
  return GlobalSet(kTrustKey, enable == 1 ? "yes" : "no");
}

int KORRSetDomainConfig(int joinType) {
  if (korr::platform::StandInCall("KORRSetDomainConfig", {std::to_string(joinType)})) {
    Fail(KLIBC_ERR_WRITE_FAILED, __LINE__);
    return -1;
  }
  if (joinType != 0 && joinType != 1) {
    Fail(KLIBC_ERR_BAD_PARAMETERS, __LINE__);
    return -1;
  }
  // Records the join state under "domainjoined" in the system settings, as "yes" for 1 and "no"
  // for 0.
  return KLIBCINFOSetKeyValue("domainjoined", joinType == 1 ? "yes" : "no") == 0 ? 0 : -1;
}

int KORRWorkgroupSet(const char *szWorkgroup) {
  if (korr::platform::StandInCall("KORRWorkgroupSet",
                                  {szWorkgroup != nullptr ? szWorkgroup : "(null)"})) {
    Fail(KLIBC_ERR_WRITE_FAILED, __LINE__);
    return -1;
  }
  // A workgroup must be non-empty, free of control bytes and DEL, and hold none of the characters
  // in kWorkgroupForbidden.
  if (szWorkgroup == nullptr || szWorkgroup[0] == '\0' || !LineTextValid(szWorkgroup) ||
      strpbrk(szWorkgroup, kWorkgroupForbidden) != nullptr) {
    Fail(KLIBC_ERR_BAD_PARAMETERS, __LINE__);
    return -1;
  }
  return GlobalSet("workgroup", szWorkgroup);
}

}  // extern "C"
