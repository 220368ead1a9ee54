// Stand-ins for the network backup switch and the service registry of the
// platform's SDK, over one JSON state record. Each change is one
// read-change-write cycle under the store's lock.
#include "platform/netbkp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/szhash.h"
#include "korr/volumetab.h"
#include "platform/call_log.h"
#include "platform/json_store.h"
#include "platform/volume_enum.h"

namespace {

// Every entry point keeps its state in the one record named "state" inside a JsonStore opened on
// this folder.
constexpr char kStateDir[] = "/run/platform/netbkp";
constexpr char kStateName[] = "state";

// A pairing text that stays one value of a key=value line of the sync
// file (which trims blanks around values).
bool PairTextValid(const char *text) {
  // A leading or trailing space would be trimmed away by the reader of the sync file, and a
  // control byte or newline would break the line. An empty text passes.
  size_t length = strlen(text);
  if (length > 0 && (text[0] == ' ' || text[length - 1] == ' ')) {
    return false;
  }
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

bool KnownService(int service) {
  // Only KORR_SERVICE_NETBKP and service 7 are accepted; KORRServiceSettingGet and KORRServiceSet
  // refuse any other as a bad parameter.
  return service == KORR_SERVICE_NETBKP || service == 7;
}

// The state record; an absent one is the first state. False (with 0x2A00)
// when it cannot be read or is no object.
bool ReadState(const korr::platform::JsonStore &store, Json::Value *state) {
  // A missing record reads as an empty object, so the first Update creates it.
  if (!store.Exists(kStateName)) {
    *state = Json::Value(Json::objectValue);
    return true;
  }
  // A member of another type would make the JSON library throw below.
  auto typed = [state](const char *key, Json::ValueType type) {
    // An absent key passes; a present one must have the type given.
    return !state->isMember(key) || (*state)[key].type() == type;
  };
  if (!store.Read(kStateName, state) || !state->isObject() ||
      !typed("services", Json::objectValue) || !typed("volume_maps", Json::objectValue) ||
      !typed("shares", Json::arrayValue)) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  // Each services entry must be an object, because KORRServiceSet assigns a member inside it, and
  // the comment above says the library throws on a mismatched type.
  for (const Json::Value &entry : (*state)["services"]) {
    if (!entry.isObject()) {
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return false;
    }
  }
  return true;
}

// Runs change(state) under the lock and writes the result; change returns
// false (with the error set) to leave the state as it was.
template <typename Change>
int Update(int write_error, Change change) {
  // The store is opened anew on each call; a failure to open reports the caller's write_error.
  korr::platform::JsonStore store;
  if (!store.Open(kStateDir, true)) {
    KLIBC_ERR(write_error);
    return -1;
  }
  // The lock is held until return, so reading, changing and writing form one cycle.
  korr::platform::JsonStore::Lock lock(store);
  Json::Value state;
  // Both failures leave the record unwritten; the error has already been set by ReadState or by
  // change.
  if (!ReadState(store, &state) || !change(state)) {
    return -1;
  }
  // Stored with mode 0644.
  if (!store.Write(kStateName, state, 0644)) {
    KLIBC_ERR(write_error);
    return -1;
  }
  return 0;
}

// The state as it is now; false with 0x2A00 when unreadable.
bool CurrentState(Json::Value *state) {
  korr::platform::JsonStore store;
  if (!store.Open(kStateDir, true)) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return false;
  }
  korr::platform::JsonStore::Lock lock(store);
  // Reading takes the same lock as Update does.
  return ReadState(store, state);
}

std::string ServiceVolume(const Json::Value &state, int service) {
  // Services are keyed by the service number as text: service 7 reads services["7"]["volume"]. A
  // missing entry, or a volume that is not a string, gives "".
  const Json::Value &entry = state["services"][std::to_string(service)];
  return entry.isObject() && entry["volume"].isString() ? entry["volume"].asString() : "";
}

// A mounted, writable volume of the volume table at exactly `path`.
bool IsWritableVolume(const char *path) {
  KORR_MOUNT_VOL_INFO *volumes =
      KORRMountVolAllEnum(path, KORR_VOLUME_LOC_MASK_INTERNAL | KORR_VOLUME_LOC_MASK_REMOVABLE, 0);
  // Only the head of the returned list is tested for writable == 1, and a null list counts as not
  // found.
  bool found = volumes != nullptr && volumes->writable == 1;
  KORRMountVolInfoFree(volumes);
  return found;
}

bool ValidName(const char *name) {
  // Null, empty and slash-bearing names are refused, because the service and the share name are
  // joined with a slash into one share entry.
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr;
}

}  // namespace

