/*
 * Builds the text of a note's full description and upper-cases the first byte of a line.
 */
#include "server/view/note.h"

#include <cctype>

namespace ambervane::view {

std::string explain(std::string_view what, std::string_view why,
                    const std::vector<std::string>& steps) {
  std::string out = "What happened\n";
  out += what;
  out += "\n\nWhy it matters\n";
  out += why;
  if (!steps.empty()) out += "\n\nWhat to do";
  for (const std::string& step : steps) {
    out += "\n• ";
    out += step;
  }
  return out;
}

std::string upperFirst(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative arguments, and a UTF-8 byte may be negative as a plain char.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace ambervane::view
