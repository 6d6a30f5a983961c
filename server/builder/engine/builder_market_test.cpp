// The market data nodes over scripted contexts.
#include <gtest/gtest.h>

#include <cmath>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ind.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "market/series.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;

// Times are in milliseconds; M5 is five minutes, to fit the "5m" entry built below.
constexpr int64_t T0 = 1766000000000;
constexpr int64_t M5 = 300000;

// The prices hang on the close: open is 0.5 below, high 0.5 above, low 1 below. Each bar thus has
// a range of 1.5 and a body of 0.5. `seeded` only sets the flag for missing order flow; the counts
// are filled in all the same.
series::Bar flow_bar(int64_t ts, double c, int64_t buy, int64_t sell, int64_t session = T0, bool seeded = false) {
  series::Bar b(ts, c - 0.5);
  // The end is the last millisecond inside the bar, so the next bar starts at ts + M5 without
  // overlap.
  b.end_ts = ts + M5 - 1;
  b.high = c + 0.5;
  b.low = c - 1;
  b.close = c;
  b.buy = buy;
  b.sell = sell;
  b.volume = buy + sell;
  b.trades = (buy + sell) / 2;
  b.buy_trades = buy / 2;
  b.sell_trades = sell / 2;
  // Holds this bar's own delta, not a running sum over the bars, so an expected cvd can be read
  // off the last bar alone.
  b.cum_delta = buy - sell;
  b.max_delta = std::max<int64_t>(0, buy - sell);
  b.min_delta = std::min<int64_t>(0, buy - sell);
  b.vwap = c;
  b.vwap_sd = 1;
  b.session = session;
  b.ohlc_only = seeded;
  b.closed = true;
  return b;
}

// A context whose 5m entry holds these bar records (and their rows).
CtxView with_bars(CtxBuilder b, std::vector<series::Bar> bars, std::optional<series::Bar> live = std::nullopt) {
  // Works on a copy of the built context, so its bars can be set here and the same builder can
  // serve several cases.
  auto c = std::make_shared<EvalContext>(*b.build());
  auto e = std::make_shared<BarsEntry>();
  e->tf = "5m";
  // Without a tick the entry gets 0, which the nodes read as unknown.
  e->tick = c->tick.value_or(0);
  // Rows and the last timestamp must be taken before the vector is moved into e->bars further
  // down.
  e->rows = builder_ind::rows_of(bars);
  if (!bars.empty()) e->lastClosedTs = bars.back().ts;
  if (live) e->liveBar = builder_ind::row_of(*live);
  e->bars = std::make_shared<const std::vector<series::Bar>>(std::move(bars));
  auto m = std::make_shared<BarsMap>();
  (*m)["5m"] = e;
  c->bars = m;
  return CtxBuilder::view_of(c);
}

// Wraps the result of a strategy with a single node; "x" must stay the id that run() gives that
// node.
struct NodeRun {
  ResultPtr r;
  Value v(const std::string& out) const { return r->value("x", out); }
  // A wrong type fails the test but does not stop it. The NaN returned then equals nothing, so the
  // caller's comparison fails as well.
  double num(const std::string& out) const {
    Value x = v(out);
    EXPECT_TRUE(std::holds_alternative<double>(x)) << out;
    return std::holds_alternative<double>(x) ? std::get<double>(x) : std::nan("");
  }
  bool noted(const std::string& text) const { return noted_in(*r, text); }
};

// Each call starts with a fresh Runtime unless `keep` is given. Tests of state that lasts between
// evaluations must pass the same one each time.
NodeRun run(const std::string& type, json params, const CtxView& ctx, Runtime* keep = nullptr, int64_t now = T0 + 3600000) {
  Runtime local;
  Runtime& rt = keep ? *keep : local;
  return {evaluate(strategy("M", J({node("x", type, std::move(params))}), json::array()), ctx, rt, now)};
}

