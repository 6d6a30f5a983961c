#include "app/frame_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/config.hpp"
#include "market/hub.hpp"
#include "trading/broker.hpp"

namespace qzv::frame_loop {
namespace {

namespace asio = boost::asio;

TEST(FramePacer, EarlyWakeUpsBuildNoFrameAndTheRateHolds) {
  // 240 Hz with a system sleep of 15.6 ms: each sleep oversleeps, early checks
  // never fire, and the measured rate stays at or below the configured one.
  FramePacer p;
  const double interval = 1.0 / 240;
  double now = 10.0;
  int fired = 0;
  for (int i = 0; i < 400; ++i) {
    double d = p.delay(interval, now);
    EXPECT_GE(d, FramePacer::MIN_SLEEP_S);
    now += std::max(d, 0.0156);
    if (p.arrived(interval, now)) {
      ++fired;
      p.tick(now);
    }
  }
  EXPECT_GT(fired, 0);
  EXPECT_LE(p.rate, 240.0 + 1e-9);
  // A wake-up before the deadline (beyond the slack) does not fire.
  FramePacer q;
  q.delay(0.01, 1.0);
  EXPECT_FALSE(q.arrived(0.01, 1.005));
  EXPECT_TRUE(q.arrived(0.01, 1.0096));  // within the slack
}

TEST(FramePacer, AStallSetsTheDeadlineFromTheResumeWithoutBurst) {
  FramePacer p;
  const double iv = 0.1;
  p.delay(iv, 1.0);  // deadline 1.1
  ASSERT_TRUE(p.arrived(iv, 1.1));
  // Stalled for 2 s (> 4 intervals): the next deadline is one interval on.
  EXPECT_NEAR(p.delay(iv, 3.1), iv, 1e-9);
  EXPECT_NEAR(p.next, 3.2, 1e-9);
  // A small lag (< 4 intervals) keeps the deadline; one late frame moves it past now.
  FramePacer r;
  r.delay(iv, 1.0);
  EXPECT_TRUE(r.arrived(iv, 1.35));
  EXPECT_NEAR(r.next, 1.45, 1e-9);
}

TEST(FramePacer, RateWindow) {
  FramePacer p;
  p.tick(5.0);
  EXPECT_EQ(p.rate, 0.0);
  for (int i = 1; i <= 30; ++i) p.tick(5.0 + i * 0.05);  // 1.5 s later
  EXPECT_GT(p.rate, 0.0);
  EXPECT_EQ(p.window_at, 6.0);  // closed at the first tick after 1 s
  EXPECT_NEAR(p.rate, 21.0, 1e-9);
}

TEST(SlowBeat, FirstIsDueThenOncePerInterval) {
  SlowBeat b;
  EXPECT_TRUE(b.due(100.0));
  EXPECT_FALSE(b.due(100.5));
  EXPECT_FALSE(b.due(100.999));
  EXPECT_TRUE(b.due(101.2));
  EXPECT_FALSE(b.due(102.1));  // counted from the moment it fired
  EXPECT_TRUE(b.due(102.2));
}

TEST(FrameInterval, ClampedAndFallback) {
  config::Settings s;
  struct Case {
    json value;
    double hz;
  };
  for (const Case& c : {Case{5, 10.0}, Case{1000, 240.0}, Case{"x", 60.0}, Case{120, 120.0}}) {
    s.set("frame_hz", c.value);
    EXPECT_NEAR(frame_interval(s), 1.0 / c.hz, 1e-12) << c.value.dump();
  }
}

TEST(SpanText, Forms) {
  EXPECT_EQ(span_text(-5), "0 s");
  EXPECT_EQ(span_text(59'999), "59 s");
  EXPECT_EQ(span_text(90'000), "1 min 30 s");
  EXPECT_EQ(span_text(120'000), "2 min");
  EXPECT_EQ(span_text(3'600'000), "1 h 0 min");
  EXPECT_EQ(span_text(3'725'000), "1 h 2 min");
}

class FrameLoopTest : public ::testing::Test {
 protected:
  FrameLoopTest() : hub_(settings_) {}
  FrameLoopDeps deps() {
    FrameLoopDeps d;
    d.hub = &hub_;
    d.settings = &settings_;
    d.wall_ms = [this] { return wall_; };
    d.mono_s = [this] { return mono_; };
    return d;
  }
  void run_frame(FrameLoop& loop) {
    asio::co_spawn(ioc_, loop.frame(wall_, mono_), asio::detached);
    ioc_.restart();
    ioc_.run();
  }
  asio::io_context ioc_;
  config::Settings settings_;
  hub::Hub hub_;
  int64_t wall_ = 1'765'000'000'000;
  double mono_ = 50.0;
};

TEST_F(FrameLoopTest, FailingStepBecomesTheFeedMessageAndLaterStepsRun) {
  std::vector<std::string> ran;
  auto d = deps();
  d.hooks.router_tick = [&]() -> app::Task<void> {
    ran.push_back("router");
    co_return;
  };
  d.hooks.forecaster_tick = [&] {
    ran.push_back("forecast");
    throw std::runtime_error("model missing");
  };
  d.hooks.builder_tick = [&](int64_t) { ran.push_back("builder"); };
  d.hooks.pump_trading = [&](int64_t now) {
    EXPECT_EQ(now, wall_);
    ran.push_back("pump");
  };
  FrameLoop loop(std::move(d));
  run_frame(loop);  // the first frame is a slow beat
  EXPECT_EQ(ran, (std::vector<std::string>{"router", "forecast", "builder", "pump"}));
  EXPECT_EQ(hub_.feed["message"], "forecast error: model missing");
  ran.clear();
  mono_ += 0.1;
  wall_ += 100;
  run_frame(loop);  // not a slow beat
  EXPECT_EQ(ran, (std::vector<std::string>{"pump"}));
}

TEST_F(FrameLoopTest, ClockStepReachesTheHandler) {
  std::vector<int64_t> steps;
  auto d = deps();
  d.hooks.clock_step = [&](int64_t step, int64_t) { steps.push_back(step); };
  FrameLoop loop(std::move(d));
  run_frame(loop);
  mono_ += 0.5;
  wall_ += 500;
  run_frame(loop);
  EXPECT_TRUE(steps.empty());
  mono_ += 0.5;
  wall_ += 500 + 10'000;  // the wall clock jumped 10 s
  run_frame(loop);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NEAR(static_cast<double>(steps[0]), 10'000.0, 5.0);
}

TEST_F(FrameLoopTest, RunPacesOnTheInjectedClockAndEndsOnCancel) {
  settings_.set("frame_hz", 20);
  int frames = 0;
  auto d = deps();
  d.hooks.pump_trading = [&](int64_t) { ++frames; };
  // The sleep advances the fake clocks; after 3 s of fake time it reports a cancel.
  d.sleep = [this](double s) -> app::Task<bool> {
    mono_ += s;
    wall_ += static_cast<int64_t>(s * 1000);
    co_return mono_ < 53.0;
  };
  FrameLoop loop(std::move(d));
  asio::co_spawn(ioc_, loop.run(), asio::detached);
  ioc_.run();
  EXPECT_GE(frames, 58);
  EXPECT_LE(frames, 61);
  EXPECT_NEAR(loop.pacer().rate, 20.0, 0.5);
  EXPECT_NEAR(frame_rate(), 20.0, 0.5);  // registered as "frame"
}

TEST_F(FrameLoopTest, AutomaticReloadDoublesItsWaitAndGivesUpAfterFourTries) {
  auto st = hub_.ensure_symbol("NQ 12-26");
  st->hist.loaded = true;
  st->hist.seam_ms = 40'000;
  std::vector<double> waits;
  int reloads = 0;
  auto d = deps();
  d.loop = ioc_.get_executor();
  d.sleep = [&](double s) -> app::Task<bool> {
    waits.push_back(s);
    co_return true;
  };
  d.hooks.history_reload = [&](std::string contract) -> app::Task<json> {
    EXPECT_EQ(contract, "NQ 12-26");
    ++reloads;
    co_return json{{"ok", true}};
  };
  FrameLoop loop(std::move(d));
  for (int i = 0; i < 4; ++i) {
    loop.history_done("NQ 12-26");
    EXPECT_TRUE(loop.auto_reload_pending("NQ 12-26"));
    loop.schedule_auto_reload("NQ 12-26");  // one pending at a time
    ioc_.restart();
    ioc_.run();
    EXPECT_FALSE(loop.auto_reload_pending("NQ 12-26"));
  }
  EXPECT_EQ(waits, (std::vector<double>{20, 40, 80, 160}));
  EXPECT_EQ(reloads, 4);
  loop.history_done("NQ 12-26");
  EXPECT_EQ(hub_.feed["message"],
            "history of NQ 12-26 still ends 40 s before the first live print after 4 reloads - giving up for now; "
            "use 'Reload historical data' later");
  EXPECT_FALSE(loop.auto_reload_pending("NQ 12-26"));
  // A history without a gap resets the count.
  st->hist.seam_ms = 0;
  loop.history_done("NQ 12-26");
  EXPECT_EQ(loop.auto_reload_tries("NQ 12-26"), 0);
  st->hist.hole_ms = 600'000;
  loop.schedule_auto_reload("NQ 12-26");
  EXPECT_EQ(hub_.feed["message"], "history of NQ 12-26 has a 10 min hole - reloading in 20 s (1/4)");
  loop.cancel_auto_reloads();
  EXPECT_FALSE(loop.auto_reload_pending("NQ 12-26"));
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(reloads, 4);  // the cancelled one did nothing
}

TEST_F(FrameLoopTest, AutomaticReloadSkipsWhereItMustNot) {
  int reloads = 0;
  auto d = deps();
  d.loop = ioc_.get_executor();
  d.sleep = [](double) -> app::Task<bool> { co_return true; };
  d.hooks.history_reload = [&](std::string) -> app::Task<json> {
    ++reloads;
    co_return json{{"ok", false}, {"error", "bridge offline"}};
  };
  FrameLoop loop(std::move(d));
  for (const char* name : {"ES SIM", "ES BMAP"}) {
    auto st = hub_.ensure_symbol(name);
    if (!st) continue;
    st->hist.loaded = true;
    st->hist.seam_ms = 60'000;
    loop.schedule_auto_reload(name);
    EXPECT_FALSE(loop.auto_reload_pending(name)) << name;
  }
  auto st = hub_.ensure_symbol("ES 12-26");
  st->hist.seam_ms = 60'000;
  settings_.set("history_auto_reload_s", 0);
  loop.schedule_auto_reload("ES 12-26");
  EXPECT_FALSE(loop.auto_reload_pending("ES 12-26"));
  settings_.set("history_auto_reload_s", 20);
  st->hist.loaded = false;  // a reload by hand still running when the wait ends
  loop.schedule_auto_reload("ES 12-26");
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(reloads, 0);
  st->hist.loaded = true;
  loop.schedule_auto_reload("ES 12-26");
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(hub_.feed["message"], "auto-reload of ES 12-26 did not go out: bridge offline");
}

}  // namespace
}  // namespace qzv::frame_loop

namespace qzv::frame_loop {
namespace {

// The router's tick on the slow beat with a bridge socket that does not take
// its line: the frames go on, none waits for the send.
TEST_F(FrameLoopTest, AStuckBridgeSendHoldsNoFrame) {
  auto hang = std::make_shared<asio::steady_timer>(ioc_, std::chrono::hours(1));
  int sends = 0;
  broker::Router router(
      settings_, {},
      [&, hang](json) -> app::Task<bool> {
        ++sends;
        boost::system::error_code ec;
        co_await hang->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return true;
      },
      [] { return true; }, {}, [] { return broker::Token{1, std::nullopt, std::nullopt}; }, [this] { return wall_; });
  router.connection_names = {"nt8", "mt5", "atas"};
  router.consume(json{{"type", "hello"}, {"version", "1.9"}, {"source", "nt8"}});
  int pumps = 0;
  auto d = deps();
  d.hooks.router_tick = [&router]() { return router.tick(); };
  d.hooks.pump_trading = [&](int64_t) { ++pumps; };
  FrameLoop loop(d);
  ioc_.restart();
  for (int i = 0; i < 5; ++i) {
    bool done = false;
    asio::co_spawn(ioc_, loop.frame(wall_, mono_), [&](std::exception_ptr) { done = true; });
    const auto start = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) ioc_.poll_one();
    ASSERT_TRUE(done) << "frame " << i << " waited for the send";
    mono_ += 0.3;
    wall_ += 300;
  }
  EXPECT_EQ(pumps, 5);
  EXPECT_EQ(sends, 1) << "the next slow beat sends nothing of a kind still in flight";
  hang->cancel();
  ioc_.run();
  EXPECT_TRUE(router.polls.asked_accounts);
}

}  // namespace
}  // namespace qzv::frame_loop
