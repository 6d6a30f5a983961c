// Phone access through the real binary: the desk switches it on, a phone pairs
// over the phone port (kept on loopback by the test build), and the pairing
// outlives a restart of the station for the same account only; the tunnel to
// the fake hub relays a phone's request and comes back after a restart without
// the password (also on a machine whose only adapter is loopback); a switch of
// the tunnel that waits for the hub starts nothing when the state moved; a
// device that floods the phone port takes none of the desk's connections.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_addons.hpp"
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

// The fake hub with two accounts and a station tree that signs in against it,
// its phone server kept on loopback.
struct HubStation {
  qzv::testing::FakeHub hub;
  StationTree tree;
  const std::map<std::string, std::string> env = {{"QZV_TEST_PHONE_HOST", "127.0.0.1"}};
  int port = 0;
  int phone_port = free_port();
  HubStation() {
    hub.add_account("anna", "pw-anna");
    hub.add_account("bob", "pw-bob");
    hub.start();
    tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
    port = tree.http_port();
  }
};

}  // namespace

TEST(Phone, APairingOutlivesARestartForTheSameAccountOnly) {
  HubStation h;
  std::string phone_cookie;
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(h.tree, h.env)) << p.err();
    SignIn anna = sign_in(h.port, "anna", "pw-anna");
    ASSERT_FALSE(anna.cookie.empty()) << anna.reply.body;
    const json on = phone_on(h.port, anna.cookie, h.phone_port);
    ASSERT_EQ(on["ok"], true) << on;
    EXPECT_EQ(on["unpaired"], 0);
    EXPECT_EQ(json(on["urls"]).size(), json(on["addresses"]).size());

    Fields page = JSON_TYPE;
    page.emplace_back("x-qzv-phone", "1");
    HttpReply paired = http_request(h.phone_port, "POST", "/api/pair", page, json{{"code", on["code"]}}.dump());
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string set = paired.header("Set-Cookie");
    phone_cookie = set.substr(0, set.find(';'));
    EXPECT_EQ(me(h.phone_port, phone_cookie)["paired"], true);
    // A foreign name never reaches the phone's routes.
    EXPECT_EQ(http_get(h.phone_port, "/api/me", {{"Host", "evil.example"}}).status, 421);

    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }
  {
    // Only hashes of phone tokens are stored.
    qzv::store::Store store(h.tree.data_dir() / "ostrel.sqlite");
    const json tokens = store.get_kv("phone.tokens");
    ASSERT_EQ(tokens.size(), 1u) << tokens;
    EXPECT_EQ(tokens.begin().key().size(), 64u);
    EXPECT_EQ(tokens.dump().find(phone_cookie.substr(phone_cookie.find('=') + 1)), std::string::npos);
    EXPECT_EQ(store.get_kv("qzv.phone"), json({{"port", h.phone_port}, {"user", "anna"}}));
    store.close();
  }
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(h.tree, h.env)) << p.err();
    // The phone server does not start by itself.
    EXPECT_FALSE(wait_for_port(h.phone_port, 300));
    SignIn anna = sign_in(h.port, "anna", "pw-anna");
    const json on = phone_on(h.port, anna.cookie, 0);
    ASSERT_EQ(on["ok"], true) << on;
    EXPECT_EQ(on["port"], h.phone_port);  // the stored port
    EXPECT_EQ(on["unpaired"], 0);
    EXPECT_EQ(me(h.phone_port, phone_cookie)["paired"], true);

    SignIn bob = sign_in(h.port, "bob", "pw-bob");
    const json taken = phone_on(h.port, bob.cookie, h.phone_port);
    ASSERT_EQ(taken["ok"], true) << taken;
    EXPECT_EQ(taken["unpaired"], 1);
    EXPECT_EQ(me(h.phone_port, phone_cookie)["paired"], false);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}

