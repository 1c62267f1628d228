/*
 * Decodes YAML text into a Config and, for a file on disk, fills in the host name and report
 * interval afterwards. ParseConfig looks up the known keys through YamlMap wrappers that share one
 * KeyLog, from which the unknown keys are reported at the end. Errors of yaml-cpp leave as a
 * failed Result, not as exceptions.
 */
#include "agent/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "protocol/yaml.h"
#include "protocol/yaml_keys.h"

namespace ambervane::agent {

namespace {

// A key that is absent or null leaves `out` as it was.
void readString(const protocol::YamlMap& node, const char* key, std::string& out) {
  if (auto v = node[key]; v && !v.IsNull()) out = v.as<std::string>();
}

// An absent or null key keeps the optional empty, which Config's accessors read as true.
void readBool(const protocol::YamlMap& node, const char* key, std::optional<bool>& out) {
  if (auto v = node[key]; v && !v.IsNull()) out = v.as<bool>();
}

RepoConfig readRepo(const protocol::YamlMap& node) {
  RepoConfig r;
  readString(node, "name", r.Name);
  readString(node, "repo", r.Repo);
  readString(node, "password_file", r.PasswordFile);
  readString(node, "password_command", r.PasswordCommand);
  readString(node, "restore_test_path", r.RestoreTestPath);
  readString(node, "backup_unit", r.BackupUnit);
  readString(node, "backup_log", r.BackupLog);
  if (auto env = node["env"]; env && !env.IsNull()) r.Env = env.as<std::vector<std::string>>();
  return r;
}

}  // namespace

common::Result<Config> ParseConfig(std::string_view text, std::vector<std::string>* unknown) {
  // Cleared first, so that a failed parse leaves no lines of an earlier call behind.
  if (unknown) unknown->clear();
  try {
    protocol::KeyLog keys;
    protocol::YamlMap root(keys, YAML::Load(std::string(text)));
    Config cfg;
    // An empty document loads as null and counts as a configuration with nothing set, not as an
    // error.
    if (root.node().IsNull()) return cfg;
    if (!root.node().IsMap()) return common::Fail("yaml: the configuration is not a mapping");
    readString(root, "server_url", cfg.ServerURL);
    readString(root, "server_pin", cfg.ServerPin);
    readString(root, "token", cfg.Token);
    readString(root, "host_name", cfg.HostName);
    if (auto v = root["report_interval"]) cfg.ReportInterval = v.as<protocol::Duration>();
    readBool(root, "job_diagnostics", cfg.JobDiagnostics);
    readBool(root, "content_checks", cfg.ContentChecks);
    readBool(root, "auto_discover", cfg.AutoDiscover);
    if (auto repos = root["repos"]; repos && !repos.IsNull()) {
      if (!repos.IsSequence()) {
        return common::Fail("yaml: line " + std::to_string(repos.Mark().line + 1) +
                            ": repos is not a list");
      }
      for (size_t i = 0; i < repos.size(); ++i) {
        // The second entry is labelled repos[1], so a message about one of its keys can say where
        // it stands.
        cfg.Repos.push_back(readRepo(root.Entry(repos[i], "repos[" + std::to_string(i) + "]")));
      }
    }
    if (unknown) *unknown = keys.Unknown();
    return cfg;
  } catch (const YAML::Exception& e) {
    // Covers syntax errors as well as values of the wrong type, since a failed as<>() throws a
    // subclass of this, also from within readRepo.
    return common::Fail("yaml: " + std::string(e.what()));
  }
}

common::Result<Config> LoadConfig(const std::string& path, std::vector<std::string>* unknown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail("open " + path + ": no such file or not readable");
  std::ostringstream text;
  text << in.rdbuf();
  auto cfg = ParseConfig(text.str(), unknown);
  if (!cfg) return cfg;
  if (cfg->HostName.empty()) {
    // The array is zeroed and its last byte is withheld from gethostname, so the name ends in a
    // NUL even if it was cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0) cfg->HostName = name;
  }
  if (cfg->ReportInterval.Nanos() < 1) cfg->ReportInterval = kDefaultReportInterval;
  return cfg;
}

}  // namespace ambervane::agent
