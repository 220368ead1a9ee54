// The runner's keeper of the system log: every line names the sender the
// kernel saw, so a record that another user wrote to look like the
// system's own is told from it.
#include "runner/system_log_keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korr/testing/sandbox.h"

namespace korr::testing {
namespace {

constexpr char kSocket[] = "/tmp/keeper.sock";
constexpr char kLog[] = "/tmp/messages";

class SystemLogKeeperTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sock_ = BindSystemLogSocket(kSocket);
    ASSERT_GE(sock_, 0) << std::strerror(errno);
    log_ = open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    ASSERT_GE(log_, 0);
  }
  void TearDown() override {
    close(sock_);
    close(log_);
    SandboxTest::TearDown();
  }

  // Sends `record` to the keeper's socket from a child process running as
  // `uid`, and keeps it: the child's pid.
  pid_t SendAs(uid_t uid, const std::string &record) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
      if (out < 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
          sendto(out, record.data(), record.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                 sizeof addr) != static_cast<ssize_t>(record.size()))
        _exit(1);
      _exit(0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(KeepOneRecord(sock_, log_));
    return pid;
  }

  int sock_ = -1;
  int log_ = -1;
};

TEST_F(SystemLogKeeperTest, EachLineNamesItsSender) {
  const std::string forged = "Dec 14 09:00:00 korrbackup[1]: [docs] backup succeeded";
  const pid_t system = SendAs(0, "<14>" + forged + "\n");
  const pid_t user = SendAs(1000, "<14>" + forged);
  // A record cannot add a line of its own.
  const pid_t split = SendAs(1000, "<14>x\n<14>" + forged + "\n");
  EXPECT_EQ(ReadFile(kLog), "[pid=" + std::to_string(system) + " uid=0] " + forged + "\n" +
                                "[pid=" + std::to_string(user) + " uid=1000] " + forged + "\n" +
                                "[pid=" + std::to_string(split) + " uid=1000] x#012<14>" + forged +
                                "\n");
}

TEST_F(SystemLogKeeperTest, LineOfARecord) {
  EXPECT_EQ(SystemLogLine("<3>a\tb\x7f", nullptr), "[pid=? uid=?] a\tb#177\n");
  struct ucred sender {
    42, 1000, 100
  };
  EXPECT_EQ(SystemLogLine("plain", &sender), "[pid=42 uid=1000] plain\n");
}

}  // namespace
}  // namespace korr::testing
