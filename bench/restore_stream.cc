// Restore test throughput: a large file streamed out of a restic snapshot through DumpSHA256,
// against restic writing the same file to /dev/null, and the agent's peak memory meanwhile.
//
//   bench_restore_stream [size_mib=256] [runs=3]
//
// Builds a repository in a temporary directory (needs restic on the search path), then runs
// each way `runs` times, interleaved, and prints the best time of each.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/process.h"
#include "restic_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace ambervane;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<bool()>& f) {
  auto start = Clock::now();
  if (!f()) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) this process has used so far.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;

  std::printf("restore_stream: %zu MiB file, %d runs each\n", mib, runs);
  const std::optional<bench::BenchRepo> repo = bench::MakeRepo(mib);
  if (!repo) return 1;
  const fs::path& dir = repo->dir;
  const fs::path& file = repo->file;
  const std::vector<std::string>& env = repo->env;
  fs::remove(file);  // so the page cache holds the repository, not the original

  restic::Client client = restic::New((dir / "repo").string(), env);
  const std::string quoted = "'" + file.string() + "'";
  double to_null = 1e9, through_cat = 1e9, through_sha = 1e9, agent = 1e9;
  long peak = 0;
  double cpu = 1e9;
  int64_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    to_null = std::min(
        to_null, Seconds([&] {
          return bench::Run({"/bin/sh", "-c", "restic dump latest " + quoted + " > /dev/null"}, env);
        }));
    // The cost of a pipe alone: restic writing into one instead of to /dev/null.
    through_cat = std::min(
        through_cat, Seconds([&] {
          return bench::Run({"/bin/sh", "-c", "restic dump latest " + quoted + " | cat > /dev/null"}, env);
        }));
    through_sha = std::min(
        through_sha, Seconds([&] {
          return bench::Run({"/bin/sh", "-c", "restic dump latest " + quoted + " | sha256sum > /dev/null"},
                     env);
        }));
    bench::ResetPeak();
    const long before = bench::PeakKiB();
    const double cpu_before = CpuSeconds();
    agent = std::min(agent, Seconds([&] {
                       auto d = client.DumpSHA256(common::Cancel(), "", file.string());
                       if (!d) {
                         std::fprintf(stderr, "DumpSHA256: %s\n", d.error().message().c_str());
                         return false;
                       }
                       bytes = d->Bytes;
                       return true;
                     }));
    cpu = std::min(cpu, CpuSeconds() - cpu_before);
    peak = std::max(peak, bench::PeakKiB() - before);
  }

  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("restic dump > /dev/null      %7.3f s  %7.1f MiB/s\n", to_null, mb / to_null);
  std::printf("restic dump | cat > /dev/null %7.3f s  %7.1f MiB/s\n", through_cat,
              mb / through_cat);
  std::printf("restic dump | sha256sum      %7.3f s  %7.1f MiB/s\n", through_sha, mb / through_sha);
  std::printf("DumpSHA256 (agent)           %7.3f s  %7.1f MiB/s\n", agent, mb / agent);
  std::printf("ratio DumpSHA256 / to-null   %7.3f  (goal <= 1.05)\n", agent / to_null);
  std::printf("ratio DumpSHA256 / pipe-cat  %7.3f\n", agent / through_cat);
  std::printf("agent CPU during DumpSHA256  %7.3f s\n", cpu);
  std::printf("agent peak memory growth     %7ld KiB during DumpSHA256 (VmHWM %ld KiB)\n", peak,
              bench::PeakKiB());
  fs::remove_all(dir);
  return 0;
}
