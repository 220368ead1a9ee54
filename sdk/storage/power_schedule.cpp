// The power schedule file "/etc/power_sched.conf": a "Power On schedule" and
// a "Power Off schedule" section, each entry one line with the decimal packed
// value enabled << 24 | mask << 16 | hour << 8 | minute.
//
// A write keeps the other list as the file holds it and replaces the file as
// a whole: a temporary copy beside it (mkstemp), written, synced and renamed
// over it, so a reader sees the old file or the new one and a failed write
// leaves the file as it was. When the other list cannot be read (other than
// because the file or its section is missing), the write fails rather than
// dropping that list.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/io.h"
#include "korr/board.h"
#include "korr/conffile.h"
#include "korr/error.h"

namespace {

// kUnreadable: an I/O error before the section header; kReadFailed: one
// after it (the entries before it were read).
enum class ReadStatus { kRead, kNoFile, kNoSection, kOpenFailed, kUnreadable, kReadFailed };

using korr::io::FilePtr;

struct LineBuffer {
  char *text = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(text); }
};

const char *SectionOf(int bOff) {
  return bOff == 0 ? KORR_POWER_SCHED_ON_SECTION : KORR_POWER_SCHED_OFF_SECTION;
}

KORR_AUTO_POWER_SCHED Unpack(int packed) {
  auto bits = static_cast<uint32_t>(packed);
  return KORR_AUTO_POWER_SCHED{static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                               static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

int Pack(const KORR_AUTO_POWER_SCHED &entry) {
  return (entry.enabled & 1) << 24 | (entry.weekdayMask & 127) << 16 | (entry.hour & 31) << 8 |
         (entry.minute & 63);
}

// Reads one list into entries (at most max); *count gets the number read.
ReadStatus ReadList(int bOff, int max, KORR_AUTO_POWER_SCHED *entries, int *count) {
  *count = 0;
  FilePtr file(fopen(KORR_POWER_SCHED_FILE, "re"));
  if (!file) {
    return errno == ENOENT ? ReadStatus::kNoFile : ReadStatus::kOpenFailed;
  }
  LineBuffer line;
  const char *section = SectionOf(bOff);
  ssize_t length = 0;
  bool found = false;
  while (!found && (length = getline(&line.text, &line.capacity, file.get())) >= 0) {
    found = KLIBCFileMatchSection(line.text, static_cast<int>(length), section) == 1;
  }
  if (!found) {
    return ferror(file.get()) ? ReadStatus::kUnreadable : ReadStatus::kNoSection;
  }
  while (*count < max && (length = getline(&line.text, &line.capacity, file.get())) >= 0) {
    if (line.text[0] == '[') {
      break;
    }
    if (isdigit(static_cast<unsigned char>(line.text[0]))) {
      entries[(*count)++] = Unpack(atoi(line.text));
    }
  }
  return ferror(file.get()) ? ReadStatus::kReadFailed : ReadStatus::kRead;
}

std::string ScheduleText(const KORR_AUTO_POWER_SCHED *on, int onCount,
                         const KORR_AUTO_POWER_SCHED *off, int offCount) {
  std::string text;
  auto append = [&text](const char *section, const KORR_AUTO_POWER_SCHED *list, int count) {
    text += "[";
    text += section;
    text += "]\n";
    for (int i = 0; i < count; ++i) {
      text += std::to_string(Pack(list[i]));
      text += "\n";
    }
  };
  append(KORR_POWER_SCHED_ON_SECTION, on, onCount);
  append(KORR_POWER_SCHED_OFF_SECTION, off, offCount);
  return text;
}

using korr::io::WriteAll;

// Replaces the schedule file by `text`: temporary beside it, synced, given
// the old file's mode (0644 for a new file), renamed over it.
bool ReplaceScheduleFile(const std::string &text) {
  char temporary[] = KORR_POWER_SCHED_FILE ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temporary, 0);
  if (fd < 0) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return false;
  }
  struct stat old {};
  mode_t mode = stat(KORR_POWER_SCHED_FILE, &old) == 0 ? (old.st_mode & 07777) : 0644;
  bool written = WriteAll(fd, text) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(temporary);
    KLIBC_ERR(KLIBC_ERR_WRITE_FAILED);
    return false;
  }
  if (rename(temporary, KORR_POWER_SCHED_FILE) != 0) {
    unlink(temporary);
    KLIBC_ERR(KLIBC_ERR_RENAME_FAILED);
    return false;
  }
  return true;
}

int WriteList(int bOff, int count, const KORR_AUTO_POWER_SCHED *entries) {
  KORR_AUTO_POWER_SCHED other[KORR_AUTO_POWER_MAX] = {};
  int otherCount = 0;
  ReadStatus status = ReadList(bOff == 0 ? 1 : 0, KORR_AUTO_POWER_MAX, other, &otherCount);
  if (status == ReadStatus::kOpenFailed) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  if (status == ReadStatus::kUnreadable || status == ReadStatus::kReadFailed) {
    KLIBC_ERR(KLIBC_ERR_READ_FAILED);
    return -1;
  }
  std::string text = bOff == 0 ? ScheduleText(entries, count, other, otherCount)
                               : ScheduleText(other, otherCount, entries, count);
  if (!ReplaceScheduleFile(text)) {
    return -1;
  }
  return count + otherCount;
}

}  // namespace

extern "C" int KORRExternalAutoPowerConfGet(int bOff, int max, KORR_AUTO_POWER_SCHED *entries) {
  if (entries == nullptr && max > 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  int count = 0;
  switch (ReadList(bOff, max, entries, &count)) {
    case ReadStatus::kNoFile:
      return 0;
    case ReadStatus::kOpenFailed:
      KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
      return -1;
    case ReadStatus::kNoSection:
      return -1;
    case ReadStatus::kUnreadable:
      KLIBC_ERR(KLIBC_ERR_READ_FAILED);
      return -1;
    case ReadStatus::kRead:
    case ReadStatus::kReadFailed:  // what was read before the error stands
      return count;
  }
  return count;
}

extern "C" int KORRAutoPowerConfSet(int bOff, int count, const KORR_AUTO_POWER_SCHED *entries) {
  if (count < 0 || count > KORR_AUTO_POWER_MAX || (entries == nullptr && count > 0)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  try {
    return WriteList(bOff, count, entries);
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  }
  return -1;
}

extern "C" int AutoPowerSchedByteGet(int packed, int byte) {
  if (byte < 0 || byte > 3) {
    return 0;
  }
  return static_cast<int>((static_cast<uint32_t>(packed) >> (8 * (3 - byte))) & 0xFF);
}
