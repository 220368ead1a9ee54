// A backup with korrbackup and a restore elsewhere with korrlocalbkp of
// the same trees, against their floor in the same run: `cp -a` of the tree
// followed by `sync`, as subprocesses. Trees: 20,000 files of 1 to 16 KiB
// in 100 folders, and 4 files of 256 MiB. Targets: small files within 1.5
// times the floor, large files within 1.2 times.
//
// The volume is an ext4 image on the build folder's disk (not memory), so
// syncs cost what they cost on a disk. The tools are the build's, or those
// of the folder KORR_BENCH_TOOLS names (another build's "standins"), to
// compare two builds in one way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_task.h"
#include "korr/share.h"

namespace {

using KORR::Backup::Repository;
using KORR::Backup::Task;

constexpr int kSmallFolders = 100;
constexpr int kSmallPerFolder = 200;
constexpr int kLargeFiles = 4;
constexpr size_t kLargeSize = 256u << 20;

int Run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    std::vector<char *> args;
    for (auto &arg : argv)
      args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

bool AddShare(const std::string &name) {
  std::string path = "/volume1/" + name;
  mkdir(path.c_str(), 0755);
  KORRSHARE share{};
  std::string empty;
  share.szName = const_cast<char *>(name.c_str());
  share.szPath = const_cast<char *>(path.c_str());
  share.szComment = share.szInvalidUsers = share.szWriteList = share.szReadList = empty.data();
  share.blBrowseable = 1;
  KORRSHAREDB *db = KORRShareDBOpen();
  if (db == nullptr)
    return false;
  bool ok = KORRShareDBSet(db, nullptr, &share) == 0;
  KORRShareDBClose(db);
  return ok;
}

int g_small_task = 0;
int g_large_task = 0;

int MakeTask(const std::string &folder) {
  Task task;
  task.setName(folder);
  task.setRepositoryId(1);
  task.setTargetId("unit" + folder.substr(folder.rfind('/') + 1));
  task.setBackupFolderDec({folder});
  int error = 0;
  return KORR::Backup::TaskCreate(task, 0, error) ? task.getId() : 0;
}

std::string Populate() {
  const std::string image = std::string(KORR_BUILD_DIR) + "/backup_tools_bench.img";
  unlink(image.c_str());
  if (Run({"/usr/bin/truncate", "-s", "8G", image}) != 0 ||
      Run({"/sbin/mkfs.ext4", "-q", "-F", image}) != 0 || Run({"/bin/mkdir", "-p", "/volume1"}) ||
      Run({"/bin/mount", "-o", "loop", image, "/volume1"}) != 0)
    return "cannot mount the volume image " + image;
  // The image's blocks are on the disk through the mount; its name can go.
  unlink(image.c_str());
  Run({"/bin/mkdir", "-p", "/run/korrstorage", "/usr/korr/etc", "/usr/korr/bin", "/etc.defaults",
       "/etc/php/conf.d", "/etc.defaults/php/conf.d", "/usr/korr/etc/private"});
  bool ok = WriteFile("/run/korrstorage/volumetab",
                      "/dev/md1 /volume1 normal none loc-internal cnr-internal\n") &&
            WriteFile("/etc/korrinfo.conf", "unique=\"kxm_x86_ce\"\n") &&
            WriteFile("/etc.defaults/VERSION",
                      "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"25556\"\n") &&
            WriteFile("/etc/passwd",
                      "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n") &&
            WriteFile("/etc/shadow", "root:*:19000:0:99999:7:::\nadmin:*:19000:0:99999:7:::\n") &&
            WriteFile("/etc/group", "users:x:100:admin\n") &&
            WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n") &&
            WriteFile("/usr/korr/etc/private/smbpasswd", "") &&
            WriteFile("/etc/korruser.conf", "") && WriteFile("/etc/group_desc", "") &&
            WriteFile("/usr/korr/etc/smb.conf",
                      "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n") &&
            WriteFile("/etc/php/conf.d/user-settings.ini", "apc.enabled= 0\n") &&
            WriteFile("/etc.defaults/php/conf.d/user-settings.ini", "open_basedir= /x\n");
  chmod("/etc/shadow", 0600);
  chmod("/usr/korr/etc/private/smbpasswd", 0600);
  if (!ok || !AddShare("docs") || !AddShare("backup") || !AddShare("restore"))
    return "cannot set up the shares";
  const char *tools = getenv("KORR_BENCH_TOOLS");
  const std::string from = tools != nullptr ? tools : std::string(KORR_BUILD_DIR) + "/standins";
  for (const char *tool : {"korrbackup", "korrlocalbkp", "korrimgbkp"}) {
    if (Run({"/bin/cp", from + "/" + tool, std::string("/usr/korr/bin/") + tool}) != 0)
      return std::string("cannot place ") + tool;
  }
  // 20,000 files of 1 to 16 KiB.
  std::string bytes(16 << 10, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7919) % 251);
  for (int f = 0; f < kSmallFolders; ++f) {
    std::string folder = "/volume1/docs/small/d" + std::to_string(f);
    Run({"/bin/mkdir", "-p", folder});
    for (int i = 0; i < kSmallPerFolder; ++i) {
      size_t size =
          1024 + static_cast<size_t>((f * kSmallPerFolder + i) * 2654435761u % (15 << 10));
      if (!WriteFile(folder + "/f" + std::to_string(i), bytes.substr(0, size)))
        return "cannot write the small files";
    }
  }
  Run({"/bin/mkdir", "-p", "/volume1/docs/large"});
  std::string chunk(1 << 20, '\0');
  for (int n = 0; n < kLargeFiles; ++n) {
    std::ofstream out("/volume1/docs/large/file" + std::to_string(n), std::ios::binary);
    for (size_t done = 0; done < kLargeSize; done += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 4096)
        chunk[i] = static_cast<char>(done / 4096 + i + n);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out.flush())
      return "cannot write the large files";
  }
  Repository repository;
  repository.setName("local");
  repository.setTransferType(Repository::SZV_TRANS_LOCAL);
  repository.setTargetType(Repository::SZV_TARGET_SHARE);
  repository.setOption(Repository::SZK_REMOTE_VOLUME, Json::Value("/volume1"));
  repository.setOption(Repository::SZK_REMOTE_SHARE, Json::Value("backup"));
  if (!repository.save())
    return "cannot save the repository";
  g_small_task = MakeTask("/docs/small");
  g_large_task = MakeTask("/docs/large");
  if (g_small_task == 0 || g_large_task == 0)
    return "cannot make the tasks";
  Run({"/bin/sync"});
  return "";
}

