// The compressions a backup script writes dumps through, made in the test's own process with
// the same libraries the command-line tools use.
#pragma once

#include <string>
#include <string_view>

namespace ambervane::checks::testing {

// `data` as one gzip member, zstd frame (with its checksum), xz stream or bzip2 stream (of
// 100 kB blocks, so that tests need little data for several);
// `kind` is "gzip", "zstd", "xz" or "bzip2". Fails the running test on a library error.
std::string Compress(std::string_view kind, const std::string& data);

// The data of a zstd frame that records its size, as the zstd program writes a file's.
std::string ZstdDecompress(const std::string& frame);

}  // namespace ambervane::checks::testing
