// The built-in node catalog and the vocabulary tables of the engine.
#include <algorithm>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_chartnodes.hpp"
#include "builder/engine/builder_internal.hpp"
#include "nlohmann/json.hpp"

namespace qzv::builder {

using namespace builder_spec;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads HH:MM at offset i. The length test stands first in the || chain, so the index reads behind
// it stay inside the text. Whatever follows the five characters is not looked at: the callers fix
// the total length, and that is what lets SPAN_RE use this twice on one text.
bool time_at(std::string_view s, size_t i) {
  if (s.size() < i + 5 || !digit(s[i]) || !digit(s[i + 1]) || s[i + 2] != ':' || !digit(s[i + 3]) ||
      !digit(s[i + 4]))
    return false;
  // Only digits get this far, so h and m lie in 0..99 and just their upper ends need a test:
  // "23:59" passes, "24:00" fails on h and "08:60" fails on m.
  int h = (s[i] - '0') * 10 + (s[i + 1] - '0');
  int m = (s[i + 3] - '0') * 10 + (s[i + 4] - '0');
  return h <= 23 && m <= 59;
}

json tf() { return _tf(); }

// Builds the array item by item instead of handing the list to the json constructor. That
// constructor turns a list of two-item arrays that each start with a string into an object, and a
// list of one item may be copied instead of wrapped. Here the result is an array in both cases,
// also for one-item lists such as J({tf()}).
json J(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& it : items) a.push_back(it);
  return a;
}

// One table for two readers: the level parameter of the anlevel node and Engine::level_options.
// Both therefore offer the same ids in the same order. "pdh" is the default of that parameter, so
// its row has to stay.
const OptionPairs& level_pairs() {
  static const OptionPairs p = {
      {"pdh", "Prior day high"},      {"pdl", "Prior day low"},       {"pdc", "Prior day close"},
      {"pdpoc", "Prior day POC"},     {"pdvah", "Prior day VAH"},     {"pdval", "Prior day VAL"},
      {"onh", "Overnight high"},      {"onl", "Overnight low"},       {"ibh", "Initial balance high"},
      {"ibl", "Initial balance low"}, {"pwh", "Prior week high"},     {"pwl", "Prior week low"},
      {"npocAbove", "Naked POC above"}, {"npocBelow", "Naked POC below"},
      {"hvnNear", "Nearest high volume node"}, {"lvnNear", "Nearest low volume node"}};
  return p;
}

// Read by the playbook node and by Engine::playbook_engines, like level_pairs. "valueArea" is the
// default engine of the node and must remain one of the ids.
const OptionPairs& playbook_pairs() {
  static const OptionPairs p = {{"valueArea", "Value Area"},
                                {"entryZones", "Entry Zones"},
                                {"orderflowTricks", "Orderflow Tricks"},
                                {"effortModel", "Effort Model"},
                                {"initialBalance", "Initial Balance"}};
  return p;
}

// id, label, order-flow row
struct StatRow {
  const char* id;
  const char* label;
  // Goes into Engine::stat_rows only. The stats node builds its options from id and label, so the
  // flag does not show up in the catalog entry.
  bool flow;
};
// Row order is the order of the metric options and of stat_rows. An id is what a strategy stores
// as its metric, so renaming one changes what stored documents mean, while a label can change
// freely.
constexpr StatRow STAT_ROWS[] = {
    {"totVol", "Tot Vol", false},         {"askVol", "Ask Vol", true},
    {"bidVol", "Bid Vol", true},          {"volPerSec", "Vol(s)", false},
    {"deltaVol", "Delta Vol", true},      {"maxDelta", "Max Delta", true},
    {"minDelta", "Min Delta", true},      {"deltaNT", "Delta NT", true},
    {"deltaHL", "Delta HL", false},       {"deltaPct", "Delta %", true},
    {"deltaDly", "Delta Dly (CVD)", true}, {"deltaEffort", "Delta Effort", true},
    {"totNT", "Tot NT", false},           {"timeSec", "Time(s)", false},
    {"totalEffort", "Total Effort", false}, {"cotH", "COT H", true},
    {"cotL", "COT L", true},              {"cotBar", "COT Bar", true},
    {"highRatio", "High Ratio", true},    {"lowRatio", "Low Ratio", true},
    {"barRatio", "Bar Ratio", true},
};

struct Voice {
  const char* id;
  const char* label;
};
// Three lists come from this table: Engine::voices, Engine::voice_ids and the options of the alert
// node's voice parameter. A new row reaches all three at once. The alert node defaults to
// "builder", so that id has to stay.
constexpr Voice VOICES[] = {{"builder", "Builder chime"},  {"alert", "Alert beep"},
                            {"signal", "Signal beep"},     {"signalTap", "Double tap beep"},
                            {"bigBuy", "Big buy beep"},    {"bigSell", "Big sell beep"},
                            {"imbalance", "Imbalance tick"}, {"extreme", "Extreme beep"},
                            {"news", "News chime"}};

// The key of a set is the part behind "enum:" in a port type: an output typed "enum:div" yields
// bull, bear or none. An output that uses a new set needs its key here. Members may repeat across
// sets, as "long" does in bias, side and inv, so a member alone does not tell which set it came
// from.
json enum_sets() {
  json e = json::object();
  e["bias"] = J({"long", "short", "neutral"});
  e["pos"] = J({"above", "inside", "below"});
  e["side"] = J({"long", "short", "none"});
  e["dir"] = J({"up", "down", "none"});
  e["mig"] = J({"higher", "lower", "overlapping"});
  e["inv"] = J({"long", "short", "mixed"});
  e["div"] = J({"bull", "bear", "none"});
  e["regime"] = J({"positive", "negative"});
  return e;
}

// Every member of every set once, sorted by code point (byte order of UTF-8).
OptionPairs enumis_pairs(const json& enums) {
  std::vector<std::string> all;
  for (const auto& [set, members] : enums.items())
    for (const auto& m : members) all.push_back(m.get<std::string>());
  // std::unique drops only neighbours that are equal, so the sort has to come first. The built-in
  // sets hold 23 members; long, short and none each appear three times, which leaves 17 distinct
  // values.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  OptionPairs p;
  for (const auto& v : all) p.emplace_back(v, v);
  return p;
}

