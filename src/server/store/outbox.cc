// The outbox table: queueing, claiming what is due, recording each attempt's outcome, and what
// the dashboard and the metrics show of each channel's queue.
#include "server/store/outbox.h"

#include <SQLiteCpp/Statement.h>

#include <map>

#include "server/store/outbox_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

// messageFrom reads these by position, from 0 for id to 12 for state, so a column added or moved
// here must be matched there. DueMessages appends attach_data, which makes it number 13.
constexpr std::string_view kColumns =
    "id, message_id, channel, title, body, severity, attach_name, attach_type, created_at, "
    "next_try_at, attempts, last_error, state";

// Text that does not parse becomes a default Time, so one bad date does not fail the whole
// listing.
common::Time timeColumn(const SQLite::Column& c) {
  return common::Time::ParseSQL(c.getString()).value_or(common::Time());
}

// A row of kColumns; the attachment's data, when asked for, is column 13.
OutboxMessage messageFrom(SQLite::Statement& q, bool with_data) {
  OutboxMessage m{.ID = q.getColumn(0).getInt64(),
                  .MessageID = q.getColumn(1).getString(),
                  .Channel = q.getColumn(2).getString(),
                  .Title = q.getColumn(3).getString(),
                  .Body = q.getColumn(4).getString(),
                  .Severity = q.getColumn(5).getString(),
                  .AttachName = q.getColumn(6).getString(),
                  .AttachType = q.getColumn(7).getString(),
                  .Created = timeColumn(q.getColumn(8)),
                  .NextTry = timeColumn(q.getColumn(9)),
                  .Attempts = q.getColumn(10).getInt64(),
                  .LastError = q.getColumn(11).getString(),
                  .State = q.getColumn(12).getString()};
  // Only DueMessages selects column 13; FailedMessages passes false, so it is not touched there.
  // NULL, which insertOutbox stores for a message without an attachment, leaves AttachData empty.
  if (with_data && !q.getColumn(13).isNull()) {
    const SQLite::Column data = q.getColumn(13);
    // Copied by length, as an attachment may hold zero bytes, and copied at once, as SQLite's
    // buffer does not outlast the next step.
    m.AttachData.assign(static_cast<const char*>(data.getBlob()),
                        static_cast<size_t>(data.getBytes()));
  }
  return m;
}

// "?, ?, …" for n ids.
std::string placeholders(size_t n) {
  // For n = 3 this gives "?, ?, ?". Only question marks enter the SQL text; the callers bind the
  // ids themselves.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

// A failed insert leaves as an exception, so callers reach their success return only once all rows
// are in. The message's ID, NextTry, Attempts, LastError and State are not read: next_try_at comes
// from Created, the others from the table.
void insertOutbox(SQLite::Database& db, const std::vector<OutboxMessage>& messages) {
  if (messages.empty()) return;
  SQLite::Statement ins(db,
                        "INSERT INTO outbox (message_id, channel, title, body, severity, "
                        "attach_name, attach_type, attach_data, created_at, next_try_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const OutboxMessage& m : messages) {
    const std::string created = m.Created.SQL();
    ins.bind(1, m.MessageID);
    ins.bind(2, m.Channel);
    ins.bind(3, m.Title);
    ins.bind(4, m.Body);
    ins.bind(5, m.Severity);
    ins.bind(6, m.AttachName);
    ins.bind(7, m.AttachType);
    // The name decides whether there is an attachment: without one, column attach_data is NULL
    // whatever AttachData holds.
    if (m.AttachName.empty()) {
      ins.bind(8);
    } else {
      // SQLite gets a pointer instead of a copy, so the bytes must stay in place until exec is
      // done; `messages` outlives the loop.
      ins.bindNoCopy(8, m.AttachData.data(), static_cast<int>(m.AttachData.size()));
    }
    ins.bind(9, created);
    ins.bind(10, created);
    ins.exec();
    // A statement must be reset before its next run. Resetting keeps the bound values, so
    // clearBindings also drops the pointer into this message's attachment.
    ins.reset();
    ins.clearBindings();
  }
}

common::Status Store::Enqueue(const std::vector<OutboxMessage>& messages) {
  if (messages.empty()) return {};
  return Transact([&](SQLite::Database& db) -> common::Status {
    insertOutbox(db, messages);
    return {};
  });
}

// Reading does not claim a row: the same messages come back on the next call until RecordOutcomes
// deletes, postpones or gives them up. Lower ids go first, so a long queue is worked off in the
// order it was filled.
common::Result<std::vector<OutboxMessage>> Store::DueMessages(const std::string& channel,
                                                              const common::Time& now,
                                                              size_t limit) {
  const std::string now_text = now.SQL();
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<OutboxMessage>> {
    SQLite::Statement q(db, "SELECT " + std::string(kColumns) +
                                ", attach_data FROM outbox WHERE channel = ? AND state = "
                                "'queued' AND next_try_at <= ? ORDER BY id LIMIT ?");
    q.bind(1, channel);
    // Compared with what Time::SQL() stored in next_try_at, so that form has to sort in time
    // order.
    q.bind(2, now_text);
    q.bind(3, static_cast<int64_t>(limit));
    std::vector<OutboxMessage> out;
    while (q.executeStep()) out.push_back(messageFrom(q, true));
    return out;
  });
}

