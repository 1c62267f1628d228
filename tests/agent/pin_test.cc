// The agent's HTTP client against a loopback HTTPS server with a self-signed certificate.
#include "agent/pin.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <thread>

#include "agent_testutil.h"
#include "fake_server.h"
#include "server/http/tls.h"

namespace ambervane::agent {
namespace {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tls = http::loadTLS("", "", dir_.path().string());
    ASSERT_TRUE(tls) << tls.error().message();
    pin_ = tls->pin;
    // AcceptedForms cuts this prefix off by its length of 8 characters, so its presence is a
    // precondition.
    ASSERT_TRUE(pin_.starts_with("sha256//"));
    server_ = std::make_unique<FakeServer>(
        [](const FakeRequest&) {
          return FakeAnswer{200, R"({"work":true})"};
        },
        tls->context);
  }

  // Makes a new client for each call, so no kept connection or TLS session from an earlier pin can
  // decide the outcome.
  common::Result<common::HttpResponse> get(std::string_view pin) {
    common::HttpRequest req;
    req.url = server_->url() + "/api/v1/pending";
    return newHTTPClient(pin)->Do(common::Cancel(), req);
  }

  testing::TempDir dir_;
  std::string pin_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(PinTest, AcceptedForms) {
  const std::string bare = pin_.substr(8);
  for (const std::string& pin : {pin_, bare, "  " + pin_ + "\n", " " + bare + " "}) {
    auto res = get(pin);
    ASSERT_TRUE(res) << "pin [" << pin << "]: " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"work":true})");
  }
}

