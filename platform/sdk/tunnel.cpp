// The tunnel functions: a root-only settings file, the init job's state and
// the kernel's IPv6 address table.
#include "platform/sdk_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/call_log.h"

namespace {

// The init control tool is run with "status" and this job name, and JobRuns reads the job's state
// from its standard output.
constexpr char kInitctl[] = "/sbin/initctl";
constexpr char kJob[] = "korrtunnel";

// Copies a JSON string into a fixed char field, cut to N-1 characters and NUL-terminated by
// snprintf; a missing or non-string value leaves the field empty.
template <size_t N>
void CopyText(char (&field)[N], const Json::Value &value) {
  snprintf(field, N, "%s", value.isString() ? value.asCString() : "");
}

// Reads a fixed field that may lack a terminating NUL: strnlen stops at N, so a field filled to
// all N bytes gives N characters and is never read past.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// 1 when the init job runs, 0 when not, -1 when its state cannot be read.
int JobRuns() {
  // The pipe is close-on-exec; dup2 in the child gives fd 1 a copy without that flag, so only the
  // tool's standard output reaches the read end.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
      dup2(null, 2);
    execl(kInitctl, kInitctl, "status", kJob, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // A failed wait or a child ended by a signal counts as unreadable; exit 127 from a failed exec
  // takes the nonzero branch below and reads as not running.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  if (WEXITSTATUS(status) != 0)
    return 0;  // an unknown job does not run
  return out.find("start/running") != std::string::npos ? 1 : 0;
}

}  // namespace

// Zeroes *pConfig, fills it from the JSON settings file when that file exists, and returns
// JobRuns' 1, 0 or -1 rather than 0; a missing file leaves every field zero. An unreadable or
// non-object file returns -1 with the record zeroed.
extern "C" int KORRTunnelConfigGet(KORR_TUNNEL_CONFIG *pConfig) {
  if (korr::platform::StandInCall("KORRTunnelConfigGet", {}) || pConfig == nullptr)
    return -1;
  memset(pConfig, 0, sizeof *pConfig);
  struct stat st;
  if (stat(KORR_TUNNEL_CONFIG_FILE, &st) == 0) {
    std::ifstream in(KORR_TUNNEL_CONFIG_FILE);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    Json::Value record;
    Json::CharReaderBuilder reader;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    if (!in || !parser->parse(content.data(), content.data() + content.size(), &record, nullptr) ||
        !record.isObject())
      return -1;
    // Only a JSON true sets anonymous; a missing key, a string or a number gives 0.
    pConfig->anonymous = record["anonymous"].isBool() && record["anonymous"].asBool() ? 1 : 0;
    CopyText(pConfig->isp, record["isp"]);
    CopyText(pConfig->username, record["username"]);
    CopyText(pConfig->password, record["password"]);
  }
  return JobRuns();
}

// pConfig is tested before StandInCall because that call's arguments read its fields, so a null
// pointer returns -1 without being logged.
extern "C" int KORRTunnelConfigSet(const KORR_TUNNEL_CONFIG *pConfig) {
  // The password is never logged.
  if (pConfig == nullptr ||
      korr::platform::StandInCall("KORRTunnelConfigSet",
                                  {FieldText(pConfig->isp), FieldText(pConfig->username)}))
    return -1;
  Json::Value record(Json::objectValue);
  record["anonymous"] = pConfig->anonymous != 0;
  record["isp"] = FieldText(pConfig->isp);
  record["username"] = FieldText(pConfig->username);
  record["password"] = FieldText(pConfig->password);
  Json::StreamWriterBuilder writer;
  const std::string text = Json::writeString(writer, record) + "\n";
  mkdir("/etc/korrtunnel", 0700);
  // Written whole to a root-only file beside it, then renamed over.
  const std::string temp = std::string(KORR_TUNNEL_CONFIG_FILE) + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  // fchmod sets 0600 even when the .new file already existed with other bits or the umask narrowed
  // the open mode.
  bool ok = fchmod(fd, 0600) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), KORR_TUNNEL_CONFIG_FILE) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

// Returns how many addresses of szIfName it found, counting at most max, and writes only the first
// one's text into szBuf; 0 means none, with szBuf untouched.
extern "C" int KORRLnxV6IPGet(const char *szIfName, char *szBuf, int max) {
  if (szIfName == nullptr || szBuf == nullptr || max <= 0 ||
      korr::platform::StandInCall("KORRLnxV6IPGet", {szIfName}))
    return -1;
  std::ifstream in("/proc/net/if_inet6");
  int found = 0;
  // "<32 hex digits> <index> <prefix> <scope> <flags> <name>" per address.
  for (std::string line; found < max && std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flags, name;
    // Lines that do not parse, belong to another interface or carry scope 20 (link-local) are
    // skipped.
    if (!(fields >> hex >> index >> prefix >> scope >> flags >> name) || name != szIfName ||
        hex.size() != 32 || scope == "20")
      continue;
    in6_addr address;
    // Each pair of hex digits is one byte, so "20010db8000000000000000000000001" becomes
    // 2001:db8::1 after inet_ntop.
    for (int i = 0; i < 16; ++i)
      address.s6_addr[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &address, text, sizeof text);
    if (found == 0)
      snprintf(szBuf, 60, "%s", text);
    ++found;
  }
  return found;
}
