/*
 * Runs the window operations against a fake host that records its calls as JSON, then compares
 * their order and arguments with the expected ones. The fixture gives each test its own host,
 * config and temporary folder, so no window carries over. Within a test the recorded calls pile up
 * until they are cleared, so a count covers everything since the last clear. Icon cases use real
 * PNG files, because decoding is part of the path under test.
 */
#include "station_windows.hpp"

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

#include "fake_window_host.hpp"
#include "testing/shell_fixtures.hpp"

namespace qzv::shell {
namespace {

using testing::TempDir;

// A PNG of the size on disk, written with the same decoder library the shell uses.
void write_png(const fs::path& file, int w, int h) {
  fs::create_directories(file.parent_path());
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  // The colour is packed as RGBA with red in the top byte, so the first decoded byte is 0x11,
  // which the icon test looks for.
  gdk_pixbuf_fill(pb, 0x11223344);
  // A failed assertion here leaves only this helper; the calling test carries on.
  ASSERT_TRUE(gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

struct Windows : ::testing::Test {
  Windows() {
    config.port = 7020;
    // The folder is only named, not created, so the resource candidate is absent until a test
    // writes it.
    config.resource_dir = dir.path() / "res";
  }
  json only_create() {
    // The assert macros that return early cannot be used in a function with a result, hence an
    // expectation and a guard for the empty list.
    auto c = host.calls_of("create");
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? json() : c[0];
  }
  TempDir dir;
  ShellConfig config;
  FakeWindowHost host;
  // Holds references, so later changes to config or host are seen through st; both must be
  // declared before it.
  Station st{host, config};
};

// The literal with é is split in two because a hex escape swallows every hex digit that follows:
// written together, the 9 would become part of it. The 15-letter case shows the cut after 12.
TEST(CleanSymbol, KeepsTwelveAsciiLettersAndDigitsInTheirCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"NQ 09-26", "NQ0926"},
      {"es", "es"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKL"},
      {"  ---..", ""},
      {"NQ \xc3\xa9" "9", "NQ9"},          // é dropped, the digit after it kept
      {"\xd0\x96\xd0\x96", ""},           // Cyrillic letters are not ASCII
      {"\xef\xbc\x91", ""},               // a full-width digit
      {"a1b2c3d4e5f6g7h8", "a1b2c3d4e5f6"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_symbol(c.in), c.out) << c.in;
}

// "NQ 09-26" shows the two spellings side by side: "nq0926" in the label, "NQ0926" in address and
// title. The builder case passes "x" to show that a window without a symbol ignores it.
TEST_F(Windows, EachKindOpensItsRowOfTheTable) {
  struct Case {
    const char* kind;
    const char* symbol;
    const char* label;
    const char* path;
    const char* title;
    double w, h, mw, mh;
  } cases[] = {
      {"market", "es", "market-es", "/?symbol=es", "QZV - es", 1280, 840, 900, 600},
      {"dom", "NQ 09-26", "dom-nq0926", "/deepdom?symbol=NQ0926", "QZV Heatmap - NQ0926", 1280, 840, 900, 600},
      {"ladder", "ES", "ladder-es", "/ladder?symbol=ES", "QZV Ladder - ES", 460, 900, 360, 480},
      {"analytics", "gc", "analytics-gc", "/analytics?symbol=gc", "QZV Analytics - gc", 1440, 860, 900, 600},
      {"journal", "", "journal", "/journal", "QZV Trading Journal", 1240, 840, 900, 600},
      {"builder", "x", "builder", "/builder", "QZV Strategie Builder", 1480, 900, 900, 600},
      {"dashboard", "", "dashboard", "/dashboard", "QZV Dashboard", 1180, 800, 900, 600},
      {"builderguide", "", "builderguide", "/builderguide", "QZV Builder Guide", 1200, 900, 900, 600},
      {"dom", "ABCDEFGHIJKLMNO", "dom-abcdefghijkl", "/deepdom?symbol=ABCDEFGHIJKL",
       "QZV Heatmap - ABCDEFGHIJKL", 1280, 840, 900, 600},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so that the first recorded creation is the one of this case.
    FakeWindowHost h;
    Station s{h, config};
    EXPECT_EQ(open_or_focus(s, c.kind, c.symbol), std::nullopt) << c.kind;
    auto creates = h.calls_of("create");
    ASSERT_EQ(creates.size(), 1u) << c.kind;
    const json& cr = creates[0];
    EXPECT_EQ(cr["label"], c.label);
    EXPECT_EQ(cr["url"], std::string("http://127.0.0.1:7020") + c.path);
    EXPECT_EQ(cr["title"], c.title);
    EXPECT_EQ(cr["width"], c.w);
    EXPECT_EQ(cr["height"], c.h);
    EXPECT_EQ(cr["min_width"], c.mw);
    EXPECT_EQ(cr["min_height"], c.mh);
  }
}

TEST_F(Windows, AnOpenWindowIsRestoredWhenMinimizedAndFocusedNeverRecreated) {
  ASSERT_EQ(open_market_window(st, "es"), std::nullopt);
  host.clear_calls();
  // Another case of the same symbol: the same window, page and title untouched.
  ASSERT_EQ(open_market_window(st, "ES"), std::nullopt);
  EXPECT_TRUE(host.calls_of("create").empty());
  EXPECT_TRUE(host.calls_of("restore").empty());
  ASSERT_EQ(host.calls_of("focus").size(), 1u);
  // Still the lower-case title of the first request, although the second one asked for "ES".
  EXPECT_EQ(host.window("market-es")->spec.title, "QZV - es");

  host.set_minimized("market-es", true);
  host.clear_calls();
  ASSERT_EQ(open_market_window(st, "es"), std::nullopt);
  auto calls = host.calls();
  // Three calls exactly: the lookup by label that comes first is not expected among the recorded
  // ones.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["op"], "is_minimized");
  EXPECT_EQ(calls[1]["op"], "restore");
  EXPECT_EQ(calls[2]["op"], "focus");
  EXPECT_FALSE(host.window("market-es")->minimized);
}

TEST_F(Windows, RestoreAndFocusFailuresAreIgnored) {
  ASSERT_EQ(open_or_focus(st, "ladder", "ES"), std::nullopt);
  host.set_minimized("ladder-es", true);
  host.fail("restore");
  host.fail("focus");
  host.clear_calls();
  // The lower-case symbol finds the window opened as "ES". Success is still reported, because the
  // results of restore and focus are not looked at.
  EXPECT_EQ(open_or_focus(st, "ladder", "es"), std::nullopt);
  EXPECT_EQ(host.calls_of("focus").size(), 1u);  // tried after the failed restore
  EXPECT_TRUE(host.calls_of("set_size").empty());
}

TEST_F(Windows, BadSymbolsOpenNothingSingleWindowsIgnoreTheSymbol) {
  // These are the four kinds whose rows take a symbol. The text holds a space, a dash, the two
  // bytes of é and a dot, so nothing is left after cleaning.
  for (const char* kind : {"market", "dom", "ladder", "analytics"})
    EXPECT_EQ(open_or_focus(st, kind, " -\xc3\xa9."), std::string("bad symbol")) << kind;
  // The symbol is checked before the host is touched, so a refusal leaves no call behind.
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ(open_or_focus(st, "journal", " -\xc3\xa9."), std::nullopt);
  EXPECT_EQ(only_create()["label"], "journal");
}

TEST_F(Windows, ACreationFailureGivesItsText) {
  host.fail("create");
  // The text comes from the host and is passed on unchanged.
  EXPECT_EQ(open_dom_window(st, "NQ"), std::string("window could not be created"));
  EXPECT_FALSE(host.has("dom-nq"));
  EXPECT_TRUE(host.calls_of("set_icon").empty());
}

TEST_F(Windows, TheCommandsCheckTheirArgument) {
  // "---" is a text and so passes the argument check; it fails later, at the symbol rule, with
  // that rule's error.
  EXPECT_EQ(run_command(st, "open_dom_window", json{{"symbol", "---"}}), std::string("bad symbol"));
  // An absent key, a number, null in place of the object and a misspelt key: each error has to
  // mention the argument's name.
  for (const json& args : {json::object(), json{{"symbol", 5}}, json(nullptr), json{{"sym", "NQ"}}}) {
    auto err = run_command(st, "open_dom_window", args);
    ASSERT_TRUE(err) << args.dump();
    EXPECT_NE(err->find("symbol"), std::string::npos) << *err;
  }
  EXPECT_TRUE(host.calls().empty());
  // The argument is good here, so the refusal can only come from the unknown command name.
  EXPECT_TRUE(run_command(st, "open_updater", json{{"symbol", "NQ"}}));
  EXPECT_EQ(run_command(st, "open_market_window", json{{"symbol", "NQ 09-26"}}), std::nullopt);
  EXPECT_EQ(only_create()["label"], "market-nq0926");
}

TEST_F(Windows, IconFromTheResourceFolderThenTheWorkingFolder) {
  // Neither file: the default icon, no error.
  ASSERT_EQ(open_or_focus(st, "journal", ""), std::nullopt);
  // This relies on the folder the tests are started from having no icons/window.png of its own.
  EXPECT_TRUE(host.calls_of("set_icon").empty());

  write_png(*config.resource_dir / "icons" / "window.png", 16, 16);
  ASSERT_EQ(open_or_focus(st, "builder", ""), std::nullopt);
  auto icons = host.calls_of("set_icon");
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]["label"], "builder");
  EXPECT_EQ(icons[0]["width"], 16);
  EXPECT_EQ(icons[0]["height"], 16);
  // Four bytes a pixel without row padding: 16 * 16 * 4 = 1024.
  EXPECT_EQ(icons[0]["bytes"], 16 * 16 * 4);
  EXPECT_EQ(host.window("builder")->icon->rgba[0], 0x11);

  // A broken first candidate is passed over for the one in the working folder.
  std::ofstream(*config.resource_dir / "icons" / "window.png") << "not a picture";
  // A size other than 16 x 16 tells the two candidates apart in the recorded call.
  write_png(dir.path() / "cwd" / "icons" / "window.png", 8, 4);
  fs::path before = fs::current_path();
  fs::current_path(dir.path() / "cwd");
  auto err = open_or_focus(st, "dashboard", "");
  // The working folder belongs to the whole process, so it is put back before the assertion, which
  // could otherwise leave the test with the wrong folder set.
  fs::current_path(before);
  ASSERT_EQ(err, std::nullopt);
  icons = host.calls_of("set_icon");
  // The list still includes the builder's icon, so the dashboard's is the second entry.
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[1]["width"], 8);
  EXPECT_EQ(icons[1]["height"], 4);

