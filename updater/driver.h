// The updater's entry: program name, options and modes.
//
// UpdaterMain picks a mode from the program's name and its options
// ("hgxsv:r:c:p:d:"):
//   - started under the name "reboot": the reboot replacement;
//   - "-d folder": checks whether the upgrade in that folder may go onto the
//     system installed on the disk (only from an installer environment);
//   - "-c event -p versionfile": runs the configuration updates of one boot
//     phase from both update tables and ends;
//   - otherwise the upgrade itself (upgrade.h): checks, boot images and raw
//     flash, staging, configuration update, reboot replacement, rollback;
//     the result is its error number, negated in the last progress record.
// The progress file holds "A:0:" from the first moments of every run; a bad
// option ends the run with the record A with -21 and the result -1.
//
// Option values that name paths (-v, -r, -d) must be absolute, hold no ".."
// component and fit their buffers; a value that does not is refused as a bad
// option, never cut short. -c and -p values must fit their buffers too.
//
// The update tables and the reboot replacement come in through UpdaterSetup,
// so that tests can run the real entry with tables of their own.
#ifndef UPDATER_DRIVER_H
#define UPDATER_DRIVER_H

#include "upgrade_options.h"

// The program's own tables and reboot replacement.
UpdaterSetup UpdaterBuiltInSetup();

// The exit status of the program for argv.
int UpdaterMain(int argc, char *argv[], const UpdaterSetup &setup);

// Parses argv into *pOptions. 1 when "-h" was given (the usage is printed),
// 0 when the options are good, -1 for a bad option (logged).
int UpdaterOptionsParse(int argc, char *argv[], UpdaterOptions *pOptions);

// True when the last component of a program name is exactly "reboot".
bool UpdaterIsRebootName(const char *programName);

#endif  // UPDATER_DRIVER_H
