// Update routines of the log, notification and service settings.
//
// Settings that hold credentials (the mail settings) are created readable by
// their owner only. Whole files are replaced and descriptors copied by copy
// and rename, and every copy's result is checked. A second run keeps what
// the first one converted: the SNMP line is added once, the archive limits
// keep the enable keys already given to them, and mail settings already in
// their own file are kept.
#include "update_services.h"

#include <korr/conffile.h>
#include <korr/service.h>
#include <korr/sysinfo.h>
#include <korr/szhash.h>
#include <korr/szlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "services/net_internal.h"
#include "services/service_internal.h"
#include "update_files.h"

using korr::services::HashPtr;
using korr::services::ListPtr;
using korr::updater::IsRegularFile;
using korr::updater::WriteWholeFile;

namespace {

// Only UpdateSnmpdConf reads and writes this file.
constexpr char kSnmpdConf[] = "/usr/korr/etc/snmpd.conf";
// HoldsLine compares this against whole lines exactly, so a copy with trailing spaces is not
// recognised.
constexpr char kSnmpdLine[] = "rocommunity wqzt localhost";
constexpr char kSmsConf[] = "/usr/korr/etc/korrsms.conf";
constexpr char kSmtpConf[] = "/usr/korr/etc/korrsmtp.conf";
constexpr char kLogServerConf[] = "/etc/korrsyslog/server.conf";
constexpr char kSyslogPorts[] = "/usr/korr/etc/services.d/korr_syslog.sc";
constexpr char kVersionBkpPorts[] = "/usr/korr/etc/services.d/versionbkp_server.sc";
constexpr char kAppNotify[] = "/usr/korr/bin/korrappnotify";
// A key a with value b is written as a="b" followed by a newline.
constexpr char kQuotedFormat[] = "%s=\"%s\"\n";

// Sets a key of a hash held by a smart pointer; false when it could not.
bool SetHashValue(HashPtr *hash, const char *key, const char *value) {
  // The set call takes the pointer's address and may store a different one. Ownership is therefore
  // handed over and taken back so the smart pointer always holds the current hash.
  KLIBSZHASH *pairs = hash->release();
  int set = KLIBCSzHashSetValue(&pairs, key, value);
  hash->reset(pairs);
  return set >= 0;
}

// Exact whole-line match with no trimming. Both "x\nwanted" and "wanted\n" hold it; "wanted\r"
// does not. Empty text is false.
bool HoldsLine(std::string_view text, std::string_view wanted) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (text.substr(0, end) == wanted)
      return true;
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// The mail keys moved out of the info file, with the text logged when one
// cannot be read.
struct MailKey {
  const char *key;
  const char *readFailure;
};
// Read from the info file in this order, merged with the existing section, then removed from the
// info file.
constexpr MailKey kMailKeys[] = {
    {"eventsmtp", "Failed to get SMTP server setting."},
    {"eventport", "Failed to get SMTP port setting."},
    {"eventauth", "Failed to get SMTP auth setting."},
    {"eventuser", "Failed to get SMTP auth user."},
    {"eventpasscrypted", "Failed to get SMTP auth pass."},
    {"eventusessl", "Failed to get SMTP auth setting."},
    {"eventmail1", "Failed to get SMTP event mail."},
    {"eventmail2", "Failed to get SMTP event mail."},
    {"eventsubjectprefix", "Failed to get SMTP auth pass."},
    {"smtp_from_name", "Failed to get SMTP from name."},
    {"smtp_from_mail", "Failed to get SMTP from mail."},
};

// Writes the "smtp" section: added whole when missing (created 0600); when
// it exists its values win and only the keys it lacks are added.
bool StoreSmtpSection(HashPtr *values) {
  // With umask 077 a newly created file gets owner-only bits. The old mask is restored right after
  // the call.
  const mode_t previous = umask(077);
  int added = KLIBCFileAddSection(kSmtpConf, "smtp", values->get(), kQuotedFormat);
  umask(previous);
  // A zero result is treated as a section that already exists and goes on to the merge. Positive
  // means added, negative means failed.
  if (added != 0)
    return added > 0;
  HashPtr existing(KLIBCSzHashAlloc(1024));
  if (!existing)
    return false;
  KLIBSZHASH *pairs = existing.release();
  int count = KLIBCFileGetSection(kSmtpConf, "smtp", &pairs);
  existing.reset(pairs);
  if (count < 0)
    return false;
  bool missing = false;
  // The values already in the file win. For example, a file eventport of "587" replaces the info
  // file's "25".
  for (const MailKey &mail : kMailKeys) {
    const char *kept = KLIBCSzHashGetValue(existing.get(), mail.key);
    if (kept == nullptr)
      missing = true;
    else if (!SetHashValue(values, mail.key, kept))
      return false;
  }
  // Keys of the section that are no mail key stay too.
  ListPtr keys(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  KLIBSZLIST *names = keys.release();
  int listed = names == nullptr ? -1 : KLIBCSzHashEnumKey(existing.get(), &names);
  keys.reset(names);
  if (listed < 0)
    return false;
  for (int i = 0; i < keys->count; ++i) {
    const char *key = KLIBCSzListGet(keys.get(), i);
    if (KLIBCSzHashGetValue(values->get(), key) == nullptr &&
        !SetHashValue(values, key, KLIBCSzHashGetValue(existing.get(), key)))
      return false;
  }
  // The file already had every mail key, so it is left as is.
  if (!missing)
    return true;
  return KLIBCFileSetSection(kSmtpConf, "smtp", nullptr, values->get(), kQuotedFormat) > 0;
}

// Gives one archive limit its enable key: a limit of "0" meant "no limit",
// which becomes the default limit, disabled. A limit that has its enable key
// already was converted before and stays as it is.
bool ConvertArchiveLimit(const char *key, const char *enableKey, const char *defaultLimit) {
  // A failed read of the limit stops before anything is written.
  char value[64] = {};
  if (KLIBCFileGetKeyValue(kLogServerConf, key, value, sizeof(value), 0) < 0) {
    UPDATE_LOG("failed to get archive count setting of Annalcourt");
    return false;
  }
  char enabled[64] = {};
  // A positive result means the enable key exists, so this limit was converted earlier.
  if (KLIBCFileGetKeyValue(kLogServerConf, enableKey, enabled, sizeof(enabled), 0) > 0)
    return true;
  bool written = true;
  // For example, arch_count "0" becomes "10000000" with arch_count_enable "0", while "5000" stays
  // with arch_count_enable "1".
  if (strcmp(value, "0") == 0) {
    written = KLIBCFileSetKeyValue(kLogServerConf, key, defaultLimit, kQuotedFormat) > 0 &&
              KLIBCFileSetKeyValue(kLogServerConf, enableKey, "0", kQuotedFormat) > 0;
  } else {
    written = KLIBCFileSetKeyValue(kLogServerConf, enableKey, "1", kQuotedFormat) > 0;
  }
  if (!written)
    UPDATE_LOG("failed to set archive count setting of Annalcourt");
  return written;
}

bool CopyDescriptor(const std::string &from, const std::string &to) {
  if (korr::updater::CopyFile(from.c_str(), to.c_str()))
    return true;
  UPDATE_LOG("failed to copy %s to %s", from.c_str(), to.c_str());
  return false;
}

// Carries one service's run key and required shares from the descriptor
// saved before the upgrade into the system's own settings.
bool RestoreService(const char *name) {
  const std::string saved =
      std::string("/.korr/migrate_bkp//usr/korr/etc/korrservice.d/") + name + ".cfg";
  const std::string current = std::string("/usr/korr/etc/korrservice.d/") + name + ".cfg";
  const std::string shipped = std::string("/usr/korr/etc.defaults/korrservice.d/") + name + ".cfg";
  const bool hasSaved = IsRegularFile(saved.c_str());
  bool ok = true;
  // The saved descriptor temporarily replaces the current one so the reads below see the values
  // from before the upgrade.
  if (hasSaved)
    ok = CopyDescriptor(saved, current);
  int runKey = 0;
  // The run key is written back only when it could be read.
  if (KLIBServicecfgRunKeyGet(name, &runKey) == 0 && KLIBServicecfgRunKeySet(name, runKey) != 0) {
    UPDATE_LOG("Failed to update service %s runkey" UPDATE_ERR_SUFFIX, name, UPDATE_ERR_ARGS);
    ok = false;
  }
  ListPtr shares(KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE));
  KLIBSZLIST *items = shares.release();
  int read = items == nullptr ? -1 : KLIBServicecfgInfoGet(name, KLIB_SERVICECFG_SHARE, &items);
  shares.reset(items);
  // Shares are written only when at least one was read.
  if (read == 0 && shares->count > 0 &&
      KLIBServicecfgInfoSet(name, KLIB_SERVICECFG_SHARE, shares.get()) != 0) {
    UPDATE_LOG("Failed to update service %s require share" UPDATE_ERR_SUFFIX, name,
               UPDATE_ERR_ARGS);
    ok = false;
  }
  if (hasSaved)
    ok = CopyDescriptor(shipped, current) && ok;
  return ok;
}

}  // namespace

