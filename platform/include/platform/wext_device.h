// The Wireless Extensions requests of a Wi-Fi adapter. On the appliance they
// go to the adapter's driver. Elsewhere (the test sandbox, whose "wlan0" is
// a veth without a radio) the kernel is asked first, and when it has no
// wireless extensions for the interface the stand-in answers from the state
// file "/run/platform/wext/<interface>", lines KEY=VALUE:
//
//   mode=N            the operation mode (SIOCGIWMODE; SIOCSIWMODE writes it)
//   essid=TEXT        the joined network's name (SIOCGIWESSID)
//   name=TEXT         the protocol name, e.g. "IEEE 802.11bgn" (SIOCGIWNAME)
//   encode_flags=N    the flags and key length of SIOCGIWENCODE
//   encode_length=N
//   ap=XX:XX:XX:XX:XX:XX   the access point's address (SIOCGIWAP)
//   fail=NAME,NAME    requests that fail (EIO), e.g. "SIOCGIWAP"
//
// An interface without a state file fails as the kernel did.
#ifndef KORR_PLATFORM_WEXT_DEVICE_H
#define KORR_PLATFORM_WEXT_DEVICE_H

#include <linux/wireless.h>

namespace korr::platform {

inline constexpr char kWextStateDir[] = "/run/platform/wext";

// ioctl(socket_fd, request, wrq) for the requests above: 0, or -1 with errno.
int WextIoctl(int socket_fd, unsigned long request, struct iwreq *wrq);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_WEXT_DEVICE_H
