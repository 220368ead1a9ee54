// Restore listings of the backup library: the applications of a backup,
// the install records of their packages against this unit, the errors of
// the last listing, and the work folder for descriptions fetched from an
// image version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask_app_restore_list.h"
#include "bkptask/bkptask_fault.h"
#include "bkptask_internal.h"
#include "korr/conffile.h"
#include "pkg/package.h"
#include "platform/json_store.h"
#include "platform/volume_enum.h"

namespace KORR::Backup {
namespace {

using Descriptions = std::map<std::string, _app_backup_info_>;

// Largest description file read: 1 MiB. ReadJsonFile asks for one byte more, so a longer file is
// seen and refused.
constexpr size_t kDescriptionLimit = 1 << 20;

// Layout-1 folders of "@app" and the packages they hold.
const std::map<std::string, std::string> kLayout1Folders = {
    {"@mysql", "MariaDB"}, {"@photo", "Lumivane"}, {"@surveillance", "Wardglass"}};

// On an injected failure, the error number is also set as the framework error of restoreErrGet,
// where callers read it after the false return.
bool Injected(const char *operation) {
  int error = 0;
  if (!InjectedFailure(operation, error))
    return false;
  restoreErrGet().setFrameworkErr(error);
  return true;
}

// Two numbers without leading zeros, of any length: the longer one is the
// larger, else the first differing digit decides.
int CompareNumbers(std::string_view x, std::string_view y) {
  // The digits carry no leading zeros, because VersionParts strips them, so the length decides
  // first: "100" against "99" gives 1. Equal lengths compare byte-wise: "12" against "19" gives
  // -1.
  if (x.size() != y.size())
    return x.size() < y.size() ? -1 : 1;
  int order = x.compare(y);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
// Only "." and "-" part numbers; any other byte that is no digit starts the text that ends a
// version.
bool IsParting(char c) {
  return c == '.' || c == '-';
}

// One part of a version: a number (its digits without leading zeros, so
// zero is empty) or, as the last part, text: everything from the first byte
// that stands where a number or a parting should.
struct VersionPart {
  // The number of the part with its leading zeros removed; empty for zero and for a text part.
  std::string_view digits;
  // Not empty only in the last part.
  std::string_view text;
};

// Example "01.2-x": "01" gives digits "1"; "." is skipped; "2" gives "2"; "-" is skipped; "x" is
// no digit, so the parts end with text "x". For "1.0+2" the parts are "1", "" (zero), then text
// "+2", because "+" is no parting.
std::vector<VersionPart> VersionParts(std::string_view version) {
  std::vector<VersionPart> parts;
  size_t pos = 0;
  while (pos < version.size()) {
    size_t end = pos;
    while (end < version.size() && IsDigit(version[end]))
      ++end;
    // A part that starts with no digit takes the rest as text: ".5" is one text part, and "1.a"
    // ends with text "a".
    if (end == pos) {
      parts.push_back({{}, version.substr(pos)});
      break;
    }
    // "007" becomes "7" and "0" becomes empty, so CompareNumbers can rank numbers by length.
    while (pos < end && version[pos] == '0')
      ++pos;
    parts.push_back({version.substr(pos, end - pos), {}});
    pos = end;
    // A number followed directly by a byte that is neither a digit nor a parting ends the parts,
    // with that byte and everything after it as text: "2rc1" gives "2" and text "rc1".
    if (pos < version.size() && !IsParting(version[pos])) {
      parts.push_back({{}, version.substr(pos)});
      break;
    }
    // A run of partings counts as one, so "1..2", "1-2" and "1.-2" all give 1 and 2.
    while (pos < version.size() && IsParting(version[pos]))
      ++pos;
  }
  // Zeros at the end say nothing: "1.0" is "1".
  while (!parts.empty() && parts.back().text.empty() && parts.back().digits.empty())
    parts.pop_back();
  return parts;
}

// A number against a number compares by value; a text against a text compares byte-wise.
int CompareParts(const VersionPart &x, const VersionPart &y) {
  if (x.text.empty() && y.text.empty())
    return CompareNumbers(x.digits, y.digits);
  if (!x.text.empty() && !y.text.empty()) {
    int order = x.text.compare(y.text);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }
  // Text against a number, byte-wise: the text's first byte is no digit, so
  // it alone decides against the number's first digit.
  const std::string_view text = x.text.empty() ? y.text : x.text;
  // A text whose first byte is below '0' ranks under any number, whatever its digits; any other
  // text ranks above: "+2" is below "2", and "a" is above "2".
  const int text_order = static_cast<unsigned char>(text[0]) < '0' ? -1 : 1;
  // The sign is flipped when the text is on y's side.
  return x.text.empty() ? -text_order : text_order;
}

}  // namespace

namespace internal {

// Compares part by part until a pair differs. "1.10" against "1.9": parts {1, 10} and {1, 9}; 10
// is longer than 9, so the result is 1. "1.0" loses its trailing zero and equals "1".
int CompareVersions(const std::string &a, const std::string &b) {
  const std::vector<VersionPart> x = VersionParts(a);
  const std::vector<VersionPart> y = VersionParts(b);
  for (size_t k = 0; k < x.size() && k < y.size(); ++k) {
    if (int order = CompareParts(x[k], y[k]); order != 0)
      return order;
  }
  // The one with parts left over is above.
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

}  // namespace internal

namespace {

// True when the package is installed; `version` gets its version ("" when
// its INFO names none).
bool Installed(const std::string &id, std::string &version) {
  struct stat st;
  // The id must be a plain name, so the folder stays directly under /var/packages; lstat, not
  // stat, so a symbolic link there counts as not installed.
  const std::string folder = "/var/packages/" + id;
  if (!internal::IsPlainName(id) || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  char value[256] = "";
  // A lookup result of 1 or less leaves the version empty.
  version = KLIBCFileGetKeyValue((folder + "/INFO").c_str(), "version", value, sizeof value, 0) > 1
                ? value
                : "";
  return true;
}

// An empty name falls back to the id.
_pkg_install_info_ Record(int state, const std::string &id, const std::string &version,
                          const std::string &name) {
  _pkg_install_info_ record;
  record.state = state;
  record.id = id;
  record.version = version;
  record.name = name.empty() ? id : name;
  return record;
}

// The install records of one application: its dependencies, then itself.
std::list<_pkg_install_info_> InstallRecords(const _app_backup_info_ &app,
                                             const std::string &language) {
  std::list<_pkg_install_info_> records;
  std::vector<KORRPackageTool::PackageInfo> chain;
  // `offered` is whether the server lookup succeeded. `chain` lists the packages in the order the
  // server gives; the application itself is skipped in the loop and added last.
  bool offered =
      KORRPackageTool::PackageManager::getAncestryDepOrderByServer(app.id, language, chain);
  std::string installed_version;
  for (const auto &package : chain) {
    if (package.name == app.id)
      continue;
    bool installed = Installed(package.name, installed_version);
    // A dependency gets state 1 when installed and 2 when not, with its id as its name.
    records.push_back(Record(installed ? 1 : 2, package.name, installed_version, package.name));
  }
  // State 1 means the installed version equals the backup's, 3 that it is above, 4 that it is
  // below. State 2 means not installed but offered, and 0 means neither, which also records
  // kAppErrNotOffered. Installed "2.1" against backup "2.0" gives 3; an empty backup version
  // counts as equal.
  int state = 0;
  if (Installed(app.id, installed_version)) {
    int order = app.version.empty() ? 0 : internal::CompareVersions(installed_version, app.version);
    state = order == 0 ? 1 : order > 0 ? 3 : 4;
  } else if (offered) {
    state = 2;
  } else {
    restoreErrGet().addAppErr(app.id, kAppErrNotOffered);
  }
  records.push_back(Record(state, app.id, app.version, app.name));
  return records;
}

// One description; false for one that is not an object with a plain id.
bool ParseDescription(const Json::Value &value, const std::string &id, _app_backup_info_ &app) {
  // An id that is not a plain name is refused, so it stays a single path component.
  if (!value.isObject() || !internal::IsPlainName(id))
    return false;
  // A member that is missing or not a string reads as "".
  auto text = [&](const char *key) {
    const Json::Value &member = value[key];
    return member.isString() ? member.asString() : std::string();
  };
  // Resets `app`, so nothing from an earlier use is kept.
  app = _app_backup_info_();
  app.id = id;
  app.version = text("version");
  app.name = text("name").empty() ? id : text("name");
  app.icon = text("icon");
  // Only a JSON boolean true counts; the string "true" does not.
  app.is_beta = value["is_beta"].isBool() && value["is_beta"].asBool();
  // Entries that are not strings are skipped; a missing "shares" gives no shares.
  for (const auto &share : value["shares"]) {
    if (share.isString())
      app.shares.push_back({share.asString()});
  }
  return true;
}

bool ReadJsonFile(int folder_fd, const char *name, Json::Value &value) {
  auto fd = korr::io::MakeFd(korr::io::OpenRegularFileAt(folder_fd, name));
  if (fd.get() < 0)
    return false;
  // At most kDescriptionLimit + 1 bytes are read; a longer file fails instead of a cut-off text
  // being parsed.
  std::string text = korr::io::ReadToEnd(fd.get(), kDescriptionLimit + 1);
  return text.size() <= kDescriptionLimit && korr::platform::ParseJson(text, &value);
}

// Layout 1: the packages named, known by their ids only.
Descriptions ByIds(const std::list<std::string> &ids) {
  // A layout-1 entry has only its id: parsing an empty object gives an empty version and icon, no
  // shares, and the id as its name. Ids that are not plain names are dropped; for a repeated id,
  // emplace keeps the first.
  Descriptions found;
  for (const auto &id : ids) {
    _app_backup_info_ app;
    if (ParseDescription(Json::Value(Json::objectValue), id, app))
      found.emplace(id, std::move(app));
  }
  return found;
}

// Layout 2, fetched: the file {ID: description} at `path`.
bool FromFetched(const std::string &path, Descriptions &found) {
  Json::Value all;
  // The whole file must be one JSON object. A member that does not parse is recorded as
  // kAppErrBadDescription and skipped; the listing still succeeds.
  if (!ReadJsonFile(AT_FDCWD, path.c_str(), all) || !all.isObject())
    return false;
  for (const auto &id : all.getMemberNames()) {
    _app_backup_info_ app;
    if (ParseDescription(all[id], id, app))
      found.emplace(id, std::move(app));
    else
      restoreErrGet().addAppErr(id, kAppErrBadDescription);
  }
  return true;
}

// The applications of the context's version, by layout.
bool FromContext(const RestoreContext &context, Descriptions &found,
                 application_backup_layout_version &layout) {
  // Set to NONE first, so every early return leaves NONE unless a layout was found.
  layout = APP_BACKUP_LAYOUT_NONE;
  Repository repository;
  if (!repository.load(context.repositoryId()))
    return false;
  auto versions = VersionManager::factory(repository, context.targetId());
  if (!versions || !versions->isValid())
    return false;
  std::string version = context.versionId();
  // An empty version id takes the first entry of a one-entry version listing; when the target has
  // no versions, the result is true with nothing found.
  if (version.empty()) {
    ListOption newest;
    newest.limit = 1;
    std::list<VersionInfo> list;
    int total = 0;
    if (!versions->listVersions(newest, list, total))
      return false;
    if (list.empty())
      return true;
    version = list.front().versionId;
  }
  std::list<BrowseInfo> entries;
  // A version without "/@app" has no applications: the result is success, with layout NONE.
  if (!versions->listFolder(version, "/@app", entries))
    return true;  // no application data
  bool layout2 = false;
  std::list<std::string> ids;
  // An "@Application" folder marks layout 2. Otherwise each layout-1 folder name is mapped to its
  // package id through kLayout1Folders, and other entries are ignored.
  for (const auto &entry : entries) {
    if (entry.isDir && entry.name == "@Application")
      layout2 = true;
    auto folder = kLayout1Folders.find(entry.name);
    if (entry.isDir && folder != kLayout1Folders.end())
      ids.push_back(folder->second);
  }
  if (!layout2) {
    layout = APP_BACKUP_LAYOUT_V1;
    found = ByIds(ids);
    return true;
  }
  layout = APP_BACKUP_LAYOUT_V2;
  // In layout 2, each folder under "@Application" is an application. Its INFO is fetched into one
  // temporary file, which is reused for every entry.
  if (!versions->listFolder(version, "/@app/@Application", entries))
    return false;
  auto agent = TransferAgent::factory(repository);
  if (!agent || !agent->isValid() || !agent->setTargetId(context.targetId()))
    return false;
  ScopedTempFile copy("app_info", true);
  for (const auto &entry : entries) {
    Json::Value value;
    _app_backup_info_ app;
    // A non-folder entry, or any failed fetch, read or parse, fails the whole listing, unlike
    // FromFetched, which skips bad descriptions.
    if (!entry.isDir || !copy.isValid() ||
        !agent->receiveFile(version + "/@app/@Application/" + entry.name + "/INFO",
                            copy.getPath()) ||
        !ReadJsonFile(AT_FDCWD, copy.getPath().c_str(), value) ||
        !ParseDescription(value, entry.name, app))
      return false;
    found.emplace(entry.name, std::move(app));
  }
  return true;
}

// `found` is a map, so the apps come in id order. `apps` is appended to, and `install` gets each
// application's records under its id, replacing any earlier ones.
void Fill(const Descriptions &found, const std::string &language,
          std::vector<_app_backup_info_> &apps, AppInstallMap &install) {
  for (const auto &[id, app] : found) {
    apps.push_back(app);
    install[id] = InstallRecords(app, language);
  }
}

// The install order of the named applications: dependencies first, each
// package once.
void InstallOrder(const Descriptions &found, const std::list<std::string> &ids,
                  const std::string &language, std::list<_pkg_install_info_> &packages) {
  // A package shared by several applications is kept only at its first place, so a shared
  // dependency comes before the first application that needs it. Ids absent from `found` are
  // skipped.
  std::set<std::string> listed;
  for (const auto &id : ids) {
    auto app = found.find(id);
    if (app == found.end())
      continue;
    for (auto &record : InstallRecords(app->second, language)) {
      if (listed.insert(record.id).second)
        packages.push_back(std::move(record));
    }
  }
}

}  // namespace

void AppErrRecord::clear() {
  app_errs_.clear();
  framework_err_ = 0;
}

void AppErrRecord::addAppErr(const std::string &app_id, int error) {
  app_errs_.push_back({app_id, error});
}

// One record per process, shared by every listing; each listing clears it first, so it holds only
// the errors of the last listing.
AppErrRecord &restoreErrGet() {
  static AppErrRecord record;
  return record;
}

std::string RestoreContext::language() const {
  const Json::Value &language = options_["language"];
  // A missing or non-string language option falls back to "enu".
  return language.isString() ? language.asString() : "enu";
}

bool RestoreContext::loadWithoutProgress(
    const Repository &repository, const Task &, const std::string &target_id,
    const std::string &version_id, const std::list<std::string> &, const std::list<std::string> &,
    const std::list<std::string> &applications, const Json::Value &options) {
  // Refuses a repository id of 0 or below and a target id that is not a plain name. The fields are
  // set only after the checks pass, so a refusal leaves the context as it was.
  return internal::AtEdge(false, [&] {
    if (Injected("loadWithoutProgress") || repository.getId() <= 0 ||
        !internal::IsPlainName(target_id))
      return false;
    repository_id_ = repository.getId();
    target_id_ = target_id;
    version_id_ = version_id;
    applications_ = applications;
    options_ = options;
    return true;
  });
}

// Loads the task and its repository, then takes the task's own target id.
bool RestoreContext::loadWithoutProgress(int task_id, const std::string &version_id,
                                         const std::list<std::string> &shares,
                                         const std::list<std::string> &configs,
                                         const std::list<std::string> &applications,
                                         const Json::Value &options) {
  return internal::AtEdge(false, [&] {
    Task task;
    Repository repository;
    if (!task.load(task_id) || !repository.load(task.getRepositoryId()))
      return false;
    return loadWithoutProgress(repository, task, task.getTargetId(), version_id, shares, configs,
                               applications, options);
  });
}

bool restoreListApplication(const RestoreContext &context, std::vector<_app_backup_info_> &apps,
                            AppInstallMap &install, application_backup_layout_version &layout) {
  // Errors go to restoreErrGet, which is cleared first; on an injected failure, `layout` is left
  // untouched.
  return internal::AtEdge(false, [&] {
    restoreErrGet().clear();
    Descriptions found;
    if (Injected("restoreListApplication") || !FromContext(context, found, layout))
      return false;
    Fill(found, context.language(), apps, install);
    return true;
  });
}

// Layout 1 builds descriptions from `app_ids` alone and ignores `path`; layout 2 reads the fetched
// file at `path`; any other layout fails.
bool restoreListApplication(application_backup_layout_version layout, const std::string &path,
                            const std::list<std::string> &app_ids, const std::string &language,
                            std::vector<_app_backup_info_> &apps, AppInstallMap &install) {
  return internal::AtEdge(false, [&] {
    restoreErrGet().clear();
    Descriptions found;
    if (Injected("restoreListApplication"))
      return false;
    if (layout == APP_BACKUP_LAYOUT_V1)
      found = ByIds(app_ids);
    else if (layout != APP_BACKUP_LAYOUT_V2 || !FromFetched(path, found))
      return false;
    Fill(found, language, apps, install);
    return true;
  });
}

bool restoreListInstallApplication(const RestoreContext &context,
                                   std::list<_pkg_install_info_> &packages, AppConflictMap &) {
  // A context with no application data (layout NONE) fails here, while restoreListApplication
  // succeeds with nothing. Only the context's chosen applications are ordered.
  return internal::AtEdge(false, [&] {
    restoreErrGet().clear();
    Descriptions found;
    application_backup_layout_version layout;
    if (Injected("restoreListInstallApplication") || !FromContext(context, found, layout) ||
        layout == APP_BACKUP_LAYOUT_NONE)
      return false;
    InstallOrder(found, context.applications(), context.language(), packages);
    return true;
  });
}

bool restoreListInstallApplication(application_backup_layout_version layout,
                                   const std::string &path, const std::string &language,
                                   const std::list<std::string> &app_ids,
                                   std::list<_pkg_install_info_> &packages, AppConflictMap &) {
  // As with the context form, layout NONE fails here: only V1 and V2 are taken.
  return internal::AtEdge(false, [&] {
    restoreErrGet().clear();
    Descriptions found;
    if (Injected("restoreListInstallApplication"))
      return false;
    if (layout == APP_BACKUP_LAYOUT_V1)
      found = ByIds(app_ids);
    else if (layout != APP_BACKUP_LAYOUT_V2 || !FromFetched(path, found))
      return false;
    InstallOrder(found, app_ids, language, packages);
    return true;
  });
}

// Takes the first volume of the enumeration that is mounted, writable and has at least 0x100000
// bytes (1 MiB) free; the loop stops at that match. The enumeration is freed after the walk.
bool KORRSearchAppTmpVolume(std::string &volume) {
  return internal::AtEdge(false, [&] {
    int error = 0;
    if (InjectedFailure("KORRSearchAppTmpVolume", error))
      return false;
    KORR_MOUNT_VOL_INFO *volumes = KORRMountVolAllEnum(nullptr, KORRVolumeSupportLocGet(), 1);
    bool found = false;
    for (const KORR_MOUNT_VOL_INFO *v = volumes; v != nullptr && !found; v = v->pNext) {
      found = v->mounted != 0 && v->writable != 0 && v->ullAvailBytes >= 0x100000;
      if (found)
        volume = v->szMountPoint;
    }
    KORRMountVolInfoFree(volumes);
    return found;
  });
}

bool KORRAppTmpPathGetByVolume(const std::string &volume, std::string &folder) {
  return internal::AtEdge(false, [&] {
    int error = 0;
    if (InjectedFailure("KORRAppTmpPathGetByVolume", error)) {
      errno = error;
      return false;
    }
    // "@tmp" is the volume's own folder: made by root, never a link.
    const std::string parent = volume + "/@tmp";
    struct stat st;
    // An EEXIST failure of mkdir means the folder was already there. lstat then checks that the
    // path is a real folder owned by uid 0, so a link or a folder made by another user is refused.
    if ((mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) || lstat(parent.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      // When mkdir succeeded or reported EEXIST and the type or owner check failed, errno is set
      // to ENOTDIR, so the caller gets an error number.
      if (errno == 0 || errno == EEXIST)
        errno = ENOTDIR;
      return false;
    }
    std::string name = parent + "/korr_app_XXXXXX";
    // mkdtemp fills the X's in place and makes the folder with mode 0700 inside "@tmp".
    if (mkdtemp(name.data()) == nullptr)
      return false;
    folder = name;
    return true;
  });
}

}  // namespace KORR::Backup
