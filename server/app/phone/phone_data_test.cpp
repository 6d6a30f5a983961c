// The phone's snapshot and heatmap against a real market state of the station.
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/ai_alerts.hpp"
#include "app/phone/phone_fixture.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"
#include "testing/log_capture.hpp"

namespace qzv::app {
namespace {

using phone_test::Station;

// Checks what the phone is sent for its snapshot and its heatmap, mostly against a Station, which
// runs the real app on a temporary folder. A test feeds prints into the market state, sets hooks
// in PhoneDeps where it needs alert lists, runs the phone's coroutine on the station's loop and
// compares the JSON that comes back. The phone's clock reads s.now, so print times are counted
// back from that value and moving it ages what is cached. Helpers for the profile, zone text, big
// trades and text cleaning are called directly with made-up input. The expected numbers are worked
// out from the feeding loops, so both must be changed together.
constexpr int64_t NOW = 1772640000000;  // 2026-03-04 10:00 CT, mid-session
constexpr int64_t MIN = 60000;
const std::string NQ = "NQ SIM";

// Returns the keys in the order the object holds them, so comparing with a vector checks the order
// of the fields as well as their names.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// A seated account with its own alert lists, handed in as the builder and the
// AI level book would.
void seat(Station& s, const std::string& user, const std::string& seated) {
  // The lambdas capture the names by value, since they run during later snapshots, when the
  // arguments of this call are gone. The two names differ when the account that switched the phone
  // on is no longer the seated one.
  PhoneDeps& d = s.phone().deps();
  d.seat = [user] { return std::optional<PhoneSeat>(PhoneSeat{user}); };
  d.current_account = [seated] { return std::optional<std::string>(seated); };
  d.builder_alerts = [](const std::string& account, int64_t limit) {
    EXPECT_EQ(limit, 10);
    // An encoded lone surrogate in a stored title, and an emoji that must stay.
    return json::array({{{"title", "Break \xED\xA0\xBD up \xF0\x9F\x98\x80"}, {"account", account}}});
  };
  // Covers the three cases of the armed filter: an armed strategy, one that is not armed, and a
  // signal without a strategy id, which is kept as well. The root and the start time are echoed
  // into the first signal so that a test can read what the phone asked for; -1 stands for no start
  // time.
  d.builder_signals = [](const std::string&, const std::string& root, std::optional<int64_t> since) {
    PhoneSignals out;
    out.signals = json::array({{{"id", 1}, {"strategyId", "s_armed"}, {"root", root}, {"since", since.value_or(-1)}},
                               {{"id", 2}, {"strategyId", "s_off"}},
                               {{"id", 3}, {"strategyId", ""}}});
    out.armed_ids = {"s_armed"};
    return out;
  };
  // Two rows more than the phone sends: of seq 0 to 11 the newest ten begin at seq 2.
  d.ai_events = [](std::string) -> Task<json> {
    json rows = json::array();
    for (int i = 0; i < 12; ++i) rows.push_back({{"seq", i}});
    co_return rows;
  };
  // The requested root comes back inside the mark, which shows what was asked for. The phone
  // passes on the marks list without the fields around it.
  d.ai_marks = [](std::string, std::string root, int64_t) -> Task<json> {
    co_return json{{"ts", 1}, {"paint", true}, {"marks", json::array({{{"root", root}}})}, {"expires", 2}};
  };
}

// 500 one-lot levels of NQ at ticks 80000 to 80499 with volumes 1 to 500.
void ladder_of_levels(Station& s) {
  // One print of the previous trading day first: the bars then reach back to the
  // start of the running one.
  s.print(NQ, sessions::session_start_ms(NOW) - MIN, 19000.0);
  // The prints start exactly one hour before NOW and come one second apart. The first is 20000.00
  // with volume 1, the last 20124.75 with volume 500, and no price repeats, so the volume of a
  // level tells its tick.
  for (int k = 0; k < 500; ++k) s.print(NQ, NOW - 3'600'000 + k * 1000, (80000 + k) * 0.25, k + 1);
}

// Pins the field order, the values and the session profile of a full answer. A field added,
// dropped or moved in the snapshot fails here first.
TEST(PhoneSnapshot, ShapeAndTheSessionProfileGolden) {
  Station s;
  s.now = NOW;
  ladder_of_levels(s);
  const json snap = s.snap("NQ", "1m", 240, "", 5);
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  EXPECT_EQ(keys_of(snap),
            (std::vector<std::string>{"ok", "ts", "symbol", "tf", "tickSize", "pointValue", "decimals", "markets",
                                      "timeframes", "protectSlices", "bars", "vwapFull", "big", "zone", "profile", "fp",
                                      "meffort", "book", "rounds", "quote", "stampNote", "builderAlerts",
                                      "builderSignals", "aiAlerts", "aiLevels", "version"}));
  EXPECT_EQ(snap["ts"], NOW);
  EXPECT_EQ(snap["symbol"], NQ);
  EXPECT_EQ(snap["tf"], "1m");
  EXPECT_EQ(snap["tickSize"], 0.25);
  EXPECT_EQ(snap["pointValue"], 20.0);
  EXPECT_EQ(snap["decimals"], 2);
  ASSERT_EQ(snap["markets"].size(), 1u) << snap["markets"].dump();
  EXPECT_EQ(keys_of(snap["markets"][0]), (std::vector<std::string>{"symbol", "root", "label", "tickSize", "decimals"}));
  EXPECT_EQ(snap["markets"][0]["symbol"], NQ);
  EXPECT_EQ(snap["timeframes"].size(), config::TIMEFRAME_PRESETS.size());
  EXPECT_EQ(snap["protectSlices"], 1);
  EXPECT_EQ(keys_of(snap["bars"]), (std::vector<std::string>{"ts", "o", "h", "l", "c", "v", "cd", "flow", "ss", "vwap",
                                                             "d", "maxd", "mind"}));
  const size_t bars = snap["bars"]["ts"].size();
  // NOW falls on a whole minute, so the 500 s fill eight bars and 20 s of a ninth; the print of
  // the previous day makes ten.
  EXPECT_EQ(bars, 10u);  // yesterday's bar and 500 s of prints in one-minute bars
  EXPECT_EQ(snap["vwapFull"], true);
  EXPECT_EQ(keys_of(snap["big"]), (std::vector<std::string>{"rows", "maxQ"}));
  EXPECT_TRUE(snap["zone"].is_null());
  EXPECT_EQ(keys_of(snap["meffort"]), (std::vector<std::string>{"zones", "threshold", "builtFor", "tf"}));
  EXPECT_EQ(snap["meffort"]["builtFor"], "R40");
  EXPECT_EQ(snap["meffort"]["tf"], "1m");
  EXPECT_EQ(keys_of(snap["quote"]), (std::vector<std::string>{"bid", "ask", "last", "ageMs", "quoteAgeMs", "perSec",
                                                              "lagMs", "hasData", "bars"}));
  // The last print is k = 499, at 20124.75 and 499 s into the hour, which leaves an age of
  // 3,101,000 ms.
  EXPECT_EQ(snap["quote"]["last"], (80000 + 499) * 0.25);
  EXPECT_EQ(snap["quote"]["ageMs"], 3'600'000 - 499 * 1000);
  EXPECT_EQ(snap["quote"]["hasData"], true);
  EXPECT_EQ(snap["quote"]["bars"], bars);
  EXPECT_EQ(snap["stampNote"], "");
  EXPECT_EQ(snap["version"], std::string(config::QZV_VERSION));

  // The ladders of the last five bars only, prices instead of ticks.
  ASSERT_FALSE(snap["fp"].empty());
  // The keys are bar indexes written as text. With ten bars and five ladders wanted, 5 to 9 are
  // accepted, so the bar of the 19000.0 print at index 0 must not appear.
  for (auto it = snap["fp"].begin(); it != snap["fp"].end(); ++it) {
    EXPECT_GE(std::stoll(it.key()), static_cast<int64_t>(bars) - 5) << it.key();
    const json& row = it.value()[0];
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(std::fmod(row[0].get<double>(), 0.25), 0.0) << row.dump();
    EXPECT_GE(row[0].get<double>(), 20000.0);
  }

  // 500 levels become 167 rows of three, summed: nothing is thinned away.
  const json& p = snap["profile"];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"levels", "poc", "vah", "val", "group", "rowPrice", "tickSize"}));
  // 500 levels in threes give 166 full rows and one of two levels. A row carries its lowest price
  // and the sum of its volumes: row k adds 3k+1, 3k+2 and 3k+3, which is 9k+6, so row 1 is 4+5+6 =
  // 15. The last row holds just 499 and 500, hence 999.
  ASSERT_EQ(p["levels"].size(), 167u);
  EXPECT_EQ(p["group"], 3);
  EXPECT_EQ(p["rowPrice"], 0.75);
  EXPECT_EQ(p["levels"][0], json::parse("[20000.0, 6]"));
  for (int k : {1, 50, 165})
    EXPECT_EQ(p["levels"][k], json::array({(80000 + 3 * k) * 0.25, 9 * k + 6})) << k;
  EXPECT_EQ(p["levels"][166], json::parse("[20124.5, 999]"));
  // The market state answers in ticks and the phone in prices. Comparing with the ungrouped
  // session profile makes sure that joining levels into rows does not shift the point of control
  // or the value area.
  const json session = s.state(NQ)->session_profile_payload(70.0);
  for (const char* k : {"poc", "vah", "val"})
    EXPECT_EQ(p[k], pyfmt::round_to(session[k].get<double>() * 0.25, 10)) << k;

  // Without ladders wanted, none are sent.
  EXPECT_EQ(s.snap("NQ", "1m", 240, "", 0)["fp"], json::object());
}

