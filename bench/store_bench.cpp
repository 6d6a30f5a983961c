// The station store's writer: the rows of the trading day are queued on the
// caller's thread and committed in groups by the writer thread.
// - BM_StoreQueueCall: the caller's cost of one fill row (what the event loop pays).
// - BM_StoreWriterThroughput: 20,000 fill rows queued at once, until all are on the
//   disk; rows per second through the writer.
// - BM_StoreQueueToDurable: fill rows at a steady 5,000 a second for 3 s; the time
//   from queueing to durable (committed and synced). Target: p99 <= 20 ms.
// The file is made under TMPDIR (default /tmp): point it at a real disk, not tmpfs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qzv::store::Fill;
using qzv::store::Store;

Fill row(int i) {
  Fill f;
  f.ts = 1'750'000'000'000 + i;
  f.account = "Sim101";
  f.symbol = "NQ 09-26";
  f.side = i % 2 ? "sell" : "buy";
  f.qty = 1;
  f.price = 21850.25 + i % 8;
  f.order_id = "o" + std::to_string(i);
  f.order_type = "market";
  return f;
}

void BM_StoreQueueCall(benchmark::State& state) {
  qzv::testing::TempDir dir("qzv-store-bench");
  Store store(dir / "ostrel.sqlite");
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.log_fill(row(i++)));
  store.settle();
  state.SetLabel(dir.path().string());
}

void BM_StoreWriterThroughput(benchmark::State& state) {
  constexpr int ROWS = 20000;
  for (auto _ : state) {
    qzv::testing::TempDir dir("qzv-store-bench");
    Store store(dir / "ostrel.sqlite");
    const auto t0 = Clock::now();
    for (int i = 0; i < ROWS; ++i) store.log_fill(row(i));
    while (store.station_rows_written() < ROWS) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["rows_per_s"] = ROWS / s;
    state.SetLabel(dir.path().string());
  }
}

void BM_StoreQueueToDurable(benchmark::State& state) {
  constexpr int RATE = 5000;
  constexpr int ROWS = 3 * RATE;
  for (auto _ : state) {
    qzv::testing::TempDir dir("qzv-store-bench");
    Store store(dir / "ostrel.sqlite");
    std::vector<Clock::time_point> queued(ROWS), durable(ROWS);
    std::atomic<int> made{0};
    // Watches the written count and stamps each row when it passes it.
    std::thread watch([&] {
      uint64_t seen = 0;
      while (seen < static_cast<uint64_t>(ROWS)) {
        const uint64_t now_written = store.station_rows_written();
        const auto t = Clock::now();
        const auto limit = std::min<uint64_t>(now_written, static_cast<uint64_t>(made.load()));
        for (; seen < limit; ++seen) durable[seen] = t;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < ROWS; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(i) * 1'000'000 / RATE));
      queued[i] = Clock::now();
      store.log_fill(row(i));
      made = i + 1;
    }
    watch.join();
    std::vector<double> ms(ROWS);
    for (int i = 0; i < ROWS; ++i) ms[i] = std::chrono::duration<double, std::milli>(durable[i] - queued[i]).count();
    std::sort(ms.begin(), ms.end());
    state.counters["rows"] = ROWS;
    state.counters["p50_ms"] = ms[ROWS / 2];
    state.counters["p99_ms"] = ms[ROWS * 99 / 100];
    state.counters["max_ms"] = ms.back();
    state.SetLabel(dir.path().string());
  }
}

}  // namespace

BENCHMARK(BM_StoreQueueCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreWriterThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StoreQueueToDurable)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
