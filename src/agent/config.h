// agent.yaml: the agent's configuration and its defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/duration.h"

namespace ambervane::agent {

// One restic repository of the agent.
struct RepoConfig {
  std::string Name;
  std::string Repo;
  std::string PasswordFile;
  std::string PasswordCommand;
  std::string RestoreTestPath;
  std::string BackupUnit;
  std::string BackupLog;
  std::vector<std::string> Env;  // NAME=value entries for restic
  // Never read from the file: a discovered repository's plain password (a secret: it goes
  // into restic's environment only) and the file it was found in.
  std::string Password;
  std::string Discovered;
};

struct Config {
  std::string ServerURL;
  std::string ServerPin;
  std::string Token;
  std::string HostName;
  protocol::Duration ReportInterval;
  std::optional<bool> JobDiagnostics;
  std::optional<bool> ContentChecks;
  std::optional<bool> AutoDiscover;
  std::vector<RepoConfig> Repos;

  // The switches are on unless the file turns them off.
  bool jobDiagnostics() const { return JobDiagnostics.value_or(true); }
  bool contentChecks() const { return ContentChecks.value_or(true); }
  bool autoDiscover() const { return AutoDiscover.value_or(true); }
};

// What report_interval becomes when it is zero or negative.
inline constexpr std::chrono::hours kDefaultReportInterval{1};

// Decodes the YAML text. Defaults are not filled. Unknown keys are ignored; when `unknown` is
// given it receives one line per such key, naming the known key it most likely stands for
// ("unknown key repos[0].pasword_file — did you mean password_file?").
common::Result<Config> ParseConfig(std::string_view text,
                                   std::vector<std::string>* unknown = nullptr);

// Reads and decodes the file, then fills the defaults: the host name of this machine for an
// empty host_name, one hour for a report_interval below one nanosecond.
common::Result<Config> LoadConfig(const std::string& path,
                                  std::vector<std::string>* unknown = nullptr);

}  // namespace ambervane::agent
