// How a DumpFact reads in a failing test's message: its fields by name, not its bytes.
#pragma once

#include <ostream>
#include <string>

#include "protocol/records.h"

namespace ambervane::protocol {
std::string Describe(const DumpFact& f);
void PrintTo(const DumpFact& f, std::ostream* os);
}  // namespace ambervane::protocol
