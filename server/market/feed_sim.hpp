#pragma once
// The simulator feed: synthetic prints, quotes and book for five roots under the
// station names "<root> SIM", so that every view of the station works without a
// trading platform. A start seeds each contract with several days of prints and
// daily bars (built on a worker, handed to the state through its history path),
// then a timer on the event loop streams live ticks every 0.1 s. The simulator runs
// only while nothing real is in the hub and nothing preempts it, and is labelled as
// simulated everywhere.
//
// Threads: every public call belongs to the event loop. The seeding of each root
// runs on a worker over a contract created on the loop beforehand; the hub's maps
// and its feed block are read and written on the loop only.
#include <boost/asio/any_io_executor.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "market/hub.hpp"
#include "market/market_hooks.hpp"

namespace qzv::feed {

// Station name of a simulated contract: the root followed by this suffix.
inline constexpr std::string_view SUFFIX = " SIM";
// No new start within this time after a failure.
inline constexpr double RESTART_DELAY_S = 15.0;
inline constexpr int64_t RESTART_DELAY_MS = 15'000;
// Fixed seed of the history generator: every start draws the same history.
inline constexpr uint64_t HISTORY_SEED = 20260816;
// Step width of the random walk, in ticks.
inline constexpr double SIGMA_TICKS = 0.55;
// Period of the stream loop.
inline constexpr std::chrono::milliseconds LOOP_PERIOD{100};
// The prints of one tick spread over its first this many ms.
inline constexpr int64_t TICK_SPREAD_MS = 90;
// Base gap between seeded prints in the active hours (13:00-20:59 UTC) and outside.
inline constexpr int64_t SEED_GAP_ACTIVE_MS = 900;
inline constexpr int64_t SEED_GAP_QUIET_MS = 3'500;

inline constexpr const char* SIM_MESSAGE = "SIMULATED data - NinjaTrader bridge not connected";
// The feed message after a start that failed in its seeding (the same sentence the
// simulator guard shows for a start that threw).
inline constexpr const char* SIM_START_FAILED = "simulator failed to start - see the server log";

struct SimRoot {
  const char* root;
  double base;  // start price of the seeded walk
  double rate;  // prints per second in the live stream (mean)
};
// The roots in the order they are seeded and streamed.
inline constexpr std::array<SimRoot, 5> SIM_ROOTS{{
    {"NQ", 21850.0, 3.0},
    {"ES", 6285.0, 2.4},
    {"GC", 3410.0, 1.4},
    {"6E", 1.1625, 1.2},
    {"CL", 68.4, 1.8},
}};

// "NQ" -> "NQ SIM".
std::string sim_symbol(std::string_view root);
bool is_sim_symbol(std::string_view symbol);

// The random source of the simulator: uniform draws in [0, 1), standard-normal
// draws and whole numbers in a closed range.
class SimRng {
 public:
  explicit SimRng(uint64_t seed) : gen_(seed) {}
  double uniform();
  double normal(double mean = 0.0, double sd = 1.0);
  int64_t between(int64_t lo, int64_t hi);  // lo..hi inclusive, each equally likely

 private:
  std::mt19937_64 gen_;
  std::optional<double> spare_;
};

// The size of one print from the uniform draw u: the big-size bands first, then the
// small sizes (1-9 in the active hours, 1-5 outside). Draws the number from rng.
int64_t sim_size(double u, bool active, SimRng& rng);
// The size draw with a fresh uniform.
int64_t sim_size(SimRng& rng, bool active);
// 13:00 to 20:59 UTC.
bool sim_active_hour(int64_t t_ms);

// One seeded print.
struct SimPrint {
  int64_t ts = 0;
  double price = 0.0;
  int64_t qty = 0;
  int side = 0;
};

// The seeded history of one root over [from_ms, to_ms): a random walk that starts at
// the base price, on the tick grid, never below one tick. Pure over the generator.
struct SeedResult {
  std::vector<SimPrint> prints;
  double last_price = 0.0;
};
SeedResult seed_prints(double base, double tick, int64_t from_ms, int64_t to_ms, SimRng& rng);
// Daily bars of the prints: one per trading day (session start with the default
// open), ascending, v = the number of prints of the day.
std::vector<hub::Candle> seed_daily(const std::vector<SimPrint>& prints);

// The stream's waits. The default waits on a steady_timer of the event loop; tests
// hand in a timer that they fire themselves.
class TickTimer {
 public:
  virtual ~TickTimer() = default;
  // Calls fn on the event loop once d has passed; replaces a pending wait.
  virtual void wait(std::chrono::milliseconds d, std::function<void()> fn) = 0;
  // Drops the pending wait: its function is never called.
  virtual void cancel() = 0;
};
std::shared_ptr<TickTimer> make_steady_tick_timer(boost::asio::any_io_executor loop);

// What a simulator needs besides the hub and the settings.
struct SimEnv {
  // work: the seeding of each root; loop: installing its result. Empty members run
  // the job at once on the calling thread.
  market::Executors exec;
  // The stream's timer; required for streaming (make_steady_tick_timer).
  std::shared_ptr<TickTimer> timer;
  std::function<int64_t()> wall_ms;  // epoch ms; empty: the system clock
  std::function<int64_t()> mono_ms;  // monotonic ms; empty: steady_clock
  // Whether a contract is a crypto pair (those never keep the simulator away).
  // Empty: a contract whose root trades on the crypto venue of the instrument table.
  std::function<bool(std::string_view symbol)> is_crypto_symbol;
  // Seed of the live stream's generator; empty: a fresh random seed at every start.
  std::optional<uint64_t> stream_seed;
};

class SimFeed {
 public:
  using Done = std::function<void(bool streaming)>;

