// Paths and helpers shared by the backup library's sources.
#ifndef KORR_PLATFORM_BKPTASK_INTERNAL_H
#define KORR_PLATFORM_BKPTASK_INTERNAL_H

#include <json/json.h>
#include <sys/types.h>
#include <syslog.h>

#include <exception>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "bkptask/bkptask.h"
#include "platform/json_store.h"

namespace KORR::Backup::internal {

inline constexpr const char *kStoreRoot = "/usr/korr/etc/bkptask";
inline constexpr const char *kTaskKind = "task";
inline constexpr const char *kRepoKind = "repo";
inline constexpr const char *kResultKind = "result";
inline constexpr const char *kProgressFolder = "/run/bkptask/progress";

// The member `key` of a JSON object, or nullptr when it has none (unlike
// operator[], the lookup adds nothing; a value that is no object has none).
inline const Json::Value *FindMember(const Json::Value &object, std::string_view key) {
  return object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
}

// A single path component: not empty, no "/", not "." or "..", no NUL.
inline bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// -1, 0 or 1 as version a is below, equal to or above version b, in one
// total order. Versions are numbers parted by runs of "." or "-" ("1.10"
// above "1.9", "1.0-2" equal to "1.0.2"); a number is digits only and
// compares by value whatever its length, leading zeros aside; zeros at the
// end count for nothing ("1.0" equals "1"). From the first other byte on
// ("+", a blank, a letter), the rest is text and compares byte-wise, with
// the other's text or with the digits of the other's number ("1.0+2" below
// "1.0.2" below "1.0a"). A version whose parts run out first is below.
int CompareVersions(const std::string &a, const std::string &b);

// True when `volume` is a mounted volume of the volume table and `share` a
// share whose folder is VOLUME/SHARE: the only places a local repository
// may keep its targets.
bool IsVolumeShare(const std::string &volume, const std::string &share);
// True when `volume` is a mounted, writable data volume of the volume table:
// where an image repository keeps its folder kImageFolder.
bool IsDataVolume(const std::string &volume);
// What a destination on this unit offers: the shares of the share database
// (ordinary, USB and eSATA shares) and the mounted writable data volumes.
std::list<std::string> LocalShares();
std::list<std::string> DataVolumes();

// The folder of an image repository on its volume.
inline constexpr const char *kImageFolder = "@img_bkp_repo";
// The repository option that records its creator's uid.
inline constexpr const char *kCreatorOption = "creator_uid";

// The description getRepoInfo gives of any repository: id, name, types and
// its options; a scrambled option (a password or secret) and the access key
// show only as "<key>_set", never their values.
Json::Value DescribeRepository(const Repository &repository);
// True when the user may work on the repository: root, an administrator or
// the user who created it.
bool MayUseRepository(const Repository &repository, uid_t uid);
// The name of the user who created the repository; false when none is
// recorded or the user is gone.
bool CreatorName(const Repository &repository, std::string &name);
// The manager of a repository whose destination is another server or a
// cloud service: its connection parameters are taken, described and
// compared; every other call fails with kErrNotSupported.
std::shared_ptr<TargetManager> MakeRemoteTargetManager(const Repository &repository);
// The description ("target.json") of a target of a local or image
// repository: read; opened for a change (the target's folder, -1 when there
// is none or it is refused; `what` names it), to be written back through
// that descriptor with WriteTargetAt; or made with the target's folder (an
// error number: kErrNone when made).
bool ReadTargetRecord(const Repository &repository, const std::string &target_id,
                      Json::Value &record);
int OpenTargetRecord(const Repository &repository, const std::string &target_id,
                     Json::Value &record, std::string &what);
int MakeTargetRecord(const Repository &repository, const std::string &target_id,
                     const Json::Value &record);
// What the stored task of a target and the target's description `record`
// add to its property: folders, applications, thumbnails, source, owner id
// and what may be changed.
void DescribeTargetUse(const Repository &repository, const std::string &target_id,
                       const Json::Value &record, TargetProperty &property);
// This unit's host name.
std::string HostName();
// True when the repository's destination is on this unit (local, image).
bool IsLocalKind(const Repository &repository);
// True when uid is in the administrators group.
bool IsAdministrator(uid_t uid);
// True when the user (with the groups it belongs to) is named by an allowed
// entry whose access holds every bit of `access` (0: never).
bool EntriesGrant(const Json::Value &entries, uid_t uid, int access);
// The same for an action (kAction...) over the repository's entries, or
// over the owner and entries of the target whose description is `record`.
bool RepositoryGrants(const Repository &repository, uid_t uid, int action);
bool TargetGrants(const Json::Value &record, uid_t uid, int action);

// Removes from an open store folder what writes that a kill cut off left:
// their temporaries, by the one temporary-copy rule (korr::io::
// RemoveTemporaryCopies), a first write's too. Only under the folder's lock,
// which every writer of the library holds while its temporary exists, so a
// live write's temporary is never taken.
void SweepCutOffWrites(const korr::platform::JsonStore &store);

// The lock of a store folder, taken to change a record there: it sweeps the
// folder first, so what a killed run left goes at the next run.
class StoreLock {
 public:
  explicit StoreLock(const korr::platform::JsonStore &store) : lock_(store) {
    SweepCutOffWrites(store);
  }

 private:
  korr::platform::JsonStore::Lock lock_;
};

// The error number of a listed fault; with an "errors" array the n-th call
// gets its n-th number (the last one beyond its end), counted in the record.
int NextFaultError(const Json::Value &fault, const char *operation);

// Runs the body of a public call so that no exception leaves the library:
// one is logged and the call fails with `failure`.
template <typename Result, typename Body>
Result AtEdge(Result failure, Body &&body) {
  try {
    return body();
  } catch (const std::exception &e) {
    syslog(LOG_ERR, "%s:%d backup library call failed: %s", __FILE__, __LINE__, e.what());
  } catch (...) {
    syslog(LOG_ERR, "%s:%d backup library call failed", __FILE__, __LINE__);
  }
  return failure;
}

}  // namespace KORR::Backup::internal

#endif  // KORR_PLATFORM_BKPTASK_INTERNAL_H
