#pragma once
// The AI Creator: the Claude Code command-line tool composes a strategy from a
// chat in the builder window.
//
// The thinking half, all pure code (no process, no file, no store, no shared
// mutable state; worker threads of several accounts call it at the same time):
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
// The doing half:
// - The build jobs' registry (one build per account, phases the window polls).
// - Pictures: checked data URLs, kept per account for at most an hour.
// - The CLI runner: stream-json in and out with every tool off, each output line
//   judged while the CLI runs, the process tree stopped at the first sign of a
//   tool; the probe that learns once per CLI binary whether it reads pictures.
// - The build loop: prompts, one CLI call at a time, up to three repairs, one
//   audit record per run. Nothing is saved or armed here.
//
// Logger "qzv.builder_claude".
//
// House: builder/creator/, the AI Creator; it includes the engine and the service.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_bridge.hpp"
#include "ai/job_table.hpp"
#include "builder/engine/builder.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "core/config.hpp"
#include "core/probe.hpp"
#include "platform/json_out.hpp"
#include "platform/process.hpp"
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
  // Fired by the job's cancel: it stops the CLI call in a worker.
  process::CancelToken token;
};

class BuildJobs : public builder_ai::JobRegistry<BuildJob> {
 public:
  // Takes {phase, attempt, repair, problems} while the job is active.
  using Progress = std::function<void(const json& update)>;
  using Work = std::function<tasks::Task<json>(Progress progress)>;
  // The work with the job's cancel token as well (a build that runs the CLI).
  using CancellableWork = std::function<tasks::Task<json>(Progress progress, process::CancelToken token)>;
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
  json start(const std::string& account, CancellableWork work, OnEnd on_end = {});
  json start(const std::string& account, Work work, OnEnd on_end = {});
  json start(const std::string& account, PlainWork work, OnEnd on_end = {});

 protected:
  json view_of(const BuildJob& job) const override;
  // A build whose task never began runs its clean-up from the cancel.
  bool mark_cancelled(const std::shared_ptr<BuildJob>& job) override;

 private:
  tasks::Task<void> run_job(std::shared_ptr<BuildJob> job, CancellableWork work);
  void progress(BuildJob& job, const json& update);

  Deps deps_;
};

// Runs a clean-up; what it throws is logged as a warning and goes no further.
void _quiet(const std::function<void()>& fn);

// ===========================================================================
// The doing half: pictures, the CLI stream runner with its picture probe, and
// the build loop.

// ---------------------------------------------------------------------------
// Pictures (builder_claude_uploads.cpp)

inline constexpr size_t UPLOAD_CAP = 12;                 // pictures waiting per account
inline constexpr int64_t UPLOAD_MAX_AGE_MS = 3600000;    // a picture waits at most an hour
inline constexpr size_t IMAGE_ID_BYTES = 12;             // 24 hex digits
inline constexpr int64_t SWEEP_ALL_MS = int64_t{1} << 62;  // "now" of a wipe: every file is old
inline constexpr std::string_view UPLOADS_FOLDER = "builder_uploads";

// A picture as it travels to the CLI: its bytes and its media type.
struct Image {
  std::string bytes;
  std::string mime;  // declared or found; empty: not declared
};

// "image/png", "image/jpeg" or "image/webp" by the first bytes, else empty.
std::string sniff_image(std::string_view bytes);
// "png", "jpg" or "webp" for a picture type, else empty.
std::string image_extension(std::string_view mime);

// A picture refused: a short code ("bad_image", "too_big", "cap", "bad_id",
// "unknown", "login") and the English sentence.
struct UploadError : std::runtime_error {
  UploadError(std::string code, const std::string& message) : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};
// The HTTP status of an upload refusal code (400 for any other).
int upload_status(std::string_view code);

// The bytes and type of a data URL, checked in the order of its rules; throws
// UploadError.
Image decode_data_url(std::string_view url, size_t largest = IMAGE_MAX_BYTES);

