// A child that started a process of its own is ended with everything it
// started, on a time-out and on a cancel: the job object holds the whole tree,
// so no grandchild outlives the run (what a process group does on Linux).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/u8path.hpp"
#include "win_test_util.hpp"

namespace qzv::wintest {
namespace {

using namespace std::chrono_literals;

struct Tree {
  unsigned long child = 0;
  unsigned long grandchild = 0;
};

Tree read_tree(const fs::path& file) {
  std::istringstream in(slurp(file));
  Tree t;
  in >> t.child >> t.grandchild;
  return t;
}

fs::path tree_child() { return env::executable_dir() / "qzv_tree_child.exe"; }

// How long the ends of both processes are awaited once run() is back: run()
// answers only after the child's end, so a tree ended whole is gone at once.
constexpr unsigned END_WAIT_MS = 3000;

struct Case {
  const char* name;
  bool cancel;  // else the time-out ends the run
};

class ProcessTree : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessTree, EndsTheChildAndTheGrandchildItStarted) {
  ASSERT_TRUE(fs::exists(tree_child())) << u8path::to_utf8(tree_child());
  TempDir dir("qzv-tree");
  const fs::path pids = dir / "pids";
  process::CancelToken token;
  process::RunOptions o;
  o.argv = {u8path::to_utf8(tree_child()), "tree", u8path::to_utf8(pids)};
  std::string seen;
  if (GetParam().cancel) {
    o.timeout = 60s;
    o.cancel = &token;
    o.on_line = [&](const std::string& line) {
      seen = line;
      if (line == "ready") token.cancel();
      return true;
    };
  } else {
    o.timeout = 1500ms;
    o.on_line = [&](const std::string& line) {
      seen = line;
      return true;
    };
  }
  const auto started = std::chrono::steady_clock::now();
  process::RunResult r = process::run(o);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.outcome, GetParam().cancel ? process::Outcome::cancelled : process::Outcome::timed_out) << r.error;
  EXPECT_EQ(seen, "ready");
  EXPECT_LT(took, 30s);
  const Tree t = read_tree(pids);
  ASSERT_NE(t.child, 0u);
  ASSERT_NE(t.grandchild, 0u);
  EXPECT_TRUE(process_ended(t.child, END_WAIT_MS)) << "the child " << t.child << " still runs";
  EXPECT_TRUE(process_ended(t.grandchild, END_WAIT_MS)) << "the grandchild " << t.grandchild << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Windows, ProcessTree, ::testing::Values(Case{"timeout", false}, Case{"cancel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child that ends by itself reports its own exit code and its output whole.
TEST(ProcessTreeExit, AChildThatEndsReportsItsExitCode) {
  process::RunOptions o;
  o.argv = {u8path::to_utf8(tree_child()), "bad-mode"};
  o.timeout = 20s;
  process::RunResult r = process::run(o);
  EXPECT_EQ(r.outcome, process::Outcome::exited) << r.error;
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace qzv::wintest
