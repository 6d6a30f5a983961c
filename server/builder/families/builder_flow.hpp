#pragma once
// The flow family: memory nodes (latch, sequence, choose), the paper books behind the
// paper-trade companion and the risk gate, and the companion's sizing, partial exits,
// trade results and message texts. Alerts only: nothing here reads or touches an
// order, a position or an account of a real trading account.
//
// A family sees the engine through builder_node.hpp only: the engine merges this
// family's export tables while it is still being built.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_flow {

using builder::Ev;
using builder::Family;
using builder::Inputs;
using builder::OutPtr;
using builder::PNode;
using builder::Plan;
using builder::Value;

// ---------------------------------------------------------------------------
// Registration

// The family's export tables, in the family's merge order.
const Family& flow_family();
// Catalog entries. latch, sequence and select are registered now; the companion and
// the risk gate join the catalog together with their node functions.
json latch_entry();
json sequence_entry();
json select_entry();
json papertrade_entry();
json riskgate_entry();

inline constexpr int64_t PAPER_NODES_PER_STRATEGY = 4;
inline constexpr int64_t RISK_NODES_PER_STRATEGY = 1;

// ---------------------------------------------------------------------------
// Helpers shared by the family's nodes

// A real boolean, else unknown.
std::optional<bool> _bool(const Value& v);
// Whether an output port of the node feeds any good link of the plan.
bool _linked(const Plan& plan, const PNode& node, std::string_view output);
// "HH:MM CT" in exchange time, "HH:MM Berlin" by the EU rule; "?" when the time
// cannot be placed.
std::string _hhmm_ct(int64_t ms);
std::string _hhmm_berlin(int64_t ms);

