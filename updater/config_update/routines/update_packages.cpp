// Update routines for packages, applications and system jobs: application
// settings are saved or converted, obsolete crontab lines and files go away.
//
// Crontab lines are dropped through a copy of the crontab beside it and a
// rename, so a failed step leaves the crontab as it was. Commands with
// values run through argument vectors.
#include <fcntl.h>
#include <glob.h>
#include <json-c/json.h>
#include <korr/conffile.h>
#include <korr/exec.h>
#include <korr/schedule.h>
#include <korr/share.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path_walk.h"
#include "base/spawn.h"
#include "file_rewrite.h"
#include "services/service_internal.h"
#include "update_apps_storage_jobs.h"
#include "update_files.h"

using korr::core::FilePtr;
using korr::core::FileRewrite;
using korr::core::OpenForReading;

namespace {

constexpr char kManUtil[] = "/usr/korr/etc/manutil.conf";
constexpr char kDpkgStatus[] = "/var/lib/dpkg/status";
constexpr char kFetchAll[] = "/usr/korr/sbin/korrupgrade --fetch-all";
constexpr char kMailSource[] = "/usr/korr/postvane/etc/";
constexpr char kMailSaved[] = "/usr/korr/etc/packages/Plumeward/OldConf";
constexpr char kIndexFolders[] = "/usr/korr/etc/index_folder.conf";
constexpr char kBackupConf[] = "/usr/korr/etc/korrbackup.conf";
constexpr char kBackupAppsKey[] = "backup_apps=";

// The line of `grep '/bin/rm -f /var/log/\*.html'`: the literal text, any
// one character, "html".
bool HoldsLogCleaning(std::string_view line) {
  constexpr std::string_view kHead = "/bin/rm -f /var/log/*";
  for (size_t at = line.find(kHead); at != std::string_view::npos; at = line.find(kHead, at + 1)) {
    if (line.substr(at + kHead.size()).size() > 4 &&
        line.substr(at + kHead.size() + 1, 4) == "html")
      return true;
  }
  return false;
}

// The dump of a PostgreSQL 8.3 database for the next database version.
// The database folder belongs to the database account, which can plant
// links there: the dump, its log and its checksum file are each removed
// and created afresh with O_CREAT|O_EXCL|O_NOFOLLOW in the folder's
// descriptor, never opened through a path, and the programs write to those
// descriptors.
constexpr char kPgsqlLink[] = "/var/services/pgsql";
constexpr char kPgsqlService[] = "/usr/korr/etc.defaults/rc.d/S20pgsql.sh";
constexpr char kPgDumpAll[] = "/usr/korr/pgsql/bin/pg_dumpall";
constexpr char kOpenssl[] = "/usr/korr/bin/openssl";
constexpr char kPgDump[] = "pgsql-8.3.sql";
constexpr char kPgDumpLog[] = "pg_upgrade_dump.log";
constexpr char kPgDumpSum[] = "pgsql-8.3.sql.md5";

// A fresh file `name` in the folder: whatever stands there is removed (a
// link as a link), then the file is made exclusively.
korr::io::UniqueFd FreshFile(int folder_fd, const char *name) {
  if (unlinkat(folder_fd, name, 0) != 0 && errno != ENOENT)
    return korr::io::MakeFd(-1);
  return korr::io::MakeFd(
      openat(folder_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

// Starts a program with the given standard descriptors (see
// SpawnWithStreams). 0 with *pid set when it runs; -1 when no process was
// made; 127, the status of a child that cannot execute the program, when
// it cannot be.
int Start(const char *const *argv, int in, int out, int err, pid_t *pid) {
  const int spawned =
      korr::io::SpawnWithStreams(const_cast<char *const *>(argv), environ, in, out, err, pid);
  if (korr::io::SpawnMadeNoProcess(spawned))
    return -1;
  return spawned == 0 ? 0 : 127;
}

// Runs a program with the given standard descriptors (-1: /dev/null) and
// waits: its exit status, or -1.
int RunWithDescriptors(const std::vector<std::string> &argv, int in, int out, int err) {
  std::vector<const char *> args;
  for (const auto &arg : argv)
    args.push_back(arg.c_str());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int started = Start(args.data(), in, out, err, &pid);
  return started != 0 ? started : korr::io::WaitExitStatus(pid);
}

// The dump's owner changes: the old "admin" role gives way to "postgres".
std::string ForNewOwner(std::string line) {
  auto ends_with = [&](std::string_view tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (line == "CREATE ROLE admin;" || (line.rfind("ALTER ROLE admin ", 0) == 0 && ends_with(";")))
    return {};
  for (size_t at = line.find("OWNER = admin"); at != std::string::npos;
       at = line.find("OWNER = admin", at + 16)) {
    line.replace(at, 13, "OWNER = postgres");
  }
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"OWNER TO admin;", "OWNER TO postgres;"},
        {"FROM admin;", "FROM postgres;"},
        {"TO admin;", "TO postgres;"}}) {
    if (ends_with(from))
      line.replace(line.size() - from.size(), from.size(), to);
  }
  return line;
}

// Runs pg_dumpall into the dump, line by line through ForNewOwner.
int DumpForNewOwner(int dump_fd, int log_fd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return -1;
  const char *const argv[] = {kPgDumpAll, "-U", "admin", "--disable-triggers", nullptr};
  pid_t pid = -1;
  const int started = Start(argv, -1, pipe_fds[1], log_fd, &pid);
  if (started != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return started;
  }
  close(pipe_fds[1]);
  bool written = true;
  std::string pending;
  char block[65536];
  for (;;) {
    ssize_t n = korr::io::ReadSome(pipe_fds[0], block, sizeof block);
    if (n <= 0)
      break;
    pending.append(block, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = ForNewOwner(pending.substr(start, end - start)) + "\n";
      written = written && korr::io::WriteAll(dump_fd, line);
    }
    pending.erase(0, start);
  }
  if (!pending.empty())
    written = written && korr::io::WriteAll(dump_fd, ForNewOwner(pending));
  close(pipe_fds[0]);
  int status = korr::io::WaitExitStatus(pid);
  return status == 0 && !written ? -1 : status;
}

// The checksum line of the dump: openssl's digest after its last blank.
bool WriteDumpSum(int folder_fd, int dump_fd) {
  auto sum = FreshFile(folder_fd, kPgDumpSum);
  int pipe_fds[2];
  if (*sum < 0 || lseek(dump_fd, 0, SEEK_SET) != 0 || pipe2(pipe_fds, O_CLOEXEC) != 0)
    return false;
  const char *const argv[] = {kOpenssl, "md5", nullptr};
  pid_t pid = -1;
  if (Start(argv, dump_fd, pipe_fds[1], STDERR_FILENO, &pid) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return false;
  }
  close(pipe_fds[1]);
  std::string text = korr::io::ReadToEnd(pipe_fds[0], 4096);
  close(pipe_fds[0]);
  if (korr::io::WaitExitStatus(pid) != 0)
    return false;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  std::string digest = text.substr(text.rfind(' ') == std::string::npos ? 0 : text.rfind(' ') + 1);
  return korr::io::WriteAll(*sum, digest + "\n");
}

struct IndexFolder {
  const char *path;
  const char *name;
  const char *link;
  const char *flag;
};

constexpr IndexFolder kIndexDefaults[] = {
    {"/music", "music", "/var/services/music", "music"},
    {"/photo", "photo", "/var/services/photo", "photo"},
    {"/video", "video", "/var/services/video", "video"},
};

using korr::services::JsonPtr;

JsonPtr ReadIndexFolders() {
  JsonPtr list(json_object_from_file(kIndexFolders));
  if (list && json_object_is_type(list.get(), json_type_array))
    return list;
  return JsonPtr(json_object_new_array());
}

// A default folder whose link leads into an existing volume.
bool DefaultFolderAvailable(const IndexFolder &folder) {
  char target[4096];
  ssize_t length = readlink(folder.link, target, sizeof(target) - 1);
  if (length <= 0)
    return false;
  target[length] = '\0';
  char bin[4096];
  return KORRShareBinPathGet(target, bin, sizeof(bin)) == 0;
}

json_object *NewIndexFolder(const IndexFolder &folder) {
  json_object *entry = json_object_new_object();
  json_object_object_add(entry, "name", json_object_new_string(folder.name));
  json_object_object_add(entry, "path", json_object_new_string(folder.path));
  json_object_object_add(entry, "default", json_object_new_boolean(0));
  for (const char *kind : {"music", "photo", "video"})
    json_object_object_add(entry, kind, json_object_new_boolean(strcmp(kind, folder.flag) == 0));
  return entry;
}

// The new "backup_apps=" line for an old one: the new name of every pair
// whose old or new name the line holds. A converted list converts to itself.
std::string BackupAppsLine(std::string_view old) {
  struct Pair {
    std::string_view from, to;
  };
  constexpr Pair kPairs[] = {
      {"\"photo\"", "\"Lumivane\""},
      {"\"surveillance\"", "\"Wardglass\""},
      {"\"mysql\"", "\"MariaDB\""},
  };
  std::string line = "backup_apps=[";
  bool first = true;
  for (const Pair &pair : kPairs) {
    if (old.find(pair.from) == std::string_view::npos &&
        old.find(pair.to) == std::string_view::npos)
      continue;
    if (!first)
      line += ",";
    line += pair.to;
    first = false;
  }
  return line + "]\n";
}

}  // namespace

extern "C" {

int UpdateNoOp(void) {
  return 0;
}

int MigrateTruncateDpkgStatus(void) {
  int fd = open(kDpkgStatus, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || close(fd) != 0) {
    syslog(LOG_ERR, "%s:%d Failed to truncate the file [%s] [%m]", KLIBC_SOURCE_FILE, __LINE__,
           kDpkgStatus);
    return -1;
  }
  return 0;
}

int UpdateUnlinkManUtil(void) {
  int result = 0;
  if (unlink(kManUtil) != 0 && errno != ENOENT) {
    syslog(LOG_ERR, "%s:%d Failed to update [%s], errno=%m", KLIBC_SOURCE_FILE, __LINE__, kManUtil);
    result = -1;
  }
  syslog(LOG_ERR, "%s:%d %s, err: %d", KLIBC_SOURCE_FILE, __LINE__, __func__, result);
  return result;
}

int UpdateCrondConf(void) {
  int result = 0;
  if (korr::updater::DropLinesOf(KORR_CRONTAB_PATH, [](std::string_view line) {
        return line.find("vacuumdb") != std::string_view::npos;
      }) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to remove vacuumdb from crontab.", KLIBC_SOURCE_FILE, __LINE__);
    result = -1;
  }
  if (korr::updater::DropLinesOf(KORR_CRONTAB_PATH, HoldsLogCleaning) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to remove \"rm -f /var/log/*.html\" from crontab.",
           KLIBC_SOURCE_FILE, __LINE__);
    result = -1;
  }
  syslog(LOG_ERR, "%s:%d %s", KLIBC_SOURCE_FILE, __LINE__, __func__);
  return result;
}

int UpdateMailConfBackup(void) {
  if (!korr::updater::MakeFolders(kMailSaved))
    syslog(LOG_ERR, "%s:%d backup aliases failed.", KLIBC_SOURCE_FILE, __LINE__);
  int result = 0;
  for (const char *name : {"aliases", "main.cf", "master.cf", "dovecot.conf"}) {
    const std::string source = std::string(kMailSource) + name;
    const bool present = access(source.c_str(), F_OK) == 0;
    if (present &&
        korr::updater::RunProgram({"/bin/cp", source, std::string(kMailSaved) + "/"}) == 0)
      continue;
    syslog(LOG_ERR, "%s:%d backup %s failed.", KLIBC_SOURCE_FILE, __LINE__, name);
    // A mail server that never had the file has nothing to keep.
    if (present)
      result = -1;
  }
  return result;
}

int UpdatePgsqlUpgrade(void) {
  char target[4096];
  ssize_t length = readlink(kPgsqlLink, target, sizeof(target) - 1);
  if (length <= 0)
    return 0;
  target[length] = '\0';
  auto folder = korr::io::MakeFd(open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (*folder < 0)
    return 0;
  std::string version;
  {
    auto file = korr::io::MakeFd(korr::io::OpenRegularFileAt(*folder, "PG_VERSION"));
    if (*file >= 0)
      version = korr::io::ReadToEnd(*file, 64);
  }
  while (!version.empty() && version.back() == '\n')
    version.pop_back();
  if (version != "8.3")
    return 0;
  auto dump = FreshFile(*folder, kPgDump);
  auto log = FreshFile(*folder, kPgDumpLog);
  if (*dump < 0 || *log < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    syslog(LOG_ERR, "%s:%d failed to create the dump files in [%s] [%m][0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, target, UPDATE_ERR_ARGS);
    return -1;
  }
  RunWithDescriptors({kPgsqlService, "start"}, -1, -1, -1);
  int dumped = DumpForNewOwner(*dump, *log);
  RunWithDescriptors({kPgsqlService, "stop"}, -1, -1, -1);
  if (dumped != 0 || !WriteDumpSum(*folder, *dump)) {
    syslog(LOG_ERR, "%s:%d failed to dump database [%m][0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

int UpdateIndexFolderConf(void) {
  return korr::core::Guarded(-1, [] {
    JsonPtr list = ReadIndexFolders();
    if (!list)
      return 0;
    bool present[std::size(kIndexDefaults)] = {};
    const size_t count = json_object_array_length(list.get());
    for (size_t i = 0; i < count; ++i) {
      json_object *entry = json_object_array_get_idx(list.get(), i);
      json_object *flag = nullptr;
      if (!json_object_is_type(entry, json_type_object) ||
          !json_object_object_get_ex(entry, "default", &flag) ||
          !json_object_is_type(flag, json_type_boolean))
        continue;
      json_object_object_add(entry, "default", json_object_new_boolean(0));
      json_object *path = nullptr;
      if (!json_object_object_get_ex(entry, "path", &path) ||
          !json_object_is_type(path, json_type_string))
        continue;
      for (size_t d = 0; d < std::size(kIndexDefaults); ++d) {
        if (strcmp(json_object_get_string(path), kIndexDefaults[d].path) != 0)
          continue;
        json_object_object_add(entry, "name", json_object_new_string(kIndexDefaults[d].name));
        present[d] = true;
      }
    }
    for (size_t d = 0; d < std::size(kIndexDefaults); ++d) {
      if (!present[d] && DefaultFolderAvailable(kIndexDefaults[d]))
        json_object_array_add(list.get(), NewIndexFolder(kIndexDefaults[d]));
    }
    // No list and nothing to list: no file is made.
    if (json_object_array_length(list.get()) == 0 && access(kIndexFolders, F_OK) != 0)
      return 0;
    const char *text = json_object_to_json_string_ext(
        list.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (text == nullptr || !korr::updater::WriteWholeFile(kIndexFolders, text, 0644)) {
      syslog(LOG_ERR, "%s:%d Write index_folder.conf failed", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    return 0;
  });
}

int UpdateUpgradeFetchCron(void) {
  if (KORRScheduleRemove(kFetchAll) < 0) {
    syslog(LOG_ERR, "%s:%d Fail to remove [%s] from /etc/crontab", KLIBC_SOURCE_FILE, __LINE__,
           kFetchAll);
    return -1;
  }
  return 0;
}

int UpdateCupsConf(void) {
  if (!korr::updater::MakeFolders("/etc/cups/ppd")) {
    syslog(LOG_ERR, "%s:%d cannot mkdir /etc/cups/ppd [0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           UPDATE_ERR_ARGS);
    return -1;
  }
  int result = 0;
  glob_t drivers{};
  if (KLIBCFileCheckDir("/usr/local/cups/ppd") == 1 &&
      glob("/usr/local/cups/ppd/*.ppd", 0, nullptr, &drivers) == 0) {
    std::vector<std::string> argv = {"/bin/mv", "-f"};
    argv.insert(argv.end(), drivers.gl_pathv, drivers.gl_pathv + drivers.gl_pathc);
    argv.push_back("/etc/cups/ppd/");
    if (korr::updater::RunProgram(argv) != 0) {
      syslog(LOG_ERR, "%s:%d cannot move ppd files to /etc/cups/ppd/, skipped.[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
      result = -1;
    }
  }
  globfree(&drivers);
  if (KLIBCFileExist("/usr/local/cups/printers.conf") == 1 &&
      KLIBCFileExist("/etc/cups/printers.conf") != 1 &&
      korr::updater::RunProgram(
          {"/bin/mv", "-f", "/usr/local/cups/printers.conf", "/etc/cups/printers.conf"}) != 0) {
    syslog(LOG_ERR, "%s:%d cannot move printers.conf to /etc/cups/, skipped.[0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
    result = -1;
  }
  return result;
}

int UpdateBackupAppsConf(void) {
  return korr::core::Guarded(-1, [] {
    FilePtr source = OpenForReading(kBackupConf);
    if (!source) {
      // A unit that never had backup settings has nothing to convert.
      const bool missing = errno == ENOENT;
      syslog(LOG_ERR, "%s:%d no backup config file", KLIBC_SOURCE_FILE, __LINE__);
      return missing ? 0 : -1;
    }
    FileRewrite rewrite(kBackupConf);
    if (!rewrite.Begin(std::move(source))) {
      syslog(LOG_ERR, "%s:%d create temp file failed", KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    bool copied = rewrite.CopyLinesHolding(kBackupAppsKey, [&](std::string_view line) {
      if (!line.starts_with(kBackupAppsKey))
        return rewrite.Write(line);
      return rewrite.Write(BackupAppsLine(line));
    });
    if (!copied) {
      syslog(LOG_ERR,
             KLIBCErrGet() == KLIBC_ERR_READ_FAILED ? "%s:%d read [%s] failed, %m"
                                                    : "%s:%d write [%s] failed, %m",
             KLIBC_SOURCE_FILE, __LINE__, kBackupConf);
      return -1;
    }
    if (!rewrite.Commit()) {
      syslog(LOG_ERR, "%s:%d rename to %s failed, err=%m", KLIBC_SOURCE_FILE, __LINE__,
             kBackupConf);
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
