// Store: the server's SQLite database — schema, migrations and the one shared connection.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "server/brain/state.h"
#include "server/store/alert_row.h"
#include "server/store/checkin.h"
#include "server/store/connection.h"
#include "server/store/history.h"
#include "server/store/outbox.h"
#include "server/store/poll_memo.h"
#include "server/store/report_rows.h"
#include "server/store/report_save.h"
#include "server/store/settings.h"
#include "server/store/snapshot_list.h"
#include "server/store/view_rows.h"

namespace ambervane::store {

// What With and Transact accept from their work function: common::Result<T> or common::Status.
template <class R>
concept StoreResult = requires {
  typename R::value_type;
  requires std::same_as<R, std::expected<typename R::value_type, common::Error>>;
};

// The server's only persistence object. One writer connection serves every thread (HTTP
// handlers, the dead-man's switch, the scheduler, alert delivery); statements and transactions
// take turns on it under mu_, so writes keep their order. Reads that need not see the writer's
// uncommitted work (the agents' token and pending checks, the dashboard's pages) go through a
// small pool of read-only connections instead, which WAL lets read the last committed state
// while the writer writes or waits for its fsync. Operations are methods of this class, spread
// over several source files by topic.
//
// Writing a method: do the SQL in a helper that takes SQLite::Database& and returns a
// common::Result, and call it through Read (reads), With (single writes, or reads that must see
// the writer's state) or Transact (several writes that must land together). mu_ is not
// recursive: a helper running under With/Transact must call other helpers directly, never
// another public method.
// What LoadBrain hands the planner.
struct BrainLoad {
  brain::HostState State;
  std::map<std::string, brain::RepoState> Repos;
  std::map<std::string, std::vector<protocol::SnapshotInfo>> Snaps;
};

// The schema version this release writes and understands; the database file keeps its own.
int SchemaVersion();
// Fails with the reason when the file at `path` was written by a later release's schema, or
// cannot be opened for reading. Reads only; a missing file is an error.
common::Status CheckSchemaVersion(const std::string& path);

class Store {
 public:
  // ---- Lifecycle ----

  // Opens or creates the database file, applies the schema and the migrations. The directory of
  // `path` must exist; it is not created. Errors start "open sqlite: " or "apply schema: ". A
  // file of a later release's schema is refused before anything in it changes.
  static common::Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Closes the connections; later operations fail with "database is closed". Called once at
  // shutdown, after every user of the store has stopped.
  common::Status Close();
  // For a shutdown that cannot wait any longer: running statements stop, waits for a lock held
  // elsewhere end, and every later operation fails at once, until Close.
  void Abandon();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Enrollment and agent tokens (enroll.cc) ----

  // Creates the host row, or reuses the one of that name, and adds a new agent token: 48
  // lower-case hex digits from the system's random source. Only the token's SHA-256 is kept;
  // the returned text is the one copy. Earlier tokens of the host stay valid.
  common::Result<std::string> EnrollHost(const std::string& name);
  common::Result<bool> HostExists(const std::string& name);
  // True when a host was deleted; its tokens, repositories, results and alerts go with it.
  common::Result<bool> DeleteHost(const std::string& name);
  // The host id of a live (not revoked) token. An empty or unknown token fails with
  // ErrorKind::kUnauthorized ("unauthorized"); other errors are database failures.
  common::Result<int64_t> AuthToken(std::string_view token);
  // The host's name; a missing host is the error "no rows".
  common::Result<std::string> HostNameByID(int64_t host_id);

  // ---- Agents' polls (poll.cc) ----

