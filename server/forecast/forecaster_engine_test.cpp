#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/config.hpp"
#include "core/store.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub_state.hpp"
#include "testing/fcast_artefacts.hpp"
#include "testing/fcast_tape.hpp"
#include "testing/temp_dir.hpp"

namespace asio = boost::asio;
namespace fc = qzv::forecaster;
namespace fe = qzv::fcast_engine;
namespace ff = qzv::fcast_features;
namespace qt = qzv::testing;
using qzv::json;

namespace {

using Tfs = std::map<std::string, std::string>;
std::string root_of(const std::string& symbol) { return symbol.substr(0, symbol.find(' ')); }

// Waits for a condition with a bound, never on luck.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A station store in a temporary folder and an engine over it; the market state's
// forecast objects come from the engine's factory work, and its closes reach the
// engine as the driver wires them.
struct Station {
  qt::TempDir dir{"fcast-engine"};
  qzv::store::Store store{dir / "ostrel.sqlite"};
  qzv::config::Settings settings;
  std::unique_ptr<fc::ForecastEngine> engine;
  std::shared_ptr<qzv::hub::SymbolState> st;

  explicit Station(std::map<std::string, std::string> tfs, bool inline_outputs = true,
                   std::vector<std::filesystem::path> models = {}) {
    fc::EngineDeps d;
    d.store = &store;
    d.root_of = root_of;
    d.tf_for_root = std::move(tfs);
    d.model_dirs = std::move(models);
    d.inline_outputs = inline_outputs;
    engine = std::make_unique<fc::ForecastEngine>(std::move(d));
    // Only the tests' flushes write queued rows: a batch in the writer thread's
    // hands would be neither queued nor readable yet.
    store.hold_writer_for_test(true);
  }

  void watch(const std::string& symbol) {
    const std::string root = root_of(symbol);
    st = qzv::hub::SymbolState::create(symbol, *qzv::config::find_instrument(root), settings);
    const std::string tf = *engine->tf_for(root);
    st->set_fcast_factory([this, tf](const qzv::market::ForecastInput& in) {
      return fc::forecast_objects(*engine, in, tf, &st->spec, &settings);
    });
    ASSERT_TRUE(st->rebuild_forecast());
    st->set_on_fcast_close([this](qzv::hub::SymbolState& s, int64_t ts) { fc::on_fcast_close(*engine, s, ts); });
  }
};

// `n` prints one millisecond apart stepping one tick: up for `up` prints, then down.
void zigzag(qzv::hub::SymbolState& st, int64_t t0, int n, int period = 10) {
  double p = 21000.0;
  for (int i = 0; i < n; ++i) {
    p += (i / period) % 2 == 0 ? 0.25 : -0.25;
    st.add_trade(t0 + i, p, 1, 0);
  }
}

constexpr int64_t T0 = 1772481600766;  // 2026-03-02 14:00 Chicago: regular hours

}  // namespace

TEST(ForecastEngine, RangeTicksAndTheSeriesBuild) {
  struct Case {
    const char* tf;
    int64_t ticks;
  };
  for (const Case& c : {Case{"R40", 40}, Case{"r12", 12}, Case{"M5", 0}, Case{"R", 0}, Case{"Rx", 0}, Case{"", 0},
                        Case{"R4x", 0}, Case{"R-4", 0}})
    EXPECT_EQ(fc::range_ticks(c.tf), c.ticks) << c.tf;
  try {
    fc::build_series("M5", 0.25, {}, {});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'M5' is not a range timeframe");
  }
  auto s = fc::build_series("R40", 0.25, {}, {});
  EXPECT_EQ(s->max_bars(), 20000);
  EXPECT_EQ(s->max_footprint_bars(), 20000);
  EXPECT_TRUE(s->session_anchor());
}

