// The GPIO file of an expansion-unit port multiplier ("korr_pm_gpio" in the
// chip's SCSI host folder). The appliance's port-multiplier driver supplies
// the real file in sysfs: a command word written as "0x%x" is carried out,
// and the next read of the file answers "gpio=0x..". This seam writes the
// word straight to a file that lives in sysfs.
//
// Elsewhere (the test sandbox) the stand-in plays the chip. Its registers
// live in "<gpio>.regs" (lines "<register>=0x<value>", register in decimal;
// absent registers read 0; the first family's output word is kept as
// "out"), the family and position come from "korr_pm_info" beside it
// ("deviceid", "EMID"), every command word is appended to "<gpio>.log" as
// "0x%x", and the answer is written into the GPIO file as "gpio=0x%x\n".
// When "<gpio>.fail" exists every command fails (EIO).
//
//   first family ("3726"/"3826"): a word with only bits 0x380 set reads
//     register word >> 7; any other word is the 16-bit output word. The
//     output shows in the inputs: disk LEDs 0-4 in bits 2-6 of register 3
//     (register 6 on a later chip), 0x400 and 0x20 in register 4 bits 0x10
//     and 0x8, 0x8000 and 0x1800 in register 5 bits 0x10 and 0xC; a rising
//     power bit 0x40 toggles the power state (bit 0x2, clear = on) of
//     registers 4, 1, 3 and 6.
//   second family ("9705"): 0x100 | (r - 16) << 10 reads byte register r,
//     0x200 | (r - 16) << 10 | byte writes it; a rising bit 0x10 of register
//     20 toggles the power state (register 18 bit 0x20, set = on).
#ifndef KORR_PLATFORM_PM_GPIO_H
#define KORR_PLATFORM_PM_GPIO_H

#include <string>

namespace korr::platform {

// Carries out one command word; false (errno set) when it cannot be written.
bool PmGpioCommand(const std::string &gpio_path, unsigned word);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_PM_GPIO_H
