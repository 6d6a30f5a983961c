/*
 * Tests the parser on literal bodies, then the poll loop and the post over real loopback sockets.
 * PollRun runs the loop on a Runtime and gathers the batches with their arrival times, while
 * FakeServer plays a script of answers and logs the requests it got. The timing tests check
 * against the constants of the poll header and leave room for a slow machine.
 */
#include "window_poll.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;
using Batch = std::vector<WindowRequest>;

TEST(PollAnswer, EntriesBecomeRequestsInOrder) {
  struct Case {
    const char* body;
    Batch batch;
  } cases[] = {
      {R"({"open":[{"kind":"dom","symbol":"NQ"},{"kind":"quit"}]})", {{"dom", "NQ"}, {"quit", ""}}},
      {R"({"open":[5]})", {{"market", ""}}},
      {R"({"open":[{"kind":7,"symbol":["x"]}]})", {{"market", ""}}},
      {R"({"open":[{"kind":" Dom ","symbol":" nq 09 ","extra":1}],"more":2})", {{" Dom ", " nq 09 "}}},
      {R"({"open":[]})", {}},
      {R"({})", {}},
      {R"({"detail":"Internal Server Error"})", {}},
      {R"({"open":{"kind":"dom"}})", {}},
      {R"([{"kind":"dom"}])", {}},
      {"not json", {}},
      {"", {}},
  };
  // Kind and symbol come through exactly as sent: " Dom " keeps its blanks and its capital, since
  // the parser does not judge kinds.
  for (const Case& c : cases) EXPECT_EQ(parse_poll_answer(c.body), c.batch) << c.body;
  // Nesting far beyond any answer is not parsed at all.
  std::string deep = R"({"open":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  // Were this text parsed, its one entry, an array, would become a "market" request; the empty
  // batch shows that the depth limit of 64 stopped it.
  EXPECT_TRUE(parse_poll_answer(deep).empty());
}

// The poll loop on the runtime against a fake server, collecting what it hands over.
struct PollRun {
  // The port is set before the spawn because the loop builds its address once, at the start. The
  // thread starts in the constructor's body, when all members exist, including those declared
  // after runtime.
  explicit PollRun(int port) {
    config.port = port;
    runtime.spawn([this] {
      poll_window_requests(config, runtime, [this](Batch b) {
        // The sink runs on the poll's thread while the test thread counts, so both take the lock.
        std::lock_guard lock(m);
        batches.push_back({std::chrono::steady_clock::now(), std::move(b)});
      });
    });
  }
  // Stops explicitly, because m and batches are declared after runtime and would be destroyed
  // before it while the sink still uses them.
  ~PollRun() { runtime.stop(); }
  size_t count() {
    std::lock_guard lock(m);
    return batches.size();
  }
  ShellConfig config;
  Runtime runtime;
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Batch>> batches;
};

TEST(Poll, HandsOverEachNonEmptyAnswerWhateverItsStatus) {
  TempDir dir;
  json script = json::array({
      json{{"answer", json{{"open", json::array({json{{"kind", "dom"}, {"symbol", "NQ"}}, json{{"kind", "quit"}}})}}}},
      json{{"answer", json::object()}},
      json{{"status", 500}, {"answer", json{{"detail", "boom"}}}},
      json{{"answer", "<html>not json"}},
      json{{"status", 401}, {"answer", json{{"open", json::array({5})}}}},
  });
  FakeServer fake(dir.path(), script);
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  PollRun poll(fake.port);
  ASSERT_TRUE(wait_for([&] { return poll.count() >= 2; }, 5s));
  // Longer than one pause of 400 ms, so that at least one more poll can show whether an unwanted
  // batch follows.
  std::this_thread::sleep_for(500ms);
  // Of the five scripted answers only the first and the last carry a list; the 401 counts like any
  // other status.
  ASSERT_EQ(poll.count(), 2u);
  EXPECT_EQ(poll.batches[0].second, (Batch{{"dom", "NQ"}, {"quit", ""}}));
  EXPECT_EQ(poll.batches[1].second, (Batch{{"market", ""}}));
  auto polls = fake.requests("/api/qzv/window-requests");
  ASSERT_GE(polls.size(), 5u);
  EXPECT_EQ(polls[0]["target"], "/api/qzv/window-requests?kinds=analytics,builder,builderguide");
  EXPECT_EQ(polls[0]["body"], "");
}