TEST(ForecastEngine, SeveralClosesWithinOneSecondAreEachCountedGradedAndForecast) {
  Station s(Tfs{{"NQ", "R4"}});
  s.watch("NQ 12-26");
  zigzag(*s.st, T0, 400);  // 400 ms of prints, a break every few of them
  const int64_t closes = s.st->fcast_closes();
  ASSERT_GT(closes, 20);
  EXPECT_EQ(s.st->fcast_errors(), 0);
  EXPECT_EQ(s.engine->message, "");
  const fe::RangeLearner& l = s.engine->range().learner("NQ", "R4");
  EXPECT_EQ(l.closes.at("NQ 12-26"), closes);
  // Every close but the first graded the horizon-1 forecast of the close before.
  EXPECT_EQ(l.graded, closes - 1);
  EXPECT_EQ(l.late, 0);
  EXPECT_EQ(l.open.at("NQ 12-26").size(), 6u);  // three of the newest close, two and one of the two before
  EXPECT_EQ(s.engine->range().last("NQ 12-26")->seq, closes);
  // The journal holds one row per graded entry of each horizon.
  while (s.store.flush_forecast() > 0) {
  }
  EXPECT_EQ(static_cast<int64_t>(s.store.recent_forecast_grades("NQ", "R4", 1, 5000).size()), closes - 1);
}

TEST(ForecastEngine, SeriesSidesAreTickRuleSides) {
  Station s(Tfs{{"NQ", "R4"}});
  s.watch("NQ 12-26");
  // Every print claims to be a sell; the price rises, so the tick rule says buy.
  for (int i = 0; i < 3; ++i) s.st->add_trade(T0 + i, 21000.0 + 0.25 * i, 5, -1);
  ASSERT_TRUE(s.st->rebuild_forecast());
  const auto& bars = s.st->forecast().series->bars();
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back().buy, 10);  // the first print has no side yet
  EXPECT_EQ(bars.back().sell, 0);
}

TEST(ForecastEngine, AFullQueueDropsItsOldestSnapshot) {
  Station s(Tfs{{"NQ", "R4"}}, false);
  std::atomic<int> notified{0};
  s.engine->set_notifier([&] { notified += 1; });
  qzv::series::Series series("R4", qzv::series::Kind::range, 4, 0.25);
  ff::FeatureBuilder builder(ff::BuilderParams{"NQ", 0.25, 4});
  series.add_trade(T0, 21000.0, 1, 1);
  series.add_trade(T0 + 1, 21001.25, 1, 1);
  s.engine->hold_worker_for_test(true);
  const fc::Book book{true, json::object()};
  for (size_t i = 0; i <= fc::QUEUE_CAP; ++i) s.engine->on_bar_close("NQ 12-26", book, series, builder, T0 + 1, json());
  EXPECT_EQ(s.engine->queued_for_test(), fc::QUEUE_CAP);
  EXPECT_EQ(s.engine->overflow, 1);
  s.engine->hold_worker_for_test(false);
  ASSERT_TRUE(eventually([&] { return s.engine->finished_for_test() == fc::QUEUE_CAP; }));
  EXPECT_EQ(s.engine->drain(), fc::QUEUE_CAP);
  // The newest was kept: the last completed close is the 1001st.
  EXPECT_EQ(s.engine->range().last("NQ 12-26")->seq, static_cast<int64_t>(fc::QUEUE_CAP) + 1);
  EXPECT_GE(notified.load(), 1);
  s.engine->set_notifier(nullptr);
  EXPECT_FALSE(s.engine->worker_alive());
}

TEST(ForecastEngine, WithoutANotifierOutputsAreInline) {
  Station s(Tfs{{"NQ", "R4"}}, false);
  s.watch("NQ 12-26");
  zigzag(*s.st, T0, 200);
  EXPECT_FALSE(s.engine->worker_alive());
  const fe::RangeLearner& l = s.engine->range().learner("NQ", "R4");
  EXPECT_EQ(l.late, 0);
  EXPECT_EQ(s.engine->range().last("NQ 12-26")->seq, s.st->fcast_closes());
}

