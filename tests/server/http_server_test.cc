// The listener on its own: body limits, malformed requests, HEAD, keep-alive and shutdown.
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/test_client.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::RawExchange;
using namespace std::chrono_literals;

// Echoes the body length; "/slow" blocks until released; "/small" takes at most 16 bytes.
class FakeService : public HttpService {
 public:
  // The limit is set only for an exact match on the raw path; any other path keeps whatever
  // RouteOptions defaults to.
  RouteOptions Options(std::string_view, std::string_view raw_path) const override {
    RouteOptions o;
    if (raw_path == "/small") o.body_limit = 16;
    return o;
  }
  Response Handle(Request& r) override {
    if (r.path == "/slow") {
      // A promise can be set once and hand out its future once, so each FakeService can serve
      // "/slow" a single time. The 3 s bound lets the handler end even if a test never sets
      // release, and finished turns true either way.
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

class Listener {
 public:
  explicit Listener(FakeService& service, std::chrono::milliseconds grace = 5s)
      : log_(sink_),
        server_({.host = "127.0.0.1", .port = 0, .shutdown_grace = grace}, service, log_) {
    // Listening starts before the thread does, so tests can use port() as soon as the constructor
    // returns. Port 0 lets the system pick a free port.
    EXPECT_TRUE(server_.Listen());
    thread_ = std::thread([this] {
      server_.Serve(stop_);
      // Set only after Serve returns. Stop joins the thread, so served() has its final value once
      // Stop is done.
      served_ = true;
    });
  }
  ~Listener() { Stop(); }
  void Stop() {
    stop_.RequestStop();
    // Stop may run twice, once from a test and again from the destructor; joinable() makes the
    // second join a no-op.
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return server_.Port(); }
  bool served() const { return served_; }

 private:
  // Members are initialised in this order: log_ is built on sink_ and server_ takes log_, so these
  // three must keep their sequence.
  std::ostringstream sink_;
  common::Logger log_;
  HttpServer server_;
  common::Cancel stop_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

TEST(HttpServer, BodyLimitIsInclusive) {
  // Declared before the Listener so that it is destroyed after it: the server thread uses the
  // service until Stop has joined.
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
  // Chunk sizes are hexadecimal, so "11" announces 17 bytes, one over the limit. No Content-Length
  // is sent, so the size only shows as the body is read.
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
  // The last case is valid: HTTP/1.0 does not require a Host header, and the status line repeats
  // the client's version.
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
  std::thread stalled([&] { RawExchange(l.port(), "GET / HTTP/1.1\r\nHost:", 1500); });
  EXPECT_EQ(Fetch(l.port(), {.target = "/still"}).status, 200);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program, and its lambda uses l by reference.
  stalled.join();
}

TEST(HttpServer, HeadKeepsTheLengthAndSendsNoBody) {
  FakeService service;
  Listener l(service);
  std::string reply =
      RawExchange(l.port(), "HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The GET body would be "len=0 path=/x query=" plus a newline, which is 20 + 1 = 21 bytes.
  EXPECT_NE(reply.find("Content-Length: 21"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  FakeService service;
  Listener l(service);
  // Both requests go out together. The first stays open by HTTP/1.1's default, and the second asks
  // for the close that ends the exchange.
  std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply = RawExchange(l.port(), two);
  EXPECT_NE(reply.find("path=/a"), std::string::npos);
  EXPECT_NE(reply.find("path=/b"), std::string::npos);
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsOnlyTheGracePeriod) {
  FakeService service;
  // A grace of 300 ms is far below the 3 s that "/slow" may wait, so Serve has to give up first.
  auto l = std::make_unique<Listener>(service, 300ms);
  unsigned short port = l->port();
  std::thread idle([&] { RawExchange(port, "", 10000); });  // keep-alive connection, no request
  std::thread slow([&] { RawExchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 10000); });
  // Without this wait, Stop could come before the slow request had reached its handler.
  service.started.get_future().wait();
  l->Stop();
  // Serve returned while the slow handler was still running: the grace period, not the
  // handler, decided when the listener gave up.
  EXPECT_TRUE(l->served());
  EXPECT_FALSE(service.finished);
  // Released only after the checks above, as an earlier release would let the handler finish and
  // set the flag they read.
  service.release.set_value();
  idle.join();
  slow.join();
}

}  // namespace
}  // namespace ambervane::server
