// The checkout and the build tree under test. The paths are compiled into this one helper only,
// so that every test object is the same in every checkout and the compiler cache shares them.
#pragma once

#include <string>

namespace ambervane::testing {

// The source tree: AMBERVANE_SOURCE_DIR as CTest sets it, else the one this build was made from.
const std::string& SourceDir();
// The build tree whose programs are tested: AMBERVANE_BINARY_DIR, else this build's.
const std::string& BinaryDir();

}  // namespace ambervane::testing
