/*
 * Tests how big trades are found from the growth of day volume between two chains, and how the
 * next session's open interest confirms them. Two chains of one morning, 15 minutes apart, are
 * built as quote answers and parsed; the state from the first scan feeds the second, and a chain
 * of the next day then settles the verdicts. These tests run once for each time zone source. The
 * cap and the grouping are tested on chains filled directly, without parsing.
 */
#include <gtest/gtest.h>

#include "analytics/options_flow.hpp"
#include "analytics/options_flow_fixtures.hpp"

namespace qzv::options_flow {
namespace {

using fixtures::Opt;

// The symbols carry expiry, right and strike in thousandths: this one is a call at 5100 that
// expires on 2026-03-20.
constexpr const char* X1 = "SPXW260320C05100000";
constexpr const char* X2 = "SPXW260320P04900000";
constexpr const char* X3 = "SPXW260320C05200000";
constexpr const char* X4 = "SPXW260320C05000000";
// 35 minutes, the longest window in which growth still counts as trades.
constexpr int64_t WINDOW_MS = 2'100'000;

// Goes through parse_chain, so the conversion of New York times is tested along with the scan. The
// quote time comes from the index time, not from the later timestamp of the answer.
Chain chain_of(const std::string& timestamp, const std::string& index_time, const std::vector<Opt>& opts) {
  return parse_chain(fixtures::answer_of(fixtures::objects_of(opts), timestamp, index_time), "_SPX");
}

// The values of a row are symbol, open interest, implied volatility, day volume, bid, ask, last
// price and last trade time.
Chain chain_a() {
  return chain_of("2026-03-02 15:00:02", "2026-03-02T09:45:00",
                  {{X1, 2000, 0.14, 1000, 18.0, 20.0, 19.0, "2026-03-02T09:40:00"},
                   {X2, 1800, 0.18, 300, 9.0, 11.0, 10.5, "2026-03-02T09:30:00"},
                   {X3, 500, 0.13, 50, 2.0, 2.5, 2.2, "2026-03-02T09:35:00"}});
}

// Each contract plays one case against the first chain: X1 grows by 500 with a last trade inside
// the window, X2 grows by 2000 but last traded before it, X3 falls from 50 to 40, and X4 is new.
// The parameters change X1 only.
std::vector<Opt> opts_b(double x1_last = 20.0, const std::string& x1_time = "2026-03-02T09:58:00") {
  return {{X1, 2000, 0.14, 1500, 18.0, 20.0, x1_last, x1_time},
          {X2, 1800, 0.18, 2300, 9.0, 11.0, 10.5, "2026-03-02T09:30:00"},
          {X3, 500, 0.13, 40, 2.0, 2.5, 2.2, "2026-03-02T09:35:00"},
          {X4, 1000, 0.15, 100, 60.0, 61.0, 60.5, "2026-03-02T09:59:30"}};
}

Chain chain_b() { return chain_of("2026-03-02 15:15:02", "2026-03-02T10:00:00", opts_b()); }

class Trades : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_fallback_zone(GetParam()); }
  // The forced zone outlives the test object, so it is reset here for the tests that follow.
  void TearDown() override { force_fallback_zone(false); }
};

INSTANTIATE_TEST_SUITE_P(Zones, Trades, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "fallback" : "database"); });

