// The installer and download routes, and the file serving behind agent downloads: modification
// time, conditional requests and single byte ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <boost/json/object.hpp>
#include <charconv>
#include <filesystem>

#include "server/agents/agent_api.h"
#include "server/agents/install.h"

namespace ambervane::agents {
namespace {

// Accepts digits only, over the whole text. from_chars takes no sign for an unsigned type and
// stops at the first other character, so "12x" fails the end check; a number beyond 64 bits sets
// ec rather than wrapping.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A reply for a part (or the whole) of an open regular file, as clients of a download expect:
// Last-Modified, 304 for an unchanged file, 206 for a satisfiable single range, 416 otherwise.
Response fileReply(const Request& request, int fd, const struct stat& st) {
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string modified = httpDate(st.st_mtim.tv_sec);
  Response r;
  r.http.set(http::field::last_modified, modified);
  r.http.set(http::field::accept_ranges, "bytes");
  // HTTP dates carry whole seconds, so only tv_sec is compared. A missing or unparsable date
  // yields no value and the file is sent; a request with a Range header skips this check
  // altogether.
  if (auto since = parseHttpDate(request.Header(http::field::if_modified_since));
      since && request.Header(http::field::range).empty() && st.st_mtim.tv_sec <= *since) {
    r.http.result(http::status::not_modified);
    return r;
  }
  r.http.set(http::field::content_type, "application/octet-stream");
  RangeAsk ask;
  std::string_view if_range = request.Header(http::field::if_range);
  // If-Range must match the date built above character for character. Otherwise ask stays empty
  // and the whole file is sent, so a client resuming a download does not join parts of two
  // different files.
  if (if_range.empty() || if_range == modified) {
    ask = parseRange(request.Header(http::field::range), size);
  }
  if (ask.unsatisfiable) {
    r.http.result(http::status::range_not_satisfiable);
    r.http.set(http::field::content_range, "bytes */" + std::to_string(size));
    return r;
  }
  ByteRange range = ask.range.value_or(ByteRange{.offset = 0, .length = size});
  // Content-Range names the last byte inclusively: offset 100 and length 50 of 1000 bytes give
  // "bytes 100-149/1000". The subtraction cannot wrap, because parseRange returns no range of
  // length 0.
  if (ask.range) {
    r.http.result(http::status::partial_content);
    r.http.set(http::field::content_range, "bytes " + std::to_string(range.offset) + "-" +
                                               std::to_string(range.offset + range.length - 1) +
                                               "/" + std::to_string(size));
  } else {
    r.http.result(http::status::ok);
  }
  r.file =
      http::FileRegion{.fd = http::ShareFd(fd), .offset = range.offset, .length = range.length};
  return r;
}

}  // namespace

// Returns an empty RangeAsk, meaning the whole file, for anything malformed, and unsatisfiable
// only for a well-formed range that covers no byte. With size 1000, "bytes=900-" gives offset 900
// and length 100, and "bytes=0-4999" is cut to length 1000.
RangeAsk parseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos) return {};
  std::string_view spec = header.substr(kUnit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {  // the last n bytes
    auto n = parseNumber(last);
    if (!n) return {};
    if (*n == 0 || size == 0) return {.unsatisfiable = true};
    // A suffix longer than the file means all of it: "bytes=-200" gives offset 800 of 1000 bytes,
    // but offset 0 and length 150 of a 150-byte file.
    uint64_t length = std::min(*n, size);
    return {.range = ByteRange{.offset = size - length, .length = length}};
  }
  auto from = parseNumber(first);
  if (!from) return {};
  // Keeps size - 1 from wrapping for an empty file; `to` is not used then, since every start is at
  // or past size 0 and ends as unsatisfiable below.
  uint64_t to = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto n = parseNumber(last);
    if (!n || *n < *from) return {};
    to = std::min(*n, to);
  }
  // Past this check from <= to < size holds, so the length below is at least 1.
  if (*from >= size) return {.unsatisfiable = true};
  return {.range = ByteRange{.offset = *from, .length = to - *from + 1}};
}

// The time is written in UTC: 784111777 becomes "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  // strptime is lenient about blanks and one-digit numbers; the fixed length of 29 and the literal
  // ending narrow what reaches it.
  if (text.size() != 29 || !text.ends_with(" GMT")) return std::nullopt;
  std::string s(text);
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the server's local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

Response AgentApi::handleInstallScript(Request& request) {
  auto base = baseURL(cfg_, request);
  if (!base) {
    // With public_url set, the failure lies in the server's configuration, so it is logged and
    // answered 500. Without it, the request's own Host header was refused, and the client gets the
    // reason with a 400.
    if (!trimPublicURL(cfg_.PublicURL).empty()) {
      log_.Error("install script", {{"err", base.error()}});
      return TextReply(http::status::internal_server_error, "server error");
    }
    return JsonReply(http::status::bad_request,
                     boost::json::object{{"error", base.error().message()}});
  }
  // A missing or unreadable program file gives an empty digest, so the script is still served when
  // only one platform's file is present.
  auto sum = [&](std::string_view platform) {
    const std::string name = "ambervane-agent-" + std::string(platform);
    return agentFiles_.Sum((std::filesystem::path(agentDir(cfg_)) / name).string()).value_or("");
  };
  auto script =
      installScript(*base, pin_, {.amd64 = sum("linux-amd64"), .arm64 = sum("linux-arm64")});
  if (!script) {
    log_.Error("install script", {{"err", script.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  return BodyReply(http::status::ok, "text/x-shellscript; charset=utf-8", std::move(*script));
}

Response AgentApi::handleAgentDownload(Request& request) {
  std::string_view platform = request.Param("platform");
  // The platform becomes part of a file name below, so only the listed values get past this point.
  if (std::ranges::find(kAgentPlatforms, platform) == kAgentPlatforms.end()) {
    return TextReply(http::status::not_found, "404 page not found");
  }
  const std::string name = "ambervane-agent-" + std::string(platform);
  const std::string path = (std::filesystem::path(agentDir(cfg_)) / name).string();
  // O_NONBLOCK: a FIFO in the file's place is refused below instead of blocking here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The check is made on the opened descriptor, so it describes the very file that is sent, even
  // if the path is replaced meanwhile.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    log_.Warn(
        "agent download requested but the binary is missing — put it next to the server or set "
        "agent_dir",
        {{"path", path}});
    return TextReply(http::status::not_found, "agent binary " + name + " is not on the server");
  }
  Response r = fileReply(request, fd, st);
  // fileReply hands the descriptor over to r.file only when it sends content; for a 304 or 416 it
  // still belongs to this function.
  if (!r.file) ::close(fd);
  r.http.set(http::field::content_disposition, "attachment; filename=\"ambervane-agent\"");
  return r;
}

std::optional<protocol::AgentUpdate> AgentApi::agentUpdate(std::string_view platform) {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return agents::agentUpdate(agentFiles_, agentDir(cfg_), platform);
}

}  // namespace ambervane::agents
