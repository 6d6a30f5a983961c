// The dashboard's computations: connection rows and verdict, print rate,
// per-account settings, statistics, the round trips of a window, and the
// workbook read back with libzip.
#include "trading/dashboard.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "testing/fill_rows.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::dashboard {
namespace {

// Tests hand this instant to the code under test as its current time, so an age such as NOW - 7000
// is exact and no result depends on when the tests run.
constexpr int64_t NOW = 1768519200000;  // 2026-01-15 23:20:00 UTC

// Forces the process time zone to UTC for the life of the object and puts the former zone back at
// the end. The zone is process-wide, so the object has to exist before a local time is formatted
// and stay until the last one is.
struct PinnedZone {
  PinnedZone() {
    // The value is copied into a string at once, because the pointer from getenv may go stale when
    // setenv changes the same variable.
    const char* old = std::getenv("TZ");
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ; localtime_r is not required to look at the variable
    // by itself.
    tzset();
  }
  ~PinnedZone() {
    // A variable that was unset before is unset again rather than set to some text, so later tests
    // see the environment they would have seen without this object.
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};

// ---- connection rows ------------------------------------------------------------------------

struct Inputs {
  // The four inputs that rows() hands to connections(). A test or case changes them in place, and
  // the next rows() call sees the change.
  config::Settings settings;
  json feed = json::object();
  json crypto = json::object();
  json route = json::object();

