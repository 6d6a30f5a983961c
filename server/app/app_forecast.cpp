// The composition root's forecaster: one ForecastEngine on the station store, the
// driver that feeds it from the market state once a second and in the print path,
// the stream's forecast block and the engine's start and stop.
#include "app/app_forecast.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/app.hpp"
#include "app/frame_loop.hpp"
#include "app/routes/routes_forecast.hpp"
#include "app/stream.hpp"
#include "forecast/forecaster.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "market/hub_state.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace asio = boost::asio;

// ---- the driver ----

void ForecastDriver::status(const std::string& text) { d_.hub->feed["message"] = text; }

// The factory captures the engine, the settings and the spec, but not the driver. With an empty tf
// it looks up the timeframe for the input's root on each call, and a root without one gets an
// empty string.
market::ForecastFactory ForecastDriver::factory_for(const hub::SymbolState& state, const std::string& tf) const {
  // The state owns its factory, so its spec outlives every call.
  const config::InstrumentSpec* spec = &state.spec;
  forecaster::ForecastEngine* engine = d_.engine;
  config::Settings* settings = d_.settings;
  return [engine, settings, spec, tf](const market::ForecastInput& in) {
    const std::string use = !tf.empty() ? tf : engine->tf_for(in.root).value_or("");
    return forecaster::forecast_objects(*engine, in, use, spec, settings);
  };
}

// Collects the watched symbols without blanks or repeats, starts missing range builds, then ticks
// the engine with the states that are ready. A root with a configured timeframe is ready at once;
// another root is ready only when its 1m series exists, so it sits out the ticks until build_1m
// has installed one.
void ForecastDriver::fcast_tick(int64_t now_ms) {
  if (!d_.settings->flag("forecast_enabled")) return;
  std::vector<std::string> symbols;
  {
    std::set<std::string> seen;
    for (auto& s : d_.watched ? d_.watched() : std::vector<std::string>{})
      if (!s.empty() && seen.insert(s).second) symbols.push_back(s);
  }
  range_tick(now_ms, symbols);
  // Plain pointers: the hub has to keep these states alive until the engine's tick returns.
  std::vector<hub::SymbolState*> ready;
  for (const auto& symbol : symbols) {
    hub::StatePtr st = d_.hub->find(symbol);
    if (!st) continue;
    if (d_.engine->tf_for(st->root)) {
      ready.push_back(st.get());
      continue;
    }
    if (!st->get_series("1m")) {
      // The build takes longer than one tick may, so the mark stops the next ticks from starting
      // it again. Without trades there is nothing to build from.
      if (!building_1m_.count(symbol) && st->tick_count() > 0) {
        building_1m_.insert(symbol);
        build_1m(symbol);
      }
      continue;
    }
    ready.push_back(st.get());
  }
  if (!ready.empty()) d_.engine->tick(ready, now_ms);
  // Cleared after it is passed on, so one message reaches the feed once and does not overwrite
  // later ones each second.
  if (!d_.engine->message.empty()) {
    status(d_.engine->message);
    d_.engine->message.clear();
  }
}

void ForecastDriver::range_tick(int64_t, const std::vector<std::string>& symbols) {
  for (const auto& symbol : symbols) {
    hub::StatePtr st = d_.hub->find(symbol);
    // Skips a symbol without trades, one whose forecast series already stands and one whose build
    // is under way.
    if (!st || st->tick_count() == 0 || st->forecast().series || building_range_.count(symbol)) continue;
    auto tf = d_.engine->tf_for(st->root);
    if (!tf) continue;
    building_range_.insert(symbol);
    build_range(symbol, *tf);
  }
}

void ForecastDriver::build_range(const std::string& symbol, const std::string& tf) {
  hub::StatePtr st = d_.hub->find(symbol);
  // Takes the mark back, or range_tick would pass over this symbol for good.
  if (!st || st->tick_count() == 0) {
    building_range_.erase(symbol);
    return;
  }
  st->set_forecast({}, tf);
  // Set before the rebuild is requested, since the rebuild makes its forecast objects with this
  // factory.
  st->set_fcast_factory(factory_for(*st, tf));
  // The rebuild answers later, and a strong reference in its callback would keep a state alive
  // that the hub has dropped.
  std::weak_ptr<hub::SymbolState> weak = st;
  forecaster::ForecastEngine* engine = d_.engine;
  // The mark goes first, whatever the outcome, so a failed build is tried again on a later tick if
  // the series is still missing.
  st->request_forecast_rebuild([this, weak, symbol, engine](bool ok, const std::string& error) {
    building_range_.erase(symbol);
    auto s = weak.lock();
    if (!s) return;
    if (!ok) {
      status(pyfmt::fill("forecast range build for %s failed: %s", {symbol, error}));
      return;
    }
    // Bar closes are hooked up only after a successful build, so the engine gets none from a state
    // whose forecast failed.
    s->set_on_fcast_close(
        [engine](hub::SymbolState& state, int64_t raw_ts) { forecaster::on_fcast_close(*engine, state, raw_ts); });
  });
}