// The caps as the engine publishes them. The node definitions below do not read this table: the
// alert title (60), the alert message (200) and the Custom AI question (2000) repeat their numbers
// as literals, so a change to one of these caps has to be made in both places.
json limits_table() {
  json l = json::object();
  l["strategies_per_user"] = 30;
  l["armed_per_user"] = 12;
  l["nodes"] = 120;
  l["links"] = 240;
  l["ai_nodes_per_strategy"] = 4;
  l["alert_nodes_per_strategy"] = 8;
  l["chart_nodes_per_strategy"] = 6;
  l["scheduled_ai_nodes_per_user"] = 12;
  l["tfs_per_root"] = 3;
  l["roots_armed"] = 8;
  l["prompt_chars"] = 2000;
  l["name_chars"] = 60;
  l["notes_chars"] = 500;
  l["message_chars"] = 200;
  l["title_chars"] = 60;
  l["text_param_chars"] = 200;
  l["text_placeholder_chars"] = 160;
  l["events_kept_per_user"] = 1000;
  l["ai_runs_kept_per_node"] = 10;
  l["events_per_minute"] = 12;
  l["phone_min_gap_s"] = 30;
  l["max_bars"] = 600;
  l["max_bars_fastcandle"] = 6000;
  return l;
}

// Builds the needs list of a node. A name used here should also stand in need_order and have a
// text in lock_reasons, both filled in build_engine; the built-in nodes use tv, cboe, research,
// book and dom.
json needs(std::initializer_list<const char*> n) {
  json a = json::array();
  for (const char* s : n) a.push_back(s);
  return a;
}

