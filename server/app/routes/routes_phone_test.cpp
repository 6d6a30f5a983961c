#include "app/routes/routes_phone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/guard.hpp"
#include "app/routes/routes_auth.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "testing/fake_hub.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_phone {
namespace {

namespace asio = boost::asio;
using http::make_request;
using http::Response;
using qzv::testing::run_task;

// The desk's routes beside the real sign-in routes, signed in at the fake hub;
// the phone server listens on loopback.
struct PhoneRoutesTest : ::testing::Test {
  qzv::testing::FakeHub hub;
  qzv::testing::TempDir dir{"qzv-phone-routes"};
  config::Settings settings;
  std::unique_ptr<auth::AuthManager> manager;
  asio::thread_pool pool{2};
  asio::io_context loop;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<phone::PhoneAccess> access;
  std::unique_ptr<phone::PhoneServer> server;
  app::PhoneSeat seat;
  PhoneRecord record;
  std::unique_ptr<http::Router> router;
  std::map<std::string, std::string> sessions;

  void SetUp() override {
    hub.add_account("anna", "pw-anna");
    hub.add_account("bob", "pw-bob");
    hub.start();
    settings.set("qzv_hub_url", hub.base_url());
    manager = std::make_unique<auth::AuthManager>(settings, dir.path());
    store = std::make_unique<store::Store>(dir / "ostrel.sqlite");
    make_phone();
  }

  // The phone objects as the composition root makes them (again after a "restart").
  void make_phone() {
    router = std::make_unique<http::Router>();
    if (server && server->running()) run_task(loop, server->stop());
    server.reset();
    access = std::make_unique<phone::PhoneAccess>(store.get());
    phone::PhoneCallbacks cb;
    server = std::make_unique<phone::PhoneServer>(loop, *access, dir / "web" / "phone", cb, "v", nullptr,
                                                  "127.0.0.1");
    seat = {};
    record = PhoneRecord::from_json(store->get_kv(PHONE_KEY, json::object()));

    PhoneRouteDeps d;
    d.server = server.get();
    d.seat = &seat;
    d.record = &record;
    d.save = [this](const PhoneRecord& r) { store->set_kv(PHONE_KEY, r.to_json()); };
    d.own_page = guard::own_page_checker("127.0.0.1");
    d.session_user = [this](const http::Request& req) {
      auto token = req.cookie(guard::SESSION_COOKIE_NAME);
      return token ? manager->session_user(*token).value_or("") : std::string();
    };
    register_phone_routes(*router, std::move(d));

    routes_auth::AuthRouteDeps ad;
    ad.auth = manager.get();
    ad.pool = &pool;
    ad.own_page = guard::own_page_checker("127.0.0.1");
    ad.legal_accepted = [](const std::string&) { return true; };
    ad.legal_record = [](const std::string&, const std::string&) {};
    ad.stop_phone = [this]() -> http::Task<void> { co_await server->stop(false); };
    routes_auth::register_auth_routes(*router, std::move(ad));
  }

  void TearDown() override {
    if (server->running()) run_task(loop, server->stop());
    pool.join();
  }

