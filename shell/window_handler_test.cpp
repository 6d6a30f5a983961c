/*
 * Feeds hand-made batches to handle_window_requests and judges it by the calls recorded in
 * FakeWindowHost and by the windows left open. Work done in the background reaches the windows
 * through the host's job queue, so a destroy or an exit shows only after run_pending or run_for
 * has run the queued jobs. The close-guard tests put a FakeServer on the configured port, or leave
 * that port without a listener, to play a server that answers, one that is slow and one that is
 * gone.
 */
#include "window_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_window_host.hpp"
#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

// ctx holds references to host, config and runtime and is therefore declared after them. Since it
// refers to config rather than copying it, a test can still change config.port before it sends its
// batch.
struct Handler : ::testing::Test {
  Handler() {
    config.port = free_port();
    host.create({"main", config.base_address(), "Morvane Trading Station", 1090, 660, 900, 600});
    // Drops the recorded creation of "main", so that created() and calls() show only what the
    // batch under test caused.
    host.clear_calls();
  }
  void handle(const std::vector<WindowRequest>& batch) { handle_window_requests(ctx, batch); }
  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (const json& c : host.calls_of("create")) out.push_back(c["label"]);
    return out;
  }
  ShellConfig config;
  FakeWindowHost host;
  Runtime runtime;
  ShellContext ctx{host, config, runtime};
};

TEST_F(Handler, EachKindDoesItsActionAndUnknownKindsAreSkipped) {
  handle({{"market", "NQ"},
          {"Market", "ES"},  // kinds match exactly
          {"dom", "nq 09-26"},
          {"ladder", "\xc3\xa9\xc3\xa9"},  // no ASCII letter: nothing, the next entry still runs
          {"ladder", "ES"},
          {"analytics", "GC"},
          {"journal", "ignored"},
          {"builder", ""},
          {"builderguide", ""},
          {"chart", "NQ"},
          {"", ""},
          {"dashboard", ""}});
  // Eight of the twelve entries open a window; "Market", "chart", the empty kind and the ladder
  // without an ASCII letter do not. The symbol goes into the label in lower case without blanks
  // and dashes: "nq 09-26" gives "dom-nq0926".
  EXPECT_EQ(created(), (std::vector<std::string>{"market-nq", "dom-nq0926", "ladder-es", "analytics-gc", "journal",
                                                 "builder", "builderguide", "dashboard"}));
  EXPECT_FALSE(host.exit_requested());
}

TEST_F(Handler, SizeRequestsResizeTheMainWindowAndNothingWithoutOne) {
  handle({{"login", ""}});
  auto c = host.calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0]["op"], "unmaximize");
  EXPECT_EQ(c[3]["op"], "center");
  host.clear_calls();
  handle({{"maximize", ""}});
  c = host.calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["op"], "maximize");

  // With "main" gone both size requests must leave no call at all, not even a failed one.
  host.destroy("main");
  host.clear_calls();
  handle({{"login", ""}, {"maximize", ""}});
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Handler, AFailedCreationIsDroppedAndTheBatchGoesOn) {
  // The failing entry stands first in the batch, so market-nq can exist only if the handler went
  // on after the error.
  host.fail("create", "dom-nq");
  handle({{"dom", "NQ"}, {"market", "NQ"}});
  EXPECT_FALSE(host.has("dom-nq"));
  EXPECT_TRUE(host.has("market-nq"));
}

