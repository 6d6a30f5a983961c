// The sync thread's queue: order, skipped cancelled jobs, errors through the
// future, and a shutdown that refuses new jobs and cancels the queued ones.
#include "sync/sync_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/thread.hpp"

namespace qzv::strategy_sync {
namespace {

TEST(SyncExecutor, RunsJobsInOrderOnItsNamedThreadAndCarriesErrors) {
  SyncExecutor ex;
  std::vector<int> order;
  std::vector<JobFuture<void>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(ex.submit([&order, i] { order.push_back(i); }));
  auto name = ex.submit([] { return thread::this_thread_name(); });
  auto bad = ex.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(name.get(), "qzv-sync_0");
  for (auto& j : jobs) j.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_THROW(
      {
        try {
          bad.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
}

TEST(SyncExecutor, ACancelledJobIsSkippedAndShutdownCancelsTheQueue) {
  SyncExecutor ex;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  auto blocker = ex.submit([&] {
    started = true;
    while (!release.load()) std::this_thread::yield();
    ++ran;
  });
  auto skipped = ex.submit([&] { ran += 10; });
  auto queued = ex.submit([&] { ran += 100; });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(skipped.cancel());
  EXPECT_THROW(skipped.get(), JobCancelled);
  ex.shutdown(false, true);
  EXPECT_THROW(queued.get(), JobCancelled);
  EXPECT_FALSE(blocker.cancel());  // it runs already
  release.store(true);
  blocker.get();
  EXPECT_TRUE(ex.join());
  EXPECT_EQ(ran.load(), 1);
  try {
    ex.submit([] {});
    FAIL() << "a job after shutdown was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot schedule new futures after shutdown");
  }
  ex.shutdown(true, true);  // works once: a second call is nothing
}

TEST(SyncExecutor, AShutdownWithoutCancellingRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  std::vector<JobFuture<void>> jobs;
  {
    SyncExecutor ex;
    for (int i = 0; i < 3; ++i) jobs.push_back(ex.submit([&] { ++ran; }));
    ex.shutdown(true, false);
    EXPECT_EQ(ran.load(), 3);
  }
  for (auto& j : jobs) EXPECT_NO_THROW(j.get());
}

}  // namespace
}  // namespace qzv::strategy_sync
