#pragma once
// The local server as the shell's child: the probe of its port, the start rule,
// the start-up wait, the only state the shell's threads share, and the
// stop when the shell ends.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

#include "shell_config.hpp"

namespace qzv::shell {

inline constexpr const char* SERVER_DIR = "qzv-server";
inline constexpr const char* SERVER_EXE = "qzv-server";
inline constexpr const char* DEV_SERVER_DIR_VAR = "QZV_DEV_SERVER_DIR";
// The development launcher: this interpreter (an absolute path, never looked up
// on the search path) with the entry script inside the named folder.
inline constexpr const char* DEV_INTERPRETER = "/bin/sh";
inline constexpr const char* DEV_ENTRY_SCRIPT = "scripts/dev-server";

// How a stopped child ended.
struct ChildEnd {
  bool exited = false;        // ended on its own with exit_code
  int exit_code = 0;
  int term_signal = 0;        // the signal that ended it, when not exited
  bool killed = false;        // the grace ran out and it got SIGKILL
};

// One started process. A waiter thread reaps it as soon as it ends, so no
// zombie stays, whether or not the shell stops it.
class ChildProcess {
 public:
  ChildProcess(pid_t pid);
  ~ChildProcess();  // releases the handles; the process itself goes on
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() const;
  // SIGTERM, a wait of at most the grace for the process to run its shutdown,
  // then SIGKILL and a wait without limit.
  ChildEnd stop(std::chrono::milliseconds grace);

 private:
  struct Reap {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
  };
  void signal(int sig);

  pid_t pid_;
  int pidfd_ = -1;  // signals reach exactly this process, also after its pid is reused
  std::shared_ptr<Reap> reap_;
  std::thread waiter_;
};

// A lock around an optional child. Never hold it across a probe or a pause.
class ServerChild {
 public:
  // Replaces the content; a child kept before is released, not ended.
  void store(std::unique_ptr<ChildProcess> child);
  std::unique_ptr<ChildProcess> take();
  bool holds() const;
  // Whether the child kept here still runs; nullopt when none is kept (the
  // server was already running, or an update took it out).
  std::optional<bool> alive() const;
  // The exit event: takes the child out and stops it under the lock; nullopt
  // when there was none.
  std::optional<ChildEnd> stop(std::chrono::milliseconds grace);

 private:
  mutable std::mutex m_;
  std::unique_ptr<ChildProcess> child_;
};

// Whether something accepts connections on 127.0.0.1:<port> within the time-out.
bool probe_server(int port, std::chrono::milliseconds timeout);
// The server beside the shell, or the development launcher; nullptr when none
// could be started.
std::unique_ptr<ChildProcess> start_server(const ShellConfig& config);
// The start-up wait: probe; when nothing answers start the server, keep it and
// wait for the port (at most probe_count probes with their pauses). Blocks.
void ensure_server(const ShellConfig& config, ServerChild& child);

}  // namespace qzv::shell