  // The baseline holds rows that are either ok or off: NinjaTrader and Bookmap connected, MT5 and
  // ATAS disabled, crypto without consent, orders on the simulator. A case that changes one input
  // therefore shows the effect of that input alone.
  Inputs() {
    settings.set("mt5_enabled", false);
    settings.set("atas_enabled", false);
    settings.set("bookmap_enabled", true);
    feed = json{{"source", "nt8"},     {"connected", true}, {"bridgeVersion", "1.9"}, {"trades", 12},
                {"quotes", 40},        {"since", NOW - 5000}, {"stampWarning", ""},  {"applyErrors", 0},
                {"applyError", ""},    {"message", "NinjaTrader connected from 127.0.0.1"}};
    // The last beat is 1 s old, well inside the age that counts as fresh; the cases below show 5 s
    // still ok and 7 s as a warning.
    feed["bookmap"] = json{{"connected", true}, {"everConnected", true}, {"lastBeatRx", NOW - 1000},
                           {"lines", 321},      {"since", NOW - 60000}};
    crypto = json{{"enabled", true}, {"connected", false}, {"consent", false}, {"source", "binance"},
                  {"pairs", 0},      {"message", "crypto data comes from Binance"}};
    // A null armed value gives the plain detail "sim"; an object in its place adds the ARMED mark,
    // as the "armed on nt" case shows.
    route = json{{"route", "sim"}, {"bridge", true}, {"armed", nullptr}};
  }
  // Without a calendar record no calendar row is made, so the default argument gives the six
  // baseline rows.
  json rows(std::optional<Calendar> cal = std::nullopt) { return connections(feed, crypto, route, settings, NOW, cal); }
  // Returns a copy of the first row with the key, or JSON null when there is none, so callers test
  // is_object() or is_null() before they read fields. The rows are const, so each one has to carry
  // "key": a const lookup does not create it.
  static json by_key(const json& rows, const std::string& key) {
    for (const json& r : rows)
      if (r["key"] == key) return r;
    return nullptr;
  }
};
// GoogleTest builds a new fixture for each test, so the inputs a test changes start from the
// baseline again in the next one.
struct Rows : ::testing::Test, Inputs {};

// Three of the six rows are off here, yet the verdict is ok and there is no warning: a feed
// switched off on purpose is no problem to report.
TEST_F(Rows, AConnectedBridgeWithEverythingElseOffOrFineIsOk) {
  const json r = rows();
  std::vector<std::string> keys;
  for (const json& row : r) keys.push_back(row["key"]);
  // The order of the rows is part of the contract; the numeric indexes below rely on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"nt8", "mt5", "atas", "crypto", "bookmap", "route"}));
  // The whole object is compared, so an added or dropped field fails too. The expected since is
  // NOW - 5000, the start of the connection rather than the current time.
  EXPECT_EQ(r[0], json::parse(R"({"key":"nt8","name":"NinjaTrader 8","state":"ok","detail":"v1.9","trades":12,)"
                              R"("quotes":40,"since":1768519195000})"));
  EXPECT_EQ(r[1]["state"], "off");
  EXPECT_EQ(r[1]["detail"], "disabled in config.json");
  EXPECT_EQ(r[2]["name"], "ATAS");
  // The feed is enabled but has no consent, so it reads as off although connected is false;
  // without the consent check it would count as down.
  EXPECT_EQ(r[3], json::parse(R"({"key":"crypto","name":"Binance","state":"off","detail":"off until you allow it - )"
                              R"(nothing is loaded from Binance","trades":0,"quotes":0,"since":0,"consent":false})"));
  EXPECT_EQ(r[4]["detail"], "321 lines");
  EXPECT_EQ(r[4]["since"], NOW - 60000);
  EXPECT_EQ(r[5]["detail"], "sim");
  EXPECT_EQ(worst_state(r), "ok");
  EXPECT_EQ(warnings(r), json::array());
}

// Table test: each case changes a baseline input and checks the state and the sentence of one row,
// found by its key. Other rows are not looked at.
TEST_F(Rows, RowStatesAndSentences) {
  struct Case {
    std::string name;
    // The change is applied to the Inputs object passed in, so the lambdas capture nothing and the
    // table can be built before any inputs exist.
    std::function<void(Inputs&)> setup;
    std::string key, state, detail;
  };
  const std::vector<Case> cases = {
      {"stamp warning", [](Inputs& t) { t.feed["stampWarning"] = "bridge clock 4 s behind"; }, "nt8", "warn",
       "v1.9 - bridge clock 4 s behind"},
      {"no version", [](Inputs& t) { t.feed.erase("bridgeVersion"); }, "nt8", "ok", "v?"},
      {"port 0", [](Inputs& t) { t.settings.set("bridge_port", 0); }, "nt8", "off", "bridge port is 0"},
      {"nt down", [](Inputs& t) { t.feed["connected"] = false; t.feed["message"] = ""; }, "nt8", "down",
       "not connected"},
      {"nt down with message",
       [](Inputs& t) {
         // A message from the feed replaces the built-in sentence. The case before empties the
         // message to reach the fallback "not connected".
         t.feed["connected"] = false;
         t.feed["message"] = "NinjaTrader disconnected - waiting for reconnect";
       },
       "nt8", "down", "NinjaTrader disconnected - waiting for reconnect"},
      {"mt5 on and connected",
       [](Inputs& t) {
         // Both halves are needed for ok: the setting switches the feed on, the block reports the
         // connection. The next case leaves out the block and gets down.
         t.settings.set("mt5_enabled", true);
         t.feed["mt5"] = json{{"connected", true}, {"version", "2.1"}};
       },
       "mt5", "ok", "v2.1"},
      {"mt5 on without a block", [](Inputs& t) { t.settings.set("mt5_enabled", true); }, "mt5", "down",
       "not connected"},
      {"mt5 on, port 0",
       [](Inputs& t) {
         // Port 0 wins over the enabled flag and gives the same sentence as a disabled feed, so
         // the row is off and not down.
         t.settings.set("mt5_enabled", true);
         t.settings.set("mt5_port", 0);
       },
       "mt5", "off", "disabled in config.json"},
      {"crypto off", [](Inputs& t) { t.crypto["enabled"] = false; }, "crypto", "off", "crypto feed is off"},
      {"crypto connected",
       [](Inputs& t) {
         // Consent has to be set as well; without it the row stays off whatever connected says.
         t.crypto["consent"] = true;
         t.crypto["connected"] = true;
         t.crypto["pairs"] = 6;
       },
       "crypto", "ok", "6 pairs"},
      {"crypto down", [](Inputs& t) { t.crypto["consent"] = true; t.crypto["message"] = ""; }, "crypto", "down",
       "no connection"},
      {"bookmap beat 7 s old", [](Inputs& t) { t.feed["bookmap"]["lastBeatRx"] = NOW - 7000; }, "bookmap", "warn",
       "connected - no data for 7s (open an instrument in Bookmap?)"},
      {"bookmap beat 5 s old", [](Inputs& t) { t.feed["bookmap"]["lastBeatRx"] = NOW - 5000; }, "bookmap", "ok",
       "321 lines"},
      {"bookmap no beat", [](Inputs& t) { t.feed["bookmap"].erase("lastBeatRx"); }, "bookmap", "warn",
       "connected - no data yet (open an instrument in Bookmap?)"},
      {"bookmap conflict 74 s",
       [](Inputs& t) {
         // A conflict is shown for a limited time after it was received. With an age of 74 s it
         // still warns, and at 76 s in the next case the row is back to its line count, so the
         // limit lies between the two.
         t.feed["bookmap"]["conflict"] = "NQ is fed twice";
         t.feed["bookmap"]["conflictRx"] = NOW - 74000;
       },
       "bookmap", "warn", "NQ is fed twice"},
      {"bookmap conflict 76 s",
       [](Inputs& t) {
         // The conflict text is still in the block here; its age alone makes the row ok again.
         t.feed["bookmap"]["conflict"] = "NQ is fed twice";
         t.feed["bookmap"]["conflictRx"] = NOW - 76000;
       },
       "bookmap", "ok", "321 lines"},
      {"bookmap gone", [](Inputs& t) { t.feed["bookmap"]["connected"] = false; }, "bookmap", "down",
       "disconnected - waiting for reconnect"},
      {"bookmap never",
       [](Inputs& t) {
         // Replacing the whole block also drops everConnected. That flag separates "not connected
         // - listening" from the "disconnected - waiting for reconnect" of the case before.
         t.feed["bookmap"] = json{{"connected", false}, {"listening", "127.0.0.1:5678"}};
       },
       "bookmap", "down", "not connected - listening on 127.0.0.1:5678"},
      {"bookmap no block", [](Inputs& t) { t.feed.erase("bookmap"); }, "bookmap", "down",
       "not connected - listening on 127.0.0.1:5678"},
      {"armed on nt",
       [](Inputs& t) {
         // The arming ends one second after NOW, so it is still in force when the row is built.
         t.route["route"] = "nt";
         t.route["armed"] = json{{"account", "Live1"}, {"until", NOW + 1000}};
       },
       "route", "ok", "nt - ARMED"},
      {"empty route", [](Inputs& t) { t.route["route"] = ""; }, "route", "ok", "sim"},
      {"no bridge", [](Inputs& t) { t.route = json::object(); }, "route", "off", "paper only - no broker bridge"},
      {"bad messages",
       [](Inputs& t) {
         // The baseline has applyErrors 0 and no "apply" row at all. Three errors add the row,
         // with the count and the last error text in its detail.
         t.feed["applyErrors"] = 3;
         t.feed["applyError"] = "bad line";
       },
       "apply", "warn", "3 bad messages - bad line"},
  };
  for (const auto& c : cases) {
    // New inputs for each case instead of the fixture's own, so that the changes of one case do
    // not pile up in the next.
    Inputs t;
    c.setup(t);
    const json r = by_key(t.rows(), c.key);
    // A missing row comes back as null, and reading fields from a const null is not allowed. The
    // assertion ends the whole test there, so later cases are not run.
    ASSERT_TRUE(r.is_object()) << c.name;
    EXPECT_EQ(r["state"], c.state) << c.name;
    EXPECT_EQ(r["detail"], c.detail) << c.name;
  }
}

// Checks worst_state() and warnings() on the same rows: the first reduces them to one word, the
// second writes a "name: detail" line for each row that is in trouble.
TEST_F(Rows, WarningsAndTheVerdict) {
  feed["stampWarning"] = "late";
  feed["bookmap"]["lastBeatRx"] = NOW - 7000;
  json r = rows();
  EXPECT_EQ(worst_state(r), "warn");
  EXPECT_EQ(warnings(r), json::parse(R"(["NinjaTrader 8: v1.9 - late",)"
                                     R"x("Bookmap: connected - no data for 7s (open an instrument in Bookmap?)"])x"));
  // The first row of the highest state wins; off and unknown states count as
  // ok; an empty detail shows the state.
  const json mixed = json::parse(R"([{"name":"A","state":"off","detail":"x"},{"name":"B","state":"weird"},
    {"name":"C","state":"down","detail":""},{"name":"D","state":"warn","detail":"w"}])");
  // A is off and B has an unknown state, so both count as ok. C is down and outranks D's warn,
  // although D also gets its own line in the warnings.
  EXPECT_EQ(worst_state(mixed), "down");
  EXPECT_EQ(warnings(mixed), json::parse(R"(["C: down","D: w"])"));
  // With no rows there is nothing wrong, so the verdict is ok rather than an error.
  EXPECT_EQ(worst_state(json::array()), "ok");
  EXPECT_EQ(worst_state(json::parse(R"([{"state":"off"},{"state":"ok"}])")), "ok");
  // Missing blocks never fail.
  EXPECT_NO_THROW(connections(nullptr, nullptr, nullptr, settings, NOW));
}

