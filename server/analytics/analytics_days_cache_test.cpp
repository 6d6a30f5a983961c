/*
 * Drives the days service through its public calls with a scripted candle feed and hand-moved
 * clocks, so expiry and back-off are tested without sleeping. FakeSource stands behind the Fetch
 * seam and records what was asked; Service owns the loop, the workers, the source and the service,
 * and its get runs the loop until the answer is there. A typical test changes the source or the
 * clock, calls get, then checks the answer and the drained request list. The last test leaves
 * Fetch empty and goes through the real candle client to a local websocket.
 */
#include "analytics/analytics_days_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testing/day_candles.hpp"
#include "testing/fake_charting.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/test_ca.hpp"

namespace qzv::analytics_days {
namespace {

namespace asio = boost::asio;

constexpr int64_t NOW_S = 1772640000;  // 2026-03-04 10:00 CT: NQ-8's running day
constexpr int64_t NOW = NOW_S * 1000;

// The candle feed behind the client's seam: serves the NQ-8 series (the newest
// `count` candles), records each request, fails either way on demand, can play
// a contract roll and can hold a request until released.
struct FakeSource {
  // Guards asked and hold, which a fetch thread and the test thread both touch while a request is
  // held.
  std::mutex mu;
  // Signals both ways: serve announces that a request arrived, the test that hold was cleared.
  std::condition_variable cv;
  testing::DayCandles c = testing::day_candles();
  std::vector<std::pair<std::string, int64_t>> asked;
  std::string fail;  // "", "unreachable" or a refusal text
  double roll15 = 0;  // added to every 15-minute open
  bool hold = false;

