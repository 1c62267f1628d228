// Demo mode: made-up hosts in every state, for showing the dashboard and reviewing its wording
// without agents. They exist only in the page model and are never stored.
#pragma once

#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/view/host_view.h"

namespace ambervane::view {

// The 21 demo hosts (names "demo-…"), each made of stored-looking rows that go through the
// same rules as a real host's (hostView, hostArchives), so every text reads as a real one would.
std::vector<HostRows> demoHostRows(const common::Time& now);
std::vector<HostView> demoHostViews(const common::Time& now);

// Whether `name` is one of the demo hosts' names. No real host may take one: a real host and its
// demo twin would share a name, and so every action aimed at either.
bool isDemoHostName(std::string_view name);

}  // namespace ambervane::view
