#include "platform/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"

namespace qzv::log {

namespace {

bool debug_enabled() {
  const char* v = std::getenv("QZV_DEBUG");
  return v && *v && std::string(v) != "0";
}

constexpr std::string_view WRITER_THREAD_NAME = "qzv-log";
// Lines waiting for the error stream; beyond it the oldest go, and are counted.
constexpr size_t MAX_QUEUED_LINES = 10000;
// How long a flush waits for the queued lines to be written.
constexpr auto FLUSH_WAIT = std::chrono::seconds(2);
// How long the writer, once woken by a line, lets further lines gather before it
// writes them. The event loop logs every request; woken for each line, the writer
// would take the loop's core from it thousands of times a second under load, and
// the loop would wait behind it. A flush or the stop cuts the wait short.
constexpr auto GATHER = std::chrono::milliseconds(5);

// The error stream's sink. The caller formats its line and queues it; a thread of
// the sink's own writes the lines. The event loop logs every request (the HTTP
// layer's access lines), and a write to a pipe whose reader lags, or to a console,
// must not hold it. The thread starts with the first line and is joined when the
// sink goes at the end of the process, after writing what is queued.
class QueuedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~QueuedStderrSink() override {
    {
      std::lock_guard q(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    bool wake = false;
    {
      std::lock_guard q(mu_);
      if (lines_.size() >= MAX_QUEUED_LINES) {
        lines_.pop_front();
        ++dropped_;
      }
      wake = lines_.empty();
      lines_.push_back(std::move(line));
      if (!writer_.joinable() && !stop_) {
        try {
          writer_ = std::thread([this] { write_loop(); });
          thread::name_thread(writer_, WRITER_THREAD_NAME);
        } catch (const std::exception&) {
          // No thread: the line is written here, as an unqueued sink would.
          write_now(lines_);
          return;
        }
      }
    }
    // Only a queue that was empty needs the writer woken: with lines waiting it is
    // writing already, and takes the new one with them.
    if (wake) cv_.notify_all();
  }

  void flush_() override {
    std::unique_lock q(mu_);
    if (!writer_.joinable()) return;
    ++flushing_;
    cv_.notify_all();  // a writer gathering lines writes them now
    cv_.wait_for(q, FLUSH_WAIT, [&] { return lines_.empty() && !writing_; });
    --flushing_;
  }

 private:
  // Writes the lines and the note of dropped ones. Caller holds mu_ or is the
  // writer thread with the lines taken out of the queue.
  void write_now(std::deque<std::string>& lines, int64_t dropped = 0) {
    if (dropped > 0) std::fprintf(stderr, "(%lld log lines dropped: the error stream lagged)\n",
                                  static_cast<long long>(dropped));
    for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
    lines.clear();
  }

  void write_loop() {
    std::unique_lock q(mu_);
    while (true) {
      cv_.wait(q, [&] { return stop_ || !lines_.empty(); });
      if (lines_.empty() && stop_) return;
      cv_.wait_for(q, GATHER, [&] { return stop_ || flushing_ > 0; });
      std::deque<std::string> batch;
      batch.swap(lines_);
      const int64_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      q.unlock();
      write_now(batch, dropped);
      q.lock();
      writing_ = false;
      cv_.notify_all();  // a flush waiting for the queue
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  int64_t dropped_ = 0;
  bool writing_ = false;
  int flushing_ = 0;  // flushes waiting for the queue to empty
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto existing = spdlog::get(name)) return existing;
  static auto sink = std::make_shared<QueuedStderrSink>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  // Each line ends in "\n" alone, on Windows too, where spdlog's default end is
  // "\r\n": the error stream is a text-mode stream there, whose C runtime makes
  // every "\n" the console's "\r\n" itself, and spdlog's own "\r" came out as
  // "\r\r\n" (an empty line in a log viewer, a "\r" in every line a reader splits).
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%d %H:%M:%S.%e %l %n: %v", spdlog::pattern_time_type::local, "\n"));
  // Only warnings and errors reach the error stream; the HTTP layer logs at info.
  if (debug_enabled())
    logger->set_level(spdlog::level::debug);
  else if (name == "qzv.http")
    logger->set_level(spdlog::level::info);
  else
    logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace qzv::log
