#include "server/http/http_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http/client_limits.h"
#include "server/http/file_body.h"
#include "server/http/socket_stream.h"

namespace ambervane::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {
constexpr size_t kHeaderLimit = 16 * 1024;
// Kept back from the shutdown grace period for what follows the wait for running requests:
// abandoning the rest, which then end within milliseconds, and joining the threads.
constexpr std::chrono::milliseconds kAbandonReserve{500};
// A connection over the cap gets this long for its TLS handshake and the 503.
constexpr std::chrono::seconds kRefusalTime{5};
// Refusals under way at once; beyond them a connection is closed without an answer, so that a
// flood cannot make the refusals themselves grow without bound.
constexpr size_t kMaxRefusals = 256;
// What one busy connection costs, TLS buffers and parsers included, for sizing the default cap
// (an idle one costs far less).
constexpr uint64_t kConnectionMemory = 64 * 1024;
// Descriptors kept back from connections: database, logs, certificate files, restic runs.
constexpr uint64_t kReservedDescriptors = 256;
}  // namespace

// Connections register here so that shutdown can reach every one of them.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Idle connections close now; busy ones close after their reply, or now when `force`.
  virtual void Shutdown(bool force) = 0;
};

class SessionRegistry {
 public:
  void Add(const std::shared_ptr<SessionBase>& s, const std::string& address) {
    std::lock_guard lock(mu_);
    sessions_[s.get()] = s;
    ++per_address_[address];
  }
  void Remove(SessionBase* s, const std::string& address, bool agent) {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) {
      per_address_.erase(it);
    }
    if (agent) --agents_;
  }
  size_t From(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = per_address_.find(address);
    return it == per_address_.end() ? 0 : it->second;
  }
  // A connection answered an agent for the first time.
  void AgentJoined() { ++agents_; }
  // Connections over the cap being answered 503 (they are not sessions).
  std::atomic<size_t> refusals{0};
  int64_t Agents() const { return agents_; }
  size_t Size() {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }
  void ShutdownAll(bool force) {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [ptr, weak] : sessions_) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Shutdown(force);
  }

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
  std::unordered_map<std::string, size_t> per_address_;  // AddressKey -> open connections
  std::atomic<int64_t> agents_{0};                       // connections that answered an agent
};

namespace {

// Whether the head frames its request in a way that a proxy in front and this server could
// read differently, so that one request could hide inside another: a transfer coding other
// than exactly "chunked" (a coding we do not decode, or a list whose last entry another reader
// may take otherwise), more than one Transfer-Encoding field, a Transfer-Encoding beside a
// Content-Length, or more than one Host (which one names the site?).
bool AmbiguousFraming(const http::request_header<>& header) {
  if (header.count(http::field::host) > 1) return true;
  const size_t codings = header.count(http::field::transfer_encoding);
  if (codings == 0) return false;
  if (codings > 1 || header.count(http::field::content_length) > 0) return true;
  std::string_view coding = header[http::field::transfer_encoding];
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
    coding.remove_prefix(1);
  }
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
    coding.remove_suffix(1);
  }
  return !beast::iequals(coding, "chunked");
}

