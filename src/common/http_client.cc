#include "common/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string_view>

#include "common/crypto.h"

namespace ambervane::common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string SpkiPin(std::string_view spki_der) {
  Sha256Digest d = Sha256(spki_der);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {

// Where to connect, taken from the request's URL.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<Target> parseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail("parse url: " + u.error().message());
  Target t;
  if (u->scheme() == "https") {
    t.tls = true;
  } else if (u->scheme() != "http") {
    return Fail("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  }
  t.host = std::string(u->encoded_host());
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

// The pin of the leaf certificate the peer presented, or none.
std::optional<std::string> peerPin(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::optional<std::string> pin;
  if (n > 0) pin = SpkiPin(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  X509_free(cert);
  if (!pin) return std::string();
  return pin;
}

// The system's resolver, blocking the calling thread.
Result<std::vector<std::string>> systemResolve(const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Fail("lookup " + host + ": " + ec.message());
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  return out;
}

// What one lookup hands back to the request that may have stopped waiting for it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  std::optional<Result<std::vector<std::string>>> result;  // guarded by mu
};

// The endpoints of `host`, looked up on a thread of its own so that the wait ends at
// `deadline` or when `cancel` stops; the lookup is then left to finish on its own. A numeric
// address needs no lookup.
Result<std::vector<tcp::endpoint>> resolveWithin(const HttpClientOptions& opts,
                                                 const std::string& host, const std::string& port,
                                                 Cancel::Clock::time_point deadline,
                                                 const Cancel& cancel, const Error& timed_out) {
  unsigned short port_number = 0;
  if (auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), port_number);
      err != std::errc() || end != port.data() + port.size()) {
    return Fail("invalid port \"" + port + "\"");
  }
  boost::system::error_code ec;
  if (auto address = asio::ip::make_address(host, ec); !ec) {
    return std::vector<tcp::endpoint>{tcp::endpoint(address, port_number)};
  }
  auto lookup = std::make_shared<Lookup>();
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve = opts.resolve;
  if (!resolve) resolve = systemResolve;
  std::thread([lookup, resolve, host] {
    auto found = resolve(host);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(found);
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  while (!lookup->result) {
    // A deadline of the caller's that passed makes it stopped: its reason comes first.
    const auto now = Cancel::Clock::now();
    if (cancel.Stopped()) return Fail(cancel.Reason());
    if (now >= deadline) return Fail(timed_out);
    // Wakes now and then to notice a stop of `cancel`.
    lookup->done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  if (!*lookup->result) return Fail(lookup->result->error());
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& a : **lookup->result) {
    auto address = asio::ip::make_address(a, ec);
    if (!ec) endpoints.emplace_back(address, port_number);
  }
  if (endpoints.empty()) return Fail("lookup " + host + ": no address");
  return endpoints;
}

// An error raised inside the exchange whose text is ours rather than the socket's.
struct ExchangeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only GET requests travel on a kept connection: one the server closed while it was idle
// fails the next request, and only a request that changes nothing may then be sent again.
bool mayKeep(const HttpRequest& req) { return req.method == "GET"; }

// Writes the request and reads its answer into `out`; `reusable` tells whether the connection
// may carry another request (the answer was read to its end and the server keeps it open).
// `arm` sets the limit of the next operation on the stream.
template <class Stream, class Arm>
asio::awaitable<void> exchange(Stream& stream, const HttpRequest& req, const Target& t,
                               HttpResponse& out, bool& reusable, const Arm& arm) {
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(t.target);
  msg.version(11);
  msg.set(http::field::host, t.host);
  if (!mayKeep(req)) msg.set(http::field::connection, "close");
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  if (!req.body.empty() || req.method == "POST") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  arm();
  co_await http::async_write(stream, msg, asio::use_awaitable);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  arm();
  co_await http::async_read_header(stream, buf, parser, asio::use_awaitable);
  // From here the request has an answer: a failure now must not send it again (a sink may
  // already hold part of the body).
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (req.on_head) {
    if (auto s = req.on_head(out); !s) throw ExchangeError(s.error().message());
  }
  const bool sink = req.body_sink && (parser.get().result() == http::status::ok ||
                                      parser.get().result() == http::status::partial_content);
  size_t sunk = 0;  // bytes handed to the sink
  // The body is read piece by piece so that an answer longer than wanted is cut, not held.
  while (!parser.is_done() && sunk + parser.get().body().size() < req.max_body) {
    arm();
    co_await http::async_read_some(stream, buf, parser, asio::use_awaitable);
    std::string& piece = parser.get().body();
    if (!sink || piece.empty()) continue;
    const size_t n = std::min(piece.size(), req.max_body - sunk);
    if (auto s = req.body_sink(std::string_view(piece).substr(0, n)); !s) {
      throw ExchangeError(s.error().message());
    }
    sunk += n;
    if (n < piece.size()) out.truncated = true;
    piece.clear();
  }
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  out.status_line = std::to_string(out.status) + " " + std::string(res.reason());
  out.body = std::move(res.body());
  if (sink) {
    out.truncated = out.truncated || !parser.is_done();
  } else if (out.body.size() > req.max_body) {
    out.body.resize(req.max_body);
    out.truncated = true;
  } else if (!parser.is_done()) {
    out.truncated = true;
  }
  reusable = mayKeep(req) && parser.is_done() && !out.truncated && res.keep_alive();
}

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The last good session per server address ("host:port").
class SessionCache {
 public:
  // A reference of its own to the address's session, or null.
  SessionPtr Get(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(address);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second.get());
    return SessionPtr(it->second.get());
  }
  // Keeps a copy of the connection's current session (in TLS 1.3 the one of the last ticket
  // received) if it can be resumed. A copy, because the connection closes without a TLS
  // close_notify, and freeing such a connection marks its own session as not resumable.
  void Keep(const std::string& address, SSL* ssl) {
    SessionPtr current(SSL_get1_session(ssl));
    if (!current || SSL_SESSION_is_resumable(current.get()) != 1) return;
    SessionPtr session(SSL_SESSION_dup(current.get()));
    if (!session) return;
    std::lock_guard lock(mu_);
    sessions_[address] = std::move(session);
  }
  void Forget(const std::string& address) {
    std::lock_guard lock(mu_);
    sessions_.erase(address);
  }

 private:
  std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by mu_
};

// A connection with the I/O context it runs on: a kept one outlives the request that made it.
struct Connection {
  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> tls;
  beast::tcp_stream plain;
  bool open = false;  // connected (and through the handshake and the pin check)

  explicit Connection(ssl::context& ctx) : tls(ioc, ctx), plain(ioc) {}
};

// At most one idle connection per server address ("scheme://host:port"), kept between GET
// requests. An agent polls its server every few seconds: a TLS handshake per poll costs the
// server several times the CPU of the poll itself, while a kept connection costs it some
// tens of KiB.
class ConnectionPool {
 public:
  std::unique_ptr<Connection> Take(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(address);
    if (it == idle_.end()) return nullptr;
    auto conn = std::move(it->second);
    idle_.erase(it);
    return conn;
  }
  // A second connection to the same address (two requests at once) is closed instead.
  void Give(const std::string& address, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    idle_.try_emplace(address, std::move(conn));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Connection>> idle_;  // guarded by mu_
};

// One try of a request on one connection.
struct Attempt {
  std::optional<HttpResponse> result;
  std::unique_ptr<Connection> conn;  // set when the connection may carry another request
  std::optional<Error> failure;
  bool timed_out = false;
  bool cancelled = false;
  bool retry = false;  // a kept connection failed before any answer: try a new one
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  ssl::context ctx{ssl::context::tls_client};
  SessionCache sessions;
  ConnectionPool idle;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  auto& ctx = impl_->ctx;
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (impl_->opts.pin.empty()) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    // The pin replaces the chain and name checks; it is compared after the handshake.
    ctx.set_verify_mode(ssl::verify_none);
  }
}

HttpClient::~HttpClient() = default;

namespace {

// One request: its target, its limit, and the tries on one connection each.
class Call {
 public:
  Call(const HttpClientOptions& opts, SessionCache& sessions, const Cancel& cancel,
       const HttpRequest& request, const Target& target)
      : opts_(opts), sessions_(sessions), cancel_(cancel), request_(request), target_(target),
        timed_out_(request.idle_timeout
                       ? "no data for " + idleText(*request.idle_timeout)
                       : "request timed out after " +
                             std::to_string(opts.timeout.count() / 1000) + "s") {
    // With an idle limit only the caller's deadline bounds the whole request.
    deadline_ = request.idle_timeout ? Cancel::Clock::time_point::max()
                                     : Cancel::Clock::now() + opts.timeout;
    if (auto d = cancel.Deadline(); d && *d < deadline_) {
      deadline_ = *d;
      own_deadline_ = false;
    }
  }

  // The server's addresses, looked up within the request's limit.
  Result<std::vector<tcp::endpoint>> Resolve() const {
    // The lookup counts against the request's limit like the rest of it.
    auto endpoints =
        resolveWithin(opts_, target_.host, target_.port, next(), cancel_, timed_out_);
    if (!endpoints && cancel_.Stopped()) return std::unexpected(cancel_.Reason());
    return endpoints;
  }

  // Sends the request on `conn` (connecting it first to `endpoints` unless it is open).
  Attempt Try(std::unique_ptr<Connection> conn, const std::vector<tcp::endpoint>* endpoints);

  // The answer, or the error of the try; a connection the server keeps goes to `idle`.
  Result<HttpResponse> Finish(Attempt tried, ConnectionPool& idle, const std::string& key) const {
    if (tried.result) {
      if (tried.conn) idle.Give(key, std::move(tried.conn));
      return std::move(*tried.result);
    }
    if (tried.cancelled || cancel_.Stopped()) return std::unexpected(cancel_.Reason());
    if (tried.timed_out) {
      return std::unexpected(own_deadline_ || request_.idle_timeout ? timed_out_
                                                                    : cancel_.Reason());
    }
    return std::unexpected(*tried.failure);
  }

 private:
  static std::string idleText(std::chrono::milliseconds d) {
    if (d.count() % 1000 != 0) return std::to_string(d.count()) + "ms";
    return std::to_string(d.count() / 1000) + "s";
  }
  // When the next operation on the connection must end: the request's deadline, or sooner the
  // idle limit counted from now.
  Cancel::Clock::time_point next() const {
    if (!request_.idle_timeout) return deadline_;
    return std::min(deadline_, Cancel::Clock::now() + *request_.idle_timeout);
  }

  asio::awaitable<void> run(Connection& c, const std::vector<tcp::endpoint>* endpoints,
                            HttpResponse& response, bool& reusable);

  const HttpClientOptions& opts_;
  SessionCache& sessions_;
  const Cancel& cancel_;
  const HttpRequest& request_;
  const Target& target_;
  const Error timed_out_;
  Cancel::Clock::time_point deadline_;
  bool own_deadline_ = true;
};

asio::awaitable<void> Call::run(Connection& c, const std::vector<tcp::endpoint>* endpoints,
                                HttpResponse& response, bool& reusable) {
  beast::tcp_stream& lowest = target_.tls ? beast::get_lowest_layer(c.tls) : c.plain;
  auto arm = [&] { lowest.expires_at(next()); };
  arm();
  const bool fresh = !c.open;
  if (fresh) co_await lowest.async_connect(*endpoints, asio::use_awaitable);
  if (!target_.tls) {
    c.open = true;
    co_await exchange(c.plain, request_, target_, response, reusable, arm);
    co_return;
  }
  SSL* ssl = c.tls.native_handle();
  const std::string address = target_.host + ":" + target_.port;
  if (fresh) {
    SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    if (opts_.pin.empty()) c.tls.set_verify_callback(ssl::host_name_verification(target_.host));
    if (SessionPtr session = sessions_.Get(address)) SSL_set_session(ssl, session.get());
    // Until this exchange has passed every check, the address keeps no session.
    sessions_.Forget(address);
    arm();
    co_await c.tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    if (!opts_.pin.empty()) {
      // A resumed session brings the certificate it was made with, which passed this check.
      auto got = peerPin(ssl);
      if (!got) throw ExchangeError("server sent no certificate");
      if (*got != opts_.pin) throw ExchangeError(opts_.pin_mismatch);
    }
    response.resumed = SSL_session_reused(ssl) == 1;
    c.open = true;
  }
  co_await exchange(c.tls, request_, target_, response, reusable, arm);
  sessions_.Keep(address, ssl);
}

Attempt Call::Try(std::unique_ptr<Connection> conn, const std::vector<tcp::endpoint>* endpoints) {
  Connection& c = *conn;
  Attempt out;
  out.conn = std::move(conn);
  HttpResponse response;
  response.reused = c.open;
  bool reusable = false;
  bool done = false;
  c.ioc.restart();
  asio::co_spawn(c.ioc, run(c, endpoints, response, reusable), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const ExchangeError& err) {
      out.failure = Error(err.what());
    } catch (const boost::system::system_error& err) {
      if (err.code() == beast::error::timeout) {
        out.timed_out = true;
      } else {
        out.failure = Error(err.code().message());
        // A kept connection that fails before the answer's head was closed by the server
        // while idle; the request never reached it.
        out.retry = response.reused && response.status == 0;
      }
    } catch (const std::exception& err) {
      out.failure = Error(err.what());
    }
  });
  beast::tcp_stream& lowest = target_.tls ? beast::get_lowest_layer(c.tls) : c.plain;
  // Runs in short slices so that a stop request on `cancel` closes the connection promptly.
  while (!done) {
    c.ioc.run_for(std::chrono::milliseconds(50));
    if (!done && cancel_.Stopped()) {
      beast::error_code ec;
      lowest.socket().close(ec);
      c.ioc.run_for(std::chrono::milliseconds(200));
      if (!done) c.ioc.stop();
      out.cancelled = true;
      out.conn.reset();
      return out;
    }
  }
  if (out.failure || out.timed_out || !reusable) out.conn.reset();
  if (!out.failure && !out.timed_out) out.result = std::move(response);
  return out;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

Result<HttpResponse> HttpClient::Do(const Cancel& cancel, const HttpRequest& request) const {
  auto target = parseTarget(request.url);
  if (!target) return std::unexpected(target.error());
  if (cancel.Stopped()) return std::unexpected(cancel.Reason());
  Call call(impl_->opts, impl_->sessions, cancel, request, *target);
  const std::string key =
      (target->tls ? "https://" : "http://") + target->host + ":" + target->port;
  if (mayKeep(request)) {
    if (auto kept = impl_->idle.Take(key)) {
      Attempt tried = call.Try(std::move(kept), nullptr);
      // On `retry` the server had closed the kept connection (its idle limit, a restart).
      if (!tried.retry) return call.Finish(std::move(tried), impl_->idle, key);
    }
  }
  auto endpoints = call.Resolve();
  if (!endpoints) return std::unexpected(endpoints.error());
  return call.Finish(call.Try(std::make_unique<Connection>(impl_->ctx), &*endpoints),
                     impl_->idle, key);
}

}  // namespace ambervane::common
