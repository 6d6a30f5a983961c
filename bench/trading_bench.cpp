// The paper engine's pump, which the frame loop runs every frame for every
// contract with paper orders:
//   - 50 working orders over three accounts (plus a trailing bracket per account)
//     at 5,000 prints per second of tape, one 60 Hz frame's prints per call;
//   - the first pump of a contract over the stored prints, 10,000 and 4,000,000
//     (the default max_ticks_per_symbol): it must not depend on the count;
//   - the cursor found again after a history load put prints in front, by
//     bisection over 4,000,000 prints.
// Run a Release (or RelWithDebInfo) build.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/config.hpp"
#include "trading/trading.hpp"

namespace {

using qzv::json;
using qzv::trading::Engine;
using qzv::trading::Quote;
using qzv::trading::SubmitArgs;

constexpr int64_t START_MS = 1'750'000'000'000;
constexpr int PRINTS_PER_SECOND = 5000;
constexpr int FRAME_HZ = 60;
const std::string ES = "ES 09-26";

// Prints 0.2 ms apart, swinging within 4 ticks of 5000.00.
void make_tape(size_t n, int64_t start, std::vector<int64_t>& t, std::vector<double>& p) {
  t.resize(n);
  p.resize(n);
  for (size_t i = 0; i < n; ++i) {
    t[i] = start + static_cast<int64_t>(i) * 1000 / PRINTS_PER_SECOND;
    p[i] = 5000.0 + 0.25 * static_cast<double>(static_cast<int64_t>(i % 16) - 8) / 2.0;
  }
  for (size_t i = 0; i < n; ++i) p[i] = std::round(p[i] * 4.0) / 4.0;
}

SubmitArgs order(const std::string& account, const char* side, const char* type, double price) {
  SubmitArgs a;
  a.symbol = ES;
  a.side = side;
  a.type = type;
  a.qty = 1;
  if (std::string(type) == "stop")
    a.stop_price = price;
  else
    a.price = price;
  a.account = account;
  a.now = START_MS;
  return a;
}

void BM_PumpFiftyOrders(benchmark::State& state) {
  qzv::config::Settings settings;
  settings.set("sim_accounts", json::array({"A", "B", "C"}));
  Engine eng(settings, nullptr, [] { return START_MS; });
  const Quote quote{4999.75, 5000.0, 5000.0};
  eng.set_quote(ES, quote);
  std::vector<int64_t> t;
  std::vector<double> p;
  const size_t total = static_cast<size_t>(PRINTS_PER_SECOND) * 600;  // ten minutes of tape
  make_tape(total, START_MS, t, p);
  eng.pump(ES, std::span(t.data(), 0), std::span(p.data(), 0), quote, START_MS - 1);
  // Per account: a long with a trailing bracket, and working orders outside the band.
  int placed = 0;
  for (const char* acct : {"A", "B", "C"}) {
    SubmitArgs entry = order(acct, "buy", "market", 0);
    entry.price = nullptr;
    entry.trail_ticks = 40;
    eng.submit(entry);
  }
  for (int i = 0; placed < 50; ++i) {
    const char* acct = i % 3 == 0 ? "A" : (i % 3 == 1 ? "B" : "C");
    const double off = 5.0 + 0.25 * (i / 4);
    switch (i % 4) {
      case 0: eng.submit(order(acct, "buy", "limit", 5000.0 - off)); break;
      case 1: eng.submit(order(acct, "sell", "limit", 5000.0 + off)); break;
      case 2: eng.submit(order(acct, "buy", "stop", 5000.0 + off)); break;
      default: eng.submit(order(acct, "sell", "stop", 5000.0 - off)); break;
    }
    ++placed;
  }
  const size_t per_frame = PRINTS_PER_SECOND / FRAME_HZ;
  size_t n = 0;
  int64_t prints = 0;
  for (auto _ : state) {
    if (n + per_frame > total) {
      // The tape goes round again, later: the engine takes it as a fresh window.
      state.PauseTiming();
      const int64_t shift = t.back() - t.front() + 1;
      for (auto& x : t) x += shift;
      n = 0;
      state.ResumeTiming();
    }
    n += per_frame;
    auto fills = eng.pump(ES, std::span(t.data(), n), std::span(p.data(), n), quote, t[n - 1]);
    benchmark::DoNotOptimize(fills);
    prints += static_cast<int64_t>(per_frame);
  }
  state.counters["prints/s"] = benchmark::Counter(static_cast<double>(prints), benchmark::Counter::kIsRate);
  state.counters["working"] = static_cast<double>(eng.state(ES, "", "A")["orders"].size() +
                                                  eng.state(ES, "", "B")["orders"].size() +
                                                  eng.state(ES, "", "C")["orders"].size());
}
BENCHMARK(BM_PumpFiftyOrders)->Unit(benchmark::kMicrosecond);

void BM_FirstPump(benchmark::State& state) {
  qzv::config::Settings settings;
  std::vector<int64_t> t;
  std::vector<double> p;
  make_tape(static_cast<size_t>(state.range(0)), START_MS, t, p);
  const Quote quote{4999.75, 5000.0, 5000.0};
  for (auto _ : state) {
    state.PauseTiming();
    Engine eng(settings, nullptr, [] { return START_MS; });
    eng.submit(order("", "buy", "limit", 4990.0));
    state.ResumeTiming();
    auto fills = eng.pump(ES, t, p, quote, t.back());
    benchmark::DoNotOptimize(fills);
  }
}
BENCHMARK(BM_FirstPump)->Arg(10'000)->Arg(4'000'000)->Unit(benchmark::kNanosecond);

void BM_CursorRefindAfterPrepend(benchmark::State& state) {
  qzv::config::Settings settings;
  Engine eng(settings, nullptr, [] { return START_MS; });
  const Quote quote{4999.75, 5000.0, 5000.0};
  eng.submit(order("", "buy", "limit", 4990.0));
  // The live tape, and the same tape with older history in front of it.
  const size_t live = 1'000'000, older = 3'000'000;
  std::vector<int64_t> t, tm;
  std::vector<double> p, pm;
  make_tape(live, START_MS, t, p);
  make_tape(older, START_MS - static_cast<int64_t>(older) * 1000 / PRINTS_PER_SECOND - 1, tm, pm);
  tm.insert(tm.end(), t.begin(), t.end());
  pm.insert(pm.end(), p.begin(), p.end());
  eng.pump(ES, t, p, quote, t.back());
  bool merged = false;
  for (auto _ : state) {
    // Each call finds its cursor again: the print before it changed in both directions.
    merged = !merged;
    auto fills = merged ? eng.pump(ES, tm, pm, quote, t.back()) : eng.pump(ES, t, p, quote, t.back());
    benchmark::DoNotOptimize(fills);
  }
}
BENCHMARK(BM_CursorRefindAfterPrepend)->Unit(benchmark::kNanosecond);

}  // namespace
