// What the fake-program recorder and the test side share: where a fake's
// state lives and how one call is written to its call log.
//
// State folder of the fake at PATH: "/run/korr-fake/" + hex(PATH), holding
//   exit      the exit code (text)
//   signal    a signal to die by instead, 0 for none (text)
//   stdout    bytes to print on standard output
//   stderr    bytes to print on standard error
//   env       names of environment variables to record, one a line
//   calls     the call log, appended under flock
//   rules     answers chosen by argument: the rule count, then per rule the
//             count and texts of the arguments it needs, the exit code, the
//             number of uses (0 = any) and the output text; a needed text
//             that begins with kFakeEnvRule is "NAME=VALUE", met when the
//             environment holds that variable with exactly that value
//   used      how often each rule has answered, one count a line
//   write_path    argument indexes, one a line, whose joined texts name a
//                 file each run writes first (empty: none)
//   write_content what that file gets
// A call is: "call\n", the argument count, each argument, the stdin bytes,
// the count of recorded variables and each name and value; every string is
// written as "<length>\n<bytes>\n", every count as "<n>\n".
#ifndef KORR_TESTING_FAKE_PROTOCOL_H
#define KORR_TESTING_FAKE_PROTOCOL_H

#include <string>

namespace korr::testing {

inline constexpr const char *kFakeEnvRule = "\x01env:";

inline std::string FakeStateDir(const std::string &path) {
  static const char kHex[] = "0123456789abcdef";
  std::string dir = "/run/korr-fake/";
  for (unsigned char c : path) {
    dir += kHex[c >> 4];
    dir += kHex[c & 0xf];
  }
  return dir;
}

}  // namespace korr::testing

#endif  // KORR_TESTING_FAKE_PROTOCOL_H
