// Helpers shared by the port-file, port-range, firewall and writer sources.
#ifndef KORR_SDK_SERVICES_PORT_INTERNAL_H
#define KORR_SDK_SERVICES_PORT_INTERNAL_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korr/firewall.h"
#include "korr/service_port.h"
#include "korr/szhash.h"

namespace korr::services {

// Cuts blanks, tabs, CR and LF at both ends.
std::string_view Trim(std::string_view text);
// The parts between separators (empty parts kept).
std::vector<std::string_view> Split(std::string_view text, std::string_view separators);
// A port number: decimal digits only, 0..65535.
std::optional<int> PortNumber(std::string_view text);
// The section-name rule of port files: letters, digits, "-", "." and "_".
bool IsSectionName(const char *name);
// The names in a folder in collation order, without "." and ".."; nullopt
// when the folder cannot be listed.
std::optional<std::vector<std::string>> FolderNames(const char *folder);
// Prepends a copy of item (next ignored); false after recording 0x0200.
bool Prepend(const KORR_SERVICE_CONF_PORT &item, KORR_SERVICE_CONF_PORT **list);

// Copies text into a fixed field, cut to fit, always ended by NUL.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  size_t size = std::min(text.size(), N - 1);
  memcpy(field, text.data(), size);
  field[size] = '\0';
}

struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;

struct ServicesFree {
  void operator()(KORR_FW_SERVICE *list) const { KORRFwServiceFree(list); }
};
using ServicesPtr = std::unique_ptr<KORR_FW_SERVICE, ServicesFree>;

}  // namespace korr::services

#endif  // KORR_SDK_SERVICES_PORT_INTERNAL_H