TEST(PhoneSnapshot, AProfileThatFitsIsSentLevelForLevel) {
  json levels = json::array();
  for (int k = 0; k < 220; ++k) levels.push_back({100 + k, 1, 2, 3, 1});
  // The tick size inside the payload wins over the argument: tick 101 becomes 10.1, where 0.25
  // would give 25.25. A null vah and an absent val both come out as null.
  const json p = phone_profile(json{{"levels", levels}, {"tickSize", 0.1}, {"poc", 150}, {"vah", nullptr}}, 0.25);
  EXPECT_EQ(p["group"], 1);
  EXPECT_EQ(p["levels"].size(), 220u);
  EXPECT_EQ(p["levels"][1], json::array({10.1, 3}));  // 101 x 0.1, rounded to 10 decimals
  EXPECT_EQ(p["poc"], 15.0);
  EXPECT_TRUE(p["vah"].is_null());
  EXPECT_TRUE(p["val"].is_null());
  // No tick size anywhere: the empty answer.
  EXPECT_EQ(phone_profile(json{{"levels", levels}}, 0.0),
            json::parse(R"({"levels":[],"poc":null,"vah":null,"val":null,"group":1,"tickSize":0.0})"));
}

// Follows the choice of contract from a station without markets, through roots and the fallback,
// to open paper positions. The steps build on one another, because prints and positions stay in
// the same station.
TEST(PhoneSnapshot, ChoosingTheContract) {
  Station s;
  // No market carries prints: the failure record, still with the seated
  // account's alerts.
  seat(s, "ann", "ann");
  json none = s.snap("NQ");
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"ok", "ts", "markets", "error", "builderAlerts",
                                                     "builderSignals", "aiAlerts", "aiLevels"}));
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["markets"], json::array());
  EXPECT_EQ(none["error"], "no market carries prints yet");
  EXPECT_EQ(none["builderAlerts"].size(), 1u);
  EXPECT_EQ(none["builderSignals"].size(), 2u);
  EXPECT_EQ(none["builderSignals"][0]["since"], -1) << "since nothing";
  EXPECT_EQ(none["aiLevels"][0]["root"], "NQ");
  EXPECT_EQ(s.snap("XYZ 1")["aiLevels"], json::array()) << "no instrument root: no marks";

  const int64_t t = s.now - 5000;
  s.print("NQ SIM", t, 21000.0);
  s.print("ES SIM", t, 6000.0);
  // These three lines must run before the paper orders below, since an open position on a contract
  // with prints changes the fallback.
  EXPECT_EQ(s.phone().phone_symbol("ES"), "ES SIM") << "a root resolves to its current contract";
  EXPECT_EQ(s.phone().phone_symbol("XYZ"), "NQ SIM") << "nothing open: the first live market";
  EXPECT_EQ(s.phone().phone_symbol(""), "NQ SIM");

  // An open paper position on a contract without prints (an old contract after a
  // roll) is passed over; one on a contract with prints wins.
  ASSERT_EQ(s.paper_buy("GC 12-26", trading::Quote{2400.0, 2400.1, 2400.1})["ok"], true);
  EXPECT_EQ(s.phone().phone_symbol("XYZ"), "NQ SIM");
  ASSERT_EQ(s.paper_buy("ES SIM", trading::Quote{5999.75, 6000.0, 6000.0})["ok"], true);
  // The same unknown text gave NQ SIM one step earlier. The open ES position now goes before the
  // first live market, and the snapshot makes the same choice.
  EXPECT_EQ(s.phone().phone_symbol("XYZ"), "ES SIM");
  EXPECT_EQ(s.snap("XYZ")["symbol"], "ES SIM");
}

