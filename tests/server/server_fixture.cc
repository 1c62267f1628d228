/*
 * Runs a real server in its own thread over a database in a temporary directory, and puts messages
 * into a store's outbox as already refused. The constructor opens the store, builds the server on
 * it and returns once the port is known; a failure on the way is recorded as a test failure and
 * leaves the port 0. Shutdown goes the other way: end the thread, drop the server, then close the
 * store it was using.
 */
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace ambervane::testing {

server::Config ServerFixture::PlainConfig() {
  server::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.PlainHTTP = true;
  cfg.DBPath.clear();
  return cfg;
}

ServerFixture::ServerFixture(server::Config cfg,
                             const std::function<void(server::Server&)>& before_start)
    : log_(log_text_, common::Level::kDebug) {
  if (cfg.DBPath.empty()) cfg.DBPath = dir_ / "ambervane.db";
  auto store = store::Store::Open(cfg.DBPath);
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return;
  }
  store_ = std::move(*store);
  auto srv = server::Server::New(*store_, log_, std::move(cfg));
  if (!srv) {
    ADD_FAILURE() << srv.error().message();
    return;
  }
  server_ = std::move(*srv);
  if (before_start) before_start(*server_);
  // The thread holds a reference to this local promise, so the wait on its future below must come
  // before the constructor returns.
  std::promise<unsigned short> bound;
  thread_ = std::thread([this, &bound] {
    auto s = server_->Start(stop_, [&bound](unsigned short p) { bound.set_value(p); });
    if (!s) {
      ADD_FAILURE() << s.error().message();
      // When Start fails before it has reported a port, this 0 releases the waiting constructor.
      bound.set_value(0);
    }
  });
  port_ = bound.get_future().get();
}

void ServerFixture::Stop() {
  stop_.RequestStop();
  // The check lets a test call Stop itself and the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

ServerFixture::~ServerFixture() {
  Stop();
  server_.reset();
  if (store_) (void)store_->Close();
}

int64_t UndeliveredMessage(store::Store& store, const std::string& channel,
                           const std::string& title, const std::string& error,
                           const common::Time& created) {
  // Created at Unix second 1700000000 with the title "x", the id is "m1700000000x"; it picks this
  // message out of whatever else is due on the channel.
  const std::string id = "m" + std::to_string(created.UnixSeconds()) + title;
  EXPECT_TRUE(store.Enqueue({{.MessageID = id,
                              .Channel = channel,
                              .Title = title,
                              .Body = "body",
                              .Severity = "fail",
                              .Created = created,
                              .NextTry = created}}));
  auto due =
      store.DueMessages(channel, created, 1000).value_or(std::vector<store::OutboxMessage>{});
  for (const store::OutboxMessage& m : due) {
    if (m.MessageID != id) continue;
    EXPECT_TRUE(store.RecordOutcomes(
        {{.ID = m.ID, .What = store::OutboxOutcome::Kind::kUndelivered, .Error = error}}));
    return m.ID;
  }
  ADD_FAILURE() << "message " << id << " not queued";
  return 0;
}

}  // namespace ambervane::testing
