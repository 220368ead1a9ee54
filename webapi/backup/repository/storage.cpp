// "KORR.Backup.Storage" APIs: candidate destinations of a new repository
// (local volumes and shares, S3 regions and buckets, what a remote server
// offers), each marked when a stored repository already uses it.
#include <syslog.h>

#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "handler_start.h"
#include "korr/error.h"
#include "korr/share.h"
#include "korr/volume.h"
#include "korr/volumetab.h"
#include "module.h"
#include "repository/connect_result.h"
#include "request_param.h"
#include "task/task_loader.h"
#include "util.h"

using KORR::Backup::OptionMap;
using KORR::Backup::Repository;
using KORR::Backup::TargetManager;

namespace {

// The values the destination of `repository` offers for `key`; false with
// the library's error number.
bool AvailableValues(const Repository &repository, const std::string &key,
                     std::list<std::string> &values, int &error) {
  // The factory picks a manager from the repository's transfer and target types; no manager is
  // reported as a bad parameter and not as a library error.
  auto manager = TargetManager::factory(repository);
  if (!manager) {
    error = KORR::Backup::kErrBadParam;
    return false;
  }
  OptionMap options;
  // Asks the destination itself for what it offers; on failure the manager's last error is passed
  // out in `error`.
  if (!manager->getAvailableOptions(options)) {
    error = manager->getLastError();
    return false;
  }
  // A key the destination does not offer also counts as a bad parameter; `values` holds only what
  // optGet wrote.
  if (!options.optGet(key, values)) {
    error = KORR::Backup::kErrBadParam;
    return false;
  }
  return true;
}

// These transfer types reach a remote server, so a stored repository of one of them can match a
// candidate only on the same address and login.
bool IsServerTransfer(const std::string &type) {
  return type == Repository::SZV_TRANS_RSYNC || type == Repository::SZV_TRANS_RSYNC_BV ||
         type == Repository::SZV_TRANS_IMAGE_REMOTE;
}

// A text option that is present and, with `non_empty`, not empty.
bool Option(const Repository &repository, const char *key, std::string &value,
            bool non_empty = false) {
  // With `non_empty`, an empty value counts as absent. Without it, an empty value is accepted, so
  // a candidate with an empty user still compares, but only against a stored user that is itself
  // not empty.
  return repository.getOptions()->optGet(key, value) && (!non_empty || !value.empty());
}

// Finds the stored repository that already uses a candidate of the
// destination that `candidate` describes. The stored repositories are read
// once: those whose types and connection match the destination are indexed
// by the name they use there (share, volume or bucket), the first one in id
// order winning, so each candidate is one lookup.
class RepositoryMatch {
 public:
  // If the candidate has no options or the ids cannot be listed, names_ stays empty and every Find
  // answers false; the handlers then mark no candidate as used.
  explicit RepositoryMatch(const Repository &candidate) {
    std::list<int> ids;
    if (candidate.getOptions() == nullptr || !Repository::listId(ids))
      return;
    const std::string target_type = candidate.getTargetType();
    const std::string transfer_type = candidate.getTransferType();
    for (int id : ids) {
      Repository repository;
      // Ids that no longer load and repositories of another target or transfer type are skipped.
      // Skipping them keeps, for example, a share used by an rsync repository from marking the
      // same share name in a local list.
      if (!repository.load(id) || repository.getTargetType() != target_type ||
          repository.getTransferType() != transfer_type || repository.getOptions() == nullptr)
        continue;
      std::string used;
      // emplace never overwrites, so when two stored repositories use one name, the first in
      // listId's order keeps it.
      if (UsedName(repository, candidate, used))
        names_.emplace(used, repository.getName());
    }
  }

  // True and the repository's name when a stored repository uses `name`.
  bool Find(const std::string &name, std::string &repository_name) const {
    // The lookup is an exact string comparison, so names that differ only in case or in a trailing
    // slash do not match.
    auto found = names_.find(name);
    if (found == names_.end())
      return false;
    repository_name = found->second;
    return true;
  }

