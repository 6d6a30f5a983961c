#pragma once
// The builder's core: BuilderService keeps each account's strategies armed in
// memory, saves them with an optimistic lock (a stale window gets a conflict, never
// a silent overwrite), arms them within the arm caps, deletes them with their runs,
// alert memory and backups, and delivers every alert and system note into the
// account's ring of 300 with sequence numbers, a minute cap and the phone gap.
// It raises alerts only: no path of it leads to an order.
//
// Locks: ONE re-entrant service lock guards the users map, every account state,
// the feed map, the signal index, the event counter and the preview runtimes. Lock
// order: the service lock, then the store's lock or the account's PaperBooks lock
// (a leaf). Save, arm, delete and the first load of an account reach the database
// synchronously: callers run them on a worker, never on the event loop.
//
// Every public operation takes the account name and keys it with user_key first;
// no operation reads another account's state.
//
// House: builder/service/, the builder service; it includes every part but the creator.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service_ports.hpp"
#include "builder/service/builder_store.hpp"
#include "core/config.hpp"
#include "platform/json_out.hpp"
#include "platform/process.hpp"
#include "platform/tasks.hpp"

namespace qzv::builder_service {

inline constexpr const char* CONFLICT_TEXT = "This strategy was changed in another window - reload it before saving.";
inline constexpr const char* NEWER_SAVE_TEXT =
    "This strategy was saved with a newer QZV on another PC - update QZV to change it.";
inline constexpr const char* NEWER_ARM_TEXT =
    "This strategy was saved with a newer QZV on another PC - update QZV to switch its alerts on.";
inline constexpr const char* SEAT_TEXT =
    "AI runs belong to the account signed in at the station - sign in there to run this.";
inline constexpr const char* NOT_FOUND_TEXT = "Unknown strategy.";

inline constexpr size_t RING_PER_USER = 300;
inline constexpr int64_t RATE_WINDOW_MS = 60000;
inline constexpr int64_t POLL_LIMIT_DEFAULT = 50;
inline constexpr int64_t POLL_LIMIT_MAX = 100;
inline constexpr int64_t PHONE_LIMIT_MAX = 50;
inline constexpr size_t SALT_BYTES = 16;
inline constexpr size_t SID_BYTES = 5;
inline constexpr size_t ACCT_CHARS = 16;

// ---- The tick
inline constexpr double BUDGET_MS = 300.0;            // a tick longer than this is slow
inline constexpr int64_t OVERLAP_LIMIT = 3;           // refused overlapping calls that switch to slow mode
inline constexpr int64_t SLOW_CADENCE_MS = 5000;      // cadence in slow mode
inline constexpr int64_t CADENCE_SLACK_MS = 250;      // slack on that cadence
inline constexpr int64_t RECOVER_TICKS = 12;          // fast ticks in a row that end slow mode
inline constexpr double CTX_TIMEOUT_S = 20.0;         // one context build at most
inline constexpr double STOP_WAIT_S = 5.0;            // shutdown waits this long for the running tick
inline constexpr int64_t HEALTH_MS = 120000;          // blind in session this long: the data watch reports
inline constexpr size_t NOTE_MAX = 160;               // note texts in feed texts and data-watch events
inline constexpr int64_t FEED_STATE_MS = 15000;       // a market verdict older than this is not shown
inline constexpr const char* SIM_TEXT =
    "no live %s data: the station's %s feed is simulated - the builder does not evaluate simulated data";
inline constexpr const char* NO_LIVE_TEXT = "no live market data for %s: %s";

// ---- Build records and wishes of the AI Creator
inline constexpr int64_t BUILD_RUNS_KEPT = 20;  // build records kept per account
inline const std::vector<std::string> BUILD_STATUSES = {"plan", "strategy", "gap", "refused"};
inline constexpr size_t WISH_TEXT_MAX = 500;
inline constexpr size_t WISH_PROMPT_MAX = 300;
inline constexpr size_t WISH_MISSING_MAX = 12;
inline constexpr size_t WISH_WHAT_MAX = 80;
inline constexpr size_t WISH_WHY_MAX = 300;
inline constexpr size_t WISH_NEAREST_MAX = 6;
inline constexpr int64_t WISHES_MAX = 100;
inline constexpr const char* WISH_EMPTY_TEXT = "the wish has no text left after cleaning";
inline constexpr const char* WISH_UNKNOWN_TEXT = "Unknown wish.";
// A block type name: a lower-case letter, then up to 23 lower-case letters or digits.
bool WISH_TYPE_RE(std::string_view s);
// The text with picture data removed: every data URL "data:<type>/<subtype>;base64,..."
// becomes "[image]", then every run of 400 or more Base64 characters (with up to
// two "=" after it) "[image data removed]".
std::string _no_image_bytes(std::string_view text);
// The first refusal of a wish body {text, missing, prompt} (its fields already
// checked), or "" when it passes.
std::string check_wish(const json& body);

// ---- Shared signals and chart levels
inline constexpr int64_t SIGNAL_WINDOW_MS = 172800000;  // 48 h: how far back signals are kept and answered
inline constexpr int64_t SIGNAL_LIMIT = 500;            // most signals in one answer
inline constexpr size_t SIGNAL_KEEP = 2000;             // most signals kept per account and market
inline constexpr size_t LEVELS_LIMIT = 60;              // most entries in each list of the levels answer
inline constexpr int64_t CHART_FRESH_MS = 15000;        // age limit of a chart level and of the last live tick
inline constexpr size_t PREVIEW_LRU = 10;               // preview runtimes kept across accounts
inline constexpr const char* PREVIEW_DATA_TEXT = "The market data could not be read - try again.";

// The signal id of an event: its epoch and seq joined by a hyphen ("0" for what is
// unreadable); the same for the event in memory and in the file.
std::string signal_id(const json& event);
// The shared signal of an event: {id, ts, barTs, price, side, title, message,
// strategyId, strategyName, tf}. `price` only when the event's price is a finite
// number (else null), so one bad stored row cannot break an answer.
json _signal_of(const json& event);
// Whether the event is a shared signal: `share` exactly true and no system event.
bool _is_signal(const json& event);

// ---- Consent to automatic AI runs and the sync notice. The texts are frozen
// (builder_service_consent.cpp); their checksums void every stored consent or
// notice when any of them changes.
inline constexpr const char* CONSENT_VERSION = "2";
inline constexpr const char* CONSENT_TITLE =
    "Einwilligung: automatische KI-Läufe im Strategie Builder / Consent: automatic AI runs in the Strategie Builder";
inline constexpr const char* CONSENT_STATEMENT =
    "Ich willige ein, dass die Station die ausgewählten Daten automatisch an den gewählten KI-Anbieter übermittelt, "
    "auch in die USA. / I agree that the station sends the selected data to the chosen AI provider automatically, "
    "including to the USA.";
inline constexpr size_t CONSENT_HISTORY = 20;  // earlier records kept in a consent record
inline constexpr const char* SYNC_NOTICE_VERSION = "1";
// Four paragraphs in German, then the same four in English.
extern const std::vector<std::string> CONSENT_TEXT;
// Three paragraphs in German, then the same three in English.
extern const std::vector<std::string> SYNC_NOTICE_TEXT;
// The first 16 lower-case hex digits of SHA-256 over version, title, paragraphs
// and statement joined by single line feeds; without arguments, of the shipped text.
std::string consent_text_sha(std::string_view version, std::string_view title,
                             const std::vector<std::string>& paragraphs, std::string_view statement);
const std::string& consent_text_sha();
// The same over the version and the paragraphs of the sync notice.
std::string sync_notice_sha(std::string_view version, const std::vector<std::string>& paragraphs);
const std::string& sync_notice_sha();

// ---- The AI run lifecycle
inline constexpr int64_t TRIGGER_PENDING_MS = 300000;  // a pending trigger expires after this
inline constexpr int64_t AI_RUNS_KEPT_PER_NODE = 10;
inline constexpr int64_t AI_HISTORY_DEFAULT = 20;
inline constexpr int64_t AI_HISTORY_MAX = 100;
inline constexpr size_t RESULT_TEXT_MAX = 4000;        // `text` of a run result
inline constexpr const char* NO_CONTEXT_TEXT = "The market data for this run could not be read.";

// ---- The module's small shared functions

// A record's field (a shared null when it is absent or the value is no record) and
// its text ("" when it is not text).
const json& _field(const json& obj, const char* key);
std::string _text_field(const json& obj, const char* key);

// A whole number: an integer as it is, a finite float cut toward zero, a text of a
// whole decimal number (blanks around allowed); anything else gives the default.
int64_t _int(const json& value, int64_t fallback = 0);
// The text of a value (null, zero, false and empty values give ""), white space
// runs made one blank, trimmed, at most `limit` code points.
std::string _clean(const json& value, size_t limit);
// A problem record {level, code, message, node: null, link: null, extra keys...}.
json _problem(std::string_view level, std::string_view code, const std::string& message,
              const json& extra = json::object());
// The aicustom nodes, in document order.
std::vector<json> _ai_nodes(const json& strategy);
// Whether some link ends at the node's input `trigger`.
bool _trigger_wired(const json& strategy, std::string_view node_id);
// AI nodes that run without a click: `every` a whole number above 0, or a wired trigger.
int64_t _auto_nodes(const json& strategy);
// The data sections an AI node asks for, in the engine's key order.
std::vector<std::string> _include_of(const json& params);
// "" when the node's sections may be sent, else the engine's lock sentence.
std::string include_block(const json& params, const json& rights, std::string_view root);
// The exchange-time date "YYYY-MM-DD" and "HH:MM CT" ("?" when it cannot be placed).
std::string _ct_day(int64_t ms);
std::string _ct_hhmm(int64_t ms);
// A stored AI run in the form the AI node reads, or null when it is no record.
json _run_view(const json& run);
// How a route classifies refused save or arm problems: "not_found", "newer",
// "conflict", "limit", "invalid", or "".
std::string refusal_code(const json& problems);

// ---- Blind alerts for the data watch: which alerts cannot ring because their
// data is missing, and the branch that lacks it.

// An output value of the last evaluation (unknown when the node or port is not there).
using ValueLookup = std::function<builder::Value(std::string_view node, std::string_view port)>;
// target node -> input port -> (source node, source port); a later link into the
// same input replaces an earlier one.
using InputsOf = std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>>;
InputsOf _inputs_of(const json& strategy);
// The value at a node's input: the value of the output wired into it, or unknown.
builder::Value _value_of(const ValueLookup& values, const InputsOf& inputs, const std::string& node,
                         const std::string& port);
// Whether the catalog marks an output of a node type as an event output.
bool _event_port(std::string_view type, std::string_view port);
// An AND that is false only through event outputs while an input has no data.
bool _blind_and(const std::string& node_id, const std::map<std::string, std::string>& types,
                const InputsOf& inputs, const ValueLookup& values);
// The start nodes of the blind branches, or none as soon as one alert shows data.
std::optional<std::vector<std::string>> _blind_alerts(const json& strategy, const ValueLookup& values,
                                                      const std::vector<std::string>& alert_ids);
// The nodes the start nodes depend on (themselves included); without start nodes,
// from the sources of every link into a `when` port.
std::set<std::string> _upstream_of_alerts(const json& strategy, const std::vector<std::string>& start);

// ---- Per-account state

struct RateWindow {
  int64_t start = 0;       // first capped delivery of the window; 0: none open
  int64_t count = 0;       // ordinary alerts delivered in it
  int64_t suppressed = 0;  // alerts held back (ordinary and companion)
  int64_t phone = 0;       // phone pushes in it
  int64_t phone_held = 0;  // alerts that lost `phone` to the account's phone cap
};

using RuntimePtr = std::shared_ptr<builder::Runtime>;
using NodeKey = std::pair<std::string, std::string>;  // (strategy id, node id)

struct _UserState {
  std::string user;
  std::map<std::string, json> armed;            // the truth the tick evaluates
  std::map<std::string, RuntimePtr> runtimes;
  std::map<std::string, int64_t> last_runs;     // "sid:nodeId" -> ms, mirror of meta lastRun
  json day = json{{"day", ""}, {"count", 0}};   // mirror of meta aiDay
  json consent = nullptr;                       // the stored consent record
  // The last RING_PER_USER delivered events, oldest first; each is immutable once
  // delivered, so a poll copies pointers under the lock and nothing more.
  std::deque<std::shared_ptr<const json>> ring;
  int64_t newest_seq = 0;
  RateWindow rate;
  std::map<std::string, int64_t> rate_own;      // companion alerts per strategy in the window
  std::map<std::string, int64_t> last_phone;    // strategy id -> ms of its last phone alert
  std::map<std::string, json> health;           // data-watch state
  std::map<NodeKey, int64_t> pending;           // waiting triggers
  std::map<NodeKey, std::string> sched;         // status word of the last scheduling pass
  std::map<std::string, json> ai;               // cached latest AI runs per strategy
  int64_t ai_gen = 0;
  int64_t last_eval = 0;
  bool preview_busy = false;
  json preview_last = nullptr;
  std::map<std::string, std::string> data_notes;
  std::shared_ptr<builder_flow::PaperBooks> paper = std::make_shared<builder_flow::PaperBooks>();
  // Chart-level memory: strategy id -> {root, lines: node id -> {price, since, seen}}.
  std::map<std::string, json> chart;
  std::map<std::string, std::pair<int64_t, std::string>> served;
};

// A signal of the index with its sort time and its finished JSON text (the charts
// ask every few seconds for hundreds: the answer joins texts instead of encoding).
struct IndexedSignal {
  int64_t ts = 0;
  json signal;
  std::string text;
};

// One market's signal index of one account: whether the file was merged in, and the
// signals by id.
struct SignalEntry {
  bool loaded = false;
  std::map<std::string, IndexedSignal> items;
};

// What a preview evaluation gives: the engine's result, and the summaries of the
// live books the strategy names (null when it names none).
struct PreviewEval {
  builder::ResultPtr result;
  json paper = nullptr;
};

// What the caller gives of the validation context; the service fills the rest.
struct VCtx {
  std::optional<json> min_ai_every_min{};
  std::optional<std::vector<std::string>> known_roots{};
  builder::TimeframeReader canonical_tf{};
  std::optional<json> consent{};
};

// Builds the frozen context of one market for an account key and the merged needs.
using CtxFactory =
    std::function<tasks::Task<builder::ContextPtr>(const std::string& user_key, const builder::Needs& needs)>;

// One strategy of an evaluated market group: the runtime that was evaluated and its
// result (null when the evaluation failed).
struct GroupResult {
  std::string sid;
  json strategy;
  RuntimePtr runtime;
  builder::ResultPtr result;
};

using EvaluateFn = std::function<builder::ResultPtr(const json& strategy, const builder::CtxView& ctx,
                                                    builder::Runtime& rt, int64_t now, const builder::Ports* ports)>;

// Whether a failure is a cancellation (an aborted operation, also when a race of
// the context build against its time-out reports both aborted branches together),
// and a failure's text for a log line.
bool is_cancel(std::exception_ptr e);
std::string what_of(std::exception_ptr e);

}  // namespace qzv::builder_service

