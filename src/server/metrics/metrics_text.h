// The Prometheus text exposition format (0.0.4): metric families with their HELP and TYPE
// lines, label values escaped so that no name an agent sends can break the page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambervane::metrics {

enum class MetricType { kGauge, kCounter, kHistogram };

// Label name and value; names are fixed in code, values come from hosts and are escaped.
using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  std::string suffix;  // "" or, for histograms, "_bucket", "_sum", "_count"
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;

  void Add(Labels labels, double value) { samples.push_back({"", std::move(labels), value}); }
};

// One histogram's samples: a cumulative bucket per upper bound plus "+Inf", then sum and count.
// `counts[i]` is the number of observations at or below `bounds[i]` (not yet cumulative);
// `counts` has one more entry than `bounds`, for the observations above the last bound.
void AddHistogram(Family& family, const Labels& labels, const std::vector<double>& bounds,
                  const std::vector<uint64_t>& counts, double sum);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// Integers without exponent or fraction, "+Inf", "-Inf", "NaN", other values round-trip.
std::string FormatValue(double value);

// The families in the given order; a family without samples is left out.
std::string Expose(const std::vector<Family>& families);

// The Content-Type of the format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ambervane::metrics
