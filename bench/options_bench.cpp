// Option levels: reading a 48 MB Cboe answer, the GEX levels with the flip search,
// and the big-trade detection between two chains. Everything runs on a worker
// thread, as in the option service, so the pacer is active and its pauses count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "analytics/options_flow.hpp"

namespace of = qzv::options_flow;

namespace {

constexpr size_t TARGET_BYTES = 48u << 20;

// One option object with Cboe's full field set.
void append_option(std::string& out, const char* symbol, double strike, bool call, double spot, double volume,
                   unsigned seed) {
  // Relative distance from the spot drives both the volatility smile and the time value. For a
  // 5500 call at spot 5000 it is 0.1: iv is 0.124 plus up to 0.006 from the seed, intrinsic is 0
  // and mid is 20 / 1.4 = 14.29.
  const double dist = (strike - spot) / spot;
  const double iv = 0.12 + 0.4 * dist * dist + (seed % 7) * 0.001;
  const double intrinsic = call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
  const double mid = intrinsic + 20.0 / (1 + 40 * dist * dist);
  // The whole object must fit in this buffer: snprintf returns the length it wanted to write, and
  // that length is appended as it is. Enlarge the buffer when adding fields.
  char buf[768];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"option\":\"%s\",\"bid\":%.2f,\"bid_size\":%u,\"ask\":%.2f,\"ask_size\":%u,\"iv\":%.4f,"
      "\"open_interest\":%u.0,\"volume\":%.1f,\"delta\":%.4f,\"gamma\":%.6f,\"vega\":%.4f,\"theta\":%.4f,"
      "\"rho\":%.4f,\"theo\":%.4f,\"change\":%.2f,\"open\":%.2f,\"high\":%.2f,\"low\":%.2f,\"tick\":\"%s\","
      "\"last_trade_price\":%.2f,\"last_trade_time\":\"2026-03-02T09:%02u:%02u\",\"percent_change\":%.4f,"
      "\"prev_day_close\":%.2f}",
      symbol, mid * 0.98, 10 + seed % 90, mid * 1.02, 12 + seed % 80, iv, 100 + seed % 5000, volume,
      call ? 0.5 - dist : -0.5 - dist, 0.0012, 1.5, -2.1, 0.3, mid, -1.25, mid * 1.1, mid * 1.2, mid * 0.9,
      seed % 2 ? "up" : "down", mid, 30 + seed % 29, seed % 60, -0.0123, mid * 1.01);
  out.append(buf, static_cast<size_t>(n));
}

// About 48 MB of SPX options: 50 weekly expiries within 90 days and strikes 2000 to
// 8000 every 5 points, so that about a fifth lies within the default +/-12 %.
std::string make_answer(const char* timestamp, const char* index_time, double volume_add) {
  std::string out;
  // The size is checked once per strike, so the text can pass the target by little more than one
  // call and one put. The extra megabyte covers that and the closing brackets without a
  // reallocation.
  out.reserve(TARGET_BYTES + (1u << 20));
  out += "{\"timestamp\":\"";
  out += timestamp;
  out += "\",\"symbol\":\"_SPX\",\"data\":{\"symbol\":\"_SPX\",\"security_type\":\"index\",\"exchange_id\":5,"
         "\"current_price\":5000.0,\"price_change\":12.5,\"price_change_percent\":0.25,\"bid\":4999.5,"
         "\"ask\":5000.5,\"open\":4990.0,\"high\":5010.0,\"low\":4980.0,\"close\":5000.0,\"prev_day_close\":4987.5,"
         "\"volume\":0,\"iv30\":14.2,\"iv30_change\":0.1,\"seqno\":123456,\"last_trade_time\":\"";
  out += index_time;
  out += "\",\"tick\":\"up\",\"options\":[";
  const double spot = 5000;
  bool first = true;
  unsigned seed = 1;
  const int64_t day0 = of::day_number({2026, 3, 2});
  int expiries = 0;
  // Starts the day after the quote day and stops at 50 expiries or at the target size, whichever
  // comes first. Fifty weekdays end 70 days after 2 March, inside the 90 days that the read keeps.
  for (int64_t d = day0 + 1; expiries < 50 && out.size() < TARGET_BYTES; ++d) {
    // 17:00 UTC is noon or 13:00 in New York, depending on summer time, so the local date is the
    // same as day d. Midnight UTC would fall on the evening before.
    const int64_t epoch_ms = d * of::DAY_MS + 17 * 3'600'000;
    const of::NyLocal t = of::ny_local(epoch_ms);
    if (t.weekday > 4) continue;
    ++expiries;
    for (int k = 2000; k <= 8000 && out.size() < TARGET_BYTES; k += 5) {
      for (int call = 0; call < 2; ++call) {
        char sym[32];
        // The strike is written in thousandths with eight digits: the first option, the 2000 put
        // expiring on 3 March, becomes SPXW260303P02000000.
        std::snprintf(sym, sizeof sym, "SPXW%02d%02d%02d%c%08d", t.date.year % 100, t.date.month, t.date.day,
                      call ? 'C' : 'P', k * 1000);
        if (!first) out += ',';
        first = false;
        // Unsigned overflow wraps by definition, so the sequence is the same on each call. Both
        // answers thus list the same contracts in the same order, with the same prices.
        seed = seed * 1103515245u + 12345u;
        // volume_add is multiplied by 0, 1 or 2. With 400, a contract's volume is 0, 400 or 800
        // above its volume in the answer made with 0, and these differences are what the trade
        // detection finds between the two.
        append_option(out, sym, k, call != 0, spot, 100 + (seed >> 16) % 900 + volume_add * ((seed >> 8) % 3),
                      seed >> 8);
      }
    }
  }
  out += "]}}";
  return out;
}