// A one-coloured 8-bit RGB PNG: signature, IHDR, one IDAT (zlib level 9, each
// row a 0 filter byte and the colour per pixel) and IEND, each chunk with the
// CRC-32 of its tag and body.
std::string _png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);
// The probe picture: 2 by 2 pixels of pure red, made once.
const std::string& RED_PNG();

// The pictures of the AI Creator until their build: one folder per account (the
// first 16 hex of SHA-256 of the account key) under builder_uploads in the data
// folder, one file per picture named by its id. Every call does file I/O: call
// it from a worker. One mutex makes save (sweep, count, write), delete, clear and
// sweep atomic against each other; loading needs none.
class UploadStore {
 public:
  using Clock = std::function<int64_t()>;  // epoch ms
  // root: a fixed folder; empty: builder_uploads of the data folder, read anew at
  // every access. clock: empty for the wall clock.
  explicit UploadStore(std::optional<std::filesystem::path> root = std::nullopt, Clock clock = {});

  std::filesystem::path root() const;
  // The account's folder; none for an account without key.
  std::optional<std::filesystem::path> folder(std::string_view account) const;

  // The new picture id; throws UploadError.
  std::string save(std::string_view account, std::string_view data_url);
  // The pictures in the order of the ids; throws UploadError.
  std::vector<Image> load(std::string_view account, const std::vector<std::string>& ids) const;
  // How many picture files went; ids of the wrong form and unknown ids are skipped.
  int64_t remove(std::string_view account, const std::vector<std::string>& ids);
  // Every picture of the account; how many went.
  int64_t clear(std::string_view account);
  // The pictures and partial files of every account older than an hour before
  // now (the clock's time when not given); how many went.
  int64_t sweep(std::optional<int64_t> now_ms = std::nullopt);

 private:
  int64_t now() const;
  int64_t sweep_folder(const std::filesystem::path& folder, int64_t now_ms);

  std::optional<std::filesystem::path> root_;
  Clock clock_;
  mutable std::mutex mu_;
};

// ---------------------------------------------------------------------------
// The CLI stream runner and the picture probe (builder_claude_cli.cpp)

inline constexpr std::string_view NOT_INSTALLED = "The Claude CLI (Claude Code) is not installed on this PC.";
inline constexpr std::string_view TOOLS_REFUSED =
    "The Claude CLI started with tools although the station asked for none - the build was stopped. Update Claude "
    "Code.";
inline constexpr std::string_view NO_INIT =
    "The Claude CLI did not report its tools before answering - the build was stopped. Update Claude Code.";
inline constexpr std::string_view STREAM_UNSUPPORTED =
    "This Claude CLI is too old for the AI Creator - update Claude Code (claude update).";
inline constexpr std::string_view IMAGES_UNSUPPORTED = "This Claude CLI cannot take pictures - update Claude Code";
inline constexpr std::string_view PROBE_FAILED = "Claude could not check pictures just now";
inline constexpr std::string_view PROBE_RETRY_TEXT =
    "%s (%s). Picture stays on - the station checks again with the next build with a picture after %d minutes (or "
    "after a restart of the station).";
inline constexpr std::string_view PROBE_PROMPT = "What colour is this image? Answer with one word.";
inline constexpr std::string_view IMAGES_TOO_BIG_TEXT =
    "The pictures are too big for one request - send fewer or smaller pictures.";
inline constexpr std::string_view REQUEST_TOO_BIG_TEXT = "The request is too big for one Claude call - start a new chat.";
inline constexpr std::string_view NO_ANSWER_IN_TIME = "Claude did not answer within %d s.";
inline constexpr std::string_view PICTURE_TYPE_TEXT = "Picture %d is not a PNG, JPEG or WEBP picture.";

inline const std::vector<std::string> STREAM_ARGS = {"--input-format", "stream-json", "--output-format",
                                                     "stream-json", "--verbose"};
inline const std::vector<std::string> NO_TOOLS_ARGS = {"--tools", "", "--strict-mcp-config",
                                                       "--no-session-persistence"};

