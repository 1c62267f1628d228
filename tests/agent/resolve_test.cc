// The host-name lookup of the agent's HTTP client counts against the request's limit: a
// resolver that never answers cannot hold up the agent's loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "common/http_client.h"
#include "fake_server.h"

namespace ambervane::agent {
namespace {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : server_([](const FakeRequest&) { return FakeAnswer{200, R"({"work":false})"}; }) {}
  ~ResolveTest() override { release_.set_value(); }

  // A resolver that answers 127.0.0.1 for "agent-server.test" and hangs for any other name
  // until the test ends.
  common::HttpClientOptions options(std::chrono::milliseconds timeout) {
    common::HttpClientOptions o;
    o.timeout = timeout;
    auto released = release_.get_future().share();
    auto asked = asked_;
    o.resolve = [released, asked](const std::string& host)
        -> common::Result<std::vector<std::string>> {
      {
        std::lock_guard lock(asked->mu);
        asked->hosts.push_back(host);
      }
      if (host == "agent-server.test") return std::vector<std::string>{"127.0.0.1"};
      released.wait();
      return common::Fail("lookup " + host + ": released");
    };
    return o;
  }
  common::HttpRequest request(const std::string& host) {
    common::HttpRequest r;
    r.url = "http://" + host + ":" + std::to_string(server_.port()) + "/api/v1/pending";
    return r;
  }

  // The names the resolver was asked for, in order.
  std::vector<std::string> asked() const {
    std::lock_guard lock(asked_->mu);
    return asked_->hosts;
  }

  struct Asked {
    std::mutex mu;
    std::vector<std::string> hosts;  // guarded by mu
  };
  FakeServer server_;
  std::promise<void> release_;
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

TEST_F(ResolveTest, TheLookupGoesThroughTheResolver) {
  common::HttpClient client(options(std::chrono::seconds(30)));
  auto res = client.Do(common::Cancel(), request("agent-server.test"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(asked(), std::vector<std::string>{"agent-server.test"});
  // A numeric address is not looked up.
  ASSERT_TRUE(client.Do(common::Cancel(), request("127.0.0.1")));
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(ResolveTest, AHungLookupEndsAtTheRequestLimit) {
  common::HttpClient client(options(std::chrono::milliseconds(300)));
  auto res = client.Do(common::Cancel(), request("hangs.test"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "request timed out after 0s");
  EXPECT_EQ(asked(), std::vector<std::string>{"hangs.test"});
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ResolveTest, AHungLookupEndsWhenTheCallerStops) {
  common::HttpClient client(options(std::chrono::seconds(30)));
  common::Cancel stop;
  auto res = std::async(std::launch::async, [&] { return client.Do(stop, request("hangs.test")); });
  while (asked().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.RequestStop();
  auto got = res.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(common::ErrorKind::kCancelled)) << got.error().message();

  // A caller's deadline ends the wait with the caller's reason.
  auto late = client.Do(common::Cancel().WithTimeout(std::chrono::milliseconds(200)),
                        request("hangs.test"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(common::ErrorKind::kDeadline)) << late.error().message();
}

TEST_F(ResolveTest, TheSystemResolverStillAnswers) {
  common::HttpClient client(common::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  auto res = client.Do(common::Cancel(), request("localhost"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace ambervane::agent