TEST_F(Rows, TheCalendarRowOnlyWithARecord) {
  EXPECT_TRUE(by_key(rows(), "calendar").is_null());
  struct Case {
    // As the cases use the record, a false first value means off in the config and a false second
    // value means no consent yet. Then come the number of events, the optional load time and the
    // status text.
    Calendar cal;
    std::string state, detail;
    // A null here stands for a row without a consent field, which is what a calendar switched off
    // in the config gives.
    json consent;
  };
  // The order of the checks shows in the cases: the config switch comes before consent, consent
  // before the load status. An empty status becomes "not loaded yet", and a failed load shows its
  // own text.
  const std::vector<Case> cases = {
      {{false, true, 3, NOW, "ok (3 events)"}, "off", "calendar is off in config.json", nullptr},
      {{true, false, 0, std::nullopt, "not loaded"}, "off",
       "off until you allow it - nothing is loaded from Fair Economy", false},
      {{true, true, 3, NOW, "ok (3 events)"}, "ok", "3 events", true},
      {{true, true, 0, std::nullopt, ""}, "warn", "not loaded yet", true},
      {{true, true, 0, NOW, "offline - timeout"}, "warn", "offline - timeout", true},
  };
  for (const auto& c : cases) {
    const json rs = rows(c.cal);
    const json r = by_key(rs, "calendar");
    EXPECT_EQ(r["state"], c.state) << c.detail;
    EXPECT_EQ(r["detail"], c.detail);
    // The field is tested before it is read, because the row is const and a missing key must not
    // be looked up.
    EXPECT_EQ(r.contains("consent") ? r["consent"] : json(nullptr), c.consent) << c.detail;
    // Keys 0 to 3 are nt8, mt5, atas and crypto, so index 4 is the calendar and the Bookmap row
    // moves on to 5.
    EXPECT_EQ(rs[4]["key"], "calendar");  // after crypto, before Bookmap
  }
}

