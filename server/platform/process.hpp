#pragma once
// Child processes: started directly (no shell) in a process group of their own
// (on Windows a job object, without a console window), with standard input,
// output and error piped and pumped concurrently, so neither side can block on a
// full pipe. A time-out, a cancel or a stop asked by the line reader kills the
// whole group and reaps the child; every way out of run() leaves no process of
// the group behind. On Windows a command script (.cmd, .bat) runs through the
// command interpreter with each argument quoted; an argument it could not pass on
// as written (a quote, %, a line end) is refused as a start failure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzv::process {

namespace fs = std::filesystem;

// A cancel request shared between the caller and the worker that runs a blocking
// operation. Copies share one state; a default-constructed token can be cancelled
// too. Thread-safe.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Waits up to d; true when the token was (or becomes) cancelled.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
};

// Environment as name/value pairs, in the order given.
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment.
Environment current_environment();
// Sets (replacing) or removes a variable in an environment list.
void env_set(Environment& env, std::string_view name, std::string_view value);
void env_remove(Environment& env, std::string_view name);

// The full (absolute) path of the first name found on the search path, each name
// tried in every folder of `search_path` (default: the PATH variable; folders
// apart by ':', on Windows by ';') before the next name; only regular files that
// may be executed count (on Windows: with an extension of PATHEXT).
std::optional<fs::path> which(const std::vector<std::string>& names,
                              const std::optional<std::string>& search_path = std::nullopt);

struct RunOptions {
  std::vector<std::string> argv;   // argv[0]: a path, or a name looked up on PATH
  std::string stdin_data;          // written, then standard input is closed
  std::optional<fs::path> cwd;     // nullopt: this process's folder
  std::optional<Environment> env;  // nullopt: this process's environment
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  const CancelToken* cancel = nullptr;
  // Called with every complete line of standard output (the bytes before "\n",
  // a trailing "\r" removed, not decoded) and a last unterminated one; answering
  // false stops the run. An exception thrown by it stops the run too (the group
  // is killed and reaped first) and passes on to the caller of run().
  std::function<bool(const std::string& line)> on_line;
};

enum class Outcome {
  exited,             // the child ended by itself
  not_found,          // the executable does not exist
  start_failed,       // any other start error (see RunResult::error)
  timed_out,
  cancelled,
  stopped_by_reader,
};

struct RunResult {
  Outcome outcome = Outcome::start_failed;
  // The exit status: the exit code, or minus the signal number that ended the
  // child (on Windows, a tree that was stopped reports 1). Empty when the child
  // never started.
  std::optional<int> exit_code;
  std::string out;        // all of standard output (raw bytes)
  std::string err;        // all of standard error (raw bytes)
  size_t lines = 0;       // lines handed to on_line
  std::string error;      // the system's description of a start failure
};

// Runs one child to its end. Never throws, except what on_line throws.
RunResult run(const RunOptions& options);

struct StartResult {
  bool ok = false;
  std::string error;  // the operating system's reason when !ok
};

// Hands a file to the desktop's default program for its type, detached from the
// server: the program outlives neither a lock nor a socket of ours, is never our
// child to reap and does not end with us. The path is passed as one argument,
// never through a shell. Off Windows the program is xdg-open, found on the search
// path. Blocks until the program has started: call from a worker thread.
StartResult open_with_default_program(const fs::path& file);

}  // namespace qzv::process