namespace qzv::builder_ai {
class BuilderAiJobs;
}

namespace qzv::builder_service {

struct ServiceOptions {
  EvaluateFn evaluate{};                     // empty: the engine's evaluate
  std::optional<builder::Ports> ports{};     // empty: default_ports()
  std::function<int64_t()> clock_ms{};       // empty: the wall clock
  std::function<bool(const std::string& user_key)> may_start{};  // empty: always yes
  std::optional<std::string> salt{};         // tests: the account token's salt (32 hex)
  std::shared_ptr<builder_ai::BuilderAiJobs> jobs{};  // the Custom AI runs; empty: none run
  // Where the tick's heavy steps run (evaluation, database writes); null: inline.
  boost::asio::thread_pool* pool = nullptr;
  std::function<double()> mono_ms{};        // the tick's duration counter; empty: steady clock
  double ctx_timeout_s = CTX_TIMEOUT_S;      // tests shorten the wait for a context
  double stop_wait_s = STOP_WAIT_S;          // how long shutdown waits for the running tick
  // Whether the market of a root is open at a moment (the data watch); empty: the
  // builder's market hours.
  std::function<bool(const std::string& root, int64_t ms)> market_open{};
};

// The poll answer: the service's epoch, the account's newest seq and token, the
// events after the window's mark (oldest first) and whether more wait.
struct PollAnswer {
  int64_t epoch = 0;
  int64_t seq = 0;
  std::string acct;
  std::vector<std::shared_ptr<const json>> events;
  bool more = false;
  json to_json() const;  // {epoch, seq, acct, events, more}
};

struct SaveResult {
  std::optional<json> strategy;  // the saved strategy (armed set to its final state), or none
  json problems = json::array();
};

struct ArmResult {
  bool ok = false;
  bool armed = false;
  json problems = json::array();
};

class BuilderService {
 public:
  BuilderService(std::shared_ptr<builder_store::BuilderStore> store, const config::Settings& settings,
                 ServiceOptions options = {});
  BuilderService(const BuilderService&) = delete;
  BuilderService& operator=(const BuilderService&) = delete;