common::Result<std::optional<common::Time>> Store::NextDue(const std::string& channel) {
  return Read([&](SQLite::Database& db) -> common::Result<std::optional<common::Time>> {
    SQLite::Statement q(db,
                        "SELECT min(next_try_at) FROM outbox WHERE channel = ? AND state = "
                        "'queued'");
    q.bind(1, channel);
    // min() over no rows still yields one row, holding NULL; that NULL is how an empty queue
    // shows. The time returned may already be past when messages are due.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return timeColumn(q.getColumn(0));
  });
}

// The whole batch commits as one. A row at 2 attempts goes to 3 on kRetry and stays queued with
// its new time; on kUndelivered it also goes to 3 but leaves the queue. An id whose row is already
// gone matches nothing and is no error.
common::Status Store::RecordOutcomes(const std::vector<OutboxOutcome>& outcomes) {
  return Transact([&](SQLite::Database& db) -> common::Status {
    SQLite::Statement sent(db, "DELETE FROM outbox WHERE id = ?");
    // The state check keeps a late retry from touching a row that GiveUpQueued has marked
    // undelivered in the meantime.
    SQLite::Statement retry(db,
                            "UPDATE outbox SET attempts = attempts + 1, last_error = ?, "
                            "next_try_at = ? WHERE id = ? AND state = 'queued'");
    SQLite::Statement gone(db,
                           "UPDATE outbox SET attempts = attempts + 1, last_error = ?, "
                           "state = 'undelivered' WHERE id = ?");
    for (const OutboxOutcome& o : outcomes) {
      switch (o.What) {
        case OutboxOutcome::Kind::kSent:
          sent.bind(1, o.ID);
          sent.exec();
          sent.reset();
          break;
        case OutboxOutcome::Kind::kRetry:
          retry.bind(1, o.Error);
          retry.bind(2, o.NextTry.SQL());
          retry.bind(3, o.ID);
          retry.exec();
          retry.reset();
          break;
        case OutboxOutcome::Kind::kUndelivered:
          gone.bind(1, o.Error);
          gone.bind(2, o.ID);
          gone.exec();
          gone.reset();
          break;
        // No write at all, so the attempt count and the due time stay and the message remains due.
        case OutboxOutcome::Kind::kUntried:
          break;
      }
    }
    return {};
  });
}

// Returns how many rows were given up. The attempt count is left alone, so a message never tried
// ends up undelivered with 0 attempts. One created exactly at `created_before` stays queued.
common::Result<int64_t> Store::GiveUpQueued(const std::string& channel,
                                            const common::Time& created_before,
                                            const std::string& error) {
  return With([&](SQLite::Database& db) -> common::Result<int64_t> {
    // A message that was never tried keeps the channel's error as its own.
    SQLite::Statement q(db,
                        "UPDATE outbox SET state = 'undelivered', last_error = CASE last_error "
                        "WHEN '' THEN ? ELSE last_error END WHERE channel = ? AND state = "
                        "'queued' AND created_at < ?");
    q.bind(1, error);
    q.bind(2, channel);
    q.bind(3, created_before.SQL());
    return q.exec();
  });
}

// Pulls waiting retries forward to `now`. Rows already due keep their earlier time, and attempts
// and last error stay, so the messages still count as retrying.
common::Status Store::MakeDue(const std::string& channel, const common::Time& now) {
  return With([&](SQLite::Database& db) -> common::Status {
    SQLite::Statement q(db,
                        "UPDATE outbox SET next_try_at = ? WHERE channel = ? AND state = "
                        "'queued' AND next_try_at > ?");
    const std::string now_text = now.SQL();
    q.bind(1, now_text);
    q.bind(2, channel);
    q.bind(3, now_text);
    q.exec();
    return {};
  });
}

