// MTD device seam: character devices go to the kernel; a regular file is an
// emulated NOR flash partition whose state lives in "<path>.mtdstate".
#include "platform/mtd_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "request_error.h"

namespace korr::platform {
namespace {

// Caps the buffer for each pass, so large fills and writes each use at most 64 KiB of memory.
constexpr size_t kChunk = 65536;

std::string StatePath(const std::string &path) {
  return path + ".mtdstate";
}

bool FillErased(int fd, uint64_t start, uint64_t length) {
  // The buffer takes the smaller of length and one chunk; for length 0 the loop does not run.
  std::vector<char> erased(std::min<uint64_t>(length, kChunk), static_cast<char>(0xFF));
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, erased.size()));
    if (!io::PwriteAll(fd, erased.data(), n, static_cast<off_t>(start), EIO)) {
      return false;
    }
    start += n;
    length -= n;
  }
  return true;
}

bool DeviceSize(int fd, uint64_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Takes one injected failure from a counter: true when this operation fails.
bool TakeFailure(int *counter) {
  // A counter of 0 means no failure. A positive count fails that many times, counting down (2
  // fails twice, then stops), and a negative count fails every time without changing.
  if (*counter == 0) {
    return false;
  }
  if (*counter > 0) {
    --*counter;
  }
  return true;
}

// An emulated write reads the old bytes first, so a write-only device keeps
// its backing file open read-write; the file opened must be the one the
// caller opened. Closes `fd`; the new descriptor, or -1 with errno.
int ReopenReadWrite(int fd, const std::string &path, int flags, const struct stat &opened) {
  int reopened =
      open(path.c_str(), (flags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC)) | O_RDWR | O_CLOEXEC);
  // The open's errno is saved because close may overwrite it.
  int saved = errno;
  close(fd);
  if (reopened < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  // Device and inode must match the first open, so a file swapped in at the path in between is
  // refused with EIO.
  if (fstat(reopened, &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
    close(reopened);
    errno = EIO;
    return -1;
  }
  return reopened;
}

// A worn cell keeps one bit set that the data clears: the lowest such bit of
// the first byte where the data clears one. false when no byte clears a bit.
bool StickOneBit(const unsigned char *old_cells, unsigned char *cells, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char cleared = static_cast<unsigned char>(old_cells[i] & ~cells[i]);
    if (cleared != 0) {
      // cleared & -cleared isolates the lowest cleared bit. With old 0xFF and data 0xF0 the
      // cleared bits are 0x0F, so bit 0x01 stays set and the cell becomes 0xF1.
      cells[i] |= static_cast<unsigned char>(cleared & -cleared);
      return true;
    }
  }
  return false;
}

// A range of MEMERASE, MEMLOCK or MEMUNLOCK must lie inside the device and,
// when `aligned`, on erase-block boundaries.
bool ValidRange(const MtdEraseInfo &range, uint64_t size, uint32_t erasesize, bool aligned) {
  // The end is computed in 64 bits, so a 32-bit start plus length cannot wrap.
  uint64_t end = uint64_t{range.start} + range.length;
  if (range.length == 0 || end > size) {
    return false;
  }
  if (!aligned) {
    return true;
  }
  // With erase size 0x10000, start 0x20000 and length 0x10000 pass, while start 0x8000 fails. An
  // erase size of 0 rejects every aligned range.
  return erasesize != 0 && range.start % erasesize == 0 && range.length % erasesize == 0;
}

// Directory names count to 15 characters: the record carries at most 15.
bool FisNameMatches(const char (&entry)[16], const char (&wanted)[16]) {
  // Only the first 15 bytes are compared, so a name that fills the 16-byte field without a
  // terminator can still be compared.
  return std::strncmp(entry, wanted, 15) == 0;
}

}  // namespace

std::unique_ptr<MtdDevice> MtdDevice::Open(const std::string &path, int flags) {
  // The descriptor is opened before it is known whether the path is emulated.
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  const int access = flags & O_ACCMODE;
  const bool emulated = S_ISREG(st.st_mode);
  // Emulated writes read the old cells first, so a write-only emulated device is reopened
  // read-write while access_ still records write-only.
  if (emulated && access == O_WRONLY) {
    fd = ReopenReadWrite(fd, path, flags, st);
    if (fd < 0) {
      return nullptr;
    }
  }
  return std::unique_ptr<MtdDevice>(new MtdDevice(fd, path, emulated, access));
}

MtdDevice::~MtdDevice() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

int MtdDevice::Ioctl(unsigned long request, void *arg) {
  if (!emulated_) {
    return ioctl(fd_, request, arg);
  }
  // Every emulated request reads or writes its argument, so null gives EFAULT; kernel devices get
  // the pointer unchecked.
  if (arg == nullptr) {
    return Fail(EFAULT);
  }
  return EmulatedIoctl(request, arg);
}

