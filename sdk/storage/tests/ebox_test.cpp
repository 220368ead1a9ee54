// Expansion units: discovery and grouping of port-multiplier hosts, the
// unit handle's forwarding, the chip operations of both families against the
// GPIO stand-in, and the host semaphore shared between processes.
#include "korr/ebox.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korr/disk.h"
#include "korr/error.h"
#include "korr/testing/sandbox.h"
#include "platform/clock.h"

namespace {

using korr::testing::ExpectInChild;
using korr::testing::PathExists;
using korr::testing::ReadFile;
using korr::testing::SyslogListener;
using korr::testing::WriteFile;
using namespace std::chrono_literals;

// Expansion-unit support is asked once per process: each test runs its
// checks in a child of its own (ExpectInChild).

std::string HostFolder(int host) {
  // Ends in a slash, as szHostPath does, so file names can be appended directly.
  return "/sys/class/scsi_host/host" + std::to_string(host) + "/";
}

// Contents of one host's korr_pm_info; device 3726 is the first chip family and 9705 the second in
// these tests, and the defaults list no disks.
struct Chip {
  int host;
  std::string device = "3726";
  std::string emid = "0";
  std::string unique = "EU10RP";
  std::string disks;
  std::string sata_host = "1";
  std::string error_handle = "no";
};

void PlaceChip(const Chip &chip) {
  std::string folder = HostFolder(chip.host);
  WriteFile(folder + "korr_pm_info",
            "deviceid=\"" + chip.device + "\"\nvendorid=\"1095\"\nEMID=\"" + chip.emid +
                "\"\nUnique=\"" + chip.unique + "\"\nkorr_device_list=\"" + chip.disks +
                "\"\nerror_handle=\"" + chip.error_handle + "\"\nsata_host=\"" + chip.sata_host +
                "\"\nport_no=\"0\"\n");
  WriteFile(folder + "korr_pm_gpio", "");
}

// The chip registers the GPIO stand-in keeps.
std::map<std::string, unsigned> Registers(int host) {
  // Parses "name=hex" lines; stoul with base 16 accepts the 0x prefix, so "3=0x5" gives regs["3"]
  // = 5. With no file the map is empty and operator[] yields 0 for any register.
  std::map<std::string, unsigned> regs;
  std::string path = HostFolder(host) + "korr_pm_gpio.regs";
  if (!PathExists(path)) {
    return regs;
  }
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto equals = line.find('=');
    regs[line.substr(0, equals)] = std::stoul(line.substr(equals + 1), nullptr, 16);
  }
  return regs;
}

// Replaces the whole file, so any register not named reads back as absent.
void SetRegisters(int host, const std::string &text) {
  WriteFile(HostFolder(host) + "korr_pm_gpio.regs", text);
}

// Every command word the chip received, in order.
std::vector<std::string> Commands(int host) {
  // An absent log means no command was sent.
  std::vector<std::string> words;
  std::string path = HostFolder(host) + "korr_pm_gpio.log";
  if (!PathExists(path)) {
    return words;
  }
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    words.push_back(line);
  }
  return words;
}

void ClearCommands(int host) {
  WriteFile(HostFolder(host) + "korr_pm_gpio.log", "");
}

// Writes of the first family: every word but the register reads.
std::vector<std::string> FirstFamilyWrites(int host) {
  // A first-family read is the register number shifted left by 7, setting only bits within 0x380:
  // reading register 3 sends 0x180, and 0x180 & ~0x380 is 0, so it is dropped. Zero has no such
  // bit set but is kept, as the power pulse ends by writing 0x0.
  std::vector<std::string> writes;
  for (const std::string &word : Commands(host)) {
    unsigned value = std::stoul(word, nullptr, 16);
    if (value == 0 || (value & ~0x380u) != 0) {
      writes.push_back(word);
    }
  }
  return writes;
}