 private:
  // The name a stored repository uses at the candidate's destination; false
  // when it cannot be the candidate's (another server, login or access key).
  static bool UsedName(const Repository &repository, const Repository &candidate,
                       std::string &used) {
    // For server transfers the stored repository needs a non-empty address and user, and the
    // candidate's must be present and equal. A candidate lacking either option therefore matches
    // no server repository.
    if (IsServerTransfer(repository.getTransferType())) {
      std::string addr, user, candidate_addr, candidate_user;
      if (!Option(repository, Repository::SZK_REMOTE_ADDR, addr, true) ||
          !Option(repository, Repository::SZK_REMOTE_USER, user, true) ||
          !Option(candidate, Repository::SZK_REMOTE_ADDR, candidate_addr) ||
          !Option(candidate, Repository::SZK_REMOTE_USER, candidate_user) ||
          addr != candidate_addr || user != candidate_user)
        return false;
    }
    // The used name depends on the stored target type: the share for share targets, the volume for
    // image targets, the bucket for cloud targets.
    const std::string type = repository.getTargetType();
    if (type == Repository::SZV_TARGET_SHARE)
      return Option(repository, Repository::SZK_REMOTE_SHARE, used);
    if (type == Repository::SZV_TARGET_IMAGE)
      return Option(repository, Repository::SZK_REMOTE_VOLUME, used);
    // Cloud buckets match only under the same access key, so a bucket of the same name in another
    // account is not marked as used.
    if (type == Repository::SZV_TARGET_CLOUD || type == Repository::SZV_TARGET_CLOUD_MULTIVERSION) {
      std::string key, candidate_key;
      return Option(repository, Repository::SZK_REMOTE_KEY, key) &&
             Option(candidate, Repository::SZK_REMOTE_KEY, candidate_key) && key == candidate_key &&
             Option(repository, Repository::SZK_REMOTE_BUCKET, used);
    }
    // Any other target type contributes no name.
    return false;
  }

  // Maps the name used at the destination to the stored repository's name.
  std::map<std::string, std::string> names_;
};

// Filled only by a successful ShareVolumeLookup; until then fs_type stays -1 and read_only stays
// false.
struct ShareVolume {
  std::string volume_path;
  int fs_type = -1;
  bool read_only = false;
};

// Appends the platform library's error code, file and line to the message; a null file is printed
// as empty.
void LogSdkError(const char *text, int line) {
  const char *file = KLIBCErrorGetFile();
  syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", "storage", line, text, KLIBCErrGet(),
         file != nullptr ? file : "", KLIBCErrorGetLine());
}

// The volume under a share and its file system.
bool ShareVolumeLookup(const std::string &share, ShareVolume &found) {
  KORRSHARE *record = nullptr;
  // A failing get or a null record is logged, and whatever record came back is still handed to
  // KORRShareFree before returning false.
  if (KORRShareGet(share.c_str(), &record) != 0 || record == nullptr) {
    LogSdkError("share get failed", __LINE__);
    KORRShareFree(record);
    return false;
  }
  // A record without a path is treated as the empty path, so the calls below always get a string.
  const char *path = record->szPath != nullptr ? record->szPath : "";
  // The buffer is zeroed and only 4095 bytes are offered, so the volume path stays terminated even
  // when it fills the buffer.
  char volume[4096] = {};
  bool ok = false;
  KORR_MOUNT_VOL_INFO info{};
  if (KORRShareVolPathGet(path, volume, 4095) != 0) {
    LogSdkError("share volume path get failed", __LINE__);
  } else if (KORRMountVolInfoGet(path, &info) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get vol info. [%s]", "storage", __LINE__, path);
  } else {
    found.volume_path = volume;
    found.fs_type = info.fsType;
    found.read_only = info.writable == 0;
    ok = true;
  }
  // The record is freed on both the success and failure paths once the get has succeeded.
  KORRShareFree(record);
  return ok;
}

// [name, usage, repository name]: usage 1 when a stored repository uses it.
Json::Value Candidate(const std::string &name, const RepositoryMatch &match) {
  // Stays empty when no stored repository uses the name, giving for example ["x", 0, ""]; a used
  // name gives ["backup", 1, "mine"].
  std::string repository_name;
  bool used = match.Find(name, repository_name);
  Json::Value entry(Json::arrayValue);
  entry.append(name);
  entry.append(used ? 1 : 0);
  entry.append(repository_name);
  return entry;
}

