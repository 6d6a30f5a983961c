#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <limits>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/sessions.hpp"
#include "forecast/fcast_features.hpp"
#include "market/analytics.hpp"
#include "market/hub_state.hpp"
#include "market/series.hpp"
#include "testing/fcast_tape.hpp"

namespace ff = qzv::fcast_features;
using qzv::json;
using qzv::series::Series;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const double AT_1905[] = {1, 1, 1, -1, -1, 1, 1, 1, 3, 0.75, 0.649999976, 0, 0, 0.25, 0.526315808, 0.224999994, 1, 0, 1, 0.359257579, -0.281182349, -0.361793309, NaN, -0.200509921, 0.406667769, -0.276909977, -0.420010805, 0.429956138, -0.000405217521, 0.129807696, 0.304761916, 0.17582418, 0.15384616, -0.0168269239, 0.15625, 0.120192304, 0, 0.0549084842, 0.0233292412, 0, 0.118279569, 0, 0, 0, 0.875, 0.259615391, -1.45861506, 0.749236643, 5, 0.610000014, 2.30999994, 1.66530228, 1.62287772, 6.6820941, 5.875, 2.875, 10, -1.625, 13.375, 1.75, 13.375, 12.75, 5.875, 2.125, 40, -0.892632544, -0.450785071, 1, 2.28941655, 120, 0, NaN, NaN, 2, 0, 0, -0.142857149, -0.183098584, NaN, -0.259615391, 0.560000002, 1.};
const double AT_1912[] = {-1, -1, -1, -1, -1, -1, -1, 1, -7, 0.125, 0.5, 1, 0.125, 0.875, 0.263157904, 0.0187500007, 1, -0.510825634, -1, -0.797598302, -0.112176619, -0.627357721, 0.0714589655, -0.141014591, -0.75616014, -0.0794067755, -0.923953593, -0.764606118, 0.0169224907, -0.642276406, -0.157024801, -0.538461566, 0, -0.642276406, 0, 0, -0.601626039, -0.131648943, -0.0281565432, 0, -0.629629612, -0.222222224, 0, 0, 0.25, 0.121951222, 1.18335354, -1.20397282, -5, 0, 2, 0.600716233, -2.63618493, 2.41378093, 1.625, -1.375, 7.625, -5.875, 9.125, -2.5, 9.125, 8.5, 1.625, -2.125, 13, -0.899750054, -0.436405629, 1, 5.8133831, 120, 0, NaN, NaN, 2, -0.142857149, -0.0714285746, -0.142857149, -0.183098584, NaN, -0.617886186, 0.600000024, 1.};

// One print in the market state's calling order: roll, side, series, on_print with
// the quote side, and the close when the print opened a bar.
std::optional<std::vector<float>> feed(Series& series, ff::TickRule& rule, ff::FeatureBuilder& builder, int64_t t,
                                       double price, int64_t qty, std::optional<int> qside, const json& market) {
  if (builder.roll_session(t)) rule.reset();
  const int side = rule.side(price);
  const size_t before = series.size();
  const int64_t before_ts = before ? series[before - 1].ts : 0;
  const auto& bar = series.add_trade(t, price, qty, side);
  builder.on_print(t, price, qty, side, qside);
  const bool opened =
      before > 0 && (series.size() > before || bar.ts != before_ts || (bar.trades == 1 && bar.trades_known));
  if (!opened) return std::nullopt;
  return builder.on_bar_close(series, t, market);
}

// The golden tape through a tick rule, an R8 NQ series and a builder, without a
// market state.
struct Tape {
  Series series{"R8", qzv::series::Kind::range, 8, 0.25, 20000, 20000, 30, true};
  ff::TickRule rule;
  ff::FeatureBuilder builder;
  std::vector<std::vector<float>> vectors;     // one per close
  std::vector<int64_t> close_ts;
  std::vector<qzv::series::Bar> closed_bars;   // the bar each close closed