int UpdateSnmpdConf(void) {
  std::string text;
  // If runsnmpd is not "yes", text stays empty and the file is replaced by the line alone.
  if (KLIBCFileCheckKeyValue(KORR_INFO_FILE, "runsnmpd", "yes", 0) == 1) {
    if (!korr::updater::IsMissing(kSnmpdConf) &&
        !korr::services::ReadWholeFile(kSnmpdConf, &text)) {
      int error = errno;
      UPDATE_LOG("fail to open [%s]! errno=%d/%m", kSnmpdConf, error);
      return -1;
    }
    // The line is already present, so a second run writes nothing.
    if (HoldsLine(text, kSnmpdLine))
      return 0;
    // Keeps the added line separate from a file that lacks a final newline.
    text += "\n";
  }
  text += std::string(kSnmpdLine) + "\n";
  if (!WriteWholeFile(kSnmpdConf, text, 0644)) {
    int error = errno;
    UPDATE_LOG("fail to open [%s]! errno=%d/%m", kSnmpdConf, error);
    return -1;
  }
  return 0;
}

int UpdateSmsConf(void) {
  // A unit without SMS settings has no provider to drop.
  if (korr::updater::IsMissing(kSmsConf))
    return 0;
  // Any non-negative result passes.
  if (KLIBCFileRemoveSection(kSmsConf, "Orange") < 0) {
    UPDATE_LOG("Failed to remove section [%s] from %s" UPDATE_ERR_SUFFIX, "Orange", kSmsConf,
               UPDATE_ERR_ARGS);
    return -1;
  }
  char server[64] = {};
  if (KLIBCFileGetSectionValue(kSmsConf, "korrsms", "server", server, sizeof(server)) != 0) {
    UPDATE_LOG("Failed to get section value [%s] from %s in %s" UPDATE_ERR_SUFFIX, "server",
               "korrsms", kSmsConf, UPDATE_ERR_ARGS);
    return -1;
  }
  // Only units whose selected server was the removed provider get reset to a disabled default with
  // blank credentials. After that, a later run finds "clickatell" and stops.
  if (strcmp(server, "Orange") != 0)
    return 0;
  constexpr const char *kValues[][2] = {
      {"sms_enable", "no"}, {"server", "clickatell"}, {"user", ""}, {"passwd", ""}};
  for (const auto &pair : kValues) {
    if (KLIBCFileSetSectionValue(kSmsConf, "korrsms", pair[0], pair[1], "\t%s=\"%s\"\n") != 0) {
      UPDATE_LOG("Failed to set section value [%s] from %s in %s" UPDATE_ERR_SUFFIX, pair[0],
                 "korrsms", kSmsConf, UPDATE_ERR_ARGS);
      return -1;
    }
  }
  return 0;
}

