// The two example strategies, held by the engine in normal form.
#include <stdexcept>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_internal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

namespace {

// Builds the two example strategies as node and link graphs, has the engine's analysis turn them
// into normal form, and hands out copies on request. The builders describe a graph as compact
// tables, strategy_of turns those into JSON and analyzes it, and build_examples stores the results
// in the engine's examples. example_strategy reads from that store, so build_examples has to run
// on an engine before its examples can be fetched. The stored strategies serve as templates, and a
// provider choice is applied to the copy alone.
struct ExNode {
  const char* id;
  const char* type;
  int column;
  int y;
  json params;
};

// A link runs from output port `out` of node `from` to input port `in` of node `to`. Both ends
// must match node ids in the same table. The pointers don't own their text, so they suit string
// literals; strategy_of copies them into JSON strings.
struct ExLink {
  const char* from;
  const char* out;
  const char* to;
  const char* in;
};

// Wraps the tables in a strategy with root NQ and 5m bars, then returns the analyzed form rather
// than the body built here. Columns become x positions as 40 + step * column, so column 2 with a
// step of 264 lands at 568, while y is taken as given.
json strategy_of(const Engine& eng, const char* name, double zoom, int step, const std::vector<ExNode>& nodes,
                 const std::vector<ExLink>& links) {
  json body = json::object();
  body["name"] = name;
  body["root"] = "NQ";
  body["tf"] = "5m";
  body["share"] = true;
  body["notes"] = "";
  body["view"] = json{{"x", 0}, {"y", 0}, {"zoom", zoom}};
  json ns = json::array();
  for (const auto& n : nodes)
    ns.push_back(json{{"id", n.id}, {"type", n.type}, {"x", 40 + step * n.column}, {"y", n.y}, {"params", n.params}});
  body["nodes"] = std::move(ns);
  json ls = json::array();
  int k = 0;
  // Link ids follow table order as l1, l2 and so on, so inserting a link in the middle renumbers
  // those after it.
  for (const auto& l : links)
    ls.push_back(json{{"id", "l" + std::to_string(++k)},
                      {"from", json{{"node", l.from}, {"port", l.out}}},
                      {"to", json{{"node", l.to}, {"port", l.in}}}});
  body["links"] = std::move(ls);
  ValidateOptions opts;
  // The analysis is pointed at the engine passed in, so the example is checked against that
  // engine's own definitions.
  opts.eng = &eng;
  Analysis an = _analyze(body, opts);
  // A mistake in the tables throws here with the problems in the text, so a broken example is
  // never stored.
  if (!an.problems.empty())
    throw std::logic_error("example strategy '" + std::string(name) + "' does not validate: " + an.problems.dump());
  return std::move(an.strategy);
}

// Sets what the example alerts share: sound on, phone off and rearm mode. Names in braces are
// filled in when the alert rings, so "{symbol} crossed the VWAP at {price} ({tf})" becomes "NQ
// 12-26 crossed the VWAP at 21031.50 (5m)".
json alert_params(const char* title, const char* message, const char* level, const char* voice, int cooldown,
                  const char* side) {
  return json{{"title", title},     {"message", message},     {"level", level}, {"voice", voice},
              {"sound", true},      {"phone", false},         {"cooldownSec", cooldown},
              {"mode", "rearm"},    {"side", side}};
}

// Price goes to port a of the cross and VWAP to port b, and the crossing drives the alert. The
// hysteresis of 4 ticks is 1.00 point at a 0.25 tick, which keeps small moves around VWAP from
// counting as crossings.
json simple_strategy(const Engine& eng) {
  std::vector<ExNode> nodes = {
      {"price", "price", 0, 120, json{{"field", "last"}}},
      {"vwap", "vwap", 0, 216, json{{"tf", ""}, {"which", "session"}, {"bands", 1.0}}},
      {"cross", "cross", 1, 152, json{{"dir", "any"}, {"hystTicks", 4}, {"b", 0.0}}},
      {"alert", "alert", 2, 136,
       alert_params("{root} crossed VWAP", "{symbol} crossed the VWAP at {price} ({tf})", "warn", "builder", 120, "none")},
      {"note", "note", 1, 288,
       json{{"text",
             "1. Price and VWAP feed the Cross rule. 2. Cross fires once per crossing. 3. Switch Alerts on - the alert "
             "rings in the dashboard, the chart and this window."}}},
  };
  std::vector<ExLink> links = {{"price", "value", "cross", "a"}, {"vwap", "vwap", "cross", "b"}, {"cross", "cross", "alert", "when"}};
  return strategy_of(eng, "Price crosses VWAP", 1.0, 264, nodes, links);
}

// The number b is the right-hand side when port b has no link, as in sells2 with 2 and aiConf with
// 0.6. Where port b is linked, the linked value is compared instead and callers pass 0.0 as a
// filler.
json compare(const char* op, double b) { return json{{"op", op}, {"b", b}}; }

// Three conditions form the setup: the rejection bar, high RSI and enough big sells. The final
// `entry` node also needs the time and news gates, a price below the prior day high, and an AI
// that says short with confidence of at least 0.6. The node ids here are what the links below, and
// the tests, refer to.
json complex_strategy(const Engine& eng) {
  std::vector<ExNode> nodes = {
      {"noteLocation", "note", 0, 40,
       json{{"text",
             "Location: session VAH and the last price. 'at VAH' is true while price trades within 24 ticks of the "
             "value area high."}}},
      {"profile", "profile", 0, 240, json{{"which", "session"}}},
      {"price", "price", 0, 152, json{{"field", "last"}}},
      {"barHigh", "bar", 0, 472, json{{"tf", ""}, {"field", "high"}, {"offset", 0}}},
      {"barClose", "bar", 0, 384, json{{"tf", ""}, {"field", "close"}, {"offset", 0}}},
      {"atVah", "near", 1, 408, json{{"ticks", 24}}},
      {"highVsVah", "compare", 1, 200, compare("ge", 0.0)},
      {"closeVsVah", "compare", 1, 304, compare("lt", 0.0)},
      {"rejection", "and", 2, 176, json{{"label", "rejection bar"}}},
      {"noteMomentum", "note", 3, 40,
       json{{"text",
             "Momentum & order flow: a closed bar above VAH that closed back below it, RSI over 'RSI level' and 2+ big "
             "sells in 5 minutes."}}},
      {"rsiLevel", "number", 3, 528, json{{"value", 65.0}, {"label", "RSI level"}}},
      {"rsi", "rsi", 3, 152, json{{"length", 14}, {"tf", ""}}},
      {"bigSells", "bigtrades", 3, 344, json{{"minutes", 5}, {"minQty", 0}, {"side", "sell"}, {"kind", "any"}}},
      {"rsiHigh", "compare", 4, 224, compare("gt", 0.0)},
      {"sells2", "compare", 4, 416, compare("ge", 2.0)},
      {"setup", "and", 5, 168, json{{"label", "setup"}}},
      {"noteGates", "note", 0, 560,
       json{{"text",
             "Gates: 08:30-15:00 CT on weekdays, never just before high-impact news, and only below the prior day high "
             "from Analytics."}}},
      {"session", "timewin", 0, 672,
       json{{"from", "08:30"}, {"to", "15:00"}, {"tz", "ct"}, {"days", json::array({"mon", "tue", "wed", "thu", "fri"})}}},
      {"news", "news", 0, 920, json{{"soonMin", 10}, {"highOnly", true}}},
      {"pdh", "anlevel", 0, 832, json{{"level", "pdh"}}},
      {"noNews", "not", 1, 960, json::object()},
      {"belowPdh", "compare", 1, 776, compare("lt", 0.0)},
      {"allowed", "and", 2, 464, json{{"label", "allowed"}}},
      {"noteAi", "note", 5, 584,
       json{{"text",
             "AI: the custom AI runs every 15 min in RTH and when price reaches VAH; it confirms with bias short and "
             "confidence 0.6+."}}},
      {"ai", "aicustom", 2, 832,
       json{{"provider", "claude"},
            {"model", ""},
            {"effort", ""},
            {"prompt", COMPLEX_PROMPT},
            {"include", json::array({"bars", "profile", "levels", "bigtrades"})},
            {"every", 15},
            {"atTime", "08:00"},
            {"hours", "rth"},
            {"maxAgeMin", 60},
            {"cooldownMin", 15}}},
      {"aiShort", "enumis", 3, 616, json{{"value", "short"}}},
      {"aiConf", "compare", 3, 792, compare("ge", 0.6)},
      {"biasChanged", "changed", 6, 1040, json::object()},
      {"aiAgrees", "and", 5, 696, json{{"label", "AI agrees"}}},
      {"noteOutput", "note", 7, 128,
       json{{"text",
             "Output: alert 1 rings when setup, gates and AI agree; alert 2 when the AI raises its own alert; alert 3 "
             "when the AI bias changes. Alerts only - never orders."}}},
      {"entry", "and", 6, 440, json{{"label", "short setup confirmed"}}},
      {"alertSetup", "alert", 7, 240,
       alert_params("{root} VAH rejection", "{symbol} {price}: rejected VAH {v1}. AI: {text}", "urgent", "alert", 600,
                    "short")},
      {"alertAi", "alert", 6, 776, alert_params("AI alert {root}", "{text}", "warn", "builder", 300, "none")},
      {"alertBias", "alert", 7, 896,
       alert_params("AI bias changed {root}", "{symbol}: the AI now says {text}", "info", "builder", 300, "none")},
  };
  // The vicinity check atVah leads only to the AI's trigger. It isn't part of `entry`, so the
  // setup alert can ring after price has moved away from VAH. The AI alert and the bias alert hang
  // directly off the AI node and skip the session, news and prior day high gates. The AI's summary
  // supplies the text of all three alerts.
  std::vector<ExLink> links = {
      {"price", "value", "atVah", "a"},          {"profile", "vah", "atVah", "b"},
      {"barHigh", "value", "highVsVah", "a"},    {"profile", "vah", "highVsVah", "b"},
      {"barClose", "value", "closeVsVah", "a"},  {"profile", "vah", "closeVsVah", "b"},
      {"highVsVah", "result", "rejection", "a"}, {"closeVsVah", "result", "rejection", "b"},
      {"rsi", "value", "rsiHigh", "a"},          {"rsiLevel", "value", "rsiHigh", "b"},
      {"bigSells", "count", "sells2", "a"},      {"rejection", "result", "setup", "a"},
      {"rsiHigh", "result", "setup", "b"},       {"sells2", "result", "setup", "c"},
      {"news", "soon", "noNews", "a"},           {"session", "inside", "allowed", "a"},
      {"noNews", "result", "allowed", "b"},      {"price", "value", "belowPdh", "a"},
      {"pdh", "price", "belowPdh", "b"},         {"atVah", "near", "ai", "trigger"},
      {"ai", "bias", "aiShort", "a"},            {"ai", "confidence", "aiConf", "a"},
      {"aiShort", "result", "aiAgrees", "a"},    {"aiConf", "result", "aiAgrees", "b"},
      {"setup", "result", "entry", "a"},         {"allowed", "result", "entry", "b"},
      {"belowPdh", "result", "entry", "c"},      {"aiAgrees", "result", "entry", "d"},
      {"entry", "result", "alertSetup", "when"}, {"profile", "vah", "alertSetup", "v1"},
      {"ai", "summary", "alertSetup", "text"},   {"ai", "aiAlert", "alertAi", "when"},
      {"ai", "summary", "alertAi", "text"},      {"ai", "bias", "biasChanged", "a"},
      {"biasChanged", "changed", "alertBias", "when"}, {"ai", "summary", "alertBias", "text"},
  };
  // The smaller zoom and step fit a graph that reaches column 7, where x is 40 + 232 * 7 = 1664.
  return strategy_of(eng, "VAH rejection short, AI-confirmed", 0.6, 232, nodes, links);
}

}  // namespace

