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

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const HttpRequest& req, const Target& t,
                               HttpResponse& out) {
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(t.target);
  msg.version(11);
  msg.set(http::field::host, t.host);
  msg.set(http::field::connection, "close");
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  if (!req.body.empty() || req.method == "POST") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  co_await http::async_write(stream, msg, asio::use_awaitable);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buf, parser, asio::use_awaitable);
  const bool sink = req.body_sink && parser.get().result() == http::status::ok;
  size_t sunk = 0;  // bytes handed to the sink
  // The body is read piece by piece so that an answer longer than wanted is cut, not held.
  while (!parser.is_done() && sunk + parser.get().body().size() < req.max_body) {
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
}

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

}  // namespace

// The last good session per server address ("host:port").
class HttpClient::SessionCache {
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

struct HttpClient::Impl {
  HttpClientOptions opts;
  ssl::context ctx{ssl::context::tls_client};
  SessionCache sessions;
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

Result<HttpResponse> HttpClient::Do(const Cancel& cancel, const HttpRequest& request) const {
  auto target = parseTarget(request.url);
  if (!target) return std::unexpected(target.error());
  if (cancel.Stopped()) return std::unexpected(cancel.Reason());

  auto deadline = Cancel::Clock::now() + impl_->opts.timeout;
  bool own_deadline = true;
  if (auto d = cancel.Deadline(); d && *d < deadline) {
    deadline = *d;
    own_deadline = false;
  }

  const Error timed_out("request timed out after " +
                        std::to_string(impl_->opts.timeout.count() / 1000) + "s");
  // The lookup counts against the request's limit like the rest of it.
  auto endpoints =
      resolveWithin(impl_->opts, target->host, target->port, deadline, cancel, timed_out);
  if (!endpoints) {
    if (cancel.Stopped()) return std::unexpected(cancel.Reason());
    return std::unexpected(endpoints.error());
  }

  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> tls_stream(ioc, impl_->ctx);
  beast::tcp_stream plain_stream(ioc);
  beast::tcp_stream& lowest = target->tls ? beast::get_lowest_layer(tls_stream) : plain_stream;
  const std::string& pin = impl_->opts.pin;
  const std::string& mismatch = impl_->opts.pin_mismatch;
  SessionCache& sessions = impl_->sessions;

  HttpResponse out;
  std::optional<Error> failure;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    lowest.expires_at(deadline);
    co_await lowest.async_connect(*endpoints, asio::use_awaitable);
    if (!target->tls) {
      co_await exchange(plain_stream, request, *target, out);
      co_return;
    }
    SSL* ssl = tls_stream.native_handle();
    SSL_set_tlsext_host_name(ssl, target->host.c_str());
    if (pin.empty()) {
      tls_stream.set_verify_callback(ssl::host_name_verification(target->host));
    }
    const std::string address = target->host + ":" + target->port;
    if (SessionPtr session = sessions.Get(address)) SSL_set_session(ssl, session.get());
    // Until this exchange has passed every check, the address keeps no session.
    sessions.Forget(address);
    co_await tls_stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    if (!pin.empty()) {
      // A resumed session brings the certificate it was made with, which passed this check.
      auto got = peerPin(ssl);
      if (!got) throw ExchangeError("server sent no certificate");
      if (*got != pin) throw ExchangeError(mismatch);
    }
    out.resumed = SSL_session_reused(ssl) == 1;
    co_await exchange(tls_stream, request, *target, out);
    sessions.Keep(address, ssl);
  };
  asio::co_spawn(ioc, run(), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const ExchangeError& err) {
      failure = Error(err.what());
    } catch (const boost::system::system_error& err) {
      if (err.code() == beast::error::timeout) {
        failure = own_deadline ? timed_out : cancel.Reason();
      } else {
        failure = Error(err.code().message());
      }
    } catch (const std::exception& err) {
      failure = Error(err.what());
    }
  });
  // Runs in short slices so that a stop request on `cancel` closes the connection promptly.
  while (!done) {
    ioc.run_for(std::chrono::milliseconds(50));
    if (!done && cancel.Stopped()) {
      beast::error_code ec;
      lowest.socket().close(ec);
      ioc.run_for(std::chrono::milliseconds(200));
      if (!done) ioc.stop();
      return std::unexpected(cancel.Reason());
    }
  }
  if (failure) {
    if (cancel.Stopped()) return std::unexpected(cancel.Reason());
    return std::unexpected(*failure);
  }
  return out;
}

}  // namespace ambervane::common
