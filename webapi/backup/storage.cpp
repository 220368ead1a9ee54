// "KORR.Backup.Storage" APIs: candidate destinations of a new repository
// (local volumes and shares, S3 regions and buckets, what a remote server
// offers), each marked when a stored repository already uses it.
#include <syslog.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "connect_result.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/volume.h"
#include "korr/volumetab.h"
#include "module.h"
#include "request_param.h"
#include "task_loader.h"
#include "util.h"

using KORR::Backup::OptionMap;
using KORR::Backup::Repository;
using KORR::Backup::TargetManager;

namespace {

// The stored repositories, loaded once per request: every candidate is
// matched against the same snapshot.
struct StoredRepositories {
  // False when listing the ids fails; RepositoryMatch then treats every candidate as unused.
  bool listed = false;
  std::vector<Repository> repositories;

  StoredRepositories() {
    std::list<int> ids;
    // Repositories whose load fails are left out without notice, so they never mark a candidate as
    // used.
    listed = Repository::listId(ids);
    for (int id : ids) {
      Repository repository;
      if (repository.load(id))
        repositories.push_back(std::move(repository));
    }
  }
};

// The values the destination of `repository` offers for `key`; false with
// the library's error number.
bool AvailableValues(const Repository &repository, const std::string &key,
                     std::list<std::string> &values, int &error) {
  // The manager is chosen from the repository's target and transfer types. When no manager fits
  // the pair, the error is the bad-parameter code rather than a library one.
  auto manager = TargetManager::factory(repository);
  if (!manager) {
    error = KORR::Backup::kErrBadParam;
    return false;
  }
  OptionMap options;
  // Asks the destination what it offers. On failure, error carries the manager's own last error
  // for the caller to map.
  if (!manager->getAvailableOptions(options)) {
    error = manager->getLastError();
    return false;
  }
  // The offered options hold one list per key; a key without a list counts as a bad parameter.
  if (!options.optGet(key, values)) {
    error = KORR::Backup::kErrBadParam;
    return false;
  }
  return true;
}

// Transfer types whose destination is another server, so the remote address and user take part in
// telling destinations apart.
bool IsServerTransfer(const std::string &type) {
  return type == Repository::SZV_TRANS_RSYNC || type == Repository::SZV_TRANS_RSYNC_BV ||
         type == Repository::SZV_TRANS_IMAGE_REMOTE;
}

// A text option that is present and, with `non_empty`, not empty.
bool Option(const Repository &repository, const char *key, std::string &value,
            bool non_empty = false) {
  // Dereferences getOptions() without a check, so callers must first make sure it is not null, as
  // RepositoryMatch does for both sides.
  return repository.getOptions()->optGet(key, value) && (!non_empty || !value.empty());
}

// The stored repository that already uses the candidate `name` of the
// destination that `candidate` describes.
bool RepositoryMatch(const std::string &name, const Repository &candidate,
                     const StoredRepositories &stored, std::string &repository_name) {
  // Returns the first stored repository, in load order, whose target and transfer types equal the
  // candidate's and whose option names the same destination.
  if (!stored.listed || candidate.getOptions() == nullptr)
    return false;
  for (const Repository &repository : stored.repositories) {
    if (repository.getTargetType() != candidate.getTargetType() ||
        repository.getTransferType() != candidate.getTransferType() ||
        repository.getOptions() == nullptr)
      continue;
    // For server transfers, the stored address and user must be non-empty and equal the
    // candidate's. A candidate without them, such as a bare template, never matches a stored
    // server repository.
    if (IsServerTransfer(repository.getTransferType())) {
      std::string addr, user, candidate_addr, candidate_user;
      if (!Option(repository, Repository::SZK_REMOTE_ADDR, addr, true) ||
          !Option(repository, Repository::SZK_REMOTE_USER, user, true) ||
          !Option(candidate, Repository::SZK_REMOTE_ADDR, candidate_addr) ||
          !Option(candidate, Repository::SZK_REMOTE_USER, candidate_user) ||
          addr != candidate_addr || user != candidate_user)
        continue;
    }
    const std::string type = repository.getTargetType();
    std::string value, key, candidate_key;
    bool match = false;
    // The option compared with name depends on the target type: the share, the volume or the
    // bucket. Any other target type never matches.
    if (type == Repository::SZV_TARGET_SHARE) {
      match = Option(repository, Repository::SZK_REMOTE_SHARE, value) && value == name;
    } else if (type == Repository::SZV_TARGET_IMAGE) {
      match = Option(repository, Repository::SZK_REMOTE_VOLUME, value) && value == name;
    } else if (type == Repository::SZV_TARGET_CLOUD ||
               type == Repository::SZV_TARGET_CLOUD_MULTIVERSION) {
      // A bucket matches only under the same access key, so bucket "b" stored with key "K1" is not
      // marked used for a candidate that has key "K2".
      match = Option(repository, Repository::SZK_REMOTE_KEY, key) &&
              Option(candidate, Repository::SZK_REMOTE_KEY, candidate_key) &&
              key == candidate_key && Option(repository, Repository::SZK_REMOTE_BUCKET, value) &&
              value == name;
    }
    if (match) {
      repository_name = repository.getName();
      return true;
    }
  }
  return false;
}

// fs_type stays -1 and read_only stays false until ShareVolumeLookup fills them.
struct ShareVolume {
  std::string volume_path;
  int fs_type = -1;
  bool read_only = false;
};

// Logs text with the library's error number, file and line. A null file prints as empty.
void LogSdkError(const char *text, int line) {
  const char *file = KLIBCErrorGetFile();
  syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", "storage", line, text, KLIBCErrGet(),
         file != nullptr ? file : "", KLIBCErrorGetLine());
}

