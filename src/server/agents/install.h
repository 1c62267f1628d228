// The agent installer and distribution: the install command the dashboard shows, the installer
// script, the agent program downloads and the update offer given to reporting agents.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/records.h"
#include "server/agents/api.h"
#include "server/config.h"
#include "server/http/http.h"

namespace ambervane::agents {

// The platforms agent program files are served for, each as "ambervane-agent-" + platform.
inline constexpr std::array<std::string_view, 2> kAgentPlatforms = {"linux-amd64", "linux-arm64"};

// public_url without surrounding white space and trailing slashes.
std::string trimPublicURL(std::string_view url);

// A Host header value that names a host and nothing else: a DNS name or IPv4 address, or an
// IPv6 address in brackets, optionally followed by ":" and a port. The value goes into a shell
// script run as root, so anything else is refused.
bool plainHostPort(std::string_view host);

// "https" (over TLS, or as X-Forwarded-Proto says in any case) or "http", "://" and the Host
// header; an error when the Host header is missing or not plainHostPort.
common::Result<std::string> serverURL(const Request& request);

// Whether public_url (trimmed) is an http or https URL of a host, without user, query or
// fragment, and safe inside double quotes of a shell script (no '"', '$', '`', '\\' or control
// characters).
common::Status checkPublicURL(std::string_view url);

// public_url when the operator set one (an error unless checkPublicURL passes), else
// serverURL.
common::Result<std::string> baseURL(const server::Config& cfg, const Request& request);

// "-fsSL", or with a pin "-fsSLk --pinnedpubkey " + pin.
std::string curlOpts(std::string_view pin);

// The one line an operator runs on a new host:
//   curl <curlOpts> <baseURL>/install/agent.sh | $(command -v sudo) sh -s -- <token> <host name>
// (sudo only where it exists: root on a host without it runs sh itself). `pin` is the server's
// own-certificate pin or empty. Each word a shell could read otherwise (a URL with '&', a host
// name with a blank) is single-quoted. Errors as baseURL.
common::Result<std::string> installCommand(const server::Config& cfg, std::string_view pin,
                                           const Request& request, std::string_view token,
                                           std::string_view host_name);

// The digests of the agent program files the server offers; "" where a file is missing.
struct AgentSums {
  std::string amd64;
  std::string arm64;
};

// The installer script: the embedded template with the server's URL, pin, curl command and
// agent digests, and the agent's start guard and systemd unit (install/agent-guard,
// install/ambervane-agent.service, kept as files for packages to ship as they are).
common::Result<std::string> installScript(std::string_view server_url, std::string_view pin,
                                          const AgentSums& sums);

// agent_dir when set; else the directory of the running program; "." when that is unknown.
std::string agentDir(const server::Config& cfg);

// Digests of the agent program files, each computed once per change of the file's
// modification time or size.
class AgentFiles {
 public:
  // The lower-case hex SHA-256 of the regular file at `path`; nothing when it is missing,
  // not a regular file or unreadable.
  std::optional<std::string> Sum(const std::string& path);

 private:
  struct agentFile {
    int64_t mod = 0;  // modification time, nanoseconds since the epoch
    uint64_t size = 0;
    std::string sum;
  };
  // agentMu guards agentFiles and is held while a digest is computed, so concurrent reports
  // hash a changed file once between them.
  std::mutex agentMu;
  std::map<std::string, agentFile> agentFiles;  // entries are never removed
};

// The update offer for an agent of `platform` with the files in `dir`: the digest of
// "ambervane-agent-" + platform and its download path; nothing for another platform or a
// missing or unreadable file.
std::optional<protocol::AgentUpdate> agentUpdate(AgentFiles& files, const std::string& dir,
                                                 std::string_view platform);

// A single byte range of a file of `size` bytes.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// What a Range header asks of a file of `size` bytes: nothing to serve it whole (no header, a
// form we do not serve in parts, several ranges), a range, or an error when no asked byte
// exists (416).
struct RangeAsk {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeAsk parseRange(std::string_view header, uint64_t size);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") and back; nothing for another
// form.
std::string httpDate(int64_t unix_seconds);
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace ambervane::agents
