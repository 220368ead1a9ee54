// The share file index: capability tests, the index database and queue
// paths, switching a share's index on and off, and the daemon's socket.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"
#include "file_index_internal.h"
#include "internal/argument_check.h"
#include "internal/boundary.h"
#include "korr/eadir.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/fileindex.h"
#include "korr/share.h"
#include "korr/sysinfo.h"
#include "share_internal.h"

namespace {

using korr::accounts::SharePtr;

#define LOG(...) syslog(LOG_ERR, __VA_ARGS__)
// Expands to the file and line arguments that fill the "%s:%d" at the start of each LOG format.
#define HERE KLIBC_SOURCE_FILE, __LINE__
#define CHECK_ARGUMENT(condition) \
  KLIBC_CHECK_ARGUMENT_AS(#condition, condition, KLIBC_ERR_BAD_PARAMETERS, -1)

constexpr int kPathSize = 4096;

// The enum order indexes kCapabilityKeys and g_capabilities; kCount sizes both arrays, so a new
// capability needs an entry in each.
enum Capability { kPhoto, kMediaService, kReelMarsh, kPhotoPersonal, kFileIndex, kCount };
constexpr const char *kCapabilityKeys[kCount] = {"supportphoto", "supportmediaservice",
                                                 "supportreelmarsh", "supportphotopersonal",
                                                 "supportfileindex"};
// -1 means not yet asked; 0 or 1 is the cached answer until ResetIndexCapabilities.
std::atomic<int> g_capabilities[kCount] = {-1, -1, -1, -1, -1};

bool Supports(Capability capability) {
  int answer = g_capabilities[capability].load();
  if (answer < 0) {
    // Any answer other than 1 from KLIBCSupportGet, error results included, is cached as 0.
    answer = KLIBCSupportGet(kCapabilityKeys[capability]) == 1 ? 1 : 0;
    g_capabilities[capability].store(answer);
  }
  return answer == 1;
}

bool PathOf(const char *share_path, const char *name, std::string *out) {
  char buffer[kPathSize];
  // Asks for `name` inside the share's attribute folder; on failure, the error code is whatever
  // KORREAPathGet left.
  if (KORREAPathGet(0, share_path, name, buffer, sizeof buffer, KORR_EA_KIND_XADIR) != 0) {
    return false;
  }
  *out = buffer;
  return true;
}

int CopyPath(const std::string &path, char *out, int size) {
  // The size must cover the terminating NUL: a 10-character path needs size 11 or more. The return
  // value is the length without the NUL.
  if (path.size() + 1 > static_cast<size_t>(size)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return -1;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

// The share's attribute-folder file `file_name`, written to out.
int ShareFilePath(const char *name, const char *file_name, char *out, int size) {
  char share_path[kPathSize];
  if (KORRSharePathGet(name, share_path, sizeof share_path) != 0) {
    return -1;
  }
  std::string path;
  if (!PathOf(share_path, file_name, &path)) {
    return -1;
  }
  return CopyPath(path, out, size);
}

// Runs sqlite3 on the database with the schema file as its standard input;
// true when it exited with 0.
bool RunSchema(const std::string &db_path) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return false;
  }
  // sqlite3 reads the schema from standard input; its output and errors are discarded.
  posix_spawn_file_actions_addopen(&actions, 0, KORR_FINDEX_SCHEMA, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = KORR_FINDEX_SQLITE;
  std::string database = db_path;
  // posix_spawn takes non-const argv strings, so writable copies are passed.
  char *argv[] = {program.data(), database.data(), nullptr};
  // The child gets this fixed PATH and nothing from the caller's environment.
  char path_env[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  char *envp[] = {path_env, nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, KORR_FINDEX_SQLITE, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  // Only EINTR retries the wait; any other error reports failure even though the child may still
  // run.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  // Death by a signal or any non-zero exit counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RemoveDatabase(const std::string &db_path) {
  unlink(db_path.c_str());
  unlink((db_path + "-journal").c_str());
}

// Order: remove the old database, make sure the folder is a real directory, create an empty 0600
// file, fill it through sqlite3, then queue a reindex and tell the daemon.
int EnableIndex(const KORRSHARE &share) {
  std::string db_path;
  if (!korr::accounts::FIndexDbPathOf(share.szPath, &db_path)) {
    return -1;
  }
  // Clears the way for the O_EXCL open below; a missing file is not an error.
  unlink(db_path.c_str());
  size_t slash = db_path.rfind('/');
  if (slash == std::string::npos) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::string folder = db_path.substr(0, slash);
  struct stat status;
  // lstat does not follow links, so a symlink in place of the folder fails S_ISDIR and is removed
  // rather than used.
  if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    // Whatever is in the way (a file, a link) goes; never followed.
    unlink(folder.c_str());
    if (KORREAMkdir(1, folder.c_str()) != 0) {
      return -1;
    }
  }
  // Made here, readable by root alone, before sqlite3 fills it.
  int fd = open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // The file only has to exist with its owner and mode; sqlite3 opens it again by path.
  close(fd);
  if (!RunSchema(db_path)) {
    LOG("%s:%d Failed to create the index database [%s]", HERE, db_path.c_str());
    RemoveDatabase(db_path);
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  // The reindex record lets the daemon fill the new, empty database. Neither this result nor the
  // notify result is checked.
  KORRIndexFIndexAdd(share.szPath, nullptr, KORR_FINDEX_OP_REINDEX);
  KORRIndexFIndexNotify(share.szName, KORR_FINDEX_CMD_CREATED);
  return 0;
}

int DisableIndex(const KORRSHARE &share) {
  // The daemon is told before the files go. The result is ignored, so removal goes ahead even when
  // no daemon answers.
  KORRIndexFIndexNotify(share.szName, KORR_FINDEX_CMD_REMOVED);
  std::string db_path;
  if (!korr::accounts::FIndexDbPathOf(share.szPath, &db_path)) {
    return -1;
  }
  std::string queue_path;
  if (!PathOf(share.szPath, KORR_FINDEX_QUEUE_NAME, &queue_path)) {
    return -1;
  }
  // rm results are ignored; once both paths resolve, the function returns 0.
  for (const std::string &path : {db_path, db_path + "-journal", queue_path, queue_path + ".tmp"}) {
    KLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr);
  }
  return 0;
}

bool HasPrefix(const char *text, const char *prefix) {
  // Compares only the prefix's length, so "/volumeUSB1/x" matches "/volumeUSB".
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

namespace korr::accounts {

bool FIndexDbPathOf(const char *share_path, std::string *db_path) {
  return PathOf(share_path, KORR_FINDEX_DB_NAME, db_path);
}

void ResetIndexCapabilities() {
  for (auto &answer : g_capabilities) {
    answer.store(-1);
  }
}

}  // namespace korr::accounts

extern "C" int KORRIndexFIndexIsSupported(void) {
  return Supports(kFileIndex) ? 1 : 0;
}

extern "C" int KORRIndexMediaSupported(void) {
  // Short-circuit: once one capability answers yes, the later ones are neither queried nor cached
  // by this call.
  return Supports(kPhoto) || Supports(kMediaService) || Supports(kReelMarsh) ||
                 Supports(kPhotoPersonal)
             ? 1
             : 0;
}

extern "C" int KORRShareFIndexDBPathGet(const char *szName, char *szOutDBPath, int cbOutLen) {
  CHECK_ARGUMENT(((void *)0) != szName);
  CHECK_ARGUMENT(((void *)0) != szOutDBPath);
  CHECK_ARGUMENT(cbOutLen > 0);
  return korr::io::AtBoundary(
      -1, [&] { return ShareFilePath(szName, KORR_FINDEX_DB_NAME, szOutDBPath, cbOutLen); });
}

extern "C" int KORRShareFIndexQueuePathGet(const char *szName, char *szOutQuenePath, int cbOutLen) {
  CHECK_ARGUMENT(((void *)0) != szName);
  CHECK_ARGUMENT(((void *)0) != szOutQuenePath);
  CHECK_ARGUMENT(cbOutLen > 0);
  return korr::io::AtBoundary(
      -1, [&] { return ShareFilePath(szName, KORR_FINDEX_QUEUE_NAME, szOutQuenePath, cbOutLen); });
}

// Any op other than KORR_FINDEX_ENABLE disables the index.
extern "C" int KORRShareFIndexSet(int op, const char *szShare) {
  const char *szName = szShare;
  CHECK_ARGUMENT(((void *)0) != szName);
  if (!Supports(kFileIndex)) {
    KLIBC_ERR(KLIBC_ERR_INDEX_REQUEST);
    return -1;
  }
  return korr::io::AtBoundary(-1, [&] {
    KORRSHARE *share = nullptr;
    if (KORRShareGet(szShare, &share) != 0) {
      return -1;
    }
    SharePtr owner(share);
    // Shares under these two prefixes are refused with -1, and no error code is set here.
    if (HasPrefix(share->szPath, "/volumeUSB") || HasPrefix(share->szPath, "/volumeSATA")) {
      return -1;
    }
    return op == KORR_FINDEX_ENABLE ? EnableIndex(*share) : DisableIndex(*share);
  });
}

// Protocol: a KORR_FINDEX_MESSAGE_SIZE-byte message with a native-order 32-bit command in the
// first 4 bytes and the share name after it, answered by one 32-bit reply where a negative value
// means failure.
extern "C" int KORRIndexFIndexNotify(const char *szShare, int command) {
  if (!Supports(kFileIndex)) {
    KLIBC_ERR(KLIBC_ERR_INDEX_REQUEST);
    return -1;
  }
  // Names of KORR_FINDEX_NAME_SIZE bytes or more are refused before any connection is made.
  if (szShare == nullptr || std::strlen(szShare) >= KORR_FINDEX_NAME_SIZE) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  auto fd = korr::io::MakeFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (*fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, KORR_FINDEX_SOCKET);
  if (connect(*fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  // Only the daemon, running as root, hears about indexes.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  // SO_PEERCRED reports the listening process's credentials, taken when it connected; anything but
  // uid 0 stops the message from being sent.
  if (getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != 0) {
    LOG("%s:%d The listener on %s is not root's", HERE, KORR_FINDEX_SOCKET);
    KLIBC_ERR(KLIBC_ERR_NO_PRIVILEGE);
    return -1;
  }
  // Zero-filled, so the bytes after a shorter name stay 0.
  unsigned char message[KORR_FINDEX_MESSAGE_SIZE] = {};
  int32_t command32 = command;
  std::memcpy(message, &command32, sizeof command32);
  std::memcpy(message + 4, szShare, std::strlen(szShare));
  // TransferAll repeats send until all bytes are out. MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE.
  if (!korr::io::TransferAll(sizeof message, EIO, [&](size_t done, size_t left) {
        return send(*fd, message + done, left, MSG_NOSIGNAL);
      })) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  int32_t reply = 0;
  auto *reply_bytes = reinterpret_cast<unsigned char *>(&reply);
  // Exactly 4 reply bytes must arrive; a short reply is a read failure.
  if (!korr::io::TransferAll(sizeof reply, EIO, [&](size_t done, size_t left) {
        return recv(*fd, reply_bytes + done, left, 0);
      })) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  if (reply < 0) {
    KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
    return -1;
  }
  return 0;
}

extern "C" int KORRIndexFIndexIsSpaceEnough(const char *szSharePath) {
  if (szSharePath == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::io::AtBoundary(-1, [&] {
    std::string db_path;
    if (!korr::accounts::FIndexDbPathOf(szSharePath, &db_path)) {
      return -1;
    }
    char volume[kPathSize];
    // The volume is taken from the database path, where the index will grow.
    if (KORRShareVolPathGet(db_path.c_str(), volume, sizeof volume) != 0) {
      KLIBC_ERR(KLIBC_ERR_VOLUME_UNAVAILABLE);
      return -1;
    }
    struct statfs status;
    if (statfs(volume, &status) != 0) {
      LOG("%s:%d statfs(%s) fail %m", HERE, volume);
      KLIBC_ERR(KLIBC_ERR_SYSCALL_FAILED);
      return -1;
    }
    // f_bavail counts blocks free to unprivileged users. The 64-bit product avoids overflow: 2560
    // free blocks of 4096 bytes give 10,485,760, which is above 0x9FFFFF, so the result is 1.
    uint64_t available = static_cast<uint64_t>(status.f_bavail) * status.f_bsize;
    return available > 0x9FFFFF ? 1 : 0;
  });
}

extern "C" int KORRShareIsFIndexEnabledForPath(const char *szPath) {
  KORRSHARE *share = nullptr;
  // Returns 0, not an error, for a null path or a path that matches no share.
  if (szPath == nullptr || KORRShareGetByAttrStr(szPath, KORR_SHARE_ATTR_PATH, &share) != 0) {
    return 0;
  }
  SharePtr owner(share);
  return (share->status & KORR_SHARE_FILEINDEX) ? 1 : 0;
}
