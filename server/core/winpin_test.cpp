#include "core/winpin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <spdlog/sinks/ostream_sink.h>
#include <thread>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace qzv::winpin {
namespace {

using windows::FakeWindow;
using windows::FakeWindows;
using windows::Handle;

constexpr const char* SHELL = "C:\\Program Files\\Morvane\\qzv-shell.exe";
constexpr const char* OTHER = "C:\\Tools\\notepad.exe";

// A fake window list installed as the window manager, OSTREL_TEST cleared for the
// test (and restored after), and the warnings of qzv.winpin captured.
class WinpinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto v = std::getenv(TEST_ENV)) saved_env_ = std::string(v);
    ::unsetenv(TEST_ENV);
    fake_ = std::make_shared<FakeWindows>();
    windows::set_manager(fake_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
    sink_->set_pattern("%l %v");
    log::get("qzv.winpin")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = log::get("qzv.winpin")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    windows::set_manager(nullptr);
    if (saved_env_)
      ::setenv(TEST_ENV, saved_env_->c_str(), 1);
    else
      ::unsetenv(TEST_ENV);
  }

  void add(Handle h, std::string title, std::string image = SHELL, bool topmost = false) {
    FakeWindow w;
    w.handle = h;
    w.title = std::move(title);
    w.image = std::move(image);
    w.topmost = topmost;
    fake_->add(w);
  }
  bool topmost(Handle h) { return fake_->window(h)->topmost; }
  std::string logged() { return logged_.str(); }

  std::shared_ptr<FakeWindows> fake_;
  std::ostringstream logged_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::optional<std::string> saved_env_;
};

