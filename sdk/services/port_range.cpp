// Port ranges: sorted lists of port items that never overlap or touch, the
// base of the system-port part of the conflict check.
#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "internal/boundary.h"
#include "korr/service_port.h"
#include "port_internal.h"
#include "service_internal.h"

using korr::io::AtBoundary;

namespace {

using Span = std::pair<int, int>;  // first and last port

// Copies each record's from/to. This matches first/last because Store only writes records with
// from <= to.
std::vector<Span> Spans(const KLIBPORTRANGE *range) {
  std::vector<Span> spans;
  for (const KORR_SERVICE_CONF_PORT *port = range->ports; port != nullptr; port = port->next)
    spans.emplace_back(port->from, port->to);
  return spans;
}

// Rebuilds the range's list from sorted spans, merging those that overlap
// or touch; the merged item keeps the lowest first port.
bool Store(KLIBPORTRANGE *range, std::vector<Span> spans) {
  // For example, (40,50), (10,20) and (21,30) sort and merge into (10,30) and (40,50), so count
  // becomes 2.
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span &span : spans) {
    // The "+1" merges spans that only touch: (10,20) and (21,30) become one span, since no port
    // lies between them.
    if (!merged.empty() && span.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, span.second);
      continue;
    }
    merged.push_back(span);
  }
  KORR_SERVICE_CONF_PORT *list = nullptr;
  // Walking backwards while prepending leaves the list in ascending order.
  for (auto span = merged.rbegin(); span != merged.rend(); ++span) {
    KORR_SERVICE_CONF_PORT item{
        0, span->second > span->first ? 1 : 0, 0, span->first, span->second, nullptr};
    // On failure only the new list is freed, so the range keeps its previous list and count.
    if (!korr::services::Prepend(item, &list)) {
      KORRServiceConfPortsFree(list);
      return false;
    }
  }
  KORRServiceConfPortsFree(range->ports);
  range->ports = list;
  range->count = static_cast<int>(merged.size());
  return true;
}

// Returns true for null after recording and logging the error. Callers chain it with ||, so the
// first null argument stops the check.
bool BadRange(const void *range) {
  if (range != nullptr)
    return false;
  KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
  SERVICE_LOG(LOG_ERR, "Bad parameters.");
  return true;
}

}  // namespace

extern "C" {

KLIBPORTRANGE *KLIBPortRangeCreate(void) {
  auto *range = static_cast<KLIBPORTRANGE *>(calloc(1, sizeof(KLIBPORTRANGE)));
  if (range == nullptr)
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return range;
}

void KLIBPortRangeDestory(KLIBPORTRANGE *pRange) {
  if (pRange == nullptr)
    return;
  KORRServiceConfPortsFree(pRange->ports);
  free(pRange);
}

int KLIBPortRangeAdd(KLIBPORTRANGE *pRange, KORR_SERVICE_CONF_PORT *pPort) {
  if (BadRange(pRange) || BadRange(pPort))
    return -1;
  // This writes from into the caller's record's to field, so a single port is treated as the span
  // (from, from).
  if (pPort->type == KORR_SERVICE_PORT_SINGLE)
    pPort->to = pPort->from;
  // A reversed range is stored low-first, and the new span is merged with the existing ones.
  return AtBoundary(-1, [&] {
    std::vector<Span> spans = Spans(pRange);
    spans.emplace_back(std::min(pPort->from, pPort->to), std::max(pPort->from, pPort->to));
    if (Store(pRange, std::move(spans)))
      return 0;
    SERVICE_LOG(LOG_ERR, "Failed to KLIBPortRangeAdd().");
    return -1;
  });
}

// Each comma item is a port or "a:b". "80, 8000:8010, 9000:8990" adds (80,80), (8000,8010) and
// (8990,9000). One bad item fails the whole import, and the range stays unchanged because Store is
// never reached.
int KLIBPortRangeImport(KLIBPORTRANGE *pRange, const char *szPorts) {
  if (BadRange(pRange) || BadRange(szPorts))
    return -1;
  return AtBoundary(-1, [&] {
    std::vector<Span> spans = Spans(pRange);
    for (std::string_view item : korr::services::Split(szPorts, ",")) {
      item = korr::services::Trim(item);
      if (item.empty())
        continue;
      size_t colon = item.find(':');
      std::optional<int> from =
          korr::services::PortNumber(korr::services::Trim(item.substr(0, colon)));
      std::optional<int> to = from;
      if (colon != std::string_view::npos)
        to = korr::services::PortNumber(korr::services::Trim(item.substr(colon + 1)));
      if (!from || !to) {
        KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
        SERVICE_LOG(LOG_ERR, "Bad parameters.");
        return -1;
      }
      spans.emplace_back(std::min(*from, *to), std::max(*from, *to));
    }
    if (Store(pRange, std::move(spans)))
      return 0;
    SERVICE_LOG(LOG_ERR, "Out of memory.");
    return -1;
  });
}

int KLIBPortRangeJoin(KLIBPORTRANGE *pDst, const KLIBPORTRANGE *pSrc) {
  if (BadRange(pDst) || BadRange(pSrc))
    return -1;
  return AtBoundary(-1, [&] {
    // pSrc is only read. Everything is merged into pDst, so joining a range into itself leaves it
    // as it was.
    std::vector<Span> spans = Spans(pDst);
    for (const Span &span : Spans(pSrc))
      spans.push_back(span);
    return Store(pDst, std::move(spans)) ? 0 : -1;
  });
}

// Adds the pairwise intersections to whatever pOut already holds. For example, (10,30) against
// (20,40) adds (20,30), and disjoint spans add nothing.
int KLIBPortRangeOverlap(const KLIBPORTRANGE *pA, const KLIBPORTRANGE *pB, KLIBPORTRANGE *pOut) {
  if (BadRange(pA) || BadRange(pB) || BadRange(pOut))
    return -1;
  return AtBoundary(-1, [&] {
    std::vector<Span> spans = Spans(pOut);
    for (const Span &a : Spans(pA)) {
      for (const Span &b : Spans(pB)) {
        int first = std::max(a.first, b.first);
        int last = std::min(a.second, b.second);
        if (first <= last)
          spans.emplace_back(first, last);
      }
    }
    return Store(pOut, std::move(spans)) ? 0 : -1;
  });
}

}  // extern "C"
