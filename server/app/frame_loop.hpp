#pragma once
// The frame loop, the server's clock: it wakes frame_hz times a second, rolls the
// open bars, runs the per-frame work of the market side and sends each idle
// subscribed window its frame; once a second (the slow beat, on the monotonic
// clock) it first runs the one-second jobs, serves parked subscriptions and sends
// the status message.
//
// Sleeping and firing are separate (FramePacer): a wake-up before the deadline
// builds no frame, so the rate holds where the system sleep is coarse. No error of
// a step stops the loop; it becomes the feed message every window shows.
#include <cstdint>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/tasks.hpp"
#include "platform/json_out.hpp"

namespace qzv::config {
class Settings;
}
namespace qzv::hub {
class Hub;
}

namespace qzv::stream {
class Stream;
}

namespace qzv::frame_loop {

using app::Task;

inline constexpr int64_t FRAME_HZ_DEFAULT = 60;
inline constexpr double SLOW_INTERVAL_S = 1.0;
inline constexpr int64_t HIST_SEAM_RELOAD_MS = 30'000;
inline constexpr int64_t HIST_HOLE_RELOAD_MS = 300'000;
inline constexpr int AUTO_RELOAD_MAX_TRIES = 4;

class FramePacer {
 public:
  static constexpr double MIN_SLEEP_S = 0.001;
  static constexpr double SLACK_S = 0.0005;
  static constexpr double BACKLOG = 4.0;

  double delay(double interval, double now);
  bool arrived(double interval, double now);
  void tick(double now);

  double next = 0.0;
  int64_t frames = 0;
  double window_at = 0.0;
  double rate = 0.0;
};

struct SlowBeat {
  explicit SlowBeat(double every = SLOW_INTERVAL_S) : interval(every) {}
  bool due(double beat);
  double interval;
  double next = 0.0;
};

// Seconds between frames: 1 / frame_hz (clamped 10 to 240, 60 when not a number).
double frame_interval(const config::Settings& settings);

// "%d s", "%d min[ %d s]", "%d h %d min".
std::string span_text(int64_t ms);

// The measured rate of the pacer registered as "frame"; 0.0 while no loop runs.
double frame_rate();

// What the loop calls of services not built here; an empty hook skips its step.
struct FrameHooks {
  std::function<Task<void>()> router_tick;  // awaited
  std::function<void(int64_t step, int64_t now)> clock_step;
  std::function<void()> clock_check;
  std::function<void()> protect_sweep;  // starts its own jobs
  std::function<void()> forecaster_tick;
  std::function<void(int64_t now)> builder_tick;  // the beat's wall clock
  std::function<void()> analytics_tick;
  std::function<void()> ai_alerts_tick;
  std::function<void(int64_t now)> pump_trading;
  std::function<void()> protect_walk;
  // The history reload of a contract (its prints dropped, its source asked again);
  // answers {ok, error}. Empty: automatic reloads schedule but send nothing.
  std::function<Task<json>(std::string contract)> history_reload;
  // Where error texts go (the feed's note); empty: the hub's feed message.
  std::function<void(const std::string&)> feed_note;
};

struct FrameLoopDeps {
  hub::Hub* hub = nullptr;
  config::Settings* settings = nullptr;
  stream::Stream* stream = nullptr;  // may be null: no windows
  boost::asio::any_io_executor loop;  // for the reload tasks; empty: no automatic reloads
  std::function<int64_t()> wall_ms;  // empty: system clock
  std::function<double()> mono_s;    // empty: steady clock
  // Sleeps; false when cancelled. Empty: app::sleep_for.
  std::function<Task<bool>(double seconds)> sleep;
  FrameHooks hooks;
};

class FrameLoop {
 public:
  explicit FrameLoop(FrameLoopDeps deps);
  ~FrameLoop();

  // The loop task: runs until cancelled.
  Task<void> run();
  // One frame at (now, mono): the clock-step check, the slow beat's jobs when due,
  // then the per-frame work. Throws only for errors without a handler of their own.
  Task<void> frame(int64_t now, double mono);

  // After a history merge: the windows on the contract's root are re-snapshotted on
  // the next slow beat, then an automatic reload is considered.
  void history_done(const std::string& contract);
  // Schedules a reload of a bridge contract whose history has a gap (seam or hole),
  // with a doubling wait, at most AUTO_RELOAD_MAX_TRIES times.
  void schedule_auto_reload(const std::string& contract);
  void cancel_auto_reloads();
  // "ends %s before the first live print" / "has a %s hole", or nullopt.
  std::optional<std::string> history_gap(const std::string& contract) const;
  int auto_reload_tries(const std::string& contract) const;
  bool auto_reload_pending(const std::string& contract) const;

  FramePacer& pacer() { return *pacer_; }
  SlowBeat& beat() { return beat_; }
  FrameLoopDeps& deps() { return deps_; }

 private:
  void note(const std::string& text);
  int64_t wall() const;
  double mono() const;

  FrameLoopDeps deps_;
  std::shared_ptr<FramePacer> pacer_;
  SlowBeat beat_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
  struct Reload;
  friend Task<void> auto_reload_later(FrameLoop* self, std::string contract, double wait,
                                      std::shared_ptr<Reload> entry);
  std::map<std::string, int> tries_;
  std::map<std::string, std::shared_ptr<Reload>> reloads_;
};

}  // namespace qzv::frame_loop
