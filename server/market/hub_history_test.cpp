/*
 * Checks how a symbol's state joins history rows with live prints, tracks a history request over
 * time, and rebuilds its derived views from the stored arrays. The small tests drive SymbolState
 * with its default environment and read results directly after each call. The two large ones
 * inject executors: merge or rebuild work goes to a Worker, and its follow-up tasks go to a
 * ManualLoop that the test thread must run itself. Those tests wait until the state and the worker
 * are both quiet before they compare volume totals, which expose a lost print as well as a doubled
 * one.
 */
#include <gtest/gtest.h>

#include "testing/task_queues.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/sessions.hpp"
#include "market/hub_state.hpp"

namespace qzv::hub {
namespace {

constexpr int64_t T0 = 1768507200000;  // Thursday 14:00 Chicago

// The lookup result is dereferenced unchecked, so the tests need the "NQ" entry to exist in the
// instrument table.
const config::InstrumentSpec& nq() { return *config::find_instrument("NQ"); }

using LoopQueue = qzv::testing::ManualLoop;
using qzv::testing::Worker;

// Each row gets size 1, so tests built on this helper can only tell rows apart by time and price.
std::vector<HistTick> ticks(std::initializer_list<std::pair<int64_t, double>> rows) {
  std::vector<HistTick> out;
  for (auto [t, p] : rows) out.push_back({t, p, 1});
  return out;
}

// The snapshot stays in a named local while its view is read; the returned vector is a copy that
// outlives both.
std::vector<int64_t> times(const SymbolState& s) {
  const PrintSnapshot snap = s.prints();
  const PrintView v = snap.view();
  return {v.t.begin(), v.t.end()};
}

TEST(HistoryMerge, KeepsHistoryBeforeTheFirstLivePrintAndMeasuresTheSeam) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0 + 1000, 100.0, 1, BUY);
  // The first live print at T0 + 1000 is the cut: the rows at +990 and +995 stay, while those at
  // +1000 and +1005 are dropped because live data covers them. The seam is 1000 - 995 = 5 ms.
  const auto rows = ticks({{T0 + 990, 100.0}, {T0 + 995, 100.0}, {T0 + 1000, 100.0}, {T0 + 1005, 100.0}});
  st->queue_hist_ticks(rows);
  // Buffered rows alone count as a backfill in flight; no request was noted here.
  EXPECT_TRUE(st->backfill_in_flight());
  const HistoryResult r = st->finish_history();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(times(*st), std::vector<int64_t>({T0 + 990, T0 + 995, T0 + 1000}));
  EXPECT_EQ(st->hist.tick_count, 2);
  EXPECT_EQ(st->hist.dropped, 2);
  EXPECT_EQ(st->hist.seam_ms, 5);
  EXPECT_TRUE(st->hist.loaded);
  EXPECT_EQ(st->hist_state(), "loaded");
  EXPECT_FALSE(st->backfill_in_flight());
}

TEST(HistoryMerge, SortsRowsStablyAndGivesSidesByTheTickRule) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  // The rows at +3 and +2 arrive swapped, so sides must be worked out after sorting. The first two
  // prices are equal with no earlier move and stay UNKNOWN, 10 to 11 gives BUY, the repeated 11
  // carries BUY on, and 11 to 10 gives SELL.
  st->queue_hist_ticks(ticks({{T0 + 1, 10.0}, {T0 + 3, 11.0}, {T0 + 2, 10.0}, {T0 + 3, 11.0}, {T0 + 4, 10.0}}));
  st->finish_history();
  const PrintSnapshot snap = st->prints();
  const PrintView v = snap.view();
  EXPECT_EQ(times(*st), std::vector<int64_t>({T0 + 1, T0 + 2, T0 + 3, T0 + 3, T0 + 4}));
  // prices in time order 10, 10, 11, 11, 10
  EXPECT_EQ(std::vector<int8_t>(v.s.begin(), v.s.end()), std::vector<int8_t>({UNKNOWN, UNKNOWN, BUY, BUY, SELL}));
  // With no live print there is nothing to measure the seam against, so it stays 0.
  EXPECT_EQ(st->hist.seam_ms, 0);
  EXPECT_EQ(st->hist.tick_count, 5);
}

