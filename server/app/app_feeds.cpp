// The market-data feeds of the composition root and their start and stop in the
// lifespan: the simulator and its guard.
#include "app/app.hpp"
#include "app/sim_guard.hpp"
#include "market/feed_sim.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"

namespace qzv::app {

// Defined with the bridge listeners (app_bridges.cpp).
bool bridges_nt8_connected(const BridgeParts* parts);

void App::create_feeds(const market::Executors& exec) {
  feed::SimEnv env;
  env.exec = exec;
  env.timer = feed::make_steady_tick_timer(loop.get_executor());
  sim = std::make_unique<feed::SimFeed>(*hub, settings, env);
}

void App::wire_feeds(LifespanHooks& h) {
  SimGuardDeps d;
  d.enabled = [this] { return settings.flag("simulator_enabled"); };
  d.autostart_delay_s = [this] { return settings.number("simulator_autostart_delay_s", 6.0); };
  // The NinjaTrader bridge takes over from the simulator while it is connected.
  d.nt8_connected = [this] { return bridges_nt8_connected(bridges.get()); };
  d.sim_running = [this] { return sim->running(); };
  d.sim_start = [this] { sim->start(); };
  d.sim_stop = [this] { sim->stop(); };
  d.set_sim_preempted = [this](std::function<bool()> check) { sim->set_preempted(std::move(check)); };
  // The simulator keeps its failure time on its own monotonic clock.
  d.sim_mark_failed = [this](int64_t) { sim->mark_failed(); };
  d.now_ms = [] { return hub::now_ms(); };
  d.feed_source = [this] { return hub->feed.value("source", std::string("none")); };
  d.update_feed = [this](const json& fields) {
    for (auto& [k, v] : fields.items()) hub->feed[k] = v;
  };
  d.restart_delay_s = feed::RESTART_DELAY_S;
  h.simulator_guard = [d] { return sim_guard(d); };
  h.stop_simulator = [this] { sim->stop(); };
}

}  // namespace qzv::app
