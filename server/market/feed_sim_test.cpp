/*
 * Checks the simulator feed in two layers: first the pure draws and the seeded walk, then a
 * SimFeed working against a real hub, an io_context and a two-thread pool. In the second layer
 * workers draw the history and post their results to io, which run_until pumps on the test's own
 * thread, so hub state is read on the thread that changes it. Clocks are plain fixture fields and
 * the stream's waits go to a timer fired by hand, which makes each live tick an explicit step; the
 * last test swaps in the real steady timer. A tick can be fired only after a start has ended in
 * streaming, because that is when the first wait is set.
 */
#include "market/feed_sim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <map>
#include <set>

#include "core/sessions.hpp"

namespace qzv::feed {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A window of one day back from here runs through active, quiet and again active hours, so both
// seed gaps occur in it.
constexpr int64_t T0 = 1768507200000;  // 2026-01-15 20:00:00 UTC, a Thursday

// Decimal ticks often have no exact binary form, so the quotient may miss a whole number by
// rounding; a millionth of a tick is tolerated. A price of 0.375 on a tick of 0.25 gives 1.5 and
// fails.
bool on_tick_grid(double price, double tick) {
  const double k = price / tick;
  return std::fabs(k - std::nearbyint(k)) < 1e-6;
}

// A timer the test fires by hand: every wait is recorded with its delay.
struct ManualTimer : TickTimer {
  std::vector<milliseconds> delays;
  std::function<void()> pending;
  void wait(milliseconds d, std::function<void()> fn) override {
    // Delays pile up over the whole test, while only the newest function is kept: a second wait
    // replaces the first, as the TickTimer contract asks.
    delays.push_back(d);
    pending = std::move(fn);
  }
  void cancel() override { pending = nullptr; }
  // Runs the pending function once and answers false when there is none. The function is taken out
  // before the call because a tick sets the next wait from inside it; clearing pending afterwards
  // would throw that new wait away.
  bool fire() {
    if (!pending) return false;
    auto fn = std::move(pending);
    pending = nullptr;
    fn();
    return true;
  }
};

// ---------------------------------------------------------------------------
// Draws and the seeded history (pure)

TEST(SimDraws, SizeBandsFollowTheUniformDraw) {
  struct Case {
    double u;
    bool active;
    int64_t lo, hi;
  };
  const Case cases[] = {
      {0.9986, true, 120, 600}, {0.9986, false, 120, 600}, {0.995, true, 35, 120}, {0.995, false, 35, 120},
      {0.95, true, 6, 34},      {0.95, false, 6, 34},      {0.5, true, 1, 9},      {0.5, false, 1, 5},
  };
  SimRng rng(7);
  for (const auto& c : cases) {
    // The widest band, 120 to 600, has 481 values, so 20000 draws hit each end about 41 times on
    // average. Fewer draws could miss an end by chance.
    std::set<int64_t> seen;
    for (int i = 0; i < 20000; ++i) {
      const int64_t q = sim_size(c.u, c.active, rng);
      ASSERT_GE(q, c.lo) << c.u;
      ASSERT_LE(q, c.hi) << c.u;
      seen.insert(q);
    }
    // Both ends are reachable: the bounds are inclusive.
    EXPECT_TRUE(seen.count(c.lo) && seen.count(c.hi)) << c.u << " " << c.active;
  }
  EXPECT_FALSE(sim_active_hour(T0 - 7 * 3'600'000 - 1));  // 12:59:59.999 UTC
  EXPECT_TRUE(sim_active_hour(T0 - 7 * 3'600'000));       // 13:00 UTC
  EXPECT_TRUE(sim_active_hour(T0 + 3'600'000 - 1));       // 20:59:59.999 UTC
  EXPECT_FALSE(sim_active_hour(T0 + 3'600'000));          // 21:00 UTC
}

TEST(SimSeed, WalkStaysOnTheGridAboveOneTickWithItsGaps) {
  // A base price of two ticks: the walk keeps hitting the floor of one tick.
  SimRng rng(HISTORY_SEED);
  const int64_t from = T0 - hub::DAY_MS;
  const SeedResult seed = seed_prints(0.5, 0.25, from, T0, rng);
  // Stops the test before front() and back() are used on an empty vector, and keeps the loop below
  // from passing on a handful of prints.
  ASSERT_GT(seed.prints.size(), 1000u);
  EXPECT_EQ(seed.prints.front().ts, from);
  EXPECT_LT(seed.prints.back().ts, T0);
  EXPECT_EQ(seed.last_price, seed.prints.back().price);
  int floor_hits = 0;
  for (size_t i = 0; i < seed.prints.size(); ++i) {
    const SimPrint& p = seed.prints[i];
    ASSERT_GE(p.price, 0.25);
    ASSERT_TRUE(on_tick_grid(p.price, 0.25)) << p.price;
    ASSERT_TRUE(p.side == hub::BUY || p.side == hub::SELL);
    ASSERT_GE(p.qty, 1);
    // The exact comparison is sound because 0.25 is a binary fraction. The count proves that the
    // walk really reached the floor, without which the price check above would show little.
    floor_hits += p.price == 0.25;
    if (i == 0) continue;
    const SimPrint& prev = seed.prints[i - 1];
    const int64_t gap = p.ts - prev.ts;
    // The hour of the earlier print picks the base gap, not the hour in which the next one lands.
    // Active gaps run from 360 to 1439 ms and quiet ones from 1400 to 5599 ms.
    const int64_t base = sim_active_hour(prev.ts) ? SEED_GAP_ACTIVE_MS : SEED_GAP_QUIET_MS;
    ASSERT_GE(gap, base * 4 / 10) << i;
    ASSERT_LT(gap, base * 16 / 10) << i;
  }
  EXPECT_GT(floor_hits, 0);
  // The fixed seed draws the same history every time.
  SimRng again(HISTORY_SEED);
  const SeedResult twin = seed_prints(0.5, 0.25, from, T0, again);
  ASSERT_EQ(twin.prints.size(), seed.prints.size());
  for (size_t i = 0; i < seed.prints.size(); i += 997) {
    EXPECT_EQ(twin.prints[i].ts, seed.prints[i].ts);
    EXPECT_EQ(twin.prints[i].price, seed.prints[i].price);
  }
}

TEST(SimSeed, DailyBarsCoverEveryTradingDayOfANineDayWindow) {
  SimRng rng(HISTORY_SEED);
  const int64_t from = T0 - 9 * hub::DAY_MS;
  const SeedResult seed = seed_prints(6285.0, 0.25, from, T0, rng);
  const std::vector<hub::Candle> days = seed_daily(seed.prints);
  std::map<int64_t, std::vector<const SimPrint*>> by_day;
  // Groups the prints by session independently of seed_daily, as the reference to compare with.
  // The pointers stay valid because seed is const and outlives the map.
  for (const auto& p : seed.prints) by_day[sessions::session_start_ms(p.ts)].push_back(&p);
  ASSERT_EQ(days.size(), by_day.size());
  // A lower bound only, since the window may cut a trading day at either end and so touch more
  // than nine of them.
  EXPECT_GE(days.size(), 9u);
  EXPECT_EQ(days.front().ts, sessions::session_start_ms(from));
  EXPECT_EQ(days.back().ts, sessions::session_start_ms(seed.prints.back().ts));
  size_t i = 0;
  // The map iterates in ascending order of day, so matching it index by index also proves that the
  // bars are ascending. The size check above keeps days[i++] in range.
  for (const auto& [day, prints] : by_day) {
    const hub::Candle& c = days[i++];
    EXPECT_EQ(c.ts, day);
    EXPECT_EQ(c.o, prints.front()->price);
    EXPECT_EQ(c.c, prints.back()->price);
    double hi = prints.front()->price, lo = hi;
    for (const auto* p : prints) hi = std::max(hi, p->price), lo = std::min(lo, p->price);
    EXPECT_EQ(c.h, hi);
    EXPECT_EQ(c.l, lo);
    EXPECT_EQ(c.v, static_cast<int64_t>(prints.size()));  // a count of prints, not their quantity
  }
}

// ---------------------------------------------------------------------------
// The feed against a hub on a real loop and worker pool

struct SimFixture : ::testing::Test {
  // The order of the members matters. The initialiser of hub reads exec, so exec must be declared
  // above it; sim comes last and is therefore destroyed first, before the hub and settings it
  // refers to.
  config::Settings settings;
  asio::io_context io;
  asio::thread_pool pool{2};
  // Without this guard the loop would run out of work while the workers are still seeding and go
  // into the stopped state; later run_for calls would then return at once and the posted results
  // would never be handled.
  asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
  int64_t wall = T0;
  // Kept apart from wall, so a test can move the restart delay without touching the timestamps of
  // prints, and the other way round.
  int64_t mono = 36'000'000;  // 10:00:00 on the monotonic clock
  market::Executors exec{[this](market::Task t) { asio::post(pool, std::move(t)); },
                         [this](market::Task t) { asio::post(io, std::move(t)); }};
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.exec = exec;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  std::unique_ptr<SimFeed> sim;