  // What a poll with this token is answered, from memory alone: never touches the database nor
  // waits for the writer, so an I/O thread may ask. nullopt when memory does not hold it (an
  // unknown, revoked or not yet seen token); Poll then reads it.
  std::optional<PollAnswer> RememberedPoll(std::string_view token) const;
  // The same read from the database (on a reader) and remembered, unless a write raced with
  // the read. Each write through this store updates or forgets what it changes before it
  // returns; writes by other processes are noticed by the next write here or by
  // NoticeOutsideWrites, which forget everything.
  std::expected<PollAnswer, PollFailure> Poll(std::string_view token);
  // Forgets what is remembered when another process has written the database since the last
  // look. Called now and then, so that a token revoked from outside stops working.
  void NoticeOutsideWrites();

  // ---- Check-ins (checkin.cc) ----

  // Stores one report's changes in one transaction, completely or not at all: the host's
  // last-seen time, agent version, report interval and health; each repository row (stored
  // snapshot verdicts carried over, free-space history extended) and its new check results;
  // and for a full report, removes the repositories it no longer lists.
  common::Status SaveCheckIn(int64_t host_id, const CheckIn& checkin);
  // Records whether the host's latest report arrived over HTTPS.
  common::Status SetTransport(int64_t host_id, bool tls);
  // Records why the host's agent does not run the program offered to it, as its latest full
  // report says; none clears it. UpdateNoteOf reads it back (none for an unknown host too).
  // (update_note.cc)
  common::Status SetUpdateNote(int64_t host_id, const std::optional<protocol::UpdateNote>& note);
  common::Result<std::optional<protocol::UpdateNote>> UpdateNoteOf(const std::string& host);
  // Everything a report writes after its planning step — check-in, transport flag, update
  // note, planner state — as one unit of a shared commit (TransactShared): reports of several
  // hosts that arrive together cost one transaction and one sync of the disk. (report_save.cc)
  ReportSaveResult SaveReport(int64_t host_id, const ReportSave& save);

  // ---- Operator requests the planner picks up (requests.cc) ----

  // Queues snapshots of a repository for verification; an empty list asks for every snapshot
  // and stays so when ids are added later. False when no host has that name.
  common::Result<bool> QueueVerify(const std::string& host, const std::string& repo,
                                   const std::vector<std::string>& snapshot_ids);
  // Asks for a check now; true when the host exists.
  common::Result<bool> SetPendingRestoreTest(const std::string& host);
  // Withdraw a pending request; true when one was pending.
  common::Result<bool> ClearCheckNow(const std::string& host);
  common::Result<bool> ClearVerify(const std::string& host);

  // ---- Host settings (settings.cc) ----

  // A missing host is the error "no rows".
  common::Result<HostSettings> SettingsByID(int64_t host_id);
  // Writes every setting of the named host as handed in (validation is the caller's); false
  // when no host has that name.
  common::Result<bool> SaveSettings(const std::string& host, const HostSettings& settings);

  // ---- Server-wide settings: the `setting` table (notify.cc) ----

  // The value of a key, or nullopt when the key is not stored.
  common::Result<std::optional<std::string>> getSetting(const std::string& key);
  common::Status putSetting(const std::string& key, const std::string& value);

  // The stored notification settings over the defaults (keys missing from the stored JSON
  // keep their defaults); the defaults when none are stored. On error callers fall back to
  // DefaultNotifySettings() themselves.
  common::Result<store::NotifySettings> NotifySettings();
  common::Status SaveNotifySettings(const store::NotifySettings& settings);
  // Stores `settings` only when no notification settings are stored yet, so the values of
  // server.yaml count only on a database that never had any.
  common::Status SeedNotifySettings(const store::NotifySettings& settings);

  // When the scheduled message `what` ("digest" or "report") was last due; nullopt if never.
  common::Result<std::optional<common::Time>> LastSent(const std::string& what);
  // Kept in UTC with whole seconds.
  common::Status SetLastSent(const std::string& what, const common::Time& t);

  // Notes one delivery attempt on `channel` ("email", "telegram", "webhook") at `now`.
  common::Status RecordDelivery(const std::string& channel, const common::Status& outcome,
                                const common::Time& now);
  // The channel's delivery state; the empty record when none is stored.
  common::Result<Delivery> DeliveryOf(const std::string& channel);

