// The builder service's hot paths: which AI nodes are due (inside the one-second
// tick, slow mode at 300 ms) over 12 armed strategies holding the 12 scheduled AI
// nodes an account may run, and a window's poll of a full alert ring.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_service.hpp"

namespace {

namespace fs = std::filesystem;
using qzv::json;

constexpr int64_t WED_1000 = 1772640000000;  // Wednesday 2026-03-04 10:00 CST

void BM_DueAiNodes(benchmark::State& state) {
  std::vector<json> strategies;
  json last = json::object();
  const char* hours[] = {"rth", "market", "always"};
  // The remainders by 4 and by 3 meet in each combination once over 12 strategies, so every
  // interval (5, 10, 15, 20) is paired with every hours setting.
  for (int i = 0; i < 12; ++i) {
    // Starting from 10 keeps the number at two digits, so all ids have the same length.
    const std::string sid = "s_00000000" + std::to_string(10 + i);
    json node = {{"id", "ai"}, {"type", "aicustom"},
                 {"params", {{"every", 5 + 5 * (i % 4)}, {"hours", hours[i % 3]}}}};
    strategies.push_back(json{{"id", sid}, {"armed", true}, {"root", i % 2 ? "NQ" : "ES"}, {"tf", i % 2 ? "2m" : "5m"},
                              {"nodes", json::array({node})}});
    // Keyed by strategy id and node id. The last runs lie 3 to 14 minutes back.
    last[sid + ":ai"] = WED_1000 - (3 + i) * 60000;
  }
  int64_t now = WED_1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qzv::builder_ai::due_ai_nodes(strategies, last, now));
    // last is never updated, so the time since each run grows by a second per iteration, and the
    // mix of due nodes depends on how long the benchmark runs.
    now += 1000;
  }
}
BENCHMARK(BM_DueAiNodes)->Unit(benchmark::kMicrosecond);

void BM_PollFullRing(benchmark::State& state) {
  std::random_device rd;
  // The random suffix keeps runs at the same time from sharing a database.
  const fs::path dir = fs::temp_directory_path() / ("qzv-builder-service-bench-" + std::to_string(rd()));
  auto store = std::make_shared<qzv::builder_store::BuilderStore>(dir / "builder.sqlite");
  qzv::config::Settings settings;
  qzv::builder_service::ServiceOptions o;
  o.ports = qzv::builder::Ports{};
  qzv::builder_service::BuilderService svc(store, settings, o);
  {
    // The account's state is used by reference, so the lock covers the whole fill; it is released
    // before the timed polls.
    std::lock_guard lock(svc.lock());
    auto& st = svc._state("trader1");
    for (int i = 0; i < 300; ++i) {
      json ev = qzv::builder_service::BuilderService::_system_event("VAH touch", "NQ reached the value-area high.",
                                                                    "s_0123456789", "Plan", "NQ", "5m", "info", i);
      svc._deliver(st, ev, false, WED_1000 + i);
    }
  }
  // Taken from this very service, so the poll presents the epoch and account that belong to the
  // ring.
  const json epoch = svc.epoch();
  const json acct = svc.acct("trader1");
  for (auto _ : state) benchmark::DoNotOptimize(svc.events_after("trader1", 150, epoch, acct, 100));
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup cannot end the benchmark run.
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PollFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace
