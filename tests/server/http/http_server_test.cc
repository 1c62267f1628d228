// The listener on its own: body limits, malformed requests, HEAD, keep-alive, time-outs, the
// connection cap and its share per address, hostile clients and shutdown.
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

#include "server/http/client_limits.h"
#include "server/test_client.h"

namespace ambervane::http {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::RawExchange;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;

// Echoes the body length; "/slow" blocks until released; "/small" takes at most 16 bytes;
// "/big" answers kBigAnswer bytes.
constexpr size_t kBigAnswer = 16 << 20;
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
    if (r.path == "/big") return TextReply(http::status::ok, std::string(kBigAnswer, 'b'));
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

  // `from`: the loopback address the connection comes from, so that tests can play several
  // clients. `receive_buffer`: a small one keeps the kernel from reading ahead for a client
  // that does not read.
  explicit Client(unsigned short port, const char* from = "127.0.0.1", int receive_buffer = 0)
      : socket_(ioc_) {
    socket_.open(net::ip::tcp::v4());
    if (receive_buffer > 0)
      socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket_.bind({net::ip::make_address(from), 0});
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

// `start`, then `pieces` pieces of `size` bytes, one every `every`.
std::vector<Step> Paced(std::string_view start, int pieces, size_t size,
                        std::chrono::milliseconds every) {
  std::vector<Step> steps{{0ms, std::string(start)}};
  for (int i = 0; i < pieces; ++i) steps.push_back({every, std::string(size, 'a')});
  return steps;
}

std::vector<Step> Trickled(std::string_view start, int bytes, std::chrono::milliseconds every) {
  return Paced(start, bytes, 1, every);
}

struct Outcome {
  std::string seen;  // all the client read
  bool closed = false;
};

// Plays the steps, then reads until the server closes (or kPatience passes).
Outcome Play(Client& client, const std::vector<Step>& steps) {
  Outcome o;
  for (const Step& step : steps) {
    if (step.after > 0ms) {
      auto r = client.ReadUntilClose(step.after);
      o.seen += r.bytes;
      if ((o.closed = r.closed_by_server)) return o;
    }
    client.Send(step.bytes);
  }
  auto r = client.ReadUntilClose(kPatience);
  o.seen += r.bytes;
  o.closed = r.closed_by_server;
  return o;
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
    auto [seen, closed] = Play(client, c.steps);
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

// Clients that hold a connection with a body they never finish, or frame a request so that a
// proxy in front could read it otherwise, each from an address of its own and all at once;
// meanwhile a plain request is answered.
TEST(HttpServer, HostileClientsAreDroppedWhileAWellBehavedOneIsServed) {
  struct ClientCase {
    const char* name;
    std::vector<Step> steps;
    std::string status_line;  // "": closed without an answer
    std::string body = "";
  };
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string post4000 = post + "Content-Length: 4000\r\n\r\n";
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const ClientCase cases[] = {
      {"body announced and never sent", {{0ms, post4000}}, ""},
      {"body trickled below the minimum rate", Trickled(post4000, 100, 50ms), ""},
      {"body at the minimum rate beyond the grace",
       Paced(post + "Content-Length: 1000\r\n\r\n", 10, 100, 50ms), "HTTP/1.1 200", "len=1000"},
      {"body at the minimum rate beyond the cap",
       Paced(post + "Content-Length: 5000\r\n\r\n", 50, 100, 50ms), ""},
      {"coding gzip", {{0ms, post + "Transfer-Encoding: gzip\r\n\r\nhello"}}, "HTTP/1.1 400"},
      {"coding identity",
       {{0ms, post + "Transfer-Encoding: identity\r\n\r\nhello"}},
       "HTTP/1.1 400"},
      {"codings gzip then chunked",
       {{0ms, post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello}},
       "HTTP/1.1 400"},
      {"two Transfer-Encoding fields",
       {{0ms, post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunked_hello}},
       "HTTP/1.1 400"},
      {"chunked beside a length",
       {{0ms, post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked_hello}},
       "HTTP/1.1 400"},
      {"two Host fields",
       {{0ms, "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n"}},
       "HTTP/1.1 400"},
      {"chunked in capitals",
       {{0ms, post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked_hello}},
       "HTTP/1.1 200",
       "len=5"},
  };
  FakeService service;
  Listener l(service, {.transfer_grace = 300ms, .min_transfer_rate = 1000, .body_timeout = 1500ms});
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      Client client(l.port(), ("127.0.0." + std::to_string(10 + i)).c_str());
      outcomes[i] = Play(client, cases[i].steps);
    });
  }
  auto well = Fetch(l.port(), {.target = "/well"});
  EXPECT_EQ(well.status, 200);
  EXPECT_EQ(well.body(), "len=0 path=/well query=\n");
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ClientCase& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(o.closed);
    if (c.status_line.empty()) {
      EXPECT_EQ(o.seen, "");
    } else {
      EXPECT_TRUE(o.seen.starts_with(c.status_line)) << o.seen;
      EXPECT_NE(o.seen.find(c.body), std::string::npos) << o.seen;
    }
  }
}

// One address that opens connection after connection gets its share of the cap; others still
// get in.
TEST(HttpServer, OneAddressCannotTakeEveryConnection) {
  FakeService service;
  Listener l(service, {.transfer_grace = 1s, .max_connections = 8});
  const std::string stalled = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n";
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<Client>(l.port(), "127.0.0.2"));
    flood.back()->Send(stalled);
  }
  for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
    Client other(l.port(), from);
    other.Send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto r = other.ReadUntilClose(kPatience);
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200")) << from << ": " << r.bytes;
  }
  size_t dropped = 0, refused = 0;
  for (auto& c : flood) {
    auto r = c->ReadUntilClose(kPatience);
    EXPECT_TRUE(r.closed_by_server);
    if (r.bytes.empty()) {
      ++dropped;  // held until its body's grace ran out
    } else {
      EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 503")) << r.bytes;
      ++refused;
    }
  }
  EXPECT_EQ(dropped, ConnectionsPerAddress(8, 0));
  EXPECT_EQ(refused, flood.size() - dropped);
}

// A client that asks for a large answer and does not read it cannot hold the connection: the
// answer must move at the minimum rate too.
TEST(HttpServer, AnAnswerThatIsNotReadIsCutOff) {
  FakeService service;
  Listener l(service, {.transfer_grace = 300ms, .min_transfer_rate = 50 << 20});
  Client client(l.port(), "127.0.0.1", 64 * 1024);
  client.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);  // reads nothing meanwhile
  auto r = client.ReadUntilClose(kPatience);
  EXPECT_TRUE(r.closed_by_server);
  EXPECT_LT(r.bytes.size(), kBigAnswer);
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
