// What an agent's poll asks of the store — its token's host, whether work waits for that host
// and its report cadence — kept in memory, so that a poll is answered without the database.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/crypto.h"
#include "common/error.h"

namespace ambervane::store {

// The answer to one poll: the host the token belongs to, whether an operator request waits
// for it (check now, snapshots to verify) and the host's report cadence.
struct PollAnswer {
  int64_t HostID = 0;
  bool Work = false;
  int64_t PollSec = 0;

  bool operator==(const PollAnswer&) const = default;
};

// Why a poll could not be answered from the database: the read that failed, and its error
// (ErrorKind::kUnauthorized for an empty, unknown or revoked token).
struct PollFailure {
  enum class Step { kToken, kWork, kSettings } step;
  common::Error err;
};

// The host row's part of a PollAnswer.
struct PollHost {
  bool Work = false;
  int64_t PollSec = 0;
};

// Live tokens by the SHA-256 the database keeps of them (never the token itself), and the facts
// of their hosts. The store keeps it exact: every write that changes a remembered fact either
// updates it or forgets it before the write returns, and a fill that raced with such a write is
// not kept (see Fill). Unknown and revoked tokens are never remembered, so a new token needs no
// invalidation. Locks itself; no method touches the database or waits for anything but its own
// short lock.
class PollMemo {
 public:
  using TokenHash = common::Sha256Digest;

  // The remembered answer for the token hash, or nullopt.
  std::optional<PollAnswer> Find(const TokenHash& hash) const;

  // A fill reads the database, then offers what it read. It is kept only when nothing was
  // forgotten or updated since the fill began: the write may have landed after the read.
  struct Fill {
    uint64_t epoch = 0;
  };
  Fill BeginFill() const;
  // `token_row` is the id of the token's row, by which its revocation is known.
  void Offer(const Fill& fill, const TokenHash& hash, int64_t token_row, const PollAnswer& answer);

  // Whether facts of the host are remembered (worth re-reading after a write to its row).
  bool HasHost(int64_t host_id) const;
  // The host row changed; these are its facts now (kept only if the host is remembered).
  void UpdateHost(int64_t host_id, const PollHost& facts);
  // The host row changed and was not read again: its facts are forgotten if remembered.
  void HostChanged(int64_t host_id);
  // The host row is gone or could not be read again: its facts and its tokens are forgotten.
  void ForgetHost(int64_t host_id);
  // The token row changed or went (revoked, replaced, deleted).
  void ForgetToken(int64_t token_row);
  // Something outside this process wrote the database: nothing remembered can be trusted.
  void Clear();

  size_t Tokens() const;

 private:
  struct HashOf {
    size_t operator()(const TokenHash& h) const noexcept;
  };
  struct Token {
    int64_t row = 0;
    int64_t host_id = 0;
  };

  // Protected by mu_.
  mutable std::mutex mu_;
  std::unordered_map<TokenHash, Token, HashOf> tokens_;
  std::unordered_map<int64_t, PollHost> hosts_;
  uint64_t epoch_ = 0;  // advanced by every change of what is remembered, but fills
};

}  // namespace ambervane::store