TEST(MarketNodes, PriceFields) {
  CtxBuilder b("NQ");
  // The bid of 0 stands for a missing side: last and ask still work, while mid has to stay null.
  b.tick(0.25).live(100.25, 0.0, 100.5);
  EXPECT_EQ(run("price", {{"field", "last"}}, b.view()).num("value"), 100.25);
  EXPECT_EQ(run("price", {{"field", "ask"}}, b.view()).num("value"), 100.5);
  EXPECT_TRUE(is_null(run("price", {{"field", "mid"}}, b.view()).v("value")));
  CtxBuilder both("NQ");
  both.tick(0.25).live(100.25, 100.0, 100.5);
  EXPECT_EQ(run("price", {{"field", "mid"}}, both.view()).num("value"), 100.25);
  NodeRun none = run("price", {{"field", "last"}}, CtxBuilder("NQ").view());
  EXPECT_TRUE(is_null(none.v("value")));
  EXPECT_TRUE(none.noted("no fresh live quote"));
}

TEST(MarketNodes, BarValuesAndOrderFlow) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  // The newest bar has no measured flow and the one before it does. Offset 0 therefore tests the
  // note and offset 1 the number, 30 - 10 = 20.
  auto ctx = with_bars(b, {flow_bar(T0, 100, 30, 10), flow_bar(T0 + M5, 101, 0, 0, T0, true)});
  NodeRun few = run("bar", {{"field", "close"}, {"offset", 2}}, ctx);
  EXPECT_TRUE(is_null(few.v("value")));
  EXPECT_TRUE(few.noted("not enough closed bars (2 of 3)"));
  EXPECT_EQ(run("bar", {{"field", "delta"}, {"offset", 1}}, ctx).num("value"), 20);
  // The last bar closes at 101: high 101.5 less low 100 gives 1.5, and open 100.5 gives a body of
  // 0.5.
  EXPECT_EQ(run("bar", {{"field", "range"}, {"offset", 0}}, ctx).num("value"), 1.5);
  EXPECT_EQ(run("bar", {{"field", "body"}, {"offset", 0}}, ctx).num("value"), 0.5);
  NodeRun seeded = run("bar", {{"field", "delta"}, {"offset", 0}}, ctx);
  EXPECT_TRUE(is_null(seeded.v("value")));
  EXPECT_TRUE(seeded.noted("no measured order flow on that bar"));
  EXPECT_EQ(run("bar", {{"field", "volume"}, {"offset", 1}}, ctx).num("value"), 40);
}

TEST(MarketNodes, VwapUsesTheFormingBarAndItsBands) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  // The forming bar sits at 100 and the closed one at 90, so the result shows which of them was
  // read.
  series::Bar live = flow_bar(T0 + M5, 100, 5, 5);
  live.vwap_sd = 1.5;
  auto ctx = with_bars(b, {flow_bar(T0, 90, 5, 5)}, live);
  NodeRun r = run("vwap", {{"bands", 2.0}}, ctx);
  EXPECT_EQ(r.num("vwap"), 100);
  EXPECT_EQ(r.num("upper"), 103);
  EXPECT_EQ(r.num("lower"), 97);
  // A negative deviation must remove the bands and leave the VWAP in place.
  live.vwap_sd = -1;
  NodeRun no_sd = run("vwap", {{"bands", 2.0}}, with_bars(b, {flow_bar(T0, 90, 5, 5)}, live));
  EXPECT_EQ(no_sd.num("vwap"), 100);
  EXPECT_TRUE(is_null(no_sd.v("upper")));
  // A VWAP of 0 and a context without bars are different cases, and each has its own note.
  live.vwap = 0;
  EXPECT_TRUE(run("vwap", json::object(), with_bars(b, {}, live)).noted("VWAP not computed yet"));
  EXPECT_TRUE(run("vwap", json::object(), with_bars(b, {})).noted("no bar yet"));
}

TEST(MarketNodes, ProfileAndDayLevels) {
  CtxBuilder b("NQ");
  // The record mixes two good levels with a 0, and the previous profile is an explicit null
  // instead of a missing key.
  b.part("profile", {{"session", {{"poc", 100.5}, {"vah", 101}, {"val", 0}}}, {"prev", nullptr}})
      .part("levels", {{"open", 99}, {"prevClose", 98.5}});
  NodeRun p = run("profile", json::object(), b.view());
  EXPECT_EQ(p.num("vah"), 101);
  EXPECT_TRUE(is_null(p.v("val")));  // 0: not computed yet
  EXPECT_TRUE(run("profile", {{"which", "prev"}}, b.view()).noted("profile not available yet"));
  NodeRun d = run("daylevels", json::object(), b.view());
  EXPECT_EQ(d.num("prevClose"), 98.5);
  EXPECT_TRUE(is_null(d.v("high")));
  EXPECT_TRUE(run("daylevels", json::object(), CtxBuilder("NQ").view()).noted("day levels not available yet"));
}

