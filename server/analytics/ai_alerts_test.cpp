// AI level marks, the level book and its alerts: the tick grid, the stable keys of
// an AI result's marks, the book's settings, stamps and lifetimes, the touch and
// close triggers with their brakes, the polls, and the store rule (one read on a
// worker before first use, ordered writes of whole-record copies).
#include "analytics/ai_alerts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/json_out.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"

namespace qzv::ai_alerts {
namespace {

// A clock value in milliseconds. Some expected texts hold numbers derived from it as plain digits:
// 1772634601000 is T0 + SEC, 1772634661000 is T0 + 61 * SEC and 1772641800000 is T0 + 7200 * SEC.
// Moving T0 means changing those texts too.
constexpr int64_t T0 = 1772634600000;
constexpr int64_t SEC = 1000;
const std::string NQ_C = "NQ 12-26";

// The marks of one answer through the real conversion (tick 0.25, NQ 12-26).
json marks_of(const json& marks, std::optional<double> last = std::nullopt, double tick = 0.25) {
  // The result names no contract or price space of its own, so the contract check has nothing to
  // refuse. Without a last price the 8 % band is off and a magnet gets no side.
  json result = {{"ok", true}, {"root", "NQ"}, {"marks", marks}};
  MarksArgs a;
  a.root = "NQ";
  a.tick = tick;
  a.last = last;
  a.meta = {{"contract", NQ_C}};
  return marks_from_result(result, a);
}

// Takes the first mark of a one-level answer, so the kind and price must survive the conversion.
// The price is snapped to 0.25 on the way.
json level(const std::string& kind, double price) {
  return marks_of({{"levels", {{{"kind", kind}, {"price", price}}}}})[0];
}

// The mark most alert tests use. Its key is "ls|21500.25", and at a tick of 0.25 a price of
// 21502.25 lies 8 ticks above it.
json support_2150025() { return marks_of({{"levels", {{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.25}}}}}); }

// A book on an injected clock, memory only.
struct Book {
  // Declared before the book so that it holds T0 when the book is built with a clock that reads
  // it. That clock keeps the address of this Book, so a Book must stay where it was created.
  int64_t now = T0;
  AiLevelBook book;
  Book() : book(deps()) {}
  AiLevelBook::Deps deps() {
    // Only the clock is set. With no store, pool or loop given, the tests can put marks and send
    // beats at once, without loading the account first.
    AiLevelBook::Deps d;
    d.clock_ms = [this] { return now; };
    return d;
  }
  // The contract goes in as the meta of the marks. It must equal the contract of later beats, or
  // those beats do nothing.
  void put(const json& marks, const std::string& contract = NQ_C, const std::string& user = "trader1") {
    book.put(user, "NQ", marks, {{"contract", contract}});
  }
  void alerts_on(const std::string& user = "trader1", json more = json::object()) {
    // Adds the switch to the caller's patch, so alerts and an extra setting such as closeTicks
    // arrive in one change.
    more["alerts"] = true;
    book.set_settings(user, "NQ", more);
  }
  // One beat at t with lo = hi = last unless a span is given.
  json beat(double last, int64_t t, std::optional<double> lo = std::nullopt, std::optional<double> hi = std::nullopt,
            const std::string& user = "trader1", const std::string& contract = NQ_C) {
    // Moves the injected clock along with the beat, so a later put or settings change without a
    // time of its own is stamped from this moment.
    now = t;
    AiLevelBook::TickArgs a;
    // Either end may be given alone. With last 21500.75 and lo 21500.0 the span is 21500.0 to
    // 21500.75, which is how a wick between two beats is played.
    a.lo = lo ? lo : std::optional<double>(last);
    a.hi = hi ? hi : std::optional<double>(last);
    a.last = last;
    a.tick_size = 0.25;
    a.contract = contract;
    a.now_ms = t;
    return book.tick(user, "NQ", a);
  }
  // Asks from 0 under the current epoch with 100, the largest page a poll gives. A test that fires
  // more than 100 events has to page instead.
  json all_events(const std::string& user = "trader1") { return book.events(user, 0, book.epoch(), 100)["events"]; }
};

// ---------------------------------------------------------------------------
// The tick grid

TEST(AiLevelMarks, TickGridDecimalsSnapAndText) {
  struct Case {
    double tick;
    int decimals;
  };
  // The decimals are those needed to write the tick exactly: 1/32 is 0.03125, so five. Zero,
  // negative and NaN ticks fall back to two, and 1e-12 stops at the upper bound of ten.
  for (const Case& c : std::vector<Case>{{0.25, 2}, {1.0 / 32, 5}, {1, 0}, {10, 0}, {0.1, 1}, {0.00005, 5},
                                         {0, 2}, {-1, 2}, {NAN, 2}, {1e-12, 10}})
    EXPECT_EQ(tick_decimals(c.tick), c.decimals) << c.tick;
  // 21500.13 / 0.25 = 86000.52 -> 86001; halves go to the even index.
  EXPECT_EQ(snap(21500.13, 0.25), 21500.25);
  EXPECT_EQ(snap(21500.125, 0.25), 21500.0);  // 86000.5 -> 86000
  EXPECT_EQ(snap(21500.375, 0.25), 21500.5);  // 86001.5 -> 86002
  // The comparison is exact. 1.0815 is 21630 ticks of 0.00005, and the snapped value must be the
  // same double as the literal, without a rounding tail that would leak into keys and texts.
  EXPECT_EQ(snap(1.0815, 0.00005), 1.0815);
  // Trailing zeros stay. The text becomes part of a mark's key, so one price on one grid has to
  // print the same way each time.
  EXPECT_EQ(price_text(21480, 2), "21480.00");
  EXPECT_EQ(price_text(4012, 0), "4012");
  EXPECT_EQ(price_text(1.0815, 5), "1.08150");
}

// ---------------------------------------------------------------------------
// Marks of one result

TEST(AiLevelMarks, MarksFromResultTable) {
  // The checks need different setups, so a case carries a function instead of data. A failed
  // ASSERT inside one returns from that function only, and the cases after it still run.
  struct Case {
    std::string name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"ids differ between runs, the key stays",
       [] {
         // Two answers with the same kind and price but different ids. The key is built from kind
         // and price alone, which lets trigger state find its mark again after a new answer; the
         // id survives only as src.
         const json a = marks_of({{"levels", {{{"id", "ai-l3"}, {"kind", "support"}, {"price", 21500.25}}}}});
         const json b = marks_of({{"levels", {{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.25}}}}});
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["key"], "ls|21500.25");
         EXPECT_EQ(b[0]["key"], "ls|21500.25");
         EXPECT_EQ(a[0]["src"], "ai-l3");
       }},
      {"a level snaps to the grid",
       [] {
         const json m = marks_of({{"levels", {{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.13}}}}});
         // The whole text is compared, so the order of the members is pinned as well. A level has
         // no width: price, lo and hi all take the snapped value.
         EXPECT_EQ(json_out::compact(m[0]),
                   R"({"key":"ls|21500.25","kind":"support","price":21500.25,"lo":21500.25,"hi":21500.25,)"
                   R"("side":"long","label":"Support 21500.25","voice":"importantLevelLong","src":"ai-l1"})");
       }},
      {"a demand zone",
       [] {
         const json m =
             marks_of({{"zones", {{{"id", "ai-z1"}, {"kind", "demand"}, {"low", 21480.0}, {"high", 21490.5}}}}});
         ASSERT_EQ(m.size(), 1u);
         // The price of a zone is its middle: (21480.0 + 21490.5) / 2 = 21485.25. The edges stay
         // in lo and hi and in the key.
         EXPECT_EQ(json_out::compact(m[0]),
                   R"({"key":"za|21480.00|21490.50","kind":"support_area","price":21485.25,"lo":21480.0,)"
                   R"("hi":21490.5,"side":"long","label":"Demand zone 21480.00-21490.50","voice":"supportArea",)"
                   R"("src":"ai-z1"})");
       }},
      {"a zone that snaps to one tick goes",
       [] {
         // 21480.05 is 85920.2 ticks and 21480.1 is 85920.4, so both edges land on 21480.00 and no
         // width is left. The next line shows that swapped edges are dropped, not turned round.
         EXPECT_TRUE(marks_of({{"zones", {{{"kind", "supply"}, {"low", 21480.05}, {"high", 21480.1}}}}}).empty());
         EXPECT_TRUE(marks_of({{"zones", {{{"kind", "supply"}, {"low", 21490}, {"high", 21480}}}}}).empty());
       }},
      {"the band of 8 % around the last price",
       [] {
         // 8 % of 20000 is 1600, so the upper limit is 21600. The mark exactly on it stays and
         // 21700 goes; without a last price both stay.
         const json items = {
             {"levels", {{{"kind", "pivot"}, {"price", 21700}}, {{"kind", "pivot"}, {"price", 21600}}}}};
         const json with_last = marks_of(items, 20000.0);
         ASSERT_EQ(with_last.size(), 1u);
         EXPECT_EQ(with_last[0]["price"], 21600.0);
         EXPECT_EQ(marks_of(items).size(), 2u);
       }},
      {"the side and voice of a magnet follow the price",
       [] {
         // The price is 0.4 of a tick from the magnet, too near to call it above or below, so the
         // side is empty and there is no voice.
         const json near = marks_of({{"levels", {{{"kind", "magnet"}, {"price", 21500}}}}}, 21500.1);
         EXPECT_EQ(near[0]["side"], "");
         EXPECT_EQ(near[0]["voice"], nullptr);
         const json below = marks_of({{"levels", {{{"kind", "magnet"}, {"price", 21490}}}}}, 21500.0);
         EXPECT_EQ(below[0]["side"], "long");
         EXPECT_EQ(below[0]["voice"], "importantLevelLong");
         const json above = marks_of({{"levels", {{{"kind", "pivot"}, {"price", 21510}}}}}, 21500.0);
         EXPECT_EQ(above[0]["side"], "short");
         EXPECT_EQ(above[0]["voice"], "importantLevelShort");
         // A target zone takes its side from the last price as a magnet does, but it gets no
         // voice.
         const json target =
             marks_of({{"zones", {{{"kind", "target"}, {"low", 21510}, {"high", 21520}}}}}, 21500.0);
         EXPECT_EQ(target[0]["side"], "short");
         EXPECT_EQ(target[0]["voice"], nullptr);
         EXPECT_EQ(marks_of({{"levels", {{{"kind", "magnet"}, {"price", 21490}}}}})[0]["side"], "");
       }},
      {"19 marks at most, zones first, a repeated key keeps the first",
       [] {
         // 6 zones, 10 different levels and 5 scenarios make 21 candidates for 19 places. The
         // lists are filled in the order zones, levels, scenarios whatever their order in the
         // answer, so the last two scenarios fall out.
         json zones = json::array(), levels = json::array(), scen = json::array();
         for (int i = 0; i < 6; ++i)
           zones.push_back({{"id", "ai-z" + std::to_string(i + 1)},
                            {"kind", "balance"},
                            {"low", 21000 + 10 * i},
                            {"high", 21005 + 10 * i}});
         for (int i = 0; i < 10; ++i)
           levels.push_back({{"id", "ai-l" + std::to_string(i + 1)}, {"kind", "resistance"}, {"price", 21600 + i}});
         levels.push_back({{"id", "ai-l11"}, {"kind", "resistance"}, {"price", 21600}});  // repeats ai-l1
         for (int i = 0; i < 5; ++i)
           scen.push_back(
               {{"id", "ai-s" + std::to_string(i + 1)}, {"side", i % 2 ? "short" : "long"}, {"trigger", 21700 + i}});
         const json m = marks_of({{"scenarios", scen}, {"levels", levels}, {"zones", zones}});
         ASSERT_EQ(m.size(), 19u);
         EXPECT_EQ(m[0]["kind"], "balance_area");
         // Index 6 follows the six zones and is still the first 21600 level. The repeat takes no
         // place of its own, which is why index 16 is already the first scenario.
         EXPECT_EQ(m[6]["src"], "ai-l1");
         EXPECT_EQ(m[16]["key"], "il|21700.00");
         EXPECT_EQ(m[16]["label"], "Long level 21700.00");
         EXPECT_EQ(m[17]["key"], "is|21701.00");
         EXPECT_EQ(m[18]["key"], "il|21702.00");
       }},
      {"fine and whole ticks print their own decimals",
       [] {
         // The grid sets the text: 1/32 needs five decimals, a whole tick prints none. Keys of the
         // same price on different grids can therefore differ.
         const json f = marks_of({{"levels", {{{"kind", "pivot"}, {"price", 112.03125}}}}}, std::nullopt, 1.0 / 32);
         EXPECT_EQ(f[0]["key"], "lp|112.03125");
         const json w = marks_of({{"levels", {{{"kind", "pivot"}, {"price", 4012}}}}}, std::nullopt, 1);
         EXPECT_EQ(w[0]["key"], "lp|4012");
         EXPECT_EQ(w[0]["label"], "Pivot 4012");
       }},
      {"another contract, price space or root gives nothing",
       [] {
         // Built by hand because marks_of fixes the root and the ok flag, which vary here. The
         // tick is set to 0 last, since the checks before it need a usable grid to prove that
         // something else caused the empty list.
         MarksArgs a;
         a.root = "NQ";
         a.tick = 0.25;
         a.meta = {{"contract", NQ_C}};
         const json items = {{"levels", {{{"kind", "support"}, {"price", 21500}}}}};
         EXPECT_TRUE(marks_from_result({{"ok", true}, {"contract", "NQ 03-27"}, {"marks", items}}, a).empty());
         EXPECT_TRUE(
             marks_from_result({{"ok", true}, {"priceSpace", {{"symbol", "NQ 03-27"}}}, {"marks", items}}, a).empty());
         EXPECT_EQ(marks_from_result({{"ok", true}, {"priceSpace", {{"symbol", NQ_C}}}, {"marks", items}}, a).size(),
                   1u);
         EXPECT_TRUE(marks_from_result({{"ok", true}, {"root", "ES"}, {"marks", items}}, a).empty());
         EXPECT_TRUE(marks_from_result({{"ok", false}, {"marks", items}}, a).empty());
         a.tick = 0;
         EXPECT_TRUE(marks_from_result({{"ok", true}, {"marks", items}}, a).empty());
       }},
      {"unusable items are skipped",
       [] {
         // In order: not an object, an unknown kind, no price, a negative price, a boolean price.
         // The last level has its price as text, which is read as a number, so it alone survives.
         // A zones value that is no list does not spoil the levels.
         const json m = marks_of({{"levels",
                                   {1,
                                    {{"kind", "wall"}, {"price", 21500}},
                                    {{"kind", "support"}},
                                    {{"kind", "support"}, {"price", -3}},
                                    {{"kind", "support"}, {"price", true}},
                                    {{"kind", "support"}, {"price", "21501"}}}},
                                  {"zones", "x"}});
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m[0]["key"], "ls|21501.00");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Covers the two ways untidy input is handled: meta fields are repaired to a neutral value, while
// a mark without a usable key or with swapped edges is refused as null.
TEST(AiLevelMarks, ResultMetaAndCleaning) {
  const json params = {{"root", "nq"}, {"job", "j1"}, {"provider", "ollama"}, {"tf", "1d"}, {"auto", true}};
  const json result = {{"ok", true},
                       {"root", " nq "},
                       {"contract", "NQ 03-27"},
                       {"model", "llama3"},
                       {"asOf", 0},
                       {"priceSpace", {{"symbol", NQ_C}, {"offsetTicks", "12.7"}, {"confirmedAt", true}, {"x", 1}}}};
  // The given contract beats the one in the result. The root is trimmed and upper-cased, "12.7"
  // ticks become 12, a boolean time becomes 0, an asOf of 0 becomes null, a negative interval
  // becomes 0, and the unknown member x is left out.
  EXPECT_EQ(json_out::compact(result_meta(params, result, NQ_C, -5)),
            R"({"root":"NQ","contract":"NQ 12-26","priceSpace":{"symbol":"NQ 12-26","offsetTicks":12,)"
            R"("confirmedAt":0},"asOf":null,"job":"j1","provider":"ollama","model":"llama3","auto":true,)"
            R"("tf":"1d","interval":0})");
  // Without a given contract the result's own; the empty text counts as given.
  EXPECT_EQ(result_meta(params, result)["contract"], "NQ 03-27");
  EXPECT_EQ(result_meta(params, result, std::string())["contract"], "");

  EXPECT_TRUE(_clean_mark(json::array()).is_null());
  EXPECT_TRUE(_clean_mark({{"kind", "support"}, {"key", ""}, {"price", 1}}).is_null());
  EXPECT_TRUE(
      _clean_mark({{"kind", "support_area"}, {"key", "za|1|2"}, {"price", 1.5}, {"lo", 2}, {"hi", 1}}).is_null());
  // This mark is repaired rather than refused: the text price is read, both edges end at the
  // price, the unknown side and voice are emptied and the label is cut to 80 characters.
  const json c = _clean_mark({{"kind", "magnet"},
                              {"key", "lm|1"},
                              {"price", "1.5"},
                              {"lo", 0},
                              {"side", "up"},
                              {"voice", "bell"},
                              {"label", std::string(100, 'x')}});
  EXPECT_EQ(c["lo"], 1.5);
  EXPECT_EQ(c["hi"], 1.5);
  EXPECT_EQ(c["side"], "");
  EXPECT_EQ(c["voice"], nullptr);
  EXPECT_EQ(c["label"].get<std::string>().size(), 80u);
  EXPECT_EQ(_clean_meta({{"interval", "-3"}}, " es")["root"], "ES");
  EXPECT_EQ(_clean_meta({{"interval", "-3"}}, "es")["interval"], 0);
  // Only a real true counts as automatic; the number 1 does not. This matters because automatic
  // results get their lifetime from the interval.
  EXPECT_EQ(_clean_meta({{"auto", 1}}, "es")["auto"], false);
  EXPECT_EQ(_clean_meta({{"asOf", "1772634600000"}}, "es")["asOf"], 1772634600000);
}

// ---------------------------------------------------------------------------
// Ingest

TEST(AiLevelMarks, IngestKeepsOrReplacesTheBook) {
  Book b;
  const json items = {{"levels", {{{"id", "ai-l1"}, {"kind", "support"}, {"price", 21500.25}}}},
                      {"zones", json::array()},
                      {"scenarios", json::array()}};
  const json ok = {{"ok", true}, {"root", "NQ"}, {"tick", 0.25}, {"markingsValid", true}, {"marks", items}};
  // The contract given here is compared with the result's own. The last price of 21510 keeps the
  // support at 21500.25 well inside the 8 % band.
  IngestArgs args;
  args.contract = NQ_C;
  args.last = 21510.0;
  const json put = ingest(b.book, "trader1", {{"job", "j1"}}, ok, args);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(b.book.marks("trader1", "NQ")["marks"], put);

  struct Case {
    std::string name;
    json result;
  };
  // Each variant spoils one thing in the good answer, so a refusal can be traced to that one
  // thing.
  json no_ok = ok;
  no_ok["ok"] = false;
  json no_tick = ok;
  no_tick["tick"] = nullptr;
  json text_only = ok;
  // The same empty lists are used twice. With markingsValid false they mean that nothing readable
  // was marked and the old marks stay; with true, further down, they mean that there are no marks
  // now.
  text_only["markingsValid"] = false;
  text_only["marks"] = {{"levels", json::array()}, {"zones", json::array()}, {"scenarios", json::array()}};
  json no_root = ok;
  no_root["root"] = "";
  for (const Case& c : std::vector<Case>{{"not ok", no_ok},
                                         {"no tick", no_tick},
                                         {"text only", text_only},
                                         {"no root", no_root},
                                         {"not an object", json::array()}}) {
    SCOPED_TRACE(c.name);
    // Null means the book was left alone, whereas an empty array means it was emptied. A caller
    // has to keep the two apart.
    EXPECT_TRUE(ingest(b.book, "trader1", {{"job", "j2"}}, c.result, args).is_null());
    EXPECT_EQ(b.book.marks("trader1", "NQ")["marks"].size(), 1u);
  }
  // A readable answer for another contract, or with empty lists, empties the book.
  json other = ok;
  other["contract"] = "NQ 03-27";
  EXPECT_EQ(ingest(b.book, "trader1", {{"job", "j3"}}, other, args), json::array());
  EXPECT_TRUE(b.book.marks("trader1", "NQ")["marks"].empty());
  // Fills the book again, since otherwise the emptying that follows would prove nothing.
  ingest(b.book, "trader1", json::object(), ok, args);
  json empty = text_only;
  empty["markingsValid"] = true;
  EXPECT_EQ(ingest(b.book, "trader1", json::object(), empty, args), json::array());
  EXPECT_TRUE(b.book.marks("trader1", "NQ")["marks"].empty());
}

// A result from a click lives two hours. An automatic one lives three of its intervals, but never
// less than two hours.
TEST(AiLevelMarks, LifetimeOfClickAndAutoResults) {
  Book b;
  const json ok = {{"ok", true},
                   {"root", "NQ"},
                   {"tick", 0.25},
                   {"markingsValid", true},
                   {"marks", {{"levels", {{{"kind", "support"}, {"price", 21500.25}}}}}}};
  IngestArgs click;
  click.now_ms = T0;
  ingest(b.book, "trader1", json::object(), ok, click);
  EXPECT_EQ(b.book.marks("trader1", "NQ", T0)["expires"], T0 + 7200 * SEC);
  // The expiry moment itself is already outside: one millisecond earlier the mark still shows. The
  // view of an expired book loses its marks but still reports ts and expires.
  EXPECT_EQ(b.book.marks("trader1", "NQ", T0 + 7200 * SEC - 1)["marks"].size(), 1u);
  const json gone = b.book.marks("trader1", "NQ", T0 + 7200 * SEC);
  EXPECT_TRUE(gone["marks"].empty());
  EXPECT_EQ(gone["ts"], T0);
  EXPECT_EQ(gone["expires"], T0 + 7200 * SEC);
  IngestArgs automatic = click;
  automatic.interval = 3600;
  ingest(b.book, "trader1", {{"auto", true}}, ok, automatic);
  // 3 x 3600 s is 10800 s, above the two-hour floor. With 300 s below, three intervals are only
  // 900 s and the floor of 7200 s applies.
  EXPECT_EQ(b.book.marks("trader1", "NQ", T0)["expires"], T0 + 3 * 3600 * SEC);
  automatic.interval = 300;
  ingest(b.book, "trader1", {{"auto", true}}, ok, automatic);
  EXPECT_EQ(b.book.marks("trader1", "NQ", T0)["expires"], T0 + 7200 * SEC);
}

// ---------------------------------------------------------------------------
// The book

TEST(AiLevelBook, SettingsStrictCheckAndDefaults) {
  Book b;
  EXPECT_EQ(json_out::compact(b.book.settings("trader1", "NQ")),
            R"({"alerts":false,"paint":false,"phone":true,"closeTicks":8})");
  // Gives the market one stored setting and a stamp other than 0, so the refused patches below
  // have something they could damage.
  b.book.set_settings("trader1", "NQ", {{"paint", true}});
  const int64_t stamp = b.book.status("trader1")["marksTs"];
  struct Case {
    std::string root;
    json patch;
    std::string error;
  };
  const std::string range = "closeTicks must be a whole number from 2 to 40";
  // The checks go by JSON type as well as value: 8.0 is refused though it is whole, and so are
  // true and 0 in the wrong places. The patch with a good alerts and a bad phone shows that a
  // patch is applied whole or not at all.
  const std::vector<Case> cases = {
      {"NQ", {{"closeTicks", 1}}, range},
      {"NQ", {{"closeTicks", 41}}, range},
      {"NQ", {{"closeTicks", 8.0}}, range},
      {"NQ", {{"closeTicks", true}}, range},
      {"NQ", {{"sound", true}}, "unknown setting 'sound'"},
      {"NQ", {{"alerts", "yes"}}, "alerts must be true or false"},
      {"NQ", {{"alerts", true}, {"phone", 0}}, "phone must be true or false"},
      {"NQ", json::array(), "settings must be an object"},
      {"  ", {{"alerts", true}}, "root is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    try {
      // Moves the clock before each attempt, so a refused change that was stamped anyway would
      // show as a different marksTs.
      b.now += 10;
      b.book.set_settings("trader1", c.root, c.patch);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Nothing changed, nothing stamped.
  EXPECT_EQ(json_out::compact(b.book.settings("trader1", "nq")),
            R"({"alerts":false,"paint":true,"phone":true,"closeTicks":8})");
  EXPECT_EQ(b.book.status("trader1")["marksTs"], stamp);
  EXPECT_EQ(json_out::compact(b.book.set_settings("trader1", "NQ", {{"closeTicks", 40}, {"alerts", true}})),
            R"({"alerts":true,"paint":true,"phone":true,"closeTicks":40})");
  // The record holds only what was set, not the defaults. phone is missing here, though the
  // settings view above reports it as true.
  EXPECT_EQ(json_out::compact(b.book.record("trader1")["settings"]),
            R"({"NQ":{"paint":true,"closeTicks":40,"alerts":true}})");
}

// A new stamp is the clock or the last stamp plus one, whichever is larger. Readers can then see
// that something changed by comparing marksTs, even within one millisecond or after the clock
// moved back.
TEST(AiLevelBook, StampsRiseStrictly) {
  Book b;
  const json m = support_2150025();
  b.put(m);
  EXPECT_EQ(b.book.status("trader1")["marksTs"], T0);
  b.put(m);  // the same millisecond
  EXPECT_EQ(b.book.status("trader1")["marksTs"], T0 + 1);
  // The revision stored with the book is the same number as the stamp reported by status.
  EXPECT_EQ(b.book.record("trader1")["books"]["NQ"]["rev"], T0 + 1);
  b.now = T0 - 5000;  // the clock stepped back
  b.book.set_settings("trader1", "NQ", {{"alerts", true}});
  EXPECT_EQ(b.book.status("trader1")["marksTs"], T0 + 2);
  // Expiry raises it once more, to the book's expiry.
  b.now = T0 + 7200 * SEC;
  EXPECT_EQ(b.book.status("trader1")["marksTs"], T0 + 7200 * SEC);
  // A put at that moment rises above the expiry it replaces.
  b.put(m);
  EXPECT_EQ(b.book.status("trader1")["marksTs"], T0 + 7200 * SEC + 1);
}

TEST(AiLevelBook, PutKeepsOrDropsTriggerState) {
  // ab repeats the mark of a unchanged and adds a support at 21490, so the blocks below can
  // compare a mark that survives a put with one that is new.
  const json a = support_2150025();
  json ab = a;
  ab.push_back(level("support", 21490.0));
  {
    SCOPED_TRACE("the same contract: the surviving mark keeps its state");
    Book b;
    b.put(a);
    b.alerts_on();
    b.beat(21501.0, T0);
    b.put(ab);
    // One move from 21501 to 21489 crosses both supports. Only the old one has a remembered side
    // to cross from, so it alone rings.
    const json ev = b.beat(21489.0, T0 + SEC);
    ASSERT_EQ(ev.size(), 1u);  // the new mark only seeds
    EXPECT_EQ(ev[0]["key"], "ls|21500.25");
  }
  {
    SCOPED_TRACE("another contract: every mark seeds afresh");
    Book b;
    b.put(a);
    b.alerts_on();
    b.beat(21501.0, T0);
    b.put(ab, "NQ 03-27");
    // The key is the same, but a price of another contract says nothing about this one. The old
    // state above the level is gone, and 21499 becomes the first sighting instead of a crossing.
    EXPECT_TRUE(b.beat(21499.0, T0 + SEC, std::nullopt, std::nullopt, "trader1", "NQ 03-27").empty());
    // The station's contract differs from the book's: nothing at all.
    EXPECT_TRUE(b.beat(21502.0, T0 + 2 * SEC).empty());
  }
  {
    SCOPED_TRACE("a price space that appears: every mark seeds afresh");
    Book b;
    b.put(a);
    b.alerts_on();
    b.beat(21501.0, T0);
    // The contract is unchanged, yet the new price space still counts as a different basis for the
    // marks, so a state taken before it is not carried over.
    b.book.put("trader1", "NQ", ab, {{"contract", NQ_C}, {"priceSpace", {{"symbol", NQ_C}, {"offsetTicks", 4}}}});
    EXPECT_TRUE(b.beat(21499.0, T0 + SEC).empty());
  }
}

TEST(AiLevelBook, MarksViewAndClear) {
  Book b;
  EXPECT_EQ(json_out::compact(b.book.marks("trader1", "NQ")), R"({"ts":0,"paint":false,"marks":[],"expires":0})");
  // Clearing a market that has no book returns 0 and leaves marksTs at 0, so readers are not told
  // of a change that did not happen.
  EXPECT_EQ(b.book.clear("trader1", "NQ"), 0);
  EXPECT_EQ(b.book.status("trader1")["marksTs"], 0);
  json three = support_2150025();
  three.push_back(level("support", 21490.0));
  three.push_back(level("support", 21480.0));
  b.put(three);
  // A null time means the book's own clock. Asking with another contract hides the marks but does
  // not remove them.
  EXPECT_EQ(b.book.marks("trader1", "NQ", std::nullopt, NQ_C)["marks"].size(), 3u);
  EXPECT_TRUE(b.book.marks("trader1", "NQ", std::nullopt, std::string("NQ 03-27"))["marks"].empty());
  // A book stored without a contract shows its marks for any contract.
  b.book.put("trader1", "ES", three, json::object());
  EXPECT_EQ(b.book.marks("trader1", "ES", std::nullopt, std::string("ES 12-26"))["marks"].size(), 3u);

  const int64_t before = b.book.status("trader1")["marksTs"];
  b.now += SEC;
  // Returns the number of live marks removed. The root is trimmed and upper-cased first, so " nq"
  // reaches the NQ book.
  EXPECT_EQ(b.book.clear("trader1", " nq"), 3);
  EXPECT_GT(b.book.status("trader1")["marksTs"].get<int64_t>(), before);
  EXPECT_FALSE(b.book.record("trader1")["books"].contains("NQ"));
  EXPECT_EQ(b.book.clear("trader1", "NQ"), 0);
  // An expired book counts no live marks but still goes.
  b.now += 8000 * SEC;
  EXPECT_EQ(b.book.clear("trader1", "ES"), 0);
  EXPECT_TRUE(b.book.record("trader1")["books"].empty());
  EXPECT_THROW(b.book.put("trader1", "", three, json::object()), ValueError);
}

TEST(AiLevelBook, PutCleansAndCapsMarks) {
  Book b;
  json marks = json::array();
  for (int i = 0; i < 25; ++i) marks.push_back(level("support", 21000 + i));
  // After this and the next insert the input starts with an unusable mark, then 21003, then 21000
  // upwards. The unusable one and the later 21003 take no place, so the kept prices begin 21003,
  // 21000, 21001, 21002, 21004.
  marks.insert(marks.begin(), marks[3]);  // a repeated key: the first stays
  marks.insert(marks.begin(), json{{"kind", "nope"}});
  const json kept = b.book.put("trader1", "NQ", marks, json::object());
  // 25 different prices remain after cleaning, and the cap cuts them to 19.
  ASSERT_EQ(kept.size(), 19u);
  EXPECT_EQ(kept[0]["price"], 21003.0);
  EXPECT_EQ(kept[1]["price"], 21000.0);
  EXPECT_EQ(kept[4]["price"], 21004.0);
}

// ---------------------------------------------------------------------------
// Alerts

TEST(AiLevelAlerts, TouchPathGolden) {
  Book b;
  b.put(support_2150025());
  b.alerts_on();
  json fired = json::array();
  auto collect = [&](const json& evs) {
    for (const json& e : evs) fired.push_back(e);
  };
  // 21501.0 is above the level but only 3 ticks away, too near to arm the close trigger, so only
  // touches can ring in this test.
  collect(b.beat(21501.0, T0));
  EXPECT_TRUE(fired.empty());  // the first beat only seeds
  collect(b.beat(21500.0, T0 + SEC));
  // Stays 4 ticks above, which is also too near to arm the close trigger. The beats come a second
  // apart, because a pause over 15 s would seed the mark again and the last drop would not count
  // as a crossing.
  for (int s = 2; s <= 129; ++s) collect(b.beat(21501.25, T0 + s * SEC));
  collect(b.beat(21499.75, T0 + 130 * SEC));
  ASSERT_EQ(fired.size(), 2u) << fired.dump();
  // price is where the market was at the beat, level is the price of the mark. The epoch is taken
  // from the book because it is not a fixed number.
  EXPECT_EQ(json_out::compact(fired[0]),
            R"({"seq":1,"epoch":)" + std::to_string(b.book.epoch()) +
                R"(,"ts":1772634601000,"root":"NQ","key":"ls|21500.25","kind":"support","trigger":"touch",)"
                R"("price":21500.0,"level":21500.25,"lo":21500.25,"hi":21500.25,"side":"long",)"
                R"("voice":"importantLevelLong","title":"AI level: NQ support","message":"touching 21500.25",)"
                R"("phone":true})");
  // The second touch comes 129 s after the first. That is past the cooldown of the mark and past
  // the gap for the phone, so phone is true again.
  EXPECT_EQ(fired[1]["seq"], 2);
  EXPECT_EQ(fired[1]["ts"], T0 + 130 * SEC);
  EXPECT_EQ(fired[1]["price"], 21499.75);
  EXPECT_EQ(fired[1]["phone"], true);
  // What tick returned and what a poll reads later must be the same events in the same order.
  EXPECT_EQ(b.all_events(), fired);
}

TEST(AiLevelAlerts, WickAndZoneTriggers) {
  {
    SCOPED_TRACE("a wick below the level between two beats");
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    b.beat(21500.75, T0);
    // Only the low of the span reaches below 21500.25; both beats end at 21500.75. The event still
    // reports the last price, not the low.
    const json ev = b.beat(21500.75, T0 + SEC, 21500.0);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["trigger"], "touch");
    EXPECT_EQ(ev[0]["price"], 21500.75);
  }
  {
    SCOPED_TRACE("a span that stays above: nothing");
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    b.beat(21500.75, T0);
    // The low of 21500.5 is one tick above the level. The mark was never 12 ticks away, so the
    // close trigger is not armed and stays silent too.
    EXPECT_TRUE(b.beat(21500.75, T0 + SEC, 21500.5).empty());
  }
  const json zone = marks_of({{"zones", {{{"kind", "demand"}, {"low", 21480.0}, {"high", 21490.5}}}}});
  {
    SCOPED_TRACE("a jump over a zone between two beats");
    Book b;
    b.put(zone);
    b.alerts_on();
    b.beat(21495.0, T0);
    // Neither beat lies inside 21480.00-21490.50. The touch comes from the price changing sides of
    // the zone, not from a price within it.
    const json ev = b.beat(21475.0, T0 + SEC);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["trigger"], "touch");
    EXPECT_EQ(ev[0]["message"], "touching 21480.00-21490.50");
    EXPECT_EQ(ev[0]["title"], "AI level: NQ support area");
    EXPECT_EQ(ev[0]["voice"], "supportArea");
    EXPECT_EQ(ev[0]["level"], 21485.25);
  }
  {
    SCOPED_TRACE("a zone entered from far away fires touch only");
    Book b;
    b.put(zone);
    b.alerts_on();
    b.beat(21500.0, T0);
    const json ev = b.beat(21485.0, T0 + SEC);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["trigger"], "touch");
    // 21492.5 is 8 ticks above the upper edge, where an armed mark would ring close, and still
    // short of the 12 ticks that would arm it again.
    EXPECT_TRUE(b.beat(21492.5, T0 + 2 * SEC).empty());  // the close arm was spent
    EXPECT_TRUE(b.beat(21491.5, T0 + 3 * SEC).empty());
  }
  {
    SCOPED_TRACE("a balance zone takes the side the price came from");
    Book b;
    b.put(marks_of({{"zones", {{{"kind", "balance"}, {"low", 21480.0}, {"high", 21490.5}}}}}));
    b.alerts_on();
    b.beat(21470.0, T0);
    // The price comes up from 21470 and enters from below, so the zone stands overhead and the
    // side is short. A balance zone brings no voice.
    const json ev = b.beat(21481.0, T0 + SEC);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["side"], "short");
    EXPECT_EQ(ev[0]["voice"], nullptr);
  }
}

