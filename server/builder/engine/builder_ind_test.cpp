// Bar rows, the indicator arithmetic and the indicator nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ind.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "market/series.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using qzv::testing::CtxBuilder;
namespace ind = builder_ind;
using S = ind::Series;

// Base time in milliseconds; the tests place bars at steps of 300000, which is five minutes.
constexpr int64_t T0 = 1766000000000;
// Stands for an unknown slot in the expected series.
const std::optional<double> U;

// Checks that a value is present before comparing it, so neither side is dereferenced while empty.
// The fatal assertions leave this helper only, and the calling test goes on.
void expect_series(const S& got, const S& want, double tol = 1e-9) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << "at " << i;
    if (want[i]) {
      EXPECT_NEAR(*got[i], *want[i], tol) << "at " << i;
    }
  }
}

// Reads one bar twice: first with order flow, then with the same figures marked as prices only, so
// differences in the second row come from the flags.
TEST(Rows, FlowBarAndHistorySeededBar) {
  series::Bar b(T0, 100);
  b.end_ts = T0 + 299999;
  b.high = 101;
  b.low = 99.5;
  b.close = 100.5;
  b.volume = 40;
  b.buy = 25;
  b.sell = 15;
  b.trades = 12;
  b.buy_trades = 7;
  b.sell_trades = 5;
  b.max_delta = 12;
  b.min_delta = -3;
  b.delta_at_high = 11;
  b.delta_at_low = -2;
  b.cum_delta = 130;
  b.vwap = 100.1234567;
  b.vwap_sd = 0.5;
  b.vwap2 = 100.25;
  // Less than half of the sixth decimal, so the row must hold a known 0 and not an unknown.
  b.vwap2_sd = 0.0000004;
  b.session = T0 - 3600000;
  RowPtr r = ind::row_of(b);
  EXPECT_EQ(r->ets, T0 + 299999);
  EXPECT_EQ(r->flow, 1);
  // Delta is derived from the bar's buy and sell volume: 25 - 15 = 10.
  EXPECT_EQ(r->d, 10);
  EXPECT_EQ(r->cd, 130);
  EXPECT_EQ(r->maxd, 12);
  EXPECT_EQ(r->mind, -3);
  EXPECT_EQ(r->dh, 11);
  EXPECT_EQ(r->dl, -2);
  EXPECT_EQ(r->bnt, 7);
  EXPECT_EQ(r->snt, 5);
  EXPECT_EQ(r->ss, T0 - 3600000);
  EXPECT_EQ(r->ntk, 1);
  EXPECT_EQ(*r->vwap, 100.123457);
  EXPECT_EQ(*r->vwsd2, 0.0);
  json j = r->to_json();
  ASSERT_EQ(j.size(), 25u);
  size_t k = 0;
  // Walks the keys in step with ROW_KEYS, so a reordered key fails as well as a renamed one. The
  // size check before it keeps k from running past the expected 25.
  for (const auto& [key, v] : j.items()) EXPECT_EQ(key, ROW_KEYS[k++]);

  b.ohlc_only = true;
  b.trades_known = false;
  RowPtr seeded = ind::rows_of({b}).front();
  json s = seeded->to_json();
  // Flow fields must be null once the bar has prices only, while volume, trade count and average
  // price are still filled.
  for (const char* key : FLOW_ONLY_KEYS) EXPECT_TRUE(s[key].is_null()) << key;
  EXPECT_EQ(s["flow"], 0);
  EXPECT_EQ(s["v"], 40.0);
  EXPECT_EQ(s["nt"], 12.0);
  EXPECT_EQ(s["ntk"], 0);
  EXPECT_EQ(s["vwap"], 100.123457);
}

