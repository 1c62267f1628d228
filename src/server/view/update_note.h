// The dashboard's words for a host whose agent does not run the program the server offers.
#pragma once

#include <string>

#include "protocol/records.h"

namespace ambervane::view {

// One sentence: what became of the update, the agent's reason (cut to 200 bytes), what happens
// next, and when the agent said so (in its own zone).
std::string updateNoteText(const protocol::UpdateNote& note);

}  // namespace ambervane::view
