// WebUtils::EncodeHtml of the CGI library.
#include <string>

#include "cgi/web_utils.h"

// Replaces each of & < > " ' by its entity and copies every other byte as it is, so "a<b" becomes
// "a&lt;b"; with spaces true each space also becomes &nbsp;.
std::string WebUtils::EncodeHtml(const std::string &text, bool spaces) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case ' ':
        out += spaces ? "&nbsp;" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}
