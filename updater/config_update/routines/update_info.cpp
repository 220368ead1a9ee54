// Info-file setting updates: each routine brings one group of keys of
// "/etc/korrinfo.conf" up to date. Keys are read with the SDK's key reader
// and written under the info file's lock, one copy-and-rename per write.
#include "update_info.h"

#include <korr/conffile.h>
#include <korr/exec.h>
#include <korr/filelock.h>
#include <korr/service_port.h>
#include <korr/sysinfo.h>
#include <korr/szhash.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/net_internal.h"
#include "update_util.h"

namespace {

constexpr char kInfoFormat[] = "%s=\"%s\"\n";

// Reads a key of the info file: > 0 found, 0 absent or empty, < 0 unreadable.
template <size_t N>
int ReadInfo(const char *key, char (&buffer)[N]) {
  return KLIBCFileGetKeyValue(KORR_INFO_FILE, key, buffer, static_cast<int>(N), 0);
}

// Writes the key when it is absent; the read result as the guard saw it.
int ReadGuard(const char *key) {
  char value[32];
  return ReadInfo(key, value);
}

// The thresholds move in a ring: USB takes the SD-card value, SD card the
// eSATA value, eSATA the old USB value. The values cannot show whether they
// were moved already, so the rotation writes a done marker in the same
// rewrite of the info file and is skipped once the marker is there.
constexpr char kRotatedMarker[] = "warning_percent_rotated";
constexpr char kPresetPercent[] = "0.01";

struct PercentRing {
  const char *usb;
  const char *sdcard;
  const char *esata;
};
constexpr PercentRing kPercentRings[] = {
    {"usb_disk_warning_percent", "sdcard_warning_percent", "esata_disk_warning_percent"},
    {"usb_partition_warning_percent", "sdcard_partition_warning_percent",
     "esata_partition_warning_percent"},
};

std::string ReadPercent(const char *key) {
  char value[32];
  strcpy(value, kPresetPercent);
  if (ReadInfo(key, value) <= 0) {
    UPDATE_LOG("Failed to get key %s from file %s.", key, KORR_INFO_FILE);
    strcpy(value, kPresetPercent);
  }
  return value;
}

using korr::services::HashPtr;

bool SetInHash(HashPtr &hash, const char *key, const std::string &value) {
  KLIBSZHASH *raw = hash.release();
  int result = KLIBCSzHashSetValue(&raw, key, value.c_str());
  hash.reset(raw);
  return result >= 0;
}

// Writes all pairs in one rewrite of the info file, under its lock.
bool SetInfoKeys(KLIBSZHASH *pairs) {
  if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 5) != 0)
    return false;
  int written = KLIBCFileSetKeys(KORR_INFO_FILE, pairs, nullptr, kInfoFormat);
  int unlocked = KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
  return written >= 0 && unlocked == 0;
}

// Writes the given pairs in one rewrite of the info file, under its lock: a
// run cut short leaves all of them or none, so a key written here never
// stands as the guard of a conversion that stopped halfway. A key's first
// line gets the new value and later ones go, as with a single key; missing
// keys are appended in the order given.
bool SetInfoPairs(std::initializer_list<std::pair<const char *, const char *>> pairs) {
  for (const auto &[key, value] : pairs) {
    if (!korr::core::IsWritableKey(key) || korr::core::HoldsLineBreak(value)) {
      KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
      return false;
    }
  }
  if (KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE, 5) != 0)
    return false;
  const bool written = [&] {
    korr::core::FileRewrite rewrite(KORR_INFO_FILE);
    if (!rewrite.Open())
      return false;
    std::vector<bool> seen(pairs.size(), false);
    const bool copied = rewrite.CopyLines([&](std::string_view line) {
      const std::string text(line);
      size_t index = 0;
      for (const auto &[key, value] : pairs) {
        if (KLIBCFileLineKeyMatch(text.c_str(), key) == 1) {
          if (seen[index])
            return true;  // a later line of the key goes
          seen[index] = true;
          return rewrite.Write(korr::core::FormatPair(kInfoFormat, key, value));
        }
        ++index;
      }
      return rewrite.Write(line);
    });
    if (!copied || !rewrite.EndLine())
      return false;
    size_t index = 0;
    for (const auto &[key, value] : pairs) {
      if (!seen[index++] && !rewrite.Write(korr::core::FormatPair(kInfoFormat, key, value)))
        return false;
    }
    return rewrite.Commit();
  }();
  const bool unlocked = KLIBCFileUnlock(KLIBC_LOCK_KORRINFO) == 0;
  return written && unlocked;
}

}  // namespace

