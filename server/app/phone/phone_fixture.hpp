#pragma once
// The composition root on a temporary data folder for the phone's tests: the real
// market hub, paper engine and order router, the phone's clock fixed, and on
// request the NinjaTrader listener with a scripted fake add-on for route "nt".
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

#include "app/app.hpp"
#include "app/lifespan.hpp"
#include "app/phone/phone_data.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/fake_addons.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"
#include "trading/broker.hpp"
#include "trading/trading.hpp"

namespace qzv::app::phone_test {

using testing::FakeAddon;
using testing::ReceiptPolicy;

inline uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline json nt_rows() {
  return json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}, {"feat", "NativeOcoOrders|OrderChange"},
                       {"tifs", "Day|Gtc"}},
                      {{"name", "Live1"}, {"sim", false}, {"connected", true}, {"feat", "NativeOcoOrders|OrderChange"},
                       {"tifs", "Day|Gtc"}}});
}

struct Station {
  testing::TempDir dir{"qzv-phone"};
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  std::unique_ptr<App> app;
  uint16_t nt_port = 0;
  std::unique_ptr<FakeAddon> nt;
  // Whole seconds, so that minute and column edges are easy to reason about.
  int64_t now = (hub::now_ms() / 1000) * 1000;

  explicit Station(bool with_bridge = false) {
    settings.set("simulator_enabled", false);
    settings.set("history_auto_reload_s", 0);
    if (with_bridge) {
      nt_port = free_port();
      settings.set("bridge_port", static_cast<int64_t>(nt_port));
    }
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
    phone().deps().clock = [this] { return now; };
  }
  ~Station() {
    if (nt) {
      app->lifespan->hooks.stop_nt8_listener();
      nt->close();
      loop.run_for(std::chrono::milliseconds(30));
    }
  }

  PhoneData& phone() { return *app->phone_data; }
  broker::Router& router() { return *phone().deps().router; }
  trading::Engine& engine() { return *phone().deps().engine; }
  hub::Hub& hub() { return *app->hub; }

  hub::StatePtr state(const std::string& contract) { return hub().ensure_symbol(contract); }
  // An open one-lot paper position on a contract that may carry no prints.
  json paper_buy(const std::string& contract, const trading::Quote& q) {
    state(contract);
    engine().set_quote(contract, q);
    trading::SubmitArgs a;
    a.symbol = contract;
    a.side = "buy";
    a.qty = 1;
    return engine().submit(a);
  }
  // One print with the quote around it.
  void print(const std::string& contract, int64_t ts, double px, int64_t qty = 1, int side = market::BUY) {
    auto st = state(contract);
    st->add_trade(ts, px, qty, side, true, 0.0, 0.0, ts);  // arrived on time: no feed lag
    st->quote().bid = px - st->tick_size();
    st->quote().ask = px;
    st->quote().last = px;
    st->quote().ts = ts;
  }

  template <class T>
  T run(Task<T> task) {
    return testing::run_task(loop, std::move(task));
  }
  json act(json body, std::string address = "127.0.0.1") { return run(phone().phone_act(std::move(body), address)); }
  json snap(std::string symbol = "NQ", std::string tf = "1m", int64_t limit = 240, std::string zone = "",
            int64_t fp = 5) {
    return run(phone().phone_snapshot(symbol, tf, limit, zone, fp));
  }

  // The loop runs here while the fake add-on writes from its own thread.
  bool until(const std::function<bool()>& done, int max_ms = 10000) { return testing::run_until(loop, done, max_ms); }

  // The NinjaTrader listener with a fake add-on that reports the accounts.
  void connect_bridge(json rows = nt_rows()) {
    ASSERT_NE(nt_port, 0) << "the station was made without a bridge port";
    const auto started = app->lifespan->hooks.start_nt8_listener();
    ASSERT_TRUE(started.ok) << started.error;
    nt = std::make_unique<FakeAddon>();
    auto connected = std::async(std::launch::async, [this] { return nt->connect(nt_port); });
    ASSERT_TRUE(until([&] { return connected.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    ASSERT_TRUE(connected.get());
    ASSERT_TRUE(nt->send(json{{"type", "hello"}, {"version", "1.9"}, {"source", "nt8"}}));
    ASSERT_TRUE(nt->accounts(rows));
    const size_t want = rows.size();
    ASSERT_TRUE(until([&] { return router().connected() && router().accounts().size() == want; }));
  }
  // A bridge report as the add-on writes it, waited for until the router took it.
  void report(const json& line, const std::function<bool()>& taken) {
    ASSERT_TRUE(nt->send(line));
    ASSERT_TRUE(until(taken)) << line.dump();
  }
};

}  // namespace qzv::app::phone_test
