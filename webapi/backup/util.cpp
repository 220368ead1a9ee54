// Request helpers and the error mapping of the backup module.
#include "util.h"

#include <syslog.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

using Mapping = std::pair<int, int>;

// Library number -> code, for the general operations.
constexpr Mapping kGeneralCodes[] = {
    {2, 4400},  {3, 4420},    {4, 4421},    {5, 4422},    {6, 4423},    {7, 4460},    {8, 4461},
    {9, 4462},  {10, 4463},   {11, 4464},   {12, 4465},   {13, 4466},   {14, 4467},   {15, 4468},
    {16, 4469}, {17, 4470},   {18, 4471},   {24, 4400},   {25, 4455},   {26, 4456},   {27, 4457},
    {29, 4453}, {30, 4480},   {31, 4481},   {32, 4482},   {33, 4483},   {34, 4484},   {35, 4485},
    {36, 4486}, {37, 4487},   {38, 4488},   {39, 4489},   {40, 4490},   {41, 4418},   {42, 4424},
    {43, 4440}, {44, 4441},   {45, 4442},   {46, 4443},   {47, 4444},   {48, 4445},   {49, 4446},
    {50, 4447}, {1000, 4434}, {1001, 4454}, {1002, 4459}, {1005, 4492}, {1101, 4433}, {1201, 4433},
};

// For target operations.
constexpr Mapping kTargetCodes[] = {
    {8, 4455},  {10, 4455}, {11, 4455},   {16, 4469},   {18, 4455},   {26, 4455},
    {27, 4455}, {28, 4411}, {29, 4453},   {30, 4455},   {31, 4455},   {32, 4455},
    {33, 4455}, {34, 4484}, {35, 4455},   {36, 4455},   {37, 4455},   {38, 4455},
    {44, 4441}, {48, 4445}, {1000, 4434}, {1001, 4454}, {1002, 4459}, {1005, 4492},
};

// For the version manager.
constexpr Mapping kVersionCodes[] = {
    {3, 4418}, {4, 4419}, {5, 4425}, {7, 4448}, {8, 4449}, {9, 4454}, {10, 4459},
};

// Scans the table front to back and returns the code of the first row whose library number
// matches. An unlisted number returns def unchanged: in the general table 24 gives 4400, while 19,
// which no general row lists, gives def.
template <size_t N>
WEBAPI_BACKUP_ERR Lookup(const Mapping (&table)[N], int number, WEBAPI_BACKUP_ERR def) {
  auto found = std::find_if(std::begin(table), std::end(table),
                            [number](const Mapping &row) { return row.first == number; });
  // The cast carries the table's plain number even where the enum names no such value, as for
  // 4460.
  return found == std::end(table) ? def : static_cast<WEBAPI_BACKUP_ERR>(found->second);
}

}  // namespace

bool ParamValidate(const KORR::APIRequest *request, const char *const *names) {
  // A null names pointer is handled like an empty array: the loop never runs and the answer is
  // true.
  for (; names != nullptr && *names != nullptr; ++names) {
    if (!request->HasParam(*names)) {
      // The answer names no parameter: the log says which one was missing.
      syslog(LOG_ERR, "%s:%d required parameter [%s] is missing", __FILE__, __LINE__, *names);
      return false;
    }
  }
  return true;
}

bool JsonArrayHas(const Json::Value &value, const std::string &text) {
  if (!value.isArray())
    return false;
  // Value equality compares the JSON type first, so only string elements can match and the number
  // 5 never equals the text "5".
  Json::Value wanted(text);
  for (const auto &element : value) {
    if (element == wanted)
      return true;
  }
  return false;
}

void JsonToStrList(const Json::Value &value, std::list<std::string> &list) {
  // A non-array value, null included, leaves the list as it was.
  if (!value.isArray())
    return;
  // Nested arrays and objects are skipped without notice, so the list can gain fewer items than
  // the array holds. A null element adds an empty string and true adds "true".
  for (const auto &element : value) {
    // Only scalars have a string form; asString() would throw on the rest.
    if (!element.isArray() && !element.isObject())
      list.push_back(element.asString());
  }
}

// Appends without clearing text and puts no separator before the first item, so text "x" with the
// list a, b becomes "xa, b". An empty list leaves text untouched.
void ListToString(const std::list<std::string> &list, std::string &text) {
  bool first = true;
  for (const auto &item : list) {
    if (!first)
      text += ", ";
    text += item;
    first = false;
  }
}

WEBAPI_BACKUP_ERR WebApiErrGet(int number, WEBAPI_BACKUP_ERR def) {
  return Lookup(kGeneralCodes, number, def);
}

WEBAPI_BACKUP_ERR WebApiVersionErrGet(int number, WEBAPI_BACKUP_ERR def) {
  return Lookup(kVersionCodes, number, def);
}

// The target table sends many numbers to 4455 where the general table gives distinct codes; some,
// such as 34 and 44, keep the code the general table gives.
WEBAPI_BACKUP_ERR WebApiTargetErrGet(int number, WEBAPI_BACKUP_ERR def) {
  return Lookup(kTargetCodes, number, def);
}

// Takes a web-API code as the tables produce, not a library number; only the five codes listed
// answer true.
bool isNoRetryNetworkError(int code) {
  return code == 4441 || code == 4444 || code == 4482 || code == 4483 || code == 4485;
}
