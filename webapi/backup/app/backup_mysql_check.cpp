// The database administrator password: tested with the package's client
// and kept scrambled in "/etc/mysql.pass" (mode 0600 before it holds
// anything); and the health of the volume the database service lives on.
//
// The client runs from an argument vector, not a shell, and gets the
// password in its own environment only: this process's environment never
// holds it, so later children do not inherit it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_bkp.h"
#include "klib_util.h"
#include "korr/conffile.h"
#include "korr/encoding.h"
#include "korr/error.h"
#include "korr/volumetab.h"
#include "platform/netbkp.h"

extern char **environ;

namespace {

constexpr const char *kSource = "backup_mysql_check";
constexpr const char *kClient = "/var/packages/MariaDB/target/usr/bin/mysql";
constexpr int kPasswordMax = 768;
// The database service's number in the service registry.
constexpr int kMysqlService = 7;

// The client's wait status for "mysql mysql" with the password in its
// environment; -1 when it could not be started or waited for.
int ClientRun(const char *szPassword) {
  std::string entry = std::string("MYSQL_PWD=") + szPassword;
  std::vector<char *> env;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (strncmp(*e, "MYSQL_PWD=", 10) != 0)
      env.push_back(*e);
  env.push_back(entry.data());
  env.push_back(nullptr);
  char *argv[] = {const_cast<char *>(kClient), const_cast<char *>("mysql"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kClient, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  explicit_bzero(entry.data(), entry.size());
  if (spawned != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}

// The password file, made or kept 0600 before the password is written into
// it (the writer's copy takes the file's mode).
bool PassFilePrepare() {
  const int fd = open(APPBKP_MYSQL_PASS_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const bool ok = fchmod(fd, 0600) == 0;
  close(fd);
  return ok;
}

}  // namespace

int MySQLPassSet(const char *szPassword) {
  if (szPassword == nullptr || strpbrk(szPassword, "\r\n") != nullptr) {
    KLIBC_ERR(APPBKP_ERR_BAD_PARAM);
    return -1;
  }
  const int status = ClientRun(szPassword);
  if (status != 0) {
    appbkp_message(0, "%s:%d check mysql pwd failed!! error=[%d]", kSource, __LINE__,
                   status < 0 ? -1 : (status >> 8) & 0xFF);
    return -1;
  }
  std::string value;
  if (szPassword[0] != '\0') {
    char plain[kPasswordMax + 1] = "";
    strncpy(plain, szPassword, kPasswordMax);
    char scrambled[2305];
    int size = sizeof scrambled;
    const int length = static_cast<int>(strlen(plain));
    const char *text = nullptr;
    if (KORRBufEncrypt(plain, length, scrambled, &size) == 0)
      text = SzBase64EncodeBuffer(scrambled, size);
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(scrambled, sizeof scrambled);
    if (text == nullptr || text[0] == '\0') {
      appbkp_message(0, "%s:%d SzBase64EncodeBuffer() failed. korrerr=[0x%04X %s:%d]", kSource,
                     __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
      return -1;
    }
    value = text;
  }
  if (!PassFilePrepare() ||
      KLIBCFileSetKeyValue(APPBKP_MYSQL_PASS_FILE, "password", value.c_str(), "%s=\"%s\"\n") < 0) {
    appbkp_message(0, "%s:%d KLIBCFileSetKeyValue() failed. korrerr=[0x%04X %s:%d]", kSource,
                   __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    explicit_bzero(value.data(), value.size());
    return -1;
  }
  explicit_bzero(value.data(), value.size());
  return chmod(APPBKP_MYSQL_PASS_FILE, 0600) == 0 ? 0 : -1;
}

int KORRBackupMySQLVolumeCheck(void) {
  KORR_SERVICE_SETTING setting{};
  if (KORRServiceSettingGet(kMysqlService, &setting) < 0) {
    appbkp_message(0, "%s:%d KORRServiceSettingGet() failed. korrerr=[0x%04X %s:%d]", kSource,
                   __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return -1;
  }
  KORR_MOUNT_VOL_INFO info{};
  if (KORRMountVolInfoGet(setting.szVolPath, &info) < 0) {
    appbkp_message(0, "%s:%d KORRMountVolInfoGet() failed. korrerr=[0x%04X %s:%d]", kSource,
                   __LINE__, KLIBCErrGet(), KlibErrFile(), KLIBCErrorGetLine());
    return -1;
  }
  if (info.writable != 0)
    return 0;
  appbkp_message(0, "%s:%d The volume of MySQL service was crashed.", kSource, __LINE__);
  return -1;
}
