// The market state of one contract under load, on one core for the loop:
//   - prints per second through the whole add_trade with six cached series (1m, 5m,
//     30s, 60m, R16, V250), the flow engine, the session profile and the DOM grid,
//     recorder off;
//   - the tick-cap cut at the default cap (4,000,000): the loop time of the print
//     that cuts, with the copy made synchronously and with it prepared on a worker;
//   - a history merge and rebuild of 4 million prints on a worker while live prints
//     keep arriving on the loop: wall time, peak resident memory and the longest
//     time the loop spent in one step (the figure that must stay under a frame).
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include "bench_tape.hpp"
#include "testing/task_queues.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "market/hub_state.hpp"

namespace {

using qzv::config::Settings;
using qzv::hub::SymbolState;
using Clock = std::chrono::steady_clock;

using qzv::bench::TAPE_START_MS;
using qzv::bench::TICK;
using qzv::bench::Tape;

// NQ near 20000.00.
Tape make_tape(size_t n, int64_t start, uint64_t seed) { return qzv::bench::make_tape(n, start, seed, 80000); }

const Tape& tape_1m() {
  static const Tape tape = make_tape(1 << 20, TAPE_START_MS, 20260115);
  return tape;
}

qzv::json book(double mid) {
  qzv::json bids = qzv::json::array(), asks = qzv::json::array();
  for (int i = 0; i < 10; ++i) {
    bids.push_back(qzv::json::array({mid - TICK * (i + 1), 5 + i}));
    asks.push_back(qzv::json::array({mid + TICK * i, 5 + i}));
  }
  return qzv::json::array({bids, asks});
}

const qzv::config::InstrumentSpec& nq() { return *qzv::config::find_instrument("NQ"); }

using LoopQueue = qzv::testing::ManualLoop;
using qzv::testing::Worker;


qzv::hub::StateEnv threaded_env(LoopQueue& loop, Worker& worker) {
  qzv::hub::StateEnv env;
  env.exec.work = [&worker](qzv::market::Task t) { worker.submit(std::move(t)); };
  env.exec.loop = [&loop](qzv::market::Task t) { loop.post(std::move(t)); };
  return env;
}

int64_t peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// ---- the whole print path ------------------------------------------------------------

void BM_AddTradeFull(benchmark::State& state) {
  const Tape& tape = tape_1m();
  Settings settings;
  const qzv::json b = book(20000.0);
  for (auto _ : state) {
    state.PauseTiming();
    auto st = SymbolState::create("NQ 03-26", nq(), settings);
    for (const char* tf : {"1m", "5m", "30s", "60m", "R16", "V250"}) st->ensure_series(tf);
    st->add_depth(b[0], b[1], tape.t[0]);
    state.ResumeTiming();
    for (size_t i = 0; i < tape.size(); ++i) {
      st->add_trade(tape.t[i], tape.p[i], tape.q[i], tape.s[i]);
      if ((i & 1023) == 0) st->add_depth(b[0], b[1], tape.t[i]);  // a book now and then
    }
    benchmark::DoNotOptimize(st->tick_count());
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tape.size()));
}
BENCHMARK(BM_AddTradeFull)->Unit(benchmark::kMillisecond);

// ---- the tick-cap cut at the default cap --------------------------------------------

// Fills a state to the print before the cut; answers it.
std::shared_ptr<SymbolState> fill_to_cut(Settings& settings, qzv::hub::StateEnv env, LoopQueue* loop,
                                         int64_t* worst_ns) {
  auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, std::move(env));
  const size_t limit = static_cast<size_t>(qzv::hub::DEFAULT_MAX_TICKS + qzv::hub::CUT_BATCH);
  const Tape& tape = tape_1m();
  int64_t t = TAPE_START_MS;
  for (size_t i = 0; i < limit; ++i) {
    const size_t k = i % tape.size();
    t += (k == 0) ? 1 : std::max<int64_t>(0, tape.t[k] - tape.t[k - 1]);
    const auto a = Clock::now();
    st->add_trade(t, tape.p[k], tape.q[k], tape.s[k], false);
    if (loop && (i & 255) == 0) loop->run();
    if (worst_ns) *worst_ns = std::max<int64_t>(*worst_ns, (Clock::now() - a).count());
  }
  return st;
}