  builder_store::BuilderStore& store() const { return *store_; }
  const std::shared_ptr<builder_store::BuilderStore>& store_ptr() const { return store_; }
  int64_t _now() const;
  int64_t epoch() const { return epoch_; }
  // The service lock (re-entrant): held while an account's in-memory state changes.
  std::recursive_mutex& lock() const { return mu_; }
  const builder::Ports& ports() const { return ports_; }
  const EvaluateFn& evaluate_fn() const { return evaluate_; }
  bool may_start(const std::string& user_key) const;

  // ---- Hooks the composition root sets (strategy sync). Their defaults are the
  // answers while no sync row exists: no lock, not written by sync, sync off.
  std::function<void(const std::string& user_key)> on_change;
  std::function<std::string(const std::string& user_key, const std::string& sid, const std::optional<json>& stored)>
      sync_lock;
  std::function<bool(const std::string& user_key, const std::string& sid, int64_t updated)> _by_sync;
  std::function<bool(const std::string& user_key)> sync_on;

  // ---- Settings (read at each call)
  int64_t min_every() const;          // builder_ai_min_every_min, 1..1440, 5
  int64_t max_runs_per_day() const;   // builder_ai_max_runs_per_day, 1..500, 60
  bool auto_enabled() const;          // builder_ai_auto_enabled exactly true

