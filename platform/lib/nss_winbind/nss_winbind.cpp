// Stand-in for the winbind name-service module: the two entry points the
// ACL library calls, answered from the table "/etc/korr_winbind_groups",
// one domain group a line: "<DOMAIN\name> <SID> <gid>". The appliance
// supplies the real module, which asks the domain.
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kTable[] = "/etc/korr_winbind_groups";
constexpr int kSuccess = 1;
constexpr int kNotFound = 0;
constexpr int kTryAgain = -2;

struct Row {
  std::string name;
  std::string sid;
  unsigned long gid = 0;
};

// The first row for which match() holds.
template <typename Match>
bool Find(Match &&match, Row *out) {
  std::ifstream table(kTable);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    Row row;
    if (fields >> row.name >> row.sid >> row.gid && match(row)) {
      *out = row;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int _nss_winbind_nametosid(const char *name, char **sid, char *buffer, size_t buflen,
                                      int *errnop) {
  Row row;
  if (name == nullptr ||
      !Find([&](const Row &r) { return strcasecmp(r.name.c_str(), name) == 0; }, &row)) {
    *errnop = ENOENT;
    return kNotFound;
  }
  if (row.sid.size() + 1 > buflen) {
    *errnop = ERANGE;
    return kTryAgain;
  }
  std::memcpy(buffer, row.sid.c_str(), row.sid.size() + 1);
  *sid = buffer;
  return kSuccess;
}

extern "C" int _nss_winbind_sidtogid(const char *sid, gid_t *gid, int *errnop) {
  Row row;
  if (sid == nullptr || !Find([&](const Row &r) { return r.sid == sid; }, &row)) {
    *errnop = ENOENT;
    return kNotFound;
  }
  *gid = static_cast<gid_t>(row.gid);
  return kSuccess;
}
