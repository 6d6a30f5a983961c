// The packet and prompt of a Custom AI run, as a worker builds them before each
// run: a full context (40 bars, 25 big trades, 14 news rows, analytics) into the
// packet, then the prompt for a local model under its 7000-character cap, where
// the untrimmed packet does not fit and every trimmed variant is tried. Beside it
// the service's AI lifecycle as every tick pays for it: the scheduling pass of an
// account with 12 armed strategies, each with a scheduled and triggered AI node
// and none due, and the builder window's status of that account.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_service.hpp"
#include "builder/service/builder_ai_fixture.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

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

constexpr int64_t NOW = 1772634600000;  // Wed 08:30 CT

// An account with 12 armed strategies, each holding one AI node every 15 minutes
// whose trigger is wired too; every node ran a minute ago, so none is due.
struct AiAccount {
  testing::TempDir dir{"qzv-bench-builder-ai"};
  std::shared_ptr<builder_store::BuilderStore> store = std::make_shared<builder_store::BuilderStore>(
      dir / "builder.sqlite", builder_store::Options{[] { return NOW; }, ""});
  config::Settings settings;
  std::unique_ptr<builder_service::BuilderService> svc;
  builder_service::_UserState* st = nullptr;

  AiAccount() {
    builder_service::ServiceOptions o;
    o.clock_ms = [] { return NOW; };
    o.salt = "00112233445566778899aabbccddeeff";
    svc = std::make_unique<builder_service::BuilderService>(store, settings, o);
    svc->set_consent("bench", true, true);
    st = &svc->_state("bench");
    for (int i = 0; i < 12; ++i) {
      json s = builder::example_strategy("simple");
      s.erase("id");
      s["name"] = "AI " + std::to_string(i);
      s["nodes"].push_back(json{{"id", "ai1"},
                                {"type", "aicustom"},
                                {"x", 600},
                                {"y", 40},
                                {"params", {{"provider", "claude"}, {"every", 15}, {"hours", "always"}}}});
      s["links"].push_back(
          json{{"from", {{"node", "cross"}, {"port", "cross"}}}, {"to", {{"node", "ai1"}, {"port", "trigger"}}}});
      auto saved = svc->save("bench", s);
      const std::string sid = (*saved.strategy)["id"];
      json armed = *saved.strategy;
      armed["id"] = sid;
      std::lock_guard lock(svc->lock());
      svc->_keep_armed(*st, sid, armed);  // armed in memory, past the arm caps
      st->last_runs[sid + ":ai1"] = NOW - 60000;
    }
  }
};

void BM_ScheduleAi(benchmark::State& state) {
  AiAccount a;
  boost::asio::io_context io;
  const std::map<std::string, std::string> codes = {{"NQ", ""}};
  for (auto _ : state) {
    testing::run_task(io, a.svc->_schedule_ai(*a.st, a.st->user, json{{"tv", true}}, {}, NOW, codes));
  }
  size_t started = 0;
  for (const auto& [k, v] : a.st->sched) started += v == "running";
  state.counters["armed"] = static_cast<double>(a.st->armed.size());
  state.counters["started"] = static_cast<double>(started);
}
BENCHMARK(BM_ScheduleAi)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  AiAccount a;
  size_t rows = 0;
  for (auto _ : state) {
    const json s = a.svc->status("bench");
    rows = s["scheduled"].size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

}  // namespace
