// The playbook engines port: the chart page's number rules and one fixture per engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builder/engine/builder.hpp"
#include "builder/ports/builder_ports.hpp"

namespace qzv::builder_ports {
namespace {

using builder::BarRow;
using builder::RowPtr;

// Bar times are epoch milliseconds, so M5 is 5 x 60 x 1000. Both constants are the defaults of
// rows_of and run, which have to agree on them for row indexes to come out right.
constexpr int64_t T0 = 1767618000000;
constexpr int64_t M5 = 300000;

// One bar in short form, copied field by field into a BarRow by rows_of. The d here is a plain
// double and cannot be absent, while cd stays empty unless a fixture gives a seventh value.
struct R {
  double o, h, l, c, v, d;
  std::optional<double> cd = std::nullopt;
};

// Builds evenly spaced bars: row i starts at start + i x step and its ets is the start of row i +
// 1, so the rows leave no gaps in time.
std::vector<RowPtr> rows_of(const std::vector<R>& rs, int64_t start = T0, int64_t step = M5) {
  std::vector<RowPtr> out;
  for (size_t i = 0; i < rs.size(); ++i) {
    auto r = std::make_shared<BarRow>();
    r->ts = start + static_cast<int64_t>(i) * step;
    r->ets = r->ts + step;
    r->o = rs[i].o, r->h = rs[i].h, r->l = rs[i].l, r->c = rs[i].c, r->v = rs[i].v;
    r->d = rs[i].d;
    r->cd = rs[i].cd;
    out.push_back(r);
  }
  return out;
}

// (row index, side, price) of each signal.
using Sig = std::tuple<size_t, std::string, double>;
// Runs one engine and turns each signal's ts back into a row index, the inverse of rows_of. Pass
// the same start and step that built the rows, or the indexes shift. In the expected results of
// this suite a long's price is the low of its signal bar and a short's price is the high.
std::vector<Sig> run(const std::string& engine, const std::vector<RowPtr>& rows, const json& env,
                     int64_t start = T0, int64_t step = M5) {
  json out = playbook_signals(engine, &rows, env);
  std::vector<Sig> sigs;
  for (const auto& s : out) {
    // A signal has exactly four keys: ts, price, side and label. The label is not carried into
    // Sig; InitialBalance compares it on the raw json.
    EXPECT_EQ(s.size(), 4u);
    sigs.emplace_back(static_cast<size_t>((s["ts"].get<int64_t>() - start) / step), s["side"].get<std::string>(),
                      s["price"].get<double>());
  }
  return sigs;
}

// The profile levels are counted in ticks, not prices. With a tickSize of 0.25, val 400 is 100.0,
// poc 404 is 101.0 and vah 408 is 102.0, and the fixture bars are laid out around those prices.
json va_env() { return json{{"profile", {{"poc", 404}, {"vah", 408}, {"val", 400}, {"tickSize", 0.25}}}}; }

// _num follows JavaScript's Number() for strings: blank text is 0, surrounding spaces are ignored,
// and only the exact word Infinity is accepted, so "inf" is NaN. A signed hex string is NaN too.
// Arrays and objects give NaN here, although Number([]) in JavaScript is 0.
TEST(PlaybookNumbers, Num) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json v;
    double want;
  } cases[] = {{1.5, 1.5},        {json(3), 3.0},        {nullptr, nan},      {true, 1.0},        {false, 0.0},
               {"", 0.0},         {"  ", 0.0},           {" 12 ", 12.0},      {"Infinity", inf},  {"+Infinity", inf},
               {"-Infinity", -inf}, {"inf", nan},        {"1e3", 1000.0},     {".5", 0.5},        {"5.", 5.0},
               {"-2.5e-1", -0.25}, {"0x1F", 31.0},       {"0o17", 15.0},      {"0b101", 5.0},     {"-0x1F", nan},
               {"0x", nan},       {"1e", nan},           {"1,5", nan},        {json::array(), nan}, {json::object(), nan}};
  for (const auto& c : cases) {
    const double got = _num(c.v);
    // NaN never equals itself, so a wanted NaN needs its own check; EXPECT_EQ would fail even on
    // the right result.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.v.dump();
    else
      EXPECT_EQ(got, c.want) << c.v.dump();
  }
}

