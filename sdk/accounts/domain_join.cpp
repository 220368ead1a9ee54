// Joining and leaving a Windows domain in one call.
//
// KORRWinJoin1 saves every file the change may touch before it starts (smb.conf,
// the workgroup file, the domain user, group, member and domain lists with
// their databases, nsswitch.conf, krb5.conf and the joined flag); any failure
// after that puts them all back byte for byte, under the SMB lock, and
// resumes the services it paused. The domain tools run with argument
// vectors; the join account's password is on no command line (net reads it
// from PASSWD in its own environment, kinit from its standard input) and in
// no log.
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "domain_internal.h"
#include "domain_list_builder.h"
#include "internal/boundary.h"
#include "korr/conffile.h"
#include "korr/dns.h"
#include "korr/domain.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/filelock.h"
#include "korr/group.h"
#include "korr/home.h"
#include "korr/nss.h"
#include "korr/plugin.h"
#include "korr/service.h"
#include "korr/strutil.h"
#include "korr/sysinfo.h"
#include "korr/szhash.h"
#include "platform/clock.h"

namespace korr::accounts {

// True only for a pid above 1 that leads its own process group, is not in the caller's group, and
// whose command line mentions "domain". StopListBuilder signals the whole group with kill(-pid),
// so these checks keep a pid file that names some other process from getting an unrelated group,
// or the caller's own, signalled.
bool IsListBuilder(pid_t pid) {
  // pid 1 and below are refused because kill(-1) reaches every process. A non-leader would make
  // kill(-pid) address a group the process does not lead. The caller's own group would signal this
  // process too.
  if (pid <= 1 || getpgid(pid) != pid || pid == getpgrp())
    return false;
  std::string command;
  // /proc/<pid>/cmdline fails to read once the process is gone, and that counts as "not a
  // builder".
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", &command))
    return false;
  // The arguments in cmdline are NUL-separated. For example "sh\0-c\0domain_user" becomes "sh -c
  // domain_user ", so the search below can see across arguments.
  for (char &c : command)
    c = c == '\0' ? ' ' : c;
  return command.find("domain") != std::string::npos;
}

}  // namespace korr::accounts

namespace {

using korr::accounts::HashPtr;
using korr::accounts::IsListBuilder;
using korr::accounts::IsPlainText;
using korr::accounts::kNetTool;
using korr::accounts::kPrivateDir;
using korr::accounts::kSmbConf;
using korr::accounts::ReadWholeFile;
using korr::accounts::Refill;
using korr::accounts::RunTool;
using korr::accounts::Sink;
using korr::accounts::SplitList;
using korr::accounts::ToolRun;
using korr::accounts::WriteWholeFile;
using korr::io::AtBoundary;

// A temporary configuration handed to net with -s. CheckAndJoin writes it with mode 0600 and
// deletes it after the join attempts.
const std::string kSmbAds = "/usr/korr/etc/smb.ads";
// net's standard output is appended here for each join attempt. Run deletes it first, so it holds
// only this call's output.
const std::string kLastJoinInfo = std::string(kPrivateDir) + "/last_join_info";
// Receives the output of "net lookup dc" or "net lookup pdc" in RpcJoin.
const std::string kPdcIp = std::string(kPrivateDir) + "/pdc_ip";
// The same reason string is given to pause and resume, so ResumeServices lifts exactly the pauses
// PauseServices placed.
constexpr const char *kReason = "KORRWinJoin1";
constexpr const char *kErrorSystem = "Error System.";
constexpr const char *kInvalidWorkgroup = "Invalid workgroup name.";

// For example, Private("workgroup") gives "/usr/korr/etc/private/workgroup".
std::string Private(const char *name) {
  return std::string(kPrivateDir) + "/" + name;
}

// Tells a dotted DNS name such as "corp.example.com" from a flat NetBIOS name such as "CORP".
bool HasDot(const char *text) {
  return strchr(text, '.') != nullptr;
}

// ---- backup of everything the change may touch ------------------------------

struct SavedFile {
  // Restore rewrites an existing file at this path or deletes it.
  std::string path;
  // False means the file was absent at Save time, so Restore deletes whatever is there now.
  bool existed = false;
  std::string content;
  // Only the permission bits from lstat. The 0644 default is never used for a file that did not
  // exist.
  mode_t mode = 0644;
};

// Returns an empty vector when nothing matches or glob fails. GLOB_NOSORT leaves the order
// unspecified, which is harmless since callers only save or unlink each path.
std::vector<std::string> Matches(const std::string &pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i)
      paths.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return paths;
}

// The trailing '*' catches each database file whatever its suffix. Restore and Tail both delete
// every match.
const char *const kDbPatterns[] = {"/usr/korr/etc/private/.db.domain_user*",
                                   "/usr/korr/etc/private/.db.domain_group*"};

// A snapshot of the files a join or leave may change, together with the domainjoined key. Save
// must run before any change; Restore puts the snapshot back.
class JoinBackup {
 public:
  // Fails at the first file that exists but cannot be stat'ed or read; an ENOENT is recorded as
  // "absent". The database globs are expanded now, so only files present at this moment get saved
  // contents.
  bool Save() {
    const std::string files[] = {kSmbConf,
                                 Private("workgroup"),
                                 Private("domain_user"),
                                 Private("domain_group"),
                                 Private("domain_group_member"),
                                 Private("domain_list"),
                                 "/etc/nsswitch.conf",
                                 "/etc/krb5.conf"};
    for (const std::string &path : files) {
      if (!SaveFile(path))
        return false;
    }
    for (const char *pattern : kDbPatterns) {
      for (const std::string &path : Matches(pattern)) {
        if (!SaveFile(path))
          return false;
      }
    }
    // A positive return counts as the key being present. joined_ keeps its text for the comparison
    // in Restore.
    char joined[64] = {};
    had_joined_ =
        KLIBCFileGetKeyValue(KORR_INFO_FILE, "domainjoined", joined, sizeof(joined), 0) > 0;
    joined_ = joined;
    return true;
  }

