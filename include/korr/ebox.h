/*
 * Expansion units and their port-multiplier chips.
 *
 * An expansion unit (an external disk enclosure) hangs on SATA port
 * multipliers ("chips"); each chip is a SCSI host whose sysfs folder
 * ("/sys/class/scsi_host/hostN/") carries the platform's files
 * "korr_pm_info" (key=value facts about the chip) and "korr_pm_gpio" (the
 * chip's GPIO, written with a command word and read back as "gpio=0x..").
 *
 * A handle (KORR_EBOX_HANDLE) stands for one chip or for a whole unit. Its
 * operation slots hide the two chip families; an empty slot (NULL) is an
 * operation the handle does not support. A unit handle forwards to its
 * chips: next points at the unit's first chip handle and each chip's next at
 * the following chip of the same unit. Every chip operation runs under the
 * host's System V semaphore, so processes never interleave their GPIO
 * sequences. Setters return 1 on success and 0 on failure; the getters'
 * results are given beside each slot.
 *
 * KORREBoxHostListGet discovers the units (one KORR_EBOX_HOST per unit,
 * freed with KORREBoxHostListFree).
 */
#ifndef KORR_EBOX_H
#define KORR_EBOX_H

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_EBOX_PATH_MAX 4096

/* LED types of the disk status operations. */
#define KORR_EBOX_LED_OFF 3
#define KORR_EBOX_LED_ON 4

typedef struct KORR_EBOX_HANDLE KORR_EBOX_HANDLE;

struct KORR_EBOX_HANDLE {
  char szGpioPath[KORR_EBOX_PATH_MAX]; /* host folder + "korr_pm_gpio" */
  char szInfoPath[KORR_EBOX_PATH_MAX]; /* host folder + "korr_pm_info" */
  int hostNo;                          /* the number after "host" */
  int semId;                           /* the host's GPIO semaphore, -1 when not fetched */
  int reserved;                        /* always 0 */
  KORR_EBOX_HANDLE *next;              /* unit: first chip; chip: the unit's next chip */

  /* 0: command word that reads register reg */
  unsigned (*GpioAddr)(KORR_EBOX_HANDLE *h, unsigned reg);
  /* 1: always empty */
  unsigned (*Reserved1)(KORR_EBOX_HANDLE *h, unsigned value);
  /* 2: 1 with the register's value, 0 */
  int (*ReadGpio)(KORR_EBOX_HANDLE *h, unsigned reg, unsigned *value);
  /* 3: writes an output word, 1 / 0 */
  int (*WriteGpio)(KORR_EBOX_HANDLE *h, unsigned value);
  /* 4: 1 on, 0 off, -1; regValue holds the power register or NULL to read it */
  int (*IsPowerOn)(KORR_EBOX_HANDLE *h, unsigned *regValue);
  /* 5: mask of failing fans, -1 */
  int (*WhichFanErr)(KORR_EBOX_HANDLE *h);
  /* 6: fan speed code 1, 4, 5 or 6 */
  int (*FanSpeedGet)(KORR_EBOX_HANDLE *h);
  /* 7: the unit's display name, "Unknown" */
  const char *(*UniqueGet)(KORR_EBOX_HANDLE *h);
  /* 8: on 1 or off 0 */
  int (*PowerControl)(KORR_EBOX_HANDLE *h, int on);
  /* 9: type 0, 1 or 2 */
  int (*LedRaidReadyControl)(KORR_EBOX_HANDLE *h, int type);
  /* 10: disk index from 0, type KORR_EBOX_LED_OFF or KORR_EBOX_LED_ON */
  int (*LedDiskStatusControl)(KORR_EBOX_HANDLE *h, int disk, int type);
  /* 11: type KORR_EBOX_LED_OFF or KORR_EBOX_LED_ON */
  int (*LedDiskStatusAllControl)(KORR_EBOX_HANDLE *h, int type);
  /* 12: type 1 (fastest) to 9 */
  int (*FanControl)(KORR_EBOX_HANDLE *h, int type);
  /* 13, 14: "vendorid", "deviceid" of the information file, 1 / 0 */
  int (*VendorIdGet)(KORR_EBOX_HANDLE *h, char *buf, int size);
  int (*DeviceIdGet)(KORR_EBOX_HANDLE *h, char *buf, int size);
  /* 15: bit 0 first supply, bit 1 second; 0 or more, -1, 255 in error mode */
  int (*RedundantPowerStatGet)(KORR_EBOX_HANDLE *h, int *state);
  /* 16: "korr_device_list" (a unit: of all chips, joined by ","), 1 / 0 */
  int (*DiskPathGet)(KORR_EBOX_HANDLE *h, char *buf, int size);
  /* 17: 1 with *yes (error-processing mode), 0 */
  int (*ErrorProcessGet)(KORR_EBOX_HANDLE *h, int *yes);
  /* 18: 1 when "korr_device_list" is not empty, else 0 */
  int (*HasDeviceList)(KORR_EBOX_HANDLE *h);
  /* 19, 20: counts by model, -1 when unknown */
  int (*DiskCountGet)(KORR_EBOX_HANDLE *h);
  int (*FanCountGet)(KORR_EBOX_HANDLE *h);
  /* 21, 22: take and release the host's semaphore, 1 / 0 */
  int (*Wait)(KORR_EBOX_HANDLE *h);
  int (*Signal)(KORR_EBOX_HANDLE *h);
  /* 23 */
  int (*PsuBuzzerMute)(KORR_EBOX_HANDLE *h);
  /* 24: disable 1 or enable 0 */
  int (*PowerBtnDisableSet)(KORR_EBOX_HANDLE *h, int disable);
  /* 25, 27: the bit, or -1 */
  int (*IsPowerBtnDisabled)(KORR_EBOX_HANDLE *h);
  /* 26: 1 when slot 25 is there (units only) */
  int (*IsSupportPowerBtnDisable)(KORR_EBOX_HANDLE *h);
  int (*SwitchModeGet)(KORR_EBOX_HANDLE *h);
  /* 28, 29: on 1 or off 0 */
  int (*DeepSleepLedCtl)(KORR_EBOX_HANDLE *h, int on);
  int (*LedDiskLight)(KORR_EBOX_HANDLE *h, int on);
};