TEST(Indicators, ExactSumAgainstPlainSum) {
  std::vector<double> xs{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  EXPECT_EQ(ind::exact_sum(xs), 1.0);
  EXPECT_NE(ind::plain_sum(xs), 1.0);
  // A plain sum would lose the 1 beside 1e100 and end at 0; the exact sum keeps it through the
  // cancellation.
  EXPECT_EQ(ind::exact_sum({1e100, 1.0, -1e100}), 1.0);
  EXPECT_EQ(ind::exact_sum(std::vector<double>{}), 0.0);
}

TEST(Indicators, WindowAndRecursiveFunctionsWithUnknowns) {
  // The unknown at index 2 spoils each window up to index 4. The first clean window is 4, 5, 6
  // with mean 5.
  expect_series(ind::sma({1, 2, U, 4, 5, 6}, 3), {U, U, U, U, U, 5});
  expect_series(ind::sma({1, 2, 3}, 0), {U, U, U});
  expect_series(ind::sma({1, 2, 3}, std::numeric_limits<double>::quiet_NaN()), {U, U, U});
  expect_series(ind::sma({1, 2, 3, 4}, 2.9), {U, 1.5, 2.5, 3.5});  // a fraction is cut off
  // The leading unknown does not count towards the seed, so (1 + 2 + 3) / 3 = 2 arrives at index
  // 3. The weight 0.5 then gives 3.
  expect_series(ind::ema({U, 1, 2, 3, 4}, 3), {U, U, U, 2, 3});
  expect_series(ind::rma({U, 1, 2, 3, 4}, 3), {U, U, U, 2, 2 + (4 - 2) / 3.0});
  // The weight is 2 / 3. The average stands at 2.5 when the gap comes, and the 5 after it is
  // applied to that same 2.5.
  expect_series(ind::ema({1, 2, 3, U, 5}, 2), {U, 1.5, 1.5 + (2.0 / 3) * 1.5, U, 2.5 + (2.0 / 3) * 2.5});
  expect_series(ind::stdev({2, 4, 4, 4, 5, 5, 7, 9}, 8), {U, U, U, U, U, U, U, 2});
  // Two equal values have a deviation of 0, which is a known result; windows touching the gap are
  // unknown.
  expect_series(ind::stdev({3, 3, U, 3}, 2), {U, 0, U, U});
  expect_series(ind::highest({1, 5, U, 2, 3, 1}, 2), {U, 5, U, U, 3, 3});
  expect_series(ind::lowest({1, 5, 4, 2}, 3), {U, U, 1, 2});
  EXPECT_EQ(ind::last({}), U);
  EXPECT_EQ(ind::last({1, U}), U);
  // An infinite newest element counts as unknown, just like an empty one.
  EXPECT_EQ(ind::last({1, std::numeric_limits<double>::infinity()}), U);
}

TEST(Indicators, RsiFlatRisingFallingAndGaps) {
  // Fifteen prices make fourteen changes, so with length 14 the first result is at index 14 and
  // index 13 is still empty.
  S flat(15, 100.0), rising, falling;
  for (int i = 0; i < 15; ++i) {
    rising.push_back(100.0 + i);
    falling.push_back(100.0 - i);
  }
  S r = ind::rsi(flat, 14);
  EXPECT_FALSE(r[13]);
  EXPECT_EQ(r[14], 50.0);
  EXPECT_EQ(ind::rsi(rising, 14)[14], 100.0);
  EXPECT_EQ(ind::rsi(falling, 14)[14], 0.0);
  // A gap is skipped: the change is measured against the previous known value.
  expect_series(ind::rsi({1, 2, U, 1, 2}, 2), {U, U, U, 50, 75});
}

// In the last case the ranges are 10 - 8 = 2, then 12 - 9 = 3 against the previous close, then
// unknown because that close is missing, then 12 - 10 = 2. Length 1 makes the average repeat each
// range.
TEST(Indicators, AtrOfOneBarAndOfGaps) {
  // One range cannot seed a length of 2, but it does seed a length of 1, where it is simply high
  // minus low.
  expect_series(ind::atr({10}, {8}, {9}, 2), {U});
  expect_series(ind::atr({10}, {8}, {9}, 1), {2});
  expect_series(ind::atr({10, 11}, {8}, {9, 10}, 1), {U, U});  // lengths differ
  // An unknown close spoils the next bar's range only; rma skips it.
  expect_series(ind::atr({10, 12, 11, 12}, {8, 11, 9, 11}, {9, U, 10, 11}, 1), {2, 3, U, 2});
}

TEST(Indicators, MacdAndBollingerShapes) {
  // On a steady climb the two averages stay 0.5 apart: at index 2 they are 2.5 and 2. The signal
  // needs two line values, so it starts at index 3.
  auto m = ind::macd({1, 2, 3, 4, 5, 6}, 2, 3, 2);
  expect_series(m.line, {U, U, 0.5, 0.5, 0.5, 0.5});
  expect_series(m.signal, {U, U, U, 0.5, 0.5, 0.5});
  expect_series(m.hist, {U, U, U, 0, 0, 0});
  // Mean 5 and deviation 2 with a multiplier of 2 put the bands at 9 and 1.
  auto b = ind::bollinger({2, 4, 4, 4, 5, 5, 7, 9}, 8, 2.0);
  EXPECT_EQ(ind::last(b.mid), 5.0);
  EXPECT_EQ(ind::last(b.upper), 9.0);
  EXPECT_EQ(ind::last(b.lower), 1.0);
  EXPECT_EQ(ind::last(ind::bollinger({1, 2}, 2, std::nullopt).upper), U);
}

TEST(Indicators, SpeedTrend) {
  // Mixes field types on purpose: numeric text, true and null have to read as 3, 1 and 0. The
  // older speeds are both 0, so the ratio is the fixed full rise.
  auto t = ind::speed_trend(json::parse(R"([{"vps":0},{"vps":0},{"vps":5,"delta":"3","trades":true,"from":null}])"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ratio, 2.5);
  EXPECT_EQ(t->delta, 3);
  EXPECT_EQ(t->trades, 1);
  EXPECT_EQ(t->from, 0);
  EXPECT_EQ(t->to, 0);  // missing: not a number, reported as 0
  // Trailing space is trimmed from the text, so the base is (4 + 6) / 2 = 5 and the newest speed
  // matches it.
  auto even = ind::speed_trend(json::parse(R"([{"vps":4},{"vps":"6 "},{"vps":5}])"));
  ASSERT_TRUE(even);
  EXPECT_EQ(even->base, 5);
  EXPECT_EQ(even->ratio, 1.0);
  EXPECT_EQ(ind::speed_trend(json::parse(R"([{"vps":0},{"vps":0}])"))->ratio, 1.0);
  EXPECT_EQ(ind::speed_trend(json::parse(R"([null,{"vps":8}])"))->ratio, 2.5);  // a null window reads as 0
  EXPECT_EQ(ind::speed_trend(json::parse(R"(["x",{"vps":"abc"},{"vps":8}])")), std::nullopt);  // no finite base
  EXPECT_EQ(ind::speed_trend(json::parse(R"([{"vps":5}])")), std::nullopt);
  // The newest window has no speed of its own, so there is no trend, however good the older ones
  // are.
  EXPECT_EQ(ind::speed_trend(json::parse(R"([{"vps":5},{"trades":3}])")), std::nullopt);
  EXPECT_EQ(ind::speed_trend(json::parse(R"([{"vps":5},null])")), std::nullopt);
  EXPECT_EQ(ind::speed_trend(json::parse(R"({"vps":5})")), std::nullopt);
  json blank = "  ";
  EXPECT_EQ(ind::browser_number(&blank), 0);
  // Hexadecimal text is refused although strtod could read it, because only plain decimals are
  // accepted.
  json hex = "0x10";
  EXPECT_TRUE(std::isnan(ind::browser_number(&hex)));
}

// ---------------------------------------------------------------------------
// Indicator nodes over the fixture of 30 closed 5-minute rows.

std::vector<BarRow> fixture_rows() {
  const double closes[30] = {100,    101,    102,   101.5, 103,    104,   103.25, 102.5, 104.75, 105,
                             106.25, 105.5,  104,   103.75, 105.25, 106,   107.5,  107,   106.25, 108,
                             109.25, 108.5,  107.75, 109,  110.25, 111,   110.5,  109.75, 111.5,  112};
  std::vector<BarRow> rows;
  // Each bar opens at the previous close. Highs lie 0.5 above and lows 0.25 below the bar's body,
  // so the expected extremes can be worked out from the closes.
  double open = 99.5;
  for (int i = 0; i < 30; ++i) {
    const double c = closes[i];
    rows.push_back(qzv::testing::bar_row(T0 + i * 300000, open, std::max(open, c) + 0.5, std::min(open, c) - 0.25, c));
    open = c;
  }
  return rows;
}

struct NodeRun {
  ResultPtr r;
  // Records a failure and returns NaN when the output is not a number, so the comparison that
  // follows fails too instead of throwing. The node id x is the one run_node gives.
  double num(const std::string& out) const {
    Value v = r->value("x", out);
    EXPECT_TRUE(std::holds_alternative<double>(v)) << out;
    return std::holds_alternative<double>(v) ? std::get<double>(v) : std::nan("");
  }
};

// Evaluates a strategy made of a single node without links. Each call gets its own Runtime unless
// the caller passes one to keep, which is how a test reaches the memo.
NodeRun run_node(const std::string& type, json params, const std::vector<BarRow>& rows, Runtime* keep = nullptr) {
  Runtime local;
  Runtime& rt = keep ? *keep : local;
  CtxBuilder b("NQ");
  b.tick(0.25).bars("5m", rows);
  // The clock is set to 9000000 ms after T0, the end of the thirtieth five-minute bar, and stays
  // there when a test passes more rows.
  return {evaluate(strategy("I", J({node("x", type, std::move(params))}), json::array()), b.view(), rt, T0 + 9000000)};
}

TEST(IndicatorNodes, GoldenValuesOverTheFixture) {
  const auto rows = fixture_rows();
  EXPECT_NEAR(run_node("ma", {{"kind", "ema"}, {"length", 5}}, rows).num("value"), 110.93518414435773, 1e-9);
  NodeRun e10 = run_node("ma", {{"kind", "ema"}, {"length", 10}}, rows);
  EXPECT_NEAR(e10.num("value"), 109.92845964919985, 1e-9);
  // The wanted 50 bars are five times the length of 10, so 30 rows give a value together with a
  // note.
  EXPECT_TRUE(noted_in(*e10.r, "EMA 10 has 30 of 50 warm-up bars - it can still differ from the settled line"));
  // Easy to check by hand: the last five closes add up to 554.75, and a fifth of that is 110.95.
  EXPECT_NEAR(run_node("ma", {{"kind", "sma"}, {"length", 5}}, rows).num("value"), 110.95, 1e-9);
  EXPECT_NEAR(run_node("rsi", {{"length", 14}}, rows).num("value"), 71.53954647125033, 1e-9);
  NodeRun m = run_node("macd", {{"fast", 5}, {"slow", 10}, {"signal", 4}}, rows);
  EXPECT_NEAR(m.num("macd"), 1.0067244951578829, 1e-9);
  EXPECT_NEAR(m.num("signal"), 0.9682766146760273, 1e-9);
  EXPECT_NEAR(m.num("hist"), 0.038447880481855545, 1e-9);
  EXPECT_TRUE(noted_in(*m.r, "MACD 5/10/4 has 30 of 70 warm-up bars - it can still differ from the settled line"));
  NodeRun b = run_node("bollinger", {{"length", 10}, {"mult", 2.0}}, rows);
  EXPECT_NEAR(b.num("upper"), 112.51709953059868, 1e-9);
  EXPECT_NEAR(b.num("mid"), 109.95, 1e-9);
  EXPECT_NEAR(b.num("lower"), 107.38290046940132, 1e-9);
  EXPECT_NEAR(run_node("atr", {{"length", 5}}, rows).num("value"), 1.692788022707562, 1e-9);
  NodeRun hl = run_node("highlow", {{"length", 10}}, rows);
  // The top is the last close, 112, plus 0.5. The low comes from the close of 107.75 less 0.25.
  EXPECT_EQ(hl.num("highest"), 112.5);
  EXPECT_EQ(hl.num("lowest"), 107.5);
}

TEST(IndicatorNodes, WarmUpNotesMissingRowsAndUnknownHighs) {
  std::vector<BarRow> rows;
  // Length 21 wants 105 warm-up bars, so the full list meets the limit exactly and the first
  // hundred fall five short.
  for (int i = 0; i < 105; ++i) rows.push_back(qzv::testing::bar_row(T0 + i * 300000, 100, 101, 99, 100 + (i % 3)));
  std::vector<BarRow> hundred(rows.begin(), rows.begin() + 100);
  NodeRun a = run_node("ma", {{"kind", "ema"}, {"length", 21}}, hundred);
  EXPECT_TRUE(noted_in(*a.r, "EMA 21 has 100 of 105 warm-up bars - it can still differ from the settled line"));
  NodeRun full = run_node("ma", {{"kind", "ema"}, {"length", 21}}, rows);
  EXPECT_TRUE(full.r->notes.empty());
  // Called for its built-in check that the output is a number; the result itself is not needed.
  full.num("value");

  // Fourteen changes need fifteen closes, so fourteen rows give a null value and a note instead of
  // an estimate.
  NodeRun few = run_node("rsi", {{"length", 14}}, std::vector<BarRow>(rows.begin(), rows.begin() + 14));
  EXPECT_TRUE(is_null(few.r->value("x", "value")));
  EXPECT_TRUE(noted_in(*few.r, "not enough closed bars (14 of 15)"));

  // Row 100 is among the last twenty, so the highest becomes unknown. The lowest is worked out
  // from the lows and must still be 99.
  rows[100].h = std::numeric_limits<double>::quiet_NaN();
  NodeRun hl = run_node("highlow", {{"length", 20}}, rows);
  EXPECT_TRUE(is_null(hl.r->value("x", "highest")));
  EXPECT_EQ(hl.num("lowest"), 99);
}

TEST(IndicatorNodes, WarmUpNoteIsReplayedOnAMemoHit) {
  const auto rows = fixture_rows();
  // Shared by both runs, so the second can be answered from the memo. The notes must come back
  // with it, or the warm-up warning would vanish after the first evaluation.
  Runtime rt;
  NodeRun first = run_node("macd", {{"fast", 5}, {"slow", 10}, {"signal", 4}}, rows, &rt);
  NodeRun again = run_node("macd", {{"fast", 5}, {"slow", 10}, {"signal", 4}}, rows, &rt);
  EXPECT_EQ(first.r->notes, again.r->notes);
  EXPECT_EQ(first.num("hist"), again.num("hist"));
  // A single entry shows that both runs used the same memo key.
  EXPECT_EQ(rt.memo.size(), 1u);
}

}  // namespace
}  // namespace qzv::builder