  // ---- Alert digest (digest.cc) ----

  // The open alerts, those opened at or after `since` and those closed at or after `since`,
  // each ordered by opening time.
  common::Result<AlertDigestRows> AlertDigest(const common::Time& since);

  // ---- Alert episodes (alerts.cc) ----

  // Opens an episode of `kind` unless one is open already (for a repository alert: of that
  // repository; for a host alert, repo_id none: of the host). True when it opened one; the
  // messages `announce` makes are then queued in the same transaction. An open episode is
  // never updated.
  common::Result<bool> raiseAlert(int64_t host_id, std::optional<int64_t> repo_id,
                                  const std::string& kind, const std::string& severity,
                                  const std::string& detail, const OutboxMaker& announce = {});
  // Closes the open episodes of that selection; the number closed. When any closed, the
  // messages `announce` makes are queued in the same transaction.
  common::Result<int64_t> ackAlerts(int64_t host_id, std::optional<int64_t> repo_id,
                                    const std::string& kind, const OutboxMaker& announce = {});
  // What the episode rules read of one repository row; a missing row is the error "no rows".
  common::Result<RepoAlertFacts> RepoForAlerts(int64_t host_id, const std::string& name);
  // The hosts the silence rule flags, by the database's clock. A host's silence is counted
  // from its last report or from `watching_since` (when this server began listening), whichever
  // is later: the server's own downtime is no silence of the hosts.
  common::Result<std::vector<OverdueHost>> OverdueHosts(const common::Time& watching_since = {});
  // Opens the host's "silent" episode unless one is open; true when it opened one, and then
  // the messages `announce` makes are queued in the same transaction.
  common::Result<bool> RaiseSilentAlert(int64_t host_id, const std::string& detail,
                                        const OutboxMaker& announce = {});
  // Hands every repository with a newest backup of a host that is neither paused nor silent
  // to `visit`, one row at a time with what the freshness scan weighs; no order. Runs on a
  // read-only connection: a fleet's snapshot lists are hundreds of megabytes, so they are
  // neither held at once nor read while check-ins wait for the writer.
  // Hosts that have not reported since `watching_since` are left out too: what the server
  // knows of them predates its own downtime.
  common::Status EachFreshnessCandidate(const std::function<void(const FreshnessFacts&)>& visit,
                                        const common::Time& watching_since = {});

  // ---- The outbox (outbox.cc) ----

  // Queues messages outside any other change (good news of passed checks).
  common::Status Enqueue(const std::vector<OutboxMessage>& messages);
  // Notes `now` as the last-sent time of the scheduled message `what` and queues its messages,
  // in one transaction.
  common::Status ScheduleMessage(const std::string& what, const common::Time& now,
                                 const std::vector<OutboxMessage>& messages);
  // The channel's queued messages due at `now`, oldest first, attachments included.
  common::Result<std::vector<OutboxMessage>> DueMessages(const std::string& channel,
                                                         const common::Time& now, size_t limit);
  // When the channel's next queued message falls due; nullopt when none waits.
  common::Result<std::optional<common::Time>> NextDue(const std::string& channel);
  // Applies the outcomes of delivery attempts in one transaction.
  common::Status RecordOutcomes(const std::vector<OutboxOutcome>& outcomes);
  // Marks the channel's queued messages created before `created_before` undelivered; those
  // never tried get `error`. The number given up.
  common::Result<int64_t> GiveUpQueued(const std::string& channel,
                                       const common::Time& created_before,
                                       const std::string& error);
  // Makes every queued message of the channel due at `now`.
  common::Status MakeDue(const std::string& channel, const common::Time& now);
  // Each channel that has rows, by name.
  common::Result<std::vector<ChannelBacklog>> OutboxBacklog();
  // Messages that failed at least once (retrying or undelivered), oldest first, without
  // attachment data.
  common::Result<std::vector<OutboxMessage>> FailedMessages(size_t limit);
  // Queues the messages again, due at `now`, their failures forgotten; the number changed.
  common::Result<int64_t> RequeueMessages(const std::vector<int64_t>& ids,
                                          const common::Time& now);
  // Drops failed messages; the number dropped.
  common::Result<int64_t> DiscardMessages(const std::vector<int64_t>& ids);

