// The advanced SMB options: the [global] section of smbinfo.conf, read into
// and written from KORR_SMB_ADV_CONF.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "domain_internal.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/network.h"
#include "korr/szhash.h"
#include "korr/szlist.h"

namespace {

using korr::accounts::CopyOut;
using korr::accounts::HashPtr;
using korr::accounts::ListPtr;
using korr::accounts::Refill;
using korr::io::AtBoundary;

constexpr const char *kSmbInfoTemp = "/usr/korr/etc/smbinfo.conf.tmp";
constexpr int kMaxInterfaces = 32;

// Only the exact lowercase "yes" counts; "Yes" or "true" read as off.
bool IsYes(const KLIBSZHASH *hash, const char *key) {
  const char *value = KLIBCSzHashGetValue(hash, key);
  return value != nullptr && strcmp(value, "yes") == 0;
}

// atoi turns a missing key or non-numeric text into 0.
int Number(const KLIBSZHASH *hash, const char *key) {
  const char *value = KLIBCSzHashGetValue(hash, key);
  return value == nullptr ? 0 : atoi(value);
}

void CopyValue(const KLIBSZHASH *hash, const char *key, char *out, int size) {
  const char *value = KLIBCSzHashGetValue(hash, key);
  CopyOut(value == nullptr ? "" : value, out, size);
}

// The record is cleared first, so fields whose keys are absent read as off, 0 or empty. A negative
// read result also returns 0 here, not -1.
int AdvConfGet(KORR_SMB_ADV_CONF *conf) {
  KLIBC_CHECK_ARGUMENT(conf != nullptr, KLIBC_ERR_BAD_PARAMETERS, -1);
  memset(conf, 0, sizeof(*conf));
  HashPtr global(KLIBCSzHashAlloc(1024));
  if (!global) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // A missing file or section leaves the record cleared.
  if (korr::accounts::ReadGlobalSection(KORR_SMB_INFO_FILE, global) <= 0) {
    return 0;
  }
  const KLIBSZHASH *hash = global.get();
  conf->blFollowSymlinks = IsYes(hash, "follow symlinks");
  conf->blWideLinks = IsYes(hash, "wide links");
  conf->blMsdfsRoot = IsYes(hash, "msdfs root");
  conf->logLevel = Number(hash, "log level");
  conf->blEnableVetoFiles = IsYes(hash, "enable veto files");
  CopyValue(hash, "veto files", conf->szVetoFiles, sizeof(conf->szVetoFiles));
  conf->blServerSigning = IsYes(hash, "server signing");
  const char *vfs = KLIBCSzHashGetValue(hash, "vfs objects");
  // On only when vfs objects is exactly "dirsort"; a list naming more modules reads as off.
  conf->blSortedDirectories = vfs != nullptr && strcmp(vfs, "dirsort") == 0;
  conf->blNT4Enum = IsYes(hash, "enable nt4 enum");
  conf->blResetOnZeroVC = IsYes(hash, "reset on zero vc");
  conf->blAdvancedDomainOption = IsYes(hash, "advanced_domain_option");
  int expand = Number(hash, "winbind expand groups");
  // A value outside 1 to 99, including a missing key read as 0, becomes 1.
  conf->winbindExpandGroups = expand >= 1 && expand <= 99 ? expand : 1;
  CopyValue(hash, "register nic", conf->szRegisterNic, sizeof(conf->szRegisterNic));
  const char *directory_mask = KLIBCSzHashGetValue(hash, "directory mask");
  const char *create_mask = KLIBCSzHashGetValue(hash, "create mask");
  // True only when both masks are exactly "0755" and "0744"; a single match reads as off.
  conf->blDefaultMasks = directory_mask != nullptr && strcmp(directory_mask, "0755") == 0 &&
                         create_mask != nullptr && strcmp(create_mask, "0744") == 0;
  conf->blDisableDomainAdmins = IsYes(hash, "disable domain admins");
  conf->blDisableShadowCopy = IsYes(hash, "disable shadow copy");
  return 0;
}

// Keeps a sticky ok flag: after the first failed set, later sets are skipped, so the caller checks
// ok() once at the end. Refill lets the hash grow while it is written.
class SectionWriter {
 public:
  explicit SectionWriter(HashPtr &hash) : hash_(hash) {}
  void Set(const char *key, const std::string &value) {
    if (!ok_)
      return;
    ok_ = Refill(hash_, [&](KLIBSZHASH **raw) {
            return KLIBCSzHashSetValue(raw, key, value.c_str());
          }) >= 0;
  }
  void Flag(const char *key, int on) { Set(key, on ? "yes" : "no"); }
  bool ok() const { return ok_; }

