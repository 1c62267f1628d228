// The stored JSON of the planner state: keys, omit rules, round trips, damaged columns.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json.h"
#include "protocol/records_json.h"
#include "server/brain/state.h"

namespace ambervane::brain {
namespace {

// Checks how planner state is read from and written to JSON, comparing parsed values instead of
// text, so neither spacing nor the order of keys matters. Two sample columns go through FromJson
// and ToJson and must come back equal, which exposes a key that is lost, renamed or changed on the
// way. The other tests cover what an empty record writes and what is left in a record when reading
// stops at a bad value.
boost::json::value Parse(std::string_view text) {
  auto v = protocol::ParseFirstValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  // EXPECT_TRUE does not end the function; after a failure the caller goes on with a JSON null.
  return v.value_or(nullptr);
}

// Every key of the host state, as a stored column holds it.
constexpr std::string_view kHostState = R"({
  "caches": [{"path": "/root/.cache/restic", "bytes": 10, "free_bytes": 20, "total_bytes": 30}],
  "restic_version": "restic 0.14.0",
  "scanned": "2026-03-05T10:00:00.5+01:00",
  "run": {
    "id": "1772704800500000000",
    "mode": "scheduled",
    "tasks": [{"id": 1, "repo": "a", "kind": "find", "snapshot": "s1",
               "paths": ["*.sql"], "label": "checking backup contents — a…"},
              {"id": 2, "repo": "a", "kind": "check", "read_data": true, "subset": "2/4"}],
    "next_id": 2,
    "total": 4,
    "done": 1,
    "worst": {"a": {"kind": "lock", "status": "warn", "detail": "locked", "duration_ms": 3}},
    "dumps": {"a": [{"path": "/old/", "snapshot": "s1", "status": "fail", "detail": "missing"}]},
    "dump_left": {"a": 2}
  }
})";

// Every key of a repository's state.
constexpr std::string_view kRepoState = R"({
  "path": "/backup/a",
  "discovered": "/etc/systemd/system/backup.service",
  "last_deep": "2026-03-05T02:00:00Z",
  "subset_total": 4,
  "subset_next": 3,
  "part": {"part": 2, "total": 4, "last": false},
  "samples": {"s1": "/etc/hosts"},
  "dump_snap": "s1",
  "dump_dirs": ["/db"],
  "dump_searched": "2026-03-01T00:00:00Z",
  "dump_hinted": true,
  "dump_size": {"/db": 1000},
  "dump_name": {"/db": "/db/main.sql"},
  "required": [{"path": "/srv", "found": true}],
  "covered": ["/srv"],
  "req_snap": "s1",
  "req_key": "/srv",
  "req_known": true,
  "keys": 2,
  "keys_checked": "2026-03-04T00:00:00Z",
  "seen": ["s1", "s2"],
  "watching_since": "2026-01-01T00:00:00Z",
  "last_removed": "2026-02-01T00:00:00Z",
  "removed_count": 1,
  "removed_from": 3,
  "job": {"found": true, "kind": "systemd", "unit": "backup.service", "log_mark": "m1",
          "dump_paths": ["/db/main.sql"], "runs_forget": "yes"},
  "log_mark": "m1",
  "errors": ["Fatal: unable to open"],
  "skipped": 1,
  "skipped_files": ["/srv/a — permission denied"],
  "incomplete": true,
  "password_file": "/etc/restic/pw",
  "password_file_mode": "0600"
})";

TEST(StateJson, HostStateRoundTripsEveryKey) {
  const boost::json::value stored = Parse(kHostState);
  auto state = protocol::FromJson<HostState>(stored);
  // ASSERT, not EXPECT, because the lines below dereference the state and then its run.
  ASSERT_TRUE(state.has_value()) << state.error().message();
  ASSERT_TRUE(state->Run.has_value());
  EXPECT_EQ(state->Run->Tasks.size(), 2u);
  EXPECT_EQ(state->Run->DumpLeft.at("a"), 2);
  // The sample time ends in "+01:00", which is 3600 seconds. The offset has to be kept, as a time
  // turned into UTC would be written back differently.
  EXPECT_EQ(state->Scanned.Offset(), 3600);
  // Fails for a key that was read but not written, and also for one that is written without being
  // in the sample.
  EXPECT_EQ(ToJson(*state), stored);
}

TEST(StateJson, RepoStateRoundTripsEveryKey) {
  const boost::json::value stored = Parse(kRepoState);
  auto state = protocol::FromJson<RepoState>(stored);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  // "last" is false and still has to appear in the output: this record writes its keys even when
  // they hold a default.
  EXPECT_EQ(state->Part, (SubsetPart{.Part = 2, .Total = 4, .Last = false}));
  EXPECT_EQ(state->Job->RunsForget, "yes");
  EXPECT_EQ(ToJson(*state), stored);
}

TEST(StateJson, EmptyRecordsWriteOnlyTheirAlwaysKeys) {
  // A zero time is not left out but written as the first instant of year 1, so these keys are
  // there in an empty record too.
  const std::string zero = "\"0001-01-01T00:00:00Z\"";
  // Numbers, lists and maps at their defaults are mostly left out, but a run keeps "next_id" at 0
  // and writes a missing task list as null. The subset part writes all three of its keys.
  const struct {
    std::string name;
    boost::json::value got;
    std::string want;
  } cases[] = {
      {"host state", ToJson(HostState{}), "{\"scanned\":" + zero + "}"},
      {"repo state", ToJson(RepoState{}),
       "{\"path\":\"\",\"last_deep\":" + zero + ",\"dump_searched\":" + zero +
           ",\"keys_checked\":" + zero + ",\"watching_since\":" + zero +
           ",\"last_removed\":" + zero + "}"},
      {"run without tasks", ToJson(brain::Run{.ID = "5"}),
       R"({"id":"5","mode":"","tasks":null,"next_id":0})"},
      {"subset part", ToJson(SubsetPart{.Part = 1, .Total = 1, .Last = true}),
       R"({"part":1,"total":1,"last":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, Parse(c.want)) << c.name;
}

TEST(StateJson, DamagedColumnKeepsWhatWasReadBefore) {
  RepoState s;
  // "keys" holds a text where a number belongs. The path and time ahead of it are already in `s`
  // when reading stops there; "seen" comes after it and is not reached.
  const auto status = FromJson(
      Parse(R"({"path":"/b","last_deep":"2026-03-05T02:00:00Z","keys":"two","seen":["x"]})"), s);
  ASSERT_FALSE(status.has_value());
  // The message has to name the key, so that the bad value can be found in a large column.
  EXPECT_NE(status.error().message().find("keys"), std::string::npos) << status.error().message();
  EXPECT_EQ(s.Path, "/b");
  EXPECT_FALSE(s.LastDeep.IsZero());
  EXPECT_TRUE(s.Seen.empty());

  HostState h;
  // An array is no record and is refused, while null is accepted and changes nothing, so `h` still
  // equals a new state after both calls.
  EXPECT_FALSE(FromJson(Parse("[1]"), h).has_value());
  EXPECT_TRUE(FromJson(Parse("null"), h).has_value());
  EXPECT_EQ(h, HostState{});
}

}  // namespace
}  // namespace ambervane::brain
