// Settings records: a host's check settings (the host row's cfg_* columns) and the server-wide
// notification settings and delivery state kept in the `setting` table.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time.h"

namespace ambervane::store {

// What to check on one host and when. JSON keys as the settings form and the dashboard use
// them, none left out. A default record is all zero, as a decoded form starts; a new host's
// row holds DefaultHostSettings().
struct HostSettings {
  int64_t PollSec = 0;          // poll_sec: report cadence asked of the agent; 0 pauses the host
  int64_t DeepSec = 0;          // deep_sec: kept at RecheckDays × 86400 by the settings form
  int64_t RecheckDays = 0;      // recheck_days
  int64_t Coverage = 0;         // coverage
  std::string StartTime{};      // start_time: HH:MM from which heavy checks may run
  bool Integrity = false;       // integrity: run `restic check`
  bool ReadData = false;        // readdata
  int64_t ReadDataSubset = 0;   // readdata_subset: parts of the read-data sweep (0, 1: all)
  int64_t FreshHours = 0;       // fresh_hours: -1 automatic, 0 off, above 0 fixed
  bool Restore = false;         // restore: run restore tests
  std::string RestorePath{};    // restore_path: "" lets the agent choose
  std::string RequiredPaths{};  // required_paths: one absolute path per line
  bool AutoUpdate = false;      // auto_update: offer agent updates
  bool operator==(const HostSettings&) const = default;
};

// The column defaults of a new host row.
HostSettings DefaultHostSettings();

boost::json::value ToJson(const HostSettings& s);
common::Status FromJson(const boost::json::value& v, HostSettings& out);

// One kind's own message texts (custom, problem, fixed; none left out).
struct MessageText {
  bool Custom = false;
  std::string Problem{};
  std::string Fixed{};
  bool operator==(const MessageText&) const = default;
};

// The value of the setting "notify". It holds the SMTP password and the bot token as entered:
// never log it.
struct NotifySettings {
  std::string SMTPHost{};
  int64_t SMTPPort = 0;
  std::string SMTPUser{};
  std::string SMTPPass{};
  std::string SMTPFrom{};
  std::string SMTPTo{};  // separated by spaces, commas, semicolons or line feeds
  std::string TGToken{};
  std::string TGChat{};
  std::string TGAPIBase{};
  std::string AlertWhen{};  // "now", "day", "week", "month", "off"
  bool AlertEmail = false;
  bool AlertTelegram = false;
  std::string ReportWhen{};  // "day", "week", "month", "off"
  bool ReportEmail = false;
  bool ReportTelegram = false;
  std::map<std::string, MessageText> Messages{};  // left out when empty
  std::map<std::string, bool> Send{};             // left out when empty
  std::string SendAt{};                           // HH:MM, server time

  bool EmailReady() const { return !SMTPHost.empty() && !SMTPFrom.empty() && !SMTPTo.empty(); }
  bool TelegramReady() const { return !TGToken.empty() && !TGChat.empty(); }
  bool operator==(const NotifySettings&) const = default;
};

// Port 587, alerts "now" by e-mail and Telegram, report "off" (by e-mail when on), "09:00".
NotifySettings DefaultNotifySettings();

boost::json::value ToJson(const MessageText& m);
common::Status FromJson(const boost::json::value& v, MessageText& out);
boost::json::value ToJson(const NotifySettings& s);
// Reads over `out`: keys missing from `v` keep the values `out` had.
common::Status FromJson(const boost::json::value& v, NotifySettings& out);

// Delivery state of one channel, the value of "delivery_" + channel.
struct Delivery {
  std::optional<common::Time> FailingSince{};  // start of the current failing streak
  std::string LastError{};
  common::Time LastTry{};
  bool operator==(const Delivery&) const = default;
};

boost::json::value ToJson(const Delivery& d);
common::Status FromJson(const boost::json::value& v, Delivery& out);

// The delivery state after one attempt at `now`: a failure keeps a running streak's start and
// notes the error; a success ends the streak.
Delivery NextDelivery(Delivery previous, const common::Status& outcome, const common::Time& now);

}  // namespace ambervane::store