// Fixture: waits run at a hundredth of real time, the board reports expansion-unit support, and
// leftover host semaphores are removed.
class EboxTest : public korr::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Scales the clock, so a 30 s semaphore timeout takes about 0.3 s.
    korr::platform::SetTimeScale(0.01);
    SetSupport(1);
    // Semaphores live in the sandbox's IPC namespace, across tests.
    for (int host = 0; host < 16; ++host) {
      int id = semget(0x10953726 + host, 1, 0);
      if (id >= 0) {
        semctl(id, 0, IPC_RMID);
      }
    }
  }
  // Restores real time for whatever runs next in this process.
  void TearDown() override { korr::platform::SetTimeScale(1.0); }

  static void SetSupport(int answer) {
    WriteFile("/dev/korrbios", "");
    WriteFile("/dev/korrbios.ebox", std::to_string(answer) + "\n");
  }

  // One unit of two first-family chips (hosts 3 and 4) and a plain SCSI host.
  static void PlaceTwoChipUnit() {
    // Hosts 3 and 4 share unique and sata_host and differ in emid, so they form one unit of 5 + 3
    // listed disks; host 0 has no info file.
    korr::testing::MakeDirs(HostFolder(0));
    PlaceChip({.host = 3, .disks = "/dev/sdga,/dev/sdgb,/dev/sdgc,/dev/sdgd,/dev/sdge"});
    PlaceChip({.host = 4, .emid = "1", .disks = "/dev/sdgf,/dev/sdgg,/dev/sdgh"});
  }
};

TEST_F(EboxTest, TwoHostsFormOneUnit) {
  PlaceTwoChipUnit();
  PlaceChip({.host = 6, .disks = ""});  // no disks: no unit
  ExpectInChild([] {
    EXPECT_EQ(KORREBoxIsSupport(), 1);
    EXPECT_EQ(KORREBoxHostHasUnitByNo(3), 1);
    EXPECT_EQ(KORREBoxHostHasUnitByNo(6), 0);
    EXPECT_EQ(KORREBoxHostHasUnitByNo(0), 0);
    KORR_EBOX_HOST *list = nullptr;
    // One unit gives one list entry, headed by host 3; its pDisks joins both chips' disks, 8 in
    // all.
    ASSERT_EQ(KORREBoxHostListGet(&list), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->hostNo, 3);
    EXPECT_EQ(list->unitIndex, 1);
    EXPECT_STREQ(list->szHostPath, "/sys/class/scsi_host/host3/");
    EXPECT_STREQ(list->szDeviceId, "3726");
    EXPECT_STREQ(list->szVendorId, "1095");
    ASSERT_EQ(list->pDisks->count, 8);
    EXPECT_STREQ(KLIBCSzListGet(list->pDisks, 0), "/dev/sdga");
    EXPECT_STREQ(KLIBCSzListGet(list->pDisks, 7), "/dev/sdgh");

    // pHandle heads a chain of chip handles through next, host 3 then host 4; the head's
    // DiskCountGet gives 10 although 8 disks are listed.
    KORR_EBOX_HANDLE *unit = list->pHandle;
    ASSERT_NE(unit->next, nullptr);
    ASSERT_NE(unit->next->next, nullptr);
    EXPECT_EQ(unit->next->hostNo, 3);
    EXPECT_EQ(unit->next->next->hostNo, 4);
    EXPECT_EQ(unit->next->next->next, nullptr);
    EXPECT_EQ(unit->DiskCountGet(unit), 10);
    EXPECT_EQ(unit->FanCountGet(unit), 2);
    // UniqueGet puts a fixed prefix before the Unique value.
    EXPECT_STREQ(unit->UniqueGet(unit), "Korrinth-EU10RP");
    char paths[256];
    // Disk paths of both chips, comma-joined, in listing order.
    ASSERT_EQ(unit->DiskPathGet(unit, paths, sizeof(paths)), 1);
    EXPECT_EQ(std::string(paths),
              "/dev/sdga,/dev/sdgb,/dev/sdgc,/dev/sdgd,/dev/sdge,/dev/sdgf,/dev/sdgg,/dev/sdgh");
    EXPECT_EQ(unit->IsSupportPowerBtnDisable(unit), 1);
    EXPECT_EQ(unit->Wait(unit), 1);
    // A later chip carries no unit-wide controls.
    EXPECT_EQ(unit->next->next->FanControl, nullptr);
    EXPECT_EQ(unit->next->next->PowerControl, nullptr);
    EXPECT_NE(unit->next->FanControl, nullptr);

    char name[32];
    // Returns the disk's 0-based position across the unit (sdgg is the seventh listed, so 6) and
    // names the unit as Unique, a dash and unitIndex; bare names work and an unlisted disk gives
    // -1.
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdgg", name, sizeof(name)), 6);
    EXPECT_STREQ(name, "EU10RP-1");
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("sdga", name, sizeof(name)), 0);
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdg", name, sizeof(name)), -1);
    KORREBoxHostListFree(list);
  });
}

