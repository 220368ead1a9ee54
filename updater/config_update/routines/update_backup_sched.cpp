// Per-task settings of the legacy backup tools: folder lists, scheduler
// tasks and their commands, and the metadata markers of folder archives.
#include "update_backup_sched.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <korr/conffile.h>
#include <korr/iscsi.h>
#include <korr/korrschedgetter.h>
#include <korr/korrschedsetter.h>
#include <korr/schedtask.h>
#include <korr/schedule.h>
#include <korr/share.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "update_backup_util.h"

namespace {

using korr::updater::Hash;
using korr::updater::List;

constexpr char kLocalConf[] = "/etc/korrlocalbkp.conf";
constexpr char kNetConf[] = "/etc/korrnetbkp.conf";
constexpr char kS3Conf[] = "/etc/korrnetbkps3.conf";
// Format for KLIBCFileSetSection and KLIBCFileSetSectionValue: each key is written on its own
// tab-indented line as key="value".
constexpr char kTabQuoted[] = "\t%s=\"%s\"\n";
// A converted folder list must stay shorter than this many characters, or the section's conversion
// fails.
constexpr int kFolderListSize = 4095;

// A backup tool and the option that runs one task.
struct BackupTool {
  const char *file;
  const char *tool;
  const char *format;  // tool, task name
};

// Indexed by kind: 0 local, 1 network, 2 S3, 3 LUN; ToolOfKind maps kind 4 onto the LUN entry as
// well.
constexpr BackupTool kTools[] = {
    {kLocalConf, "/usr/korr/bin/korrlocalbkp", "%s -a \"%s\""},
    {kNetConf, "/usr/korr/bin/korrnetbkp", "%s -a \"%s\""},
    {kS3Conf, "/usr/korr/bin/korrnetbkps3", "%s --s3add \"%s\""},
    {KORR_LUNBKP_TASK_FILE, "/usr/korr/bin/korrlunbkp", "%s --eq \"%s\""},
};

struct TaskKind {
  const char *app;
  const char *action;
};

// Indexed by kind 0 to 4; kinds 3 and 4 share the LUN application and differ only in the action,
// local or network LUN backup.
constexpr TaskKind kKinds[] = {
    {"KORR.KBV.BackupApp.LocalBackup", "#tree:leaf_usbbkp#"},
    {"KORR.KBV.BackupApp.NetBackup", "#netbackup:netbkp_subject#"},
    {"KORR.KBV.BackupApp.S3Backup", "#netbackup:netbkp_s3_main_subject#"},
    {"KORR.KBV.BackupApp.LUNBackup", "#lunbkp:local_lunbkp#"},
    {"KORR.KBV.BackupApp.LUNBackup", "#lunbkp:net_lunbkp#"},
};

// Any kind above 3 folds onto the LUN tool, so kinds 3 and 4 get the same command line.
const BackupTool &ToolOfKind(int kind) {
  return kTools[kind > 3 ? 3 : kind];
}

// The name as it may stand between double quotes in a shell command: '"',
// '$', '`' and '\' keep their literal meaning.
std::string ShellQuotedName(std::string_view name) {
  // Example: the name a"b$c becomes a\"b\$c, so the command reads -a "a\"b\$c" and the shell
  // passes the name back unchanged.
  std::string escaped;
  for (char c : name) {
    if (c == '"' || c == '$' || c == '`' || c == '\\')
      escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// snprintf truncates a command longer than 1023 characters; the returned string is whatever fits.
std::string Format(const char *format, const char *tool, const std::string &name) {
  char line[1024];
  snprintf(line, sizeof(line), format, tool, name.c_str());
  return line;
}

// The command line of the task as the scheduler runs it.
std::string TaskCommand(int kind, const char *name) {
  // Unlike LegacyCommand, the name is escaped here, because this command is what the scheduler
  // will run from now on.
  const BackupTool &tool = ToolOfKind(kind);
  return Format(tool.format, tool.tool, ShellQuotedName(name));
}

// The command line the legacy tools wrote into the crontab.
std::string LegacyCommand(int kind, const char *name) {
  // The name is left unescaped so the text matches the crontab line the legacy tools wrote, which
  // KORRScheduleGet looks up and KORRScheduleRemove deletes.
  const BackupTool &tool = ToolOfKind(kind);
  return Format(tool.format, tool.tool, name);
}

// The folder list of a share list: "/a:/b" of "a,b". Names that are not
// share names (a ':' or ';' would split the list) are refused and logged.
bool SharesToFolderList(const char *task, const char *shares, std::string *folders) {
  // Splits on ',' only; a failed split or allocation reports failure before anything is appended.
  List names;
  if (!names || KLIBCStrSep(shares, ",", names.addr()) < 0)
    return false;
  bool first = true;
  for (int i = 0; KLIBCSzListGet(names.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(names.get(), i);
    // Empty names skip the validity check and are still appended, giving "/" or ":/" in the list.
    if (name[0] != '\0' && KORRShareNameIsValid(name) != 1) {
      UPDATE_LOG("Refused share [%s] of backup task [%s]: not a share name", name, task);
      continue;
    }
    folders->append(first ? "/" : ":/").append(name);
    first = false;
  }
  // A list that grew to 4095 characters or more is refused as a whole rather than cut.
  return folders->size() < kFolderListSize;
}

// One section: 0 done or nothing to do, -1 failure.
int SectionSharesToFolders(const char *file, const char *section) {
  // Reads the whole section, changes it in memory and writes it back in one KLIBCFileSetSection
  // call.
  Hash pairs;
  if (!pairs || KLIBCFileGetSection(file, section, pairs.addr()) < 0)
    return -1;
  const char *shares = KLIBCSzHashGetValue(pairs.get(), "bkp_shares");
  const bool hasFolders = KLIBCSzHashGetValue(pairs.get(), "bkp_folders") != nullptr;
  // Four cases: folders without shares needs nothing; neither key is an error; shares alone are
  // converted; both present keeps the folders and only drops the shares.
  if (hasFolders && shares == nullptr)
    return 0;  // already converted
  if (!hasFolders) {
    if (shares == nullptr)
      return -1;
    std::string folders;
    // An empty share list skips the split and stores bkp_folders as an empty string.
    if (shares[0] != '\0' && !SharesToFolderList(section, shares, &folders))
      return -1;
    if (KLIBCSzHashSetValue(pairs.addr(), "bkp_folders", folders.c_str()) < 0)
      return -1;
  }
  // The share key is dropped in both the converted and the both-present case, so a later run takes
  // the early return above.
  KLIBCSzHashRemoveKey(pairs.get(), "bkp_shares");
  return KLIBCFileSetSection(file, section, nullptr, pairs.get(), kTabQuoted) == 1 ? 0 : -1;
}

// Fills a new scheduler task for the crontab schedule.
bool FillTask(KORR_SCHED_TASK *task, const KORRSCHEDULE &schedule, const char *name, int kind) {
  // Bit n of weekdayMask sets character n; example: mask 0x05 gives "1010000", days 0 and 2 on.
  char week[8] = {};
  for (int day = 0; day < 7; ++day)
    week[day] = (schedule.weekdayMask & (1 << day)) != 0 ? '1' : '0';
  const std::string command = TaskCommand(kind, name);
  // The chain stops at the first setter that fails, so FillTask returns false without trying the
  // rest.
  bool ok = KORRSchedCTaskSetID(task, -1) == 0 &&
            KORRSchedCTaskSetCommand(task, command.c_str()) == 0 &&
            KORRSchedCTaskSetEnabled(task, 1) == 0 && KORRSchedCTaskSetName(task, name) == 0 &&
            KORRSchedCTaskSetAppName(task, "#backup:app_name#") == 0 &&
            KORRSchedCTaskSetApp(task, kKinds[kind].app) == 0 &&
            KORRSchedCTaskSetAction(task, kKinds[kind].action) == 0 &&
            KORRSchedCTaskSetWeek(task, week) == 0 && KORRSchedCTaskSetWeekly(task) == 0 &&
            KORRSchedCTaskSetRunHour(task, schedule.startHour) == 0 &&
            KORRSchedCTaskSetRunMin(task, schedule.minute) == 0;
  // An end hour or repeat interval of 0 is left unset rather than written as 0.
  if (ok && schedule.endHour > 0)
    ok = KORRSchedCTaskSetLastWorkHour(task, schedule.endHour) == 0;
  if (ok && schedule.repeatHours > 0)
    ok = KORRSchedCTaskSetRepeatHour(task, schedule.repeatHours) == 0;
  return ok && KORRSchedCTaskSetCanRunAppSameTime(task, 1) == 0 &&
         KORRSchedCTaskSetCanRunTaskSameTime(task, 1) == 0 &&
         KORRSchedCTaskSetCanRunFromUI(task, 0) == 0 && KORRSchedCTaskSetOwner(task, 0) == 0 &&
         KORRSchedCTaskSetCanEditName(task, 0) == 0 && KORRSchedCTaskSetCanEditOwner(task, 0) == 0;
}

using SchedTaskPtr = std::unique_ptr<KORR_SCHED_TASK, int (*)(KORR_SCHED_TASK *)>;

// Every section of a task file, or none when the file is missing.
bool Sections(const char *file, List *names) {
  // A missing file counts as success with an empty list, so callers treat it as a file without
  // tasks.
  return *names && (!KLIBCFileExist(file) || KLIBCFileEnumSection(file, names->addr()) >= 0);
}

// An open folder below dir, links not followed; -1 when it is not one.
int OpenFolderAt(int dir, const char *name) {
  // O_NOFOLLOW makes a symbolic link at the last component fail the open instead of being followed
  // out of the share.
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// lstat-style check: a link to a regular file is not accepted.
bool IsFileAt(int dir, const char *name) {
  struct stat st {};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Owns one descriptor and closes it on destruction; copying is removed so a descriptor is never
// closed twice.
struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
};

// Marks every archived folder listed in one archive database.
void MarkArchive(const char *sharePath, const char *entry) {
  // The database path is built from the share root and the archive entry found by MarkShare.
  const std::string db = std::string(sharePath) + "/" + entry + "/@app/_Korr_NetShareArchive.db";
  sqlite3 *handle = nullptr;
  // The database lies on a share that users write: read it only, and never
  // through a link.
  const int opened =
      sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  char *query = sqlite3_mprintf("select * from share_archive_tb;");
  sqlite3_stmt *statement = nullptr;
  // A failed open still leaves a handle that must be closed, so cleanup below runs in every case.
  bool usable = opened == SQLITE_OK && query != nullptr;
  if (opened != SQLITE_OK)
    UPDATE_LOG("Fail to open backup database (%s)", db.c_str());
  if (usable && sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) != SQLITE_OK) {
    UPDATE_LOG("Fail to query archive database");
    usable = false;
  }
  if (usable) {
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char *source = sqlite3_column_text(statement, 0);
      // Column 0 of each row is taken as the archived folder's full source path; a failed mark is
      // logged and the remaining rows are still processed.
      if (FolderBkpMetaMark(sharePath, entry, reinterpret_cast<const char *>(source)) != 0)
        UPDATE_LOG("Fail to mark folder base backup");
    }
    if (step != SQLITE_DONE)
      UPDATE_LOG("sqlite3_step: [%d] %s\n", step, sqlite3_errmsg(handle));
  }
  // Finalizing a null statement or closing a null handle does nothing in SQLite, so this cleanup
  // is valid on each early-failure path.
  sqlite3_free(query);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  if (!usable)
    UPDATE_LOG("Fail to check folder base backup");
}

// Visits the archives directly below one share's root.
void MarkShare(const char *share) {
  char path[1024];
  if (KORRSharePathGet(share, path, sizeof(path)) != 0) {
    UPDATE_LOG("Fail to get share path (%s)", share);
    return;
  }
  DIR *folder = opendir(path);
  if (folder == nullptr) {
    UPDATE_LOG("Fail to open folder (%s) (%m)", path);
    return;
  }
  // Names are collected first and the directory is closed before any archive is marked.
  std::vector<std::string> archives;
  for (dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    Fd archive(OpenFolderAt(dirfd(folder), entry->d_name));
    if (archive.fd < 0)
      continue;
    Fd app(OpenFolderAt(archive.fd, "@app"));
    // An entry counts as an archive only when it is a real folder holding korrbkpinfo.db and
    // @app/_Korr_NetShareArchive.db as regular files, none reached through a link.
    if (IsFileAt(archive.fd, "korrbkpinfo.db") && app.fd >= 0 &&
        IsFileAt(app.fd, "_Korr_NetShareArchive.db"))
      archives.emplace_back(entry->d_name);
  }
  closedir(folder);
  for (const std::string &archive : archives)
    MarkArchive(path, archive.c_str());
}

// The relative folder's components; false when one climbs out ("..") or
// the path is absolute.
bool SplitRelative(std::string_view relative, std::vector<std::string> *parts) {
  // Example: "a/./b//c" gives {a, b, c}; "a/../b", "/x", "" and "." are refused, the last because
  // no component is left.
  if (relative.empty() || relative.front() == '/')
    return false;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (part == "..")
      return false;
    if (!part.empty() && part != ".")
      parts->emplace_back(part);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return !parts->empty();
}

}  // namespace

extern "C" {

// 0 when the file is missing or every section converted; sections converted before a failing one
// stay written.
int BkpSharesToFolders(const char *szFile) {
  if (szFile == nullptr)
    return -1;
  if (!KLIBCFileExist(szFile))
    return 0;
  List sections;
  if (!sections) {
    UPDATE_LOG("Out of memory");
    return -1;
  }
  const int count = KLIBCFileEnumSection(szFile, sections.addr());
  // A negative count skips the loop and is reported just after it.
  for (int i = 0; i < count; ++i) {
    if (SectionSharesToFolders(szFile, KLIBCSzListGet(sections.get(), i)) != 0) {
      UPDATE_LOG("Fail to convert bkp_share to bkp_folder in %s", szFile);
      return -1;
    }
  }
  if (count < 0) {
    UPDATE_LOG("Fail to convert bkp_share to bkp_folder in %s", szFile);
    return -1;
  }
  return 0;
}

// Local, network, then S3; the first failing file stops the rest.
int UpdateBkpFoldersConf(void) {
  if (BkpSharesToFolders(kLocalConf) != 0) {
    UPDATE_LOG("Failed to UpdateLocalBkpConf");
    return -1;
  }
  if (BkpSharesToFolders(kNetConf) != 0) {
    UPDATE_LOG("Failed to UpdateNetBkpConf");
    return -1;
  }
  if (BkpSharesToFolders(kS3Conf) != 0) {
    UPDATE_LOG("Failed to UpdateS3BkpConf");
    return -1;
  }
  return 0;
}

// Moves one crontab schedule into a scheduler task and records its id under schedule_id in the
// task's section; kind follows kTools and kKinds, 0 to 4.
int BackupSchedToTask(const char *szCommand, const char *szFile, const char *szTask, int kind) {
  if (szCommand == nullptr || szFile == nullptr || szTask == nullptr || kind < 0 || kind > 4)
    return -1;
  KORRSCHEDULE schedule{};
  const int found = KORRScheduleGet(szCommand, &schedule);
  if (found < 0)
    return -1;
  long id = -1;
  // The crontab line is removed only after the new task is saved and its id read, so a failure
  // leaves the line in place for the next run.
  if (found == 1) {
    SchedTaskPtr task(KORRSchedTaskAlloc(), KORRSchedTaskFree);
    if (!task) {
      UPDATE_LOG("Failed to new task. [0x%04X %s:%d]", KLIBCErrGet(), KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    if (!FillTask(task.get(), schedule, szTask, kind) || KORRSchedTaskSave(task.get()) != 0) {
      UPDATE_LOG("Save task failed. [0x%04X %s:%d]", KLIBCErrGet(), KLIBC_SOURCE_FILE, __LINE__);
      return -1;
    }
    int newId = -1;
    if (KORRSchedCTaskGetID(&newId, task.get()) != 0) {
      UPDATE_LOG("Get schedule id failed. [0x%04X %s:%d]", KLIBCErrGet(), KLIBC_SOURCE_FILE,
                 __LINE__);
      return -1;
    }
    id = newId;
    KORRScheduleRemove(szCommand);
  }
  // A run after the move finds no crontab line: the task keeps the id it
  // was given then rather than losing it to -1.
  char stored[1024];
  // When no crontab line was found, an existing non-empty schedule_id is kept; otherwise -1 or the
  // new id is written.
  const bool keepId =
      found == 0 &&
      KLIBCFileGetSectionValue(szFile, szTask, "schedule_id", stored, sizeof(stored)) == 0 &&
      stored[0] != '\0';
  const std::string value = std::to_string(id);
  if (!keepId &&
      KLIBCFileSetSectionValue(szFile, szTask, "schedule_id", value.c_str(), kTabQuoted) != 0) {
    UPDATE_LOG("KLIBCFileSetSectionValue() failed!! task=[%s], korrerr=[0x%04X]", szTask,
               KLIBCErrGet());
    return -1;
  }
  // LUN tasks also get dest_type, "0" for local (kind 3) and "1" for network (kind 4); failing to
  // write it is only logged.
  if (kind >= 3 &&
      KLIBCFileSetSectionValue(szFile, szTask, "dest_type", kind == 3 ? "0" : "1", kTabQuoted) != 0)
    UPDATE_LOG("KLIBCFileSetSectionValue() failed!! task=[%s], korrerr=[0x%04X]", szTask,
               KLIBCErrGet());
  return 0;
}

// Per-task failures are ignored, and a task file whose sections cannot be read is skipped.
int UpdateBackupSchedToTask(void) {
  for (int kind = 0; kind < 3; ++kind) {
    List sections;
    if (!sections)
      return -1;
    const char *file = kTools[kind].file;
    if (!Sections(file, &sections))
      continue;
    for (int i = 0; KLIBCSzListGet(sections.get(), i) != nullptr; ++i) {
      const char *name = KLIBCSzListGet(sections.get(), i);
      BackupSchedToTask(LegacyCommand(kind, name).c_str(), file, name, kind);
    }
  }
  List luns;
  if (!luns)
    return -1;
  if (!Sections(KORR_LUNBKP_TASK_FILE, &luns))
    return 0;
  for (int i = 0; KLIBCSzListGet(luns.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(luns.get(), i);
    KORR_LUNBKP_TASK lun{};
    if (KORRiSCSILunBkpTaskConfigGet(name, &lun) <= 0) {
      UPDATE_LOG("Failed to get task config, task = %s", name);
      continue;
    }
    // A LUN task with a backup IP or server set is a network LUN backup (kind 4), otherwise local
    // (kind 3).
    const int kind = lun.szBkpIP[0] != '\0' || lun.szBkpServer[0] != '\0' ? 4 : 3;
    BackupSchedToTask(LegacyCommand(kind, name).c_str(), KORR_LUNBKP_TASK_FILE, name, kind);
  }
  return 0;
}

// Rewrites the command of every scheduler task already linked by schedule_id, escaping the name as
// TaskCommand does.
int UpdateBackupSchedSetting(const char *szFile, const char *szTool, const char *szFormat) {
  if (szFile == nullptr || szTool == nullptr || szFormat == nullptr)
    return -1;
  List sections;
  if (!sections) {
    UPDATE_LOG("Out of memory.");
    return -1;
  }
  if (!Sections(szFile, &sections))
    return -1;
  for (int i = 0; KLIBCSzListGet(sections.get(), i) != nullptr; ++i) {
    const char *name = KLIBCSzListGet(sections.get(), i);
    char stored[1024];
    if (KLIBCFileGetSectionValue(szFile, name, "schedule_id", stored, sizeof(stored)) != 0)
      continue;
    // Ids of 0 or below, such as the -1 written for tasks without a schedule, are skipped.
    const long id = strtol(stored, nullptr, 10);
    if (id <= 0)
      continue;
    SchedTaskPtr task(KORRSchedTaskAlloc(), KORRSchedTaskFree);
    if (!task) {
      UPDATE_LOG("Failed to malloc task");
      return -1;
    }
    // A task that fails to load stops the whole file with -1, while a failed save only logs and
    // moves on.
    if (KORRSchedTaskLoad(static_cast<int>(id), task.get()) != 0) {
      UPDATE_LOG("Failed to load schedule.");
      return -1;
    }
    const std::string command = Format(szFormat, szTool, ShellQuotedName(name));
    if (KORRSchedCTaskSetCommand(task.get(), command.c_str()) != 0 ||
        KORRSchedCTaskSetCanRunAppSameTime(task.get(), 1) != 0 ||
        KORRSchedCTaskSetCanRunTaskSameTime(task.get(), 1) != 0 ||
        KORRSchedTaskSave(task.get()) != 0)
      UPDATE_LOG("Save task failed. [0x%04X %s:%d]", KLIBCErrGet(), KLIBC_SOURCE_FILE, __LINE__);
  }
  return 0;
}

// All four tool files are processed even when one fails, and the result is always 0.
int UpdateBackupSchedules(void) {
  constexpr const char *kFailures[] = {
      "UpdateBackupSchedSetting() failed, local backup.",
      "UpdateBackupSchedSetting() failed, network backup.",
      "UpdateBackupSchedSetting() failed, s3 backup",
      "UpdateBackupSchedSetting() failed, lun backup",
  };
  for (int i = 0; i < 4; ++i) {
    if (UpdateBackupSchedSetting(kTools[i].file, kTools[i].tool, kTools[i].format) != 0)
      UPDATE_LOG("%s", kFailures[i]);
  }
  return 0;
}

// Creates .MetaUpdate inside the archive copy of the source folder; 0 also when the folder lies
// directly below its volume.
int FolderBkpMetaMark(const char *szSharePath, const char *szEntry, const char *szSource) {
  if (szSharePath == nullptr || szEntry == nullptr || szSource == nullptr) {
    UPDATE_LOG("Invalid parameter");
    return -1;
  }
  char volume[1024];
  if (KORRShareVolPathGet(szSource, volume, sizeof(volume)) != 0) {
    UPDATE_LOG("Fail to invoke KORRShareNamePathGet()");
    return -1;
  }
  const size_t length = strlen(volume);
  // Example: volume "/share/VOL1", source "/share/VOL1/data/proj" gives the relative path
  // "data/proj"; a source not followed by '/' after the volume is refused.
  if (strncmp(szSource, volume, length) != 0 || szSource[length] != '/') {
    UPDATE_LOG("Refused archived folder [%s]: not below its volume", szSource);
    return -1;
  }
  const char *relative = szSource + length + 1;
  // Example: "/share/VOL1/data" gives relative "data", which has no '/', so nothing is marked.
  if (strchr(relative, '/') == nullptr)
    return 0;
  std::vector<std::string> parts;
  // The entry must be one component, and the relative path must not climb out, so the marker stays
  // below the share's archive entry.
  if (strchr(szEntry, '/') != nullptr || strcmp(szEntry, "..") == 0 ||
      !SplitRelative(relative, &parts)) {
    UPDATE_LOG("Refused archived folder [%s]: it leaves the archive", szSource);
    return -1;
  }
  const std::string marker =
      std::string(szSharePath) + "/" + szEntry + "/" + relative + "/.MetaUpdate";
  parts.insert(parts.begin(), szEntry);
  // Walks share root, entry, then each component with OpenFolderAt; each replacement closes the
  // previous descriptor, and a failed step leaves -1 that ends the walk.
  auto dir = std::make_unique<Fd>(open(szSharePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string &part : parts) {
    if (dir->fd < 0)
      break;
    dir = std::make_unique<Fd>(OpenFolderAt(dir->fd, part.c_str()));
  }
  // O_NOFOLLOW refuses a link named .MetaUpdate; O_NONBLOCK keeps a FIFO of that name from
  // blocking the open; an existing file is opened without truncation.
  Fd file(dir->fd < 0 ? -1
                      : openat(dir->fd, ".MetaUpdate",
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // errno when an open failed, EINVAL when the marker exists but is not a regular file.
    const int error = file.fd < 0 || dir->fd < 0 ? errno : EINVAL;
    UPDATE_LOG("Fail to invoke KLIBCFileTouch() (%s) (%d)(%s)", marker.c_str(), error,
               strerror(error));
    return -1;
  }
  if (fchmod(file.fd, 0777) != 0) {
    UPDATE_LOG("Fail to invoke chmod() (%s) (%d)(%s)", marker.c_str(), errno, strerror(errno));
    return -1;
  }
  return 0;
}

int FolderBkpMetaUpdate(void) {
  List shares;
  if (!shares) {
    UPDATE_LOG("Out of memory");
    return -1;
  }
  // Shares come from KORRShareEnum with flag value 0x207; failures inside one share are only
  // logged and do not change the result.
  if (KORRShareEnum(shares.addr(), 0x207) < 0) {
    UPDATE_LOG("Fail to enum share folder");
    return -1;
  }
  for (int i = 0; KLIBCSzListGet(shares.get(), i) != nullptr; ++i)
    MarkShare(KLIBCSzListGet(shares.get(), i));
  return 0;
}

int UpdateFolderBkpMetadata(void) {
  if (FolderBkpMetaUpdate() != 0) {
    UPDATE_LOG("Fail to update folder base metadata");
    return -1;
  }
  return 0;
}

}  // extern "C"
