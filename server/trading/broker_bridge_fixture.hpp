#pragma once
// The router against a scripted bridge, shared by the router's test files: `send`
// records each command line and a responder posts the bridge's reports onto the
// loop after the send, the way a socket would deliver them; the clock is
// injected and the store is real.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <regex>

#include "core/store.hpp"
#include "platform/json_out.hpp"
#include "testing/temp_dir.hpp"
#include "trading/broker.hpp"

namespace qzv::broker::bridge_test {

namespace asio = boost::asio;
constexpr int64_t T = 1'750'000'000'000;
const std::string NQ = "NQ 09-26";

inline json row(const std::string& name, bool sim) {
  return json{{"name", name},           {"sim", sim},       {"connected", true},
              {"feat", "NativeOcoOrders|OrderChange"}, {"tifs", "Day|Gtc"}};
}

struct BridgeTest : ::testing::Test {
  asio::io_context ioc;
  config::Settings settings;
  testing::TempDir dir{"qzv-broker-bridge"};
  std::unique_ptr<store::Store> store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
  int64_t clock = T;
  bool up = true;
  bool deliver = true;
  Token token = {1, std::nullopt, std::nullopt};
  std::vector<json> sent;
  std::function<void(const json&)> responder;
  std::shared_ptr<asio::steady_timer> gate;  // while set, every send hangs on it
  std::unique_ptr<Router> r;

  BridgeTest() { make_router(); }

  void make_router() {
    r = std::make_unique<Router>(
        settings, [this] { return store.get(); },
        [this](json c) -> tasks::Task<bool> {
          sent.push_back(c);
          if (gate) {
            auto g = gate;
            boost::system::error_code ec;
            co_await g->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          if (responder) asio::post(ioc, [this, c] { responder(c); });
          co_return deliver;
        },
        [this] { return up; }, [] { return std::vector<std::pair<std::string, std::string>>{{"SIM", "SIM 1"}}; },
        [this] { return token; }, [this] { return clock; });
    r->bridge_names = [] {
      return std::map<std::string, std::string>{
          {"Sim101", "nt8"}, {"Live1", "nt8"}, {"MT5-1", "mt5"}, {"SimAT", "atas"}};
    };
    r->connection_names = {"nt8", "mt5", "atas"};
    r->receipt_timeout_s = 0.3;
  }

  void roster(std::vector<json> extra = {}) {
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "mt5"}}) == false);
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "atas"}}) == false);
    EXPECT_TRUE(r->consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "nt8"}}) == false);
    json rows = json::array({row("Sim101", true), row("Live1", false), row("MT5-1", false)});
    for (auto& e : extra) rows.push_back(e);
    EXPECT_TRUE(r->consume(json{{"type", "accounts"}, {"accounts", rows}, {"ts", T}}));
  }

  template <class V>
  V run(tasks::Task<V> task) {
    std::optional<V> out;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, V v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ioc.restart();
    ioc.run();
    return *out;
  }
  void run_void(tasks::Task<void> task) {
    asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.restart();
    ioc.run();
  }

  OrderRequest market(const std::string& account = "Sim101", json side = "buy") {
    OrderRequest o;
    o.symbol = NQ;
    o.side = std::move(side);
    o.type = "market";
    o.qty = 1;
    o.account = account;
    o.now = clock;
    return o;
  }
  std::vector<json> fills(const std::string& account = "Sim101") { return store->recent_fills(100, account); }
  std::vector<json> audit(const std::string& action) { return store->recent_routes(100, "", action); }
  void report(json m) { EXPECT_TRUE(r->consume(m)) << m.dump(); }
};

}  // namespace qzv::broker::bridge_test
