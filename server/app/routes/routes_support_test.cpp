/*
 * Drives the support and changelog routes through a real router, account manager and thread pool
 * against a fake hub. Each test sets the hub's answers, sends requests through the router, then
 * checks both the reply and what reached the hub. Cache age is tested without waiting, because the
 * routes read their time from the fixture's own clock.
 */
#include "app/routes/routes_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "http/http_router.hpp"
#include "core/config.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_support {
namespace {

using http::make_request;
using http::Response;
using qzv::testing::FakeHub;

// The routes hold raw pointers to manager, settings and pool, so these are declared before the
// router: members are destroyed in reverse order, and the router goes first.
struct SupportRoutesTest : ::testing::Test {
  FakeHub hub;
  qzv::testing::TempDir dir{"qzv-support-routes"};
  config::Settings settings;
  std::unique_ptr<auth::AuthManager> manager;
  boost::asio::thread_pool pool{2};
  http::Router router;
  double now = 1'000'000.0;
  std::string token;

  // The order matters: the hub must run before its address goes into the settings, and the manager
  // exists before the routes take its pointer. A failed login is fatal here, so the test body does
  // not run without a token.
  void SetUp() override {
    hub.add_account("anna", "pw-anna");
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    manager = std::make_unique<auth::AuthManager>(settings, dir.path());
    SupportRouteDeps deps;
    deps.auth = manager.get();
    deps.settings = &settings;
    deps.pool = &pool;
    deps.own_page = [](const http::Request& req) {
      if (req.header("sec-fetch-site") == "cross-site") throw http::HttpError(403, "cross-site request refused");
    };
    deps.now_s = [this] { return now; };
    register_support_routes(router, std::move(deps));
    auto r = manager->login("anna", "pw-anna");
    ASSERT_TRUE(r.ok) << r.error;
    token = r.token;
  }
  // Waits for the workers to finish while the manager and the hub still exist.
  void TearDown() override { pool.join(); }

  std::vector<http::Headers::Field> cookie() { return {{"Cookie", "qzv_session=" + token}}; }

  Response send(const json& body, bool signed_in = true) {
    auto h = signed_in ? cookie() : std::vector<http::Headers::Field>{};
    h.emplace_back("Content-Type", "application/json");
    return router.call(make_request("POST", "/api/qzv/support/send", body.dump(), h));
  }
};

// Builds n one-letter words with single spaces between them: words(3) is "w w w".
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w");
  return out;
}

TEST_F(SupportRoutesTest, ReadingTheThreadNeedsASessionAndRelaysTheHub) {
  Response anon = router.call(make_request("GET", "/api/qzv/support/messages"));
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"detail":"sign in first"})");

  hub.set_support(json{{"messages", json::array({json{{"id", 1}, {"body", "hello"}}})}, {"allowed", false}});
  // The negative since must reach the hub as 0, which is checked on the recorded call below.
  Response r = router.call(make_request("GET", "/api/qzv/support/messages?since=-5", "", cookie()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_out::parse(r.body), json({{"ok", true},
                                           {"user", "anna"},
                                           {"messages", json::array({json{{"id", 1}, {"body", "hello"}}})},
                                           {"allowed", false},
                                           {"notice", ""},
                                           {"maxWords", 100}}));
  auto call = hub.last("support/messages");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->json_body["since"], 0);
  EXPECT_EQ(call->json_body["user"], "anna");
  EXPECT_EQ(call->json_body["hwid"].get<std::string>().size(), 32u);

  // An answer with only a notice shows the defaults: no messages, and allowed true.
  hub.set_support(json{{"notice", "closed on Sunday"}});
  json quiet = json_out::parse(router.call(make_request("GET", "/api/qzv/support/messages", "", cookie())).body);
  EXPECT_EQ(quiet["messages"], json::array());
  EXPECT_EQ(quiet["allowed"], true);
  EXPECT_EQ(quiet["notice"], "closed on Sunday");

  // With the hub stopped the session still resolves to anna, so the failure shows in the body
  // under status 200 and not as a 401.
  hub.stop();
  Response down = router.call(make_request("GET", "/api/qzv/support/messages", "", cookie()));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(json_out::parse(down.body), json({{"ok", false},
                                              {"messages", json::array()},
                                              {"user", "anna"},
                                              {"error", "the support server is not reachable (no connection)"}}));
}

