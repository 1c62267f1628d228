// The installer and distribution routes through the real server: the install command and
// script, agent downloads, and the update offer in answers to reports.
#include "server/agents/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/crypto.h"
#include "protocol/records_json.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::agents {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;
using ambervane::testing::TempDir;
using ambervane::testing::WriteFile;
namespace fs = std::filesystem;

// Builds the request in memory, so installCommand can be tested without a server. The tls flag is
// the scheme of the connection itself, kept apart from what an X-Forwarded-Proto header claims.
Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers, bool tls = false) {
  Request r;
  for (auto& [k, v] : headers) r.http.set(k, v);
  r.tls = tls;
  return r;
}

// An accepted host ends up in a shell command and in a script, so quotes, blanks, backticks and $(
// must be refused here. A port has to be a number that fits 16 bits: 47000 passes, 99999 does not.
// IPv6 needs its closing bracket, may be followed only by a port, and is refused with a zone such
// as %eth0.
TEST(Install, PlainHostPort) {
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"backup.example.com", true},
      {"backup.example.com:47000", true},
      {"10.0.0.5:443", true},
      {"[::1]:47000", true},
      {"[fe80::1]", true},
      {"localhost", true},
      {"", false},
      {"evil$(reboot)", false},
      {"a.example.com\"; rm -rf /", false},
      {"host:port", false},
      {"host:99999", false},
      {"host:", false},
      {"user@host", false},
      {"host/path", false},
      {"-dash.example.com", false},
      {"a..b", false},
      {"[::1]x", false},
      {"[::1", false},
      {"[fe80::1%eth0]", false},
      {"host name", false},
      {"host`id`", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plainHostPort(c.host), c.ok) << c.host;
}

