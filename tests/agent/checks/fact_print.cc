/*
 * Turns a DumpFact into one line of text, which GoogleTest picks up through PrintTo in the type's
 * own namespace.
 */
#include "agent/checks/fact_print.h"

namespace ambervane::protocol {

std::string Describe(const DumpFact& f) {
  return f.Format + " " + std::to_string(f.Size) + " " + f.State + " err=" + f.Err +
         " compressed=" + f.Compressed + " tables=" + std::to_string(f.Tables) +
         " stopped_in=" + f.StoppedIn;
}

void PrintTo(const DumpFact& f, std::ostream* os) { *os << Describe(f); }

}  // namespace ambervane::protocol
