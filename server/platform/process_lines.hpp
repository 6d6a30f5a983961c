#pragma once
// The line reader of a run, shared by the POSIX and the Windows form of run():
// standard output is handed over line by line as it comes (the bytes before
// "\n", a trailing "\r" removed), a last unterminated line at its end; a reader
// that answers false or throws stops the run, and its exception waits until the
// child is gone.
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/process.hpp"

namespace qzv::process::detail {

class LineFeed {
 public:
  LineFeed(const std::function<bool(const std::string&)>& reader, RunResult& result)
      : reader_(reader), result_(result) {}

  // Every complete line of the output not handed over yet, until the reader stops.
  void pump() {
    if (!reader_) return;
    while (!stopped_) {
      const auto nl = result_.out.find('\n', start_);
      if (nl == std::string::npos) break;
      std::string line = result_.out.substr(start_, nl - start_);
      start_ = nl + 1;
      hand(std::move(line));
    }
  }

  // At the end of the output: the complete lines, then a last unterminated one.
  void finish() {
    pump();
    if (reader_ && !stopped_ && start_ < result_.out.size()) {
      hand(result_.out.substr(start_));
      start_ = result_.out.size();
    }
  }

  bool stopped() const { return stopped_; }
  // The reader's own exception, if it threw one.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void hand(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++result_.lines;
    try {
      if (!reader_(line)) stopped_ = true;
    } catch (...) {
      error_ = std::current_exception();
      stopped_ = true;
    }
  }

  const std::function<bool(const std::string&)>& reader_;
  RunResult& result_;
  size_t start_ = 0;  // first byte of the output not yet handed over
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace qzv::process::detail
