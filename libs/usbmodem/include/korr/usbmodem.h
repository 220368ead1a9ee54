/*
 * The plain functions of libkorrusbmodem.
 *
 * KORRUSBModemEnumIf lists the USB modems' network interfaces from sysfs,
 * without the modem daemon: the point-to-point interfaces "ppp100" and up
 * (lower numbers belong to other dial-up links).
 */
#ifndef KORR_USBMODEM_H
#define KORR_USBMODEM_H

#include "korr/szlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the names to the list, in the directory's order, and gives how
 * many it appended; -1 on failure (a NULL list sets KLIBC_ERR_BAD_PARAMETERS). */
int KORRUSBModemEnumIf(KLIBSZLIST **list);

#ifdef __cplusplus
}
#endif

#endif /* KORR_USBMODEM_H */