  // The request is recorded before the wait, so a test can see it while it is still held; fail is
  // read after the wait.
  tvdata::Candles serve(const std::string& interval, int64_t count) {
    std::unique_lock lock(mu);
    asked.emplace_back(interval, count);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (fail == "unreachable") throw tvdata::TradingViewUnreachable("no route");
    if (!fail.empty()) throw tvdata::TradingViewError(fail);
    const tvdata::Candles& all = interval == "5m" ? c.m5 : interval == "15m" ? c.m15 : c.daily;
    tvdata::Candles out;
    // With 1000 candles and a count of 600 the copy starts at index 400. The comparison comes
    // first because the subtraction is unsigned and would wrap for a short series.
    const size_t n = all.ts.size(), from = n > static_cast<size_t>(count) ? n - count : 0;
    for (size_t i = from; i < n; ++i) {
      out.ts.push_back(all.ts[i]);
      out.open.push_back(all.open[i] + (interval == "15m" ? roll15 : 0.0));
      out.high.push_back(all.high[i]);
      out.low.push_back(all.low[i]);
      out.close.push_back(all.close[i]);
      out.volume.push_back(all.volume[i]);
    }
    return out;
  }
  // Captures this, so the source must outlive the service. Symbol and exchange are dropped: ES
  // gets the same candles as NQ.
  AnalyticsDays::Fetch fn() {
    return [this](const std::string&, const std::string&, const std::string& interval, int64_t count, double,
                  bool) { return serve(interval, count); };
  }
  // Empties the list as it hands it over, so an assertion covers just the requests since the last
  // call.
  std::vector<std::pair<std::string, int64_t>> take() {
    std::lock_guard lock(mu);
    return std::exchange(asked, {});
  }
};

// The clocks are plain fields read through lambdas, so adding to mono or wall moves the service's
// time at once.
struct Service {
  asio::io_context io;
  asio::thread_pool workers{2};
  FakeSource source;
  double mono = 1000.0;
  int64_t wall = NOW;
  std::unique_ptr<AnalyticsDays> svc;
  explicit Service(bool fake = true) {
    AnalyticsDays::Deps d;
    d.workers = &workers;
    if (fake) d.fetch = source.fn();
    d.mono = [this] { return mono; };
    d.wall_ms = [this] { return wall; };
    svc = std::make_unique<AnalyticsDays>(std::move(d));
  }
  // The service goes first: its destructor joins the fetch threads, which call into source, and
  // its builds need workers.
  ~Service() {
    svc.reset();
    workers.join();
  }
  // Runs the loop on the calling thread until no work is left. After an exception out stays empty,
  // the expectation fails, and the caller gets status 0 with a null body.
  AnalyticsDays::Answer get(const std::string& root, int days = 30, double va = 70.0, const std::string& tf = "1d") {
    std::optional<AnalyticsDays::Answer> out;
    asio::co_spawn(io, svc->get(root, days, 0, va, tf), [&](std::exception_ptr e, AnalyticsDays::Answer a) {
      if (!e) out = std::move(a);
    });
    // A context whose run has returned stays stopped; without restart a second get would come back
    // with no answer.
    io.restart();
    io.run();
    EXPECT_TRUE(out);
    return out.value_or(AnalyticsDays::Answer{0, nullptr});
  }
};

using Asked = std::vector<std::pair<std::string, int64_t>>;
// 33 days of 288 five-minute bars are 9504, and 48 days of 96 fifteen-minute bars are 4608. The
// lists are compared in order, so the sequence of the requests is checked too.
const Asked FULL_30 = {{"5m", 9504}, {"15m", 4608}, {"1d", 60}};
const Asked TAIL = {{"5m", 600}, {"15m", 200}, {"1d", 5}};

json body(const AnalyticsDays::Answer& a) { return json_out::parse(*a.body); }

TEST(DaysCache, FullFetchTailRefreshAndKeptAnswers) {
  Service s;
  const auto first = s.get("NQ");
  ASSERT_EQ(first.status, 200) << *first.body;
  EXPECT_EQ(s.source.take(), FULL_30);
  EXPECT_EQ(body(first)["live"], true);
  EXPECT_EQ(body(first)["fetchedAt"], NOW);
  // The splice window starts two hours (7200000 ms) before the last day's s0. The lower-case root
  // must find the same entry.
  EXPECT_EQ(s.svc->splice_from_ms("nq"), body(first)["days"].back()["s0"].get<int64_t>() - 7200000);

  // 30 seconds is inside LIVE_TTL_S, so there is neither a fetch nor a new build.
  s.mono += 30;
  const auto again = s.get("NQ");
  EXPECT_EQ(again.body, first.body);  // the kept bytes themselves
  EXPECT_TRUE(s.source.take().empty());

  // Now 61 seconds after the fetch, past the 60 of LIVE_TTL_S, so the tail is due. The wall clock
  // moves too, to make the new fetch visible in fetchedAt.
  s.mono += 31;
  s.wall += 61000;
  const auto tail = s.get("NQ");
  EXPECT_EQ(s.source.take(), TAIL);
  EXPECT_NE(tail.body, first.body);
  EXPECT_EQ(body(tail)["fetchedAt"], NOW + 61000);

  // More days than fetched: a full fetch again, capped at the feed's limit.
  const auto deep = s.get("NQ", 45);
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(s.source.take(), (Asked{{"5m", 10000}, {"15m", 4608}, {"1d", 60}}));

  // A matched 15-minute candle whose open moved one tick: the roll, a full fetch.
  s.source.roll15 = 0.25;
  s.mono += 61;
  EXPECT_EQ(s.get("NQ", 45).status, 200);
  // The roll shows in the 15-minute tail, so the full fetch starts before a daily tail is asked
  // for.
  EXPECT_EQ(s.source.take(), (Asked{{"5m", 600}, {"15m", 200}, {"5m", 10000}, {"15m", 4608}, {"1d", 60}}));
}

TEST(DaysCache, MergeTailRules) {
  CandleSeries old;
  for (int i = 0; i < 6; ++i) old.push(1000 + i * 300, 10 + i, 11 + i, 9 + i, 10.5 + i, 1);
  CandleSeries tail;
  // The tail overlaps the old series at 1900, 2200 and 2500 and adds 2800 and 3100. At 2500, the
  // last old candle, its open is 18 against 15.
  for (int i = 3; i < 8; ++i) tail.push(1000 + i * 300, 10 + i + (i == 5 ? 3 : 0), 12, 8, 11, 2);
  // The last two old candles may be unfinished: their open may move.
  auto merged = AnalyticsDays::merge_tail(&old, tail, 0.25);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ts, (std::vector<int64_t>{1000, 1300, 1600, 1900, 2200, 2500, 2800, 3100}));
  // Index 2 lies before the tail and keeps the old volume; index 3 is the first shared candle and
  // takes the tail's.
  EXPECT_EQ(merged->volume[2], 1);
  EXPECT_EQ(merged->volume[3], 2);
  CandleSeries moved = tail;
  moved.open[0] += 0.5;  // a finished candle's open: a roll
  EXPECT_FALSE(AnalyticsDays::merge_tail(&old, moved, 0.25));
  EXPECT_FALSE(AnalyticsDays::merge_tail(nullptr, tail, 0.25));
  // A tail starting at 9000 shares no candle with a series ending at 2500, so the two cannot be
  // joined.
  EXPECT_FALSE(AnalyticsDays::merge_tail(&old, [] {
    CandleSeries late;
    late.push(9000, 1, 1, 1, 1, 1);
    return late;
  }(), 0.25));
  EXPECT_EQ(AnalyticsDays::merge_tail(&old, CandleSeries{}, 0.25)->ts, old.ts);
}

TEST(DaysCache, FailuresBackOffAndShowTheLastGoodData) {
  Service s;
  ASSERT_EQ(s.get("NQ").status, 200);
  s.source.take();
  s.source.fail = "unreachable";
  s.mono += 61;
  const auto stale = s.get("NQ");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(body(stale)["stale"], true);
  EXPECT_EQ(body(stale)["notes"].back(),
            "showing the last good data - TradingView is not reachable - check the internet connection");
  // The first failed request ends the refresh: the 15-minute and daily tails are not asked for.
  EXPECT_EQ(s.source.take(), (Asked{{"5m", 600}}));
  // The failure was at 1061, so 1080 is still inside the 20 seconds of FAIL_BACKOFF_S and 1082
  // below is past it.
  s.mono += 19;
  const auto again = s.get("NQ");
  EXPECT_EQ(body(again)["stale"], true);
  EXPECT_NE(again.body, stale.body);  // a stale answer is built afresh, never kept
  EXPECT_TRUE(s.source.take().empty());
  s.mono += 2;
  s.get("NQ");
  EXPECT_EQ(s.source.take().size(), 1u);  // the back-off is over

  // Without earlier data there is nothing to show as stale, so the failure itself becomes the
  // answer.
  Service fresh;
  fresh.source.fail = "unreachable";
  const auto none = fresh.get("NQ");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(*none.body,
            R"({"ok":false,"code":"tv_unreachable","error":"TradingView is not reachable - check the internet connection","root":"NQ","retryAfterS":20})");
  Service refused;
  refused.source.fail = "symbol error";
  const auto r = refused.get("NQ");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body(r)["error"], "TradingView refused CME_MINI:NQ1! (symbol error)");
  EXPECT_EQ(body(r)["code"], "tv_rejected");

