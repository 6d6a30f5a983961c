// Phone access through the real binary: the desk switches it on, a phone pairs
// over the phone port (kept on loopback by the test build), and the pairing
// outlives a restart of the station for the same account only; the tunnel to
// the fake hub relays a phone's request and comes back after a restart without
// the password.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_tunnel.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One operation of the desk's phone route.
json phone_op(int port, const std::string& cookie, const json& body) {
  Fields h = JSON_TYPE;
  h.emplace_back("Cookie", cookie);
  HttpReply r = http_request(port, "POST", "/api/qzv/phone", h, body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : json();
}

json phone_on(int port, const std::string& cookie, int phone_port) {
  return phone_op(port, cookie, {{"op", "on"}, {"port", phone_port}});
}

json tunnel_on(int port, const std::string& cookie, const std::string& password) {
  json body = {{"op", "tunnel"}, {"on", true}};
  if (!password.empty()) body["password"] = password;
  return phone_op(port, cookie, body);
}

// Polls the desk's view until the tunnel shows the state (at most 10 s).
bool tunnel_state(int port, const std::string& cookie, const std::string& state) {
  for (int i = 0; i < 200; ++i) {
    const json g = get_json(port, "/api/qzv/phone", {{"Cookie", cookie}});
    if (g.is_object() && g.contains("tunnel") && g["tunnel"]["state"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

json me(int phone_port, const std::string& phone_cookie) {
  return get_json(phone_port, "/api/me", {{"Cookie", phone_cookie}});
}

}  // namespace

TEST(Phone, APairingOutlivesARestartForTheSameAccountOnly) {
  qzv::testing::FakeHub hub;
  hub.add_account("anna", "pw-anna");
  hub.add_account("bob", "pw-bob");
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
  const std::map<std::string, std::string> env = {{"QZV_TEST_PHONE_HOST", "127.0.0.1"}};
  const int port = tree.http_port();
  const int phone_port = free_port();
  std::string phone_cookie;
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(tree, env)) << p.err();
    SignIn anna = sign_in(port, "anna", "pw-anna");
    ASSERT_FALSE(anna.cookie.empty()) << anna.reply.body;
    const json on = phone_on(port, anna.cookie, phone_port);
    ASSERT_EQ(on["ok"], true) << on;
    EXPECT_EQ(on["unpaired"], 0);
    EXPECT_EQ(json(on["urls"]).size(), json(on["addresses"]).size());

    Fields page = JSON_TYPE;
    page.emplace_back("x-qzv-phone", "1");
    HttpReply paired = http_request(phone_port, "POST", "/api/pair", page, json{{"code", on["code"]}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string set = paired.header("Set-Cookie");
    phone_cookie = set.substr(0, set.find(';'));
    EXPECT_EQ(me(phone_port, phone_cookie)["paired"], true);
    // A foreign name never reaches the phone's routes.
    EXPECT_EQ(http_get(phone_port, "/api/me", {{"Host", "evil.example"}}).status, 421);

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }
  {
    // Only hashes of phone tokens are stored.
    qzv::store::Store store(tree.data_dir() / "ostrel.sqlite");
    const json tokens = store.get_kv("phone.tokens");
    ASSERT_EQ(tokens.size(), 1u) << tokens;
    EXPECT_EQ(tokens.begin().key().size(), 64u);
    EXPECT_EQ(tokens.dump().find(phone_cookie.substr(phone_cookie.find('=') + 1)), std::string::npos);
    EXPECT_EQ(store.get_kv("qzv.phone"), json({{"port", phone_port}, {"user", "anna"}}));
    store.close();
  }
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(tree, env)) << p.err();
    // The phone server does not start by itself.
    EXPECT_FALSE(wait_for_port(phone_port, 300));
    SignIn anna = sign_in(port, "anna", "pw-anna");
    const json on = phone_on(port, anna.cookie, 0);
    ASSERT_EQ(on["ok"], true) << on;
    EXPECT_EQ(on["port"], phone_port);  // the stored port
    EXPECT_EQ(on["unpaired"], 0);
    EXPECT_EQ(me(phone_port, phone_cookie)["paired"], true);

    SignIn bob = sign_in(port, "bob", "pw-bob");
    const json taken = phone_on(port, bob.cookie, phone_port);
    ASSERT_EQ(taken["ok"], true) << taken;
    EXPECT_EQ(taken["unpaired"], 1);
    EXPECT_EQ(me(phone_port, phone_cookie)["paired"], false);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}

TEST(Phone, TheTunnelRelaysAPhonesRequestAndComesBackWithoutThePassword) {
  qzv::testing::FakeHub hub;
  hub.add_account("anna", "pw-anna");
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
  const std::map<std::string, std::string> env = {{"QZV_TEST_PHONE_HOST", "127.0.0.1"}};
  const int port = tree.http_port();
  const int phone_port = free_port();
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(tree, env)) << p.err();
    SignIn anna = sign_in(port, "anna", "pw-anna");
    ASSERT_EQ(phone_on(port, anna.cookie, phone_port)["ok"], true);
    const json t = tunnel_on(port, anna.cookie, "pw-anna");
    ASSERT_EQ(t["ok"], true) << t;
    ASSERT_TRUE(tunnel_state(port, anna.cookie, "up"));
    ASSERT_TRUE(hub.tunnel().send({{"t", "req"}, {"id", 1}, {"path", "api/me"}, {"headers", {{"host", "hub.example"}}},
                                   {"ip", "10.0.0.9"}}));
    const auto res = hub.tunnel().wait_res(1);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)["status"], 200);
    EXPECT_EQ(*qzv::crypto::base64_decode((*res)["body"].get<std::string>()), R"({"paired":false,"version":""})");
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }
  {
    // The secret is stored wrapped only.
    qzv::store::Store store(tree.data_dir() / "ostrel.sqlite");
    const json kept = store.get_kv("qzv.tunnel");
    EXPECT_EQ(kept.size(), 4u) << kept;
    EXPECT_EQ(kept.value("v", 0), 1);
    EXPECT_EQ(kept.dump().find(hub.tunnel_secret()), std::string::npos);
    store.close();
  }
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(tree, env)) << p.err();
    SignIn anna = sign_in(port, "anna", "pw-anna");
    ASSERT_EQ(phone_on(port, anna.cookie, phone_port)["ok"], true);
    const json t = tunnel_on(port, anna.cookie, "");
    ASSERT_EQ(t["ok"], true) << t;
    ASSERT_TRUE(tunnel_state(port, anna.cookie, "up"));
    EXPECT_EQ(hub.count("tunnel/key"), 1u);
    EXPECT_EQ(hub.tunnel().hellos().size(), 2u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}
