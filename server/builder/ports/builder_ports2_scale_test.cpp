// The heatmap pulse and the fast candle scale.
#include <gtest/gtest.h>

#include <cmath>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports2.hpp"

namespace qzv::builder_ports2 {
namespace {

using builder::BarRow;

// 07:00 in Chicago, in epoch milliseconds; the candle tests count their sessions from here.
constexpr int64_t T0 = 1767618000000;

// A 14-value column list in which pulse_value reads positions 0, 3, 4 and 11 to 13. pxvol is vol *
// price, so all size sits at one price; price 0 with no volume makes a column without a print.
json column(int64_t ts, double price, double vol = 10, double vbuy = 6, double vsell = 4) {
  json c = json::array({ts, 0.0, 0.0, vbuy, vsell, 0, 0, 0, 0, json::array(), json::array(), vol * price, price, vol});
  return c;
}

json pulse_cols(const std::vector<double>& prices, int64_t step = 10000) {
  json cols = json::array();
  for (size_t k = 0; k < prices.size(); ++k) cols.push_back(column(T0 + static_cast<int64_t>(k) * step, prices[k]));
  return cols;
}

// Thirteen prices at 10 s steps reach from 0 to 120 s, exactly two spans of 60 s, so each
// deviation in the last window has a full window behind it.
const std::vector<double> PULSE_PRICES = {100.00, 100.25, 100.50, 100.25, 100.75, 101.00, 100.75,
                                          100.50, 100.25, 100.00, 99.75,  100.00, 100.25};

// The last window holds the seven prices from 100.75 to 100.25, with a sum of 701.5 and a mean of
// 100.2143, so dev is 1/28. The largest deviation is at 110 - 10 = 100 s: 99.75 against 703 / 7,
// which is 19/28 in size.
TEST(Pulse, Golden) {
  const json cols = pulse_cols(PULSE_PRICES);
  json r = pulse_value(cols, 60, 70);
  EXPECT_NEAR(r["value"].get<double>(), 100.0 / 19.0, 1e-9);
  EXPECT_NEAR(r["dev"].get<double>(), 1.0 / 28.0, 1e-9);
  EXPECT_EQ(r["hot"], false);
  EXPECT_EQ(r["coverMs"], 60000);
  EXPECT_EQ(r["span"], 60000);
  EXPECT_EQ(r["lastPrintTs"], T0 + 120000);
  EXPECT_EQ(r["reason"], "ok");
  // The value of about 5.26 is below 70 but above 5, so the lower threshold turns it hot.
  EXPECT_EQ(pulse_value(cols, 60, 5)["hot"], true);
  // The payload form reads its cols.
  EXPECT_EQ(pulse_value(json{{"cols", cols}, {"colMs", 10000}}, 60, 70), r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"value", "hot", "dev", "coverMs", "span", "lastPrintTs", "reason"}));
}

TEST(Pulse, TypedHeatmapHistory) {
  // The grid's own columns give the same pulse as their 14-value lists.
  builder::DomPayload dom;
  for (size_t k = 0; k < PULSE_PRICES.size(); ++k) {
    domhistory::DomColumn c;
    c.ts = T0 + static_cast<int64_t>(k) * 10000;
    c.vbuy = 6, c.vsell = 4, c.vol = 10;
    c.last = PULSE_PRICES[k];
    c.pxvol = 10 * PULSE_PRICES[k];
    // The pulse does not read the books; they are filled so that the column is complete.
    c.bids = c.asks = std::make_shared<const domhistory::FlatBook>();
    dom.cols.push_back(c);
  }
  EXPECT_EQ(pulse_value(dom, 60, 70), pulse_value(pulse_cols(PULSE_PRICES), 60, 70));
  // Fewer fields than the pulse reads must refuse the payload although the typed values are still
  // there.
  dom.fields = 11;
  EXPECT_EQ(pulse_value(dom, 60, 70)["reason"], "old_server");
  EXPECT_EQ(pulse_value(builder::DomPayload{}, 60, 70)["reason"], "empty");
}

