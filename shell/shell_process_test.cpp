// The test build of qzv-shell as a process, with the recording window layer,
// and the fake server as the qzv-server beside it (or listening already).
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr const char* SWITCHES =
    "--disable-background-timer-throttling --disable-backgrounding-occluded-windows "
    "--disable-renderer-backgrounding --disable-features=CalculateNativeWinOcclusion";

json first_of(const std::vector<json>& lines, const std::string& event) {
  for (const json& e : lines)
    if (e.value("event", "") == event) return e;
  return nullptr;
}

std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

json quit_then_market() {
  return json::array({json{{"answer", json{{"open", json::array({json{{"kind", "quit"}},
                                                                  json{{"kind", "market"}, {"symbol", "NQ"}}})}}}}});
}

TEST(ShellProcess, StartsTheServerBesideItWaitsForItsPortThenQuitsAndStopsIt) {
  ShellTree tree;
  const int port = free_port();
  const fs::path record = tree.dir.path() / "fake.jsonl";
  fs::create_directories(tree.dir.path() / "resources" / "icons");
  {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pb, 0xff0000ff);
    ASSERT_TRUE(gdk_pixbuf_save(pb, (tree.dir.path() / "resources" / "icons" / "window.png").c_str(), "png",
                                nullptr, nullptr));
    g_object_unref(pb);
  }
  auto env = merged(tree.env(port), fake_env(port, record, quit_then_market()));
  env["QZV_FAKE_DELAY_MS"] = "2000";  // the port opens two seconds after the start
  Process shell;
  const auto t0 = Clock::now();
  shell.start(tree.shell(), {}, env);
  ASSERT_TRUE(wait_for([&] { return !tree.trace_of("create").empty(); }, 10s)) << shell.output();
  const auto window_after = Clock::now() - t0;
  const int64_t window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(window_after, 1900ms);
  // The first good probe ends the wait (one pause after the port opened at most), not 100 probes.
  json listening = first_of(read_lines(record), "listening");
  ASSERT_TRUE(listening.is_object());
  EXPECT_LE(window_ms - listening["t_ms"].get<int64_t>(), 500);
  EXPECT_LE(window_after, 8000ms);  // far below 100 probes (30 s and more), on a loaded machine too

  auto code = shell.wait(20s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0) << shell.output();

  // The child: no arguments, its own folder as working folder, the switches inherited.
  auto rec = read_lines(record);
  json start = first_of(rec, "start");
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["argv"].size(), 1u);
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), fs::canonical(tree.server_dir()));
  ASSERT_TRUE(start["env"].contains("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
  EXPECT_EQ(start["env"]["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"], SWITCHES);
  EXPECT_EQ(std::string(SWITCHES).size(), 158u);
  // SIGTERM, and the shell waited for the end of its shutdown.
  json sig = first_of(rec, "signal");
  ASSERT_TRUE(sig.is_object());
  EXPECT_EQ(sig["signal"], 15);

  auto creates = tree.trace_of("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0], (json{{"op", "create"}, {"label", "main"}, {"url", "http://127.0.0.1:" + std::to_string(port)},
                              {"title", "Morvane Trading Station"}, {"width", 1090.0}, {"height", 660.0},
                              {"min_width", 900.0}, {"min_height", 600.0}}));
  // The entry after "quit" was still handled.
  EXPECT_EQ(creates[1]["label"], "market-nq");
  auto icons = tree.trace_of("set_icon");
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons[0]["width"], 16);
  EXPECT_EQ(icons[0]["height"], 16);
  EXPECT_EQ(icons[0]["bytes"], 1024);
  auto ends = tree.trace_of("child_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["child"], true);
  EXPECT_EQ(ends[0]["exited"], true);
  EXPECT_EQ(ends[0]["code"], 0);
  EXPECT_EQ(ends[0]["killed"], false);
}

TEST(ShellProcess, UsesAServerThatAlreadyAnswersAndLeavesItRunning) {
  ShellTree tree(std::nullopt);
  FakeServer fake(tree.dir.path(), quit_then_market());
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  Process shell;
  shell.start(tree.shell(), {}, tree.env(fake.port));
  auto code = shell.wait(10s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0);
  // One probe: a connection that sent nothing; every other one carried polls.
  auto rec = fake.record();
  int probes = 0;
  for (const json& e : rec)
    if (e["event"] == "connection" && e["requests"] == 0) ++probes;
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(first_of(rec, "signal"), nullptr);
  EXPECT_TRUE(fake.process.running());
  auto ends = tree.trace_of("child_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["child"], false);
}

TEST(ShellProcess, TwoShellsBothPollAndEachRequestReachesOne) {
  ShellTree first(std::nullopt), second(std::nullopt);
  FakeServer fake(first.dir.path());
  fake.start();
  ASSERT_TRUE(fake.wait_listening());
  Process a, b;
  a.start(first.shell(), {}, first.env(fake.port));
  b.start(second.shell(), {}, second.env(fake.port));
  ASSERT_TRUE(wait_for([&] { return !first.trace_of("create").empty() && !second.trace_of("create").empty(); }, 10s));
  ASSERT_EQ(http_post(fake.port, "/fake/push", R"({"answer":{"open":[{"kind":"dom","symbol":"NQ"}]}})").first, 200);
  auto doms = [&] { return first.trace_of("create").size() + second.trace_of("create").size() - 2; };
  ASSERT_TRUE(wait_for([&] { return doms() == 1; }, 5s));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(http_post(fake.port, "/fake/push", R"({"answer":{"open":[{"kind":"quit"}]}})").first, 200);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_EQ(b.wait(10s), 0);
  EXPECT_EQ(doms(), 1u);  // one shell took it, the other never saw it
  EXPECT_TRUE(fake.process.running());  // neither started or ended a server
}

TEST(ShellProcess, WithNothingToStartTheWindowWaitsForEveryProbe) {
  ShellTree tree(std::nullopt);
  const int port = free_port();
  Process shell;
  const auto t0 = Clock::now();
  shell.start(tree.shell(), {}, tree.env(port, /*probes=*/10, /*pause_ms=*/150));
  ASSERT_TRUE(wait_for([&] { return !tree.trace_of("create").empty(); }, 10s)) << shell.output();
  EXPECT_GE(Clock::now() - t0, 1500ms);  // 10 failed probes and their pauses
  EXPECT_TRUE(shell.running());
  // The poll goes on against the silent port; the shell stays up.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(tree.trace_of("create").size(), 1u);
}

TEST(ShellProcess, AChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  ShellTree tree;
  const int port = free_port();
  const fs::path record = tree.dir.path() / "fake.jsonl";
  auto env = merged(tree.env(port), fake_env(port, record, quit_then_market()));
  env["QZV_FAKE_IGNORE_TERM"] = "1";
  Process shell;
  shell.start(tree.shell(), {}, env);
  ASSERT_TRUE(wait_for([&] { return !tree.trace_of("exit").empty(); }, 10s)) << shell.output();
  const auto t0 = Clock::now();
  auto code = shell.wait(20s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0);
  EXPECT_GE(Clock::now() - t0, 9500ms);
  auto ends = tree.trace_of("child_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["killed"], true);
  EXPECT_EQ(ends[0]["signal"], 9);
  json sig = first_of(read_lines(record), "signal");
  ASSERT_TRUE(sig.is_object());
  EXPECT_EQ(sig["signal"], 15);
}

}  // namespace
}  // namespace qzv::shell