  SimFixture() {
    // One day of history makes the seeded window T0 - DAY_MS to T0, which the replay in the
    // seeding test relies on; five depth levels are what the pace test counts on each side.
    settings.set("history_days", 1);
    settings.set("depth_levels", 5);
    settings.set("flow_classify", false);
    sim = std::make_unique<SimFeed>(hub, settings, env());
  }
  // Stops the feed first, then waits for the workers, whose last jobs may still post to io. The
  // final poll runs those leftovers while sim and hub still exist; restart lets it run even if the
  // loop had stopped.
  ~SimFixture() override {
    sim->stop();
    pool.join();
    io.restart();
    io.poll();
  }

  // The clocks read the fixture's fields at each call, so assigning wall or mono moves time for a
  // running simulator. The fixed stream seed makes the live ticks repeatable.
  SimEnv env() {
    SimEnv e;
    e.exec = exec;
    e.timer = timer;
    e.wall_ms = [this] { return wall; };
    e.mono_ms = [this] { return mono; };
    e.stream_seed = 42;
    return e;
  }

  // Runs the loop until pred holds (or 20 s pass).
  template <class P>
  bool run_until(P pred) {
    // The limit uses the real steady clock, since mono moves only when a test changes it. The loop
    // runs in slices of 5 ms so that pred is tested again between them.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(milliseconds(5));
    }
    return true;
  }

