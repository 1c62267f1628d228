// The verification report as a page: the template's model, and the report read from the store.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/time.h"
#include "server/view/report.h"
#include "server/web/pages.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::web {

// The report of the time since the start of the day `from` falls on, in `zone` (the server's
// own; `from` and `now` carry it too).
common::Result<view::Report> buildReport(store::Store& store, const common::Time& from,
                                         const common::Time& now, const view::ZoneOf& zone);

// `standalone`: a file that opens without the server — no stylesheet, script, tools or links.
mustache::data reportModel(const view::Report& report, int64_t days, bool standalone,
                           bool auth_enabled);

// The days of /report?days=…: 30 and 365 as asked, 90 for anything else.
int64_t reportDays(std::string_view query_value);

}  // namespace ambervane::web