// The cases fix where the URL comes from. A non-empty public_url wins, and then the Host header is
// not even checked, which is why "ignored$(x)" does no harm. Otherwise Host supplies the address,
// with https if the connection is TLS or X-Forwarded-Proto says so in either letter case, and http
// if not. A non-empty pin adds -k together with --pinnedpubkey, so curl checks the key in place of
// the certificate chain.
TEST(Install, InstallCommand) {
  constexpr std::string_view kPin = "sha256//AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK=";
  struct Case {
    std::string name;
    std::string public_url;
    std::string pin;
    Request request;
    std::string host_name;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"own certificate over TLS", "", std::string(kPin),
       WithHeaders({{"Host", "srv.example.com:47000"}}, true), "db-01",
       "curl -fsSLk --pinnedpubkey " + std::string(kPin) +
           " https://srv.example.com:47000/install/agent.sh | $(command -v sudo) sh -s -- TOKEN "
           "db-01"},
      {"configured certificate, public_url with trailing slashes", " https://av.example.com// ", "",
       WithHeaders({{"Host", "ignored$(x)"}}), "db-01",
       "curl -fsSL https://av.example.com/install/agent.sh | $(command -v sudo) sh -s -- TOKEN "
       "db-01"},
      {"behind a proxy that speaks https", "", "",
       WithHeaders({{"Host", "av.example.com"}, {"X-Forwarded-Proto", "HTTPS"}}), "db-01",
       "curl -fsSL https://av.example.com/install/agent.sh | $(command -v sudo) sh -s -- TOKEN "
       "db-01"},
      {"plain http", "", "", WithHeaders({{"Host", "10.1.2.3:47000"}}), "web_1.lan",
       "curl -fsSL http://10.1.2.3:47000/install/agent.sh | $(command -v sudo) sh -s -- TOKEN "
       "web_1.lan"},
      {"a host name the shell would split is quoted", "", "", WithHeaders({{"Host", "av"}}),
       "it's; reboot",
       "curl -fsSL http://av/install/agent.sh | $(command -v sudo) sh -s -- TOKEN 'it'\\''s; "
       "reboot'"},
      {"a Host that is not host[:port]", "", "", WithHeaders({{"Host", "av$(reboot)"}}), "db", ""},
      {"no Host", "", "", WithHeaders({}), "db", ""},
      {"public_url a shell would read", "https://av.example.com/$(reboot)", "",
       WithHeaders({{"Host", "av"}}), "db", ""},
      {"public_url with characters a shell splits at is quoted", "https://av.example.com/a&b;c", "",
       WithHeaders({{"Host", "av"}}), "db",
       "curl -fsSL 'https://av.example.com/a&b;c/install/agent.sh' | $(command -v sudo) sh -s -- "
       "TOKEN db"},
      {"public_url with a port and a path", "http://10.0.0.5:8080/ambervane", "",
       WithHeaders({{"Host", "av"}}), "db",
       "curl -fsSL http://10.0.0.5:8080/ambervane/install/agent.sh | $(command -v sudo) sh -s -- "
       "TOKEN db"},
      {"public_url without a scheme", "av.example.com", "", WithHeaders({{"Host", "av"}}), "db",
       ""},
      {"public_url of another scheme", "ftp://av.example.com", "", WithHeaders({{"Host", "av"}}),
       "db", ""},
      {"public_url with a user", "https://me@av.example.com", "", WithHeaders({{"Host", "av"}}),
       "db", ""},
      {"public_url with a query", "https://av.example.com/?x=1", "", WithHeaders({{"Host", "av"}}),
       "db", ""},
      {"public_url with a blank", "https://av.example.com/a b", "", WithHeaders({{"Host", "av"}}),
       "db", ""},
  };
  for (const Case& c : cases) {
    server::Config cfg;
    cfg.PublicURL = c.public_url;
    auto got = installCommand(cfg, c.pin, c.request, "TOKEN", c.host_name);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when got holds
      // a command, so *got never reads an absent value.
      EXPECT_FALSE(got) << c.name << ": " << *got;
    } else {
      // ASSERT leaves the whole test here, which keeps the next line from dereferencing an error;
      // the cases after a failed one then do not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// There are three outcomes: a range to send, a range that cannot be met, and neither, for a header
// that is absent, malformed or asks for several ranges. With 100 bytes, "bytes=90-500" is cut at
// byte 99 and gives offset 90, length 10; "bytes=-30" means the last 30 bytes, so offset 70.
// "bytes=100-" starts just past the last byte and is unsatisfiable, while "bytes=5-2" is merely
// ignored.
TEST(Install, ParseRange) {
  struct Case {
    std::string header;
    uint64_t size;
    std::optional<ByteRange> want;
    bool unsatisfiable;
  };
  const Case cases[] = {
      {"", 100, std::nullopt, false},
      {"bytes=0-9", 100, ByteRange{0, 10}, false},
      {"bytes=90-", 100, ByteRange{90, 10}, false},
      {"bytes=90-500", 100, ByteRange{90, 10}, false},
      {"bytes=-30", 100, ByteRange{70, 30}, false},
      {"bytes=-300", 100, ByteRange{0, 100}, false},
      {"bytes=100-", 100, std::nullopt, true},
      {"bytes=-0", 100, std::nullopt, true},
      {"bytes=5-2", 100, std::nullopt, false},
      {"bytes=0-1,5-6", 100, std::nullopt, false},
      {"items=0-1", 100, std::nullopt, false},
      {"bytes=x-1", 100, std::nullopt, false},
  };
  for (const Case& c : cases) {
    RangeAsk got = parseRange(c.header, c.size);
    EXPECT_EQ(got.unsatisfiable, c.unsatisfiable) << c.header;
    // Must be an ASSERT: the lines below dereference got.range whenever the case expects a range.
    ASSERT_EQ(got.range.has_value(), c.want.has_value()) << c.header;
    if (c.want) {
      EXPECT_EQ(got.range->offset, c.want->offset) << c.header;
      EXPECT_EQ(got.range->length, c.want->length) << c.header;
    }
  }
}

// The number is seconds since the Unix epoch. Parsing takes the fixed-length form that httpDate
// writes; the older form with a full weekday and a two-digit year yields no value.
TEST(Install, HttpDateRoundTrip) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
}

// The real server with its agent directory in a temporary directory.
class Distribution : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of f, while the fixture object is still being built.
  static server::Config WithAgentDir(const TempDir& d, bool tls) {
    server::Config cfg = ServerFixture::PlainConfig();
    cfg.AgentDir = d.path().string();
    cfg.PlainHTTP = !tls;
    return cfg;
  }
  // The server looks for a platform's binary under this name in AgentDir, so a test puts an agent
  // on offer simply by writing this file.
  std::string agentFile(std::string_view platform) {
    return agents / ("ambervane-agent-" + std::string(platform));
  }
  ambervane::testing::Reply Get(const std::string& target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::string method = "GET") {
    return Fetch(f.port(), {.method = method, .target = target, .headers = std::move(headers)},
                 f.tls());
  }

  // Must stay declared before f: members are built in order and f takes its AgentDir from this
  // path. Destruction runs in reverse, so the directory object also outlives the server that reads
  // from it.
  TempDir agents;
  ServerFixture f{WithAgentDir(agents, false)};
};