  // ---- Accounts
  // The account state, loaded from builder.sqlite at first access (a database read:
  // call it from a worker). The reference stays valid for the life of the service.
  _UserState& _state(std::string_view account);
  // The account token: 16 hex of SHA-256(salt + NUL + account key).
  std::string acct(std::string_view account) const;
  std::vector<std::string> armed_ids(std::string_view account);
  std::vector<json> list(std::string_view account);
  std::optional<json> get(std::string_view account, std::string_view sid, const json& rights = nullptr,
                          const VCtx& vctx = {});
  json runtime_view(std::string_view account, std::string_view sid);
  builder::ValidateOptions _vctx(std::string_view account, const VCtx& given);
  // The account's consent to automatic AI runs (filled by the AI lifecycle).
  bool _consent_granted(std::string_view account);

  // ---- Writes (each reaches the database: call them from a worker)
  SaveResult save(std::string_view account, const json& body, const json& rights = nullptr, const VCtx& vctx = {});
  ArmResult arm(std::string_view account, std::string_view sid, bool on, const json& rights = nullptr,
                const VCtx& vctx = {});
  // `origin` "window" or "sync"; with an expectation, nothing is deleted unless the
  // stored row still matches it.
  bool delete_strategy(std::string_view account, std::string_view sid, std::string_view origin = "window",
                       std::optional<int64_t> expect_updated = std::nullopt,
                       std::optional<bool> expect_armed = std::nullopt);

