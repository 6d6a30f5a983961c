/*
 * Checks the stamping of markup, the page routes and the table lookup against real files in a
 * temporary web folder. The fixture gives two files fixed modification times, so the expected
 * stamps can be written as literal numbers. One test feeds markup straight to versioned_index(),
 * the next sends requests through a router, and the last needs no files because it reads just the
 * PAGES table.
 */
#include "app/routes/routes_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "http/http_router.hpp"
#include "testing/temp_dir.hpp"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using http::make_request;
using http::Response;

// Sets a file's modification time to epoch seconds plus a fraction.
void set_mtime(const fs::path& file, int64_t seconds, int millis = 0) {
  // Seconds and fraction are joined in milliseconds, so 1700000000 and 900 become 1700000000900,
  // then converted to the clock that last_write_time() expects.
  auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(seconds * 1000 + millis));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
}

// The test framework builds a new fixture for each test, so a file written or restamped in one
// test does not reach another.
class PagesTest : public ::testing::Test {
 protected:
  // The files are written before their times are set, since a later write would replace the time
  // with the current one.
  PagesTest() : web_("qzv-pages") {
    testing::write_file(web_ / "app.js", "console.log(1)");
    testing::write_file(web_ / "css/main.css", "body{}");
    // This file does exist, so its reference stays unstamped because of the docs/ folder rule and
    // not because the lookup failed.
    testing::write_file(web_ / "docs/guide.html", "<p>guide</p>");
    set_mtime(web_ / "app.js", 1700000000, 900);  // fractions are cut, not rounded
    set_mtime(web_ / "css/main.css", 1600000000);
  }
  testing::TempDir web_;
};

// Rows whose two strings are equal state that the markup must pass through unchanged; the empty
// row covers a page without any text.
TEST_F(PagesTest, StampingTable) {
  struct Case {
    const char* markup;
    const char* expected;
  } cases[] = {
      {R"(<script src="/static/app.js"></script>)", R"(<script src="/static/app.js?v=1700000000"></script>)"},
      {R"(<link href="/static/css/main.css" rel="stylesheet">)",
       R"(<link href="/static/css/main.css?v=1600000000" rel="stylesheet">)"},
      // The same script twice gets the same stamp.
      {R"(<script src="/static/app.js"></script><img src="/static/app.js">)",
       R"(<script src="/static/app.js?v=1700000000"></script><img src="/static/app.js?v=1700000000">)"},
      // Documents stay as they are.
      {R"(<a href="/static/docs/guide.html">)", R"(<a href="/static/docs/guide.html">)"},
      // A file that cannot be found stays unstamped.
      {R"(<script src="/static/missing.js"></script>)", R"(<script src="/static/missing.js"></script>)"},
      {R"(<script src="/static/css"></script>)", R"(<script src="/static/css"></script>)"},
      // Single quotes, no quotes, a query or fragment: untouched.
      {R"(<script src='/static/app.js'></script>)", R"(<script src='/static/app.js'></script>)"},
      {R"(<script src=/static/app.js></script>)", R"(<script src=/static/app.js></script>)"},
      {R"(<script src="/static/app.js?v=1"></script>)", R"(<script src="/static/app.js?v=1"></script>)"},
      {R"(<a href="/static/app.js#top">)", R"(<a href="/static/app.js#top">)"},
      // Not under /static/, blanks around "=", or an unclosed quote: untouched.
      {R"(<a href="/ladder">)", R"(<a href="/ladder">)"},
      {R"(<a href="static/app.js">)", R"(<a href="static/app.js">)"},
      {R"(<a href = "/static/app.js">)", R"(<a href = "/static/app.js">)"},
      {R"(<a href="/static/app.js)", R"(<a href="/static/app.js)"},
      // Mixed: each reference on its own.
      {R"(<a href="/static/app.js#x"><b src="/static/css/main.css">)",
       R"(<a href="/static/app.js#x"><b src="/static/css/main.css?v=1600000000">)"},
      {"", ""},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row, labelled with its
  // markup.
  for (const Case& c : cases) EXPECT_EQ(routes_pages::versioned_index(c.markup, web_.path()), c.expected) << c.markup;
}

TEST_F(PagesTest, PageRoutesServeStampedMarkupFreshFromDisk) {
  testing::write_file(web_ / "index.html", R"(<html><script src="/static/app.js"></script></html>)");
  http::Router router;
  // /deepdom is registered although deepdom.html is never written, which sets up the missing-file
  // answer checked at the end.
  routes_pages::register_page_routes(router, web_.path(), routes_pages::pages_for({"/", "/deepdom"}));

  Response r = router.call(make_request("GET", "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"(<html><script src="/static/app.js?v=1700000000"></script></html>)");

  // No cache in the server: a changed page and a changed script show at once.
  testing::write_file(web_ / "index.html", R"(<html><link href="/static/app.js"></html>)");
  // Only the time is changed here, not the script's content, since the stamp depends on nothing
  // else in the file.
  set_mtime(web_ / "app.js", 1700000123);
  EXPECT_EQ(router.call(make_request("GET", "/")).body, R"(<html><link href="/static/app.js?v=1700000123"></html>)");

  // The missing file shows up when the page is requested; registering its route did not fail.
  Response missing = router.call(make_request("GET", "/deepdom"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"detail":"web/deepdom.html missing"})");
}

TEST(PageTable, PagesForKnowsEveryPageAndRefusesOthers) {
  auto all = routes_pages::pages_for(
      {"/", "/login", "/deepdom", "/ladder", "/analytics", "/builder", "/builderguide", "/dashboard", "/journal"});
  // ASSERT stops the test on a wrong size, so the indexing below cannot run past the end of the
  // vector.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"/", "index.html"}));
  EXPECT_EQ(all[6], (std::pair<std::string, std::string>{"/builderguide", "builderguide.html"}));
  EXPECT_EQ(all[8], (std::pair<std::string, std::string>{"/journal", "journal.html"}));
  // A path outside the table must throw, not give back an empty list.
  EXPECT_THROW(routes_pages::pages_for({"/settings"}), std::invalid_argument);
}

}  // namespace
}  // namespace qzv
