// The Windows domain or workgroup settings into the store: the live
// membership, DNS server, controller and names of smb.conf, the join
// account (its password scrambled), the advanced domain options and the
// domain-update task, as seventeen "Ad_" rows of "confbkp_config_tb".
#include <cstring>

#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/share.h"
#include "platform/domain.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_export";

// A [global] key of smb.conf; a missing key (a workgroup has no controller
// or realm) reads as "".
bool SmbGlobal(const char *szKey, char *szValue, int cbValue) {
  // Cleared first so a failed read never leaves old buffer contents behind.
  szValue[0] = '\0';
  if (KLIBCFileGetSectionValue(KORR_SMB_CONF, "global", szKey, szValue, cbValue) == 0) {
    return true;
  }
  szValue[0] = '\0';
  // Only "not found" is accepted as an empty value; any other read error fails the caller's chain.
  return KLIBCErrGet() == KLIBC_ERR_NOT_FOUND;
}

}  // namespace

int KORRConfbkpADGetInfo(ConfbkpAdInfo *pInfo, char *szPasswdEnc, int cbPasswdEnc) {
  if (pInfo == nullptr || szPasswdEnc == nullptr || cbPasswdEnc < 1) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  char szName[128] = {};
  char szDNS[16] = {};
  char szDC[128] = {};
  char szNetBIOS[256] = {};
  char szFQDN[256] = {};
  char szSync[16] = {};
  char szDomain[128] = {};
  char szUser[1024] = {};
  char szPasswd[1024] = {};
  int isDomain = 0;
  int ret = -1;
  // Each step runs only if every earlier one succeeded; the first failure logs its reason and
  // leaves ret at -1.
  if (WINIQuery1(szName, sizeof szName, &isDomain, nullptr) != 0) {
    confbkp_message(0, "%s:%d Fail to WINIQuery1", kSource, __LINE__);
  } else if (KORRNetDNSGet(szDNS, sizeof szDNS) != 0) {
    confbkp_message(0, "%s:%d Fail to get DNS", kSource, __LINE__);
  } else if (!SmbGlobal("password server", szDC, sizeof szDC)) {
    confbkp_message(0, "%s:%d Fail to get DC_IP", kSource, __LINE__);
  } else if (!SmbGlobal("workgroup", szNetBIOS, sizeof szNetBIOS)) {
    confbkp_message(0, "%s:%d Fail to get NetBIOS", kSource, __LINE__);
  } else if (!SmbGlobal("realm", szFQDN, sizeof szFQDN)) {
    confbkp_message(0, "%s:%d Fail to get FQDN", kSource, __LINE__);
  } else if (!SmbGlobal("korr sync dctime", szSync, sizeof szSync)) {
    confbkp_message(0, "%s:%d Fail to get SyncNTP", kSource, __LINE__);
  } else if (KORRWinGetWbinfoAuthUser(szDomain, sizeof szDomain, szUser, sizeof szUser, szPasswd,
                                      sizeof szPasswd) < 0) {
    confbkp_message(0, "%s:%d Fail to get user and passwd", kSource, __LINE__);
  } else if (KORRSMBAdvConfGet(&pInfo->AdvConf) != 0) {
    confbkp_message(0, "%s:%d Fail to get domain advance option", kSource, __LINE__);
  } else if (KLIBCryptSzEncrypt(szPasswd, szPasswdEnc, cbPasswdEnc) == nullptr) {
    confbkp_message(0, "%s:%d Fail to encrypt passwd", kSource, __LINE__);
  } else {
    pInfo->isDomain = isDomain != 0 ? 1 : 0;
    // Only the exact value "yes" turns on NTP sync; "Yes" or a missing key both give 0.
    pInfo->isSyncNTP = strcmp(szSync, "yes") == 0 ? 1 : 0;
    // Manage_Mode is 1 when KORRWinIsEnableTrustDomain returns 0; SetToDomain inverts it back when
    // restoring.
    pInfo->Manage_Mode = KORRWinIsEnableTrustDomain() == 0 ? 1 : 0;
    ret = 0;
    // Every field is attempted even after one copy fails, so the caller's KORRConfbkpADDestory
    // frees whatever was duplicated; any failure makes the result -1.
    for (auto [field, text] : {std::pair{&pInfo->Name, szName},
                               {&pInfo->DNS, szDNS},
                               {&pInfo->DC_IP, szDC},
                               {&pInfo->NetBIOS, szNetBIOS},
                               {&pInfo->FQDN, szFQDN},
                               {&pInfo->user, szUser},
                               {&pInfo->passwd, szPasswd}}) {
      if (ConfbkpStrDup(field, text) == nullptr) {
        ret = -1;
      }
    }
  }
  // Runs on every path, success or failure, so the plaintext password never outlives this call on
  // the stack.
  explicit_bzero(szPasswd, sizeof szPasswd);
  return ret;
}