  // Puts every saved file back (and removes those that did not exist), under
  // the SMB lock so that no other writer of smb.conf runs in between.
  void Restore() {
    syslog(LOG_ERR, "%s(%d), Restore", "KORRWinJoin1", __LINE__);
    // Restore goes on even when the lock is not obtained; the failure is only logged.
    bool locked = KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE, 10) == 0;
    if (!locked)
      syslog(LOG_ERR, "%s(%d) lock file failed\n", __func__, __LINE__);
    // Every current database file is deleted first, and the saved ones are then rewritten from
    // files_. Database files that appeared after Save therefore do not survive.
    for (const char *pattern : kDbPatterns) {
      for (const std::string &path : Matches(pattern))
        unlink(path.c_str());
    }
    for (const SavedFile &file : files_) {
      // ENOENT is not an error, since the change may never have created the file.
      if (!file.existed) {
        if (unlink(file.path.c_str()) != 0 && errno != ENOENT)
          syslog(LOG_ERR, "%s:%d failed to remove %s (%m)", KLIBC_SOURCE_FILE, __LINE__,
                 file.path.c_str());
        continue;
      }
      // Each file is rewritten through WriteWholeFile with its saved permission bits. A failure is
      // logged and the remaining files are still restored.
      if (!WriteWholeFile(file.path, file.content, file.mode))
        syslog(LOG_ERR, "%s:%d failed to restore %s [0x%04X]", KLIBC_SOURCE_FILE, __LINE__,
               file.path.c_str(), KLIBCErrGet());
    }
    // The lock is released only if it was taken.
    if (locked)
      KLIBCFileUnlock(KLIBC_LOCK_SMB);
    // The domainjoined key is restored outside the SMB lock through the INFO setters. Nothing is
    // written when both its presence and its value already match the snapshot.
    char joined[64] = {};
    bool has_joined =
        KLIBCFileGetKeyValue(KORR_INFO_FILE, "domainjoined", joined, sizeof(joined), 0) > 0;
    if (has_joined == had_joined_ && joined_ == joined)
      return;
    // Sets the old value back, or removes a key the change added.
    if (had_joined_)
      KLIBCINFOSetKeyValue("domainjoined", joined_.c_str());
    else
      KLIBCINFORemoveKey("domainjoined");
  }

 private:
  // Appends one SavedFile to files_. lstat is used, so a dangling symbolic link does not count as
  // missing.
  bool SaveFile(const std::string &path) {
    SavedFile file;
    file.path = path;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT)
        return false;
      files_.push_back(std::move(file));
      return true;
    }
    file.existed = true;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    file.mode = status.st_mode & 07777;
    if (!ReadWholeFile(path, &file.content))
      return false;
    files_.push_back(std::move(file));
    return true;
  }

  std::vector<SavedFile> files_;
  bool had_joined_ = false;
  std::string joined_;
};

// ---- services ------------------------------------------------------------------

