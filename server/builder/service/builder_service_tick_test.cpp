// The builder tick over a real builder.sqlite with contexts from CtxBuilder and a
// fake evaluation: slow mode and its cadence, overlapping calls, a market whose
// context times out, results of strategies changed during their evaluation, the
// alert event's fields (the candle start, the unknown price), the data watch and the
// one write per tick.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_service.hpp"
#include "testing/builder_ctx.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_service {
namespace {

namespace asio = boost::asio;
using builder_store::BuilderStore;
using testing::CtxBuilder;
using testing::TempDir;

// A whole multiple of 300000 ms, so it is itself the start of a 5-minute candle; the candle-start
// test relies on that.
constexpr int64_t T0 = 1772634600000;
const char* SALT = "00112233445566778899aabbccddeeff";
const char* USER = "trader1";

// Runs one coroutine to its end and throws its failure into the test. An io_context that ran out
// of work stays stopped, so without the restart a second call would do nothing.
void run(asio::io_context& io, tasks::Task<void> t) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) { failed = e; });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
}

// An alert with the fields the tests compare. Sound and phone are left at the struct's defaults,
// which the event test then reads back.
builder::FiredAlert fired(std::string node = "al1", std::optional<double> price = 100.5) {
  builder::FiredAlert f;
  f.nodeId = std::move(node);
  f.title = "NQ crossed VWAP";
  f.message = "m";
  f.level = "warn";
  f.voice = "builder";
  f.price = price;
  f.side = "none";
  return f;
}

class TickTest : public ::testing::Test {
 protected:
  TempDir dir{"qzv-builder-tick"};
  // The clock of both the store and the service; a test moves time by setting it, with no waiting.
  int64_t now = T0;
  double mono = 0;     // the tick's duration counter
  // With one armed strategy this is the whole measured length of the tick; two evaluations would
  // count it twice.
  double took = 10;    // what one evaluation adds to it
  int evals = 0;
  std::vector<std::string> evaluated;  // roots
  std::function<void(const json&)> during;  // runs inside an evaluation
  bool fire = false;
  std::shared_ptr<BuilderStore> store =
      std::make_shared<BuilderStore>(dir / "builder.sqlite", builder_store::Options{[this] { return now; }, ""});
  config::Settings settings;
  asio::io_context io;
  // Declared last because make() reads the store and settings above, and members are initialised
  // in the order of their declaration. It is also destroyed first, before the things it uses.
  std::unique_ptr<BuilderService> svc = make();

  std::unique_ptr<BuilderService> make() {
    ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    o.mono_ms = [this] { return mono; };
    // Short, so that the time-out test ends quickly: a context that takes longer than 50 ms loses
    // the race.
    o.ctx_timeout_s = 0.05;
    o.evaluate = [this](const json& s, const builder::CtxView& v, builder::Runtime&, int64_t,
                        const builder::Ports*) -> builder::ResultPtr {
      // Counted before the hook runs, so an evaluation that throws is counted as well.
      ++evals;
      evaluated.push_back(v.base ? v.base->root : "");
      mono += took;
      // Called from within the tick's evaluation step, which lets a test change or break a
      // strategy at the moment its result is pending.
      if (during) during(s);
      auto r = std::make_shared<builder::EvalResult>();
      if (fire) r->fired.push_back(fired());
      return r;
    };
    return std::make_unique<BuilderService>(store, settings, o);
  }
  std::string arm(const std::string& root = "NQ", const std::string& name = "Price crosses VWAP") {
    json s = builder::example_strategy("simple");
    // Without an id the strategy is saved as a new one, so repeated calls give separate
    // strategies.
    s.erase("id");
    s["root"] = root;
    s["name"] = name;
    auto r = svc->save(USER, s);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    const std::string sid = (*r.strategy)["id"];
    EXPECT_TRUE(svc->arm(USER, sid, true).ok);
    return sid;
  }
  CtxFactory live_factory() {
    return [](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
      // Each market gets a context for the root it asks for, with a live price, so its feed
      // verdict is empty.
      co_return CtxBuilder(n.root).symbol(n.root + " 03-26").data_now(T0 + 1000).live(100.0).build();
    };
  }
  void tick(int64_t at, CtxFactory f = {}) {
    // The service's clock and the tick's time are set together, as they would agree on a real
    // beat.
    now = at;
    run(io, svc->tick(at, USER, json::object(), f ? f : live_factory()));
  }
};

