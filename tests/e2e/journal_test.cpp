// The trading journal in the real binary: a paper round trip on the tape of a
// fake NinjaTrader add-on, opened and closed by the journal routes, with its
// picture, its round trip from the fill rows and its course on the prints.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "platform/json_out.hpp"
#include "testing/fake_addons.hpp"

using namespace qzv::e2e;
using namespace std::chrono_literals;
using qzv::json;
using qzv::testing::FakeAddon;

namespace {

const std::string NQ = "NQ 09-26";
const std::string PNG =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json post(int port, const std::string& target, const std::string& body) {
  auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << target << " " << r.body;
  return qzv::json_out::parse(r.body);
}

int64_t prints_of(int port) {
  json st = get_json(port, "/api/status");
  if (!st.is_object() || !st.contains("symbols")) return 0;
  for (const auto& s : st["symbols"])
    if (s.value("symbol", "") == NQ) return s.value("ticks", int64_t{0});
  return 0;
}

}  // namespace

TEST(Journal, APaperRoundTripFromOpenToClose) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"history_auto_reload_s", 0}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"TZ", "UTC"}})) << p.err();
  const int port = tree.http_port();
  const int64_t T0 = wall_ms();

  FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
  ASSERT_TRUE(nt.hello("1.9", {NQ}));
  ASSERT_TRUE(nt.instrument(NQ, 0.25, 20.0));
  ASSERT_TRUE(nt.histdone(NQ));
  ASSERT_TRUE(nt.trade(NQ, T0 + 10, 21850.25, 1, "B", 21850.0, 21850.25));
  ASSERT_TRUE(eventually([&] { return prints_of(port) >= 1; }, 10s));
  json buy = post(port, "/api/trade/order", R"({"symbol":"NQ 09-26","side":"buy","type":"market","qty":1})");
  ASSERT_EQ(buy["fills"][0]["price"], 21850.25) << buy.dump();
  ASSERT_TRUE(nt.trade(NQ, T0 + 20, 21850.00, 1, "S", 21850.0, 21850.25));
  ASSERT_TRUE(eventually([&] { return prints_of(port) >= 2; }, 5s));
  json sell = post(port, "/api/trade/order",
                   R"({"symbol":"NQ 09-26","side":"sell","type":"limit","price":21851.25,"qty":1})");
  ASSERT_EQ(sell["ok"], true) << sell.dump();
  ASSERT_TRUE(nt.trade(NQ, T0 + 30, 21851.25, 1, "B", 21851.0, 21851.25));
  ASSERT_TRUE(eventually(
      [&] { return get_json(port, "/api/trade/fills?account=SIM%2FSIM%201")["fills"].size() == 2; }, 5s));

  json open = post(port, "/api/journal/open",
                   json{{"account", "SIM 1"}, {"symbol", NQ}, {"side", "long"}, {"qty", 1}, {"entryTs", T0 + 10},
                        {"entryPx", 21850.25}, {"tf", "1m"}, {"image", PNG}, {"context", {{"view", {{"bars", 120}}}}}}
                       .dump());
  const std::string id = open.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("^J[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$"))) << id;
  EXPECT_EQ(open["new"], true);
  EXPECT_EQ(open["entry"]["kind"], "paper");
  const auto folder = tree.data_dir() / "journal";
  EXPECT_TRUE(std::filesystem::exists(folder / (id + ".json")));
  EXPECT_TRUE(std::filesystem::exists(folder / (id + "_entry.png")));

  json close = post(port, "/api/journal/close",
                    json{{"account", "SIM 1"}, {"symbol", NQ}, {"exitTs", T0 + 30}, {"exitPx", 21851.25}}.dump());
  EXPECT_EQ(close["closed"], true);
  EXPECT_EQ(close["entry"]["roundFound"], true) << close.dump();
  json rec = get_json(port, "/api/journal/entry/" + id)["entry"];
  EXPECT_EQ(rec["fills"].size(), 2u) << rec.dump();
  EXPECT_EQ(rec["fills"][1]["orderType"], "limit");
  EXPECT_EQ(rec["pnl"], 20.0);
  EXPECT_EQ(rec["pnlNet"], 15.0);
  EXPECT_EQ(rec["maxProfit"], 20.0);
  EXPECT_EQ(rec["maxDrawdown"], -5.0);
  EXPECT_EQ(rec["maxDrawdownTs"], T0 + 20);
  EXPECT_EQ(rec["excursionSource"], "ticks");
  EXPECT_EQ(rec["efficiency"], 1.0);
  EXPECT_EQ(rec["durationMs"], 20);
  // Both moments carry the station's wide market context of the contract.
  for (const char* moment : {"entry", "exit"}) {
    const json& m = rec[moment]["market"];
    EXPECT_EQ(m.value("timeframe", ""), "1m") << moment << " " << m.dump().substr(0, 300);
    EXPECT_TRUE(m.contains("instrument") && m.contains("bars") && m.contains("sessionProfile")) << moment;
  }
  EXPECT_EQ(rec["entry"]["market"]["view"], json({{"bars", 120}}));

  auto img = http_get(port, "/api/journal/image/" + id + "/entry");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.header("Content-Type"), "image/png");
  EXPECT_EQ(img.header("Cache-Control"), "no-store");
  EXPECT_TRUE(img.body.starts_with("\x89PNG"));
  json list = get_json(port, "/api/journal/list?days=0");
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["stats"]["trades"], 1);
  EXPECT_EQ(post(port, "/api/journal/delete", json{{"id", id}}.dump())["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(folder / (id + ".json")));
}
