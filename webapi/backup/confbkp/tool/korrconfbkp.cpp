// Stand-in for the outside configuration tool "/usr/korr/bin/korrconfbkp"
// (the appliance supplies the real one). Only its "import_step2" command is
// here: it restores a store backup with the import engine and exits 0 on
// success, 1 otherwise.
//
//   korrconfbkp import_step2 --filepath=FOLDER --option=ID,ID --share_list=NAME,NAME
//               --overwrite=true|false --username=NAME --fast=true|false --task_id=ID
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "confbkp/import_engine.h"
#include "confbkp/import_task_mgr.h"
#include "korr/szlist.h"
#include "taskmgr/taskmgr.h"

namespace {

struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};

// The items of a ","-separated text; an empty text gives an empty list.
KLIBSZLIST *SplitList(const std::string &text) {
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  size_t start = 0;
  while (list != nullptr && start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    std::string item = text.substr(start, comma - start);
    if (!item.empty() && KLIBCSzListPush(&list, item.c_str()) < 0) {
      KLIBCSzListFree(list);
      return nullptr;
    }
    start = comma + 1;
  }
  return list;
}

bool Flag(const std::string &value, bool *out) {
  if (value != "true" && value != "false")
    return false;
  *out = value == "true";
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: korrconfbkp import_step2 --filepath=FOLDER --option=IDS --share_list=NAMES "
          "--overwrite=true|false --username=NAME --fast=true|false --task_id=ID\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  umask(077);
  if (argc < 2 || strcmp(argv[1], "import_step2") != 0)
    return Usage();
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    const char *equals = strchr(arg, '=');
    if (strncmp(arg, "--", 2) != 0 || equals == nullptr)
      return Usage();
    std::string name(arg + 2, equals);
    if (options.count(name) != 0)
      return Usage();
    options[name] = equals + 1;
  }
  for (const char *required :
       {"filepath", "option", "share_list", "overwrite", "username", "fast", "task_id"}) {
    if (options.count(required) == 0)
      return Usage();
  }
  if (options.size() != 7)
    return Usage();
  // Only an existing import task gets progress written into it.
  const std::string &id = options["task_id"];
  if (id.rfind(KORR::Backup::ImportTaskMgr::kRestorePrefix, 0) != 0 ||
      !KXM::TaskUtil::checkTaskExists(KORR::Backup::ImportTaskMgr::kOwner, id)) {
    fprintf(stderr, "korrconfbkp: no import task [%s]\n", id.c_str());
    return 1;
  }
  bool overwrite = false;
  bool fast = false;
  if (!Flag(options["overwrite"], &overwrite) || !Flag(options["fast"], &fast))
    return Usage();
  std::unique_ptr<KLIBSZLIST, ListFree> services(SplitList(options["option"]));
  std::unique_ptr<KLIBSZLIST, ListFree> shares(SplitList(options["share_list"]));
  if (!services || !shares)
    return 1;
  int ret = KORR::Backup::KORRConfBkpImportV3(
      options["filepath"].c_str(), services.get(), shares.get(), overwrite ? 1 : 0,
      options["username"].c_str(), fast ? 1 : 0, options["task_id"].c_str());
  return ret == 0 ? 0 : 1;
}