// The rate is the number of stamps from now - window to now, divided by the window in seconds and
// rounded to two decimals.
TEST(PrintRate, CountsTheLastWindowOnly) {
  const std::vector<int64_t> stamps = {1000, 2000, 40000, 41000, 100000, 100500, 101000};
  // The default window is 60 s: 101000 - 60000 = 41000, and 4 / 60 = 0.0667 becomes 0.07.
  EXPECT_EQ(print_rate(stamps, 101000), 0.07);  // from the edge 41000 on: 4 prints
  EXPECT_EQ(print_rate(stamps, 101000, 1000), 3.0);      // edge 100000 counted
  // The window starts at 98000 and holds three prints: 3 / 3 s = 1.0.
  EXPECT_EQ(print_rate(stamps, 101000, 3000), 1.0);
  EXPECT_EQ(print_rate(stamps, 500000), 0.0);
  EXPECT_EQ(print_rate({}, 101000), 0.0);
  // A window of zero length gives 0.0 instead of a division by zero.
  EXPECT_EQ(print_rate(stamps, 101000, 0), 0.0);
  const std::vector<int64_t> one = {100};
  // One print in 3 ms: 1 / 0.003 = 333.333, rounded to 333.33.
  EXPECT_EQ(print_rate(one, 100, 3), 333.33);
}

// ---- accounts ---------------------------------------------------------------------------------

TEST(AccountSettings, EachAccountHasItsOwnKey) {
  // The store is declared after the directory, so it is destroyed first and has let go of its file
  // when the directory object ends.
  testing::TempDir dir{"qzv-dash"};
  store::Store store{dir / "ostrel.sqlite"};
  // Nothing is stored for the account yet: the amounts are zero, and set is false to tell this
  // from zeros that were saved.
  const AccountSettings none = account_settings(store, "Sim101");
  EXPECT_EQ(none.to_json(), json::parse(R"({"account":"Sim101","commission":0.0,"balance":0.0,"hidden":false,)"
                                        R"("set":false})"));
  // Saved first so that the end of the test can show the later Sim101 saves left it alone.
  save_account_settings(store, "Live1", json{{"commission", 4.5}, {"balance", 25000}});
  // A negative commission is raised to 0.0. The save still counts, so set becomes true.
  AccountSettings s = save_account_settings(store, "Sim101", json{{"commission", -5}});
  EXPECT_EQ(s.commission, 0.0);
  EXPECT_TRUE(s.set);
  // The stored value has neither account nor set: the name is part of the key, and set follows
  // from a value being there.
  EXPECT_EQ(json_out::compact(store.get_kv("dash.account.Sim101")), R"({"commission":0.0,"balance":0.0,"hidden":false})");
  s = save_account_settings(store, "Sim101", json{{"commission", 1.25}});
  // A save changes the fields present in the body. Here commission is absent and stays, hidden
  // changes, and a balance that is no number leaves 0.0.
  s = save_account_settings(store, "Sim101", json{{"hidden", true}, {"balance", "oops"}});
  EXPECT_EQ(s.commission, 1.25);  // kept: the body had no commission
  EXPECT_EQ(s.balance, 0.0);
  EXPECT_TRUE(s.hidden);
  EXPECT_EQ(account_settings(store, "Live1").to_json(),
            json::parse(R"({"account":"Live1","commission":4.5,"balance":25000.0,"hidden":false,"set":true})"));
  // A stored value of the wrong shape reads as the defaults.
  store.set_kv("dash.account.Odd", json{{"commission", "x"}, {"balance", nullptr}});
  const AccountSettings odd = account_settings(store, "Odd");
  EXPECT_EQ(odd.commission, 0.0);
  // The flag says that a value is stored under the key, not that its fields were usable.
  EXPECT_TRUE(odd.set);
}

// A hidden prefix decides first and gives "skip" even for a live account. Otherwise live true
// gives "live", and a false or missing flag gives "paper". Blanks before the name do not hide the
// prefix, as " demo1" shows.
TEST(AccountSides, HiddenPrefixesInAnyCase) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"name", "Playback101"}}, "skip"},     {{{"name", " demo1"}}, "skip"},
      {{{"name", "backtest-x"}}, "skip"},      {{{"name", ""}}, "skip"},
      {{{"name", "Sim101"}}, "paper"},         {{{"name", "Sim101"}, {"live", false}}, "paper"},
      {{{"name", "Live1"}, {"live", true}}, "live"}, {{{"name", "DEMOLITION"}, {"live", true}}, "skip"},
  };
  for (const auto& [row, side] : cases) EXPECT_EQ(account_side(row), side) << row.dump();
  EXPECT_TRUE(is_hidden_account("PLAYBACK"));
  // The word counts at the start of the name and not further in; "DEMOLITION" above is skipped for
  // the same reason, since it begins with "demo".
  EXPECT_FALSE(is_hidden_account("Sim Playback"));
}

// ---- statistics -------------------------------------------------------------------------------

json round_of(double net, int64_t exit_ts, std::string side = "long") {
  return json{{"side", side}, {"exitTs", exit_ts}, {"pnl", net + 2.0}, {"commission", 2.0}, {"pnlNet", net},
              {"durationMs", 1500}, {"priced", true}};
}

