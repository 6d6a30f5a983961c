/*
 * Worker threads take tasks first in, first out from one queue behind a mutex, while pausing tasks
 * sleep on a second condition variable with the same mutex. The stop flag is set under that mutex,
 * so a waiter cannot miss it between its check and its sleep. Stopping has to come from outside
 * the pool, because it joins the workers.
 */
#include "shell_runtime.hpp"

namespace qzv::shell {

Runtime::Runtime(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

Runtime::~Runtime() { stop(); }

bool Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(m_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

bool Runtime::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(m_);
  pause_cv_.wait_for(lock, time, [&] { return stopping_.load(); });
  return !stopping_;
}

void Runtime::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    cv_.notify_all();
    pause_cv_.notify_all();
  }
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void Runtime::worker() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;  // queued tasks are dropped: they end with the shell
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is already released here, so a task may itself call spawn() or pause().
    task();
  }
}

}  // namespace qzv::shell
