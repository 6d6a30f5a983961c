// The two heavy steps of one analytics AI run, both in a worker thread: the
// answer search over a model text of 200000 characters full of braces (10000 of
// them, 60 broken spans that ask for repairs), and the prompt of a full 45-day
// packet with options and news fitted to a local model's 7000 characters (six
// packet forms, each fitted section by section).
#include <benchmark/benchmark.h>

#include <string>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_fixtures.hpp"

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

}  // namespace
