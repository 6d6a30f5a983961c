#include "setup/screenshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config.hpp"
#include "platform/env.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::screenshots {
namespace {

using qzv::testing::TempDir;

// The smallest complete picture: signature, header chunk, end chunk (45 bytes).
std::string tiny_png(std::string_view payload = {}) {
  std::string png(PNG_SIGNATURE);
  png += IHDR_HEAD;
  png += std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00", 13);
  png += std::string("\x1f\x15\xc4\x89", 4);
  png += payload;
  png += IEND_TAIL;
  return png;
}

std::tm at(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// HOME pointed at a temporary folder (USERPROFILE cleared) for the desktop. On
// Windows the desktop is the shell's known folder, not a folder below HOME: the
// platform layer's stand-in puts it where HOME's would be.
struct HomeGuard {
  std::optional<std::string> home, profile;
  explicit HomeGuard(const fs::path& dir) {
    if (const char* v = std::getenv("HOME")) home = v;
    if (const char* v = std::getenv("USERPROFILE")) profile = v;
    ::setenv("HOME", dir.string().c_str(), 1);
    ::unsetenv("USERPROFILE");
#ifdef _WIN32
    env::set_desktop_dir(dir / "Desktop");
#endif
  }
  ~HomeGuard() {
    home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
    if (profile) ::setenv("USERPROFILE", profile->c_str(), 1);
#ifdef _WIN32
    env::set_desktop_dir(std::nullopt);
#endif
  }
};

TEST(ScreenshotPng, OnlyCompletePicturesPass) {
  std::string png = tiny_png();
  ASSERT_EQ(png.size(), 45u);
  EXPECT_TRUE(is_png(png));
  EXPECT_TRUE(is_png(tiny_png("IDAT chunk bytes")));
  EXPECT_FALSE(is_png(png.substr(0, 44)));
  EXPECT_FALSE(is_png(png.substr(0, 40)));         // cut off: the end chunk is missing
  std::string wrong_sig = png;
  wrong_sig[1] = 'Q';
  EXPECT_FALSE(is_png(wrong_sig));
  std::string wrong_head = png;
  wrong_head[12] = 'X';
  EXPECT_FALSE(is_png(wrong_head));
  std::string wrong_tail = png;
  wrong_tail.back() = '\x00';
  EXPECT_FALSE(is_png(wrong_tail));
  EXPECT_FALSE(is_png(std::string(45, '\x89')));
}

TEST(ScreenshotName, KindWordCleanedLabelsAndLocalTime) {
  const std::tm t = at(2026, 3, 1, 14, 5, 9);
  EXPECT_EQ(file_name("chart", "ES", "5m", t), "QZV_Chart_ES_5m_2026-03-01_14-05-09.png");
  EXPECT_EQ(file_name("heatmap", "ES 03-26", "", t), "QZV_Heatmap_ES03-26_2026-03-01_14-05-09.png");
  EXPECT_EQ(file_name("analytics", "// /", "R12", t), "QZV_Analytics_R12_2026-03-01_14-05-09.png");
  EXPECT_EQ(file_name("chart", "../../etc/passwd", "..\\x", t), "QZV_Chart_etcpasswd_x_2026-03-01_14-05-09.png");
  EXPECT_EQ(file_name("chart", std::string(30, 'A'), std::string(20, '1'), t),
            "QZV_Chart_" + std::string(24, 'A') + "_" + std::string(12, '1') + "_2026-03-01_14-05-09.png");
  EXPECT_THROW(file_name("CHART", "ES", "", t), std::invalid_argument);  // the route lowers the kind
  EXPECT_THROW(file_name("dom", "ES", "", t), std::invalid_argument);
}

TEST(ScreenshotSave, SameSecondGetsNumberedNamesAndNothingIsOverwritten) {
  TempDir dir("qzv-shots");
  std::time_t when = 1772370309;  // any fixed moment
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    SaveResult r = save(tiny_png(std::string(1, char('a' + i))), "chart", "NQ", "1m", dir.path(), when);
    ASSERT_TRUE(r.ok) << r.error;
    written.push_back(r.path.filename().string());
  }
  std::string base = written[0].substr(0, written[0].size() - 4);
  EXPECT_EQ(written[1], base + "-2.png");
  EXPECT_EQ(written[2], base + "-3.png");
  EXPECT_EQ(qzv::testing::read_file(dir / written[0]), tiny_png("a"));
  EXPECT_EQ(qzv::testing::read_file(dir / written[2]), tiny_png("c"));
}

TEST(ScreenshotSave, RefusalsAreRecordsWithTheirSentences) {
  TempDir dir("qzv-shots");
  SaveResult bad = save("not a png", "chart", "", "", dir.path());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.reason, "not_png");
  EXPECT_EQ(bad.error, TXT_NOT_PNG);

