// Expansion units: the board's support query, chip and unit handles, the
// discovery that groups a unit's chips into one record, and the unit that
// holds a disk.
//
// A unit handle's slots forward to its chips: most to the first chip, the
// disk LED to the chip that holds the disk, and the all-disk operations to
// every chip of the chain.
#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "ebox_chip.h"
#include "korr/board.h"
#include "korr/conffile.h"
#include "korr/ebox.h"
#include "korr/error.h"
#include "korr/szlist.h"
#include "platform/korrbios.h"
#include "scsi_hosts.h"

namespace {

using korr::ebox::ChipFamily;

using korr::storage::kScsiHostFolder;
using korr::storage::ScsiHosts;
constexpr const char *kUnitSequenceFile = "/tmp/eunitseq";
constexpr std::string_view kMakerPrefix = "Korrinth-";

std::string InfoPathOf(std::string folder) {
  // Appends a slash only when the folder lacks one, so "/sys/x" and "/sys/x/" both give
  // "/sys/x/korr_pm_info"; an empty folder gives the bare file name.
  if (!folder.empty() && folder.back() != '/') {
    folder.push_back('/');
  }
  return folder + "korr_pm_info";
}

// A key of a host's information file; empty when absent.
std::string InfoValue(const std::string &info_path, const char *key) {
  // Values longer than this 1024-byte buffer cannot be read; a lookup whose result is not above 0
  // reads as empty, the same as an absent key.
  char value[1024];
  if (KLIBCFileGetKeyValue(info_path.c_str(), key, value, sizeof(value), 0) <= 0) {
    return {};
  }
  return value;
}

// The folder is joined with no separator, so it must already end in '/'. Answers false when either
// path would be cut short by its buffer.
bool SetPaths(KORR_EBOX_HANDLE *h, const char *folder) {
  int gpio = std::snprintf(h->szGpioPath, sizeof(h->szGpioPath), "%s%s", folder, "korr_pm_gpio");
  int info = std::snprintf(h->szInfoPath, sizeof(h->szInfoPath), "%s%s", folder, "korr_pm_info");
  return gpio > 0 && gpio < static_cast<int>(sizeof(h->szGpioPath)) && info > 0 &&
         info < static_cast<int>(sizeof(h->szInfoPath));
}

void AttachSemaphore(KORR_EBOX_HANDLE *h) {
  // A failed semaphore lookup is only logged; the handle is still treated as ready by its callers.
  if (KORREBox3xxxSemGet(h) < 0) {
    syslog(LOG_ERR, "%s:%d init public member Semid fail\n", KLIBC_SOURCE_FILE, __LINE__);
  }
}

// ---------------------------------------------------------------------------
// Unit forwarders.

KORR_EBOX_HANDLE *FirstChip(KORR_EBOX_HANDLE *unit) {
  // A unit handle's chip chain starts at its `next`; the unit handle itself holds only forwarders.
  return unit ? unit->next : nullptr;
}

// Calls the first chip's slot, or answers `failure` when there is none.
template <auto Slot, auto Failure, typename... Args>
auto ToFirstChip(KORR_EBOX_HANDLE *unit, Args... args) -> decltype(Failure) {
  // The failure value is fixed per slot by the template argument, so each forwarder in
  // FillUnitSlots chooses what "no chip" looks like to its caller.
  KORR_EBOX_HANDLE *chip = FirstChip(unit);
  if (!chip || !(chip->*Slot)) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return Failure;
  }
  return (chip->*Slot)(chip, args...);
}

// Runs a slot on every chip of the chain: 1 when each succeeded.
template <auto Slot>
int OnEveryChip(KORR_EBOX_HANDLE *unit, int argument) {
  // Unlike ToFirstChip, the loop does not stop at a failing chip: every chip is still tried, and
  // any missing slot or non-1 answer turns the overall result to 0.
  KORR_EBOX_HANDLE *chip = FirstChip(unit);
  if (!chip) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return 0;
  }
  int result = 1;
  for (; chip; chip = chip->next) {
    if (!(chip->*Slot)) {
      KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
      result = 0;
    } else if ((chip->*Slot)(chip, argument) != 1) {
      result = 0;
    }
  }
  return result;
}

