// Swing legs, signal events and the signal memory, with the module's number rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports2.hpp"
#include "builder/ports/swing_rows.hpp"

namespace qzv::builder_ports2 {
namespace {

using builder::BarRow;

// Start of the row times in epoch milliseconds; the expected timestamps and event keys below are
// worked out from it.
constexpr int64_t T0 = 1767618000000;

TEST(Ports2Numbers, Rules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Booleans and NaN do not count as numbers, and a numeric string is not converted.
  EXPECT_TRUE(_is_num(1));
  EXPECT_TRUE(_is_num(1.5));
  EXPECT_FALSE(_is_num(true));
  EXPECT_FALSE(_is_num(nan));
  EXPECT_FALSE(_is_num("1"));
  // A value that is not a number gives the default, while a number outside the range moves to the
  // nearer bound, so 0 becomes 1 and not 12.
  EXPECT_EQ(_opt_num("x", 12, 1, 400), 12.0);
  EXPECT_EQ(_opt_num(0, 12, 1, 400), 1.0);
  EXPECT_EQ(_opt_num(500, 12, 1, 400), 400.0);
  EXPECT_EQ(_opt_num(2.5, 12, 1, 400), 2.5);
  EXPECT_EQ(_opt_num(true, 12), 12.0);
  // Halves go up towards positive infinity, so -2.5 gives -2 and -0.5 gives 0, unlike std::round,
  // which moves halves away from zero.
  for (const auto& [x, want] : std::vector<std::pair<double, double>>{
           {2.5, 3}, {-2.5, -2}, {2.4999, 2}, {-0.5, 0}, {-0.51, -1}, {7, 7}})
    EXPECT_EQ(_js_round(x), want) << x;
  // Looser than _is_num: null, false and blank text count as 0, and text may have spaces around
  // the number or an exponent.
  for (const auto& [v, want] : std::vector<std::pair<json, double>>{
           {nullptr, 0}, {true, 1}, {false, 0}, {3, 3}, {"", 0}, {"  ", 0}, {" 2.5 ", 2.5}, {"1e2", 100}})
    EXPECT_EQ(_js_number(v), want) << v.dump();
  // Hexadecimal text, a decimal comma, and lists or objects, even empty ones, give NaN.
  for (const json& v : {json("0x10"), json("1,5"), json("abc"), json::array(), json::object()})
    EXPECT_TRUE(std::isnan(_js_number(v))) << v.dump();
  // Booleans count as 1 or 0, but the string "5" is not parsed and gives 0, as does NaN.
  for (const auto& [v, want] : std::vector<std::pair<json, double>>{
           {true, 1}, {false, 0}, {nullptr, 0}, {0, 0}, {"5", 0}, {-3, -3}, {nan, 0}})
    EXPECT_EQ(_or0(v), want) << v.dump();
  // Zero, negative and text ticks fall back to 0.25, so code that divides by the tick gets a
  // positive number for them.
  EXPECT_EQ(_tick(0.5), 0.5);
  EXPECT_EQ(_tick(0), 0.25);
  EXPECT_EQ(_tick(-1), 0.25);
  EXPECT_EQ(_tick("0.1"), 0.25);
  // A whole number gives the same key as a double and as an integer; otherwise one event could
  // appear under two keys.
  EXPECT_EQ(_ts_key(1767619500000.0), "1767619500000");
  EXPECT_EQ(_ts_key(1767619500000), "1767619500000");
  EXPECT_EQ(_ts_key(1.5), "1.5");
  EXPECT_EQ(_ts_key("x"), "x");
}

// ---------------------------------------------------------------------------
// Swing legs

std::vector<RowPtr> swing_rows() { return qzv::testing::swing_rows(T0); }

// Expected values of one leg. An empty delta and a ticks value of 0 mean that the field is not
// checked, as expect_legs skips them.
struct LegWant {
  size_t a, b;
  bool up;
  double pa, pb, vol;
  std::optional<double> delta;
  int64_t ticks;
  bool blue;
};

void expect_legs(const json& res, const std::vector<LegWant>& want, const std::vector<RowPtr>& rows) {
  const json& legs = res["legs"];
  // ASSERT leaves just this helper on failure, but that is enough to keep the loop from indexing
  // legs that are not there.
  ASSERT_EQ(legs.size(), want.size()) << res.dump();
  for (size_t k = 0; k < want.size(); ++k) {
    const json& g = legs[k];
    const LegWant& w = want[k];
    EXPECT_EQ(g["a"], w.a) << k;
    EXPECT_EQ(g["b"], w.b) << k;
    EXPECT_EQ(g["up"], w.up) << k;
    EXPECT_EQ(g["pa"].get<double>(), w.pa) << k;
    EXPECT_EQ(g["pb"].get<double>(), w.pb) << k;
    EXPECT_EQ(g["vol"].get<double>(), w.vol) << k;
    if (w.delta)
      EXPECT_EQ(g["delta"].get<double>(), *w.delta) << k;
    if (w.ticks != 0) EXPECT_EQ(g["ticks"], w.ticks) << k;
    EXPECT_EQ(g["blue"], w.blue) << k;
    // a and b are row positions, so the times have to be those of the same rows.
    EXPECT_EQ(g["tsA"], rows[w.a]->ts) << k;
    EXPECT_EQ(g["tsB"], rows[w.b]->ts) << k;
    // Each leg but the last is confirmed; the last one is still open.
    EXPECT_EQ(g["confirmed"], k + 1 < want.size()) << k;
  }
}

// Eight ticks of 0.25 are a reversal of 2.00 points. Each leg starts at the row and price where
// the one before ended, and ticks is the signed price change over the tick: (103.25 - 99.50) /
// 0.25 = 15.
TEST(Swing, TicksModeGolden) {
  const auto rows = swing_rows();
  json res = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 8, .tick = 0.25});
  expect_legs(res,
              {{0, 5, true, 99.50, 103.25, 650, 100, 15, true},
               {5, 8, false, 103.25, 100.75, 510, -60, -10, true},
               {8, 13, true, 100.75, 105.25, 1050, 100, 18, true},
               {13, 18, false, 105.25, 101.25, 1300, -100, -16, false},
               {18, 25, true, 101.25, 106.50, 2240, 140, 21, true},
               {25, 28, false, 106.50, 104.00, 1110, -60, -10, true},
               {28, 32, true, 104.00, 107.50, 1620, 80, 14, true},
               {32, 37, false, 107.50, 103.50, 2250, -100, -16, false}},
              rows);
  EXPECT_EQ(res["direction"], "down");
  EXPECT_EQ(res["lastHigh"].get<double>(), 107.50);
  EXPECT_EQ(res["lastHighTs"], T0 + 32 * 60000);
  // The open down leg has already reached 103.50, yet the last low stays at 104.00 on row 28, the
  // end of the last confirmed down leg.
  EXPECT_EQ(res["lastLow"].get<double>(), 104.00);
  EXPECT_EQ(res["lastLowTs"], T0 + 28 * 60000);
  EXPECT_TRUE(res["error"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : res.items()) keys.push_back(k);
  // Pins the order of the keys in the result as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"lastHigh", "lastLow", "lastHighTs", "lastLowTs", "direction", "legs",
                                            "error"}));
}