TEST(AiLevelAlerts, CloseTriggerAndReArm) {
  auto run = [](double rearm_at) {
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    b.beat(21505.25, T0);                           // 20 ticks above: armed
    const json first = b.beat(21502.25, T0 + SEC);  // 8 ticks
    EXPECT_EQ(first.size(), 1u);
    // Guards the index, because EXPECT goes on after a failure. ASSERT is no choice here: it
    // returns nothing, and this lambda has to return json.
    if (!first.empty()) {
      EXPECT_EQ(first[0]["trigger"], "close");
      EXPECT_EQ(first[0]["message"], "approaching 21500.25 (8 ticks)");
    }
    // Past the cooldown with beats a second apart, at the given distance.
    for (int s = 2; s <= 125; ++s) b.beat(rearm_at, T0 + s * SEC);
    return b.beat(21502.25, T0 + 126 * SEC);
  };
  // 21503.0 is 2.75 above the level, or 11 ticks; 21503.25 is 3.00 above, or 12. One tick decides
  // the outcome.
  EXPECT_TRUE(run(21503.0).empty());    // 11 ticks: not re-armed
  EXPECT_EQ(run(21503.25).size(), 1u);  // 12 ticks: re-armed

  Book b;
  b.put(support_2150025());
  b.alerts_on();
  b.beat(21505.25, T0);
  // The price may jump past the 8-tick line in one beat. The message gives the distance actually
  // reached, with the singular for one tick.
  const json one = b.beat(21500.5, T0 + SEC);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["message"], "approaching 21500.25 (1 tick)");

  // The distance comes from the market's setting.
  Book c;
  c.put(support_2150025());
  c.alerts_on("trader1", {{"closeTicks", 2}});
  c.beat(21505.25, T0);
  // 4 ticks would ring at the default of 8 but not at 2. The silent beat does not use up the arm,
  // so the next one at exactly 2 ticks still rings.
  EXPECT_TRUE(c.beat(21501.25, T0 + SEC).empty());  // 4 ticks
  const json two = c.beat(21500.75, T0 + 2 * SEC);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]["message"], "approaching 21500.25 (2 ticks)");
}

