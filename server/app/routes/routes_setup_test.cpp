/*
 * Drives the setup routes through a router inside the test process, with fake hubs, a temporary
 * config.json and a temporary channel file around them. The fixture builds the dependencies and
 * registers the routes; a test then sends a request and compares the answer with what the
 * settings, the account manager and the disk hold afterwards. Those three are checked apart
 * because the routes differ in what they do when a write fails: a hub switch stays in force, while
 * a screenshot folder is not taken over. The request counts of the fake hubs show whether a probe
 * was really sent.
 */
#include "app/routes/routes_setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>

#include "http/guard.hpp"
#include "http/http_router.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "setup/screenshot.hpp"
#include "setup/update_channel.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_setup {
namespace {

using http::make_request;
using http::Response;
using qzv::testing::FakeHub;

// Builds the smallest byte string the upload route takes for a PNG: signature 8, chunk length and
// type 8, header data and CRC 17, end chunk 12, together 45. The header bytes are filler, so the
// tests rely on the route checking the frame of the picture and not its content.
std::string tiny_png(size_t total = 45) {
  std::string png(screenshots::PNG_SIGNATURE);
  png += screenshots::IHDR_HEAD;
  png += std::string(17, '\x01');  // header data and CRC
  // Padding goes between the header and the end chunk, so a large picture still begins and ends
  // correctly. With total = 45 nothing is added; a total below 45 also yields 45 bytes.
  if (total > png.size() + screenshots::IEND_TAIL.size())
    png += std::string(total - png.size() - screenshots::IEND_TAIL.size(), '\x02');
  png += screenshots::IEND_TAIL;
  return png;
}

// Holds everything the routes point to. The dependencies carry raw pointers to settings, manager
// and pool, so these have to live as long as requests are made through the router.
struct SetupRoutesTest : ::testing::Test {
  FakeHub hub, release_a, release_b;
  qzv::testing::TempDir dir{"qzv-setup-routes"};
  config::Settings settings;
  std::unique_ptr<auth::AuthManager> manager;
  boost::asio::thread_pool pool{2};
  http::Router router;
  std::filesystem::path config_file;
  std::filesystem::path channel_file;

  void SetUp() override {
    hub.start();
    release_a.start();
    release_b.start();
    config_file = dir / "config.json";
    channel_file = dir / "data" / "update_channel";
    // The file starts with a single unrelated key. A test can therefore tell from the presence of
    // qzv_hub_url that a route wrote the file, and from http_port that the write kept the rest.
    qzv::testing::write_file(config_file, "{\n  \"http_port\": 7020\n}\n");
    // Set in memory only and before the manager is built, because the manager is constructed from
    // these settings.
    settings.set("qzv_hub_url", hub.base_url());
    manager = std::make_unique<auth::AuthManager>(settings, dir.path());
    SetupRouteDeps deps;
    deps.settings = &settings;
    deps.auth = manager.get();
    deps.pool = &pool;
    deps.own_page = guard::own_page_checker("127.0.0.1");
    deps.config_file = config_file;
    deps.update_channel_file = channel_file;
    // Two hubs apart from the sign-in hub, so that the counts show which kind of address a probe
    // went to. The addresses are read when the function is called, not when it is set. The probe
    // dependency stays empty, which gives every test a cache of its own.
    deps.update_hubs = [this] { return std::vector<std::string>{release_a.base_url(), release_b.base_url()}; };
    register_setup_routes(router, std::move(deps));
  }
  // Waits for work still on the pool before the members it may use are destroyed.
  void TearDown() override { pool.join(); }