ssize_t MtdDevice::Read(void *buffer, size_t count) {
  // The backing descriptor of a write-only emulated device is readable, so the caller's original
  // access mode is enforced here.
  if (emulated_ && access_ == O_WRONLY) {
    return Fail(EBADF);
  }
  return read(fd_, buffer, count);
}

ssize_t MtdDevice::Write(const void *buffer, size_t count) {
  if (!emulated_) {
    return write(fd_, buffer, count);
  }
  return EmulatedWrite(buffer, count);
}

off_t MtdDevice::Seek(off_t offset, int whence) {
  return lseek(fd_, offset, whence);
}

int MtdDevice::EmulatedIoctl(unsigned long request, void *arg) {
  // State is reread from disk on every request, so edits to the state file take effect on the next
  // call.
  std::optional<MtdState> state = MtdReadState(path_);
  uint64_t size = 0;
  if (!state || !DeviceSize(fd_, &size)) {
    return Fail(EIO);
  }
  switch (request) {
    case kMemGetInfo: {
      MtdInfoUser info{};
      info.type = kMtdTypeNorFlash;
      info.flags = kMtdCapNorFlash;
      // The backing file's size is the device size, narrowed to 32 bits. A writesize of 1 tells
      // callers that any single byte can be programmed.
      info.size = static_cast<uint32_t>(size);
      info.erasesize = state->erasesize;
      info.writesize = 1;
      std::memcpy(arg, &info, sizeof(info));
      return 0;
    }
    case kMemErase: {
      MtdEraseInfo range;
      std::memcpy(&range, arg, sizeof(range));
      // The checks run in this order: access, range, lock, then the injected failure. Only the
      // injected failure uses up a count.
      if (!writable()) {
        return Fail(EBADF);
      }
      if (!ValidRange(range, size, state->erasesize, true)) {
        return Fail(EINVAL);
      }
      if (state->locked) {
        return Fail(EROFS);
      }
      if (TakeFailure(&state->erase_failures)) {
        // The decremented counter is saved so the next call sees one failure fewer; the result of
        // this save is not checked.
        MtdWriteState(path_, *state);
        return Fail(EIO);
      }
      return FillErased(fd_, range.start, range.length) ? 0 : Fail(EIO);
    }
    case kMemLock:
    case kMemUnlock: {
      MtdEraseInfo range;
      std::memcpy(&range, arg, sizeof(range));
      if (!ValidRange(range, size, state->erasesize, false)) {
        return Fail(EINVAL);
      }
      // The lock is one flag for the whole device. The range is validated but not recorded.
      state->locked = request == kMemLock;
      return MtdWriteState(path_, *state) ? 0 : Fail(EIO);
    }
    case kMtdSetPlacement: {
      MtdPlacement placement;
      std::memcpy(&placement, arg, sizeof(placement));
      if (!writable()) {
        return Fail(EBADF);
      }
      // The new size must be a nonzero multiple of the erase size.
      if (placement.size == 0 || state->erasesize == 0 || placement.size % state->erasesize != 0) {
        return Fail(EINVAL);
      }
      if (ftruncate(fd_, placement.size) != 0) {
        return Fail(EIO);
      }
      // Shrinking only truncates. Growing fills the new tail with erased bytes, because fresh
      // flash reads 0xFF.
      if (placement.size > size && !FillErased(fd_, size, placement.size - size)) {
        return Fail(EIO);
      }
      state->flash_base = placement.flash_base;
      return MtdWriteState(path_, *state) ? 0 : Fail(EIO);
    }
    case kMtdSetFisEntry: {
      MtdFisUpdate update;
      std::memcpy(&update, arg, sizeof(update));
      if (!writable()) {
        return Fail(EBADF);
      }
      // Entries are scanned from offset 0 in whole records; a partial record at the end is never
      // read.
      for (uint64_t offset = 0; offset + sizeof(MtdFisEntry) <= size;
           offset += sizeof(MtdFisEntry)) {
        MtdFisEntry entry;
        if (!io::PreadAll(fd_, &entry, sizeof(entry), static_cast<off_t>(offset), EIO)) {
          return Fail(EIO);
        }
        uint32_t first_word;
        std::memcpy(&first_word, &entry, sizeof(first_word));
        // A first word of all ones marks an erased slot, which ends the directory.
        if (first_word == 0xFFFFFFFFu) {
          break;
        }
        if (!FisNameMatches(entry.name, update.name)) {
          continue;
        }
        // Only the location and lengths change; the name and all other fields keep their stored
        // values.
        entry.flash_base = update.flash_base;
        entry.size = update.size;
        entry.data_length = update.data_length;
        return io::PwriteAll(fd_, &entry, sizeof(entry), static_cast<off_t>(offset), EIO)
                   ? 0
                   : Fail(EIO);
      }
      return Fail(ENOENT);
    }
    default:
      return Fail(ENOTTY);
  }
}

