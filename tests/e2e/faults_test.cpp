// What an outside peer can send that the station must survive: prints with stamps
// the calendar cannot place or values no state can hold, JSON nested far beyond
// any real message, a port the server cannot bind; and the MetaTrader 5 feed,
// which takes no automatic history reloads.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "market/hub_primitives.hpp"
#include "testing/fake_addons.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::AddonFlavour;
using qzv::testing::FakeAddon;

namespace {

const std::string NQ = "NQ 12-26";

int64_t ticks_of(const json& status, const std::string& contract) {
  if (!status.contains("symbols")) return -1;
  for (const auto& s : status["symbols"])
    if (s.value("symbol", "") == contract) return s.value("ticks", int64_t{-1});
  return -1;
}

int64_t apply_errors(const json& status) { return status["feed"].value("applyErrors", int64_t{0}); }

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// A station with a NinjaTrader contract holding three prints.
struct BridgeStation {
  StationTree tree;
  ServerProcess server;
  FakeAddon nt;
  int port = 0;
  int64_t now = qzv::hub::now_ms();

  void start() {
    tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"history_auto_reload_s", 0}});
    ASSERT_TRUE(server.serve(tree)) << server.err();
    port = tree.http_port();
    ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
    nt.hello("1.9", {NQ});
    ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
    nt.instrument(NQ, 0.25, 20.0, true, {}, "12-26");
    for (int i = 0; i < 3; ++i) nt.trade(NQ, now - 3000 + i * 10, 21000.0 + i * 0.25, 1);
    json st;
    ASSERT_TRUE(poll_status(port, [](const json& s) { return ticks_of(s, NQ) == 3; }, st, 10s)) << st.dump().substr(0, 600);
  }
  bool healthy() { return http_get(port, "/healthz").status == 200; }
};

}  // namespace

