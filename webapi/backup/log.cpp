// "KORR.Backup.Log" list: the entries of the local and the network backup
// logs, filtered by keyword, level and time, sorted by one entry key and cut
// to a page, with the number of kept entries of each level. Each request
// exports both logs afresh into temporary files of its own (removed before
// it answers) and parses them one exported line per entry, so a long event
// text is never split into a second, made-up entry.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler_start.h"
#include "korr/conffile.h"
#include "korr/eventlog.h"
#include "korr/strutil.h"
#include "module.h"
#include "platform/log_store.h"
#include "request_param.h"
#include "util.h"

namespace {

constexpr const char *kLogName = "log";
constexpr char kTmpPrefix[] = "/tmp/korrlog";

struct LOG_LIST_PARAM {
  int32_t offset;
  int32_t limit;
  std::string sortDirection;
  std::string sortKey;
  std::string keyword;
  time_t dateFrom;  // 0: no lower bound
  time_t dateTo;    // 0: no upper bound
  std::string levelFilter;
};

struct LevelCounters {
  int32_t info = 0;
  int32_t warn = 0;
  int32_t error = 0;
};

struct LogEntry {
  std::string event;
  std::string user;
  std::string time;
  const char *logType;
  const char *level;
};

// The text of an entry's key for sorting; a key no entry has reads as "".
class LogCompare {
 public:
  LogCompare(const std::string &key, bool ascending) : ascending_(ascending) {
    if (key == "event")
      field_ = &LogEntry::event;
    else if (key == "user")
      field_ = &LogEntry::user;
    else if (key == "time")
      field_ = &LogEntry::time;
    else if (key == "log_type")
      chars_ = &LogEntry::logType;
    else if (key == "level")
      chars_ = &LogEntry::level;
  }
  bool operator()(const LogEntry &a, const LogEntry &b) const {
    int order = Text(a).compare(Text(b));
    return ascending_ ? order < 0 : order > 0;
  }

 private:
  std::string_view Text(const LogEntry &entry) const {
    if (field_ != nullptr)
      return entry.*field_;
    if (chars_ != nullptr)
      return entry.*chars_;
    return {};
  }

  bool ascending_;
  std::string LogEntry::*field_ = nullptr;
  const char *LogEntry::*chars_ = nullptr;
};

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The SDK's upper-case form; empty (false) when the text is no valid UTF-8.
// A form longer than its text (a few characters lengthen) is measured and
// made again, so it is matched whole rather than dropped.
bool Upper(const std::string &text, std::string &upper) {
  upper.assign(text.size() + 1, '\0');
  int bytes = KLIBCUnicodeUTF8StrUpper(text.c_str(), upper.data(), static_cast<int>(upper.size()));
  if (bytes < 0)
    return false;
  if (static_cast<size_t>(bytes) + 1 > upper.size()) {
    upper.assign(static_cast<size_t>(bytes) + 1, '\0');
    if (KLIBCUnicodeUTF8StrUpper(text.c_str(), upper.data(), bytes + 1) != bytes)
      return false;
  }
  upper.resize(static_cast<size_t>(bytes));
  return true;
}

// True when the pattern occurs in the text without regard to case. ASCII
// texts are compared directly (their upper-case forms are the ASCII ones);
// others through the SDK's Unicode upper-casing.
bool LogKeywordMatch(const std::string &text, const std::string &pattern) {
  if (text.empty() || pattern.empty())
    return false;
  if (IsAscii(text) && IsAscii(pattern)) {
    auto same = [](char a, char b) {
      return toupper(static_cast<unsigned char>(a)) == toupper(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), same) !=
           text.end();
  }
  std::string upper_text, upper_pattern;
  if (!Upper(text, upper_text) || !Upper(pattern, upper_pattern))
    return false;
  return upper_text.find(upper_pattern) != std::string::npos;
}

bool LogFileExists(int type) {
  char path[4096];
  if (KORRLogFilePathGet(type, path, sizeof(path)) == -1)
    return false;
  return access(path, F_OK) == 0;
}

// Fields 1 to 5 split at tabs as strtok_r splits them (a run of tabs is one
// separator, leading tabs skipped); field 6 is the rest after the tab that
// ends field 5. False when fewer than five fields are found.
bool SplitLine(std::string_view line, std::string_view fields[5], std::string_view &rest) {
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    while (at < line.size() && line[at] == '\t')
      ++at;
    if (at == line.size())
      return false;
    size_t end = line.find('\t', at);
    if (end == std::string_view::npos)
      end = line.size();
    fields[i] = line.substr(at, end - at);
    at = end < line.size() ? end + 1 : end;
  }
  rest = line.substr(at);
  return true;
}

std::string BoundText(time_t bound) {
  if (bound == 0)
    return "";
  const char *text = KORRLogConvertTime1(bound);
  return text != nullptr ? text : "";
}

// Keeps the entry of one exported line when it passes the filters.
void ParseLine(std::string_view line, int type, const LOG_LIST_PARAM &param,
               const std::string &from, const std::string &to, std::vector<LogEntry> &list,
               LevelCounters &counters) {
  std::string_view fields[5];
  std::string_view rest;
  if (!SplitLine(line, fields, rest)) {
    std::string first(line.substr(0, line.find('\t')));
    syslog(LOG_ERR, "%s:%d Wrong log: %s", kLogName, __LINE__, first.c_str());
    return;
  }
  LogEntry entry;
  entry.event.assign(rest);
  entry.user.assign(fields[4]);
  if (!param.keyword.empty() && !LogKeywordMatch(entry.event, param.keyword) &&
      !LogKeywordMatch(entry.user, param.keyword))
    return;
  const std::string level_text(fields[0]);
  if (!param.levelFilter.empty() && !LogKeywordMatch(param.levelFilter, level_text))
    return;
  entry.time.assign(fields[2]);
  if ((!from.empty() && from > entry.time) || (!to.empty() && to < entry.time))
    return;
  entry.logType = type == KORR_LOG_TYPE_BACKUP ? "bkplog" : "netbkplog";
  long level = strtol(level_text.c_str(), nullptr, 10);
  if (level == 3) {
    entry.level = "err";
    ++counters.error;
  } else if (level == 2) {
    entry.level = "warn";
    ++counters.warn;
  } else {
    entry.level = "info";
    ++counters.info;
  }
  list.push_back(std::move(entry));
}

