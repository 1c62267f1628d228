// Host settings: the cfg_* columns of the host row and their JSON form.
#include "server/store/settings.h"

#include <SQLiteCpp/Statement.h>

#include "protocol/json_codec.h"
#include "server/store/settings_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
using protocol::codec::Like;

// One list of keys serves both directions: ToJson passes a const record and FromJson a mutable
// one, and Like<HostSettings> admits either. A key added or renamed here therefore changes reading
// and writing together.
template <class F>
void Fields(F& f, Like<HostSettings> auto& s) {
  f.Field("poll_sec", s.PollSec);
  f.Field("deep_sec", s.DeepSec);
  f.Field("recheck_days", s.RecheckDays);
  f.Field("coverage", s.Coverage);
  f.Field("start_time", s.StartTime);
  f.Field("integrity", s.Integrity);
  f.Field("readdata", s.ReadData);
  f.Field("readdata_subset", s.ReadDataSubset);
  f.Field("fresh_hours", s.FreshHours);
  f.Field("restore", s.Restore);
  f.Field("restore_path", s.RestorePath);
  f.Field("required_paths", s.RequiredPaths);
  f.Field("auto_update", s.AutoUpdate);
}

namespace {

// The column order of the statement below and kSelectSettings.
constexpr const char* kUpdateSettings =
    "UPDATE host SET cfg_poll_sec = ?, cfg_deep_sec = ?, cfg_recheck_days = ?, cfg_coverage = ?, "
    "cfg_start_time = ?, cfg_integrity = ?, cfg_readdata = ?, cfg_readdata_subset = ?, "
    "cfg_fresh_hours = ?, cfg_restore = ?, cfg_restore_path = ?, cfg_required = ?, "
    "cfg_auto_update = ? WHERE name = ?";

}  // namespace

// Reads 13 columns by position, from `first` to first + 12, so a query may select others ahead of
// them: with first = 2, the cadence is column 2 and auto-update column 14. Names are not checked,
// so a change of order must be made in kSettingsColumns too. SQLite reads NULL as 0 or "", which
// gives false for the flags.
HostSettings settingsFromColumns(SQLite::Statement& q, int first) {
  auto col = [&](int i) { return q.getColumn(first + i); };
  return HostSettings{.PollSec = col(0).getInt64(),
                      .DeepSec = col(1).getInt64(),
                      .RecheckDays = col(2).getInt64(),
                      .Coverage = col(3).getInt64(),
                      .StartTime = col(4).getString(),
                      .Integrity = col(5).getInt64() != 0,
                      .ReadData = col(6).getInt64() != 0,
                      .ReadDataSubset = col(7).getInt64(),
                      .FreshHours = col(8).getInt64(),
                      .Restore = col(9).getInt64() != 0,
                      .RestorePath = col(10).getString(),
                      .RequiredPaths = col(11).getString(),
                      .AutoUpdate = col(12).getInt64() != 0};
}

// Fixed values, with no look at the database: a report every 900 s (15 minutes), and freshness at
// -1, automatic, where a zeroed record would mean off.
HostSettings DefaultHostSettings() {
  return {.PollSec = 900,
          .DeepSec = 86400,
          .RecheckDays = 7,
          .Coverage = 2,
          .StartTime = "02:00",
          .Integrity = true,
          .ReadData = false,
          .ReadDataSubset = 0,
          .FreshHours = -1,
          .Restore = true,
          .RestorePath = "",
          .RequiredPaths = "",
          .AutoUpdate = true};
}

boost::json::value ToJson(const HostSettings& s) { return protocol::codec::WriteFields(s); }

common::Status FromJson(const boost::json::value& v, HostSettings& out) {
  return protocol::codec::ReadFields(v, out);
}

common::Result<HostSettings> Store::SettingsByID(int64_t host_id) {
  return Read([&](SQLite::Database& db) -> common::Result<HostSettings> {
    SQLite::Statement& q = Prepared(db, kSelectSettings);
    q.bind(1, host_id);
    // An unknown id is an error, not a zeroed record, whose PollSec of 0 would read as a paused
    // host.
    if (!q.executeStep()) return common::Fail("no rows");
    return settingsFromColumns(q, 0);
  });
}

// Overwrites all 13 columns without checking values, so `s` must be a complete record; fields left
// unset are stored as zero, false or "".
common::Result<bool> Store::SaveSettings(const std::string& host, const HostSettings& s) {
  return With([&](SQLite::Database& db) -> common::Result<bool> {
    SQLite::Statement q(db, kUpdateSettings);
    q.bind(1, s.PollSec);
    q.bind(2, s.DeepSec);
    q.bind(3, s.RecheckDays);
    q.bind(4, s.Coverage);
    q.bind(5, s.StartTime);
    q.bind(6, s.Integrity ? 1 : 0);
    q.bind(7, s.ReadData ? 1 : 0);
    q.bind(8, s.ReadDataSubset);
    q.bind(9, s.FreshHours);
    q.bind(10, s.Restore ? 1 : 0);
    q.bind(11, s.RestorePath);
    q.bind(12, s.RequiredPaths);
    q.bind(13, s.AutoUpdate ? 1 : 0);
    // The host name follows the 13 settings; a new column moves it to 15.
    q.bind(14, host);
    // SQLite counts matched rows even when the values stay the same, so false means that no host
    // has this name.
    return q.exec() > 0;
  });
}

}  // namespace ambervane::store
