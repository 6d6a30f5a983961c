#include "harness.hpp"
#include "http_client.hpp"
#include "testing/loopback_port.hpp"
#include "testing/sanitizer_reports.hpp"
#include "testing/wine_run.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qzv::e2e {

int free_port() { return testing::loopback_port(); }

bool under_wine() { return testing::wine_run() != nullptr; }

std::chrono::milliseconds wine_patience(std::chrono::milliseconds bound) { return under_wine() ? bound * 3 : bound; }

std::string host_path(const fs::path& p) { return testing::server_path(p); }

fs::path server_program() {
  const testing::WineRun* wine = testing::wine_run();
  return wine ? wine->server : fs::path(QZV_SERVER_BIN);
}

std::string program_name(const std::string& stem) { return under_wine() ? stem + ".exe" : stem; }

namespace {
std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}
}  // namespace

ProfileHold::ProfileHold() {
  const testing::WineRun* wine = testing::wine_run();
  if (!wine) return;
  profile_ = wine->prefix / "drive_c" / "users" / user_name();
  lock_fd_ = ::open((wine->prefix / "qzv-e2e-profile.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open the profile's lock in the Wine prefix");
  while (::flock(lock_fd_, LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("cannot hold the Wine prefix's profile");
}

namespace {
fs::path set_aside(const fs::path& at) { return at.string() + ".qzv-held"; }
}  // namespace

ProfileHold::~ProfileHold() {
  // The profile's own folders come back: nothing that a later server writes
  // there reaches a folder of a test that has ended.
  for (auto at = linked_.rbegin(); at != linked_.rend(); ++at) {
    std::error_code ec;
    fs::remove(*at, ec);
    fs::rename(set_aside(*at), *at, ec);
    if (ec) fs::create_directories(*at, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the next test hold the profile
}

std::string ProfileHold::link(const fs::path& inside, const fs::path& folder) {
  if (lock_fd_ < 0) return folder.string();
  const fs::path at = profile_ / inside;
  fs::create_directories(at.parent_path());
  if (fs::is_symlink(at)) fs::remove(at);  // left by a test that was killed
  if (fs::exists(at)) fs::rename(at, set_aside(at));
  fs::create_directory_symlink(fs::absolute(folder), at);
  linked_.push_back(at);
  std::string named = "C:\\users\\" + user_name();
  for (const auto& part : inside) named += "\\" + part.string();
  return named;
}

std::string ProfileHold::join(const std::string& named, const fs::path& below) {
  if (!under_wine()) return (fs::path(named) / below).string();
  std::string out = named;
  for (const auto& part : below) out += "\\" + part.string();
  return out;
}

namespace {
// The environment of a Windows server under Wine. Wine hands a program every
// variable but PATH, HOME, TEMP and TMP (its own stand in for them); the
// program's PATH is the prefix's own with WINEPATH before it. So PATH's folders
// go to WINEPATH in the Windows form, and every value that is an absolute path of
// this side becomes the same file on Z:. The prefix and no debug output, no Mono
// and no Gecko, as the prefix was made; no display.
std::map<std::string, std::string> wine_environment(std::map<std::string, std::string> env,
                                                    const testing::WineRun& wine) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : env) {
    if (k == "PATH") {
      std::string win;
      size_t start = 0;
      while (start <= v.size()) {
        size_t end = v.find(':', start);
        if (end == std::string::npos) end = v.size();
        if (end > start && v[start] == '/') win += (win.empty() ? "" : ";") + testing::wine_path(v.substr(start, end - start));
        start = end + 1;
      }
      out["WINEPATH"] = win;
      out["PATH"] = "/usr/bin:/bin";
    } else if (v.empty() || v[0] != '/') {
      out[k] = v;
    } else {
      out[k] = testing::wine_path(v);
    }
  }
  // HOME is Wine's own (the prefix's owner's); the program never sees it.
  out.erase("HOME");
  if (const char* home = std::getenv("HOME")) out["HOME"] = home;
  out.erase("TMPDIR");
  out["WINEPREFIX"] = wine.prefix.string();
  out["WINEDEBUG"] = "-all";
  out["WINEDLLOVERRIDES"] = "mscoree=;mshtml=";
  out.erase("DISPLAY");
  return out;
}
}  // namespace

StationTree::StationTree(bool web_copy) : dir_("qzv-e2e") {
  if (web_copy)
    fs::copy(QZV_WEB_SOURCE, root() / "web", fs::copy_options::recursive);
  else
    fs::create_symlink(QZV_WEB_SOURCE, root() / "web");
}

void StationTree::write_config(json settings) {
  for (const char* key : {"http_port", "bridge_port", "mt5_port", "atas_port", "bookmap_port"})
    if (!settings.contains(key)) settings[key] = free_port();
  config_ = settings;
  testing::write_file(config_file(), json_out::config_file(settings));
}

void StationTree::write_config_text(const std::string& text) { testing::write_file(config_file(), text); }

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_code_) {
    // Killed, a process checks nothing at its end: a sanitizer build asks it to stop.
    if (testing::sanitizer_build) {
      ::kill(pid_, SIGTERM);
      wait_exit(10s);  // killed, reaped and checked when it does not end in time
      return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  check_reports();
}

void ServerProcess::check_reports() {
  if (!reports_) return;
  const std::string err_text = err();
  testing::check_sanitizer_reports(binary_, pid_, reports_->path(), std::string_view(err_text).substr(err_checked_));
  err_checked_ = err_text.size();
}

void ServerProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void ServerProcess::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const fs::path& binary) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  const testing::WineRun* wine = testing::wine_run();
  std::vector<std::string> argv_s{binary.string()};
  if (wine) {
    // Under Wine the Windows build's own servers stand in for the Linux ones;
    // the loader is exec'd, so that the pid is the Windows process's own.
    fs::path exe = binary;
    if (binary == fs::path(QZV_SERVER_BIN))
      exe = wine->server;
#ifdef QZV_PRODUCT_BIN
    else if (binary == PRODUCT_BIN)
      exe = wine->product;
#endif
    else if (binary.extension() != ".exe")
      throw std::runtime_error("under Wine only Windows programs are started, not " + binary.string());
    argv_s = {wine->loader.string(), exe.string()};
  }
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> full;
  for (const char* keep : {"PATH", "HOME", "TMPDIR", "LANG"})
    if (const char* v = std::getenv(keep)) full[keep] = v;
  if (testing::sanitizer_build) {
    if (!reports_) reports_ = std::make_unique<testing::TempDir>("qzv-e2e-reports");
    full.merge(testing::sanitizer_env(reports_->path()));
  }
  for (const auto& [k, v] : env) full[k] = v;
  if (wine) full = wine_environment(std::move(full), *wine);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : full) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  binary_ = binary;
  int rc = wine ? posix_spawnp(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data())
                : posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(rc));
  }
  readers_.emplace_back(&ServerProcess::reader, this, out_pipe[0], &out_);
  readers_.emplace_back(&ServerProcess::reader, this, err_pipe[0], &err_);
}

