// The composition root's calendar and news-marker readers answer from the real
// services: the AI contexts' calendar view equals the calendar route's answer at
// the same instant, and the analytics AI inputs get the news-marker payload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/app_news.hpp"
#include "http/http_types.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

TEST(AppNews, ReadersAnswerFromTheServices) {
  testing::TempDir dir("qzv-appnews");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  settings.set("qzv_login_required", false);
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  boost::asio::io_context loop;
  App app(settings, paths, loop);
  ASSERT_TRUE(app.news && app.news_payload_for && app.news_events_payload_for);
  app.news->clock = [] { return int64_t{1773208800000}; };

  const json direct = app.news_payload_for("NQ", 72);
  const http::Response r = app.router.call(http::make_request("GET", "/api/news?root=NQ", "", {{"Host", "127.0.0.1:7020"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), direct);
  EXPECT_EQ(direct["now"], 1773208800000);
  EXPECT_EQ(direct["consent"], false);  // nobody consented on this run
  EXPECT_EQ(direct["status"], "calendar off - allow Fair Economy (USA) first");

  const json p = app.news_events_payload_for("NQ", 1768885200000, 1770267600000, json::array());
  EXPECT_EQ(p["root"], "NQ");
  ASSERT_EQ(p["events"].size(), 6u);
  EXPECT_EQ(p["events"][0]["ts"], 1769088600000);
  EXPECT_EQ(p["events"][5]["ts"], 1770217200000);
  EXPECT_EQ(p["sources"]["calendar"], json::parse(R"({"on":false,"reason":"no consent"})"));
  EXPECT_EQ(p["notes"], json::array());
}

}  // namespace
}  // namespace qzv::app