TEST(MarketNodes, CvdSlopeWithinTheSession) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  std::vector<series::Bar> bars;
  // The first five bars belong to a session one day earlier, so only five count for the slope
  // although ten exist. The last bar gives the cvd: 29 - 10 = 19.
  for (int i = 0; i < 10; ++i) bars.push_back(flow_bar(T0 + i * M5, 100 + i, 20 + i, 10, i < 5 ? T0 - 86400000 : T0));
  NodeRun r = run("cvd", {{"lookback", 20}}, with_bars(b, bars));
  EXPECT_EQ(r.num("cvd"), 19);
  EXPECT_TRUE(is_null(r.v("slope")));
  EXPECT_TRUE(r.noted("not enough bars in this session for the slope (5 of 6)"));
  // With the same bars in one session the run is ten long, above the six needed.
  for (auto& x : bars) x.session = T0;
  NodeRun ok = run("cvd", {{"lookback", 20}}, with_bars(b, bars));
  EXPECT_FALSE(is_null(ok.v("slope")));
  EXPECT_FALSE(is_null(ok.v("divergence")));
  // A single unmeasured bar inside the run is enough to withhold the slope.
  bars[3].ohlc_only = true;
  EXPECT_TRUE(run("cvd", {{"lookback", 20}}, with_bars(b, bars)).noted("no measured order flow in the lookback"));
}

TEST(MarketNodes, DeltaZScoresSkipDeltaOnSeededBars) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  std::vector<series::Bar> bars;
  // Bar 3 is the only one without measured flow. It lies in the 20-bar window, so deltaZ must
  // vanish while volZ stays.
  for (int i = 0; i < 20; ++i) bars.push_back(flow_bar(T0 + i * M5, 100, 10 + i, 10 + (i % 4), T0, i == 3));
  NodeRun r = run("delta", json::object(), with_bars(b, bars));
  // The last bar has i = 19: it buys 29 and sells 10 + 19 % 4 = 13, which leaves 16.
  EXPECT_EQ(r.num("delta"), 19 + 10 - 13);
  EXPECT_FALSE(is_null(r.v("volZ")));
  EXPECT_TRUE(is_null(r.v("deltaZ")));
  // A lone unmeasured bar must collect both notes, which shows that the first problem does not end
  // the node early.
  NodeRun one = run("delta", json::object(), with_bars(b, {flow_bar(T0, 100, 1, 1, T0, true)}));
  EXPECT_TRUE(one.noted("no measured order flow on the last bar"));
  EXPECT_TRUE(one.noted("not enough bars for the z-scores"));
}

