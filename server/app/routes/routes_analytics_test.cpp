// The analytics window's data routes through the composition root's router: the
// error contract and its argument checks, the seat check, days and live, option
// levels in the chart's price space, news markers with their day ranges, and the
// shared pieces (day ranges, AI arguments, off-only bodies).
#include "app/routes/routes_analytics.hpp"

#include <gtest/gtest.h>

#include "app/routes/routes_analytics_fixture.hpp"

#include "app/app_analytics.hpp"
#include "app/app_news.hpp"
#include "analytics/news_events_service.hpp"
#include "testing/log_capture.hpp"

namespace qzv::app {
namespace {

using namespace analytics_station;

// Success and refusal replies go through the same check, so an error that a browser could store
// and show again after sign-in or consent fails the tests too.
void expect_no_store(const Response& r) {
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
}

// ---------------------------------------------------------------------------

TEST(AnalyticsRoutes, ErrorContractAndArguments) {
  // The account is signed in and has granted the TradingView transfer, so the refusals below come
  // from the arguments and not from the seat or consent check.
  Station s;
  s.sign_in(ONE, "pw-1");
  s.grant_tv(ONE);

  // The body is compared as exact text, which also fixes the order of the keys. The root stays
  // empty although the request names NQ, because the argument check refuses before a market is
  // settled.
  const Response foo = s.get("/api/analytics/days?root=NQ&foo=1");
  EXPECT_EQ(foo.status, 400);
  EXPECT_EQ(foo.body, R"({"ok":false,"code":"bad_request","error":"unknown parameter 'foo'","root":""})");
  expect_no_store(foo);

  struct Case {
    const char* target;
    int status;
    const char* code;
    const char* error;
    const char* root;
  };
  // The first row has two unknown names, b and a: 'a' is reported although b comes first in the
  // query, and token is let through. Argument errors carry an empty root, while unknown_root
  // repeats the one asked for. 4 and 46 lie just outside 5-45, and 1000001 lies one above the
  // row_ticks limit. The tf names are matched exactly, so neither 1H nor 60m passes for 1h.
  const Case cases[] = {
      {"/api/analytics/days?root=NQ&b=1&a=2&token=x", 400, "bad_request", "unknown parameter 'a'", ""},
      {"/api/analytics/live?root=NQ&days=5", 400, "bad_request", "unknown parameter 'days'", ""},
      {"/api/analytics/days?root=", 400, "bad_request", "root or symbol required", ""},
      {"/api/analytics/days?root=ZZ", 404, "unknown_root", "no Analytics data for 'ZZ'", "ZZ"},
      {"/api/analytics/options?root=ZZ", 404, "unknown_root", "no Analytics data for 'ZZ'", "ZZ"},
      {"/api/analytics/news?root=ZZ", 404, "unknown_root", "no Analytics data for 'ZZ'", "ZZ"},
      {"/api/analytics/live?root=ZZ", 404, "unknown_root", "ZZ is not an instrument of the station", "ZZ"},
      {"/api/analytics/live?root=", 400, "bad_request", "root or symbol required", ""},
      {"/api/analytics/days?root=NQ&days=4", 400, "bad_request", "days must be 5-45", ""},
      {"/api/analytics/days?root=NQ&days=46", 400, "bad_request", "days must be 5-45", ""},
      {"/api/analytics/days?root=NQ&days=3.5", 400, "bad_request", "days must be a whole number", ""},
      {"/api/analytics/days?root=NQ&row_ticks=1000001", 400, "bad_request",
       "row_ticks must be 0 (auto) or 1-1000000", ""},
      {"/api/analytics/days?root=NQ&tf=1H", 400, "bad_request", "tf must be one of 1d, 4h, 1h, 15m, 5m", ""},
      {"/api/analytics/days?root=NQ&tf=60m", 400, "bad_request", "tf must be one of 1d, 4h, 1h, 15m, 5m", ""},
      {"/api/analytics/live?root=NQ&after=x", 400, "bad_request", "after must be a whole number", ""},
      {"/api/analytics/news?root=NQ&to=1.5", 400, "bad_request", "to must be a whole number", ""},
  };
  // These bodies are compared as parsed JSON, so an extra or missing key fails here too.
  for (const Case& c : cases) {
    const Response r = s.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    const json b = body_of(r);
    EXPECT_EQ(b, json({{"ok", false}, {"code", c.code}, {"error", c.error}, {"root", c.root}})) << c.target;
    expect_no_store(r);
  }

  // Every spelling of the market reaches the days service as NQ, with the defaults.
  s.days->answers["NQ"] = {200, days_answer({"2026-01-05"})};
  // Lower case, a contract month after an encoded space and a dash inside the name all lead to NQ.
  // In the last query days and tf are present but empty, which counts as absent: the service still
  // sees 30 and 1d.
  for (const char* q : {"root=nq", "symbol=NQ%2012-26", "root=N-Q", "root=NQ&days=&tf=&row_ticks=0&token=t"}) {
    // The fake service collects its calls, so the list is emptied for the check of exactly one
    // call per request.
    s.days->calls.clear();
    const Response r = s.get(std::string("/api/analytics/days?") + q);
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
    ASSERT_EQ(s.days->calls.size(), 1u) << q;
    const FakeDays::Call& call = s.days->calls[0];
    EXPECT_EQ(call.root, "NQ");
    EXPECT_EQ(call.days, 30);
    EXPECT_EQ(call.row_ticks, 0);
    EXPECT_EQ(call.tf, "1d");
  }
}

TEST(AnalyticsRoutes, SeatCheck) {
  // Unlike an argument error, this refusal names the market, so the root has been read before the
  // seat is checked.
  const std::string login = R"({"ok":false,"code":"login","error":"Analytics needs a signed-in account - sign in first","root":"NQ"})";
  {
    Station s;
    // No session on a station without required sign-in.
    const Response none = s.get("/api/analytics/days?root=NQ", "");
    EXPECT_EQ(none.status, 403);
    EXPECT_EQ(none.body, login);
    expect_no_store(none);
    // A session that is no longer the seated account.
    s.sign_in(ONE, "pw-1");
    // Signing in TWO takes the seat from ONE, whose cookie is still sent below. The consent
    // granted to ONE makes sure that the refusal is about the seat: a missing consent would give
    // another code on the days route.
    s.sign_in(TWO, "pw-2");
    s.grant_tv(ONE);
    for (const char* route : {"days", "live", "options", "news"}) {
      const Response r = s.get(std::string("/api/analytics/") + route + "?root=NQ", ONE);
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.body, login) << route;
    }
  }
  // With required sign-in the request is refused with 401 and a body holding only "detail", not
  // with the ok, code, error and root of the analytics routes.
  Station required(true);
  const Response r = required.get("/api/analytics/days?root=NQ", "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body_of(r), json({{"detail", "qzv login required"}}));
}

TEST(AnalyticsRoutes, DaysAndLiveWithAndWithoutConsent) {
  Station s;
  s.sign_in(ONE, "pw-1");
  // The consent check comes before the service: the call list must stay empty, so that nothing is
  // asked of TradingView for this account.
  const Response days = s.get("/api/analytics/days?root=NQ");
  EXPECT_EQ(days.status, 403);
  EXPECT_EQ(days.body,
            R"({"ok":false,"code":"consent","error":"Analytics loads its candles from TradingView (USA) - allow that transfer first","root":"NQ"})");
  EXPECT_TRUE(s.days->calls.empty());
  // Live needs no consent to answer. The missing consent shows only as share false with its
  // reason, and the status stays 200.
  const Response live = s.get("/api/analytics/live?root=NQ&after=0");
  ASSERT_EQ(live.status, 200) << live.body;
  expect_no_store(live);
  const json l = body_of(live);
  EXPECT_EQ(l["ok"], true);
  EXPECT_EQ(l["root"], "NQ");
  EXPECT_EQ(l["live"], false);
  EXPECT_EQ(l["share"], false);
  EXPECT_EQ(l["shareReason"], "no consent to the transfer to TradingView");

  // A days service that cannot reach the public feed: 503 with the back-off.
  s.grant_tv(ONE);
  const Response down = s.get("/api/analytics/days?root=NQ");
  EXPECT_EQ(down.status, 503);
  // The wait is given twice, as text in the header and as a number in the body, and the two must
  // agree.
  EXPECT_EQ(down.headers.get("Retry-After"), "20");
  expect_no_store(down);
  EXPECT_EQ(body_of(down)["retryAfterS"], 20);
  EXPECT_EQ(body_of(down)["code"], "tv_unreachable");
  // Nothing is remembered of a failed answer.
  EXPECT_FALSE(s.app->analytics_seen("NQ"));
  // With consent given, share turns true even though the days request before it failed.
  EXPECT_EQ(body_of(s.get("/api/analytics/live?root=NQ"))["share"], true);
}

// Two markets' gets complete together: each answer is still paired with its own
// splice start, since nothing waits between the service's get and splice_from_ms.
TEST(AnalyticsRoutes, SplicePairingOfTwoMarketsCompletingTogether) {
  Station s;
  s.sign_in(ONE, "pw-1");
  s.grant_tv(ONE);
  // The fake service keeps each get waiting until release(), so both requests are under way before
  // either can finish.
  s.days->hold = true;
  s.days->answers["NQ"] = {200, days_answer({"2026-01-05"})};
  s.days->answers["ES"] = {200, days_answer({"2026-01-06"})};
  // The two starts lie 86,400,000 ms (one day) apart, so a start paired with the wrong market
  // shows up in the comparison below.
  s.days->starts = {{"NQ", 1767600000000}, {"ES", 1767686400000}};
  App& app = *s.app;
  std::vector<int> statuses;
  // A coroutine lambda reaches its captures through the lambda object, so it is kept in a named
  // variable that outlives both requests. A temporary would be gone while they still wait.
  auto request = [&](const char* root) -> http::Task<void> {
    http::Request req = http::make_request("GET", std::string("/api/analytics/days?root=") + root, "",
                                           {{"Host", "127.0.0.1:7020"}, {"Cookie", "qzv_session=" + s.cookies[ONE]}});
    Response r = co_await app.router.handle(req);
    statuses.push_back(r.status);
  };
  asio::co_spawn(s.loop, request("NQ"), asio::detached);
  asio::co_spawn(s.loop, request("ES"), asio::detached);
  // Both gets must be held at this point. Releasing earlier could let one request finish alone,
  // and the test would prove nothing about pairing.
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return s.days->held.size() == 2; }));
  s.days->release();
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return statuses.size() == 2; }));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // The order counts as well as the pairs: NQ was started first and must be asked for first.
  const std::vector<std::pair<std::string, int64_t>> want = {{"NQ", 1767600000000}, {"ES", 1767686400000}};
  EXPECT_EQ(s.days->asked, want);
  // No station state admits a splice: both remembered unchanged.
  EXPECT_EQ(s.app->analytics_seen("ES")->body, s.days->answers["ES"].body);
  // A null splice next to the unchanged body means that the answer was remembered as the service
  // gave it.
  EXPECT_TRUE(s.app->analytics_seen("ES")->splice.is_null());
}