TEST(AiLevelAlerts, SeedingOffSwitchAndPauses) {
  {
    SCOPED_TRACE("alerts off: states advance, nothing replays");
    Book b;
    b.put(support_2150025());
    b.beat(21501.0, T0);
    // This drop crosses the level while alerts are off. The mark remembers the new side, so
    // switching alerts on afterwards finds nothing left to report.
    EXPECT_TRUE(b.beat(21499.0, T0 + SEC).empty());
    b.alerts_on();
    EXPECT_TRUE(b.beat(21499.0, T0 + 2 * SEC).empty());
    EXPECT_TRUE(b.all_events().empty());
    EXPECT_EQ(b.beat(21502.0, T0 + 3 * SEC).size(), 1u);  // a real crossing later rings
  }
  struct Pause {
    int64_t gap;
    size_t events;
  };
  // A gap of exactly 15 s still joins two beats. One millisecond more, or time running backwards,
  // makes the second beat a fresh start, so the move between them does not ring.
  for (const Pause& p : std::vector<Pause>{{15000, 1}, {15001, 0}, {-1, 0}}) {
    SCOPED_TRACE(p.gap);
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    // Seeding a second after the put keeps the beat with the gap of -1 later than the put itself.
    b.beat(21501.0, T0 + SEC);
    EXPECT_EQ(b.beat(21499.0, T0 + SEC + p.gap).size(), p.events);
  }
  {
    SCOPED_TRACE("an expired book drops its state and rings no more");
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    // The beats are one second apart, so the silence at the expiry moment cannot come from the
    // pause rule.
    b.beat(21501.0, T0 + 7200 * SEC - SEC);
    EXPECT_TRUE(b.beat(21499.0, T0 + 7200 * SEC).empty());
  }
  {
    SCOPED_TRACE("unreadable inputs do nothing");
    Book b;
    b.put(support_2150025());
    b.alerts_on();
    // Starts without a last price, then without a tick size. Either one missing makes tick return
    // an empty list rather than throw.
    AiLevelBook::TickArgs a;
    a.contract = NQ_C;
    a.now_ms = T0;
    EXPECT_TRUE(b.book.tick("trader1", "NQ", a).empty());
    a.last = 21501.0;
    EXPECT_TRUE(b.book.tick("trader1", "NQ", a).empty());  // no tick size
  }
}