// The same rows give four larger legs here. Volumes add up when legs merge: 0 to 13 holds 650 +
// 510 + 1050 = 2210, the sum of three legs of the ticks test, so no pivot row is counted twice.
TEST(Swing, AtrModeGolden) {
  const auto rows = swing_rows();
  json res = swing_legs(&rows, SwingOptions{.mode = "atr", .atr_len = 5, .atr_mult = 2.5, .tick = 0.25});
  expect_legs(res,
              {{0, 13, true, 99.50, 105.25, 2210, std::nullopt, 0, true},
               {13, 18, false, 105.25, 101.25, 1300, std::nullopt, 0, true},
               {18, 32, true, 101.25, 107.50, 4970, std::nullopt, 0, true},
               {32, 37, false, 107.50, 103.50, 2250, std::nullopt, 0, true}},
              rows);
  EXPECT_EQ(res["lastLow"].get<double>(), 101.25);
  // Row 18 is now the last confirmed low; the low on row 28 lies inside the leg from 18 to 32.
  EXPECT_EQ(res["lastLowTs"], T0 + 18 * 60000);
  EXPECT_EQ(res["lastHigh"].get<double>(), 107.50);
}

// Copies the rows themselves and not just the pointers, so a test can change one without changing
// the list it came from.
std::vector<RowPtr> copy_rows(const std::vector<RowPtr>& rows) {
  std::vector<RowPtr> out;
  for (const auto& r : rows) out.push_back(std::make_shared<BarRow>(*r));
  return out;
}

