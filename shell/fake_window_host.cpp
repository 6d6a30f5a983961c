/*
 * Stands in for a window system by keeping a table of windows in memory and logging what is asked
 * of it. Window operations first record a JSON object, then look up the label and the scripted
 * failures, and only then change the stored state, so refused calls show up in the log too. Jobs
 * go through a queue guarded by jobs_mutex_, which run drains until an exit job sets the exit
 * state, while run_pending and run_for drain one batch at a time. The window table, the call list
 * and the failure set are not under that mutex, so methods that use them belong on one thread;
 * post may come from others.
 */
#include "fake_window_host.hpp"

#include <algorithm>

namespace qzv::shell {

FakeWindowHost::FakeWindowHost(const fs::path& trace_file) {
  // If the file cannot be opened, the stream tests false and calls are kept in memory only.
  trace_.emplace(trace_file, std::ios::app | std::ios::binary);
}

void FakeWindowHost::record(json call) {
  {
    // The lock covers the trace stream, which note writes to as well; calls_ is appended after it
    // is released.
    std::lock_guard lock(jobs_mutex_);
    if (trace_ && *trace_) {
      *trace_ << call.dump() << '\n';
      // Flushing after each line keeps the file complete up to the last call even if the process
      // dies.
      trace_->flush();
    }
  }
  calls_.push_back(std::move(call));
}

void FakeWindowHost::note(json event) {
  std::lock_guard lock(jobs_mutex_);
  if (trace_ && *trace_) {
    *trace_ << event.dump() << '\n';
    trace_->flush();
  }
}

// A failure scripted for "*" matches every label of that operation. Entries stay in force, since
// no method takes them out.
bool FakeWindowHost::failing(const std::string& op, const std::string& label) const {
  return failures_.count({op, label}) || failures_.count({op, "*"});
}

FakeWindowHost::Window* FakeWindowHost::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::optional<std::string> FakeWindowHost::create(const WindowSpec& s) {
  record(json{{"op", "create"}, {"label", s.label}, {"url", s.url}, {"title", s.title},
              {"width", s.width}, {"height", s.height}, {"min_width", s.min_width},
              {"min_height", s.min_height}});
  if (failing("create", s.label)) return std::string("window could not be created");
  // Checked before the insert, because the assignment through windows_[s.label] would replace the
  // existing window and list its label twice in order_.
  if (windows_.count(s.label)) return "a window with the label `" + s.label + "` already exists";
  Window w;
  w.spec = s;
  // The starting size is taken as given; the minimum is applied only by set_size and set_min_size.
  w.width = s.width;
  w.height = s.height;
  w.min_width = s.min_width;
  w.min_height = s.min_height;
  windows_[s.label] = std::move(w);
  order_.push_back(s.label);
  return std::nullopt;
}

bool FakeWindowHost::has(const std::string& label) const { return windows_.count(label) > 0; }
std::vector<std::string> FakeWindowHost::labels() const { return order_; }

bool FakeWindowHost::is_minimized(const std::string& label) {
  record(json{{"op", "is_minimized"}, {"label", label}});
  Window* w = find(label);
  // An unknown label and a scripted failure both read as "not minimized".
  return w && !failing("is_minimized", label) && w->minimized;
}

bool FakeWindowHost::step(const char* op, const std::string& label, const std::function<void(Window&)>& apply) {
  record(json{{"op", op}, {"label", label}});
  Window* w = find(label);
  if (!w || failing(op, label)) return false;
  apply(*w);
  return true;
}

bool FakeWindowHost::restore(const std::string& label) {
  return step("restore", label, [](Window& w) { w.minimized = false; });
}
bool FakeWindowHost::focus(const std::string& label) {
  return step("focus", label, [](Window&) {});
}
bool FakeWindowHost::unmaximize(const std::string& label) {
  return step("unmaximize", label, [](Window& w) { w.maximized = false; });
}
bool FakeWindowHost::maximize(const std::string& label) {
  return step("maximize", label, [](Window& w) { w.maximized = true; });
}
bool FakeWindowHost::center(const std::string& label) {
  return step("center", label, [](Window&) {});
}

bool FakeWindowHost::set_size(const std::string& label, double width, double height) {
  record(json{{"op", "set_size"}, {"label", label}, {"width", width}, {"height", height}});
  Window* w = find(label);
  if (!w || failing("set_size", label)) return false;
  // A request below the minimum is raised, not refused: asking for 300 with a minimum of 400
  // stores 400 and still returns true.
  w->width = std::max(width, w->min_width);
  w->height = std::max(height, w->min_height);
  return true;
}

bool FakeWindowHost::set_min_size(const std::string& label, double width, double height) {
  record(json{{"op", "set_min_size"}, {"label", label}, {"width", width}, {"height", height}});
  Window* w = find(label);
  if (!w || failing("set_min_size", label)) return false;
  w->min_width = width;
  w->min_height = height;
  // A raised minimum grows the window at once: a width of 500 with a new minimum of 640 becomes
  // 640. Lowering the minimum leaves the size alone.
  w->width = std::max(w->width, width);
  w->height = std::max(w->height, height);
  return true;
}

bool FakeWindowHost::set_icon(const std::string& label, const Icon& icon) {
  // Logs the length of the pixel data instead of the pixels, which keeps the trace line short.
  record(json{{"op", "set_icon"}, {"label", label}, {"width", icon.width}, {"height", icon.height},
              {"bytes", icon.rgba.size()}});
  Window* w = find(label);
  if (!w || failing("set_icon", label)) return false;
  w->icon = icon;
  return true;
}

bool FakeWindowHost::eval(const std::string& label, const std::string& script) {
  record(json{{"op", "eval"}, {"label", label}, {"script", script}});
  return find(label) && !failing("eval", label);
}

bool FakeWindowHost::destroy(const std::string& label) {
  record(json{{"op", "destroy"}, {"label", label}});
  if (!find(label) || failing("destroy", label)) return false;
  windows_.erase(label);
  // order_ has to lose the label together with windows_, or labels() would list a window that
  // has() denies.
  order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
  return true;
}

void FakeWindowHost::set_close_guard(const std::string& label, CloseGuard guard) {
  record(json{{"op", "set_close_guard"}, {"label", label}});
  // Without such a window the guard is dropped, so the window must be created first.
  if (Window* w = find(label)) w->guard = std::move(guard);
}

void FakeWindowHost::set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }

bool FakeWindowHost::post(Job job) {
  std::lock_guard lock(jobs_mutex_);
  if (ended_) return false;
  jobs_.push_back(std::move(job));
  jobs_cv_.notify_all();
  return true;
}

void FakeWindowHost::exit(int code) {
  record(json{{"op", "exit"}, {"code", code}});
  // Like a framework's exit request: it takes effect when the loop runs next,
  // after the jobs queued before it.
  post([this, code] {
    // Taking the mutex here works only because run and run_pending call jobs with it released; it
    // is not recursive.
    std::lock_guard lock(jobs_mutex_);
    exit_requested_ = true;
    exit_code_ = code;
    jobs_cv_.notify_all();
  });
}

int FakeWindowHost::run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_cv_.wait(lock, [&] { return exit_requested_ || !jobs_.empty(); });
      // Tested before the next job is taken, so jobs queued behind the exit job never run here.
      // With A, exit(3), B queued, A runs, the exit job sets the state, and run returns 3 with B
      // still in the queue.
      if (exit_requested_) {
        ended_ = true;
        return exit_code_.value_or(0);
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked so that the job can itself call post or exit.
    job();
  }
}

size_t FakeWindowHost::run_pending() {
  std::deque<Job> now;
  {
    std::lock_guard lock(jobs_mutex_);
    // Swapping the queue out fixes the batch: if A posts B while running, the result is 1 and B
    // waits for the next call. The exit state is not consulted, so jobs after an exit job in the
    // same batch still run.
    now.swap(jobs_);
  }
  for (Job& j : now) j();
  return now.size();
}

size_t FakeWindowHost::run_for(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(jobs_mutex_);
    jobs_cv_.wait_for(lock, wait, [&] { return !jobs_.empty(); });
  }
  // The lock is released by now, as run_pending takes it again. After a timeout with nothing
  // queued this returns 0.
  return run_pending();
}

bool FakeWindowHost::exit_requested() const {
  std::lock_guard lock(jobs_mutex_);
  return exit_requested_;
}

std::optional<int> FakeWindowHost::exit_code() const {
  std::lock_guard lock(jobs_mutex_);
  return exit_code_;
}

std::vector<json> FakeWindowHost::calls() const { return calls_; }

std::vector<json> FakeWindowHost::calls_of(const std::string& op) const {
  std::vector<json> out;
  // Relies on every recorded object having an "op" key, since operator[] on a const json does not
  // add a missing one.
  for (const json& c : calls_)
    if (c["op"] == op) out.push_back(c);
  return out;
}

void FakeWindowHost::clear_calls() { calls_.clear(); }

void FakeWindowHost::fail(const std::string& op, const std::string& label) { failures_.insert({op, label}); }

void FakeWindowHost::set_minimized(const std::string& label, bool on) {
  if (Window* w = find(label)) w->minimized = on;
}

void FakeWindowHost::set_hidden(const std::string& label, bool on) {
  if (Window* w = find(label)) w->hidden = on;
}

const FakeWindowHost::Window* FakeWindowHost::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeWindowHost::press_close(const std::string& label) {
  record(json{{"op", "close_request"}, {"label", label}});
  Window* w = find(label);
  if (!w) return false;
  if (w->guard) {
    CloseGuard guard = w->guard;  // the guard may touch the window table
    // True from the guard means the close is refused and the window stays. After this call w may
    // dangle, so the removal below goes by label and does nothing if the guard already destroyed
    // the window.
    if (guard()) return false;
  }
  windows_.erase(label);
  order_.erase(std::remove(order_.begin(), order_.end(), label), order_.end());
  return true;
}

std::optional<std::string> FakeWindowHost::call_command(const std::string& name, const json& args) {
  record(json{{"op", "command"}, {"name", name}, {"args", args}});
  if (!commands_) return std::string("command ") + name + " not found";
  return commands_(name, args);
}

}  // namespace qzv::shell
