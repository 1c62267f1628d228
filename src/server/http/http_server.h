// The HTTP(S) listener: Beast connections on Asio I/O threads, handlers on bounded worker
// pools (one per lane), so thousands of idle keep-alive connections cost memory, not threads.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/error.h"
#include "common/log.h"
#include "server/http/http.h"
#include "server/http/lanes.h"
#include "server/http/router.h"
#include "server/http/service.h"

namespace ambervane::http {

struct HttpServerOptions {
  std::string host;  // empty: all interfaces
  unsigned short port = 0;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  unsigned io_threads = 2;
  unsigned workers = 16;         // Lane::kQuick
  unsigned waiting_workers = 4;  // Lane::kMayWait
  // Requests of Lane::kMayWait taken in at once, waiting for a worker or running; one more is
  // answered 503 with a Retry-After instead of queueing. 0: DefaultLaneBound(waiting_workers).
  size_t waiting_bound = 0;
  // From the stop signal until Serve returns, running requests included.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  // A request head must be complete this long after the connection was accepted (TLS
  // handshake included) or after its first byte on a kept connection; a client that trickles
  // a head or never sends one cannot hold a connection longer.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A kept connection with no request is closed after this. Agents poll every few minutes on
  // kept connections, well within it.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(20);
  // A request body's first bytes must come within `transfer_grace` of its head, then at least
  // `min_transfer_rate` bytes a second on average, and all of it within `body_timeout` of the
  // head; an answer is written under the same grace and rate, counted from its start. So a
  // request holds its connection for at most head_timeout + body_timeout, plus its handling
  // and its answer's writing at the minimum rate: a body announced and never sent is dropped
  // transfer_grace after the head, one trickled below the rate soon after.
  std::chrono::milliseconds transfer_grace = std::chrono::seconds(10);
  uint64_t min_transfer_rate = 1024;
  std::chrono::milliseconds body_timeout = std::chrono::minutes(5);
  // Open connections; one beyond it is answered 503 and closed. 0: DefaultMaxConnections().
  size_t max_connections = 0;
  // Open connections from one client address (IPv6: one /64); one beyond it is answered 503
  // and closed. 0: ConnectionsPerAddress's default, a quarter of the cap.
  size_t max_connections_per_address = 0;
};

// Open connections the server takes by default: what a quarter of the memory holds at about
// 64 KiB per TLS connection, within the descriptors the process may open (some kept back for
// the database, logs and restic runs).
size_t DefaultMaxConnections(uint64_t memory_bytes, uint64_t descriptor_limit);
// The same for this machine and process. Raises the process's soft descriptor limit to its
// hard limit first, as a server with thousands of agents needs more than the usual 1,024.
size_t DefaultMaxConnections();

class SessionRegistry;

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpService& service, common::Logger& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address; an address in use or a permission problem is returned here.
  common::Status Listen();
  unsigned short Port() const { return port_; }
  // Open connections on which an agent has been answered.
  int64_t AgentConnections() const;
  // Requests of Lane::kMayWait answered 503 because the lane held its bound.
  uint64_t BusyRefusals() const { return lanes_.may_wait_gate.Refusals(); }

  // Serves until `stop` fires, then stops accepting, lets running requests finish within the
  // grace period, closes every connection and returns. Requests still running near its end
  // are abandoned (HttpService::Abandon), so that the destructor, which waits for the
  // workers, follows at once.
  void Serve(const common::Cancel& stop);

 private:
  void Accept();
  // Answers 503; `over_address` tells which cap the connection is over, for the log.
  void Refuse(boost::asio::ip::tcp::socket socket, const std::string* over_address);

  // Constant after construction.
  const HttpServerOptions options_;
  const size_t max_connections_;
  const size_t max_per_address_;
  HttpService& service_;
  common::Logger& log_;

  std::unique_ptr<SessionRegistry> sessions_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Lanes lanes_;
  std::atomic<unsigned short> port_{0};
  // On the acceptor's strand.
  std::chrono::steady_clock::time_point last_full_warning_{};
  std::chrono::steady_clock::time_point last_address_warning_{};
};

}  // namespace ambervane::http