  explicit Tape(bool quote_sides = true)
      : builder(ff::BuilderParams{"NQ", 0.25, 8, qzv::config::find_instrument("NQ")}) {
    json bids = json::array(), asks = json::array();
    for (int i = 0; i < 10; ++i) {
      bids.push_back(json::array({0.0, 10 + i}));
      asks.push_back(json::array({0.0, 12 + 2 * i}));
    }
    const auto& tape = qzv::testing::golden_tape();
    EXPECT_EQ(tape[0].t, 1772481600766);
    EXPECT_EQ(tape[0].price, 21000.0);
    EXPECT_EQ(tape[0].qty, 26);
    for (const auto& p : tape) {
      json quote;
      std::optional<int> qside;
      if (p.has_quote) {
        quote = {{"bid", p.bid}, {"ask", p.ask}, {"bidSize", p.bid_size}, {"askSize", p.ask_size}};
        if (quote_sides) qside = qzv::hub::quote_side_of(p.price, p.bid, p.ask);
      }
      json market = {{"quote", quote}, {"depth", {{"bids", bids}, {"asks", asks}}}};
      auto v = feed(series, rule, builder, p.t, p.price, p.qty, qside, market);
      if (!v) continue;
      closed_bars.push_back(series[series.size() - 2]);
      vectors.push_back(std::move(*v));
      close_ts.push_back(p.t);
    }
  }
};

const std::set<int> THROUGH_LOG_OR_TRIG = {17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 46, 47, 65, 66};

void expect_vector(const std::vector<float>& got, const double* want, const char* where) {
  ASSERT_EQ(got.size(), 82u);
  for (int i = 0; i < 82; ++i) {
    const float w = static_cast<float>(want[i]);
    if (std::isnan(w)) {
      EXPECT_TRUE(std::isnan(got[static_cast<size_t>(i)])) << where << " position " << i << " " << ff::FEATURE_NAMES()[static_cast<size_t>(i)];
      continue;
    }
    const float g = got[static_cast<size_t>(i)];
    if (THROUGH_LOG_OR_TRIG.count(i))
      EXPECT_TRUE(g == w || std::nextafter(w, INFINITY) == g || std::nextafter(w, -INFINITY) == g)
          << where << " position " << i << " " << ff::FEATURE_NAMES()[static_cast<size_t>(i)] << " got " << g << " want " << w;
    else
      EXPECT_EQ(g, w) << where << " position " << i << " " << ff::FEATURE_NAMES()[static_cast<size_t>(i)];
  }
}

}  // namespace

