// The bridge feeds against the real binary: a fake NinjaTrader add-on takes over
// from the simulator, announces its contract and streams prints and history; a
// fake MetaTrader 5 add-on joins in its own namespace; busy listener ports at
// start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <optional>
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

using Clock = std::chrono::steady_clock;

// Using a set drops duplicates and order, which is enough for membership checks. A status without
// "symbols" gives an empty set, so a poll that looks for a contract simply keeps waiting.
std::set<std::string> contracts(const json& status) {
  std::set<std::string> out;
  if (status.contains("symbols"))
    for (const auto& s : status["symbols"]) out.insert(s.value("symbol", ""));
  return out;
}

// The size test comes first because size() is unsigned: for a name shorter than four characters,
// size() - 4 would wrap round and substr would throw. "NQ SIM" has six characters, so the text
// from position 2, " SIM", matches. A bare " SIM" with nothing before it does not count.
bool has_sim(const json& status) {
  for (const auto& s : contracts(status))
    if (s.size() > 4 && s.substr(s.size() - 4) == " SIM") return true;
  return false;
}

// A listening socket of this test process on the port, so that the server finds
// it taken.
class PortHolder {
 public:
  // The result is kept for ok() instead of being asserted here, since a fatal gtest assertion
  // cannot be used in a constructor. A test has to check ok() before it starts the server, or a
  // failed bind would leave the port free and the test would prove nothing.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen runs only after a successful bind. Nothing accepts on this socket; it only has to
    // occupy the port.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // The tests declare the holder before the ServerProcess, so it is destroyed after it and the
  // port stays taken for the whole life of the process.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

// One long session whose steps build on each other: simulator, takeover, hello, history, a chart
// window, the heartbeat, the second add-on, then the disconnect. Each stage waits for its effect
// in the status before the next begins, so a new step has to fit the state left by the one before
// it.
TEST(Bridge, NinjaTraderTakesOverAnnouncesAndStreamsHistory) {
  StationTree tree;
  // The short delay brings the simulator up early, because the takeover needs a running simulator
  // feed to replace.
  tree.write_config({{"simulator_autostart_delay_s", 0.3}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  const int bridge_port = tree.config()["bridge_port"];
  json st;
  ASSERT_TRUE(poll_status(port, [](const json& s) { return s["feed"].value("source", "") == "sim" && has_sim(s); },
                          st, 15s))
      << st.dump().substr(0, 600);

  FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(bridge_port)));
  // next() is used here, not wait_cmd(): the depth command must be the very first message, and it
  // arrives before the add-on has said hello.
  auto depth = nt.next(5s);
  ASSERT_TRUE(depth.has_value());
  EXPECT_EQ(*depth, json({{"cmd", "depth"}, {"levels", 51}}));

  // The note names the add-on's address and port, then the guard takes over.
  const std::string connected = "NinjaTrader connected from 127.0.0.1:" + std::to_string(nt.local_port());
  // The feed has a single message field, so the connected note is gone once the takeover note
  // replaces it. The polling lambda records it in passing.
  bool saw_connected = false;
  // The poll may run for 5 s, but the takeover is due within 3 s of this point. A late takeover
  // therefore still reaches the checks below and is reported as too slow.
  const auto took_over_by = Clock::now() + 3s;
  ASSERT_TRUE(poll_status(
      port,
      [&](const json& s) {
        if (s["feed"].value("message", "") == connected) saw_connected = true;
        // The note alone is not enough: the simulator's contracts must also have left the symbol
        // list.
        return s["feed"].value("message", "") == "NinjaTrader took over from the simulator" && !has_sim(s);
      },
      st, 5s))
      << st["feed"].dump();
  EXPECT_LE(Clock::now(), took_over_by);
  EXPECT_TRUE(saw_connected);
  EXPECT_EQ(st["feed"]["source"], "nt8");
  EXPECT_EQ(st["feed"]["connected"], true);

  // Hello: subscribe and history commands, the note with version and request.
  const std::string nq = "NQ 12-26";
  nt.hello("1.7.4", {nq});
  auto sub = nt.wait_cmd("subscribe", 5s);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)["symbols"], json({"NQ", "ES", "GC", "6E", "CL"}));
  auto hist = nt.wait_cmd("history", 5s);
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ((*hist)["symbol"], nq);
  // The same 9 days appear as "(9d)" in the feed note below, so a change of the requested span
  // touches both checks.
  EXPECT_EQ((*hist)["barDays"], 9);
  ASSERT_TRUE(poll_status(
      port,
      [&](const json& s) {
        return s["feed"].value("message", "") ==
               "NinjaTrader bridge v1.7.4, symbols: NQ 12-26 | history requested (9d): NQ 12-26";
      },
      st, 5s))
      << st["feed"].dump();
  EXPECT_EQ(st["feed"]["bridgeVersion"], "1.7.4");

  // Instrument, live prints, the history, done.
  const int64_t now = qzv::hub::now_ms();
  // Integer division cuts the time down to the start of its minute: 125,999 ms becomes 2 * 60,000
  // = 120,000.
  const int64_t minute = now / 60'000 * 60'000;
  nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
  // Twenty prints 10 ms apart, from now - 2000 to now - 1810, so none lies in the future. Prices
  // cycle through 21000.00, 21000.25 and 21000.50, while size and side alternate between 1 "B" and
  // 2 "S".
  for (int i = 0; i < 20; ++i) nt.trade(nq, now - 2000 + i * 10, 21000.0 + (i % 3) * 0.25, 1 + i % 2, i % 2 ? "S" : "B");
  // The 600 ticks are 6 s apart and run from one hour ago to now - 6000. That leaves 4 s to the
  // first live print at now - 2000. The count returns in the "600 prints" note, so the two must
  // change together.
  std::vector<qzv::testing::FakeTick> ticks;
  // The history reaches up to the live prints: no seam, so no automatic reload.
  for (int i = 0; i < 600; ++i) ticks.push_back({now - 3'600'000 + i * 6000, 20990.0 + (i % 8) * 0.25, 1 + i % 4});
  nt.histticks(nq, ticks);
  // Sixty one-minute bars, the last starting at minute - 3,660,000 and so ending one hour before
  // the current minute. The ticks begin no earlier than that, so bars and ticks do not cover the
  // same time.
  std::vector<qzv::testing::FakeBar> bars;
  for (int i = 0; i < 60; ++i) bars.push_back({minute - 7'200'000 + i * 60'000, 20980, 20982, 20979, 20981, 30});
  nt.histbars(nq, bars);
  nt.histdaily(nq, {{minute - 2 * 86'400'000, 20800, 21100, 20700, 21000, 90000}});
  // Sent last, after ticks, bars and the daily bar, as it marks the history as complete; the
  // loaded note is awaited only after it.
  nt.histdone(nq, {{"ok", true}});
  ASSERT_TRUE(poll_status(
      port, [&](const json& s) { return s["feed"].value("message", "").rfind("history loaded for NQ 12-26 (600 prints", 0) == 0; },
      st, 10s))
      << st["feed"].dump();

  json series;
  // The series is fetched again until it holds bars. On timeout the last reply stays in series, so
  // the assertions below can print it.
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    series = get_json(port, "/api/series?symbol=NQ&tf=1m");
    if (series.is_object() && series.value("count", 0) > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(series.is_object()) << series.dump().substr(0, 300);
  ASSERT_TRUE(series.contains("bars")) << series.dump().substr(0, 300);
  // The sixty bars sent above set the lower bound; minutes built from ticks and live prints may
  // add more.
  EXPECT_GE(series.value("count", 0), 60);
  ASSERT_TRUE(series.contains("fp"));
  EXPECT_FALSE(series["fp"].empty()) << series.dump().substr(0, 400);
  EXPECT_EQ(series.value("symbol", ""), nq);

  // A window that subscribes by root gets the NinjaTrader contract.
  WsWindow w(port);
  // The window gets a first message without asking. It is read off here before the subscription
  // goes out.
  ASSERT_TRUE(w.read(5s).has_value());
  w.send(R"({"op":"sub","symbol":"NQ","tf":"1m"})");
  auto snap = w.until("series");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)["symbol"], nq);
  EXPECT_EQ((*snap)["historyLoaded"], true);

  // A heartbeat stamped 4 s ago: the heartbeat delay of the connection.
  nt.status(qzv::hub::now_ms() - 4000, 620, 0, json::array({{{"s", nq}, {"depth", true}, {"trades", 20}}}));
  ASSERT_TRUE(poll_status(
      port, [](const json& s) { return s["feed"]["beatDelayMs"].is_number_integer(); }, st, 5s))
      << st["feed"].dump();
  // The stamp was already 4000 ms old when sent, so the delay cannot be smaller. The upper bound
  // leaves 2 s for delivery and processing.
  EXPECT_GE(st["feed"]["beatDelayMs"].get<int64_t>(), 4000);
  EXPECT_LT(st["feed"]["beatDelayMs"].get<int64_t>(), 6000);
  // The figure sent in the heartbeat, equal to the 600 history ticks plus the 20 live prints.
  EXPECT_EQ(st["feed"]["bridge"]["trades"], 620);

  // A MetaTrader 5 add-on: its own namespace; the root stays with NinjaTrader.
  FakeAddon mt5(AddonFlavour::mt5);
  ASSERT_TRUE(mt5.connect(static_cast<uint16_t>(tree.config()["mt5_port"].get<int>())));
  ASSERT_TRUE(mt5.wait_cmd("depth", 5s).has_value());
  mt5.hello("2.3", {"NQZ6"});
  ASSERT_TRUE(mt5.wait_cmd("subscribe", 5s).has_value());
  mt5.instrument("NQZ6", 0.25, 20.0, true, "NQ");
  // Here the history command is awaited after the instrument message, whereas the NinjaTrader
  // add-on above received it straight after its hello.
  auto mh = mt5.wait_cmd("history", 5s);
  ASSERT_TRUE(mh.has_value());
  EXPECT_EQ((*mh)["symbol"], "NQZ6");
  mt5.trade("NQZ6", qzv::hub::now_ms(), 21000.5, 1);
  // ESZ6 was never announced with an instrument message, so this print must raise the unmapped
  // count to 1 and not create a contract.
  mt5.trade("ESZ6", qzv::hub::now_ms(), 6000.0, 1);
  ASSERT_TRUE(poll_status(
      port,
      [](const json& s) { return contracts(s).count("NQ MT5") && s["feed"]["mt5"].value("unmapped", 0) == 1; }, st,
      5s))
      << st["feed"].dump();
  EXPECT_EQ(st["feed"]["mt5"]["connected"], true);
  EXPECT_EQ(st["feed"]["mt5"]["symbols"], json::array());
  auto roster = get_json(port, "/api/symbols");
  // Without this flag the loop would pass silently if the roster had no NQ row at all.
  bool nq_row = false;
  for (const auto& row : roster["symbols"])
    if (row["root"] == "NQ") {
      nq_row = true;
      EXPECT_EQ(row["symbol"], nq);
    }
  EXPECT_TRUE(nq_row);
  EXPECT_EQ(st["feed"]["source"], "nt8");
  EXPECT_TRUE(nt.protocol_errors().empty());
  EXPECT_TRUE(mt5.protocol_errors().empty());

  // The add-on goes: the note says so, the simulator stays away while a contract
  // of the bridge is in the hub.
  nt.close();
  ASSERT_TRUE(poll_status(
      port,
      [](const json& s) { return s["feed"].value("message", "") == "NinjaTrader disconnected - waiting for reconnect"; },
      st, 5s))
      << st["feed"].dump();
  p.signal(SIGINT);
  p.wait_exit();
}