  // ---- Planner state (brain_store.cc) ----

  // The host's planner state, each repository's state (path filled from the row when the
  // state has none) and stored snapshot lists. Undecodable JSON yields default state, not an
  // error; a missing host row is the error "no rows".
  common::Result<BrainLoad> LoadBrain(int64_t host_id);
  // Writes the host state and each listed repository's state in one transaction; a state
  // without a repository row updates nothing.
  common::Status SaveBrain(int64_t host_id, const std::map<std::string, brain::RepoState>& repos,
                           const brain::HostState& state);
  // Reads and clears the operator's requests in one transaction, so each goes to one step.
  common::Result<brain::Pending> TakePending(int64_t host_id);
  // True when check-now is set or snapshots other than "{}" are queued.
  common::Result<bool> HasWork(int64_t host_id);

  // ---- What the dashboard reads (view_rows.cc) ----

  // Every host with its repositories (by name) and the check results that decide their
  // verdicts, hosts by id: one query per table, whatever the size of the fleet. A snapshot
  // list `held` answers for is not read again (see HeldSnapshots).
  common::Result<std::vector<HostRows>> FleetRows(const HeldSnapshots& held = {});
  // The same for the host of that name; nullopt when there is none.
  common::Result<std::optional<HostRows>> HostRowsByName(const std::string& name,
                                                         const HeldSnapshots& held = {});

  // ---- The verification report (report_rows.cc) ----

  // Every repository, and the restore tests and whole integrity checks at or after `since`.
  common::Result<ReportRows> ReportRowsSince(const common::Time& since);

  // ---- The daily history (history.cc; written by SaveCheckIn) ----

  // The host's repositories by name, each with its days from `from_day` on (oldest first);
  // empty when there is no such host.
  common::Result<std::vector<RepoHistory>> HostHistory(const std::string& host, int64_t from_day);
  // Every repository's days from `from_day` on, by repository id; repositories without such a
  // day are left out.
  common::Result<std::map<int64_t, std::vector<RepoDay>>> HistorySince(int64_t from_day);
  // The zone the history's days are counted in: seconds east of UTC in force at an instant.
  // The machine's own unless set; set before the store is shared.
  void SetDayZone(std::function<int32_t(const common::Time&)> zone) { day_zone_ = std::move(zone); }

  // ---- Access to the connection ----

  // Runs f(SQLite::Database&) while holding the connection. f returns a common::Result or
  // common::Status; exceptions it throws (SQLiteCpp's) come back as errors.
  template <class F>
  auto With(F&& f) -> std::invoke_result_t<F&, SQLite::Database&>;

  // Like With, inside one write transaction: committed when f succeeds, rolled back when it
  // returns an error or throws.
  template <class F>
  auto Transact(F&& f) -> std::invoke_result_t<F&, SQLite::Database&>;

  // Runs f(SQLite::Database&) on a read-only connection, inside one read transaction, so that
  // every statement of f sees the same committed state; it waits neither for the writer nor
  // for a write transaction of another process. Writes inside f fail. A database that lives in
  // memory only has no second connection; f then runs under With.
  template <class F>
  auto Read(F&& f) -> std::invoke_result_t<F&, SQLite::Database&>;

