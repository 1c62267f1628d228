// The dashboard's pages through the real server: what the overview and the detail page print,
// with hostile host names that must stay text.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>

#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"
#include "server/web/pages.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

// Three ways to break out: a tag placed in text, a quote that closes an attribute before opening a
// tag, and a script URL that needs neither angle brackets nor quotes.
const char* const kHostile[] = {"<img src=x onerror=alert(1)>", "\"><svg onload=alert(1)>",
                                "javascript:alert(1)"};

TEST(DashboardPages, HostileNamesAreTextOnTheOverview) {
  ServerFixture f;
  for (const char* name : kHostile) ASSERT_TRUE(f.store().EnrollHost(name));
  Reply r = Fetch(f.port(), {.target = "/"});
  ASSERT_EQ(r.status, 200) << r.body();
  EXPECT_NE(r.body().find("<title>Ambervane — Overview</title>"), std::string::npos);
  for (const char* name : kHostile) {
    // The name is printed in two places with different dangers, between tags and inside a quoted
    // attribute, and both must hold the escaped form.
    std::string escaped = htmlEscape(name);
    EXPECT_NE(r.body().find(">" + escaped + "<"), std::string::npos) << name;
    EXPECT_NE(r.body().find("data-host=\"" + escaped + "\""), std::string::npos) << name;
  }
  // This also means the overview may not use an img element of its own. The search after it
  // includes the handler, so an ordinary svg in the page would not trip it.
  EXPECT_EQ(r.body().find("<img"), std::string::npos);
  EXPECT_EQ(r.body().find("<svg onload"), std::string::npos);
  // The page's inline scripts are exactly those the policy allows.
  auto hashes = inlineScriptHashes(r.body());
  ASSERT_TRUE(hashes);
  std::string csp(r.message["Content-Security-Policy"]);
  EXPECT_NE(csp.find(hashes->substr(0, hashes->find(' '))), std::string::npos);
}