TEST_F(PinTest, Refused) {
  std::string other_case = pin_;
  // pin_ starts with sha256//, so the first lowercase letter is the prefix's own s: the result
  // starts with Sha256// and the part after the prefix is unchanged.
  for (char& c : other_case) {
    if (std::islower(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
  }
  // 43 characters and one = have the length of a base64 SHA-256 digest (32 bytes), so this pin is
  // well formed and only its value is wrong.
  const std::string wrong = "sha256//" + std::string(43, 'A') + "=";
  for (const std::string& pin : {other_case, wrong}) {
    auto res = get(pin);
    ASSERT_FALSE(res) << pin;
    EXPECT_EQ(res.error().message(), kPinMismatch) << pin;
  }
  // The refusal happens before any request is written.
  EXPECT_TRUE(server_->requests().empty());
}

// An empty pin must not mean that any certificate will do: the client falls back to checking the
// chain.
TEST_F(PinTest, WithoutPinTheChainIsVerified) {
  auto res = get("");
  EXPECT_FALSE(res) << "a self-signed certificate must not pass ordinary verification";
}

// Without KeepAlive() the server closes after each answer, so every Do() connects anew. The
// session can carry over only because one client makes all three requests.
TEST_F(PinTest, ReconnectsResumeTheSession) {
  auto client = newHTTPClient(pin_);
  common::HttpRequest req;
  req.url = server_->url() + "/api/v1/pending";
  auto first = client->Do(common::Cancel(), req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->resumed);
  for (int i = 0; i < 2; ++i) {
    auto again = client->Do(common::Cancel(), req);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->resumed) << "request " << i + 2;
  }
}

// Polls (GET) travel on one kept connection; a report (POST) opens and closes its own.
TEST_F(PinTest, GetsShareAKeptConnectionAndPostsDoNot) {
  // The limit is above the five requests sent, so it ends no connection in this test.
  server_->KeepAlive(100);
  auto client = newHTTPClient(pin_);
  common::HttpRequest poll;
  poll.url = server_->url() + "/api/v1/pending";
  common::HttpRequest report = poll;
  report.method = "POST";
  report.body = "{}";
  struct Step {
    const common::HttpRequest* req;
    bool reused;
    int connections;
  };
  // The last poll is the telling step: it is reused with the count still at 2, so it went over the
  // first connection, which the POST left open.
  const Step steps[] = {
      {&poll, false, 1}, {&poll, true, 1}, {&poll, true, 1}, {&report, false, 2}, {&poll, true, 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto res = client->Do(common::Cancel(), *steps[i].req);
    ASSERT_TRUE(res) << "request " << i + 1 << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->reused, steps[i].reused) << "request " << i + 1;
    EXPECT_EQ(server_->connections(), steps[i].connections) << "request " << i + 1;
  }
  EXPECT_EQ(server_->requests().size(), std::size(steps));
}

// The server closed the kept connection while it was idle (its limit, a restart): the poll
// goes out once more on a new connection, and the server sees it once.
TEST_F(PinTest, AKeptConnectionTheServerClosedIsReplaced) {
  server_->KeepAlive(2);
  auto client = newHTTPClient(pin_);
  common::HttpRequest poll;
  poll.url = server_->url() + "/api/v1/pending";
  // The first poll opens a connection, the second uses up its limit of 2, and the third finds it
  // closed and opens another: reused only at i == 1, two connections, three requests.
  for (int i = 0; i < 3; ++i) {
    auto res = client->Do(common::Cancel(), poll);
    ASSERT_TRUE(res) << "request " << i + 1 << ": " << res.error().message();
    EXPECT_EQ(res->body, R"({"work":true})");
    EXPECT_EQ(res->reused, i == 1) << "request " << i + 1;
  }
  EXPECT_EQ(server_->connections(), 2);
  EXPECT_EQ(server_->requests().size(), 3u);
}

// A download on the kept connection that breaks after its head is an error, not sent again:
// the sink already holds part of the body.
TEST(HttpClient, AnAnswerCutOnAKeptConnectionIsNotAskedAgain) {
  FakeServer server([](const FakeRequest& r) {
    if (r.target == "/download") return FakeAnswer{200, "", 4 << 20, true};
    return FakeAnswer{200, "{}"};
  });
  server.KeepAlive(10);
  common::HttpClient client({});
  common::HttpRequest first;
  first.url = server.url() + "/api/v1/pending";
  // Leaves a kept connection behind for the download to travel on.
  ASSERT_TRUE(client.Do(common::Cancel(), first));
  common::HttpRequest download;
  download.url = server.url() + "/download";
  size_t sunk = 0;
  download.body_sink = [&](std::string_view piece) {
    sunk += piece.size();
    return common::Status{};
  };
  auto res = client.Do(common::Cancel(), download);
  // Either outcome will do: a failed result, or one marked truncated.
  if (res) {
    EXPECT_TRUE(res->truncated) << "a cut answer must not pass for a whole one";
  }
  // The server sends 2 MiB of the 4 MiB it announces, so more than that in the sink would mean a
  // second attempt.
  EXPECT_LE(sunk, size_t{2} << 20) << "the body was not asked for twice";
  EXPECT_EQ(server.requests().size(), 2u);
}

// The server was replaced by one with another key at the same address: the session kept from
// the first cannot be resumed there, and the full handshake that follows meets the pin.
TEST_F(PinTest, AResumedSessionIsNotAcceptedFromAServerWithAnotherCertificate) {
  auto client = newHTTPClient(pin_);
  common::HttpRequest req;
  req.url = server_->url() + "/api/v1/pending";
  ASSERT_TRUE(client->Do(common::Cancel(), req));
  // The port is read before reset() destroys the server. The destructor waits for the serving
  // thread and closes the listening socket, which frees the port for the next server.
  const unsigned short port = server_->port();
  server_.reset();

  testing::TempDir other_dir;
  auto other = http::loadTLS("", "", other_dir.path().string());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_NE(other->pin, pin_);
  FakeServer impostor(
      [](const FakeRequest&) {
        return FakeAnswer{200, "{}"};
      },
      other->context, port);
  // Tried twice, so that a session left behind by the first refused handshake would show in the
  // second.
  for (int i = 0; i < 2; ++i) {
    auto res = client->Do(common::Cancel(), req);
    ASSERT_FALSE(res) << "request " << i + 1 << " was answered";
    EXPECT_EQ(res.error().message(), kPinMismatch);
  }
  EXPECT_TRUE(impostor.requests().empty());
}

// A 404 is still a result, not an error. Of the 5000 bytes sent, max_body keeps 1024 and truncated
// is set; the target arrives with its query.
TEST(HttpClient, PlainHttpAndTruncatedAnswer) {
  FakeServer server([](const FakeRequest& r) { return FakeAnswer{404, std::string(5000, 'z')}; });
  common::HttpClient client({});
  common::HttpRequest req;
  req.url = server.url() + "/x?y=1";
  req.max_body = 1024;
  auto res = client.Do(common::Cancel(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_line, "404 Not Found");
  EXPECT_EQ(res->body.size(), 1024u);
  EXPECT_TRUE(res->truncated);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/x?y=1");
}

TEST(HttpClient, StopsWhenCancelled) {
  FakeServer server([](const FakeRequest&) {
    // Far longer than the 100 ms after which each request below is given up, so neither should
    // have an answer by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FakeAnswer{200, "{}"};
  });
  common::HttpClient client({});
  common::HttpRequest req;
  req.url = server.url() + "/slow";
  common::Cancel stopped;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopped.RequestStop();
  });
  auto res = client.Do(stopped, req);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(common::ErrorKind::kCancelled)) << res.error().message();

  // The server may still be in the first handler's sleep, and the time spent waiting for it counts
  // against this deadline too.
  auto late = client.Do(common::Cancel().WithTimeout(std::chrono::milliseconds(100)), req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(common::ErrorKind::kDeadline)) << late.error().message();
}

TEST(HttpClient, Refusals) {
  common::HttpClient client({});
  // An unsupported scheme, a string that is no URL, and a port where no server is expected to
  // listen: each must come back as a failed result.
  const std::string urls[] = {"ftp://127.0.0.1/", "not a url", "http://127.0.0.1:1/"};
  for (const std::string& url : urls) {
    common::HttpRequest req;
    req.url = url;
    EXPECT_FALSE(client.Do(common::Cancel(), req)) << url;
  }
}

}  // namespace
}  // namespace ambervane::agent