const std::string& answer_a() {
  // Built on first use and kept, because several benchmarks read the same text. Callers fetch it
  // before their timed loop, so building it is not measured.
  static const std::string s = make_answer("2026-03-02 15:00:02", "2026-03-02T09:45:00", 0);
  return s;
}
const std::string& answer_b() {
  static const std::string s = make_answer("2026-03-02 15:15:02", "2026-03-02T10:00:00", 400);
  return s;
}

// Runs the work on a thread other than the one marked as the event loop's.
template <class F>
void on_worker(F&& f) {
  // The join before returning is what lets the callers capture locals by reference and read their
  // results afterwards. Starting the thread is part of the measured time, and the benchmarks use
  // real time because the main thread's CPU time would leave out the worker's. An exception
  // leaving f would end the program.
  std::thread t(std::forward<F>(f));
  t.join();
}

void mark_main_as_loop() {
  // A static initialiser runs once, so the thread of the first caller is marked and later calls
  // change nothing. Each benchmark calls this first, so that it also works when it is run alone
  // through a filter.
  static const bool marked = [] {
    of::mark_loop_thread();
    return true;
  }();
  (void)marked;
}

void BM_ReadChain(benchmark::State& state) {
  mark_main_as_loop();
  const std::string& raw = answer_a();
  size_t kept = 0;
  int64_t objects = 0;
  for (auto _ : state) {
    on_worker([&] {
      // The head is read first and passed to the parser, so the timed work covers both steps.
      const of::Head h = of::read_head(raw, "_SPX");
      const of::Chain c = of::parse_chain(raw, "_SPX", 90, 12.0, nullptr, &h);
      // The counters are overwritten in each round and show the last one. The input does not
      // change, so comparing kept with objects tells how much the day and strike limits drop.
      kept = c.size();
      objects = c.raw_count;
      benchmark::DoNotOptimize(c.symbols.data());
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.counters["MB"] = static_cast<double>(raw.size()) / 1e6;
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_ReadChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds 25 expiries with 100 strikes (4500 to 5490) and both rights, 5,000 contracts around a
// spot of 5000. The call and the put of one strike and expiry get the same numbers apart from the
// right.
of::Chain gex_chain() {
  of::Chain c;
  c.key = "_SPX";
  c.spot = 5000;
  c.day = "2026-03-02";
  for (int e = 0; e < 25; ++e)
    for (int k = 0; k < 100; ++k)
      for (int call = 0; call < 2; ++call) {
        const double strike = 4500 + 10 * k;
        // The added half day keeps the time to expiry above zero for e = 0, where it is 0.5 / 365
        // of a year. The expiry text is the same for all; only the day numbers differ.
        c.add("S" + std::to_string(e) + "_" + std::to_string(k) + (call ? "C" : "P"), "2026-03-20", std::nullopt,
              e * 3, (e * 3 + 0.5) / 365.0, strike, call != 0, 100 + (k * 37 + e * 11) % 900, 0,
              0.12 + 0.0001 * std::abs(strike - 5000), 0.5, 0, 0, 0);
      }
  return c;
}

void BM_Gex(benchmark::State& state) {
  mark_main_as_loop();
  const of::Chain c = gex_chain();
  int64_t contracts = 0;
  for (auto _ : state) {
    on_worker([&] {
      const of::GexSummary g = of::compute_gex(c);
      contracts = g.contracts;
      benchmark::DoNotOptimize(g.flip);
    });
  }
  state.counters["contracts"] = static_cast<double>(contracts);
}
BENCHMARK(BM_Gex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Trades(benchmark::State& state) {
  mark_main_as_loop();
  const of::Chain a = of::parse_chain(answer_a(), "_SPX");
  const of::Chain b = of::parse_chain(answer_b(), "_SPX");
  // With no earlier state this scan only supplies the starting point. The loop reads its state
  // through a const object, so each iteration compares the second answer with the same first one.
  const of::TradeScan base = of::detect_trades(nullptr, a);
  size_t trades = 0;
  for (auto _ : state) {
    on_worker([&] {
      const of::TradeScan s = of::detect_trades(&base.state, b, 1e6, 40, nullptr, 2'100'000);
      trades = s.trades.size();
      benchmark::DoNotOptimize(s.rows.data());
    });
  }
  state.counters["contracts"] = static_cast<double>(b.size());
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_Trades)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole processing of one download: read, levels and trades.
void BM_WholeAnswer(benchmark::State& state) {
  mark_main_as_loop();
  // The first answer is read and scanned outside the loop; only the work on the second download is
  // timed.
  const of::TradeScan base = of::detect_trades(nullptr, of::parse_chain(answer_a(), "_SPX"));
  const std::string& raw = answer_b();
  for (auto _ : state) {
    on_worker([&] {
      const of::Chain c = of::parse_chain(raw, "_SPX");
      const of::GexSummary g = of::compute_gex(c);
      const of::TradeScan s = of::detect_trades(&base.state, c, 1e6, 40, nullptr, 2'100'000);
      benchmark::DoNotOptimize(g.flip);
      benchmark::DoNotOptimize(s.trades.data());
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_WholeAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
