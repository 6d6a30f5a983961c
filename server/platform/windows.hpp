#pragma once
// The window manager of the desktop: the few calls the station needs to find the
// shell's native windows and keep them on top. On Windows these are the user32
// and kernel32 calls, bound on first use; elsewhere there is no window manager and
// every call finds nothing. Tests install a fake window list.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qzv::windows {

// A top-level window (an HWND on Windows), opaque to the station.
using Handle = std::uintptr_t;

// The outcome of switching a window's always-on-top state; error is the
// thread's last error when the system refused.
struct SetResult {
  bool ok = true;
  int64_t error = 0;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;

  // False when this system has no window manager the station can drive.
  virtual bool bound() = 0;
  // Every top-level window, in the system's enumeration order.
  virtual std::vector<Handle> top_level() = 0;
  // The window's title as UTF-8; empty when it has none or it cannot be read.
  virtual std::string title(Handle window) = 0;
  // The full path of the image of the process that owns the window; empty when
  // that process cannot be opened or asked.
  virtual std::string process_image(Handle window) = 0;
  // The window carries the always-on-top extended style.
  virtual bool is_topmost(Handle window) = 0;
  // True when the window's thread handles a message within timeout_ms; a hung
  // window answers false instead of blocking the caller.
  virtual bool responds(Handle window, int timeout_ms) = 0;
  // Keeps the window on top (on) or releases it, leaving its place, its size and
  // the keyboard focus alone.
  virtual SetResult set_topmost(Handle window, bool on) = 0;
};

// The window manager in use: the platform's own unless a test installed another.
std::shared_ptr<WindowManager> manager();
// nullptr restores the platform's own.
void set_manager(std::shared_ptr<WindowManager> m);

// A window list held in memory, for tests: windows with a title, an owning image,
// an always-on-top state, and faults to play (a hung thread, a refused switch, a
// system error while enumerating). Thread-safe.
struct FakeWindow {
  Handle handle = 0;
  std::string title;
  std::string image;  // full path of the owning process image; empty: cannot be read
  bool topmost = false;
  bool hung = false;             // responds() answers false
  int64_t refuse_error = 0;      // non-zero: set_topmost fails with this error
};

class FakeWindows : public WindowManager {
 public:
  explicit FakeWindows(std::vector<FakeWindow> windows = {}, bool bound = true);

  void add(FakeWindow w);
  // The window as it stands now; nullopt when unknown.
  std::optional<FakeWindow> window(Handle h) const;
  // Every set_topmost call that reached a window, in order (handle, on).
  std::vector<std::pair<Handle, bool>> switches() const;
  // Non-empty: top_level() throws std::runtime_error with this text.
  void fail_enumeration(std::string message);

  bool bound() override;
  std::vector<Handle> top_level() override;
  std::string title(Handle window) override;
  std::string process_image(Handle window) override;
  bool is_topmost(Handle window) override;
  bool responds(Handle window, int timeout_ms) override;
  SetResult set_topmost(Handle window, bool on) override;

 private:
  FakeWindow* find(Handle h);
  mutable std::mutex mutex_;
  std::vector<FakeWindow> windows_;
  std::vector<std::pair<Handle, bool>> switches_;
  std::string enumeration_error_;
  bool bound_;
};

}  // namespace qzv::windows
