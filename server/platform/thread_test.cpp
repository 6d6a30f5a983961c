#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace qzv::thread {
namespace {

std::mutex g_mu;
std::vector<int> g_cleaned;

void clean(void* p) {
  std::lock_guard lock(g_mu);
  g_cleaned.push_back(*static_cast<int*>(p));
  delete static_cast<int*>(p);
}

// Each thread sees only its own value, and each value reaches the cleanup once,
// by the time the thread's join returns; a thread that set none cleans nothing.
TEST(ThreadSlot, EachThreadsOwnValueReachesTheCleanupWhenTheThreadEnds) {
  static const ThreadSlot slot(clean);
  EXPECT_EQ(slot.get(), nullptr);
  auto run = [](int n) {
    EXPECT_EQ(slot.get(), nullptr);
    slot.set(new int(n));
    std::this_thread::yield();
    EXPECT_EQ(*static_cast<int*>(slot.get()), n);
  };
  std::vector<std::thread> threads;
  for (int n = 1; n <= 4; ++n) threads.emplace_back(run, n);
  threads.emplace_back([] { EXPECT_EQ(slot.get(), nullptr); });
  for (auto& t : threads) t.join();
  std::vector<int> cleaned;
  {
    std::lock_guard lock(g_mu);
    cleaned = g_cleaned;
  }
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(slot.get(), nullptr);  // this thread's own value was never set
}

}  // namespace
}  // namespace qzv::thread
