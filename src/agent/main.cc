// ambervane-agent: loads agent.yaml, lowers its priority, then reports to the server and runs
// its tasks until SIGINT or SIGTERM, or until a self-update asks systemd for a restart.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "common/cancel.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/signal_stop.h"
#include "common/version.h"

namespace {

namespace agent = ambervane::agent;
namespace common = ambervane::common;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// -check-config: every problem of the file on standard error as "PATH: problem"; "PATH: ok" on
// standard output when there is none.
int CheckConfig(const std::string& path) {
  std::vector<std::string> problems;
  auto cfg = agent::LoadConfig(path, &problems);
  if (!cfg) {
    problems.insert(problems.begin(), cfg.error().message());
  } else if (cfg->ServerURL.empty() || cfg->Token.empty()) {
    problems.push_back("server_url and token must be set");
  }
  for (const std::string& p : problems) std::cerr << path << ": " << p << "\n";
  if (!problems.empty()) return kExitFailure;
  std::cout << path << ": ok\n";
  return 0;
}

// The trial mode: the last line on standard error says what failed.
int RunTrial(agent::Agent& a, const common::Cancel& cancel) {
  if (auto s = a.Trial(cancel); !s) {
    std::cerr << "trial failed: " << s.error().message() << "\n";
    return kExitFailure;
  }
  std::cout << "trial passed: the server answered\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena: the agent's few threads (keep-alive, progress, dump pipe) rarely allocate
  // at the same time, and every further arena would keep its own pages resident.
  mallopt(M_ARENA_MAX, 1);
  common::FlagSet flags("ambervane-agent");
  flags.String("config", "configs/agent.yaml", "path to agent config");
  flags.Switch("version", "print the version and exit");
  flags.Switch("check-config",
               "check the config file (unknown keys included), print what is wrong, and exit "
               "non-zero if anything is");
  flags.Switch("trial",
               "start with this configuration, complete one exchange with the server and exit "
               "(how a self-update tests a new program before it takes over)");
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    std::cerr << s.error().message() << "\n" << flags.Usage();
    return kExitUsage;
  }
  if (flags.HelpRequested()) {
    std::cerr << flags.Usage();
    return 0;
  }
  if (flags.IsSet("version")) {
    std::cout << common::kVersion << "\n";
    return 0;
  }

  if (flags.IsSet("check-config")) return CheckConfig(flags.Get("config"));

  common::Logger& log = common::StderrLogger();
  log.Info("ambervane-agent starting", {{"version", common::kVersion}});
  std::vector<std::string> unknown;
  auto cfg = agent::LoadConfig(flags.Get("config"), &unknown);
  if (!cfg) {
    log.Error("load config", {{"err", cfg.error()}});
    return kExitFailure;
  }
  for (const std::string& problem : unknown) {
    log.Warn("config key ignored", {{"path", flags.Get("config")}, {"problem", problem}});
  }
  if (cfg->ServerURL.empty() || cfg->Token.empty()) {
    log.Error("config missing server_url or token");
    return kExitFailure;
  }

  // Absolute, so that a new program's trial finds it whatever its working directory.
  std::error_code ec;
  const std::string config_path = std::filesystem::absolute(flags.Get("config"), ec).string();
  common::Status result;
  {
    common::SignalStop stop;
    auto a = agent::Agent::New(log, std::move(*cfg), {.config_path = config_path});
    if (flags.IsSet("trial")) return RunTrial(*a, stop.token());
    result = a->Run(stop.token());
  }
  if (!result && result.error().Is(common::ErrorKind::kAgentUpdated)) {
    log.Info("agent updated — exiting so systemd starts the new version");
    return 0;
  }
  if (!result && !result.error().Is(common::ErrorKind::kCancelled)) {
    log.Error("agent exited", {{"err", result.error()}});
    return kExitFailure;
  }
  log.Info("shutdown complete");
  return 0;
}
