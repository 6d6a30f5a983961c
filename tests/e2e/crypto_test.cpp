// The crypto feed through the real binary against a fake exchange and a fake
// account hub on loopback: nothing goes out before sign-in and consent; with both,
// the status shows the stream connected, the ten pairs are in the roster, their
// prints reach a subscribed window and the window's pair is looked back page by
// page; withdrawing the consent closes the stream before the route answers.
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_exchange.hpp"
#include "testing/fake_hub.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> ROOTS = {"BTC", "ETH", "SOL", "BNB", "XRP", "DOGE", "ADA", "LINK", "LTC", "AVAX"};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json status(int port, const std::string& cookie) { return get_json(port, "/api/status", {{"Cookie", cookie}}); }

}  // namespace

TEST(CryptoFeed, ConsentStreamRosterPrintsLookbackAndWithdrawal) {
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-123", 1000);
  hub.start();
  qzv::testing::FakeExchange ex;
  // One print every 20 s: the lookback of 24 hours takes four pages back from the seeded one.
  ex.set_trades("BTCUSDT", 1, 10'000, now_ms(), 20'000);
  ex.start();

  StationTree tree;
  tree.write_config({{"qzv_login_required", true},
                     {"qzv_hub_url", hub.base_url()},
                     {"simulator_enabled", false},
                     {"crypto_history_hours", 1}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"OSTREL_TEST", "1"},
                             {"QZV_CRYPTO_STREAM_URL", ex.stream_url()},
                             {"QZV_CRYPTO_REST_URL", ex.rest_url()}}))
      << p.err();
  const int port = tree.http_port();

  const SignIn login = sign_in(port, "Trader One", "pw-123");
  ASSERT_EQ(login.reply.status, 200) << login.reply.body;
  const std::string cookie = login.cookie;

  // Signed in, without consent: nothing has gone out.
  json before = status(port, cookie);
  ASSERT_TRUE(before.contains("crypto")) << before.dump();
  EXPECT_EQ(before["crypto"]["consent"], false);
  EXPECT_EQ(before["crypto"]["connected"], false);
  EXPECT_EQ(ex.stream_connects(), 0u);
  EXPECT_TRUE(ex.calls().empty());

  auto consent = json::parse(http_get(port, "/api/qzv/feed-consent", {{"Cookie", cookie}}).body);
  std::string version;
  for (auto& s : consent["services"])
    if (s["service"] == "binance") version = s["version"];
  ASSERT_FALSE(version.empty()) << consent.dump();
  std::vector<std::pair<std::string, std::string>> post = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
  auto grant = http_request(port, "POST", "/api/qzv/feed-consent", post,
                            json{{"service", "binance"}, {"grant", true}, {"user", "Trader One"}, {"version", version}}.dump());
  ASSERT_EQ(grant.status, 200) << grant.body;

  ASSERT_TRUE(eventually([&] { return status(port, cookie)["crypto"]["connected"] == true; })) << p.err();
  json crypto = status(port, cookie)["crypto"];
  EXPECT_EQ(crypto, (json{{"enabled", true},
                          {"connected", true},
                          {"consent", true},
                          {"source", "binance"},
                          {"pairs", 10},
                          {"message", "live from Binance public streams"}}));
  ASSERT_EQ(ex.stream_targets().size(), 1u);
  EXPECT_EQ(ex.stream_targets()[0].rfind("/stream?streams=btcusdt@aggTrade/btcusdt@bookTicker/", 0), 0u);

  auto symbols = json::parse(http_get(port, "/api/symbols", {{"Cookie", cookie}}).body)["symbols"];
  for (const auto& root : ROOTS) {
    bool found = false;
    for (auto& row : symbols)
      if (row["symbol"] == root + " USDT") {
        found = true;
        EXPECT_EQ(row["live"], true) << root;
      }
    EXPECT_TRUE(found) << root;
  }

  // A window on BTC USDT: its prints reach the window, and the pair is looked back.
  ex.clear_calls();
  WsWindow w(port, cookie);
  w.send(R"({"op":"sub","symbol":"BTC USDT","tf":"1m"})");
  bool snapshot = false;
  for (int i = 0; i < 200 && !snapshot; ++i) {
    auto m = w.read(5s);
    ASSERT_TRUE(m);
    snapshot = (*m)["type"] == "series" && (*m)["symbol"] == "BTC USDT";
  }
  ASSERT_TRUE(snapshot);
  const int64_t t = now_ms();
  ASSERT_EQ(ex.send_frame("btcusdt@aggTrade", {{"p", "123.45"}, {"q", "0.003"}, {"T", t}, {"m", true}}), 1u);
  bool print_seen = false;
  const auto end = Clock::now() + 10s;
  while (!print_seen && Clock::now() < end) {
    auto m = w.read(5s);
    ASSERT_TRUE(m);
    if ((*m)["type"] != "frame" || !m->contains("tape")) continue;
    for (auto& row : (*m)["tape"])
      if (row[0] == t && row[1] == 123.45 && row[2] == 3 && row[3] == -1) print_seen = true;
  }
  EXPECT_TRUE(print_seen);

  ASSERT_TRUE(eventually([&] { return ex.count("aggTrades") >= 4; }));
  std::vector<std::string> from;
  for (auto& c : ex.calls())
    if (c.route == "aggTrades") from.push_back(c.query.count("fromId") ? c.query["fromId"] : "");
  EXPECT_EQ(from, (std::vector<std::string>{"8001", "7001", "6001", "5001"}));
  for (auto& c : ex.calls()) EXPECT_EQ(c.user_agent, "QZV/1.0");

  // Withdrawn: the stream is closed before the answer comes back.
  auto withdraw = http_request(port, "POST", "/api/qzv/feed-consent", post,
                               json{{"service", "binance"}, {"grant", false}, {"user", "Trader One"}}.dump());
  ASSERT_EQ(withdraw.status, 200) << withdraw.body;
  json answer = json::parse(withdraw.body);
  EXPECT_EQ(answer["state"]["binance"]["connected"], false) << answer.dump();
  EXPECT_TRUE(ex.wait_clients(0, 2s));
  json after = status(port, cookie)["crypto"];
  EXPECT_EQ(after["consent"], false);
  EXPECT_EQ(after["connected"], false);
  const size_t sent = ex.calls().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ex.calls().size(), sent);
  EXPECT_EQ(ex.stream_connects(), 1u);
}