// One connection, over a SocketStream (TLS or plain). All members are touched only on the
// connection's strand. Between requests it holds no buffer: the read buffer is given back, the
// parsers are gone, and the wait for the next request is a readiness wait.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, bool tls, std::string address, const HttpServerOptions& options,
          HttpService& service, Lanes& lanes, SessionRegistry& registry)
      : stream_(std::move(stream)),
        tls_(tls),
        address_(std::move(address)),
        options_(options),
        service_(service),
        lanes_(lanes),
        registry_(registry) {}
  ~Session() override { registry_.Remove(this, address_, agent_); }

  void Start() {
    registry_.Add(this->shared_from_this(), address_);
    net::dispatch(Executor(), [self = this->shared_from_this()] { self->Begin(); });
  }

  void Shutdown(bool force) override {
    net::dispatch(Executor(), [self = this->shared_from_this(), force] {
      self->stopping_ = true;
      if (self->idle_ || force) self->Close();
    });
  }

 private:
  auto Executor() { return beast::get_lowest_layer(stream_).get_executor(); }

  // The first head must be complete within the head time-out of the connection, TLS handshake
  // included.
  void Begin() {
    beast::get_lowest_layer(stream_).expires_after(options_.head_timeout);
    if (!tls_) return ReadHeader();
    idle_ = true;
    stream_.async_handshake([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      self->ReadHeader();
    });
  }

  // A kept connection waits up to the idle time-out for the next request's first byte; from
  // there its head has the head time-out. Bytes already read (a pipelined request) count as
  // that first byte.
  void AwaitNextRequest() {
    if (stopping_) return Close();
    idle_ = true;
    auto& lowest = beast::get_lowest_layer(stream_);
    if (buffer_.size() > 0) {
      lowest.expires_after(options_.head_timeout);
      return ReadHeader();
    }
    buffer_.shrink_to_fit();  // nothing in it: its memory goes back while the connection idles
    lowest.expires_after(options_.idle_timeout);
    stream_.async_wait_readable([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      beast::get_lowest_layer(self->stream_).expires_after(self->options_.head_timeout);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    if (stopping_) return Close();
    idle_ = true;
    header_parser_.emplace();
    header_parser_->header_limit(kHeaderLimit);
    header_parser_->body_limit(boost::none);  // the route's limit applies once it is known
    http::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) return OnReadError(ec);
    const auto& header = header_parser_->get();
    if (AmbiguousFraming(header)) {
      return Reject(TextReply(http::status::bad_request, "bad request"), header.version());
    }
    std::string_view target = header.target();
    std::string_view raw_path = target.substr(0, target.find('?'));
    RouteOptions options = service_.Options(header.method_string(), raw_path);
    on_io_thread_ = options.on_io_thread;
    lane_ = options.lane;
    // A declared length is checked here; chunked bodies are counted by the parser as they come.
    if (auto length = header_parser_->content_length(); length && *length > options.body_limit) {
      return Reject(TextReply(http::status::bad_request, "bad payload"), header.version());
    }
    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(options.body_limit);
    transfer_start_ = std::chrono::steady_clock::now();
    transferred_ = 0;
    ReadBody();
  }

  // The body keeps its deadline moving only by arriving at the minimum rate; a client that
  // announces a body and sends none, or trickles it, is dropped.
  void ReadBody() {
    if (body_parser_->is_done()) return OnBody({});
    const TransferLimit limit{.grace = options_.transfer_grace,
                              .min_rate = options_.min_transfer_rate,
                              .cap = options_.body_timeout};
    beast::get_lowest_layer(stream_).expires_at(
        TransferDeadline(limit, transfer_start_, transferred_));
    http::async_read_some(stream_, buffer_, *body_parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->OnReadError(ec);
                            self->transferred_ += n;
                            self->ReadBody();
                          });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return Reject(TextReply(http::status::bad_request, "bad payload"), 11);
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reject(
          TextReply(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::bad_request,
                    ec == http::error::header_limit ? "request header too large" : "bad request"),
          11);
    }
    Close();
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto request = std::make_shared<Request>();
    request->received = common::Time::Now();
    request->http = body_parser_->release();
    body_parser_.reset();
    request->tls = tls_;
    beast::error_code ignored;
    auto remote = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored);
    if (!ignored) {
      request->remote =
          remote.address().is_v6()
              ? "[" + remote.address().to_string() + "]:" + std::to_string(remote.port())
              : remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    std::string_view target = request->http.target();
    size_t q = target.find('?');
    request->path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request->query = std::string(target.substr(q + 1));
    unsigned version = request->http.version();
    bool keep_alive = request->http.keep_alive();
    bool head = request->http.method() == http::verb::head;

    if (on_io_thread_) {
      request->on_io_thread = true;
      Response response = Run(*request);
      if (!response.on_worker) return Reply(std::move(response), version, keep_alive, head);
      request->on_io_thread = false;
    }
    // Refused after its body was read: the connection stays usable, and the count of waiting
    // requests is the one at hand-off.
    if (auto busy = lanes_.Admit(lane_, std::chrono::steady_clock::now())) {
      return Reply(std::move(*busy), version, keep_alive, head);
    }
    auto place = std::make_shared<LanePlace>(lanes_, lane_);
    net::post(lanes_.Of(lane_),
              [self = this->shared_from_this(), request, version, keep_alive, head, place] {
                auto response = std::make_shared<Response>(self->Run(*request));
                place->Release();
                net::post(self->Executor(), [self, response, version, keep_alive, head] {
                  self->Reply(std::move(*response), version, keep_alive, head);
                });
              });
  }

  // An answer to a request that is not read further; the connection then closes.
  void Reject(Response response, unsigned version) {
    rejected_ = true;
    Reply(std::move(response), version, false);
  }

  Response Run(Request& request) {
    try {
      return service_.Handle(request);
    } catch (const std::exception&) {
      return TextReply(http::status::internal_server_error, "server error");
    }
  }

  void Reply(Response response, unsigned version, bool keep_alive, bool head = false) {
    if (response.agent && !agent_) {
      agent_ = true;
      registry_.AgentJoined();
    }
    if (response.file && !head) return ReplyFile(std::move(response), version, keep_alive);
    if (response.file) response.http.content_length(response.file->length);
    auto res = std::make_shared<HttpResponse>(std::move(response.http));
    res->version(version);
    res->keep_alive(keep_alive && !stopping_);
    if (head) {
      if (!response.file) res->content_length(res->body().size());
      res->body().clear();
    } else {
      res->prepare_payload();
    }
    if (response.delay.count() > 0) {
      auto timer = std::make_shared<net::steady_timer>(Executor(), response.delay);
      timer->async_wait(
          [self = this->shared_from_this(), res, timer](beast::error_code) { self->Write(res); });
      return;
    }
    Write(res);
  }

  void ReplyFile(Response response, unsigned version, bool keep_alive) {
    auto res = std::make_shared<http::response<FileRegionBody>>(std::move(response.http.base()),
                                                                std::move(*response.file));
    res->version(version);
    res->keep_alive(keep_alive && !stopping_);
    res->prepare_payload();
    Write(res);
  }

  // An answer is written under the body's grace and rate (a client that stops reading a
  // download cannot hold the connection), without the body's cap, as an agent program may
  // take long over a slow link.
  template <class Message>
  void Write(const std::shared_ptr<Message>& res) {
    using Serializer =
        http::serializer<false, typename Message::body_type, typename Message::fields_type>;
    transfer_start_ = std::chrono::steady_clock::now();
    transferred_ = 0;
    WriteSome(res, std::make_shared<Serializer>(*res));
  }

  template <class Message, class Serializer>
  void WriteSome(const std::shared_ptr<Message>& res, const std::shared_ptr<Serializer>& sr) {
    const TransferLimit limit{.grace = options_.transfer_grace,
                              .min_rate = options_.min_transfer_rate};
    beast::get_lowest_layer(stream_).expires_at(
        TransferDeadline(limit, transfer_start_, transferred_));
    http::async_write_some(
        stream_, *sr, [self = this->shared_from_this(), res, sr](beast::error_code ec, size_t n) {
          if (ec) return self->Close();
          self->transferred_ += n;
          if (!sr->is_done()) return self->WriteSome(res, sr);
          if (self->rejected_) return self->Linger();
          if (!res->keep_alive()) return self->Close();
          self->AwaitNextRequest();
        });
  }

  // After a rejection the client may still be sending the request we did not read: closing
  // with those bytes unread would reset the connection, and the client could lose the answer.
  // So our side is shut and what comes is read and dropped, for a short while.
  void Linger() {
    scratch_ = std::make_unique<std::array<char, 1024>>();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(
        std::min<std::chrono::milliseconds>(options_.transfer_grace, kLingerTime));
    Drain();
  }

  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(*scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->Close();
          self->Drain();
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  static constexpr std::chrono::milliseconds kLingerTime{2000};

  Stream stream_;
  const bool tls_;
  const std::string address_;  // AddressKey of the client
  const HttpServerOptions& options_;
  HttpService& service_;
  Lanes& lanes_;
  SessionRegistry& registry_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  // The body being read or the answer being written: when it started and its bytes so far.
  std::chrono::steady_clock::time_point transfer_start_{};
  uint64_t transferred_ = 0;
  bool on_io_thread_ = false;
  Lane lane_ = Lane::kQuick;
  bool idle_ = false;
  bool stopping_ = false;
  bool agent_ = false;  // has answered an agent
  bool rejected_ = false;
  bool closed_ = false;
  std::unique_ptr<std::array<char, 1024>> scratch_;  // what Linger drops, made when it starts
};

