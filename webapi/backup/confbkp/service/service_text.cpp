// The check every stored text passes before an import writes it into a
// line-based file: a value that would end its line, overrun its field or
// close its quotes early is refused.
#include <cstring>

#include "confbkp/service/confbkp_service.h"

int ConfBkpServiceTextValid(const char *szText, size_t cbField, int quoted) {
  const char *text = szText != nullptr ? szText : "";
  size_t length = strlen(text);
  if (length >= cbField) {
    return 0;
  }
  for (size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return 0;
    }
    if (quoted != 0 && (text[i] == '"' || text[i] == '\\')) {
      return 0;
    }
  }
  return 1;
}
