// Item readers of the version-1 settings file: big-endian 32-bit integers,
// long items {2, 4, value} and string items {1, n, n bytes}.
//
// The section readers work on the handle's section file, which holds exactly
// the current section, so "what is left of the section" is the file's size
// less the read position. A string or a record count that claims more than
// that is refused before anything is allocated for it.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"

namespace {

constexpr char kRawSource[] = "util/sysbkp_raw_int_read";
constexpr char kSource[] = "util/sysbkp_read";
constexpr int32_t kTypeString = 1;
constexpr int32_t kTypeLong = 2;
// The smallest record: one empty string item, its header alone.
constexpr long kMinRecordBytes = 8;

// Bytes between the read position and the end of the file, or -1.
long long BytesLeft(int fd) {
  struct stat status {};
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || fstat(fd, &status) != 0) {
    return -1;
  }
  return status.st_size > position ? static_cast<long long>(status.st_size - position) : 0;
}

}  // namespace

ssize_t KORRSysbkpRawIntRead(int fd, int32_t *pBuf, size_t n) {
  if (fd < 0 || pBuf == nullptr || n == 0) {
    syslog(LOG_ERR, "%s:%d(%s) parameter error", kRawSource, __LINE__, __func__);
    return -1;
  }
  if (n % 4 != 0) {
    syslog(LOG_ERR, "%s:%d(%s) bytes error:[%zd]", kRawSource, __LINE__, __func__,
           static_cast<ssize_t>(n));
    return -1;
  }
  auto *bytes = reinterpret_cast<unsigned char *>(pBuf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, bytes + done, n - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 && done == 0) {
      return 0;  // the end of the file before the first byte
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  if (done < n) {
    syslog(LOG_ERR, "%s:%d(%s) read(%zd/%zd):[%d(%m)]", kRawSource, __LINE__, __func__,
           static_cast<ssize_t>(done), static_cast<ssize_t>(n), errno);
    return -1;
  }
  for (size_t i = 0; i < n / 4; ++i) {
    pBuf[i] = static_cast<int32_t>(ntohl(static_cast<uint32_t>(pBuf[i])));
  }
  return static_cast<ssize_t>(n);
}

int KORRSysbkpIReadLong(int fd, long *pValue) {
  if (fd < 0 || pValue == nullptr) {
    confbkp_message(0, "%s:%d parameter error", kSource, __LINE__);
    return -1;
  }
  int32_t item[3];
  if (KORRSysbkpRawIntRead(fd, item, sizeof item) != static_cast<ssize_t>(sizeof item)) {
    confbkp_message(0, "%s:%d KORRSysbkpRawIntRead() failed", kSource, __LINE__);
    return -1;
  }
  if (item[0] != kTypeLong || item[1] != 4) {
    confbkp_message(0, "%s:%d invalid type(%ld, %ld)", kSource, __LINE__,
                    static_cast<long>(item[0]), static_cast<long>(item[1]));
    return -1;
  }
  *pValue = item[2];
  return 0;
}

int KORRSysbkpIReadCount(int fd, long *pCount) {
  long count = 0;
  if (KORRSysbkpIReadLong(fd, &count) != 0) {
    return -1;
  }
  long long left = BytesLeft(fd);
  if (count < 0 || left < 0 || count > left / kMinRecordBytes) {
    confbkp_message(0, "%s:%d record count [%ld] past its section (%lld bytes left)", kSource,
                    __LINE__, count, left);
    return -1;
  }
  *pCount = count;
  return 0;
}

int KORRSysbkpIReadString(int fd, char **pszValue) {
  if (fd < 0 || pszValue == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  int32_t header[2];
  if (KORRSysbkpRawIntRead(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    syslog(LOG_ERR, "%s(%d): read fail, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  long type = header[0];
  long length = header[1];
  if (type != kTypeString || length < 0) {
    syslog(LOG_ERR, "%s(%d): invalid type(%ld, %ld)", __func__, __LINE__, type, length);
    return -1;
  }
  long long left = BytesLeft(fd);
  if (left < 0 || length > left) {
    syslog(LOG_ERR, "%s(%d): string of %ld bytes past its section (%lld bytes left)", __func__,
           __LINE__, length, left);
    return -1;
  }
  // One byte more for a terminating zero: the stored n bytes need not hold one.
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    syslog(LOG_ERR, "%s(%d): malloc fail, errno=%d", __func__, __LINE__, errno);
    return -1;
  }
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    ssize_t got = read(fd, text + done, static_cast<size_t>(length) - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      syslog(LOG_ERR, "%s(%d): read fail, errno = %d", __func__, __LINE__, errno);
      free(text);
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  text[length] = '\0';
  *pszValue = text;
  return 0;
}
