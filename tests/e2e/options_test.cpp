// The option service through the real binary: after the seated account's Cboe
// consent the data-sources overview shows the service running with its four
// underlyings; withdrawn, it stops; a SIGTERM closes it cleanly.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_cboe.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

// Cboe's two hosts as the station asks them.
constexpr const char* CBOE_HOST = "cdn.cboe.com";
constexpr const char* CBOE_HOST_2 = "www.cboe.com";

}  // namespace

TEST(OptionLevels, ConsentStartsAndWithdrawalStopsTheService) {
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-123", 1000);
  hub.start();
  qzv::testing::TestCa ca;
  qzv::testing::TempDir ca_dir("qzv-ca");
  const auto ca_file = ca_dir / "ca.pem";
  std::ofstream(ca_file) << ca.pem();
  qzv::testing::FakeCboe cboe(ca.issue({CBOE_HOST, CBOE_HOST_2}));
  const std::string fake_at = "127.0.0.1:" + std::to_string(cboe.port());

  StationTree tree;
  tree.write_config({{"qzv_login_required", true},
                     {"qzv_hub_url", hub.base_url()},
                     {"simulator_enabled", false},
                     {"options_enabled", true}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"QZV_TEST_CA", ca_file.string()},
                             {"QZV_TEST_HOSTS", std::string(CBOE_HOST) + "=" + fake_at + "," + CBOE_HOST_2 + "=" + fake_at}}))
      << p.err();
  const int port = tree.http_port();
  const SignIn login = sign_in(port, "Trader One", "pw-123");
  ASSERT_EQ(login.reply.status, 200) << login.reply.body;
  const std::string cookie = login.cookie;

  auto overview = [&] { return json::parse(http_get(port, "/api/qzv/feed-consent", {{"Cookie", cookie}}).body); };
  json before = overview();
  std::string version;
  for (auto& s : before["services"])
    if (s["service"] == "cboe") version = s["version"];
  ASSERT_FALSE(version.empty()) << before.dump();
  EXPECT_EQ(before["state"]["cboe"]["running"], false) << before.dump();

  std::vector<std::pair<std::string, std::string>> post = {{"Content-Type", "application/json"}, {"Cookie", cookie}};
  auto grant = http_request(port, "POST", "/api/qzv/feed-consent", post,
                            json{{"service", "cboe"}, {"grant", true}, {"user", "Trader One"}, {"version", version}}.dump());
  ASSERT_EQ(grant.status, 200) << grant.body;
  ASSERT_TRUE(eventually([&] { return overview()["state"]["cboe"]["running"] == true; })) << overview().dump();
  const json cb = overview()["state"]["cboe"];
  EXPECT_EQ(cb["enabled"], true);
  EXPECT_EQ(cb["allowed"], true);
  std::vector<std::string> labels;
  for (auto it = cb["underlyings"].begin(); it != cb["underlyings"].end(); ++it) {
    labels.push_back(it.key());
    EXPECT_EQ(it.value()["demand"], false);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"SPX", "NDX", "RUT", "DJX"})) << cb.dump();
  // Without an analytics window asking, nothing is downloaded.
  EXPECT_TRUE(cboe.requests().empty());

  auto withdraw = http_request(port, "POST", "/api/qzv/feed-consent", post,
                               json{{"service", "cboe"}, {"grant", false}, {"user", "Trader One"}}.dump());
  ASSERT_EQ(withdraw.status, 200) << withdraw.body;
  EXPECT_TRUE(eventually([&] { return overview()["state"]["cboe"]["running"] == false; })) << overview().dump();

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0) << p.err();
}