// Starts from an empty object, so a repeated call replaces the examples. Names are written both
// here and in the strategy builders, so a rename has to touch both places. A validation error in
// either builder passes on to the caller.
void build_examples(Engine& eng) {
  eng.examples = json::object();
  // The store key is the public id without its "ex-" prefix; example_strategy relies on that
  // pairing.
  eng.examples["simple"] = json{{"id", "ex-simple"},
                                {"name", "Price crosses VWAP"},
                                {"desc", "Rings when the last price crosses the session VWAP - four nodes and three links."},
                                {"strategy", simple_strategy(eng)}};
  eng.examples["complex"] =
      json{{"id", "ex-complex"},
           {"name", "VAH rejection short, AI-confirmed"},
           {"desc",
            "A rejected VAH with momentum, big sells, time and news gates, an Analytics level and a custom AI that "
            "confirms - three alerts."},
           {"strategy", complex_strategy(eng)}};
}

// Returns a JSON null for an unknown id. The provider is optional: if it isn't a string, or isn't
// one of the three names tested below, it is ignored and the strategy keeps its own.
json example_strategy(std::string_view id, const json& provider, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  std::string key(id);
  // Accepts both forms of the id, so "ex-simple" and "simple" find the same entry.
  if (key.rfind("ex-", 0) == 0) key = key.substr(3);
  // The engine is const here, and indexing a const JSON object with an absent key isn't allowed,
  // so the lookup must come first.
  if (!eng.examples.contains(key)) return nullptr;
  // A copy is taken before any edit, so one caller's provider choice can't leak into the shared
  // examples.
  json copy = eng.examples[key]["strategy"];
  if (provider.is_string()) {
    const std::string& p = provider.get_ref<const std::string&>();
    if (p == "ollama" || p == "claude" || p == "codex")
      for (auto& n : copy["nodes"])
        if (n["type"] == "aicustom") {
          n["params"]["provider"] = p;
          // Model and effort are cleared along with the switch, so no setting tied to another
          // provider stays behind.
          n["params"]["model"] = "";
          n["params"]["effort"] = "";
        }
  }
  return copy;
}

}  // namespace qzv::builder