int KORRConfbkpADInsertDb(_tag_korr_confbkp *pConfBkp, const ConfbkpAdInfo *pInfo,
                          const char *szPasswdEnc) {
  if (pConfBkp == nullptr || pInfo == nullptr || szPasswdEnc == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  SQLCmdList *pList = SQLCmdListAlloc();
  if (pList == nullptr) {
    confbkp_message(0, "%s:%d SQLCmdListAlloc() failed", kSource, __LINE__);
    return -1;
  }
  // Every value quoted, the interface list too: a quote in it stays text.
  const char *kNumber = "insert into %q values('%q','%d')";
  const char *kString = "insert into %q values('%q','%q')";
  const KORR_SMB_ADV_CONF &adv = pInfo->AdvConf;
  // The && chain stops pushing at the first failed push; the table then gets no rows, because
  // nothing is executed.
  bool pushed =
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_isDomain", pInfo->isDomain) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_Name", ConfBkpText(pInfo->Name)) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_DNS", ConfBkpText(pInfo->DNS)) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_DC_IP", ConfBkpText(pInfo->DC_IP)) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_NetBIOS",
                     ConfBkpText(pInfo->NetBIOS)) != nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_FQDN", ConfBkpText(pInfo->FQDN)) !=
          nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_isSyncNTP", pInfo->isSyncNTP) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_user", ConfBkpText(pInfo->user)) !=
          nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_passwd", szPasswdEnc) != nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_Nested_Groups",
                     adv.winbindExpandGroups) != nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_Adv_Option",
                     adv.blAdvancedDomainOption) != nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_Register_Nic", adv.szRegisterNic) !=
          nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_RPC_Enum", adv.blNT4Enum) !=
          nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_Server_Signing",
                     adv.blServerSigning) != nullptr &&
      SQLCmdListPush(pList, kString, kConfBkpConfigTable, "Ad_Schedule",
                     ConfBkpText(pInfo->Schedule)) != nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_Disable_Domain_Admins",
                     adv.blDisableDomainAdmins) != nullptr &&
      SQLCmdListPush(pList, kNumber, kConfBkpConfigTable, "Ad_Manage_Mode", pInfo->Manage_Mode) !=
          nullptr;
  int ret = 0;
  // Rows are executed only if every push succeeded, so the table never receives a partial set.
  if (!pushed || SQLCmdListExec(pConfBkp, pList) != 0) {
    confbkp_message(0, "%s:%d Fail to write into db", kSource, __LINE__);
    ret = -1;
  }
  SQLCmdListFree(pList);
  return ret;
}

int KORRConfbkpADExport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Paremeter error!", kSource, __LINE__);
    return -1;
  }
  ConfbkpAdInfo info{};
  char szPasswdEnc[1369] = {};
  int ret = -1;
  if (KORRConfbkpADGetInfo(&info, szPasswdEnc, sizeof szPasswdEnc) != 0) {
    confbkp_message(0, "%s:%d Fail to KORRConfbkpADGetInfo", kSource, __LINE__);
  } else {
    // Without the task the schedule stays empty; its failure is not fatal.
    KORRConfbkpADScheduleGet(&info);
    if (KORRConfbkpADInsertDb(pConfBkp, &info, szPasswdEnc) != 0) {
      confbkp_message(0, "%s:%d Fail to KORRConfbkpADInsertDb", kSource, __LINE__);
    } else {
      ret = 0;
    }
  }
  // Wiped and freed on every path, including a failed query, since KORRConfbkpADGetInfo may have
  // filled part of info.
  explicit_bzero(szPasswdEnc, sizeof szPasswdEnc);
  KORRConfbkpADDestory(&info);
  return ret;
}