  // Adds the Host header that the own-page check expects to whatever headers a test brings. A test
  // of a refusal adds its foreign header through the parameter and keeps the valid Host, so only
  // that header can cause the 403.
  static std::vector<http::Headers::Field> own(std::vector<http::Headers::Field> more = {}) {
    more.emplace_back("Host", "127.0.0.1:7020");
    return more;
  }
  Response post_json(const std::string& path, const json& body) {
    return router.call(make_request("POST", path, body.dump(), own({{"Content-Type", "application/json"}})));
  }
  // Reads the file anew on each call, so it shows what was written and not what the settings hold
  // in memory. It needs valid JSON; the tests that break the file on purpose read its text
  // instead.
  json config_on_disk() { return json_out::parse(qzv::testing::read_file(config_file)); }
};

// ---------------------------------------------------------------------------
// Hub address

TEST_F(SetupRoutesTest, HubStateWithProbeOfTheCurrentAddress) {
  // No stable version is given, and the hub probe below reports only ok and version.
  hub.set_version("1.9.300", std::nullopt);
  Response r = router.call(make_request("GET", "/api/qzv/hub?probe=1", "", own()));
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json_out::parse(r.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["url"], hub.base_url());
  EXPECT_EQ(a["shipped"], std::string(hub_address::DIST_HUB_URL));
  EXPECT_EQ(a["default"], std::string(hub_address::DIST_HUB_URL));
  EXPECT_EQ(a["known"].size(), 2u);
  EXPECT_EQ(a["probe"], json({{"ok", true}, {"version", "1.9.300"}}));

  // Without the probe parameter the answer has no probe key and the hub is not contacted: the
  // count stays at the 1 from the first call.
  Response plain = router.call(make_request("GET", "/api/qzv/hub", "", own()));
  EXPECT_FALSE(json_out::parse(plain.body).contains("probe"));
  EXPECT_EQ(hub.count("version"), 1u);
}

// The check reacts to two separate signs, a cross-site Sec-Fetch-Site header on the GET and a
// foreign Origin on the POST. The POST is otherwise well formed, with a JSON type and a usable
// address.
TEST_F(SetupRoutesTest, HubRoutesTakeTheOwnPageCheck) {
  Response cross = router.call(make_request("GET", "/api/qzv/hub", "", own({{"Sec-Fetch-Site", "cross-site"}})));
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, R"({"detail":"cross-site request refused"})");
  Response foreign = router.call(make_request("POST", "/api/qzv/hub", json{{"url", hub.base_url()}}.dump(),
                                              own({{"Content-Type", "application/json"},
                                                   {"Origin", "http://evil.example"}})));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(settings.str("qzv_hub_url"), hub.base_url());
}

// The reason text goes to the user as it is, so it is compared in full. Plain http to an outside
// host is refused just like another scheme.
TEST_F(SetupRoutesTest, BadAddressesAre400WithTheReasonAndChangeNothing) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"url", "ftp://hub.example/qzv"}}, "address has to start with https://"},
      {{{"url", "http://hub.example/qzv"}}, "address has to start with https://"},
      {{{"url", "https://"}}, "that is not a server address"},
      {{{"url", "https://hub.example/?a=1"}}, "no query or fragment, just the address"},
      {json::object(), "no address given"},
  };
  for (const auto& [body, reason] : cases) {
    Response r = post_json("/api/qzv/hub", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(json_out::parse(r.body), json({{"detail", reason}}));
  }
  // A body of the wrong shape is a 422, while an object with a bad or absent address is a 400.
  Response not_object = post_json("/api/qzv/hub", json::array({1}));
  EXPECT_EQ(not_object.status, 422);
  EXPECT_EQ(settings.str("qzv_hub_url"), hub.base_url());
  EXPECT_FALSE(config_on_disk().contains("qzv_hub_url"));
  // No version request arrived, so the address is judged before anything is sent out.
  EXPECT_EQ(hub.count("version"), 0u);
}

