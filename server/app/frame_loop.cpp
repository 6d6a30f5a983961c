/*
 * Paces the server's frames and schedules automatic history reloads. run() sleeps until the
 * pacer's deadline, then hands one wall and one monotonic time to frame(), which does the
 * one-second jobs when they are due, then rolls the series, pumps trading and sends to the
 * windows. Errors of single hooks become notes; what escapes frame() is noted by run(), which
 * pauses a second and goes on. Separately, history_done() leads to schedule_auto_reload(), which
 * starts one detached task per contract. tries_ and reloads_ carry the state between merges and
 * have no lock, so these calls belong on the loop's thread.
 */
#include "app/frame_loop.hpp"

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <chrono>
#include <exception>
#include <mutex>

#include "app/stream.hpp"
#include "core/config.hpp"
#include "market/hub.hpp"
#include "market/hub_primitives.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::frame_loop {

namespace {
// The pacer registered as "frame" (one frame loop per process).
std::mutex g_mu;
// Weak, so that the pacer dies with its loop and frame_rate() falls back to 0.0. A later run()
// replaces the registration.
std::weak_ptr<FramePacer> g_frame_pacer;

// Runs one step and turns a std::exception into a note with the given prefix, so the steps after
// it still run. Other exception types pass through.
template <class F>
void guarded(FrameLoop* self, const char* what, F&& fn, const std::function<void(const std::string&)>& note) {
  (void)self;
  try {
    fn();
  } catch (const std::exception& e) {
    note(std::string(what) + e.what());
  }
}
}  // namespace

double FramePacer::delay(double interval, double now) {
  if (next == 0.0 || now > next + BACKLOG * interval) next = now + interval;
  return std::max(next - now, MIN_SLEEP_S);
}

// True when the deadline is reached, with half a millisecond of tolerance for an early wake-up.
// The new deadline counts from the old one, so small delays do not add up: due at 10.000, woken at
// 10.003, interval 0.010 gives 10.010. Deadlines already missed are dropped, not made up.
bool FramePacer::arrived(double interval, double now) {
  if (now + SLACK_S < next) return false;
  next += interval;
  if (next <= now) next = now + interval;
  return true;
}

// The first call only opens the measuring window. After that the rate is renewed once at least a
// second has passed, for example 30 frames in 1.2 s give 25, and holds its old value in between.
void FramePacer::tick(double now) {
  ++frames;
  if (window_at == 0.0) {
    window_at = now;
    return;
  }
  const double elapsed = now - window_at;
  if (elapsed >= 1.0) {
    rate = static_cast<double>(frames) / elapsed;
    frames = 0;
    window_at = now;
  }
}

bool SlowBeat::due(double b) {
  if (b < next) return false;
  next = b + interval;
  return true;
}

double frame_interval(const config::Settings& settings) {
  return 1.0 / static_cast<double>(config::tunable_int(settings, "frame_hz", FRAME_HZ_DEFAULT));
}

// Whole seconds, rounded down; a negative span counts as 0. 90500 ms give "1 min 30 s", 120000 ms
// "2 min", and from one hour on the seconds are dropped: 3725000 ms give "1 h 2 min".
std::string span_text(int64_t ms) {
  const int64_t s = pyfmt::floor_div(std::max<int64_t>(0, ms), 1000);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    std::string t = std::to_string(s / 60) + " min";
    if (s % 60 != 0) t += " " + std::to_string(s % 60) + " s";
    return t;
  }
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
}

double frame_rate() {
  std::lock_guard lock(g_mu);
  auto p = g_frame_pacer.lock();
  return p ? p->rate : 0.0;
}

struct FrameLoop::Watch {
  hub::ClockWatch clock;
};

FrameLoop::FrameLoop(FrameLoopDeps deps)
    : deps_(std::move(deps)), pacer_(std::make_shared<FramePacer>()), watch_(std::make_unique<Watch>()) {
  // Both are dereferenced later without a check; the stream, the clocks and the hooks may be left
  // empty.
  if (!deps_.hub || !deps_.settings) throw std::invalid_argument("frame loop needs hub and settings");
}

// One pending reload. The task owns it; the table only points at it, so a
// cancelled reload stops its own timer and ends without touching the loop.
struct FrameLoop::Reload {
  // Set only once the task has started, and not at all when deps_.sleep does the waiting, so
  // cancelling has to test it.
  std::optional<boost::asio::steady_timer> timer;
  bool live = true;  // false once cancelled or the loop is gone
};

// The detached reload tasks hold a plain pointer to this loop. Marking their entries dead tells
// them, after each wait, not to use it any more.
FrameLoop::~FrameLoop() { cancel_auto_reloads(); }

// The seam is tested before the hole, so a contract with both reports the seam. The text is the
// middle of a sentence for the notes: a seam of 45000 ms gives "ends 45 s before the first live
// print".
std::optional<std::string> FrameLoop::history_gap(const std::string& contract) const {
  auto st = deps_.hub->find(contract);
  if (!st) return std::nullopt;
  if (st->hist.seam_ms >= HIST_SEAM_RELOAD_MS) return "ends " + span_text(st->hist.seam_ms) + " before the first live print";
  if (st->hist.hole_ms >= HIST_HOLE_RELOAD_MS) return "has a " + span_text(st->hist.hole_ms) + " hole";
  return std::nullopt;
}

