// The bearer check, the fleet read and the database size; the families are built by metrics.cc
// and written by metrics_text.cc.
#include "server/metrics/metrics_api.h"

#include <filesystem>
#include <system_error>

#include "common/crypto.h"
#include "common/time.h"
#include "server/metrics/metrics_text.h"
#include "server/store/store.h"
#include "server/view/snapshot_cache.h"

namespace ambervane::metrics {
namespace {

// Bytes of the database file and its write-ahead log; -1 when the file cannot be read.
int64_t DatabaseBytes(const std::string& db_path) {
  std::error_code ec;
  // Both sizes share one error_code, and the second call resets it, so the main file's result has
  // to be tested before the log is measured. A missing log counts as 0: its failed file_size
  // returns the largest unsigned value, and adding that to 4096 would wrap to 4095.
  auto main_size = std::filesystem::file_size(db_path, ec);
  if (ec) return -1;
  auto wal_size = std::filesystem::file_size(db_path + "-wal", ec);
  return static_cast<int64_t>(main_size + (ec ? 0 : wal_size));
}

// Compares digests, so neither the token's length nor where a guess goes wrong shows in the
// time of the answer.
bool BearerMatches(std::string_view header, const std::string& token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size()) return false;
  std::string scheme(header.substr(0, kScheme.size()));
  // HTTP scheme names ignore case, so "BEARER abc" passes as well. The cast to unsigned char is
  // needed because tolower is undefined for negative values other than EOF.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return false;
  // Everything after the one space is hashed untrimmed, so a second space or a trailing blank
  // makes the digests differ.
  common::Sha256Digest given = common::Sha256(header.substr(kScheme.size()));
  common::Sha256Digest wanted = common::Sha256(token);
  return common::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(given.data()), given.size()),
      std::string_view(reinterpret_cast<const char*>(wanted.data()), wanted.size()));
}

}  // namespace

// Only the token, the path and the callback are owned; the rows, store, stats and log are
// references and must outlive this object.
MetricsApi::MetricsApi(std::string token, std::string db_path, view::CachedRows& rows,
                       store::Store& store, const ServerStats& stats,
                       std::function<FrontCounts()> front, common::Logger& log)
    : token_(std::move(token)),
      db_path_(std::move(db_path)),
      rows_(rows),
      store_(store),
      stats_(stats),
      front_(std::move(front)),
      log_(log) {}

void MetricsApi::AddRoutes(http::Router& router) {
  // The handler captures `this`, so the object must stay in place for as long as the router can
  // call it.
  router.Add("GET", "/metrics", [this](http::Request& r) { return Scrape(r); });
}

http::Response MetricsApi::Scrape(http::Request& request) {
  using http::BodyReply;
  using http::TextReply;
  // Tested before the header, since "Bearer " with nothing after it would match an empty token.
  if (token_.empty()) return TextReply(http::status::not_found, "404 page not found");
  if (!BearerMatches(request.Header(http::field::authorization), token_)) {
    http::Response r = TextReply(http::status::unauthorized, "unauthorized");
    r.http.set(http::field::www_authenticate, "Bearer");
    return r;
  }
  auto fleet = rows_.Fleet();
  if (!fleet) {
    log_.Error("read fleet for metrics", {{"err", fleet.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  std::vector<Family> families = FleetFamilies(*fleet, common::Time::Now());
  ServerCounts counts = stats_.Read();
  const FrontCounts front = front_();
  // The front's two numbers are filled into the copy, not the shared counters, and must be there
  // before ServerFamilies reads it.
  counts.agent_connections = front.agent_connections;
  counts.reports_refused = front.reports_refused;
  for (Family& f : ServerFamilies(counts, DatabaseBytes(db_path_))) {
    families.push_back(std::move(f));
  }
  // A failed outbox read costs only its own families: the scrape still answers 200 with the rest,
  // whereas a failed fleet read above ends in a 500.
  if (auto backlog = store_.OutboxBacklog()) {
    for (Family& f : OutboxFamilies(*backlog, common::Time::Now())) {
      families.push_back(std::move(f));
    }
  } else {
    log_.Error("read outbox", {{"err", backlog.error()}});
  }
  return BodyReply(http::status::ok, kContentType, Expose(families));
}

}  // namespace ambervane::metrics
