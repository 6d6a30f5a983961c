/*
 * Runs a simulated market in the hub while it has no real contract other than crypto ones. A start
 * creates the contracts, then seeds them one after another: a worker draws the history and
 * installs it, and the loop takes the result and posts the next. After the last one a timer drives
 * ticks that push random prints, a quote and a book into each contract. `epoch_` ties it together:
 * starting and halting raise it, so late worker results and timer calls of an earlier run are
 * dropped. `walk_` carries the price from the history into the stream.
 */
#include "market/feed_sim.hpp"

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/sessions.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::feed {

namespace {

constexpr double TICK_S = 0.1;  // the stream's period in seconds, for the print rate

// round(price / step) * step, half to even.
double on_grid(double price, double step) { return pyfmt::round_half_even(price / step) * step; }

// The side follows the move before rounding, so a print can be a buy although its price stayed on
// the same tick. A number is drawn only for a move of exactly 0.
int side_of(double move, SimRng& rng) {
  if (move > 0) return hub::BUY;
  if (move < 0) return hub::SELL;
  return rng.uniform() > 0.5 ? hub::BUY : hub::SELL;
}

// Adds to a counter of the feed block (a damaged value starts again from 0).
void bump(json& feed, const char* key, int64_t by) {
  auto it = feed.find(key);
  const int64_t have = it != feed.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  feed[key] = have + by;
}

// An exception_ptr gives up its message only by being thrown again, so errors caught on a worker
// are turned into text here, on the loop.
std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// Holds one pending wait at a time; a new wait replaces the old one. The handler keeps the object
// alive until it has run. `gen_` is a plain integer, so waits, cancels and handlers belong on one
// thread.
class SteadyTickTimer : public TickTimer, public std::enable_shared_from_this<SteadyTickTimer> {
 public:
  explicit SteadyTickTimer(boost::asio::any_io_executor loop) : timer_(std::move(loop)) {}

  void wait(std::chrono::milliseconds d, std::function<void()> fn) override {
    const uint64_t gen = ++gen_;
    timer_.expires_after(d);
    auto self = shared_from_this();
    // A handler already queued when the wait was replaced or cancelled still sees
    // success; the generation tells it apart.
    timer_.async_wait([self, gen, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec || gen != self->gen_) return;
      fn();
    });
  }

  void cancel() override {
    ++gen_;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  uint64_t gen_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names, draws and the seeded history

std::string sim_symbol(std::string_view root) { return std::string(root) + std::string(SUFFIX); }

// Compares the end of the name only, and the length test keeps the subtraction from wrapping on
// names shorter than the suffix.
bool is_sim_symbol(std::string_view symbol) {
  return symbol.size() >= SUFFIX.size() && symbol.substr(symbol.size() - SUFFIX.size()) == SUFFIX;
}

// The shift leaves the top 53 bits of a 64-bit draw, as many as a double holds exactly, so the
// result lies in [0, 1) and never rounds up to 1.
double SimRng::uniform() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }

double SimRng::normal(double mean, double sd) {
  // The spare is kept as a standard draw and scaled here, so it serves a call with another mean
  // and deviation than the one that made it.
  if (spare_) {
    const double z = *spare_;
    spare_.reset();
    return mean + sd * z;
  }
  // Marsaglia's polar method: two normal draws per accepted pair.
  double u, v, s;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  return mean + sd * (u * f);
}

// Both ends are included: between(1, 5) has span 5, and a draw of 0.99 gives 1 + floor(4.95) = 5.
// The min covers a product rounded up to the span itself. An empty range answers lo without using
// up a draw.
int64_t SimRng::between(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<double>(hi - lo + 1);
  return std::min(hi, lo + static_cast<int64_t>(std::floor(uniform() * span)));
}

// `u` picks the size class: 0.15% of the prints get 120 to 600, 0.85% get 35 to 120, 9% get 6 to
// 34, and the other 90% a small size whose upper end depends on `active`.
int64_t sim_size(double u, bool active, SimRng& rng) {
  if (u > 0.9985) return rng.between(120, 600);
  if (u > 0.99) return rng.between(35, 120);
  if (u > 0.9) return rng.between(6, 34);
  return active ? rng.between(1, 9) : rng.between(1, 5);
}

int64_t sim_size(SimRng& rng, bool active) {
  const double u = rng.uniform();
  return sim_size(u, active, rng);
}

bool sim_active_hour(int64_t t_ms) {
  // The hour is in UTC, and the floored remainder keeps it between 0 and 23 for times before 1970
  // too. Active means 13:00 up to, but not including, 21:00.
  const int64_t hour = pyfmt::floor_mod(t_ms, hub::DAY_MS) / 3'600'000;
  return hour >= 13 && hour <= 20;
}

// A random walk over [from_ms, to_ms) whose result depends on the order of the draws, so a draw
// added or moved changes the prints that follow for the same seed. An empty range gives no prints
// and leaves last_price at base.
SeedResult seed_prints(double base, double tick, int64_t from_ms, int64_t to_ms, SimRng& rng) {
  SeedResult out;
  const double step = tick;
  const double sigma = SIGMA_TICKS * step;
  double price = base;
  double drift = 0.0;
  if (to_ms > from_ms) {
    // About one print per 0.9 s in the active hours and per 3.5 s outside them.
    out.prints.reserve(static_cast<size_t>((to_ms - from_ms) / 2'000 + 16));
  }
  for (int64_t t = from_ms; t < to_ms;) {
    const bool active = sim_active_hour(t);
    const double gap = static_cast<double>(active ? SEED_GAP_ACTIVE_MS : SEED_GAP_QUIET_MS);
    // The drift loses 0.3% per print and gets a little noise, so trends build up and fade instead
    // of growing without limit.
    drift = drift * 0.997 + rng.normal() * 0.05;
    const double move = rng.normal(drift * sigma * 0.5, sigma);
    // The floor of one step is applied before rounding, so the price cannot reach 0.
    price = on_grid(std::max(step, price + move), step);
    const int64_t qty = sim_size(rng, active);
    const int side = side_of(move, rng);
    out.prints.push_back(SimPrint{t, price, qty, side});
    // The factor runs from 0.4 to 1.6 and averages 1, so gaps vary while their mean stays at
    // `gap`: 1000 ms would give 400 to 1600.
    t += static_cast<int64_t>(gap * (0.4 + rng.uniform() * 1.2));
  }
  out.last_price = price;
  return out;
}

std::vector<hub::Candle> seed_daily(const std::vector<SimPrint>& prints) {
  std::vector<hub::Candle> days;
  // The trading day changes only on a minute boundary: one look-up per minute.
  int64_t minute = INT64_MIN;
  int64_t day = 0;
  for (const auto& p : prints) {
    const int64_t m = pyfmt::floor_div(p.ts, int64_t{60'000});
    if (m != minute) {
      minute = m;
      day = sessions::session_start_ms(p.ts);
    }
    if (days.empty() || days.back().ts != day) {
      // Prints come in time order, so a day never comes back.
      days.push_back(hub::Candle{day, p.price, p.price, p.price, p.price, 0, std::nullopt, std::nullopt});
    }
    hub::Candle& c = days.back();
    c.h = std::max(c.h, p.price);
    c.l = std::min(c.l, p.price);
    c.c = p.price;
    c.v += 1;
  }
  std::stable_sort(days.begin(), days.end(), [](const hub::Candle& a, const hub::Candle& b) { return a.ts < b.ts; });
  return days;
}

// Has to be a shared object, because wait() calls shared_from_this().
std::shared_ptr<TickTimer> make_steady_tick_timer(boost::asio::any_io_executor loop) {
  return std::make_shared<SteadyTickTimer>(std::move(loop));
}

// ---------------------------------------------------------------------------
// The seeding of one contract (a worker)

namespace {

// Hands the seeded prints and daily bars to the contract: one swap of its print
// arrays (under the merge guard, so that nothing lands in between), then the derived
// views rebuilt once. Answers the number of prints kept.
int64_t install_seed(hub::SymbolState& st, const SeedResult& seed, const std::vector<hub::Candle>& daily) {
  const auto& v = seed.prints;
  // A setting of 0 or less still keeps one print.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(
      1, config::tunable_int(st.settings, "max_ticks_per_symbol", hub::DEFAULT_MAX_TICKS)));
  // The tick cap as the history merge applies it: the newest `cap` prints once the
  // batch beyond it is full.
  const size_t n = v.size();
  // Nothing is cut until the batch is exceeded, then everything above the cap goes at once. With a
  // cap of 1000 and a batch of 100, 1100 prints would stay whole and 1101 would shrink to 1000.
  const size_t start = n > cap + hub::CUT_BATCH ? n - cap : 0;
  const size_t keep = n - start;
  const size_t capacity = std::max({hub::INITIAL_PRINT_CAPACITY,
                                    std::min(2 * keep, cap + hub::CUT_BATCH + hub::CUT_OVERDUE + 1), keep + 1});
  // Filled before the guard is taken, so the contract is held only for the swap and the rebuild,
  // not for the copying.
  auto arrays = std::make_shared<market::PrintBuffer>(capacity);
  for (size_t i = start; i < n; ++i)
    arrays->push(v[i].ts, v[i].price, static_cast<int32_t>(std::clamp<int64_t>(v[i].qty, 0, INT32_MAX)),
                 static_cast<int8_t>(v[i].side));
  {
    auto guard = st.merge_guard();
    st.swap_print_arrays(arrays);
    st.add_hist_bars("1d", daily);
    st.refresh_big_threshold();
    // Comes last, since the derived views are built from the new prints and bars.
    st.rebuild();
  }
  // Recording is optional twice over: the callback may be unset, and it may answer null. It runs
  // after the guard is released.
  if (st.env().recorder) {
    if (market::TickRecorder* rec = st.env().recorder()) {
      std::vector<market::HistPrint> rows;
      rows.reserve(keep);
      for (size_t i = start; i < n; ++i) rows.push_back({v[i].ts, v[i].price, v[i].qty, v[i].side});
      rec->record_hist(st.symbol, st.root, st.tick_size(), rows);
    }
  }
  return static_cast<int64_t>(keep);
}

}  // namespace

// ---------------------------------------------------------------------------
// SimFeed

struct SimFeed::Run {
  // The value of `epoch_` at the start; a step whose run no longer matches it returns without
  // touching anything. The generator needs no lock, because the next root's job is posted only
  // after the previous one has reported back.
  uint64_t epoch = 0;
  Done done;
  SimRng rng{HISTORY_SEED};  // one sequence over the roots in order
};

SimFeed::SimFeed(hub::Hub& hub_, config::Settings& settings_, SimEnv env)
    : hub(hub_), settings(settings_), env_(std::move(env)) {}

// Stops the stream's wait. Worker results still on their way are turned back by the `alive_` test
// in seed_next, which runs on the loop, so the feed should be destroyed there.
SimFeed::~SimFeed() {
  if (env_.timer) env_.timer->cancel();
}

int64_t SimFeed::wall_now() const { return env_.wall_ms ? env_.wall_ms() : hub::now_ms(); }

// Used for the restart delay, which a change of the wall clock must not shorten or stretch.
int64_t SimFeed::mono_now() const {
  if (env_.mono_ms) return env_.mono_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Without an injected test the instrument table decides by root; a root it does not know is not
// crypto and so counts as a real contract in has_real_contract.
bool SimFeed::crypto(std::string_view symbol) const {
  if (env_.is_crypto_symbol) return env_.is_crypto_symbol(symbol);
  const config::InstrumentSpec* spec = config::find_instrument(pyfmt::upper_ascii(hub::root_of(symbol)));
  return spec && spec->exchange == "BINANCE";
}

bool SimFeed::has_real_contract() const {
  for (const auto& s : hub.states())
    if (!is_sim_symbol(s->symbol) && !crypto(s->symbol)) return true;
  return false;
}

void SimFeed::set_preempted(std::function<bool()> test) { is_preempted_ = std::move(test); }

bool SimFeed::preempted() const { return is_preempted_ && is_preempted_(); }

// False means refused, and `done` is not called. After true it is called at most once, with true
// when the stream runs and false when the start was stopped or failed. It can run before start
// returns, for example when no root is left to seed.
bool SimFeed::start(Done done) {
  if (running_ || preempted()) return false;
  if (failed_at_ && mono_now() - *failed_at_ < RESTART_DELAY_MS) return false;
  if (has_real_contract()) return false;
  if (!env_.timer) throw std::logic_error("the simulator has no stream timer");

  failed_at_.reset();
  running_ = true;
  streaming_ = false;
  // Anything still under way from an earlier run is stale from here on.
  ++epoch_;
  auto run = std::make_shared<Run>();
  run->epoch = epoch_;
  run->done = std::move(done);
  run_ = run;
  try {
    // The contracts are created before any seeding begins. A root already served by a contract
    // that is not simulated is left alone.
    for (const auto& r : SIM_ROOTS) {
      auto served = hub.by_root.find(r.root);
      if (served != hub.by_root.end() && !is_sim_symbol(served->second)) continue;
      if (!hub.ensure_symbol(sim_symbol(r.root)))
        throw std::runtime_error(std::string("the instrument table has no root ") + r.root);
    }
  } catch (...) {
    // Undone by hand rather than through stop(): the caller learns of the failure from the
    // exception, so `done` is not called as well.
    running_ = false;
    ++epoch_;
    run_.reset();
    purge();
    throw;
  }
  seed_next(run, 0);
  return true;
}

// Posts the job for the first usable root from `index` on and returns; seeded() calls it again
// with the next index. Running out of roots, or being preempted, leads to finish_start, which
// decides between streaming and stopping.
void SimFeed::seed_next(const std::shared_ptr<Run>& run, size_t index) {
  if (run->epoch != epoch_ || !running_) return;
  try {
    for (; index < SIM_ROOTS.size(); ++index) {
      if (preempted()) break;
      const SimRoot& r = SIM_ROOTS[index];
      const std::string name = sim_symbol(r.root);
      hub::StatePtr st = hub.find(name);
      auto served = hub.by_root.find(r.root);
      // Checked again for each root, because contracts can come and go while the earlier roots are
      // being seeded.
      if (!st || (served != hub.by_root.end() && !is_sim_symbol(served->second))) continue;
      st->meta["label"] = st->spec.label + " (simulated)";
      const int64_t now = wall_now();
      const int64_t days = config::tunable_int(settings, "history_days", hub::DEFAULT_HISTORY_DAYS);
      const double tick = st->tick_size();
      const double base = r.base;
      // The worker part does not use `this`. Only the loop part does, after this weak pointer has
      // shown that the feed still exists.
      std::weak_ptr<int> alive = alive_;
      market::Executors exec = env_.exec;
      exec.to_worker([this, alive, exec, run, index, st, name, now, days, tick, base] {
        std::exception_ptr error;
        SeedResult seed;
        int64_t kept = 0;
        try {
          // The history ends at the `now` taken on the loop, so it reaches up to the moment this
          // root's job was posted.
          seed = seed_prints(base, tick, now - days * hub::DAY_MS, now, run->rng);
          const std::vector<hub::Candle> daily = seed_daily(seed.prints);
          kept = install_seed(*st, seed, daily);
        } catch (...) {
          // Carried to the loop as a value, so that the feed's state is changed there and not on
          // the worker.
          error = std::current_exception();
        }
        const double last = seed.last_price;
        exec.to_loop([this, alive, run, index, name, last, kept, error] {
          if (!alive.lock()) return;
          if (error)
            fail_seed(run, error_text(error));
          else
            seeded(run, index, name, last, kept);
        });
      });
      return;  // the next root follows once this one is installed
    }
  } catch (...) {
    fail_seed(run, error_text(std::current_exception()));
    return;
  }
  finish_start(run);
}

void SimFeed::seeded(const std::shared_ptr<Run>& run, size_t index, const std::string& symbol, double last_price,
                     int64_t kept) {
  if (run->epoch != epoch_ || !running_) return;
  // The stream goes on from the last seeded price, without a jump back to the base.
  walk_[symbol] = Walk{last_price, 0.0, 0.0};
  if (hub::StatePtr st = hub.find(symbol)) {
    st->hist.loaded = true;
    st->hist.failed = false;
    st->hist.tick_count = kept;
    st->quote().last = last_price;
  }
  seed_next(run, index + 1);
}

void SimFeed::finish_start(const std::shared_ptr<Run>& run) {
  if (run->epoch != epoch_ || !running_) return;
  if (preempted() || hub.states().empty()) {
    stop();
    return;
  }
  // Dropped before `done` is called, so a later stop() finds no pending start and does not report
  // a second result.
  run_.reset();
  hub.feed["source"] = "sim";
  hub.feed["connected"] = true;
  hub.feed["since"] = wall_now();
  hub.feed["message"] = SIM_MESSAGE;
  streaming_ = true;
  std::random_device entropy;
  // random_device gives 32 bits at a time, so two draws are joined into one 64-bit seed; an
  // injected seed makes the stream repeatable.
  const uint64_t seed = env_.stream_seed ? *env_.stream_seed : (uint64_t{entropy()} << 32) ^ entropy();
  stream_rng_ = std::make_unique<SimRng>(seed);
  // Even the first tick goes through the timer, so `done` is called before it when both run on the
  // loop.
  schedule_tick(std::chrono::milliseconds(0));
  if (run->done) run->done(true);
}

// Halting comes before the feed block is written and `done` is called, so the callback finds the
// feed stopped. With `failed_at_` set, start() refuses until RESTART_DELAY_MS have passed.
void SimFeed::fail_seed(const std::shared_ptr<Run>& run, const std::string& error) {
  if (run->epoch != epoch_ || !running_) return;
  log::get("qzv.sim")->error("simulator start failed - retrying in {:.0f}s: {}", RESTART_DELAY_S, error);
  run_.reset();
  halt();
  failed_at_ = mono_now();
  hub.feed["source"] = "none";
  hub.feed["connected"] = false;
  hub.feed["message"] = SIM_START_FAILED;
  if (run->done) run->done(false);
}

// Not running: the pending start and the stream's wait are dropped, the contracts
// removed. The caller tells the pending start how it ended.
void SimFeed::halt() {
  running_ = false;
  streaming_ = false;
  // Raised even when nothing is running; it cuts off seed results that are still on a worker,
  // which cannot be cancelled.
  ++epoch_;
  if (env_.timer) env_.timer->cancel();
  purge();
}

// The run is taken out first, so its `done` is called once and after the halt. Unlike mark_failed,
// this sets no failure time, so a new start need not wait.
void SimFeed::stop() {
  std::shared_ptr<Run> run = std::move(run_);
  run_.reset();
  halt();
  if (run && run->done) run->done(false);
}

void SimFeed::mark_failed() { mark_failed(mono_now()); }

void SimFeed::mark_failed(int64_t mono_ms) {
  std::shared_ptr<Run> run = std::move(run_);
  run_.reset();
  halt();
  // Set before `done` is called, so a start made from the callback already meets the restart
  // delay.
  failed_at_ = mono_ms;
  if (run && run->done) run->done(false);
}

void SimFeed::purge() {
  // Names are collected first, so that no contract is dropped while the hub's list is being
  // walked.
  std::vector<std::string> names;
  for (const auto& s : hub.states())
    if (is_sim_symbol(s->symbol)) names.push_back(s->symbol);
  for (const auto& n : names) {
    hub.drop_symbol(n);
    walk_.erase(n);
  }
}

std::optional<double> SimFeed::price(std::string_view symbol) const {
  auto it = walk_.find(symbol);
  if (it == walk_.end()) return std::nullopt;
  return it->second.price;
}

std::optional<double> SimFeed::drift(std::string_view symbol) const {
  auto it = walk_.find(symbol);
  if (it == walk_.end()) return std::nullopt;
  return it->second.drift;
}

double SimFeed::carry(std::string_view symbol) const {
  auto it = walk_.find(symbol);
  return it == walk_.end() ? 0.0 : it->second.carry;
}

// ---------------------------------------------------------------------------
// The stream

void SimFeed::schedule_tick(std::chrono::milliseconds delay) {
  // The wait remembers the epoch it was made in, so a tick from before a halt cannot run in a
  // later stream.
  const uint64_t epoch = epoch_;
  env_.timer->wait(delay, [this, epoch] { on_tick(epoch); });
}

void SimFeed::on_tick(uint64_t epoch) {
  if (epoch != epoch_ || !streaming()) return;
  try {
    tick(wall_now());
  } catch (...) {
    fail_loop(error_text(std::current_exception()));
    return;
  }
  // Tested again because the tick may have led to a stop. The next wait begins after the tick's
  // work, so ticks do not overlap and a slow one delays the next.
  if (epoch == epoch_ && streaming()) schedule_tick(LOOP_PERIOD);
}

// Also works without a finished start: a missing generator is made on the spot, and a contract
// without a walk begins at its root's base price.
void SimFeed::tick(int64_t ts) {
  if (!stream_rng_) stream_rng_ = std::make_unique<SimRng>(env_.stream_seed.value_or(std::random_device{}()));
  SimRng& rng = *stream_rng_;
  const int64_t levels = std::max<int64_t>(0, config::tunable_int(settings, "depth_levels", 51));
  for (const auto& r : SIM_ROOTS) {
    const std::string name = sim_symbol(r.root);
    hub::StatePtr st = hub.find(name);
    if (!st) continue;
    auto it = walk_.try_emplace(name, Walk{r.base, 0.0, 0.0}).first;
    Walk& w = it->second;
    const double step = st->tick_size();
    const double sigma = SIGMA_TICKS * step;

    // The fraction of a print is carried over, so low rates still come out right over time. At
    // rate 3 and a draw of 0.5 a tick adds 3 * 0.1 * 1.1 = 0.33: nothing for three ticks, then
    // 1.32 gives one print and leaves 0.32.
    const double want = w.carry + r.rate * TICK_S * (0.4 + rng.uniform() * 1.4);
    const double whole = std::floor(want);
    const auto n = static_cast<int64_t>(whole);
    w.carry = want - whole;
    w.drift = w.drift * 0.99 + rng.normal() * 0.05;

    double price = w.price;
    for (int64_t k = 0; k < n; ++k) {
      const double move = rng.normal(w.drift * sigma * 0.5, sigma);
      price = std::max(step, on_grid(price + move, step));
      const int64_t qty = sim_size(rng, true);
      const int side = side_of(move, rng);
      // The prints of one tick are spread evenly from `ts` on and stay in time order: with a
      // spread of 80 and n = 4 the offsets would be 0, 20, 40 and 60 ms.
      st->add_trade(ts + k * TICK_SPREAD_MS / std::max<int64_t>(1, n), price, qty, side);
    }
    w.price = price;
    if (n > 0) bump(hub.feed, "trades", n);

    // The quote lies one tick either side of the last price, and the book below starts from these
    // two prices, so its top level agrees with the quote.
    const double bid = on_grid(price - step, step);
    const double ask = on_grid(price + step, step);
    const int64_t bid_size = rng.between(3, 180);
    const int64_t ask_size = rng.between(3, 180);
    st->add_quote(bid, ask, bid_size, ask_size, ts);

    json bids = json::array();
    json asks = json::array();
    for (int64_t i = 0; i < levels; ++i)
      bids.push_back(json::array({on_grid(bid - static_cast<double>(i) * step, step), rng.between(2, 260)}));
    for (int64_t i = 0; i < levels; ++i)
      asks.push_back(json::array({on_grid(ask + static_cast<double>(i) * step, step), rng.between(2, 260)}));
    st->add_depth(bids, asks, ts);
    bump(hub.feed, "quotes", 1);
  }
}

// Calls no `done`, as the start had already reported success when the stream began. The contracts
// go with the halt, and the failure time holds back the next start.
void SimFeed::fail_loop(const std::string& error) {
  log::get("qzv.sim")->error("simulator loop failed: {}", error);
  halt();
  failed_at_ = mono_now();
  hub.feed["connected"] = false;
  hub.feed["message"] = "simulator error: " + error;
}

}  // namespace qzv::feed
