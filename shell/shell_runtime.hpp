#pragma once
// The shell's asynchronous runtime: a small pool of threads for the window
// poll and the shell-event posts, which block in their HTTP calls and hand
// window work to the main thread as jobs. stop() asks the tasks to end and
// joins the threads; tasks see the request through stopping().
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qzv::shell {

class Runtime {
 public:
  explicit Runtime(size_t threads = 3);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; false once stopping.
  bool spawn(std::function<void()> task);
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to the time, less when the runtime stops; false when stopping.
  bool pause(std::chrono::milliseconds time);
  void stop();

 private:
  void worker();
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;        // workers
  std::condition_variable pause_cv_;  // pausing tasks
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace qzv::shell
