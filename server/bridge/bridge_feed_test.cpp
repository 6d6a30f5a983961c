/*
 * Drives the bridge feeds over loopback sockets with a scripted add-on, and checks the protocol
 * helpers directly. A Rig owns the event loop, the settings, the hub and one feed; the feed's
 * coroutines advance while a test runs that loop through run_until, settle or run. Tests send
 * lines from a FakeAddon, wait for commands or for a change in the hub, and then compare the feed
 * status, the stored prints and the note texts. Time stamps are offsets from a fixed clock, so
 * delays and gaps come out as exact numbers. Lines of one connection are handled in order, so the
 * effect of a later line shows that the earlier ones are done.
 */
#include "bridge/bridge_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fake_addons.hpp"

namespace qzv::bridge {
namespace {

namespace asio = boost::asio;
using testing::AddonFlavour;
using testing::FakeAddon;

constexpr int64_t T0 = 1'780'000'000'000;  // a fixed wall clock

// The clock lambdas capture this, so a Rig must stay where it was built. Members are destroyed in
// reverse order, which lets the feed go before the hub and the settings it was built on.
struct Rig {
  asio::io_context io;
  config::Settings settings;
  std::unique_ptr<hub::Hub> hub;
  int64_t clock = T0;
  std::unique_ptr<NT8Feed> feed;

  // Declared last so that it is destroyed first: the destructor of a thread_pool stops and joins
  // its threads, so no worker is still running when the feed and the hub go. It stays null unless
  // a test asks for workers, and the feed then gets a null pool.
  std::unique_ptr<asio::thread_pool> pool;

  explicit Rig(AddonFlavour kind = AddonFlavour::nt8, json overrides = json::object(), bool workers = false) {
    if (workers) pool = std::make_unique<asio::thread_pool>(2);
    // Port 0 lets the system choose a free port, so tests do not collide with a running station or
    // with each other. start() returns the port that was really bound. The overrides are applied
    // afterwards and therefore win.
    settings.set("bridge_port", 0);
    settings.set("mt5_port", 0);
    settings.set("atas_port", 0);
    for (auto& [k, v] : overrides.items()) settings.set(k, v);
    hub::StateEnv env;
    env.clock = [this] { return clock; };
    hub = std::make_unique<hub::Hub>(settings, env);
    FeedEnv fe;
    fe.loop = io.get_executor();
    fe.clock = [this] { return clock; };
    fe.pool = pool.get();
    if (kind == AddonFlavour::mt5)
      feed = std::make_unique<MT5Feed>(*hub, settings, fe);
    else if (kind == AddonFlavour::atas)
      feed = std::make_unique<ATASFeed>(*hub, settings, fe);
    else
      feed = std::make_unique<NT8Feed>(*hub, settings, fe);
  }
  uint16_t start() {
    auto r = feed->start();
    EXPECT_TRUE(r.ok) << r.error;
    return r.port;
  }
  // Runs the loop in slices of 2 ms and looks at the condition between them, so pred reads the
  // feed's state while no handler of this loop is running. pred is called once more for the
  // result, so it has to give the same answer when asked again after success.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(2));
      // An io_context that runs out of work is stopped, and later run calls would return at once
      // without restart().
      io.restart();
    }
    return pred();
  }
  // Runs the loop for the whole time given. It serves checks that something does not happen, for
  // which there is no condition to wait on.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(60)) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io.run_for(std::chrono::milliseconds(2));
      io.restart();
    }
  }
  std::string message() const { return hub->feed.value("message", std::string()); }
  template <class T>
  T run(Task<T> t) {
    // An empty optional means that the task has not finished, which keeps apart a task still
    // running and one that ended with a false or empty result.
    std::optional<T> out;
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr, T v) { out = std::move(v); });
    run_until([&] { return out.has_value(); });
    return *out;
  }
};

// Waits (driving the loop) for a command from the server.
std::optional<json> cmd(Rig& rig, FakeAddon& fake, std::string_view name) {
  std::optional<json> got;
  int spins = 0;
  rig.run_until([&] {
    ++spins;
    // run_until asks the condition again after it has become true. Without this line that second
    // call would fetch the next command of the same name and replace the one just found.
    if (got) return true;
    // The wait is kept to 1 ms because the server's loop runs on this same thread: a long wait
    // here would hold up the very code that has to send the command.
    got = fake.wait_cmd(name, std::chrono::milliseconds(1));
    return got.has_value();
  });
  if (!got) ADD_FAILURE() << "spins " << spins << " received " << fake.received().size() << " open " << fake.open();
  return got;
}

