// The prompt of a Custom AI run: the system prompt whose legend covers exactly the
// sections that travel, the trader's question, and the fitting of both with the
// packet into the provider's character cap.
#include <algorithm>

#include "ai/ai_bridge.hpp"
#include "ai/ai_text.hpp"
#include "builder/service/builder_ai.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

const std::string ROLE =
    "You are a futures and crypto market analyst inside an alert builder. You get one compact JSON packet on one "
    "market and the trader's own question about it. Your answer can ring an alert for the trader; it never places "
    "an order. The packet is all you know: you see no chart and no order book.";

const std::string LEGEND_HEAD =
    "PACKET. Prices are in the instrument's units, times on the exchange clock, rows oldest first.";
const std::string LEGEND_HEADER =
    "instrument {symbol,root,label,tickSize,decimals,pointValue,exchange,rth}: rth = regular hours [start,end]; "
    "timeframe of the bars; clock {exchange,tz,weekday,utc}: now; quote {last,bid,ask,bidSize,askSize,fresh}: "
    "null = unknown, fresh false = the last price is old.";

// The key is compared with the packet's section names, and the text becomes one line of the legend
// when that section travels.
struct LegendLine {
  const char* key;
  const char* text;
};
// The order of this table is the order of the legend lines in the prompt, whatever order the
// caller's keys have. A key without an entry here adds no line, so a new section needs one both
// here and in ALL_KEYS.
const LegendLine LEGEND_LINES[] = {
    {"bars",
     "bars [time,o,h,l,c,v,delta,cvd,buy,sell,vwap]: a date in front starts a new day; the last row is the bar "
     "still forming; null order flow means not measured."},
    {"sessionProfile",
     "sessionProfile {poc,vah,val,total}: point of control, value area high and low and total volume of the "
     "running session; topLevels [price,bid,ask,total] its busiest prices."},
    {"dailyLevels",
     "dailyLevels {open,high,low}: of the running session; prevOpen, prevHigh, prevLow, prevClose: of the "
     "session before."},
    {"bigTrades",
     "bigTrades [time,price,qty,side,kind]: kind big, absorption, initiative, stop run, sweep or iceberg; "
     "bigTradeThreshold is the minimum size of a big trade."},
    {"news",
     "news {past,next} [time,currency,impact,title,forecast,previous,actual]: economic calendar; minsToNextNews: "
     "minutes to the next event (null = none known)."},
    {"analytics",
     "analytics {levels,derived,priceSpaceOk,ageMin}: key levels (name to price) and derived context from delayed "
     "daily candles; priceSpaceOk false = an offset from the live contract is possible; ageMin = minutes since "
     "fetching."},
};
// Explains the _dropped list that _fit_variant writes into the packet, so the model does not read
// a cut section as an empty one.
const std::string LEGEND_TAIL =
    "unavailable lists sections asked for but not delivered, _dropped sections cut for size: both are unknown, "
    "never empty or zero. A missing section was not provided: never guess it.";

// The entries carry no numbers of their own: build_system counts them, so a rule can be added or
// moved without renumbering.
const std::vector<std::string> RULES = {
    "Use only numbers from the packet or simple arithmetic on them; never invent a price, time or event.",
    "alert=true only when the condition the question asks about is met now in the packet; alert=false when in "
    "doubt, when data it needs is missing, on quote.fresh false or a simulated instrument.",
    "bias is the side the data favours for the trader's horizon; neutral with a low confidence is a valid answer.",
    "confidence 0..1 says how clearly the packet supports your answer.",
    "Every level price lies on the tick and within 8% of quote.last.",
    "This is market analysis for an alert, not investment advice.",
};

const std::string OUTPUT =
    "OUTPUT: exactly one JSON object in one fenced code block marked json, nothing else:\n"
    R"({"bias":"long|short|neutral","confidence":<0..1>,"alert":<true|false>,"summary":"<=600 chars, conclusion first, plain text","levels":[{"price":<number>,"label":"<=40 chars"}] (max 6, may be empty)})"
    "\nWrite the summary in the language of the question; keep the JSON keys in English.";

// Only sections that can be cut or be absent from the legend are listed. The instrument,
// timeframe, clock and quote are explained by LEGEND_HEADER in every prompt.
const std::vector<std::string> ALL_KEYS = {"bars", "sessionProfile", "dailyLevels", "bigTrades", "news", "analytics"};

