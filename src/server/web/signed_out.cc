#include "server/web/signed_out.h"

#include <charconv>
#include <optional>

#include "server/store/store.h"

namespace ambervane::web {
namespace {

constexpr std::string_view kSettingKey = "signed_out_sessions";

// The expiry second of a token "E.M", or nothing when it has none.
std::optional<int64_t> ExpiryOf(std::string_view token) {
  std::string_view e = token.substr(0, token.find('.'));
  int64_t out = 0;
  auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), out);
  if (e.empty() || ec != std::errc() || end != e.data() + e.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string signedOutText(const std::map<std::string, int64_t, std::less<>>& tokens) {
  std::string out;
  for (const auto& [token, expiry] : tokens) out += token + "\n";
  return out;
}

std::map<std::string, int64_t, std::less<>> parseSignedOut(std::string_view text) {
  std::map<std::string, int64_t, std::less<>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto expiry = ExpiryOf(line)) out.emplace(line, *expiry);
  }
  return out;
}

SignedOut::SignedOut(store::Store& store, common::Logger& log) : store_(store) {
  auto stored = store_.getSetting(std::string(kSettingKey));
  if (!stored) {
    log.Error("read signed-out sessions", {{"err", stored.error()}});
  } else if (*stored) {
    tokens_ = parseSignedOut(**stored);
  }
}

bool SignedOut::Contains(std::string_view token) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

common::Status SignedOut::Add(std::string_view token, int64_t now_unix) {
  // Writers go one at a time, so the list written last holds every token added before it;
  // readers wait only for the change in memory, never for the store.
  std::lock_guard writing(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second < now_unix; });
    if (auto expiry = ExpiryOf(token); expiry && *expiry >= now_unix) {
      tokens_.emplace(token, *expiry);
    }
    text = signedOutText(tokens_);
  }
  return store_.putSetting(std::string(kSettingKey), text);
}

}  // namespace ambervane::web
