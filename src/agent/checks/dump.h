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
inline constexpr char kFormatPgTar[] = "pg_tar";
inline constexpr char kFormatPgDumpall[] = "pg_dumpall";
inline constexpr char kFormatPgDump[] = "pg_dump";
inline constexpr char kFormatMysqldump[] = "mysqldump";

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
// among the texts above; Size counts the bytes after decompression; Err says why a dump is
// "damaged" (or why an archive's completeness is "unknown"); Compressed names the compression
// whose stream failed. PostgreSQL archives are walked entry by entry: Tables counts their
// tables, StoppedIn says where a cut one ends.
// Never fails: a read or decompression error makes the dump "damaged" with the error's text.
// gzip, zstd, xz and bzip2 are recognised by their magic numbers and decompressed on the fly;
// memory stays bounded (kDecoderMemoryLimit for a compression's history at most).
protocol::DumpFact InspectDump(ByteReader& in);
protocol::DumpFact InspectDump(std::istream& in);

}  // namespace ambervane::checks