void BM_TickCapCut(benchmark::State& state) {
  const bool workers = state.range(0) != 0;
  Settings settings;
  int64_t worst_fill = 0;
  double cut_ms = 0;
  for (auto _ : state) {
    LoopQueue loop;
    Worker worker;
    qzv::hub::StateEnv env = workers ? threaded_env(loop, worker) : qzv::hub::StateEnv{};
    auto st = fill_to_cut(settings, env, workers ? &loop : nullptr, &worst_fill);
    if (workers) {
      while (!worker.idle()) std::this_thread::yield();
      loop.run();
    }
    const uint64_t gen = st->generation();
    const auto a = Clock::now();
    st->add_trade(TAPE_START_MS + 10'000'000'000LL, 20000.0, 1, 1, false);
    const auto d = Clock::now() - a;
    if (st->generation() == gen) state.SkipWithError("no cut happened");
    cut_ms = std::chrono::duration<double, std::milli>(d).count();
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    st.reset();
  }
  state.counters["cut_loop_ms"] = cut_ms;
  state.counters["worst_fill_print_ms"] = static_cast<double>(worst_fill) / 1e6;
}
BENCHMARK(BM_TickCapCut)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// ---- a history merge and rebuild of 4 million prints --------------------------------

void BM_HistoryMerge4M(benchmark::State& state) {
  Settings settings;
  constexpr size_t HIST = 3'900'000;
  constexpr size_t LIVE_BEFORE = 100'000;
  const Tape hist = make_tape(HIST, TAPE_START_MS - 30LL * 3600 * 1000, 7);
  const Tape live = make_tape(LIVE_BEFORE + 200'000, hist.t.back() + 1000, 8);
  std::vector<qzv::hub::HistTick> rows(HIST);
  for (size_t i = 0; i < HIST; ++i) rows[i] = {hist.t[i], hist.p[i], hist.q[i]};
  double wall_ms = 0, worst_loop_ms = 0, peak_mb = 0, base_mb = 0;
  for (auto _ : state) {
    LoopQueue loop;
    Worker worker;
    auto st = SymbolState::create("NQ 03-26", nq(), settings, {}, threaded_env(loop, worker));
    for (const char* tf : {"1m", "5m", "30s", "60m", "R16", "V250"}) st->ensure_series(tf);
    size_t li = 0;
    for (; li < LIVE_BEFORE; ++li) st->add_trade(live.t[li], live.p[li], live.q[li], live.s[li]);
    st->queue_hist_ticks(rows);
    reset_peak_rss();
    base_mb = static_cast<double>(peak_rss_kb()) / 1024.0;
    bool done = false;
    int64_t worst = 0;
    const auto a = Clock::now();
    st->request_finish_history([&](qzv::hub::HistoryResult) { done = true; });
    // Live prints keep coming on the loop (one every 20 us) while the worker merges.
    while (!done || st->merging() || st->rebuild_pending() || !worker.idle()) {
      const auto s0 = Clock::now();
      if (li < live.size()) {
        st->add_trade(live.t[li], live.p[li], live.q[li], live.s[li]);
        ++li;
      }
      worst = std::max<int64_t>(worst, (Clock::now() - s0).count());
      loop.run();
      worst = std::max(worst, loop.longest_ns());
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const auto d = Clock::now() - a;
    wall_ms = std::chrono::duration<double, std::milli>(d).count();
    worst_loop_ms = static_cast<double>(worst) / 1e6;
    peak_mb = static_cast<double>(peak_rss_kb()) / 1024.0;
    state.SetIterationTime(std::chrono::duration<double>(d).count());
    benchmark::DoNotOptimize(st->tick_count());
  }
  state.counters["merge_wall_ms"] = wall_ms;
  state.counters["worst_loop_step_ms"] = worst_loop_ms;
  state.counters["rss_before_mb"] = base_mb;
  state.counters["peak_rss_mb"] = peak_mb;
}
BENCHMARK(BM_HistoryMerge4M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
