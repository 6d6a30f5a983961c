/*
 * Runs the sign-in, sign-out and session routes through a router call in the same process, with a
 * fake hub answering for the licence server. The fixture builds a new hub, sign-in manager, worker
 * pool and router for a test, and fills the route hooks with lambdas that append short texts to
 * one event list. A test sends requests, then compares the answer, the cookie, the manager's seat
 * and the order of those texts. Because events pile up across sign-ins, a test that compares the
 * whole list after an earlier sign-in clears it first.
 */
#include "app/routes/routes_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <set>

#include "http/http_router.hpp"
#include "core/config.hpp"
#include "core/hwid.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_auth {
namespace {

using http::make_request;
using http::Response;
using qzv::testing::FakeHub;

struct AuthRoutesTest : ::testing::Test {
  FakeHub hub;
  qzv::testing::TempDir dir{"qzv-auth-routes"};
  config::Settings settings;
  std::unique_ptr<auth::AuthManager> manager;
  boost::asio::thread_pool pool{2};
  http::Router router;

  // Guards accepted, recorded and events inside the hooks, because the consent callbacks run on
  // pool threads. The tests read these after router.call has returned.
  std::mutex mu;
  std::set<std::string> accepted;
  std::vector<std::pair<std::string, std::string>> recorded;
  // When true, legal_record throws before it touches recorded or accepted, so the account stays
  // without consent.
  bool record_fails = false;
  std::vector<std::string> events;

  void event(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }

  // The hub address goes into the settings before the manager is built from them, and the manager
  // exists before its raw pointer goes into deps. The fixture keeps owning the manager and the
  // pool; the routes just borrow them.
  void SetUp() override {
    hub.add_account("anna", "pw-anna");
    hub.add_account("bob", "pw-bob");
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    manager = std::make_unique<auth::AuthManager>(settings, dir.path());
    AuthRouteDeps deps;
    deps.auth = manager.get();
    deps.pool = &pool;
    // A request without the Sec-Fetch-Site header passes, so the other tests need not send one.
    deps.own_page = [](const http::Request& req) {
      if (req.header("sec-fetch-site") == "cross-site") throw http::HttpError(403, "cross-site request refused");
    };
    deps.legal_accepted = [this](const std::string& user) {
      std::lock_guard lock(mu);
      return accepted.count(user) > 0;
    };
    // Adding the user to accepted makes legal_accepted return true from then on, which lets a
    // later sign-in leave out the flag.
    deps.legal_record = [this](const std::string& user, const std::string& hwid) {
      if (record_fails) throw std::runtime_error("disk full");
      std::lock_guard lock(mu);
      recorded.emplace_back(user, hwid);
      accepted.insert(user);
    };
    deps.cancel_analytics_job = [this](const std::string& u) { event("cancel-ai:" + u); };
    deps.cancel_builder_user = [this](const std::string& u) { event("cancel-builder:" + u); };
    deps.sync_sign_out = [this](const std::string& u) { event("sync-out:" + u); };
    deps.sync_note_login = [this](const std::string& u, bool offline) {
      event("sync-login:" + u + (offline ? ":offline" : ":online"));
    };
    // The co_return makes this lambda a coroutine although it awaits nothing; a Task return type
    // needs that.
    deps.feeds_sync = [this]() -> http::Task<void> {
      event("feeds");
      co_return;
    };
    deps.stop_phone = [this]() -> http::Task<void> {
      event("phone-stop");
      co_return;
    };
    deps.cancel_all_analytics_jobs = [this] { event("cancel-all-ai"); };
    register_auth_routes(router, std::move(deps));
  }

  // Waits for running pool jobs. The hooks capture this, so a job still running while the fixture
  // is destroyed would use dead members.
  void TearDown() override { pool.join(); }

  // A null accept leaves accept_legal out of the body instead of sending null, so the default
  // argument tests a missing field.
  Response login(const std::string& user, const std::string& password, json accept = nullptr,
                 std::vector<http::Headers::Field> extra = {}) {
    json body = json{{"user", user}, {"password", password}};
    if (!accept.is_null()) body["accept_legal"] = accept;
    extra.emplace_back("Content-Type", "application/json");
    return router.call(make_request("POST", "/api/qzv/login", body.dump(), extra));
  }

