// The agent update offer: the digest of a new 20 MB agent file is computed once, by the first
// full report after the file was placed, and 1,000 reports arriving together afterwards are
// answered from the cache. Prints the first offer's time (the hash), then the wall time and the
// slowest single offer of the 1,000 concurrent ones; a concurrent offer that hashed again would
// take as long as the first.
// Run by hand: bench_update_offer [MB, default 20] [concurrent offers, default 1000].
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "server/agents/install.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace server = ambervane::server;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::stoul(argv[1]) : 20;
  const int concurrent = argc > 2 ? std::stoi(argv[2]) : 1000;
  std::string templ = (fs::temp_directory_path() / "ambervane-offer-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  {
    std::ofstream out(dir / "ambervane-agent-linux-amd64", std::ios::binary);
    std::string block = ambervane::common::RandomBytes(size_t{1} << 20);
    for (size_t i = 0; i < mb; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  ambervane::agents::AgentFiles files;
  auto start = Clock::now();
  auto first = ambervane::agents::agentUpdate(files, dir.string(), "linux-amd64");
  const double first_ms = Ms(Clock::now() - start);
  if (!first) return 1;

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> took(static_cast<size_t>(concurrent));
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrent; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go) std::this_thread::yield();
      auto t0 = Clock::now();
      auto offer = ambervane::agents::agentUpdate(files, dir.string(), "linux-amd64");
      took[static_cast<size_t>(i)] = Ms(Clock::now() - t0);
      if (offer && offer->SHA256 == first->SHA256) ++same;
    });
  }
  while (ready < concurrent) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double wall_ms = Ms(Clock::now() - start);
  std::sort(took.begin(), took.end());

  std::printf("agent file: %zu MB\n", mb);
  std::printf("first offer (hashes the file): %.1f ms\n", first_ms);
  std::printf(
      "%d concurrent offers: %.1f ms wall, slowest %.3f ms, median %.3f ms, %d same digest\n",
      concurrent, wall_ms, took.back(), took[took.size() / 2], same.load());
  std::printf("ratio slowest concurrent / first: %.4f (1.0 would mean a second hash)\n",
              took.back() / first_ms);
  fs::remove_all(dir);
  return same == concurrent ? 0 : 1;
}