TEST(PhoneSnapshot, TheZoneProfile) {
  // The key holds the contract, the times in milliseconds and the prices with four decimals, so
  // 21010.5 and 21010.50 lead to the same cached answer.
  EXPECT_EQ(zone_key("NQ SIM", *parse_zone("1772463600000,1772467200000,21000,21010.5")),
            "NQ SIM|1772463600000|1772467200000|21000.0000|21010.5000");
  // Refused are a wrong number of fields, text, nan and infinity, a span of zero, and one
  // millisecond over three days. The last two boxes have fractional times that coincide once cut
  // towards zero: 1 and 1.51 become 1 and 1, -0.5 and 0.5 become 0 and 0.
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "a,b,c,d", "0,nan,1,2", "0,inf,1,2", "5,5,1,2",
                          "0,259200001,1,2", "", "1,1.51,21000,21000.25", "-0.5,0.5,1,2"})
    EXPECT_FALSE(parse_zone(bad).has_value()) << bad;
  EXPECT_TRUE(parse_zone("0,259200000,1,2").has_value()) << "exactly three days";

  Station s;
  s.now = NOW;
  int computed = 0;
  // A cached and a freshly computed zone look the same in the answer, so this counter is what
  // tells them apart.
  s.phone().deps().on_zone_computed = [&] { ++computed; };
  // Prints from NOW - 30 min, one a minute, 21000.00 up to 21007.25.
  const int64_t first = NOW - 30 * MIN;
  // Even steps sell and odd ones buy, 15 of each with 2 lots, which gives a total of 60 and a
  // delta of 0. Each print has its own price and so its own level.
  for (int i = 0; i < 30; ++i) s.print(NQ, first + i * MIN, 21000.0 + i * 0.25, 2, i % 2 ? market::BUY : market::SELL);
  const std::string box = std::to_string(first - 61000) + "," + std::to_string(NOW) + ",21000,21010.5";
  const json z = s.snap("NQ", "1m", 240, box, 0)["zone"];
  ASSERT_TRUE(z.is_object()) << z.dump();
  EXPECT_EQ(keys_of(z), (std::vector<std::string>{"from", "to", "priceLow", "priceHigh", "levels", "poc", "vah", "val",
                                                  "rowPrice", "total", "delta", "coverageFrom", "coverageTo",
                                                  "partial"}));
  EXPECT_EQ(z["from"], first - 61000);
  EXPECT_EQ(z["priceLow"], 21000.0);
  EXPECT_EQ(z["levels"].size(), 30u);
  // A zone row is price, volume and delta, so the 2 lots sold at 21000.00 read 2 and -2.
  EXPECT_EQ(z["levels"][0], json::array({21000.0, 2, -2}));  // a sell: buy minus sell
  EXPECT_EQ(z["levels"][1], json::array({21000.25, 2, 2}));
  EXPECT_EQ(z["total"], 60);
  EXPECT_EQ(z["delta"], 0);
  EXPECT_EQ(z["coverageFrom"], first);
  EXPECT_EQ(z["partial"], true) << "the first covered print lies 61 s after the start";
  EXPECT_EQ(computed, 1);

  // Drawn the other way round within 8 s: the same key, the cached answer.
  s.now += 7999;
  const std::string turned = std::to_string(NOW) + "," + std::to_string(first - 61000) + ",21010.5,21000";
  EXPECT_EQ(s.snap("NQ", "1m", 240, turned, 0)["zone"], z);
  EXPECT_EQ(computed, 1);
  // Now 8001 ms after the first computation. The box still ends at NOW, so the rows stay equal and
  // the counter alone moves.
  s.now += 2;
  EXPECT_EQ(s.snap("NQ", "1m", 240, turned, 0)["zone"], z);
  EXPECT_EQ(computed, 2) << "older than 8 s: computed again";

  // Starts 59 s before the first print instead of 61 s, and that gap no longer counts as partial.
  // The changed start also makes another key, so the cached zone cannot answer.
  const std::string close = std::to_string(first - 59000) + "," + std::to_string(NOW) + ",21000,21010.5";
  EXPECT_EQ(s.snap("NQ", "1m", 240, close, 0)["zone"]["partial"], false);
  // The times are covered by prints, but the price band lies above all of them. A zone without
  // levels is marked partial whatever its times.
  const std::string empty_box = std::to_string(first) + "," + std::to_string(NOW) + ",22000,22010";
  EXPECT_EQ(s.snap("NQ", "1m", 240, empty_box, 0)["zone"]["partial"], true) << "no rows";
  // A box that cannot be parsed leaves the zone null and does not fail the snapshot.
  EXPECT_TRUE(s.snap("NQ", "1m", 240, "0,259200001,21000,21010", 0)["zone"].is_null());
}

