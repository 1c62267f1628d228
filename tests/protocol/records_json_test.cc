/*
 * Fixes the JSON form of the protocol's records: which keys are written, in what order, and what a
 * missing, null, unknown or wrongly typed key reads as. Records pass through ToJsonText and
 * FromJsonText. One helper writes a record and reads it back; another starts from a fixture,
 * compares the rewritten text and then hands the record to the first. The other tests compare
 * small exact texts, field values and error messages. No test depends on what another one did.
 */
#include "protocol/records_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testutil/paths.h"

namespace ambervane::protocol {
namespace {

using namespace std::chrono_literals;

common::Time At(std::string_view text) {
  auto t = common::Time::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(common::Time());
}

// A file that can't be opened leaves the text empty, so the check reports its name here and not
// just as a later parse error.
std::string Fixture(const std::string& name) {
  std::ifstream in(ambervane::testing::SourceDir() + "/tests/fixtures/protocol/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::set<std::string> Keys(const boost::json::value& v) {
  std::set<std::string> keys;
  for (const auto& entry : v.as_object()) keys.emplace(entry.key());
  return keys;
}

// Compares the records with ==, then both writings as text, which also catches a difference that
// == doesn't look at. A failed ASSERT leaves only this helper; the calling test goes on.
template <class T>
void ExpectRoundTrip(const T& record) {
  const std::string text = ToJsonText(record);
  auto back = FromJsonText<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_EQ(*back, record) << text;
  EXPECT_EQ(ToJsonText(*back), text);
}

// A fully filled record reads back and writes the same text: every key, in the order the
// records define, with the omit and null rules applied (the fixture lists only the keys that
// must be written, including null lists and [] lists).
template <class T>
void ExpectFixtureRewritesItself(const std::string& name) {
  const std::string text = Fixture(name);
  auto record = FromJsonText<T>(text);
  ASSERT_TRUE(record) << name << ": " << record.error().message();
  auto parsed = ParseFirstValue(text);
  ASSERT_TRUE(parsed);
  // Parsing and serializing the fixture drops its line breaks and indentation. Boost.JSON objects
  // keep the order in which keys were inserted, so a key written in the wrong place still fails.
  EXPECT_EQ(ToJsonText(*record), Serialize(*parsed)) << name;
  ExpectRoundTrip(*record);
}

// Rewriting alone would miss a mistake that reader and writer share, such as two keys swapped in
// both, so single values are checked too. They follow report_full.json and must change with it.
TEST(RecordsJsonTest, FullReportFixture) {
  ExpectFixtureRewritesItself<Report>("report_full.json");
  auto r = FromJsonText<Report>(Fixture("report_full.json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ReportInterval, Duration(1h));
  EXPECT_EQ(r->SentAt.Offset(), 3600);
  ASSERT_TRUE(r->Facts);
  ASSERT_EQ(r->Facts->Repos.size(), 2u);
  EXPECT_TRUE(r->Facts->Repos[1].Snapshots.IsNull());
  EXPECT_FALSE(r->Facts->Repos[0].Snapshots[1].Paths.IsNull());
  ASSERT_EQ(r->Results.size(), 8u);
  EXPECT_EQ(r->Results[1].Exists.at("/nope"), false);
  EXPECT_EQ(r->Results[7].Kind, "frobnicate");  // unknown kinds pass through
  ASSERT_TRUE(r->Update);
  EXPECT_EQ(r->Update->Outcome, kUpdateRolledBack);
}

TEST(RecordsJsonTest, FullRepoReportFixture) {
  ExpectFixtureRewritesItself<RepoReport>("repo_report_full.json");
}

TEST(RecordsJsonTest, RoundTrips) {
  ExpectRoundTrip(Report{});
  ExpectRoundTrip(RepoReport{});
  ExpectRoundTrip(ReportResponse{
      .Accepted = true,
      .ReportSec = 3600,
      .Run = "r-1",
      .Tasks = {Task{.ID = 1,
                     .Repo = "main",
                     .Kind = std::string(kTaskCheck),
                     .Label = "Check…",
                     .ReadData = true,
                     .Subset = "3/12"},
                Task{.ID = 2,
                     .Repo = "main",
                     .Kind = std::string(kTaskFind),
                     .Snapshot = "1a2b",
                     .Path = "/etc/x",
                     .Paths = {"*.sql", "a<b>"}}},
      .Progress = std::string(kProgressVerify),
      .TimeoutSec = 7200,
      .Update = AgentUpdate{.SHA256 = "ab12", .Path = "/download/agent/linux-amd64"}});
  // A fraction of a second and a negative offset are what a change to whole seconds or to UTC
  // would lose.
  ExpectRoundTrip(Progress{.Total = 4,
                           .Done = 2,
                           .Active = true,
                           .Label = "Restoring…",
                           .Scheduled = true,
                           .Since = At("2024-03-01T12:00:00.25-05:00"),
                           .Cancelled = true});
  ExpectRoundTrip(WorkResponse{.Work = true, .ReportSec = 60});
  ExpectRoundTrip(ProgressResponse{.Cancel = true});
  ExpectRoundTrip(HostHealth{.Caches = {CacheDir{.Path = "/root/.cache/restic", .Bytes = 5}},
                             .Uncovered = {"/srv"},
                             .RequiredChecked = true,
                             .ResticVersion = "restic 0.14.0"});
  // Three values are empty but present: a filled list without entries, a set time that is zero,
  // and a health record around an empty retention. Taken for unset, they would be lost on the way.
  RepoReport filled_empty;
  filled_empty.Snapshots.MarkFilled();
  filled_empty.LastBackupAt = common::Time();  // present, though the zero time
  filled_empty.Health = RepoHealth{.Retention = Retention{}};
  ExpectRoundTrip(filled_empty);
}

TEST(RecordsJsonTest, PartialReportLeavesOutEmptyKeys) {
  Report r{.HostName = "web-1",
           .AgentVersion = "106",
           .ReportInterval = 15min,
           .SentAt = At("2024-03-01T12:30:45Z"),
           .TZOffset = 0,
           .Partial = true};
  // The set shows which key is missing or extra; the exact text after it also fixes order and
  // form, such as 15 minutes written as 15m0s.
  EXPECT_EQ(Keys(ToJson(r)), (std::set<std::string>{"host_name", "agent_version", "report_interval",
                                                    "sent_at", "tz_offset", "partial"}));
  EXPECT_EQ(ToJsonText(r),
            R"({"host_name":"web-1","agent_version":"106","report_interval":"15m0s",)"
            R"("sent_at":"2024-03-01T12:30:45Z","tz_offset":0,"partial":true})");
}

// At their zero value some keys are left out, while others are written as 0, false, null or the
// zero time. Progress with just Active set writes total, done and since, but no label.
TEST(RecordsJsonTest, AlwaysWrittenFields) {
  const struct {
    std::string what;
    // Already text when the table is built, so different record types fit in one table.
    std::string got;
    std::string want;
  } cases[] = {
      {"response without tasks", ToJsonText(ReportResponse{.Accepted = true}),
       R"({"accepted":true,"report_sec":0})"},
      {"progress with zero since", ToJsonText(Progress{.Active = true}),
       R"({"total":0,"done":0,"active":true,"since":"0001-01-01T00:00:00Z"})"},
      {"unlocked lock result", ToJsonText(TaskResult{.ID = 3, .Kind = "lock"}),
       R"({"id":3,"kind":"lock"})"},
      {"empty work response", ToJsonText(WorkResponse{}), R"({"work":false,"report_sec":0})"},
      {"no cancel", ToJsonText(ProgressResponse{}), "{}"},
      {"never filled repo report", ToJsonText(RepoReport{}),
       R"({"name":"","path":"","type":"","last_backup_at":null,"size_bytes":0,)"
       R"("free_bytes":0,"snapshots":null,"results":null})"},
      {"snapshot without paths", ToJsonText(SnapshotInfo{.ID = "a"}),
       R"({"id":"a","time":"0001-01-01T00:00:00Z","paths":null})"},
      {"snapshot with filled empty paths",
       ToJsonText(SnapshotFact{.ID = "a", .Paths = std::vector<std::string>{}}),
       R"({"id":"a","time":"0001-01-01T00:00:00Z","paths":[]})"},
      {"job not found", ToJsonText(JobDiag{}), R"({"found":false})"},
      {"retention", ToJsonText(Retention{}), R"({"watching_since":"0001-01-01T00:00:00Z"})"},
      {"host facts", ToJsonText(HostFacts{}), R"({"repos":null})"},
      {"html in text", ToJsonText(CheckResult{.Kind = "lock", .Status = "warn", .Detail = "<b>&"}),
       R"({"kind":"lock","status":"warn","detail":"\u003cb\u003e\u0026"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The reading side of the lock row above: the writer leaves out false and 0, so a missing key has
// to mean the same.
TEST(RecordsJsonTest, LockResultReadsMissingKeysAsZero) {
  auto r = FromJsonText<TaskResult>(R"({"id":3,"kind":"lock"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Locked);
  EXPECT_EQ(r->LockAge, 0);
  EXPECT_FALSE(r->LogTime);
  EXPECT_FALSE(r->Dump);
}

TEST(RecordsJsonTest, UnknownKeysAreIgnored) {
  // Unknown keys stand at four levels: the report, its facts, a repository and a result. The known
  // keys beside them must still be read.
  auto r = FromJsonText<Report>(R"({
    "host_name": "web-1", "shiny_new_field": {"deep": [1, 2, {"x": null}]},
    "facts": {"repos": [{"name": "main", "colour": "blue", "snapshots": []}], "extra": 1},
    "results": [{"id": 1, "kind": "stats", "bytes": 10, "future": true}]
  })");
  ASSERT_TRUE(r) << r.error().message();
  Report want{.HostName = "web-1"};
  want.Facts = HostFacts{.Repos = {RepoFacts{.Name = "main", .Snapshots = {}}}};
  // The text gives [] for snapshots, not null, so the expected list has to be marked as filled
  // too.
  want.Facts->Repos[0].Snapshots.MarkFilled();
  want.Results = {TaskResult{.ID = 1, .Kind = "stats", .Bytes = 10}};
  EXPECT_EQ(*r, want);
}

TEST(RecordsJsonTest, NullEmptyAndMissingReadAlike) {
  // An empty string means the key is left out: the third text is just {"name":"a"}.
  for (const std::string value : {"null", "[]", ""}) {
    const std::string key = value.empty() ? "" : R"(,"snapshots":)" + value;
    auto repo = FromJsonText<RepoFacts>(R"({"name":"a")" + key + "}");
    ASSERT_TRUE(repo) << value;
    EXPECT_TRUE(repo->Snapshots.empty()) << value;

    const std::string found = value.empty() ? "" : R"(,"found":)" + value;
    auto result = FromJsonText<TaskResult>(R"({"id":1)" + found + "}");
    ASSERT_TRUE(result) << value;
    EXPECT_TRUE(result->Found.empty()) << value;
  }
  for (const std::string value : {"null", "{}", ""}) {
    const std::string key = value.empty() ? "" : R"(,"exists":)" + value;
    auto result = FromJsonText<TaskResult>(R"({"id":1)" + key + "}");
    ASSERT_TRUE(result) << value;
    EXPECT_TRUE(result->Exists.empty()) << value;
  }
  for (const std::string text : {R"({"job":null,"health":null,"last_backup_at":null})", "{}"}) {
    auto repo = FromJsonText<RepoReport>(text);
    ASSERT_TRUE(repo) << text;
    EXPECT_FALSE(repo->Job) << text;
    EXPECT_FALSE(repo->Health) << text;
    EXPECT_FALSE(repo->LastBackupAt) << text;
  }
  // Scalars given as null keep their zero value, as if missing.
  auto progress =
      FromJsonText<Progress>(R"({"total":null,"label":null,"active":null,"since":null})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, Progress{});
}

// A message leads from the outermost key to the faulty value, with list positions counted from 0,
// so the second result gives "results: 1: exists: /a". The number 18446744073709551615 is 2^64 -
// 1, too large for a signed 64-bit integer, and must be refused, not wrapped to -1. Null is an
// error for report_interval, though the scalars of Progress take it as zero.
TEST(RecordsJsonTest, WrongTypesAreErrorsNamingTheKey) {
  const struct {
    std::string json;
    std::string error;  // start of the error text
  } cases[] = {
      {R"({"host_name":5})", "host_name: expected a string, got 5"},
      {R"({"tz_offset":"5"})", R"(tz_offset: expected a 64-bit integer, got "5")"},
      {R"({"tz_offset":1.5})", "tz_offset: expected a 64-bit integer"},
      {R"({"tz_offset":18446744073709551615})", "tz_offset: expected a 64-bit integer"},
      {R"({"partial":"true"})", "partial: expected true or false"},
      {R"({"partial":1})", "partial: expected true or false"},
      {R"({"sent_at":"yesterday"})", "sent_at: invalid time"},
      {R"({"sent_at":1709292645})", "sent_at: expected a time string"},
      {R"({"report_interval":3600})", "report_interval: missing unit"},
      {R"({"report_interval":null})", "report_interval: invalid duration"},
      {R"({"found":"main"})", "found: expected an array"},
      {R"({"facts":[]})", "facts: expected an object"},
      {R"({"facts":{"repos":[{"name":"a","free_bytes":"5"}]}})",
       R"(facts: repos: 0: free_bytes: expected a 64-bit integer, got "5")"},
      {R"({"results":[{"id":1},{"exists":{"/a":"yes"}}]})",
       R"(results: 1: exists: /a: expected true or false, got "yes")"},
      {R"({"results":[{"log_time":"2024-03-01"}]})", "results: 0: log_time: invalid time"},
      {"[]", "expected an object"},
      {R"("report")", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = FromJsonText<Report>(c.json);
    ASSERT_FALSE(r) << "accepted: " << c.json;
    // Comparing only the start lets a row leave out the end of the message; a message shorter than
    // the expected text still fails.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << c.json;
  }
  // A body of null reads as an empty report, like a missing object.
  auto empty = FromJsonText<Report>("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Report{});
}

TEST(RecordsJsonTest, ListColumns) {
  // A List tells never filled from filled but empty: the first is written as null, the second as
  // []. Reading null at the end of the test has to give a null list again.
  const List<SnapshotInfo> never;
  EXPECT_EQ(ToJsonText(never), "null");
  const List<SnapshotInfo> empty = std::vector<SnapshotInfo>{};
  EXPECT_EQ(ToJsonText(empty), "[]");
  const std::vector<DumpCheck> dumps = {DumpCheck{.Path = "/d.sql", .Status = "ok"}};
  const std::string text = ToJsonText(dumps);
  EXPECT_EQ(text, R"([{"path":"/d.sql","snapshot":"","status":"ok","detail":""}])");
  auto back = FromJsonText<std::vector<DumpCheck>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dumps);
  auto null_list = FromJsonText<List<SnapshotInfo>>("null");
  ASSERT_TRUE(null_list);
  EXPECT_TRUE(null_list->IsNull());
}

}  // namespace
}  // namespace ambervane::protocol
