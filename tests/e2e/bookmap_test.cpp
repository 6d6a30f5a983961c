// The Bookmap feed against the real binary: a fake Bookmap bridge on the
// listener's port creates "ES BMAP", its book sets the quote that a window's
// snapshot carries, its hello shows in the feed status; a busy Bookmap port ends
// the start-up.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_bookmap.hpp"
#include "ws_client.hpp"

using namespace qzv::e2e;
using qzv::json;

namespace {

using Clock = std::chrono::steady_clock;

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The status once the condition holds, or the last one read after 10 s.
json status_until(int port, const std::function<bool(const json&)>& cond) {
  json st;
  poll_status(port, cond, st);
  return st;
}

bool has_symbol(const json& status, const std::string& name) {
  for (const auto& s : status.value("symbols", json::array()))
    if (s.value("symbol", "") == name) return true;
  return false;
}

}  // namespace

TEST(Bookmap, BridgeStreamsIntoTheStation) {
  StationTree tree;
  // A listener address off this machine is refused and loopback is used.
  tree.write_config({{"simulator_enabled", false}, {"bookmap_host", "0.0.0.0"}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  const int bm_port = tree.config()["bookmap_port"];
  EXPECT_TRUE(p.wait_stderr("configuration error: bookmap_host '0.0.0.0' is not a loopback address", 5s)) << p.err();

  json st = status_until(port, [](const json& s) { return s["feed"].contains("bookmap"); });
  EXPECT_EQ(st["feed"]["bookmap"], (json{{"listening", "127.0.0.1:" + std::to_string(bm_port)}, {"connected", false}}));

  qzv::testing::FakeBookmap bridge;
  ASSERT_TRUE(bridge.connect(static_cast<uint16_t>(bm_port)));
  ASSERT_TRUE(bridge.hello("1.4", "5eed5eed"));
  ASSERT_TRUE(bridge.instrument("ESZ6.CME@RITHMIC", "ESZ6", 0.25, 1.0, 50.0));
  ASSERT_TRUE(bridge.depth_batch("ESZ6.CME@RITHMIC", {{true, 24000, 12}, {true, 23999, 30}, {false, 24001, 9}}, now_s()));
  ASSERT_TRUE(bridge.trade("ESZ6.CME@RITHMIC", 24001, 2, true, static_cast<int64_t>(now_s() * 1e9)));
  ASSERT_TRUE(bridge.heartbeat(static_cast<int64_t>(now_s() * 1000)));

  st = status_until(port, [](const json& s) { return has_symbol(s, "ES BMAP") && s["feed"]["bookmap"].contains("lines"); });
  ASSERT_TRUE(has_symbol(st, "ES BMAP")) << st.dump();
  const json& b = st["feed"]["bookmap"];
  EXPECT_EQ(b["connected"], true);
  EXPECT_EQ(b["everConnected"], true);
  EXPECT_EQ(b["version"], "1.4");
  EXPECT_EQ(b["stamp"], "5eed5eed");
  EXPECT_TRUE(b["stampRx"].is_number_integer());
  EXPECT_EQ(b["lines"], 5);
  EXPECT_GE(st["feed"]["trades"].get<int64_t>(), 1);

  // A window on the Bookmap contract: the book set the quote, the print is on the tape.
  std::optional<json> snap;
  {
    WsWindow w(port);
    w.send(R"({"op":"sub","symbol":"ES BMAP","tf":"1m"})");
    snap = w.until("series");
    ASSERT_TRUE(snap) << w.last_seen();
  }
  EXPECT_EQ((*snap)["symbol"], "ES BMAP");
  EXPECT_EQ((*snap)["quote"]["bid"], 6000.0);
  EXPECT_EQ((*snap)["quote"]["ask"], 6000.25);
  EXPECT_EQ((*snap)["quote"]["bidSize"], 12);
  EXPECT_EQ((*snap)["quote"]["askSize"], 9);
  EXPECT_EQ((*snap)["depth"]["bids"], json::parse("[[6000.0,12],[5999.75,30]]"));
  // The speed reference (ES by default) is served by the only ES contract there is.
  EXPECT_EQ((*snap)["speedRef"]["requested"], "ES");
  EXPECT_EQ((*snap)["speedRef"]["symbol"], "ES BMAP");

  // The bridge goes: the block says so and loses the hello.
  bridge.close();
  st = status_until(port, [](const json& s) { return s["feed"]["bookmap"].value("connected", true) == false; });
  EXPECT_EQ(st["feed"]["bookmap"]["connected"], false);
  EXPECT_FALSE(st["feed"]["bookmap"].contains("stamp"));

  // Stopping the server while a bridge is connected ends promptly.
  ASSERT_TRUE(bridge.connect(static_cast<uint16_t>(bm_port)));
  status_until(port, [](const json& s) { return s["feed"]["bookmap"].value("connected", false) == true; });
  const auto asked = Clock::now();
  p.signal(SIGINT);
  auto code = p.wait_exit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();
  EXPECT_LT(Clock::now() - asked, 4s);
  EXPECT_TRUE(bridge.wait_closed(2s));
}

TEST(Bookmap, BusyPortEndsTheStartUp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const int busy = ntohs(a.sin_port);

  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"bookmap_port", busy}});
  ServerProcess p;
  p.start_in(tree);
  auto code = p.wait_exit(20s);
  ::close(fd);
  ASSERT_TRUE(code.has_value()) << "the server kept running on a busy Bookmap port";
  EXPECT_NE(*code, 0);
  EXPECT_NE(p.err().find("start-up failed: Bookmap listener cannot listen on 127.0.0.1:" + std::to_string(busy)),
            std::string::npos)
      << p.err();
  EXPECT_EQ(http_get(tree.http_port(), "/healthz").status, 0);  // it never served
}