// ---------------------------------------------------------------------------
// Options

TEST(AnalyticsRoutes, OptionLevelsInTheChartsPriceSpace) {
  Station s(false, true);
  s.sign_in(ONE, "pw-1");
  s.grant_cboe(ONE);
  // This price source knows 5012.25 for ES at every moment and nothing for other roots. It lets
  // the test build the expected payload directly from the reader and compare it with the route's
  // bytes.
  const App::OptionsReader::PriceAt at_any = [](std::string_view root, int64_t) -> std::optional<double> {
    if (root == "ES") return 5012.25;
    return std::nullopt;
  };

  const Response r = s.get("/api/analytics/options?root=ES");
  ASSERT_EQ(r.status, 200) << r.body;
  expect_no_store(r);
  EXPECT_EQ(r.body, ra::analytics_json(s.app->options_reader.payload_for("ES", 0, at_any)));
  // The encoder writes no space after a comma and escapes everything outside ASCII. The search
  // covers the whole body, so a text value containing a comma and a space would fail it as well.
  EXPECT_EQ(r.body.find(", "), std::string::npos);
  for (unsigned char ch : r.body) EXPECT_LT(ch, 0x80);
  json p = body_of(r);
  // Levels are moved from the index to the future by the basis: 5112.25 - 12.25 gives a call wall
  // of 5100 and 4912.25 - 12.25 a put wall of 4900.
  EXPECT_EQ(p["basis"], 12.25);
  EXPECT_EQ(p["basisOk"], true);
  EXPECT_EQ(p["callWall"], 5112.25);
  EXPECT_EQ(p["putWall"], 4912.25);
  EXPECT_EQ(p["flip"], 5035.11);
  EXPECT_EQ(p["totalGex"], -20525286);
  // The request keeps the polling of SPX awake.
  const json state = s.app->options_reader.state();
  // Only the underlying of the requested market is woken: ES leads to SPX, and NDX stays without
  // demand.
  EXPECT_EQ(state["underlyings"]["SPX"]["demand"], true) << state.dump();
  EXPECT_EQ(state["underlyings"]["NDX"]["demand"], false) << state.dump();

  // A remembered ES answer in a price space 4 ticks up (no station state of that name).
  s.app->analytics->remember(
      "ES", {days_answer({"2026-01-05"}), nullptr, {{"symbol", "ES 12-26"}, {"offsetTicks", 4}, {"confirmedAt", 1}}});
  // An ES tick is 0.25, so 4 ticks add 1.00 to every level: the basis goes from 12.25 to 13.25 and
  // the call wall from 5112.25 to 5113.25. The negative from is accepted, not refused as a bad
  // argument.
  p = body_of(s.get("/api/analytics/options?root=ES&from=-5"));
  EXPECT_EQ(p["basis"], 13.25);
  EXPECT_EQ(p["callWall"], 5113.25);
  // A days answer the splice did not change: no shift again.
  s.grant_tv(ONE);
  // This answer takes the place of the shifted one in memory. Its space is null, so the levels
  // must return to 12.25 and 5112.25 instead of keeping the old shift.
  s.days->answers["ES"] = {200, days_answer({"2026-01-06"})};
  ASSERT_EQ(s.get("/api/analytics/days?root=ES").status, 200);
  EXPECT_TRUE(s.app->analytics_seen("ES")->space.is_null());
  p = body_of(s.get("/api/analytics/options?root=ES"));
  EXPECT_EQ(p["basis"], 12.25);
  EXPECT_EQ(p["callWall"], 5112.25);
}