// The source nodes of a strategy: each has an empty input list and gets its data from the market,
// steered by its parameters alone. The _node arguments run type, category, label, description,
// inputs, outputs, then the optional parameters, needs and extra fields. The push order is the
// order in the library.
json market_nodes() {
  json c = json::array();
  // One empty list used in two positions: as the inputs of a node, and as its needs where an
  // extra-fields argument follows and the position cannot be skipped.
  const json none = json::array();
  c.push_back(_node("price", "market", "Price", "Live quote of the market: last, bid, ask or mid.", none,
                    J({_out("value", "Price", "num", "price")}),
                    J({_enum("field", "Field", "last", {{"last", "Last"}, {"bid", "Bid"}, {"ask", "Ask"}, {"mid", "Mid"}})})));
  // The output is declared with the price format, which does not suit all the fields. fmtBy names
  // the parameter to look at and the fields that differ: with field "volume" the map says int,
  // while "close" has no entry and leaves the declared format in place. A new field that is not a
  // price needs an entry in that map.
  c.push_back(_node("bar", "market", "Bar value",
                    "One value of a closed bar (offset 0 = the last closed bar); body = |close - open|.", none,
                    J({_out("value", "Value", "num", "price")}),
                    J({tf(),
                       _enum("field", "Field", "close",
                             {{"open", "Open"}, {"high", "High"}, {"low", "Low"}, {"close", "Close"},
                              {"volume", "Volume"}, {"delta", "Delta"}, {"cvd", "CVD"},
                              {"range", "Range (high - low)"}, {"body", "Body |close - open|"}}),
                       _int("offset", "Bars back", 0, 0, 50)}),
                    none,
                    json{{"fmtBy", json{{"param", "field"}, {"map", json{{"volume", "int"}, {"delta", "int"}, {"cvd", "int"}}}}}}));
  c.push_back(_node("vwap", "market", "VWAP",
                    "Session VWAP or VWAP 2 of the forming bar with +/- sd bands - the line on the chart.", none,
                    J({_out("vwap", "VWAP", "num", "price"), _out("upper", "Upper band", "num", "price"),
                       _out("lower", "Lower band", "num", "price")}),
                    J({tf(), _enum("which", "Line", "session", {{"session", "Session VWAP"}, {"vwap2", "VWAP 2"}}),
                       _float("bands", "Band (sd)", 1.0, 0.5, 4.0)})));
  c.push_back(_node("profile", "market", "Volume profile",
                    "POC, VAH and VAL of the session or the previous session profile.", none,
                    J({_out("poc", "POC", "num", "price"), _out("vah", "VAH", "num", "price"),
                       _out("val", "VAL", "num", "price")}),
                    J({_enum("which", "Profile", "session", {{"session", "This session"}, {"prev", "Previous session"}})})));
  c.push_back(_node("daylevels", "market", "Day levels",
                    "Today's open, high and low and the previous day's open, high, low and close.", none,
                    J({_out("open", "Open", "num", "price"), _out("high", "High", "num", "price"),
                       _out("low", "Low", "num", "price"), _out("prevOpen", "Prev open", "num", "price"),
                       _out("prevHigh", "Prev high", "num", "price"), _out("prevLow", "Prev low", "num", "price"),
                       _out("prevClose", "Prev close", "num", "price")})));
  // The longest average, 500 bars, fits within the max_bars limit of 600. Raising one of them
  // calls for a look at the other.
  c.push_back(_node("ma", "market", "Moving average", "EMA or SMA of closed bars.", none,
                    J({_out("value", "MA", "num", "price")}),
                    J({_enum("kind", "Type", "ema", {{"ema", "EMA"}, {"sma", "SMA"}}), _int("length", "Length", 21, 1, 500),
                       tf(),
                       _enum("source", "Source", "close",
                             {{"close", "Close"}, {"open", "Open"}, {"high", "High"}, {"low", "Low"},
                              {"hl2", "HL/2"}, {"hlc3", "HLC/3"}})})));
  c.push_back(_node("rsi", "market", "RSI", "Wilder RSI (0-100) of closed bars.", none,
                    J({_out("value", "RSI", "num", "num")}), J({_int("length", "Length", 14, 2, 100), tf()})));
  c.push_back(_node("macd", "market", "MACD", "MACD line, signal line and histogram of closed bars.", none,
                    J({_out("macd", "MACD", "num", "num"), _out("signal", "Signal", "num", "num"),
                       _out("hist", "Histogram", "num", "num")}),
                    J({_int("fast", "Fast", 12, 2, 100), _int("slow", "Slow", 26, 3, 200),
                       _int("signal", "Signal", 9, 2, 100), tf()})));
  c.push_back(_node("bollinger", "market", "Bollinger bands",
                    "SMA +/- mult x population standard deviation of closed bars.", none,
                    J({_out("upper", "Upper", "num", "price"), _out("mid", "Middle", "num", "price"),
                       _out("lower", "Lower", "num", "price")}),
                    J({_int("length", "Length", 20, 2, 200), _float("mult", "Multiplier", 2.0, 0.5, 5.0), tf()})));
  c.push_back(_node("atr", "market", "ATR", "Wilder average true range of closed bars, in price.", none,
                    J({_out("value", "ATR", "num", "price")}), J({_int("length", "Length", 14, 1, 200), tf()})));
  c.push_back(_node("highlow", "market", "Highest / lowest", "Highest high and lowest low of the last N closed bars.",
                    none, J({_out("highest", "Highest", "num", "price"), _out("lowest", "Lowest", "num", "price")}),
                    J({_int("length", "Length", 20, 1, 500), tf()})));
  c.push_back(_node("cvd", "market", "CVD",
                    "Session cumulative delta of the last closed bar, its slope and price/CVD divergence.", none,
                    J({_out("cvd", "CVD", "num", "int"), _out("slope", "Slope", "num", "num"),
                       _out("divergence", "Divergence", "enum:div", "enum")}),
                    J({tf(), _int("lookback", "Lookback bars", 20, 5, 200)})));
  c.push_back(_node("delta", "market", "Delta",
                    "Delta of the last closed bar and how unusual delta and volume are (z-score of 20 bars).", none,
                    J({_out("delta", "Delta", "num", "int"), _out("deltaZ", "Delta z", "num", "num"),
                       _out("volZ", "Volume z", "num", "num")}),
                    J({tf()})));
  // The trailing true on newTrade marks it as an event output, unlike the counts and prices beside
  // it, which are lasting values. A node type with such an output is also listed in event_types in
  // build_engine; the two have to be kept in step.
  c.push_back(_node("bigtrades", "market", "Big trades",
                    "Big trades of the last minutes: count, volume, sides, and an event for each new one.", none,
                    J({_out("count", "Count", "num", "int"), _out("volume", "Volume", "num", "int"),
                       _out("buyVol", "Buy volume", "num", "int"), _out("sellVol", "Sell volume", "num", "int"),
                       _out("lastPrice", "Last price", "num", "price"),
                       _out("newTrade", "New trade", "bool", "bool", true)}),
                    J({_int("minutes", "Minutes", 5, 1, 60), _int("minQty", "Min size (0 = station)", 0, 0, 100000),
                       _enum("side", "Side", "any", {{"any", "Any"}, {"buy", "Buy"}, {"sell", "Sell"}}),
                       _enum("kind", "Kind", "any",
                             {{"any", "Any"}, {"absorption", "Absorption"}, {"initiative", "Initiative"},
                              {"stop", "Stop run"}, {"sweep", "Sweep"}, {"iceberg", "Iceberg"}})})));
  c.push_back(_node("speed", "market", "Speed of tape",
                    "Volume and trades per second; rising when the newest window beats the older ones.", none,
                    J({_out("vps", "Vol/s", "num", "num"), _out("tps", "Trades/s", "num", "num"),
                       _out("ratio", "Ratio", "num", "ratio"), _out("rising", "Rising", "bool", "bool")}),
                    J({_float("riseRatio", "Rising from ratio", 1.25, 1.0, 5.0)})));
  c.push_back(_node("meffort", "market", "M-Effort",
                    "The station's M-Effort bias (-1..1) and zone (-1/0/1), computed on closed bars with measured "
                    "order flow only; after a restart it can differ from the chart's M-Effort until the chart's "
                    "600-bar window holds no history-seeded bars.",
                    none, J({_out("bias", "Bias", "num", "ratio"), _out("zone", "Zone", "num", "int")}), J({tf()})));
  c.push_back(_node("forecast", "market", "Forecast", "Direction and confidence (0..1) of the station's statistical forecast.",
                    none, J({_out("dir", "Direction", "enum:bias", "enum"), _out("conf", "Confidence", "num", "ratio")})));
  // Listed with the need "book", which ties the node to live depth; the reason shown for the lock
  // is the text under the same key in lock_reasons.
  c.push_back(_node("book", "market", "Order book",
                    "Resting size within N ticks of the inside market, imbalance and the biggest bid and ask.", none,
                    J({_out("bidSize", "Bid size", "num", "int"), _out("askSize", "Ask size", "num", "int"),
                       _out("imbalance", "Imbalance", "num", "ratio"), _out("bigBidPrice", "Big bid price", "num", "price"),
                       _out("bigBidSize", "Big bid size", "num", "int"), _out("bigAskPrice", "Big ask price", "num", "price"),
                       _out("bigAskSize", "Big ask size", "num", "int")}),
                    J({_int("ticks", "Ticks", 10, 1, 50)}), needs({"book"})));
  // Takes the metric options from STAT_ROWS, so the node offers exactly the rows that stat_rows
  // publishes. The default "deltaVol" must be one of those ids.
  OptionPairs stats;
  for (const auto& r : STAT_ROWS) stats.emplace_back(r.id, r.label);
  c.push_back(_node("stats", "market", "Deep Stats", "One Deep Stats value of the last closed bar.", none,
                    J({_out("value", "Value", "num", "num")}), J({tf(), _enum("metric", "Metric", "deltaVol", stats)})));
  c.push_back(_node("playbook", "market", "Strategy playbook",
                    "Signals of the playbook engines (Value Area, Entry Zones, Orderflow Tricks, Effort Model, Initial Balance).",
                    none,
                    J({_out("long", "Long", "bool", "bool", true), _out("short", "Short", "bool", "bool", true),
                       _out("lastSide", "Last side", "enum:side", "enum"), _out("barsAgo", "Bars ago", "num", "int")}),
                    J({_enum("engine", "Engine", "valueArea", playbook_pairs()), tf()})));
  // The settings of both modes stand side by side and are present whichever mode is chosen, so a
  // document keeps its tick size while it runs in ATR mode and the other way round.
  c.push_back(_node("swing", "market", "Swing", "Last confirmed swing high and low and the direction of the current leg.",
                    none,
                    J({_out("lastHigh", "Last high", "num", "price"), _out("lastLow", "Last low", "num", "price"),
                       _out("direction", "Direction", "enum:dir", "enum")}),
                    J({tf(), _enum("mode", "Mode", "atr", {{"atr", "ATR"}, {"ticks", "Ticks"}}),
                       _int("ticks", "Ticks", 12, 1, 400), _int("atrLen", "ATR length", 14, 2, 200),
                       _float("atrMult", "ATR multiple", 1.75, 0.2, 10.0)})));
  // The two session texts carry the pattern "span", the HH:MM-HH:MM form that SPAN_RE describes.
  // Their cap of 11 is exactly the length of such a text, 5 + 1 + 5, so a shorter cap would cut
  // valid values.
  c.push_back(_node("fastcandle", "market", "Fast candle",
                    "Whether the last closed bar was a fast candle, and its speed percentile.", none,
                    J({_out("fast", "Fast", "bool", "bool"), _out("percentile", "Percentile", "num", "pct")}),
                    J({tf(), _int("pct", "Top percent", 10, 1, 50), _int("days", "Days", 5, 3, 40),
                       _enum("metric", "Metric", "vps", {{"vps", "Volume per second"}, {"tps", "Trades per second"}}),
                       _text("s1", "Session A", "02:00-08:30", 11, "text", json{{"pattern", "span"}}),
                       _text("s2", "Session B", "08:30-14:30", 11, "text", json{{"pattern", "span"}})})));
  c.push_back(_node("signals", "market", "Signals", "CVD divergence or double tap signals of the chart.", none,
                    J({_out("bull", "Bull", "bool", "bool", true), _out("bear", "Bear", "bool", "bool", true)}),
                    J({_enum("kind", "Signal", "divergence", {{"divergence", "CVD divergence"}, {"doubletap", "Double tap"}}),
                       tf(), _int("tapTolTicks", "Tap tolerance (ticks)", 2, 0, 20),
                       _p("needsAbsorption", "Needs absorption", "bool", false)})));
  // The value runs from -100 to 100, but the threshold starts at 1 because it is compared with the
  // size, not the sign: at a threshold of 70 both 75 and -75 are hot.
  c.push_back(_node("pulse", "market", "Morvane AI Tracker",
                    "The heatmap's Morvane AI Tracker (Heatmap Pulse, -100..100); hot when its size reaches the threshold.",
                    none, J({_out("value", "Pulse", "num", "num"), _out("hot", "Hot", "bool", "bool")}),
                    J({_int("seconds", "Seconds", 300, 30, 1800), _int("threshold", "Threshold", 70, 1, 100)}),
                    needs({"dom"})));
  return c;
}

