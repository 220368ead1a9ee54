/*
 * The board controller and the power schedule.
 *
 * The board's power controller switches the unit on at programmed weekly
 * times; a Super I/O chip's EuP bits decide whether the unit keeps standby
 * power (needed for wake-on-LAN and timed power-on). The kernel exposes the
 * board as "/dev/korrbios"; on models with the key "supportuart2" the power
 * controller is a microcontroller on "/dev/ttyS1" taking one-letter commands.
 * The device and the serial line are opened and closed per call; no lock is
 * taken.
 *
 * The power-on and power-off times live in "/etc/power_sched.conf", one
 * section per kind, each entry a line with the decimal packed value
 * (enabled << 24 | mask << 16 | hour << 8 | minute). KORRExternalAutoPowerOnSet
 * hands the enabled power-on times to the controller, converted from local
 * time to UTC.
 *
 * Records that reach the device have fixed layouts (little-endian, as the
 * driver expects), the same on 32- and 64-bit builds.
 */
#ifndef KORR_BOARD_H
#define KORR_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORR_BIOS_DEVICE "/dev/korrbios"
#define KORR_UART2_DEVICE "/dev/ttyS1"
#define KORR_POWER_SCHED_FILE "/etc/power_sched.conf"
#define KORR_POWER_SCHED_ON_SECTION "Power On schedule"
#define KORR_POWER_SCHED_OFF_SECTION "Power Off schedule"

/* At most this many entries in a power list or a power-on record. */
#define KORR_AUTO_POWER_MAX 100

/* One power schedule entry. Weekday bit i is weekday i, Sunday bit 0. */
typedef struct {
  uint8_t enabled;     /* 1: on */
  uint8_t weekdayMask; /* 127: every day */
  uint8_t hour;        /* 0..23 */
  uint8_t minute;      /* 0..59 */
} KORR_AUTO_POWER_SCHED;

/* One power-on item of the controller record. */
typedef struct {
  uint8_t minute;
  uint8_t hour;
  uint8_t weekdayMask;
} KORR_AUTO_POWER_ON_ITEM;

/* The power-on record of the board controller (308 bytes). */
typedef struct {
  int32_t count;                                      /* items used */
  int32_t enabled;                                    /* 1 when at least one item is used */
  KORR_AUTO_POWER_ON_ITEM items[KORR_AUTO_POWER_MAX]; /* past count: 0 */
} KORR_AUTO_POWER_ON_HW;

#ifdef __cplusplus
static_assert(sizeof(KORR_AUTO_POWER_SCHED) == 4, "power schedule entry is 4 bytes");
static_assert(sizeof(KORR_AUTO_POWER_ON_ITEM) == 3, "power-on item is 3 bytes");
static_assert(sizeof(KORR_AUTO_POWER_ON_HW) == 308, "power-on record is 308 bytes");
#else
_Static_assert(sizeof(KORR_AUTO_POWER_SCHED) == 4, "power schedule entry is 4 bytes");
_Static_assert(sizeof(KORR_AUTO_POWER_ON_ITEM) == 3, "power-on item is 3 bytes");
_Static_assert(sizeof(KORR_AUTO_POWER_ON_HW) == 308, "power-on record is 308 bytes");
#endif

/* Controller commands (KORRUart2CommandWrite). */
#define KORR_UART2_SCHED_ON 0x5700
#define KORR_UART2_SCHED_OFF 0x5701

/* Descriptor of "/dev/korrbios" opened read-write, or -1. Close it with
 * close(2); send requests through korr::platform::BiosIoctl. */
int KORRBiosOpen(void);

/* Programs the power-on times (given in local time). 0 / -1. */
int KORRExternalAutoPowerOnHWSet(const KORR_AUTO_POWER_ON_HW *pRecord);

/* Sends a controller command: over "/dev/ttyS1" on models with the serial
 * controller, else as a device request. 0 (or the request's result) / -1. */
int KORRUart2CommandWrite(int code, int length, const void *pData);

/* The hardware version line of the board. 0 / -1. */
int KORRHwVersionGet(char *szBuf, size_t cbBuf);

/* Sets the EuP bits from the wake-on-LAN settings and the power-on list. */
int KORRExternalModifyEupStatus(void);

/* Sets (bEnable) or clears the Super I/O EuP bits. 0 / -1. */
int KORRExternalSuperioEupControl(int bEnable);

/* Number of built-in network ports (at least 1). */
int KORRLanPortNumGet(void);

/* 1 when wake-on-LAN is on for the interface, else 0. */
int KORRNetWolIsEnabled(const char *szIf);

/* Reads the power-on (bOff 0) or power-off (bOff 1) list: the number of
 * entries read (0 when the file does not exist), or -1. */
int KORRExternalAutoPowerConfGet(int bOff, int max, KORR_AUTO_POWER_SCHED *entries);

/* Replaces one list, keeping the other: the number of entries written in
 * both sections, or -1 (the file is then unchanged). */
int KORRAutoPowerConfSet(int bOff, int count, const KORR_AUTO_POWER_SCHED *entries);

/* Programs the enabled power-on entries into the controller. 0 / -1. */
int KORRExternalAutoPowerOnSet(void);

/* Byte `byte` (0 = most significant) of a packed entry; other numbers: 0. */
int AutoPowerSchedByteGet(int packed, int byte);

#ifdef __cplusplus
}
#endif

#endif /* KORR_BOARD_H */
