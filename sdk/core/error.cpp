// The process-wide SDK error state and the plain error-log text file.
//
// The state is three globals written without a lock: the SDK's users are
// single-threaded, and the one threaded program uses the SDK from one thread
// at a time.
#include "korr/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int g_code = 0;
const char *g_file = nullptr;
int g_line = 0;

}  // namespace

extern "C" {

void KLIBCErrSetEx(int code, const char *file, int line) {
  g_code = code;
  g_file = file;
  g_line = line;
}

void KLIBCErrSet(int code) {
  KLIBCErrSetEx(code, nullptr, 0);
}

int KLIBCErrGet(void) {
  return g_code;
}

const char *KLIBCErrorGetFile(void) {
  return g_file;
}

int KLIBCErrorGetLine(void) {
  return g_line;
}

void KLIBCErrorLogClear(const char *path) {
  if (path == nullptr) {
    return;
  }
  FILE *fp = std::fopen(path, "w");
  if (fp == nullptr) {
    return;
  }
  std::fflush(fp);
  fsync(fileno(fp));
  std::fclose(fp);
}

int KLIBCErrorLogSet(const char *path, const char *text) {
  if (path == nullptr || text == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FILE *fp = std::fopen(path, "a");
  if (fp == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  bool written = std::fputs(text, fp) >= 0 && std::fputc('\n', fp) != EOF;
  written = std::fflush(fp) == 0 && written;
  written = fsync(fileno(fp)) == 0 && written;
  written = std::fclose(fp) == 0 && written;
  if (!written) {
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return -1;
  }
  return 0;
}

}  // extern "C"
