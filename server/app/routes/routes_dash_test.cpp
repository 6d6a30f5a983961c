/*
 * Drives the dashboard routes in process: a fixture builds a hub, a store, the paper engine and a
 * bridge router around one settable clock, registers the routes on an http router and calls them
 * with hand-made requests. A fake bridge stands behind the dependency callbacks; switches in the
 * fixture decide whether it is connected, takes a command and answers, and its answer comes back
 * through the router's accounts feed. Fills go straight into the store's journal, from which the
 * trades routes pair their rounds. The expected statistics and workbook cells follow by hand from
 * those inputs, so a change of a price or a quantity has to be carried into the figures.
 */
#include "app/routes/routes_dash.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <zip.h>

#include "http/guard.hpp"
#include "app/routes/routes_shell.hpp"
#include "app/tasks.hpp"
#include "market/hub_primitives.hpp"
#include "platform/pyfmt.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/fill_rows.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_dash {
namespace {

using http::make_request;
using http::Response;

// The tests place their events relative to this instant; trades and fills are stamped a little
// before it so that they fall into the routes' time windows.
constexpr int64_t WALL = 1768519200000;  // 2026-01-15 23:20:00 UTC

// Member order matters: C++ builds members from top to bottom and destroys them in reverse. The
// settings, the clock value and the fault VFS therefore stand above the objects whose callbacks or
// options refer to them.
struct DashRoutes : ::testing::Test {
  config::Settings settings;
  int64_t wall = WALL;
  // The clock lambda reads wall through this at each call, so a test that assigns wall moves the
  // hub's time without building a new hub.
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  testing::TempDir dir{"qzv-dash-routes"};
  testing::FaultVfs vfs{"qzv-dash-routes"};
  // The store opens its database through the fault VFS by name, which lets a test make disk writes
  // fail later on. The VFS has to be registered before this line runs and to outlive the store.
  store::Store store{dir / "ostrel.sqlite", [this] {
                       store::Options o;
                       o.vfs = vfs.name();
                       return o;
                     }()};
  boost::asio::thread_pool pool{2};
  trading::Engine engine{settings, &store, [this] { return wall; }};
  bool bridge_up = false;
  // The bridge flag and the paper accounts are read through callbacks when the router asks, so
  // flipping bridge_up in the middle of a test takes effect on the next request.
  broker::Router broker{settings,
                        [this] { return &store; },
                        {},
                        [this] { return bridge_up; },
                        [this] { return engine.paper_accounts(); },
                        [] { return broker::Token(3); },
                        [this] { return wall; }};
  std::shared_ptr<app::ShellState> shell = std::make_shared<app::ShellState>();
  http::Router router;
  json crypto = json{{"enabled", true}, {"connected", false}, {"consent", false}, {"pairs", 0},
                     {"message", "crypto data comes from Binance"}};
  // The keys the fake reports as connected, apart from bridge_up: the active test asks for a feed
  // by its key, while the order route goes by the flag.
  std::set<std::string> connected_keys;
  // Every command handed to the fake bridge, in order, including those it then refuses to take.
  std::vector<std::pair<std::string, json>> sent;
  // How the fake bridge answers the accounts query: after this many ms, never
  // (nullopt), or not at all taken.
  std::optional<int> answer_after_ms = 30;
  bool take = true;
  hub::StatePtr nq;