// A connection over the cap: answered 503 and closed, within kRefusalTime. The request is not
// read; what the client sent is drained after the answer so that the close does not reset
// the connection before the client has read the 503.
template <typename Stream>
class Refusal : public std::enable_shared_from_this<Refusal<Stream>> {
 public:
  Refusal(Stream stream, std::atomic<size_t>& count) : stream_(std::move(stream)), count_(count) {
    ++count_;
  }
  ~Refusal() { --count_; }

  void Start() {
    beast::get_lowest_layer(stream_).expires_after(kRefusalTime);
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      net::dispatch(stream_.get_executor(), [self] { self->Answer(); });
    } else {
      stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->Answer();
      });
    }
  }

 private:
  void Answer() {
    answer_ = TextReply(http::status::service_unavailable, "server busy").http;
    answer_.set(http::field::retry_after, "10");
    answer_.keep_alive(false);
    answer_.prepare_payload();
    http::async_write(stream_, answer_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return;
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->stream_)
                            .socket()
                            .shutdown(tcp::socket::shutdown_send, ignored);
                        self->Drain();
                      });
  }

  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (!ec) self->Drain();
        });
  }

  Stream stream_;
  std::atomic<size_t>& count_;
  HttpResponse answer_;
  std::array<char, 1024> scratch_;
};

