// The setup dialog's routes through the real binary: the account hub address
// against a fake hub, the update channel with the release probe pointed at fake
// hubs, and screenshots onto the desktop of a temporary home folder.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeHub;

namespace {


std::string tiny_png(size_t total = 45) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\x00\x00\x00\x0dIHDR", 8);
  png += std::string(17, '\x01');
  if (total > png.size() + 12) png += std::string(total - png.size() - 12, '\x02');
  png += std::string("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  return png;
}


}  // namespace

TEST(SetupRoutes, HubAddressShowTestAndSwitch) {
  FakeHub hub, other;
  hub.set_version("1.9.300", std::nullopt);
  other.set_version("1.9.301", std::nullopt);
  hub.start();
  other.start();
  StationTree tree;
  tree.write_config({{"qzv_hub_url", hub.base_url()}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  int port = tree.http_port();

  auto shown = http_get(port, "/api/qzv/hub?probe=1");
  ASSERT_EQ(shown.status, 200) << shown.body;
  json a = json::parse(shown.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["url"], hub.base_url());
  EXPECT_EQ(a["shipped"], a["default"]);
  EXPECT_EQ(a["shipped"].get<std::string>().rfind("https://", 0), 0u);
  ASSERT_EQ(a["known"].size(), 2u);
  EXPECT_EQ(a["known"][0], a["shipped"]);
  EXPECT_EQ(a["probe"], json({{"ok", true}, {"version", "1.9.300"}}));
  EXPECT_EQ(hub.count("version"), 1u);

  auto ftp = http_request(port, "POST", "/api/qzv/hub", JSON_TYPE, R"({"url":"ftp://hub.example/qzv"})");
  EXPECT_EQ(ftp.status, 400);
  EXPECT_EQ(json::parse(ftp.body), json({{"detail", "address has to start with https://"}}));
  // Plain http to another machine would carry the sign-in proofs in the clear.
  auto clear = http_request(port, "POST", "/api/qzv/hub", JSON_TYPE, R"({"url":"http://hub.example/qzv"})");
  EXPECT_EQ(clear.status, 400);
  EXPECT_EQ(json::parse(clear.body), json({{"detail", "address has to start with https://"}}));
  auto foreign = http_request(port, "POST", "/api/qzv/hub",
                              {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
                              json{{"url", other.base_url()}}.dump());
  EXPECT_EQ(foreign.status, 403);

  auto test = http_request(port, "POST", "/api/qzv/hub", JSON_TYPE,
                           json{{"url", other.base_url() + "/"}, {"test", true}}.dump());
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(json::parse(test.body), json({{"ok", true},
                                          {"url", other.base_url()},
                                          {"probe", {{"ok", true}, {"version", "1.9.301"}}},
                                          {"saved", false}}));
  EXPECT_EQ(json::parse(http_get(port, "/api/qzv/hub").body)["url"], hub.base_url());
  EXPECT_EQ(json::parse(qzv::testing::read_file(tree.config_file()))["qzv_hub_url"], hub.base_url());

  auto sw = http_request(port, "POST", "/api/qzv/hub", JSON_TYPE, json{{"url", other.base_url()}}.dump());
  ASSERT_EQ(sw.status, 200) << sw.body;
  json s = json::parse(sw.body);
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["saved"], true);
  EXPECT_EQ(json::parse(qzv::testing::read_file(tree.config_file()))["qzv_hub_url"], other.base_url());
  auto now = json::parse(http_get(port, "/api/qzv/hub?probe=1").body);
  EXPECT_EQ(now["url"], other.base_url());
  EXPECT_EQ(now["probe"]["version"], "1.9.301");
}

TEST(SetupRoutes, UpdateChannelStateProbeAndChange) {
  FakeHub first, second;
  first.set_version("1.9.200", std::nullopt);
  first.script("version/stable", FakeHub::reply(404, R"({"detail":"Not Found"})"));
  second.set_version("1.9.200", "1.9.150");
  first.start();
  second.start();
  StationTree tree;
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"OSTREL_TEST", "1"},
                             {"QZV_UPDATE_HUBS", first.base_url() + " " + second.base_url()}}))
      << p.err();
  int port = tree.http_port();

  auto got = http_get(port, "/api/qzv/update-channel?probe=1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), json({{"ok", true},
                                         {"channel", "latest"},
                                         {"stored", false},
                                         {"installed", std::string(qzv::config::QZV_VERSION)},
                                         {"appliesAt", "next start"},
                                         {"probe",
                                          {{"ok", true},
                                           {"latest", "1.9.200"},
                                           {"stable", "1.9.150"},
                                           {"stableState", "marked"},
                                           {"hub", first.base_url()},
                                           {"stableHub", second.base_url()}}}}));

  auto not_json = http_request(port, "POST", "/api/qzv/update-channel", JSON_TYPE, "stable please");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(json::parse(not_json.body), json({{"detail", "the body has to be JSON"}}));
  auto upper = http_request(port, "POST", "/api/qzv/update-channel", JSON_TYPE, R"({"channel":"Stable"})");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(json::parse(upper.body), json({{"detail", "channel must be 'stable' or 'latest'"}}));
  EXPECT_FALSE(std::filesystem::exists(tree.data_dir() / "update_channel"));

  auto ok = http_request(port, "POST", "/api/qzv/update-channel",
                         {{"Content-Type", "application/json; charset=utf-8"}}, R"({"channel":"stable"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json st = json::parse(ok.body);
  EXPECT_EQ(st["channel"], "stable");
  EXPECT_EQ(st["stored"], true);
  EXPECT_EQ(qzv::testing::read_file(tree.data_dir() / "update_channel"), "stable");
}