int FrameLoop::auto_reload_tries(const std::string& contract) const {
  auto it = tries_.find(contract);
  return it == tries_.end() ? 0 : it->second;
}

bool FrameLoop::auto_reload_pending(const std::string& contract) const { return reloads_.count(contract) > 0; }

void FrameLoop::history_done(const std::string& contract) {
  // Only bridge contracts (history from NinjaTrader) carry this hook.
  if (deps_.stream) deps_.stream->history_done(contract);
  schedule_auto_reload(contract);
}

// contract and entry are taken by value so that they live as long as the coroutine. self may be
// used after a wait only while entry->live holds.
Task<void> auto_reload_later(FrameLoop* self, std::string contract, double wait,
                             std::shared_ptr<FrameLoop::Reload> entry) {
  bool going = false;
  if (self->deps_.sleep) {
    auto pending = self->deps_.sleep(wait);
    going = co_await std::move(pending);
  } else {
    // The timer sits in the shared entry so that cancel_auto_reloads() can reach it.
    // redirect_error turns a cancelled wait into an error code instead of an exception.
    entry->timer.emplace(co_await boost::asio::this_coro::executor,
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(wait)));
    boost::system::error_code ec;
    co_await entry->timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    going = !ec;
  }
  if (!entry->live) co_return;  // cancelled: the table was emptied
  auto log = log::get("qzv.history");
  if (going) {
    auto st = self->deps_.hub->find(contract);
    // Checked again because the wait can last minutes: the contract may be gone by now, or its
    // history no longer in the loaded state.
    if (st && st->hist_state() == "loaded" && self->deps_.hooks.history_reload) {
      std::string failure;
      json answer;
      try {
        auto asked = self->deps_.hooks.history_reload(contract);
        answer = co_await std::move(asked);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // The request can outlast the loop, so the entry is tested again before self is touched.
      if (!entry->live) co_return;
      if (!failure.empty()) {
        log->warn("auto-reload {} failed: {}", contract, failure);
      } else {
        log->info("auto-reload {}: {}", contract, json_out::compact(answer));
        if (!(answer.is_object() && answer.value("ok", false) == true)) {
          std::string why = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                                ? answer["error"].get<std::string>()
                                : std::string("?");
          self->note("auto-reload of " + contract + " did not go out: " + why);
        }
      }
    }
  }
  // Until here the entry counts as pending, which keeps schedule_auto_reload() from starting a
  // second task during the request. Comparing the pointer makes sure a task removes only its own
  // entry.
  auto it = self->reloads_.find(contract);
  if (it != self->reloads_.end() && it->second == entry) self->reloads_.erase(it);
}

