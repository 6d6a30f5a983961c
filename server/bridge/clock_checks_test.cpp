/*
 * Drives ClockChecks with fixed times and checks its verdicts, wordings and re-orders. The Checks
 * fixture wires one ClockChecks to a real hub, a settings object and three FakeFeed doubles; a
 * test sets link fields, stamps prints into the hub, then passes its own "now" to the call under
 * test. Lag comes from the prints (arrival minus stamp), delay from the heartbeat fields, and the
 * verdicts weigh one against the other. Orders to the feed are coroutines on the fixture's
 * io_context, so their effects appear after io.poll().
 */
#include "bridge/clock_checks.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "market/hub.hpp"

namespace qzv::clock_checks {
namespace {

constexpr int64_t T0 = 1'765'000'000'000;  // a fixed moment; nothing reads the real clock

// A NinjaTrader feed played by fields the test sets, plus the orders it was asked.
struct FakeFeed {
  // A test changes these fields between calls; the bound functions read them at call time, so no
  // new bind is needed.
  LinkState link;
  std::string refusal;
  RootAnswer answer{true, "ES requested from NinjaTrader"};
  bool throws = false;
  std::vector<std::string> requests;
  std::vector<std::pair<int64_t, int64_t>> steps;

  // The functions capture this, so the FakeFeed must stay at its address and outlive whatever
  // holds the BridgeFeed.
  BridgeFeed bind(const std::string& label) {
    BridgeFeed f(label);
    f.link = [this] { return link; };
    f.order_refusal = [this](const std::string&) { return refusal; };
    f.request_root = [this](std::string root) { return request(this, std::move(root)); };
    f.note_clock_step = [this](int64_t d, int64_t now) { steps.emplace_back(d, now); };
    return f;
  }
  // A static coroutine with its arguments in the frame, so it does not depend on the lambda that
  // started it. The root is recorded before the throw, which is why a failing request still shows
  // up in requests.
  static Task<RootAnswer> request(FakeFeed* self, std::string root) {
    self->requests.push_back(root);
    if (self->throws) throw std::runtime_error("socket gone");
    co_return self->answer;
  }
};

class Checks : public ::testing::Test {
 protected:
  // Hub and checks both read wall through this, so a test that assigns wall moves the two clocks
  // together.
  Checks() {
    hub::StateEnv env;
    env.clock = [this] { return wall; };
    hub = std::make_unique<hub::Hub>(settings, env);
    ClockDeps d;
    d.hub = hub.get();
    d.settings = &settings;
    d.nt = nt.bind("NinjaTrader");
    d.mt5 = mt5.bind("MetaTrader 5");
    d.atas = atas.bind("ATAS");
    d.loop = io.get_executor();
    d.wall_ms = [this] { return wall; };
    checks = std::make_unique<ClockChecks>(std::move(d));
  }

  // A connected NinjaTrader feed whose heartbeat came on this connection at `beat_at`.
  void connect(int64_t delay_ms = 0, int64_t beat_at = T0) {
    // Equal link_gen and beat_gen say that the heartbeat belongs to the current connection; tests
    // raise link_gen alone to model a reconnect. The connection is 60 s old at T0, so it is
    // already past the 45 s in which a missing heartbeat is excused.
    nt.link.connected = true;
    nt.link.link_gen = 1;
    nt.link.beat_gen = 1;
    nt.link.link_at = T0 - 60'000;
    nt.link.beat_at = beat_at;
    nt.link.beat_delay_ms = delay_ms;
  }

  // 32 live prints stamped `lag` ms before their arrival; the last arrives at `at`.
  hub::StatePtr live(const std::string& name, int64_t lag, int64_t at = T0) {
    auto s = hub->ensure_symbol(name);
    // Prints are 100 ms apart, from at - 3100 up to at, in arrival order. They all carry the same
    // lag, so the measured lag comes out as exactly the value passed in.
    for (int i = 31; i >= 0; --i) {
      const int64_t arrival = at - i * 100;
      s->add_trade(arrival - lag, 5000.0, 1, 1, true, 0.0, 0.0, arrival);
    }
    return s;
  }

