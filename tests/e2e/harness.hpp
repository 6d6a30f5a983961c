#pragma once
// Starts the real server against a temporary root and data folder with free
// ports, reads what it prints, and stops it. Nothing is written into the checkout.
// The binary is qzv-server-test (the server with the test seam: extra CA, host
// map, the feeds' test addresses) unless a test names qzv-server (PRODUCT_BIN).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_out.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef QZV_PRODUCT_BIN
// The product binary, which reads no test override.
inline const fs::path PRODUCT_BIN = QZV_PRODUCT_BIN;
#endif

// A loopback port that was free a moment ago.
int free_port();

// The Windows run (testing/wine_run.hpp): the same tests against the Windows
// build's servers under Wine, which stop on SIGINT (Ctrl+C) where a Linux one
// is sent SIGTERM.
bool under_wine();
// The bound of a wait for the server (its start, its end): under Wine three
// times the Linux one. A Windows server under Wine does the same work several
// times slower on a busy machine (every file and socket call goes through the
// wineserver; the recorder's seeded burst takes 35-110 s instead of 15): what the
// tests check stays the same, only how long they wait for it grows.
std::chrono::milliseconds wine_patience(std::chrono::milliseconds bound);
// A path of this side as the server reads and writes it: under Wine on Z:.
std::string host_path(const fs::path& p);
// The program the harness starts for QZV_SERVER_BIN (under Wine the Windows
// test server), and a program's file name as the server's system spells it.
fs::path server_program();
std::string program_name(const std::string& stem);

// The user's folders a test gives the server (its desktop, documents, local
// application data). The Linux server takes them from HOME and LOCALAPPDATA;
// under Wine they are the prefix's, whatever a test sets (Wine sets USERPROFILE,
// LOCALAPPDATA and the known folders itself), and one prefix serves the whole
// run. So under Wine a test holds the prefix's profile while it runs (one such
// test at a time across the shards) with the profile's folder pointing at its
// own; on Linux this does nothing.
class ProfileHold {
 public:
  ProfileHold();
  ~ProfileHold();
  ProfileHold(const ProfileHold&) = delete;
  ProfileHold& operator=(const ProfileHold&) = delete;
  // Lets the server's <profile>/<inside> ("Desktop", "AppData/Local") be
  // `folder`; returns the folder as the server names it.
  std::string link(const fs::path& inside, const fs::path& folder);
  // A path below a folder of link(), as the server names it.
  static std::string join(const std::string& named, const fs::path& below);

 private:
  int lock_fd_ = -1;
  fs::path profile_;
  std::vector<fs::path> linked_;
};

// A development-run tree: root/ with web/ (linked to the checkout's pages) and
// root/config.json, data in root/data unless moved.
class StationTree {
 public:
  // web_copy: a copy of the checkout's pages (that a test may change) instead of a link.
  explicit StationTree(bool web_copy = false);
  const fs::path& root() const { return dir_.path(); }
  fs::path data_dir() const { return root() / "data"; }
  fs::path config_file() const { return root() / "config.json"; }
  // Writes config.json with the given settings, plus free ports for every listener
  // that is not set already.
  void write_config(json settings = json::object());
  void write_config_text(const std::string& text);
  const json& config() const { return config_; }
  int http_port() const { return config_.value("http_port", 0); }

 private:
  testing::TempDir dir_;
  json config_;
};

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary with the arguments; env entries are set over a clean
  // environment that keeps PATH and HOME (and in a sanitizer build the
  // sanitizers' options, with the reports sent to a folder of this object).
  void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& binary = QZV_SERVER_BIN);
  // Starts with QZV_ROOT at the tree's root.
  void start_in(const StationTree& tree, const std::vector<std::string>& args = {},
                std::map<std::string, std::string> env = {}, const fs::path& binary = QZV_SERVER_BIN);
  // Starts in the tree and waits until the HTTP port answers (false at once
  // when the server ends first).
  bool serve(const StationTree& tree, std::map<std::string, std::string> env = {},
             const fs::path& binary = QZV_SERVER_BIN);

  bool wait_stdout(const std::string& needle, std::chrono::milliseconds timeout = 20s);
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout = 20s);
  void signal(int sig);
  // The exit code, or nullopt when it did not end in time (it is then killed).
  // In a sanitizer build the test fails with every report the process (or one it
  // started) wrote; one still running when the object goes is stopped with
  // SIGTERM first, so that it ends as a stopped server does and checks for leaks.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

 private:
  void reader(int fd, std::string* sink);
  // Reaps the process when it ended (then checks its reports); false while it runs.
  bool ended();
  void check_reports();
  int pid_ = -1;
  fs::path binary_;
  std::unique_ptr<testing::TempDir> reports_;
  size_t err_checked_ = 0;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// The bound of a wait for the simulator's first data: its seeded history on every
// contract, a window's first series (a subscription made before the history is in
// stays pending and is answered when it comes). The unoptimised server of the
// sanitizer build alone on a loaded machine has the history of all five contracts
// about 6 s after its start, and several times that while the rest of the suite
// runs beside it. Each such wait ends as soon as its condition holds, so the bound
// is the same generous one in every build.
inline constexpr std::chrono::seconds FIRST_DATA_WAIT{120};

// Polls a condition every 50 ms until it holds or the time is up; the last look
// decides, so a condition that turns true at the deadline still counts.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace qzv::e2e
