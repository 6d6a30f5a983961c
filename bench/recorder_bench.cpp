// The tape recorder under load:
//   - prints a second through the enqueue, the call the market state makes on the
//     loop for every print: recording off (the one check), with the writer thread
//     draining beside it, and with the queue empty or already holding 400,000
//     items (the cost must not grow with the queue);
//   - the writer's side: packing, zlib level 6 and the chunk files, in records a
//     second and compressed bytes a second (one flush of 200,000 queued prints).
// Run a Release build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "bench_tape.hpp"
#include "recorder/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using qzv::bench::TAPE_START_MS;
using qzv::bench::TICK;
using qzv::recorder::Recorder;
using qzv::recorder::RecorderEnv;
using qzv::recorder::RecorderSettings;

constexpr size_t TAPE_SIZE = 1 << 20;
const std::string SYMBOL = "NQ 03-26";
const std::string ROOT = "NQ";

const qzv::bench::Tape& tape() {
  static const qzv::bench::Tape t = qzv::bench::make_tape(TAPE_SIZE, TAPE_START_MS, 20260115, 80000);
  return t;
}

RecorderSettings on() {
  RecorderSettings s;
  s.ticks = true;
  s.min_free_gb = 0;
  return s;
}

RecorderEnv env(bool writer) {
  RecorderEnv e;
  e.writer_thread = writer;
  return e;
}

inline void record(Recorder& r, size_t i) {
  const auto& t = tape();
  const size_t k = i & (TAPE_SIZE - 1);
  const double px = t.p[k];
  r.record_print(SYMBOL, ROOT, TICK, t.t[k], px, t.q[k], t.s[k], 1, px - TICK, px, 0);
}

// A folder of its own under the system's temporary folder, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() / ("qzv-recbench-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

uint64_t bytes_below(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Recording off: what every print costs a station that does not record.
void BM_EnqueueOff(benchmark::State& state) {
  BenchDir dir;
  Recorder r(dir / "recorder", RecorderSettings{}, env(false));
  size_t i = 0;
  for (auto _ : state) {
    if (r.active()) record(r, i);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EnqueueOff);

// Recording off, with the switches followed from the settings as the station
// does (a clock read per event, the settings themselves every 250 ms).
void BM_EnqueueOffFollowed(benchmark::State& state) {
  BenchDir dir;
  RecorderEnv e = env(false);
  e.settings = [] { return RecorderSettings{}; };
  Recorder r(dir / "recorder", RecorderSettings{}, e);
  size_t i = 0;
  for (auto _ : state) {
    if (r.active()) record(r, i);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EnqueueOffFollowed);

// With the writer thread taking the queue and writing chunks beside the loop.
// Every 100,000 prints the loop pauses until the writer has caught up, so the
// figure is the enqueue's and never the drop path's.
void BM_EnqueueWithWriter(benchmark::State& state) {
  BenchDir dir;
  Recorder r(dir / "recorder", on(), env(true));
  size_t i = 0;
  for (auto _ : state) {
    if (r.active()) record(r, i);
    if (++i % 100000 == 0) {
      state.PauseTiming();
      while (r.stats().pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  r.stop();
  state.counters["dropped"] = static_cast<double>(r.stats().dropped);
}
BENCHMARK(BM_EnqueueWithWriter)->UseRealTime();

// The enqueue alone (no writer), with the queue holding `range(0)` items first.
// The work per print does not depend on what the queue holds; what differs is
// memory: a deep queue pushes into pages touched for the first time.
void BM_EnqueueQueued(benchmark::State& state) {
  BenchDir dir;
  Recorder r(dir / "recorder", on(), env(false));
  const auto before = static_cast<size_t>(state.range(0));
  for (size_t k = 0; k < before; ++k) record(r, k);
  size_t i = before;
  for (auto _ : state) record(r, i++);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(r.stats().dropped);
}
BENCHMARK(BM_EnqueueQueued)->Arg(0)->Arg(400000)->Iterations(90000);

// The writer's work: 200,000 queued prints collected, packed, compressed and
// written as chunk files (a chunk per 60 s of tape, about 3,000 prints each).
void BM_WriterFlush(benchmark::State& state) {
  BenchDir dir;
  const fs::path base = dir / "recorder";
  constexpr size_t N = 200000;
  uint64_t compressed = 0;
  int64_t records = 0;
  size_t offset = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Recorder r(base, on(), env(false));
    for (size_t k = 0; k < N; ++k) record(r, offset + k);
    offset += N;
    state.ResumeTiming();
    r.flush();
    state.PauseTiming();
    records += r.stats().written;
    compressed += bytes_below(base);
    fs::remove_all(base);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(compressed));
  state.SetItemsProcessed(records);
  state.counters["bytes_per_print"] =
      records ? static_cast<double>(compressed) / static_cast<double>(records) : 0.0;
}
BENCHMARK(BM_WriterFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
