#pragma once
// The market hub: every market state of the station by contract and root, the
// roster of the instrument table with the live and history state of each root, the
// instrument data the bridges announce, the watchdogs for history and instrument
// data that do not arrive, and the shared feed status block `feed`.
//
// The hub, its maps and the feed block belong to the event loop. Worker threads
// reach states through the shared pointers handed to them, never through the maps.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "market/hub_state.hpp"

namespace qzv::hub {

inline constexpr std::string_view NT8_HINT =
    "check the NinjaTrader output window for 'tick backfill failed'";
inline constexpr std::string_view MT5_HINT = "check the MetaTrader 5 Experts tab for the OstrelMT5 log";
inline constexpr std::string_view META_HINT =
    "tick size and point value are the defaults from server/config, not measured - the v1.0 bridge "
    "announces instrument metadata only when NinjaTrader subscribes, so it stays missing until "
    "nt8/OstrelBridge is recompiled (v1.4 re-announces on every connect)";

// The status sentence before any feed spoke.
inline constexpr std::string_view FEED_WAITING = "waiting for NinjaTrader";

using StatePtr = std::shared_ptr<SymbolState>;

class Hub {
 public:
  using SeriesInUseFn = std::function<std::set<std::string>(const std::string& symbol)>;

  explicit Hub(Settings& settings, StateEnv env = {});

  Settings& settings;
  // The shared feed status block (see the key list in the constructor).
  json feed;
  int64_t clock_steps = 0;
  // Upper-case root -> the contract that currently serves it.
  std::map<std::string, std::string> by_root;

  // Timeframes that must survive eviction, per contract; every state asks the
  // current function at each call, so replacing it reaches existing states.
  void set_series_in_use(SeriesInUseFn fn);

  // The state of a contract, created on first use; nullptr for a root outside the
  // instrument table.
  StatePtr ensure_symbol(std::string_view symbol);
  // A full contract name or a bare root: the exact state when it holds prints, else
  // the root's state when there is no exact one or the root's holds prints, else the
  // exact state or nullptr.
  StatePtr resolve(std::string_view key) const;
  StatePtr find(std::string_view symbol) const;
  void drop_symbol(std::string_view symbol);
  // The bridge's instrument line; nullptr for an unknown root.
  StatePtr apply_instrument_meta(std::string_view symbol, const json& payload);

  // One row per instrument, in table order.
  json roster(std::optional<int64_t> now = std::nullopt) const;
  // Contracts newly found stalled or failed / without instrument data.
  std::vector<std::string> check_history(std::optional<int64_t> now = std::nullopt);
  std::vector<std::string> check_instrument_meta(std::optional<int64_t> now = std::nullopt);
  void note_clock_step(int64_t delta, int64_t now);
  // {feed, symbols, timeframes}
  json status();

  // The states in order of creation.
  const std::vector<StatePtr>& states() const { return states_; }

  // Status texts (pure over the states given).
  static std::string history_warning(const std::vector<const SymbolState*>& states, int64_t now);
  static std::string meta_warning(const std::vector<const SymbolState*>& states);

 private:
  int64_t wall_now() const { return env_.clock ? env_.clock() : now_ms(); }

  StateEnv env_;
  std::shared_ptr<SeriesInUseFn> in_use_;
  std::vector<StatePtr> states_;
};

}  // namespace qzv::hub
