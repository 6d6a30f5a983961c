// Bar rows of a long series, and the indicator and order-flow nodes at a bar close
// (memo miss) and in the seconds between closes (memo hit), on 6000 rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ind.hpp"
#include "market/series.hpp"
#include "testing/builder_ctx.hpp"

namespace {

using qzv::json;
using namespace qzv::builder;

constexpr int64_t T0 = 1766000000000;
constexpr int64_t M5 = 300000;

// Builds a repeatable walk without a random source. 7919 leaves 2 when divided by 13, so the steps
// take each value from -1.5 to +1.5 once in 13 bars and add up to zero: the close is back at 21000
// after every 13th bar, and the series never drifts however long it is.
std::vector<qzv::series::Bar> make_bars(int n) {
  std::vector<qzv::series::Bar> bars;
  bars.reserve(static_cast<size_t>(n));
  double c = 21000;
  for (int i = 0; i < n; ++i) {
    // c is still the previous close here, so each bar starts where the last one ended; the step is
    // added only afterwards.
    qzv::series::Bar b(T0 + i * M5, c);
    c += (i * 7919 % 13) * 0.25 - 1.5;
    b.end_ts = b.ts + M5 - 1;
    b.close = c;
    // The margins are added outside both open and close, so the high and low always enclose the
    // body.
    b.high = std::max(b.open, c) + 0.75;
    b.low = std::min(b.open, c) - 0.5;
    b.buy = 100 + i % 37;
    b.sell = 90 + i % 41;
    b.volume = b.buy + b.sell;
    b.trades = b.volume / 3;
    b.buy_trades = b.buy / 3;
    b.sell_trades = b.sell / 3;
    // Clamped at zero on either side. Bar 0 has 100 - 90 = 10, so max 10 and min 0; bar 37 has 100
    // - 127 = -27, so max 0 and min -27.
    b.max_delta = std::max<int64_t>(0, b.buy - b.sell);
    b.min_delta = std::min<int64_t>(0, b.buy - b.sell);
    b.cum_delta = b.buy - b.sell;
    b.vwap = c;
    b.vwap_sd = 2;
    // The stamp moves on every 276 rows, which is 23 hours of five-minute bars, so 6000 rows carry
    // 22 different sessions.
    b.session = T0 + (i / 276) * 86400000LL;
    b.closed = true;
    bars.push_back(b);
  }
  return bars;
}

void BM_RowsOf6000(benchmark::State& st) {
  const auto bars = make_bars(6000);
  for (auto _ : st) benchmark::DoNotOptimize(qzv::builder_ind::rows_of(bars));
}
BENCHMARK(BM_RowsOf6000)->Unit(benchmark::kMicrosecond);

json node(const std::string& id, const std::string& type, json params) {
  return json{{"id", id}, {"type", type}, {"x", 0}, {"y", 0}, {"params", std::move(params)}};
}

// A strategy of ten unlinked nodes with the context they read. A value of only from 0 to 9 keeps
// just the node at that place in the list; the default keeps all ten. The index is not checked, so
// the list and the DenseRange of BM_OneNodeBarClose must change together.
struct Setup {
  json strategy;
  CtxView ctx;
  explicit Setup(int only = -1) {
    json nodes = json::array();
    nodes.push_back(node("ma", "ma", {{"kind", "ema"}, {"length", 200}}));
    nodes.push_back(node("rsi", "rsi", {{"length", 14}}));
    nodes.push_back(node("macd", "macd", {{"fast", 12}, {"slow", 26}, {"signal", 9}}));
    nodes.push_back(node("bb", "bollinger", {{"length", 20}, {"mult", 2.0}}));
    nodes.push_back(node("atr", "atr", {{"length", 14}}));
    nodes.push_back(node("hl", "highlow", {{"length", 20}}));
    nodes.push_back(node("cvd", "cvd", {{"lookback", 20}}));
    nodes.push_back(node("delta", "delta", json::object()));
    nodes.push_back(node("me", "meffort", json::object()));
    nodes.push_back(node("st", "stats", {{"metric", "deltaVol"}}));
    if (only >= 0) nodes = json::array({nodes[static_cast<size_t>(only)]});
    strategy = json{{"name", "B"}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", json::array()}};
    auto bars = make_bars(6000);
    qzv::testing::CtxBuilder b("NQ");
    b.tick(0.25);
    // Works on a copy of the built context, so that the bars can be set on it before the view is
    // made.
    auto c = std::make_shared<EvalContext>(*b.build());
    auto e = std::make_shared<BarsEntry>();
    e->tf = "5m";
    e->tick = 0.25;
    // The rows and the last timestamp have to be taken before the bars are moved into the entry
    // below, which leaves the local vector without them.
    e->rows = qzv::builder_ind::rows_of(bars);
    e->lastClosedTs = bars.back().ts;
    e->bars = std::make_shared<const std::vector<qzv::series::Bar>>(std::move(bars));
    auto m = std::make_shared<BarsMap>();
    (*m)["5m"] = e;
    c->bars = m;
    ctx = qzv::testing::CtxBuilder::view_of(c);
  }
};

void BM_MarketNodesBarClose(benchmark::State& st) {
  Setup s;
  Runtime rt;
  // Runs once outside the timing so that the plan is already in the runtime; clearing the memo in
  // the loop then leaves the plan in place.
  evaluate(s.strategy, s.ctx, rt, T0);
  for (auto _ : st) {
    rt.memo.clear();  // every node computes again, as at a bar close
    benchmark::DoNotOptimize(evaluate(s.strategy, s.ctx, rt, T0));
  }
}
BENCHMARK(BM_MarketNodesBarClose)->Unit(benchmark::kMicrosecond);

void BM_MarketNodesMemoHit(benchmark::State& st) {
  Setup s;
  Runtime rt;
  // Fills the memo. The strategy, context and time stay the same in the loop, so nothing there
  // calls for a new computation.
  evaluate(s.strategy, s.ctx, rt, T0);
  for (auto _ : st) benchmark::DoNotOptimize(evaluate(s.strategy, s.ctx, rt, T0));
}
BENCHMARK(BM_MarketNodesMemoHit)->Unit(benchmark::kMicrosecond);

// One node type at a time, at a bar close: where the time of a close goes.
void BM_OneNodeBarClose(benchmark::State& st) {
  Setup s(static_cast<int>(st.range(0)));
  // Setup has cut the list to one node, so index 0 is the node chosen by the range.
  st.SetLabel(s.strategy["nodes"][0]["type"].get<std::string>());
  Runtime rt;
  evaluate(s.strategy, s.ctx, rt, T0);
  for (auto _ : st) {
    // The clearing is inside the timed part, so its small cost counts towards the result.
    rt.memo.clear();
    benchmark::DoNotOptimize(evaluate(s.strategy, s.ctx, rt, T0));
  }
}
BENCHMARK(BM_OneNodeBarClose)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

}  // namespace
