/*
 * Finds a file's content by exact path, without copying the path or content.
 */
#include "common/embed.h"

namespace ambervane::common {

std::optional<std::string_view> FindEmbedded(const EmbeddedFiles& files, std::string_view path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

}  // namespace ambervane::common
