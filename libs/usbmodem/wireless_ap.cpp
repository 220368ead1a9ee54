// The access point's settings ("/usr/korr/etc/wireless_ap.conf", one section
// per adapter) and the hostapd files written from them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/szhash.h"
#include "platform/sdk_wireless_net.h"
#include "wireless_internal.h"

namespace {

using namespace korr::wireless;

// Followed by the interface name, then "-host.conf", "-guest.info" or "-guest.conf".
constexpr char kHostapdPrefix[] = "/etc/hostapd/hostapd-";
// Only the existence of this file matters. KORRWirelessAPIsConnecting and KORRWirelessTestAPMode
// both report it.
constexpr char kApMarker[] = "/var/tmp/.wireless_ap_connecting";

// Owns the hash for one call. Allocation can fail and leave `p` null, which callers check. Callers
// pass &p to functions that may replace it, and the destructor frees whatever `p` holds at scope
// exit.
struct ApHash {
  KLIBSZHASH *p = KLIBCSzHashAlloc(2048);
  ~ApHash() { KLIBCSzHashFree(p); }
};

// Stops at the first NUL or at `size`, so a fixed field with no terminator yields all `size` bytes
// and never reads past the field.
std::string Text(const char *field, size_t size) {
  return std::string(field, strnlen(field, size));
}
// Takes the size from the array type, so a call cannot give a wrong length.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return Text(field, N);
}

// Reads one section's keys with their defaults for a key that is absent.
class SectionReader {
 public:
  // Borrows the hash and does not free it.
  explicit SectionReader(const KLIBSZHASH *hash) : hash_(hash) {}
  const char *Get(const char *key) const { return KLIBCSzHashGetValue(hash_, key); }
  // atoi turns a value that is present but not numeric into 0, not `def`. "12abc" gives 12 and
  // "abc" gives 0.
  int Int(const char *key, int def) const {
    const char *value = Get(key);
    return value != nullptr ? std::atoi(value) : def;
  }
  // Only the exact text "yes" gives 1. "Yes" or "true" give 0, and only an absent key gives `def`.
  int YesNo(const char *key, int def) const {
    const char *value = Get(key);
    return value != nullptr ? (std::strcmp(value, "yes") == 0 ? 1 : 0) : def;
  }
  // An absent key leaves the field as it was, so a value set before the call stays as the default.
  template <size_t N>
  void Copy(char (&field)[N], const char *key) const {
    if (const char *value = Get(key))
      CopyField(field, value);
  }

 private:
  const KLIBSZHASH *hash_;
};

// Writes 168 '1' characters plus the terminator, which fills all 169 bytes.
void FillSchedule(char (&schedule)[169]) {
  std::memset(schedule, '1', 168);
  schedule[168] = '\0';
}

// The struct is zeroed first. Every field not named here, such as enable, channel, encryption and
// all guest fields, starts at 0 or empty.
void SetDefaults(KORR_WIRELESS_AP_CONF *out) {
  std::memset(out, 0, sizeof(*out));
  KORR_WIRELESS_AP_SETTINGS &s = out->settings;
  out->txpower = 10;
  s.unblock = 1;
  CopyField(s.ssid, "Korrinth");
  CopyField(s.bridge, "lbr0");
  FillSchedule(s.wifi_sched);
  s.hw_mode = 4;
  s.ieee80211n = 1;
  s.ieee80211n_wireless_width = 3;
  s.max_num_sta = 256;
  s.wmm_enabled = 1;
}

// The prefix is applied only to the WEP and PSK keys. The EAP branch always reads the unprefixed
// keys. With prefix "guest_net_" and encryption 2, it reads "guest_net_wpa_passphrase",
// "guest_net_wpa" and "guest_net_wpa_encrypt_type". Any encryption other than 1, 2 or 3 reads
// nothing.
void ReadSecurity(const SectionReader &in, const std::string &prefix, int encryption,
                  KORR_WIRELESS_AP_SECURITY *security) {
  auto key = [&](const char *name) { return prefix + name; };
  if (encryption == 1) {
    in.Copy(security->wep.wep_key0, key("wep_key0").c_str());
  } else if (encryption == 2) {
    in.Copy(security->psk.wpa_passphrase, key("wpa_passphrase").c_str());
    security->psk.wpa = in.Int(key("wpa").c_str(), 2);
    security->psk.wpa_encrypt_type = in.Int(key("wpa_encrypt_type").c_str(), 2);
  } else if (encryption == 3) {
    security->eap.wpa = in.Int("wpa", 2);
    security->eap.wpa_encrypt_type = in.Int("wpa_encrypt_type", 2);
    in.Copy(security->eap.auth_server_addr, "auth_server_addr");
    security->eap.auth_server_port = in.Int("auth_server_port", 1812);
    in.Copy(security->eap.auth_server_shared_secret, "auth_server_shared_secret");
  }
}

}  // namespace

