// GET /metrics on the real server: the token rules, promtool's verdict on a scrape with hostile
// names, and a real Prometheus scraping it over HTTPS with the bearer token.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "common/process.h"
#include "common/time.h"
#include "server/http/router.h"
#include "server/http/tls.h"
#include "server/server_fixture.h"
#include "server/test_client.h"
#include "server/view/host_view.h"
#include "server/view/repo_rows.h"
#include "testutil/eventually.h"
#include "testutil/peer.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Call;
using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;

constexpr std::string_view kToken = "scrape-9f2c41d0a7";
const std::string kHostile = "evil\"host\\\nname";

Config MetricsConfig(bool tls, std::string token, std::string admin_password = "") {
  Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = !tls;
  cfg.MetricsToken = std::move(token);
  cfg.AdminPassword = std::move(admin_password);
  return cfg;
}

Call Scrape(std::string authorization) {
  Call call{.target = "/metrics"};
  if (!authorization.empty()) call.headers.emplace_back("Authorization", authorization);
  return call;
}

// Three hosts through the store's own enrolment, their rows written as reports leave them: a
// host whose restore test passed in one repository and never ran in another, one with a
// hostile name whose restore test failed, and one that never reported.
void SeedFleet(ServerFixture& f) {
  for (const std::string& name : {std::string("db-01"), kHostile, std::string("web-02")}) {
    ASSERT_TRUE(f.store().EnrollHost(name));
  }
  SQLite::Database db(f.dir() / "ambervane.db", SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  const std::string now = common::Time::Now().SQL();
  const std::string hour_ago =
      common::Time::FromUnix(common::Time::Now().UnixSeconds() - 3600).SQL();
  SQLite::Statement host(db,
                         "UPDATE host SET last_seen = ?, agent_version = '1.4.0' WHERE name = ?");
  SQLite::Statement repo(db,
                         "INSERT INTO repository (host_id, name, path, size_bytes, free_bytes, "
                         "last_backup_at) SELECT id, ?, ?, 5000000, 9000000, ? FROM host "
                         "WHERE name = ?");
  SQLite::Statement check(db,
                          "INSERT INTO check_result (repo_id, ts, kind, status, detail, "
                          "snapshot_id) SELECT r.id, ?, ?, ?, 'seeded', 'a1b2c3d4' FROM "
                          "repository r JOIN host h ON h.id = r.host_id WHERE h.name = ?");
  const std::tuple<std::string, std::string, std::string> hosts[] = {
      {"db-01", "data", "ok"}, {"db-01", "logs", ""}, {kHostile, "files\"\\", "fail"}};
  for (const auto& [name, repo_name, restore] : hosts) {
    host.bind(1, now);
    host.bind(2, name);
    host.exec();
    host.reset();
    repo.bind(1, repo_name);
    repo.bind(2, "/srv/" + repo_name);
    repo.bind(3, hour_ago);
    repo.bind(4, name);
    repo.exec();
    repo.reset();
    for (const auto& [kind, status] : {std::pair<std::string, std::string>{"metadata", "ok"},
                                       {"integrity", "ok"},
                                       {"restore_test", restore}}) {
      if (status.empty()) continue;  // no restore test of this repository
      check.bind(1, hour_ago);
      check.bind(2, kind);
      check.bind(3, status);
      check.bind(4, name);
      check.exec();
      check.reset();
    }
  }
}

// (host, repo or "", status) of every host and repository, as the view model judges them now.
std::set<std::tuple<std::string, std::string, std::string>> ModelStatuses(store::Store& store) {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  auto fleet = store.FleetRows();
  EXPECT_TRUE(fleet);
  if (!fleet) return out;
  const common::Time now = common::Time::Now();
  for (const store::HostRows& rows : *fleet) {
    out.emplace(rows.Host.Name, "", view::hostView(rows, now).Status);
    for (const view::RepoRow& row : view::repoRows(rows, now)) {
      out.emplace(rows.Host.Name, row.Name, row.Status);
    }
  }
  return out;
}

// The instant vector a PromQL query returns, as (label map) per series; empty on any failure.
std::vector<boost::json::object> Query(unsigned short port, std::string_view promql) {
  std::vector<boost::json::object> out;
  ambervane::testing::Reply reply;
  try {
    reply = Fetch(port, Call{.target = "/api/v1/query?query=" + http::PercentEncode(promql, "_")});
  } catch (const std::exception&) {
    return out;  // Prometheus is still starting
  }
  if (reply.status != 200) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply.body(), ec);
  if (ec) return out;
  for (const auto& series : v.at("data").at("result").as_array()) {
    out.push_back(series.at("metric").as_object());
  }
  return out;
}

