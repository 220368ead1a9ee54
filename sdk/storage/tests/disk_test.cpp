// Disks: port classification, path parsing, partition ranges through
// sfdisk, and the SMART identity read through each command interface from
// sandbox disks (regular files holding an IDENTIFY image).
#include "korr/disk.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "korr/error.h"
#include "korr/testing/sandbox.h"

namespace {

using korr::testing::ExpectInChild;
using korr::testing::FakeProgram;
using korr::testing::MakeDirs;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;

// The port masks and the RAID answer are cached per process: each test runs
// its checks in a child of its own (ExpectInChild).

// sda-sdd internal, sde-sdg eSATA, sdi-sdl USB, sdm cache.
constexpr const char *kPortConfig =
    "internalportcfg=\"0xf\"\n"
    "esataportcfg=\"0x70\"\n"
    "usbportcfg=\"0xf00\"\n"
    "cacheportcfg=\"0x1000\"\n";

// An ATA text field: characters paired and swapped within each 16-bit word.
void PutAtaText(std::string *image, std::size_t offset, std::string text, std::size_t length) {
  // Pads with blanks or cuts to the field length, so every swapped pair exists; for example
  // firmware "82.00A82" at length 8 is stored as the bytes "280.A028".
  text.resize(length, ' ');
  for (std::size_t i = 0; i < length; i += 2) {
    (*image)[offset + i] = text[i + 1];
    (*image)[offset + i + 1] = text[i];
  }
}

// Settings of one IDENTIFY image; the defaults give the serial and firmware the reads are expected
// to return after trimming.
struct Identify {
  // Read back as "WD-WCC4E1234567", with the blanks on both sides gone.
  std::string serial = "  WD-WCC4E1234567";  // two leading blanks, trailing ones padded
  std::string firmware = "82.00A82";
  // Sets word 0 bit 15; the packet test's request logs show the reads then switch from command
  // 0xec to 0xa1.
  bool packet = false;
  // Adds the signature byte at 510 and a checksum at 511; the default images carry neither and
  // still read.
  bool signature = false;
  // When false the checksum is one too high, so the image's byte sum ends at 1 modulo 256 and the
  // read reports "Read identify failed".
  bool good_sum = true;
};

// Builds the 512-byte image the sandbox disk returns: serial in bytes 20-39 (words 10-19),
// firmware in bytes 46-53 (words 23-26).
std::string IdentifyImage(const Identify &id) {
  std::string image(512, '\0');
  if (id.packet) {
    image[1] = static_cast<char>(0x85);  // word 0 bit 15
  }
  PutAtaText(&image, 20, id.serial, 20);
  PutAtaText(&image, 46, id.firmware, 8);
  if (id.signature) {
    image[510] = static_cast<char>(0xA5);
    // The checksum makes all 512 bytes sum to 0 modulo 256: if bytes 0-510 sum to 0x3A5, then
    // 0x3A5 % 256 = 0xA5 and byte 511 = 256 - 0xA5 = 0x5B; the outer % 256 turns a needed 256 into
    // 0.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 511; ++i) {
      sum += static_cast<unsigned char>(image[i]);
    }
    image[511] = static_cast<char>((256 - sum % 256) % 256 + (id.good_sum ? 0 : 1));
  }
  return image;
}

// Fixture: each test starts from the sandbox with the masks of kPortConfig and one expansion unit
// listed by host3.
class DiskTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("/etc.defaults/korrinfo.conf", kPortConfig);
    // An expansion unit on the eSATA port g lists sdga and sdgb.
    WriteFile("/sys/class/scsi_host/host3/korr_pm_info",
              "deviceid=\"3726\"\nkorr_device_list=\"/dev/sdga,/dev/sdgb\"\n");
    // A host folder without korr_pm_info, which the expansion-unit disk list passes over.
    MakeDirs("/sys/class/scsi_host/host0");
  }
};

