// Flash partition access: the partition directory, device geometry, lock,
// erase and the driver's placement and directory requests.
#include "mtd.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/io.h"

using korr::platform::MtdDevice;

namespace {

// Pattern of the first four bytes of an entry that ends the directory scan in
// KORRMTDGetPartitionInfo; the rest of such an entry is not looked at.
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;

// Reads exactly one directory entry; false on a short read or an error.
bool ReadEntry(MtdDevice &device, KORR_MTD_FIS_ENTRY *entry) {
  // The entry is filled in place as raw bytes; each call of the callback reads into the entry at
  // offset done for the left bytes, so it continues where the previous read ended.
  char *bytes = reinterpret_cast<char *>(entry);
  return korr::io::TransferAll(sizeof(*entry), EIO, [&](size_t done, size_t left) {
    return device.Read(bytes + done, left);
  });
}

bool IsErased(const KORR_MTD_FIS_ENTRY &entry) {
  uint32_t first_word;
  // Copied with memcpy instead of being read through a cast pointer, which keeps the read clear of
  // alignment and strict-aliasing rules.
  std::memcpy(&first_word, &entry, sizeof(first_word));
  return first_word == kErasedWord;
}

// Opens `device` read-write; a failure is logged under `caller`.
std::unique_ptr<MtdDevice> OpenForWriting(const char *caller, const char *device) {
  std::unique_ptr<MtdDevice> mtd = MtdDevice::Open(device, O_RDWR);
  // The null result goes back to the caller as it is; every caller returns -1 on it without
  // logging again.
  if (mtd == nullptr) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", caller, __LINE__, device,
           errno);
  }
  return mtd;
}

// Opens `device` read-write and reads its geometry; logs under `caller`.
std::unique_ptr<MtdDevice> OpenWithGeometry(const char *caller, const char *device,
                                            KORR_MTD_INFO *info) {
  std::unique_ptr<MtdDevice> mtd = OpenForWriting(caller, device);
  if (mtd == nullptr) {
    return nullptr;
  }
  // On failure the opened device is released when mtd goes out of scope and nullptr is returned,
  // so no caller works with a device of unknown size.
  if (mtd->Ioctl(korr::platform::kMemGetInfo, info) != 0) {
    syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", caller, __LINE__,
           device, errno);
    return nullptr;
  }
  return mtd;
}

// Applies an erase-range request (erase, lock, unlock) to the whole device;
// `action` names it in the failure message.
int WholeDeviceRequest(const char *caller, const char *device, unsigned long request,
                       const char *action) {
  if (device == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", caller, __LINE__);
    return -1;
  }
  // Zeroed so that any field the geometry request leaves unset reads as 0.
  KORR_MTD_INFO info{};
  std::unique_ptr<MtdDevice> mtd = OpenWithGeometry(caller, device, &info);
  if (mtd == nullptr) {
    return -1;
  }
  // The range is {0, info.size}: from the device's first byte across the size the geometry request
  // reported, so erase, lock and unlock always cover the whole device.
  korr::platform::MtdEraseInfo range{0, info.size};
  if (mtd->Ioctl(request, &range) != 0) {
    syslog(LOG_ERR, "Could not %s MTD device: %s, errno = %d\n", action, device, errno);
    return -1;
  }
  return 0;
}

}  // namespace

