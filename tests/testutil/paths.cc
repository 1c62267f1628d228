#include "testutil/paths.h"

#include <cstdlib>

namespace ambervane::testing {
namespace {

std::string FromEnv(const char* name, const char* fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && *env != '\0' ? env : fallback;
}

}  // namespace

const std::string& SourceDir() {
  static const std::string dir = FromEnv("AMBERVANE_SOURCE_DIR", AMBERVANE_SOURCE_DIR);
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = FromEnv("AMBERVANE_BINARY_DIR", AMBERVANE_BINARY_DIR);
  return dir;
}

}  // namespace ambervane::testing
