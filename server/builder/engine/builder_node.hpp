#pragma once
// What a node function sees of an evaluation: node values, the frozen market context
// and its per-strategy view, the compiled node, the evaluation frame, and the helpers
// for bar entries, the bar memo and port calls. Node families include this header
// (and builder_spec.hpp) only, never the engine's own header: the engine loads the
// families while it is still being built.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "builder/engine/builder_portarg.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::series {
struct Bar;
}

namespace qzv::builder {



// ---------------------------------------------------------------------------
// Node values: unknown, a flag, a finite number or a text (enum values are texts).

using Value = std::variant<std::monostate, bool, double, std::string>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }
// A finite number (flags are never numbers; text that reads as a number counts).
std::optional<double> num_of(const Value& v);
// A real true or false.
std::optional<bool> bool_of(const Value& v);
const std::string* value_text(const Value& v);
json value_json(const Value& v);
Value value_of(const json& v);  // JSON scalar -> value; records and lists are unknown

// ---------------------------------------------------------------------------
// Bars of the context

// One closed bar as the chart's bar columns; the ten order-flow keys are null on a
// bar seeded from history without aggressor sides.
struct BarRow {
  int64_t ts = 0;
  int64_t ets = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  std::optional<double> bv, sv, d, cd, maxd, mind;
  double nt = 0;
  std::optional<double> bnt, snt;
  int ntk = 1;
  std::optional<double> dh, dl;
  std::optional<double> vwap, vwsd, vwap2, vwsd2;
  int flow = 1;
  int64_t ss = 0;

  json to_json() const;  // the 25 keys in ROW_KEYS order
};
extern const char* const ROW_KEYS[25];
extern const char* const FLOW_ONLY_KEYS[10];

using RowPtr = std::shared_ptr<const BarRow>;

// One timeframe of a context. Rows of bars that no longer change are shared between
// the contexts of successive ticks.
struct BarsEntry {
  std::shared_ptr<const std::vector<series::Bar>> bars;  // closed bars, oldest first
  std::vector<RowPtr> rows;                              // the same bars as rows
  RowPtr liveBar;                                        // the forming bar, or none
  std::string tf;
  std::string kind = "time";  // time, range, volume
  double tick = 0;
  std::optional<int64_t> lastClosedTs;
};
using BarsPtr = std::shared_ptr<const BarsEntry>;
using BarsMap = std::map<std::string, BarsPtr>;

using JsonPtr = std::shared_ptr<const json>;

// The frozen market context of one root and tick, shared by every armed strategy of
// that root. Nothing in it changes once built; a missing part is a null pointer and
// the reason is in notes.
struct EvalContext {
  std::string root;
  std::string symbol;
  std::optional<double> tick;
  std::optional<double> decimals;
  std::optional<double> pointValue;
  std::optional<double> dataNow;
  bool simulated = false;
  std::vector<std::string> notes;

  std::shared_ptr<const BarsMap> bars;
  JsonPtr live, profile, levels, big, bigThreshold, bigMax, speed, forecast, book, dom, tape, aiPacket;
  JsonPtr meta, analytics, gex, news, tz, rights;
  std::map<std::string, JsonPtr> extra;  // keys the families register
  // Typed payloads the ports read by shared reference (the tape as a TapeSlice, ...),
  // under the same keys as their JSON parts; a simulated view hides them alike.
  std::map<std::string, PayloadPtr, std::less<>> payloads;
};
using ContextPtr = std::shared_ptr<const EvalContext>;

// The flow family's paper objects (its books and views) as the engine carries them,
// without the engine knowing their type.
struct PaperSlot {
  virtual ~PaperSlot() = default;
};

// What one strategy sees of a shared context: its own AI runs, paper view and notes.
// A simulated market hides every market part (the view of a simulated context).
struct CtxView {
  ContextPtr base;
  JsonPtr ai;
  std::shared_ptr<PaperSlot> paper;  // the strategy's paper view (flow family)
  std::vector<std::string> notes;
  bool market_hidden = false;

  // A context part by its key ("live", "profile", "tape", a family key, ...): null
  // when missing or hidden. bars() likewise.
  const json* part(std::string_view key) const;
  const BarsMap* bars() const;
  const Payload* payload(std::string_view key) const;
  bool hidden(std::string_view key) const;
  const std::set<std::string, std::less<>>* market_keys = nullptr;  // set by the frame from the engine
};
// Whether the view carries market data of its contract (a live price, bars, a book,
// a ladder or levels): the engine's contract gate and the paper companion share it.
bool _ctx_carries_market(const CtxView& v);

// ---------------------------------------------------------------------------
// Compiled nodes and the frame

struct PNode;
struct Inputs;
struct OutRecord;
struct Ev;
using OutPtr = std::shared_ptr<const OutRecord>;
using NodeFn = std::function<OutPtr(Ev&, const PNode&, const Inputs&)>;

