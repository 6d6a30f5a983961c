// Sync rounds of one station with 30 linked strategies of about 20 KB each in a
// temporary builder.sqlite, signed in at the stateful fake hub on loopback: a full
// round in which nothing changes (heads, 30 decisions "none", the finish and the
// state write; target under 50 ms) and a normal round that takes 30 changed
// versions from one page (30 backups, texts and rows, each in its own
// transaction; target under 1 s).
#include <benchmark/benchmark.h>

#include "bench_sync_rig.hpp"

namespace {

using namespace qzv;
using qzv::json;

constexpr int STRATEGIES = bench::SYNC_STRATEGIES;

using Rig = bench::SyncRig;

void BM_round_unchanged(benchmark::State& state) {
  Rig rig("qzv-sync-round-bench");
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    if (rig.round(true) != "done") return state.SkipWithError("the round did not finish");
  }
  rig.hub.clear_calls();
  rig.round(true);
  if (rig.hub.count("sync/push") != 0 || rig.hub.count("sync/pull") != 0)
    state.SkipWithError("an unchanged round pulled or pushed");
}
BENCHMARK(BM_round_unchanged)->Unit(benchmark::kMillisecond);

void BM_round_take30(benchmark::State& state) {
  Rig rig("qzv-sync-round-bench");
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++version;
    // Another station changed every strategy: one page of 30 new versions.
    for (int n = 0; n < STRATEGIES; ++n)
      rig.hub.sync_put("anna", rig.sids[n],
                       builder_sync::canonical(bench::note_strategy(n, "v" + std::to_string(version))));
    state.ResumeTiming();
    if (rig.round(false) != "done") return state.SkipWithError("the round did not finish");
    state.PauseTiming();
    const json s = rig.store->get_strategy(rig.k, rig.sids[STRATEGIES - 1]).value_or(json());
    const std::string want = "v" + std::to_string(version) + " ";
    if (!s.is_object() || s["nodes"][0]["params"]["text"].get<std::string>().rfind(want, 0) != 0)
      return state.SkipWithError("a version was not taken");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_round_take30)->Unit(benchmark::kMillisecond);

}  // namespace
