// Database dump inspection: reads a dump stream to its end and says what it holds.
#pragma once

#include <cstddef>
#include <istream>

#include "agent/checks/reader.h"
#include "protocol/records.h"

namespace ambervane::checks {

// Dump formats.
inline constexpr char kFormatSQL[] = "sql";
inline constexpr char kFormatPgCustom[] = "pg_custom";
inline constexpr char kFormatPgDumpall[] = "pg_dumpall";
inline constexpr char kFormatPgDump[] = "pg_dump";
inline constexpr char kFormatMysqldump[] = "mysqldump";
inline constexpr char kFormatZstd[] = "zstd";

// Dump states.
inline constexpr char kStateComplete[] = "complete";
inline constexpr char kStateIncomplete[] = "incomplete";
inline constexpr char kStateEmpty[] = "empty";
inline constexpr char kStateDamaged[] = "damaged";
inline constexpr char kStateUnknown[] = "unknown";

// Sizes that bound the inspection's memory whatever the dump's size.
inline constexpr size_t kDumpReadBuffer = 64 * 1024;
inline constexpr size_t kDumpWindow = 8192;

// Reads `in` to its end or its first error and classifies the data: Format and State are
// among the texts above; Size counts the bytes after decompression (a zstd dump's as they
// are); Err says why a dump is "damaged"; Compressed is "gzip" when a gzip stream failed.
// Never fails: a read or decompression error makes the dump "damaged" with the error's text.
// gzip is decompressed on the fly; zstd is recognised by its magic number and only counted.
protocol::DumpFact InspectDump(ByteReader& in);
protocol::DumpFact InspectDump(std::istream& in);

}  // namespace ambervane::checks
