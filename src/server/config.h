// The server's configuration: server.yaml over built-in defaults. Read-only after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/alert/sender.h"
#include "server/store/settings.h"

namespace ambervane::server {

struct EmailConfig {
  std::string Host;
  int Port = 0;  // 0: 587 when the notification settings are seeded
  std::string Username;
  std::string Password;
  std::string From;
  std::vector<std::string> To;
};

struct TelegramConfig {
  std::string Token;
  std::string ChatID;
  std::string APIBase;
};

struct WebhookConfig {
  std::string URL;
};

struct NotifyConfig {
  EmailConfig Email;
  TelegramConfig Telegram;
  WebhookConfig Webhook;
};

struct Config {
  std::string Addr = ":47000";
  std::string DBPath = "data/ambervane.db";
  std::chrono::nanoseconds DeadmanScanInterval = std::chrono::seconds(60);
  bool DemoHosts = false;
  NotifyConfig Notify;
  std::string AdminPassword;
  std::string TLSCert;
  std::string TLSKey;
  bool PlainHTTP = false;
  std::string AgentDir;
  std::string PublicURL;
  // Bearer token a Prometheus scrape of GET /metrics must present; empty turns /metrics off.
  std::string MetricsToken;
  // Open connections the server takes; 0 sizes the cap from the machine's memory and the
  // process's descriptor limit.
  int64_t MaxConnections = 0;
  // Of those, what one client address may hold; 0: a quarter of the cap. Behind a reverse
  // proxy every client has the proxy's address.
  int64_t MaxConnectionsPerAddress = 0;

  // Not read from server.yaml: how the senders retry and the clock they judge by, which
  // tests shorten and move.
  alert::OutboxOptions Outbox{};

  // The dead-man's switch scan period; zero or negative means 60 seconds.
  std::chrono::nanoseconds DeadmanInterval() const;
};

// Decodes YAML text over `base`. A value of the wrong type (text for a boolean, a duration
// without a unit) is an error. Keys the record does not know are ignored; when `unknown` is
// given it receives one line per such key, naming the known key it most likely stands for
// ("unknown key listen_addr — did you mean addr?").
common::Result<Config> ParseConfig(std::string_view yaml, Config base = {},
                                   std::vector<std::string>* unknown = nullptr);

// The notification settings server.yaml seeds a database with that has none yet: the defaults
// with the file's e-mail and Telegram values (the port only when not 0, the recipients joined
// with ", "). The webhook is not part of them.
store::NotifySettings SettingsFromConfig(const NotifyConfig& n);

// The address to listen on split into host and port; an empty host means all interfaces.
struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};
common::Result<ListenAddress> SplitListenAddress(std::string_view addr);

}  // namespace ambervane::server
