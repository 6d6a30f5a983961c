#pragma once
// Fixtures of the shell's tests: temporary folders, free ports, the fake server
// as a process, the test build of qzv-shell in a folder of its own with the
// fake (or another program) as its qzv-server, and a private Xvfb display.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace qzv::shell::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qzv-shell-test");
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int free_port();
bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit,
              std::chrono::milliseconds step = 20ms);
// Every line of a JSON-lines file that parses.
std::vector<json> read_lines(const fs::path& file);
std::string read_text(const fs::path& file);

// A child process with its environment (over the test's own), reaped by wait().
// In a sanitizer build its reports (and those of what it starts) go to a folder
// of the object, and the test fails with them once it ended; one still running
// when the object goes is stopped with SIGTERM first, so that its leak check runs.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  void start(const fs::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const fs::path& cwd = {});
  // The exit code (128 + signal for a signal), or nullopt when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  std::string output() const;  // stdout and stderr, when captured

 private:
  void check_reports();
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path log_;
  fs::path program_;
  std::unique_ptr<TempDir> reports_;
  size_t output_checked_ = 0;
};

// The fake server as a process of the test, on its own port.
struct FakeServer {
  explicit FakeServer(const fs::path& dir, json script = json::array(), std::map<std::string, std::string> extra = {});
  void start();
  void stop();  // SIGKILL, nothing recorded
  std::vector<json> record() const { return read_lines(record_file); }
  std::vector<json> requests(const std::string& path) const;
  std::map<std::string, std::string> env() const;
  bool wait_listening(std::chrono::milliseconds limit = 5s) const;

  int port;
  fs::path record_file;
  json script;
  std::map<std::string, std::string> extra;
  Process process;
};

// The fake server's environment for a given port and record file.
std::map<std::string, std::string> fake_env(int port, const fs::path& record, const json& script);

// A folder with a copy of the test build of qzv-shell and, when given, a server
// program as qzv-server/qzv-server beside it.
struct ShellTree {
  explicit ShellTree(std::optional<fs::path> server_program = fs::path(QZV_FAKE_SERVER_BIN));
  fs::path shell() const { return dir.path() / "qzv-shell"; }
  fs::path server_dir() const { return dir.path() / "qzv-server"; }
  fs::path trace() const { return dir.path() / "trace.jsonl"; }
  std::vector<json> trace_lines() const { return read_lines(trace()); }
  std::vector<json> trace_of(const std::string& op) const;
  // The shell's environment with the fake layer and its trace on the port.
  std::map<std::string, std::string> env(int port, int probes = 100, int pause_ms = 300) const;

  TempDir dir;
};

// A private X display: Xvfb -displayfd on a screen of 1600x1200x24.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a program and gives its standard output (for xdotool and the overlay
// driver); in a sanitizer build the test fails with the program's reports.
std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

}  // namespace qzv::shell::testing

namespace qzv::shell::testing {
// A POST of a JSON body to the loopback port; the status (0: no answer) and body.
std::pair<long, std::string> http_post(int port, const std::string& path, const std::string& body);
}  // namespace qzv::shell::testing

namespace qzv::shell::testing {
// What a window manager's close button sends: WM_DELETE_WINDOW to the window.
bool send_close_request(const std::string& display, unsigned long window);
bool program_on_path(const std::string& name);
}  // namespace qzv::shell::testing
