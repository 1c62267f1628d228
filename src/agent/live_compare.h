// The content proof of a restore test: the restored sample compared with the file that still
// lies at its path on the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::agent {

// Live files larger than this are not hashed unless the configuration says otherwise.
inline constexpr int64_t kLiveCompareLimit = int64_t{1} << 30;

// Compares a file restored from `snapshot` (or latest) with the live file at `path`. The live
// file is hashed, at idle I/O priority, only when its size and modification time equal the
// snapshot's record of it and it is at most `limit` bytes; otherwise the answer says why not.
// Returns one of protocol's kLive... words, or "" when nothing can be said (the snapshot's
// record could not be read, or the work was cancelled).
std::string compareLive(const common::Cancel& cancel, const restic::Client& client,
                        std::string_view snapshot, const std::string& path,
                        const restic::FileDigest& restored, int64_t limit);

// SHA-256 and size of a regular file, read in pieces of 1 MiB at idle I/O priority.
common::Result<restic::FileDigest> hashLiveFile(const common::Cancel& cancel,
                                                const std::string& path);

}  // namespace ambervane::agent
