// The host row's settings columns, for the store's queries that read them with other columns.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <string>

#include "server/store/settings.h"

namespace ambervane::store {

// In the order settingsFromColumns reads them.
inline constexpr const char* kSettingsColumns =
    "cfg_poll_sec, cfg_deep_sec, cfg_recheck_days, cfg_coverage, cfg_start_time, "
    "cfg_integrity, cfg_readdata, cfg_readdata_subset, cfg_fresh_hours, cfg_restore, "
    "cfg_restore_path, cfg_required, cfg_auto_update";

// One host's settings by its id.
inline const std::string kSelectSettings =
    std::string("SELECT ") + kSettingsColumns + " FROM host WHERE id = ?";

// The settings from the statement's current row, kSettingsColumns starting at column `first`.
HostSettings settingsFromColumns(SQLite::Statement& q, int first);

}  // namespace ambervane::store
