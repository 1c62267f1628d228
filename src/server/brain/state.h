// The planner's persisted state per host and per repository, and the operator's pending requests.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "protocol/list.h"
#include "protocol/records.h"

namespace ambervane::brain {

// Stored as JSON in host.brain_json and repository.brain_json (see state_json.cc for the keys).
// Times are always written; a zero common::Time means "never set". Every member has an
// initialiser, so designated initialisers may leave any of them out.

// One part of a read-data sweep.
struct SubsetPart {
  int64_t Part = 0;   // 1-based
  int64_t Total = 0;  // number of parts of the sweep
  bool Last = false;  // the last part of the sweep
  bool operator==(const SubsetPart&) const = default;
};

// The batch of work an agent is carrying out; a host has at most one.
struct Run {
  std::string ID{};    // decimal nanoseconds since 1970 of the server time the run started
  std::string Mode{};  // "live", "verify", "scheduled" or "" (routine tasks only)
  protocol::List<protocol::Task> Tasks{};  // every task handed out, in order
  int64_t NextID = 0;                      // the last task id given out
  int64_t Total = 0;                       // carried along; the planner never sets it
  int64_t Done = 0;                        // restore-test results digested in this run
  std::map<std::string, protocol::CheckResult> Worst{};  // most severe result per repository
  // Dump verdicts collected while dump reads of a repository are outstanding, and how many.
  std::map<std::string, std::vector<protocol::DumpCheck>> Dumps{};
  std::map<std::string, int64_t> DumpLeft{};
  bool operator==(const Run&) const = default;
};

struct HostState {
  std::vector<protocol::CacheDir> Caches{};  // from the last host scan
  std::string ResticVersion{};               // from the last host scan
  common::Time Scanned{};                    // server time a host scan was last asked for
  std::optional<brain::Run> Run{};           // the run in progress
  bool operator==(const HostState&) const = default;
};

struct RepoState {
  std::string Path{};
  std::string Discovered{};
  common::Time LastDeep{};  // server time the last deep pass was planned
  // Read-data rotation: number of parts and the next part (1-based), and the part planned in
  // the last deep pass (none when that pass had no rotation).
  int64_t SubsetTotal = 0;
  int64_t SubsetNext = 0;
  std::optional<SubsetPart> Part{};
  std::map<std::string, std::string> Samples{};  // snapshot id → file restored in a test
  // Snapshots whose failed restore test was planned again: a failure is repeated once at the
  // next cycle, then at every deep pass, until the snapshot passes or leaves the repository.
  std::vector<std::string> Retested{};
  // Database dumps: the snapshot last searched or listed, the directories that hold dumps,
  // when the last full search was digested, whether the directories came from the job's dump
  // paths, and per directory the size and path of the last dump read back.
  std::string DumpSnap{};
  std::vector<std::string> DumpDirs{};
  common::Time DumpSearched{};
  bool DumpHinted = false;
  std::map<std::string, int64_t> DumpSize{};
  std::map<std::string, std::string> DumpName{};
  // Required paths: the result of the last check, the paths looked for, the snapshot and the
  // cleaned path list it was made for, and whether it is complete for those.
  std::vector<protocol::RequiredCheck> Required{};
  std::vector<std::string> Covered{};
  std::string ReqSnap{};
  std::string ReqKey{};
  bool ReqKnown = false;
  int64_t Keys = 0;
  common::Time KeysChecked{};
  // Retention watching: snapshot ids of the last facts report and the last removal.
  std::vector<std::string> Seen{};
  common::Time WatchingSince{};
  common::Time LastRemoved{};
  int64_t RemovedCount = 0;
  int64_t RemovedFrom = 0;
  // The backup job as last reported, and what its last log said.
  std::optional<protocol::JobFacts> Job{};
  std::string LogMark{};
  std::vector<std::string> Errors{};
  int64_t Skipped = 0;
  std::vector<std::string> SkippedFiles{};
  bool Incomplete = false;
  std::string PasswordFile{};
  std::string PasswordFileMode{};
  bool operator==(const RepoState&) const = default;
};

// Operator requests taken from the host row for one planning step.
struct Pending {
  bool CheckNow = false;  // "check now" on the dashboard
  // Repository name → snapshot ids to restore-test; an empty list means every snapshot.
  std::map<std::string, std::vector<std::string>> Verify{};
  bool operator==(const Pending&) const = default;
};

// JSON forms. Reading takes an object (null reads as an empty record), ignores unknown keys
// and stops at the first value of the wrong type with an error naming its key; the fields read
// before it keep their values, which is what a load of a damaged column wants.
boost::json::value ToJson(const SubsetPart& r);
boost::json::value ToJson(const Run& r);
boost::json::value ToJson(const HostState& r);
boost::json::value ToJson(const RepoState& r);
common::Status FromJson(const boost::json::value& v, SubsetPart& out);
common::Status FromJson(const boost::json::value& v, Run& out);
common::Status FromJson(const boost::json::value& v, HostState& out);
common::Status FromJson(const boost::json::value& v, RepoState& out);

}  // namespace ambervane::brain