TEST(Analytics, TheFiguresOfFourTrades) {
  // Given newest first, walked by exit time.
  const std::vector<json> rounds = {round_of(30, 4000, "short"), round_of(0, 3000), round_of(-50, 2000),
                                    round_of(100, 1000)};
  // By exit time the nets are 100, -50, 0 and 30, so the running sum goes 100, 50, 50, 80 and the
  // largest fall from a peak is 50. The wins sum to 130: the average win is 130 / 2 = 65 and the
  // profit factor 130 / 50 = 2.6. The flat trade is neither win nor loss but counts in the win
  // rate, 2 / 4.
  const json s = analytics(rounds);
  EXPECT_EQ(s, json::parse(R"({"trades":4,"wins":2,"losses":1,"winRate":50.0,"gross":88.0,"fees":8.0,"net":80.0,
    "avg":20.0,"avgWin":65.0,"avgLoss":-50.0,"best":100.0,"worst":-50.0,"profitFactor":2.6,"expectancy":20.0,
    "maxDrawdown":50.0,"maxWinStreak":1,"maxLossStreak":1,"avgHoldMs":1500,"longs":3,"shorts":1,"unpriced":0})"));
  // A flat trade between two wins does not end the streak.
  EXPECT_EQ(analytics({round_of(10, 1), round_of(0, 2), round_of(10, 3)})["maxWinStreak"], 2);
  // A win does end a losing streak: two losses, a win and one more loss give 2, not 3.
  EXPECT_EQ(analytics({round_of(-1, 1), round_of(-1, 2), round_of(5, 3), round_of(-1, 4)})["maxLossStreak"], 2);
}

TEST(Analytics, EmptyAndOddRecords) {
  // Comparing the compact text also pins the order of the keys and the number types: counts print
  // as 0, amounts and rates as 0.0.
  const json zero = analytics({});
  EXPECT_EQ(json_out::compact(zero),
            R"({"trades":0,"wins":0,"losses":0,"winRate":0.0,"gross":0.0,"fees":0.0,"net":0.0,"avg":0.0,)"
            R"("avgWin":0.0,"avgLoss":0.0,"best":0.0,"worst":0.0,"profitFactor":0.0,"expectancy":0.0,)"
            R"("maxDrawdown":0.0,"maxWinStreak":0,"maxLossStreak":0,"avgHoldMs":0,"longs":0,"shorts":0,"unpriced":0})");
  // Without pnlNet the gross counts; a value that is not a number is 0.
  const json s = analytics({json{{"pnl", 12.5}, {"priced", false}, {"exitTs", 1}},
                            json{{"pnl", 40.0}, {"pnlNet", "x"}, {"exitTs", 2}}});
  // The first record has no pnlNet and counts its pnl of 12.5. The second has one that is no
  // number, which counts as 0 and does not fall back to the 40.0.
  EXPECT_EQ(s["net"], 12.5);
  EXPECT_EQ(s["wins"], 1);
  // An unpriced trade is counted here and still takes part in the net and the wins above.
  EXPECT_EQ(s["unpriced"], 1);
  // There is no losing trade to divide by, and the profit factor is then 0.0 instead of infinite.
  EXPECT_EQ(s["profitFactor"], 0.0);
}

// ---- the round trips of a window --------------------------------------------------------------

struct Window : ::testing::Test {
  // Each test gets an empty store of its own in a new directory.
  testing::TempDir dir{"qzv-dash-window"};
  store::Store store{dir / "ostrel.sqlite"};
  // Writes one fill. position is the signed position after the fill, so a first buy of 1 carries 1
  // and a sell of 2 from flat carries -2. The stamp is independent of the order of the calls,
  // which the edge test uses.
  void fill(int64_t ts, const std::string& side, int64_t qty, double price, int64_t position,
            const std::string& account = "SIM/SIM 1", const std::string& symbol = "NQ 09-26") {
    store::Fill f;
    f.ts = ts;
    f.account = account;
    f.symbol = symbol;
    f.side = side;
    f.qty = qty;
    f.price = price;
    f.order_type = "market";
    f.position = position;
    store.log_fill(f);
  }
};

// Position episodes are what makes a round trip, so a window may not start in the middle of one:
// the sell alone would otherwise look like the opening of a short.
TEST_F(Window, AnEpisodeOpenedBeforeTheWindowIsCutAway) {
  fill(NOW - 5 * DAY_MS, "buy", 1, 21000.0, 1);
  fill(NOW - 2 * DAY_MS, "sell", 1, 21010.0, 0);  // closes the old position inside the window
  fill(NOW - DAY_MS, "buy", 1, 21020.0, 1);
  fill(NOW - DAY_MS + 60000, "sell", 1, 21021.0, 0);
  // The first fill in the window sells 1 and leaves 0, so the position before it was 1 and the
  // window does not start flat.
  EXPECT_TRUE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", NOW - 3 * DAY_MS));
  // An empty account name takes in the fills of every account; 3 is the length of the window in
  // days.
  const TradesWindow w = trades_window(store, "", 3, NOW);
  ASSERT_EQ(w.rounds.size(), 1u);  // the half episode yields nothing
  EXPECT_EQ(w.rounds[0]["entryPx"], 21020.0);
  // One point on one contract: (21021 - 21020) * 1 * 20 = 20.0, with 20 as the money value of a
  // point.
  EXPECT_EQ(w.rounds[0]["pnl"], 20.0);
  // cut reports a store read that reached its row limit. Trimming a half episode at the edge does
  // not set it.
  EXPECT_FALSE(w.cut);
  // Six days hold both.
  EXPECT_EQ(trades_window(store, "SIM/SIM 1", 6, NOW).rounds.size(), 2u);
}

