// The simulator and the websocket stream against the real binary: the feed
// status and roster over HTTP, then one window on /ws: greeting, snapshot,
// frames, status beats, heatmap columns, settings and a contract without data.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> SIM_CONTRACTS = {"NQ SIM", "ES SIM", "GC SIM", "6E SIM", "CL SIM"};

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

json read_json_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Polls the status and roster until all five simulated contracts hold history.
bool wait_for_simulator(int port, json& status, json& sims, std::string& roster) {
  const auto end = Clock::now() + FIRST_DATA_WAIT;
  while (Clock::now() < end) {
    auto st = http_get(port, "/api/status");
    auto sy = http_get(port, "/api/symbols");
    if (st.status == 200 && sy.status == 200) {
      roster = sy.body;
      status = json::parse(st.body);
      sims = json::array();
      const json roster_json = json::parse(sy.body);
      for (const auto& row : roster_json["symbols"]) {
        std::string name = row.value("symbol", "");
        if (std::find(SIM_CONTRACTS.begin(), SIM_CONTRACTS.end(), name) != SIM_CONTRACTS.end() &&
            row.value("historyLoaded", false))
          sims.push_back(row);
      }
      if (status["feed"].value("source", "") == "sim" && sims.size() == SIM_CONTRACTS.size()) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

TEST(Stream, SimulatorFeedsTheWebsocketStream) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();

  json status, sims;
  std::string roster;
  ASSERT_TRUE(wait_for_simulator(port, status, sims, roster)) << status["feed"].dump() << "\n" << roster;
  EXPECT_EQ(status["feed"]["message"], "SIMULATED data - NinjaTrader bridge not connected");
  std::vector<std::string> names;
  for (const auto& row : sims) names.push_back(row["symbol"]);
  std::sort(names.begin(), names.end());
  auto expected = SIM_CONTRACTS;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);

  WsWindow w(port);
  auto hello = w.read(5s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(keys_of(*hello),
            (std::vector<std::string>{"type", "serverStarted", "symbols", "timeframes", "timeframePresets",
                                      "timeframeLimits", "feed", "crypto", "clock", "settings", "news", "providers",
                                      "instruments"}));
  EXPECT_EQ((*hello)["type"], "hello");
  EXPECT_EQ((*hello)["feed"]["source"], "sim");
  EXPECT_TRUE((*hello)["serverStarted"].is_number_integer());
  EXPECT_TRUE((*hello)["instruments"].contains("NQ"));

  // Subscribing by root selects the simulated contract.
  w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
  auto series = w.until("series", FIRST_DATA_WAIT);
  ASSERT_TRUE(series) << w.last_seen();
  EXPECT_EQ((*series)["symbol"], "NQ SIM");
  EXPECT_EQ((*series)["root"], "NQ");
  EXPECT_EQ((*series)["tf"], "1m");
  EXPECT_EQ((*series)["historyLoaded"], true);
  EXPECT_FALSE((*series)["series"]["bars"].empty()) << (*series)["series"].dump().substr(0, 400);
  ASSERT_FALSE((*series)["tape"].empty());
  EXPECT_LE((*series)["tape"].size(), 600u);
  EXPECT_EQ((*series)["tape"][0].size(), 4u);  // [time, price, size, side]
  for (auto& m : w.seen()) EXPECT_NE(m["type"], "error") << m.dump();
  w.seen().clear();

  // Frames at about frame_hz (60 by default) and a status about once a second.
  int frames = 0, statuses = 0;
  const auto end = Clock::now() + 2s;
  while (Clock::now() < end) {
    auto m = w.read(2s);
    ASSERT_TRUE(m);
    if ((*m)["type"] == "frame") {
      ++frames;
      EXPECT_EQ((*m)["symbol"], "NQ SIM");
      EXPECT_EQ((*m)["tf"], "1m");
      EXPECT_TRUE((*m).contains("quote"));
    } else if ((*m)["type"] == "status") {
      ++statuses;
      EXPECT_EQ((*m)["feed"]["source"], "sim");
    }
  }
  EXPECT_GE(frames, 40) << "frames in 2 s";
  EXPECT_LE(frames, 200) << "frames in 2 s";
  EXPECT_GE(statuses, 1);
  EXPECT_LE(statuses, 4);

  // Heatmap columns: the switch is answered, then a frame carries 14-value columns.
  w.send(R"({"cmd":"dom","on":true})");
  auto dom = w.until("dom");
  ASSERT_TRUE(dom);
  EXPECT_EQ(*dom, (json{{"type", "dom"}, {"on", true}, {"colMs", 500}, {"minutes", 60}}));
  std::optional<json> with_dom;
  for (int i = 0; i < 300 && !with_dom; ++i) {
    auto m = w.read(2s);
    ASSERT_TRUE(m);
    if ((*m)["type"] == "frame" && m->contains("dom")) with_dom = m;
  }
  ASSERT_TRUE(with_dom) << "no frame with heatmap columns";
  const json& payload = (*with_dom)["dom"];
  EXPECT_EQ(payload["reset"], true);
  EXPECT_EQ(payload["colMs"], 500);
  ASSERT_FALSE(payload["cols"].empty());
  for (const auto& col : payload["cols"]) EXPECT_EQ(col.size(), 14u) << col.dump();

  // Settings: frame_hz out of bounds is rejected, value_area_pct applies.
  w.seen().clear();
  w.send(R"({"op":"settings","values":{"frame_hz":5,"value_area_pct":80}})");
  auto applied = w.until("settings");
  ASSERT_TRUE(applied);
  std::vector<std::string> errors;
  for (auto& m : w.seen())
    if (m["type"] == "error") errors.push_back(m["message"]);
  EXPECT_EQ(errors, (std::vector<std::string>{"settings: 'frame_hz' must be between 10 and 240"}));
  EXPECT_EQ((*applied)["applied"], (json{"value_area_pct"}));
  EXPECT_EQ((*applied)["settings"]["valueAreaPct"], 80);
  EXPECT_EQ((*applied)["settings"]["frameHz"], 60);

  // A root outside the instrument table has no data and asks no bridge.
  w.seen().clear();
  w.send(R"({"op":"sub","symbol":"ZZ","tf":"1m"})");
  auto err = w.until("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["message"], "no data for ZZ yet");

  // A ping still answers: the connection stayed open through all of it.
  w.send(R"({"op":"ping"})");
  auto pong = w.until("pong");
  ASSERT_TRUE(pong);
  EXPECT_TRUE((*pong)["ts"].is_number_integer());

  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  json saved = read_json_file(tree.config_file());
  EXPECT_EQ(saved["value_area_pct"], 80);
  EXPECT_FALSE(saved.contains("frame_hz") && saved["frame_hz"] == 5);
}