TEST(Swing, EdgeCases) {
  const auto rows = swing_rows();
  // Two rows: nothing, even with a broken row.
  std::vector<RowPtr> two(rows.begin(), rows.begin() + 2);
  auto broken = std::make_shared<BarRow>(*two[1]);
  // NaN stands for a missing close in the typed row.
  broken->c = std::numeric_limits<double>::quiet_NaN();
  two[1] = broken;
  json r2 = swing_legs(&two, {});
  // "none" means there is no leg to report, while the bad_row result further down has a null
  // direction.
  EXPECT_EQ(r2["direction"], "none");
  EXPECT_TRUE(r2["legs"].empty());
  // A null close inside the scan gives bad_row; 5001 rows back it is ignored.
  std::vector<RowPtr> bad = rows;
  bad[20] = broken;
  json rb = swing_legs(&bad, SwingOptions{.mode = "ticks", .ticks = 8});
  EXPECT_EQ(rb["error"], "bad_row");
  EXPECT_TRUE(rb["direction"].is_null());
  EXPECT_TRUE(rb["legs"].empty());
  // 4961 filler rows and the fixture's 40 make 5001, which puts the broken first row just before
  // the scan. The filler shares one row, so it is flat and adds no swing of its own.
  std::vector<RowPtr> longer(4961, rows[0]);
  longer[0] = broken;
  longer.insert(longer.end(), rows.begin(), rows.end());  // 5001 rows: the broken one is outside the scan
  json rl = swing_legs(&longer, SwingOptions{.mode = "ticks", .ticks = 8});
  EXPECT_TRUE(rl["error"].is_null());
  ASSERT_FALSE(rl["legs"].empty());
  // a and b index the whole list: the first leg of the fixture starts at row 4961 (the scan starts at 1).
  const json& last = rl["legs"].back();
  // Positions refer to the whole list, so the fixture's 32 and 37 move up by 4961.
  EXPECT_EQ(last["a"], 4961 + 32);
  EXPECT_EQ(last["b"], 4961 + 37);
  // Ticks clamp: 0 uses one tick, 500 uses 400 ticks (no leg in this fixture).
  json r0 = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 0});
  json r1 = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 1});
  EXPECT_EQ(r0, r1);
  json big = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 500});
  EXPECT_EQ(big["direction"], "none");
  EXPECT_TRUE(big["legs"].empty());
}

TEST(Swing, EqualHighsKeepTheEarliestAndNoFlowLegs) {
  // The rows are changed below, so the test works on its own copies.
  auto rows = copy_rows(swing_rows());
  // Row 6 ties the high of row 5: the pivot stays on row 5.
  auto r6 = std::const_pointer_cast<BarRow>(rows[6]);
  r6->h = rows[5]->h;
  json res = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 8});
  EXPECT_EQ(res["legs"][0]["b"], 5);
  EXPECT_EQ(res["legs"][1]["a"], 5);
  // A leg that reaches into a row without measured flow has no delta; the volume counts.
  auto r3 = std::const_pointer_cast<BarRow>(rows[3]);
  // Row 3 lies in the leg from 0 to 5 and not in the one from 5 to 8, so just the first leg loses
  // its delta.
  r3->flow = 0;
  r3->d = std::nullopt;
  json nf = swing_legs(&rows, SwingOptions{.mode = "ticks", .ticks = 8});
  EXPECT_EQ(nf["legs"][0]["noFlow"], true);
  EXPECT_TRUE(nf["legs"][0]["delta"].is_null());
  EXPECT_EQ(nf["legs"][0]["vol"].get<double>(), 650);
  EXPECT_EQ(nf["legs"][1]["noFlow"], false);
}

// ---------------------------------------------------------------------------
// Signal events