TEST(DashboardPages, DetailPageAndUnknownPaths) {
  ServerFixture f;
  ASSERT_TRUE(f.store().EnrollHost(kHostile[1]));
  // The name holds quotes, spaces and angle brackets, so it must be encoded to fit one path
  // segment. The form action in the page has to use the same encoding, or its button would miss
  // the host.
  Reply detail = Fetch(f.port(), {.target = "/host/" + pathSegment(kHostile[1])});
  ASSERT_EQ(detail.status, 200) << detail.body();
  EXPECT_NE(detail.body().find("<h1>" + htmlEscape(kHostile[1]) + "</h1>"), std::string::npos);
  EXPECT_NE(detail.body().find("action=\"/host/" + pathSegment(kHostile[1]) + "/restore-test\""),
            std::string::npos);

  Reply missing = Fetch(f.port(), {.target = "/host/nobody"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  // An unknown page leads to the overview with 200, unlike an unknown host. The paths in the loop
  // below are exceptions that must answer 404, so that a program asking for them does not take the
  // overview for a result.
  Reply other = Fetch(f.port(), {.target = "/nonexistent"});
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body().find("Ambervane — Overview"), std::string::npos);
  for (const char* target : {"/favicon.ico", "/api/v1/report", "/download/agent/a/b"}) {
    EXPECT_EQ(Fetch(f.port(), {.target = target}).status, 404) << target;
  }
}

// A channel with a message it could not deliver gets a banner on the overview, its error as
// text; once no such message is left, the banner goes.
TEST(DashboardPages, FailingChannelBanner) {
  ServerFixture f;
  store::NotifySettings settings = store::DefaultNotifySettings();
  settings.SMTPHost = "127.0.0.1";
  settings.SMTPFrom = "ambervane@example.org";
  settings.SMTPTo = "ops@example.org";
  ASSERT_TRUE(f.store().SaveNotifySettings(settings));
  // Markup in the error shows whether the banner escapes what a mail server or the network layer
  // reported.
  const std::string error = "dial tcp: <b>connection refused</b>";
  const int64_t id =
      ambervane::testing::UndeliveredMessage(f.store(), "email", "Host db-01 is silent", error,
                                             common::Time::FromCivil(2026, 3, 10, 12, 0, 0));

  Reply failing = Fetch(f.port(), {.target = "/"});
  ASSERT_EQ(failing.status, 200);
  const std::string banner = "<b>⚠ Email notifications are not being delivered</b> since ";
  const size_t at = failing.body().find(banner);
  ASSERT_NE(at, std::string::npos) << failing.body().substr(0, 2000);
  // Keeps only the banner up to its closing tag, so the checks below cannot be met by text
  // elsewhere on the page.
  const std::string line = failing.body().substr(at, failing.body().find("</div>", at) - at);
  EXPECT_NE(line.find(" — " + htmlEscape(error) +
                      " · 1 message waiting or given up · <a href=\"/notifications\">"),
            std::string::npos)
      << line;
  // The banner's title is bold itself, so the search is for the error's own tag and not for any
  // bold tag.
  EXPECT_EQ(line.find("<b>connection"), std::string::npos);
  // The start of the streak in the server's local time, "Mar 10, 12:00".
  EXPECT_TRUE(
      std::regex_search(line, std::regex("since [A-Z][a-z]{2} [0-9]{1,2}, [0-9]{2}:[0-9]{2} — ")))
      << line;

  // A failed call and a call that discarded nothing both give 0 here, and the test stops in either
  // case.
  ASSERT_EQ(f.store().DiscardMessages({id}).value_or(0), 1);
  Reply fixed = Fetch(f.port(), {.target = "/"});
  EXPECT_EQ(fixed.body().find("notifications are not being delivered"), std::string::npos);
}

// Counts matches that do not overlap, going on after the end of each. The text looked for must not
// be empty, or the position would never advance and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The overview carries each repository's snapshot counts; an unfolded card fetches its rows
// from the host's snapshot route (HTML, escaped by the template), scripts from the JSON twin.
TEST(DashboardPages, SnapshotRowsComeFromTheHostRoutesNotTheOverview) {
  ServerFixture f;
  const std::string host = kHostile[1];
  const std::string repo = kHostile[0];
  // Holds both kinds of quotes, since the name ends up in an attribute and in a query string.
  const std::string quoted = "it's \"quoted\"";
  auto token = f.store().EnrollHost(host);
  ASSERT_TRUE(token);
  // Enrolling returns a token and not the row's id, so the id for the check-in is looked up
  // through it, as it would be for a reporting agent.
  const int64_t id = *f.store().AuthToken(*token);
  const common::Time now = common::Time::Now();
  auto snap = [&](std::string snap_id, int hours_ago, std::string status) {
    return protocol::SnapshotInfo{.ID = std::move(snap_id),
                                  .Time = now.Add(-std::chrono::hours(hours_ago)),
                                  .Status = std::move(status)};
  };
  protocol::RepoReport hostile{.Name = repo, .Path = "/srv/a"};
  // One snapshot of each outcome: no result yet, good and bad, at 1, 25 and 49 hours old. The ages
  // fix the order that is checked below.
  hostile.Snapshots = {snap("id-new", 1, ""), snap("id-good", 25, "ok"),
                       snap("id-bad", 49, "fail")};
  protocol::RepoReport plain{.Name = quoted, .Path = "/srv/b"};
  plain.Snapshots = {snap("id-q", 2, "ok")};
  ASSERT_TRUE(f.store().SaveCheckIn(id, {.AgentVersion = "106",
                                         .SentAt = now,
                                         .Repos = {hostile, plain},
                                         .RepoNames = {repo, quoted}}));

  Reply page = Fetch(f.port(), {.target = "/"});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Count(page.body(), "class=\"snap-row"), 0u);
  EXPECT_EQ(page.body().find("id-new"), std::string::npos);
  // The one failed snapshot appears as a count in the overview, which is all that is needed before
  // a card is unfolded.
  EXPECT_NE(page.body().find("data-st=\"corrupted\" data-n=\"1\""), std::string::npos);
  EXPECT_EQ(page.body().find("<img"), std::string::npos);

  Reply overview = Fetch(f.port(), {.target = "/api/v1/overview"});
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body().find("id-new"), std::string::npos);
  // Copied out by value, because the parsed document is a temporary that is gone after this
  // statement.
  const auto archives = boost::json::parse(overview.body()).at("Hosts").at(0).at("Archives");
  for (const auto& a : archives.as_array()) {
    EXPECT_FALSE(a.as_object().contains("Snapshots"));
    EXPECT_FALSE(a.at("SnapCounts").as_array().empty());
  }

  const std::string base = "/host/" + pathSegment(host) + "/snapshots?repo=";
  Reply rows = Fetch(f.port(), {.target = base + pathSegment(repo)});
  ASSERT_EQ(rows.status, 200) << rows.body();
  EXPECT_EQ(rows.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(Count(rows.body(), "class=\"snap-row"), 3u);
  // Newest first: the snapshot from 1 hour ago stands before the one from 25 hours ago.
  EXPECT_LT(rows.body().find("data-snap=\"id-new\""), rows.body().find("data-snap=\"id-good\""));
  EXPECT_EQ(Count(rows.body(), "data-repo=\"" + htmlEscape(repo) + "\""), 3u);
  EXPECT_EQ(rows.body().find("<img"), std::string::npos);
  Reply other = Fetch(f.port(), {.target = base + pathSegment(quoted)});
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.body().find("data-repo=\"it&apos;s &quot;quoted&quot;\""), std::string::npos)
      << other.body();

  // An unknown repository, a missing repo parameter and an unknown host all get the same answer.
  for (const std::string& target : {base + "nothing", "/host/" + pathSegment(host) + "/snapshots",
                                    std::string("/host/nobody/snapshots?repo=x")}) {
    Reply missing = Fetch(f.port(), {.target = target});
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body(), "404 page not found\n") << target;
  }

  Reply json = Fetch(f.port(), {.target = "/api/v1/host/" + pathSegment(host)});
  ASSERT_EQ(json.status, 200) << json.body();
  const auto listed = boost::json::parse(json.body());
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.at(0).at("Name").as_string(), repo);  // the corrupted one first
  EXPECT_EQ(listed.at(0).at("Snapshots").as_array().size(), 3u);
  // Index 2 is the oldest snapshot, whose reported "fail" is shown as "corrupted".
  EXPECT_EQ(listed.at(0).at("Snapshots").at(2).at("Status").as_string(), "corrupted");
  // Both routes must report the same counts for the repository. This relies on both of them
  // listing the corrupted one first.
  EXPECT_EQ(listed.at(0).at("SnapCounts"), archives.at(0).at("SnapCounts"));
  Reply nobody = Fetch(f.port(), {.target = "/api/v1/host/nobody"});
  // The JSON route also reports its error as JSON, where the page route answers in plain text.
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(nobody.body(), "{\"error\":\"unknown host\"}\n");
}