/* One expansion unit found by KORREBoxHostListGet. */
typedef struct KORR_EBOX_HOST {
  char szVendorId[32];
  char szDeviceId[32];
  char szHostPath[KORR_EBOX_PATH_MAX]; /* "/sys/class/scsi_host/hostN/" */
  int hostNo;
  int unitIndex;             /* the unit's number as shown to the administrator, 1 by default */
  int deepSleep;             /* 1 when "deepsleep_support" is "yes" */
  KLIBSZLIST *pDisks;        /* device paths behind the unit */
  KORR_EBOX_HANDLE *pHandle; /* the unit handle */
  struct KORR_EBOX_HOST *next;
} KORR_EBOX_HOST;

/* 1 when the board supports expansion units (asked once per process). */
int KORREBoxIsSupport(void);
/* 1 when units are supported and the host folder lists disks. */
int KORREBoxHostHasUnit(const char *szHostPath);
int KORREBoxHostHasUnitByNo(unsigned int hostNo);
/* Fill a chip handle / a unit handle (with an empty first chip as next): 1 / 0. */
int KORREBoxHandleGet(const char *szHostPath, KORR_EBOX_HANDLE *pHandle, int hostNo);
int KORREBoxUnitHandleGet(const char *szHostPath, KORR_EBOX_HANDLE *pHandle, int hostNo);
/* Number of units found (0 when none) with one record per unit, or -1. */
int KORREBoxHostListGet(KORR_EBOX_HOST **ppList);
void KORREBoxHostListFree(KORR_EBOX_HOST *pList);
/* Position of a disk ("/dev/sdga" or "sdga") in its unit's disk list, with the
 * unit's name ("EU5-1") in szName; -1 when no unit holds it. */
int KORREBoxUnitNameGetByDisk(const char *szDisk, char *szName, int cbName);
/* "EMID", "Unique" of a chip's information file (size >= 32): 1 / 0. */
int KORREBoxHostInfoDeviceEmidGet(KORR_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
int KORREBoxHostInfoDeviceUniqueGet(KORR_EBOX_HANDLE *pHandle, char *szBuf, int cbBuf);
/* *pYes from "error_handle" ("yes" 1, "no" 0): 1 / 0. */
int KORREBoxHostInfoErrorProcessGet(KORR_EBOX_HANDLE *pHandle, int *pYes);
/* The host's GPIO semaphore id into the handle: the id, or -1. */
int KORREBox3xxxSemGet(KORR_EBOX_HANDLE *pHandle);

#ifdef __cplusplus
}
#endif

#endif /* KORR_EBOX_H */
