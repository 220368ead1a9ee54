// The Windows file service in the configuration backup: whether it runs,
// the WINS server, the highest SMB protocol, opportunistic locks, the local
// master browser role, the transfer log and the advanced SMB options, as
// the "CIFS_" rows of the settings table.
//
// The import is a chain of independent steps: each compares the stored
// value with the live one, writes only what differs, logs its own failure
// and lets the next step run. The family fails when any step failed, so a
// restore lists the service among the failed ones.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/service.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/user.h"
#include "platform/account.h"
#include "platform/mresult.h"
#include "platform/wins.h"

namespace {

constexpr char kSource[] = "service/cifs";
// Buffer size for each live value the export reads.
constexpr int kExportBuf = 128;
// Buffer size for each live value the import compares against a stored one.
constexpr int kImportBuf = 64;

// A flag key of the settings table and the record field it fills.
struct CifsIntKey {
  const char *key;
  // A pointer to member, so one loop over kIntKeys can fill any flag of a ConfbkpCifsInfo.
  int32_t ConfbkpCifsInfo::*field;
};
struct CifsAdvKey {
  const char *key;
  // The same for a field of the advanced options, which is reached through AdvConf.
  int KORR_SMB_ADV_CONF::*field;
};

// Keys whose value is stored as a decimal number. The query parses each with strtol, so a value
// that is not a number reads as 0.
constexpr CifsIntKey kIntKeys[] = {
    {"CIFS_Enable_Win_File_Service", &ConfbkpCifsInfo::Enable_Win_File_Service},
    {"CIFS_Optimize_DB", &ConfbkpCifsInfo::Optimize_DB},
    {"CIFS_Enable_Local_Master_Browser", &ConfbkpCifsInfo::Enable_Local_Master_Browser},
    {"CIFS_Enable_Transfer_Log", &ConfbkpCifsInfo::Enable_Transfer_Log},
};
// The advanced-option keys with numeric values. CIFS_Vetofiles holds text and is handled outside
// this table.
constexpr CifsAdvKey kAdvKeys[] = {
    {"CIFS_Symlinks", &KORR_SMB_ADV_CONF::blFollowSymlinks},
    {"CIFS_Widelinks", &KORR_SMB_ADV_CONF::blWideLinks},
    {"CIFS_Msdfs", &KORR_SMB_ADV_CONF::blMsdfsRoot},
    {"CIFS_Enable_Vetofiles", &KORR_SMB_ADV_CONF::blEnableVetoFiles},
    {"CIFS_Level", &KORR_SMB_ADV_CONF::logLevel},
    {"CIFS_DIR_Sort", &KORR_SMB_ADV_CONF::blSortedDirectories},
    {"CIFS_Reset_On_Zero_Vc", &KORR_SMB_ADV_CONF::blResetOnZeroVC},
    {"CIFS_UnixMask", &KORR_SMB_ADV_CONF::blDefaultMasks},
    {"CIFS_Disable_Shadow_Copy", &KORR_SMB_ADV_CONF::blDisableShadowCopy},
};

// Reads a key of a key="value" file into a zeroed buffer; a missing key
// reads as "".
bool ReadKey(const char *file, const char *key, char *buf, int size) {
  // Zeroing first leaves the buffer a terminated string even when the read fails or writes
  // nothing.
  memset(buf, 0, size);
  return KLIBCFileGetKeyValue(file, key, buf, size, 0) >= 0;
}

bool IsYes(const char *value) {
  // The compare is case-sensitive: only lower-case "yes" is on, and "YES", "no" or "" read as off.
  return strcmp(value, "yes") == 0;
}

void CifsLogEvent(unsigned long event, const char *arg) {
  // Writes one event-log entry with a single argument; every event of this file goes through it.
  KORRLogSet1(2, 1, event, arg, "", "", "");
}

// ---- restore steps -------------------------------------------------------------

// True when the service's runtime layer holds its pause switch: a switch
// turned on writes it after the start switch, so an on service without it
// was switched by a run cut off in between.
bool PauseSwitchWritten(const char *szService) {
  // json_object_put accepts NULL, so the release below needs no check.
  json_object *runtime = KLIBServicecfgTypeObjectGet(szService, KLIB_SERVICECFG_LAYER_RUNTIME);
  // Only the presence of the "pause" key counts; its value is not read.
  const bool written = runtime != nullptr && json_object_object_get_ex(runtime, "pause", nullptr);
  json_object_put(runtime);
  return written;
}

// Writes the start switch only when needed, as 1 for on and 2 for off.
int CIFSWindowsFileServiceRestore(const ConfbkpCifsInfo &info) {
  int live = KLIBServiceIsEnabled("samba");
  // Nothing is written when live and stored agree, unless the service is on without a pause
  // switch. For example, stored 1, live 1 and no "pause" key writes 1 again.
  if (live == (info.Enable_Win_File_Service != 0 ? 1 : 0) &&
      (live != 1 || PauseSwitchWritten("samba"))) {
    return 0;
  }
  if (KLIBServicecfgRunKeySet("samba", info.Enable_Win_File_Service != 0 ? 1 : 2) < 0) {
    confbkp_message(0, "%s:%d Failed to save runsamba info to korrinfo.conf.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int CIFSWinsServerRestore(const ConfbkpCifsInfo &info) {
  // A null server means the store had no CIFS_WinsServer row, or strdup failed in the query.
  if (info.WinsServer == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char live[kImportBuf] = {};
  if (KORRWinsGet(live, sizeof live) != 0) {
    confbkp_message(0, "%s:%d Failed to get wins server.", kSource, __LINE__);
    return -1;
  }
  // Equal strings, both empty included, write and log nothing.
  if (strcmp(live, info.WinsServer) == 0) {
    return 0;
  }
  // The server becomes a line of smb.conf.
  if (!ConfBkpServiceTextValid(info.WinsServer, kImportBuf, 0) ||
      KORRWinsSet(info.WinsServer) != 0) {
    confbkp_message(0, "%s:%d Failed to set wins server.", kSource, __LINE__);
    return -1;
  }
  // An empty stored server clears the setting and logs its event with an empty argument.
  if (info.WinsServer[0] == '\0') {
    CifsLogEvent(0x11800501, "");
    return 0;
  }
  char wins[kImportBuf] = {};
  // The return value is ignored: an unreadable key leaves wins as "", which picks the non-DHCP
  // event.
  ReadKey(kConfBkpUnitInfoFile, "wins", wins, sizeof wins);
  // The event depends on whether the unit's "wins" key says dhcp, compared without regard to case.
  CifsLogEvent(strcasecmp(wins, "dhcp") == 0 ? 0x11800502 : 0x11800503, info.WinsServer);
  return 0;
}

int CIFSSMB2AndLargeMTURestore(const ConfbkpCifsInfo &info) {
  // The query fills Max_Protocol from CIFS_Max_Protocol or CIFS_SMB2, so an empty field means the
  // store held neither row.
  if (info.Max_Protocol[0] == '\0') {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char live[kImportBuf] = {};
  if (KLIBCFileGetSectionValue(KORR_SMB_CONF, "global", "max protocol", live, sizeof live) != 0) {
    // A missing "max protocol" line counts as NT1, the same default the export uses. A stored NT1
    // then matches and writes nothing.
    snprintf(live, sizeof live, "%s", "NT1");
  }
  if (strcmp(live, info.Max_Protocol) == 0) {
    return 0;
  }
  // The text is checked against the field's full size before it is written in the "%s = %s" form.
  if (!ConfBkpServiceTextValid(info.Max_Protocol, sizeof info.Max_Protocol, 0) ||
      KLIBCFileSetSectionValue(KORR_SMB_CONF, "global", "max protocol", info.Max_Protocol,
                               "%s = %s \n") != 0) {
    confbkp_message(0, "%s:%d Failed to save max protocol info to smb.conf.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// A yes/no key of korrinfo.conf set to the stored flag when it differs;
// the event names what changed.
int InfoFlagRestore(const char *key, int stored, const char *eventArg, const char *getFailure,
                    const char *setFailure) {
  // getFailure and setFailure are log formats that take kSource and __LINE__.
  char live[kImportBuf] = {};
  if (!ReadKey(kConfBkpUnitInfoFile, key, live, sizeof live)) {
    confbkp_message(0, getFailure, kSource, __LINE__);
    return -1;
  }
  // The values are compared as booleans. Stored 5 against live "yes" matches and writes nothing;
  // stored 0 against live "YES" also matches, since "YES" reads as off.
  if ((IsYes(live) ? 1 : 0) == (stored != 0 ? 1 : 0)) {
    return 0;
  }
  if (KLIBCINFOSetKeyValue(key, stored != 0 ? "yes" : "no") != 0) {
    confbkp_message(0, setFailure, kSource, __LINE__);
    return -1;
  }
  // The event goes out only after a successful write; eventArg tells the features apart.
  CifsLogEvent(stored != 0 ? 0x11800508 : 0x11800509, eventArg);
  return 0;
}

int CIFSOptimizeDBRestore(const ConfbkpCifsInfo &info) {
  // Optimize_DB is written to oplock_disabled as it stands: stored 1 writes "yes".
  return InfoFlagRestore("oplock_disabled", info.Optimize_DB, "cifs_oplock",
                         "%s:%d Failed to optimize cifs db info.",
                         "%s:%d Failed to set oplock info.");
}

int CIFSTransferLogRestore(const ConfbkpCifsInfo &info) {
  return InfoFlagRestore("smbxferlog", info.Enable_Transfer_Log, "Enable SMB Log",
                         "%s:%d Failed to get enable smb transfer log info.",
                         "%s:%d Failed to set SMB Log info.");
}

// Deleters, so that unique_ptr releases the result and the user record through the library's own
// free functions on every return.
struct ResultFree {
  void operator()(KLIBCMRESULT *result) const { KLIBCMResultFree(result); }
};
struct UserFree {
  void operator()(KORRUSER *user) const { KORRUserFree(user); }
};

// The guest account usable without a password, as the local master browser
// role needs it.
int GuestOpen() {
  // Freed on every return; only its address goes to KORRUserSet.
  std::unique_ptr<KLIBCMRESULT, ResultFree> result(KLIBCMResultAlloc());
  if (result == nullptr) {
    return -1;
  }
  KORRUSER *raw = nullptr;
  // The record is freed on this path as well, in case the call filled it before failing.
  if (KORRUserGet("guest", &raw) != 0 || raw == nullptr) {
    KORRUserFree(raw);
    confbkp_message(0, "%s:%d Failed to get GUEST info.", kSource, __LINE__);
    return -1;
  }
  std::unique_ptr<KORRUSER, UserFree> guest(raw);
  // KORRUserSet takes an array of names; here it holds one entry, the guest's own name, with a
  // count of 1.
  std::unique_ptr<const char *[]> names(new (std::nothrow) const char *[1]);
  if (names == nullptr) {
    confbkp_message(0, "%s:%d out of memory!", kSource, __LINE__);
    return -1;
  }
  names[0] = guest->szName;
  char empty[] = "";
  char *stored = guest->szPasswd;
  // The empty stack string stands in as the password for the write only.
  guest->szPasswd = empty;
  // -1 is the value GuestIsOpen checks for.
  guest->expire = -1;
  KLIBCMRESULT *pResult = result.get();
  // Any records not written count as a failure.
  int set = KORRUserSet(names.get(), guest.get(), 1, &pResult);
  // The stored pointer is put back on both outcomes before guest is freed, so UserFree frees the
  // library's string and never the stack array.
  guest->szPasswd = stored;
  if (set != 0) {
    confbkp_message(0, "%s:%d Failed to set GUEST account!", kSource, __LINE__);
    return -1;
  }
  // Both events are logged only after a successful write.
  CifsLogEvent(0x11800E0A, "guest");
  CifsLogEvent(0x11800E03, "guest");
  return 0;
}

// The guest account as GuestOpen leaves it: without an expiry.
bool GuestIsOpen() {
  KORRUSER *raw = nullptr;
  if (KORRUserGet("guest", &raw) != 0 || raw == nullptr) {
    KORRUserFree(raw);
    return false;
  }
  std::unique_ptr<KORRUSER, UserFree> guest(raw);
  // Only the expiry is checked, so a password set after GuestOpen still reads as open.
  return guest->expire == -1;
}

int CIFSLocalMasterBrowserRestore(const ConfbkpCifsInfo &info) {
  char live[kImportBuf] = {};
  // smb.conf is read with the key="value" reader; a missing key reads as "", which counts as off.
  if (!ReadKey(KORR_SMB_CONF, "local master", live, sizeof live)) {
    confbkp_message(0, "%s:%d Failed to get samba local master browser info.", kSource, __LINE__);
    return -1;
  }
  int on = info.Enable_Local_Master_Browser != 0 ? 1 : 0;
  if ((IsYes(live) ? 1 : 0) != on) {
    if (KORRWinsSetSectionKey("global", "local master", on ? "yes" : "no") < 0) {
      confbkp_message(0, "%s:%d Failed to save info to smb.conf.", kSource, __LINE__);
      return -1;
    }
    CifsLogEvent(on ? 0x11800508 : 0x11800509, "Local Master Browser");
    // Turning the role off leaves the guest account untouched. Turning it on opens the account
    // only after the role is written.
    return on ? GuestOpen() : 0;
  }
  // The role and the open guest account are two writes: a run cut off
  // between them left the role on and the guest account as it was.
  return on && !GuestIsOpen() ? GuestOpen() : 0;
}

// The live options are not compared: the stored set is written on every import. A failure here is
// logged only by the caller.
int CIFSAdvOptRestore(const ConfbkpCifsInfo &info) {
  // The veto list becomes a line of the SMB settings.
  if (!ConfBkpServiceTextValid(info.AdvConf.szVetoFiles, sizeof info.AdvConf.szVetoFiles, 0) ||
      KORRSMBAdvConfSet(info.AdvConf, KORR_SMB_ADV_BASIC) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

// Fills pInfo from the rows whose key matches "CIFS_%" and skips keys it does not know. WinsServer
// is allocated here, so the caller frees it with KORRConfbkpCIFSDestory, also when this call
// fails.
int KORRConfbkpCIFSQuery(_tag_korr_confbkp *pConfBkp, ConfbkpCifsInfo *pInfo) {
  if (pConfBkp == nullptr || pInfo == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char *szCmd =
      SQLCmdAlloc("SELECT * FROM '%q' where key like '%q';", kConfBkpConfigTable, "CIFS_%");
  ConfBkpDBResultSet result{};
  if (szCmd == nullptr || ConfBkpDBQuery(pConfBkp, szCmd, &result) != 0) {
    confbkp_message(0, "%s:%d Failed to query database, SQL command=[%s].", kSource, __LINE__,
                    szCmd != nullptr ? szCmd : "");
    SQLCmdFree(szCmd);
    ConfBkpDBResultFree(result.table);
    return -1;
  }
  // Frees a WinsServer left by an earlier fill before the memset would lose its pointer. pInfo
  // must therefore come in zeroed or filled by this function.
  KORRConfbkpCIFSDestory(pInfo);
  memset(pInfo, 0, sizeof *pInfo);
  bool haveMaxProtocol = false;
  int ret = 0;
  // The first row without a key or value ends the loop with -1; fields read before it stay filled.
  for (int row = 1; row <= result.nRow && ret == 0; ++row) {
    const char *key = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "key");
    const char *value = ConfBkpDBGetValue(result.table, result.nRow, result.nColumn, row, "value");
    if (key == nullptr || value == nullptr) {
      confbkp_message(0, "%s:%d  Failed to get cifs config info from import DB ", kSource,
                      __LINE__);
      ret = -1;
      break;
    }
    for (const CifsIntKey &entry : kIntKeys) {
      if (strcmp(key, entry.key) == 0) {
        pInfo->*entry.field = static_cast<int32_t>(strtol(value, nullptr, 10));
      }
    }
    for (const CifsAdvKey &entry : kAdvKeys) {
      if (strcmp(key, entry.key) == 0) {
        pInfo->AdvConf.*entry.field = static_cast<int>(strtol(value, nullptr, 10));
      }
    }
    if (strcmp(key, "CIFS_WinsServer") == 0) {
      // A repeated key keeps its last value. A null from strdup is rejected later by the WINS
      // step.
      free(pInfo->WinsServer);
      pInfo->WinsServer = strdup(value);
    } else if (strcmp(key, "CIFS_Vetofiles") == 0) {
      // snprintf cuts the text to the field's size and always terminates it.
      snprintf(pInfo->AdvConf.szVetoFiles, sizeof pInfo->AdvConf.szVetoFiles, "%s", value);
    } else if (strcmp(key, "CIFS_Max_Protocol") == 0) {
      snprintf(pInfo->Max_Protocol, sizeof pInfo->Max_Protocol, "%s", value);
      // CIFS_Max_Protocol wins over CIFS_SMB2 in either order: a CIFS_SMB2 row read after it is
      // ignored, and one read before it is overwritten.
      haveMaxProtocol = true;
    } else if (strcmp(key, "CIFS_SMB2") == 0 && !haveMaxProtocol) {
      snprintf(pInfo->Max_Protocol, sizeof pInfo->Max_Protocol, "%s",
               strtol(value, nullptr, 10) != 0 ? "SMB2_10" : "NT1");
    }
  }
  SQLCmdFree(szCmd);
  ConfBkpDBResultFree(result.table);
  return ret;
}

int KORRConfbkpCIFSDestory(ConfbkpCifsInfo *pInfo) {
  if (pInfo == nullptr) {
    confbkp_message(0, "%s:%d Input bad parameter!", kSource, __LINE__);
    return -1;
  }
  free(pInfo->WinsServer);
  // Nulled, so a second call frees nothing; callers call this on both the failure and the success
  // path.
  pInfo->WinsServer = nullptr;
  return 0;
}

namespace {

// Fills a record from the live system, using the same fields the query fills from the store.
// WinsServer is allocated here and left for the caller to free, on failure too.
int CIFSReadLive(ConfbkpCifsInfo *pInfo) {
  pInfo->Enable_Win_File_Service = KLIBServiceIsEnabled("samba");
  char buf[kExportBuf] = {};
  if (KORRWinsGet(buf, kExportBuf) != 0) {
    confbkp_message(0, "%s:%d Failed to get wins server", kSource, __LINE__);
    return -1;
  }
  pInfo->WinsServer = strdup(buf);
  if (pInfo->WinsServer == nullptr) {
    return -1;
  }
  // buf is reused for every read: it is cleared here before the protocol read, and ReadKey clears
  // it before each later read.
  memset(buf, 0, sizeof buf);
  if (KLIBCFileGetSectionValue(KORR_SMB_CONF, "global", "max protocol", buf, kExportBuf) != 0) {
    snprintf(buf, sizeof buf, "%s", "NT1");
  }
  // Cut to the record's field, as the stored protocol is.
  size_t length = strnlen(buf, sizeof pInfo->Max_Protocol - 1);
  // The length is at most the field size minus one, which leaves room for the terminator written
  // next.
  memcpy(pInfo->Max_Protocol, buf, length);
  pInfo->Max_Protocol[length] = '\0';
  if (!ReadKey(kConfBkpUnitInfoFile, "oplock_disabled", buf, kExportBuf)) {
    confbkp_message(0, "%s:%d Failed to optimize cifs db info.", kSource, __LINE__);
    return -1;
  }
  pInfo->Optimize_DB = IsYes(buf) ? 1 : 0;
  if (!ReadKey(KORR_SMB_CONF, "local master", buf, kExportBuf)) {
    confbkp_message(0, "%s:%d Failed to get samba local master browser info.", kSource, __LINE__);
    return -1;
  }
  pInfo->Enable_Local_Master_Browser = IsYes(buf) ? 1 : 0;
  if (!ReadKey(kConfBkpUnitInfoFile, "smbxferlog", buf, kExportBuf)) {
    confbkp_message(0, "%s:%d Failed to get enable smb transfer log info.", kSource, __LINE__);
    return -1;
  }
  pInfo->Enable_Transfer_Log = IsYes(buf) ? 1 : 0;
  if (KORRSMBAdvConfGet(&pInfo->AdvConf) < 0) {
    confbkp_message(0, "%s:%d Failed to get samba advance info.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

bool PushNumber(SQLCmdList *pList, const char *key, int value) {
  // %q quotes the key as an SQL string literal; the number is formatted with %d inside quotes.
  return SQLCmdListPush(pList, "insert into %s values('%q','%d')", kConfBkpConfigTable, key,
                        value) != nullptr;
}

bool PushText(SQLCmdList *pList, const char *key, const char *value) {
  return SQLCmdListPush(pList, "insert into %s values('%q','%q')", kConfBkpConfigTable, key,
                        value) != nullptr;
}

// Adds one insert per key. The && chain stops at the first push that fails, so no rows after it
// are added.
bool CIFSPushRows(SQLCmdList *pList, const ConfbkpCifsInfo &info) {
  const KORR_SMB_ADV_CONF &adv = info.AdvConf;
  // The veto list goes in quoted, so a quote in it cannot end the statement.
  bool ok =
      PushNumber(pList, "CIFS_Enable_Win_File_Service", info.Enable_Win_File_Service) &&
      PushText(pList, "CIFS_WinsServer", info.WinsServer) &&
      PushNumber(pList, "CIFS_Optimize_DB", info.Optimize_DB) &&
      PushNumber(pList, "CIFS_Enable_Local_Master_Browser", info.Enable_Local_Master_Browser) &&
      PushNumber(pList, "CIFS_Enable_Transfer_Log", info.Enable_Transfer_Log) &&
      PushNumber(pList, "CIFS_Symlinks", adv.blFollowSymlinks) &&
      PushNumber(pList, "CIFS_Widelinks", adv.blWideLinks) &&
      PushNumber(pList, "CIFS_Msdfs", adv.blMsdfsRoot) &&
      PushNumber(pList, "CIFS_Enable_Vetofiles", adv.blEnableVetoFiles) &&
      PushText(pList, "CIFS_Vetofiles", adv.szVetoFiles) &&
      PushNumber(pList, "CIFS_Level", adv.logLevel) &&
      PushNumber(pList, "CIFS_DIR_Sort", adv.blSortedDirectories) &&
      PushNumber(pList, "CIFS_Reset_On_Zero_Vc", adv.blResetOnZeroVC) &&
      PushNumber(pList, "CIFS_SMB2", strcmp(info.Max_Protocol, "NT1") != 0 ? 1 : 0) &&
      PushText(pList, "CIFS_Max_Protocol", info.Max_Protocol) &&
      PushNumber(pList, "CIFS_UnixMask", adv.blDefaultMasks);
  // The shadow copy row is added only on units with this support flag. Without the row, the import
  // reads blDisableShadowCopy as 0.
  if (ok && KLIBCSupportGet("support_share_snapshot")) {
    ok = PushNumber(pList, "CIFS_Disable_Shadow_Copy", adv.blDisableShadowCopy);
  }
  return ok;
}

}  // namespace

// Reads the live settings, queues the rows and runs the list; returns 0 only when all three steps
// succeed.
int KORRConfbkpCIFSExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  // Zero-initialised, so Destory frees a null WinsServer when the live read fails before its
  // strdup.
  ConfbkpCifsInfo info{};
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() Failed.", kSource, __LINE__);
    return -1;
  }
  int ret = -1;
  if (CIFSReadLive(&info) == 0) {
    if (!CIFSPushRows(pList, info) || SQLCmdListExec(pConfBkp, pList) != 0) {
      confbkp_message(0, "%s:%d CIFS DB insert failed!", kSource, __LINE__);
    } else {
      ret = 0;
    }
  }
  // Runs on every path once the list exists, freeing the WinsServer the live read may have set.
  if (KORRConfbkpCIFSDestory(&info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpCIFSDestory() Failed!", kSource, __LINE__);
  }
  SQLCmdListFree(pList);
  return ret;
}

int KORRConfbkpCIFSImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpCifsInfo info{};
  if (KORRConfbkpCIFSQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d Failed to KORRConfbkpCIFSQuery!", kSource, __LINE__);
    // The query may have allocated WinsServer before it failed, so it is freed here.
    KORRConfbkpCIFSDestory(&info);
    return -1;
  }
  int ret = 0;
  if (CIFSWindowsFileServiceRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSWindowsFileServiceRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSWinsServerRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSWinsServerRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSSMB2AndLargeMTURestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSSMB2AndLargeMTURestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSOptimizeDBRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSOptimizeDBRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSLocalMasterBrowserRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSLocalMasterBrowserRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSTransferLogRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSTransferLogRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  if (CIFSAdvOptRestore(info) != 0) {
    confbkp_message(0, "%s:%d CIFSAdvOptRestore() Failed!", kSource, __LINE__);
    ret = -1;
  }
  // A failure here is logged but does not change ret.
  if (KORRConfbkpCIFSDestory(&info) != 0) {
    confbkp_message(0, "%s:%d KORRConfbkpCIFSDestory() Failed!", kSource, __LINE__);
  }
  return ret;
}