size_t MaxConnectionsOrDefault(size_t configured) {
  return configured > 0 ? configured : DefaultMaxConnections();
}

}  // namespace

size_t DefaultMaxConnections(uint64_t memory_bytes, uint64_t descriptor_limit) {
  uint64_t by_memory = memory_bytes / 4 / kConnectionMemory;
  uint64_t by_descriptors = descriptor_limit > 2 * kReservedDescriptors
                                ? descriptor_limit - kReservedDescriptors
                                : descriptor_limit / 2;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min(by_memory, by_descriptors)));
}

size_t DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // Unlimited hard limits exist; the kernel still refuses more than nr_open.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  uint64_t memory = pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : 1ull << 30;
  return DefaultMaxConnections(memory, limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur);
}

HttpServer::HttpServer(HttpServerOptions options, HttpService& service, common::Logger& log)
    : options_(std::move(options)),
      max_connections_(MaxConnectionsOrDefault(options_.max_connections)),
      max_per_address_(
          ConnectionsPerAddress(max_connections_, options_.max_connections_per_address)),
      service_(service),
      log_(log),
      sessions_(std::make_unique<SessionRegistry>()),
      ioc_(static_cast<int>(options_.io_threads)),
      acceptor_(net::make_strand(ioc_)),
      lanes_(options_.workers, options_.waiting_workers, options_.waiting_bound, log) {}