TEST(BridgeProto, PureHelpers) {
  // "No" and " off " are false because the text is stripped and lowercased before it is compared.
  // In the last case the blank "reason" is passed over and the stripped "error" gives "timeout".
  struct Case {
    json msg;
    bool ok;
    std::string reason;
  } cases[] = {
      {json::object(), true, ""},
      {{{"ok", "No"}}, false, ""},
      {{{"ok", "yes"}}, true, ""},
      {{{"ok", 0}}, false, ""},
      {{{"ok", false}, {"complete", true}}, false, ""},
      {{{"complete", " off "}}, false, ""},
      {{{"ok", false}, {"reason", "  "}, {"error", " timeout "}}, false, "timeout"},
  };
  for (auto& c : cases) {
    auto r = hist_result(c.msg);
    EXPECT_EQ(r.ok, c.ok) << c.msg.dump();
    EXPECT_EQ(r.reason, c.reason) << c.msg.dump();
  }
  // Two of the entries survive. The empty one is skipped, "bad" has one field, "3000,x,1" has no
  // readable price and "4000,1,2,3" has a field too many.
  auto ticks = parse_tick_batch("1000,21000.25,3;;bad;2000,21000.5,1;3000,x,1;4000,1,2,3");
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].ts, 2000);
  EXPECT_DOUBLE_EQ(ticks[1].price, 21000.5);
  // The middle bar has five fields instead of six and is dropped, so bars[1] is the one at 180000
  // with a volume of 7.
  auto bars = parse_bar_batch("60000,1,2,0.5,1.5,10;120000,1,2,0.5,1.5;180000,1,2,0.5,1.5,7");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1].v, 7);
  EXPECT_EQ(span_text(59'999), "59 s");
  EXPECT_EQ(span_text(60'000), "1 min");
  EXPECT_EQ(span_text(724'000), "12 min 4 s");
  EXPECT_EQ(span_text(120'000), "2 min");
  EXPECT_EQ(parse_version("1.6.9"), std::make_pair(1, 6));
  // Leading blanks are skipped and the minor number ends at the first character that is no digit.
  // A leading "v" is not skipped, so "v1.7" has no version.
  EXPECT_EQ(parse_version(" 2.0beta"), std::make_pair(2, 0));
  EXPECT_FALSE(parse_version("v1.7"));
  EXPECT_FALSE(parse_version("17"));
  EXPECT_EQ(side_of("B"), 1);
  EXPECT_EQ(side_of("S"), -1);
  EXPECT_EQ(side_of("x"), 0);
}

TEST(NT8Feed, AcceptHelloHistoryAndTheNotes) {
  Rig rig;
  auto port = rig.start();
  EXPECT_EQ(rig.message(), "listening on 127.0.0.1:" + std::to_string(port) + " for NinjaTrader");
  FakeAddon fake;
  ASSERT_TRUE(fake.connect(port));
  // The depth command goes out on connecting, before the add-on has said hello. The other tests
  // wait for it too, as the sign that the server has taken the connection.
  auto first = cmd(rig, fake, "depth");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, json({{"cmd", "depth"}, {"levels", 51}}));
  EXPECT_EQ(fake.received().front(), *first);
  EXPECT_TRUE(rig.feed->connected());
  EXPECT_EQ(rig.message(), "NinjaTrader connected from 127.0.0.1:" + std::to_string(fake.local_port()));
  EXPECT_EQ(rig.hub->feed["source"], "nt8");
  EXPECT_EQ(rig.feed->link_gen(), 1u);

  fake.hello("1.7.2", {"NQ 12-26", "YM 12-26", "BTCUSDT"});
  auto sub = cmd(rig, fake, "subscribe");
  ASSERT_TRUE(sub.has_value());
  // YM from the hello follows the five default roots, by its root and not by its contract name.
  // BTCUSDT adds nothing here, and no history is requested for it below.
  EXPECT_EQ((*sub)["symbols"], json({"NQ", "ES", "GC", "6E", "CL", "YM"}));
  EXPECT_EQ((*sub)["days"], 9);
  auto h1 = cmd(rig, fake, "history");
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(*h1, json({{"cmd", "history"}, {"symbol", "NQ 12-26"}, {"barDays", 9}, {"tickDays", 9},
                       {"maxTicks", 4000000}}));
  auto h2 = cmd(rig, fake, "history");
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ((*h2)["symbol"], "YM 12-26");
  rig.settle();
  EXPECT_EQ(rig.message(),
            "NinjaTrader bridge v1.7.2, symbols: NQ 12-26, YM 12-26, BTCUSDT | history requested (9d): NQ 12-26, "
            "YM 12-26");
  EXPECT_EQ(rig.hub->feed["bridgeVersion"], "1.7.2");

  // Market lines and the history.
  const std::string nq = "NQ 12-26";
  fake.instrument(nq, 0.25, 20.0, true, {}, "12-26");
  fake.trade(nq, T0 - 1000, 21000.25, 2, "B", 21000.0, 21000.5);
  fake.quote(nq, 21000.0, 21000.5, 7, 9, T0 - 900);
  fake.depth(nq, {{21000.0, 7}}, {{21000.5, 9}}, T0 - 800);
  std::vector<testing::FakeTick> ticks;
  // The prints are one second apart, so the last one (i = 49) lies at T0 - 3,551,000. The live
  // print is at T0 - 1,000, which leaves a gap of 3,550,000 ms, written as 59 min 10 s.
  for (int i = 0; i < 50; ++i) ticks.push_back({T0 - 3'600'000 + i * 1000, 20990.0 + (i % 4) * 0.25, 1 + i % 3});
  fake.histticks(nq, ticks);
  fake.histbars(nq, {{T0 - 3'600'000, 20990, 20991, 20989, 20990.5, 40}});
  fake.histdaily(nq, {{T0 - 86'400'000, 20900, 21100, 20800, 21000, 5000}});
  fake.histdone(nq);
  ASSERT_TRUE(rig.run_until([&] { return rig.message().rfind("history loaded for", 0) == 0; })) << rig.message();
  // The history ends 3,550 s before the first live print.
  EXPECT_EQ(rig.message(), "history loaded for NQ 12-26 (50 prints, ends 59 min 10 s before the first live print)");
  auto st = rig.hub->find(nq);
  ASSERT_TRUE(st);
  // The 50 history prints and the live one share one store. The feed's "trades" counter below
  // stays at 1 because it counts live prints and not history.
  EXPECT_EQ(st->tick_count(), 51u);
  EXPECT_DOUBLE_EQ(st->quote().bid, 21000.0);
  EXPECT_EQ(st->meta.value("expiry", std::string()), "12-26");
  EXPECT_EQ(rig.hub->feed["trades"], 1);
  EXPECT_EQ(rig.hub->feed["quotes"], 1);
  ASSERT_TRUE(st->daily());
  EXPECT_EQ(st->daily()->size(), 1u);
  ASSERT_TRUE(st->minute_hist());
  EXPECT_EQ(st->minute_hist()->size(), 1u);
  EXPECT_EQ(rig.hub->by_root["NQ"], nq);

  // A second histdone for a loaded history changes nothing.
  fake.histdone(nq, {{"ok", false}});
  // No change is expected, so there is nothing to wait for; the loop gets time to handle the line
  // before the flags are read.
  rig.settle();
  EXPECT_TRUE(st->hist.loaded);
  EXPECT_FALSE(st->hist.failed);

  fake.close();
  ASSERT_TRUE(rig.run_until([&] { return !rig.feed->connected(); }));
  rig.settle(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.message(), "NinjaTrader disconnected - waiting for reconnect");
  EXPECT_TRUE(fake.protocol_errors().empty());
}

TEST(NT8Feed, VersionsDecideSubscribeAndRootRequests) {
  // "1.6.9" is read as 1.6, below the 1.7 that subscribing needs. "v1.7" cannot be read as a
  // version: the hello then brings no subscribe command, yet orders are not refused and an
  // explicit request for a root is still sent.
  struct Case {
    const char* version;
    bool subscribe_after_hello;
    std::string refusal;
  } cases[] = {{"1.6.9", false, "too_old"}, {"1.7", true, ""}, {"2.0", true, ""}, {"v1.7", false, ""}};
  for (auto& c : cases) {
    Rig rig;
    auto port = rig.start();
    FakeAddon fake;
    ASSERT_TRUE(fake.connect(port));
    ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
    fake.hello(c.version, {"NQ 12-26", "YM 12-26"});
    ASSERT_TRUE(cmd(rig, fake, "history").has_value()) << c.version;
    rig.settle();
    // For the versions that subscribe, this call also takes the hello's subscribe command out of
    // the way. The one awaited after request_root further down is then the command caused by RTY.
    EXPECT_EQ(fake.wait_cmd("subscribe", std::chrono::milliseconds(1)).has_value(), c.subscribe_after_hello)
        << c.version;
    if (!c.subscribe_after_hello)
      EXPECT_NE(rig.message().find(" | bridge too old for extra markets (needs v1.7+)"), std::string::npos)
          << rig.message();
    EXPECT_EQ(rig.feed->order_refusal("RTY"), c.refusal) << c.version;
    auto [asked, note] = rig.run(rig.feed->request_root("rty"));
    if (c.refusal == "too_old") {
      EXPECT_FALSE(asked);
      EXPECT_EQ(note,
                "the installed bridge v1.6 cannot subscribe new markets - update the AddOn (v1.7+) via Setup");
    } else {
      EXPECT_TRUE(asked) << c.version;
      EXPECT_EQ(note, "RTY requested from NinjaTrader");
      auto sub = cmd(rig, fake, "subscribe");
      ASSERT_TRUE(sub.has_value());
      EXPECT_EQ(sub->at("symbols").back(), "YM");  // alphabetical extras: RTY, YM
      EXPECT_EQ(rig.message(), "RTY requested from NinjaTrader - waiting for the contract to resolve");
    }
  }
}

TEST(NT8Feed, RootRequestsWhileDisconnectedAndUnknown) {
  // start() is not called, so the feed has no connection during the whole test.
  Rig rig;
  auto [a1, n1] = rig.run(rig.feed->request_root("BTC"));
  // BTC is no root the station knows: the answer carries no note and nothing is remembered. YM is
  // known, so it is cleaned of blanks, put in capitals and kept for the next connection.
  EXPECT_FALSE(a1);
  EXPECT_EQ(n1, "");
  EXPECT_TRUE(rig.feed->extra_roots().empty());
  auto [a2, n2] = rig.run(rig.feed->request_root(" ym "));
  EXPECT_FALSE(a2);
  EXPECT_EQ(n2, "NinjaTrader is not connected - YM is ordered automatically once it reconnects");
  rig.settings.set("contracts", json::array());
  rig.run(rig.feed->request_root("FDAX"));
  // The added roots follow the five defaults in alphabetical order, so FDAX stands before YM
  // although YM was asked for first.
  EXPECT_EQ(rig.feed->subscribe_symbols(), (std::vector<std::string>{"NQ", "ES", "GC", "6E", "CL", "FDAX", "YM"}));
}

TEST(NT8Feed, HeartbeatApplyErrorsAndSkippedLines) {
  Rig rig(AddonFlavour::nt8, {{"contracts", {"NQ 12-26", "ZZ 1", " "}}});
  int first_beats = 0;
  rig.feed->on_first_beat = [&] { ++first_beats; };
  auto port = rig.start();
  FakeAddon fake;
  ASSERT_TRUE(fake.connect(port));
  ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
  // Configured contracts are subscribed without waiting for a hello. Of the three entries one is
  // usable: "ZZ 1" is named in the note and the blank one does not reach the command.
  auto sub = cmd(rig, fake, "subscribe");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)["symbols"], json({"NQ 12-26"}));
  EXPECT_NE(rig.message().find(" | ignored unknown contracts: ZZ 1"), std::string::npos) << rig.message();

  // Not JSON, an unknown type, an order report without router: skipped silently.
  fake.send_raw("not json\n{\"type\":\"weird\"}\n{\"type\":\"exec\",\"symbol\":\"NQ 12-26\"}\n");
  fake.status(T0 - 7000, 10, 20, json::array({{{"s", "NQ 12-26"}, {"depth", true}, {"trades", 5}}}));
  ASSERT_TRUE(rig.run_until([&] { return rig.feed->beat_delay_ms().has_value(); }));
  // The delay is the station's clock minus the heartbeat's own time: T0 - (T0 - 7000) = 7000 ms.
  // beat_at, checked below, holds the station's time of arrival and not the add-on's.
  EXPECT_EQ(*rig.feed->beat_delay_ms(), 7000);
  EXPECT_EQ(rig.hub->feed["beatDelayMs"], 7000);
  EXPECT_EQ(rig.feed->beat_at(), T0);
  EXPECT_EQ(first_beats, 1);
  EXPECT_EQ(rig.hub->feed["bridge"], json({{"trades", 10}, {"quotes", 20}, {"dropped", 0}, {"queue", 0}}));
  // The three lines sent before the heartbeat have been handled by now, so a zero here proves that
  // none of them was counted as an error.
  EXPECT_EQ(rig.hub->feed["applyErrors"], 0);
  // A heartbeat from the future counts as no delay; a second one is no first beat.
  fake.status(T0 + 5000, 11, 21);
  // A heartbeat whose time is no number leaves the delay at 0 and is no apply error, since the
  // trade sent next brings the counter to exactly 1.
  fake.send({{"type", "status"}, {"ts", "soon"}});
  rig.settle();
  EXPECT_EQ(*rig.feed->beat_delay_ms(), 0);
  EXPECT_EQ(first_beats, 1);

  fake.send({{"type", "trade"}, {"symbol", "NQ 12-26"}, {"p", 1.0}, {"q", 1}});
  ASSERT_TRUE(rig.run_until([&] { return rig.hub->feed["applyErrors"] == 1; }));
  EXPECT_EQ(rig.message(), "bad trade message from bridge: missing field: 'ts' is required");
  EXPECT_EQ(rig.hub->feed["applyError"], rig.message());
  fake.send_raw("[1,2]\n");
  ASSERT_TRUE(rig.run_until([&] { return rig.hub->feed["applyErrors"] == 2; }));
  EXPECT_EQ(rig.message().rfind("bad array message from bridge: ", 0), 0u) << rig.message();
  // Reading goes on.
  fake.trade("NQ 12-26", T0, 21000, 1);
  ASSERT_TRUE(rig.run_until([&] { return rig.hub->feed["trades"] == 1; }));
}

TEST(NT8Feed, FailedHistoryAndSecondConnection) {
  Rig rig;
  auto port = rig.start();
  FakeAddon one, two;
  ASSERT_TRUE(one.connect(port));
  ASSERT_TRUE(cmd(rig, one, "depth").has_value());
  one.hello("1.7", {"ES 12-26"});
  ASSERT_TRUE(cmd(rig, one, "history").has_value());
  one.histticks("ES 12-26", {{T0 - 5000, 6000, 1}});
  // The blank reason is passed over in favour of "error", so the note says "timeout". The failure
  // also ends the backfill, which would otherwise still count as in flight.
  one.histdone("ES 12-26", {{"ok", false}, {"reason", " "}, {"error", "timeout"}});
  ASSERT_TRUE(rig.run_until([&] { return rig.message().rfind("history failed", 0) == 0; }));
  EXPECT_EQ(rig.message(), "history failed for ES 12-26 (timeout) - will be requested again on the next bridge connect");
  EXPECT_FALSE(rig.hub->find("ES 12-26")->backfill_in_flight());

  // The first connection is still open here. The newer one takes its place and raises link_gen to
  // 2.
  ASSERT_TRUE(two.connect(port));
  ASSERT_TRUE(cmd(rig, two, "depth").has_value());
  EXPECT_EQ(rig.feed->link_gen(), 2u);
  // A failed history is asked for again on the next connection.
  two.hello("1.7", {"ES 12-26"});
  auto again = cmd(rig, two, "history");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["symbol"], "ES 12-26");
  // The end of a connection that has already been replaced must not mark the feed as disconnected,
  // because the second one is still up.
  one.close();
  rig.settle();
  EXPECT_TRUE(rig.feed->connected());
  EXPECT_EQ(rig.hub->feed["connected"], true);
  // The reload's forced history goes to the current connection.
  json answer = rig.run(rig.feed->reload_history("ES 12-26", 4));
  EXPECT_EQ(answer, json({{"ok", true}, {"symbol", "ES 12-26"}, {"source", "nt8"}, {"days", 4},
                          {"message", "history requested from NinjaTrader (4 days)"}}));
  auto forced = cmd(rig, two, "history");
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ((*forced)["force"], 1);
  EXPECT_EQ((*forced)["barDays"], 4);
  // stop() takes effect at once, without running the loop. A reload asked for afterwards has no
  // connection to go to and is answered with an error instead of waiting for one.
  rig.feed->stop();
  EXPECT_FALSE(rig.feed->connected());
  EXPECT_EQ(rig.run(rig.feed->reload_history("ES 12-26", 4)),
            json({{"ok", false}, {"symbol", "ES 12-26"}, {"error", "the bridge did not take the request"}}));
  EXPECT_EQ(rig.message(), "NinjaTrader disconnected - waiting for reconnect");
}

TEST(NT8Feed, NonLoopbackHostIsRefused) {
  for (const char* bad : {"0.0.0.0", "192.168.1.20", "::"}) {
    Rig rig(AddonFlavour::nt8, {{"bridge_host", bad}});
    EXPECT_EQ(rig.feed->host(), "127.0.0.1");
    EXPECT_NE(rig.feed->config_error().find("is not a loopback address"), std::string::npos);
    auto port = rig.start();
    EXPECT_EQ(rig.message(), "listening on 127.0.0.1:" + std::to_string(port) + " for NinjaTrader");
  }
  Rig ok(AddonFlavour::nt8, {{"bridge_host", "localhost"}});
  EXPECT_EQ(ok.feed->host(), "localhost");
  EXPECT_TRUE(ok.feed->config_error().empty());
}

// The fast path of prints and quotes and the full path agree on every form.
TEST(NT8Feed, PrintAndQuoteFormsOnBothPaths) {
  // A side that is no letter gives 0, and prices may come as text. A missing "ts" or a NaN price
  // counts as an error, while "ts":01 is no valid JSON and is skipped without one. "NQ X" is
  // stored because its root is known; "ZZ 1" leaves neither a print nor an error.
  struct Case {
    const char* line;
    size_t prints;
    int side;
    int errors;
    int quotes;
  } cases[] = {
      {R"({"type":"trade","symbol":"NQ 12-26","ts":1000,"p":21000.25,"q":2,"side":"B"})", 1, 1, 0, 0},
      {R"( { "type" : "trade", "symbol":"NQ 12-26", "ts":1000.0, "p":"21000.25", "q":2, "side":"S" } )", 1, -1, 0, 0},
      {R"({"type":"trade","symbol":"NQ 12-26","ts":1000,"p":1,"q":1,"side":7,"bid":null})", 1, 0, 0, 0},
      {R"({"type":"trade","symbol":"NQ X","ts":1000,"p":1,"q":1})", 1, 0, 0, 0},
      {R"({"type":"trade","symbol":"NQ 12-26","p":1,"q":1})", 0, 0, 1, 0},
      {R"({"type":"trade","symbol":"NQ 12-26","ts":1000,"p":NaN,"q":1})", 0, 0, 1, 0},
      {R"({"type":"trade","symbol":"NQ 12-26","ts":01,"p":1,"q":1})", 0, 0, 0, 0},
      {R"({"type":"trade","symbol":"NQ 12-26","ts":1000,"p":1,"q":1,"q":2})", 1, 0, 0, 0},
      {R"({"type":"trade","symbol":"ZZ 1","ts":1000,"p":1,"q":1})", 0, 0, 0, 0},
      {R"({"type":"quote","symbol":"NQ 12-26","bid":1.5,"ask":1.75,"bidSize":3})", 0, 0, 0, 1},
      {R"({"type":"quote","symbol":"NQ 12-26","bid":"x"})", 0, 0, 1, 0},
  };
  for (auto& c : cases) {
    Rig rig;
    std::optional<bool> done;
    asio::co_spawn(rig.io, rig.feed->handle_line(nullptr, c.line), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(rig.run_until([&] { return done.has_value(); }));
    // Each case has a Rig of its own and names one contract, so there is at most one state to
    // find. An unknown root creates none, and st then stays null and counts as no prints.
    hub::StatePtr st;
    for (auto& s : rig.hub->states()) st = s;
    const size_t n = st ? st->tick_count() : 0;
    EXPECT_EQ(n, c.prints) << c.line;
    if (n == 1) EXPECT_EQ(st->prints().view().s[0], c.side) << c.line;
    EXPECT_EQ(rig.hub->feed["applyErrors"], c.errors) << c.line;
    EXPECT_EQ(rig.hub->feed["quotes"], c.quotes) << c.line;
    if (c.quotes) EXPECT_EQ(st->quote().bid_size, 3);
  }
}

// Lines of contracts whose root the station does not know are counted by name in
// the status, on the fast path and the full one; known contracts go on as before.
TEST(NT8Feed, UnknownContractsAreCountedInTheStatus) {
  Rig rig;
  // Hands one line straight to the feed without a connection and returns when it is done, so the
  // lines are counted in the order they are written here.
  auto line = [&](const std::string& text) {
    std::optional<bool> done;
    asio::co_spawn(rig.io, rig.feed->handle_line(nullptr, text), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(rig.run_until([&] { return done.has_value(); }));
  };
  for (int i = 0; i < 3; ++i) line(R"({"type":"trade","symbol":"FOO 09-26","ts":1000,"p":1.5,"q":1})");
  line(R"({"type":"quote","symbol":"FOO 09-26","bid":1.25,"ask":1.5})");
  line(R"({"type":"depth","symbol":"FOO 09-26","bids":[[1.25,3]],"asks":[]})");
  line(R"({"type":"instrument","symbol":"FOO 09-26","tickSize":0.25})");
  line(R"({"type":"trade","symbol":"BAR 12-26","ts":1000,"p":2,"q":1,"side":"B"})");
  line(R"({"type":"trade","symbol":"NQ 12-26","ts":1000,"p":21000.25,"q":2,"side":"B"})");
  // FOO comes to 6 from three trades, one quote, one depth line and one instrument line. None of
  // them reaches the ordinary counters, so "trades" is 1 for the NQ print and "quotes" stays 0.
  EXPECT_EQ(rig.hub->feed["unknownContracts"], json({{"FOO 09-26", 6}, {"BAR 12-26", 1}}));
  EXPECT_EQ(rig.hub->feed["trades"], 1);
  EXPECT_EQ(rig.hub->feed["quotes"], 0);
  EXPECT_EQ(rig.hub->feed["applyErrors"], 0);
  ASSERT_EQ(rig.hub->states().size(), 1u);
  EXPECT_EQ(rig.hub->states()[0]->tick_count(), 1u);
  // At most 20 names; the names already listed go on counting.
  for (int i = 0; i < 30; ++i)
    line(R"({"type":"trade","symbol":"Z)" + std::to_string(i) + R"( 1","ts":1000,"p":1,"q":1})");
  line(R"({"type":"trade","symbol":"FOO 09-26","ts":1000,"p":1.5,"q":1})");
  const json& seen = rig.hub->feed["unknownContracts"];
  // FOO and BAR take two of the 20 places, so the names from Z18 on find no room. FOO was listed
  // before the list filled up and still goes from 6 to 7.
  EXPECT_EQ(seen.size(), UNKNOWN_CONTRACTS_MAX);
  EXPECT_EQ(seen["FOO 09-26"], 7);
  EXPECT_FALSE(seen.contains("Z29 1"));
}

// A port setting that is no port opens no listener: not the default, not a free one.
TEST(NT8Feed, APortSettingThatIsNoPortOpensNothing) {
  for (const char* value : {"-1", "\"abc\"", "1e308", "0", "65536"}) {
    // The same value stands under all three keys, so one loaded text serves the three kinds of
    // feed.
    const std::string text = std::string(R"({"bridge_port": )") + value + R"(, "mt5_port": )" + value +
                             R"(, "atas_port": )" + value + "}";
    const config::Settings loaded = config::settings_from_text(text, false, std::nullopt);
    for (AddonFlavour kind : {AddonFlavour::nt8, AddonFlavour::mt5, AddonFlavour::atas}) {
      Rig rig(kind);
      // The settings are replaced after the feed was built. The feed works on this same object, so
      // start() meets the loaded value and not the free port 0 that Rig had set.
      rig.settings = loaded;
      const ListenResult r = rig.feed->start();
      EXPECT_FALSE(r.ok) << value;
      EXPECT_FALSE(rig.feed->listening()) << value;
      EXPECT_EQ(rig.feed->bound_port(), 0) << value;
      EXPECT_TRUE(r.error.ends_with(", not a port from 1 to 65535 - that listener does not open")) << r.error;
      // The same text must come back in three places: from start(), from config_error() and in the
      // list of errors made while loading the settings.
      EXPECT_EQ(r.error, rig.feed->config_error());
      bool listed = false;
      for (const auto& e : loaded.config_errors()) listed = listed || e == r.error;
      EXPECT_TRUE(listed) << r.error;
    }
  }
}

// A history batch of megabytes is parsed on a worker; lines after it wait for it.
TEST(NT8Feed, BigHistoryLineOnAWorkerKeepsTheOrder) {
  Rig rig(AddonFlavour::nt8, json::object(), true);
  auto port = rig.start();
  FakeAddon fake;
  ASSERT_TRUE(fake.connect(port));
  ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
  std::vector<testing::FakeTick> ticks;
  // The prints are 20 ms apart and end at T0 - 6,000,020, well before the live print at T0.
  for (int i = 0; i < 200'000; ++i) ticks.push_back({T0 - 10'000'000 + i * 20, 6000.0 + (i % 40) * 0.25, 1 + i % 5});
  // A smaller batch would be parsed on the loop itself, and the test would pass without touching a
  // worker.
  ASSERT_GT(FakeAddon::pack_ticks(ticks).size(), WORKER_PARSE_BYTES);
  // Megabytes do not fit the socket buffers: the add-on writes from a thread of
  // its own while this one runs the loop.
  std::thread writer([&] {
    fake.histticks("ES 12-26", ticks);
    fake.histdone("ES 12-26");
    fake.trade("ES 12-26", T0, 6000.0, 1);
  });
  // The live trade is the last line sent. If it overtook the batch on the worker, the wait would
  // end early and the checks on the loaded history below would fail.
  const bool arrived = rig.run_until([&] { return rig.hub->feed["trades"] == 1; }, std::chrono::seconds(20));
  // The join comes before the assertion because a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(arrived);
  auto st = rig.hub->find("ES 12-26");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->hist.loaded);
  EXPECT_EQ(st->hist.tick_count, 200'000);
  EXPECT_EQ(st->tick_count(), 200'001u);
  EXPECT_EQ(rig.message().rfind("history loaded for ES 12-26 (200000 prints", 0), 0u) << rig.message();
  rig.feed->stop();
  rig.pool->join();
}

// ---- MetaTrader 5 / ATAS -------------------------------------------------------------------

TEST(MappedFeed, BrokerNamesMapBothWaysAndRootsStayWithTheStreamingSource) {
  Rig rig(AddonFlavour::mt5);
  auto* mt5 = static_cast<MT5Feed*>(rig.feed.get());
  std::vector<json> routed;
  // Stands in for the order router: it returns true for the reports it takes and false for the
  // rest, which the feed then handles itself.
  mt5->route = [&](const json& m) {
    const std::string t = m.value("type", "");
    if (t == "exec" || t == "pos" || t == "order") {
      routed.push_back(m);
      return true;
    }
    return false;
  };
  // NinjaTrader streams NQ already.
  auto nt = rig.hub->ensure_symbol("NQ 12-26");
  // A stored print makes NinjaTrader the streaming source of NQ. Without it, by_root would move to
  // "NQ MT5" when the instrument line below arrives.
  nt->add_trade(T0 - 10, 21000, 1, 1);
  auto port = rig.start();
  EXPECT_EQ(rig.hub->feed["mt5"]["message"], "listening on 127.0.0.1:" + std::to_string(port) + " for MetaTrader 5");
  FakeAddon fake(AddonFlavour::mt5);
  ASSERT_TRUE(fake.connect(port));
  ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
  fake.hello("3.1", {"NQZ6"});
  auto sub = cmd(rig, fake, "subscribe");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ((*sub)["symbols"], json({"NQ", "ES", "GC", "6E", "CL"}));
  fake.instrument("NQZ6", 0.25, 20.0, true, "NQ");
  auto hist = cmd(rig, fake, "history");
  ASSERT_TRUE(hist.has_value());
  // The history request follows the instrument line, since NQZ6 could not be mapped at the time of
  // the hello. The request is made for "NQ MT5" and leaves under the broker's name.
  EXPECT_EQ((*hist)["symbol"], "NQZ6");
  ASSERT_TRUE(rig.hub->find("NQ MT5"));
  EXPECT_EQ(rig.hub->by_root["NQ"], "NQ 12-26");
  EXPECT_EQ(rig.hub->find("NQ MT5")->meta.value("currency", ""), "USD");

  fake.trade("NQZ6", T0, 21001, 2);
  // NQM7 was not announced, so its print is dropped and makes up the single "unmapped" count
  // below. The report for ESH7 has no mapping either, but it is passed on and not counted.
  fake.trade("NQM7", T0, 21001, 2);
  fake.send({{"type", "exec"}, {"symbol", "NQZ6"}, {"qty", 1}});
  fake.send({{"type", "exec"}, {"symbol", "ESH7"}, {"qty", 1}});
  fake.instrument("NQH7", 0.25, 20.0, true, "NQ");
  fake.instrument("ZZZ", 1, 1, true, "QQQ");
  ASSERT_TRUE(rig.run_until([&] { return routed.size() == 2; }));
  // The two instrument lines come after the reports that ended the wait, so they need this extra
  // time. The refusal of ZZZ then replaces the note about NQH7 being ignored.
  rig.settle();
  EXPECT_EQ(rig.hub->find("NQ MT5")->tick_count(), 1u);
  EXPECT_EQ(rig.hub->feed["mt5"]["unmapped"], 1);
  EXPECT_EQ(routed[0]["symbol"], "NQ MT5");
  // A report of a broker name without mapping is not dropped: it keeps its name.
  EXPECT_EQ(routed[1]["symbol"], "ESH7");
  EXPECT_EQ(rig.hub->feed["mt5"]["message"],
            "MetaTrader 5 offers an unmapped symbol 'ZZZ' (root 'QQQ') - check the EA's Symbols input");
  // The top level belongs to NinjaTrader, except the print counter.
  EXPECT_EQ(rig.hub->feed["message"], hub::FEED_WAITING);
  EXPECT_EQ(rig.hub->feed["trades"], 1);

  // Names out: station names become broker names, bare roots stay.
  EXPECT_EQ(mt5->map_out({{"cmd", "history"}, {"symbol", "NQ MT5"}})["symbol"], "NQZ6");
  EXPECT_EQ(mt5->map_out({{"cmd", "history"}, {"symbol", "ES MT5"}})["symbol"], "ES");
  EXPECT_EQ(mt5->mapped("NQ MT5"), "NQ MT5");
}

TEST(MappedFeed, SecondBrokerNameOnOneConnectionIsIgnoredButTakesOverAfterARoll) {
  Rig rig(AddonFlavour::atas, {{"contracts", {"NQ 09-26", "NQ 12-26"}}});
  auto* atas = static_cast<ATASFeed*>(rig.feed.get());
  auto port = rig.start();
  FakeAddon fake(AddonFlavour::atas);
  ASSERT_TRUE(fake.connect(port));
  ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
  auto sub = cmd(rig, fake, "subscribe");
  ASSERT_TRUE(sub.has_value());
  // Both configured contracts have the root NQ, and this kind of feed asks for roots, so the two
  // become one entry.
  EXPECT_EQ((*sub)["symbols"], json({"NQ"}));
  fake.instrument("NQZ6", 0.25, 20.0, true, "NQ");
  fake.instrument("NQH7", 0.25, 20.0, true, "NQ");
  ASSERT_TRUE(rig.run_until([&] {
    return rig.hub->feed["atas"].value("message", "") == "NQH7 ignored - NQZ6 already feeds NQ ATAS";
  })) << rig.hub->feed["atas"].dump();
  fake.trade("NQH7", T0, 21000, 1);
  fake.trade("NQZ6", T0, 21000, 1);
  rig.settle();
  // NQH7 was turned away before it entered the broker table, so its print counts as unmapped and
  // the station keeps the one print from NQZ6.
  EXPECT_EQ(rig.hub->feed["atas"]["unmapped"], 1);
  EXPECT_EQ(rig.hub->find("NQ ATAS")->tick_count(), 1u);

  // The roll: the add-on reconnects with the new contract.
  fake.close();
  ASSERT_TRUE(rig.run_until([&] { return !rig.feed->connected(); }));
  // The new connection has another link_gen than the one on which NQZ6 took the root, and that
  // lets NQH7 replace it. On the first connection the same line was ignored.
  ASSERT_TRUE(fake.connect(port));
  ASSERT_TRUE(cmd(rig, fake, "depth").has_value());
  fake.instrument("NQH7", 0.25, 20.0, true, "NQ");
  fake.trade("NQH7", T0 + 1, 21000, 1);
  // The print of the new contract joins the same "NQ ATAS" state, so the count goes on from 1 to 2
  // across the roll.
  ASSERT_TRUE(rig.run_until([&] { return rig.hub->find("NQ ATAS")->tick_count() == 2; }));
  EXPECT_EQ(atas->broker_name("NQ ATAS"), "NQH7");
  // The old contract's market data no longer feed the root; its reports still pass.
  fake.trade("NQZ6", T0 + 2, 21000, 1);
  rig.settle();
  EXPECT_EQ(rig.hub->find("NQ ATAS")->tick_count(), 2u);
  // NQZ6 is still in the broker table but no longer the active name of its root, so its print is
  // dropped. The counter goes on from the first connection, as a reconnect does not reset it.
  EXPECT_EQ(rig.hub->feed["atas"]["unmapped"], 2);
  EXPECT_EQ(rig.hub->feed["atas"]["connected"], true);
}

}  // namespace
}  // namespace qzv::bridge