  Response call(http::Request req) { return run_task(loop, router->handle(req)); }
  std::vector<http::Headers::Field> fields(const std::string& user) {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Cookie", "qzv_session=" + sessions[user]);
    return h;
  }
  void sign_in(const std::string& user) {
    Response r = call(make_request("POST", "/api/qzv/login", json{{"user", user}, {"password", "pw-" + user}}.dump(),
                                   fields("")));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string cookie = *r.headers.find("set-cookie");
    sessions[user] = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  }
  json get(const std::string& user = "anna") {
    Response r = call(make_request("GET", "/api/qzv/phone", "", fields(user)));
    EXPECT_EQ(r.status, 200) << r.body;
    return json_out::parse(r.body);
  }
  Response post_raw(const json& body, const std::string& user = "anna") {
    return call(make_request("POST", "/api/qzv/phone", body.dump(), fields(user)));
  }
  json post(const json& body, const std::string& user = "anna") {
    Response r = post_raw(body, user);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_out::parse(r.body);
  }
  json on(const std::string& user, json port = nullptr) {
    json body = {{"op", "on"}};
    if (!port.is_null()) body["port"] = port;
    return post(body, user);
  }
  // A phone pairs with the code the desk shows.
  std::string pair_phone() {
    const std::string code = access->code_valid() ? access->code() : access->fresh_code();
    auto token = access->pair(code, "192.168.1.50");
    EXPECT_TRUE(token);
    return token.value_or("");
  }
  json stored() { return store->get_kv(PHONE_KEY, nullptr); }
};

const json TUNNEL_OFF = {{"state", "off"}, {"url", ""}, {"reason", ""}, {"since", 0}, {"served", 0}, {"ready", false}};

TEST_F(PhoneRoutesTest, TheGetShowsTheInfoWithTheCodeAndTheDefaults) {
  sign_in("anna");
  const json g = get();
  EXPECT_EQ(g["running"], false);
  EXPECT_EQ(g["code"], "");
  EXPECT_EQ(g["codeExpires"], 0);
  EXPECT_EQ(g["defaultPort"], 7030);
  EXPECT_EQ(g["savedPort"], 7030);
  EXPECT_EQ(g["tunnel"], TUNNEL_OFF);
  // The own-page check comes first on both routes.
  for (const std::string method : {"GET", "POST"}) {
    auto cross = make_request(method, "/api/qzv/phone", "[]", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(call(std::move(cross)).status, 403) << method;
    auto foreign = make_request(method, "/api/qzv/phone", "[]", {{"Host", "evil.example"}});
    EXPECT_EQ(call(std::move(foreign)).status, 421) << method;
  }
}

TEST_F(PhoneRoutesTest, OnStartsStoresTheSeatAndKeepsTheSameAccountsPhones) {
  sign_in("anna");
  const int port = qzv::testing::loopback_port();
  const json started = on("anna", port);
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["unpaired"], 0);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["port"], port);
  EXPECT_EQ(started["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(stored(), json({{"port", port}, {"user", "anna"}}));
  EXPECT_EQ(seat.user, "anna");
  EXPECT_EQ(phone_station_fields(*server, seat, "anna"), json({{"running", true}, {"paired", false}, {"seat", true}}));
  EXPECT_EQ(phone_station_fields(*server, seat, "bob")["seat"], false);
  const std::string token = pair_phone();
  EXPECT_EQ(phone_station_fields(*server, seat, "anna")["paired"], true);
  EXPECT_EQ(get()["savedPort"], port);
  EXPECT_EQ(get()["paired"], 1);

  // Again while running: nothing changes, the running port is kept.
  const std::string code = server->new_code();
  const json again = on("anna", port + 1);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["port"], port);
  EXPECT_EQ(again["code"], code);
  EXPECT_EQ(again["unpaired"], 0);
  EXPECT_TRUE(access->valid(token));

  // Off, and on again without a port: the stored one.
  EXPECT_EQ(post({{"op", "off"}})["running"], false);
  EXPECT_EQ(on("anna")["port"], port);
  EXPECT_TRUE(access->valid(token));
}

TEST_F(PhoneRoutesTest, OnByAnotherAccountSignsEveryPhoneOff) {
  sign_in("anna");
  sign_in("bob");
  const int port = qzv::testing::loopback_port();
  on("bob", port);
  pair_phone();
  pair_phone();
  post({{"op", "off"}}, "bob");
  const json taken = on("anna", port);
  EXPECT_EQ(taken["ok"], true);
  EXPECT_EQ(taken["unpaired"], 2);
  EXPECT_EQ(taken["paired"], 0);
  EXPECT_EQ(seat.user, "anna");
  EXPECT_EQ(stored()["user"], "anna");
}

TEST_F(PhoneRoutesTest, FailedStartsAnswerOkFalseAndKeepTheStoredPort) {
  sign_in("anna");
  const int port = qzv::testing::loopback_port();
  on("anna", port);
  post({{"op", "off"}});
  sign_in("bob");
  const json low = on("bob", 80);
  EXPECT_EQ(low["ok"], false);
  EXPECT_EQ(low["error"], "port 80 is out of range - allowed is 1024 to 65535");
  EXPECT_EQ(low["running"], false);
  EXPECT_FALSE(low.contains("code"));
  // The seat changed all the same; the port did not.
  EXPECT_EQ(stored(), json({{"port", port}, {"user", "bob"}}));
  EXPECT_EQ(seat.user, "bob");
  for (const json& bad : {json("abc"), json(7030.5), json(true), json::array()}) {
    const json r = on("bob", bad);
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_EQ(r["error"], "the port must be a whole number") << bad;
  }
  const json busy_text = [&] {
    asio::ip::tcp::acceptor holder(loop, {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    return on("bob", std::to_string(port));
  }();
  EXPECT_EQ(busy_text["ok"], false);
  EXPECT_EQ(busy_text["error"].get<std::string>().rfind("port " + std::to_string(port) + " is busy (", 0), 0u);
  EXPECT_EQ(get("bob")["savedPort"], port);
}

TEST_F(PhoneRoutesTest, CodeForgetOffAndUnknownOperations) {
  sign_in("anna");
  const json off_code = post({{"op", "code"}});
  EXPECT_EQ(off_code["ok"], false);
  EXPECT_EQ(off_code["error"], "the phone access is off");

  on("anna", qzv::testing::loopback_port());
  const std::string first = server->info(true)["code"];
  const json rolled = post({{"op", " CODE "}});
  EXPECT_EQ(rolled["ok"], true);
  EXPECT_EQ(rolled["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(access->code(), rolled["code"]);
  pair_phone();
  server->new_code();
  pair_phone();
  const json stopped = post({{"op", "off"}, {"forget", true}});
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["paired"], 0);
  EXPECT_EQ(stopped["tunnel"], TUNNEL_OFF);
  EXPECT_FALSE(stopped.contains("code"));

  on("anna");
  pair_phone();
  post({{"op", "off"}, {"forget", 0}});
  const json forgot = post({{"op", "forget"}});
  EXPECT_EQ(forgot["ok"], true);
  EXPECT_EQ(forgot["forgot"], 1);
  EXPECT_EQ(forgot["paired"], 0);

  for (const auto& [op, detail] : std::vector<std::pair<json, std::string>>{
           {"restart", "unknown op 'restart'"}, {"tunnel", "unknown op 'tunnel'"}, {nullptr, "unknown op ''"}}) {
    json body = json::object();
    if (!op.is_null()) body["op"] = op;
    Response r = post_raw(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"detail", detail}}).dump());
  }
  EXPECT_EQ(call(make_request("POST", "/api/qzv/phone", "[1]", fields("anna"))).status, 422);
}

TEST_F(PhoneRoutesTest, SignOutAndAnotherAccountsSignInStopThePhoneButKeepItsPhones) {
  sign_in("anna");
  on("anna", qzv::testing::loopback_port());
  const std::string token = pair_phone();
  Response out = call(make_request("POST", "/api/qzv/logout", "", fields("anna")));
  ASSERT_EQ(out.status, 200);
  sign_in("anna");
  EXPECT_EQ(get()["running"], false);
  EXPECT_EQ(get()["tunnel"]["state"], "off");
  EXPECT_TRUE(access->valid(token));

  // A sign-in of the same account over itself stops nothing.
  on("anna");
  sign_in("anna");
  EXPECT_EQ(get()["running"], true);
  // Another account's sign-in does.
  sign_in("bob");
  EXPECT_EQ(get("bob")["running"], false);
  EXPECT_TRUE(access->valid(token));
  EXPECT_EQ(on("bob")["unpaired"], 1);
}

TEST_F(PhoneRoutesTest, PhonesPairedBeforeARestartStayWithTheirAccount) {
  sign_in("anna");
  on("anna", qzv::testing::loopback_port());
  const std::string token = pair_phone();
  make_phone();  // the seat in memory is gone, the record stays
  EXPECT_TRUE(seat.user.empty());
  EXPECT_TRUE(access->valid(token));
  EXPECT_EQ(on("anna")["unpaired"], 0);
  EXPECT_TRUE(access->valid(token));
  make_phone();
  sign_in("bob");
  EXPECT_EQ(on("bob")["unpaired"], 1);
}

}  // namespace
}  // namespace qzv::routes_phone
