// The SNMP agent settings in the configuration backup: the switch, the
// v1/v2c read-only community, one SNMPv3 user and the system name, location
// and contact, read from and written to the agent's configuration file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/service/confbkp_snmp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"

namespace {

constexpr char kSource[] = "service/snmp";
// Buffer size for reading the agent file and in SnmpConfLineWrite, the source of the 1023 widths
// in the createuser sscanf, and the limit in StoredTextsValid, where a text must be under 1024
// bytes.
constexpr size_t kLineSize = 1024;
// The local community line written first into every file made here and skipped when reading, so it
// is never exported as the stored community.
const std::string kLocalLine =
    std::string("rocommunity ") + KORR_SNMP_LOCAL_COMMUNITY + " localhost";

// A row key paired with a pointer to its string member; kSnmpTexts drives query, destroy and
// export, while StoredTextsValid and TemporaryWrite keep their own lists.
struct SnmpTextField {
  const char *key;
  char *ConfbkpSnmpInfo::*field;
};

// The string rows in store order.
constexpr SnmpTextField kSnmpTexts[] = {
    {"SNMP_V1V2cRocommunity", &ConfbkpSnmpInfo::V1V2cRocommunity},
    {"SNMP_V3Account", &ConfbkpSnmpInfo::V3Account},
    {"SNMP_V3Password", &ConfbkpSnmpInfo::V3Password},
    {"SNMP_Nname", &ConfbkpSnmpInfo::Nname},
    {"SNMP_Location", &ConfbkpSnmpInfo::Location},
    {"SNMP_Contact", &ConfbkpSnmpInfo::Contact},
};

// The field must be null or own a malloc'd string: it is freed and replaced by a copy of value;
// false only when strdup fails, which leaves the field null.
bool CopySet(char **field, const char *value) {
  free(*field);
  *field = strdup(value);
  return *field != nullptr;
}

struct FileCloser {
  // unique_ptr never calls its deleter on null, so fclose only ever sees an opened file; its
  // result is not checked.
  void operator()(FILE *file) const { fclose(file); }
};

// Each line is cut at its first newline; a line longer than the buffer is read by fgets in pieces,
// each parsed as its own line. A later line for the same key replaces the earlier value, and keys
// not handled here, such as rocommunity6 and rouser, are ignored.
int SnmpConfReadFile(FILE *file, ConfbkpSnmpInfo *pInfo) {
  char line[kLineSize];
  while (fgets(line, sizeof line, file) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (kLocalLine == line) {
      continue;
    }
    // Account and password are the tokens after createuser and after MD5; a line that does not
    // give both leaves the fields as they are, and -1 comes only when both were scanned and a copy
    // fails.
    if (strncmp(line, "createuser", 10) == 0) {
      char account[kLineSize] = "";
      char password[kLineSize] = "";
      if (sscanf(line, "createuser %1023s MD5 %1023s\n", account, password) == 2 &&
          (!CopySet(&pInfo->V3Account, account) || !CopySet(&pInfo->V3Password, password))) {
        return -1;
      }
      continue;
    }
    // Lines without a space, empty ones included, are skipped. The key is the text before the
    // first space and the value everything after it, so the line sysName nas one sets Nname to nas
    // one.
    char *space = strchr(line, ' ');
    if (space == nullptr) {
      continue;
    }
    *space = '\0';
    const char *value = space + 1;
    char **field = nullptr;
    if (strcmp(line, "rocommunity") == 0) {
      field = &pInfo->V1V2cRocommunity;
    } else if (strcmp(line, "sysName") == 0) {
      field = &pInfo->Nname;
    } else if (strcmp(line, "sysLocation") == 0) {
      field = &pInfo->Location;
    } else if (strcmp(line, "sysContact") == 0) {
      field = &pInfo->Contact;
    }
    if (field != nullptr && !CopySet(field, value)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int KORRConfbkpSNMPQuery(_tag_korr_confbkp *pConfBkp, ConfbkpSnmpInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Any strings pInfo held before are dropped, not freed; on failure the caller still releases
  // what was filled with KORRConfbkpSNMPDestory.
  memset(pInfo, 0, sizeof *pInfo);
  // A bad row's value may be the password: it is never logged.
  return ConfBkpForEachKeyRow(
      pConfBkp, kConfBkpConfigTable, "SNMP_", {.szSource = kSource, .szValueMask = "********"},
      [pInfo](const char *key, const char *value) {
        // strtol without an end check: a value that is not a number gives 0.
        if (strcmp(key, "SNMP_isEnableSNMP") == 0) {
          pInfo->isEnableSNMP = static_cast<int32_t>(strtol(value, nullptr, 10));
          return true;
        }
        bool ok = true;
        // A key that matches no entry is accepted and ignored; false comes only from a failed
        // copy.
        for (const SnmpTextField &each : kSnmpTexts) {
          if (strcmp(key, each.key) == 0 && !CopySet(&(pInfo->*each.field), value)) {
            ok = false;
          }
        }
        return ok;
      });
}

// Frees all six strings and sets them to null, so a second call frees nothing; isEnableSNMP is
// left as it is.
int KORRConfbkpSNMPDestory(ConfbkpSnmpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter!", kSource, __LINE__);
    return -1;
  }
  for (const SnmpTextField &each : kSnmpTexts) {
    free(pInfo->*each.field);
    pInfo->*each.field = nullptr;
  }
  return 0;
}

// runsnmpd=yes in /etc/korrinfo.conf selects the live agent file, anything else the backup copy
// that import leaves by renaming; a missing backup gives only the community public. Only a live
// file that cannot be opened frees the strings here; a failed parse leaves them for the caller.
int SnmpConfRead(ConfbkpSnmpInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Only a result of 1 counts as enabled; any other result, an error included, takes the disabled
  // path.
  if (KLIBCFileCheckKeyValue("/etc/korrinfo.conf", "runsnmpd", "yes", 0) == 1) {
    pInfo->isEnableSNMP = 1;
    std::unique_ptr<FILE, FileCloser> file(fopen(KORR_SNMPD_CONF, "re"));
    if (!file) {
      confbkp_message(0, "%s:%d Fail to get szSNMPEnabled error!", kSource, __LINE__);
      if (KORRConfbkpSNMPDestory(pInfo) != 0) {
        confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
      }
      return -1;
    }
    return SnmpConfReadFile(file.get(), pInfo);
  }
  pInfo->isEnableSNMP = 0;
  std::unique_ptr<FILE, FileCloser> file(fopen(KORR_SNMPD_CONF_BAK, "re"));
  if (!file) {
    return CopySet(&pInfo->V1V2cRocommunity, "public") ? 0 : -1;
  }
  return SnmpConfReadFile(file.get(), pInfo);
}

// Reads the settings, pushes the enable row and then each non-null string in kSnmpTexts order, and
// runs all pushes in one SQLCmdListExec. Example: a disabled agent with no backup file gives two
// rows, SNMP_isEnableSNMP 0 and SNMP_V1V2cRocommunity public.
int KORRConfbkpSNMPExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  ConfbkpSnmpInfo info{};
  int ret = 0;
  if (SnmpConfRead(&info) != 0) {
    confbkp_message(0, "%s:%d Cannot set the ConfSnmp.", kSource, __LINE__);
    ret = -1;
  } else {
    bool pushed = SQLCmdListPush(pList, "insert into %q values('%q','%d')", kConfBkpConfigTable,
                                 "SNMP_isEnableSNMP", info.isEnableSNMP) != nullptr;
    for (const SnmpTextField &each : kSnmpTexts) {
      // After one failed push no more are tried; a null string gets no row, so query later leaves
      // that field null.
      if (pushed && info.*each.field != nullptr) {
        pushed = SQLCmdListPush(pList, "insert into %q values('%q','%q')", kConfBkpConfigTable,
                                each.key, info.*each.field) != nullptr;
      }
    }
    if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
      confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
      ret = -1;
    }
  }
  SQLCmdListFree(pList);
  // Runs on every path once the list was allocated, also when reading failed part way.
  if (KORRConfbkpSNMPDestory(&info) != 0) {
    confbkp_message(0, "%s:%d Fail to release resource", kSource, __LINE__);
  }
  return ret;
}

// The value is cut to 1023 characters by snprintf and passed through KLIBCStrTrimSpace, then the
// key, one space and the result are written as one line.
int SnmpConfLineWrite(FILE *pFile, const char *szKey, const char *szValue) {
  if (pFile == nullptr || szKey == nullptr || szValue == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char value[kLineSize];
  snprintf(value, sizeof value, "%s", szValue);
  char trimmed[kLineSize] = "";
  KLIBCStrTrimSpace(value, trimmed);
  if (fprintf(pFile, "%s %s\n", szKey, trimmed) < 0) {
    confbkp_message(0, "%s:%d Failed to save info to snmpd.conf", kSource, __LINE__);
    return -1;
  }
  return 0;
}

namespace {

// Each stored text becomes one line of the agent's file: one that would end
// its line early or not fit is refused with its step's failure line, before
// any file is touched.
bool StoredTextsValid(const ConfbkpSnmpInfo &info) {
  // Texts are checked unquoted: quotes and backslashes pass, but 1024 bytes or more, a control
  // character or DEL refuses the text. Example: a community of pub, a newline and rocommunity x is
  // refused, so it cannot add a second line.
  struct Check {
    const char *text;
    const char *line;
  };
  const Check checks[] = {
      {info.V1V2cRocommunity, "%s:%d Failed to Cannot write rocommunity!"},
      {info.V3Account, "%s:%d Failed to Cannot write the create user"},
      {info.V3Password, "%s:%d Failed to Cannot write the create user"},
      {info.Nname, "%s:%d Failed to Cannot write sysName!"},
      {info.Contact, "%s:%d Failed to Cannot write sysContact!"},
      {info.Location, "%s:%d Failed to Cannot write szLocation!"},
  };
  for (const Check &each : checks) {
    // A null text writes no line and is not checked; the first refused text ends the check.
    if (each.text != nullptr && !ConfBkpServiceTextValid(each.text, kLineSize, 0)) {
      confbkp_message(0, each.line, kSource, __LINE__);
      return false;
    }
  }
  return true;
}

// Truncates the file and writes only the local community line; used on the live file when the
// stored agent is off.
bool LocalOnlyWrite(const char *path) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "we"));
  if (!file) {
    confbkp_message(0, "%s:%d Failed to Cannot open SNMPCONF!", kSource, __LINE__);
    return false;
  }
  // fflush is checked so a buffered write error shows before FileCloser closes the file.
  if (fprintf(file.get(), "%s\n", kLocalLine.c_str()) < 0 || fflush(file.get()) != 0) {
    confbkp_message(0, "%s:%d Failed to Cannot write SNMPCONF!", kSource, __LINE__);
    return false;
  }
  return true;
}

