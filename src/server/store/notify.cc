// Server-wide settings in the `setting` table: notification settings, the last-sent times of
// scheduled messages and each channel's delivery state.
#include <SQLiteCpp/Statement.h>

#include "protocol/json.h"
#include "protocol/json_codec.h"
#include "protocol/records_json.h"
#include "server/store/outbox_sql.h"
#include "server/store/settings.h"
#include "server/store/store.h"

namespace ambervane::store {

using protocol::codec::Like;

// One list of fields serves both directions: ToJson below walks it over a const object, FromJson
// over a mutable one. The strings are the keys of the stored JSON, so renaming one cuts off values
// already saved under the old key.
template <class F>
void Fields(F& f, Like<MessageText> auto& m) {
  f.Field("custom", m.Custom);
  f.Field("problem", m.Problem);
  f.Field("fixed", m.Fixed);
}

template <class F>
void Fields(F& f, Like<NotifySettings> auto& s) {
  f.Field("smtp_host", s.SMTPHost);
  f.Field("smtp_port", s.SMTPPort);
  f.Field("smtp_user", s.SMTPUser);
  f.Field("smtp_pass", s.SMTPPass);
  f.Field("smtp_from", s.SMTPFrom);
  f.Field("smtp_to", s.SMTPTo);
  f.Field("tg_token", s.TGToken);
  f.Field("tg_chat", s.TGChat);
  f.Field("tg_api_base", s.TGAPIBase);
  f.Field("alert_when", s.AlertWhen);
  f.Field("alert_email", s.AlertEmail);
  f.Field("alert_telegram", s.AlertTelegram);
  f.Field("report_when", s.ReportWhen);
  f.Field("report_email", s.ReportEmail);
  f.Field("report_telegram", s.ReportTelegram);
  f.OmitEmpty("messages", s.Messages);
  f.OmitEmpty("send", s.Send);
  f.Field("send_at", s.SendAt);
}

template <class F>
void Fields(F& f, Like<Delivery> auto& d) {
  // NextDelivery clears both of these after a success, so a working channel has only its last try
  // to tell.
  f.OmitEmpty("failing_since", d.FailingSince);
  f.OmitEmpty("last_error", d.LastError);
  f.Field("last_try", d.LastTry);
}

namespace {

constexpr const char* kNotifyKey = "notify";

// Works on the caller's handle, so it can take part in a transaction already open, as in
// SeedNotifySettings. An absent key is nullopt, which callers must keep apart from an error and
// from a stored empty text.
common::Result<std::optional<std::string>> getSetting(SQLite::Database& db,
                                                      const std::string& key) {
  SQLite::Statement q(db, "SELECT value FROM setting WHERE key = ?");
  q.bind(1, key);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

// Inserts or overwrites in one statement; the conflict clause needs `key` to be unique in the
// table.
common::Status putSetting(SQLite::Database& db, const std::string& key, const std::string& value) {
  SQLite::Statement q(db,
                      "INSERT INTO setting (key, value) VALUES (?, ?) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
  return {};
}

}  // namespace

boost::json::value ToJson(const MessageText& m) { return protocol::codec::WriteFields(m); }
common::Status FromJson(const boost::json::value& v, MessageText& out) { return protocol::codec::ReadFields(v, out); }
boost::json::value ToJson(const NotifySettings& s) { return protocol::codec::WriteFields(s); }
common::Status FromJson(const boost::json::value& v, NotifySettings& out) { return protocol::codec::ReadFields(v, out); }
boost::json::value ToJson(const Delivery& d) { return protocol::codec::WriteFields(d); }
common::Status FromJson(const boost::json::value& v, Delivery& out) { return protocol::codec::ReadFields(v, out); }

// FailingSince marks the start of a run of failures, so only the first of them sets it. Failures
// at 10:00 and 10:05 leave it at 10:00 with the 10:05 error; a success at 10:10 clears both and
// moves LastTry.
Delivery NextDelivery(Delivery d, const common::Status& outcome, const common::Time& now) {
  d.LastTry = now;
  if (outcome) {
    d.FailingSince.reset();
    d.LastError.clear();
  } else {
    if (!d.FailingSince) d.FailingSince = now;
    d.LastError = outcome.error().message();
  }
  return d;
}

// The store:: prefix picks the free function; without it the member of the same name would be
// found.
common::Result<std::optional<std::string>> Store::getSetting(const std::string& key) {
  // Every report reads the notification settings: on a reader, never waiting for the writer.
  return Read([&](SQLite::Database& db) { return store::getSetting(db, key); });
}

common::Status Store::putSetting(const std::string& key, const std::string& value) {
  return With([&](SQLite::Database& db) { return store::putSetting(db, key, value); });
}

// Decodes on top of the defaults, so a setting the decoding leaves untouched keeps its default. No
// stored row gives the plain defaults, while a row that cannot be parsed or decoded is an error,
// not a silent return to them.
common::Result<store::NotifySettings> Store::NotifySettings() {
  auto stored = getSetting(kNotifyKey);
  if (!stored) return std::unexpected(stored.error());
  store::NotifySettings s = DefaultNotifySettings();
  if (!*stored) return s;
  auto v = protocol::ParseFirstValue(**stored);
  if (!v) return common::Wrap("decode notify settings", v.error());
  if (auto r = FromJson(*v, s); !r) return common::Wrap("decode notify settings", r.error());
  return s;
}

common::Status Store::SaveNotifySettings(const store::NotifySettings& settings) {
  return putSetting(kNotifyKey, protocol::ToJsonText(settings));
}

common::Status Store::SeedNotifySettings(const store::NotifySettings& settings) {
  // One transaction, so two servers starting on the same file cannot both seed.
  return Transact([&](SQLite::Database& db) -> common::Status {
    // Reads through the transaction's own handle: Store::getSetting would look through a reader,
    // outside this transaction.
    auto stored = store::getSetting(db, kNotifyKey);
    if (!stored) return std::unexpected(stored.error());
    // Settings already stored win, so a later start does not overwrite what SaveNotifySettings
    // wrote.
    if (*stored) return {};
    return store::putSetting(db, kNotifyKey, protocol::ToJsonText(settings));
  });
}

common::Result<std::optional<common::Time>> Store::LastSent(const std::string& what) {
  auto stored = getSetting("last_sent_" + what);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto t = common::Time::ParseRFC3339(**stored);
  if (!t) return common::Wrap("last sent " + what, t.error());
  return *t;
}

// Cut to whole seconds: 09:00:00.750 is kept as 09:00:00, so LastSent may give a slightly earlier
// time than `t`.
common::Status Store::SetLastSent(const std::string& what, const common::Time& t) {
  return putSetting("last_sent_" + what, common::Time::FromUnix(t.UnixSeconds()).RFC3339());
}

// The last-sent time and the messages commit together. Written apart, a crash between them could
// leave a message marked as sent but never queued, or queued and then scheduled again.
common::Status Store::ScheduleMessage(const std::string& what, const common::Time& now,
                                      const std::vector<OutboxMessage>& messages) {
  return Transact([&](SQLite::Database& db) -> common::Status {
    // Same key and text form as in SetLastSent, so that LastSent can read it. An empty `messages`
    // still moves the time, as insertOutbox then does nothing.
    if (auto s = store::putSetting(db, "last_sent_" + what,
                                   common::Time::FromUnix(now.UnixSeconds()).RFC3339());
        !s) {
      return s;
    }
    insertOutbox(db, messages);
    return {};
  });
}

common::Result<Delivery> Store::DeliveryOf(const std::string& channel) {
  auto stored = getSetting("delivery_" + channel);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return Delivery{};
  return protocol::FromJsonText<Delivery>(**stored);
}

common::Status Store::RecordDelivery(const std::string& channel, const common::Status& outcome,
                                     const common::Time& now) {
  // An unreadable record starts over; the delivery itself matters more than its history.
  Delivery previous = DeliveryOf(channel).value_or(Delivery{});
  // When the old record could not be read, a failure now sets FailingSince to `now`, even if the
  // channel began failing earlier.
  return putSetting("delivery_" + channel,
                    protocol::ToJsonText(NextDelivery(std::move(previous), outcome, now)));
}

}  // namespace ambervane::store