TEST(FeatureBuilder, GoldenTape) {
  Tape tape;
  ASSERT_EQ(tape.vectors.size(), 1912u);
  EXPECT_TRUE(tape.closed_bars[306].session_cut);
  // The session-cut close has no break features and adds no exit.
  const auto& cut = tape.vectors[306];
  EXPECT_TRUE(std::isnan(cut[16]));
  EXPECT_TRUE(std::isnan(cut[18]));
  for (int lag = 0; lag < 8; ++lag) EXPECT_EQ(cut[static_cast<size_t>(lag)], tape.vectors[305][static_cast<size_t>(lag)]);
  EXPECT_EQ(tape.vectors[307][1], cut[0]);
  // Across the session change the cumulative delta changes are missing until six
  // records of the new session are held.
  for (size_t i = 307; i < 312; ++i) EXPECT_TRUE(std::isnan(tape.vectors[i][37])) << "close " << i + 1;
  EXPECT_FALSE(std::isnan(tape.vectors[312][37]));
  // The cut close takes the down-side rules: the giveback from the smallest delta,
  // the edge share of the two lowest levels.
  const auto& cb = tape.closed_bars[306];
  ASSERT_NE(cb.min_delta, 0);
  const double giveback = std::clamp(static_cast<double>(cb.delta() - cb.min_delta) / std::fabs(static_cast<double>(cb.min_delta)), 0.0, 2.0);
  EXPECT_EQ(cut[34], static_cast<float>(giveback));
  const auto lv = cb.levels.levels();
  ASSERT_GE(lv.size(), 2u);
  const double low_two = static_cast<double>(lv[0].cell.sell + lv[0].cell.buy + lv[1].cell.sell + lv[1].cell.buy);
  EXPECT_EQ(cut[45], static_cast<float>(low_two / static_cast<double>(cb.volume)));
  // cvd_div_5 at every close: 1 exactly when the newest five exits sum to a sign
  // other than that of cvd_chg_5 (a change of 0 has sign 0).
  size_t checked = 0;
  for (const auto& v : tape.vectors) {
    if (std::isnan(v[37]) || std::isnan(v[4])) {
      EXPECT_TRUE(std::isnan(v[39]));
      continue;
    }
    const int sum = static_cast<int>(v[0] + v[1] + v[2] + v[3] + v[4]);
    const int chg = v[37] > 0 ? 1 : (v[37] < 0 ? -1 : 0);
    EXPECT_EQ(v[39], (sum != 0 && (sum > 0 ? 1 : -1) != chg) ? 1.0f : 0.0f);
    ++checked;
  }
  EXPECT_GT(checked, 1500u);
  const auto& c1905 = tape.closed_bars[1904];
  EXPECT_EQ(tape.close_ts[1904], 1772548337365);
  EXPECT_EQ(c1905.open, 21009.75);
  EXPECT_EQ(c1905.high, 21011.75);
  EXPECT_EQ(c1905.low, 21009.75);
  EXPECT_EQ(c1905.close, 21011.75);
  EXPECT_EQ(c1905.volume, 416);
  EXPECT_EQ(c1905.trades, 93);
  EXPECT_EQ(c1905.delta(), 54);
  expect_vector(tape.vectors[1904], AT_1905, "close 1905");
  const auto& c1912 = tape.closed_bars[1911];
  EXPECT_EQ(tape.close_ts[1911], 1772548548803);
  EXPECT_EQ(c1912.open, 21005.25);
  EXPECT_EQ(c1912.low, 21003.25);
  EXPECT_EQ(c1912.volume, 123);
  EXPECT_EQ(c1912.trades, 27);
  EXPECT_EQ(c1912.delta(), -79);
  expect_vector(tape.vectors[1911], AT_1912, "close 1912");
}

TEST(FeatureBuilder, GoldenTapeDeterministicAndTickRuleSides) {
  Tape a, b, plain(false);
  ASSERT_EQ(a.vectors.size(), b.vectors.size());
  ASSERT_EQ(plain.vectors.size(), a.vectors.size());
  for (size_t i = 0; i < a.vectors.size(); ++i) {
    ASSERT_EQ(std::memcmp(a.vectors[i].data(), b.vectors[i].data(), 82 * sizeof(float)), 0) << "close " << i + 1;
    // Without quote sides only the quote features go missing; every side of the
    // series comes from the tick rule either way.
    EXPECT_TRUE(std::isnan(plain.vectors[i][79])) << i;
    EXPECT_TRUE(std::isnan(plain.vectors[i][81])) << i;
    EXPECT_EQ(plain.closed_bars[i].delta(), a.closed_bars[i].delta()) << i;
    EXPECT_EQ(plain.closed_bars[i].cum_delta, a.closed_bars[i].cum_delta) << i;
    EXPECT_TRUE(plain.closed_bars[i].levels == a.closed_bars[i].levels) << i;
  }
  // The builder's profile summary is the station's value area and nodes of the
  // same occupied levels.
  const auto& s = a.builder.profile_summary();
  ASSERT_TRUE(s.poc);
  EXPECT_FALSE(s.valleys.empty());
  EXPECT_NE(std::find(s.valleys.begin(), s.valleys.end(), 84030), s.valleys.end());
}

TEST(TickRule, SidesFromThePricePath) {
  ff::TickRule rule;
  std::vector<int> got;
  for (double p : {100.0, 100.0, 101.0, 101.0, 100.5}) got.push_back(rule.side(p));
  EXPECT_EQ(got, (std::vector<int>{0, 0, 1, 1, -1}));
  rule.reset();
  EXPECT_EQ(rule.side(99.0), 0);  // whatever the price after a reset
  EXPECT_EQ(rule.side(98.0), -1);
  const double block[] = {5, 6, 6, 4};
  EXPECT_EQ(ff::tick_rule_sides(block), (std::vector<int>{0, 1, 1, -1}));
}