TEST(PlaybookNumbers, SmallRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(_or0(nan), 0.0);
  EXPECT_EQ(_or0(-2), -2.0);
  EXPECT_EQ(_or1(0), 1.0);
  EXPECT_EQ(_or1(nan), 1.0);
  EXPECT_EQ(_or1(3), 3.0);
  // NaN has to pass through _max0 instead of becoming 0. A rewrite with std::max would depend on
  // argument order, since std::max(0.0, NaN) returns 0.0.
  EXPECT_TRUE(std::isnan(_max0(nan)));
  EXPECT_EQ(_max0(-1), 0.0);
  EXPECT_EQ(_mean({}), 0.0);
  // The plain running sum: ten times 0.1 is not 1.0.
  EXPECT_EQ(_mean(std::vector<double>(10, 0.1)), 0.09999999999999999);
  // JavaScript truthiness: the string "0" and empty arrays and objects count as true, while null,
  // zero and the empty string count as false.
  for (const auto& [v, want] : std::vector<std::pair<json, bool>>{{nullptr, false}, {false, false}, {true, true},
                                                                  {0, false}, {0.0, false}, {2, true}, {"", false},
                                                                  {"0", true}, {json::array(), true},
                                                                  {json::object(), true}})
    EXPECT_EQ(_truthy(v), want) << v.dump();
  // Numbers print as JavaScript prints them: a whole double loses its ".0", negative zero loses
  // its sign, and 1e21 switches to exponent form.
  for (const auto& [v, want] : std::vector<std::pair<json, std::string>>{{"08:30", "08:30"}, {nullptr, "null"},
                                                                         {true, "true"}, {json(5), "5"},
                                                                         {5.0, "5"}, {-0.0, "0"}, {2.5, "2.5"},
                                                                         {1e21, "1e+21"}})
    EXPECT_EQ(_js_string(v), want) << v.dump();
  // Like parseInt with base 10: leading spaces are skipped and reading stops at the first
  // non-digit, so "-12:30" gives -12. Without any leading digits the result is NaN.
  EXPECT_EQ(_parse_int10(" 08x"), 8.0);
  EXPECT_EQ(_parse_int10("-12:30"), -12.0);
  EXPECT_TRUE(std::isnan(_parse_int10("x1")));
  EXPECT_TRUE(std::isnan(_parse_int10(nullptr)));
  // The remainder keeps the sign of the dividend, so -510 stays negative and does not wrap to 930.
  EXPECT_EQ(_js_rem(-510, 1440), -510.0);
  EXPECT_EQ(_js_rem(7, -3), 1.0);
  EXPECT_TRUE(std::isnan(_js_rem(1, 0)));
  EXPECT_TRUE(std::isnan(_js_rem(std::numeric_limits<double>::infinity(), 3)));
  // The offset is in minutes after 17:00. 08:30 is minute 510 and 17:00 is minute 1020; 510 - 1020
  // = -510, and adding a day of 1440 minutes gives 930.
  EXPECT_EQ(_ib_offset("08:30"), 930.0);
  EXPECT_EQ(_ib_offset("17:00"), 0.0);
  EXPECT_EQ(_ib_offset("09"), 960.0);  // missing minutes count 0: 09:00 is 16 hours after 17:00
}

// Bad input throws, while having no bars is a normal case. An unknown or null engine name is an
// invalid_argument; an env of the wrong json type or a null row is a json type_error.
TEST(Playbook, Failures) {
  std::vector<RowPtr> rows = rows_of({{1, 2, 0, 1, 1, 0}});
  EXPECT_THROW(playbook_signals("bogus", &rows, nullptr), std::invalid_argument);
  EXPECT_THROW(playbook_signals(nullptr, &rows, nullptr), std::invalid_argument);
  EXPECT_THROW(playbook_signals("valueArea", &rows, json::array()), json::type_error);
  rows.push_back(nullptr);
  EXPECT_THROW(playbook_signals("valueArea", &rows, va_env()), json::type_error);
  for (const char* e : ENGINES) {
    // A null rows pointer and an empty vector both give an empty array for each engine, the latter
    // even with a null env.
    EXPECT_EQ(playbook_signals(e, nullptr, va_env()), json::array()) << e;
    std::vector<RowPtr> none;
    EXPECT_EQ(playbook_signals(e, &none, nullptr), json::array()) << e;
  }
}