TEST(Poll, GoesOnWhileTheServerIsGoneAndRecoversWhenItReturns) {
  TempDir dir;
  const int port = free_port();
  PollRun poll(port);
  std::this_thread::sleep_for(1300ms);  // three or four failed cycles
  EXPECT_EQ(poll.count(), 0u);

  FakeServer fake(dir.path(), json::array({json{{"answer", json{{"open", json::array({json{{"kind", "journal"}}})}}}}}));
  // The same port as before, since the running loop keeps its address.
  fake.port = port;
  fake.start();
  ASSERT_TRUE(wait_for([&] { return poll.count() == 1; }, 3s));
  EXPECT_EQ(poll.batches[0].second, (Batch{{"journal", ""}}));
  // About one cycle every 400 ms plus its own time.
  std::this_thread::sleep_for(2000ms);
  size_t cycles = fake.requests("/api/qzv/window-requests").size();
  // In 2000 ms about five pauses of 400 ms fit, which with the first poll makes some six requests;
  // the bounds 3 and 7 allow for slower cycles.
  EXPECT_GE(cycles, 3u);
  EXPECT_LE(cycles, 7u);
}

TEST(Poll, AnAnswerThatNeverComesHoldsTheNextRequestAtMostTenSeconds) {
  TempDir dir;
  FakeServer fake(dir.path(), json::array({json{{"answer", json{{"open", json::array({json{{"kind", "dashboard"}}})}}}}}),
                  {{"QZV_FAKE_HANG_POLLS", "1"}});
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  auto t0 = std::chrono::steady_clock::now();
  PollRun poll(fake.port);
  ASSERT_TRUE(wait_for([&] { return poll.count() == 1; }, 13s));
  // The time was taken in the sink, so the interval at which wait_for looks does not count.
  // Expected are about 10000 ms of time-out plus the pause of 400 ms.
  auto took = poll.batches[0].first - t0;
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 10400ms + 1100ms);  // the time-out, the pause, one quick cycle and a loaded machine
}

TEST(ShellEvent, PostsCloseRequestedAsJsonAndTellsWhetherAnythingAnswered) {
  TempDir dir;
  FakeServer fake(dir.path());
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  ShellConfig config;
  config.port = fake.port;
  EXPECT_EQ(post_shell_event(config), PostResult::answered);
  auto posts = fake.requests("/api/qzv/shell-event");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["body"], R"({"kind":"close-requested"})");
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");

  config.port = free_port();  // nothing there
  // A refused connection leaves the status at 0, and that together with the failed transfer makes
  // no_answer.
  EXPECT_EQ(post_shell_event(config), PostResult::no_answer);
}

TEST(ShellEvent, NoAnswerWithinTwoSecondsCountsAsNone) {
  // A listener that accepts and never reads or answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nobody calls accept: the kernel completes the connection from the backlog, so connecting
  // succeeds and only the overall limit can end the post.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for bind, so the system chose one; it is read back here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ShellConfig config;
  config.port = ntohs(addr.sin_port);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(post_shell_event(config), PostResult::no_answer);
  auto took = std::chrono::steady_clock::now() - t0;
  // POST_TIMEOUT is 2000 ms; the lower bound shows that the post really waited and was not refused
  // at once.
  EXPECT_GE(took, 1900ms);
  EXPECT_LE(took, 3000ms);
  close(fd);
}

}  // namespace
}  // namespace qzv::shell