// The nodes of three categories, analytics, research and ai, in one list. Only the Custom AI node
// among them has an input; the others are sources like the market nodes.
json outside_nodes() {
  json c = json::array();
  const json none = json::array();
  c.push_back(_node("anlevel", "analytics", "Analytics level",
                    "A key level of the Analytics window: prior day, overnight, IB, week, naked POC, volume nodes.", none,
                    J({_out("price", "Price", "num", "price")}),
                    J({_p("level", "Level", "level", "pdh", json{{"options", _opts(level_pairs())}})}), needs({"tv"})));
  c.push_back(_node("anctx", "analytics", "Analytics context",
                    "ATR, range used, position against the prior value area, value migration, overnight inventory.", none,
                    J({_out("atr", "ATR (days)", "num", "price"), _out("rangeUsed", "Range used", "num", "ratio"),
                       _out("lastVsPdValue", "Last vs prior value", "enum:pos", "enum"),
                       _out("valueMigration", "Value migration", "enum:mig", "enum"),
                       _out("onInventory", "Overnight inventory", "enum:inv", "enum")}),
                    none, needs({"tv"})));
  c.push_back(_node("gex", "analytics", "Options GEX",
                    "Gamma walls, flip and regime from CBOE options (delayed); prices only with a known basis; refreshed "
                    "only while an Analytics window shows GEX.",
                    none,
                    J({_out("callWall", "Call wall", "num", "price"), _out("putWall", "Put wall", "num", "price"),
                       _out("flip", "Flip", "num", "price"), _out("regime", "Regime", "enum:regime", "enum")}),
                    none, needs({"cboe"})));
  c.push_back(_node("news", "analytics", "News",
                    "Minutes to the next and since the last economic release; soon when one is close, blocked before or "
                    "after one, Fed day when the FOMC decides this session.",
                    none,
                    J({_out("minsToNext", "Min to next", "num", "min"), _out("minsSinceLast", "Min since last", "num", "min"),
                       _out("soon", "Soon", "bool", "bool"), _out("recent", "Recent", "bool", "bool"),
                       _out("blackout", "Blocked", "bool", "bool"), _out("fedDay", "Fed day", "bool", "bool")}),
                    J({_int("soonMin", "Soon within (min)", 5, 1, 120), _int("afterMin", "Block after release (min)", 5, 0, 360),
                       _p("highOnly", "High impact only", "bool", true)})));
  // Stays in the catalog with the retired flag, so a stored strategy that contains it still finds
  // its type. maxAgeMin has a default per mode: defaultBy gives 30 for scalp and 180 for swing.
  // The plain default of 180 has to agree with the swing entry, since swing is the default mode.
  c.push_back(_node("research", "research", "AI research",
                    "Retired in 1.9.108: the AI Analytics day/scalp levels were removed - this node always stays empty.",
                    none,
                    J({_out("bias", "Bias", "enum:bias", "enum"), _out("support", "Support", "num", "price"),
                       _out("resistance", "Resistance", "num", "price"), _out("longTarget", "Long target", "num", "price"),
                       _out("shortTarget", "Short target", "num", "price"), _out("ageMin", "Age", "num", "min"),
                       _out("fresh", "Fresh", "bool", "bool")}),
                    J({_enum("mode", "Mode", "swing", {{"swing", "Swing (1h)"}, {"scalp", "Scalp (1m, NQ/ES)"}}),
                       _int("maxAgeMin", "Max age (min)", 180, 1, 1440,
                            json{{"defaultBy", json{{"param", "mode"}, {"map", json{{"scalp", 30}, {"swing", 180}}}}}})}),
                    needs({"research"}), json{{"retired", true}}));
  json include_opts = _opts({{"bars", "Bars"}, {"profile", "Session profile"}, {"levels", "Day levels"},
                             {"bigtrades", "Big trades"}, {"news", "News"}, {"analytics", "Analytics levels"},
                             {"research", "AI research"}});
  // Marks the last option, which is research. The flag goes by position, so a new option has to be
  // inserted before that one; appended behind it, the new option would be marked retired instead.
  // The ids and their order match include_keys in build_engine.
  include_opts.back()["retired"] = true;
  // The only built-in type that has both inputs and an AI provider. The trigger input is optional,
  // because a run can also start by hand or by schedule; every = 0 means no interval. The ids of
  // hours are the same words market_hours_ok accepts as its mode. "alert" is a lasting flag while
  // "aiAlert" is the event output, so the two are not interchangeable when wired to a rule.
  c.push_back(_node(
      "aicustom", "ai", "Custom AI",
      "Your own AI question to Claude, ChatGPT (CLI) or Ollama - manual, scheduled or triggered.",
      J({_in("trigger", "Trigger", "bool", true)}),
      J({_out("bias", "Bias", "enum:bias", "enum"), _out("confidence", "Confidence", "num", "ratio"),
         _out("alert", "AI alert flag", "bool", "bool"), _out("aiAlert", "AI alert", "bool", "bool", true),
         _out("summary", "Summary", "text", "text"), _out("levelAbove", "Level above", "num", "price"),
         _out("levelBelow", "Level below", "num", "price"), _out("ageMin", "Age", "num", "min"),
         _out("fresh", "Fresh", "bool", "bool")}),
      J({_p("provider", "Provider", "provider", "ollama",
            json{{"options", _opts({{"ollama", "Ollama"}, {"claude", "Claude (CLI)"}, {"codex", "ChatGPT (Codex CLI)"}})}}),
         _p("model", "Model", "model", ""), _p("effort", "Effort", "effort", ""),
         _text("prompt", "Question", "Bias for the next 30-60 minutes with confidence and one-sentence reason.", 2000,
               "textarea"),
         _p("include", "Data", "multi", J({"bars", "profile", "levels"}), json{{"options", include_opts}}),
         _int("every", "Every (min, 0 = manual)", 0, 0, 1440), _p("atTime", "Daily at (CT)", "time", "08:00"),
         _enum("hours", "Hours", "rth", {{"rth", "RTH only"}, {"market", "Whole session"}, {"always", "Always"}}),
         _int("maxAgeMin", "Max age (min)", 60, 1, 2880), _int("cooldownMin", "Trigger cooldown (min)", 15, 1, 1440)})));
  return c;
}

// Takes the enum sets because the "enumis" node offers their members as options; build_engine
// therefore fills Engine::enums before it calls this.
json logic_nodes(const json& enums) {
  json c = json::array();
  const json none = json::array();
  // The whole number 1000000000000 has an exact double, so the bounds given to the float
  // parameters equal NUM_LIMIT without rounding.
  const double NUM = static_cast<double>(NUM_LIMIT);
  // The fixed B shared by math, compare and cross. A new parameter object is made on each call,
  // and its id "b" has to match the last argument of their B inputs, which names the parameter
  // that stands in when nothing is wired.
  auto b_param = [&] { return _float("b", "B", 0.0, -NUM, NUM); };
  c.push_back(_node("number", "logic", "Number", "A fixed number you set.", none, J({_out("value", "Value", "num", "num")}),
                    J({_float("value", "Value", 0.0, -NUM, NUM), _text("label", "Label", "", 200)})));
  c.push_back(_node("ticks", "logic", "Ticks", "A distance in ticks, as price (ticks x tick size).", none,
                    J({_out("value", "Price distance", "num", "price")}), J({_int("ticks", "Ticks", 4, -10000, 10000)})));
  // With floor, ceil and round, B is a grid and not a second operand. For A = 17.3 and B = 0.25, A
  // / B is 69.2: floor gives 69 x 0.25 = 17.25, ceil gives 70 x 0.25 = 17.5 and round gives 17.25.
  c.push_back(_node("math", "logic", "Math",
                    "Arithmetic on A and B (B can be a fixed value); floor, ceil and round take B as the step.",
                    J({_in("a", "A", "num"), _in("b", "B", "num", true, "b")}), J({_out("value", "Result", "num", "num")}),
                    J({_enum("op", "Operation", "add",
                             {{"add", "A + B"}, {"sub", "A - B"}, {"mul", "A x B"}, {"div", "A / B"},
                              {"min", "min(A, B)"}, {"max", "max(A, B)"}, {"absdiff", "|A - B|"},
                              {"floor", "floor(A / B) x B"}, {"ceil", "ceil(A / B) x B"}, {"round", "round(A / B) x B"}}),
                       b_param()})));
  c.push_back(_node("compare", "logic", "Compare", "Compares A with B (B can be a fixed value).",
                    J({_in("a", "A", "num"), _in("b", "B", "num", true, "b")}), J({_out("result", "Result", "bool", "bool")}),
                    J({_enum("op", "Operation", "gt",
                             {{"gt", "A > B"}, {"ge", "A >= B"}, {"lt", "A < B"}, {"le", "A <= B"}, {"eq", "A = B"},
                              {"ne", "A != B"}}),
                       b_param()})));
  // Two outputs with different lifetimes: cross carries the event flag and fires once, above is a
  // lasting state. Hysteresis may be 0, and its unit is ticks, so the same setting means another
  // price distance on a market with another tick size.
  c.push_back(_node("cross", "logic", "Cross",
                    "Fires once when A crosses B; re-arms after the hysteresis; a jump of B re-seeds.",
                    J({_in("a", "A", "num"), _in("b", "B (level)", "num", true, "b")}),
                    J({_out("cross", "Cross", "bool", "bool", true), _out("above", "A above B", "bool", "bool")}),
                    J({_enum("dir", "Direction", "any", {{"above", "Crosses above"}, {"below", "Crosses below"}, {"any", "Either way"}}),
                       _int("hystTicks", "Hysteresis (ticks)", 4, 0, 100), b_param()})));
  // Unlike math, compare and cross, B is not optional here and names no parameter to stand in, so
  // both inputs have to be wired. The tick count may be 0.
  c.push_back(_node("near", "logic", "Near", "True while A is within N ticks of B; also the distance in ticks.",
                    J({_in("a", "A", "num"), _in("b", "B", "num")}),
                    J({_out("near", "Near", "bool", "bool"), _out("dist", "Distance", "num", "ticks")}),
                    J({_int("ticks", "Ticks", 4, 0, 1000)})));
  c.push_back(_node("between", "logic", "Between", "True while A lies between Low and High.",
                    J({_in("a", "A", "num"), _in("lo", "Low", "num"), _in("hi", "High", "num")}),
                    J({_out("inside", "Inside", "bool", "bool")})));
  // The input type "enum:*" is not tied to one set, so the full option list holds the members of
  // all of them. optionsFrom tells the reader of the catalog to take the options from the set
  // linked to the input, which keeps "higher" out of the list when a bias is wired.
  c.push_back(_node("enumis", "logic", "Is",
                    "True when a choice value (bias, side, direction ...) equals the value you pick.",
                    J({_in("a", "A", "enum:*")}), J({_out("result", "Result", "bool", "bool")}),
                    J({_enum("value", "Value", "", enumis_pairs(enums), json{{"optionsFrom", "linkedEnum"}})})));
  c.push_back(_node("changed", "logic", "Changed", "Fires once when the input changes to a different known value.",
                    J({_in("a", "A", "any")}), J({_out("changed", "Changed", "bool", "bool", true)})));
  // All four inputs are optional, so that a gate can be used with two, three or four wires. No
  // single input can then be demanded, and minWired states the lower bound for the node as a
  // whole. AND and OR share this list and must get the same ids.
  auto gate_inputs = [] {
    return J({_in("a", "A", "bool", true), _in("b", "B", "bool", true), _in("c", "C", "bool", true),
              _in("d", "D", "bool", true)});
  };
  // A gate with one wire would only repeat its input, hence minWired 2. The empty array before it
  // is the needs list, spelled out because the extra fields come after it.
  c.push_back(_node("and", "logic", "AND", "True when all wired inputs are true (an unknown input keeps it unknown).",
                    gate_inputs(), J({_out("result", "Result", "bool", "bool")}), J({_text("label", "Label", "", 200)}),
                    json::array(), json{{"minWired", 2}}));
  c.push_back(_node("or", "logic", "OR", "True when any wired input is true.", gate_inputs(),
                    J({_out("result", "Result", "bool", "bool")}), J({_text("label", "Label", "", 200)}), json::array(),
                    json{{"minWired", 2}}));
  c.push_back(_node("not", "logic", "NOT", "Turns true into false and false into true.", J({_in("a", "A", "bool")}),
                    J({_out("result", "Result", "bool", "bool")})));
  c.push_back(_node("hold", "logic", "Hold", "True once A has been true without a break for N seconds.",
                    J({_in("a", "A", "bool")}), J({_out("result", "Result", "bool", "bool")}),
                    J({_int("seconds", "Seconds", 60, 1, 86400)})));
  // The limits are times of day and may be reversed: from 22:00 to 02:00 runs over midnight. The
  // ids of the days are those of day_keys, and the default leaves out Saturday and Sunday.
  c.push_back(_node("timewin", "logic", "Time window",
                    "True inside a time window on chosen weekdays (Chicago or Berlin time); from > to runs overnight.", none,
                    J({_out("inside", "Inside", "bool", "bool")}),
                    J({_p("from", "From", "time", "08:30"), _p("to", "To", "time", "15:00"),
                       _enum("tz", "Time zone", "ct", {{"ct", "Chicago (CT)"}, {"berlin", "Berlin"}}),
                       _p("days", "Days", "days", J({"mon", "tue", "wed", "thu", "fri"}),
                          json{{"options", _opts({{"mon", "Mon"}, {"tue", "Tue"}, {"wed", "Wed"}, {"thu", "Thu"},
                                                  {"fri", "Fri"}, {"sat", "Sat"}, {"sun", "Sun"}})}})})));
  // Has neither inputs nor outputs, so no link can attach to it and it cannot take part in an
  // evaluation path.
  c.push_back(_node("note", "logic", "Note", "A text note on the canvas - no effect on the rules.", none, none,
                    J({_text("text", "Text", "", 500, "textarea")})));
  return c;
}