// ---- The stop

// The tick held inside a worker step when the stop begins: builder.sqlite closes
// only after that step ended (a step still running could open the file again), and
// the wait is bounded.
struct HeldStep {
  std::promise<void> release;
  // Initialised from the promise above, so the order of these two members matters.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Stays at -1 until the held step ends, then says whether the file was open at that moment: 1
  // for open, 0 for closed.
  std::atomic<int> open_at_end{-1};
};

TEST_F(TickTest, TheStopClosesTheFileOnlyAfterTheCancelledTicksWorkerStep) {
  // The first round releases the step within the 5 s wait, the second keeps it blocked beyond a
  // wait of 0.1 s.
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "the step outlasts the wait" : "the step ends first");
    // The held step blocks one thread, so the second stays free for other work.
    asio::thread_pool pool(2);
    HeldStep step;
    ServiceOptions o;
    o.clock_ms = [this] { return now; };
    o.salt = SALT;
    o.ports = builder::Ports{};
    o.pool = &pool;
    o.stop_wait_s = bounded ? 0.1 : 5.0;
    o.evaluate = [this, &step](const json&, const builder::CtxView&, builder::Runtime&, int64_t,
                               const builder::Ports*) -> builder::ResultPtr {
      step.entered = true;
      // Blocks the worker thread itself, which a coroutine cancel cannot interrupt; that is the
      // case the stop has to cope with.
      step.released.wait();
      step.open_at_end = store->is_open() ? 1 : 0;
      return std::make_shared<builder::EvalResult>();
    };
    svc = std::make_unique<BuilderService>(store, settings, o);
    arm();
    asio::cancellation_signal cancel;
    bool ticked = false, stopped = false;
    asio::co_spawn(io, svc->tick(now, USER, json::object(), live_factory()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ticked = true; }));
    io.restart();
    ASSERT_TRUE(testing::run_until(io, [&] { return step.entered.load(); }));
    cancel.emit(asio::cancellation_type::terminal);  // the owner of the tick's task cancels it
    asio::co_spawn(io, svc->shutdown(pool), [&](std::exception_ptr) { stopped = true; });
    if (!bounded) {
      // The tick is cancelled already, yet the stop must not finish while the step is in the
      // worker.
      EXPECT_FALSE(testing::run_until(io, [&] { return stopped; }, 100)) << "the stop waits for the step";
      EXPECT_TRUE(store->is_open());
      step.release.set_value();
      ASSERT_TRUE(testing::run_until(io, [&] { return stopped && ticked; }));
      EXPECT_EQ(step.open_at_end, 1) << "the file was still open when the step ended";
      EXPECT_FALSE(store->is_open());
    } else {
      ASSERT_TRUE(testing::run_until(io, [&] { return stopped; }, 3000)) << "the wait is bounded";
      EXPECT_FALSE(store->is_open());
      // Released only after the stop was seen to end; without the release the join below would
      // wait forever.
      step.release.set_value();
      ASSERT_TRUE(testing::run_until(io, [&] { return ticked; }));
    }
    // The step object and the pool are local to this round, so the worker has to be finished
    // before they go.
    pool.join();
    // Leaves the file closed for the next round, whatever the late step did with it.
    store->close();
  }
}

// A strategy switched off meanwhile gets a fresh runtime, and the service keeps none.
TEST_F(TickTest, TheRuntimeOfAStrategyNoLongerArmedIsNotKept) {
  const std::string sid = arm();
  ASSERT_TRUE(svc->arm(USER, sid, false).ok);
  _UserState& st = svc->_state(USER);
  // The caller still gets a usable runtime, although the strategy is switched off.
  EXPECT_TRUE(svc->_runtime(st, sid));
  std::lock_guard lock(svc->lock());
  EXPECT_EQ(st.runtimes.count(sid), 0u);
}

// ---- Slow mode

