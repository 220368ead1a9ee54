// Stand-ins for the bandwidth calls of the platform's SDK: one key="value"
// file per user or group and one for the global limits, each replaced
// whole through the SDK's key writer (a synced copy renamed over the file).
#include "platform/bandwidth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/call_log.h"

namespace {

// Reads and writes bandwidth limits as key="value" files in KORR_BANDWIDTH_DIR: user_<id>.conf or
// group_<id>.conf for each owner, and global.conf for the global limits. Keys take the form
// <protocol>_<field>, so one file holds the settings of several protocols side by side. Getters
// zero the caller's struct and fill it field by field, treating a missing file or key as 0 or as
// empty text. Setters check their arguments, including that the plan is one line, then hand the
// pairs for one protocol to KLIBCFileSetKeys. Each call fails with an error code when StandInCall
// returns true.
constexpr char kGlobalFile[] = KORR_BANDWIDTH_DIR "/global.conf";
constexpr char kFormat[] = "%s=\"%s\"\n";
// Size of the read buffer, terminator included, for any single value.
constexpr int kValueSize = 512;

// Only a single protocol bit is accepted; combinations such as 3 are refused.
bool ProtocolValid(int protocol) {
  return protocol == 1 || protocol == 2 || protocol == 4 || protocol == 8;
}

std::string OwnerFile(int kind, uint32_t id) {
  // Any kind other than the group kind maps to a user file; for example group 100 gives
  // KORR_BANDWIDTH_DIR followed by /group_100.conf.
  return std::string(KORR_BANDWIDTH_DIR) +
         (kind == KORR_BANDWIDTH_KIND_GROUP ? "/group_" : "/user_") + std::to_string(id) + ".conf";
}

// The user or group of that id exists.
bool OwnerExists(int kind, uint32_t id) {
  if (kind == KORR_BANDWIDTH_KIND_GROUP) {
    KORRGROUP *group = nullptr;
    int found = KORRGroupGetByGID(id, &group);
    KORRGroupFree(group);
    return found == 0;
  }
  // Any kind other than group is looked up as a user.
  KORRUSER *user = nullptr;
  int found = KORRUserGetByUID(id, &user);
  KORRUserFree(user);
  return found == 0;
}

// The value of "<protocol>_<field>" ("" when the file or the key is
// missing); false when the file cannot be read.
bool ReadValue(const std::string &file, int protocol, const char *field, std::string *value) {
  value->clear();
  // Only ENOENT counts as missing and reads as empty; any other access failure, such as a
  // permission error, is a read failure.
  if (access(file.c_str(), F_OK) != 0) {
    return errno == ENOENT;
  }
  char buffer[kValueSize] = "";
  std::string key = std::to_string(protocol) + "_" + field;
  if (KLIBCFileGetKeyValue(file.c_str(), key.c_str(), buffer, sizeof buffer, 0) < 0) {
    return false;
  }
  *value = buffer;
  return true;
}

bool ReadNumber(const std::string &file, int protocol, const char *field, uint64_t *number) {
  std::string text;
  if (!ReadValue(file, protocol, field, &text)) {
    return false;
  }
  *number = strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Writes the "<protocol>_<field>" pairs into the file, made with its folder
// when missing.
bool WriteValues(const std::string &file, int protocol,
                 std::initializer_list<std::pair<const char *, std::string>> pairs) {
  // mkdir makes one level at a time, so the fixed parents are made first; an existing folder is
  // not an error.
  if (mkdir("/usr/korr", 0755) != 0 && errno != EEXIST) {
    return false;
  }
  if (mkdir("/usr/korr/etc", 0755) != 0 && errno != EEXIST) {
    return false;
  }
  if (mkdir(KORR_BANDWIDTH_DIR, 0755) != 0 && errno != EEXIST) {
    KLIBC_ERR(KLIBC_ERR_MKDIR_FAILED);
    return false;
  }
  KLIBSZHASH *values = KLIBCSzHashAlloc(16);
  bool ok = values != nullptr;
  // Once a set fails, ok stays false and the remaining sets are skipped.
  for (const auto &[field, value] : pairs) {
    std::string key = std::to_string(protocol) + "_" + field;
    ok = ok && KLIBCSzHashSetValue(&values, key.c_str(), value.c_str()) >= 0;
  }
  if (!ok) {
    KLIBCSzHashFree(values);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
  }
  ok = KLIBCFileSetKeys(file.c_str(), values, nullptr, kFormat) >= 0;
  KLIBCSzHashFree(values);
  return ok;
}

// A plan that stays one line of the file.
bool PlanValid(const char *plan, size_t size) {
  // No terminator within size means the field is unterminated, and it is refused; a CR or LF would
  // break the one-line value.
  size_t length = strnlen(plan, size);
  if (length == size) {
    return false;
  }
  return memchr(plan, '\n', length) == nullptr && memchr(plan, '\r', length) == nullptr;
}

}  // namespace

extern "C" {

int KORRBandwidthConfGetByID(int kind, uint32_t id, int protocol, KORR_BANDWIDTH_CONF *pConf) {
  if (korr::platform::StandInCall(
          "KORRBandwidthConfGetByID",
          {std::to_string(kind), std::to_string(id), std::to_string(protocol)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (pConf == nullptr || !ProtocolValid(protocol) ||
      (kind != KORR_BANDWIDTH_KIND_USER && kind != KORR_BANDWIDTH_KIND_GROUP)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Zeroing first leaves every missing value at 0 and the plan empty.
  memset(pConf, 0, sizeof *pConf);
  pConf->id = id;
  pConf->kind = kind;
  pConf->protocol = protocol;
  std::string file = OwnerFile(kind, id);
  uint64_t state = 0;
  std::string plan;
  if (!ReadNumber(file, protocol, "state", &state) ||
      !ReadNumber(file, protocol, "upload_rate", &pConf->upload_rate) ||
      !ReadNumber(file, protocol, "download_rate", &pConf->download_rate) ||
      !ReadNumber(file, protocol, "upload_rate2", &pConf->upload_rate2) ||
      !ReadNumber(file, protocol, "download_rate2", &pConf->download_rate2) ||
      !ReadValue(file, protocol, "schedule_plan", &plan)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  // The state is read as a 64-bit number and narrowed to int32_t.
  pConf->state = static_cast<int32_t>(state);
  snprintf(pConf->schedule_plan, sizeof pConf->schedule_plan, "%s", plan.c_str());
  return 0;
}

int KORRBandwidthConfSetByID(const KORR_BANDWIDTH_CONF *pConf) {
  if (pConf == nullptr) {
    // A null config is still passed to StandInCall, but its result is ignored because the call
    // fails anyway.
    korr::platform::StandInCall("KORRBandwidthConfSetByID", {"(null)"});
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall(
          "KORRBandwidthConfSetByID",
          {std::to_string(pConf->kind), std::to_string(pConf->id), std::to_string(pConf->protocol),
           std::to_string(pConf->state), std::to_string(pConf->upload_rate),
           std::to_string(pConf->download_rate), std::to_string(pConf->upload_rate2),
           std::to_string(pConf->download_rate2),
           std::string(pConf->schedule_plan,
                       strnlen(pConf->schedule_plan, sizeof pConf->schedule_plan))})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // Setting needs the user or group to exist, while reading does not.
  if (!ProtocolValid(pConf->protocol) ||
      (pConf->kind != KORR_BANDWIDTH_KIND_USER && pConf->kind != KORR_BANDWIDTH_KIND_GROUP) ||
      !PlanValid(pConf->schedule_plan, sizeof pConf->schedule_plan) ||
      !OwnerExists(pConf->kind, pConf->id)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // All six fields of the protocol are written together.
  bool written = WriteValues(OwnerFile(pConf->kind, pConf->id), pConf->protocol,
                             {{"state", std::to_string(pConf->state)},
                              {"upload_rate", std::to_string(pConf->upload_rate)},
                              {"download_rate", std::to_string(pConf->download_rate)},
                              {"upload_rate2", std::to_string(pConf->upload_rate2)},
                              {"download_rate2", std::to_string(pConf->download_rate2)},
                              {"schedule_plan", pConf->schedule_plan}});
  return written ? 0 : -1;
}

int KORRBandwidthGlobalConfGet(int protocol, KORR_BANDWIDTH_GLOBAL_CONF *pConf) {
  if (korr::platform::StandInCall("KORRBandwidthGlobalConfGet", {std::to_string(protocol)})) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (pConf == nullptr || !ProtocolValid(protocol)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  memset(pConf, 0, sizeof *pConf);
  pConf->protocol = protocol;
  uint64_t enabled = 0;
  std::string plan;
  if (!ReadNumber(kGlobalFile, protocol, "enabled", &enabled) ||
      !ReadValue(kGlobalFile, protocol, "plan", &plan)) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  pConf->enabled = static_cast<int32_t>(enabled);
  snprintf(pConf->plan, sizeof pConf->plan, "%s", plan.c_str());
  return 0;
}

int KORRBandwidthGlobalConfSet(const KORR_BANDWIDTH_GLOBAL_CONF *pConf) {
  if (pConf == nullptr) {
    korr::platform::StandInCall("KORRBandwidthGlobalConfSet", {"(null)"});
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (korr::platform::StandInCall(
          "KORRBandwidthGlobalConfSet",
          {std::to_string(pConf->protocol), std::to_string(pConf->enabled),
           std::string(pConf->plan, strnlen(pConf->plan, sizeof pConf->plan))})) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The enabled value is written as given, without a range check.
  if (!ProtocolValid(pConf->protocol) || !PlanValid(pConf->plan, sizeof pConf->plan)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool written = WriteValues(kGlobalFile, pConf->protocol,
                             {{"enabled", std::to_string(pConf->enabled)}, {"plan", pConf->plan}});
  return written ? 0 : -1;
}

}  // extern "C"
