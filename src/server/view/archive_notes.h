// The notes under an archive, in a fixed order: restore test, dumps, a shrunken backup, the
// job, health and watch findings, and a read-data sweep under way.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/records.h"
#include "server/view/note.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

std::vector<Note> archiveNotes(const RepoRow& row);

// (note, present): the newest restore test; absent without one.
std::pair<Note, bool> restoreNote(const std::optional<RestoreRun>& run);

// The newest listed snapshot's id; "" without a list.
std::string_view newestSnapshotID(const std::vector<protocol::SnapshotInfo>& snapshots);

// A note per dump that is not fine, and per dump found but not read to its end; for the dumps
// read to their end, one note for all of them — "OK" only when they were read in `newest` (the
// newest snapshot's id; "" when unknown).
std::vector<Note> dumpNotes(const std::vector<protocol::DumpCheck>& dumps,
                            std::string_view newest = {});

}  // namespace ambervane::view
