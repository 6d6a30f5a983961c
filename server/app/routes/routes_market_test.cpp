/*
 * Sends requests through a Router that holds the registered market routes and checks status,
 * refusal text and JSON body, with a real hub, a real store in a temporary directory and a
 * two-thread worker pool behind them. The fixture pins the wall clock at a fixed instant and the
 * tests feed prints at offsets from it, so labels, windows and totals can be worked out by hand.
 * Tests that change the clock, the settings or the disk's behaviour do so between requests, and
 * the next request has to see the change. Plain tests beside the fixture call the helpers
 * directly: hour windows, flow text, range checks and tick windows.
 */
#include "app/routes/routes_market.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/profiles.hpp"
#include "http/guard.hpp"
#include "core/sessions.hpp"
#include "market/hub_primitives.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_market {
namespace {

using http::make_request;
using http::Response;
using market::BUY;
using market::SELL;

// 2026-01-15 17:20 CST (23:20 UTC): winter time, the exchange's zone is CST.
constexpr int64_t WALL = 1768519200000;
constexpr int64_t MIN = 60'000;

// Members are built in declaration order and later ones lean on earlier ones: the hub takes the
// settings, its clock reads wall, and the store opens through the vfs name inside dir. Moving a
// member can hand a constructor something that does not exist yet.
struct MarketRoutes : ::testing::Test {
  config::Settings settings;
  int64_t wall = WALL;
  // The clock lambda captures the fixture and reads wall at each call, so assigning wall in a test
  // moves the hub's time at once.
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  testing::TempDir dir{"qzv-market-routes"};
  testing::FaultVfs vfs{"qzv-market-routes"};
  // Going through the fault vfs lets a test make the database's writes fail without touching the
  // real disk.
  store::Store store{dir / "ostrel.sqlite", [this] {
                       store::Options o;
                       o.vfs = vfs.name();
                       return o;
                     }()};
  boost::asio::thread_pool pool{2};
  http::Router router;
  hub::StatePtr nq;

  MarketRoutes() {
    // Manual mode with a minimum of 30 separates the two sizes feed_last_hour uses: a 40 is a big
    // trade, a 1 is not. The big-trade and flow counts below rest on this.
    settings.set("big_trade_mode", "manual");
    settings.set("big_trade_min", 30);
    // The news, crypto and frame-rate hooks stay empty, so the status test sees the answers for
    // absent services.
    MarketRouteDeps d;
    d.hub = &hub;
    d.store = &store;
    d.settings = &settings;
    d.pool = &pool;
    d.own_page = guard::own_page_checker("127.0.0.1");
    // Same wall as the hub's clock; with two different sources a route could pick an hour the hub
    // does not regard as current.
    d.clock = [this] { return wall; };
    register_market_routes(router, d);
    nq = hub.ensure_symbol("NQ 03-26");
  }
  // Joining in the destructor body lets work still on the pool finish while the hub, store and
  // router are alive, since members are destroyed only after this body.
  ~MarketRoutes() override { pool.join(); }

  // Prints between 16:00 and 17:00 CST, one a minute, size 1 (a 40 every tenth).
  void feed_last_hour() {
    // With i from 0 to 59 the prints run from 16:00 to 16:59, the newest at WALL - 21 minutes.
    // Sizes are 40 at i = 9, 19, ... 59 and 1 otherwise, so the volume is 54 + 6 * 40 = 294.
    // Prices cycle through eight quarter steps from 21000.0 to 21001.75. Many expectations below
    // use these figures.
    for (int i = 0; i < 60; ++i) {
      const int64_t ts = WALL - 80 * MIN + i * MIN;
      // The 40s fall on odd i, so all six big prints are sells.
      nq->add_trade(ts, 21000.0 + 0.25 * (i % 8), i % 10 == 9 ? 40 : 1, i % 2 ? SELL : BUY);
    }
  }