std::vector<RowPtr> div_rows() {
  // The highs peak at 105 on row 5 and at 106 on row 12, with lower rows on both sides of each
  // peak.
  const double highs[20] = {100.0, 100.5, 101.0, 101.5, 102.0, 105.0,  104.0, 103.5, 103.0, 103.25,
                            104.0, 105.25, 106.0, 105.5, 105.0, 104.5, 104.25, 104.0, 103.75, 103.5};
  // The cd value falls from 1000 at the first peak to 900 at the second while the price makes a
  // higher high, which is the bearish divergence the golden test expects.
  const double cds[20] = {500, 520, 560, 600, 700, 1000, 980, 950, 900, 870,
                          860, 880, 900, 890, 880, 870, 860, 850, 840, 830};
  std::vector<RowPtr> rows;
  for (int i = 0; i < 20; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = T0 + i * 300000;
    r->h = highs[i];
    // Lows rise by 0.25 on each row, so there is no swing low to form a bullish pair.
    r->l = 99.0 + 0.25 * i;
    r->o = r->l;
    r->c = r->h;
    r->cd = cds[i];
    // All rows share one session start, so a pair may span the whole list.
    r->ss = T0 - 3600000;
    rows.push_back(r);
  }
  return rows;
}

TEST(Signals, DivergenceGolden) {
  const auto rows = div_rows();
  json ev = signal_events(rows, SignalOptions{.kind = "divergence", .tick = 0.25});
  ASSERT_TRUE(ev.is_array());
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  // The times are those of rows 5 and 12 at five-minute steps. confirmTs is the time of row 15,
  // three rows after the second peak. The key joins both peak times after a B, so a later scan of
  // the same pair gives the same key.
  json want{{"kind", "cvd-divergence"}, {"bear", true},         {"absorb", false},
            {"ts", 1767621600000},      {"price", 106.0},       {"tsA", 1767619500000},
            {"priceA", 105.0},          {"priceB", 106.0},      {"level", nullptr},
            {"cvdA", 1000.0},           {"cvdB", 900.0},        {"a", 5},
            {"b", 12},                  {"confirmTs", 1767622500000}, {"key", "B1767619500000:1767621600000"},
            {"pair", "B1767619500000:1767621600000"}};
  EXPECT_EQ(ev[0], want);
  // Every key in the order of the record.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ev[0].items()) keys.push_back(k);
  std::vector<std::string> want_keys;
  for (const auto& [k, v] : want.items()) want_keys.push_back(k);
  EXPECT_EQ(keys, want_keys);
  // In "both" the pair stays one divergence; "doubletap" leaves it to the divergence.
  json both = signal_events(rows, SignalOptions{.kind = "both", .tap_tol_ticks = 8, .tick = 0.25});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0]["kind"], "cvd-divergence");
  EXPECT_EQ(signal_events(rows, SignalOptions{.kind = "doubletap", .tap_tol_ticks = 8, .tick = 0.25}), json::array());
  // Without div_runs the same pair is a tap (within 4 points), not absorbing.
  json tap = signal_events(rows, SignalOptions{.kind = "doubletap", .tap_tol_ticks = 4, .div_runs = false, .tick = 0.25});
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(tap[0]["kind"], "double-tap");
  // The key gets a T in front, so a tap and a divergence of the same two peaks have different
  // keys.
  EXPECT_EQ(tap[0]["key"], "TB1767619500000:1767621600000");
  EXPECT_EQ(tap[0]["level"].get<double>(), 106.0);
  EXPECT_EQ(tap[0]["price"].get<double>(), 106.0);
  // An unknown kind raises an exception and does not pass as an empty result.
  EXPECT_THROW(signal_events(rows, SignalOptions{.kind = "other"}), std::invalid_argument);
}

// Flat CVD and two equal highs `gap` rows apart: a tap candidate.
std::vector<RowPtr> tap_rows(int gap, int total = 40, bool split_session = false) {
  std::vector<RowPtr> rows;
  const int a = total > SIGNAL_TAIL ? total - SIGNAL_TAIL + 5 : 10, b = a + gap;  // inside the scan
  for (int i = 0; i < total; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = T0 + i * 300000;
    // Apart from the two peaks the highs switch between 100.00 and 100.01, far below 105, so no
    // other row can pair with a peak.
    r->h = i == a || i == b ? 105.0 : 100.0 + 0.01 * (i % 2);
    r->l = 99.0;
    r->cd = 500;
    // With split_session the new session begins on the second peak itself, which leaves the two
    // peaks in different sessions.
    r->ss = split_session && i >= b ? T0 + 86400000 : T0;
    rows.push_back(r);
  }
  return rows;
}

