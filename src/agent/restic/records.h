// Records read from restic's JSON output, named after restic's keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace ambervane::restic {

// `summary` of a snapshot; restic writes it from release 0.17 on.
struct SnapshotSummary {
  int64_t TotalFilesProcessed = 0;  // total_files_processed
  int64_t TotalBytesProcessed = 0;  // total_bytes_processed
  bool operator==(const SnapshotSummary&) const = default;
};

// One element of "snapshots --json".
struct Snapshot {
  std::string ShortID;  // short_id
  common::Time Time;    // time
  std::vector<std::string> Paths;
  std::string Hostname;
  std::optional<SnapshotSummary> Summary;  // absent when restic gave none
  bool operator==(const Snapshot&) const = default;
};

// "stats --json".
struct Stats {
  int64_t TotalSize = 0;       // total_size
  int64_t TotalBlobCount = 0;  // total_blob_count
  int64_t TotalFileCount = 0;  // total_file_count
  bool operator==(const Stats&) const = default;
};

// A file found in a snapshot ("find --json" matches, "ls --json" nodes).
struct FoundFile {
  std::string Path;
  std::string Type;
  int64_t Size = 0;
  bool operator==(const FoundFile&) const = default;
};

// `ContentSize` of a snapshot: what a restore would write.
struct ContentSize {
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool operator==(const ContentSize&) const = default;
};

// `OldestLock`: the age of the oldest lock when the repository holds any.
struct LockAge {
  std::chrono::nanoseconds Age{0};
  bool Locked = false;
  bool operator==(const LockAge&) const = default;
};

// `DumpSHA256`: the digest of a file streamed out of a snapshot and its size as read.
struct FileDigest {
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Bytes = 0;
  bool operator==(const FileDigest&) const = default;
};

// A file as a snapshot records it ("ls --json" of the file's path): what the live file is
// compared against before its bytes are.
struct FileRecord {
  std::string Path;
  int64_t Size = 0;
  common::Time MTime;  // mtime, to the nanosecond
  bool operator==(const FileRecord&) const = default;
};

}  // namespace ambervane::restic