TEST_F(EboxTest, DiskLedPastTheFirstChipLandsOnTheSecond) {
  PlaceTwoChipUnit();
  ExpectInChild([] {
    KORR_EBOX_HOST *list = nullptr;
    ASSERT_EQ(KORREBoxHostListGet(&list), 1);
    KORR_EBOX_HANDLE *unit = list->pHandle;
    ClearCommands(3);
    ClearCommands(4);
    // Chip 3 covers unit disks 0-4, so disk 7 falls on chip 4 as its disk 7 - 5 = 2, written as 1
    // << 2 = 0x4; chip 3 gets nothing.
    EXPECT_EQ(unit->LedDiskStatusControl(unit, 7, KORR_EBOX_LED_ON), 1);
    EXPECT_TRUE(Commands(3).empty());
    EXPECT_EQ(FirstFamilyWrites(4), std::vector<std::string>{"0x4"});  // disk 2 of chip 2
    EXPECT_EQ(Registers(4)["6"], 0x4u << 2);  // a later chip shows its LEDs in register 6

    // Disk 1 on the first chip is 1 << 1 = 0x2.
    EXPECT_EQ(unit->LedDiskStatusControl(unit, 1, KORR_EBOX_LED_ON), 1);
    EXPECT_EQ(FirstFamilyWrites(3), std::vector<std::string>{"0x2"});

    ClearCommands(3);
    ClearCommands(4);
    // Disk 10 is past the unit's 10, -1 is negative, and a chip handle called directly does not
    // pass disk 5 on to the next chip; none of these sends a command.
    EXPECT_EQ(unit->LedDiskStatusControl(unit, 10, KORR_EBOX_LED_ON), 0);
    EXPECT_EQ(unit->LedDiskStatusControl(unit, -1, KORR_EBOX_LED_ON), 0);
    EXPECT_EQ(unit->next->LedDiskStatusControl(unit->next, 5, KORR_EBOX_LED_ON), 0);
    EXPECT_TRUE(Commands(3).empty());
    EXPECT_TRUE(Commands(4).empty());

    // Each chip gets its five low output bits set, 0x1F, whatever number of disks it lists.
    EXPECT_EQ(unit->LedDiskStatusAllControl(unit, KORR_EBOX_LED_ON), 1);
    EXPECT_EQ(Registers(3)["out"], 0x1Fu);
    EXPECT_EQ(Registers(4)["out"], 0x1Fu);
    KORREBoxHostListFree(list);
  });
}

