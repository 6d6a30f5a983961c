// The Sync tab's answers as the routes read them, in their worker threads, from a
// temporary builder.sqlite: one account with 30 linked strategies of about 20 KB,
// 10 waiting versions and 200 Sync-tab log rows. The strategy list's row states
// (a body hash per strategy; target under 10 ms), the status chip that the status
// route reads at every poll (under 1 ms) and the Sync tab (under 20 ms).
#include <benchmark/benchmark.h>

#include "bench_sync_rig.hpp"

namespace {

using namespace qzv;
using qzv::json;

constexpr int STRATEGIES = bench::SYNC_STRATEGIES;

struct Rig : bench::SyncRig {
  Rig() : SyncRig("qzv-sync-view-bench") {
    if (!error.empty()) return;
    // Ten versions of other PCs waiting for an answer, and a full log.
    for (int n = 0; n < 10; ++n) {
      const std::string text = builder_sync::canonical(bench::note_strategy(n, "waiting"));
      json e = {{"gid", sids[n]}, {"rev", 2}, {"tag", "abcdef"}, {"hash", builder_sync::body_hash(bench::note_strategy(n, "waiting"))},
                {"deleted", false}, {"ver", "2.4.0"}, {"body", text}, {"reason", n < 7 ? "logic" : "mass_delete"},
                {"ts", now_ms.load()}};
      if (!store->sync_inbox_put(k, sids[n], e)) error = "a waiting version was not written";
    }
    json log = json::array();
    for (int i = 0; i < 200; ++i)
      log.push_back(json{{"ts", now_ms.load() + i}, {"kind", "updated"}, {"sid", sids[i % STRATEGIES]},
                         {"name", "Bench"}, {"text", "Updated from another PC: 'Bench " + std::to_string(i) + "'"}});
    store->sync_log_add(k, log, now_ms.load());
  }
};

void BM_row_states(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    json rs = rig.runner->row_states("anna");
    if (rs.size() != STRATEGIES) return state.SkipWithError("not every strategy has its state");
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_row_states)->Unit(benchmark::kMillisecond);

void BM_chip(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    json c = rig.runner->chip("anna");
    if (c["attention"] != 8) return state.SkipWithError("the chip does not count the waiting versions");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_chip)->Unit(benchmark::kMicrosecond);

void BM_view(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    json v = rig.runner->view("anna");
    if (v["waiting"].size() != 10 || v["log"].size() != 50) return state.SkipWithError("the view is incomplete");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_view)->Unit(benchmark::kMillisecond);

}  // namespace