TEST(MarketNodes, BigTradesEventOncePerNewMatchingMarker) {
  const int64_t now = T0 + 3600000;
  // data_now is pinned to `now`, so the age of each marker against the window is exact.
  auto ctx = [&](json big) {
    CtxBuilder b("NQ");
    b.tick(0.25).data_now(now).part("big", std::move(big));
    return b.view();
  };
  json old = J({json{{"ts", now - 60000}, {"p", 100.25}, {"q", 40}, {"s", 1}, {"k", "abs"}}});
  // Shared by the calls below that test newTrade; the later calls on kinds and window edges use a
  // fresh one each.
  Runtime rt;
  NodeRun first = run("bigtrades", {{"side", "buy"}}, ctx(old), &rt, now);
  // The marker counts in the totals, yet the first evaluation raises no event for what was already
  // there.
  EXPECT_EQ(first.v("newTrade"), Value{false});
  EXPECT_EQ(first.num("count"), 1);
  EXPECT_EQ(first.num("lastPrice"), 100.25);
  json with_sell = old;
  // New but on the wrong side: it must neither raise the event nor enter the totals, so sellVol
  // stays 0.
  with_sell.push_back({{"ts", now - 1000}, {"p", 100.5}, {"q", 50}, {"s", -1}});
  NodeRun sell = run("bigtrades", {{"side", "buy"}}, ctx(with_sell), &rt, now);
  EXPECT_EQ(sell.v("newTrade"), Value{false});
  EXPECT_EQ(sell.num("count"), 1);
  EXPECT_EQ(sell.num("sellVol"), 0);
  json with_buy = with_sell;
  with_buy.push_back({{"ts", now - 500}, {"p", 100.75}, {"q", 30}, {"s", 1}});
  NodeRun buy = run("bigtrades", {{"side", "buy"}}, ctx(with_buy), &rt, now);
  EXPECT_EQ(buy.v("newTrade"), Value{true});
  // The two buys add up to 40 + 30 = 70; the sell of 50 is left out.
  EXPECT_EQ(buy.num("buyVol"), 70);
  EXPECT_EQ(buy.num("lastPrice"), 100.75);
  // The same list a second time brings nothing new, so the event lasts for one evaluation.
  EXPECT_EQ(run("bigtrades", {{"side", "buy"}}, ctx(with_buy), &rt, now).v("newTrade"), Value{false});
  // Kinds: a missing classification matches no kind; the iceberg flag stands apart.
  json kinds = J({json{{"ts", now - 100}, {"q", 5}, {"s", 1}, {"ice", true}, {"k", "abs"}}, json{{"ts", now - 100}, {"q", 7}, {"s", 1}}});
  // The first marker answers to both its kind and the iceberg flag. The second has neither, so
  // each filter gives 5, and only the size filter picks out the 7.
  EXPECT_EQ(run("bigtrades", {{"kind", "absorption"}}, ctx(kinds)).num("volume"), 5);
  EXPECT_EQ(run("bigtrades", {{"kind", "iceberg"}}, ctx(kinds)).num("volume"), 5);
  EXPECT_EQ(run("bigtrades", {{"minQty", 6}}, ctx(kinds)).num("volume"), 7);
  EXPECT_EQ(run("bigtrades", {{"minutes", 1}}, ctx(old)).num("count"), 1);  // 60 s ago is still inside
  // One millisecond older than the edge case above, so it drops out; the totals are 0 and the last
  // price is null.
  json outside = J({json{{"ts", now - 60001}, {"p", 99}, {"q", 40}, {"s", 1}}});
  NodeRun out = run("bigtrades", {{"minutes", 1}}, ctx(outside));
  EXPECT_EQ(out.num("count"), 0);
  EXPECT_TRUE(is_null(out.v("lastPrice")));
  EXPECT_TRUE(run("bigtrades", json::object(), CtxBuilder("NQ").view()).noted("big trades not available"));
}

TEST(MarketNodes, SpeedOfTape) {
  auto ctx = [](json sp) {
    CtxBuilder b("NQ");
    b.part("speed", std::move(sp));
    return b.view();
  };
  // The ratio is 10, far above the threshold, but four trades are too few, so rising must be false
  // and not null.
  NodeRun few = run("speed", json::object(), ctx(json::parse(R"([{"vps":1},{"vps":10,"tps":2,"trades":4}])")));
  EXPECT_EQ(few.num("ratio"), 10);
  EXPECT_EQ(few.num("tps"), 2);
  EXPECT_EQ(few.v("rising"), Value{false});
  // Five trades are enough, and a ratio of exactly 2 meets a threshold of 2.
  NodeRun up = run("speed", {{"riseRatio", 2.0}}, ctx(json::parse(R"([{"vps":1},{"vps":2,"trades":5}])")));
  EXPECT_EQ(up.v("rising"), Value{true});
  // An object in place of the array counts as not available, while an array with one entry is
  // available but has nothing to compare.
  EXPECT_TRUE(run("speed", json::object(), ctx(json{{"vps", 1}})).noted("speed of tape not available"));
  EXPECT_TRUE(run("speed", json::object(), ctx(json::parse(R"([{"vps":1}])"))).noted("speed of tape has nothing to compare yet"));
}

