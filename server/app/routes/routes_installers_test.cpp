/*
 * Drives the installer routes in process: the fixture registers them on a router over a temporary
 * station, and the tests call that router with hand-made requests and compare status and JSON. The
 * automatic record, the feed block and the settings belong to the fixture and are reached through
 * lambdas or a pointer, so a test can change the block or a setting between two requests and see
 * the next answer follow. The files to be installed are written by the tests themselves before
 * they ask for a status or an install.
 */
#include "app/routes/routes_installers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "http/guard.hpp"
#include "http/http_router.hpp"
#include "core/config.hpp"
#include "setup/bookmap_install.hpp"
#include "setup/bridge_install.hpp"
#include "setup/install_test_support.hpp"

namespace qzv::routes_installers {
namespace {

using http::make_request;
using http::Response;
using qzv::testing::read_file;
using qzv::testing::write_file;
namespace fs = std::filesystem;

// Passes the own-page check, so get and post use it by default; a test of the refusals hands over
// its own headers instead.
const std::vector<http::Headers::Field> OWN = {{"Host", "127.0.0.1:7020"}, {"Sec-Fetch-Site", "same-origin"}};

struct InstallerRoutesTest : ::testing::Test {
  install_testing::Station station;
  config::Settings settings;
  boost::asio::thread_pool pool{2};
  http::Router router;
  json bookmap_block = json::object();
  json nt_record = json{{"done", false}, {"reason", "not checked yet"}};

  // A path only: SetUp does not create this folder, so a test that installs into it calls
  // station.mkdir first. The same holds for python().
  fs::path custom() const { return station.home() / "Documents" / "NinjaTrader 8" / "bin" / "Custom"; }
  fs::path python() const { return station.dir.path() / "Bookmap_9" / "Python"; }

  void SetUp() override {
    // mt5_auto and atas_auto stay unset on purpose of the test below, which expects the "not
    // checked yet" record for MetaTrader 5.
    InstallerRouteDeps deps;
    deps.pool = &pool;
    deps.own_page = guard::own_page_checker("127.0.0.1");
    deps.settings = &settings;
    // Names the Bookmap folder through the station's variables, which is how the install with the
    // body {} below ends up in python() without a dir.
    station.vars["QZV_BOOKMAP_DIR"] = python().string();
    deps.context = station.ctx;
    deps.bridge_auto = [this] { return nt_record; };
    deps.clock = [] { return ClockLine{"bridge clock 0.2 s ahead", true}; };
    deps.bookmap_feed = [this] { return bookmap_block; };
    register_installer_routes(router, std::move(deps));
  }
  // Waits for the workers while the settings, the records and the station they may reach still
  // exist.
  void TearDown() override { pool.join(); }

  Response get(const std::string& path, std::vector<http::Headers::Field> h = OWN) {
    return router.call(make_request("GET", path, "", h));
  }
  // The headers come by value, so adding the content type leaves OWN unchanged.
  Response post(const std::string& path, const std::string& body, std::vector<http::Headers::Field> h = OWN) {
    h.emplace_back("Content-Type", "application/json");
    return router.call(make_request("POST", path, body, h));
  }
};

TEST_F(InstallerRoutesTest, NinjaTraderStatusAndInstall) {
  // The source exists and so does the target folder, but no copy lies in it: that combination is
  // the state "missing".
  write_file(station.root() / "dist" / bridge_install::ADDON, "MZ v1");
  station.mkdir(custom());
  auto r = get("/api/qzv/bridge");
  ASSERT_EQ(r.status, 200) << r.body;
  json st = json::parse(r.body);
  EXPECT_EQ(st["state"], "missing");
  EXPECT_EQ(st["auto"], nt_record);
  EXPECT_EQ(st["clock"], "bridge clock 0.2 s ahead");
  EXPECT_EQ(st["clockWarn"], true);

  r = post("/api/qzv/bridge/install", R"({"dir": ""})");
  ASSERT_EQ(r.status, 200);
  json done = json::parse(r.body);
  EXPECT_EQ(done["ok"], true) << r.body;
  EXPECT_EQ(done["target"], custom().string());
  EXPECT_EQ(read_file(custom() / bridge_install::ADDON), "MZ v1");

  // The raw string keeps the JSON escapes, so the parsed dir is \\nas\share, a network path.
  r = post("/api/qzv/bridge/install", R"({"dir": "\\\\nas\\share"})");
  EXPECT_EQ(json::parse(r.body), (json{{"ok", false}, {"error", "network paths are not allowed"}}));
  // A dir of 7 sits in a valid JSON object, so it gets past the body check and is refused for its
  // type in the answer itself.
  r = post("/api/qzv/mt5/install", R"({"dir": 7})");
  EXPECT_EQ(json::parse(r.body), (json{{"ok", false}, {"error", std::string(TXT_DIR_NOT_TEXT)}}));
  // MetaTrader 5 and ATAS answer their auto records as not checked when the lifespan has none.
  EXPECT_EQ(json::parse(get("/api/qzv/mt5").body)["auto"], (json{{"done", false}, {"reason", "not checked yet"}}));
  // The test wrote no ATAS file to install from, hence "no-source".
  EXPECT_EQ(json::parse(get("/api/qzv/atas").body)["state"], "no-source");
}

TEST_F(InstallerRoutesTest, OwnPageCheckComesBeforeTheBody) {
  const std::vector<http::Headers::Field> foreign = {{"Host", "127.0.0.1:7020"}, {"Sec-Fetch-Site", "cross-site"}};
  for (const char* path : {"/api/qzv/bridge", "/api/qzv/mt5", "/api/qzv/atas", "/api/qzv/bookmap"}) {
    auto r = get(path, foreign);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"detail":"cross-site request refused"})");
    // The same empty body is sent twice: foreign headers give 403, own headers give 400. The first
    // result shows that the body is not looked at before the page check has passed.
    r = router.call(make_request("POST", std::string(path) + "/install", "", foreign));
    EXPECT_EQ(r.status, 403) << path;
    r = router.call(make_request("POST", std::string(path) + "/install", "", OWN));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"detail":"a JSON body is required"})");
  }
  auto r = get("/api/qzv/bridge", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 421);
  r = get("/api/qzv/bridge", {{"Host", "127.0.0.1:7020"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"detail":"cross-origin request refused"})");
}

