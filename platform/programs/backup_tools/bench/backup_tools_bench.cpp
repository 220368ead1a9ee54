// A backup with korrbackup and a restore elsewhere with korrlocalbkp of
// the same trees, against their floor in the same run: `cp -a` of the tree
// followed by `sync`, as subprocesses. Trees: "small", 20,000 files of 1 to
// 16 KiB in 100 folders; "large", 4 files of 256 MiB; "deep", a chain of
// 300 folders with 3 files of 1 to 16 KiB on each level. Targets: small
// files within 1.5 times the floor, large files within 1.2 times.
//
// The volume is an ext4 image on the build folder's disk (not memory), so
// syncs cost what they cost on a disk; its tables are written by mkfs, not
// in the background during the run. The tools are the build's, or those
// of the folder KORR_BENCH_TOOLS names (another build's "standins").
// KORR_BENCH_OLD_TOOLS names a second such folder: its tools run as
// BM_Backup_Old and BM_Restore_Old on the same trees, interleaved with the
// others, to compare two builds in one run. KORR_BENCH_LARGE=off leaves
// the large tree out (it costs most of the run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <utility>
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
constexpr int kDeepLevels = 300;
constexpr int kDeepPerLevel = 3;

enum Tree { kSmall, kLarge, kDeep };
constexpr Tree kTrees[] = {kSmall, kLarge, kDeep};

// Where each set of tools is placed inside the sandbox.
constexpr const char *kNewTools = "/usr/korr/bin";
constexpr const char *kOldTools = "/usr/korr/bin/old";

bool LargeTree() {
  const char *large = getenv("KORR_BENCH_LARGE");
  return large == nullptr || std::string(large) != "off";
}

const char *OldToolsFrom() {
  const char *old = getenv("KORR_BENCH_OLD_TOOLS");
  return old != nullptr && *old != '\0' ? old : nullptr;
}

