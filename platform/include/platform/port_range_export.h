/*
 * KLIBPortRangeExport of the platform's SDK (the appliance supplies the real
 * one): a port range as the text KLIBPortRangeImport reads, items joined by
 * ",", a single port as "N", a span as "FROM:TO", in the range's order.
 * Call log and failure marker: "KLIBPortRangeExport" (the item count).
 */
#ifndef KORR_PLATFORM_PORT_RANGE_EXPORT_H
#define KORR_PLATFORM_PORT_RANGE_EXPORT_H

#include "korr/service_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new text the caller frees, "" for an empty range; NULL with 0x0D00 for
 * a NULL range, 0x0200 when out of memory. */
char *KLIBPortRangeExport(const KLIBPORTRANGE *pRange);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_PORT_RANGE_EXPORT_H */