  // The three other bridges are switched off before the routes are registered; the status test
  // connects only the nt8 feed and still expects the verdict ok.
  DashRoutes() {
    settings.set("mt5_enabled", false);
    settings.set("atas_enabled", false);
    settings.set("bookmap_enabled", false);
    DashRouteDeps d;
    d.hub = &hub;
    d.engine = &engine;
    d.router = &broker;
    d.store = &store;
    d.pool = &pool;
    d.settings = &settings;
    d.shell = shell;
    // The real own-page check runs here, not a stub. The helpers below send a matching loopback
    // Host header, so a refusal in a test comes from the header that test adds.
    d.own_page = guard::own_page_checker("127.0.0.1");
    d.crypto_block = [this] { return crypto; };
    d.clients = [] { return int64_t{2}; };
    d.bridge_connected = [this](const std::string& key) { return connected_keys.count(key) > 0; };
    // Plays a bridge link. Taking the command and answering it are separate: the coroutine returns
    // true at once, and the answer comes from a detached coroutine later, so the route really has
    // to wait for it. With take false nothing is scheduled and the route learns that the message
    // was not taken.
    d.bridge_send = [this](std::string key, json command) -> http::Task<bool> {
      sent.emplace_back(key, command);
      if (!take) co_return false;
      if (answer_after_ms) {
        // The delayed answer is spawned on the executor of the calling coroutine, so it runs where
        // the route is waiting and not on a pool thread.
        auto ex = co_await boost::asio::this_coro::executor;
        const int ms = *answer_after_ms;
        boost::asio::co_spawn(
            ex,
            [this, ms]() -> tasks::Task<void> {
              co_await tasks::sleep_for(std::chrono::milliseconds(ms));
              // An empty account list is a full answer. Its stamp lies one millisecond after the
              // standing clock, which makes it newer than anything stamped with wall itself.
              broker.apply_accounts(json{{"accounts", json::array()}, {"ts", wall + 1}});
            },
            boost::asio::detached);
      }
      co_return true;
    };
    d.version = "1.9.112";
    d.server_started_ms = WALL - 60000;
    d.clock = [this] { return wall; };
    register_dash_routes(router, d);
    // NQ 09-26 exists in the hub before each test body starts, also in tests that never mention
    // it.
    nq = hub.ensure_symbol("NQ 09-26");
  }
  // Waits for jobs still on the worker pool while the members are all alive. The engine, the
  // broker and the router are declared after the pool and would otherwise be destroyed before it.
  ~DashRoutes() override { pool.join(); }