// The stations of these tests take their device identifier from the machine
// (no test override): the wrap key of the tunnel secret depends on it.
void tunnel_relays_and_comes_back_without_the_password() {
  HubStation h;
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(h.tree, h.env)) << p.err();
    SignIn anna = sign_in(h.port, "anna", "pw-anna");
    ASSERT_EQ(phone_on(h.port, anna.cookie, h.phone_port)["ok"], true);
    const json t = tunnel_on(h.port, anna.cookie, "pw-anna");
    ASSERT_EQ(t["ok"], true) << t;
    ASSERT_TRUE(tunnel_state(h.port, anna.cookie, "up"));
    ASSERT_TRUE(h.hub.tunnel().send({{"t", "req"}, {"id", 1}, {"path", "api/me"}, {"headers", {{"host", "hub.example"}}},
                                   {"ip", "10.0.0.9"}}));
    const auto res = h.hub.tunnel().wait_res(1);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)["status"], 200);
    EXPECT_EQ(*qzv::crypto::base64_decode((*res)["body"].get<std::string>()), R"({"paired":false,"version":""})");
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }
  {
    // The secret is stored wrapped only.
    qzv::store::Store store(h.tree.data_dir() / "ostrel.sqlite");
    const json kept = store.get_kv("qzv.tunnel");
    EXPECT_EQ(kept.size(), 4u) << kept;
    EXPECT_EQ(kept.value("v", 0), 1);
    EXPECT_EQ(kept.dump().find(h.hub.tunnel_secret()), std::string::npos);
    store.close();
  }
  {
    ServerProcess p;
    ASSERT_TRUE(p.serve(h.tree, h.env)) << p.err();
    SignIn anna = sign_in(h.port, "anna", "pw-anna");
    ASSERT_EQ(phone_on(h.port, anna.cookie, h.phone_port)["ok"], true);
    const json t = tunnel_on(h.port, anna.cookie, "");
    ASSERT_EQ(t["ok"], true) << t;
    ASSERT_TRUE(tunnel_state(h.port, anna.cookie, "up"));
    EXPECT_EQ(h.hub.count("tunnel/key"), 1u);
    EXPECT_EQ(h.hub.tunnel().hellos().size(), 2u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}

TEST(Phone, TheTunnelRelaysAPhonesRequestAndComesBackWithoutThePassword) {
  tunnel_relays_and_comes_back_without_the_password();
}

namespace {
constexpr const char* NETNS_ENV = "QZV_E2E_IN_NETNS";

// The network interfaces of this process's namespace.
std::vector<std::string> interfaces() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    out.push_back(n);
  }
  return out;
}
}  // namespace