enum class OutKind { num, boolean, text, enumv, other };

struct InSlot {
  std::string id;
  std::string label;
  int src = -1;       // index of the source node in the plan, -1 when none
  int src_out = -1;   // index of the source output
  bool wired = false;
  bool broken = false;
  std::optional<double> param;  // an unwired input that names a param reads it
  bool names_param = false;
};

struct OutSlot {
  std::string id;
  OutKind kind = OutKind::other;
  const json* members = nullptr;  // an enum output's set
  std::string fmt;
};

struct PNode {
  int index = 0;
  std::string id;
  std::string type;
  const json* spec = nullptr;  // the catalog entry
  json params;
  std::string tf;
  std::string label;
  std::string category;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> inputs;  // input -> (node, output)
  std::set<std::string> wired;
  std::set<std::string> broken;
  std::vector<std::string> outs;
  std::map<std::string, std::string> fmt_in;
  std::string pkey;
  std::vector<InSlot> in;
  std::vector<OutSlot> out;
  std::vector<std::string> needs;  // in lock order
  const NodeFn* fn = nullptr;      // null: the type has no node function (yet)

  int out_index(std::string_view id) const;
  int in_index(std::string_view id) const;
  const json& param(std::string_view id) const;  // null when absent
  std::string param_text(std::string_view id) const;            // empty when not text
  int64_t param_int(std::string_view id, int64_t def) const;   // a number cut to a whole one, else def
};

// A node's output record, aligned with its compiled outputs. Shared and never
// changed once made; a memo hit hands back the very same record.
struct OutRecord {
  std::vector<Value> vals;
};

// Builds an output record for one node.
class Outs {
 public:
  explicit Outs(const PNode& node) : node_(&node), rec_(std::make_shared<OutRecord>()) {
    rec_->vals.resize(node.out.size());
  }
  Outs& set(std::string_view id, Value v);
  OutPtr done() { return std::move(rec_); }

 private:
  const PNode* node_;
  std::shared_ptr<OutRecord> rec_;
};

// The values of a node's inputs, in catalog order.
struct Inputs {
  const PNode* node = nullptr;
  std::vector<Value> vals;
  const Value& operator[](std::string_view id) const;  // unknown for an id that is not an input
};

struct Plan;
struct Runtime;

// A port: a pure function of its call (builder_portarg.hpp); it may throw.
using PortFn = std::function<PortArg(const PortCall& call)>;
using Ports = std::unordered_map<std::string, PortFn>;

struct Ev {
  const Plan* plan = nullptr;
  Runtime* rt = nullptr;
  const CtxView* ctx = nullptr;
  bool simulated = false;
  int64_t now = 0;
  int64_t data_now = 0;
  std::string root;
  std::optional<double> tick;
  int64_t decimals = 2;
  const json* live = nullptr;
  std::optional<double> last;
  const json* rights = nullptr;  // always a record
  const Ports* ports = nullptr;
  const std::unordered_map<std::string, std::string>* port_of_type = nullptr;
  std::vector<std::string> notes;

  void note(const PNode& node, std::string_view text);
  // The node's own state record, created on first use.
  json& state(const PNode& node);
};

struct Plan {
  std::string hash;
  std::string root, tf;
  std::vector<PNode> nodes;  // normalised node order
  std::unordered_map<std::string, int> index;  // node id -> position in nodes
  std::vector<int> order;    // evaluation order
  std::vector<std::string> alert_ids;
  std::map<std::string, std::string> alert_sig;
  const PNode* node(std::string_view id) const;
};
using PlanPtr = std::shared_ptr<const Plan>;

// Memory of one alert node.
struct AlertMem {
  std::optional<bool> lastKnown;
  bool firedOnce = false;
  int64_t cooldownUntil = 0;
  int64_t lastFired = 0;
  std::string sig;
  int64_t swallowed = 0;
};

struct MemoKey {
  const std::string* pkey = nullptr;
  std::string pkey_text;
  int64_t last_closed = 0;
  size_t nrows = 0;
  int64_t oldest = 0;
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  std::optional<double> tick;
  std::string root;
  std::vector<Value> extra;
  bool operator==(const MemoKey& k) const;
};

struct MemoEntry {
  MemoKey key;
  OutPtr out;
  std::vector<std::string> notes;
};

struct EvalResult;

// Everything that survives from one evaluation of a strategy to the next. Evaluated
// by one thread at a time; needs no lock.
struct Runtime {
  std::string hash;
  PlanPtr plan;
  std::unordered_map<std::string, json> state;
  std::unordered_map<std::string, MemoEntry> memo;
  std::map<std::string, AlertMem> alerts;
  int64_t evals = 0;
  int64_t last_eval = 0;
  std::shared_ptr<const EvalResult> last;
  std::optional<std::string> symbol;
  std::optional<std::pair<std::string, int64_t>> contract_note;
  std::shared_ptr<PaperSlot> paper;  // the runtime's own scratch books (flow family)
  std::map<std::string, AlertMem> pending;
  json hashed_doc;  // the document the current hash was taken of