namespace {

// A small range series (R4, tick 0.25) fed in the market state's calling order.
struct Driver {
  Series series;
  ff::TickRule rule;
  ff::FeatureBuilder builder;
  explicit Driver(std::string root = "NQ", const qzv::config::InstrumentSpec* spec = nullptr)
      : series("R4", qzv::series::Kind::range, 4, 0.25, 20000, 20000, 30, true),
        builder(ff::BuilderParams{root, 0.25, 4, spec}) {}
  // Feeds one print; answers the vector when it closed a bar.
  std::optional<std::vector<float>> feed(int64_t t, double price, int64_t qty = 1, std::optional<int> qside = {},
                                         const json& market = json()) {
    return ::feed(series, rule, builder, t, price, qty, qside, market);
  }
};

// 2026-03-03 10:00 Chicago (CST).
constexpr int64_t T0 = 1772553600000;

}  // namespace

TEST(FeatureBuilder, SessionRollAndProfile) {
  ff::FeatureBuilder b(ff::BuilderParams{"NQ", 0.25, 8});
  EXPECT_TRUE(b.roll_session(T0));
  EXPECT_FALSE(b.prev_high());
  const int64_t start = b.session_start();
  EXPECT_EQ(start, qzv::sessions::session_start_ms(T0));
  EXPECT_FALSE(b.roll_session(T0 + 1000));
  b.on_print(T0, 100.0, 2, 0, std::nullopt);  // tick 400: base 144, 512 positions
  EXPECT_EQ(b.profile_base(), 400 - 256);
  EXPECT_EQ(b.profile_size(), 512u);
  b.on_print(T0 + 1, 100.0 - 300 * 0.25, 1, 0, std::nullopt);  // index -44: 512 in front
  EXPECT_EQ(b.profile_size(), 1024u);
  EXPECT_EQ(b.profile_base(), 400 - 256 - 512);
  b.on_print(T0 + 2, 103.0, 1, 0, std::nullopt);
  // Exactly 24 hours after the start: the next trading day.
  EXPECT_TRUE(b.roll_session(start + ff::DAY_MS));
  EXPECT_EQ(b.session_start(), start + ff::DAY_MS);
  EXPECT_EQ(b.prev_high(), 103.0);
  EXPECT_EQ(b.prev_low(), 25.0);
  EXPECT_EQ(b.prev_close(), 103.0);
  b.on_print(start + ff::DAY_MS, 200.0, 1, 0, std::nullopt);  // tick 800 in a fresh profile
  b.on_print(start + ff::DAY_MS + 1, 200.0 - 600 * 0.25, 1, 0, std::nullopt);  // index -344: 600 in front
  EXPECT_EQ(b.profile_size(), 1112u);

  // The 25-hour trading day of the autumn clock change: 24 hours after its start
  // the start is the same, and nothing rolls.
  ff::FeatureBuilder fall(ff::BuilderParams{"NQ", 0.25, 8});
  const int64_t nov1 = 1793548800000;  // 2026-11-01 10:00 CST
  ASSERT_TRUE(fall.roll_session(nov1));
  const int64_t long_day = fall.session_start();
  EXPECT_EQ(qzv::sessions::session_start_ms(long_day + ff::DAY_MS), long_day);
  EXPECT_FALSE(fall.roll_session(long_day + ff::DAY_MS));
  EXPECT_EQ(fall.session_start(), long_day);
}

TEST(FeatureBuilder, ValueAreaAndNodes) {
  ff::FeatureBuilder b(ff::BuilderParams{"X", 1.0, 4});
  int64_t t = T0;
  const std::pair<double, int64_t> levels[] = {{100, 10}, {101, 20}, {102, 50}, {103, 20}, {104, 10}};
  for (const auto& [p, q] : levels) b.on_print(t++, p, q, 0, std::nullopt);
  auto s = b.profile_summary();
  EXPECT_EQ(s.poc, 102);
  EXPECT_EQ(s.vah, 104);  // 30 = 30 goes up and takes 103 and 104
  EXPECT_EQ(s.val, 102);
  EXPECT_TRUE(s.peaks.empty());  // fewer than 9 levels
  EXPECT_TRUE(s.valleys.empty());

  ff::FeatureBuilder one(ff::BuilderParams{"X", 1.0, 4});
  one.on_print(T0, 50.0, 3, 0, std::nullopt);
  auto s1 = one.profile_summary();
  EXPECT_EQ(s1.poc, 50);
  EXPECT_EQ(s1.vah, 50);
  EXPECT_EQ(s1.val, 50);
}