unsigned short FreeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(Metrics, TokenRules) {
  struct Case {
    std::string what;
    std::string token;          // server.yaml's metrics_token
    std::string authorization;  // the scrape's header
    int status;
  };
  const Case cases[] = {
      {"off without a token", "", "Bearer " + std::string(kToken), 404},
      {"off without a token, no header", "", "", 404},
      {"no header", std::string(kToken), "", 401},
      {"wrong token", std::string(kToken), "Bearer scrape-9f2c41d0a8", 401},
      {"token prefix", std::string(kToken), "Bearer scrape", 401},
      {"the dashboard password", std::string(kToken), "Bearer hunter22", 401},
      {"basic scheme", std::string(kToken), "Basic " + std::string(kToken), 401},
      {"right token", std::string(kToken), "Bearer " + std::string(kToken), 200},
      {"scheme in lower case", std::string(kToken), "bearer " + std::string(kToken), 200},
  };
  for (const Case& c : cases) {
    // The dashboard's sign-in is on: a scrape needs no session, and the password opens nothing.
    ServerFixture f(MetricsConfig(false, c.token, "hunter22"));
    auto reply = Fetch(f.port(), Scrape(c.authorization));
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(reply.header(http::field::content_type),
                "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

TEST(Metrics, PromtoolAcceptsAScrapeWithHostileNames) {
  ServerFixture f(MetricsConfig(false, std::string(kToken)));
  SeedFleet(f);
  auto reply = Fetch(f.port(), Scrape("Bearer " + std::string(kToken)));
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.body().find("host=\"evil\\\"host\\\\\\nname\""), std::string::npos)
      << reply.body();
  const std::string file = f.dir() / "scrape.txt";
  ambervane::testing::WriteFile(file, reply.body());
  auto checked = common::RunCollect({"sh", "-c", "exec promtool check metrics < \"$0\"", file}, {},
                                    common::Cancel());
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(checked->ok()) << checked->out << checked->err << reply.body();
}

TEST(Metrics, PrometheusScrapesTheStatusesTheViewModelHas) {
  ServerFixture f(MetricsConfig(true, std::string(kToken)));
  SeedFleet(f);
  const unsigned short prom_port = FreeLoopbackPort();
  ambervane::testing::TempDir prom_dir;
  ambervane::testing::WriteFile(prom_dir / "prometheus.yml",
                                "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                "scrape_configs:\n"
                                "  - job_name: ambervane\n    scheme: https\n"
                                "    authorization:\n      credentials: " +
                                    std::string(kToken) +
                                    "\n"
                                    "    tls_config:\n      ca_file: " +
                                    (f.dir() / http::kOwnCertFile) +
                                    "\n"
                                    "      server_name: localhost\n"
                                    "    static_configs:\n      - targets: ['127.0.0.1:" +
                                    std::to_string(f.port()) + "']\n");
  common::Cancel stop;
  auto prometheus = common::Process::Start(
      {.argv = {"prometheus", "--config.file=" + (prom_dir / "prometheus.yml"),
                "--storage.tsdb.path=" + (prom_dir / "data"),
                "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
       .wait_delay = std::chrono::seconds(5)},
      stop);
  ASSERT_TRUE(prometheus) << prometheus.error().message();

  // Waits until the target is up and every host's status is in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<boost::json::object> hosts;
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    up = Query(prom_port, "up{job=\"ambervane\"} == 1").size() == 1;
    hosts = Query(prom_port, "ambervane_host_status == 1");
    if (up && hosts.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<boost::json::object> repos = Query(prom_port, "ambervane_repository_status == 1");
  stop.RequestStop();
  (void)(*prometheus)->Wait();
  ASSERT_TRUE(up) << (*prometheus)->Stderr();

  std::set<std::tuple<std::string, std::string, std::string>> scraped;
  for (const auto& m : hosts) {
    scraped.emplace(m.at("host").as_string().c_str(), "", m.at("status").as_string().c_str());
  }
  for (const auto& m : repos) {
    scraped.emplace(m.at("host").as_string().c_str(), m.at("repo").as_string().c_str(),
                    m.at("status").as_string().c_str());
  }
  auto model = ModelStatuses(f.store());
  EXPECT_EQ(scraped, model);
  // Checks passed, but no restore test: not proven yet, for the host too.
  EXPECT_TRUE(model.contains({"db-01", "logs", "unproven"}));
  EXPECT_TRUE(model.contains({"db-01", "", "unproven"}));
  // The fleet is not all one word, so matching statuses say something.
  std::set<std::string> words;
  for (const auto& entry : model) words.insert(std::get<2>(entry));
  EXPECT_GE(words.size(), 2u);
}

// Every attempt to deliver is counted by its outcome, and each channel's queue shows: a
// webhook receiver that takes the posts, then one that answers 500.
TEST(Metrics, CountsAlertDeliveriesAndShowsEachChannelsQueue) {
  struct Case {
    std::string status;
    std::string counted;
    std::string queue;  // samples the scrape must hold
  };
  const Case cases[] = {
      {"204", "sent", ""},
      {"500", "failed",
       "ambervane_outbox_messages{channel=\"webhook\",state=\"retrying\"} 2\n"
       "ambervane_outbox_messages{channel=\"webhook\",state=\"undelivered\"} 0\n"},
  };
  for (const Case& c : cases) {
    ambervane::testing::Peer hook({"http", "--status", c.status, "--body", ""});
    Config cfg = MetricsConfig(false, std::string(kToken));
    cfg.Notify.Webhook.URL = hook.url() + "/hook";
    ServerFixture f(cfg);
    const store::AlertEvent event{.Host = "db-01",
                                  .Repo = "main",
                                  .Kind = "restore_fail",
                                  .Severity = "fail",
                                  .Detail = "pack 3f2a not found"};
    auto announce = f.server().dispatcher().Announce(common::Time::Now());
    auto messages = announce(event);
    auto more = announce(event);
    messages.insert(messages.end(), more.begin(), more.end());
    ASSERT_TRUE(f.store().Enqueue(messages));
    f.server().outbox().Wake();

    const std::string counted =
        "ambervane_alert_deliveries_total{channel=\"webhook\",outcome=\"" + c.counted + "\"} 2\n";
    std::string body;
    // A delivery is counted as it is sent, and its message's state is stored after that.
    ambervane::testing::Eventually([&] {
      body = Fetch(f.port(), Scrape("Bearer " + std::string(kToken))).body();
      return body.find(counted) != std::string::npos && body.find(c.queue) != std::string::npos;
    });
    EXPECT_NE(body.find(counted), std::string::npos) << c.status << "\n" << body;
    EXPECT_NE(body.find(c.queue), std::string::npos) << body;
    EXPECT_EQ(body.find("ambervane_channel_failing{channel=\"webhook\"} 1\n") != std::string::npos,
              c.status == "500")
        << body;
    EXPECT_EQ(hook.Records("req").size(), 2u) << c.status;
  }
}

// The value of an unlabelled sample in a scrape, or -1 when it is missing.
double Sample(const std::string& scrape, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const size_t at = scrape.find(line);
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + line.size()));
}

// A connection counts as an agent's once an agent was answered on it, and stops counting when
// it closes; the scrapes' own connections never count.
TEST(Metrics, CountsOpenAgentConnections) {
  namespace beast = boost::beast;
  ServerFixture f(MetricsConfig(false, std::string(kToken)));
  auto token = f.store().EnrollHost("db-01");
  ASSERT_TRUE(token) << token.error().message();
  auto connections = [&] {
    auto r = Fetch(f.port(), Scrape("Bearer " + std::string(kToken)));
    EXPECT_EQ(r.status, 200);
    return Sample(r.body(), "ambervane_agent_connections");
  };
  EXPECT_EQ(connections(), 0);

  boost::asio::io_context ioc;
  beast::tcp_stream agent(ioc);
  agent.connect({boost::asio::ip::make_address("127.0.0.1"), f.port()});
  beast::http::request<beast::http::empty_body> poll{beast::http::verb::get, "/api/v1/pending", 11};
  poll.set(beast::http::field::host, "127.0.0.1");
  poll.set(beast::http::field::authorization, "Bearer " + *token);
  poll.keep_alive(true);
  beast::http::write(agent, poll);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> answer;
  beast::http::read(agent, buffer, answer);
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  EXPECT_EQ(connections(), 1);

  agent.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(connections(), 0);
}

}  // namespace
}  // namespace ambervane::server