std::vector<R> va_rows(double last_break_vol = 200) {
  std::vector<R> rs(10, R{101.0, 101.25, 100.75, 101.0, 100, 5});
  for (R r : {R{101.0, 101.0, 99.5, 99.75, 90, -10}, R{99.75, 99.75, 99.25, 99.5, 80, -5},
              R{99.5, 100.75, 99.5, 100.5, 120, 15}, R{100.5, 101.25, 100.5, 101.0, 100, 3},
              R{101.0, 101.5, 100.75, 101.25, 100, 2}, R{101.25, 101.75, 101.0, 101.5, 100, 4},
              R{101.5, 102.5, 101.5, 102.25, 95, 10}, R{102.25, 102.75, 102.0, 102.5, 90, 6},
              R{102.5, 102.5, 101.5, 101.75, 130, -12}, R{101.75, 102.0, 101.5, 101.75, 100, 1},
              R{101.75, 101.75, 99.5, 99.5, last_break_vol, -20}, R{99.5, 99.75, 99.25, 99.5, 220, -8},
              R{99.5, 100.75, 99.5, 100.5, 250, 9}})
    rs.push_back(r);
  return rs;
}

TEST(Playbook, ValueArea) {
  EXPECT_EQ(run("valueArea", rows_of(va_rows()), va_env()),
            (std::vector<Sig>{{12, "long", 99.5}, {18, "short", 102.5}}));
  // Near miss: the bar back inside must carry more than the mean break volume.
  auto rs = va_rows();
  // The break volumes are 90 and 80, so 85 equals their mean exactly and proves that the
  // comparison is strict. The later short on row 18 has to survive the change.
  rs[12].v = 85;
  EXPECT_EQ(run("valueArea", rows_of(rs), va_env()), (std::vector<Sig>{{18, "short", 102.5}}));
  // A quiet last break signals as well.
  auto quiet = va_rows(80);
  // The 100.5 is the mean volume of rows 10 to 19, the ten bars before this break: 1005 / 10.
  quiet[21].v = 70;  // mean (80 + 70) / 2 = 75 <= 100.5, and 250 > 75
  EXPECT_EQ(run("valueArea", rows_of(quiet), va_env()),
            (std::vector<Sig>{{12, "long", 99.5}, {18, "short", 102.5}, {22, "long", 99.5}}));
  // Without levels nothing.
  for (const json& env : {json(nullptr), json{{"profile", nullptr}}, json{{"profile", json::object()}},
                          json{{"profile", {{"vah", 400}, {"val", 400}, {"tickSize", 0.25}}}},
                          json{{"profile", {{"vah", 408}, {"val", 400}}}}})
    EXPECT_TRUE(run("valueArea", rows_of(va_rows()), env).empty()) << env.dump();
  // The env's tick stands in for a missing tickSize.
  json env{{"profile", {{"vah", 408}, {"val", 400}}}, {"tick", 0.25}};
  EXPECT_EQ(run("valueArea", rows_of(va_rows()), env).size(), 2u);
}

TEST(Playbook, ValueAreaLongBreakAndJumpThrough) {
  // More than 30 bars outside end the setup.
  std::vector<R> rs(10, R{101.0, 101.25, 100.75, 101.0, 100, 5});
  // These are rows 10 to 40, so the return is on row 41. Its volume of 120 is well above their 50,
  // which leaves the length of the break as the only thing that changes between the two checks.
  for (int k = 0; k < 31; ++k) rs.push_back(R{99.75, 99.75, 99.5, 99.5, 50, -1});
  rs.push_back(R{99.5, 100.75, 99.5, 100.5, 120, 15});
  EXPECT_TRUE(run("valueArea", rows_of(rs), va_env()).empty());
  rs.erase(rs.begin() + 10);  // 30 bars outside still count
  EXPECT_EQ(run("valueArea", rows_of(rs), va_env()).size(), 1u);
  // A close straight through to above VAH ends the long setup and starts no short break.
  std::vector<R> jump(10, R{101.0, 101.25, 100.75, 101.0, 100, 5});
  jump.push_back(R{101.0, 101.0, 99.5, 99.75, 90, -10});
  jump.push_back(R{99.75, 102.5, 99.75, 102.25, 50, 10});  // a short break here would signal next bar
  jump.push_back(R{102.25, 102.25, 101.5, 101.75, 130, -5});
  EXPECT_TRUE(run("valueArea", rows_of(jump), va_env()).empty());
}

