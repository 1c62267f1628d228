// Demo mode: made-up hosts in every state, for showing the dashboard and reviewing its wording
// without agents. They exist only in the page model and are never stored.
#pragma once

#include <vector>

#include "common/time.h"
#include "server/view/host_view.h"

namespace ambervane::view {

// The 21 demo hosts (names "demo-…"), each made of stored-looking rows that go through the
// same rules as a real host's (hostView, hostArchives), so every text reads as a real one would.
std::vector<HostRows> demoHostRows(const common::Time& now);
std::vector<HostView> demoHostViews(const common::Time& now);

}  // namespace ambervane::view