bool PauseServices() {
  // Pauses samba, nmbd and winbindd in that order and stops at the first failure, leaving the
  // earlier pauses in place. Callers set paused_ beforehand, so a later ResumeServices lifts all
  // three.
  if (KLIBServicePauseByReason("samba", kReason) < 0) {
    syslog(LOG_ERR, "%s(%d) win network error:%x", __func__, __LINE__, KLIBCErrGet());
    return false;
  }
  if (KLIBServicePauseByReason("nmbd", kReason) < 0) {
    syslog(LOG_ERR, "%s:%d win network error: failed to pause nmb[0x%04X %s:%d]", KLIBC_SOURCE_FILE,
           __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  if (KLIBServicePauseByReason("winbindd", kReason) < 0) {
    syslog(LOG_ERR, "%s:%d win network error: failed to pause winbind[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
    return false;
  }
  return true;
}

// Tries all three services even after a failure and returns false if any resume failed. names[]
// only supplies the log text.
bool ResumeServices() {
  bool ok = true;
  const char *const services[] = {"samba", "nmbd", "winbindd"};
  const char *const names[] = {"samba", "nmb", "winbind"};
  for (int i = 0; i < 3; ++i) {
    if (KLIBServiceResumeByReason(services[i], kReason) < 0) {
      syslog(LOG_ERR, "%s:%d Resume %s failed[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__, names[i],
             KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
      ok = false;
    }
  }
  return ok;
}

// ---- list builders -------------------------------------------------------------

// The builders of the domain lists are stopped by process group, and only
// when the pid file names one (IsListBuilder).
void StopListBuilder(const char *pid_file) {
  // A pid of 0 or below means no builder to stop; the pid file is then left in place.
  int pid = KLIBCReadPidFile(pid_file);
  if (pid <= 0)
    return;
  // A pid that fails IsListBuilder is only logged, but its pid file is still removed below.
  if (!IsListBuilder(pid)) {
    syslog(LOG_ERR, "%s:%d pid %d of %s is not a domain list builder, not signalled",
           KLIBC_SOURCE_FILE, __LINE__, pid, pid_file);
  } else if (kill(-pid, SIGTERM) == 0) {
    // Waits at most 100 × 100 ms = 10 s for the group leader to exit after SIGTERM. No stronger
    // signal follows.
    for (int i = 0; i < 100 && KLIBCProcAlive(pid) == 1; ++i)
      korr::platform::SleepFor(std::chrono::milliseconds(100));
  }
  // Reached on every path where the file named a positive pid.
  unlink(pid_file);
}

// ---- the join itself -------------------------------------------------------------

bool ValidDcEntry(const std::string &entry) {
  if (entry.empty() || entry.find('*') != std::string::npos)
    return false;
  for (unsigned char c : entry) {
    if (!isalnum(c) && c != '-' && c != '.' && c != ':')
      return false;
  }
  return true;
}

// Runs net's join once: true on success. "-U" names the user only; net
// takes the password from PASSWD in its own environment, so it is in no
// argument vector (which every local user can read in the process list).
// A '%' in the user name would make net split a password off it: refused.
bool NetJoin(const KORR_WIN_JOIN &request, bool ads, const std::string &server) {
  if (std::strchr(request.szUser, '%') != nullptr)
    return false;
  ToolRun run;
  // -s points net at the temporary smb.ads instead of smb.conf.
  run.argv = {kNetTool, ads ? "ads" : "rpc", "join", "-U", request.szUser, "-s", kSmbAds};
  run.env = {std::string("PASSWD=") + request.szPassword};
  // Without -S, net chooses the DC itself.
  if (!server.empty()) {
    run.argv.push_back("-S");
    run.argv.push_back(server);
  }
  // Stdout is appended, so the outputs of several attempts in one call collect in last_join_info.
  // Stderr goes wherever this process's standard output goes.
  run.out = Sink::kAppend;
  run.err = Sink::kStdout;
  run.file = kLastJoinInfo;
  // Only exit status 0 counts. A start failure, signal or wait failure (-1) is a failed join.
  return RunTool(run) == 0;
}

// Writes a minimal [global] section into smb.ads, runs net join against it, and removes smb.ads.
// Returns 0 on success and -1 otherwise, with the state text set for a write or join failure.
int CheckAndJoin(KORR_WIN_JOIN *request, int ads, int signing) {
  if (request == nullptr || request->szUser == nullptr || request->szPassword == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::vector<std::string> dcs = SplitList(request->szDCList);
  char clustering[8] = {};
  // A missing clustering key (KLIBC_ERR_NOT_FOUND) is read as "not clustered". Any other read
  // error aborts before smb.ads is written.
  if (KLIBCFileGetSectionValue(kSmbConf, "global", "clustering", clustering, sizeof(clustering)) <
          0 &&
      KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
    syslog(LOG_ERR, "%s:%d Failed to get clustering from smb.conf", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // Only the exact text "yes" turns clustering on.
  bool cluster = strcmp(clustering, "yes") == 0;
  char netbios[128] = {};
  // The local NetBIOS name is needed only in cluster mode, and only the ADS branch writes it.
  if (cluster)
    KLIBCFileGetSectionValue(kSmbConf, "global", "netbios name", netbios, sizeof(netbios));

  // For example, ads=1, workgroup "CORP", realm "CORP.LOCAL", signing 1 and no cluster give
  // "[global]\nsecurity=ads\nworkgroup=CORP\nclient ldap sasl wrapping=sign\nrealm=CORP.LOCAL\n".
  std::string conf = "[global]\n";
  if (ads) {
    conf += "security=ads\n";
    conf += "workgroup=" + std::string(request->szNetbiosName) + "\n";
    if (signing == 1)
      conf += "client ldap sasl wrapping=sign\n";
    if (cluster) {
      conf += "clustering=yes\n";
      if (netbios[0] != '\0')
        conf += "netbios name=" + std::string(netbios) + "\n";
    }
    conf += "realm=" + std::string(request->szRealm) + "\n";
  } else {
    conf += "security=domain\n";
    conf += "workgroup=" + std::string(request->szNetbiosName) + "\n";
    conf += "realm=*\n";
    if (cluster)
      conf += "clustering=yes\n";
    conf += "client NTLMv2 auth=no\n";
  }
  if (request->szDCList[0] != '\0')
    conf += "password server=" + std::string(request->szDCList) + "\n";
  // Removing the old file first means it is created anew with mode 0600.
  unlink(kSmbAds.c_str());
  if (!WriteWholeFile(kSmbAds, conf, 0600)) {
    syslog(LOG_ERR, "%s:%d write smb.ads fail", KLIBC_SOURCE_FILE, __LINE__);
    KORRWinState1Set("WINICheckAndJoinDomain", kErrorSystem);
    return -1;
  }
  // The first attempt names no DC. An RPC join gets only this attempt.
  bool joined = NetJoin(*request, ads != 0, "");
  // After a failed ADS join each DC of the list is asked directly, the last
  // one first.
  for (auto dc = dcs.rbegin(); ads && !joined && dc != dcs.rend(); ++dc) {
    // Entries holding '*' or other characters are skipped. For the list "dc1,dc2:389", "-S
    // dc2:389" is tried first, then "-S dc1".
    if (ValidDcEntry(*dc))
      joined = NetJoin(*request, true, *dc);
  }
  // smb.ads is removed whether or not the join succeeded.
  unlink(kSmbAds.c_str());
  if (!joined) {
    KORRWinState1Set("WINICheckAndJoinDomain", "join domain fail");
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  syslog(LOG_INFO, "%s:%d joined domain %s %s", KLIBC_SOURCE_FILE, __LINE__, request->szDomain,
         signing == 1 ? "with signing" : "");
  return 0;
}

// Sets one key through Refill on the raw hash pointer. A negative result counts as failure.
bool SetHash(HashPtr &hash, const char *key, const std::string &value) {
  return Refill(hash, [&](KLIBSZHASH **raw) {
           return KLIBCSzHashSetValue(raw, key, value.c_str());
         }) >= 0;
}

// The caller must hold the SMB lock. Reads [global], edits the keys for join or leave, and writes
// the section back whole. Any failure returns -1 before smb.conf is written.
int ModifyConfLocked(KORR_WIN_JOIN *request, int ads, int signing) {
  char name[1024];
  int member = 0;
  if (WINIQuery1(name, sizeof(name), &member, nullptr) != 0)
    return -1;
  HashPtr global;
  int pairs = korr::accounts::ReadGlobalSection(kSmbConf, global);
  if (pairs < 0) {
    // Taken before syslog runs, so the second log line depends on the error from
    // ReadGlobalSection.
    bool no_global = KLIBCErrGet() == KLIBC_ERR_SECTION_NOT_FOUND;
    syslog(LOG_ERR, "(%d) KLIBCFileGetSection failed [%X]!!", __LINE__, KLIBCErrGet());
    if (no_global)
      syslog(LOG_ERR, "(%d) KLIBCFileSetSection error [no glbal section]!!", __LINE__);
    return -1;
  }
  KORRWinTrimMarkElements(global.get());
  bool ok = true;
  // A nonzero op is a join; zero is a leave.
  bool join = request->op != 0;
  // ADS join sets realm=<request realm> and security=ads and drops "client NTLMv2 auth". RPC join
  // sets realm=*, security=domain and NTLMv2 auth=no. A leave changes these keys only while the
  // box is still a member.
  if (join && ads) {
    ok = ok && SetHash(global, "realm", request->szRealm) && SetHash(global, "security", "ads");
    KLIBCSzHashRemoveKey(global.get(), "client NTLMv2 auth");
  } else if (join) {
    ok = ok && SetHash(global, "realm", "*") && SetHash(global, "security", "domain") &&
         SetHash(global, "client NTLMv2 auth", "no");
  } else if (member) {
    // A leave resets realm to "*" only when the current security is ads, then sets security=user
    // and drops the password server and NTLMv2 keys.
    const char *security = KLIBCSzHashGetValue(global.get(), "security");
    if (security != nullptr && strcmp(security, "ads") == 0)
      ok = ok && SetHash(global, "realm", "*");
    ok = ok && SetHash(global, "security", "user");
    KLIBCSzHashRemoveKey(global.get(), "password server");
    KLIBCSzHashRemoveKey(global.get(), "client NTLMv2 auth");
  }
  // Leave passes signing 0, so the sasl wrapping key is removed then.
  if (signing == 1)
    ok = ok && SetHash(global, "client ldap sasl wrapping", "sign");
  else
    KLIBCSzHashRemoveKey(global.get(), "client ldap sasl wrapping");
  // Picked in this order: the request's NetBIOS name, then for an ADS join WINIReadADSWorkgroup
  // (whose failure aborts), else the domain text. For example, a leave with szDomain "CORP" and no
  // NetBIOS name gives workgroup=CORP.
  std::string workgroup;
  if (request->szNetbiosName[0] != '\0') {
    workgroup = request->szNetbiosName;
  } else if (join && ads) {
    char read[256] = {};
    if (WINIReadADSWorkgroup(read, sizeof(read)) != 0)
      return -1;
    workgroup = read;
  } else {
    workgroup = request->szDomain;
  }
  syslog(LOG_INFO, "%s(%d) set hash workgroup to %s", __func__, __LINE__, workgroup.c_str());
  ok = ok && SetHash(global, "workgroup", workgroup);
  // "password server" mirrors the request's DC list; an empty list removes the key.
  if (request->szDCList[0] != '\0')
    ok = ok && SetHash(global, "password server", request->szDCList);
  else
    KLIBCSzHashRemoveKey(global.get(), "password server");
  // Any failed SetHash stops here, so smb.conf is left untouched.
  if (!ok)
    return -1;
  // The section is written as "\tkey=value\n" lines. Only a return of 1 counts as success.
  int written = KLIBCFileSetSection(kSmbConf, "global", nullptr, global.get(), "\t%s=%s\n");
  if (written != 1) {
    syslog(LOG_ERR, "(%d) KLIBCFileSetSection failed [%X]!!", __LINE__, KLIBCErrGet());
    return -1;
  }
  return 0;
}

// Checks the arguments, takes the SMB lock, and releases it after ModifyConfLocked whatever that
// returns.
int ModifyConf(KORR_WIN_JOIN *request, int ads, int signing) {
  if (request == nullptr || request->szDomain == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileLock(KLIBC_LOCK_SMB | KLIBC_LOCK_EXCLUSIVE, 10) != 0) {
    syslog(LOG_ERR, "%s(%d) lock file failed\n", __func__, __LINE__);
    return -1;
  }
  int result = ModifyConfLocked(request, ads, signing);
  KLIBCFileUnlock(KLIBC_LOCK_SMB);
  return result;
}

// Runs the ADS net join, then updates smb.conf with the same signing value. The state text is set
// here only for the smb.conf step, since CheckAndJoin sets its own.
int AdsJoinSetConf(KORR_WIN_JOIN *request, int signing) {
  int joined = WINICheckAndJoinDomain(request, 1, signing);
  if (joined != 0) {
    syslog(LOG_ERR, "%s:%d check and join failed (%d) (%d)", KLIBC_SOURCE_FILE, __LINE__, joined,
           signing);
    return -1;
  }
  int modified = ErrWINISmbConfModify1(request, 1, signing);
  if (modified != 0) {
    syslog(LOG_ERR, "%s:%d modify configuration failed (%d)", KLIBC_SOURCE_FILE, __LINE__,
           modified);
    KORRWinState1Set("WINIAdsJoinSetConf", kErrorSystem);
    return -1;
  }
  return 0;
}

// ---- KORRWinJoin1 ------------------------------------------------------------------

enum class Outcome { kDone, kTryRpc, kFailed };

// One instance serves one KORRWinJoin1 call. Run checks and copies the request, backs up, then
// either leaves or joins (ADS first, RPC as fallback). It then pauses services and switches
// nsswitch, and Tail finishes. The char pointers in request_ point into domain_, user_ and
// password_, so those strings must not change after Prepare.
class Join {
 public:
  int Run(KORR_WIN_JOIN *caller);

 private:
  bool Prepare(const KORR_WIN_JOIN &caller);
  Outcome AdsJoin();
  Outcome RpcJoin();
  int Leave();
  int Membership();
  int Tail();
  void RaiseEvents();
  int FailBeforePause();
  int FailAndResume();
  // True when no fixed DC is given: the list is empty or holds a '*'.
  bool FromDcList() const {
    return request_.szDCList[0] == '\0' || strchr(request_.szDCList, '*') != nullptr;
  }
  // Cut to fit szNetbiosName and always NUL-ended.
  void SetNetbios(const char *name) {
    korr::accounts::CopyOut(name, request_.szNetbiosName, sizeof(request_.szNetbiosName));
  }

  KORR_WIN_JOIN request_{};
  std::string domain_;
  std::string user_;
  std::string password_;
  JoinBackup backup_;
  // Set before each pause or resume attempt, so FailAndResume knows whether services must be
  // resumed.
  bool paused_ = false;
  // The domain state before the change. RaiseEvents compares it with the state afterwards.
  bool was_member_ = false;
  std::string old_name_;
  std::string old_sid_;
};

// Fills request_ with uppercased domain, realm and NetBIOS name and a bare user name. Returns
// false only when the domain cannot be uppercased.
bool Join::Prepare(const KORR_WIN_JOIN &caller) {
  char upper[1024] = {};
  if (KLIBCUnicodeUTF8StrUpper(caller.szDomain, upper, sizeof(upper)) < 0)
    return false;
  domain_ = upper;
  std::string_view user = caller.szUser;
  size_t slash = user.find('\\');
  if (slash != std::string_view::npos)
    user.remove_prefix(slash + 1);
  user_ = std::string(user.substr(0, user.find('@')));
  password_ = caller.szPassword;
  request_.op = caller.op;
  request_.blKeepServices = caller.blKeepServices;
  request_.szDomain = domain_.data();
  request_.szUser = user_.data();
  request_.szPassword = password_.data();
  // The DC list is copied at fixed size and forced NUL-ended; it is not uppercased.
  memcpy(request_.szDCList, caller.szDCList, sizeof(request_.szDCList));
  request_.szDCList[sizeof(request_.szDCList) - 1] = '\0';
  // An empty text leaves the output all zero from request_{}. An uppercase failure is only logged.
  auto upper_into = [](const char *text, char *out, int size) {
    if (text[0] == '\0')
      return;
    if (KLIBCUnicodeUTF8StrUpper(text, out, size) < 0)
      syslog(LOG_ERR, "%s(%d) KLIBCUnicodeUTF8StrUpper error:%x\n", "KORRWinJoin1", __LINE__,
             KLIBCErrGet());
  };
  // strnlen bounds the reads by the array sizes, so a caller array without a NUL is still read
  // only within its size.
  std::string realm(caller.szRealm, strnlen(caller.szRealm, sizeof(caller.szRealm)));
  std::string netbios(caller.szNetbiosName,
                      strnlen(caller.szNetbiosName, sizeof(caller.szNetbiosName)));
  upper_into(realm.c_str(), request_.szRealm, sizeof(request_.szRealm));
  upper_into(netbios.c_str(), request_.szNetbiosName, sizeof(request_.szNetbiosName));
  return true;
}

// Finds the realm, DC addresses and NetBIOS workgroup, logs in with Kerberos, runs the ADS join
// with the smb.conf update, and checks port 445 of the DC. kTryRpc lets Run fall back to RpcJoin;
// kFailed ends the call.
Outcome Join::AdsJoin() {
  syslog(LOG_INFO, "%s:%d specify domain name=%s", KLIBC_SOURCE_FILE, __LINE__, domain_.c_str());
  // A flat domain such as "CORP" doubles as the NetBIOS name when none was given.
  if (!HasDot(request_.szDomain) && request_.szNetbiosName[0] == '\0')
    SetNetbios(request_.szDomain);
  syslog(LOG_INFO, "%s:%d Use ads join", KLIBC_SOURCE_FILE, __LINE__);
  // The realm comes from the caller, then WINIGetRealm, then a dotted domain itself. Without any
  // of these, ADS is abandoned.
  if (request_.szRealm[0] != '\0') {
    syslog(LOG_INFO, "%s:%d ads join: use FQDN=%s", KLIBC_SOURCE_FILE, __LINE__, request_.szRealm);
  } else if (WINIGetRealm(&request_) == 0) {
    syslog(LOG_INFO, "%s:%d ads join: get FQDN=%s", KLIBC_SOURCE_FILE, __LINE__, request_.szRealm);
  } else if (HasDot(request_.szDomain)) {
    korr::accounts::CopyOut(request_.szDomain, request_.szRealm, sizeof(request_.szRealm));
  } else {
    syslog(LOG_ERR, "%s(%d) ads get FQDN name fail", __func__, __LINE__);
    return Outcome::kTryRpc;
  }
  // The DC address lookup is informational; a failure is only logged and szDCAddrs may stay empty.
  if (KORRWinISearchLDAP(request_.szRealm) == 1 &&
      KORRWinIGetKDCIP(request_.szDCAddrs, sizeof(request_.szDCAddrs)) == 1)
    syslog(LOG_INFO, "%s:%d ads join: get dc ip=%s", KLIBC_SOURCE_FILE, __LINE__,
           request_.szDCAddrs);
  else
    syslog(LOG_ERR, "%s:%d ads join: dc ip failed", KLIBC_SOURCE_FILE, __LINE__);
  char found[128] = {};
  if (request_.szNetbiosName[0] != '\0') {
    syslog(LOG_INFO, "%s:%d ads join: use domain netbios name=%s", KLIBC_SOURCE_FILE, __LINE__,
           request_.szNetbiosName);
  } else if (request_.szDCList[0] != '\0' &&
             WINIWorkgroup(found, sizeof(found), request_.szDCList) == 0) {
    SetNetbios(found);
    syslog(LOG_INFO, "%s:%d ads join: get domain netbios name=%s", KLIBC_SOURCE_FILE, __LINE__,
           found);
  }
  // Only without a name so far and without a fixed DC: the DC addresses are asked first, then the
  // realm.
  if (request_.szNetbiosName[0] == '\0' && FromDcList()) {
    bool got = request_.szDCAddrs[0] != '\0' &&
               WINIWorkgroup(found, sizeof(found), request_.szDCAddrs) == 0;
    if (!got && WINIWorkgroup(found, sizeof(found), request_.szRealm) != 0) {
      syslog(LOG_ERR, "%s:%d ads join: query netbios name failed", KLIBC_SOURCE_FILE, __LINE__);
      return Outcome::kTryRpc;
    }
    SetNetbios(found);
  }
  // A workgroup name that is also a host name is refused.
  if (KORRWinDCNameIsHostName(request_.szNetbiosName) == 1) {
    KORRWinState1Set("WINIAdsJoin", kInvalidWorkgroup);
    return Outcome::kTryRpc;
  }
  // A DNS conflict is only warned about and does not stop the join.
  if (CheckDNSHostConflict(request_.szRealm) == 1)
    syslog(LOG_WARNING, "%s:%d DNS server exist [%s] record, but it seems like an another client",
           KLIBC_SOURCE_FILE, __LINE__, request_.szRealm);
  // Per the logs, 1 logs in "with ip" and 0 "without ip". The second try is made only when the DC
  // list holds a '*'.
  if (WINIDoKrb5Login(&request_, 1) != 0) {
    if (strchr(request_.szDCList, '*') == nullptr) {
      syslog(LOG_ERR, "%s:%d krb5 login with ip failed", KLIBC_SOURCE_FILE, __LINE__);
      return Outcome::kTryRpc;
    }
    if (WINIDoKrb5Login(&request_, 0) != 0) {
      syslog(LOG_ERR, "%s:%d krb5 login without ip failed", KLIBC_SOURCE_FILE, __LINE__);
      return Outcome::kTryRpc;
    }
  }
  // Tries without signing, then with signing.
  if (WINIAdsJoinSetConf(&request_, 0) != 0 && WINIAdsJoinSetConf(&request_, 1) != 0)
    return Outcome::kTryRpc;
  char dc[256] = {};
  // An unreachable 445/tcp on the recorded DC fails an ADS join outright, with no RPC fallback.
  // RpcJoin only warns in that case.
  if (KORRWinDomainInfoServerGet("ads:dc_name", "ads:mtime", dc, sizeof(dc)) == 1 &&
      dc[0] != '\0' && KORRNetIsConnected(dc, 445, 5) != 1) {
    syslog(LOG_ERR,
           "%s:%d 445/tcp for DC [%s] is unreachable. Please check your network or firewall "
           "settings.",
           KLIBC_SOURCE_FILE, __LINE__, dc);
    KORRWinState1Set("KORRWinJoin1",
                     "445/tcp is unreachable for DC. Please check the network and firewall "
                     "settings.");
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

// The older domain join. It finds the NetBIOS workgroup, records the PDC address, runs net rpc
// join and updates smb.conf. Every failure is kFailed.
Outcome Join::RpcJoin() {
  syslog(LOG_INFO, "%s:%d Use rpc join", KLIBC_SOURCE_FILE, __LINE__);
  char found[128] = {};
  if (request_.szNetbiosName[0] != '\0') {
    syslog(LOG_INFO, "%s:%d rpc join: use NetBios name=%s", KLIBC_SOURCE_FILE, __LINE__,
           request_.szNetbiosName);
  } else if (request_.szDCList[0] != '\0' &&
             WINIWorkgroup(found, sizeof(found), request_.szDCList) == 0) {
    SetNetbios(found);
    syslog(LOG_INFO, "%s:%d rpc join: get domain netbios name=%s", KLIBC_SOURCE_FILE, __LINE__,
           found);
  }
  if (request_.szNetbiosName[0] == '\0' && FromDcList()) {
    // A flat domain becomes the NetBIOS name. For a dotted one, the DC addresses are preferred
    // over the realm, and a failed query leaves the name empty without stopping here.
    if (!HasDot(request_.szDomain)) {
      SetNetbios(request_.szDomain);
    } else if (request_.szDCAddrs[0] != '\0' || request_.szRealm[0] != '\0') {
      const char *targets = request_.szDCAddrs[0] != '\0' ? request_.szDCAddrs : request_.szRealm;
      if (WINIWorkgroup(found, sizeof(found), targets) == 0)
        SetNetbios(found);
    } else {
      syslog(LOG_ERR, "%s:%d rpc join: query netbios name failed", KLIBC_SOURCE_FILE, __LINE__);
      return Outcome::kFailed;
    }
  }
  if (KORRWinDCNameIsHostName(request_.szNetbiosName) == 1) {
    KORRWinState1Set("WININt4Join", kInvalidWorkgroup);
    return Outcome::kFailed;
  }
  // "net lookup dc <name>" writes into pdc_ip (truncated). If it fails, the same command is rerun
  // as "lookup pdc" and its result is ignored.
  ToolRun lookup;
  lookup.argv = {kNetTool, "lookup", "dc", request_.szNetbiosName};
  lookup.out = Sink::kFile;
  lookup.file = kPdcIp;
  if (RunTool(lookup) != 0) {
    lookup.argv[2] = "pdc";
    RunTool(lookup);
  }
  if (WINICheckAndJoinDomain(&request_, 0, 0) != 0) {
    syslog(LOG_ERR, "%s(%d) rpc join failed\n", __func__, __LINE__);
    return Outcome::kFailed;
  }
  if (ErrWINISmbConfModify1(&request_, 0, 0) != 0) {
    syslog(LOG_ERR, "%s(%d) modify configuration failed\n", __func__, __LINE__);
    KORRWinState1Set("WININt4Join", kErrorSystem);
    return Outcome::kFailed;
  }
  char dc[256] = {};
  if (KORRWinDomainInfoServerGet("rpc:desthost", "rpc:mtime", dc, sizeof(dc)) == 1 &&
      dc[0] != '\0' && KORRNetIsConnected(dc, 445, 5) != 1)
    syslog(LOG_WARNING,
           "%s:%d 445/tcp for DC [%s] is unreachable. Please check your network or firewall "
           "settings.",
           KLIBC_SOURCE_FILE, __LINE__, dc);
  return Outcome::kDone;
}

// For failures before services are paused. Per KLIBCProcForkEx's flags, the DC test runs detached
// with no standard streams. If execl fails, the child ends with _exit(255) instead of returning
// into the join code. The files are then restored.
int Join::FailBeforePause() {
  // The DC test runs on its own, detached, to tell the user what failed.
  if (KLIBCProcForkEx(KLIBC_FORK_NULL_STDIO | KLIBC_FORK_CLOSE_FDS | KLIBC_FORK_NEW_SESSION |
                      KLIBC_FORK_DETACH) == 0) {
    execl(korr::accounts::kDcTestTool, korr::accounts::kDcTestTool, request_.szNetbiosName,
          request_.szRealm, static_cast<char *>(nullptr));
    _exit(255);
  }
  backup_.Restore();
  return -1;
}

// Resumes only services this call paused. paused_ is cleared so a second call does not resume
// again.
int Join::FailAndResume() {
  backup_.Restore();
  if (paused_ && !request_.blKeepServices)
    ResumeServices();
  paused_ = false;
  return -1;
}

// paused_ is set before pausing, so a partial pause is still resumed by FailAndResume. nsswitch
// gets winbind first (1) one second after the pause.
int Join::Membership() {
  if (!request_.blKeepServices) {
    paused_ = true;
    if (!PauseServices()) {
      KORRWinState1Set("KORRWinJoin1", kErrorSystem);
      return FailAndResume();
    }
  }
  korr::platform::SleepFor(std::chrono::seconds(1));
  if (KORRNssWinbindFirstSet(1) != 0) {
    syslog(LOG_ERR, "%s(%d) modify nsswitch failed\n", __func__, __LINE__);
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return FailAndResume();
  }
  return Tail();
}

int Join::Leave() {
  // A domain holding any of these characters, non-plain text, or nothing is refused. For example
  // "CORP/X" is refused. Nothing has changed yet, so no Restore is needed.
  static const char kRefused[] = ";=\"><*+:\\|?,[]/";
  if (strpbrk(request_.szDomain, kRefused) != nullptr || !IsPlainText(request_.szDomain) ||
      request_.szDomain[0] == '\0') {
    syslog(LOG_ERR, "%s(%d) bad parameters\n", "KORRWinJoin1", __LINE__);
    KORRWinState1Set("KORRWinJoin1", kInvalidWorkgroup);
    return -1;
  }
  // Here blKeepServices is false, so this matches FailAndResume.
  if (!request_.blKeepServices) {
    paused_ = true;
    if (!PauseServices()) {
      KORRWinState1Set("KORRWinJoin1", kErrorSystem);
      backup_.Restore();
      ResumeServices();
      return -1;
    }
  }
  // 0 takes winbind off the front of nsswitch.
  if (KORRNssWinbindFirstSet(0) != 0) {
    syslog(LOG_ERR, "%s(%d) modify nsswitch failed", "KORRWinJoin1", __LINE__);
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return FailAndResume();
  }
  // ads=0 and signing=0 make ModifyConf reset security to user while still a member and drop the
  // sasl wrapping key.
  if (ErrWINISmbConfModify1(&request_, 0, 0) != 0) {
    syslog(LOG_ERR, "%s(%d) modify smb failed:%x", "KORRWinJoin1", __LINE__, KLIBCErrGet());
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return FailAndResume();
  }
  KORRHomeDisablePure(2);
  unsigned int *local_uids = nullptr;
  unsigned int *local_gids = nullptr;
  // Writes back the uid and gid lists just read, with the other two lists null. Both arrays are
  // freed whether or not the read succeeded.
  if (KORRGroupExtraAdminGet("NRV", &local_uids, &local_gids, nullptr, nullptr) == 1 &&
      KORRGroupExtraAdminSet("NRV", local_uids, local_gids, nullptr, nullptr) != 0)
    syslog(LOG_ERR, "Failed to clear NRV delegated admin settings [0x%04X %s:%d]", KLIBCErrGet(),
           KLIBCErrorGetFile(), KLIBCErrorGetLine());
  free(local_uids);
  free(local_gids);
  return Tail();
}

// The shared end of join and leave. It stops the list builders and deletes the domain list and its
// databases so they are rebuilt for the new domain. It records the auth user on a join, stores the
// joined flag and resumes services. A failure to store the flag is only logged.
int Join::Tail() {
  StopListBuilder("/tmp/domain_user.pid");
  StopListBuilder("/tmp/domain_group.pid");
  unlink(Private("domain_list").c_str());
  for (const char *pattern : kDbPatterns) {
    for (const std::string &path : Matches(pattern))
      unlink(path.c_str());
  }
  if (request_.op != 0)
    KORRWinSetWbinfoAuthUser(request_.szDomain, request_.szUser, request_.szPassword);
  if (KORRWinDomainJoinedSet(request_.op != 0 ? 1 : 0) != 0)
    syslog(LOG_ERR, "%s:%d Failed to save domain info.[0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine());
  // If resume fails, FailAndResume restores the snapshot, including the joined flag set above, and
  // tries the resume once more.
  if (!request_.blKeepServices) {
    paused_ = true;
    if (!ResumeServices()) {
      syslog(LOG_ERR, "%s(%d) KorrWinNetwork fail", "KORRWinJoin1", __LINE__);
      KORRWinState1Set("KORRWinJoin1", kErrorSystem);
      return FailAndResume();
    }
    paused_ = false;
  }
  RaiseEvents();
  KORRWinState1Set("KORRWinJoin1", "success");
  return 0;
}

// Compares the domain before and after the change. The same domain raises nothing: equal SIDs, or,
// without an old SID, names equal ignoring case. Otherwise a leave event for the old domain and a
// join event for the new one follow; moving from CORP to LAB raises both.
void Join::RaiseEvents() {
  char name[1024] = {};
  int member = 0;
  if (WINIQuery1(name, sizeof(name), &member, nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get domain info.", KLIBC_SOURCE_FILE, __LINE__);
    return;
  }
  char sid[256] = {};
  if (member && KORRWinDomSidGet(sid, sizeof(sid)) < 0)
    syslog(LOG_ERR, "%s:%d Failed to get domain sid.", KLIBC_SOURCE_FILE, __LINE__);
  if (was_member_ && member) {
    bool same = !old_sid_.empty() ? old_sid_ == sid : strcasecmp(old_name_.c_str(), name) == 0;
    if (same)
      return;
  }
  // A plugin that fails to initialise is logged and skipped. RESULT is always 0.
  auto raise = [](const char *event, const std::string &domain) {
    KLIBPLUGIN *plugin = nullptr;
    if (KLIBPluginSdkInit("dirsvs", event, &plugin) < 0 || plugin == nullptr) {
      syslog(LOG_ERR, "%s:%d failed Init Plugins", KLIBC_SOURCE_FILE, __LINE__);
      return;
    }
    KLIBPluginSetArg(plugin, "TYPE", "domain");
    KLIBPluginSetArg(plugin, "DOMAIN", domain.c_str());
    KLIBPluginSetArgInt(plugin, "RESULT", 0);
    KLIBPluginAction(plugin, KLIBPLUGIN_ACTION_POST);
    KLIBPluginExit(plugin);
  };
  if (was_member_)
    raise("dirsvs_leave", old_name_);
  if (member)
    raise("dirsvs_join", name);
}

// Records the state before the change, checks and copies the request, deletes stale files, saves
// the backup, then leaves or joins. Failures before the backup return -1 with nothing to restore.
int Join::Run(KORR_WIN_JOIN *caller) {
  KORRWinState1Set("KORRWinJoin1", "start");
  if (caller == nullptr) {
    syslog(LOG_ERR, "%s(%d) bad parameters", "KORRWinJoin1", __LINE__);
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return -1;
  }
  char name[1024] = {};
  int member = 0;
  if (WINIQuery1(name, sizeof(name), &member, nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to get domain info.", KLIBC_SOURCE_FILE, __LINE__);
    return -1;
  }
  // An old SID is kept only when KORRWinDomSidGet returns 1. Otherwise RaiseEvents compares by
  // name.
  was_member_ = member != 0;
  old_name_ = name;
  if (was_member_) {
    char sid[256] = {};
    if (KORRWinDomSidGet(sid, sizeof(sid)) == 1)
      old_sid_ = sid;
  }
  // Texts bound for smb.conf must stay on their line.
  if (caller->szDomain == nullptr || caller->szUser == nullptr || caller->szPassword == nullptr ||
      !IsPlainText(caller->szDomain) ||
      !IsPlainText(std::string(caller->szDCList, strnlen(caller->szDCList, 128))) ||
      !IsPlainText(std::string(caller->szRealm, strnlen(caller->szRealm, 256))) ||
      !IsPlainText(std::string(caller->szNetbiosName, strnlen(caller->szNetbiosName, 128)))) {
    // A leave with a domain reports an invalid workgroup; everything else reports a system error.
    syslog(LOG_ERR, "%s(%d) bad parameters", "KORRWinJoin1", __LINE__);
    KORRWinState1Set("KORRWinJoin1", caller->op == 0 && caller->szDomain != nullptr
                                         ? kInvalidWorkgroup
                                         : kErrorSystem);
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!Prepare(*caller)) {
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return -1;
  }
  // Leftover .bak files and the join log are removed before the snapshot, so they are not part of
  // it, and last_join_info starts empty for this call.
  const std::string stale[] = {std::string(kSmbConf) + ".bak", Private("workgroup.bak"),
                               Private("domain_user.bak"), Private("domain_group.bak"),
                               kLastJoinInfo};
  for (const std::string &path : stale)
    unlink(path.c_str());
  if (!backup_.Save()) {
    syslog(LOG_ERR, "%s(%d) backup files failed\n", "KORRWinJoin1", __LINE__);
    KORRWinState1Set("KORRWinJoin1", kErrorSystem);
    return -1;
  }
  // A leave skips both join methods.
  if (request_.op == 0)
    return Leave();
  Outcome outcome = AdsJoin();
  if (outcome == Outcome::kTryRpc) {
    // RPC needs a non-empty domain and user. This is checked only once ADS has given up.
    if (request_.szDomain[0] == '\0' || request_.szUser[0] == '\0') {
      syslog(LOG_ERR, "%s:%d rpc join:invalid parameter", KLIBC_SOURCE_FILE, __LINE__);
      return FailBeforePause();
    }
    outcome = RpcJoin();
  }
  // kFailed from either method ends here; services were never paused on this path.
  if (outcome != Outcome::kDone)
    return FailBeforePause();
  return Membership();
}

}  // namespace

extern "C" {

// A fresh Join per call, so no state carries between calls. AtBoundary is given -1 as the failure
// result.
int KORRWinJoin1(KORR_WIN_JOIN *pReq) {
  return AtBoundary(-1, [&] {
    Join join;
    return join.Run(pReq);
  });
}

// The C entry that Join's ADS and RPC steps call for the net join.
int WINICheckAndJoinDomain(KORR_WIN_JOIN *pReq, int blAds, int blSigning) {
  return AtBoundary(-1, [&] { return CheckAndJoin(pReq, blAds, blSigning); });
}

// The C entry used by the ADS, RPC and leave paths to rewrite the [global] section.
int ErrWINISmbConfModify1(KORR_WIN_JOIN *pReq, int blAds, int blSigning) {
  return AtBoundary(-1, [&] { return ModifyConf(pReq, blAds, blSigning); });
}

// The C entry AdsJoin calls once without and once with signing.
int WINIAdsJoinSetConf(KORR_WIN_JOIN *pReq, int blSigning) {
  return AtBoundary(-1, [&] { return AdsJoinSetConf(pReq, blSigning); });
}

}  // extern "C"
