// Privileged users and owners of a repository on this unit and of its
// targets. A repository's entries are its option "privileged_users", a
// target's the member "privileged" of its description, next to its owner
// ("owner_uid", "owner_name"). An entry is {"group", "id", "allow",
// "access"}.
//
// Changes are decided by the caller's effective uid (a web handler that
// acts for a user takes the user's identity first) and then written as
// root: the stores are root's.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/io.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "local_destination.h"
#include "platform/process_privilege.h"

namespace KORR::Backup {
namespace {

using internal::AtEdge;

constexpr const char *kRepositoryEntries = "privileged_users";
constexpr const char *kTargetEntries = "privileged";
// Refused as an entry id by ValidEntries and, as a new owner, turned into an empty name by
// setTargetOwner, which then fails with kErrBadParam.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// The access bits an action needs; 0: no entry grants it.
int AccessOfAction(int action) {
  // Maps an action to the bits an entry must hold: a backup needs the write bit, restore and list
  // need read, delete needs delete. Any other action gets 0, which EntriesGrant always refuses, so
  // only a target's owner can be granted it.
  switch (action) {
    case kActionBackup:
      return kAccessWrite;
    case kActionRestore:
    case kActionList:
      return kAccessRead;
    case kActionDelete:
      return kAccessDelete;
    default:
      return 0;
  }
}

// Kind and id must both match, so a user and a group with the same number stay separate entries.
bool SameAccount(const Json::Value &entry, bool is_group, uint32_t id) {
  return entry["group"].asBool() == is_group && entry["id"].asUInt() == id;
}

// Only well-formed entries count: a hand-edited record cannot make the
// readers below throw.
bool WellFormed(const Json::Value &entry) {
  return entry.isObject() && entry["group"].isBool() && entry["id"].isUInt() &&
         entry["allow"].isBool() && entry["access"].isInt();
}

// A value that is not an array gives an empty list, and malformed elements are dropped. Because
// ChangeEntries writes back what this returns, any change also removes malformed entries from the
// store.
Json::Value EntriesOf(const Json::Value &value) {
  Json::Value entries(Json::arrayValue);
  if (!value.isArray())
    return entries;
  for (const auto &entry : value) {
    if (WellFormed(entry))
      entries.append(entry);
  }
  return entries;
}

// The entries as stored now: a manager may outlive a change of them.
Json::Value RepositoryEntries(const Repository &repository) {
  // The stored copy is reloaded by id when the id is positive and the load succeeds. An unsaved
  // repository (id 0) or a failed load falls back to the in-memory options.
  Repository stored;
  const Repository &current =
      repository.getId() > 0 && stored.load(repository.getId()) ? stored : repository;
  Json::Value value;
  current.getOptions()->optGet(kRepositoryEntries, value);
  return EntriesOf(value);
}

std::vector<gid_t> GroupsOf(uid_t uid) {
  // The passwd record must fit this buffer. If the lookup fails or finds no user, the list is
  // empty, so only user entries, never group entries, can grant that uid.
  std::vector<char> buffer(16384);
  struct passwd entry, *user = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
    return {};
  // getgrouplist returns -1 when the array is too small and sets count to the number needed. For a
  // user in 70 groups, the first call fails with count 70, the array grows to 70 and the second
  // call fills it. The final resize trims the array to the real count.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return {};
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

std::string AccountName(bool is_group, uint32_t id) {
  // Returns an empty name when the id has no account or the lookup fails. setTargetOwner rejects
  // that, while AppendListed lists the account with an empty name.
  std::vector<char> buffer(65536);
  if (is_group) {
    struct group entry, *found = nullptr;
    if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
      return found->gr_name;
    return {};
  }
  struct passwd entry, *found = nullptr;
  if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return {};
}

// True only when the creator option exists, is an unsigned integer and equals uid.
bool IsCreator(const Repository &repository, uid_t uid) {
  Json::Value creator;
  return repository.getOptions()->optGet(internal::kCreatorOption, creator) && creator.isUInt() &&
         creator.asUInt() == uid;
}

// Who may change the privileges (and owner) of the repository, or of the
// target whose description is given.
bool MayChange(const Repository &repository, const Json::Value *target, uid_t caller) {
  // Root, the repository's creator and administrators may change anything. Anyone else passes only
  // as owner of the given target, so a repository-level change, which passes null, is refused.
  if (caller == 0 || IsCreator(repository, caller) || internal::IsAdministrator(caller))
    return true;
  return target != nullptr && (*target)["owner_uid"].isUInt() &&
         (*target)["owner_uid"].asUInt() == caller;
}

// An empty list passes, and the change then just rewrites the well-formed entries. Access must lie
// between 0 and the three access bits combined.
bool ValidEntries(const std::list<PrivilegeEntry> &entries) {
  return std::all_of(entries.begin(), entries.end(), [](const PrivilegeEntry &entry) {
    return entry.id != kNoId && entry.access >= 0 &&
           entry.access <= (kAccessRead | kAccessDelete | kAccessWrite);
  });
}

// Each change first drops every entry for its account, then, when adding, appends a fresh one.
// Adding therefore replaces the account's access rather than merging it: with [{user 1000, read}],
// adding {user 1000, write} leaves [{user 1000, write}]. Removing an absent account changes
// nothing, and a later change for the same account wins.
Json::Value Changed(Json::Value entries, const std::list<PrivilegeEntry> &changes, bool add) {
  for (const auto &change : changes) {
    Json::Value kept(Json::arrayValue);
    for (const auto &entry : entries) {
      if (!SameAccount(entry, change.isGroup, change.id))
        kept.append(entry);
    }
    if (add) {
      Json::Value entry(Json::objectValue);
      entry["group"] = change.isGroup;
      entry["id"] = static_cast<Json::UInt>(change.id);
      entry["allow"] = change.allow;
      entry["access"] = change.access;
      kept.append(entry);
    }
    entries = kept;
  }
  return entries;
}

void AppendListed(const Json::Value &entries, int access, bool removable,
                  std::list<UserInfo> &users) {
  for (const auto &entry : entries) {
    // An access of 0 matches every allowing entry, since x & 0 == 0. Otherwise all requested bits
    // must be present: asking for read|write skips an entry with read only.
    if (!entry["allow"].asBool() || (entry["access"].asInt() & access) != access)
      continue;
    const bool is_group = entry["group"].asBool();
    const uint32_t id = entry["id"].asUInt();
    // Accounts already present are skipped. When inherited entries follow target entries, an
    // account listed from the target keeps removable set.
    bool listed = std::any_of(users.begin(), users.end(), [&](const UserInfo &user) {
      return user.isGroup == is_group && user.id == id;
    });
    if (!listed)
      users.push_back({is_group, id, AccountName(is_group, id), removable});
  }
}

}  // namespace

namespace internal {

bool EntriesGrant(const Json::Value &value, uid_t uid, int access) {
  // An action with no access bits is never granted by entries.
  if (access == 0)
    return false;
  // The group list is looked up at most once, and only when an allowing group entry with the
  // needed bits is reached.
  std::vector<gid_t> groups;
  bool groups_read = false;
  for (const auto &entry : EntriesOf(value)) {
    // Entries with allow false are skipped, not applied as denials, so they never withdraw a grant
    // made by another entry.
    if (!entry["allow"].asBool() || (entry["access"].asInt() & access) != access)
      continue;
    if (!entry["group"].asBool()) {
      if (entry["id"].asUInt() == uid)
        return true;
      continue;
    }
    if (!groups_read) {
      groups = GroupsOf(uid);
      groups_read = true;
    }
    if (std::find(groups.begin(), groups.end(), entry["id"].asUInt()) != groups.end())
      return true;
  }
  return false;
}

bool RepositoryGrants(const Repository &repository, uid_t uid, int action) {
  // Reads the stored entries, so a long-lived manager still sees changes made since it loaded the
  // repository.
  return EntriesGrant(RepositoryEntries(repository), uid, AccessOfAction(action));
}

bool TargetGrants(const Json::Value &record, uid_t uid, int action) {
  // The owner is granted every action before entries are consulted, including actions that map to
  // no access bits.
  if (record["owner_uid"].isUInt() && record["owner_uid"].asUInt() == uid)
    return true;
  return EntriesGrant(record[kTargetEntries], uid, AccessOfAction(action));
}

}  // namespace internal

// Adds or removes entries: decided for the caller, written as root.
static bool ChangeEntries(const Repository &repository, bool target_level,
                          const std::string &target_id, const std::list<PrivilegeEntry> &changes,
                          bool add, int &error) {
  // Read before BeRoot below. Read afterwards it would be 0, and MayChange would then accept every
  // caller.
  const uid_t caller = geteuid();
  // Only local repositories keep entries; any other kind fails before anything is opened.
  if (!internal::IsLocalKind(repository)) {
    error = kErrNotSupported;
    return false;
  }
  if (!ValidEntries(changes)) {
    error = kErrBadParam;
    return false;
  }
  // Without root the writes below fail and say so.
  ProcessPrivilege root;
  root.BeRoot();
  if (target_level) {
    // Checked and written through one descriptor: the name may be given to
    // another folder meanwhile.
    Json::Value record;
    std::string what;
    korr::io::UniqueFd target(internal::OpenTargetRecord(repository, target_id, record, what));
    // An unopenable or missing target record fails as kErrNoTarget.
    if (!target.ok()) {
      error = kErrNoTarget;
      return false;
    }
    if (!MayChange(repository, &record, caller)) {
      error = kErrPermission;
      return false;
    }
    // The record's entries are rebuilt from its well-formed ones with the changes applied.
    // Everything else in the record is kept.
    record[kTargetEntries] = Changed(EntriesOf(record[kTargetEntries]), changes, add);
    error = internal::WriteTargetAt(target.get(), what, record) ? kErrNone : kErrIO;
    return error == kErrNone;
  }
  Repository stored;
  // A repository-level change needs a saved repository that can be reloaded by its id.
  if (repository.getId() <= 0 || !stored.load(repository.getId())) {
    error = kErrBadParam;
    return false;
  }
  // The check uses the reloaded copy, so the creator currently stored decides.
  if (!MayChange(stored, nullptr, caller)) {
    error = kErrPermission;
    return false;
  }
  stored.setOption(kRepositoryEntries, Changed(RepositoryEntries(stored), changes, add));
  error = stored.save() ? kErrNone : kErrIO;
  return error == kErrNone;
}

bool TargetManager::addPrivilegedUsers(bool target_level, const std::string &target_id,
                                       const std::list<PrivilegeEntry> &entries) {
  return AtEdge(false, [&] {
    // An injected failure with a nonzero code fails the call before anything is checked or
    // written.
    if (int error = 0; InjectedFailure("addPrivilegedUsers", error) && error != 0)
      return Fail(error);
    int error = kErrNone;
    // Fail is reached only when ChangeEntries returns false, with the code it set.
    return ChangeEntries(repository_, target_level, target_id, entries, true, error) || Fail(error);
  });
}

bool TargetManager::removePrivilegedUsers(bool target_level, const std::string &target_id,
                                          const std::list<PrivilegeEntry> &entries) {
  return AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("removePrivilegedUsers", error) && error != 0)
      return Fail(error);
    int error = kErrNone;
    return ChangeEntries(repository_, target_level, target_id, entries, false, error) ||
           Fail(error);
  });
}

