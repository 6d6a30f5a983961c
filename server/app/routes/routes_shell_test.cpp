/*
 * Exercises the shell routes by calling the router directly and checking the JSON text, the shared
 * ShellState and the values left in the store. A fixture builds a new router and state for each
 * test, wires in a clock, an account and an own-page check it controls, and replaces the pinning
 * service with a recorder. Tests usually poll first, because a window request is queued only while
 * the last poll is recent, and the next poll hands the queue over. Time passes only when a test
 * changes the clock, so age limits are checked to the millisecond. A derived fixture puts the
 * default pinning service back and runs it against fake windows.
 */
#include "app/routes/routes_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

using http::make_request;
using http::Request;
using http::Response;
using winpin::PinResult;

// A fixed starting time in epoch ms; expected stamps are written as offsets from it.
constexpr int64_t T0 = 1'700'000'000'000;
// The refusal lists the kinds alphabetically, not in the order of WINDOW_KINDS, so a new kind has
// to be added here at its sorted place.
constexpr const char* ALL_KINDS =
    "kind must be one of analytics, builder, builderguide, dashboard, dom, journal, ladder, market, quit";

json body_of(const Response& r) { return json_out::parse(r.body); }
// A body without a detail yields a marker text, so a wrong answer shows up as a failed comparison
// instead of an exception.
std::string detail_of(const Response& r) { return body_of(r).value("detail", std::string("<none>")); }

// The routes over a store in a temporary folder, a clock the test moves, an
// own-page check that refuses requests marked as foreign, a seated account the
// test sets and a pinning service that records its calls.
class ShellRoutesTest : public ::testing::Test {
 protected:
  // The constructor body runs after the member initialisers, so the store is already open when the
  // routes take its address.
  ShellRoutesTest() { register_with(recording_pin()); }

  // Replaces the router and the state together. A second call therefore starts with an empty
  // queue, no noted poll and no window rows, while the store and the clock carry over.
  void register_with(PinFn pin) {
    router = std::make_unique<http::Router>();
    state = std::make_shared<ShellState>();
    ShellDeps deps;
    deps.state = state;
    deps.store = &store;
    // Reads the member at each call, so a test that changes now moves the time for routes
    // registered long before.
    deps.now_ms = [this] { return now; };
    deps.own_page = [this](const Request& req) {
      ++own_page_calls;
      // Only a present header with the value cross-site is refused; a request without the header
      // passes, as the shell's own requests do.
      if (req.headers.has("Sec-Fetch-Site") && req.header("Sec-Fetch-Site") == "cross-site")
        throw http::HttpError(403, "cross-site request refused");
    };
    // Also read per request: nullopt stands for nobody, while an empty string is an account whose
    // name is empty.
    deps.seated_account = [this](const Request&) { return account; };
    deps.pin = std::move(pin);
    register_shell_routes(*router, std::move(deps));
  }

  PinFn recording_pin() {
    // The arguments are taken by value because a coroutine copies its parameters into its frame.
    // The captured this stays in the lambda object, which must outlive the running task; the PinFn
    // held by the routes sees to that.
    return [this](std::string kind, std::string symbol, bool on) -> http::Task<PinResult> {
      pins_applied.emplace_back(kind, symbol, on);
      co_return pin_answer;
    };
  }

  // Leaving the headers out sends JSON; passing an empty list sends no Content-Type at all, which
  // some tests need.
  Response post(const std::string& target, const std::string& body,
                std::vector<http::Headers::Field> headers = {{"Content-Type", "application/json"}}) {
    return router->call(make_request("POST", target, body, std::move(headers)));
  }
  Response post(const std::string& target, const json& body) { return post(target, json_out::compact(body)); }
  // A string literal could convert to std::string or to json; this exact match settles the choice
  // and sends the text raw, so "" is an empty body and not a JSON string.
  Response post(const std::string& target, const char* body) { return post(target, std::string(body)); }
  Response get(const std::string& target, std::vector<http::Headers::Field> headers = {}) {
    return router->call(make_request("GET", target, "", std::move(headers)));
  }
  Response open(const std::string& kind, const std::string& symbol) {
    return post("/api/qzv/open", json{{"kind", kind}, {"symbol", symbol}});
  }
  // By default the poll announces all three optional kinds. It has two effects on the state: it
  // renews the shell's alive time and empties the queue.
  Response poll(const std::string& query = "?kinds=analytics,builder,builderguide") {
    return get("/api/qzv/window-requests" + query);
  }
  Response beat(const std::string& kind, const std::string& symbol) {
    return post("/api/qzv/window-here", json{{"kind", kind}, {"symbol", symbol}});
  }
  // Null when no pin list was ever written, which differs from an empty array left by unpinning.
  json pinned() { return store.get_kv("qzv.pinned"); }

