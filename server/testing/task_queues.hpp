#pragma once
// Stand-ins for the event loop and a worker thread in tests and benchmarks that
// drive market state by hand: a queue the test thread runs, and one real thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qzv::testing {

using Job = std::function<void()>;

// The loop's queue: post from any thread, run on the test thread.
class ManualLoop {
 public:
  void post(Job t) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(t));
  }
  // Runs what is queued (including what the jobs post); answers how many ran.
  size_t run() {
    size_t n = 0;
    for (;;) {
      Job t;
      {
        std::lock_guard lk(mu_);
        if (q_.empty()) return n;
        t = std::move(q_.front());
        q_.pop_front();
      }
      auto a = std::chrono::steady_clock::now();
      t();
      longest_ns_ = std::max<int64_t>(longest_ns_, (std::chrono::steady_clock::now() - a).count());
      ++n;
    }
  }
  // The longest single job run so far, in ns.
  int64_t longest_ns() const { return longest_ns_; }

 private:
  std::mutex mu_;
  std::deque<Job> q_;
  int64_t longest_ns_ = 0;
};

// One real worker thread running submitted jobs in order.
class Worker {
 public:
  Worker() : th_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void submit(Job t) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(t));
    }
    cv_.notify_all();
  }
  bool idle() {
    std::lock_guard lk(mu_);
    return q_.empty() && !busy_;
  }

 private:
  void loop() {
    for (;;) {
      Job t;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        t = std::move(q_.front());
        q_.pop_front();
        busy_ = true;
      }
      t();
      std::lock_guard lk(mu_);
      busy_ = false;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> q_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace qzv::testing