TEST(HistoryMerge, EmptyBufferStillLoadsAndRebuilds) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0, 100.0, 4, BUY);
  // Finishing without queued rows is a valid outcome, not a failure: the history counts as loaded
  // and the one live price remains in the profile.
  st->finish_history();
  EXPECT_TRUE(st->hist.loaded);
  EXPECT_EQ(st->session_profile().size(), 1u);
  EXPECT_EQ(st->hist.tick_count, 0);
}

TEST(HistoryRequest, FailureDropsTheBufferAndALaterRowResumes) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->note_history_requested(T0);
  // Three batches of two rows leave six buffered, and the failure below must move exactly that
  // number into the dropped count.
  for (int b = 0; b < 3; ++b) {
    st->queue_hist_ticks(ticks({{T0 + b * 10, 1.0}, {T0 + b * 10 + 1, 1.0}}));
    st->note_history_chunk(T0 + 1000 + b);
  }
  st->note_history_failed("", T0 + 5000);
  EXPECT_EQ(st->hist_buffered(), 0u);
  EXPECT_EQ(st->hist.dropped, 6);
  EXPECT_EQ(st->hist_state(T0 + 5001), "failed");
  EXPECT_EQ(st->hist.fail_reason, "no reason given");
  // A chunk after the failure revives the stream and restarts the stall timer from its own time,
  // so the state turns to "stalled" HIST_STALL_MS after this chunk, not after the request.
  st->note_history_chunk(T0 + 6000);
  EXPECT_EQ(st->hist_state(T0 + 6001), "streaming");
  EXPECT_EQ(st->hist_state(T0 + 6000 + HIST_STALL_MS), "stalled");
}

