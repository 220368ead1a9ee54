// The fixture of the backup tools' tests: a data volume with the shares
// "docs" (a few files) and "backup", what the unit's configuration backup
// reads, the tools on their literal paths, and repositories and tasks of
// both kinds ("local" in the share "backup", "image_local" in the volume's
// image folder) with the target "unit".
#ifndef KORR_PLATFORM_BACKUP_TOOLS_TESTS_TOOLS_FIXTURE_H
#define KORR_PLATFORM_BACKUP_TOOLS_TESTS_TOOLS_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bkptask/bkptask.h"
#include "bkptask/bkptask_jobs.h"
#include "bkptask/bkptask_progress.h"
#include "bkptask/bkptask_task.h"
#include "korr/share.h"
#include "korr/testing/mount_fixture.h"
#include "korr/testing/run_output.h"
#include "korr/testing/sandbox.h"
#include "korr/testing/syscall_trace.h"

namespace korr::backup_tools_tests {

using namespace korr::testing;
using KORR::Backup::Repository;
using KORR::Backup::Task;

constexpr const char *kBackup = "/usr/korr/bin/korrbackup";
constexpr const char *kLocal = "/usr/korr/bin/korrlocalbkp";
constexpr const char *kImage = "/usr/korr/bin/korrimgbkp";

inline void AddShare(const std::string &name) {
  std::string path = "/volume1/" + name;
  MakeDirs(path);
  KORRSHARE share{};
  std::string empty;
  share.szName = const_cast<char *>(name.c_str());
  share.szPath = const_cast<char *>(path.c_str());
  share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
  share.blBrowseable = 1;
  KORRSHAREDB *db = KORRShareDBOpen();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(KORRShareDBSet(db, nullptr, &share), 0);
  KORRShareDBClose(db);
}

inline int Status(std::vector<std::string> argv) {
  int status = -1;
  RunOutput(std::move(argv), &status);
  return status;
}

class BackupToolsTest : public korr::testing::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MountDataVolume(1));
    MakeDirs("/usr/korr/etc");
    ASSERT_NO_FATAL_FAILURE(AddShare("docs"));
    ASSERT_NO_FATAL_FAILURE(AddShare("backup"));
    // What the unit's configuration backup reads.
    WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n");
    WriteFile("/etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n");
    WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n");
    WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n", 0600);
    WriteFile("/etc/group", "users:x:100:admin\n");
    WriteFile("/usr/korr/etc/private/smbpasswd", "", 0600);
    WriteFile("/etc/korruser.conf", "");
    WriteFile("/etc/group_desc", "");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
    WriteFile("/usr/korr/etc/smb.conf", "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n");
    WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n");
    WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /var/services/web\n");
    for (const char *tool : {"korrbackup", "korrlocalbkp", "korrimgbkp"})
      PlaceProgram(std::string("/usr/korr/bin/") + tool, StandInProgram(tool));
    // The domain tool of a unit never joined, which each configuration
    // backup asks for the domain's account: the host's own loads the whole
    // SMB suite for that answer.
    net_ = std::make_unique<FakeProgram>("/usr/bin/net");
    net_->Stdout("No authorised user configured\n");
    WriteFile("/volume1/docs/report.txt", "Quarterly report\n");
    std::string bytes;
    for (int i = 0; i < 200000; ++i)
      bytes += static_cast<char>((i * 7919) % 251);
    WriteFile("/volume1/docs/photos/2026/beach.raw", bytes);
    WriteFile("/volume1/docs/photos/cover.jpg", bytes.substr(0, 4097));
  }

  // A repository of the type and a task backing up `folders` into it.
  int MakeTask(bool image, const std::list<std::string> &folders = {"/docs"}) {
    Repository repository;
    repository.setName(image ? "img" : "local");
    repository.setTransferType(image ? Repository::SZV_TRANS_IMAGE_LOCAL
                                     : Repository::SZV_TRANS_LOCAL);
    repository.setTargetType(image ? Repository::SZV_TARGET_IMAGE : Repository::SZV_TARGET_SHARE);
    repository.setOption(Repository::SZK_REMOTE_VOLUME, Json::Value("/volume1"));
    if (image)
      MakeDirs("/volume1/@img_bkp_repo");
    else
      repository.setOption(Repository::SZK_REMOTE_SHARE, Json::Value("backup"));
    EXPECT_TRUE(repository.save());
    repo_ = repository;
    Task task;
    task.setName("docs");
    task.setRepositoryId(repository.getId());
    task.setTargetId("unit");
    EXPECT_TRUE(task.setBackupFolderDec(folders));
    int error = 0;
    EXPECT_TRUE(KORR::Backup::TaskCreate(task, 0, error)) << error;
    return task.getId();
  }

  std::list<KORR::Backup::VersionInfo> Versions() {
    auto manager = KORR::Backup::VersionManager::factory(repo_, "unit");
    std::list<KORR::Backup::VersionInfo> versions;
    int total = 0;
    EXPECT_TRUE(manager && manager->listVersions(KORR::Backup::ListOption(), versions, total));
    return versions;
  }

  std::string TargetPath(bool image) {
    return image ? "/volume1/@img_bkp_repo/unit" : "/volume1/backup/unit";
  }

  std::string LastResult(int task_id) {
    return KORR::Backup::BackupProgress::getLastBackupResult(task_id);
  }

  // Runs a local backup of `task_id` and cancels it (the task's cancel:
  // SIGTERM) when it makes its first file in the version's copy of the
  // share. The backup's exit status; `canceled` tells whether it got there.
  int BackupCanceledAtItsFirstFile(int task_id, bool &canceled) {
    const std::string id = std::to_string(task_id);
    canceled = false;
    return korr::testing::TraceProgramTree(
        {{kBackup, "--backup", id}, korr::testing::EnvironmentWith({})},
        [&](pid_t pid, const korr::testing::SystemCall &call) {
          if (canceled || call.number != SYS_openat || call.result < 0)
            return false;
          const std::string path = korr::testing::DescriptorPath(pid, call.result);
          if (path.starts_with(TargetPath(false) + "/") &&
              path.find("/docs/") != std::string::npos) {
            EXPECT_EQ(KORR::Backup::TaskBackupCancel(task_id), 0);
            canceled = true;
          }
          return false;
        });
  }

  Repository repo_;
  std::unique_ptr<FakeProgram> net_;
};

}  // namespace korr::backup_tools_tests

#endif  // KORR_PLATFORM_BACKUP_TOOLS_TESTS_TOOLS_FIXTURE_H
