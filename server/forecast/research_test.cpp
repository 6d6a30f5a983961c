/*
 * Compares true range, forecast statistics, price levels and sessions with fixed numbers. window()
 * reads the fixture afresh for its caller, so the tests share no bars and can run in any order.
 * Short literal columns cover rules that can be worked out by hand, while the 80-bar window pins
 * results that depend on a whole series. Data flows as it does for a caller: bars go into reach
 * and bias, the reach result goes on to target_odds, and scenarios combines reach, bias and
 * levels.
 */
#include "forecast/research.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace rs = qzv::research;
using rs::true_range;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The 80-bar window of the fixture file, optionally only its first `n` bars.
rs::Bars window(size_t n = 80) {
  std::istringstream in(qzv::testing::read_file(std::string(QZV_FCAST_FIXTURES) + "/research_bars80.csv"));
  std::string line;
  // Drops the first line, the column header, before rows are counted.
  std::getline(in, line);
  rs::Bars b;
  while (std::getline(in, line) && b.size() < n) {
    double ts, o, h, l, c, v;
    // A row without six numbers is skipped and does not count towards n, since size() counts the
    // closes stored so far.
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &ts, &o, &h, &l, &c, &v) != 6) continue;
    // Read as a double like the other columns; epoch seconds lie far below 2^53, so the cast back
    // loses nothing.
    b.ts.push_back(static_cast<int64_t>(ts));
    b.open.push_back(o);
    b.high.push_back(h);
    b.low.push_back(l);
    b.close.push_back(c);
    b.volume.push_back(v);
  }
  return b;
}

double num(const qzv::json& j, const char* key) { return j.at(key).get<double>(); }

}  // namespace

TEST(TrueRange, FirstBarIsItsRangeAndGapsWidenLaterBars) {
  auto tr = true_range({10, 12, 11}, {8, 11, 9}, {9, 11.5, 10});
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_DOUBLE_EQ(tr[0], 2);
  EXPECT_DOUBLE_EQ(tr[1], 3);  // |12 - 9|
  EXPECT_DOUBLE_EQ(tr[2], 2.5);  // |9 - 11.5|
  auto one = true_range({10}, {8}, {9});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0], 2);

  auto b = window();
  auto golden = true_range(b.high, b.low, b.close);
  const double want[] = {0.55, 0.8473, 0.95, 0.85};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(golden[i], want[i], 1e-6) << i;
}

TEST(TrueRange, MissingCloseSpoilsOnlyTheNextBar) {
  std::vector<double> h{10, 12, 11}, l{8, 11, 9}, c{9, NaN, 10};
  auto tr = true_range(h, l, c);
  EXPECT_DOUBLE_EQ(tr[0], 2);
  EXPECT_DOUBLE_EQ(tr[1], 3);  // its own close does not matter
  EXPECT_TRUE(std::isnan(tr[2]));
  EXPECT_TRUE(std::isnan(c[1]));  // inputs unchanged
  // Bar 0 has no usable range, yet its close of 9 is present, so bar 1 still gets max(12 - 11, |12
  // - 9|, |11 - 9|) = 3.
  auto bad_high = true_range({NaN, 12}, {8, 11}, {9, 11.5});
  EXPECT_TRUE(std::isnan(bad_high[0]));
  EXPECT_DOUBLE_EQ(bad_high[1], 3);
}

TEST(Research, ReachAndTargetOdds) {
  auto b = window();
  auto r = rs::reach(b);
  EXPECT_EQ(r.at("method"), "atr");
  // A start bar needs the 15 bars of the horizon after it, so 80 bars give 80 - 15 = 65 samples.
  EXPECT_EQ(r.at("samples"), 65);
  EXPECT_NEAR(num(r, "scale"), 0.820367, 1e-6);
  EXPECT_NEAR(num(r, "upP75"), 4.324227, 1e-6);
  EXPECT_NEAR(num(r, "downP75"), 2.872543, 1e-6);
  EXPECT_NEAR(num(r, "upMedian"), 2.361815, 1e-6);
  EXPECT_NEAR(num(r, "downMedian"), 1.245804, 1e-6);
  // Shares come back rounded to three places: 49 of 65 is 0.75385 and passes the 1e-9 tolerance as
  // 0.754. Changing that rounding breaks these checks.
  EXPECT_NEAR(num(r, "upHeld"), 0.754, 1e-9);
  EXPECT_NEAR(num(r, "downHeld"), 0.754, 1e-9);
  EXPECT_NEAR(num(r, "bothHeld"), 0.508, 1e-9);

  // The shorter window falls back to the "raw" method, with 30 - 15 = 15 samples. At 15 bars no
  // start has a full horizon after it, so the result is empty.
  auto raw = rs::reach(window(30));
  EXPECT_EQ(raw.at("method"), "raw");
  EXPECT_EQ(raw.at("samples"), 15);
  EXPECT_NEAR(num(raw, "upP75"), 1.4421, 1e-6);
  EXPECT_NEAR(num(raw, "downP75"), 3.56425, 1e-6);
  EXPECT_NEAR(num(raw, "upMedian"), 0.5782, 1e-6);
  EXPECT_NEAR(num(raw, "downMedian"), 3.0684, 1e-6);
  EXPECT_TRUE(rs::reach(window(15)).empty());

  auto odds = rs::target_odds(b, r, 1.0, 1.0);
  // The four outcomes split the same 65 samples: 36 long and 29 short give 0.554 and 0.446,
  // leaving nothing for neither or sameBar.
  EXPECT_NEAR(num(odds, "longFirst"), 0.554, 1e-9);
  EXPECT_NEAR(num(odds, "shortFirst"), 0.446, 1e-9);
  EXPECT_EQ(num(odds, "neither"), 0.0);
  EXPECT_EQ(num(odds, "sameBar"), 0.0);
  EXPECT_EQ(odds.at("samples"), 65);
  // A valid reach result does not help when the bars themselves are fewer than the horizon.
  EXPECT_TRUE(rs::target_odds(window(10), r, 1.0, 1.0).empty());
}

