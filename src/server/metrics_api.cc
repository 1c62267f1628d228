// GET /metrics: the bearer check, the fleet read and the database size; the families are
// built by metrics.cc and written by metrics_text.cc.
#include <filesystem>
#include <system_error>

#include "common/crypto.h"
#include "common/time.h"
#include "server/metrics.h"
#include "server/metrics_text.h"
#include "server/server.h"
#include "server/store/store.h"

namespace ambervane::server {
namespace {

// Bytes of the database file and its write-ahead log; -1 when the file cannot be read.
int64_t DatabaseBytes(const std::string& db_path) {
  std::error_code ec;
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
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return false;
  common::Sha256Digest given = common::Sha256(header.substr(kScheme.size()));
  common::Sha256Digest wanted = common::Sha256(token);
  return common::ConstantTimeEqual(
      std::string_view(reinterpret_cast<const char*>(given.data()), given.size()),
      std::string_view(reinterpret_cast<const char*>(wanted.data()), wanted.size()));
}

}  // namespace

Response Server::handleMetrics(Request& request) {
  if (cfg_.MetricsToken.empty()) return TextReply(http::status::not_found, "404 page not found");
  if (!BearerMatches(request.Header(http::field::authorization), cfg_.MetricsToken)) {
    Response r = TextReply(http::status::unauthorized, "unauthorized");
    r.http.set(http::field::www_authenticate, "Bearer");
    return r;
  }
  auto fleet = fleetRows();
  if (!fleet) {
    log_.Error("read fleet for metrics", {{"err", fleet.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  std::vector<metrics::Family> families = metrics::FleetFamilies(*fleet, common::Time::Now());
  metrics::ServerCounts counts = stats_.Read();
  // Requests are answered only while the HTTP front serves, so it is there.
  if (const http::HttpServer* http = http_.load())
    counts.agent_connections = http->AgentConnections();
  for (metrics::Family& f : metrics::ServerFamilies(counts, DatabaseBytes(cfg_.DBPath))) {
    families.push_back(std::move(f));
  }
  if (auto backlog = store_.OutboxBacklog()) {
    for (metrics::Family& f : metrics::OutboxFamilies(*backlog, common::Time::Now())) {
      families.push_back(std::move(f));
    }
  } else {
    log_.Error("read outbox", {{"err", backlog.error()}});
  }
  return BodyReply(http::status::ok, metrics::kContentType, metrics::Expose(families));
}

}  // namespace ambervane::server