// Supports a point apart from 21500.25 up, all crossed by one move.
json many(int n) {
  // The highest mark is 21500.25 + n - 1, so 21518.25 for 19 marks. A move between 21520 and 21490
  // crosses them all.
  json marks = json::array();
  for (int i = 0; i < n; ++i) marks.push_back(level("support", 21500.25 + i));
  return marks;
}

TEST(AiLevelAlerts, MinuteCapWithOneSummary) {
  Book b;
  b.put(many(13));
  b.alerts_on();
  b.beat(21520.0, T0);
  // 13 marks are crossed in one beat, 12 events come out and one is held back and counted.
  EXPECT_EQ(b.beat(21490.0, T0 + SEC).size(), 12u);
  // The minute starts with the first alert at T0 + 1 s. At 60 s it is still running, at 61 s it is
  // over. Asking for an unknown account in between must not use up the summary.
  EXPECT_TRUE(b.book.flush("trader1", T0 + 60 * SEC).empty());
  EXPECT_TRUE(b.book.flush("nobody", T0 + 61 * SEC).empty());
  const json summary = b.book.flush("trader1", T0 + 61 * SEC);
  ASSERT_EQ(summary.size(), 1u);
  // The summary takes number 13, straight after the twelve alerts, so an alert that was held back
  // uses no number. It belongs to no market or mark and does not go to the phone.
  EXPECT_EQ(json_out::compact(summary[0]),
            R"({"seq":13,"epoch":)" + std::to_string(b.book.epoch()) +
                R"(,"ts":1772634661000,"root":"","key":"","kind":"summary","trigger":"summary","price":null,)"
                R"("level":null,"lo":null,"hi":null,"side":"","voice":null,"title":"AI levels: 1 alert suppressed",)"
                R"("message":"More than 12 AI level alerts within one minute - 1 was held back.","phone":false,)"
                R"("system":true})");
  EXPECT_TRUE(b.book.flush("trader1", T0 + 62 * SEC).empty());

  // A beat that closes the window puts the summary first.
  Book c;
  c.put(many(15));
  c.alerts_on();
  c.beat(21520.0, T0);
  c.beat(21490.0, T0 + SEC);
  // The price stays below all the marks, so no new alert arises and the 3 held back (15 - 12) are
  // the whole count.
  for (int s = 2; s <= 60; ++s) c.beat(21490.0, T0 + s * SEC);
  const json next = c.beat(21490.0, T0 + 61 * SEC);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["title"], "AI levels: 3 alerts suppressed");
  EXPECT_EQ(next[0]["message"], "More than 12 AI level alerts within one minute - 3 were held back.");
}