// Joins role, legend, numbered rules, output format and data note with blank lines between them.
// Only the section lines depend on keys; a key that is not in LEGEND_LINES is ignored.
std::string build_system(const std::vector<std::string>& keys) {
  std::string legend = LEGEND_HEAD + "\n" + LEGEND_HEADER;
  for (const LegendLine& l : LEGEND_LINES)
    if (std::find(keys.begin(), keys.end(), l.key) != keys.end()) legend += std::string("\n") + l.text;
  legend += "\n" + LEGEND_TAIL;
  std::string rules = "RULES.";
  for (size_t i = 0; i < RULES.size(); ++i) rules += " " + std::to_string(i + 1) + ") " + RULES[i];
  return ROLE + "\n\n" + legend + "\n\n" + rules + "\n\n" + OUTPUT + "\n\n" + std::string(ai_text::DATA_NOTE);
}

// The date of a dated row time ("03-03 15:50"), or empty.
std::string date_of(const json& row) {
  if (!row.is_array() || row.empty() || !row[0].is_string()) return {};
  const std::string& t = row[0].get_ref<const std::string&>();
  // A time such as "03-03 15:50" gives "03-03", while a plain "15:50" has no blank and gives an
  // empty string.
  const size_t blank = t.find(' ');
  return blank == std::string::npos ? std::string() : t.substr(0, blank);
}

}  // namespace

// Works on a copy, so the caller can apply every step to the same full packet. A section that is
// missing, has another type or is already short enough stays as it is.
json _trimmed(const json& packet, const TrimStep& step) {
  json out = packet;
  // The strict comparison also keeps the subtraction below from wrapping around, as the sizes are
  // unsigned.
  if (out.contains("bars") && out["bars"].is_array() && out["bars"].size() > step.bars) {
    const json& all = packet["bars"];
    // Rows run oldest first, so the newest ones are kept: with 300 bars and a step of 100, copying
    // starts at index 200.
    const size_t from = all.size() - step.bars;
    json rows(json::value_t::array);
    for (size_t k = from; k < all.size(); ++k) rows.push_back(all[k]);
    // Only the first row of a day carries the date. When the cut falls inside a day, that row is
    // gone and the kept rows would have no date at all.
    if (!rows.empty() && date_of(rows[0]).empty() && rows[0].is_array() && !rows[0].empty() && rows[0][0].is_string()) {
      // Walks back from the row just before the cut to the nearest dated one. The test runs before
      // the decrement, so index 0 is still visited and a start of 0 ends at once.
      for (size_t k = from; k-- > 0;) {
        const std::string d = date_of(all[k]);
        if (!d.empty()) {
          // With "03-03 09:30" as the dated row and "11:15" as the first kept one, that row
          // becomes "03-03 11:15".
          rows[0][0] = d + " " + rows[0][0].get<std::string>();
          break;
        }
      }
    }
    out["bars"] = std::move(rows);
  }
  if (out.contains("bigTrades") && out["bigTrades"].is_array() && out["bigTrades"].size() > step.big) {
    const json& all = packet["bigTrades"];
    json rows(json::value_t::array);
    for (size_t k = all.size() - step.big; k < all.size(); ++k) rows.push_back(all[k]);
    out["bigTrades"] = std::move(rows);
  }
  if (out.contains("news") && out["news"].is_object()) {
    // A reference into the copy, so the assignments below change out and leave the packet alone.
    json& n = out["news"];
    if (n.contains("past") && n["past"].is_array() && n["past"].size() > step.news) {
      json rows(json::value_t::array);
      const json& all = packet["news"]["past"];
      // Past events keep their end and coming events their start, so both lists keep the rows
      // nearest to now.
      for (size_t k = all.size() - step.news; k < all.size(); ++k) rows.push_back(all[k]);
      n["past"] = std::move(rows);
    }
    if (n.contains("next") && n["next"].is_array() && n["next"].size() > step.news) {
      json rows(json::value_t::array);
      for (size_t k = 0; k < step.news; ++k) rows.push_back(n["next"][k]);
      n["next"] = std::move(rows);
    }
  }
  return out;
}

// Finds the longest run of sections, in priority order, that fits the cap together with a legend
// written for exactly those sections. Each try rebuilds packet and system prompt, because leaving
// out a section also shortens the legend.
BuiltPrompt _fit_variant(const std::string& question, const json& packet, int64_t cap) {
  std::vector<std::string> present;
  for (const std::string& name : BUILDER_PRIORITY)
    if (packet.contains(name)) present.push_back(name);
  // Counts down from all present sections to none: with three present, k is 3, 2, 1 and then 0.
  for (size_t k = present.size() + 1; k-- > 0;) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < k; ++i) kept.push_back(present[i]);
    std::vector<std::string> dropped;
    // Lists the cut sections from the lowest priority upwards. The order matters, because the
    // whole list is compared with the one build_capped_prompt returns: of A, B, C with k = 1 it is
    // C, B.
    for (size_t i = present.size(); i-- > k;) dropped.push_back(present[i]);
    json trial = json::object();
    // Keys outside BUILDER_PRIORITY are never in the dropped list, so they stay in every trial.
    for (auto it = packet.begin(); it != packet.end(); ++it)
      if (std::find(dropped.begin(), dropped.end(), it.key()) == dropped.end()) trial[it.key()] = it.value();
    if (!dropped.empty()) trial["_dropped"] = dropped;
    std::vector<std::string> legend_keys;
    // Taken from the trial and not from the packet, so that the legend never describes a section
    // that was just removed.
    for (const std::string& key : ALL_KEYS)
      if (trial.contains(key)) legend_keys.push_back(key);
    auto capped = ai_bridge::build_capped_prompt(question, trial, cap, build_system(legend_keys), BUILDER_PRIORITY);
    // Equal lists mean that the cap forced out nothing beyond what this trial had already left
    // out, so legend and packet agree. Otherwise the next round removes one more section itself.
    // At k = 0 nothing is left to try and the result is taken as it comes.
    if (capped.dropped == dropped || k == 0) return {std::move(capped.prompt), std::move(capped.dropped)};
  }
  return {};  // not reached: k == 0 always returns
}

