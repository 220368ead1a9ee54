// The disk request seam: the HDIO, SG_IO and SCSI ioctls that read a disk's
// ATA IDENTIFY data. The appliance supplies real disks; a descriptor of a
// block or character device goes straight to the kernel.
//
// In the sandbox "/dev/sdX" is a regular file holding the disk's 512-byte
// IDENTIFY image, and the requests are answered from it as a drive would:
//   HDIO_GET_IDENTITY        the image
//   HDIO_DRIVE_CMD           IDENTIFY (0xEC) or IDENTIFY PACKET (0xA1)
//   SG_IO                    ATA PASS-THROUGH(16) carrying 0xEC or 0xA1
//   SCSI_IOCTL_SEND_COMMAND  the Marvell vendor block (DiskMarvellRequest)
// A drive whose word 0 has bit 15 set is a packet device: it aborts 0xEC,
// any other drive aborts 0xA1. Beside the image, "<path>.fail" makes
// requests fail with EIO: one line per rule, a request name as above and,
// optionally, the ATA command it applies to ("HDIO_DRIVE_CMD 0xec"); and
// every request asked is appended to "<path>.log" as "<name>" or
// "<name> 0x<command>".
#ifndef KORR_PLATFORM_DISK_DEVICE_H
#define KORR_PLATFORM_DISK_DEVICE_H

#include <cstddef>
#include <cstdint>

namespace korr::platform {

inline constexpr std::size_t kIdentifySize = 512;

// HDIO_DRIVE_CMD: 4 header bytes {command, sector, feature, count}, then data.
struct DiskDriveCmd {
  uint8_t command;
  uint8_t sector;
  uint8_t feature;
  uint8_t count;
  uint8_t data[kIdentifySize];
};
static_assert(sizeof(DiskDriveCmd) == 516);

// The Marvell SoC SATA host's vendor request through SCSI_IOCTL_SEND_COMMAND:
// the 12-byte block sits at the start of data; the reply overwrites data,
// its 512 bytes of result starting at the block's ATA command byte.
inline constexpr uint8_t kMarvellOpcode = 0xF0;
inline constexpr std::size_t kMarvellBlockSize = 12;
inline constexpr std::size_t kMarvellCommandOffset = 7;  // ATA command byte
inline constexpr std::size_t kMarvellCountOffset = 2;    // sector count
inline constexpr uint32_t kMarvellTransfer = 540;        // bytes in and out
struct DiskMarvellRequest {
  uint32_t inlen;
  uint32_t outlen;
  uint8_t data[kMarvellBlockSize + kMarvellTransfer];
};
static_assert(sizeof(DiskMarvellRequest) == 560);
static_assert(kMarvellCommandOffset + kIdentifySize <= kMarvellTransfer);

// Issues `request` on fd: the kernel's answer for a device, the emulated one
// for a regular file. Returns what ioctl returns (-1 with errno on failure).
int DiskIoctl(int fd, unsigned long request, void *arg);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_DISK_DEVICE_H
