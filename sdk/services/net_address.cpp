// Address and netmask texts: dotted parts read in automatic base (as the
// system library's integer parser does), unicast and netmask tests, and the
// same-subnet test for IPv4 and IPv6.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korr/error.h"
#include "korr/network.h"
#include "net_internal.h"

extern "C" int KORRNetSepIP(const char *szIP, unsigned values[4]) {
  if (szIP == nullptr || values == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  char text[32];
  std::strncpy(text, szIP, sizeof(text) - 1);
  text[sizeof(text) - 1] = '\0';
  const char *part = text;
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    char *end = nullptr;
    unsigned long value = std::strtoul(part, &end, 0);
    if (end == part) {
      // A text that ends right after its third "." has three parts.
      if (i == 3 && *part == '\0')
        return count;
      break;
    }
    values[i] = static_cast<unsigned>(value);
    // A part counts once the text goes on properly after it.
    if (i == 3) {
      if (*end != '\0')
        break;
      return count + 1;
    }
    if (end[0] != '.' || end[1] == '.')
      break;
    ++count;
    part = end + 1;
  }
  KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
  return count;
}

extern "C" int BlKLIBIsIpAddr(const char *szIP) {
  unsigned parts[4] = {};
  if (szIP != nullptr && KORRNetSepIP(szIP, parts) == 4 && parts[0] >= 1 && parts[0] <= 223 &&
      parts[0] != 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256)
    return 1;
  KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
  return 0;
}

extern "C" int KORRNetCalMask(const unsigned values[4]) {
  if (values == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return 0;
  }
  uint32_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    if (values[i] > 255) {
      KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
      return 0;
    }
    mask = (mask << 8) | values[i];
  }
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0)
    ++prefix;
  // Below the leading ones every bit must be zero.
  if (prefix < 32 && (mask & (0xFFFFFFFFu >> prefix)) != 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
    return 0;
  }
  return prefix;
}

extern "C" int BlKLIBIsIpMask(char *szMask) {
  unsigned parts[4] = {};
  if (szMask == nullptr || KORRNetSepIP(szMask, parts) != 4 || KORRNetCalMask(parts) == 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_IPV4);
    return 0;
  }
  // Plain decimal is never longer than the text it was read from.
  char canonical[16];
  std::snprintf(canonical, sizeof(canonical), "%u.%u.%u.%u", parts[0], parts[1], parts[2],
                parts[3]);
  std::strcpy(szMask, canonical);
  return 1;
}

extern "C" int KORRNetIsSameSubnet(const char *szAddr1, const char *szAddr2, const char *szMask) {
  unsigned char a1[16] = {}, a2[16] = {}, mask[16] = {};
  int family = korr::services::ParseAddress(szAddr1, a1);
  if (family == 0 || korr::services::ParseAddress(szAddr2, a2) != family ||
      korr::services::ParseAddress(szMask, mask) != family)
    return 0;
  int size = family == AF_INET ? 4 : 16;
  for (int i = 0; i < size; ++i) {
    if (((a1[i] ^ a2[i]) & mask[i]) != 0)
      return 0;
  }
  return 1;
}
