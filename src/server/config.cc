/*
 * Turns YAML text into the server's Config, splits a listen address into host and port, and maps
 * the e-mail and Telegram values to notification settings. ParseConfig starts from a base record
 * and overwrites a field only when its key is present and not null. The small readers report a
 * wrong type by throwing; ParseConfig catches yaml-cpp's exceptions and returns them as failed
 * results. One KeyLog is handed to the root map, and its list of unknown keys is taken after the
 * last lookup.
 */
#include "server/config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

#include "protocol/duration.h"
#include "protocol/yaml_keys.h"

namespace ambervane::server {
namespace {

// yaml-cpp throws on a type mismatch; the messages name the line and column.
template <typename T>
void Read(const protocol::YamlMap& node, const char* key, T& out) {
  // A key that is absent or null leaves `out` alone, which is how the defaults survive.
  if (YAML::Node v = node[key]; v && !v.IsNull()) out = v.as<T>();
}

// Any scalar is taken as text, so an unquoted chat_id of 12345 becomes "12345". A list or a
// mapping throws with its position in the file.
void ReadText(const protocol::YamlMap& node, const char* key, std::string& out) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return;
  if (!v.IsScalar()) {
    throw YAML::TypedBadConversion<std::string>(v.Mark());
  }
  out = v.as<std::string>();
}

void ReadNotify(const protocol::YamlMap& node, NotifyConfig& n) {
  if (!node) return;
  if (protocol::YamlMap email = node.Map("email")) {
    ReadText(email, "host", n.Email.Host);
    Read(email, "port", n.Email.Port);
    ReadText(email, "username", n.Email.Username);
    ReadText(email, "password", n.Email.Password);
    ReadText(email, "from", n.Email.From);
    // Must be a YAML list, even for one recipient; a bare string throws.
    Read(email, "to", n.Email.To);
  }
  if (protocol::YamlMap tg = node.Map("telegram")) {
    ReadText(tg, "token", n.Telegram.Token);
    ReadText(tg, "chat_id", n.Telegram.ChatID);
    ReadText(tg, "api_base", n.Telegram.APIBase);
  }
  if (protocol::YamlMap wh = node.Map("webhook")) {
    ReadText(wh, "url", n.Webhook.URL);
  }
}

}  // namespace

// ParseConfig stores the parsed duration without a range check, so the period should be read
// through here and not from the field.
std::chrono::nanoseconds Config::DeadmanInterval() const {
  return DeadmanScanInterval > std::chrono::nanoseconds::zero() ? DeadmanScanInterval
                                                                : std::chrono::seconds(60);
}

common::Result<Config> ParseConfig(std::string_view yaml, Config base,
                                   std::vector<std::string>* unknown) {
  Config c = std::move(base);
  // Cleared before parsing, so a failed parse does not leave lines from an earlier call.
  if (unknown) unknown->clear();
  try {
    protocol::KeyLog keys;
    protocol::YamlMap root(keys, YAML::Load(std::string(yaml)));
    if (!root) return c;
    if (!root.node().IsMap()) return common::Fail("the file is not a YAML mapping");
    ReadText(root, "addr", c.Addr);
    ReadText(root, "db_path", c.DBPath);
    // Read as text and parsed by Duration, whose error does not come as a YAML exception; the key
    // name is put in front of its message here.
    if (YAML::Node v = root["deadman_scan_interval"]; v && !v.IsNull()) {
      if (!v.IsScalar()) throw YAML::TypedBadConversion<std::string>(v.Mark());
      auto d = protocol::Duration::Parse(v.Scalar());
      if (!d) return common::Fail("deadman_scan_interval: " + d.error().message());
      c.DeadmanScanInterval = d->Chrono();
    }
    Read(root, "demo_hosts", c.DemoHosts);
    ReadNotify(root.Map("notify"), c.Notify);
    ReadText(root, "admin_password", c.AdminPassword);
    ReadText(root, "tls_cert", c.TLSCert);
    ReadText(root, "tls_key", c.TLSKey);
    Read(root, "plain_http", c.PlainHTTP);
    ReadText(root, "agent_dir", c.AgentDir);
    ReadText(root, "public_url", c.PublicURL);
    ReadText(root, "metrics_token", c.MetricsToken);
    Read(root, "max_connections", c.MaxConnections);
    if (c.MaxConnections < 0) return common::Fail("max_connections: must not be negative");
    Read(root, "max_connections_per_address", c.MaxConnectionsPerAddress);
    if (c.MaxConnectionsPerAddress < 0) {
      return common::Fail("max_connections_per_address: must not be negative");
    }
    if (unknown) *unknown = keys.Unknown();
  } catch (const YAML::Exception& e) {
    return common::Fail(e.what());
  }
  return c;
}

common::Result<ListenAddress> SplitListenAddress(std::string_view addr) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets go next. ":47000" gives an empty host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return common::Fail("address " + std::string(addr) + ": missing port in address");
  }
  ListenAddress out;
  out.host = std::string(addr.substr(0, colon));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the end test rejects "80x". A
  // number too large for unsigned sets ec, and 70000 fails the range test. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return common::Fail("address " + std::string(addr) + ": invalid port");
  }
  out.port = static_cast<unsigned short>(value);
  return out;
}

store::NotifySettings SettingsFromConfig(const NotifyConfig& n) {
  // Starting from the defaults keeps every setting the file has no value for.
  store::NotifySettings s = store::DefaultNotifySettings();
  s.SMTPHost = n.Email.Host;
  if (n.Email.Port != 0) s.SMTPPort = n.Email.Port;
  s.SMTPUser = n.Email.Username;
  s.SMTPPass = n.Email.Password;
  s.SMTPFrom = n.Email.From;
  for (const auto& to : n.Email.To) {
    if (!s.SMTPTo.empty()) s.SMTPTo += ", ";
    s.SMTPTo += to;
  }
  s.TGToken = n.Telegram.Token;
  s.TGChat = n.Telegram.ChatID;
  s.TGAPIBase = n.Telegram.APIBase;
  return s;
}

}  // namespace ambervane::server
