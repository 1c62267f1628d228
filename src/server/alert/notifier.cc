#include "server/alert/notifier.h"

namespace ambervane::alert {

std::string_view icon(std::string_view severity) {
  if (severity == "ok") return "\u2705";
  if (severity == "warn") return "\U0001F7E1";
  if (severity == "fail") return "\U0001F7E0";
  if (severity == "critical") return "\U0001F534";
  return "\u2022";
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t cut = text.find_first_of(" ,;\n", start);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view part = trimSpace(text.substr(start, cut - start));
    if (!part.empty()) out.emplace_back(part);
    start = cut + 1;
  }
  return out;
}

}  // namespace ambervane::alert
