// The builder context's analytics, option and calendar blocks over the composition
// root: the days answers come from FakeDays (held when a test says so), the option
// and calendar readers are fakes, and the context's clock is injected.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/analytics_ai_fixtures.hpp"
#include "app/app_builder.hpp"
#include "app/builder_blocks.hpp"
#include "app/builder_ctx.hpp"
#include "app/routes/routes_analytics_fixture.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/run_loop.hpp"

namespace qzv::app {
namespace {

namespace asio = boost::asio;

using analytics_station::FakeDays;
using analytics_station::Station;
using testing::run_task;
using testing::run_until;

constexpr int64_t OPEN_0304 = 1772629200000;  // 2026-03-04 08:00 New York

// Sets up a started builder whose option and calendar readers are lambdas over the fixture's
// members. They read those members when called, so a test changes the next answer by assigning to
// one, and moves the cache's age by changing `now`.
struct Blocks : ::testing::Test {
  Station s;
  // One hour after the window opened, so the 30-minute grace for old option snapshots has already
  // run out.
  int64_t now = OPEN_0304 + 3600000;
  json gex_payload = nullptr;
  int64_t gex_fetched = 0;
  // Empty means no good option read is known, so staleness rests on the payload's fetchedAt alone.
  std::optional<int64_t> last_ok;
  bool gex_throws = false;
  json news = nullptr;