TEST_F(EboxTest, FirstFamilyKeepsTheOtherOutputBits) {
  PlaceChip({.host = 2, .disks = "/dev/sdea"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    // A single chip handle filled straight from a host folder; the last argument is the host
    // number.
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    EXPECT_STREQ(chip.szGpioPath, "/sys/class/scsi_host/host2/korr_pm_gpio");
    unsigned value = 0;
    SetRegisters(2, "3=0x5\n");
    ASSERT_EQ(chip.ReadGpio(&chip, 3, &value), 1);
    EXPECT_EQ(value, 0x5u);
    EXPECT_EQ(Commands(2).back(), "0x180");  // register 3 << 7

    SetRegisters(2, "");
    ClearCommands(2);
    EXPECT_EQ(chip.FanControl(&chip, 1), 1);
    EXPECT_EQ(chip.LedDiskStatusControl(&chip, 0, KORR_EBOX_LED_ON), 1);
    EXPECT_EQ(chip.LedRaidReadyControl(&chip, 2), 1);
    EXPECT_EQ(chip.PowerBtnDisableSet(&chip, 1), 1);
    EXPECT_EQ(chip.FanControl(&chip, 5), 1);
    // Each write word is the previous output with only the operation's bits changed: fan 1 gives
    // 0x420, disk 0's LED adds bit 0 (0x421), RAID-ready 2 adds 0x1000, disabling the power button
    // adds 0x8000, and fan 5 clears 0x400 to leave 0x9021.
    EXPECT_EQ(FirstFamilyWrites(2),
              (std::vector<std::string>{"0x420", "0x421", "0x1421", "0x9421", "0x9021"}));
    EXPECT_EQ(chip.FanSpeedGet(&chip), 4);  // register 4 bit 0x8 from output 0x20
    // The power-button setting made above reads back as disabled.
    EXPECT_EQ(chip.IsPowerBtnDisabled(&chip), 1);

    ClearCommands(2);
    // Fans 0 and 10 and LED state 5 are out of range and refused before any command is sent.
    for (int type : {0, 10}) {
      EXPECT_EQ(chip.FanControl(&chip, type), 0);
    }
    EXPECT_EQ(chip.LedDiskStatusAllControl(&chip, 5), 0);
    EXPECT_TRUE(Commands(2).empty());

    // The mute pulses bit 0x2000: the current output 0x9021 is written, then 0xb021, then 0x9021
    // again.
    EXPECT_EQ(chip.PsuBuzzerMute(&chip), 1);
    EXPECT_EQ(FirstFamilyWrites(2), (std::vector<std::string>{"0x9021", "0xb021", "0x9021"}));
    int state = -1;
    // With register 4 at 0x40 both the return value and the state are 2.
    SetRegisters(2, "4=0x40\n");
    EXPECT_EQ(chip.RedundantPowerStatGet(&chip, &state), 2);
    EXPECT_EQ(state, 2);
  });
}

TEST_F(EboxTest, PowerIsPulsedAndAMatchingStateWritesNothing) {
  PlaceChip({.host = 2, .disks = "/dev/sdea"});
  PlaceChip({.host = 5, .device = "9705", .disks = "/dev/sdfa"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE first;
    KORR_EBOX_HANDLE second;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &first, 2), 1);
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(5).c_str(), &second, 5), 1);
    // Second-family registers 18 and 20 are preset to 0x20 and 0x3, which the chip reads as
    // powered on.
    SetRegisters(5, "18=0x20\n20=0x3\n");

    // With no register file the first family reads as powered on; switching it on again returns 0
    // and writes nothing.
    EXPECT_EQ(first.IsPowerOn(&first, nullptr), 1);
    EXPECT_EQ(first.PowerControl(&first, 1), 0);  // already on: nothing written
    EXPECT_TRUE(FirstFamilyWrites(2).empty());
    // Switching off pulses bit 0x40, writing 0x40 then 0x0, after which the chip reads as off.
    EXPECT_EQ(first.PowerControl(&first, 0), 1);
    EXPECT_EQ(FirstFamilyWrites(2), (std::vector<std::string>{"0x40", "0x0"}));
    EXPECT_EQ(first.IsPowerOn(&first, nullptr), 0);

    // The second family returns 1 when already on, where the first returned 0.
    EXPECT_EQ(second.PowerControl(&second, 1), 1);  // already on
    ClearCommands(5);
    EXPECT_EQ(second.PowerControl(&second, 0), 1);
    // A register read word, then a pulse of bit 0x10 through 0x1210 and 0x1200.
    EXPECT_EQ(Commands(5), (std::vector<std::string>{"0x900", "0x1210", "0x1200"}));
    EXPECT_EQ(second.IsPowerOn(&second, nullptr), 0);
  });
}