// The volume under a share and its file system.
bool ShareVolumeLookup(const std::string &share, ShareVolume &found) {
  KORRSHARE *record = nullptr;
  // A failed lookup, or one that yields no record, logs the library error and reports no volume.
  if (KORRShareGet(share.c_str(), &record) != 0 || record == nullptr) {
    LogSdkError("share get failed", __LINE__);
    KORRShareFree(record);
    return false;
  }
  // A share without a path is looked up as "".
  const char *path = record->szPath != nullptr ? record->szPath : "";
  char volume[4096] = {};
  bool ok = false;
  KORR_MOUNT_VOL_INFO info{};
  // The buffer is zeroed and the call is given one byte less than its size, so the result keeps a
  // terminator.
  if (KORRShareVolPathGet(path, volume, 4095) != 0) {
    LogSdkError("share volume path get failed", __LINE__);
  } else if (KORRMountVolInfoGet(path, &info) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get vol info. [%s]", "storage", __LINE__, path);
  } else {
    found.volume_path = volume;
    found.fs_type = info.fsType;
    // A volume that is not writable counts as read-only.
    found.read_only = info.writable == 0;
    ok = true;
  }
  KORRShareFree(record);
  return ok;
}

// [name, usage, repository name]: usage 1 when a stored repository uses it.
Json::Value Candidate(const std::string &name, const Repository &candidate,
                      const StoredRepositories &stored) {
  // Example: share docs used by stored repository Nightly gives ["docs", 1, "Nightly"], and an
  // unused volume1 gives ["volume1", 0, ""].
  std::string repository_name;
  bool used = RepositoryMatch(name, candidate, stored, repository_name);
  Json::Value entry(Json::arrayValue);
  entry.append(name);
  entry.append(used ? 1 : 0);
  entry.append(repository_name);
  return entry;
}

// A candidate with only its target and transfer types set and no options. It is used both to ask a
// manager what it offers and as the side RepositoryMatch compares against.
Repository Template(const char *target_type, const std::string &transfer_type) {
  Repository repository;
  repository.setTargetType(target_type);
  repository.setTransferType(transfer_type);
  return repository;
}

}  // namespace

