// Stand-in for the host-scan library: the "network" is a file of the hosts
// that answer; a refresh copies it into the library's table (a private
// temporary renamed over the table), and the table is read into a hash.
#include "platform/hostscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "korr/error.h"
#include "platform/call_log.h"

namespace {

struct Host {
  std::string name;
  std::string address;
};

// The "NAME ADDRESS" lines of a file; lines without both words are
// skipped. False when the file exists but cannot be read as a regular file.
bool ReadHosts(const char *path, std::vector<Host> *hosts) {
  korr::io::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    return errno == ENOENT;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::istringstream lines(korr::io::ReadToEnd(fd.get(), static_cast<size_t>(status.st_size)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Host host;
    if (words >> host.name >> host.address) {
      hosts->push_back(host);
    }
  }
  return true;
}

bool WriteTable(const std::vector<Host> &hosts) {
  std::string text;
  for (const Host &host : hosts) {
    text += host.name + " " + host.address + "\n";
  }
  mkdir("/run/platform", 0755);
  mkdir("/run/platform/hostscan", 0755);
  std::string temporary = std::string(KORR_HOSTSCAN_TABLE_FILE) + ".XXXXXX";
  korr::io::UniqueFd fd(korr::io::MakeTemporaryCopy(temporary.data(), O_CLOEXEC));
  if (!fd.ok()) {
    return false;
  }
  bool written = fchmod(fd.get(), 0644) == 0 && korr::io::WriteAll(fd.get(), text) &&
                 fsync(fd.get()) == 0 && rename(temporary.c_str(), KORR_HOSTSCAN_TABLE_FILE) == 0;
  if (!written) {
    unlink(temporary.c_str());
  }
  return written;
}

}  // namespace

extern "C" int KORRFHOSTDumpHost(void) {
  if (korr::platform::StandInCall("KORRFHOSTDumpHost", {})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  std::vector<Host> hosts;
  if (!ReadHosts(KORR_HOSTSCAN_FOUND_FILE, &hosts) || !WriteTable(hosts)) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRFHOSTGet2Hash(KLIBSZHASH **ppHash) {
  if (korr::platform::StandInCall("KORRFHOSTGet2Hash", {})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (ppHash == nullptr || *ppHash == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<Host> hosts;
  if (!ReadHosts(KORR_HOSTSCAN_TABLE_FILE, &hosts)) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  for (const Host &host : hosts) {
    if (KLIBCSzHashSetValue(ppHash, host.name.c_str(), host.address.c_str()) < 0) {
      return -1;
    }
  }
  return static_cast<int>(hosts.size());
}
