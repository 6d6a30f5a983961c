// The composition root's option reader hands out the service's own functions: its
// payload of ES answers from the stored chain with the caller's futures prices.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/options_flow.hpp"
#include "analytics/options_flow_fixtures.hpp"
#include "app/app.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::app {
namespace {

TEST(AppOptions, ReaderHandsOutTheServiceFunctions) {
  testing::TempDir dir("qzv-appopt");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  {
    // The stored chain of fixture A.
    namespace of = options_flow;
    of::OptionsStore store((paths.data_dir / "options.sqlite").string());
    const of::Chain chain = of::parse_chain(of::fixtures::fixture_a(), "_SPX");
    store.save_poll("_SPX", chain, of::compute_gex(chain), 1772464520000, {}, {}, {});
  }
  boost::asio::io_context loop;
  App app(settings, paths, loop);
  const auto& r = app.options_reader;
  ASSERT_TRUE(r.root_key && r.last_window_open && r.et_text && r.last_ok && r.payload_for);
  EXPECT_EQ(r.root_key("MES"), "_SPX");
  EXPECT_FALSE(r.root_key("GC"));
  EXPECT_EQ(r.last_window_open(1772463600000), 1772456400000);
  EXPECT_FALSE(r.last_ok("_SPX"));
  EXPECT_EQ(r.payload_for("gc", 0, nullptr)["available"], false);
  const App::OptionsReader::PriceAt price = [](std::string_view root, int64_t ms) -> std::optional<double> {
    if (root == "ES" && ms == 1772463600000) return 5012.25;
    return std::nullopt;
  };
  const json p = r.payload_for("es", 0, price);
  EXPECT_EQ(p["asOf"], 1772463600000);
  EXPECT_EQ(p["fetchedAt"], 1772464520000);
  EXPECT_EQ(p["basis"], 12.25);
  EXPECT_EQ(p["basisOk"], true);
  EXPECT_EQ(p["totalGex"], -20525286);
  EXPECT_EQ(p["callWall"], 5112.25);
  EXPECT_EQ(p["putWall"], 4912.25);
  EXPECT_EQ(p["flip"], 5035.11);
  // The AI analysis's data loader reads the very same payload.
  const analytics_ai::InputSources sources = app.ai_input_sources();
  ASSERT_TRUE(sources.options);
  EXPECT_EQ(sources.options("es", 0, price), p);
}

}  // namespace
}  // namespace qzv::app
