// Checksum list check: every file named in "checksum.korr" is compared with
// the checksum tool's CRC and size and with a four-byte fingerprint, and the
// optional totals line with the sums of the entries.
#include "checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "korr/error.h"
#include "progress.h"

namespace {

// A folder plus "/" plus an entry name must stay under this length; a longer path is reported as a
// stat failure before anything is read.
constexpr size_t kPathSize = 256;
constexpr size_t kLineSize = 512;
// The CRC, size, position and fingerprint fields may each have at most 15 characters, and a name
// at most 255; a longer field makes the entry malformed.
constexpr size_t kNumberField = 15;
constexpr size_t kNameField = 255;
constexpr int kEmptyFilePrint = 2767;

// The checksum tool's answer for the file checked last ("CRC SIZE ..."),
// while g_have_answer holds.
std::string g_tool_answer;
// Cleared at the start of each RunChecksumTool call, so KORRCksumLineParse refuses to compare when
// the tool failed or was never run.
bool g_have_answer = false;

enum class LineRead { kLine, kEnd, kError };

// One line of at most 511 characters; a longer one is a malformed list and
// reported as an error, as is a read error of the stream.
LineRead ReadLine(FILE *list, char (&line)[kLineSize]) {
  // fgets keeps the newline, so a buffer filled to 511 characters without one means the line may
  // go on.
  if (std::fgets(line, sizeof(line), list) == nullptr) {
    return std::ferror(list) ? LineRead::kError : LineRead::kEnd;
  }
  size_t length = std::strlen(line);
  if (length == sizeof(line) - 1 && line[length - 1] != '\n') {
    // Full buffer: only a line end or the end of the list may follow.
    int next = std::getc(list);
    // getc consumes the line end, so the next read starts on the following line.
    if (next != '\n' && next != EOF) {
      return LineRead::kError;
    }
  }
  return std::ferror(list) ? LineRead::kError : LineRead::kLine;
}

// Whitespace-separated fields, stopping at an embedded NUL; "  12 ab\n" gives {"12", "ab"}, and a
// blank string gives none.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    size_t start = i;
    while (i < text.size() && text[i] != '\0' &&
           !std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    if (i > start) {
      fields.push_back(text.substr(start, i - start));
    }
    if (i < text.size() && text[i] == '\0') {
      break;
    }
  }
  return fields;
}

// Decimal conversion as the list's numbers are read: leading digits count.
int64_t Decimal(std::string_view text) {
  // strtoll with no end check: "12x" gives 12, "x" gives 0, and an out-of-range value is clamped
  // by strtoll.
  std::string copy(text);
  return std::strtoll(copy.c_str(), nullptr, 10);
}

// CRC and size stay text because KORRCksumLineParse compares them character for character with the
// tool's answer; "0123" does not match "123".
struct Entry {
  std::string crc;
  std::string size;
  std::string name;
  int64_t position = 0;
  int64_t print = 0;
};

bool ParseEntry(std::string_view line, Entry *entry) {
  std::vector<std::string_view> fields = SplitFields(line);
  // Fields after the fifth are ignored.
  if (fields.size() < 5) {
    return false;
  }
  const size_t limits[5] = {kNumberField, kNumberField, kNameField, kNumberField, kNumberField};
  for (size_t i = 0; i < 5; ++i) {
    if (fields[i].size() > limits[i]) {
      return false;
    }
  }
  entry->crc = fields[0];
  entry->size = fields[1];
  entry->name = fields[2];
  entry->position = Decimal(fields[3]);
  entry->print = Decimal(fields[4]);
  return true;
}

// Running totals of the entries checked so far, matched against the totals line.
struct Sums {
  int64_t sizes = 0;
  int64_t positions = 0;
  int64_t prints = 0;
};

// "#", optional blanks, "Korrcksum" and the three sums.
bool TotalsMatch(std::string_view line, const Sums &sums) {
  // substr(1) drops the "#"; with sums 10, 20 and 30, "# Korrcksum 10 20 30" matches.
  std::vector<std::string_view> fields = SplitFields(line.substr(1));
  if (fields.size() < 4 || fields[0] != "Korrcksum") {
    return false;
  }
  return Decimal(fields[1]) == sums.sizes && Decimal(fields[2]) == sums.positions &&
         Decimal(fields[3]) == sums.prints;
}

