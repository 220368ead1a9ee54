// Disk request seam: passes device descriptors to the kernel and answers the
// IDENTIFY requests of a sandbox disk (a regular file holding its IDENTIFY
// image). The appliance's disks answer the real requests.
#include "platform/disk_device.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/io.h"
#include "request_error.h"

namespace korr::platform {
namespace {

constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtaIdentifyPacket = 0xA1;
constexpr uint8_t kAtaPassThrough16 = 0x85;

// One sandbox disk: its image path and the requests asked of it.
class SandboxDisk {
 public:
  SandboxDisk(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Logs the request and tells whether a rule of the ".fail" file refuses it.
  bool Refused(const char *name, std::optional<uint8_t> command) const {
    Log(name, command);
    std::ifstream rules(path_ + ".fail");
    std::string line;
    while (std::getline(rules, line)) {
      std::istringstream words(line);
      std::string rule_name, rule_command;
      words >> rule_name >> rule_command;
      if (rule_name != name) {
        continue;
      }
      if (rule_command.empty()) {
        return true;
      }
      if (command && std::strtoul(rule_command.c_str(), nullptr, 16) == *command) {
        return true;
      }
    }
    return false;
  }

  bool ReadImage(uint8_t *out) const {
    return pread(fd_, out, kIdentifySize, 0) == static_cast<ssize_t>(kIdentifySize);
  }

  // What the drive answers to an ATA IDENTIFY command: its image, or an abort
  // when the command does not suit the kind of drive.
  bool Identify(uint8_t command, uint8_t *out) const {
    if (!ReadImage(out)) {
      return false;
    }
    bool packet_device = (out[1] & 0x80) != 0;
    if (command == kAtaIdentify) {
      return !packet_device;
    }
    if (command == kAtaIdentifyPacket) {
      return packet_device;
    }
    return false;
  }

 private:
  void Log(const char *name, std::optional<uint8_t> command) const {
    std::ofstream log(path_ + ".log", std::ios::app);
    log << name;
    if (command) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), " 0x%02x", *command);
      log << hex;
    }
    log << '\n';
  }

  int fd_;
  std::string path_;
};

int GetIdentity(const SandboxDisk &disk, void *arg) {
  if (disk.Refused("HDIO_GET_IDENTITY", std::nullopt)) {
    return Fail(EIO);
  }
  return disk.ReadImage(static_cast<uint8_t *>(arg)) ? 0 : Fail(EIO);
}

int DriveCmd(const SandboxDisk &disk, void *arg) {
  auto *cmd = static_cast<DiskDriveCmd *>(arg);
  if (disk.Refused("HDIO_DRIVE_CMD", cmd->command)) {
    return Fail(EIO);
  }
  if (cmd->count != 1 || !disk.Identify(cmd->command, cmd->data)) {
    return Fail(EIO);
  }
  return 0;
}

int ScsiGenericIo(const SandboxDisk &disk, void *arg) {
  auto *io = static_cast<sg_io_hdr_t *>(arg);
  if (io->interface_id != 'S' || io->cmdp == nullptr || io->cmd_len != 16 ||
      io->cmdp[0] != kAtaPassThrough16) {
    return Fail(EINVAL);
  }
  uint8_t command = io->cmdp[14];
  if (disk.Refused("SG_IO", command)) {
    return Fail(EIO);
  }
  if (io->dxfer_direction != SG_DXFER_FROM_DEV || io->dxfer_len < kIdentifySize ||
      io->dxferp == nullptr) {
    return Fail(EINVAL);
  }
  io->status = 0;
  io->host_status = 0;
  io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  if (!disk.Identify(command, static_cast<uint8_t *>(io->dxferp))) {
    io->status = 0x02;  // CHECK CONDITION: the drive aborted the command
    return 0;
  }
  return 0;
}

int MarvellSend(const SandboxDisk &disk, void *arg) {
  auto *request = static_cast<DiskMarvellRequest *>(arg);
  if (request->data[0] != kMarvellOpcode) {
    return Fail(EINVAL);
  }
  uint8_t command = request->data[kMarvellCommandOffset];
  if (disk.Refused("SCSI_IOCTL_SEND_COMMAND", command)) {
    return Fail(EIO);
  }
  if (request->outlen < kMarvellTransfer || request->data[kMarvellCountOffset] != 1) {
    return Fail(EINVAL);
  }
  uint8_t reply[kIdentifySize];
  if (!disk.Identify(command, reply)) {
    return Fail(EIO);
  }
  std::memcpy(request->data + kMarvellCommandOffset, reply, kIdentifySize);
  return 0;
}

}  // namespace

int DiskIoctl(int fd, unsigned long request, void *arg) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    return ioctl(fd, request, arg);
  }
  if (arg == nullptr) {
    return Fail(EFAULT);
  }
  SandboxDisk disk(fd, io::PathOfFd(fd));
  switch (request) {
    case HDIO_GET_IDENTITY:
      return GetIdentity(disk, arg);
    case HDIO_DRIVE_CMD:
      return DriveCmd(disk, arg);
    case SG_IO:
      return ScsiGenericIo(disk, arg);
    case SCSI_IOCTL_SEND_COMMAND:
      return MarvellSend(disk, arg);
    default:
      return Fail(ENOTTY);
  }
}

}  // namespace korr::platform
