#pragma once
// The zigzag port: trading phases of the day and the comparison scope, the scope
// legs (scanned once per bar close and shared by every strategy of a market), the
// trend machine with its climax test and the Setup A/B levels, and the dispatcher
// that answers the zigzag nodes. Everything is a pure function of its arguments;
// the day-bounds memo and the scope-legs cache only save work.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_portarg.hpp"

namespace qzv::builder_ports3 {

using qzv::json;
using builder::BarRow;
using builder::RowPtr;
using builder::RowsPtr;

inline constexpr int ZZ_WARM = 120;
inline constexpr int ZZ_TAIL = 600;
inline constexpr int ZZ_ROWS_MAX = 5000;
inline constexpr size_t ZZ_CACHE = 8;
extern const char* const PHASES[6];
extern const char* const QUALITIES[3];
extern const char* const SCOPES[3];

// ---------------------------------------------------------------------------
// Berlin time and trading phases

// Berlin offset from UTC at an instant, in ms (the zone database when it answered
// at load, else the EU rule).
int64_t _berlin_offset_ms(int64_t utc_ms);
// The built-in EU rule, also used without a zone database.
int64_t _berlin_rule_offset_ms(int64_t utc_ms);
// A Berlin wall time (ms since 1970-01-01 00:00 on the Berlin clock) to UTC.
int64_t _berlin_local_to_utc_ms(int64_t local_ms);
int64_t _berlin_rule_local_to_utc_ms(int64_t local_ms);
bool _berlin_uses_database();

// Phase index 0..5 of an instant.
int _phase_index(int64_t ts_ms);
// Phase id or null when the value is not a finite number.
json zzphase(const json& ts_ms);
std::optional<int64_t> phase_start_ms(const json& ts_ms);
int64_t phase_start_ms(int64_t ts_ms);
// The six phase starts of the Berlin date of an instant.
std::array<int64_t, 6> _day_bounds(int64_t ts_ms);
int64_t scope_anchor(int64_t ts_ms, const std::string& scope = "phase", const json& scope_from = "17:00");
std::string _anchor_text(int64_t ms);

// ---------------------------------------------------------------------------
// Scope legs

// One annotated leg. Volume 0 or less means unknown.
struct ZzLeg {
  int64_t a = 0, b = 0;
  bool up = false;
  double pa = 0, pb = 0;
  double vol = 0;
  std::optional<double> delta;
  bool noFlow = false;
  int64_t ticks = 0;
  bool blue = false;
  int64_t tsA = 0, tsB = 0;
  bool confirmed = false;
  int64_t abs = 0, bars = 0;
  std::optional<int64_t> etsB;
  int phase = -1;  // index into PHASES
  int64_t idx = 0;