TEST_F(Handler, QuitActsAfterTheRestOfTheBatch) {
  handle({{"quit", ""}, {"market", "NQ"}});
  EXPECT_TRUE(host.has("market-nq"));  // the entry after quit was handled
  EXPECT_FALSE(host.exit_requested()); // quit is a queued job, not yet run
  host.run_pending();
  EXPECT_TRUE(host.exit_requested());
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(Handler, TheDashboardGetsOneGuardThatRefusesTheCloseAndTellsTheServer) {
  TempDir dir;
  FakeServer fake(dir.path());
  // Set before the first dashboard entry, so that the guard's posts go to the fake server.
  config.port = fake.port;
  fake.start();
  ASSERT_TRUE(fake.wait_listening());

  handle({{"dashboard", ""}, {"dashboard", ""}});
  EXPECT_EQ(created(), (std::vector<std::string>{"dashboard"}));
  EXPECT_EQ(host.calls_of("set_close_guard").size(), 1u);
  EXPECT_EQ(host.calls_of("focus").size(), 1u);  // the second entry focused it

  host.clear_calls();
  // Presses are not merged: three of them give three refusals, three focus calls and three posts.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(host.press_close("dashboard"));
  EXPECT_TRUE(host.has("dashboard"));
  EXPECT_EQ(host.calls_of("focus").size(), 3u);
  ASSERT_TRUE(wait_for([&] { return fake.requests("/api/qzv/shell-event").size() == 3; }, 5s));
  for (const json& post : fake.requests("/api/qzv/shell-event")) {
    EXPECT_EQ(post["body"], R"({"kind":"close-requested"})");
    EXPECT_EQ(post["headers"]["content-type"], "application/json");
  }
  // Answered posts change nothing in the shell.
  host.run_for(300ms);
  EXPECT_TRUE(host.has("dashboard"));
  EXPECT_TRUE(host.calls_of("destroy").empty());

  // Other windows have no guard.
  handle({{"journal", ""}});
  EXPECT_TRUE(host.press_close("journal"));
}

TEST_F(Handler, ABusyServerKeepsTheDashboardWhileItsProcessLives) {
  TempDir dir;
  FakeServer fake(dir.path(), json::array(), {{"QZV_FAKE_EVENT_DELAY_MS", "3000"}});
  config.port = fake.port;
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  // Atomic because the guard's background post asks server_alive while the test thread changes the
  // flag.
  std::atomic<bool> alive{true};
  ctx.server_alive = [&] { return std::optional<bool>(alive.load()); };
  handle({{"dashboard", ""}});
  // The answer comes after POST_TIMEOUT: the window stays, and stays after it.
  EXPECT_FALSE(host.press_close("dashboard"));
  // Runs 2000 + 1500 = 3500 ms, past both the two-second POST_TIMEOUT and the fake's delay of 3000
  // ms, so the window has outlived the time limit as well as the late answer.
  host.run_for(POST_TIMEOUT + 1500ms);
  EXPECT_TRUE(host.has("dashboard"));
  ASSERT_TRUE(wait_for([&] { return fake.requests("/api/qzv/shell-event").size() == 1; }, 5s));
  host.run_for(1000ms);
  EXPECT_TRUE(host.has("dashboard"));
  EXPECT_TRUE(host.calls_of("destroy").empty());
  // Once the server process has ended the wait gives up and the window closes.
  EXPECT_FALSE(host.press_close("dashboard"));
  host.run_for(500ms);
  // The second post is still waiting here, about 500 ms into its delay of 3000 ms. libcurl asks
  // keep_waiting at least once a second, so five seconds are ample for the wait to end.
  alive = false;
  ASSERT_TRUE(wait_for([&] {
    host.run_pending();
    return !host.has("dashboard");
  }, 5s));
  EXPECT_EQ(host.calls_of("destroy").size(), 1u);
}

TEST_F(Handler, WithTheServerGoneTheDashboardCloseGoesThrough) {
  handle({{"dashboard", ""}});  // nothing listens on the port
  EXPECT_FALSE(host.press_close("dashboard"));
  EXPECT_TRUE(host.has("dashboard"));  // refused at first: the post runs in the background
  // The destroy is a job for the main thread, so the condition has to run the queue itself; merely
  // waiting would never see the window go.
  ASSERT_TRUE(wait_for([&] {
    host.run_pending();
    return !host.has("dashboard");
  }, 5s));
  EXPECT_EQ(host.calls_of("destroy").size(), 1u);
  // A new dashboard later gets a fresh guard.
  handle({{"dashboard", ""}});
  // The calls were not cleared in this test: the two are the first dashboard's guard and the new
  // one's.
  EXPECT_EQ(host.calls_of("set_close_guard").size(), 2u);
}

}  // namespace
}  // namespace qzv::shell