// The input line: one user event with a text block "Image n:" and an image block
// per picture, then the prompt; compact, non-ASCII as it is, one line break.
struct StreamLine {
  std::string line;
  std::string problem;  // a picture problem; the line is empty then
};
StreamLine stream_line(std::string_view prompt, const std::vector<Image>& images);
struct ImageBlocks {
  json blocks = json::array();
  std::string problem;
};
ImageBlocks _image_blocks(const std::vector<Image>& images);

// Whether an event carries a block whose type ends in "tool_use" or "tool_result".
bool _has_tool_use(const json& event);

// The judge of one CLI call's output, line by line while it runs: the init must
// come first and report no tools, no tool may be used, the last result is the
// answer. feed answers false to stop the process tree.
struct _StreamCheck {
  bool init_ok = false;
  std::string refusal;
  std::optional<json> result;
  int64_t events = 0;
  bool feed(std::string_view line);
};

// The outcome of one call from the runner's result and its check.
Triple _stream_outcome(const ai_bridge::CliLinesResult& run, const _StreamCheck& check);

// The process runner of one call (the provider bridge's run_cli_lines by default).
using CliCall = std::function<ai_bridge::CliLinesResult(
    const std::vector<std::string>& argv, std::string_view stdin_text, int64_t timeout_s,
    const std::optional<std::filesystem::path>& folder, const ai_bridge::LineReader& reader,
    const process::CancelToken* cancel)>;

// What the runs need of their surroundings.
struct CliEnv {
  boost::asio::thread_pool* pool = nullptr;  // required: the CLI and the files run there
  // The job's token: its cancel stops the CLI's process tree. The backstop fires
  // it as well, so after a time-out nothing more may run on it.
  process::CancelToken cancel{};
  CliCall call{};                                       // empty: ai_bridge::run_cli_lines
  builder_ai::Sleeper backstop{};                       // empty: a steady timer
  std::optional<std::filesystem::path> executable{};    // empty: the PATH search
  std::function<double()> mono{};                       // monotonic seconds of the probe; empty: _mono
};

// One call in stream-json mode with every tool off, in an empty folder, the
// request on standard input; flags an older CLI refuses are dropped where that is
// safe. Never throws except ai_bridge::Cancelled.
tasks::Task<Triple> _run_stream(const Settings& settings, std::string prompt, std::vector<Image> images, json model,
                                json effort, json timeout, std::string unsupported, CliEnv env);
tasks::Task<Triple> run_claude_text(const Settings& settings, std::string prompt, json model, json effort,
                                    json timeout, CliEnv env);
tasks::Task<Triple> run_claude_images(const Settings& settings, std::string prompt, std::vector<Image> images,
                                      json model, json effort, json timeout, CliEnv env);

// The key of an installed CLI binary: its real path, modification time (ns) and
// size, and those of its npm package manifest when one lies below it; none when
// the file cannot be examined. Reads the file system.
std::optional<std::string> _binary_key(const std::filesystem::path& executable);

struct ProbeEntry {
  bool ok = false;
  std::string message;
  bool final = false;
  double at = 0;  // monotonic seconds
};
struct ProbeResult {
  bool ok = false;
  std::string message;
};
// A replacement of run_claude_images for the probe.
using ImageRunner = std::function<tasks::Task<std::optional<Triple>>(
    const Settings& settings, std::string prompt, std::vector<Image> images, json model, json effort, json timeout,
    CliEnv env)>;
// Whether the CLI reads pictures, asked once per binary (a transient failure is
// asked again after PROBE_RETRY_S). Never throws except ai_bridge::Cancelled.
tasks::Task<ProbeResult> probe_images(const Settings& settings, CliEnv env, ImageRunner runner = {});
// The cached answer for the executable (the PATH search when none): false without
// a CLI, nothing when it was not checked yet or failed for now. Reads the file
// system, never probes; any thread.
std::optional<bool> probe_state(const std::optional<std::filesystem::path>& executable = std::nullopt);
void reset_probe_cache();
// The cache entry of a key (tests).
std::optional<ProbeEntry> _probe_entry(const std::string& key);

// ---------------------------------------------------------------------------
// The build loop (builder_claude_build.cpp)

