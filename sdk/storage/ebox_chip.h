// Inside the SDK: the chip families of expansion units and their model
// table, shared by the chip operations and the handle code.
#ifndef KORR_SDK_STORAGE_EBOX_CHIP_H
#define KORR_SDK_STORAGE_EBOX_CHIP_H

#include <string_view>

#include "korr/ebox.h"

namespace korr::ebox {

enum class ChipFamily { kUnsupported, kFirst, kSecond };

// The family a "deviceid" names: "3726" or "3826" the first, "9705" the second.
ChipFamily FamilyOfDevice(std::string_view device_id);

// Fills the operation slots of a chip handle: those of its family, minus the
// optional ones its unit's model (the "Unique" code) or its position (a
// unit's first chip or a later one) does not support.
void FillChipSlots(KORR_EBOX_HANDLE *handle, ChipFamily family, bool first_chip,
                   std::string_view model_code);

// Keys of a handle's information file (slots 13, 14, 16 and 18 of a chip).
int InfoVendorIdGet(KORR_EBOX_HANDLE *handle, char *buf, int size);
int InfoDeviceIdGet(KORR_EBOX_HANDLE *handle, char *buf, int size);
int InfoDiskPathGet(KORR_EBOX_HANDLE *handle, char *buf, int size);  // at most 128 bytes
int InfoHasDeviceList(KORR_EBOX_HANDLE *handle);

}  // namespace korr::ebox

#endif  // KORR_SDK_STORAGE_EBOX_CHIP_H
