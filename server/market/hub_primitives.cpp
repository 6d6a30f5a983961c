/*
 * Puts durations into words, judges how far the feed's stamps lie from the PC clock, and detects
 * and corrects for jumps of the wall clock. Apart from ClockWatch, which remembers one offset, the
 * functions keep no state: stamp_verdict gets its hysteresis from the previous verdict the caller
 * passes back in. A step reported by ClockWatch has the sign that rebase_mark expects as its
 * delta.
 */
#include "market/hub_primitives.hpp"

#include <chrono>
#include <cmath>

#include "platform/pyfmt.hpp"

namespace qzv::hub {

namespace {

constexpr int64_t SECOND_MS = 1'000;
constexpr int64_t MINUTE_MS = 60'000;
constexpr int64_t HALF_HOUR_MS = 1'800'000;
constexpr int64_t DAY_MS = 86'400'000;
// Up to these lengths a duration is told in seconds, then in minutes.
constexpr int64_t SECONDS_BELOW_MS = 90'000;
constexpr int64_t MINUTES_BELOW_MS = 5'400'000;

int64_t magnitude(int64_t ms) {
  // |INT64_MIN| does not fit; such a duration is "days" in any case.
  return ms < 0 ? (ms == INT64_MIN ? INT64_MAX : -ms) : ms;
}

// A held finding survives down to 45 s, while a new one needs 60 s, so a value of 50 s keeps the
// present state either way instead of flickering.
bool over(int64_t value, bool held) {
  return magnitude(value) >= (held ? STAMP_CLEAR_MS : STAMP_WARN_MS);
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string root_of(std::string_view symbol) {
  // Stripping first matters: a leading blank would otherwise be found at position 0 and give an
  // empty root.
  std::string s = pyfmt::strip(symbol);
  auto blank = s.find(' ');
  if (blank != std::string::npos) s = pyfmt::strip(std::string_view(s).substr(0, blank));
  return s;
}

std::string span_words(int64_t ms) {
  const int64_t a = magnitude(ms);
  // Adding half a unit before the floor division rounds half up: 89,500 becomes 90,000 / 1,000 =
  // "90 s".
  if (a < SECONDS_BELOW_MS) return pyfmt::int_repr(pyfmt::floor_div(a + SECOND_MS / 2, SECOND_MS)) + " s";
  if (a < MINUTES_BELOW_MS)
    return pyfmt::int_repr(pyfmt::floor_div(a + MINUTE_MS / 2, MINUTE_MS)) + " min";
  if (a < STAMP_OLD_MS) {
    // Counts in half hours, so an odd count ends in ".5 h": 8,100,000 + 900,000 gives 5 halves,
    // "2.5 h".
    const int64_t h = pyfmt::floor_div(a + HALF_HOUR_MS / 2, HALF_HOUR_MS);
    if (pyfmt::floor_mod(h, int64_t{2}) == 0) return pyfmt::int_repr(h / 2) + " h";
    return pyfmt::int_repr(pyfmt::floor_div(h, int64_t{2})) + ".5 h";
  }
  // Saturate rather than overflow for absurd durations.
  const int64_t days = a > INT64_MAX - DAY_MS / 2 ? a / DAY_MS : pyfmt::floor_div(a + DAY_MS / 2, DAY_MS);
  return pyfmt::int_repr(days) + " days";
}

// The bands must stay the same as in span_words, or the unit no longer fits the text.
int64_t span_unit(int64_t ms) {
  const int64_t a = magnitude(ms);
  if (a < SECONDS_BELOW_MS) return SECOND_MS;
  if (a < MINUTES_BELOW_MS) return MINUTE_MS;
  if (a < STAMP_OLD_MS) return HALF_HOUR_MS;
  return DAY_MS;
}

StampVerdict stamp_verdict(int64_t lag_ms, int64_t samples, std::optional<int64_t> spread_ms,
                           std::optional<int64_t> delay_ms, bool pending, std::string_view prev) {
  if (samples < STAMP_MIN_SAMPLES) return {"", 0};
  // A late heartbeat is tested first, since that delay also inflates the lag and would otherwise
  // pass for a clock error.
  if (delay_ms && over(*delay_ms, prev == "late")) return {"late", *delay_ms};
  const int64_t gap = delay_ms ? lag_ms - *delay_ms : lag_ms;
  // "late" is not in this list, so a gap finding that follows it must reach the full 60 s.
  const bool held = prev == "clock" || prev == "old" || prev == "pending" || prev == "unproven";
  if (!over(gap, held)) return {"", gap};
  // Compared with its sign, so stamps far ahead of the PC clock never count as old.
  if (gap >= STAMP_OLD_MS) return {"old", gap};
  if (!delay_ms) return {pending ? "pending" : "unproven", gap};
  const int64_t allowed = prev == "clock" ? STAMP_STEADY_CLEAR_MS : STAMP_STEADY_MS;
  // Blaming the clock needs a known, steady lag; a spread equal to the limit still passes.
  if (!spread_ms || *spread_ms > allowed) return {"unproven", gap};
  return {"clock", gap};
}

int64_t ClockWatch::step(int64_t wall_ms, double mono_s) {
  const int64_t offset = wall_ms - static_cast<int64_t>(std::trunc(mono_s * 1000.0));
  if (!last_) {
    last_ = offset;
    return 0;
  }
  const int64_t diff = offset - *last_;
  // Stored even when no step is reported, so each call compares with the previous frame only and a
  // jump is reported once.
  last_ = offset;
  return magnitude(diff) > CLOCK_STEP_MS ? diff : 0;
}

int64_t rebase_mark(int64_t at, int64_t delta, int64_t now) {
  if (at == 0) return 0;
  // With a step of 60,000 and now at 70,000, a mark at 10,000 moves to 70,000, while one at 69,000
  // would land at 129,000 and stays.
  const int64_t moved = at + delta;
  return moved <= now ? moved : at;
}

}  // namespace qzv::hub