TEST(AnalyticsRoutes, OptionRefusalsAndFailures) {
  Station s(false, true);
  s.sign_in(ONE, "pw-1");
  // No option underlying: the service's own answer, without any consent.
  Response r = s.get("/api/analytics/options?root=GC");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), json::parse(R"({"ok": true, "root": "GC", "available": false, "reason": "no free option data for GC - GEX covers ES, MES, NQ, MNQ, RTY, M2K, YM, MYM"})"));
  // NQ does have an option underlying, so here the Cboe consent is asked for, under its own code
  // consent_cboe.
  r = s.get("/api/analytics/options?root=NQ");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"ok":false,"code":"consent_cboe","error":"GEX and option trades load the delayed option data of Cboe (USA) - allow that transfer first","root":"NQ"})");
  // The consent is still missing, yet the reply is 200 with the reason: the station's switch is
  // looked at before the consent.
  s.settings.set("options_enabled", false);
  r = s.get("/api/analytics/options?root=NQ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), json::parse(R"J({"ok": true, "root": "NQ", "available": false, "reason": "GEX and option trades are switched off on this station (options_enabled in config.json)"})J"));
  // Both obstacles are removed, so the requests that follow reach the payload function.
  s.settings.set("options_enabled", true);
  s.grant_cboe(ONE);

  // A negative start counts as 0; a payload that throws is a logged 500.
  std::vector<int64_t> froms;
  // The replacement notes the start before it throws, so the value handed over can be checked even
  // though the request fails.
  s.app->options_reader.payload_for = [&froms](const std::string&, int64_t from, App::OptionsReader::PriceAt) -> json {
    froms.push_back(from);
    throw std::out_of_range("bad snapshot row");
  };
  testing::LogCapture log("qzv.options");
  r = s.get("/api/analytics/options?root=ES&from=-7");
  // One entry of 0 shows both that -7 was raised to 0 and that the failed payload was not tried a
  // second time.
  EXPECT_EQ(froms, std::vector<int64_t>{0});
  EXPECT_EQ(r.status, 500);
  // The reply names only the type of the exception. Its text, "bad snapshot row", does not appear
  // in the body.
  EXPECT_EQ(r.body, R"J({"ok":false,"code":"internal","error":"the option data could not be read (std::out_of_range)","root":"ES"})J");
  expect_no_store(r);
  EXPECT_NE(log.text().find("options ES: answer failed"), std::string::npos) << log.text();
}

