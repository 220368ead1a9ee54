/*
 * Disks, ports and SMART identity.
 *
 * Disks are block devices named "sd" followed by letters ("/dev/sda", and
 * "/dev/sdb3" for a partition). The port a disk hangs on is fixed by the
 * board's port masks in "/etc.defaults/korrinfo.conf" (one bit per disk
 * letter, 'a' is bit 0), read once per process and again while the USB mask
 * reads 0. These functions classify and parse device paths, name the system
 * partition's device, read a partition's range through "/sbin/sfdisk", and
 * read a disk's firmware revision and serial number from its ATA IDENTIFY
 * data through one of three command interfaces.
 *
 * Results follow the SDK's rules: 0 (or a count) on success, -1 on failure
 * with the reason recorded in the error state (korr/error.h).
 */
#ifndef KORR_DISK_H
#define KORR_DISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Port types (KORRDiskPortTypeGet, KORRDiskPortGet). */
#define KORR_DISK_PORT_UNKNOWN 0 /* not a disk name, or no port configuration */
#define KORR_DISK_PORT_INTERNAL 1
#define KORR_DISK_PORT_ESATA 2
#define KORR_DISK_PORT_EBOX 3 /* eSATA port behind an expansion unit */
#define KORR_DISK_PORT_USB 4
#define KORR_DISK_PORT_BOOT 5 /* name begins with "korrboot" */
#define KORR_DISK_PORT_ISD 6  /* name begins with "isd" */
#define KORR_DISK_PORT_CACHE 7
#define KORR_DISK_PORT_OTHER 8

/* Disk types (KORRDiskContainerGet); the location values of the volume table. */
#define KORR_DISK_TYPE_INTERNAL 1
#define KORR_DISK_TYPE_EBOX 2
#define KORR_DISK_TYPE_USB 4 /* USB or other */
#define KORR_DISK_TYPE_ESATA 8
#define KORR_DISK_TYPE_CACHE 32

/* ATA commands of the command interfaces. */
#define KORR_ATA_CMD_IDENTIFY_DEVICE 7
#define KORR_ATA_CMD_IDENTIFY_PACKET_DEVICE 8

/* A parsed disk or partition path. */
typedef struct {
  int32_t index;     /* disk number: sda is 1; position in its unit for unit disks */
  int32_t type;      /* disk type, KORR_DISK_TYPE_* */
  int32_t unit;      /* expansion unit number, 0 when not in a unit */
  int32_t partition; /* partition number, 0 for a whole disk */
} KORR_DISK_PATH_INFO;

/* Port type of a bare name such as "sda". */
int KORRDiskPortTypeGet(const char *szName);
/* Port type of a device or partition path ("/dev/sdb3"). */
int KORRDiskPortGet(const char *szDevPath);
/* Disk type of a device path into *pType: 0 / -1. */
int KORRDiskContainerGet(const char *szDevPath, int *pType);
int KORRDiskPathParse(const char *szPath, KORR_DISK_PATH_INFO *pInfo);
/* Partition number of a name (0 when it has none); the letters go to szBuf. */
int KORRDiskPartitionNumGet(const char *szName, char *szBuf, int cbBuf);
/* Copies szPartPath cut at its first digit: 0 / -1. */
int KORRDiskPartitionNumRemove(const char *szPartPath, char *szDiskPath, int cbDiskPath);
/* The system partition's device ("/dev/md0" or "/dev/sda1"): 0 / -1. */
int KORRDiskSysDevicePathGet(char *szDevPath, int cbDevPath);
/* Start sector (*pStart), type id (*pId) and size in sectors (result) of a
 * partition, read through "/sbin/sfdisk"; -1 on failure. */
int64_t KORRDiskPartitionRangeGet(int partNo, const char *szDisk, uint64_t *pStart, int *pId);
/* Names of the disks behind expansion units, each followed by a blank:
 * 0 when at least one was listed, else -1. */
int KORREBoxDiskListGet(int blCheckOpen, char *szBuf, int cbBuf);

/* Firmware revision (up to 8 characters) and serial number (up to 20) of a
 * disk; callers give at least 9 and 21 bytes. 0 / -1. */
int SmartFirmAndSerialRead(const char *szDev, char *szFirm, int cbFirm, char *szSerial,
                           int cbSerial);
/* IDENTIFY (7) or IDENTIFY PACKET (8) through one interface; 512 bytes to pData. */
int KORRAtaCommand(int fd, int command, char *pData);
int KORRSatCommand(int fd, int command, char *pData);
int KORRMarvellCommand(int fd, int command, char *pData);
/* 1 when the disk's SCSI host is a Marvell SoC SATA host, 0 when not, -1 on failure. */
int KORRDiskIsMvSocDriver(const char *szDev);

#ifdef __cplusplus
}
#endif

#endif /* KORR_DISK_H */