// A container or a namespace has no adapter address: the device identifier must
// still be the same at every start, or the wrapped secret cannot be opened after
// a restart. The test runs itself again inside a network namespace with only
// loopback (root and unshare needed; skipped with the reason where it cannot).
TEST(Phone, InANamespaceWithOnlyLoopbackTheTunnelComesBackAfterARestart) {
  if (std::getenv(NETNS_ENV)) {
    ASSERT_EQ(interfaces(), std::vector<std::string>{"lo"}) << "not a namespace with only loopback";
    tunnel_relays_and_comes_back_without_the_password();
    return;
  }
  if (under_wine())
    GTEST_SKIP() << "under Wine: a Windows program's sockets and adapter list are made by the wineserver and Wine's "
                    "device process, which stay outside the network namespace the test makes";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no network namespace can be made here (unshare --net needs root and the unshare tool)";
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string command =
      std::string("env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE ") + NETNS_ENV +
      "=1 unshare --net sh -c 'ip link set lo up && exec \"$0\" "
      "--gtest_filter=Phone.InANamespaceWithOnlyLoopbackTheTunnelComesBackAfterARestart --gtest_brief=1' '" +
      std::string(self, static_cast<size_t>(n)) + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (size_t got = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, got);
  const int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// The hub holds the tunnel key back for a while; whatever the desk does
// meanwhile, the switch that waited starts nothing, the tunnel stays off and no
// hello reaches the hub.
TEST(Phone, ATunnelSwitchThatWaitedForTheHubStartsNothingWhenTheStateMoved) {
  HubStation h;
  ServerProcess p;
  ASSERT_TRUE(p.serve(h.tree, h.env)) << p.err();
  const std::string held_key = json{{"ok", true}, {"key", h.hub.tunnel_secret()}}.dump();
  struct Case {
    std::string name;
    std::function<std::string(const std::string& anna_cookie)> meanwhile;  // answers who looks afterwards
    std::string error;
  };
  std::string bob_cookie;
  const std::vector<Case> cases = {
      {"off",
       [&](const std::string& anna) {
         phone_op(h.port, anna, {{"op", "off"}});
         return anna;
       },
       "switch the phone access on first"},
      {"sign-out",
       [&](const std::string& anna) {
         Fields headers = JSON_TYPE;
         headers.emplace_back("Cookie", anna);
         EXPECT_EQ(http_request(h.port, "POST", "/api/qzv/logout", headers, "{}").status, 200);
         bob_cookie = sign_in(h.port, "bob", "pw-bob").cookie;
         return bob_cookie;
       },
       "switch the phone access on first"},
      {"another account",
       [&](const std::string&) {
         bob_cookie = sign_in(h.port, "bob", "pw-bob").cookie;
         EXPECT_EQ(phone_on(h.port, bob_cookie, h.phone_port)["ok"], true);
         return bob_cookie;
       },
       "the tunnel can be switched by the account that switched phone access on only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn anna = sign_in(h.port, "anna", "pw-anna");
    ASSERT_FALSE(anna.cookie.empty()) << anna.reply.body;
    ASSERT_EQ(phone_on(h.port, anna.cookie, h.phone_port)["ok"], true);
    // A fresh key each time: the stored secret never lets the switch skip the h.hub.
    qzv::testing::FakeHub::Scripted slow = qzv::testing::FakeHub::hang(std::chrono::milliseconds(1500), held_key);
    h.hub.script("tunnel/key", slow);
    const size_t keys_before = h.hub.count("tunnel/key");
    json body = {{"op", "tunnel"}, {"on", true}, {"password", "pw-anna"}, {"fresh", true}};
    auto answer = std::async(std::launch::async, [&] { return phone_op(h.port, anna.cookie, body); });
    ASSERT_TRUE(eventually([&] { return h.hub.count("tunnel/key") > keys_before; }, std::chrono::seconds(10)));
    const std::string viewer = c.meanwhile(anna.cookie);
    const json out = answer.get();
    EXPECT_EQ(out["ok"], false) << out;
    EXPECT_EQ(out["error"], c.error) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrongly started tunnel to dial
    EXPECT_EQ(h.hub.tunnel().connections(), 0u);
    EXPECT_TRUE(h.hub.tunnel().hellos().empty());
    const json view = get_json(h.port, "/api/qzv/phone", {{"Cookie", viewer}});
    EXPECT_EQ(view["tunnel"]["state"], "off") << view;
    // Each case begins with anna signing in: bob's seat and phone access end there.
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

namespace {
// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_files_limit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
}  // namespace

// The station lifts its own descriptor limit to the hard one at start.
TEST(Phone, TheStationRaisesItsDescriptorLimitToTheHardOne) {
  if (under_wine())
    GTEST_SKIP() << "under Wine: the descriptor limit is a POSIX limit of the Linux process, set by prlimit; a "
                    "Windows server has none to raise";
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  ServerProcess p;
  p.start_in(tree, {"--nofile=1024:8192", QZV_SERVER_BIN}, {}, "/usr/bin/prlimit");
  ASSERT_TRUE(wait_for_port(tree.http_port())) << p.err();
  EXPECT_EQ(open_files_limit(p.pid()), (std::pair<std::string, std::string>{"8192", "8192"}));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// A device on the home network opens 1,100 idle connections to the phone port
// of a station held at 1,024 descriptors: the desk, an order on the paper route
// and a bridge still answer, the log says so once, and a paired phone is served
// as soon as room is back within the phone's bound.
TEST(Phone, AFloodOfIdleConnectionsToThePhonePortLeavesTheDeskItsConnections) {
  if (under_wine())
    GTEST_SKIP() << "under Wine: the station is held at 1,024 descriptors by prlimit, a POSIX limit that a Windows "
                    "server started under Wine cannot be given";
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  const std::map<std::string, std::string> env = {{"QZV_TEST_PHONE_HOST", "127.0.0.1"}};
  const int port = tree.http_port();
  const int phone_port = free_port();
  ServerProcess p;
  p.start_in(tree, {"--nofile=1024:1024", QZV_SERVER_BIN}, env, "/usr/bin/prlimit");
  ASSERT_TRUE(wait_for_port(port)) << p.err();
  ASSERT_EQ(open_files_limit(p.pid()).first, "1024");
  const json on = phone_on(port, "", phone_port);
  ASSERT_EQ(on["ok"], true) << on;
  Fields page = JSON_TYPE;
  page.emplace_back("x-qzv-phone", "1");
  HttpReply paired = http_request(phone_port, "POST", "/api/pair", page, json{{"code", on["code"]}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string set = paired.header("Set-Cookie");
  const std::string phone_cookie = set.substr(0, set.find(';'));

  std::vector<int> flood;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_loopback(phone_port, 2);
    if (fd >= 0) flood.push_back(fd);
  }
  EXPECT_GT(flood.size(), 1000u);
  EXPECT_EQ(http_get(port, "/healthz").status, 200);
  qzv::testing::FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
  const std::string NQ = "NQ 09-26";
  ASSERT_TRUE(nt.hello("1.9", {NQ}));
  ASSERT_TRUE(nt.instrument(NQ, 0.25, 20.0));
  ASSERT_TRUE(nt.histdone(NQ));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(nt.trade(NQ, now, 21850.25, 1, "B", 21850.0, 21850.25));
  json st;
  auto has_prints = [&NQ](const json& status) {
    if (!status.contains("symbols")) return false;
    for (const auto& row : status["symbols"])
      if (row.value("symbol", "") == NQ && row.value("ticks", int64_t{0}) >= 1) return true;
    return false;
  };
  ASSERT_TRUE(poll_status(port, has_prints, st, std::chrono::seconds(10))) << st.dump().substr(0, 800);
  HttpReply order = http_request(port, "POST", "/api/trade/order", JSON_TYPE,
                                 R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1})");
  EXPECT_EQ(order.status, 200) << order.body;
  EXPECT_NE(order.body.find("\"ok\":true"), std::string::npos) << order.body;
  EXPECT_EQ(http_get(port, "/healthz").status, 200);
  // The phone's bound is full of the flood: room comes back when it goes.
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(eventually([&] { return me(phone_port, phone_cookie)["paired"] == true; }, std::chrono::seconds(10)));
  const std::string err = p.err();
  EXPECT_LE(count_of(err, "refused a connection"), 1u) << err.substr(0, 2000);
  EXPECT_LE(count_of(err, "accept failed"), 1u) << err.substr(0, 2000);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}
