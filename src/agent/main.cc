// ambervane-agent: the backup host's service. For now it answers -version and -h.
#include <iostream>
#include <string_view>

#include "common/version.h"

namespace {

constexpr std::string_view kUsage =
    "Usage of ambervane-agent:\n"
    "  -config string\n"
    "    \tpath to agent config (default \"/etc/ambervane/agent.yaml\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      std::cout << ambervane::common::kVersion << "\n";
      return 0;
    }
    if (arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help") {
      std::cerr << kUsage;
      return 0;
    }
  }
  std::cerr << "the agent's check-in loop is not part of this build yet\n" << kUsage;
  return 2;
}
