// File-service setting updates. Files are edited through the SDK's
// copy-and-rename step and programs run with argument vectors, so a failure
// leaves every file old or new and whole.
#include "update_file_service.h"

#include <korr/conffile.h>
#include <korr/domain.h>
#include <korr/exec.h>
#include <korr/sysinfo.h>
#include <korr/szlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "progress.h"
#include "update_files.h"
#include "update_util.h"

using korr::updater::IsRegularFile;
using korr::updater::RewriteLines;
using korr::updater::RewriteResult;

namespace {

// An SMB password line of a system account: its second field is a decimal
// user id below 1024 (an empty field counts as 0).
bool IsSystemAccountLine(std::string_view line) {
  size_t text = line.find_first_not_of(" \t");
  if (text == std::string_view::npos || line[text] == '\n' || line[text] == '\r' ||
      line[text] == '#')
    return false;
  size_t colon = line.find(':', text);
  if (colon == std::string_view::npos)
    return false;
  std::string field(line.substr(colon + 1));
  char *end = nullptr;
  errno = 0;
  long uid = strtol(field.c_str(), &end, 10);
  return errno == 0 && *end == ':' && uid < 1024;
}

constexpr char kFtpChrootList[] = "/usr/korr/etc/ftpchroot.conf";
constexpr char kFtpChrootRules[] = "/usr/korr/etc/ftpchrootrule.conf";
constexpr char kUserTool[] = "/usr/korr/sbin/korruser";

// The rule line "user:<uid>:/home" from the user tool's report, whose line
// holding "uid" carries the id as its fourth field, in brackets.
bool ChrootRuleOf(const std::string &name, std::string *rule) {
  std::string report;
  if (UpdtRunCapture({kUserTool, "-get", name}, &report, 64 * 1024) != 0)
    return false;
  std::string_view rest(report);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find("uid") == std::string_view::npos)
      continue;
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t", pos)) != std::string_view::npos) {
      size_t stop = line.find_first_of(" \t", pos);
      fields.push_back(line.substr(pos, stop - pos));
      pos = stop;
    }
    if (fields.size() < 4)
      continue;
    std::string_view id = fields[3];
    if (id.size() < 3 || id.front() != '[' || id.back() != ']')
      continue;
    id = id.substr(1, id.size() - 2);
    if (id.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    *rule = "user:" + std::string(id) + ":/home\n";
    return true;
  }
  return false;
}