common::Result<std::vector<ChannelBacklog>> Store::OutboxBacklog() {
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<ChannelBacklog>> {
    std::map<std::string, ChannelBacklog> by_channel;
    // A comparison is 1 or 0 in SQLite, so sum() counts the rows where it holds. Three queued
    // rows, one of them with 2 attempts, and one undelivered row give Queued 3, Retrying 1,
    // Undelivered 1.
    SQLite::Statement counts(
        db,
        "SELECT channel, sum(state = 'queued'), sum(state = 'queued' AND attempts > 0), "
        "sum(state = 'undelivered') FROM outbox GROUP BY channel");
    while (counts.executeStep()) {
      ChannelBacklog& b = by_channel[counts.getColumn(0).getString()];
      b.Channel = counts.getColumn(0).getString();
      b.Queued = counts.getColumn(1).getInt64();
      b.Retrying = counts.getColumn(2).getInt64();
      b.Undelivered = counts.getColumn(3).getInt64();
    }
    // The oldest failed message of each channel: the lowest id among them, ids growing with
    // the time of queueing.
    SQLite::Statement oldest(
        db,
        "SELECT o.channel, o.created_at, o.last_error FROM outbox o JOIN (SELECT min(id) AS id "
        "FROM outbox WHERE state = 'undelivered' OR attempts > 0 GROUP BY channel) f "
        "ON f.id = o.id");
    while (oldest.executeStep()) {
      // The first query has already made this entry, since a channel with a failed row has rows to
      // count; this only adds to it. Channels without failures keep the default OldestFailed.
      ChannelBacklog& b = by_channel[oldest.getColumn(0).getString()];
      b.OldestFailed = timeColumn(oldest.getColumn(1));
      b.OldestError = oldest.getColumn(2).getString();
    }
    std::vector<ChannelBacklog> out;
    // The map hands the channels out sorted by name, so the order does not change from call to
    // call.
    for (auto& [name, b] : by_channel) out.push_back(std::move(b));
    return out;
  });
}

// Covers both given-up messages and those still being retried, oldest first and without attachment
// data.
common::Result<std::vector<OutboxMessage>> Store::FailedMessages(size_t limit) {
  return Read([&](SQLite::Database& db) -> common::Result<std::vector<OutboxMessage>> {
    SQLite::Statement q(db, "SELECT " + std::string(kColumns) +
                                " FROM outbox WHERE state = 'undelivered' OR attempts > 0 "
                                "ORDER BY id LIMIT ?");
    q.bind(1, static_cast<int64_t>(limit));
    std::vector<OutboxMessage> out;
    while (q.executeStep()) out.push_back(messageFrom(q, false));
    return out;
  });
}

// Starts the messages afresh: with attempts at 0 and no error they drop out of FailedMessages and
// are due at `now`. The result counts the rows found, which can be fewer than the ids given.
common::Result<int64_t> Store::RequeueMessages(const std::vector<int64_t>& ids,
                                               const common::Time& now) {
  if (ids.empty()) return 0;
  return With([&](SQLite::Database& db) -> common::Result<int64_t> {
    SQLite::Statement q(db,
                        "UPDATE outbox SET state = 'queued', attempts = 0, last_error = '', "
                        "next_try_at = ? WHERE id IN (" +
                            placeholders(ids.size()) + ")");
    q.bind(1, now.SQL());
    // Parameter 1 is the due time, so ids start at 2: for {7, 9}, 7 is bound to 2 and 9 to 3.
    for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i) + 2, ids[i]);
    return q.exec();
  });
}

// Returns the rows really deleted; ids that do not exist or have not failed are passed over
// without an error.
common::Result<int64_t> Store::DiscardMessages(const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  return With([&](SQLite::Database& db) -> common::Result<int64_t> {
    // Only what failed: a message still waiting for its first try is not the operator's to drop.
    SQLite::Statement q(db, "DELETE FROM outbox WHERE (state = 'undelivered' OR attempts > 0) "
                            "AND id IN (" + placeholders(ids.size()) + ")");
    for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i) + 1, ids[i]);
    return q.exec();
  });
}

}  // namespace ambervane::store
