// Wi-Fi connection profiles: one section of "/usr/korr/etc/wireless.conf"
// per access point, named by its BSSID.
#include <fcntl.h>
#include <search.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "wireless_internal.h"

namespace korr::wireless {

// True if a carriage return or line feed appears anywhere in the value.
bool BreaksLine(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

// True for a leading or trailing space or tab, or a value of at least 2 characters that both
// starts and ends with a double quote. For example, "\"home\"" is true, while a lone "\"" is
// false.
bool LosesItsEnds(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back())))
    return true;
  return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

// Creates the file with mode 0600 if it is absent. If the path already exists, it is accepted only
// as a regular file. `lstat` does not follow links, so a symlink there is refused. Any other open
// error gives false.
bool CreateKeyFile(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  struct stat status;
  return errno == EEXIST && lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Copies at most `size - 1` bytes and always terminates. A null value becomes the empty string,
// and a size of 0 writes nothing. For example, size 4 with "abcdef" stores "abc".
void CopyField(char *field, size_t size, const char *value) {
  if (size == 0)
    return;
  if (value == nullptr)
    value = "";
  size_t length = strnlen(value, size - 1);
  std::memcpy(field, value, length);
  field[length] = '\0';
}

}  // namespace korr::wireless

namespace {

using namespace korr::wireless;

// A hash or list that the SDK may grow (and so move) in place.
struct Hash {
  // `p` may be null if allocation fails. The destructor frees whatever `p` holds at the end, which
  // is why callers pass `&p` to calls that fill it.
  KLIBSZHASH *p = KLIBCSzHashAlloc(1024);
  ~Hash() { KLIBCSzHashFree(p); }
};
struct List {
  KLIBSZLIST *p = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  ~List() { KLIBCSzListFree(p); }
};

const char *Value(const KLIBSZHASH *hash, const char *key) {
  return KLIBCSzHashGetValue(hash, key);
}

// True when the SDK reports a result of 0 or more.
bool Set(KLIBSZHASH **hash, const char *key, const std::string &value) {
  return KLIBCSzHashSetValue(hash, key, value.c_str()) >= 0;
}

// An empty circular list points at itself. Walks over the list stop when they reach the head
// again.
void ListInit(KORR_WIRELESS_LINK *head) {
  head->next = head;
  head->prev = head;
}

}  // namespace

