// The cost of comparing a restore test's bytes with the live file: the whole restore test of a
// large file with and without the comparison, interleaved in the same run, and the agent's
// peak memory while it compares.
//
//   bench_live_compare [size_mib=256] [runs=3]
//
// Builds a repository in a temporary directory (needs restic on the search path) and keeps the
// backed-up file in place as the live file. Before each comparison the live file is dropped
// from the page cache, so its hash reads from disk as on a host whose file is cold.
#include "agent/live_compare.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/process.h"

namespace {

namespace fs = std::filesystem;
using namespace ambervane;
using Clock = std::chrono::steady_clock;

// Incompressible content, so restic stores (and decrypts) every byte.
void WriteRandomFile(const fs::path& p, size_t mib) {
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

bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto r = common::RunCollect(argv, env, common::Cancel(), 1 << 20);
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s %s failed: %s\n", argv[0].c_str(), argv[1].c_str(),
                 r ? r->err.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// Drops the file's pages from the page cache (its own pages only).
void DropFromCache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  std::string tmpl = (fs::temp_directory_path() / "ambervane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "data" / "big.bin";
  fs::create_directories(file.parent_path());
  WriteRandomFile(file, mib);

  const std::vector<std::string> env = {"RESTIC_REPOSITORY=" + (dir / "repo").string(),
                                        "RESTIC_PASSWORD=bench",
                                        "RESTIC_CACHE_DIR=" + (dir / "cache").string()};
  std::printf("live_compare: %zu MiB file, %d runs each\n", mib, runs);
  if (!Run({"restic", "init"}, env) || !Run({"restic", "backup", "-q", file.string()}, env)) {
    return 1;
  }
  const restic::Client client = restic::New((dir / "repo").string(), env);
  const int64_t limit = int64_t{4} << 30;

  double without = 1e9, with = 1e9, compare_only = 1e9;
  long peak = 0;
  std::string verdict;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    agent::RestoreOutcome plain = agent::restore(common::Cancel(), client, "", file.string());
    if (plain.err) {
      std::fprintf(stderr, "restore: %s\n", plain.err->message().c_str());
      return 1;
    }
    without = std::min(without, Since(start));

    DropFromCache(file);
    ResetPeak();
    const long before = PeakKiB();
    start = Clock::now();
    agent::RestoreOutcome o = agent::restore(common::Cancel(), client, "", file.string());
    const auto compared = Clock::now();
    verdict = agent::compareLive(common::Cancel(), client, "", o.path,
                                 {.SHA256 = o.sha256, .Bytes = o.bytes}, limit);
    with = std::min(with, Since(start));
    compare_only = std::min(compare_only, Since(compared));
    peak = std::max(peak, PeakKiB() - before);
  }

  std::printf("restore test without comparison  %7.3f s\n", without);
  std::printf("restore test with comparison     %7.3f s  (live file %s)\n", with, verdict.c_str());
  std::printf("comparison alone (cold file)     %7.3f s  %7.1f MiB/s\n", compare_only,
              static_cast<double>(mib) / compare_only);
  std::printf("ratio with / without             %7.3f\n", with / without);
  std::printf("peak memory growth while comparing %5ld KiB (VmHWM %ld KiB; goal < 16 MiB)\n", peak,
              PeakKiB());
  fs::remove_all(dir);
  return 0;
}