// Asks the checksum tool about `path` (device files, FIFOs and links get the
// fixed answers "0 0" and "0 <link size>"). 0 or 0x8100.
int RunChecksumTool(const std::string &path, const struct stat &st) {
  g_have_answer = false;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    g_tool_answer = "0 0\n";
    g_have_answer = true;
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    g_tool_answer = "0 " + std::to_string(st.st_size) + "\n";
    g_have_answer = true;
    return 0;
  }
  // A relative folder starting with "-" must not read as an option.
  std::string operand = path[0] == '-' ? "./" + path : path;
  std::string answer;
  // The argument vector goes to the tool directly, so a name with blanks or shell characters stays
  // one operand.
  if (UpdtRunCapture({KORR_CKSUM_TOOL, "-o", "3", operand}, &answer) != 0) {
    return KLIBC_ERR_SYSCALL_FAILED;
  }
  g_tool_answer = std::move(answer);
  g_have_answer = true;
  return 0;
}

// The steps run in a fixed order: stat, run the tool, check the fingerprint, then compare CRC and
// size. KORRCksumLineParse reads the answer that RunChecksumTool stored just before.
int CheckEntry(const char *folder, const Entry &entry, Sums *sums) {
  std::string path = std::string(folder) + "/" + entry.name;
  if (path.size() >= kPathSize) {
    return KLIBC_ERR_STAT_FAILED;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return KLIBC_ERR_STAT_FAILED;
  }
  if (int result = RunChecksumTool(path, st); result != 0) {
    return result;
  }
  sums->positions += entry.position;
  // KORRCksumFileInfoGet takes an int position, so a larger stored value cannot match.
  if (entry.position < INT_MIN || entry.position > INT_MAX) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  int position = static_cast<int>(entry.position);
  int print = 0;
  int size = 0;
  if (int result = KORRCksumFileInfoGet(path.c_str(), &position, &print, &size); result != 0) {
    return result;
  }
  // The size is compared by its decimal value here; the CRC and size are then compared as exact
  // text in KORRCksumLineParse.
  if (entry.print != print || Decimal(entry.size) != size) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  sums->prints += entry.print;
  if (int result = KORRCksumLineParse(entry.crc.c_str(), entry.size.c_str()); result != 0) {
    return result;
  }
  sums->sizes += size;
  return 0;
}

// Reads min(size, 4) bytes at `position` and adds them up. 0 or a code.
int ReadFingerprint(int fd, int64_t position, int64_t size, int *print) {
  if (lseek(fd, position, SEEK_SET) < 0) {
    return KLIBC_ERR_SEEK_FAILED;
  }
  unsigned char bytes[4] = {};
  size_t wanted = static_cast<size_t>(size < 4 ? size : 4);
  if (!korr::io::ReadAll(fd, bytes, wanted)) {
    return KLIBC_ERR_READ_FAILED;
  }
  *print = bytes[0] + bytes[1] + bytes[2] + bytes[3];
  return 0;
}

}  // namespace

// The totals line is optional here; KORRCksumCheckDirEx with 1 requires it.
int KORRCksumCheckDir(const char *folder) {
  if (folder == nullptr || *folder == '\0') {
    return KLIBC_ERR_FORMAT_FAILED;
  }
  return KORRCksumCheckDirEx(folder, 0);
}

int KORRCksumCheckDirEx(const char *folder, int totals_required) {
  if (folder == nullptr || *folder == '\0') {
    return KLIBC_ERR_FORMAT_FAILED;
  }
  char path[kPathSize];
  // A truncated path is reported as an open failure rather than being used.
  int length = std::snprintf(path, sizeof(path), "%s/%s", folder, KORR_CKSUM_LIST_NAME);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
    return KLIBC_ERR_OPEN_FAILED;
  }
  // "e" opens the file close-on-exec, so the list is not inherited by the checksum tool started
  // for each entry.
  FILE *list = std::fopen(path, "re");
  if (list == nullptr) {
    return KLIBC_ERR_OPEN_FAILED;
  }
  int result = KORRCksumCheckStream(folder, list, totals_required);
  std::fclose(list);
  return result;
}