  // ---- Shared steps (the caller holds the service lock)
  // The arm caps for `strategy` with the strategy `exclude_id` left out of the others.
  json _arm_limits(_UserState& st, const json& strategy, std::string_view exclude_id);
  // Switch-off in memory and its writes: the memory half, then the alert-memory
  // delete and the paper write (both may throw BuilderStoreError).
  void _drop_armed(_UserState& st, const std::string& sid);
  // The armed copy in memory becomes `strategy` (armed); its data-watch health goes
  // when the graph is new.
  void _keep_armed(_UserState& st, const std::string& sid, const json& strategy);
  void _drop_armed_memory(_UserState& st, const std::string& sid);
  void _drop_armed_writes(_UserState& st, const std::string& sid);
  // Forgets last runs, waiting triggers and schedules of AI nodes of `sid` not in
  // keep_nodes; with `write`, rewrites meta lastRun when a last run went. True when any went.
  bool _prune_node_state(_UserState& st, const std::string& sid, const std::vector<std::string>& keep_nodes,
                         bool write = true);
  // The lastRun map without the entries of `sid` whose node is not kept (`all`:
  // every entry of `sid`), or none when no entry would go.
  std::optional<json> _last_runs_without(const _UserState& st, const std::string& sid,
                                         const std::vector<std::string>& keep_nodes, bool all = false) const;
  // Closes the strategy's paper positions as abandoned (`forget`: also its used
  // setup keys and its private book) and writes the books; a failed write is
  // logged and left marked for the next one.
  void _abandon_paper(_UserState& st, const std::string& sid, int64_t now, bool forget);
  // The event as the next delivery without the cap numbers it (the caller holds
  // the service lock until it delivers): what is stored before the ring gets it.
  json _next_delivery(const json& event) const;
  // Writes the account's changed paper books and deletes the dropped ones.
  void _persist_paper(_UserState& st, int64_t now);
  void _changed(const std::string& user_key);
  // Runs fn on the event loop that owns the job's task (see the class comment).
  void _call_on_loop(std::function<void()> fn);
  void capture_loop(boost::asio::io_context* loop) { loop_ = loop; }

  // ---- Delivery
  static json _system_event(const std::string& title, const std::string& message, const std::string& strategy_id = "",
                            const std::string& name = "", const std::string& root = "", const std::string& tf = "",
                            const std::string& level = "info", int64_t ts = 0);
  // Numbers the event and puts it into the account's ring; `limited` puts it under
  // the minute cap (a `companion` alert under its strategy's own). The delivered
  // events, the window's summary first when the delivery closed an expired window.
  std::vector<json> _deliver(_UserState& st, json& event, bool limited, int64_t now, bool companion = false);
  // The summary of an expired minute window, delivered, or nothing.
  std::vector<json> _rate_flush(_UserState& st, int64_t now);
  // The poll of the account's ring; never loads the account state.
  PollAnswer events_after(std::string_view account, const json& after, const json& epoch, const json& acct,
                          const json& limit = POLL_LIMIT_DEFAULT);
  // The stored alert log, newest first (a database read).
  std::vector<json> history(std::string_view account, int64_t limit = 100);
  // The account's phone rows, oldest first, the last `limit` (1..50).
  json phone_events(std::string_view account, int64_t limit = 10);
  // Stores delivered events in the events table (capped per account).
  void _store_events(const std::string& user, const std::vector<json>& events, int64_t now);
  // A sync note: a system event delivered without the cap and stored.
  void sync_event(std::string_view account, const std::string& title, const std::string& message,
                  const std::string& sid, const std::string& name, const std::string& root, const std::string& tf,
                  int64_t now);

  // ---- Build records and wishes (each reaches the database: call them from a worker)
  // One AI Creator run as a build record in ai_runs (the newest BUILD_RUNS_KEPT kept);
  // the row id, or 0 when nothing was written (no account key, no record).
  int64_t record_build_run(std::string_view account, const json& input);
  // The stored wish {id, ts, text, missing, prompt}, or none when no text is left.
  std::optional<json> add_wish(std::string_view account, const json& text, const json& missing, const json& prompt);
  // Newest first, at most WISHES_MAX.
  std::vector<json> wishes(std::string_view account);
  // Whether a wish of this account with that id went.
  bool delete_wish(std::string_view account, const json& wid);

