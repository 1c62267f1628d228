// A slow link for tests: a TCP relay on 127.0.0.1 to a local port that passes the server's
// bytes to the client at a fixed rate, and can break one connection in the middle of a large
// answer, as a flaky line does. It relays bytes only, so TLS passes through it unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ambervane::testing {

class Throttle {
 public:
  // `rate`: bytes per second from the server to the client. `cut_after`: the first connection
  // that has carried that many bytes from the server is broken there (0: none is).
  Throttle(unsigned short target_port, uint64_t rate, uint64_t cut_after = 0);
  // Stops accepting, breaks the open connections and waits for their threads.
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  unsigned short port() const { return port_; }
  // Bytes passed from the server to clients so far, over all connections.
  uint64_t Relayed() const { return relayed_; }
  // Whether the one cut has happened.
  bool Cut() const { return cut_done_; }

 private:
  void accept();
  void relay(int client, int server);

  const unsigned short target_;
  const uint64_t rate_;
  const uint64_t cut_after_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> relayed_{0};
  std::atomic<bool> cut_done_{false};
  std::mutex mu_;
  std::vector<int> open_fds_;  // guarded by mu_
  std::vector<std::thread> relays_;  // used by the accepting thread, then the destructor
  std::thread acceptor_;
};

}  // namespace ambervane::testing
