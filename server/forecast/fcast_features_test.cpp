/*
 * Checks the feature schema and the labels derived from finished range bars. The schema test pins
 * the fingerprint, column counts and chosen positions, so that a changed table cannot go
 * unnoticed. The label tests start from a synthetic run of bars that all break upward and alter a
 * few fields per case, then compare exit direction, window validity and the full label record.
 */
#include "forecast/fcast_features.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace ff = qzv::fcast_features;
using qzv::series::Bar;

TEST(FeatureSchema, FingerprintAndTables) {
  // Pinned on purpose: a deliberate schema change has to update this value along with the counts
  // and positions below.
  EXPECT_EQ(ff::schema_hash(), "296a164c9fcb");
  const std::string text = ff::fingerprint_text(ff::FEATURE_SCHEMA());
  EXPECT_EQ(text.rfind("v1\nexit_lag_1|A|A|-1.0|1.0\n", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.back(), '\n');
  ASSERT_EQ(ff::N_FEATURES, 82);
  ASSERT_EQ(ff::FEATURE_SCHEMA().size(), 82u);
  ASSERT_EQ(ff::FEATURE_NAMES().size(), 82u);
  EXPECT_EQ(ff::MODEL_A_COLUMNS().size(), 68u);
  EXPECT_EQ(ff::MODEL_B_COLUMNS().size(), 82u);
  EXPECT_EQ(82 - ff::MODEL_A_COLUMNS().size(), 14u);
  EXPECT_EQ(ff::FEATURE_INDEX().at("side_source_share"), 81);
  EXPECT_EQ(ff::FEATURE_INDEX().at("dist_round_ticks"), 64);
  EXPECT_EQ(ff::FEATURE_INDEX().at("open_pos_2"), 13);
  EXPECT_EQ(ff::FEATURE_INDEX().at("vol_rel_0"), 24);
  EXPECT_EQ(ff::FEATURE_NAMES()[68], "min_since_rth_open");
  EXPECT_EQ(ff::CLIP_LO()[16], 1.0);
  EXPECT_EQ(ff::CLIP_HI()[71], 240.0);
  EXPECT_EQ(ff::FEATURE_SCHEMA()[69].key(), "min_to_rth_close|E|A|0.0|120.0");
  EXPECT_EQ(ff::CHAIN_INPUTS[0], "y1_realised");
  EXPECT_EQ(ff::CHAIN_INPUTS[1], "y2_realised");

  // Any bound of any feature is part of the fingerprint.
  auto changed = ff::FEATURE_SCHEMA();
  changed[40].hi = 1.5;
  EXPECT_NE(ff::schema_hash(changed), ff::schema_hash());
  changed = ff::FEATURE_SCHEMA();
  // Swapping two entries leaves the set of features the same, which shows that order is part of
  // the fingerprint as well.
  std::swap(changed[0], changed[1]);
  EXPECT_NE(ff::schema_hash(changed), ff::schema_hash());

  auto s = ff::seq("dur_log", 3, 'B', 'A', -4.0, 4.0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].key(), "dur_log_2|B|A|-4.0|4.0");
}

namespace {

// Range bars of 4 ticks (1.0 points) that each break upward, 1 s apart, one session.
std::vector<Bar> up_run(int n) {
  std::vector<Bar> bars;
  double low = 100.0;
  for (int i = 0; i < n; ++i) {
    // Bars start 1000 ms apart and end after 900 ms, leaving 100 ms between them, far below the
    // 300000 ms gap that the cases below probe.
    Bar b(1000000 + 1000 * i, low);
    b.high = low + 1.0;
    b.low = low;
    b.close = b.high;
    b.end_ts = b.ts + 900;
    b.session = 500;
    bars.push_back(b);
    low += 1.25;  // the next bar opens one tick above this high
  }
  return bars;
}

}  // namespace