TEST(Research, BiasFibPivotsAndSteps) {
  auto b = window();
  auto bias = rs::bias(b);
  // One net vote is not enough to name a side, so a score of 1 still reads neutral.
  EXPECT_EQ(bias.at("score"), 1);
  EXPECT_EQ(bias.at("bias"), "neutral");
  EXPECT_EQ(bias.at("emaStack"), "flat");
  EXPECT_NEAR(num(bias, "rangePos"), 0.693, 1e-9);
  EXPECT_NEAR(num(bias, "upShare"), 0.567, 1e-9);
  EXPECT_NEAR(num(bias, "rangeHigh"), 106.05, 1e-9);
  EXPECT_NEAR(num(bias, "rangeLow"), 98.61, 1e-9);

  // Here prices fall as the ratio rises, because the levels are measured down from the high: about
  // 106.046 - 0.236 * 7.4335 = 104.292.
  auto fib = rs::fib_levels(b.high, b.low);
  const std::pair<const char*, double> want[] = {{"fib 0.236", 104.291794}, {"fib 0.382", 103.206503},
                                                 {"fib 0.5", 102.32935},    {"fib 0.618", 101.452197},
                                                 {"fib 0.786", 100.203369}};
  ASSERT_EQ(fib.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(fib[i].first, want[i].first);
    EXPECT_NEAR(fib[i].second, want[i].second, 1e-6) << want[i].first;
  }
  // A low after the high measures upward from the low.
  auto rising = rs::fib_levels({10, 9, 8}, {9, 7, 5});
  EXPECT_NEAR(rising[2].second, 7.5, 1e-12);  // high 10 at bar 0, low 5 at bar 2: 5 + 0.5 * 5
  // A flat window has no range to divide, so the list is empty instead of holding five equal
  // prices.
  EXPECT_TRUE(rs::fib_levels({5, 5}, {5, 5}).empty());

  // PP is (105 + 95 + 102) / 3 = 100.667. R1 is 2 * PP - 95 and S1 is 2 * PP - 105; R2 and S2 lie
  // the full range of 10 from PP. The order of the list is checked too.
  auto pp = rs::pivot_points(105, 95, 102);
  const std::pair<const char*, double> pivots[] = {{"PP", 100.0 + 2.0 / 3}, {"R1", 106.0 + 1.0 / 3},
                                                   {"S1", 96.0 + 1.0 / 3},  {"R2", 110.0 + 2.0 / 3},
                                                   {"S2", 90.0 + 2.0 / 3},  {"R3", 116.0 + 1.0 / 3},
                                                   {"S3", 86.0 + 1.0 / 3}};
  ASSERT_EQ(pp.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(pp[i].first, pivots[i].first);
    EXPECT_NEAR(pp[i].second, pivots[i].second, 1e-9);
  }

  struct Step {
    double price, atr, step;
  };
  // Zero price and zero range still yield a positive step of 1e-9, so dividing by the step stays
  // finite.
  for (const auto& s : {Step{5000, 2.5, 100}, Step{100, 0.3, 2.5}, Step{21850, 12, 500}, Step{0, 0, 1e-9}})
    EXPECT_EQ(rs::nice_step(s.price, s.atr), s.step) << s.price << " " << s.atr;
  // The bounds are 15% either side of 101. Multiples of 2.5 inside them run from 87.5 to 115,
  // which makes 27.5 / 2.5 + 1 = 12.
  auto rounds = rs::round_number_levels(101, 0.3);  // step 2.5 from 85.85 up to 116.15
  ASSERT_FALSE(rounds.empty());
  EXPECT_EQ(rounds.front(), 87.5);
  EXPECT_EQ(rounds.back(), 115.0);
  EXPECT_EQ(rounds.size(), 12u);
}