void ServerProcess::start_in(const StationTree& tree, const std::vector<std::string>& args,
                             std::map<std::string, std::string> env, const fs::path& binary) {
  env.emplace("QZV_ROOT", tree.root().string());
  start(args, env, binary);
}

bool ServerProcess::serve(const StationTree& tree, std::map<std::string, std::string> env,
                          const fs::path& binary) {
  start_in(tree, {}, std::move(env), binary);
  // A server that ended opens no port: the test fails now, not after the wait.
  const auto until = std::chrono::steady_clock::now() + wine_patience(20s);
  while (std::chrono::steady_clock::now() < until) {
    if (wait_for_port(tree.http_port(), 100)) return true;
    if (ended()) return false;
  }
  return false;
}

bool ServerProcess::ended() {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  check_reports();
  return true;
}

namespace {
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}
}  // namespace

bool ServerProcess::wait_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&] { return out().find(needle) != std::string::npos; }, timeout);
}

bool ServerProcess::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&] { return err().find(needle) != std::string::npos; }, timeout);
}

void ServerProcess::signal(int sig) {
  // Wine lets SIGTERM end the process at once, as SIGKILL does, without the
  // server's shutdown; a Windows server is asked to stop by Ctrl+C, which Wine
  // makes of SIGINT.
  if (sig == SIGTERM && testing::wine_run()) sig = SIGINT;
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + wine_patience(timeout);
  int status = 0;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_code_ = -1;
      for (auto& t : readers_)
        if (t.joinable()) t.join();
      check_reports();
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return exit_code_;
}

namespace {
// A Windows program's console text (the C runtime's text mode) ends its lines in
// CR LF; the tests read the lines as they read the Linux server's.
std::string console_lines(std::string text) {
  if (!testing::wine_run()) return text;
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r)
    if (!(text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n')) text[w++] = text[r];
  text.resize(w);
  return text;
}
}  // namespace

std::string ServerProcess::out() const {
  std::lock_guard lock(mutex_);
  return console_lines(out_);
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mutex_);
  return console_lines(err_);
}

}  // namespace qzv::e2e
