// The forecast engine on the loop: one whole range close (the builder's vector,
// the committee votes, settle and complete with the model outputs inline over a
// bundle at the 5 MiB budget), and the forecast factory replaying 4,000,000 stored
// prints into a fresh series, builder and tick rule.
#include <benchmark/benchmark.h>

#include <random>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "core/config.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub_state.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/fcast_tape.hpp"

namespace fc = qzv::forecaster;
namespace ff = qzv::fcast_features;
using qzv::json;

namespace {

// "NQ 12-26" gives "NQ"; a name without a space comes back whole, because find returns npos.
std::string root_of(const std::string& s) { return s.substr(0, s.find(' ')); }

std::unique_ptr<fc::ForecastEngine> engine_for(const std::string& tf) {
  fc::EngineDeps d;
  d.root_of = root_of;
  d.tf_for_root = {{"NQ", tf}};
  return std::make_unique<fc::ForecastEngine>(std::move(d));
}

void BM_RangeClose(benchmark::State& state) {
  qzv::config::Settings settings;
  auto engine = engine_for("R8");
  engine->range().set_bundle("NQ", "R8", std::make_shared<const qzv::fcast_model::Bundle>(qzv::testing::budget_bundle()));
  auto st = qzv::hub::SymbolState::create("NQ 12-26", *qzv::config::find_instrument("NQ"), settings);
  // st is captured by reference: a shared_ptr copy held inside the state's own factory would keep
  // the state alive for good.
  st->set_fcast_factory(
      [&](const qzv::market::ForecastInput& in) { return fc::forecast_objects(*engine, in, "R8", &st->spec, &settings); });
  st->rebuild_forecast();
  st->set_on_fcast_close([&](qzv::hub::SymbolState& s, int64_t ts) { fc::on_fcast_close(*engine, s, ts); });
  // A realistic state: full histories from the golden tape, closes on the way.
  for (const auto& p : qzv::testing::golden_tape()) {
    // The quote goes in ahead of its print, so the print meets the market that stood before it.
    if (p.has_quote) st->add_quote(p.bid, p.ask, p.bid_size, p.ask_size, p.t);
    st->add_trade(p.t, p.price, p.qty, 0, true, p.bid, p.ask, p.t);
  }
  const auto& f = st->forecast();
  // The reference form of the cast throws std::bad_cast if the factory supplied another builder
  // type.
  auto& builder = dynamic_cast<ff::FeatureBuilder&>(*f.builder);
  // Bar time and market are taken once, outside the timed loop, so each iteration repeats the
  // close of the same last bar. The replay must have left at least one bar.
  const int64_t ts = f.series->bars().back().ts;
  const json market = fc::fcast_market(*st);
  for (auto _ : state) engine->on_bar_close(*st, *f.series, builder, ts, market);
  state.SetLabel(std::to_string(st->fcast_closes()) + " closes before; target under 300 us");
}
BENCHMARK(BM_RangeClose)->Unit(benchmark::kMicrosecond);

// Peak resident size, a high-water mark that does not fall when memory is freed. Elsewhere it is
// 0, so the label shows +0 MB.
long max_rss_kb() {
#if defined(__linux__)
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
#else
  return 0;
#endif
}

void BM_FactoryReplay(benchmark::State& state) {
  constexpr size_t N = 4'000'000;
  std::vector<int64_t> t(N);
  std::vector<double> p(N);
  std::vector<int32_t> q(N);
  std::vector<int8_t> s(N, 0);
  std::mt19937_64 rng(5);
  double price = 21000.0;
  int64_t ts = 1772481600766;
  for (size_t i = 0; i < N; ++i) {
    // Steps of 1 to 40 ms keep times strictly rising; 4,000,000 of them span roughly 23 hours.
    ts += 1 + static_cast<int64_t>(rng() % 40);
    // The cast comes before the subtraction because rng() is unsigned and 0 - 1 would wrap. The
    // step is -0.25, 0 or +0.25.
    price += (static_cast<int>(rng() % 3) - 1) * 0.25;
    if (price < 20900.0 || price > 21100.0) price = 21000.0;
    t[i] = ts;
    p[i] = price;
    q[i] = 1 + static_cast<int32_t>(rng() % 12);
  }
  qzv::config::Settings settings;
  auto engine = engine_for("R40");
  const auto* spec = qzv::config::find_instrument("NQ");
  qzv::market::ForecastInput in{"NQ 12-26", "NQ", 0.25, {t, p, q, s}};
  // Read after the columns are filled, so their 84 MB (21 bytes a print) is already in the peak.
  const long before = max_rss_kb();
  size_t bars = 0;
  for (auto _ : state) {
    auto objs = fc::forecast_objects(*engine, in, "R40", spec, &settings);
    bars = objs.series->size();
    benchmark::DoNotOptimize(objs);
  }
  const long grown_mb = (max_rss_kb() - before) / 1024;
  state.SetLabel(std::to_string(bars) + " bars; peak memory +" + std::to_string(grown_mb) +
                 " MB; targets under 3 s, under 100 MB");
}
// One iteration, since the peak growth is read once after the loop and should describe a single
// replay.
BENCHMARK(BM_FactoryReplay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
