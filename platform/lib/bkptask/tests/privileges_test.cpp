// Targets made for the web interface (fresh keys, owner, candidate folder),
// privileged users and owners of repositories and targets: who may change
// them, what is stored, what is listed, and what the privileges grant.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_fault.h"
#include "korr/testing/regex_match.h"
#include "korr/testing/sandbox.h"
#include "local_volume_fixture.h"
#include "platform/json_store.h"
#include "platform/process_privilege.h"

namespace {

using namespace KORR::Backup;
using korr::testing::ExpectInChild;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::RegexMatch;
using korr::testing::WriteFile;

// These uids and the team gid match the accounts SetUp writes: admin 1024, alice 1030, bob 1031,
// carol 1032, dave 1033 and the group team 1040; name checks such as "alice" and "bob" come from
// that file.
constexpr uid_t kAdmin = 1024, kOwner = 1030, kStranger = 1031, kCarol = 1032, kCreator = 1033;
constexpr uint32_t kTeam = 1040;

// Each test starts with /volume1 mounted with the share "backup", a local share repository created
// by kCreator, and one "fake" target owned by kOwner; repo_ and target_ name them.
class PrivilegeLibraryTest : public LocalVolumeTest {
 protected:
  void SetUp() override {
    LocalVolumeTest::SetUp();
    MountVolume();
    WriteFile("/etc/passwd",
              "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n"
              "alice:x:1030:100::/:/bin/sh\nbob:x:1031:100::/:/bin/sh\n"
              "carol:x:1032:100::/:/bin/sh\ndave:x:1033:100::/:/bin/sh\n");
    // admin is an administrator only through this group line, and carol reaches the repository's
    // team entry only as a member of team.
    WriteFile("/etc/group",
              "root:x:0:\nusers:x:100:\nadministrators:x:101:admin\nteam:x:1040:carol\n");
    Repository repository;
    ASSERT_TRUE(repository.setTransferType(Repository::SZV_TRANS_LOCAL));
    ASSERT_TRUE(repository.setTargetType(Repository::SZV_TARGET_SHARE));
    repository.setOption(Repository::SZK_REMOTE_VOLUME, "/volume1");
    repository.setOption(Repository::SZK_REMOTE_SHARE, "backup");
    TM_ERROR_CODE error = 0;
    // The uid passed here is recorded as the creator; that is why kCreator may change repository
    // privileges later.
    ASSERT_TRUE(RepoCreate(repository, kCreator, error)) << error;
    repo_ = repository.getId();
    std::string key;
    // The empty key string is filled in with the new target's key.
    target_ = TargetManager::factory(repo_)->createTarget("fake", key, kOwner);
    ASSERT_FALSE(target_.empty());
  }

  std::shared_ptr<TargetManager> Manager() { return TargetManager::factory(repo_); }

  // target_level picks the target's list or the repository's; inherited adds the repository's
  // entries to a target listing; access filters entries, so 5 hides carol's access-1 entry while 1
  // lists it.
  std::list<UserInfo> Listed(bool target_level, bool inherited = true, int access = 5) {
    std::list<UserInfo> users;
    EXPECT_TRUE(Manager()->listPrivilegedUsers(target_level, target_, inherited, access, users));
    return users;
  }