// The server keeps every repository's decoded snapshot list between requests: a report with
// a new list must reach the overview and the card at once, however often they were read before.
TEST(DashboardPages, ANewSnapshotListIsShownAtOnceAfterEarlierReads) {
  ServerFixture f;
  auto token = f.store().EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t id = *f.store().AuthToken(*token);
  // Taken once for all reports. Snapshot ids and times depend only on their position, so sending
  // the same statuses again yields exactly the same list.
  const common::Time now = common::Time::Now();
  auto report = [&](std::vector<std::string> statuses) {
    protocol::RepoReport repo{.Name = "data", .Path = "/srv/data"};
    for (size_t i = 0; i < statuses.size(); ++i) {
      repo.Snapshots.push_back({.ID = "s" + std::to_string(i),
                                .Time = now.Add(-std::chrono::hours(i + 1)),
                                .Status = statuses[i]});
    }
    // ASSERT can only be used in a function that returns nothing, which holds for this lambda. The
    // next one returns a string and has to use EXPECT.
    ASSERT_TRUE(f.store().SaveCheckIn(
        id, {.AgentVersion = "106", .SentAt = now, .Repos = {repo}, .RepoNames = {"data"}}));
  };
  // What the overview counts and the card lists: "status:n …" and the number of rows.
  auto shown = [&] {
    Reply overview = Fetch(f.port(), {.target = "/api/v1/overview"});
    EXPECT_EQ(overview.status, 200);
    std::string counts;
    const auto archive = boost::json::parse(overview.body()).at("Hosts").at(0).at("Archives").at(0);
    for (const auto& c : archive.at("SnapCounts").as_array()) {
      // Gives for example "corrupted:1 restoreable:2 ", and the number of rows follows, so one
      // string compares both pages at once.
      counts += std::string(c.at("Status").as_string()) + ":" +
                std::to_string(c.at("N").as_int64()) + " ";
    }
    Reply card = Fetch(f.port(), {.target = "/host/db-01/snapshots?repo=data"});
    EXPECT_EQ(card.status, 200);
    return counts + std::to_string(Count(card.body(), "class=\"snap-row"));
  };
  struct Step {
    std::vector<std::string> statuses;
    std::string shown;
  };
  // The steps build on each other, as each report replaces the list before it on the same server.
  // They cover a first list, an unchanged one, one that grows by a failed snapshot and one that
  // shrinks to a single entry.
  for (const Step& step :
       std::vector<Step>{{{"ok", "ok"}, "restoreable:2 2"},
                         {{"ok", "ok"}, "restoreable:2 2"},  // the same list again
                         {{"ok", "ok", "fail"}, "corrupted:1 restoreable:2 3"},
                         {{"fail"}, "corrupted:1 1"}}) {
    // The checks inside the lambdas would otherwise fail without telling which step was running.
    SCOPED_TRACE(step.shown);
    report(step.statuses);
    EXPECT_EQ(shown(), step.shown);
    EXPECT_EQ(shown(), step.shown);  // read again, now from what the server kept
  }
}