TEST(SetupRoutes, ScreenshotOntoTheDesktopAndTheSizeLimit) {
  qzv::testing::TempDir home("qzv-e2e-home");
  std::filesystem::create_directories(home.path() / "Desktop");
  ProfileHold profile;
  const std::string desktop = profile.link("Desktop", home.path() / "Desktop");
  StationTree tree;
  tree.write_config();
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"HOME", home.path().string()}})) << p.err();
  int port = tree.http_port();

  auto folder = json::parse(http_get(port, "/api/qzv/screenshots").body);
  EXPECT_EQ(folder["desktop"], true);
  EXPECT_EQ(folder["dir"], desktop);
  EXPECT_EQ(folder["usable"], true);

  auto saved = http_request(port, "POST", "/api/qzv/screenshot?kind=chart&symbol=ES%2003-26&tf=5m",
                            {{"Content-Type", "image/png"}}, tiny_png());
  ASSERT_EQ(saved.status, 200) << saved.body;
  json a = json::parse(saved.body);
  EXPECT_EQ(a["ok"], true);
  std::string name = a["name"];
  // QZV_Chart_ES03-26_5m_YYYY-MM-DD_HH-MM-SS.png
  ASSERT_EQ(name.size(), std::string("QZV_Chart_ES03-26_5m_2026-03-01_14-05-09.png").size()) << name;
  EXPECT_EQ(name.rfind("QZV_Chart_ES03-26_5m_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_EQ(a["desktop"], true);
  EXPECT_EQ(a["bytes"], 45);
  EXPECT_EQ(qzv::testing::read_file(home.path() / "Desktop" / name), tiny_png());

  auto [status, body] = post_chunked(port, "/api/qzv/screenshot?kind=chart", "image/png", tiny_png(40 * 1048576 + 1));
  EXPECT_EQ(status, 413) << body;
  EXPECT_NE(body.find(R"({"detail":"the picture is larger than 40 MB"})"), std::string::npos) << body;
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path() / "Desktop")) ++files;
  EXPECT_EQ(files, 1u);
}
