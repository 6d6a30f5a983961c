// The analytics window's routes through the real binary: the account hub seats
// Trader One; the NQ-8 candles come from the fake charting websocket (reached
// through the host map); a fake NinjaTrader add-on delivers the history and the
// prints of NQ 12-26; an AI analysis runs against the fake local model server and
// its result, the alerts' cursor and the auto mode's consent and plan follow;
// with the charting service gone a market not fetched yet answers 503 with its
// back-off.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/day_candles.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_charting.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeAddon;

namespace {

using F = qzv::testing::FakeCharting;
constexpr const char* ACCOUNT = "Trader One";
constexpr int64_t MIN = 60000;

std::string series_message(const qzv::tvdata::Candles& c) {
  json rows = json::array();
  for (size_t i = 0; i < c.ts.size(); ++i)
    rows.push_back({{"i", i}, {"v", {c.ts[i], c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]}}});
  return qzv::json_out::compact(
      {{"m", "timescale_update"}, {"p", json::array({"cs_abcdefghijkl", {{"s1", {{"s", rows}}}}})}});
}

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

struct Station {
  qzv::testing::FakeHub hub;
  qzv::testing::FakeOllama ollama;
  qzv::testing::TestCa ca;
  qzv::testing::TempDir ca_dir{"qzv-ca-anaroutes"};
  std::unique_ptr<F> charting;
  StationTree tree;
  ServerProcess p;
  FakeAddon nt;
  std::string cookie;
  int port = 0;
  const std::string nq = "NQ 12-26";
  const qzv::testing::DayCandles c = qzv::testing::day_candles();

  void start(bool simulator) {
    charting = std::make_unique<F>(ca.issue({"data.tradingview.com"}));
    charting->start();
    const std::string done = R"({"m":"series_completed","p":["cs_abcdefghijkl","s1","streaming","s1_1"]})";
    charting->script_when(R"("symbol_1","5",)", {F::send(F::frame(series_message(c.m5))), F::send(F::frame(done))});
    charting->script_when(R"("symbol_1","15",)",
                          {F::send(F::frame(series_message(c.m15))), F::send(F::frame(done))});
    charting->script_when(R"("symbol_1","1D",)",
                          {F::send(F::frame(series_message(c.daily))), F::send(F::frame(done))});
    ollama.on_chat([](const qzv::testing::FakeOllama::Request&) {
      return qzv::testing::FakeOllama::chat_answer(
          R"({"bias":"long","confidence":0.6,"summary":"s","analysis":"a","levels":[],"zones":[],"scenarios":[]})");
    });
    hub.add_account(ACCOUNT, "pw-1", 2000);
    hub.start();
    const auto ca_file = ca_dir / "ca.pem";
    std::ofstream(ca_file) << ca.pem();
    tree.write_config({{"qzv_login_required", true},
                       {"qzv_hub_url", hub.base_url()},
                       {"simulator_enabled", simulator},
                       {"ollama_url", ollama.url()},
                       {"ai_provider", "ollama"}});
    const std::map<std::string, std::string> env = {
        {"QZV_TEST_CA", ca_file.string()},
        {"QZV_TEST_HOSTS", "data.tradingview.com=127.0.0.1:" + std::to_string(charting->port())}};
    ASSERT_TRUE(p.serve(tree, env)) << p.err();
    port = tree.http_port();
    const SignIn login = sign_in(port, ACCOUNT, "pw-1");
    ASSERT_EQ(login.reply.status, 200) << login.reply.body;
    cookie = login.cookie;
  }
  void allow_tradingview() {
    const HttpReply grant = grant_tradingview(port, cookie, ACCOUNT);
    ASSERT_EQ(grant.status, 200) << grant.body;
  }
  // The add-on's history and prints of NQ 12-26: the NQ-8 running day's
  // 15-minute candles traced by four prints each, its history reported loaded.
  void stream_nq() {
    ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
    nt.hello("1.7.4", {nq});
    ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
    nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
    const int64_t first = (c.m15.ts.back() - 6 * 3600) * 1000;
    for (size_t i = 0; i < c.m15.ts.size(); ++i) {
      const int64_t t = c.m15.ts[i] * 1000;
      if (t < first) continue;
      nt.trade(nq, t + MIN, c.m15.open[i], 1);
      nt.trade(nq, t + 7 * MIN, c.m15.high[i], 1);
      nt.trade(nq, t + 10 * MIN, c.m15.low[i], 1);
      nt.trade(nq, t + 14 * MIN, c.m15.close[i], 1, "S");
    }
    nt.histdone(nq, {{"ok", true}});
  }
  std::vector<std::pair<std::string, std::string>> headers() const {
    auto h = JSON_TYPE;
    h.push_back({"Cookie", cookie});
    return h;
  }
  HttpReply get(const std::string& target) { return http_get(port, target, {{"Cookie", cookie}}); }
  void stop() {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.err();
  }
};

}  // namespace

