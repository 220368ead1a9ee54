// Stand-in for the platform's local image backup tool
// "/usr/korr/bin/korrimgbkp" (the appliance supplies the real one): it
// restores from the versions that korrbackup makes in the image folder
// "@img_bkp_repo" of a data volume.
//
//   korrimgbkp -r VOLUME/@img_bkp_repo -t TARGET -v VERSION -j JOB
//              --overwrite|--no-overwrite
//       restores the job file's items ({"restore_obj": [{"source":
//       "/SHARE/PATH", "dest": folder of SHARE}]}) and reports into the
//       restore progress record;
//   korrimgbkp --restore-config --repo-volume VOLUME -t TARGET -v VERSION
//              --config-path FILE
//       writes the version's configuration backup to FILE;
//   korrimgbkp --restore-app --overwrite --repo-volume VOLUME -t TARGET
//              -v VERSION (-j JOB | --app-list NAME,...) --app-path FOLDER
//       copies application data of the version (the job's items, or the
//       folders "@app/NAME") into FOLDER.
//
// Only a version whose manifest says it completed (whole or partial) is
// read; nothing in it is trusted (no link followed, nothing written outside
// the destination). The version is held (shared) while it is read, so no
// delete removes it meanwhile; one being deleted is not read: exit status
// 2. Other failures exit 1 with the reason in the system log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask.h"
#include "bkptask/bkptask_progress.h"
#include "local_destination.h"
#include "restore_items.h"
#include "tool_util.h"