// Returns 1 only when the PRODUCT value was read with a result above 1. Otherwise it returns 0,
// and `name` may have been written or not.
extern "C" int KORRWirelessApConfigSecNameGet(char *name, int size) {
  if (name == nullptr || size <= 0) {
    syslog(LOG_ERR, "%s:%d Bad parameter.", kWirelessSource, __LINE__);
    return 0;
  }
  if (!KLIBCFileExist(kInfoFile)) {
    syslog(LOG_ERR, "%s:%d File[%s] does not exist.", kWirelessSource, __LINE__, kInfoFile);
    return 0;
  }
  return KLIBCFileGetKeyValue(kInfoFile, "PRODUCT", name, size, 0) > 1 ? 1 : 0;
}

// Returns -1 for a null argument or a failed hash allocation. It returns 0 when the file or the
// section is missing or empty; `out` then holds the defaults and the name. Otherwise it returns
// the section's count. BuildAccessPoint treats anything not above 0 as failure.
extern "C" int KORRWirelessGetAPConfig(const char *name, KORR_WIRELESS_AP_CONF *out) {
  if (name == nullptr || out == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return -1;
  }
  SetDefaults(out);
  // The name is copied after SetDefaults, because SetDefaults zeroes the whole struct.
  CopyField(out->name, name);
  if (!KLIBCFileExist(kApFile))
    return 0;
  ApHash hash;
  if (hash.p == nullptr)
    return -1;
  // Also 0 or below when reading the section fails, which is treated like a missing section.
  int count = KLIBCFileGetSection(kApFile, name, &hash.p);
  if (count <= 0)
    return 0;

  // A key that the settings' writer always writes keeps the value it had
  // without a section when it is missing.
  SectionReader in(hash.p);
  KORR_WIRELESS_AP_SETTINGS &s = out->settings;
  out->enable = in.YesNo("enable", 0);
  s.unblock = in.YesNo("unblock", 1);
  out->txpower = in.Int("txpower", 10);
  in.Copy(s.ssid, "ssid");
  in.Copy(s.bridge, "bridge");
  in.Copy(s.wifi_sched, "wifi_sched");
  s.wifi_sched_enabled = in.Int("wifi_sched_enabled", 0);
  s.ignore_broadcast_ssid = in.Int("ignore_broadcast_ssid", 0);
  s.hw_mode = in.Int("hw_mode", 4);
  s.channel = in.Int("channel", 0);
  s.ieee80211n = in.Int("ieee80211n", 1);
  s.ieee80211n_wireless_width = in.Int("ieee80211n_wireless_width", 3);
  s.encryption = in.Int("encryption", 0);
  s.max_num_sta = in.Int("max_num_sta", 256);
  s.wmm_enabled = in.Int("wmm_enabled", 1);
  // Read after `s.encryption`, because that value picks which variant of the security block is
  // filled.
  ReadSecurity(in, "", s.encryption, &s.security);

  s.guest_net_enable = in.Int("guest_net_enable", 0);
  // This default is set only when a section exists. Without a section, the guest SSID stays empty
  // from SetDefaults.
  CopyField(s.guest_net_ssid, "BrimvaultGuest");
  in.Copy(s.guest_net_ssid, "guest_net_ssid");
  // The guest BSSID is stored under "bssid", with no guest prefix, matching the key
  // KORRWirelessSetAPConfig writes.
  in.Copy(s.guest_bssid, "bssid");
  s.guest_net_ignore_broadcast_ssid = in.Int("guest_net_ignore_broadcast_ssid", 0);
  s.guest_net_max_num_sta = in.Int("guest_net_max_num_sta", 256);
  s.ap_isolate = in.Int("ap_isolate", 1);
  s.guest_net_encryption = in.Int("guest_net_encryption", 0);
  // Guest encryption 3 is logged and leaves guest_security zeroed. Other values go to
  // ReadSecurity, which reads nothing for 0 or values above 3.
  if (s.guest_net_encryption == 3)
    syslog(LOG_ERR, "%s:%d Guest Network does not have EAP encryption", kWirelessSource, __LINE__);
  else
    ReadSecurity(in, "guest_net_", s.guest_net_encryption, &s.guest_security);
  s.guest_net_lan_block = in.Int("guest_net_lan_block", 1);
  s.guest_net_access_bv = in.Int("guest_net_access_bv", 0);
  s.guest_net_internet_block = in.Int("guest_net_internet_block", 0);
  s.guest_net_allow_http = in.Int("guest_net_allow_http", 1);
  // The all-'1' default goes in before the Copy, so an absent key gives a full schedule, not an
  // empty one.
  FillSchedule(s.guest_net_sched);
  in.Copy(s.guest_net_sched, "guest_net_sched");
  s.guest_net_sched_enable = in.Int("guest_net_sched_enable", 0);
  return count;
}

