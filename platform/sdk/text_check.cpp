// Checks of texts the platform stand-ins write into line-based files.
#include "platform/text_check.h"

namespace korr::platform {

bool QuotedTextValid(const char *text) {
  for (const char *at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7F || *at == '"' || *at == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace korr::platform