HttpServer::~HttpServer() {
  lanes_.quick.join();
  lanes_.may_wait.join();
  ioc_.stop();
}

int64_t HttpServer::AgentConnections() const { return sessions_->Agents(); }

common::Status HttpServer::Listen() {
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (options_.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), options_.port);
  } else {
    auto address = net::ip::make_address(options_.host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
      if (ec || results.empty()) {
        return common::Fail("listen tcp " + options_.host + ": lookup failed: " + ec.message());
      }
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(address, options_.port);
    }
  }
  auto fail = [&](std::string_view what) {
    return common::Fail("listen tcp " + options_.host + ":" + std::to_string(options_.port) + ": " +
                        std::string(what) + ": " + ec.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && options_.host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    endpoint = tcp::endpoint(tcp::v4(), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("open");
  if (endpoint.protocol() == tcp::v6() && options_.host.empty()) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HttpServer::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log_.Warn("accept", {{"err", ec.message()}});
      auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(),
                                                       std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto peer = socket.remote_endpoint(ec);
    if (ec) {  // gone already
      socket.close(ec);
      return Accept();
    }
    std::string address = AddressKey(peer.address());
    if (sessions_->Size() >= max_connections_) {
      Refuse(std::move(socket), nullptr);
    } else if (sessions_->From(address) >= max_per_address_) {
      Refuse(std::move(socket), &address);
    } else {
      const bool tls = options_.tls != nullptr;
      std::make_shared<Session<SocketStream>>(
          SocketStream(std::move(socket), tls ? options_.tls->native_handle() : nullptr), tls,
          std::move(address), options_, service_, lanes_, *sessions_)
          ->Start();
    }
    Accept();
  });
}

// Runs on the acceptor's strand.
void HttpServer::Refuse(tcp::socket socket, const std::string* over_address) {
  auto now = std::chrono::steady_clock::now();
  auto& last = over_address ? last_address_warning_ : last_full_warning_;
  if (now - last >= std::chrono::minutes(1)) {
    last = now;
    if (over_address) {
      // Behind a reverse proxy every client shares the proxy's address: the setting names what
      // to raise.
      log_.Warn("connection limit of one address reached: its new connections are answered 503",
                {{"address", *over_address},
                 {"max_connections_per_address", static_cast<int64_t>(max_per_address_)}});
    } else {
      log_.Warn("connection limit reached: new connections are answered 503",
                {{"max_connections", static_cast<int64_t>(max_connections_)}});
    }
  }
  if (sessions_->refusals >= kMaxRefusals) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (options_.tls) {
    std::make_shared<Refusal<beast::ssl_stream<beast::tcp_stream>>>(
        beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *options_.tls),
        sessions_->refusals)
        ->Start();
  } else {
    std::make_shared<Refusal<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                 sessions_->refusals)
        ->Start();
  }
}

void HttpServer::Serve(const common::Cancel& stop) {
  auto guard = net::make_work_guard(ioc_);
  Accept();
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < std::max(1u, options_.io_threads); ++i) {
    threads.emplace_back([this] { ioc_.run(); });
  }
  while (!stop.WaitFor(std::chrono::hours(1))) {
  }

  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  sessions_->ShutdownAll(false);
  auto deadline = std::chrono::steady_clock::now() +
                  std::max(options_.shutdown_grace - kAbandonReserve, options_.shutdown_grace / 2);
  while (sessions_->Size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sessions_->ShutdownAll(true);
  // Handlers still running (a report waiting for a database another process locked) would
  // hold the destructor, which joins the workers, for as long as they wait: they are told to
  // give up, and requests still queued behind them are dropped.
  if (sessions_->Size() > 0) service_.Abandon();
  lanes_.quick.stop();
  lanes_.may_wait.stop();
  guard.reset();
  ioc_.stop();
  threads.clear();  // joins
}

}  // namespace ambervane::http