TEST(PhoneSnapshot, BigTradesOfTheWindow) {
  std::deque<json> trades;
  trades.push_back({{"ts", 100}, {"p", 1.0}, {"q", 500}, {"s", 1}});  // before the window, the largest
  // 44 markers of size 10, then one of size 11 stamped before all of them (the
  // markers are kept in arrival order, not always in time order).
  for (int i = 0; i < 44; ++i) trades.push_back({{"ts", 1000 + i}, {"p", 2.0}, {"q", 10}, {"s", -1}});
  trades.push_back({{"ts", 999}, {"p", 3.0}, {"q", 11}, {"s", 1}});
  // The window start is inclusive: the marker stamped exactly 999 is kept, the one at 100 is not.
  const json big = phone_big(trades, 999);
  EXPECT_EQ(big["maxQ"], 500) << "the largest of all, not only of the window";
  // 45 markers lie in the window and 40 are sent: the one of size 11 and 39 of size 10, stamped
  // 1000 to 1038.
  ASSERT_EQ(big["rows"].size(), 40u);
  EXPECT_EQ(big["rows"][0], json::parse(R"({"ts":999,"p":3.0,"q":11,"s":1})")) << "sent in time order";
  // Among equal sizes the earlier markers win: the last five of size 10 go.
  EXPECT_EQ(big["rows"][39]["ts"], 1000 + 38);
  // With nothing in the window the maximum is 0, although the marker of size 500 is still in the
  // list.
  EXPECT_EQ(phone_big(trades, 5000), json::parse(R"({"rows":[],"maxQ":0})"));
  std::deque<json> tiny = {{{"ts", 1}, {"p", 1.0}, {"q", 0}, {"s", 1}}};
  EXPECT_EQ(phone_big(tiny, 0)["maxQ"], 1) << "at least 1";
}

