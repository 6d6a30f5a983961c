#pragma once
// The strategy graph engine: the node catalog with its vocabulary tables, the
// document normal form and its validation, node locks, the catalog answer, the
// graph identity and the example strategies. Pure code: no clock, no file, no I/O.
// The engine's tables are built once (engine()) and only read afterwards, from
// any number of threads.
//
// The builder's house, one folder per part, lowest first; a part includes its own
// files and those below it, never one above (scripts/check-layout holds it):
//   engine/    the strategy graph engine; this header is its contract
//   ports/     the heavy, pure computations the evaluator receives by key
//   families/  the node families (zigzag, order book, flow) the engine loads
//   service/   the builder service, its database, port table, AI runs and template library
//   creator/   the AI Creator, which uses the service's AI records (never the other way)
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "builder/engine/builder_node.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder {

inline constexpr int GRAPH_VERSION = 1;
inline constexpr int64_t XY_LIMIT = 20000;
inline constexpr int64_t NUM_LIMIT = 1000000000000;
inline constexpr int64_t MIN_AI_EVERY_DEFAULT = 5;
inline constexpr int64_t STAMP_MAX = 9007199254740992;  // 2 ** 53
inline constexpr const char* TITLE_PREFIX = "Builder: ";
inline constexpr const char* RESEARCH_RETIRED_TEXT =
    "AI research is retired (1.9.108): the AI Analytics day/scalp levels were removed \xE2\x80\x93 this node "
    "stays empty. Delete it; use Analytics level or Custom AI instead.";
inline constexpr const char* NEWS_OFF_TEXT =
    "Economic calendar is off - the news gates stay unknown and this strategy never trades";
inline constexpr const char* COMPLEX_PROMPT =
    "Compare the last price with the session VAH in the data. If price is within about 5 points of VAH, "
    "judge whether sellers reject it within 30 minutes: bias short and alert true only if sellers are "
    "clearly in control. Otherwise answer neutral with alert false.";

// Whole-text matchers (a trailing line break never matches).
bool SID_RE(std::string_view s);   // "s_" and 10 of 0-9 a-f
bool ID_RE(std::string_view s);    // 1..24 of A-Z a-z 0-9 _ -
bool TIME_RE(std::string_view s);  // HH:MM, 00-23, 00-59
bool SPAN_RE(std::string_view s);  // HH:MM-HH:MM

// One type's lookups into the catalog (pointers into Engine::catalog).
struct TypeIndex {
  const json* entry = nullptr;
  std::vector<std::pair<std::string, const json*>> inputs;
  std::vector<std::pair<std::string, const json*>> outputs;
  std::vector<std::pair<std::string, const json*>> params;
  const json* input(std::string_view id) const;
  const json* output(std::string_view id) const;
  const json* param(std::string_view id) const;
};

// One engine instance: the catalog and every vocabulary table, read-only once built.
struct Engine {
  json catalog = json::array();  // CatalogEntry records in library order
  std::unordered_map<std::string, TypeIndex> by_type;
  json categories, enums, voices, voice_ids, level_kind, placeholders, limits;
  json level_options, playbook_engines, day_keys, include_keys, stat_rows;
  json need_order, lock_reasons;
  json bar_types, event_types, port_of_type;
  json hash_exclude;  // type -> list of params left out of the graph hash
  json examples;      // key -> {id, name, desc, strategy}

  // Evaluation tables: built-in node functions and what the families add.
  std::unordered_map<std::string, NodeFn> node_fn;
  std::unordered_map<std::string, NeedsHook> needs_extra;
  std::unordered_map<std::string, BarsHook> bars_extra;
  std::unordered_map<std::string, ValidateHook> validate_extra;
  std::unordered_map<std::string, std::string> port_map;  // node type -> port key
  std::vector<std::pair<std::string, NeedsKey>> needs_keys;  // family needs keys, in order
  std::set<std::string, std::less<>> market_ctx_keys;
  std::set<std::string> bar_type_set, event_type_set;

  Engine() = default;
  Engine(const Engine&) = delete;  // the lookups point into catalog
  Engine& operator=(const Engine&) = delete;

  const TypeIndex* type(std::string_view t) const;
};

