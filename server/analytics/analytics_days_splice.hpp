#pragma once
// The station's own running day in the days answer. The public feed's candles of
// the running day run minutes behind, and the station's bridge rolls to the next
// contract about eight days before the continuous contract does. So the station
// copies one contract's prints on the event loop (a snapshot), compares the
// closed 15-minute bars both sources have in a worker, and only then replaces
// the public running day; a steady offset moves the whole answer into the
// station's price space and is remembered per contract, so the answer keeps one
// price space through the evening break, the weekend and a disconnection.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics_days.hpp"
#include "market/hub_cache.hpp"
#include "market/prints.hpp"

namespace qzv::hub {
class SymbolState;
}

namespace qzv::analytics_days {

// Prints from two hours before the running day's session (and the length of the
// comparison window at the end of a completed day).
inline constexpr int64_t SPLICE_LEAD_MS = 7200000;
// The station's price at a time is at most ten minutes old.
inline constexpr int64_t STATION_PRICE_GAP_MS = 600000;
inline constexpr int64_t MINUTE_MS = 60000;

inline constexpr int64_t SPLICE_TOL_MS = 60000;
inline constexpr size_t SPLICE_MIN_BARS = 3;
inline constexpr size_t SPLICE_CMP_BARS = 12;
inline constexpr int SPLICE_SLACK_MIN = 5;
inline constexpr int64_t SPLICE_HOLE_MS = 900000;
inline constexpr int64_t SPLICE_STALL_MS = 120000;
inline constexpr double SPLICE_MAX_GAP = 0.03;
inline constexpr double SPLICE_AGREE = 0.75;
inline constexpr int SPLICE_NEAR_TICKS = 2;
inline constexpr size_t SPACE_REF_DAYS = 3;
inline constexpr double SPACE_KEEP_SHARE = 0.25;
inline constexpr int64_t SPACE_KEEP_MIN_TICKS = 8;
inline constexpr int64_t PERIOD_MS = 1800000;

inline constexpr std::string_view NOTE_SPLICE_SHIFT =
    "history shifted by %s to the station's %s (TradingView is still on the previous contract)";
inline constexpr std::string_view NOTE_SPACE_KEPT =
    "offset kept from an earlier comparison with the station's %s feed - it stays until TradingView rolls as well";
inline constexpr std::string_view NOTE_SPLICE_MISMATCH = "station price does not match TradingView (median gap %s, %s) - %s";
inline constexpr std::string_view WHY_FAR = "more than 3% of the price";
inline constexpr std::string_view WHY_SCATTER = "the bars scatter by %s around it";
inline constexpr std::string_view WHY_SHARE = "only %d of %d bars within %d ticks of it";
inline constexpr std::string_view SHOWING_TV = "showing TradingView only";
inline constexpr std::string_view SHOWING_TV_DAY = "the running day stays TradingView";
inline constexpr std::string_view NOTE_SPLICE_FEW =
    "station feed not used yet - too few closed bars to compare with TradingView";
inline constexpr std::string_view NOTE_SPLICE_FULL = "running day from the station's %s feed (%s)";
inline constexpr std::string_view NOTE_SPLICE_PART =
    "running day from the station's %s feed since %s - earlier bars and the profiles are TradingView";
inline constexpr std::string_view NOTE_SPLICE_STALL = "station's %s feed stalled at %s - %s";
inline constexpr std::string_view STALL_TAIL = "later bars and the profiles are TradingView";

// The remembered price space of one contract: station price minus TradingView
// price in ticks (never 0), the reference days (stamp, open) it was seen on, and
// when a comparison last confirmed it.
struct SpaceMemo {
  std::string symbol;
  int64_t k = 0;
  std::vector<std::pair<int64_t, double>> ref;
  int64_t at = 0;
  bool operator==(const SpaceMemo&) const = default;
};

// One contract's data for the splice. The event loop only takes the snapshot of
// the append-only print arrays (`held`, whose prefix never changes while held)
// and the window's first index; the worker reads the prints from it. Snapshots
// made by hand carry the prints in ts, px and qty instead.
struct StationSnapshot {
  std::vector<int64_t> ts;  // print times, epoch ms
  std::vector<double> px;
  std::vector<int32_t> qty;  // station units
  market::PrintSnapshot held;
  size_t first = 0;  // the window's first print in `held`
  // The window's prints, from `held` when it holds any, else from the vectors.
  market::PrintView prints() const {
    if (held.buffer) {
      const market::PrintView v = held.view();
      return v.sub(std::min(first, v.size()), v.size());
    }
    // As many prints as times and prices; a shorter qty column reads 0 beyond its end.
    const size_t n = std::min(ts.size(), px.size());
    return {std::span<const int64_t>(ts.data(), n), std::span<const double>(px.data(), n),
            std::span<const int32_t>(qty.data(), qty.size()), {}};
  }
  int64_t from = 0;
  int64_t cov_from = 0;  // where the print coverage of the window begins; 0: no print in it
  std::shared_ptr<const hub::CandleList> rows;  // seeded minute bars, shared with the state
  std::string symbol;
  double qty_scale = 1.0;  // station quantity units per unit of the public volume
  std::optional<SpaceMemo> space;
  std::weak_ptr<hub::SymbolState> space_key;
  bool measure = true;  // false: no prints, the snapshot only carries the memo
};

// A decision about a contract's memo: "set" with the memo, or "clear"; an empty
// action leaves the memory as it is.
struct SpaceDecision {
  std::string action;
  std::optional<SpaceMemo> memo;
};

// Whether the station's data of the contract may be used, and its copy: prints
// for a live or quietly stale contract with loaded history, a memo-only snapshot
// for a disconnected one (or one still loading), nothing otherwise.
std::optional<StationSnapshot> splice_snapshot(std::string_view root, const std::shared_ptr<hub::SymbolState>& state,
                                               const json& feed, const json& crypto, int64_t now_ms, int64_t from_ms);
std::optional<StationSnapshot> live_snapshot(const std::shared_ptr<hub::SymbolState>& state, int64_t from_ms);
std::optional<StationSnapshot> space_snapshot(const std::shared_ptr<hub::SymbolState>& state, int64_t from_ms);
// 1 for futures; the crypto pair's quantity scale for a pair.
double qty_scale(std::string_view symbol);

// The contract's memo (a copy), none when it has none.
std::optional<SpaceMemo> space_of(const std::shared_ptr<hub::SymbolState>& state);
// Stores a decision for the snapshot's contract; nothing when the state is gone.
void remember(const StationSnapshot& snapshot, const SpaceDecision& decision);

// The station's price at a time: the last print at or before it, at most
// max_gap_ms older. Any thread; copies nothing.
std::optional<double> station_price_at(const hub::SymbolState* state, int64_t ts_ms,
                                       int64_t max_gap_ms = STATION_PRICE_GAP_MS);

using Bytes = std::shared_ptr<const std::string>;
// The answer with the station's running day and price space (worker thread).
// Returns the very bytes that came in when nothing changed or the splice failed.
Bytes finish_payload(const Bytes& bytes, const StationSnapshot* snapshot, int64_t now_ms);
// Changes the decoded answer in place; true when anything changed (a note counts).
bool splice_inplace(json& answer, const StationSnapshot& snapshot, int64_t now_ms, SpaceDecision* decision = nullptr);

// One station bar on the comparison grid; rows: minute rows in it (0: prints only).
struct StationBar {
  int64_t t = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  int rows = 0;
};
struct Comparison {
  std::string outcome = "none";  // "few", "ok", "mismatch"
  int64_t k = 0;
  double gap = 0.0;
  std::string reason;
};
// The station's closed 15-minute bars against the public ones of tail15 (columns
// t in ms, c, ...): public bars ended by final_before, station bars from
// cov_start_minus on that ended by last_ts.
Comparison compare_bars(std::span<const StationBar> station, const json& tail15, int64_t cov_start_minus,
                        int64_t final_before, int64_t last_ts, double tick, int decimals);

// "HH:MM ZZZ" in the zone (UTC when it cannot be had).
std::string clock_text(int64_t ms, std::string_view tz);

}  // namespace qzv::analytics_days
