#pragma once
// The builder's Custom AI runs: the schedule of their nodes (on the market clocks
// of builder_ai_clock, which the node families share), the packet and prompt of one
// run, the model check, the answer reading, the run itself and the registry of
// running jobs.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/engine/builder_ai_clock.hpp"
#include "core/config.hpp"
#include "core/sessions.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder_ai {

// ---------------------------------------------------------------------------
// The AI run schedule of a Custom AI node: pure rules over epoch ms, in exchange
// time (each takes the exchange zone last). A node runs every N minutes or daily
// at a time, within its hours ("rth", "market" or "always"); every slot lies 20 s
// after its grid time, stays due for at most one interval (never more than 30
// minutes), and older slots lapse.

inline constexpr int64_t DAILY_EVERY = 1440;
inline constexpr int DEFAULT_AT_MIN = 8 * 60;        // 08:00
inline constexpr int64_t AFTER_CLOSE_MS = 20000;
inline constexpr int64_t LATE_MAX_MS = 30 * 60000;
inline constexpr int64_t CLOCK_JUMP_MS = 5 * 60000;
inline constexpr int SEARCH_STEPS = 64;
inline constexpr int64_t MIN_EVERY_DEFAULT = 5;
inline constexpr int64_t COOLDOWN_DEFAULT_MIN = 15;

// A whole number of a JSON value: an integer, a finite float cut toward zero, or a
// text of a whole decimal number (blanks around allowed); none for anything else
// (booleans included).
std::optional<int64_t> whole_number(const json& value);
// The minimum interval as the schedule reads it: a whole number, 5 when missing, 1..1440.
int64_t min_interval(const json& value);
// The node's `every` in minutes (0: manual only), at most 1440 and raised to the minimum.
int64_t every_of(const json& params, int64_t min_every = MIN_EVERY_DEFAULT);
// The node's hours mode: "rth", "market" or "always" (anything else reads as "rth").
std::string hours_of(const json& params);

// Whether a daily slot may run: always and crypto open; market: the session is open
// at the slot; rth: the slot's exchange weekday is Monday to Friday.
bool daily_gate(std::string_view root, int64_t slot_ms, std::string_view mode,
                const sessions::Zone& zone = sessions::EXCHANGE);
// The next opening of the mode's hours at or after t (interval schedules), or none.
std::optional<int64_t> next_opening(std::string_view root, int64_t t, std::string_view mode,
                                    const sessions::Zone& zone = sessions::EXCHANGE);
// The first interval slot strictly after t (every < 1440 minutes, bar length bar_ms).
// A wall time that occurs twice gives both instants; one that does not occur is
// tried with both offsets of the day, so a slot never appears twice.
std::optional<int64_t> interval_slot_after(int64_t t, int64_t every_min, int64_t bar_ms = 0,
                                           const sessions::Zone& zone = sessions::EXCHANGE);
// The first daily slot (atTime, "HH:MM" exchange time, 08:00 when unreadable) strictly after t.
std::optional<int64_t> daily_slot_after(int64_t t, const json& at_time, const sessions::Zone& zone = sessions::EXCHANGE);

// The next scheduled slot of a node, or none (manual, unknown market, nothing found).
// The node is due when the slot is at or before now.
std::optional<int64_t> next_due(const json& params, std::optional<int64_t> last_run, int64_t now, std::string_view root,
                                int64_t min_every = MIN_EVERY_DEFAULT, int64_t bar_ms = 0,
                                const sessions::Zone& zone = sessions::EXCHANGE);
// Whether the node's hours are open now (the daily gate for daily nodes).
bool hours_ok_now(const json& params, std::string_view root, int64_t now, int64_t min_every = MIN_EVERY_DEFAULT,
                  const sessions::Zone& zone = sessions::EXCHANGE);
// The last run of a node from a last-run map ("sid:nodeId" -> ms or {ts}), or none.
std::optional<int64_t> last_run_of(const json& last_runs, std::string_view sid, std::string_view node_id);
// The (strategy id, node id) pairs of the armed strategies' AI nodes due now, in
// start order: by slot, then last run (never run first), strategy id, node id.
std::vector<std::pair<std::string, std::string>> due_ai_nodes(const std::vector<json>& strategies,
                                                              const json& last_runs, int64_t now,
                                                              int64_t min_every = MIN_EVERY_DEFAULT,
                                                              const sessions::Zone& zone = sessions::EXCHANGE);
// Whether a triggered run may start now: past its cooldown and inside its hours.
bool trigger_allowed(const json& params, std::optional<int64_t> last_run, int64_t now, std::string_view root,
                     int64_t min_every = MIN_EVERY_DEFAULT, const sessions::Zone& zone = sessions::EXCHANGE);

}  // namespace qzv::builder_ai

namespace qzv::builder {
struct EvalContext;
}

