// Window pinning on the real window manager: a top-level window is found by its
// whole title and the executable name of the process that owns it, and kept on
// top or released. The windows are this program's own, on a thread that pumps
// their messages as the shell's do.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/winpin.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

const winpin::ImageNames SELF = {"WIN_PLATFORM_TESTS.exe"};  // compared without regard to case

// Top-level windows with the given titles, owned by a thread of this process
// that handles their messages until the object goes.
class Windows {
 public:
  explicit Windows(std::vector<std::string> titles) {
    std::promise<void> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, titles, &made] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = ::DefWindowProcW;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"qzv-wintest-window";
      ::RegisterClassW(&wc);
      for (const auto& t : titles)
        handles_.push_back(::CreateWindowExW(0, wc.lpszClassName, wide(t).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                             100, nullptr, nullptr, wc.hInstance, nullptr));
      thread_id_ = ::GetCurrentThreadId();
      made.set_value();
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      for (HWND h : handles_)
        if (h) ::DestroyWindow(h);
    });
    ready.wait();
  }
  ~Windows() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND at(size_t i) const { return handles_.at(i); }
  bool all_made() const {
    for (HWND h : handles_)
      if (!h) return false;
    return !handles_.empty();
  }

 private:
  std::vector<HWND> handles_;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

bool topmost(HWND h) { return (::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

TEST(WindowPinning, FindsAWindowByItsWholeTitleAndItsProcesssExecutable) {
  const std::string title = "QZV - Zürich 東京 03-27";
  Windows w({title, "QZV - Zürich 東京 03-27 (2)", "qzv - zürich 東京 03-27"});
  if (!w.all_made()) GTEST_SKIP() << "no desktop to make windows on (Wine without a display: run under xvfb-run)";
  const auto found = winpin::find_windows(title, SELF);
  // The same title in other letter case is the same window title to the shell;
  // a longer title is another window.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0] == reinterpret_cast<windows::Handle>(w.at(0)) ||
                found[1] == reinterpret_cast<windows::Handle>(w.at(0)),
            true);
  for (auto h : found) EXPECT_NE(h, reinterpret_cast<windows::Handle>(w.at(1)));
  // Another program's windows with that title are never the shell's.
  EXPECT_TRUE(winpin::find_windows(title).empty());
  EXPECT_TRUE(winpin::find_windows(title, {"qzv-shell.exe"}).empty());
  EXPECT_TRUE(winpin::find_windows("QZV - Zürich", SELF).empty());
}

TEST(WindowPinning, KeepsTheWindowOnTopAndReleasesIt) {
  const std::string title = "QZV Heatmap - ES 03-27";
  Windows w({title, "QZV Heatmap - NQ 03-27"});
  if (!w.all_made()) GTEST_SKIP() << "no desktop to make windows on (Wine without a display: run under xvfb-run)";
  ASSERT_FALSE(topmost(w.at(0)));
  EXPECT_EQ(winpin::set_topmost(title, true, SELF), (winpin::PinResult{1, 1}));
  EXPECT_TRUE(topmost(w.at(0)));
  EXPECT_FALSE(topmost(w.at(1)));
  EXPECT_TRUE(winpin::is_topmost(reinterpret_cast<windows::Handle>(w.at(0))));
  // Already on top: found, not switched again.
  EXPECT_EQ(winpin::set_topmost(title, true, SELF), (winpin::PinResult{1, 0}));
  EXPECT_EQ(winpin::set_topmost(title, false, SELF), (winpin::PinResult{1, 1}));
  EXPECT_FALSE(topmost(w.at(0)));
  // No window of that title: nothing found.
  EXPECT_EQ(winpin::set_topmost("QZV Ladder - ES 03-27", true, SELF), (winpin::PinResult{0, 0}));
}

}  // namespace
}  // namespace qzv::wintest
