// Restore test throughput: a large file streamed out of a restic snapshot through DumpSHA256,
// against restic writing the same file to /dev/null, and the agent's peak memory meanwhile.
//
//   bench_restore_stream [size_mib=256] [runs=3]
//
// Builds a repository in a temporary directory (needs restic on the search path), then runs
// each way `runs` times, interleaved, and prints the best time of each.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

double Seconds(const std::function<bool()>& f) {
  auto start = Clock::now();
  if (!f()) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of this process in KiB, from /proc/self/status.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU seconds (user + system) this process has used so far.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Starts the peak over from the current size (Linux: "5" to clear_refs).
void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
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
  std::printf("restore_stream: %zu MiB file, %d runs each\n", mib, runs);
  if (!Run({"restic", "init"}, env) || !Run({"restic", "backup", "-q", file.string()}, env)) {
    return 1;
  }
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
          return Run({"/bin/sh", "-c", "restic dump latest " + quoted + " > /dev/null"}, env);
        }));
    // The cost of a pipe alone: restic writing into one instead of to /dev/null.
    through_cat = std::min(
        through_cat, Seconds([&] {
          return Run({"/bin/sh", "-c", "restic dump latest " + quoted + " | cat > /dev/null"}, env);
        }));
    through_sha = std::min(
        through_sha, Seconds([&] {
          return Run({"/bin/sh", "-c", "restic dump latest " + quoted + " | sha256sum > /dev/null"},
                     env);
        }));
    ResetPeak();
    const long before = PeakKiB();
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
    peak = std::max(peak, PeakKiB() - before);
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
              PeakKiB());
  fs::remove_all(dir);
  return 0;
}
