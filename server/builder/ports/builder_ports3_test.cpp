// The zigzag port: trading phases and anchors, scope legs and their cache, the trend
// machine with its climax test and setup levels, and the legs and trend operations.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "builder/ports/builder_ports3.hpp"
#include "builder/ports/swing_rows.hpp"

namespace qzv::builder_ports3 {
namespace {

using builder::PortArg;
using builder::PortCall;

constexpr int64_t T0 = 1767618000000;  // 2026-01-05 14:00 Berlin
constexpr int64_t M1 = 60000;

// A leg given as start price -> end price, volume, start row a, end row b; phase main.
ZzLeg leg(double pa, double pb, double vol, int64_t a, int64_t b, int phase = 4) {
  // Rows a and b are pivots, so consecutive legs share a row: one leg's b is the next leg's a, and
  // bars counts the steps between them. Callers must keep both the rows and the prices chained,
  // since nothing here checks that pa equals the previous pb.
  ZzLeg g;
  g.a = a, g.b = b, g.up = pb > pa, g.pa = pa, g.pb = pb, g.vol = vol;
  // Signed length in ticks of 0.25; rounding takes out any floating point residue. For example
  // 102.50 to 105.50 gives 12, and 105.50 to 103.50 gives -8, with abs holding 8.
  g.ticks = static_cast<int64_t>(std::llround((pb - pa) / 0.25));
  g.abs = std::llabs(g.ticks);
  g.bars = b - a;
  g.tsA = T0 + a * M1, g.tsB = T0 + b * M1;
  // The end bar opens at tsB and closes one minute later, so etsB is the close time of the bar
  // that holds the end price.
  g.etsB = g.tsB + M1;
  g.phase = phase;
  g.confirmed = true;
  return g;
}
// Turns loose legs into a valid leg list: idx equals the position, and the last leg is still
// running while those before it count as finished. Tests that replace, append or cut legs call it
// again so that both rules hold for the new list.
Legs finish(Legs legs) {
  for (size_t i = 0; i < legs.size(); ++i) legs[i].idx = static_cast<int64_t>(i);
  if (!legs.empty()) legs.back().confirmed = false;
  return legs;
}

// An uptrend in ticks: +8, -4, +12, -6, +12, -8, +14, -5. The down legs are shorter and lighter
// than the up legs around them, and the running leg has 350 against 900 before it. Many tests
// below change one volume or one leg of this list, so an edit here moves their expected values
// too.
Legs legs_a() {
  return finish({leg(100.00, 102.00, 800, 0, 4), leg(102.00, 101.00, 300, 4, 6), leg(101.00, 104.00, 1200, 6, 11),
                 leg(104.00, 102.50, 500, 11, 14), leg(102.50, 105.50, 1100, 14, 19), leg(105.50, 103.50, 400, 19, 22),
                 leg(103.50, 107.00, 900, 22, 27), leg(107.00, 105.75, 350, 27, 30)});
}
// In ticks: +8, -4, +12, -16, +20, -6, +4. Legs 3 and 4 each beat the leg before in length and
// volume, which turns the regime and turns it back. Leg 5 is short but has 2000 against 1800,
// which ends the regime.
Legs legs_b() {
  return finish({leg(100.00, 102.00, 800, 0, 4), leg(102.00, 101.00, 300, 4, 6), leg(101.00, 104.00, 1200, 6, 11),
                 leg(104.00, 100.00, 1500, 11, 16), leg(100.00, 105.00, 1800, 16, 22), leg(105.00, 103.50, 2000, 22, 25),
                 leg(103.50, 104.50, 400, 25, 28)});
}

std::vector<std::string> S(std::initializer_list<const char*> xs) { return {xs.begin(), xs.end()}; }

TEST(ZzMachine, GoldenUptrendWithQuietPullback) {
  const Legs legs = legs_a();
  // The last argument is the row index of the newest bar, three rows past the running leg's end at
  // row 30.
  const MachineResult m = _zz_machine(legs, {}, 0.25, 33);
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_EQ(m.events[0].kind, "open");
  // Leg 1 cannot open because its 4 ticks are shorter than the 8 before it. Leg 2 has 12 ticks
  // against 4 and 1200 against 300, so it opens the regime upwards.
  EXPECT_EQ(m.events[0].leg, 2);
  EXPECT_EQ(m.chgKey, json::array({"open", legs[2].tsA}));
  EXPECT_EQ(m.roles, S({"none", "none", "open", "counter", "trend", "counter", "trend", "running"}));
  EXPECT_EQ(m.T, (std::vector<int64_t>{2, 4, 6}));
  EXPECT_EQ(*m.ext, 107.00);
  // The mean length of the three trend swings: (12 + 12 + 14) / 3 = 12.6667 ticks. The output
  // rounds it to 13, and 13 ticks of 0.25 make the 3.25 points in dslPts.
  EXPECT_NEAR(*m.dslNow, 12.6667, 1e-4);
  EXPECT_TRUE(m.notes.empty());
  const json& o = m.out;
  const json want = {{"trend", "up"},     {"regime", "up"},    {"structOk", true},   {"lengthOk", true},
                     {"fresh", false},    {"dsl", 13},         {"dslPts", 3.25},     {"dslFalling", false},
                     {"trendExt", 107.0}, {"guard", 103.5},    {"lastTicks", 14},    {"lastVol", 900},
                     {"lastClimax", false}, {"exhaust", false}, {"exhaustSeq", 0},   {"strong", false},
                     {"pb", true},        {"pbTicks", 5},      {"pbVol", 350},       {"pbExt", 105.75},
                     {"pbAge", 3},        {"pbId", legs[7].tsA}, {"quality", "A"},   {"shorter", true},
                     {"intact", true},    {"pbClimax", false}, {"exitRatio", false}, {"setup", true}};
  for (const auto& [k, v] : want.items()) EXPECT_EQ(o[k], v) << k;
  // Pullback volume over the volume of the last trend swing: 350 / 900. It lies under the 0.5
  // bound, hence quality "A".
  EXPECT_NEAR(o["ratio"].get<double>(), 0.388889, 1e-6);
  // The size is asserted before the loop so that i cannot run past the end of TREND_OUTPUTS. The
  // loop then pins the key order as well as the names.
  ASSERT_EQ(o.size(), 35u);
  size_t i = 0;
  for (const auto& [k, v] : o.items()) EXPECT_EQ(k, TREND_OUTPUTS[i++]);

  auto rows = std::make_shared<std::vector<RowPtr>>();
  // Two bars are enough for the price levels. Their highs are 106.25 and 106.00, their lows 105.75
  // and 105.50.
  for (double h : {106.25, 106.00}) {
    auto r = std::make_shared<BarRow>();
    r->h = h, r->l = h - 0.5;
    rows->push_back(r);
  }
  const ScopeRows sr{rows, 0};
  const json lv = _trend_levels(&sr, o, {}, 0.25);
  // The entry is one tick above the higher high of 106.25, target1 is the trend extreme and
  // target2 is the entry plus dslPts: 106.5 + 3.25 = 109.75. The way to target1 is 2 ticks and the
  // way to the stop 5 ticks, so rr is 2 / 5 = 0.4.
  EXPECT_EQ(lv, (json{{"entry", 106.5}, {"stop", 105.25}, {"target1", 107.0}, {"target2", 109.75},
                      {"t1Ticks", 2.0}, {"rr", 0.4}}));
  // Without the bar count since the extreme the setup is unknown and no prices exist.
  const MachineResult m2 = _zz_machine(legs, {}, 0.25);
  EXPECT_TRUE(m2.out["pbAge"].is_null());
  EXPECT_TRUE(m2.out["setup"].is_null());
  EXPECT_TRUE(_trend_levels(&sr, m2.out, {}, 0.25)["entry"].is_null());
}

TEST(ZzMachine, ChangeRevertAndVoid) {
  Legs legs = legs_b();
  MachineResult m = _zz_machine(legs, {}, 0.25, 30);
  ASSERT_EQ(m.events.size(), 4u);
  const char* kinds[] = {"open", "change", "revert", "void"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.events[i].kind, kinds[i]);
    // The events fall on legs 2, 3, 4 and 5 in turn, hence the offset of two.
    EXPECT_EQ(m.events[i].leg, static_cast<int64_t>(i + 2));
  }
  // The key names the revert on leg 4 although a void follows it, so a void does not replace the
  // key of the last change of regime.
  EXPECT_EQ(m.chgKey, json::array({"revert", legs[4].tsA}));
  EXPECT_EQ(m.roles, S({"none", "none", "open", "change", "revert", "void", "running"}));
  EXPECT_EQ(m.regime, "none");
  // After a void the whole answer is the empty form, the same as for a market without a trend. It
  // is not the null answer that missing data gives.
  EXPECT_EQ(m.out, _trend_none());

