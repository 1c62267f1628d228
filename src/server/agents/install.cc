/*
 * Builds the install command and installer script, and computes the digests behind update offers.
 * Both installer outputs embed a server URL that comes from public_url or, when that is blank,
 * from the request's Host header; each source is checked before use because the text ends up in a
 * shell. Digests are cached by path in AgentFiles under one mutex, and agentUpdate takes its
 * digest from there.
 */
#include "server/agents/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>
#include <filesystem>
#include <kainjow/mustache.hpp>

#include "common/crypto.h"
#include "common/embed.h"
#include "server/agents/api.h"

namespace ambervane::agents {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A DNS name or dotted IPv4 address: labels of letters, digits and '-' joined by dots.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  // The loop runs one step past the end so that the last label is checked like the others. At a
  // separator, name[i - label] is the label's first character and name[i - 1] its last. The test
  // for an empty label must come first: it keeps i - 1 from wrapping on a leading dot, and it also
  // refuses "a..b" and "a.".
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    if (!isAlnum(name[i]) && name[i] != '-') return false;
    ++label;
  }
  return true;
}

// Tests length, characters and the presence of a colon rather than parsing the address. "::" just
// passes at two characters, while a zone such as "%eth0" is refused for its '%'.
bool ipv6Literal(std::string_view inner) {
  return inner.size() >= 2 && inner.size() <= 45 &&
         std::ranges::all_of(inner,
                             [](char c) {
                               return isDigit(c) || (c >= 'a' && c <= 'f') ||
                                      (c >= 'A' && c <= 'F') || c == ':' || c == '.';
                             }) &&
         inner.find(':') != std::string_view::npos;
}

bool plainPort(std::string_view port) {
  // Five digits at most keep stoi within int: the largest input is 99999, which the limit below
  // then refuses.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, isDigit)) return false;
  return std::stoi(std::string(port)) <= 65535;
}

