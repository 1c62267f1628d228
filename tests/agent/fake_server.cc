/*
 * Answers HTTP or HTTPS requests on a loopback port through a handler and records what was asked.
 * The constructor binds and listens before it starts the thread that runs serve(), so clients may
 * connect as soon as it returns. serve() runs serveConnection() inline by default, or on a
 * separate thread once KeepAlive() was given a positive count. That count is read when a
 * connection is accepted, so it must be set before the client connects. The waits for a connection
 * or a further request look at stop_ about every 50 ms, which lets the destructor end them.
 */
#include "fake_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace ambervane::agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

FakeServer::FakeServer(Handler handler, std::shared_ptr<asio::ssl::context> tls,
                       unsigned short port)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a server take a fixed port again right after an earlier one left it, even while old
  // connections linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake server: bind");
  }
  // With port 0 the system picked the number, so the bound address is read back for url() and
  // port().
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // The descriptor is closed only after the join, since serve() still polls it until it sees
  // stop_.
  thread_.join();
  close(listen_fd_);
}

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    // A kept connection must not hold up the next one.
    if (keep_alive_ > 0) {
      connection_threads_.emplace_back([this, fd] { serveConnection(fd); });
    } else {
      serveConnection(fd);
    }
  }
  // These threads use the server's members, so they must end before the destructor's join can
  // complete.
  for (std::thread& t : connection_threads_) t.join();
}

void FakeServer::serveConnection(int fd) {
  asio::io_context ioc;
  // The socket owns fd from here and closes it when it goes out of scope.
  tcp::socket sock(ioc, tcp::v4(), fd);
  const int per_connection = std::max(1, keep_alive_.load());
  // Waits for the next request of a kept connection, or for the end of the test.
  auto readable = [&] {
    for (;;) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 50) > 0) return true;
      if (stop_) return false;
    }
  };
  // One request and its answer; false when the connection is over.
  auto exchange = [&](auto& stream, int served) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return false;
    FakeRequest r{std::string(req.method_string()), std::string(req.target()),
                  std::string(req[http::field::authorization]),
                  std::string(req[http::field::content_type]), req.body(),
                  std::string(req[http::field::range]), std::string(req[http::field::if_range])};
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a dropped or slow request counts too. The lock is
      // released first, so a handler may call requests().
      requests_.push_back(r);
    }
    FakeAnswer a = handler_(r);
    if (a.drop) return false;
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.prepare_payload();
    res.keep_alive(keep_alive_ > 0 && req.keep_alive());
    if (a.zeros == 0) {
      http::write(stream, res, ec);
      // With KeepAlive(2), served 0 gives 1 < 2 and waits for more; served 1 gives 2 < 2 and ends
      // the connection.
      return !ec && res.keep_alive() && served + 1 < per_connection && readable();
    }
    // The announced length covers all the zeros even when fewer follow: with `cut`, 4 MiB are
    // announced and 2 MiB sent, in two pieces of 1 MiB.
    res.content_length(a.body.size() + a.zeros);
    http::response_serializer<http::string_body> head(res);
    http::write_header(stream, head, ec);
    asio::write(stream, asio::buffer(a.body), ec);
    const std::string zeros(size_t{1} << 20, '\0');
    for (uint64_t left = a.cut ? a.zeros / 2 : a.zeros; left > 0 && !ec;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      asio::write(stream, asio::buffer(zeros.data(), n), ec);
      left -= n;
    }
    // Held until the client closes its end (readable at its end of stream) or the test ends.
    while (a.stall && !ec && readable()) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    return false;
  };
  if (tls_) {
    asio::ssl::stream<tcp::socket&> stream(sock, *tls_);
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      for (int served = 0; exchange(stream, served); ++served) {
      }
      stream.shutdown(ec);
    }
  } else {
    for (int served = 0; exchange(sock, served); ++served) {
    }
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace ambervane::agent::testing
