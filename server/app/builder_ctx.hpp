#pragma once
// The builder's evaluation context of one market, built on the event loop from the
// station's own market state and frozen: bars with their cached rows, the live
// price and its verdict, the profile, levels, big trades, tape speed, forecast, the
// book, the heatmap and the tape (typed), and a note for every part that cannot be
// had. Beside it the small registers other parts read: the timeframes the builder
// reads per market (series eviction keeps them), the contracts that need a
// forecast, and the markets ordered from their bridge.
//
// Everything here belongs to the event loop; heavy copies (heatmap, tape, the
// previous-day profile, series builds) run on the worker pool and hand back values.
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/builder_blocks.hpp"
#include "builder/engine/builder_node.hpp"
#include "builder/service/builder_service.hpp"
#include "core/config.hpp"
#include "core/sessions.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::config {
class Settings;
}
namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::series {
class Series;
struct Bar;
}  // namespace qzv::series

namespace qzv::app {

inline constexpr int64_t BUILDER_DEMAND_MS = 30000;
inline constexpr int64_t BUILDER_DATA_TTL_MS = 60000;
inline constexpr int64_t BUILDER_BIG_WINDOW_MS = 3600000;
inline constexpr int64_t BUILDER_TAPE_MAX_S = 3600;
inline constexpr size_t BUILDER_ROWS_CACHE_MAX = 64;
inline constexpr size_t BUILDER_ROWS_KEEP = 6001;
inline constexpr int64_t SPEED_REF_ORDER_MS = 30000;
inline constexpr int64_t SPEED_REF_ORDER_TRIES = 5;
inline constexpr int64_t SPEED_REF_ORDER_MAX_MS = 600000;
inline constexpr int64_t DOM_HISTORY_MAX_COLS = 7200;

using RowsOfFn = std::function<std::vector<builder::RowPtr>(const std::vector<series::Bar>&)>;

// What the context reads of the station; the composition root fills it, tests give
// real market states and small functions.
struct BuilderCtxDeps {
  hub::Hub* hub = nullptr;
  const config::Settings* settings = nullptr;
  boost::asio::thread_pool* pool = nullptr;  // null: the heavy copies run inline
  std::function<json()> feed_status;         // the hub's feed status block
  std::function<json()> crypto_block;        // the stream's crypto block
  std::function<json(const std::string& contract)> forecast_payload;  // the forecaster's block, or null
  std::function<double()> value_area_pct;                              // empty: 70
  // The bridge's order of a root ("nt", "mt5", "atas"); empty: markets are not ordered.
  std::function<tasks::Task<std::string>(std::string feed, std::string root)> request_root;
  // Starts a builder background task; throws without a running loop.
  std::function<void(std::function<tasks::Task<void>()>)> spawn;
  std::function<int64_t()> clock;               // wall ms; empty: the system clock
  std::function<void(const std::string&)> feed_note;  // a failed background series build
  std::function<json(hub::SymbolState&, const std::string& tf, const json& view)> ai_context;
  RowsOfFn rows_of;                             // empty: the engine's rows_of
  std::optional<sessions::Zone> berlin;         // none: the context's clock has no Berlin entry
  // The analytics and option blocks' fetches (empty: the block stays null) and the
  // calendar block (empty: "news calendar: off").
  BlockFetchFn fetch_analytics;
  BlockFetchFn fetch_gex;
  std::function<json(const std::string& root, int64_t now, std::vector<std::string>& notes)> news;
  double ai_wait_s = BUILDER_AI_WAIT_S;         // an AI run's longest wait for a block
};

// The profile view of a session profile payload: (prices, ticks), both null when
// the payload has no positive value.
std::pair<json, json> _builder_profile_view(const json& payload, double tick, int64_t decimals);

// Minutes of heatmap history for a `dom` need in seconds and a `domMin` need.
int64_t _builder_dom_minutes(int64_t seconds, int64_t minutes);

class BuilderCtx : public std::enable_shared_from_this<BuilderCtx> {
 public:
  explicit BuilderCtx(BuilderCtxDeps deps);

  // _builder_ctx_factory: the rights frozen now; purpose "tick", "preview" or "ai".
  builder_service::CtxFactory factory(const json& rights, std::string purpose);
  // _builder_ctx: one context (the account is used for no data).
  tasks::Task<builder::ContextPtr> build(std::string account, builder::Needs needs, std::shared_ptr<const json> rights,
                                         std::string purpose);

  // Canonical timeframes read on the contract's root within the last 30 s.
  std::set<std::string> tfs_for(const std::string& contract) const;
  // Contracts whose armed strategies read a forecast within the last 30 s.
  std::set<std::string> forecast_symbols(int64_t now) const;

  // The market order record of a root: (at ms, tries), or none.
  std::optional<std::pair<int64_t, int64_t>> order_of(const std::string& root) const;
  size_t row_entries() const { return rows_.size(); }
  bool series_build_running() const { return !series_builds_.empty(); }
  BuilderCtxDeps& deps() { return deps_; }

 private:
  struct Demand {
    int64_t at = 0;
    std::set<std::string> tfs;
    bool forecast = false;
  };
  struct Order {
    int64_t at = 0;
    int64_t tries = 0;
  };
  struct Prev {
    std::weak_ptr<hub::SymbolState> state;
    int64_t anchor = 0;
    double va = 70;
    json data;  // the price view, null without data
    bool done = false;
    int64_t at = 0;
    std::string error;
  };
  // A row-cache entry: the cached closed bars (all but the newest) by start time,
  // their rows, and the newest closed bar of the last read with its row.
  struct Rows {
    std::weak_ptr<hub::SymbolState> state;
    uint64_t serial = 0;
    std::string tf;
    std::vector<int64_t> ts;
    std::vector<builder::RowPtr> rows;
    int64_t last_ts = 0;
    std::vector<double> last_print;  // what identifies its content
    builder::RowPtr last_row;
    std::shared_ptr<const std::vector<series::Bar>> window;  // the last closed-bar window
  };

  int64_t now() const;
  std::string order_root(const std::string& root, int64_t now);
  tasks::Task<void> state_parts(builder::EvalContext& ctx, std::shared_ptr<hub::SymbolState> state,
                                const builder::Needs& needs, const config::InstrumentSpec& inst,
                                const std::string& purpose, int64_t now, json& meta);
  builder::BarsPtr bars_entry(const std::shared_ptr<hub::SymbolState>& state, const series::Series& s, int64_t n);
  std::vector<builder::RowPtr> cached_rows(const std::shared_ptr<hub::SymbolState>& state, const series::Series& s,
                                           const std::vector<series::Bar>& closed, Rows*& entry_out);
  void start_series_build(const std::shared_ptr<hub::SymbolState>& state, const std::string& tf);
  json prev_profile(const std::shared_ptr<hub::SymbolState>& state, double va, int64_t decimals, int64_t now,
                    std::vector<std::string>& notes);
  std::vector<builder::RowPtr> rows_of(const std::vector<series::Bar>& bars) const;

  BuilderCtxDeps deps_;
  std::map<std::string, std::map<std::string, Demand>> demand_;
  std::map<std::string, Order> orders_;
  std::map<std::string, std::shared_ptr<Prev>> prev_;
  std::map<std::pair<uint64_t, std::string>, Rows> rows_;
  std::set<std::pair<std::string, std::string>> series_builds_;
  BlockCache analytics_;
  BlockCache gex_;

 public:
  BlockCache& analytics_cache() { return analytics_; }
  BlockCache& gex_cache() { return gex_; }
};

}  // namespace qzv::app