// Builds a fresh engine instance from the built-in tables and the families, merged
// in the given order. A family that fails its checks stops the build with
// FamilyError "builder family %s: %s"; nothing of any family is merged then.
struct FamilyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::unique_ptr<Engine> build_engine(const std::vector<Family>& families = {});
// The families compiled into production, in merge order (zigzag, order book, flow).
const std::vector<Family>& production_families();
void _merge_families(Engine& eng, const std::vector<Family>& families);
bool _family_port_type_ok(std::string_view type, const json& enums, bool is_input);
// The process-wide engine, built on first use.
const Engine& engine();

// A stable short name for the kind of a failure, shown in problem and note texts.
std::string failure_kind(const std::exception& e);
std::string failure_kind(std::exception_ptr e);

// ---------------------------------------------------------------------------
// Text cleaning and small readers

struct Cleaned {
  std::string text;
  bool cut = false;
};
Cleaned _clean_text(const json& value, size_t cap, bool multiline);
int64_t _min_every(const json& value);
std::string prefixed_title(const json& title);

// ---------------------------------------------------------------------------
// Validation

using TimeframeReader = std::function<std::string(std::string_view)>;  // throws when refused

struct ValidateOptions {
  json min_ai_every_min = MIN_AI_EVERY_DEFAULT;
  std::optional<std::vector<std::string>> known_roots;  // default: the instrument table
  TimeframeReader canonical_tf;                         // default: config::canonical_timeframe
  json consent = nullptr;                               // {schedule: bool}, a bool, or nothing
  const Engine* eng = nullptr;                          // default: engine()
  bool family_checks = true;                            // the families' VALIDATE_EXTRA hooks
};

struct Validated {
  json strategy;  // the normal form
  json problems;  // list of {level, code, message, node, link}
};

struct Analysis {
  json strategy;
  json problems = json::array();
  std::unordered_map<std::string, bool> good;  // link id -> usable
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> by_input;  // (node, input) -> link
  std::unordered_map<std::string, std::string> input_index;  // node + "\x1f" + input -> link
  const std::string* link_into(std::string_view node, std::string_view input) const;
  void set_link_into(const std::string& node, const std::string& input, const std::string& link);
};

// Never throws, never fails: any JSON value gives a document in normal form.
Validated validate_strategy(const json& body, const json& rights = nullptr, const ValidateOptions& opts = {});
Analysis _analyze(const json& body, const ValidateOptions& opts = {});
json _problem(std::string_view level, std::string_view code, std::string message, const json& node = nullptr,
              const json& link = nullptr);
std::string _node_label(const json& node, const Engine& eng);
// true, false or nothing.
std::optional<bool> _consent_granted(const json& consent, const json& rights);

// ---------------------------------------------------------------------------
// Node locks and the catalog answer

struct Lock {
  bool locked = false;
  std::string need;
  std::string reason;
};
Lock node_lock(std::string_view type, const json& params, const json* rights, const json& market = nullptr,
               const Engine* eng = nullptr);
json node_locks(const json& strategy, const json& rights, const Engine* eng = nullptr);
json catalog_payload(const json& rights, const json& timeframes, const json& roots, const json& consent,
                     const json& providers, const json& min_ai_every_min, const Engine* eng = nullptr);

// ---------------------------------------------------------------------------
// Evaluation order and blocked alerts

// target node -> [(input id, (source node, output id))], in the order of the usable links.
using InputsMap = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::pair<std::string, std::string>>>>>;
InputsMap inputs_map(const Analysis& an);
std::vector<std::string> _topo_order(const std::vector<std::string>& node_ids, const InputsMap& inputs);
void _blocked_alerts(Analysis& an, const std::vector<std::pair<std::string, std::string>>& locked,
                     const Engine& eng);

// ---------------------------------------------------------------------------
// Graph identity

std::string graph_payload_text(const json& strategy, const Engine* eng = nullptr);
std::string graph_hash(const json& strategy, const Engine* eng = nullptr);
std::string alert_sig_text(const json& alert_node, const json& good_links);
std::string _alert_sig(const json& alert_node, const json& good_links);
// The usable links of an analysed strategy, in document order.
json good_links(const Analysis& an);

