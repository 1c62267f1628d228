// The dashboard's host actions through the real server and a real SQLite file: their exact
// answers, what they store, and how a cancel reaches a running agent.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "protocol/json.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

// Send() and Post() act as the dashboard page and AgentProgress() as the agent, both over HTTP.
// Enroll() writes straight to the store and remembers the token, so call it before AgentProgress()
// for the same name.
class HostActions : public ::testing::Test {
 protected:
  // A request from our own page (sign-in is off; the client is this machine).
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "") {
    // Host and Origin must agree, or the server would refuse the posts as cross-site before any
    // action runs.
    std::string host = "127.0.0.1:" + std::to_string(f.port());
    return Fetch(f.port(), {.method = method,
                            .target = target,
                            .body = body,
                            .headers = {{"Host", host}, {"Origin", "http://" + host}}});
  }
  Reply Post(const std::string& target, const std::string& body = "") {
    return Send("POST", target, body);
  }
  int64_t Enroll(const std::string& name) {
    auto token = f.store().EnrollHost(name);
    EXPECT_TRUE(token);
    // Kept by name for the agent's Bearer header. The returned value is the host's id, as needed
    // for store lookups such as SettingsByID().
    tokens[name] = *token;
    return *f.store().AuthToken(*token);
  }
  // The agent of `name` posts its progress; returns whether it was told to cancel.
  bool AgentProgress(const std::string& name, const std::string& progress) {
    // The agent is recognised by its token and sends no Origin, unlike the page requests above.
    Reply r = Fetch(f.port(), {.method = "POST",
                               .target = "/api/v1/progress",
                               .body = progress,
                               .headers = {{"Authorization", "Bearer " + tokens[name]}}});
    EXPECT_EQ(r.status, 200) << r.body();
    return r.body().find("\"cancel\":true") != std::string::npos;
  }
  // Use this just for answers that are known to be JSON, because the parse result is dereferenced
  // without a check.
  boost::json::value Json(const Reply& r) { return *protocol::ParseFirstValue(r.body()); }

  ServerFixture f;
  std::map<std::string, std::string> tokens;
};

