// The candle client's receive side on one answer of 10000 daily bars (about
// 1.5 MB in 100 websocket messages, as the fake's generator writes them): the
// framing (recv_payloads' work without a socket), the reading of each payload's
// kind and rows and the result columns. Target on one core: under 20 ms.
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
    std::string kind;
    for (const auto& m : messages) {
      payloads.clear();
      reader.feed(m, payloads, heartbeats);
      for (const auto& p : payloads) tvdata::read_payload(p, kind, rows);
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

namespace {

// The framing alone, to tell its share from the payload reading's.
void BM_TvdataFramingOnly(benchmark::State& state) {
  const std::vector<std::string> messages =
      qzv::testing::FakeCharting::bar_messages("cs_abcdefghijkl", qzv::tvdata::MAX_BARS, 100);
  for (auto _ : state) {
    qzv::tvdata::FrameReader reader;
    std::vector<std::string> payloads, heartbeats;
    for (const auto& m : messages) reader.feed(m, payloads, heartbeats);
    benchmark::DoNotOptimize(payloads);
  }
}
BENCHMARK(BM_TvdataFramingOnly)->Unit(benchmark::kMillisecond);

}  // namespace