TEST(Signals, DoubleTaps) {
  const SignalOptions opts{.kind = "doubletap", .tick = 0.25};
  EXPECT_EQ(signal_events(tap_rows(7), opts).size(), 1u);
  // cd is constant over these rows, and such a pair is expected to be absorbing.
  EXPECT_EQ(signal_events(tap_rows(7), opts)[0]["absorb"], true);
  // Four rows apart is too close. On the far side 60 rows still pair and 61 do not.
  EXPECT_TRUE(signal_events(tap_rows(4), opts).empty());
  EXPECT_TRUE(signal_events(tap_rows(61, 80), opts).empty());
  EXPECT_EQ(signal_events(tap_rows(60, 80), opts).size(), 1u);
  EXPECT_TRUE(signal_events(tap_rows(7, 40, true), opts).empty());  // the search stops at a new session
  // Tolerance: null or -1 means 2 ticks; 0 pairs only equal prices.
  auto off = tap_rows(7);
  // Row 17 is the second peak, 10 + 7. A copy replaces it, as the stored row is not edited in
  // place.
  auto moved = std::make_shared<BarRow>(*off[17]);
  moved->h = 105.5;  // two ticks above the first high
  off[17] = moved;
  for (const json& tol : {json(nullptr), json(-1), json(2)})
    EXPECT_EQ(signal_events(off, SignalOptions{.kind = "doubletap", .tap_tol_ticks = tol, .tick = 0.25}).size(), 1u)
        << tol.dump();
  EXPECT_TRUE(signal_events(off, SignalOptions{.kind = "doubletap", .tap_tol_ticks = 1, .tick = 0.25}).empty());
  EXPECT_TRUE(signal_events(off, SignalOptions{.kind = "doubletap", .tap_tol_ticks = 0, .tick = 0.25}).empty());
  EXPECT_EQ(signal_events(tap_rows(7), SignalOptions{.kind = "doubletap", .tap_tol_ticks = 0, .tick = 0.25}).size(),
            1u);
}

TEST(Signals, ScanNeedsMeasuredRows) {
  auto rows = div_rows();
  std::vector<RowPtr> eight(rows.begin(), rows.begin() + 8);
  std::vector<RowPtr> nine(rows.begin(), rows.begin() + 9);
  // Null says that the scan could not run; an array, even an empty one, says that it ran. Eight
  // rows are too few and nine are enough.
  EXPECT_TRUE(signal_events(eight, SignalOptions{.kind = "divergence"}).is_null());
  EXPECT_TRUE(signal_events(nine, SignalOptions{.kind = "divergence"}).is_array());
  EXPECT_FALSE(signals_data_ok(eight));
  EXPECT_TRUE(signals_data_ok(nine));
  // A null cd 100 rows back: the double-tap scan reads it, the divergence scan does not.
  std::vector<RowPtr> many = tap_rows(7, 140);
  auto hole = std::make_shared<BarRow>(*many[40]);
  hole->cd = std::nullopt;
  many[40] = hole;
  EXPECT_TRUE(signal_events(many, SignalOptions{.kind = "doubletap"}).is_null());
  EXPECT_TRUE(signal_events(many, SignalOptions{.kind = "divergence"}).is_array());
  // "both" includes the double-tap scan and so needs its longer stretch of measured rows.
  EXPECT_FALSE(signals_data_ok(many, "both"));
  EXPECT_TRUE(signals_data_ok(many, "divergence"));
  // A row without a numeric high gives null.
  auto nohigh = std::make_shared<BarRow>(*rows[0]);
  // One missing high on the first row of the scan turns the whole answer to null, instead of that
  // row being left out.
  nohigh->h = std::numeric_limits<double>::quiet_NaN();
  rows[0] = nohigh;
  EXPECT_TRUE(signal_events(rows, SignalOptions{.kind = "divergence"}).is_null());
}

// ---------------------------------------------------------------------------
// Signal memory

json event(const std::string& key, int64_t ts, int64_t confirm) {
  // Holds the fields that the memory tests use. key and pair are the same here, as for a
  // divergence; the tap below sets its own pair.
  return json{{"ts", ts}, {"bear", true}, {"confirmTs", confirm}, {"key", key}, {"pair", key}};
}