// ---------------------------------------------------------------------------
// Examples

// A fresh copy of an example ("simple", "ex-simple", ...), or null.
json example_strategy(std::string_view id, const json& provider = nullptr, const Engine* eng = nullptr);

// ---------------------------------------------------------------------------
// Context needs

Needs _needs_template(const std::string& root, const Engine* eng = nullptr);
Needs needs_of(const json& strategy, const Engine* eng = nullptr);
// Throws std::invalid_argument "merge_needs: mixed roots %s and %s".
Needs merge_needs(const std::vector<Needs>& list, const Engine* eng = nullptr);
int64_t _bars_needed(std::string_view type, const json& params, const std::string& tf, const Engine* eng = nullptr);
int64_t _macd_warm_up(const json& params);
int64_t _tf_seconds(std::string_view tf);
json _merge_need(const NeedsKey& key, const json& current, const json& value);

// ---------------------------------------------------------------------------
// Evaluation

inline constexpr int64_t CONTRACT_NOTE_MS = 60000;
inline constexpr size_t MAX_NOTES = 60;

struct FiredAlert {
  std::string nodeId, title, message, level, kind, voice;
  bool sound = true, phone = false;
  std::optional<double> price;
  std::string side;
  std::optional<int64_t> barTs;
  json to_json() const;
};

struct AlertRecord {
  std::optional<bool> when;
  std::optional<int64_t> lastFired;
  bool spent = false;
  std::optional<int64_t> cooldownUntil;
  int64_t swallowed = 0;
  json to_json() const;
};

struct NodeResult {
  OutPtr out;                        // ordinary nodes
  std::optional<AlertRecord> alert;  // alert nodes
};

struct EvalResult {
  PlanPtr plan;  // keeps the output ids of values alive
  std::vector<std::pair<std::string, NodeResult>> values;  // evaluation order
  std::unordered_map<std::string, size_t> at;               // node id -> index in values
  std::vector<FiredAlert> fired;
  std::vector<std::string> notes;
  std::vector<std::string> triggers;
  std::vector<std::pair<std::string, int64_t>> suppressed;
  std::vector<std::string> conditionTrue;
  std::string hash;

  // The value of one output, unknown when the node or output is not there.
  Value value(std::string_view node, std::string_view output) const;
  const AlertRecord* alert(std::string_view node) const;
  json to_json() const;
};

PlanPtr _compile(const json& strategy, const std::string& hash, const Engine* eng = nullptr);
PlanPtr _plan_for(Runtime& rt, const json& strategy, const Engine* eng = nullptr);
void _adopt(Runtime& rt, PlanPtr plan);
AlertMem _new_alert_mem(const std::string& sig);
std::string _out_fmt(const PNode& node, std::string_view output);
Value _typed(const OutSlot& spec, const Value& v);

using ResultPtr = std::shared_ptr<const EvalResult>;
ResultPtr evaluate(const json& strategy, const CtxView& ctx, Runtime& rt, int64_t now, const Ports* ports = nullptr,
                    const Engine* eng = nullptr);
std::string render_message(const json& tmpl, const std::map<std::string, std::optional<std::string>>& fields);
std::string simulated_note(std::string_view root);
json _alert_view(const json* node);

// ---------------------------------------------------------------------------
// Logic nodes

double _round_step(std::string_view op, double a, double step);
// Test switch: the timewin Berlin clock uses the EU rule instead of the database.
void force_berlin_rule(bool on);

// ---------------------------------------------------------------------------
// Chart levels

struct ChartLine {
  std::string nodeId;
  double price = 0;
  std::string label, style, colour;
  json to_json() const;
};
// How a chart-level node draws its line: the label cleaned to 24 characters, the
// style and colour from the engine's lists (defaults dashed and neutral).
struct ChartView {
  std::string label, style, colour;
};
ChartView chart_view_of(const json* node);
// The same as {label, style, colour}.
json chart_view(const json* node);
std::vector<ChartLine> chart_levels(const json& strategy, const EvalResult& values, const json& decimals = nullptr,
                                    std::map<std::string, std::string>* missing = nullptr,
                                    const Engine* eng = nullptr);

}  // namespace qzv::builder