  // Starts and waits for the end of the start; answers how it ended.
  std::optional<bool> start_and_wait() {
    // Three outcomes: nullopt when start refused, false when it began but ended without streaming,
    // true once streaming. Comparing the result with true therefore rejects both other cases.
    std::optional<bool> ended;
    if (!sim->start([&](bool streaming) { ended = streaming; })) return std::nullopt;
    EXPECT_TRUE(run_until([&] { return ended.has_value(); }));
    return ended;
  }

  size_t sim_contracts() const {
    size_t n = 0;
    for (const auto& s : hub.states()) n += is_sim_symbol(s->symbol);
    return n;
  }
};

TEST_F(SimFixture, SeedLoadsTheFiveContractsWithoutHoldingTheLoop) {
  std::optional<bool> ended;
  ASSERT_TRUE(sim->start([&](bool streaming) { ended = streaming; }));
  EXPECT_TRUE(sim->seeding());
  EXPECT_EQ(sim_contracts(), 5u);  // created on the loop before the seeding began
  // The loop keeps answering while the workers seed.
  bool answered_while_seeding = false;
  // Records the state at the moment the loop gets to it. If the seeding held the loop until its
  // end, this would find seeding() false.
  asio::post(io, [&] { answered_while_seeding = sim->seeding(); });
  ASSERT_TRUE(run_until([&] { return ended.has_value(); }));
  EXPECT_TRUE(answered_while_seeding);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(sim->streaming());

  // The history drawn with the fixed seed, root after root, lands exactly.
  SimRng rng(HISTORY_SEED);
  for (const auto& r : SIM_ROOTS) {
    const std::string name = sim_symbol(r.root);
    hub::StatePtr st = hub.find(name);
    ASSERT_TRUE(st) << name;
    const SeedResult want = seed_prints(r.base, st->tick_size(), T0 - hub::DAY_MS, T0, rng);
    EXPECT_EQ(hub.by_root.at(r.root), name);
    EXPECT_TRUE(st->hist.loaded) << name;
    EXPECT_EQ(st->hist.tick_count, static_cast<int64_t>(want.prints.size()));
    EXPECT_EQ(st->hist_state(), "loaded");
    EXPECT_EQ(st->meta["label"], st->spec.label + " (simulated)");
    const market::PrintSnapshot snap = st->prints();
    const market::PrintView v = snap.view();
    ASSERT_EQ(v.size(), want.prints.size()) << name;
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v.t[i], want.prints[i].ts);
      ASSERT_EQ(v.p[i], want.prints[i].price);
      ASSERT_EQ(v.q[i], want.prints[i].qty);
      ASSERT_EQ(v.s[i], want.prints[i].side) << "sides of the walk are kept";
    }
    ASSERT_TRUE(st->daily());
    EXPECT_EQ(st->daily()->size(), seed_daily(want.prints).size());
    EXPECT_EQ(*sim->price(name), want.last_price);
    EXPECT_EQ(*sim->drift(name), 0.0);
    // The rebuild ran: today's profile holds today's prints.
    int64_t profile = 0;
    for (const auto& [tick, c] : st->session_profile()) profile += c.prints;
    int64_t today = 0;
    // Only prints from the current session start onward belong in the session profile; the seeded
    // day also reaches back into earlier trading.
    for (const auto& p : want.prints) today += p.ts >= st->session_start();
    EXPECT_EQ(profile, today) << name;
  }
  EXPECT_EQ(hub.feed["source"], "sim");
  EXPECT_EQ(hub.feed["connected"], true);
  EXPECT_EQ(hub.feed["since"], T0);
  EXPECT_EQ(hub.feed["message"], "SIMULATED data - NinjaTrader bridge not connected");
  // A bare root leads to the simulated contract while no other contract holds that root.
  EXPECT_EQ(hub.resolve("NQ"), hub.find("NQ SIM"));

  // A second start of a running simulator does nothing.
  EXPECT_FALSE(sim->start());
  EXPECT_EQ(sim_contracts(), 5u);
}

