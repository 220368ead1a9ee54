// The Windows domain or workgroup settings back onto the unit: joining the
// stored domain again, leaving a domain for the stored workgroup, or
// renaming the workgroup; and the import of the row "workgroup", which only
// renames the workgroup.
//
// Stored names and addresses reach smb.conf, smbinfo.conf and
// "/etc/korrinfo.conf": each passes the shared text check before the step
// that writes it, and the DNS server must be an IPv4 address.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>

#include "accounts/domain_list_builder.h"
#include "confbkp/coreservice/confbkp_coreservice.h"
#include "confbkp/service/confbkp_service.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/eventlog.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/sysinfo.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/domain.h"
#include "platform/wins.h"

namespace {

constexpr char kSource[] = "coreservice/confbkp_ad_import";
constexpr char kDomainDnsKey[] = "domain_dns";
// The system-information lock, exclusive and non-blocking.
constexpr int kInfoLock = KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE;
constexpr int kInfoLockSeconds = 5;
constexpr unsigned long kEventJoinFailed = 0x11502003;
constexpr size_t kAdNameSize = 256;

bool Ipv4Address(const char *sz) {
  in_addr address{};
  return sz != nullptr && inet_pton(AF_INET, sz, &address) == 1;
}

// The texts a join writes into smb.conf and the account it joins with.
bool JoinTextsValid(const ConfbkpAdInfo &info) {
  return ConfBkpServiceTextValid(info.Name, kAdNameSize, 0) &&
         ConfBkpServiceTextValid(info.user, 1024, 0) &&
         ConfBkpServiceTextValid(info.DC_IP, sizeof KORR_WIN_JOIN::szDCList, 0) &&
         ConfBkpServiceTextValid(info.FQDN, sizeof KORR_WIN_JOIN::szRealm, 0) &&
         ConfBkpServiceTextValid(info.NetBIOS, sizeof KORR_WIN_JOIN::szNetbiosName, 0);
}

// Reads "domain_dns" into szSaved and removes it from the system settings,
// under their lock. -1 when the lock cannot be taken or the key removed.
int DomainDnsTake(char *szSaved, int cbSaved) {
  szSaved[0] = '\0';
  if (KLIBCFileLock(kInfoLock, kInfoLockSeconds) < 0) {
    confbkp_message(0, "%s:%d fail to lock", kSource, __LINE__);
    return -1;
  }
  if (KLIBCFileGetKeyValue(KORR_INFO_FILE, kDomainDnsKey, szSaved, cbSaved, 0) < 0) {
    szSaved[0] = '\0';
    confbkp_message(0, "%s:%d fail to get domain_dns", kSource, __LINE__);
  }
  int removed = KLIBCFileRemoveKey(KORR_INFO_FILE, kDomainDnsKey);
  KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
  if (removed < 0) {
    confbkp_message(0, "%s:%d fail to remove key", kSource, __LINE__);
    return -1;
  }
  return 0;
}

int ADAdvOptRestore(const ConfbkpAdInfo &info) {
  // Only the domain options: the record's other fields are not stored.
  if (!ConfBkpServiceTextValid(info.AdvConf.szRegisterNic, sizeof info.AdvConf.szRegisterNic, 0) ||
      KORRSMBAdvConfSet(info.AdvConf, KORR_SMB_ADV_DOMAIN) < 0) {
    return -1;
  }
  return 0;
}

// Joins the stored domain. After a failed join the live DNS server and
// "domain_dns" are put back.
int SetToDomain(const ConfbkpAdInfo &info) {
  std::string name = ConfBkpText(info.Name);
  std::string user = ConfBkpText(info.user);
  std::string passwd = ConfBkpText(info.passwd);
  KORR_WIN_JOIN request{};
  request.op = 1;
  request.blKeepServices = 0;
  request.szDomain = name.data();
  request.szUser = user.data();
  request.szPassword = passwd.data();
  snprintf(request.szDCList, sizeof request.szDCList, "%s", ConfBkpText(info.DC_IP));
  snprintf(request.szRealm, sizeof request.szRealm, "%s", ConfBkpText(info.FQDN));
  snprintf(request.szNetbiosName, sizeof request.szNetbiosName, "%s", ConfBkpText(info.NetBIOS));

  char szLiveDns[16] = {};
  char szDomainDns[256] = {};
  int ret = -1;
  if (KORRNetDNSGet(szLiveDns, sizeof szLiveDns) != 0) {
    confbkp_message(0, "%s:%d fail to get DNS", kSource, __LINE__);
  } else if (DomainDnsTake(szDomainDns, sizeof szDomainDns) != 0) {
  } else if (KORRWinSetTrustDomain(info.Manage_Mode == 0 ? 1 : 0) < 0) {
    confbkp_message(0, "%s:%d fail to set Manage Mode", kSource, __LINE__);
  } else if (!Ipv4Address(info.DNS) || KORRNetDNSSet(info.DNS) != 0) {
    confbkp_message(0, "%s:%d fail to set DNS", kSource, __LINE__);
  } else if (!JoinTextsValid(info) || KORRWinJoin1(&request) != 0) {
    confbkp_message(0, "%s:%d fail to join domain", kSource, __LINE__);
    KORRLogSet1(5, 3, kEventJoinFailed, "", "", "", "");
    KORRNetDNSSet(szLiveDns);
    if (szDomainDns[0] != '\0') {
      KLIBCINFOSetKeyValue(kDomainDnsKey, szDomainDns);
    }
  } else {
    KORRGroupAddDomainAdminGroup();
    if (KORRSetDomainConfig(1) < 0) {
      confbkp_message(0, "%s:%d Failed to save domain info.", kSource, __LINE__);
    }
    if (KORRConfbkpADScheduleSet(info.Schedule) != 0) {
      confbkp_message(0, "%s:%d Failed to set domain schedule", kSource, __LINE__);
    } else {
      ret = 0;
    }
  }
  explicit_bzero(passwd.data(), passwd.size());
  if (ret != 0) {
    return -1;
  }
  // The domain tools list the domain's users and groups in the background.
  korr::platform::SleepFor(std::chrono::seconds(5));
  PidFileWaitGone("/tmp/domain_user.pid");
  PidFileWaitGone("/tmp/domain_group.pid");
  return 0;
}

// Leaves the domain for the stored workgroup.
int LeaveDomain(const ConfbkpAdInfo &info) {
  std::string name = ConfBkpText(info.Name);
  char szEmpty[1] = "";
  char szNoPassword[1] = "";
  KORR_WIN_JOIN request{};
  request.op = 0;
  request.blKeepServices = 0;
  request.szDomain = name.data();
  request.szUser = szEmpty;
  request.szPassword = szNoPassword;
  if (!ConfBkpServiceTextValid(info.Name, kAdNameSize, 0) || KORRWinJoin1(&request) != 0) {
    confbkp_message(0, "%s:%d Failed to clear domain info", kSource, __LINE__);
    confbkp_message(0, "%s:%d fail to set work group", kSource, __LINE__);
    return -1;
  }
  if (KORRSetDomainConfig(0) < 0) {
    confbkp_message(0, "%s:%d set domain config fail", kSource, __LINE__);
  }
  if (KORRConfbkpADScheduleRemove() != 0) {
    confbkp_message(0, "%s:%d Failed to remove domain schedule", kSource, __LINE__);
  }
  // Without the lock the key stays.
  if (KLIBCFileLock(kInfoLock, kInfoLockSeconds) == 0) {
    KLIBCFileRemoveKey(KORR_INFO_FILE, kDomainDnsKey);
    KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
  }
  return 0;
}

}  // namespace