namespace {

using korr::backup_tools::Fail;
using korr::io::UniqueFd;
using namespace KORR::Backup;

constexpr const char *kRepoSuffix = "/@img_bkp_repo";
constexpr size_t kJobLimit = 1 << 20;

// Exit status when the version is held by a delete.
constexpr int kBusy = 2;

// Opens the completed version VERSION of target TARGET of the image
// repository on VOLUME, held for reading; `busy` tells a version being
// deleted.
int OpenVersion(const std::string &volume, const std::string &target, const std::string &version,
                bool &busy) {
  busy = false;
  Repository repository;
  repository.setTransferType(Repository::SZV_TRANS_IMAGE_LOCAL);
  repository.setTargetType(Repository::SZV_TARGET_IMAGE);
  repository.setOption(Repository::SZK_REMOTE_VOLUME, Json::Value(volume));
  internal::Destination dest(repository);
  if (!dest.IsSet()) {
    Fail("korrimgbkp: [%s] is no data volume", volume.c_str());
    return -1;
  }
  // The check the version list makes: a version it does not show is never
  // restored, nor one of a target that is not its tasks'.
  UniqueFd target_fd(internal::OpenOwnTarget(dest, target));
  VersionInfo info;
  UniqueFd folder(
      target_fd.ok() ? internal::OpenTrustedVersion(target_fd.get(), target, version, info) : -1);
  if (!folder.ok()) {
    busy = target_fd.ok() && errno == EBUSY;
    if (busy)
      Fail("korrimgbkp: version [%s] of target [%s] is being deleted: nothing is restored",
           version.c_str(), target.c_str());
    else
      Fail("korrimgbkp: no version [%s] of target [%s] on %s", version.c_str(), target.c_str(),
           volume.c_str());
    return -1;
  }
  if (!IsFinishedVersion(info.status)) {
    Fail("korrimgbkp: version [%s] of target [%s] is not complete", version.c_str(),
         target.c_str());
    return -1;
  }
  return folder.release();
}

// The items of a job file.
bool ReadJob(const std::string &path, std::vector<korr::backup_tools::RestoreItem> &items) {
  std::string text;
  Json::Value job;
  if (!korr::backup_tools::ReadSmallFile(path, kJobLimit, text) ||
      !korr::backup_tools::ParseJson(text, job) || !job.isObject() || !job["restore_obj"].isArray())
    return Fail("korrimgbkp: unreadable job file [%s]", path.c_str());
  for (const auto &entry : job["restore_obj"]) {
    if (!entry.isObject() || !entry["source"].isString() || !entry["dest"].isString())
      return Fail("korrimgbkp: bad entry in job file [%s]", path.c_str());
    items.push_back({entry["source"].asString(), entry["dest"].asString()});
  }
  return true;
}

int RestoreFiles(const korr::backup_tools::Arguments &args) {
  std::string repo, target, version, job;
  if (!args.Value("-r", repo) || !args.Value("-t", target) || !args.Value("-v", version) ||
      !args.Value("-j", job) || (args.Has("--overwrite") == args.Has("--no-overwrite")))
    return Fail("korrimgbkp: bad arguments"), 1;
  if (repo.size() <= strlen(kRepoSuffix) ||
      repo.compare(repo.size() - strlen(kRepoSuffix), std::string::npos, kRepoSuffix) != 0)
    return Fail("korrimgbkp: [%s] is no image repository", repo.c_str()), 1;
  std::vector<korr::backup_tools::RestoreItem> items;
  if (!ReadJob(job, items))
    return 1;
  bool busy;
  UniqueFd folder(
      OpenVersion(repo.substr(0, repo.size() - strlen(kRepoSuffix)), target, version, busy));
  if (!folder.ok())
    return busy ? kBusy : 1;
  RestoreProgress progress;
  return korr::backup_tools::RestoreItems(folder.get(), items, args.Has("--overwrite"), &progress)
             ? 0
             : 1;
}

int RestoreConfig(const korr::backup_tools::Arguments &args) {
  std::string volume, target, version, path;
  if (!args.Value("--repo-volume", volume) || !args.Value("-t", target) ||
      !args.Value("-v", version) || !args.Value("--config-path", path) || path.empty() ||
      path.front() != '/')
    return Fail("korrimgbkp: bad arguments"), 1;
  bool busy;
  UniqueFd folder(OpenVersion(volume, target, version, busy));
  if (!folder.ok())
    return busy ? kBusy : 1;
  UniqueFd in(korr::io::OpenRegularBeneath(folder.get(), "@app/configbackup.bvs"));
  if (!in.ok())
    return Fail("korrimgbkp: version [%s] holds no configuration backup", version.c_str()), 1;
  UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = out.ok() && korr::io::CopyToEnd(in.get(), out.get());
  if (out.ok())
    ok = close(out.release()) == 0 && ok;
  if (!ok) {
    Fail("korrimgbkp: cannot write [%s]: %s", path.c_str(), strerror(errno));
    unlink(path.c_str());
    return 1;
  }
  return 0;
}

int RestoreApp(const korr::backup_tools::Arguments &args) {
  std::string volume, target, version, app_path, job, names;
  if (!args.Value("--repo-volume", volume) || !args.Value("-t", target) ||
      !args.Value("-v", version) || !args.Value("--app-path", app_path) ||
      args.Value("-j", job) == args.Value("--app-list", names))
    return Fail("korrimgbkp: bad arguments"), 1;
  std::vector<korr::backup_tools::RestoreItem> items;
  if (!job.empty()) {
    if (!ReadJob(job, items))
      return 1;
  } else {
    // Older backups keep each application's data in "@app/NAME".
    size_t start = 0;
    while (start <= names.size()) {
      size_t comma = names.find(',', start);
      std::string name = names.substr(start, comma == std::string::npos ? comma : comma - start);
      if (!name.empty())
        items.push_back({"/@app/" + name, app_path, true});
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  bool busy;
  UniqueFd folder(OpenVersion(volume, target, version, busy));
  if (!folder.ok())
    return busy ? kBusy : 1;
  return korr::backup_tools::RestoreItems(folder.get(), items, true, nullptr) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  korr::backup_tools::InstallCancelHandler();
  korr::backup_tools::RaiseDescriptorLimit();
  korr::backup_tools::Arguments args(argc, argv);
  if (args.Has("--restore-config"))
    return RestoreConfig(args);
  if (args.Has("--restore-app"))
    return RestoreApp(args);
  if (args.Has("-r"))
    return RestoreFiles(args);
  Fail("usage: korrimgbkp -r REPO -t TARGET -v VERSION -j JOB --overwrite|--no-overwrite");
  return 1;
}
