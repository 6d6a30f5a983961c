#pragma once
// The real window layer: each window is a GTK 3 window holding one WebKitGTK
// web view. The close request is the "delete-event" signal (TRUE refuses it),
// main-thread jobs go through the default GLib main context, the two page
// commands are script message handlers with a reply, and the window-state file
// keeps each label's geometry between runs.
#include <atomic>
#include <memory>
#include <mutex>

#include "window_host.hpp"

namespace qzv::shell {

class GtkWindowHost : public WindowHost {
 public:
  // Initialises GTK; nullptr (and the reason in *error) when no display opens.
  static std::unique_ptr<GtkWindowHost> open(int* argc, char*** argv, std::string* error);
  ~GtkWindowHost() override;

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

  // Called with each new window's label and its WebKitWebView (as void*), for
  // the test build's snapshots.
  using ViewHook = std::function<void(const std::string& label, void* web_view)>;
  void set_view_hook(ViewHook hook) { view_hook_ = std::move(hook); }

  struct Win;

 private:
  GtkWindowHost();
  Win* find(const std::string& label) const;
  void forget(Win* w);  // the window's "destroy"
  void remember(Win* w);
  friend struct GtkSignals;

  std::map<std::string, std::unique_ptr<Win>> wins_;
  std::vector<std::string> order_;
  std::optional<WindowStateFile> state_file_;
  CommandHandler commands_;
  ViewHook view_hook_;
  int exit_code_ = 0;
  bool running_ = false;
  bool exiting_ = false;
  std::shared_ptr<std::atomic<bool>> ended_;  // shared with queued jobs
};

}  // namespace qzv::shell
