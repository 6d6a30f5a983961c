// The news markers of one market over 70 days of cached Wikipedia items (about 60
// a day) and 300 feed entries: with a warm rank memo (target under 20 ms) and
// with a cold one (every item scored once).
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include "platform/fsutil.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "analytics/news_events_service.hpp"

namespace ne = qzv::news_events;
using json = nlohmann::ordered_json;

namespace {

constexpr int64_t NOW = 1773223200000;  // 2026-03-11 10:00 UTC
constexpr int64_t DAY = 86'400'000;

const char* LINES[] = {
    "The Federal Reserve cuts its benchmark interest rate by 25 basis points.",
    "Russian drones attack an oil depot in Novorossiysk.",
    "The trade war between Japan and South Korea escalates amid fears of a regional slowdown.",
    "Unions in France hold a general strike against pension reform.",
    "A storm closes a 5 km stretch of highway in Norway.",
    "The S&P 500 falls 3.5% in its worst session since 2020.",
};
const char* TITLES[] = {"Imposing Additional Tariffs on Chinese Imports", "Adjusting Imports of Aluminum",
                        "Loyalty Day, 2026", "Addressing Threats to the United States"};

// Writes both cache files into a directory of its own, then hands out services that read from it.
// The services hold plain pointers to the settings and the pool in here, so they must be gone
// before the fixture is.
struct Fixture {
  Fixture() {
    // The process id keeps two runs at the same time from writing into, or deleting, each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("qzv-news-bench-" + std::to_string(qzv::fsutil::process_id()));
    std::filesystem::create_directories(dir);
    json days = json::object();
    // Day 0 is the day of NOW and day 69 the oldest, which matches the range from NOW - 69 * DAY
    // to NOW that both benchmarks ask for. At 60 items a day this makes 4,200 items.
    for (int d = 0; d < 70; ++d) {
      json items = json::array();
      const std::string day = ne::utc_day(NOW - d * DAY);
      // The id carries the day, but text, section and topic depend on i alone. Item 7 therefore
      // reads the same on each of the 70 days under 70 different ids.
      for (int i = 0; i < 60; ++i)
        items.push_back({{"id", "wiki:" + day + ":" + std::to_string(i)},
                         {"section", i % 2 ? "Business and economy" : "Armed conflicts and attacks"},
                         {"topics", json::array({"Topic " + std::to_string(i % 7)})},
                         {"text", std::string(LINES[i % 6]) + " Item " + std::to_string(i) + "."},
                         {"outlets", json::array({"Reuters"})}});
      // Only the two newest days are left open; the 68 before them are marked final.
      days[day] = {{"fetchedAt", NOW}, {"final", d >= 2}, {"missing", false}, {"items", items}};
    }
    // A braced list of pairs that each start with a string becomes a JSON object. The temporary
    // stream closes at the end of the statement, so the file is complete before a service can open
    // it.
    std::ofstream(dir / ne::WIKI_CACHE_FILE) << json{{"version", 1}, {"fetchedAt", NOW}, {"runAt", NOW}, {"days", days}}.dump();
    json items = json::array();
    // Entries lie a fifth of a day (4.8 hours) apart going back from NOW. The last one, i = 299,
    // is 59.8 days old and so still inside the 60 days that coveredFrom declares.
    for (int i = 0; i < 300; ++i)
      items.push_back({{"id", "wh:" + std::to_string(i)},
                       {"title", std::string(TITLES[i % 4]) + " " + std::to_string(i)},
                       {"link", ""},
                       {"ts", NOW - i * (DAY / 5)},
                       {"categories", json::array({"Presidential Actions", "Executive Orders"})}});
    std::ofstream(dir / ne::WH_CACHE_FILE)
        << json{{"version", 1}, {"fetchedAt", NOW}, {"runAt", NOW}, {"coveredFrom", NOW - 60 * DAY}, {"items", items}}.dump();
  }
  ~Fixture() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<ne::NewsEventsService> service() {
    ne::NewsEventsConfig c;
    c.settings = &settings;
    c.consent = [](std::string_view) { return true; };
    c.data_dir = dir;
    c.pool = &pool;
    // The clock stands still at NOW, so the age of the cached data is the same however long the
    // benchmark runs.
    c.wall = [] { return NOW; };
    return std::make_unique<ne::NewsEventsService>(std::move(c));
  }
  std::filesystem::path dir;
  qzv::config::Settings settings;
  boost::asio::thread_pool pool{1};
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so the cache files are written once per
  // process.
  static Fixture f;
  return f;
}

void BM_PayloadWarm(benchmark::State& state) {
  auto s = fixture().service();
  // Warming comes before the loop, which keeps the first scoring of the items out of the measured
  // time.
  s->warm_scores();
  for (auto _ : state) benchmark::DoNotOptimize(s->payload_for("NQ", NOW - 69 * DAY, NOW, json(), NOW));
}
BENCHMARK(BM_PayloadWarm)->Unit(benchmark::kMillisecond);

void BM_PayloadCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new service, since a reused one would already hold the ranks from the
    // round before. Its construction is kept off the clock.
    auto s = fixture().service();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->payload_for("NQ", NOW - 69 * DAY, NOW, json(), NOW));
  }
}
BENCHMARK(BM_PayloadCold)->Unit(benchmark::kMillisecond);

}  // namespace