// Walks the four alert lists through the good case, unpainted marks, a changed seat, no seat and
// failing sources. The calls to seat() in between put the hooks back that an earlier step
// replaced.
TEST(PhoneSnapshot, AlertListsOfTheSeatedAccount) {
  Station s;
  s.now = NOW;
  s.print(NQ, NOW - 5 * MIN, 21000.0);
  seat(s, "ann", "ann");
  json snap = s.snap();
  ASSERT_EQ(snap["ok"], true);
  // Only the surrogate's bytes are cut out. The spaces on both sides of it remain, hence two in a
  // row.
  EXPECT_EQ(snap["builderAlerts"][0]["title"], "Break  up \xF0\x9F\x98\x80");
  EXPECT_EQ(snap["builderAlerts"][0]["account"], "ann");
  ASSERT_EQ(snap["builderSignals"].size(), 2u) << "unarmed strategies are left out";
  EXPECT_EQ(snap["builderSignals"][0]["id"], 1);
  EXPECT_EQ(snap["builderSignals"][0]["root"], "NQ");
  // With a market the signals are asked for from the first bar sent; without one the start time
  // was absent.
  EXPECT_EQ(snap["builderSignals"][0]["since"], snap["bars"]["ts"][0]) << "since the window start";
  EXPECT_EQ(snap["builderSignals"][1]["id"], 3);
  ASSERT_EQ(snap["aiAlerts"].size(), 10u);
  EXPECT_EQ(snap["aiAlerts"][0]["seq"], 2) << "the newest ten";
  EXPECT_EQ(snap["aiLevels"], json::parse(R"([{"root":"NQ"}])"));

  // Marks that are not painted stay off the phone.
  s.phone().deps().ai_marks = [](std::string, std::string, int64_t) -> Task<json> {
    // The text "true" is not the boolean true, so these marks count as not painted.
    co_return json{{"paint", "true"}, {"marks", json::array({1})}};
  };
  EXPECT_EQ(s.snap()["aiLevels"], json::array());

  // The phone was switched on by an account that is no longer seated.
  seat(s, "bob", "ann");
  snap = s.snap();
  for (const char* k : {"builderAlerts", "builderSignals", "aiAlerts", "aiLevels"})
    EXPECT_EQ(snap[k], json::array()) << k;
  s.phone().deps().seat = [] { return std::optional<PhoneSeat>(); };
  EXPECT_EQ(s.snap()["builderAlerts"], json::array()) << "no seat at all";

  // A failing list is logged and empty; the snapshot goes on.
  seat(s, "ann", "ann");
  s.phone().deps().builder_alerts = [](const std::string&, int64_t) -> json { throw std::runtime_error("db locked"); };
  s.phone().deps().ai_marks = [](std::string, std::string, int64_t) -> Task<json> {
    throw std::runtime_error("book gone");
    // Not reached, but needed: the co_return makes this lambda a coroutine, so the exception is
    // raised inside the task. Without it the lambda would be a plain function that throws at the
    // call.
    co_return json();
  };
  // The captures have to exist before the snapshot runs, as the warnings are logged while it is
  // built. Builder and AI failures go to two different loggers.
  testing::LogCapture builder("qzv.builder");
  testing::LogCapture ai("qzv.ai");
  snap = s.snap();
  EXPECT_EQ(snap["ok"], true);
  EXPECT_EQ(snap["builderAlerts"], json::array());
  EXPECT_EQ(snap["aiLevels"], json::array());
  // The other AI list is still full: one failing source does not empty its neighbour.
  EXPECT_EQ(snap["aiAlerts"].size(), 10u);
  EXPECT_NE(builder.text().find("warning builder phone alerts failed: db locked"), std::string::npos) << builder.text();
  EXPECT_NE(ai.text().find("warning AI level phone marks failed: book gone"), std::string::npos) << ai.text();
}

