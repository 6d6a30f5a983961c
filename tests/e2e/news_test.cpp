// The economic calendar through the real binary: news_url points at a loopback
// https calendar (trusted through QZV_TEST_CA, reached through QZV_TEST_HOSTS);
// before the seated account's consent the calendar reads as off, after it the
// routes, the data-sources overview and the websocket greeting carry the events.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_https.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeHttps;

namespace {

constexpr const char* CAL_HOST = "calendar.qzv.test";

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A week far ahead, so that the 72-hour window of "now" does not matter: the
// routes' events are checked by count through /api/news/refresh.
const std::string WEEK = R"([
 {"title": "CPI m/m", "country": "USD", "date": "2026-03-11T08:30:00-04:00", "impact": "High"},
 {"title": "FOMC Statement", "country": "USD", "date": "2026-03-18T14:00:00-04:00", "impact": "High"}
])";

}  // namespace

TEST(Calendar, ConsentTurnsTheCalendarOnInRoutesOverviewAndGreeting) {
  qzv::testing::TestCa ca;
  qzv::testing::TempDir dir("qzv-ca-news");
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca.pem();
  FakeHttps cal(ca.issue({CAL_HOST}));
  std::atomic<bool> failing{false};
  cal.handle([&](const FakeHttps::Request& r) -> FakeHttps::Response {
    if (failing.load()) return {404, {}, "gone"};
    if (r.target == "/ff_calendar_thisweek.json") return {200, {{"Content-Type", "application/json"}}, WEEK};
    return {200, {{"Content-Type", "application/json"}}, "[]"};
  });
  cal.start();
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-123", 1000);
  hub.start();

  StationTree tree;
  tree.write_config({{"qzv_login_required", true},
                     {"qzv_hub_url", hub.base_url()},
                     {"simulator_enabled", false},
                     {"news_url", std::string("https://") + CAL_HOST + "/ff_calendar_thisweek.json"}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"QZV_TEST_CA", ca_file.string()},
                             {"QZV_TEST_HOSTS", std::string(CAL_HOST) + "=127.0.0.1:" + std::to_string(cal.port())}}))
      << p.err();
  const int port = tree.http_port();
  const SignIn login = sign_in(port, "Trader One", "pw-123");
  ASSERT_EQ(login.reply.status, 200) << login.reply.body;
  const std::string cookie = login.cookie;
  auto get = [&](const std::string& target) { return json::parse(http_get(port, target, {{"Cookie", cookie}}).body); };

  const json off = get("/api/news?root=NQ");
  EXPECT_EQ(keys_of(off), (std::vector<std::string>{"events", "consent", "status", "fetchedAt", "alertMinutes",
                                                    "minImpact", "currencies", "now"}));
  EXPECT_EQ(off["consent"], false);
  EXPECT_EQ(off["status"], "calendar off - allow Fair Economy (USA) first");
  EXPECT_EQ(off["currencies"], json::array({"USD"}));
  EXPECT_EQ(get("/api/news/next?root=NQ")["ok"], true);
  EXPECT_TRUE(cal.requests().empty());

  const json before = get("/api/qzv/feed-consent");
  std::string version;
  for (auto& s : before["services"])
    if (s["service"] == "calendar") version = s["version"];
  ASSERT_FALSE(version.empty()) << before.dump();
  for (const char* source : {"wikipedia", "whitehouse"}) {
    EXPECT_TRUE(before["state"][source].contains("status")) << before.dump();
    EXPECT_EQ(before["state"][source]["fetchedAt"], 0) << before.dump();
  }

  std::vector<std::pair<std::string, std::string>> post = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
  auto grant = http_request(port, "POST", "/api/qzv/feed-consent", post,
                            json{{"service", "calendar"}, {"grant", true}, {"user", "Trader One"}, {"version", version}}.dump());
  ASSERT_EQ(grant.status, 200) << grant.body;
  // The gate starts one fetch when the calendar becomes allowed.
  ASSERT_TRUE(eventually([&] { return get("/api/qzv/feed-consent")["state"]["calendar"]["status"] == "ok (2 events)"; }))
      << get("/api/qzv/feed-consent").dump();
  const json on = get("/api/news?root=NQ");
  EXPECT_EQ(on["consent"], true);
  EXPECT_EQ(on["status"], "ok (2 events)");
  EXPECT_GT(on["fetchedAt"].get<int64_t>(), 0);
  EXPECT_EQ(cal.requests().front().headers.at("user-agent").rfind("QZV/", 0), 0u);

  auto refreshed = http_request(port, "POST", "/api/news/refresh", post, "");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(json::parse(refreshed.body), json::parse(R"j({"ok":true,"status":"ok (2 events)","count":2})j"));
  failing = true;
  refreshed = http_request(port, "POST", "/api/news/refresh", post, "");
  EXPECT_EQ(json::parse(refreshed.body),
            json::parse(R"j({"ok":false,"status":"offline - ff_calendar_thisweek.json 404; ff_calendar_nextweek.json 404","count":2})j"));

  WsWindow w(port, cookie);
  auto hello = w.read(std::chrono::seconds(5));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["news"]["consent"], true) << hello->dump();
  EXPECT_EQ((*hello)["news"]["status"], "offline - ff_calendar_thisweek.json 404; ff_calendar_nextweek.json 404");
  EXPECT_EQ((*hello)["news"]["currencies"], json::array({"USD", "EUR"}));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}