  // Like Transact, but the transaction is shared with the work other threads hand in at the
  // same time: whoever finds no shared commit running waits for the connection, then runs
  // every work queued by then, each in a savepoint of one transaction, and commits once. A work
  // that fails is rolled back alone and gets its own error; the others are committed. Should a
  // failure end the whole transaction (a full disk), each of the others runs again in a
  // transaction of its own. Returns once the work's own transaction has committed or failed.
  // The work may run more than once, so it must only write through `db`. (shared_commit.cc)
  using Work = std::function<common::Status(SQLite::Database&)>;
  common::Status TransactShared(const Work& work);

  // Transactions the writer connection has committed since the store opened.
  uint64_t Commits() const { return commits_; }
  // Works queued for the next shared commit and not yet taken into it.
  size_t SharedWaiting() const;

 private:
  Store(std::unique_ptr<Connection> writer, std::unique_ptr<ReaderPool> readers);

  // One work of a shared commit and its outcome, set by the thread that ran the commit.
  struct SharedWrite {
    const Work* work = nullptr;
    common::Status result{};
    bool done = false;  // under shared_mu_
  };
  // Under mu_: the queued works in one transaction.
  void runShared(const std::vector<SharedWrite*>& batch);
  // Under mu_, inside the shared transaction: the work in its own savepoint. False when its
  // failure ended the transaction.
  bool runInSavepoint(SQLite::Database& db, SharedWrite& w);
  // Under mu_: the work in a transaction of its own.
  common::Status transactLocked(const Work& work);

  // The writes of a report, inside the caller's transaction (checkin.cc, update_note.cc,
  // brain_store.cc); they throw SQLite's exceptions.
  void writeCheckIn(SQLite::Database& db, int64_t host_id, const CheckIn& checkin);
  void writeTransport(SQLite::Database& db, int64_t host_id, bool tls);
  void writeUpdateNote(SQLite::Database& db, int64_t host_id,
                       const std::optional<protocol::UpdateNote>& note);
  void writeBrain(SQLite::Database& db, int64_t host_id,
                  const std::map<std::string, brain::RepoState>& repos,
                  const brain::HostState& state);

  // The reads of FleetRows and HostRowsByName (`name` null for every host).
  common::Result<std::vector<HostRows>> readRows(const std::string* name,
                                                 const HeldSnapshots& held);

  static common::Error ClosedError();
  static common::Error AbandonedError();
  static common::Error FromException(const std::exception& e);

  // The statement for `sql` on the connection `db` belongs to, prepared on first use and kept
  // for the connection's life, handed out reset and without bindings. For the statements of the
  // busiest paths (check-ins, the agents' token checks), whose preparation would otherwise cost
  // as much as running them. Only inside With, Transact or Read; the reference is valid until
  // the work function returns.
  SQLite::Statement& Prepared(SQLite::Database& db, std::string_view sql);
  // Prepared as a function, for helpers that take one.
  std::function<SQLite::Statement&(std::string_view)> preparer(SQLite::Database& db) {
    return [this, &db](std::string_view sql) -> SQLite::Statement& { return Prepared(db, sql); };
  }

  // Rows of the host and agent_token tables the writer changed, as SQLite reports them
  // (the update hook: every statement on the writer, SQL handed to With included).
  static void onRowChange(void* self, int op, const char* db, const char* table,
                          long long rowid) noexcept;
  // The writer's PRAGMA data_version; under mu_.
  int64_t writerDataVersion();
  // Brings the poll answers up to date with the writes noted by onRowChange, and forgets them
  // all when another process has written. Under mu_, after the write committed or rolled back:
  // a poll that begins once the write returned sees it.
  void applyWrites() noexcept;
  struct ApplyWritesOnExit {
    Store& store;
    ~ApplyWritesOnExit() { store.applyWrites(); }
  };

  struct ResetPreparedOnExit {
    Connection& conn;
    ~ResetPreparedOnExit() { conn.ResetHandedOut(); }
  };
  // Ends Read's transaction, whether its work function returned or threw: a read-only
  // transaction has nothing to keep or undo, and ending it lets checkpoints pass its snapshot.
  struct EndReadOnExit {
    Connection& conn;
    ~EndReadOnExit() { conn.EndRead(); }
  };