  // The registry of the account's Custom AI runs, or null.
  builder_ai::BuilderAiJobs* jobs() const { return jobs_.get(); }

  // At stop, on the event loop: waits at most 5 s for the running tick to end (its
  // task's owner cancels it first), then cancels every AI job and waits for their
  // tasks (an AI command-line tool must not outlive the station), then closes
  // builder.sqlite in a worker.
  tasks::Task<void> shutdown(boost::asio::thread_pool& pool);
  // ---- The tick (event loop)
  // One evaluation of every armed strategy of the account: a context per market,
  // the market's strategies evaluated together in a worker, the fired alerts
  // delivered, the data watch, one database write. A call while a tick runs is
  // counted as an overlap and returns at once; slow mode skips calls within its
  // 5-second cadence.
  tasks::Task<void> tick(int64_t now_ms, std::string user, json rights, CtxFactory ctx_factory,
                         CtxFactory ai_ctx_factory = {});
  // (code, text) of a context's market: "" when a fresh live price, "simulated",
  // or "no live data" with the reason.
  static std::pair<std::string, std::string> feed_block(const builder::EvalContext* ctx, std::string_view root = "");
  // The factory's context for the needs within the context time-out; an empty
  // context without a factory. The time-out raises.
  tasks::Task<builder::ContextPtr> _ctx(const CtxFactory& factory, const std::string& user_key,
                                        const builder::Needs& needs);
  // The account state, its first load in a worker.
  tasks::Task<_UserState*> _loaded_state(std::string user_key);
  // Worker: one result per strategy, in the order given.
  std::vector<GroupResult> _eval_group(_UserState& st, const std::vector<std::pair<std::string, json>>& strategies,
                                       const builder::ContextPtr& ctx, int64_t now,
                                       std::shared_ptr<PortMemo> memo);
  // The runtime of a strategy (from its stored alert memory on first use).
  RuntimePtr _runtime(_UserState& st, const std::string& sid);
  // The latest AI runs of a strategy per node (cached when `cache`).
  json _latest_ai(_UserState& st, const std::string& sid, bool cache = true);
  // The AI view the Custom AI nodes read: node id -> run view (notes added).
  json _ai_ctx(_UserState& st, const json& strategy, bool cache = true, std::vector<std::string>* notes = nullptr);
  // The alert event of one fired alert.
  json _alert_event(const json& strategy, const builder::EvalContext& ctx, const builder::FiredAlert& fired,
                    int64_t now) const;
  // The data watch: one system event per outage of a blind strategy in session.
  std::optional<json> _health(_UserState& st, const json& strategy, const builder::EvalResult& result, int64_t now);
  // Keeps the chart levels of an armed strategy's live evaluation (the caller holds
  // the service lock); `tick_now` is the data clock when the context has none.
  void _note_chart(_UserState& st, const std::string& sid, const json& strategy, const builder::EvalResult& result,
                   const builder::EvalContext& ctx, int64_t tick_now = 0);

  // ---- Shared signals and chart levels
  // Indexes a delivered shared signal under (account key, market); called by the
  // delivery under the service lock.
  void _index_signal(const std::string& user_key, const json& event);
  // The account's shared signals of a market since `since` (at most 48 h back), the
  // newest `limit` (1..500) oldest first. The first call for a market reads the file
  // (a worker).
  std::vector<json> signals(std::string_view account, std::string_view market,
                            std::optional<int64_t> since = std::nullopt, const json& limit = SIGNAL_LIMIT,
                            std::optional<int64_t> now = std::nullopt);
  // The same list as one JSON array text (each signal encoded once, when indexed).
  std::string signals_text(std::string_view account, std::string_view market,
                           std::optional<int64_t> since = std::nullopt, const json& limit = SIGNAL_LIMIT,
                           std::optional<int64_t> now = std::nullopt);
  // {levels: paper rows, lines: chart rows} of a market; may load the account state
  // (a worker). The paper books are read only after the service lock is released.
  json levels(std::string_view account, std::string_view market, std::optional<int64_t> now = std::nullopt);
  // The same answer as the text of its two members, "levels":[...],"lines":[...],
  // written straight in the builder answers' form (compact, UTF-8, no NaN); none when
  // a value needs that form's fallbacks (a text that is not valid UTF-8, a number
  // that is not finite), and the caller then encodes levels() whole.
  std::optional<std::string> levels_text(std::string_view account, std::string_view market,
                                         std::optional<int64_t> now = std::nullopt);