  testing::TempDir dir{"qzv-shell-routes"};
  // Declared after dir because members are built in order and destroyed in reverse: the folder
  // exists before the database opens and outlives it.
  store::Store store{dir / "ostrel.sqlite"};
  int64_t now = T0;
  int own_page_calls = 0;
  std::optional<std::string> account;
  std::vector<std::tuple<std::string, std::string, bool>> pins_applied;
  // What the recorder answers, as (found, changed); the routes pass the two numbers on as windows
  // and changed.
  PinResult pin_answer{0, 0};
  std::shared_ptr<ShellState> state;
  // Declared last, so it is destroyed first, while the store and the members its callbacks reach
  // through this still exist.
  std::unique_ptr<http::Router> router;
};

TEST(ShellRules, SymbolRule) {
  // Inputs are split after a hex escape where a digit or a letter from a to f follows, since the
  // escape would otherwise swallow that character. In the first such case the euro sign ends in AC
  // and the 1 must stay a character of its own.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"NQ", "NQ"},
      {"nq-12.25", "nq1225"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKL"},  // 15 letters cut to 12
      {" es 09-26 ", "es0926"},
      {"\xC3\xB1q\xE2\x82\xAC" "1", "\xC3\xB1q1"},  // a Unicode letter stays, the euro sign goes
      {"\xD9\xA3x", "\xD9\xA3x"},                      // an Arabic-Indic digit is a digit
      {"<script>", "script"},
      {"", ""},
      {"\xFF\xFEQ", "Q"},  // bytes that are not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(clean_symbol(c.in), c.out) << c.in;
  // Twelve code points, not twelve bytes.
  EXPECT_EQ(clean_symbol("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(ShellRules, PinKeysAndStoredList) {
  // The main window has a single key whatever symbol is given, so its pin cannot be split over
  // several symbols.
  EXPECT_EQ(pin_key("main", "NQ"), "main:");
  EXPECT_EQ(pin_key("market", "nq"), "market:NQ");
  EXPECT_EQ(pin_key("dom", "es"), "dom:ES");
  // The number and the null fall out and the second dom:ES is skipped, which leaves three of the
  // six items in their stored order.
  EXPECT_EQ(read_pins(json::parse(R"(["dom:ES", 5, null, "main:", "dom:ES", "market:NQ"])")),
            (std::vector<std::string>{"dom:ES", "main:", "market:NQ"}));
  EXPECT_TRUE(read_pins(json::parse(R"({"a": "b"})")).empty());
  EXPECT_TRUE(read_pins(nullptr).empty());
}

// With no poll yet, the request is answered with ok but not kept: the poll that follows finds
// nothing, so a shell that starts later does not open old wishes.
TEST_F(ShellRoutesTest, OpenWithoutAShellQueuesNothing) {
  Response r = open("market", "NQ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"shell":false})");
  EXPECT_EQ(state->queued(), 0u);
  EXPECT_EQ(poll().body, R"({"open":[]})");
}

TEST_F(ShellRoutesTest, OpenWithAPollingShellIsDrainedByThePoll) {
  poll();
  // The limit is strict: an age of 2999 ms is below SHELL_ALIVE_MS, and 3000 ms is not.
  now += 2999;  // still alive
  EXPECT_EQ(open("market", "nq-12.25").body, R"({"ok":true,"shell":true})");
  EXPECT_EQ(open("journal", "").body, R"({"ok":true,"shell":true})");  // no symbol needed
  // A missing kind falls back to market, whereas a null kind is refused; a null symbol, as in the
  // next request, reads as empty.
  EXPECT_EQ(post("/api/qzv/open", json{{"symbol", "ES"}}).body, R"({"ok":true,"shell":true})");  // kind market
  EXPECT_EQ(post("/api/qzv/open", json{{"kind", "quit"}, {"symbol", nullptr}}).body, R"({"ok":true,"shell":true})");
  EXPECT_EQ(poll().body,
            R"({"open":[{"kind":"market","symbol":"nq1225"},{"kind":"journal","symbol":""},)"
            R"({"kind":"market","symbol":"ES"},{"kind":"quit","symbol":""}]})");
  EXPECT_EQ(poll().body, R"({"open":[]})");  // the queue was emptied

  // Counted from the polls just above, which came at T0 + 2999 and renewed the alive time.
  now += 3000;  // the last poll is 3.0 s old: no shell any more
  EXPECT_EQ(open("market", "NQ").body, R"({"ok":true,"shell":false})");
  EXPECT_EQ(state->queued(), 0u);
}

TEST_F(ShellRoutesTest, PollReturnsTheNewestSixteenInOrder) {
  poll();
  // The queue holds 16, so the 17th request pushes out S1. What remains is S2 to S17, which is why
  // index i is compared with i + 2.
  for (int i = 1; i <= 17; ++i) ASSERT_EQ(open("dom", "S" + std::to_string(i)).status, 200);
  json open_list = body_of(poll())["open"];
  ASSERT_EQ(open_list.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(open_list[i]["kind"], "dom");
    EXPECT_EQ(open_list[i]["symbol"], "S" + std::to_string(i + 2));
  }
}

TEST_F(ShellRoutesTest, OptionalKindsNeedAnnouncingShell) {
  poll("?kinds=analytics");
  // The extra shellUpdate field tells a live shell that lacks this kind apart from no shell at
  // all, where only shell is false.
  EXPECT_EQ(open("builder", "").body, R"({"ok":true,"shell":false,"shellUpdate":true})");
  EXPECT_EQ(open("analytics", "NQ").body, R"({"ok":true,"shell":true})");
  EXPECT_EQ(open("dashboard", "").body, R"({"ok":true,"shell":true})");  // not optional

  poll();  // all three announced
  EXPECT_EQ(open("builderguide", "").body, R"({"ok":true,"shell":true})");

  // Each poll replaces the announced set instead of adding to it, so the kinds from the poll
  // before are gone.
  poll("");  // no kinds: none announced
  EXPECT_EQ(open("analytics", "NQ").body, R"({"ok":true,"shell":false,"shellUpdate":true})");

  // The %20 decodes to a blank that stays part of the name, so " builder" does not match; neither
  // does the capital B of Builderguide. The empty item and quit do no harm.
  poll("?kinds=analytics,%20builder,Builderguide,,quit");  // no trimming, exact names only
  EXPECT_EQ(open("analytics", "NQ").body, R"({"ok":true,"shell":true})");
  EXPECT_EQ(open("builder", "").body, R"({"ok":true,"shell":false,"shellUpdate":true})");
  EXPECT_EQ(open("builderguide", "").body, R"({"ok":true,"shell":false,"shellUpdate":true})");
}

TEST_F(ShellRoutesTest, OpenRefusesBadKindsSymbolsAndBodies) {
  // Makes the shell alive, so the empty queue checked after the loop is due to the refusals and
  // not to a missing shell.
  poll();
  struct Case {
    std::string body;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"kind":"chart","symbol":"NQ"})", {{"Content-Type", "application/json"}}, 400, ALL_KINDS},
      {R"({"kind":null,"symbol":"NQ"})", {{"Content-Type", "application/json"}}, 400, ALL_KINDS},
      {R"({"kind":"login"})", {{"Content-Type", "application/json"}}, 400, ALL_KINDS},
      {R"({"kind":"dom"})", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {R"({"kind":"market","symbol":"--"})", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {R"({"kind":"analytics","symbol":""})", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      // Letters and digits outside ASCII cannot reach a window of the shell.
      {"{\"kind\":\"dom\",\"symbol\":\"NQ \xC3\xA9" "9\"}", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {"{\"kind\":\"market\",\"symbol\":\"\xC3\xB1q1\"}", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {"{\"kind\":\"ladder\",\"symbol\":\"\xD9\xA3\"}", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {"{\"kind\":\"analytics\",\"symbol\":\"GC\xE2\x85\xA0\"}", {{"Content-Type", "application/json"}}, 400, "bad symbol"},
      {R"({"kind":"ladder","symbol":"NQ"})", {{"Content-Type", "text/plain"}}, 400,
       "request body must be sent as application/json"},
      {R"({"kind":"ladder","symbol":"NQ"})", {}, 400, "request body must be sent as application/json"},
      {"", {{"Content-Type", "application/json"}}, 422, "request body must be a JSON object"},
      {R"(["market"])", {{"Content-Type", "application/json"}}, 422, "request body must be a JSON object"},
      {"{nope", {{"Content-Type", "application/json"}}, 422, "request body is not valid JSON"},
  };
  for (const Case& c : cases) {
    Response r = post("/api/qzv/open", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(detail_of(r), c.detail) << c.body;
  }
  EXPECT_EQ(state->queued(), 0u);
  // The pure-ASCII symbol still goes through, and kinds without a symbol ignore it.
  EXPECT_EQ(open("dom", "NQ 09-26").body, R"({"ok":true,"shell":true})");
  EXPECT_EQ(open("journal", "\xC3\xA9").body, R"({"ok":true,"shell":true})");
  json drained = body_of(poll())["open"];
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0], (json{{"kind", "dom"}, {"symbol", "NQ0926"}}));
  // The accented letter survives because clean_symbol keeps Unicode letters and the ASCII check
  // applies only to kinds that need a symbol.
  EXPECT_EQ(drained[1], (json{{"kind", "journal"}, {"symbol", "\xC3\xA9"}}));
  // Parameters and case of the media type do not matter.
  EXPECT_EQ(post("/api/qzv/open", R"({"kind":"ladder","symbol":"NQ"})",
                 {{"Content-Type", "Application/JSON; charset=utf-8"}}).status, 200);
  EXPECT_EQ(state->queued(), 1u);
}

TEST_F(ShellRoutesTest, WindowSizeQueuesOnlySizeKindsWithoutSymbol) {
  EXPECT_EQ(post("/api/qzv/window-size", json{{"kind", "login"}}).body, R"({"ok":true,"shell":false})");
  // Announces no optional kind, and the size request below is queued all the same: size kinds need
  // only a live shell.
  poll("");
  EXPECT_EQ(post("/api/qzv/window-size", json{{"kind", "maximize"}, {"symbol", "NQ"}}).body,
            R"({"ok":true,"shell":true})");
  Response bad = post("/api/qzv/window-size", json{{"kind", "market"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail_of(bad), "kind must be one of login, maximize");
  // Unlike the open route, a missing kind has no default here.
  EXPECT_EQ(post("/api/qzv/window-size", json::object()).status, 400);
  EXPECT_EQ(poll().body, R"({"open":[{"kind":"maximize","symbol":""}]})");
}

TEST_F(ShellRoutesTest, EveryRouteAppliesTheOwnPageCheckFirst) {
  poll();
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"POST", "/api/qzv/open", R"({"kind":"quit"})"},
      {"POST", "/api/qzv/window-here", R"({"kind":"main"})"},
      {"GET", "/api/qzv/pin?kind=main", ""},
      {"POST", "/api/qzv/pin", R"({"kind":"main","on":true})"},
      {"GET", "/api/qzv/session/windows", ""},
      {"POST", "/api/qzv/session/save", ""},
      {"POST", "/api/qzv/session/forget", ""},
      {"POST", "/api/qzv/shell-event", R"({"kind":"close-requested"})"},
      {"POST", "/api/qzv/window-size", R"({"kind":"login"})"},
      {"GET", "/api/qzv/window-requests?kinds=builder", ""},
      {"POST", "/api/qzv/open", "not even json"},  // refused before the body is looked at
  };
  // The requests carry text/plain as well, which on the JSON routes would give 400. Getting 403
  // shows that the own-page check runs before the media type and the body are looked at, and the
  // counter shows that it runs exactly once.
  for (const Case& c : cases) {
    int before = own_page_calls;
    Response r = router->call(make_request(c.method, c.target, c.body,
                                           {{"Content-Type", "text/plain"}, {"Sec-Fetch-Site", "cross-site"}}));
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(detail_of(r), "cross-site request refused") << c.target;
    EXPECT_EQ(own_page_calls, before + 1) << c.target;
  }
  // Nothing was queued, stored, switched or noted.
  EXPECT_EQ(state->queued(), 0u);
  EXPECT_FALSE(state->closing());
  EXPECT_EQ(state->window_count(now), 0u);
  EXPECT_TRUE(store.get_kv("qzv.pinned").is_null());
  EXPECT_TRUE(store.get_kv("qzv.session").is_null());
  EXPECT_TRUE(pins_applied.empty());
  EXPECT_EQ(open("builder", "").body, R"({"ok":true,"shell":true})");  // the foreign poll changed no kinds

  // The shell's own requests (no Origin, no Sec-Fetch-Site) pass.
  EXPECT_EQ(post("/api/qzv/shell-event", json{{"kind", "close-requested"}}).status, 200);
}

TEST_F(ShellRoutesTest, HeartbeatsKeepRowsAndPruneOldOnes) {
  EXPECT_EQ(beat("market", "NQ").body, R"({"ok":true,"windows":1})");
  // Rows are matched on the symbol with its case kept, so NQ and nq count as two windows here
  // although both share the pin key market:NQ.
  EXPECT_EQ(beat("market", "nq").body, R"({"ok":true,"windows":2})");  // two rows
  now += 1;
  EXPECT_EQ(beat("dashboard", "").body, R"({"ok":true,"windows":3})");
  now += 1000;
  EXPECT_EQ(beat("market", "nq").body, R"({"ok":true,"windows":3})");  // same row, later beat

  std::vector<WindowRow> rows = state->open_windows(now);  // no dashboard
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].to_json(), (json{{"kind", "market"}, {"symbol", "NQ"}, {"opened", T0}, {"ts", T0}}));
  // A later beat moves only ts, here by 1 + 1000 ms; opened stays at the first beat.
  EXPECT_EQ(rows[1].to_json(), (json{{"kind", "market"}, {"symbol", "nq"}, {"opened", T0}, {"ts", T0 + 1001}}));

  now = T0 + 15000;  // NQ's last beat is exactly 15000 ms old: kept
  EXPECT_EQ(state->window_count(now), 3u);
  now = T0 + 15001;
  // At T0 + 15001 the row NQ is 15001 ms old and goes. The dashboard is exactly 15000 ms old and
  // stays, nq is 14000 ms old, and the new ladder row makes three.
  EXPECT_EQ(beat("ladder", "ES").body, R"({"ok":true,"windows":3})");  // NQ gone
  rows = state->open_windows(now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].symbol, "nq");
  EXPECT_EQ(rows[1].symbol, "ES");

  // A missing body is an empty one, whose kind is unknown.
  Response r = post("/api/qzv/window-here", "", {});
  // An empty body is accepted without a Content-Type and gets as far as the kind check. Once there
  // is a body, its type and shape matter, as the last two requests show.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail_of(r), "unknown window kind");
  EXPECT_EQ(detail_of(beat("quit", "")), "unknown window kind");
  EXPECT_EQ(post("/api/qzv/window-here", "[]").status, 422);
  EXPECT_EQ(post("/api/qzv/window-here", R"({"kind":"main"})", {{"Content-Type", "text/plain"}}).status, 400);
}

TEST_F(ShellRoutesTest, AnalyticsHeartbeatsNoteTheAccountAndRoot) {
  beat("analytics", "nq");  // nobody signed in
  EXPECT_TRUE(state->analytics_beats().empty());

  // The name is trimmed and its accent composed before it becomes the key, so different spellings
  // of one account share one entry.
  account = std::string(" Jose\xCC\x81 ");  // decomposed accent, blanks around
  now += 5;
  beat("analytics", "nq");
  beat("analytics", "XYZ");  // not an instrument root
  beat("market", "ES");      // not an analytics window
  EXPECT_EQ(state->analytics_beats().size(), 1u);
  // The root is stored in upper case, so the beat for nq is found under NQ.
  EXPECT_EQ(state->analytics_beat("Jos\xC3\xA9", "NQ"), T0 + 5);

  // An empty name is still an account and gets its own entry, unlike the nullopt at the start of
  // the test.
  account = std::string("");  // the empty name of a run without required sign-in
  beat("analytics", "GC");
  EXPECT_EQ(state->analytics_beat("", "GC"), T0 + 5);
}

TEST_F(ShellRoutesTest, PinStoresTheListAndAppliesIt) {
  pin_answer = {1, 1};
  // With nothing stored yet the answer is simply off, not an error.
  EXPECT_EQ(get("/api/qzv/pin?kind=market&symbol=nq").body, R"({"ok":true,"on":false})");
  EXPECT_EQ(post("/api/qzv/pin", json{{"kind", "market"}, {"symbol", "nq"}, {"on", true}}).body,
            R"({"ok":true,"on":true,"windows":1,"changed":1})");
  EXPECT_EQ(pinned(), json::parse(R"(["market:NQ"])"));
  EXPECT_EQ(get("/api/qzv/pin?kind=market&symbol=NQ").body, R"({"ok":true,"on":true})");
  ASSERT_EQ(pins_applied.size(), 1u);
  // The stored key is in upper case, but the pinning service receives the symbol as cleaned, with
  // its case kept.
  EXPECT_EQ(pins_applied[0], std::make_tuple(std::string("market"), std::string("nq"), true));

  // The main window's pin ignores the symbol.
  post("/api/qzv/pin", json{{"kind", "main"}, {"symbol", "NQ"}, {"on", 1}});
  EXPECT_EQ(pinned(), json::parse(R"(["market:NQ","main:"])"));
  EXPECT_EQ(pins_applied.back(), std::make_tuple(std::string("main"), std::string(""), true));

  // Unpinning a window that was never pinned still runs the pinning.
  pin_answer = {2, 0};
  // The counts come from the pinning service, not from the list, which stays as it was.
  EXPECT_EQ(post("/api/qzv/pin", json{{"kind", "ladder"}, {"symbol", "ES"}, {"on", false}}).body,
            R"({"ok":true,"on":false,"windows":2,"changed":0})");
  EXPECT_EQ(pins_applied.back(), std::make_tuple(std::string("ladder"), std::string("ES"), false));
  EXPECT_EQ(pinned(), json::parse(R"(["market:NQ","main:"])"));

  // Pinning again moves the key to the end.
  post("/api/qzv/pin", json{{"kind", "market"}, {"symbol", "NQ"}, {"on", true}});
  EXPECT_EQ(pinned(), json::parse(R"(["main:","market:NQ"])"));
}

TEST_F(ShellRoutesTest, PinTruthValueOfOn) {
  struct Case {
    // A raw JSON value pasted into the body. Zero, null, empty text, empty containers and a
    // missing key count as off; "no" and [0] count as on because they are not empty.
    const char* on;  // nullptr: no key
    bool expected;
  } cases[] = {{"true", true},   {"false", false}, {"null", false}, {"0", false},   {"0.0", false},
               {"\"\"", false}, {"[]", false},    {"{}", false},   {nullptr, false}, {"1", true},
               {"\"no\"", true}, {"[0]", true},    {"-2.5", true}};
  for (const Case& c : cases) {
    std::string body = R"({"kind":"dom","symbol":"ES")";
    if (c.on) body += std::string(R"(,"on":)") + c.on;
    body += "}";
    Response r = post("/api/qzv/pin", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(body_of(r)["on"], c.expected) << body;
    // The store carries over from case to case, so an off case after an on case really removes the
    // key and leaves an empty array.
    EXPECT_EQ(pinned(), c.expected ? json::parse(R"(["dom:ES"])") : json::array()) << body;
  }
}

TEST_F(ShellRoutesTest, PinRefusesWindowsThatCannotStayOnTop) {
  const std::string text = "only a chart, heatmap or main window can stay on top";
  // Four ways to fail: a kind that cannot be pinned, a missing symbol, a symbol that cleans to
  // nothing, and no kind at all.
  for (const json& body : {json{{"kind", "journal"}, {"on", true}}, json{{"kind", "market"}, {"on", true}},
                           json{{"kind", "dom"}, {"symbol", "--"}, {"on", true}}, json{{"on", true}}}) {
    Response r = post("/api/qzv/pin", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(detail_of(r), text) << body.dump();
  }
  EXPECT_EQ(detail_of(get("/api/qzv/pin?kind=ladder")), text);
  EXPECT_EQ(detail_of(get("/api/qzv/pin")), text);
  EXPECT_EQ(get("/api/qzv/pin?kind=main&symbol=x").body, R"({"ok":true,"on":false})");
  EXPECT_EQ(post("/api/qzv/pin", "").status, 422);
  // Still null: neither a refused request nor a read of the pin writes a list.
  EXPECT_TRUE(pinned().is_null());
  EXPECT_TRUE(pins_applied.empty());
}

TEST_F(ShellRoutesTest, PinListKeepsTheNewestThirtyTwo) {
  // A stored list that was damaged reads back cleaned.
  store.set_kv("qzv.pinned", json::parse(R"(["market:A0", 7, "market:A0"])"));
  // The damaged list reads back as the single key market:A0, so 32 new pins make 33 keys and the
  // oldest one, A0, falls out.
  for (int i = 1; i <= 32; ++i)
    post("/api/qzv/pin", json{{"kind", "market"}, {"symbol", "A" + std::to_string(i)}, {"on", true}});
  json list = pinned();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front(), "market:A1");  // the oldest was dropped
  EXPECT_EQ(list.back(), "market:A32");
}

TEST_F(ShellRoutesTest, HeartbeatOfAPinnedWindowAppliesThePinAgain) {
  store.set_kv("qzv.pinned", json::parse(R"(["dom:ES","main:"])"));
  beat("dom", "es");
  beat("dom", "es");
  beat("dom", "NQ");      // not pinned
  beat("dashboard", "");  // cannot be pinned
  beat("main", "");
  // The beat with es matches the stored dom:ES through the upper-case key, and the pin is applied
  // on each beat, not just the first.
  EXPECT_EQ(pins_applied, (std::vector<std::tuple<std::string, std::string, bool>>{
                              {"dom", "es", true}, {"dom", "es", true}, {"main", "", true}}));
}

TEST_F(ShellRoutesTest, SessionIsSavedFromHeartbeatsAndForgotten) {
  EXPECT_EQ(get("/api/qzv/session/windows").body, R"({"open":[],"saved":[],"savedAt":0})");

  beat("dashboard", "");
  Response r = post("/api/qzv/session/save", "", {});
  // The dashboard is the only open window and is left out of a saved session, so saving succeeds
  // with an empty list.
  EXPECT_EQ(r.body, R"({"ok":true,"saved":0,"windows":[]})");
  EXPECT_EQ(store.get_kv("qzv.session"), (json{{"at", T0}, {"windows", json::array()}}));

  now += 10;
  beat("market", "NQ");
  now += 10;
  // The body is never read: a caller cannot record windows that do not exist.
  r = post("/api/qzv/session/save", json{{"windows", json::array({json{{"kind", "dom"}, {"symbol", "X"}}})}});
  json row = {{"kind", "market"}, {"symbol", "NQ"}, {"opened", T0 + 10}, {"ts", T0 + 10}};
  EXPECT_EQ(body_of(r), (json{{"ok", true}, {"saved", 1}, {"windows", json::array({row})}}));
  // The saved row is a copy of the open one, and savedAt is the time of the save (T0 + 20), not
  // that of the beat (T0 + 10).
  EXPECT_EQ(body_of(get("/api/qzv/session/windows")),
            (json{{"open", json::array({row})}, {"saved", json::array({row})}, {"savedAt", T0 + 20}}));

  now += 10;
  EXPECT_EQ(post("/api/qzv/session/forget", "", {}).body, R"({"ok":true})");
  // Forgetting overwrites the session with an empty list and a new time; the key itself stays in
  // the store.
  EXPECT_EQ(store.get_kv("qzv.session"), (json{{"at", T0 + 30}, {"windows", json::array()}}));

  // A stored value of another shape reads as no saved session.
  store.set_kv("qzv.session", json::parse(R"({"windows": {"a": 1}})"));
  // The windows value is an object rather than an array and there is no time, so both fall back to
  // their empty answers.
  EXPECT_EQ(body_of(get("/api/qzv/session/windows"))["saved"], json::array());
  EXPECT_EQ(body_of(get("/api/qzv/session/windows"))["savedAt"], 0);
  store.set_kv("qzv.session", json::array());
  EXPECT_EQ(body_of(get("/api/qzv/session/windows"))["saved"], json::array());
}

TEST_F(ShellRoutesTest, ShellEventsSetAndClearTheClosingFlag) {
  EXPECT_EQ(post("/api/qzv/shell-event", json{{"kind", "close-requested"}}).body, R"({"ok":true,"closing":true})");
  EXPECT_TRUE(state->closing());
  EXPECT_EQ(post("/api/qzv/shell-event", json{{"kind", "close-cancelled"}}).body, R"({"ok":true,"closing":false})");
  // The unknown kind is quoted in the message, in single quotes unless the text itself contains
  // one, in which case double quotes are used. A missing or null kind reads as empty text.
  struct Case {
    json body;
    const char* detail;
  } cases[] = {{json{{"kind", "close"}}, "unknown shell event 'close'"},
               {json::object(), "unknown shell event ''"},
               {json{{"kind", nullptr}}, "unknown shell event ''"},
               {json{{"kind", "it's"}}, "unknown shell event \"it's\""}};
  for (const Case& c : cases) {
    Response r = post("/api/qzv/shell-event", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), c.detail);
  }
  EXPECT_EQ(post("/api/qzv/shell-event", "").status, 422);
  EXPECT_FALSE(state->closing());
}

TEST_F(ShellRoutesTest, RoutesAreRegisteredInTableOrder) {
  std::vector<std::string> got;
  // The whole list is compared, so an added, renamed or moved route fails here until the expected
  // table is changed too.
  for (const http::Route& r : router->routes()) got.push_back(r.method + " " + r.pattern);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "POST /api/qzv/open", "POST /api/qzv/window-here", "GET /api/qzv/pin", "POST /api/qzv/pin",
                     "GET /api/qzv/session/windows", "POST /api/qzv/session/save", "POST /api/qzv/session/forget",
                     "POST /api/qzv/shell-event", "POST /api/qzv/window-size", "GET /api/qzv/window-requests"}));
}