TEST_F(SetupRoutesTest, ATestProbesAndNeverStores) {
  FakeHub other;
  other.start();
  other.set_version("5.0", std::nullopt);
  // The blanks around the address and the slash at its end are removed: the answer and the probe
  // use the bare base address. The number 1 counts as a set test flag, it need not be true.
  Response r = post_json("/api/qzv/hub", {{"url", " " + other.base_url() + "/ "}, {"test", 1}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_out::parse(r.body), json({{"ok", true},
                                           {"url", other.base_url()},
                                           {"probe", {{"ok", true}, {"version", "5.0"}}},
                                           {"saved", false}}));
  EXPECT_EQ(settings.str("qzv_hub_url"), hub.base_url());
  // The running hub client is checked as well as the setting, since a test must leave both alone.
  EXPECT_EQ(manager->hub()->base_url(), hub.base_url());
  EXPECT_FALSE(config_on_disk().contains("qzv_hub_url"));
}

// The new address has to reach four places: the setting, the manager's two hub clients and
// config.json. Checking only the setting would miss a client that still talks to the old hub.
TEST_F(SetupRoutesTest, ASwitchTakesOverAtOnceAndWritesConfig) {
  FakeHub other;
  other.start();
  Response r = post_json("/api/qzv/hub", {{"url", other.base_url() + "/"}});
  ASSERT_EQ(r.status, 200);
  json a = json_out::parse(r.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["saved"], true);
  EXPECT_EQ(a["probe"]["ok"], true);
  EXPECT_EQ(settings.str("qzv_hub_url"), other.base_url());
  EXPECT_EQ(manager->hub()->base_url(), other.base_url());
  EXPECT_EQ(manager->sync_hub()->base_url(), other.base_url());
  json disk = config_on_disk();
  EXPECT_EQ(disk["qzv_hub_url"], other.base_url());
  EXPECT_EQ(disk["http_port"], 7020);  // other keys stay
}

TEST_F(SetupRoutesTest, AFailedProbeRefusesUnlessForced) {
  FakeHub other;
  other.start();
  // The server answers with status 200 but without a version, so being reachable is not enough to
  // pass the probe.
  other.script("version", FakeHub::reply(200, R"({"hello":1})"));
  Response refused = post_json("/api/qzv/hub", {{"url", other.base_url()}});
  // A failed probe is a normal result and not an HTTP error: the status is 200 and ok is false,
  // with the reason both inside the probe and at the top level.
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(json_out::parse(refused.body),
            json({{"ok", false},
                  {"url", other.base_url()},
                  {"probe", {{"ok", false}, {"error", "answered, but not like a QZV hub"}}},
                  {"saved", false},
                  {"error", "answered, but not like a QZV hub"}}));
  EXPECT_EQ(settings.str("qzv_hub_url"), hub.base_url());

  // The address is taken before the hub stops, so the forced switch goes to a place where nothing
  // answers.
  std::string gone = other.base_url();
  other.stop();
  Response forced = post_json("/api/qzv/hub", {{"url", gone}, {"force", true}});
  json a = json_out::parse(forced.body);
  // Here ok speaks of the switch and probe.ok of the hub: force stores the address although the
  // probe still ran and failed.
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["probe"]["ok"], false);
  EXPECT_EQ(a["saved"], true);
  EXPECT_EQ(settings.str("qzv_hub_url"), gone);
  EXPECT_EQ(manager->hub()->base_url(), gone);
}

TEST_F(SetupRoutesTest, AFailedWriteBackKeepsTheNewAddressRunning) {
  FakeHub other;
  other.start();
  // A config file that does not parse makes the write-back fail, since the other keys in it could
  // not be carried over.
  qzv::testing::write_file(config_file, "{ this is not json");
  Response r = post_json("/api/qzv/hub", {{"url", other.base_url()}});
  json a = json_out::parse(r.body);
  EXPECT_EQ(a["ok"], true);
  // ok with saved false means that the address is in use now but is not in the file. The broken
  // file must stay byte for byte as it was.
  EXPECT_EQ(a["saved"], false);
  EXPECT_EQ(settings.str("qzv_hub_url"), other.base_url());
  EXPECT_EQ(qzv::testing::read_file(config_file), "{ this is not json");
}

// ---------------------------------------------------------------------------
// Update channel