TEST_F(TickTest, SlowModeEntersAbove300MsAndRecoversAfterTwelveFastTicks) {
  arm();
  // Exactly on the budget: the comparison is strict, so 300 ms does not start slow mode and 301 ms
  // does.
  took = 300;
  tick(T0);
  EXPECT_FALSE(svc->_slow) << "300 ms is fast";
  took = 301;
  tick(T0 + 1000);
  ASSERT_TRUE(svc->_slow);
  EXPECT_EQ(svc->_slow_reason, "Builder evaluation is slow (301 ms per check) - alerts are checked every 5 s for now.");

  // The 5-second cadence with its slack, on the beat's clock.
  took = 10;
  const int before = evals;
  // Counted from the start of the last tick that ran, at T0 + 1000. The cadence of 5000 ms less
  // its slack gives 4750, so 4749 is refused and 4750 runs.
  tick(T0 + 1000 + 4749);
  EXPECT_EQ(evals, before) << "within the cadence nothing runs";
  tick(T0 + 1000 + 4750);
  EXPECT_EQ(evals, before + 1);

  // Eleven fast ticks, then a slow one: the count starts again.
  int64_t at = T0 + 1000 + 4750;
  // The tick at 4750 was the first good one, and ten more make eleven, one short of recovery.
  // Steps of 5000 ms pass the cadence check each time.
  for (int i = 0; i < 10; ++i) tick(at += 5000);  // 11 good so far
  EXPECT_TRUE(svc->_slow);
  took = 400;
  // One tick of 400 ms throws the eleven away.
  tick(at += 5000);
  EXPECT_TRUE(svc->_slow);
  EXPECT_EQ(svc->_slow_good, 0);
  took = 10;
  // Eleven again from zero, so slow mode must still hold; the next tick is the twelfth.
  for (int i = 0; i < 11; ++i) tick(at += 5000);
  EXPECT_TRUE(svc->_slow);
  tick(at += 5000);
  EXPECT_FALSE(svc->_slow) << "twelve fast ticks in a row end slow mode";
  EXPECT_EQ(svc->_slow_reason, "");
}

TEST_F(TickTest, TheThirdOverlappingCallSwitchesToSlowMode) {
  arm();
  // An hour stands for "until cancelled": the test ends the wait itself.
  auto gate = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  CtxFactory held = [gate](const std::string&, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    boost::system::error_code ec;
    // The error is redirected, so cancelling the gate lets the factory go on and return a context
    // instead of throwing.
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return CtxBuilder(n.root).live(1.0).build();
  };
  std::exception_ptr failed;
  // A long context time-out here: the held factory decides when the tick ends.
  svc = nullptr;
  svc = make();
  asio::co_spawn(io, svc->tick(T0, USER, json::object(), held), [&](std::exception_ptr e) { failed = e; });
  io.restart();
  // poll runs what is ready and returns, which leaves the first tick suspended inside its context.
  io.poll();
  ASSERT_TRUE(svc->_ticking);
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(io, svc->tick(T0 + i, USER, json::object(), held), asio::detached);
    io.poll();
    // The first two refused calls are just counted; the third reaches the limit.
    EXPECT_EQ(svc->_slow, i == 3) << i;
  }
  EXPECT_EQ(svc->_slow_reason, "Builder evaluation is slow (3 checks overlapped) - alerts are checked every 5 s for now.");
  gate->cancel();
  io.run();
  EXPECT_FALSE(svc->_ticking);
  // The count outlives the tick, because it goes back to zero only when the next tick starts.
  EXPECT_EQ(svc->_overlaps, 3);
}

// ---- Markets and results