inline constexpr std::string_view STEP_BAD = "step must be plan or build";
inline constexpr std::string_view PLAN_BAD = "The plan is not valid - ask for a new plan.";
inline constexpr std::string_view PICTURE_GONE_TEXT = "Picture %d is no longer available - attach it again.";
inline constexpr std::string_view PICTURE_BIG_TEXT = "Picture %d is bigger than 4 MB.";
inline constexpr std::string_view PICTURES_BIG_TEXT = "The pictures of one message may hold at most 6 MB together.";
inline constexpr std::string_view STILL_PROBLEMS_TEXT = "Claude's strategy still has %d problem(s) after %d repairs.";
inline constexpr std::string_view LOST_STRATEGY_TEXT = "Claude's last answer held no strategy after %d repairs.";
inline constexpr std::string_view NO_STRATEGY_TEXT = "Claude sent no strategy in %d answers.";
inline constexpr std::string_view CLAUDE_FAILED = "Claude failed.";
inline constexpr std::string_view SYSTEM_EXCERPT = "[system prompt with catalog and examples: %d chars]";

json _empty_stats();

// The pictures of the travelling ids: from a map by id, or from a list of the same
// length in order; a missing entry is "no longer available".
struct Collected {
  std::vector<Image> images;
  std::string code, text;  // empty when the pictures pass
};
Collected _collect_images(const std::vector<std::string>& ids, const std::map<std::string, Image>& images);
Collected _collect_images(const std::vector<std::string>& ids, const std::vector<std::optional<Image>>& images);

// A progress report: {phase "", attempt 0, repair 0, maxRepairs 3, problems 0}
// overwritten by the given fields; a failing callback is logged and ignored.
using ProgressFn = std::function<void(const json& fields)>;
ProgressFn _progress_fn(BuildJobs::Progress callback);

// The audit of a run: called once (in a worker) when the model was asked; its
// answer is the stored record's id.
using AuditFn = std::function<int64_t(const json& entry)>;
// Hands the entry to the callback in a worker; a failure is a logged warning.
tasks::Task<void> _call_audit(boost::asio::thread_pool& pool, AuditFn audit, json entry);

struct AuditParts {
  std::string user, model, effort;
  bool ok = false;
  std::string excerpt;
  int64_t prompt_chars = 0;
  std::vector<std::string> answers;
  std::vector<Image> images;
  int64_t attempts = 0;
  json problems = json::array();  // problem records; the error-level messages go in
  std::string error;
  json stats = nullptr;
  std::string name;
  bool refine = false;
  std::string step, status;
};
json _audit_entry(const AuditParts& parts);

struct BuildRequest {
  json messages = json::array();
  std::map<std::string, Image> images;  // picture id -> picture
  json strategy = nullptr;              // the open strategy, or null
  json rights = nullptr;
  json model = "", effort = "";
  std::string root_default = "NQ", tf_default = "5m";
  std::optional<std::vector<std::string>> known_roots;
  builder::TimeframeReader canonical_tf;
  std::optional<std::vector<std::string>> timeframes;
  std::string user;
  std::optional<int64_t> now_ms;
  json step = "build";
  json plan = nullptr;
};
// Replacements of the runners and the probe (tests); empty: this module's own.
using TextRunner = std::function<tasks::Task<std::optional<Triple>>(const Settings& settings, std::string prompt,
                                                                   json model, json effort, json timeout, CliEnv env)>;
using Prober = std::function<tasks::Task<ProbeResult>(const Settings& settings, CliEnv env)>;
struct BuildDeps {
  boost::asio::thread_pool* pool = nullptr;  // required: preparation, judgements, the audit
  CliEnv cli{};                              // the pool is filled in from above when empty
  BuildJobs::Progress progress{};
  AuditFn audit{};
  TextRunner text_runner{};
  ImageRunner image_runner{};
  Prober prober{};
  std::function<double()> clock_s{};  // the run time; empty: the steady clock
};
// One AI Creator plan or build run: the result record (keys in their order). The
// settings are copied when the run starts.
tasks::Task<json> run_build(Settings settings, BuildRequest request, BuildDeps deps);

}  // namespace qzv::builder_claude