  SimFeed(hub::Hub& hub, config::Settings& settings, SimEnv env = {});
  ~SimFeed();
  SimFeed(const SimFeed&) = delete;
  SimFeed& operator=(const SimFeed&) = delete;

  hub::Hub& hub;
  config::Settings& settings;

  // Creates the contracts and begins the seeding; the stream starts once every root
  // is seeded. Does nothing (answers false) while running, while preempted, within
  // the restart delay after a failure, or while the hub holds a real contract.
  // When it answers true, `done` (on the loop) later tells how the start ended: true
  // once streaming, false when it stopped itself, was stopped or failed in the
  // seeding (which marks the failure and sets the feed message itself). Throws when
  // the start cannot even begin (the contracts it created are removed again); the
  // caller then marks the failure (mark_failed).
  bool start(Done done = {});
  // Ends the seeding or the stream and removes the simulator's contracts.
  void stop();
  // Removes every contract whose name ends in SUFFIX from the hub.
  void purge();

  bool running() const { return running_; }
  bool seeding() const { return running_ && !streaming_; }
  bool streaming() const { return running_ && streaming_; }

  // The preemption test (true while the NinjaTrader bridge is connected); empty:
  // never preempted.
  void set_preempted(std::function<bool()> test);
  bool preempted() const;

  // Not running, failure time now (monotonic): no start within the restart delay.
  void mark_failed();
  void mark_failed(int64_t mono_ms);
  std::optional<int64_t> failed_at() const { return failed_at_; }
  static constexpr double restart_delay_s() { return RESTART_DELAY_S; }

  // Last price and drift of a simulated contract (none when unknown).
  std::optional<double> price(std::string_view symbol) const;
  std::optional<double> drift(std::string_view symbol) const;
  // Fraction of a print carried into the next tick.
  double carry(std::string_view symbol) const;

  // One tick of the stream at wall time ts (the timer calls it; public so that the
  // arithmetic can be checked directly). Throws on a fault of the market state.
  void tick(int64_t ts);

 private:
  struct Walk {
    double price = 0.0;
    double drift = 0.0;
    double carry = 0.0;
  };
  struct Run;

  int64_t wall_now() const;
  int64_t mono_now() const;
  bool crypto(std::string_view symbol) const;
  bool has_real_contract() const;
  void seed_next(const std::shared_ptr<Run>& run, size_t index);
  void seeded(const std::shared_ptr<Run>& run, size_t index, const std::string& symbol, double last_price,
              int64_t kept);
  void finish_start(const std::shared_ptr<Run>& run);
  void fail_seed(const std::shared_ptr<Run>& run, const std::string& error);
  void halt();
  void schedule_tick(std::chrono::milliseconds delay);
  void on_tick(uint64_t epoch);
  void fail_loop(const std::string& error);

  SimEnv env_;
  bool running_ = false;
  bool streaming_ = false;
  uint64_t epoch_ = 0;  // raised by every start and stop: stale jobs and ticks do nothing
  std::optional<int64_t> failed_at_;
  std::function<bool()> is_preempted_;
  std::map<std::string, Walk, std::less<>> walk_;
  std::unique_ptr<SimRng> stream_rng_;
  std::shared_ptr<Run> run_;  // the start in progress
  // Jobs posted back to the loop hold a weak reference and do nothing once the
  // simulator is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qzv::feed
