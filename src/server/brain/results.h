// Result digestion helpers: recognising database dump files.
#pragma once

#include <cstdint>
#include <string_view>

namespace ambervane::brain {

// Dumps above this size are reported present but not read back every night (50 GiB).
inline constexpr int64_t kMaxDumpRead = 53687091200;
// At most this many dump files of one search or listing are handled.
inline constexpr size_t kMaxDumpFiles = 10;

// Whether the file name (after the last "/"), in lower case, matches one of the dump patterns
// by shell-style wildcard matching.
bool isDumpName(std::string_view path);

}  // namespace ambervane::brain
