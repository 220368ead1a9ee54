// The "client" section of "/etc/my.cnf" that lets the database package's
// tools log in for one run of its control script. The file holds the clear
// password only for that run (the tools' contract); the section is removed
// afterwards, and only when the run added it: a section that was there
// before belongs to someone else and stays as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/app_bkp.h"
#include "internal/fixed_lock.h"
#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/exec.h"
#include "korr/szhash.h"

namespace {

constexpr const char *kSource = "backup_mysql_gen_cnf";
constexpr const char *kCnf = "/etc/my.cnf";
constexpr const char *kSection = "client";
constexpr const char *kScript = "/var/packages/MariaDB/scripts/start-stop-status";
// The option reader takes a double-quoted value with backslash escapes:
// a backslash and a double quote each get a backslash before them.
std::string Quoted(const char *szPassword) {
  std::string value;
  for (const char *c = szPassword; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '"')
      value += '\\';
    value += *c;
  }
  return value;
}

bool SectionPresent() {
  KLIBSZLIST *sections = KLIBCSzListAlloc(1024);
  if (sections == nullptr)
    return false;
  const bool present =
      KLIBCFileEnumSection(kCnf, &sections) > 0 && KLIBCSzListFind(sections, kSection) >= 0;
  KLIBCSzListFree(sections);
  return present;
}

// Held for one script run; waits while another process runs one (the runs
// share the one section). Its file in the lock folder is taken only as
// root's own, so no other user can hold it.
class RunLock {
 public:
  RunLock() : fd_(korr::core::LockFixedTmpPath(korr::io::kTmpMysqlRunLock, true, -1)) {}
  ~RunLock() {
    if (fd_ >= 0)
      close(fd_);
  }
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

int KORRBackupMySQLGenCnf(const char *szPassword) {
  KLIBSZHASH *hash = KLIBCSzHashAlloc(1024);
  if (hash == nullptr) {
    KLIBC_ERR(APPBKP_ERR_MEMORY);
    return -1;
  }
  struct stat st;
  if (stat(kCnf, &st) != 0) {
    if (errno != ENOENT) {
      appbkp_message(0, "%s:%d Failed to stat file [%s], errno=[%d/%m]", kSource, __LINE__, kCnf,
                     errno);
      KLIBC_ERR(APPBKP_ERR_CNF_STAT);
      KLIBCSzHashFree(hash);
      return -1;
    }
    const int fd = open(kCnf, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      appbkp_message(0, "%s:%d Failed to open file [%s], errno=[%d/%m]", kSource, __LINE__, kCnf,
                     errno);
      KLIBC_ERR(APPBKP_ERR_CNF_CREATE);
      KLIBCSzHashFree(hash);
      return -1;
    }
    close(fd);
  }
  char stored[769] = "";
  if (szPassword == nullptr) {
    if (KORRBackupMySQLPassGet(stored, sizeof stored) < 0) {
      appbkp_message(0, "%s:%d KORRBackupMySQLPassGet() failed!! korrerr=[0x%04X]", kSource,
                     __LINE__, KLIBCErrGet());
      KLIBCSzHashFree(hash);
      return -1;
    }
    szPassword = stored;
  }
  std::string value = Quoted(szPassword);
  KLIBCSzHashSetValue(&hash, "password", value.c_str());
  KLIBCSzHashSetValue(&hash, "host", "localhost");
  KLIBCSzHashSetValue(&hash, "user", "root");
  KLIBCFileAddSection(kCnf, kSection, hash, "\t%s=\"%s\"\n");
  explicit_bzero(value.data(), value.size());
  explicit_bzero(stored, sizeof stored);
  KLIBCSzHashFree(hash);
  return 0;
}

int AppBkpMySQLScriptRun(const char *szAction, const char *szData, const char *szLast,
                         int *pStatus) {
  RunLock lock;
  const bool existed = SectionPresent();
  if (KORRBackupMySQLGenCnf(nullptr) < 0) {
    appbkp_message(0, "%s:%d KORRBackupMySQLGenCnf() failed!! korrerr=[0x%04X]", kSource, __LINE__,
                   KLIBCErrGet());
    return -1;
  }
  *pStatus = KLIBCExec(kScript, szAction, szData, szLast, nullptr);
  if (!existed)
    KLIBCFileRemoveSection(kCnf, kSection);
  return 0;
}