TEST_F(Window, AWindowThatStartsFlatKeepsEveryRowAndTheAccountFee) {
  fill(NOW - 5 * DAY_MS, "buy", 1, 21000.0, 1);
  fill(NOW - 4 * DAY_MS, "sell", 1, 21001.0, 0);
  // The first fill in the window leaves -2 after selling 2, so the position before it was 0 and no
  // row has to be dropped.
  fill(NOW - 2 * DAY_MS, "sell", 2, 21010.0, -2);
  fill(NOW - 2 * DAY_MS + 1000, "buy", 2, 21000.0, 0);
  save_account_settings(store, "SIM/SIM 1", json{{"commission", 1.5}});
  EXPECT_FALSE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", NOW - 3 * DAY_MS));
  const TradesWindow w = trades_window(store, "SIM/SIM 1", 3, NOW);
  ASSERT_EQ(w.rounds.size(), 1u);
  EXPECT_EQ(w.rounds[0]["side"], "short");
  // A short earns when the price falls: (21010 - 21000) * 2 * 20 = 400.
  EXPECT_EQ(w.rounds[0]["pnl"], 400.0);
  // The fee is charged per contract and per fill: two sold and two bought make 4 * 1.5 = 6.0,
  // which leaves a net of 394.
  EXPECT_EQ(w.rounds[0]["commission"], 6.0);  // 4 contract fills at the account's fee
  EXPECT_EQ(w.stats["net"], 394.0);
}

// edge_cuts() answers false when the rows show a flat start or when nothing lies before the
// window. What it cannot decide counts as a cut.
TEST_F(Window, TheEdgeTestCountsDoubtAsACut) {
  fill(NOW - 5 * DAY_MS, "buy", 1, 21000.0, 1);
  fill(NOW - 4 * DAY_MS, "sell", 1, 21001.0, 0);
  fill(NOW - DAY_MS, "buy", 1, 21000.0, 1);
  const int64_t since = NOW - 3 * DAY_MS;
  // Without an account, or without a symbol in the next line, the rows may mix several positions,
  // so no single position can be followed.
  EXPECT_TRUE(edge_cuts(store, "", "NQ 09-26", since));
  EXPECT_TRUE(edge_cuts(store, "SIM/SIM 1", "", since));
  EXPECT_TRUE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", NOW));  // nothing in the window
  // The plain case: the last fill before the window left 0, and the first one inside goes from 0
  // to 1.
  EXPECT_FALSE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", since));
  EXPECT_FALSE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", NOW - 6 * DAY_MS));  // nothing before it
  // A row written after the window's first row but stamped before the window.
  fill(NOW - 4 * DAY_MS - 1, "sell", 1, 21000.0, 0);
  // The same call gave false above, so the late row alone turns the answer: write order and time
  // order now disagree about what came before the window.
  EXPECT_TRUE(edge_cuts(store, "SIM/SIM 1", "NQ 09-26", since));
}

TEST_F(Window, AFullStoreReadIsReportedAsCut) {
  // 1999 alternating fills make 999 finished round trips and leave one position open.
  testing::write_fill_rows(store, testing::alternating_fills(1999, NOW - 100000, "SIM/SIM 1"));
  TradesWindow w = trades_window(store, "", 30, NOW);
  EXPECT_FALSE(w.cut);
  EXPECT_EQ(w.rounds.size(), 999u);
  // This sell closes the open position and is row 2000. A read that returns that many rows counts
  // as full, since older rows may have been left out.
  fill(NOW - 1000, "sell", 1, 21000.0, 0);
  w = trades_window(store, "", 30, NOW);
  EXPECT_TRUE(w.cut);
  // The thousandth round trip is still found; cut warns of possibly missing rows and does not
  // remove any.
  EXPECT_EQ(w.stats["trades"], 1000);
}

// ---- the workbook -----------------------------------------------------------------------------

struct Entry {
  std::string name;
  std::string text;
  // The compression method as libzip reports it, compared with ZIP_CM_DEFLATE below.
  zip_uint16_t method = 0;
};