void PidFileWaitGone(const char *szPidFile) {
  for (;;) {
    int pid = KLIBCReadPidFile(szPidFile);
    // A builder that has ended may have left its number to another process.
    if (pid < 1 || KLIBCProcAlive(pid) != 1 || !korr::accounts::IsListBuilder(pid)) {
      return;
    }
    korr::platform::SleepFor(std::chrono::seconds(1));
  }
}

int WorkgroupNameRestore(const char *szStoredName, const char *szLiveName) {
  // A backup without domain settings has no name to set.
  if (szStoredName == nullptr || (szLiveName != nullptr && strcmp(szStoredName, szLiveName) == 0)) {
    return 0;
  }
  if (!ConfBkpServiceTextValid(szStoredName, kAdNameSize, 0) ||
      KORRWorkgroupSet(szStoredName) < 0) {
    confbkp_message(0, "%s:%d fail to set work group", kSource, __LINE__);
    return -1;
  }
  if (KORRSetDomainConfig(0) < 0) {
    confbkp_message(0, "%s:%d Failed to save domain info.", kSource, __LINE__);
  }
  return 0;
}

int KORRConfbkpADImport(_tag_korr_confbkp *pConfBkp) {
  if (pConfBkp == nullptr) {
    confbkp_message(0, "%s:%d Bad parameter", kSource, __LINE__);
    return -3;
  }
  ConfbkpAdInfo info{};
  if (KORRConfbkpADQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d fail to KORRConfbkpADQuery", kSource, __LINE__);
    KORRConfbkpADDestory(&info);
    return -3;
  }
  int ret = info.isDomain != 0 ? -2 : -1;
  char szLiveName[kAdNameSize] = {};
  int isLiveDomain = 0;
  [&] {
    if (WINIQuery1(szLiveName, sizeof szLiveName, &isLiveDomain, nullptr) != 0) {
      confbkp_message(0, "%s:%d fail to WINIQuery1", kSource, __LINE__);
      return;
    }
    // "domain_dns" is a quoted value of the system settings.
    if (info.DNS != nullptr && info.DNS[0] != '\0' && !Ipv4Address(info.DNS)) {
      confbkp_message(0, "%s:%d fail to set DNS", kSource, __LINE__);
      return;
    }
    KLIBCINFOSetKeyValue(kDomainDnsKey, ConfBkpText(info.DNS));
    if (KORRWinsSetSectionKey("global", "korr sync dctime", info.isSyncNTP != 0 ? "yes" : "no") <
        0) {
      confbkp_message(0, "%s:%d fail to Set SyncNTP", kSource, __LINE__);
      return;
    }
    if (ADAdvOptRestore(info) != 0) {
      confbkp_message(0, "%s:%d ADAdvOptRestore() Failed!", kSource, __LINE__);
    }
    if (info.isDomain != 0) {
      if (SetToDomain(info) != 0) {
        confbkp_message(0, "%s:%d fail to SetToDomain", kSource, __LINE__);
        return;
      }
    } else if (isLiveDomain == 0) {
      if (WorkgroupNameRestore(info.Name, szLiveName) != 0) {
        confbkp_message(0, "%s:%d fail to set work group", kSource, __LINE__);
        return;
      }
    } else if (LeaveDomain(info) != 0) {
      return;
    }
    ret = 0;
  }();
  if (KORRConfbkpADDestory(&info) != 0) {
    confbkp_message(0, "%s:%d fail to release resource", kSource, __LINE__);
  }
  return ret;
}