  // Members are destroyed in reverse order: checks goes first, while the hub, settings, feeds and
  // io_context it was given still exist. Keep it declared last.
  config::Settings settings;
  int64_t wall = T0;
  std::unique_ptr<hub::Hub> hub;
  FakeFeed nt, mt5, atas;
  boost::asio::io_context io;
  std::unique_ptr<ClockChecks> checks;
};

TEST(FeedSource, SuffixDecidesAndDataOnlySourcesHaveNone) {
  // A contract month or a bare known root maps to "nt", in either letter case. "ZZ" shows that an
  // unknown root gets no source instead of falling back to "nt".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NQ MT5", "mt5"}, {"NQ ATAS", "atas"}, {"NQ 12-26", "nt"}, {"NQ", "nt"}, {"nq 12-26", "nt"},
      {"NQ SIM", std::nullopt}, {"NQ BMAP", std::nullopt}, {"BTC USDT", std::nullopt}, {"ZZ", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(feed_source_for(name), want) << name;
}

TEST(SmallRules, ZoneAgeAndFreshness) {
  // An offset counts as a zone error up to 90 s away from the step: 3'690'000 is one hour plus 90
  // s and passes, 3'691'000 is one second more and fails. Half an hour is a step too, but zero is
  // not, so 89'000 is no zone error.
  EXPECT_TRUE(near_zone(3'600'000));
  EXPECT_TRUE(near_zone(3'690'000));
  EXPECT_TRUE(near_zone(-3'690'000));
  EXPECT_FALSE(near_zone(3'691'000));
  EXPECT_TRUE(near_zone(1'800'000));
  EXPECT_FALSE(near_zone(89'000));  // k = 0
  // 252 s is 4 * 60 + 12. Fractions of a second are cut, not rounded (45'999 gives 45s), and a
  // negative age is held at zero.
  EXPECT_EQ(human_age(252'000), "4m12s");
  EXPECT_EQ(human_age(45'999), "45s");
  EXPECT_EQ(human_age(-5), "0s");
  EXPECT_EQ(human_age(std::nullopt), "ever");
  // From long ages on the text turns to hours with a decimal, 9'000'000 / 3'600'000 = 2.5; one
  // millisecond below a full hour still reads in minutes and seconds.
  EXPECT_EQ(short_age(9'000'000), "2.5 h");
  EXPECT_EQ(short_age(3'599'999), "59m59s");
  // The limit is inclusive: an age of exactly 45'000 is fresh, 45'001 is not. A stamp of 0 means
  // "never seen" and is not fresh, although its computed age here would be just 100 ms.
  EXPECT_TRUE(fresh(100, 100 - 45'000, 45'000));
  EXPECT_FALSE(fresh(100, 100 - 45'001, 45'000));
  EXPECT_TRUE(fresh(100, 500, 45'000));  // after now: now was taken earlier
  EXPECT_FALSE(fresh(100, 0, 45'000));
  // Unknown kinds rank 0, level with "pending", so they cannot win against a real finding.
  EXPECT_EQ(stamp_rank("late"), 3);
  EXPECT_EQ(stamp_rank("pending"), 0);
  EXPECT_EQ(stamp_rank("whatever"), 0);
}

TEST_F(Checks, WordingsByKindAndPlace) {
  struct Case {
    std::string kind;
    int64_t ms;
    std::string where;
    std::string text;
  };
  // Positive ms means the stamps lie behind the PC clock, negative ahead of it. Larger units are
  // cut: 200'000'000 ms is about 2.3 days and reads "2 days". For "clock" the distance also picks
  // the advice: 7'200'000 is a whole two hours and points to the time zone, 1'560'000 is 26 min,
  // near no zone step, and points to syncing the clock.
  const std::vector<Case> cases = {
      {"late", 70'000, "box", "ES prints arrive 70 s late - NinjaTrader's send queue is backed up"},
      {"late", 70'000, "short", "70 s late"},
      {"late", 70'000, "station", "prints arrive 70 s late - the bridge's send queue is backed up"},
      {"late", 70'000, "station_short", "NinjaTrader prints 70 s late"},
      {"late", 70'000, "phone", "ES prints reach the station 70 s late"},
      {"old", 200'000'000, "box", "ES prints stamped 2 days behind this PC's clock - NinjaTrader playback or old data"},
      {"old", 200'000'000, "short", "old data"},
      {"old", 200'000'000, "station_short", "NinjaTrader data 2 days old"},
      {"unproven", -120'000, "box", "ES prints arrive stamped 2 min ahead of this PC's clock - cause not proven"},
      {"unproven", 120'000, "station",
       "prints arrive stamped 2 min behind this PC's clock - cause not proven (Windows clock, time zone, backlog or "
       "playback)"},
      {"unproven", 120'000, "phone", "ES prints arrive stamped 2 min behind the station PC's clock"},
      {"pending", 120'000, "box", "ES prints arrive stamped 2 min behind this PC's clock - waiting for the bridge heartbeat"},
      {"pending", 120'000, "short", "clock check"},
      {"pending", 120'000, "station", ""},
      {"clock", 7'200'000, "warn", "ES time stamps 2 h behind this PC's clock - check Windows and NinjaTrader time zones"},
      {"clock", 1'560'000, "warn", "ES time stamps 26 min behind this PC's clock - sync the Windows clock while flat"},
      {"clock", 7'200'000, "station",
       "time stamps run 2 h behind this PC's clock - check time zone and daylight saving in Windows and in "
       "NinjaTrader (Tools > Options > General)"},
      {"clock", -7'200'000, "station_short", "time zone off by 2 h"},
      {"clock", 120'000, "station_short", "PC clock 2 min ahead of NinjaTrader"},
      {"clock", -120'000, "station_short", "PC clock 2 min behind NinjaTrader"},
      {"clock", -120'000, "phone",
       "ES time stamps 2 min ahead of the station PC's clock - sync its Windows clock while flat"},
      {"clock", 120'000, "box", ""},
      {"", 120'000, "box", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checks->stamp_text(c.kind, c.ms, "ES", c.where), c.text) << c.kind << "/" << c.where;

  // History batches in flight on a NinjaTrader contract change the advice of "late".
  auto es = hub->ensure_symbol("ES 12-26");
  // One queued row is enough to count as history in flight. The wording then blames the history
  // transfer instead of the send queue, for the same 70 s.
  const hub::HistTick row{T0 - 1000, 5000.0, 1};
  es->queue_hist_ticks(std::span<const hub::HistTick>(&row, 1));
  EXPECT_TRUE(checks->stamp_history_running());
  EXPECT_EQ(checks->stamp_text("late", 70'000, "ES", "box"), "ES prints arrive 70 s late - NinjaTrader is still sending history");
  EXPECT_EQ(checks->stamp_text("late", 70'000, "", "station"), "prints arrive 70 s late - the bridge is still sending history");
}

TEST_F(Checks, ContractVerdictOnlyForAConnectedNinjaTraderFeed) {
  // The MT5 contract gets the same lag as ES on purpose: its empty result shows that the source,
  // not the distance, rules it out.
  auto mt = live("ES MT5", 1'560'000);
  auto es = live("ES 12-26", 1'560'000);
  connect();
  EXPECT_EQ(checks->stamps_of(mt.get(), T0), Stamps{});
  EXPECT_EQ(checks->stamps_of(nullptr, T0), Stamps{});
  nt.link.connected = false;
  EXPECT_EQ(checks->stamps_of(es.get(), T0), Stamps{});

  // Fresh heartbeat with a delay of 1 s: the rest of the distance is the PC clock.
  connect(1000);
  // 1'560'000 of lag minus 1'000 of heartbeat delay leaves 1'559'000 for the clock.
  EXPECT_EQ(checks->stamps_of(es.get(), T0), (Stamps{"clock", 1'559'000, 1'559'000}));
  // A stale heartbeat proves nothing: the clock share needs a fresh one.
  auto other = live("NQ 12-26", 1'560'000);
  // The beat at T0 is one millisecond too old here. The full lag is still reported, but the clock
  // share is 0. NQ is a contract with no earlier verdict in this test.
  EXPECT_EQ(checks->stamps_of(other.get(), T0 + BEAT_FRESH_MS + 1), (Stamps{"unproven", 1'560'000, 0}));
}

TEST_F(Checks, PendingUntilTheFirstHeartbeatOfAYoungConnection) {
  auto es = live("ES 12-26", 1'560'000);
  connect();
  nt.link.link_gen = 2;  // a new connection, its heartbeat not yet in
  nt.link.link_at = T0 - 10'000;
  // beat_at is T0 and would be fresh by time alone; it does not count because beat_gen still names
  // the previous connection.
  EXPECT_EQ(checks->stamps_of(es.get(), T0).verdict, "pending");
  nt.link.link_at = T0 - BEAT_FRESH_MS - 1;  // older than 45 s without a heartbeat
  EXPECT_EQ(checks->stamps_of(es.get(), T0).verdict, "unproven");
}

TEST_F(Checks, LateVerdictKeepsStandingOnThisConnectionsOlderBeat) {
  auto es = live("ES 12-26", 70'000);
  connect(70'000);
  // Lag and heartbeat delay are both 70'000, so the delay explains the whole distance and nothing
  // is left for the clock.
  EXPECT_EQ(checks->stamps_of(es.get(), T0), (Stamps{"late", 70'000, 0}));
  // The beat is old now, but it came on this connection: "late" stays.
  EXPECT_EQ(checks->stamps_of(es.get(), T0 + BEAT_FRESH_MS + 5).verdict, "late");
}

TEST_F(Checks, StationVerdictPicksTheWorstFindingOverTheLargerDistance) {
  // ES is found late by a heartbeat 70 s behind; its verdict holds while the
  // delay stays above 45 s. NQ then shows 26 minutes of PC clock at a delay of 50 s.
  connect(70'000);
  live("ES 12-26", 70'000);
  live("GC MT5", 9'000'000);  // not a NinjaTrader contract
  // The first pass judges ES alone at a delay of 70 s and stores "late". NQ must be added after
  // it, so that the second pass sees one verdict being kept and one being made.
  checks->check_stamps(T0);
  nt.link.beat_delay_ms = 50'000;
  live("NQ 12-26", 1'560'000);
  checks->check_stamps(T0);
  // A reference into the hub, so the checks after the later check_stamps call read the new values
  // without fetching it again.
  const json& f = hub->feed;
  // "late" outranks "clock", although NQ's distance is far larger. stampMs follows the current
  // delay of 50'000, while feedLagMs keeps the 70'000 measured on the prints.
  EXPECT_EQ(f["stampState"], "late");
  EXPECT_EQ(f["stampSymbol"], "ES 12-26");
  EXPECT_EQ(f["stampMs"], 50'000);
  EXPECT_EQ(f["stampWarning"], "prints arrive 50 s late - the bridge's send queue is backed up");
  EXPECT_EQ(f["stampShort"], "NinjaTrader prints 50 s late");
  EXPECT_EQ(f["feedLagMs"], 70'000);
  EXPECT_EQ(f["beatDelayMs"], 50'000);
  EXPECT_EQ(hub->find("NQ 12-26")->stamp_state(), "clock");
  EXPECT_EQ(checks->clock_line(), (ClockLine{"Clock: prints arrive 50 s late - the bridge's send queue is backed up", true}));

  // Without the late one, the clock finding leads.
  hub->drop_symbol("ES 12-26");
  checks->check_stamps(T0);
  EXPECT_EQ(f["stampState"], "clock");
  EXPECT_EQ(f["stampSymbol"], "NQ 12-26");
  // 1'560'000 minus the delay of 50'000 is 1'510'000, a little over 25 min, hence "25 min" in the
  // texts instead of 26.
  EXPECT_EQ(f["stampMs"], 1'510'000);
  EXPECT_EQ(f["stampShort"], "PC clock 25 min ahead of NinjaTrader");
  EXPECT_EQ(f["stampWarning"], "time stamps run 25 min behind this PC's clock - sync the Windows clock while flat");
}

TEST_F(Checks, StationVerdictWithoutFindingCarriesTheLargerDistance) {
  connect(0);
  live("NQ 12-26", 10'000);
  live("ES 12-26", 30'000);
  checks->check_stamps(T0);
  // Neither 10 s nor 30 s is a finding, so both have an empty state; the larger distance then
  // decides which contract is named.
  EXPECT_EQ(hub->feed["stampState"], "");
  EXPECT_EQ(hub->feed["stampMs"], 30'000);
  EXPECT_EQ(hub->feed["stampSymbol"], "ES 12-26");
  EXPECT_EQ(hub->feed["stampWarning"], "");
  EXPECT_EQ(hub->feed["stampShort"], "");
  EXPECT_EQ(checks->clock_line(),
            (ClockLine{"Clock: NinjaTrader time stamps 30 s behind this PC's clock - fine below 1 min", false}));

  // Too few samples or a silent contract are no candidates: the block empties.
  checks->check_stamps(T0 + STAMP_STATION_FRESH_MS + 1);
  EXPECT_EQ(hub->feed["stampSymbol"], "");
  EXPECT_EQ(hub->feed["stampMs"], 0);
  EXPECT_EQ(hub->feed["feedLagMs"], 0);
  EXPECT_TRUE(hub->feed["beatDelayMs"].is_null());  // the heartbeat is no longer fresh
  EXPECT_EQ(checks->clock_line(), ClockLine{});
}

TEST_F(Checks, ClockLineBounds) {
  // clock_line works from the hub's feed block, so the test writes the fields directly and needs
  // no prints. With no warning set, the distance alone decides: 4'000 is too small to mention,
  // -5'000 is shown by its absolute size, and 60'000 is outside the "fine" range.
  hub->feed["stampState"] = "";
  hub->feed["stampWarning"] = "";
  hub->feed["stampMs"] = 4'000;
  EXPECT_EQ(checks->clock_line(), ClockLine{});
  hub->feed["stampMs"] = -5'000;
  EXPECT_EQ(checks->clock_line().text, "Clock: NinjaTrader time stamps 5 s ahead of this PC's clock - fine below 1 min");
  hub->feed["stampMs"] = 60'000;
  EXPECT_EQ(checks->clock_line(), ClockLine{});
}

TEST_F(Checks, ClockStepReachesTheHubAndEveryFeedWithOneNow) {
  checks->clock_stepped(-5'000, T0);
  EXPECT_EQ(hub->clock_steps, 1);
  EXPECT_EQ(hub->feed["clockStepMs"], -5'000);
  // All three feeds must receive the same step and the same now, so that they shift their stored
  // times alike.
  for (FakeFeed* f : {&nt, &mt5, &atas}) EXPECT_EQ(f->steps, (std::vector<std::pair<int64_t, int64_t>>{{-5'000, T0}}));
}

TEST_F(Checks, FirstBeatClearsTheNinjaTraderSamplesOnly) {
  auto es = live("ES 12-26", 5'000);
  auto mt = live("ES MT5", 5'000);
  // Lag samples are kept per contract; the 32 of the MT5 contract must survive a NinjaTrader
  // heartbeat.
  checks->first_beat();
  EXPECT_EQ(es->feed_lag_samples(), 0);
  EXPECT_EQ(mt->feed_lag_samples(), 32);
}

TEST_F(Checks, PrintClockAndBridgeSilence) {
  auto es = live("ES 12-26", 90'000);
  // While prints are recent, the print clock is now minus the lag of 90 s. Once the last print is
  // past the freshness window, the lag is no longer trusted and now comes back unchanged.
  EXPECT_EQ(checks->print_clock(*es, T0 + 1000), T0 + 1000 - 90'000);
  EXPECT_EQ(checks->print_clock(*es, T0 + STAMP_STATION_FRESH_MS + 1), T0 + STAMP_STATION_FRESH_MS + 1);

  connect(0, T0 + 50'000);
  es->note_bridge_trades(7, T0);           // counter moved at T0
  es->note_bridge_trades(7, T0 + 50'000);  // the heartbeat at T0 + 50 s named it, unchanged
  // The counter stood still for 50 s, which covers a look-back of 30 s but not one of 60 s.
  EXPECT_TRUE(checks->bridge_silent(*es, T0 + 50'000, 30'000));
  EXPECT_FALSE(checks->bridge_silent(*es, T0 + 50'000, 60'000));
  nt.link.beat_at = T0 + 51'000;  // a later heartbeat that did not name it
  EXPECT_FALSE(checks->bridge_silent(*es, T0 + 51'000, 30'000));
}

TEST_F(Checks, SpeedRefOffUnknownAndCached) {
  settings.set("speed_symbol", "");
  EXPECT_TRUE(checks->speed_ref_payload(T0).is_null());
  settings.set("speed_symbol", " zz ");
  // The setting is trimmed and upper-cased before the lookup, so " zz " is reported as "ZZ".
  json b = checks->speed_ref_payload(T0);
  EXPECT_EQ(b["requested"], "ZZ");
  EXPECT_EQ(b["reason"], "ZZ is not a known instrument");
  EXPECT_EQ(b["short"], "unknown");
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["minHoldMs"], SPEED_ARROW_MIN_HOLD_MS);
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  // Comparing the vectors pins the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"requested", "root", "symbol", "windows", "ok", "reason", "ageMs",
                                            "minHoldMs", "short", "warn", "clockMs"}));
  // The same frame time answers from the cache; the one before stays in the second slot.
  const int64_t builds = checks->speed_ref_builds();
  checks->speed_ref_payload(T0);
  EXPECT_EQ(checks->speed_ref_builds(), builds);
  checks->speed_ref_payload(T0 + 16);
  checks->speed_ref_payload(T0);
  // The single extra build belongs to T0 + 16. The second call for T0 is answered from the slot of
  // the previous frame, so two callers with alternating frame times do not rebuild each time.
  EXPECT_EQ(checks->speed_ref_builds(), builds + 1);
}

TEST_F(Checks, SpeedRefFlowingWithClockWarning) {
  connect(0);
  live("ES 12-26", 1'560'000);
  json b = checks->speed_ref_payload(T0 + 500);
  EXPECT_EQ(b["symbol"], "ES 12-26");
  // A clock error is a warning and leaves the reference usable: ok stays true, reason stays empty
  // and the windows are filled. Compare the late case, where ok is false and the windows are
  // empty.
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["reason"], "");
  EXPECT_EQ(b["ageMs"], 500);
  EXPECT_EQ(b["clockMs"], 1'560'000);
  EXPECT_EQ(b["warn"], "ES time stamps 26 min behind this PC's clock - sync the Windows clock while flat");
  EXPECT_TRUE(b["windows"].is_array());
  EXPECT_FALSE(b["windows"].empty());
  EXPECT_TRUE(nt.requests.empty());
}

TEST_F(Checks, SpeedRefLateReadsTheBoxWording) {
  connect(70'000);
  live("ES 12-26", 70'000);
  // Lag and delay are both 70 s, so the payload takes over the "box" and "short" wordings of the
  // late verdict as reason and short text.
  json b = checks->speed_ref_payload(T0);
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["reason"], "ES prints arrive 70 s late - NinjaTrader's send queue is backed up");
  EXPECT_EQ(b["short"], "70 s late");
  EXPECT_TRUE(b["windows"].empty());
}

TEST_F(Checks, SpeedRefSilentAndBridgeSilent) {
  settings.set("tape_speed_seconds", 10);
  settings.set("tape_speed_bars", 3);  // 30 s look-back
  connect(0);
  auto es = live("ES 12-26", 0);
  json b = checks->speed_ref_payload(T0 + 45'000);
  // The payload call only spawns the order; poll runs it. An io_context that runs out of work
  // stops, and later polls would do nothing without restart.
  io.poll();
  io.restart();
  EXPECT_EQ(b["short"], "silent 45s");
  EXPECT_EQ(b["reason"], "no ES print for 45s - re-ordered from NinjaTrader, waiting for prints");
  EXPECT_EQ(b["ageMs"], 45'000);
  EXPECT_EQ(nt.requests, std::vector<std::string>{"ES"});

  // The heartbeat named the contract, and its counter stood still: ordering is pointless.
  es->note_bridge_trades(3, T0);
  // The beat time and the second note must match, because a counter counts as standing still only
  // if the latest heartbeat named the contract. 46 s without movement exceeds the 30 s look-back,
  // so the reason changes from "re-ordered" to "gets no prints either".
  nt.link.beat_at = T0 + 46'000;
  es->note_bridge_trades(3, T0 + 46'000);
  b = checks->speed_ref_payload(T0 + 46'000);
  EXPECT_EQ(b["reason"], "no ES print for 46s - NinjaTrader gets no ES 12-26 prints either");
}

TEST_F(Checks, SpeedRefOrdersHistoryOnlyReferenceWithBackOff) {
  connect(0);
  auto es = hub->ensure_symbol("ES 12-26");
  // One day-old trade that does not update the live series: the contract exists and has data, but
  // no live print.
  es->add_trade(T0 - 86'400'000, 5000.0, 1, 1, /*update_series=*/false);
  std::vector<int64_t> ordered_at;
  for (int64_t t = T0; t <= T0 + 4'000'000; t += 1000) {
    const size_t before = nt.requests.size();
    json b = checks->speed_ref_payload(t);
    // The order has to finish within its own step, or the size comparison below would book it
    // under a later t.
    io.poll();
    io.restart();
    if (t == T0) {
      EXPECT_EQ(b["reason"], "no live ES print yet - re-ordered from NinjaTrader, waiting for prints");
      EXPECT_EQ(b["short"], "history only");
    }
    if (nt.requests.size() > before) ordered_at.push_back(t - T0);
  }
  // The gaps are five times 30 s, then 60, 120, 240 and 480 s, then 600 s as the ceiling. The next
  // order would fall due at 4'050'000, after the loop ends.
  const std::vector<int64_t> want = {0,       30'000,  60'000,  90'000,    120'000,   150'000,
                                     210'000, 330'000, 570'000, 1'050'000, 1'650'000, 2'250'000,
                                     2'850'000, 3'450'000};
  EXPECT_EQ(ordered_at, want);
  EXPECT_EQ(checks->order_record().sent, true);
  EXPECT_EQ(checks->order_record().gen, 1);

  // Live prints flowing set the count back.
  wall = T0 + 4'000'001;
  // The stamp lies 10 ms behind the moved wall clock, so this print is live and ends the silence
  // that tries was counting.
  es->add_trade(wall - 10, 5000.0, 1, 1);
  checks->speed_ref_payload(wall);
  EXPECT_EQ(checks->order_record().tries, 0);
}

TEST_F(Checks, SpeedRefOrderAnswersAndRefusals) {
  settings.set("speed_symbol", "NQ");
  // No bridge: the note says so, the request still goes (the feed remembers the root).
  nt.refusal = "disconnected";
  nt.answer = {false, "NinjaTrader is not connected - NQ is ordered automatically once it reconnects"};
  json b = checks->speed_ref_payload(T0);
  io.poll();
  io.restart();
  EXPECT_EQ(b["reason"], "no NQ prints reaching the station - NinjaTrader is not connected");
  EXPECT_EQ(b["short"], "no prints");
  EXPECT_EQ(nt.requests.size(), 1u);
  EXPECT_FALSE(checks->order_record().sent.has_value());  // a refused request records nothing

  // Connected, but the send failed: recorded as not taken on this connection.
  connect(0);
  nt.refusal = "";
  nt.answer = {false, "the bridge did not take the subscribe request"};
  // Exactly one order interval after the first request, so the next one is due. The calls one
  // millisecond past an interval fall between orders and show the note left by the last answer.
  checks->speed_ref_payload(T0 + SPEED_REF_ORDER_MS);
  io.poll();
  io.restart();
  EXPECT_EQ(checks->order_record().sent, false);
  b = checks->speed_ref_payload(T0 + SPEED_REF_ORDER_MS + 1);
  EXPECT_EQ(b["reason"], "no NQ prints reaching the station - the bridge did not take the order");

  // A request that fails counts as not sent; an old bridge gets its own note.
  nt.throws = true;
  checks->speed_ref_payload(T0 + 2 * SPEED_REF_ORDER_MS);
  io.poll();
  io.restart();
  EXPECT_EQ(checks->order_record().sent, false);
  // The running count must come back to 0 after an exception as well.
  EXPECT_EQ(checks->order_record().running, 0);
  nt.refusal = "too_old";
  nt.link.bridge_version = std::make_pair(1, 6);
  b = checks->speed_ref_payload(T0 + 2 * SPEED_REF_ORDER_MS + 1);
  EXPECT_EQ(b["reason"], "no NQ prints reaching the station - bridge v1.6 too old to re-order, update it via Setup");

  // A reference from a source that cannot order: nothing is sent.
  settings.set("speed_symbol", "NQ SIM");
  const size_t sent = nt.requests.size();
  b = checks->speed_ref_payload(T0 + 3 * SPEED_REF_ORDER_MS);
  EXPECT_EQ(b["reason"], "no NQ prints reaching the station - this source only streams what it already shows");
  EXPECT_EQ(nt.requests.size(), sent);

  // Another root starts a new count: its first order goes out at once.
  settings.set("speed_symbol", "GC");
  nt.refusal = "";
  // throws is still set, but the root is recorded before the throw, so GC appears in requests all
  // the same. tries is 1, not a continuation of NQ's count.
  checks->speed_ref_payload(T0 + 3 * SPEED_REF_ORDER_MS + 1);
  io.poll();
  EXPECT_EQ(nt.requests.back(), "GC");
  EXPECT_EQ(checks->order_record().tries, 1);
}

TEST_F(Checks, OrderAnswerForARootThatChangedMeanwhileIsDropped) {
  connect(0);
  nt.answer = {false, ""};
  checks->order_speed_ref("ES", "ES", T0);
  checks->order_speed_ref("NQ", "NQ", T0);  // before the first answer is in
  // Both requests run in this one poll, after the record has already moved on to NQ; the answer
  // for ES finds another root there and must leave it alone.
  io.poll();
  EXPECT_EQ(checks->order_record().root, "NQ");
  EXPECT_EQ(checks->order_record().sent, false);  // NQ's own answer, not ES's
  EXPECT_EQ(nt.requests, (std::vector<std::string>{"ES", "NQ"}));
}

}  // namespace
}  // namespace qzv::clock_checks