// Reads the entries in archive order with their unpacked text. Bytes that are no archive give a
// test failure and an empty list, so the caller goes on and fails on the missing parts.
std::vector<Entry> read_zip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from bytes, which therefore has
  // to outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // A successful open takes over the source, and zip_discard() releases it later. After a failed
  // open it still belongs to this function, hence the free below.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<Entry> out;
  if (!za) {
    zip_source_free(src);
    // ADD_FAILURE is used because the ASSERT macros return without a value and do not fit a
    // function that returns one.
    ADD_FAILURE() << "not a zip archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer gets the unpacked size, so one read can fill it. The name is copied, because the
    // pointer in the stat belongs to the archive.
    Entry e{st.name, std::string(static_cast<size_t>(st.size), '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.text.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
  return out;
}

// Gives access by part name and loses the archive order; the test of the order therefore works on
// the vector.
std::map<std::string, std::string> texts(const std::vector<Entry>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) m[e.name] = e.text;
  return m;
}

constexpr const char* DECL = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

TEST(Workbook, ColumnsEscapesAndNames) {
  // Column numbers start at 0. There are 26 one-letter and 676 two-letter names, so 701 is the
  // last of these and 702 is AAA.
  const std::vector<std::pair<size_t, std::string>> cols = {{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"},
                                                           {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [i, letters] : cols) EXPECT_EQ(col_letters(i), letters) << i;
  // An ampersand in the input is escaped even when it already begins an entity, so "&lt;" becomes
  // "&amp;lt;". Single quotes are left alone.
  EXPECT_EQ(xml_escape(R"(A&B<1> "q" 'a' &lt;)"), "A&amp;B&lt;1&gt; &quot;q&quot; 'a' &amp;lt;");
  // The name is reduced by dropping characters, not by replacing them. Letters outside ASCII,
  // digits, hyphens and underscores stay, and the length ends at 40.
  EXPECT_EQ(safe_name("A&B<1>"), "AB1");
  EXPECT_EQ(safe_name("Sim 101"), "Sim101");
  EXPECT_EQ(safe_name("Sim é1"), "Simé1");
  EXPECT_EQ(safe_name("my-acct_2.x"), "my-acct_2x");
  EXPECT_EQ(safe_name(std::string(50, 'k')), std::string(40, 'k'));
  // Has to stand before the local_* calls below, whose texts depend on the zone.
  PinnedZone utc;
  EXPECT_EQ(local_stamp(NOW), "2026-01-15 23:20:00");
  // A stamp of 0 means that there is no time and gives an empty text instead of a date in 1970.
  EXPECT_EQ(local_stamp(0), "");
  EXPECT_EQ(local_date(NOW), "2026-01-15");
}

TEST(Workbook, ThePackagePartsInOrder) {
  const std::string bytes = xlsx_bytes({Sheet{"Trades", {"a"}, {}}, Sheet{"Summary", {"b"}, {}}});
  const auto entries = read_zip(bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_TRUE(e.text.starts_with(DECL)) << e.name;
    EXPECT_EQ(e.text.find('\n'), std::string::npos) << e.name;
  }
  // The worksheets come first in the archive, then the parts that describe them.
  EXPECT_EQ(names, (std::vector<std::string>{"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                                             "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml"}));
  // Not const, because the lookups use operator[]. A missing part then reads as empty text and
  // fails its comparison instead of throwing.
  auto t = texts(entries);
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rels = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The second cell format, index 1, uses the bold font; header cells refer to it with s="1".
  EXPECT_EQ(t["xl/styles.xml"],
            std::string(DECL) + "<styleSheet xmlns=\"" + main +
                "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
                "<name val=\"Calibri\"/></font></fonts><fills count=\"1\"><fill><patternFill patternType=\"none\"/>"
                "</fill></fills><borders count=\"1\"><border/></borders><cellStyleXfs count=\"1\"><xf/>"
                "</cellStyleXfs><cellXfs count=\"2\"><xf xfId=\"0\"/><xf xfId=\"0\" fontId=\"1\" applyFont=\"1\"/>"
                "</cellXfs></styleSheet>");
  // Both worksheets need an Override of their own, so this part grows with the number of sheets.
  EXPECT_EQ(t["[Content_Types].xml"],
            std::string(DECL) +
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/xl/workbook.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet2.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "</Types>");
  EXPECT_EQ(t["_rels/.rels"], std::string(DECL) + "<Relationships xmlns=\"" + rels +
                                  "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                                  "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // The r:id values have to match the relationship ids checked next, as that is how a sheet name
  // finds its worksheet part.
  EXPECT_EQ(t["xl/workbook.xml"], std::string(DECL) + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + doc +
                                      "\"><sheets><sheet name=\"Trades\" sheetId=\"1\" r:id=\"rId1\"/>"
                                      "<sheet name=\"Summary\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>");
  // The styles relationship has an id in words, so it cannot collide with the numbered ids of the
  // sheets.
  EXPECT_EQ(t["xl/_rels/workbook.xml.rels"],
            std::string(DECL) + "<Relationships xmlns=\"" + rels + "\"><Relationship Id=\"rId1\" Type=\"" + doc +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + doc +
                "/worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rIdStyles\" Type=\"" + doc +
                "/styles\" Target=\"styles.xml\"/></Relationships>");
}

TEST(Workbook, CellsOfEveryKindAndLongTitles) {
  // The order matters: cutting the escaped text could leave half an entity and break the XML.
  const std::string title = std::string(30, 'x') + "&&";  // 32: cut to 31, then escaped
  const auto t = texts(read_zip(xlsx_bytes(
      {Sheet{title, {"h"}, {{nullptr, true, false, 7, 2.5, 1e16, 0.0001, 1e-5, "a<b", std::nan("")}}}})));
  EXPECT_NE(t.at("xl/workbook.xml").find("name=\"" + std::string(30, 'x') + "&amp;\""), std::string::npos);
  const std::string& s = t.at("xl/worksheets/sheet1.xml");
  // One data row under the header, so the cells are A2 to J2. Null becomes an empty text, booleans
  // become words, and NaN is written as text because a numeric cell cannot hold it.
  for (const std::string cell :
       {R"(<c r="A2" t="inlineStr"><is><t></t></is></c>)", R"(<c r="B2" t="inlineStr"><is><t>True</t></is></c>)",
        R"(<c r="C2" t="inlineStr"><is><t>False</t></is></c>)", R"(<c r="D2"><v>7</v></c>)",
        R"(<c r="E2"><v>2.5</v></c>)", R"(<c r="F2"><v>1e+16</v></c>)", R"(<c r="G2"><v>0.0001</v></c>)",
        R"(<c r="H2"><v>1e-05</v></c>)", R"(<c r="I2" t="inlineStr"><is><t>a&lt;b</t></is></c>)",
        R"(<c r="J2" t="inlineStr"><is><t>nan</t></is></c>)"})
    EXPECT_NE(s.find(cell), std::string::npos) << cell;
}

// The prices and the result agree: 2.5 points * 2 contracts * 20 = 100. durationMs is fixed at
// 90.5 s and does not follow the stamps passed in.
json trade(const std::string& account, int64_t exit_ts, int64_t entry_ts = NOW - 90500) {
  return json{{"account", account}, {"symbol", "NQ 09-26"}, {"side", "long"},   {"qty", 2},
              {"entryTs", entry_ts}, {"exitTs", exit_ts},    {"durationMs", 90500}, {"entryPx", 21850.25},
              {"exitPx", 21852.75},  {"pnl", 100.0},          {"commission", 0.0},  {"pnlNet", 100.0}};
}

TEST(Workbook, TheTradesAndSummarySheets) {
  PinnedZone utc;
  // Given newest first, while the sheet lists the oldest exit first, so these become rows 4, 3 and
  // 2. The middle one has an entry time of 0.
  const std::vector<json> rounds = {trade("A&B<1>", NOW), trade("Sim101", NOW - 1000, 0),
                                    trade("Sim101", NOW - 2000)};
  const auto entries = read_zip(trades_workbook(rounds, analytics(rounds)));
  const auto t = texts(entries);
  const std::string& s1 = t.at("xl/worksheets/sheet1.xml");
  EXPECT_NE(s1.find(R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"),
            std::string::npos);
  // Counts matches; moving at one past each hit keeps find() from returning the same one again.
  // One column definition is expected for each of the columns A to L.
  size_t cols = 0, at = 0;
  while ((at = s1.find(R"(width="16" customWidth="1"/>)", at)) != std::string::npos) ++cols, ++at;
  EXPECT_EQ(cols, 12u);
  // One header row and three trades make four rows, so a fifth must not exist.
  EXPECT_NE(s1.find(R"(<row r="4">)"), std::string::npos);
  EXPECT_EQ(s1.find(R"(<row r="5">)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="A1" t="inlineStr" s="1"><is><t>Account</t></is></c>)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="L1" t="inlineStr" s="1"><is><t>Net</t></is></c>)"), std::string::npos);
  size_t bold = 0;
  at = 0;
  while ((at = s1.find(R"(s="1")", at)) != std::string::npos) ++bold, ++at;
  EXPECT_EQ(bold, 12u);  // the header cells only
  // Oldest exit first: the trade without an entry time is row 3.
  EXPECT_NE(s1.find(R"(<c r="A2" t="inlineStr"><is><t>Sim101</t></is></c>)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="G3" t="inlineStr"><is><t></t></is></c>)"), std::string::npos);
  // The account name is escaped in the cell but keeps its characters; it is not shortened the way
  // safe_name() does it.
  EXPECT_NE(s1.find(R"(<c r="A4" t="inlineStr"><is><t>A&amp;B&lt;1&gt;</t></is></c>)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="D2"><v>2</v></c>)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="E2"><v>21850.25</v></c>)"), std::string::npos);
  // A whole amount keeps its ".0", while the quantity above is an integer and prints as 2.
  EXPECT_NE(s1.find(R"(<c r="L2"><v>100.0</v></c>)"), std::string::npos);
  // The duration is written in seconds: 90500 ms / 1000 = 90.5.
  EXPECT_NE(s1.find(R"(<c r="I2"><v>90.5</v></c>)"), std::string::npos);
  // The entry lies 90.5 s before 23:20:00, at 23:18:29.5, and the half second is dropped.
  EXPECT_NE(s1.find(R"(<c r="G4" t="inlineStr"><is><t>2026-01-15 23:18:29</t></is></c>)"), std::string::npos);
  EXPECT_NE(s1.find(R"(<c r="H4" t="inlineStr"><is><t>2026-01-15 23:20:00</t></is></c>)"), std::string::npos);
  const std::string& s2 = t.at("xl/worksheets/sheet2.xml");
  EXPECT_NE(s2.find(R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Trades</t></is></c><c r="B2"><v>3</v></c></row>)"),
            std::string::npos);
  // The 21 figures of analytics() fill rows 2 to 22, and the average hold, turned from
  // milliseconds into seconds, is the last of them.
  EXPECT_NE(s2.find(R"(<c r="A22" t="inlineStr"><is><t>Average hold (s)</t></is></c><c r="B22"><v>90.5</v></c>)"),
            std::string::npos);
  EXPECT_EQ(s2.find(R"(<row r="23">)"), std::string::npos);
}

// An empty window still gives a complete workbook: the trades sheet has its header row alone, and
// the summary shows zeros.
TEST(Workbook, AnEmptyWindowHasHeadersAndZeros) {
  const auto t = texts(read_zip(trades_workbook({}, analytics({}))));
  const std::string& s1 = t.at("xl/worksheets/sheet1.xml");
  EXPECT_NE(s1.find(R"(<row r="1">)"), std::string::npos);
  EXPECT_EQ(s1.find(R"(<row r="2">)"), std::string::npos);
  EXPECT_NE(t.at("xl/worksheets/sheet2.xml").find(R"(<c r="B5"><v>0.0</v></c>)"), std::string::npos);  // win rate
}

}  // namespace
}  // namespace qzv::dashboard