TEST(AiLevelAlerts, PhoneGapPerMark) {
  Book b;
  b.put(support_2150025());
  b.alerts_on();
  b.beat(21505.25, T0);
  const json close = b.beat(21502.25, T0 + SEC);
  // The close trigger is spent and the price stays at 8 ticks, so these beats add no event. They
  // only bridge the time to the touch.
  for (int s = 2; s < 11; ++s) b.beat(21502.25, T0 + s * SEC);
  const json touch = b.beat(21500.0, T0 + 11 * SEC);  // 10 s later, the same mark
  ASSERT_EQ(close.size(), 1u);
  ASSERT_EQ(touch.size(), 1u);
  EXPECT_EQ(close[0]["phone"], true);
  // The touch is still an alert and still reaches the polls; only its phone flag is off, because
  // this mark used the phone 10 s before.
  EXPECT_EQ(touch[0]["phone"], false);
  Book c;
  c.put(support_2150025());
  c.alerts_on("trader1", {{"phone", false}});
  c.beat(21501.0, T0);
  const json off = c.beat(21499.0, T0 + SEC);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["phone"], false);
}

TEST(AiLevelAlerts, AccountsInterleaveAndPollsSeeTheirOwn) {
  Book b;
  for (const std::string u : {"trader1", "trader2"}) {
    b.put(support_2150025(), NQ_C, u);
    b.alerts_on(u);
    b.beat(21501.0, T0, std::nullopt, std::nullopt, u);
  }
  // Each account has its own marks and states, but the event numbers come from one counter of the
  // book: trader1 gets 1, trader2 gets 2, and trader1 goes on with 3 and 4.
  b.beat(21499.0, T0 + SEC, std::nullopt, std::nullopt, "trader1");
  b.beat(21499.0, T0 + SEC, std::nullopt, std::nullopt, "trader2");
  b.put(many(3), NQ_C, "trader1");
  // The two new marks see this price first and only seed. The old one is crossed again but rang a
  // second ago, so its cooldown keeps it quiet here and on the next beat, where the two others
  // ring.
  b.beat(21509.0, T0 + 2 * SEC, std::nullopt, std::nullopt, "trader1");
  b.beat(21499.0, T0 + 3 * SEC, std::nullopt, std::nullopt, "trader1");
  const json t1 = b.all_events("trader1");
  const json t2 = b.all_events("trader2");
  ASSERT_EQ(t1.size(), 3u) << t1.dump();
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t1[0]["seq"], 1);
  EXPECT_EQ(t2[0]["seq"], 2);
  EXPECT_EQ(t1[1]["seq"], 3);
  // status gives the newest number of the account itself, not that of the shared counter.
  EXPECT_EQ(b.book.status("trader2")["seq"], 2);
  EXPECT_EQ(b.book.status("trader1")["seq"], 4);
}