// The station's own level book behind the phone: painted marks of the shown
// contract only, and the touch alert that carries the phone release.
TEST(PhoneSnapshot, ReadsTheStationsLevelBook) {
  Station s;
  s.now = NOW;
  s.print(NQ, NOW - 5 * MIN, 21010.0);
  PhoneDeps& d = s.phone().deps();
  d.seat = [] { return std::optional<PhoneSeat>(PhoneSeat{"ann"}); };
  d.current_account = [] { return std::optional<std::string>("ann"); };
  ai_alerts::AiLevelBook& book = s.app->ai_level_book();
  // Loads the account's book on the loop before marks are put into it.
  s.run(book.ensure_loaded("ann"));
  ai_alerts::MarksArgs a;
  a.root = "NQ";
  a.tick = 0.25;
  a.last = 21010.0;
  a.meta = {{"contract", NQ}};
  const json support = ai_alerts::marks_from_result(
      {{"ok", true}, {"root", "NQ"}, {"marks", {{"levels", {{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21000.25}}}}}}},
      a);
  // The contract stored with the book is what the phone compares with the contract it shows.
  book.put("ann", "NQ", support, {{"contract", NQ}}, NOW - MIN);
  json snap = s.snap();
  ASSERT_EQ(snap["ok"], true);
  EXPECT_EQ(snap["aiLevels"], json::array()) << "not painted by default";
  EXPECT_EQ(snap["aiAlerts"], json::array());

  book.set_settings("ann", "NQ", {{"paint", true}, {"alerts", true}});
  ai_alerts::AiLevelBook::TickArgs t;
  t.lo = t.hi = t.last = 21010.0;
  t.tick_size = 0.25;
  t.contract = NQ;
  t.now_ms = NOW - 31000;
  // A touch is judged against an earlier beat, so the first one, well above the level, raises
  // nothing.
  EXPECT_EQ(book.tick("ann", "NQ", t), json::array()) << "the first beat only seeds";
  t.lo = 21000.0;
  t.last = 21000.25;
  t.now_ms = NOW - 30000;
  // The low of 21000.0 has gone through the support at 21000.25 while the high is still 21010.0,
  // so the level lies inside the range of this beat and gives one alert.
  ASSERT_EQ(book.tick("ann", "NQ", t).size(), 1u);
  snap = s.snap();
  ASSERT_EQ(snap["aiLevels"].size(), 1u) << snap["aiLevels"].dump();
  EXPECT_EQ(snap["aiLevels"][0]["price"], 21000.25);
  ASSERT_EQ(snap["aiAlerts"].size(), 1u) << snap["aiAlerts"].dump();
  EXPECT_EQ(snap["aiAlerts"][0]["root"], "NQ");

  // A book made for another contract of the market shows nothing here.
  book.put("ann", "NQ", support, {{"contract", "NQ 03-27"}}, NOW - MIN);
  // The marks and the root are the same as before; the recorded contract is the only difference
  // from the first put.
  EXPECT_EQ(s.snap()["aiLevels"], json::array());
}

