#include "platform/windows.hpp"

#include <stdexcept>
#include <utility>

#include "platform/win32.hpp"

namespace qzv::windows {

namespace {

#ifdef _WIN32

std::string to_utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  return win32::narrow(std::wstring_view(text, static_cast<size_t>(length)));
}

HWND hwnd_of(Handle h) { return reinterpret_cast<HWND>(h); }

BOOL CALLBACK collect_window(HWND w, LPARAM param) {
  reinterpret_cast<std::vector<Handle>*>(param)->push_back(reinterpret_cast<Handle>(w));
  return TRUE;  // always on to the end
}

// The window manager of Windows. The process links user32 and kernel32 anyway,
// so binding is the creation of this object on first use.
class SystemWindows : public WindowManager {
 public:
  static constexpr DWORD IMAGE_BUFFER_CHARS = 1024;

  bool bound() override { return true; }

  std::vector<Handle> top_level() override {
    std::vector<Handle> out;
    ::EnumWindows(collect_window, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  std::string title(Handle window) override {
    int length = ::GetWindowTextLengthW(hwnd_of(window));
    if (length <= 0) return {};
    std::wstring buf(static_cast<size_t>(length) + 1, L'\0');
    int got = ::GetWindowTextW(hwnd_of(window), buf.data(), length + 1);
    return to_utf8(buf.data(), got);
  }

  std::string process_image(Handle window) override {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd_of(window), &pid);
    if (pid == 0) return {};
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    std::wstring buf(IMAGE_BUFFER_CHARS, L'\0');
    DWORD size = IMAGE_BUFFER_CHARS;
    BOOL ok = ::QueryFullProcessImageNameW(process, 0, buf.data(), &size);
    ::CloseHandle(process);
    if (!ok) return {};
    return to_utf8(buf.data(), static_cast<int>(size));
  }

  bool is_topmost(Handle window) override {
    return (::GetWindowLongW(hwnd_of(window), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  }

  bool responds(Handle window, int timeout_ms) override {
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(hwnd_of(window), WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                 static_cast<UINT>(timeout_ms), &result) != 0;
  }

  SetResult set_topmost(Handle window, bool on) override {
    ::SetLastError(0);
    BOOL ok = ::SetWindowPos(hwnd_of(window), on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                             SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    DWORD error = ::GetLastError();
    if (!ok) return SetResult{false, static_cast<int64_t>(error)};
    return SetResult{};
  }
};

using PlatformWindows = SystemWindows;

#else

// No window manager the station can drive: nothing is ever found.
class NoWindows : public WindowManager {
 public:
  bool bound() override { return false; }
  std::vector<Handle> top_level() override { return {}; }
  std::string title(Handle) override { return {}; }
  std::string process_image(Handle) override { return {}; }
  bool is_topmost(Handle) override { return false; }
  bool responds(Handle, int) override { return false; }
  SetResult set_topmost(Handle, bool) override { return SetResult{false, 0}; }
};

using PlatformWindows = NoWindows;

#endif

std::mutex manager_mutex;
std::shared_ptr<WindowManager> current;

}  // namespace

std::shared_ptr<WindowManager> manager() {
  std::lock_guard lock(manager_mutex);
  if (!current) current = std::make_shared<PlatformWindows>();
  return current;
}

void set_manager(std::shared_ptr<WindowManager> m) {
  std::lock_guard lock(manager_mutex);
  current = std::move(m);
}

// ---------------------------------------------------------------------------
// FakeWindows

FakeWindows::FakeWindows(std::vector<FakeWindow> windows, bool bound)
    : windows_(std::move(windows)), bound_(bound) {}

void FakeWindows::add(FakeWindow w) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(w));
}

std::optional<FakeWindow> FakeWindows::window(Handle h) const {
  std::lock_guard lock(mutex_);
  for (const FakeWindow& w : windows_)
    if (w.handle == h) return w;
  return std::nullopt;
}

std::vector<std::pair<Handle, bool>> FakeWindows::switches() const {
  std::lock_guard lock(mutex_);
  return switches_;
}

void FakeWindows::fail_enumeration(std::string message) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(message);
}

FakeWindow* FakeWindows::find(Handle h) {
  for (FakeWindow& w : windows_)
    if (w.handle == h) return &w;
  return nullptr;
}

bool FakeWindows::bound() {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::vector<Handle> FakeWindows::top_level() {
  std::lock_guard lock(mutex_);
  if (!enumeration_error_.empty()) throw std::runtime_error(enumeration_error_);
  std::vector<Handle> out;
  for (const FakeWindow& w : windows_) out.push_back(w.handle);
  return out;
}

std::string FakeWindows::title(Handle window) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = find(window);
  return w ? w->title : std::string();
}

std::string FakeWindows::process_image(Handle window) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = find(window);
  return w ? w->image : std::string();
}

bool FakeWindows::is_topmost(Handle window) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = find(window);
  return w && w->topmost;
}

bool FakeWindows::responds(Handle window, int) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = find(window);
  return w && !w->hung;
}

SetResult FakeWindows::set_topmost(Handle window, bool on) {
  std::lock_guard lock(mutex_);
  FakeWindow* w = find(window);
  if (!w) return SetResult{false, 1400};  // the system's "invalid window handle"
  switches_.emplace_back(window, on);
  if (w->refuse_error != 0) return SetResult{false, w->refuse_error};
  w->topmost = on;
  return SetResult{};
}

}  // namespace qzv::windows
