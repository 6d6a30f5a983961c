/*
 * Tests the forecast committee from votes to storage: what the experts vote on a candle series,
 * how grading moves their weights, what state a root keeps, and how writes reach the store.
 * Helpers turn short rows into bars, books and vote sets, and FakeStore keeps written data in
 * memory under a mutex. Rig joins a Committee to that store through a strand on a two-thread pool,
 * while failure messages return through an io_context that the test has to poll. Store writes can
 * land after the call that caused them, so tests wait on the write counter before reading stored
 * data.
 */
#include "forecast/forecaster.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace fc = qzv::forecaster;
namespace asio = boost::asio;
using qzv::json;
using qzv::series::Bar;

namespace {

// Fields stand in the order the brace lists use. vwap comes last with a default of 0, so a row may
// leave it out, as the four middle rows of SIX do.
struct C {
  double o, h, l, c;
  int64_t delta, bt, st, cum;
  double vwap = 0;
};

// Bars start one minute apart from t0 and end 59 seconds after their start. The signed delta
// becomes one-sided volume: -4 gives buy 0 and sell 4, so buy minus sell returns the delta.
std::vector<Bar> candles(const std::vector<C>& cs, int64_t t0 = 1772553600000) {
  std::vector<Bar> out;
  for (size_t i = 0; i < cs.size(); ++i) {
    Bar b(t0 + 60000 * static_cast<int64_t>(i), cs[i].o);
    b.high = cs[i].h;
    b.low = cs[i].l;
    b.close = cs[i].c;
    b.end_ts = b.ts + 59000;
    b.buy = cs[i].delta > 0 ? cs[i].delta : 0;
    b.sell = cs[i].delta < 0 ? -cs[i].delta : 0;
    b.buy_trades = cs[i].bt;
    b.sell_trades = cs[i].st;
    b.cum_delta = cs[i].cum;
    b.vwap = cs[i].vwap;
    b.closed = true;
    out.push_back(b);
  }
  return out;
}

const std::vector<C> SIX = {{100.0, 101.0, 99.5, 100.5, 5, 10, 8, 20, 100.4},    {100.5, 101.5, 100.25, 101.25, 10, 12, 9, 30},
                            {101.25, 101.5, 100.5, 101.0, -4, 8, 11, 26},       {101.0, 102.0, 100.75, 101.75, 12, 14, 9, 38},
                            {101.75, 102.25, 101.5, 102.0, 6, 10, 9, 44},       {102.0, 102.5, 100.0, 102.25, 30, 40, 25, 120, 101.0}};

// One level per side at price 1.0, so the two sizes alone decide the imbalance. The flag passes
// through unchanged, which lets a test send true, false or no value.
fc::Book book(std::optional<bool> has, double bids, double asks) {
  return {has, json{{"bids", json::array({json::array({1.0, bids})})}, {"asks", json::array({json::array({1.0, asks})})}}};
}

// Experts that are not listed stay at 0, which is an abstention. A key that matches no expert is
// dropped silently, so a typing error here shows up only as a wrong result later.
fc::Votes named(std::initializer_list<std::pair<const char*, int>> v) {
  fc::Votes out{};
  for (const auto& [k, x] : v)
    for (size_t i = 0; i < fc::N_EXPERTS; ++i)
      if (fc::EXPERT_KEYS[i] == k) out[i] = x;
  return out;
}

// 99 lies outside the votes -1, 0 and 1, so an unknown key fails the comparison instead of passing
// for an abstention.
int vote_of(const fc::Votes& v, const char* k) {
  for (size_t i = 0; i < fc::N_EXPERTS; ++i)
    if (fc::EXPERT_KEYS[i] == k) return v[i];
  return 99;
}

// The station store as the committee sees it, on loopback memory.
struct FakeStore {
  // Guards the containers and the held flag, which pool threads change while the test thread
  // reads.
  std::mutex mu;
  std::map<std::string, json> kv;
  std::vector<qzv::store::ForecastRecord> rows;
  std::vector<std::string> saved_order;
  // Atomic because the wait conditions read it without taking mu.
  std::atomic<int> writes{0};
  bool fail = false;
  std::shared_future<void> hold_first;  // the first save waits for it
  bool held = false;

