// The order router's routing and trading blocks in the real binary, with no
// bridge connected: choosing route "nt" puts them into every window's status
// message, and route "sim" with nothing armed takes the routing block away.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using namespace std::chrono_literals;
using qzv::json;

namespace {

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

json post_json(int port, const std::string& target, const std::string& body) {
  auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

// The next status message that satisfies pred, within the timeout.
std::optional<json> status_where(WsWindow& w, const std::function<bool(const json&)>& pred,
                                 std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto m = w.until("status", 3s);
    if (m && pred(*m)) return m;
  }
  return std::nullopt;
}

}  // namespace

TEST(Routing, StatusMessageCarriesTheRouterBlocksOnRouteNt) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();

  WsWindow w(port);
  auto first = w.until("status", 5s);
  ASSERT_TRUE(first) << w.last_seen();
  EXPECT_FALSE(first->contains("routing"));

  json b = post_json(port, "/api/trade/route", R"({"route":"nt","account":"Sim101"})");
  ASSERT_EQ(b["ok"], true) << b.dump();
  EXPECT_EQ(b["reason"], "NinjaTrader is not connected.");

  auto routed = status_where(w, [](const json& m) { return m.contains("routing"); }, 6s);
  ASSERT_TRUE(routed) << w.last_seen();
  const json& r = (*routed)["routing"];
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"route", "account", "broker", "live", "armed", "armedUntil",
                                                   "armedAccount", "bridge", "accounts", "reason", "working",
                                                   "pending", "unconfirmed", "stale", "storeErrors",
                                                   "capabilities"}));
  EXPECT_EQ(r["route"], "nt");
  EXPECT_EQ(r["account"], "Sim101");
  EXPECT_EQ(r["live"], true);
  EXPECT_EQ(r["bridge"], false);
  ASSERT_TRUE(routed->contains("trading"));
  EXPECT_EQ((*routed)["trading"]["simOnly"], false);
  EXPECT_EQ((*routed)["trading"]["account"]["account"], "Sim101");

  // The accounts route answers the same choice.
  auto accounts = http_get(port, "/api/trade/accounts");
  ASSERT_EQ(accounts.status, 200);
  EXPECT_EQ(qzv::json_out::parse(accounts.body)["route"], "nt");

  post_json(port, "/api/trade/route", R"({"route":"sim"})");
  auto plain = status_where(w, [](const json& m) { return !m.contains("routing"); }, 6s);
  ASSERT_TRUE(plain) << w.last_seen();
  EXPECT_FALSE(plain->contains("trading"));
}
