// The listener on its own: body limits, malformed requests, HEAD, keep-alive, time-outs, the
// connection cap and shutdown.
#include "server/http/http_server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "server/test_client.h"

namespace ambervane::http {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::RawExchange;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

// Echoes the body length; "/slow" blocks until released; "/small" takes at most 16 bytes.
class FakeService : public HttpService {
 public:
  RouteOptions Options(std::string_view, std::string_view raw_path) const override {
    RouteOptions o;
    if (raw_path == "/small") o.body_limit = 16;
    return o;
  }
  Response Handle(Request& r) override {
    if (r.path == "/slow") {
      started.set_value();
      release.get_future().wait_for(3s);
      finished = true;
    }
    return TextReply(http::status::ok, "len=" + std::to_string(r.http.body().size()) +
                                           " path=" + r.path + " query=" + r.query);
  }
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
};

HttpServerOptions OnLoopback(HttpServerOptions o = {}) {
  o.host = "127.0.0.1";
  o.port = 0;
  return o;
}

class Listener {
 public:
  explicit Listener(FakeService& service, HttpServerOptions options = {})
      : log_(sink_), server_(OnLoopback(std::move(options)), service, log_) {
    EXPECT_TRUE(server_.Listen());
    thread_ = std::thread([this] {
      server_.Serve(stop_);
      served_ = true;
    });
  }
  ~Listener() { Stop(); }
  void Stop() {
    stop_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return server_.Port(); }
  bool served() const { return served_; }

 private:
  std::ostringstream sink_;
  common::Logger log_;
  HttpServer server_;
  common::Cancel stop_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// A raw connection whose reads give up after a time-out and tell a close by the server apart
// from that time-out.
class Client {
 public:
  struct Read {
    std::string bytes;
    bool closed_by_server = false;
  };

  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
  }
  // Fails quietly once the server has closed: what it read is the test's evidence.
  void Send(std::string_view bytes) {
    beast::error_code ignored;
    net::write(socket_, net::buffer(bytes), ignored);
  }
  // Everything that arrives until the server closes or `timeout` passes. The time-out only
  // stops the reading; the connection stays open.
  Read ReadUntilClose(std::chrono::milliseconds timeout) {
    Read r;
    std::array<char, 4096> buf;
    net::steady_timer timer(ioc_, timeout);
    timer.async_wait([&](beast::error_code ec) {
      if (!ec) socket_.cancel();
    });
    std::function<void(beast::error_code, size_t)> on_read = [&](beast::error_code ec, size_t n) {
      r.bytes.append(buf.data(), n);
      if (!ec) return socket_.async_read_some(net::buffer(buf), on_read);
      r.closed_by_server = ec != net::error::operation_aborted;
      timer.cancel();
    };
    socket_.async_read_some(net::buffer(buf), on_read);
    ioc_.restart();
    ioc_.run();
    return r;
  }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
};

// Bound on any wait for the server in these tests; the limits under test are far shorter.
constexpr auto kPatience = 5s;

size_t OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

TEST(HttpServer, BodyLimitIsInclusive) {
  FakeService service;
  Listener l(service);
  auto exact =
      Fetch(l.port(), {.method = "POST", .target = "/small", .body = std::string(16, 'x')});
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body(), "len=16 path=/small query=\n");
  auto over = Fetch(l.port(), {.method = "POST", .target = "/small", .body = std::string(17, 'x')});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body(), "bad payload\n");
  // Chunked bodies are counted the same way.
  std::string chunked =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "11\r\n" +
      std::string(17, 'y') + "\r\n0\r\n\r\n";
  EXPECT_NE(RawExchange(l.port(), chunked).find("bad payload"), std::string::npos);
  EXPECT_EQ(Fetch(l.port(), {.target = "/after"}).status, 200);
}