TEST(Pulse, Reasons) {
  // None of these gives a non-empty column list: an empty list, null, an object without "cols",
  // and "cols" that is not a list.
  for (const json& in : {json::array(), json(nullptr), json{{"colMs", 500}}, json{{"cols", "x"}}}) {
    json r = pulse_value(in, 60);
    EXPECT_EQ(r["reason"], "empty") << in.dump();
    EXPECT_TRUE(r["value"].is_null());
  }
  json old = pulse_cols(PULSE_PRICES);
  // Just one column in the middle is short, and the whole input is refused.
  old[4] = json::array({T0 + 40000, 0, 0, 6, 4, 0, 0, 0, 0, json::array(), json::array()});
  EXPECT_EQ(pulse_value(old, 60)["reason"], "old_server");
  json quiet = json::array();
  for (int k = 0; k < 13; ++k) quiet.push_back(column(T0 + k * 10000, 0.0, 0, 0, 0));
  EXPECT_EQ(pulse_value(quiet, 60)["reason"], "no_trades");
  json stale = pulse_cols(PULSE_PRICES);
  // The last print is then at 80 s, 40 s before the youngest column and so more than half of the
  // 60 s span.
  for (int k = 9; k < 13; ++k) stale[k] = column(T0 + k * 10000, 0.0, 0, 0, 0);
  json rs = pulse_value(stale, 60);
  EXPECT_EQ(rs["reason"], "stale");
  EXPECT_EQ(rs["lastPrintTs"], T0 + 80000);
  json filling = json::array();
  // 26 columns reach over 250 s of the 300 s span, about 0.83, which is still too little.
  for (int k = 0; k <= 25; ++k) filling.push_back(column(T0 + k * 10000, 100.0 + 0.25 * (k % 3)));
  json rf = pulse_value(filling, 300);
  EXPECT_EQ(rf["reason"], "filling");
  EXPECT_EQ(rf["coverMs"], 250000);
  EXPECT_TRUE(rf["value"].is_null());
  // Equal prices make every deviation 0; the answer has to be 0 with reason "ok", not a division
  // by zero.
  json flat = pulse_cols(std::vector<double>(13, 100.0));
  json r0 = pulse_value(flat, 60);
  EXPECT_EQ(r0["reason"], "ok");
  EXPECT_EQ(r0["value"].get<double>(), 0.0);
  // The span has a floor of one second, also for a negative setting.
  EXPECT_EQ(pulse_value(flat, 0)["span"], 1000);
  EXPECT_EQ(pulse_value(flat, -5)["span"], 1000);
}

TEST(Pulse, VolumeFromSidesWhenNoPricedVolume) {
  // The youngest column has sides but no priced volume: its size counts, its price does not.
  json cols = pulse_cols(PULSE_PRICES);
  json plain = pulse_value(cols, 60);
  // The total goes to 0 and the sides add up to 10, so the window's volume stays at 70 while its
  // priced volume loses this column's share. The last price of 100.25 is left in place.
  cols[12][13] = 0;
  cols[12][11] = 0.0;
  cols[12][3] = 10;
  cols[12][4] = 0;
  json r = pulse_value(cols, 60);
  // The window's mean price is now 600.25 / 7 over a volume of 70: the deviation grows.
  EXPECT_NEAR(r["dev"].get<double>(), 100.25 - (701.5 - 100.25) * 10 / 70, 1e-9);
  EXPECT_NE(r["dev"], plain["dev"]);
}

// ---------------------------------------------------------------------------
// Fast candles

TEST(FastCandle, BuildingBlocks) {
  const FcWindow a = _fc_window("02:00-08:30", 0), b = _fc_window("08:30-14:30", 1);
  // 72 bars for the second window give a warm-up of 18 and 80 % of the remaining 54, rounded to
  // 43. On one-minute bars a quarter of the window is over 30, so the warm-up is capped there.
  EXPECT_EQ(_fc_need_bars(a, 300), (std::pair<int, int>{19, 47}));
  EXPECT_EQ(_fc_need_bars(b, 300), (std::pair<int, int>{18, 43}));
  EXPECT_EQ(_fc_need_bars(a, 60), (std::pair<int, int>{30, 288}));
  EXPECT_EQ(_fc_need_bars(b, 60), (std::pair<int, int>{30, 264}));
  // Without a bar duration both numbers are the fixed 30.
  EXPECT_EQ(_fc_need_bars(a, 0), (std::pair<int, int>{30, 30}));
  for (const auto& [tf, secs] : std::vector<std::pair<json, int64_t>>{
           {"5m", 300}, {" 1 m", 60}, {"30s", 30}, {"2H", 7200}, {"R8", 0}, {"v500", 0}, {"", 0}, {"0m", 0},
           {"123456m", 0}, {"5x", 0}, {nullptr, 0}})
    EXPECT_EQ(_fc_tf_seconds(tf), secs) << tf.dump();
  // Spaces around both times are allowed. The window runs over midnight, so its length is 420 +
  // 120 minutes.
  const FcWindow w = _fc_window(" 17:00 - 02:00 ", 0);
  EXPECT_EQ(w.from, 1020);
  EXPECT_EQ(w.to, 120);
  EXPECT_EQ(w.mins, 540);
  EXPECT_TRUE(w.wrap);
  // 24:00 is valid as an end and does not count as a wrap, since 1440 is above the start.
  const FcWindow late = _fc_window("20:00-24:00", 1);
  EXPECT_EQ(late.to, 1440);
  EXPECT_FALSE(late.wrap);
  // Each text fails in its own way: no colons, no dash, a start of 1440, equal ends, a single
  // minute digit, and no time at all. All fall back to the default of slot 1, 510 to 870.
  for (const char* bad : {"8-9", "08:30", "24:00-01:00", "10:00-10:00", "08:3-09:00", "x"}) {
    const FcWindow d = _fc_window(bad, 1);
    EXPECT_EQ(d.from, 510) << bad;
    EXPECT_EQ(d.to, 870) << bad;
  }
}