  // The Host field is added to whatever headers the test passes, so the caller gives only the
  // header it wants to examine.
  Response get(const std::string& target, std::vector<http::Headers::Field> headers = {}) {
    headers.emplace_back("Host", "127.0.0.1:7020");
    return router.call(make_request("GET", target, "", std::move(headers)));
  }
  Response post(const std::string& target, const std::string& body) {
    return router.call(make_request("POST", target, body,
                                    {{"Content-Type", "application/json"}, {"Host", "127.0.0.1:7020"}}));
  }
  static json body(const Response& r) { return json_out::parse(r.body); }
  // The workbook's entries and the text of its first sheet ("" when unreadable).
  static zip_t* open_zip(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    // The last 0 before the error argument tells libzip not to take ownership: the archive reads
    // straight from the string, which has to stay alive and unchanged until the handle is
    // discarded.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    return src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  }
  // Answers -1 for bytes that are no archive, a value no real entry count can equal. zip_discard
  // closes the handle without writing anything back.
  static int64_t entries(const std::string& bytes) {
    zip_t* za = open_zip(bytes);
    if (!za) return -1;
    const int64_t n = zip_get_num_entries(za, 0);
    zip_discard(za);
    return n;
  }
  static std::string first_sheet(const std::string& bytes) {
    zip_t* za = open_zip(bytes);
    zip_stat_t st;
    // The null test comes first, so zip_stat runs only on an open archive; a missing sheet still
    // has to discard the handle before leaving.
    if (!za || zip_stat(za, "xl/worksheets/sheet1.xml", 0, &st) != 0) {
      if (za) zip_discard(za);
      return "";
    }
    // st.size is the uncompressed size, so the string holds the whole sheet and one read can fill
    // it.
    std::string sheet(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen(za, "xl/worksheets/sheet1.xml", 0);
    zip_fread(f, sheet.data(), st.size);
    zip_fclose(f);
    zip_discard(za);
    return sheet;
  }
  // Writes one fill into the journal without passing the engine or the broker. position is what
  // stands after the fill: the tests log a buy of 1 with position 1 and the sell that closes it
  // with 0, and that pair makes one round trip.
  void log(int64_t ts, const std::string& side, int64_t qty, double price, int64_t position,
           const std::string& account = "Sim101") {
    store::Fill f;
    f.ts = ts;
    f.account = account;
    f.symbol = "NQ 09-26";
    f.side = side;
    f.qty = qty;
    f.price = price;
    f.position = position;
    store.log_fill(f);
  }
};

TEST_F(DashRoutes, EveryRouteTakesTheOwnPageCheck) {
  for (const char* path : {"/api/qzv/dash/status", "/api/qzv/dash/accounts", "/api/qzv/dash/open",
                           "/api/qzv/dash/trades", "/api/qzv/dash/trades.xlsx"}) {
    // The Host is right here; the cross-site fetch header alone has to bring the 403.
    Response r = get(path, {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(r.status, 403) << path;
  }
  for (const char* path : {"/api/qzv/dash/test", "/api/qzv/dash/account"}) {
    // These requests carry a foreign Origin and a body that would be valid, so a 403 cannot stem
    // from a bad body.
    Response r = router.call(make_request("POST", path, R"({"account":"Sim101","commission":3})",
                                          {{"Content-Type", "application/json"},
                                           {"Origin", "http://evil.example"},
                                           {"Host", "127.0.0.1:7020"}}));
    EXPECT_EQ(r.status, 403) << path;
  }
  // The refused request named a commission, yet no settings row exists: the check ran before the
  // write.
  EXPECT_FALSE(dashboard::account_settings(store, "Sim101").set);
  // The optional bodies: none at all is read as {}.
  EXPECT_EQ(router.call(make_request("POST", "/api/qzv/dash/test", "", {{"Host", "127.0.0.1:7020"}})).status, 400);
}

// Covers the whole status answer: the exact keys in their order, the verdict, the print rates and
// the window list, first with everything up and then with the bridge gone.
TEST_F(DashRoutes, StatusKeysRowsAndShellState) {
  hub.feed["source"] = "nt8";
  hub.feed["connected"] = true;
  hub.feed["bridgeVersion"] = "1.9";
  hub.feed["stampShort"] = "feed +0.2 s";
  bridge_up = true;
  wall = WALL;
  // Two windows report in, but the answer below lists one: the dashboard's own beat is left out
  // and the market window stays.
  shell->beat("dashboard", "", WALL - 3000);
  shell->beat("market", "NQ", WALL - 2000);
  // Thirty prints, one second apart, from 30 s to 1 s before the clock. The expected rate of 0.5
  // is 30 prints over 60 seconds, not over the half minute they span.
  for (int i = 0; i < 30; ++i) nq->add_trade(WALL - 30000 + i * 1000, 21850.0, 1, market::BUY);
  json s = body(get("/api/qzv/dash/status"));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "state", "connections", "warnings", "speed", "clockSkewMs",
                                            "stampShort", "clients", "version", "serverStarted", "closing",
                                            "openWindows"}));
  EXPECT_EQ(s["state"], "ok") << s.dump();
  EXPECT_EQ(s["warnings"], json::array());
  EXPECT_EQ(s["connections"][0]["detail"], "v1.9");
  EXPECT_EQ(s["connections"].back(), json::parse(R"({"key":"route","name":"Order route","state":"ok",)"
                                                 R"("detail":"sim","trades":0,"quotes":0,"since":0})"));
  ASSERT_EQ(s["speed"].size(), 1u);
  EXPECT_EQ(s["speed"][0]["symbol"], "NQ 09-26");
  EXPECT_EQ(s["speed"][0]["perSec"], 0.5);
  EXPECT_EQ(s["speed"][0]["ticks"], 30);
  EXPECT_EQ(s["stampShort"], "feed +0.2 s");
  EXPECT_EQ(s["clients"], 2);
  EXPECT_EQ(s["version"], "1.9.112");
  EXPECT_EQ(s["serverStarted"], WALL - 60000);
  EXPECT_EQ(s["closing"], false);
  ASSERT_EQ(s["openWindows"].size(), 1u);
  EXPECT_EQ(s["openWindows"][0]["kind"], "market");
  shell->set_closing(true);
  EXPECT_EQ(body(get("/api/qzv/dash/status"))["closing"], true);
  // No bridge: the route row is off and ranks below a warning.
  bridge_up = false;
  hub.feed["connected"] = false;
  s = body(get("/api/qzv/dash/status"));
  EXPECT_EQ(s["connections"].back()["detail"], "paper only - no broker bridge");
  EXPECT_EQ(s["state"], "down");
}

// Contract number k gets k + 1 prints: ES 1, NQ 2, YM 3 and so on up to 6E with 10. Eight places
// go to the counts 10 down to 3, so 6E leads, YM is last, and NQ and ES fall off.
TEST_F(DashRoutes, TheSpeedListKeepsTheEightFastest) {
  const char* roots[] = {"ES", "NQ", "YM", "RTY", "CL", "GC", "SI", "MES", "MNQ", "6E"};
  for (int k = 0; k < 10; ++k) {
    auto st = hub.ensure_symbol(std::string(roots[k]) + " 09-26");
    ASSERT_TRUE(st) << roots[k];
    for (int i = 0; i <= k; ++i) st->add_trade(WALL - 1000 - i, 100.0, 1, market::BUY);
  }
  json speed = body(get("/api/qzv/dash/status"))["speed"];
  ASSERT_EQ(speed.size(), 8u);
  EXPECT_EQ(speed[0]["symbol"], "6E 09-26");
  EXPECT_EQ(speed[0]["ticks"], 10);
  EXPECT_EQ(speed[7]["symbol"], "YM 09-26");
  // The age is the clock minus the last print and is held at zero, so a print stamped ahead of the
  // clock cannot give a negative age.
  EXPECT_EQ(speed[0]["ageMs"], std::max<int64_t>(0, WALL - speed[0]["last"].get<int64_t>()));
}

// Walks through the outcomes of the active test in turn: answered, not taken, not connected,
// connected without a round trip, the crypto feed, and an unknown key. The key is sent with blanks
// around it to show that it is trimmed.
TEST_F(DashRoutes, TheActiveTestMeasuresTheRoundTrip) {
  connected_keys = {"nt8"};
  json r = body(post("/api/qzv/dash/test", R"({"key":" nt8 "})"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "nt8");
  EXPECT_EQ(sent[0].second, json::parse(R"({"cmd":"accounts"})"));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["key"], "nt8");
  // The fake answers after 30 real milliseconds while wall stands still, so a figure of 30 or more
  // must come from another clock than the one the fixture supplies. The upper bound is 60 steps of
  // 50 ms.
  const int64_t ms = r["ms"];
  EXPECT_GE(ms, 30);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(r["message"], "NinjaTrader answered in " + std::to_string(ms) + " ms");

  // A link that does not take the message ends the test at once: ms is 0 and there is no waiting.
  take = false;
  EXPECT_EQ(body(post("/api/qzv/dash/test", R"({"key":"nt8"})")),
            json::parse(R"({"ok":false,"key":"nt8","ms":0,"message":"the link did not take the message"})"));
  take = true;
  EXPECT_EQ(body(post("/api/qzv/dash/test", R"({"key":"mt5"})")),
            json::parse(R"({"ok":false,"key":"mt5","ms":0,"message":"MetaTrader 5 is not connected - the bridge )"
                        R"(dials in by itself, start it in the platform"})"));
  // After this hello the router counts the bridge as one without a round trip. The answer is still
  // ok, but with ms 0 and a text that says why nothing was measured.
  broker.apply_hello(json{{"type", "hello"}, {"version", "1.1"}});
  EXPECT_EQ(body(post("/api/qzv/dash/test", R"({"key":"nt8"})")),
            json::parse(R"({"ok":true,"key":"nt8","ms":0,"message":"NinjaTrader is connected, but this bridge )"
                        R"(version answers no round trip"})"));
  // For crypto no command is sent; the connected flag and the message are taken from the crypto
  // block.
  crypto["connected"] = true;
  crypto["message"] = "live from Binance public streams";
  EXPECT_EQ(body(post("/api/qzv/dash/test", R"({"key":"crypto"})")),
            json::parse(R"({"ok":true,"key":"crypto","ms":0,"message":"live from Binance public streams"})"));
  Response bad = post("/api/qzv/dash/test", R"({"key":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body(bad), json::parse(R"({"detail":"unknown connection 'x'"})"));
}

// The fake takes the command and stays silent. The route then uses up its 60 waits of 50 ms, so
// this test needs three real seconds.
TEST_F(DashRoutes, TheActiveTestGivesUpAfterThreeSeconds) {
  connected_keys = {"atas"};
  answer_after_ms.reset();
  json r = body(post("/api/qzv/dash/test", R"({"key":"atas"})"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "ATAS did not answer within 3 s");
  EXPECT_GE(r["ms"].get<int64_t>(), 3000);
}

TEST_F(DashRoutes, AccountsAndTheirSettings) {
  // Five bridge accounts go in, but the list further down shows just Live1 and Sim101 of them
  // beside the paper account; the playback, demo and backtest names are filtered out.
  broker.apply_accounts(json::parse(R"({"accounts":[{"name":"Sim101","sim":true},{"name":"Playback101","sim":true},
    {"name":"DEMO1"},{"name":"backtest-x"},{"name":"Live1","cash":5000}]})"));
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // The bounds from outside: 1000.5 is above the highest commission, "inf" arrives as text and is
  // no finite number, and a blank name or one of 61 letters counts as no account at all.
  const std::vector<Case> refused = {
      {R"({"account":"Sim101","commission":1000.5})", 400, "commission has to be between 0 and 1000"},
      {R"({"account":"Sim101","commission":"inf"})", 400, "commission has to be between 0 and 1000"},
      {R"({"commission":2})", 400, "account is required"},
      {R"({"account":"   "})", 400, "account is required"},
      {R"({"account":")" + std::string(61, 'a') + R"("})", 400, "account is required"},
  };
  for (const auto& c : refused) {
    Response r = post("/api/qzv/dash/account", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r).value("detail", ""), c.detail) << c.body;
  }
  // A negative commission is not refused but stored as 0.0, unlike a value above the upper bound.
  json saved = body(post("/api/qzv/dash/account", R"({"account":"Sim101","commission":-5})"));
  EXPECT_EQ(saved, json::parse(R"({"ok":true,"settings":{"account":"Sim101","commission":0.0,"balance":0.0,)"
                               R"("hidden":false,"set":true}})"));
  EXPECT_EQ(json_out::compact(store.get_kv("dash.account.Sim101")), R"({"commission":0.0,"balance":0.0,"hidden":false})");
  // Settings merge: the next request carries only a balance, and the commission of 1.5 saved here
  // has to survive it.
  post("/api/qzv/dash/account", R"({"account":"Sim101","commission":1.5})");
  EXPECT_EQ(body(post("/api/qzv/dash/account", R"({"account":"Sim101","balance":50000})"))["settings"]["commission"],
            1.5);
  // Saving another account must leave the Sim101 row as it was; rows are kept apart by the name in
  // their key.
  post("/api/qzv/dash/account", R"({"account":"Live1","commission":4})");
  EXPECT_EQ(json_out::compact(store.get_kv("dash.account.Sim101")),
            R"({"commission":1.5,"balance":50000.0,"hidden":false})");
  // A disk that takes no write: the settings row waits in the store's queue (the
  // loop never waits for the disk), is counted with the store's reason, and is
  // written once the disk takes it; nothing is lost.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  Response full = post("/api/qzv/dash/account", R"({"account":"Sim101","commission":9})");
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_FALSE(store.settle());
  EXPECT_GE(store.unstored().rows, 1);
  EXPECT_FALSE(store.unstored().error.empty());
  vfs.clear();
  EXPECT_TRUE(store.settle());
  EXPECT_EQ(store.unstored().rows, 0);
  EXPECT_EQ(json_out::compact(store.get_kv("dash.account.Sim101")),
            R"({"commission":9.0,"balance":50000.0,"hidden":false})");

