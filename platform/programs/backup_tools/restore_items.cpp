// Restoring items of a backup version into folders of this unit.
#include "restore_items.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/io.h"
#include "base/path_walk.h"
#include "tool_util.h"

namespace korr::backup_tools {

namespace {

using korr::io::UniqueFd;

constexpr int kDone = 1;
constexpr int kFailed = 3;
constexpr int kCanceled = 4;

std::string Join(const std::vector<std::string> &parts, size_t from, size_t to) {
  std::string path;
  for (size_t i = from; i < to; ++i)
    path += (path.empty() ? "" : "/") + parts[i];
  return path;
}

struct Opened {
  std::vector<std::string> parts;  // SHARE, then the path below it
  UniqueFd source_parent;          // the folder in the version that holds the item
  UniqueFd dest_parent;            // the folder on the unit that receives it
};

bool Open(int version_fd, const RestoreItem &item, Opened &opened) {
  if (!SplitAbsolute(item.source, opened.parts) || opened.parts.empty())
    return Fail("restore: bad item [%s]", item.source.c_str());
  const auto &parts = opened.parts;
  // A whole share is its folder's content; anything else an entry of its
  // parent folder.
  size_t parent_end = parts.size() == 1 ? 1 : parts.size() - 1;
  opened.source_parent.reset(
      korr::io::OpenBeneath(version_fd, Join(parts, 0, parent_end), O_RDONLY | O_DIRECTORY));
  if (!opened.source_parent.ok())
    return Fail("restore: [%s] is not in the version: %s", item.source.c_str(), strerror(errno));
  UniqueFd dest_root(OpenFolderPath(item.dest));
  if (!dest_root.ok())
    return Fail("restore: cannot open the destination [%s]: %s", item.dest.c_str(),
                strerror(errno));
  std::vector<std::string> below;
  if (!item.flat && parts.size() > 1)
    below.assign(parts.begin() + 1, parts.end() - 1);
  if (item.flat && parts.size() == 1)
    below.push_back(parts.front());
  opened.dest_parent.reset(MakeFolders(dest_root.get(), below));
  if (!opened.dest_parent.ok())
    return Fail("restore: cannot make the folders of [%s] in [%s]: %s", item.source.c_str(),
                item.dest.c_str(), strerror(errno));
  return true;
}

}  // namespace

bool RestoreItems(int version_fd, const std::vector<RestoreItem> &items, bool overwrite,
                  KORR::Backup::RestoreProgress *progress) {
  std::vector<Opened> opened(items.size());
  uint64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!Open(version_fd, items[i], opened[i])) {
      if (progress != nullptr)
        progress->setShareResult("", kFailed);
      return false;
    }
    const auto &parts = opened[i].parts;
    total += parts.size() == 1 ? ChildrenSize(opened[i].source_parent.get())
                               : TreeSize(opened[i].source_parent.get(), parts.back());
  }
  time_t shown = 0;
  auto report = [&](uint64_t bytes) {
    if (progress != nullptr && time(nullptr) != shown) {
      shown = time(nullptr);
      progress->setTransmittedSize(bytes);
    }
  };
  if (progress != nullptr) {
    progress->setTotalSize(total);
    progress->setTransmittedSize(0);
  }
  TreeCopier copier(overwrite, report);
  bool ok = true;
  for (size_t i = 0; i < items.size() && ok; ++i) {
    const auto &parts = opened[i].parts;
    const std::string &share = parts.front();
    if (progress != nullptr)
      progress->setCurrentShare(items[i].source);
    if (parts.size() == 1) {
      ok = copier.CopyChildren(opened[i].source_parent.get(), opened[i].dest_parent.get());
    } else {
      ok = copier.CopyEntry(opened[i].source_parent.get(), parts.back(),
                            opened[i].dest_parent.get(), parts.back());
    }
    if (!ok)
      Fail("restore: [%s] %s", items[i].source.c_str(),
           copier.canceled() ? "canceled" : "was not restored");
    if (progress != nullptr)
      progress->setShareResult(share, ok ? kDone : (copier.canceled() ? kCanceled : kFailed));
  }
  if (progress != nullptr) {
    progress->setTransmittedSize(copier.bytes());
    progress->setShareResult("", ok ? kDone : (copier.canceled() ? kCanceled : kFailed));
  }
  return ok;
}

}  // namespace korr::backup_tools