extern "C" {

// A true StandInCall result or an unreadable state gives 0, the same answer as disabled. Only a
// boolean true under "enabled" gives 1.
int KORRNetBkpIsEnabled(void) {
  if (korr::platform::StandInCall("KORRNetBkpIsEnabled", {})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return 0;
  }
  Json::Value state;
  if (!CurrentState(&state)) {
    return 0;
  }
  return state["enabled"].isBool() && state["enabled"].asBool() ? 1 : 0;
}

int KORRNetBkpEnable(int enable) {
  if (korr::platform::StandInCall("KORRNetBkpEnable", {std::to_string(enable)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Only NETBKP_ENABLE and NETBKP_DISABLE are accepted.
  if (enable != NETBKP_ENABLE && enable != NETBKP_DISABLE) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Update(KLIBC_ERR_OPERATION_FAILED, [enable](Json::Value &state) {
    // Enabling needs a volume already set for KORR_SERVICE_NETBKP through KORRServiceSet; without
    // one, not-found is reported and the state is left unchanged. Disabling has no such
    // requirement.
    if (enable == NETBKP_ENABLE && ServiceVolume(state, KORR_SERVICE_NETBKP).empty()) {
      KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
      return false;
    }
    // Stored as a JSON boolean, the only type KORRNetBkpIsEnabled reads as true.
    state["enabled"] = enable == NETBKP_ENABLE;
    return true;
  });
}

int KORRServiceSettingGet(int service, KORR_SERVICE_SETTING *pSetting) {
  if (korr::platform::StandInCall("KORRServiceSettingGet", {std::to_string(service)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (!KnownService(service) || pSetting == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  Json::Value state;
  if (!CurrentState(&state)) {
    return -1;
  }
  std::string volume = ServiceVolume(state, service);
  // The whole struct is zeroed first, so any field not set below is 0.
  memset(pSetting, 0, sizeof(*pSetting));
  pSetting->service = service;
  pSetting->blVolumeSet = volume.empty() ? 0 : 1;
  // snprintf keeps szVolPath terminated and cuts off a longer path; an empty volume leaves an
  // empty string with blVolumeSet 0.
  snprintf(pSetting->szVolPath, sizeof(pSetting->szVolPath), "%s", volume.c_str());
  return 0;
}

// Only the null check looks at pSetting; the volume is chosen from the volume table alone. The
// result is 1 with the path written, 0 with not-found set when no internal volume is writable, and
// -1 when the mount point does not fit.
int KORRServiceNewVolumeDecide(const KORR_SERVICE_SETTING *pSetting, char *szVolPath,
                               int cbVolPath) {
  if (korr::platform::StandInCall(
          "KORRServiceNewVolumeDecide",
          {pSetting != nullptr ? std::to_string(pSetting->service) : "(null)",
           std::to_string(cbVolPath)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (pSetting == nullptr || szVolPath == nullptr || cbVolPath < 1) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORR_VOLUME_LOC_INTERNAL, 0);
  const KORR_MOUNT_VOL_INFO *chosen = volumes;
  // Walks the pNext chain to the first entry with writable == 1.
  while (chosen != nullptr && chosen->writable != 1) {
    chosen = chosen->pNext;
  }
  int result = 0;
  if (chosen == nullptr) {
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
  } else if (strlen(chosen->szMountPoint) >= static_cast<size_t>(cbVolPath)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    result = -1;
  } else {
    snprintf(szVolPath, static_cast<size_t>(cbVolPath), "%s", chosen->szMountPoint);
    result = 1;
  }
  // The list is freed only after the mount point has been copied, because chosen points into it.
  KORRMountVolInfoFree(volumes);
  return result;
}

int KORRServiceSet(int service, const char *szVolPath) {
  if (korr::platform::StandInCall(
          "KORRServiceSet",
          {std::to_string(service), szVolPath != nullptr ? szVolPath : "(null)"})) {
    // A true StandInCall result here reports the write-failed error, not operation-failed.
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  // The path must be shorter than KORR_SERVICE_VOLPATH_SIZE and must be exactly a mounted,
  // writable volume according to IsWritableVolume.
  if (!KnownService(service) || szVolPath == nullptr ||
      strlen(szVolPath) >= KORR_SERVICE_VOLPATH_SIZE || !IsWritableVolume(szVolPath)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Update(KLIBC_ERR_WRITE_FAILED, [&](Json::Value &state) {
    // Creates the service's entry when it is missing and overwrites only its volume member.
    state["services"][std::to_string(service)]["volume"] = szVolPath;
    return true;
  });
}

namespace {

// Both register and unregister first remove every string equal to the entry from shares;
// registering then appends it. Registering twice therefore leaves a single copy at the end, and
// items that are not strings are kept as they are.
int ShareChange(const char *function, const char *service, const char *name, bool add) {
  if (korr::platform::StandInCall(
          function, {service != nullptr ? service : "(null)", name != nullptr ? name : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (!ValidName(service) || !ValidName(name)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // Example: service "svc" and name "data" give the entry "svc/data".
  const std::string entry = std::string(service) + "/" + name;
  return Update(KLIBC_ERR_OPERATION_FAILED, [&](Json::Value &state) {
    Json::Value kept(Json::arrayValue);
    // An absent shares key iterates as empty, and the assignment below creates it as an array.
    for (const Json::Value &item : state["shares"]) {
      if (!(item.isString() && item.asString() == entry)) {
        kept.append(item);
      }
    }
    if (add) {
      kept.append(entry);
    }
    state["shares"] = kept;
    return true;
  });
}

}  // namespace

int KLIBServiceShareRegister(const char *szService, const char *szName) {
  return ShareChange("KLIBServiceShareRegister", szService, szName, true);
}

int KLIBServiceShareUnregister(const char *szService, const char *szName) {
  return ShareChange("KLIBServiceShareUnregister", szService, szName, false);
}

int KORRServiceVolumeRegister(const char *szService, const KORR_VOLUME_PATH_INFO *pInfo,
                              int flags) {
  if (korr::platform::StandInCall(
          "KORRServiceVolumeRegister",
          {szService != nullptr ? szService : "(null)",
           pInfo != nullptr ? pInfo->szVolPath : "(null)", std::to_string(flags)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // Only a non-empty szVolPath is required; unlike KORRServiceSet, the volume is not checked
  // against the volume table.
  if (!ValidName(szService) || pInfo == nullptr || pInfo->szVolPath[0] == '\0') {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Update(KLIBC_ERR_OPERATION_FAILED, [&](Json::Value &state) {
    // One path per service name, so registering again replaces it. The flags appear only in the
    // StandInCall arguments.
    state["volume_maps"][szService] = pInfo->szVolPath;
    return true;
  });
}

int KORRServiceVolumeUnregister(const char *szService, int flags) {
  if (korr::platform::StandInCall(
          "KORRServiceVolumeUnregister",
          {szService != nullptr ? szService : "(null)", std::to_string(flags)})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  if (!ValidName(szService)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return Update(KLIBC_ERR_OPERATION_FAILED, [&](Json::Value &state) {
    // Unregistering a name that was never registered still succeeds.
    if (state["volume_maps"].isObject()) {
      state["volume_maps"].removeMember(szService);
    }
    return true;
  });
}

int KORRUISetK2K(int enabled, const char *szPairID, const char *szPairName) {
  if (korr::platform::StandInCall(
          "KORRUISetK2K", {std::to_string(enabled), szPairID != nullptr ? szPairID : "(null)",
                           szPairName != nullptr ? szPairName : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // A null pairing text is allowed and keeps the recorded value.
  if ((szPairID != nullptr && !PairTextValid(szPairID)) ||
      (szPairName != nullptr && !PairTextValid(szPairName))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // When KORR_K2K_INFO exists, its PairedClientInfo section is loaded into the hash, and a failed
  // load fails the call; when it is absent, the hash starts empty.
  KLIBSZHASH *pairs = KLIBCSzHashAlloc(16);
  if (pairs == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // The pairing given, else the one recorded.
  if (access(KORR_K2K_INFO, F_OK) == 0 &&
      KLIBCFileGetSection(KORR_K2K_INFO, "PairedClientInfo", &pairs) < 0) {
    KLIBCSzHashFree(pairs);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  auto value = [pairs](const char *given, const char *key) {
    const char *recorded = KLIBCSzHashGetValue(pairs, key);
    // A given value wins, then the recorded one, then "". Example: a null szPairID with a recorded
    // clientID "abc" keeps "abc".
    return std::string(given != nullptr ? given : recorded != nullptr ? recorded : "");
  };
  std::string id = value(szPairID, "clientID");
  std::string name = value(szPairName, "serverName");
  // All three keys are set, and k2kEnabled is stored as "yes" or "no".
  bool ok = KLIBCSzHashSetValue(&pairs, "clientID", id.c_str()) >= 0 &&
            KLIBCSzHashSetValue(&pairs, "serverName", name.c_str()) >= 0 &&
            KLIBCSzHashSetValue(&pairs, "k2kEnabled", enabled != 0 ? "yes" : "no") >= 0;
  // Replaced where the section stands, else added (to a new file).
  bool exists = access(KORR_K2K_INFO, F_OK) == 0;
  // A positive result means the section was replaced, a negative one fails the call, and 0, which
  // is also the value taken when the file is absent, leads to adding the section.
  int replaced = ok && exists ? KLIBCFileSetSection(KORR_K2K_INFO, "PairedClientInfo", nullptr,
                                                    pairs, "%s=%s\n")
                              : 0;
  if (ok && replaced == 0) {
    mkdir("/usr/korr", 0755);
    mkdir("/usr/korr/etc", 0755);
    // A missing file is created with KLIBCFileTouch first; success needs a positive result from
    // KLIBCFileAddSection.
    ok = (exists || KLIBCFileTouch(KORR_K2K_INFO) == 0) &&
         KLIBCFileAddSection(KORR_K2K_INFO, "PairedClientInfo", pairs, "%s=%s\n") > 0;
  } else {
    ok = ok && replaced > 0;
  }
  // The hash is freed on every path that gets past its allocation, whatever the file result.
  KLIBCSzHashFree(pairs);
  if (!ok) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