namespace ambervane::server {
namespace {

// The restore-time estimate is a metric once there are enough measured restore tests, and
// absent before.
TEST(Metrics, RestoreEstimateOnceTheTestsMeasuredEnough) {
  ServerFixture f(MetricsConfig(false, std::string(kToken)));
  ASSERT_TRUE(f.store().EnrollHost("db-01"));
  SQLite::Database db(f.dir() / "ambervane.db", SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  const common::Time now = common::Time::Now();
  db.exec("UPDATE host SET last_seen = '" + now.SQL() + "', agent_version = '1.4.0'");
  // The newest backup holds 1 GiB.
  db.exec("INSERT INTO repository (host_id, name, path) SELECT id, 'data', '/srv/data' FROM host");
  db.exec(
      "INSERT INTO repository_snapshots (repo_id, snapshots_json) SELECT id, "
      "'[{\"id\":\"a1\",\"time\":\"" +
      now.RFC3339() +
      "\",\"paths\":[\"/srv\"],\"content_bytes\":1073741824,\"measured\":true}]' "
      "FROM repository");
  auto addTest = [&](int64_t bytes, int64_t ms) {
    db.exec(
        "INSERT INTO check_result (repo_id, ts, kind, status, detail, duration_ms, bytes) "
        "SELECT id, '" +
        now.SQL() + "', 'restore_test', 'ok', 'restored', " + std::to_string(ms) + ", " +
        std::to_string(bytes) + " FROM repository");
  };
  auto scrape = [&] {
    auto reply = Fetch(f.port(), Scrape("Bearer " + std::string(kToken)));
    EXPECT_EQ(reply.status, 200);
    return reply.body();
  };
  const std::string series =
      "ambervane_repository_restore_estimate_seconds{host=\"db-01\",repo=\"data\"}";
  addTest(64 << 10, 500);  // restic's start-up alone
  EXPECT_EQ(scrape().find(series), std::string::npos);
  // Three tests read at 10 MiB/s after the start-up: 1 GiB takes 102.4 s, plus the start-up.
  for (int64_t mib : {40, 50, 80}) addTest(mib << 20, 500 + mib * 100);
  EXPECT_NE(scrape().find(series + " 103\n"), std::string::npos) << scrape();
}

}  // namespace
}  // namespace ambervane::server