TEST_F(TickTest, AMarketWhoseContextTimesOutIsSkipped) {
  arm("NQ");
  arm("ES", "Second");
  CtxFactory slow_nq = [this](const std::string& k, const builder::Needs& n) -> tasks::Task<builder::ContextPtr> {
    if (n.root == "NQ") {
      // Five seconds against a time-out of 0.05 s, so NQ loses its race while ES goes through the
      // normal factory.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return co_await live_factory()(k, n);
  };
  tick(T0, slow_nq);
  EXPECT_EQ(evaluated, std::vector<std::string>{"ES"});
  EXPECT_TRUE(svc->feed_state(USER, "ES"));
  // The skip comes before the verdict is stored, so the market is unknown here and not marked as
  // lacking data.
  EXPECT_FALSE(svc->feed_state(USER, "NQ")) << "no verdict for a skipped market";
}

TEST_F(TickTest, ADisarmedStrategyRaisesNothingAndASavedOneKeepsItsResult) {
  const std::string sid = arm();
  fire = true;
  // Switched off while its evaluation runs: the result holds a fired alert, but the strategy is no
  // longer armed when the tick looks at it.
  during = [&](const json&) { svc->arm(USER, sid, false); };
  tick(T0);
  EXPECT_EQ(svc->events_after(USER, 0, svc->epoch(), svc->acct(USER)).events.size(), 0u);

  ASSERT_TRUE(svc->arm(USER, sid, true).ok);
  during = [&](const json& s) {
    // A save during the evaluation leaves the strategy armed with the same runtime, so the alert
    // is still delivered.
    json changed = s;
    changed["name"] = "Renamed";
    ASSERT_TRUE(svc->save(USER, changed).strategy);
  };
  tick(T0 + 1000);
  auto got = svc->events_after(USER, 0, svc->epoch(), svc->acct(USER));
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ((*got.events[0])["title"], "Builder: NQ crossed VWAP");
  // One write: the event row and the alert memory row.
  EXPECT_EQ(store->events(USER, 10).size(), 1u);
  EXPECT_TRUE(store->get_meta(USER, "alerts:" + sid).is_object());
}

TEST_F(TickTest, AFailingEvaluationGivesNoAlertAndTheOthersGoOn) {
  // Both strategies are on one market and therefore share a group; the failure of A must stay
  // within the loop over that group.
  arm("NQ", "A");
  arm("NQ", "B");
  fire = true;
  during = [&](const json& s) {
    if (s["name"] == "A") throw std::runtime_error("boom");
  };
  tick(T0);
  auto got = svc->events_after(USER, 0, svc->epoch(), svc->acct(USER));
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ((*got.events[0])["strategyName"], "B");
}

// ---- The alert event

TEST_F(TickTest, AlertEventFieldsTheCandleStartAndAnUnknownPrice) {
  json s = builder::example_strategy("simple");
  s["id"] = "s_0123456789";
  // The data clock lies 177777 ms after T0, inside the candle of T0. The wall time passed to the
  // event is deliberately different, so the expected start shows which clock was used.
  auto ctx = CtxBuilder("NQ").symbol("NQ 03-26").data_now(1772634777777).build();
  json ev = svc->_alert_event(s, *ctx, fired(), T0 + 1);
  EXPECT_EQ(ev["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(ev["kind"], "warn");
  EXPECT_EQ(ev["voice"], "builder");
  EXPECT_EQ(ev["sound"], true);
  EXPECT_EQ(ev["phone"], false);
  EXPECT_EQ(ev["share"], true);
  EXPECT_EQ(ev["side"], "none");
  EXPECT_EQ(ev["symbol"], "NQ 03-26");
  EXPECT_EQ(ev["barTs"], 1772634600000) << "dataNow floored to the 5-minute grid";

  // The same clock in a simulated context gives no candle start.
  EXPECT_TRUE(svc->_alert_event(s, *CtxBuilder("NQ").data_now(1772634777777).simulated().build(), fired(), T0)["barTs"]
                  .is_null());
  json r8 = s;
  // A timeframe without a fixed length cannot be placed on the clock grid, so the start is null.
  r8["tf"] = "R8";
  EXPECT_TRUE(svc->_alert_event(r8, *ctx, fired(), T0)["barTs"].is_null());

  // A price that is no finite number is unknown: every later read of the ring stays
  // possible.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    json e = svc->_alert_event(s, *ctx, fired("al1", bad), T0);
    EXPECT_TRUE(e["price"].is_null());
  }
}

TEST_F(TickTest, ANaNFiredPriceReachesRingAndLogAsNull) {
  const std::string sid = arm();
  (void)sid;
  svc->evaluate_fn();
  auto o = ServiceOptions{};
  o.clock_ms = [this] { return now; };
  o.salt = SALT;
  o.ports = builder::Ports{};
  o.evaluate = [](const json&, const builder::CtxView&, builder::Runtime&, int64_t, const builder::Ports*) {
    auto r = std::make_shared<builder::EvalResult>();
    r->fired.push_back(fired("al1", std::numeric_limits<double>::quiet_NaN()));
    return builder::ResultPtr(r);
  };
  // The new service works on the same store, where the strategy is saved as armed; the tick finds
  // it there and evaluates it.
  svc = std::make_unique<BuilderService>(store, settings, o);
  tick(T0);
  auto got = svc->events_after(USER, 0, svc->epoch(), svc->acct(USER));
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_TRUE((*got.events[0])["price"].is_null());
  EXPECT_NO_THROW((void)got.to_json().dump(-1, ' ', false, json::error_handler_t::strict));
  const auto rows = store->events(USER, 10);
  ASSERT_EQ(rows.size(), 1u);
  // The stored row is checked apart from the ring, since the event reaches the two by separate
  // ways.
  EXPECT_TRUE(rows[0]["price"].is_null());
}

// ---- The data watch

TEST_F(TickTest, DataWatchReportsOncePerOutageAfterTwoMinutesInSession) {
  bool open = true;
  auto o = ServiceOptions{};
  o.clock_ms = [this] { return now; };
  o.salt = SALT;
  o.ports = builder::Ports{};
  // The session is switched by hand, so the result does not depend on real market hours.
  o.market_open = [&](const std::string&, int64_t) { return open; };
  svc = std::make_unique<BuilderService>(store, settings, o);
  // A price node linked to an alert: p1 is upstream of al, which lets the watch pick the note that
  // names p1.
  const json s = {{"id", "s_00000000aa"},
                  {"name", "X"},
                  {"root", "NQ"},
                  {"tf", "5m"},
                  {"nodes",
                   {{{"id", "p1"}, {"type", "price"}, {"params", json::object()}},
                    {{"id", "al"}, {"type", "alert"}, {"params", json::object()}}}},
                  {"links", {{{"id", "l1"}, {"from", {{"node", "p1"}, {"port", "value"}}},
                              {"to", {{"node", "al"}, {"port", "when"}}}}}}};
  // The result holds no values, so the alert's input reads as missing.
  builder::EvalResult blind;
  blind.notes = {"Price (p1): no live price"};
  _UserState& st = svc->_state(USER);
  // The first blind call only starts the clock.
  EXPECT_FALSE(svc->_health(st, s, blind, T0));
  EXPECT_FALSE(svc->_health(st, s, blind, T0 + HEALTH_MS)) << "exactly two minutes is not yet";
  auto ev = svc->_health(st, s, blind, T0 + HEALTH_MS + 1);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["title"], "Builder: 'X' - no data");
  EXPECT_EQ((*ev)["message"], "Price (p1): no live price");
  EXPECT_FALSE(svc->_health(st, s, blind, T0 + 200000)) << "one event per outage";
  // The close clears the start time but keeps the reported mark.
  open = false;
  EXPECT_FALSE(svc->_health(st, s, blind, T0 + 300000));
  open = true;
  // The clock starts again at T0 + 400000. By T0 + 600000 it has run 200 s, beyond the limit, so
  // it is the kept mark alone that holds back a second event.
  EXPECT_FALSE(svc->_health(st, s, blind, T0 + 400000));
  EXPECT_FALSE(svc->_health(st, s, blind, T0 + 600000)) << "a session close does not re-arm the watch";
}

TEST(TickFeedBlock, VerdictOfAContext) {
  // The lower-case root comes back in capitals, and a null context is a valid input.
  EXPECT_EQ(BuilderService::feed_block(nullptr, "nq").second, "no live market data for NQ: no market context");
  EXPECT_EQ(BuilderService::feed_block(CtxBuilder("NQ").simulated().build().get()).first, "simulated");
  EXPECT_EQ(BuilderService::feed_block(CtxBuilder("NQ").live(1.0).build().get()).first, "");
  // The first note does not start with "no live " and is passed over; the second becomes the
  // reason.
  auto stale = CtxBuilder("NQ").note("NQ 5m bars are being built").note("no live NQ price: the feed is stale").build();
  EXPECT_EQ(BuilderService::feed_block(stale.get()),
            std::make_pair(std::string("no live data"),
                           std::string("no live market data for NQ: no live NQ price: the feed is stale")));
}

}  // namespace
}  // namespace qzv::builder_service