// Row 3 closes above VAH at 102.0. Row 5's low of 103.5 stays over row 3's high of 102.5, which
// leaves a gap between them. Row 6 dips into the gap to 103.0 but closes under its open; row 7
// dips to 103.0 and closes above its open, and that is the signal. The fall through VAL and the
// rebound in rows 8 to 13 must add nothing.
std::vector<R> ez_rows() {
  std::vector<R> rs(3, R{101.0, 101.25, 100.75, 101.0, 100, 5});
  for (R r : {R{101.5, 102.5, 101.5, 102.25, 150, 30}, R{102.25, 103.25, 102.25, 103.0, 180, 60},
              R{103.0, 104.0, 103.5, 103.75, 120, 20}, R{103.75, 103.75, 103.0, 103.25, 90, -10},
              R{103.25, 103.75, 103.0, 103.5, 90, 10}, R{103.5, 103.5, 101.5, 101.75, 200, -40},
              R{101.75, 101.75, 99.25, 99.5, 220, -50}, R{99.5, 99.5, 98.5, 98.75, 150, -20},
              R{98.75, 99.0, 98.0, 98.25, 140, -30}, R{98.25, 99.5, 98.0, 99.0, 100, 10},
              R{99.0, 100.5, 98.75, 100.25, 110, 15}})
    rs.push_back(r);
  return rs;
}

TEST(Playbook, EntryZones) {
  EXPECT_EQ(run("entryZones", rows_of(ez_rows()), va_env()), (std::vector<Sig>{{7, "long", 103.0}}));
  // Near miss: a retest that closes at its open does not signal.
  auto rs = ez_rows();
  rs[7].c = rs[7].o;
  EXPECT_TRUE(run("entryZones", rows_of(rs), va_env()).empty());
  // 40 bars of waiting still allow the retest; 41 end the setup.
  auto wait = [](int bars) {
    const std::vector<R> all = ez_rows();
    // Keeps rows 0 to 5, the break and its gap, and puts the retest exactly "bars" rows after row
    // 5: wait(40) places it on row 45. The filler bars close up with lows at 103.5, the gap's
    // upper edge, and must not signal themselves, or the 41-bar case would not be empty.
    std::vector<R> w(all.begin(), all.begin() + 6);
    for (int k = 0; k < bars - 1; ++k) w.push_back(R{104.0, 104.5, 103.5, 104.25, 100, 1});
    w.push_back(R{103.25, 103.75, 103.0, 103.5, 90, 10});
    return w;
  };
  EXPECT_EQ(run("entryZones", rows_of(wait(40)), va_env()).size(), 1u);
  EXPECT_TRUE(run("entryZones", rows_of(wait(41)), va_env()).empty());
}

// Row 11 drops cd to 480, under the 500 to 600 of rows 0 to 10, while its low of 100.0 holds above
// their lowest low of 99.75: the long. Row 23 lifts cd to 620, the highest so far, while its high
// of 101.25 stays under the earlier 101.5: the short.
std::vector<R> of_rows(bool null_cd_row1) {
  std::vector<R> rs;
  for (int i = 0; i <= 10; ++i) {
    const double k = 0.25 * (i % 3);
    rs.push_back(R{100.0 + k, 100.75 + k, 99.75 + k, 100.25 + k, 100, 5, 500.0 + 10 * i});
  }
  rs.push_back(R{100.25, 101.5, 100.0, 101.25, 120, 10, 480});
  for (int i = 12; i <= 21; ++i) rs.push_back(R{101.0, 101.5, 100.75, 101.25, 100, 0, 480});
  rs.push_back(R{101.25, 101.5, 100.5, 100.75, 100, -5, 600});
  rs.push_back(R{100.75, 101.25, 100.0, 100.25, 100, -5, 620});
  if (null_cd_row1) rs[1].cd = std::nullopt;
  return rs;
}

TEST(Playbook, OrderflowTricks) {
  // The env is null because this engine's signals come from the bars alone, with no profile
  // levels.
  EXPECT_EQ(run("orderflowTricks", rows_of(of_rows(false)), nullptr),
            (std::vector<Sig>{{11, "long", 100.0}, {23, "short", 101.25}}));
  // One missing cd on row 1 is enough to cancel the long on row 11, while the short on row 23 is
  // unaffected.
  EXPECT_EQ(run("orderflowTricks", rows_of(of_rows(true)), nullptr), (std::vector<Sig>{{23, "short", 101.25}}));
  // The cooldown of 10 bars after row 11: the short setup on row 22 rings, on row 21 it is skipped.
  auto rs = of_rows(false);
  // Rows 12 to 21 are identical, so erasing one only moves the short setup a row closer to the
  // long. At row 22 it is 11 bars after row 11; after the second erase it is 10 bars after and
  // falls inside the cooldown.
  rs.erase(rs.begin() + 12);
  EXPECT_EQ(run("orderflowTricks", rows_of(rs), nullptr),
            (std::vector<Sig>{{11, "long", 100.0}, {22, "short", 101.25}}));
  rs.erase(rs.begin() + 12);
  EXPECT_EQ(run("orderflowTricks", rows_of(rs), nullptr), (std::vector<Sig>{{11, "long", 100.0}}));
}