json alert_nodes() {
  json c = json::array();
  json inputs = J({_in("when", "When", "bool")});
  // Makes the inputs v1 to v6. The same six names stand in Engine::placeholders, so a message can
  // show a wired value as {v1}; a seventh input would need its placeholder there too.
  for (int i = 1; i <= 6; ++i)
    inputs.push_back(_in("v" + std::to_string(i), "Value " + std::to_string(i), "num", true));
  inputs.push_back(_in("text", "Text", "text", true));
  OptionPairs voices;
  for (const auto& v : VOICES) voices.emplace_back(v.id, v.label);
  // Only "when" is required; the values and the text merely feed the message. The ids of level are
  // the keys of level_kind in build_engine. The seven parameters that only affect how an alert
  // looks, sounds or is delivered are listed in hash_exclude; cooldownSec and mode are not,
  // because they change when it fires.
  c.push_back(_node(
      "alert", "alert", "Alert",
      "Rings when its condition turns true: toast and sound, optionally the phone. Alerts only - never orders.", inputs,
      json::array(),
      J({_text("title", "Title", "{name}", 60), _text("message", "Message", "{symbol} {price}", 200),
         _enum("level", "Level", "warn", {{"info", "Info"}, {"warn", "Warning"}, {"urgent", "Urgent"}}),
         _p("voice", "Sound", "voice", "builder", json{{"options", _opts(voices)}}),
         _p("sound", "Play sound", "bool", true), _p("phone", "Send to phone", "bool", false),
         _int("cooldownSec", "Cooldown (s)", 60, 10, 86400),
         _enum("mode", "Repeat", "rearm", {{"rearm", "Every time (after cooldown)"}, {"once", "Once, until re-armed"}}),
         _enum("side", "Signal side", "none",
               {{"none", "None (diamond)"}, {"long", "Long (up triangle)"}, {"short", "Short (down triangle)"}})})));
  // An end point without outputs, like the alert node, but it only draws. "show" is optional, so a
  // line can be used without a condition. The label cap of 24 and the defaults dashed and neutral
  // are the ones chart_view_of promises, so a change here has to be carried over to it.
  c.push_back(_node("chartlevel", "alert", "Chart level",
                    "Shows a price of this strategy as a line in the chart and the heatmap while Alerts are on with "
                    "Share Signals - display only: no alert, no order, no effect on other nodes.",
                    J({_in("price", "Price", "num"), _in("show", "Show", "bool", true)}), json::array(),
                    J({_text("label", "Label", "", 24),
                       _enum("style", "Line", "dashed", {{"solid", "Solid"}, {"dashed", "Dashed"}, {"dotted", "Dotted"}}),
                       _enum("colour", "Colour", "neutral",
                             {{"bull", "Bull"}, {"bear", "Bear"}, {"neutral", "Neutral"}, {"accent", "Accent"}})})));
  return c;
}