TEST(AiLevelAlerts, PollsAndTheRing) {
  Book b;
  b.put(many(19));
  b.alerts_on();
  // An hour of swings over every mark: each mark rings every two minutes, twelve
  // alerts get through a minute and a summary counts the rest.
  for (int s = 0; s < 3600; ++s) b.beat(s % 2 ? 21530.0 : 21490.0, T0 + s * SEC);
  const int64_t ep = b.book.epoch();
  const int64_t newest = b.book.status("trader1")["seq"];
  // More events than the ring holds are needed, or the checks of the oldest kept number would not
  // test the overflow.
  ASSERT_GT(newest, 300);

  struct Poll {
    json since, epoch;
  };
  // A wrong or missing epoch, or an unusable since, is answered with the current epoch and newest
  // number and no events. The client learns where to go on from without a flood of old alerts.
  for (const Poll& p : std::vector<Poll>{{0, ep + 1}, {nullptr, ep}, {"", ep}, {-1, ep}, {0, nullptr}}) {
    SCOPED_TRACE(p.since.dump() + " " + p.epoch.dump());
    EXPECT_EQ(json_out::compact(b.book.events("trader1", p.since, p.epoch)),
              R"({"epoch":)" + std::to_string(ep) + R"(,"seq":)" + std::to_string(newest) +
                  R"(,"events":[],"more":false})");
  }
  // The epoch is also accepted as text. Without a limit a page holds 50 events.
  const json first = b.book.events("trader1", 0, std::to_string(ep));
  ASSERT_EQ(first["events"].size(), 50u);
  EXPECT_EQ(first["more"], true);
  EXPECT_EQ(first["events"][0]["seq"], newest - 299);  // the ring keeps 300
  // The limit is clamped and not refused: 0 becomes 1 and 500 becomes 100.
  EXPECT_EQ(b.book.events("trader1", 0, ep, 0)["events"].size(), 1u);
  EXPECT_EQ(b.book.events("trader1", 0, ep, 500)["events"].size(), 100u);
  // Paging through the ring in order reaches the newest, one by one.
  std::vector<int64_t> flagged;
  int64_t since = 0;
  size_t seen = 0;
  // 300 events at 100 a page need three rounds. The bound of ten keeps the loop from running on if
  // more never became false.
  for (int page = 0; page < 10; ++page) {
    const json a = b.book.events("trader1", since, ep, 100);
    for (const json& e : a["events"]) {
      EXPECT_EQ(e["seq"].get<int64_t>(), since ? since + 1 : newest - 299);
      since = e["seq"];
      ++seen;
      if (e["phone"] == true) flagged.push_back(since);
    }
    if (a["more"] == false) break;
  }
  EXPECT_EQ(seen, 300u);
  EXPECT_EQ(since, newest);

  // The phone list: the newest phone-flagged ones, oldest first.
  const json phone = b.book.phone_events("trader1", 0);
  ASSERT_EQ(phone.size(), 20u);
  // Makes sure the ring has at least 50 flagged events, so the sizes 20 and 50 checked here come
  // from the limits and not from a shortage.
  ASSERT_GE(flagged.size(), 50u);
  EXPECT_EQ(phone[0]["seq"], flagged[flagged.size() - 20]);
  EXPECT_EQ(phone[19]["seq"], flagged.back());
  // Starting from the third newest flagged event leaves the two after it; the starting number
  // itself is not included.
  EXPECT_EQ(b.book.phone_events("trader1", flagged[flagged.size() - 3], 50).size(), 2u);
  const int64_t ts_cut = phone[0]["ts"];
  // The same argument also takes a time. Read as an event number, this value would be above all of
  // them and the list would be empty, which the next check rules out.
  const json by_time = b.book.phone_events("trader1", ts_cut);
  EXPECT_FALSE(by_time.empty());
  for (const json& e : by_time) EXPECT_GT(e["ts"].get<int64_t>(), ts_cut);
  EXPECT_EQ(b.book.phone_events("trader1", 0, 500).size(), 50u);
  EXPECT_TRUE(b.book.phone_events("nobody", 0).empty());
}