  bool vol_known() const { return vol > 0; }
  json to_json() const;
};
using Legs = std::vector<ZzLeg>;
using LegsPtr = std::shared_ptr<const Legs>;

// The scanned rows of a scope: a window of the list passed in, held alive by it.
struct ScopeRows {
  RowsPtr list;
  size_t s0 = 0;
  size_t size() const { return list ? list->size() - s0 : 0; }
  const BarRow& operator[](size_t i) const { return *(*list)[s0 + i]; }
};

// Normalised zigzag settings: equal settings are equal cache keys.
struct SwingArgs {
  std::string mode = "ticks";
  double ticks = 10, atr_len = 14, atr_mult = 1.75;
  bool operator==(const SwingArgs&) const = default;
};
SwingArgs _swing_args(const json& mode, const json& ticks, const json& atr_len, const json& atr_mult);

struct ZzScope {
  std::string error;  // empty: success
  std::optional<int64_t> anchor;
  std::string anchorText;
  LegsPtr legs;     // success only
  ScopeRows rows;   // success only
  int64_t last = 0;
  size_t nrows = 0;   // "few"
  std::optional<int64_t> before;  // "short", "warm"
  bool ok() const { return error.empty(); }
};

// legs: raw swing legs (JSON list of swing_legs); rows: the rows they point into.
Legs _annotate(const json& raw, const std::vector<RowPtr>& rows, int64_t tf_ms, size_t start = 0);
ZzScope _scope_legs(const RowsPtr& rows, const std::string& scope, const json& scope_from, const SwingArgs& sw,
                    double tick, int64_t tf_ms);
// Scans run since the process started (cache misses that reached the scan).
uint64_t _scan_count();
void _clear_legs_cache();
size_t _day_memo_size();

// ---------------------------------------------------------------------------
// Trend machine

struct TrendParams {
  double halfDsl = 0.5;
  int dslN = 3, lenN = 3, structN = 2, tolTicks = 0;
  double voidRatio = 1.0, qualA = 0.5, qualB = 0.8, exitAt = 1.0, climaxMult = 3.0;
  int climaxN = 3, exhaustPct = 70, exhaustN = 1, armBars = 2, refBars = 2, entryTicks = 1, stopTicks = 2;
  std::string refSwing = "trend", guardAt = "trend", climaxAt = "day", exhaustRule = "block";
  bool operator==(const TrendParams&) const = default;
};
TrendParams _trend_params(const json& P);
// value read as a number (text parses), default otherwise; integers rounded half up;
// then clamped.
double _num(const json& v, double def, double lo, double hi, bool integer);

extern const char* const TREND_OUTPUTS[35];

struct ClimaxCheck {
  std::optional<bool> climax = false;
  std::optional<double> volX;
  std::optional<bool> lenOk;
  bool enough = false, noVol = false, prevGap = false;
};
ClimaxCheck _climax_test(const Legs& legs, size_t i, double mult, int n_prev, const std::string& climax_at);

struct MachineEvent {
  std::string kind;
  int64_t leg = 0;
  int64_t tsA = 0;
};

struct MachineResult {
  json regime;  // "up", "down", "none" or null
  std::optional<int64_t> unknown;
  std::vector<MachineEvent> events;
  json chgKey;  // [kind, tsA] or null
  std::vector<std::string> roles;
  std::vector<int64_t> T;
  std::optional<double> ext, dslNow;
  std::vector<std::vector<int64_t>> episodes;  // episode number -> its trend swings
  std::vector<int64_t> epOf;                   // leg index -> episode number, -1 for none
  std::vector<std::string> notes;
  json out;  // the 35 outputs in TREND_OUTPUTS order
};
MachineResult _zz_machine(const Legs& legs, const TrendParams& p = {}, double tick = 0.25,
                          std::optional<int64_t> last_idx = std::nullopt);
// The machine's answers kept with a scope-legs cache entry: legs that are the cached
// list of an entry (the entry holds them alive, so the address names them) find the
// answer for equal arguments. found: the answer; cached: the legs are an entry's.
struct MachineMemo {
  std::shared_ptr<const MachineResult> found;
  bool cached = false;
};
MachineMemo _machine_memo(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx);
void _machine_memo_store(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx,
                         std::shared_ptr<const MachineResult> m);
json _trend_none();
// The six Setup A/B prices over the scanned rows.
json _trend_levels(const ScopeRows* rows, const json& out, const TrendParams& p, double tick);

// Value rules shared by the operations.
double _t(double price, double tick);  // price on the tick grid, half up
bool _ge(double a, double b);
bool _le(double a, double b);
double _px(double x);  // cleaned to 10 decimals
std::optional<bool> _all3(std::initializer_list<std::optional<bool>> xs);

// ---------------------------------------------------------------------------
// Climax and divergence

extern const char* const CLIMAX_OUTPUTS[18];
extern const char* const DIV_OUTPUTS[21];

struct ClimaxArgs {
  std::string leg = "auto";  // "auto", "running", "last"
  double mult = 3.0;
  int n_prev = 3;
  std::string climax_at = "day";
  std::string rev = "bar";  // "bar", "twoBars"
  double target_pct = 50, entry_ticks = 1, stop_ticks = 2;
};
ClimaxArgs _climax_args(const builder::PortCall& call);
// The 18 climax outputs of the chosen leg; notes are appended.
json _climax_eval(const Legs& legs, const ScopeRows* rows, double tick, const ClimaxArgs& a,
                  std::vector<std::string>& notes);

struct DivCandidate {
  size_t x2 = 0, x1 = 0;
};
struct DivArgs {
  std::string basis = "trend";  // "trend", "legs"
  double div_pct = 70;
  int dbl_ticks = 2;
  double arm_bars = 2;
  int ref_bars = 2;
  double entry_ticks = 1, stop_ticks = 2;
};
DivArgs _div_args(const builder::PortCall& call);
std::optional<DivCandidate> _div_cand_trend(const Legs& legs, const MachineResult& m, const TrendParams& p,
                                            double tick);
std::optional<DivCandidate> _div_cand_legs(const Legs& legs, int dbl_ticks, double tick);
json _div_none();
// The 21 divergence outputs; notes are appended.
json _div_eval(const Legs& legs, const std::optional<DivCandidate>& cand, const DivArgs& a, double tick,
               std::optional<int64_t> last_idx, const ScopeRows* rows, std::vector<std::string>& notes);

// The divergence answer's outputs for a basis: "legs", or "trend" over the machine
// (21 nulls with the machine's note when it is unknown).
json _div_out(const Legs& legs, const ScopeRows* rows, std::optional<int64_t> last, const DivArgs& a,
              const TrendParams& p, double tick, std::vector<std::string>& notes);

// ---------------------------------------------------------------------------
// The port

json _op_legs(const builder::PortCall& call);
json _op_trend(const builder::PortCall& call);
json _op_climax(const builder::PortCall& call);
json _op_div(const builder::PortCall& call);
// Dispatches on the op; an op that is not known throws std::out_of_range.
builder::PortArg zz_port(const builder::PortCall& call);

}  // namespace qzv::builder_ports3