int KORRMTDGetPartitionInfo(const char *device, void *buffer, int size, int *bytes) {
  // Count-only mode is exactly buffer NULL with size 0; a NULL buffer with any other size, or a
  // buffer with size below 1, is a parameter error.
  bool count_only = buffer == nullptr && size == 0;
  if (device == nullptr || bytes == nullptr || (!count_only && (buffer == nullptr || size < 1))) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  std::unique_ptr<MtdDevice> mtd = MtdDevice::Open(device, O_RDONLY);
  if (mtd == nullptr) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  int entries = 0;
  // Entries are read one after another from offset 0 until the first erased one; a failed or short
  // read before that, including a device that ends without an erased entry, fails the whole call
  // with *bytes left untouched.
  for (;;) {
    KORR_MTD_FIS_ENTRY entry;
    if (!ReadEntry(*mtd, &entry)) {
      syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, device,
             errno);
      return -1;
    }
    if (IsErased(entry)) {
      break;
    }
    if (!count_only) {
      // The byte count through this entry, computed in 64 bits so that entries x 256 cannot
      // overflow an int; e.g. the third entry (entries 2) needs 768 bytes and lands at offset 512.
      // A buffer too small fails the call after the earlier entries were already copied.
      int64_t needed = (int64_t{entries} + 1) * KORR_MTD_FIS_ENTRY_SIZE;
      if (size < needed) {
        syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
        return -1;
      }
      std::memcpy(static_cast<char *>(buffer) + needed - KORR_MTD_FIS_ENTRY_SIZE, &entry,
                  sizeof(entry));
    }
    ++entries;
  }
  *bytes = entries * KORR_MTD_FIS_ENTRY_SIZE;
  // Returned in count-only mode too; a directory whose first entry is erased gives 0 and *bytes 0.
  return entries;
}

int KORRMTDGetDeviceInfo(const char *device, void *info, int size) {
  if (device == nullptr || info == nullptr || size < KORR_MTD_INFO_SIZE) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  // The caller's record is cleared before the device is opened, so after any failure past the
  // parameter check it holds zeros.
  std::memset(info, 0, KORR_MTD_INFO_SIZE);
  std::unique_ptr<MtdDevice> mtd = MtdDevice::Open(device, O_RDONLY);
  if (mtd == nullptr) {
    syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  // Read into a local and copied only on success, so a failed request leaves the caller's zeros in
  // place.
  KORR_MTD_INFO geometry{};
  if (mtd->Ioctl(korr::platform::kMemGetInfo, &geometry) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
    return -1;
  }
  std::memcpy(info, &geometry, sizeof(geometry));
  return 0;
}

int KORRMTDErasePartition(const char *device) {
  return WholeDeviceRequest(__func__, device, korr::platform::kMemErase, "erase");
}

int KORRMTDILock(const char *device, int mode) {
  // Only mode 1 locks; 0 and every other value unlock.
  unsigned long request = mode == 1 ? korr::platform::kMemLock : korr::platform::kMemUnlock;
  return WholeDeviceRequest(__func__, device, request, "lock/unlock");
}

int KORRMTDUnlock(const char *device) {
  return KORRMTDILock(device, 0);
}

int KORRMTDModifyPartitionSize(const char *device, unsigned int base, unsigned int size) {
  if (device == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  std::unique_ptr<MtdDevice> mtd = OpenForWriting(__func__, device);
  if (mtd == nullptr) {
    return -1;
  }
  // base and size go to the driver as given; nothing here checks them against the erase size or
  // the device bounds.
  korr::platform::MtdPlacement placement{base, size};
  if (mtd->Ioctl(korr::platform::kMtdSetPlacement, &placement) != 0) {
    syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device, errno);
    return -1;
  }
  return 0;
}

int KORRMTDModifyFISEntry(const char *device, const KORR_MTD_FIS_UPDATE *record) {
  if (device == nullptr || record == nullptr) {
    syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  std::unique_ptr<MtdDevice> mtd = OpenForWriting(__func__, device);
  if (mtd == nullptr) {
    return -1;
  }
  // The request is made on a local copy, so the caller's const record is not the object handed to
  // the driver.
  KORR_MTD_FIS_UPDATE request = *record;
  if (mtd->Ioctl(korr::platform::kMtdSetFisEntry, &request) != 0) {
    syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, device,
           errno);
    return -1;
  }
  return 0;
}

KORR_MTD_FIS_UPDATE KORRMTDMakeFISUpdate(std::string_view name, unsigned int base,
                                         unsigned int size, unsigned int data_length) {
  KORR_MTD_FIS_UPDATE record{};
  // The copy stops one byte short of the field and the record was value-initialised, so the name
  // always ends with a zero byte; longer names are cut, not refused.
  std::size_t length = std::min(name.size(), sizeof(record.name) - 1);
  std::memcpy(record.name, name.data(), length);
  record.flash_base = base;
  record.size = size;
  record.data_length = data_length;
  return record;
}
