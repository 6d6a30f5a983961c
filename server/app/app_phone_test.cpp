// The phone access as the composition root wires it: the listen address, the
// seat the phone's data reads, the builder's phone fields, the stores written
// in order and the stop at shutdown.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/phone/phone_access.hpp"
#include "app/phone/phone_server.hpp"
#include "app/phone/tunnel.hpp"
#include "app/routes/routes_phone.hpp"
#include "core/store.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_tunnel.hpp"
#include "testing/loopback_port.hpp"
#include "testing/run_loop.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

TEST(AppPhone, ThePhoneListensOnEveryAddressUnlessATestKeepsItOnLoopback) {
  EXPECT_EQ(phone_listen_host(), "0.0.0.0");
  qzv::testing::ScopedSeam seam;
  // A seam with no address set for the phone counts as no wish at all, so the default stays.
  EXPECT_EQ(phone_listen_host(), "0.0.0.0");
  seam->set_address(std::string(PHONE_HOST_ENV), "10.0.0.8");
  EXPECT_EQ(phone_listen_host(), "0.0.0.0");
  seam->set_address(std::string(PHONE_HOST_ENV), "127.0.0.1");
  EXPECT_EQ(phone_listen_host(), "127.0.0.1");
}

// A full App on a temporary data folder with a fake account hub. Members are destroyed in reverse
// order, so the app goes before the loop, the settings, the folder and the hub it works with; keep
// it declared after them.
struct PhoneStation : ::testing::Test {
  qzv::testing::FakeHub account_hub;
  qzv::testing::TempDir dir{"qzv-appphone"};
  qzv::testing::ScopedSeam seam;
  config::Settings settings;
  config::Paths paths;
  boost::asio::io_context loop;
  std::unique_ptr<App> app;
  std::map<std::string, std::string> cookies;

  void SetUp() override {
    account_hub.add_account("anna", "pw-anna");
    account_hub.add_account("bob", "pw-bob");
    account_hub.start();
    // Must come before the App is made: create_phone() asks phone_listen_host() once and hands the
    // result to the server, so a later change would not reach it.
    seam->set_address(std::string(PHONE_HOST_ENV), "127.0.0.1");
    settings.set("simulator_enabled", false);
    settings.set("qzv_login_required", true);
    settings.set("qzv_hub_url", account_hub.base_url());
    paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
    config::install(paths, settings);
    app = std::make_unique<App>(settings, paths, loop);
  }
  // Runs while app and loop still live. Both tests have stopped the phone by then, so stop_phone()
  // also has to finish on a server and tunnel that are already off.
  void TearDown() override { qzv::testing::run_task(loop, app->stop_phone()); }

  // An empty user sends no Cookie header at all, which is how the signed-out requests are made. A
  // named user has to pass sign_in() first, or the header goes out empty.
  std::vector<http::Headers::Field> fields(const std::string& user) {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}};
    if (!user.empty()) h.emplace_back("Cookie", cookies[user]);
    return h;
  }
  // Goes straight into the router without a socket; the loop runs here until the handler's task
  // has its response.
  http::Response call(http::Request req) { return qzv::testing::run_task(loop, app->router.handle(req)); }
  // A failed ASSERT leaves only this helper, not the calling test.
  void sign_in(const std::string& user) {
    const json body = {{"user", user}, {"password", "pw-" + user}, {"accept_legal", true}};
    http::Response r = call(http::make_request("POST", "/api/qzv/login", body.dump(), fields("")));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string c = *r.headers.find("set-cookie");
    // Keeps the name=value pair and cuts the attributes: "sid=abc; Path=/" becomes "sid=abc".
    cookies[user] = c.substr(0, c.find(';'));
  }
  // Status 200 only shows that the route answered; whether the operation worked is in the "ok"
  // field, which callers check themselves.
  json phone_op(const std::string& user, json body) {
    http::Response r = call(http::make_request("POST", "/api/qzv/phone", body.dump(), fields(user)));
    EXPECT_EQ(r.status, 200) << r.body;
    return json_out::parse(r.body);
  }
};