// Mask bit i stands for disk letter 'a' + i: 0xf covers sda-sdd, 0x70 sde-sdg, 0xf00 sdi-sdl and
// 0x1000 sdm, so sdz matches none and is OTHER. Names listed by an expansion unit are EBOX ahead
// of any mask, while sdgc, not listed, falls back to the mask of sdg. A bare "sd", a digit, a
// capital or '~' after it gives UNKNOWN, as does "hda".
TEST_F(DiskTest, PortTypesFollowTheMasksInTheirOrder) {
  ExpectInChild([] {
    struct Case {
      const char *name;
      int port;
    } cases[] = {
        {"sda", KORR_DISK_PORT_INTERNAL}, {"sdd", KORR_DISK_PORT_INTERNAL},
        {"sde", KORR_DISK_PORT_ESATA},    {"sdga", KORR_DISK_PORT_EBOX},
        {"sdgb", KORR_DISK_PORT_EBOX},    {"sdg", KORR_DISK_PORT_ESATA},  // not "sdga"'s prefix
        {"sdgc", KORR_DISK_PORT_ESATA},   {"sdi", KORR_DISK_PORT_USB},
        {"sdm", KORR_DISK_PORT_CACHE},    {"sdz", KORR_DISK_PORT_OTHER},
        {"isda", KORR_DISK_PORT_ISD},     {"hda", KORR_DISK_PORT_UNKNOWN},
        {"sd", KORR_DISK_PORT_UNKNOWN},   {"sd1", KORR_DISK_PORT_UNKNOWN},
        {"sdA", KORR_DISK_PORT_UNKNOWN},  {"sd~", KORR_DISK_PORT_UNKNOWN},
    };
    for (const Case &c : cases) {
      EXPECT_EQ(KORRDiskPortTypeGet(c.name), c.port) << c.name;
    }
    // KORRDiskPortGet takes a path or bare name and ignores the partition digits, so /dev/sdb3
    // resolves as sdb; korrboot names are BOOT, and null yields UNKNOWN rather than -1.
    EXPECT_EQ(KORRDiskPortGet("/dev/sdb3"), KORR_DISK_PORT_INTERNAL);
    EXPECT_EQ(KORRDiskPortGet("/dev/sdga5"), KORR_DISK_PORT_EBOX);
    EXPECT_EQ(KORRDiskPortGet("/dev/korrboot1"), KORR_DISK_PORT_BOOT);
    EXPECT_EQ(KORRDiskPortGet("sdi"), KORR_DISK_PORT_USB);
    EXPECT_EQ(KORRDiskPortGet(nullptr), KORR_DISK_PORT_UNKNOWN);
  });
}

// With only usbportcfg present the other masks count as empty: sdi is still USB and sda, matched
// by nothing, is OTHER rather than UNKNOWN.
TEST_F(DiskTest, OnlyAUsbMaskLeavesOtherDisksUnclassified) {
  WriteFile("/etc.defaults/korrinfo.conf", "usbportcfg=\"0xF00\"\n");
  ExpectInChild([] {
    EXPECT_EQ(KORRDiskPortTypeGet("sdi"), KORR_DISK_PORT_USB);
    EXPECT_EQ(KORRDiskPortTypeGet("sda"), KORR_DISK_PORT_OTHER);
  });
}

// A missing usbportcfg fails the whole lookup and is logged; the failure is not kept, since
// rewriting the file in the same child lets the next call classify sda.
TEST_F(DiskTest, WithoutTheUsbMaskNothingIsADiskAndTheMasksAreAskedAgain) {
  WriteFile("/etc.defaults/korrinfo.conf", "internalportcfg=\"0xf\"\n");
  ExpectInChild([] {
    SyslogListener syslog;
    EXPECT_EQ(KORRDiskPortTypeGet("sda"), KORR_DISK_PORT_UNKNOWN);
    EXPECT_TRUE(syslog.Contains("Get usbportcfg key from /etc.defaults/korrinfo.conf Error"));
    WriteFile("/etc.defaults/korrinfo.conf", kPortConfig);
    EXPECT_EQ(KORRDiskPortTypeGet("sda"), KORR_DISK_PORT_INTERNAL);
  });
}

