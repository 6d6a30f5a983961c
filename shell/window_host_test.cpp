/*
 * Checks WindowStateFile against real files in a temporary folder, and decode_image with input it
 * must refuse. The round trip writes with one object and reads with another, so the values can
 * have come only from the disk.
 */
#include "window_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using testing::TempDir;

TEST(WindowStateFile, KeepsTheSixKindsPerLabelThroughASideFile) {
  TempDir dir;
  // Neither folder below the temporary one exists yet; save has to create both.
  fs::path file = dir.path() / "cfg" / "de.morvane.tradingstation" / ".window-state.json";
  WindowStateFile out(file);
  WindowState s;
  s.width = 1300;
  s.height = 700;
  s.x = 40;
  s.y = -20;
  s.maximized = true;
  s.visible = true;
  s.decorated = false;
  s.fullscreen = true;
  out.put("dom-nq0926", s);
  out.put("main", WindowState{});
  ASSERT_TRUE(out.save());
  EXPECT_FALSE(fs::exists(file.string() + ".part"));

  WindowStateFile in(file);
  in.load();
  auto got = in.get("dom-nq0926");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 1300);
  EXPECT_EQ(got->height, 700);
  EXPECT_EQ(got->x, 40);
  EXPECT_EQ(got->y, -20);
  EXPECT_TRUE(got->maximized);
  EXPECT_TRUE(got->visible);
  EXPECT_FALSE(got->decorated);
  EXPECT_TRUE(got->fullscreen);
  auto main = in.get("main");
  ASSERT_TRUE(main);
  // A state without a size is still an entry: "main" is found with an empty width, whereas the
  // label that was never put gives nullopt.
  EXPECT_FALSE(main->width);
  EXPECT_FALSE(in.get("ladder-es"));
}

TEST(WindowStateFile, BadContentIsIgnoredValueByValue) {
  TempDir dir;
  fs::path file = dir.path() / ".window-state.json";
  // The first three texts end load before its loop; in the fourth the entry 5 is no object and is
  // skipped.
  for (const char* text : {"", "not json", "[1,2]", "{\"main\": 5}"}) {
    std::ofstream(file) << text;
    WindowStateFile f(file);
    f.load();
    EXPECT_FALSE(f.get("main")) << text;
  }
  // "wide" and 1e30 are no integers, -5 is no size, and 1 is no boolean, so maximized falls back
  // to false. Only y survives.
  std::ofstream(file) << R"({"main": {"width": "wide", "height": -5, "x": 1e30, "y": 7, "maximized": 1}})";
  WindowStateFile f(file);
  f.load();
  auto s = f.get("main");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->width);
  EXPECT_FALSE(s->height);
  EXPECT_FALSE(s->x);
  EXPECT_EQ(s->y, 7);
  EXPECT_FALSE(s->maximized);
}

TEST(WindowStateFile, LivesInTheUsersConfigurationFolder) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied, since a later setenv may invalidate the pointer from getenv. After that old_xdg serves
  // only to tell whether the variable was set.
  std::string keep = old_xdg ? old_xdg : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
  EXPECT_EQ(WindowStateFile::default_path(), fs::path("/tmp/xdg-here/de.morvane.tradingstation/.window-state.json"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/trader", 1);
  EXPECT_EQ(WindowStateFile::default_path(), fs::path("/home/trader/.config/de.morvane.tradingstation/.window-state.json"));
  setenv("HOME", home.c_str(), 1);
  if (old_xdg) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

TEST(DecodeImage, RefusesWhatIsNoPicture) {
  EXPECT_FALSE(decode_image(""));
  // Begins with a real PNG signature, so the format is recognised and the decoding has to fail
  // later; the run of x matches no signature.
  EXPECT_FALSE(decode_image("\x89PNG\r\n\x1a\n broken"));
  EXPECT_FALSE(decode_image(std::string(1000, 'x')));
}

}  // namespace
}  // namespace qzv::shell
