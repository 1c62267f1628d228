/*
 * Turns metric families into the text a scraper reads. Expose walks the families in order, writes
 * the HELP and TYPE lines, and hands each sample to WriteSample, which escapes label values and
 * formats the number. AddHistogram runs earlier, while a family is being filled, and expands
 * bucket counts into ordinary samples, so the writer needs no histogram case. Nothing here keeps
 * state between calls.
 */
#include "server/metrics/metrics_text.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace ambervane::metrics {
namespace {

std::string_view TypeWord(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kGauge:
      break;
  }
  return "gauge";
}

void WriteSample(std::string& out, const std::string& name, const Sample& s) {
  out += name;
  out += s.suffix;
  if (!s.labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, value] : s.labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      out += EscapeLabelValue(value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(s.value);
  out += '\n';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, because HELP text, unlike a label value, is not enclosed in
// them.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact in a double; print them as integers.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // The range test precedes this cast because converting a double outside int64_t is undefined.
    // 3.0 prints as "3", while 2.5 and 1e300 go to the general format below.
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void AddHistogram(Family& family, const Labels& labels, const std::vector<double>& bounds,
                  const std::vector<uint64_t>& counts, double sum) {
  // Turns separate counts into running totals: bounds {0.1, 0.5} with counts {2, 1, 4} give 2 for
  // le="0.1", 3 for le="0.5" and 7 for le="+Inf".
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // The loop takes one step past the last bound for "+Inf"; entries absent from a short `counts`
    // add zero.
    cumulative += i < counts.size() ? counts[i] : 0;
    Labels with_le = labels;
    with_le.emplace_back("le", i < bounds.size() ? FormatValue(bounds[i]) : "+Inf");
    family.samples.push_back({"_bucket", std::move(with_le), static_cast<double>(cumulative)});
  }
  family.samples.push_back({"_sum", labels, sum});
  // Reuses the final running total, so the count equals the "+Inf" bucket.
  family.samples.push_back({"_count", labels, static_cast<double>(cumulative)});
}

std::string Expose(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + std::string(TypeWord(f.type)) + "\n";
    for (const Sample& s : f.samples) WriteSample(out, f.name, s);
  }
  return out;
}

}  // namespace ambervane::metrics
