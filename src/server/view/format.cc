/*
 * Turns ages, sizes and status words into the short forms the dashboard shares. The functions are
 * pure and keep no state; status and scheme tests run from first match to last, so their order
 * decides the result.
 */
#include "server/view/format.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>

namespace ambervane::view {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Each unit runs on past its first whole step: 90 gives "1m", 5400 gives "1h" and 172800 gives
// "2d".
std::string humanAge(int64_t s) {
  if (s < 90) return fmt::format("{}s", s);
  if (s < 5400) return fmt::format("{}m", s / 60);
  if (s >= 172800) return fmt::format("{}d", s / 86400);
  return fmt::format("{}h", s / 3600);
}

// Rounding happens within the chosen unit, so 100 bytes print "0 KB" and 1048575 bytes print "1024
// KB".
std::string humanSize(int64_t b) {
  if (b <= 0) return "—";
  const double d = static_cast<double>(b);
  if (b >= 1073741824) return fmt::format("{:.1f} GB", d / 1073741824.0);
  if (b < 1048576) return fmt::format("{:.0f} KB", d / 1024.0);
  return fmt::format("{:.1f} MB", d / 1048576.0);
}

// Access words outrank the status; a warning without one ends as unverified.
std::string archiveStatus(std::string_view status, std::string_view detail) {
  static constexpr std::array<std::string_view, 6> kNoAccessWords = {
      "permission", "denied", "no access", "locked", "unreachable", "could not read"};
  // Only a failure's text is searched: a passing restore test of /srv/blocked-ips.txt names a
  // file, not a problem.
  if (status == kFail || status == kWarn) {
    const std::string d = lower(detail);
    for (std::string_view word : kNoAccessWords) {
      if (d.find(word) != std::string::npos) return std::string(kNoAccess);
    }
  }
  if (status == kFail) return std::string(kCorrupted);
  if (status == kProven) return std::string(kRestoreable);
  return std::string(kUnverified);
}

bool remoteRepo(std::string_view location) {
  static constexpr std::array<std::string_view, 8> kSchemes = {
      "sftp:", "s3:", "rest:", "b2:", "azure:", "gs:", "rclone:", "swift:"};
  // Eight characters cover the longest scheme, "rclone:".
  const std::string l = lower(location.substr(0, 8));
  for (std::string_view scheme : kSchemes) {
    if (l.starts_with(scheme)) return true;
  }
  return false;
}

int sev(std::string_view status) {
  if (status == kIdle) return 5;
  if (status == kFail) return 4;
  if (status == kWarn) return 3;
  if (status == kUnproven) return 2;
  if (status == kProven) return 1;
  return 0;
}

}  // namespace ambervane::view
