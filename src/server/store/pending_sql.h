// The host row's operator requests as the planner and the agents' polls read them.
#pragma once

#include <string_view>

namespace ambervane::store {

inline constexpr const char* kSelectPending =
    "SELECT pending_restore_test, pending_verify_json FROM host WHERE id = ?";

// Whether the requests stored on a host row ask its agent for work: check now, or snapshots
// queued to verify (a NULL column reads as "", and "{}" is a map that asks for nothing).
inline bool WorkWaits(bool check_now, std::string_view verify_json) {
  return check_now || (!verify_json.empty() && verify_json != "{}");
}

}  // namespace ambervane::store
