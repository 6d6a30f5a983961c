// The order-book family's registration, its catalog entries, the needs, bars and
// validation hooks, and the readers and helpers its nodes share.
#include "builder/families/builder_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "builder/families/builder_book_util.hpp"
#include "builder/families/builder_book_watch.hpp"
#include "builder/families/builder_flow.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Needs;
using builder_ports4::BookResult;
using builder_ports4::price_tick;

namespace {

// The keys are the stored parameter values that _window_needs, needs_fpzones and check_since
// compare as plain strings, so renaming one here without changing them makes the node ask for no
// window data at all.
const OptionPairs WINDOWS = {{"session", "Session (station session profile)"},
                             {"rolling", "Rolling seconds"},
                             {"since", "Since the reset event"}};

// Returns a reference into params, so the result must not outlive it. A missing key and a params
// value that is not an object both give the shared null, which lets the readers below fall back to
// their defaults without extra checks.
const json& pget(const json& params, const char* key) {
  static const json NUL = nullptr;
  if (!params.is_object()) return NUL;
  auto it = params.find(key);
  return it == params.end() ? NUL : *it;
}

// A value of another type, such as a number, counts as missing and gives def. An empty string is
// still a string and is returned as it stands, which close_bar_s relies on.
std::string ptext(const json& params, const char* key, const char* def) {
  const json& v = pget(params, key);
  return v.is_string() ? v.get<std::string>() : def;
}

// Fractions are cut toward zero, so 7.9 becomes 7 and -7.9 becomes -7. The default applies only
// when _f yields no number, so a stored 0 stays 0.
int64_t pnum(const json& params, const char* key, int64_t def) {
  auto v = _f(pget(params, key));
  return v ? static_cast<int64_t>(std::trunc(*v)) : def;
}

void raise_flag(Needs& needs, const char* key) { needs.extra[key] = true; }

// Several nodes write to the same Needs, so this only ever raises the value: with 65 stored,
// asking for 20 leaves 65. The comparison starts from 0, so a negative request ends up as 0.
void raise_max(Needs& needs, const char* key, int64_t v) {
  int64_t cur = 0;
  if (auto it = needs.extra.find(key); it != needs.extra.end() && it->is_number()) cur = it->get<int64_t>();
  needs.extra[key] = std::max(cur, v);
}

// A node without a stored window counts as 'session' and passes. With 'since', the window has no
// starting point unless the reset input is wired, so this is reported as an error during
// validation.
void check_since(const json& node, const std::set<std::string>& wired, builder::ProblemSink& sink) {
  if (ptext(node.value("params", json::object()), "window", "session") == "since" && !wired.count("reset"))
    sink("error", "missing_input", "'" + sink.label + "' with window 'since' needs the Reset input.");
}

// Length in seconds of the bar whose close counts for the zones. The node's own tf wins and an
// empty one takes the tf passed in, so "5m" gives 300000 ms and then 300. A text that _tf_ms
// cannot read falls back to LIVE_BAR_S.
int64_t close_bar_s(const json& params, const std::string& tf) {
  std::string t = ptext(params, "tf", "");
  if (t.empty()) t = tf;
  const int64_t ms = _tf_ms(t);
  return ms > 0 ? ms / 1000 : LIVE_BAR_S;
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalog entries

json footprint_entry() {
  // The defaults of stepSec and steps are repeated in needs_footprint, and those of window and
  // seconds in _window_needs. Change them together, otherwise a node with no stored value requests
  // a different span of tape than the catalog shows.
  return _node("footprint", "market", "Footprint",
               "Traded volume per price for the session, a rolling window or since an event: sold, bought and delta at "
               "a price and in a range, the nearest volume nodes, rising volume.",
               J({_in("price", "Price", "num", true), _in("lo", "Range low", "num", true),
                  _in("hi", "Range high", "num", true), _in("reset", "Reset", "bool", true)}),
               J({_out("sold", "Sold (at bid)", "num", "int"), _out("bought", "Bought (at ask)", "num", "int"),
                  _out("total", "Total", "num", "int"), _out("delta", "Delta", "num", "int"),
                  _out("buyPct", "Bought %", "num", "pct"), _out("rangeSold", "Range sold", "num", "int"),
                  _out("rangeBought", "Range bought", "num", "int"), _out("rangeDelta", "Range delta", "num", "int"),
                  _out("nodeAbove", "Node above", "num", "price"),
                  _out("nodeAboveVol", "Node above volume", "num", "int"),
                  _out("nodeBelow", "Node below", "num", "price"),
                  _out("nodeBelowVol", "Node below volume", "num", "int"),
                  _out("histRising", "Volume rising", "bool", "bool")}),
               J({_enum("window", "Window", "session", WINDOWS), _int("seconds", "Rolling", 60, 5, 3600),
                  _int("offset", "Price offset", 0, -50, 50),
                  _float("nodeX", "Node from (x neighbours)", 3.0, 1.0, 20.0, group("Nodes")),
                  _int("nodeMin", "Node min volume", 0, 0, 1000000, group("Nodes")),
                  _int("stepSec", "Rising step", 5, 1, 60, group("Volume")),
                  _int("steps", "Rising steps", 3, 2, 6, group("Volume"))}));
}

// The description quotes the defaults of xfold, minVol, stack, gapRows and breakTicks, so it has
// to follow when one of them changes. The default of 300 seconds is repeated in needs_fpzones, and
// an empty tf means that close_bar_s takes the timeframe it is handed.
json fpzones_entry() {
  return _node("fpzones", "market", "Imbalance zones",
               "Imbalance zones of the traded ladder (3:1, 30 contracts, 3 stacked, one balanced row allowed, broken on "
               "a close 2 ticks beyond): position, zones, range, delta.",
               J({_in("price", "Price", "num", true), _in("beyond", "Next edge beyond", "num", true),
                  _in("reset", "Reset", "bool", true)}),
               J({_out("inZone", "In a zone", "bool", "bool"), _out("inDemand", "In demand zone", "bool", "bool"),
                  _out("inSupply", "In supply zone", "bool", "bool"), _out("atEdge", "At range edge", "bool", "bool"),
                  _out("middle", "In the middle", "bool", "bool"), _out("demandLo", "Demand zone low", "num", "price"),
                  _out("demandHi", "Demand zone high", "num", "price"),
                  _out("supplyLo", "Supply zone low", "num", "price"),
                  _out("supplyHi", "Supply zone high", "num", "price"), _out("rangeHigh", "Range high", "num", "price"),
                  _out("rangeLow", "Range low", "num", "price"), _out("deltaAbove", "Delta above", "num", "int"),
                  _out("deltaBelow", "Delta below", "num", "int"), _out("deltaTotal", "Delta total", "num", "int"),
                  _out("nextEdge", "Next zone edge", "num", "price"),
                  _out("broken", "Zone broken", "bool", "bool", true)}),
               J({_enum("window", "Window", "session", WINDOWS), _int("seconds", "Rolling", 300, 5, 3600),
                  _p("tf", "Close timeframe", "tf", ""),
                  _float("xfold", "Imbalance from", 3.0, 1.5, 20.0, group("Zones")),
                  _int("minVol", "Min volume per price", 30, 0, 1000000, group("Zones")),
                  _int("stack", "Stacked rows", 3, 2, 10, group("Zones")),
                  _int("gapRows", "Balanced rows allowed", 1, 0, 3, group("Zones")),
                  _int("breakTicks", "Broken at", 2, 0, 20, group("Zones")),
                  _float("midTicks", "Middle within", 0.5, 0.0, 50.0, group("Position")),
                  _int("edgeTicks", "Edge within", 2, 0, 50, group("Position")),
                  _enum("dir", "Next edge direction", "up", {{"up", "Up"}, {"down", "Down"}}, group("Next edge")),
                  _enum("nextKind", "Next edge of", "any",
                        {{"any", "Any zone or the range edge"},
                         {"opposite", "Only zones of the opposite side (up = supply)"}},
                        group("Next edge"))}));
}

// The lookbackMin default of 30 is repeated in needs_absorb, which turns these minutes into
// seconds of tape. At the upper limit of 60 the request is 3605 seconds, before _raise_tape
// applies its cap.
json absorb_entry() {
  return _node(
      "absorb", "market", "Absorption reversal",
      "The absorption setup of the order book: an impulse, a node of x-fold its neighbours with one-sided volume, the "
      "price at most N ticks beyond it, exhaustion, the first counter activity.",
      J({_in("reset", "Reset", "bool", true)}),
      J({_out("node", "Absorption node", "bool", "bool"), _out("nodePrice", "Node price", "num", "price"),
         _out("nodeVol", "Node volume", "num", "int"), _out("nodeX", "Node x-fold", "num", "ratio"),
         _out("sidePct", "Impulse side %", "num", "pct"), _out("origin", "Impulse origin", "num", "price"),
         _out("extreme", "Extreme", "num", "price"), _out("impulse", "Impulse", "num", "ticks"),
         _out("exhausted", "Exhausted", "bool", "bool"), _out("exhaustPct", "Exhaustion %", "num", "pct"),
         _out("initiative", "Initiative", "bool", "bool"), _out("trigger", "Counter activity", "bool", "bool", true),
         _out("stop", "Stop", "num", "price")}),
      J({_enum("side", "Trade side", "long", {{"long", "Long after a down impulse"}, {"short", "Short after an up impulse"}}),
         _enum("window", "Window", "session", WINDOWS), _int("seconds", "Rolling", 300, 5, 3600),
         _int("impulseTicks", "Impulse from", 5, 1, 100, group("Impulse")),
         _enum("impulseTo", "Impulse measured to", "node", {{"node", "The node"}, {"extreme", "The extreme"}},
               group("Impulse")),
         _int("revTicks", "Impulse ends after", 3, 2, 50, group("Impulse")),
         _int("lookbackMin", "Look back", 30, 1, 60, group("Impulse")),
         _float("xfold", "Node x-fold", 3.0, 1.0, 20.0, group("Node")),
         _float("minSidePct", "One side from", 80.0, 50.0, 100.0, group("Node")),
         _int("beyondTicks", "Beyond the node at most", 2, 0, 20, group("Node")),
         _float("exhaustBelow", "Exhaustion below", 20.0, 1.0, 100.0, group("Exhaustion")),
         _enum("exhaustAt", "Exhaustion at", "next",
               {{"next", "Next level beyond the node"}, {"extreme", "The extreme"}, {"min", "Any level up to the extreme"}},
               group("Exhaustion")),
         _int("stopTicks", "Stop beyond the extreme", 2, 0, 20, group("Exhaustion")),
         _int("stepSec", "Counter step", 5, 1, 60, group("Trigger")),
         _int("steps", "Counter steps", 3, 2, 6, group("Trigger"))}));
}

// There is no window parameter here, so the type has neither a check_since hook nor a tape
// request. Its need is the big flag set by needs_bubbleseq.
json bubbleseq_entry() {
  return _node("bubbleseq", "market", "Bubble sequence",
               "Big-trade bubbles of the last minutes on one side: growing or shrinking, one-sided or mixed, "
               "session-high climax, first counter bubble, bubbles near a price.",
               J({_in("price", "Price", "num", true)}),
               J({_out("count", "Count", "num", "int"), _out("volume", "Volume", "num", "int"),
                  _out("lastSize", "Last size", "num", "int"), _out("growing", "Growing", "bool", "bool"),
                  _out("shrinking", "Shrinking", "bool", "bool"), _out("oneSided", "One-sided", "bool", "bool"),
                  _out("mixed", "Mixed", "bool", "bool"), _out("climax", "Climax", "bool", "bool"),
                  _out("sessionMax", "Session max", "num", "int"),
                  _out("counterBubble", "First counter bubble", "bool", "bool", true),
                  _out("countAt", "Count at price", "num", "int"), _out("volAt", "Volume at price", "num", "int"),
                  _out("newBubble", "New bubble", "bool", "bool", true)}),
               J({_enum("side", "Bubble side", "sell", {{"sell", "Sell bubbles (red)"}, {"buy", "Buy bubbles (green)"}}),
                  _int("minutes", "Minutes", 2, 1, 60), _int("count", "Sequence length", 3, 2, 10),
                  _float("oneSidedX", "One-sided from", 2.0, 1.0, 20.0), _int("ticks", "Near price", 2, 0, 20),
                  _int("minQty", "Min size (0 = station)", 0, 0, 1000000)}));
}

// ---------------------------------------------------------------------------
// Needs and bars hooks

void _raise_tape(Needs& needs, int64_t seconds) {
  // Requests are held between 0 and TAPE_SECONDS, so no node of this family can ask for a longer
  // tape through this helper, whatever its parameters multiply up to.
  raise_max(needs, "tape", std::clamp<int64_t>(seconds, 0, TAPE_SECONDS));
}

// A session window is served by the profile levels and needs no tape of its own. A rolling one
// needs its seconds plus ROLLING_SLACK_S. For 'since' the event may lie any time back, so the full
// TAPE_SECONDS is requested. An unknown window value raises nothing.
void _window_needs(const json& params, Needs& needs) {
  const std::string w = ptext(params, "window", "session");
  if (w == "session") raise_flag(needs, "profileLevels");
  else if (w == "rolling") _raise_tape(needs, pnum(params, "seconds", 60) + ROLLING_SLACK_S);
  else if (w == "since") _raise_tape(needs, TAPE_SECONDS);
}

namespace {

// The rising-volume check reads the tape even when the window is the session, so its span is added
// on top: 5 seconds x 3 steps + 5 gives 20. _step_sums returns no answer when the tape starts
// later than its first step, hence the margin.
void needs_footprint(const json& p, const std::string&, Needs& n) {
  _window_needs(p, n);
  _raise_tape(n, pnum(p, "stepSec", 5) * pnum(p, "steps", 3) + 5);
}

// Tape is needed for the bar closes as well as for the window. With 5-minute bars a session window
// asks for 2 x 300 + 5 = 605 seconds, and a rolling one of 300 seconds for 600 + 600 + 10 = 1210.
// 'since' needs no branch, because _window_needs has already requested the maximum. The fallback
// of 60 seconds used there does no harm, as the larger request wins.
void needs_fpzones(const json& p, const std::string& tf, Needs& n) {
  _window_needs(p, n);
  const int64_t bar = close_bar_s(p, tf);
  const std::string w = ptext(p, "window", "session");
  if (w == "session") _raise_tape(n, 2 * bar + 5);
  else if (w == "rolling") _raise_tape(n, 2 * pnum(p, "seconds", 300) + 2 * bar + 10);
}

// The look back is given in minutes: the default of 30 asks for 30 x 60 + 5 = 1805 seconds. It is
// combined with the window's request by maximum, not by sum.
void needs_absorb(const json& p, const std::string&, Needs& n) {
  _window_needs(p, n);
  _raise_tape(n, pnum(p, "lookbackMin", 30) * 60 + 5);
}

// This sets a field of Needs itself and not an entry in extra, so it has no line in
// NEEDS_KEYS_EXTRA.
void needs_bubbleseq(const json&, const std::string&, Needs& n) { n.big = true; }

// The bars do not depend on the node's parameters or timeframe; each fpzones node gets the same
// FP_BARS.
json bars_fpzones(const json&, const std::string&) { return FP_BARS; }

}  // namespace

// The family is built once, on the first call, and the same object is returned from then on; C++
// makes that first construction thread-safe. The tables are linked only by the node type string,
// so a new type needs its catalog entry and its node function, plus a line in each further table
// that applies to it.
const Family& book_family() {
  static const Family fam = [] {
    Family f;
    f.name = "builder_book";
    f.CATALOG_EXTRA = J({bookscan_entry(), levelwatch_entry(), footprint_entry(), fpzones_entry(), absorb_entry(),
                         bubbleseq_entry(), targetpick_entry()});
    f.NODE_FN_EXTRA = {{"bookscan", _n_bookscan},
                       {"levelwatch", _n_levelwatch},
                       {"footprint", _n_footprint},
                       {"fpzones", _n_fpzones},
                       {"absorb", _n_absorb},
                       {"bubbleseq", _n_bubbleseq},
                       {"targetpick", _n_targetpick}};
    // targetpick has no entry, so it registers no needs hook of its own and only a validation hook
    // below.
    f.NEEDS_EXTRA = {{"bookscan", _needs_bookscan},
                     {"levelwatch", _needs_levelwatch},
                     {"footprint", needs_footprint},
                     {"fpzones", needs_fpzones},
                     {"absorb", needs_absorb},
                     {"bubbleseq", needs_bubbleseq}};
    // Each key written to Needs.extra by the hooks above is declared here with its start value and
    // the way two requests merge. The "max" of tape agrees with raise_max and the "or" of
    // profileLevels with raise_flag, so the order in which nodes are visited does not change the
    // result.
    f.NEEDS_KEYS_EXTRA = {{"tape", builder::NeedsKey{0, "max", {}}},
                          {"domMin", builder::NeedsKey{0, "max", {}}},
                          {"profileLevels", builder::NeedsKey{false, "or", {}}}};
    f.BARS_EXTRA = {{"fpzones", bars_fpzones}};
    // Five types share the one port "bookx"; bubbleseq and targetpick are not mapped to a port
    // here.
    f.PORT_OF_TYPE_EXTRA = {{"bookscan", "bookx"}, {"levelwatch", "bookx"}, {"footprint", "bookx"},
                            {"fpzones", "bookx"}, {"absorb", "bookx"}};
    f.VALIDATE_EXTRA = {{"footprint", check_since}, {"fpzones", check_since}, {"absorb", check_since},
                        {"targetpick", _check_targetpick}};
    f.MARKET_CTX_KEYS_EXTRA = {"tape", "bigMax"};
    // Of the entries defined above, those listed here have an output whose _out call ends in true,
    // such as 'broken' or 'trigger'. footprint has none and is not listed.
    f.EVENT_TYPES_EXTRA = {"levelwatch", "fpzones", "absorb", "bubbleseq"};
    return f;
  }();
  return fam;
}

// ---------------------------------------------------------------------------
// Readers

const PortFn* _port3(Ev& ev, const PNode& node) { return builder::_port(ev, node); }

// Narrows a port answer to a BookResult. No answer, an answer that is not a payload and a payload
// of another type all come back as null, so callers must check before reading. The returned
// pointer shares ownership of the payload.
std::shared_ptr<const BookResult> _call3(Ev& ev, const PNode& node, const PortFn& fn, builder::PortCall call) {
  auto r = builder::_call_port(ev, node, fn, call);
  if (!r) return nullptr;
  const builder::PayloadPtr* p = std::get_if<builder::PayloadPtr>(&r->raw());
  if (!p) return nullptr;
  return std::dynamic_pointer_cast<const BookResult>(*p);
}

// True only for an explicit boolean true. A null result gives false, so "not deferred" does not
// mean that there is a result to read.
bool _deferred(const BookResult* r) {
  if (!r || !r->data.is_object()) return false;
  auto it = r->data.find("deferred");
  return it != r->data.end() && it->is_boolean() && it->get<bool>();
}

// Turns a tick index into a price. The product can carry binary residue, 3 x 0.1 being
// 0.30000000000000004, so it is rounded to the market's decimals and gives 0.3. Without a positive
// tick size there is no answer.
std::optional<double> _px(const Ev& ev, std::optional<int64_t> tick) {
  if (!tick || !ev.tick || !(*ev.tick > 0)) return std::nullopt;
  return _round_dec(static_cast<double>(*tick) * *ev.tick, ev.decimals);
}

// The way back from a price to its tick index: with a tick of 0.25, 5250.25 is tick 21001. The
// finite check comes first because NaN or infinity has no integer tick.
std::optional<int64_t> _tk(const Ev& ev, std::optional<double> price) {
  if (!price || !std::isfinite(*price) || !ev.tick || !(*ev.tick > 0)) return std::nullopt;
  return price_tick(*price, *ev.tick);
}

double _num(const PNode& node, std::string_view key, double def) { return _f(node.param(key)).value_or(def); }

// Call this before work that depends on the tick size. It leaves a note on the node, whereas _px
// and _tk just return nothing.
bool _tick_ok(Ev& ev, const PNode& node) {
  if (ev.tick && *ev.tick > 0) return true;
  ev.note(node, "no tick size");
  return false;
}

// Finds the heatmap history, either as a typed payload or as a JSON part. On failure both members
// of the DomRef stay unset, and the reason is noted if note is set. The reference points into the
// context's data without owning it, so it must not be kept beyond the context.
DomRef _dom(Ev& ev, const PNode& node, bool note) {
  DomRef ref;
  const double tick = ev.tick.value_or(0);
  // Columns are laid out on their own tick size, so history recorded with another one cannot be
  // matched to this market's prices. A missing tick size counts as 0 and never matches.
  auto same_tick = [&](double t) { return tick > 0 && _eq(t, tick); };
  auto say = [&](const char* text) {
    if (note) ev.note(node, text);
    return DomRef{};
  };
  // Once a typed payload exists it decides the outcome: if it is too short or has another tick
  // size, the JSON part is not tried.
  if (const auto* d = ev.ctx ? dynamic_cast<const builder::DomPayload*>(ev.ctx->payload("dom")) : nullptr) {
    if (d->cols.size() < 2) return say("no heatmap history for this market");
    if (!same_tick(d->tick)) return say("the heatmap history uses another tick size");
    ref.typed = d;
    return ref;
  }
  const json* j = ev.ctx ? ev.ctx->part("dom") : nullptr;
  // The JSON form needs at least two columns, like the typed one. Only the last column is checked
  // for being long enough to hold index C_VOL, so the earlier ones are not vouched for here.
  const json* cols = j && j->is_object() && j->contains("cols") ? &(*j)["cols"] : nullptr;
  if (!cols || !cols->is_array() || cols->size() < 2 || !cols->back().is_array() ||
      cols->back().size() <= static_cast<size_t>(builder_ports4::C_VOL))
    return say("no heatmap history for this market");
  auto t = _f(j->value("tick", json(nullptr)));
  if (!t || !same_tick(*t)) return say("the heatmap history uses another tick size");
  ref.doc = j;
  return ref;
}

// Builds a comparable value from symbol, tick size, column width and recording generation; if one
// of them changes, the value differs. Both forms of history give the same four-part array, and no
// history gives null.
json _grid(const Ev& ev, const DomRef& dom) {
  const std::string symbol = ev.ctx && ev.ctx->base ? ev.ctx->base->symbol : "";
  const json tick = ev.tick ? json(*ev.tick) : json(nullptr);
  if (dom.typed) return json::array({symbol, tick, dom.typed->colMs, dom.typed->generation});
  if (!dom.doc) return nullptr;
  // A JSON history without a column width is taken to use 500 ms.
  const json col = _f(dom.doc->value("colMs", json(nullptr))).value_or(500);
  const json rec = dom.doc->value("recording", json::object());
  json gen = nullptr;
  if (rec.is_object()) {
    // Without a generation number, the three counters of the recording take its place, so a change
    // in any of them still changes the result. Counters that are absent enter as null.
    if (rec.contains("generation")) gen = rec["generation"];
    else gen = json::array({rec.value("restarts", json(nullptr)), rec.value("clockShifts", json(nullptr)),
                            rec.value("clockSyncs", json(nullptr))});
  }
  return json::array({symbol, tick, col, gen});
}

// Returns the trade tape from the typed payload or builds one from the JSON part. Null means no
// usable tape, which is different from a tape without trades.
std::shared_ptr<const TapeSlice> _tape(const Ev& ev) {
  if (!ev.ctx) return nullptr;
  // The typed tape is not copied: the returned pointer shares ownership with the context's base
  // while pointing at the payload. Arrays of unequal length are refused because they are read with
  // one common index.
  if (const auto* t = dynamic_cast<const TapeSlice*>(ev.ctx->payload("tape"))) {
    if (t->px.size() != t->ts.size() || t->qty.size() != t->ts.size()) return nullptr;
    // The payload map holds it for the life of the context.
    return std::shared_ptr<const TapeSlice>(ev.ctx->base, t);
  }
  const json* j = ev.ctx->part("tape");
  if (!j || !j->is_object()) return nullptr;
  const json *ts = j->contains("ts") ? &(*j)["ts"] : nullptr, *px = j->contains("px") ? &(*j)["px"] : nullptr,
             *qty = j->contains("qty") ? &(*j)["qty"] : nullptr;
  if (!ts || !px || !qty || !ts->is_array() || !px->is_array() || !qty->is_array() || ts->size() != px->size() ||
      ts->size() != qty->size())
    return nullptr;
  auto t = std::make_shared<TapeSlice>();
  const json side = j->value("side", json::array());
  int64_t prev = std::numeric_limits<int64_t>::min();
  // One unreadable entry or one step back in time discards the whole tape, since the window code
  // walks index ranges found by time. Equal timestamps are allowed, as several trades can fall in
  // the same millisecond.
  for (size_t i = 0; i < ts->size(); ++i) {
    auto a = _f((*ts)[i]), p = _f((*px)[i]), q = _f((*qty)[i]);
    if (!a || !p || !q || static_cast<int64_t>(*a) < prev) return nullptr;  // not ascending: not a tape
    prev = static_cast<int64_t>(*a);
    t->ts.push_back(prev);
    t->px.push_back(*p);
    t->qty.push_back(static_cast<int64_t>(*q));
    // The side is optional per trade. A missing or unreadable one becomes 0, and other values are
    // reduced to their sign, so 5 is stored as 1.
    const double s = side.is_array() && i < side.size() ? _f(side[i]).value_or(0) : 0;
    t->side.push_back(s > 0 ? 1 : s < 0 ? -1 : 0);
  }
  // Absent header fields stay empty instead of becoming 0, which would read as a real timestamp or
  // generation.
  auto opt = [&](const char* k) -> std::optional<int64_t> {
    auto v = _f(j->value(k, json(nullptr)));
    return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
  };
  t->from = opt("from"), t->cover = opt("cover"), t->gen = opt("gen"), t->to = opt("to");
  return t;
}

int64_t _tape_from(const TapeSlice* tape) { return builder_ports4::tape_from(tape); }

// Stores how far the tape has been read, as a time plus a count; the count is needed because a
// timestamp alone cannot separate trades that share it. _after_mark reads the same two keys.
void _set_mark(json& rec, const TapeSlice& tape) {
  const auto [ts, n] = builder_ports4::tape_mark(tape);
  rec["wmTs"] = ts ? json(*ts) : json(nullptr);
  rec["wmN"] = n;
}

// Index of the first trade not yet covered by the mark. Without a numeric wmTs, also when
// _set_mark stored null, it is 0 and the whole tape counts as new.
size_t _after_mark(const json& rec, const TapeSlice& tape) {
  auto it = rec.find("wmTs");
  if (it == rec.end() || !it->is_number()) return 0;
  return builder_ports4::tape_after(tape, it->get<int64_t>(), rec.value("wmN", int64_t{0}));
}

std::optional<int64_t> _session(const Ev& ev) {
  const json* m = ev.ctx ? ev.ctx->part("meta") : nullptr;
  if (!m || !m->is_object()) return std::nullopt;
  auto v = _f(m->value("sessionStart", json(nullptr)));
  return v ? std::optional<int64_t>(static_cast<int64_t>(*v)) : std::nullopt;
}

// The start of the profile takes precedence, because session volumes are counted from there. A
// start of 0 counts as missing, then the session start from meta is used, and 0 if that is unknown
// too.
int64_t _session_from(const Ev& ev) {
  const json* p = ev.ctx ? ev.ctx->part("profile") : nullptr;
  if (p && p->is_object())
    if (auto f = _f(p->value("from", json(nullptr))); f && *f != 0) return static_cast<int64_t>(*f);
  return _session(ev).value_or(0);
}

std::string _ct(int64_t ms) { return builder_flow::_hhmm_ct(ms); }

// Reads digits followed by s, m or h: "90s" gives 90000 and "5m" gives 300000. Anything else gives
// 0, for example "m", "1d" or "1.5h", so callers must treat 0 as unreadable.
int64_t _tf_ms(std::string_view tf) {
  if (tf.size() < 2) return 0;
  const char unit = tf.back();
  const int64_t mult = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : 0;
  if (!mult) return 0;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < tf.size(); ++i) {
    // The limit is tested before the next digit is added, so n can reach at most 10000009. Even in
    // hours this is about 3.6e13 ms, far inside the int64 range.
    if (tf[i] < '0' || tf[i] > '9' || n > 1000000) return 0;
    n = n * 10 + (tf[i] - '0');
  }
  return n * mult;
}

// ---------------------------------------------------------------------------
// Helpers

void _lru_put(json& table, const std::string& key, json entry, size_t cap, const std::set<std::string>& keep) {
  if (!table.is_array()) table = json::array();
  bool put = false;
  // The entry is copied here, not moved, because the loop goes on and the entry could be needed
  // for a further row with the same key.
  for (auto& row : table)
    if (row.is_array() && row.size() == 2 && row[0] == key) row[1] = entry, put = true;
  if (!put) table.push_back(json::array({key, std::move(entry)}));
  while (table.size() > cap) {
    std::optional<size_t> victim;
    double best = 0;
    for (size_t i = 0; i < table.size(); ++i) {
      const std::string k = table[i][0].is_string() ? table[i][0].get<std::string>() : "";
      // The key just written and those in keep are never dropped, whatever their age.
      if (k == key || keep.count(k)) continue;
      const json& e = table[i][1];
      const double used = e.is_object() ? _f(e.value("used", json(0))).value_or(0) : 0;
      // The strict comparison means that the earlier row goes first when two are equally old. An
      // entry without 'used' counts as 0 and so goes before those with a positive stamp.
      if (!victim || used < best) victim = i, best = used;
    }
    // If only protected rows are left, the table stays above cap; without this exit the loop would
    // never end.
    if (!victim) break;
    table.erase(table.begin() + static_cast<std::ptrdiff_t>(*victim));
  }
}

// True only when the input goes from a known false to true. A true on the very first reading does
// not fire, and an unknown value leaves the remembered one untouched, so false, unknown, true
// still fires. The call updates state, so a second one in the same pass would miss the edge.
bool _reset_edge(const PNode& node, json& state, const Inputs& in) {
  if (!node.wired.count("reset")) return false;
  auto v = builder::bool_of(in["reset"]);
  if (!v) return false;
  const json last = state.value("resetLast", json(nullptr));
  state["resetLast"] = *v;
  return *v && last.is_boolean() && !last.get<bool>();
}

// Limits how many expensive history builds happen under one shared budget. A null budget means no
// limit. Each success uses up one unit, and at 0 the node gets a note and the caller must do
// without its history for now.
bool _seed_ok(Ev& ev, const PNode& node, int* budget) {
  if (!budget) return true;
  if (*budget > 0) {
    --*budget;
    return true;
  }
  ev.note(node, "building history");
  return false;
}

// A wired input that has no value does not fall back to the live quote, as the node would then
// silently work with a different price than the one connected. The quote is used only if the input
// is not wired.
std::optional<double> _price_in(Ev& ev, const PNode& node, const Inputs& in, std::string_view id) {
  if (node.wired.count(std::string(id))) {
    auto v = builder::num_of(in[id]);
    if (!v) ev.note(node, "price unknown");
    return v;
  }
  if (!ev.last) ev.note(node, "no fresh live quote");
  return ev.last;
}

// Adds up volume in equal time steps ending at now, oldest step first. If the tape starts after
// the first step begins, the answer is empty, since a partly covered step would look like low
// volume. A covered step without trades is a real 0.
std::optional<std::vector<int64_t>> _step_sums(const TapeSlice& tape, int64_t now, int64_t step_ms, int64_t steps,
                                               double tick, std::optional<std::pair<int64_t, int64_t>> ticks,
                                               Part part) {
  if (steps <= 0 || step_ms <= 0 || _tape_from(&tape) > now - steps * step_ms) return std::nullopt;
  double plo = 0, phi = 0;
  // The tick range is inclusive and widened by half a tick on both sides, so rounding in the
  // stored prices cannot push a trade out. Ticks 100 to 102 at 0.25 accept 24.875 to 25.625.
  if (ticks) plo = (static_cast<double>(ticks->first) - 0.5) * tick, phi = (static_cast<double>(ticks->second) + 0.5) * tick;
  std::vector<int64_t> out(static_cast<size_t>(steps), 0);
  size_t i = builder_ports4::first_after(tape, now - steps * step_ms);
  const size_t end = builder_ports4::first_after(tape, now);
  for (; i < end; ++i) {
    if (ticks && (tape.px[i] < plo || tape.px[i] > phi)) continue;
    // window k holds now - (steps - k) x step < ts <= now - (steps - k - 1) x step
    const int64_t kk = steps - 1 - (now - tape.ts[i]) / step_ms;
    // Example with 3 steps of 5000 ms: a trade 4999 ms old gives 2 - 0 = 2, the newest step, and
    // one exactly 5000 ms old gives 2 - 1 = 1. The check keeps an index outside the steps from
    // writing past the vector.
    if (kk < 0 || kk >= steps) continue;
    const auto [sold, bought] = builder_ports4::split(tape.qty[i], tape.side_at(i));
    out[static_cast<size_t>(kk)] += part == Part::sold ? sold : part == Part::bought ? bought : sold + bought;
  }
  return out;
}

// Each step must be above 0 and larger than the one before: 10, 15, 30 is rising, while 10, 20, 20
// and 0, 5, 9 are not. Missing sums stay unknown and do not become false.
std::optional<bool> _rising_of(const std::optional<std::vector<int64_t>>& sums) {
  if (!sums) return std::nullopt;
  for (size_t i = 0; i < sums->size(); ++i) {
    if ((*sums)[i] <= 0) return false;
    if (i > 0 && (*sums)[i] <= (*sums)[i - 1]) return false;
  }
  return true;
}

// Here lo and hi are tick indexes, both included, while now and step_ms are in milliseconds. The
// result is empty when the tape does not reach back over all the steps.
std::optional<bool> _rising(const TapeSlice& tape, int64_t lo, int64_t hi, double tick, int64_t now, int64_t step_ms,
                            int64_t steps) {
  return _rising_of(_step_sums(tape, now, step_ms, steps, tick, std::pair{lo, hi}));
}

}  // namespace qzv::builder_book