TEST_F(PhoneStation, SwitchingOnSeatsTheAccountForThePhoneAndTheBuilder) {
  EXPECT_FALSE(app->phone_seat());
  EXPECT_EQ(app->phone_station_fields("anna"), json({{"running", false}, {"paired", false}, {"seat", false}}));
  // The desk's routes need a signed-in session.
  EXPECT_EQ(call(http::make_request("GET", "/api/qzv/phone", "", fields(""))).status, 401);

  sign_in("anna");
  const int port = qzv::testing::loopback_port();
  const json on = phone_op("anna", {{"op", "on"}, {"port", port}});
  ASSERT_EQ(on["ok"], true) << on;
  ASSERT_TRUE(app->phone_seat());
  EXPECT_EQ(app->phone_seat()->user, "anna");
  EXPECT_EQ(app->phone_station_fields("anna"), json({{"running", true}, {"paired", false}, {"seat", true}}));
  EXPECT_EQ(app->phone_station_fields("bob")["seat"], false);
  // The server listens on the test's loopback address only.
  EXPECT_EQ(app->phone_server().server_options(0).host, "127.0.0.1");

  phone::PhoneAccess& access = app->phone_server().access();
  // Redeems the code from the switch-on answer directly at the access object, in place of a
  // phone's own request.
  const std::string token = *access.pair(on["code"].get<std::string>(), "127.0.0.1");
  EXPECT_EQ(app->phone_station_fields("anna")["paired"], true);

  // The in-process entry serves while running.
  auto me = http::make_request("GET", "/api/me", "", {{"Cookie", std::string(phone::COOKIE) + "=" + token}});
  me.tunnelled = true;
  // The tunnel's app callback hands out this same entry; it turns empty once the server has
  // stopped, as checked below.
  auto phone_app = app->phone_server().app();
  ASSERT_TRUE(phone_app);
  EXPECT_EQ(qzv::testing::run_task(loop, phone_app->handle(me)).body,
            json({{"paired", true}, {"version", std::string(config::QZV_VERSION)}}).dump());

  // The shutdown's stop keeps the phones, and what was stored has landed.
  qzv::testing::run_task(loop, app->lifespan->hooks.stop_phone());
  EXPECT_FALSE(app->phone_server().running());
  EXPECT_FALSE(app->phone_server().app());
  // Readable without polling: the record and the token map are written through one strand, and
  // stop_phone() waits for saved() on it.
  EXPECT_EQ(app->store->get_kv(routes_phone::PHONE_KEY), json({{"port", port}, {"user", "anna"}}));
  const json tokens = app->store->get_kv(phone::KV_KEY);
  ASSERT_EQ(tokens.size(), 1u);
  // The store holds the token's hash as the key, not the token itself.
  EXPECT_EQ(tokens.begin().key(), phone::token_hash(token));
  EXPECT_TRUE(access.valid(token));

  // Another account's sign-in stops a running phone access.
  phone_op("anna", {{"op", "on"}});
  ASSERT_TRUE(app->phone_server().running());
  sign_in("bob");
  EXPECT_FALSE(app->phone_server().running());
  // Losing the seat to another account stops the server but does not unpair the phone.
  EXPECT_TRUE(access.valid(token));
}

TEST_F(PhoneStation, TheTunnelSignsInAsTheSeatRelaysToThePhoneServerAndStopsFirst) {
  sign_in("anna");
  ASSERT_EQ(phone_op("anna", {{"op", "on"}, {"port", qzv::testing::loopback_port()}})["ok"], true);
  const json started = phone_op("anna", {{"op", "tunnel"}, {"on", true}, {"password", "pw-anna"}});
  ASSERT_EQ(started["ok"], true) << started;
  tunnel::Tunnel& t = app->phone_tunnel();
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return t.info()["state"] == "up"; })) << t.info();
  // Filled only once the tunnel has greeted the hub, hence the wait for "up" before it.
  const auto hello = account_hub.tunnel().hellos().back();
  EXPECT_TRUE(hello.proof_ok);
  EXPECT_EQ(hello.frame["user"], "anna");
  EXPECT_EQ(hello.frame["ver"], std::string(config::QZV_VERSION));
  // The secret lands wrapped, through the phone's writer.
  ASSERT_TRUE(qzv::testing::run_until(
      loop, [&] { return tunnel::is_wrapped(app->store->get_kv(routes_phone::TUNNEL_KEY, nullptr)); }));

  ASSERT_TRUE(account_hub.tunnel().send({{"t", "req"}, {"id", 3}, {"path", "/api/me"}, {"headers", {{"host", "hub.example"}}}}));
  std::optional<json> res;
  // A zero wait only looks. Blocking here would stall the loop, which has to run the tunnel and
  // produce the answer.
  ASSERT_TRUE(qzv::testing::run_until(loop, [&] { return (res = account_hub.tunnel().wait_res(3, std::chrono::milliseconds(0))).has_value(); }));
  EXPECT_EQ((*res)["status"], 200);
  // The body travels as base64. The request carried no phone cookie, so the answer is unpaired and
  // leaves the version empty, unlike the paired answer in the test above.
  EXPECT_EQ(*crypto::base64_decode((*res)["body"].get<std::string>()), "{\"paired\":false,\"version\":\"\"}");

  // The shutdown's steps: the tunnel first, then the phone server.
  qzv::testing::run_task(loop, app->lifespan->hooks.stop_tunnel());
  EXPECT_EQ(t.info()["state"], "off");
  EXPECT_TRUE(app->phone_server().running());
  // Stops the tunnel once more before the server, so a tunnel that is already off must be
  // accepted.
  qzv::testing::run_task(loop, app->lifespan->hooks.stop_phone());
  EXPECT_FALSE(app->phone_server().running());
  // The hub sees the connection end in its own time, so its side is polled.
  EXPECT_TRUE(qzv::testing::run_until(loop, [&] { return !account_hub.tunnel().connected(); }));
}

}  // namespace
}  // namespace qzv::app