TEST_F(SupportRoutesTest, SendingChecksTheQuestionFirst) {
  EXPECT_EQ(send(json{{"body", "hi"}}, false).status, 401);
  // The first row is one word over the limit of 100. The last is a single word of 4001 characters,
  // so it passes the word count and fails on length alone.
  const std::pair<json, std::string> refused[] = {
      {json{{"body", words(101)}}, "at most 100 words per message"},
      {json{{"body", "   "}}, "the message is empty"},
      {json::object(), "the message is empty"},
      {json{{"body", std::string(4001, 'x')}}, "the message is too long"},
  };
  for (const auto& [body, detail] : refused) {
    Response r = send(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_out::parse(r.body), json({{"detail", detail}}));
  }
  // None of the refused questions, nor the one without a session, may have reached the hub.
  EXPECT_EQ(hub.count("support/send"), 0u);

  // Exactly 100 words pass, and the hub receives them without the surrounding blanks.
  Response ok = send(json{{"body", "  " + words(100) + " \n"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(hub.last("support/send")->json_body["body"], words(100));

  hub.script("support/send", FakeHub::reply(502, ""));
  EXPECT_EQ(json_out::parse(send(json{{"body", "hi"}}).body),
            json({{"ok", false}, {"error", "the support server is not reachable (HTTP 502)"}}));
  // This request also has no session cookie, so 403 in place of 401 proves that the own-page check
  // comes first.
  Response cross = router.call(make_request("POST", "/api/qzv/support/send", R"({"body":"x"})",
                                            {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}));
  EXPECT_EQ(cross.status, 403);
}

// The first fetch happens at 1,000,000. At 599 seconds of age the cache still answers; at 601 it
// is stale and the hub is asked again. The requests carry no cookie, as this route needs no
// session.
TEST_F(SupportRoutesTest, ChangelogIsServedFromItsCacheForTenMinutes) {
  hub.set_changelog(json::array({json{{"v", "1.9.112"}, {"text", "fixes"}}}));
  Response first = router.call(make_request("GET", "/api/qzv/changelog"));
  EXPECT_EQ(json_out::parse(first.body),
            json({{"version", std::string(config::QZV_VERSION)},
                  {"entries", json::array({json{{"v", "1.9.112"}, {"text", "fixes"}}})}}));
  EXPECT_EQ(hub.count("changelog"), 1u);
  now += 599;
  Response second = router.call(make_request("GET", "/api/qzv/changelog"));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(hub.count("changelog"), 1u);

  // A failed fetch is cached as an empty list for as long.
  now += 2;
  hub.script("changelog", FakeHub::reply(503, ""));
  EXPECT_EQ(json_out::parse(router.call(make_request("GET", "/api/qzv/changelog")).body)["entries"], json::array());
  EXPECT_EQ(hub.count("changelog"), 2u);
  now += 300;
  EXPECT_EQ(json_out::parse(router.call(make_request("GET", "/api/qzv/changelog")).body)["entries"], json::array());
  EXPECT_EQ(hub.count("changelog"), 2u);
  // The failed fetch was stored at 1,000,601 and the clock now reads 1,001,202, an age of 601
  // seconds, so the hub is asked a third time and the entry is back.
  now += 301;
  EXPECT_EQ(json_out::parse(router.call(make_request("GET", "/api/qzv/changelog")).body)["entries"].size(), 1u);
  EXPECT_EQ(hub.count("changelog"), 3u);
}

}  // namespace
}  // namespace qzv::routes_support