namespace qzv::builder_ai {

using config::Settings;

// ---------------------------------------------------------------------------
// The packet and the prompt of a Custom AI node. The packet is a whitelist: each
// field is built from a named source of the evaluation context, nothing passes
// through. Pure; runs in a worker.

inline constexpr size_t MAX_BARS = 40;
inline constexpr size_t MAX_TOP_LEVELS = 12;
inline constexpr size_t MAX_BIG = 25;
inline constexpr size_t MAX_NEWS_PAST = 6;
inline constexpr size_t MAX_NEWS_NEXT = 8;
inline constexpr size_t PROMPT_MAX = 2000;
inline constexpr size_t MAX_ANALYTICS_LEVELS = 40;

struct TrimStep {
  size_t bars, big, news;
};
inline constexpr std::array<TrimStep, 2> TRIM_STEPS = {{{20, 12, 4}, {10, 6, 2}}};

// Droppable sections, most important first.
inline const std::vector<std::string> BUILDER_PRIORITY = {"dailyLevels", "sessionProfile", "bars",  "analytics",
                                                          "research",    "bigTrades",      "news"};
// The include keys in their fixed order, and a node's default choice.
inline const std::vector<std::string> INCLUDE_KEYS = {"bars", "profile", "levels", "bigtrades",
                                                      "news", "analytics", "research"};
inline const std::vector<std::string> DEFAULT_INCLUDE = {"bars", "profile", "levels"};

inline constexpr std::string_view DEFAULT_AI_QUESTION =
    "Give your bias for the next 30-60 minutes with a confidence and a one-sentence reason. There is no alert "
    "condition: answer alert false.";
inline constexpr int64_t DEFAULT_AI_CONTEXT_CHARS = 22000;
inline constexpr int64_t DEFAULT_OLLAMA_CONTEXT_CHARS = 7000;

// The include value of a node as the ordered list of known keys: a comma-separated
// text or a list; null gives the default; any other kind nothing.
std::vector<std::string> include_keys(const json& include);

// The packet of one market. include: the node's `include` value (null: the
// default); rights: the account's rights (only `tv` is read); now: epoch ms.
json build_ai_context(const builder::EvalContext& ctx, const json& include, const json& rights, int64_t now);

// The system prompt with legend lines for the given packet keys (none: all six).
std::string system_prompt(const std::optional<std::vector<std::string>>& keys = std::nullopt);
extern const std::string BUILDER_SYSTEM;

// The trader's question cleaned and capped, or the default question.
std::string clean_question(const json& question);

struct EffectiveModel {
  std::string model;
  bool cloud = false;
};
// The model that really computes, and whether it computes in a cloud.
EffectiveModel effective_model(const Settings& settings, std::string_view provider, std::string_view model);
// The character cap of the whole prompt for a provider and model.
int64_t prompt_cap(const Settings& settings, std::string_view provider, std::string_view model);

struct BuiltPrompt {
  std::string prompt;
  std::vector<std::string> dropped;
};
// The prompt within the provider's cap: the untrimmed packet and its trimmed
// variants, the one that loses the fewest sections.
BuiltPrompt build_prompt(const Settings& settings, std::string_view provider, std::string_view model,
                         const json& question, const json& packet);

// One variant of the packet with its lists cut to a trim step (the first kept bar
// takes the date of the nearest earlier dated row), and the prompt of one variant
// with the most sections that fit.
json _trimmed(const json& packet, const TrimStep& step);
BuiltPrompt _fit_variant(const std::string& question, const json& packet, int64_t cap);

// ---------------------------------------------------------------------------
// The answer and the run

inline constexpr size_t SUMMARY_MAX = 600;
inline constexpr size_t LABEL_MAX = 40;
inline constexpr size_t MAX_LEVELS = 6;
inline constexpr double PRICE_BAND = 0.08;
inline constexpr size_t TEXT_MAX = 20000;
inline constexpr size_t ERROR_MAX = 500;
inline constexpr int64_t TIMEOUT_MAX_S = 180;
inline constexpr int64_t BACKSTOP_S = 30;
inline constexpr int64_t OLLAMA_NUM_PREDICT = 900;

// The model and effort check shared by every AI run of the builder and the AI
// Creator: an empty text when both may be passed to a provider, else the first
// problem sentence. A missing (null) value counts as empty; any other non-text
// value is refused (texts pass as JSON strings). The characters are checked before
// the leading "-", so a bad character is named first.
inline constexpr size_t MODEL_NAME_MAX = 80;
inline constexpr size_t EFFORT_MAX = 12;
std::string check_model_args(const json& model, const json& effort);

// Whether s holds the lower-case ASCII word at `at`, in any case (the picture data
// of a build record and the secrets of a chat are found so).
bool starts_ci(std::string_view s, size_t at, std::string_view word);

// The answer object of a reply (an enclosing answer wins over one nested in it,
// an earlier version ends the search), or none.
std::optional<json> find_answer(std::string_view text);

// {bias, confidence, alert, summary, levels, valid, problems, found}. Pure.
json parse_ai_answer(std::string_view text, const json& tick, const json& last, const json& decimals = nullptr);

// The time limit of one run in whole seconds (1 .. 180).
int64_t run_timeout(const Settings& settings, std::optional<double> limit = std::nullopt);

}  // namespace qzv::builder_ai
