// Task planning helpers: the start time of heavy checks, re-check ages, dump locations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace ambervane::brain {

// File patterns of database dumps, in the order a search sends them: text dumps and pg_dump's
// archives, plain or in the compressions the agent reads.
inline constexpr std::array<std::string_view, 11> dumpPatterns = {
    "*.sql",     "*.sql.gz",  "*.sql.zst",  "*.dump",    "*.pgdump",  "*.sql.xz",
    "*.sql.bz2", "*.dump.gz", "*.dump.zst", "*.dump.xz", "*.dump.bz2"};

// A time of day "H:MM" or "HH:MM" (hours 0–23, minutes 00–59, nothing else) as minutes after
// midnight; none when the text does not read.
std::optional<int> startMinutes(std::string_view text);

// Whether the agent's local wall clock (`sentAt` moved by `tzOffset` seconds) has reached
// today's start time. True when there is no readable start time.
bool startReached(const common::Time& sentAt, int64_t tzOffset, std::string_view startTime);

// Whether at least `days` × 24 hours lie between `then` and `now`; a never-set `then` is
// always old enough. Computed without overflow for any day count.
bool olderThanDays(const common::Time& now, const common::Time& then, int64_t days);

// The directory of a path: the cleaned text up to its last "/" ("." when there is none, "/"
// for a file at the root). Cleaning folds repeated "/", "." and ".." lexically.
std::string dirPart(std::string_view path);
// The text after the last "/".
std::string_view baseName(std::string_view path);

}  // namespace ambervane::brain