int UpdateServiceCfgRestore(void) {
  // A failed listing or an empty list counts as nothing to restore and returns 0.
  ListPtr services(KLIBCSzListAlloc(512));
  if (!services)
    return -1;
  KLIBSZLIST *names = services.release();
  int listed = KLIBServiceEnum(&names);
  services.reset(names);
  if (listed != 0 || services->count == 0)
    return 0;
  bool ok = true;
  for (int i = 0; i < services->count; ++i) {
    const char *name = KLIBCSzListGet(services.get(), i);
    // "system" and names failing IsSafeName are skipped before they are joined into descriptor
    // paths.
    if (strcmp(name, "system") == 0 || !korr::services::IsSafeName(name))
      continue;
    // Every service is processed even after one fails, because ok is evaluated last.
    ok = RestoreService(name) && ok;
  }
  return ok ? 0 : -1;
}

int UpdateSmtpConf(void) {
  HashPtr values(KLIBCSzHashAlloc(1024));
  if (!values) {
    UPDATE_LOG("Out of memory");
    return -1;
  }
  for (const MailKey &mail : kMailKeys) {
    char value[256] = {};
    // Any read failure stops the routine before anything is written, so the info file keeps every
    // key.
    if (KLIBCFileGetKeyValue(KORR_INFO_FILE, mail.key, value, sizeof(value), 0) < 0) {
      UPDATE_LOG("%s", mail.readFailure);
      return -1;
    }
    if (!SetHashValue(&values, mail.key, value)) {
      UPDATE_LOG("KLIBCSzHashSetValue failed.");
      return -1;
    }
  }
  if (!StoreSmtpSection(&values)) {
    UPDATE_LOG("Failed to set smtp section.");
    return -1;
  }
  // Also tightens a file that existed before, which the umask in StoreSmtpSection does not affect.
  if (chmod(kSmtpConf, 0600) != 0) {
    UPDATE_LOG("Smtp conf chmod failed.");
    return -1;
  }
  bool ok = true;
  // Keys are removed only after the section is stored, and each removal is tried even after one
  // fails.
  for (const MailKey &mail : kMailKeys) {
    if (KLIBCFileRemoveKey(KORR_INFO_FILE, mail.key) < 0) {
      UPDATE_LOG("Failed to remove key '%s'.", mail.key);
      ok = false;
    }
  }
  return ok ? 0 : -1;
}