// A linear search that returns the first match or nullptr. A node has only a handful of ports and
// parameters, and the vector keeps them in catalog order, which a hash map would not.
const json* find_in(const std::vector<std::pair<std::string, const json*>>& v, std::string_view id) {
  for (const auto& [k, p] : v)
    if (k == id) return p;
  return nullptr;
}

}  // namespace

// build_examples: builder_examples.cpp

bool SID_RE(std::string_view s) {
  // The length is tested before s[0] and s[1] are read, so an empty text ends here. It also
  // refuses a valid id with a line break behind it, since that makes 13 characters.
  if (s.size() != 12 || s[0] != 's' || s[1] != '_') return false;
  // Lower case only: "s_0a1b2c3d4e" passes, the same text with "0A" does not.
  for (size_t i = 2; i < 12; ++i)
    if (!(digit(s[i]) || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

bool ID_RE(std::string_view s) {
  // Both ends of the length are checked before any character: an empty id is refused, 24
  // characters pass and 25 do not.
  if (s.empty() || s.size() > 24) return false;
  // Compares plain ASCII ranges and so does not depend on a locale. The bytes of a non-ASCII UTF-8
  // character fall outside all of them, so a single accented letter refuses the whole id.
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '_' || c == '-')) return false;
  return true;
}

bool TIME_RE(std::string_view s) { return s.size() == 5 && time_at(s, 0); }

// The two times sit at 0 and 6 with the dash at 5. Their order is not compared, so "22:00-02:00"
// is a valid span, and so is one whose two times are equal.
bool SPAN_RE(std::string_view s) { return s.size() == 11 && time_at(s, 0) && s[5] == '-' && time_at(s, 6); }

const json* TypeIndex::input(std::string_view id) const { return find_in(inputs, id); }
const json* TypeIndex::output(std::string_view id) const { return find_in(outputs, id); }
const json* TypeIndex::param(std::string_view id) const { return find_in(params, id); }

const TypeIndex* Engine::type(std::string_view t) const {
  // The map has no transparent hash, so the view is copied into a string for the lookup. The
  // pointer returned stays valid as long as the engine does, because by_type is not changed once
  // build_engine is done; an unknown type gives nullptr.
  auto it = by_type.find(std::string(t));
  return it == by_type.end() ? nullptr : &it->second;
}

// Works in a fixed order: vocabulary tables, built-in catalog entries, lookup sets, built-in
// functions, families, type index, examples. The later steps read what the earlier ones filled. If
// a step throws, the unique_ptr releases the half-built engine and the caller never sees it.
std::unique_ptr<Engine> build_engine(const std::vector<Family>& families) {
  // The engine lives on the heap and is handed out by pointer, so returning it does not move the
  // object; the type index holds addresses into its catalog.
  auto eng = std::make_unique<Engine>();
  Engine& e = *eng;
  // The ids are the category names the nodes give as their second _node argument. A node with a
  // category that is missing here would have no label and no colour.
  e.categories = J({json{{"id", "market"}, {"label", "Market & Indicators"}, {"color", "var(--va)"}},
                    json{{"id", "analytics"}, {"label", "Analytics chart data"}, {"color", "var(--vwap)"}},
                    json{{"id", "research"}, {"label", "AI research results"}, {"color", "#b07cff"}},
                    json{{"id", "ai"}, {"label", "AI analytics (custom)"}, {"color", "var(--peak)"}},
                    json{{"id", "logic"}, {"label", "Values & rules"}, {"color", "var(--poc)"}},
                    json{{"id", "alert"}, {"label", "Alerts"}, {"color", "var(--err)"}}});
  e.enums = enum_sets();
  e.voices = json::array();
  e.voice_ids = json::array();
  for (const auto& v : VOICES) {
    e.voices.push_back(json{{"id", v.id}, {"label", v.label}});
    e.voice_ids.push_back(v.id);
  }
  // Maps each alert level to a display kind. The keys are the three level options of the alert
  // node, so a new level needs an entry.
  e.level_kind = json{{"info", "ok"}, {"warn", "warn"}, {"urgent", "err"}};
  // The names allowed in braces in an alert text. The alert node's own defaults, "{name}" and
  // "{symbol} {price}", use them, so removing one of these affects each alert left at its
  // defaults.
  e.placeholders = J({"name", "root", "symbol", "tf", "price", "time", "v1", "v2", "v3", "v4", "v5", "v6", "text"});
  e.limits = limits_table();
  e.level_options = _opts(level_pairs());
  e.playbook_engines = _opts(playbook_pairs());
  // Monday first, so the position of a key equals the weekday number used by WallTime, 0 for
  // Monday up to 6 for Sunday.
  e.day_keys = J({"mon", "tue", "wed", "thu", "fri", "sat", "sun"});
  e.include_keys = J({"bars", "profile", "levels", "bigtrades", "news", "analytics", "research"});
  e.stat_rows = json::array();
  for (const auto& r : STAT_ROWS) e.stat_rows.push_back(json{{"id", r.id}, {"label", r.label}, {"flow", r.flow}});
  e.need_order = J({"tv", "cboe", "research", "book", "dom"});
  // One text for each name in need_order; the key is the need itself. The research entry uses the
  // retirement text, since that need cannot be met any more by something the user switches on.
  e.lock_reasons = json{{"tv", "Open Analytics from the dashboard once and accept the TradingView notice."},
                        {"cboe", "Accept the CBOE options notice and switch options on in Settings."},
                        {"research", RESEARCH_RETIRED_TEXT},
                        {"book", "Needs live depth (Level 2) for this market."},
                        {"dom", "Needs heatmap history for this market."}};
  // Exactly the built-in types that carry the timeframe parameter tf(). A new node that works on
  // bars of a chosen timeframe has to be added here as well as to market_nodes.
  e.bar_types = J({"bar", "vwap", "ma", "rsi", "macd", "bollinger", "atr", "highlow", "cvd", "delta", "meffort", "stats",
                   "playbook", "swing", "fastcandle", "signals"});
  // Exactly the built-in types with at least one event output, the ones whose _out call ends in
  // true. Adding such an output to another type means adding the type here.
  e.event_types = J({"cross", "bigtrades", "playbook", "signals", "changed", "aicustom"});
  // Links a node type to the port that computes it. Type and key are usually the same word, but
  // fastcandle goes to "fast", so code must go through this table and not use the type as the key.
  e.port_of_type = json{{"playbook", "playbook"}, {"swing", "swing"}, {"fastcandle", "fast"}, {"signals", "signals"},
                        {"pulse", "pulse"}};
  // Parameters that can be edited without changing the graph hash: renaming an alert or a gate
  // leaves the identity of the graph as it was. A parameter that affects when or what a node
  // computes must not be listed here, or two different rules would share one hash.
  e.hash_exclude = json{{"alert", J({"title", "message", "level", "voice", "sound", "phone", "side"})},
                        {"number", J({"label"})},
                        {"and", J({"label"})},
                        {"or", J({"label"})}};

  // The elements of an initializer list are const, so part is a copy by value; the entries are
  // then moved out of that copy and not copied a second time. The order of the four calls sets the
  // order of the library.
  for (auto part : {market_nodes(), outside_nodes(), logic_nodes(e.enums), alert_nodes()})
    for (auto& entry : part) e.catalog.push_back(std::move(entry));
  // The two lists are repeated as string sets, so that a membership test needs one lookup instead
  // of a walk through a json array. They are filled from the lists above and so cannot differ from
  // them at this point.
  for (const auto& t : e.bar_types) e.bar_type_set.insert(t.get<std::string>());
  for (const auto& t : e.event_types) e.event_type_set.insert(t.get<std::string>());
  for (const auto& [t, key] : e.port_of_type.items()) e.port_map[t] = key.get<std::string>();
  // The names of the market context that belong to the engine itself, held in a set with a
  // transparent comparison so that a string_view can be looked up without a copy.
  for (const char* k : {"live", "bars", "profile", "levels", "big", "bigThreshold", "speed", "forecast", "book", "dom",
                        "aiPacket"})
    e.market_ctx_keys.insert(k);
  // The built-in functions are registered before the families are merged, so the merge meets
  // tables that already hold the built-in names.
  register_builtin_fns(e);
  register_market_fns(e);
  register_context_fns(e);
  register_port_fns(e);
  _merge_families(e, families);  // throws FamilyError before anything is merged
  // Runs only after the merge, for two reasons: family entries get an index too, and the catalog
  // no longer grows. Appending to it later could move the entries and leave the pointers stored
  // here dangling.
  for (const auto& entry : e.catalog) {
    TypeIndex ix;
    ix.entry = &entry;
    // The entry is const, and the const operator[] of the json library requires the key to exist.
    // Each catalog entry, from a family as well, must therefore have inputs, outputs, params and
    // type, even when a list is empty.
    for (const auto& i : entry["inputs"]) ix.inputs.emplace_back(i["id"].get<std::string>(), &i);
    for (const auto& o : entry["outputs"]) ix.outputs.emplace_back(o["id"].get<std::string>(), &o);
    for (const auto& p : entry["params"]) ix.params.emplace_back(p["id"].get<std::string>(), &p);
    // Moving the index keeps its pointers valid, as they lead into the catalog and not into ix.
    // emplace does not overwrite: if a type occurred twice, the first entry would keep the name.
    e.by_type.emplace(entry["type"].get<std::string>(), std::move(ix));
  }
  // Comes last, so the examples are built against a finished catalog and index.
  build_examples(e);
  return eng;
}

const Engine& engine() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the first. If the build throws, the static stays uninitialised, the exception reaches the
  // caller and the next call tries again.
  static const std::unique_ptr<Engine> instance = build_engine(production_families());
  return *instance;
}

