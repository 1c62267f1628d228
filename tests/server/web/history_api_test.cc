// A host's daily history through the real server: the JSON series, and the calendar on the
// detail page and in the report, over check-ins stored a day ago.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

// Each test starts with one host, db-01, whose single repository has two check-ins stored on the
// previous day. `day` holds that date as the server should print it.
class HistoryApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto token = f.store().EnrollHost("db-01");
    ASSERT_TRUE(token);
    // SaveCheckIn() takes the host's numeric id, which is found by looking up the token that
    // enrolment returned.
    const int64_t host = *f.store().AuthToken(*token);
    const common::Time yesterday = common::Time::Now().Add(std::chrono::hours(-24));
    // Days are counted with the local UTC offset, so a check-in near midnight belongs to the local
    // date and not the UTC one.
    day = store::DayText(store::DayNumber(yesterday, yesterday.Local().Offset()));
    // A failed restore test and a later pass on one day: the day is failed.
    for (const char* status : {"fail", "ok"}) {
      auto saved = f.store().SaveCheckIn(
          host, {.SentAt = yesterday,
                 .Repos = {{.Name = "main",
                            .SizeBytes = 4096,
                            .Results = {{.Kind = "restore_test", .Status = status}}}}});
      ASSERT_TRUE(saved) << saved.error().message();
    }
  }

  ServerFixture f;
  std::string day;
};

TEST_F(HistoryApi, AnswersTheDailySeries) {
  Reply r = Fetch(f.port(), {.target = "/api/v1/host/db-01/history?days=30"});
  ASSERT_EQ(r.status, 200) << r.body();
  const auto json = boost::json::parse(r.body());
  EXPECT_EQ(json.at("host").as_string(), "db-01");
  const common::Time now = common::Time::Now().Local();
  // Uses the same local day count as SetUp(), so the expected range and the stored day follow one
  // calendar.
  const int64_t today = store::DayNumber(now, now.Offset());
  EXPECT_EQ(json.at("to").as_string(), store::DayText(today));
  // Both ends are included: days=30 means today and the 29 days before it.
  EXPECT_EQ(json.at("from").as_string(), store::DayText(today - 29));
  const auto& repos = json.at("repositories").as_array();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos.at(0).at("name").as_string(), "main");
  const auto& days = repos.at(0).at("days").as_array();
  // Just the day with check-ins is listed; the other 29 days of the range have no entry.
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.at(0).at("day").as_string(), day);
  // The later pass does not hide the failure: two runs, one passed, and the verdict stays "fail".
  EXPECT_EQ(days.at(0).at("verdict").as_string(), "fail");
  EXPECT_EQ(days.at(0).at("restore").at("runs").as_int64(), 2);
  EXPECT_EQ(days.at(0).at("restore").at("passed").as_int64(), 1);
  // Both check-ins reported 4096 bytes, and the day's size is 4096, not their sum of 8192.
  EXPECT_EQ(days.at(0).at("size_bytes").as_int64(), 4096);

  // Values on either side of the accepted range are refused and not clamped, and "7d" is not read
  // as 7. An unknown host is 404 even without a days parameter.
  const struct {
    std::string target;
    int status;
  } refused[] = {{"/api/v1/host/db-01/history?days=0", 400},
                 {"/api/v1/host/db-01/history?days=401", 400},
                 {"/api/v1/host/db-01/history?days=7d", 400},
                 {"/api/v1/host/nobody/history", 404}};
  for (const auto& c : refused) {
    EXPECT_EQ(Fetch(f.port(), {.target = c.target}).status, c.status) << c.target;
  }
}

TEST_F(HistoryApi, TheDetailPageAndTheReportDrawTheDay) {
  // The counts come from the two results stored in SetUp(), one "fail" and one "ok", hence 1 of 2.
  const std::string title = day + ": failed — restore tests 1 of 2 passed";
  Reply detail = Fetch(f.port(), {.target = "/host/db-01"});
  ASSERT_EQ(detail.status, 200);
  EXPECT_NE(detail.body().find("<title>" + title + "</title>"), std::string::npos);
  EXPECT_NE(detail.body().find("class=\"trend\""), std::string::npos);
  Reply report = Fetch(f.port(), {.target = "/report?days=30"});
  ASSERT_EQ(report.status, 200);
  // The report sums up the same day in words: one failed day, with its date.
  EXPECT_NE(report.body().find("1 failed (" + day + ")"), std::string::npos);
  EXPECT_NE(report.body().find("class=\"cal\""), std::string::npos);
}

}  // namespace
}  // namespace ambervane::web