TEST(FeatureBuilder, AccessorsAndFirstLiveClose) {
  Driver d("NQ", qzv::config::find_instrument("NQ"));
  // One bar only: 82 NaNs.
  ASSERT_FALSE(d.feed(T0, 100.0));
  auto nan_vec = d.builder.on_bar_close(d.series, T0 + 5);
  ASSERT_EQ(nan_vec.size(), 82u);
  for (float v : nan_vec) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(d.builder.bar_count(), 0u);
  EXPECT_FALSE(d.builder.exit_lag(0));
  EXPECT_EQ(d.builder.side_source_share(), 0.0);

  // Ten prints of the first bar with quote sides, then a break one tick above its
  // high: the break print counts with the closed bar.
  int64_t t = T0 + 10;
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(d.feed(t += 100, 100.0 + 0.25 * (i % 5), 2, 1));
  auto v = d.feed(t += 100, 101.25, 3, 1);  // the bar spans its full range up to 101.0
  ASSERT_TRUE(v);
  EXPECT_EQ(d.builder.bar_count(), 1u);
  EXPECT_EQ(d.builder.exit_lag(1), 1);
  EXPECT_FALSE(d.builder.exit_lag(2));
  EXPECT_EQ(d.builder.side_source_share(), 1.0);  // 11 quote-sided prints over 10 trades, at most 1
  EXPECT_TRUE(std::isnan(d.builder.median_duration_ms()));
  const auto& f = *v;
  for (int i : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 37, 38,
                39, 46, 47, 71, 72, 78, 80})
    EXPECT_TRUE(std::isnan(f[static_cast<size_t>(i)])) << i << " " << ff::FEATURE_NAMES()[static_cast<size_t>(i)];
  for (int i : {0, 8, 11, 16, 17, 18, 29, 54, 55, 56, 57, 58, 64, 65, 66, 67, 68, 69, 70})
    EXPECT_FALSE(std::isnan(f[static_cast<size_t>(i)])) << i << " " << ff::FEATURE_NAMES()[static_cast<size_t>(i)];
  EXPECT_EQ(f[16], 1.0f);  // one tick above the high
  EXPECT_EQ(f[18], 1.0f);
  EXPECT_EQ(f[81], 1.0f);
}