TEST(PhoneSnapshot, StripsLoneSurrogatesAtAnyDepth) {
  // Holds a lone low surrogate in a key, a lone high one in an array text and a stray 0xFF byte
  // deeper down. The rocket is valid four-byte UTF-8 and must survive, as must the number.
  const json in = {{"a\xED\xB0\x80", json::array({"x\xED\xA0\x80y", json{{"t", "\xF0\x9F\x9A\x80\xFF"}}})}, {"n", 1}};
  EXPECT_EQ(strip_lone_surrogates(in), json::parse(R"({"a":["xy",{"t":"\ud83d\ude80"}],"n":1})"));
}

// The refusal leaves the coroutine as an exception and reaches the caller through run().
TEST(PhoneSnapshot, ABadTimeframeIsTheGrammarsRefusal) {
  Station s;
  s.print(NQ, s.now - 1000, 21000.0);
  try {
    s.snap("NQ", "7q");
    // Without this line a snapshot that answers a bad timeframe would let the test pass unnoticed.
    ADD_FAILURE() << "answered";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status, 400);
  }
}

// ---- the heatmap ------------------------------------------------------------------------------

TEST(PhoneHeat, TheViewTheCapAndTheColumns) {
  Station s;
  // The heatmap comes back as finished text and not as a JSON object, so this compares it byte for
  // byte, field order included.
  EXPECT_EQ(s.run(s.phone().phone_heat("NQ", 15, 900)),
            R"({"ok":false,"ts":)" + std::to_string(s.now) + R"(,"cols":[],"error":"no market carries prints yet"})");

  s.now = NOW;
  // An hour of prints ten seconds apart: 15 minutes with a 900 s pulse ask the
  // grid for 46 minutes.
  auto st = s.state(NQ);
  st->add_quote(20999.75, 21000.0, 5, 5, NOW - 61 * MIN);  // the grid starts with the book
  for (int64_t t = NOW - 60 * MIN; t <= NOW; t += 10000) s.print(NQ, t, 21000.0, 3);
  const json h = json::parse(s.run(s.phone().phone_heat("NQ", 15, 900)));
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"ok", "ts", "symbol", "tickSize", "decimals", "colMs", "minutes",
                                                  "pulseSec", "cols", "from", "available", "capped", "maxCols", "big",
                                                  "recording"}));
  const json& cols = h["cols"];
  ASSERT_FALSE(cols.empty());
  const int64_t newest = cols.back()[0], oldest = cols[0][0];
  // An hour is recorded, but the columns reach back between 45 and 46 minutes. The field "from"
  // marks where the 15 minutes on view begin, so the older columns lie before it.
  EXPECT_GE(oldest, newest - 46 * MIN);
  EXPECT_LT(oldest, newest - 45 * MIN);
  EXPECT_EQ(h["from"], newest - 15 * MIN);
  EXPECT_EQ(h["minutes"], 15);
  EXPECT_EQ(h["pulseSec"], 900);
  EXPECT_EQ(h["capped"], false);
  EXPECT_EQ(h["available"], cols.size());
  for (const auto& c : cols) {
    ASSERT_EQ(c.size(), 14u);
    EXPECT_EQ(c[9], json::array());
    EXPECT_EQ(c[10], json::array());
  }
  // Prints are ten seconds apart, so the newest column holds the single 3-lot buy made at NOW.
  EXPECT_EQ(cols.back()[3], 3) << "buy volume";
  // Clamped and defaulted values.
  const json d = json::parse(s.run(s.phone().phone_heat("NQ", 0, 0)));
  EXPECT_EQ(d["minutes"], 3);
  // A pulse of 0 counts as not given and becomes 300, while the 5 below is a real value and is
  // raised to the lower limit of 10.
  EXPECT_EQ(d["pulseSec"], 300);
  const json c = json::parse(s.run(s.phone().phone_heat("NQ", 99, 5)));
  EXPECT_EQ(c["minutes"], 15);
  EXPECT_EQ(c["pulseSec"], 10);

  // More than 3000 columns: the newest 3000.
  st->dom().set_column_ms(100);
  st->dom().add_quote(20999.75, 21000.0, NOW - 3500 * 200);
  // One trade every 200 ms with columns of 100 ms puts each trade in a column of its own, so 3500
  // trades make 3500 columns. They span 700 s, well inside the time asked for, so it is the cap
  // that shortens the answer and not the time range.
  for (int i = 0; i < 3500; ++i) st->dom().add_trade(NOW - 3500 * 200 + i * 200, 21000.0, 1, market::BUY);
  const std::string text = s.run(s.phone().phone_heat("NQ", 15, 900));
  // The spacing has to be checked on the raw text, because parsing drops it.
  EXPECT_EQ(text.find(": "), std::string::npos) << "compact";
  EXPECT_EQ(text.find(", "), std::string::npos) << "compact";
  const json capped = json::parse(text);
  EXPECT_EQ(capped["capped"], true);
  EXPECT_EQ(capped["available"], 3500);
  EXPECT_EQ(capped["maxCols"], 3000);
  ASSERT_EQ(capped["cols"].size(), 3000u);
  // The last trade is i = 3499, at NOW - 200. Dropping the oldest 500 leaves i = 500 as the first,
  // at NOW - 600,000 ms.
  EXPECT_EQ(capped["cols"].back()[0], NOW - 200);
  EXPECT_EQ(capped["cols"][0][0], NOW - 3000 * 200);
  EXPECT_EQ(capped["colMs"], 100);
}

}  // namespace
}  // namespace qzv::app