// ---------------------------------------------------------------------------
// The store rule

// A key-value table for the worker pool: a gate that holds reads, failures on
// demand, and slow writes that would show any reordering.
struct FakeKv {
  // Guards the fields below. The store callbacks run on pool threads while the test thread changes
  // the switches, so the tests go through with, at and read_count rather than the bare fields.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool fail_read = false;
  bool fail_write = false;
  int write_delay_us = 0;
  std::map<std::string, json> data;
  int reads = 0;

  analytics_auto::KvStore store() {
    analytics_auto::KvStore s;
    s.get = [this](const std::string& key) -> json {
      std::unique_lock lock(mu);
      // Blocks the worker while the gate is closed. The wait gives up the lock, so the test can
      // still reach the table to open the gate. The read is counted only after that, and before a
      // wished-for failure.
      cv.wait(lock, [&] { return open; });
      ++reads;
      if (fail_read) throw std::runtime_error("disk I/O error");
      auto it = data.find(key);
      // A missing key gives null, as for an account that was never saved.
      return it == data.end() ? json() : it->second;
    };
    s.set = [this](const std::string& key, const json& value) {
      int delay = 0;
      {
        std::lock_guard lock(mu);
        if (fail_write) throw std::runtime_error("database is locked");
        delay = write_delay_us;
      }
      // Sleeps without the lock. If the book ever ran two writes at once, they could then finish
      // in the wrong order and the final comparison would show it.
      if (delay) std::this_thread::sleep_for(std::chrono::microseconds(delay));
      std::lock_guard lock(mu);
      data[key] = value;
    };
    return s;
  }
  // Changes the table under the lock and wakes the waiting readers after releasing it. A reader
  // checks open again itself, so waking it for another change does no harm.
  template <class F>
  void with(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  json at(const std::string& key) {
    std::lock_guard lock(mu);
    // Looks the key up first, because data[key] alone would add an empty entry to the table.
    return data.count(key) ? data[key] : json();
  }
  int read_count() {
    std::lock_guard lock(mu);
    return reads;
  }
};

struct StoredBook {
  boost::asio::io_context loop;
  // Two threads, so writes that were not kept in order could really overlap.
  boost::asio::thread_pool pool{2};
  FakeKv kv;
  int64_t now = T0;
  // Built in the constructor body once the other members exist, since its deps point to kv, pool,
  // loop and now. Declared last, it is also destroyed before them.
  std::unique_ptr<AiLevelBook> book;
  StoredBook() {
    AiLevelBook::Deps d;
    d.store = kv.store();
    d.pool = &pool;
    d.loop = loop.get_executor();
    d.clock_ms = [this] { return now; };
    book = std::make_unique<AiLevelBook>(std::move(d));
  }
  ~StoredBook() {
    // The gate must open before the join, or a worker held in a read would never return and the
    // join would hang. The join in turn must finish before kv goes, because the callbacks use it.
    kv.with([&] { kv.open = true; });
    pool.join();
  }
  void load(const std::string& user) { testing::run_task(loop, book->ensure_loaded(user)); }
  // Runs the loop until the book has finished its pending writes. Reading the table before that
  // could show an older record.
  void drain() { testing::run_task(loop, book->saved()); }
};

TEST(AiLevelBookStore, LoadsLenientlyAndSavesTheWholeRecord) {
  StoredBook s;
  s.kv.with([&] {
    // A record with damage in many places: a lower-case root, closeTicks out of range, an empty
    // root, the expiry as text, an unreadable rev, a mark without key or price, and a number where
    // a book belongs. Each part is repaired or dropped by itself, and the rest must still load.
    s.kv.data["aiLevels:trader1"] = json::parse(R"({"settings":{"nq":{"alerts":true,"closeTicks":99},"":{}},
      "books":{"NQ":{"ts":1772634600000,"expires":"1772641800000","rev":"x","marks":[{"key":"ls|21500.25",
      "kind":"support","price":21500.25},{"kind":"bad"}],"meta":{"contract":"NQ 12-26"}},"ES":7}})");
  });
  s.load(" trader1 ");
  EXPECT_EQ(json_out::compact(s.book->settings("trader1", "NQ")),
            R"({"alerts":true,"paint":false,"phone":true,"closeTicks":8})");
  const json view = s.book->marks("trader1", "NQ", T0, NQ_C);
  ASSERT_EQ(view["marks"].size(), 1u);
  EXPECT_EQ(view["expires"], 1772641800000);
  EXPECT_EQ(s.book->status("trader1", T0)["marksTs"], 0);  // an unreadable rev reads 0
  // One changed setting writes the full record. The text below therefore holds the book too, in
  // its cleaned form: edges and meta filled in, ES and the closeTicks of 99 gone.
  s.book->set_settings("trader1", "NQ", {{"paint", true}});
  s.drain();
  EXPECT_EQ(json_out::compact(s.kv.at("aiLevels:trader1")),
            R"({"settings":{"NQ":{"alerts":true,"paint":true}},"books":{"NQ":{"ts":1772634600000,)"
            R"("expires":1772641800000,"marks":[{"key":"ls|21500.25","kind":"support","price":21500.25,)"
            R"("lo":21500.25,"hi":21500.25,"side":"","label":"","voice":null,"src":""}],"meta":{"root":"NQ",)"
            R"("contract":"NQ 12-26","priceSpace":null,"asOf":null,"job":"","provider":"","model":"",)"
            R"("auto":false,"tf":"","interval":0},"rev":0}}})");
  // A second load reads nothing again.
  s.load("trader1");
  EXPECT_EQ(s.kv.read_count(), 1);
}