  // The load, save and append callbacks capture this, so the store has to stay in place and
  // outlive whatever holds them.
  fc::StoreOps ops() {
    return {[this](const std::string& k) {
              std::lock_guard lk(mu);
              auto it = kv.find(k);
              return it == kv.end() ? json() : it->second;
            },
            [this](const std::string& k, const json& v) {
              bool wait = false;
              {
                std::lock_guard lk(mu);
                // The first save claims the wait under the lock, but the waiting happens after the
                // lock is released. Holding mu while blocked would stop the test thread and other
                // callbacks from reaching the store.
                wait = hold_first.valid() && !held;
                held = true;
              }
              if (wait) hold_first.wait();
              std::lock_guard lk(mu);
              if (fail) {
                // A failed write counts as well, so a test can wait for the attempt itself.
                ++writes;
                throw std::runtime_error("disk I/O error");
              }
              kv[k] = v;
              saved_order.push_back(v.dump());
              // Raised after the data is in place, so a test that sees the new count and then
              // takes mu finds the entry.
              ++writes;
            },
            [this](const qzv::store::ForecastRecord& r) {
              std::lock_guard lk(mu);
              if (fail) {
                ++writes;
                throw std::runtime_error("disk I/O error");
              }
              rows.push_back(r);
              ++writes;
            }};
  }
};

// Polls for about ten seconds at most (2000 rounds of 5 ms), then gives the condition one last
// chance, so a write that never comes fails the test instead of hanging it.
template <class F>
bool wait_for(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Member order matters: the committee is declared last, so it is built after the store, pool, loop
// and message it refers to and destroyed before them.
struct Rig {
  FakeStore store;
  asio::thread_pool pool{2};
  asio::io_context loop;
  std::string message;
  fc::Committee committee{store.ops(), asio::make_strand(pool), loop.get_executor(),
                          [this](const std::string& m) { message = m; }};
  // Runs before any member is destroyed, so queued writes finish while the store they point to
  // still exists.
  ~Rig() { pool.join(); }
};

}  // namespace

TEST(Committee, VotesAtCandleFive) {
  auto cs = candles(SIX);
  auto v = fc::votes(book(true, 30, 50), cs, 5);
  // The last row of SIX drives these. Its close of 102.25 is above the vwap of 101.0, so
  // vwapmagnet votes down; its lower wick is 2.0 against a body of 0.25, so wickreject votes up;
  // bids of 30 against asks of 50 turn bookimb down.
  const std::pair<const char*, int> want[] = {{"momentum1", 1},  {"meanrev", -1},  {"momentum3", 1},
                                              {"deltafollow", 1}, {"tapepress", 1}, {"cvdslope", 1},
                                              {"bookimb", -1},    {"vwapmagnet", -1}, {"wickreject", 1}};
  for (const auto& [k, x] : want) EXPECT_EQ(vote_of(v, k), x) << k;

  // Index 2 has two candles before it, too little history for these two experts, and they abstain.
  auto at2 = fc::votes(book(true, 30, 50), cs, 2);
  EXPECT_EQ(vote_of(at2, "momentum3"), 0);
  EXPECT_EQ(vote_of(at2, "cvdslope"), 0);
  auto ohlc = cs;
  // Without order flow data the three experts that depend on it abstain, although the delta and
  // trade fields are still filled.
  ohlc[5].ohlc_only = true;
  auto vo = fc::votes(book(true, 30, 50), ohlc, 5);
  for (const char* k : {"deltafollow", "tapepress", "cvdslope"}) EXPECT_EQ(vote_of(vo, k), 0) << k;
  auto novwap = cs;
  // A vwap of 0 counts as no vwap, not as a price far below the close.
  novwap[5].vwap = 0;
  EXPECT_EQ(vote_of(fc::votes(book(true, 30, 50), novwap, 5), "vwapmagnet"), 0);
  EXPECT_EQ(vote_of(fc::votes(book(std::nullopt, 30, 50), cs, 5), "bookimb"), 0);
  EXPECT_EQ(vote_of(fc::votes(book(false, 30, 50), cs, 5), "bookimb"), 0);
  // A size that is text must lead to an abstention, not to an exception out of votes.
  fc::Book bad{true, json{{"bids", json::array({json::array({1.0, "x"})})}, {"asks", json::array()}}};
  EXPECT_EQ(vote_of(fc::votes(bad, cs, 5), "bookimb"), 0);
  auto flat = candles({{100, 100, 100, 100, 0, 0, 0, 0}});
  EXPECT_EQ(vote_of(fc::votes(fc::Book{}, flat, 0), "wickreject"), 0);
  auto upper = candles({{100, 100.75, 100, 100.25, 0, 0, 0, 0}});  // body 0.25, upper wick 0.5, no lower wick
  EXPECT_EQ(vote_of(fc::votes(fc::Book{}, upper, 0), "wickreject"), -1);
}

// Five gradings run on one learner, so the numbers of a step build on the weights left by the step
// before.
TEST(Committee, HedgeFiveGradingsAndJournal) {
  Rig rig;
  fc::Learner l;
  // The sign of body sets the direction of the candle, and the half-point wicks keep high and low
  // outside the body.
  auto target = [](double body) {
    Bar b(1772553600000, 100.0);
    b.close = 100.0 + body;
    b.high = std::max(b.open, b.close) + 0.5;
    b.low = std::min(b.open, b.close) - 0.5;
    b.end_ts = b.ts + 59000;
    return b;
  };
  auto grade = [&](fc::Votes v, double body) {
    fc::OpenForecast f;
    f.target = 1772553600000;
    f.dir = "up";
    f.range = 4.0;
    f.votes = v;
    rig.committee.grade("NQ 03-26", l, f, target(body));
  };
  auto expect = [&](std::initializer_list<std::pair<const char*, double>> w, const char* step) {
    double sum = 0;
    for (double x : l.weights) sum += x;
    // Updates move weight between voters without creating any, so the nine weights still add up to
    // 9.
    EXPECT_NEAR(sum, 9.0, 1e-12) << step;
    for (const auto& [k, x] : w) EXPECT_NEAR(l.weight(k), x, 1e-12) << step << " " << k;
  };
  // Three voters are right and two wrong. Afterwards 3 x 1.059004 + 2 x 0.911493 is 5, the weight
  // these five started with, which is why the abstainers stay at 1.0.
  grade(named({{"momentum1", 1}, {"meanrev", -1}, {"deltafollow", 1}, {"tapepress", 1}, {"vwapmagnet", -1}}), 2.0);
  expect({{"momentum1", 1.059004343174}, {"deltafollow", 1.059004343174}, {"tapepress", 1.059004343174},
          {"meanrev", 0.911493485239}, {"vwapmagnet", 0.911493485239}, {"momentum3", 1.0}, {"bookimb", 1.0}},
         "1");
  grade(named({{"momentum1", -1}, {"meanrev", 1}, {"momentum3", -1}, {"cvdslope", 1}, {"wickreject", 1}}), -1.5);
  expect({{"momentum1", 1.153085746259}, {"momentum3", 1.088839487478}, {"meanrev", 0.854226930837},
          {"cvdslope", 0.937172831919}, {"wickreject", 0.937172831919}},
         "2");
  const auto w2 = l.weights;
  grade(named({{"momentum1", 1}, {"meanrev", -1}, {"bookimb", 1}}), 0.1);  // flat: 0.1 < 0.6
  EXPECT_EQ(l.weights, w2);
  // With no votes cast the weights have nothing to move, yet the grading still counts in graded.
  grade(fc::Votes{}, 3.0);
  EXPECT_EQ(l.weights, w2);
  EXPECT_EQ(l.graded, 4);
  grade(named({{"momentum1", 1}, {"momentum3", 1}, {"meanrev", -1}, {"deltafollow", 1}, {"cvdslope", 1},
               {"bookimb", 1}, {"vwapmagnet", 1}, {"wickreject", 1}, {"tapepress", 1}}),
        -2.0);
  expect({{"momentum1", 1.135641887068}, {"momentum3", 1.072367544466}, {"meanrev", 0.977456030562},
          {"deltafollow", 1.042983745656}, {"tapepress", 1.042983745656}, {"cvdslope", 0.922995299181},
          {"wickreject", 0.922995299181}, {"bookimb", 0.984872019061}, {"vwapmagnet", 0.897704429168}},
         "5");
  // Pairs are hits and votes cast. momentum1 voted in steps 1, 2, 3 and 5 and was right in the
  // first two, hence 2 of 4: the flat step 3 leaves weights alone but counts as a miss for those
  // who voted.
  const std::pair<const char*, std::array<int64_t, 2>> stats[] = {
      {"momentum1", {2, 4}}, {"momentum3", {1, 2}}, {"meanrev", {1, 4}},    {"deltafollow", {1, 2}}, {"tapepress", {1, 2}},
      {"cvdslope", {0, 2}},  {"bookimb", {0, 2}},   {"vwapmagnet", {0, 2}}, {"wickreject", {0, 2}}};
  for (const auto& [k, s] : stats)
    for (size_t i = 0; i < fc::N_EXPERTS; ++i)
      if (fc::EXPERT_KEYS[i] == k) EXPECT_EQ(l.stats[i], s) << k;
  EXPECT_EQ(l.graded, 5);

  // Five gradings give five journal rows and no state save, so the counter must stop at exactly 5.
  ASSERT_TRUE(wait_for([&] { return rig.store.writes == 5; }));
  std::lock_guard lk(rig.store.mu);
  const auto& row = rig.store.rows.back();
  EXPECT_EQ(row.tf, "1m");
  EXPECT_EQ(row.symbol, "NQ 03-26");
  EXPECT_EQ(row.root, "NQ");
  EXPECT_EQ(row.outcome, "down");
  EXPECT_FALSE(row.hit);
  EXPECT_EQ(row.exp_range, 4.0);
  EXPECT_EQ(row.a_open, 100.0);
  EXPECT_EQ(row.a_close, 98.0);
  EXPECT_EQ(row.ts, 1772553600000 + 59000);
  // Journal weights are rounded to six decimals: 1.135641887 is stored as 1.135642.
  EXPECT_EQ(qzv::json_out::compact(row.weights).substr(0, 40), R"({"momentum1":1.135642,"momentum3":1.0723)");
  EXPECT_EQ(row.weights["meanrev"], 0.977456);
  EXPECT_EQ(row.votes["meanrev"], -1);
  EXPECT_EQ(rig.store.rows[2].outcome, "flat");
  EXPECT_TRUE(rig.store.rows[2].hit == false);
}

// The wrong voter already sits at 0.05. A further cut would take it lower and lift the other two
// above 1.0; with the floor, all three end where they began.
TEST(Committee, FloorHoldsALowVoter) {
  Rig rig;
  fc::Learner l;
  l.weights[0] = 1.0;   // momentum1
  l.weights[2] = 0.05;  // meanrev
  l.weights[3] = 1.0;   // deltafollow
  fc::OpenForecast f;
  f.dir = "up";
  f.range = 1.0;
  f.votes = named({{"momentum1", 1}, {"meanrev", -1}, {"deltafollow", 1}});
  Bar up(1772553600000, 100.0);
  up.close = 101.0;
  up.high = 101.0;
  up.low = 100.0;
  rig.committee.grade("NQ 03-26", l, f, up);
  EXPECT_NEAR(l.weight("momentum1"), 1.0, 1e-12);
  EXPECT_NEAR(l.weight("meanrev"), 0.05, 1e-12);
  EXPECT_NEAR(l.weight("deltafollow"), 1.0, 1e-12);
}

TEST(Committee, StepsEdgesAndState) {
  Rig rig;
  auto cs = candles(SIX);
  // Nine abstainers: score 0, a flat forecast; grading it counts only in `graded`.
  auto still = candles({{100, 100, 100, 100, 0, 0, 0, 0}, {100, 100, 100, 100, 0, 0, 0, 0}});
  // The first tick has nothing to grade and just opens a forecast for the next minute; the tick
  // with a third candle grades it.
  rig.committee.tick_symbol("ES 03-26", still, {}, 1);
  auto& es = rig.committee.learner("ES");
  ASSERT_TRUE(es.open.count("ES 03-26"));
  EXPECT_EQ(es.open["ES 03-26"].dir, "flat");
  EXPECT_EQ(es.open["ES 03-26"].score, 0.0);
  auto three = candles({{100, 100, 100, 100, 0, 0, 0, 0}, {100, 100, 100, 100, 0, 0, 0, 0}, {100, 100, 100, 100, 0, 0, 0, 0}});
  rig.committee.tick_symbol("ES 03-26", three, {}, 2);
  EXPECT_EQ(es.graded, 1);
  EXPECT_EQ(es.weights, fc::Learner().weights);
  EXPECT_EQ(es.stats, fc::Learner().stats);
  EXPECT_EQ(es.recent.back().outcome, "flat");  // body 0 with an expected range of 0
  EXPECT_TRUE(es.recent.back().hit);

  // Score exactly 0.2 forecasts up, -0.2 down.
  fc::Learner w;
  // The weights now add up to 10, and abstainers count in that total: (2 - 1 + 1) / 10 is 0.2,
  // exactly on the threshold.
  w.weights[0] = 2.0;
  auto one = candles({{100, 101, 100, 101, 1, 1, 0, 0}});
  one[0].high = 101.0;
  one[0].low = 100.0;
  fc::Book none;
  // momentum1 +1 at weight 2.0, meanrev -1, deltafollow +1; the others abstain.
  auto exact = one;
  // A tapepress vote would move the score to 0.3, so the trade counts are cleared.
  exact[0].buy_trades = 0;
  rig.committee.predict("YM 03-26", w, none, exact, 0);
  EXPECT_EQ(w.open["YM 03-26"].score, 0.2);
  EXPECT_EQ(w.open["YM 03-26"].dir, "up");
  auto mirror = candles({{101, 101, 100, 100, -1, 0, 0, 0}});
  rig.committee.predict("YM 03-26", w, none, mirror, 0);
  EXPECT_EQ(w.open["YM 03-26"].score, -0.2);
  EXPECT_EQ(w.open["YM 03-26"].dir, "down");

  // Friday's last candle, then Monday's first after the weekend gap: dropped.
  const int64_t friday = 1772834340000;  // 2026-03-06 15:59 CST
  auto fri = candles({{100, 101, 99, 100.5, 1, 1, 0, 0}}, friday);
  rig.committee.tick_symbol("CL 04-26", fri, {}, 3);
  auto& cl = rig.committee.learner("CL");
  ASSERT_TRUE(cl.open.count("CL 04-26"));
  auto mon = fri;
  // This candle starts 50 hours after the last one, so the minute that was forecast has no candle
  // to be graded against.
  auto after = candles({{100.5, 102, 100, 101.5, 1, 1, 0, 0}}, friday + 2 * 86400000 + 2 * 3600000);
  mon.push_back(after[0]);
  rig.committee.tick_symbol("CL 04-26", mon, {}, 4);
  EXPECT_EQ(cl.graded, 0);
  EXPECT_TRUE(cl.recent.empty());
  EXPECT_EQ(cl.open["CL 04-26"].target, after[0].ts + 60000);

  // Two contracts of one root share the learner but keep their own open forecast.
  rig.committee.tick_symbol("NQ 03-26", cs, book(true, 30, 50), 5);
  rig.committee.tick_symbol("NQ 06-26", candles(SIX, cs[0].ts + 3600000), book(true, 30, 50), 6);
  auto& nq = rig.committee.learner("NQ");
  EXPECT_EQ(nq.open.size(), 2u);
  EXPECT_EQ(&nq, &rig.committee.learner("NQ"));
  // An open forecast of the root more than a day older than the newest close lapses.
  fc::OpenForecast old_one;
  // One minute past the limit even when measured from the first candle, so it lapses whichever
  // candle of the series is newest.
  old_one.target = cs[0].ts - fc::STALE_MS - 60000;
  old_one.dir = "up";
  nq.open["NQ 12-25"] = old_one;
  auto seven = candles(SIX);
  seven.push_back(candles({{102.25, 103, 102, 102.5, 1, 1, 0, 121}}, cs[5].ts + 60000)[0]);
  rig.committee.tick_symbol("NQ 03-26", seven, book(true, 30, 50), 7);
  EXPECT_FALSE(nq.open.count("NQ 12-25"));
  EXPECT_EQ(nq.graded, 1);  // the forecast made at c5 was due and graded with c6
  EXPECT_FALSE(nq.hit_rate());
  // The one real grading plus these eight makes nine, one short of the ten a hit rate needs.
  for (int i = 0; i < 8; ++i) nq.hits.push_back(true);
  EXPECT_FALSE(nq.hit_rate());  // nine graded
  nq.hits.push_back(false);
  ASSERT_TRUE(nq.hit_rate());
  EXPECT_EQ(nq.hits.size(), 10u);
}

TEST(Committee, StoredStateFieldByField) {
  Rig rig;
  // Damaged in several places, to show that a bad stat, recent entry or open forecast is dropped
  // alone while its valid neighbours load.
  json stored = {{"weights", {{"momentum1", 2.0}, {"momentum3", 1.5}, {"meanrev", 0}, {"deltafollow", 1.0}, {"cvdslope", 1.0},
                              {"bookimb", 1.0}, {"vwapmagnet", 1.0}, {"wickreject", 1.0}, {"tapepress", 1.0}}},
                 {"stats", {{"momentum1", {true, 2}}, {"momentum3", {1, 2}}, {"meanrev", {3, 2}}}},
                 {"graded", 7},
                 {"recent", json::array({json{{"target", 60000}, {"dir", "up"}, {"outcome", "down"}, {"hit", 1}},
                                         json{{"target", 120000}, {"dir", "up"}, {"outcome", "up"}, {"hit", true}},
                                         json{{"target", "x"}, {"dir", "up"}, {"outcome", "up"}, {"hit", true}}})},
                 {"hits", {1, 0, 1}},
                 {"ewmaRange", 2.5},
                 {"open", {{"NQ 03-26", {{"target", 180000}, {"dir", "up"}, {"conf", 0.5}, {"score", 0.5}, {"range", 2.5},
                                          {"votes", fc::votes_json(named({{"momentum1", 1}}))}}},
                           {"NQ 06-26", {{"target", 180000}, {"dir", "up"}, {"conf", true}, {"score", 0.5}, {"range", 2.5},
                                         {"votes", fc::votes_json(named({}))}}}}},
                 {"at", 5}};
  // Has to be in place before the learner is first asked for, since that is when the stored state
  // is read.
  rig.store.kv["qzv.fcast.NQ"] = stored;
  auto& l = rig.committee.learner("NQ");
  EXPECT_EQ(l.weights, fc::Learner().weights);  // one weight of 0 discards the table
  EXPECT_EQ(l.stats[0], (std::array<int64_t, 2>{0, 0}));  // [true, 2]
  EXPECT_EQ(l.stats[1], (std::array<int64_t, 2>{1, 2}));
  EXPECT_EQ(l.stats[2], (std::array<int64_t, 2>{0, 0}));  // hits above n
  EXPECT_EQ(l.graded, 7);
  ASSERT_EQ(l.recent.size(), 2u);
  EXPECT_FALSE(l.recent[0].hit);  // only exactly true
  EXPECT_TRUE(l.recent[1].hit);
  EXPECT_EQ(l.hits, (std::deque<bool>{true, false, true}));
  EXPECT_EQ(l.ewma_range, 2.5);
  EXPECT_EQ(l.open.size(), 1u);
  EXPECT_EQ(fc::Learner::from_json(json("text")).graded, 0);

  // The saved state reads back whole in a fresh committee.
  rig.committee.tick_symbol("NQ 03-26", candles(SIX), book(true, 30, 50), 1772600000000);
  ASSERT_TRUE(wait_for([&] { return rig.store.writes >= 1; }));
  json saved;
  {
    std::lock_guard lk(rig.store.mu);
    saved = rig.store.kv["qzv.fcast.NQ"];
  }
  for (const char* k : {"weights", "stats", "graded", "recent", "hits", "ewmaRange", "open", "at"})
    EXPECT_TRUE(saved.contains(k)) << k;
  EXPECT_EQ(saved["at"], 1772600000000);
  Rig again;
  // Loading and writing again with the same time must give equal JSON, which catches a field that
  // is saved but not read back.
  again.store.kv["qzv.fcast.NQ"] = saved;
  auto& back = again.committee.learner("NQ");
  EXPECT_EQ(back.to_json(1772600000000), saved);
}

TEST(Committee, WritesLandInOrderAndFailuresReachTheMessage) {
  Rig rig;
  std::promise<void> release;
  // Blocks the first save inside the store. If saves could overtake each other, the second would
  // land first and the older state, graded 1, would be the one left.
  rig.store.hold_first = release.get_future().share();
  fc::Learner a, b;
  a.graded = 1;
  b.graded = 2;
  rig.committee.save("NQ", a, 1);
  rig.committee.save("NQ", b, 2);  // queued behind the held first save
  std::this_thread::yield();
  release.set_value();
  ASSERT_TRUE(wait_for([&] { return rig.store.writes == 2; }));
  {
    std::lock_guard lk(rig.store.mu);
    EXPECT_EQ(rig.store.kv["qzv.fcast.NQ"]["graded"], 2);
    ASSERT_EQ(rig.store.saved_order.size(), 2u);
  }

  // A failing store: the step's learning stays, the failure reaches the message.
  rig.store.fail = true;
  rig.committee.tick_symbol("NQ 03-26", candles(SIX), book(true, 30, 50), 3);
  ASSERT_TRUE(wait_for([&] {
    // The failure callback runs inside poll on this thread, so message needs no lock. A context
    // that runs out of work stays stopped, and without restart later polls would do nothing.
    rig.loop.poll();
    rig.loop.restart();
    return !rig.message.empty();
  }));
  EXPECT_EQ(rig.message, "forecast save NQ: disk I/O error");
  EXPECT_EQ(rig.committee.learner("NQ").open.at("NQ 03-26").target, candles(SIX)[5].ts + 60000);
}