// A repository carrying only the two types, used both to ask the destination for its values and to
// select the stored repositories to compare with.
Repository Template(const char *target_type, const std::string &transfer_type) {
  Repository repository;
  repository.setTargetType(target_type);
  repository.setTransferType(transfer_type);
  return repository;
}

}  // namespace

extern "C" {

void LocalVolumeList_v1(KORR::APIRequest *, KORR::APIResponse *response) {
  Repository candidate = Template(Repository::SZV_TARGET_IMAGE, Repository::SZV_TRANS_IMAGE_LOCAL);
  std::list<std::string> volumes;
  int error = 0;
  // The library's error number is reported in the message, while the reply code is always
  // OPERATION_FAILED.
  if (!AvailableValues(candidate, Repository::SZK_REMOTE_VOLUME, volumes, error)) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "volume list failed: backup library error [" + std::to_string(error) + "]");
    return;
  }
  // The stored repositories are read only after the destination listed its volumes, so a failed
  // listing costs no repository reads.
  RepositoryMatch match(candidate);
  Json::Value reply(Json::objectValue);
  reply["volume_list"] = Json::Value(Json::arrayValue);
  for (const auto &volume : volumes)
    reply["volume_list"].append(Candidate(volume, match));
  response->SetSuccess(reply);
}

void LocalShareList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  // When the "additional" array holds "volume", each share entry gets the volume path as a fourth
  // element.
  const bool with_volume = JsonArrayHas(request->GetParam("additional"), "volume");
  Repository candidate = Template(Repository::SZV_TARGET_SHARE, Repository::SZV_TRANS_LOCAL);
  std::list<std::string> shares;
  int error = 0;
  if (!AvailableValues(candidate, Repository::SZK_REMOTE_SHARE, shares, error)) {
    ReplyError(response, 4413,
               "share list failed: backup library error [" + std::to_string(error) + "]");
    return;
  }
  RepositoryMatch match(candidate);
  Json::Value reply(Json::objectValue);
  reply["share_list"] = Json::Value(Json::arrayValue);
  for (const auto &share : shares) {
    ShareVolume volume;
    // A share whose volume cannot be looked up is logged and left out of the list; the request
    // still succeeds with the other shares.
    if (!ShareVolumeLookup(share, volume)) {
      syslog(LOG_ERR, "%s:%d Failed to get volume info of share. [%s]", "storage", __LINE__,
             share.c_str());
      continue;
    }
    Json::Value entry = Candidate(share, match);
    // Usage 2 marks an unused share on a read-only HFS+ volume. A share already used by a
    // repository keeps usage 1 whatever its volume is.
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
  // A fixed list of four regions; the request is not read.
  for (const char *region : {"US", "EU", "US-WEST", "ASIA"})
    reply["region_list"].append(region);
  response->SetSuccess(reply);
}

void S3BucketList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"key", "secret", nullptr};
  std::string key, secret, transfer_type;
  // Only key and secret are required; transfer_type is read with "" as its default, and the
  // factory check below answers a type that yields no manager.
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (!ParamString(request, "key", "", key) || !ParamString(request, "secret", "", secret) ||
      !ParamString(request, "transfer_type", "", transfer_type)) {
    ReplyBadParam(response, "key, secret or transfer_type");
    return;
  }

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
    response->SetError(WebApiErrGet(manager->getLastError(), WEBAPI_BACKUP_ERR_OPERATION_FAILED));
    return;
  }
  std::list<std::string> buckets;
  // A destination that lists no bucket option fails the request, which is different from an empty
  // bucket list.
  if (!options.optGet(Repository::SZK_REMOTE_BUCKET, buckets)) {
    syslog(LOG_ERR, "%s:%d get bucket list failed. [%s]", "storage", __LINE__,
           transfer_type.c_str());
    response->SetError(WEBAPI_BACKUP_ERR_OPERATION_FAILED);
    return;
  }
  // The candidate carries the access key, so only buckets of stored repositories with that same
  // key are marked as used.
  RepositoryMatch match(candidate);
  Json::Value reply(Json::objectValue);
  reply["bucket_list"] = Json::Value(Json::arrayValue);
  for (const auto &bucket : buckets)
    reply["bucket_list"].append(Candidate(bucket, match));
  response->SetSuccess(reply);
}

