#include "setup/hub_address.hpp"

#include <gtest/gtest.h>

#include "core/auth.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::hub_address {
namespace {

using qzv::testing::FakeHub;

struct CleanCase {
  json input;
  std::string url;    // expected address when accepted
  std::string error;  // expected refusal otherwise
};

TEST(HubAddress, CleaningAcceptsHttpsAndLoopbackHttpAndRefusesTheRestWithItsReason) {
  const std::string host200 = "https://" + std::string(200 - 8 - 4, 'a') + ".com";  // exactly 200
  ASSERT_EQ(host200.size(), 200u);
  const std::vector<CleanCase> cases = {
      {"  https://Hub.Example/qzv/  ", "https://Hub.Example/qzv", ""},
      {"HTTPS://hub.example/qzv///", "HTTPS://hub.example/qzv", ""},
      {"http://127.0.0.1:8080/qzv", "http://127.0.0.1:8080/qzv", ""},
      {"http://LOCALHOST/qzv", "http://LOCALHOST/qzv", ""},
      {"http://[::1]:9000/qzv", "http://[::1]:9000/qzv", ""},
      {host200, host200, ""},
      {host200 + "a", "", std::string(TXT_TOO_LONG)},
      {"", "", std::string(TXT_NO_ADDRESS)},
      {"   ///", "", std::string(TXT_NO_ADDRESS)},
      {nullptr, "", std::string(TXT_NO_ADDRESS)},
      {5, "", std::string(TXT_NEEDS_HTTPS)},
      {"ftp://hub.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"hub.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"https://", "", std::string(TXT_NOT_SERVER)},
      {"https://:443/qzv", "", std::string(TXT_NOT_SERVER)},
      {"https://hub example/qzv", "", std::string(TXT_NOT_SERVER)},
      {"https://hub.example/q zv", "", std::string(TXT_NOT_SERVER)},
      {"https://hub.example/qzv?x=1", "", std::string(TXT_NO_QUERY)},
      {"https://hub.example/qzv#top", "", std::string(TXT_NO_QUERY)},
      // Sign-in proofs must not travel in the clear to another machine.
      {"http://hub.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"http://10.0.0.5:8080/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"http://127.0.0.1.evil.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"http://127.0.0.1@evil.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"http://evil.example@127.0.0.1/qzv", "", std::string(TXT_NEEDS_HTTPS)},
      {"http://localhost.evil.example/qzv", "", std::string(TXT_NEEDS_HTTPS)},
  };
  for (const auto& c : cases) {
    CleanResult r = clean_hub_url(c.input);
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(HubAddress, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.3.4", "::1", "[::1]", "LocalHost"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "128.0.0.1", "127.0.0", "127.0.0.1.2", "127.0.0.256", "localhost.", "::2", "0x7f.0.0.1"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(HubAddress, TruthyFollowsJsonTruth) {
  for (const json& v : {json(true), json(1), json(-2.5), json("x"), json::array({0}), json{{"a", 0}}})
    EXPECT_TRUE(truthy(v)) << v.dump();
  for (const json& v : {json(false), json(0), json(0.0), json(""), json::array(), json::object(), json(nullptr)})
    EXPECT_FALSE(truthy(v)) << v.dump();
}

struct ProbeTest : ::testing::Test {
  FakeHub hub;
  void SetUp() override { hub.start(); }
};

TEST_F(ProbeTest, AHubAnswersItsVersionAndIsAskedForJson) {
  hub.set_version("2.4.1", std::nullopt);
  ProbeResult r = probe_hub(hub.base_url());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, "2.4.1");
  EXPECT_EQ(r.to_json(), json({{"ok", true}, {"version", "2.4.1"}}));
  auto call = hub.last("version");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "GET");
  EXPECT_EQ(call->accept, "application/json");
}

TEST_F(ProbeTest, EveryKindOfWrongAnswerHasItsSentence) {
  struct Case {
    FakeHub::Scripted answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {FakeHub::reply(200, R"({"name":"hub"})"), std::string(TXT_NOT_A_HUB)},
      {FakeHub::reply(200, R"({"version":""})"), std::string(TXT_NOT_A_HUB)},
      {FakeHub::reply(503, R"({"detail":"busy"})"), "server answered 503"},
      {FakeHub::reply(404, "nothing"), "server answered 404"},
      {FakeHub::reply(200, "<html>hello</html>"), std::string(TXT_NOT_JSON)},
      {FakeHub::reply(200, "[1,2]"), std::string(TXT_NOT_OBJECT)},
  };
  for (auto& c : cases) {
    hub.script("version", c.answer);
    ProbeResult r = probe_hub(hub.base_url());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.answer.body;
    EXPECT_EQ(r.to_json(), json({{"ok", false}, {"error", c.error}}));
  }
}

TEST_F(ProbeTest, NoConnectionAndTimeOutAreDescribedShortly) {
  hub.script("version", FakeHub::hang(std::chrono::milliseconds(3000)));
  ProbeResult slow = probe_hub(hub.base_url(), 0.3);
  EXPECT_FALSE(slow.ok);
  EXPECT_NE(slow.error.find("timeout"), std::string::npos) << slow.error;

  std::string url = hub.base_url();
  hub.stop();
  ProbeResult gone = probe_hub(url);
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.error.find("no connection"), std::string::npos) << gone.error;
  EXPECT_LE(gone.error.size(), PROBE_ERROR_MAX);
}

TEST(HubAddress, TakingOverReplacesTheSettingAndBothHubClients) {
  qzv::testing::TempDir dir("qzv-hub-address");
  config::Settings settings;
  auth::AuthManager manager(settings, dir.path());
  auto old_hub = manager.hub();
  take_over(settings, manager, "http://127.0.0.1:9/qzv");
  EXPECT_EQ(settings.str("qzv_hub_url"), "http://127.0.0.1:9/qzv");
  EXPECT_EQ(manager.hub()->base_url(), "http://127.0.0.1:9/qzv");
  EXPECT_EQ(manager.hub()->timeout(), auth::HUB_TIMEOUT_S);
  EXPECT_EQ(manager.sync_hub()->base_url(), "http://127.0.0.1:9/qzv");
  EXPECT_EQ(manager.sync_hub()->timeout(), auth::SYNC_TIMEOUT_S);
  EXPECT_NE(old_hub->base_url(), manager.hub()->base_url());  // a call under way keeps the old client
}

TEST(HubAddress, StateShowsTheSettingWithoutTrailingSlashAndTheKnownHubs) {
  config::Settings settings;
  settings.set("qzv_hub_url", "http://localhost:7/qzv//");
  json s = hub_state(settings);
  EXPECT_EQ(s, json({{"ok", true},
                     {"url", "http://localhost:7/qzv"},
                     {"shipped", std::string(DIST_HUB_URL)},
                     {"default", std::string(DIST_HUB_URL)},
                     {"known", json::array({std::string(KNOWN_HUB_URLS[0]), std::string(KNOWN_HUB_URLS[1])})}}));
  EXPECT_EQ(config::Settings::default_of("qzv_hub_url"), std::string(DIST_HUB_URL));
  for (auto known : KNOWN_HUB_URLS) {
    EXPECT_EQ(known.substr(0, 8), "https://");
    EXPECT_EQ(known.substr(known.size() - 4), "/qzv");
  }
}

}  // namespace
}  // namespace qzv::hub_address