extern "C" {

void LocalVolumeList_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  // The library error from AvailableValues is dropped, and any failure answers operation-failed.
  Repository candidate = Template(Repository::SZV_TARGET_IMAGE, Repository::SZV_TRANS_IMAGE_LOCAL);
  std::list<std::string> volumes;
  int error = 0;
  if (!AvailableValues(candidate, Repository::SZK_REMOTE_VOLUME, volumes, error)) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // Stored repositories are loaded only after the destination has answered, once for all entries.
  StoredRepositories stored;
  Json::Value reply(Json::objectValue);
  reply["volume_list"] = Json::Value(Json::arrayValue);
  for (const auto &volume : volumes)
    reply["volume_list"].append(Candidate(volume, candidate, stored));
  response->SetSuccess(reply);
}

void LocalShareList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // With "volume" in the additional array, each entry gets the share's volume path as a fourth
  // element.
  const bool with_volume = JsonArrayHas(request->GetParam("additional"), "volume");
  Repository candidate = Template(Repository::SZV_TARGET_SHARE, Repository::SZV_TRANS_LOCAL);
  std::list<std::string> shares;
  int error = 0;
  if (!AvailableValues(candidate, Repository::SZK_REMOTE_SHARE, shares, error)) {
    response->SetError(4413);
    return;
  }
  StoredRepositories stored;
  Json::Value reply(Json::objectValue);
  reply["share_list"] = Json::Value(Json::arrayValue);
  for (const auto &share : shares) {
    ShareVolume volume;
    // Shares whose volume cannot be found are logged and left out of the list.
    if (!ShareVolumeLookup(share, volume)) {
      syslog(LOG_ERR, "%s:%d Failed to get volume info of share. [%s]", "storage", __LINE__,
             share.c_str());
      continue;
    }
    Json::Value entry = Candidate(share, candidate, stored);
    // An unused share on a read-only HFS+ volume is reported with usage 2 instead of 0; a used
    // share keeps 1.
    if (entry[1].asInt() == 0 && volume.fs_type == KORR_FS_TYPE_HFSPLUS && volume.read_only)
      entry[1] = 2;
    if (with_volume)
      entry.append(volume.volume_path);
    reply["share_list"].append(entry);
  }
  response->SetSuccess(reply);
}

void S3RegionList_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  Json::Value reply(Json::objectValue);
  reply["region_list"] = Json::Value(Json::arrayValue);
  // A fixed list; no destination is asked.
  for (const char *region : {"US", "EU", "US-WEST", "ASIA"})
    reply["region_list"].append(region);
  response->SetSuccess(reply);
}