// Ten bars with a range of 0.1 and a volume of 100 set the averages. Row 10 is the absorption bar:
// heavy volume of 170, negative delta and a small range. Row 11 is the displacement, row 12 the
// retest. Row 10's low is 0.0, so its range is exactly h10 and no subtraction error blurs the
// threshold.
std::vector<R> ef_rows(double h10) {
  std::vector<R> rs(10, R{0.05, 0.1, 0.0, 0.05, 100, 0});
  rs.push_back(R{0.05, h10, 0.0, 0.02, 170, -30});
  rs.push_back(R{0.02, 0.2, 0.05, 0.15, 120, 20});
  rs.push_back(R{0.07, 0.12, 0.06, 0.1, 100, 5});
  return rs;
}

TEST(Playbook, EffortModelDependsOnThePlainSum) {
  // With a tickSize of 0.005 the POC is 10 x 0.005 = 0.05, and the retest low of 0.06 stays above
  // it. The high_poc case below moves it to 21 x 0.005 = 0.105, above the retest's close of 0.1.
  const json env{{"profile", {{"poc", 10}, {"vah", 20}, {"val", 0}, {"tickSize", 0.005}}}};
  EXPECT_EQ(run("effortModel", rows_of(ef_rows(0.084)), env), (std::vector<Sig>{{12, "long", 0.06}}));
  // 0.085 is above 0.09999999999999999 x 0.85; a compensated sum would arm here.
  EXPECT_TRUE(run("effortModel", rows_of(ef_rows(0.085)), env).empty());
  // Near misses: volume just under x1.6, a displacement just over x1.8, a retest below the POC.
  auto low_vol = ef_rows(0.084);
  // The average volume is 100, so the absorption bar needs 160. The cap on the displacement bar,
  // tested below with 181, is 180.
  low_vol[10].v = 159;
  EXPECT_TRUE(run("effortModel", rows_of(low_vol), env).empty());
  auto short_move = ef_rows(0.084);
  short_move[11].h = 0.159;  // a range of 0.109, under the stored 0.09999999999999999 x 1.1
  EXPECT_TRUE(run("effortModel", rows_of(short_move), env).empty());
  auto heavy = ef_rows(0.084);
  heavy[11].v = 181;
  EXPECT_TRUE(run("effortModel", rows_of(heavy), env).empty());
  const json high_poc{{"profile", {{"poc", 21}, {"vah", 40}, {"val", 0}, {"tickSize", 0.005}}}};
  EXPECT_TRUE(run("effortModel", rows_of(ef_rows(0.084)), high_poc).empty());
  // Without a POC the midpoint of VAH and VAL (0.05) stands in.
  const json no_poc{{"profile", {{"vah", 20}, {"val", 0}, {"tickSize", 0.005}}}};
  EXPECT_EQ(run("effortModel", rows_of(ef_rows(0.084)), no_poc).size(), 1u);
  // Null delta never arms.
  auto blind = ef_rows(0.084);
  std::vector<RowPtr> rows = rows_of(blind);
  // R cannot hold a missing delta, so the absorption bar is copied as a BarRow and its d is
  // cleared there.
  auto r10 = std::make_shared<BarRow>(*rows[10]);
  r10->d = std::nullopt;
  rows[10] = r10;
  EXPECT_TRUE(run("effortModel", rows, env).empty());
}

TEST(Playbook, EffortModelImpulseWindow) {
  const json env{{"profile", {{"poc", 10}, {"vah", 20}, {"val", 0}, {"tickSize", 0.005}}}};
  // Eight quiet bars after the absorption bar still allow the displacement; nine do not.
  auto with_gap = [](int quiet) {
    auto rs = ef_rows(0.084);
    std::vector<R> out(rs.begin(), rs.begin() + 11);
    for (int k = 0; k < quiet; ++k) out.push_back(R{0.03, 0.05, 0.02, 0.03, 100, 1});
    out.push_back(rs[11]);
    out.push_back(rs[12]);
    return out;
  };
  EXPECT_EQ(run("effortModel", rows_of(with_gap(7)), env).size(), 1u);
  EXPECT_TRUE(run("effortModel", rows_of(with_gap(8)), env).empty());
}