  SaveResult gone = save(tiny_png(), "chart", "", "", dir / "unplugged");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.reason, "folder");
  EXPECT_EQ(gone.error, "the screenshot folder " + (dir / "unplugged").string() +
                            " does not exist any more - pick another one in Setup > Screenshots or reset it "
                            "to the Desktop");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ScreenshotSave, AllNamesTakenStopsWithoutOverwriting) {
  TempDir dir("qzv-shots");
  std::time_t when = 1772370309;
  std::tm local{};
  localtime_r(&when, &local);
  std::string name = file_name("chart", "ES", "", local);
  std::string stem = name.substr(0, name.size() - 4);
  qzv::testing::write_file(dir / name, "old");
  for (int i = 2; i <= SUFFIX_MAX; ++i) qzv::testing::write_file(dir / (stem + "-" + std::to_string(i) + ".png"), "old");
  SaveResult r = save(tiny_png(), "chart", "ES", "", dir.path(), when);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, dir.path().string() + " already holds 999 screenshots named " + name + " - nothing was overwritten");
  EXPECT_EQ(qzv::testing::read_file(dir / name), "old");
  EXPECT_EQ(names_in(dir.path()).size(), 999u);
}

TEST(ScreenshotFolder, ShapeAndCheckRefuseWithTheirReasons) {
  TempDir dir("qzv-shots");
  qzv::testing::write_file(dir / "afile", "x");
  const std::string d = dir.path().string();
  struct Case {
    json value;
    std::string error;  // empty: accepted as `folder`
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"  \"" + d + "/sub/../\"  ", "", d},
      {d + "/", "", d},
      {5, std::string(TXT_TYPE_A_FOLDER), ""},
      {"  \"\"  ", std::string(TXT_TYPE_A_FOLDER), ""},
      {"/" + std::string(1024, 'a'), std::string(TXT_PATH_TOO_LONG), ""},
      {d + "/a\tb", std::string(TXT_NOT_USABLE), ""},
      {"\\\\server\\share\\pics", std::string(TXT_NETWORK_PATH), ""},
      {"//server/share/pics", std::string(TXT_NETWORK_PATH), ""},
      {"pictures/today", std::string(TXT_NOT_ABSOLUTE), ""},
      // Named as the system writes the path (on Windows with its own separator).
      {d + "/missing", "the folder does not exist: " + (dir.path() / "missing").string(), ""},
      {d + "/afile", "that is a file, not a folder: " + (dir.path() / "afile").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    FolderCheck r = check_folder(c.value);
    EXPECT_EQ(r.ok, c.error.empty());
    EXPECT_EQ(r.error, c.error);
    if (r.ok) EXPECT_EQ(r.folder.string(), c.folder);
  }
  // The write check leaves nothing behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"afile"});
}

TEST(ScreenshotFolder, StatusReportsTheDesktopOrTheConfiguredFolderAndItsProblem) {
  TempDir home("qzv-home");
  HomeGuard guard(home.path());
  const fs::path desk = home / "Desktop";
  EXPECT_EQ(desktop_dir(), desk);

  config::Settings settings;
  json s = status(settings);
  EXPECT_EQ(s, json({{"ok", true},
                     {"dir", desk.string()},
                     {"desktop", true},
                     {"desktopDir", desk.string()},
                     {"usable", false},
                     {"problem", "the Desktop folder " + desk.string() + " does not exist"}}));
  fs::create_directories(desk);
  EXPECT_EQ(status(settings)["usable"], true);
  EXPECT_EQ(status(settings)["problem"], "");
  SaveResult onto_desktop = save_for(settings, tiny_png(), "chart", "ES", "5m");
  ASSERT_TRUE(onto_desktop.ok) << onto_desktop.error;
  EXPECT_TRUE(onto_desktop.desktop);
  EXPECT_EQ(onto_desktop.path.parent_path(), desk);

  // A hand-edited relative folder is reported and refuses every save.
  settings.set("screenshot_dir", "shots");
  const std::string config_text =
      "the screenshot folder in config.json is not usable: " + std::string(TXT_NOT_ABSOLUTE) +
      " - pick another one in Setup > Screenshots or reset it to the Desktop";
  json rel = status(settings);
  EXPECT_EQ(rel["usable"], false);
  EXPECT_EQ(rel["desktop"], false);
  EXPECT_EQ(rel["dir"], "shots");
  EXPECT_EQ(rel["problem"], config_text);
  SaveResult refused = save_for(settings, tiny_png(), "chart", "", "");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, config_text);

  // A configured folder that disappeared never falls back to the desktop.
  TempDir usb("qzv-usb");
  fs::path stick = usb / "stick";
  fs::create_directories(stick);
  settings.set("screenshot_dir", " " + stick.string() + " ");
  EXPECT_EQ(status(settings)["usable"], true);
  EXPECT_EQ(status(settings)["dir"], stick.string());
  fs::remove_all(stick);
  json lost = status(settings);
  EXPECT_EQ(lost["usable"], false);
  EXPECT_EQ(lost["problem"], "the screenshot folder " + stick.string() +
                                 " does not exist any more - pick another one in Setup > Screenshots or reset it "
                                 "to the Desktop");
  SaveResult nowhere = save_for(settings, tiny_png(), "chart", "", "");
  EXPECT_FALSE(nowhere.ok);
  EXPECT_EQ(nowhere.error, lost["problem"].get<std::string>());
  EXPECT_EQ(names_in(desk).size(), 1u);
}

}  // namespace
}  // namespace qzv::screenshots
