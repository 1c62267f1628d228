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
struct SmtpError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
      if (!last) throw SmtpError(last.error());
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
  if (r.code != code) throw SmtpError(std::string(step) + ": " + r.Text());
}

struct Plan {
  const SMTPConfig& cfg;
  std::string port;
  bool implicit_tls;
  const std::string& message;
};

awaitable<std::map<std::string, std::string>> hello(Conversation& c) {
  Reply r = co_await c.Cmd("EHLO localhost");
  if (r.code == 250) co_return smtpExtensions(r);
  expect(co_await c.Cmd("HELO localhost"), 250, "helo");
  co_return std::map<std::string, std::string>{};
}

awaitable<void> converse(Conversation& c, const Plan& p) {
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
    if (r.code != 235) throw SmtpError("auth: " + r.Text());
  }
  std::string mail = "MAIL FROM:<" + p.cfg.From + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  expect(co_await c.Cmd(mail), 250, "mail from");
  for (const auto& to : p.cfg.To) {
    Reply r = co_await c.Cmd("RCPT TO:<" + to + ">");
    if (r.code != 250 && r.code != 251) throw SmtpError("recipient " + to + ": " + r.Text());
  }
  expect(co_await c.Cmd("DATA"), 354, "data");
  co_await c.Write(dotStuffed(p.message));
  expect(co_await c.Read(), 250, "data");
  // The message is accepted; how the server takes our goodbye no longer matters.
  try {
    (void)co_await c.Cmd("QUIT");
  } catch (const std::exception&) {
  }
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
  if (!validAddress(cfg_.From)) return common::Fail("invalid sender address");
  if (cfg_.To.empty()) return common::Fail("no recipients");
  for (const auto& to : cfg_.To) {
    if (!validAddress(to)) return common::Fail("invalid recipient address \"" + validUTF8(to) + "\"");
  }
  SMTPConfig cfg = cfg_;
  if (cfg.Port == 0) cfg.Port = 25;
  const std::string addr = smtpAddress(cfg.Host, cfg.Port);
  const std::string message =
      BuildMessage({.From = cfg.From, .To = cfg.To}, n, common::Time::Now().Local(), NewBoundary());

  std::unique_ptr<ssl::context> own_ctx;
  try {
    if (!hooks_.ExtraCAFile.empty()) own_ctx = newClientContext(hooks_.ExtraCAFile);
  } catch (const std::exception& e) {
    return common::Fail(std::string("load trusted certificates: ") + e.what());
  }
  ssl::context& ctx = own_ctx ? *own_ctx : systemContext();

  const common::Cancel run = limit.WithTimeout(kSmtpLimit);
  asio::io_context ioc;
  Conversation conv(ioc, ctx);
  if (auto d = run.Deadline()) {
    conv.tcp().expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
        *d - common::Cancel::Clock::now()));
  }
  const Plan plan{.cfg = cfg,
                  .port = std::to_string(cfg.Port),
                  .implicit_tls = cfg.Port == hooks_.ImplicitTLSPort,
                  .message = message};
  std::optional<common::Error> failure;
  bool done = false;
  auto session = [&]() -> awaitable<void> {
    std::exception_ptr err;
    try {
      co_await converse(conv, plan);
    } catch (...) {
      err = std::current_exception();
    }
    co_await conv.Shutdown();
    if (err) std::rethrow_exception(err);
  };
  asio::co_spawn(ioc, session(), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const SmtpError& err) {
      failure = common::Error(err.what());
    } catch (const boost::system::system_error& err) {
      failure = common::Error(addr + ": " + err.code().message());
    } catch (const std::exception& err) {
      failure = common::Error(addr + ": " + err.what());
    }
  });
  // Short slices, so that the caller's stop request or the deadline closes the connection even
  // while the name is still being resolved.
  while (!done) {
    ioc.run_for(std::chrono::milliseconds(50));
    if (!done && run.Stopped()) {
      beast::error_code ec;
      conv.tcp().socket().close(ec);
      ioc.run_for(std::chrono::milliseconds(200));
      if (!done) ioc.stop();
      break;
    }
  }
  if (run.Stopped() && (!done || failure)) {
    if (limit.Stopped()) return std::unexpected(limit.Reason());
    return common::Fail(addr + ": no answer within 30s");
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace ambervane::alert
