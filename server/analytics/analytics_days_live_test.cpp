/*
 * Pins down the feed verdict, the price path, the live answer and the position reader against
 * literal expected values. Each feed test builds a real symbol state whose clock stands still at
 * NOW, adds prints with chosen stamps and arrivals, and passes the same NOW to the function under
 * test, so ages come out exact. Verdicts are compared by code and by full sentence, which makes
 * the wording part of the contract. The answers are also checked for key order and for what must
 * be absent from them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics_days.hpp"
#include "core/config.hpp"
#include "market/hub_state.hpp"

namespace qzv::analytics_days {
namespace {

// 2026-01-15 14:00 Chicago, a Thursday in the session.
constexpr int64_t NOW = 1768507200000;
// In milliseconds, the unit of the stamps, arrivals and NOW.
constexpr int64_t MIN = 60000;

// Owns one symbol state together with its settings. Members are destroyed in reverse order, so
// settings outlives this reference to the state.
struct State {
  config::Settings settings;
  std::shared_ptr<hub::SymbolState> st;
  State(const std::string& symbol, const std::string& root) {
    hub::StateEnv env;
    // The state's clock is fixed, so no result depends on when the test runs.
    env.clock = [] { return NOW; };
    // The lookup is dereferenced unchecked: root must be a configured instrument, which is why the
    // table keeps it apart from the root as asked.
    st = hub::SymbolState::create(symbol, *config::find_instrument(root), settings, {}, env);
  }
  // A live print: stamped ts, arrived on this machine at `arrived`.
  void live(int64_t ts, double px, int64_t arrived) { st->add_trade(ts, px, 1, 1, true, 0, 0, arrived); }
  // A seeded print: no arrival, no lag.
  void seeded(int64_t ts, double px) { st->add_trade(ts, px, 1, 1, false); }
};

// NinjaTrader connected and no bridge block at all, which makes it double as the "bridge not
// reported" input.
const json NT8 = {{"source", "nt8"}, {"connected", true}};
const json CRYPTO_OK = {{"enabled", true}, {"consent", true}, {"connected", true}};

// Runs one verdict per row. Rows with several faults fix which of them is named first, such as a
// missing consent ahead of a lost connection.
TEST(FeedRefusal, TableOfStatesAndFeedBlocks) {
  struct Case {
    std::string name;
    std::string root;
    std::string symbol;
    // Configured instrument used to build the state; root may differ from it in case.
    std::string inst;
    std::function<void(State&)> fill;  // empty: no prints
    json feed;
    json crypto;
    std::string code;
    std::string reason;
  };
  // Stamped 500 ms ago and arrived 100 ms ago, so age can never be the cause of a refusal in the
  // rows that use it.
  const auto fresh = [](State& s) { s.live(NOW - 500, 21000.0, NOW - 100); };
  // The stale rows rest on the capped lag. The stamp 28 min old loses only 5 of its 26 min of lag
  // and counts as 23, while its arrival 2 min ago selects the clock sentence. In the 11 min row
  // the lag of -9 min is capped to -5, so the stamp counts as 7 min and the arrival decides.
  std::vector<Case> cases = {
      {"no prints", "NQ", "NQ 12-26", "NQ", {}, NT8, json::object(), "none",
       "the station has no live NQ feed right now"},
      {"root as asked in the sentence", "nq", "NQ 12-26", "NQ", {}, NT8, json::object(), "none",
       "the station has no live nq feed right now"},
      {"btc without consent, connected", "BTC", "BTC USDT", "BTC", fresh, NT8,
       {{"enabled", true}, {"consent", false}, {"connected", true}}, "consent",
       "no consent for Binance - without it the station loads no BTC price"},
      {"btc without consent, disconnected", "BTC", "BTC USDT", "BTC", fresh, NT8,
       {{"enabled", true}, {"connected", false}}, "consent",
       "no consent for Binance - without it the station loads no BTC price"},
      {"btc switched off", "BTC", "BTC USDT", "BTC", fresh, NT8, {{"enabled", false}, {"consent", true}}, "off",
       "the station's crypto feed is switched off"},
      {"btc not connected", "BTC", "BTC USDT", "BTC", fresh, NT8,
       {{"enabled", true}, {"consent", true}, {"connected", "yes"}}, "disconnected",
       "the Binance feed is disconnected"},
      {"btc live", "BTC", "BTC USDT", "BTC", fresh, json::object(), CRYPTO_OK, "", ""},
      {"simulator while NinjaTrader is connected", "NQ", "NQ SIM", "NQ", fresh, NT8, CRYPTO_OK, "sim",
       "the station's NQ feed is simulated"},
      {"NinjaTrader contract while the source is the simulator", "NQ", "NQ 12-26", "NQ", fresh,
       {{"source", "sim"}, {"connected", true}}, CRYPTO_OK, "sim",
       "the station's NQ feed is simulated (NinjaTrader is not connected)"},
      {"NinjaTrader not connected", "NQ", "NQ 12-26", "NQ", fresh, {{"source", "nt8"}, {"connected", 1}},
       CRYPTO_OK, "disconnected", "NinjaTrader is disconnected"},
      {"no source yet", "NQ", "NQ 12-26", "NQ", fresh, {{"source", "none"}}, CRYPTO_OK, "disconnected",
       "NinjaTrader is disconnected"},
      {"ATAS without its block", "ES", "ES ATAS", "ES", fresh, NT8, CRYPTO_OK, "disconnected",
       "ATAS is disconnected"},
      {"ATAS connected", "ES", "ES ATAS", "ES", fresh, {{"atas", {{"connected", true}}}}, CRYPTO_OK, "", ""},
      {"MetaTrader 5 block down", "NQ", "NQ MT5", "NQ", fresh, {{"mt5", {{"connected", false}}}}, CRYPTO_OK,
       "disconnected", "MetaTrader 5 is disconnected"},
      {"Bookmap not reported", "NQ", "NQ BMAP", "NQ", fresh, NT8, CRYPTO_OK, "disconnected",
       "Bookmap is disconnected"},
      {"arrived 2 min ago, stamped 26 min behind", "NQ", "NQ 12-26", "NQ",
       [](State& s) { s.live(NOW - 2 * MIN - 26 * MIN, 21000.0, NOW - 2 * MIN); }, NT8, CRYPTO_OK, "stale",
       "NQ 12-26 prints arrive stamped 26 min behind this PC's clock"},
      {"arrived 11 min ago, stamp 2 min old", "NQ", "NQ 12-26", "NQ",
       [](State& s) { s.live(NOW - 2 * MIN, 21000.0, NOW - 660000); }, NT8, CRYPTO_OK, "stale",
       "no NQ 12-26 price for 11 min"},
      {"seeded history 12.5 min old", "NQ", "NQ 12-26", "NQ",
       [](State& s) { s.seeded(NOW - 750000, 21000.0); }, NT8, CRYPTO_OK, "stale",
       "no NQ 12-26 price for 12 min"},
      {"seeded history 9 min old", "NQ", "NQ 12-26", "NQ", [](State& s) { s.seeded(NOW - 9 * MIN, 21000.0); },
       NT8, CRYPTO_OK, "", ""},
      {"stamped 4 min ahead, just arrived, no lag", "NQ", "NQ 12-26", "NQ",
       [](State& s) {
         s.live(NOW + 4 * MIN, 21000.0, NOW);
         // With the lag cleared, the age works out at -4 min, and the clamp to zero makes the
         // print fresh.
         s.st->clear_feed_lag();
       },
       NT8, CRYPTO_OK, "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    // A new state per row, so no print or lag carries over to the next.
    State s(c.symbol, c.inst);
    if (c.fill) c.fill(s);
    const FeedVerdict v = feed_refusal(c.root, s.st.get(), c.feed, c.crypto, NOW);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reason, c.reason);
  }
}

// A null state must be refused before anything reads it, and the root keeps the caller's spelling,
// "Gc".
TEST(FeedRefusal, NoStateIsNoLiveFeedForTheRootAsAsked) {
  const FeedVerdict v = feed_refusal("Gc", nullptr, NT8, CRYPTO_OK, NOW);
  EXPECT_EQ(v.code, "none");
  EXPECT_EQ(v.reason, "the station has no live Gc feed right now");
}

TEST(FeedRefusal, AheadOfTheClockIsNamed) {
  State s("NQ 12-26", "NQ");
  // Two prints whose stamps ran 8 minutes ahead of their arrival, then one that
  // arrived a minute ago with an old stamp: the median lag is -8 min, and the
  // capped correction leaves the newest stamp 21 minutes old.
  s.live(NOW - 20 * MIN, 21000.0, NOW - 28 * MIN);
  s.live(NOW - 19 * MIN, 21000.0, NOW - 27 * MIN);
  // Its own lag is +15 min, so the lags are -8, -8 and 15 and the median stays at -8. The stamp's
  // 16 min plus the capped 5 make the 21, and the arrival one minute ago selects the clock
  // sentence.
  s.live(NOW - 16 * MIN, 21000.0, NOW - MIN);
  const FeedVerdict v = feed_refusal("NQ", s.st.get(), NT8, CRYPTO_OK, NOW);
  EXPECT_EQ(v.code, "stale");
  EXPECT_EQ(v.reason, "NQ 12-26 prints arrive stamped 8 min ahead of this PC's clock");
}

TEST(LivePath, FirstLowHighLastWithoutRepeats) {
  struct Case {
    std::vector<double> prices;
    std::vector<double> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // {5, 5} checks that equal neighbours merge, and {4, nan, 9, 1, 4} that a high before the low
  // keeps its place and that the last price stays although it equals the first.
  const std::vector<Case> cases = {
      {{5, 3, 7, 7, 6}, {5, 3, 7, 6}},
      {{5, 5}, {5}},
      {{}, {}},
      {{nan, nan}, {}},
      {{4, nan, 9, 1, 4}, {4, 9, 1, 4}},
      {{7, 3, 3, 5}, {7, 3, 5}},
      {{2, 8}, {2, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(path(c.prices, 0, c.prices.size()), c.want);
  const std::vector<double> p = {1, 2, 3};
  // An empty range and a reversed one both give an empty path, not an out-of-range read.
  EXPECT_TRUE(path(p, 2, 2).empty());
  EXPECT_TRUE(path(p, 3, 1).empty());
}

// Collects keys in the document's own iteration order, so comparing the vectors checks the order
// as well as the set of keys.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(LiveAnswer, PathSinceTheCursorAndKeyOrder) {
  State s("NQ 12-26", "NQ");
  s.live(NOW - 5000, 20990.0, NOW - 4900);
  // Exactly the stamp of the first print, which must therefore stay out of the path.
  const int64_t cursor = NOW - 5000;
  const double after[] = {5, 3, 7, 7, 6};
  // Stamps 100 ms apart, each arriving 100 ms later; the repeated 7 must appear once in the path.
  for (int i = 0; i < 5; ++i) s.live(NOW - 4000 + i * 100, after[i], NOW - 3900 + i * 100);

  // A cursor of 0 asks for a fresh start: the path holds the last price alone, although six prints
  // exist.
  const json fresh = live_answer("NQ", s.st.get(), 0, NT8, CRYPTO_OK, NOW, true);
  EXPECT_EQ(keys_of(fresh), (std::vector<std::string>{"ok", "root", "live", "symbol", "tick", "decimals", "last",
                                                       "cursor", "path", "share"}));
  EXPECT_EQ(fresh["path"], json::array({6.0}));
  EXPECT_EQ(fresh["last"], 6.0);
  // Stamp of the fifth print of the loop, i = 4. Passed back as the cursor further down, it yields
  // an empty path.
  EXPECT_EQ(fresh["cursor"], NOW - 4000 + 400);
  EXPECT_EQ(fresh["tick"], 0.25);
  EXPECT_EQ(fresh["decimals"], 2);
  EXPECT_EQ(fresh["symbol"], "NQ 12-26");
  EXPECT_EQ(fresh["share"], true);

  const json moved = live_answer("NQ", s.st.get(), cursor, NT8, CRYPTO_OK, NOW, true);
  EXPECT_EQ(moved["path"], json::array({5.0, 3.0, 7.0, 6.0}));

  // No print after the cursor: an empty path, the last price all the same.
  const json quiet = live_answer("NQ", s.st.get(), NOW - 4000 + 400, NT8, CRYPTO_OK, NOW, true);
  EXPECT_EQ(quiet["path"], json::array());
  EXPECT_EQ(quiet["last"], 6.0);
}

TEST(LiveAnswer, PathLooksAtTheNewestPrintsOnly) {
  State s("NQ 12-26", "NQ");
  // An early spike far beyond the look-back window must not reach the path.
  s.live(NOW - 3 * MIN, 99999.0, NOW - 3 * MIN);
  // Integer division puts 2000 prints on each millisecond, so stamps never go backwards. Together
  // with the spike there are LIVE_PRINTS_MAX + 1 prints, one more than the window holds.
  for (size_t i = 0; i < LIVE_PRINTS_MAX; ++i) s.live(NOW - 2 * MIN + static_cast<int64_t>(i / 2000), 21000.0, NOW);
  // The cursor lies before the spike, so only the look-back limit can keep 99999 out.
  const json a = live_answer("NQ", s.st.get(), NOW - 4 * MIN, NT8, CRYPTO_OK, NOW, true);
  // All prices in the window are equal and collapse to one point.
  EXPECT_EQ(a["path"], json::array({21000.0}));
}

TEST(LiveAnswer, RefusalCarriesNoPriceButTheShareFields) {
  State s("NQ SIM", "NQ");
  s.live(NOW - 500, 21000.0, NOW - 100);
  // Values that look like consent, such as "true" and 1, must count as none.
  for (const json& consent : {json(false), json(nullptr), json("true"), json(1)}) {
    const json a = live_answer("nq", s.st.get(), 0, NT8, CRYPTO_OK, NOW, consent);
    EXPECT_EQ(keys_of(a),
              (std::vector<std::string>{"ok", "root", "live", "code", "symbol", "reason", "share", "shareReason"}));
    // A refusal echoes the root as asked, whereas a live answer takes the state's spelling.
    EXPECT_EQ(a["root"], "nq");
    EXPECT_EQ(a["live"], false);
    EXPECT_EQ(a["code"], "sim");
    EXPECT_EQ(a["symbol"], "NQ SIM");
    EXPECT_EQ(a["share"], false);
    EXPECT_EQ(a["shareReason"], "no consent to the transfer to TradingView");
  }
  // Without a state the symbol is an empty string and not a missing key; with consent given, no
  // shareReason appears.
  const json none = live_answer("CL", nullptr, 0, NT8, CRYPTO_OK, NOW, true);
  EXPECT_EQ(none["symbol"], "");
  EXPECT_EQ(none["share"], true);
  EXPECT_FALSE(none.contains("shareReason"));
  EXPECT_FALSE(none.contains("last"));
}

TEST(BuilderPos, PositiveFiniteNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(builder_pos(21000.5), 21000.5);
  EXPECT_EQ(builder_pos("21000.5"), 21000.5);
  EXPECT_EQ(builder_pos(" 7 "), 7.0);
  EXPECT_EQ(builder_pos(3), 3.0);
  // Covers each way out: zero and negative numbers, non-finite ones, wrong types, and strings that
  // are empty, hexadecimal, only partly numeric or spelled "inf" and "nan".
  for (const json& bad : {json(0), json(-1), json(std::nan("")), json(inf), json(-inf), json(true), json(false),
                          json("x"), json(nullptr), json(""), json("0x10"), json("inf"), json("nan"),
                          json("12abc"), json::array({1}), json::object()}) {
    // Prints the offending value on failure; NaN and infinity show as null, because JSON has no
    // form for them.
    EXPECT_FALSE(builder_pos(bad).has_value()) << bad.dump();
  }
}

}  // namespace
}  // namespace qzv::analytics_days
