// The two heavy steps of one analytics AI run, both in a worker thread: the
// answer search over a model text of 200000 characters full of braces (10000 of
// them, 60 broken spans that ask for repairs), and the prompt of a full 45-day
// packet with options and news fitted to a local model's 7000 characters (six
// packet forms, each fitted section by section). And the auto mode's beat, which
// runs inline on the event loop once a second.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_fixtures.hpp"
#include "analytics/analytics_ai_jobs.hpp"
#include "analytics/analytics_auto.hpp"
#include "app/app.hpp"
#include "app/routes/routes_shell.hpp"
#include "core/legal.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace qzv;
using namespace qzv::analytics_ai;

std::string braces_text() {
  std::string t = "Here is my analysis.\n```json\n{\"bias\":\"long\",\"confidence\":0.6,\"summary\":\"up\",\"levels\":[]}\n```\n";
  int braces = 1;
  int broken = 0;
  while (braces < 10000) {
    if (broken < 60 && braces % 160 == 0) {
      // Half of the broken spans close (and are repaired in vain), half never close.
      t += broken % 2 ? " {\"x\": 1,, } " : " {\"open\": [1, 2, ";
      ++broken;
    } else {
      t += " {\"k\":" + std::to_string(braces) + "} note";
    }
    ++braces;
  }
  while (t.size() < 200000) t += " prose without braces";
  return t.substr(0, 200000);
}

void BM_ParseAnswer(benchmark::State& state) {
  const std::string text = braces_text();
  for (auto _ : state) {
    auto a = parse_answer(text);
    if (!a) state.SkipWithError("no answer found");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMillisecond);

void BM_BuildPromptsOllama(benchmark::State& state) {
  const json packet = build_context(fixtures::long_answer("1h"), fixtures::options_payload(),
                                    fixtures::news_payload(11, 5), nullptr, "1h", fixtures::NOW_MS);
  Settings settings;
  settings.set("ollama_text_model", "llama-local:8b");
  settings.set("ollama_context_chars", 7000);
  for (auto _ : state) {
    Prompts p = build_prompts(packet, "ollama", "", settings, "");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildPromptsOllama)->Unit(benchmark::kMillisecond);

void BM_BuildContext(benchmark::State& state) {
  const json days = fixtures::long_answer("1h");
  const json options = fixtures::options_payload();
  const json news = fixtures::news_payload(11, 5);
  for (auto _ : state) {
    json p = build_context(days, options, news, nullptr, "1h", fixtures::NOW_MS);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMillisecond);

// One beat for the seated account with 8 planned markets, none due (each started
// a moment ago), every block reason computed (consent, window, feed), while 8
// other accounts hold jobs in the table that the beat's first step reads.
void BM_AutoTick(benchmark::State& state) {
  testing::TempDir dir("qzv-autobench");
  config::Settings settings;
  settings.set("simulator_enabled", false);
  config::Paths paths = config::resolve_paths(false, dir.path(), std::nullopt, (dir / "data").string());
  config::install(paths, settings);
  boost::asio::io_context loop;
  app::App a(settings, paths, loop);
  a.tv_consent->set("", true, "hw");
  auto& planner = a.auto_planner();
  testing::run_task(loop, planner.ensure_loaded(""));
  planner.set_consent("", true, true);
  const int64_t now = fixtures::NOW_MS;
  const double now_s = static_cast<double>(now) / 1000;
  for (const char* root : {"CL", "ES", "GC", "MES", "MNQ", "NQ", "RTY", "YM"}) {
    planner.set_interval("", root, 900, "ollama");
    testing::run_task(loop, planner.note_start("", root, now_s - 10));
    a.shell->note_analytics_beat("", root, now - 1000);
  }
  auto hold = []() -> tasks::Task<json> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return json();
  };
  for (int i = 0; i < 8; ++i)
    a.ai_jobs().start("account " + std::to_string(i), {{"provider", "claude"}, {"root", "NQ"}}, hold);
  // The first beats read the stored run parameters.
  testing::run_until(loop, [&] {
    a.analytics_auto_tick(now);
    return planner.state("", "NQ", now_s)["reason"] == "feed";
  });
  for (auto _ : state) a.analytics_auto_tick(now);
  a.ai_jobs().cancel_all();
  testing::run_until(loop, [&] {
    for (auto& j : a.ai_jobs().table().jobs())
      if (!j->task_done) return false;
    return true;
  });
}
BENCHMARK(BM_AutoTick)->Unit(benchmark::kMicrosecond);

}  // namespace