bool TemporaryWrite(const ConfbkpSnmpInfo &info) {
  // The whole stored configuration goes into the temporary file: the local line, both community
  // lines, the SNMPv3 user and the system lines.
  std::unique_ptr<FILE, FileCloser> file(fopen(KORR_SNMPD_CONF_TMP, "we"));
  if (!file) {
    confbkp_message(0, "%s:%d Failed to Cannot open SNMPCONF!", kSource, __LINE__);
    return false;
  }
  if (fprintf(file.get(), "%s\n", kLocalLine.c_str()) < 0) {
    confbkp_message(0, "%s:%d Failed to Cannot write SNMPCONF!", kSource, __LINE__);
    return false;
  }
  if (info.V1V2cRocommunity != nullptr) {
    if (SnmpConfLineWrite(file.get(), "rocommunity", info.V1V2cRocommunity) != 0) {
      confbkp_message(0, "%s:%d Failed to Cannot write rocommunity!", kSource, __LINE__);
      return false;
    }
    if (SnmpConfLineWrite(file.get(), "rocommunity6", info.V1V2cRocommunity) != 0) {
      confbkp_message(0, "%s:%d Failed to Cannot write rocommunity6", kSource, __LINE__);
      return false;
    }
  }
  // The user lines are written only when both account and password are stored.
  if (info.V3Account != nullptr && info.V3Password != nullptr) {
    // SnmpConfReadFile reads these with %s, which stops at a space, so an account or password with
    // a space would not read back whole; such a pair is refused.
    if (strchr(info.V3Account, ' ') != nullptr || strchr(info.V3Password, ' ') != nullptr) {
      confbkp_message(0, "%s:%d Failed to Cannot write conf", kSource, __LINE__);
      return false;
    }
    if (fprintf(file.get(), "createuser %s MD5 %s\n", info.V3Account, info.V3Password) < 0) {
      confbkp_message(0, "%s:%d Failed to Cannot write the create user", kSource, __LINE__);
      return false;
    }
    if (fprintf(file.get(), "rouser %s\n", info.V3Account) < 0) {
      confbkp_message(0, "%s:%d Failed to Cannot write the rouser", kSource, __LINE__);
      return false;
    }
  }
  // A null value writes no line for that key.
  const std::pair<const char *, const char *> lines[] = {
      {"sysName", info.Nname}, {"sysContact", info.Contact}, {"sysLocation", info.Location}};
  const char *failures[] = {"%s:%d Failed to Cannot write sysName!",
                            "%s:%d Failed to Cannot write sysContact!",
                            "%s:%d Failed to Cannot write szLocation!"};
  for (size_t i = 0; i < 3; ++i) {
    if (lines[i].second != nullptr &&
        SnmpConfLineWrite(file.get(), lines[i].first, lines[i].second) != 0) {
      confbkp_message(0, failures[i], kSource, __LINE__);
      return false;
    }
  }
  if (fflush(file.get()) != 0) {
    confbkp_message(0, "%s:%d Failed to Cannot write SNMPCONF!", kSource, __LINE__);
    return false;
  }
  return true;
}

// Order: check every text, set runsnmpd, then write the files under the exclusive SNMP lock, which
// is released before the copy; runsnmpd stays set if a later step fails.
int SNMPImportSteps(const ConfbkpSnmpInfo &info) {
  if (!StoredTextsValid(info)) {
    return -1;
  }
  if (KLIBCINFOSetKeyValue("runsnmpd", info.isEnableSNMP != 0 ? "yes" : "no") < 0) {
    confbkp_message(0, "%s:%d Failed to set korrinfo for snmpd!", kSource, __LINE__);
    return -1;
  }
  if (KLIBCFileLock(KLIBC_LOCK_SNMP | KLIBC_LOCK_EXCLUSIVE, 5) != 0) {
    confbkp_message(0, "%s:%d Failed to Cannot lock snmp!", kSource, __LINE__);
    return -1;
  }
  // When the agent is on, LocalOnlyWrite is skipped; when it fails, the temporary file is not
  // written.
  bool written =
      (info.isEnableSNMP != 0 || LocalOnlyWrite(KORR_SNMPD_CONF)) && TemporaryWrite(info);
  // Released on both outcomes once the lock was taken.
  KLIBCFileUnlock(KLIBC_LOCK_SNMP);
  if (!written) {
    return -1;
  }
  // Only an enabled agent gets the full file as its live file; a disabled one keeps the local-only
  // file.
  if (info.isEnableSNMP != 0 &&
      KLIBCExec("/bin/cp", "-f", KORR_SNMPD_CONF_TMP, KORR_SNMPD_CONF, nullptr) != 0) {
    confbkp_message(0, "%s:%d Failed to Cannnot copy the snmpdconf!", kSource, __LINE__);
    return -1;
  }
  // Renaming the temporary file to the backup leaves no temporary file on success, and gives
  // SnmpConfRead the full settings of a disabled agent at the next export.
  if (rename(KORR_SNMPD_CONF_TMP, KORR_SNMPD_CONF_BAK) != 0) {
    confbkp_message(0, "%s:%d Failed to Cannnot link the snmpdconf!", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// Query and destroy go to ConfBkpServiceImport with the log line for a failed release; the lambda
// runs the import steps on the queried settings.
int KORRConfbkpSNMPImport(_tag_korr_confbkp *pConfBkp) {
  return ConfBkpServiceImport(pConfBkp, kSource, KORRConfbkpSNMPQuery, "KORRConfbkpSNMPQuery",
                              KORRConfbkpSNMPDestory, "%s:%d release resource fail!",
                              [&](const ConfbkpSnmpInfo &info) { return SNMPImportSteps(info); });
}
