// The view model turned into the values the page templates print. Every text stays a value
// the template engine escapes; the only HTML made here is `ticks` of escaped pieces.
#pragma once

#include <string>
#include <vector>

#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/web/pages.h"

namespace ambervane::web {

// A notification channel that stopped delivering, for the overview's banner.
struct FailingChannel {
  std::string Name;
  std::string Since;  // "Jan 2, 15:04" in the server's local time
  std::string Error;
  std::string Count;  // "3 messages", the messages it could not deliver yet
};

mustache::data overviewModel(const view::Dashboard& dashboard,
                             const std::vector<FailingChannel>& failing, bool auth_enabled);
// One archive's snapshot rows, for the fragment an unfolded overview card loads.
mustache::data snapshotsModel(const view::Archive& archive);
// `update_note`: why the host's agent does not run the offered program, or "".
mustache::data detailModel(const view::HostDetail& detail, bool auth_enabled,
                           const std::string& update_note = "");

}  // namespace ambervane::web