  // Set by Abandon, read by every operation and by the connections' busy waits.
  std::atomic<bool> abandoned_{false};
  // Counted by the writer connection's commit hook.
  std::atomic<uint64_t> commits_{0};

  // The shared commit's queue. Protected by shared_mu_, which is never held while waiting for
  // mu_ (the thread running a shared commit holds mu_ and takes shared_mu_ briefly).
  mutable std::mutex shared_mu_;
  std::condition_variable shared_done_;
  std::vector<SharedWrite*> shared_queue_;
  bool shared_running_ = false;  // a thread is running (or waiting for mu_ to run) a commit

  // Protected by mu_.
  std::mutex mu_;
  std::unique_ptr<Connection> writer_;  // null after Close
  SnapshotMemo snapshots_;              // the snapshot lists check-ins last read or wrote
  std::function<int32_t(const common::Time&)> day_zone_ = [](const common::Time& t) {
    return t.Local().Offset();
  };
  std::vector<int64_t> changed_hosts_;   // host rows written since applyWrites
  std::vector<int64_t> deleted_hosts_;   // host rows deleted since applyWrites
  std::vector<int64_t> changed_tokens_;  // agent_token rows written since applyWrites
  int64_t data_version_ = -1;            // of the writer, when applyWrites last looked
  bool lost_changes_ = false;            // onRowChange could not note a change

  // What polls are answered from; locks itself.
  PollMemo polls_;

  // Null for a database in memory; has its own lock.
  std::unique_ptr<ReaderPool> readers_;
};

template <class F>
auto Store::With(F&& f) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  static_assert(StoreResult<R>, "the work function must return common::Result or common::Status");
  std::lock_guard lock(mu_);
  if (!writer_) return R(std::unexpect, ClosedError());
  if (abandoned_) return R(std::unexpect, AbandonedError());
  ApplyWritesOnExit apply{*this};
  ResetPreparedOnExit reset{*writer_};
  try {
    return std::invoke(f, writer_->db());
  } catch (const std::exception& e) {
    return R(std::unexpect, FromException(e));
  }
}

template <class F>
auto Store::Transact(F&& f) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  static_assert(StoreResult<R>, "the work function must return common::Result or common::Status");
  std::lock_guard lock(mu_);
  if (!writer_) return R(std::unexpect, ClosedError());
  if (abandoned_) return R(std::unexpect, AbandonedError());
  ApplyWritesOnExit apply{*this};  // after the commit or the rollback
  try {
    // IMMEDIATE takes the write lock up front, so another process holding the file makes us
    // wait out the busy time-out at BEGIN instead of failing halfway through.
    SQLite::Transaction tx(writer_->db(), SQLite::TransactionBehavior::IMMEDIATE);
    ResetPreparedOnExit reset{*writer_};  // before a rollback, after a commit
    R result = std::invoke(f, writer_->db());
    if (result) tx.commit();
    return result;  // tx rolls back on destruction unless committed
  } catch (const std::exception& e) {
    return R(std::unexpect, FromException(e));
  }
}

template <class F>
auto Store::Read(F&& f) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  static_assert(StoreResult<R>, "the work function must return common::Result or common::Status");
  if (!readers_) return With(std::forward<F>(f));
  if (abandoned_) return R(std::unexpect, AbandonedError());
  ReaderPool::Lease conn = readers_->Acquire();
  if (!conn) return R(std::unexpect, ClosedError());
  try {
    // One read transaction: the statements of f see one committed state of the file.
    conn->Prepare("BEGIN").exec();
    EndReadOnExit end{*conn};
    return std::invoke(f, conn->db());
  } catch (const std::exception& e) {
    return R(std::unexpect, FromException(e));
  }
}

}  // namespace ambervane::store
