#include "platform/process.hpp"

#include <algorithm>

#include "platform/process_lines.hpp"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

namespace qzv::process {

// The Windows forms of current_environment, which and run live in process_win.cpp.
#ifndef _WIN32
namespace {

using Clock = std::chrono::steady_clock;

// How long a poll waits at most before the cancel token and the child are looked at again.
constexpr std::chrono::milliseconds POLL_SLICE{25};
// After the child has ended, how long its pipes may stay open (held by a process it
// left behind) before the rest of the group is killed and the run ends.
constexpr std::chrono::milliseconds EXIT_DRAIN_GRACE{2000};
// How long the end of a killed child is awaited before it is left to a reaper thread.
constexpr std::chrono::milliseconds KILL_WAIT{5000};
constexpr size_t READ_CHUNK = 65536;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE in the calling thread while a run writes to a child's standard
// input, so a child that closes its input early yields EPIPE instead of ending
// the server; a SIGPIPE raised meanwhile is taken off the thread before the old
// mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (was_blocked_) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  bool was_blocked_ = false;
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// True once the child has ended; it is not reaped, so its process id (and with it
// the group id) cannot be taken by another process yet.
bool child_ended(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

// Kills the child's whole group (the child leads it), then reaps the child.
// Answers its exit status.
std::optional<int> kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  auto until = Clock::now() + KILL_WAIT;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child stuck in the kernel: leave the reaping to a thread so no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::string describe_errno(int err) { return std::strerror(err); }

bool is_executable_file(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace
#endif

// ---------------------------------------------------------------------------
// CancelToken

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  {
    std::lock_guard lock(state_->mu);
    state_->flag.store(true);
  }
  state_->cv.notify_all();
}

bool CancelToken::cancelled() const { return state_->flag.load(); }

bool CancelToken::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->flag.load(); });
}

// ---------------------------------------------------------------------------
// Environment and search path

void env_set(Environment& env, std::string_view name, std::string_view value) {
  env_remove(env, name);
  env.emplace_back(std::string(name), std::string(value));
}

void env_remove(Environment& env, std::string_view name) {
#ifdef _WIN32
  // Windows' variable names are the same in any case: "Path" is PATH.
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; };
  std::erase_if(env, [&](const auto& kv) {
    return std::equal(kv.first.begin(), kv.first.end(), name.begin(), name.end(), [&](char a, char b) {
      return upper(static_cast<unsigned char>(a)) == upper(static_cast<unsigned char>(b));
    });
  });
#else
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
#endif
}

#ifndef _WIN32
Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<fs::path> which(const std::vector<std::string>& names,
                              const std::optional<std::string>& search_path) {
  std::string path_var;
  if (search_path) {
    path_var = *search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  } else {
    path_var = "/bin:/usr/bin";
  }
  std::vector<std::string> dirs;
  size_t start = 0;
  for (;;) {
    auto colon = path_var.find(':', start);
    dirs.push_back(path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (name.find('/') != std::string::npos) {
      if (is_executable_file(name)) return fs::absolute(name);
      continue;
    }
    for (const auto& dir : dirs) {
      fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
      if (is_executable_file(candidate)) {
        std::error_code ec;
        auto abs = fs::absolute(candidate, ec);
        return ec ? candidate : abs.lexically_normal();
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// run

RunResult run(const RunOptions& options) {
  RunResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.outcome = Outcome::not_found;
    return result;
  }

  fs::path exe = options.argv[0];
  if (options.argv[0].find('/') == std::string::npos) {
    auto found = which({options.argv[0]});
    if (!found) {
      result.outcome = Outcome::not_found;
      return result;
    }
    exe = *found;
  } else if (exe.is_relative()) {
    std::error_code ec;
    exe = fs::absolute(exe, ec);
  }
  if (options.cwd) {
    std::error_code ec;
    if (!fs::is_directory(*options.cwd, ec)) {
      result.outcome = Outcome::start_failed;
      result.error = describe_errno(ENOENT) + ": '" + options.cwd->string() + "'";
      return result;
    }
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    result.outcome = Outcome::start_failed;
    result.error = describe_errno(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  const Environment env = options.env ? *options.env : current_environment();
  env_store.reserve(env.size());
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.outcome = rc == ENOENT ? Outcome::not_found : Outcome::start_failed;
    result.error = describe_errno(rc);
    return result;
  }

  in_r.reset();
  out_w.reset();
  err_w.reset();
  set_nonblocking(in_w.fd);
  set_nonblocking(out_r.fd);
  set_nonblocking(err_r.fd);

  SigpipeGuard sigpipe_guard;
  const auto deadline = Clock::now() + options.timeout;
  size_t written = 0;
  if (options.stdin_data.empty()) in_w.reset();

  detail::LineFeed lines(options.on_line, result);
  bool ended = false;
  std::optional<Clock::time_point> drain_until;

  // Reads what a pipe holds now; false at its end (or on a read error).
  auto drain = [&](Fd& fd, std::string& into) {
    char buf[READ_CHUNK];
    for (;;) {
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
  };

  for (;;) {
    if (options.cancel && options.cancel->cancelled()) {
      result.outcome = Outcome::cancelled;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      result.outcome = Outcome::timed_out;
      break;
    }
    if (!ended && child_ended(pid)) ended = true;
    if (ended && !out_r.open() && !err_r.open()) {
      result.outcome = Outcome::exited;
      break;
    }
    if (ended) {
      if (!drain_until) drain_until = now + EXIT_DRAIN_GRACE;
      if (now >= *drain_until) {
        result.outcome = Outcome::exited;
        break;
      }
    }

    pollfd fds[3];
    int nfds = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_r.open()) {
      out_idx = nfds;
      fds[nfds++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.open()) {
      err_idx = nfds;
      fds[nfds++] = {err_r.fd, POLLIN, 0};
    }
    if (in_w.open()) {
      in_idx = nfds;
      fds[nfds++] = {in_w.fd, POLLOUT, 0};
    }
    auto wait = std::min<std::chrono::milliseconds>(
        POLL_SLICE, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                        std::chrono::milliseconds(1));
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(wait.count()));
    if (pr < 0 && errno != EINTR) {
      // Should not happen; do not spin.
      std::this_thread::sleep_for(POLL_SLICE);
      continue;
    }
    if (pr <= 0) continue;

    if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      while (written < options.stdin_data.size()) {
        ssize_t n = ::write(in_w.fd, options.stdin_data.data() + written,
                            options.stdin_data.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A child that closed its input (broken pipe, reset): nothing more goes in.
        written = options.stdin_data.size();
        break;
      }
      if (written >= options.stdin_data.size()) in_w.reset();
    }
    if (err_idx >= 0 && (fds[err_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!drain(err_r, result.err)) err_r.reset();
    }
    if (out_idx >= 0 && (fds[out_idx].revents & (POLLIN | POLLHUP | POLLERR))) {
      bool open = drain(out_r, result.out);
      lines.pump();
      if (!open) {
        out_r.reset();
        lines.finish();
      }
      if (lines.stopped()) {
        result.outcome = Outcome::stopped_by_reader;
        break;
      }
    }
  }

  // Every way out: the group goes, the child is reaped.
  result.exit_code = kill_and_reap(pid);
  if (result.outcome == Outcome::exited) {
    // Whatever the group wrote before it went.
    if (err_r.open()) drain(err_r, result.err);
    if (out_r.open()) {
      drain(out_r, result.out);
      lines.finish();
      if (lines.stopped()) result.outcome = Outcome::stopped_by_reader;
    }
  }
  lines.rethrow();
  return result;
}

#endif

}  // namespace qzv::process
