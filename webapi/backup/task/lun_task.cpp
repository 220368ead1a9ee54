// LUN backup tasks. The LUN backup and restore processes leave their
// progress in small files under "/tmp/iscsi/"; they are read directly (never
// through a shell), only from a root-owned folder that others cannot write,
// by a name of one component, without following a link, and only regular
// files, first line bounded.
#include "task/lun_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/path_walk.h"
#include "bkptask/bkptask_progress.h"
#include "korr/iscsi.h"
#include "korr/schedtask.h"
#include "korr/szlist.h"
#include "platform/lunbkp.h"
#include "task/task_entry.h"
#include "task/task_status.h"
#include "util.h"

namespace {

// Folder holding the LUN progress and pid files; each caller opens it once and reaches its files
// by name relative to that descriptor, so the folder check is not repeated for every file.
constexpr const char *kIscsiFolder = "/tmp/iscsi";
constexpr const char *kRestoreProgressFile = "lunbkp_rtor_progress";

using korr::io::UniqueFd;

// The progress folder, when it is root's and nobody else may write it.
int OpenIscsiFolder() {
  // O_NOFOLLOW refuses a link placed at the folder path and O_DIRECTORY refuses anything that is
  // not a folder; in both cases the result is -1.
  int fd = open(kIscsiFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  // A folder not owned by root, or writable by group or others, also gives -1, and every later
  // Exists or ReadFirstLine on -1 reports nothing, as if no progress file existed.
  if (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Rejects empty and dot names, names over 255 bytes, any slash and embedded NULs (c_str would
// silently cut the name there); "pid.lun1" passes, "../x" and "a/b" fail.
bool IsOneComponent(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Whether the file exists in the folder (a link counts as present, never
// followed).
bool Exists(int folder, const std::string &name) {
  // A negative folder or a refused name reads as absent rather than as an error.
  struct stat st;
  return folder >= 0 && IsOneComponent(name) &&
         fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first line of a regular file of the folder, at most `limit` bytes.
bool ReadFirstLine(int folder, const std::string &name, size_t limit, std::string &line) {
  if (folder < 0 || !IsOneComponent(name))
    return false;
  // A negative descriptor from the open is treated as an unreadable file.
  UniqueFd fd(korr::io::OpenRegularFileAt(folder, name.c_str()));
  if (fd.get() < 0)
    return false;
  // One read of at most `limit` bytes; a longer file is cut there, and an empty file (got 0)
  // counts as unreadable. Only EINTR is retried.
  std::string text(limit, '\0');
  ssize_t got;
  do {
    got = read(fd.get(), text.data(), limit);
  } while (got < 0 && errno == EINTR);
  if (got <= 0)
    return false;
  text.resize(static_cast<size_t>(got));
  // With no newline the whole text read is the line; "42 syncing\nx" gives "42 syncing".
  line = text.substr(0, text.find('\n'));
  return true;
}

// The first blank-delimited word of the line, at most 127 characters.
std::string FirstWord(const std::string &line) {
  // A line of only blanks gives an empty word.
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos)
    return {};
  size_t end = line.find_first_of(" \t\r", start);
  // When no blank follows, `end` is npos and the huge difference is capped at 127; "  37 5" gives
  // "37".
  return line.substr(start, std::min<size_t>(end - start, 127));
}

// The record's fixed char arrays may be full with no NUL, so strnlen keeps the copy inside `width`
// bytes.
std::string Field(const char *text, size_t width) {
  return std::string(text, strnlen(text, width));
}

// Empty when no restore runs or its record cannot be imported.
std::string RunningRestoreTaskName() {
  KORR::Backup::RestoreProgress progress;
  if (!KORR::Backup::RestoreProgress::isRestoring())
    return {};
  if (!progress.import()) {
    syslog(LOG_ERR, "%s:%d Failed to import progress", __FILE__, __LINE__);
    return {};
  }
  return progress.getTaskName();
}

void FillProgress(int folder, const std::string &section, const std::string &lun,
                  Json::Value &entry) {
  // A restore of this very task takes precedence: status "restore" and the restore progress
  // replace everything below.
  if (IsLunRestoring() && RunningRestoreTaskName() == entry["name"].asString()) {
    entry["status"] = "restore";
    LunRestoreProgressToJson(entry["progress"]);
    return;
  }
  // Defaults kept when no progress or pid file exists and the legacy job status is 0; the status
  // set by the caller from the last result then stays.
  Json::Value progress(Json::objectValue);
  progress["progress"] = 0;
  progress["step"] = "none";
  // For lun "L1" the files are "lunbkp_progress.L1" and "pid.L1"; a lun with a slash fails
  // IsOneComponent, so it is treated as having neither file.
  const std::string progress_name = "lunbkp_progress." + lun;
  const std::string pid_name = "pid." + lun;
  // Order matters: a progress file means syncing even when a pid file exists too.
  if (Exists(folder, progress_name)) {
    std::string line;
    bool read = ReadFirstLine(folder, progress_name, 127, line);
    if (!read) {
      // The writer may be between truncating and writing: once more.
      sleep(1);
      read = ReadFirstLine(folder, progress_name, 127, line);
    }
    if (read) {
      entry["status"] = "syncing";
      progress["progress"] = FirstWord(line);
      progress["step"] = "syncing";
    } else {
      syslog(LOG_ERR, "%s:%d Failed to get string from '%s'", __FILE__, __LINE__,
             progress_name.c_str());
    }
  } else if (Exists(folder, pid_name)) {
    entry["status"] = "waiting";
    progress["step"] = "waiting";
  } else if (KORR::Backup::TaskLegacyJobStatusGet(section) != 0) {
    entry["status"] = "waiting";
    progress["progress"] = "";
    progress["step"] = "waiting";
  }
  entry["progress"] = progress;
}

// "schedule" (null when there is none or it cannot be read) and, asked,
// "next_bkp_time".
void FillSchedule(long schedule_id, bool next_bkp_time, Json::Value &entry) {
  // Set to null before any early return, so the key is always present.
  entry["schedule"] = Json::Value();
  if (schedule_id < 0)
    return;
  KORR_SCHED_TASK *record = KORRSchedTaskAlloc();
  if (record == nullptr)
    return;
  // Allocation and free are paired; a failed load only logs and leaves "schedule" null.
  if (KORRSchedTaskLoad(static_cast<int>(schedule_id), record) < 0)
    syslog(LOG_ERR, "%s:%d Failed to load schedule.", __FILE__, __LINE__);
  else
    ScheduleToJson(record, schedule_id, entry, next_bkp_time, false, false);
  KORRSchedTaskFree(record);
}

}  // namespace

int LunRestoreProgressToJson(Json::Value &progress) {
  // Defaults written first, so they remain when there is no file or the line cannot be parsed.
  progress["progress"] = 0;
  progress["step"] = "lun";
  UniqueFd folder(OpenIscsiFolder());
  if (!Exists(folder.get(), kRestoreProgressFile))
    return 1;
  std::string line;
  if (!ReadFirstLine(folder.get(), kRestoreProgressFile, 1023, line)) {
    syslog(LOG_ERR, "%s:%d Failed to get string from '%s'", __FILE__, __LINE__,
           kRestoreProgressFile);
    // Only an unreadable file returns 0; a missing one returns 1.
    return 0;
  }
  char word[128] = "";
  unsigned long long processed = 0;
  unsigned long long total = 0;
  // Width 127 fits the 128-byte buffer; a line with only the word leaves both counts 0. Counts are
  // multiplied by 512, so 2048 becomes "1048576".
  if (sscanf(line.c_str(), "%127s %llu %llu", word, &processed, &total) >= 1) {
    progress["progress"] = word;
    progress["processed_size"] = std::to_string(processed * 512);
    progress["total_size"] = std::to_string(total * 512);
  }
  return 1;
}

int LunTaskListGet(Json::Value &task_list, const Json::Value &additional) {
  KLIBSZLIST *sections = nullptr;
  int count = KORRiSCSIConfSectionEnum(KORR_LUNBKP_TASK_FILE, &sections);
  // Returns the count itself: 0, a negative failure, or a positive count whose list is empty.
  if (count < 1 || sections == nullptr || sections->count == 0) {
    KLIBCSzListFree(sections);
    return count;
  }
  // One folder descriptor serves every entry; -1 makes every entry look as if it had no progress
  // files.
  UniqueFd folder(OpenIscsiFolder());
  for (int i = 0; i < sections->count; ++i) {
    const std::string section = KLIBCSzListGet(sections, i);
    KORR_LUNBKP_TASK record{};
    // An unreadable section is skipped but still counted in the returned number.
    if (lunbkp_taskconfig_get(section.c_str(), &record) <= 0)
      continue;
    Json::Value entry(Json::objectValue);
    const std::string lun = Field(record.szLunName, sizeof record.szLunName);
    const std::string full_path = Field(record.szFullPath, sizeof record.szFullPath - 1);
    const std::string ip = Field(record.szBkpIP, sizeof record.szBkpIP);
    const std::string server = Field(record.szBkpServer, sizeof record.szBkpServer);
    // "share/dir/sub" gives share "share" and folder "dir/sub"; with no slash the folder is empty
    // and bkp_dest becomes "share/".
    size_t slash = full_path.find('/');
    const std::string share = full_path.substr(0, slash);
    const std::string folder_part = slash == std::string::npos ? "" : full_path.substr(slash + 1);
    const bool network = record.destType == KORR_LUNBKP_DEST_NETWORK;
    entry["data_type"] = "lun";
    entry["task_id"] = section;
    entry["name"] = section;
    entry["incrbkp_enable"] = false;
    entry["metadatabkp"] = false;
    entry["korreabkp"] = false;
    entry["destDirectory"] = folder_part;
    entry["bkp_dest"] = share + "/" + folder_part;
    entry["type"] = network ? "netlunbkp" : "loclunbkp";
    entry["bkp_dest_type"] = network ? "netlun" : "locallun";
    if (network) {
      // The IP wins over the server name when both are set.
      entry["dest"] = ip.empty() ? server : ip;
      entry["user"] = Field(record.szBackupUser, sizeof record.szBackupUser);
      entry["ip"] = ip;
      // The key stays for the interface; the server's password never
      // leaves the unit.
      entry["password"] = "";
    } else {
      entry["dest"] = share;
    }
    entry["deststatus"] = "unknow";
    entry["bkpdata"] = lun;
    std::string word;
    // 0 gives "none", 1 an error ("localerr" only when both IP and server are empty), 3 "cancel",
    // and any other value, 2 included, "success".
    switch (record.lastBkpResult) {
      case 0:
        word = "none";
        break;
      case 1:
        word = ip.empty() && server.empty() ? "localerr" : "neterr";
        break;
      case 3:
        word = "cancel";
        break;
      default:
        word = "success";
    }
    entry["status"] = word;
    // FillProgress may overwrite "status" and always writes "progress".
    if (JsonArrayHas(additional, "progress"))
      FillProgress(folder.get(), section, lun, entry);
    if (JsonArrayHas(additional, "schedule"))
      FillSchedule(record.scheduleId, JsonArrayHas(additional, "next_bkp_time"), entry);
    if (JsonArrayHas(additional, "last_bkp_time")) {
      std::string when = Field(record.szLastBkpTime, sizeof record.szLastBkpTime);
      // Every '/' of the stored time becomes '-'.
      for (char &c : when) {
        if (c == '/')
          c = '-';
      }
      entry["last_bkp_time"] = when;
      entry["last_bkp_end_time"] = when;
    }
    if (JsonArrayHas(additional, "last_bkp_result"))
      entry["last_bkp_result"] = word;
    task_list.append(entry);
  }
  KLIBCSzListFree(sections);
  return count;
}
