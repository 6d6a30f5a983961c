// The phone's snapshot and heatmap:
//   - the event-loop part of one snapshot of a busy NQ: 600 one-minute bars with
//     footprint ladders for the last 60, a 220-level session profile, more than 40
//     big trades, the paper book (no selected account and no seat: no fills and
//     no alert lists are read); target under 3 ms of the loop thread's time;
//   - the worker's serialisation of a 3000-column heatmap; target under 30 ms.
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cmath>

#include "app/phone/phone_data.hpp"
#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/run_loop.hpp"
#include "trading/broker.hpp"
#include "trading/trading.hpp"

namespace {

using qzv::json;
namespace app = qzv::app;
namespace domhistory = qzv::domhistory;

constexpr int64_t NOW = 1772640000000;  // 2026-03-04 10:00 CT
constexpr int64_t MIN = 60000;

struct BusyNq {
  qzv::config::Settings settings;
  qzv::hub::Hub hub{settings};
  boost::asio::thread_pool pool{2};
  qzv::trading::Engine engine{settings, nullptr, [] { return NOW; }};
  qzv::broker::Router router{settings, {}, {}, {}, [this] { return engine.paper_accounts(); }, {}, [] { return NOW; }};
  boost::asio::io_context loop;
  std::unique_ptr<app::PhoneData> phone;

  BusyNq() {
    auto st = hub.ensure_symbol("NQ SIM");
    // 600 minutes of prints over 220 price levels; every 97th print a big one.
    const int64_t start = NOW - 600 * MIN;
    int64_t n = 0;
    for (int64_t m = 0; m < 600; ++m)
      for (int k = 0; k < 20; ++k, ++n) {
        const int64_t level = (m * 7 + k * 11) % 220;
        const int64_t qty = n % 97 == 0 ? 250 : 1 + n % 5;
        st->add_trade(start + m * MIN + k * 2900, 21000.0 + 0.25 * static_cast<double>(level), qty,
                      n % 2 ? qzv::market::BUY : qzv::market::SELL);
      }
    st->quote().bid = st->quote().ask = st->quote().last = 21010.0;
    st->quote().ts = NOW - 500;
    app::PhoneDeps d;
    d.hub = &hub;
    d.engine = &engine;
    d.router = &router;
    d.pool = &pool;
    d.settings = &settings;
    d.clock = [] { return NOW; };
    phone = std::make_unique<app::PhoneData>(std::move(d));
    snapshot();  // builds and caches the series
  }
  ~BusyNq() { pool.join(); }
  json snapshot() { return qzv::testing::run_task(loop, phone->phone_snapshot("NQ", "1m", 600, "", 60)); }
};

void BM_SnapshotLoopPart(benchmark::State& state) {
  BusyNq s;
  const json first = s.snapshot();
  if (first["bars"]["ts"].size() != 600 || first["profile"]["levels"].size() != 220 ||
      first["big"]["rows"].size() != 40 || first["fp"].size() != 60) {
    state.SkipWithError(("not the busy screen: " + first["big"].dump().substr(0, 80)).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.snapshot());
}
BENCHMARK(BM_SnapshotLoopPart)->Unit(benchmark::kMicrosecond);

void BM_HeatmapSerialise3000Columns(benchmark::State& state) {
  std::vector<domhistory::DomColumn> cols;
  const auto no_book = std::make_shared<const domhistory::FlatBook>();
  for (int64_t i = 0; i < 3000; ++i) {
    domhistory::DomColumn c;
    c.bids = c.asks = no_book;
    c.ts = NOW - (3000 - i) * 250;
    c.bid = 21000.0 + 0.25 * static_cast<double>(i % 40);
    c.ask = c.bid + 0.25;
    c.vbuy = 10 + i % 17;
    c.vsell = 8 + i % 13;
    c.prints = 5 + i % 7;
    c.cvd = i * 3 - 4000;
    c.cvd_hi = c.cvd + 5;
    c.cvd_lo = c.cvd - 4;
    c.pxvol = 21000.125 * static_cast<double>(c.vbuy + c.vsell);
    c.last = c.ask;
    c.vol = c.vbuy + c.vsell;
    cols.push_back(c);
  }
  json head = {{"ok", true}, {"ts", NOW}, {"symbol", "NQ SIM"}, {"tickSize", 0.25}, {"decimals", 2},
               {"colMs", 250}, {"minutes", 15}, {"pulseSec", 900}, {"cols", nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(app::phone_heat_encode(cols, head));
}
BENCHMARK(BM_HeatmapSerialise3000Columns)->Unit(benchmark::kMillisecond);

}  // namespace
