/*
 * Sends in-memory requests through the registered trade routes and checks the JSON answers
 * together with what they leave behind in the engine, the store and the bridge. A test first puts
 * a print and a quote into the hub; the request then passes the own-page check, and its handler
 * feeds the paper engine or asks the order router. One fixture runs the real parts with no bridge
 * connected, the other adds a scripted bridge that records commands and returns receipts. Hub,
 * engine, router and routes read one fixed clock, so quote ages are exact. Orders, positions and
 * the selected route carry over within a test, so the order of its calls matters.
 */
#include "app/routes/routes_trade.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "http/guard.hpp"
#include "market/hub_primitives.hpp"
#include "testing/temp_dir.hpp"
#include "trading/broker_bridge_fixture.hpp"

namespace qzv::routes_trade {
namespace {

using http::make_request;
using http::Response;

// The fixed "now" in epoch ms. Stamps are written as offsets from it: WALL - 6000 is a quote
// exactly 6.0 s old.
constexpr int64_t WALL = 1768519200000;

// The order of the members matters. The callbacks and references handed to the hub, engine and
// router point at members declared above them, so those are built first and destroyed last.
struct TradeRoutes : ::testing::Test {
  config::Settings settings;
  // Read through a callback by the hub, engine, router and routes alike, so a test that changes it
  // moves time for all four at once.
  int64_t wall = WALL;
  // The lambda is called on the spot, because the clock has to be in place before the hub creates
  // its first contract state.
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  // Declared before the store, so the directory outlives the database file opened in it.
  testing::TempDir dir{"qzv-trade-routes"};
  store::Store store{dir / "ostrel.sqlite"};
  boost::asio::thread_pool pool{2};
  trading::Engine engine{settings, &store, [this] { return wall; }};
  // The router fetches the store and the paper accounts through callbacks. Its token callback
  // gives the same value every time, and with that value the router reports NinjaTrader as not
  // connected.
  broker::Router broker{settings,
                       [this] { return &store; },
                       {},
                       {},
                       [this] { return engine.paper_accounts(); },
                       [] { return broker::Token(3); },
                       [this] { return wall; }};
  http::Router router;
  // The arguments of each reload call, in call order. The stub records them and loads no history.
  std::vector<std::pair<std::string, std::optional<json>>> reloads;
  hub::StatePtr nq;

  // Leaves `settings` and `protector` null, so the BID/ASK age limit is the built-in 5000 ms and
  // there are no bracket groups.
  TradeRoutes() {
    TradeRouteDeps d;
    d.hub = &hub;
    d.engine = &engine;
    d.router = &broker;
    d.store = &store;
    d.pool = &pool;
    d.own_page = guard::own_page_checker("127.0.0.1");
    d.clock = [this] { return wall; };
    // Both parameters are taken by value, so they live in the coroutine frame. The captured `this`
    // lives in the closure, which must outlast the task.
    d.history_reload = [this](std::string symbol, std::optional<json> days) -> http::Task<json> {
      reloads.emplace_back(symbol, days);
      co_return json{{"ok", true}, {"symbol", symbol}};
    };
    register_trade_routes(router, d);
    // Creates the contract state up front. It is what a plain "NQ" in a request resolves to.
    nq = hub.ensure_symbol("NQ 09-26");
  }
  // Waits for fill reads still on the pool while the store they use is alive.
  ~TradeRoutes() override { pool.join(); }

