// The dashboard in the real binary: the connection status against a fake
// NinjaTrader add-on and a fake Bookmap bridge, the active round trip to the
// bridge, the shell's close flag, the pages, and the trades workbook of fill
// rows that were in the store before the server started.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "core/store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_bookmap.hpp"

using namespace qzv::e2e;
using namespace std::chrono_literals;
using qzv::json;
using qzv::testing::FakeAddon;
using qzv::testing::FakeBookmap;
using qzv::testing::ReceiptPolicy;

namespace {

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json get(int port, const std::string& target) {
  auto r = http_get(port, target);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

json post(int port, const std::string& target, const std::string& body) {
  auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

json row_of(const json& status, const std::string& key) {
  for (const json& r : status["connections"])
    if (r["key"] == key) return r;
  return nullptr;
}

json config() {
  return json{{"simulator_enabled", false}, {"history_auto_reload_s", 0}, {"mt5_enabled", false},
              {"atas_enabled", false},      {"crypto_enabled", true},     {"bookmap_enabled", true}};
}

}  // namespace

TEST(Dashboard, StatusActiveTestAndClosePrompt) {
  StationTree tree;
  tree.write_config(config());
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"TZ", "UTC"}})) << p.err();
  const int port = tree.http_port();
  const auto nt_port = static_cast<uint16_t>(tree.config()["bridge_port"].get<int>());
  const auto bm_port = static_cast<uint16_t>(tree.config()["bookmap_port"].get<int>());

  FakeAddon nt;
  ReceiptPolicy accounts;
  accounts.delay_ms = 30;
  accounts.reports = {json{{"type", "accounts"},
                           {"accounts", json::array({{{"name", "Sim101"}, {"sim", true}, {"connected", true}}})},
                           {"ts", "$now"}}};
  nt.respond("accounts", "", accounts);
  ASSERT_TRUE(nt.connect(nt_port));
  ASSERT_TRUE(nt.send(json{{"type", "hello"}, {"version", "1.9"}, {"symbols", json::array()}, {"source", "nt8"}}));
  FakeBookmap bm;
  ASSERT_TRUE(bm.connect(bm_port));
  ASSERT_TRUE(bm.heartbeat(static_cast<double>(wall_ms()) / 1000.0));
  // The tick's own account query first, so that the test's answer is its own.
  ASSERT_TRUE(nt.wait_cmd("accounts", 5s));
  ASSERT_TRUE(eventually([&] { return get(port, "/api/trade/accounts")["accounts"].size() == 2; }, 5s));

  json s;
  ASSERT_TRUE(eventually(
      [&] {
        bm.heartbeat(static_cast<double>(wall_ms()) / 1000.0);
        s = get(port, "/api/qzv/dash/status");
        return s["state"] == "ok";
      },
      8s))
      << s.dump();
  EXPECT_EQ(s["warnings"], json::array());
  std::vector<std::string> keys;
  for (const json& r : s["connections"]) keys.push_back(r["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"nt8", "mt5", "atas", "crypto", "calendar", "bookmap", "route"}));
  // The calendar service runs (news_enabled is on by default) but nobody allowed it.
  EXPECT_EQ(row_of(s, "calendar")["state"], "off");
  EXPECT_EQ(row_of(s, "calendar")["detail"], "off until you allow it - nothing is loaded from Fair Economy");
  EXPECT_EQ(row_of(s, "calendar")["consent"], false);
  EXPECT_EQ(row_of(s, "nt8")["detail"], "v1.9");
  EXPECT_EQ(row_of(s, "mt5")["detail"], "disabled in config.json");
  EXPECT_EQ(row_of(s, "crypto")["detail"], "off until you allow it - nothing is loaded from Binance");
  EXPECT_EQ(row_of(s, "crypto")["consent"], false);
  EXPECT_EQ(row_of(s, "bookmap")["state"], "ok");
  EXPECT_EQ(row_of(s, "route")["detail"], "sim");
  EXPECT_EQ(s["version"], get(port, "/api/qzv/dash/status")["version"]);
  EXPECT_GT(s["serverStarted"].get<int64_t>(), 0);

  json t = post(port, "/api/qzv/dash/test", R"({"key":"nt8"})");
  EXPECT_EQ(t["ok"], true) << t.dump();
  const int64_t ms = t.value("ms", int64_t{0});
  EXPECT_GE(ms, 30);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(t["message"], "NinjaTrader answered in " + std::to_string(ms) + " ms");
  auto bad = http_request(port, "POST", "/api/qzv/dash/test", {{"Content-Type", "application/json"}}, R"({"key":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(qzv::json_out::parse(bad.body), json::parse(R"({"detail":"unknown connection 'x'"})"));

  EXPECT_EQ(post(port, "/api/qzv/shell-event", R"({"kind":"close-requested"})")["closing"], true);
  EXPECT_EQ(get(port, "/api/qzv/dash/status")["closing"], true);
  post(port, "/api/qzv/shell-event", R"({"kind":"close-cancelled"})");
  EXPECT_EQ(get(port, "/api/qzv/dash/status")["closing"], false);

  for (const char* page : {"/dashboard", "/journal"}) {
    auto r = http_get(port, page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << page;
  }

  nt.close();
  ASSERT_TRUE(eventually([&] { return row_of(get(port, "/api/qzv/dash/status"), "nt8")["state"] == "down"; }, 5s));
  EXPECT_EQ(post(port, "/api/qzv/dash/test", R"({"key":"nt8"})"),
            json::parse(R"({"ok":false,"key":"nt8","ms":0,"message":"NinjaTrader is not connected - the bridge )"
                        R"(dials in by itself, start it in the platform"})"));
}

TEST(Dashboard, TheTradesWorkbookOfStoredFills) {
  StationTree tree;
  tree.write_config(config());
  const int64_t now = wall_ms();
  {
    std::filesystem::create_directories(tree.data_dir());
    qzv::store::Store store{tree.data_dir() / "ostrel.sqlite"};
    for (int i = 0; i < 3; ++i) {
      qzv::store::Fill f;
      f.account = "Sim 101";
      f.symbol = "NQ 09-26";
      f.ts = now - 600000 + i * 60000;
      f.side = "buy";
      f.qty = 2;
      f.price = 21850.25;
      f.position = 2;
      store.log_fill(f);
      f.ts += 30000;
      f.side = "sell";
      f.price = 21852.75;
      f.position = 0;
      store.log_fill(f);
    }
  }
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"TZ", "UTC"}})) << p.err();
  const int port = tree.http_port();

  json trades = get(port, "/api/qzv/dash/trades?account=Sim%20101");
  EXPECT_EQ(trades["total"], 3) << trades.dump();
  EXPECT_EQ(trades["stats"]["net"], 300.0);
  EXPECT_EQ(trades["cut"], false);

  auto r = http_get(port, "/api/qzv/dash/trades.xlsx?account=Sim%20101");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  const std::time_t secs = static_cast<std::time_t>(wall_ms() / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  EXPECT_EQ(r.header("Content-Disposition"),
            std::string("attachment; filename=\"qzv-trades-") + day + "-Sim101.xlsx\"");

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(r.body.data(), r.body.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  ASSERT_EQ(zip_get_num_entries(za, 0), 7);
  EXPECT_STREQ(zip_get_name(za, 0, 0), "xl/worksheets/sheet1.xml");
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, "xl/worksheets/sheet1.xml", 0, &st), 0);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  std::string sheet(static_cast<size_t>(st.size), '\0');
  zip_file_t* f = zip_fopen(za, "xl/worksheets/sheet1.xml", 0);
  zip_fread(f, sheet.data(), st.size);
  zip_fclose(f);
  zip_discard(za);
  EXPECT_NE(sheet.find(R"(<row r="4">)"), std::string::npos);
  EXPECT_EQ(sheet.find(R"(<row r="5">)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="A2" t="inlineStr"><is><t>Sim 101</t></is></c>)"), std::string::npos);
  EXPECT_NE(sheet.find(R"(<c r="L2"><v>100.0</v></c>)"), std::string::npos);
}
