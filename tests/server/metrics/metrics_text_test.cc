// The exposition writer: escaping, number forms, family layout and histogram buckets.
#include "server/metrics/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ambervane::metrics {
namespace {

// Both forms escape backslashes and newlines, but a double quote is escaped only in label values,
// which are themselves quoted.
TEST(MetricsTextTest, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"db-01", "db-01", "db-01"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"tab\there{}=,", "tab\there{}=,", "tab\there{}=,"},
      {"", "", ""},
  };
  // The case with a backslash, a quote and a newline shows that each input character is escaped
  // once: three characters become six in a label and five in help, where the quote stays single.
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsTextTest, FormatsValues) {
  // Whole numbers are written without a decimal point or exponent even at 13 digits, while 1e300
  // takes the exponent form.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1718000000, "1718000000"},
      {1099511627776.0, "1099511627776"},
      {0.25, "0.25"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text also covers NaN, which is not equal to itself as a double.
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text) << text;
}

TEST(MetricsTextTest, WritesFamiliesWithHelpTypeAndEscapedLabels) {
  Family status{"ambervane_host_status", "1 for the current word,\nelse 0.", MetricType::kGauge};
  status.Add({{"host", "evil\"host\\\n"}, {"status", "fail"}}, 1);
  status.Add({{"host", "db-01"}, {"status", "proven"}}, 0);
  // A family without samples is left out entirely, including its HELP and TYPE lines.
  Family empty{"ambervane_unused", "never written", MetricType::kCounter};
  Family total{"ambervane_check_results_total", "Results.", MetricType::kCounter};
  // An empty label set gives a bare name with no braces.
  total.Add({}, 7);

  // Families, samples and labels come out in the order they were added, with no sorting: the
  // "evil" host stays ahead of db-01.
  EXPECT_EQ(Expose({status, empty, total}),
            "# HELP ambervane_host_status 1 for the current word,\\nelse 0.\n"
            "# TYPE ambervane_host_status gauge\n"
            "ambervane_host_status{host=\"evil\\\"host\\\\\\n\",status=\"fail\"} 1\n"
            "ambervane_host_status{host=\"db-01\",status=\"proven\"} 0\n"
            "# HELP ambervane_check_results_total Results.\n"
            "# TYPE ambervane_check_results_total counter\n"
            "ambervane_check_results_total 7\n");
}

TEST(MetricsTextTest, HistogramBucketsAreCumulativeAndEndAtInf) {
  Family f{"ambervane_poll_duration_seconds", "Polls.", MetricType::kHistogram};
  // Two bounds need three counts, the last for values above 1. The counts are per bucket and are
  // summed on output: 2, then 2 + 0 = 2, then 2 + 3 = 5 for +Inf, which is also the _count. The
  // sum 7.5 is passed through.
  AddHistogram(f, {{"lane", "a"}}, {0.1, 1}, {2, 0, 3}, 7.5);
  EXPECT_EQ(Expose({f}),
            "# HELP ambervane_poll_duration_seconds Polls.\n"
            "# TYPE ambervane_poll_duration_seconds histogram\n"
            "ambervane_poll_duration_seconds_bucket{lane=\"a\",le=\"0.1\"} 2\n"
            "ambervane_poll_duration_seconds_bucket{lane=\"a\",le=\"1\"} 2\n"
            "ambervane_poll_duration_seconds_bucket{lane=\"a\",le=\"+Inf\"} 5\n"
            "ambervane_poll_duration_seconds_sum{lane=\"a\"} 7.5\n"
            "ambervane_poll_duration_seconds_count{lane=\"a\"} 5\n");
}

}  // namespace
}  // namespace ambervane::metrics
