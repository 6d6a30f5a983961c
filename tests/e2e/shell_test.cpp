// The test build of qzv-shell (with its recording window layer) over the real
// qzv-server as its child: window requests placed with the server reach the
// shell's windows, and the shell's exit runs the server's shutdown.
#ifdef QZV_SHELL_TEST_BIN

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "testing/sanitizer_reports.hpp"

namespace qzv::e2e {
namespace {

const std::vector<std::pair<std::string, std::string>> JSON_CT = {{"Content-Type", "application/json"}};

std::vector<json> trace_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<json> ops_since(const fs::path& file, size_t from) {
  auto all = trace_lines(file);
  return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
}

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

size_t count_files(const fs::path& dir, const std::string& ext) {
  size_t n = 0;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ext) ++n;
  return n;
}

TEST(ShellOverServer, WindowRequestsAndAQuitThatRunsTheServersShutdown) {
  if (under_wine())
    GTEST_SKIP() << "under Wine: the Windows build has no shell (its windows would be WebView2 ones), and the Linux "
                    "GTK shell starts the Linux server as its own child";
  StationTree tree;
  tree.write_config({{"simulator_autostart_delay_s", 0.3}, {"record_ticks", true}, {"record_min_free_gb", 0}});
  const int port = tree.http_port();
  // The shell's folder: the test build, and the real server as qzv-server/qzv-server.
  testing::TempDir shell_dir("qzv-e2e-shell");
  const fs::path shell = shell_dir.path() / "qzv-shell";
  fs::copy_file(QZV_SHELL_TEST_BIN, shell);
  fs::create_directories(shell_dir.path() / "qzv-server");
  fs::create_symlink(QZV_SERVER_BIN, shell_dir.path() / "qzv-server" / "qzv-server");
  const fs::path trace = shell_dir.path() / "trace.jsonl";

  // The unoptimised server of a sanitizer build needs longer than the shipped grace
  // for its shutdown and the leak check after it (about 10 s each beside the rest of
  // the suite); every other build keeps the shipped grace, which the server's
  // bounded shutdown must fit.
  std::map<std::string, std::string> env{{"QZV_SHELL_HOST", "fake"}, {"QZV_SHELL_TRACE", trace.string()},
                                         {"QZV_SHELL_PORT", std::to_string(port)},
                                         {"QZV_ROOT", tree.root().string()}};
  if (testing::sanitizer_build) env["QZV_SHELL_STOP_GRACE_MS"] = "120000";
  const auto exit_wait = testing::sanitizer_build ? 140s : 30s;
  ServerProcess p;
  p.start({}, env, shell);
  // The main window after the started server answered.
  ASSERT_TRUE(wait_for([&] { return !trace_lines(trace).empty(); }, 60s)) << p.err();
  EXPECT_EQ(trace_lines(trace)[0]["label"], "main");

  auto open = [&](const json& body) {
    return http_request(port, "POST", "/api/qzv/open", JSON_CT, body.dump());
  };
  // The shell counts as present once its poll has come.
  ASSERT_TRUE(wait_for([&] {
    auto r = http_request(port, "POST", "/api/qzv/window-size", JSON_CT, R"({"kind":"maximize"})");
    return json::parse(r.body, nullptr, false).value("shell", false);
  }, 10s));
  ASSERT_TRUE(wait_for([&] { return !ops_since(trace, 0).empty() && ops_since(trace, 0).back()["op"] == "maximize"; }, 5s));

  size_t mark = trace_lines(trace).size();
  auto r = open({{"kind", "dom"}, {"symbol", "NQ 09-26"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"shell", true}}));
  json want{{"op", "create"}, {"label", "dom-nq0926"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/deepdom?symbol=NQ0926"},
            {"title", "QZV Heatmap - NQ0926"}, {"width", 1280.0}, {"height", 840.0}, {"min_width", 900.0},
            {"min_height", 600.0}};
  ASSERT_TRUE(wait_for([&] {
    auto ops = ops_since(trace, mark);
    return std::find(ops.begin(), ops.end(), want) != ops.end();
  }, 5s));

  // The same symbol in another spelling only brings the window forward.
  mark = trace_lines(trace).size();
  open({{"kind", "dom"}, {"symbol", "nq 09-26"}});
  ASSERT_TRUE(wait_for([&] { return !ops_since(trace, mark).empty() && ops_since(trace, mark).back()["op"] == "focus"; }, 5s));
  for (const json& op : ops_since(trace, mark)) EXPECT_NE(op["op"], "create") << op;

  // The sign-in size, in its order.
  mark = trace_lines(trace).size();
  http_request(port, "POST", "/api/qzv/window-size", JSON_CT, R"({"kind":"login"})");
  ASSERT_TRUE(wait_for([&] { return ops_since(trace, mark).size() >= 4; }, 5s));
  auto ops = ops_since(trace, mark);
  EXPECT_EQ(ops[0]["op"], "unmaximize");
  EXPECT_EQ(ops[1], (json{{"op", "set_min_size"}, {"label", "main"}, {"width", 1090.0}, {"height", 660.0}}));
  EXPECT_EQ(ops[2], (json{{"op", "set_size"}, {"label", "main"}, {"width", 1090.0}, {"height", 660.0}}));
  EXPECT_EQ(ops[3]["op"], "center");

  // A symbol with a letter the shell cannot use is refused by the server.
  r = open({{"kind", "dom"}, {"symbol", "NQ \xC3\xA9" "9"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), (json{{"detail", "bad symbol"}}));
  // The dashboard's close post, as the shell sends it.
  auto ev = http_request(port, "POST", "/api/qzv/shell-event", JSON_CT, R"({"kind":"close-requested"})");
  EXPECT_EQ(json::parse(ev.body), (json{{"ok", true}, {"closing", true}}));

  // Prints flowing into the tape recorder, then a quit: the shell ends with 0,
  // the server with its own 0 after its shutdown wrote the open chunks.
  ASSERT_TRUE(wait_for([&] {
    auto st = http_get(port, "/api/status");
    if (st.status != 200) return false;
    json feed = json::parse(st.body, nullptr, false)["feed"];
    return feed.is_object() && feed.value("source", "") == "sim" && feed.value("trades", 0) >= 50;
  }, 30s));
  ASSERT_TRUE(wait_recorder_queue(port, 1000, 120s)) << "the recorder did not work off the seeded history";
  const fs::path recorder = tree.data_dir() / "recorder";
  const size_t before = count_files(recorder, ".qzvr");
  r = open({{"kind", "quit"}});
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"shell", true}}));
  auto code = p.wait_exit(exit_wait);
  ASSERT_TRUE(code) << p.err();
  EXPECT_EQ(*code, 0);
  json end;
  for (const json& op : trace_lines(trace))
    if (op["op"] == "child_end") end = op;
  ASSERT_TRUE(end.is_object());
  EXPECT_EQ(end["child"], true);
  EXPECT_EQ(end["exited"], true);
  EXPECT_EQ(end["code"], 0);
  EXPECT_EQ(end["killed"], false);
  EXPECT_GT(count_files(recorder, ".qzvr"), before);
  EXPECT_EQ(count_files(recorder, ".part"), 0u);
  EXPECT_FALSE(wait_for_port(port, 200));  // nothing is left listening
}

}  // namespace
}  // namespace qzv::e2e

#endif