  // This service is still backing off, yet the unknown tf gives 400 and not the stored 503.
  EXPECT_EQ(fresh.get("NQ", 30, 70, "2h").status, 400);
}

TEST(DaysCache, StopDuringAFetchEndsIt) {
  Service s;
  s.source.hold = true;
  std::optional<AnalyticsDays::Answer> out;
  asio::co_spawn(s.io, s.svc->get("NQ", 30, 0, 70.0), [&](std::exception_ptr, AnalyticsDays::Answer a) { out = a; });
  // The loop gets its own thread because the test must act while get is suspended in the fetch.
  std::thread loop([&] { s.io.run(); });
  {
    std::unique_lock lock(s.source.mu);
    ASSERT_TRUE(s.source.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s.source.asked.empty(); }));
  }
  std::promise<void> stopped;
  // The stop is posted because the service is touched only on its loop. Waiting for stopped puts
  // it before the release; the other way round the fetch could succeed and the answer be 200.
  asio::post(s.io, [&] {
    s.svc->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  {
    std::lock_guard lock(s.source.mu);
    s.source.hold = false;
  }
  s.source.cv.notify_all();
  loop.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 503);
  EXPECT_EQ(body(*out)["error"], "the station is shutting down");
  // A later request (after the back-off) makes a fresh pool.
  s.source.take();
  // Exactly FAIL_BACKOFF_S is enough to end the back-off. The full request list below shows that
  // nothing of the stopped fetch was stored.
  s.mono += FAIL_BACKOFF_S;
  EXPECT_EQ(s.get("NQ").status, 200);
  EXPECT_EQ(s.source.take(), FULL_30);
}

TEST(DaysCache, KeptAnswersAndEviction) {
  Service s;
  const auto first = s.get("NQ", 30, 61.0);
  // Together with 61 these seven fill the eight places of PAYLOAD_CACHE; the clock stands still,
  // so va alone tells the answers apart.
  for (int va = 62; va <= 68; ++va) s.get("NQ", 30, va);
  EXPECT_EQ(s.svc->kept_answers(), 8u);
  EXPECT_EQ(s.get("NQ", 30, 61.0).body, first.body);  // used: not moved
  s.get("NQ", 30, 69.0);                              // the ninth drops the first kept
  EXPECT_EQ(s.svc->kept_answers(), 8u);
  EXPECT_NE(s.get("NQ", 30, 61.0).body, first.body);
  s.source.take();

  s.mono += 7201;
  EXPECT_TRUE(s.svc->has_entry("NQ"));  // no timer drops a market
  // Asking for another market is what evicts NQ, unused for more than the 7200 seconds of
  // EVICT_AFTER_S.
  EXPECT_EQ(s.get("ES").status, 200);
  EXPECT_FALSE(s.svc->has_entry("NQ"));
  EXPECT_TRUE(s.svc->has_entry("ES"));
  s.source.take();
  s.get("NQ");
  EXPECT_EQ(s.source.take(), FULL_30);
}