// index is the 1-based letter position (sda 1, sdb 2, sdz 26), unit stays 0 outside expansion
// units, and partition is the trailing number or 0; sdz, on no mask, lands in the USB container.
TEST_F(DiskTest, ContainerTypesAndPathParse) {
  ExpectInChild([] {
    struct Case {
      const char *path;
      int type, index, unit, partition;
    } cases[] = {
        {"/dev/sdb3", KORR_DISK_TYPE_INTERNAL, 2, 0, 3},
        {"/dev/sdb", KORR_DISK_TYPE_INTERNAL, 2, 0, 0},
        {"sda12", KORR_DISK_TYPE_INTERNAL, 1, 0, 12},
        {"/dev/sdf1", KORR_DISK_TYPE_ESATA, 6, 0, 1},
        {"/dev/sdj2", KORR_DISK_TYPE_USB, 10, 0, 2},
        {"/dev/sdz", KORR_DISK_TYPE_USB, 26, 0, 0},
        {"/dev/sdm", KORR_DISK_TYPE_CACHE, 13, 0, 0},
    };
    for (const Case &c : cases) {
      KORR_DISK_PATH_INFO info{};
      ASSERT_EQ(KORRDiskPathParse(c.path, &info), 0) << c.path;
      EXPECT_EQ(info.type, c.type) << c.path;
      EXPECT_EQ(info.index, c.index) << c.path;
      EXPECT_EQ(info.unit, c.unit) << c.path;
      EXPECT_EQ(info.partition, c.partition) << c.path;
      int type = 0;
      EXPECT_EQ(KORRDiskContainerGet(c.path, &type), 0);
      EXPECT_EQ(type, c.type);
    }
    KORR_DISK_PATH_INFO info{};
    // A name outside the sd scheme and a null path both fail, the null one leaving
    // KLIBC_ERR_BAD_PARAMETERS; the boot disk has no container.
    EXPECT_EQ(KORRDiskPathParse("/dev/hda1", &info), -1);
    EXPECT_EQ(KORRDiskPathParse(nullptr, &info), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    int type = 0;
    EXPECT_EQ(KORRDiskContainerGet("/dev/korrboot", &type), -1);
    EXPECT_EQ(KORRDiskContainerGet(nullptr, &type), -1);
  });
}

TEST_F(DiskTest, PartitionNumbersAndTheirRemoval) {
  char letters[32];
  // Splits a name into its letters and trailing partition number, returning the number, or 0 when
  // there is none; with 3 bytes "sdab10" yields "sd" and 0.
  EXPECT_EQ(KORRDiskPartitionNumGet("sdb3", letters, sizeof(letters)), 3);
  EXPECT_STREQ(letters, "sdb");
  EXPECT_EQ(KORRDiskPartitionNumGet("sdb", letters, sizeof(letters)), 0);
  EXPECT_STREQ(letters, "sdb");
  EXPECT_EQ(KORRDiskPartitionNumGet("sdab10", letters, sizeof(letters)), 10);
  EXPECT_EQ(KORRDiskPartitionNumGet("sdab10", letters, 3), 0);  // letters cut, no number
  EXPECT_STREQ(letters, "sd");
  // A null name or a zero-size buffer is refused with -1.
  EXPECT_EQ(KORRDiskPartitionNumGet(nullptr, letters, sizeof(letters)), -1);
  EXPECT_EQ(KORRDiskPartitionNumGet("sda1", letters, 0), -1);

  char disk[16];
  // Drops the trailing digits of a path.
  EXPECT_EQ(KORRDiskPartitionNumRemove("/dev/sdb3", disk, sizeof(disk)), 0);
  EXPECT_STREQ(disk, "/dev/sdb");
  std::strcpy(disk, "untouched");
  // The size check counts the input path plus its terminator, 9 + 1 = 10 bytes, though "/dev/sdb"
  // alone would fit in 9; on refusal the buffer is left as it was and KLIBC_ERR_BUFFER_TOO_SMALL
  // is set.
  EXPECT_EQ(KORRDiskPartitionNumRemove("/dev/sdb3", disk, 9), -1);  // needs 10 bytes
  EXPECT_STREQ(disk, "untouched");
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(KORRDiskPartitionNumRemove(nullptr, disk, sizeof(disk)), -1);
}

// Each answer gets its own get_key_value fake and its own child: "yes" selects /dev/md0, "no"
// selects /dev/sda1.
TEST_F(DiskTest, SystemPartitionDependsOnRaidSupport) {
  for (const char *raid : {"yes", "no"}) {
    FakeProgram get_key_value("/bin/get_key_value");
    get_key_value.Stdout(std::string(raid) + "\n");
    ExpectInChild([raid] {
      char device[16];
      ASSERT_EQ(KORRDiskSysDevicePathGet(device, sizeof(device)), 0);
      EXPECT_STREQ(device, std::strcmp(raid, "yes") == 0 ? "/dev/md0" : "/dev/sda1");
      // 4 bytes hold neither path with its terminator, so -1; a null buffer also fails.
      EXPECT_EQ(KORRDiskSysDevicePathGet(device, 4), -1);
      EXPECT_EQ(KORRDiskSysDevicePathGet(nullptr, 16), -1);
    });
  }
}

// The line gives device, start, end, size and a hex id before the description: the call returns
// the size 4194560, stores start 4980480 and parses "fd" as 0xfd. Fields may be split by tabs or
// spaces, and the Empty entry for sda4 on the second line has no effect.
TEST_F(DiskTest, PartitionRangeReadsTheFirstSfdiskLine) {
  FakeProgram sfdisk("/sbin/sfdisk");
  sfdisk.Stdout(
      "/dev/sda3\t4980480\t9175039\t4194560\tfd  Linux raid autodetect\n"
      "/dev/sda4 0 - 0 0 Empty\n");
  uint64_t start = 0;
  int id = 0;
  EXPECT_EQ(KORRDiskPartitionRangeGet(3, "/dev/sda", &start, &id), 4194560);
  EXPECT_EQ(start, 4980480u);
  EXPECT_EQ(id, 0xfd);
  // A bare disk name gets the /dev/ prefix before it reaches sfdisk, as the second call's last
  // argument shows.
  EXPECT_EQ(KORRDiskPartitionRangeGet(1, "sdb", &start, &id), 4194560);
  auto calls = sfdisk.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // -N carries the partition number and -uS asks for sector units.
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"}));
  EXPECT_EQ(calls[1].argv.back(), "/dev/sdb");
}

// Disk names with shell characters, separators, blanks or nothing at all, and partition 0, are
// refused before sfdisk is started, which the empty call list proves.
TEST_F(DiskTest, PartitionRangeRefusesBadNamesAndShortOutput) {
  FakeProgram sfdisk("/sbin/sfdisk");
  sfdisk.Stdout("/dev/sda1 256 4980735 4980480 fd Linux\n");
  uint64_t start = 0;
  int id = 0;
  for (const char *name : {"sda;reboot", "$(reboot)", "../sda", "sd a", ""}) {
    EXPECT_EQ(KORRDiskPartitionRangeGet(1, name, &start, &id), -1) << name;
  }
  EXPECT_EQ(KORRDiskPartitionRangeGet(0, "sda", &start, &id), -1);
  EXPECT_TRUE(sfdisk.Calls().empty());

  // Output with no line, no description, too few fields or a non-numeric start makes the call
  // fail; a line needs all six fields.
  for (const char *output : {"", "/dev/sda1 256 4980735 4980480 fd\n", "/dev/sda1 256\n",
                             "/dev/sda1 x 4980735 4980480 fd Linux\n"}) {
    sfdisk.Stdout(output);
    EXPECT_EQ(KORRDiskPartitionRangeGet(1, "sda", &start, &id), -1) << output;
  }
}

// Gathers korr_device_list from every host folder and writes the names without /dev/, each
// followed by a blank; "sdga sdgb sdha " is 15 characters plus a terminator, so 10 bytes fail.
TEST_F(DiskTest, EboxDiskListNamesTheDisksOfEveryHost) {
  WriteFile("/sys/class/scsi_host/host5/korr_pm_info", "korr_device_list=\"/dev/sdha\"\n");
  char names[64];
  ASSERT_EQ(KORREBoxDiskListGet(0, names, sizeof(names)), 0);
  EXPECT_STREQ(names, "sdga sdgb sdha ");
  EXPECT_EQ(KORREBoxDiskListGet(0, names, 10), -1);
  EXPECT_EQ(KLIBCErrGet(), 0xBE00);
  // With 1 as the first argument the result is "sdgb " alone, once /dev/sdgb exists; sdga and sdha
  // have no node.
  WriteFile("/dev/sdgb", "");
  ASSERT_EQ(KORREBoxDiskListGet(1, names, sizeof(names)), 0);
  EXPECT_STREQ(names, "sdgb ");
}

// ---------------------------------------------------------------------------
// SMART identity.

class SmartTest : public DiskTest {
 protected:
  // sdb's device link resolves into a host whose proc_name is mvSata and sda's into an ahci host;
  // the USB disk sdi has no sysfs entry.
  void SetUp() override {
    DiskTest::SetUp();
    // sdb sits on a Marvell SoC SATA host.
    MakeDirs("/sys/devices/platform/soc/host1/target1:0:0/1:0:0:0");
    WriteFile("/sys/devices/platform/soc/host1/scsi_host/host1/proc_name", "mvSata\n");
    MakeDirs("/sys/block/sdb");
    ASSERT_EQ(
        symlink("/sys/devices/platform/soc/host1/target1:0:0/1:0:0:0", "/sys/block/sdb/device"), 0);
    MakeDirs("/sys/devices/platform/pci/host0/target0:0:0/0:0:0:0");
    WriteFile("/sys/devices/platform/pci/host0/scsi_host/host0/proc_name", "ahci\n");
    MakeDirs("/sys/block/sda");
    ASSERT_EQ(
        symlink("/sys/devices/platform/pci/host0/target0:0:0/0:0:0:0", "/sys/block/sda/device"), 0);
  }

  // The sandbox disk appends each request it receives to <disk>.log, one per line, naming the
  // interface and, for commands, the opcode.
  static std::string Requests(const std::string &disk) { return ReadFile(disk + ".log"); }
};

// All three interfaces must return the same trimmed serial and firmware from one image; the logs
// show sda sending HDIO_GET_IDENTITY then 0xec through HDIO_DRIVE_CMD, sdb only
// SCSI_IOCTL_SEND_COMMAND and sdi SG_IO.
TEST_F(SmartTest, EachInterfaceReadsTheSameImage) {
  struct Case {
    const char *disk;
    const char *requests;
  } cases[] = {
      {"/dev/sda", "HDIO_GET_IDENTITY\nHDIO_DRIVE_CMD 0xec\n"},
      {"/dev/sdb", "SCSI_IOCTL_SEND_COMMAND 0xec\n"},
      {"/dev/sdi", "SG_IO 0xec\n"},
  };
  for (const Case &c : cases) {
    WriteFile(c.disk, IdentifyImage({}));
  }
  ExpectInChild([&cases] {
    for (const Case &c : cases) {
      // 8 and 20 characters, the field sizes, plus a terminator.
      char firmware[9];
      char serial[21];
      ASSERT_EQ(SmartFirmAndSerialRead(c.disk, firmware, sizeof(firmware), serial, sizeof(serial)),
                0)
          << c.disk;
      EXPECT_STREQ(firmware, "82.00A82") << c.disk;
      EXPECT_STREQ(serial, "WD-WCC4E1234567") << c.disk;
      EXPECT_EQ(Requests(c.disk), c.requests) << c.disk;
    }
    // 1 for the mvSata host, 0 for ahci, and -1 for sdc, which has no /sys/block entry.
    EXPECT_EQ(KORRDiskIsMvSocDriver("/dev/sdb"), 1);
    EXPECT_EQ(KORRDiskIsMvSocDriver("/dev/sda"), 0);
    EXPECT_EQ(KORRDiskIsMvSocDriver("/dev/sdc"), -1);
  });
}

// With word 0 bit 15 set the device needs command 0xa1: the ATA path learns it from
// HDIO_GET_IDENTITY and sends 0xa1 directly, while the SCSI and SG_IO paths send 0xec first and
// repeat with 0xa1.
TEST_F(SmartTest, APacketDeviceAnswersTheOtherCommand) {
  Identify packet;
  packet.packet = true;
  packet.serial = "CDROM-1";
  // sdc has no sysfs entry and is read through the ATA interface, as its requests show.
  for (const char *disk : {"/dev/sda", "/dev/sdb", "/dev/sdi", "/dev/sdc"}) {
    WriteFile(disk, IdentifyImage(packet));
  }
  // Without HDIO_GET_IDENTITY the ATA interface cannot swap the commands.
  WriteFile("/dev/sdc.fail", "HDIO_GET_IDENTITY\n");
  // Without the identity answer sdc sends 0xec, finds the packet bit in the result and starts over
  // from HDIO_GET_IDENTITY, which fails again, before sending 0xa1.
  ExpectInChild([] {
    struct Case {
      const char *disk;
      const char *requests;
    } cases[] = {
        {"/dev/sda", "HDIO_GET_IDENTITY\nHDIO_DRIVE_CMD 0xa1\n"},
        {"/dev/sdb", "SCSI_IOCTL_SEND_COMMAND 0xec\nSCSI_IOCTL_SEND_COMMAND 0xa1\n"},
        {"/dev/sdi", "SG_IO 0xec\nSG_IO 0xa1\n"},
        {"/dev/sdc",
         "HDIO_GET_IDENTITY\nHDIO_DRIVE_CMD 0xec\nHDIO_GET_IDENTITY\nHDIO_DRIVE_CMD 0xa1\n"},
    };
    for (const Case &c : cases) {
      char firmware[9];
      char serial[21];
      ASSERT_EQ(SmartFirmAndSerialRead(c.disk, firmware, sizeof(firmware), serial, sizeof(serial)),
                0)
          << c.disk;
      EXPECT_STREQ(serial, "CDROM-1") << c.disk;
      EXPECT_EQ(Requests(c.disk), c.requests) << c.disk;
    }
  });
}

// sda's HDIO_DRIVE_CMD fails, sdc carries a signature with a wrong checksum, sdd a correct one,
// and sde has no node.
TEST_F(SmartTest, FailuresAndTheIntegritySignature) {
  WriteFile("/dev/sda", IdentifyImage({}));
  WriteFile("/dev/sda.fail", "HDIO_DRIVE_CMD\n");
  Identify bad_sum;
  bad_sum.signature = true;
  bad_sum.good_sum = false;
  WriteFile("/dev/sdc", IdentifyImage(bad_sum));
  Identify good_sum;
  good_sum.signature = true;
  WriteFile("/dev/sdd", IdentifyImage(good_sum));
  ExpectInChild([] {
    SyslogListener syslog;
    char firmware[9];
    char serial[21];
    // A failing command on the ATA path gives -1 and a log line naming the ATA read.
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sda", firmware, 9, serial, 21), -1);
    EXPECT_TRUE(syslog.Contains("SmartFirmAndSerialRead("));
    EXPECT_TRUE(syslog.Contains(") AtaSmartFirmAndSerialRead fail"));
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sdc", firmware, 9, serial, 21), -1);
    EXPECT_TRUE(syslog.Contains("Read identify failed"));
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sdd", firmware, 9, serial, 21), 0);
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sde", firmware, 9, serial, 21), -1);
    EXPECT_TRUE(syslog.Contains("open device /dev/sde fail"));
    // 7 bytes for firmware or 19 for serial are below the field sizes and refused, even though
    // sdd's image is valid.
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sdd", firmware, 7, serial, 21), -1);
    EXPECT_EQ(SmartFirmAndSerialRead("/dev/sdd", firmware, 9, serial, 19), -1);
    // A null path is refused and logged.
    EXPECT_EQ(SmartFirmAndSerialRead(nullptr, firmware, 9, serial, 21), -1);
    EXPECT_TRUE(syslog.Contains("SmartFirmAndSerialRead("));
  });
}

// Blanks are removed on both sides: an all-blank serial comes back empty and " 1.0" as "1.0".
TEST_F(SmartTest, TextsAreTrimmedAndCutToTheCallersBuffer) {
  Identify blank;
  blank.serial = "";
  blank.firmware = " 1.0";
  WriteFile("/dev/sda", IdentifyImage(blank));
  WriteFile("/dev/sdd", IdentifyImage({}));
  ExpectInChild([] {
    char firmware[16];
    char serial[32];
    ASSERT_EQ(
        SmartFirmAndSerialRead("/dev/sda", firmware, sizeof(firmware), serial, sizeof(serial)), 0);
    EXPECT_STREQ(serial, "");
    EXPECT_STREQ(firmware, "1.0");
    // 8 and 20 bytes pass the check but hold one character less.
    char short_firmware[8 + 1] = "########";
    char short_serial[20 + 1] = "####################";
    ASSERT_EQ(SmartFirmAndSerialRead("/dev/sdd", short_firmware, 8, short_serial, 20), 0);
    // The 15-character serial still fits in 20 bytes; only the 8-character firmware loses a
    // character.
    EXPECT_STREQ(short_firmware, "82.00A8");
    // The byte past the 20 given keeps the initialiser's terminator, so nothing was written beyond
    // the buffer.
    EXPECT_EQ(short_serial[20], '\0');
    EXPECT_STREQ(short_serial, "WD-WCC4E1234567");
  });
}

}  // namespace
