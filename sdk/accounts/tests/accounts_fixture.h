// Fixture of the account tests: a fresh tree holding a small set of account
// files, and helpers to look inside the cache databases.
#ifndef KORR_SDK_ACCOUNTS_TESTS_ACCOUNTS_FIXTURE_H
#define KORR_SDK_ACCOUNTS_TESTS_ACCOUNTS_FIXTURE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/bdb.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace korr::accounts_tests {

using korr::testing::WriteFile;

// Five accounts: a system account, one whose comment field holds a semicolon and a comma, a
// capitalised name with an empty comment field, and two service accounts with non-login shells.
// The other tables below refer to these names.
inline constexpr char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1026:100:Alice;,Smith:/var/services/homes/alice:/bin/sh\n"
    "Bob:x:1027:100::/home/bob:/bin/false\n"
    "guest:x:21:21:Guest:/nonexistent:/sbin/nologin\n"
    "ftp:x:1030:21:FTP user:/srv/ftp:/sbin/nologin\n";
// Shadow entries in the same order as kPasswd. Only the capitalised account has non-default aging
// fields and a set expiry field.
inline constexpr char kShadow[] =
    "root:$6$roothash:19000:0:99999:7:::\n"
    "alice:$6$alicehash:19000:0:99999:7:::\n"
    "Bob:$6$bobhash:19000:5:5:7::20000:\n"
    "guest:*:19000:0:99999:7:::\n"
    "ftp:*:19000:0:99999:7:::\n";
// A header line, then one record keyed by an account name from kPasswd.
inline constexpr char kKorrUser[] =
    "#$_@UID__INDEX@_$1500$\n"
    "alice:0:extra-alice\n";
// Group 100 lists two members, and both also have gid 100 as their primary group in kPasswd.
inline constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:alice,Bob\n";

// SandboxTest gives each test a fresh tree, and SetUp writes every account file into it before the
// test body runs.
class AccountsTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Speeds up the platform clock for timing-based code. TearDown restores the scale to 1.0 so
    // later tests in the process run at normal speed.
    korr::platform::SetTimeScale(0.01);
    WriteFile("/etc/passwd", kPasswd);
    // Shadow and smbpasswd get mode 0600; the other files get WriteFile's default mode.
    WriteFile("/etc/shadow", kShadow, 0600);
    WriteFile("/etc/korruser.conf", kKorrUser);
    WriteFile("/etc/group", kGroup);
    WriteFile("/etc/group_desc", "users:x:Everyone\n");
    WriteFile("/usr/korr/etc/private/smbpasswd",
              "alice:1026:AAD3B435B51404EE:8846F7EAEE8FB117:[U          ]:LCT-5F000000:\n", 0600);
    WriteFile("/etc/korrinfo.conf", "hostname=\"kxm\"\n");
    WriteFile("/etc/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n");
  }
  void TearDown() override {
    // Closes any file locks the code under test left open, so the next test starts with none held.
    KLIBCFileLockCloseAll();
    korr::platform::SetTimeScale(1.0);
  }
};

// Sets a file's modification time (seconds since 1970).
inline void SetMtime(const std::string &path, time_t seconds) {
  // utimes takes the access time and the modification time. Both get the same value, with zero
  // microseconds.
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  // In a void helper an ASSERT failure returns only from the helper, so a caller must wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Uses lstat, so a symlink's own inode is returned rather than its target's. Returns 0 when the
// path is missing, which lets tests tell whether a file was replaced.
inline ino_t Inode(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A value of a cache database as text ("" when absent).
inline std::string DbValue(const char *file, const std::string &key_with_nul) {
  // Opening read-only never creates the database; a missing or unopenable file gives "".
  KLIBCBDB *db = KLIBCBdbOpen(file, O_RDONLY, 0);
  if (db == nullptr)
    return "";
  char *value = nullptr;
  int size = 0;
  std::string text;
  // The key length passed includes the trailing NUL, so keys must come from Key(). An absent key
  // leaves text empty, so "" means either absent or an empty stored value.
  if (KLIBCBdbGet(db, key_with_nul.data(), static_cast<int>(key_with_nul.size()), &value, &size) ==
      0)
    text.assign(value, static_cast<size_t>(size));
  // Runs whether or not the get succeeded, before the handle is closed.
  KLIBCBdbFree(value);
  KLIBCBdbClose(db);
  return text;
}

// Counts the terminating NUL in the key, e.g. "root" gives a 5-byte string.
inline std::string Key(const char *text) {
  return std::string(text, strlen(text) + 1);
}

// Reads a value as a native-endian 4-byte integer.
inline int32_t DbInt(const char *file, const std::string &key_with_nul) {
  std::string value = DbValue(file, key_with_nul);
  // The sentinel is returned when the key is absent or the value is not exactly 4 bytes; for
  // example, a 3-byte value also yields -12345.
  int32_t number = -12345;
  if (value.size() == sizeof(number))
    memcpy(&number, value.data(), sizeof(number));
  return number;
}

}  // namespace korr::accounts_tests

#endif  // KORR_SDK_ACCOUNTS_TESTS_ACCOUNTS_FIXTURE_H