// `out` is zeroed first, so every failure leaves it all zero. The section needs at least one key.
// Missing string keys become empty strings. The BSSID is parsed from the section name, not from
// the BSSID key. AUTH, ENCRYPT and ACCESS_TIME stay 0 when absent.
extern "C" int KORRWirelessConfGet(const char *section, KORR_WIRELESS_CONF *out) {
  if (section == nullptr || out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  std::memset(out, 0, sizeof(*out));
  if (!KLIBCFileExist(kProfileFile)) {
    syslog(LOG_ERR, "%s:%d Configuration %s doen't exist", kWirelessSource, __LINE__, kProfileFile);
    return -1;
  }
  Hash hash;
  int count = hash.p != nullptr ? KLIBCFileGetSection(kProfileFile, section, &hash.p) : -1;
  const KLIBSZHASH *raw = hash.p;
  if (count <= 0) {
    syslog(LOG_ERR, "%s:%d Not found or failed to get section: %s from %s, errno=0x%X",
           kWirelessSource, __LINE__, section, kProfileFile, KLIBCErrGet());
    return -1;
  }
  CopyField(out->ipaddr, Value(raw, "IPADDR"));
  CopyField(out->netmask, Value(raw, "NETMASK"));
  CopyField(out->gateway, Value(raw, "GATEWAY"));
  CopyField(out->key, Value(raw, "KEY"));
  CopyField(out->network.essid, Value(raw, "ESSID"));
  CopyField(out->user, Value(raw, "USER"));
  KORRWirelessBssidParse(section, out->network.bssid);
  out->network.opmode = KORRWirelessOpmodeParse(Value(raw, "MODE"));
  if (const char *auth = Value(raw, "AUTH"))
    out->network.auth = KORRWirelessAuthParse(auth);
  if (const char *encrypt = Value(raw, "ENCRYPT"))
    out->network.encrypt = KORRWirelessEncryptParse(encrypt);
  if (const char *atime = Value(raw, "ACCESS_TIME"))
    out->access_time = static_cast<int32_t>(std::strtol(atime, nullptr, 10));
  return 0;
}

// Each of the six strings is checked before anything is read or written, so a refused value leaves
// the file untouched.
extern "C" int KORRWirelessConfSet(const KORR_WIRELESS_CONF *conf) {
  if (conf == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  for (const char *value :
       {conf->key, conf->ipaddr, conf->netmask, conf->gateway, conf->network.essid, conf->user}) {
    std::string_view text(value, strnlen(value, sizeof(conf->key)));
    if (BreaksLine(text)) {
      syslog(LOG_ERR, "%s:%d Refused a value with a line break", kWirelessSource, __LINE__);
      return -1;
    }
    // The reader trims the value: a key or network name with blanks or
    // quotes at its ends would come back as another one.
    if (LosesItsEnds(text)) {
      syslog(LOG_ERR, "%s:%d Refused a value with blanks or quotes at its ends", kWirelessSource,
             __LINE__);
      return -1;
    }
  }
  // 18 bytes holds a 17-character "xx:xx:xx:xx:xx:xx" BSSID plus its NUL.
  char section[18];
  KORRWirelessBssidStringGet(conf->network.bssid, section, sizeof(section));
  Hash hash;
  if (hash.p == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
    return -1;
  }
  bool exists = false;
  if (KLIBCFileExist(kProfileFile)) {
    // The hash starts from the stored section. A key this call does not set, such as USER for a
    // non-EAP profile, is still in the hash that is written back. A count of 0 means the section
    // is absent and will be added.
    int count = KLIBCFileGetSection(kProfileFile, section, &hash.p);
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d Failed to get section: %s from %s, errno=0x%X", kWirelessSource,
             __LINE__, section, kProfileFile, KLIBCErrGet());
      return -1;
    }
    exists = count > 0;
  } else if (!CreateKeyFile(kProfileFile)) {
    syslog(LOG_ERR, "%s:%d Failed to touch %s", kWirelessSource, __LINE__, kProfileFile);
    return -1;
  }
  KLIBSZHASH **raw = &hash.p;
  auto essid = std::string(conf->network.essid, strnlen(conf->network.essid, 33));
  int auth = conf->network.auth;
  bool eap = auth == KORR_WIRELESS_AUTH_WPAEAP || auth == KORR_WIRELESS_AUTH_WPA2EAP;
  bool ok = Set(raw, "KEY", std::string(conf->key, strnlen(conf->key, 257))) &&
            Set(raw, "IPADDR", std::string(conf->ipaddr, strnlen(conf->ipaddr, 20))) &&
            Set(raw, "NETMASK", std::string(conf->netmask, strnlen(conf->netmask, 20))) &&
            Set(raw, "GATEWAY", std::string(conf->gateway, strnlen(conf->gateway, 20))) &&
            Set(raw, "ESSID", essid) && Set(raw, "BSSID", section) &&
            Set(raw, "MODE", KORRWirelessOpmodeStringGet(conf->network.opmode)) &&
            Set(raw, "ACCESS_TIME", std::to_string(static_cast<long long>(time(nullptr)))) &&
            Set(raw, "AUTH", KORRWirelessAuthStringGet(auth)) &&
            Set(raw, "ENCRYPT", KORRWirelessEncryptStringGet(conf->network.encrypt, 0)) &&
            (!eap || Set(raw, "USER", std::string(conf->user, strnlen(conf->user, 257))));
  if (!ok) {
    syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
    return -1;
  }
  // An existing section is replaced and a new one is appended. Both paths treat a result below 1
  // as failure.
  if (exists) {
    if (KLIBCFileSetSection(kProfileFile, section, nullptr, hash.p, kLineFormat) < 1) {
      syslog(LOG_ERR, "%s:%d Failed to set section: %s from %s, errno=0x%X", kWirelessSource,
             __LINE__, section, kProfileFile, KLIBCErrGet());
      return -1;
    }
    return 0;
  }
  if (KLIBCFileAddSection(kProfileFile, section, hash.p, kLineFormat) < 1) {
    syslog(LOG_ERR, "%s:%d Failed to add section: %s from %s, errno=0x%X", kWirelessSource,
           __LINE__, section, kProfileFile, KLIBCErrGet());
    return -1;
  }
  return 0;
}

namespace {

// The list is initialised before anything can fail, so the caller can always free it. On a mid-way
// allocation failure, it keeps the nodes built so far. Sections whose ConfGet fails are skipped.
int Enumerate(KORR_WIRELESS_LINK *list, bool by_atime) {
  if (list == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  ListInit(list);
  List names;
  int count = names.p != nullptr ? KLIBCFileEnumSection(kProfileFile, &names.p) : -1;
  const KLIBSZLIST *raw = names.p;
  if (count < 0) {
    syslog(LOG_ERR, "%s:%d Failed to enumerate sections in '%s'", kWirelessSource, __LINE__,
           kProfileFile);
    return -1;
  }
  for (int i = 0; i < raw->count; ++i) {
    auto *conf = static_cast<KORR_WIRELESS_CONF *>(calloc(1, sizeof(KORR_WIRELESS_CONF)));
    if (conf == nullptr) {
      syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
      return -1;
    }
    if (KORRWirelessConfGet(KLIBCSzListGet(raw, i), conf) != 0) {
      free(conf);
      continue;
    }
    KORR_WIRELESS_LINK *before = list;
    // Inserts before the first node with an older access time, giving newest first; a tie goes
    // after the equal nodes. For example, times 5, 9, 7 build [5], then [9,5], then [9,7,5].
    // Without ordering, `before` stays the head and each node is appended, keeping file order.
    if (by_atime) {
      for (KORR_WIRELESS_LINK *it = list->next; it != list; it = it->next) {
        if (KORR_WIRELESS_CONF_OF(it)->access_time < conf->access_time) {
          before = it;
          break;
        }
      }
    }
    // `insque` links after its second argument, so this places the node just ahead of `before`.
    insque(&conf->link, before->prev);
  }
  return 0;
}

}  // namespace

extern "C" int KORRWirelessConfEnum(KORR_WIRELESS_LINK *list) {
  return Enumerate(list, false);
}

extern "C" int KORRWirelessConfEnumByAtime(KORR_WIRELESS_LINK *list) {
  return Enumerate(list, true);
}
