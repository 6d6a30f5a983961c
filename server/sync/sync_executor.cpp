#include "sync/sync_executor.hpp"

#include "platform/thread.hpp"

namespace qzv::strategy_sync {

bool JobTicket::cancel() {
  int expected = QUEUED;
  if (!state_.compare_exchange_strong(expected, CANCELLED)) return expected == CANCELLED;
  if (cancel_) cancel_();
  return true;
}

bool JobTicket::cancelled() const { return state_.load() == CANCELLED; }

SyncExecutor::SyncExecutor(std::string thread_name) {
  thread_ = std::thread([this] { main(); });
  thread::name_thread(thread_, thread_name);
}

SyncExecutor::~SyncExecutor() {
  shutdown(false, true);
  if (!join() && thread_.joinable()) thread_.detach();  // only when the sync thread drops it
}

void SyncExecutor::enqueue(std::shared_ptr<JobTicket> ticket) {
  {
    std::lock_guard lk(mu_);
    if (shut_) throw std::runtime_error(std::string(EXECUTOR_SHUT));
    queue_.push_back(std::move(ticket));
  }
  cv_.notify_one();
}

std::shared_ptr<JobTicket> SyncExecutor::post(std::function<void()> run, std::function<void()> on_cancel) {
  auto ticket = std::make_shared<JobTicket>();
  ticket->run_ = std::move(run);
  ticket->cancel_ = std::move(on_cancel);
  enqueue(ticket);
  return ticket;
}

void SyncExecutor::main() {
  for (;;) {
    std::shared_ptr<JobTicket> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // the stop mark comes after every queued job
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    int expected = JobTicket::QUEUED;
    if (!job->state_.compare_exchange_strong(expected, JobTicket::RUNNING)) continue;
    job->run_();
  }
}

void SyncExecutor::shutdown(bool wait, bool cancel_queued) {
  std::deque<std::shared_ptr<JobTicket>> dropped;
  {
    std::lock_guard lk(mu_);
    if (shut_) return;
    shut_ = true;
    if (cancel_queued) dropped.swap(queue_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& job : dropped) job->cancel();
  if (wait) join();
}

bool SyncExecutor::is_shut() const {
  std::lock_guard lk(mu_);
  return shut_;
}

bool SyncExecutor::on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

bool SyncExecutor::join() {
  if (on_thread()) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace qzv::strategy_sync
