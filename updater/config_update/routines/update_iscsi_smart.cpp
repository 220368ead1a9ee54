// Update routines for storage settings: iSCSI CHAP secrets become scrambled,
// LUN backup destinations become location names, SMART test logs are keyed
// by disk serial number and LUN families gain a lock flag.
//
// The iSCSI target and LUN backup files are converted in a private copy
// (mode 0600, beside the file, so that the secrets never sit in a shared
// folder) and the copy is renamed over the file only at the end: a failure
// leaves the file as it was and no copy behind.
#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/disk.h>
#include <korr/encoding.h>
#include <korr/iscsi.h>
#include <korr/share.h>
#include <korr/szlist.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "file_rewrite.h"
#include "private_copy.h"
#include "progress.h"
#include "services/net_internal.h"
#include "update_apps_storage_jobs.h"
#include "update_files.h"

using korr::core::FilePtr;
using korr::core::FileRewrite;

namespace {

constexpr char kIscsiTargets[] = "/usr/korr/etc/iscsi_target.conf";
constexpr char kIscsiFamilies[] = "/usr/korr/etc/iscsi_family_lun.conf";
constexpr char kSmartQuickLog[] = "/var/log/smart_quick_log";
constexpr char kSmartExtendLog[] = "/var/log/smart_extend_log";
constexpr char kSectionFormat[] = "\t%s=%s\n";
constexpr mode_t kSecretsMode = 0600;
constexpr char kSecretMarkSuffix[] = "_form";
constexpr char kSecretMarkValue[] = "current";

using korr::services::ListPtr;

struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;

using korr::updater::PrivateCopy;

struct SecretTexts {
  const char *key;
  const char *getFailed;
  const char *encryptFailed;
  const char *setFailed;
};

constexpr SecretTexts kChap = {"password", "failed to get CHAP password",
                               "failed to encrypt CHAP password", "failed to set CHAP password"};
constexpr SecretTexts kMutualChap = {"mutual_password", "failed to get Mutual CHAP password",
                                     "failed to encrypt Mutual CHAP password",
                                     "failed to set Mutual CHAP password"};

// Scrambles one secret of a target section in place. *changed tells whether
// the file was written.
bool ScrambleSecret(const char *file, const char *section, const SecretTexts &texts,
                    bool *changed) {
  char plain[64] = {};
  if (KLIBCFileGetSectionValue(file, section, texts.key, plain, sizeof(plain)) != 0) {
    syslog(LOG_ERR, "%s:%d %s[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, texts.getFailed,
           UPDATE_ERR_ARGS);
    return false;
  }
  // A converted secret carries its mark ("<key>_form" = "current"), written
  // in the same copy as the scrambled value: any text, also one that looks
  // scrambled, without the mark is converted once.
  const std::string markKey = std::string(texts.key) + kSecretMarkSuffix;
  char mark[16] = {};
  if (KLIBCFileGetSectionValue(file, section, markKey.c_str(), mark, sizeof(mark)) == 0 &&
      strcmp(mark, kSecretMarkValue) == 0)
    return true;  // converted before
  char scrambled[64] = {};
  if (KLIBCryptSzEncrypt(plain, scrambled, sizeof(scrambled)) == nullptr) {
    syslog(LOG_ERR, "%s:%d %s[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, texts.encryptFailed,
           UPDATE_ERR_ARGS);
    return false;
  }
  if (strcmp(plain, scrambled) == 0)
    return true;  // the empty secret
  if (KLIBCFileSetSectionValue(file, section, texts.key, scrambled, kSectionFormat) != 0 ||
      KLIBCFileSetSectionValue(file, section, markKey.c_str(), kSecretMarkValue, kSectionFormat) !=
          0) {
    syslog(LOG_ERR, "%s:%d %s[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, texts.setFailed,
           UPDATE_ERR_ARGS);
    return false;
  }
  *changed = true;
  return true;
}

// The location name of a LUN backup task whose old destination type is "0".
// Null when the section is skipped.
const char *LocalDestination(const char *file, const char *section) {
  char path[4095] = {};
  if (KLIBCFileGetSectionValue(file, section, "full_path", path, sizeof(path)) != 0) {
    syslog(LOG_ERR, "%s:%d failed to get path of section \"%s\"[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, section, UPDATE_ERR_ARGS);
    return nullptr;
  }
  char *slash = strchr(path, '/');
  if (slash == nullptr) {
    syslog(LOG_ERR, "%s:%d unable to get share name", KLIBC_SOURCE_FILE, __LINE__);
    return nullptr;
  }
  *slash = '\0';
  KORRSHARE *found = nullptr;
  if (KORRShareGet(path, &found) != 0) {
    syslog(LOG_ERR, "%s:%d failed to get share, assume share is external device[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
    return "external";
  }
  SharePtr share(found);
  switch (KORRShareLocTypeGet(share->szPath)) {
    case 1:
      return "internal";
    case 2:
      return "external";
    default:
      return "unknown";
  }
}

// The new destination type of one task section; null when it stays.
const char *NewDestination(const char *file, const char *section) {
  char type[1024] = {};
  if (KLIBCFileGetSectionValue(file, section, "dest_type", type, sizeof(type)) != 0) {
    syslog(LOG_ERR, "%s:%d failed to get the dest type of section \"%s\"[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, section, UPDATE_ERR_ARGS);
    return nullptr;
  }
  if (strcmp(type, "1") == 0)
    return "network";
  if (strcmp(type, "0") == 0)
    return LocalDestination(file, section);
  syslog(LOG_ERR, "%s:%d illegal value for dest_type", KLIBC_SOURCE_FILE, __LINE__);
  return nullptr;
}

// A device path that names a disk: "/dev/" and letters or digits.
bool IsDiskPath(std::string_view path) {
  constexpr std::string_view kDev = "/dev/";
  if (path.size() <= kDev.size() || path.size() >= 256 || !path.starts_with(kDev))
    return false;
  for (char c : path.substr(kDev.size())) {
    if (!isalnum(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// A serial number that can key a log line: printable, no blank, no "=".
bool IsSerialKey(const char *serial) {
  if (*serial == '\0')
    return false;
  for (const char *c = serial; *c != '\0'; ++c) {
    if (!isgraph(static_cast<unsigned char>(*c)) || *c == '=')
      return false;
  }
  return true;
}

// The line that replaces one line of a SMART log (without its newline).
// Empty lines and lines of disks being replaced ("_NEW") go; a device line
// is keyed by its disk's serial number when it can be read; every other line
// stays as it is.
bool RekeyLine(std::string_view text, std::string *out) {
  if (text.empty())
    return false;
  if (!text.starts_with("/dev/")) {
    *out = text;
    return true;
  }
  if (text.find("_NEW") != std::string_view::npos)
    return false;
  *out = text;
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || !IsDiskPath(text.substr(0, equals)))
    return true;
  const std::string device(text.substr(0, equals));
  char firmware[256] = {};
  char serial[256] = {};
  if (SmartFirmAndSerialRead(device.c_str(), firmware, sizeof(firmware), serial, sizeof(serial)) !=
          0 ||
      !IsSerialKey(serial))
    return true;
  *out = std::string(serial) + "_TIME" + std::string(text.substr(equals));
  return true;
}

}  // namespace

extern "C" {

int UpdateIscsiTargetChap(void) {
  return korr::core::Guarded(-1, [] {
    if (KLIBCFileExist(kIscsiTargets) != 1)
      return 0;
    UpdtRemoveLeftovers(kIscsiTargets);
    PrivateCopy copy;
    if (!copy.Make(kIscsiTargets)) {
      syslog(LOG_ERR, "%s:%d failed to copy target config file[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    KLIBSZLIST *listed = nullptr;
    const int count = KORRiSCSIConfSectionEnum(copy.path(), &listed);
    ListPtr sections(listed);
    if (count <= 0 || !sections) {
      syslog(LOG_ERR, "%s:%d failed to enum iscsi target[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    bool changed = false;
    for (int i = 0; i < sections->count; ++i) {
      const char *section = sections->items[i];
      if (ScrambleSecret(copy.path(), section, kChap, &changed))
        ScrambleSecret(copy.path(), section, kMutualChap, &changed);
    }
    if (!changed)
      return 0;
    if (!copy.Commit(kIscsiTargets, kSecretsMode)) {
      syslog(LOG_ERR, "%s:%d failed to copy target config file back[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    return 0;
  });
}

int UpdateLunBkpTaskConf(void) {
  return korr::core::Guarded(-1, [] {
    if (KLIBCFileExist(KORR_LUNBKP_TASK_FILE) != 1)
      return 0;
    PrivateCopy copy;
    if (!copy.Make(KORR_LUNBKP_TASK_FILE)) {
      syslog(LOG_ERR, "%s:%d failed to copy LUN backup config file[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    ListPtr sections(KLIBCSzListAlloc(1024));
    if (!sections) {
      syslog(LOG_ERR, "%s:%d Failed to KLIBCSzListAlloc, errno=0X%X", KLIBC_SOURCE_FILE, __LINE__,
             KLIBCErrGet());
      KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
      return -1;
    }
    KLIBSZLIST *listed = sections.release();
    const int count = KLIBCFileEnumSection(copy.path(), &listed);
    sections.reset(listed);
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d failed to enum LUN backup task[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
             __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    bool changed = false;
    int result = 0;
    for (int i = 0; i < sections->count; ++i) {
      const char *section = sections->items[i];
      const char *destination = NewDestination(copy.path(), section);
      if (destination == nullptr)
        continue;
      if (KLIBCFileSetSectionValue(copy.path(), section, "dest_type", destination,
                                   kSectionFormat) != 0) {
        syslog(LOG_ERR, "%s:%d failed to set dest loc type[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
               __LINE__, UPDATE_ERR_ARGS);
        result = -1;
        continue;
      }
      changed = true;
    }
    if (changed && !copy.Commit(KORR_LUNBKP_TASK_FILE, kSecretsMode)) {
      syslog(LOG_ERR, "%s:%d failed to move LUN backup config file back[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
      return -1;
    }
    return result;
  });
}

int UpdateSmartLogRekey(const char *szLogPath) {
  return korr::core::Guarded(-1, [szLogPath] {
    if (szLogPath == nullptr)
      return 0;
    const int fd = open(szLogPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return 0;
    FilePtr log(fdopen(fd, "r+"));
    if (!log) {
      close(fd);
      return 0;
    }
    // Writers of the log hold the same lock; it goes with the stream.
    struct stat status {};
    if (lockf(fd, F_LOCK, 0) != 0 || fstat(fd, &status) != 0 || status.st_size == 0)
      return 0;
    FileRewrite rewrite(szLogPath);
    if (!rewrite.Begin(std::move(log)))
      return -1;
    std::string replaced;
    bool copied = rewrite.CopyLines([&](std::string_view line) {
      if (line.ends_with('\n'))
        line.remove_suffix(1);
      if (!RekeyLine(line, &replaced))
        return true;
      return rewrite.Write(replaced) && rewrite.Write("\n");
    });
    return copied && rewrite.Commit() ? 0 : -1;
  });
}

int UpdateSmartLogs(void) {
  const int quick = UpdateSmartLogRekey(kSmartQuickLog);
  const int extend = UpdateSmartLogRekey(kSmartExtendLog);
  return quick < 0 || extend < 0 ? -1 : 0;
}

int UpdateIscsiFamilyLunConf(void) {
  return korr::core::Guarded(-1, [] {
    if (KLIBCFileExist(kIscsiFamilies) != 1)
      return 0;
    ListPtr sections(KLIBCSzListAlloc(1024));
    if (!sections) {
      syslog(LOG_ERR, "%s:%d Out of memory", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    KLIBSZLIST *listed = sections.release();
    const int count = KLIBCFileEnumSection(kIscsiFamilies, &listed);
    sections.reset(listed);
    int result = 0;
    for (int i = 0; i < count && i < sections->count; ++i) {
      const char *section = sections->items[i];
      char lock[16] = {};
      if (KLIBCFileGetSectionValue(kIscsiFamilies, section, "lock", lock, sizeof(lock)) == 0 &&
          strcmp(lock, "yes") == 0)
        continue;
      if (KLIBCFileSetSectionValue(kIscsiFamilies, section, "lock", "yes", "%s=%s\n") != 0) {
        syslog(LOG_ERR, "%s:%d Failed to set section of [%s] in file[%s]", KLIBC_SOURCE_FILE,
               __LINE__, section, kIscsiFamilies);
        result = -1;
      }
    }
    return result;
  });
}

}  // extern "C"