TEST(FastCandle, EmptyAndOptions) {
  std::vector<RowPtr> none;
  // The pool need is 100 / pct rounded up: 10, 34 and 2.
  for (const auto& [pct, need] : std::vector<std::pair<int, int>>{{10, 10}, {3, 34}, {50, 2}}) {
    json r = fast_marks(&none, pct, 7, "vps", nullptr);
    EXPECT_EQ(r["state"], "empty");
    EXPECT_EQ(r["need"], 7);
    EXPECT_EQ(r["poolNeed"], need);
    EXPECT_EQ(r["marks"], json::array());
    EXPECT_TRUE(r["fast"].is_null());
  }
  // A pct that is not a number takes the default of 10, 99 days are cut to 40, and an unknown
  // metric means vps.
  json r = fast_marks(nullptr, "x", 99, "other", nullptr);
  EXPECT_EQ(r["pct"], 10);
  EXPECT_EQ(r["days"], 40);
  EXPECT_EQ(r["metric"], "vps");
  EXPECT_EQ(fast_marks(nullptr, 10, 2.5, "tps", nullptr)["days"], 3);
  // The zone is looked up after the check for no rows, so a row is needed to reach the exception.
  std::vector<RowPtr> one{std::make_shared<BarRow>()};
  EXPECT_THROW(fast_marks(&one, 10, 5, "vps", json{{"tz", "Nowhere/Else"}}), std::invalid_argument);
  std::vector<RowPtr> holey{nullptr};
  EXPECT_EQ(fast_marks(&holey, 10, 5, "vps", nullptr)["state"], "bad_row");
}

// 08:30 CT on 2026-01-05 and the days after.
constexpr int64_t DAY1 = T0 + 90 * 60000;
constexpr int64_t DAY = 86400000;
constexpr int64_t M5 = 300000;

// The volume is derived from the rate and the span, so fast_marks finds exactly the given rate
// under vps. A span of 0 gives an end equal to the start, and therefore no rate.
RowPtr row(int64_t ts, double rate, int64_t span = M5, double nt = 10) {
  auto r = std::make_shared<BarRow>();
  r->ts = ts;
  r->ets = ts + span;
  r->v = rate * static_cast<double>(span) / 1000.0;
  r->nt = nt;
  return r;
}

// Day k (0-based) of 08:30-08:55 rows with the given rates.
void add_day(std::vector<RowPtr>& rows, int k, const std::vector<double>& rates) {
  for (size_t i = 0; i < rates.size(); ++i) rows.push_back(row(DAY1 + k * DAY + static_cast<int64_t>(i) * M5, rates[i]));
}

// The second window lies in the evening, away from the rows of add_day, so they all land in window
// A.
const json HAND_ENV{{"tf", "5m"}, {"s1", "08:30-09:00"}, {"s2", "20:00-20:30"}, {"tz", "America/Chicago"}};

// full_days can be at most 4, the number of rate lists below.
std::vector<RowPtr> hand_rows(int full_days) {
  // Window A has 6 bars: warm-up 4, need 2, so each day gives two relative rates.
  std::vector<RowPtr> rows;
  const std::vector<std::vector<double>> days = {
      {1, 2, 3, 4, 5, 6},  // rel 5 / 2.5 = 2, 6 / 3 = 2
      {2, 2, 2, 2, 3, 4},  // 1.5, 2
      {1, 1, 1, 1, 1, 3},  // 1, 3
      {2, 2, 2, 2, 4, 5},  // 2, 2.5
  };
  for (int k = 0; k < full_days; ++k) add_day(rows, k, days[static_cast<size_t>(k)]);
  return rows;
}

