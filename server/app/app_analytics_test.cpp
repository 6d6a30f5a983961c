// The composition root's days answer: the days service's bytes with the station's
// running day spliced in, the remembered answer per root, and the futures price
// callback in the chart's price space.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "analytics/analytics_days_cache.hpp"
#include "analytics/analytics_days_splice.hpp"
#include "app/app.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/day_candles.hpp"
#include "testing/fake_addons.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>

namespace qzv::app {
namespace {

// Drives the real App through a fake candle service and checks that the days answer carries the
// running day built from the station's own prints. One test writes those prints straight into the
// hub's state. The other sends them over a socket from a second thread while the test thread runs
// the loop. In both, the station must hold its prints and a loaded history before the answer is
// requested, because the splice and the remembered copy are made from that state.
constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT: NQ-8's running day
constexpr int64_t NOW = NOW_S * 1000;
constexpr int64_t MIN = 60000;

uint16_t free_port() { return static_cast<uint16_t>(testing::loopback_port()); }

// The public feed serves NQ-8; the service's clocks stand at its running day.
void use_fake_candles(App& app, const testing::DayCandles& c) {
  analytics_days::AnalyticsDays::Deps deps;
  deps.workers = &app.pool;
  // The candles are captured by reference, so they must outlive every fetch. Any interval other
  // than 5m and 15m gets the daily candles.
  deps.fetch = [&c](const std::string&, const std::string&, const std::string& interval, int64_t, double, bool) {
    return interval == "5m" ? c.m5 : interval == "15m" ? c.m15 : c.daily;
  };
  // Both clocks are frozen, so nothing the service times with them ages during a test.
  deps.mono = [] { return 5000.0; };
  deps.wall_ms = [] { return NOW; };
  // Replaces the service the App holds, so it has to happen before the first days request.
  app.analytics_days_svc = std::make_shared<analytics_days::AnalyticsDays>(std::move(deps));
}

// The composition root on a temporary data folder, the simulator off, the days
// service on the fake candles.
struct Station {
  testing::TempDir dir{"qzv-appdays"};
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  // Declared after the loop and the folder, so it is destroyed before either of them.
  std::unique_ptr<App> app;
  const testing::DayCandles c = testing::day_candles();
  explicit Station(uint16_t bridge_port = 0) {
    settings.set("simulator_enabled", false);
    // Port 0 means no bridge is wanted and leaves the setting at its default.
    if (bridge_port) settings.set("bridge_port", static_cast<int64_t>(bridge_port));
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
    use_fake_candles(*app, c);
  }
};

TEST(AppAnalytics, DaysAnswerWithTheStationsRunningDay) {
  Station station;
  App& app = *station.app;
  boost::asio::io_context& loop = station.loop;
  const testing::DayCandles& c = station.c;

  // The station's NinjaTrader contract, its history loaded: prints that trace the
  // public 15-minute candles 296.00 higher (the station rolled already).
  app.hub->feed = {{"source", "nt8"}, {"connected", true}};
  hub::StatePtr st = app.hub->ensure_symbol("NQ 12-26");
  ASSERT_TRUE(st);
  // Twenty hours back is 14:00 CT the day before, ahead of the 17:00 CT session open, so the whole
  // running day is covered.
  const int64_t first = NOW - 20 * 3600000;
  for (size_t i = 0; i < c.m15.ts.size(); ++i) {
    const int64_t t = c.m15.ts[i] * 1000;
    if (t < first) continue;
    // Four prints at minutes 1, 7, 10 and 14, in the order open, high, low, close, rebuild the
    // same 15-minute candle when they are aggregated.
    st->add_trade(t + MIN, c.m15.open[i] + 296, 1, 1, false);
    st->add_trade(t + 7 * MIN, c.m15.high[i] + 296, 1, 1, false);
    st->add_trade(t + 10 * MIN, c.m15.low[i] + 296, 1, 1, false);
    st->add_trade(t + 14 * MIN, c.m15.close[i] + 296, 1, 1, false);
  }
  st->hist.loaded = true;
  // The answer is asked for by root, so the root must lead to the very state filled above.
  ASSERT_EQ(app.hub->resolve("NQ"), st);

  auto answer = [&] {
    std::optional<std::pair<int, App::DaysBytes>> out;
    boost::asio::co_spawn(loop, app.analytics_days_answer("NQ", 30, 0, 70.0, "1d"),
                          [&](std::exception_ptr e, std::pair<int, App::DaysBytes> r) {
                            // An exception leaves the result empty, and the caller's assertion
                            // then fails.
                            if (!e) out = std::move(r);
                          });
    // A loop that has run out of work stays stopped, and run would return at once without this.
    loop.restart();
    loop.run();
    return out;
  };
  const auto got = answer();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->first, 200) << *got->second;
  const json a = json_out::parse(*got->second);
  const json& sp = a["splice"];
  EXPECT_EQ(sp["source"], "station");
  EXPECT_EQ(sp["symbol"], "NQ 12-26");
  EXPECT_EQ(sp["coverage"], "full");
  EXPECT_EQ(sp["tail"], "station");
  // 296.00 points at a tick of 0.25 are 1184 ticks.
  EXPECT_EQ(sp["offsetTicks"], 1184);
  EXPECT_EQ(a["notes"].back(), "running day from the station's NQ 12-26 feed (tick data)");