  void SetUp() override {
    s.days->answers["NQ"] = FakeDays::Answer{200, std::make_shared<const std::string>(analytics_ai::fixtures::nq8_answer().dump())};
    auto& r = s.app->options_reader;
    // Only NQ has an option key; for another root the staleness check would return "".
    r.root_key = [](const std::string& root) -> std::optional<std::string> {
      if (root == "NQ") return std::string("_NDX");
      return std::nullopt;
    };
    r.last_window_open = [](int64_t) { return OPEN_0304; };
    r.et_text = [](int64_t, int64_t) { return std::string("03-03 15:45 ET"); };
    r.last_ok = [this](const std::string&) { return last_ok; };
    r.payload_for = [this](const std::string&, int64_t, App::OptionsReader::PriceAt) -> json {
      if (gex_throws) throw std::runtime_error("store gone");
      return gex_payload;
    };
    // Fails the test if it is ever called: the builder may read stored snapshots but must not keep
    // the polling going.
    r.note_demand = [](const std::string&) -> bool {
      ADD_FAILURE() << "the builder never keeps the option polling awake";
      return false;
    };
    s.app->news_payload_for = [this](const std::string&, int64_t hours) {
      EXPECT_EQ(hours, 72);
      return news;
    };
    // The hook has to be in place before _builder_start below, so that the context made there gets
    // the test clock and the short wait.
    s.app->builder->ctx_deps_hook = [this](BuilderCtxDeps& d) {
      d.clock = [this] { return now; };
      // This wait runs on a real timer, not on `now`. Two seconds keeps the time-out case short,
      // where the default would take 15.
      d.ai_wait_s = 2.0;
    };
    s.app->_builder_start();
  }
  std::shared_ptr<BuilderCtx> ctx() { return s.app->builder->live->ctx; }
  // Drives the loop until one context build is done. With "ai" as the purpose the build waits for
  // a running fetch; with "tick" it takes what the cache holds. By default only the analytics
  // block is asked for.
  builder::ContextPtr build(const std::string& purpose, bool analytics = true, bool gex = false, bool news_on = false) {
    builder::Needs n;
    n.root = "NQ";
    n.analytics = analytics;
    n.gex = gex;
    n.news = news_on;
    const json rights = {{"tv", true}, {"cboe", true}};
    return run_task(s.loop, ctx()->build("", n, std::make_shared<const json>(rights), purpose));
  }
  bool has_note(const builder::ContextPtr& c, const std::string& note) {
    return std::find(c->notes.begin(), c->notes.end(), note) != c->notes.end();
  }
  // Runs the loop until no background task is left. A tick returns before its fetch ends, so tests
  // call this before they rely on the cached result.
  void idle() {
    run_until(s.loop, [&] { return s.app->builder->live->bg.empty(); });
  }
};

TEST_F(Blocks, TheAnalyticsBlockOfNq8) {
  const auto c = build("ai");
  // Printing the notes shows why the block is absent when this fails.
  ASSERT_TRUE(c->analytics) << ::testing::PrintToString(c->notes);
  const json& a = *c->analytics;
  EXPECT_EQ(a["ok"], true);
  // The same price is expected under the level's id and under its label, which shows that both
  // names are stored.
  EXPECT_EQ(a["levels"]["pdpoc"], 21028.0);
  EXPECT_EQ(a["levels"]["PD POC/PD VAL/nPOC 03-03/HVN"], 21028.0);
  EXPECT_EQ(a["levels"]["pdh"], 21033.5);
  EXPECT_EQ(a["levels"]["PDH"], 21033.5);
  EXPECT_EQ(a["levels"]["npoc:2026-03-02"], 21023.25);
  EXPECT_EQ(a["levels"]["nPOC 03-02/HVN"], 21023.25);
  EXPECT_EQ(a["derived"]["atr"], 9.12);
  EXPECT_EQ(a["derived"]["medRange"], 7.25);
  // One build makes one days request, with the arguments that _builder_fetch_analytics passes.
  // Other arguments would no longer share the answers kept for the analytics window.
  ASSERT_EQ(s.days->calls.size(), 1u);
  EXPECT_EQ(s.days->calls[0].days, 30);
  EXPECT_EQ(s.days->calls[0].row_ticks, 0);
  EXPECT_EQ(s.days->calls[0].tf, "1d");
}

TEST_F(Blocks, TheTickTakesTheCachedBlockAndOnlyAnAiRunWaits) {
  // The first tick finds an empty cache, starts the fetch and returns without a block, leaving the
  // loading note.
  auto c = build("tick");
  EXPECT_FALSE(c->analytics);
  EXPECT_TRUE(has_note(c, "Analytics data for NQ is loading"));
  idle();
  const int64_t fetched = now;
  // 59000 ms is below the 60000 ms limit, so the block is fresh and the call count stays at 1.
  now = fetched + 59000;
  c = build("tick");
  ASSERT_TRUE(c->analytics);
  EXPECT_EQ(s.days->calls.size(), 1u);
  // At 60 s the tick starts a refresh and still takes the old block.
  s.days->hold = true;
  // At exactly 60000 ms the block is no longer fresh. The refresh is held, so this tick can only
  // have the old block.
  now = fetched + 60000;
  c = build("tick");
  ASSERT_TRUE(c->analytics);
  EXPECT_EQ(s.days->calls.size(), 2u);
  // An AI run waits for the refresh ...
  s.days->on_get = nullptr;
  builder::Needs needs;
  needs.root = "NQ";
  needs.analytics = true;
  // Spawned by hand because build() would run the loop until the wait ended, leaving no chance to
  // release the held answer in between.
  auto waiting = ctx()->build("", needs, std::make_shared<const json>(json{{"tv", true}}), "ai");
  auto ai = asio::co_spawn(s.loop, std::move(waiting), asio::use_future);
  // Brings the AI build as far as its wait, so the release below finds it waiting.
  s.loop.poll();
  // Set while the request is still held, so the release delivers this new answer. Its status is
  // 200, which makes it a finished read and not a failed one.
  s.days->answers["NQ"] = FakeDays::Answer{200, std::make_shared<const std::string>(json{{"ok", false}, {"error", "down"}}.dump())};
  s.days->release();
  ASSERT_TRUE(run_until(s.loop, [&] { return ai.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const auto got = ai.get();
  ASSERT_TRUE(got->analytics);
  EXPECT_EQ((*got->analytics)["ok"], false) << "an answer that says ok false replaces the block";
  EXPECT_EQ((*got->analytics)["reason"], "down");
  idle();
  // ... or takes the old one when the held answer outlasts its wait.
  now += 60000;
  // The third request is held and nobody releases it during the wait, so the build returns after
  // two seconds with the block it had.
  c = build("ai");
  EXPECT_EQ((*c->analytics)["reason"], "down");
  EXPECT_EQ(s.days->calls.size(), 3u);
  // Lets the held fetch finish, so no background task is left when the fixture is torn down.
  s.days->release();
  idle();
}

TEST_F(Blocks, AFailedFetchKeepsTheGoodBlock) {
  build("ai");
  idle();
  ASSERT_EQ((*build("tick")->analytics)["ok"], true);
  // The request throws, so _builder_fetch_analytics returns its error form with the failed flag
  // set.
  s.days->on_get = [](const std::string&) { throw std::runtime_error("days service gone"); };
  now += 60000;
  // The AI build waits for the failing refresh, so the good values below show that the older block
  // survived it.
  auto c = build("ai");
  ASSERT_TRUE(c->analytics);
  EXPECT_EQ((*c->analytics)["ok"], true);
  EXPECT_EQ((*c->analytics)["levels"]["pdh"], 21033.5);
  // Half the freshness time after the failure, so a further request here would mean that the
  // failure had not been timed.
  now += 30000;
  build("tick");
  EXPECT_EQ(s.days->calls.size(), 2u) << "the failed fetch set `at`: no new fetch within 60 s";

  // The option block: a throwing read after a good block keeps it as well.
  gex_payload = {{"available", true}, {"basisOk", true}, {"regime", "Positive"}, {"asOf", now - 60000},
                 {"fetchedAt", now - 60000}, {"callWall", 21100.0}, {"putWall", 20900.0}, {"flip", 21000.0}};
  auto g = build("ai", false, true);
  ASSERT_TRUE(g->gex);
  // The payload says "Positive"; the view lowers the case before it compares.
  EXPECT_EQ((*g->gex)["regime"], "positive");
  idle();
  // Makes the payload reader throw on the worker, and the step of 60000 ms below makes the cached
  // option block due for a refresh.
  gex_throws = true;
  now += 60000;
  g = build("ai", false, true);
  EXPECT_EQ((*g->gex)["callWall"], 21100.0);
  EXPECT_EQ((*g->gex)["available"], true);
}

TEST_F(Blocks, AnOptionSnapshotOfAnEarlierSessionGoesStaleAfterTheGrace) {
  const GexReader r{s.app->options_reader.root_key, s.app->options_reader.last_window_open,
                    s.app->options_reader.et_text, s.app->options_reader.last_ok};
  // Fetched 58000000 ms, about 16 hours, before the window opened, so only the grace decides
  // whether it is stale.
  const json p = {{"available", true}, {"basisOk", true}, {"regime", "negative"}, {"asOf", OPEN_0304 - 58000000},
                  {"fetchedAt", OPEN_0304 - 58000000}, {"callWall", 21100.0}, {"putWall", 20900.0}, {"flip", 21000.0}};
  // This time is exactly 1800000 ms after the opening. The check asks for more than the grace, so
  // the payload still passes; the next call, one millisecond later, does not.
  EXPECT_EQ(_builder_gex_stale(r, "NQ", p, 1772631000000), "");
  const json stale = _builder_gex_block(r, "NQ", p, 1772631000001);
  EXPECT_EQ(stale["available"], false);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["reason"], "GEX is from 03-03 15:45 ET - Cboe is only polled while an Analytics window shows GEX");
  for (const char* k : {"regime", "callWall", "putWall", "flip"}) EXPECT_TRUE(stale[k].is_null()) << k;
  // A good read one second after the opening lifts the staleness, although the payload itself is
  // unchanged.
  last_ok = OPEN_0304 + 1000;
  EXPECT_EQ(_builder_gex_stale(r, "NQ", p, 1772631000001), "");
  json no_basis = p;
  // Without a confirmed basis the walls and the flip are blanked even though the payload carries
  // numbers for them.
  no_basis["basisOk"] = false;
  const json v = _builder_gex_view(no_basis);
  EXPECT_TRUE(v["callWall"].is_null() && v["putWall"].is_null() && v["flip"].is_null());
  EXPECT_EQ(_builder_gex_view(nullptr), (json{{"available", false}, {"reason", "no option data"}}));
  // Over the context: the stale block brings its note.
  last_ok.reset();
  // The same payload now goes through the fetch, the cache and the context. last_ok was cleared
  // first, because the value set above would make the payload pass.
  gex_payload = p;
  now = 1772631000001;
  const auto c = build("ai", false, true);
  ASSERT_TRUE(c->gex);
  EXPECT_TRUE(has_note(c, "NQ: GEX is from 03-03 15:45 ET - Cboe is only polled while an Analytics window shows GEX"));
}

TEST_F(Blocks, TheCalendarCountsMinutesOnlyWithConsent) {
  // Two events lie ahead and one behind. The nearer one, 90000 ms ahead, gives 1.5 minutes, and
  // the one 150000 ms back gives 2.5. The event 600000 ms ahead must not win.
  news = {{"consent", true},
          {"status", "ok"},
          {"fetchedAt", now - 1000},
          {"now", now},
          {"events", json::array({json{{"ts", now + 90000}, {"title", "CPI"}}, json{{"ts", now - 150000}, {"title", "PPI"}},
                                  json{{"ts", now + 600000}, {"title", "Later"}}})}};
  auto c = build("tick", false, false, true);
  ASSERT_TRUE(c->news);
  EXPECT_EQ((*c->news)["minsToNext"], 1.5);
  EXPECT_EQ((*c->news)["minsSinceLast"], 2.5);
  EXPECT_EQ((*c->news)["events"].size(), 3u);
  // The second build sees this payload although the clock has not moved, as the calendar is not
  // cached. The empty status turns into "off" in the note.
  news = {{"consent", false}, {"status", ""}, {"events", json::array()}};
  c = build("tick", false, false, true);
  EXPECT_FALSE(c->news);
  EXPECT_TRUE(has_note(c, "news calendar: off"));
}

TEST_F(Blocks, TheBuilderStartMakesFreshRegistriesAndCancelUserAnswersTheCount) {
  auto parts = s.app->builder;
  ASSERT_TRUE(parts->ai_jobs);
  ASSERT_TRUE(parts->builds);
  EXPECT_EQ(parts->service->jobs(), parts->ai_jobs.get());
  // Holding the old registry keeps its address in use, so the comparison after the second start
  // cannot match by chance.
  auto first = parts->ai_jobs;
  s.app->_builder_start();
  EXPECT_NE(parts->ai_jobs, first);
  // A held job of the account is cancelled by the account's clean-up.
  const json started = parts->ai_jobs->start(analytics_station::ONE, json{{"strategyId", "s_1"}, {"nodeId", "ai1"}},
                                             builder_ai::BuilderAiJobs::PlainWork([]() -> tasks::Task<json> {
                                               // Far longer than the test runs, so only a
                                               // cancellation can end the job.
                                               co_await tasks::sleep_for(std::chrono::hours(1));
                                               co_return json::object();
                                             }));
  ASSERT_EQ(started["ok"], true);
  s.loop.poll();
  // The answer is the number of jobs cancelled: 1 for the held job, then 0 when the same call is
  // made again.
  EXPECT_EQ(s.app->_builder_cancel_user(analytics_station::ONE), 1);
  s.loop.poll();  // a cancel posted from outside the loop runs there
  EXPECT_EQ(s.app->_builder_cancel_user(analytics_station::ONE), 0);
  // The job may still be winding down after the count has reached 0, so the loop runs until the
  // account is no longer busy.
  run_until(s.loop, [&] { return !parts->ai_jobs->busy(analytics_station::ONE); });
}

// A small packet shared by the two model runs below, which test queueing and stopping and not the
// content of the question.
json small_packet() {
  return json::parse(R"({"instrument":{"symbol":"NQ","root":"NQ","tickSize":0.25,"decimals":2},
                         "timeframe":"5m","quote":{"last":21000.25}})");
}

TEST_F(Blocks, ALocalModelRunQueuesBehindTheAnalyticsGate) {
  auto jobs = s.app->builder->ai_jobs;
  auto gate = s.app->ai_jobs()._ollama_gate(s.loop.get_executor());
  // Taken before the job starts, so the builder's run has to queue. That it does shows that both
  // job tables use the same gate.
  job_table::LoopGate::Permit permit = run_task(s.loop, gate->acquire());  // an analytics job holds it
  EXPECT_TRUE(jobs->ollama_locked());
  // The job's own cancel token goes into the run options, which ties a cancelled job to the model
  // call it started.
  const json started = jobs->start(analytics_station::ONE, "s_1:ai1", [&](const process::CancelToken& token) {
    builder_ai::RunOptions o;
    o.token = token;
    return jobs->ask(s.settings, "ollama", "llama3:8b", "", "Q?", small_packet(), o);
  });
  ASSERT_EQ(started["ok"], true);
  s.loop.poll();
  // Checked after the loop has been polled, so the job has had its chance to send a request and is
  // held back by the gate.
  EXPECT_EQ(s.ollama.requests("/api/chat").size(), 0u) << "waits behind the analytics job";
  permit.release();
  ASSERT_TRUE(run_until(s.loop, [&] {
    return jobs->view(analytics_station::ONE, started["job"].get<std::string>())->value("state", "") == "done";
  }));
  EXPECT_EQ(s.ollama.requests("/api/chat").size(), 1u);
  // The model server never saw two chats open at once.
  EXPECT_EQ(s.ollama.max_chats_open(), 1);
}

TEST_F(Blocks, TheBuilderStopEndsARunningCommandLineRun) {
  testing::FakeAiTools tools;
  // The fake tool sleeps for 30 seconds and starts a process of its own, so a stop that ended just
  // the direct child would leave that one running.
  tools.install("claude", {.answer = "never", .sleep_s = 30, .grandchild = true});
  auto jobs = s.app->builder->ai_jobs;
  const json started = jobs->start(analytics_station::TWO, "s_2:ai1", [&](const process::CancelToken& token) {
    builder_ai::RunOptions o;
    o.token = token;
    return jobs->ask(s.settings, "claude", "", "", "Q?", small_packet(), o);
  });
  ASSERT_EQ(started["ok"], true);
  // Waits until the grandchild's process id is recorded. Stopping earlier could end the run before
  // that process exists, and the last check would prove nothing.
  ASSERT_TRUE(run_until(s.loop, [&] {
    const auto calls = tools.calls("claude");
    return !calls.empty() && calls[0].grandchild_pid.has_value();
  }));
  // The stop is awaited to its end, so the checks that follow need no further turns of the loop.
  run_task(s.loop, s.app->_builder_stop());
  EXPECT_FALSE(jobs->busy(analytics_station::TWO));
  const auto c = tools.calls("claude").at(0);
  ASSERT_TRUE(c.grandchild_pid.has_value());
  EXPECT_TRUE(testing::process_gone(*c.grandchild_pid));
}

TEST_F(Blocks, SigningInASecondAccountCancelsTheFirstAccountsRun) {
  s.sign_in(analytics_station::ONE, "pw-1");
  auto jobs = s.app->builder->ai_jobs;
  const json started = jobs->start(analytics_station::ONE, "s_1:ai1",
                                   builder_ai::BuilderAiJobs::PlainWork([]() -> tasks::Task<json> {
                                     co_await tasks::sleep_for(std::chrono::hours(1));
                                     co_return json::object();
                                   }));
  ASSERT_EQ(started["ok"], true);
  // Gets the first account's job going before the second account signs in.
  s.loop.poll();
  s.sign_in(analytics_station::TWO, "pw-2");
  // The cancelled job ends on the loop, so the test waits for the account to become idle before it
  // reads the final state.
  ASSERT_TRUE(run_until(s.loop, [&] { return !jobs->busy(analytics_station::ONE); }));
  // The job can still be looked up after its end, and its state tells a cancelled run from a
  // finished one.
  EXPECT_EQ(jobs->view(analytics_station::ONE, started["job"].get<std::string>())->value("state", ""), "cancelled");
}

}  // namespace
}  // namespace qzv::app
