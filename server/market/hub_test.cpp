/*
 * Checks how a hub finds, announces, drops and reports its contract states. The tests build states
 * through ensure_symbol, feed them prints, candles, depth or instrument lines, and read the
 * outcome from the hub's feed and by_root maps or from its JSON reports. Some play the feed's part
 * by writing by_root directly, because creating a contract moves its root to it. Checks that
 * depend on elapsed time take the moment as an argument, so nothing has to wait.
 */
#include "market/hub.hpp"

#include <gtest/gtest.h>

namespace qzv::hub {
namespace {

constexpr int64_t T0 = 1768507200000;

// settings and wall come before hub because members are built in declaration order and the hub's
// constructor is handed both. The clock lambda reads wall at each call, so assigning wall moves
// the time.
struct HubFixture : ::testing::Test {
  Settings settings;
  int64_t wall = T0;
  Hub hub{settings, [this] {
            StateEnv env;
            env.clock = [this] { return wall; };
            return env;
          }()};
};

TEST_F(HubFixture, ResolveLandsOnTheContractThatCarriesPrints) {
  auto live = hub.ensure_symbol("NQ 09-26");
  live->add_trade(T0, 100.0, 1, BUY);
  auto announced = hub.ensure_symbol("NQ 12-26");  // the newest contract takes the root
  EXPECT_EQ(hub.by_root["NQ"], "NQ 12-26");
  hub.by_root["NQ"] = "NQ 09-26";  // the feed keeps the root on the contract with prints
  EXPECT_EQ(hub.resolve("NQ 12-26"), live);
  EXPECT_EQ(hub.resolve("NQ"), live);
  EXPECT_EQ(hub.resolve("nq"), live);
  announced->add_trade(T0 + 1, 100.0, 1, BUY);
  // One print is enough for the exact name to win, while the bare root still follows by_root.
  EXPECT_EQ(hub.resolve("NQ 12-26"), announced);
  EXPECT_EQ(hub.resolve("NQ"), live);
  EXPECT_EQ(hub.resolve("ES"), nullptr);
}

// Where the rule and the listed example part: a contract without prints whose root
// points at another contract without prints resolves to itself (the root's state
// wins only when no exact state exists or the root's state holds prints).
TEST_F(HubFixture, ExactStateWithoutPrintsBeatsARootStateWithoutPrints) {
  auto a = hub.ensure_symbol("ES 09-26");
  auto b = hub.ensure_symbol("ES 12-26");
  hub.by_root["ES"] = "ES 12-26";
  EXPECT_EQ(hub.resolve("ES 09-26"), a);
  EXPECT_EQ(hub.resolve("ES"), b);
}

TEST_F(HubFixture, UnknownRootsCreateNothingAndDropRepointsTheRoot) {
  EXPECT_EQ(hub.ensure_symbol("ZZZ 09-26"), nullptr);
  EXPECT_TRUE(hub.states().empty());
  hub.ensure_symbol("NQ 09-26");
  hub.ensure_symbol("ES 09-26");
  hub.ensure_symbol("NQ 12-26");
  hub.drop_symbol("NQ 12-26");
  // The root falls back to the NQ contract that is left. Once that one is dropped too, the root's
  // entry is erased and the ES state alone remains.
  EXPECT_EQ(hub.by_root["NQ"], "NQ 09-26");
  hub.drop_symbol("NQ 09-26");
  EXPECT_EQ(hub.by_root.count("NQ"), 0u);
  EXPECT_EQ(hub.states().size(), 1u);
  // Named by the state's own text, which the drop destroys (a use after free
  // before, seen in the AddressSanitizer build).
  hub.ensure_symbol("NQ 03-27");
  hub.drop_symbol(hub.states().back()->symbol);
  EXPECT_EQ(hub.by_root.count("NQ"), 0u);
  EXPECT_EQ(hub.states().size(), 1u);
}

TEST_F(HubFixture, InstrumentLineChangesTheEngineOnlyForANewTick) {
  auto st = hub.ensure_symbol("NQ 09-26");
  int factory_runs = 0;
  st->set_fcast_factory([&](const market::ForecastInput& in) {
    ++factory_runs;
    return market::ForecastObjects{std::make_shared<series::Series>("R4", "range", 4, in.tick_size), nullptr,
                                   nullptr};
  });
  st->ensure_series("R4");
  const flow::FlowEngine* engine = st->flow_engine();
  // The tick size is the one already in use, so this line fills in metadata and leaves the engine
  // and the forecast objects as they were. The empty description is not stored.
  hub.apply_instrument_meta("NQ 09-26", json{{"tickSize", 0.25}, {"pointValue", 20.0}, {"expiry", "2026-09-18"},
                                             {"description", ""}, {"depth", true}});
  EXPECT_EQ(st->flow_engine(), engine);
  EXPECT_EQ(factory_runs, 0);
  EXPECT_TRUE(st->meta_state.from_bridge);
  EXPECT_EQ(st->meta["expiry"], "2026-09-18");
  EXPECT_FALSE(st->meta.contains("description"));
  EXPECT_EQ(st->has_depth(), std::optional<bool>(true));
  // Derived rather than sent: a tick of 0.25 times a point value of 20 gives 5.
  EXPECT_EQ(st->meta["tickValue"], 5.0);
  hub.apply_instrument_meta("NQ 09-26", json{{"tickSize", "0.5"}, {"depth", 0}});  // a bridge may send text
  EXPECT_NE(st->flow_engine(), engine);
  EXPECT_EQ(factory_runs, 1);
  EXPECT_EQ(st->tick_size(), 0.5);
  EXPECT_EQ(st->meta["tickSize"], 0.5);
  EXPECT_EQ(st->dom().tick_size(), 0.5);
  // R4 spans four ticks, so its range grows from 4 x 0.25 = 1 to 4 x 0.5 = 2.
  EXPECT_DOUBLE_EQ(st->get_series("R4")->range_price(), 2.0);
  EXPECT_EQ(st->has_depth(), std::optional<bool>(false));
  EXPECT_EQ(hub.apply_instrument_meta("QQQ 1", json::object()), nullptr);
}

TEST_F(HubFixture, HistoryWatchdogAnnouncesEachTroubleOnceAndKeepsTheWarning) {
  auto a = hub.ensure_symbol("NQ 09-26");
  auto b = hub.ensure_symbol("ES 09-26");
  a->note_history_requested(T0);
  b->note_history_requested(T0 + 10'000);
  b->note_history_chunk(T0 + 20'000);
  b->note_history_chunk(T0 + 21'000);
  // By now NQ has waited 200 s without a chunk and ES has been silent for 179 s since its second
  // one, so both are in trouble, with different wording.
  const int64_t now = T0 + 200'000;
  EXPECT_EQ(hub.check_history(now), std::vector<std::string>({"NQ 09-26", "ES 09-26"}));
  const std::string both =
      "history requested 200 s ago, nothing arrived for NQ 09-26 | history stopped mid stream for "
      "ES 09-26 (2 chunks) - " +
      std::string(NT8_HINT);
  EXPECT_EQ(hub.feed["message"], both);
  EXPECT_EQ(hub.feed["histWarning"], both);
  // Overwriting the message shows that a check without new trouble leaves it alone, while
  // histStalled still lists both contracts.
  hub.feed["message"] = "something else";
  EXPECT_TRUE(hub.check_history(now + 1000).empty());
  EXPECT_EQ(hub.feed["message"], "something else");
  EXPECT_EQ(hub.feed["histStalled"], json::array({"NQ 09-26", "ES 09-26"}));
  // A reported failure is a new kind of trouble, so NQ is announced again although its stall
  // already was. ES is not repeated.
  a->note_history_failed("tick backfill failed", now + 2000);
  EXPECT_EQ(hub.check_history(now + 3000), std::vector<std::string>({"NQ 09-26"}));
  EXPECT_EQ(hub.feed["message"],
            "history failed for NQ 09-26 (tick backfill failed) - " + std::string(NT8_HINT));
}

TEST_F(HubFixture, HistoryWarningHintFollowsThePlatform) {
  std::vector<std::shared_ptr<SymbolState>> keep;
  std::vector<const SymbolState*> states;
  for (const char* s : {"NQ MT5", "ES MT5", "YM MT5"}) {
    keep.push_back(hub.ensure_symbol(s));
    keep.back()->note_history_requested(T0);
    states.push_back(keep.back().get());
  }
  EXPECT_NE(Hub::history_warning(states, T0 + 150'000).find(MT5_HINT), std::string::npos);
  // One contract without MT5 in its name, next to three with it, brings in the NT8 hint, so the
  // choice is no majority vote.
  keep.push_back(hub.ensure_symbol("RTY 09-26"));
  states.push_back(keep.back().get());
  EXPECT_NE(Hub::history_warning(states, T0 + 150'000).find(NT8_HINT), std::string::npos);
  EXPECT_EQ(Hub::history_warning({}, T0), "");
}

TEST_F(HubFixture, InstrumentDataCountsAsMissingAfterTheGrace) {
  auto st = hub.ensure_symbol("NQ 09-26");
  st->note_meta_expected(T0);
  st->note_meta_expected(T0 + 5000);  // an expectation once set keeps counting
  // The grace is 15 s from the first expectation. Had the second call restarted it, the contract
  // would count as missing only from T0 + 20'000.
  EXPECT_TRUE(hub.check_instrument_meta(T0 + 14'999).empty());
  EXPECT_EQ(hub.check_instrument_meta(T0 + 15'000), std::vector<std::string>({"NQ 09-26"}));
  EXPECT_EQ(hub.feed["metaWarning"], "no instrument metadata for NQ 09-26 - " + std::string(META_HINT));
  EXPECT_TRUE(hub.check_instrument_meta(T0 + 16'000).empty());
  // Even an empty instrument line counts as metadata received. The check after it is called for
  // its effect on the feed, where it empties the list.
  hub.apply_instrument_meta("NQ 09-26", json::object());
  hub.check_instrument_meta(T0 + 17'000);
  EXPECT_EQ(hub.feed["metaMissing"], json::array());
}

TEST_F(HubFixture, RosterRowsShowTheResolvedContract) {
  auto live = hub.ensure_symbol("NQ 09-26");
  live->add_trade(T0, 100.0, 1, BUY);
  hub.ensure_symbol("NQ 12-26");
  hub.by_root["NQ"] = "NQ 09-26";
  hub.apply_instrument_meta("NQ 09-26", json{{"expiry", "2026-09-18"}});
  auto es = hub.ensure_symbol("ES 12-26");
  es->add_hist_bars("1m", std::vector<Candle>{{T0, 1, 1, 1, 1, 1}});
  const json rows = hub.roster(T0);
  ASSERT_EQ(rows.size(), config::INSTRUMENTS().size());
  const json& nq = rows[0];
  EXPECT_EQ(nq["root"], "NQ");
  EXPECT_EQ(nq["symbol"], "NQ 09-26");
  EXPECT_EQ(nq["known"], true);
  EXPECT_EQ(nq["live"], true);
  EXPECT_EQ(nq["ticks"], 1);
  EXPECT_EQ(nq["expiry"], "2026-09-18");
  EXPECT_EQ(nq["metaFromBridge"], true);
  EXPECT_EQ(nq["rth"], json::array({"08:30", "15:00"}));
  EXPECT_EQ(nq["defaultRange"], 40);
  EXPECT_EQ(nq["histState"], "none");
  const json& esr = rows[1];
  EXPECT_EQ(esr["symbol"], "ES 12-26");
  EXPECT_EQ(esr["live"], true);  // candles alone count as live
  EXPECT_EQ(esr["ticks"], 0);
  // No YM state was created, so the row carries the bare root as its symbol and still has a tick
  // size.
  const json& ym = rows[2];
  EXPECT_EQ(ym["symbol"], "YM");
  EXPECT_EQ(ym["known"], false);
  EXPECT_EQ(ym["expiry"], nullptr);
  EXPECT_EQ(ym["tickSize"], 1.0);
  std::vector<std::string> keys;
  // Key order is compared as well as the names, so the JSON type has to keep insertion order.
  for (auto it = nq.begin(); it != nq.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>({"root", "symbol", "label", "tickSize", "pointValue", "decimals",
                                            "exchange", "rth", "defaultRange", "known", "live", "ticks",
                                            "historyLoaded", "histState", "histFailReason", "expiry",
                                            "metaFromBridge"}));
}

TEST_F(HubFixture, StatusSumsBooksAndKeepsTheLargestSkew) {
  auto a = hub.ensure_symbol("NQ 09-26");
  auto b = hub.ensure_symbol("ES 09-26");
  a->add_trade(T0, 100.0, 1, BUY);
  b->add_trade(T0, 100.0, 1, BUY);
  // The wall clock stands at T0, so the skews are +300 and -900 ms, and status reports the larger
  // in size with its sign. Empty books count too: one plus two makes three.
  a->add_depth(json::array(), json::array(), T0 + 300);
  b->add_depth(json::array(), json::array(), T0 - 900);
  b->add_depth(json::array(), json::array(), T0 - 900);
  hub.note_clock_step(-4000, T0 + 10);
  const json s = hub.status();
  EXPECT_EQ(s["feed"]["books"], 3);
  EXPECT_EQ(s["feed"]["clockSkewMs"], -900);
  EXPECT_EQ(s["feed"]["clockStepMs"], -4000);
  EXPECT_EQ(s["symbols"].size(), 2u);
  EXPECT_EQ(s["timeframes"].size(), config::TIMEFRAME_PRESETS.size());
  EXPECT_EQ(hub.clock_steps, 1);
  EXPECT_EQ(hub.feed["message"], FEED_WAITING);
}

TEST_F(HubFixture, SeriesInUseReachesExistingStates) {
  auto st = hub.ensure_symbol("NQ 09-26");
  // Installed after the state exists, the callback must still reach it. Of the series requested
  // next, 10s is the oldest yet survives as in use, while 30s, the next oldest, is gone.
  hub.set_series_in_use([](const std::string& sym) { return std::set<std::string>{sym == "NQ 09-26" ? "10s" : ""}; });
  for (const char* tf : {"10s", "30s", "1m", "2m", "5m", "15m", "60m"}) st->ensure_series(tf);
  EXPECT_EQ(st->get_series("10s") != nullptr, true);
  EXPECT_EQ(st->get_series("30s"), nullptr);
}

}  // namespace
}  // namespace qzv::hub