  // ---- Preview (event loop; the first load and the evaluation run in workers)
  // The window's graph evaluated on a fresh context with trial paper books: the
  // preview answer, the busy answer or the data-failure answer. Nothing rings,
  // nothing is stored, no AI run starts.
  tasks::Task<json> preview(std::string account, json body, json rights, CtxFactory factory, VCtx vctx = {});
  // The preview runtime of (account key, strategy id or "new"), made when missing,
  // marked most recently used.
  RuntimePtr _preview_runtime(const std::string& user_key, const std::string& sid);
  // Worker: the evaluation of a preview.
  PreviewEval _preview_eval(_UserState& st, const json& strategy, const builder::ContextPtr& ctx,
                            const RuntimePtr& runtime, int64_t now);
  // The paper view of a preview and the sorted book keys the strategy names.
  std::pair<std::shared_ptr<builder_flow::PaperView>, std::vector<std::string>> _preview_paper(
      _UserState& st, const json& strategy, const RuntimePtr& runtime, bool armed);
  // Sets the paper account of one of the strategy's books (a database write: a
  // worker): the book's summary, or nothing for an id that is no stored strategy of
  // the account.
  std::optional<json> set_paper_account(std::string_view account, std::string_view sid, const json& book,
                                        std::optional<double> usd);
  // Starts the due automatic AI runs (the AI run lifecycle fills it).
  tasks::Task<void> _schedule_ai(_UserState& st, std::string key, json rights, CtxFactory ai_factory, int64_t now,
                                 std::map<std::string, std::string> feed_codes);
  // Clears the account's waiting triggers and cancels its AI jobs; the number of
  // cancelled jobs.
  int64_t cancel_user(std::string_view account);

  // ---- Consent, status and the account's AI runs. Synchronous; they may read the
  // database on an account's first load, so routes call them from a worker.
  // The consent answer {schedule, granted, version, textSha, at, title, text,
  // paragraphs, statement, auto, maxRunsPerDay, minEveryMin}.
  json consent(std::string_view account);
  // {ok true, consent, cancelled} or {ok false, code, error}; a withdrawal cancels
  // the account's AI jobs.
  json set_consent(std::string_view account, const json& schedule, const json& statement);
  // set_consent in its two steps, for a caller on the event loop: write_consent
  // stores the decision (a database write: a worker) and answers with `cancelled` 0;
  // after a withdrawal, cancel_withdrawn then cancels the account's AI jobs on the
  // loop that owns them and gives their number for the answer. A failed write
  // throws before anything in memory has changed, so nothing is cancelled.
  struct ConsentWrite {
    json answer;             // {ok true, consent, cancelled} or the refusal
    std::string key;         // the account key, once written
    bool withdrawn = false;  // a withdrawal was written
  };
  ConsentWrite write_consent(std::string_view account, const json& schedule, const json& statement);
  int64_t cancel_withdrawn(const ConsentWrite& written);
  // The builder window's status {armed, scheduled, running, lastEval, message, slow,
  // auto, consent, aiRunsToday, aiRunsPerDay, autoBlock, simulated, epoch}.
  json status(std::string_view account);
  // The registry's view of the account's job, none when foreign or unknown.
  std::optional<json> job(std::string_view account, std::string_view job_id);
  // Cancels the account's job on the event loop: the registry's answer (true, false
  // when it had already ended, null when foreign or unknown), or none when the
  // cancel was posted to the loop from another thread.
  std::optional<json> cancel_job(std::string_view account, std::string_view job_id);
  // The account's stored AI runs of nodes, newest first, limit clamped to 1..100,
  // without the AI Creator's build rows.
  std::vector<json> ai_history(std::string_view account, const std::optional<std::string>& sid = std::nullopt,
                               const std::optional<std::string>& node_id = std::nullopt,
                               int64_t limit = AI_HISTORY_DEFAULT);
  // "Run now" (event loop): {ok true, job, state} or {ok false, code, error[, job]}.
  tasks::Task<json> run_ai_now(std::string account, std::string sid, std::string node_id, json rights,
                               CtxFactory ctx_factory);