TEST_P(Trades, TheFixtureSession) {
  const Chain a = chain_a(), b = chain_b();
  ASSERT_EQ(a.quote_ts, 1772462700000);
  ASSERT_EQ(b.quote_ts, 1772463600000);

  const TradeScan first = detect_trades(nullptr, a, 1e6, 40, nullptr, WINDOW_MS);
  EXPECT_TRUE(first.trades.empty());
  // The first scan has nothing to compare with: it lists each contract as a row and reports no
  // trade.
  EXPECT_EQ(first.rows, (std::vector<VolumeRow>{{X1, 1000, 2000}, {X2, 300, 1800}, {X3, 50, 500}}));
  EXPECT_EQ(first.state.day, "2026-03-02");
  EXPECT_EQ(first.state.quote_ts, a.quote_ts);

  const TradeScan second = detect_trades(&first.state, b, 1e6, 40, nullptr, WINDOW_MS);
  // X2 comes first because its premium is the larger one, though X1 stands before it in the chain.
  ASSERT_EQ(second.trades.size(), 2u);
  const BigOptionTrade& t2 = second.trades[0];
  EXPECT_EQ(t2.symbol, X2);
  // Halfway between the two quote times, 450 seconds after the first.
  EXPECT_EQ(t2.ts, 1772463150000);
  EXPECT_EQ(t2.quote_ts, b.quote_ts);
  EXPECT_EQ(t2.day, "2026-03-02");
  EXPECT_EQ(t2.right, "P");
  EXPECT_EQ(t2.strike, 4900.0);
  EXPECT_EQ(t2.expiry, "2026-03-20");
  EXPECT_EQ(t2.dte, 18);
  EXPECT_EQ(t2.dvol, 2000.0);
  // The last trade of X2 at 09:30 lies before the window, so the mid of 9 and 11 is used, and 2000
  // contracts at 10 make 2,000,000.
  EXPECT_EQ(t2.opt_price, 10.0);
  EXPECT_EQ(t2.premium, 2000000.0);
  EXPECT_EQ(t2.side, "mid");
  EXPECT_EQ(t2.oi0, 1800.0);
  EXPECT_EQ(t2.day_vol, 2300.0);
  // The day volume of 2300 is above the start open interest of 1800.
  EXPECT_EQ(t2.status, "opening");
  EXPECT_EQ(t2.iv, 0.18);
  const BigOptionTrade& t1 = second.trades[1];
  EXPECT_EQ(t1.symbol, X1);
  EXPECT_EQ(t1.dvol, 500.0);
  EXPECT_EQ(t1.opt_price, 20.0);
  // 500 contracts at 20 make exactly the minimum premium, which is enough, since only smaller ones
  // are dropped.
  EXPECT_EQ(t1.premium, 1000000.0);
  EXPECT_EQ(t1.side, "ask");
  EXPECT_EQ(t1.status, "unclear");
  // X3 with its lower volume and the new X4 are rows too, but neither makes a trade.
  EXPECT_EQ(second.rows,
            (std::vector<VolumeRow>{{X1, 1500, 2000}, {X2, 2300, 1800}, {X3, 40, 500}, {X4, 100, 1000}}));
  EXPECT_EQ(second.state.vols.at(X3), 40.0);
  EXPECT_EQ(second.state.oi0.at(X4), 1000.0);

  // The same chain again: nothing, no rows, the state kept.
  const TradeScan again = detect_trades(&second.state, b, 1e6, 40, nullptr, WINDOW_MS);
  EXPECT_TRUE(again.trades.empty());
  EXPECT_TRUE(again.rows.empty());
  EXPECT_EQ(again.state.quote_ts, second.state.quote_ts);
  EXPECT_EQ(again.state.vols, second.state.vols);

  // A window longer than the longest: a new baseline that keeps the start open interests.
  VolState old = first.state;
  // 36 minutes, one more than WINDOW_MS allows.
  old.quote_ts = b.quote_ts - 36 * 60'000;
  // Differs from the chain's 2000, so the row below shows which of the two values the new baseline
  // keeps.
  old.oi0[X1] = 1950;
  const TradeScan gap = detect_trades(&old, b, 1e6, 40, nullptr, WINDOW_MS);
  EXPECT_TRUE(gap.trades.empty());
  EXPECT_EQ(gap.rows,
            (std::vector<VolumeRow>{{X1, 1500, 1950}, {X2, 2300, 1800}, {X3, 40, 500}, {X4, 100, 1000}}));
  EXPECT_EQ(gap.state.quote_ts, b.quote_ts);
  // Without a limit the same gap is one window.
  EXPECT_EQ(detect_trades(&old, b, 1e6, 40, nullptr, std::nullopt).trades.size(), 2u);

  // The next session's open interest confirms the pending trades of a symbol together.
  const Chain c = chain_of("2026-03-03 15:15:02", "2026-03-03T10:00:00",
                           {{X1, 2250, 0.14, 10, 18.0, 20.0, 19.0, ""}, {X2, 800, 0.18, 10, 9.0, 11.0, 10.0, ""}});
  EXPECT_EQ(c.day, "2026-03-03");
  // X2 falls from 1800 to 800, which is half of its 2000 and so "closing"; X1 rises by 250, half
  // of its 500, and is "opening". Both sit right on the limit.
  const auto verdicts = confirm_trades({{1, X2, 2000, 1800}, {2, X1, 500, 2000}}, c);
  EXPECT_EQ(verdicts, (std::vector<std::pair<int64_t, std::string>>{{1, "closing"}, {2, "opening"}}));

  // A state of another day starts a baseline, seeded with the stored open interests.
  const std::unordered_map<std::string, double> seed{{X1, 2100}};
  const TradeScan next_day = detect_trades(&second.state, c, 1e6, 40, &seed, WINDOW_MS);
  EXPECT_TRUE(next_day.trades.empty());
  // X1 takes 2100 from the seed and not the chain's 2250, while X2 is not in the seed and takes
  // the chain's 800.
  EXPECT_EQ(next_day.rows, (std::vector<VolumeRow>{{X1, 10, 2100}, {X2, 10, 800}}));
  // X3 and X4 from the day before are not carried into the new session.
  EXPECT_EQ(next_day.state.oi0.size(), 2u);
}

