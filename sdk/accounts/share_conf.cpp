// Share records built from the key/value pairs of their smb.conf section,
// and user lists cleaned down to the accounts that exist on the unit, each
// spelled as the account databases spell it.
#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "account_db.h"
#include "file_rewrite.h"
#include "internal/argument_check.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/group.h"
#include "korr/share.h"
#include "korr/strutil.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korr/user.h"
#include "share_internal.h"

namespace {

using korr::accounts::kShareLockTimeout;
using korr::accounts::ListPtr;
using korr::accounts::Refill;
using korr::core::Guarded;

// Size of each name buffer in this file: the domain name from WINIQuery1, the limit given to
// UpperName, and the stored spelling returned by the CheckExist calls.
constexpr int kNameSize = 1024;
// Capacity passed to KLIBCSzListAlloc, and also the smallest buffer ValidList returns, even when
// the joined list is shorter.
constexpr int kListSize = 1024;

// Deleters let the unique_ptrs in FilterNames close each database on every way out of its inner
// block, including the break on a failed upper-casing.
struct UserDbCloser {
  void operator()(KORR_USER_DB *db) const { KORRUserDbClose(db); }
};
struct GroupDbCloser {
  void operator()(KORR_GROUP_DB *db) const { KORRGroupDbClose(db); }
};

// What the filter may do with domain accounts ("DOMAIN\name").
enum class DomainAccounts {
  kDrop,     // not a domain member with winbind: they cannot log in
  kKeep,     // a member with winbind enabled
  kUnknown,  // the domain state could not be read: keep them as written
};

// Both flags must be nonzero to keep domain names: member 1 and winbind 0 gives kDrop. A failed
// query gives kUnknown, which FilterNames treats like kKeep because it only skips domain names on
// kDrop.
DomainAccounts QueryDomain() {
  char name[kNameSize] = {};
  int member = 0;
  int winbind = 0;
  if (WINIQuery1(name, sizeof(name), &member, &winbind) != 0)
    return DomainAccounts::kUnknown;
  return member != 0 && winbind != 0 ? DomainAccounts::kKeep : DomainAccounts::kDrop;
}

void LogErrorState(const char *what) {
  syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, what, KLIBCErrGet(),
         KLIBCErrorGetFile(), KLIBCErrorGetLine());
}

