#include "platform/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>

#include "platform/log.hpp"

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

}  // namespace qzv::tasks
