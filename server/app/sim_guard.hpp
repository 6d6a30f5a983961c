#pragma once
// The simulator guard: runs the simulator while no NinjaTrader bridge is connected
// and hands over to the bridge when one connects.
#include <functional>
#include <string>

#include "app/tasks.hpp"
#include "market/feed_sim.hpp"
#include "platform/json_out.hpp"

namespace qzv::app {

struct SimGuardDeps {
  std::function<bool()> enabled;                // simulator_enabled
  std::function<double()> autostart_delay_s;    // simulator_autostart_delay_s
  std::function<bool()> nt8_connected;
  std::function<bool()> sim_running;
  std::function<void()> sim_start;              // throws when it cannot start
  std::function<void()> sim_stop;
  std::function<void(std::function<bool()>)> set_sim_preempted;  // the simulator's preemption check
  std::function<void(int64_t now_ms)> sim_mark_failed;           // not running, failure time now
  std::function<int64_t()> now_ms;
  std::function<std::string()> feed_source;
  // Merges the fields into the shared feed status.
  std::function<void(const json& fields)> update_feed;
  double restart_delay_s = 15.0;
  std::chrono::milliseconds beat{1000};
};

inline constexpr const char* NT_TOOK_OVER = "NinjaTrader took over from the simulator";
// The simulator reports its own failed starts with the same sentence.
inline constexpr const char* SIM_FAILED = feed::SIM_START_FAILED;

// One look of the guard; answers false when the guard ends (the simulator is
// switched off).
bool sim_guard_step(const SimGuardDeps& d);
// The guard task.
Task<void> sim_guard(SimGuardDeps deps);

}  // namespace qzv::app
