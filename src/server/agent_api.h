// Pure pieces of the agent report handling: the planner's settings from the host's settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/brain/step.h"
#include "server/store/settings.h"

namespace ambervane::server {

// The lines of the text with surrounding white space removed; empty lines dropped, order and
// duplicates kept.
std::vector<std::string> requiredList(std::string_view text);

// What the planner needs of the host's settings (deep_sec, fresh_hours, auto_update are not).
brain::PlanSettings brainSettings(const store::HostSettings& s);

}  // namespace ambervane::server