void FrameLoop::schedule_auto_reload(const std::string& contract) {
  const std::string root = pyfmt::upper_ascii(hub::root_of(contract));
  const config::InstrumentSpec* spec = config::find_instrument(root);
  if (spec && spec->exchange == "BINANCE") return;
  auto ends = [&](std::string_view suf) {
    return contract.size() >= suf.size() && contract.compare(contract.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends(" SIM") || ends(" BMAP") || ends(" USDT")) return;
  if (!deps_.hub->find(contract)) return;
  auto gap = history_gap(contract);
  // A history without a gap clears the count, so a later gap starts again with the shortest wait.
  if (!gap) {
    tries_.erase(contract);
    return;
  }
  const int64_t base = config::tunable_int(*deps_.settings, "history_auto_reload_s", 20);
  if (base == 0) return;
  const int tries = auto_reload_tries(contract);
  // The count stays at the limit, so further merges with a gap only repeat this note until one
  // without a gap clears it.
  if (tries >= AUTO_RELOAD_MAX_TRIES) {
    note("history of " + contract + " still " + *gap + " after " + std::to_string(tries) +
         " reloads - giving up for now; use 'Reload historical data' later");
    return;
  }
  if (auto_reload_pending(contract)) return;
  if (!deps_.loop) return;
  // Doubles with each try: a base of 20 s gives 20, 40, 80 and 160 s.
  const double wait = static_cast<double>(base) * std::pow(2.0, tries);
  // Counted when scheduled, not when answered, so a reload that fails or is refused uses up a try
  // as well.
  tries_[contract] = tries + 1;
  note("history of " + contract + " " + *gap + " - reloading in " +
       std::to_string(static_cast<int64_t>(pyfmt::round_half_even(wait))) + " s (" + std::to_string(tries + 1) + "/" +
       std::to_string(AUTO_RELOAD_MAX_TRIES) + ")");
  auto entry = std::make_shared<Reload>();
  reloads_[contract] = entry;
  boost::asio::co_spawn(deps_.loop, auto_reload_later(this, contract, wait, entry), boost::asio::detached);
}

void FrameLoop::cancel_auto_reloads() {
  // The table is emptied before the tasks are woken. The try counts stay as they are.
  auto pending = std::move(reloads_);
  reloads_.clear();
  for (auto& [name, entry] : pending) {
    entry->live = false;
    if (entry->timer) entry->timer->cancel();
  }
}

int64_t FrameLoop::wall() const { return deps_.wall_ms ? deps_.wall_ms() : hub::now_ms(); }

// Pacing and the slow beat use this clock because the wall clock can be set forward or back;
// market times use wall().
double FrameLoop::mono() const {
  if (deps_.mono_s) return deps_.mono_s();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void FrameLoop::note(const std::string& text) {
  if (deps_.hooks.feed_note) deps_.hooks.feed_note(text);
  else deps_.hub->feed["message"] = text;
}

Task<void> FrameLoop::frame(int64_t now, double mono_now) {
  auto& h = deps_.hooks;
  auto noter = [this](const std::string& t) { note(t); };

  // A clock step is passed on before the jobs and the series roll below work with the new wall
  // time.
  const int64_t step = watch_->clock.step(now, mono_now);
  if (step != 0) {
    guarded(this, "clock step error: ", [&] {
      if (h.clock_step) h.clock_step(step, now);
      else deps_.hub->note_clock_step(step, now);
    }, noter);
  }

  const bool slow = beat_.due(mono_now);
  if (slow) {
    // Awaited, so it cannot go through guarded(), which takes plain calls. The rest of the frame
    // waits until the tick is done.
    if (h.router_tick) {
      std::string failure;
      try {
        auto tick = h.router_tick();
        co_await std::move(tick);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) note("routing error: " + failure);
    }
    // These two have no handler of their own: an exception ends the frame here and is reported by
    // run().
    deps_.hub->check_history(now);
    deps_.hub->check_instrument_meta(now);
    if (h.clock_check) guarded(this, "clock check error: ", h.clock_check, noter);
    if (h.protect_sweep) guarded(this, "protect sweep error: ", h.protect_sweep, noter);
    if (h.forecaster_tick) guarded(this, "forecast error: ", h.forecaster_tick, noter);
    if (h.builder_tick) guarded(this, "Strategie Builder error: ", [&] { h.builder_tick(now); }, noter);
    if (h.analytics_tick) guarded(this, "AI auto mode error: ", h.analytics_tick, noter);
    if (h.ai_alerts_tick) guarded(this, "AI level alerts error: ", h.ai_alerts_tick, noter);
    if (deps_.stream) {
      // The error is held back so that the status message still goes out, then thrown on, which
      // skips the rest of this frame.
      std::exception_ptr serve_error;
      try {
        deps_.stream->serve_pending();
      } catch (...) {
        serve_error = std::current_exception();
      }
      deps_.stream->broadcast_status(now);
      if (serve_error) std::rethrow_exception(serve_error);
    }
  }

  // Bars are rolled to now before trading and the windows read them, and each state takes over
  // changed settings before its roll.
  auto states = deps_.hub->states();
  for (auto& s : states) {
    s->refresh_settings();
    s->roll_series(now);
  }
  if (h.pump_trading) guarded(this, "trading error: ", [&] { h.pump_trading(now); }, noter);
  if (h.protect_walk) guarded(this, "protect error: ", h.protect_walk, noter);
  if (deps_.stream) {
    guarded(this, "order push error: ", [&] { deps_.stream->maybe_push_orders(now); }, noter);
    for (const auto& err : deps_.stream->send_frames(now, slow)) note(err);
  }
}

Task<void> FrameLoop::run() {
  {
    std::lock_guard lock(g_mu);
    g_frame_pacer = pacer_;
  }
  auto log = log::get("qzv.frame");
  bool going = true;
  while (going) {
    // Read anew on each pass, so a changed frame_hz takes effect without a restart.
    const double interval = frame_interval(*deps_.settings);
    const double wait = pacer_->delay(interval, mono());
    if (deps_.sleep) {
      auto pending = deps_.sleep(wait);
      going = co_await std::move(pending);
    } else {
      going = co_await app::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(wait)));
    }
    if (!going) break;
    // Woken too early: sleep again for the rest of the wait and build no frame.
    if (!pacer_->arrived(interval, mono())) continue;
    // Both clocks are read once after the sleep, so all steps of the frame share the same time.
    const int64_t now = wall();
    const double m = mono();
    pacer_->tick(m);
    std::string failure;
    try {
      co_await frame(now, m);
    } catch (const std::exception& e) {
      // Only the text is kept, since co_await is not allowed inside a catch handler and the pause
      // below needs it.
      failure = e.what();
    }
    if (!failure.empty()) {
      note("frame loop error: " + failure);
      log->warn("frame loop error: {}", failure);
      // Keeps a lasting error from repeating at the full frame rate. At 60 Hz a second is far
      // beyond the pacer's backlog of four intervals (about 67 ms), so the schedule starts afresh
      // afterwards.
      if (deps_.sleep) {
        auto pause = deps_.sleep(1.0);
        going = co_await std::move(pause);
      } else {
        going = co_await app::sleep_for(std::chrono::seconds(1));
      }
    }
  }
}

}  // namespace qzv::frame_loop
