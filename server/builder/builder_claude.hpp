#pragma once
// The AI Creator, the thinking half: everything the station says to the Claude
// Code command-line tool when it composes a strategy from a chat, and how its
// answer is read and judged.
//
// - Prompts: the checked chat, the system part (role, rules, typical wishes, the
//   answer contract, the live catalog as compact JSON, three examples), the task of
//   a step (plan or build) and the repair prompt after a check found problems.
// - Answer: the status object found in the free text (plan, strategy, gap,
//   refused), the user texts cleaned, the strategy normalised and laid out on the
//   canvas (kept nodes stay, new or overlapping ones go to free rows of their column).
// - Check: normalisation, validation with the account's rights, a dry run, and an
//   alert that can ring from unlocked nodes; an unknown or retired node type makes
//   a gap at once, never a repair.
//
// All but the build jobs' registry at the end is pure code: no process, no file, no
// store, no shared mutable state. Worker threads of several accounts call it at
// the same time. Logger "qzv.builder_claude".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/job_table.hpp"
#include "builder/builder.hpp"
#include "builder/builder_ai_run.hpp"
#include "core/config.hpp"
#include "core/probe.hpp"
#include "platform/json_out.hpp"
#include "platform/tasks.hpp"

namespace qzv::builder_claude {

using config::Settings;

inline constexpr const char* LOGGER = "qzv.builder_claude";

// ---------------------------------------------------------------------------
// Module constants (the doing half uses those of runs, pictures and the audit)

inline constexpr int MAX_REPAIRS = 3;  // repairs after the first answer
inline constexpr int64_t TIMEOUT_MAX_S = 300;
inline constexpr int64_t BACKSTOP_S = 30;
inline constexpr int64_t PROBE_TIMEOUT_S = 120;
inline constexpr double PROBE_RETRY_S = 300.0;
inline constexpr size_t MAX_MESSAGES = 20;
inline constexpr size_t MESSAGE_CHARS = 4000;
inline constexpr size_t MAX_IMAGES_PER_MESSAGE = 4;
inline constexpr size_t IMAGE_MAX_BYTES = 4194304;
inline constexpr size_t IMAGES_TOTAL_MAX_BYTES = 6291456;
inline constexpr size_t STDIN_MAX_BYTES = 9437184;
inline constexpr size_t REPLY_CHARS = 600;
inline constexpr size_t ERROR_CHARS = 500;
inline constexpr size_t ANSWER_KEEP_CHARS = 40000;
inline constexpr size_t AUDIT_PROMPT_CHARS = 4000;
inline constexpr size_t AUDIT_TEXT_CHARS = 20000;
inline constexpr int LAYOUT_X0 = 40, LAYOUT_DX = 260;
inline constexpr int LAYOUT_Y0 = 40, LAYOUT_DY = 170;
inline constexpr int LAYOUT_GAP = 40;  // free space below every node
inline constexpr int LAYOUT_SIDE = 16;  // free space beside a node
inline constexpr int NODE_W = 196, NOTE_W = 236, NOTE_H = 96;
inline constexpr size_t PLAN_SUMMARY_CHARS = 600;
inline constexpr size_t PLAN_WHY_CHARS = 200;
inline constexpr size_t PLAN_QUESTION_CHARS = 300;
inline constexpr size_t MAX_ASSUMPTIONS = 12, ASSUMPTION_CHARS = 200;
inline constexpr size_t MAX_MISSING = 12;
inline constexpr size_t MISSING_WHAT_CHARS = 80, MISSING_WHY_CHARS = 300;
inline constexpr size_t MAX_NEAREST = 6;
inline constexpr size_t PROBE_REASON_CHARS = 200;
inline constexpr size_t MAX_PROMPT_ROOTS = 60, MAX_PROMPT_TIMEFRAMES = 40;
inline constexpr size_t MAX_REPAIR_WARNINGS = 20;
inline constexpr size_t MODEL_LABEL_CHARS = 40;
// Image ids: 16 to 32 lower-case hexadecimal digits.
bool IMAGE_ID_RE(std::string_view s);

inline const std::vector<std::string> STEPS = {"plan", "build"};
inline const std::vector<std::string> STATUSES = {"plan", "strategy", "gap", "refused"};
inline const std::map<std::string, std::vector<std::string>> STEP_STATUSES = {
    {"plan", {"plan", "gap", "refused"}}, {"build", {"strategy", "gap", "refused"}}};
inline const std::map<std::string, std::string> STEP_STATUS_TEXT = {{"plan", "plan, gap or refused"},
                                                                    {"build", "strategy, gap or refused"}};
inline const std::vector<std::string> PHASES = {"queued", "starting", "probe",     "planning",
                                                "asking", "checking", "repairing", "done"};
// The keys of a strategy wherever one stands in a prompt, in this order.
inline const std::vector<std::string> _PROMPT_KEYS = {"name", "root", "tf", "share", "nodes", "links", "notes"};

// ---------------------------------------------------------------------------
// Texts

inline constexpr std::string_view FENCE = "```json";
inline constexpr std::string_view FENCE_END = "```";
inline constexpr std::string_view NO_JSON_TEXT =
    "The answer holds no strategy JSON object - send the strategy as ONE fenced ```json block with name, root, tf, "
    "nodes, links and notes.";
inline constexpr std::string_view WRONG_STATUS_TEXT = "Answer with exactly ONE JSON object whose status is one of: %s.";
inline constexpr std::string_view PLAN_EMPTY_TEXT =
    "A plan needs 'blocks': every node type you will use, each as {\"type\": <a type from the catalog>, \"why\": "
    "<text>}.";
inline constexpr std::string_view DRY_RUN_TEXT =
    "The dry run of the strategy failed (%s) - check the node types, ports and params.";
inline constexpr std::string_view NO_ALERT_TEXT =
    "No alert can ring: add an Alert node and wire its 'when' input to a rule that starts from unlocked nodes.";
inline constexpr std::string_view MISSING_WHY = "Claude wanted to use the block '%s' - QZV has no such block.";
inline constexpr std::string_view PARTIAL_DROPPED = " (The partial solution did not pass the check and was dropped.)";
inline constexpr std::string_view PLAN_MISSING_TEXT = "The plan named '%s' but the strategy does not use it.";
inline constexpr std::string_view PLAN_EXTRA_TEXT = "The strategy uses '%s', which the plan did not name.";
inline constexpr std::string_view DEFAULT_NOT_USABLE = "The Claude default in the settings is not usable: ";
inline constexpr std::string_view NO_RUNNER_ANSWER = "the Claude runner returned no answer";
inline constexpr std::string_view PLAN_CONFIRMED_MESSAGE = "Build it as planned.";
// The user's versions of problem texts (the repair prompt keeps the check's own).
inline const std::map<std::string, std::string> OPERATOR_TEXT = {
    {"no_json", "Claude answered without a strategy - press Try again or describe the strategy in other words."}};

// Refusals of the chat check.
inline constexpr std::string_view MSG_NONE = "Describe the strategy first.";
inline constexpr std::string_view MSG_TOO_MANY = "At most %d messages per build - start a new chat.";
inline constexpr std::string_view MSG_NOT_OBJECT = "A message is not an object.";
inline constexpr std::string_view MSG_ROLE = "A message role must be user or assistant.";
inline constexpr std::string_view MSG_TEXT_TYPE = "A message text must be text.";
inline constexpr std::string_view MSG_TEXT_LONG = "A message may hold at most %d characters.";
inline constexpr std::string_view MSG_IMAGES_TYPE = "Message pictures must be a list of ids.";
inline constexpr std::string_view MSG_IMAGES_ROLE = "Only your own messages can carry pictures.";
inline constexpr std::string_view MSG_IMAGES_MANY = "At most %d pictures per message.";
inline constexpr std::string_view MSG_IMAGE_ID = "Unknown picture id.";
inline constexpr std::string_view MSG_LAST = "The last message must be your request.";

// Section headings and markers of the prompts.
inline constexpr std::string_view H_RULES = "RULES";
inline constexpr std::string_view H_WISHES = "TYPICAL WISHES -> NODES";
inline constexpr std::string_view H_CATALOG = "CATALOG (JSON)";
inline constexpr std::string_view H_EXAMPLES = "THE THREE EXAMPLES (all valid)";
inline constexpr std::string_view H_CONVERSATION = "=== CONVERSATION (oldest first) ===";
inline constexpr std::string_view H_CURRENT = "=== CURRENT STRATEGY (the user's open strategy - refine this one) ===";
inline constexpr std::string_view H_PLAN = "=== THE CONFIRMED PLAN ===";
inline constexpr std::string_view H_TASK = "=== YOUR TASK ===";
inline constexpr std::string_view H_PREVIOUS = "=== YOUR PREVIOUS ANSWER (attempt %d) ===";
inline constexpr std::string_view H_FOUND = "=== THE STATION CHECKED IT AND FOUND %d ERROR(S) ===";
inline constexpr std::string_view H_WARNINGS = "Warnings (fix them too if they change what the user asked for):";

// ---------------------------------------------------------------------------
// Small functions

// Compact JSON, non-ASCII as it is.
std::string _dumps(const json& value);
// A whole number cut toward zero from a number or numeric text ("12.7" is 12);
// booleans, null, failures, NaN and infinities give the default.
int64_t _int(const json& value, int64_t fallback);
bool _is_num(const json& value);
// The set name of an "enum:X" port type, or nothing.
std::optional<std::string> _enum_set(const json& type);
int64_t _now_ms();
double _mono();
// Seconds for one CLI run: the setting ai_timeout_s (300 when missing, unusable or
// 0), at most 300, lowered by a positive timeout, at least 1.
int64_t _limit(const Settings& settings, const json& timeout = nullptr);

// The outcome of one CLI run.
struct Triple {
  bool ok = false;
  std::string text;
  std::string code;  // "" on success
};
// A runner's result as (ok, text, code): nothing is a failure of its own; a failure
// without a code is "timeout" when the text tells the bridge's time-out, else "cli".
Triple _triple(const std::optional<Triple>& result);

// One line of error text for the user and the logs: key-like parts ("sk-..." keys,
// bearer tokens) replaced by "[redacted]", then cleaned to one line of at most
// ERROR_CHARS characters.
std::string _safe_error(const json& value);

// Model and effort of a run: the user's choice (trimmed, the effort lower-cased),
// else the settings claude_model and claude_effort; both checked.
struct ModelEffort {
  std::string model, effort;
  std::string problem;  // empty when usable
};
ModelEffort _model_effort(const Settings& settings, const json& model, const json& effort);

// ---------------------------------------------------------------------------
// The chat and the prompts of a step

struct CheckedMessages {
  json messages = json::array();  // each {role, text, images}
  std::string error;              // the refusal, empty when the chat passes
};
CheckedMessages check_messages(const json& messages);
// The picture ids of the last user message (at most 4, no repeats).
std::vector<std::string> last_image_ids(const json& messages);
// The user's open strategy in prompt form (normalised, cut to _PROMPT_KEYS), or null.
json strategy_for_prompt(const json& strategy);

struct Conversation {
  std::string text;
  std::vector<std::string> image_ids;  // "Image n" is the n-th of these
};
Conversation build_messages(const json& messages, const json& strategy = nullptr);

// The confirmed plan as the build step repeats it.
json _plan_for_prompt(const json& plan);
std::string full_prompt(std::string_view system, std::string_view conversation, bool refine,
                        std::string_view root_default = "NQ", std::string_view tf_default = "5m",
                        std::string_view step = "build", const json& plan = nullptr);
std::string _problem_line(const json& problem);
std::string repair_prompt(std::string_view base, std::string_view previous, const json& problems, int attempt,
                          std::string_view step = "build", bool partial = false);

// ---------------------------------------------------------------------------
// The system part

// (model id, label) pairs.
using ModelList = std::vector<std::pair<std::string, std::string>>;
// The bridge's Claude models that may be offered: ids trimmed, checked and without
// repeats, labels cleaned to one line of at most 40 characters (the id when empty).
ModelList claude_models();
ModelList claude_models(const ModelList& bridge);
// "id (label), id (label)".
std::string models_text(const ModelList& models);

struct NodeSize {
  int w = NODE_W, h = 73;
  bool operator==(const NodeSize&) const = default;
};
// Canvas size of a node type; an unknown type or a value that is not text has one row.
NodeSize _node_size(const json& type);
// 170-px rows from a node's top to the first row at least its height plus 40 below.
int _rows_below(int height);

// What the layout rule reads of the live catalog: computed once, on first use.
struct LayoutFacts {
  int alert_height = 0;
  std::string tallest_type;
  int tallest_height = 0;
  int row_below_alert = 0;  // y of the first free row below an Alert at y = 40
};
const LayoutFacts& layout_facts();
std::string _layout_rule();

json _port_view(const json& port, bool is_input);
json _param_view(std::string_view type, const json& spec, int64_t min_every);
std::string _examples_block();

// What the system part is built for: the account's rights (not an object: no
// lock), the minimum AI interval, the station's market roots and timeframes.
struct PromptScope {
  json rights = nullptr;
  json min_ai_every_min = builder::MIN_AI_EVERY_DEFAULT;
  std::optional<std::vector<std::string>> roots;
  std::optional<std::vector<std::string>> timeframes;
};
json catalog_for_prompt(const PromptScope& scope);
json catalog_for_prompt(const PromptScope& scope, const ModelList& models);
std::string build_system_prompt(const PromptScope& scope);
std::string build_system_prompt(const PromptScope& scope, const ModelList& models);
// The scope of a build run: the rights as given, the setting builder_ai_min_every_min,
// the station's roots (INSTRUMENTS) and the timeframe presets.
PromptScope station_scope(const Settings& settings, const json& rights);
// Every consent and data right granted.
json full_rights();

// One rule of the system part: its text and the fixed facts it must carry (the
// layout, placeholder and model rules are built from the live tables).
struct Rule {
  std::string text;
  std::vector<std::string> facts;
};
// The 17 rules (16 with an empty model list), numbered from 1 in this order.
std::vector<Rule> rules(const ModelList& models);

// One typical wish: what a user asks for, what to use, the node types it names and
// the words users type (kept verbatim).
struct Wish {
  std::string_view wish;
  std::string_view nodes;
  std::vector<std::string_view> types;
  std::vector<std::string_view> words;
};
const std::vector<Wish>& WISHES();

// ---------------------------------------------------------------------------
// Reading an answer

// Whether a value names a catalog type that is not retired.
bool live_type(const json& value);
// The live catalog type a value names (any case, blanks around), or nothing.
std::optional<std::string> catalog_type(const json& value);
// Text of a value cleaned and trimmed (empty for any other value).
std::string _txt(const json& value, size_t limit, bool multiline = false);

// A found object and its span [start, end) in the answer tail.
struct Found {
  json object = nullptr;  // null: nothing found
  size_t start = 0, end = 0;
};
Found _last_status(std::string_view tail);
Found _last_strategy(std::string_view tail);

// {status, explanation, plan, missing, partial, strategy, assumptions} (raw parts).
json parse_answer(const json& text);
struct BuildAnswer {
  std::string explanation;
  json strategy = nullptr;
};
BuildAnswer parse_build_answer(const json& text);

json clean_assumptions(const json& value);
struct PlanParts {
  json plan = nullptr;  // the cleaned plan, or null
  std::vector<std::string> unknown;
};
PlanParts _plan_parts(const json& raw, const json& rights);
json clean_plan(const json& raw, const json& rights);
json missing_for(const std::vector<std::string>& types);
json clean_missing(const json& value);
json _merge_missing(const json& entries, const std::vector<std::string>& types);
json plan_deviations(const json& plan, const json& strategy);

struct Kept {
  std::string type;
  int64_t x = 0, y = 0;
};
using KeptPositions = std::map<std::string, Kept>;
KeptPositions kept_positions(const json& strategy);

struct Box {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Box _box(const json& type, int64_t x, int64_t y);
// Strict overlap: the boxes share interior area (touching edges do not count).
bool _overlap(const Box& a, const Box& b);
int64_t _free_y(int64_t x, int64_t y, const NodeSize& size, const std::vector<Box>& boxes);
// Longest path from a node without inputs, per node (by index), loops bounded.
std::vector<int64_t> _depths(const json& nodes, const json& links);
std::optional<std::pair<std::string, std::string>> _endpoint(const json& side);
std::string _fresh_id(std::string_view prefix, const std::function<bool(const std::string&)>& used);
void _place(json& nodes, const json& links, const KeptPositions* keep);

struct NormaliseOptions {
  std::string root_default = "NQ";
  std::string tf_default = "5m";
  json share_default = nullptr;  // a boolean, or null
  const KeptPositions* keep = nullptr;
};
json normalise_answer(const json& strategy, const NormaliseOptions& opts = {});

// ---------------------------------------------------------------------------
// The check

struct CheckOptions {
  std::string root_default = "NQ";
  std::string tf_default = "5m";
  std::optional<std::vector<std::string>> known_roots;  // default: the instrument table
  builder::TimeframeReader canonical_tf;                // default: config::canonical_timeframe
  json min_ai_every_min = builder::MIN_AI_EVERY_DEFAULT;
  std::optional<int64_t> now_ms;  // nothing: the wall clock
  json share_default = nullptr;
  std::optional<KeptPositions> keep;
};

// A problem record {level, code, message, node, link} (the engine's own form).
using builder::_problem;
json _stats(const json& strategy, const json& problems);
// {strategy, problems, stats, errors, unknownTypes}.
json check_strategy(const json& strategy, const json& rights, const CheckOptions& opts = {});
bool alert_reachable(const json& strategy, const json& rights);
std::vector<std::string> _locked_ids(const json& strategy, const json& rights);

// What a dropped link of an unknown node leaves behind.
struct Dropped {
  std::vector<std::string> links;
  std::map<std::string, std::vector<std::string>> labels;  // target node -> its input labels
};
Dropped _dropped_links(const json& strategy, const std::vector<std::string>& unknown_ids);
bool _follow_up(const json& problem, const Dropped& dropped);

// The verdict on one answer: {final, status, answered, reply, problems, stats,
// errors, strategy, checked, plan, missing, partial, assumptions, gap, repair_partial}.
json _judge(const json& text, std::string_view step, const json& plan, const json& rights,
            const CheckOptions& opts = {});
json _for_operator(const json& problems);
std::string _dropped_reply(std::string_view reply);

// ---------------------------------------------------------------------------
// The import probe

// The component "builder_claude": computes the layout rule and builds the system
// prompt with every right over the live catalog. bring_up replaces that work (a
// test's failing bring-up).
probe::Component probe_component(std::function<void()> bring_up = {});

// ---------------------------------------------------------------------------
// The build runs as cancellable jobs: one active build per account, a phase and
// counters the window polls, ended builds readable for 30 minutes, and a
// clean-up that runs exactly once per build (it deletes the build's pictures),
// whether the build ran, failed or was cancelled before it began. The registry
// runs on the event loop; clean-ups run in a worker.

inline constexpr std::string_view BUILD_BUSY_TEXT =
    "Claude is already building a strategy for this account - wait for it or cancel it.";
inline constexpr std::string_view BUILD_LOGIN_TEXT = "sign in first - builds belong to an account";
inline constexpr size_t ERROR_MAX = 500;

struct BuildJob : job_table::JobCore {
  json result = nullptr;
  int64_t attempt = 0, repair = 0, problems = 0;
  std::function<void()> on_end;
  bool began = false;
};

class BuildJobs : public builder_ai::JobRegistry<BuildJob> {
 public:
  // Takes {phase, attempt, repair, problems} while the job is active.
  using Progress = std::function<void(const json& update)>;
  using Work = std::function<tasks::Task<json>(Progress progress)>;
  using PlainWork = std::function<tasks::Task<json>()>;
  using OnEnd = std::function<void()>;

  struct Deps {
    boost::asio::any_io_executor loop;
    boost::asio::thread_pool* pool = nullptr;
    job_table::JobTable<BuildJob>::Clock clock{};  // seconds; empty: the wall clock
    double keep_s = job_table::RESULT_KEEP_S;
    size_t max_jobs = job_table::MAX_JOBS;
  };
  explicit BuildJobs(Deps deps);

  // On the loop. {ok, code, job, error} or {ok, job, state}.
  json start(const std::string& account, Work work, OnEnd on_end = {});
  json start(const std::string& account, PlainWork work, OnEnd on_end = {});

 protected:
  json view_of(const BuildJob& job) const override;
  // A build whose task never began runs its clean-up from the cancel.
  bool mark_cancelled(const std::shared_ptr<BuildJob>& job) override;

 private:
  tasks::Task<void> run_job(std::shared_ptr<BuildJob> job, Work work);
  void progress(BuildJob& job, const json& update);

  Deps deps_;
};

// Runs a clean-up; what it throws is logged as a warning and goes no further.
void _quiet(const std::function<void()>& fn);

}  // namespace qzv::builder_claude
