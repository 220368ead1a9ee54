// What the program's entry hands to the upgrade run: the tables and reboot
// replacement it runs with, the options as parsed and the facts read once
// at the start. The entry (driver.h) and the upgrade (upgrade.h) both use
// these; the entry calls the upgrade, never the other way round.
#ifndef UPDATER_UPGRADE_OPTIONS_H
#define UPDATER_UPGRADE_OPTIONS_H

#include "config_update.h"

// What the entry runs besides itself.
struct UpdaterSetup {
  const CONFIG_UPDATE_ITEM *configUpdateTable;
  const CONFIG_UPDATE_ITEM *migrationTable;
  // The reboot replacement, called with argv[0]; a negative result (nothing
  // powered off) makes the exit status -1, anything else 0.
  int (*rebootMain)(const char *programName);
};

// Run options as parsed.
struct UpdaterOptions {
  bool groupUpdate = false;      // -g
  bool alwaysUnpack = false;     // -x
  bool closeWithS = false;       // -s
  bool repair = false;           // -r
  bool diskCheck = false;        // -d
  bool configUpdate = false;     // -c
  char volume[32] = "/volume1";  // -v, -r, -d
  char event[64] = {};           // -c
  char versionFile[128] = {};    // -p
};

// Process-wide facts read once at the start, for the stages that follow.
struct UpdaterProcessState {
  bool usbBoot = false;   // the boot partition is on a USB boot device
  bool ubi = false;       // the root file system is a UBIFS volume
  bool emmc = false;      // the unit boots from eMMC
  bool noInitrd = false;  // running from an installer environment
};

#endif  // UPDATER_UPGRADE_OPTIONS_H