TEST_P(Trades, PriceSideAndThreshold) {
  const TradeScan base = detect_trades(nullptr, chain_a(), 1e6, 40, nullptr, WINDOW_MS);
  auto scan = [&](std::vector<Opt> opts) {
    return detect_trades(&base.state, chain_of("2026-03-02 15:15:02", "2026-03-02T10:00:00", opts), 1e6, 40,
                         nullptr, WINDOW_MS);
  };
  // The pointer leads into the scan passed in. With a temporary scan it may be used only within
  // the same expression.
  auto x1_trade = [&](const TradeScan& s) -> const BigOptionTrade* {
    for (const auto& t : s.trades)
      if (t.symbol == X1) return &t;
    return nullptr;
  };

  EXPECT_EQ(x1_trade(scan(opts_b(19.99))), nullptr);  // 999500 is below the threshold

  // A last trade up to a minute after t1 still counts; later ones price at the mid.
  const TradeScan slack = scan(opts_b(20.0, "2026-03-02T10:01:00"));
  ASSERT_NE(x1_trade(slack), nullptr);
  EXPECT_EQ(x1_trade(slack)->opt_price, 20.0);

  // One second beyond the slack, so the last price no longer counts.
  std::vector<Opt> late = opts_b(20.0, "2026-03-02T10:01:01");
  late[0].volume = 2000;  // dvol 1000 at the mid 19: 1.9 million
  const TradeScan at_mid = scan(late);
  ASSERT_NE(x1_trade(at_mid), nullptr);
  EXPECT_EQ(x1_trade(at_mid)->opt_price, 19.0);
  EXPECT_EQ(x1_trade(at_mid)->side, "mid");
  EXPECT_EQ(x1_trade(at_mid)->status, "unclear");  // 2000 is not above the start's 2000

  // With no usable last price and no valid quote there is no price at all, and the growth is
  // passed over.
  late[0].ask = 0;
  EXPECT_EQ(x1_trade(scan(late)), nullptr);  // empty quote
  late[0].ask = 17;
  EXPECT_EQ(x1_trade(scan(late)), nullptr);  // crossed quote
  // The window is open at its start: a last trade exactly at t0 belongs to the window before.
  late[0].last_time = "2026-03-02T09:45:00";  // at t0: outside the window as well
  late[0].ask = 20;
  EXPECT_EQ(x1_trade(scan(late))->side, "mid");
  late[0].last_time = "";
  EXPECT_EQ(x1_trade(scan(late))->opt_price, 19.0);

  struct SideCase {
    double last, bid, ask;
    const char* want;
  };
  // The rows cover both quarter limits and the values just inside them, a quote with bid equal to
  // ask, an empty quote, a negative bid and a crossed quote.
  const SideCase sides[] = {{19.5, 18, 20, "ask"}, {18.5, 18, 20, "bid"}, {19.0, 18, 20, "mid"},
                            {19.49, 18, 20, "mid"}, {18.51, 18, 20, "mid"}, {5.0, 10, 10, "bid"},
                            {15.0, 10, 10, "ask"}, {5.0, 0, 0, "mid"},    {5.0, -1, 10, "mid"},
                            {5.0, 10, 9, "mid"}};
  for (const auto& c : sides) EXPECT_EQ(side(c.last, c.bid, c.ask), c.want) << c.last << " " << c.bid << " " << c.ask;
}

