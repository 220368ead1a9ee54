// The mountable protocols and URI text decoding.
#include <cctype>

#include "korrvfs/korrvfs.h"
#include "vfs_internal.h"

namespace KORRVFS {

namespace {

// Each mountable protocol with its default port, in the order ListProtocol reports them. Names
// match exactly and are case-sensitive.
const struct {
  const char *name;
  unsigned port;
} kProtocols[] = {{"cifs", 445}, {"smb", 445}, {"nfs", 2049},  {"ftp", 21},
                  {"ftps", 990}, {"sftp", 22}, {"webdav", 80}, {"webdavs", 443}};

}  // namespace

bool internal::KnownProtocol(const std::string &name) {
  for (const auto &p : kProtocols)
    if (name == p.name)
      return true;
  return false;
}

namespace Protocol {

bool ListProtocol(Json::Value &out) {
  if (!internal::Begin("ListProtocol"))
    return false;
  out = Json::Value(Json::arrayValue);
  for (const auto &p : kProtocols) {
    Json::Value entry(Json::objectValue);
    entry["protocol"] = p.name;
    entry["default_port"] = p.port;
    out.append(entry);
  }
  return true;
}

}  // namespace Protocol

namespace Utils {

// Decodes %XX escapes. Example: "a%2Fb" gives "a/b", while "%4" and "%zz" are copied as they are.
// A null text gives an empty result.
std::string DecodeURI(const char *text) {
  std::string decoded;
  if (text == nullptr)
    return decoded;
  auto hex = [](char c) {
    // Called only on characters isxdigit accepted, so 'a' to 'f' in either case map to 10 to 15.
    return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
  };
  for (const char *p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && isxdigit(static_cast<unsigned char>(p[1])) &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
      char c = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
      // A decoded zero byte is refused, so "%00" stays as three characters; this keeps C callers
      // from cutting the text there.
      if (c != '\0') {
        decoded += c;
        p += 2;
        continue;
      }
    }
    decoded += *p;
  }
  return decoded;
}

}  // namespace Utils
}  // namespace KORRVFS