TEST(WinpinTitles, TitleForEachKind) {
  struct Case {
    const char* kind;
    const char* symbol;
    std::optional<std::string> title;
  } cases[] = {
      {"main", "", "Morvane Trading Station"},
      {"main", "NQ", "Morvane Trading Station"},  // the symbol is ignored
      {"market", "NQ", "QZV - NQ"},
      {"market", "nq", "QZV - nq"},
      {"dom", "ES", "QZV Heatmap - ES"},
      {"ladder", "GC", "QZV Ladder - GC"},
      {"market", "", std::nullopt},
      {"dom", "", std::nullopt},
      {"ladder", "", std::nullopt},
      {"journal", "NQ", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(title_for(c.kind, c.symbol), c.title) << c.kind << "/" << c.symbol;
}

TEST_F(WinpinTest, FindsOnlyTheShellsWindowsByWholeTitleWithoutCase) {
  add(1, "QZV - NQ", OTHER);                          // same title, another program
  add(2, "QZV - NQ");                                 // the shell's
  add(3, "QZV - NQ 2");                               // a longer title
  add(4, "qzv - nq", "D:\\Other\\QZV-SHELL.EXE");     // case of title and image differ
  add(5, "QZV - NQ", "");                             // owner cannot be asked
  add(6, "QZV - NQ", "/opt/qzv/qzv-shell.exe.bak");   // not the image name
  add(7, "", SHELL);                                  // no title
  EXPECT_EQ(find_windows("QZV - nq"), (std::vector<Handle>{2, 4}));
  EXPECT_TRUE(find_windows("").empty());
  // The image names can be given, still compared in lower case.
  EXPECT_EQ(find_windows("QZV - NQ", {"NotePad.exe"}), (std::vector<Handle>{1}));
}

TEST_F(WinpinTest, SwitchesOnlyWindowsNotStandingAsAsked) {
  add(1, "QZV - NQ", OTHER);
  add(2, "QZV - NQ");
  add(3, "QZV - NQ", SHELL, /*topmost=*/true);
  EXPECT_EQ(apply("market", "nq", true), (PinResult{2, 1}));
  EXPECT_TRUE(topmost(2));
  EXPECT_FALSE(topmost(1));  // another program's window is never touched
  EXPECT_EQ(fake_->switches(), (std::vector<std::pair<Handle, bool>>{{2, true}}));

  // Asking again finds both and changes nothing: the normal case of a heartbeat.
  EXPECT_EQ(apply("market", "NQ", true), (PinResult{2, 0}));
  EXPECT_EQ(fake_->switches().size(), 1u);

  EXPECT_EQ(apply("market", "NQ", false), (PinResult{2, 2}));
  EXPECT_FALSE(topmost(2));
  EXPECT_FALSE(topmost(3));
  EXPECT_TRUE(logged().empty()) << logged();
}

TEST_F(WinpinTest, HungAndRefusedWindowsAreFoundLoggedAndLeftAlone) {
  FakeWindow hung;
  hung.handle = 10;
  hung.title = "QZV Heatmap - ES";
  hung.image = SHELL;
  hung.hung = true;
  fake_->add(hung);
  FakeWindow refused = hung;
  refused.handle = 11;
  refused.hung = false;
  refused.refuse_error = 5;
  fake_->add(refused);
  add(12, "QZV Heatmap - ES");

  EXPECT_EQ(apply("dom", "ES", true), (PinResult{3, 1}));
  EXPECT_FALSE(topmost(10));
  EXPECT_FALSE(topmost(11));
  EXPECT_TRUE(topmost(12));
  // The hung window is never asked to switch (that call would block forever).
  for (const auto& [h, on] : fake_->switches()) EXPECT_NE(h, 10u);
  std::string log = logged();
  EXPECT_NE(log.find("warning window 'QZV Heatmap - ES' (hwnd=10) is not pumping messages - not touched"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("warning SetWindowPos on 'QZV Heatmap - ES' (hwnd=11) failed: error 5"), std::string::npos)
      << log;
}

TEST_F(WinpinTest, NothingIsTouchedInTestModeWithoutTitleOrWindowManager) {
  add(1, "Morvane Trading Station");
  add(2, "QZV Ladder - NQ");

  ::setenv(TEST_ENV, "1", 1);
  EXPECT_EQ(apply("main", "", true), (PinResult{0, 0}));
  ::setenv(TEST_ENV, "", 1);  // set but empty: pinning works
  EXPECT_EQ(apply("main", "anything", true), (PinResult{1, 1}));
  ::unsetenv(TEST_ENV);

  EXPECT_EQ(apply("ladder", "", true), (PinResult{0, 0}));  // no title
  EXPECT_EQ(apply("journal", "NQ", true), (PinResult{0, 0}));
  EXPECT_FALSE(topmost(2));

  // A system without a window manager finds nothing.
  windows::set_manager(std::make_shared<FakeWindows>(std::vector<FakeWindow>{}, /*bound=*/false));
  EXPECT_EQ(apply("ladder", "NQ", true), (PinResult{0, 0}));
  EXPECT_EQ(set_topmost("QZV Ladder - NQ", true), (PinResult{0, 0}));
  // Nor does the platform's own layer here (no shell windows off Windows).
  windows::set_manager(nullptr);
#ifndef _WIN32
  EXPECT_EQ(apply("ladder", "NQ", true), (PinResult{0, 0}));
  EXPECT_TRUE(find_windows("QZV Ladder - NQ").empty());
#endif
}

TEST_F(WinpinTest, SystemErrorIsLoggedAndReportsNothing) {
  add(1, "QZV - NQ");
  fake_->fail_enumeration("access denied");
  EXPECT_EQ(apply("market", "NQ", true), (PinResult{0, 0}));
  EXPECT_NE(logged().find("warning pinning 'QZV - NQ' failed: access denied"), std::string::npos) << logged();
}

// Records on which thread the window manager is asked.
class ThreadRecordingWindows : public FakeWindows {
 public:
  using FakeWindows::FakeWindows;
  std::vector<Handle> top_level() override {
    std::lock_guard lock(m_);
    ids_.push_back(std::this_thread::get_id());
    names_.push_back(thread::this_thread_name());
    return FakeWindows::top_level();
  }
  std::mutex m_;
  std::vector<std::thread::id> ids_;
  std::vector<std::string> names_;
};

TEST_F(WinpinTest, ApplyAsyncRunsOnOneWorkerAndResumesTheCaller) {
  FakeWindow w;
  w.handle = 7;
  w.title = "QZV - NQ";
  w.image = SHELL;
  auto rec = std::make_shared<ThreadRecordingWindows>(std::vector<FakeWindow>{w});
  windows::set_manager(rec);

  boost::asio::io_context loop;
  std::vector<PinResult> results;
  std::vector<std::thread::id> resumed_on;
  auto fut = boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          // Named first: GCC 12 mishandles class temporaries across a co_await.
          auto pending = apply_async("market", "NQ", true);
          results.push_back(co_await std::move(pending));
          resumed_on.push_back(std::this_thread::get_id());
        }
      },
      boost::asio::use_future);
  loop.run();
  fut.get();

  EXPECT_EQ(results, (std::vector<PinResult>{{1, 1}, {1, 0}}));
  ASSERT_EQ(rec->ids_.size(), 2u);
  EXPECT_EQ(rec->ids_[0], rec->ids_[1]);  // one worker
  EXPECT_NE(rec->ids_[0], std::this_thread::get_id());
  for (auto id : resumed_on) EXPECT_EQ(id, std::this_thread::get_id());
#ifndef _WIN32
  for (const std::string& n : rec->names_) EXPECT_EQ(n.rfind("winpin", 0), 0u) << n;
#endif
}

}  // namespace
}  // namespace qzv::winpin