TEST_F(HostActions, AddHostRefusals) {
  Enroll("db-01");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Each body breaks one rule, and the exact answer shows which check caught it. Names are trimmed
  // first: two spaces count as no name, and " db-01 " collides with the enrolled host. The escaped
  // \n becomes a real line break once the JSON is decoded. 254 letters is one above the limit. A
  // value of the wrong type gets the same plain "bad payload" as text that is not JSON.
  const Case cases[] = {
      {R"({"name":"  "})", 400, R"({"error":"a host name is required"})"},
      {R"({"name":"db 02"})", 400,
       R"({"error":"use letters, digits, dots and dashes in the host name"})"},
      {R"({"name":"db;reboot"})", 400,
       R"({"error":"use letters, digits, dots and dashes in the host name"})"},
      {"{\"name\":\"db\\nid\"}", 400,
       R"({"error":"use letters, digits, dots and dashes in the host name"})"},
      {R"({"name":"."})", 400, R"({"error":"a host name needs a letter or a digit"})"},
      {R"({"name":".."})", 400, R"({"error":"a host name needs a letter or a digit"})"},
      {R"({"name":"..."})", 400, R"({"error":"a host name needs a letter or a digit"})"},
      {"{\"name\":\"" + std::string(254, 'a') + "\"}", 400,
       R"({"error":"a host name has at most 253 characters"})"},
      {R"({"name":"demo-mail"})", 400,
       R"({"error":"this name belongs to one of the demo hosts — choose another"})"},
      {R"({"name":"db-02","repo":"/srv/restic"})", 400,
       R"x({"error":"give both the repository and its password file, or neither (the agent then finds repositories itself)"})x"},
      {R"({"name":" db-01 "})", 409, R"({"error":"a host with this name is already monitored"})"},
      {R"({"name":5})", 400, "bad payload"},
      {"not json", 400, "bad payload"},
  };
  for (const Case& c : cases) {
    Reply r = Post("/api/v1/hosts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body(), c.answer + "\n") << c.body;
  }
  // A 70000-letter name gets "bad payload" and not the 253-character message, so an oversized body
  // is turned down before the name is examined.
  Reply big = Post("/api/v1/hosts", "{\"name\":\"" + std::string(70000, 'a') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body(), "bad payload\n");
}

TEST_F(HostActions, AddHostAnswersConfigAndInstallCommand) {
  // The spaces around the name and the repository must be gone from the answer, the install
  // command and the config.
  Reply r = Post("/api/v1/hosts",
                 R"({"name":" web-01 ","repo":" /srv/restic ","password_file":"/root/.pw"})");
  ASSERT_EQ(r.status, 200) << r.body();
  auto o = Json(r).as_object();
  std::string token(o["token"].as_string());
  EXPECT_EQ(o["host"].as_string(), "web-01");
  // The commands point at the address this request was sent to.
  std::string base = "http://127.0.0.1:" + std::to_string(f.port());
  EXPECT_EQ(o["install"].as_string(), "curl -fsSL " + base +
                                          "/install/agent.sh | $(command -v sudo) sh -s -- " +
                                          token + " web-01");
  // Compared as a whole because the text is a YAML file for the agent, where indentation and
  // quoting carry meaning.
  EXPECT_EQ(o["config"].as_string(),
            "server_url: \"" + base + "\"\ntoken: \"" + token +
                "\"\nhost_name: \"web-01\"\nreport_interval: \"1h\"\nrepos:\n  - name: "
                "\"main-backup\"\n    repo: \"/srv/restic\"\n    password_file: \"/root/.pw\"\n"
                "    restore_test_path: \"\"\n");
  // The token shown to the user must already be valid in the store, or the installed agent could
  // not report.
  EXPECT_TRUE(f.store().AuthToken(token));

  // With neither repository nor password file, the config ends in a note in place of a repository
  // list.
  Reply auto_repos = Post("/api/v1/hosts", R"({"name":"web-02"})");
  ASSERT_EQ(auto_repos.status, 200);
  EXPECT_TRUE(
      std::string(Json(auto_repos).as_object()["config"].as_string())
          .ends_with("# Repositories are found automatically from the host's backup jobs.\n"));
}

// A name the dashboard takes must stay within reach of every route that names a host.
TEST_F(HostActions, EveryAcceptedNameCanBeReachedAndDeleted) {
  // Edge cases of the name rule: a single character, a lone underscore or dash, dots at either end
  // or doubled, a leading dash that looks like an option, and the longest length allowed, 253.
  const std::string names[] = {"a",   "_",   "-",    ".a",          "a.",
                               "a..b", "-rf", "DB_01", "db-01.example.org", std::string(253, 'x')};
  for (const std::string& name : names) {
    Reply added = Post("/api/v1/hosts", R"({"name":")" + name + R"("})");
    ASSERT_EQ(added.status, 200) << name << ": " << added.body();
    EXPECT_EQ(Post("/host/" + name + "/settings", R"({"poll_sec":300})").status, 200) << name;
    EXPECT_EQ(Send("GET", "/api/v1/host/" + name).status, 200) << name;
    // Deleting inside the loop checks the last route that names a host and leaves the store
    // without this name before the next one is added.
    Reply gone = Post("/host/" + name + "/delete");
    EXPECT_EQ(gone.status, 200) << name;
    EXPECT_EQ(gone.body(), "{\"deleted\":\"" + name + "\"}\n") << name;
    EXPECT_FALSE(*f.store().HostExists(name)) << name;
  }
}

TEST(HostActionsTls, TheInstallCommandPinsTheServersOwnCertificate) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = false;
  // The trailing slash and space are deliberate: both must be removed before a path is appended,
  // so the command below has a single slash before "install".
  cfg.PublicURL = "https://backup.example.org/ ";
  ServerFixture f(cfg);
  std::string own = "https://127.0.0.1:" + std::to_string(f.port());
  Reply r = Fetch(f.port(),
                  {.method = "POST",
                   .target = "/api/v1/hosts",
                   .body = R"({"name":"db-01"})",
                   .headers = {{"Host", own.substr(8)}, {"Origin", own}}},
                  /*tls=*/true);
  ASSERT_EQ(r.status, 200) << r.body();
  auto o = protocol::ParseFirstValue(r.body())->as_object();
  std::string install(o["install"].as_string());
  // With -k curl skips the certificate authority check, so the pinned public key is what ties the
  // download to this server.
  EXPECT_TRUE(install.starts_with("curl -fsSLk --pinnedpubkey sha256//")) << install;
  EXPECT_NE(
      install.find(" https://backup.example.org/install/agent.sh | $(command -v sudo) sh -s -- "),
      std::string::npos)
      << install;
  // The pin in the config must equal the one the test client saw on its own connection, so it
  // belongs to the certificate really in use.
  EXPECT_NE(std::string(o["config"].as_string())
                .find("server_pin: \"" + r.peer_pin +
                      "\" # the server's own HTTPS certificate, trusted by its public key\n"),
            std::string::npos);
}