TEST(MarketNodes, MEffortNeedsMeasuredBars) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  // One unmeasured bar and 20 measured ones make 21 in total, one short of the default length of
  // 21 measured bars.
  std::vector<series::Bar> bars{flow_bar(T0, 100, 5, 5, T0, true)};
  for (int i = 1; i <= 20; ++i) bars.push_back(flow_bar(T0 + i * M5, 100 + (i % 5), 10 + i, 12, T0));
  NodeRun r = run("meffort", json::object(), with_bars(b, bars));
  EXPECT_TRUE(r.noted("M-Effort needs 21 bars with measured order flow (20)"));
  EXPECT_TRUE(is_null(r.v("bias")));
  // Clearing the flag on the oldest bar completes the run, with no other change to the data.
  bars.front().ohlc_only = false;
  NodeRun ok = run("meffort", json::object(), with_bars(b, bars));
  EXPECT_TRUE(ok.r->notes.empty());
  EXPECT_FALSE(is_null(ok.v("zone")));
}

TEST(MarketNodes, ForecastBlock) {
  auto ctx = [](json fc) {
    CtxBuilder b("NQ");
    b.part("forecast", std::move(fc));
    return b.view();
  };
  // The confidence of 1.2 is out of range and must be dropped without taking the direction with
  // it.
  NodeRun flat = run("forecast", json::object(), ctx({{"next", {{"dir", "flat"}, {"conf", 1.2}}}}));
  EXPECT_EQ(flat.v("dir"), Value{std::string("neutral")});
  EXPECT_TRUE(is_null(flat.v("conf")));
  EXPECT_EQ(run("forecast", json::object(), ctx({{"next", {{"dir", "up"}, {"conf", 0.6}}}})).num("conf"), 0.6);
  EXPECT_TRUE(run("forecast", json::object(), ctx({{"next", {{"dir", "up"}, {"stale", true}}}})).noted("no current forecast"));
}

TEST(MarketNodes, BookNearTheInsideMarket) {
  CtxBuilder b("NQ");
  // The 97.0 bid lies outside the range and must not become the largest level despite its size of
  // 50. The asks hold a size of 0 and a price that is not a number; both must be ignored.
  b.tick(0.25).part("book", {{"bids", J({J({100.0, 5}), J({99.75, 9}), J({97.0, 50})})},
                             {"asks", J({J({100.25, 3}), J({100.5, 0}), J({"x", 4})})}});
  // Two ticks of 0.25 reach down to 99.5, so the bids give 5 + 9 = 14. The asks leave 3, and the
  // imbalance is 11 / 17.
  NodeRun r = run("book", {{"ticks", 2}}, b.view());
  EXPECT_EQ(r.num("bidSize"), 14);
  EXPECT_EQ(r.num("bigBidPrice"), 99.75);
  EXPECT_EQ(r.num("bigBidSize"), 9);
  EXPECT_EQ(r.num("askSize"), 3);
  EXPECT_DOUBLE_EQ(r.num("imbalance"), 11.0 / 17.0);
  CtxBuilder empty("NQ");
  // One empty side is enough for the note, even with a bid present.
  empty.tick(0.25).part("book", {{"bids", J({J({100.0, 5})})}, {"asks", json::array()}});
  EXPECT_TRUE(run("book", json::object(), empty.view()).noted("the book is empty"));
}

TEST(MarketNodes, DeepStatsOnTheLastBar) {
  CtxBuilder b("NQ");
  b.tick(0.25);
  // The bar has a volume but no flow, so totVol must answer 80 while deltaVol is refused.
  series::Bar seeded = flow_bar(T0, 100, 0, 0, T0, true);
  seeded.volume = 80;
  auto ctx = with_bars(b, {seeded});
  NodeRun d = run("stats", {{"metric", "deltaVol"}}, ctx);
  EXPECT_TRUE(is_null(d.v("value")));
  EXPECT_TRUE(d.noted("no measured order flow on the last bar"));
  EXPECT_EQ(run("stats", {{"metric", "totVol"}}, ctx).num("value"), 80);
  EXPECT_EQ(run("stats", {{"metric", "deltaVol"}}, with_bars(b, {flow_bar(T0, 100, 30, 12)})).num("value"), 18);
  // The unknown trade count has its own flag and note, apart from the one for order flow.
  seeded.trades_known = false;
  EXPECT_TRUE(run("stats", {{"metric", "totNT"}}, with_bars(b, {seeded})).noted("trade count unknown on the last bar"));
}

}  // namespace
}  // namespace qzv::builder