TEST(FastCandle, HandWorkedFourDays) {
  const auto rows = hand_rows(4);
  // At pct 50 the threshold is the pool's median. Day 4 has relative rates 2 and 2.5; the first
  // equals the threshold and is not marked, so the last row is the single mark.
  json r = fast_marks(&rows, 50, 3, "vps", HAND_ENV);
  // Day 4's pool is the six relative rates of days 1-3: 1, 1.5, 2, 2, 2, 3; its median 2.
  EXPECT_EQ(r["marks"], json::array({DAY1 + 3 * DAY + 5 * M5}));
  EXPECT_EQ(r["state"], "ok");
  EXPECT_EQ(r["fast"], true);
  EXPECT_EQ(r["rel"].get<double>(), 2.5);
  EXPECT_EQ(r["thr"].get<double>(), 2.0);
  // Five of the six pooled values are at or below 2.5.
  EXPECT_NEAR(r["percentile"].get<double>(), 500.0 / 6.0, 1e-9);
  EXPECT_EQ(r["session"], "A");
  EXPECT_EQ(r["lastTs"], DAY1 + 3 * DAY + 5 * M5);
  EXPECT_EQ(r["have"], 3);
  EXPECT_EQ(r["need"], 3);
  EXPECT_EQ(r["pool"], 6);
  EXPECT_EQ(r["poolNeed"], 2);
  EXPECT_EQ(r["warm"], 4);
  // At pct 10 the pool of six is too small (10 needed): no scale.
  json small = fast_marks(&rows, 10, 3, "vps", HAND_ENV);
  EXPECT_EQ(small["state"], "noScale");
  EXPECT_EQ(small["marks"], json::array());
}

TEST(FastCandle, States) {
  // Two filled earlier sessions: no scale yet.
  const auto three = hand_rows(3);
  // The last row belongs to day 3, which can look back on days 1 and 2 alone. Its relative rate is
  // still reported.
  json r3 = fast_marks(&three, 50, 3, "vps", HAND_ENV);
  EXPECT_EQ(r3["state"], "noScale");
  EXPECT_EQ(r3["have"], 2);
  EXPECT_TRUE(r3["thr"].is_null());
  EXPECT_EQ(r3["rel"].get<double>(), 3.0);
  // The first rows of a session have no base: warm.
  auto warm = three;
  // Three rows are below the warm-up of 4, so even the last one has no base.
  add_day(warm, 3, {2, 2, 2});
  EXPECT_EQ(fast_marks(&warm, 50, 3, "vps", HAND_ENV)["state"], "warm");
  // No duration: noRate; in tps a row without counted trades: noRate.
  auto flat = hand_rows(4);
  flat.back() = row(flat.back()->ts, 5, 0);
  EXPECT_EQ(fast_marks(&flat, 50, 3, "vps", HAND_ENV)["state"], "noRate");
  auto blind = hand_rows(4);
  // Volume with no trades makes the row blind, which takes away its rate under tps.
  blind.back() = row(blind.back()->ts, 5, M5, 0);
  EXPECT_EQ(fast_marks(&blind, 50, 3, "tps", HAND_ENV)["state"], "noRate");
  // Outside both windows: not fast, earlier marks stay.
  auto outside = hand_rows(4);
  // 10:00 is after window A and before window B. The single earlier mark on day 4 must survive.
  outside.push_back(row(DAY1 + 3 * DAY + 90 * 60000, 9));
  json ro = fast_marks(&outside, 50, 3, "vps", HAND_ENV);
  EXPECT_EQ(ro["state"], "outside");
  EXPECT_EQ(ro["fast"], false);
  EXPECT_EQ(ro["marks"].size(), 1u);
}

TEST(FastCandle, OvernightWindowCountsToTheDayItStarted) {
  // 17:00-02:00 on hourly bars: warm-up 4. Four evening bars, then 01:00 the next morning.
  const int64_t evening = T0 + 10 * 3600000;  // 17:00 CT
  std::vector<RowPtr> rows;
  // Four hourly rows fill the warm-up, as nine bars in the window would give 2 and the minimum is
  // 4. Their median is 1, so the 01:00 row gets 3 if it is counted to the same day.
  for (int i = 0; i < 4; ++i) rows.push_back(row(evening + i * 3600000, 1, 3600000));
  rows.push_back(row(evening + 8 * 3600000, 3, 3600000));  // 01:00 CT
  const json env{{"tf", "1h"}, {"s1", "17:00-02:00"}, {"s2", "08:30-14:30"}};
  json r = fast_marks(&rows, 10, 3, "vps", env);
  EXPECT_EQ(r["session"], "A");
  EXPECT_EQ(r["rel"].get<double>(), 3.0);  // its base is the evening's median
  EXPECT_EQ(r["state"], "noScale");
  // Range bars: warm-up 30, so the same rows are still warming.
  json range = fast_marks(&rows, 10, 3, "vps", json{{"tf", "R8"}, {"s1", "17:00-02:00"}});
  EXPECT_EQ(range["warm"], 30);
  EXPECT_EQ(range["state"], "warm");
}

}  // namespace
}  // namespace qzv::builder_ports2