TEST_F(EboxTest, SecondFamilyAddressesByteRegisters) {
  PlaceChip({.host = 5, .device = "9705", .disks = "/dev/sdfa,/dev/sdfb"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(5).c_str(), &chip, 5), 1);
    // GpioAddr maps register 17 to 0x500 and gives 255 for 31; a read of register 15 is refused.
    EXPECT_EQ(chip.GpioAddr(&chip, 17), 0x500u);
    EXPECT_EQ(chip.GpioAddr(&chip, 31), 255u);
    unsigned value = 0;
    SetRegisters(5, "17=0x40\n18=0x20\n");
    ASSERT_EQ(chip.ReadGpio(&chip, 17, &value), 1);
    EXPECT_EQ(value, 0x40u);
    // A read sends only the address word.
    EXPECT_EQ(Commands(5), std::vector<std::string>{"0x500"});
    EXPECT_EQ(chip.ReadGpio(&chip, 15, &value), 0);

    // Disk LED, disk light and deep-sleep LED together take register 17 from 0x40 to 0x82.
    EXPECT_EQ(chip.LedDiskStatusControl(&chip, 1, KORR_EBOX_LED_ON), 1);
    EXPECT_EQ(chip.LedDiskLight(&chip, 1), 1);
    EXPECT_EQ(chip.DeepSleepLedCtl(&chip, 1), 1);
    EXPECT_EQ(Registers(5)["17"], 0x82u);
    // Fan 2 and RAID-ready leave register 20 at 0x6, and the fan speed then reads 4.
    EXPECT_EQ(chip.FanControl(&chip, 2), 1);
    EXPECT_EQ(chip.LedRaidReadyControl(&chip, 1), 1);
    EXPECT_EQ(Registers(5)["20"], 0x6u);
    EXPECT_EQ(chip.FanSpeedGet(&chip), 4);
    ClearCommands(5);
    // Fan 0 is refused with KLIBC_ERR_BAD_PARAMETERS before any word is sent.
    EXPECT_EQ(chip.FanControl(&chip, 0), 0);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETERS);
    EXPECT_TRUE(Commands(5).empty());

    SetRegisters(5, "18=0x21\n");  // fan 0 fails
    // With fan 0 failing, WhichFanErr returns 1 and the speed drops to 1; this single chip reports
    // 5 disks.
    EXPECT_EQ(chip.WhichFanErr(&chip), 1);
    EXPECT_EQ(chip.FanSpeedGet(&chip), 1);
    EXPECT_EQ(chip.DiskCountGet(&chip), 5);
  });
}

TEST_F(EboxTest, ErrorProcessingModeWritesNothing) {
  // error_handle "yes" makes the chip answer from fixed values without any command: speed 6, fan
  // control 1, redundant power 255.
  PlaceChip({.host = 2, .disks = "/dev/sdea", .error_handle = "yes"});
  PlaceChip({.host = 7, .disks = "/dev/sdha", .error_handle = "maybe"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    EXPECT_EQ(chip.FanSpeedGet(&chip), 6);
    EXPECT_EQ(chip.FanControl(&chip, 1), 1);
    int state = 0;
    EXPECT_EQ(chip.RedundantPowerStatGet(&chip, &state), 255);
    EXPECT_TRUE(Commands(2).empty());

    SyslogListener syslog;
    // The value "maybe" is logged as not right, reads as 0 from the info getter, and blocks fan
    // control without a command.
    KORR_EBOX_HANDLE odd;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(7).c_str(), &odd, 7), 1);
    int yes = 0;
    EXPECT_EQ(KORREBoxHostInfoErrorProcessGet(&odd, &yes), 0);
    EXPECT_TRUE(syslog.Contains("value of [error_handle] is [maybe]. Not right"));
    EXPECT_EQ(odd.FanControl(&odd, 1), 0);
    EXPECT_TRUE(Commands(7).empty());
  });
}