// There is no last trade time, so each contract is priced at the mid, which equals price. Growth
// of 1000 contracts gives premiums from 1,000,000 to 3,400,000, so all 50 pass the minimum and
// only the cap can cut.
Chain many(int64_t quote_ts, double add) {
  Chain c;
  c.key = "_SPX";
  c.day = "2026-03-02";
  c.spot = 5000;
  c.quote_ts = quote_ts;
  for (int i = 0; i < 50; ++i) {
    // Premiums rise with i but pairs share one, so ties must keep chain order.
    const double price = 10.0 + (i / 2);
    c.add("S" + std::to_string(i), "2026-03-20", std::nullopt, 18, 0.05, 5000, true, 10, 1000 + add, 0.2, 0.5,
          price - 1, price + 1, 0);
  }
  return c;
}

// Of 50 trades the cap keeps 40: S48 and S49 share the top premium, S10 and S11 the lowest one
// kept, and S0 to S9 fall out.
TEST(TradesCap, KeepsTheLargestPremiumsInChainOrderOnTies) {
  const int64_t t0 = 1772462700000, t1 = t0 + 900'000;
  const TradeScan base = detect_trades(nullptr, many(t0, 0), 1e6, 40, nullptr, WINDOW_MS);
  const TradeScan s = detect_trades(&base.state, many(t1, 1000), 1e6, 40, nullptr, WINDOW_MS);
  ASSERT_EQ(s.trades.size(), 40u);
  EXPECT_EQ(s.trades[0].symbol, "S48");
  EXPECT_EQ(s.trades[1].symbol, "S49");
  EXPECT_EQ(s.trades[38].symbol, "S10");
  EXPECT_EQ(s.trades[39].symbol, "S11");
  for (size_t i = 0; i + 1 < s.trades.size(); ++i) EXPECT_GE(s.trades[i].premium, s.trades[i + 1].premium);
  // The cap limits trades only; volume rows must be complete for the store.
  EXPECT_EQ(s.rows.size(), 50u);
  EXPECT_TRUE(detect_trades(&base.state, many(t1, 1000), 1e6, -1, nullptr, WINDOW_MS).trades.empty());
  EXPECT_EQ(detect_trades(&base.state, many(t1, 1000), 1e6, 0, nullptr, WINDOW_MS).rows.size(), 50u);
  // A contract that left the chain is forgotten by the volumes but not by the open interests.
  Chain fewer = many(t1, 1000);
  // Renaming the first contract makes S0 vanish and a new one appear in its place.
  fewer.symbols[0] = "OTHER";
  const TradeScan s2 = detect_trades(&base.state, fewer, 1e6, 40, nullptr, WINDOW_MS);
  EXPECT_EQ(s2.state.vols.count("S0"), 0u);
  EXPECT_EQ(s2.state.oi0.count("S0"), 1u);
}

TEST(Confirmation, GroupsBySymbol) {
  // Only symbol and open interest matter for the confirmation, so volume and quotes stay zero.
  auto chain_with = [](std::vector<std::pair<std::string, double>> ois) {
    Chain c;
    for (const auto& [sym, oi] : ois)
      c.add(sym, "2026-03-20", std::nullopt, 17, 0.05, 5000, true, oi, 0, 0.2, 0.5, 0, 0, 0);
    return c;
  };
  // Together 500 contracts from a start of 1000, so 1250 and 750 are the nearest values that give
  // a verdict.
  const std::vector<PendingTrade> pending{{7, "S", 300, 1000}, {8, "S", 200, 1000}};
  using V = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(confirm_trades(pending, chain_with({{"S", 1250}})), (V{{7, "opening"}, {8, "opening"}}));
  EXPECT_EQ(confirm_trades(pending, chain_with({{"S", 750}})), (V{{7, "closing"}, {8, "closing"}}));
  EXPECT_TRUE(confirm_trades(pending, chain_with({{"S", 1249}})).empty());
  EXPECT_TRUE(confirm_trades(pending, chain_with({{"T", 5000}})).empty());
  // A group without volume is skipped. Its limits would be zero, and the fall of 900 would
  // otherwise read as "closing".
  EXPECT_TRUE(confirm_trades({{1, "S", 0, 1000}, {2, "S", 0, 900}}, chain_with({{"S", 100}})).empty());
  EXPECT_TRUE(confirm_trades({}, chain_with({{"S", 100}})).empty());
  // The group compares with the start open interest of its first trade.
  EXPECT_EQ(confirm_trades({{1, "S", 100, 1000}, {2, "S", 100, 500}}, chain_with({{"S", 1100}})),
            (V{{1, "opening"}, {2, "opening"}}));
}

}  // namespace
}  // namespace qzv::options_flow