TEST_F(InstallerRoutesTest, BookmapCurrentWhenTheConnectedBridgeRunsTheInstalledScript) {
  fs::path shipped = station.root() / "tools" / bookmap_install::SCRIPT;
  write_file(shipped, "BRIDGE_VERSION = '1.2'\nBRIDGE_STAMP = ''\nprint('hi')\n");
  // The returned stamp is announced by the feed block further down; that match makes the installed
  // script count as the running one.
  std::string stamp = bookmap_install::restamp(shipped);
  station.mkdir(python());
  auto r = post("/api/qzv/bookmap/install", "{}");
  ASSERT_EQ(json::parse(r.body)["ok"], true) << r.body;
  EXPECT_EQ(read_file(python() / bookmap_install::SCRIPT), read_file(shipped));

  bookmap_block = {{"connected", true}, {"version", "1.2"}, {"stamp", stamp}, {"versionRx", 5}};
  json st = json::parse(get("/api/qzv/bookmap").body);
  EXPECT_EQ(st["state"], "current");
  EXPECT_EQ(st["message"], bookmap_install::TXT_BUILT);
  EXPECT_EQ(st["built"], true);
  EXPECT_EQ(st["target"], python().string());
  // The block has no listening entry here, so the address is built from the untouched settings.
  // Further down the block's own entry takes precedence, even with Bookmap disabled.
  EXPECT_EQ(st["feed"]["listening"], "127.0.0.1:5678");
  EXPECT_EQ(st["feed"]["stamp"], stamp);

  // A disconnected bridge passes nothing, even if the block still holds it.
  bookmap_block["connected"] = false;
  settings.set("bookmap_enabled", false);
  st = json::parse(get("/api/qzv/bookmap").body);
  EXPECT_EQ(st["built"], false);
  EXPECT_EQ(st["runningStamp"], "");
  EXPECT_EQ(st["runningVersion"], "");
  EXPECT_EQ(st["feed"]["listening"], "");
  bookmap_block["listening"] = "127.0.0.1:9999";
  EXPECT_EQ(json::parse(get("/api/qzv/bookmap").body)["feed"]["listening"], "127.0.0.1:9999");
}

TEST(InstallerRoutes, RunningOfTheFeedBlock) {
  auto r = running_of({{"connected", true}, {"version", "1.3"}, {"stamp", "AB"}, {"stampRx", 200}, {"versionRx", 100}});
  EXPECT_EQ(r.version, "1.3");
  EXPECT_EQ(r.stamp, "AB");
  EXPECT_EQ(r.seen_ms, 200);
  EXPECT_EQ(running_of({{"connected", true}, {"versionRx", 100}}).seen_ms, 100);
  EXPECT_EQ(running_of({{"connected", true}, {"stampRx", "x"}}).seen_ms, 0);
  // The text "yes" is not the boolean true, so the block counts as disconnected and its version
  // and time are dropped.
  r = running_of({{"connected", "yes"}, {"version", "1.3"}, {"stamp", "AB"}, {"stampRx", 200}});
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.seen_ms, 0);
  EXPECT_EQ(running_of(json()).stamp, "");
}

}  // namespace
}  // namespace qzv::routes_installers