// ---------------------------------------------------------------------------
// News

TEST(AnalyticsRoutes, NewsMarkersAndTheirDayRanges) {
  Station s;
  s.sign_in(ONE, "pw-1");
  // No consent has been granted on this station, so the markers themselves need none. The window
  // spans 16 days.
  Response r = s.get("/api/analytics/news?root=NQ&from=1768885200000&to=1770267600000");
  ASSERT_EQ(r.status, 200) << r.body;
  expect_no_store(r);
  const json p = body_of(r);
  std::vector<std::string> ids;
  for (const json& e : p["events"]) {
    ids.push_back(e["id"]);
    if (e["id"].get<std::string>().find("fomc") != std::string::npos)
      EXPECT_EQ(e["title"], "FOMC rate decision + press conference");
  }
  // A wrong count has to stop the test here, since the loop below reads six entries by index.
  ASSERT_EQ(ids.size(), 6u) << p.dump();
  // The kinds are checked position by position, so the order of the events is part of the
  // expectation.
  const char* kinds[] = {"gdp", "pce", "fomc", "ppi", "ism_mfg", "ism_services"};
  for (size_t i = 0; i < 6; ++i) EXPECT_NE(ids[i].find(kinds[i]), std::string::npos) << ids[i];
  NewsParts& news = *s.app->news;
  // The request itself makes the demand active, and the window start belonging to this end is the
  // from that was asked for.
  EXPECT_TRUE(news.markers->demand_active());
  EXPECT_EQ(news.markers->window_start(1770267600000), 1768885200000);

  // What the route hands the service as day ranges.
  std::vector<json> ranges;
  // The function is copied before it is replaced. Through a reference to the member the wrapper
  // would call itself without end.
  auto real = s.app->news_events_payload_for;
  s.app->news_events_payload_for = [&ranges, real](const std::string& root, int64_t from, int64_t to,
                                                   const json& days) {
    ranges.push_back(days);
    // The recorded ranges are not passed on. The real function gets null, so the answers do not
    // depend on the made-up days.
    return real(root, from, to, json());
  };
  s.days->answers["NQ"] = {200, days_answer({"2026-01-05"})};
  // Without TradingView consent none, even after a days answer...
  s.grant_tv(ONE);
  ASSERT_EQ(s.get("/api/analytics/days?root=NQ").status, 200);
  // The days answer is still remembered, but withdrawing the consent must keep its ranges from the
  // news service.
  s.grant_tv(ONE, false);
  ASSERT_EQ(s.get("/api/analytics/news?root=NQ").status, 200);
  // ...and with consent but before any days answer of the market, none either.
  s.grant_tv(ONE);
  ASSERT_EQ(s.get("/api/analytics/news?root=ES").status, 200);
  // The wrapper adds one entry per news request, so ranges[0] belongs to NQ without consent and
  // ranges[1] to ES without a days answer.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].is_null());
  EXPECT_TRUE(ranges[1].is_null());

  // Two days answers of 40 and 45 days with 30 in common: 55 dates, sorted.
  std::vector<std::string> first, second;
  // The first list holds days 0-39 and the second days 10-54. Days 10-39 are in both, so 40 + 45 -
  // 30 = 55.
  for (int i = 0; i < 40; ++i) first.push_back(day_n(i));
  for (int i = 10; i < 55; ++i) second.push_back(day_n(i));
  routes_analytics::DayRanges& memo = s.app->analytics->day_ranges;
  s.days->answers["NQ"] = {200, days_answer(first)};
  ASSERT_EQ(s.get("/api/analytics/days?root=NQ&days=40").status, 200);
  // A news request follows each days answer, so the first answer is read for its ranges before the
  // second replaces it.
  ASSERT_EQ(s.get("/api/analytics/news?root=NQ").status, 200);
  s.days->answers["NQ"] = {200, days_answer(second)};
  ASSERT_EQ(s.get("/api/analytics/days?root=NQ&days=45").status, 200);
  ASSERT_EQ(s.get("/api/analytics/news?root=NQ").status, 200);
  const json merged = ranges.back();
  ASSERT_EQ(merged.size(), 55u);
  for (int i = 0; i < 55; ++i) EXPECT_EQ(merged[i]["date"], day_n(i));
  // A merged day keeps these seven fields and no others. Here start and end equal s0 and s1, which
  // lie 23 hours apart.
  EXPECT_EQ(merged[0], json({{"date", day_n(0)}, {"h", 101.5}, {"l", 99.25}, {"s0", 1767600000000},
                              {"s1", 1767682800000}, {"start", 1767600000000}, {"end", 1767682800000}}));
  // The count is taken after both answers were merged, so any later rise means that known bytes
  // were parsed again.
  const int64_t parsed = memo.parses.load();
  // The same bytes object again (a repeated days answer included): not parsed again.
  ASSERT_EQ(s.get("/api/analytics/days?root=NQ&days=45").status, 200);
  ASSERT_EQ(s.get("/api/analytics/news?root=NQ").status, 200);
  EXPECT_EQ(memo.parses.load(), parsed);
  EXPECT_EQ(ranges.back(), merged);

  // A failing build: a logged 500.
  s.app->news_events_payload_for = [](const std::string&, int64_t, int64_t, const json&) -> json {
    throw std::runtime_error("archive damaged");
  };
  testing::LogCapture log("qzv.news");
  // A from of -1 is not a bad argument: the request gets as far as the build, whose failure is
  // what the reply reports.
  r = s.get("/api/analytics/news?root=NQ&from=-1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"J({"ok":false,"code":"internal","error":"the news markers could not be built (std::runtime_error)","root":"NQ"})J");
  EXPECT_NE(log.text().find("news events NQ: answer failed"), std::string::npos) << log.text();
}

// Days, options and news answers of one market at once: the remembered answer
// changes between two byte objects while the option and news answers read it in
// workers (and the news answers merge day ranges); every answer is whole.
TEST(AnalyticsConcurrency, DaysOptionsAndNewsOfOneMarketAtOnce) {
  Station s(false, true);
  s.sign_in(ONE, "pw-1");
  s.grant_tv(ONE);
  s.grant_cboe(ONE);
  // The lists hold days 0-39 and 20-64. They overlap, so a merge has both dates to join and dates
  // to add.
  std::vector<std::string> a_days, b_days;
  for (int i = 0; i < 40; ++i) a_days.push_back(day_n(i));
  for (int i = 20; i < 65; ++i) b_days.push_back(day_n(i));
  const AnalyticsDays::Answer a{200, days_answer(a_days)}, b{200, days_answer(b_days)};
  int gets = 0;
  // Even gets receive a and odd gets b, so the remembered answer keeps changing while the workers
  // read it.
  s.days->on_get = [&](const std::string& root) { s.days->answers[root] = (gets++ % 2) ? b : a; };
  constexpr int ROUNDS = 12;
  std::vector<std::pair<std::string, Response>> done;
  // The target is taken by value and so lives in the coroutine frame. A reference would point to
  // the caller's temporary string, which is gone before the loop runs the request.
  auto request = [&](std::string target) -> http::Task<void> {
    http::Request req = http::make_request("GET", target, "",
                                           {{"Host", "127.0.0.1:7020"}, {"Cookie", "qzv_session=" + s.cookies[ONE]}});
    Response r = co_await s.app->router.handle(req);
    done.emplace_back(target, std::move(r));
  };
  for (int i = 0; i < ROUNDS; ++i) {
    asio::co_spawn(s.loop, request("/api/analytics/days?root=ES"), asio::detached);
    asio::co_spawn(s.loop, request("/api/analytics/options?root=ES"), asio::detached);
    asio::co_spawn(s.loop, request("/api/analytics/news?root=ES"), asio::detached);
  }
  // Three routes in 12 rounds make 36 replies. Nothing is judged before all of them have arrived,
  // and this wait is given its own limit.
  ASSERT_TRUE(testing::run_until(s.loop, [&] { return done.size() == 3 * ROUNDS; }, 60000));
  for (const auto& [target, r] : done) {
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    const json body = json_out::parse(r.body);
    if (target.find("/days") != std::string::npos) {
      // The bytes must equal one of the two answers in full. A mixture of both would still be
      // valid JSON, so parsing alone would not find it.
      EXPECT_TRUE(r.body == *a.body || r.body == *b.body) << target;
    } else if (target.find("/options") != std::string::npos) {
      // No days answer here is spliced, so no shift applies and the levels stay the same whichever
      // answer was remembered.
      EXPECT_EQ(body["basis"], 12.25) << target;
      EXPECT_EQ(body["callWall"], 5112.25) << target;
    } else {
      EXPECT_EQ(body["ok"], true) << target;
      EXPECT_TRUE(body["events"].is_array()) << target;
    }
  }
  // The memory stayed whole: both answers again give every date of either, in order.
  routes_analytics::DayRanges& memo = s.app->analytics->day_ranges;
  // Days 0-39 and 20-64 share 20 dates, so 40 + 45 - 20 = 65 must come back.
  memo.get("ES", a.body);
  const json ranges = memo.get("ES", b.body);
  ASSERT_EQ(ranges.size(), 65u);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(ranges[i]["date"], day_n(i));
}

TEST(DayRanges, MergeKeepsTheLastSeventyAndSkipsWhatIsNoDay) {
  routes_analytics::DayRanges memo;
  // With no answer and nothing remembered for the market the result is null, not an empty list.
  EXPECT_TRUE(memo.get("NQ", nullptr).is_null());
  std::vector<std::string> a, b;
  for (int i = 0; i < 50; ++i) a.push_back(day_n(i));
  // Days 0-49 and 40-79 give 80 different dates. The limit of 70 drops the oldest ten, so the
  // merged list begins at day 10 and ends at day 79.
  for (int i = 40; i < 80; ++i) b.push_back(day_n(i));
  EXPECT_EQ(memo.get("NQ", days_answer(a)).size(), 50u);
  const json merged = memo.get("NQ", days_answer(b));
  ASSERT_EQ(merged.size(), 70u);
  EXPECT_EQ(merged.front()["date"], day_n(10));
  EXPECT_EQ(merged.back()["date"], day_n(79));
  // No remembered answer any more, or one that cannot be read: the memory.
  EXPECT_EQ(memo.get("NQ", nullptr), merged);
  EXPECT_EQ(memo.get("NQ", std::make_shared<const std::string>("{broken")), merged);
  // Day objects without a date, and missing range fields as null.
  const auto odd = std::make_shared<const std::string>(
      R"({"ok":true,"days":[{"date":""},{"h":1},"x",{"date":"2027-01-01","h":5}]})");
  // Of the four entries the one with an empty date, the one without a date and the plain text are
  // skipped. ES also starts empty here: the 70 days of NQ are not mixed in.
  const json with = memo.get("ES", odd);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0], json({{"date", "2027-01-01"}, {"h", 5}, {"l", nullptr}, {"s0", nullptr}, {"s1", nullptr},
                           {"start", nullptr}, {"end", nullptr}}));
}

