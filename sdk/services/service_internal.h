// Helpers shared by the service descriptor, init-job and lifecycle sources.
#ifndef KORR_SDK_SERVICES_SERVICE_INTERNAL_H
#define KORR_SDK_SERVICES_SERVICE_INTERNAL_H

#include <json-c/json_object.h>
#include <sys/types.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korr/error.h"
#include "korr/szlist.h"

// Log lines carry the source file and line first, as every SDK line does.
#define SERVICE_LOG(priority, format, ...) \
  syslog(priority, "%s:%d " format, KLIBC_SOURCE_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The last recorded error as "0x%04X %s:%d" arguments.
#define SERVICE_ERR_ARGS KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

namespace korr::services {

// Service and job names end up in paths and in the control tool's command
// line: letters, digits, ".", "_" and "-" only, and not "." or "..".
bool IsSafeName(const char *name);

// An owned string list; the functions that grow it take out().
class List {
 public:
  List();  // records 0x0200 when the list cannot be had
  ~List() { KLIBCSzListFree(list_); }
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  explicit operator bool() const { return list_ != nullptr; }
  KLIBSZLIST *get() const { return list_; }
  KLIBSZLIST **out() { return &list_; }

 private:
  KLIBSZLIST *list_;
};

// The names of the valid services; false after recording why.
bool ServiceNames(List *services);
// One key group of a service's merged descriptor; false after recording why.
bool GroupItems(const char *service, int key, List *items);
// True when list points at an allocated list; else records 0x0D00.
bool ListArgument(KLIBSZLIST **list);

// The items of a list, holes skipped.
std::vector<std::string> Items(const KLIBSZLIST *list);
bool Contains(const KLIBSZLIST *list, const char *text);
// Pushes text unless the list holds it already; false when the push failed.
bool PushUnique(KLIBSZLIST **list, const char *text);

struct JsonPut {
  void operator()(json_object *object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Writes text as the whole new content of path: a temporary beside it
// (mode `mode`), synced and renamed over it; nothing is left behind on a
// failure. Codes: 0x0900 create, 0x0B00 write or sync, 0x2800 rename.
bool ReplaceFile(const std::string &path, std::string_view text, mode_t mode);

// Runs argv[0] with the vector, waits, and gives its exit status (-1 when it
// could not be run or died by a signal). *first_line receives the first line
// it wrote to standard output (and standard error when merge_stderr; else
// that goes to the null device), without the newline.
int RunCapture(const std::vector<std::string> &argv, bool merge_stderr, std::string *first_line);

// Seconds the job waits sleep between status reads (the clock seam shortens
// them in tests).
void WaitOneSecond();

}  // namespace korr::services

#endif  // KORR_SDK_SERVICES_SERVICE_INTERNAL_H