std::string TreeOf(int which) {
  return which == 0 ? "small" : "large";
}

void Clear(const std::string &path) {
  Run({"/bin/rm", "-rf", path});
  Run({"/bin/sync"});
}

// The floor: cp -a of the tree, then sync.
void BM_Floor_CpA_Sync(benchmark::State &state) {
  const std::string tree = TreeOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (Run({"/bin/cp", "-a", "/volume1/docs/" + tree, "/volume1/restore/copy"}) != 0 ||
        Run({"/bin/sync"}) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    Clear("/volume1/restore/copy");
    state.ResumeTiming();
  }
}

std::string OnlyVersion(int task_id) {
  Task task;
  Repository repository;
  if (!task.load(task_id) || !repository.load(task.getRepositoryId()))
    return "";
  auto manager = KORR::Backup::VersionManager::factory(repository, task.getTargetId());
  std::list<KORR::Backup::VersionInfo> versions;
  int total = 0;
  if (!manager || !manager->listVersions(KORR::Backup::ListOption(), versions, total) ||
      versions.size() != 1)
    return "";
  return versions.front().versionId;
}

void DeleteVersions(int task_id) {
  Task task;
  Repository repository;
  if (!task.load(task_id) || !repository.load(task.getRepositoryId()))
    return;
  auto manager = KORR::Backup::VersionManager::factory(repository, task.getTargetId());
  std::list<KORR::Backup::VersionInfo> versions;
  int total = 0;
  if (manager && manager->listVersions(KORR::Backup::ListOption(), versions, total)) {
    std::list<std::string> ids;
    for (const auto &version : versions)
      ids.push_back(version.versionId);
    manager->deleteVersions(ids);
  }
  Run({"/bin/sync"});
}

void BM_Backup(benchmark::State &state) {
  const int task_id = state.range(0) == 0 ? g_small_task : g_large_task;
  for (auto _ : state) {
    if (Run({"/usr/korr/bin/korrbackup", "--backup", std::to_string(task_id)}) != 0) {
      state.SkipWithError("korrbackup failed");
      break;
    }
    state.PauseTiming();
    DeleteVersions(task_id);
    state.ResumeTiming();
  }
}

void BM_Restore(benchmark::State &state) {
  const int task_id = state.range(0) == 0 ? g_small_task : g_large_task;
  const std::string tree = TreeOf(static_cast<int>(state.range(0)));
  DeleteVersions(task_id);
  if (Run({"/usr/korr/bin/korrbackup", "--backup", std::to_string(task_id)}) != 0 ||
      OnlyVersion(task_id).empty()) {
    state.SkipWithError("no version");
    return;
  }
  Run({"/bin/sync"});
  for (auto _ : state) {
    if (Run({"/usr/korr/bin/korrlocalbkp", "--restore", "--task_id", std::to_string(task_id),
             "--share_list", "[\"/docs/" + tree + "\"]", "--option",
             R"({"dest_folder":"/restore"})"}) != 0) {
      state.SkipWithError("korrlocalbkp failed");
      break;
    }
    state.PauseTiming();
    Clear("/volume1/restore/" + tree);
    state.ResumeTiming();
  }
  DeleteVersions(task_id);
}

BENCHMARK(BM_Floor_CpA_Sync)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  korr::testing::BenchStart start = korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR);
  start.populate = Populate;
  return korr::testing::RunBenchmarks(argc, argv, start);
}
