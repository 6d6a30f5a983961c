// The server's house against the real binary: health, pages, the guard, the
// own-page check, window requests, pinning and the shutdown on SIGINT.
#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "http_client.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {
json body_json(const HttpReply& r) { return json::parse(r.body); }
const std::vector<std::pair<std::string, std::string>> JSON_CT = {{"Content-Type", "application/json"}};
}  // namespace

TEST(Server, HealthPagesAndStaticFiles) {
  StationTree tree(true);
  std::filesystem::remove(tree.root() / "web" / "deepdom.html");
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();

  auto health = http_get(port, "/healthz");
  ASSERT_EQ(health.status, 200);
  json h = body_json(health);
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["feed"], "none");
  EXPECT_EQ(h["connected"], false);
  EXPECT_EQ(h["symbols"], 0);
  EXPECT_EQ(h["clients"], 0);
  EXPECT_TRUE(h["ts"].is_number_integer());
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "feed", "connected", "symbols", "clients", "ts"}));

  auto index = http_get(port, "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  EXPECT_EQ(index.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self' ws: wss:; font-src 'self'; media-src 'self' data: blob:; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(index.header("X-Frame-Options"), "DENY");
  EXPECT_NE(index.body.find("href=\"/static/station.css?v="), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("src=\"/static/station.js?v="), std::string::npos);

  auto css = http_get(port, "/static/station.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_NE(css.body.find("font-family"), std::string::npos);
  EXPECT_EQ(http_get(port, "/static/../config.json").status, 404);

  auto missing = http_get(port, "/deepdom");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"detail":"web/deepdom.html missing"})");
}

TEST(Server, SignInRequiredAndAccessToken) {
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"auth_token", "s3cret"}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();

  auto page = http_get(port, "/ladder");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("Location"), "/login");
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(http_get(port, "/").status, 303);
  EXPECT_EQ(http_get(port, "/login/").status, 303);  // a trailing slash opens nothing
  EXPECT_EQ(http_get(port, "/login").status, 200);
  EXPECT_EQ(http_get(port, "/static/station.css").status, 200);
  EXPECT_EQ(http_get(port, "/healthz").status, 200);

  auto api = http_get(port, "/api/status", {{"x-auth-token", "s3cret"}});
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, R"({"detail":"qzv login required"})");
  auto wrong = http_get(port, "/api/status?token=s3cret", {{"x-auth-token", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"detail":"unauthorised"})");
  EXPECT_EQ(wrong.header("Content-Security-Policy"), "");
  auto session = http_get(port, "/api/qzv/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(body_json(session)["required"], true);
  // The query (it can carry the token) never reaches the access log.
  p.signal(SIGINT);
  p.wait_exit();
  EXPECT_EQ(p.err().find("s3cret"), std::string::npos);
  EXPECT_NE(p.err().find("/api/status"), std::string::npos);
}

TEST(Server, OwnPageCheckAndHostCheck) {
  StationTree tree;
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  std::string body = R"({"kind":"market","symbol":"NQ"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string detail;
  };
  std::vector<Case> cases = {
      {{{"Sec-Fetch-Site", "cross-site"}}, 403, "cross-site request refused"},
      {{{"Sec-Fetch-Site", "same-site"}}, 403, "cross-site request refused"},
      {{{"Host", "evil.example:" + std::to_string(port)}}, 421, "unknown host"},
      {{{"Origin", "http://evil.example"}}, 403, "cross-origin request refused"},
      {{{"Origin", "null"}}, 403, "cross-origin request refused"},
      {{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {{}, 200, ""},  // the desktop shell and curl send neither
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto r = http_request(port, "POST", "/api/qzv/open", headers, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) EXPECT_EQ(body_json(r)["detail"], c.detail);
  }
  // Reading routes too: a foreign Host reads nothing.
  EXPECT_EQ(http_get(port, "/healthz", {{"Host", "rebind.example"}}).status, 421);
  EXPECT_EQ(http_get(port, "/", {{"Host", "rebind.example"}}).status, 421);
  // A JSON body must come as JSON.
  auto plain = http_request(port, "POST", "/api/qzv/open", {{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(plain.status, 400) << plain.body;
}

TEST(Server, WindowRequestsReachAPollingShell) {
  StationTree tree;
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();
  auto open = [&](const std::string& kind, const std::string& symbol) {
    return body_json(http_request(port, "POST", "/api/qzv/open", JSON_CT,
                                  json{{"kind", kind}, {"symbol", symbol}}.dump()));
  };
  EXPECT_EQ(open("market", "NQ"), (json{{"ok", true}, {"shell", false}}));
  EXPECT_EQ(body_json(http_get(port, "/api/qzv/window-requests?kinds=analytics")), (json{{"open", json::array()}}));
  EXPECT_EQ(open("builder", ""), (json{{"ok", true}, {"shell", false}, {"shellUpdate", true}}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(open("market", "nq 12-26!" + std::to_string(i)), (json{{"ok", true}, {"shell", true}}));
  json polled = body_json(http_get(port, "/api/qzv/window-requests?kinds=analytics"));
  ASSERT_EQ(polled["open"].size(), 16u);
  EXPECT_EQ(polled["open"][0], (json{{"kind", "market"}, {"symbol", "nq12264"}}));
  EXPECT_EQ(polled["open"][15], (json{{"kind", "market"}, {"symbol", "nq122619"}}));
  EXPECT_EQ(body_json(http_get(port, "/api/qzv/window-requests"))["open"], json::array());
}

TEST(Server, PinUnderTestSwitchAndShutdownKeepsTheStore) {
  StationTree tree;
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"OSTREL_TEST", "1"}})) << p.err();
  int port = tree.http_port();
  auto pin = http_request(port, "POST", "/api/qzv/pin", JSON_CT, R"({"kind":"market","symbol":"nq","on":true})");
  ASSERT_EQ(pin.status, 200) << pin.body;
  EXPECT_EQ(pin.body, R"({"ok":true,"on":true,"windows":0,"changed":0})");
  p.signal(SIGINT);
  auto code = p.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();
  SQLite::Database db((tree.data_dir() / "ostrel.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "select value from kv where key = 'qzv.pinned'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), R"(["market:NQ"])");
}

TEST(Server, BusyHttpPortEndsTheServerWithAMessage) {
  StationTree tree;
  tree.write_config();
  ServerProcess first;
  ASSERT_TRUE(first.serve(tree)) << first.err();
  StationTree other;
  other.write_config({{"http_port", tree.http_port()}});
  ServerProcess second;
  second.start_in(other);
  auto code = second.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.err().find("qzv-server: "), std::string::npos) << second.err();
}
