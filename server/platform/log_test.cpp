// The error stream's lines are written by the log's own thread: a caller never
// waits for the stream, even when its reader has stopped reading.
#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>

#include "platform/win32.hpp"
#else
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The C runtime's descriptors: a pipe of the size a POSIX pipe holds.
constexpr unsigned PIPE_BYTES = 65536;
int make_pipe(int fds[2]) { return ::_pipe(fds, PIPE_BYTES, _O_BINARY); }
int dup_fd(int fd) { return ::_dup(fd); }
int dup2_fd(int from, int to) { return ::_dup2(from, to); }
int close_fd(int fd) { return ::_close(fd); }
long read_fd(int fd, char* buf, unsigned n) { return ::_read(fd, buf, n); }
// What the pipe holds now, read without waiting for more.
std::string read_ready(int fd) {
  DWORD ready = 0;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &ready, nullptr) || ready == 0) return {};
  std::string got(ready, '\0');
  const long n = read_fd(fd, got.data(), ready);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}
#else
int make_pipe(int fds[2]) { return ::pipe(fds); }
int dup_fd(int fd) { return ::dup(fd); }
int dup2_fd(int from, int to) { return ::dup2(from, to); }
int close_fd(int fd) { return ::close(fd); }
long read_fd(int fd, char* buf, unsigned n) { return ::read(fd, buf, n); }
std::string read_ready(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
#endif

// The error stream pointed at a pipe for the test's length; nobody reads it until
// drain() is called.
struct StderrPipe {
  StderrPipe() {
    EXPECT_EQ(make_pipe(fds), 0);
    saved = dup_fd(2);
    std::fflush(stderr);
    dup2_fd(fds[1], 2);
  }
  // Reads everything that reaches the pipe until the log has written its lines and
  // the stream is back where it was.
  std::string drain() {
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (long n; (n = read_fd(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    qzv::log::get("qzv.logtest")->flush();
    std::fflush(stderr);
    dup2_fd(saved, 2);
    close_fd(saved);
    close_fd(fds[1]);
    reader.join();
    close_fd(fds[0]);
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
  log->error("flushed line");
  log->flush();
  // The line is in the pipe when the flush returns: nothing waits to be read.
  const std::string got = read_ready(pipe.fds[0]);
  pipe.drain();
  EXPECT_NE(got.find("error qzv.logtest: flushed line\n"), std::string::npos);
}

#ifdef _WIN32
// The console, and a file or pipe the error stream is redirected to, are text-mode
// streams on Windows: the C runtime ends each line in "\r\n" itself, so the log's
// lines must end in "\n" alone, or every line comes out as "\r\r\n".
TEST(Log, ALineEndsInOneCrlfOnATextModeStream) {
  auto log = qzv::log::get("qzv.logtest");
  StderrPipe pipe;
  ASSERT_NE(::_setmode(2, _O_TEXT), -1);
  log->error("text-mode line");
  log->flush();
  const std::string got = read_ready(pipe.fds[0]);
  pipe.drain();
  EXPECT_NE(got.find("error qzv.logtest: text-mode line\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\r"), std::string::npos) << got;
}
#endif

}  // namespace