extern "C" int UpdateInfoWarningPercent(void) {
  return korr::core::Guarded(-1, [] {
    if (KLIBCFileCheckKeyValue(KORR_INFO_FILE, kRotatedMarker, "yes", 0) == 1)
      return 0;
    HashPtr pairs(KLIBCSzHashAlloc(512));
    if (!pairs)
      return -1;
    for (const PercentRing &ring : kPercentRings) {
      std::string usb = ReadPercent(ring.usb);
      std::string sdcard = ReadPercent(ring.sdcard);
      std::string esata = ReadPercent(ring.esata);
      if (!SetInHash(pairs, ring.usb, sdcard) || !SetInHash(pairs, ring.sdcard, esata) ||
          !SetInHash(pairs, ring.esata, usb))
        return -1;
    }
    if (!SetInHash(pairs, kRotatedMarker, "yes"))
      return -1;
    if (!SetInfoKeys(pairs.get())) {
      UPDATE_LOG("Failed to Set key %s to file %s.", kPercentRings[0].usb, KORR_INFO_FILE);
      return -1;
    }
    return 0;
  });
}

extern "C" int UpdatePortConflictReset(const char *szDisplayName, const char *szKey,
                                       const char *szDefault) {
  if (szDisplayName == nullptr || szKey == nullptr || szDefault == nullptr)
    return -1;
  char value[1024];
  if (ReadInfo(szKey, value) <= 0 || strcmp(value, "412") != 0)
    return 0;
  if (KLIBCINFOSetKeyValue(szKey, szDefault) != 0) {
    UPDATE_LOG("failed to reset %s [%m][0x%04X %s:%d]", szKey, UPDATE_ERR_ARGS);
    return -1;
  }
  UPDATE_LOG("%s conflict: reset to %s [%m][0x%04X %s:%d]", szKey, szDefault, UPDATE_ERR_ARGS);
  // The notice goes as one argument: no shell line is built.
  char notice[1024];
  snprintf(notice, sizeof notice, "%s's port 412 conflict, reset to %s.", szDisplayName, szDefault);
  KLIBCExec("/usr/korr/bin/korrkxmnotify", "@administrators", "kxmnotify:system_event", notice,
            nullptr);
  return 0;
}

extern "C" int UpdateServicePortConflict(void) {
  struct PortRow {
    const char *display;
    const char *key;
    const char *fallback;
  };
  static constexpr PortRow kRows[] = {
      {"KXM", "admin_port", "5000"},   {"KXM", "secure_admin_port", "5001"},
      {"HTTP", "httpport", "80"},      {"HTTPS", "httpsport", "0"},
      {"FTP", "ftpport", "21"},        {"SFTP", "sftpPort", "22"},
      {"Syslog", "syslogport", "514"},
  };
  for (const PortRow &row : kRows)
    UpdatePortConflictReset(row.display, row.key, row.fallback);
  return 0;
}

