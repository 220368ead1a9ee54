// Stand-ins for the NFS server settings calls of the platform's SDK: the
// configuration in nfs.conf, the ID mapping as an idmapd.conf and the
// keytab under /etc/nfs.
#include "platform/nfs_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/io.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/sysinfo.h"
#include "korr/szlist.h"
#include "platform/call_log.h"
#include "platform/file_copy.h"

namespace {

// Rejects every C0 control byte, tab and newline included, and DEL. Bytes from 0x80 upward pass. A
// null pointer is read as the empty text and passes.
bool PlainText(const char *text) {
  for (const char *at = text != nullptr ? text : ""; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// Reads one key of KORR_NFS_CONF_FILE into a 32-byte buffer, and any result of zero or below gives
// the fallback. The text goes through atoi, so a value that is not numeric reads as 0, not as the
// fallback.
int ConfInt(const char *key, int fallback) {
  char value[32] = "";
  if (KLIBCFileGetKeyValue(KORR_NFS_CONF_FILE, key, value, sizeof value, 0) <= 0) {
    return fallback;
  }
  return atoi(value);
}

// Strips spaces and tabs from both ends only; a line of nothing but blanks gives "". The npos
// check matters because last - first + 1 would otherwise be computed from npos.
std::string Trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Writes the text as the file: a temporary beside it, synced and renamed.
bool FileReplace(const std::string &path, const std::string &text) {
  // The temporary name is built beside path so the rename below replaces the file within one
  // directory: readers see either the whole old text or the whole new one.
  std::string temporary = path + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary.data(), 0);
  if (fd < 0) {
    return false;
  }
  // The && chain skips chmod and fsync once the write fails. fsync runs before the rename so the
  // new bytes are on disk before the name points at them.
  bool written = korr::io::WriteAll(fd, text) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  close(fd);
  // On any failure the temporary is unlinked and the file at path is left untouched.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Null fields pass, since Or writes them as empty. The StaticMap entries are checked separately by
// KORRNFSIDMapSet.
bool MapTextsValid(const KORR_NFS_IDMAP &map) {
  for (const char *text :
       {map.Domain, map.NobodyUser, map.NobodyGroup, map.MapMethod, map.GSSMapMethod}) {
    if (!PlainText(text)) {
      return false;
    }
  }
  return true;
}

// Turns null into "" so the string concatenation in KORRNFSIDMapSet never reads a null pointer.
std::string Or(const char *text) {
  return text != nullptr ? text : "";
}

}  // namespace

extern "C" {

// When StandInCall answers true, the call fails as a read failure before pConf is even checked.
int KORRNFSConfGet(KORR_NFS_CONF *pConf) {
  if (korr::platform::StandInCall("KORRNFSConfGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (pConf == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Zeroing first leaves szPrincipal empty when the file is absent, and leaves every field not set
  // below at zero.
  memset(pConf, 0, sizeof *pConf);
  // Defaults for missing keys: 8192 for both sizes, unix_pri_enable 1, and 0 for every other flag
  // and port.
  pConf->readSize = ConfInt("read_size", 8192);
  pConf->writeSize = ConfInt("write_size", 8192);
  pConf->v4Enable = ConfInt("v4_enable", 0);
  pConf->unixPriEnable = ConfInt("unix_pri_enable", 1);
  pConf->statdPort = ConfInt("statd_port", 0);
  pConf->nlmPort = ConfInt("nlm_port", 0);
  pConf->customPortEnable = ConfInt("custom_port_enable", 0);
  // The principal is read only when the file exists, and a read error clears it. In both cases the
  // call still returns 0, so an absent or partly readable file is not an error.
  if (access(KORR_NFS_CONF_FILE, F_OK) == 0 &&
      KLIBCFileGetKeyValue(KORR_NFS_CONF_FILE, "principal", pConf->szPrincipal,
                           sizeof pConf->szPrincipal, 0) < 0) {
    pConf->szPrincipal[0] = '\0';
  }
  return 0;
}

int KORRNFSConfSet(const KORR_NFS_CONF *pConf) {
  // Each field is logged as text. With a null pConf, the first slot is "(null)" and the rest are
  // empty. A true answer fails the call as a write failure.
  if (korr::platform::StandInCall(
          "KORRNFSConfSet", {pConf != nullptr ? std::to_string(pConf->readSize) : "(null)",
                             pConf != nullptr ? std::to_string(pConf->writeSize) : "",
                             pConf != nullptr ? pConf->szPrincipal : "",
                             pConf != nullptr ? std::to_string(pConf->v4Enable) : "",
                             pConf != nullptr ? std::to_string(pConf->unixPriEnable) : "",
                             pConf != nullptr ? std::to_string(pConf->statdPort) : "",
                             pConf != nullptr ? std::to_string(pConf->nlmPort) : "",
                             pConf != nullptr ? std::to_string(pConf->customPortEnable) : ""})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The principal must end inside its array, hold no control bytes, and contain neither '"' nor
  // '\\', because the format below writes it between double quotes. For example, a '"' in it would
  // end the quoted value early.
  if (pConf == nullptr || memchr(pConf->szPrincipal, '\0', sizeof pConf->szPrincipal) == nullptr ||
      !PlainText(pConf->szPrincipal) || strpbrk(pConf->szPrincipal, "\"\\") != nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(16);
  const std::pair<const char *, std::string> entries[] = {
      {"read_size", std::to_string(pConf->readSize)},
      {"write_size", std::to_string(pConf->writeSize)},
      {"principal", pConf->szPrincipal},
      {"v4_enable", std::to_string(pConf->v4Enable)},
      {"unix_pri_enable", std::to_string(pConf->unixPriEnable)},
      {"statd_port", std::to_string(pConf->statdPort)},
      {"nlm_port", std::to_string(pConf->nlmPort)},
      {"custom_port_enable", std::to_string(pConf->customPortEnable)},
  };
  for (const auto &[key, value] : entries) {
    // The null check of values sits inside the loop, so a failed allocation and a failed insert
    // take the same out-of-memory path.
    if (values == nullptr || KLIBCSzHashSetValue(&values, key, value.c_str()) < 0) {
      KLIBCSzHashFree(values);
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
  }
  // All eight keys go out in one call, each as key="value" on its own line. The hash is freed
  // whether or not the write succeeded.
  int written = KLIBCFileSetKeys(KORR_NFS_CONF_FILE, values, nullptr, "%s=\"%s\"\n");
  KLIBCSzHashFree(values);
  return written < 0 ? -1 : 0;
}

// Returns a heap map that the caller releases with KORRNFSIDMapFree, or null with the error set.
KORR_NFS_IDMAP *KORRNFSIDMapGet(void) {
  if (korr::platform::StandInCall("KORRNFSIDMapGet", {})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return nullptr;
  }
  // calloc leaves every pointer null, so KORRNFSIDMapFree can run on a map that was only partly
  // filled on the error path below.
  auto *map = static_cast<KORR_NFS_IDMAP *>(calloc(1, sizeof(KORR_NFS_IDMAP)));
  if (map == nullptr || (map->StaticMap = KLIBCSzHashAlloc(64)) == nullptr) {
    free(map);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // Holds the last trimmed "[...]" line, brackets included. Keys match only under the exact header
  // text, e.g. "[General]" but not "[ General ]".
  std::string section;
  std::string domain, user, group, method, gss;
  std::ifstream in("/etc/idmapd.conf");
  bool ok = true;
  // ok stops the loop at the first failed StaticMap insert. A missing or unreadable file yields no
  // lines, so the map comes back with empty strings and an empty StaticMap.
  for (std::string line; ok && std::getline(in, line);) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t equal = line.find('=');
    if (equal == std::string::npos) {
      continue;
    }
    std::string key = Trimmed(line.substr(0, equal));
    std::string value = Trimmed(line.substr(equal + 1));
    // A later duplicate of a key overwrites the earlier one. Every key under [Static] goes into
    // StaticMap as it stands.
    if (section == "[General]" && key == "Domain") {
      domain = value;
    } else if (section == "[Mapping]" && key == "Nobody-User") {
      user = value;
    } else if (section == "[Mapping]" && key == "Nobody-Group") {
      group = value;
    } else if (section == "[Translation]" && key == "Method") {
      method = value;
    } else if (section == "[Translation]" && key == "GSS-Methods") {
      gss = value;
    } else if (section == "[Static]") {
      ok = KLIBCSzHashSetValue(&map->StaticMap, key.c_str(), value.c_str()) >= 0;
    }
  }
  // strdup allocates even for an empty string, so a null result here can only mean an allocation
  // failure.
  map->Domain = strdup(domain.c_str());
  map->NobodyUser = strdup(user.c_str());
  map->NobodyGroup = strdup(group.c_str());
  map->MapMethod = strdup(method.c_str());
  map->GSSMapMethod = strdup(gss.c_str());
  if (!ok || map->Domain == nullptr || map->NobodyUser == nullptr || map->NobodyGroup == nullptr ||
      map->MapMethod == nullptr || map->GSSMapMethod == nullptr) {
    KORRNFSIDMapFree(map);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return map;
}

int KORRNFSIDMapSet(const char *szPath, const KORR_NFS_IDMAP *pMap) {
  if (korr::platform::StandInCall("KORRNFSIDMapSet", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Each top-level field is written after "Key = " on a single line, so a control byte in any of
  // them is rejected.
  if (szPath == nullptr || pMap == nullptr || !MapTextsValid(*pMap)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The text uses the same sections and "Key = value" lines that KORRNFSIDMapGet parses, so
  // writing a map and reading it back gives the same values.
  std::string text = "[General]\nDomain = " + Or(pMap->Domain) +
                     "\n\n[Mapping]\nNobody-User = " + Or(pMap->NobodyUser) +
                     "\nNobody-Group = " + Or(pMap->NobodyGroup) +
                     "\n\n[Translation]\nMethod = " + Or(pMap->MapMethod) +
                     "\nGSS-Methods = " + Or(pMap->GSSMapMethod) + "\n\n[Static]\n";
  // A null StaticMap leaves the list empty, so only the "[Static]" header is written.
  KLIBSZLIST *names = KLIBCSzListAlloc(1024);
  if (names == nullptr ||
      (pMap->StaticMap != nullptr && KLIBCSzHashEnumKey(pMap->StaticMap, &names) < 0)) {
    KLIBCSzListFree(names);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  bool valid = true;
  for (int i = 0; i < names->count; ++i) {
    const char *name = KLIBCSzListGet(names, i);
    const char *mapped = KLIBCSzHashGetValue(pMap->StaticMap, name);
    // A static name must be non-empty and must not start with '[', '#' or ';', which the reader
    // takes as a section or a comment. It must not contain '=', which would split it. The name and
    // its value must hold no control bytes. valid accumulates over all names, and the built text
    // is discarded if any name fails.
    valid = valid && name[0] != '\0' && strchr("[#;", name[0]) == nullptr &&
            strchr(name, '=') == nullptr && PlainText(name) && PlainText(mapped);
    text += std::string(name) + " = " + Or(mapped) + "\n";
  }
  KLIBCSzListFree(names);
  if (!valid) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // The file is written only after every check has passed, and it is replaced whole.
  if (!FileReplace(szPath, text)) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

// Releases each string and the StaticMap before the struct itself. KORRNFSIDMapGet also calls it
// on partly filled maps.
void KORRNFSIDMapFree(KORR_NFS_IDMAP *pMap) {
  if (pMap == nullptr) {
    return;
  }
  free(pMap->Domain);
  free(pMap->NobodyUser);
  free(pMap->NobodyGroup);
  free(pMap->MapMethod);
  free(pMap->GSSMapMethod);
  KLIBCSzHashFree(pMap->StaticMap);
  free(pMap);
}

// The StandInCall answer is ignored here. The result comes only from the "support_nfs_kerberos"
// flag, as 1 or 0.
int KORRNFSSupportKerberos(void) {
  korr::platform::StandInCall("KORRNFSSupportKerberos", {});
  return KLIBCSupportGet("support_nfs_kerberos") ? 1 : 0;
}

int KORRNFSKeytabImport(const char *szPath) {
  if (korr::platform::StandInCall("KORRNFSKeytabImport", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  if (szPath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // An existing /etc/nfs (EEXIST) is accepted. Any negative result from KORRFileCopy becomes -1.
  if (mkdir("/etc/nfs", 0755) != 0 && errno != EEXIST) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return KORRFileCopy(szPath, KORR_NFS_KEYTAB, 0) < 0 ? -1 : 0;
}

int KORRNFSKeytabRemove(void) {
  if (korr::platform::StandInCall("KORRNFSKeytabRemove", {})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // A keytab that is already gone (ENOENT) counts as removed, so removing it twice returns 0 both
  // times.
  if (unlink(KORR_NFS_KEYTAB) != 0 && errno != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