  // Sets the print and the quote together because different code reads them: paper fills come from
  // prints, the fresh book and BID/ASK pricing from the quote. The print's arrival time is the
  // fixture clock, so a stamp in the past also counts as feed lag.
  void trade(int64_t ts, double px, double bid, double ask) {
    nq->add_trade(ts, px, 1, market::BUY);
    nq->quote().bid = bid;
    nq->quote().ask = ask;
    nq->quote().last = px;
    nq->quote().ts = ts;
  }
  // The Host header is what makes the request one of the desk's own page; an Origin with another
  // port, such as 9999 against 7020, is refused.
  Response get(const std::string& target, std::vector<http::Headers::Field> headers = {}) {
    headers.emplace_back("Host", "127.0.0.1:7020");
    return router.call(make_request("GET", target, "", std::move(headers)));
  }
  // Sends JSON unless told otherwise. Passing {} for the headers leaves out the content type, as
  // the tests do for requests with an empty body.
  Response post(const std::string& target, const std::string& body,
                std::vector<http::Headers::Field> headers = {{"Content-Type", "application/json"}}) {
    headers.emplace_back("Host", "127.0.0.1:7020");
    return router.call(make_request("POST", target, body, std::move(headers)));
  }
  static json body(const Response& r) { return json_out::parse(r.body); }
};

// The proof of the order is in rows that are wrong twice: a foreign origin with a text/plain body
// gets 403, while the same kind of body from the own page gets 422. Were the body read first, both
// would answer 422.
TEST_F(TradeRoutes, TheOwnPageCheckComesBeforeTheBody) {
  // An empty `detail` means that the status alone is compared.
  struct Case {
    std::string method, target, body;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string detail;
  };
  // Panic and disarm accept a request with no body and no content type, so a stop needs no
  // parameters. Cancel and route refuse an empty JSON body, and an array is refused where an
  // object is needed. The media type is matched without regard to case, and a charset after it is
  // allowed. "same-site" is refused like "cross-site", since another port on the same host counts
  // as same-site.
  const std::vector<Case> cases = {
      {"POST", "/api/trade/order", "{}", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403,
       "cross-origin request refused"},
      {"POST", "/api/trade/order", "flatten=1", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       403, "cross-origin request refused"},
      {"GET", "/api/trade/state", "", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {"GET", "/api/trade/fills", "", {{"Sec-Fetch-Site", "same-site"}}, 403, "cross-site request refused"},
      {"GET", "/api/trade/history", "", {{"Origin", "http://127.0.0.1:9999"}}, 403, "cross-origin request refused"},
      {"POST", "/api/history/reload", "", {{"Origin", "http://evil.example"}}, 403, "cross-origin request refused"},
      {"POST", "/api/trade/order", R"({"symbol":"NQ"})", {{"Content-Type", "text/plain"}}, 422, ""},
      {"POST", "/api/trade/cancel", "", {{"Content-Type", "application/json"}}, 422, ""},
      {"POST", "/api/trade/panic", "flatten=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, 422, ""},
      {"POST", "/api/trade/panic", "[]", {{"Content-Type", "application/json"}}, 422, ""},
      {"POST", "/api/trade/panic", "", {}, 200, ""},
      {"GET", "/api/trade/accounts", "", {{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {"POST", "/api/trade/route", R"({"route":"nt"})", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       403, "cross-origin request refused"},
      {"POST", "/api/trade/route", "", {{"Content-Type", "application/json"}}, 422, ""},
      {"POST", "/api/trade/arm", "[]", {{"Content-Type", "application/json"}}, 422, ""},
      {"POST", "/api/trade/disarm", "", {{"Origin", "http://evil.example"}}, 403, "cross-origin request refused"},
      {"POST", "/api/trade/disarm", "", {}, 200, ""},
      {"POST", "/api/trade/panic", "{}", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200, ""},
      {"POST", "/api/trade/protect-order", R"({"kind":"stop"})",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403, "cross-origin request refused"},
      {"POST", "/api/trade/protect-order", "[]", {{"Content-Type", "application/json"}}, 422, ""},
      {"POST", "/api/trade/modify", "id=1", {{"Content-Type", "text/plain"}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Host", "127.0.0.1:7020");
    Response r = router.call(make_request(c.method, c.target, c.body, headers));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (!c.detail.empty()) EXPECT_EQ(body(r).value("detail", ""), c.detail) << c.target;
  }
  // Holds for the whole table, the accepted panics included.
  EXPECT_FALSE(engine.touched());
}

TEST_F(TradeRoutes, OrdersGoToThePaperBookOnTheNewestPrints) {
  // Goes to the hub alone; the engine has not seen this print yet. The order route has to feed it
  // first, which is why the fill below carries the print's stamp, WALL - 1000, and not the clock.
  trade(WALL - 1000, 21850.25, 21850.0, 21850.25);
  json r = body(post("/api/trade/order", R"({"symbol":"NQ","side":"buy","qty":1,"trailTicks":null,"trail_ticks":4})"));
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["order"]["symbol"], "NQ 09-26");
  EXPECT_EQ(r["order"]["trailTicks"], 4);  // camelCase null: the snake_case value
  EXPECT_EQ(r["fills"][0]["ts"], WALL - 1000);
  EXPECT_EQ(r["route"], "sim");
  EXPECT_EQ(r["live"], false);
  // A name the hub does not know reaches the engine as it was sent.
  json u = body(post("/api/trade/order", R"({"symbol":" ZZZ 1 ","side":"buy","qty":1})"));
  // Compares the whole object, so an extra key fails the test too. The blanks around the name are
  // trimmed before the engine sees it.
  EXPECT_EQ(u, json::parse(R"({"ok":false,"error":"Unknown symbol 'ZZZ 1'.","route":"sim","live":false})"));
  // The state feeds the engine first: a print that reaches the trailing stop fills it.
  trade(WALL - 500, 21849.0, 21848.75, 21849.0);
  json st = body(get("/api/trade/state?symbol=NQ%2009-26"));
  EXPECT_TRUE(st["position"].is_null()) << st.dump();
  EXPECT_EQ(st["route"], "sim");
  json bad = body(get("/api/trade/state?account=Nobody"));
  EXPECT_EQ(bad["error"], "Unknown account 'Nobody'.");
}

TEST_F(TradeRoutes, PanicAndReload) {
  trade(WALL - 1000, 21850.25, 21850.0, 21850.25);
  // A buy limit at 21800 rests far below the market at 21850.25, which gives the panic exactly one
  // order to cancel.
  post("/api/trade/order", R"({"symbol":"NQ","side":"buy","type":"limit","price":21800,"qty":1})");
  json p = body(post("/api/trade/panic", "", {}));
  ASSERT_TRUE(p["routing"].is_object());
  EXPECT_EQ(p["routing"]["route"], "sim");
  // The routing block is checked above and taken out, so that the rest of the record can be
  // compared exactly.
  p.erase("routing");
  EXPECT_EQ(p, json::parse(R"({"ok":true,"cancelled":1,"flattened":false,"disarmed":false,"error":""})"));
  // `flatten` may come as the number 1; the request is not refused for it.
  json named = body(post("/api/trade/panic", R"({"account":"SIM 1","flatten":1})"));
  EXPECT_EQ(named["ok"], true);
  EXPECT_EQ(named["disarmed"], false);
  EXPECT_TRUE(named.contains("routing"));
  EXPECT_EQ(body(post("/api/trade/panic", R"({"account":"Nobody"})"))["error"], "Unknown account 'Nobody'.");
  // The reload callback gets the symbol untrimmed, blanks included, unlike the order route. With
  // an empty body the day count is absent, not a JSON null.
  post("/api/history/reload", R"({"symbol":" NQ ","days":2})");
  post("/api/history/reload", "", {});
  ASSERT_EQ(reloads.size(), 2u);
  EXPECT_EQ(reloads[0].first, " NQ ");
  EXPECT_EQ(reloads[0].second, json(2));
  EXPECT_FALSE(reloads[1].second.has_value());
}

// Writes the rows straight into the store, so the history is read without the engine having
// traded. A buy and a sell of 1 one second apart pair into a single round.
TEST_F(TradeRoutes, HistoryFindsBothNamesOfAPaperAccount) {
  store::Fill bare;
  bare.ts = WALL - 5000;
  bare.account = "SIM 1";
  bare.symbol = "NQ 09-26";
  bare.side = "buy";
  bare.qty = 1;
  bare.price = 21840.0;
  store.log_fill(bare);
  bare.side = "sell";
  bare.price = 21841.0;
  bare.ts = WALL - 4000;
  store.log_fill(bare);
  // A copy of the sell under a replay account. It must stay out of the history of "SIM 1" and be
  // the one row found by kind=replay.
  store::Fill other = bare;
  other.account = "Playback101";
  store.log_fill(other);
  json h = body(get("/api/trade/history?account=SIM%201"));
  ASSERT_EQ(h["fills"].size(), 2u) << h.dump();
  EXPECT_EQ(h["fills"][0]["route"], "sim");
  EXPECT_EQ(h["rounds"].size(), 1u);
  EXPECT_TRUE(h["rounds"][0]["maxProfit"].is_null());  // no prints held for that time
  json replay = body(get("/api/trade/history?kind=replay"));
  ASSERT_EQ(replay["fills"].size(), 1u);
  EXPECT_EQ(replay["fills"][0]["account"], "Playback101");
  EXPECT_EQ(replay["fills"][0]["live"], false);
  // Three rows match, so a count of 2 shows the limit at work. The short "NQ" finds rows stored as
  // "NQ 09-26", and a limit that is no number is refused rather than replaced by a default.
  json f = body(get("/api/trade/fills?symbol=NQ&limit=2"));
  EXPECT_EQ(f["count"], 2);
  EXPECT_EQ(get("/api/trade/fills?limit=x").status, 422);
}

TEST_F(TradeRoutes, SharedFunctions) {
  EXPECT_TRUE(same_contract("nq  09-26 ", "NQ 09-26"));
  EXPECT_FALSE(same_contract("NQ", "NQ 09-26"));
  // Two empty names are not the same contract, so a missing name cannot match another missing
  // name.
  EXPECT_FALSE(same_contract("", ""));
  // Zero is a value and wins over the snake_case 5; a missing or null camelCase value falls
  // through.
  EXPECT_EQ(body_ticks(json{{"trailTicks", 0}, {"trail_ticks", 5}}, "trailTicks", "trail_ticks"), 0);
  EXPECT_TRUE(body_ticks(json::object(), "trailTicks", "trail_ticks").is_null());
  // The route already in the answer stays, and just the missing `live` is filled in, from the
  // argument that is false by default.
  EXPECT_EQ(with_route(json{{"ok", true}, {"route", "nt"}}, "sim"), json::parse(R"({"ok":true,"route":"nt","live":false})"));

  // Only "NQ 12-26" has prints: the book of "NQ 09-26" is not taken from it.
  auto dec = hub.ensure_symbol("NQ 12-26");
  dec->add_trade(WALL - 100, 21900.0, 1, market::BUY);
  dec->quote().bid = 21899.75;
  dec->quote().ask = 21900.0;
  dec->quote().ts = WALL - 100;
  EXPECT_FALSE(fresh_book(hub, "NQ 09-26", WALL).has_value());
  auto book = fresh_book(hub, "NQ 12-26", WALL);
  ASSERT_TRUE(book.has_value());
  // The quote's stamp plus the measured feed lag (the print arrived 100 ms after its stamp).
  EXPECT_EQ((*book)["ts"], WALL);
  // The corrected stamp is WALL, so the age here is 15001 ms, one past the limit of 15000.
  EXPECT_FALSE(fresh_book(hub, "NQ 12-26", WALL + 15'001).has_value());

  // A short at 100.00 with prints from 99.50 to 100.75, point value 20.
  int64_t at = WALL;
  // `at` moves on before each print, so the four lie at WALL + 1000 to WALL + 4000, inside the
  // round asked for below.
  for (double px : {100.0, 99.5, 100.75, 100.25}) nq->add_trade(at += 1000, px, 1, market::BUY);
  auto [best, worst] = round_excursions(hub, "NQ 09-26", "short", 1, WALL, WALL + 20'000, 100.0);
  // A short gains as the price falls: (100.00 - 99.50) * 20 = 10 at best and (100.00 - 100.75) *
  // 20 = -15 at worst.
  EXPECT_EQ(best, 10.0);
  EXPECT_EQ(worst, -15.0);
  // A time span with no prints gives nulls, not zeros, so "unknown" stays apart from "did not
  // move".
  auto [n1, n2] = round_excursions(hub, "NQ 09-26", "short", 1, WALL - 90'000, WALL - 80'000, 100.0);
  EXPECT_TRUE(n1.is_null());
  EXPECT_TRUE(n2.is_null());

  // Looked up by the key form, with blanks around it, the paper account still yields both of its
  // names.
  auto keys = journal_keys(engine, " SIM/SIM 1 ");
  EXPECT_EQ(keys.names, (std::set<std::string>{"SIM 1", "SIM/SIM 1"}));
  EXPECT_EQ(account_kind("Playback 2", paper_account_keys(engine), broker), "replay");
  EXPECT_EQ(account_kind("SIM 1", paper_account_keys(engine), broker), "paper");
  // A name that fits no other kind counts as live, even though the router has no report of it.
  EXPECT_EQ(account_kind("Apex-1", paper_account_keys(engine), broker), "live");
}

TEST_F(TradeRoutes, RouteSelectionAnswersTheRoutingBlock) {
  // The route name is trimmed and lower-cased. The empty broker is kept as it is in the answer and
  // logged as "broker=-".
  json b = body(post("/api/trade/route", R"({"route":" NT ","broker":"","account":"Sim101"})"));
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["route"], "nt");
  EXPECT_EQ(b["selected"], json::parse(R"({"broker":"","account":"Sim101"})"));
  EXPECT_TRUE(b["armed"].is_null());
  // Comparing the text fixes the order of the keys as well as the values; armMinutes is armSeconds
  // / 60, here 1800 / 60 = 30.
  EXPECT_EQ(json_out::compact(b["limits"]),
            R"({"maxQty":5,"maxPosition":10,"maxOrdersPerMin":20,"armSeconds":1800,"armMinutes":30,"receiptTimeoutMs":3000})");
  EXPECT_EQ(b["reason"], "NinjaTrader is not connected.");
  EXPECT_EQ(b["bridge"], false);
  EXPECT_EQ(b["configErrors"], json::array());
  // Collects the keys in the order they are sent: the routing block first, the route's own `ok`
  // last.
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "route", "selected", "armed", "accounts", "limits", "reason",
                                            "bridge", "bridgeVersion", "bridgeVersions", "accountsTs", "orders",
                                            "storeErrors", "configErrors", "capabilities", "ok"}));
  auto rows = store.recent_routes(10, "", "route");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ok"], 1);
  EXPECT_EQ(rows[0]["route"], "nt");
  EXPECT_EQ(rows[0]["account"], "Sim101");
  // Marked live although the account is called Sim101: with no bridge to report it, the name does
  // not make it a simulation account.
  EXPECT_EQ(rows[0]["live"], 1);
  EXPECT_EQ(rows[0]["detail"], "broker=-");

  // A refused selection changes nothing: route "nt" stays in force and no second row is logged.
  json bad = body(post("/api/trade/route", R"({"route":"paper"})"));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "route has to be 'sim' or 'nt'.");
  EXPECT_EQ(bad["route"], "nt");
  EXPECT_EQ(store.recent_routes(10, "", "route").size(), 1u);

  // The state on route "nt" is the router's.
  json st = body(get("/api/trade/state?symbol=NQ"));
  EXPECT_EQ(st["simOnly"], false);
  EXPECT_EQ(st["route"], "nt");
  EXPECT_EQ(json_out::compact(st["config"]),
            R"({"startBalance":0.0,"commission":0.0,"maxQty":5,"orderTypes":["market","limit","stop","stoplimit"],"sides":["buy","sell"],"sessionOpen":"17:00"})");
  EXPECT_EQ(st["capabilities"]["account"], "Sim101");
  EXPECT_TRUE(st["routing"].is_object());
  // An order on route "nt" is decided by the router: no bridge, no order.
  json o = body(post("/api/trade/order", R"({"symbol":"NQ","side":"buy","qty":1})"));
  EXPECT_EQ(o["ok"], false);
  EXPECT_EQ(o["reason"], "bridge");
  EXPECT_EQ(o["route"], "nt");
  // The refused order did not fall back to the paper engine.
  EXPECT_FALSE(engine.touched());
  // BID and ASK become a limit at the quoted level, never on a stale or missing quote.
  json none = body(post("/api/trade/order", R"({"symbol":"ES 09-26","side":"buy","type":"bid","qty":1})"));
  EXPECT_EQ(none, json::parse(R"({"ok":false,"reason":"input","error":"no bid quoted for ES 09-26 - a BID order needs the current level","route":"nt","account":""})"));
  // 6000 ms against the built-in limit of 5000. The age runs from the quote's own stamp, as the
  // 6.0s in the message shows.
  trade(WALL - 6000, 21850.25, 21850.0, 21850.25);
  json stale = body(post("/api/trade/order", R"({"symbol":"NQ","side":"sell","type":"ask","qty":1})"));
  EXPECT_EQ(stale["error"], "the ask for NQ 09-26 is 6.0s old - too stale to place a ASK order on it");
  trade(WALL - 100, 21850.25, 21850.0, 21850.25);
  json fresh = body(post("/api/trade/order", R"({"symbol":"NQ","side":"sell","type":"ask","qty":1})"));
  EXPECT_EQ(fresh["reason"], "bridge") << "priced, then refused by the gate: no bridge is connected";
  // The answer does not show the price that was used, so the test reads it from the logged reject:
  // the ASK order became a limit at the quoted ask, 21850.25.
  auto rejects = store.recent_routes(1, "", "reject");
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0]["otype"], "limit");
  EXPECT_EQ(rejects[0]["limit_price"], 21850.25);

  // Arming needs a bridge account; disarm answers the block too.
  json a = body(post("/api/trade/arm", R"({"account":"Sim101","confirm":"Sim101"})"));
  EXPECT_EQ(a["reason"], "account");
  EXPECT_EQ(a["error"], "Account 'Sim101' is not available in NinjaTrader.");
  EXPECT_TRUE(a["routing"].is_object());
  // Disarming succeeds with nothing armed, so it can be sent at any time.
  json d = body(post("/api/trade/disarm", "", {}));
  EXPECT_EQ(d["ok"], true);
  EXPECT_TRUE(d["armed"].is_null());
  EXPECT_EQ(d["routing"]["route"], "nt");

  body(post("/api/trade/route", R"({"route":"sim"})"));
  EXPECT_EQ(body(get("/api/trade/state?symbol=NQ"))["route"], "sim");
}

TEST_F(TradeRoutes, AccountsWithoutABridgeListThePaperRowAlone) {
  json b = body(get("/api/trade/accounts"));
  ASSERT_EQ(b["accounts"].size(), 1u);
  // As text, this fixes the key order and the number form too: a 0 in place of 0.0 would fail.
  EXPECT_EQ(json_out::compact(b["accounts"][0]),
            R"({"name":"SIM 1","provider":"SIM","broker":"SIM","sim":true,"live":false,"paper":true,"connected":true,"currency":"","cash":0.0,"realized":0.0,"unrealized":0.0,"buyingPower":0.0,"route":"sim","bridge":"","platform":"","features":[],"tifs":[],"otypes":[]})");
  EXPECT_FALSE(b.contains("ok"));
}

// The default is 5 as well, so maxQty alone could not tell "5x" read as 5 from "5x" refused. The
// entry in configErrors makes the difference.
TEST(TradeRouterSettings, ABadLimitInConfigShowsInTheBlockAndTheDefaultStays) {
  testing::TempDir dir{"qzv-trade-config"};
  testing::write_file(dir / "config.json", R"({"max_order_qty": "5x"})");
  config::Settings s = config::load_settings(dir / "config.json", false, std::nullopt);
  broker::Router r{s};
  json b = r.block();
  ASSERT_EQ(b["configErrors"].size(), 1u);
  EXPECT_NE(b["configErrors"][0].get<std::string>().find("max_order_qty"), std::string::npos);
  EXPECT_EQ(b["limits"]["maxQty"], 5);
}

TEST_F(TradeRoutes, ModifyAndProtectOrderPickTheirBook) {
  // An id that no book knows is answered by the route in force, here the paper engine.
  json m = body(post("/api/trade/modify", R"({"id":"nope","price":21850})"));
  EXPECT_EQ(m["ok"], false);
  EXPECT_EQ(m["route"], "sim");
  EXPECT_EQ(m["error"], "Order nope not found.");

  trade(WALL - 1000, 21850.25, 21850.0, 21850.25);
  // The error is about the missing position, which shows that " Stop " was trimmed and lower-cased
  // into a valid kind.
  json p = body(post("/api/trade/protect-order", R"({"symbol":"NQ","kind":" Stop ","price":21840})"));
  EXPECT_EQ(p["error"], "No open position in NQ 09-26 to protect.");
  EXPECT_EQ(p["route"], "sim");
  EXPECT_EQ(p["placed"], 0);
  EXPECT_EQ(p["pending"], 0);

  // A paper stop dragged through the market exits through the engine.
  ASSERT_EQ(body(post("/api/trade/order", R"({"symbol":"NQ","side":"buy","qty":1})"))["ok"], true);
  p = body(post("/api/trade/protect-order", R"({"symbol":"NQ","kind":"stop","price":21840})"));
  ASSERT_EQ(p["ok"], true) << p.dump();
  const std::string id = p["order"]["id"];
  // The long's stop moves from 21840 to 21850.5, above the last price of 21850.25. A sell stop
  // there would trigger at once, so the route closes the position at the market instead of moving
  // the order.
  m = body(post("/api/trade/modify", json{{"id", id}, {"stopPrice", 21850.5}}.dump()));
  EXPECT_EQ(m["exited"], true) << m.dump();
  EXPECT_EQ(m["via"], "flatten");
  EXPECT_EQ(m["message"], "Exited 1 @ market - line dragged through the price");
}

// ---- the routes against the real router and a scripted bridge --------------------------------------

struct BridgeRoutes : broker::bridge_test::ActingBridge {
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return clock; };
                 return env;
               }()};
  trading::Engine engine{settings, store.get(), [this] { return clock; }};
  boost::asio::thread_pool pool{1};
  http::Router routes;
  hub::StatePtr nq = hub.ensure_symbol(broker::bridge_test::NQ);