int UpdateNotifyAdminCenter(void) {
  // Runs only when the program is executable. Its result is ignored, so this always returns 0.
  if (access(kAppNotify, X_OK) == 0)
    korr::updater::RunProgram(
        {kAppNotify, "-c", "KORR.KBV.AdminCenter.Application", "-r", "@administrators"});
  return 0;
}

int UpdateSyslogServicePorts(void) {
  char bsd[32] = {};
  char ietf[32] = {};
  if (KLIBCFileGetSectionValue(kSyslogPorts, "syslog_server", "dst.ports", bsd, sizeof(bsd)) != 0) {
    UPDATE_LOG("failed to get bsd port setting of Annalcourt");
    return -1;
  }
  if (KLIBCFileGetSectionValue(kSyslogPorts, "syslog_server_ietf", "dst.ports", ietf,
                               sizeof(ietf)) != 0) {
    // Merged by an earlier run: the section is gone.
    if (KLIBCErrGet() == KLIBC_ERR_SECTION_NOT_FOUND)
      return 0;
    UPDATE_LOG("failed to get ietf port setting of Annalcourt");
    return -1;
  }
  // Different ports keep both sections. Equal ones, for example "514/udp" in both, are merged into
  // syslog_server.
  if (strcmp(bsd, ietf) != 0)
    return 0;
  if (KLIBCFileSetSectionValue(kSyslogPorts, "syslog_server", "desc",
                               "BSD/IETF log receiving of Annalcourt", kQuotedFormat) != 0) {
    UPDATE_LOG("KLIBCFileSetKeyValue failed");
    return -1;
  }
  // The description is updated before the IETF section is removed. A run that stops between the
  // two finds the section still there and repeats the merge.
  if (KLIBCFileRemoveSection(kSyslogPorts, "syslog_server_ietf") < 0) {
    UPDATE_LOG("failed to remove ietf port setting of Annalcourt");
    return -1;
  }
  return 0;
}

int UpdateVersionBkpServiceConf(void) {
  // Only an existing file is rewritten, and it is replaced whole with the content below.
  if (korr::updater::IsMissing(kVersionBkpPorts))
    return 0;
  constexpr char kContent[] =
      "[versionbkp]\n"
      "title=\"Network Backup to Volume\"\n"
      "title_key=\"firewall:firewall_service_opt_version_bkp\"\n"
      "desc=\"Network Backup to Volume\"\n"
      "desc_key=\"firewall:firewall_service_desc_version_bkp\"\n"
      "dst.ports=\"6281/tcp\"\n"
      "port_forward=\"yes\"\n";
  // Pins the text's length so any edit to it must be checked deliberately.
  static_assert(sizeof(kContent) - 1 == 226);
  if (WriteWholeFile(kVersionBkpPorts, kContent, 0644))
    return 0;
  if (KLIBCErrGet() == KLIBC_ERR_OPEN_FAILED)
    UPDATE_LOG("open version backup sc file %s failed", kVersionBkpPorts);
  else
    UPDATE_LOG("write version backup sc file %s failed", kVersionBkpPorts);
  return -1;
}

int UpdateLogArchiveConf(void) {
  // Short-circuit: if the count conversion fails, the time limit is not attempted.
  if (!ConvertArchiveLimit("arch_count", "arch_count_enable", "10000000") ||
      !ConvertArchiveLimit("arch_time", "arch_time_enable", "2592000"))
    return -1;
  return 0;
}
