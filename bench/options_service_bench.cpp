// The option service's reads and writes: the payload of a market over a store with a
// full history (3000 snapshots, 1500 trades) and a price function that bisects an
// in-memory series of 100,000 prices; the save of one processed 48 MB chain (its
// snapshot and about 8,000 volume rows) in one transaction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/options_flow_service.hpp"

namespace of = qzv::options_flow;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MON_1000 = 1772463600000;

// Makes a new directory per call, named by the steady clock's count, so that a benchmark starts
// with an empty database. The store creates the file itself; the caller removes the whole parent
// directory afterwards.
fs::path temp_file(const char* tag) {
  const fs::path dir = fs::temp_directory_path() /
                       (std::string(tag) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  return dir / "options.sqlite";
}

of::GexSummary summary() {
  of::GexSummary g;
  g.spot = 5000;
  g.totalGex = -2e7;
  g.callWall = 5100;
  g.putWall = 4900;
  g.flip = 5022.86;
  g.regime = "NEGATIVE";
  // Zones run from 4900 to 5100 with values from -2e7 to 2e7, and the strikes below from 4700 to
  // 5290, so both signs occur in each list.
  for (int i = 0; i < 5; ++i) g.zones.emplace_back(4900 + 50 * i, 1e7 * (i - 2));
  for (int i = 0; i < 60; ++i) g.strikes.emplace_back(4700 + 10 * i, 1e6 * (i - 30));
  g.notes = {"a note"};
  return g;
}

// A chain with no contracts, just the key, the spot and the times. The Cboe time lies 15 minutes
// after the quote time q, and the day is q's day in New York.
of::Chain chain_at(int64_t q) {
  of::Chain c;
  c.key = "_SPX";
  c.spot = 5000;
  c.quote_ts = q;
  c.cboe_ts = q + 900'000;
  c.day = of::ny_day(q);
  return c;
}

void BM_PayloadFor(benchmark::State& state) {
  const fs::path file = temp_file("qzv-optbench");
  auto store = std::make_shared<of::OptionsStore>(file.string());
  const int64_t start = MON_1000 - 40 * of::DAY_MS;
  std::vector<of::BigOptionTrade> trades;
  for (int i = 0; i < 3000; ++i) {
    const int64_t q = start + int64_t(i) * 900'000;
    std::vector<of::BigOptionTrade> t;
    // Every second snapshot brings one trade, which makes 1,500. Their premiums differ, as i is
    // added to each.
    if (i % 2 == 0) {
      of::BigOptionTrade b;
      b.ts = q;
      b.quote_ts = q;
      b.day = of::ny_day(q);
      b.symbol = "SPXW260320C05100000";
      b.right = "C";
      b.strike = 5100;
      b.expiry = "2026-03-20";
      b.premium = 1e6 + i;
      b.status = "unclear";
      b.side = "ask";
      t.push_back(b);
    }
    // The third time is 20 seconds after the chain's Cboe time, which is q + 900,000.
    store->save_poll("_SPX", chain_at(q), summary(), q + 920'000, {}, t, {});
  }
  std::vector<std::pair<int64_t, double>> series;
  series.reserve(100'000);
  // One price a minute from the first snapshot on. The 100,000 prices span 69 days, past both the
  // last snapshot and the service's clock, which stands 40 days and one hour after the start.
  for (int i = 0; i < 100'000; ++i) series.emplace_back(start + int64_t(i) * 60'000, 5012.25 + (i % 100) * 0.25);
  of::OptionsServiceConfig c;
  c.store = store;
  c.clock = [] { return MON_1000 + 3'600'000; };
  of::OptionsService svc(std::move(c));
  const of::PriceAt price = [&](std::string_view, int64_t ms) -> std::optional<double> {
    // The huge second value sorts after any price with the same time, so the step back finds the
    // last price at or before ms. For start + 90,000 that is the entry at start + 60,000, 5012.50.
    // A time before the first entry has no price.
    auto it = std::upper_bound(series.begin(), series.end(), std::make_pair(ms, 1e300));
    if (it == series.begin()) return std::nullopt;
    return std::prev(it)->second;
  };
  for (auto _ : state) benchmark::DoNotOptimize(svc.payload_for("ES", 0, price));
  // The store is closed before its directory is deleted, since Windows refuses to delete a file
  // that is still open.
  store->close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_PayloadFor)->Unit(benchmark::kMillisecond);

void BM_SavePoll(benchmark::State& state) {
  const fs::path file = temp_file("qzv-optbench");
  of::OptionsStore store(file.string());
  std::vector<of::VolumeRow> rows;
  for (int i = 0; i < 8000; ++i) rows.push_back({"SPXW2603" + std::to_string(10000000 + i), 100.0 + i, 1000.0 + i});
  int64_t q = MON_1000;
  for (auto _ : state) {
    // Moves on 15 minutes per iteration, so that each save is a new snapshot and not a repeat of
    // the last. The volume rows keep the same symbols and values throughout.
    q += 900'000;
    store.save_poll("_SPX", chain_at(q), summary(), q, rows, {}, {});
  }
  store.close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_SavePoll)->Unit(benchmark::kMillisecond);

}  // namespace