extern "C" int UpdateInfoSmtpMailEnabled(void) {
  // Converted already: nothing is left to derive, whatever the mail keys
  // hold now.
  if (ReadGuard("smtp_mail_enabled") > 0)
    return 0;
  char smtp[256] = {};
  if (ReadInfo("eventsmtp", smtp) <= 0) {
    UPDATE_LOG("failed to get SMTP server setting.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  char mail[256] = {};
  if (ReadInfo("eventmail1", mail) <= 0) {
    UPDATE_LOG("failed to get mail 1 setting.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  const char *enabled = smtp[0] != '\0' && mail[0] != '\0' ? "yes" : "no";
  if (KLIBCINFOSetKeyValue("smtp_mail_enabled", enabled) != 0) {
    UPDATE_LOG("failed to set smtp_mail_enabled.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

extern "C" int UpdateInfoEnableSmb2(void) {
  int read = ReadGuard("enable_smb2");
  if (read < 0)
    return read;
  if (read == 0)
    KLIBCINFOSetKeyValue("enable_smb2", "no");
  return 0;
}

extern "C" int UpdateInfoStrongPassword(void) {
  if (ReadGuard("strong_password_enable") != 0)
    return 0;
  return KLIBCINFOSetKeyValue("strong_password_enable", "no") == 0 ? 0 : -1;
}

extern "C" int UpdateInfoAutoBlock(void) {
  if (ReadGuard("autoblock_attempts") != 0)
    return 0;
  // The guard key goes in with the other two, so a cut never leaves it
  // standing alone.
  return korr::core::Guarded(-1, [] {
    return SetInfoPairs({{"autoblock_attempts", "0"},
                         {"autoblock_attempt_min", "0"},
                         {"autoblock_expriedday", "0"}})
               ? 0
               : -1;
  });
}

extern "C" int UpdatePkgTrustLevel(void) {
  const char *level = "0";
  if (korr::core::FilePtr feeds = korr::core::OpenForReading("/usr/korr/etc/packages/feeds")) {
    char line[1024];
    if (fgets(line, sizeof line, feeds.get()) != nullptr && strncmp(line, "[]", 2) != 0)
      level = "1";
  }
  if (KLIBCINFOSetKeyValue("pkg_source_trust_level", level) == -1) {
    UPDATE_LOG("Failed to set %s to %s", "pkg_source_trust_level", level);
    return -1;
  }
  return 0;
}

extern "C" int UpdateSftpPort(void) {
  char value[32] = {};
  if (ReadInfo("sftpPort", value) < 0) {
    UPDATE_LOG("Failed to get config \"sftpPort\" [%m]");
    return -1;
  }
  if (strtol(value, nullptr, 10) == 0) {
    unsigned port = 0;
    if (KORRServiceSSHPortGet(&port) != 0) {
      UPDATE_LOG("Failed to KORRServiceSSHPortGet().[0x%04X %s:%d]", UPDATE_ERR_ARGS);
      return -1;
    }
    char text[16];
    snprintf(text, sizeof text, "%u", port);
    if (KLIBCINFOSetKeyValue("sftpPort", text) != 0) {
      UPDATE_LOG("Failed to update  config \"sftpPort\" [%m]");
      return -1;
    }
  }
  struct stat status {};
  if (stat("/usr/korr/etc/services.d/korr_sftpsys.sc", &status) == 0 && S_ISREG(status.st_mode) &&
      KLIBCExec("/usr/korr/bin/servicetool", "--remove-configure-file", "--build-in",
                "korr_sftpsys.sc", nullptr) != 0) {
    UPDATE_LOG("Failed to remove sftpd firewall setting.");
  }
  return 0;
}

extern "C" int UpdateInfoFtpUtf8(void) {
  return korr::core::Guarded(-1, [] {
    constexpr char kOldConf[] = "/etc/smbftpd.conf";
    struct stat status {};
    if (stat(kOldConf, &status) == 0 &&
        KLIBCExec("/bin/grep", "SupportUTF8Client\\s\\+no", kOldConf, nullptr, nullptr) == 0) {
      // Both keys in one write; the old file goes last, so a cut before its
      // removal only repeats the same write.
      if (!SetInfoPairs({{"ftpsupportutf8", "no"}, {"ftp_use_utf8", "no"}})) {
        UPDATE_LOG("Failed to set ftpsupportutf8='no' to korrinfo.conf");
        return -1;
      }
      if (KLIBCSysUnlink(kOldConf) != 0)
        UPDATE_LOG("Failed to unlink %s %m", kOldConf);
      return 0;
    }
    char value[32];
    const int useUtf8 = ReadInfo("ftp_use_utf8", value);
    if (useUtf8 < 0) {
      UPDATE_LOG("Failed to KLIBCFileGetKeyValue().");
      return -1;
    }
    const int support = ReadInfo("ftpsupportutf8", value);
    if (support < 0) {
      UPDATE_LOG("Failed to KLIBCFileGetKeyValue().");
      return -1;
    }
    // Both keys are decided from the file as this run found it and written
    // together: a value this routine wrote itself is never read back as the
    // old server's setting.
    if (support > 0) {
      if (useUtf8 == 0 && !SetInfoPairs({{"ftp_use_utf8", "no"}})) {
        UPDATE_LOG("Failed to set ftp_use_utf8='no' to korrinfo.conf");
        return -1;
      }
      return 0;
    }
    const char *supported = useUtf8 > 0 ? "yes" : "no";
    const bool written =
        useUtf8 > 0 ? SetInfoPairs({{"ftpsupportutf8", supported}})
                    : SetInfoPairs({{"ftp_use_utf8", "no"}, {"ftpsupportutf8", supported}});
    if (!written) {
      UPDATE_LOG("Failed to set ftpsupportutf8='%s' to korrinfo.conf", supported);
      return -1;
    }
    return 0;
  });
}

// Copies the unit's LAN port count from the defaults into the info file on
// every pass before the network starts.
extern "C" int MigrateCheckInfoMaxLanPort(void) {
  static const char kName[] = "MigrateCheckInfoMaxLanPort";
  char value[32] = "";
  bool ok = KLIBCFileGetKeyValue("/etc.defaults/korrinfo.conf", "maxlanport", value, sizeof(value),
                                 0) > 0;
  if (!ok) {
    UPDATE_LOG(
        "[%s] failed to get maxlanport from /etc.defaults/korrinfo.conf "
        "errno=[0x%04X %s:%d]",
        kName, UPDATE_ERR_ARGS);
  } else if (KLIBCFileSetKeyValue("/etc/korrinfo.conf", "maxlanport", value, "%s=\"%s\"\n") != 1) {
    UPDATE_LOG("[%s] failed to set maxlanport(%s) into /etc/korrinfo.conf errno=[0x%04X %s:%d]",
               kName, value, UPDATE_ERR_ARGS);
    ok = false;
  }
  UPDATE_LOG("[%s] %s !", kName, ok ? "Success" : "Failed");
  return ok ? 0 : -1;
}