  // Leg 5 within the void ratio: the reverted regime continues.
  legs[5].vol = 1700;
  m = _zz_machine(legs, {}, 0.25, 30);
  EXPECT_EQ(m.roles, S({"none", "none", "open", "change", "revert", "counter", "running"}));
  // Leg 2 opened the regime and leg 4 restored it. Leg 3 ran the other way and is left out, so the
  // DSL is the mean of 12 and 20, which is 16.
  EXPECT_EQ(m.T, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(*m.ext, 105.0);
  EXPECT_EQ(m.out["guard"], 100.0);
  // Leg 4 starts at 100.00, below leg 2's start at 101.00, so the lows do not rise. The structure
  // fails and trend reads "none" while regime stays "up": the two outputs answer different
  // questions.
  EXPECT_EQ(m.out["structOk"], false);
  EXPECT_EQ(m.out["trend"], "none");
  EXPECT_EQ(m.out["regime"], "up");
  EXPECT_EQ(m.out["dsl"], 16);
  EXPECT_EQ(m.out["strong"], true);
  EXPECT_EQ(m.out["pb"], false);
  EXPECT_EQ(m.out["setup"], false);
  EXPECT_EQ(m.out["quality"], "none");
  // A revert continues the episode it returns to instead of opening a third one. Episode 0
  // therefore holds legs 2 and 4, and the interrupted change keeps episode 1 to itself.
  EXPECT_EQ(m.episodes.at(0), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(m.episodes.at(1), (std::vector<int64_t>{3}));

  // A transition that depends on a missing volume stops the machine.
  legs[3].vol = 0;
  m = _zz_machine(legs, {}, 0.25, 30);
  // From the undecidable leg on, the finished legs are "unknown", because each later role would
  // rest on the missing decision. The running leg keeps its own role, and the opening before the
  // gap stays in the events.
  EXPECT_EQ(m.roles, S({"none", "none", "open", "unknown", "unknown", "unknown", "running"}));
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_EQ(m.events[0].kind, "open");
  EXPECT_EQ(*m.unknown, 3);
  EXPECT_TRUE(m.regime.is_null());
  EXPECT_TRUE(m.chgKey.is_null());
  EXPECT_EQ(m.notes, S({"no volume on a leg - trend unknown"}));
  ASSERT_EQ(m.out.size(), 35u);
  // Null means that the value cannot be known, as opposed to the definite false and "none" values
  // of the empty form.
  for (const auto& [k, v] : m.out.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST(ZzMachine, OpeningNeedsALongerHeavierLeg) {
  // The opening leg is 12 ticks against 10 in both cases, so only volume differs. It must be
  // strictly heavier: 300 against 200 opens, 200 against 200 does not.
  struct Case {
    double v1;
    const char* role;
  } cases[] = {{300, "open"}, {200, "none"}};
  for (const auto& c : cases) {
    // 10 ticks down then 12 ticks up, then the running leg.
    Legs legs = finish({leg(102.5, 100.0, 200, 0, 3), leg(100.0, 103.0, c.v1, 3, 6), leg(103.0, 102.0, 50, 6, 8)});
    EXPECT_EQ(_zz_machine(legs).roles[1], c.role) << c.v1;
  }
  // Without a regime a leg that is not longer never asks for its volume.
  Legs legs = finish({leg(102.5, 100.0, 200, 0, 3), leg(100.0, 102.0, 0, 3, 6), leg(102.0, 101.0, 50, 6, 8)});
  EXPECT_FALSE(_zz_machine(legs).unknown);
}

TEST(ZzMachine, CounterLegWithoutVolumeDependsOnTheVoidRule) {
  Legs legs = legs_a();
  legs[5].vol = 0;  // a counter leg shorter than the last trend swing
  TrendParams p;
  // A leg of 8 ticks against 12 cannot turn the regime, but its volume could still void it, so the
  // machine has to stop at leg 5.
  EXPECT_EQ(*_zz_machine(legs, p, 0.25, 33).unknown, 5);
  // A voidRatio of 0 switches the void rule off. Nothing then needs the volume of a short counter
  // leg, and the machine goes on.
  p.voidRatio = 0;
  const MachineResult m = _zz_machine(legs, p, 0.25, 33);
  EXPECT_FALSE(m.unknown);
  EXPECT_EQ(m.roles[5], "counter");
}

TEST(ZzMachine, TrendSwingThresholds) {
  // One tick short of the extreme: a swing only with a tolerance.
  Legs legs = legs_a();
  legs[6] = leg(103.50, 105.25, 900, 22, 27);  // extreme is 105.50
  legs[7] = leg(105.25, 104.50, 350, 27, 30);
  legs = finish(legs);
  TrendParams p;
  // The leg has 7 ticks, more than half of the DSL of 12, so length is not what fails. It ends at
  // 105.25, one tick under the extreme, and counts as an intermediate leg until tolTicks is 1.
  EXPECT_EQ(_zz_machine(legs, p, 0.25, 33).roles[6], "inter");
  p.tolTicks = 1;
  EXPECT_EQ(_zz_machine(legs, p, 0.25, 33).roles[6], "trend");
  // halfDsl 0.5 of a DSL of 21 needs 10.5 ticks.
  for (auto [len, role] : std::vector<std::pair<int, const char*>>{{10, "inter"}, {11, "trend"}}) {
    // The opening leg runs from 100.00 to 105.25, which is 21 ticks and the only trend swing so
    // far. The tested leg returns exactly to that top, so meeting the old extreme is enough and
    // only its length separates the two cases.
    const double top = 105.25, back = top - len * 0.25;
    Legs l2 = finish({leg(102.5, 100.0, 100, 0, 3), leg(100.0, top, 200, 3, 9), leg(top, back, 50, 9, 12),
                      leg(back, top, 60, 12, 15), leg(top, top - 1, 10, 15, 17)});
    const MachineResult m = _zz_machine(l2, {}, 0.25, 18);
    EXPECT_EQ(m.roles[1], "open");
    EXPECT_EQ(m.roles[3], role) << len;
  }
}

TEST(ZzMachine, PullbackQualityBounds) {
  // Volumes are set against the 900 of the last trend swing. 449 is under half and gives "A"; 450
  // is exactly 0.5 and already "B"; 720 is exactly 0.8 and still "B". 900 is a ratio of 1.0 with
  // no exit, and 901 is the first to set exitRatio.
  struct Case {
    double vol;
    const char* quality;
    bool exit;
  } cases[] = {{450, "B", false}, {720, "B", false}, {900, "none", false}, {901, "none", true}, {449, "A", false}};
  for (const auto& c : cases) {
    Legs legs = legs_a();
    legs[7].vol = c.vol;
    const json o = _zz_machine(legs, {}, 0.25, 33).out;
    EXPECT_EQ(o["quality"], c.quality) << c.vol;
    EXPECT_EQ(o["exitRatio"], c.exit) << c.vol;
  }
  // A running leg in the regime's direction is no pullback.
  Legs legs = legs_a();
  legs.push_back(leg(105.75, 106.75, 100, 30, 32));
  legs = finish(legs);
  const json o = _zz_machine(legs, {}, 0.25, 33).out;
  EXPECT_EQ(o["pb"], false);
  // The ratio has nothing to measure and is null, while quality and setup stay definite. Having no
  // pullback is a known state, unlike the pullback with missing volume further down.
  EXPECT_TRUE(o["ratio"].is_null());
  EXPECT_EQ(o["quality"], "none");
  EXPECT_EQ(o["setup"], false);
  // A pullback without volume: quality and setup unknown, with its note.
  legs = legs_a();
  legs[7].vol = 0;
  const MachineResult m = _zz_machine(legs, {}, 0.25, 33);
  EXPECT_TRUE(m.out["quality"].is_null());
  EXPECT_TRUE(m.out["setup"].is_null());
  EXPECT_TRUE(m.out["pbVol"].is_null());
  EXPECT_EQ(m.notes, S({"no volume on the pullback"}));
}

TEST(ZzMachine, ExhaustionStepAtTheBound) {
  // The two swings compared are legs 4 and 6. 700 / 1000 is exactly 0.7 and no exhaustion step;
  // 699 is the first volume under the bound. The pullback's 350 is then at or just over half of
  // leg 6, quality "B", which still allows a setup.
  for (auto [vol, seq] : std::vector<std::pair<double, int>>{{700, 0}, {699, 1}}) {
    Legs legs = legs_a();
    legs[4].vol = 1000;
    legs[6].vol = vol;
    const json o = _zz_machine(legs, {}, 0.25, 33).out;
    EXPECT_EQ(o["exhaustSeq"], seq) << vol;
    EXPECT_EQ(o["exhaust"], seq == 1) << vol;
    EXPECT_EQ(o["setup"], seq == 0) << vol;  // exhaustion blocks the setup
    TrendParams p;
    p.exhaustRule = "ignore";
    // Under "ignore" a step of exhaustion no longer blocks the setup, so both volumes give true.
    EXPECT_EQ(_zz_machine(legs, p, 0.25, 33).out["setup"], true);
  }
  // A trend swing without volume: the walk has a gap.
  Legs legs = legs_a();
  legs[4].vol = 0;
  TrendParams p;
  // With the void rule off, the short counter leg after leg 4 is not weighed against the missing
  // volume. The machine gets through to the end, and the gap shows only in the outputs that read
  // that swing.
  p.voidRatio = 0;
  const MachineResult m = _zz_machine(legs, p, 0.25, 33);
  EXPECT_TRUE(m.out["exhaustSeq"].is_null());
  EXPECT_TRUE(m.out["exhaust"].is_null());
  EXPECT_TRUE(m.out["strong"].is_null());
  EXPECT_EQ(m.notes, S({"no volume on a trend swing - exhaustion unknown", "no volume on the previous trend swing",
                       "no volume on the previous legs"}));  // the last swing's climax test has a gap
}

TEST(ZzMachine, ClimaxTest) {
  Legs legs = finish({leg(100, 101, 100, 0, 2), leg(101, 100.5, 100, 2, 4), leg(100.5, 101.5, 100, 4, 6),
                      leg(101.5, 104.0, 300, 6, 9), leg(104, 103, 10, 9, 10)});
  // Leg 3 is tested against the three legs before it. Their mean volume is 100, so 300 gives
  // exactly 3.0, and reaching the factor is enough.
  ClimaxCheck c = _climax_test(legs, 3, 3.0, 3, "day");
  EXPECT_EQ(c.climax, true);
  EXPECT_DOUBLE_EQ(*c.volX, 3.0);
  EXPECT_TRUE(c.enough);
  // The night phase never gives a climax under "day".
  legs[3].phase = 0;
  EXPECT_EQ(_climax_test(legs, 3, 3.0, 3, "day").climax, false);
  EXPECT_EQ(_climax_test(legs, 3, 3.0, 3, "always").climax, true);
  // Too few legs before it.
  c = _climax_test(legs, 1, 3.0, 3, "always");
  EXPECT_EQ(c.climax, false);
  // With one leg before it instead of three, the answer is a definite false. The flag enough and
  // the empty lenOk tell it apart from a leg that was measured and failed.
  EXPECT_FALSE(c.enough);
  EXPECT_FALSE(c.lenOk.has_value());
  // A leg before without volume: unknown when the known part could still reach.
  legs[0].vol = 0;
  c = _climax_test(legs, 3, 3.0, 3, "always");
  // The two known volumes sum to 200. At factor 3 over three legs the tested leg needs at least
  // the sum of all three, so 300 still passes if the missing leg had 100 or less. The answer is
  // open.
  EXPECT_FALSE(c.climax.has_value());
  EXPECT_TRUE(c.noVol);
  EXPECT_FALSE(c.volX);
  // 150 is already under the known sum of 200. Whatever the missing volume was, the test fails, so
  // the answer is false and not unknown.
  legs[3].vol = 150;
  EXPECT_EQ(_climax_test(legs, 3, 3.0, 3, "always").climax, false);
}

TEST(ZzMachine, ParamsAreReadAndClamped) {
  // Numeric text is read and values outside the range are pulled to its bound, such as 9 to 2.0. A
  // boolean does not count as the number 1, and names must match in case, so "LASTLEG" falls back
  // to "trend".
  const TrendParams p = _trend_params(json{{"dslN", "4"}, {"lenN", 2.5}, {"qualA", 9}, {"tolTicks", true},
                                           {"refSwing", "LASTLEG"}, {"guardAt", "all"}});
  EXPECT_EQ(p.dslN, 4);
  EXPECT_EQ(p.lenN, 3);  // half up
  EXPECT_EQ(p.qualA, 2.0);
  EXPECT_EQ(p.tolTicks, 0);
  EXPECT_EQ(p.refSwing, "trend");
  EXPECT_EQ(p.guardAt, "all");
  // Parameters that are not an object at all give the defaults.
  EXPECT_EQ(_trend_params("x").dslN, 3);
  EXPECT_EQ(_t(0.625, 0.25), 3);   // 2.5 ticks up
  EXPECT_EQ(_t(-0.625, 0.25), -2);  // -2.5 ticks up
  // In double arithmetic 28.0 / 100 * 100 comes out slightly above 28, so a plain <= would fail.
  // Both comparisons need a tolerance for values that sit on a bound.
  EXPECT_TRUE(_ge(28.0 / 100 * 100, 28));
  EXPECT_TRUE(_le(28.0 / 100 * 100, 28));
}

// ---------------------------------------------------------------------------
// Phases and anchors

TEST(ZzPhases, DayBoundsAndAnchors) {
  // On this March day the bounds are 00:00, 08:00, 10:00, 13:30, 14:30 and 21:15 Berlin time. New
  // York already keeps summer time and Berlin does not, which puts the fourth bound at 13:30
  // instead of 14:30.
  const auto b = _day_bounds(1773133200000 + 1);
  EXPECT_EQ(b, (std::array<int64_t, 6>{1773097200000, 1773126000000, 1773133200000, 1773145800000, 1773149400000,
                                       1773173700000}));
  EXPECT_EQ(_day_bounds(1774960200000)[3], 1774960200000);  // 14:30 once both zones keep summer time
  // A phase includes its first millisecond and excludes that of the next phase.
  EXPECT_EQ(zzphase(1773126000000 - 1), "night");
  EXPECT_EQ(zzphase(1773126000000), "europe");
  EXPECT_EQ(zzphase(1773173700000 + 3600000), "late");
  EXPECT_EQ(zzphase(1773097200000 + 86400000), "night");  // next midnight
  // Only real numbers are taken as times. A boolean or a numeric string gives null rather than a
  // phase.
  EXPECT_TRUE(zzphase(true).is_null());
  EXPECT_TRUE(zzphase("1773126000000").is_null());
  EXPECT_EQ(*phase_start_ms(json(1773145800000 + 5)), 1773145800000);
  // The session starts at 17:00 in Chicago, which is 23:00 in Berlin during the weeks when only
  // the American clock has changed. The usual winter offset would give midnight.
  EXPECT_EQ(scope_anchor(1773147600000, "session"), 1773093600000);
  EXPECT_EQ(_anchor_text(1773093600000), "23:00");
  // It is 08:00 in Berlin, so 09:15 has not come yet today and the anchor is 09:15 of the day
  // before, 22 hours 45 minutes back.
  EXPECT_EQ(scope_anchor(1773126000000, "time", "09:15"), 1773044100000);
  const int64_t t = 1773126000000, five = scope_anchor(t, "time", "17:00");
  // Text that is not a valid hour and minute falls back to 17:00 instead of failing. Spaces around
  // a valid time are accepted, and an unknown scope name falls back to the phase start.
  for (const json& bad : {json("25:00"), json("9"), json("a:b"), json(""), json("9:75"), json(nullptr)})
    EXPECT_EQ(scope_anchor(t, "time", bad), five) << bad.dump();
  EXPECT_EQ(scope_anchor(t, "time", " 09:15 "), 1773044100000);
  EXPECT_EQ(scope_anchor(t, "bogus"), phase_start_ms(t));
}

TEST(ZzPhases, BerlinRuleChangesAtOneUtc) {
  // 2026: last Sundays 29 March and 25 October.
  const int64_t mar = 1774746000000, oct = 1792890000000;  // 01:00 UTC on each
  EXPECT_EQ(_berlin_rule_offset_ms(mar - 1), 3600000);
  EXPECT_EQ(_berlin_rule_offset_ms(mar), 7200000);
  EXPECT_EQ(_berlin_rule_offset_ms(oct - 1), 7200000);
  EXPECT_EQ(_berlin_rule_offset_ms(oct), 3600000);
  // The general offset function must agree with the plain rule on both sides of each change, where
  // an error of one hour or one millisecond would show.
  for (int64_t t : {mar - 1, mar, oct - 1, oct}) EXPECT_EQ(_berlin_offset_ms(t), _berlin_rule_offset_ms(t));
  // The October overlap reads as its first (summer) occurrence.
  const int64_t wall = 1792895400000;  // 25 Oct 2026 02:30 on the Berlin clock, as ms
  // 02:30 occurs twice that night. Taking off two hours gives 00:30 UTC, before the change at
  // 01:00 UTC; the second occurrence would be 01:30 UTC.
  EXPECT_EQ(_berlin_rule_local_to_utc_ms(wall), wall - 7200000);
  EXPECT_EQ(_berlin_local_to_utc_ms(wall), wall - 7200000);
}

// ---------------------------------------------------------------------------
// Scope legs

// Rows every step ms from first, a saw of 3-point swings.
RowsPtr rows_from(int64_t first, size_t n, int64_t step = M1) {
  auto rows = std::make_shared<std::vector<RowPtr>>();
  for (size_t i = 0; i < n; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = first + static_cast<int64_t>(i) * step;
    r->ets = r->ts + step;
    // The base climbs from 100.00 in steps of one tick for 12 rows, turns at 103.00 and falls for
    // 12 rows. Each swing exceeds the 8 ticks of SW8, so every turn makes a pivot, and the swings
    // have equal length and volume.
    const double base = 100 + ((i / 12) % 2 ? static_cast<double>(12 - i % 12) : static_cast<double>(i % 12)) * 0.25;
    r->o = base, r->c = base, r->h = base + 0.25, r->l = base - 0.25, r->v = 100;
    rows->push_back(r);
  }
  return rows;
}

// A reversal of 8 ticks ends a leg. The two ATR settings are left at their defaults, since this
// mode measures in ticks.
const SwingArgs SW8 = _swing_args("ticks", 8, nullptr, nullptr);

TEST(ZzScopeLegs, WarmUpAndLimits) {
  const int64_t A = 1767603600000;  // midday, 10:00 Berlin on 2026-01-05
  // 120 rows before the anchor scan; 119 are "warm"; none are "short".
  ZzScope s = _scope_legs(rows_from(A - 120 * M1, 200), "phase", "17:00", SW8, 0.25, M1);
  EXPECT_TRUE(s.ok()) << s.error;
  EXPECT_EQ(*s.anchor, A);
  EXPECT_EQ(s.anchorText, "10:00");
  EXPECT_EQ(s.rows.size(), 200u);
  EXPECT_EQ(s.last, 199);
  ASSERT_FALSE(s.legs->empty());
  // A leg belongs to the scope by its end, so one that began in the warm-up rows may still be the
  // first. The kept legs are renumbered from 0.
  EXPECT_GE(s.legs->front().tsB, A);
  EXPECT_EQ(s.legs->front().idx, 0);
  s = _scope_legs(rows_from(A - 119 * M1, 200), "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(s.error, "warm");
  EXPECT_EQ(*s.before, 119);
  // The first row lies exactly on the anchor. The list covers the start of the scope and lacks
  // only the warm-up, hence "warm". One minute later the scope's own first row is missing, and the
  // answer is "short".
  s = _scope_legs(rows_from(A, 200), "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(s.error, "warm");
  EXPECT_EQ(*s.before, 0);
  s = _scope_legs(rows_from(A + M1, 200), "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(s.error, "short");
  EXPECT_EQ(*s.before, 0);
  s = _scope_legs(rows_from(A, 2), "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(s.error, "few");
  EXPECT_EQ(s.nrows, 2u);
  // Session scope on 10-second bars: 4881 rows from the anchor on are too many.
  const int64_t S0 = T0 - 14 * 3600000;  // 17:00 exchange time the day before
  // 120 warm-up rows and 4881 scope rows make 5001, one more than the scan takes. The scope is
  // refused rather than cut, because a cut would drop legs from its start.
  s = _scope_legs(rows_from(S0 - 120 * 10000, 120 + 4881, 10000), "session", "17:00", SW8, 0.25, 10000);
  EXPECT_EQ(s.error, "long");
  EXPECT_EQ(*s.anchor, S0);
  EXPECT_EQ(s.anchorText, "00:00");
  s = _scope_legs(rows_from(S0 - 300 * 10000, 300 + 4880, 10000), "session", "17:00", SW8, 0.25, 10000);
  EXPECT_TRUE(s.ok()) << s.error;
  // Of the 300 rows before the anchor only the last 120 are kept, which with 4880 scope rows makes
  // exactly 5000.
  EXPECT_EQ(s.rows.size(), 5000u);
  // A row without prices in the scan refuses with the anchor.
  auto bad = std::make_shared<std::vector<RowPtr>>(*rows_from(A - 120 * M1, 200));
  // Rows are shared through pointers, so the row is cloned before it is changed. Row 10 lies in
  // the warm-up, which shows that a gap there refuses the scope as well.
  auto hole = std::make_shared<BarRow>(*(*bad)[10]);
  hole->h = std::nan("");
  (*bad)[10] = hole;
  s = _scope_legs(bad, "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(s.error, "bad_row");
  EXPECT_EQ(*s.anchor, A);
}

TEST(ZzScopeLegs, RunningLegBeforeTheAnchorGivesNoLegs) {
  const int64_t A = 1767603600000;
  auto rows = std::make_shared<std::vector<RowPtr>>();
  for (int i = 0; i < 130; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = A - 120 * M1 + i * M1;
    // The price rises until row 100 and then gives back 0.29 points, far less than the 8 ticks a
    // reversal needs. The running leg therefore ends at row 100, twenty rows before the anchor.
    // The scope is valid but has no leg, which is not an error.
    const double p = i < 100 ? 100 + i * 0.25 : 125 - (i - 100) * 0.01;  // the top lies before the anchor
    r->o = r->c = p, r->h = p + 0.25, r->l = p - 0.25, r->v = 10;
    rows->push_back(r);
  }
  const ZzScope s = _scope_legs(rows, "phase", "17:00", SW8, 0.25, M1);
  ASSERT_TRUE(s.ok()) << s.error;
  EXPECT_TRUE(s.legs->empty());
}

TEST(ZzScopeLegs, CacheHitsOnlyTheSameListAndRows) {
  const int64_t A = 1767603600000;
  _clear_legs_cache();
  RowsPtr rows = rows_from(A - 120 * M1, 200);
  // The counter goes up with each real scan, so its difference tells a cache hit from a miss. The
  // checks are relative to c0 because other tests scan too.
  const uint64_t c0 = _scan_count();
  const ZzScope s1 = _scope_legs(rows, "phase", "17:00", SW8, 0.25, M1);
  const ZzScope s2 = _scope_legs(rows, "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(_scan_count(), c0 + 1);
  EXPECT_EQ(s1.legs.get(), s2.legs.get());  // shared, never copied
  // The same rows in a new list object miss.
  RowsPtr copy = std::make_shared<std::vector<RowPtr>>(*rows);
  _scope_legs(copy, "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(_scan_count(), c0 + 2);
  // Other settings miss.
  _scope_legs(rows, "phase", "17:00", _swing_args("ticks", 10.5, nullptr, nullptr), 0.25, M1);
  EXPECT_EQ(_scan_count(), c0 + 3);
  // A changed newest bar misses.
  auto changed = std::make_shared<std::vector<RowPtr>>(*rows);
  const ZzScope s3 = _scope_legs(changed, "phase", "17:00", SW8, 0.25, M1);
  auto last = std::make_shared<BarRow>(*changed->back());
  last->c += 0.25;
  // The list object stays the same and only its last element is swapped, as when a live bar
  // updates. Identity of the list is therefore not enough for a hit; the newest row has to be
  // compared as well.
  changed->back() = last;
  _scope_legs(changed, "phase", "17:00", SW8, 0.25, M1);
  EXPECT_EQ(_scan_count(), c0 + 5);
  // A list freed and a new one made (perhaps at the same address) never hits.
  const void* addr = nullptr;
  for (int round = 0; round < 20; ++round) {
    // Each round's list dies at the end of the round, and the allocator may hand out the same
    // address again. It holds the same row pointers under the same settings, so a cache that
    // trusted a bare address would hit here.
    auto fresh = std::make_shared<std::vector<RowPtr>>(*rows);
    if (addr == nullptr) addr = fresh.get();
    const uint64_t before = _scan_count();
    _scope_legs(fresh, "phase", "17:00", SW8, 0.25, M1);
    EXPECT_EQ(_scan_count(), before + 1) << round;
  }
}

TEST(ZzScopeLegs, MachineOnCachedLegsAnswersAsAFreshRun) {
  // The machine's answer kept with a cache entry must be the one for the very
  // arguments asked: every argument set, asked twice and interleaved, against the
  // same legs held outside the cache.
  const int64_t S0 = T0 - 14 * 3600000;
  _clear_legs_cache();
  // A wandering market with uneven volume, so that trends open, change and void.
  auto list = std::make_shared<std::vector<RowPtr>>();
  for (int i = 0; i < 120 + 3000; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = S0 - 120 * 10000 + int64_t{i} * 10000;
    r->ets = r->ts + 10000;
    // Three sines with unrelated periods, rounded to whole ticks, give swings of changing length.
    // The volume runs through 40 to 190 in a scattered order, so length and volume do not move
    // together.
    const double base = 100 + 0.25 * std::round(14 * std::sin(i / 9.0) + 9 * std::sin(i / 31.0) + 5 * std::sin(i / 4.0));
    r->o = base, r->c = base, r->h = base + 0.25, r->l = base - 0.25;
    r->v = 40 + (i * 37) % 151;
    list->push_back(r);
  }
  const RowsPtr rows = list;
  const ZzScope s = _scope_legs(rows, "session", "17:00", SW8, 0.25, 10000);
  ASSERT_TRUE(s.ok()) << s.error;
  // A copy in a vector of its own, which the machine cannot match to the cache entry. Its answers
  // serve as the reference.
  const Legs outside = *s.legs;
  std::vector<TrendParams> ps(5);
  ps[1].dslN = 1;
  ps[2].voidRatio = 0;
  ps[3].refSwing = "lastLeg";
  ps[4].halfDsl = 1.5;
  // One set of machine arguments: p is the index into ps. Each of the later entries differs from
  // the first in one argument, so a key that left out that argument would return the first entry's
  // answer.
  struct Ask {
    size_t p;
    double tick;
    std::optional<int64_t> last;
  };
  const std::vector<Ask> asks = {{0, 0.25, s.last}, {1, 0.25, s.last}, {2, 0.25, s.last}, {3, 0.25, s.last},
                                 {4, 0.25, s.last}, {0, 0.5, s.last},  {0, 0.25, std::nullopt}, {0, 0.25, 3}};
  std::set<std::string> distinct;
  // The first round can fill the kept answers and the second can read them. Running through all
  // sets in between also shows whether one set's answer overwrites another's.
  for (int round = 0; round < 2; ++round)
    for (const Ask& a : asks) {
      const MachineResult want = _zz_machine(outside, ps[a.p], a.tick, a.last);
      const MachineResult got = _zz_machine(*s.legs, ps[a.p], a.tick, a.last);
      EXPECT_EQ(got.out, want.out) << a.p << " " << a.tick << " " << round;
      EXPECT_EQ(got.roles, want.roles) << a.p;
      EXPECT_EQ(got.epOf, want.epOf) << a.p;
      EXPECT_EQ(got.notes, want.notes) << a.p;
      distinct.insert(want.out.dump() + json(want.roles).dump());
    }
  // The argument sets give different answers, so an answer kept under the wrong
  // arguments shows.
  EXPECT_GE(distinct.size(), 4u);
}

TEST(ZzScopeLegs, SeededBarWithoutVolumeMakesTheLegUnknown) {
  const int64_t A = 1767603600000;
  auto rows = std::make_shared<std::vector<RowPtr>>(*rows_from(A - 120 * M1, 200));
  const ZzScope s = _scope_legs(rows, "phase", "17:00", SW8, 0.25, M1);
  ASSERT_TRUE(s.ok());
  const ZzLeg& g = s.legs->front();
  // Mark one row inside the first scope leg as seeded without volume.
  auto copy = std::make_shared<std::vector<RowPtr>>(*rows);
  const size_t at = static_cast<size_t>(g.a + 1);  // rows are the scanned rows (scan starts at 0 here)
  auto r = std::make_shared<BarRow>(*(*copy)[at]);
  r->flow = 0, r->v = 0;
  (*copy)[at] = r;
  const ZzScope s2 = _scope_legs(copy, "phase", "17:00", SW8, 0.25, M1);
  ASSERT_TRUE(s2.ok());
  // The other rows of the leg still carry 100 each, but the sum would be too small. One bar
  // without volume therefore sets the whole leg to 0, the value the machine reads as missing.
  EXPECT_EQ(s2.legs->front().vol, 0);
  EXPECT_TRUE(s2.legs->front().noFlow);
  // A seeded row with a real volume keeps the sum.
  auto copy2 = std::make_shared<std::vector<RowPtr>>(*rows);
  auto r2 = std::make_shared<BarRow>(*(*copy2)[at]);
  // Flow of 0 alone does not spoil a leg. The volume has to be missing too.
  r2->flow = 0;
  (*copy2)[at] = r2;
  EXPECT_GT(_scope_legs(copy2, "phase", "17:00", SW8, 0.25, M1).legs->front().vol, 0);
}

TEST(Concurrency, ZigzagMemosAgreeAcrossThreads) {
  const int64_t A = 1767603600000;
  std::vector<RowsPtr> lists;
  // The lists differ in their number of warm-up rows but share the anchor, so a result handed out
  // for the wrong list shows up in the comparison.
  for (int i = 0; i < 6; ++i) lists.push_back(rows_from(A - (120 + i) * M1, 200 + static_cast<size_t>(i)));
  std::vector<json> want;
  for (const auto& l : lists) {
    const ZzScope s = _scope_legs(l, "phase", "17:00", SW8, 0.25, M1);
    ASSERT_TRUE(s.ok()) << s.error;
    json j = json::array();
    for (const auto& g : *s.legs) j.push_back(g.to_json());
    want.push_back(j);
  }
  // The expected answers were made on one thread beforehand. Workers only read the lists and count
  // mismatches in an atomic, and the single check comes after the joins.
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // The shift by t puts the threads on different lists in the same round while each thread
        // still visits all six. Entries are thus read and replaced at the same time.
        const size_t i = static_cast<size_t>((round + t) % 6);
        const ZzScope s = _scope_legs(lists[i], "phase", "17:00", SW8, 0.25, M1);
        json j = json::array();
        if (!s.ok()) {
          ++bad;
          continue;
        }
        for (const auto& g : *s.legs) j.push_back(g.to_json());
        if (j != want[i]) ++bad;
        // A new day each round makes the memo of day bounds change under load. One millisecond
        // later is the same day, so both calls must agree.
        const int64_t day = 1767603600000 + static_cast<int64_t>(round) * 86400000;
        if (_day_bounds(day) != _day_bounds(day + 1)) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---------------------------------------------------------------------------
// The operations

std::vector<RowPtr> swing_rows() { return qzv::testing::swing_rows(T0, 30000); }

// A null tail asks for the default number of rows.
PortCall legs_call(RowsPtr rows, json tail = nullptr) {
  return PortCall{"legs",
                  {PortArg(std::move(rows))},
                  {{"mode", "ticks"}, {"ticks", 8}, {"tick", 0.25}, {"tf_ms", M1}, {"tail", std::move(tail)}}};
}

TEST(ZzPort, LegsGolden) {
  auto rows = std::make_shared<const std::vector<RowPtr>>(swing_rows());
  const json a = _op_legs(legs_call(rows));
  EXPECT_TRUE(a["error"].is_null());
  EXPECT_EQ(a["n"], 8);
  EXPECT_EQ(a["rows"], 40);
  EXPECT_EQ(a["last"], 39);
  const int abs[] = {15, 10, 18, 16, 21, 10, 14, 16}, bars[] = {5, 3, 5, 5, 7, 3, 4, 5};
  for (int i = 0; i < 8; ++i) {
    const json& g = a["legs"][static_cast<size_t>(i)];
    EXPECT_EQ(g["abs"], abs[i]) << i;
    EXPECT_EQ(g["bars"], bars[i]) << i;
    EXPECT_EQ(g["etsB"], g["tsB"].get<int64_t>() + 30000) << i;
    // The rows start at 14:00 Berlin and the data phase begins at 14:30 on this winter date, so
    // the last two legs carry the later phase.
    EXPECT_EQ(g["phase"], i < 6 ? "midday" : "data") << i;
    EXPECT_EQ(g["idx"], i);
  }
}

TEST(ZzPort, LegsArguments) {
  auto many = std::make_shared<std::vector<RowPtr>>();
  for (int k = 0; k < 150; ++k)
    for (const auto& r : swing_rows()) {
      auto c = std::make_shared<BarRow>(*r);
      c->ts += k * 40 * M1;
      many->push_back(c);
    }
  // The tail is held between 3 and 5000 rows, and without one 600 are used.
  EXPECT_EQ(_op_legs(legs_call(many, 2))["rows"], 3);
  EXPECT_EQ(_op_legs(legs_call(many, 100000))["rows"], 5000);
  EXPECT_EQ(_op_legs(legs_call(many))["rows"], 600);
  const json f = _op_legs(legs_call(std::make_shared<const std::vector<RowPtr>>(std::vector<RowPtr>(
      many->begin(), many->begin() + 2))));
  EXPECT_EQ(f["error"], "few");
  EXPECT_EQ(f["rows"], 2);
  EXPECT_EQ(f["last"], 1);
  EXPECT_EQ(f["n"], 0);
  // Mode names are matched in lower case only, and any other spelling means "ticks". Text in place
  // of a number is ignored, and a length of 2.5 rounds half up to 3.
  EXPECT_EQ(_swing_args("ATR", 10, 14, 1.75).mode, "ticks");
  EXPECT_EQ(_swing_args("atr", 10, 14, 1.75).mode, "atr");
  EXPECT_EQ(_swing_args("ticks", 10.5, 14, 1.75).ticks, 10.5);
  EXPECT_EQ(_swing_args("ticks", "x", 2.5, 99).atr_len, 3);
  // The operation name is matched exactly. An unknown or absent name throws instead of returning
  // an error answer.
  EXPECT_THROW(zz_port(PortCall{"LEGS", {}, {}}), std::out_of_range);
  EXPECT_THROW(zz_port(PortCall{std::nullopt, {}, {}}), std::out_of_range);
}

TEST(ZzPort, TrendAnswerShapes) {
  const int64_t A = 1767603600000;
  PortCall call{"trend",
                {PortArg(rows_from(A - 120 * M1, 200))},
                {{"mode", "ticks"}, {"ticks", 8}, {"tick", 0.25}, {"tf_ms", M1}, {"scope", "PHASE"}}};
  json a = zz_port(call).value();
  EXPECT_TRUE(a["error"].is_null());
  EXPECT_EQ(a["anchor"], A);
  EXPECT_EQ(a["anchorText"], "10:00");
  EXPECT_EQ(a["roles"].size(), a["legs"].get<size_t>());
  EXPECT_EQ(a["out"].size(), 35u);
  // Equal legs of the saw never open a regime: the key is the scope start.
  EXPECT_EQ(a["state"]["regime"], "none");
  EXPECT_EQ(a["state"]["chgKey"], json::array({"start", A}));
  // Refusals carry the anchor fields, no values and no notes.
  call.args[0] = PortArg(rows_from(A - 100 * M1, 200));
  // The 100 rows before the anchor are fewer than the 120 needed. The anchor is already known at
  // this point and is reported. With only two rows the refusal comes before any anchor, so those
  // fields are null and the row count takes the place of before.
  a = zz_port(call).value();
  EXPECT_EQ(a, (json{{"error", "warm"}, {"anchor", A}, {"anchorText", "10:00"}, {"before", 100}, {"out", nullptr},
                     {"notes", json::array()}}));
  call.args[0] = PortArg(rows_from(A, 2));
  a = zz_port(call).value();
  EXPECT_EQ(a, (json{{"error", "few"}, {"anchor", nullptr}, {"anchorText", nullptr}, {"rows", 2}, {"out", nullptr},
                     {"notes", json::array()}}));
}


// ---------------------------------------------------------------------------
// Climax and divergence

Legs climax_legs() {
  return finish({leg(100.00, 102.00, 400, 0, 4), leg(102.00, 100.50, 300, 4, 8), leg(100.50, 103.00, 500, 8, 12),
                 leg(103.00, 101.25, 400, 12, 15), leg(101.25, 106.25, 1500, 15, 20), leg(106.25, 105.25, 200, 20, 22)});
}

// Scanned rows 0..24 with the given (open, high, low, close) from row 20 on.
RowsPtr climax_rows() {
  auto rows = std::make_shared<std::vector<RowPtr>>();
  const double ohlc[5][4] = {{105.75, 106.25, 105.50, 106.00},
                             {106.00, 106.00, 105.25, 105.50},
                             {105.50, 105.75, 105.25, 105.50},
                             {105.50, 105.75, 105.00, 105.25},
                             {105.25, 105.50, 105.00, 105.50}};
  for (int i = 0; i < 25; ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = T0 + i * M1;
    // The rows before the climax's end only fill the list so that leg indices point at the right
    // bars.
    r->o = r->c = 103, r->h = 103.25, r->l = 102.75;
    if (i >= 20) r->o = ohlc[i - 20][0], r->h = ohlc[i - 20][1], r->l = ohlc[i - 20][2], r->c = ohlc[i - 20][3];
    rows->push_back(r);
  }
  return rows;
}

TEST(ZzClimax, GoldenAutoChoosesTheFinishedClimax) {
  const RowsPtr rows = climax_rows();
  const ScopeRows sr{rows, 0};
  std::vector<std::string> notes;
  // Row 21 is the first bar to close down after the top, and its low of 105.25 is the reference.
  // The entry is one tick below, the stop two ticks above the extreme, and the target half the
  // leg's 20 ticks from the entry. Reward over risk is 10 / 7.
  json o = _climax_eval(climax_legs(), &sr, 0.25, ClimaxArgs{}, notes);
  const json want = {{"climax", true},  {"volX", 3.75},      {"lenOk", true},    {"enough", true},  {"dir", "up"},
                     {"legTicks", 20},  {"legVol", 1500},    {"extreme", 106.25}, {"confirmed", true},
                     {"revBar", true},  {"revRef", 105.25},  {"entry", 105.0},   {"stop", 106.75},
                     {"target", 102.5}, {"setup", true},     {"id", 1767619200000}, {"prevRatio", 3.75}};
  for (const auto& [k, v] : want.items()) EXPECT_EQ(o[k], v) << k;
  EXPECT_NEAR(o["rr"].get<double>(), 10.0 / 7, 1e-12);
  EXPECT_TRUE(notes.empty());
  size_t i = 0;
  for (const auto& [k, v] : o.items()) EXPECT_EQ(k, CLIMAX_OUTPUTS[i++]);
  ClimaxArgs two;
  // The reference drops by one tick, and entry and target move with it while the stop stays. The
  // risk becomes 8 ticks against 10 of reward, so rr is 1.25.
  two.rev = "twoBars";
  o = _climax_eval(climax_legs(), &sr, 0.25, two, notes);
  EXPECT_EQ(o["revRef"], 105.0);
  EXPECT_EQ(o["entry"], 104.75);
  EXPECT_EQ(o["target"], 102.25);
  EXPECT_EQ(o["rr"], 1.25);
}

TEST(ZzClimax, ChoicesAndEdges) {
  const RowsPtr rows = climax_rows();
  const ScopeRows sr{rows, 0};
  std::vector<std::string> notes;
  // "last" with one leg: the empty form.
  ClimaxArgs last;
  last.leg = "last";
  json o = _climax_eval(finish({leg(100, 102, 400, 0, 4)}), &sr, 0.25, last, notes);
  EXPECT_EQ(o["climax"], false);
  EXPECT_EQ(o["setup"], false);
  EXPECT_TRUE(o["dir"].is_null());
  EXPECT_TRUE(o["id"].is_null());
  // A running climax is chosen even when the finished leg is one too.
  Legs legs = climax_legs();
  // The running leg has 2500 against a mean of (500 + 400 + 1500) / 3 = 800, a factor of 3.125, so
  // it qualifies as well.
  legs.back() = leg(106.25, 102.25, 2500, 20, 24);
  legs = finish(legs);
  o = _climax_eval(legs, &sr, 0.25, ClimaxArgs{}, notes);
  EXPECT_EQ(o["climax"], true);
  EXPECT_EQ(o["dir"], "down");
  EXPECT_EQ(o["confirmed"], false);
  EXPECT_EQ(o["revBar"], true);  // row 24 closes up after the down leg
  // The same running leg without volume: two possible choices, only agreement stays.
  legs.back().vol = 0;
  notes.clear();
  o = _climax_eval(legs, &sr, 0.25, ClimaxArgs{}, notes);
  // The running leg might be the climax or the finished one might be chosen instead. Both outcomes
  // give climax and enough as true, so these stay; fields that would differ between the two legs
  // become null.
  EXPECT_EQ(o["climax"], true);
  EXPECT_EQ(o["enough"], true);
  for (const char* k : {"confirmed", "dir", "legTicks", "extreme", "id", "legVol", "volX"}) EXPECT_TRUE(o[k].is_null()) << k;
  EXPECT_EQ(notes, S({"no volume on the climax leg"}));
  // The extreme bar itself may be the reversal bar.
  auto rows2 = std::make_shared<std::vector<RowPtr>>(*rows);
  auto r20 = std::make_shared<BarRow>(*(*rows2)[20]);
  r20->c = 105.75, r20->o = 106.0;
  (*rows2)[20] = r20;
  const ScopeRows sr2{rows2, 0};
  o = _climax_eval(climax_legs(), &sr2, 0.25, ClimaxArgs{}, notes);
  // Row 20 now closes below its open, so its own low is the reference.
  EXPECT_EQ(o["revRef"], 105.5);
  // 50 % of a 15-tick leg is 8 ticks (7.5 rounded half up).
  legs = climax_legs();
  legs[3] = leg(103.00, 102.50, 400, 12, 15);
  legs[4] = leg(102.50, 106.25, 1500, 15, 20);
  legs = finish(legs);
  o = _climax_eval(legs, &sr, 0.25, ClimaxArgs{}, notes);
  ASSERT_EQ(o["climax"], true);
  EXPECT_EQ((o["entry"].get<double>() - o["target"].get<double>()) / 0.25, 8);
}

// Two rising highs with falling volume: leg 2 ends at 104.00 with 1200, leg 4 at 105.50 with 700.
// Leg 5 then falls 10 ticks with 900, and leg 6 is the running pullback.
Legs div_legs() {
  return finish({leg(100.00, 102.00, 800, 0, 4), leg(102.00, 101.00, 300, 4, 6), leg(101.00, 104.00, 1200, 6, 11),
                 leg(104.00, 102.50, 500, 11, 14), leg(102.50, 105.50, 700, 14, 19), leg(105.50, 103.00, 900, 19, 23),
                 leg(103.00, 104.50, 500, 23, 26)});
}

RowsPtr lows_rows(double lo1, double lo2) {
  auto rows = std::make_shared<std::vector<RowPtr>>();
  for (double lo : {lo1, lo2}) {
    auto r = std::make_shared<BarRow>();
    r->l = lo, r->h = lo + 0.5;
    rows->push_back(r);
  }
  return rows;
}

TEST(ZzDiv, GoldenOnTrendExtremes) {
  const Legs legs = div_legs();
  const MachineResult m = _zz_machine(legs, {}, 0.25, 29);
  EXPECT_EQ(m.roles[2], "open");
  // Leg 5 has more volume than leg 4 and ends the regime. The candidate is still found from the
  // trend legs before it, so a void does not discard the two extremes.
  EXPECT_EQ(m.roles[5], "void");
  const auto cand = _div_cand_trend(legs, m, {}, 0.25);
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->x2, 4u);
  EXPECT_EQ(cand->x1, 2u);
  const RowsPtr rows = lows_rows(104.00, 104.25);
  const ScopeRows sr{rows, 0};
  std::vector<std::string> notes;
  // Volume at the second high is 700 / 1200, or 58.3 percent. The entry is one tick under the
  // lower bar low of 104.00 and the stop two ticks over 105.50. That is 9 ticks of risk against 10
  // to the target.
  const json o = _div_out(legs, &sr, 29, DivArgs{}, {}, 0.25, notes);
  const json want = {{"side", "bear"},     {"newExt", true},    {"volOk", true},        {"hint", true},
                     {"dbl", false},       {"warn", true},      {"counterVol", 900},    {"counterOk", true},
                     {"counterLonger", false}, {"confirmed", true}, {"pbVolOk", true},  {"intact", true},
                     {"setup", true},      {"ext1", 104.0},     {"ext2", 105.5},        {"entry", 103.75},
                     {"stop", 106.0},      {"target", 101.25},  {"id", 1767619140000}};
  for (const auto& [k, v] : want.items()) EXPECT_EQ(o[k], v) << k;
  EXPECT_NEAR(o["volPct"].get<double>(), 58.333333, 1e-6);
  EXPECT_NEAR(o["rr"].get<double>(), 10.0 / 9, 1e-12);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(o.size(), 21u);
  size_t i = 0;
  for (const auto& [k, v] : o.items()) EXPECT_EQ(k, DIV_OUTPUTS[i++]);
}

TEST(ZzDiv, Edges) {
  const RowsPtr rows = lows_rows(104.00, 104.25);
  const ScopeRows sr{rows, 0};
  std::vector<std::string> notes;
  // Exactly 70 % is no divergence.
  Legs legs = div_legs();
  // 840 / 1200 is exactly 0.7, and the bound itself does not count. Without the volume condition
  // the heavy counter leg alone confirms nothing.
  legs[4].vol = 840;
  json o = _div_out(legs, &sr, 29, DivArgs{}, {}, 0.25, notes);
  EXPECT_EQ(o["volOk"], false);
  EXPECT_EQ(o["confirmed"], false);
  // While X2 runs its volume is not judged.
  const Legs all = div_legs();
  // Cutting the list after leg 4 and finishing it again makes the second extreme the running leg.
  // Its volume can still grow, so every verdict built on it is null, while the side is already
  // fixed.
  legs = finish(Legs(all.begin(), all.begin() + 5));
  o = _div_out(legs, &sr, 20, DivArgs{}, {}, 0.25, notes);
  EXPECT_EQ(o["side"], "bear");
  for (const char* k : {"hint", "warn", "volPct", "volOk"}) EXPECT_TRUE(o[k].is_null()) << k;
  EXPECT_EQ(notes, S({"extreme 2 still running"}));
  // Basis "legs" never has a pullback.
  DivArgs by_legs;
  by_legs.basis = "legs";
  notes.clear();
  o = _div_out(div_legs(), &sr, 29, by_legs, {}, 0.25, notes);
  EXPECT_EQ(o["side"], "bull");
  for (const char* k : {"setup", "intact", "pbVolOk"}) EXPECT_EQ(o[k], false) << k;
  // A bull pullback touching X2's low on the same tick is not intact.
  legs = div_legs();
  // Mirrors all prices around 105, so highs become lows and the bear case becomes a bull case with
  // the same lengths and volumes. The rows are not mirrored, which is why no price levels are
  // checked here.
  for (auto& g : legs) g.pa = 210 - g.pa, g.pb = 210 - g.pb, g.up = !g.up, g.ticks = -g.ticks;
  o = _div_out(legs, &sr, 29, DivArgs{}, {}, 0.25, notes);
  EXPECT_EQ(o["side"], "bull");
  EXPECT_EQ(o["intact"], true);
  legs.back().pb = legs[4].pb;
  o = _div_out(legs, &sr, 29, DivArgs{}, {}, 0.25, notes);
  EXPECT_EQ(o["intact"], false);
  EXPECT_EQ(o["setup"], false);
  // A machine that depends on a missing volume: 21 nulls and its note.
  legs = legs_b();
  legs[3].vol = 0;
  notes.clear();
  o = _div_out(legs, &sr, 29, DivArgs{}, {}, 0.25, notes);
  ASSERT_EQ(o.size(), 21u);
  for (const auto& [k, v] : o.items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(notes, S({"no volume on a leg - trend unknown"}));
  // No candidate: the empty form.
  notes.clear();
  // A missing candidate is a known result and gives the empty form, in contrast to the nulls just
  // above for a machine that could not decide.
  o = _div_eval(legs, std::nullopt, DivArgs{}, 0.25, 29, &sr, notes);
  EXPECT_EQ(o, _div_none());
}

TEST(ZzPort, ScopeRefusalsOfClimaxAndDiv) {
  const int64_t A = 1767603600000;
  for (const char* op : {"climax", "div"}) {
    // Mode, tick and scope are left out and fall back to their defaults, under which the anchor is
    // the phase start.
    PortCall call{op, {PortArg(rows_from(A - 100 * M1, 200))}, {{"ticks", 8}, {"tf_ms", M1}}};
    json a = zz_port(call).value();
    EXPECT_EQ(a["error"], "warm");
    EXPECT_EQ(a["anchor"], A);
    EXPECT_EQ(a["anchorText"], "10:00");
    EXPECT_TRUE(a["out"].is_null());
    EXPECT_EQ(a["notes"], json::array());
    call.args[0] = PortArg(rows_from(A + M1, 200));
    EXPECT_EQ(zz_port(call).value()["error"], "short");
    call.args[0] = PortArg(rows_from(A - 120 * M1, 200));
    a = zz_port(call).value();
    EXPECT_TRUE(a["error"].is_null());
    // An accepted scope returns the full set of keys whether or not a climax or divergence is
    // present: 18 for climax and 21 for div.
    EXPECT_EQ(a["out"].size(), std::string(op) == "climax" ? 18u : 21u);
  }
  const int64_t S0 = T0 - 14 * 3600000;
  PortCall call{"climax", {PortArg(rows_from(S0 - 120 * 10000, 120 + 4881, 10000))},
                {{"scope", "session"}, {"tf_ms", 10000}}};
  const json a = zz_port(call).value();
  EXPECT_EQ(a["error"], "long");
  EXPECT_EQ(a["anchor"], S0);
}

}  // namespace
}  // namespace qzv::builder_ports3