TEST_F(SimFixture, LiveTicksKeepThePaceOnTheTickGrid) {
  ASSERT_EQ(start_and_wait(), true);
  ASSERT_EQ(timer->delays.size(), 1u);
  EXPECT_EQ(timer->delays[0], milliseconds(0));  // the first tick at once
  std::map<std::string, size_t> before;
  for (const auto& r : SIM_ROOTS) before[r.root] = hub.find(sim_symbol(r.root))->tick_count();

  constexpr int TICKS = 1000;
  int64_t prints_seen = 0;
  for (int k = 0; k < TICKS; ++k) {
    // The clock moves before the timer fires because the tick stamps its prints, quote and depth
    // with it. The first tick lands at T0 + 100, after the last seeded print.
    wall = T0 + 100 * (k + 1);
    std::map<std::string, size_t> n0;
    for (const auto& r : SIM_ROOTS) n0[r.root] = hub.find(sim_symbol(r.root))->tick_count();
    ASSERT_TRUE(timer->fire());
    for (const auto& r : SIM_ROOTS) {
      hub::StatePtr st = hub.find(sim_symbol(r.root));
      const double step = st->tick_size();
      const market::PrintSnapshot snap = st->prints();
      const market::PrintView v = snap.view();
      const size_t n = v.size() - n0[r.root];
      prints_seen += static_cast<int64_t>(n);
      for (size_t i = 0; i < n; ++i) {
        const size_t at = n0[r.root] + i;
        // Print i of n is offset by i * 90 / n ms: three prints land at 0, 30 and 60. Offsets stay
        // below 90, so the prints of one tick end before the next tick, 100 ms later.
        ASSERT_EQ(v.t[at], wall + static_cast<int64_t>(i) * 90 / static_cast<int64_t>(std::max<size_t>(1, n)));
        ASSERT_TRUE(on_tick_grid(v.p[at], step)) << r.root << " " << v.p[at];
        ASSERT_GE(v.p[at], step);
        ASSERT_GE(v.q[at], 1);
        ASSERT_LE(v.q[at], 600);
      }
      const double last = *sim->price(st->symbol);
      // Many ticks bring no print for a slow root. 6E at 1.2 per second earns between 0.048 and
      // 0.216 of a print per tick, and the fraction waits in the carry.
      if (n > 0) {
        EXPECT_EQ(last, v.p[v.size() - 1]);
      }
      const hub::Quote& q = st->quote();
      EXPECT_EQ(q.ts, wall);
      // Bid and ask sit one tick either side of the last price, so the spread is two ticks.
      EXPECT_NEAR(q.bid, last - step, step * 1e-6);
      EXPECT_NEAR(q.ask, last + step, step * 1e-6);
      EXPECT_TRUE(q.bid_size >= 3 && q.bid_size <= 180 && q.ask_size >= 3 && q.ask_size <= 180);
      const json& d = st->depth();
      ASSERT_EQ(d["bids"].size(), 5u);
      ASSERT_EQ(d["asks"].size(), 5u);
      EXPECT_EQ(d["ts"], wall);
      for (size_t i = 0; i < 5; ++i) {
        // Each level lies one tick further out, starting at the quote itself: with a tick of 0.25
        // and a bid of 100.00 the fifth bid is 99.00.
        EXPECT_NEAR(d["bids"][i][0].get<double>(), q.bid - static_cast<double>(i) * step, step * 1e-6);
        EXPECT_NEAR(d["asks"][i][0].get<double>(), q.ask + static_cast<double>(i) * step, step * 1e-6);
        const int64_t sz = d["asks"][i][1].get<int64_t>();
        EXPECT_TRUE(sz >= 2 && sz <= 260);
      }
      // Whole prints must leave the carry at once; a value of 1 or more would mean that a print
      // was held back.
      const double carry = sim->carry(st->symbol);
      EXPECT_TRUE(carry >= 0.0 && carry < 1.0);
    }
  }
  // Every later wait is one loop period.
  ASSERT_EQ(timer->delays.size(), static_cast<size_t>(TICKS + 1));
  for (size_t i = 1; i < timer->delays.size(); ++i) ASSERT_EQ(timer->delays[i], LOOP_PERIOD);
  // Prints per root and tick: rate x 0.1 s x (0.4 + u x 1.4), 1.1 x rate x 0.1 on average.
  for (const auto& r : SIM_ROOTS) {
    // For NQ the mean is 3.0 x 0.1 x 1.1 x 1000 = 330 prints, with about 26 allowed either way;
    // for 6E it is 132, with about 10.
    const auto n = static_cast<double>(hub.find(sim_symbol(r.root))->tick_count() - before[r.root]);
    const double mean = r.rate * 0.1 * 1.1 * TICKS;
    EXPECT_NEAR(n, mean, 0.08 * mean) << r.root;
  }
  // The feed counters cover the live stream only: seeded prints are not in trades, and quotes
  // rises by one per root and tick, to 5000 here.
  EXPECT_EQ(hub.feed["trades"], prints_seen);
  EXPECT_EQ(hub.feed["quotes"], TICKS * 5);
}

