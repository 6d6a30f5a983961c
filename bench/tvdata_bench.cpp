// The candle client's receive side on one answer of 10000 daily bars (about
// 1.5 MB in 100 websocket messages, as the fake's generator writes them): the
// framing (recv_payloads' work without a socket), the JSON of each payload, the
// row reading and the result columns. Target on one core: under 20 ms.
#include <benchmark/benchmark.h>

#include "analytics/tvdata.hpp"
#include "testing/fake_charting.hpp"

namespace {

using namespace qzv;

void BM_TvdataAnswerOf10000Bars(benchmark::State& state) {
  const std::vector<std::string> messages =
      testing::FakeCharting::bar_messages("cs_abcdefghijkl", tvdata::MAX_BARS, 100);
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  for (auto _ : state) {
    tvdata::FrameReader reader;
    std::vector<tvdata::Row> rows;
    std::vector<std::string> payloads, heartbeats;
    for (const auto& m : messages) {
      payloads.clear();
      reader.feed(m, payloads, heartbeats);
      for (const auto& p : payloads) tvdata::parse_series_update(json_out::parse(p, false), rows);
    }
    tvdata::Candles c = tvdata::build_candles("CME_MINI:NQ1!", "1d", rows);
    if (tvdata::bar_count(c) != static_cast<size_t>(tvdata::MAX_BARS)) state.SkipWithError("bars lost");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TvdataAnswerOf10000Bars)->Unit(benchmark::kMillisecond);

}  // namespace