  json a = body(get("/api/qzv/dash/accounts"));
  std::vector<std::string> names;
  for (const json& row : a["accounts"]) names.push_back(row["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"SIM 1", "Live1", "Sim101"}));
  const json& paper = a["accounts"][0];
  EXPECT_EQ(paper["side"], "paper");
  EXPECT_EQ(paper["startBalance"], 100000.0) << paper.dump();  // the engine's account block
  EXPECT_EQ(paper["key"], "SIM/SIM 1");
  // Nothing was saved for the paper account, so set is false.
  EXPECT_EQ(paper["settings"]["set"], false);
  EXPECT_EQ(a["accounts"][1]["side"], "live");
  EXPECT_EQ(a["accounts"][1]["settings"]["commission"], 4.0);
  EXPECT_EQ(a["accounts"][2]["side"], "paper");
  EXPECT_EQ(a["accounts"][2]["settings"]["balance"], 50000.0);
  EXPECT_EQ(a["route"], "sim");
  EXPECT_EQ(a["simCommission"], 2.5);
  EXPECT_EQ(a["simStartBalance"], 100000.0);
}

// One paper contract bought at market, one resting paper limit far below it, and two bridge
// contracts: the answer has to merge both books while telling their routes and kinds apart.
TEST_F(DashRoutes, OpenPositionsOfBothBooks) {
  nq->add_trade(WALL - 1000, 21850.25, 1, market::BUY);
  nq->quote() = hub::Quote{};
  nq->quote().bid = 21850.75;
  nq->quote().ask = 21851.0;
  nq->quote().last = 21850.25;
  nq->quote().ts = WALL - 1000;
  trading::SubmitArgs buy;
  buy.symbol = "NQ 09-26";
  buy.side = "buy";
  buy.qty = 1;
  buy.now = WALL;
  engine.set_quote("NQ 09-26", trading::Quote{21850.75, 21851.0, 21850.25});
  ASSERT_TRUE(engine.submit(buy)["ok"].get<bool>());
  // The copy keeps symbol, side and size; at 21800 the limit lies well under the ask of 21851 and
  // stays open as the one order in the answer.
  trading::SubmitArgs lim = buy;
  lim.type = "limit";
  lim.price = 21800.0;
  ASSERT_TRUE(engine.submit(lim)["ok"].get<bool>());
  // The last price of 21850.5 differs from the bid on purpose of the arithmetic below: valuing at
  // the last price would give 10, not 20.
  broker.set_quotes([](const std::string&) { return json{{"bid", 21850.75}, {"ask", 21851.0}, {"last", 21850.5}}; });
  broker.apply_accounts(json::parse(R"({"accounts":[{"name":"Sim101","sim":true}]})"));
  broker.apply_position(json{{"account", "Sim101"}, {"symbol", "NQ 09-26"}, {"qty", 2}, {"avg", 21850.25}});
  json o = body(get("/api/qzv/dash/open"));
  ASSERT_EQ(o["positions"].size(), 2u) << o.dump();
  EXPECT_EQ(o["positions"][0]["account"], "SIM 1");
  EXPECT_EQ(o["positions"][0]["accountKey"], "SIM/SIM 1");
  EXPECT_EQ(o["positions"][0]["route"], "paper");
  EXPECT_EQ(o["positions"][0]["kind"], "paper");
  const json& nt = o["positions"][1];
  EXPECT_EQ(nt["account"], "Sim101");
  // A long is valued at the bid: 21850.75 less 21850.25 is 0.5 points, times 20 a point, times 2
  // contracts, gives 20.
  EXPECT_EQ(nt["openPnl"], 20.0);
  EXPECT_EQ(nt["route"], "nt");
  EXPECT_EQ(nt["kind"], "sim");
  EXPECT_EQ(nt["live"], false);
  // One paper contract and two at the bridge.
  EXPECT_EQ(o["contracts"], 3);
  const double paper_pnl = o["positions"][0]["openPnl"];
  // The total is rounded to cents after adding, so the test rounds its own sum in the same way.
  EXPECT_EQ(o["openPnl"], pyfmt::round_to(paper_pnl + 20.0, 2));
  ASSERT_EQ(o["orders"].size(), 1u);
  EXPECT_EQ(o["orders"][0]["account"], "SIM 1");
  EXPECT_EQ(o["orders"][0]["type"], "limit");
}

TEST_F(DashRoutes, TradesAndStatistics) {
  for (const char* q : {"days=0", "days=3651"}) {
    for (const char* path : {"/api/qzv/dash/trades?", "/api/qzv/dash/trades.xlsx?"}) {
      Response r = get(std::string(path) + q);
      EXPECT_EQ(r.status, 400) << path << q;
      EXPECT_EQ(body(r), json::parse(R"({"detail":"days has to be between 1 and 3650"})"));
    }
  }
  // Nets +100, -50, 0, +30 at NQ's 20 a point, no fees.
  const double moves[] = {5.0, -2.5, 0.0, 1.5};
  // Each round lasts one second and the next starts a minute later, so the rounds never overlap
  // and the exits have a clear order.
  int64_t t = WALL - 3600000;
  for (double m : moves) {
    log(t, "buy", 1, 21000.0, 1);
    log(t + 1000, "sell", 1, 21000.0 + m, 0);
    t += 60000;
  }
  // The account is sent with blanks around it and matched without them, yet echoed as it came. The
  // limit of 2 shortens only the list; the total and the statistics still cover four rounds.
  json r = body(get("/api/qzv/dash/trades?account=%20Sim101%20&limit=2"));
  EXPECT_EQ(r["total"], 4);
  ASSERT_EQ(r["trades"].size(), 2u);
  EXPECT_EQ(r["trades"][0]["pnlNet"], 30.0);  // newest exit first
  const json& s = r["stats"];
  EXPECT_EQ(s["trades"], 4);
  EXPECT_EQ(s["wins"], 2);
  EXPECT_EQ(s["losses"], 1);
  // Two wins of four rounds; the flat round counts as a trade but neither as a win nor as a loss.
  EXPECT_EQ(s["winRate"], 50.0);
  // The gains are 100 + 30 = 130 and the losses 50, hence 2.6; the net of 80 over four rounds
  // gives the expectancy of 20.
  EXPECT_EQ(s["profitFactor"], 2.6);
  EXPECT_EQ(s["expectancy"], 20.0);
  // The running total goes 100, 50, 50, 80; the deepest fall from a peak is 50.
  EXPECT_EQ(s["maxDrawdown"], 50.0);
  EXPECT_EQ(r["days"], 30);
  EXPECT_EQ(r["account"], " Sim101 ");
  EXPECT_EQ(r["cut"], false);
  EXPECT_FALSE(r.contains("rowLimit"));
  EXPECT_EQ(body(get("/api/qzv/dash/trades?account=Nobody"))["total"], 0);
}

TEST_F(DashRoutes, APaperAccountIsFoundByEitherOfItsNames) {
  // Paper rows stand under the key; the account list shows the bare name.
  int64_t t = WALL - 3600000;
  // Four rounds of one point at 20 a point make the net of 80 expected for each spelling of the
  // name.
  for (int i = 0; i < 4; ++i, t += 60000) {
    log(t, "buy", 1, 21000.0, 1, "SIM/SIM 1");
    log(t + 1000, "sell", 1, 21001.0, 0, "SIM/SIM 1");
  }
  log(t, "buy", 1, 21000.0, 1, "Sim101");
  log(t + 1000, "sell", 1, 21002.0, 0, "Sim101");
  for (const char* q : {"account=SIM%201", "account=SIM/SIM%201", "account=%20SIM%201%20"}) {
    json r = body(get(std::string("/api/qzv/dash/trades?") + q));
    EXPECT_EQ(r["total"], 4) << q;
    EXPECT_EQ(r["stats"]["net"], 80.0) << q;
    for (const json& round : r["trades"]) EXPECT_EQ(round["account"], "SIM/SIM 1") << q;
  }
  // Without an account filter the bridge round joins the four paper rounds.
  EXPECT_EQ(body(get("/api/qzv/dash/trades"))["total"], 5);
  json bridge = body(get("/api/qzv/dash/trades?account=Sim101"));
  EXPECT_EQ(bridge["total"], 1) << "a bridge account is matched as before";
  EXPECT_EQ(bridge["trades"][0]["pnlNet"], 40.0);
  // The workbook reads the same window: a header row and four rounds.
  Response x = get("/api/qzv/dash/trades.xlsx?account=SIM%201");
  ASSERT_EQ(x.status, 200);
  const std::string sheet = first_sheet(x.body);
  // Row 1 is the header, so four rounds end at row 5 and a row 6 would mean that the bridge round
  // slipped in.
  EXPECT_NE(sheet.find(R"(<row r="5">)"), std::string::npos);
  EXPECT_EQ(sheet.find(R"(<row r="6">)"), std::string::npos);
}

TEST_F(DashRoutes, AWindowAtTheRowLimitSaysSo) {
  // One row below the limit of 2000 the window is complete, and rowLimit is left out of the
  // answer.
  testing::write_fill_rows(store, testing::alternating_fills(1999, WALL - 100000, "Sim101"));
  json r = body(get("/api/qzv/dash/trades"));
  EXPECT_EQ(r["cut"], false);
  EXPECT_FALSE(r.contains("rowLimit"));
  // This is row number 2000. Reaching the limit already reports cut, since a full window cannot
  // show whether older rows were left behind.
  log(WALL - 10, "sell", 1, 21000.0, 0);
  r = body(get("/api/qzv/dash/trades"));
  EXPECT_EQ(r["cut"], true);
  EXPECT_EQ(r["rowLimit"], 2000);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trades", "total", "stats", "days", "account", "cut", "rowLimit"}));
  EXPECT_EQ(r["stats"].size(), 21u);
}

TEST_F(DashRoutes, TheWorkbookDownload) {
  // The sheet shows local time and the file name a local date, so the zone is fixed; in a zone
  // ahead of UTC, 23:20 could already be the next day.
  setenv("TZ", "UTC", 1);
  tzset();
  for (int i = 0; i < 3; ++i) {
    log(WALL - 600000 + i * 1000, "buy", 2, 21850.25, 2, "Sim 101");
    log(WALL - 500000 + i * 1000, "sell", 2, 21852.75, 0, "Sim 101");
  }
  Response r = get("/api/qzv/dash/trades.xlsx?account=Sim%20101");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The blank in "Sim 101" is dropped from the file name, while the request still finds the
  // account by its full name.
  EXPECT_EQ(*r.headers.find("Content-Disposition"), "attachment; filename=\"qzv-trades-2026-01-15-Sim101.xlsx\"");
  EXPECT_EQ(entries(r.body), 7);
  const std::string sheet = first_sheet(r.body);
  // A header and three rounds give four rows.
  EXPECT_NE(sheet.find(R"(<row r="4">)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="D2"><v>2</v></c>)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="E2"><v>21850.25</v></c>)"), std::string::npos);
  // The move from 21850.25 to 21852.75 is 2.5 points; times 20, times 2 contracts, that is 100.
  EXPECT_NE(sheet.find(R"(<c r="J2"><v>100.0</v></c>)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="G2" t="inlineStr"><is><t>2026-01-15 23:10:00</t></is></c>)"), std::string::npos);
  // Without an account the name has no suffix.
  EXPECT_EQ(*get("/api/qzv/dash/trades.xlsx").headers.find("Content-Disposition"),
            "attachment; filename=\"qzv-trades-2026-01-15.xlsx\"");
}

TEST(Attachment, NamesOutsideAsciiGetAFallback) {
  EXPECT_EQ(attachment_header("qzv-trades-2026-01-15-Sim101.xlsx"),
            "attachment; filename=\"qzv-trades-2026-01-15-Sim101.xlsx\"");
  // "Sim é1" keeps its letter in the UTF-8 form only.
  EXPECT_EQ(attachment_header("qzv-trades-2026-01-15-Sim\xc3\xa9" "1.xlsx"),
            "attachment; filename=\"qzv-trades-2026-01-15-Sim1.xlsx\"; "
            "filename*=UTF-8''qzv-trades-2026-01-15-Sim%C3%A91.xlsx");
  // The blank goes and the accented letter stays; the ASCII fallback is the header's work, not
  // that of safe_name. The literal is split because a hex escape would otherwise swallow the digit
  // 1.
  EXPECT_EQ(dashboard::safe_name("Sim \xc3\xa9" "1"), "Sim\xc3\xa9" "1");
}

}  // namespace
}  // namespace qzv::routes_dash
