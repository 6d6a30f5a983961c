// The packet and prompt of a Custom AI run, as a worker builds them before each
// run: a full context (40 bars, 25 big trades, 14 news rows, analytics) into the
// packet, then the prompt for a local model under its 7000-character cap, where
// the untrimmed packet does not fit and every trimmed variant is tried.
#include <benchmark/benchmark.h>

#include "builder/builder_ai.hpp"
#include "testing/builder_ai_fixture.hpp"

namespace {

using namespace qzv;

void BM_AiPacketAndPrompt(benchmark::State& state) {
  const builder::ContextPtr ctx = testing::full_ctx();
  const json include = json::array({"bars", "profile", "levels", "bigtrades", "news", "analytics"});
  const json rights = {{"tv", true}};
  config::Settings settings;
  settings.set("ollama_text_model", "llama3.2:3b");
  size_t dropped = 0;
  for (auto _ : state) {
    const json packet = builder_ai::build_ai_context(*ctx, include, rights, testing::AI_CTX_NOW);
    auto built = builder_ai::build_prompt(settings, "ollama", "", "Is the buying strong enough for a long?", packet);
    dropped = built.dropped.size();
    benchmark::DoNotOptimize(built.prompt.data());
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["cap"] = static_cast<double>(builder_ai::prompt_cap(settings, "ollama", ""));
}
BENCHMARK(BM_AiPacketAndPrompt)->Unit(benchmark::kMillisecond);

}  // namespace
