// The restic client: runs the restic program for one repository and reads its output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/restic/parse.h"
#include "agent/restic/records.h"
#include "common/cancel.h"
#include "common/error.h"
#include "common/process.h"

namespace ambervane::restic {

// Collected output beyond this is refused rather than held (a snapshot list of this size
// would be hundreds of thousands of snapshots).
inline constexpr size_t kOutputLimit = size_t{256} << 20;

// One repository's restic. Holds no mutable state: operations may run at once, each with
// its own child process, and each kills restic's process group when its Cancel stops.
//
// Arguments that come from outside (snapshot IDs, paths, patterns) are passed after "--",
// so that a value starting with "-" is never taken for one of restic's options (such as
// --password-command, which would run a program of the sender's choice).
//
// Snapshot arguments: where an operation says "or latest", an empty ID means "latest";
// elsewhere the ID is passed as given, even when empty.
struct Client {
  std::string Bin = "restic";    // found through the search path
  std::string Repo;              // for reference; restic learns it from Env
  std::vector<std::string> Env;  // "NAME=value" added to every run; the later entry wins

  // "snapshots --json".
  common::Result<std::vector<Snapshot>> Snapshots(const common::Cancel& cancel) const;
  // "stats --mode raw-data --json" over the whole repository.
  common::Result<restic::Stats> Stats(const common::Cancel& cancel) const;
  // The raw-data size of one snapshot (or latest).
  common::Result<int64_t> SnapshotSize(const common::Cancel& cancel,
                                       std::string_view snapshot) const;
  // "stats --mode restore-size --json" of one snapshot (as given).
  common::Result<restic::ContentSize> ContentSize(const common::Cancel& cancel,
                                                  std::string_view snapshot) const;
  // Files of the snapshot (as given) whose names match one of the patterns, ignoring case.
  common::Result<std::vector<FoundFile>> FindFiles(const common::Cancel& cancel,
                                                   std::string_view snapshot,
                                                   const std::vector<std::string>& patterns) const;
  // Files directly inside the directories, in listing order.
  common::Result<std::vector<FoundFile>> ListDir(const common::Cancel& cancel,
                                                 std::string_view snapshot,
                                                 const std::vector<std::string>& dirs) const;
  // For each path as requested, whether the snapshot (as given) holds it; one listing of the
  // paths' parent directories.
  common::Result<std::map<std::string, bool>> Exists(const common::Cancel& cancel,
                                                     std::string_view snapshot,
                                                     const std::vector<std::string>& paths) const;
  // The snapshot's (as given) record of the regular file `path`; none when it holds no such
  // file.
  common::Result<std::optional<FileRecord>> FileRecordOf(const common::Cancel& cancel,
                                                         std::string_view snapshot,
                                                         std::string_view path) const;
  // The number of keys of the repository.
  common::Result<int64_t> KeyCount(const common::Cancel& cancel) const;
  // The restic release ("0.16.4"); "" when the output is not recognised.
  common::Result<std::string> Version(const common::Cancel& cancel) const;
  // Removes stale locks.
  common::Status Unlock(const common::Cancel& cancel) const;
  // The age of the oldest lock (against the clock when it returns), if any.
  common::Result<LockAge> OldestLock(const common::Cancel& cancel) const;
  // "check", reading all data or one part ("1/5") of it. A check refused because of a lock
  // runs unlock and then the same check once more.
  common::Status Check(const common::Cancel& cancel, bool read_data, std::string_view subset) const;
  // A file of the snapshot (or latest) for a restore test: the first of 1 KiB–1 MiB in listing
  // order (the listing stops there), else the smallest.
  common::Result<std::string> PickSampleFile(const common::Cancel& cancel,
                                             std::string_view snapshot) const;
  // Streams the file out of the snapshot (or latest) through SHA-256. A path the snapshot
  // lacks gives an error of kind kSampleNotFound.
  common::Result<FileDigest> DumpSHA256(const common::Cancel& cancel, std::string_view snapshot,
                                        std::string_view path) const;
  // Streams the file out of the snapshot (as given) into `sink`, as restic produces it. An
  // error from the sink stops restic and is returned. Not-found as for DumpSHA256.
  common::Status Dump(const common::Cancel& cancel, std::string_view snapshot,
                      std::string_view path, const common::ChunkSink& sink) const;
};

// A client that runs "restic" for the repository with the given environment entries.
Client New(std::string repo, std::vector<std::string> env);

}  // namespace ambervane::restic
