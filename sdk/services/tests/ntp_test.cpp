// "/etc/ntp.conf" from the NTP settings, and its single-line editor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/filelock.h"
#include "korr/testing/sandbox.h"
#include "korr/timezone.h"
#include "platform/clock.h"

namespace {

using korr::testing::HoldingProcess;
using korr::testing::ListDir;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::WriteFile;

// Runs the platform clock at a scale of 0.01 during each test and restores 1.0 afterwards, so
// waits inside the calls stay short.
class NtpTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    korr::platform::SetTimeScale(0.01);
  }
  void TearDown() override { korr::platform::SetTimeScale(1.0); }
};

// Builds a settings record from the client flag, the server and the serve flag. The backup server
// is the same in every record, which is why every case expects it in /etc/korrinfo.conf.
KORR_NTP_CONF Ntp(int client, const char *server, int serve) {
  KORR_NTP_CONF conf{};
  conf.clientEnabled = client;
  std::strcpy(conf.szServer, server);
  std::strcpy(conf.szServerBackup, "backup.example.net");
  conf.serverEnabled = serve;
  return conf;
}

// The two include lines that close every generated /etc/ntp.conf.
const std::string kTail =
    "includefile /usr/share/ntp/ntp-common.conf\nincludefile /etc/ntp.conf.user\n";

// A server of "pool.ntp.org", or that name with a suffix, becomes the pool include line; the
// shorter "pool.ntp.or" becomes a server line. With the client off, the fixed fallback server is
// used whatever the server is. The serve flag chooses between the serveron and serveroff restrict
// files.
TEST_F(NtpTest, ConfigurationLineTable) {
  struct Case {
    KORR_NTP_CONF conf;
    std::string text;
  } cases[] = {
      {Ntp(1, "pool.ntp.org", 0),
       "includefile /usr/share/ntp/pool.ntp.org.conf\n"
       "includefile /usr/share/ntp/ntp-restrict-serveroff.conf\n"},
      {Ntp(1, "pool.ntp.org.example", 1),
       "includefile /usr/share/ntp/pool.ntp.org.conf\n"
       "includefile /usr/share/ntp/ntp-restrict-serveron.conf\n"},
      {Ntp(1, "time.example.com", 1),
       "server time.example.com minpoll 6 maxpoll 10 iburst prefer\n"
       "includefile /usr/share/ntp/ntp-restrict-serveron.conf\n"},
      {Ntp(1, "pool.ntp.or", 0),
       "server pool.ntp.or minpoll 6 maxpoll 10 iburst prefer\n"
       "includefile /usr/share/ntp/ntp-restrict-serveroff.conf\n"},
      {Ntp(0, "pool.ntp.org", 1),
       "server 127.127.1.0 minpoll 6 maxpoll 10 iburst prefer\n"
       "includefile /usr/share/ntp/ntp-restrict-serveron.conf\n"},
      {Ntp(0, "", 0),
       "server 127.127.1.0 minpoll 6 maxpoll 10 iburst prefer\n"
       "includefile /usr/share/ntp/ntp-restrict-serveroff.conf\n"},
  };
  // Each case also rewrites /etc/korrinfo.conf to hold just the two quoted server keys.
  for (const Case &c : cases) {
    ASSERT_EQ(KORRNtpSetConfig(&c.conf), 0) << c.conf.szServer;
    EXPECT_EQ(ReadFile("/etc/ntp.conf"), c.text + kTail) << c.conf.szServer;
    EXPECT_EQ(ReadFile("/etc/korrinfo.conf"),
              std::string("ntpdate_server=\"") + c.conf.szServer +
                  "\"\nntpdate_server_backup=\"backup.example.net\"\n");
  }
  // NULL: everything off and empty.
  ASSERT_EQ(KORRNtpSetConfig(nullptr), 0);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"),
            "server 127.127.1.0 minpoll 6 maxpoll 10 iburst prefer\n"
            "includefile /usr/share/ntp/ntp-restrict-serveroff.conf\n" +
                kTail);
  EXPECT_EQ(ReadFile("/etc/korrinfo.conf"), "ntpdate_server=\"\"\nntpdate_server_backup=\"\"\n");
}