TEST(DashboardPages, DemoModeAddsTheMadeUpHosts) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.DemoHosts = true;
  ServerFixture f(cfg);
  Reply r = Fetch(f.port(), {.target = "/"});
  ASSERT_EQ(r.status, 200);
  size_t rows = 0;
  // The space after the class name keeps out longer names that merely begin with it.
  for (size_t at = 0; (at = r.body().find("class=\"hostrow ", at)) != std::string::npos; ++at)
    ++rows;
  // No host is enrolled here, so all the rows are made-up ones.
  EXPECT_EQ(rows, 21u);
  // A made-up host's card unfolds like a real one's.
  Reply snaps = Fetch(f.port(), {.target = "/host/demo-mail/snapshots?repo=maildirs"});
  ASSERT_EQ(snaps.status, 200);
  EXPECT_EQ(Count(snaps.body(), "class=\"snap-row"), 8u);
}

// Made-up hosts say so in every answer and stay out of the real fleet's figures. A real host
// that an earlier release enrolled under a demo name is the one its name stands for, so no
// action aimed at the demo host can reach it by that name.
TEST(DashboardPages, DemoHostsAreMarkedAndKeptApart) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.DemoHosts = true;
  ServerFixture f(cfg);
  // Takes the name of a made-up host on purpose. One of the 21 must then give way, which leaves 20
  // beside the two real hosts.
  ASSERT_TRUE(f.store().EnrollHost("demo-mail"));
  ASSERT_TRUE(f.store().EnrollHost("db-01"));
  const std::string own = "127.0.0.1:" + std::to_string(f.port());

  Reply json = Fetch(f.port(), {.target = "/api/v1/overview"});
  ASSERT_EQ(json.status, 200);
  boost::json::value overview = boost::json::parse(json.body());
  const boost::json::array& hosts = overview.at("Hosts").as_array();
  std::vector<std::string> real, demo, mail;
  for (const auto& h : hosts) {
    std::string name(h.at("Name").as_string());
    (h.at("Demo").as_bool() ? demo : real).push_back(name);
    if (name == "demo-mail") mail.push_back(name);
    // Once the first made-up host turns up, both real ones must have been seen already, so this
    // checks the order along with the marking.
    if (h.at("Demo").as_bool()) EXPECT_EQ(real.size(), 2u) << name << " comes before a real host";
  }
  EXPECT_EQ(real, (std::vector<std::string>{"db-01", "demo-mail"}));
  EXPECT_EQ(demo.size(), 20u);
  EXPECT_EQ(mail.size(), 1u) << "one row per name";
  // Both real hosts never reported: silent, whatever the demo hosts show.
  const boost::json::object& counts = overview.at("Counts").as_object();
  int64_t counted = 0;
  for (const auto& [status, n] : counts) counted += n.as_int64();
  // Sums over all the statuses, so a made-up host counted under any of them would push the total
  // above the two real ones.
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(counts.at("Silent").as_int64(), 2);
  EXPECT_EQ(overview.at("Verdict").as_string(), "NOT OK");
  for (const auto& tip : overview.at("Tips").as_array()) {
    for (const auto& name : tip.at("Affected").as_array()) {
      // The real demo-mail may well be named in a tip, so it is exempt from the prefix test.
      EXPECT_FALSE(std::string(name.as_string()).starts_with("demo-") &&
                   name.as_string() != "demo-mail")
          << name;
    }
  }

  Reply archives = Fetch(f.port(), {.target = "/api/v1/host/demo-db-primary"});
  ASSERT_EQ(archives.status, 200);
  boost::json::value list = boost::json::parse(archives.body());
  ASSERT_FALSE(list.as_array().empty());
  // The mark is repeated on each archive, because this route returns the bare list without the
  // host around it.
  for (const auto& a : list.as_array()) EXPECT_TRUE(a.at("Demo").as_bool()) << a.at("Name");
  EXPECT_EQ(Fetch(f.port(), {.target = "/api/v1/host/demo-mail"}).body(), "[]\n")
      << "the real host's (no repositories yet)";

  Reply page = Fetch(f.port(), {.target = "/"});
  // 20 made-up rows and 2 real ones.
  EXPECT_EQ(Count(page.body(), "class=\"hostrow "), 22u);
  EXPECT_EQ(Count(page.body(), "data-demo=\"1\""), 2 * 20u) << "each demo row and panel";

  // The demo panel's actions name a host that is not stored: nothing real changes.
  const std::pair<std::string, std::string> actions[] = {
      {"/delete", ""}, {"/settings", "{}"}, {"/verify", R"({"repo":"pg-base"})"}};
  for (const auto& [action, body] : actions) {
    // Sends our own origin so that the request passes the guard against foreign sites. The 404
    // then shows that the host was not found in the store, where a 403 would prove nothing about
    // it.
    Reply r = Fetch(f.port(), {.method = "POST",
                               .target = "/host/demo-db-primary" + action,
                               .body = body,
                               .headers = {{"Host", own}, {"Origin", "http://" + own}}});
    EXPECT_EQ(r.status, 404) << action;
  }
  // Neither real host may be lost to the delete above, least of all the one that shares its name
  // with a made-up host.
  EXPECT_TRUE(*f.store().HostExists("demo-mail"));
  EXPECT_TRUE(*f.store().HostExists("db-01"));
}

}  // namespace
}  // namespace ambervane::web