void ForecastDriver::build_1m(const std::string& symbol) {
  hub::StatePtr st = d_.hub->find(symbol);
  if (!st || st->tick_count() == 0) {
    building_1m_.erase(symbol);
    return;
  }
  auto fail = [this, symbol](const std::string& error) {
    status(pyfmt::fill("forecast 1m build for %s failed: %s", {symbol, error}));
  };
  // The series is built on a worker from a snapshot and installed on the loop, so the long part
  // does not hold up the loop. The task holds the state itself, which therefore lives until the
  // install.
  d_.exec.to_worker([this, st, symbol, fail] {
    auto build = std::make_shared<hub::SeriesBuild>();
    auto error = std::make_shared<std::string>();
    try {
      *build = st->build_series_snapshot("1m");
    } catch (const std::exception& e) {
      *error = e.what();
    }
    // An exception cannot cross from the worker to the loop, so its text travels along with the
    // build.
    d_.exec.to_loop([this, st, symbol, fail, build, error] {
      if (error->empty()) {
        try {
          st->install_series(std::move(*build));
        } catch (const std::exception& e) {
          *error = e.what();
        }
      }
      if (!error->empty()) fail(*error);
      // Cleared only after the install, so no tick in between sees neither a series nor a mark and
      // builds twice.
      building_1m_.erase(symbol);
    });
  });
}

// ---- the composition root ----

struct ForecastParts {
  std::unique_ptr<forecaster::ForecastEngine> engine;
  // Holds a plain pointer to the engine. Declared after it, the driver is destroyed first.
  std::unique_ptr<ForecastDriver> driver;
};

std::set<std::string> App::builder_forecast_symbols() const { return _builder_forecast_symbols(hub::now_ms()); }

json App::builder_forecast_payload(const std::string& contract) const {
  return forecast && forecast->engine ? forecast->engine->payload(contract) : json(nullptr);
}

void App::create_forecast() {
  forecast = std::make_shared<ForecastParts>();
  forecaster::EngineDeps d;
  d.store = store.get();
  d.root_of = [](const std::string& symbol) { return hub::root_of(symbol); };
  // The setting is read once: a change needs a restart.
  const json tfs = settings.get("forecast_tf_by_root");
  if (tfs.is_object())
    for (const auto& [root, tf] : tfs.items())
      if (tf.is_string()) d.tf_for_root[root] = tf.get<std::string>();
  d.model_dirs = {paths.data_dir / "models", paths.root / "assets" / "models"};
  d.inline_outputs = false;
  d.loop = loop.get_executor();
  // The pool has several threads; the strand makes the engine's writes run one after the other in
  // the order they were posted.
  d.writer = asio::make_strand(pool);
  d.work = pool.get_executor();
  forecast->engine = std::make_unique<forecaster::ForecastEngine>(std::move(d));

  ForecastDriverDeps dd;
  dd.hub = hub.get();
  dd.settings = &settings;
  dd.engine = forecast->engine.get();
  // Joins the symbols open in stream clients with those the builder asked a forecast for. Repeats
  // are left in, as fcast_tick drops them.
  dd.watched = [this] {
    std::vector<std::string> out;
    if (stream)
      for (const auto& c : stream->clients())
        if (c->symbol) out.push_back(*c->symbol);
    for (const auto& s : builder_forecast_symbols()) out.push_back(s);
    return out;
  };
  dd.exec.work = [this](market::Task t) { asio::post(pool, std::move(t)); };
  dd.exec.loop = [this](market::Task t) { asio::post(loop, std::move(t)); };
  forecast->driver = std::make_unique<ForecastDriver>(std::move(dd));
}

// Needs create_forecast to have run, because the engine's address is taken here.
void App::register_forecast_routes() {
  routes_forecast::ForecastRouteDeps rd;
  rd.hub = hub.get();
  rd.store = store.get();
  rd.pool = &pool;
  rd.engine = forecast->engine.get();
  rd.recorder_stats = [this] { return recorder_stats(); };
  routes_forecast::register_forecast_routes(router, rd);
}

void App::wire_forecast(LifespanHooks& hooks) {
  // The hooks share ownership of the parts, so engine and driver last as long as any hook that
  // uses them.
  auto parts = forecast;
  frames->deps().hooks.forecaster_tick = [parts] { parts->driver->fcast_tick(hub::now_ms()); };
  stream->deps().hooks.forecast_payload = [parts](const std::string& symbol) { return parts->engine->payload(symbol); };
  asio::io_context* io = &loop;
  asio::thread_pool* workers = &pool;
  hooks.forecaster_attach = [parts, io, workers] {
    forecaster::ForecastEngine* engine = parts->engine.get();
    // Engine work may finish on another thread, so the notifier only posts, and drain runs on the
    // loop.
    engine->set_notifier([engine, io] { asio::post(*io, [engine] { engine->drain(); }); });
    // The artefacts are read and checked on a worker and installed on the loop in one step.
    asio::post(*workers, [engine, io] {
      auto load = std::make_shared<forecaster::ForecastEngine::ModelLoad>(engine->read_models());
      asio::post(*io, [engine, load] { engine->install_models(*load); });
    });
  };
  // The coroutine reads parts from the lambda itself, so the stored hook must stay in place until
  // the close has finished.
  hooks.forecaster_detach = [parts]() -> tasks::Task<void> { co_await parts->engine->close(); };
}

}  // namespace qzv::app
