/*
 * Starts the local server process when nothing answers on its port, and watches, signals and stops
 * it. ensure_server probes the port, has the process spawned, places it in ServerChild and probes
 * again until it answers or the tries run out. Each ChildProcess has a waiter thread that alone
 * calls waitpid and publishes the result in a shared record, on which ended and stop rely. Where
 * both locks are needed, the one of ServerChild is taken before the one of the record.
 */
#include "server_child.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {
// Through the system calls: glibc's <sys/pidfd.h> declares them without C linkage.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}
}  // namespace

namespace qzv::shell {

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), reap_(std::make_shared<Reap>()) {
  // Opened before the waiter starts: an unreaped child keeps its pid, so the descriptor cannot
  // refer to another process. If this fails, pidfd_ is negative and signal falls back to the pid.
  pidfd_ = pidfd_open(pid, 0);
  // The waiter owns its share of the record, so releasing the child early
  // (replacing ServerChild's content) still reaps the process when it ends.
  waiter_ = std::thread([pid, reap = reap_] {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(reap->m);
    reap->done = true;
    // If waitpid fails there is no status to pass on, and the 0 stored instead reads as a normal
    // exit with code 0.
    reap->status = r == pid ? status : 0;
    reap->cv.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  // Destroying a joinable thread ends the program, and joining would block until the server exits.
  // The process itself gets no signal here and keeps running.
  if (waiter_.joinable()) waiter_.detach();
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildProcess::ended() const {
  std::lock_guard lock(reap_->m);
  return reap_->done;
}

void ChildProcess::signal(int sig) {
  if (pidfd_ >= 0) {
    pidfd_send_signal(pidfd_, sig, nullptr, 0);  // an ended process: ESRCH, ignored
    return;
  }
  // Without a pidfd the pid is signalled only while the waiter has not reaped it.
  std::lock_guard lock(reap_->m);
  if (!reap_->done) kill(pid_, sig);
}

ChildEnd ChildProcess::stop(std::chrono::milliseconds grace) {
  ChildEnd end;
  signal(SIGTERM);
  std::unique_lock lock(reap_->m);
  if (!reap_->cv.wait_for(lock, grace, [&] { return reap_->done; })) {
    // signal may take this same lock when there is no pidfd, and the waiter needs it to report the
    // end, so it cannot be held across the call.
    lock.unlock();
    signal(SIGKILL);
    // Says that the grace ran out, not how the process ended. It may still exit by itself just
    // before SIGKILL arrives, and then killed and exited are both true.
    end.killed = true;
    lock.lock();
    reap_->cv.wait(lock, [&] { return reap_->done; });
  }
  const int st = reap_->status;
  lock.unlock();
  if (waiter_.joinable()) waiter_.join();
  if (WIFEXITED(st)) {
    end.exited = true;
    end.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    end.term_signal = WTERMSIG(st);
  }
  return end;
}

// ---------------------------------------------------------------------------
// ServerChild

void ServerChild::store(std::unique_ptr<ChildProcess> child) {
  // Declared outside the locked block so that the previous child is destroyed after the lock is
  // released. It is let go, not stopped.
  std::unique_ptr<ChildProcess> old;
  {
    std::lock_guard lock(m_);
    old = std::move(child_);
    child_ = std::move(child);
  }
}

std::unique_ptr<ChildProcess> ServerChild::take() {
  std::lock_guard lock(m_);
  return std::move(child_);
}

bool ServerChild::holds() const {
  std::lock_guard lock(m_);
  return child_ != nullptr;
}

std::optional<bool> ServerChild::alive() const {
  std::lock_guard lock(m_);
  if (!child_) return std::nullopt;
  return !child_->ended();
}

std::optional<ChildEnd> ServerChild::stop(std::chrono::milliseconds grace) {
  // Held until the process has ended, so the other methods wait for that long. A second caller of
  // stop then finds nothing and gets no result.
  std::lock_guard lock(m_);
  std::unique_ptr<ChildProcess> child = std::move(child_);
  if (!child) return std::nullopt;
  return child->stop(grace);
}

// ---------------------------------------------------------------------------
// Probe and start

bool probe_server(int port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // A refused connection also makes the socket writable, so SO_ERROR has to tell success from
    // failure. A timeout leaves r at 0 and the answer at false.
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

namespace {

std::unique_ptr<ChildProcess> spawn_in(const fs::path& dir, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
  if (posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return nullptr;
  }
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which outlive the spawn call. The null added below
  // ends the list.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A path relative to the new working folder would be looked up from the old
  // one by posix_spawn: the program is always given absolute.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || pid <= 0) return nullptr;
  return std::make_unique<ChildProcess>(pid);
}

// Well-formed UTF-8 without NUL: the variable's value is a usable text.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: for E2 80 93, n is 3 and the mask 0x0F,
    // which leaves 2, and the two following bytes make it 0x2013.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses values written longer than needed, such as C0 80 for 0, as well as surrogates and
    // anything above 0x10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::unique_ptr<ChildProcess> start_dev_server(const ShellConfig& config) {
  if (!config.dev_fallback) return nullptr;
  const char* dir = std::getenv(DEV_SERVER_DIR_VAR);
  if (!dir || !*dir || !valid_utf8(dir)) return nullptr;
  std::error_code ec;
  fs::path folder = fs::absolute(dir, ec);
  if (ec) return nullptr;
  return spawn_in(folder, {DEV_INTERPRETER, DEV_ENTRY_SCRIPT});
}

}  // namespace

std::unique_ptr<ChildProcess> start_server(const ShellConfig& config) {
  if (config.exe_dir) {
    fs::path dir = *config.exe_dir / SERVER_DIR;
    fs::path exe = dir / SERVER_EXE;
    struct stat info {};
    if (stat(exe.c_str(), &info) == 0) {
      // Present: its start decides; a failed start does not fall back.
      return spawn_in(dir, {exe.string()});
    }
  }
  return start_dev_server(config);
}

// A server that already answers is used as it is, and the child record stays untouched. Otherwise
// the call blocks for at most probe_count rounds of probe and pause, and returns without saying
// whether the server came up.
void ensure_server(const ShellConfig& config, ServerChild& child) {
  if (probe_server(config.port, config.probe_timeout)) return;
  child.store(start_server(config));
  for (int i = 0; i < config.probe_count; ++i) {
    if (probe_server(config.port, config.probe_timeout)) return;
    std::this_thread::sleep_for(config.probe_pause);
  }
}

}  // namespace qzv::shell