TEST(HttpServer, MalformedRequestsGetTheir4xxAndTheServerGoesOn) {
  FakeService service;
  Listener l(service);
  struct Case {
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /x?q=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200"},
  };
  for (const Case& c : cases) {
    std::string reply = RawExchange(l.port(), c.bytes);
    EXPECT_TRUE(reply.starts_with(c.status_line))
        << c.bytes.substr(0, 40) << " -> " << reply.substr(0, 40);
  }
  // A client that connects and sends half a request does not hold anyone else up.
  Client stalled(l.port());
  stalled.Send("GET / HTTP/1.1\r\nHost:");
  Client other(l.port());
  other.Send("GET /still HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto reply = other.ReadUntilClose(kPatience);
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200")) << reply.bytes;
  EXPECT_NE(reply.bytes.find("path=/still"), std::string::npos) << reply.bytes;
}

TEST(HttpServer, HeadKeepsTheLengthAndSendsNoBody) {
  FakeService service;
  Listener l(service);
  std::string reply =
      RawExchange(l.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("Content-Length: 21"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  FakeService service;
  Listener l(service);
  std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply = RawExchange(l.port(), two);
  EXPECT_NE(reply.find("path=/a"), std::string::npos);
  EXPECT_NE(reply.find("path=/b"), std::string::npos);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsOnlyTheGracePeriod) {
  FakeService service;
  auto l = std::make_unique<Listener>(service, HttpServerOptions{.shutdown_grace = 300ms});
  unsigned short port = l->port();
  Client idle(port);  // accepted before the slow one, which the handler proves arrived
  std::thread slow([&] { RawExchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 10000); });
  service.started.get_future().wait();
  l->Stop();
  // Serve returned while the slow handler was still running: the grace period, not the
  // handler, decided when the listener gave up.
  EXPECT_TRUE(l->served());
  EXPECT_FALSE(service.finished);
  EXPECT_TRUE(idle.ReadUntilClose(kPatience).closed_by_server);
  service.release.set_value();
  slow.join();
}

// What a client sends and when, against the head and idle limits. A step waits `after` (while
// reading), then sends its bytes; the connection is then read until the server closes it.
struct Step {
  std::chrono::milliseconds after;
  std::string bytes;
};
struct TimeoutCase {
  const char* name;
  std::chrono::milliseconds head_timeout;
  std::chrono::milliseconds idle_timeout;
  std::vector<Step> steps;
  std::string answer;  // "" : closed without one
};

std::vector<Step> Trickled(std::string_view start, int bytes, std::chrono::milliseconds every) {
  std::vector<Step> steps{{0ms, std::string(start)}};
  for (int i = 0; i < bytes; ++i) steps.push_back({every, "a"});
  return steps;
}

TEST(HttpServer, SlowHeadsAndIdleConnectionsAreClosedButBodiesAndKeptConnectionsAreNot) {
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const TimeoutCase cases[] = {
      {"no head at all", 300ms, 1h, {}, ""},
      // Every byte comes well within the limit; the head as a whole does not.
      {"head trickled a byte at a time", 300ms, 1h,
       Trickled("GET / HTTP/1.1\r\nX-Slow: ", 60, 50ms), ""},
      {"kept connection left idle", 1h, 300ms, {{0ms, get_a}}, "path=/a"},
      {"body after the head limit",
       300ms,
       1h,
       {{0ms, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab"},
        {700ms, "cd"}},
       "len=4 path=/b"},
      {"next request after the head limit",
       300ms,
       1h,
       {{0ms, get_a}, {700ms, "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}},
       "path=/c"},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    Listener l(service, {.head_timeout = c.head_timeout, .idle_timeout = c.idle_timeout});
    Client client(l.port());
    std::string seen;
    bool closed = false;
    for (const Step& step : c.steps) {
      if (step.after > 0ms) {
        auto r = client.ReadUntilClose(step.after);
        seen += r.bytes;
        if ((closed = r.closed_by_server)) break;
      }
      client.Send(step.bytes);
    }
    if (!closed) {
      auto r = client.ReadUntilClose(kPatience);
      seen += r.bytes;
      closed = r.closed_by_server;
    }
    EXPECT_TRUE(closed);
    if (c.answer.empty()) {
      EXPECT_EQ(seen, "");
    } else {
      EXPECT_TRUE(seen.find("HTTP/1.1 200") != std::string::npos &&
                  seen.find(c.answer) != std::string::npos)
          << seen;
    }
  }
}

TEST(HttpServer, ConnectionsOverTheCapAre503AndTheServerRecovers) {
  FakeService service;
  Listener l(service, {.max_connections = 2});
  const size_t descriptors_before = OpenDescriptors();
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  {
    // Accepted in order: the two held connections fill the cap before the others arrive.
    Client held1(l.port()), held2(l.port());
    std::vector<std::unique_ptr<Client>> over;
    for (int i = 0; i < 20; ++i) {
      over.push_back(std::make_unique<Client>(l.port()));
      over.back()->Send(get);
    }
    for (auto& c : over) {
      auto r = c->ReadUntilClose(kPatience);
      EXPECT_TRUE(r.closed_by_server);
      EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 503")) << r.bytes;
      EXPECT_NE(r.bytes.find("server busy"), std::string::npos) << r.bytes;
    }
  }
  // The held connections are gone; once the server has seen them close it serves again.
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !served && std::chrono::steady_clock::now() < until;) {
    Client c(l.port());
    c.Send(get);
    served = c.ReadUntilClose(kPatience).bytes.starts_with("HTTP/1.1 200");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // Every refused and served connection let go of its descriptor.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       OpenDescriptors() > descriptors_before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(OpenDescriptors(), descriptors_before);
}

}  // namespace
}  // namespace ambervane::http