bool TargetManager::listPrivilegedUsers(bool target_level, const std::string &target_id,
                                        bool inherited, int access, std::list<UserInfo> &users) {
  return AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("listPrivilegedUsers", error) && error != 0)
      return Fail(error);
    if (!internal::IsLocalKind(repository_))
      return Fail(kErrNotSupported);
    // Cleared first, so a failure below leaves the list empty.
    users.clear();
    if (target_level) {
      Json::Value record;
      if (!internal::ReadTargetRecord(repository_, target_id, record))
        return Fail(kErrNoTarget);
      // Target entries come first and are marked removable. The repository's entries are added
      // after them, marked not removable, for accounts not already listed.
      AppendListed(EntriesOf(record[kTargetEntries]), access, true, users);
      if (inherited)
        AppendListed(RepositoryEntries(repository_), access, false, users);
      return true;
    }
    AppendListed(RepositoryEntries(repository_), access, true, users);
    return true;
  });
}

bool TargetManager::getTargetOwner(bool target_level, const std::string &target_id, uid_t &uid,
                                   std::string &name) {
  return AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("getTargetOwner", error) && error != 0)
      return Fail(error);
    if (!internal::IsLocalKind(repository_))
      return Fail(kErrNotSupported);
    // At repository level the owner is the stored creator. A missing or non-numeric creator fails
    // with kErrBadParam, and the name may be empty when the uid has no account.
    if (!target_level) {
      Json::Value creator;
      if (!repository_.getOptions()->optGet(internal::kCreatorOption, creator) || !creator.isUInt())
        return Fail(kErrBadParam);
      uid = creator.asUInt();
      name = AccountName(false, uid);
      return true;
    }
    Json::Value record;
    if (!internal::ReadTargetRecord(repository_, target_id, record))
      return Fail(kErrNoTarget);
    // A record without these fields leaves uid and name as the caller passed them.
    if (record["owner_uid"].isUInt())
      uid = record["owner_uid"].asUInt();
    if (record["owner_name"].isString())
      name = record["owner_name"].asString();
    return true;
  });
}