TEST(HistoryRequest, StateByTime) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  EXPECT_EQ(st->hist_state(T0), "none");
  st->note_history_requested(T0);
  // The stall limit is inclusive: one millisecond short of it is still "requested", and exactly
  // 150,000 ms without a row is "stalled".
  EXPECT_EQ(st->hist_state(T0 + 149'999), "requested");
  EXPECT_EQ(st->hist_state(T0 + 150'000), "stalled");
}

TEST(HistoryRequest, BufferKeepsTheNewestRowsUpToTheCap) {
  Settings settings;
  settings.set("max_ticks_per_symbol", 250000);
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  // Ten rows more than the cap set above, so 250,000 stay buffered and 10 are counted as dropped,
  // even though they come in a single batch.
  std::vector<HistTick> rows(250010);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = {T0 + static_cast<int64_t>(i), 1.0, 1};
  st->queue_hist_ticks(rows);
  EXPECT_EQ(st->hist_buffered(), 250000u);
  EXPECT_EQ(st->hist.dropped, 10);
}

TEST(BigThreshold, MinimumIsAFloorInBothModes) {
  Settings settings;
  settings.set("big_trade_min", 30);
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  // Sizes cycle through 1, 2, 3 and 4. The floor of 30 beats the automatic 4, and a floor of 2
  // later lets the 4 through.
  for (int i = 0; i < 100; ++i) st->add_trade(T0 + i, 100.0, 1 + i % 4, BUY);  // automatic value 4
  // The settings change after the state was created, so refresh_big_threshold must see the live
  // Settings object rather than values taken at creation.
  settings.set("big_trade_mode", "manual");
  EXPECT_EQ(st->refresh_big_threshold(), 30);
  settings.set("big_trade_mode", "auto");
  EXPECT_EQ(st->refresh_big_threshold(), 30);
  settings.set("big_trade_min", 2);
  EXPECT_EQ(st->refresh_big_threshold(), 4);
  EXPECT_EQ(st->big_threshold(), 4);
}

TEST(HistoryHoles, ExpectedPausesDoNotCount) {
  const int64_t fri_1559 = 1768600740000, sun_1702 = 1768777320000, tue_1200 = 1768932000000;
  EXPECT_TRUE(expected_pause(fri_1559));
  EXPECT_FALSE(expected_pause(tue_1200));
  // 15:49 -> 15:59 on Friday counts; the weekend from 15:59 to Sunday 17:02 does not.
  const std::vector<int64_t> weekend = {fri_1559 - 600'000, fri_1559, sun_1702, sun_1702 + 500};
  // The stamps span about 177 million ms, far beyond the usual 8-hour look-back, so a wider one is
  // passed to keep the Friday hole in range.
  EXPECT_EQ(largest_hole_ms(weekend, 400'000'000), 600'000);
  const std::vector<int64_t> tuesday = {tue_1200 - 10, tue_1200, tue_1200 + 90'000, tue_1200 + 90'100};
  // The gaps are 10, 90,000 and 100 ms, and none touches an expected pause, so the middle one
  // wins. A single stamp has no gap and gives 0.
  EXPECT_EQ(largest_hole_ms(tuesday), 90'000);
  EXPECT_EQ(largest_hole_ms(std::vector<int64_t>{tue_1200}), 0);
}

TEST(HistoryBars, LaterBatchWinsAnOverlappingMinute) {
  Settings settings;
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  const std::vector<Candle> a = {{T0, 1, 2, 0.5, 1.5, 10}, {T0 + 60000, 2, 3, 1, 2, 20}};
  const std::vector<Candle> b = {{T0 + 60000, 5, 6, 4, 5, 99}, {T0 + 120000, 3, 3, 3, 3, 5}};
  st->add_hist_bars("1m", a);
  // This list is held across the second add on purpose. Adding bars must publish a new list
  // instead of editing the shared one, or a reader would see its data change underneath it.
  auto first = st->minute_hist();
  st->add_hist_bars("1m", b);
  auto mh = st->minute_hist();
  // Two batches of two bars share the minute T0 + 60000, which leaves three bars. The shared
  // minute shows volume 99 from the later batch instead of 20.
  ASSERT_EQ(mh->size(), 3u);
  EXPECT_EQ((*mh)[1].v, 99);
  EXPECT_EQ(first->size(), 2u);  // a reader's old list is untouched
  EXPECT_EQ((*first)[1].v, 20);
  // Daily bars go to a list of their own, so the minute bars added before do not show up in it.
  st->add_hist_bars("1d", b);
  ASSERT_EQ(st->daily()->size(), 2u);
}

TEST(Rebuild, ArraysSwappedMidBuildInstallNothing) {
  Settings settings;
  settings.set("big_trade_mode", "manual");
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->add_trade(T0, 100.0, 50, BUY);
  ASSERT_EQ(st->big_trades().size(), 1u);
  // A factory that runs inside the build and swaps the arrays as a merge would.
  std::weak_ptr<SymbolState> weak = st;
  st->set_fcast_factory([weak](const market::ForecastInput&) -> market::ForecastObjects {
    weak.lock()->swap_print_arrays(std::make_shared<PrintBuffer>(16));
    return {};
  });
  st->rebuild();
  // The rebuilt views (no prints, no markers) were discarded.
  EXPECT_EQ(st->big_trades().size(), 1u);
  EXPECT_EQ(st->session_profile().size(), 1u);
  // A discarded build must still give up its place in the builder count.
  EXPECT_EQ(st->builders(), 0);
}

TEST(Rebuild, RebuildsProfileMarkersAndSeriesFromTheArrays) {
  Settings settings;
  settings.set("big_trade_mode", "manual");
  settings.set("flow_classify", false);
  auto st = SymbolState::create("NQ 03-26", nq(), settings);
  st->ensure_series("1m");
  // The older print separates what is limited to the session from what is not: its price of 90
  // must stay out of the profile and the day low, and its size out of big_max, yet it keeps its
  // marker and its volume.
  st->add_trade(T0 - 86400000, 90.0, 40, SELL);  // yesterday's trading day
  st->add_trade(T0, 100.0, 50, BUY);
  st->add_trade(T0 + 10, 101.0, 3, UNKNOWN);
  st->rebuild();
  EXPECT_EQ(st->session_start(), sessions::session_start_ms(T0));
  EXPECT_EQ(st->session_profile().size(), 2u);
  EXPECT_EQ(*st->day_low(), 100.0);
  ASSERT_EQ(st->big_trades().size(), 2u);  // the older day's marker first
  EXPECT_EQ(st->big_trades()[0]["q"], 40);
  EXPECT_EQ(st->big_max().buy, 50);
  EXPECT_EQ(st->big_max().sell, 0);
  int64_t vol = 0;
  for (const auto& b : st->get_series("1m")->bars()) vol += b.volume;
  // 40 + 50 + 3: the series covers both days, unlike the profile.
  EXPECT_EQ(vol, 93);
}

// A million live prints on the loop thread while a worker merges 400,000 history
// rows: nothing is lost, the arrays keep arrival order, the parked prints keep their
// arrival times, and the merge's counters and seam are right.
TEST(HistoryMerge, LivePrintsOnTheLoopWhileAWorkerMerges) {
  constexpr int64_t LIVE = 1'000'000;
  constexpr int64_t HIST = 400'000;
  constexpr int64_t AFTER_FIRST_LIVE = 100;  // history rows at or after the first live print
  constexpr int64_t LAG = 7;
  Settings settings;
  LoopQueue loop;
  auto worker = std::make_unique<Worker>();
  // Atomic because the clock callback may be read on the worker while the test thread moves the
  // time forward.
  std::atomic<int64_t> clock{T0};
  StateEnv env;
  // The executors capture these locals by reference, so the queue and the worker are declared
  // before the state and outlive it.
  env.exec.work = [&](market::Task t) { worker->submit(std::move(t)); };
  env.exec.loop = [&](market::Task t) { loop.post(std::move(t)); };
  env.clock = [&] { return clock.load(); };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  st->ensure_series("1m");
  st->ensure_series("V250");

  const int64_t first_live = T0 + 1000;
  std::vector<HistTick> rows(HIST);
  // Row 399,899 lands at first_live - 1 and row 399,900 at first_live itself. That keeps 399,900
  // rows, drops 100 and leaves a seam of 1 ms.
  for (int64_t j = 0; j < HIST; ++j) rows[j] = {first_live - (HIST - AFTER_FIRST_LIVE) + j, 100.0 + (j % 5) * 0.25, 2};
  // The bridge's batches arrive before the end mark.
  for (int64_t b = 0; b < HIST; b += 50'000)
    st->queue_hist_ticks(std::span<const HistTick>(rows).subspan(b, 50'000));

  std::atomic<bool> merged{false};
  HistoryResult result;
  bool saw_parking = false;
  for (int64_t i = 0; i < LIVE; ++i) {
    const int64_t ts = first_live + i;
    // The clock moves before the print is added, so each arrival time is its stamp plus LAG.
    clock = ts + LAG;
    st->add_trade(ts, 100.0 + (i % 8) * 0.25, 1, (i % 3) ? BUY : SELL);
    if (i == 1000)
      st->request_finish_history([&](HistoryResult r) {
        // The result is stored before the flag, so whoever sees merged as true also sees the
        // finished result.
        result = r;
        merged = true;
      });
    // Running the loop only every 256 prints leaves posted tasks waiting while prints keep coming,
    // which gives the merge time to park some of them.
    if (i % 256 == 0) {
      loop.run();
      saw_parking = saw_parking || st->parked_count() > 0;
    }
    if (i % 4096 == 0 && st->feed_lag_samples() >= 16) {
      // A parked print stamped anew when it is replayed would show a longer lag and a spread above
      // 0.
      ASSERT_EQ(st->feed_lag_ms(), LAG) << "at print " << i;
      ASSERT_EQ(st->feed_lag_spread(16), std::optional<int64_t>(0)) << "at print " << i;
    }
  }
  // The worker's follow-up tasks run only when this thread runs the loop, so waiting without
  // loop.run() would never end.
  while (!merged || st->merging() || st->rebuild_pending() || !worker->idle()) {
    loop.run();
    std::this_thread::yield();
  }
  // Drains a task posted between the last run and the idle check. It must come before the reset,
  // because the work executor dereferences the worker pointer.
  loop.run();
  worker.reset();

  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(saw_parking);
  EXPECT_EQ(st->hist.tick_count, HIST - AFTER_FIRST_LIVE);
  EXPECT_EQ(st->hist.dropped, AFTER_FIRST_LIVE);
  EXPECT_EQ(st->hist.seam_ms, 1);
  EXPECT_TRUE(st->hist.loaded);
  EXPECT_EQ(st->feed_lag_ms(), LAG);
  EXPECT_EQ(st->last_arrival(), first_live + LIVE - 1 + LAG);

  const PrintSnapshot snap = st->prints();
  const PrintView v = snap.view();
  const auto kept = static_cast<size_t>(HIST - AFTER_FIRST_LIVE);
  ASSERT_EQ(v.size(), kept + LIVE);
  for (size_t k = 0; k < kept; ++k) ASSERT_EQ(v.t[k], rows[k].ts) << k;
  for (int64_t i = 0; i < LIVE; ++i) ASSERT_EQ(v.t[kept + static_cast<size_t>(i)], first_live + i) << i;

  // Every print reached the rebuilt series exactly once.
  int64_t vol = 0;
  for (const auto& b : st->get_series("1m")->bars()) vol += b.volume;
  EXPECT_EQ(vol, static_cast<int64_t>(kept) * 2 + LIVE);
  // The stamps run from about 13:53 to 14:17 Chicago, within one session, so the profile must hold
  // the same volume as the series: 399,900 * 2 + 1,000,000 = 1,799,800.
  int64_t profile = 0;
  for (const auto& [tick, c] : st->session_profile()) profile += c.buy + c.sell;
  EXPECT_EQ(profile, vol);
}

}  // namespace
}  // namespace qzv::hub

namespace qzv::hub {
namespace {

// A rebuild on a worker while live prints keep arriving on the loop: the tail rounds
// and the final round on the loop carry every print into the rebuilt views once.
TEST(Rebuild, LivePrintsDuringARebuildReachTheNewViewsOnce) {
  Settings settings;
  settings.set("flow_classify", false);
  LoopQueue loop;
  auto worker = std::make_unique<Worker>();
  StateEnv env;
  env.exec.work = [&](market::Task t) { worker->submit(std::move(t)); };
  env.exec.loop = [&](market::Task t) { loop.post(std::move(t)); };
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, env);
  st->ensure_series("1m");
  st->ensure_series("R16");
  constexpr int64_t N = 300'000;
  for (int64_t i = 0; i < N; ++i) {
    st->add_trade(T0 + i, 100.0 + (i % 16) * 0.25, 1 + i % 3, i % 2 ? BUY : SELL);
    // The second request comes 100,000 prints after the first and may find it still running;
    // either way the totals must not change.
    if (i == 50'000 || i == 150'000) st->request_rebuild();
    if (i % 512 == 0) loop.run();
  }
  while (st->rebuild_pending() || !worker->idle()) {
    loop.run();
    std::this_thread::yield();
  }
  loop.run();
  worker.reset();
  int64_t expect = 0;
  // Sizes 1, 2 and 3 occur 100,000 times each, so the expected volume is 600,000. A print missed
  // between rounds lowers a total, and one applied in two rounds raises it.
  for (int64_t i = 0; i < N; ++i) expect += 1 + i % 3;
  for (const char* tf : {"1m", "R16"}) {
    int64_t vol = 0;
    for (const auto& b : st->get_series(tf)->bars()) vol += b.volume;
    EXPECT_EQ(vol, expect) << tf;
  }
  int64_t profile = 0;
  for (const auto& [tick, c] : st->session_profile()) profile += c.buy + c.sell;
  EXPECT_EQ(profile, expect);
  EXPECT_EQ(st->builders(), 0);
}

}  // namespace
}  // namespace qzv::hub
