// Stand-ins for the user quota calls of the platform's SDK: the quotas of a
// volume by uid in a key="value" file named after the volume's device,
// written through the SDK's key writer (a synced copy renamed over the file).
#include "platform/quota.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/sysinfo.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

// Keyed by mount point. KORRVolumeQuotaFlagGet treats only the value "yes" as quotas on.
constexpr char kVolumesFile[] = KORR_QUOTA_DIR "/volumes.conf";
// Bytes in one MiB, used by KORRUnitTrans.
constexpr float kMiB = 1024.0f * 1024.0f;

// "/dev/<name>" with a plain name: the file of that volume's quotas.
bool QuotaFile(const char *device, std::string *file) {
  // Example: "/dev/sdb1" gives KORR_QUOTA_DIR "/sdb1.conf". The name must be non-empty, must not
  // start with '.', and must hold no '/', '"', '\\', '=', blank or control byte, so it names one
  // file directly inside the quota directory.
  if (device == nullptr || strncmp(device, "/dev/", 5) != 0) {
    return false;
  }
  std::string name = device + 5;
  if (name.empty() || name[0] == '.' || name.find_first_of("/\"\\=") != std::string::npos) {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F) {
      return false;
    }
  }
  *file = std::string(KORR_QUOTA_DIR) + "/" + name + ".conf";
  return true;
}

// Sets the user-not-found error itself, so callers only need to return -1.
bool UidOf(const char *user, uid_t *uid) {
  if (user == nullptr || KORRUserGetUGID(user, uid, nullptr) < 0) {
    KLIBC_ERR(KLIBC_ERR_USER_NOT_FOUND);
    return false;
  }
  return true;
}

// Creates each level of the path in turn, and an existing directory is accepted.
bool MakeQuotaDir() {
  for (const char *dir : {"/usr/korr", "/usr/korr/etc", KORR_QUOTA_DIR}) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

int KORRSupportQUOTA(void) {
  korr::platform::StandInCall("KORRSupportQUOTA", {});
  return KLIBCSupportGet("support_quota") ? 1 : 0;
}

int KORRQuotaGet(const char *szUser, const char *szDevice, KORR_QUOTA *pQuota) {
  if (korr::platform::StandInCall("KORRQuotaGet", {szUser != nullptr ? szUser : "(null)",
                                                   szDevice != nullptr ? szDevice : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string file;
  if (pQuota == nullptr || !QuotaFile(szDevice, &file)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  uid_t uid = 0;
  if (!UidOf(szUser, &uid)) {
    return -1;
  }
  memset(pQuota, 0, sizeof *pQuota);
  // A missing file means no quota has been set: pQuota stays zeroed and the call returns 0. Any
  // other access error fails.
  if (access(file.c_str(), F_OK) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  char value[64] = "";
  // Keys are the user's uid in decimal. value starts empty, and strtof of text that is not a
  // number gives 0.
  if (KLIBCFileGetKeyValue(file.c_str(), std::to_string(uid).c_str(), value, sizeof value, 0) < 0) {
    return -1;
  }
  pQuota->limit = strtof(value, nullptr);
  return 0;
}

int KORRQuotaSet(const char *szUser, const char *szDevice, const KORR_QUOTA *pQuota, int reserved) {
  // The limit is formatted once, so the log and the file get the same text. %.9g keeps enough
  // digits to read back the same float, e.g. 1.5 gives "1.5".
  char limit[64] = "(null)";
  if (pQuota != nullptr) {
    snprintf(limit, sizeof limit, "%.9g", static_cast<double>(pQuota->limit));
  }
  if (korr::platform::StandInCall("KORRQuotaSet", {szUser != nullptr ? szUser : "(null)",
                                                   szDevice != nullptr ? szDevice : "(null)", limit,
                                                   std::to_string(reserved)})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  std::string file;
  // Written as !(limit >= 0) so that NaN is rejected too, since every comparison with NaN is
  // false.
  if (pQuota == nullptr || !QuotaFile(szDevice, &file) || !(pQuota->limit >= 0.0f)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  uid_t uid = 0;
  if (!UidOf(szUser, &uid) || !MakeQuotaDir()) {
    return -1;
  }
  // Stores uid="limit" in the device's file. reserved is only logged.
  return KLIBCFileSetKeyValue(file.c_str(), std::to_string(uid).c_str(), limit, "%s=\"%s\"\n") < 0
             ? -1
             : 0;
}

// Only mode 1 is accepted, converting bytes to MiB: e.g. 1048576 gives 1.0. Any other mode gives
// -1 with a bad-parameters error, and the call is logged either way.
float KORRUnitTrans(int mode, float value) {
  korr::platform::StandInCall("KORRUnitTrans", {std::to_string(mode), std::to_string(value)});
  if (mode != 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1.0f;
  }
  return value / kMiB;
}

int KORRVolumeQuotaFlagGet(const KORR_MOUNT_VOL_INFO *pVolume) {
  if (korr::platform::StandInCall("KORRVolumeQuotaFlagGet",
                                  {pVolume != nullptr ? pVolume->szMountPoint : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (pVolume == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A missing volumes file means no volume has quotas on, so the result is 0. Only the exact value
  // "yes" gives 1.
  if (access(kVolumesFile, F_OK) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  char value[8] = "";
  int found = KLIBCFileGetKeyValue(kVolumesFile, pVolume->szMountPoint, value, sizeof value, 0);
  if (found < 0) {
    return -1;
  }
  return found > 0 && strcmp(value, "yes") == 0 ? 1 : 0;
}

}  // extern "C"