  Response get(const std::string& target) { return router.call(make_request("GET", target, "", {{"Host", "127.0.0.1:7020"}})); }
  // The default header is JSON; passing {} sends no content type, and a test that needs another
  // header replaces the whole list. Host is added in either case.
  Response send(const std::string& method, const std::string& target, const std::string& body,
                std::vector<http::Headers::Field> headers = {{"Content-Type", "application/json"}}) {
    headers.emplace_back("Host", "127.0.0.1:7020");
    return router.call(make_request(method, target, body, std::move(headers)));
  }
  static json body(const Response& r) { return json_out::parse(r.body); }
  // Reads as empty text when the answer carries no detail key.
  static std::string detail(const Response& r) { return body(r).value("detail", ""); }
};

// One row per broken rule. A failure names its target through the trace, so rows can be added or
// reordered freely.
TEST_F(MarketRoutes, RefusalsCarryTheirStatusAndSentence) {
  feed_last_hour();
  struct Case {
    std::string target;
    int status;
    std::string detail;  // empty: not checked
  };
  // Minutes 481 and -1 sit just outside the accepted values, where 0 stands for the setting. The
  // to_ms of 4102444800001 is one past MAX_EPOCH_MS and, counted from 1000, also spans far more
  // than 366 days; expecting the timestamp sentence therefore fixes that plausibility is judged
  // before length. Parameters that are missing or do not parse give 422, values that parse but
  // break a rule give 400, and an unknown contract gives 404.
  const std::vector<Case> cases = {
      {"/api/domhistory?symbol=NQ&minutes=481", 400, "minutes has to be between 1 and 480"},
      {"/api/domhistory?symbol=NQ&minutes=-1", 400, "minutes has to be between 1 and 480"},
      {"/api/domhistory?minutes=5", 422, ""},
      {"/api/domhistory?symbol=NQ&minutes=abc", 422, ""},
      {"/api/domhistory?symbol=ZZ", 404, "unknown symbol 'ZZ'"},
      {"/api/series?symbol=NQ&tf=7x", 400, ""},
      {"/api/series?symbol=NOPE&tf=1m", 404, "unknown symbol 'NOPE'"},
      {"/api/profile?symbol=NQ&mode=range&from_ms=1000&to_ms=1000", 400, "from_ms has to be older than to_ms"},
      {"/api/profile?symbol=NQ&mode=range", 400, "mode=range needs from_ms and to_ms in epoch ms"},
      {"/api/profile?symbol=NQ&mode=range&from_ms=1000&to_ms=" + std::to_string(1000 + 367 * hub::DAY_MS), 400,
       "the range spans more than 366 days"},
      {"/api/profile?symbol=NQ&mode=range&from_ms=1000&to_ms=4102444800001", 400,
       "to_ms is not a plausible epoch ms timestamp"},
      {"/api/profile?symbol=NQ&mode=prev&price_from=5000", 400, "price_from and price_to have to be given together"},
      {"/api/profile?symbol=NQ&mode=prev&price_from=5000&price_to=4000", 400, "price_from has to be below price_to"},
      {"/api/profile?symbol=NQ&mode=session&price_from=20000&price_to=22000", 400,
       "a price band needs a tick based mode, not session"},
      {"/api/profile?symbol=NQ&mode=weekly", 400, "unknown profile mode 'weekly'"},
      {"/api/deltaranges?symbol=NQ&ranges=1-4,x", 400, "bad range 'x'"},
      {"/api/deltaranges?symbol=NQ&ranges=1-4,5-y", 400, "bad range '5-y'"},
      {"/api/stats?symbol=NQ&tf=R0", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // The invalid timeframe answers the grammar's own text.
  EXPECT_THAT(detail(get("/api/series?symbol=NQ&tf=7x")), ::testing::HasSubstr("use <n>s"));
}

TEST_F(MarketRoutes, DomHistoryAnswersCompactJsonOfTheConfiguredWindow) {
  feed_last_hour();
  settings.set("dom_history_minutes", 30);
  Response r = get("/api/domhistory?symbol=NQ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  // Searched in the raw body, because parsing would drop the very spaces this looks for.
  EXPECT_EQ(r.body.find(", "), std::string::npos);
  EXPECT_EQ(r.body.find("\": "), std::string::npos);
  json b = body(r);
  EXPECT_EQ(b["symbol"], "NQ 03-26");
  EXPECT_TRUE(b.contains("hasDepth"));
  // Key order is part of the answer: symbol comes first and minutes last, which the check after
  // the next one covers.
  EXPECT_EQ(b.items().begin().key(), "symbol");
  EXPECT_EQ(b["minutes"], 30);
  EXPECT_EQ(std::prev(b.end()).key(), "minutes");
  // A minutes value in the request wins over the setting of 30, and 480 itself is still allowed.
  EXPECT_EQ(body(get("/api/domhistory?symbol=NQ&minutes=480"))["minutes"], 480);
}

TEST_F(MarketRoutes, DomHistoryAnswersTheNewestColumnsOnly) {
  // One print per half-second column over an hour and a bit: more columns than the cap.
  const int64_t first = WALL - 7300 * 500;
  nq->add_quote(20999.75, 21000.0, 3, 4, first);  // the grid starts with the first book
  // 7300 columns of 500 ms cover 3650 seconds, just under 61 minutes. They fit the 120 minutes
  // asked for, so it is the cap of 7200 columns and not the window that cuts the answer.
  for (int64_t i = 0; i < 7300; ++i) nq->add_trade(first + i * 500, 21000.0, 1, BUY);
  json b = body(get("/api/domhistory?symbol=NQ&minutes=120"));
  EXPECT_EQ(b["capped"], true);
  // available counts the columns before the cap, so it stays above the number returned.
  EXPECT_GT(b["available"].get<int64_t>(), 7200);  // what the grid keeps in the window
  ASSERT_EQ(b["cols"].size(), 7200u);
  // Ties last to the final returned column, which shows that the cut drops the oldest columns and
  // keeps the newest.
  EXPECT_EQ(b["last"], b["cols"][7199][0]);
}

TEST_F(MarketRoutes, SeriesStatsAndTapeReadTheFedPrints) {
  feed_last_hour();
  // The request spells the timeframe as 60s; the answer names it 1m, so a client must not expect
  // its own spelling back.
  Response r = get("/api/series?symbol=NQ&tf=60s&limit=10&footprint=0");
  ASSERT_EQ(r.status, 200) << r.body;
  json s = body(r);
  EXPECT_EQ(s["tf"], "1m");  // the canonical key
  EXPECT_EQ(s["symbol"], "NQ 03-26");
  EXPECT_TRUE(s.contains("meta"));
  EXPECT_EQ(s["count"].get<int64_t>(), 10);

  json st = body(get("/api/stats?symbol=NQ&tf=1m&count=5"));
  EXPECT_EQ(st["tf"], "1m");
  ASSERT_EQ(st["rows"].size(), 5u);
  ASSERT_EQ(st["ts"].size(), 5u);
  EXPECT_LT(st["ts"][0].get<int64_t>(), st["ts"][4].get<int64_t>());  // oldest first
  // The last fed print is at 16:59:00 exactly, so its time is also the start of the newest
  // one-minute bar.
  EXPECT_EQ(st["ts"][4].get<int64_t>(), WALL - 21 * MIN);              // the newest bar
  // A count of 0 is raised to one row instead of giving an empty table.
  EXPECT_EQ(body(get("/api/stats?symbol=NQ&count=0"))["rows"].size(), 1u);

  // 60 prints from the hour plus these 140 make 200 in total. The tape runs oldest first, so index
  // 199 is the last one added, 13.9 seconds after 17:01.
  for (int i = 0; i < 140; ++i) nq->add_trade(WALL - 19 * MIN + i * 100, 21001.0, 2, BUY);
  json tape = body(get("/api/tape?symbol=NQ&limit=500"));
  EXPECT_EQ(tape["count"], 200);
  EXPECT_EQ(tape["rows"].size(), 200u);
  EXPECT_EQ(tape["rows"][199], json::array({WALL - 19 * MIN + 139 * 100, 21001.0, 2, BUY}));
  EXPECT_EQ(body(get("/api/tape?symbol=NQ&limit=3"))["rows"].size(), 3u);
}

// At 17:20 the last completed hour is 16:00 to 17:00, exactly the hour that was fed. The rest of
// the test moves the clock or the contract to reach each reason for an empty profile.
TEST_F(MarketRoutes, HourProfileIsTheLastCompletedExchangeHour) {
  feed_last_hour();
  json p = body(get("/api/profile?symbol=NQ&mode=hour"));
  ASSERT_EQ(p["mode"], "hour") << p.dump();
  EXPECT_EQ(p["hour"]["label"], "16:00-17:00 CST");
  EXPECT_EQ(p["hour"]["date"], "2026-01-15");
  EXPECT_EQ(p["hour"]["current"], false);
  EXPECT_EQ(p["empty"], false);
  // 294 is the whole feed, so neither edge of the hour loses a print.
  EXPECT_EQ(p["total"].get<int64_t>(), 54 + 6 * 40);
  EXPECT_EQ(p["hour"]["end"].get<int64_t>() - p["hour"]["start"].get<int64_t>(), profiles::HOUR_MS);

  // The running hour has no prints: inside the stored prints, so "no-trades".
  json running = body(get("/api/profile?symbol=NQ&mode=hour&which=%20Running%20"));
  // The which value arrives as " Running " with spaces and a capital, and still selects the
  // running hour.
  EXPECT_EQ(running["hour"]["label"], "17:00-18:00 CST");
  EXPECT_EQ(running["hour"]["current"], true);
  EXPECT_EQ(running["empty"], true);
  EXPECT_EQ(running["reason"], "no-trades");
  EXPECT_EQ(running["hour"]["reason"], "no-trades");

  // Hours after the prints took no trades either.
  wall = WALL + 3 * profiles::HOUR_MS;
  // The clock is at 20:20 here, so the hour asked for is 19:00 to 20:00, later than the newest
  // print.
  EXPECT_EQ(body(get("/api/profile?symbol=NQ&mode=hour"))["reason"], "no-trades");
  // An hour before the oldest print.
  wall = WALL - 2 * profiles::HOUR_MS;
  // At 15:20 the last completed hour is 14:00 to 15:00, and the oldest print held is from 16:00.
  json before = body(get("/api/profile?symbol=NQ&mode=hour"));
  EXPECT_EQ(before["reason"], "before-history");
  EXPECT_EQ(before["note"],
            "No trades held for this hour - it is older than the prints this station keeps (oldest print 2026-01-15 "
            "16:00). Missing history, not an empty market.");
  // A contract without prints.
  ASSERT_NE(hub.ensure_symbol("ES 03-26"), nullptr);
  // no-data means the contract holds no prints at all, unlike the two reasons above, which need
  // prints to compare the hour with.
  EXPECT_EQ(body(get("/api/profile?symbol=ES%2003-26&mode=hour"))["reason"], "no-data");
}

TEST(MarketHours, SpringChangeHourIsSixtyMinutesAndFlagged) {
  // 2026-03-08 03:00 CDT = 08:00 UTC; at 03:20 the hour before is 01:00 CST to 03:00 CDT.
  const int64_t three_cdt = 1772956800000;
  // The clock jumps from 02:00 CST to 03:00 CDT, so the labels read two hours apart while only 60
  // real minutes pass. Subtracting wall-clock labels would give a wrong window; the test pins the
  // length in epoch ms.
  auto [start, end] = profiles::hour_window_ms(three_cdt + 20 * MIN);
  EXPECT_EQ(end - start, profiles::HOUR_MS);
  EXPECT_EQ(start, three_cdt - profiles::HOUR_MS);
  json meta = profiles::hour_meta(market::PrintView{}, start, end, false, false);
  // The zone in the label is that of the hour's start, CST, although the end is already in CDT.
  EXPECT_EQ(meta["hour"]["label"], "01:00-03:00 CST");
  EXPECT_EQ(meta["hour"]["dstShift"], true);
  EXPECT_EQ(meta["reason"], "no-data");
  // A plain hour carries no shift.
  json plain = profiles::hour_meta(market::PrintView{}, WALL - profiles::HOUR_MS, WALL, false, false);
  EXPECT_FALSE(plain["hour"].contains("dstShift"));
}

TEST_F(MarketRoutes, MultipleProfilesSkipDaysWithoutPrintsAndStopAtTen) {
  // Prints on the trading day of today and on twelve days back, none on yesterday's.
  for (int64_t day = 13; day >= 0; --day)
    if (day != 1) nq->add_trade(WALL - day * hub::DAY_MS - 2 * profiles::HOUR_MS, 21000.0 + day, 5, BUY);
  // Days is 25, yet ten trading days are looked at. The one without prints is dropped and not
  // replaced by an older one, which leaves nine profiles.
  json m = body(get("/api/profile?symbol=NQ&mode=multiple&days=25"));
  ASSERT_EQ(m["mode"], "multiple") << m.dump();
  // Ten trading days at most, yesterday's left out.
  ASSERT_EQ(m["profiles"].size(), 9u);
  // Starting from 0 lets the first profile pass; after that each session start has to be strictly
  // later, which also rules out duplicates.
  int64_t last = 0;
  for (const auto& p : m["profiles"]) {
    EXPECT_GT(p["sessionStart"].get<int64_t>(), last);  // oldest first
    last = p["sessionStart"].get<int64_t>();
    EXPECT_EQ(p["openTime"], "17:00");
    EXPECT_EQ(p["total"], 5);
  }
  // Three days include the one without prints, so two profiles remain. Days of 0 is raised and
  // still gives one profile.
  EXPECT_EQ(body(get("/api/profile?symbol=NQ&mode=multiple&days=3"))["profiles"].size(), 2u);
  EXPECT_EQ(body(get("/api/profile?symbol=NQ&mode=multiple&days=0"))["profiles"].size(), 1u);
}

TEST_F(MarketRoutes, SessionProfileFollowsItsOwnOpen) {
  feed_last_hour();
  // Leaving mode out gives the session profile.
  json fast = body(get("/api/profile?symbol=NQ"));
  EXPECT_EQ(fast["mode"], "session");
  EXPECT_EQ(fast["openTime"], "17:00");

  settings.set("profile_open", "08:30");
  json p = body(get("/api/profile?symbol=NQ&mode=session"));
  EXPECT_EQ(p["openTime"], "08:30");
  // 2026-01-15 08:30 CST = 14:30 UTC.
  EXPECT_EQ(p["from"].get<int64_t>(), 1768487400000);
  // The 08:30 open lies before the 16:00 prints, so the session holds all 294 contracts.
  EXPECT_EQ(p["total"].get<int64_t>(), 54 + 6 * 40);
  EXPECT_EQ(profiles::profile_open_time(settings), "08:30");
  // The hour needs two digits: 8:30 is not taken as 08:30 but falls back to 17:00.
  settings.set("profile_open", "8:30");
  EXPECT_EQ(profiles::profile_open_time(settings), "17:00");
}

TEST_F(MarketRoutes, DeltaRangesUseTheFirstFourRanges) {
  feed_last_hour();
  // Five ranges are given; the fifth is dropped without an error.
  json d = body(get("/api/deltaranges?symbol=NQ&ranges=1-4,5-19,20-99,100,200-300&limit=5"));
  ASSERT_EQ(d["ranges"].size(), 4u) << d.dump();
  EXPECT_EQ(d["ts"].size(), 5u);
  const auto parsed = parse_size_ranges("100");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].lo, 100);
  // A lone number leaves hi at 0 and does not repeat lo, so code that uses a range must not read
  // hi = 0 as a plain upper limit.
  EXPECT_EQ(parsed[0].hi, 0);
}

TEST_F(MarketRoutes, BigTradesAndFlowEvents) {
  // Asked before any print is fed, so the text is the fixed no-events sentence and not an empty
  // string.
  json empty = body(get("/api/flow?symbol=NQ"));
  EXPECT_EQ(empty["text"], std::string(FLOW_NO_EVENTS));
  feed_last_hour();
  json big = body(get("/api/bigtrades?symbol=NQ&threshold=40"));
  EXPECT_EQ(big["threshold"], 40);
  // The six prints of 40 meet a threshold of 40, so the limit is inclusive.
  EXPECT_EQ(big["trades"].size(), 6u);
  EXPECT_EQ(big["mode"], "manual");
  EXPECT_EQ(body(get("/api/bigtrades?symbol=NQ&threshold=2&limit=2"))["trades"].size(), 2u);

  // A limit of 0 is raised to one event, the newest.
  json one = body(get("/api/flow?symbol=NQ&limit=0"));
  ASSERT_EQ(one["events"].size(), 1u);
  EXPECT_EQ(one["events"][0]["ts"].get<int64_t>(), WALL - 21 * MIN);  // the newest marker
  json all = body(get("/api/flow?symbol=NQ&limit=500"));
  EXPECT_EQ(all["events"].size(), 6u);
  const std::string text = all["text"].get<std::string>();
  // Six lines are joined by five breaks, with none after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_THAT(text, ::testing::StartsWith(one["text"].get<std::string>()));  // newest first
}

TEST(MarketFlowText, LineCarriesKindSideSpanAndIceberg) {
  // The first event carries every optional field. The second has no k and reads as BIG TRADE, and
  // the third has side 0, which prints as a question mark.
  json events = json::array({json{{"ts", WALL}, {"p", 21000.25}, {"q", 25}, {"s", 1}, {"k", "sweep"}, {"n", 3},
                                  {"lo", 21000.0}, {"hi", 21000.5}, {"ice", true}},
                             json{{"ts", WALL}, {"p", 21000.0}, {"q", 7}, {"s", -1}},
                             json{{"ts", WALL}, {"p", 21000.0}, {"q", 7}, {"s", 0}, {"k", "abs"}}});
  const std::string text = flow_text(events);
  // The time is matched as digits only, so the pattern fixes the layout and not the hour shown.
  // Whole prices keep one decimal, as in 21000.0.
  const std::regex re(
      "\\d\\d:\\d\\d:\\d\\d  SWEEP BUY \\| 25 @ 21000\\.25 x3 range 21000\\.0-21000\\.5 \\[iceberg\\]\n"
      "\\d\\d:\\d\\d:\\d\\d  BIG TRADE SELL \\| 7 @ 21000\\.0\n"
      "\\d\\d:\\d\\d:\\d\\d  ABSORPTION \\? \\| 7 @ 21000\\.0");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(MarketRoutes, TemplatesSaveReplaceLoadAndDelete) {
  Response bad = send("POST", "/api/templates", R"({"name":"a/b","payload":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail(bad), "the name must not contain / or \\");
  // The doubled backslash is a JSON escape inside a raw string, so the route receives a name with
  // a single backslash.
  EXPECT_EQ(detail(send("POST", "/api/templates", R"({"name":"a\\b","payload":{}})")),
            "the name must not contain / or \\");
  EXPECT_EQ(detail(send("POST", "/api/templates", R"({"name":"  ","payload":{}})")), "name is required");
  EXPECT_EQ(detail(send("POST", "/api/templates", R"({"name":"x","payload":[1]})")), "payload must be an object");
  EXPECT_EQ(send("POST", "/api/templates", R"({"name":"x","payload":{}})", {{"Content-Type", "text/plain"}}).status,
            422);
  EXPECT_EQ(send("POST", "/api/templates", "[1]").status, 422);
  // A foreign page may not write.
  EXPECT_EQ(send("POST", "/api/templates", R"({"name":"x","payload":{}})",
                 {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}})
                .status,
            403);

  // The name is trimmed and a missing kind becomes workspace. The id is taken from the answer
  // itself, since its value is not fixed.
  json first = body(send("POST", "/api/templates", R"({"name":" Day ","payload":{"a":1}})"));
  EXPECT_EQ(first, json({{"ok", true}, {"id", first["id"]}, {"name", "Day"}, {"kind", "workspace"}}));
  // An empty kind also means workspace, so this hits the same kind and name: the payload is
  // replaced and the id stays.
  json again = body(send("POST", "/api/templates", R"({"name":"Day","kind":"","payload":{"a":2}})"));
  EXPECT_EQ(again["id"], first["id"]);
  json loaded = body(get("/api/templates/workspace/Day"));
  EXPECT_EQ(loaded, json({{"name", "Day"}, {"kind", "workspace"}, {"payload", {{"a", 2}}}}));
  send("POST", "/api/templates", R"({"name":"Other","kind":"chart","payload":{}})");
  EXPECT_EQ(body(get("/api/templates"))["templates"].size(), 2u);
  EXPECT_EQ(body(get("/api/templates?kind=chart"))["templates"].size(), 1u);

  EXPECT_EQ(send("DELETE", "/api/templates/workspace/Day", "", {{"Origin", "http://evil.example"}}).status, 403);
  // Only the first delete finds a row and answers true, which also shows that the refused one
  // above removed nothing.
  EXPECT_EQ(body(send("DELETE", "/api/templates/workspace/Day", "", {}))["ok"], true);
  EXPECT_EQ(body(send("DELETE", "/api/templates/workspace/Day", "", {}))["ok"], false);
  Response gone = get("/api/templates/workspace/Day");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail(gone), "template not found");
}

TEST_F(MarketRoutes, AlertsAddListAndDelete) {
  EXPECT_EQ(detail(send("POST", "/api/alerts", R"({"symbol":"NQ","price":"abc"})")), "price must be numeric");
  EXPECT_EQ(detail(send("POST", "/api/alerts", R"({"symbol":"NQ"})")), "price must be numeric");
  // A JSON true is not accepted as the number 1.
  EXPECT_EQ(detail(send("POST", "/api/alerts", R"({"symbol":"NQ","price":true})")), "price must be numeric");
  EXPECT_EQ(detail(send("POST", "/api/alerts", R"({"symbol":" ","price":1})")), "symbol is required");
  // A price may come as numeric text, and the symbol is trimmed before it is stored.
  json a = body(send("POST", "/api/alerts", R"({"symbol":" NQ ","price":"21000.5"})"));
  ASSERT_EQ(a["ok"], true);
  json b = body(send("POST", "/api/alerts", R"({"symbol":"ES","price":6000,"direction":"above","note":"n"})"));
  json list = body(get("/api/alerts"))["alerts"];
  ASSERT_EQ(list.size(), 2u);
  bool seen = false;
  for (const auto& row : list)
    if (row["id"] == a["id"]) {
      seen = true;
      EXPECT_EQ(row["symbol"], "NQ");
      EXPECT_EQ(row["direction"], "cross");
      EXPECT_EQ(row["price"].get<double>(), 21000.5);
    }
  EXPECT_TRUE(seen);
  // An id that is not an integer fails while the path is read, before any alert is looked up.
  EXPECT_EQ(send("DELETE", "/api/alerts/x", "", {}).status, 422);
  EXPECT_EQ(body(send("DELETE", "/api/alerts/" + std::to_string(b["id"].get<int64_t>()), "", {}))["ok"], true);
  EXPECT_EQ(body(send("DELETE", "/api/alerts/" + std::to_string(b["id"].get<int64_t>()), "", {}))["ok"], false);
  EXPECT_EQ(body(get("/api/alerts"))["alerts"].size(), 1u);
}

TEST_F(MarketRoutes, AlertsTakeOnlyPricesAndContractsThatCanBe) {
  const std::string price_text = "price must be a finite number above 0";
  const std::string symbol_text = "symbol must be a text of 1 to 64 characters";
  // NQ ticks 0.25: 2^53 ticks is 2^51 points; one tick further is refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"symbol":"NQ","price":1e308})", price_text},
      {R"({"symbol":"NQ","price":-1e308})", price_text},
      {R"({"symbol":"NQ","price":-5})", price_text},
      {R"({"symbol":"NQ","price":0})", price_text},
      {R"({"symbol":"NQ","price":"-0.0"})", price_text},
      {R"({"symbol":"NQ","price":2251799813685248.5})", price_text},
      {R"({"symbol":"NQ","price":"inf"})", "price must be numeric"},
      {R"({"symbol":["NQ"],"price":21000})", symbol_text},
      {R"({"symbol":7,"price":21000})", symbol_text},
      {R"({"symbol":{"s":"NQ"},"price":21000})", symbol_text},
      {R"({"symbol":")" + std::string(65, 'X') + R"(","price":21000})", symbol_text},
      {R"({"price":21000})", "symbol is required"},
  };
  // The binding named body hides the fixture's body() inside this loop, so answers are read
  // through detail().
  for (const auto& [body, sentence] : refused) {
    Response r = send("POST", "/api/alerts", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(detail(r), sentence) << body;
  }
  // None of the refused requests may have left a row behind.
  EXPECT_TRUE(body(get("/api/alerts"))["alerts"].empty());
  // The edge of the bound, a contract the station does not hold yet, 64 characters.
  for (const std::string& b : {std::string(R"({"symbol":"NQ","price":2251799813685248})"),
                              std::string(R"({"symbol":"YM 12-26","price":44000.5})"),
                              R"({"symbol":")" + std::string(64, 'X') + R"(","price":0.5})"})
    EXPECT_EQ(body(send("POST", "/api/alerts", b))["ok"], true) << b;
  json list = body(get("/api/alerts"))["alerts"];
  ASSERT_EQ(list.size(), 3u);
  int seen = 0;
  for (const json& row : list)
    if (row["symbol"] == "YM 12-26") {
      ++seen;
      EXPECT_EQ(row["price"], 44000.5);
      EXPECT_EQ(row["direction"], "cross");
    }
  EXPECT_EQ(seen, 1);
}

TEST_F(MarketRoutes, AStoreThatCannotWriteAnswers503) {
  // Saved while writes still work, so the replace and the delete below have a row to act on.
  ASSERT_EQ(body(send("POST", "/api/templates", R"({"name":"w","payload":{}})"))["ok"], true);
  // Writes fail from the first one on until clear(), so both cases meet the full disk.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"POST", "/api/templates", R"({"name":"w","payload":{}})", "the template could not be written: "},
      {"DELETE", "/api/templates/workspace/w", "", "the template could not be written: "},
  };
  for (const auto& [method, target, b, prefix] : cases) {
    Response r = send(method, target, b);
    EXPECT_EQ(r.status, 503) << method << " " << target << " " << r.body;
    EXPECT_TRUE(detail(r).starts_with(prefix)) << r.body;
  }
  vfs.clear();
  // The row is still there: neither the failed replace nor the failed delete removed it.
  EXPECT_EQ(store.list_templates().size(), 1u);
}

// Alert rows go through the store's queue: a disk that takes no write keeps the
// new alert queued and counted, and writes it once the disk takes it.
TEST_F(MarketRoutes, AnAlertTheDiskCannotTakeYetIsKeptAndWrittenLater) {
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  Response r = send("POST", "/api/alerts", R"({"symbol":"NQ","price":21000})");
  // Unlike templates, an alert is accepted although the disk refuses it, so a 200 does not mean
  // the row is on disk yet.
  EXPECT_EQ(r.status, 200) << r.body;
  // settle reports false while rows are still waiting, and true once the queue has been written.
  EXPECT_FALSE(store.settle());
  EXPECT_GE(store.unstored().rows, 1);
  vfs.clear();
  EXPECT_TRUE(store.settle());
  EXPECT_EQ(store.unstored().rows, 0);
  EXPECT_EQ(store.list_alerts(false).size(), 1u);
}

TEST_F(MarketRoutes, StatusSymbolsClockAndAbsentCalendar) {
  feed_last_hour();
  json s = body(get("/api/status"));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so a reordered status answer fails as well as a missing block.
  EXPECT_EQ(keys, (std::vector<std::string>{"feed", "symbols", "timeframes", "clock", "crypto", "news", "settings"}));
  EXPECT_EQ(s["clock"]["epoch_ms"], WALL);
  EXPECT_EQ(s["news"], json({{"status", "disabled"}, {"count", 0}}));
  EXPECT_EQ(s["crypto"]["message"],
            "crypto data comes from Binance - it loads once you allow that (feed badge of a crypto chart, or the "
            "Binance tile in the Dashboard)");
  EXPECT_EQ(s["settings"]["profileOpenEffective"], "17:00");
  EXPECT_EQ(s["settings"]["frameHzActual"], 0.0);
  // A new key in the settings block has to be counted here too.
  EXPECT_EQ(s["settings"].size(), 26u);

  json sym = body(get("/api/symbols"));
  EXPECT_EQ(sym["timeframes"], sym["timeframePresets"]);
  EXPECT_EQ(sym["timeframes"][0], "10s");
  EXPECT_EQ(sym["timeframeLimits"], config::timeframe_limits());
  EXPECT_TRUE(sym["symbols"].is_array());

  EXPECT_EQ(body(get("/api/clock")), sessions::exchange_clock(WALL));
  EXPECT_EQ(body(get("/api/news/next")), json({{"ok", true}, {"source", "builtin"}, {"event", nullptr}}));
  EXPECT_EQ(body(get("/api/news"))["events"], json::array());
  json refreshed = body(send("POST", "/api/news/refresh", "", {}));
  EXPECT_EQ(refreshed, json({{"ok", false}, {"status", "disabled"}, {"count", 0}}));
  EXPECT_EQ(send("POST", "/api/news/refresh", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  json levels = body(get("/api/levels?symbol=NQ"));
  // The highest fed price is 21000.0 + 0.25 * 7.
  EXPECT_EQ(levels["high"], 21001.75);
  EXPECT_EQ(levels["low"], 21000.0);
  EXPECT_EQ(get("/api/levels?symbol=NQ&open=08:30").status, 200);
  EXPECT_EQ(get("/api/levels?symbol=NQ&open=8h").status, 400);
  EXPECT_EQ(get("/api/meffort?symbol=NQ&tf=R4").status, 200);
}

TEST(MarketValidation, RangeAndBandEdges) {
  // A span of exactly 366 days is accepted, so the bound is inclusive.
  EXPECT_EQ(validate_range(1000, 1000 + MAX_RANGE_MS), (std::pair<int64_t, int64_t>(1000, 1000 + MAX_RANGE_MS)));
  // A pair of zeros passes, although a band otherwise needs price_from below price_to.
  EXPECT_EQ(validate_price_band(0.0, 0.0), (std::pair<double, double>(0.0, 0.0)));
  try {
    validate_price_band(std::nan(""), 1.0);
    // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.detail, "price_from/price_to have to be finite");
  }
  market::PrintView none;
  EXPECT_EQ(profiles::tick_window(none, 5, 10), (std::pair<size_t, size_t>(0, 0)));
  const std::vector<int64_t> t = {10, 20, 20, 30};
  const std::vector<double> p(4, 1.0);
  const std::vector<int32_t> q(4, 1);
  const std::vector<int8_t> s(4, 1);
  market::PrintView v{t, p, q, s};
  // The time bounds are inclusive while the indexes are half open: both prints at 20 sit at 1 and
  // 2, hence 1 to 3.
  EXPECT_EQ(profiles::tick_window(v, 20, 20), (std::pair<size_t, size_t>(1, 3)));
  // An end of 0 sets no upper bound, so all four prints are taken.
  EXPECT_EQ(profiles::tick_window(v, 0, 0), (std::pair<size_t, size_t>(0, 4)));
  // No print lies between 21 and 29; the window is empty and both indexes point at the place where
  // one would be, before the print at 30.
  EXPECT_EQ(profiles::tick_window(v, 21, 29), (std::pair<size_t, size_t>(3, 3)));
}

}  // namespace
}  // namespace qzv::routes_market