TEST(ForecastEngine, AnArtefactIsReloadedWhenItsFileTimeChanges) {
  qt::TempDir models("fcast-models");
  Station s(Tfs{{"NQ", "R40"}}, true, {models.path()});
  EXPECT_FALSE(s.engine->check_models(60000));  // no file: no change
  const auto path = qt::write_golden_artefact(models.path());
  EXPECT_FALSE(s.engine->check_models(60000 + 59999));  // within the period
  EXPECT_TRUE(s.engine->check_models(120000));           // the first time seen
  ASSERT_NE(s.engine->range().bundle("NQ", "R40"), nullptr);
  EXPECT_FALSE(s.engine->check_models(180000));  // unchanged
  // A new artefact under a new time; the old stays loaded until then.
  auto other = qt::artefact_meta(qt::ArtefactMeta{.model_hash = "golden-2"});
  qt::write_artefact(models.path(), "fcast_NQ_R40_golden", qt::golden_heads(), other);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  EXPECT_FALSE(s.engine->check_models(180000 + 59999));
  EXPECT_EQ(s.engine->range().bundle("NQ", "R40")->model_hash, "golden-1");
  EXPECT_TRUE(s.engine->check_models(240000));
  EXPECT_EQ(s.engine->range().bundle("NQ", "R40")->model_hash, "golden-2");
  // A deleted artefact stays in use until models are loaded again.
  std::filesystem::remove(path);
  EXPECT_FALSE(s.engine->check_models(300000));
  EXPECT_NE(s.engine->range().bundle("NQ", "R40"), nullptr);
  auto report = s.engine->load_models();
  EXPECT_EQ(report.at("NQ"), "no model artefact for NQ R40");
  EXPECT_EQ(s.engine->range().bundle("NQ", "R40"), nullptr);
}