  BridgeRoutes() {
    TradeRouteDeps d;
    d.hub = &hub;
    d.engine = &engine;
    d.router = r.get();
    d.store = store.get();
    d.pool = &pool;
    d.own_page = guard::own_page_checker("127.0.0.1");
    d.clock = [this] { return clock; };
    d.settings = &settings;
    d.history_reload = [](std::string symbol, std::optional<json>) -> http::Task<json> {
      co_return json{{"ok", false}, {"symbol", symbol}};
    };
    register_trade_routes(routes, d);
    // Answers each of the three exit commands with a good receipt counting one. A test scripts a
    // refusal by replacing the handler.
    for (const char* cmd : {"cancelall", "flatten", "cancel"})
      on[cmd] = [this](const json& c) { receipt(c, true, {{"count", 1}}); };
    nq->add_trade(clock - 100, 21850.25, 1, market::BUY);
    nq->quote().bid = 21850.0;
    nq->quote().ask = 21850.25;
    nq->quote().last = 21850.25;
    nq->quote().ts = clock - 100;
  }
  ~BridgeRoutes() override { pool.join(); }
  // Runs the handler's task through the fixture, so that the scripted receipts can arrive while
  // the route waits for them. The request lives until that run returns.
  json post(const std::string& target, const std::string& body) {
    http::Request req = make_request("POST", target, body,
                                     {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}});
    return json_out::parse(run(routes.handle(req)).body);
  }
  // Submits to the engine directly, so the selected route does not matter. trade_symbol is called
  // for its side effect: it feeds the engine the prints that the market order fills on.
  json paper_long() {
    trading::SubmitArgs a;
    a.symbol = broker::bridge_test::NQ;
    a.side = "buy";
    a.qty = 1;
    trade_symbol(hub, engine, a.symbol, clock);
    return engine.submit(a);
  }
  // The commands sent so far as "cmd account", in sending order.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const json& c : sent) out.push_back(c.value("cmd", "") + " " + c.value("account", ""));
    return out;
  }
};