// Over plain HTTP there is no certificate to pin, so PIN is empty and the curl command has neither
// -k nor --pinnedpubkey. The URL repeats the Host header of the request, not the address the
// server listens on.
TEST_F(Distribution, InstallScriptCarriesTheServerURL) {
  auto r = Get("/install/agent.sh", {{"Host", "backup-srv:47000"}});
  ASSERT_EQ(r.status, 200) << r.body();
  EXPECT_EQ(r.header(http::field::content_type), "text/x-shellscript; charset=utf-8");
  EXPECT_TRUE(r.body().starts_with("#!/bin/sh\n"));
  EXPECT_NE(r.body().find("SERVER=\"http://backup-srv:47000\"\n"), std::string::npos);
  EXPECT_NE(r.body().find("PIN=\"\"\n"), std::string::npos);
  EXPECT_NE(r.body().find("CURL=\"curl -fsSL\"\n"), std::string::npos);
}

TEST_F(Distribution, InstallScriptRefusesAHostThatIsNotPlain) {
  // The script holds the URL between double quotes, where the shell still expands $( and where a
  // quote would end the string. A slash would turn the rest of the host into a path.
  for (std::string host : {"x$(touch /tmp/pwned)", "a\"b", "srv/evil"}) {
    auto r = Get("/install/agent.sh", {{"Host", host}});
    EXPECT_EQ(r.status, 400) << host;
    // The refusal must not echo the host back. Only the first host contains this word, so the
    // check bites on that one.
    EXPECT_EQ(r.body().find("pwned"), std::string::npos);
    EXPECT_NE(r.body().find("\"error\""), std::string::npos) << r.body();
  }
}

// Builds its own server, since the Distribution fixture is fixed to plain HTTP. The expected pin
// is the one the client saw on this very connection, so the test proves that the script pins the
// key actually being served.
TEST(DistributionTls, InstallScriptPinsTheOwnCertificate) {
  server::Config cfg = ServerFixture::PlainConfig();
  cfg.PlainHTTP = false;
  ServerFixture f(cfg);
  auto r = Fetch(f.port(), {.target = "/install/agent.sh"}, /*tls=*/true);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.peer_pin.starts_with("sha256//")) << r.peer_pin;
  EXPECT_NE(r.body().find("SERVER=\"https://127.0.0.1\"\n"), std::string::npos) << r.body();
  EXPECT_NE(r.body().find("PIN=\"" + r.peer_pin + "\"\n"), std::string::npos);
  EXPECT_NE(r.body().find("CURL=\"curl -fsSLk --pinnedpubkey " + r.peer_pin + "\"\n"),
            std::string::npos);
}

TEST_F(Distribution, Downloads) {
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the E of ELF would become part of the escape. The length matters too, as the ranges
  // below count on 30 bytes: byte 0 is the escape, bytes 1-3 are "ELF", and the last four, 26-29,
  // are "6789".
  const std::string bytes =
      "\x7f"
      "ELF-pretend-agent-00123456789";  // 30 bytes
  WriteFile(agentFile("linux-amd64"), bytes);
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // The expected Last-Modified comes from the file itself rather than from the clock, so the test
  // does not depend on when it runs. Sending the same value back in If-Modified-Since means
  // nothing has changed, hence the 304.
  struct stat st {};
  ASSERT_EQ(::stat(agentFile("linux-amd64").c_str(), &st), 0);
  const std::string modified = httpDate(st.st_mtim.tv_sec);
  // The two 404 answers differ on purpose: linux-386 is not a platform the route knows and gets
  // the general page, while linux-arm64 is known but has no file, so the answer names the binary
  // that is absent.
  const Case cases[] = {
      {"/download/agent/linux-amd64", {}, 200, bytes, ""},
      {"/download/agent/linux-amd64", {{"Range", "bytes=1-3"}}, 206, "ELF", "bytes 1-3/30"},
      {"/download/agent/linux-amd64", {{"Range", "bytes=-4"}}, 206, "6789", "bytes 26-29/30"},
      {"/download/agent/linux-amd64", {{"Range", "bytes=30-"}}, 416, "", "bytes */30"},
      {"/download/agent/linux-amd64", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"/download/agent/linux-386", {}, 404, "404 page not found\n", ""},
      {"/download/agent/linux-arm64",
       {},
       404,
       "agent binary ambervane-agent-linux-arm64 is not on the server\n",
       ""},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
    // An absent header reads as an empty string here, so the cases with an empty content_range
    // also check that none was sent.
    EXPECT_EQ(r.header(http::field::content_range), c.content_range) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.header(http::field::content_type), "application/octet-stream");
      EXPECT_EQ(r.header(http::field::content_disposition),
                "attachment; filename=\"ambervane-agent\"");
      EXPECT_EQ(r.header(http::field::last_modified), modified);
    }
  }
  // HEAD has to announce the length of the full file, 30, just as a GET would.
  auto head = Get("/download/agent/linux-amd64", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header(http::field::content_length), "30");
  EXPECT_NE(f.logs().find("agent download requested but the binary is missing"), std::string::npos);
  // The log carries the full path for the operator, whereas the client was told only the file
  // name.
  EXPECT_NE(f.logs().find(agentFile("linux-arm64")), std::string::npos);
}

