/*
 * Pins down how a per-contract market state stores prints, quotes and books, and what it derives
 * from them: profile, bars, markers, lag, DOM columns, forecast objects and recorder rows. The
 * tests drive a SymbolState through its public calls with a hand-set clock, and replace worker and
 * event loop by inline calls, a manually run queue or a real thread. Results prepared on a worker
 * wait in that queue until the test runs it, so the place of each run decides what an assertion
 * sees. Stamps are milliseconds counted from a fixed trading-day moment, which lets expected
 * values be worked out by hand.
 */
#include "market/hub_state.hpp"

#include <gtest/gtest.h>

#include "testing/task_queues.hpp"

#include <cmath>
#include <condition_variable>
#include <optional>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/sessions.hpp"

namespace qzv::hub {
namespace {

// 2026-01-15 14:00 Chicago (Thursday); the next trading day opens at 17:00.
constexpr int64_t T0 = 1768507200000;
// Three hours after T0: 10,800,000 ms.
constexpr int64_t OPEN_NEXT = 1768518000000;

using qzv::testing::ManualLoop;

// Dereferences the lookup result directly, so the instrument table must contain NQ.
const config::InstrumentSpec& nq() { return *config::find_instrument("NQ"); }

// The clock and loop callbacks capture this, so a Fixture must stay where it was built. The state
// is the last member and is therefore destroyed first, while the settings, loop and wall time its
// callbacks use still exist.
struct Fixture {
  Settings settings;
  ManualLoop loop;
  // Five seconds past T0, so a live print stamped T0 arrives with a lag of 5000 ms unless a test
  // moves the clock.
  int64_t wall = T0 + 5000;
  std::shared_ptr<SymbolState> st;
  // With workers_inline a worker job runs at once inside the call that submits it, while what it
  // posts back waits for loop.run(). That makes the gap between preparing and installing a result
  // visible without threads.
  explicit Fixture(bool workers_inline = false, bool flow = true) {
    settings.set("flow_classify", flow);
    StateEnv env;
    env.clock = [this] { return wall; };
    if (workers_inline) {
      env.exec.work = [](market::Task t) { t(); };
      env.exec.loop = [this](market::Task t) { loop.post(std::move(t)); };
    }
    st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  }
  // Replaces the state by one created under the current settings, for tests that change them after
  // construction. The new environment has a clock but no executors, so a fixture built with
  // workers_inline loses them here.
  void make() {
    StateEnv env;
    env.clock = [this] { return wall; };
    st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  }
};

TEST(SymbolState, UnknownSidePrintSplitsItsQuantityInTheProfile) {
  Fixture f;
  f.st->add_trade(T0, 20000.0, 7, UNKNOWN);
  // The profile is keyed by tick index: 20000.0 / 0.25 = 80000. The odd lot of the 7 goes to the
  // buy side, giving 3 and 4, so the total is kept.
  const auto& cell = f.st->session_profile().at(80000);
  EXPECT_EQ(cell.sell, 3);
  EXPECT_EQ(cell.buy, 4);
  EXPECT_EQ(cell.prints, 1);
  EXPECT_EQ(*f.st->day_open(), 20000.0);
}

// Both bounds are inclusive: with 30 and 100 set, sizes 30 and 100 are marked while 29 and 101 are
// not. An upper bound of 0 means no bound, so 101 is marked too and becomes the buy maximum.
TEST(SymbolState, PlainMarkersFollowThresholdAndUpperBound) {
  for (int64_t upper : {int64_t{100}, int64_t{0}}) {
    Fixture f(false, false);
    f.settings.set("big_trade_mode", "manual");
    f.settings.set("big_trade_min", 30);
    f.settings.set("big_trade_max", upper);
    f.make();
    // Switching flow classification off leaves no engine, so the markers checked below come from
    // the plain size threshold.
    ASSERT_EQ(f.st->flow_engine(), nullptr);
    // The size doubles as the time offset, which keeps the stamps rising.
    for (int64_t q : {29, 30, 100, 101}) f.st->add_trade(T0 + q, 20000.0, q, BUY);
    std::vector<int64_t> marked;
    for (const auto& m : f.st->big_trades()) marked.push_back(m["q"].get<int64_t>());
    EXPECT_EQ(marked, upper ? std::vector<int64_t>({30, 100}) : std::vector<int64_t>({30, 100, 101}));
    EXPECT_EQ(f.st->big_max().buy, upper ? 100 : 101);
  }
}

// A large print of unknown side is still listed as a marker, but it counts towards neither the buy
// nor the sell maximum.
TEST(SymbolState, MarkerWithoutSideRaisesNoMaximum) {
  Fixture f(false, false);
  f.settings.set("big_trade_mode", "manual");
  f.make();
  f.st->add_trade(T0, 20000.0, 50, UNKNOWN);
  ASSERT_EQ(f.st->big_trades().size(), 1u);
  EXPECT_EQ(f.st->big_max().buy, 0);
  EXPECT_EQ(f.st->big_max().sell, 0);
}

TEST(SymbolState, TradingDayRollResetsProfileExtremesAndMaximaButKeepsMarkers) {
  Fixture f(false, false);
  f.settings.set("big_trade_mode", "manual");
  f.make();
  f.st->add_quote(20000.0, 20000.25, 0, 0, T0);  // starts the DOM grid
  f.st->add_trade(T0, 20000.0, 50, SELL);
  f.st->add_trade(T0 + 1000, 20010.0, 2, BUY);
  EXPECT_EQ(f.st->big_max().sell, 50);
  EXPECT_EQ(*f.st->day_high(), 20010.0);
  f.st->add_quote(19990.0, 19990.25, 0, 0, OPEN_NEXT);  // far from the old grid: restarts it
  f.st->add_trade(OPEN_NEXT, 19990.0, 3, BUY);
  // The roll is driven by the stamp of the incoming data; the fixture's wall clock never moves in
  // this test.
  EXPECT_EQ(f.st->session_start(), OPEN_NEXT);
  EXPECT_EQ(f.st->big_max().session, OPEN_NEXT);
  EXPECT_EQ(f.st->big_max().sell, 0);
  EXPECT_EQ(f.st->session_profile().size(), 1u);
  EXPECT_EQ(*f.st->day_open(), 19990.0);
  EXPECT_EQ(*f.st->day_high(), 19990.0);
  // The one marker is the sell of 50 from the day before; the prints of 2 and 3 are too small to
  // add another.
  EXPECT_EQ(f.st->big_trades().size(), 1u);
  // The DOM grid's delta restarts with the session.
  const auto cols = f.st->dom().columns_since(OPEN_NEXT);
  ASSERT_EQ(cols.size(), 1u);
  // A delta carried over would be -50 + 2 + 3 = -45; 3 shows that counting began again with the
  // new session's first print.
  EXPECT_EQ(cols[0].cvd, 3);
}

// Adds n buys of size 1, one millisecond apart, cycling through eight tick levels from 20000.00 to
// 20001.75. A print's stamp therefore gives its position, which the cut tests rely on.
void push_n(SymbolState& s, size_t n, int64_t t0) {
  for (size_t i = 0; i < n; ++i) s.add_trade(t0 + static_cast<int64_t>(i), 20000.0 + (i % 8) * 0.25, 1, BUY);
}

TEST(SymbolState, TickCapCutsToExactlyTheCapAtThePrintBeyondTheBatch) {
  for (bool workers : {false, true}) {
    Fixture f(workers);
    f.settings.set("max_ticks_per_symbol", 250000);
    // The state already exists, so the changed cap has to be pulled in explicitly.
    f.st->refresh_settings();
    // The loop runs between prints, so copies prepared on a worker get installed.
    for (int64_t k = 0; k < 300; ++k) {
      push_n(*f.st, 1000, T0 + k * 1000);
      f.loop.run();
    }
    // 50,000 prints above the cap are tolerated, so that cutting happens in batches and not at
    // each print.
    EXPECT_EQ(f.st->tick_count(), 300000u);
    const uint64_t gen = f.st->generation();
    f.st->add_trade(T0 + 300000, 20000.0, 1, BUY);
    EXPECT_EQ(f.st->tick_count(), 250000u) << "workers " << workers;
    // The generation moves by one per cut, which tells a reader that positions in the arrays have
    // shifted.
    EXPECT_EQ(f.st->generation(), gen + 1);
    const PrintSnapshot snap = f.st->prints();
    // 300,001 prints cut to 250,000 lose the oldest 50,001, offsets 0 to 50,000, so the first one
    // kept has offset 50,001.
    EXPECT_EQ(snap.view().t[0], T0 + 50001);
    EXPECT_EQ(snap.view().t[snap.n - 1], T0 + 300000);
  }
}

// While a BuildHold lives, the cut is postponed and the arrays grow past the batch limit. The
// first print after its release makes up for it and cuts 300,011 prints down to exactly the cap.
TEST(SymbolState, TickCapWaitsWhileAReaderHoldsTheArrays) {
  Fixture f;
  f.settings.set("max_ticks_per_symbol", 250000);
  f.st->refresh_settings();
  push_n(*f.st, 300000, T0);
  {
    SymbolState::BuildHold hold(*f.st);
    const PrintSnapshot held = f.st->prints();
    push_n(*f.st, 10, T0 + 300000);
    EXPECT_EQ(f.st->tick_count(), 300010u);
    EXPECT_EQ(held.view().t[0], T0);  // the reader's prefix is untouched
  }
  f.st->add_trade(T0 + 400000, 20000.0, 1, BUY);
  EXPECT_EQ(f.st->tick_count(), 250000u);
}

TEST(SymbolState, PrintsDuringAMergeAreParkedAndKeepTheirArrivalTime) {
  Fixture f(true);
  f.st->ensure_series("1m");
  f.st->add_trade(T0, 20000.0, 1, BUY);
  {
    // From here to the end of the scope prints are parked: count, last update, bars and profile
    // keep showing just the first print.
    auto guard = f.st->merge_guard();
    f.wall = T0 + 9000;
    f.st->add_trade(T0 + 10, 20001.0, 2, SELL);
    f.st->add_trade(T0 + 20, 20002.0, 3, BUY, false);  // a seed print
    EXPECT_TRUE(f.st->merging());
    EXPECT_EQ(f.st->tick_count(), 1u);
    EXPECT_EQ(f.st->last_update(), T0);
    EXPECT_EQ(f.st->get_series("1m")->bars().back().volume, 1);
    EXPECT_EQ(f.st->session_profile().size(), 1u);
    // Moves the clock on before the replay. If arrival were read at replay time, the lag would
    // come out near 20,000 ms instead of 8,990.
    f.wall = T0 + 20000;
  }
  EXPECT_TRUE(f.st->merging());  // the replay runs on the loop
  f.loop.run();
  EXPECT_FALSE(f.st->merging());
  EXPECT_EQ(f.st->tick_count(), 3u);
  // 1 + 2 + 3: the seed print adds to the volume although it gives no lag sample.
  EXPECT_EQ(f.st->get_series("1m")->bars().back().volume, 6);
  EXPECT_EQ(f.st->feed_lag_samples(), 2);  // the seed print gives no sample
  EXPECT_EQ(f.st->last_arrival(), T0 + 9000);
  EXPECT_EQ(f.st->feed_lag_ms(), 9000 - 10);  // median of {5000, 8990}: the upper one
}

// The guard's destructor runs during unwinding and replays the parked print. This fixture has no
// inline workers, so the replay is finished when the catch block is left and no loop run is
// needed.
TEST(SymbolState, AFailingMergeBodyStillReplaysTheParkedPrints) {
  Fixture f;
  try {
    auto guard = f.st->merge_guard();
    f.st->add_trade(T0, 20000.0, 1, BUY);
    throw std::runtime_error("merge broke");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(f.st->merging());
  EXPECT_EQ(f.st->tick_count(), 1u);
  f.st->add_trade(T0 + 1, 20000.0, 1, BUY);
  EXPECT_EQ(f.st->tick_count(), 2u);
}

// What the state cannot hold is refused at its entry, during a merge too, and
// leaves nothing behind: the arrays, the profile, the series and the quote stay.
TEST(SymbolState, ImpossiblePrintsQuotesAndBooksAreRefusedAndNothingIsStored) {
  // One refused print; says is a fragment that must occur in the exception text, so the wording is
  // checked along with the refusal.
  struct Bad {
    const char* what;
    int64_t ts;
    double price;
    int64_t qty;
    const char* says;
  };
  // Finite as a double, but divided by the 0.25 tick it overflows to infinity, so no tick index
  // exists for it.
  const double big = 1e308;
  const Bad prints[] = {
      {"microsecond stamp", 1'800'000'000'000'000, 20000.0, 1, "print stamp 1800000000000000 lies outside"},
      {"largest stamp", INT64_MAX, 20000.0, 1, "lies outside the exchange calendar"},
      {"before year 1", -62135596800000LL - 1, 20000.0, 1, "lies outside"},
      {"wrapped size", T0, 20000.0, -1, "print size -1 is not a whole number from 1 to 2147483647"},
      {"zero size", T0, 20000.0, 0, "print size 0"},
      {"size beyond the size type", T0, 20000.0, int64_t{1} << 31, "print size 2147483648"},
      {"huge price", T0, big, 1, "print price 1e+308 is not a price a tick level can hold"},
      {"huge negative price", T0, -big, 1, "print price -1e+308"},
      {"not a number", T0, std::nan(""), 1, "print price nan"},
  };
  // Both passes expect the same outcome: the checks come before parking, so an open merge doesn't
  // let bad input in to fail later at replay.
  for (bool merging : {false, true}) {
    Fixture f(true);
    f.st->ensure_series("1m");
    f.st->add_trade(T0 - 1000, 20000.0, 2, BUY);
    f.st->add_quote(19999.75, 20000.0, 3, 4, T0 - 1000);
    const auto profile_before = f.st->session_profile().size();
    {
      // The optional makes the merge conditional while still ending it at the close of this scope.
      std::optional<SymbolState::MergeGuard> guard;
      if (merging) guard.emplace(*f.st);
      for (const auto& b : prints) {
        try {
          f.st->add_trade(b.ts, b.price, b.qty, BUY);
          // Records a failure without leaving the loop, so the remaining rows are still tried.
          ADD_FAILURE() << b.what << " was taken";
        } catch (const InputRefused& e) {
          EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.what << ": " << e.what();
        }
      }
      EXPECT_THROW(f.st->add_quote(big, 20000.0, 1, 1, T0), InputRefused);
      EXPECT_THROW(f.st->add_quote(19999.75, 20000.0, 1, 1, INT64_MAX), InputRefused);
      // The print itself is acceptable here; the bid passed along with it is what gets refused.
      EXPECT_THROW(f.st->add_trade(T0, 20000.0, 1, BUY, true, -big, 0.0), InputRefused);
      EXPECT_THROW(f.st->add_depth(json::array({json::array({big, 5})}), json::array(), T0), InputRefused);
      // The price is fine, the size of 1e17 is not.
      EXPECT_THROW(f.st->add_depth(json::array({json::array({20000.0, 1e17})}), json::array(), T0), InputRefused);
      EXPECT_THROW(f.st->add_depth(json::array(), json::array(), 1'800'000'000'000'000), InputRefused);
      // Has to be read before the guard goes, since the replay would empty the parked list and
      // hide a bad entry.
      EXPECT_EQ(f.st->parked_count(), 0u);
    }
    f.loop.run();
    EXPECT_EQ(f.st->tick_count(), 1u) << merging;
    EXPECT_EQ(f.st->session_profile().size(), profile_before);
    EXPECT_EQ(f.st->get_series("1m")->bars().back().volume, 2);
    EXPECT_EQ(f.st->quote().bid, 19999.75);
    EXPECT_EQ(f.st->quote().ts, T0 - 1000);
    // No book was accepted before or during the attempts, so the stamp is still its initial 0.
    EXPECT_EQ(f.st->depth()["ts"], 0);
    // Levels, rebuilds and series builds still work, and a good print applies.
    EXPECT_NO_THROW(f.st->levels_payload());
    EXPECT_NO_THROW(f.st->rebuild());
    f.st->add_trade(T0, 20001.0, 1, SELL);
    EXPECT_EQ(f.st->tick_count(), 2u);
  }
}

// The price 1e308 passes here because its size is 0; with size 5 the same price refuses the whole
// book in the test above.
TEST(SymbolState, ABookMayCarryRemovedLevelsAndRowsThatAreNoPairs) {
  Fixture f;
  // Size 0 is a removed level and a row that is no pair is skipped: neither refuses the book.
  f.st->add_depth(json::array({json::array({20000.0, 0}), json::array({1e308, 0}), json::array({"x", 1}),
                               json::array({19999.75, 5})}),
                  json::array({json::array({20000.25, 2.5})}), T0);
  EXPECT_EQ(f.st->depth()["ts"], T0);
}

// Unlike live input, a bad history row doesn't throw: it is skipped and the rest of the batch is
// kept. Of five rows the ones with the microsecond stamp, the huge price and the negative size go,
// leaving two.
TEST(SymbolState, HistoryRowsTheStateCannotHoldAreDroppedAndCounted) {
  Fixture f;
  const HistTick rows[] = {{T0 - 2000, 20000.0, 1}, {1'800'000'000'000'000, 20000.0, 1}, {T0 - 1000, 1e308, 1},
                           {T0 - 500, 20000.25, -1}, {T0 - 100, 20000.5, 2}};
  f.st->queue_hist_ticks(rows);
  EXPECT_EQ(f.st->hist_buffered(), 2u);
  EXPECT_EQ(f.st->hist.dropped, 3);
}

// The midpoint of 100.0 and 100.5 is 100.25: a price at or below it is a sell, above it a buy,
// even outside the spread. Without a bid, or with bid equal to ask, there is no answer.
TEST(SymbolState, QuoteSideOfAPrice) {
  EXPECT_EQ(quote_side_of(100.25, 100.0, 100.5), SELL);
  EXPECT_EQ(quote_side_of(100.26, 100.0, 100.5), BUY);
  EXPECT_EQ(quote_side_of(100.5, 100.0, 100.5), BUY);
  EXPECT_EQ(quote_side_of(99.0, 100.0, 100.5), SELL);
  EXPECT_EQ(quote_side_of(100.25, 0.0, 100.5), std::nullopt);
  EXPECT_EQ(quote_side_of(100.25, 100.5, 100.5), std::nullopt);
}

// A working tick rule: a rise is a buy, a fall a sell, and an unchanged price repeats the last
// side. The prices 100, 101, 101, 100 give UNKNOWN, BUY, BUY, SELL.
struct CountingRule : market::TickRule {
  double prev = 0;
  int last = UNKNOWN;
  int resets = 0;
  void reset() override {
    prev = 0;
    last = UNKNOWN;
    ++resets;
  }
  int side(double p) override {
    // A prev of 0 stands for no earlier price, so the first print after a reset has no side.
    int s = prev == 0 ? UNKNOWN : p > prev ? BUY : p < prev ? SELL : last;
    prev = p;
    last = s;
    return s;
  }
};

struct RecordingBuilder : market::FeatureBuilder {
  int prints = 0;
  std::vector<std::optional<int>> quote_sides;
  // Reports a new session until the first print has been recorded, which makes the state reset the
  // tick rule once.
  bool roll_session(int64_t) override { return prints == 0; }
  void on_print(int64_t, double, int64_t, int, std::optional<int> qs) override {
    ++prints;
    quote_sides.push_back(qs);
  }
};

// Once the series is full its size stays at 3, so a close can't be detected by watching the size
// grow. The test runs well past the cap to show that each new minute still reports a close.
TEST(SymbolState, ForecastClosesAreSeenAlsoOnceTheSeriesHoldsItsBarCap) {
  Fixture f;
  auto rule = std::make_shared<CountingRule>();
  auto builder = std::make_shared<RecordingBuilder>();
  auto series = std::make_shared<series::Series>("1m", "time", 60, 0.25, 3);
  f.st->set_forecast({series, builder, rule}, "1m");
  std::vector<int64_t> closes;
  f.st->set_on_fcast_close([&](SymbolState&, int64_t t) { closes.push_back(t); });
  f.st->add_quote(20000.0, 20000.5, 1, 1, T0);
  // Minute 0: the first bar opens, no close.
  f.st->add_trade(T0, 20000.25, 1, BUY);
  f.st->add_trade(T0 + 1000, 20000.5, 1, BUY);
  EXPECT_EQ(f.st->fcast_closes(), 0);
  // Eight more minutes: the cap of 3 bars is reached after two, and every new
  // minute still closes one bar.
  for (int m = 1; m <= 8; ++m) f.st->add_trade(T0 + m * 60000, 20000.0, 1, SELL);
  EXPECT_EQ(series->size(), 3u);
  EXPECT_EQ(f.st->fcast_closes(), 8);
  ASSERT_EQ(closes.size(), 8u);
  // The last callback carries the start of minute 8, whose print closed the bar of minute 7.
  EXPECT_EQ(closes.back(), T0 + 8 * 60000);
  EXPECT_EQ(rule->resets, 1);  // the builder's first print started its day
  EXPECT_EQ(builder->quote_sides[0], std::optional<int>(SELL));  // 20000.25 is the midpoint
  EXPECT_EQ(builder->quote_sides[1], std::optional<int>(BUY));
  EXPECT_EQ(f.st->fcast_errors(), 0);
}

// An exception from a forecast object is counted and swallowed, and the print is stored all the
// same. A factory that throws makes the rebuild return false and raises the same counter.
TEST(SymbolState, ForecastFaultsNeverCostAPrint) {
  struct Throwing : market::TickRule {
    void reset() override {}
    int side(double) override { throw std::runtime_error("bad rule"); }
  };
  Fixture f;
  f.st->set_forecast({std::make_shared<series::Series>("1m", "time", 60, 0.25), nullptr, std::make_shared<Throwing>()},
                     "1m");
  f.st->add_trade(T0, 20000.0, 1, BUY);
  EXPECT_EQ(f.st->tick_count(), 1u);
  EXPECT_EQ(f.st->fcast_errors(), 1);
  // The return type must be spelled out: a body that just throws would be deduced as returning
  // void.
  f.st->set_fcast_factory([](const market::ForecastInput&) -> market::ForecastObjects {
    throw std::runtime_error("no model");
  });
  EXPECT_FALSE(f.st->rebuild_forecast());
  EXPECT_EQ(f.st->fcast_errors(), 2);
}

struct FakeRecorder : market::TickRecorder {
  std::vector<std::tuple<int64_t, int, int, int64_t>> prints;  // ts, side, src, recv
  std::vector<int64_t> quote_recv;
  std::vector<std::string> markers;
  size_t hist_rows = 0;
  void record_print(const std::string&, const std::string&, double, int64_t ts, double, int64_t, int side, int src,
                    double, double, int64_t recv) override {
    prints.emplace_back(ts, side, src, recv);
  }
  void record_quote(const std::string&, const std::string&, double, int64_t, double, double, int64_t, int64_t,
                    int64_t recv) override {
    quote_recv.push_back(recv);
  }
  void record_depth(const std::string&, const std::string&, double, int64_t, const json&, const json&, int,
                    int64_t) override {}
  void record_marker(const std::string&, const std::string&, double, int64_t, std::string_view kind,
                     int64_t value) override {
    markers.push_back(std::string(kind) + ":" + std::to_string(value));
  }
  void record_hist(const std::string&, const std::string&, double, std::span<const market::HistPrint> rows) override {
    hist_rows += rows.size();
  }
};

TEST(SymbolState, RecorderGetsPrintsWithTheirSideSourceAndQuotesOnTheDataClock) {
  Settings settings;
  FakeRecorder rec;
  bool on = true;
  StateEnv env;
  // The state asks for the recorder through this callback, so a null result turns recording off
  // while running: the fourth print below leaves no row.
  env.recorder = [&]() -> market::TickRecorder* { return on ? &rec : nullptr; };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  // Three ways to a source: a price at the midpoint of its own bid and ask, one at the ask, and
  // one that comes with no bid or ask.
  st->add_trade(T0, 100.25, 1, BUY, true, 100.0, 100.5);
  st->add_trade(T0 + 1, 100.5, 1, BUY, true, 100.0, 100.5);
  st->add_trade(T0 + 2, 100.5, 1, BUY);
  st->add_quote(100.0, 100.5, 1, 1, T0 - 500);
  on = false;
  st->add_trade(T0 + 3, 100.5, 1, BUY);
  ASSERT_EQ(rec.prints.size(), 3u);
  EXPECT_EQ(std::get<2>(rec.prints[0]), market::SRC_MID);
  EXPECT_EQ(std::get<2>(rec.prints[1]), market::SRC_QUOTE);
  EXPECT_EQ(std::get<2>(rec.prints[2]), market::SRC_TICK_RULE);
  // The quote is stamped T0 - 500 but is filed under T0 + 2, the newest print stamp so far, so
  // receive times don't run backwards.
  EXPECT_EQ(rec.quote_recv, std::vector<int64_t>({T0 + 2}));
}

TEST(SymbolState, DomPayloadPutsSymbolAndDepthFirstAndSendsFourteenValueColumns) {
  Fixture f;
  f.st->set_has_depth(true);
  f.st->add_depth(json::array({json::array({20000.0, 4})}), json::array({json::array({20000.25, 6})}), T0);
  f.st->add_trade(T0 + 10, 20000.25, 2, BUY);
  // The book came before the first print, so there was nothing to compare it with and the skew
  // stays 0.
  EXPECT_EQ(f.st->clock_skew_ms(), 0);
  const json p = f.st->dom_payload(60);
  // The key order is part of the contract: sorted by name, cols would come before symbol.
  auto it = p.begin();
  EXPECT_EQ(it.key(), "symbol");
  EXPECT_EQ((++it).key(), "hasDepth");
  EXPECT_EQ(p["hasDepth"], true);
  ASSERT_EQ(p["cols"].size(), 1u);
  EXPECT_EQ(p["cols"][0].size(), 14u);
  EXPECT_EQ(p["cols"][0][domhistory::C_VBUY], 2);
  EXPECT_EQ(p["tick"], 0.25);
}

TEST(SymbolState, ClockSkewIsTheUpperMedianOfBookMinusPrint) {
  Fixture f;
  f.st->add_trade(T0, 100.0, 1, BUY);
  // Empty books count as samples too. Sorted, the differences are -10, 20, 30, 40, and the upper
  // of the two middle ones is 30.
  for (int64_t d : {30, -10, 20, 40}) f.st->add_depth(json::array(), json::array(), T0 + d);
  EXPECT_EQ(f.st->clock_skew_ms(), 30);
}

}  // namespace
}  // namespace qzv::hub

#include <atomic>
#include <thread>

namespace qzv::hub {
namespace {

// Readers on another thread walk the arrays under the guard while the loop appends
// through growths and cuts prepared on a worker: every view a reader holds stays
// whole and in order (run under TSAN).
TEST(SymbolState, GuardedReadersSurviveGrowthsAndCuts) {
  Settings settings;
  settings.set("max_ticks_per_symbol", 250000);
  ManualLoop loop;
  std::mutex wm;
  std::condition_variable cv;
  std::deque<market::Task> wq;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      market::Task t;
      {
        std::unique_lock lk(wm);
        cv.wait(lk, [&] { return stop || !wq.empty(); });
        // Woken with an empty queue means stop was set. Jobs still queued at that moment are run
        // first.
        if (wq.empty()) return;
        t = std::move(wq.front());
        wq.pop_front();
      }
      // Runs outside the lock, so the appending thread can queue more work meanwhile.
      t();
    }
  });
  StateEnv env;
  env.exec.work = [&](market::Task t) {
    {
      std::lock_guard lk(wm);
      wq.push_back(std::move(t));
    }
    cv.notify_all();
  };
  env.exec.loop = [&](market::Task t) { loop.post(std::move(t)); };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The snapshot is used just inside the callback, that is, while the guard is held.
      const bool ordered = st->run_guarded([](const PrintSnapshot& s) {
        const PrintView v = s.view();
        for (size_t i = 1; i < v.size(); ++i)
          if (v.t[i] < v.t[i - 1]) return false;
        return true;
      });
      ASSERT_TRUE(ordered);
      reads.fetch_add(1);
    }
  });
  const uint64_t gen0 = st->generation();
  for (int64_t i = 0; i < 700'000; ++i) {
    st->add_trade(T0 + i, 20000.0, 1, BUY);
    // Installs copies the worker has finished, on the thread that appends.
    if (i % 256 == 0) loop.run();
  }
  done = true;
  reader.join();
  {
    std::lock_guard lk(wm);
    // Set under the mutex, or the worker could test the condition, miss the notification and sleep
    // on, and join would hang.
    stop = true;
  }
  cv.notify_all();
  worker.join();
  loop.run();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(st->generation(), gen0);  // at least one cut happened
  // The count may exceed the cap by a full batch plus the extra allowance for a cut that has to
  // wait.
  EXPECT_LE(st->tick_count(), 250000u + CUT_BATCH + CUT_OVERDUE);
  const PrintSnapshot snap = st->prints();
  EXPECT_EQ(snap.view().t[snap.n - 1], T0 + 699'999);
  // Stamps are consecutive, so this shows that exactly the newest prints remain: 250,000 of them
  // would start at T0 + 450,000.
  EXPECT_EQ(snap.view().t[0], T0 + 700'000 - static_cast<int64_t>(snap.n));
}

}  // namespace
}  // namespace qzv::hub

namespace qzv::hub {
namespace {

TEST(SymbolState, ForecastRebuildOnAWorkerCatchesUpWithPrintsThatCameMeanwhile) {
  Fixture f(true);
  for (int i = 0; i < 10; ++i) f.st->add_trade(T0 + i, 20000.0, 1, BUY);
  f.st->set_fcast_factory([](const market::ForecastInput& in) {
    auto s = std::make_shared<series::Series>("1m", "time", 60, in.tick_size);
    // Replays the prints handed in at the time of the request, the first ten here; the five that
    // follow must be added at installation.
    for (size_t i = 0; i < in.prints.size(); ++i) s->add_trade(in.prints.t[i], in.prints.p[i], in.prints.q[i], 0);
    return market::ForecastObjects{s, nullptr, std::make_shared<CountingRule>()};
  });
  f.st->request_forecast_rebuild();  // the worker job ran inline; its install waits on the loop
  for (int i = 10; i < 15; ++i) f.st->add_trade(T0 + i, 20000.0, 1, BUY);
  EXPECT_EQ(f.st->forecast().series, nullptr);
  f.loop.run();
  ASSERT_NE(f.st->forecast().series, nullptr);
  // 10 from the factory plus 5 caught up, all in one minute and so in one bar. Fewer would mean
  // lost prints, more would mean prints counted twice.
  EXPECT_EQ(f.st->forecast().series->bars().back().volume, 15);
  EXPECT_EQ(f.st->builders(), 0);
  f.st->add_trade(T0 + 20, 20000.0, 1, BUY);  // live feeding goes on
  EXPECT_EQ(f.st->forecast().series->bars().back().volume, 16);
}

// A state takes its first print arrays from the environment when it gives them,
// again after a swap to none, and a handed-back buffer starts empty.
TEST(SymbolState, FirstPrintArraysComeFromTheEnvironment) {
  Settings settings;
  std::vector<std::shared_ptr<PrintBuffer>> handed;
  auto used = std::make_shared<PrintBuffer>(INITIAL_PRINT_CAPACITY);
  used->push(T0, 1.0, 1, BUY);
  used->clear();
  StateEnv env;
  env.first_prints = [&] {
    // The first call gives the used buffer, later ones a new buffer. Keeping them all in handed
    // lets the test compare identities afterwards.
    handed.push_back(handed.empty() ? used : std::make_shared<PrintBuffer>(INITIAL_PRINT_CAPACITY));
    return handed.back();
  };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(st->prints().buffer.get(), used.get());
  EXPECT_EQ(st->tick_count(), 0u);
  st->add_trade(T0, 20000.0, 2, BUY);
  EXPECT_EQ(st->tick_count(), 1u);
  // The print shows up in the test's own pointer: the state writes into the buffer it was given
  // and not into a copy.
  EXPECT_EQ(used->size(), 1u);
  // Passing null makes the state ask the environment again, hence the second entry in handed.
  st->swap_print_arrays(nullptr);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(st->prints().buffer.get(), handed[1].get());
  EXPECT_EQ(st->tick_count(), 0u);
}

}  // namespace
}  // namespace qzv::hub