constexpr int64_t IB_DAY = 1767708000000;  // 08:00 CT

std::vector<R> ib_rows() {
  std::vector<R> rs(6, R{100.5, 100.75, 100.25, 100.5, 100, 0});
  for (R r : {R{100.5, 101.0, 100.25, 100.75, 100, 0}, R{100.75, 100.75, 100.0, 100.25, 100, 0},
              R{100.25, 100.5, 100.0, 100.5, 100, 0}, R{100.5, 100.75, 100.25, 100.5, 100, 0},
              R{100.5, 100.75, 100.25, 100.75, 100, 0}, R{100.75, 100.75, 100.5, 100.5, 100, 0},
              R{100.5, 101.5, 100.5, 101.25, 100, 0}, R{101.0, 101.75, 100.75, 101.5, 100, 0},
              R{101.0, 101.5, 100.9, 101.25, 100, 0}, R{101.25, 101.25, 99.5, 99.75, 100, 0},
              R{100.0, 100.25, 99.25, 99.5, 100, 0}, R{99.5, 101.75, 99.5, 101.5, 100, 0}})
    rs.push_back(r);
  return rs;
}

// The anchor is 17:00 CT, 15 hours before IB_DAY. Adding the 930 minutes that _ib_offset gives for
// 08:30 lands on row 6 of the fixture.
json ib_env(json rth = json::array({"08:30", "15:00"}), json group = "US Minis") {
  return json{{"sessionStart", 1767654000000}, {"rth", rth}, {"group", group}};
}

TEST(Playbook, InitialBalance) {
  const auto rows = rows_of(ib_rows(), IB_DAY);
  json out = playbook_signals("initialBalance", &rows, ib_env());
  ASSERT_EQ(out.size(), 2u);
  // 1767711900000 is 3900000 ms after IB_DAY, which is 13 bars of 300000 ms, or 09:05. The short
  // is 16 bars in, at 09:20.
  EXPECT_EQ(out[0], (json{{"ts", 1767711900000}, {"price", 100.75}, {"side", "long"}, {"label", "IB"}}));
  EXPECT_EQ(out[1], (json{{"ts", 1767712800000}, {"price", 100.25}, {"side", "short"}, {"label", "IB"}}));
  // The same rows from 08:35 on: the session's opening range is cut.
  auto late = ib_rows();
  // Both breakouts and retests are still in the data. Only the 08:30 bar of the opening range is
  // gone, and an incomplete range must not be used.
  late.erase(late.begin(), late.begin() + 7);
  EXPECT_TRUE(run("initialBalance", rows_of(late, IB_DAY + 7 * M5), ib_env()).empty());
  // Always open, no hours, or no anchor: nothing; "23:45" is not always open.
  EXPECT_TRUE(run("initialBalance", rows, ib_env(json::array({"08:30", "15:00"}), "Crypto")).empty());
  EXPECT_TRUE(run("initialBalance", rows, ib_env(json::array({"00:00", "23:59"}))).empty());
  EXPECT_TRUE(run("initialBalance", rows, ib_env("08:30-15:00")).empty());
  EXPECT_TRUE(run("initialBalance", rows, ib_env(json::array({"", "15:00"}))).empty());
  EXPECT_TRUE(run("initialBalance", rows, json{{"rth", json::array({"08:30", "15:00"})}}).empty());
  // Hours from 00:00: the window opens at midnight; to 23:59 the market counts as always open.
  const int64_t midnight = 1767654000000 + 7 * 3600000;
  auto night = rows_of(ib_rows(), midnight);
  // Row 0 now opens the window instead of row 6, yet the signals fall on the same rows, because no
  // bar before row 12 closes outside 100.25 to 100.75.
  EXPECT_EQ(run("initialBalance", night, ib_env(json::array({"00:00", "23:45"})), midnight),
            (std::vector<Sig>{{13, "long", 100.75}, {16, "short", 100.25}}));
  EXPECT_TRUE(run("initialBalance", night, ib_env(json::array({"00:00", "23:59"})), midnight).empty());
}

TEST(Playbook, InitialBalanceComputesEveryFullSessionOfEarlierDays) {
  // The same day's rows one session earlier (before the anchor) compute as well.
  const auto rows = rows_of(ib_rows(), IB_DAY - 86400000);
  EXPECT_EQ(run("initialBalance", rows, ib_env(), IB_DAY - 86400000).size(), 2u);
}

}  // namespace
}  // namespace qzv::builder_ports