// A mere test for existence would accept the directory; the route has to treat anything that
// cannot be served as a file here like an absent binary, with the same answer.
TEST_F(Distribution, DirectoryInPlaceOfTheFileIsMissing) {
  fs::create_directories(agentFile("linux-arm64"));
  auto r = Get("/download/agent/linux-arm64");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body(), "agent binary ambervane-agent-linux-arm64 is not on the server\n");
}

// The offer rides on answers to full reports of hosts whose auto_update is on.
class UpdateOffer : public Distribution {
 protected:
  // Enrolling directly in the store gives the bearer token that Offer sends; without it the report
  // would not be accepted as coming from db-01.
  void SetUp() override {
    auto t = f.store().EnrollHost("db-01");
    ASSERT_TRUE(t);
    token = *t;
  }
  // Sends one report over HTTP and returns the update found in the answer. An unreadable answer
  // also returns nullopt, but it marks the test failed first, so it cannot pass for "no offer".
  std::optional<protocol::AgentUpdate> Offer(bool partial, std::string platform = "linux-amd64") {
    protocol::Report r;
    r.HostName = "db-01";
    r.AgentVersion = "106";
    r.SentAt = common::Time::Now();
    r.Platform = platform;
    r.Partial = partial;
    // Facts are what a full report carries; a partial one goes out without them.
    if (!partial) r.Facts = protocol::HostFacts{};
    auto reply = Fetch(f.port(), {.method = "POST",
                                  .target = "/api/v1/report",
                                  .body = protocol::ToJsonText(r),
                                  .headers = {{"Authorization", "Bearer " + token}}});
    EXPECT_EQ(reply.status, 200) << reply.body();
    auto answer = protocol::FromJsonText<protocol::ReportResponse>(reply.body());
    EXPECT_TRUE(answer) << reply.body();
    return answer ? answer->Update : std::nullopt;
  }
  std::string token;
};

// Takes away one condition at a time from a report that does get an offer: the report being full,
// a file for the platform, a known platform, and finally the host's auto_update.
TEST_F(UpdateOffer, FullReportsOnly) {
  WriteFile(agentFile("linux-amd64"), "agent one");
  auto offer = Offer(false);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->SHA256, common::Sha256Hex("agent one"));
  EXPECT_EQ(offer->Path, "/download/agent/linux-amd64");
  EXPECT_FALSE(Offer(true));
  EXPECT_FALSE(Offer(false, "linux-arm64")) << "no arm64 file";
  EXPECT_FALSE(Offer(false, "linux-386"));

  // The token leads to the host's id and the id to its settings. Changing one field of the stored
  // settings keeps the others as they were, so the missing offer below can only come from
  // AutoUpdate.
  store::HostSettings s = *f.store().SettingsByID(*f.store().AuthToken(token));
  s.AutoUpdate = false;
  ASSERT_TRUE(f.store().SaveSettings("db-01", s));
  EXPECT_FALSE(Offer(false));
}

// The digest is remembered together with the file's size and modification time, and a change in
// either one must lead to a new digest. The steps build on each other and change one of the two at
// a time.
TEST_F(UpdateOffer, DigestFollowsTheFileNotEveryReport) {
  const std::string path = agentFile("linux-amd64");
  WriteFile(path, "agent one");
  ASSERT_EQ(Offer(false)->SHA256, common::Sha256Hex("agent one"));

  // Same size and modification time: the cached digest stands, the file is not read again.
  auto mod = fs::last_write_time(path);
  WriteFile(path, "agent two");
  // Writing moved the modification time, so it is put back. Both texts are 9 bytes long, which
  // leaves the content as the only difference.
  fs::last_write_time(path, mod);
  EXPECT_EQ(Offer(false)->SHA256, common::Sha256Hex("agent one"));

  // A new modification time (the operator placed a new file): the new digest.
  fs::last_write_time(path, mod + std::chrono::seconds(5));
  EXPECT_EQ(Offer(false)->SHA256, common::Sha256Hex("agent two"));
  WriteFile(path, "agent three, longer");
  // The time is set to the value of the previous step, so here only the size differs, 19 bytes
  // against 9.
  fs::last_write_time(path, mod + std::chrono::seconds(5));
  EXPECT_EQ(Offer(false)->SHA256, common::Sha256Hex("agent three, longer"));

  // A remembered digest must not keep the offer alive once the file is gone, as the download would
  // then answer 404.
  fs::remove(path);
  EXPECT_FALSE(Offer(false));
}

}  // namespace
}  // namespace ambervane::agents