// Getting out is always allowed: wherever the router holds risk on a bridge
// account, the stop, the cancel and the Close reach the bridge whatever route is
// in force, and the paper book still gets its part.
TEST_F(BridgeRoutes, ExitsReachTheBridgeWhereverItHoldsRisk) {
  // `commands` is compared with its order, not as a set.
  struct Case {
    const char* name;
    std::function<json()> act;
    std::vector<std::string> commands;
  };
  // Where both are sent, cancelall comes before flatten: a working order that filled after the
  // flatten would open a position again. Naming the paper account does not spare the bridge
  // account, and Close sends a flatten without a cancelall.
  const std::vector<Case> cases = {
      {"PANIC without a name", [&] { return post("/api/trade/panic", "{}"); }, {"cancelall Sim101"}},
      {"PANIC without a name, flatten", [&] { return post("/api/trade/panic", R"({"flatten":true})"); },
       {"cancelall Sim101", "flatten Sim101"}},
      {"the phone's PANIC", [&] { return run(panic_everything(engine, *r, true, clock)); },
       {"cancelall Sim101", "flatten Sim101"}},
      {"PANIC naming the paper account",
       [&] { return post("/api/trade/panic", R"({"account":"SIM 1","flatten":true})"); },
       {"cancelall Sim101", "flatten Sim101"}},
      {"cancel without an id", [&] { return post("/api/trade/cancel", R"({"account":"Sim101","symbol":"NQ"})"); },
       {"cancelall Sim101"}},
      {"Close", [&] { return post("/api/trade/flatten", R"({"account":"Sim101","symbol":"NQ"})"); },
       {"flatten Sim101"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each starts with an empty order list and command log.
    // Clearing the orders also lets every case use the id w1 again.
    r->orders().clear();
    sent.clear();
    // Route "sim" with no account selected, so a command that reaches the bridge is owed to the
    // risk held there and not to the selection.
    r->select("sim", "", "", clock);
    // A working order is enough for the router to own the account; no position is needed.
    place({.id = "w1", .otype = "limit", .side = "buy", .limit = 21840.0});
    ASSERT_TRUE(r->owns_account("Sim101"));
    ASSERT_EQ(paper_long()["ok"], true);
    const json a = c.act();
    EXPECT_EQ(commands(), c.commands) << a.dump();
    // The case's name decides which checks run, so renaming a case can change what it proves.
    if (std::string(c.name).starts_with("PANIC") || std::string(c.name).ends_with("PANIC")) {
      EXPECT_EQ(a["ok"], true) << a.dump();
      // Two expected commands mean that a flatten was asked for, so the paper long must be gone as
      // well.
      if (c.commands.size() == 2) {
        EXPECT_EQ(engine.accounts()[0].position(broker::bridge_test::NQ), nullptr) << "the paper part ran too";
      } else {
        EXPECT_EQ(a["flattened"], false) << a.dump();
      }
    } else {
      EXPECT_EQ(a["route"], "nt") << a.dump();
    }
    if (std::string(c.name) == "PANIC naming the paper account") EXPECT_TRUE(a["bridge"].is_object()) << a.dump();
    // Cancel, Close and a panic without flatten leave the paper long open. It is closed here so
    // that the next case starts flat.
    if (auto* left = engine.accounts()[0].position(broker::bridge_test::NQ)) {
      (void)left;
      engine.panic("", true, clock);
    }
  }
}

// A bridge connected only for market data knows no account: the bridge part of
// the stop has nothing to do, which is no failure. A named or endangered bridge
// account keeps the router's answer.
TEST_F(BridgeRoutes, APaperPanicBesideADataOnlyBridge) {
  // The changed token makes sync_connection treat this as another connection. The two asserts make
  // sure that no account is known or at risk before the panics.
  token = {2, std::nullopt, std::nullopt};  // a new connection that sent no account list
  r->sync_connection(clock);
  ASSERT_TRUE(r->accounts().empty());
  ASSERT_TRUE(r->panic_accounts().empty());
  for (const char* body : {R"({"flatten":true})", R"({"account":"SIM 1","flatten":true})"}) {
    SCOPED_TRACE(body);
    // Opened anew in each pass, because the panic of the pass before closed it.
    ASSERT_EQ(paper_long()["ok"], true);
    const json a = post("/api/trade/panic", body);
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["flattened"], true) << a.dump();
    // `bridge` is a sentence here but an object when the bridge part ran, so a reader of the
    // answer has to handle both.
    EXPECT_EQ(a["bridge"], "no bridge account known - nothing was sent") << a.dump();
    EXPECT_EQ(a.value("error", std::string()), "") << a.dump();
    EXPECT_FALSE(a.contains("reason")) << a.dump();
    EXPECT_TRUE(sent.empty());
  }
  // Risk on a bridge account: its stop is sent and its refusal answered.
  on["cancelall"] = [this](const json& c) { receipt(c, false, {{"msg", "not now"}}); };
  // The working order puts Sim101 at risk although the connection listed no accounts. The panic
  // now has to send a cancelall, and its refusal makes the whole answer not ok.
  place({.id = "w2", .otype = "limit", .side = "buy", .limit = 21840.0});
  const json a = post("/api/trade/panic", "{}");
  EXPECT_EQ(a["ok"], false) << a.dump();
  EXPECT_EQ(a["error"], "Sim101: not now") << a.dump();
  EXPECT_EQ(commands(), (std::vector<std::string>{"cancelall Sim101"}));
}

TEST_F(BridgeRoutes, AnOrderPriceBeyondAnyContractIsRefusedAndTheStateStaysJson) {
  for (const char* route : {"sim", "nt"}) {
    SCOPED_TRACE(route);
    r->select(route, "", std::string(route) == "nt" ? "Sim101" : "", clock);
    // 1e308 is a finite double, but times a point value of 20 it overflows to infinity. The next
    // two are 2^63 and 2^64, one past the largest signed and unsigned 64-bit integers. 4.5e15
    // would fit an int64 and is refused all the same.
    for (const char* v : {"1e308", "9223372036854775808", "18446744073709551616", "4.5e15"}) {
      for (const char* field : {"price", "stopPrice"}) {
        // Picks the order type that needs the field under test, so the bad number cannot be
        // ignored as unused.
        const std::string type = std::string(field) == "price" ? "limit" : "stop";
        // Built as text so that the parser gets the number exactly as written; a json value would
        // format it anew.
        const std::string body = std::string(R"({"symbol":"NQ 09-26","side":"sell","qty":1,"type":")") + type +
                                 R"(",")" + field + "\":" + v + "}";
        const json a = post("/api/trade/order", body);
        EXPECT_EQ(a["ok"], false) << body << " " << a.dump();
        // The part of the refusal that the paper engine and the router have in common.
        EXPECT_NE(a.value("error", std::string()).find("must be a"), std::string::npos) << a.dump();
      }
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(engine.accounts()[0].working("").empty());
    // Reads the state after the refusals, as one infinite price kept in a book would spoil every
    // later answer. Infinity is not valid JSON, and the parse below catches other broken output
    // too.
    http::Request req = make_request("GET", "/api/trade/state?symbol=NQ%2009-26", "", {{"Host", "127.0.0.1:7020"}});
    const std::string state = run(routes.handle(req)).body;
    EXPECT_EQ(state.find("Infinity"), std::string::npos);
    EXPECT_NO_THROW((void)json_out::parse(state));
  }
}

}  // namespace
}  // namespace qzv::routes_trade