bool TargetManager::setTargetOwner(bool target_level, const std::string &target_id, uid_t uid) {
  return AtEdge(false, [&] {
    if (int error = 0; InjectedFailure("setTargetOwner", error) && error != 0)
      return Fail(error);
    // Read before BeRoot, for the same reason as in ChangeEntries.
    const uid_t caller = geteuid();
    if (!internal::IsLocalKind(repository_))
      return Fail(kErrNotSupported);
    const std::string name = uid == kNoId ? std::string() : AccountName(false, uid);
    // Only a target's owner can be set, and only to an existing user account.
    if (!target_level || name.empty())
      return Fail(kErrBadParam);
    ProcessPrivilege root;
    root.BeRoot();
    Json::Value record;
    std::string what;
    korr::io::UniqueFd target(internal::OpenTargetRecord(repository_, target_id, record, what));
    if (!target.ok())
      return Fail(kErrNoTarget);
    if (!MayChange(repository_, &record, caller))
      return Fail(kErrPermission);
    // The name is stored with the uid, so getTargetOwner returns it without a lookup.
    record["owner_uid"] = static_cast<Json::UInt>(uid);
    record["owner_name"] = name;
    return internal::WriteTargetAt(target.get(), what, record) || Fail(kErrIO);
  });
}

}  // namespace KORR::Backup
