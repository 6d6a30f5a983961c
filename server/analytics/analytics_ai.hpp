#pragma once
// The analytics window's AI analysis, the pure half: the day packet a model reads
// as its only knowledge of a market, the prompt fitted to a provider's character
// budget, and the reading of the model's answer into checked marks.
//
// Nothing here calls a provider, touches a store or needs the event loop; every
// function may run in any worker thread. The one cleaning of outside text
// (clean_text, _quoted_title) and the answer search (raw_decode, _span_end,
// find_last_object, _answer_number) are shared with the builder's AI runs.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_text.hpp"
#include "analytics/analytics_days.hpp"
#include "core/config.hpp"
#include "platform/json_out.hpp"

namespace qzv::analytics_ai {

using analytics_days::AnalyticsError;
using config::Settings;

// ===========================================================================
// The day packet

inline constexpr size_t MAX_DAY_ROWS = 20;
inline constexpr size_t MAX_BARS = 60;
inline constexpr size_t MAX_TRADES = 15;
inline constexpr int64_t TRADE_WINDOW_MS = 172800000;  // 48 hours
inline constexpr size_t MAX_NEWS_PAST = 10;
inline constexpr size_t MAX_NEWS_NEXT = 5;
inline constexpr size_t MAX_GEX_ZONES = 10;
inline constexpr size_t MAX_GEX_HIST = 3;
inline constexpr size_t MAX_NOTES = 3;
using ai_text::TITLE_MAX;
inline constexpr size_t ATR_DAYS = 14;
inline constexpr double REACTED = 1.3;
inline constexpr double PRICE_BAND = 0.08;

inline const std::vector<std::string> DAY_COLS = {"date",   "o",      "h",      "l",      "c",      "v",
                                                  "vpPoc",  "vpVah",  "vpVal",  "tpoPoc", "tpoVah", "tpoVal"};
inline const std::vector<std::string> BAR_COLS = {"time", "o", "h", "l", "c", "v"};
inline const std::vector<std::string> LEVEL_COLS = {"label", "price"};
inline const std::vector<std::string> ZONE_COLS = {"price", "gexM"};
inline const std::vector<std::string> HIST_COLS = {"time", "callWall", "putWall", "flip", "regime"};
inline const std::vector<std::string> TRADE_COLS = {"time",   "right",    "strike",    "price",
                                                    "expiry", "dte",      "contracts", "premiumM",
                                                    "status", "confirmed", "side",     "delta"};
inline const std::vector<std::string> NEWS_COLS = {"time", "kind", "rank", "title", "reaction"};

// Section ranks, most important first; the prompt builder cuts from the end.
inline const std::vector<std::string> ANALYTICS_PRIORITY = {"derived", "days",         "levels", "gex",
                                                            "bars",    "optionTrades", "news"};
inline const std::vector<std::string> OLLAMA_PRIORITY = {"derived", "days",   "gex", "optionTrades",
                                                         "levels",  "bars",   "news"};

inline constexpr std::array<std::string_view, 10> POSITION_LEVELS = {
    "PDH", "PDL", "PDC", "PD POC", "PD VAH", "PD VAL", "ONH", "ONL", "IBH", "IBL"};
inline constexpr std::array<std::string_view, 2> HEADLINE_KINDS = {"wiki", "whitehouse"};

inline constexpr std::string_view WITHHELD =
    "no futures basis - flip, walls and zones would be in index points, so they are left out";
inline constexpr std::string_view NO_OPTION_DATA = "no option data for this market";

// One size tier of the compact packet for local models. The defaults are the
// smallest tier, so a partial set of limits takes the rest from it.
struct CompactLimits {
  size_t days = 4;
  size_t bars = 12;
  size_t levels = 10;
  size_t option_trades = 5;
  size_t news_past = 3;
  size_t news_next = 2;
  size_t zones = 3;
  size_t hist = 0;  // 0 removes the GEX history
  bool gex_compact = true;
};
inline constexpr std::array<CompactLimits, 5> OLLAMA_TIERS = {{
    {15, 40, 18, 10, 6, 4, 8, 3, false},
    {10, 24, 14, 5, 4, 3, 6, 0, true},
    {7, 16, 12, 5, 3, 2, 5, 0, true},
    {5, 12, 10, 5, 3, 2, 4, 0, true},
    {4, 12, 10, 5, 3, 2, 3, 0, true},
}};
inline constexpr CompactLimits OLLAMA_LIMITS = OLLAMA_TIERS[4];
// The keys a compact GEX block keeps (basisOk only when it is false).
inline const std::vector<std::string> GEX_COMPACT = {"available", "reason", "regime", "totalBn",  "flip",
                                                     "callWall",  "putWall", "zones", "basis", "withheld",
                                                     "notes"};

// An insertion-ordered object: the header, the ranked sections and `_meta`.
using AiPacket = json;

// The packet of one market. Each payload may be an object, a JSON text (a string
// value) or null for nothing; any other value counts as nothing. live: a splice
// record used in place of the answer's own. tf: the wanted timeframe of `bars`.
// now_ms: the clock (empty: the wall clock). Throws AnalyticsError when the days
// answer reports a failure and json::parse_error for a text that is no JSON.
AiPacket build_context(const json& days_payload, const json& options_payload = nullptr,
                       const json& news_payload = nullptr, const json& live = nullptr, std::string_view tf = "1d",
                       std::optional<int64_t> now_ms = std::nullopt);

// What a model reads: every key of the packet but `_meta`, in order.
json packet_of(const json& packet);

// A shorter copy of a model's packet (the output of packet_of) for local models.
json compact_context(const json& packet, const CompactLimits& limits = OLLAMA_LIMITS);

// The one cleaning of outside text (shared with the builder's AI runs).
using ai_text::_quoted_title;
using ai_text::clean_text;

// ===========================================================================
// Prompts, answer and marks

inline constexpr size_t MAX_LEVELS = 10;
inline constexpr size_t MAX_ZONES = 6;
inline constexpr size_t MAX_SCENARIOS = 3;
inline constexpr size_t SUMMARY_MAX = 400;
inline constexpr size_t ANALYSIS_MAX = 3500;
inline constexpr size_t LABEL_MAX = 40;
inline constexpr size_t WHY_MAX = 160;
inline constexpr size_t SOURCE_MAX = 60;
inline constexpr size_t NOTE_MAX = 160;
inline constexpr size_t QUESTION_MAX = 1000;
using ai_text::ANSWER_NUMBER_MAX;
using ai_text::MAX_REPAIRS;
using ai_text::PARSE_MAX_CHARS;

inline constexpr std::array<std::string_view, 4> LEVEL_KINDS = {"support", "resistance", "magnet", "pivot"};
inline constexpr std::array<std::string_view, 4> ZONE_KINDS = {"demand", "supply", "balance", "target"};
inline constexpr std::array<std::string_view, 2> SIDES = {"long", "short"};
inline constexpr std::array<std::string_view, 3> BIASES = {"long", "short", "neutral"};
inline constexpr std::array<std::string_view, 3> AI_PROVIDERS = {"ollama", "claude", "codex"};

inline constexpr std::string_view DEFAULT_QUESTION =
    "Analyse this market for the rest of the running session and the next one: regime, key levels, scenarios and "
    "risks.";
inline constexpr int64_t DEFAULT_AI_CONTEXT_CHARS = 22000;
inline constexpr int64_t DEFAULT_OLLAMA_CONTEXT_CHARS = 7000;

// The checked request parameters {provider, model, effort, root, tf, days,
// question, auto}. Throws AnalyticsError 400 "bad_request" (with the root) for a
// bad provider, timeframe, model or effort.
json normalise_params(const json& params, const Settings& settings);

using ai_text::DATA_NOTE;
// The system prompt whose legend covers exactly the given sections (nothing: all).
std::string system_prompt(const std::optional<std::vector<std::string>>& sections = std::nullopt);
extern const std::string SYSTEM_PROMPT;  // the full text

struct Prompts {
  std::string prompt;
  std::vector<std::string> dropped;
  int64_t cap = 0;
};
// The prompt of a packet (with or without `_meta`) for a provider within its budget.
Prompts build_prompts(const json& packet, std::string_view provider, std::string_view question,
                      const Settings& settings, std::string_view model = {});

struct Budget {
  int64_t cap = 0;
  std::vector<std::string> ranking;
};
// Cap and ranking of a local-model-server run: a cloud model gets the budget of
// the command-line tools, a local one the small budget and the local ranking.
Budget _ollama_budget(const Settings& settings, std::string_view model);

struct Fitted {
  std::string prompt;
  std::vector<std::string> dropped;
  std::string system;  // the system prompt that went along
};
// The full packet and the five compact tiers, the first with the fewest cut sections.
Fitted _ollama_prompt(std::string_view question, const json& packet, int64_t cap,
                      const std::vector<std::string>& ranking = OLLAMA_PRIORITY);
// The most sections of one packet that fit, with a legend of exactly those.
Fitted _fit_sections(std::string_view question, const json& packet, int64_t cap,
                     const std::vector<std::string>& ranking);

// --- Answer search, shared with the builder's AI runs.

using ai_text::_span_end;
using ai_text::Decoded;
using ai_text::find_last_object;
using ai_text::raw_decode;

// The answer object of a model's text: the last object with bias, summary or
// analysis, or with two of levels, zones, scenarios and confidence.
std::optional<json> parse_answer(std::string_view text);
bool looks_like_answer(const json& value);

using ai_text::_answer_number;

// AiMarkings {valid, problems, marks {levels, zones, scenarios}, bias, confidence,
// summary, analysis}: every mark of the answer checked against the packet.
json validate_markings(const json& answer, const json& packet);

}  // namespace qzv::analytics_ai
