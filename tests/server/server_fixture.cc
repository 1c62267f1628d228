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

ServerFixture::ServerFixture(server::Config cfg) : log_(log_text_, common::Level::kDebug) {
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
  std::promise<unsigned short> bound;
  thread_ = std::thread([this, &bound] {
    auto s = server_->Start(stop_, [&bound](unsigned short p) { bound.set_value(p); });
    if (!s) {
      ADD_FAILURE() << s.error().message();
      bound.set_value(0);
    }
  });
  port_ = bound.get_future().get();
}

void ServerFixture::Stop() {
  stop_.RequestStop();
  if (thread_.joinable()) thread_.join();
}

ServerFixture::~ServerFixture() {
  Stop();
  server_.reset();
  if (store_) (void)store_->Close();
}

}  // namespace ambervane::testing