TEST_F(SetupRoutesTest, ChannelStateAndProbeOfTheReleaseHubs) {
  // The two arguments are the latest and the stable version. Having a stable one leads to the
  // stableState "marked" below.
  release_a.set_version("1.9.200", "1.9.150");
  Response r = router.call(make_request("GET", "/api/qzv/update-channel?probe=1", "", own()));
  ASSERT_EQ(r.status, 200) << r.body;
  // With no channel file the answer is "latest", and stored is false to mark it as the default and
  // not a choice.
  EXPECT_EQ(json_out::parse(r.body), json({{"ok", true},
                                           {"channel", "latest"},
                                           {"stored", false},
                                           {"installed", std::string(config::QZV_VERSION)},
                                           {"appliesAt", "next start"},
                                           {"probe",
                                            {{"ok", true},
                                             {"latest", "1.9.200"},
                                             {"stable", "1.9.150"},
                                             {"stableState", "marked"},
                                             {"hub", release_a.base_url()}}}}));
  // The release probe never asks the sign-in address; a second call is cached.
  router.call(make_request("GET", "/api/qzv/update-channel?probe=1", "", own()));
  EXPECT_EQ(hub.count("version"), 0u);
  // Two probing calls led to one request, so the second answer came from the cache.
  EXPECT_EQ(release_a.count("version"), 1u);
  Response cross = router.call(make_request("GET", "/api/qzv/update-channel", "", own({{"Sec-Fetch-Site", "cross-site"}})));
  EXPECT_EQ(cross.status, 403);
}

TEST_F(SetupRoutesTest, ChangingTheChannelChecksTypeBodyAndWord) {
  // Sends raw text under a chosen type. post_json cannot serve here, as it always produces valid
  // JSON with the JSON type.
  auto post = [this](const std::string& body, const std::string& type) {
    return router.call(make_request("POST", "/api/qzv/update-channel", body, own({{"Content-Type", type}})));
  };
  struct Case {
    std::string body, type;
    int status;
    std::string detail;
  };
  // The first three fail as bodies: a wrong type, text that is no JSON, and a string with a byte
  // that is not UTF-8. The last three parse but hold no accepted word: the match is
  // case-sensitive, a number is not converted, and an array has no channel.
  const std::vector<Case> refusals = {
      {R"({"channel":"stable"})", "text/plain", 400, "the body has to be JSON"},
      {"channel=stable", "application/json", 400, "the body has to be JSON"},
      {"{\"channel\":\"st\xff\"}", "application/json", 400, "the body has to be JSON"},
      {R"({"channel":"Stable"})", "application/json", 400, "channel must be 'stable' or 'latest'"},
      {R"({"channel":1})", "application/json", 400, "channel must be 'stable' or 'latest'"},
      {R"(["stable"])", "application/json", 400, "channel must be 'stable' or 'latest'"},
  };
  for (const auto& c : refusals) {
    Response r = post(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json_out::parse(r.body), json({{"detail", c.detail}})) << c.body;
  }
  // None of the refusals may leave a file behind, as its presence alone would turn a default into
  // a stored choice.
  EXPECT_FALSE(std::filesystem::exists(channel_file));

  // The media type is compared without regard to case, and a charset parameter after it is
  // allowed.
  Response ok = post(R"({"channel":"stable"})", "Application/JSON; charset=utf-8");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json a = json_out::parse(ok.body);
  EXPECT_EQ(a["channel"], "stable");
  EXPECT_EQ(a["stored"], true);
  // The file holds the bare word, with no line break after it.
  EXPECT_EQ(qzv::testing::read_file(channel_file), "stable");
}

TEST_F(SetupRoutesTest, AChannelThatCannotBeSavedIs500AndKeepsTheOldChoice) {
  std::filesystem::create_directories(channel_file);  // a folder where the file should be
  Response r = post_json("/api/qzv/update-channel", {{"channel", "stable"}});
  EXPECT_EQ(r.status, 500);
  std::string detail = json_out::parse(r.body)["detail"];
  // Only the start is compared, because the text in the parentheses comes from the failed file
  // operation and differs between systems.
  EXPECT_EQ(detail.rfind("the choice could not be saved (", 0), 0u) << detail;
  EXPECT_TRUE(std::filesystem::is_directory(channel_file));
}