void S3BucketList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // Only key and secret are required. transfer_type defaults to "" and then decides which manager
  // the factory picks, if any.
  static const char *const kRequired[] = {"key", "secret", nullptr};
  std::string key, secret, transfer_type;
  if (!ParamValidate(request, kRequired) || !ParamString(request, "key", "", key) ||
      !ParamString(request, "secret", "", secret) ||
      !ParamString(request, "transfer_type", "", transfer_type)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // The candidate carries the access key, so RepositoryMatch marks a bucket only when a stored
  // repository uses it under that same key.
  Repository candidate = Template(Repository::SZV_TARGET_CLOUD, transfer_type);
  candidate.setOption(Repository::SZK_REMOTE_KEY, key, false);
  candidate.setOption(Repository::SZK_REMOTE_SECRET, secret, true);
  auto manager = TargetManager::factory(candidate);
  if (!manager) {
    syslog(LOG_ERR, "%s:%d Not a valid target manager. [%s]", "storage", __LINE__,
           transfer_type.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  OptionMap options;
  if (!manager->getAvailableOptions(options)) {
    syslog(LOG_ERR, "%s:%d getAvailableOptions failed. [%s]", "storage", __LINE__,
           transfer_type.c_str());
    // Unlike the local lists, the manager's own last error passes through WebApiErrGet into the
    // response.
    response->SetError(WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED));
    return;
  }
  std::list<std::string> buckets;
  if (!options.optGet(Repository::SZK_REMOTE_BUCKET, buckets)) {
    syslog(LOG_ERR, "%s:%d get bucket list failed. [%s]", "storage", __LINE__,
           transfer_type.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  StoredRepositories stored;
  Json::Value reply(Json::objectValue);
  reply["bucket_list"] = Json::Value(Json::arrayValue);
  for (const auto &bucket : buckets)
    reply["bucket_list"].append(Candidate(bucket, candidate, stored));
  response->SetSuccess(reply);
}

void S3BucketCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // region is not in the required list and defaults to "" when absent.
  static const char *const kRequired[] = {"key", "secret", "transfer_type", "bucket", nullptr};
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  // Demo mode is refused after the required check, before any value is read or any destination is
  // touched.
  if (request->IsDemoMode()) {
    response->SetError(WEBAPI_BACKUP_ERR_DEMO_MODE);
    return;
  }
  std::string key, secret, region, bucket, transfer_type;
  if (!ParamString(request, "key", "", key) || !ParamString(request, "secret", "", secret) ||
      !ParamString(request, "region", "", region) || !ParamString(request, "bucket", "", bucket) ||
      !ParamString(request, "transfer_type", "", transfer_type)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  Repository candidate = Template("cloud", transfer_type);
  candidate.setOption(Repository::SZK_REMOTE_KEY, key, false);
  candidate.setOption(Repository::SZK_REMOTE_SECRET, secret, true);
  candidate.setOption(Repository::SZK_REMOTE_BUCKET, bucket, false);
  candidate.setOption(Repository::SZK_REMOTE_REGION, region, false);
  auto manager = TargetManager::factory(candidate);
  if (!manager) {
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // Asks the destination to create the repository that the candidate's key, secret, bucket and
  // region describe.
  if (!manager->createRemoteRepository(candidate)) {
    syslog(LOG_ERR, "%s:%d create repository failed. [%s]", "storage", __LINE__, bucket.c_str());
    response->SetError(WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED));
    return;
  }
  // Success carries a null data value.
  response->SetSuccess(Json::Value());
}

void NetworkConnectList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"dest", "account", "pwd", "connect_list", nullptr};
  // Read before validation so that one check covers it too; a connect_list that is not an array is
  // a bad parameter.
  const Json::Value connect_list = request->GetParam("connect_list");
  if (!ParamValidate(request, kRequired) || !connect_list.isArray()) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  StoredRepositories stored;
  Json::Value reply(Json::objectValue);
  reply["connect_list"] = Json::Value(Json::arrayValue);
  std::vector<int> codes;
  // Each element is one destination to probe. A malformed element, or request parameters that
  // cannot be applied, end the whole request and discard results already gathered.
  for (const auto &element : connect_list) {
    Repository repository;
    bool complete = false;
    // An element that is no object describes no repository.
    if (!element.isObject() || !SetRepositoryByJson(repository, element, complete, true)) {
      response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      return;
    }
    if (!SetRepositoryByRequest(repository, request, complete, false)) {
      response->SetError(4453);
      return;
    }
    // The key asked of the destination follows the element's target type; any other type leaves
    // the key empty.
    const std::string target_type = element["target_type"].asString();
    std::string key;
    if (target_type == Repository::SZV_TARGET_IMAGE)
      key = Repository::SZK_REMOTE_VOLUME;
    else if (target_type == Repository::SZV_TARGET_SHARE)
      key = Repository::SZK_REMOTE_SHARE;
    Json::Value result(Json::objectValue);
    result["error"] = 0;
    std::list<std::string> values;
    int error = 0;
    // A failed probe normally becomes that element's error code, with no list, and the loop goes
    // on. An error that isNoRetryNetworkError accepts ends the whole request with that code.
    if (!AvailableValues(repository, key, values, error)) {
      int code = WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      if (isNoRetryNetworkError(code)) {
        response->SetError(code);
        return;
      }
      result["error"] = code;
    } else {
      result["list"] = Json::Value(Json::arrayValue);
      for (const auto &value : values)
        result["list"].append(Candidate(value, repository, stored));
    }
    // One code per element, in request order, with 0 for a successful probe.
    codes.push_back(result["error"].asInt());
    reply["connect_list"].append(result);
  }
  int code = 0;
  // DecideConnectResults uses all the codes to decide between success with every element's result
  // and failure with the code it sets.
  if (DecideConnectResults(codes, &code))
    response->SetSuccess(reply);
  else
    response->SetError(code);
}

}  // extern "C"
