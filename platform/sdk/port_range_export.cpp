// Stand-in for KLIBPortRangeExport of the platform's SDK.
#include "platform/port_range_export.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "korr/error.h"
#include "platform/call_log.h"

// Builds a list like "80,8000:8010": each entry is its from value, followed by ":to" when to
// differs. A KORR_SERVICE_PORT_SINGLE entry uses from alone, whatever its to holds. The result is
// a strdup copy for the caller to free, or null on error.
extern "C" char *KLIBPortRangeExport(const KLIBPORTRANGE *pRange) {
  if (korr::platform::StandInCall("KLIBPortRangeExport",
                                  {pRange != nullptr ? std::to_string(pRange->count) : "(null)"})) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (pRange == nullptr) {
    KLIBC_ERR(KLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  std::string text;
  for (const KORR_SERVICE_CONF_PORT *port = pRange->ports; port != nullptr; port = port->next) {
    if (!text.empty())
      text += ',';
    text += std::to_string(port->from);
    int to = port->type == KORR_SERVICE_PORT_SINGLE ? port->from : port->to;
    if (to != port->from)
      text += ':' + std::to_string(to);
  }
  char *out = strdup(text.c_str());
  if (out == nullptr)
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
  return out;
}