// Text that may stand between double quotes of a shell script without changing it.
bool shellQuotable(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    return c == '"' || c == '$' || c == '`' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

// The word as the shell reads it: as it is when it holds only characters no shell gives a
// meaning to in the middle of a word, else between single quotes (a quote inside becomes
// '\''). `extra` adds characters that stay plain (a URL's ':' and '/').
std::string shellWord(std::string_view word, std::string_view extra = "") {
  // An empty word is not plain, so it becomes '' and still counts as an argument; left bare, it
  // would vanish and shift the ones after it.
  bool plain = !word.empty() && std::ranges::all_of(word, [&](char c) {
    return isAlnum(c) || c == '.' || c == '-' || c == '_' || extra.find(c) != extra.npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string programDir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is. If it cannot be read,
  // the current directory stands in.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return ".";
  return self.parent_path().string();
}

}  // namespace

std::string trimPublicURL(std::string_view url) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t b = url.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  url = url.substr(b, url.find_last_not_of(kBlank) - b + 1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool plainHostPort(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // For "[::1]:8443" the bracket closes at index 4, so the inner text is the 3 characters "::1"
    // and the rest is ":8443".
    if (close == std::string_view::npos || !ipv6Literal(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && plainPort(rest.substr(1));
  }
  // Splitting at the first colon also refuses an IPv6 address without brackets: "::1" leaves ":1"
  // as the port, which is not all digits.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!plainPort(port)) return false;
  }
  return plainName(host);
}

common::Result<std::string> serverURL(const Request& request) {
  std::string_view host = request.Header(http::field::host);
  if (!plainHostPort(host)) {
    return common::Fail("the Host header is not a plain host[:port]");
  }
  return std::string(http::viaTLS(request) ? "https" : "http") + "://" + std::string(host);
}

common::Status checkPublicURL(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return common::Fail("public_url is not a URL: " + u.error().message());
  if (u->scheme() != "http" && u->scheme() != "https") {
    return common::Fail("public_url must start with https:// or http://");
  }
  // u holds views into url, so it is used only within this call.
  if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) {
    return common::Fail("public_url must name a host (and no user)");
  }
  if (u->has_query() || u->has_fragment()) {
    return common::Fail("public_url must not have a query or a fragment");
  }
  // A URL can parse and still hold '$' or '`', so the shell check is a separate step on the raw
  // text.
  if (!shellQuotable(url)) {
    return common::Fail(
        "public_url holds a character a shell would read: '\"', '$', '`', '\\' "
        "or a control character");
  }
  return {};
}

common::Result<std::string> baseURL(const server::Config& cfg, const Request& request) {
  std::string url = trimPublicURL(cfg.PublicURL);
  if (url.empty()) return serverURL(request);
  // A bad public_url is an error and does not fall back to the Host header, so a mistake in the
  // configuration shows up instead of being masked.
  if (auto s = checkPublicURL(url); !s) return std::unexpected(s.error());
  return url;
}

std::string curlOpts(std::string_view pin) {
  if (pin.empty()) return "-fsSL";
  // -k turns off curl's usual certificate checks, which a self-signed certificate would fail; the
  // pinned public key is still compared, so the two options belong together.
  return "-fsSLk --pinnedpubkey " + std::string(pin);
}

common::Result<std::string> installCommand(const server::Config& cfg, std::string_view pin,
                                           const Request& request, std::string_view token,
                                           std::string_view host_name) {
  auto base = baseURL(cfg, request);
  if (!base) return std::unexpected(base.error());
  // sudo where there is one: root on a host without it runs the script directly.
  return "curl " + curlOpts(pin) + " " + shellWord(*base + "/install/agent.sh", ":/@%+") +
         " | $(command -v sudo) sh -s -- " + shellWord(token) + " " + shellWord(host_name);
}

common::Result<std::string> installScript(std::string_view server_url, std::string_view pin,
                                          const AgentSums& sums) {
  auto text = common::FindEmbedded(common::Embedded_agents(), "install/agent.sh.tmpl");
  if (!text) return common::Fail("installer template missing");
  kainjow::mustache::mustache tmpl{std::string(*text)};
  // A template that fails to parse is reported here; errors that arise only while rendering are
  // caught by the second check, after render.
  if (!tmpl.is_valid()) return common::Fail("installer template: " + tmpl.error_message());
  kainjow::mustache::data fields;
  fields.set("ServerURL", std::string(server_url));
  fields.set("Pin", std::string(pin));
  fields.set("Curl", "curl " + curlOpts(pin));
  fields.set("SumAmd64", sums.amd64);
  fields.set("SumArm64", sums.arm64);
  // Written by the script through quoted here-documents, each closed on a line of its own.
  for (auto [field, file] : {std::pair{"Guard", "install/agent-guard"},
                             std::pair{"Unit", "install/ambervane-agent.service"}}) {
    auto content = common::FindEmbedded(common::Embedded_agents(), file);
    if (!content) return common::Fail(std::string("installer file missing: ") + file);
    std::string body(*content);
    // Without a final newline the closing word would stick to the body's last line, and the shell
    // would read on past it.
    if (!body.ends_with('\n')) body += '\n';
    fields.set(field, std::move(body));
  }
  std::string out = tmpl.render(fields);
  if (!tmpl.is_valid()) return common::Fail("render installer: " + tmpl.error_message());
  return out;
}

std::string agentDir(const server::Config& cfg) {
  if (!cfg.AgentDir.empty()) return cfg.AgentDir;
  return programDir();
}

namespace {

int64_t modNanos(const struct stat& st) {
  // Nanoseconds let two writes within the same second count as different: 2 s and 5 ns give
  // 2000000005.
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<std::string> AgentFiles::Sum(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // Taken after the first stat, so a path with no regular file returns without waiting for a
  // digest in progress.
  std::lock_guard lock(agentMu);
  auto it = agentFiles.find(path);
  // Both time and size must match for the stored digest to be reused; a hit does not open the
  // file.
  if (it != agentFiles.end() && it->second.mod == modNanos(st) &&
      it->second.size == static_cast<uint64_t>(st.st_size)) {
    return it->second.sum;
  }
  // O_NONBLOCK: a FIFO put in the file's place must not hold the lock forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The entry describes the file that was read, even if it changed since the stat above.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  common::Sha256Hasher hasher;
  std::string buf(size_t{1} << 20, '\0');
  ssize_t n = 0;
  // Reads in pieces of 1 MiB, so memory use does not grow with the file. The loop ends with 0 at
  // the end of the file or a negative value on an error.
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  // A failed read returns before the table is touched, so no digest of a partial file is stored
  // and the next call tries again.
  if (n < 0) return std::nullopt;
  std::string sum = hasher.HexDigest();
  agentFiles[path] =
      agentFile{.mod = modNanos(st), .size = static_cast<uint64_t>(st.st_size), .sum = sum};
  return sum;
}

std::optional<protocol::AgentUpdate> agentUpdate(AgentFiles& files, const std::string& dir,
                                                 std::string_view platform) {
  // Checked before the path is built, because the platform text becomes part of both the file name
  // and the download path.
  if (std::ranges::find(kAgentPlatforms, platform) == kAgentPlatforms.end()) return std::nullopt;
  std::string path =
      (std::filesystem::path(dir) / ("ambervane-agent-" + std::string(platform))).string();
  auto sum = files.Sum(path);
  if (!sum) return std::nullopt;
  return protocol::AgentUpdate{.SHA256 = *sum, .Path = "/download/agent/" + std::string(platform)};
}

}  // namespace ambervane::agents