void S3BucketCreate_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"key", "secret", "transfer_type", "bucket", nullptr};
  if (!HandlerStart(request, response, kRequired, true))
    return;
  std::string key, secret, region, bucket, transfer_type;
  if (!ParamString(request, "key", "", key) || !ParamString(request, "secret", "", secret) ||
      !ParamString(request, "region", "", region) || !ParamString(request, "bucket", "", bucket) ||
      !ParamString(request, "transfer_type", "", transfer_type)) {
    ReplyBadParam(response, "key, secret, region, bucket or transfer_type");
    return;
  }
  Repository candidate = Template("cloud", transfer_type);
  candidate.setOption(Repository::SZK_REMOTE_KEY, key, false);
  candidate.setOption(Repository::SZK_REMOTE_SECRET, secret, true);
  // Bucket and region are set on the candidate that createRemoteRepository receives, so the
  // request's region is passed on to the creation.
  candidate.setOption(Repository::SZK_REMOTE_BUCKET, bucket, false);
  candidate.setOption(Repository::SZK_REMOTE_REGION, region, false);
  auto manager = TargetManager::factory(candidate);
  if (!manager) {
    ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
               "no target manager for transfer type [" + transfer_type + "]");
    return;
  }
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
  // The list is read before validation; a value that is present but not an array passes
  // ParamValidate and is refused by the isArray check that follows.
  const Json::Value connect_list = request->GetParam("connect_list");
  if (!ParamValidate(request, kRequired)) {
    response->SetError(WEBAPI_BACKUP_ERR_BAD_PARAM);
    return;
  }
  if (!connect_list.isArray()) {
    ReplyBadParam(response, "connect_list");
    return;
  }
  Json::Value reply(Json::objectValue);
  reply["connect_list"] = Json::Value(Json::arrayValue);
  std::vector<int> codes;
  for (const auto &element : connect_list) {
    Repository repository;
    bool complete = false;
    // An element that is no object describes no repository.
    if (!element.isObject() || !SetRepositoryByJson(repository, element, complete, true)) {
      ReplyError(response, WEBAPI_BACKUP_ERR_OPERATION_FAILED,
                 "an element of connect_list describes no repository");
      return;
    }
    if (!SetRepositoryByRequest(repository, request, complete, false)) {
      ReplyError(response, 4453, "repository description not valid");
      return;
    }
    // Only image and share targets name a value to list; every other target type leaves the key
    // empty.
    const std::string target_type = element["target_type"].asString();
    std::string key;
    if (target_type == Repository::SZV_TARGET_IMAGE)
      key = Repository::SZK_REMOTE_VOLUME;
    else if (target_type == Repository::SZV_TARGET_SHARE)
      key = Repository::SZK_REMOTE_SHARE;
    Json::Value result(Json::objectValue);
    // An error of 0 marks a connection that listed its values.
    result["error"] = 0;
    std::list<std::string> values;
    int error = 0;
    if (!AvailableValues(repository, key, values, error)) {
      int code = WebApiErrGet(error, WEBAPI_BACKUP_ERR_OPERATION_FAILED);
      // An error that retrying cannot cure ends the whole request with its code. Any other error
      // is recorded on this element only, and the loop goes on to the next connection.
      if (isNoRetryNetworkError(code)) {
        ReplyError(response, code, "list of a connection failed");
        return;
      }
      result["error"] = code;
    } else {
      RepositoryMatch match(repository);
      result["list"] = Json::Value(Json::arrayValue);
      for (const auto &value : values)
        result["list"].append(Candidate(value, match));
    }
    // The codes are kept in element order for DecideConnectResults.
    codes.push_back(result["error"].asInt());
    reply["connect_list"].append(result);
  }
  int code = 0;
  // Per the decision table in the tests: any 0 means success; codes that are all the same give
  // that code, e.g. {4480, 4480} gives 4480; mixed codes give 4458, e.g. {4480, 4401}; an empty
  // list gives 4400.
  if (DecideConnectResults(codes, &code))
    response->SetSuccess(reply);
  else
    ReplyError(response, code, "no connection answered");
}

}  // extern "C"
