// Sessions ended by signing out. A session token carries its own expiry and is checked without
// a session list, so a signed-out token is remembered here until it would have expired anyway.
// The list lives in the store's settings, so a restart does not bring a token back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::web {

class SignedOut {
 public:
  // Reads the stored list; an unreadable one is logged and the list starts empty.
  SignedOut(store::Store& store, common::Logger& log);

  bool Contains(std::string_view token) const;
  // Remembers `token` ("E.M", E its expiry) until its expiry, forgets the expired ones and
  // stores the list. Remembered in memory even when storing fails.
  common::Status Add(std::string_view token, int64_t now_unix);

 private:
  store::Store& store_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> tokens_;  // token → its expiry
};

// The stored form: one "token" per line (the expiry is the token's own first part).
std::string signedOutText(const std::map<std::string, int64_t, std::less<>>& tokens);
std::map<std::string, int64_t, std::less<>> parseSignedOut(std::string_view text);

}  // namespace ambervane::web