TEST_F(HostActions, DeleteHost) {
  Enroll("db-01");
  Reply gone = Post("/host/db-01/delete");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body(), "{\"deleted\":\"db-01\"}\n");
  EXPECT_FALSE(*f.store().HostExists("db-01"));
  // A second delete must report that the host is gone and not claim success again.
  Reply again = Post("/host/db-01/delete");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body(), "{\"error\":\"no such host\"}\n");
}

TEST_F(HostActions, SettingsAreBroughtIntoRange) {
  int64_t id = Enroll("db-01");
  struct Case {
    std::string body;
    store::HostSettings want;  // fields not named keep their zero
  };
  // A poll_sec of 30 or -5 is raised to 60, but 0 is kept as a value of its own. A start time that
  // is not a valid 24-hour time, such as "7pm" or "24:00", becomes 02:00. The deep check interval
  // follows recheck_days: 3 gives 3 * 86400 = 259200 seconds, and the deep_sec of 1 that was sent
  // is ignored. A negative fresh_hours becomes -1, a negative coverage 0, and a readdata_subset of
  // 500 becomes 90.
  const Case cases[] = {
      {R"({"poll_sec":30,"start_time":"7pm"})", {.PollSec = 60, .StartTime = "02:00"}},
      {R"({"poll_sec":0,"start_time":"23:59"})", {.PollSec = 0, .StartTime = "23:59"}},
      {R"({"poll_sec":-5,"start_time":"24:00"})", {.PollSec = 60, .StartTime = "02:00"}},
      {R"({"readdata_subset":500,"fresh_hours":-7,"recheck_days":3,"deep_sec":1,"coverage":-2})",
       {.DeepSec = 3 * 86400,
        .RecheckDays = 3,
        .StartTime = "02:00",
        .ReadDataSubset = 90,
        .FreshHours = -1}},
      // The largest numbers JSON can carry are held to the form's ranges (deep_sec overflowed).
      {R"({"poll_sec":9223372036854775807,"recheck_days":9223372036854775807,)"
       R"("coverage":9223372036854775807,"fresh_hours":9223372036854775807,)"
       R"("readdata_subset":-9223372036854775808})",
       {.PollSec = 86400,
        .DeepSec = 365 * 86400,
        .RecheckDays = 365,
        .Coverage = 50,
        .StartTime = "02:00",
        .FreshHours = 8760}},
      {R"({"poll_sec":-9223372036854775808,"recheck_days":-1,"fresh_hours":-9223372036854775808})",
       {.PollSec = 60, .StartTime = "02:00", .FreshHours = -1}},
      {R"({"required_paths":"\n /etc/passwd \n\n/srv/db\n","restore_path":" /etc/fstab "})",
       {.StartTime = "02:00",
        .RestorePath = "/etc/fstab",
        .RequiredPaths = "/etc/passwd\n/srv/db"}},
  };
  // All cases post to the same host in turn, and fields left out must read as their defaults, so
  // each save replaces the settings as a whole and does not merge with the case before.
  for (const Case& c : cases) {
    Reply r = Post("/host/db-01/settings", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body(), "{\"saved\":\"db-01\"}\n") << c.body;
    // Comparing the JSON forms covers the serialised fields in one step and prints both sides when
    // they differ.
    EXPECT_EQ(store::ToJson(*f.store().SettingsByID(id)), store::ToJson(c.want)) << c.body;
  }
  // Paths are refused, not corrected: a relative one gives 400, and for a list the message quotes
  // the offending line.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"required_paths":"/etc/passwd\netc/shadow"})",
       R"({"error":"required files must be full paths, e.g. /etc/passwd — not \"etc/shadow\""})"},
      {R"({"restore_path":"etc/fstab"})",
       R"({"error":"the restore-test file must be a full path, e.g. /etc/fstab"})"},
  };
  for (const auto& [body, answer] : refused) {
    Reply r = Post("/host/db-01/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body(), answer + "\n") << body;
  }
  Reply missing = Post("/host/nobody/settings", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Post("/host/db-01/settings", R"({"poll_sec":"often"})").body(), "bad payload\n");
}