  // Cuts the text between the first '=' and the first ';'. For "qzv_session=abc; HttpOnly" start
  // is 12 and the ';' is at 15, which gives the three characters "abc". Without a cookie the
  // result is empty.
  static std::string token_of(const Response& r) {
    const std::string* cookie = r.headers.find("set-cookie");
    if (!cookie) return {};
    auto start = cookie->find('=') + 1;
    return cookie->substr(start, cookie->find(';') - start);
  }

  // Another cookie stands in front, so the route has to find its own by name. An empty token sends
  // no Cookie header.
  Response get_session(const std::string& token) {
    std::vector<http::Headers::Field> h;
    if (!token.empty()) h.emplace_back("Cookie", "other=1; qzv_session=" + token);
    return router.call(make_request("GET", "/api/qzv/session", "", h));
  }
};

TEST_F(AuthRoutesTest, TermsMustBeAcceptedBeforeSigningIn) {
  // The null case sends no flag at all, while 0 and "" check that other false-like values are
  // refused as well.
  for (json flag : {json(nullptr), json(false), json(0), json("")}) {
    Response r = login("anna", "pw-anna", flag);
    EXPECT_EQ(r.status, 403) << flag;
    EXPECT_EQ(json_out::parse(r.body),
              json({{"ok", false}, {"legal_required", true}, {"error", "Bitte AGB und Datenschutzerklaerung bestaetigen."}}));
    EXPECT_FALSE(r.headers.has("set-cookie"));
  }
  // No challenge was asked for, so the refusal comes before the hub is contacted, even though the
  // password is right.
  EXPECT_EQ(hub.count("challenge"), 0u);
  EXPECT_FALSE(manager->seated());
}

TEST_F(AuthRoutesTest, SignInSetsTheCookieRecordsConsentAndSeatsTheAccount) {
  // The spaces around the name must be gone in the consent record, the seat and the session
  // checked below.
  Response r = login(" anna ", "pw-anna", true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"offline":false})");
  const std::string* cookie = r.headers.find("set-cookie");
  ASSERT_TRUE(cookie);
  std::string token = token_of(r);
  EXPECT_EQ(token.size(), 43u);
  // Max-Age counts seconds: 604800 / 86400 is 7 days.
  EXPECT_EQ(*cookie, "qzv_session=" + token + "; HttpOnly; Max-Age=604800; Path=/; SameSite=Lax");
  EXPECT_EQ(r.body.find(token), std::string::npos);  // the token travels only in the cookie