  // Stays -1 until SetUp stores the created repository's id.
  int repo_ = -1;
  std::string target_;
};

TEST_F(PrivilegeLibraryTest, NewTargetsGetFreshKeysTheirOwnerAndTheCandidateFolder) {
  auto manager = Manager();
  std::string candidate;
  ASSERT_TRUE(manager->getCandidateDir(candidate));
  // Both keys start as the same placeholder, so the checks prove that each call replaced its key
  // with a distinct 32-hex-digit one.
  std::string first = "link key", second = "link key";
  std::string a = manager->createTarget("fake", first, kOwner);
  std::string b = manager->createTarget("fake", second, kStranger);
  // The first target made after SetUp takes the candidate folder reported just before.
  EXPECT_EQ(a, candidate);
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_NE(a, target_);
  const std::string hex = "[0-9a-f]{32}";
  EXPECT_TRUE(RegexMatch(first, hex)) << first;
  EXPECT_TRUE(RegexMatch(second, hex)) << second;
  EXPECT_NE(first, second);
  // The key is the target's: a task with another one cannot attach.
  TargetInfo info;
  ASSERT_TRUE(manager->getTargetInfo(a, info));
  EXPECT_EQ(info.linkKey, first);
  EXPECT_EQ(info.ownerName, "alice");
  uid_t uid = 0;
  std::string name;
  ASSERT_TRUE(manager->getTargetOwner(true, b, uid, name));
  EXPECT_EQ(uid, kStranger);
  EXPECT_EQ(name, "bob");
  EXPECT_FALSE(manager->attachTarget(a, second));

  // Failure on demand, and a type this library does not serve.
  Json::Value faults;
  // With this fault record, createTarget fails with 1002 and leaves the caller's key string
  // untouched.
  faults["createTarget"]["error"] = 1002;
  ASSERT_TRUE(SetFaults(faults));
  std::string key = "link key";
  EXPECT_TRUE(manager->createTarget("fake", key, kOwner).empty());
  EXPECT_EQ(manager->getLastError(), 1002);
  EXPECT_EQ(key, "link key");
}

// The owner may change the target's privileges and owner but not the repository's; a stranger may
// change neither.
TEST_F(PrivilegeLibraryTest, OnlyRootAdministratorsCreatorAndOwnerChangePrivilegesAndOwner) {
  struct Case {
    uid_t caller;
    bool target_allowed;
    bool repository_allowed;
  };
  const Case cases[] = {
      {0, true, true},       {kAdmin, true, true},      {kCreator, true, true},
      {kOwner, true, false}, {kStranger, false, false},
  };
  // Each case grants a new id from 2000 up, so entries left by earlier cases cannot make this
  // case's id appear in the listings.
  uint32_t next_id = 2000;
  for (const auto &c : cases) {
    const uint32_t id = next_id++;
    // The uid switch happens in a child process, so the parent keeps root; the listings below read
    // what the child stored.
    ExpectInChild([&] {
      auto manager = Manager();
      {
        ProcessPrivilege privilege;
        // Root needs no switch, so a failed BeUser is accepted for uid 0.
        ASSERT_TRUE(privilege.BeUser(c.caller) || c.caller == 0);
        EXPECT_EQ(manager->addPrivilegedUsers(true, target_, {{false, id, true, 5}}),
                  c.target_allowed);
        EXPECT_EQ(manager->addPrivilegedUsers(false, "", {{true, id, true, 5}}),
                  c.repository_allowed);
        if (!c.repository_allowed) {
          EXPECT_EQ(manager->getLastError(), kErrPermission);
        }
        // Root hands the target to carol, every other caller to itself; it is set back to kOwner
        // afterwards, so the next case again meets alice as owner.
        EXPECT_EQ(manager->setTargetOwner(true, target_, c.caller == 0 ? kCarol : c.caller),
                  c.target_allowed);
        // Back to the owner for the next case.
        if (c.target_allowed) {
          EXPECT_TRUE(manager->setTargetOwner(true, target_, kOwner));
        }
        EXPECT_EQ(geteuid(), c.caller);
      }
      // Leaving the scope ends the ProcessPrivilege, and the effective ids are 0 again.
      EXPECT_EQ(geteuid(), 0u);
      EXPECT_EQ(getegid(), 0u);
    });
    auto listed = [&](const std::list<UserInfo> &users, bool is_group) {
      for (const auto &user : users) {
        if (user.id == id && user.isGroup == is_group)
          return true;
      }
      return false;
    };
    // Only the target's own entries are listed, so the repository-level group grant with the same
    // id cannot count here.
    EXPECT_EQ(listed(Listed(true, false), false), c.target_allowed) << c.caller;
    EXPECT_EQ(listed(Listed(false), true), c.repository_allowed) << c.caller;
  }
  // The refused ids: the one every account-less record carries.
  auto manager = Manager();
  // An id of all ones is refused with kErrBadParam.
  EXPECT_FALSE(manager->addPrivilegedUsers(true, target_, {{false, 0xFFFFFFFFu, true, 5}}));
  EXPECT_EQ(manager->getLastError(), kErrBadParam);
  // 4242 has no line in /etc/passwd.
  EXPECT_FALSE(manager->setTargetOwner(true, target_, 4242));  // no such user
  EXPECT_FALSE(manager->setTargetOwner(false, "", kOwner));
}

TEST_F(PrivilegeLibraryTest, ListsInheritedEntriesAsNotRemovableAndGrantsByAccess) {
  auto manager = Manager();
  // 4243 is a user id with no account, granted at repository level next to the team group.
  ASSERT_TRUE(
      manager->addPrivilegedUsers(false, "", {{true, kTeam, true, 5}, {false, 4243, true, 5}}));
  ASSERT_TRUE(manager->addPrivilegedUsers(true, target_,
                                          {{false, kStranger, true, 5}, {false, kCarol, true, 1}}));
  // Access 5: only entries that hold read and write; the inherited ones
  // after the target's own, not removable; a gone account has no name.
  std::list<UserInfo> users = Listed(true);
  // bob's own entry, then the inherited team and 4243; carol's access-1 entry is filtered out at
  // access 5.
  ASSERT_EQ(users.size(), 3u);
  auto it = users.begin();
  EXPECT_EQ(it->id, kStranger);
  EXPECT_EQ(it->name, "bob");
  EXPECT_TRUE(it->removable);
  ++it;
  EXPECT_TRUE(it->isGroup);
  EXPECT_EQ(it->name, "team");
  EXPECT_FALSE(it->removable);
  ++it;
  EXPECT_EQ(it->id, 4243u);
  EXPECT_EQ(it->name, "");
  EXPECT_EQ(Listed(true, false).size(), 1u);
  EXPECT_EQ(Listed(true, false, 1).size(), 2u);

  // The repository's group entry lets carol back up and restore, not delete
  // or edit permissions; bob's target entry lets him back up to the target.
  EXPECT_TRUE(manager->checkPermission(kCarol, kActionBackup));
  EXPECT_TRUE(manager->checkPermission(kCarol, kActionRestore));
  EXPECT_FALSE(manager->checkPermission(kCarol, kActionDelete));
  EXPECT_FALSE(manager->checkPermission(kCarol, kActionEditPermission));
  // bob has no repository-wide grant; only his target entry lets him back up, and only to that
  // target.
  EXPECT_FALSE(manager->checkPermission(kStranger, kActionBackup));
  EXPECT_TRUE(manager->checkBackupTarget(kStranger, target_, 0));
  // The owner passes without any entry.
  EXPECT_TRUE(manager->checkBackupTarget(kOwner, target_, 0));

  // Removal, and adding an entry again replaces it.
  ASSERT_TRUE(manager->removePrivilegedUsers(true, target_, {{false, kStranger, true, 5}}));
  // Adding carol again with access 5 replaces her access-1 entry instead of adding a second one.
  ASSERT_TRUE(manager->addPrivilegedUsers(true, target_, {{false, kCarol, true, 5}}));
  users = Listed(true, false);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.front().id, kCarol);
  // A new manager sees the removal, so it was stored.
  EXPECT_FALSE(Manager()->checkBackupTarget(kStranger, target_, 0));
}

