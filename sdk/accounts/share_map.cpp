// The share right map: a copy of the smb.conf section of each share that
// lives on removable storage (or on a unit with expansion units or SAS), so
// the share's permissions survive when its disk moves to another unit.
//
// A data section is named by the share's GUID (the volume UUID, "|" and
// the share name) or, without one, by the share name; a pointer section
// named by the share name holds "guid" when the two differ.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_rewrite.h"
#include "korr/conffile.h"
#include "korr/ebox.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "korr/volume.h"
#include "share_internal.h"

namespace {

using korr::accounts::HashPtr;
using korr::accounts::Refill;
using korr::core::Guarded;

// Initial size given to KLIBCSzHashAlloc for each of the data, pointer and stored hashes that
// SetMap allocates.
constexpr int kHashSize = 1024;
// Each pair of a map section is written as one tab-indented "key=value" line.
constexpr const char *kMapFormat = "\t%s=%s\n";

// Cache for KORRSupportSAS: -1 until the first call, then 0 or 1 for the rest of the process.
int g_support_sas = -1;  // not yet asked

// False only when the library call returns a negative result, so callers can stop on the first
// failed store.
bool SetValue(HashPtr &hash, const char *key, const std::string &value) {
  return Refill(hash, [&](KLIBSZHASH **raw) {
           return KLIBCSzHashSetValue(raw, key, value.c_str());
         }) >= 0;
}

// Reads a section of `path` into hash: the number of pairs, -1 on failure.
int ReadSection(const char *path, const std::string &name, HashPtr &hash) {
  // The library fills the hash through the raw pointer and may reallocate it; Refill hands the
  // possibly new block back to the owner.
  return Refill(hash,
                [&](KLIBSZHASH **raw) { return KLIBCFileGetSection(path, name.c_str(), raw); });
}

bool MapFailed(const char *what, const std::string &name, int result) {
  // Logs the failed action with the section name, the library result and the recorded error code;
  // always returns false so callers can write `ok || MapFailed(...)`.
  syslog(LOG_ERR, "%s:%d Failed to %s section on %s:[%s], ret=%d, korrerr=0x%04X",
         KLIBC_SOURCE_FILE, __LINE__, what, KORR_SHARE_RIGHT_MAP, name.c_str(), result,
         KLIBCErrGet());
  return false;
}

bool AddSection(const std::string &name, KLIBSZHASH *pairs) {
  int result = KLIBCFileAddSection(KORR_SHARE_RIGHT_MAP, name.c_str(), pairs, kMapFormat);
  // Only result 1 counts as added; 0 and negative results are both logged and reported as failure.
  return result == 1 || MapFailed("add", name, result);
}

// Replaces section `name` by pairs (renamed to new_name when given), adding
// it when it is missing.
bool ReplaceSection(const std::string &name, KLIBSZHASH *pairs, const char *new_name = nullptr) {
  int result = KLIBCFileSetSection(KORR_SHARE_RIGHT_MAP, name.c_str(), new_name, pairs, kMapFormat);
  if (result == 1)
    return true;
  // Result 0 with NOT_FOUND means the section is absent, so it is added under its final name:
  // new_name when renaming, otherwise name.
  if (result == 0 && KLIBCErrGet() == KLIBC_ERR_NOT_FOUND)
    return AddSection(new_name != nullptr ? new_name : name, pairs);
  return MapFailed("set", name, result);
}

bool RemoveSection(const std::string &name) {
  // Any non-negative result is success, so removing a section that is not there is not an error.
  return KLIBCFileRemoveSection(KORR_SHARE_RIGHT_MAP, name.c_str()) >= 0;
}

// Makes sure the map is a regular file, creating it empty.
bool EnsureMapFile() {
  struct stat status {};
  // lstat, not stat: a link at the map path is not taken as the map even when it points at a
  // regular file.
  if (lstat(KORR_SHARE_RIGHT_MAP, &status) == 0 && S_ISREG(status.st_mode))
    return true;
  // Whatever else sits at the path (a folder, a link) is removed so the map can be created fresh
  // with mode 0644 and no content.
  KLIBCSysRemove(KORR_SHARE_RIGHT_MAP);
  if (korr::core::CreateNewFile(KORR_SHARE_RIGHT_MAP, "", 0644, true, true))
    return true;
  syslog(LOG_ERR, "%s:%d Failed to create %s, errno=%m", KLIBC_SOURCE_FILE, __LINE__,
         KORR_SHARE_RIGHT_MAP);
  KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
  return false;
}

// Copies the smb.conf section of a share into the map; 0 on success or when no map is needed, -1
// on failure. old_name is the name the share is mapped under; share->szName is its name now, so
// current always equals share->szName.
int SetMap(const char *old_name, KORRSHARE *share, const char *given_guid) {
  if (old_name == nullptr || share == nullptr || share->szName == nullptr ||
      (given_guid != nullptr && !korr::accounts::IsPlainText(given_guid))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  bool renamed = strcmp(share->szName, old_name) != 0;
  std::string current = renamed ? share->szName : old_name;
  bool media_indexed = share->status & KORR_SHARE_MEDIAINDEX;

  HashPtr data(KLIBCSzHashAlloc(kHashSize)), pointer(KLIBCSzHashAlloc(kHashSize)),
      stored(KLIBCSzHashAlloc(kHashSize));
  if (!data || !pointer || !stored) {
    syslog(LOG_ERR, "%s:%d Failed to allocate hash, errno=0x%04X", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet());
    return -1;
  }
  // Zero pairs is treated like a missing section: there is nothing to copy, so the call fails with
  // NOT_FOUND.
  int pairs = ReadSection(KORR_SMB_CONF, current, data);
  if (pairs <= 0) {
    syslog(LOG_ERR, "%s:%d Failed to get %s from %s, ret=%d, errno=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, current.c_str(), KORR_SMB_CONF, pairs, KLIBCErrGet());
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  }
  // Keeps the share's present name inside the data section, whose own name may be a GUID.
  if (!SetValue(data, "display name", current))
    return -1;
  const char *path = KLIBCSzHashGetValue(data.get(), "path");
  if (path == nullptr) {
    syslog(LOG_ERR, "%s:%d No path for '%s' in %s", KLIBC_SOURCE_FILE, __LINE__, current.c_str(),
           KORR_SMB_CONF);
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  std::string share_path = path;
  KORR_VOLUME_PATH_INFO volume{};
  if (KORRVolumePathParse(share_path.c_str(), &volume) != 0) {
    syslog(LOG_ERR, "%s:%d Fail to parse volume path of [%s]", KLIBC_SOURCE_FILE, __LINE__,
           share_path.c_str());
    KLIBC_ERR(KLIBC_ERR_NOT_VOLUME_PATH);
    return -1;
  }
  bool external = (volume.iLocationType & KORR_VOLUME_LOC_MASK_REMOVABLE) != 0;
  // Non-removable shares are mapped only when KORRShareMapNeeded accepts the old name; otherwise
  // nothing is written and 0 is returned.
  if (!external && !KORRShareMapNeeded(old_name, nullptr))
    return 0;
  if (!EnsureMapFile())
    return -1;

  std::string guid;
  // GUID choice: a given one wins; on Plugmere removable volumes, for a share below the volume
  // root, it is built from the volume UUID (uuid "U", share "docs" gives "U|docs"); on other
  // removable volumes it is read from old_name's pointer section; otherwise it stays empty.
  if (given_guid != nullptr) {
    guid = given_guid;
  } else if (external && KLIBCIsPlugmere() && share_path != volume.szVolPath) {
    char uuid[256] = {};
    if (KORRFSUuidGet(volume.szVolPath, uuid, sizeof(uuid)) != 0) {
      syslog(LOG_ERR, "%s:%d Fail to get uuid of [%s]", KLIBC_SOURCE_FILE, __LINE__,
             volume.szVolPath);
      return -1;
    }
    guid = std::string(uuid) + "|" + current;
  } else if (external) {
    // Only a negative result fails; without a "guid" value guid stays empty and the data section
    // is named by old_name.
    if (ReadSection(KORR_SHARE_RIGHT_MAP, old_name, pointer) < 0)
      return -1;
    if (const char *known = KLIBCSzHashGetValue(pointer.get(), "guid"))
      guid = known;
  }
  // pointer now holds the guid pair and becomes the content of the pointer section written below.
  if (!guid.empty() && !SetValue(pointer, "guid", guid))
    return -1;
  const std::string stored_name = guid.empty() ? std::string(old_name) : guid;
  int stored_pairs = ReadSection(KORR_SHARE_RIGHT_MAP, stored_name, stored);
  if (stored_pairs < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get section[%s] from %s, korrerr=0x%04X", KLIBC_SOURCE_FILE,
           __LINE__, stored_name.c_str(), KORR_SHARE_RIGHT_MAP, KLIBCErrGet());
    return -1;
  }

  // First mapping: add the data section under the GUID or current name, plus a pointer section
  // under the current name when they differ, e.g. [U|docs] with the data and [docs] with
  // guid=U|docs.
  if (stored_pairs == 0) {
    if (!AddSection(guid.empty() ? current : guid, data.get()))
      return -1;
    if (!guid.empty() && guid != current && !ReplaceSection(current, pointer.get()))
      return -1;
    return 0;
  }
  const char *indexed = KLIBCSzHashGetValue(stored.get(), "indexed");
  // indexed=yes is kept when the stored section had it or the record carries the media index bit.
  if ((media_indexed || (indexed != nullptr && strcmp(indexed, "yes") == 0)) &&
      !SetValue(data, "indexed", "yes"))
    return -1;
  // After a rename, any section already under the new name is dropped first; the result is
  // ignored.
  if (renamed)
    RemoveSection(current);
  // Data under a GUID: replace it, drop the old pointer section after a rename, then write the
  // pointer section under the current name.
  if (!guid.empty() && guid != old_name) {
    if (!ReplaceSection(guid, data.get()))
      return -1;
    if (renamed)
      RemoveSection(old_name);
    return ReplaceSection(current, pointer.get()) ? 0 : -1;
  }
  // Data under old_name: replace it in place, renaming the section to the current name when the
  // share was renamed.
  return ReplaceSection(old_name, data.get(), renamed ? current.c_str() : nullptr) ? 0 : -1;
}

}  // namespace

extern "C" {

int KORRSupportSAS(void) {
  if (g_support_sas < 0)
    g_support_sas = KLIBCSupportGet("supportsas") == 1 ? 1 : 0;
  return g_support_sas;
}

// A null name gives 0 and leaves *pKind untouched. USB or SATA kinds always need a map; other
// names need one only on units with expansion units or SAS.
int KORRShareMapNeeded(const char *szName, int *pKind) {
  if (szName == nullptr)
    return 0;
  int kind = KORRShareNameKindGet(szName);
  if (pKind != nullptr)
    *pKind = kind;
  if ((kind & (KORR_SHARE_KIND_USB | KORR_SHARE_KIND_SATA)) != 0)
    return 1;
  return KORREBoxIsSupport() == 1 || KORRSupportSAS() == 1 ? 1 : 0;
}

int KORRShareMapSet(const char *szOldName, KORRSHARE *pNew, const char *szGuid) {
  // Runs SetMap under Guarded with -1 as the fallback result.
  return Guarded(-1, [&] { return SetMap(szOldName, pNew, szGuid); });
}

}  // extern "C"