int KORRConfbkpWorkGroupImport(_tag_korr_confbkp *pConfBkp) {
  CONFBKP_ARG_CHECK(pConfBkp != nullptr, "((void *)0) != pConfBkp", -1);
  ConfbkpAdInfo info{};
  if (KORRConfbkpADQuery(pConfBkp, &info) != 0) {
    confbkp_message(0, "%s:%d fail to KORRConfbkpADQuery", kSource, __LINE__);
    KORRConfbkpADDestory(&info);
    return -1;
  }
  int ret = 0;
  // A domain backup leaves the workgroup alone; a backup without domain
  // settings has no name to set.
  if (info.isDomain == 0 && info.Name != nullptr) {
    char szLiveName[kAdNameSize] = {};
    int isLiveDomain = 0;
    if (WINIQuery1(szLiveName, sizeof szLiveName, &isLiveDomain, nullptr) != 0) {
      confbkp_message(0, "%s:%d WINIQuery1(), korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                      CONFBKP_KORRERR);
      ret = -1;
    } else if (WorkgroupNameRestore(info.Name, szLiveName) != 0) {
      confbkp_message(0, "%s:%d fail to set work group", kSource, __LINE__);
      ret = -1;
    }
  }
  KORRConfbkpADDestory(&info);
  return ret;
}