TEST_F(ShellRoutesTest, MissingDependenciesAreRefused) {
  http::Router r;
  ShellDeps deps;
  deps.state = state;
  deps.store = &store;
  // The dependencies are passed by copy, so the same object can be completed and then broken in
  // another way below. The clock, account and pin callbacks stay empty because they are optional.
  EXPECT_THROW(register_shell_routes(r, deps), std::invalid_argument);  // no own-page check
  deps.own_page = [](const Request&) {};
  deps.store = nullptr;
  EXPECT_THROW(register_shell_routes(r, deps), std::invalid_argument);
}

// The real pinning service behind the route: with OSTREL_TEST set nothing is
// switched; without it a fake shell window is found and switched.
class ShellPinServiceTest : public ShellRoutesTest {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed.
    if (auto v = std::getenv(winpin::TEST_ENV)) saved_env_ = std::string(v);
    // Replaces the routes from the base constructor, whose recorder would otherwise take the
    // calls.
    register_with({});  // the default: winpin::apply_async
  }
  // The window manager and the environment belong to the whole process, so both are put back; a
  // variable that was not set before is removed instead of being left empty.
  void TearDown() override {
    windows::set_manager(nullptr);
    if (saved_env_)
      ::setenv(winpin::TEST_ENV, saved_env_->c_str(), 1);
    else
      ::unsetenv(winpin::TEST_ENV);
  }
  std::optional<std::string> saved_env_;
};

