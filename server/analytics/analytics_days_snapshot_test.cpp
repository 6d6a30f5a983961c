/*
 * Checks how a station's state becomes a snapshot for the running-day splice: which contracts get
 * one, which prints it holds and how long its price offset is remembered. Most of the checks build
 * a State with a clock pinned at NOW, feed it prints through add_trade, and then ask
 * splice_snapshot, live_snapshot, station_price_at or space_of about it. The remembered offset
 * goes in through remember and hangs on the SymbolState object itself, so tests that touch it need
 * a fresh State. The last test runs a reader thread against a writer that adds prints and swaps
 * the arrays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_days_splice.hpp"
#include "core/config.hpp"
#include "market/hub_state.hpp"
#include "market/prints.hpp"

namespace qzv::analytics_days {
namespace {

constexpr int64_t NOW = 1768507200000;  // 2026-01-15 14:00 Chicago, in the session
constexpr int64_t MIN = 60000;

// The clock is pinned, so ages and windows come out the same on every run. The root must be one
// find_instrument knows, because its result is dereferenced unchecked.
struct State {
  config::Settings settings;
  std::shared_ptr<hub::SymbolState> st;
  State(const std::string& symbol, const std::string& root) {
    hub::StateEnv env;
    env.clock = [] { return NOW; };
    st = hub::SymbolState::create(symbol, *config::find_instrument(root), settings, {}, env);
  }
  void print(int64_t ts, double px, int64_t qty = 1) { st->add_trade(ts, px, qty, 1, false, 0, 0, ts); }
};

const json NT8 = {{"source", "nt8"}, {"connected", true}};
const json NT8_DOWN = {{"source", "nt8"}, {"connected", false}};
const json MT5_UP = {{"source", "nt8"}, {"connected", true}, {"mt5", {{"connected", true}}}};
const json CRYPTO_OK = {{"enabled", true}, {"consent", true}, {"connected", true}};

// Takes the same path as a real decision: remember finds the state through space_key, so the other
// snapshot fields can stay at their defaults.
void set_memo(const std::shared_ptr<hub::SymbolState>& st, SpaceMemo m) {
  StationSnapshot key;
  key.space_key = st;
  remember(key, {"set", std::move(m)});
}

TEST(SpliceSnapshot, WhichContractsGiveWhichSnapshot) {
  struct Case {
    std::string name, symbol, root;
    bool prints, loaded;
    json feed;
    std::string memo_for;  // "" none
    std::string want;      // "none", "live", "memo"
  };
  // The rule behind the rows: a live feed with loaded history gives live data. A feed that is down
  // or still loading falls back to a memo of the same contract. MetaTrader 5 and simulated symbols
  // get nothing even with their own memo, and neither does a state without prints.
  const std::vector<Case> cases = {
      {"live NinjaTrader, history loaded", "NQ 12-26", "NQ", true, true, NT8, "", "live"},
      {"MetaTrader 5, live", "NQ MT5", "NQ", true, true, MT5_UP, "", "none"},
      {"MetaTrader 5 disconnected with a memo", "NQ MT5", "NQ", true, true, NT8, "NQ MT5", "none"},
      {"simulated", "NQ SIM", "NQ", true, true, NT8, "NQ SIM", "none"},
      {"disconnected with its own memo", "NQ 12-26", "NQ", true, true, NT8_DOWN, "NQ 12-26", "memo"},
      {"disconnected without a memo", "NQ 12-26", "NQ", true, true, NT8_DOWN, "", "none"},
      {"disconnected with another contract's memo", "NQ 12-26", "NQ", true, true, NT8_DOWN, "NQ 03-27", "none"},
      {"connected, history still loading, memo", "NQ 12-26", "NQ", true, false, NT8, "NQ 12-26", "memo"},
      {"connected, history still loading, no memo", "NQ 12-26", "NQ", true, false, NT8, "", "none"},
      {"no prints at all", "NQ 12-26", "NQ", false, true, NT8, "NQ 12-26", "none"},
  };
  for (const Case& c : cases) {
    // A new state per case, so a memo set for one row cannot leak into the next.
    State s(c.symbol, c.root);
    if (c.prints) s.print(NOW - 30000, 21000.0);
    s.st->hist.loaded = c.loaded;
    if (!c.memo_for.empty()) set_memo(s.st, {c.memo_for, 1184, {{NOW - 86400000, 21000.0}}, NOW - 1000});
    const auto snap = splice_snapshot(c.root, s.st, c.feed, CRYPTO_OK, NOW, NOW - 2 * 3600000);
    if (c.want == "none") {
      EXPECT_FALSE(snap) << c.name;
      continue;
    }
    ASSERT_TRUE(snap) << c.name;
    // measure marks a snapshot whose prints may be compared with the public bars; one built from a
    // memo carries the offset alone.
    EXPECT_EQ(snap->measure, c.want == "live") << c.name;
    EXPECT_EQ(snap->symbol, c.symbol) << c.name;
    if (c.want == "memo") {
      EXPECT_TRUE(snap->ts.empty() && snap->px.empty() && snap->qty.empty() && !snap->rows) << c.name;
      EXPECT_EQ(snap->cov_from, 0) << c.name;
      ASSERT_TRUE(snap->space) << c.name;
      EXPECT_EQ(snap->space->k, 1184) << c.name;
    }
  }
  // This state would pass as live, so the two refusals below come from the null state and from the
  // zero window start.
  State s("NQ 12-26", "NQ");
  s.print(NOW, 21000.0);
  s.st->hist.loaded = true;
  EXPECT_FALSE(splice_snapshot("NQ", nullptr, NT8, CRYPTO_OK, NOW, NOW - MIN));
  EXPECT_FALSE(splice_snapshot("NQ", s.st, NT8, CRYPTO_OK, NOW, 0));
}

TEST(SpliceSnapshot, CopiesTheWindowOfPrints) {
  State s("NQ 12-26", "NQ");
  // Print i lies 10 - i minutes before NOW with price 21000 + i and quantity i + 1, so a wrong
  // window edge shows up in all three columns.
  for (int i = 0; i < 10; ++i) s.print(NOW - (10 - i) * MIN, 21000.0 + i, i + 1);
  const auto a = live_snapshot(s.st, NOW - 5 * MIN - 1);  // the first print lies before the window
  ASSERT_TRUE(a);
  const market::PrintView w = a->prints();
  EXPECT_EQ(std::vector<int64_t>(w.t.begin(), w.t.end()),
            (std::vector<int64_t>{NOW - 5 * MIN, NOW - 4 * MIN, NOW - 3 * MIN, NOW - 2 * MIN, NOW - MIN}));
  EXPECT_EQ(std::vector<double>(w.p.begin(), w.p.end()), (std::vector<double>{21005, 21006, 21007, 21008, 21009}));
  EXPECT_EQ(std::vector<int32_t>(w.q.begin(), w.q.end()), (std::vector<int32_t>{6, 7, 8, 9, 10}));
  // The window is held, not copied: prints that arrive later stay out of it.
  s.print(NOW, 21010.0, 11);
  EXPECT_EQ(a->prints().size(), 5u);
  // Older prints exist before the window, so coverage reaches back to the window's start and not
  // merely to the first print inside it. In the next case the window opens before the oldest
  // print, and coverage starts at that print.
  EXPECT_EQ(a->cov_from, NOW - 5 * MIN - 1);
  EXPECT_EQ(a->qty_scale, 1.0);
  const auto b = live_snapshot(s.st, NOW - 20 * MIN);  // every print inside
  EXPECT_EQ(b->cov_from, NOW - 10 * MIN);
  const auto c = live_snapshot(s.st, NOW + MIN);  // after the newest print
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->prints().empty());
  EXPECT_EQ(c->cov_from, 0);

  State btc("BTC USDT", "BTC");
  // Quantities are stored as integers; with a scale of 1000 the 1500 here stands for 1.5 in public
  // volume units.
  btc.print(NOW, 97000.0, 1500);
  EXPECT_EQ(live_snapshot(btc.st, NOW - MIN)->qty_scale, 1000.0);
  EXPECT_EQ(qty_scale("ETH USDT"), 100.0);
  EXPECT_EQ(qty_scale("NQ 12-26"), 1.0);
}

TEST(SpliceSnapshot, StationPriceAtATime) {
  State s("NQ 12-26", "NQ");
  s.print(NOW - 20 * MIN, 21000.0);
  s.print(NOW - 10 * MIN, 21001.25);
  const hub::SymbolState* st = s.st.get();
  // Nine minutes after the newest print its price still counts, eleven minutes after it does not.
  // The later checks ask between the two prints, which must give the earlier one, and before the
  // first, which must give nothing.
  EXPECT_EQ(station_price_at(st, NOW - 10 * MIN + 9 * MIN), 21001.25);
  EXPECT_FALSE(station_price_at(st, NOW - 10 * MIN + 11 * MIN));
  EXPECT_EQ(station_price_at(st, NOW - 15 * MIN), 21000.0);
  EXPECT_FALSE(station_price_at(st, NOW - 21 * MIN));
  EXPECT_FALSE(station_price_at(nullptr, NOW));
}

TEST(SpliceSnapshot, MemoryFollowsTheStates) {
  // Held by pointer so that the test can destroy the state while the snapshot that refers to it
  // lives on.
  auto s = std::make_unique<State>("NQ 12-26", "NQ");
  StationSnapshot snap;
  snap.space_key = s->st;
  remember(snap, {"set", SpaceMemo{"NQ 12-26", 1184, {{1, 2.0}}, 5}});
  ASSERT_TRUE(space_of(s->st));
  EXPECT_EQ(space_of(s->st)->k, 1184);
  remember(snap, {"keep", SpaceMemo{"NQ 12-26", 7, {}, 5}});  // neither set nor clear
  EXPECT_EQ(space_of(s->st)->k, 1184);
  remember(snap, {"clear", std::nullopt});
  EXPECT_FALSE(space_of(s->st));
  // A decision for a state that was dropped meanwhile stores nothing.
  s.reset();
  remember(snap, {"set", SpaceMemo{"NQ 12-26", 1184, {}, 5}});
  EXPECT_TRUE(snap.space_key.expired());
  // Same symbol, new object: a memo belongs to the state it was stored for, not to the contract's
  // name.
  State other("NQ 12-26", "NQ");
  EXPECT_FALSE(space_of(other.st));
}

// Prints arrive on one thread (the loop) and a history merge swaps the arrays,
// while another reads the station's price: every answer is a price the state
// held at that time, and the run ends as the single-threaded one does.
TEST(SpliceConcurrency, ConcurrentStationPriceWhilePrintsArriveAndArraysSwap) {
  State s("NQ 12-26", "NQ");
  for (int i = 0; i < 1000; ++i) s.print(NOW - 100000 + i * 10, 21000.0);
  std::atomic<bool> done{false};
  std::atomic<int64_t> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto p = station_price_at(s.st.get(), NOW);
      // No price is acceptable here, but a value other than the two ever written would mean that
      // the reader saw a half-changed array.
      if (p && *p != 21000.0 && *p != 21001.0) ++bad;
    }
  });
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 100; ++i) s.print(NOW - 1000 + i, 21001.0);
    auto fresh = std::make_shared<market::PrintBuffer>(4096);
    // Even rounds bring 21001 and odd rounds 21000, so the swaps themselves change the price the
    // reader sees. The newest stamp is NOW - 4510, older than the next round's prints, which keeps
    // the arrival order rising.
    for (int i = 0; i < 50; ++i) fresh->push(NOW - 5000 + i * 10, round % 2 ? 21000.0 : 21001.0, 1, 1);
    s.st->swap_print_arrays(fresh);
  }
  // The reader loops until this flag is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(station_price_at(s.st.get(), NOW));
}

}  // namespace
}  // namespace qzv::analytics_days