TEST(SignalMemory, SeedsThenReportsOnlyNewConfirmations) {
  const auto rows = div_rows();
  json ev = signal_events(rows, SignalOptions{.kind = "divergence", .tick = 0.25});
  const int64_t last = rows.back()->ts;
  // With no memory yet, the first scan stores what it finds and reports nothing, so old signals do
  // not ring at the start.
  auto [fresh1, mem1] = note_signals(ev, nullptr, last);
  EXPECT_TRUE(fresh1.empty());
  // seen maps each key to the event's ts, which later decides which keys are the oldest when the
  // memory is cut.
  EXPECT_EQ(mem1, (json{{"seen", {{"B1767619500000:1767621600000", 1767621600000}}}, {"lastScanTs", last}}));
  auto [fresh2, mem2] = note_signals(ev, mem1, last + 300000);
  EXPECT_TRUE(fresh2.empty());
  // A new event confirmed after the last scan is reported once, as a copy.
  json more = ev;
  more.push_back(event("B1:2", last, last + 600000));
  more.push_back(event("B3:4", last - 900000, last));  // confirmed before the last scan: never
  // The scan mark in mem2 is last + 300000. B1:2 is confirmed after it and is fresh; B3:4 is
  // confirmed before it and is stored without being reported.
  auto [fresh3, mem3] = note_signals(more, mem2, last + 600000);
  ASSERT_EQ(fresh3.size(), 1u);
  EXPECT_EQ(fresh3[0]["key"], "B1:2");
  EXPECT_TRUE(mem3["seen"].contains("B3:4"));
  auto [fresh4, mem4] = note_signals(more, mem3, last + 900000);
  EXPECT_TRUE(fresh4.empty());
  // The given memory is never changed.
  EXPECT_EQ(mem2["lastScanTs"], last + 300000);
  // A tap of a pair the memory knows as a divergence is not new.
  json tap = event("TB1:2", last, last + 1200000);
  tap["pair"] = "B1:2";
  EXPECT_TRUE(note_signals(json::array({tap}), mem4, last + 1200000).first.empty());
}

TEST(SignalMemory, BlindScansAndTheCap) {
  // Never seeded: stays unseeded.
  auto [f0, m0] = note_signals(nullptr, nullptr, T0);
  EXPECT_TRUE(f0.empty());
  EXPECT_TRUE(m0.is_null());
  // An empty object counts as not seeded, the same as null.
  EXPECT_TRUE(note_signals(nullptr, json::object(), T0).second.is_null());
  // Seeded: the scan mark moves on, so signals confirmed while blind never ring late.
  json mem{{"seen", {{"a", 1}}}, {"lastScanTs", T0}};
  // Null events stand for a scan that could not run; seen stays as it was and just the mark moves.
  auto [f1, m1] = note_signals(nullptr, mem, T0 + 600000);
  EXPECT_TRUE(f1.empty());
  EXPECT_EQ(m1, (json{{"seen", {{"a", 1}}}, {"lastScanTs", T0 + 600000}}));
  // Confirmed at T0 + 500000, before the moved mark at T0 + 600000, so the event is not reported
  // although its key is unknown.
  EXPECT_TRUE(note_signals(json::array({event("b", T0 + 300000, T0 + 500000)}), m1, T0 + 900000).first.empty());
  // A time that is not a number leaves the mark where it was.
  EXPECT_EQ(note_signals(nullptr, mem, "x").second["lastScanTs"], T0);
  // 600 keys are cut to the 512 newest; keys without a numeric ts go first.
  json seen = json::object();
  for (int i = 0; i < 600; ++i) seen["k" + std::to_string(i)] = i;
  // Replaces the number of one key by text, so it has no age to compare and goes before k0.
  seen["k5"] = "late";
  // Confirmed at T0 + 10, after the mark at T0, and its ts of 1000 is newer than that of every
  // stored key.
  json events = json::array({event("new", 1000, T0 + 10)});
  auto [f2, m2] = note_signals(events, json{{"seen", seen}, {"lastScanTs", T0}}, T0 + 20);
  ASSERT_EQ(f2.size(), 1u);
  // 601 keys compete for 512 places: the new one and the 511 from k599 down to k89 stay, which is
  // why k88 is the first numbered key to go.
  EXPECT_EQ(m2["seen"].size(), 512u);
  EXPECT_TRUE(m2["seen"].contains("new"));
  EXPECT_TRUE(m2["seen"].contains("k599"));
  EXPECT_FALSE(m2["seen"].contains("k5"));
  EXPECT_FALSE(m2["seen"].contains("k88"));
  EXPECT_TRUE(m2["seen"].contains("k89"));
}

}  // namespace
}  // namespace qzv::builder_ports2