// The file is replaced rather than rewritten in place. A descriptor opened before the call still
// reads the old 18 bytes, and the new file has mode 0644 although the old one had 0600. No
// "ntp.conf." temporary is left in /etc.
TEST_F(NtpTest, ConfigurationIsReplacedNeverTruncated) {
  WriteFile("/etc/ntp.conf", "old configuration\n", 0600);
  int reader = open("/etc/ntp.conf", O_RDONLY);
  ASSERT_GE(reader, 0);
  KORR_NTP_CONF conf = Ntp(1, "time.example.com", 0);
  ASSERT_EQ(KORRNtpSetConfig(&conf), 0);
  // A reader that had the file open still reads the whole old one.
  char old[64] = {};
  EXPECT_EQ(read(reader, old, sizeof(old) - 1), 18);
  EXPECT_STREQ(old, "old configuration\n");
  close(reader);
  struct stat status {};
  ASSERT_EQ(stat("/etc/ntp.conf", &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  for (const std::string &name : ListDir("/etc"))
    EXPECT_FALSE(name.starts_with("ntp.conf.")) << name;
}

// A line break in either server is refused with -1, and a shared hold of the korrinfo lock by
// another process gives -4. In every case neither file is written.
TEST_F(NtpTest, LineBreaksAndAHeldLockWriteNothing) {
  WriteFile("/etc/ntp.conf", "old configuration\n");
  KORR_NTP_CONF conf = Ntp(1, "a.example\nrestrict default", 0);
  EXPECT_EQ(KORRNtpSetConfig(&conf), -1);
  conf = Ntp(1, "time.example.com", 0);
  std::strcpy(conf.szServerBackup, "b\nc");
  EXPECT_EQ(KORRNtpSetConfig(&conf), -1);
  {
    HoldingProcess holder(
        [] { return KLIBCFileLock(KLIBC_LOCK_KORRINFO | KLIBC_LOCK_SHARED, 0) == 0; });
    ASSERT_TRUE(holder.holding());
    conf = Ntp(1, "time.example.com", 0);
    EXPECT_EQ(KORRNtpSetConfig(&conf), -4);
  }
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "old configuration\n");
  EXPECT_FALSE(PathExists("/etc/korrinfo.conf"));

  // The servers cannot be stored: the daemon's file stays as it was.
  korr::testing::MakeDirs("/etc/korrinfo.conf");
  EXPECT_EQ(KORRNtpSetConfig(&conf), -1);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "old configuration\n");
}

// KORRTimeUpdateConf replaces the line that starts with the key, appends the line when the key is
// absent, and removes the line when the value is NULL.
TEST_F(NtpTest, SingleLineEditor) {
  WriteFile("/etc/ntp.conf", "server 127.127.1.0\ndriftfile /var/lib/ntp/drift\n");
  ASSERT_EQ(KORRTimeUpdateConf("driftfile", "driftfile /tmp/drift"), 0);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "server 127.127.1.0\ndriftfile /tmp/drift\n");
  ASSERT_EQ(KORRTimeUpdateConf("tinker", "tinker panic 0"), 0);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"),
            "server 127.127.1.0\ndriftfile /tmp/drift\ntinker panic 0\n");
  ASSERT_EQ(KORRTimeUpdateConf("driftfile", nullptr), 0);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "server 127.127.1.0\ntinker panic 0\n");
  // A value with a line break, or a NULL key, is refused with -1, and the file stays unchanged.
  EXPECT_EQ(KORRTimeUpdateConf("tinker", "tinker panic 0\nrestrict default"), -1);
  EXPECT_EQ(KORRTimeUpdateConf(nullptr, "x"), -1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
  EXPECT_EQ(ReadFile("/etc/ntp.conf"), "server 127.127.1.0\ntinker panic 0\n");
  // With no /etc/ntp.conf to edit, the call fails.
  unlink("/etc/ntp.conf");
  EXPECT_EQ(KORRTimeUpdateConf("tinker", "tinker panic 0"), -1);
}

}  // namespace