TEST(AnalyticsRoutes, DaysLiveAnAiAnalysisAndTheAutoMode) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.start(false));
  ASSERT_NO_FATAL_FAILURE(s.stream_nq());

  // Without the TradingView consent: no candles, but the live price path.
  auto refused = s.get("/api/analytics/days?root=NQ");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"code":"consent","error":"Analytics loads its candles from TradingView (USA) - allow that transfer first","root":"NQ"})");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  const json live = parse(s.get("/api/analytics/live?root=NQ").body);
  EXPECT_EQ(live["share"], false) << live.dump();
  EXPECT_EQ(live["shareReason"], "no consent to the transfer to TradingView");
  // Without a session the guard answers first.
  EXPECT_EQ(http_get(s.port, "/api/analytics/days?root=NQ").status, 401);

  ASSERT_NO_FATAL_FAILURE(s.allow_tradingview());
  // The NQ-8 days of the fake (their running day long over by the wall clock, so
  // the answer is not live and nothing of the station is spliced in: the splice
  // itself needs the days service's clock, and is tested in-process over the
  // real NinjaTrader listener).
  auto r = s.get("/api/analytics/days?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400) << s.p.err();
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const json days = parse(r.body);
  EXPECT_EQ(days["ok"], true);
  EXPECT_EQ(days["source"], "tradingview");
  EXPECT_EQ(days["tvSymbol"], "CME_MINI:NQ1!");
  ASSERT_EQ(days["days"].size(), 7u);
  EXPECT_EQ(days["days"][0]["date"], "2026-02-24");
  EXPECT_EQ(days["days"].back()["date"], "2026-03-04");
  // The live path of the station's own NQ 12-26 prints, shared with the consent.
  const json shared = parse(s.get("/api/analytics/live?root=NQ").body);
  EXPECT_EQ(shared["share"], true) << shared.dump();
  EXPECT_EQ(shared["root"], "NQ");

  // An AI analysis of the same market over five days: polled until done.
  auto start = http_request(s.port, "POST", "/api/analytics/ai", s.headers(),
                            json{{"root", "nq"}, {"days", 5}, {"overlays", {{"news", false}}}}.dump());
  ASSERT_EQ(start.status, 200) << start.body;
  const json started = parse(start.body);
  const std::string job = started.value("job", "");
  EXPECT_EQ(job.size(), 12u);
  EXPECT_EQ(started["root"], "NQ");
  json view;
  ASSERT_TRUE(eventually([&] {
    view = parse(s.get("/api/analytics/ai/" + job).body);
    return view.value("state", "") == "done" || view.value("state", "") == "error";
  })) << view.dump();
  EXPECT_EQ(view["state"], "done") << view.dump();
  EXPECT_EQ(view["auto"], false);
  EXPECT_EQ(view["days"], 5);
  EXPECT_TRUE(view["result"].is_object());
  EXPECT_EQ(s.ollama.requests("/api/chat").size(), 1u);
  auto cancel = http_request(s.port, "DELETE", "/api/analytics/ai/" + job, s.headers(), "");
  EXPECT_EQ(parse(cancel.body), json({{"ok", true}, {"job", job}, {"cancelled", false}}));

  // The newest result of the market, the alerts' cursor and the auto mode's consent.
  json latest;
  ASSERT_TRUE(eventually([&] {
    latest = parse(s.get("/api/analytics/ai-latest?root=NQ").body);
    return latest.value("ts", json(0)) != 0;
  })) << latest.dump();
  EXPECT_EQ(latest["auto"], false);
  EXPECT_TRUE(latest["result"].is_object());
  const json alerts = parse(s.get("/api/analytics/ai-alerts?since=0&epoch=0").body);
  EXPECT_EQ(alerts["ok"], true) << alerts.dump();
  EXPECT_EQ(alerts["events"], json::array());
  EXPECT_EQ(alerts["acct"].get<std::string>().size(), 16u);
  auto consent = http_request(s.port, "POST", "/api/analytics/auto", s.headers(),
                              json{{"schedule", true}, {"statement", true}}.dump());
  ASSERT_EQ(consent.status, 200) << consent.body;
  EXPECT_EQ(parse(consent.body)["consent"]["granted"], true);
  auto plan = http_request(s.port, "POST", "/api/analytics/auto", s.headers(),
                           json{{"root", "NQ"}, {"interval", 900}, {"alerts", true}}.dump());
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(parse(plan.body)["interval"], 900);
  EXPECT_EQ(parse(s.get("/api/analytics/auto?root=NQ").body)["settings"]["alerts"], true);

  // The charting service gone: a market never fetched answers 503 with its back-off.
  s.charting->stop();
  auto down = s.get("/api/analytics/days?root=ES");
  EXPECT_EQ(down.status, 503) << down.body << s.p.err();
  EXPECT_EQ(down.header("Retry-After"), "20");
  EXPECT_EQ(parse(down.body)["retryAfterS"], 20);
  EXPECT_EQ(parse(down.body)["code"], "tv_unreachable");
  s.stop();
}

TEST(AnalyticsRoutes, WithTheSimulatorOnlyTheDaysAreTradingViewsAlone) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.start(true));
  ASSERT_NO_FATAL_FAILURE(s.allow_tradingview());
  auto r = s.get("/api/analytics/days?root=NQ");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  const json days = parse(r.body);
  EXPECT_FALSE(days.contains("splice") && days["splice"].is_object()) << days["splice"].dump();
  EXPECT_FALSE(days.contains("priceSpace") && days["priceSpace"].is_object());
  EXPECT_EQ(days["days"].size(), 7u);
  // The same cached answer again, byte for byte.
  EXPECT_EQ(s.get("/api/analytics/days?root=NQ").body, r.body);
  s.stop();
}
