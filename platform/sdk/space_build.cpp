// The storage-space build record: a build is in progress while the marker
// file exists; its first line names the volume.
#include "platform/space_build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

extern "C" int KORRSpaceBuildFileGet(PKORR_SPACE_BUILD_FILE *ppRecord) {
  if (ppRecord == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
    return -1;
  }
  *ppRecord = nullptr;
  if (korr::platform::StandInCall("KORRSpaceBuildFileGet", {})) {
    KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, __FILE__, __LINE__);
    return -1;
  }
  // O_NOFOLLOW refuses a link at the marker path, and O_NONBLOCK keeps the open from waiting when
  // the marker is a FIFO; a non-regular file is refused next.
  int fd = open(KORR_SPACE_BUILD_MARKER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // No marker means no build: the call succeeds and *ppRecord stays null.
  if (fd < 0 && errno == ENOENT)
    return 0;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0)
      close(fd);
    KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, __FILE__, __LINE__);
    return -1;
  }
  // The buffer matches szVolume, and at most one byte less is read, so the text and its terminator
  // always fit the record.
  char text[sizeof(KORR_SPACE_BUILD_FILE::szVolume)] = "";
  ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n < 0) {
    KLIBCErrSetEx(KLIBC_ERR_READ_FAILED, __FILE__, __LINE__);
    return -1;
  }
  text[n] = '\0';
  // Only the first line is kept, and a trailing newline is dropped.
  text[strcspn(text, "\n")] = '\0';
  auto *record = static_cast<PKORR_SPACE_BUILD_FILE>(calloc(1, sizeof(KORR_SPACE_BUILD_FILE)));
  if (record == nullptr) {
    KLIBCErrSetEx(KLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
    return -1;
  }
  // The record is allocated with calloc and must be released with KORRSpaceBuildFileObjFree.
  memcpy(record->szVolume, text, strlen(text) + 1);
  *ppRecord = record;
  return 0;
}

extern "C" void KORRSpaceBuildFileObjFree(PKORR_SPACE_BUILD_FILE pRecord) {
  free(pRecord);
}