// ---------------------------------------------------------------------------
// Shared argument pieces

TEST(AnalyticsArgs, AiDaysAndOverlays) {
  // The raw value is JSON because the argument may be text or a number. Null, empty and blank text
  // take a default that depends on the timeframe: 45 for 4h, 20 for 1h, 10 for 5m. 20.0 is refused
  // although its value is whole, since only integers and their text count. The number 2^63 does
  // not fit a signed 64-bit integer and must be reported as out of range, not wrapped to a
  // negative value.
  struct DaysCase {
    json raw;
    const char* tf;
    int want;          // 0: refused
    const char* error;
  } days[] = {
      {"20", "1d", 20, nullptr},    {20, "1d", 20, nullptr},     {nullptr, "4h", 45, nullptr},
      {"", "1h", 20, nullptr},      {" ", "5m", 10, nullptr},    {20.0, "1d", 0, "days must be a whole number"},
      {true, "1d", 0, "days must be a whole number"},             {json::array(), "1d", 0, "days must be a whole number"},
      {50, "1d", 0, "days must be 5-45"},                         {"4", "1d", 0, "days must be 5-45"},
      {"x", "1d", 0, "days must be a whole number"},              {json(uint64_t{1} << 63), "1d", 0, "days must be 5-45"},
  };
  // A refusal arrives as an exception, so each path checks the other's absence: a normal return
  // requires that no error was expected, and a catch requires that one was.
  for (const DaysCase& c : days) {
    try {
      EXPECT_EQ(ra::ai_days_arg(c.raw, c.tf), c.want) << c.raw.dump();
      EXPECT_EQ(c.error, nullptr) << c.raw.dump();
    } catch (const ra::AnalyticsError& e) {
      ASSERT_NE(c.error, nullptr) << c.raw.dump() << " " << e.message;
      EXPECT_EQ(e.message, c.error) << c.raw.dump();
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.root, "");
    }
  }
  // Null is not a valid value for a single overlay. An unknown name is reported before a wrong
  // value, as 'vol' is ahead of the bad gex. Of two unknown names 'vol' is reported although 'zz'
  // is written first.
  struct OverlayCase {
    const char* raw;
    const char* error;
  } overlays[] = {
      {R"({"news":"on"})", "overlays.news must be true or false"},
      {R"({"gex":true,"news":null})", "overlays.news must be true or false"},
      {R"([true])", "overlays must be an object of gex, optionTrades and news (true or false)"},
      {R"({"vol":true,"gex":1})", "unknown overlay 'vol'"},
      {R"({"zz":true,"vol":true})", "unknown overlay 'vol'"},
  };
  for (const OverlayCase& c : overlays) {
    try {
      ra::ai_overlays(json::parse(c.raw), "NQ");
      // Reached only when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.raw;
    } catch (const ra::AnalyticsError& e) {
      EXPECT_EQ(e.message, c.error) << c.raw;
      EXPECT_EQ(e.root, "NQ");
    }
  }
  // Null for the whole argument is allowed and means no overlays, while an array in its place is
  // refused above.
  const analytics_ai::Overlays none = ra::ai_overlays(nullptr, "NQ");
  EXPECT_FALSE(none.gex || none.option_trades || none.news);
  // An overlay that is not named, here gex, stays off.
  const analytics_ai::Overlays some = ra::ai_overlays(json::parse(R"({"optionTrades":true,"news":false})"), "NQ");
  EXPECT_FALSE(some.gex);
  EXPECT_TRUE(some.option_trades);
  EXPECT_FALSE(some.news);
}