TEST(ForecastEngine, TheSameTapeGivesTheSameGradesAndLearners) {
  auto run = [](std::vector<json>& grades, json& learner) {
    Station s(Tfs{{"NQ", "R8"}});
    s.watch("NQ 12-26");
    const auto& tape = qt::golden_tape();
    for (size_t i = 0; i < 60000; ++i) {
      const auto& p = tape[i];
      if (p.has_quote) s.st->add_quote(p.bid, p.ask, p.bid_size, p.ask_size, p.t);
      s.st->add_trade(p.t, p.price, p.qty, 0, true, p.bid, p.ask, p.t);
    }
    s.engine->save_range();
    while (s.store.flush_forecast() > 0) {
    }
    grades = s.store.recent_forecast_grades("NQ", "R8", 0, 5000);
    // The store's writer thread and a flush may commit their batches in either
    // order, so rows are compared as a set, without the store's ids.
    for (auto& g : grades) g.erase("id");
    std::sort(grades.begin(), grades.end(),
              [](const json& x, const json& y) { return x.dump() < y.dump(); });
    learner = s.store.get_kv("qzv.fcast2.NQ.R8");
  };
  std::vector<json> a, b;
  json la, lb;
  run(a, la);
  run(b, lb);
  ASSERT_GT(a.size(), 100u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "row " << i;
  EXPECT_EQ(qzv::json_out::store(la), qzv::json_out::store(lb));
  EXPECT_GT(la["graded"].get<int64_t>(), 100);
}

TEST(ForecastEngine, WorkerPathWithAReloadInBetween) {
  qt::TempDir models("fcast-models");
  qt::write_golden_artefact(models.path());
  asio::io_context io;
  Station s(Tfs{{"NQ", "R4"}}, false, {models.path()});
  s.engine->load_models();
  s.engine->set_notifier([&] { asio::post(io, [&] { s.engine->drain(); }); });
  s.watch("NQ 12-26");
  for (int round = 0; round < 10; ++round) {
    zigzag(*s.st, T0 + round * 1000, 100);
    if (round == 5) s.engine->load_models();
    io.poll();
    io.restart();
  }
  const int64_t closes = s.st->fcast_closes();
  ASSERT_TRUE(eventually([&] {
    io.poll();
    io.restart();
    auto* last = s.engine->range().last("NQ 12-26");
    return s.engine->queued_for_test() == 0 && last && last->seq == closes;
  }));
  s.engine->set_notifier(nullptr);
  s.engine->drain();
  EXPECT_EQ(s.engine->range().learner("NQ", "R4").errors, 0);
  EXPECT_EQ(s.engine->message, "");
}

TEST(ForecastEngine, CloseKeepsWhatWasLearnedSinceTheLastSave) {
  qt::TempDir models("fcast-models");
  asio::io_context io;
  asio::thread_pool pool(2);
  fc::EngineDeps d;
  qt::TempDir dir("fcast-store");
  qzv::store::Store store(dir / "ostrel.sqlite");
  d.store = &store;
  d.root_of = root_of;
  d.tf_for_root = {{"NQ", "R4"}};
  d.inline_outputs = false;
  d.loop = io.get_executor();
  d.writer = asio::make_strand(pool);
  fc::ForecastEngine engine(std::move(d));
  engine.set_notifier([] {});  // results wait in the worker's list, undrained
  qzv::config::Settings settings;
  auto st = qzv::hub::SymbolState::create("NQ 12-26", *qzv::config::find_instrument("NQ"), settings);
  st->set_fcast_factory([&](const qzv::market::ForecastInput& in) {
    return fc::forecast_objects(engine, in, "R4", &st->spec, &settings);
  });
  st->rebuild_forecast();
  st->set_on_fcast_close([&](qzv::hub::SymbolState& s, int64_t ts) { fc::on_fcast_close(engine, s, ts); });
  zigzag(*st, T0, 200);
  const int64_t closes = st->fcast_closes();
  ASSERT_TRUE(eventually([&] { return engine.finished_for_test() == static_cast<size_t>(closes); }));
  EXPECT_TRUE(store.get_kv("qzv.fcast2.NQ.R4").is_null());  // nothing saved yet
  bool closed = false;
  asio::co_spawn(io, [&]() -> qzv::tasks::Task<void> {
    co_await engine.close();
    closed = true;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(engine.worker_alive());
  const json stored = store.get_kv("qzv.fcast2.NQ.R4");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["closes"]["NQ 12-26"], closes);
  // Every close's three entries, merged late at the close (none was drained before).
  EXPECT_EQ(static_cast<int64_t>(stored["open"]["NQ 12-26"].size()), 3 * closes);
  // A restart grades those entries at their due closes.
  fe::RangeForecaster again(fe::KvOps{[&](const std::string& k) { return store.get_kv(k); }, {}}, {});
  EXPECT_EQ(again.learner("NQ", "R4").closes.at("NQ 12-26"), closes);
  pool.join();
}

TEST(ForecastEngine, CommitteeBlockWithoutAnOpenForecast) {
  Station s(Tfs{{"NQ", "R40"}});
  json b = s.engine->payload("ES 12-26");
  ASSERT_TRUE(b.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tf", "next", "experts", "recent", "stats"}));
  EXPECT_EQ(b["tf"], "1m");
  EXPECT_TRUE(b["next"].is_null());
  ASSERT_EQ(b["experts"].size(), 9u);
  for (const auto& e : b["experts"]) EXPECT_EQ(e["vote"], 0);
  EXPECT_TRUE(b["stats"]["hit50"].is_null());
  EXPECT_TRUE(s.engine->payload("").is_null());
  // The range form for a range root, with the nine experts.
  json r = s.engine->payload("NQ 12-26");
  EXPECT_EQ(r["kind"], "range");
  EXPECT_EQ(r["experts"].size(), 9u);
}

TEST(ForecastEngine, AChangedArtefactIsReadOffTheLoopAndInstalledOnIt) {
  qt::TempDir models("fcast-models");
  qt::write_golden_artefact(models.path());
  asio::io_context io;
  asio::thread_pool pool(1);
  fc::EngineDeps d;
  d.root_of = root_of;
  d.tf_for_root = {{"NQ", "R40"}};
  d.model_dirs = {models.path()};
  d.loop = io.get_executor();
  d.work = pool.get_executor();
  fc::ForecastEngine engine(std::move(d));
  EXPECT_TRUE(engine.check_models(60000));
  EXPECT_EQ(engine.range().bundle("NQ", "R40"), nullptr);  // not before the loop installs it
  ASSERT_TRUE(eventually([&] {
    io.poll();
    io.restart();
    return engine.range().bundle("NQ", "R40") != nullptr;
  }));
  EXPECT_EQ(engine.last_reasons().at("NQ"), "");
  pool.join();
}
