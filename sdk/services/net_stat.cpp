// Traffic counters from "/proc/net/dev" and the local ports in use from the
// kernel's socket tables.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/file_rewrite.h"
#include "korr/error.h"
#include "korr/network.h"

using korr::core::FilePtr;
using korr::core::LineReader;
using korr::core::OpenForReading;

// Returns n zeroed records, each marked in use, to be released with KORRNetStatFree. Zero gives
// null without recording an error, while a failed allocation records out-of-memory.
extern "C" KORR_NET_STAT *KORRNetStatInit(unsigned n) {
  if (n == 0)
    return nullptr;
  auto *stats = static_cast<KORR_NET_STAT *>(calloc(n, sizeof(KORR_NET_STAT)));
  if (stats == nullptr) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (unsigned i = 0; i < n; ++i)
    stats[i].inUse = 1;
  return stats;
}

extern "C" void KORRNetStatFree(KORR_NET_STAT *pStats) {
  free(pStats);
}

// Fills at most max records from the kernel's per-interface counters and returns how many, sorted
// by name. A data line without a colon, with fewer than the four needed counters, or a failed read
// makes the whole call return -1.
extern "C" int KORRNetStatGetAll(KORR_NET_STAT *pStats, int max) {
  if (pStats == nullptr || max < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  FilePtr file = OpenForReading("/proc/net/dev");
  if (!file) {
    KLIBC_ERR(KLIBC_ERR_OPEN_FAILED);
    return -1;
  }
  LineReader reader(file.get());
  std::string_view line;
  // The first two lines of /proc/net/dev are column headings.
  int header_lines = 2;
  int count = 0;
  while (count < max && reader.Next(&line)) {
    if (header_lines > 0) {
      --header_lines;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    // Interfaces whose name begins with "mon." are left out and take no slot.
    if (name.starts_with("mon."))
      continue;
    std::string counters(line.substr(colon + 1));
    KORR_NET_STAT &stat = pStats[count];
    long long rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
    // After the colon come eight receive columns and then the transmit ones. The format reads
    // receive bytes and packets, skips the six other receive columns, then reads transmit bytes
    // and packets.
    if (sscanf(counters.c_str(), "%lld %lld %*s %*s %*s %*s %*s %*s %lld %lld", &rx_bytes,
               &rx_packets, &tx_bytes, &tx_packets) != 4) {
      KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
      return -1;
    }
    memset(stat.szName, 0, sizeof(stat.szName));
    // A name longer than the field is cut so the last byte stays the terminator.
    memcpy(stat.szName, name.data(), std::min(name.size(), sizeof(stat.szName) - 1));
    stat.inUse = 1;
    stat.rxBytes = rx_bytes;
    stat.rxPackets = rx_packets;
    stat.txBytes = tx_bytes;
    stat.txPackets = tx_packets;
    ++count;
  }
  if (reader.Failed()) {
    KLIBC_ERR(KLIBC_ERR_BAD_CONTENT);
    return -1;
  }
  // Sorting comes after reading, so when max is smaller than the interface count the records are
  // the first ones in file order, then sorted.
  std::sort(pStats, pStats + count, [](const KORR_NET_STAT &a, const KORR_NET_STAT &b) {
    return strcmp(a.szName, b.szName) < 0;
  });
  return count;
}

// *pCount gives the room in pPorts on entry and the number written on return. A port seen in both
// the IPv4 and the IPv6 table is written once, and ports beyond the room are dropped without
// error.
extern "C" int KORRNetGetPortUsedInRange(int *pPorts, int *pCount, int low, int high, int tcp) {
  if (pPorts == nullptr || pCount == nullptr || *pCount < 0) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  return korr::core::Guarded(-1, [&] {
    const char *const tables[2][2] = {{"/proc/net/udp", "/proc/net/udp6"},
                                      {"/proc/net/tcp", "/proc/net/tcp6"}};
    const int room = *pCount;
    int found = 0;
    for (const char *path : tables[tcp != 0 ? 1 : 0]) {
      FilePtr file = OpenForReading(path);
      if (!file) {
        int error = errno;
        syslog(LOG_ERR, "%s:%d Fail to open [%s], errno=[%d/%m]", KLIBC_SOURCE_FILE, __LINE__, path,
               error);
        // A table that cannot be opened is only logged, so a kernel without IPv6 still yields the
        // IPv4 ports and the call returns 0.
        continue;
      }
      LineReader reader(file.get());
      std::string_view line;
      while (reader.Next(&line)) {
        std::string text(line);
        unsigned port = 0;
        // Skips the slot number and the hex local address, then reads the port in hex after the
        // colon. The heading line does not match and is skipped.
        if (sscanf(text.c_str(), "%*d: %*64[0-9A-Fa-f]:%X", &port) != 1)
          continue;
        int value = static_cast<int>(port);
        if (value < low || value > high || found >= room)
          continue;
        if (std::find(pPorts, pPorts + found, value) == pPorts + found)
          pPorts[found++] = value;
      }
    }
    *pCount = found;
    return 0;
  });
}