TEST(FeatureBuilder, VectorEdges) {
  // Exits +1, -1, +1, +1, +1 and a jump of 25 ticks.
  Driver d;
  int64_t t = T0;
  double p = 100.0;
  d.feed(t, p);
  std::vector<std::vector<float>> closes;
  auto step_to = [&](double to) {
    auto v = d.feed(t += 1000, to, 1);
    ASSERT_TRUE(v) << to;
    closes.push_back(*v);
    p = to;
  };
  step_to(101.25);  // up (bar 100..100, opened 101.25 > 100)
  step_to(100.0);   // down
  step_to(101.25);  // up
  step_to(102.5);   // up
  step_to(108.75);  // up by 25 ticks above the high of 102.5
  const auto& last = closes.back();
  EXPECT_EQ(last[8], 3.0f);   // run_len
  EXPECT_EQ(last[0], 1.0f);   // lag 1
  EXPECT_EQ(last[4], 1.0f);   // lag 5
  EXPECT_EQ(last[1], 1.0f);
  EXPECT_EQ(last[3], -1.0f);
  EXPECT_TRUE(std::isnan(last[9]));  // up_share_8 needs 8
  EXPECT_EQ(last[16], 20.0f);        // 25 ticks, clipped

  // Round levels: ES rounds to 5, 10, 25 with halves to the even multiple.
  struct Round {
    const char* root;
    double close;
    float ticks;
  };
  for (const auto& r : {Round{"ES", 4502.50, 10.0f}, Round{"ES", 4507.50, -10.0f}, Round{"NQ", 21012.5, 40.0f}}) {
    Driver e(r.root);
    e.feed(T0, r.close);
    auto v = e.feed(T0 + 1000, r.close + 5.0);
    ASSERT_TRUE(v);
    // The vector is taken with C's close, the first price.
    EXPECT_EQ((*v)[64], r.ticks) << r.root << " " << r.close;
  }

  // News, quote and book.
  struct Market {
    const char* name;
    json record;
    std::vector<std::pair<int, double>> want;  // position, value (NaN: missing)
  };
  const int64_t close_t = T0 + 1000;
  json rows3 = json::array({json::array({1.0, 5}), json::array({1.0, 3}), json::array({1.0, 2})});
  json asks3 = json::array({json::array({1.0, 1}), json::array({1.0, 1}), json::array({1.0, 2})});
  const Market markets[] = {
      {"past news", {{"news_ms", {close_t - 60000}}}, {{71, NaN}, {72, 0.0}}},
      {"news in 10 minutes", {{"news_ms", {close_t - 60000, close_t + 600000}}}, {{71, 10.0}, {72, 1.0}}},
      {"empty news", {{"news_ms", json::array()}}, {{71, NaN}, {72, NaN}}},
      {"bid 0", {{"quote", {{"bid", 0}, {"ask", 100.25}, {"bidSize", 5}, {"askSize", 5}}}}, {{73, NaN}, {74, NaN}, {75, NaN}}},
      {"two-sided quote", {{"quote", {{"bid", 100.0}, {"ask", 100.5}, {"bidSize", 30}, {"askSize", 10}}}},
       {{73, 2.0}, {74, 0.5}, {75, 0.25}}},  // micro 100.375 against the mid 100.25
      {"three rows a side", {{"depth", {{"bids", rows3}, {"asks", asks3}}}}, {{76, 6.0 / 14}, {77, 6.0 / 14}}},
      {"bad row", {{"depth", {{"bids", json::array({json::array({1.0, "x"})})}, {"asks", asks3}}}}, {{76, NaN}, {77, NaN}}},
      {"book change", {{"depth", {{"bids", rows3}, {"asks", asks3}}}, {"book_prev", 0.25}}, {{78, 6.0 / 14 - 0.25}}},
  };
  for (const auto& m : markets) {
    Driver e;
    e.feed(T0, 100.0);
    auto v = e.feed(close_t, 101.25, 1, std::nullopt, m.record);
    ASSERT_TRUE(v);
    for (const auto& [pos, want] : m.want) {
      const float got = (*v)[static_cast<size_t>(pos)];
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << m.name << " " << pos;
      else
        EXPECT_NEAR(got, want, 1e-6) << m.name << " " << pos;
    }
  }

  // A close 690 minutes after the session start: tod_sin 0, tod_cos -1.
  Driver tod;
  const int64_t s0 = qzv::sessions::session_start_ms(T0);
  tod.feed(s0 + 690 * 60000 - 1000, 100.0);
  auto v = tod.feed(s0 + 690 * 60000, 101.25);
  ASSERT_TRUE(v);
  EXPECT_NEAR((*v)[65], 0.0, 1e-7);
  EXPECT_EQ((*v)[66], -1.0f);
}

TEST(FeatureBuilder, MedianDurationNeedsFifty) {
  Driver d;
  int64_t t = T0;
  double p = 100.0;
  d.feed(t, p);
  for (int i = 0; i < 50; ++i) {
    p = i % 2 ? p - 1.25 : p + 1.25;
    ASSERT_TRUE(d.feed(t += 1000, p));
    if (i == 48) EXPECT_TRUE(std::isnan(d.builder.median_duration_ms())) << "49 durations";
  }
  EXPECT_EQ(d.builder.median_duration_ms(), 1000.0);
  EXPECT_FALSE(d.builder.exit_lag(51));
  EXPECT_EQ(d.builder.exit_lag(3), -1);  // the exits alternate, the newest down
  EXPECT_EQ(ff::median({3, 1, 2, 4}), 2.5);
  std::vector<double> many;
  for (int i = 0; i < 8000; ++i) many.push_back((i * 7919) % 8000);
  EXPECT_EQ(ff::median(many), 3999.5);
}