TEST(AnalyticsArgs, OffOnlyBodies) {
  // A body is off-only when it switches at least one thing off and sets nothing else, so an empty
  // body or one with only a root does not qualify. The interval is off at 0, not at false. With
  // clear it is true that counts and false that does not. A further setting such as provider
  // spoils the result even beside interval 0.
  struct Case {
    const char* body;
    bool off;
  } cases[] = {
      {R"({})", false},
      {R"({"root":"NQ","statement":true})", false},
      {R"({"schedule":false})", true},
      {R"({"root":"NQ","interval":0,"alerts":false,"paint":false,"phone":false})", true},
      {R"({"root":"NQ","clear":true})", true},
      {R"({"root":"NQ","interval":false})", false},
      {R"({"root":"NQ","interval":60})", false},
      {R"({"root":"NQ","alerts":true})", false},
      {R"({"root":"NQ","closeTicks":8})", false},
      {R"({"root":"NQ","clear":false})", false},
      {R"({"root":"NQ","interval":0,"provider":"ollama"})", false},
      {R"({"schedule":true,"statement":true})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ra::auto_off_only(json::parse(c.body)), c.off) << c.body;
}

TEST(AnalyticsArgs, RequestBodiesAndTheEncoder) {
  auto body = [](std::string text) {
    http::Request req = http::make_request("POST", "/x", std::move(text));
    return ra::analytics_request_body(req);
  };
  // An empty body and one of white space alone are read as an object without fields, so a request
  // may leave the body out.
  EXPECT_EQ(body(""), json::object());
  EXPECT_EQ(body("  \n"), json::object());
  EXPECT_EQ(body(R"({"a":1})"), json({{"a", 1}}));
  // Valid JSON of another kind, null included, gets the same message as text that cannot be
  // parsed.
  for (const char* bad : {"[1]", "\"x\"", "{nope", "null"}) {
    try {
      body(bad);
      ADD_FAILURE() << bad;
    } catch (const ra::AnalyticsError& e) {
      EXPECT_EQ(e.message, "the request body must be a JSON object") << bad;
    }
  }
  EXPECT_EQ(ra::analytics_json({{"t", "Zürich"}, {"v", 1.0}}), R"({"t":"Z\u00fcrich","v":1.0})");
  EXPECT_THROW(ra::analytics_json({{"v", std::nan("")}}), json_out::NonFiniteError);
}

}  // namespace
}  // namespace qzv::app
