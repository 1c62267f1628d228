// The real server on a loopback port with a fresh SQLite file, for handler tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "common/cancel.h"
#include "common/log.h"
#include "server/config.h"
#include "server/server.h"
#include "server/store/store.h"
#include "testutil/temp_dir.h"

namespace ambervane::testing {

class ServerFixture {
 public:
  // Plain HTTP unless cfg says otherwise; db_path defaults to a file in a temporary directory.
  // `before_start` may add routes to the server before it serves.
  explicit ServerFixture(server::Config cfg = PlainConfig(),
                         const std::function<void(server::Server&)>& before_start = {});
  ~ServerFixture();

  static server::Config PlainConfig();
  unsigned short port() const { return port_; }
  bool tls() const { return !server_->config().PlainHTTP; }
  store::Store& store() { return *store_; }
  server::Server& server() { return *server_; }
  std::string logs() const { return log_text_.str(); }
  const TempDir& dir() const { return dir_; }
  void Stop();

 private:
  TempDir dir_;
  std::ostringstream log_text_;
  common::Logger log_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<server::Server> server_;
  common::Cancel stop_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// A message in the outbox that its channel refused for good, queued at `created`; its row id.
int64_t UndeliveredMessage(store::Store& store, const std::string& channel,
                           const std::string& title, const std::string& error,
                           const common::Time& created);

}  // namespace ambervane::testing
