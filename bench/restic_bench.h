// What the restore benchmarks share: a restic repository in a temporary directory holding one
// large file of incompressible bytes, and this process's peak memory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/process.h"

namespace ambervane::bench {

namespace fs = std::filesystem;

// Incompressible content, so restic stores (and decrypts) every byte.
inline void WriteRandomFile(const fs::path& p, size_t mib) {
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t m = 0; m < mib; ++m) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(1 << 20));
  }
}

inline bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto r = common::RunCollect(argv, env, common::Cancel(), 1 << 20);
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s %s failed: %s\n", argv[0].c_str(), argv[1].c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// A repository in a temporary directory with one snapshot of `file` (`mib` MiB), which is
// left in place; the environment opens the repository.
struct BenchRepo {
  fs::path dir;
  fs::path file;
  std::vector<std::string> env;
};

inline std::optional<BenchRepo> MakeRepo(size_t mib) {
  std::string tmpl = (fs::temp_directory_path() / "ambervane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  BenchRepo r{.dir = tmpl, .file = fs::path(tmpl) / "data" / "big.bin"};
  fs::create_directories(r.file.parent_path());
  WriteRandomFile(r.file, mib);
  r.env = {"RESTIC_REPOSITORY=" + (r.dir / "repo").string(), "RESTIC_PASSWORD=bench",
           "RESTIC_CACHE_DIR=" + (r.dir / "cache").string()};
  if (!Run({"restic", "init"}, r.env) || !Run({"restic", "backup", "-q", r.file.string()}, r.env)) {
    return std::nullopt;
  }
  return r;
}

// Peak resident memory of this process in KiB, from /proc/self/status.
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the peak over from the current size (Linux: "5" to clear_refs).
inline void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

}  // namespace ambervane::bench