TEST_F(EboxTest, UnknownModelsHaveNoCountsAndNoOptionalSlots) {
  // An unrecognised Unique names the unit Unknown and gives no disk count (-1), no fan error
  // reading, no power-button control and no LED control; naming still works, sdeb being the unit's
  // second disk at position 1.
  PlaceChip({.host = 2, .unique = "XYZ", .disks = "/dev/sdea"});
  PlaceChip({.host = 3, .emid = "1", .unique = "XYZ", .disks = "/dev/sdeb", .sata_host = "1"});
  ExpectInChild([] {
    KORR_EBOX_HOST *list = nullptr;
    ASSERT_EQ(KORREBoxHostListGet(&list), 1);
    KORR_EBOX_HANDLE *unit = list->pHandle;
    EXPECT_STREQ(unit->UniqueGet(unit), "Unknown");
    EXPECT_EQ(unit->DiskCountGet(unit), -1);
    EXPECT_EQ(unit->WhichFanErr(unit), -1);
    EXPECT_EQ(unit->IsSupportPowerBtnDisable(unit), 0);
    EXPECT_EQ(unit->LedDiskStatusControl(unit, 0, KORR_EBOX_LED_ON), 0);
    EXPECT_TRUE(Commands(2).empty());
    char name[32];
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdeb", name, sizeof(name)), 1);
    EXPECT_STREQ(name, "Unknown-1");
    KORREBoxHostListFree(list);
  });
}

TEST_F(EboxTest, FirstFamilyCountsFailingFans) {
  PlaceChip({.host = 2, .unique = "EU5", .disks = "/dev/sdea"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    // EU5 handles leave the power-button and redundant-power slots null.
    EXPECT_EQ(chip.PowerBtnDisableSet, nullptr);  // EU5 has no power button control
    EXPECT_EQ(chip.RedundantPowerStatGet, nullptr);
    SetRegisters(2, "6=0x4\n");  // fan 0's bit, above the two low bits
    // One failing fan gives 1, none gives 0.
    EXPECT_EQ(chip.WhichFanErr(&chip), 1);
    SetRegisters(2, "6=0x0\n");
    EXPECT_EQ(chip.WhichFanErr(&chip), 0);
  });
}

TEST_F(EboxTest, UnitsAreNumberedByTheSequenceFile) {
  PlaceTwoChipUnit();
  // Host 8, a second-family chip on another sata_host, forms a second unit.
  PlaceChip({.host = 8,
             .device = "9705",
             .unique = "EU5",
             .disks = "/dev/sdha,/dev/sdhb",
             .sata_host = "2"});
  // The sequence file lists one disk per unit in unit order, so sdha's unit is numbered 1 and
  // sdga's 2, while the list itself stays in host order, 3 then 8.
  WriteFile("/tmp/eunitseq", "eunitseq=\"sdha,sdga\"\n");
  ExpectInChild([] {
    KORR_EBOX_HOST *list = nullptr;
    ASSERT_EQ(KORREBoxHostListGet(&list), 2);
    EXPECT_EQ(list->hostNo, 3);
    EXPECT_EQ(list->unitIndex, 2);
    EXPECT_EQ(list->next->hostNo, 8);
    EXPECT_EQ(list->next->unitIndex, 1);
    KORREBoxHostListFree(list);
    char name[32];
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdhb", name, sizeof(name)), 1);
    EXPECT_STREQ(name, "EU5-1");
    // sdgh is position 7 in the first unit; its name "EU10RP-2" is cut to 4 characters plus
    // terminator in 5 bytes, and the position is still returned.
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdgh", name, 5), 7);
    EXPECT_STREQ(name, "EU10");  // cut to the caller's buffer
  });
}