  Runtime() = default;
  explicit Runtime(const json& stored);
  static Runtime from_meta(const json& stored) { return Runtime(stored); }
  json to_meta() const;
};

// The bars entry of the node's timeframe, or null with the note "no %s bars yet".
const BarsEntry* _entry(Ev& ev, const PNode& node);
// The entry's rows, or null with "not enough closed bars (%d of %d)".
const std::vector<RowPtr>* _rows(Ev& ev, const PNode& node, const BarsEntry& entry, size_t needed);
// The node's output record for the current bar: computed once per memo key, then the
// stored record itself with its notes replayed.
OutPtr _memo(Ev& ev, const PNode& node, const BarsEntry& entry, const std::function<OutPtr()>& compute,
             const std::vector<Value>& extra = {});
// One value per row of a source series ("open", "high", "low", "hl2", "hlc3", else close).
std::vector<std::optional<double>> _src_series(const std::vector<RowPtr>& rows, std::string_view source);
// The playbook environment of a node: profile (session ticks), tick, sessionStart,
// rth, group, exchange, root, now, tf and tfMs.
json _env(const Ev& ev, const PNode& node);
// The node type's port function, or null with the note port_missing.
const PortFn* _port(Ev& ev, const PNode& node);
// The port's answer, or nothing with the note "port_error %s".
std::optional<PortArg> _call_port(Ev& ev, const PNode& node, const PortFn& fn, const PortCall& call);

// ---------------------------------------------------------------------------
// Context needs (the record a strategy states and the builder service merges)

using MergeFn = std::function<json(const json& current, const json& value)>;
struct NeedsKey {
  json def;
  std::string rule;  // "or", "max", "union"; empty: fn
  MergeFn fn;
};

struct Needs {
  std::string root;
  std::vector<std::pair<std::string, int64_t>> tfs;  // in first-asked order
  std::set<std::string> liveBar;
  bool price = false, profile = false, prevProfile = false, levels = false, big = false, speed = false;
  std::set<std::string> meffort;
  bool forecast = false, book = false;
  int64_t dom = 0;
  std::set<std::string> stats;
  bool analytics = false, gex = false, news = false;
  std::vector<std::string> aiNodes;
  json extra = json::object();  // family keys, in registration order

  int64_t tf_count(std::string_view tf) const;  // 0 when not asked
  void ask_tf(const std::string& tf, int64_t count);
  json to_json() const;
};

// ---------------------------------------------------------------------------
// A node family's export tables (a missing table is empty)

using NeedsHook = std::function<void(const json& params, const std::string& tf, Needs& needs)>;
using BarsHook = std::function<json(const json& params, const std::string& tf)>;

// Files a problem on the node under check (or on the strategy): level "error" or
// "warn", an existing problem code.
struct ProblemSink {
  std::function<void(std::string_view level, std::string_view code, std::string message, bool on_node)> add;
  std::map<std::string, int64_t> counts;  // node type -> nodes of that type
  std::map<std::string, std::string> first;  // node type -> id of the first such node
  std::string label;
  void operator()(std::string_view level, std::string_view code, std::string message, bool on_node = true) const {
    add(level, code, std::move(message), on_node);
  }
};
using ValidateHook = std::function<void(const json& node, const std::set<std::string>& wired, ProblemSink& sink)>;

struct Family {
  std::string name;  // module name, for the start-up failure text
  json CATALOG_EXTRA = json::array();
  std::vector<std::pair<std::string, NodeFn>> NODE_FN_EXTRA;
  std::vector<std::pair<std::string, NeedsHook>> NEEDS_EXTRA;
  std::vector<std::pair<std::string, BarsHook>> BARS_EXTRA;
  std::vector<std::pair<std::string, json>> PORT_OF_TYPE_EXTRA;  // type -> port key
  std::vector<std::pair<std::string, ValidateHook>> VALIDATE_EXTRA;
  std::vector<std::pair<std::string, std::vector<std::string>>> HASH_EXCLUDE_EXTRA;
  std::vector<std::string> EVENT_TYPES_EXTRA;
  std::vector<std::string> MARKET_CTX_KEYS_EXTRA;
  std::vector<std::pair<std::string, json>> ENUMS_EXTRA;   // set -> values
  std::vector<std::pair<std::string, json>> LIMITS_EXTRA;  // name -> whole number
  std::vector<std::pair<std::string, NeedsKey>> NEEDS_KEYS_EXTRA;
};

// ---------------------------------------------------------------------------
// Helpers the families share

// The crossing detector: state is the caller's record (d, level, block).
std::pair<Value, Value> cross_step(json& state, std::optional<double> a, std::optional<double> b, double hyst,
                                   std::string_view dir = "any");

}  // namespace qzv::builder
