// The builder's one-second check through the real binary: builder.sqlite holds,
// for trader1, the simple example armed on NQ and a second strategy on YM; the
// account hub seats trader1; a fake NinjaTrader add-on streams NQ, then prints that
// cross the session VWAP. Within a few beats the alert is stored for trader1, and
// YM, which no window shows, is ordered from the add-on. With the simulator feeding
// NQ instead, nothing rings.
#include <gtest/gtest.h>

#include <csignal>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_store.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_hub.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::builder_store::BuilderStore;
using qzv::testing::FakeAddon;

namespace {

constexpr const char* SID_NQ = "s_00000000a1";
constexpr const char* SID_YM = "s_00000000b2";

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void seed(const StationTree& tree) {
  BuilderStore store(tree.data_dir() / "builder.sqlite");
  json a = qzv::builder::example_strategy("simple");
  a["id"] = SID_NQ;
  a["share"] = true;
  a["created"] = 1000;
  a["updated"] = 1000;
  store.put_strategy("trader1", a, true);
  json b = qzv::builder::example_strategy("simple");
  b["id"] = SID_YM;
  b["root"] = "YM";
  b["name"] = "YM cross";
  b["created"] = 1000;
  b["updated"] = 1000;
  store.put_strategy("trader1", b, true);
}

struct Station {
  qzv::testing::FakeHub hub;
  StationTree tree;
  ServerProcess p;
  FakeAddon nt;
  const std::string nq = "NQ 12-26";

  void start(bool simulator) {
    hub.add_account("trader1", "pw-1", 2000);
    hub.start();
    tree.write_config({{"qzv_login_required", true},
                       {"qzv_hub_url", hub.base_url()},
                       {"simulator_enabled", simulator},
                       {"frame_hz", 20}});
    seed(tree);
    ASSERT_TRUE(p.serve(tree)) << p.err();
    const SignIn login = sign_in(tree.http_port(), "trader1", "pw-1");
    ASSERT_EQ(login.reply.status, 200) << login.reply.body;
  }
  void connect_nt() {
    ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
    nt.hello("1.7.4", {nq});
    ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
    nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
  }
  // An hour of history around 21000, then live prints just below it.
  void stream_nq() {
    const int64_t now = wall_ms();
    for (int64_t i = 60; i > 0; --i) nt.trade(nq, now - i * 60000, 21000.0 + (i % 2 ? 0.25 : -0.25), 20);
    nt.histdone(nq, {{"ok", true}});
  }
  void stop() {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.err();
  }
  std::vector<json> events() {
    BuilderStore store(tree.data_dir() / "builder.sqlite");
    return store.events("trader1", 100);
  }
};

// Prints every 250 ms for `seconds`, at the price.
void print_for(Station& s, double price, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    s.nt.trade(s.nq, wall_ms(), price, 1);
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace

TEST(BuilderTick, ALiveCrossRingsForTheSeatedAccountAndAnUnshownMarketIsOrdered) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.start(false));
  ASSERT_NO_FATAL_FAILURE(s.connect_nt());
  s.stream_nq();
  // Below the VWAP long enough for the 5-minute series to be built and seen, then
  // above it by more than 4 ticks.
  print_for(s, 20990.0, 5.0);
  print_for(s, 21010.0, 4.0);

  // YM is no window's and not among the roots the add-on was asked for at its
  // greeting: the builder orders it.
  bool ym = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ym && std::chrono::steady_clock::now() < until) {
    auto sub = s.nt.wait_cmd("subscribe", 1s);
    if (sub)
      for (const auto& x : (*sub)["symbols"]) ym = ym || x == "YM";
  }
  EXPECT_TRUE(ym);
  s.stop();

  const auto rows = s.events();
  ASSERT_EQ(rows.size(), 1u) << json(rows).dump();
  const json& e = rows[0];
  EXPECT_EQ(e["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["kind"], "warn");
  EXPECT_EQ(e["voice"], "builder");
  EXPECT_EQ(e["sound"], true);
  EXPECT_EQ(e["phone"], false);
  EXPECT_EQ(e["share"], true);
  EXPECT_EQ(e["side"], "none");
  EXPECT_EQ(e["root"], "NQ");
  EXPECT_EQ(e["tf"], "5m");
  EXPECT_EQ(e["symbol"], s.nq);
  EXPECT_GT(e["seq"].get<int64_t>(), 0);
  EXPECT_TRUE(e.contains("epoch"));
  ASSERT_TRUE(e["barTs"].is_number_integer()) << e.dump();
  EXPECT_EQ(e["barTs"].get<int64_t>() % 300000, 0);
  BuilderStore store(s.tree.data_dir() / "builder.sqlite");
  EXPECT_TRUE(store.get_meta("trader1", std::string("alerts:") + SID_NQ).is_object());
}

TEST(BuilderTick, TheSimulatorRingsNothing) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.start(true));
  std::this_thread::sleep_for(6s);
  s.stop();
  EXPECT_TRUE(s.events().empty());
}
