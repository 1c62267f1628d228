// Helpers that split one fuzz input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ambervane::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks one of `choices` alternatives; the rest is the payload. An empty input
// picks 0 with an empty payload.
inline unsigned TakeSelector(std::string_view& text, unsigned choices) {
  if (text.empty()) return 0;
  unsigned choice = static_cast<unsigned char>(text.front()) % choices;
  text.remove_prefix(1);
  return choice;
}

// The text cut at NUL bytes, for targets that read several files that belong together.
inline std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    size_t nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return parts;
}

}  // namespace ambervane::fuzz
