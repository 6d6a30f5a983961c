/*
 * Starts programs as child processes for the shell's tests and collects what they leave behind:
 * exit status, output, JSON lines and, in a sanitizer build, the sanitizers' reports. Process does
 * the spawning and reaping for FakeServer, while Xvfb and run_output spawn for themselves because
 * they need a pipe to the child. Tests learn of progress by polling files: the fake server appends
 * events to its record, and wait_listening and requests read that file afresh on each call.
 * ShellTree lays out a throwaway folder and the environment that points a shell at it. The last
 * functions reach a running program from outside, over HTTP or X11.
 */
#include "testing/shell_fixtures.hpp"
#include "loopback_port.hpp"
#include "sanitizer_reports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace qzv::shell::testing {

// mkdtemp writes the final name over the X characters, so it needs the string's own writable
// buffer. If it fails, path_ stays empty and the destructor removes nothing.
TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  char* made = mkdtemp(tmpl.data());
  path_ = made ? fs::path(made) : fs::path();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int free_port() { return qzv::testing::loopback_port(); }

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts. A limit of zero gives exactly one check.
bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return ok();
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line that does not parse is dropped. It may be the last line, still being written by the other
// process; a caller that polls gets it on a later read.
std::vector<json> read_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Process

namespace {
// Overlays env on this process's own environment, one entry per name. The map sorts "-" before
// letters, so a removal comes before a setting of the same name: {"-A", ""} with {"A", "1"} ends
// as A=1.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // "-NAME" removes NAME from the environment.
  for (const auto& [k, v] : env) {
    if (k.rfind("-", 0) == 0) all.erase(k.substr(1));
    else all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The test's entries over the sanitizers' options with the reports sent to dir.
// GTK, WebKitGTK and the libraries under them are built without frame pointers:
// the fast unwinder stops at their first frame, and a cache of theirs would show
// as glib's g_malloc alone, which no suppression of a library can match. The
// slow unwinder gives the whole allocation stack.
std::map<std::string, std::string> with_reports(const fs::path& dir, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = qzv::testing::sanitizer_env(dir);
  all["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0";
  // A test that sets ASAN_OPTIONS itself replaces the whole composed string; nothing is merged.
  // Names with a leading "-" pass through here and take effect in merged_env.
  for (const auto& [k, v] : env) all[k] = v;
  return all;
}

}  // namespace

// The order matters: the child is stopped first so that its reports are complete, and the log goes
// last because check_reports still reads it.
Process::~Process() {
  if (running()) {
    // Killed, a process checks nothing at its end: a sanitizer build asks it to stop.
    if (qzv::testing::sanitizer_build) {
      kill(pid_, SIGTERM);
      wait(10s);
    }
    if (running()) {
      kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  check_reports();
  std::error_code ec;
  if (!log_.empty()) fs::remove(log_, ec);
}

// output_checked_ marks how much of the log earlier calls have handed over. If one call saw 300
// bytes and the log now has 500, only the last 200 are passed on. The min keeps substr from
// throwing should the log be shorter than the mark.
void Process::check_reports() {
  if (!reports_) return;
  const std::string out = output();
  qzv::testing::check_sanitizer_reports(program_, pid_, reports_->path(),
                                        std::string_view(out).substr(std::min(output_checked_, out.size())));
  output_checked_ = out.size();
}

void Process::start(const fs::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const fs::path& cwd) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Must run before program_, pid_ and log_ are overwritten, since the previous run's reports and
  // output are looked up through them.
  check_reports();
  program_ = program;
  output_checked_ = 0;
  if (qzv::testing::sanitizer_build && !reports_) reports_ = std::make_unique<TempDir>("qzv-shell-reports");
  std::vector<std::string> envs = merged_env(reports_ ? with_reports(reports_->path(), env) : env);
  // These arrays hold pointers into argv and envs, so neither vector may change until posix_spawn
  // has returned. Both arrays must end with a null pointer.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  log_ = fs::temp_directory_path() / ("qzv-shell-proc-" + std::to_string(getpid()) + "-" +
                                      std::to_string(std::random_device{}()) + ".log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1, so both streams share one open file and one write
  // position and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  status_.reset();
  // A failed spawn is not reported here. It leaves pid_ at -1, for which wait returns nullopt at
  // once.
  if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

// Returns the exit code, or 128 plus the signal number for a killed child, so SIGKILL (9) gives
// 137. The result is kept because a child can be reaped only once. No value means that the child
// was still running at the limit or that there is none to wait for.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      check_reports();
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::signal(int sig) {
  // The check matters because kill with -1, the value a failed spawn leaves in pid_, would signal
  // every process the user may signal.
  if (running()) kill(pid_, sig);
}

std::string Process::output() const { return log_.empty() ? std::string() : read_text(log_); }

// ---------------------------------------------------------------------------
// Fake server

std::map<std::string, std::string> fake_env(int port, const fs::path& record, const json& script) {
  return {{"QZV_FAKE_PORT", std::to_string(port)},
          {"QZV_FAKE_RECORD", record.string()},
          {"QZV_FAKE_SCRIPT", script.dump()}};
}

// The second free_port() only supplies a number for the record's name, so that several fakes can
// share dir; the server listens on port.
FakeServer::FakeServer(const fs::path& dir, json script_, std::map<std::string, std::string> extra_)
    : port(free_port()), record_file(dir / ("fake-" + std::to_string(free_port()) + ".jsonl")),
      script(std::move(script_)), extra(std::move(extra_)) {}

std::map<std::string, std::string> FakeServer::env() const {
  auto e = fake_env(port, record_file, script);
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

// The fake opens its record for appending, so after a stop and another start the file holds the
// events of both runs.
void FakeServer::start() { process.start(QZV_FAKE_SERVER_BIN, {}, env()); }

void FakeServer::stop() {
  // SIGKILL also ends a fake that was told to ignore SIGTERM, and it leaves no signal event in the
  // record.
  process.signal(SIGKILL);
  process.wait(5s);
}

// The fake writes this event after listen has succeeded, so connections are accepted from then on.
// Reading the record instead of connecting adds no connection event to it.
bool FakeServer::wait_listening(std::chrono::milliseconds limit) const {
  return wait_for([&] {
    for (const json& e : record())
      if (e["event"] == "listening") return true;
    return false;
  }, limit);
}

std::vector<json> FakeServer::requests(const std::string& path) const {
  std::vector<json> out;
  // Only request events carry a path, and reading a missing key of a const json is undefined, so
  // the event has to be tested first.
  for (const json& e : record())
    if (e["event"] == "request" && e["path"] == path) out.push_back(e);
  return out;
}

// ---------------------------------------------------------------------------
// Shell tree

ShellTree::ShellTree(std::optional<fs::path> server_program) : dir("qzv-shell-tree") {
  fs::copy_file(QZV_SHELL_TEST_BIN, shell());
  if (server_program) {
    fs::create_directories(server_dir());
    // The copy is named qzv-server whatever the source is called, which lets a test put any
    // program in the server's place.
    fs::copy_file(*server_program, server_dir() / "qzv-server");
  }
}

std::vector<json> ShellTree::trace_of(const std::string& op) const {
  std::vector<json> out;
  for (const json& c : trace_lines())
    if (c.value("op", "") == op) out.push_back(c);
  return out;
}

// Meant for Process::start, which understands the leading "-": a QZV_DEV_SERVER_DIR set in the
// developer's environment is taken away. The resource and configuration folders lie inside the
// tree, apart from the user's own.
std::map<std::string, std::string> ShellTree::env(int port, int probes, int pause_ms) const {
  return {{"QZV_SHELL_HOST", "fake"},
          {"QZV_SHELL_TRACE", trace().string()},
          {"QZV_SHELL_PORT", std::to_string(port)},
          {"QZV_SHELL_PROBES", std::to_string(probes)},
          {"QZV_SHELL_PROBE_PAUSE_MS", std::to_string(pause_ms)},
          {"QZV_SHELL_RESOURCE_DIR", (dir.path() / "resources").string()},
          {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
          {"-QZV_DEV_SERVER_DIR", ""}};
}

// ---------------------------------------------------------------------------
// Xvfb

Xvfb::Xvfb() {
  // With -displayfd the server picks a free display itself and writes its number and a newline to
  // the pipe once it is ready. On any failure display_ stays empty.
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The read end first: the pipe may itself sit on descriptor 3.
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  // If the write end already is descriptor 3, closing it would take away the one the server writes
  // to.
  if (fds[1] != 3) posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"};
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy must go, or the read below would not see the end of the pipe when Xvfb dies
  // early.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + 10s;
  // The number can arrive in pieces, and only the newline shows that it is complete: "1" followed
  // by "2\n" gives ":12". The short poll lets the loop notice the deadline.
  while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

// Returns standard output only; the exit status is dropped, and a program that cannot be started
// gives an empty string.
std::string run_output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // A sanitizer build keeps the program's reports, and its standard error for
  // UndefinedBehaviorSanitizer's, in a folder of the call.
  std::optional<TempDir> reports;
  if (qzv::testing::sanitizer_build) reports.emplace("qzv-shell-reports");
  const fs::path err_file = reports ? reports->path() / "stderr" : fs::path("/dev/null");
  std::vector<std::string> envs = merged_env(reports ? with_reports(reports->path(), env) : env);
  std::vector<char*> av, ev;
  std::vector<std::string> args = argv;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end, the read loop would never reach the end of the output.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    // The pipe is drained before waitpid: a child with more output than the pipe holds would block
    // in write and never exit.
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int st;
    waitpid(pid, &st, 0);
  }
  close(fds[0]);
  if (rc == 0 && reports) qzv::testing::check_sanitizer_reports(args[0], pid, reports->path(), read_text(err_file));
  return out;
}

}  // namespace qzv::shell::testing

#include <curl/curl.h>

namespace qzv::shell::testing {

namespace {
size_t keep(char* d, size_t s, size_t n, void* out) {
  // libcurl may deliver the body in several pieces, and it aborts the transfer if the returned
  // count differs from what it passed.
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}
}  // namespace

// A status of 0 means that the transfer itself failed, for example because nothing listens on the
// port.
std::pair<long, std::string> http_post(int port, const std::string& path, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path, out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer and measures the text up to its first null byte, so body must
  // stay unchanged until the transfer is over.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return {status, out};
}

}  // namespace qzv::shell::testing

#include <X11/Xlib.h>

namespace qzv::shell::testing {

// Sends the message a window manager sends when the user closes a window, so the program runs its
// own closing path. True says that the event was sent, not that the window has closed.
bool send_close_request(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status ok = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
}

// An empty entry in PATH yields the bare name, which is looked up in the current folder. For "a:b"
// the starts are 0 and 2, and the next one, 4, lies past the size of 3 and ends the loop.
bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace qzv::shell::testing
