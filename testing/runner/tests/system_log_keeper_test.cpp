// The runner's keeper of the system log: every line names the sender the
// kernel saw, so a record that another user wrote to look like the
// system's own is told from it; records end where their senders end them.
#include "runner/system_log_keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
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
    keeper_ = std::make_unique<SystemLogKeeper>(sock_, log_);
  }
  void TearDown() override {
    keeper_.reset();
    close(sock_);
    close(log_);
    SandboxTest::TearDown();
  }

  // Sends `bytes` on one connection to the keeper's socket from a child
  // process running as `uid`, and keeps them: the child's pid.
  pid_t SendAs(uid_t uid, const std::string &bytes) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
      if (out < 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
          connect(out, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          send(out, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        _exit(1);
      _exit(0);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(keeper_->KeepPending(false));
    return pid;
  }

  int sock_ = -1;
  int log_ = -1;
  std::unique_ptr<SystemLogKeeper> keeper_;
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

// Records end with a NUL byte (syslog(3) over a stream ends each so, the
// event log pads its fixed-size records with them) or with the connection;
// one longer than a line is cut.
TEST_F(SystemLogKeeperTest, RecordsOfAConnection) {
  std::string padded = "<14>2024-01-02T03:04:05 Backup SYSTEM:\tdone";
  padded.resize(1024, '\0');
  const std::string longest(SystemLogKeeper::kRecordSize, 'a');
  const pid_t sender = SendAs(0, std::string("<13>one\0<13>two\0", 16) + padded + longest + "b");
  const std::string mark = "[pid=" + std::to_string(sender) + " uid=0] ";
  EXPECT_EQ(ReadFile(kLog), mark + "one\n" + mark + "two\n" + mark +
                                "2024-01-02T03:04:05 Backup SYSTEM:\tdone\n" + mark + longest +
                                "\n" + mark + "b\n");
}

TEST_F(SystemLogKeeperTest, LineOfARecord) {
  EXPECT_EQ(SystemLogLine("<3>a\tb\x7f", nullptr), "[pid=? uid=?] a\tb#177\n");
  struct ucred sender {
    42, 1000, 100
  };
  EXPECT_EQ(SystemLogLine("plain", &sender), "[pid=42 uid=1000] plain\n");
}

// Characters some readers end a line at are escaped byte by byte; other text,
// UTF-8 or not, is kept as it came.
TEST(SystemLogLineTest, LineBreakingCharactersAreEscaped) {
  const struct {
    std::string_view record;
    std::string_view kept;
  } cases[] = {
      {"a\xc2\x85"
       "b",
       "a#302#205b"},                                                // next line (C1)
      {"\xc2\x80\xc2\x9f", "#302#200#302#237"},                      // the C1 range's ends
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a#342#200#250z#342#200#251"},  // line, paragraph
      {"a\x85z\x9f", "a#205z#237"},                                  // raw C1 bytes, no UTF-8
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa7\xe2\x80\xaa\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa7\xe2\x80\xaa\xf0\x9f\x98\x80"},
      {"\xe2\x80", "\xe2#200"},  // a cut sequence: its stray byte is a raw C1 byte
      {"\xa0\xff", "\xa0\xff"},  // Latin-1 text beyond the C1 range
      {std::string_view("a\0z", 3), "a#000z"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SystemLogLine(c.record, nullptr), "[pid=? uid=?] " + std::string(c.kept) + "\n")
        << c.record;
  }
}

}  // namespace
}  // namespace korr::testing