ssize_t MtdDevice::EmulatedWrite(const void *buffer, size_t count) {
  // A zero-length write returns 0 before any state is read or any check is made.
  if (count == 0) {
    return 0;
  }
  std::optional<MtdState> state = MtdReadState(path_);
  uint64_t size = 0;
  off_t position = lseek(fd_, 0, SEEK_CUR);
  if (!state || position < 0 || !DeviceSize(fd_, &size)) {
    return Fail(EIO);
  }
  if (!writable()) {
    return Fail(EBADF);
  }
  // A write at or past the end gives ENOSPC; one that starts inside the device is cut short below.
  if (static_cast<uint64_t>(position) >= size) {
    return Fail(ENOSPC);
  }
  if (state->locked) {
    return Fail(EROFS);
  }
  if (TakeFailure(&state->write_failures)) {
    MtdWriteState(path_, *state);
    return Fail(EIO);
  }
  // A stuck-bit count is used up and saved even if this write then clears no bit.
  bool stuck = TakeFailure(&state->stuck_bits);
  if (stuck) {
    MtdWriteState(path_, *state);
  }
  // With 4096 bytes left and a 10000-byte write, 4096 bytes are written and returned.
  count = static_cast<size_t>(std::min<uint64_t>(count, size - static_cast<uint64_t>(position)));
  const unsigned char *data = static_cast<const unsigned char *>(buffer);
  std::vector<unsigned char> old_cells(std::min(count, kChunk));
  std::vector<unsigned char> cells(old_cells.size());
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, cells.size());
    off_t at = position + static_cast<off_t>(done);
    if (!io::PreadAll(fd_, old_cells.data(), n, at, EIO)) {
      return Fail(EIO);
    }
    // NOR flash only clears bits; setting them again takes an erase.
    for (size_t i = 0; i < n; ++i) {
      // Old 0xF0 and data 0x3C give 0x30: a write can clear bits but never set them.
      cells[i] = old_cells[i] & data[done + i];
    }
    // Each used-up count sticks at most one bit, in the first chunk that has a byte clearing a
    // bit.
    if (stuck && StickOneBit(old_cells.data(), cells.data(), n)) {
      stuck = false;
    }
    if (!io::PwriteAll(fd_, cells.data(), n, at, EIO)) {
      return Fail(EIO);
    }
    done += n;
  }
  // The file offset moves past the written bytes as a real write would, since the pread and pwrite
  // calls above leave it unchanged.
  lseek(fd_, position + static_cast<off_t>(count), SEEK_SET);
  return static_cast<ssize_t>(count);
}

bool MtdCreate(const std::string &path, uint32_t size, const MtdState &state) {
  // Any existing file is truncated and refilled with 0xFF before the state is written.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool filled = FillErased(fd, 0, size);
  // Saved because close may overwrite the fill's errno.
  int saved = errno;
  close(fd);
  if (!filled) {
    errno = saved;
    return false;
  }
  return MtdWriteState(path, state);
}

std::optional<MtdState> MtdReadState(const std::string &path) {
  MtdState state;
  FILE *file = std::fopen(StatePath(path).c_str(), "r");
  if (file == nullptr) {
    // A missing state file is not an error: the default state is returned.
    if (errno == ENOENT) {
      return state;
    }
    return std::nullopt;
  }
  char line[128];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    char *equals = std::strchr(line, '=');
    if (equals == nullptr) {
      continue;
    }
    *equals = '\0';
    std::string_view key(line);
    // Base 0 accepts decimal, 0x hex and leading-zero octal. Unknown keys and lines without '='
    // are ignored.
    long long value = std::strtoll(equals + 1, nullptr, 0);
    if (key == "erasesize") {
      state.erasesize = static_cast<uint32_t>(value);
    } else if (key == "flashbase") {
      state.flash_base = static_cast<uint32_t>(value);
    } else if (key == "locked") {
      state.locked = value != 0;
    } else if (key == "writefailures") {
      state.write_failures = static_cast<int>(value);
    } else if (key == "erasefailures") {
      state.erase_failures = static_cast<int>(value);
    } else if (key == "stuckbits") {
      state.stuck_bits = static_cast<int>(value);
    }
  }
  // A read error throws away the partly parsed state.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    return std::nullopt;
  }
  return state;
}

bool MtdWriteState(const std::string &path, const MtdState &state) {
  std::string target = StatePath(path);
  std::string temp = target + ".XXXXXX";
  int fd = korr::io::MakeTemporaryCopy(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[256];
  int length = std::snprintf(text, sizeof(text),
                             "erasesize=%u\nflashbase=%u\nlocked=%d\nwritefailures=%d\n"
                             "erasefailures=%d\nstuckbits=%d\n",
                             state.erasesize, state.flash_base, state.locked ? 1 : 0,
                             state.write_failures, state.erase_failures, state.stuck_bits);
  // The text is flushed to disk before the rename, so the new state is complete as soon as it
  // appears.
  bool written = io::PwriteAll(fd, text, static_cast<size_t>(length), 0, EIO) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  // Renaming the temporary file over the target replaces the state in one step. On failure the
  // temporary file is removed and the old state stays.
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace korr::platform