TEST(DaysCache, PriceFromMemory) {
  Service s;
  EXPECT_FALSE(s.svc->tv_price_at("NQ", NOW));
  ASSERT_EQ(s.get("NQ").status, 200);
  const tvdata::Candles& m5 = s.source.c.m5;
  // 120 seconds into the last five-minute candle, so its close is the price.
  EXPECT_EQ(s.svc->tv_price_at("nq", (m5.ts.back() + 120) * 1000), m5.close.back());
  const tvdata::Candles& m15 = s.source.c.m15;
  // One millisecond past the end of the last 15-minute candle: the last price is not carried
  // forward.
  EXPECT_FALSE(s.svc->tv_price_at("NQ", (m15.ts.back() + 900) * 1000 + 1));
  EXPECT_FALSE(s.svc->tv_price_at("ES", NOW));
}

// The candle price while the loop replaces and evicts entries, from four threads,
// against a one-thread run: every answer is one of the two series' closes.
TEST(DaysCacheConcurrency, ConcurrentPriceWhileEntriesChange) {
  Service s;
  ASSERT_EQ(s.get("NQ").status, 200);
  const int64_t at = (s.source.c.m5.ts.back() + 60) * 1000;
  const auto alone = s.svc->tv_price_at("NQ", at);
  ASSERT_TRUE(alone);
  std::atomic<bool> done{false};
  std::atomic<int64_t> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto p = s.svc->tv_price_at("NQ", at);
        // An empty price is allowed, since NQ is gone after the ES rounds; a price other than the
        // single-threaded one is not.
        if (p && *p != *alone) ++odd;
      }
    });
  for (int round = 0; round < 20; ++round) {
    s.mono += 7201;
    s.get(round % 2 ? "NQ" : "ES");  // evicts the other market, fetches anew
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
}

// ---------------------------------------------------------------------------
// Through the real candle client against the fake charting websocket.

std::string series_message(const tvdata::Candles& c) {
  json rows = json::array();
  for (size_t i = 0; i < c.ts.size(); ++i)
    rows.push_back({{"i", i}, {"v", {c.ts[i], c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]}}});
  return json_out::compact(
      {{"m", "timescale_update"}, {"p", json::array({"cs_abcdefghijkl", {{"s1", {{"s", rows}}}}})}});
}

TEST(DaysCacheClient, ThroughTheCandleClient) {
  static testing::TestCa ca;
  // The session text must match the cs_ name in the scripted messages, and the former source is
  // put back at the end.
  const auto old = tvdata::set_session_source([] { return std::string("abcdefghijkl"); });
  testing::ScopedSeam seam;
  testing::FakeCharting fake(ca.issue({tvdata::WS_HOST}));
  fake.start();
  seam->trust_pem(ca.pem());
  // The certificate is issued for this same host name, so the client's TLS check passes although
  // the connection goes to the local server.
  seam->map_host(tvdata::WS_HOST, "127.0.0.1", fake.port());
  const testing::DayCandles c = testing::day_candles();
  const std::string done = R"({"m":"series_completed","p":["cs_abcdefghijkl","s1","streaming","s1_1"]})";
  using F = testing::FakeCharting;
  // The quote before the 5 keeps this pattern from matching the 15-minute request.
  fake.script_when(R"("symbol_1","5",)", {F::send(F::frame(series_message(c.m5))), F::send(F::frame(done))});
  fake.script_when(R"("symbol_1","15",)", {F::send(F::frame(series_message(c.m15))), F::send(F::frame(done))});
  fake.script_when(R"("symbol_1","1D",)", {F::send(F::frame(series_message(c.daily))), F::send(F::frame(done))});
  {
    Service s(false);
    const auto a = s.get("NQ");
    ASSERT_EQ(a.status, 200) << *a.body;
    const json b = body(a);
    EXPECT_EQ(b["days"].back()["c"], c.m15.close.back());
    EXPECT_EQ(b["asOf"], c.m5.ts.back() * 1000);
    EXPECT_EQ(fake.connections().size(), 3u);
    fake.stop();
    // ES has nothing in memory, so this answer depends on the stopped server.
    const auto down = s.get("ES");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(body(down)["code"], "tv_unreachable");
  }
  tvdata::set_session_source(old);
}

}  // namespace
}  // namespace qzv::analytics_days
