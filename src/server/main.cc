// ambervane-server: parses the command line, loads server.yaml over the defaults, then either
// answers one installer question and exits, or serves until SIGINT or SIGTERM.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/cancel.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/version.h"
#include "server/config.h"
#include "server/server.h"
#include "server/store/store.h"
#include "server/tls.h"

namespace {

using ambervane::common::Logger;
namespace server = ambervane::server;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

ambervane::common::FlagSet DefineFlags() {
  ambervane::common::FlagSet flags("ambervane-server");
  flags.String("config", "configs/server.yaml", "path to server config");
  flags.String("addr", "", "listen address override (e.g. :47000)");
  flags.Switch("cert-info",
               "print the HTTPS certificate's SHA-256 (made if missing) and exit — used by the "
               "installer");
  flags.Switch("version", "print the version and exit");
  return flags;
}

// The configuration file over the defaults; a missing file is not an error.
std::optional<server::Config> LoadConfig(const std::string& path, Logger& log) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log.Warn("config not found, using defaults", {{"path", path}});
    return server::Config{};
  }
  auto cfg = server::ParseConfig(text.str());
  if (!cfg) {
    log.Error("parse config", {{"err", cfg.error()}});
    return std::nullopt;
  }
  return *cfg;
}

// A token that stops on the first SIGINT or SIGTERM.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::jthread([this](std::stop_token st) {
      timespec tick{0, 200'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          stop_.RequestStop();
          return;
        }
      }
    });
  }
  ~SignalStop() {
    waiter_.request_stop();
    waiter_.join();
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  const ambervane::common::Cancel& token() const { return stop_; }

 private:
  sigset_t set_;
  ambervane::common::Cancel stop_;
  std::jthread waiter_;
};

int Serve(server::Config cfg, Logger& log) {
  auto store = ambervane::store::Store::Open(cfg.DBPath);
  if (!store) {
    log.Error("open store", {{"err", store.error()}});
    return kExitFailure;
  }
  auto srv = server::Server::New(**store, log, std::move(cfg));
  if (!srv) {
    log.Error("init server", {{"err", srv.error()}});
    return kExitFailure;
  }
  {
    SignalStop stop;
    if (auto s = (*srv)->Start(stop.token()); !s) {
      log.Error("server exited", {{"err", s.error()}});
      return kExitFailure;
    }
    log.Info("shutdown complete");
  }
  srv->reset();
  if (auto s = (*store)->Close(); !s) log.Error("close store", {{"err", s.error()}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = DefineFlags();
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    std::cerr << s.error().message() << "\n" << flags.Usage();
    return kExitUsage;
  }
  if (flags.HelpRequested()) {
    std::cerr << flags.Usage();
    return 0;
  }
  if (flags.IsSet("version")) {
    std::cout << ambervane::common::kVersion << "\n";
    return 0;
  }
  Logger& log = ambervane::common::StderrLogger();
  if (!flags.IsSet("cert-info")) {
    log.Info("ambervane-server starting", {{"version", ambervane::common::kVersion}});
  }
  auto cfg = LoadConfig(flags.Get("config"), log);
  if (!cfg) return kExitFailure;
  if (!flags.Get("addr").empty()) cfg->Addr = flags.Get("addr");

  if (flags.IsSet("cert-info")) {
    auto info = server::CertInfo(cfg->PlainHTTP, cfg->TLSCert, cfg->TLSKey, cfg->DBPath);
    if (!info) {
      log.Error("certificate", {{"err", info.error()}});
      return kExitFailure;
    }
    std::cout << *info << "\n";
    return 0;
  }
  return Serve(std::move(*cfg), log);
}