  // A failing set_icon leaves the window open.
  host.fail("set_icon");
  EXPECT_EQ(open_or_focus(st, "builderguide", ""), std::nullopt);
}

TEST_F(Windows, SignInAndWorkingSizesOfTheMainWindow) {
  resize_main_window(st, true);  // no main window: nothing at all
  EXPECT_TRUE(host.calls().empty());

  // Created directly on the host, because the table of openable kinds has no row for the main
  // window.
  ASSERT_EQ(host.create({"main", "http://127.0.0.1:7020", "Morvane Trading Station", 1090, 660, 900, 600}),
            std::nullopt);
  // Maximized beforehand, so that the check on the flag after the sign-in sizing shows a real
  // change.
  ASSERT_TRUE(host.maximize("main"));
  host.clear_calls();
  resize_main_window(st, true);
  auto c = host.calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (json{{"op", "unmaximize"}, {"label", "main"}}));
  EXPECT_EQ(c[1], (json{{"op", "set_min_size"}, {"label", "main"}, {"width", 1090.0}, {"height", 660.0}}));
  EXPECT_EQ(c[2], (json{{"op", "set_size"}, {"label", "main"}, {"width", 1090.0}, {"height", 660.0}}));
  EXPECT_EQ(c[3], (json{{"op", "center"}, {"label", "main"}}));
  EXPECT_FALSE(host.window("main")->maximized);

  host.clear_calls();
  resize_main_window(st, false);
  c = host.calls();
  // The order counts as well: the minimum is lowered before the window is maximized.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (json{{"op", "set_min_size"}, {"label", "main"}, {"width", 900.0}, {"height", 600.0}}));
  EXPECT_EQ(c[1], (json{{"op", "maximize"}, {"label", "main"}}));

  // Every step runs although the ones before it failed.
  host.fail("unmaximize");
  host.fail("set_min_size");
  host.clear_calls();
  resize_main_window(st, true);
  EXPECT_EQ(host.calls().size(), 4u);
}

}  // namespace
}  // namespace qzv::shell
