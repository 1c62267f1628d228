// Agents' polls answered from memory, and the one place where the writer's changes reach that
// memory: SQLite's update hook notes the rows each statement changes, and applyWrites brings the
// memory up to date once the write is over.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "common/crypto.h"
#include "server/store/pending_sql.h"
#include "server/store/settings_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

constexpr std::string_view kSelectTokenRow =
    "SELECT id, host_id FROM agent_token WHERE token_hash = ? AND revoked_at IS NULL";
constexpr std::string_view kSelectPollHost =
    "SELECT pending_restore_test, pending_verify_json, cfg_poll_sec FROM host WHERE id = ?";

// Sorted without repeats: a report writes its host row several times.
std::vector<int64_t> distinct(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

void Store::onRowChange(void* self, int op, const char* /*db*/, const char* table,
                        long long rowid) noexcept {
  auto* store = static_cast<Store*>(self);
  // Runs inside a statement of the writer, so under mu_. Both tables' rowid is their id.
  try {
    if (std::strcmp(table, "host") == 0) {
      (op == SQLITE_DELETE ? store->deleted_hosts_ : store->changed_hosts_).push_back(rowid);
    } else if (std::strcmp(table, "agent_token") == 0) {
      // A new token is not remembered yet; one inserted over an old row's id replaces it.
      store->changed_tokens_.push_back(rowid);
    }
  } catch (...) {
    // Out of memory: the next applyWrites cannot tell what changed, so it forgets everything.
    store->lost_changes_ = true;
  }
}

void Store::applyWrites() noexcept {
  std::vector<int64_t> tokens = std::exchange(changed_tokens_, {});
  std::vector<int64_t> deleted = distinct(std::exchange(deleted_hosts_, {}));
  std::vector<int64_t> changed = distinct(std::exchange(changed_hosts_, {}));
  try {
    const int64_t version = writerDataVersion();
    if (version != data_version_ || std::exchange(lost_changes_, false)) polls_.Clear();
    data_version_ = version;
    for (int64_t row : tokens) polls_.ForgetToken(row);
    for (int64_t host : deleted) polls_.ForgetHost(host);
    for (int64_t host : changed) {
      if (std::binary_search(deleted.begin(), deleted.end(), host)) continue;
      if (!polls_.HasHost(host)) {
        polls_.HostChanged(host);
        continue;
      }
      // Most writes to a host row (every report's) leave its poll answer as it was: read it
      // again here rather than make the agent's next poll read it.
      SQLite::Statement& q = writer_->Prepare(kSelectPollHost);
      q.bind(1, host);
      if (!q.executeStep()) {
        polls_.ForgetHost(host);
        continue;
      }
      polls_.UpdateHost(host, PollHost{.Work = WorkWaits(q.getColumn(0).getInt64() != 0,
                                                        q.getColumn(1).getString()),
                                       .PollSec = q.getColumn(2).getInt64()});
      q.reset();
    }
  } catch (...) {
    polls_.Clear();
  }
  writer_->ResetHandedOut();
}

int64_t Store::writerDataVersion() {
  // Changes with every commit of another connection (another process's included), never with
  // the writer's own.
  SQLite::Statement& v = writer_->Prepare("PRAGMA data_version");
  const int64_t version = v.executeStep() ? v.getColumn(0).getInt64() : -1;
  v.reset();
  return version;
}

std::optional<PollAnswer> Store::RememberedPoll(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  return polls_.Find(common::Sha256(token));
}

std::expected<PollAnswer, PollFailure> Store::Poll(std::string_view token) {
  using Step = PollFailure::Step;
  const common::Error unauthorized("unauthorized", common::ErrorKind::kUnauthorized);
  if (token.empty()) return std::unexpected(PollFailure{Step::kToken, unauthorized});
  const PollMemo::TokenHash digest = common::Sha256(token);
  if (auto remembered = polls_.Find(digest)) return *remembered;

  const PollMemo::Fill fill = polls_.BeginFill();
  const std::string hash = common::HexEncode(digest);
  Step step = Step::kToken;
  int64_t token_row = 0;
  // One read transaction: the three answers come from one committed state.
  auto read = Read([&](SQLite::Database& db) -> common::Result<PollAnswer> {
    SQLite::Statement& t = Prepared(db, kSelectTokenRow);
    t.bind(1, hash);
    if (!t.executeStep()) return std::unexpected(unauthorized);
    token_row = t.getColumn(0).getInt64();
    PollAnswer answer{.HostID = t.getColumn(1).getInt64()};

    step = Step::kWork;
    SQLite::Statement& w = Prepared(db, kSelectPending);
    w.bind(1, answer.HostID);
    if (!w.executeStep()) return common::Fail("no rows");
    answer.Work = WorkWaits(w.getColumn(0).getInt64() != 0, w.getColumn(1).getString());

    // Every setting is read, as the report does: a row whose settings cannot be read is no
    // host to answer for.
    step = Step::kSettings;
    SQLite::Statement& s = Prepared(db, kSelectSettings);
    s.bind(1, answer.HostID);
    if (!s.executeStep()) return common::Fail("no rows");
    answer.PollSec = settingsFromColumns(s, 0).PollSec;
    return answer;
  });
  if (!read) return std::unexpected(PollFailure{step, read.error()});
  polls_.Offer(fill, digest, token_row, *read);
  return *read;
}

void Store::NoticeOutsideWrites() {
  // applyWrites, run as every use of the writer ends, looks.
  (void)With([](SQLite::Database&) -> common::Status { return {}; });
}

}  // namespace ambervane::store