TEST(Labels, ExitDirectionAndValidity) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bar>&)> change;
    int64_t k;
    std::optional<int> exit;  // of bar k
    bool valid;               // labels of bar k, horizon 3
  };
  // The exit of bar k is read from the open of bar k+1, which explains the pair of session cuts:
  // bar k+4 only supplies the open that decides k+3, so its own cut is harmless, while a cut at
  // k+3 removes an exit the window needs. A missing exit alone does not make the window invalid.
  const Case cases[] = {
      {"plain up run", [](auto&) {}, 0, 1, true},
      {"successor opens at the high", [](auto& b) { b[1].open = b[0].high; }, 0, std::nullopt, true},
      {"one tick above the high", [](auto& b) { b[1].open = b[0].high + 0.25; }, 0, 1, true},
      {"below the low", [](auto& b) { b[1].open = b[0].low - 0.25; }, 0, -1, true},
      {"newest bar", [](auto&) {}, 5, std::nullopt, false},
      {"negative index", [](auto&) {}, -1, std::nullopt, false},
      {"session-cut bar", [](auto& b) { b[0].session_cut = true; }, 0, std::nullopt, false},
      {"candle-seeded successor", [](auto& b) { b[1].ohlc_only = true; }, 0, std::nullopt, false},
      {"last bar k+4 session-cut", [](auto& b) { b[4].session_cut = true; }, 0, 1, true},
      {"bar k+3 session-cut", [](auto& b) { b[3].session_cut = true; }, 0, 1, false},
      {"gap of exactly 300000 ms", [](auto& b) { b[2].ts = b[1].end_ts + 300000; for (int i = 3; i < 6; ++i) b[i].ts = b[2].ts + 1000 * (i - 2); }, 0, 1, true},
      {"gap one ms longer", [](auto& b) { b[2].ts = b[1].end_ts + 300001; for (int i = 3; i < 6; ++i) b[i].ts = b[2].ts + 1000 * (i - 2); }, 0, 1, false},
      {"next trading day in the window", [](auto& b) { b[4].session = 600; }, 0, 1, false},
  };
  for (const auto& c : cases) {
    // Fresh bars for each case, so one case's change cannot leak into the next.
    auto bars = up_run(6);
    c.change(bars);
    EXPECT_EQ(ff::exit_direction(bars, c.k), c.exit) << c.name;
    EXPECT_EQ(ff::label_valid(bars, c.k), c.valid) << c.name;
  }
  // Horizon 3 needs k .. k+4: with only k+3 the window is invalid.
  auto four = up_run(4);
  EXPECT_FALSE(ff::label_valid(four, 0));
  EXPECT_FALSE(ff::labels(four, 0));
  // Horizon 2 needs k to k+3, exactly the four bars present.
  EXPECT_TRUE(ff::label_valid(four, 0, 2));
}

TEST(Labels, RecordOfUpDownUp) {
  // Bar 0 closes; bars 1, 2, 3 leave up, down, up (read from bars 2, 3, 4).
  auto bars = up_run(5);
  // Bar 2 spans 102.50 to 103.50, so opening bar 3 at 102.25 makes bar 2 leave downward. Bar 4
  // then opens at 102.50, one tick above bar 3's new high, which makes bar 3 leave upward.
  bars[3].open = bars[2].low - 0.25;
  bars[3].low = bars[3].open - 1.0;
  bars[3].high = bars[3].open;
  bars[4].open = bars[3].high + 0.25;
  bars[2].ts = bars[1].ts + 4000;
  bars[2].end_ts = bars[2].ts + 100;
  bars[3].ts = bars[2].ts + 7000;
  bars[3].end_ts = bars[3].ts + 100;
  bars[4].ts = bars[3].ts + 2500;
  bars[4].end_ts = bars[4].ts;
  auto rec = ff::labels(bars, 0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->y, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(rec->path, "UDU");
  // Up, down, up adds to 1 - 1 + 1.
  EXPECT_EQ(rec->net, 1);
  // From start to start, not to the bar's last print.
  EXPECT_EQ(rec->dur_ms, (std::vector<int64_t>{4000, 7000, 2500}));
  // An exit that is nothing spoils the record.
  bars[2].open = bars[1].high;
  EXPECT_FALSE(ff::labels(bars, 0));
}