// Two add-ons join in turn, one with a version too old to subscribe and one whose version has no
// number in it. The same RTY request from a window must lead to a different answer for each.
TEST(Bridge, OldAndUnreadableAddonVersions) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
  ASSERT_TRUE(nt.wait_cmd("depth", 5s).has_value());
  nt.hello("1.6.9", {"NQ 12-26", "YM 12-26"});
  // An old version still gets its history request; it is the subscribe command that is held back.
  ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
  json st;
  ASSERT_TRUE(poll_status(
      port, [](const json& s) { return s["feed"].value("message", "").find("bridge too old for extra markets") != std::string::npos; },
      st, 5s))
      << st["feed"].dump();
  // A window asking for a market the old add-on cannot subscribe is told why.
  {
    // The inner block closes this window before the second add-on connects, so its request for RTY
    // does not overlap with the later one.
    WsWindow w(port);
    ASSERT_TRUE(w.read(5s).has_value());
    w.send(R"({"op":"sub","symbol":"RTY","tf":"1m"})");
    auto err = w.until("error");
    ASSERT_TRUE(err.has_value());
    // The sentence shortens the announced 1.6.9 to v1.6.
    EXPECT_EQ((*err)["message"],
              "no data for RTY yet - the installed bridge v1.6 cannot subscribe new markets - update the AddOn "
              "(v1.7+) via Setup");
  }
  // This wait has to run out for the check to pass. Coming after the window's request, it covers
  // both the hello and the RTY subscription.
  EXPECT_FALSE(nt.wait_cmd("subscribe", 300ms).has_value());

  // An unreadable version: no subscribe after the hello, but a root request goes out.
  FakeAddon second;
  // The first add-on has not been closed at this point; the second must still get its own depth
  // command.
  ASSERT_TRUE(second.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
  ASSERT_TRUE(second.wait_cmd("depth", 5s).has_value());
  second.hello("beta", {"ES 12-26"});
  ASSERT_TRUE(second.wait_cmd("history", 5s).has_value());
  // The history command has already arrived, so the hello was handled before this silent wait
  // begins.
  EXPECT_FALSE(second.wait_cmd("subscribe", 300ms).has_value());
  {
    WsWindow w(port);
    ASSERT_TRUE(w.read(5s).has_value());
    w.send(R"({"op":"sub","symbol":"RTY","tf":"1m"})");
    auto err = w.until("error");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ((*err)["message"], "no data for RTY yet - RTY requested from NinjaTrader");
  }
  auto sub = second.wait_cmd("subscribe", 5s);
  ASSERT_TRUE(sub.has_value());
  // The five roots of the first test plus RTY, which the window has just asked for, and YM, which
  // only the first add-on's hello had named.
  EXPECT_EQ((*sub)["symbols"], json({"NQ", "ES", "GC", "6E", "CL", "RTY", "YM"}));
  p.signal(SIGINT);
  p.wait_exit();
}

