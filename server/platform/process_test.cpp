/*
 * Runs real `sh` scripts through `run()` and checks the outcome, exit status, captured output and
 * the fate of the processes they start; `which()`, the environment helpers and `CancelToken` are
 * exercised as well. `sh()` builds the options for a script, and tests that kill a group let the
 * script print a process id, which `wait_gone()` then follows through `/proc`. On Windows a single
 * skipped case takes the place of them all.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.hpp"

namespace qzv::process {
namespace {

#ifdef _WIN32
// These cases start sh scripts and look for them on a ':'-separated search
// path; the Windows form of the child process (a job object for the tree, the
// search by PATHEXT) is tested in tests/win/ with a program of its own.
TEST(Process, ThePosixCasesStayOnPosix) {
  GTEST_SKIP() << "the cases start sh scripts, which Windows cannot start; tests/win/ holds the Windows form";
}
#else

using namespace std::chrono_literals;

// True when the process is gone or only a zombie waiting for its reaper.
bool process_gone(long pid) {
  // The state letter stands two characters after the parenthesis that closes the command name. The
  // name may itself hold `)`, hence the search from the end: in `123 (sleep) Z` the parenthesis is
  // at index 10 and the state at 12.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for about two seconds (200 times 10 ms), because `run()` reaps only its direct child; a
// killed grandchild may take a moment to disappear.
bool wait_gone(long pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

RunOptions sh(const std::string& script) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", script};
  // Well below the default of 300 s, so a hanging script fails its test soon.
  o.timeout = 10s;
  return o;
}

TEST(Process, PumpsLargeStreamsBothWaysWithoutDeadlock) {
  // The child answers on both output streams while we are still writing: with
  // sequential pumping one of the pipes would fill and both sides would block.
  std::string input(1 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  // `wait` keeps the shell alive until the background writer has delivered all its bytes to
  // standard error.
  auto o = sh("head -c 1000000 /dev/zero | tr '\\0' e >&2 & cat; wait");
  o.stdin_data = input;
  auto r = run(o);
  ASSERT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    // A negative code is minus the signal number; `$$` makes the shell signal itself.
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9}, {"kill -15 $$", -15}};
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    EXPECT_EQ(r.outcome, Outcome::exited) << c.script;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
  }
}

TEST(Process, StartFailures) {
  qzv::testing::TempDir dir("qzv-proc");
  auto plain = dir / "not-executable";
  qzv::testing::write_file(plain, "#!/bin/sh\necho hi\n");

  RunOptions o;
  // A path with a slash skips `which()`, so here the spawn itself reports ENOENT; the bare name
  // below already fails in the search.
  o.argv = {(dir / "missing").string()};
  EXPECT_EQ(run(o).outcome, Outcome::not_found);
  o.argv = {"qzv-no-such-tool-anywhere"};
  EXPECT_EQ(run(o).outcome, Outcome::not_found);

  o.argv = {plain.string()};
  auto r = run(o);
  EXPECT_EQ(r.outcome, Outcome::start_failed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.exit_code.has_value());

  o.argv = {"/bin/true"};
  // The folder is checked before the spawn, and its path is put into the error text.
  o.cwd = dir / "no-such-folder";
  r = run(o);
  EXPECT_EQ(r.outcome, Outcome::start_failed);
  EXPECT_NE(r.error.find("no-such-folder"), std::string::npos);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  auto o = sh("sleep 30 & echo $!; sleep 30");
  o.timeout = 400ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.exit_code, -9);
  // `$!` is the background sleeper, not the shell that `run()` reaps, so its end shows that the
  // signal reached the group.
  long grandchild = std::stol(r.out);
  EXPECT_TRUE(wait_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(Process, CancelKillsTheWholeGroup) {
  CancelToken token;
  auto o = sh("sleep 30 & echo $!; sleep 30");
  o.cancel = &token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  auto r = run(o);
  canceller.join();
  EXPECT_EQ(r.outcome, Outcome::cancelled);
  EXPECT_TRUE(wait_gone(std::stol(r.out)));
}

TEST(Process, ChildThatLeavesAProcessBehindStillEnds) {
  // The left-behind sleeper holds the output pipe open; the run must not wait
  // for it until the time-out, and must not let it live on.
  auto o = sh("sleep 30 & echo $!");
  // Far above the 8 s bound below, so a pass must come from the 2 s drain grace and not from the
  // time-out.
  o.timeout = 20s;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(wait_gone(std::stol(r.out)));
}

TEST(Process, LineReaderSeesCleanLinesAndCanStop) {
  std::vector<std::string> seen;
  auto o = sh("printf 'a\\r\\nb\\n\\nlast'");
  o.on_line = [&](const std::string& line) {
    seen.push_back(line);
    return true;
  };
  auto r = run(o);
  EXPECT_EQ(r.outcome, Outcome::exited);
  // The carriage return is gone from the lines but stays in `r.out`; `last` has no newline and
  // arrives only when the output ends.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "", "last"}));
  EXPECT_EQ(r.lines, 4u);
  EXPECT_EQ(r.out, "a\r\nb\n\nlast");

  int n = 0;
  auto endless = sh("while :; do echo line; done");
  // The third call answers false; lines already buffered behind it are not handed over, so the
  // count stays exactly 3.
  endless.on_line = [&](const std::string&) { return ++n < 3; };
  r = run(endless);
  EXPECT_EQ(r.outcome, Outcome::stopped_by_reader);
  EXPECT_EQ(r.lines, 3u);
}

TEST(Process, ReaderErrorPassesAfterTheChildIsGone) {
  auto o = sh("echo $$; sleep 30");
  long child = 0;
  o.on_line = [&](const std::string& line) -> bool {
    child = std::stol(line);
    throw std::runtime_error("bad line");
  };
  EXPECT_THROW(run(o), std::runtime_error);
  // Guards against a reader that never ran, which would leave 0 here.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(wait_gone(child));
}

TEST(Process, EnvironmentAndFolderAreThoseGiven) {
  qzv::testing::TempDir dir("qzv-proc");
  // `${HOME-unset}` prints `unset` only when the variable is missing, not when it is empty.
  auto o = sh("echo \"$QZV_PROC_TEST|${HOME-unset}\"; pwd");
  Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}};
  env_set(env, "QZV_PROC_TEST", "one");
  env_set(env, "QZV_PROC_TEST", "two");
  env_remove(env, "HOME");
  o.env = env;
  o.cwd = dir.path();
  auto r = run(o);
  ASSERT_EQ(r.outcome, Outcome::exited);
  auto real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(r.out, "two|unset\n" + real + "\n");
}

TEST(Process, ChildIgnoringItsInputDoesNotHurtTheWriter) {
  auto o = sh("exec 0<&-; echo done");
  // 4 MiB cannot fit into the pipe, so the writer meets the closed end; `run()` must drop the rest
  // and survive the SIGPIPE.
  o.stdin_data = std::string(4 << 20, 'y');
  auto r = run(o);
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, WhichTriesEachNameInEveryFolderFirst) {
  qzv::testing::TempDir dir("qzv-which");
  auto a = dir / "a";
  auto b = dir / "b";
  qzv::testing::write_file(a / "tool.cmd", "#!/bin/sh\n");
  qzv::testing::write_file(b / "tool", "#!/bin/sh\n");
  qzv::testing::write_file(a / "tool", "not executable");
  ::chmod((a / "tool.cmd").c_str(), 0755);
  ::chmod((b / "tool").c_str(), 0755);
  // A directory usually has execute permission too, so only the regular-file check rejects it.
  std::filesystem::create_directories(a / "dironly");
  std::string path = a.string() + ":" + b.string();

  // The order of names beats the order of folders: `tool` in `b` wins although `a` comes first and
  // holds `tool.cmd`. The `tool` in `a` is passed over for lack of execute permission.
  EXPECT_EQ(which({"tool", "tool.cmd"}, path), b / "tool");
  EXPECT_EQ(which({"tool.cmd", "tool"}, path), a / "tool.cmd");
  EXPECT_EQ(which({"dironly"}, path), std::nullopt);
  EXPECT_EQ(which({"missing"}, path), std::nullopt);
}

TEST(Process, CancelTokenWakesWaiters) {
  CancelToken token;
  CancelToken copy = token;
  EXPECT_FALSE(copy.wait_for(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  // The copy shares the state of `token`, so the wait ends at the cancel after about 50 ms, long
  // before its 5 s limit.
  EXPECT_TRUE(copy.wait_for(5s));
  t.join();
  EXPECT_TRUE(copy.cancelled());
}

#endif

}  // namespace
}  // namespace qzv::process
