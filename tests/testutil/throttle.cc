#include "testutil/throttle.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ambervane::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits until `fd` has something to read; false once `stop` is set.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// Copies `from` to `to` until either end closes; then lets `to` see the end.
void copy(int from, int to, const std::atomic<bool>& stop) {
  char buf[16384];
  while (readable(from, stop)) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0 || !writeAll(to, buf, static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

Throttle::Throttle(unsigned short target_port, uint64_t rate, uint64_t cut_after)
    : target_(target_port), rate_(rate), cut_after_(cut_after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("throttle: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

Throttle::~Throttle() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : relays_) t.join();
  ::close(listen_fd_);
}

void Throttle::accept() {
  while (readable(listen_fd_, stop_)) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(client);
      open_fds_.push_back(server);
    }
    relays_.emplace_back([this, client, server] { relay(client, server); });
  }
}

void Throttle::relay(int client, int server) {
  std::thread up([&] { copy(client, server, stop_); });
  // Down: in pieces of a twentieth of a second's worth, each sent when the rate allows.
  std::vector<char> buf(std::max<uint64_t>(1024, rate_ / 20));
  const Clock::time_point start = Clock::now();
  uint64_t sent = 0;
  while (readable(server, stop_)) {
    size_t want = buf.size();
    const bool may_cut = cut_after_ > 0 && !cut_done_;
    if (may_cut) want = static_cast<size_t>(std::min<uint64_t>(want, cut_after_ - sent));
    ssize_t n = ::recv(server, buf.data(), want, 0);
    if (n <= 0 || !writeAll(client, buf.data(), static_cast<size_t>(n))) break;
    sent += static_cast<uint64_t>(n);
    relayed_ += static_cast<uint64_t>(n);
    if (may_cut && sent >= cut_after_ && !cut_done_.exchange(true)) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      break;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1'000'000 / rate_));
  }
  ::shutdown(client, SHUT_WR);
  up.join();
  std::lock_guard lock(mu_);
  std::erase(open_fds_, client);
  std::erase(open_fds_, server);
  ::close(client);
  ::close(server);
}

}  // namespace ambervane::testing
