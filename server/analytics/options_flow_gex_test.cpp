/*
 * Checks the gamma exposure sums and the levels drawn from them, on one fixture that goes through
 * parse_chain and otherwise on small chains built in memory. The chains pass through compute_gex,
 * whose totals, walls, flip, zones, histogram and notes are then compared. The gamma formula and
 * the flip search are also called directly, so a wrong summary can be traced to one of them or to
 * the summing. Computed amounts get a relative tolerance, while strikes, counts and repeated runs
 * must match exactly. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/options_flow.hpp"
#include "analytics/options_flow_fixtures.hpp"

namespace qzv::options_flow {
namespace {

// The tolerance grows with the expected value: at 1e-9, a want of -20525285.78 allows a difference
// of about 0.02. A want of 0 leaves no room at all.
void expect_rel(double got, double want, double rel = 1e-9) {
  EXPECT_NEAR(got, want, std::abs(want) * rel) << "want " << want;
}

// One option for chain_of. The defaults get through the filters of compute_gex near the spot, so a
// test names only what it varies. The years and dte fields are independent inputs that merely
// agree: 0.05 * 365 = 18.25.
struct C {
  double strike;
  bool call;
  double oi;
  double iv = 0.2;
  double years = 0.05;
  int dte = 18;
};

// Symbols are numbered in list order, so two entries with the same strike and side remain separate
// options. The fixed day and expiry lie 18 days apart like the default dte; a test that changes
// dte leaves the dates as they are.
Chain chain_of(double spot, const std::vector<C>& cs) {
  Chain c;
  c.key = "_SPX";
  c.label = "SPX";
  c.spot = spot;
  c.day = "2026-03-02";
  int n = 0;
  for (const auto& x : cs)
    c.add("SYM" + std::to_string(n++), "2026-03-20", std::nullopt, x.dte, x.years, x.strike, x.call, x.oi, 0,
          x.iv, 0.5, 0, 0, 0);
  return c;
}

TEST(Gex, FixtureA) {
  const Chain chain = parse_chain(fixtures::fixture_a(), "_SPX");
  const GexSummary g = compute_gex(chain);
  EXPECT_EQ(g.contracts, 7);
  EXPECT_EQ(g.openInterest, 8100.0);
  EXPECT_EQ(g.spot, 5000.0);
  // The expected sums hold together: 182832029.52 of calls and -203357315.31 of puts give
  // -20525285.78, and so do the six levels below. A changed formula has to move all of them
  // consistently.
  expect_rel(g.totalGex, -20525285.784004807);
  expect_rel(g.callGex, 182832029.52255064);
  expect_rel(g.putGex, -203357315.30655545);
  EXPECT_EQ(g.regime, "NEGATIVE");
  EXPECT_EQ(g.callWall, 5100.0);
  expect_rel(g.callWallGex.value(), 108400647.66692394);
  EXPECT_EQ(g.putWall, 4900.0);
  expect_rel(g.putWallGex.value(), -76308458.51321764);
  ASSERT_TRUE(g.flip.has_value());
  expect_rel(*g.flip, 5022.855211068607);
  const std::vector<std::pair<double, double>> levels = {
      {4800, -25099265.106872},         {4900, -76308458.51321764},     {4950, -35127887.41165382},
      {5000, -7430661.504149608},       {5100, 108400647.66692394},     {5200, 15040339.08496432}};
  // Both lists agree here because the six strikes all lie within 5 % of 5000, that is from 4750 to
  // 5250, and are too few for the histogram's limit.
  for (const auto* got : {&g.zones, &g.strikes}) {
    ASSERT_EQ(got->size(), levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ((*got)[i].first, levels[i].first);
      expect_rel((*got)[i].second, levels[i].second);
    }
  }
  EXPECT_EQ(g.notes, std::vector<std::string>{
                         "only 7 options carry open interest in the window - treat these levels as indicative"});

  // Two runs over the same chain give the same bits.
  const GexSummary again = compute_gex(chain);
  EXPECT_EQ(again.totalGex, g.totalGex);
  EXPECT_EQ(again.flip, g.flip);

  const json j = to_json(g);
  EXPECT_EQ(j["regime"], "NEGATIVE");
  EXPECT_EQ(j["zones"][0][0], 4800.0);
  // Shows that the object keeps insertion order; with sorted keys, regime would come before spot.
  EXPECT_EQ(j.begin().key(), "spot");
  EXPECT_TRUE(to_json(compute_gex(chain_of(5000, {})))["flip"].is_null());
}

TEST(Gex, Gamma) {
  // 437 hours of a 365-day year: 437 / 8760, or 18 days and 5 hours.
  const double t = 0.049885844748858446;
  expect_rel(bs_gamma(5000, 5000, 0.15, t), 0.0023756417108264953, 1e-12);
  expect_rel(bs_gamma(5000, 4900, 0.18, t), 0.0016957435225159476, 1e-12);
  // Inputs outside the formula's domain give exactly 0 instead of infinity or NaN, so one bad
  // quote cannot spoil a sum over the chain.
  EXPECT_EQ(bs_gamma(5000, 5000, 0.0, t), 0.0);
  EXPECT_EQ(bs_gamma(5000, 0.0, 0.15, t), 0.0);
  EXPECT_EQ(bs_gamma(0.0, 5000, 0.15, t), 0.0);
  EXPECT_EQ(bs_gamma(5000, 5000, -0.1, t), 0.0);
  EXPECT_EQ(bs_gamma(5000, 5000, NAN, t), 0.0);
  // Time has a floor of half a day, about 0.00137 years, and zero and negative times both land on
  // it.
  EXPECT_EQ(bs_gamma(5000, 5000, 0.15, 0.0), bs_gamma(5000, 5000, 0.15, 0.5 / 365));
  EXPECT_EQ(bs_gamma(5000, 5000, 0.15, -1.0), bs_gamma(5000, 5000, 0.15, 0.5 / 365));
  const std::vector<double> k{5000, 4900, 0}, s{0.15, 0.18, 0.2}, y{t, t, t};
  // The vector form must match the scalar one bit for bit, and a bad strike gives 0 in its own
  // place without shifting the others.
  const std::vector<double> g = bs_gamma(5000, k, s, y);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], bs_gamma(5000, 5000, 0.15, t));
  EXPECT_EQ(g[1], bs_gamma(5000, 4900, 0.18, t));
  EXPECT_EQ(g[2], 0.0);
}

TEST(Gex, EdgeCases) {
  const std::string none = "no option carries open interest within the strike and expiry window - no GEX levels";
  const std::string no_flip = "total gamma keeps its sign within +/-8% of spot - no gamma flip";
  const std::string call_note = "no call gamma above spot - call wall taken from the whole chain";
  const std::string put_note = "no put gamma below spot - put wall taken from the whole chain";
  auto few = [](int n) {
    return "only " + std::to_string(n) + " options carry open interest in the window - treat these levels as indicative";
  };

  // Each option of the second chain is left out for a reason of its own: open interest of 0.5,
  // volatility 0, a strike 20 % from the spot, 91 days to expiry.
  for (const Chain& c : {chain_of(5000, {}), chain_of(5000, {{5000, true, 0.5}, {5000, false, 100, 0.0},
                                                              {6000, true, 100}, {5000, true, 100, 0.2, 0.05, 91}})}) {
    const GexSummary g = compute_gex(c);
    EXPECT_EQ(g.contracts, 0);
    EXPECT_FALSE(g.regime.has_value());
    EXPECT_FALSE(g.callWall || g.putWall || g.flip);
    EXPECT_TRUE(g.zones.empty() && g.strikes.empty());
    EXPECT_EQ(g.notes, std::vector<std::string>{none});
  }

  {  // only puts
    // The put wall is 4900 although 5100 has three times the open interest, because puts below the
    // spot are looked at first.
    const GexSummary g = compute_gex(chain_of(5000, {{4900, false, 100}, {5100, false, 300}}));
    EXPECT_LT(g.totalGex, 0);
    EXPECT_EQ(g.callGex, 0.0);
    EXPECT_EQ(g.regime, "NEGATIVE");
    EXPECT_FALSE(g.callWall.has_value());
    EXPECT_EQ(g.putWall, 4900.0);
    EXPECT_EQ(g.notes, (std::vector<std::string>{no_flip, few(2)}));
  }
  {  // calls only below the spot, puts only above it
    // Neither side has a candidate on its usual side of the spot, so both walls come from the
    // whole chain: 500 calls at 4800 outweigh 100 at 4900.
    const GexSummary g = compute_gex(
        chain_of(5000, {{4900, true, 100}, {4800, true, 500}, {5100, false, 100}, {5200, false, 40}}));
    EXPECT_EQ(g.callWall, 4800.0);
    EXPECT_EQ(g.putWall, 5100.0);
    // A flip note may stand between the wall notes and the last one, so only the two ends are
    // compared.
    ASSERT_GE(g.notes.size(), 3u);
    EXPECT_EQ(g.notes[0], call_note);
    EXPECT_EQ(g.notes[1], put_note);
    EXPECT_EQ(g.notes.back(), few(4));
  }
  {  // a strike at the spot is both walls; cancelling sums: no zone, net 0 in the histogram;
     // a total of exactly 0 is positive
    const GexSummary g = compute_gex(chain_of(5000, {{5000, true, 100}, {5000, false, 100}}));
    EXPECT_EQ(g.callWall, 5000.0);
    EXPECT_EQ(g.putWall, 5000.0);
    EXPECT_EQ(g.totalGex, 0.0);
    EXPECT_EQ(g.regime, "POSITIVE");
    EXPECT_TRUE(g.zones.empty());
    ASSERT_EQ(g.strikes.size(), 1u);
    EXPECT_EQ(g.strikes[0], (std::pair<double, double>{5000.0, 0.0}));
    EXPECT_TRUE(g.flip.has_value());  // the total is 0 all along the grid
  }
  {  // a positive total over the whole grid: no flip
    const GexSummary g = compute_gex(chain_of(5000, {{5000, true, 100}, {5100, true, 50}}));
    EXPECT_EQ(g.regime, "POSITIVE");
    EXPECT_FALSE(g.flip.has_value());
    EXPECT_EQ(g.notes, (std::vector<std::string>{no_flip, few(2)}));
  }
}

TEST(Gex, EqualCallSumsGoToTheLowerStrike) {
  // Neighbouring doubles as strikes, with parameters under which their gammas have
  // the same bits: equal call sums at two strikes above the spot.
  const double spot = 5000, iv = 2.0, years = 2.0;
  // Climbs from 5000 in steps of one representable double, about 9.1e-13 each.
  double upper = spot;
  bool found = false;
  for (int k = 0; k < 8 && !found; ++k) {
    upper = std::nextafter(upper, 1e9);
    found = bs_gamma(spot, spot, iv, years) == bs_gamma(spot, upper, iv, years);
  }
  ASSERT_TRUE(found);
  // The upper strike is added first, so a choice by input order would fail. The 800 lets the
  // 730-day expiry in.
  const GexSummary g = compute_gex(chain_of(spot, {{upper, true, 100, iv, years, 730}, {spot, true, 100, iv, years, 730}}),
                                   12.0, 800);
  ASSERT_EQ(g.strikes.size(), 2u);
  EXPECT_EQ(g.strikes[0].second, g.strikes[1].second);
  EXPECT_EQ(g.callWall, spot);
}

TEST(Gex, HistogramKeepsTheSixtyLargest) {
  std::vector<C> cs;
  // Strikes run from 4700 to 5300 by 10. Entry 37, strike 5070, has open interest 1 against 1000
  // elsewhere, so it has the smallest net and is the one dropped.
  for (int i = 0; i < 61; ++i) cs.push_back({4700.0 + 10 * i, true, i == 37 ? 1.0 : 1000.0});
  const GexSummary g = compute_gex(chain_of(5000, cs));
  ASSERT_EQ(g.strikes.size(), 60u);
  for (size_t i = 0; i + 1 < g.strikes.size(); ++i) EXPECT_LT(g.strikes[i].first, g.strikes[i + 1].first);
  for (const auto& [k, net] : g.strikes) EXPECT_NE(k, 4700.0 + 370);
  EXPECT_EQ(g.strikes.front().first, 4700.0);
  EXPECT_EQ(g.strikes.back().first, 5300.0);
  // Zones: within +/- 5 %, the five largest positive nets, by strike.
  ASSERT_EQ(g.zones.size(), 5u);
  for (size_t i = 0; i + 1 < g.zones.size(); ++i) EXPECT_LT(g.zones[i].first, g.zones[i + 1].first);
  EXPECT_EQ(g.notes.size(), 1u);  // the total stays positive: only the flip note
}

TEST(Gex, FlipSearch) {
  // A total exactly 0 at a grid point is a crossing there (never at the last point);
  // the nearest to the spot wins, the lower one of two at equal distance.
  const std::vector<double> k{100, 100}, iv{0.2, 0.2}, y{0.1, 0.1}, zero{0, 0};
  // Eleven points over +/-12.5 % lie 2.5 apart, from 87.5 to 112.5, so the sixth is exactly 100.
  // With 26 points the step is 1 and the nearest are 99.5 and 100.5.
  EXPECT_EQ(find_flip(100, k, iv, y, zero, 12.5, 11), 100.0);
  EXPECT_EQ(find_flip(100, k, iv, y, zero, 12.5, 26), 99.5);
  EXPECT_EQ(find_flip(100, {}, {}, {}, {}), std::nullopt);
  // Calls below and puts above: one sign change between them.
  const std::vector<double> k2{95, 105}, w{1000, -1000};
  const auto f = find_flip(100, k2, iv, y, w);
  ASSERT_TRUE(f.has_value());
  EXPECT_GT(*f, 95);
  EXPECT_LT(*f, 105);
  // Fewer steps than 11 still search 11 points.
  EXPECT_EQ(find_flip(100, k, iv, y, zero, 12.5, 3), 100.0);
}

}  // namespace
}  // namespace qzv::options_flow
