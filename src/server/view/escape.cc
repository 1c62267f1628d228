/*
 * Copies the input byte by byte in one pass, so entities just written are not rescanned and
 * multi-byte UTF-8 passes through unchanged.
 */
#include "server/view/escape.h"

namespace ambervane::view {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Existing entities are escaped again: &lt; becomes &amp;lt;, so pass raw text, once.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ambervane::view
