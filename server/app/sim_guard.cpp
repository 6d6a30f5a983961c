/*
 * Switches between bridge and simulator: a step stops a running simulator when it is disabled or
 * the bridge is connected, and otherwise starts it if it is not running; the task repeats that
 * step after a start delay, once per beat, until the step or a sleep answers false.
 */
#include "app/sim_guard.hpp"

#include "platform/log.hpp"

namespace qzv::app {

bool sim_guard_step(const SimGuardDeps& d) {
  if (!d.enabled()) {
    if (d.sim_running()) d.sim_stop();
    return false;
  }
  if (d.nt8_connected()) {
    if (d.sim_running()) {
      d.sim_stop();
      d.update_feed({{"source", "nt8"}, {"connected", true}, {"message", NT_TOOK_OVER}});
    } else if (d.feed_source() != "nt8") {
      d.update_feed({{"source", "nt8"}, {"connected", true}});
    }
    return true;
  }
  if (!d.sim_running()) {
    try {
      d.sim_start();
    } catch (const std::exception& e) {
      log::get("qzv.sim")->error("simulator start failed - retrying in {:.0f}s: {}", d.restart_delay_s, e.what());
      d.sim_mark_failed(d.now_ms());
      d.update_feed({{"source", "none"}, {"connected", false}, {"message", SIM_FAILED}});
    }
  }
  return true;
}

Task<void> sim_guard(SimGuardDeps deps) {
  auto nt8 = deps.nt8_connected;
  deps.set_sim_preempted([nt8] { return nt8(); });
  double delay = deps.autostart_delay_s();
  // Written as a negation so that NaN, which fails the comparison, becomes 0 just as -2 does.
  if (!(delay >= 0)) delay = 0;
  if (!co_await sleep_for(std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)))) co_return;
  while (sim_guard_step(deps))
    if (!co_await sleep_for(deps.beat)) co_return;
}

}  // namespace qzv::app
