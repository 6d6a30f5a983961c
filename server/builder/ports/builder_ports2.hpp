#pragma once
// Four ports that mirror indicators of the chart and heatmap pages over closed bars:
// swing legs, the fast candle scale, the CVD-divergence and double-tap signals with
// their memory, and the heatmap pulse. Each follows the page's own number rules and
// constants; all are pure (the signal memory goes in and comes out).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder_portarg.hpp"

namespace qzv::builder_ports2 {

using qzv::json;
using builder::RowPtr;

// Number rules of this module.
bool _is_num(const json& v);
double _opt_num(const json& v, double fallback, std::optional<double> lo = std::nullopt,
                std::optional<double> hi = std::nullopt);
double _js_round(double x);
double _js_number(const json& v);
double _or0(const json& v);
double _tick(const json& tick);
std::string _ts_key(const json& ts);
// A field of a map; null when missing or not a map.
const json& _member(const json& rec, const char* key);

// ---------------------------------------------------------------------------
// Swing legs

inline constexpr size_t SWING_MAX_SCAN = 5000;

struct SwingOptions {
  json mode = nullptr, ticks = nullptr, atr_len = nullptr, atr_mult = nullptr, tick = nullptr, color = nullptr;
};
json swing_legs(const std::vector<RowPtr>* rows, const SwingOptions& opts);

// ---------------------------------------------------------------------------
// Signal events and the signal memory

inline constexpr int PIVOT_N = 3;
inline constexpr int DIV_SPAN_MIN = 5, DIV_SPAN_MAX = 60;
inline constexpr int TAP_SPAN_MIN = 7, TAP_SPAN_MAX = 60;
inline constexpr int SIGNAL_TAIL = 70;
inline constexpr int SIGNAL_LOOKBACK = 134;
inline constexpr int SIGNAL_MIN_ROWS = 9;
inline constexpr size_t SIGNAL_MEMORY_KEYS = 512;

struct SignalOptions {
  json kind = "both";
  json tap_tol_ticks = 2;
  bool needs_absorption = false;
  bool div_runs = true;
  json tick = nullptr;
};
// The signal list, or null when the scan cannot run on measured data. Throws an
// invalid-value error for an unknown kind.
json signal_events(const std::vector<RowPtr>& rows, const SignalOptions& opts);
bool signals_data_ok(const std::vector<RowPtr>& rows, const json& kind = "both");
// (new events, memory to keep); never changes the memory it is given.
std::pair<json, json> note_signals(const json& events, const json& memory, const json& last_ts);

// ---------------------------------------------------------------------------
// Heatmap pulse

inline constexpr size_t DOM_COLUMN_FIELDS = 14;
inline constexpr double PULSE_MIN_FILL = 0.9;
// cols: the heatmap history payload (its "cols") or the column list itself.
json pulse_value(const json& cols, const json& seconds = nullptr, const json& threshold = nullptr);
// The typed heatmap history; a source with fewer than 14 fields is "old_server".
json pulse_value(const builder::DomPayload& dom, const json& seconds = nullptr, const json& threshold = nullptr);

// ---------------------------------------------------------------------------
// Fast candles

inline constexpr size_t FC_BASE_N = 60;
inline constexpr int FC_BASE_MIN = 30;
inline constexpr int FC_WARM_MIN = 4;
inline constexpr int FC_MIN_DAYS = 3;

struct FcWindow {
  int from = 0, to = 0, mins = 0;
  bool wrap = false;
};
FcWindow _fc_window(const json& text, int slot);
int64_t _fc_tf_seconds(const json& tf);
std::pair<int, int> _fc_need_bars(const FcWindow& w, int64_t seconds);  // (warm, need)
// Throws an invalid-value error for an unknown time zone name.
json fast_marks(const std::vector<RowPtr>* rows, const json& pct, const json& days, const json& metric,
                const json& env);

// ---------------------------------------------------------------------------
// The port functions

builder::PortArg swing_port(const builder::PortCall& call);
builder::PortArg fast_port(const builder::PortCall& call);
builder::PortArg signals_port(const builder::PortCall& call);
builder::PortArg pulse_port(const builder::PortCall& call);

}  // namespace qzv::builder_ports2