TEST_F(SimFixture, StopEndsTheStreamAndRemovesTheContracts) {
  hub.ensure_symbol("BTC USDT");  // a crypto pair never keeps the simulator away
  ASSERT_EQ(start_and_wait(), true);
  ASSERT_TRUE(timer->fire());
  // Holding this handle keeps the state readable after stop has removed the contract from the hub,
  // so its print count can still be compared.
  auto nq = hub.find("NQ SIM");
  ASSERT_TRUE(nq);
  // The copy survives cancel, which clears only the timer's own function. Calling it later must
  // change nothing, because stop has raised the epoch that the wait was made for.
  auto stale = timer->pending;  // a wait that was already due when the stop came
  sim->stop();
  EXPECT_FALSE(sim->running());
  EXPECT_EQ(sim_contracts(), 0u);
  EXPECT_FALSE(timer->pending);
  EXPECT_EQ(hub.by_root.count("NQ"), 0u);
  ASSERT_TRUE(hub.find("BTC USDT"));
  const size_t n = nq->tick_count();
  stale();
  EXPECT_EQ(nq->tick_count(), n);
  EXPECT_EQ(sim_contracts(), 0u);
  // And it starts again with the same seeded history.
  ASSERT_EQ(start_and_wait(), true);
  EXPECT_EQ(hub.find("NQ SIM")->hist.tick_count, nq->hist.tick_count);
}

