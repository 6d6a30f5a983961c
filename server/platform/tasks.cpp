#include "platform/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace qzv::tasks {

namespace asio = boost::asio;

void TaskSet::spawn(std::string name, std::function<Task<void>()> body) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  // A coroutine lambda's frame points at its closure, so the function stays alive
  // with the task.
  entry->body = std::move(body);
  entries_.push_back(entry);
  asio::co_spawn(loop_, entry->body(),
                 asio::bind_cancellation_slot(entry->signal.slot(), [entry](std::exception_ptr e) {
                   entry->done = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) return;
                     log::get("qzv.app")->error("task {} failed: {}", entry->name, err.what());
                   } catch (const std::exception& err) {
                     log::get("qzv.app")->error("task {} failed: {}", entry->name, err.what());
                   } catch (...) {
                     log::get("qzv.app")->error("task {} failed", entry->name);
                   }
                 }));
}

void TaskSet::cancel_all() {
  for (auto& e : entries_)
    if (!e->done) e->signal.emit(asio::cancellation_type::all);
}

Task<void> TaskSet::wait_all() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool all_done = true;
    for (auto& e : entries_)
      if (!e->done) all_done = false;
    if (all_done) break;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  entries_.clear();
}

size_t TaskSet::running() const {
  size_t n = 0;
  for (auto& e : entries_)
    if (!e->done) ++n;
  return n;
}

std::vector<std::string> TaskSet::names() const {
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e->name);
  return out;
}

Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

WorkerPool::WorkerPool(const std::vector<std::string>& thread_names) {
  threads_.reserve(thread_names.size());
  for (const auto& name : thread_names) {
    threads_.emplace_back([this] { main(); });
    thread::name_thread(threads_.back(), name);
  }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::main() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      if (ending_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.run();
  }
  std::lock_guard lock(mu_);
  ++finished_;
  cv_.notify_all();
}

void WorkerPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (ending_) {
    lock.unlock();
    job.drop();
    return;
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

void WorkerPool::end() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    left.swap(jobs_);
  }
  cv_.notify_all();
  for (Job& j : left) j.drop();
}

bool WorkerPool::wait_finished(double seconds) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished_ == threads_.size(); });
}

void WorkerPool::join() {
  end();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace qzv::tasks