// Maps the dynamic type to a fixed word instead of using typeid names, which differ between
// compilers. The result goes into texts that users and logs see, so the words should stay as they
// are. The json errors derive from std::exception directly and not from the standard error
// classes, which is why they need their own tests.
std::string failure_kind(const std::exception& e) {
  // Most derived first: the name a maintainer would look for in a log.
  if (dynamic_cast<const nlohmann::ordered_json::type_error*>(&e)) return "type_error";
  if (dynamic_cast<const nlohmann::ordered_json::out_of_range*>(&e)) return "out_of_range";
  if (dynamic_cast<const nlohmann::ordered_json::parse_error*>(&e)) return "parse_error";
  if (dynamic_cast<const nlohmann::ordered_json::invalid_iterator*>(&e)) return "invalid_iterator";
  if (dynamic_cast<const nlohmann::ordered_json::other_error*>(&e)) return "other_error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "bad_alloc";
  if (dynamic_cast<const std::bad_cast*>(&e)) return "bad_cast";
  // Gives the same word as the json error of that name above, so "out_of_range" alone does not
  // tell whether a json access or a standard container failed.
  if (dynamic_cast<const std::out_of_range*>(&e)) return "out_of_range";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::domain_error*>(&e)) return "domain_error";
  if (dynamic_cast<const std::length_error*>(&e)) return "length_error";
  // Has to follow out_of_range, invalid_argument, domain_error and length_error, which all derive
  // from it; placed earlier, it would answer for them.
  if (dynamic_cast<const std::logic_error*>(&e)) return "logic_error";
  if (dynamic_cast<const std::overflow_error*>(&e)) return "overflow_error";
  if (dynamic_cast<const std::underflow_error*>(&e)) return "underflow_error";
  if (dynamic_cast<const std::range_error*>(&e)) return "range_error";
  // Catches what derives from runtime_error without a test of its own: a FamilyError or a
  // std::system_error is reported as "runtime_error". It stands behind the overflow, underflow and
  // range tests for the same reason as logic_error above.
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  return "exception";
}

std::string failure_kind(std::exception_ptr e) {
  // Rethrowing a null pointer is undefined behaviour, so an empty one is answered here with the
  // general word.
  if (!e) return "exception";
  try {
    // The only portable way to look inside an exception_ptr is to throw it again and catch it. The
    // reference caught keeps the dynamic type, which the casts in the other overload depend on.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failure_kind(ex);
  } catch (...) {
    // Reached for a thrown value that does not derive from std::exception, such as an int or a
    // string literal. The separate word keeps it apart from "exception", which means a standard
    // exception of no listed kind or no exception at all.
    return "unknown";
  }
}

}  // namespace qzv::builder