TEST_F(SimFixture, RealContractsAndPreemptionKeepItFromRunning) {
  // Any bridge's contract counts as real.
  for (const char* real : {"NQ MT5", "ES ATAS", "GC BMAP", "NQ 09-26"}) {
    // Each contract is dropped again before the next is tried, so every refusal comes from that
    // one name alone.
    hub.ensure_symbol(real);
    EXPECT_FALSE(sim->start()) << real;
    EXPECT_FALSE(sim->running());
    hub.drop_symbol(real);
  }
  EXPECT_EQ(sim_contracts(), 0u);

  bool nt8 = true;
  sim->set_preempted([&] { return nt8; });
  EXPECT_FALSE(sim->start());
  EXPECT_TRUE(hub.states().empty());

  // Preempted while seeding: the start stops itself and leaves nothing behind.
  nt8 = false;
  std::optional<bool> ended;
  ASSERT_TRUE(sim->start([&](bool streaming) { ended = streaming; }));
  // Set before the loop has run at all, so the results of the seeding meet the preemption when
  // they come back to the loop.
  nt8 = true;
  ASSERT_TRUE(run_until([&] { return ended.has_value(); }));
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(sim->running());
  EXPECT_TRUE(hub.states().empty());
  EXPECT_FALSE(timer->pending);
  EXPECT_EQ(hub.feed["source"], "none");
}

TEST_F(SimFixture, FailuresHoldTheNextStartOffForFifteenSeconds) {
  // A start that threw: the guard marks the failure (monotonic now).
  sim->mark_failed();
  EXPECT_EQ(sim->failed_at(), mono);
  // The bound is exact: 14999 ms after the failure a start is refused, at 15000 ms it goes ahead.
  // A start that succeeds also clears the failure time.
  mono += RESTART_DELAY_MS - 1;
  EXPECT_FALSE(sim->start());
  mono += 1;
  ASSERT_EQ(start_and_wait(), true);
  EXPECT_FALSE(sim->failed_at());

  // The loop fails: 10:00:00 on the monotonic clock blocks starts until 10:00:15.
  mono = 36'000'000;
  // Shared rather than a plain local, because the simulator keeps the clock function until the
  // fixture is destroyed, after the locals of this test are gone.
  auto broken = std::make_shared<bool>(true);
  SimEnv e = env();
  e.wall_ms = [this, broken]() -> int64_t {
    if (*broken) throw std::runtime_error("clock broke");
    return wall;
  };
  // The replacement is constructed before the old simulator is destroyed, and both use the same
  // hub and timer. Stopping first removes the old contracts and the old wait.
  sim->stop();
  sim = std::make_unique<SimFeed>(hub, settings, e);
  *broken = false;
  ASSERT_EQ(start_and_wait(), true);
  *broken = true;
  // The fault of the clock must end inside the tick: fire returning true shows that no exception
  // came out through the timer's function.
  ASSERT_TRUE(timer->fire());
  EXPECT_FALSE(sim->running());
  EXPECT_EQ(sim->failed_at(), 36'000'000);
  EXPECT_EQ(hub.feed["connected"], false);
  EXPECT_EQ(hub.feed["message"], "simulator error: clock broke");
  EXPECT_EQ(sim_contracts(), 0u);
  EXPECT_FALSE(timer->pending);
  *broken = false;
  mono = 36'014'999;
  EXPECT_FALSE(sim->start());
  mono = 36'015'000;
  ASSERT_EQ(start_and_wait(), true);
}

