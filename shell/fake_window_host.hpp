#pragma once
// A window layer without windows, for tests: it records every call in order
// (and, when given a trace file, writes each as one JSON line), keeps the state
// that the shell can ask about, and lets a test script failures, the minimized
// or hidden state and close requests. Its main loop is a plain job queue.
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "window_host.hpp"

namespace qzv::shell {

class FakeWindowHost : public WindowHost {
 public:
  struct Window {
    WindowSpec spec;
    bool minimized = false;
    bool hidden = false;
    bool maximized = false;
    double width = 0, height = 0, min_width = 0, min_height = 0;
    std::optional<Icon> icon;
    CloseGuard guard;
  };

  FakeWindowHost() = default;
  // Writes the trace to the file as well (appending, one JSON object a line).
  explicit FakeWindowHost(const fs::path& trace_file);

  std::optional<std::string> create(const WindowSpec& spec) override;
  bool has(const std::string& label) const override;
  std::vector<std::string> labels() const override;
  bool is_minimized(const std::string& label) override;
  bool restore(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool unmaximize(const std::string& label) override;
  bool maximize(const std::string& label) override;
  bool set_size(const std::string& label, double width, double height) override;
  bool set_min_size(const std::string& label, double width, double height) override;
  bool center(const std::string& label) override;
  bool set_icon(const std::string& label, const Icon& icon) override;
  bool eval(const std::string& label, const std::string& script) override;
  bool destroy(const std::string& label) override;
  void set_close_guard(const std::string& label, CloseGuard guard) override;
  void set_command_handler(CommandHandler handler) override;
  bool post(Job job) override;
  void exit(int code) override;
  int run() override;

  // --- for tests (main thread) ---
  // The recorded calls, oldest first: {"op": ..., "label": ..., ...}.
  std::vector<json> calls() const;
  std::vector<json> calls_of(const std::string& op) const;
  void clear_calls();
  // Makes the operation fail for the label ("*": every label); create fails
  // with the text "window could not be created".
  void fail(const std::string& op, const std::string& label = "*");
  void set_minimized(const std::string& label, bool on);
  void set_hidden(const std::string& label, bool on);
  const Window* window(const std::string& label) const;
  // A close request as the user's close button gives it: the guard may refuse
  // it, otherwise the window ends. True when the window was closed.
  bool press_close(const std::string& label);
  // A page calling one of the two commands.
  std::optional<std::string> call_command(const std::string& name, const json& args);
  // Runs the jobs queued so far (not those they queue); how many ran.
  size_t run_pending();
  // Waits up to the time for at least one queued job, then runs what is queued.
  size_t run_for(std::chrono::milliseconds wait);
  bool exit_requested() const;
  std::optional<int> exit_code() const;
  // Adds one line to the trace that is not a window call (the shell's own events).
  void note(json event);

 private:
  void record(json call);
  bool failing(const std::string& op, const std::string& label) const;
  // Records a step on a window; false (nothing applied) without the window or when scripted to fail.
  bool step(const char* op, const std::string& label, const std::function<void(Window&)>& apply);
  Window* find(const std::string& label);

  std::map<std::string, Window> windows_;
  std::vector<std::string> order_;  // creation order of the open windows
  std::vector<json> calls_;
  std::set<std::pair<std::string, std::string>> failures_;
  CommandHandler commands_;
  std::optional<std::ofstream> trace_;

  mutable std::mutex jobs_mutex_;  // the job queue and the exit state, the trace file
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  bool ended_ = false;  // the loop has ended: post refuses
  bool exit_requested_ = false;
  std::optional<int> exit_code_;
};

}  // namespace qzv::shell
