// The listener over TLS, with a client that controls how its bytes fall into TLS records and
// TCP segments: requests in one-byte records, several requests in one segment, a client that
// leaves mid-body, and a large answer to a client that reads slowly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/http/http_server.h"
#include "server/http/tls.h"
#include "testutil/temp_dir.h"

namespace ambervane::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

constexpr size_t kBigAnswer = 4 << 20;

// Answers the body's length and the path; "/big" answers kBigAnswer bytes.
class EchoService : public HttpService {
 public:
  RouteOptions Options(std::string_view, std::string_view) const override { return {}; }
  Response Handle(Request& r) override {
    if (r.path == "/big") return TextReply(http::status::ok, std::string(kBigAnswer, 'b'));
    return TextReply(http::status::ok, "len=" + std::to_string(r.http.body().size()) +
                                           " path=" + r.path + " tls=" + (r.tls ? "1" : "0"));
  }
};

class TlsListener {
 public:
  TlsListener() : log_(sink_) {
    auto tls = loadTLS("", "", dir_.path().string());
    EXPECT_TRUE(tls) << tls.error().message();
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.host = "127.0.0.1", .tls = tls->context, .idle_timeout = 1h}, service_,
        log_);
    EXPECT_TRUE(server_->Listen());
    thread_ = std::thread([this] { server_->Serve(stop_); });
  }
  ~TlsListener() {
    stop_.RequestStop();
    thread_.join();
  }
  unsigned short port() const { return server_->Port(); }

 private:
  testing::TempDir dir_;
  std::ostringstream sink_;
  common::Logger log_;
  EchoService service_;
  std::unique_ptr<HttpServer> server_;
  common::Cancel stop_;
  std::thread thread_;
};

// A blocking TLS client over memory BIOs: what it sends goes out exactly as the test groups it.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port, int receive_buffer = 0)
      : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval patience{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    while (SSL_do_handshake(ssl_) != 1) {
      Flush();
      if (SSL_get_error(ssl_, -1) != SSL_ERROR_WANT_READ || !Receive()) {
        ADD_FAILURE() << "handshake failed";
        return;
      }
    }
    Flush();
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Each piece becomes one TLS record; all of them leave in one send.
  void Send(const std::vector<std::string>& records) {
    for (const auto& r : records) {
      size_t n = 0;
      EXPECT_EQ(SSL_write_ex(ssl_, r.data(), r.size(), &n), 1);
    }
    Flush();
  }

  // Decrypted bytes until `want` of them arrived, the server closed, or nothing came for the
  // socket's patience. `pause` after every read plays a slow reader.
  std::string Read(size_t want, std::chrono::milliseconds pause = 0ms) {
    std::string got;
    char buf[16 * 1024];
    while (got.size() < want) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
        got.append(buf, n);
        if (pause > 0ms) std::this_thread::sleep_for(pause);
        continue;
      }
      if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !Receive()) break;
    }
    ERR_clear_error();
    return got;
  }

  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void Flush() {
    char* data = nullptr;
    long n = BIO_get_mem_data(out_, &data);
    if (n > 0) EXPECT_EQ(::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL), n);
    (void)BIO_reset(out_);
  }
  bool Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
};

std::vector<std::string> Bytes(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(TlsStream, RequestsArriveWhateverTheirRecordsAndSegments) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd";
  const std::string get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sends;  // each: the records of one send
    std::vector<std::string> answers;             // in order
  };
  const Case cases[] = {
      {"a record per byte", {Bytes(post)}, {"len=4 path=/p tls=1"}},
      // Two records read ahead together: the second must not wait for more bytes to come.
      {"two requests, two records, one segment", {{post, get}}, {"path=/p", "path=/g"}},
      {"two requests in one record", {{post + get}}, {"path=/p", "path=/g"}},
      {"a request whose head ends in the next send",
       {{"GET /late HTTP/1.1\r\nHost:"}, {" x\r\n\r\n"}},
       {"path=/late"}},
  };
  TlsListener server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(server.port());
    for (const auto& records : c.sends) {
      client.Send(records);
      std::this_thread::sleep_for(20ms);  // lets a split send reach the server apart
    }
    std::string seen;
    for (const auto& answer : c.answers) {
      while (seen.find(answer) == std::string::npos) {
        std::string more = client.Read(1);
        if (more.empty()) break;
        seen += more;
      }
      EXPECT_NE(seen.find(answer), std::string::npos) << seen;
    }
  }
}

TEST(TlsStream, AClientLeavingMidBodyLeavesTheServerServing) {
  TlsListener server;
  {
    TlsClient leaving(server.port());
    leaving.Send({"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten.."});
    leaving.Close();
  }
  TlsClient next(server.port());
  next.Send({"GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_NE(next.Read(200).find("path=/after"), std::string::npos);
}

TEST(TlsStream, ALargeAnswerReachesASlowReaderWhole) {
  TlsListener server;
  TlsClient client(server.port(), 16 * 1024);
  client.Send({"GET /big HTTP/1.1\r\nHost: x\r\n\r\n"});
  std::string got = client.Read(kBigAnswer, 1ms);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  body += 4;
  const std::string expected = std::string(kBigAnswer, 'b') + "\n";
  while (got.size() - body < expected.size()) {
    std::string more = client.Read(expected.size() + body - got.size());
    if (more.empty()) break;
    got += more;
  }
  EXPECT_TRUE(got.substr(body) == expected) << got.size() - body << " bytes of body";
}

}  // namespace
}  // namespace ambervane::http