namespace {

// Zero and negative settings count as not set and give the fallback.
int64_t cap_setting(const Settings& settings, std::string_view key, int64_t fallback) {
  const int64_t v = settings.integer(key, 0);
  return v > 0 ? v : fallback;
}

}  // namespace

// Has to stay below the constants it is built from: within one source file, globals are
// initialised in the order of their definition.
const std::string BUILDER_SYSTEM = build_system(ALL_KEYS);

// No value means the full legend, whereas an empty list means a legend with head and tail but no
// section lines.
std::string system_prompt(const std::optional<std::vector<std::string>>& keys) {
  if (!keys) return BUILDER_SYSTEM;
  return build_system(*keys);
}

std::string clean_question(const json& question) {
  std::string q = ai_text::clean_text(question, PROMPT_MAX, true);
  if (q.empty()) q = DEFAULT_AI_QUESTION;
  return q;
}

EffectiveModel effective_model(const Settings& settings, std::string_view provider, std::string_view model) {
  const std::string p = pyfmt::lower_ascii(pyfmt::strip(provider));
  std::string name = pyfmt::strip(model);
  if (p == "ollama") {
    if (name.empty()) name = settings.str("ollama_text_model");
    // The replacement comes before the cloud test, so the flag belongs to the model that is really
    // named in the result.
    name = ai_bridge::replace_retired(settings, name, false).model;
    const bool cloud = ai_bridge::is_ollama_cloud_model(name);
    return {name, cloud};
  }
  if (p == "claude" || p == "codex") {
    if (name.empty()) name = settings.str(p == "claude" ? "claude_model" : "codex_model");
    return {name, true};
  }
  // A provider not known here keeps the given name and counts as cloud.
  return {name, true};
}

// Only an Ollama model that runs locally gets the Ollama cap; everything else shares the wide one.
int64_t prompt_cap(const Settings& settings, std::string_view provider, std::string_view model) {
  const int64_t wide = cap_setting(settings, "ai_context_chars", DEFAULT_AI_CONTEXT_CHARS);
  if (pyfmt::lower_ascii(pyfmt::strip(provider)) != "ollama") return wide;
  if (effective_model(settings, provider, model).cloud) return wide;
  return cap_setting(settings, "ollama_context_chars", DEFAULT_OLLAMA_CONTEXT_CHARS);
}

// Prefers shorter sections to missing ones: the full packet is tried first, then each trim step,
// until a variant drops no section. If none manages that, the one with the fewest dropped sections
// wins.
BuiltPrompt build_prompt(const Settings& settings, std::string_view provider, std::string_view model,
                         const json& question, const json& packet) {
  const std::string q = clean_question(question);
  const int64_t cap = prompt_cap(settings, provider, model);
  json base = json::object();
  // A packet that is no object counts as empty. An incoming _dropped list is left out, since
  // _fit_variant writes its own for what it cuts.
  if (packet.is_object())
    for (auto it = packet.begin(); it != packet.end(); ++it)
      if (it.key() != "_dropped") base[it.key()] = it.value();
  std::optional<BuiltPrompt> best;
  for (size_t i = 0; i <= TRIM_STEPS.size(); ++i) {
    // Each step trims the full base and not the result of the step before, so its counts apply
    // directly.
    BuiltPrompt f = _fit_variant(q, i == 0 ? base : _trimmed(base, TRIM_STEPS[i - 1]), cap);
    // On a tie the earlier variant stays: with 2, 1 and 1 dropped sections, the second is
    // returned.
    if (!best || f.dropped.size() < best->dropped.size()) best = std::move(f);
    if (best->dropped.empty()) break;
  }
  // The loop body runs at least once, for the untrimmed packet, so best holds a value here.
  return std::move(*best);
}

}  // namespace qzv::builder_ai