struct FileClose {
  void operator()(FILE *file) const { fclose(file); }
};

size_t LogFileParse(int type, std::vector<LogEntry> &list, LevelCounters &counters,
                    const LOG_LIST_PARAM &param) {
  const std::string from = BoundText(param.dateFrom);
  const std::string to = BoundText(param.dateTo);
  char name[4096];
  if (KLIBCFileITmpName(kTmpPrefix, name, sizeof(name)) != 0)
    return list.size();
  if (KORRLogGet1(type, name, "enu") != -1) {
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::unique_ptr<FILE, FileClose> file(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (fd >= 0 && file == nullptr)
      close(fd);
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (file != nullptr && (length = getline(&line, &capacity, file.get())) >= 0) {
      std::string_view text(line, static_cast<size_t>(length));
      if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
      ParseLine(text, type, param, from, to, list, counters);
    }
    free(line);
  }
  KLIBCSysRemove(name);
  return list.size();
}

// A string parameter that may also be given as null (read as "").
bool ParamText(const KORR::APIRequest *request, const char *name, const std::string &def,
               std::string &out) {
  if (request->HasParam(name) && request->GetParam(name).isNull()) {
    out.clear();
    return true;
  }
  return ParamString(request, name, def, out);
}

// A JSON integer of 64 bits (absent: 0).
bool ParamTime(const KORR::APIRequest *request, const char *name, time_t &out) {
  if (!request->HasParam(name)) {
    out = 0;
    return true;
  }
  Json::Value value = request->GetParam(name);
  bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  if (!integer || !value.isInt64())
    return false;
  out = static_cast<time_t>(value.asInt64());
  return static_cast<int64_t>(out) == value.asInt64();
}

// Reads the request's parameters into `param`: the name of the first one of
// the wrong type or out of its range, or nullptr when all are good.
const char *ReadParams(const KORR::APIRequest *request, LOG_LIST_PARAM &param) {
  int offset = 0;
  int limit = -1;
  if (!ParamInt(request, "offset", 0, offset) || offset < 0)
    return "offset";
  if (!ParamInt(request, "limit", -1, limit))
    return "limit";
  if (!ParamString(request, "sort_dir", "desc", param.sortDirection))
    return "sort_dir";
  if (!ParamString(request, "sort_by", "time", param.sortKey))
    return "sort_by";
  if (!ParamText(request, "filter_keyword", "", param.keyword))
    return "filter_keyword";
  if (!ParamText(request, "filter_level", "", param.levelFilter))
    return "filter_level";
  if (!ParamTime(request, "filter_date_from", param.dateFrom))
    return "filter_date_from";
  if (!ParamTime(request, "filter_date_to", param.dateTo))
    return "filter_date_to";
  param.offset = offset;
  param.limit = limit;
  return nullptr;
}

Json::Value EntryJson(const LogEntry &entry) {
  Json::Value value(Json::objectValue);
  value["event"] = entry.event;
  value["user"] = entry.user;
  value["time"] = entry.time;
  value["log_type"] = entry.logType;
  value["level"] = entry.level;
  return value;
}

}  // namespace

void LogList_v1(KORR::APIRequest *request, KORR::APIResponse *response) {
  static const char *const kRequired[] = {"offset", "limit", nullptr};
  if (!HandlerStart(request, response, kRequired, false))
    return;
  LOG_LIST_PARAM param;
  if (const char *bad = ReadParams(request, param)) {
    ReplyBadParam(response, bad);
    return;
  }

  std::vector<LogEntry> entries;
  LevelCounters counters;
  if (LogFileExists(KORR_LOG_TYPE_BACKUP) || LogFileExists(KORR_LOG_TYPE_NETWORK_BACKUP)) {
    LogFileParse(KORR_LOG_TYPE_BACKUP, entries, counters, param);
    LogFileParse(KORR_LOG_TYPE_NETWORK_BACKUP, entries, counters, param);
  }
  if (!entries.empty())
    std::sort(entries.begin(), entries.end(),
              LogCompare(param.sortKey, param.sortDirection == "ASC"));

  // Paging in 64 bits: offset + limit overflows an int for large limits.
  Json::Value data(Json::objectValue);
  Json::Value &page = data["log_list"] = Json::Value(Json::arrayValue);
  const int64_t count = static_cast<int64_t>(entries.size());
  const int64_t end =
      param.limit == -1
          ? count
          : std::min<int64_t>(count, int64_t{param.offset} + std::max(param.limit, 0));
  for (int64_t i = param.offset; i < end; ++i)
    page.append(EntryJson(entries[static_cast<size_t>(i)]));
  data["total"] = static_cast<Json::Int64>(count);
  data["offset"] = static_cast<Json::UInt64>(int64_t{param.offset} + page.size());
  data["info_count"] = counters.info;
  data["warn_count"] = counters.warn;
  data["error_count"] = counters.error;
  response->SetSuccess(data);
}
