#include "agent/diag/systemd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace ambervane::diag {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ParseSystemdTime, Table) {
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"@1715655601", 1715655601},
      {"  @0 ", 0},
      {"Tue 2024-05-14 03:00:01 UTC", 1715655601},
      {"Tue 2024-05-14 05:00:01 CEST", 1715655601},
      {"Tue 2024-05-14 05:00:01", 1715655601},  // no zone: local time
      {"Wed 2024-01-10 04:00:00 CET", 1704855600},
      {"Tue 2024-05-14 08:30:01 +0530", 1715655601},
      // 02:30 happens twice on 2024-10-27 in Berlin; the abbreviation tells which.
      {"Sun 2024-10-27 02:30:00 CEST", 1729989000},
      {"Sun 2024-10-27 02:30:00 CET", 1729992600},
      {"Tue 2024-05-14 03:00:01.123456 UTC", 1715655601},
      {"", std::nullopt},
      {"n/a", std::nullopt},
      {"0", std::nullopt},
      {"@", std::nullopt},
      {"@12x", std::nullopt},
      {"2024-05-14 03:00:01", std::nullopt},  // no weekday
      {"Xyz 2024-05-14 03:00:01 UTC", std::nullopt},
      {"Tue 2024-02-30 03:00:01 UTC", std::nullopt},  // no such day
      {"Tue 2024-05-14 24:00:01 UTC", std::nullopt},
      {"Tue 2024-05-14 03:00 UTC", std::nullopt},
      {"Tue 2024-05-14 03:00:01 UTC extra", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSystemdTime(c.text), c.want) << c.text;
}

TEST(ParseShowOutput, RewritesTimesAndKeepsTheRest) {
  ScopedTZ tz("UTC");
  auto props = parseShowOutput(
      "LoadState=loaded\n"
      "ExecMainStartTimestamp=Tue 2024-05-14 03:00:01 UTC\n"
      "ExecMainExitTimestamp=n/a\n"
      "NextElapseUSecRealtime=@1715742000\n"
      "  StatusText=a=b  \r\n"
      "garbage without equals\n"
      "InactiveEnterTimestampMonotonic=123\n");
  std::map<std::string, std::string> want = {
      {"LoadState", "loaded"},       {"ExecMainStartTimestamp", "@1715655601"},
      {"ExecMainExitTimestamp", ""}, {"NextElapseUSecRealtime", "@1715742000"},
      {"StatusText", "a=b"},         {"InactiveEnterTimestampMonotonic", "123"},
  };
  EXPECT_EQ(props, want);
}

}  // namespace
}  // namespace ambervane::diag
