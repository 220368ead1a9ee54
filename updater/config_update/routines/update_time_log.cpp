// Update routines of the time zone, the NTP daemon's file and the logs.
//
// The packed event logs of old builds are ring buffers of variable-length
// records; they are converted into the text logs of "/var/log/korrlog" and
// removed only once their conversion is complete, so an interrupted or
// failed conversion can be run again from the same input.
#include "update_time_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "file_rewrite.h"
#include "key_lines.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/exec.h"
#include "korr/schedule.h"
#include "korr/timezone.h"
#include "progress.h"

namespace {

using korr::io::FilePtr;

constexpr char kNtpConf[] = "/etc/ntp.conf";
constexpr char kNtpPool[] = "/etc/ntp.conf.pool";
constexpr char kNtpPoolHost[] = "pool.ntp.org";
constexpr char kLocalClock[] = "127.127.1.0";
constexpr char kTextLogFolder[] = "/var/log/korrlog";
constexpr const char *kPackedLogs[] = {"korrsys",  "korrconn",   "korrbackup",
                                       "korrcopy", "korrnetbkp", "korrsur"};
constexpr char kSyslogFolder[] = "/etc/korrsyslog";
constexpr char kSyslogOldConf[] = "/etc/korrsyslog.conf";
constexpr char kSyslogClientConf[] = "/etc/korrsyslog/client.conf";
constexpr char kSyslogServerConf[] = "/etc/korrsyslog/server.conf";
constexpr char kLogServerPackage[] = "/var/packages/Quillhaven";

// ---- packed event logs ----------------------------------------------------

constexpr uint32_t kRecordAreaStart = 16;
constexpr size_t kFixedBody = 22;  // the record's fields before its texts

uint16_t Le16(const unsigned char *bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
uint32_t Le32(const unsigned char *bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

const char *LevelWord(uint16_t level) {
  if (level == 3)
    return "err";
  if (level == 2)
    return "warning";
  return "info";
}

enum class RunEnd { kDone, kCorrupt, kFailed };

// Converts the records between position and limit (both inside the file).
// A zero length ends the run; a length below 2 or one that reaches past the
// limit is corrupt. kFailed on a read or write error.
RunEnd ConvertRun(FILE *in, FILE *out, uint32_t position, uint32_t limit,
                  std::vector<unsigned char> &body) {
  while (position < limit) {
    if (limit - position < 2)
      return RunEnd::kCorrupt;
    unsigned char header[2];
    if (fseek(in, position, SEEK_SET) != 0 || fread(header, 1, 2, in) != 2)
      return RunEnd::kFailed;
    const uint16_t length = Le16(header);
    if (length == 0)
      return RunEnd::kDone;
    if (length < 2 || length > limit - position)
      return RunEnd::kCorrupt;
    body.resize(length - 2);
    if (!body.empty() && fread(body.data(), 1, body.size(), in) != body.size())
      return RunEnd::kFailed;
    if (LogRecordToText(out, body.data(), body.size()) < 0)
      return RunEnd::kFailed;
    position += length;
  }
  return RunEnd::kDone;
}

// Converts one packed log into out: its records from the oldest on, the
// part past the wrap first. False when the input is unreadable or corrupt or
// the output cannot be written (logged).
bool ConvertPackedLog(const char *input, FILE *in, FILE *out) {
  struct stat status {};
  unsigned char header[kRecordAreaStart];
  if (fstat(fileno(in), &status) != 0 || fread(header, 1, sizeof(header), in) != sizeof(header)) {
    UPDATE_LOG("input log file read failed [%d]", errno);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  const uint32_t start = Le32(header + 8);
  const uint32_t end = Le32(header + 12);
  if (start < kRecordAreaStart || end < kRecordAreaStart || start > size || end > size) {
    UPDATE_LOG("bad record area in %s (start %u, end %u)", input, start, end);
    return false;
  }
  std::vector<unsigned char> body;
  RunEnd result;
  if (end < start) {
    result = ConvertRun(in, out, start, static_cast<uint32_t>(size), body);
    if (result == RunEnd::kDone)
      result = ConvertRun(in, out, kRecordAreaStart, end, body);
  } else {
    result = ConvertRun(in, out, start, end, body);
  }
  if (result == RunEnd::kCorrupt) {
    UPDATE_LOG("bad record length in %s", input);
    return false;
  }
  if (result == RunEnd::kFailed) {
    UPDATE_LOG("failed to convert %s [%d]", input, errno);
    return false;
  }
  return true;
}

// Converts "/var/log/<name>.log" into "/var/log/korrlog/<name>.log" through
// a private copy renamed into place, then removes the input. False when it
// could not be converted; the input is then kept for another run.
bool ConvertLogFile(const char *name) {
  const std::string input = std::string("/var/log/") + name + ".log";
  const std::string output = std::string(kTextLogFolder) + "/" + name + ".log";
  if (access(input.c_str(), F_OK) != 0)
    return true;
  UPDATE_LOG("Log Convert %s to %s", input.c_str(), output.c_str());
  UpdtRemoveLeftovers(output.c_str());  // a conversion cut short
  std::string temp = output + UPDT_TEMP_INFIX "XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    UPDATE_LOG("output log file open failed [%d]", errno);
    return false;
  }
  FilePtr out(fdopen(fd, "w+"));
  if (out == nullptr) {
    close(fd);
    unlink(temp.c_str());
    UPDATE_LOG("output log file open failed [%d]", errno);
    return false;
  }
  FilePtr in(fopen(input.c_str(), "re"));
  if (in == nullptr) {
    UPDATE_LOG("input log file open failed [%d]", errno);
    unlink(temp.c_str());
    return false;
  }
  bool converted = ConvertPackedLog(input.c_str(), in.get(), out.get()) &&
                   fchmod(fileno(out.get()), 0644) == 0 && fflush(out.get()) == 0 &&
                   fsync(fileno(out.get())) == 0;
  FILE *raw = out.release();
  converted = fclose(raw) == 0 && converted;
  if (converted && rename(temp.c_str(), output.c_str()) == 0) {
    korr::io::SyncParentFolder(output);
    unlink(input.c_str());
    return true;
  }
  UPDATE_LOG("failed to write %s [%d]", output.c_str(), errno);
  unlink(temp.c_str());
  return false;
}

// ---- NTP ------------------------------------------------------------------

// The line that names the preferred server: the "prefer" line, else the
// first server line made preferred, else the local clock. Empty when the
// file could not be read.
std::string PreferredServerLine() {
  char line[128] = {};
  int found = KLIBCFileGetLine(kNtpConf, "prefer", line, sizeof(line), 0);
  if (found < 0) {
    UPDATE_LOG("Failed to get prefer line in /etc/ntp.conf.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return {};
  }
  if (found > 0)
    return line;
  found = KLIBCFileGetLine(kNtpConf, "server", line, sizeof(line), KLIBC_FILE_MATCH_HEAD);
  if (found < 0) {
    UPDATE_LOG("Failed to get server line in /etc/ntp.conf.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return {};
  }
  if (found > 0)
    return std::string(line) + " prefer";
  return std::string("server ") + kLocalClock + " prefer";
}

// The text of a line without its line end.
std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

bool Holds(const std::string &line, std::string_view word) {
  return line.find(word) != std::string::npos;
}

// Removes the first line holding `word`.
void RemoveFirst(std::vector<std::string> *lines, std::string_view word) {
  for (auto it = lines->begin(); it != lines->end(); ++it) {
    if (Holds(*it, word)) {
      lines->erase(it);
      return;
    }
  }
}

// The lines of ntp.conf around one preferred server: every line starting
// with "server" goes, the preferred line replaces the first line left that holds "prefer" or
// ends the file, and the pool's include line goes. A file that already has
// the preferred line as its only server line keeps it where it stands, so a
// second run changes nothing.
std::vector<std::string> NtpConfLines(std::vector<std::string> lines,
                                      const std::string &preferred) {
  size_t servers = 0;
  size_t prefers = 0;
  for (const std::string &line : lines) {
    servers += line.starts_with("server") ? 1 : 0;
    prefers += Holds(line, "prefer") ? 1 : 0;
  }
  const bool inPlace = servers == 1 && prefers == 1 &&
                       std::find(lines.begin(), lines.end(), preferred) != lines.end() &&
                       preferred.starts_with("server");
  if (!inPlace) {
    std::erase_if(lines, [](const std::string &line) { return line.starts_with("server"); });
    auto prefer = std::find_if(lines.begin(), lines.end(),
                               [](const std::string &line) { return Holds(line, "prefer"); });
    if (prefer != lines.end())
      *prefer = preferred;
    else
      lines.push_back(preferred);
  }
  RemoveFirst(&lines, "includefile /etc/ntp.conf.pool");
  return lines;
}

// ---- system log -------------------------------------------------------------

// Makes the system-log settings folder; false (logged) when it is not there.
bool MakeSyslogFolder() {
  if (mkdir(kSyslogFolder, 0700) == 0 || errno == EEXIST)
    return true;
  UPDATE_LOG("failed to mkdir /etc/korrsyslog [%m]");
  return false;
}

bool MoveLogged(const char *from, const char *to) {
  if (korr::updater::MoveRegularFile(from, to))
    return true;
  UPDATE_LOG("failed to move %s", from);
  return false;
}

// Moves the client settings into the settings folder; false on a failure.
bool MoveSyslogClient() {
  if (access(kSyslogOldConf, F_OK) != 0 && access(kSyslogClientConf, F_OK) == 0)
    return true;
  if (!MakeSyslogFolder() || !MoveLogged(kSyslogOldConf, kSyslogClientConf)) {
    UPDATE_LOG("failed to update Syslog Client");
    return false;
  }
  return true;
}

// Moves one file unless an earlier run moved it already (the source gone,
// the destination there); false on a failure.
bool MoveOnce(const std::string &from, const char *to) {
  UpdtRemoveLeftovers(to);  // a copy across file systems cut short
  if (access(from.c_str(), F_OK) != 0 && access(to, F_OK) == 0)
    return true;
  return MoveLogged(from.c_str(), to);
}

// Moves the log-server package's settings; false on a failure. Each of the
// four moves is checked on its own, so a run cut short after any of them
// finishes the others.
bool MoveSyslogServer() {
  const std::string package = kLogServerPackage;
  if (access(package.c_str(), F_OK) != 0)
    return true;
  if (!MakeSyslogFolder())
    return false;
  return MoveOnce(package + "/etc/setting.conf", kSyslogServerConf) &&
         MoveOnce(package + "/etc/notify.conf", "/etc/korrsyslog/notify.conf") &&
         MoveOnce(package + "/etc/notify.filter", "/etc/korrsyslog/notify.filter") &&
         MoveOnce("/usr/local/etc/services.d/quillhaven_port",
                  "/usr/korr/etc/services.d/korr_syslog.sc");
}

}  // namespace

namespace korr::updater {

bool RewriteNtpConf(const char *path, const std::string &preferred) {
  korr::core::FilePtr source = korr::core::OpenForReading(path);
  if (!source) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  std::vector<std::string> lines;
  const bool read = korr::core::ForEachLine(source.get(), [&](std::string_view line) {
    lines.emplace_back(WithoutLineEnd(line));
    return true;
  });
  if (!read) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return false;
  }
  rewind(source.get());
  const std::vector<std::string> edited = NtpConfLines(lines, preferred);
  std::string text;
  for (const std::string &line : edited)
    text += line + "\n";
  korr::core::FileRewrite rewrite(path);
  return rewrite.Begin(std::move(source)) && rewrite.Write(text) && rewrite.Commit();
}

bool MoveRegularFile(const char *from, const char *to) {
  if (rename(from, to) == 0) {
    korr::io::SyncParentFolder(to);
    return true;
  }
  struct stat status {};
  if (errno != EXDEV || lstat(from, &status) != 0)
    return false;
  if (UpdtReplaceWithCopy(from, to, status.st_mode & 07777, false) != 0 ||
      chown(to, status.st_uid, status.st_gid) != 0)
    return false;
  unlink(from);
  return true;
}

}  // namespace korr::updater

extern "C" int LogRecordToText(FILE *out, const unsigned char *body, size_t length) {
  if (out == nullptr || body == nullptr || length < kFixedBody)
    return 0;
  const uint16_t level = Le16(body);
  const time_t when = static_cast<time_t>(Le32(body + 2));
  const uint32_t eventId = Le32(body + 10);
  const size_t lengths[6] = {Le16(body + 6),  Le16(body + 8),  Le16(body + 14),
                             Le16(body + 16), Le16(body + 18), Le16(body + 20)};
  std::string texts[6];
  size_t offset = kFixedBody;
  for (int i = 0; i < 6; ++i) {
    if (lengths[i] > length - offset)
      return 0;  // the record ends early
    texts[i].assign(reinterpret_cast<const char *>(body + offset), lengths[i]);
    offset += lengths[i];
  }
  std::unique_ptr<char, decltype(&free)> message(
      KORRLogEventTextGet(eventId, "enu", texts[2].c_str(), texts[3].c_str(), texts[4].c_str(),
                          texts[5].c_str()),
      free);
  if (message == nullptr || *message == '\0')
    return 0;
  if (fprintf(out, "%s\t%s\t%s:\t%s\n", LevelWord(level), KORRLogConvertTime1(when),
              texts[1].c_str(), message.get()) < 0)
    return -1;
  return 1;
}

extern "C" int FileLineReplaceOrAdd(const char *szFile, const char *szPattern, const char *szLine) {
  const int replaced = KLIBCFileSetLine(szFile, szPattern, szLine, 0);
  if (replaced == 1)
    return 0;
  if (replaced < 0 || KLIBCErrGet() != KLIBC_ERR_NOT_FOUND) {
    UPDATE_LOG("Failed to replace %s to %s in %s.[0x%04X %s:%d]", szPattern, szLine, szFile,
               UPDATE_ERR_ARGS);
    return -1;
  }
  // A line written by an earlier run need not match the pattern: it is not
  // added twice.
  if (KLIBCFileReplaceLine(szFile, szLine, nullptr, 0) > 0)
    return 0;
  if (KLIBCFileAddLine(szFile, nullptr, szLine, KLIBC_FILE_INSERT_AFTER) != 1) {
    UPDATE_LOG("Failed to add line [%s] to %s[0x%04X %s:%d]", szLine, szFile, UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

extern "C" int UpdateTimeZone(void) {
  std::vector<char> zone(256);
  int length = 0;
  int got = KORRZoneGet(zone.data(), static_cast<int>(zone.size()), &length);
  if (got != 0 && KLIBCErrGet() == KLIBC_ERR_BUFFER_TOO_SMALL && length > 0) {
    zone.resize(static_cast<size_t>(length) + 1);
    got = KORRZoneGet(zone.data(), static_cast<int>(zone.size()), &length);
  }
  if (got != 0) {
    UPDATE_LOG("get timezone failed");
    return -1;
  }
  syslog(LOG_WARNING, "update zoneinfo: %s", zone.data());
  // Only a zone of the zone list is set: the stored name reaches no file
  // path or command before that check.
  if (KORRZoneSet(zone.data()) != 1) {
    UPDATE_LOG("set timezone failed");
    return -1;
  }
  return 0;
}

extern "C" int UpdateNtpConf(void) {
  if (KORRCrontabUpdate("/usr/sbin/ntpdate", nullptr, 0) != 0)
    UPDATE_LOG("Failed to remove ntpdate in /etc/crontab.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
  if (access(kNtpConf, F_OK) != 0)
    return 0;
  // Each of these removals is whole by itself and the same on a run again.
  for (const char *key : {"logfile", "fudge", "driftfile"}) {
    if (KORRTimeUpdateConf(key, nullptr) != 0)
      UPDATE_LOG("Failed to remove %s in /etc/ntp.conf.[0x%04X %s:%d]", key, UPDATE_ERR_ARGS);
  }
  const std::string preferred = PreferredServerLine();
  if (preferred.empty())
    return -1;  // nothing is removed without the line that replaces it
  // Every edit goes into one new copy of the file: the server lines are
  // never gone without the preferred line that replaces them.
  const int rewritten = korr::core::Guarded(
      -1, [&] { return korr::updater::RewriteNtpConf(kNtpConf, preferred) ? 0 : -1; });
  if (rewritten != 0) {
    UPDATE_LOG("Failed to insert prefer server in /etc/ntp.conf.[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    return -1;
  }
  unlink(kNtpPool);
  return 0;
}

extern "C" int UpdateNtpRestrict(void) {
  static const char *const kEdits[][2] = {
      {"disable monitor", "disable monitor"},
      {"restrict default noquery notrust nomodify",
       "restrict default kod nomodify notrap nopeer noquery"},
      {"restrict -6 default noquery notrust nomodify",
       "restrict -6 default kod nomodify notrap nopeer noquery"},
  };
  for (const auto &edit : kEdits) {
    if (FileLineReplaceOrAdd(kNtpConf, edit[0], edit[1]) != 0) {
      UPDATE_LOG("failed to update %s [%m][0x%04X %s:%d]", kNtpConf, UPDATE_ERR_ARGS);
      return -1;  // the lines still missing are reported, not hidden
    }
  }
  return 0;
}

extern "C" int UpdateNtpServerDefault(void) {
  KORR_NTP_CONF conf{};
  if (KORRNtpGet(&conf) != 1) {
    UPDATE_LOG("failed to get ntp setting");
    return -1;
  }
  const bool local = strncmp(conf.szServer, kLocalClock, strlen(kLocalClock)) == 0;
  if (conf.clientEnabled == 1 && (conf.szServer[0] == '\0' || local))
    snprintf(conf.szServer, sizeof(conf.szServer), "%s", kNtpPoolHost);
  if (KORRNtpSet(&conf) != 1) {
    UPDATE_LOG("failed to set ntp conf");
    return -1;
  }
  return 0;
}

extern "C" int UpdateSyslogClientFormat(void) {
  if (KLIBCFileSetKeyValue(kSyslogClientConf, "server_format", "bsd", "%s=\"%s\"\n") != 1) {
    UPDATE_LOG("Failed to update syslog client config to BSD format[0x%04X %s:%d]",
               UPDATE_ERR_ARGS);
    return -1;
  }
  return 0;
}

extern "C" int UpdateSyslogBuiltIn(void) {
  const bool client = MoveSyslogClient();
  for (const char *obsolete :
       {"/usr/korr/etc/korrsyslog/system.conf", "/usr/korr/etc/korrsyslog/client",
        "/usr/korr/etc/korrsyslog/syslog.d", "/etc/syslog-ng/patterndb.d/korrsyslogclient.conf"})
    unlink(obsolete);
  const bool server = MoveSyslogServer();
  if (KLIBCExec("/bin/rm", "-rf", "/usr/korr/etc/korrquillhaven", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to rm (%s)[0x%04X %s:%d]", "/usr/korr/etc/korrquillhaven", UPDATE_ERR_ARGS);
    UPDATE_LOG("failed to remove Quill Haven obsolete files");
  }
  if (KLIBCExec("/usr/korr/bin/korrpkg", "uninstall", "Quillhaven", nullptr, nullptr) != 0) {
    UPDATE_LOG("failed to unistall package (Quill Haven)[0x%04X %s:%d]", UPDATE_ERR_ARGS);
    UPDATE_LOG("failed to uninstall Quill Haven package");
  }
  if (!server) {
    UPDATE_LOG("failed to update Quill Haven");
    return -1;
  }
  return client ? 0 : -1;
}

extern "C" int UpdateLogToText(void) {
  if (mkdir(kTextLogFolder, 0700) != 0 && errno != EEXIST)
    return -1;
  bool all = true;
  for (const char *name : kPackedLogs)
    all = ConvertLogFile(name) && all;
  return all ? 0 : -1;
}
