// Repositories on another server (rsync, image transfer) or in a cloud
// bucket. This library reaches no remote destination: it takes their
// connection parameters (the password and the secret stored scrambled),
// describes and compares them; every other call fails with
// kErrNotSupported.
#include <cstring>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"

namespace KORR::Backup {
namespace {

// Option key for a server's password; a cloud repository keeps its secret under SZK_REMOTE_SECRET
// instead.
constexpr const char *kPasswordOption = "password";

// Decided by transfer type alone; IsCloud below decides by target type.
bool IsServer(const Repository &repository) {
  const std::string type = repository.getTransferType();
  return type == Repository::SZV_TRANS_RSYNC || type == Repository::SZV_TRANS_RSYNC_BV ||
         type == Repository::SZV_TRANS_IMAGE_REMOTE;
}

bool IsCloud(const Repository &repository) {
  return repository.getTargetType() == Repository::SZV_TARGET_CLOUD ||
         repository.getTargetType() == Repository::SZV_TARGET_CLOUD_MULTIVERSION;
}

// A key that is missing or not a string gives null, so a number sent as a parameter counts as not
// given.
const Json::Value *Text(const Json::Value &json, const char *key) {
  const Json::Value *value = json.find(key, key + strlen(key));
  return value != nullptr && value->isString() ? value : nullptr;
}

class RemoteTargetManager : public TargetManager {
 public:
  explicit RemoteTargetManager(const Repository &repository) : TargetManager(repository) {
    last_error_ = kErrNotSupported;
  }

  // Request key -> option key; the flag marks what is stored scrambled.
  struct Parameter {
    const char *request;
    const char *option;
    bool required;
    bool scramble;
  };

  bool setRepositoryOptions(Repository &repository, const Json::Value &json,
                            bool &complete) override {
    return internal::AtEdge(false, [&] {
      // Reset first, so any failure reports the options as incomplete.
      complete = false;
      if (!json.isObject())
        return Fail(kErrBadParam);
      static const Parameter kServer[] = {
          {"dest", Repository::SZK_REMOTE_ADDR, true, false},
          {"account", Repository::SZK_REMOTE_USER, true, false},
          {"pwd", kPasswordOption, true, true},
          {"share", Repository::SZK_REMOTE_SHARE, false, false},
          {"volume", Repository::SZK_REMOTE_VOLUME, false, false},
      };
      static const Parameter kCloud[] = {
          {"key", Repository::SZK_REMOTE_KEY, true, false},
          {"secret", Repository::SZK_REMOTE_SECRET, true, true},
          {"bucket", Repository::SZK_REMOTE_BUCKET, true, false},
          {"region", Repository::SZK_REMOTE_REGION, false, false},
      };
      const bool cloud = IsCloud(repository);
      // The cloud table is used for cloud targets and the server table for everything else.
      const Parameter *first = cloud ? kCloud : kServer;
      const Parameter *last = cloud ? std::end(kCloud) : std::end(kServer);
      bool all = true;
      for (const Parameter *p = first; p != last; ++p) {
        const Json::Value *value = Text(json, p->request);
        // A missing optional parameter is ignored, while a missing required one clears all. Given
        // only dest and account for a server, both are set, pwd is missing, complete ends false
        // and the call still returns true.
        if (value == nullptr) {
          all = all && !p->required;
          continue;
        }
        // Options set before a failing one stay set on the repository object.
        if (!repository.setOption(p->option, value->asString(), p->scramble))
          return Fail(kErrIO);
      }
      complete = all;
      return true;
    });
  }

  bool getRepoInfo(const Repository &repository, Json::Value &info) override {
    return internal::AtEdge(false, [&] {
      if (int error = 0; InjectedFailure("getRepoInfo", error) && error != 0)
        return Fail(error);
      info = internal::DescribeRepository(repository);
      const char *secret = IsCloud(repository) ? Repository::SZK_REMOTE_SECRET : kPasswordOption;
      // The description always carries the secret's key with "_set" appended, false unless the
      // description already has it.
      if (!info.isMember(std::string(secret) + "_set"))
        info[std::string(secret) + "_set"] = false;
      return true;
    });
  }

  bool isSameRepo(const Repository &other) override {
    return internal::AtEdge(false, [&] {
      // Repositories of different transfer or target types are never the same.
      if (other.getTransferType() != repository_.getTransferType() ||
          other.getTargetType() != repository_.getTargetType())
        return false;
      const OptionMap *mine = repository_.getOptions();
      const OptionMap *theirs = other.getOptions();
      // False when either side lacks the option, so two repositories that both lack an address are
      // not the same.
      auto same = [&](const char *key) {
        std::string a, b;
        return mine->optGet(key, a) && theirs->optGet(key, b) && a == b;
      };
      if (IsCloud(repository_))
        return same(Repository::SZK_REMOTE_KEY) && same(Repository::SZK_REMOTE_BUCKET);
      if (!same(Repository::SZK_REMOTE_ADDR) || !same(Repository::SZK_REMOTE_USER))
        return false;
      // The folder at the server: equal, or given by neither.
      const char *folder = repository_.getTargetType() == Repository::SZV_TARGET_IMAGE
                               ? Repository::SZK_REMOTE_VOLUME
                               : Repository::SZK_REMOTE_SHARE;
      // An image target compares the volume, every other target the share.
      return mine->optString(folder) == theirs->optString(folder);
    });
  }
};

}  // namespace

namespace internal {

std::shared_ptr<TargetManager> MakeRemoteTargetManager(const Repository &repository) {
  // Null for any repository that is neither a server nor a cloud one.
  if (!IsServer(repository) && !IsCloud(repository))
    return nullptr;
  return std::make_shared<RemoteTargetManager>(repository);
}

}  // namespace internal
}  // namespace KORR::Backup