  // The lower-case root must find the answer that was requested as "NQ".
  const auto seen = app.analytics_seen("nq");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, got->second);
  EXPECT_EQ(seen->splice, sp);
  EXPECT_EQ(seen->space, a["priceSpace"]);

  // Option levels read the station's own price while it qualifies...
  const int64_t t_last = c.m5.ts.back() * 1000 + MIN;
  const auto from_station = app.fut_price_at_for("NQ");
  const auto want = analytics_days::station_price_at(st.get(), t_last);
  // Without this, two empty results would compare equal and the next check would prove nothing.
  ASSERT_TRUE(want);
  EXPECT_EQ(from_station("NQ", t_last), want);
  // ...and after a disconnect without a memo, TradingView's price plus the shift.
  app.hub->feed = {{"source", "nt8"}, {"connected", false}};
  analytics_days::StationSnapshot key;
  key.space_key = st;
  analytics_days::remember(key, {"clear", std::nullopt});
  // Built again after the disconnect and the cleared memo, so that it starts from the changed
  // state.
  const auto shifted = app.fut_price_at_for("NQ");
  EXPECT_EQ(shifted("NQ", t_last), c.m5.close.back() + 296.0);
}

// The same through the composition root's NinjaTrader listener: a fake add-on
// streams "NQ 12-26" and reports its history loaded.
TEST(AppAnalytics, RunningDayFromTheNinjaTraderBridge) {
  const uint16_t port = free_port();
  Station station(port);
  App& app = *station.app;
  boost::asio::io_context& loop = station.loop;
  const testing::DayCandles& c = station.c;
  const auto started = app.lifespan->hooks.start_nt8_listener();
  ASSERT_TRUE(started.ok) << started.error;

  // The loop runs on this thread; the fake add-on writes from its own.
  auto until = [&](const std::function<bool()>& done) {
    // The deadline turns a lost message into a failed assertion instead of a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) loop.run_for(std::chrono::milliseconds(10));
    // Asked once more, so a condition met in the last slice still counts.
    return done();
  };
  testing::FakeAddon nt;
  auto connected = std::async(std::launch::async, [&] { return nt.connect(port); });
  // A zero wait only polls the future; blocking on it here would stop the loop that serves the
  // add-on.
  ASSERT_TRUE(until([&] { return connected.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  ASSERT_TRUE(connected.get());
  const std::string NQ = "NQ 12-26";
  // Written by the feed thread and read here only after feed.get(), which orders the two accesses,
  // so it needs no lock.
  size_t sent = 0;
  auto feed = std::async(std::launch::async, [&] {
    bool ok = nt.send(json{{"type", "hello"}, {"version", "1.9"}, {"symbols", {NQ}}, {"source", "nt8"}}) &&
              nt.instrument(NQ, 0.25, 20.0) && nt.histdone(NQ);
    for (size_t i = 0; ok && i < c.m15.ts.size(); ++i) {
      const int64_t t = c.m15.ts[i] * 1000;
      if (t < NOW - 20 * 3600000) continue;
      // No 296 is added this time: the station trades at the public prices. The first failed send
      // ends the loop.
      ok = nt.trade(NQ, t + MIN, c.m15.open[i], 1) && nt.trade(NQ, t + 7 * MIN, c.m15.high[i], 1) &&
           nt.trade(NQ, t + 10 * MIN, c.m15.low[i], 1) && nt.trade(NQ, t + 14 * MIN, c.m15.close[i], 1);
      sent += 4;
    }
    return ok;
  });
  ASSERT_TRUE(until([&] { return feed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  ASSERT_TRUE(feed.get());
  // A finished send only means the bytes have left. The loop must still parse them, so this waits
  // for the exact print count and the loaded history.
  ASSERT_TRUE(until([&] {
    hub::StatePtr st = app.hub->resolve("NQ");
    return st && st->symbol == NQ && st->prints().n == sent && st->hist_state() == "loaded";
  })) << (app.hub->resolve("NQ") ? app.hub->resolve("NQ")->prints().n : 0) << " of " << sent;

  std::optional<std::pair<int, App::DaysBytes>> out;
  boost::asio::co_spawn(loop, app.analytics_days_answer("NQ", 30, 0, 70.0, "1d"),
                        [&](std::exception_ptr e, std::pair<int, App::DaysBytes> r) {
                          if (!e) out = std::move(r);
                        });
  // Polled rather than run to the end, since the listener is still open on this loop.
  ASSERT_TRUE(until([&] { return out.has_value(); }));
  ASSERT_EQ(out->first, 200);
  const json a = json_out::parse(*out->second);
  EXPECT_EQ(a["splice"]["source"], "station");
  EXPECT_EQ(a["splice"]["symbol"], NQ);
  EXPECT_EQ(a["splice"]["coverage"], "full");
  EXPECT_EQ(a["splice"]["tail"], "station");
  EXPECT_EQ(a["notes"].back(), "running day from the station's NQ 12-26 feed (tick data)");
  EXPECT_EQ(app.analytics_seen("NQ")->splice, a["splice"]);
  app.lifespan->hooks.stop_nt8_listener();
  nt.close();
  // Lets handlers queued by the stop and the close run before the station is destroyed.
  loop.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qzv::app
