// The other-accounts page of a target's privileges, type "all" near its end
// (offset 10,950, 50 rows), over 10,000 users and 1,000 groups of which
// 1,000 are privileged, beside its floor: the same two enumerations with a
// callback that keeps nothing. Target: the page at most 2 times its floor
// (the privileged ids are looked up in sets; only the page's rows are
// described). Runs inside a fresh appliance sandbox.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <list>
#include <string>

#include "bench_main.h"
#include "bkptask/bkptask.h"
#include "platform/account.h"
#include "repository/privileged_user_list.h"

namespace {

using KORR::Backup::UserInfo;

constexpr int kUsers = 10000;
constexpr int kGroups = 1000;
constexpr int kOffset = 10950;
constexpr int kLimit = 50;

bool Populate(std::list<UserInfo> &privileged) {
  {
    std::ofstream passwd("/etc/passwd");
    passwd << "root:x:0:0::/root:/bin/sh\n";
    for (int i = 0; i < kUsers; ++i)
      passwd << "user" << i << ":x:" << 2000 + i << ":100:User " << i << ":/:/bin/sh\n";
    std::ofstream group("/etc/group");
    group << "root:x:0:\n";
    for (int i = 0; i < kGroups; ++i)
      group << "group" << i << ":x:" << 20000 + i << ":\n";
    if (!passwd.good() || !group.good())
      return false;
  }
  // Every eleventh user and group (about 1,000 accounts).
  for (int i = 0; i < kUsers; i += 11)
    privileged.push_back({false, static_cast<uint32_t>(2000 + i), "", true});
  for (int i = 0; i < kGroups; i += 11)
    privileged.push_back({true, static_cast<uint32_t>(20000 + i), "", true});
  // Files as on a running unit: not changed in the last moments (lookups
  // do not reuse what they read of a file that may still be changing).
  const struct timeval an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  return utimes("/etc/passwd", an_hour_ago) == 0 && utimes("/etc/group", an_hour_ago) == 0;
}

std::list<UserInfo> *privileged_users = nullptr;

int Ignore(const void *, int, void *) {
  return 0;
}

void BM_BareEnumeration(benchmark::State &state) {
  for (auto _ : state) {
    int users = KLIBUserInfoEnumBySubstr(11, 0, kOffset, kLimit, "", 1,
                                         reinterpret_cast<KLIBUSERINFO_CB>(Ignore), nullptr);
    int groups = KLIBGroupInfoEnumBySubstr(11, 0, kOffset - kUsers, kLimit, "", 1,
                                           reinterpret_cast<KLIBGROUPINFO_CB>(Ignore), nullptr);
    if (users != kUsers || groups != kGroups)
      state.SkipWithError("short enumeration");
  }
}
BENCHMARK(BM_BareEnumeration)->Unit(benchmark::kMillisecond);

void BM_OtherAccountsPage(benchmark::State &state) {
  USER_LIST_PARAM param;
  param.authMask = 11;
  param.offset = kOffset;
  param.limit = kLimit;
  for (auto _ : state) {
    Json::Value reply(Json::objectValue);
    if (!GetNonPrivilegedUserList(*privileged_users, param, reply) ||
        reply["user"].size() != kLimit)
      state.SkipWithError("the page failed");
  }
}
BENCHMARK(BM_OtherAccountsPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  std::list<UserInfo> privileged;
  korr::testing::BenchStart start;
  start.populate = [&privileged]() -> std::string {
    if (!Populate(privileged))
      return "cannot write the account files";
    privileged_users = &privileged;
    return "";
  };
  return korr::testing::RunBenchmarks(argc, argv, start);
}