int KORRCksumCheckStream(const char *folder, FILE *list, int totals_required) {
  if (folder == nullptr || *folder == '\0') {
    return KLIBC_ERR_FORMAT_FAILED;
  }
  if (list == nullptr) {
    return KLIBC_ERR_OPEN_FAILED;
  }
  // Allocation failures in the strings and vectors are reported as an out-of-memory code instead
  // of leaving the function.
  try {
    Sums sums;
    bool checked = false;
    bool totals_seen = false;
    char line[kLineSize];
    for (;;) {
      LineRead read = ReadLine(list, line);
      if (read == LineRead::kError) {
        return KLIBC_ERR_CHECKSUM_MISMATCH;
      }
      if (read == LineRead::kEnd) {
        break;
      }
      // An empty line makes the list malformed rather than being skipped.
      if (line[0] == '\n' || line[0] == '\0') {
        return KLIBC_ERR_CHECKSUM_MISMATCH;
      }
      // The totals line ends the check, and nothing after it is read. The line has to match the
      // sums of the entries above it.
      if (line[0] == '#') {
        if (!TotalsMatch(line, sums)) {
          return KLIBC_ERR_CHECKSUM_MISMATCH;
        }
        totals_seen = true;
        break;
      }
      Entry entry;
      if (!ParseEntry(line, &entry)) {
        return KLIBC_ERR_CHECKSUM_MISMATCH;
      }
      if (int result = CheckEntry(folder, entry, &sums); result != 0) {
        return result;
      }
      checked = true;
    }
    // A list without any entry fails, even with a matching totals line.
    if (!checked || (totals_required != 0 && !totals_seen)) {
      return KLIBC_ERR_CHECKSUM_MISMATCH;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return KLIBC_ERR_OUT_OF_MEMORY;
  }
}

// position is in and out: on return it holds the offset actually read. Device files, FIFOs and
// empty files return fixed values with size 0 and are never opened.
int KORRCksumFileInfoGet(const char *path, int *position, int *fingerprint, int *size) {
  if (path == nullptr || position == nullptr || fingerprint == nullptr || size == nullptr) {
    return KLIBC_ERR_STAT_FAILED;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    return KLIBC_ERR_STAT_FAILED;
  }
  struct Fixed {
    int position;
    int print;
  };
  std::optional<Fixed> fixed;
  if (S_ISBLK(st.st_mode)) {
    fixed = Fixed{117, 2552};
  } else if (S_ISCHR(st.st_mode)) {
    fixed = Fixed{130, 1814};
  } else if (S_ISFIFO(st.st_mode)) {
    fixed = Fixed{51, 1824};
  } else if (st.st_size == 0) {
    fixed = Fixed{0, kEmptyFilePrint};
  }
  if (fixed) {
    *position = fixed->position;
    *fingerprint = fixed->print;
    *size = 0;
    return 0;
  }
  int64_t file_size = st.st_size;
  // The offset, fingerprint and size are returned as int.
  if (file_size > INT_MAX) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  // A negative position picks a random offset below the size; the file is not empty here, so the
  // modulo is defined. Otherwise the stored position less the size is used: 1030 for a 1000-byte
  // file gives offset 30.
  int64_t at = *position < 0 ? random() % file_size : int64_t{*position} - file_size;
  if (at < 0) {
    return KLIBC_ERR_NEGATIVE_POSITION;
  }
  // A link is not opened, so its fingerprint is the offset itself.
  int print = static_cast<int>(at);
  if (!S_ISLNK(st.st_mode)) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return KLIBC_ERR_OPEN_FAILED;
    }
    // With fewer than four bytes left, the read moves back. In a 1000-byte file, offset 998
    // becomes 994. In a 5-byte file, offset 3 becomes 1. In a 3-byte file the read starts at 0.
    if (file_size - at < 4) {
      at = at > 3 ? at - 4 : (file_size >= 4 ? file_size - 4 : 0);
    }
    int result = ReadFingerprint(fd, at, file_size, &print);
    close(fd);
    if (result != 0) {
      return result;
    }
  }
  *position = static_cast<int>(at);
  *fingerprint = print;
  *size = static_cast<int>(file_size);
  return 0;
}

int KORRCksumLineParse(const char *crc, const char *size) {
  if (!g_have_answer) {
    return KLIBC_ERR_OPEN_FAILED;
  }
  if (crc == nullptr || size == nullptr) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  std::string_view answer = g_tool_answer;
  // Only the first line of the answer counts. "123 456 name" matches the CRC "123" and the size
  // "456".
  answer = answer.substr(0, answer.find('\n'));
  std::vector<std::string_view> fields = SplitFields(answer);
  if (fields.size() < 2 || fields[0].size() > kNumberField || fields[1].size() > kNumberField) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  if (fields[0] != crc || fields[1] != size) {
    return KLIBC_ERR_CHECKSUM_MISMATCH;
  }
  return 0;
}