TEST_F(PrivilegeLibraryTest, TargetCacheGoesAloneAndALinkIsNotFollowed) {
  const std::string cache = "/usr/korr/etc/bkptask/cache/repo/" + std::to_string(repo_);
  WriteFile(cache + "/" + target_ + "/index", "x");
  WriteFile(cache + "/other/index", "y");
  WriteFile("/tmp/outside/keep", "z");
  // "linked" sits in the cache folder as a link to a folder outside it.
  ASSERT_EQ(symlink("/tmp/outside", (cache + "/linked").c_str()), 0);
  EXPECT_TRUE(BasicCache::removeCache(repo_, target_));
  EXPECT_FALSE(PathExists(cache + "/" + target_));
  EXPECT_TRUE(PathExists(cache + "/other/index"));
  // Removing the link's cache succeeds but leaves the file behind the link.
  EXPECT_TRUE(BasicCache::removeCache(repo_, "linked"));
  EXPECT_TRUE(PathExists("/tmp/outside/keep"));
  // A cache that was never made counts as removed.
  EXPECT_TRUE(BasicCache::removeCache(repo_, "never-made"));
  // A target name with ".." is refused, and the sibling cache stays.
  EXPECT_FALSE(BasicCache::removeCache(repo_, "../other"));
  EXPECT_TRUE(PathExists(cache + "/other/index"));
}

}  // namespace
