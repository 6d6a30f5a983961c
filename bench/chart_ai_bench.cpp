// The chart windows' AI contexts and the analytics window's live answer, on one
// core, after a full simulated session of NQ (about a million prints, a 1-minute
// series kept up to date print by print):
//   - ai_context (the wide context: session profile, 40 bars, M-Effort over up to
//     600 bars, tape speed, big trades);
//   - forecast_context (the packet before and after the 3200-character fit:
//     footprints, imbalances, delta buckets, the previous session's value area);
//   - live_answer with 200000 prints after the window's cursor.
// All three run on the event loop, whose frame is 16 ms: the targets are 4 ms for
// each context and 1 ms for the live answer. Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include "bench_tape.hpp"

#include <memory>

#include "analytics/analytics_days.hpp"
#include "app/ai_contexts.hpp"
#include "core/config.hpp"
#include "market/hub_state.hpp"

namespace {

using qzv::json;
using qzv::bench::TAPE_START_MS;

// The tape starts a minute after the 17:00 open so that it is one session.
constexpr int64_t SESSION_TAPE_START = TAPE_START_MS + 3 * 3600 * 1000 + 60000;
constexpr size_t SESSION_PRINTS = 1'000'000;

struct Session {
  qzv::config::Settings settings;
  std::shared_ptr<qzv::hub::SymbolState> state;
  int64_t now = 0;
  json feed = {{"source", "nt8"}, {"connected", true}};
  json crypto = json::object();

  // prints: the tape's length from `start` (two sessions when it crosses an open).
  explicit Session(size_t prints = SESSION_PRINTS, int64_t start = SESSION_TAPE_START) {
    const qzv::bench::Tape tape = qzv::bench::make_tape(prints, start, 20261217, 84000);
    now = tape.t.back() + 50;
    qzv::hub::StateEnv env;
    env.clock = [this] { return now; };
    state = qzv::hub::SymbolState::create("NQ 12-26", *qzv::config::find_instrument("NQ"), settings, {}, env);
    state->ensure_series("1m");
    for (size_t i = 0; i < tape.size(); ++i)
      state->add_trade(tape.t[i], tape.p[i], tape.q[i], tape.s[i], true, 0, 0, tape.t[i] + 20);
    state->refresh_big_threshold();
    state->add_quote(tape.p.back() - 0.25, tape.p.back(), 4, 6, tape.t.back());
  }
  qzv::ai_contexts::ContextDeps deps() const {
    qzv::ai_contexts::ContextDeps d;
    d.settings = &settings;
    d.feed = &feed;
    d.clock = [this] { return now; };
    return d;
  }
};

Session& session() {
  static Session s;
  return s;
}

// A full previous session before the running one: the forecast's previous value
// area walks its prints.
Session& two_sessions() {
  static Session s(2 * SESSION_PRINTS, SESSION_TAPE_START - 20'000'000);
  return s;
}

void BM_ai_context(benchmark::State& st) {
  Session& s = session();
  const auto d = s.deps();
  size_t bytes = 0;
  for (auto _ : st) {
    json ctx = qzv::ai_contexts::ai_context(d, *s.state, "1m", json::object());
    bytes = ctx.size();
    benchmark::DoNotOptimize(ctx);
  }
  st.counters["keys"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ai_context)->Unit(benchmark::kMillisecond);

void BM_forecast_context(benchmark::State& st) {
  Session& s = session();
  const auto d = s.deps();
  for (auto _ : st) {
    json ctx = qzv::ai_contexts::forecast_context(d, *s.state, "1m");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_forecast_context)->Unit(benchmark::kMillisecond);

void BM_forecast_context_after_a_full_previous_session(benchmark::State& st) {
  Session& s = two_sessions();
  const auto d = s.deps();
  for (auto _ : st) {
    json ctx = qzv::ai_contexts::forecast_context(d, *s.state, "1m");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_forecast_context_after_a_full_previous_session)->Unit(benchmark::kMillisecond);

void BM_ai_context_after_a_full_previous_session(benchmark::State& st) {
  Session& s = two_sessions();
  const auto d = s.deps();
  for (auto _ : st) {
    json ctx = qzv::ai_contexts::ai_context(d, *s.state, "1m", json::object());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_ai_context_after_a_full_previous_session)->Unit(benchmark::kMillisecond);

// The two parts that walk a lot, on their own.
void BM_session_window_median(benchmark::State& st) {
  Session& s = session();
  for (auto _ : st) benchmark::DoNotOptimize(qzv::ai_contexts::session_window_median(*s.state, 10));
}
BENCHMARK(BM_session_window_median)->Unit(benchmark::kMillisecond);

void BM_m_effort_summary(benchmark::State& st) {
  Session& s = session();
  auto* series = s.state->get_series("1m");
  for (auto _ : st) benchmark::DoNotOptimize(qzv::ai_contexts::m_effort_summary(series, s.settings));
}
BENCHMARK(BM_m_effort_summary)->Unit(benchmark::kMillisecond);

void BM_live_answer_200k(benchmark::State& st) {
  Session& s = session();
  const auto snap = s.state->prints();
  const auto view = snap.view();
  const int64_t cursor = view.t[view.size() - qzv::analytics_days::LIVE_PRINTS_MAX - 1];
  size_t path = 0;
  for (auto _ : st) {
    json a = qzv::analytics_days::live_answer("NQ", s.state.get(), cursor, s.feed, s.crypto, s.now, true);
    path = a["path"].size();
    benchmark::DoNotOptimize(a);
  }
  st.counters["path"] = static_cast<double>(path);
}
BENCHMARK(BM_live_answer_200k)->Unit(benchmark::kMicrosecond);

}  // namespace
