/*
 * Pins down how a Duration, a signed 64-bit count of nanoseconds, is written as text and read back
 * from plain text, JSON and YAML. Most tests walk a table of inputs beside the expected nanosecond
 * count, with nullopt in the JSON and YAML tables marking input that must be refused. Parse
 * reports failure through its result, as does FromJson, while the YAML conversion throws. The
 * tests share no state beyond the two limit constants, so they can run in any order.
 */
#include "protocol/duration.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "protocol/json.h"
#include "protocol/yaml.h"

namespace ambervane::protocol {
namespace {

using namespace std::chrono_literals;

// The magnitude of kMin is one more than that of kMax, so it cannot be negated in int64_t; the
// cases ending in 808s and 807s cover both ends.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Below one second a single unit is used, with a fraction if needed. From one second up, the
// smaller units stay even when zero: 900 s gives 15m0s, not 15m.
TEST(DurationTest, WrittenForm) {
  const struct {
    int64_t nanos;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {42, "42ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'500'000, "1.5ms"},
      {500'000'000, "500ms"},
      {1'000'000'000, "1s"},
      {2'500'000'000, "2.5s"},
      {1'000'000'001, "1.000000001s"},
      {90'000'000'000, "1m30s"},
      {900'000'000'000, "15m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'600'500'000'000, "1h0m0.5s"},
      {360'000'000'000'000, "100h0m0s"},
      {-1, "-1ns"},
      {-5'400'000'000'000, "-1h30m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration::FromNanos(c.nanos).String(), c.text) << c.nanos;
  }
}

// Terms add up and a unit may repeat: 1.5m30s is 90 s plus 30 s, or 120'000'000'000 ns. Digits
// finer than a nanosecond are dropped, so 0.0000000001s reads as 0. Only zero may come without a
// unit.
TEST(DurationTest, ParseAccepts) {
  const struct {
    std::string text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h", 3'600'000'000'000},
      {"60m", 3'600'000'000'000},
      {"3600s", 3'600'000'000'000},
      {"1h0m0s", 3'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"90m", 5'400'000'000'000},
      {"1.5m30s", 120'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"-90s", -90'000'000'000},
      {"+5s", 5'000'000'000},
      {"500ms", 500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.5\u00b5s", 1'500},
      {"1.5us", 1'500},
      {"42ns", 42},
      {"0.000000001s", 1},
      {"0.0000000001s", 0},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775807ns", kMax},
  };
  for (const auto& c : cases) {
    auto d = Duration::Parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->Nanos(), c.nanos) << c.text;
  }
}

// A sign is allowed only at the front, and the micro sign U+00B5 is accepted where the Greek
// letter is not. 5124095h is just under 2^64 ns, so it fits an unsigned 64-bit sum yet still has
// to fail against the signed limit.
TEST(DurationTest, ParseRejects) {
  const std::string cases[] = {
      "",
      "-",
      "+",
      "90",
      "3600",
      "1.5",
      "h",
      ".",
      ".s",
      "1x",
      "1H",
      "1hh",
      "1 h",
      " 1h",
      "1h ",
      "--1s",
      "1e3s",
      "null",
      "1h-1m",
      "1\u03bcs",  // Greek mu
      "2562047h47m16.854775808s",
      "9223372036854775808ns",
      "-9223372036854775809ns",
      "99999999999999999999h",
      "5124095h",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(Duration::Parse(text)) << "accepted: \"" << text << "\"";
  }
}

TEST(DurationTest, WrittenFormReadsBack) {
  // 86'399'999'999'999 is one nanosecond short of a day, so it needs hours, minutes, seconds and
  // all nine decimals at once.
  for (int64_t n : {int64_t{0}, int64_t{7}, int64_t{1'234'567}, int64_t{86'399'999'999'999},
                    int64_t{-61'000'000'001}, kMax, kMin}) {
    const Duration d = Duration::FromNanos(n);
    auto back = Duration::Parse(d.String());
    ASSERT_TRUE(back) << d.String();
    EXPECT_EQ(*back, d) << d.String();
  }
}

TEST(DurationTest, ChronoConversion) {
  // Copy-initialization from a chrono literal compiles only while the converting constructor stays
  // implicit.
  const Duration d = 15min;
  EXPECT_EQ(d.Nanos(), 900'000'000'000);
  EXPECT_EQ(d.Chrono(), 15min);
  EXPECT_EQ(d.Seconds(), 900);
  EXPECT_LT(Duration(1s), Duration(1min));
}

// The raw JSON text of the value, and the duration it reads as (nullopt: an error).
TEST(DurationTest, JsonReading) {
  // The bare number 0 is the one non-string accepted; even 0.0 is refused.
  const struct {
    std::string json;
    std::optional<int64_t> nanos;
  } cases[] = {
      {R"("1h0m0s")", 3'600'000'000'000},
      {R"("1h")", 3'600'000'000'000},
      {R"("60m")", 3'600'000'000'000},
      {R"("3600s")", 3'600'000'000'000},
      {R"("0")", 0},
      {"0", 0},
      {"3600", std::nullopt},
      {"1", std::nullopt},
      {"0.0", std::nullopt},
      {"-1", std::nullopt},
      {R"("")", std::nullopt},
      {R"("90")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseFirstValue(c.json);
    // Each case must be well-formed JSON, so that a refusal below comes from FromJson and not from
    // the JSON parser.
    ASSERT_TRUE(v) << c.json;
    Duration d;
    auto status = FromJson(*v, d);
    if (!c.nanos) {
      EXPECT_FALSE(status) << "accepted: " << c.json;
      continue;
    }
    ASSERT_TRUE(status) << c.json << ": " << status.error().message();
    EXPECT_EQ(d.Nanos(), *c.nanos) << c.json;
  }
}

TEST(DurationTest, JsonWriting) {
  EXPECT_EQ(Serialize(ToJson(Duration(1h))), R"("1h0m0s")");
  EXPECT_EQ(Serialize(ToJson(Duration())), R"("0s")");
}

// Unlike JSON, where null is an error, an empty value or ~ reads as zero here.
TEST(DurationTest, YamlReading) {
  const struct {
    std::string yaml;
    std::optional<int64_t> nanos;
  } cases[] = {
      {"d: 1h30m", 5'400'000'000'000},
      {"d: \"15m\"", 900'000'000'000},
      {"d: 1.5h", 5'400'000'000'000},
      {"d: 0", 0},
      {"d:", 0},
      {"d: ~", 0},
      {"d: 90", std::nullopt},
      {"d: 1.5", std::nullopt},
      {"d: soon", std::nullopt},
      {"d: [1h]", std::nullopt},
      {"d: {a: 1h}", std::nullopt},
  };
  for (const auto& c : cases) {
    const YAML::Node node = YAML::Load(c.yaml)["d"];
    if (!c.nanos) {
      EXPECT_THROW(node.as<Duration>(), YAML::Exception) << c.yaml;
      continue;
    }
    Duration d;
    ASSERT_NO_THROW(d = node.as<Duration>()) << c.yaml;
    EXPECT_EQ(d.Nanos(), *c.nanos) << c.yaml;
  }
}

TEST(DurationTest, YamlWriting) {
  YAML::Node node;
  node["d"] = Duration(90s);
  EXPECT_EQ(YAML::Dump(node), "d: 1m30s");
}

}  // namespace
}  // namespace ambervane::protocol
