// The product binary qzv-server itself: it starts, serves and stops without any
// override, and it reads none of the test seam's variables. The same crypto
// stream that qzv-server-test sends to a TLS fake (trusted through QZV_TEST_CA,
// reached through QZV_TEST_HOSTS) never reaches that fake from qzv-server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_charting.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

constexpr const char* STREAM_HOST = "stream.binance.com";

TEST(ProductBinary, StartsServesAndStops) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {}, PRODUCT_BIN)) << p.err();
  auto health = http_get(tree.http_port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::parse(health.body)["ok"], true);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), std::optional<int>(0));
}

// Signs in, grants the exchange consent and answers what the TLS fake saw.
struct SeamRun {
  std::vector<qzv::testing::FakeCharting::Connection> connections;
  size_t handshake_failures = 0;
  bool stream_tried = false;
};

SeamRun run_with_seam_variables(const std::filesystem::path& binary) {
  SeamRun out;
  qzv::testing::TestCa ca;
  qzv::testing::TempDir dir("qzv-ca");
  const auto ca_file = dir / "ca.pem";
  std::ofstream(ca_file) << ca.pem();
  qzv::testing::FakeCharting fake(ca.issue({STREAM_HOST}));
  fake.start();
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-123", 1000);
  hub.start();

  StationTree tree;
  tree.write_config({{"qzv_login_required", true},
                     {"qzv_hub_url", hub.base_url()},
                     {"simulator_enabled", false},
                     {"crypto_history_hours", 1}});
  ServerProcess p;
  const bool served =
      p.serve(tree,
              {{"QZV_DEBUG", "1"},
               {"QZV_TEST_CA", ca_file.string()},
               {"QZV_TEST_HOSTS", std::string(STREAM_HOST) + "=127.0.0.1:" + std::to_string(fake.port())}},
              binary);
  EXPECT_TRUE(served) << p.err();
  if (!served) return out;
  const int port = tree.http_port();
  const SignIn login = sign_in(port, "Trader One", "pw-123");
  EXPECT_EQ(login.reply.status, 200) << login.reply.body;
  const std::string cookie = login.cookie;
  auto consent = json::parse(http_get(port, "/api/qzv/feed-consent", {{"Cookie", cookie}}).body);
  std::string version;
  for (auto& s : consent["services"])
    if (s["service"] == "binance") version = s["version"];
  std::vector<std::pair<std::string, std::string>> post = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
  auto grant = http_request(port, "POST", "/api/qzv/feed-consent", post,
                            json{{"service", "binance"}, {"grant", true}, {"user", "Trader One"}, {"version", version}}.dump());
  EXPECT_EQ(grant.status, 200) << grant.body;
  // The first attempt of the stream either reaches the fake or fails elsewhere.
  out.stream_tried = p.wait_stderr("crypto stream", 40s);
  for (int i = 0; i < 100 && fake.connections().empty(); ++i) std::this_thread::sleep_for(20ms);
  p.signal(SIGINT);
  p.wait_exit();
  out.connections = fake.connections();
  out.handshake_failures = fake.handshake_failures();
  return out;
}

TEST(ProductBinary, ReadsNoTestOverride) {
  // The test server trusts the test CA and reaches the fake under the real name...
  SeamRun test = run_with_seam_variables(QZV_SERVER_BIN);
  EXPECT_TRUE(test.stream_tried);
  ASSERT_EQ(test.connections.size(), 1u);
  EXPECT_EQ(test.connections[0].target.rfind("/stream?streams=btcusdt@aggTrade/", 0), 0u);
  EXPECT_EQ(test.connections[0].headers.at("Host"), "stream.binance.com:9443");
  // ...the product binary, given the same variables, neither trusts nor reaches it.
  SeamRun product = run_with_seam_variables(PRODUCT_BIN);
  EXPECT_TRUE(product.stream_tried);
  EXPECT_TRUE(product.connections.empty());
  EXPECT_EQ(product.handshake_failures, 0u);
}

}  // namespace