 private:
  HashPtr &hash_;
  bool ok_ = true;
};

void SetBasic(SectionWriter &out, const KORR_SMB_ADV_CONF &conf) {
  out.Flag("follow symlinks", conf.blFollowSymlinks);
  out.Flag("wide links", conf.blWideLinks);
  // Written from the same field as "wide links", so the two keys always agree.
  out.Flag("allow insecure widelinks", conf.blWideLinks);
  out.Flag("msdfs root", conf.blMsdfsRoot);
  // Off writes an empty value rather than removing the key; the masks below do the same.
  out.Set("vfs objects", conf.blSortedDirectories ? "dirsort" : "");
  out.Flag("enable veto files", conf.blEnableVetoFiles);
  out.Flag("reset on zero vc", conf.blResetOnZeroVC);
  out.Set("create mask", conf.blDefaultMasks ? "0744" : "");
  out.Set("directory mask", conf.blDefaultMasks ? "0755" : "");
  out.Flag("disable shadow copy", conf.blDisableShadowCopy);
  out.Set("log level", std::to_string(conf.logLevel));
  out.Set("veto files", std::string(conf.szVetoFiles, strnlen(conf.szVetoFiles, 1024)));
}

// The register-NIC list reduced to interfaces that exist.
bool ExistingNics(const char *list, std::string *out) {
  out->clear();
  std::string text(list, strnlen(list, 1024));
  if (text.empty())
    return true;
  ListPtr names(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  if (!names)
    return false;
  for (const std::string &name : korr::accounts::SplitList(text)) {
    if (Refill(names, [&](KLIBSZLIST **raw) { return KLIBCSzListPush(raw, name.c_str()); }) < 0)
      return false;
  }
  if (KORRWinCheckNic(names.get()) < 0)
    return false;
  for (int i = 0; i < names->count; ++i)
    *out += (i ? "," : "") + std::string(KLIBCSzListGet(names.get(), i));
  return true;
}

// Returns false only when the NIC list cannot be built; failed sets show up later through
// out.ok().
bool SetDomain(SectionWriter &out, const KORR_SMB_ADV_CONF &conf) {
  out.Flag("enable nt4 enum", conf.blNT4Enum);
  out.Flag("server signing", conf.blServerSigning);
  out.Flag("advanced_domain_option", conf.blAdvancedDomainOption);
  out.Flag("disable domain admins", conf.blDisableDomainAdmins);
  std::string nics;
  if (!ExistingNics(conf.szRegisterNic, &nics))
    return false;
  out.Set("register nic", nics);
  out.Set("winbind expand groups", std::to_string(conf.winbindExpandGroups));
  return true;
}

// The selector's bits choose the sections; domain keys are set first, so a NIC failure returns
// before any basic key is set. The file must already exist.
int AdvConfSet(const KORR_SMB_ADV_CONF &conf, int selector) {
  if (selector < KORR_SMB_ADV_BASIC || selector > KORR_SMB_ADV_ALL) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileExist(KORR_SMB_INFO_FILE) != 1) {
    KLIBC_ERR(KLIBC_ERR_WRONG_FILE);
    return -1;
  }
  // smbinfo.conf is part of the SMB configuration: a line break in a value
  // would start a line of its own there.
  if (!korr::accounts::IsPlainText(
          std::string(conf.szVetoFiles, strnlen(conf.szVetoFiles, 1024))) ||
      !korr::accounts::IsPlainText(
          std::string(conf.szRegisterNic, strnlen(conf.szRegisterNic, 1024)))) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  HashPtr global;
  // A missing [global] section is not an error and the keys are written into a fresh section; any
  // other read failure is.
  if (korr::accounts::ReadGlobalSection(KORR_SMB_INFO_FILE, global) < 0 &&
      KLIBCErrGet() != KLIBC_ERR_SECTION_NOT_FOUND)
    return -1;
  SectionWriter out(global);
  if (selector & KORR_SMB_ADV_DOMAIN) {
    if (!SetDomain(out, conf))
      return -1;
  }
  if (selector & KORR_SMB_ADV_BASIC)
    SetBasic(out, conf);
  if (!out.ok()) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // A temporary left by an earlier failed write would make the section
  // count as present and be renamed into place: start from none.
  if (unlink(kSmbInfoTemp) != 0 && errno != ENOENT) {
    KLIBC_ERR(KLIBC_ERR_REMOVE_FAILED);
    return -1;
  }
  // Each pair is written as an indented "key=value" line; anything but 1 fails.
  if (KLIBCFileAddSection(kSmbInfoTemp, "global", global.get(), "    %s=%s\n") != 1)
    return -1;
  // If the rename fails, the temporary is removed and smbinfo.conf stays as it was.
  if (KLIBCSysRename(kSmbInfoTemp, KORR_SMB_INFO_FILE) != 0) {
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    unlink(kSmbInfoTemp);
    return -1;
  }
  return 0;
}

// Intersects the list in place with the non-slave interface names and returns how many entries
// remain; an entry with no interface is dropped.
int CheckNic(KLIBSZLIST *list) {
  KLIBC_CHECK_ARGUMENT(list != nullptr, KLIBC_ERR_BAD_PARAMETERS, -1);
  KLIB_NET_INTERFACE interfaces[kMaxInterfaces];
  int count = KLIBNetGetInterfaceInfo(interfaces, kMaxInterfaces, KLIB_NET_TYPE_NO_SLAVE);
  if (count < 0)
    return -1;
  ListPtr existing(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  if (!existing) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
  // The second bound also keeps the loop inside the array if the reported count exceeds it.
  for (int i = 0; i < count && i < kMaxInterfaces; ++i) {
    if (Refill(existing,
               [&](KLIBSZLIST **raw) { return KLIBCSzListPush(raw, interfaces[i].szIfName); }) < 0)
      return -1;
  }
  if (KLIBCSzListAnd(list, existing.get(), KLIBSZLIST_AND_IN_PLACE) == nullptr)
    return -1;
  return list->count;
}

}  // namespace

extern "C" {

int KORRSMBAdvConfGet(KORR_SMB_ADV_CONF *pConf) {
  return AtBoundary(-1, [&] { return AdvConfGet(pConf); });
}

int KORRSMBAdvConfSet(KORR_SMB_ADV_CONF conf, int selector) {
  return AtBoundary(-1, [&] { return AdvConfSet(conf, selector); });
}

int KORRWinCheckNic(KLIBSZLIST *pList) {
  return AtBoundary(-1, [&] { return CheckNic(pList); });
}

}  // extern "C"
