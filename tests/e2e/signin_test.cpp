// Sign-in through the real binary against a fake account hub on loopback.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_hub.hpp"

using namespace qzv::e2e;
using qzv::json;

TEST(SignIn, AcceptTermsSignInSeatAndSignOut) {
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-123", 2000);
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();
  const std::vector<std::pair<std::string, std::string>> ct = {{"Content-Type", "application/json"}};

  auto refused = http_request(port, "POST", "/api/qzv/login", ct, R"({"user":"Trader One","password":"pw-123"})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("legal_required", false), true);

  auto ok = http_request(port, "POST", "/api/qzv/login", ct,
                         R"({"user":"Trader One","password":"pw-123","accept_legal":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"ok":true,"offline":false})");
  std::string cookie = ok.header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  std::string token = cookie.substr(0, cookie.find(';'));  // qzv_session=...
  ASSERT_EQ(token.rfind("qzv_session=", 0), 0u);

  // The cookie opens pages and routes; the consent of the seated account counts.
  EXPECT_EQ(http_get(port, "/ladder", {{"Cookie", token}}).status, 200);
  auto session = json::parse(http_get(port, "/api/qzv/session", {{"Cookie", token}}).body);
  EXPECT_EQ(session["user"], "Trader One");
  auto consent = json::parse(http_get(port, "/api/qzv/feed-consent", {{"Cookie", token}}).body);
  EXPECT_EQ(consent["user"], "Trader One");
  EXPECT_EQ(consent["services"].size(), 5u);

  auto out = http_request(port, "POST", "/api/qzv/logout", {{"Cookie", token}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(http_get(port, "/ladder", {{"Cookie", token}}).status, 303);
  // The hub saw a proof it could verify, and never the password.
  bool proved = false;
  for (const auto& c : hub.calls()) {
    EXPECT_EQ(c.body.find("pw-123"), std::string::npos) << c.route;
    if (c.route.find("login") != std::string::npos && c.proof_ok) proved = true;
  }
  EXPECT_TRUE(proved);
}