TEST_F(ShellPinServiceTest, TestModeReportsNoWindowsAndStillStoresThePin) {
  ::setenv(winpin::TEST_ENV, "1", 1);
  // The fake window matches the pin, so the zero counts below come from the test variable and not
  // from a lack of windows.
  auto fake = std::make_shared<windows::FakeWindows>(
      std::vector<windows::FakeWindow>{{1, "QZV Heatmap - ES", "C:\\M\\qzv-shell.exe"}});
  windows::set_manager(fake);
  Response r = post("/api/qzv/pin", json{{"kind", "dom"}, {"symbol", "ES"}, {"on", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"on":true,"windows":0,"changed":0})");
  EXPECT_EQ(pinned(), json::parse(R"(["dom:ES"])"));
  EXPECT_FALSE(fake->window(1)->topmost);
}

TEST_F(ShellPinServiceTest, ShellWindowIsSwitchedAndHeartbeatsFindItOnTop) {
  ::unsetenv(winpin::TEST_ENV);
  // Both windows carry the same title and differ only in their program, so the single hit shows
  // that the title alone is not enough.
  auto fake = std::make_shared<windows::FakeWindows>(std::vector<windows::FakeWindow>{
      {1, "QZV Heatmap - ES", "C:\\M\\qzv-shell.exe"}, {2, "QZV Heatmap - ES", "C:\\X\\other.exe"}});
  windows::set_manager(fake);
  EXPECT_EQ(post("/api/qzv/pin", json{{"kind", "dom"}, {"symbol", "es"}, {"on", true}}).body,
            R"({"ok":true,"on":true,"windows":1,"changed":1})");
  EXPECT_TRUE(fake->window(1)->topmost);
  EXPECT_FALSE(fake->window(2)->topmost);
  // The heartbeat asks again; the window already stays on top and is not switched.
  EXPECT_EQ(beat("dom", "ES").status, 200);
  // The one switch is from the pin request; the heartbeat added none.
  EXPECT_EQ(fake->switches().size(), 1u);
  // On this system without a window manager nothing would be found at all.
  windows::set_manager(nullptr);
#ifndef _WIN32
  EXPECT_EQ(post("/api/qzv/pin", json{{"kind", "dom"}, {"symbol", "ES"}, {"on", false}}).body,
            R"({"ok":true,"on":false,"windows":0,"changed":0})");
#endif
}

}  // namespace
}  // namespace qzv::app