// ---------------------------------------------------------------------------
// Screenshots

struct ScreenshotRoutesTest : SetupRoutesTest {
  qzv::testing::TempDir shots{"qzv-setup-shots"};
  void SetUp() override {
    // The base comes first: it builds the settings and registers the routes. The folder can be set
    // afterwards because the routes read the setting when a request arrives.
    SetupRoutesTest::SetUp();
    settings.set("screenshot_dir", shots.path().string());
  }
  Response upload(const std::string& query, const std::string& body, std::vector<http::Headers::Field> h = {}) {
    // Only an empty list gets the PNG type. A test that passes headers has to include the
    // Content-Type itself.
    if (h.empty()) h.emplace_back("Content-Type", "image/png");
    return router.call(make_request("POST", "/api/qzv/screenshot" + query, body, own(h)));
  }
};

TEST_F(ScreenshotRoutesTest, APictureIsSavedUnderItsNameInTheFolder) {
  // Covers the cleaning of the query: " CHART " is trimmed and matched without regard to case, and
  // "ES 03-26" loses its blank but keeps the hyphen, which gives ES03-26 in the name.
  Response r = upload("?kind=%20CHART%20&symbol=ES%2003-26&tf=5m", tiny_png());
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json_out::parse(r.body);
  EXPECT_EQ(a["ok"], true);
  std::string name = a["name"];
  // Only the part made from the query is compared; the route chooses the rest of the name.
  EXPECT_EQ(name.rfind("QZV_Chart_ES03-26_5m_", 0), 0u) << name;
  EXPECT_EQ(a["dir"], shots.path().string());
  EXPECT_EQ(a["path"], (shots.path() / name).string());
  EXPECT_EQ(a["desktop"], false);
  EXPECT_EQ(a["bytes"], 45);
  EXPECT_EQ(qzv::testing::read_file(shots.path() / name), tiny_png());
}

