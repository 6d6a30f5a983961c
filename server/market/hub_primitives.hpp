#pragma once
// The small helpers the whole market-data side shares: the wall clock, the root of
// a symbol name, the side values of a print, durations in words for status texts,
// the verdict on the distance between the PC clock and the feed's stamps, the
// detector of wall-clock steps and the move of an arrival mark across a step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "market/prints.hpp"

namespace qzv::hub {

using market::BUY;
using market::SELL;
using market::UNKNOWN;

// A history request or stream without a new row for this long counts as stalled.
constexpr int64_t HIST_STALL_MS = 150'000;
// Time a contract may wait for its instrument line before it counts as missing.
constexpr int64_t META_GRACE_MS = 15'000;
// Look-back of the largest-hole measure (8 hours).
constexpr int64_t HOLE_LOOKBACK_MS = 28'800'000;
// A rebuild looks for big trades before the current session only among this many
// newest prints.
constexpr int64_t BIG_REBUILD_LOOKBACK = 400'000;
// A change of the wall-minus-monotonic offset beyond this is a clock step.
constexpr int64_t CLOCK_STEP_MS = 2'000;
// Distance at which a stamp finding is raised, and below which a held one is dropped.
constexpr int64_t STAMP_WARN_MS = 60'000;
constexpr int64_t STAMP_CLEAR_MS = 45'000;
// Fewest feed-lag samples for any verdict; also the width of the spread window.
constexpr int64_t STAMP_MIN_SAMPLES = 16;
// Largest spread of the recent samples for a new "clock" verdict, and the one that
// keeps a held "clock" verdict.
constexpr int64_t STAMP_STEADY_MS = 5'000;
constexpr int64_t STAMP_STEADY_CLEAR_MS = 10'000;
// Distance from which data count as old (36 hours).
constexpr int64_t STAMP_OLD_MS = 129'600'000;

// The wall clock as epoch milliseconds, truncated.
int64_t now_ms();

// The part of a symbol before its first blank, white space removed, case kept:
// "ES 12-26" -> "ES".
std::string root_of(std::string_view symbol);

// A duration without sign in words for status texts: "89 s", "2 min", "1.5 h",
// "2 days"; each band rounds half up in whole units.
std::string span_words(int64_t ms);
// The unit span_words uses for that duration, in ms.
int64_t span_unit(int64_t ms);

struct StampVerdict {
  // "" (no finding), "late", "old", "clock", "pending" or "unproven".
  std::string verdict;
  // The heartbeat delay for "late", else the gap between PC clock and stamps.
  int64_t value = 0;
  bool operator==(const StampVerdict&) const = default;
};

// What the distance between the PC clock and the feed's stamps means.
//   lag_ms     median of arrival time minus stamp
//   samples    number of lag samples
//   spread_ms  spread of the newest STAMP_MIN_SAMPLES samples (none with fewer)
//   delay_ms   delay of this connection's bridge heartbeat (none without one)
//   pending    the connection is up but its first heartbeat is still missing
//   prev       the last verdict (hysteresis)
StampVerdict stamp_verdict(int64_t lag_ms, int64_t samples, std::optional<int64_t> spread_ms,
                           std::optional<int64_t> delay_ms, bool pending, std::string_view prev);

// Detector of wall-clock steps, fed once per frame. Only frame-to-frame changes
// of the wall-minus-monotonic offset count, so slow slewing never adds up.
class ClockWatch {
 public:
  // Answers the step in ms (negative for a step back), 0 for none; the first
  // call only stores the offset.
  int64_t step(int64_t wall_ms, double mono_s);
  std::optional<int64_t> last_offset() const { return last_; }

 private:
  std::optional<int64_t> last_;
};

// An arrival mark after a clock step of `delta` ms reported at `now` (the new
// clock): 0 stays 0; a mark that would land after now was already stamped on the
// new clock and stays.
int64_t rebase_mark(int64_t at, int64_t delta, int64_t now);

}  // namespace qzv::hub
