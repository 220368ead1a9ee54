// System information keys and capability tests.
//
// Keys of "/etc/korrinfo.conf" are written under the exclusive lock of the
// system information file, so that writers in different processes never lose
// each other's edits. Capabilities come from the model's defaults file; a few
// are asked once per process and the first answer (a failure included) is kept.
#include "korr/sysinfo.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <termios.h>

#include "korr/conffile.h"
#include "korr/error.h"
#include "korr/filelock.h"

namespace {

constexpr int kInfoLock = KLIBC_LOCK_KORRINFO | KLIBC_LOCK_EXCLUSIVE;
constexpr int kInfoLockTimeout = 5;
constexpr char kInfoFormat[] = "%s=\"%s\"\n";

// One capability answer kept for the life of the process.
struct CachedAnswer {
  bool asked = false;
  int answer = 0;
};

// Marks the cache as asked before asking, so a failing test is cached too.
template <typename F>
int CachedTest(CachedAnswer &cache, F ask) {
  if (cache.asked)
    return cache.answer;
  cache.asked = true;
  cache.answer = ask();
  return cache.answer;
}

CachedAnswer g_plugmere;
CachedAnswer g_raid;
CachedAnswer g_uart2;
CachedAnswer g_ubifsVolume;

// The first line the command prints, at most size - 1 bytes; empty when it
// prints nothing. Returns false when the command cannot be started. The
// command lines are fixed texts.
bool ReadCommandLine(const char *command, char *buffer, int size) {
  buffer[0] = '\0';
  FILE *pipe = popen(command, "re");
  if (pipe == nullptr)
    return false;
  if (fgets(buffer, size, pipe) == nullptr)
    buffer[0] = '\0';
  pclose(pipe);
  return true;
}

bool BeginsWithYes(const char *text) {
  return strncmp(text, "yes", 3) == 0;
}

}  // namespace

extern "C" int KLIBCINFOSetKeyValue(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileLock(kInfoLock, kInfoLockTimeout) != 0)
    return -1;
  int written = KLIBCFileSetKeyValue(KORR_INFO_FILE, key, value, kInfoFormat);
  int unlocked = KLIBCFileUnlock(KLIBC_LOCK_KORRINFO);
  if (written != 1)
    return -1;
  return unlocked == 0 ? 0 : -1;
}

extern "C" int KLIBCINFORemoveKey(const char *key) {
  if (key == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (KLIBCFileLock(kInfoLock, kInfoLockTimeout) != 0)
    return -1;
  int removed = KLIBCFileRemoveKey(KORR_INFO_FILE, key);
  if (KLIBCFileUnlock(KLIBC_LOCK_KORRINFO) != 0)
    KLIBC_ERR(KLIBC_ERR_UNLOCK_FAILED);
  return removed;
}

extern "C" int KLIBCSupportGet(const char *key) {
  if (key == nullptr)
    return 0;
  // Four characters and the NUL: a longer value does not fit and is "no".
  char value[5];
  if (KLIBCFileGetKeyValue(KORR_INFO_DEFAULTS_FILE, key, value, sizeof(value), 0) <= 0)
    return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

extern "C" int KLIBCIsPlugmere(void) {
  return CachedTest(g_plugmere, [] { return KLIBCSupportGet("plugmere"); });
}

extern "C" int KLIBCSupportDualHead(void) {
  return KLIBCFileCheckKeyValue(KORR_INFO_DEFAULTS_FILE, "support_dual_head", "yes", 0) == 1 ? 1
                                                                                             : 0;
}

extern "C" int KLIBCSupportUart2(void) {
  return CachedTest(g_uart2, [] {
    char value[512];
    if (KLIBCFileGetKeyValue(KORR_INFO_DEFAULTS_FILE, "supportuart2", value, sizeof(value), 0) <= 0)
      return 0;
    return strcmp(value, "yes") == 0 ? 1 : 0;
  });
}

extern "C" int KLIBCSupportRaid(void) {
  return CachedTest(g_raid, [] {
    static const char kCommand[] = "/bin/get_key_value " KORR_INFO_DEFAULTS_FILE " supportraid";
    char output[8];
    if (!ReadCommandLine(kCommand, output, sizeof(output))) {
      syslog(LOG_ERR, "%s:%d Failed to popen cmd = '%s', errno=%m", KLIBC_SOURCE_FILE, __LINE__,
             kCommand);
      return 0;
    }
    return BeginsWithYes(output) ? 1 : 0;
  });
}

extern "C" int KLIBCSupportUbifsVolume(void) {
  return CachedTest(g_ubifsVolume, [] {
    char command[256];
    snprintf(command, sizeof(command), "/bin/get_key_value %s %s", KORR_INFO_DEFAULTS_FILE,
             "support_ubifs_volume");
    char output[128];
    if (!ReadCommandLine(command, output, sizeof(output)))
      return 0;
    return BeginsWithYes(output) ? 1 : 0;
  });
}

extern "C" int KLIBCSerialPortSetup(int descriptor) {
  if (descriptor < 0)
    return -1;
  struct termios settings;
  if (tcgetattr(descriptor, &settings) != 0)
    memset(&settings, 0, sizeof(settings));
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cflag &= ~(CRTSCTS | CLOCAL | PARENB | CREAD | CSTOPB | CSIZE);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_lflag = 0;
  tcsetattr(descriptor, TCSANOW, &settings);
  return 0;
}
