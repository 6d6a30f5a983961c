// The real window layer: the test build of qzv-shell with GTK and WebKitGTK on a
// private Xvfb display, the fake server beside it.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <sstream>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using namespace testing;

std::vector<unsigned long> find_windows(const std::string& display, const std::string& title) {
  std::string out = run_output({"xdotool", "search", "--name", "^" + title + "$"}, {{"DISPLAY", display}});
  std::vector<unsigned long> ids;
  std::istringstream in(out);
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

struct Pixel {
  int r = -1, g = -1, b = -1;
};

// The centre pixel of a PNG and its size.
std::optional<std::tuple<Pixel, int, int>> centre_of(const fs::path& png) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pb) return std::nullopt;
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const guchar* p = gdk_pixbuf_read_pixels(pb) + (h / 2) * gdk_pixbuf_get_rowstride(pb) +
                    (w / 2) * gdk_pixbuf_get_n_channels(pb);
  Pixel px{p[0], p[1], p[2]};
  g_object_unref(pb);
  return std::make_tuple(px, w, h);
}

TEST(GtkWindowHost, RealWindowsWithTheirTitlesPagesCloseGuardAndCommands) {
  if (!program_on_path("Xvfb") || !program_on_path("xdotool"))
    GTEST_SKIP() << "Xvfb and xdotool are needed (scripts/install-deps installs them)";
  Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not give a display";
  ShellTree tree;
  const int port = free_port();
  const fs::path record = tree.dir.path() / "fake.jsonl";
  const fs::path snaps = tree.dir.path() / "snaps";
  fs::create_directories(snaps);
  auto env = tree.env(port);
  env.erase("QZV_SHELL_HOST");
  env["-QZV_SHELL_HOST"] = "";
  env["DISPLAY"] = x.display();
  env["QZV_SHELL_SNAPSHOT_DIR"] = snaps.string();
  for (const auto& [k, v] : fake_env(port, record, json::array())) env[k] = v;
  Process shell;
  shell.start(tree.shell(), {}, env);

  const std::string& d = x.display();
  ASSERT_TRUE(wait_for([&] { return !find_windows(d, "Morvane Trading Station").empty(); }, 30s, 200ms))
      << shell.output();
  EXPECT_EQ(find_windows(d, "Morvane Trading Station").size(), 1u);

  // The page from the server fills the window: its colour at the centre.
  ASSERT_TRUE(wait_for([&] { return fs::exists(snaps / "main.png"); }, 30s, 100ms)) << shell.output();
  auto centre = centre_of(snaps / "main.png");
  ASSERT_TRUE(centre);
  auto [px, w, h] = *centre;
  EXPECT_EQ(px.r, 0x12);
  EXPECT_EQ(px.g, 0x34);
  EXPECT_EQ(px.b, 0x56);
  EXPECT_EQ(w, 1090);
  EXPECT_EQ(h, 660);

  // The sign-in size centres the main window on the 1600x1200 screen.
  ASSERT_EQ(http_post(port, "/fake/push", R"({"answer":{"open":[{"kind":"login"}]}})").first, 200);
  const unsigned long main_id = find_windows(d, "Morvane Trading Station")[0];
  EXPECT_TRUE(wait_for([&] {
    std::string g = run_output({"xdotool", "getwindowgeometry", std::to_string(main_id)}, {{"DISPLAY", d}});
    return g.find("Position: 255,270") != std::string::npos && g.find("Geometry: 1090x660") != std::string::npos;
  }, 10s, 200ms)) << run_output({"xdotool", "getwindowgeometry", std::to_string(main_id)}, {{"DISPLAY", d}});

  // A "dom" and a "dashboard" request, and a page that calls open_dom_window.
  json push{{"answer", json{{"open", json::array({json{{"kind", "dom"}, {"symbol", "NQ 09-26"}},
                                                  json{{"kind", "dashboard"}},
                                                  json{{"kind", "market"}, {"symbol", "CMDTEST"}}})}}}};
  ASSERT_EQ(http_post(port, "/fake/push", push.dump()).first, 200);
  ASSERT_TRUE(wait_for([&] { return find_windows(d, "QZV Heatmap - NQ0926").size() == 1; }, 20s, 200ms));
  ASSERT_TRUE(wait_for([&] { return find_windows(d, "QZV Dashboard").size() == 1; }, 20s, 200ms));
  EXPECT_EQ(find_windows(d, "Morvane Trading Station").size(), 1u);

  // The page's command calls: a bad symbol, a missing argument, then a window.
  ASSERT_TRUE(wait_for([&] {
    auto reports = [&] {
      std::vector<json> out;
      for (const json& e : read_lines(record))
        if (e["event"] == "request" && e["path"] == "/fake/report") out.push_back(e);
      return out;
    }();
    if (reports.empty()) return false;
    json r = json::parse(reports[0]["body"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(r.is_array() && r.size() == 3) << r.dump();
    if (!r.is_array() || r.size() != 3) return true;
    EXPECT_EQ(r[0], "bad symbol");
    EXPECT_NE(r[1].get<std::string>().find("symbol"), std::string::npos) << r[1];
    EXPECT_EQ(r[2], "ok");
    return true;
  }, 20s, 200ms));
  EXPECT_TRUE(wait_for([&] { return find_windows(d, "QZV Heatmap - ES").size() == 1; }, 10s, 200ms));

  // The dashboard's close is held back: it stays, and the server hears of it once.
  auto shell_events = [&] {
    size_t n = 0;
    for (const json& e : read_lines(record))
      if (e["event"] == "request" && e["path"] == "/api/qzv/shell-event") ++n;
    return n;
  };
  auto dash = find_windows(d, "QZV Dashboard");
  ASSERT_EQ(dash.size(), 1u);
  ASSERT_TRUE(send_close_request(d, dash[0]));
  ASSERT_TRUE(wait_for([&] { return shell_events() == 1; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(shell_events(), 1u);
  EXPECT_EQ(find_windows(d, "QZV Dashboard").size(), 1u);

  // Another window closes as asked.
  auto heat = find_windows(d, "QZV Heatmap - NQ0926");
  ASSERT_EQ(heat.size(), 1u);
  ASSERT_TRUE(send_close_request(d, heat[0]));
  EXPECT_TRUE(wait_for([&] { return find_windows(d, "QZV Heatmap - NQ0926").empty(); }, 5s, 100ms));

  // Quit: the shell ends with 0 after its child's shutdown.
  ASSERT_EQ(http_post(port, "/fake/push", R"({"answer":{"open":[{"kind":"quit"}]}})").first, 200);
  auto code = shell.wait(20s);
  ASSERT_TRUE(code) << shell.output();
  EXPECT_EQ(*code, 0) << shell.output();
  bool termed = false;
  for (const json& e : read_lines(record))
    if (e["event"] == "signal" && e["signal"] == 15) termed = true;
  EXPECT_TRUE(termed);

  // The geometry of the windows was kept for the next run.
  json state = json::parse(read_text(tree.dir.path() / "config" / "de.morvane.tradingstation" / ".window-state.json"),
                           nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state.contains("main"));
  EXPECT_TRUE(state.contains("dom-nq0926"));
  EXPECT_EQ(state["main"].value("width", 0), 1090);
  EXPECT_EQ(state["main"].value("height", 0), 660);

  // The next run applies a saved geometry when the window is created.
  state["main"]["width"] = 1200;
  state["main"]["height"] = 700;
  {
    std::ofstream out(tree.dir.path() / "config" / "de.morvane.tradingstation" / ".window-state.json");
    out << state.dump();
  }
  fs::remove(snaps / "main.png");
  Process again;
  again.start(tree.shell(), {}, env);
  ASSERT_TRUE(wait_for([&] { return fs::exists(snaps / "main.png"); }, 30s, 100ms)) << again.output();
  auto resized = centre_of(snaps / "main.png");
  ASSERT_TRUE(resized);
  EXPECT_EQ(std::get<1>(*resized), 1200);
  EXPECT_EQ(std::get<2>(*resized), 700);
  ASSERT_EQ(http_post(port, "/fake/push", R"({"answer":{"open":[{"kind":"quit"}]}})").first, 200);
  auto again_code = again.wait(20s);
  ASSERT_TRUE(again_code) << again.output();
  EXPECT_EQ(*again_code, 0);
}

}  // namespace
}  // namespace qzv::shell
