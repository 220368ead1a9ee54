// Helpers of the file-index and share-update tests: a tmpfs volume, shares
// stored in the share database, the capability keys, and the file-index
// daemon's socket served by a thread of the test.
#ifndef KORR_SDK_ACCOUNTS_TESTS_FILE_INDEX_FIXTURE_H
#define KORR_SDK_ACCOUNTS_TESTS_FILE_INDEX_FIXTURE_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../storage/tests/mount_fixture.h"
#include "../file_index_internal.h"
#include "korr/fileindex.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "korr/testing/sandbox.h"
#include "share_fixture.h"

namespace {

using korr::accounts::ResetIndexCapabilities;
using korr::accounts::testing::DbPtr;
using korr::accounts::testing::ShareSpec;

// Serves "/tmp/fileindexd.sck": records each message's command and share
// name and answers `reply`.
class IndexDaemon {
 public:
  // Any socket file left by an earlier run is removed first, since bind on an existing path fails.
  // The socket is already listening before the serving thread starts, so a client that connects
  // early waits in the backlog of 8 instead of being refused.
  explicit IndexDaemon(int32_t reply = 0) : reply_(reply) {
    unlink(KORR_FINDEX_SOCKET);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, KORR_FINDEX_SOCKET);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listen_fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the accept blocked in Serve return an error on Linux,
  // so Serve returns and the join ends. The descriptor is closed only after the join, so the
  // thread never accepts on a closed or reused number.
  ~IndexDaemon() {
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    unlink(KORR_FINDEX_SOCKET);
  }
  IndexDaemon(const IndexDaemon &) = delete;
  IndexDaemon &operator=(const IndexDaemon &) = delete;

  // Copies are taken under the lock because the serving thread may still be appending while the
  // test reads.
  std::vector<std::pair<int, std::string>> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  // Each connection carries one message. Serve reads until the fixed message size has arrived or
  // the peer stops, takes the first four bytes as the command and the bytes from offset 4 up to
  // the first NUL as the share name, then writes the four-byte reply and closes. The 16 extra
  // zeroed bytes keep the name terminated even when a full-size message arrives.
  void Serve() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      char message[KORR_FINDEX_MESSAGE_SIZE + 16] = {};
      size_t got = 0;
      while (got < KORR_FINDEX_MESSAGE_SIZE) {
        ssize_t n = read(fd, message + got, sizeof message - got);
        if (n <= 0) {
          break;
        }
        got += static_cast<size_t>(n);
      }
      int32_t command = 0;
      std::memcpy(&command, message, sizeof command);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(command, std::string(message + 4));
        // The byte count lets a test check that the whole fixed-size message was sent, not just
        // the name.
        sizes_.push_back(got);
      }
      write(fd, &reply_, sizeof reply_);
      close(fd);
    }
  }

  int32_t reply_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
  std::vector<size_t> sizes_;
};

class FileIndexTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    MountTmpfs("/volume1", "size=64m");
    korr::testing::MakeDirs("/usr/korr/etc");
    korr::testing::WriteFile(KORR_INFO_DEFAULTS_FILE, "supportfileindex=\"yes\"\n");
    // Capabilities are cached per process, so they are reset after the defaults file is written
    // and again in TearDown. This keeps one test's answer from reaching the next.
    ResetIndexCapabilities();
  }
  void TearDown() override {
    ResetIndexCapabilities();
    MountTest::TearDown();
  }

  void AddShare(const ShareSpec &spec) {
    korr::testing::MakeDirs(spec.path);
    DbPtr db(KORRShareDBOpen());
    ASSERT_TRUE(db);
    KORRSHARE share = spec.Template();
    ASSERT_EQ(KORRShareDBSet(db.get(), nullptr, &share), 0) << spec.name;
  }

  // The path is built from the share path's parent and last part: "/volume1/docs" gives
  // "/volume1/@xaDir/docs/" followed by the queue name. A missing queue reads as an empty string.
  static std::string Queue(const std::string &share_path) {
    std::string folder = share_path.substr(0, share_path.rfind('/'));
    std::string name = share_path.substr(share_path.rfind('/') + 1);
    std::string path = folder + "/@xaDir/" + name + "/" + KORR_FINDEX_QUEUE_NAME;
    return korr::testing::PathExists(path) ? korr::testing::ReadFile(path) : std::string();
  }
};

}  // namespace

#endif  // KORR_SDK_ACCOUNTS_TESTS_FILE_INDEX_FIXTURE_H