// Keeps the names that exist, spelled as stored; false on a failure.
bool FilterNames(const KLIBSZLIST &names, std::vector<std::string> *kept) {
  DomainAccounts domain = QueryDomain();
  // Passwd and group are locked shared for the whole check. A lock failure returns before anything
  // is added to kept.
  if (KLIBCFileLock(KLIBC_LOCK_PW | KLIBC_LOCK_GR | KLIBC_LOCK_SHARED, kShareLockTimeout) != 0) {
    KLIBC_ERR(KLIBC_ERR_LOCK_FAILED);
    return false;
  }
  bool ok = true;
  {
    // Both databases live in this inner block, so they are closed before the unlock below. If
    // either open fails, ok is false, the loop never runs, and the lock is still released.
    std::unique_ptr<KORR_GROUP_DB, GroupDbCloser> groups(KORRGroupDbOpen());
    std::unique_ptr<KORR_USER_DB, UserDbCloser> users(KORRUserDbOpen());
    if (!groups || !users) {
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      ok = false;
    }
    // Holds upper-cased names, so entries that differ only in case are kept once, first spelling
    // first: "Bob,BOB" yields a single entry.
    std::unordered_set<std::string> seen;
    for (int i = 0; ok && i < names.count; ++i) {
      const char *name = names.items[i];
      // Skips empty items, such as the one between the commas of "a,,b", and "nobody" in any case.
      if (name[0] == '\0' || strcasecmp(name, "nobody") == 0)
        continue;
      bool is_domain = strchr(name, '\\') != nullptr;
      if (is_domain && domain == DomainAccounts::kDrop)
        continue;
      std::string upper;
      if (!korr::accounts::UpperName(name, kNameSize, &upper)) {
        syslog(LOG_ERR, "%s:%d KLIBCUnicodeUTF8StrUpper failed [0x%04X %s:%d]", KLIBC_SOURCE_FILE,
               __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
        ok = false;
        break;
      }
      // Duplicates are dropped before the lookup, so a name is checked against the databases only
      // once.
      if (!seen.insert(upper).second)
        continue;
      // Domain names are not looked up locally; they are kept exactly as written.
      if (is_domain) {
        kept->push_back(name);
        continue;
      }
      char real[kNameSize];
      // A leading '@' marks a group. The lookup is done without it, and the '@' is put back in
      // front of the group's stored spelling.
      if (upper[0] == '@') {
        if (KORRGroupDbCheckExist(groups.get(), upper.c_str() + 1, real, sizeof(real)) == 1)
          kept->push_back(std::string("@") + real);
        continue;
      }
      // Names that no database holds are dropped without an error.
      if (KORRUserDbCheckExist(users.get(), upper.c_str(), real, sizeof(real)) == 1)
        kept->push_back(real);
    }
  }
  // The unlock runs even after a failure above. A failed unlock makes the result false even when
  // every name was checked.
  if (KLIBCFileUnlock(KLIBC_LOCK_PW | KLIBC_LOCK_GR) != 0) {
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
    return false;
  }
  return ok;
}

// Splits the list at commas, filters it, and joins what is left with commas. For example,
// ",nobody,@staff,bob" with an existing group staff and user bob gives two entries, each spelled
// as stored. The result is calloc'd, and the caller frees it.
char *ValidList(const char *list) {
  KLIBC_CHECK_ARGUMENT_AS("((void *)0) != szList", list != nullptr, KLIBC_ERR_BAD_PARAMETERS,
                          nullptr);
  ListPtr names(KLIBCSzListAlloc(kListSize));
  if (!names) {
    LogErrorState("KLIBCSzListAlloc failed");
    return nullptr;
  }
  if (Refill(names, [&](KLIBSZLIST **raw) { return KLIBCStrSep(list, ",", raw); }) < 0) {
    LogErrorState("KLIBCStrSep failed");
    return nullptr;
  }
  std::vector<std::string> kept;
  if (!FilterNames(*names, &kept))
    return nullptr;
  std::string joined;
  for (const auto &name : kept) {
    if (!joined.empty())
      joined += ',';
    joined += name;
  }
  // At least kListSize bytes: an empty result still gets 1024 zeroed bytes, and a 2000-byte join
  // gets 2001.
  char *out = static_cast<char *>(calloc(1, std::max<size_t>(joined.size() + 1, kListSize)));
  if (out == nullptr) {
    syslog(LOG_ERR, "%s:%d calloc failed (%m)", KLIBC_SOURCE_FILE, __LINE__);
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  memcpy(out, joined.c_str(), joined.size() + 1);
  return out;
}

// Only exact lowercase "yes" counts; "Yes", "1", or a missing key are false.
bool IsYes(const char *value) {
  return value != nullptr && strcmp(value, "yes") == 0;
}

// The record built here borrows pointers into the section and into the local lists strings, so it
// is only used before they go away, by KORRShareAlloc.
KORRSHARE *FromSection(const char *name, KLIBSZHASH *section, bool validate) {
  if (name == nullptr || section == nullptr || KLIBCSzHashPairNum(section) <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  auto value = [&](const char *key) { return KLIBCSzHashGetValue(section, key); };
  // "forbidden", when present, wins over "invalid users" as the source of the first list.
  const char *invalid = value("forbidden") != nullptr ? value("forbidden") : value("invalid users");
  const char *sources[3] = {invalid, value("write list"), value("read list")};
  std::string lists[3];
  // In order, the three lists are the invalid, write and read lists, matching sources and the
  // record fields below. A missing key counts as an empty list.
  for (int i = 0; i < 3; ++i) {
    const char *source = sources[i] == nullptr ? "" : sources[i];
    if (validate) {
      // The validated list comes from malloc-style allocation, so it is released with free.
      std::unique_ptr<char, decltype(&free)> valid(KLIBShareGetValidUGList(source), free);
      if (!valid)
        syslog(LOG_ERR, "%s:%d KLIBShareGetValidUGList error. sz[%d]=[%s]", KLIBC_SOURCE_FILE,
               __LINE__, i, source);
      if (valid) {
        lists[i] = valid.get();
        continue;
      }
    }
    // The strip works in place on a copy. Assigning c_str() keeps the text only up to the first
    // NUL the strip leaves.
    std::string text = source;
    KORRShareUGListStripNobody(text.data());
    lists[i] = text.c_str();
  }

  // Zero-initialised so that status and ftpFlags start from known values before the bits are ORed
  // in.
  KORRSHARE share{};
  share.szName = const_cast<char *>(name);
  share.szComment = value("comment");
  share.szPath = value("path");
  share.szInvalidUsers = lists[0].data();
  share.szWriteList = lists[1].data();
  share.szReadList = lists[2].data();
  const char *browseable = value("browseable");
  // Shares are browseable unless the key is exactly "no".
  share.blBrowseable = browseable != nullptr && strcmp(browseable, "no") == 0 ? 0 : 1;
  share.status = static_cast<uint32_t>(KORRShareDefaultMediaIndexGet(name));
  share.keyLength = KORR_SHARE_DEFAULT_KEY_LENGTH;
  share.nFixed = 2;
  const char *encryption = value("encryption");
  // Encryption keys are ignored for system shares, which keep the default key length.
  if (!KORRShareIsSystemShare(name) && encryption != nullptr) {
    struct {
      const char *text;
      uint32_t bits;
      int browseable;
    } const forms[] = {{"yes", 0x2, 1}, {"hide", 0x2, 0}, {"show", 0x3, 1}, {"no", 0x3, 0}};
    for (const auto &form : forms) {
      if (strcmp(encryption, form.text) == 0) {
        share.status |= form.bits;
        share.blBrowseable = form.browseable;
      }
    }
    if (IsYes(value("autodecrypt")))
      share.status |= KORR_SHARE_AUTODECRYPT;
    const char *key_length = value("lenEncKey");
    // For encrypted shares, only an exact "16" gives 16; anything else, including no key, gives
    // 32.
    share.keyLength = key_length != nullptr && strcmp(key_length, "16") == 0 ? 16 : 32;
  }
  const struct {
    const char *key;
    uint32_t bit;
  } flags[] = {{"fileindex", KORR_SHARE_FILEINDEX},
               {"mediaindex", KORR_SHARE_MEDIAINDEX},
               {"edit korracl", KORR_SHARE_ACL},
               {"win share", KORR_SHARE_WIN},
               {"skip smb perm", KORR_SHARE_SKIP_SMB_PERM},
               {"enable recycle bin", KORR_SHARE_RECYCLE},
               {"recycle bin admin only", KORR_SHARE_RECYCLE_ADMIN_ONLY},
               {"hide unreadable", KORR_SHARE_HIDE_UNREADABLE}};
  for (const auto &flag : flags) {
    if (IsYes(value(flag.key)))
      share.status |= flag.bit;
  }
  const struct {
    const char *key;
    int bit;
  } ftp[] = {{"ftp disable list", KORR_SHARE_FTP_DISABLE_LIST},
             {"ftp disable modify", KORR_SHARE_FTP_DISABLE_MODIFY},
             {"ftp disable download", KORR_SHARE_FTP_DISABLE_DOWNLOAD}};
  for (const auto &flag : ftp) {
    if (IsYes(value(flag.key)))
      share.ftpFlags |= flag.bit;
  }
  return KORRShareAlloc(&share);
}

}  // namespace

extern "C" {

// Any nonzero blValidateLists turns list validation on.
KORRSHARE *KLIBShareAllocFromConf(const char *szName, KLIBSZHASH *pSection, int blValidateLists) {
  return Guarded(static_cast<KORRSHARE *>(nullptr),
                 [&] { return FromSection(szName, pSection, blValidateLists != 0); });
}

// Public entry point; the caller frees the returned list.
char *KLIBShareGetValidUGList(const char *szList) {
  return Guarded(static_cast<char *>(nullptr), [&] { return ValidList(szList); });
}

}  // extern "C"