  // ---- Steps of the AI run lifecycle (event loop unless said)
  // Automatic runs counted for today's exchange day (the caller holds the lock).
  int64_t _runs_today(const _UserState& st, int64_t now) const;
  // "" when an automatic run may start, else its scheduling state.
  std::string _auto_gate(const std::string& key, _UserState& st, const json& strategy, const json& node,
                         const json& rights, int64_t now);
  // Whether the node runs on a local model of the Ollama server (a failed lookup counts as local).
  bool _local_ollama(const json& params) const;
  builder::Needs _ai_needs(const json& strategy, const json& node, const json& rights) const;
  // None when the run may start now, else {ok false, code, job null, error, why}.
  // Synchronous, no file access for a loaded account.
  std::optional<json> _start_refusal(const std::string& key, const std::string& sid, const std::string& kind);
  // Writes the start (last run, with `count` the day's count), then starts the job
  // with no await between the last check and the registry's start; a refusal
  // restores and rewrites what was written.
  tasks::Task<json> _start_run(_UserState& st, std::string key, json strategy, json node, std::string kind,
                               json rights, CtxFactory factory, int64_t now, bool count);
  // The job's work: context, packet, the second check, the provider, the record.
  tasks::Task<json> _job_work(std::string key, json strategy, json node, std::string kind, json rights,
                              CtxFactory factory, process::CancelToken token);
  tasks::Task<json> _finish_run(std::string key, std::string sid, json node, std::string kind, json result);
  static json _run_payload(const json& result);
  static json _refused(const std::string& code, const std::string& error, const std::string& kind,
                       const std::string& sid, const json& node);
  // Worker: the row id, 0 when the strategy is gone.
  int64_t _record_run(const std::string& key, const std::string& sid, const std::string& node_id,
                      const std::string& kind, const json& result);
  void _record_cancelled(const std::string& key, const std::string& sid, const json& node, const std::string& kind);
  // The run cache of (account, strategy, node): the view as newest (and as ok when
  // it succeeded); null drops the strategy's cache.
  void _note_run(const std::string& key, const std::string& sid, const std::string& node_id, const json& view);
  int64_t _record_and_note(const std::string& key, const std::string& sid, const std::string& node_id,
                           const std::string& kind, const json& result);
  // Cancels the account's AI jobs through the loop: the registry's count, or 1/0
  // for a busy job when the cancel was posted.
  int64_t _cancel_user_jobs(const std::string& key);
  // Why no automatic run of the account can start, "" when nothing stops it.
  std::string _auto_block(const std::string& key, int64_t runs_today);
  // The tick's (code, text) of the market when at most 15 s old, else ("", "").
  std::pair<std::string, std::string> _feed_state(const std::string& key, const std::string& market, int64_t now) const;

  // fn on the pool (inline without one).
  template <class F>
  tasks::Task<std::invoke_result_t<F&>> _work(F fn) {
    if (!pool_) co_return fn();
    co_return co_await tasks::on_worker(*pool_, std::move(fn));
  }
  // The market verdict of the last tick for (account key, ROOT): (ms, code, text).
  std::optional<std::tuple<int64_t, std::string, std::string>> feed_state(const std::string& user_key,
                                                                          const std::string& root) const;

  // Tick state (event loop).
  bool _ticking = false;
  int64_t _overlaps = 0;
  bool _slow = false;
  int64_t _slow_good = 0;
  std::string _slow_reason;
  int64_t _last_tick_ms = 0;
  double _last_tick_took = 0;
  void _enter_slow(const std::string& why);
  void _budget(double took_ms);

  // Closes builder.sqlite (disk work: call it from a worker); a later access opens it again.
  void close();

 private:
  std::string _new_sid(_UserState& st);
  std::string sync_lock_of(const std::string& user, const std::string& sid, const std::optional<json>& stored);
  bool by_sync_of(const std::string& user, const std::string& sid, int64_t updated);
  bool sync_on_of(const std::string& user);
  void _write_last_runs(_UserState& st);

  std::shared_ptr<builder_store::BuilderStore> store_;
  const config::Settings& settings_;
  EvaluateFn evaluate_;
  builder::Ports ports_;
  std::function<int64_t()> clock_;
  std::function<bool(const std::string&)> may_start_;
  int64_t epoch_ = 0;
  std::string salt_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, std::unique_ptr<_UserState>> users_;
  int64_t event_seq_ = 0;
  boost::asio::io_context* loop_ = nullptr;
  std::shared_ptr<builder_ai::BuilderAiJobs> jobs_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::function<double()> mono_;
  double ctx_timeout_s_ = CTX_TIMEOUT_S;
  double stop_wait_s_ = STOP_WAIT_S;
  // The wait of a shutdown for the running tick; the tick's end cancels it.
  std::shared_ptr<boost::asio::steady_timer> _tick_end;
  std::function<bool(const std::string&, int64_t)> market_open_;
  std::map<std::pair<std::string, std::string>, std::tuple<int64_t, std::string, std::string>> feed_;
  // (account key, market) -> the signal index of that market.
  std::map<std::pair<std::string, std::string>, SignalEntry> signal_index_;
  // Calls fn under the service lock for each signal of the answer, oldest first
  // (the first read of a market merges the file first).
  void _each_signal(std::string_view account, std::string_view market, std::optional<int64_t> since,
                    const json& limit, std::optional<int64_t> now,
                    const std::function<void(const IndexedSignal&)>& fn);
  // Preview runtimes, most recently used last.
  std::list<std::pair<std::pair<std::string, std::string>, RuntimePtr>> previews_;

  tasks::Task<void> _tick_body(int64_t now, std::string key, json rights, CtxFactory factory, CtxFactory ai_factory);
};

}  // namespace qzv::builder_service
