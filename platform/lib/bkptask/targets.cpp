// Targets of a repository on this unit made for the web interface: the
// candidate folder, a new keyed and owned target, what its stored task adds
// to its property, and a target's cache.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"

namespace KORR::Backup {
namespace {

using internal::AtEdge;
using internal::IsPlainName;

// Sixteen random bytes give 128 bits, which become a key of 32 hex characters.
constexpr size_t kLinkKeyBytes = 16;

// 128 random bits as hex; false when the kernel gives none.
bool FreshLinkKey(std::string &key) {
  unsigned char bytes[kLinkKeyBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped.
  // It retries on EINTR and gives up on any other error or on a zero return.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  // The key is cleared only once all bytes are in, so a failure leaves the caller's string
  // untouched.
  key.clear();
  char hex[3];
  for (unsigned char byte : bytes) {
    // Each byte becomes two lowercase hex digits, for example 0x0a gives "0a"; hex holds the two
    // digits and the terminator.
    snprintf(hex, sizeof hex, "%02x", byte);
    key += hex;
  }
  return true;
}

std::string UserName(uid_t uid) {
  // getpwuid_r writes the entry's strings into this buffer; an entry too large for it makes the
  // call fail, and the name comes out empty.
  std::vector<char> buffer(16384);
  struct passwd entry, *user = nullptr;
  // Both a lookup error and a uid with no user give an empty name.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
    return {};
  return user->pw_name;
}

std::string Joined(const std::list<std::string> &items) {
  std::string text;
  for (const auto &item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

namespace internal {

// Record fields that are missing or of the wrong type leave the property's values as they were;
// the rest comes from the first task bound to this repository and target.
void DescribeTargetUse(const Repository &repository, const std::string &target_id,
                       const Json::Value &record, TargetProperty &property) {
  if (record["source_ip"].isString())
    property.sourceIp = record["source_ip"].asString();
  if (record["owner_uid"].isUInt())
    property.ownerId = record["owner_uid"].asUInt();
  property.supportChangeOwner = true;
  property.supportEditWhiteList = true;
  std::list<Task> tasks;
  // When the tasks cannot be listed, the property keeps only what the record gave it.
  if (!Task::list(tasks))
    return;
  for (const auto &task : tasks) {
    if (task.getRepositoryId() != repository.getId() || task.getTargetId() != target_id)
      continue;
    // A task name already in the property is kept.
    if (property.taskName.empty())
      property.taskName = task.getName();
    property.bkpFolder = Joined(task.getBackupFolder());
    property.bkpApp = Joined(task.getBackupApp());
    bool thumb = false;
    // Thumbnails count as enabled only when the option is present and true.
    property.enableThumb = task.getOptions()->optGet(Task::SZK_BACKUP_THUMB, thumb) && thumb;
    // Only the first matching task is described.
    return;
  }
}

}  // namespace internal

bool TargetManager::getCandidateDir(std::string &dir) {
  return AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("getCandidateDir", error) && error != 0)
      return Fail(error);
    if (!internal::IsLocalKind(repository_))
      return Fail(kErrNotSupported);
    std::string base = internal::HostName();
    // A host name refused by IsPlainName, or one starting with a dot such as ".box", gives the
    // base "target" instead.
    if (!IsPlainName(base) || base.front() == '.')
      base = "target";
    return getCandidateDir(base, dir);
  });
}

std::string TargetManager::createTarget(const std::string &name, std::string &link_key,
                                        uid_t owner) {
  return AtEdge(std::string(), [&]() -> std::string {
    if (int error = 0; InjectedFailure("createTarget", error) && error != 0) {
      Fail(error);
      return {};
    }
    if (!internal::IsLocalKind(repository_)) {
      Fail(kErrNotSupported);
      return {};
    }
    // The key is made once, before the loop, so every attempt stores the same record.
    std::string key;
    if (!FreshLinkKey(key)) {
      Fail(kErrIO);
      return {};
    }
    Json::Value record(Json::objectValue);
    record["name"] = name;
    record["task_name"] = "";
    record["host_name"] = "";
    record["owner_name"] = UserName(owner);
    record["owner_uid"] = static_cast<Json::UInt>(owner);
    record["link_key"] = key;
    // Another request may take the candidate folder first: ask again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string id;
      if (!getCandidateDir(id))
        return {};
      int error = internal::MakeTargetRecord(repository_, id, record);
      // On success the key reaches the caller; on any failure link_key is left as it was.
      if (error == kErrNone) {
        link_key = key;
        return id;
      }
      // kErrBadParam is taken as a lost race for the folder and retried; after eight such losses
      // the result is kErrIO.
      if (error != kErrBadParam) {
        Fail(error);
        return {};
      }
    }
    Fail(kErrIO);
    return {};
  });
}

bool BasicCache::removeCache(int repository_id, const std::string &target_id) {
  return internal::AtEdge(false, [&] {
    // A nonpositive repository id or a target id that is not a plain name is refused before any
    // path is built.
    if (repository_id <= 0 || !IsPlainName(target_id))
      return false;
    // For repository 3 and target "t1", the cache removed is <kStoreRoot>/cache/repo/3/t1.
    std::string folder =
        std::string(internal::kStoreRoot) + "/cache/repo/" + std::to_string(repository_id);
    // O_NOFOLLOW and O_DIRECTORY make the open fail when a link or a file stands in for the
    // repository folder, and the stat and removal below work relative to this descriptor.
    korr::io::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
      return errno == ENOENT;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW inspects a link named target_id itself rather than what it points to; an
    // absent entry counts as already removed.
    if (fstatat(fd.get(), target_id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT;
    return korr::io::RemoveTreeAt(fd.get(), target_id);
  });
}

}  // namespace KORR::Backup