namespace {

// The texts of the security block's variant in use.
void SecurityTexts(const KORR_WIRELESS_AP_SECURITY &security, int encryption,
                   std::vector<std::string> *texts) {
  if (encryption == 1) {
    texts->push_back(Text(security.wep.wep_key0));
  } else if (encryption == 2) {
    texts->push_back(Text(security.psk.wpa_passphrase));
  } else if (encryption == 3) {
    texts->push_back(Text(security.eap.auth_server_addr));
    texts->push_back(Text(security.eap.auth_server_shared_secret));
  }
}

// Every text of the settings that goes into a file line.
std::vector<std::string> Texts(const KORR_WIRELESS_AP_SETTINGS &s) {
  std::vector<std::string> texts = {Text(s.ssid),           Text(s.bridge),
                                    Text(s.guest_net_ssid), Text(s.guest_bssid),
                                    Text(s.wifi_sched),     Text(s.guest_net_sched)};
  SecurityTexts(s.security, s.encryption, &texts);
  SecurityTexts(s.guest_security, s.guest_net_encryption, &texts);
  return texts;
}

// Stops at the first text for which BreaksLine holds. An empty list gives false.
bool AnyBreaksLine(const std::vector<std::string> &texts) {
  for (const auto &text : texts) {
    if (BreaksLine(text))
      return true;
  }
  return false;
}

// The section's header somewhere in a line of the file, ignoring case.
bool HasSection(const char *file, const std::string &name) {
  std::ifstream in(file);
  std::string header = "[" + name + "]";
  // Takes its argument by value, so lowercasing never changes the caller's string.
  auto lower = [](std::string text) {
    for (char &c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  header = lower(header);
  std::string line;
  while (std::getline(in, line)) {
    if (lower(line).find(header) != std::string::npos)
      return true;
  }
  return false;
}

// The number goes in as decimal text. A negative result from the hash setter gives false. The
// setter takes the hash's address and may replace it.
bool SetInt(KLIBSZHASH **hash, const char *key, int value) {
  return KLIBCSzHashSetValue(hash, key, std::to_string(value).c_str()) >= 0;
}
bool SetText(KLIBSZHASH **hash, const std::string &key, const std::string &value) {
  return KLIBCSzHashSetValue(hash, key.c_str(), value.c_str()) >= 0;
}

}  // namespace

// Returns 1 on success and 0 on every failure, including bad arguments. KORRWirelessGetAPConfig
// uses -1 instead. The steps run in this order: check the texts, make sure the file exists, take
// the disable shortcut, fill the hash, then replace or add the section.
extern "C" int KORRWirelessSetAPConfig(const KORR_WIRELESS_AP_CONF *conf) {
  if (conf == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameters", kWirelessSource, __LINE__);
    return 0;
  }
  ApHash hash;
  if (hash.p == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
    return 0;
  }
  const KORR_WIRELESS_AP_SETTINGS &s = conf->settings;
  std::string name = Text(conf->name);
  std::vector<std::string> texts = Texts(s);
  // The section name is checked for line breaks along with the values.
  texts.push_back(name);
  if (AnyBreaksLine(texts)) {
    syslog(LOG_ERR, "%s:%d Refused a value with a line break", kWirelessSource, __LINE__);
    return 0;
  }
  // Values only: the section name stands in its header, which is not trimmed.
  texts.pop_back();
  for (const auto &text : texts) {
    if (LosesItsEnds(text)) {
      syslog(LOG_ERR, "%s:%d Refused a value with blanks or quotes at its ends", kWirelessSource,
             __LINE__);
      return 0;
    }
  }

  // Decides between replacing the section and appending it. A file that was just created has no
  // section, so `exists` stays false.
  bool exists = false;
  if (KLIBCFileExist(kApFile)) {
    exists = HasSection(kApFile, name);
  } else if (!CreateKeyFile(kApFile)) {
    syslog(LOG_ERR, "%s:%d Failed to touch %s", kWirelessSource, __LINE__, kApFile);
    return 0;
  }
  // A disable request writes only "enable=no" and leaves the section's other keys as they were.
  // The hash is not used. The text checks above still apply, so a disable request with a bad text
  // is refused.
  if (conf->enable == 0) {
    if (KLIBCFileSetSectionValue(kApFile, name.c_str(), "enable", "no", kLineFormat) != 0) {
      syslog(LOG_ERR, "%s:%d Failed to set key[%s] of sec[%s] in file[%s].", kWirelessSource,
             __LINE__, "enable", name.c_str(), kApFile);
      return 0;
    }
    return 1;
  }

  KLIBSZHASH **h = &hash.p;
  // The && chain stops at the first failed set. The resulting false is reported only after all
  // keys are set, as a memory failure.
  bool ok = SetText(h, "enable", "yes") && SetText(h, "unblock", s.unblock ? "yes" : "no") &&
            SetInt(h, "txpower", conf->txpower) && SetText(h, "ssid", Text(s.ssid)) &&
            SetText(h, "bridge", Text(s.bridge)) && SetText(h, "wifi_sched", Text(s.wifi_sched)) &&
            SetInt(h, "wifi_sched_enabled", s.wifi_sched_enabled) &&
            SetInt(h, "ignore_broadcast_ssid", s.ignore_broadcast_ssid) &&
            SetInt(h, "hw_mode", s.hw_mode) && SetInt(h, "channel", s.channel) &&
            SetInt(h, "ieee80211n", s.ieee80211n) &&
            SetInt(h, "ieee80211n_wireless_width", s.ieee80211n_wireless_width) &&
            SetInt(h, "encryption", s.encryption) && SetInt(h, "max_num_sta", s.max_num_sta) &&
            SetInt(h, "wmm_enabled", s.wmm_enabled);
  // An encryption outside 0 to 3 returns before anything is written to the file.
  switch (s.encryption) {
    case 0:
      break;
    case 1:
      ok = ok && SetText(h, "wep_key0", Text(s.security.wep.wep_key0));
      break;
    case 2:
      ok = ok && SetText(h, "wpa_passphrase", Text(s.security.psk.wpa_passphrase)) &&
           SetInt(h, "wpa", s.security.psk.wpa) &&
           SetInt(h, "wpa_encrypt_type", s.security.psk.wpa_encrypt_type);
      break;
    case 3:
      ok = ok && SetInt(h, "wpa", s.security.eap.wpa) &&
           SetInt(h, "wpa_encrypt_type", s.security.eap.wpa_encrypt_type) &&
           SetText(h, "auth_server_addr", Text(s.security.eap.auth_server_addr)) &&
           SetInt(h, "auth_server_port", s.security.eap.auth_server_port) &&
           SetText(h, "auth_server_shared_secret", Text(s.security.eap.auth_server_shared_secret));
      break;
    default:
      syslog(LOG_ERR, "%s:%d Wrong encryption", kWirelessSource, __LINE__);
      return 0;
  }
  // The guest keys go into the hash before the guest encryption is checked. The checks below
  // return before any file write, so a rejected value writes nothing.
  ok = ok && SetInt(h, "guest_net_enable", s.guest_net_enable) &&
       SetText(h, "guest_net_ssid", Text(s.guest_net_ssid)) &&
       SetText(h, "bssid", Text(s.guest_bssid)) &&
       SetInt(h, "guest_net_ignore_broadcast_ssid", s.guest_net_ignore_broadcast_ssid) &&
       SetInt(h, "guest_net_max_num_sta", s.guest_net_max_num_sta) &&
       SetInt(h, "ap_isolate", s.ap_isolate) &&
       SetInt(h, "guest_net_encryption", s.guest_net_encryption) &&
       SetInt(h, "guest_net_lan_block", s.guest_net_lan_block) &&
       SetInt(h, "guest_net_access_bv", s.guest_net_access_bv) &&
       SetInt(h, "guest_net_internet_block", s.guest_net_internet_block) &&
       SetInt(h, "guest_net_allow_http", s.guest_net_allow_http) &&
       SetText(h, "guest_net_sched", Text(s.guest_net_sched)) &&
       SetInt(h, "guest_net_sched_enable", s.guest_net_sched_enable);
  if (s.guest_net_encryption == 3) {
    syslog(LOG_ERR, "%s:%d Guest Network does not have EAP encryption", kWirelessSource, __LINE__);
    return 0;
  }
  // A negative guest encryption passes both checks and writes no guest security keys.
  if (s.guest_net_encryption > 3) {
    syslog(LOG_ERR, "%s:%d Wrong encryption", kWirelessSource, __LINE__);
    return 0;
  }
  if (s.guest_net_encryption == 1) {
    ok = ok && SetText(h, "guest_net_wep_key0", Text(s.guest_security.wep.wep_key0));
  } else if (s.guest_net_encryption == 2) {
    ok = ok && SetText(h, "guest_net_wpa_passphrase", Text(s.guest_security.psk.wpa_passphrase)) &&
         SetInt(h, "guest_net_wpa", s.guest_security.psk.wpa) &&
         SetInt(h, "guest_net_wpa_encrypt_type", s.guest_security.psk.wpa_encrypt_type);
  }
  if (!ok) {
    syslog(LOG_ERR, "%s:%d Failed to alloc memory", kWirelessSource, __LINE__);
    return 0;
  }
  // An existing section is replaced through KLIBCFileSetSection, where 0 or below is failure. A
  // new section is appended through KLIBCFileAddSection, where below 1 is failure.
  if (exists) {
    if (KLIBCFileSetSection(kApFile, name.c_str(), nullptr, hash.p, kLineFormat) <= 0) {
      syslog(LOG_ERR, "%s:%d Failed to set section: %s from %s, errno=0x%X", kWirelessSource,
             __LINE__, name.c_str(), kApFile, KLIBCErrGet());
      return 0;
    }
    return 1;
  }
  if (KLIBCFileAddSection(kApFile, name.c_str(), hash.p, kLineFormat) < 1) {
    syslog(LOG_ERR, "%s:%d Failed to add section: %s from %s, errno=0x%X", kWirelessSource,
           __LINE__, name.c_str(), kApFile, KLIBCErrGet());
    return 0;
  }
  return 1;
}

namespace {

// Returns false only when the file cannot be opened. A read that stops early keeps what was read.
bool ReadWhole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// SIGTERM to every hostapd whose command line names the interface; never
// to the caller's group (pid 0) or to init.
void StopHostapd(const std::string &ifname) {
  // The stream is closed by closedir on every return. If /proc cannot be opened, nothing is
  // signalled.
  std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
  if (proc == nullptr)
    return;
  while (dirent *entry = readdir(proc.get())) {
    std::string pid_text = entry->d_name;
    // Skips entries whose names are not all digits, such as "." and "self".
    if (pid_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
    std::string comm, cmdline;
    // The comm file must be exactly "hostapd" plus its newline. A process that exits during the
    // scan fails a read and is skipped.
    if (pid <= 1 || !ReadWhole("/proc/" + pid_text + "/comm", &comm) || comm != "hostapd\n" ||
        !ReadWhole("/proc/" + pid_text + "/cmdline", &cmdline)) {
      continue;
    }
    // The arguments in cmdline are separated by NULs. Replacing them with spaces lets the search
    // below run across the whole command line.
    for (char &c : cmdline) {
      if (c == '\0')
        c = ' ';
    }
    if (cmdline.find(ifname) == std::string::npos)
      continue;
    // Only sends the signal. The loop does not wait for the process to exit.
    if (kill(pid, SIGTERM) != 0)
      syslog(LOG_ERR, "%s:%d Failed to kill hostapd", kWirelessSource, __LINE__);
  }
}

// A file holding keys: made anew, 0600, never through a link.
FILE *CreateAnew(const std::string &path) {
  // Removing the old file first lets O_EXCL succeed when the path is reused. When fdopen fails,
  // the descriptor is closed and an empty file stays on disk.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  FILE *file = fdopen(fd, "w");
  if (file == nullptr)
    close(fd);
  return file;
}

// Type 1 writes TKIP, 2 writes CCMP, and 3 writes both. Any other type writes no cipher lines.
// Both pairwise keys always get the same list.
void CipherLines(FILE *f, int type) {
  const char *ciphers = type == 1 ? "TKIP" : type == 2 ? "CCMP" : type == 3 ? "TKIP CCMP" : nullptr;
  if (ciphers == nullptr)
    return;
  std::fprintf(f, "%s=%s\n", "wpa_pairwise", ciphers);
  std::fprintf(f, "%s=%s\n", "rsn_pairwise", ciphers);
}

// hostapd reads an unquoted wep_key0 as hex digits and a quoted one as text. Keys of 10 or 26
// characters are written bare and keys of 5 or 13 are quoted. Any other length writes no key line.
void WepKeyLine(FILE *f, const std::string &key) {
  if (key.size() == 10 || key.size() == 26)
    std::fprintf(f, "%s=%s\n", "wep_key0", key.c_str());
  else if (key.size() == 5 || key.size() == 13)
    std::fprintf(f, "%s=\"%s\"\n", "wep_key0", key.c_str());
}

// With hw_mode 1, channels 40, 48, 56 and 64 give "[HT40-]", channels 36, 44, 52 and 60 give
// "[HT40+]", and any other channel gives "". With other modes, channel 6 and up gives "[HT40-]"
// and below 6 gives "[HT40+]". For example, channel 0 gives "[HT40+]" and channel 11 gives
// "[HT40-]".
const char *HtSuffix(const KORR_WIRELESS_AP_SETTINGS &s) {
  if (s.hw_mode == 1) {
    switch (s.channel) {
      case 40:
      case 48:
      case 56:
      case 64:
        return "[HT40-]";
      case 36:
      case 44:
      case 52:
      case 60:
        return "[HT40+]";
      default:
        return "";
    }
  }
  return s.channel >= 6 ? "[HT40-]" : "[HT40+]";
}

void HostLines(FILE *f, const std::string &ifname, const KORR_WIRELESS_AP_SETTINGS &s) {
  std::fprintf(f, "%s=%s\n", "interface", ifname.c_str());
  std::fprintf(f, "%s=%s\n", "driver", "nl80211");
  std::fprintf(f, "%s=%s\n", "ssid", Text(s.ssid).c_str());
  std::fprintf(f, "%s=%d\n", "ignore_broadcast_ssid", s.ignore_broadcast_ssid);
  std::fprintf(f, "%s=%s\n", "macaddr_acl", "0");
  std::fprintf(f, "%s=%s\n", "wpa_psk_file", "/etc/hostapd.psk");
  std::fprintf(f, "%s=%d\n", "wps_state", 2);
  std::fprintf(f, "%s=%d\n", "ap_setup_locked", 1);
  std::fprintf(f, "%s=%s\n", "ctrl_interface", "/var/run/hostapd");
  std::fprintf(f, "%s=%s\n", "config_methods", "label display push_button keypad");
  if (s.max_num_sta > 0)
    std::fprintf(f, "%s=%d\n", "max_num_sta", s.max_num_sta);
  std::fprintf(f, "%s=%s\n", "bridge", Text(s.bridge).c_str());
  std::fprintf(f, "%s=%d\n", "channel", s.channel);
  int mode = s.hw_mode;
  if (s.ieee80211n > 0) {
    std::fprintf(f, "%s=%d\n", "ieee80211n", s.ieee80211n);
    // Bit 2 of the width selects the 40 MHz capability list and its suffix. The default width 3
    // has that bit set.
    if (s.ieee80211n_wireless_width & 2)
      std::fprintf(f, "%s=%s%s\n", "ht_capab",
                   "[SHORT-GI-20][DELAYED-BA][SHORT-GI-40][MAX-AMSDU-7935]", HtSuffix(s));
    else
      std::fprintf(f, "%s=%s\n", "ht_capab", "[SHORT-GI-20][DELAYED-BA]");
    // With ieee80211n on, 8 stays 8 and any other mode keeps its low three bits. For example, 12
    // becomes 4 ("g"), while 5 stays 5 and writes no hw_mode line. Without ieee80211n, the raw
    // mode is used.
    mode = s.hw_mode == 8 ? 8 : s.hw_mode & 7;
  }
  std::fprintf(f, "%s=%d\n", "wmm_enabled", s.wmm_enabled > 0 ? 1 : 0);
  switch (mode) {
    case 1:
      std::fprintf(f, "%s=%s\n", "hw_mode", "a");
      break;
    case 2:
      std::fprintf(f, "%s=%s\n", "hw_mode", "b");
      break;
    case 4:
      std::fprintf(f, "%s=%s\n", "hw_mode", "g");
      break;
    case 8:
      // require_ht is left out for WEP, and whenever the PSK cipher type is 1.
      if (s.encryption != 1 && s.security.psk.wpa_encrypt_type != 1)
        std::fprintf(f, "%s=%d\n", "require_ht", 1);
      std::fprintf(f, "%s=%s\n", "hw_mode", "g");
      break;
    default:
      break;
  }
  // Encryption 2 writes PSK lines and 3 writes EAP lines with eap_server 0. Every other value
  // writes eap_server 1, plus auth_algs 3 and the WEP key for 1, or auth_algs 1 for 0. Values
  // above 3 get no auth_algs line.
  switch (s.encryption) {
    case 2:
      std::fprintf(f, "%s=%d\n", "eap_server", 1);
      std::fprintf(f, "%s=%d\n", "auth_algs", 1);
      std::fprintf(f, "%s=%d\n", "wpa", s.security.psk.wpa);
      std::fprintf(f, "%s=%s\n", "wpa_key_mgmt", "WPA-PSK");
      std::fprintf(f, "%s=%s\n", "wpa_passphrase", Text(s.security.psk.wpa_passphrase).c_str());
      CipherLines(f, s.security.psk.wpa_encrypt_type);
      break;
    case 3:
      std::fprintf(f, "%s=%d\n", "eap_server", 0);
      std::fprintf(f, "%s=%d\n", "auth_algs", 1);
      std::fprintf(f, "%s=%d\n", "wpa", s.security.eap.wpa);
      std::fprintf(f, "%s=%s\n", "wpa_key_mgmt", "WPA-EAP");
      CipherLines(f, s.security.eap.wpa_encrypt_type);
      std::fprintf(f, "%s=%d\n", "ieee8021x", 1);
      std::fprintf(f, "%s=%s\n", "auth_server_addr", Text(s.security.eap.auth_server_addr).c_str());
      std::fprintf(f, "%s=%d\n", "auth_server_port", s.security.eap.auth_server_port);
      std::fprintf(f, "%s=%s\n", "auth_server_shared_secret",
                   Text(s.security.eap.auth_server_shared_secret).c_str());
      break;
    default:
      std::fprintf(f, "%s=%d\n", "eap_server", 1);
      if (s.encryption == 1) {
        std::fprintf(f, "%s=%d\n", "auth_algs", 3);
        std::fprintf(f, "%s=%d\n", "wep_default_key", 0);
        WepKeyLine(f, Text(s.security.wep.wep_key0));
      } else if (s.encryption == 0) {
        std::fprintf(f, "%s=%d\n", "auth_algs", 1);
      }
      break;
  }
}

// hostapd refuses an empty "bssid": the line is left out then.
void GuestLines(FILE *f, const KORR_WIRELESS_AP_SETTINGS &s) {
  std::fprintf(f, "%s=%s\n", "bss", "gwlan");
  if (s.guest_bssid[0] != '\0')
    std::fprintf(f, "%s=%s\n", "bssid", Text(s.guest_bssid).c_str());
  std::fprintf(f, "%s=%s\n", "ssid", Text(s.guest_net_ssid).c_str());
  std::fprintf(f, "%s=%s\n", "bridge", "gbr");
  std::fprintf(f, "%s=%s\n", "ctrl_interface", "/var/run/hostapd");
  if (s.guest_net_max_num_sta > 0)
    std::fprintf(f, "%s=%d\n", "max_num_sta", s.guest_net_max_num_sta);
  // Any nonzero value writes 1. Zero writes no line at all.
  if (s.ap_isolate != 0)
    std::fprintf(f, "%s=%d\n", "ap_isolate", 1);
  std::fprintf(f, "%s=%d\n", "ignore_broadcast_ssid", s.guest_net_ignore_broadcast_ssid);
  if (s.guest_net_encryption == 1) {
    std::fprintf(f, "%s=%d\n", "auth_algs", 3);
    std::fprintf(f, "%s=%d\n", "wep_default_key", 0);
    WepKeyLine(f, Text(s.guest_security.wep.wep_key0));
  } else if (s.guest_net_encryption == 2) {
    std::fprintf(f, "%s=%d\n", "auth_algs", 1);
    std::fprintf(f, "%s=%d\n", "wpa", s.guest_security.psk.wpa);
    std::fprintf(f, "%s=%s\n", "wpa_key_mgmt", "WPA-PSK");
    std::fprintf(f, "%s=%s\n", "wpa_passphrase", Text(s.guest_security.psk.wpa_passphrase).c_str());
    CipherLines(f, s.guest_security.psk.wpa_encrypt_type);
  }
}

// Writes one file through the line writer: false when it cannot be made or
// written whole.
template <typename Lines>
bool WriteFile(const std::string &path, Lines lines) {
  FILE *f = CreateAnew(path);
  if (f == nullptr) {
    syslog(LOG_ERR, "%s:%d Failed to open file [%s]", kWirelessSource, __LINE__, path.c_str());
    return false;
  }
  lines(f);
  bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 1 or 0. The steps run in this order: check the texts, stop matching hostapd processes,
// bring the interface down if it is up (a failure is only logged), write the host file, and write
// the guest files only when support_pci_wifi is "yes".
extern "C" int KORRWirelessSetHostAPConf(const char *ifname,
                                         const KORR_WIRELESS_AP_SETTINGS *settings) {
  if (ifname == nullptr || settings == nullptr) {
    syslog(LOG_ERR, "%s:%d Bad parameter.", kWirelessSource, __LINE__);
    return 0;
  }
  const KORR_WIRELESS_AP_SETTINGS &s = *settings;
  std::vector<std::string> texts = Texts(s);
  texts.push_back(ifname);
  // A '/' is refused because the interface name becomes part of file paths. It is logged with the
  // same line-break message.
  if (AnyBreaksLine(texts) || std::strchr(ifname, '/') != nullptr) {
    syslog(LOG_ERR, "%s:%d Refused a value with a line break", kWirelessSource, __LINE__);
    return 0;
  }
  StopHostapd(ifname);
  if (KORRNetIsIFUp(ifname) == 1 && !KLIBNetIfDown(ifname))
    syslog(LOG_ERR, "%s:%d Failed to deactivate network interface [%s].", kWirelessSource, __LINE__,
           ifname);

  std::string base = std::string(kHostapdPrefix) + ifname;
  unlink((base + "-host.conf").c_str());
  if (KLIBCExecl("/bin/mkdir", 0, "-p", "/etc/hostapd", nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to mkdir %s", kWirelessSource, __LINE__, "/etc/hostapd");
    return 0;
  }
  if (!WriteFile(base + "-host.conf", [&](FILE *f) { HostLines(f, ifname, s); }))
    return 0;
  // Anything other than a confirmed "yes" ends with success, and no guest files are written.
  if (KLIBCFileCheckKeyValue("/etc.defaults/korrinfo.conf", "support_pci_wifi", "yes", 0) != 1)
    return 1;
  // guest.conf is written only after guest.info succeeds. If guest.conf then fails, the new
  // guest.info stays in place.
  bool guest = WriteFile(base + "-guest.info",
                         [&](FILE *f) {
                           std::fprintf(f, "%s=%s\n", "enable", s.guest_net_enable ? "yes" : "no");
                         }) &&
               WriteFile(base + "-guest.conf", [&](FILE *f) { GuestLines(f, s); });
  if (!guest) {
    syslog(LOG_ERR, "%s:%d Failed to set hostapd.conf for Guest Network", kWirelessSource,
           __LINE__);
    return 0;
  }
  return 1;
}

extern "C" const char *KORRWirelessAPInterfaceGet(void) {
  return "wlan0";
}

// Same question as KORRWirelessTestAPMode, answered through access() and normalized to 1 or 0.
// KORRWirelessTestAPMode returns KLIBCFileExist's result as it is.
extern "C" int KORRWirelessAPIsConnecting(void) {
  return access(kApMarker, F_OK) == 0 ? 1 : 0;
}

extern "C" int KORRWirelessTestAPMode(void) {
  return KLIBCFileExist(kApMarker);
}
