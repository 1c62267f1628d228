// The bound of the lane whose requests may wait long: the wait it advises, its count of recent
// events, and the listener answering 503 with Retry-After past it while other lanes go on.
#include "server/http/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "server/http/http_server.h"
#include "server/test_client.h"

namespace ambervane::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const SteadyTime kStart = SteadyTime() + std::chrono::hours(1000);

TEST(RetryAfter, DrainsWhatTheLaneHoldsAndWhomItTurnedAway) {
  const RetryLimits limits{.floor = 2s, .ceiling = 60s};
  struct Case {
    size_t bound;
    uint64_t refused;
    double rate;
    seconds want;
  } cases[] = {
      {8, 0, 4, 2s},        // 8 at 4/s
      {8, 12, 4, 5s},       // 20 at 4/s
      {8, 13, 4, 6s},       // 21 at 4/s: rounded up, never back before the drain
      {8, 0, 50, 2s},       // under the floor
      {8, 1000, 10, 60s},   // over the ceiling
      {8, 0, 0, 60s},       // nothing finished lately: the ceiling
      {8, 0, 1e-9, 60s},    // a trickle: the ceiling, not an overflow
      {1, 0, 0.1, 10s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryAfter(c.bound, c.refused, c.rate, limits), c.want)
        << "bound " << c.bound << ", refused " << c.refused << ", rate " << c.rate;
  }
}

TEST(RecentCount, CountsTheLastTenSecondsOnly) {
  RecentCount count;
  for (int i = 0; i < 3; ++i) count.Add(kStart);
  count.Add(kStart + 4s);
  count.Add(kStart + 9s + 900ms);
  struct Case {
    std::chrono::milliseconds at;
    uint64_t want;
  } cases[] = {{0ms, 3}, {5s, 4}, {9s + 950ms, 5}, {10s, 2}, {14s, 1}, {18s + 950ms, 1}, {19s, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(count.Sum(kStart + c.at), c.want) << c.at.count() << " ms after the first";
  }
  // A slot reused after its second has passed starts from zero.
  count.Add(kStart + 10s);
  EXPECT_EQ(count.Sum(kStart + 10s), 3u);
  EXPECT_DOUBLE_EQ(count.PerSecond(kStart + 10s), 0.3);
}

TEST(LaneGate, TakesInUpToItsBoundAndAdvisesFromTheRateOfFinishing) {
  LaneGate gate(2, {.floor = 1s, .ceiling = 30s});
  EXPECT_TRUE(gate.Enter(kStart).admitted);
  EXPECT_TRUE(gate.Enter(kStart).admitted);
  // Nothing finished yet: stay away for the ceiling. Only the first refusal of a minute warns.
  LaneGate::Verdict first = gate.Enter(kStart);
  EXPECT_FALSE(first.admitted);
  EXPECT_EQ(first.retry_after, 30s);
  EXPECT_TRUE(first.warn);
  EXPECT_FALSE(gate.Enter(kStart + 1s).warn);
  EXPECT_EQ(gate.Held(), 2u);

  // One finishes: its place is free again, and the advice follows the rate of finishing.
  for (int i = 0; i < 20; ++i) {
    gate.Leave(kStart + 2s);
    EXPECT_TRUE(gate.Enter(kStart + 2s).admitted);
  }
  LaneGate::Verdict later = gate.Enter(kStart + 3s);
  EXPECT_FALSE(later.admitted);
  // 20 finished in the window (2 a second); the bound and 2 refused: 4 to drain, 2 s.
  EXPECT_EQ(later.retry_after, 2s);
  EXPECT_FALSE(later.warn);
  EXPECT_TRUE(gate.Enter(kStart + 61s).warn);
  EXPECT_EQ(gate.Refusals(), 4u);
}

// "/wait" runs on the lane that may wait and blocks until released; everything else is quick.
class BlockingService : public HttpService {
 public:
  RouteOptions Options(std::string_view, std::string_view raw_path) const override {
    RouteOptions o;
    if (raw_path == "/wait") o.lane = Lane::kMayWait;
    return o;
  }
  Response Handle(Request& r) override {
    if (r.path == "/wait") {
      ++running;
      release_.wait_for(10s);
    }
    return TextReply(status::ok, "done " + r.path);
  }
  void Release() { opened_.set_value(); }
  std::atomic<int> running{0};

 private:
  std::promise<void> opened_;
  std::shared_future<void> release_ = opened_.get_future().share();
};

TEST(HttpServer, AFullWaitingLaneAnswers503WithRetryAfterAndTakesRequestsAgainOnceFree) {
  BlockingService service;
  std::ostringstream sink;
  common::Logger log(sink);
  HttpServer server({.host = "127.0.0.1", .waiting_workers = 1, .waiting_bound = 2}, service,
                    log);
  ASSERT_TRUE(server.Listen());
  common::Cancel stop;
  std::thread serving([&] { server.Serve(stop); });
  const unsigned short port = server.Port();
  auto post = [port] {
    return std::async(std::launch::async, [port] {
      return testing::Fetch(port, {.method = "POST", .target = "/wait", .body = "{}"});
    });
  };
  auto ready = [](std::future<testing::Reply>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  };

  // One runs on the lane's only worker; of two more, one waits for it and one is refused.
  auto first = post();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       service.running == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service.running, 1);
  std::vector<std::future<testing::Reply>> more;
  more.push_back(post());
  more.push_back(post());
  std::optional<testing::Reply> refused;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !refused && std::chrono::steady_clock::now() < until;) {
    for (auto& f : more) {
      if (f.valid() && ready(f)) refused = f.get();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body(), "server busy\n");
  // Nothing has finished on the lane yet: the advice is the longest.
  EXPECT_EQ(refused->header(field::retry_after), std::to_string(RetryLimits{}.ceiling.count()));
  EXPECT_EQ(server.BusyRefusals(), 1u);
  // The quick lane goes on meanwhile.
  EXPECT_EQ(testing::Fetch(port, {.target = "/poll"}).status, 200);

  service.Release();
  EXPECT_EQ(first.get().status, 200);
  for (auto& f : more) {
    if (f.valid()) {
      EXPECT_EQ(f.get().status, 200);
    }
  }
  EXPECT_EQ(service.running, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::Fetch(port, {.method = "POST", .target = "/wait"}).status, 200);
  }
  EXPECT_EQ(server.BusyRefusals(), 1u);
  stop.RequestStop();
  serving.join();
}

}  // namespace
}  // namespace ambervane::http