TEST(Faults, ImpossiblePrintsOverTheBridgeAreCountedAndTheContractKeepsServing) {
  BridgeStation b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const int port = b.port;

  // Outside a merge: a stamp in microseconds.
  b.nt.trade(NQ, 1'800'000'000'000'000, 21000.0, 1);
  json st;
  ASSERT_TRUE(poll_status(port, [](const json& s) { return apply_errors(s) == 1; }, st, 5s)) << st["feed"].dump();
  EXPECT_EQ(ticks_of(st, NQ), 3);

  // During a history merge: a long history from the first connection, and from a
  // second connection (whose lines are read while the first one's merge runs) the
  // bad lines of every kind.
  FakeAddon second;
  ASSERT_TRUE(second.connect(static_cast<uint16_t>(b.tree.config()["bridge_port"].get<int>())));
  std::vector<qzv::testing::FakeTick> ticks;
  for (int i = 0; i < 300'000; ++i) ticks.push_back({b.now - 3'600'000 + i * 10, 20990.0 + (i % 8) * 0.25, 1 + i % 4});
  b.nt.histticks(NQ, ticks);
  b.nt.histdone(NQ, {{"ok", true}});
  const std::string sym = "\"symbol\":\"" + NQ + "\"";
  const std::vector<std::string> bad = {
      "{\"type\":\"trade\"," + sym + ",\"ts\":1800000000000000,\"p\":21000.0,\"q\":1,\"side\":\"B\"}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":9223372036854775807,\"p\":21000.0,\"q\":1}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":" + std::to_string(b.now) + ",\"p\":21000.0,\"q\":18446744073709551615}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":" + std::to_string(b.now) + ",\"p\":21000.0,\"q\":-3}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":" + std::to_string(b.now) + ",\"p\":21000.0,\"q\":0}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":" + std::to_string(b.now) + ",\"p\":1e308,\"q\":1}",
      "{\"type\":\"trade\"," + sym + ",\"ts\":" + std::to_string(b.now) + ",\"p\":-1e308,\"q\":1}",
      "{\"type\":\"quote\"," + sym + ",\"bid\":21000.0,\"ask\":21000.25,\"ts\":1800000000000000}",
      "{\"type\":\"depth\"," + sym + ",\"bids\":[[1e308,5]],\"asks\":[],\"ts\":" + std::to_string(b.now) + "}",
  };
  for (const auto& line : bad) second.send_raw(line + "\n");
  const int64_t want = 1 + static_cast<int64_t>(bad.size());
  ASSERT_TRUE(poll_status(
      port, [&](const json& s) { return apply_errors(s) == want && ticks_of(s, NQ) == 300'003; }, st, 20s))
      << st["feed"].dump() << " ticks " << ticks_of(st, NQ);
  EXPECT_TRUE(b.healthy());

  // The contract still answers, and a valid line applies.
  auto series = http_get(port, "/api/series?symbol=" + std::string("NQ%2012-26") + "&tf=1m");
  EXPECT_EQ(series.status, 200) << series.body.substr(0, 300);
  EXPECT_EQ(http_get(port, "/api/levels?symbol=NQ%2012-26").status, 200);
  second.trade(NQ, b.now + 10, 21000.5, 2);
  ASSERT_TRUE(poll_status(port, [](const json& s) { return ticks_of(s, NQ) == 300'004; }, st, 5s))
      << ticks_of(st, NQ);
  EXPECT_EQ(apply_errors(st), want);
}

TEST(Faults, DeeplyNestedJsonIsRefusedOnEverySurfaceAndTheStationKeepsServing) {
  BridgeStation b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const int port = b.port;
  const std::string deep = nested(100'000);

  // Bridge lines: a deep book and a deep member followed by more keys.
  b.nt.send_raw("{\"type\":\"depth\",\"symbol\":\"" + NQ + "\",\"bids\":" + deep + "}\n");
  b.nt.send_raw("{\"type\":\"zzz\",\"a\":" + deep + ",\"b\":1,\"c\":2}\n");
  b.nt.trade(NQ, b.now + 5, 21001.0, 1);
  json st;
  ASSERT_TRUE(poll_status(port, [](const json& s) { return ticks_of(s, NQ) == 4; }, st, 10s)) << ticks_of(st, NQ);
  EXPECT_TRUE(b.healthy());

  // Websocket messages: deep symbol, deep timeframe, deep settings values.
  WsWindow w(port);
  ASSERT_TRUE(w.read(5s).has_value());
  w.send("{\"op\":\"sub\",\"symbol\":" + deep + "}");
  w.send("{\"op\":\"sub\",\"symbol\":\"NQ\",\"tf\":" + deep + "}");
  w.send("{\"op\":\"settings\",\"values\":" + deep + "}");
  w.send(R"({"op":"ping"})");
  EXPECT_TRUE(w.until("pong", 10s).has_value()) << w.last_seen();
  EXPECT_TRUE(b.healthy());

  // HTTP bodies: refused as malformed JSON.
  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  auto pin = http_request(port, "POST", "/api/qzv/pin", json_type, "{\"kind\":\"market\",\"symbol\":" + deep + "}");
  EXPECT_GE(pin.status, 400) << pin.body.substr(0, 200);
  EXPECT_LT(pin.status, 500) << pin.body.substr(0, 200);
  auto size = http_request(port, "POST", "/api/qzv/window-size", json_type, "{\"kind\":" + deep + "}");
  EXPECT_GE(size.status, 400);
  EXPECT_LT(size.status, 500);
  EXPECT_TRUE(b.healthy());
  // A body at an ordinary depth is still read.
  auto ok = http_request(port, "POST", "/api/qzv/pin", json_type, R"({"kind":"market","symbol":"NQ","on":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Faults, MetaTraderHistoryWithAGapGetsNoAutomaticReload) {
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"history_auto_reload_s", 1}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  FakeAddon mt5(AddonFlavour::mt5);
  ASSERT_TRUE(mt5.connect(static_cast<uint16_t>(tree.config()["mt5_port"].get<int>())));
  mt5.hello("2.3", {"NQZ6"});
  mt5.instrument("NQZ6", 0.25, 20.0, true, "NQ");
  ASSERT_TRUE(mt5.wait_cmd("history", 5s).has_value());
  const int64_t now = qzv::hub::now_ms();
  for (int i = 0; i < 5; ++i) mt5.trade("NQZ6", now - 1000 + i * 10, 21000.0, 1);
  // The history ends two hours before the live prints: a seam far beyond any threshold.
  std::vector<qzv::testing::FakeTick> ticks;
  for (int i = 0; i < 200; ++i) ticks.push_back({now - 3 * 3'600'000 + i * 6000, 20990.0, 1});
  mt5.histticks("NQZ6", ticks);
  mt5.histdone("NQZ6", {{"ok", true}});
  json st;
  ASSERT_TRUE(poll_status(port, [](const json& s) { return ticks_of(s, "NQ MT5") == 205; }, st, 10s))
      << ticks_of(st, "NQ MT5");
  // With a reload base of 1 s a reload would have been asked for within 3 s.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(mt5.wait_cmd("history", 100ms).has_value());
  st = get_json(port, "/api/status");
  EXPECT_EQ(ticks_of(st, "NQ MT5"), 205);
  EXPECT_EQ(st["feed"].value("message", "").find("reloading"), std::string::npos) << st["feed"].dump();
}

TEST(Faults, AnHttpPortOutsideTheTcpRangeStopsTheStart) {
  StationTree tree;
  tree.write_config({{"http_port", 70000}});
  ServerProcess p;
  p.start_in(tree);
  auto code = p.wait_exit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(p.err().find("http_port 70000 is not a port from 1 to 65535"), std::string::npos) << p.err();
  // Port 4464 (70000 cut to 16 bits) was never bound.
  EXPECT_EQ(http_get(4464, "/healthz").status, 0);
}