TEST_F(ScreenshotRoutesTest, RefusalsInTheirOrder) {
  const std::string limit_text = "the picture is larger than 40 MB";
  struct Case {
    std::string query;
    std::string body;
    std::vector<http::Headers::Field> headers;
    int status;
    std::string detail;
  };
  // A wrong type is 415, an unknown or absent kind 400, too large 413, and a broken picture 400.
  // 41943041 is 40 * 1024 * 1024 + 1, so the declared length alone refuses a body of 45 bytes. The
  // cut to 44 bytes drops the last byte of the end chunk.
  const std::vector<Case> cases = {
      {"?kind=chart", tiny_png(), {{"Content-Type", "image/jpeg"}}, 415,
       "the body must be a PNG picture (Content-Type: image/png)"},
      {"?kind=chart", tiny_png(), {{"Content-Type", "text/plain"}}, 415,
       "the body must be a PNG picture (Content-Type: image/png)"},
      {"?kind=dom", tiny_png(), {}, 400, "unknown screenshot kind"},
      {"", tiny_png(), {}, 400, "unknown screenshot kind"},
      {"?kind=chart", tiny_png(), {{"Content-Type", "image/png"}, {"Content-Length", "41943041"}}, 413, limit_text},
      {"?kind=chart", tiny_png().substr(0, 44), {}, 400, "the picture is not a complete PNG"},
  };
  for (const auto& c : cases) {
    Response r = upload(c.query, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(json_out::parse(r.body), json({{"detail", c.detail}}));
  }
  // What arrived counts, whatever the declared length says.
  Response big = upload("?kind=chart", tiny_png(screenshots::MAX_BYTES + 1),
                        {{"Content-Type", "image/png"}, {"Content-Length", "45"}});
  // The opposite of the declared case above: the header says 45 bytes, but the body is one byte
  // over the limit.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json_out::parse(big.body), json({{"detail", limit_text}}));
  // Still an empty folder, so no refused upload left a whole or partial file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shots.path()), {}), 0);

  // The limit itself is allowed, and a parameter after image/png does not matter.
  Response exact = upload("?kind=heatmap", tiny_png(screenshots::MAX_BYTES), {{"Content-Type", "image/png; x=1"}});
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(json_out::parse(exact.body)["bytes"], screenshots::MAX_BYTES);

  Response cross = upload("?kind=chart", tiny_png(), {{"Content-Type", "image/png"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
}

TEST_F(ScreenshotRoutesTest, AnUnusableFolderIsAnsweredAsNotOk) {
  // Put straight into the settings, past the folder route, which would refuse a relative path. It
  // stands for a config.json edited by hand.
  settings.set("screenshot_dir", "relative/shots");
  Response r = upload("?kind=chart", tiny_png());
  // An unusable folder is reported with status 200 and ok false, as the request itself was in
  // order.
  ASSERT_EQ(r.status, 200);
  json a = json_out::parse(r.body);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"].get<std::string>().rfind("the screenshot folder in config.json is not usable: ", 0), 0u);
}

TEST_F(ScreenshotRoutesTest, SettingTheFolderWritesFirstThenTakesIt) {
  qzv::testing::TempDir other("qzv-setup-other");
  Response none = router.call(make_request("POST", "/api/qzv/screenshots/folder", "", own()));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json_out::parse(none.body), json({{"detail", "a JSON body is required"}}));

  // A relative folder is refused before anything is stored, so the old folder stays in force.
  Response refused = post_json("/api/qzv/screenshots/folder", {{"dir", "pictures"}});
  EXPECT_EQ(json_out::parse(refused.body),
            json({{"ok", false}, {"saved", false}, {"error", std::string(screenshots::TXT_NOT_ABSOLUTE)}}));
  EXPECT_EQ(settings.str("screenshot_dir"), shots.path().string());

  // The path is sent as a user might paste it, with blanks, quotes and a slash at the end; all of
  // these are gone from the stored value.
  Response ok = post_json("/api/qzv/screenshots/folder", {{"dir", " \"" + other.path().string() + "/\" "}});
  json a = json_out::parse(ok.body);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["saved"], true);
  EXPECT_EQ(a["dir"], other.path().string());
  EXPECT_EQ(a["usable"], true);
  EXPECT_EQ(settings.str("screenshot_dir"), other.path().string());
  EXPECT_EQ(config_on_disk()["screenshot_dir"], other.path().string());

  Response state = router.call(make_request("GET", "/api/qzv/screenshots", "", own()));
  EXPECT_EQ(json_out::parse(state.body)["dir"], other.path().string());

  // A reset stores an empty text and does not remove the key; the answer then names the desktop
  // folder as the one in use.
  Response reset = post_json("/api/qzv/screenshots/folder", {{"reset", true}});
  json r = json_out::parse(reset.body);
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(r["desktop"], true);
  EXPECT_EQ(r["dir"], screenshots::desktop_dir().string());
  EXPECT_EQ(settings.str("screenshot_dir"), "");
  EXPECT_EQ(config_on_disk()["screenshot_dir"], "");

  // The write-back fails: nothing changes.
  qzv::testing::write_file(config_file, "not json");
  // The folder is a usable one, so only the broken config file can cause the refusal. Unlike the
  // hub address, the running setting keeps its old value.
  Response unsaved = post_json("/api/qzv/screenshots/folder", {{"dir", other.path().string()}});
  EXPECT_EQ(json_out::parse(unsaved.body),
            json({{"ok", false}, {"saved", false}, {"error", std::string(TXT_SETTING_NOT_WRITTEN)}}));
  EXPECT_EQ(settings.str("screenshot_dir"), "");
}

}  // namespace
}  // namespace qzv::routes_setup
