// Update routines for packages, applications and system jobs: application
// settings are saved or converted, obsolete crontab lines and files go away.
//
// Crontab lines are dropped through a copy of the crontab beside it and a
// rename, so a failed step leaves the crontab as it was. Commands with
// values run through argument vectors; the one shell script (the database
// dump) is fixed text written to a private temporary.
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
#include <vector>

#include "file_rewrite.h"
#include "update_apps_storage_jobs.h"
#include "update_files.h"

using korr::core::FilePtr;
using korr::core::FileRewrite;
using korr::core::OpenForReading;

namespace {

// Full path of the file that UpdateUnlinkManUtil deletes; a missing file counts as already done.
constexpr char kManUtil[] = "/usr/korr/etc/manutil.conf";
constexpr char kDpkgStatus[] = "/var/lib/dpkg/status";
// This is a whole command line, not a path: KORRScheduleRemove receives it unchanged as the entry
// to take out of the schedule.
constexpr char kFetchAll[] = "/usr/korr/sbin/korrupgrade --fetch-all";
constexpr char kMailSource[] = "/usr/korr/postvane/etc/";
constexpr char kMailSaved[] = "/usr/korr/etc/packages/Plumeward/OldConf";
constexpr char kIndexFolders[] = "/usr/korr/etc/index_folder.conf";
constexpr char kBackupConf[] = "/usr/korr/etc/korrbackup.conf";
// The key keeps its "=" so that starts_with matches only lines that assign it, not lines whose key
// merely begins with "backup_apps".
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

// The dump of a PostgreSQL 8.3 database folder for the next database version.
// Paths come only from the link and the fixed names; every expansion is quoted.
constexpr char kPgDumpScript[] =
    "#!/bin/sh\n"
    "data=$(/bin/readlink /var/services/pgsql)\n"
    "[ -n \"$data\" ] || exit 0\n"
    "[ \"$(/bin/cat \"$data/PG_VERSION\" 2>/dev/null)\" = \"8.3\" ] || exit 0\n"
    "dump=\"$data/pgsql-8.3.sql\"\n"
    "/usr/korr/etc.defaults/rc.d/S20pgsql.sh start\n"
    "/usr/korr/pgsql/bin/pg_dumpall -U admin --disable-triggers >\"$dump\" "
    "2>\"$data/pg_upgrade_dump.log\"\n"
    "rc=$?\n"
    "/usr/korr/etc.defaults/rc.d/S20pgsql.sh stop\n"
    "[ $rc -eq 0 ] || exit $rc\n"
    "/bin/sed -i -e 's/^CREATE ROLE admin;$//' -e 's/^ALTER ROLE admin .*;$//' "
    "-e 's/OWNER = admin/OWNER = postgres/g' -e 's/OWNER TO admin;$/OWNER TO postgres;/' "
    "-e 's/FROM admin;$/FROM postgres;/' -e 's/TO admin;$/TO postgres;/' \"$dump\" || exit 1\n"
    "sum=$(/usr/korr/bin/openssl md5 <\"$dump\") || exit 1\n"
    "echo \"${sum##* }\" >\"$dump.md5\" || exit 1\n";

// One default index folder: the "path" and "name" values it gets in the list, the link whose
// target must be a shared folder, and which one of the three kind flags is set true.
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

// Deleter for JsonPtr, so each json-c object is released with json_object_put when its owner
// leaves scope.
struct JsonPut {
  void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// A missing or unparsable file, or one whose top level is not an array, yields a fresh empty
// array; writing the list back later therefore replaces such a file with an array.
JsonPtr ReadIndexFolders() {
  JsonPtr list(json_object_from_file(kIndexFolders));
  if (list && json_object_is_type(list.get(), json_type_array))
    return list;
  return JsonPtr(json_object_new_array());
}

// A default folder whose link leads into an existing volume.
bool DefaultFolderAvailable(const IndexFolder &folder) {
  char target[4096];
  // One byte is kept back for the terminator that readlink does not write; an error (-1) and an
  // empty target both count as unavailable.
  ssize_t length = readlink(folder.link, target, sizeof(target) - 1);
  if (length <= 0)
    return false;
  target[length] = '\0';
  char bin[4096];
  // Only the result matters: 0 means the link's target lies in a shared folder. The path written
  // into bin is thrown away.
  return KORRShareBinPathGet(target, bin, sizeof(bin)) == 0;
}

json_object *NewIndexFolder(const IndexFolder &folder) {
  json_object *entry = json_object_new_object();
  json_object_object_add(entry, "name", json_object_new_string(folder.name));
  json_object_object_add(entry, "path", json_object_new_string(folder.path));
  // A new entry is never the default; exactly one of "music", "photo" and "video" is true, the one
  // named by folder.flag.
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
  // The order comes from kPairs, not from the old line, and a pair is kept if either its old or
  // its new quoted name appears anywhere in the line. A line naming only "mysql" gives one entry;
  // a line naming none of them gives "backup_apps=[]".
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
  // O_CREAT with O_TRUNC leaves an empty status file whether or not one existed. The result of
  // close is checked too, so a delayed error counts as a failure.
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
  // ENOENT is accepted, so running this again after a successful removal returns 0.
  if (unlink(kManUtil) != 0 && errno != ENOENT) {
    syslog(LOG_ERR, "%s:%d Failed to update [%s], errno=%m", KLIBC_SOURCE_FILE, __LINE__, kManUtil);
    result = -1;
  }
  syslog(LOG_ERR, "%s:%d %s, err: %d", KLIBC_SOURCE_FILE, __LINE__, __func__, result);
  return result;
}

int UpdateCrondConf(void) {
  int result = 0;
  // Two separate passes, each with its own copy and rename. A failure in the first still lets the
  // second run, and either failure makes the result -1.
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
  // Failing to create the folder is only logged; each cp into it then fails and is reported for
  // that file.
  if (!korr::updater::MakeFolders(kMailSaved))
    syslog(LOG_ERR, "%s:%d backup aliases failed.", KLIBC_SOURCE_FILE, __LINE__);
  int result = 0;
  for (const char *name : {"aliases", "main.cf", "master.cf", "dovecot.conf"}) {
    const std::string source = std::string(kMailSource) + name;
    // Checked first so that an absent source is logged but does not fail the routine.
    const bool present = access(source.c_str(), F_OK) == 0;
    // The trailing "/" makes cp put the file inside kMailSaved under its own name. Arguments go as
    // a vector, so no shell parses the paths.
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
  // mkostemp replaces the six X's and creates the file readable and writable by the owner only.
  // This buffer then holds the real name, which is used for running and unlinking the script.
  char script[] = "/tmp/.@DDPGDUMP.XXXXXX";
  int fd = mkostemp(script, O_CLOEXEC);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    syslog(LOG_ERR, "%s:%d failed to create script for upgrading PostgreSQL [%m][0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
    return -1;
  }
  const bool written = korr::io::WriteAll(fd, kPgDumpScript);
  // close runs even when the write failed, so the descriptor is never leaked; on either failure
  // the half-written script is unlinked before returning.
  if (close(fd) != 0 || !written) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    syslog(LOG_ERR, "%s:%d failed to create script for upgrading PostgreSQL [%m][0x%04X %s:%d]",
           KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
    unlink(script);
    return -1;
  }
  int result = 0;
  // The script is passed to /bin/sh as an argument, so the temporary file does not need execute
  // permission.
  if (KLIBCExec("/bin/sh", script, nullptr, nullptr, nullptr) != 0) {
    syslog(LOG_ERR, "%s:%d failed to dump database [%m][0x%04X %s:%d]", KLIBC_SOURCE_FILE, __LINE__,
           UPDATE_ERR_ARGS);
    result = -1;
  }
  unlink(script);
  return result;
}

int UpdateIndexFolderConf(void) {
  return korr::core::Guarded(-1, [] {
    JsonPtr list = ReadIndexFolders();
    if (!list)
      return 0;
    // Parallel to kIndexDefaults: present[d] records that an existing entry already has that
    // default's path, so it is not added a second time.
    bool present[std::size(kIndexDefaults)] = {};
    const size_t count = json_object_array_length(list.get());
    for (size_t i = 0; i < count; ++i) {
      json_object *entry = json_object_array_get_idx(list.get(), i);
      json_object *flag = nullptr;
      // An entry that is not an object, or that lacks a boolean "default", is left exactly as it
      // is and never counts as a default being present.
      if (!json_object_is_type(entry, json_type_object) ||
          !json_object_object_get_ex(entry, "default", &flag) ||
          !json_object_is_type(flag, json_type_boolean))
        continue;
      // Every entry that passes the check above is demoted, so after the update no entry in the
      // list is the default.
      json_object_object_add(entry, "default", json_object_new_boolean(0));
      json_object *path = nullptr;
      if (!json_object_object_get_ex(entry, "path", &path) ||
          !json_object_is_type(path, json_type_string))
        continue;
      // The match is an exact string comparison on "path". A matching entry has its "name" reset
      // to the fixed name, whatever name it had before.
      for (size_t d = 0; d < std::size(kIndexDefaults); ++d) {
        if (strcmp(json_object_get_string(path), kIndexDefaults[d].path) != 0)
          continue;
        json_object_object_add(entry, "name", json_object_new_string(kIndexDefaults[d].name));
        present[d] = true;
      }
    }
    for (size_t d = 0; d < std::size(kIndexDefaults); ++d) {
      // A default that is missing from the list is added only if its link resolves into a shared
      // folder, so a unit without, for example, a photo share gets no photo entry.
      if (!present[d] && DefaultFolderAvailable(kIndexDefaults[d]))
        json_object_array_add(list.get(), NewIndexFolder(kIndexDefaults[d]));
    }
    // No list and nothing to list: no file is made.
    if (json_object_array_length(list.get()) == 0 && access(kIndexFolders, F_OK) != 0)
      return 0;
    // NOSLASHESCAPE keeps paths such as "/music" unescaped in the written file.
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
  // A negative result is the only failure; the entry not being in the schedule is not treated as
  // an error here.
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
    // Each matched path becomes its own argv entry, so names containing spaces reach mv intact.
    argv.insert(argv.end(), drivers.gl_pathv, drivers.gl_pathv + drivers.gl_pathc);
    argv.push_back("/etc/cups/ppd/");
    if (korr::updater::RunProgram(argv) != 0) {
      syslog(LOG_ERR, "%s:%d cannot move ppd files to /etc/cups/ppd/, skipped.[0x%04X %s:%d]",
             KLIBC_SOURCE_FILE, __LINE__, UPDATE_ERR_ARGS);
      result = -1;
    }
  }
  // Called on every path, including when glob was never run; drivers was zero-initialised for that
  // case.
  globfree(&drivers);
  // printers.conf is moved only when /etc/cups has none, so an existing configuration is never
  // overwritten.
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
    // Lines that do not begin with the key are written back unchanged. Lines that do begin with it
    // are replaced by the converted list from BackupAppsLine.
    bool copied = rewrite.CopyLinesHolding(kBackupAppsKey, [&](std::string_view line) {
      if (!line.starts_with(kBackupAppsKey))
        return rewrite.Write(line);
      return rewrite.Write(BackupAppsLine(line));
    });
    if (!copied) {
      // The library's error code decides whether the failure is reported as a read or as a write.
      syslog(LOG_ERR,
             KLIBCErrGet() == KLIBC_ERR_READ_FAILED ? "%s:%d read [%s] failed, %m"
                                                    : "%s:%d write [%s] failed, %m",
             KLIBC_SOURCE_FILE, __LINE__, kBackupConf);
      return -1;
    }
    // A failed Commit is logged as a failed rename, and the result is -1.
    if (!rewrite.Commit()) {
      syslog(LOG_ERR, "%s:%d rename to %s failed, err=%m", KLIBC_SOURCE_FILE, __LINE__,
             kBackupConf);
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
