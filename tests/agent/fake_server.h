// A small HTTP(S) server on 127.0.0.1 that stands in for the agent's server in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace ambervane::agent::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::string range;     // the Range header
  std::string if_range;  // the If-Range header
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  // Zero bytes sent after `body`, written in pieces and never held (large downloads).
  uint64_t zeros = 0;
  // The connection breaks after half of `zeros`, the answer's length still announced in full.
  bool cut = false;
  // With `cut`: instead of breaking, the connection stays open and silent until the client
  // gives up on it.
  bool stall = false;
  // No answer at all: the connection closes as soon as the request is read.
  bool drop = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves one connection at a time on its own thread; every request goes to the handler.
class FakeServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;
  // `tls`: serve HTTPS with that context. `port` 0 lets the system choose.
  FakeServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
             unsigned short port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;
  unsigned short port() const { return port_; }
  std::vector<FakeRequest> requests() const;
  // Keeps each connection open for up to `requests` requests (0: one request, then close, as
  // by default). After the last one it closes the connection without saying so beforehand,
  // as a server does whose idle limit ran out.
  void KeepAlive(int requests) { keep_alive_ = requests; }
  int connections() const { return connections_; }

 private:
  void serve();
  void serveConnection(int fd);

  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> keep_alive_{0};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::vector<std::thread> connection_threads_;  // of kept connections; used by thread_ only
  std::thread thread_;
};

}  // namespace ambervane::agent::testing
