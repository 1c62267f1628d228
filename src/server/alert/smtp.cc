#include "server/alert/smtp.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/crypto.h"
#include "server/alert/mail_message.h"
#include "server/alert/smtp_reply.h"

namespace ambervane::alert {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::chrono::seconds kSmtpLimit{30};
// A reply longer than this is not an SMTP server talking.
constexpr size_t kMaxReply = size_t{64} << 10;

// A failure whose text is ours (a refused command, a rule of this client), not the socket's.
// `code` is the server's reply code, 0 for a rule of this client.
struct SmtpError : std::runtime_error {
  explicit SmtpError(const std::string& what, int code = 0)
      : std::runtime_error(what), code(code) {}
  int code;
};

using Reply = SmtpReply;

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::unique_ptr<ssl::context> newClientContext(const std::string& extra_ca) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths();
  if (!extra_ca.empty()) ctx->load_verify_file(extra_ca);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Loading the system's trust store takes a while; every send without a test CA shares one.
ssl::context& systemContext() {
  static std::unique_ptr<ssl::context> ctx = newClientContext("");
  return *ctx;
}

// An address that can go into MAIL FROM / RCPT TO and a header as it is.
bool validAddress(std::string_view a) {
  if (a.empty()) return false;
  for (unsigned char c : a) {
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

// Lines starting with "." get a second one, and the data ends with CR LF "." CR LF.
std::string dotStuffed(const std::string& message) {
  std::string out;
  out.reserve(message.size() + 64);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

class Conversation {
 public:
  Conversation(asio::io_context& ioc, ssl::context& ctx) : stream_(ioc, ctx) {}
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
  bool tls() const { return tls_; }

  awaitable<Reply> Read() {
    Reply r;
    for (;;) {
      auto buf = asio::dynamic_buffer(pending_, kMaxReply);
      size_t n = tls_ ? co_await asio::async_read_until(stream_, buf, "\r\n", use_awaitable)
                      : co_await asio::async_read_until(tcp(), buf, "\r\n", use_awaitable);
      const std::string line = pending_.substr(0, n - 2);
      pending_.erase(0, n);
      auto last = addReplyLine(r, line);
      // Not an SMTP answer: whatever answers there may be right after a restart.
      if (!last) throw SmtpError(last.error(), 400);
      if (*last) co_return r;
    }
  }

  awaitable<void> Write(std::string_view data) {
    if (tls_) {
      co_await asio::async_write(stream_, asio::buffer(data), use_awaitable);
    } else {
      co_await asio::async_write(tcp(), asio::buffer(data), use_awaitable);
    }
  }

  awaitable<Reply> Cmd(std::string_view line) {
    co_await Write(std::string(line) + "\r\n");
    co_return co_await Read();
  }

  awaitable<void> Handshake(const std::string& host) {
    SSL* ssl = stream_.native_handle();
    if (!isIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    stream_.set_verify_callback(ssl::host_name_verification(host));
    co_await stream_.async_handshake(ssl::stream_base::client, use_awaitable);
    tls_ = true;
  }

  // Bytes the server sent past its last reply. After STARTTLS there must be none: anything
  // there came before the handshake and could have been put in by someone on the path.
  bool HasPending() const { return !pending_.empty(); }

  awaitable<void> Shutdown() {
    beast::error_code ec;
    if (tls_) {
      tcp().expires_after(std::chrono::seconds(1));
      co_await stream_.async_shutdown(asio::redirect_error(use_awaitable, ec));
    }
    tcp().socket().close(ec);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
  bool tls_ = false;
  std::string pending_;
};

void expect(const Reply& r, int code, std::string_view step) {
  if (r.code != code) throw SmtpError(std::string(step) + ": " + r.Text(), r.code);
}

struct Plan {
  const SMTPConfig& cfg;
  std::string port;
  bool implicit_tls;
};

awaitable<std::map<std::string, std::string>> hello(Conversation& c) {
  Reply r = co_await c.Cmd("EHLO localhost");
  if (r.code == 250) co_return smtpExtensions(r);
  expect(co_await c.Cmd("HELO localhost"), 250, "helo");
  co_return std::map<std::string, std::string>{};
}

// Connects, greets, switches to TLS where offered and signs in: the part of the conversation
// every message of a connection shares. The extensions the server offers.
awaitable<std::map<std::string, std::string>> open(Conversation& c, const Plan& p) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(p.cfg.Host, p.port, use_awaitable);
  tcp::endpoint peer = co_await c.tcp().async_connect(endpoints, use_awaitable);
  if (p.implicit_tls) co_await c.Handshake(p.cfg.Host);

  expect(co_await c.Read(), 220, "greeting");
  auto ext = co_await hello(c);
  if (!p.implicit_tls && ext.contains("STARTTLS")) {
    expect(co_await c.Cmd("STARTTLS"), 220, "starttls");
    if (c.HasPending()) throw SmtpError("starttls: the server sent data before the handshake");
    co_await c.Handshake(p.cfg.Host);
    ext = co_await hello(c);
  }
  if (!p.cfg.Username.empty()) {
    if (!c.tls() && !plainAuthAllowed(p.cfg.Host, peer.address().is_loopback())) {
      throw SmtpError("refusing to send the password over an unencrypted connection to " +
                      p.cfg.Host + " (the server offers no STARTTLS)");
    }
    std::string creds = std::string(1, '\0') + p.cfg.Username + '\0' + p.cfg.Password;
    Reply r = co_await c.Cmd("AUTH PLAIN " + common::Base64Encode(creds));
    if (r.code != 235) throw SmtpError("auth: " + r.Text(), r.code);
  }
  co_return ext;
}

// One message over an open connection: MAIL FROM, RCPT TO for each recipient, DATA.
awaitable<void> transmit(Conversation& c, const Plan& p,
                         const std::map<std::string, std::string>& ext,
                         const std::string& message) {
  std::string mail = "MAIL FROM:<" + p.cfg.From + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  expect(co_await c.Cmd(mail), 250, "mail from");
  for (const auto& to : p.cfg.To) {
    Reply r = co_await c.Cmd("RCPT TO:<" + to + ">");
    if (r.code != 250 && r.code != 251) {
      throw SmtpError("recipient " + to + ": " + r.Text(), r.code);
    }
  }
  expect(co_await c.Cmd("DATA"), 354, "data");
  co_await c.Write(dotStuffed(message));
  expect(co_await c.Read(), 250, "data");
}

// A refusal by a 5xx answer or a rule of ours cannot pass by trying again; a 4xx answer, a
// reply that is no SMTP and a failed connection can.
Outcome::Kind verdictOf(const SmtpError& e) {
  return e.code >= 400 && e.code < 500 ? Outcome::Kind::kRetry : Outcome::Kind::kRefused;
}

}  // namespace

std::string smtpAddress(const std::string& host, int64_t port) {
  std::string p = std::to_string(port == 0 ? 25 : port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + p;
  return host + ":" + p;
}

bool plainAuthAllowed(const std::string& host, bool peer_is_loopback) {
  return peer_is_loopback && (host == "localhost" || host == "127.0.0.1" || host == "::1");
}

SMTPNotifier::SMTPNotifier(SMTPConfig cfg, SMTPTestHooks hooks)
    : cfg_(std::move(cfg)), hooks_(std::move(hooks)) {}

common::Status SMTPNotifier::Send(const common::Cancel& limit, const Notification& n) const {
  return statusOf(Deliver(limit, std::span<const Notification>(&n, 1)).at(0), limit);
}

std::optional<std::string> SMTPNotifier::invalidConfig() const {
  if (!validAddress(cfg_.From)) return "invalid sender address";
  if (cfg_.To.empty()) return "no recipients";
  for (const auto& to : cfg_.To) {
    if (!validAddress(to)) return "invalid recipient address \"" + validUTF8(to) + "\"";
  }
  return std::nullopt;
}

std::vector<Outcome> SMTPNotifier::Deliver(const common::Cancel& stop,
                                           std::span<const Notification> batch) const {
  std::vector<Outcome> out(batch.size());
  if (batch.empty()) return out;
  if (auto invalid = invalidConfig()) {
    for (Outcome& o : out) o = {.What = Outcome::Kind::kRefused, .Error = *invalid};
    return out;
  }
  SMTPConfig cfg = cfg_;
  if (cfg.Port == 0) cfg.Port = 25;
  const std::string addr = smtpAddress(cfg.Host, cfg.Port);
  // Built before connecting: a server does not wait while we compose.
  std::vector<std::string> messages;
  const MailHeader header{.From = cfg.From, .To = cfg.To};
  for (const Notification& n : batch) {
    messages.push_back(BuildMessage(header, n, common::Time::Now().Local(), NewBoundary()));
  }

  std::unique_ptr<ssl::context> own_ctx;
  try {
    if (!hooks_.ExtraCAFile.empty()) own_ctx = newClientContext(hooks_.ExtraCAFile);
  } catch (const std::exception& e) {
    for (Outcome& o : out) {
      o = {.What = Outcome::Kind::kRefused,
           .Error = std::string("load trusted certificates: ") + e.what()};
    }
    return out;
  }
  ssl::context& ctx = own_ctx ? *own_ctx : systemContext();

  asio::io_context ioc;
  Conversation conv(ioc, ctx);
  // Each message has the whole limit to itself; connecting and signing in count to the first.
  common::Cancel run;
  auto arm = [&] {
    run = stop.WithTimeout(kSmtpLimit);
    if (auto d = run.Deadline()) {
      conv.tcp().expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
          *d - common::Cancel::Clock::now()));
    }
  };
  const Plan plan{.cfg = cfg,
                  .port = std::to_string(cfg.Port),
                  .implicit_tls = cfg.Port == hooks_.ImplicitTLSPort};
  // The failure of message i: interrupted when the caller stopped, "no answer" when its time
  // was up, else what went wrong.
  auto failed = [&](size_t i, Outcome::Kind kind, std::string error) {
    if (stop.Stopped()) {
      out[i] = {.What = Outcome::Kind::kInterrupted, .Error = std::move(error)};
    } else if (run.Stopped()) {
      out[i] = {.What = Outcome::Kind::kRetry, .Error = addr + ": no answer within 30s"};
    } else {
      out[i] = {.What = kind, .Error = std::move(error)};
    }
  };
  auto session = [&]() -> awaitable<void> {
    size_t i = 0;
    try {
      arm();
      auto ext = co_await open(conv, plan);
      for (; i < messages.size(); ++i) {
        if (i > 0) arm();
        if (stop.Stopped()) break;
        int refused = 0;  // the reply code that refused this message
        try {
          co_await transmit(conv, plan, ext, messages[i]);
          out[i] = {.What = Outcome::Kind::kSent};
        } catch (const SmtpError& e) {
          failed(i, verdictOf(e), e.what());
          refused = e.code;
        }
        if (refused == 421) break;  // the server is closing the connection
        // Refused, but the connection is fine: forget the transaction and go on.
        if (refused != 0) expect(co_await conv.Cmd("RSET"), 250, "rset");
      }
      // The messages are accepted; how the server takes our goodbye no longer matters.
      if (i == messages.size()) {
        try {
          (void)co_await conv.Cmd("QUIT");
        } catch (const std::exception&) {
        }
      }
    } catch (const SmtpError& e) {
      if (i < messages.size() && out[i].What == Outcome::Kind::kUntried) {
        failed(i, verdictOf(e), e.what());
      }
    } catch (const boost::system::system_error& e) {
      if (i < messages.size() && out[i].What == Outcome::Kind::kUntried) {
        failed(i, Outcome::Kind::kRetry, addr + ": " + e.code().message());
      }
    } catch (const std::exception& e) {
      if (i < messages.size() && out[i].What == Outcome::Kind::kUntried) {
        failed(i, Outcome::Kind::kRetry, addr + ": " + e.what());
      }
    }
    co_await conv.Shutdown();
  };
  bool done = false;
  asio::co_spawn(ioc, session(), [&](std::exception_ptr) { done = true; });
  // Short slices, so that a stop request or the message's deadline closes the connection even
  // while the name is still being resolved.
  while (!done) {
    ioc.run_for(std::chrono::milliseconds(50));
    if (!done && run.Stopped()) {
      beast::error_code ec;
      conv.tcp().socket().close(ec);
      ioc.run_for(std::chrono::milliseconds(200));
      if (!done) {
        ioc.stop();
        break;
      }
    }
  }
  if (!done) {
    // The session never finished (a resolver that does not return): the message in progress
    // ran out of time or was stopped; the rest were not tried.
    for (Outcome& o : out) {
      if (o.What != Outcome::Kind::kUntried) continue;
      if (stop.Stopped()) {
        o = {.What = Outcome::Kind::kInterrupted};
      } else {
        o = {.What = Outcome::Kind::kRetry, .Error = addr + ": no answer within 30s"};
      }
      break;
    }
  }
  return out;
}

}  // namespace ambervane::alert