TEST(Research, MergeLevels) {
  // An age of 1000000000 is the Level default and stands for a level that was not touched.
  auto level = [](double price, const char* kind, int64_t touches, int64_t age, double strength) {
    rs::Level l;
    l.price = price;
    l.kinds = {kind};
    l.touches = touches;
    l.last_touch_age = age;
    l.strength = strength;
    return l;
  };
  // The input is deliberately out of price order; the result is expected in ascending price.
  auto merged = rs::merge_levels({level(100.15, "swing", 1, 3, 2.0), level(101.0, "fib:fib 0.5", 0, 1000000000, 2.5),
                                  level(100.0, "swing", 2, 5, 4.0), level(100.1, "round", 0, 1000000000, 1.5)},
                                 0.2);
  ASSERT_EQ(merged.size(), 2u);
  // Prices are weighted by touches, with an untouched level weighing one: (2 * 100.0 + 100.1 +
  // 100.15) / 4 = 100.0625. The merged count of 4 follows from the same weights, 2 + 1 + 1.
  EXPECT_NEAR(merged[0].price, 100.0625, 1e-12);
  EXPECT_EQ(merged[0].kinds, (std::set<std::string>{"round", "swing"}));
  EXPECT_EQ(merged[0].touches, 4);
  // The most recent touch wins, so the smallest age is kept.
  EXPECT_EQ(merged[0].last_touch_age, 3);
  // Merged strength exceeds the strongest member's 4 but stays well under the plain sum of 7.5.
  EXPECT_NEAR(merged[0].strength, 4.75, 1e-12);
  EXPECT_EQ(merged[1].price, 101.0);
  EXPECT_EQ(merged[1].kinds, (std::set<std::string>{"fib:fib 0.5"}));
  EXPECT_EQ(merged[1].strength, 2.5);
  // The family is the part before the colon; a kind without a colon is its own family.
  EXPECT_EQ(rs::families({"fib:fib 0.5", "pivot:PP", "swing"}), (std::set<std::string>{"fib", "pivot", "swing"}));
}

TEST(Research, EdgeCases) {
  // ewm carries a value over a NaN, and a NaN start stays NaN.
  auto e = rs::ewm({1.0, NaN, 3.0}, 0.5);
  EXPECT_EQ(e[1], 1.0);
  // The carried 1.0 is the previous average: 0.5 * 3 + 0.5 * 1 = 2.
  EXPECT_EQ(e[2], 2.0);
  for (double v : rs::ewm({NaN, 1.0, 2.0}, 0.5)) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(rs::ewm({}, 0.5).empty());

  EXPECT_TRUE(rs::detect_levels(window(29)).empty());
  auto levels = rs::detect_levels(window());
  ASSERT_FALSE(levels.empty());
  // Strongest first, with ties allowed.
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i - 1].strength, levels[i].strength);
  const double last = window().close.back();
  for (const auto& l : levels) {
    EXPECT_GE(l.price, 0.8 * last);
    EXPECT_LE(l.price, 1.2 * last);
  }

  EXPECT_EQ(rs::on_tick(100.06, 0.25), 100.0);
  EXPECT_EQ(rs::on_tick(100.06), 100.06);
  // Exact equality means the result must be the nearest double to 1.2346, with no residue from
  // multiplying by the tick.
  EXPECT_EQ(rs::on_tick(1.23456, 0.0001), 1.2346);
  EXPECT_EQ(rs::decimals(0.25), 2);
  EXPECT_EQ(rs::decimals(1.0), 0);

  // The position is 3 * 0.75 = 2.25, a quarter of the way from 3 to 4.
  EXPECT_EQ(rs::percentile({1, 2, 3, 4}, 75), 3.25);
  EXPECT_TRUE(std::isnan(rs::percentile({}, 50)));

  // A swing needs two bars on both sides, so the equal high at index 6 and the equal low at index
  // 0 do not count.
  auto sw = rs::swing_points({1, 2, 3, 2, 1, 2, 3}, {1, 2, 3, 2, 1, 2, 3}, 2, 2);
  EXPECT_EQ(sw.highs, (std::vector<size_t>{2}));
  EXPECT_EQ(sw.lows, (std::vector<size_t>{4}));
  // Points are taken in price order, not input order. Measured from the first member, 10.28 would
  // be 0.28 away and split off; measured from the running mean it joins.
  auto cl = rs::cluster({{0, 10.0}, {1, 10.28}, {2, 12.0}, {3, 10.1}}, 0.25);
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].points.size(), 3u);  // 10.0, 10.1, then 10.28 within 0.25 of the mean 10.05
  EXPECT_NEAR(cl[0].mean, (10.0 + 10.1 + 10.28) / 3, 1e-12);

  auto poc = rs::poc_price(window());
  ASSERT_TRUE(poc);
  EXPECT_GT(*poc, 98.0);
  rs::Bars quiet = window(5);
  // Without volume there is no price to prefer, so the result is empty.
  quiet.volume.assign(5, 0.0);
  EXPECT_FALSE(rs::poc_price(quiet));
}