TEST(AiLevelBookStore, StoreFailuresAreLoggedAndNeverStopTheBook) {
  // Created first so that it is already listening when the failing read is logged.
  testing::LogCapture logs("qzv.ai_alerts");
  StoredBook s;
  s.kv.with([&] { s.kv.fail_read = true; });
  s.load("trader1");
  EXPECT_NE(logs.text().find("warning AI level book of an account could not be read"), std::string::npos);
  // A failed read still counts as loaded. The account goes on with an empty book and does not wait
  // for a store that may stay broken.
  EXPECT_TRUE(s.book->loaded("trader1"));
  s.kv.with([&] { s.kv.fail_write = true; });
  EXPECT_EQ(s.book->set_settings("trader1", "NQ", {{"alerts", true}})["alerts"], true);
  // Returns although the write threw, so a failed save does not leave drain waiting. The change
  // stays in memory, as the last line checks.
  s.drain();
  EXPECT_NE(logs.text().find("warning AI level book of an account could not be saved"), std::string::npos);
  EXPECT_EQ(s.book->settings("trader1", "NQ")["alerts"], true);
}

TEST(AiLevelBookConcurrency, LoadGateAndOrderedWrites) {
  StoredBook s;
  s.kv.with([&] {
    s.kv.data["aiLevels:trader1"] = {{"settings", {{"NQ", {{"alerts", true}}}}}, {"books", json::object()}};
    s.kv.open = false;
  });
  // The load waits at the gate: the beat skips the account, status answers
  // nothing, the polls answer from the empty ring.
  bool started = false;
  boost::asio::co_spawn(s.loop, s.book->ensure_loaded("trader1"), [&](std::exception_ptr) { started = true; });
  // The condition is never true, so the loop runs up to its limit. That gives the load the chance
  // to finish wrongly while the gate is closed.
  testing::run_until(s.loop, [] { return false; }, 30);
  EXPECT_FALSE(s.book->loaded("trader1"));
  AiLevelBook::TickArgs a;
  a.last = 21501.0;
  a.tick_size = 0.25;
  a.contract = NQ_C;
  EXPECT_TRUE(s.book->tick("trader1", "NQ", a).empty());
  // Null says that the account is not loaded yet, which a reader must not confuse with a loaded
  // account whose marksTs is 0.
  EXPECT_TRUE(s.book->status("trader1").is_null());
  EXPECT_TRUE(s.book->flush("trader1").empty());
  EXPECT_EQ(s.book->events("trader1", 0, s.book->epoch())["seq"], 0);

  // The done hook's put awaits the same load.
  bool booked = false;
  // Book and flag come in as parameters because those are copied into the coroutine. Captures
  // would live in the lambda object, which may be gone when the coroutine resumes.
  auto hook = [](AiLevelBook* book, bool* done) -> tasks::Task<void> {
    // The await has to come before ingest, so that the marks join the stored record instead of
    // meeting a load that is still under way.
    co_await book->ensure_loaded("trader1");
    const json result = {{"ok", true},
                         {"root", "NQ"},
                         {"tick", 0.25},
                         {"markingsValid", true},
                         {"marks", {{"levels", {{{"kind", "support"}, {"price", 21500.25}}}}}}};
    IngestArgs args;
    args.contract = NQ_C;
    ingest(*book, "trader1", {{"job", "j1"}}, result, args);
    *done = true;
  };
  boost::asio::co_spawn(s.loop, hook(s.book.get(), &booked), boost::asio::detached);
  testing::run_until(s.loop, [] { return false; }, 30);
  EXPECT_FALSE(booked);
  s.kv.with([&] { s.kv.open = true; });
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return booked && started; }));
  // Two callers waited for the same account, yet the store was read once: the second joined the
  // load already running.
  EXPECT_EQ(s.kv.read_count(), 1);
  // The stored settings survived the load, the marks joined them.
  EXPECT_EQ(s.book->settings("trader1", "NQ")["alerts"], true);
  EXPECT_EQ(s.book->marks("trader1", "NQ")["marks"].size(), 1u);

  // 100 quick changes through slow writes: the store ends equal to memory.
  s.kv.with([&] { s.kv.write_delay_us = 200; });
  // Even rounds change ES and odd ones NQ. 2 + i % 39 runs from 2 to 40 and so stays within the
  // allowed range. No round waits for the write of the one before.
  for (int i = 0; i < 100; ++i) {
    s.now += 1;
    s.book->set_settings("trader1", i % 2 ? "NQ" : "ES", {{"closeTicks", 2 + i % 39}, {"paint", i % 3 == 0}});
  }
  s.drain();
  EXPECT_EQ(s.kv.at("aiLevels:trader1"), s.book->record("trader1"));
  // The last NQ change is round 99: 99 % 39 is 21, so closeTicks ends at 23.
  EXPECT_EQ(s.book->settings("trader1", "NQ")["closeTicks"], 2 + 99 % 39);
}

TEST(AiLevelBookStore, StatusStartsTheLoad) {
  StoredBook s;
  s.kv.with([&] { s.kv.data["aiLevels:trader1"] = {{"books", {{"NQ", {{"rev", T0 - 5}}}}}}; });
  // Nothing here calls ensure_loaded. The status call answers null at once and starts the load
  // itself, so a client that only polls gets its stamp on a later call, here the stored rev.
  EXPECT_TRUE(s.book->status("trader1").is_null());
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return s.book->loaded("trader1"); }));
  EXPECT_EQ(s.book->status("trader1")["marksTs"], T0 - 5);
}

}  // namespace
}  // namespace qzv::ai_alerts
