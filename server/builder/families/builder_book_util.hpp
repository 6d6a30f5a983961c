#pragma once
// The order-book family's own readers of the evaluation context and its small shared
// helpers. Inside a node every price is a whole tick (half to even); a price goes out
// as tick x tick size rounded to the market's decimals.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "builder/families/builder_book.hpp"
#include "builder/ports/builder_ports4.hpp"

namespace qzv::builder_book {

using builder::PortFn;
using builder::DomPayload;
using builder::LiveBook;
using builder::TapeSlice;
using builder::Value;
using builder_ports4::Cell;
using builder_ports4::Cells;

inline constexpr double GONE_FRAC = 0.1;
inline constexpr int64_t BUBBLE_BEFORE_MS = 30000;
inline constexpr int64_t BUBBLE_AFTER_MS = 2000;
inline constexpr int64_t WATCH_KEYS = 8;
inline constexpr int64_t RECENT_CURRENT = 3;
inline constexpr int64_t AGE_KEYS = 16;
inline constexpr int64_t LID_CHECKS = 5;
inline constexpr int64_t AGE_GAP_MS = 2000;
inline constexpr int64_t AGE_FORWARD_MS = 120000;
inline constexpr int64_t LID_MS = 300000;
inline constexpr int64_t DOM_MINUTES = 61;
inline constexpr int64_t TAPE_SECONDS = 3600;
inline constexpr int64_t ROLLING_SLACK_S = 10;
inline constexpr int64_t LIVE_BAR_S = 900;
inline constexpr int64_t FP_BARS = 600;
inline constexpr size_t ABSORB_FIRED = 32;

// A JSON list of the items, and a parameter's inspector heading (catalog entries).
inline json J(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}
inline json group(const char* g) { return json{{"group", g}}; }

// ---------------------------------------------------------------------------
// Readers

// The bookx port function, or null with the note "port_missing".
const PortFn* _port3(Ev& ev, const PNode& node);
// The port's answer as the port's result record, or null ("port_error %s").
std::shared_ptr<const builder_ports4::BookResult> _call3(Ev& ev, const PNode& node, const PortFn& fn,
                                                         builder::PortCall call);
bool _deferred(const builder_ports4::BookResult* r);
// Price of a tick, rounded to the market's decimals; unknown for an unknown tick.
std::optional<double> _px(const Ev& ev, std::optional<int64_t> tick);
// The whole tick of a price (half to even); unknown without a tick size.
std::optional<int64_t> _tk(const Ev& ev, std::optional<double> price);
double _num(const PNode& node, std::string_view key, double def);
// Whether the market has a tick size; notes "no tick size" when not.
bool _tick_ok(Ev& ev, const PNode& node);

// The heatmap history: a typed one under "dom", or the JSON part checked for shape.
struct DomRef {
  const builder::DomPayload* typed = nullptr;
  const json* doc = nullptr;
  explicit operator bool() const { return typed || doc; }
};
DomRef _dom(Ev& ev, const PNode& node, bool note);
// The identity of a heatmap grid: symbol, tick size, column width and generation.
json _grid(const Ev& ev, const DomRef& dom);

// The tape slice: the context's typed slice, or one read from its JSON part.
std::shared_ptr<const TapeSlice> _tape(const Ev& ev);
int64_t _tape_from(const TapeSlice* tape);
// A record's tape watermark (wmTs, wmN): set to the tape's end, and the index of the
// first print after it.
void _set_mark(json& rec, const TapeSlice& tape);
size_t _after_mark(const json& rec, const TapeSlice& tape);
std::optional<int64_t> _session(const Ev& ev);
int64_t _session_from(const Ev& ev);
// "HH:MM CT"; "?" when the time cannot be placed.
std::string _ct(int64_t ms);
// Milliseconds of a time-bar timeframe ("30s", "5m", "1h"); 0 for anything else.
int64_t _tf_ms(std::string_view tf);

// ---------------------------------------------------------------------------
// Small helpers

// A table of [key, entry] pairs in insertion order; entries are records with an
// optional "used" counter.
void _lru_put(json& table, const std::string& key, json entry, size_t cap, const std::set<std::string>& keep = {});
// A rising edge of the optional reset input.
bool _reset_edge(const PNode& node, json& state, const Inputs& in);
// Whether a seed may run now; budget null: always.
bool _seed_ok(Ev& ev, const PNode& node, int* budget);
std::optional<double> _price_in(Ev& ev, const PNode& node, const Inputs& in, std::string_view id = "price");

enum class Part { all, sold, bought };
// Print volume in each of the last `steps` windows of `step_ms` ending at now, oldest
// first; unknown when the tape is not complete back to the first window.
std::optional<std::vector<int64_t>> _step_sums(const TapeSlice& tape, int64_t now, int64_t step_ms, int64_t steps,
                                               double tick, std::optional<std::pair<int64_t, int64_t>> ticks = {},
                                               Part part = Part::all);
std::optional<bool> _rising_of(const std::optional<std::vector<int64_t>>& sums);
std::optional<bool> _rising(const TapeSlice& tape, int64_t lo, int64_t hi, double tick, int64_t now, int64_t step_ms,
                            int64_t steps);

// ---------------------------------------------------------------------------
// Book payloads and band ages

// The live book for the port: the context's typed book, or one read from its JSON
// part (null when the part is not a record).
std::shared_ptr<const LiveBook> _live_book(const Ev& ev);
// The heatmap history for the port, from a usable history (_dom). A JSON history is
// parsed once per context part and shared by every strategy that reads it.
std::shared_ptr<const DomPayload> _dom_payload(const Ev& ev, const DomRef& dom);
void _needs_bookscan(const json& params, const std::string& tf, builder::Needs& needs);
// The key of the cached band age whose lo..hi overlaps lo..hi (the most used one).
std::optional<std::string> _age_entry(const json& state, int64_t lo, int64_t hi);
// The age of one band of the bands answer: the updated age entry, or {pending: true}.
json _band_age(Ev& ev, const PNode& node, const PortFn& port, json& state, const std::shared_ptr<const DomPayload>& dom,
               const json& band, int* budget);

// ---------------------------------------------------------------------------
// Traded-ladder windows

// A read-only traded ladder. src is what goes to the port when a ladder is needed
// there; cells are its own.
struct Lad {
  std::shared_ptr<const builder_ports4::TradedLadder> src;
  std::vector<int64_t> ticks;  // ascending, with volume

  explicit Lad(Cells cells);
  const Cells& cells() const { return src->cells; }
  std::pair<int64_t, int64_t> sb(int64_t t) const;
  int64_t tot(int64_t t) const;
  std::pair<int64_t, int64_t> span(int64_t lo, int64_t hi) const;
};

// The node's window ladder, or null with a note. port may be null for the session
// window; budget null means no per-node seed budget.
std::shared_ptr<const Lad> _window(Ev& ev, const PNode& node, const PortFn* port, json& state,
                                   const std::shared_ptr<const TapeSlice>& tape, bool edge, int* budget = nullptr);
// The nearest volume node strictly above (dir +1) or below (-1) pt.
std::optional<int64_t> _vol_node(const Lad& lad, int64_t pt, int dir, double node_x, double node_min);

// A window's tape needs, from the node's params (seconds of tape, 0 for session).
void _window_needs(const json& params, builder::Needs& needs);
void _raise_tape(builder::Needs& needs, int64_t seconds);

}  // namespace qzv::builder_book
