// Dump inspection speed and memory.
//
//   bench_dump_inspect [MiB]              InspectDump of a gzip'd SQL dump of MiB (1024)
//                                         uncompressed against `zcat > /dev/null` of the same
//                                         file, and the process's peak resident memory (VmHWM)
//   bench_dump_inspect --write-sql PATH MiB   writes such a dump uncompressed, for other
//                                         compressors (bench/dump_formats.sh)
//   bench_dump_inspect --inspect PATH     inspects PATH once and prints the verdict and VmHWM,
//                                         to be timed from outside against a decompressor
// Goals: ratio <= 1.10, VmHWM under 16 MiB.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/checks/dump.h"
#include "agent/checks/reader.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ambervane::checks::FdReader;
using ambervane::checks::InspectDump;

// Writes a pg_dump-like file of about `bytes` uncompressed bytes, a line at a time, so the
// dump is never held in memory: through gzip level 6 ("wb6"), or as it is ("wbT").
bool WriteDump(const std::string& path, uint64_t bytes, const char* mode = "wb6") {
  gzFile gz = gzopen(path.c_str(), mode);
  if (gz == nullptr) return false;
  gzbuffer(gz, 1 << 16);
  const char head[] =
      "--\n-- PostgreSQL database dump\n--\n\nCOPY public.orders (id, customer, total, day) "
      "FROM stdin;\n";
  gzwrite(gz, head, sizeof(head) - 1);
  uint64_t written = sizeof(head) - 1;
  char line[160];
  uint64_t seed = 88172645463325252ULL;
  for (uint64_t i = 1; written < bytes; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    int n = std::snprintf(
        line, sizeof(line), "%llu\tcustomer-%05llu\t%llu.%02llu\t2024-%02llu-%02llu\n",
        static_cast<unsigned long long>(i), static_cast<unsigned long long>(seed % 50000),
        static_cast<unsigned long long>((seed >> 20) % 10000),
        static_cast<unsigned long long>((seed >> 40) % 100),
        static_cast<unsigned long long>(1 + (seed >> 8) % 12),
        static_cast<unsigned long long>(1 + (seed >> 16) % 28));
    gzwrite(gz, line, static_cast<unsigned>(n));
    written += static_cast<uint64_t>(n);
  }
  const char tail[] = "\\.\n\n--\n-- PostgreSQL database dump complete\n--\n\n";
  gzwrite(gz, tail, sizeof(tail) - 1);
  return gzclose(gz) == Z_OK;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time of `zcat path > /dev/null`; negative on failure.
double TimeZcat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>("zcat"), const_cast<char*>(path.c_str()), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "zcat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

double TimeInspect(const std::string& path, ambervane::protocol::DumpFact& fact) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  FdReader reader(fd);
  auto start = Clock::now();
  fact = InspectDump(reader);
  double secs = Seconds(Clock::now() - start);
  close(fd);
  return secs;
}

// A line of /proc/self/status, such as "VmHWM:	   5120 kB".
std::string Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return key + ": ?";
}

// --inspect PATH: one inspection, its verdict and the peak memory.
int InspectOnce(const std::string& path) {
  ambervane::protocol::DumpFact fact;
  if (TimeInspect(path, fact) < 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: format=%s state=%s size=%lld tables=%lld stopped_in=%s err=%s\n", path.c_str(),
              fact.Format.c_str(), fact.State.c_str(), static_cast<long long>(fact.Size),
              static_cast<long long>(fact.Tables), fact.StoppedIn.c_str(), fact.Err.c_str());
  std::printf("peak memory: %s\n", Status("VmHWM").c_str());
  return fact.State == "complete" ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inspect") return InspectOnce(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--write-sql") {
    return WriteDump(argv[2], std::strtoull(argv[3], nullptr, 10) << 20, "wbT") ? 0 : 1;
  }
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string dir = (std::filesystem::temp_directory_path() / "ambervane-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string path = dir + "/dump.sql.gz";

  auto gen_start = Clock::now();
  if (!WriteDump(path, mib << 20)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return 1;
  }
  std::printf("generated %llu MiB uncompressed, %.1f MiB gzip'd, in %.1f s\n",
              static_cast<unsigned long long>(mib), std::filesystem::file_size(path) / 1048576.0,
              Seconds(Clock::now() - gen_start));
  std::printf("after generation: %s\n", Status("VmHWM").c_str());

  // Alternate the two and keep each one's best time, so a busy shared machine hurts less.
  double best_zcat = 1e9, best_inspect = 1e9;
  ambervane::protocol::DumpFact fact;
  for (int round = 0; round < 3; ++round) {
    double z = TimeZcat(path);
    double i = TimeInspect(path, fact);
    if (z < 0 || i < 0) {
      std::fprintf(stderr, "run failed (zcat %.2f, inspect %.2f)\n", z, i);
      return 1;
    }
    std::printf("round %d: zcat %.3f s, InspectDump %.3f s\n", round + 1, z, i);
    best_zcat = std::min(best_zcat, z);
    best_inspect = std::min(best_inspect, i);
  }
  std::printf("result: format=%s state=%s size=%lld err=%s\n", fact.Format.c_str(),
              fact.State.c_str(), static_cast<long long>(fact.Size), fact.Err.c_str());
  std::printf("best: zcat %.3f s, InspectDump %.3f s (%.0f MiB/s), ratio %.3f (goal <= 1.10)\n",
              best_zcat, best_inspect, (fact.Size / 1048576.0) / best_inspect,
              best_inspect / best_zcat);
  std::printf("peak memory: %s (goal under 16 MiB)\n", Status("VmHWM").c_str());

  std::filesystem::remove_all(dir);
  return 0;
}