TEST_F(HostActions, VerifyQueuedThenCancelledBeforeTheAgentTookIt) {
  Enroll("db-01");
  // A repository name of just spaces counts as missing.
  EXPECT_EQ(Post("/host/db-01/verify", R"({"repo":" "})").body(),
            "{\"error\":\"repo is required\"}\n");
  EXPECT_EQ(Post("/host/nobody/verify", R"({"repo":"main"})").status, 404);
  Reply q = Post("/host/db-01/verify", R"({"repo":"main","snapshots":["ab12","cd34"]})");
  EXPECT_EQ(q.body(), "{\"queued\":\"main\"}\n");
  auto progress = Json(Send("GET", "/host/db-01/progress")).as_object();
  // The host shows as active as soon as the request is queued, before an agent has taken it.
  EXPECT_TRUE(progress["active"].as_bool());

  Reply c = Post("/host/db-01/verify/cancel");
  // "dropped" means that the request was still waiting and has been removed; "stopping" would mean
  // that an agent has to be told.
  EXPECT_EQ(c.body(), "{\"dropped\":true,\"stopping\":false}\n");
  progress = Json(Send("GET", "/host/db-01/progress")).as_object();
  EXPECT_FALSE(progress["active"].as_bool());
  EXPECT_EQ(progress["label"].as_string(), "Cancelled — nothing was verified");
  EXPECT_TRUE(progress["cancelled"].as_bool());
}

TEST_F(HostActions, CheckNowCancelledWhileTheAgentRunsIt) {
  Enroll("db-01");
  Reply queued = Post("/host/db-01/restore-test");
  // This route answers with a redirect to the start page, unlike verify, which answers with JSON.
  EXPECT_EQ(queued.status, 303);
  EXPECT_EQ(queued.header(http::field::location), "/");
  // The agent took the request (its report cleared it) and is working.
  ASSERT_TRUE(*f.store().ClearCheckNow("db-01"));
  // A progress post before the cancel must not be told to stop, so the true answer further down is
  // due to the cancel.
  EXPECT_FALSE(AgentProgress("db-01", R"({"total":3,"done":1,"active":true,"label":"x"})"));

  // With the queued request already cleared there is nothing to drop, so the cancel is held for
  // the running agent.
  Reply c = Post("/host/db-01/check/cancel");
  EXPECT_EQ(c.body(), "{\"dropped\":false,\"stopping\":true}\n");
  // The agent learns of the cancel from the answer to its next progress post.
  EXPECT_TRUE(AgentProgress("db-01", R"({"total":3,"done":2,"active":true,"label":"y"})"));
}

TEST_F(HostActions, CheckNowCancelledBeforeItStarted) {
  Enroll("db-01");
  Post("/host/db-01/restore-test");
  // Here the request is still in the queue, so it is dropped and no agent needs to hear of it.
  Reply c = Post("/host/db-01/check/cancel");
  EXPECT_EQ(c.body(), "{\"dropped\":true,\"stopping\":false}\n");
  auto progress = Json(Send("GET", "/host/db-01/progress")).as_object();
  EXPECT_EQ(progress["label"].as_string(), "Cancelled — nothing was checked");
  // A new check now clears the old "cancelled" text.
  Post("/host/db-01/restore-test");
  // Read again after the new request, because the earlier cancel left its label in the stored
  // progress.
  progress = Json(Send("GET", "/host/db-01/progress")).as_object();
  EXPECT_EQ(progress.if_contains("label"), nullptr) << "an empty label is left out";
  EXPECT_EQ(progress.if_contains("cancelled"), nullptr) << "false is left out";
}

TEST_F(HostActions, OnlyPostChangesAnything) {
  Enroll("db-01");
  for (const char* target : {"/host/db-01/delete", "/host/db-01/restore-test", "/api/v1/hosts"}) {
    // The status codes are not checked, since a GET may be answered in different ways; what counts
    // is that nothing is reported as deleted.
    Reply r = Send("GET", target);
    EXPECT_EQ(r.body().find("deleted"), std::string::npos) << target;
  }
  // The store has the final word: the host must still be there after the GET on its delete route.
  EXPECT_TRUE(*f.store().HostExists("db-01"));
}

}  // namespace
}  // namespace ambervane::web