int Run(std::vector<std::string> argv) {
  return korr::testing::RunBenchProgram(std::move(argv));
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

int g_tasks[3] = {};

int MakeTask(const std::string &folder) {
  Task task;
  task.setName(folder);
  task.setRepositoryId(1);
  task.setTargetId("unit" + folder.substr(folder.rfind('/') + 1));
  task.setBackupFolderDec({folder});
  int error = 0;
  return KORR::Backup::TaskCreate(task, 0, error) ? task.getId() : 0;
}

std::string TreeOf(Tree tree) {
  return tree == kSmall ? "small" : tree == kLarge ? "large" : "deep";
}

std::string Populate() {
  const std::string image = std::string(KORR_BUILD_DIR) + "/backup_tools_bench.img";
  unlink(image.c_str());
  if (Run({"/usr/bin/truncate", "-s", "8G", image}) != 0 ||
      Run({"/sbin/mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}) !=
          0 ||
      Run({"/bin/mkdir", "-p", "/volume1"}) ||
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
  std::vector<std::pair<std::string, std::string>> placed = {{from, kNewTools}};
  if (const char *old = OldToolsFrom(); old != nullptr) {
    Run({"/bin/mkdir", "-p", kOldTools});
    placed.emplace_back(old, kOldTools);
  }
  for (const auto &[source, target] : placed) {
    for (const char *tool : {"korrbackup", "korrlocalbkp", "korrimgbkp"}) {
      if (Run({"/bin/cp", source + "/" + tool, target + "/" + tool}) != 0)
        return "cannot place " + source + "/" + tool;
    }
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
  // 300 levels of 3 files of 1 to 16 KiB.
  std::string level = "/volume1/docs/deep";
  Run({"/bin/mkdir", "-p", level});
  for (int depth = 0; depth < kDeepLevels; ++depth) {
    level += "/level";
    if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
      return "cannot make the deep tree";
    for (int i = 0; i < kDeepPerLevel; ++i) {
      size_t size =
          1024 + static_cast<size_t>((depth * kDeepPerLevel + i) * 2654435761u % (15 << 10));
      if (!WriteFile(level + "/f" + std::to_string(i), bytes.substr(0, size)))
        return "cannot write the deep tree";
    }
  }
  Run({"/bin/mkdir", "-p", "/volume1/docs/large"});
  std::string chunk(1 << 20, '\0');
  for (int n = 0; n < (LargeTree() ? kLargeFiles : 0); ++n) {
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
  for (Tree tree : kTrees) {
    g_tasks[tree] = MakeTask("/docs/" + TreeOf(tree));
    if (g_tasks[tree] == 0)
      return "cannot make the tasks";
  }
  Run({"/bin/sync"});
  return "";
}

// The last file written of the tree, below `top` (the share or a restore).
std::string LastFile(Tree which, const std::string &top) {
  switch (which) {
    case kSmall:
      return top + "/small/d" + std::to_string(kSmallFolders - 1) + "/f" +
             std::to_string(kSmallPerFolder - 1);
    case kLarge:
      return top + "/large/file" + std::to_string(kLargeFiles - 1);
    case kDeep:
      break;
  }
  std::string path = top + "/deep";
  for (int depth = 0; depth < kDeepLevels; ++depth)
    path += "/level";
  return path + "/f" + std::to_string(kDeepPerLevel - 1);
}

void Clear(const std::string &path) {
  Run({"/bin/rm", "-rf", path});
  Run({"/bin/sync"});
}

// The floor: cp -a of the tree, then sync.
void BM_Floor_CpA_Sync(benchmark::State &state, Tree which) {
  const std::string tree = TreeOf(which);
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

// A backup with the tools placed in `tools`.
void Backup(benchmark::State &state, Tree which, const std::string &tools) {
  const int task_id = g_tasks[which];
  DeleteVersions(task_id);
  for (auto _ : state) {
    if (Run({tools + "/korrbackup", "--backup", std::to_string(task_id)}) != 0) {
      state.SkipWithError("korrbackup failed");
      break;
    }
    state.PauseTiming();
    DeleteVersions(task_id);
    state.ResumeTiming();
  }
}

// A restore with the tools placed in `tools`, of a version they made.
void Restore(benchmark::State &state, Tree which, const std::string &tools) {
  const int task_id = g_tasks[which];
  const std::string tree = TreeOf(which);
  DeleteVersions(task_id);
  if (Run({tools + "/korrbackup", "--backup", std::to_string(task_id)}) != 0 ||
      OnlyVersion(task_id).empty()) {
    state.SkipWithError("no version");
    return;
  }
  Run({"/bin/sync"});
  for (auto _ : state) {
    if (Run({tools + "/korrlocalbkp", "--restore", "--task_id", std::to_string(task_id),
             "--share_list", "[\"/docs/" + tree + "\"]", "--option",
             R"({"dest_folder":"/restore"})"}) != 0) {
      state.SkipWithError("korrlocalbkp failed");
      break;
    }
    state.PauseTiming();
    if (access(LastFile(which, "/volume1/restore").c_str(), F_OK) != 0) {
      state.SkipWithError("the restore is incomplete");
      break;
    }
    Clear("/volume1/restore/" + tree);
    state.ResumeTiming();
  }
  DeleteVersions(task_id);
}

void BM_Backup(benchmark::State &state, Tree which) {
  Backup(state, which, kNewTools);
}
void BM_Restore(benchmark::State &state, Tree which) {
  Restore(state, which, kNewTools);
}
void BM_Backup_Old(benchmark::State &state, Tree which) {
  Backup(state, which, kOldTools);
}
void BM_Restore_Old(benchmark::State &state, Tree which) {
  Restore(state, which, kOldTools);
}

// Each repetition one run of the tool; the median over the repetitions is
// the figure. Named BM_<case>/<tree>.
void RegisterCases() {
  using Case = void (*)(benchmark::State &, Tree);
  std::vector<std::pair<std::string, Case>> cases = {{"BM_Floor_CpA_Sync", BM_Floor_CpA_Sync},
                                                     {"BM_Backup", BM_Backup},
                                                     {"BM_Restore", BM_Restore}};
  if (OldToolsFrom() != nullptr) {
    cases.emplace_back("BM_Backup_Old", BM_Backup_Old);
    cases.emplace_back("BM_Restore_Old", BM_Restore_Old);
  }
  for (Tree tree : kTrees) {
    if (tree == kLarge && !LargeTree())
      continue;
    for (const auto &[name, run] : cases) {
      benchmark::RegisterBenchmark((name + "/" + TreeOf(tree)).c_str(), run, tree)
          ->Iterations(1)
          ->Repetitions(tree == kLarge ? 3 : 5)
          ->DisplayAggregatesOnly()
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  RegisterCases();
  korr::testing::BenchStart start = korr::testing::BuiltTreeStart(KORR_SOURCE_DIR, KORR_BUILD_DIR);
  start.populate = Populate;
  return korr::testing::RunBenchmarks(argc, argv, start);
}