// The process is expected to end by itself, so the test uses start_in and waits for the exit where
// the other tests call serve.
TEST(Bridge, BusyNinjaTraderPortEndsTheStartUp) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  PortHolder holder(tree.config()["bridge_port"].get<int>());
  ASSERT_TRUE(holder.ok());
  ServerProcess p;
  p.start_in(tree);
  auto code = p.wait_exit(20s);
  // Still running after 20 s counts as a failure and must stop the test here, before the empty
  // optional is dereferenced.
  ASSERT_TRUE(code.has_value()) << p.err();
  EXPECT_NE(*code, 0);
  EXPECT_NE(p.err().find(std::to_string(tree.config()["bridge_port"].get<int>())), std::string::npos) << p.err();
  // No HTTP reply carries status 0; it stands for a request that got no answer.
  EXPECT_EQ(http_get(tree.http_port(), "/healthz").status, 0);
}

// The counterpart of the test above: with this port taken, serve must still succeed and the web
// routes must answer.
TEST(Bridge, BusyMetaTraderPortOnlyWarns) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  const int mt5_port = tree.config()["mt5_port"].get<int>();
  PortHolder holder(mt5_port);
  ASSERT_TRUE(holder.ok());
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  // The warning is waited for, not read once, since it may reach stderr after serve has returned.
  EXPECT_TRUE(p.wait_stderr("MT5 bridge port " + std::to_string(mt5_port) + " busy", 5s)) << p.err();
  EXPECT_EQ(http_get(tree.http_port(), "/healthz").status, 200);
  p.signal(SIGINT);
  p.wait_exit();
}