TEST_F(SimFixture, ASeedingThatCannotRunFailsTheStart) {
  SimEnv e = env();
  // Throws on the calling thread, while start is still running. The start nevertheless answers
  // true and reports the failure through done.
  e.exec.work = [](market::Task) { throw std::runtime_error("worker pool is closed"); };
  sim = std::make_unique<SimFeed>(hub, settings, e);
  std::optional<bool> ended;
  int calls = 0;
  ASSERT_TRUE(sim->start([&](bool streaming) { ended = streaming, ++calls; }));
  // Checked without running the loop, so done has already been called by the time start returns;
  // the call count guards against a second report.
  ASSERT_EQ(ended, false);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sim->running());
  EXPECT_EQ(sim->failed_at(), mono);
  EXPECT_EQ(sim_contracts(), 0u);
  EXPECT_EQ(hub.feed["source"], "none");
  EXPECT_EQ(hub.feed["connected"], false);
  EXPECT_EQ(hub.feed["message"], SIM_START_FAILED);
  EXPECT_FALSE(sim->start());  // within the restart delay
  // Without a timer the start cannot even begin: it throws and leaves nothing.
  mono += RESTART_DELAY_MS;
  sim = std::make_unique<SimFeed>(hub, settings, SimEnv{});
  EXPECT_THROW(sim->start(), std::logic_error);
  EXPECT_FALSE(sim->running());
  EXPECT_EQ(sim_contracts(), 0u);
}

// The steady timer of the loop: ticks come one period apart, and none after stop.
TEST_F(SimFixture, SteadyTimerStreamsOnTheLoop) {
  SimEnv e = env();
  e.timer = make_steady_tick_timer(io.get_executor());
  // An empty clock means the system clock, so the history here ends at the present time and not at
  // T0.
  e.wall_ms = {};
  std::vector<std::chrono::steady_clock::time_point> ticks;
  sim->stop();
  sim = std::make_unique<SimFeed>(hub, settings, e);
  ASSERT_EQ(start_and_wait(), true);
  // Each tick raises this counter, so a change in it serves as the sign that a tick has run.
  auto quotes = [&] { return hub.feed["quotes"].get<int64_t>(); };
  int64_t seen = quotes();
  ASSERT_TRUE(run_until([&] {
    if (quotes() != seen) {
      seen = quotes();
      ticks.push_back(std::chrono::steady_clock::now());
    }
    // Four ticks give three gaps. The times are taken when run_until next looks, up to a slice of
    // about 5 ms late, which is why the check below accepts 80 ms for a period of 100.
    return ticks.size() >= 4;
  }));
  for (size_t i = 1; i < ticks.size(); ++i)
    EXPECT_GE(ticks[i] - ticks[i - 1], milliseconds(80));  // a steady timer never fires early
  sim->stop();
  const int64_t after = quotes();
  // Three loop periods, long enough for a wait that survived the stop to show up in the counter.
  io.run_for(milliseconds(300));
  EXPECT_EQ(quotes(), after);
  EXPECT_EQ(sim_contracts(), 0u);
}

}  // namespace
}  // namespace qzv::feed