OutPtr _n_latch(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_sequence(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_select(Ev& ev, const PNode& node, const Inputs& in);

// ---------------------------------------------------------------------------
// Typed reads of stored position and trade records. Stored books are outside input:
// a field of the wrong type reads as missing, never as an exception.

std::optional<double> _rnum(const json& rec, std::string_view key);  // a finite JSON number (no flag, no text)
std::optional<std::string> _rtext(const json& rec, std::string_view key);
std::optional<bool> _rflag(const json& rec, std::string_view key);
// The same reads on a member already found (nullptr: absent), and the members of a
// record named by keys, found in one walk over it (a record's members are kept in
// order, so every find walks them; a loop over many records reads each once).
inline std::optional<double> _rnum(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}
inline const std::string* _rtext_ref(const json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
template <size_t N>
std::array<const json*, N> _rmembers(const json& rec, const std::array<std::string_view, N>& keys) {
  std::array<const json*, N> out{};
  if (!rec.is_object()) return out;
  size_t found = 0;
  for (const auto& member : rec.get_ref<const json::object_t&>()) {
    const std::string& k = member.first;
    for (size_t i = 0; i < N; ++i)
      if (!out[i] && k.size() == keys[i].size() && k.front() == keys[i].front() && k == keys[i]) {
        out[i] = &member.second;
        ++found;
        break;
      }
    if (found == N) break;
  }
  return out;
}
// A whole number (a finite number with no fraction), as a whole number.
std::optional<int64_t> _rwhole(const json& rec, std::string_view key);
// The partial closes [quantity, price, why] whose quantity and price are numbers.
std::vector<std::pair<double, double>> _rcloses(const json& rec);

// ---------------------------------------------------------------------------
// Sizing, partial exits, results and texts

inline constexpr double _EPS = 1e-09;
inline constexpr size_t _MSG_CHARS = 160;

// The micro contract of a root, or empty.
std::string micro_twin(std::string_view root);

struct PaperSize {
  std::optional<int64_t> size;  // contracts; unknown without account, point value or distance
  std::string contract;
  std::optional<double> pv;
  std::string note;
};
PaperSize paper_size(std::optional<double> account, double risk_pct, double reference, double stop, bool half,
                     std::string_view root, std::optional<double> root_pv, std::string_view mode = "auto",
                     std::optional<double> cap = std::nullopt, double cap_pct = 100.0);

// Planned closes at target 1, target 2 and for the rest: contracts, or shares of 1.0
// when the size is unknown.
std::array<double, 3> paper_parts(std::string_view mode, std::optional<int64_t> size, bool half, double t1_pct,
                                  double t2_pct, int64_t min_part = 0);

struct PaperResult {
  double tl = 0;                // tick-contracts (ticks x shares with an unknown size)
  double R = 0;
  std::optional<double> usd;    // unknown without size or point value
  std::optional<double> pct;    // unknown only when neither USD nor the risk percent is known
  double exit = 0;              // mean exit price
};
// Nothing when the position's fill or tick is not a usable number.
std::optional<PaperResult> paper_result(const json& pos, std::optional<double> account);

int64_t _rhu(double x);               // half up: floor(x + 0.5 + 1e-9)
std::string _num_text(double x);      // two decimals, trailing zeros and point removed

using TextValues = std::vector<std::pair<std::string, std::string>>;
// A message template by key in English or German, its placeholders filled in.
std::string _word(std::string_view key, bool de, const TextValues& values = {});
std::string _mode_word(std::string_view mode, bool de);
// A reason text; {tk} and {ou} follow the value "n" and the direction (+1 long).
std::string _why_text(std::string_view code, bool de, int direction, const TextValues& values = {});

struct JoinItem {
  int prio = 9;
  int64_t seq = 0;
  std::string text;
};
// The texts most important first, joined by " | "; the oldest go first when the
// result is longer than limit code points, and a shortened result ends with " ...".
std::string _join(std::vector<JoinItem> items, size_t limit = _MSG_CHARS);

// Text builders of the companion's messages.
std::string _price_text(std::optional<double> px, int64_t decimals);  // "n/a" when unknown
std::string _qty_text(double q, bool size_known);                    // "50 %" as a share
std::string _levels_text(const json& pos, bool de, int64_t decimals);  // " | SL .. | T1 .. | T2 .."
std::string _size_text(const json& pos);                              // " | 2 MES", or empty

// ---------------------------------------------------------------------------
// Paper books

inline constexpr size_t PAPER_TRADES_KEPT = 300;
inline constexpr int64_t PAPER_KEEP_MS = 691200000;  // 8 days
inline constexpr size_t PAPER_BOOKS_PER_USER = 20;
inline constexpr size_t PAPER_KEYS_KEPT = 20;
inline constexpr int64_t POLICY_FRESH_MS = 10000;
inline constexpr int64_t FLUSH_MS = 60000;
inline constexpr const char* META_PREFIX = "paper:";
inline constexpr const char* META_INDEX = "paper:index";
inline constexpr size_t BOOK_LABEL_CHARS = 24;

// "n:" and the case-folded name for a shared book; "s:" and the strategy id (or
// "scratch") for the strategy's private book.
std::string book_key(std::string_view strategy_id, std::string_view name);
// Unicode case folding (str.casefold()), invalid UTF-8 cleaned first.
std::string casefold(const std::string& s);
// Whether a stored key is one book_key can give.
bool stored_key_ok(std::string_view key);

class PaperBooks;

// What a node sees of the books. Takes no lock: the caller holds the books' lock
// around the whole evaluation.
class PaperView : public builder::PaperSlot {
 public:
  PaperView(PaperBooks* books, std::shared_ptr<PaperBooks> keep, std::string strategy_id, std::string mode);
  PaperBooks& books() const { return *books_; }
  const std::string& strategy_id() const { return sid_; }
  const std::string& mode() const { return mode_; }

  std::string key(std::string_view name) const;
  std::string owner(std::string_view node_id) const;
  json& book(const std::string& key, int64_t now, const std::string& label = "");
  void mark(const std::string& key, bool hard = true);
  void publish(const std::string& key, const std::string& owner, int64_t max_open, int64_t now);
  std::optional<int64_t> max_open(const std::string& key, int64_t now);

 private:
  PaperBooks* books_;
  std::shared_ptr<PaperBooks> keep_;
  std::string sid_, mode_;
};

using Versions = std::map<std::string, int64_t>;

struct StrategyPaper {
  std::string companion_key;
  std::vector<std::pair<std::string, json>> companions;   // papertrade node id -> params, node order
  std::vector<std::pair<std::string, std::string>> gates;  // riskgate node id -> book key, node order
};

// All paper books of one account.
class PaperBooks : public builder::PaperSlot, public std::enable_shared_from_this<PaperBooks> {
 public:
  // Re-entrant and a leaf: whoever holds it takes no other lock.
  mutable std::recursive_mutex lock;

  // Public operations; each takes the lock.
  static std::shared_ptr<PaperBooks> from_metas(const json& rows);
  json metas(int64_t now, bool force = false, Versions* versions = nullptr);
  void redirty(const std::vector<std::string>& meta_keys);
  void settle(const Versions& versions);
  std::vector<std::string> take_dropped();
  void redrop(const std::vector<std::string>& meta_keys);
  std::shared_ptr<PaperBooks> copy(const std::optional<std::vector<std::string>>& keys = std::nullopt) const;
  void seed(PaperBooks& live, const std::vector<std::string>& keys, const std::string& strategy_id);
  PaperView view(const std::string& strategy_id, const std::string& mode = "live");
  int64_t abandon_owner(const std::string& strategy_id, const std::optional<std::string>& node_id = std::nullopt,
                        int64_t now = 0, bool forget = false);
  bool drop_private(const std::string& strategy_id);
  int64_t sweep(const std::map<std::string, json>& armed, int64_t now);
  json set_account(const std::string& key, std::optional<double> usd, int64_t now = 0, const std::string& label = "");
  json summary(const std::vector<std::string>& keys, int64_t now) const;
  json open_levels(std::string_view root, const std::set<std::string>& strategy_ids) const;
  bool dirty() const;

  // A deep copy of every book (tests, inspection).
  json snapshot() const;

  // Internal operations: the caller holds the lock.
  json& _book(const std::string& key, int64_t now, const std::string& label = "");
  void _prune(const std::string& keep);
  void _drop(const std::string& key);
  void _mark(const std::string& key, bool hard = true);
  void _publish(const std::string& key, const std::string& owner, int64_t max_open, int64_t now);
  std::optional<int64_t> _max_open(const std::string& key, int64_t now) const;

  // Test hook: how often a thread took the lock of one PaperBooks while it held the
  // lock of another. The locks are leaves, so this stays 0.
  static int64_t nested_locks();

 private:
  friend class PaperView;
  void abandon_into(json& book, const std::string& key, const std::string& owner, int64_t now, int64_t& count);

  std::map<std::string, json> books_;  // key -> book record; references stay valid while a book stands
  std::set<std::string> dirty_, soft_, dropped_;
  std::map<std::string, int64_t> flushed_;
  bool index_ = false;
  std::map<std::pair<std::string, std::string>, int64_t> fresh_;
  std::map<std::string, int64_t> version_;
};

StrategyPaper strategy_paper(const std::string& strategy_id, const json& strategy);
// Alert node id -> companion id of every link from a companion's order or update
// output straight into an alert's when input (a later link to the same alert wins).
std::map<std::string, std::string> companion_links(const json& strategy);
std::set<std::string> companion_alerts(const json& strategy);

// The view of an evaluation: the context's paper view (real), else the runtime's own
// scratch books seen as "scratch".
struct ViewOf {
  std::shared_ptr<PaperView> view;
  bool real = false;
};
ViewOf _view(Ev& ev);

struct DayWindow {
  int64_t day0 = 0, day1 = 0, week0 = 0, week1 = 0;
};
DayWindow _day_window(int64_t now);

struct BookStats {
  int64_t trades = 0;
  double dayPct = 0, weekPct = 0;
};
BookStats _book_stats(const json& book, const DayWindow& w);

// Removes the owner's position; an open one leaves an "abandoned" trade record.
// Whether a position was there.
bool _abandon(json& book, const std::string& owner, int64_t now);
// Appends the trade record of a closed position (trimmed to the kept days and count)
// and the position's setup key to the owner's list; returns the record.
json _record(json& book, const std::string& owner, const json& pos, int64_t now, std::string_view reason,
             const std::optional<PaperResult>& result);
// Carries the own entries of an old copy of a shared book into a fresh copy.
void _carry_own(const json& old_book, json& fresh_book, const std::function<bool(const std::string&)>& own);

// ---------------------------------------------------------------------------
// The paper price path

inline constexpr int64_t PAPER_CATCHUP_MIN = 10;

// One price observation: a print, a bar open and the live price are discrete (a level
// they lie beyond is taken at their price); a bar's low, high and close are not.
struct Obs {
  int64_t t = 0;
  double px = 0;
  bool discrete = true;
  bool operator==(const Obs&) const = default;
};
// The forming bar seen at the end of the last run: (start, high, low).
struct TrackedBar {
  int64_t start = 0;
  double high = 0, low = 0;
};
std::optional<TrackedBar> tracked_bar(const json& st);

// What the path reads: the data clock, the direction (+1 long), the context's tape,
// the bars entry of the node's timeframe and the live price.
struct PathSrc {
  int64_t now = 0;
  int d = 1;
  const json* tape = nullptr;
  const builder::BarsEntry* entry = nullptr;
  std::optional<double> last;
  // The typed tape, read before the JSON one.
  const builder::TapeSlice* typed_tape = nullptr;
};
struct PathOut {
  std::vector<Obs> obs;
  std::optional<int64_t> cover;  // the tape's cover, or nothing without a tape
  bool bars_used = false;
};
// The tape record when its ts and px arrays have one non-zero length, else null.
const json* _tape(const json* tape);
std::vector<double> new_extremes(const TrackedBar& tracked, double high, double low, int d);
std::vector<Obs> bar_points(const PathSrc& src, const json& st, int64_t wm, std::optional<int64_t> until,
                            bool& bars_used);
PathOut path(const PathSrc& src, const json& st, int64_t wm);
void store_live_bar(const builder::BarsEntry* entry, json& st);
// Minutes of open market in [start, end): 0 for at most 10 minutes, else counted up to 11.
int64_t gap_open_min(std::string_view root, int64_t start, int64_t end);

// ---------------------------------------------------------------------------
// The companion's run: one evaluation of one paper-trade companion. Takes no lock.

extern const char* const _EVENTS[13];
// The n-th entry of a stored list field when it is a finite number.
std::optional<double> _rnum_at(const json& rec, std::string_view key, size_t i);
// The resolved contract of the evaluation, or nothing (simulated, no market data, the root).
std::optional<std::string> _contract(const Ev& ev);

class _Run {
 public:
  using Reason = std::pair<std::string, TextValues>;
  _Run(Ev& ev, const PNode& nd, const Inputs& ins, json& st, PaperView& pv, std::string key, json& book,
       std::string owner);

  void run(std::optional<bool> go, bool first);

  // Fields
  Ev& ev;
  const PNode& nd;
  const Inputs& ins;
  json& st;
  PaperView& pv;
  std::string key;
  json& book;
  std::string owner;
  int64_t now = 0;
  double tick = 0;
  int64_t dec = 2;
  std::string side;
  int d = 1;
  bool de = false;
  std::map<std::string, bool> flags;
  std::vector<std::pair<std::string, std::string>> texts;
  std::optional<double> price;
  bool closed_now = false, dropped = false, bars_used = false, seen = false, filled_now = false;
  std::optional<int64_t> hold_wm;
  std::optional<std::string> contract;
  const builder::BarsEntry* entry = nullptr;

  // The owner's position in the book, or null.
  json* pos();
  std::string pstate();

  // Helpers
  double pnum(std::string_view id, double def) const;
  bool pflag(std::string_view id, bool def) const;
  bool wired(std::string_view id) const;
  std::optional<double> num(std::string_view id) const;
  std::optional<bool> flag(std::string_view id) const;
  std::optional<double> px(std::optional<double> v) const;
  std::string fmt(std::optional<double> v) const;
  std::string word(std::string_view key, const TextValues& vals = {}) const;
  std::string why(std::string_view code, const TextValues& vals = {}) const;
  void event(std::string_view name, const std::string& text = "");
  void note(const std::string& text);
  double ticks(double a, double b) const;
  bool beyond(double price, double level, int dir) const;
  bool size_known();
  std::string qty(double q);
  int64_t open_others();
  bool session_closed() const;
  const builder::BarsEntry* bars_entry() const;
  std::optional<int64_t> closed_ets() const;
  std::optional<bool> half() const;
  std::optional<double> account() const;
  void mark(bool hard = true);
  int64_t bar_len() const;
  PathSrc path_src() const;

  // The working order and the entry
  void drop(const std::string& text);
  std::optional<std::string> cancel_reason();
  bool exit_now();
  void cancel(std::string_view code, const TextValues& vals = {});
  std::vector<Obs> pending(std::optional<bool> go, const std::vector<Obs>& obs);
  std::pair<bool, std::optional<double>> target(std::string_view id, double ref, std::optional<double> t1);
  void retrack();
  std::optional<size_t> walk_order(const std::vector<Obs>& obs);
  void enter(std::optional<bool> go);
  std::variant<Reason, json> plan_entry(const std::string& mode);
  std::optional<Reason> level_checks(double ref, double stop, std::optional<double> t1);
  void apply_size(json& rec, double ref, double stop, bool half, bool frozen);
  void fill(double price, int64_t t);

  // Position management
  void walk(const std::vector<Obs>& obs);
  void after_walk();
  void manage();
  std::optional<std::string> time_due(int64_t t);
  bool t2_ready();
  void hit_target(const std::string& which, int64_t t);
  bool tighten(std::optional<double> level);
  void part(double q, double price, const std::string& why);
  void close_all(std::optional<double> price, const std::string& code, int64_t t, const TextValues& vals = {});
  void finish(std::string_view reason, int64_t t, const std::string& text);
  bool trail_active(const std::string& from);

 private:
  json& positions();
  bool has_pos = false;
};

// ---------------------------------------------------------------------------
// The companion and the risk gate nodes

inline constexpr int64_t _BAR_ROWS_MAX = 600;

struct Coalesced {
  bool order = false, update = false, closed = false;
  std::string message;
};
// The book name of the plan's risk gate, empty without one.
std::string _gate_book(const Plan& plan);
// The message gap: what the run raised, gathered so that two messages are at least
// msgGapSec apart on both the data clock and the wall clock.
Coalesced coalesce(_Run& r, bool unknown);
OutPtr outputs(_Run& r, bool active);
OutPtr _n_papertrade(Ev& ev, const PNode& node, const Inputs& in);
OutPtr _n_riskgate(Ev& ev, const PNode& node, const Inputs& in);
void _check_papertrade(const json& node, const std::set<std::string>& wired, builder::ProblemSink& sink);
void _check_riskgate(const json& node, const std::set<std::string>& wired, builder::ProblemSink& sink);
json _bars_papertrade(const json& params, const std::string& tf);
void _needs_papertrade(const json& params, const std::string& tf, builder::Needs& needs);

}  // namespace qzv::builder_flow
