// The error stream's lines are written by the log's own thread: a caller never
// waits for the stream, even when its reader has stopped reading.
#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The error stream pointed at a pipe for the test's length; nobody reads it until
// drain() is called.
struct StderrPipe {
  StderrPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    saved = ::dup(2);
    std::fflush(stderr);
    ::dup2(fds[1], 2);
  }
  // Reads everything that reaches the pipe until the log has written its lines and
  // the stream is back where it was.
  std::string drain() {
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    qzv::log::get("qzv.logtest")->flush();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return got;
  }
  int fds[2] = {-1, -1};
  int saved = -1;
};

TEST(Log, ACallerDoesNotWaitForAStreamNobodyReads) {
  auto log = qzv::log::get("qzv.logtest");
  StderrPipe pipe;
  // Far more than a pipe holds (64 KiB): a logger that wrote on the caller's thread
  // would stop at the first full pipe.
  const std::string filler(200, 'x');
  auto burst = std::async(std::launch::async, [&] {
    for (int i = 0; i < 30000; ++i) log->warn("line {} {}", i, filler);
    log->warn("the last line");
  });
  const bool returned = burst.wait_for(20s) == std::future_status::ready;
  const std::string got = pipe.drain();
  ASSERT_TRUE(returned);
  // The lines beyond the queue's room were dropped, and said so; the newest are there.
  EXPECT_NE(got.find("log lines dropped"), std::string::npos);
  EXPECT_NE(got.find("warning qzv.logtest: the last line\n"), std::string::npos);
  EXPECT_NE(got.find("line 29999 "), std::string::npos);
}

TEST(Log, AFlushWaitsUntilTheLinesAreWritten) {
  auto log = qzv::log::get("qzv.logtest");
  StderrPipe pipe;
  ::fcntl(pipe.fds[0], F_SETFL, ::fcntl(pipe.fds[0], F_GETFL) | O_NONBLOCK);
  log->error("flushed line");
  log->flush();
  // The line is in the pipe when the flush returns: nothing waits to be read.
  char buf[4096];
  const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
  const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  ::fcntl(pipe.fds[0], F_SETFL, ::fcntl(pipe.fds[0], F_GETFL) & ~O_NONBLOCK);
  pipe.drain();
  EXPECT_NE(got.find("error qzv.logtest: flushed line\n"), std::string::npos);
}

}  // namespace
