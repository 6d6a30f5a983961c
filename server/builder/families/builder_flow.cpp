// The flow family's registration, its catalog entries and the memory nodes: a latch
// that holds a value from Set to Reset, a sequence of A then B within a window, and a
// choice between two values.
#include "builder/families/builder_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builder/engine/builder_ai_clock.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {

using namespace builder_spec;
using builder::num_of;
using builder::Outs;

namespace {

// Appends one by one instead of using a nested brace list, because nlohmann's brace rules can turn
// a list of string-first pairs into an object and treat a single item differently. Here one entry
// still gives an array of one.
json J(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// The result is the trailing extras argument of the parameter builders; parameters with the same
// text share a group, such as "Entry" or "Exits" in the paper trade entry.
json group(const char* g) { return json{{"group", g}}; }

// Used both as the choices of the fmt parameter and as the source of the map in fmt_by, so a
// format added here reaches the latch and the chooser in both places.
const OptionPairs FORMATS = {{"price", "Price"}, {"num", "Number"}, {"ticks", "Ticks"}, {"int", "Whole number"}};

// Ties the display format of one output to the fmt parameter through an identity map, for example
// "ticks" to "ticks". The port must be an output id of the same entry: "value" for the latch,
// "out" for the chooser.
json fmt_by(const char* port) {
  json map = json::object();
  for (const auto& [v, label] : FORMATS) map[v] = v;
  return json{{"fmtBy", json{{"param", "fmt"}, {"port", port}, {"map", std::move(map)}}}};
}

std::string ptext(const PNode& n, std::string_view id) { return n.param_text(id); }
int64_t pint(const PNode& n, std::string_view id, int64_t def) { return n.param_int(id, def); }

// A null reads as nothing, just like an absent key. The nodes rely on this: they write null into
// setTs or aTs to say that no time is held. A fractional number loses its fraction.
std::optional<int64_t> jint(const json& st, const char* key) {
  auto it = st.find(key);
  if (it == st.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

// Keeps "never seen" apart from false. The edge tests on prev, prevR, pa and pb need that
// difference, since a first reading has nothing to rise from.
std::optional<bool> jbool(const json& st, const char* key) {
  auto it = st.find(key);
  if (it == st.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalog entries

json latch_entry() {
  // The port, parameter and choice ids are the same strings that _n_latch reads and writes, so a
  // rename has to be made in both places. "value" is an input id and an output id at once; the two
  // are looked up separately.
  return _node("latch", "logic", "Latch",
               "On at a Set edge until Reset; holds the value at Set (or its high/low since) and counts seconds and "
               "bars since Set.",
               J({_in("set", "Set", "bool"), _in("reset", "Reset", "bool", true), _in("value", "Value", "num", true)}),
               J({_out("on", "On", "bool", "bool"), _out("value", "Held value", "num", "price"),
                  _out("ageSec", "Seconds since Set", "num", "int"), _out("ageBars", "Bars since Set", "num", "int")}),
               J({_enum("hold", "Hold", "atSet", {{"atSet", "Value at Set"}, {"max", "Highest since Set"}, {"min", "Lowest since Set"}}),
                  _enum("retrigger", "Set while on", "restart",
                        {{"restart", "Restarts (new value, age 0)"}, {"keep", "Is ignored"}}),
                  _enum("priority", "Set and Reset together", "reset", {{"reset", "Reset wins"}, {"set", "Set wins"}}),
                  _enum("resetOn", "Reset when", "level", {{"level", "While Reset is true"}, {"edge", "When Reset turns true"}}),
                  _int("expire", "Expire after (0 = never)", 0, 0, 86400),
                  _enum("expireUnit", "Expire unit", "sec", {{"sec", "Seconds"}, {"bars", "Bars"}}),
                  _tf(), _enum("fmt", "Value format", "price", FORMATS)}),
               json::array(), fmt_by("value"));
}

json sequence_entry() {
  // _n_sequence tests only for "every" and "true" among the choices, so any other stored text
  // behaves like "first" and "rise". The window limits are 1 second to 86400 seconds, which is one
  // day.
  return _node("sequence", "logic", "Sequence",
               "Fires when B rises within N seconds after A rose - only the first B or every B; Cancel ends the wait.",
               J({_in("a", "A (first)", "bool"), _in("b", "B (then)", "bool"), _in("cancel", "Cancel", "bool", true)}),
               J({_out("hit", "Hit", "bool", "bool", true), _out("waiting", "Waiting for B", "bool", "bool"),
                  _out("ageSec", "Seconds since A", "num", "int")}),
               J({_int("withinSec", "Within (s)", 60, 1, 86400),
                  _enum("mode", "Which B", "first", {{"first", "First B only"}, {"every", "Every B in the window"}}),
                  _p("sameEval", "B together with A counts", "bool", true),
                  _enum("bWhen", "B counts when", "rise",
                        {{"rise", "B turns true"}, {"true", "B is true (first evaluation in the window)"}})}));
}

json select_entry() {
  // Input b may stay unlinked, and _n_select tells that case apart from a linked b whose value is
  // unknown.
  return _node("select", "logic", "Choose",
               "Passes value A while Cond is true and value B while it is false (B not linked: no value).",
               J({_in("cond", "Cond", "bool"), _in("a", "A (if true)", "num"), _in("b", "B (if false)", "num", true)}),
               J({_out("out", "Value", "num", "price")}), J({_enum("fmt", "Value format", "price", FORMATS)}),
               json::array(), fmt_by("out"));
}

json papertrade_entry() {
  // Both trailing stops offer the same starting points, so they share one list; only their
  // defaults differ, "t1" for the first and "always" for the second.
  const OptionPairs trail_from = {{"always", "Fill"}, {"t1", "Target 1"}, {"t2", "Target 2"}};
  return _node(
      "papertrade", "market", "Paper trade",
      "Alerts-only virtual position: opens on Go (market, stop or limit), follows it on live prices and reports "
      "targets, stop moves, stop, time stop and exits - never an order.",
      J({_in("go", "Go (setup)", "bool"), _in("entry", "Entry price", "num", true), _in("stop", "Stop", "num"),
         _in("t1", "Target 1", "num", true), _in("t2", "Target 2", "num", true),
         _in("t2Arm", "Target 2 armed", "bool", true), _in("t1Near", "Nearer target (open)", "num", true),
         _in("allow", "Allowed (risk gate)", "bool", true), _in("half", "Half size", "bool", true),
         _in("cap", "Liquidity (level size)", "num", true), _in("key", "Setup key", "num", true),
         _in("trail", "Trail level", "num", true), _in("trail2", "Trail level 2", "num", true),
         _in("exit", "Exit now", "bool", true), _in("exitEarly", "Early exit", "bool", true),
         _in("flat", "Flat", "bool", true), _in("cancel", "Cancel order", "bool", true),
         _in("t3", "Rest target", "num", true), _in("exitRest", "Exit the rest", "bool", true)}),
      J({_out("order", "Order (placed or filled)", "bool", "bool", true), _out("placed", "Order placed", "bool", "bool", true),
         _out("filled", "Filled", "bool", "bool", true), _out("t1Hit", "Target 1 hit", "bool", "bool", true),
         _out("t2Hit", "Target 2 hit", "bool", "bool", true), _out("t3Hit", "Rest target hit", "bool", "bool", true),
         _out("stopMoved", "Stop moved", "bool", "bool", true), _out("stopped", "Stopped out", "bool", "bool", true),
         _out("exitNow", "Exit at market", "bool", "bool", true), _out("cancelled", "Order cancelled", "bool", "bool", true),
         _out("blocked", "Entry blocked", "bool", "bool", true), _out("update", "Management update", "bool", "bool", true),
         _out("closed", "Trade closed", "bool", "bool", true), _out("open", "Position open", "bool", "bool"),
         _out("pending", "Order working", "bool", "bool"), _out("entryPx", "Entry", "num", "price"),
         _out("stopPx", "Stop", "num", "price"), _out("t1Px", "Target 1", "num", "price"),
         _out("t2Px", "Target 2", "num", "price"), _out("size", "Size (contracts)", "num", "int"),
         _out("pnlTicks", "Open P/L (ticks)", "num", "ticks"), _out("lastR", "Last result (R)", "num", "ratio"),
         _out("msg", "Message", "text", "text")}),
      J({_enum("side", "Side", "long", {{"long", "Long"}, {"short", "Short"}}, group("Entry")),
         _enum("mode", "Entry", "market",
               {{"market", "Market at Go"}, {"stop", "Stop order at Entry"}, {"limit", "Limit order at Entry"}}, group("Entry")),
         _enum("orderLife", "Order lives", "go", {{"go", "While Go is true"}, {"event", "Until filled or cancelled"}},
               group("Entry")),
         _enum("cancelAt", "Cancel the order when", "t1",
               {{"t1", "Price reaches Target 1 first"}, {"ticks", "Price runs N ticks past Entry"}, {"never", "Never"}},
               group("Entry")),
         _int("cancelTicks", "Cancel distance", 8, 1, 1000, group("Entry")),
         _enum("chase", "Market entry", "any", {{"any", "At any price"}, {"ticks", "At most N ticks past Entry"}},
               group("Entry")),
         _int("chaseTicks", "Chase limit", 0, 0, 100, group("Entry")),
         _int("maxStopTicks", "Max stop (0 = off)", 0, 0, 1000, group("Checks")),
         _float("minRR", "Target 1 >= x times stop (0 = off)", 0.0, 0, 20, group("Checks")),
         _int("minT1Ticks", "Target 1 at least (0 = off)", 0, 0, 1000, group("Checks")),
         _int("beTicks", "Break-even after +N ticks (0 = off)", 0, 0, 1000, group("Exits")),
         _int("beOffset", "Break-even offset", 2, -50, 50, group("Exits")),
         _p("t1ToEntry", "At Target 1 stop to entry", "bool", true, group("Exits")),
         _int("trailTicks", "Trail offset", 2, 0, 100, group("Exits")),
         _enum("trailFrom", "Trail from", "t1", trail_from, group("Exits")),
         _int("trail2Ticks", "Trail 2 offset", 2, 0, 100, group("Exits")),
         _enum("trail2From", "Trail 2 from", "always", trail_from, group("Exits")),
         _enum("t1Pull", "Target 1 while open", "freeze",
               {{"freeze", "Fixed at the fill"}, {"closer", "May move closer, never further"}}, group("Exits")),
         _float("rrHold", "Close if a pulled T1 gives < x times stop (0 = off)", 0.0, 0, 20, group("Exits")),
         _enum("timeStop", "Time stop", "off", {{"off", "Off"}, {"bars", "Bars"}, {"sec", "Seconds"}}, group("Exits")),
         _int("timeStopN", "Time stop after", 10, 1, 100000,
              json{{"group", "Exits"},
                   {"defaultBy", json{{"param", "timeStop"}, {"map", json{{"off", 10}, {"bars", 10}, {"sec", 120}}}}}}),
         _p("tf", "Timeframe (bars)", "tf", "", group("Exits")),
         _int("earlySec", "Early-exit window", 30, 1, 3600, group("Exits")),
         _p("sessionFlat", "Close at the session break", "bool", true, group("Exits")),
         _enum("flatScope", "Flat closes", "all",
               {{"all", "Everything"}, {"unprotected", "Only while the stop is not yet at entry or better"}},
               group("Exits")),
         _enum("exitMode", "Exit now counts", "level",
               {{"level", "While it is true"}, {"edge", "Only when it turned true after the order"}}, group("Exits")),
         _float("riskPct", "Risk per trade", 0.5, 0.01, 10.0, group("Size")),
         _enum("contract", "Contract", "auto",
               {{"auto", "Root, else micro"}, {"main", "Root contract"}, {"micro", "Micro contract"}}, group("Size")),
         _p("halfSize", "Half size (Half not linked)", "bool", false, group("Size")),
         _float("capPct", "Max share of the liquidity", 100.0, 0.1, 100.0, group("Size")),
         _enum("parts", "Partial exits", "pct",
               {{"pct", "Percent (T1 %, T2 %)"},
                {"q502525", "50/25/25 - 1 lot: T2 closes all"},
                {"q503020", "50/30/20 - 1 lot: T1 closes all; 2 lots: no T2"}},
               group("Size")),
         _int("t1Pct", "Close at Target 1", 50, 0, 100, group("Size")),
         _int("t2Pct", "Close at Target 2", 25, 0, 100, group("Size")),
         _int("minPart", "Smallest partial", 0, 0, 1000000, group("Size")),
         _enum("lang", "Message language", "en", {{"en", "English"}, {"de", "Deutsch"}}, group("Text")),
         _int("msgGapSec", "Message gap", 10, 10, 600, group("Text"))}));
}

json riskgate_entry() {
  // The node has no inputs: it is tied to its paper trades by the book name alone. The name's
  // length limit is the books' own constant, so the form and the storage cannot drift apart. For
  // the limits labelled so, 0 means off.
  return _node(
      "riskgate", "logic", "Risk gate",
      "Daily and weekly loss, losing streak, trades per day, pause after a trade and max open positions - counted "
      "only from the paper trades of its book.",
      json::array(),
      J({_out("allowed", "Allowed", "bool", "bool"), _out("reason", "Reason", "text", "text"),
         _out("openCount", "Open positions", "num", "int"), _out("trades", "Trades today", "num", "int"),
         _out("streak", "Losses in a row", "num", "int"), _out("dayPct", "Day result", "num", "pct"),
         _out("weekPct", "Week result", "num", "pct"), _out("pauseMin", "Blocked for", "num", "min")}),
      J({_text("book", "Book (empty = this strategy)", "", static_cast<int64_t>(BOOK_LABEL_CHARS)),
         _int("maxOpen", "Max open positions", 1, 1, 5), _int("maxTrades", "Max trades per day (0 = off)", 0, 0, 200),
         _int("streakN", "Pause after N losses in a row (0 = off)", 0, 0, 20),
         _int("streakPause", "Streak pause", 30, 1, 1440),
         _enum("lossKind", "Counts as a loss", "any",
               {{"any", "Any loss"}, {"stop", "Stopped out with a loss"}, {"stopExit", "Stop or instant exit with a loss"}}),
         _float("dayLoss", "Day loss limit (0 = off)", 0.0, 0, 100), _float("weekLoss", "Week loss limit (0 = off)", 0.0, 0, 100),
         _int("pauseAfter", "Pause after each trade", 0, 0, 240)}));
}

const Family& flow_family() {
  // A function-local static is built once, on the first call, and C++ makes that safe between
  // threads. Callers may keep the reference, as the object lives until the program ends.
  static const Family fam = [] {
    Family f;
    f.name = "builder_flow";
    // The companion is a market entry (it ends the market block); the risk gate joins
    // the logic block before note.
    f.CATALOG_EXTRA = J({latch_entry(), sequence_entry(), select_entry(), papertrade_entry(), riskgate_entry()});
    // The keys must equal the type ids given to _node in the catalog entries, and the same ids key
    // the tables below. A new node type needs its catalog entry and its function here.
    f.NODE_FN_EXTRA = {{"latch", _n_latch},
                       {"sequence", _n_sequence},
                       {"select", _n_select},
                       {"papertrade", _n_papertrade},
                       {"riskgate", _n_riskgate}};
    f.NEEDS_EXTRA = {{"papertrade", _needs_papertrade}};
    f.BARS_EXTRA = {{"papertrade", _bars_papertrade}};
    f.VALIDATE_EXTRA = {{"papertrade", _check_papertrade}, {"riskgate", _check_riskgate}};
    f.EVENT_TYPES_EXTRA = {"sequence", "papertrade"};
    // These parameters are left out of the hash. fmt is never read by _n_latch or _n_select, so a
    // change of format does not alter what they compute.
    f.HASH_EXCLUDE_EXTRA = {{"latch", {"fmt"}}, {"select", {"fmt"}}, {"papertrade", {"lang"}}};
    f.LIMITS_EXTRA = {{"paper_nodes_per_strategy", PAPER_NODES_PER_STRATEGY},
                      {"risk_nodes_per_strategy", RISK_NODES_PER_STRATEGY}};
    return f;
  }();
  return fam;
}

// ---------------------------------------------------------------------------
// Helpers

std::optional<bool> _bool(const Value& v) {
  // Nothing is converted: a number or a text counts as unknown, not as true or false. Callers
  // therefore test the optional first and its value second.
  if (std::holds_alternative<bool>(v)) return std::get<bool>(v);
  return std::nullopt;
}

bool _linked(const Plan& plan, const PNode& node, std::string_view output) {
  // An output id the node does not have gives a negative index and ends here, so a misspelt id
  // reads as not linked. Otherwise the inputs of the plan's nodes are searched for one fed by this
  // port.
  const int oi = node.out_index(output);
  if (oi < 0) return false;
  for (const auto& n : plan.nodes)
    for (const auto& s : n.in)
      if (s.src == node.index && s.src_out == oi) return true;
  return false;
}

std::string _hhmm_ct(int64_t ms) {
  // The text only goes into notes, so a time that cannot be converted must not stop the node's
  // evaluation. Hours and minutes are padded: 9 and 5 give "09:05 CT".
  try {
    const sessions::ExchangeTime t = sessions::to_exchange(ms);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d CT", t.hour, t.minute);
    return buf;
  } catch (...) {
    return "?";
  }
}

std::string _hhmm_berlin(int64_t ms) {
  const builder_ai::WallTime t = builder_ai::_berlin(ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d Berlin", t.hour, t.minute);
  return buf;
}

// ---------------------------------------------------------------------------
// Latch

OutPtr _n_latch(Ev& ev, const PNode& n, const Inputs& in) {
  // Works in a fixed order: expire the old hold, apply Reset and Set, follow the high or low, then
  // report. Expiry comes first so that a Set edge in the same evaluation starts a new hold instead
  // of being wiped. A port left unset means unknown, which is not the same as false.
  Outs o(n);
  json& st = ev.state(n);
  const int64_t now = ev.data_now;
  const int64_t len = builder_ai::timeframe_ms(n.tf);
  const int64_t expire = std::max<int64_t>(0, pint(n, "expire", 0));
  const bool in_bars = ptext(n, "expireUnit") == "bars";
  // The search through the plan's links runs once per node state; later evaluations reuse the
  // stored answer.
  if (!jbool(st, "linkBars")) st["linkBars"] = _linked(*ev.plan, n, "ageBars");
  const bool link_bars = st["linkBars"].get<bool>();

  const std::optional<bool> S = _bool(in["set"]), R = _bool(in["reset"]);
  const std::optional<double> X = num_of(in["value"]);
  const std::optional<bool> prev = jbool(st, "prev");
  // An edge needs a known false before the true. An unknown reading does not touch prev, so false,
  // unknown, true still counts as an edge.
  const bool edge = S && *S && prev && !*prev;
  // Set is already true at its first known reading, so neither the moment it turned true nor the
  // value at that moment can be known.
  const bool blind = S && *S && !prev;

  // Leaves prev, prevR and firstTs alone. After an expiry or a reset, a Set that simply stays true
  // is therefore no new edge and does not switch the latch on again.
  auto off = [&] {
    st["on"] = false;
    st["v"] = nullptr;
    st["setTs"] = nullptr;
    st["exact"] = false;
  };
  if (S) {
    st["prev"] = *S;
    if (!prev) {
      // Marks when watching began; the expiry below counts from here when the time of Set is
      // unknown.
      st["firstTs"] = now;
      off();
    }
  }
  // Must be read before prevR is overwritten below, or a Reset edge could never be seen. In edge
  // mode a Reset that is true at its first known reading does not count.
  const std::optional<bool> prevR = jbool(st, "prevR");
  bool reset;
  if (ptext(n, "resetOn") == "edge")
    reset = R && *R && prevR && !*prevR;
  else
    reset = R && *R;
  if (R) st["prevR"] = *R;

  bool on = jbool(st, "on").value_or(false);
  bool expiry_unknown = false;
  if (on && expire > 0) {
    // Without a Set time the count runs from the start of watching. Set was on by then, so once
    // the full span has passed the hold has ended, whenever it began.
    const int64_t ref = jint(st, "setTs").value_or(jint(st, "firstTs").value_or(now));
    if (!in_bars) {
      if (now - ref >= expire * 1000) off();
    } else if (len > 0) {
      // Counts bar boundaries crossed, not full bar lengths. With 60000 ms bars, a Set at 59000
      // and now at 61000 lie in bars 0 and 1, which is one bar after only two seconds.
      if (pyfmt::floor_div(now, len) - pyfmt::floor_div(ref, len) >= expire) off();
    } else {
      expiry_unknown = true;
    }
  }

  const bool trigger = edge || blind;
  // When both come together and Reset wins, the latch goes off. With "set" the trigger branch runs
  // instead, but only for this evaluation: if Reset is a level and still true next time, there is
  // no new edge and the latch goes off then.
  if (trigger && reset && ptext(n, "priority") != "set") {
    off();
  } else if (reset && !trigger) {
    off();
  } else if (trigger) {
    on = jbool(st, "on").value_or(false);
    if (blind) {
      // On, but with no time and no value. exact stays false, which keeps the high and low
      // tracking away and makes the output part hold back what it cannot know.
      st["on"] = true;
      st["setTs"] = nullptr;
      st["v"] = nullptr;
      st["exact"] = false;
    } else if (!on || ptext(n, "retrigger") != "keep") {
      // Reached when the latch was off or may restart. With "keep" and the latch already on,
      // nothing is written, so the first Set's time and value stand.
      st["on"] = true;
      st["setTs"] = now;
      st["exact"] = true;
      st["v"] = X ? json(*X) : json(nullptr);
    }
    // Set turning true settles the question: the latch is on now whether or not the earlier hold
    // had run out.
    expiry_unknown = false;
  }
  on = jbool(st, "on").value_or(false);
  const bool exact = jbool(st, "exact").value_or(false);
  const std::string hold = ptext(n, "hold");
  // Runs in the Set evaluation too, and needs a known Set time, since a high or low since an
  // unknown moment would be misleading. If the value was unknown at Set, the first known one
  // starts the record. Held 101.25 and a new 101.50 give 101.50 for "max" and 101.25 for "min".
  if (on && exact && X && (hold == "max" || hold == "min")) {
    auto v = _f(st.value("v", json(nullptr)));
    st["v"] = !v ? *X : (hold == "max" ? std::max(*v, *X) : std::min(*v, *X));
  }

  // The note appears only where a bar count matters: an expiry in bars, or a linked ageBars
  // output.
  if (len <= 0 && ((in_bars && expire > 0) || link_bars))
    ev.note(n, "bars since needs a time timeframe (" + n.tf + ")");

  // Until Set has been known once, every output stays unknown.
  if (!jbool(st, "prev")) return o.done();
  // The hold may already have run out before watching began, so on is neither true nor false here.
  // With an expiry of 60 seconds this lasts until 60 seconds after firstTs; then the expiry step
  // switches the latch off and on reports false.
  if (on && !exact && expire > 0) {
    ev.note(n, "set was already true when watching began - expiry unknown");
    return o.done();
  }
  if (on && !exact) ev.note(n, "set was already true when watching began - held value unknown");
  const std::optional<double> held = _f(st.value("v", json(nullptr)));
  if (on && exact && hold == "atSet" && !held && n.wired.count("value")) ev.note(n, "value was unknown at Set");
  const std::optional<int64_t> set_ts = jint(st, "setTs");
  std::optional<int64_t> age_sec;
  // Whole seconds, rounded down: 1999 ms gives 1. The lower bound keeps the age at 0 if the clock
  // reads earlier than the stored Set time.
  if (on && set_ts) age_sec = std::max<int64_t>(0, now - *set_ts) / 1000;
  // The bar length is unusable, so whether the hold still stands cannot be told. The age in
  // seconds does not depend on bars and is still given.
  if (expiry_unknown && on) {
    if (age_sec) o.set("ageSec", static_cast<double>(*age_sec));
    return o.done();
  }
  o.set("on", on);
  if (on && held) o.set("value", *held);
  if (age_sec) o.set("ageSec", static_cast<double>(*age_sec));
  // Uses the same boundary count as the expiry, so ageBars reaches the expiry number in the very
  // evaluation in which the hold ends.
  if (on && set_ts && len > 0)
    o.set("ageBars", static_cast<double>(pyfmt::floor_div(now, len) - pyfmt::floor_div(*set_ts, len)));
  return o.done();
}

// ---------------------------------------------------------------------------
// Sequence

OutPtr _n_sequence(Ev& ev, const PNode& n, const Inputs& in) {
  // The state keeps the last known A and B, the time of the latest A rise and whether B was
  // already counted for it. Missing knowledge is passed on: hit and waiting stay unset while an A
  // from before the start of watching could still change the answer.
  Outs o(n);
  json& st = ev.state(n);
  const int64_t now = ev.data_now;
  const std::optional<bool> A = _bool(in["a"]), B = _bool(in["b"]), C = _bool(in["cancel"]);
  const int64_t W = std::max<int64_t>(0, pint(n, "withinSec", 60)) * 1000;
  const std::string watching = " - an earlier A is unknown";

  // The first evaluation only stores the baselines, so it can neither see a rise nor fire. An A
  // that is already true must turn false and rise again to open a window.
  if (!jint(st, "start")) {
    st["start"] = now;
    st["aTs"] = nullptr;
    st["done"] = false;
    st["lvl"] = false;
    st["seenA"] = false;
    if (A) st["pa"] = *A;
    if (B) st["pb"] = *B;
    ev.note(n, "watching since " + _hhmm_ct(now) + watching);
    o.set("hit", false);
    return o.done();
  }
  const int64_t start = *jint(st, "start");
  const std::optional<bool> pa = jbool(st, "pa"), pb = jbool(st, "pb");
  // Both edges are taken against the old pa and pb, before these are overwritten. An unknown
  // reading leaves them as they were, so a rise across a gap still counts.
  const bool a_edge = A && *A && pa && !*pa;
  const bool b_edge = B && *B && pb && !*pb;
  if (A) st["pa"] = *A;
  if (B) st["pb"] = *B;
  // Cancel comes before the A edge on purpose: when both arrive together, the old window ends and
  // the new A opens a fresh one.
  if (C && *C) st["aTs"] = nullptr;
  // Each new rise of A restarts the window, also while one is open, and lets B count again.
  if (a_edge) {
    st["aTs"] = now;
    st["done"] = false;
    st["lvl"] = false;
    st["seenA"] = true;
  }
  // The open window's A time; no window when open is false.
  bool open = jint(st, "aTs").has_value();
  const int64_t a_time = jint(st, "aTs").value_or(now);
  // The end is inclusive: with 60 seconds a B after 60000 ms still counts, and one after 60001 ms
  // does not.
  if (open && now - a_time > W) {
    st["aTs"] = nullptr;
    open = false;
  }
  const bool lvl = jbool(st, "lvl").value_or(false);
  bool done = jbool(st, "done").value_or(false);
  const bool seen_a = jbool(st, "seenA").value_or(false);
  // With "true", a B that is simply on counts once per window; after lvl is set only a further
  // rise counts, so a B that stays on does not fire at each evaluation in "every" mode.
  const bool b_counts = ptext(n, "bWhen") == "true" ? (B && *B && (b_edge || !lvl)) : b_edge;
  // Either an A rise was seen, or watching has lasted a full window, so that an A from before the
  // start could no longer be in time. With 60 seconds and a start at 10:00:00 this holds from
  // 10:01:00.
  const bool covered = seen_a || now - start >= W;
  const json& same = n.param("sameEval");
  // Only an explicit false switches this off; a missing or odd value counts as true.
  const bool same_ok = !(same.is_boolean() && !same.get<bool>());
  // With sameEval off, a B in the evaluation of the A rise does not count. In "true" mode it can
  // still count in the next one if it stays on, while in "rise" mode that rise is used up.
  const bool eligible = open && !done && (same_ok || a_time < now);
  const bool every = ptext(n, "mode") == "every";
  if (b_counts && eligible) {
    st["lvl"] = true;
    if (!every) {
      st["done"] = true;
      done = true;
    }
    o.set("hit", true);
  } else if ((!eligible || B) && (!b_counts || covered)) {
    // A false is reported only when it is certain. Hit stays unset when B is unknown inside an
    // open window, and when B counts without an eligible window while an unseen earlier A might
    // still have applied.
    o.set("hit", false);
  }
  if (seen_a) {
    // In "first" mode the wait ends with the hit; in "every" mode it lasts as long as the window.
    o.set("waiting", open && (every || !done));
  } else if (covered) {
    o.set("waiting", false);
  } else {
    ev.note(n, "watching since " + _hhmm_ct(start) + watching);
  }
  // Tied to the window and not to waiting, so the age keeps running after a first hit until the
  // window closes or is cancelled.
  if (open) o.set("ageSec", static_cast<double>(std::max<int64_t>(0, now - a_time) / 1000));
  return o.done();
}

// ---------------------------------------------------------------------------
// Choose

OutPtr _n_select(Ev& ev, const PNode& n, const Inputs& in) {
  // Only the branch chosen by the condition decides the output; if that side's value is unknown,
  // nothing is set and the other side never stands in for it.
  Outs o(n);
  const std::optional<bool> cond = _bool(in["cond"]);
  const std::optional<double> a = num_of(in["a"]);
  // An unlinked b is a choice of the strategy and gets its own note when the condition is false,
  // while a linked b with no value yet stays silent.
  const bool b_wired = n.wired.count("b") > 0;
  std::optional<double> b;
  if (b_wired) b = num_of(in["b"]);
  if (cond && *cond) {
    if (a) o.set("out", *a);
  } else if (cond) {
    if (b) o.set("out", *b);
    if (!b_wired) ev.note(n, "no value when false");
  } else if (a && b && _eq(*a, *b)) {
    // The condition is unknown, but both sides agree, so the result is the same either way and can
    // be given.
    o.set("out", *a);
  } else {
    ev.note(n, "condition unknown");
  }
  return o.done();
}

}  // namespace qzv::builder_flow
