// The bridge add-on installers against the real binary: a temporary home with
// NinjaTrader's bin\Custom folder and a small fake add-on shipped beside the
// station's root (a development run).
#include <gtest/gtest.h>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/crypto.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::read_file;
using qzv::testing::write_file;

namespace {

const std::vector<std::pair<std::string, std::string>> JSON_CT = {{"Content-Type", "application/json"}};
const std::string ADDON_BYTES = "MZ fake OstrelBridge add-on";

struct InstallerStation {
  StationTree tree;
  qzv::testing::TempDir home{"qzv-e2e-home"};
  ProfileHold profile;
  std::string documents;  // as the server names it
  ServerProcess server;

  fs::path custom() const { return home.path() / "Documents" / "NinjaTrader 8" / "bin" / "Custom"; }
  std::string custom_named() const { return ProfileHold::join(documents, fs::path("NinjaTrader 8") / "bin" / "Custom"); }

  bool start() {
    fs::create_directories(custom());
    documents = profile.link("Documents", home.path() / "Documents");
    write_file(tree.root() / "dist" / "OstrelBridge.dll", ADDON_BYTES);
    tree.write_config({{"simulator_enabled", false}});
    return server.serve(tree, {{"HOME", home.path().string()}});
  }
  int port() const { return tree.http_port(); }
};

std::string digest16(const std::string& bytes) { return qzv::crypto::sha256_hex(bytes).substr(0, 16); }

}  // namespace

TEST(Installers, StatusBeforeTheAutomaticInstallAndInstallRoute) {
  InstallerStation s;
  ASSERT_TRUE(s.start()) << s.server.err();
  // Asked before the automatic install runs (2.0 s after start-up).
  auto r = http_get(s.port(), "/api/qzv/bridge");
  ASSERT_EQ(r.status, 200) << r.body;
  json st = json::parse(r.body);
  EXPECT_EQ(st["state"], "missing");
  EXPECT_EQ(st["target"], s.custom_named());
  EXPECT_EQ(st["auto"], (json{{"done", false}, {"reason", "not checked yet"}}));
  EXPECT_TRUE(st.contains("clock"));
  EXPECT_TRUE(st["clockWarn"].is_boolean());

  // The own-page check first, then the body.
  EXPECT_EQ(http_request(s.port(), "POST", "/api/qzv/bridge/install", {{"Sec-Fetch-Site", "cross-site"}}, "{}").status,
            403);
  auto no_body = http_request(s.port(), "POST", "/api/qzv/bridge/install");
  EXPECT_EQ(no_body.status, 400);
  EXPECT_EQ(no_body.body, R"({"detail":"a JSON body is required"})");

  json body = {{"dir", "  \"" + s.custom_named() + "\" "}};
  auto done = http_request(s.port(), "POST", "/api/qzv/bridge/install", JSON_CT, body.dump());
  ASSERT_EQ(done.status, 200);
  json d = json::parse(done.body);
  EXPECT_EQ(d["ok"], true) << done.body;
  EXPECT_EQ(d["target"], s.custom_named());
  EXPECT_EQ(read_file(s.custom() / "OstrelBridge.dll"), ADDON_BYTES);
  EXPECT_FALSE(fs::exists(s.custom() / "OstrelBridge.dll.part"));
  EXPECT_EQ(json::parse(http_get(s.port(), "/api/qzv/bridge").body)["state"], "current");
}

TEST(Installers, AutomaticInstallWritesItsMarker) {
  InstallerStation s;
  ASSERT_TRUE(s.start()) << s.server.err();
  fs::path marker = s.tree.data_dir() / "bridge_auto.json";
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker)) << s.server.err();
  std::string text = read_file(marker);
  json m = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sha", "ok", "error", "at"}));
  EXPECT_EQ(m["sha"], digest16(ADDON_BYTES));
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["error"], "");
  EXPECT_TRUE(m["at"].is_number_integer());
  EXPECT_EQ(text.find(", \"ok\": true, "), text.find(", "));  // the standard separators
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(read_file(s.custom() / "OstrelBridge.dll"), ADDON_BYTES);

  // The record is merged on the loop after the worker returns.
  json st;
  deadline = std::chrono::steady_clock::now() + 10s;
  do {
    st = json::parse(http_get(s.port(), "/api/qzv/bridge").body);
  } while (st["auto"]["done"] != true && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(50ms), true));
  EXPECT_EQ(st["state"], "current");
  EXPECT_EQ(st["auto"]["done"], true);
  EXPECT_EQ(st["auto"]["state"], "current");
  EXPECT_EQ(st["auto"]["target"], s.custom_named());
  // MetaTrader 5 and ATAS have nothing shipped here: nothing to do, no marker.
  json atas;
  deadline = std::chrono::steady_clock::now() + 15s;
  do {
    std::this_thread::sleep_for(100ms);
    atas = json::parse(http_get(s.port(), "/api/qzv/atas").body)["auto"];
  } while (atas["reason"] == "not checked yet" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(atas["reason"], "nothing to do");
  EXPECT_EQ(atas["state"], "no-source");
  EXPECT_FALSE(fs::exists(s.tree.data_dir() / "mt5_auto.json"));
}