  auto challenge = hub.last("challenge");
  auto login_call = hub.last("login");
  ASSERT_TRUE(challenge && login_call);
  EXPECT_TRUE(login_call->proof_ok);

  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"anna", hwid::machine_id()}}));
  EXPECT_EQ(manager->seated(), "anna");
  EXPECT_EQ(manager->current_account(), "anna");
  // No cancel or phone event appears, because nobody held the seat before.
  EXPECT_EQ(events, (std::vector<std::string>{"sync-login:anna:online", "feeds"}));

  Response s = get_session(token);
  EXPECT_EQ(json_out::parse(s.body),
            json({{"required", false}, {"version", std::string(config::QZV_VERSION)}, {"user", "anna"}}));
  // A missing cookie and an unknown token both give a null user in a normal answer.
  EXPECT_EQ(json_out::parse(get_session("").body)["user"], nullptr);
  EXPECT_EQ(json_out::parse(get_session("forged").body)["user"], nullptr);

  // Accepted before: no second consent record.
  ASSERT_EQ(login("anna", "pw-anna").status, 200);
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(AuthRoutesTest, AnotherAccountTakesTheSeatAndSignOutClearsIt) {
  std::string anna = token_of(login("anna", "pw-anna", true));
  // Drops anna's own sign-in events, so the list below holds bob's sign-in alone.
  events.clear();
  std::string bob = token_of(login("bob", "pw-bob", true));
  // The phone access of the previous account stops with its seat.
  EXPECT_EQ(events, (std::vector<std::string>{"cancel-ai:anna", "cancel-builder:anna", "sync-out:anna",
                                              "phone-stop", "sync-login:bob:online", "feeds"}));
  EXPECT_EQ(manager->seated(), "bob");
  // The same account signing in again stops nothing.
  events.clear();
  ASSERT_EQ(login("bob", "pw-bob").status, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"sync-login:bob:online", "feeds"}));
  events.clear();

  Response out = router.call(make_request("POST", "/api/qzv/logout", "", {{"Cookie", "qzv_session=" + bob}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  // A Max-Age of 0 makes the browser drop the cookie.
  EXPECT_NE(out.headers.find("set-cookie")->find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(manager->seated());
  // Session and seat are separate: anna lost the seat to bob, yet her token still names a user
  // after bob signs out.
  EXPECT_FALSE(manager->session_user(bob));
  EXPECT_TRUE(manager->session_user(anna));  // other sessions stay
  EXPECT_EQ(events, (std::vector<std::string>{"cancel-builder:bob", "sync-out:bob", "phone-stop", "feeds",
                                              "cancel-all-ai"}));
  EXPECT_EQ(json_out::parse(get_session(bob).body)["user"], nullptr);

  // A sign-out with an unknown token still clears the seat and stops the phone.
  manager->seat("anna");
  events.clear();
  Response again = router.call(make_request("POST", "/api/qzv/logout", "", {{"Cookie", "qzv_session=unknown"}}));
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(manager->seated());
  EXPECT_EQ(events, (std::vector<std::string>{"cancel-builder:anna", "sync-out:anna", "phone-stop", "feeds",
                                              "cancel-all-ai"}));
}

TEST_F(AuthRoutesTest, FailuresAnswer401AndOfflineSignInWorksWhileTheHubIsDown) {
  ASSERT_EQ(login("anna", "pw-anna", true).status, 200);

  // The scripted 429 serves one challenge. The next sign-in reaches the hub's normal check again
  // and fails for its password.
  hub.script("challenge", FakeHub::reply(429, "{}", {{"Retry-After", "30"}}));
  Response wait = login("anna", "pw-anna");
  EXPECT_EQ(wait.status, 401);
  EXPECT_EQ(json_out::parse(wait.body),
            json({{"ok", false}, {"error", "the licence server asks you to wait 30 s before trying again"}}));

  Response wrong = login("anna", "nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(json_out::parse(wrong.body)["error"], "invalid credentials");

  hub.stop();
  Response offline = login("anna", "pw-anna");
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, R"({"ok":true,"offline":true})");
  // Earlier sign-ins of this test are still in the list, so the last two entries are read from its
  // end.
  EXPECT_EQ(events.back(), "feeds");
  EXPECT_EQ(events[events.size() - 2], "sync-login:anna:offline");
  Response offline_wrong = login("anna", "nope");
  EXPECT_EQ(offline_wrong.status, 401);
  EXPECT_FALSE(offline_wrong.headers.has("set-cookie"));
}

TEST_F(AuthRoutesTest, FailedConsentRecordDoesNotStopTheSignIn) {
  record_fails = true;
  Response r = login("anna", "pw-anna", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(manager->seated(), "anna");
}

TEST_F(AuthRoutesTest, OwnPageCheckAndBodyShape) {
  // The credentials and the consent flag are good, so the 403 can come from the own-page check
  // alone.
  Response cross = login("anna", "pw-anna", true, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(hub.count("challenge"), 0u);
  // The body is valid JSON, but an array, so it is refused for its shape and not for its syntax.
  Response not_object = router.call(
      make_request("POST", "/api/qzv/login", "[1]", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(not_object.status, 422);
  // Missing fields count as empty.
  Response empty = router.call(make_request("POST", "/api/qzv/login", R"({"accept_legal":true})",
                                            {{"Content-Type", "application/json"}}));
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(json_out::parse(empty.body)["error"], "name and password are required");
}

}  // namespace
}  // namespace qzv::routes_auth