TEST_F(EboxTest, UnitDisksParseToTheirPositionInTheUnit) {
  PlaceTwoChipUnit();
  // Only sdg is on the eSATA mask now.
  WriteFile("/etc.defaults/korrinfo.conf", "esataportcfg=\"0x40\"\nusbportcfg=\"0xf00\"\n");
  // Listed by a host, but by no chip of a known family: no unit holds it.
  WriteFile("/sys/class/scsi_host/host9/korr_pm_info",
            "deviceid=\"1234\"\nEMID=\"0\"\nkorr_device_list=\"/dev/sdgz\"\n");
  ExpectInChild([] {
    KORR_DISK_PATH_INFO info{};
    // sdgg is the unit's seventh disk, so index 7, against the 0-based position 6 that
    // KORREBoxUnitNameGetByDisk reports.
    ASSERT_EQ(KORRDiskPathParse("/dev/sdgg2", &info), 0);
    EXPECT_EQ(info.type, KORR_DISK_TYPE_EBOX);
    EXPECT_EQ(info.unit, 7);
    EXPECT_EQ(info.index, 7);
    EXPECT_EQ(info.partition, 2);
    EXPECT_EQ(KORRDiskPortTypeGet("sdgz"), KORR_DISK_PORT_EBOX);
    EXPECT_EQ(KORRDiskPathParse("/dev/sdgz", &info), -1);
  });
}

TEST_F(EboxTest, BoardWithoutUnitSupportFindsNone) {
  PlaceTwoChipUnit();
  SetSupport(3);
  ExpectInChild([] {
    // Support answer 3 reads as no support: no hosts, a null list and no unit names, though the
    // chips are in place.
    EXPECT_EQ(KORREBoxIsSupport(), 0);
    KORR_EBOX_HOST *list = nullptr;
    EXPECT_EQ(KORREBoxHostListGet(&list), 0);
    EXPECT_EQ(list, nullptr);
    char name[32];
    EXPECT_EQ(KORREBoxUnitNameGetByDisk("/dev/sdga", name, sizeof(name)), -1);
  });
}

// ---------------------------------------------------------------------------
// The host semaphore.

TEST_F(EboxTest, TwoProcessesSerialiseOnTheHostSemaphore) {
  PlaceChip({.host = 2, .disks = "/dev/sdea"});
  // Real time here, so the second process stays blocked long enough to be seen waiting.
  korr::platform::SetTimeScale(1.0);
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    struct semid_ds info {};
    // The host semaphore is created with owner-only permissions.
    ASSERT_EQ(semctl(chip.semId, 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600);

    // This process holds the semaphore before the fork, so the child's LED write has to wait for
    // it.
    ASSERT_EQ(chip.Wait(&chip), 1);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      KORR_EBOX_HANDLE mine;
      int ok = KORREBoxHandleGet(HostFolder(2).c_str(), &mine, 2) &&
               mine.LedDiskStatusAllControl(&mine, KORR_EBOX_LED_ON) == 1;
      _exit(ok ? 0 : 1);
    }
    // The other process waits for us, blocked on the semaphore.
    ASSERT_TRUE(korr::testing::Eventually([&] { return semctl(chip.semId, 0, GETNCNT) == 1; }));
    // A GETNCNT of 1 means the child is blocked; nothing has reached the chip yet.
    EXPECT_TRUE(Commands(2).empty());
    // Releasing lets the child's all-LED write through; it exits 0 only if both its handle and the
    // write succeeded.
    EXPECT_EQ(chip.Signal(&chip), 1);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The one word the child wrote.
    EXPECT_EQ(FirstFamilyWrites(2), std::vector<std::string>{"0x1f"});
  });
}

TEST_F(EboxTest, AHeldSemaphoreTimesOutAndADeadHolderReleasesIt) {
  PlaceChip({.host = 2, .disks = "/dev/sdea"});
  ExpectInChild([] {
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    // Never released in this child, so the forked process can only time out.
    ASSERT_EQ(chip.Wait(&chip), 1);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      KORR_EBOX_HANDLE mine;
      KORREBoxHandleGet(HostFolder(2).c_str(), &mine, 2);
      _exit(mine.FanControl(&mine, 1) == 0 ? 0 : 1);  // waits 30 s scaled, then gives up
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(Commands(2).empty());
  });
  // The holder above died holding the semaphore: SEM_UNDO gave it back.
  ExpectInChild([] {
    // A fresh child gets the semaphore at once and its fan write succeeds.
    KORR_EBOX_HANDLE chip;
    ASSERT_EQ(KORREBoxHandleGet(HostFolder(2).c_str(), &chip, 2), 1);
    EXPECT_EQ(chip.FanControl(&chip, 1), 1);
  });
}

}  // namespace
