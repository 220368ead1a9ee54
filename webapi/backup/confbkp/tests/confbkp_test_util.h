// Helpers of the configuration backup's tests: running a real program for
// its output, opened store handles, and version-1 settings files built byte
// by byte.
#ifndef KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H
#define KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "confbkp/confbkp.h"
#include "korr/szlist.h"
#include "korr/testing/run_output.h"

namespace confbkp_test {

using korr::testing::RunOutput;

// A handle closed and freed at the end of the scope.
struct HandleCloser {
  void operator()(_tag_korr_confbkp *handle) const {
    KORRConfbkpClose(handle);
    free(handle);
  }
};
using Handle = std::unique_ptr<_tag_korr_confbkp, HandleCloser>;

struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using List = std::unique_ptr<KLIBSZLIST, ListFree>;

inline List MakeList(const std::vector<std::string> &items) {
  KLIBSZLIST *list = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  for (const auto &item : items) {
    KLIBCSzListPush(&list, item.c_str());
  }
  return List(list);
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> Items(const KLIBSZLIST *list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    items.emplace_back(KLIBCSzListGet(list, i));
  }
  return items;
}

// The account tables of a store.
constexpr char kAccountSchema[] =
    "CREATE TABLE confbkp_user_tb (name TEXT, uid INTEGER, gid INTEGER, description TEXT, mail "
    "TEXT, passwd TEXT, LMPW TEXT, NTPW TEXT, disallowChPasswd INTEGER, expire INTEGER, authType "
    "INTEGER);"
    "CREATE TABLE confbkp_group_tb (name TEXT, gid INTEGER, description TEXT);"
    "CREATE TABLE confbkp_group_member_list_tb (group_name TEXT, member_name TEXT);";

// Bytes of a version-1 settings file: big-endian words, items and sections.
class V1Bytes {
 public:
  V1Bytes &Word(uint32_t value) {
    uint32_t be = htonl(value);
    bytes_.append(reinterpret_cast<const char *>(&be), 4);
    return *this;
  }
  V1Bytes &Raw(const std::string &text) {
    bytes_ += text;
    return *this;
  }
  // "KORR", category, option.
  V1Bytes &Header(uint32_t category = 1) { return Raw("KORR").Word(category).Word(0); }
  V1Bytes &Long(uint32_t value) { return Word(2).Word(4).Word(value); }
  // A string item of the bytes as given (add the zero byte to the text).
  V1Bytes &String(const std::string &text) {
    return Word(1).Word(static_cast<uint32_t>(text.size())).Raw(text);
  }
  // A section {command, version, length} around a body.
  V1Bytes &Section(uint32_t command, uint32_t version, const std::string &body) {
    return Word(command).Word(version).Word(static_cast<uint32_t>(body.size())).Raw(body);
  }
  const std::string &str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace confbkp_test

#endif  // KORR_WEBAPI_BACKUP_CONFBKP_TESTS_CONFBKP_TEST_UTIL_H