const char *UnitUniqueGet(KORR_EBOX_HANDLE *unit) {
  KORR_EBOX_HANDLE *chip = FirstChip(unit);
  // Falls back to the literal "Unknown" so callers that format the name always get a string.
  return chip && chip->UniqueGet ? chip->UniqueGet(chip) : "Unknown";
}

// The chip that holds disk `disk` of the unit: each chip's disk count is
// taken off the index until it falls within a chip.
int UnitLedDiskStatusControl(KORR_EBOX_HANDLE *unit, int disk, int type) {
  // Example: chips holding 4 and 5 disks with disk 6 asked for: 6 is not below 4, so it becomes 2,
  // which is below 5, and the second chip's disk 2 is lit.
  if (disk < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  for (KORR_EBOX_HANDLE *chip = FirstChip(unit); chip; chip = chip->next) {
    int count = chip->DiskCountGet ? chip->DiskCountGet(chip) : -1;
    // A chip reporting zero disks stops the search here, though UnitDiskCountGet accepts zero as a
    // valid count.
    if (count <= 0) {
      syslog(LOG_ERR, "%s:%d failed to get disk number of host %u", KLIBC_SOURCE_FILE, __LINE__,
             static_cast<unsigned>(chip->hostNo));
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return 0;
    }
    if (disk < count) {
      if (!chip->LedDiskStatusControl) {
        KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
        return 0;
      }
      return chip->LedDiskStatusControl(chip, disk, type);
    }
    disk -= count;
  }
  // Reached when the index is at or past the total disk count of the chain.
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  return 0;
}

int UnitDiskPathGet(KORR_EBOX_HANDLE *unit, char *buf, int size) {
  if (!buf || size <= 0 || !FirstChip(unit)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  std::string joined;
  for (KORR_EBOX_HANDLE *chip = FirstChip(unit); chip; chip = chip->next) {
    // Each chip's own list must fit in 128 bytes; a chip failing or lacking the slot fails the
    // whole call without touching `buf`.
    char list[128];
    if (!chip->DiskPathGet || !chip->DiskPathGet(chip, list, sizeof(list))) {
      return 0;
    }
    if (!joined.empty()) {
      joined.push_back(',');
    }
    joined += list;
  }
  // Needs room for the terminator: a 10-character join needs `size` of at least 11.
  if (joined.size() + 1 > static_cast<std::size_t>(size)) {
    KLIBC_ERR(KLIBC_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  std::memcpy(buf, joined.c_str(), joined.size() + 1);
  return 1;
}

int UnitErrorProcessGet(KORR_EBOX_HANDLE *unit, int *yes) {
  if (!yes || !FirstChip(unit)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  int any = 0;
  for (KORR_EBOX_HANDLE *chip = FirstChip(unit); chip; chip = chip->next) {
    int chip_yes = 0;
    if (!chip->ErrorProcessGet || !chip->ErrorProcessGet(chip, &chip_yes)) {
      return 0;
    }
    // The unit answers yes when any one chip does; a single failing chip fails the call and leaves
    // `*yes` untouched.
    any |= chip_yes;
  }
  *yes = any ? 1 : 0;
  return 1;
}

// The unit's disks: the sum over its chips; a chip that cannot tell makes the
// whole count unknown.
int UnitDiskCountGet(KORR_EBOX_HANDLE *unit) {
  if (!FirstChip(unit)) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return -1;
  }
  int total = 0;
  for (KORR_EBOX_HANDLE *chip = FirstChip(unit); chip; chip = chip->next) {
    int count = chip->DiskCountGet ? chip->DiskCountGet(chip) : -1;
    // A count of zero is added as is; only a negative count or a missing slot makes the total -1.
    if (count < 0) {
      syslog(LOG_ERR, "%s:%d failed to get disk number of host %u", KLIBC_SOURCE_FILE, __LINE__,
             static_cast<unsigned>(chip->hostNo));
      KLIBC_ERR(KLIBC_ERR_OPERATION_FAILED);
      return -1;
    }
    total += count;
  }
  return total;
}

int UnitWait(KORR_EBOX_HANDLE *) {
  // The unit handle does no locking of its own; this only logs and reports success.
  syslog(LOG_ERR, "%s:%d This function should not be called!!!", KLIBC_SOURCE_FILE, __LINE__);
  return 1;
}

int UnitSignal(KORR_EBOX_HANDLE *) {
  syslog(LOG_ERR, "%s:%d This function should not be called!!!.", KLIBC_SOURCE_FILE, __LINE__);
  return 1;
}

int UnitIsSupportPowerBtnDisable(KORR_EBOX_HANDLE *unit) {
  KORR_EBOX_HANDLE *chip = FirstChip(unit);
  // Checks only that the first chip has the IsPowerBtnDisabled slot; it does not call it.
  return chip && chip->IsPowerBtnDisabled ? 1 : 0;
}

void FillUnitSlots(KORR_EBOX_HANDLE *h) {
  using H = KORR_EBOX_HANDLE;
  // Each template instance is an ordinary function matching the slot's signature, so it can be
  // stored in the handle like any chip slot.
  h->GpioAddr = ToFirstChip<&H::GpioAddr, 0u, unsigned>;
  h->ReadGpio = ToFirstChip<&H::ReadGpio, 0, unsigned, unsigned *>;
  h->WriteGpio = ToFirstChip<&H::WriteGpio, 0, unsigned>;
  h->IsPowerOn = ToFirstChip<&H::IsPowerOn, -1, unsigned *>;
  h->WhichFanErr = ToFirstChip<&H::WhichFanErr, -1>;
  h->FanSpeedGet = ToFirstChip<&H::FanSpeedGet, 1>;
  h->UniqueGet = UnitUniqueGet;
  h->PowerControl = ToFirstChip<&H::PowerControl, 0, int>;
  h->LedRaidReadyControl = ToFirstChip<&H::LedRaidReadyControl, 0, int>;
  h->LedDiskStatusControl = UnitLedDiskStatusControl;
  h->LedDiskStatusAllControl = OnEveryChip<&H::LedDiskStatusAllControl>;
  h->FanControl = ToFirstChip<&H::FanControl, 0, int>;
  // The identity and device-list queries are not forwarded; the unit handle answers them from the
  // host it was opened on.
  h->VendorIdGet = korr::ebox::InfoVendorIdGet;
  h->DeviceIdGet = korr::ebox::InfoDeviceIdGet;
  h->RedundantPowerStatGet = ToFirstChip<&H::RedundantPowerStatGet, -1, int *>;
  h->DiskPathGet = UnitDiskPathGet;
  h->ErrorProcessGet = UnitErrorProcessGet;
  h->HasDeviceList = korr::ebox::InfoHasDeviceList;
  h->DiskCountGet = UnitDiskCountGet;
  h->FanCountGet = ToFirstChip<&H::FanCountGet, -1>;
  h->Wait = UnitWait;
  h->Signal = UnitSignal;
  h->PsuBuzzerMute = ToFirstChip<&H::PsuBuzzerMute, 0>;
  h->PowerBtnDisableSet = ToFirstChip<&H::PowerBtnDisableSet, 0, int>;
  h->IsPowerBtnDisabled = ToFirstChip<&H::IsPowerBtnDisabled, -1>;
  h->IsSupportPowerBtnDisable = UnitIsSupportPowerBtnDisable;
  h->SwitchModeGet = ToFirstChip<&H::SwitchModeGet, -1>;
  h->DeepSleepLedCtl = ToFirstChip<&H::DeepSleepLedCtl, 0, int>;
  h->LedDiskLight = OnEveryChip<&H::LedDiskLight>;
}

// Frees a handle and every handle linked after it through `next`.
void FreeHandleChain(KORR_EBOX_HANDLE *h) {
  while (h) {
    KORR_EBOX_HANDLE *next = h->next;
    std::free(h);
    h = next;
  }
}

KORR_EBOX_HANDLE *NewHandle() {
  // Zeroed memory leaves every slot and `next` null; semId alone is set to -1 rather than 0.
  auto *h = static_cast<KORR_EBOX_HANDLE *>(std::calloc(1, sizeof(KORR_EBOX_HANDLE)));
  if (!h) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  h->semId = -1;
  return h;
}

// Reads one value of the host's information file (at least 32 bytes of
// room). 1, or 0 when the handle or buffer is bad or the key is missing.
int HostInfoValueGet(KORR_EBOX_HANDLE *pHandle, const char *key, char *szBuf, int cbBuf) {
  // Buffers under 32 bytes are refused even when the value would fit.
  if (!pHandle || !szBuf || cbBuf < 32) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (KLIBCFileGetKeyValue(pHandle->szInfoPath, key, szBuf, cbBuf, 0) <= 0) {
    syslog(LOG_ERR, "%s:%d Failed to get %s of host %u", KLIBC_SOURCE_FILE, __LINE__, key,
           static_cast<unsigned>(pHandle->hostNo));
    return 0;
  }
  return 1;
}

// Clears a handle, sets its paths from the host folder and reads the chip's
// "deviceid" into `device`; false when either fails.
bool StartHandle(KORR_EBOX_HANDLE *pHandle, const char *szHostPath, char *device, int size) {
  // The wipe also clears `next`, so any chain link must be set after this call.
  std::memset(pHandle, 0, sizeof(*pHandle));
  pHandle->semId = -1;
  if (!SetPaths(pHandle, szHostPath)) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return false;
  }
  // The "deviceid" value picks the chip family in both handle constructors.
  return KLIBCFileGetKeyValue(pHandle->szInfoPath, "deviceid", device, size, 0) > 0;
}

}  // namespace

extern "C" int KORREBoxIsSupport(void) {
  // The answer is cached after the first call, including a 0 from a BIOS that could not be opened,
  // so later calls never retry.
  static int supported = -1;
  if (supported >= 0) {
    return supported;
  }
  supported = 0;
  int fd = KORRBiosOpen();
  if (fd < 0) {
    return supported;
  }
  int answer = 0;
  if (korr::platform::BiosIoctl(fd, korr::platform::kBiosEboxSupport, &answer) == 0) {
    // Answers 0 and 3 both count as unsupported; every other value counts as supported.
    supported = answer != 0 && answer != 3 ? 1 : 0;
  }
  close(fd);
  return supported;
}

extern "C" int KORREBoxHostHasUnit(const char *szHostPath) {
  if (!szHostPath || !KORREBoxIsSupport()) {
    return 0;
  }
  try {
    // A host counts as having a unit when its information file has a non-empty "korr_device_list".
    return InfoValue(InfoPathOf(szHostPath), "korr_device_list").empty() ? 0 : 1;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return 0;
  }
}

extern "C" int KORREBoxHostHasUnitByNo(unsigned int hostNo) {
  char folder[64];
  // The trailing slash is needed by SetPaths, which joins file names straight onto the folder.
  std::snprintf(folder, sizeof(folder), "/sys/class/scsi_host/host%u/", hostNo);
  return KORREBoxHostHasUnit(folder);
}

extern "C" int KORREBoxHandleGet(const char *szHostPath, KORR_EBOX_HANDLE *pHandle, int hostNo) {
  if (!szHostPath || !pHandle) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  if (!KORREBoxHostHasUnit(szHostPath)) {
    return 0;
  }
  char device[32];
  if (!StartHandle(pHandle, szHostPath, device, sizeof(device))) {
    return 0;
  }
  char emid[32];
  char unique[32];
  // Both keys must be present even though only "Unique" and whether "EMID" equals "0" reach
  // FillChipSlots.
  if (KLIBCFileGetKeyValue(pHandle->szInfoPath, "EMID", emid, sizeof(emid), 0) <= 0 ||
      KLIBCFileGetKeyValue(pHandle->szInfoPath, "Unique", unique, sizeof(unique), 0) <= 0) {
    return 0;
  }
  ChipFamily family = korr::ebox::FamilyOfDevice(device);
  if (family == ChipFamily::kUnsupported) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return 0;
  }
  korr::ebox::FillChipSlots(pHandle, family, std::strcmp(emid, "0") == 0, unique);
  pHandle->hostNo = hostNo;
  AttachSemaphore(pHandle);
  return 1;
}

extern "C" int KORREBoxUnitHandleGet(const char *szHostPath, KORR_EBOX_HANDLE *pHandle,
                                     int hostNo) {
  // Unlike KORREBoxHandleGet, this does not check that the host carries a device list.
  if (!szHostPath || !pHandle) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char device[32];
  if (!StartHandle(pHandle, szHostPath, device, sizeof(device))) {
    return 0;
  }
  if (korr::ebox::FamilyOfDevice(device) == ChipFamily::kUnsupported) {
    KLIBC_ERR(KLIBC_ERR_UNIT_NOT_SUPPORTED);
    return 0;
  }
  FillUnitSlots(pHandle);
  pHandle->hostNo = hostNo;
  AttachSemaphore(pHandle);
  // The new `next` is a blank handle for the caller to fill as the first chip, as OpenUnit does
  // with KORREBoxHandleGet; when it cannot be allocated the slots are already set but 0 is
  // returned.
  pHandle->next = NewHandle();
  return pHandle->next ? 1 : 0;
}

extern "C" int KORREBoxHostInfoDeviceEmidGet(KORR_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf) {
  return HostInfoValueGet(pHandle, "EMID", szBuf, cbBuf);
}

extern "C" int KORREBoxHostInfoDeviceUniqueGet(KORR_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf) {
  return HostInfoValueGet(pHandle, "Unique", szBuf, cbBuf);
}

extern "C" int KORREBoxHostInfoErrorProcessGet(KORR_EBOX_HANDLE *pHandle, int *pYes) {
  if (!pHandle || !pYes) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char value[32];
  if (KLIBCFileGetKeyValue(pHandle->szInfoPath, "error_handle", value, sizeof(value), 0) <= 0) {
    return 0;
  }
  // Only the exact strings "yes" and "no" are accepted; any other content is logged and fails with
  // `*pYes` unchanged.
  if (std::strcmp(value, "yes") == 0) {
    *pYes = 1;
    return 1;
  }
  if (std::strcmp(value, "no") == 0) {
    *pYes = 0;
    return 1;
  }
  syslog(LOG_ERR, "%s:%d value of [%s] is [%s]. Not right", KLIBC_SOURCE_FILE, __LINE__,
         "error_handle", value);
  KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
  return 0;
}

// ---------------------------------------------------------------------------
// Discovery and grouping.

namespace {

// Frees the record and, through KORREBoxHostListFree, every record linked after it, so a HostPtr
// owns a whole list tail.
struct HostFree {
  void operator()(KORR_EBOX_HOST *host) const { KORREBoxHostListFree(host); }
};
using HostPtr = std::unique_ptr<KORR_EBOX_HOST, HostFree>;

KORR_EBOX_HOST *NewHost() {
  auto *host = static_cast<KORR_EBOX_HOST *>(std::calloc(1, sizeof(KORR_EBOX_HOST)));
  if (!host) {
    throw std::bad_alloc();
  }
  // Records default to unit index 1 until a sequence says otherwise.
  host->unitIndex = 1;
  return host;
}

// One port-multiplier host with its chip handle, or null when the host
// carries no supported chip.
HostPtr ReadHost(const std::string &name) {
  char *end = nullptr;
  // Skips the four-character "host" prefix: "host3" gives 3, while "host" or "host3x" is rejected.
  unsigned long number = std::strtoul(name.c_str() + 4, &end, 10);
  if (end == name.c_str() + 4 || *end != '\0') {
    return nullptr;
  }
  HostPtr host(NewHost());
  host->hostNo = static_cast<int>(number);
  std::snprintf(host->szHostPath, sizeof(host->szHostPath), "%s%s/", kScsiHostFolder, name.c_str());
  host->pHandle = NewHandle();
  if (!host->pHandle) {
    throw std::bad_alloc();
  }
  KORR_EBOX_HANDLE *h = host->pHandle;
  if (!KORREBoxHandleGet(host->szHostPath, h, host->hostNo)) {
    // Returning here frees the record and its handle through HostPtr.
    return nullptr;
  }
  h->VendorIdGet(h, host->szVendorId, sizeof(host->szVendorId));
  h->DeviceIdGet(h, host->szDeviceId, sizeof(host->szDeviceId));
  std::string info = InfoPathOf(host->szHostPath);
  std::string disks = InfoValue(info, "korr_device_list");
  host->pDisks = KLIBCSzListAlloc(512);
  // The device list is split on commas into the host's disk list; failure to split is treated as
  // out of memory.
  if (!host->pDisks || KLIBCStrTok(disks.c_str(), ",", &host->pDisks) < 0) {
    throw std::bad_alloc();
  }
  host->deepSleep = InfoValue(info, "deepsleep_support") == "yes" ? 1 : 0;
  return host;
}

std::string Emid(const KORR_EBOX_HOST *host) {
  return InfoValue(InfoPathOf(host->szHostPath), "EMID");
}

// The unit numbering of "/tmp/eunitseq": disk names in unit order.
struct UnitSequence {
  bool present = false;
  std::vector<std::string> disks;
};

// A missing file or key is not an error: it returns true with `present` left false, so every unit
// keeps index 1. Only a parse failure returns false and stops discovery.
bool ReadUnitSequence(UnitSequence *sequence) {
  char value[1024];
  if (KLIBCFileGetKeyValue(kUnitSequenceFile, "eunitseq", value, sizeof(value), 0) <= 0) {
    return true;
  }
  KLIBSZLIST *list = KLIBCSzListAlloc(512);
  if (!list) {
    syslog(LOG_ERR, "%s:%d no mem space available.", KLIBC_SOURCE_FILE, __LINE__);
    throw std::bad_alloc();
  }
  std::unique_ptr<KLIBSZLIST, void (*)(KLIBSZLIST *)> owned(list, KLIBCSzListFree);
  if (KLIBCStrSep(value, ",", &list) < 0) {
    owned.release();
    KLIBCSzListFree(list);
    syslog(LOG_ERR, "%s:%d failed to parse host sequence.", KLIBC_SOURCE_FILE, __LINE__);
    return false;
  }
  owned.release();
  owned.reset(list);
  sequence->present = true;
  for (int i = 0; i < list->count; ++i) {
    sequence->disks.emplace_back(KLIBCSzListGet(list, i));
  }
  return true;
}

int UnitIndexOf(const KORR_EBOX_HOST *host, const UnitSequence &sequence) {
  // The index is the 1-based position of the host's first disk in the sequence, with its first
  // five characters dropped. Example: sequence "sdb,sdc" and first disk "/dev/sdc" give 2.
  if (!sequence.present || host->pDisks->count == 0) {
    return 1;
  }
  std::string_view first = KLIBCSzListGet(host->pDisks, 0);
  first.remove_prefix(std::min<std::size_t>(5, first.size()));
  auto it = std::find(sequence.disks.begin(), sequence.disks.end(), first);
  if (it == sequence.disks.end()) {
    return 1;
  }
  return 1 + static_cast<int>(it - sequence.disks.begin());
}

bool AppendDisks(KLIBSZLIST **to, const KLIBSZLIST *from) {
  // Stops at the first push that fails, leaving earlier disks already appended.
  for (int i = 0; i < from->count; ++i) {
    if (KLIBCSzListPush(to, KLIBCSzListGet(from, i)) < 0) {
      return false;
    }
  }
  return true;
}

// A unit record for a host whose "EMID" is "0"; null when it cannot be made.
HostPtr OpenUnit(const KORR_EBOX_HOST *chip, const UnitSequence &sequence) {
  // The record copies the chip's identity, then gets two handles on the same host: the unit handle
  // with forwarders and, as its `next`, the host's own chip handle.
  HostPtr unit(NewHost());
  std::memcpy(unit->szVendorId, chip->szVendorId, sizeof(unit->szVendorId));
  std::memcpy(unit->szDeviceId, chip->szDeviceId, sizeof(unit->szDeviceId));
  std::memcpy(unit->szHostPath, chip->szHostPath, sizeof(unit->szHostPath));
  unit->hostNo = chip->hostNo;
  unit->deepSleep = chip->deepSleep;
  unit->pHandle = NewHandle();
  unit->pDisks = KLIBCSzListAlloc(512);
  if (!unit->pHandle || !unit->pDisks) {
    throw std::bad_alloc();
  }
  // Any failure discards the whole record through HostPtr, including handles already opened.
  if (!KORREBoxUnitHandleGet(unit->szHostPath, unit->pHandle, unit->hostNo) ||
      !KORREBoxHandleGet(unit->szHostPath, unit->pHandle->next, unit->hostNo) ||
      !AppendDisks(&unit->pDisks, chip->pDisks)) {
    return nullptr;
  }
  unit->unitIndex = UnitIndexOf(chip, sequence);
  return unit;
}

// The unit whose first chip shares the host's "sata_host", else "port_no".
KORR_EBOX_HOST *UnitOfChip(const std::vector<HostPtr> &units, const KORR_EBOX_HOST *chip) {
  // "sata_host" is tried first; "port_no" is used only when the host lacks "sata_host" or no unit
  // matches it.
  for (const char *key : {"sata_host", "port_no"}) {
    std::string value = InfoValue(InfoPathOf(chip->szHostPath), key);
    if (value.empty()) {
      continue;
    }
    for (const HostPtr &unit : units) {
      // Compares with the information file of the host each unit was opened on, which is its first
      // chip.
      if (InfoValue(InfoPathOf(unit->szHostPath), key) == value) {
        return unit.get();
      }
    }
  }
  return nullptr;
}

// Appends a later chip to its unit's chain and its disks to the unit's list.
void AttachChip(const std::vector<HostPtr> &units, KORR_EBOX_HOST *chip) {
  KORR_EBOX_HOST *unit = UnitOfChip(units, chip);
  // A chip that matches no unit is dropped without a log entry.
  if (!unit) {
    return;
  }
  KORR_EBOX_HANDLE *handle = NewHandle();
  if (!handle) {
    throw std::bad_alloc();
  }
  if (!KORREBoxHandleGet(chip->szHostPath, handle, chip->hostNo)) {
    std::free(handle);
    return;
  }
  // Appending at the tail keeps the chain in the order chips are attached, which DiscoverUnits
  // makes ascending by EMID.
  KORR_EBOX_HANDLE *last = unit->pHandle;
  while (last->next) {
    last = last->next;
  }
  last->next = handle;
  if (!AppendDisks(&unit->pDisks, chip->pDisks)) {
    throw std::bad_alloc();
  }
}

// Links records into a list, handing their ownership to it.
KORR_EBOX_HOST *Link(std::vector<HostPtr> &records) {
  KORR_EBOX_HOST *head = nullptr;
  // Walking backwards keeps the list in the vector's order: records A, B, C give A→B→C.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    (*it)->next = head;
    head = it->release();
  }
  records.clear();
  return head;
}

int DiscoverUnits(KORR_EBOX_HOST **ppList) {
  std::vector<HostPtr> chips;
  for (const std::string &name : ScsiHosts()) {
    if (HostPtr host = ReadHost(name)) {
      chips.push_back(std::move(host));
    }
  }
  UnitSequence sequence;
  if (!ReadUnitSequence(&sequence)) {
    return -1;
  }
  std::vector<HostPtr> units;
  std::vector<std::pair<long, KORR_EBOX_HOST *>> later;
  for (HostPtr &chip : chips) {
    // Hosts with EMID "0" open units in the order ScsiHosts lists them; every other host is
    // deferred so it can join a unit that already exists.
    std::string emid = Emid(chip.get());
    if (emid.empty()) {
      syslog(LOG_ERR, "%s:%d Failed to get EMID of %s", KLIBC_SOURCE_FILE, __LINE__,
             chip->szHostPath);
      continue;
    }
    if (emid != "0") {
      // A non-numeric EMID parses as 0 and sorts first among the deferred hosts.
      later.emplace_back(std::strtol(emid.c_str(), nullptr, 10), chip.get());
      continue;
    }
    if (HostPtr unit = OpenUnit(chip.get(), sequence)) {
      units.push_back(std::move(unit));
    } else {
      syslog(LOG_ERR, "%s:%d failed to merge host %u", KLIBC_SOURCE_FILE, __LINE__,
             static_cast<unsigned>(chip->hostNo));
    }
  }
  // Stable, so hosts with equal EMIDs keep their discovery order in the chain.
  std::stable_sort(later.begin(), later.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // The raw pointers in `later` stay valid because `chips` still owns every chip record until this
  // function returns.
  for (const auto &[emid, chip] : later) {
    AttachChip(units, chip);
  }
  // Only units are counted and returned; the per-host chip records are freed with `chips` when the
  // function returns.
  int count = static_cast<int>(units.size());
  *ppList = Link(units);
  return count;
}

}  // namespace

extern "C" int KORREBoxHostListGet(KORR_EBOX_HOST **ppList) {
  if (!ppList) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  *ppList = nullptr;
  try {
    return DiscoverUnits(ppList);
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}

extern "C" void KORREBoxHostListFree(KORR_EBOX_HOST *pList) {
  while (pList) {
    KORR_EBOX_HOST *next = pList->next;
    // Each record owns its disk list and its whole handle chain, freed with it.
    KLIBCSzListFree(pList->pDisks);
    FreeHandleChain(pList->pHandle);
    std::free(pList);
    pList = next;
  }
}

extern "C" int KORREBoxUnitNameGetByDisk(const char *szDisk, char *szName, int cbName) {
  if (!szDisk || !szName || cbName <= 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (!KORREBoxIsSupport()) {
    KLIBC_ERR(KLIBC_ERR_NOT_SUPPORTED);
    return -1;
  }
  try {
    std::string disk = szDisk;
    // The "/dev/" prefix is added when absent, so "sda" and "/dev/sda" find the same disk.
    if (!disk.starts_with("/dev/")) {
      disk = "/dev/" + disk;
    }
    KORR_EBOX_HOST *list = nullptr;
    if (KORREBoxHostListGet(&list) < 0) {
      return -1;
    }
    // Owning the list here frees every record on each return path below.
    HostPtr owned(list);
    for (KORR_EBOX_HOST *unit = list; unit; unit = unit->next) {
      int position = KLIBCSzListFind(unit->pDisks, disk.c_str());
      if (position < 0) {
        continue;
      }
      char name[32];
      // Example: unique "Korrinth-AB" with unit index 2 becomes "Korrinth-AB-2", shown as "AB-2".
      std::snprintf(name, sizeof(name), "%s-%u", unit->pHandle->UniqueGet(unit->pHandle),
                    static_cast<unsigned>(unit->unitIndex));
      std::string_view shown = name;
      if (shown.starts_with(kMakerPrefix)) {
        shown.remove_prefix(kMakerPrefix.size());
      }
      // Longer names are cut to cbName - 1 characters so the terminator always fits.
      std::size_t length = std::min(shown.size(), static_cast<std::size_t>(cbName - 1));
      std::memcpy(szName, shown.data(), length);
      szName[length] = '\0';
      // The answer is the disk's position within the unit's combined disk list, not a position
      // within one chip.
      return position;
    }
    KLIBC_ERR(KLIBC_ERR_NOT_FOUND);
    return -1;
  } catch (const std::bad_alloc &) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return -1;
  }
}
