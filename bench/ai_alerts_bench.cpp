// The AI level alerts' once-a-second beat, which runs inline on the event loop:
// 8 live markets of the seated account with 19 marks each, and 5000 new prints
// per market since the previous beat swinging across every mark.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "analytics/ai_alerts.hpp"
#include "app/app.hpp"
#include "http/http_types.hpp"
#include "market/hub.hpp"
#include "market/hub_state.hpp"
#include "testing/fake_hub.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qzv;

// At five prints per millisecond, a beat's 5000 prints are stamped from + 0 to from + 999, so none
// reaches the time the next tick is called with.
constexpr int PRINTS_PER_BEAT = 5000;

// Signs in through the login route against the fake hub, gives eight markets their marks, then
// times ai_alert_tick alone: the prints are fed while the timer is paused.
void BM_AiAlertTick(benchmark::State& state) {
  testing::FakeHub account_hub;
  account_hub.add_account("trader1", "pw-1");
  account_hub.start();
  testing::TempDir dir("qzv-alertbench");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  settings.set("qzv_login_required", true);
  settings.set("qzv_hub_url", account_hub.base_url());
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  boost::asio::io_context loop;
  app::App a(settings, paths, loop);
  const json body = {{"user", "trader1"}, {"password", "pw-1"}, {"accept_legal", true}};
  const http::Response r = a.router.call(http::make_request(
      "POST", "/api/qzv/login", body.dump(),
      {{"Host", "127.0.0.1:7020"}, {"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:7020"}}));
  // The book below is filled for trader1, so the run stops here unless that account is the one
  // seated.
  if (r.status != 200 || a.current_account() != "trader1") {
    state.SkipWithError(("sign-in failed: " + r.body).c_str());
    return;
  }
  a.hub->feed = {{"source", "nt8"}, {"connected", true}};
  ai_alerts::AiLevelBook& book = a.ai_level_book();
  testing::run_task(loop, book.ensure_loaded("trader1"));

  int64_t now = hub::now_ms();
  struct Market {
    hub::StatePtr state;
    double base;
    double tick;
  };
  std::vector<Market> markets;
  for (const char* root : {"CL", "ES", "GC", "MES", "MNQ", "NQ", "RTY", "YM"}) {
    hub::StatePtr st = a.hub->ensure_symbol(std::string(root) + " 12-26");
    st->hist.loaded = true;
    const double tick = st->tick_size();
    const double base = 1000.0;
    json marks = json::array();
    for (int i = 0; i < 19; ++i) {
      // Marks sit 6 ticks apart around the base: i = 0 gives base - 54 ticks, i = 9 the base
      // itself and i = 18 base + 54 ticks.
      const double p = ai_alerts::snap(base + (i - 9) * 6 * tick, tick);
      marks.push_back({{"key", "ls|" + std::to_string(i)}, {"kind", i % 2 ? "support" : "magnet"}, {"price", p}});
    }
    book.put("trader1", root, marks, {{"contract", st->symbol}}, now);
    book.set_settings("trader1", root, {{"alerts", true}});
    st->add_trade(now, base, 1, 1);
    markets.push_back({st, base, tick});
  }
  a.ai_alert_tick(now);  // seeds and sets the watermarks
  int64_t beat = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++beat;
    const int64_t from = now;
    now += 1000;
    for (const Market& m : markets)
      for (int i = 0; i < PRINTS_PER_BEAT; ++i) {
        // A swing across every mark and back within the beat.
        const int step = (i * 131) % 120 - 60;
        // The step stays within -60 to 59, beyond the outer marks at 54 ticks on both sides. It
        // climbs 11 ticks a print and wraps (-60, -49, -38), so 120 prints in a row visit all 120
        // steps.
        m.state->add_trade(from + i / 5, ai_alerts::snap(m.base + step * m.tick, m.tick), 1, i % 2 ? 1 : -1,
                           false);
      }
    state.ResumeTiming();
    a.ai_alert_tick(now);
  }
  state.counters["events"] = static_cast<double>(book.status("trader1")["seq"].get<int64_t>());
}
BENCHMARK(BM_AiAlertTick)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
