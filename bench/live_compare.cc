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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/process.h"
#include "restic_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace ambervane;
using Clock = std::chrono::steady_clock;

// Drops the file's pages from the page cache (its own pages only).
void DropFromCache(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  std::printf("live_compare: %zu MiB file, %d runs each\n", mib, runs);
  const std::optional<bench::BenchRepo> repo = bench::MakeRepo(mib);
  if (!repo) return 1;
  const fs::path& dir = repo->dir;
  const fs::path& file = repo->file;
  const restic::Client client = restic::New((dir / "repo").string(), repo->env);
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
    bench::ResetPeak();
    const long before = bench::PeakKiB();
    start = Clock::now();
    agent::RestoreOutcome o = agent::restore(common::Cancel(), client, "", file.string());
    const auto compared = Clock::now();
    verdict = agent::compareLive(common::Cancel(), client, "", o.path,
                                 {.SHA256 = o.sha256, .Bytes = o.bytes}, limit);
    with = std::min(with, Since(start));
    compare_only = std::min(compare_only, Since(compared));
    peak = std::max(peak, bench::PeakKiB() - before);
  }

  std::printf("restore test without comparison  %7.3f s\n", without);
  std::printf("restore test with comparison     %7.3f s  (live file %s)\n", with, verdict.c_str());
  std::printf("comparison alone (cold file)     %7.3f s  %7.1f MiB/s\n", compare_only,
              static_cast<double>(mib) / compare_only);
  std::printf("ratio with / without             %7.3f\n", with / without);
  std::printf("peak memory growth while comparing %5ld KiB (VmHWM %ld KiB; goal < 16 MiB)\n", peak,
              bench::PeakKiB());
  fs::remove_all(dir);
  return 0;
}