// Builds the rule file from the chroot list; nothing is written unless every
// listed user was found.
int ConvertFtpChrootList() {
  korr::core::FilePtr list = korr::core::OpenForReading(kFtpChrootList);
  if (!list) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    UPDATE_LOG("Failed to open [%s][0x%04X %s:%d]", kFtpChrootList, UPDATE_ERR_ARGS);
    return -1;
  }
  std::string rules;
  korr::core::LineReader reader(list.get());
  std::string_view line;
  while (reader.Next(&line)) {
    if (line.empty() || line[0] == '#' || line[0] == '\n')
      continue;
    if (line.back() == '\n')
      line.remove_suffix(1);
    std::string rule;
    if (!ChrootRuleOf(std::string(line), &rule)) {
      UPDATE_LOG("Failed to get the uid of ftp chroot user [%.*s]", static_cast<int>(line.size()),
                 line.data());
      return -1;
    }
    rules += rule;
  }
  if (reader.Failed()) {
    UPDATE_LOG("Failed to read [%s] %m", kFtpChrootList);
    return -1;
  }
  if (!rules.empty() && !korr::core::CreateNewFile(kFtpChrootRules, rules, 0644, false, true)) {
    UPDATE_LOG("Failed to write [%s][0x%04X %s:%d]", kFtpChrootRules, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int UpdateSmbpasswdConf(void) {
  constexpr char kSmbpasswd[] = "/usr/korr/etc/private/smbpasswd";
  RewriteResult result = RewriteLines(kSmbpasswd, [](std::string_view line, std::string *out) {
    if (!IsSystemAccountLine(line))
      out->assign(line);
    return true;
  });
  if (result == RewriteResult::kFailed) {
    UPDATE_LOG("write [%s] failed (%m) %d", kSmbpasswd, KLIBCErrGet());
    return -1;
  }
  return 0;
}

extern "C" int UpdateNetatalkConf(void) {
  if (KLIBCExec("/bin/mkdir", "-p", "/etc/netatalk", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to mkdir /etc/netatalk [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  static constexpr const char *kMoves[][2] = {
      {"/usr/korr/etc/afp_signature.conf", "/etc/netatalk/afp_signature.conf"},
      {"/usr/korr/etc/afp_voluuid.conf", "/etc/netatalk/afp_voluuid.conf"},
  };
  for (const auto &move : kMoves) {
    if (IsRegularFile(move[0]) && rename(move[0], move[1]) != 0) {
      UPDATE_LOG("failed to move %s [%m]", move[0]);
      return -1;
    }
  }
  return 0;
}

extern "C" int UpdateSambaTdbRelocate(void) {
  if (KLIBCExec("/bin/mkdir", "-p", "/var/lib/samba", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to mkdir /var/lib/samba [%m][0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  for (const char *name : {"winbindd_idmap.tdb", "account_policy.tdb", "group_mapping.tdb",
                           "registry.tdb", "share_info.tdb"}) {
    for (const char *suffix : {"", ".bkp"}) {
      std::string path = std::string("/var/run/") + name + suffix;
      if (IsRegularFile(path.c_str()) &&
          KLIBCExec("/bin/mv", "-f", path.c_str(), "/var/lib/samba/", nullptr) != 0) {
        KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
        UPDATE_LOG("[%s] already exists. Failed to Relocate.[0x%04X %s:%d]", path.c_str(),
                   UPDATE_ERR_ARGS);
        return -1;
      }
    }
  }
  return 0;
}

extern "C" int UpdateFtpChrootConf(void) {
  int converted = korr::core::Guarded(-1, [] {
    if (IsRegularFile(kFtpChrootList) && !IsRegularFile(kFtpChrootRules))
      return ConvertFtpChrootList();
    return 0;
  });
  if (converted != 0)
    return -1;  // the list stays for the next run
  // Nothing to delete is not a failure: the list is gone after a first run.
  if (KLIBCSysUnlink(kFtpChrootList) != 0 && errno != ENOENT) {
    UPDATE_LOG("Failed to unlink file [%s], error = [%d], [%m]", kFtpChrootList, errno);
    return -1;
  }
  return 0;
}

namespace {

// Sets "max protocol" in smb.conf's [global] section by its own line only
// ("%s = %s \n"): the first key line is replaced and later ones dropped, a
// missing one ends the section (where the section reader ends it); every other line stays byte for
// byte, so a run again after the key was removed by a later row gives the same file. False (error
// recorded) when there is no [global] section or the file cannot be written.
bool SetGlobalMaxProtocol(const char *protocol) {
  constexpr char kSmbConf[] = "/usr/korr/etc/smb.conf";
  const std::string wanted = std::string("max protocol = ") + protocol + " \n";
  bool inGlobal = false;
  bool sawGlobal = false;
  bool written = false;
  const RewriteResult result = RewriteLines(kSmbConf, [&](std::string_view line, std::string *out) {
    const std::string text(line);
    // Any line that begins with "[" ends a section, as the section reader
    // has it; only a header of [global] opens one.
    if (!text.empty() && text[0] == '[') {
      if (inGlobal && !written) {
        out->append(wanted);
        written = true;
      }
      inGlobal = KLIBCFileLineIsSection(text.c_str(), static_cast<int>(text.size())) == 1 &&
                 KLIBCFileMatchSection(text.c_str(), static_cast<int>(text.size()), "global") == 1;
      sawGlobal = sawGlobal || inGlobal;
      out->append(line);
      return true;
    }
    const size_t first = text.find_first_not_of(" \t");
    const bool comment = first != std::string::npos && (text[first] == '#' || text[first] == ';');
    if (inGlobal && !comment && KLIBCFileLineKeyMatch(text.c_str(), "max protocol") == 1) {
      if (!written)
        out->append(wanted);
      written = true;
      return true;
    }
    out->append(line);
    return true;
  });
  if (result == RewriteResult::kFailed)
    return false;
  if (!sawGlobal) {
    KLIBC_ERR(KLIBC_ERR_SECTION_NOT_FOUND);
    return false;
  }
  if (written)
    return true;
  // [global] ends the file: the line goes at its end.
  return KLIBCFileAddLine(kSmbConf, nullptr, wanted.substr(0, wanted.size() - 1).c_str(),
                          KLIBC_FILE_INSERT_AFTER) == 1;
}

}  // namespace

extern "C" int UpdateSmbMaxProtocol(void) {
  char value[1024] = {};
  int read = KLIBCFileGetKeyValue(KORR_INFO_FILE, "enable_smb2", value, sizeof value, 0);
  if (read < 0) {
    UPDATE_LOG("KLIBCFileGetKeyValue %s failed", "enable_smb2");
    return read;
  }
  if (read == 0) {
    UPDATE_LOG("enable_smb2 has already gone, pass");
    return 0;
  }
  const char *protocol = nullptr;
  if (strcmp(value, "yes") == 0 || value[0] == '\0')
    protocol = "SMB2_10";
  else if (strcmp(value, "no") == 0)
    protocol = "NT1";
  if (protocol == nullptr) {
    UPDATE_LOG("Unexpect value for %s: %s", "enable_smb2", value);
    return -1;
  }
  if (!SetGlobalMaxProtocol(protocol)) {
    UPDATE_LOG("Failed to set %s: %s", "max protocol", protocol);
    return -1;
  }
  return 0;
}

extern "C" int UpdateNsswitchConf(void) {
  return KLIBCFileReplaceLine("/etc/nsswitch.conf", "hosts:      files dns",
                              "hosts:      files dns wins", 1) < 0
             ? -1
             : 0;
}

// Drops interfaces that no longer exist from the SMB "register nic" list.
extern "C" int MigrateCheckWinNic(void) {
  KORR_SMB_ADV_CONF conf{};
  if (KORRSMBAdvConfGet(&conf) < 0)
    return -1;
  if (conf.szRegisterNic[0] == '\0')
    return 0;
  std::unique_ptr<KLIBSZLIST, void (*)(KLIBSZLIST *)> list(KLIBCSzListAlloc(1024), KLIBCSzListFree);
  KLIBSZLIST *raw = list.release();
  int split = raw == nullptr ? -1 : KLIBCStrSep(conf.szRegisterNic, ",", &raw);
  list.reset(raw);
  if (split < 0)
    return -1;
  const int before = list->count;
  const int after = KORRWinCheckNic(list.get());
  if (after < 0)
    return -1;
  if (after == before)
    return 0;
  std::string joined;
  for (int i = 0; i < list->count; ++i) {
    const char *name = KLIBCSzListGet(list.get(), i);
    if (name == nullptr)
      continue;
    if (!joined.empty())
      joined += ',';
    joined += name;
  }
  if (joined.size() >= sizeof(conf.szRegisterNic))
    return -1;
  memcpy(conf.szRegisterNic, joined.c_str(), joined.size() + 1);
  return KORRSMBAdvConfSet(conf, KORR_SMB_ADV_DOMAIN) < 0 ? -1 : 0;
}