TEST(Research, SessionsAndAnchors) {
  // 2026-03-02 (Monday) 09:00 Chicago: the window starts in the middle of a session.
  auto mid = window();
  EXPECT_TRUE(rs::session_anchors(mid).empty());
  EXPECT_FALSE(rs::prev_session_rows(mid));
  auto off = rs::exchange_offsets(mid.ts);
  ASSERT_EQ(off.size(), 80u);
  // Six hours behind UTC, since daylight saving time has not begun on this date.
  EXPECT_EQ(off[0], -21600);

  // Bars every 10 minutes from Sunday 2026-03-01 17:00 Chicago (23:00 UTC) to
  // Tuesday 12:00: the Monday session starts seen, so it anchors Tuesday's bars.
  rs::Bars b;
  const int64_t start = 1772406000;  // 2026-03-01 23:00 UTC
  // These 43 hours cross one 17:00 session start in Chicago but two UTC midnights, hence two
  // sessions below and three UTC days at the end.
  for (int64_t t = start; t <= start + 43 * 3600; t += 600) {
    const double p = 100.0 + static_cast<double>((t - start) / 600 % 7);
    b.ts.push_back(t);
    b.open.push_back(p);
    b.high.push_back(p + 1);
    b.low.push_back(p - 1);
    b.close.push_back(p);
    b.volume.push_back(10);
  }
  auto s = rs::sessions_of(b.ts);
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_TRUE(s.start_seen[0]);
  auto a = rs::session_anchors(b);
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[0].first, "prev day H");
  // Prices cycle through 100 to 106 every seven bars, so the full session reaches 106 + 1 and 100
  // - 1.
  EXPECT_EQ(a[0].second, 107.0);
  EXPECT_EQ(a[1].first, "prev day L");
  EXPECT_EQ(a[1].second, 99.0);
  EXPECT_EQ(a[2].first, "prev day C");
  // The same window starting an hour into the Monday session has no previous-day anchors.
  rs::Bars late = b;
  // Six ten-minute bars make the hour. The columns must be cut equally to stay aligned; ts is
  // trimmed separately because its element type differs.
  for (auto* col : {&late.open, &late.high, &late.low, &late.close, &late.volume}) col->erase(col->begin(), col->begin() + 6);
  late.ts.erase(late.ts.begin(), late.ts.begin() + 6);
  // Other anchors may remain; just names beginning with "prev day" are ruled out.
  for (const auto& [name, p] : rs::session_anchors(late)) EXPECT_NE(name.rfind("prev day", 0), 0u) << name;

  // Days in UTC for crypto.
  EXPECT_EQ(rs::sessions_of(b.ts, true).keys.size(), 3u);
}

TEST(Research, Scenarios) {
  auto b = window();
  auto r = rs::reach(b);
  std::vector<rs::Level> levels(2);
  levels[0].price = 104.0;
  levels[1].price = 150.0;
  const double last = b.close.back();
  auto sc = rs::scenarios(last, r, levels, rs::bias(b), 0.25);
  EXPECT_EQ(sc.at("long").at("target"), 104.0);
  EXPECT_EQ(sc.at("long").at("atLevel"), true);
  // The reach itself is rounded to the tick: 4.324 becomes 4.25.
  EXPECT_EQ(sc.at("long").at("reach"), rs::on_tick(num(r, "upP75"), 0.25));
  EXPECT_EQ(sc.at("short").at("atLevel"), false);
  // Neither level lies below the last close, so the short target falls back to the close less the
  // rounded reach, then is rounded again.
  EXPECT_EQ(sc.at("short").at("target"), rs::on_tick(last - rs::on_tick(num(r, "downP75"), 0.25), 0.25));
  EXPECT_EQ(sc.at("bias"), "neutral");
  // Going up from 102, the level at 104 lies beyond the target of 103, so the target is not
  // stretched to it. Going down from 120 to 90, 104 lies on the way and is taken.
  EXPECT_EQ(rs::snap(103.0, levels, 102.0, true), std::nullopt);
  EXPECT_EQ(rs::snap(90.0, levels, 120.0, false), 104.0);
}
