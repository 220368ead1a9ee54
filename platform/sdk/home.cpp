// Stand-ins for the home service and password rule calls of the platform's
// SDK: switches in korrinfo.conf, the homes share through the share calls,
// the rules in strongpassword.conf.
#include "platform/home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/home.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/user.h"
#include "korr/volume.h"
#include "platform/call_log.h"
#include "platform/share_ops.h"
#include "platform/volume_enum.h"

namespace {

// A key that is missing or cannot be read (result not above zero) counts as no, as does any value
// other than exactly "yes".
bool InfoIsYes(const char *key) {
  char value[8] = "";
  return KLIBCFileGetKeyValue("/etc/korrinfo.conf", key, value, sizeof value, 0) > 0 &&
         strcmp(value, "yes") == 0;
}

// Directory-user homes on through the info key, off through the SDK.
int DirectoryHomeSet(int kind, const char *key, int on) {
  // Any nonzero `on` counts as on. Turning off goes through KORRHomeDisablePure for the given
  // directory kind. Turning on only writes the info key: for example, on=2 sets `key` to "yes".
  if (on == 0) {
    return KORRHomeDisablePure(kind) < 0 ? -1 : 0;
  }
  return KLIBCINFOSetKeyValue(key, "yes") < 0 ? -1 : 0;
}

// The "homes" share on the volume, made when missing.
int HomesShareEnsure(const char *szVolPath) {
  KORRSHARE *existing = nullptr;
  // An existing share named "homes" is left as it is, whatever its path, and the handle fetched
  // for the check is freed at once.
  if (KORRShareGet("homes", &existing) == 0) {
    KORRShareFree(existing);
    return 0;
  }
  // For example, "/volume1" gives "/volume1/homes". share.szPath points into `path`, so `path`
  // must stay alive until KORRShareCreate returns.
  std::string path = std::string(szVolPath) + "/homes";
  KORRSHARE share{};
  share.szName = const_cast<char *>("homes");
  share.szPath = path.data();
  share.szComment = const_cast<char *>("user home");
  // The read, write and invalid-user lists are set to empty strings rather than left null.
  share.szReadList = const_cast<char *>("");
  share.szWriteList = const_cast<char *>("");
  share.szInvalidUsers = const_cast<char *>("");
  share.blBrowseable = 1;
  return KORRShareCreate(&share) < 0 ? -1 : 0;
}

// Points the homes link at the folder, replacing what is there by rename.
bool HomesLinkPoint(const std::string &folder) {
  // The result is not checked, so an already existing folder is not an error.
  mkdir("/var/services", 0755);
  std::string temporary = std::string(KORR_HOMES_LINK) + ".new";
  // A leftover ".new" name from an earlier failed call is removed first, because symlink will not
  // create over an existing name.
  unlink(temporary.c_str());
  // The new link is built under a temporary name and renamed over KORR_HOMES_LINK, so an existing
  // link is swapped in one step and never goes missing. If either step fails, the temporary name
  // is removed.
  if (symlink(folder.c_str(), temporary.c_str()) != 0 ||
      rename(temporary.c_str(), KORR_HOMES_LINK) != 0) {
    unlink(temporary.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int VolumePathParse(const char *szPath, KORR_VOLUME_PARSE_INFO *pInfo) {
  // A null path is passed to StandInCall as the text "(null)". A true result fails the call before
  // any argument is checked.
  if (korr::platform::StandInCall("VolumePathParse", {szPath != nullptr ? szPath : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (szPath == nullptr || pInfo == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_VOLUME_PATH_INFO volume{};
  // KORRVolumePathParse must succeed, and the volume path must begin with "/volume".
  if (KORRVolumePathParse(szPath, &volume) < 0 || strncmp(volume.szVolPath, "/volume", 7) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  char *end = nullptr;
  // The rest must be a whole number of at least 1. For example, "/volume12" gives 12, while
  // "/volume", "/volume0", "/volume1a" and "/volume-3" all fail.
  long number = strtol(volume.szVolPath + 7, &end, 10);
  if (end == volume.szVolPath + 7 || *end != '\0' || number < 1) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  pInfo->volNum = static_cast<int32_t>(number);
  memcpy(pInfo->szVolPath, volume.szVolPath, sizeof pInfo->szVolPath);
  return 0;
}

int KORRRecycleHomeShareStatusGet(void) {
  // Unlike the other calls here, the result of StandInCall is ignored.
  korr::platform::StandInCall("KORRRecycleHomeShareStatusGet", {});
  return InfoIsYes("enable_homeshare_recyclebin") ? 1 : 0;
}

int KORRHomeDisable(void) {
  if (korr::platform::StandInCall("KORRHomeDisable", {})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return KORRHomeDisablePure(AUTH_LOCAL) < 0 ? -1 : 0;
}

int KORRUserHomeEnable(const char *szVolPath, int reserved) {
  if (korr::platform::StandInCall(
          "KORRUserHomeEnable",
          {szVolPath != nullptr ? szVolPath : "(null)", std::to_string(reserved)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Only a path starting with '/' is looked up. A null or relative path leaves the list empty, so
  // the call fails as not mounted.
  KORR_MOUNT_VOL_INFO *volumes = szVolPath != nullptr && szVolPath[0] == '/'
                                     ? KORRMountVolAllEnum(szVolPath, KORRVolumeSupportLocGet(), 0)
                                     : nullptr;
  bool mounted = false;
  for (KORR_MOUNT_VOL_INFO *each = volumes; each != nullptr; each = each->pNext) {
    // The path must equal a mount point exactly, and that volume must be mounted. For example,
    // "/volume1/" does not match "/volume1".
    mounted = mounted || (each->mounted != 0 && strcmp(each->szMountPoint, szVolPath) == 0);
  }
  KORRMountVolInfoFree(volumes);
  if (!mounted) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // The steps run in order (share, then link, then info key), so userHomeEnable becomes "yes" only
  // after the share and the link are in place. A failure stops the later steps but leaves the
  // earlier ones done.
  if (HomesShareEnsure(szVolPath) < 0 || !HomesLinkPoint(std::string(szVolPath) + "/homes") ||
      KLIBCINFOSetKeyValue("userHomeEnable", "yes") < 0) {
    return -1;
  }
  return 0;
}

int KORRUpdateDomainUserHome(int on) {
  if (korr::platform::StandInCall("KORRUpdateDomainUserHome", {std::to_string(on)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Domain homes use the key "enableduserhome".
  return DirectoryHomeSet(AUTH_DOMAIN, "enableduserhome", on);
}

int KORRUpdateLdapUserHome(int on) {
  if (korr::platform::StandInCall("KORRUpdateLdapUserHome", {std::to_string(on)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // LDAP homes use the key "enableluserhome".
  return DirectoryHomeSet(AUTH_LDAP, "enableluserhome", on);
}

int KLIBCFileGetKeys(const char *szPath, int flags, KLIBSZHASH **ppHash, const char *szSep) {
  if (korr::platform::StandInCall("KLIBCFileGetKeys",
                                  {szPath != nullptr ? szPath : "(null)", std::to_string(flags)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // An empty separator is rejected, because every line would then split at position 0.
  if (szPath == nullptr || ppHash == nullptr || szSep == nullptr || szSep[0] == '\0') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::ifstream in(szPath);
  if (!in) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(szSep);
    // Lines that are blank, start with '#', lack the separator, or start with it (an empty key)
    // are skipped.
    if (line.empty() || line[0] == '#' || at == std::string::npos || at == 0) {
      continue;
    }
    // The line splits at the first separator, and the key is not trimmed. For example, with "="
    // the line a=b=c gives key "a" and value "b=c".
    std::string key = line.substr(0, at);
    std::string value = line.substr(at + strlen(szSep));
    // One pair of surrounding double quotes is removed: "x" in quotes gives x, and a lone quote
    // character stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The first failed insert stops the read, and entries already added stay in the hash.
    if (KLIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int KLIBUserPasswordRuleSet(int apply, int excludeUsername, int minLengthEnable, int numericChar,
                            int mixedCase, int specialChar, int minLength) {
  if (korr::platform::StandInCall(
          "KLIBUserPasswordRuleSet",
          {std::to_string(apply), std::to_string(excludeUsername), std::to_string(minLengthEnable),
           std::to_string(numericChar), std::to_string(mixedCase), std::to_string(specialChar),
           std::to_string(minLength)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The length is checked only when the rule is on. With minLengthEnable=0, a minLength of 0 is
  // written unchanged.
  if (minLengthEnable != 0 && (minLength < 1 || minLength > 127)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  auto yes = [](int flag) { return flag != 0 ? "yes" : "no"; };
  // Every rule is written as key="yes"/"no" on its own line, with min_length as a number, for
  // example min_length="8".
  std::string text = std::string("exclude_username=\"") + yes(excludeUsername) +
                     "\"\nmixed_case=\"" + yes(mixedCase) + "\"\nincluded_numeric_char=\"" +
                     yes(numericChar) + "\"\nincluded_special_char=\"" + yes(specialChar) +
                     "\"\nmin_length_enable=\"" + yes(minLengthEnable) + "\"\nmin_length=\"" +
                     std::to_string(minLength) + "\"\n";
  // The rules go to a temporary file that is renamed over the real one, so readers see either the
  // old rules or the new ones.
  std::string temporary = std::string(KORR_STRONG_PASSWORD_CONF) + ".tmp";
  {
    // The inner scope closes the stream before the rename. The stream state is checked after flush
    // so that a failed write removes the temporary file.
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      unlink(temporary.c_str());
      KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
      return -1;
    }
  }
  if (rename(temporary.c_str(), KORR_STRONG_PASSWORD_CONF) != 0) {
    unlink(temporary.c_str());
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // strong_password_enable is set only after the rules file is in place. If this last step fails,
  // the new rules stay on disk.
  return KLIBCINFOSetKeyValue("strong_password_enable", yes(apply)) < 0 ? -1 : 0;
}

}  // extern "C"
