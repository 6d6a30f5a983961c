// The zigzag node family. The nodes read the closed bars of their timeframe and hand
// the heavy work to the zigzag port, reached only through the evaluation's ports
// map; each computes once per bar close, and only the trend node keeps state, to
// report a regime change once.
#include "builder/families/builder_zz.hpp"

#include <cmath>
#include <functional>

#include "builder/engine/builder_ai_clock.hpp"
#include "builder/engine/builder_spec.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_zz {

using namespace builder;
using namespace builder_spec;
using builder_ai::timeframe_ms;

namespace {

// Parameter ids that fn_zztrend copies into P under the same names. A trend parameter added to the
// catalog but not here never reaches the port.
const char* const TREND_KEYS[] = {"halfDsl",    "dslN",    "lenN",       "structN",    "tolTicks",   "refSwing",
                                  "guardAt",    "voidRatio", "qualA",    "qualB",      "exitAt",     "climaxMult",
                                  "climaxN",    "climaxAt", "exhaustPct", "exhaustN",  "exhaustRule", "armBars",
                                  "refBars",    "entryTicks", "stopTicks"};
// Outputs that _mapped rounds to the market's decimals; the other trend outputs pass through as
// the port gave them.
const char* const TREND_PRICES[] = {"dslPts", "trendExt", "guard", "pbExt", "entry", "stop", "target1", "target2"};
// The part of the trend settings that the divergence operation takes in P; its other settings
// travel as separate arguments.
const char* const DIV_TREND_KEYS[] = {"halfDsl", "dslN", "tolTicks", "voidRatio"};

// Forces an array. A plain braced json list turns into an object when each item is a pair that
// starts with a string, which would break lists of catalog entries or enum values.
json J(std::initializer_list<json> items) {
  json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// ---------------------------------------------------------------------------
// Evaluator routines

// A trend result kept in the bar memo with the regime-change key it came with.
struct TrendRec : OutRecord {
  // Stays false on the empty record of a failed call, which has no vals, so it must be checked
  // before the outputs are used.
  bool ok = false;
  json key;  // [kind, time] or null
};

// A record with no output set, the common answer when a node can't compute.
OutPtr unknown(const PNode& n) { return Outs(n).done(); }

// The port, the bar entry and the tick, in that order; nothing (with its note) when
// one is missing.
struct Start {
  const PortFn* fn = nullptr;
  const BarsEntry* entry = nullptr;
  RowsPtr rows;
};
// Collects what a node needs before it may call the port. An empty return means the caller answers
// with unknown outputs.
std::optional<Start> _start(Ev& ev, const PNode& n) {
  Start s;
  s.fn = _port(ev, n);
  if (!s.fn) return std::nullopt;
  s.entry = _entry(ev, n);
  if (!s.entry) return std::nullopt;
  // _zz_kwargs dereferences the tick without a check, so the nodes must stop here when there is
  // none.
  if (!ev.tick) {
    ev.note(n, "no tick size");
    return std::nullopt;
  }
  const BarsMap* bars = ev.ctx ? ev.ctx->bars() : nullptr;
  // The default iterator only fills the variable when there is no bars map; the next test looks at
  // bars first and never compares it.
  auto it = bars ? bars->find(n.tf) : BarsMap::const_iterator();
  // The context's own list, so that every strategy of the market hands the port the
  // very same object.
  s.rows = bars && it != bars->end() ? RowsPtr(it->second, &it->second->rows) : nullptr;
  return s;
}

// The returned pointer leads into keep, which therefore belongs to the caller and must outlive
// each use of the answer, including pointers that _scope_result takes from it. Null means the call
// gave no answer.
const json* _callz(Ev& ev, const PNode& n, const PortFn& fn, PortCall call, std::optional<PortArg>& keep) {
  keep = _call_port(ev, n, fn, call);
  return keep ? keep->as_json() : nullptr;
}

// The default stands in for a null parameter only; a value such as 0 or false is kept. The
// defaults passed by the nodes repeat those of the catalog entries and must change together with
// them.
json pval(const PNode& n, const char* id, json def) {
  const json& v = n.param(id);
  return v.is_null() ? def : v;
}

// Anything but session or time, null included, counts as phase. _rows_scope draws the same line,
// so the history asked for fits the scope that is computed.
std::string scope_of(const PNode& n) {
  const json& s = n.param("scope");
  if (s == "session" || s == "time") return s.get<std::string>();
  return "phase";
}

// The arguments shared by the four operations. The tick must be present, which _start checks. Both
// the fixed and the ATR settings are sent whatever the mode.
std::vector<std::pair<std::string, PortArg>> _zz_kwargs(const Ev& ev, const PNode& n) {
  return {{"tick", PortArg(*ev.tick)},
          {"mode", PortArg(pval(n, "mode", "ticks"))},
          {"ticks", PortArg(pval(n, "ticks", 10))},
          {"atr_len", PortArg(pval(n, "atrLen", 14))},
          {"atr_mult", PortArg(pval(n, "atrMult", 1.75))},
          {"tf_ms", PortArg(timeframe_ms(n.tf))}};
}

void _scope_kwargs(const PNode& n, std::vector<std::pair<std::string, PortArg>>& kw) {
  const std::string scope = scope_of(n);
  kw.emplace_back("scope", PortArg(scope));
  // The node's own start time counts for the time scope only; with the other scopes a leftover
  // scopeFrom is ignored and 17:00 is sent.
  kw.emplace_back("scope_from", PortArg(scope == "time" ? pval(n, "scopeFrom", "17:00") : json("17:00")));
}

// Number text for notes. Fractions are cut towards zero, so 12.9 gives 12, and a missing or
// non-numeric value gives a question mark instead of failing.
std::string num_text(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return pyfmt::int_repr(static_cast<int64_t>(v.get<double>()));
  return "?";
}

// Turns the port's error code into a note for the user. The answer must be a JSON object, which
// the callers check first; word names the stretch that could not be covered.
void _note_failed(Ev& ev, const PNode& n, const json& ans, const std::string& word) {
  const json code = ans.value("error", json(nullptr));
  // A code that isn't a string is dumped as JSON, so an answer with neither an error nor an out
  // map ends as "zigzag unknown (null)".
  const std::string c = code.is_string() ? code.get<std::string>() : code.dump();
  const json at = ans.value("anchorText", json(nullptr));
  const std::string anchor = at.is_string() ? at.get<std::string>() : "?";
  // Known codes get their own sentence: "few" with 2 rows reads "not enough closed bars (2 of 3)".
  // Codes without a branch fall through to the last one, which shows the code itself, so a new
  // error is still visible.
  if (c == "few")
    ev.note(n, "not enough closed bars (" + num_text(ans.value("rows", json(nullptr))) + " of 3)");
  else if (c == "short")
    ev.note(n, "bars start after the " + word + " start " + anchor + " - trend unknown");
  else if (c == "warm")
    ev.note(n, "only " + num_text(ans.value("before", json(nullptr))) + " bars before the " + word + " start " +
                   anchor + " (" + std::to_string(ZZ_WARM) + " needed) - trend unknown");
  else if (c == "long")
    ev.note(n, "the " + word + " needs more than " + std::to_string(ZZ_ROWS_MAX) + " bars - trend unknown");
  else if (c == "bad_row")
    ev.note(n, "bad bar data in the " + n.tf + " series");
  else
    ev.note(n, "zigzag unknown (" + c + ")");
}

// The out map of a scope operation, or nothing (a refusal noted).
const json* _scope_result(Ev& ev, const PNode& n, const json* ans) {
  // No answer, or one that isn't an object, ends here without a further note.
  if (!ans || !ans->is_object()) return nullptr;
  auto out = ans->find("out");
  // An answer counts only with a null or absent error and an out object; an out map that comes
  // with an error is not used.
  if (!ans->value("error", json(nullptr)).is_null() || out == ans->end() || !out->is_object()) {
    // The time scope is also worded as session, since both start at a clock time.
    _note_failed(ev, n, *ans, scope_of(n) == "phase" ? "phase" : "session");
    return nullptr;
  }
  // A good answer can carry remarks of its own; they go to the node's notes next to the result,
  // and entries that aren't strings are skipped.
  if (ans->contains("notes") && (*ans)["notes"].is_array())
    for (const auto& t : (*ans)["notes"])
      if (t.is_string()) ev.note(n, t.get<std::string>());
  // Points into the answer, so it is valid only while the caller's keep is.
  return &*out;
}

// Copies the port's named outputs into a record of the wanted type. Rec is TrendRec for the trend
// node, which needs room for its key, and OutRecord for the others.
template <class Rec>
std::shared_ptr<Rec> _mapped(const Ev& ev, const PNode& n, const json& out, const std::vector<std::string>& prices) {
  auto rec = std::make_shared<Rec>();
  // Values sit at the position of their output in n.out. Sizing the list first leaves an output
  // that the port didn't send unset at its own place, without shifting the later ones.
  rec->vals.resize(n.out.size());
  for (size_t i = 0; i < n.out.size(); ++i) {
    const std::string& id = n.out[i].id;
    auto it = out.find(id);
    if (it == out.end()) continue;
    if (std::find(prices.begin(), prices.end(), id) != prices.end()) {
      // A price that can't be rounded stays unset instead of being passed on raw.
      if (auto r = _round_dec(*it, ev.decimals)) rec->vals[i] = *r;
    } else {
      rec->vals[i] = value_of(*it);
    }
  }
  return rec;
}

// ---------------------------------------------------------------------------
// zzleg

OutPtr fn_zzleg(Ev& ev, const PNode& n, const Inputs&) {
  // Checked before the memo, because the memo needs the bar entry and the computation needs the
  // port and the tick.
  auto s = _start(ev, n);
  if (!s) return unknown(n);
  return _memo(ev, n, *s->entry, [&]() -> OutPtr {
    auto kw = _zz_kwargs(ev, n);
    // The same constant is the history length that make_family registers for this node, so the two
    // must stay equal.
    kw.emplace_back("tail", PortArg(ZZ_TAIL));
    std::optional<PortArg> keep;
    const json* ans = _callz(ev, n, *s->fn, PortCall{"legs", {PortArg(s->rows)}, std::move(kw)}, keep);
    if (!ans || !ans->is_object()) return unknown(n);
    // This operation has no out map and no scope, so it checks the error itself instead of going
    // through _scope_result.
    if (!ans->value("error", json(nullptr)).is_null()) {
      _note_failed(ev, n, *ans, "phase");
      return unknown(n);
    }
    const json& side = n.param("side");
    // The word is both the filter and part of the note below, hence the trailing blank. Empty
    // means all legs; a side other than up, any or null selects the down legs.
    const std::string word = side == "up" ? "up " : side == "any" || side.is_null() ? "" : "down ";
    std::vector<const json*> kept;
    const json& legs = (*ans)["legs"];
    // Walks from the last leg to the first, so kept[0] is the most recent match and the index
    // counts back among matching legs only. With up legs wanted, index 1 is the up leg before the
    // latest up leg. The k-- in the test lets the unsigned counter stop at 0 without wrapping.
    for (size_t k = legs.size(); k-- > 0;) {
      const bool up = legs[k].value("up", false);
      if (word.empty() || (word == "up " && up) || (word == "down " && !up)) kept.push_back(&legs[k]);
    }
    // The index is cut to a whole number, so 2.9 means 2; a missing, zero or negative value means
    // the latest leg.
    const auto idx_f = _f(n.param("index"));
    const size_t index = idx_f && *idx_f > 0 ? static_cast<size_t>(std::trunc(*idx_f)) : 0;
    // With index 2 and only two matching legs the outputs are unknown, and the note tells how many
    // legs were found in how many bars.
    if (kept.size() <= index) {
      ev.note(n, "only " + std::to_string(kept.size()) + " " + word + "legs in the last " +
                     num_text(ans->value("rows", json(nullptr))) + " bars");
      return unknown(n);
    }
    // Fields read with [] below must exist in each leg the port returns, since a const json
    // doesn't add missing keys; those read through value() may be absent.
    const json& g = *kept[index];
    Outs o(n);
    o.set("dir", std::string(g.value("up", false) ? "up" : "down"));
    // The length without sign comes from abs, while signed keeps the port's ticks value as it is.
    o.set("ticks", value_of(g["abs"]));
    o.set("signed", value_of(g["ticks"]));
    // A volume of zero is treated as missing: the output stays unset and a note says so, so that a
    // later comparison doesn't work with 0.
    if (auto v = _f(g["vol"]); v && *v > 0)
      o.set("vol", *v);
    else
      ev.note(n, "no volume on this leg");
    o.set("delta", value_of(g["delta"]));
    if (auto p = _round_dec(g["pa"], ev.decimals)) o.set("start", *p);
    if (auto p = _round_dec(g["pb"], ev.decimals)) o.set("end", *p);
    o.set("bars", value_of(g["bars"]));
    // Both are bar positions: with the last bar at 120 and the leg's end at 117 the age is 3. It
    // stays unset when either is not a number.
    if (auto last = _f(ans->value("last", json(nullptr))); last && g["b"].is_number())
      o.set("ageBars", *last - g["b"].get<double>());
    // From the start of leg A to the end of leg B in milliseconds, turned into minutes: 300000
    // gives 5.
    if (g["etsB"].is_number() && g["tsA"].is_number())
      o.set("minutes", (g["etsB"].get<double>() - g["tsA"].get<double>()) / 60000.0);
    o.set("confirmed", value_of(g["confirmed"]));
    o.set("phase", value_of(g["phase"]));
    // The start value identifies the leg, so the id does not depend on where its end lies.
    o.set("id", value_of(g["tsA"]));
    return o.done();
  });
}

// ---------------------------------------------------------------------------
// zztrend

OutPtr fn_zztrend(Ev& ev, const PNode& n, const Inputs&) {
  // Works in two steps. The memo holds the port's answer for the bar, and the code after it
  // derives the change output from the node's state on each evaluation. Moving the second step
  // into the memo would repeat a change for as long as the bar's record is reused.
  auto s = _start(ev, n);
  if (!s) return unknown(n);
  OutPtr memo = _memo(ev, n, *s->entry, [&]() -> OutPtr {
    auto kw = _zz_kwargs(ev, n);
    _scope_kwargs(n, kw);
    json P = json::object();
    // Null parameters are left out of P instead of being sent as null.
    for (const char* k : TREND_KEYS)
      if (!n.param(k).is_null()) P[k] = n.param(k);
    kw.emplace_back("P", PortArg(std::move(P)));
    std::optional<PortArg> keep;
    const json* ans = _callz(ev, n, *s->fn, PortCall{"trend", {PortArg(s->rows)}, std::move(kw)}, keep);
    const json* out = _scope_result(ev, n, ans);
    // Must be a TrendRec even on failure, because the memo's result is cast to that type below;
    // the plain record from unknown() would make the cast invalid.
    if (!out) return std::make_shared<TrendRec>();
    auto rec = _mapped<TrendRec>(ev, n, *out, {std::begin(TREND_PRICES), std::end(TREND_PRICES)});
    rec->ok = true;
    auto st = ans->find("state");
    const json key = st != ans->end() && st->is_object() ? st->value("chgKey", json(nullptr)) : json(nullptr);
    // A key is kept only as a pair, because the change test reads its first element; any other
    // shape counts as no key.
    rec->key = key.is_array() && key.size() == 2 ? key : json(nullptr);
    return rec;
  });
  const auto& tr = static_cast<const TrendRec&>(*memo);
  // Leaves the state alone, so a bar without a result doesn't wipe the last known key.
  if (!tr.ok) return unknown(n);
  // A fresh record takes the outputs, because the memo's record is shared and the change value
  // differs from one evaluation to the next.
  auto rec = std::make_shared<OutRecord>();
  rec->vals = tr.vals;
  const int ci = n.out_index("change");
  // The port's own change value is replaced in both branches, so the output depends on the stored
  // key alone.
  if (!tr.key.is_null()) {
    json& state = ev.state(n);
    const json old = state.is_object() ? state.value("key", json(nullptr)) : json(nullptr);
    // True only against an earlier key. The first key K1 gives false, K1 again gives false, a new
    // K2 gives true once, and K2 again gives false. A key of kind "start" never counts as a
    // change, even when it differs.
    const bool change = !old.is_null() && old != tr.key && tr.key[0] != "start";
    // Stored whether or not a change was reported, and also when the node has no change output. A
    // start key thus becomes the base for the next comparison.
    state["key"] = tr.key;
    if (ci >= 0) rec->vals[static_cast<size_t>(ci)] = change;
  } else if (ci >= 0) {
    // Without a key the change is unknown rather than false, and the stored key stays for the next
    // bar that has one.
    rec->vals[static_cast<size_t>(ci)] = Value{};
  }
  return rec;
}

// ---------------------------------------------------------------------------
// zzclimax and zzdiv: one scope operation per bar close, its outputs mapped.

using Kw = std::vector<std::pair<std::string, PortArg>>;

// The common path of the two nodes: check the inputs, gather the shared and the scope arguments,
// let extra append the node's own, call op and map the out map. The prices list names the outputs
// to round. The computation holds extra by reference, so it must run before this function returns.
OutPtr scope_node(Ev& ev, const PNode& n, const char* op, const std::function<void(Kw&)>& extra,
                  const std::vector<std::string>& prices) {
  auto s = _start(ev, n);
  if (!s) return unknown(n);
  return _memo(ev, n, *s->entry, [&]() -> OutPtr {
    Kw kw = _zz_kwargs(ev, n);
    _scope_kwargs(n, kw);
    extra(kw);
    std::optional<PortArg> keep;
    const json* ans = _callz(ev, n, *s->fn, PortCall{op, {PortArg(s->rows)}, std::move(kw)}, keep);
    const json* out = _scope_result(ev, n, ans);
    // Here a plain record will do, since no state is read from the memo afterwards.
    if (!out) return unknown(n);
    return _mapped<OutRecord>(ev, n, *out, prices);
  });
}

OutPtr fn_zzclimax(Ev& ev, const PNode& n, const Inputs&) {
  return scope_node(
      ev, n, "climax",
      [&](Kw& kw) {
        // Node parameters are renamed to the argument names of the port. Each default equals the
        // one in zzclimax_entry, so a node saved without the parameter behaves like a newly added
        // one.
        kw.emplace_back("leg", PortArg(pval(n, "leg", "auto")));
        kw.emplace_back("mult", PortArg(pval(n, "climaxMult", 3.0)));
        kw.emplace_back("n_prev", PortArg(pval(n, "climaxN", 3)));
        kw.emplace_back("climax_at", PortArg(pval(n, "climaxAt", "day")));
        kw.emplace_back("rev", PortArg(pval(n, "rev", "bar")));
        kw.emplace_back("target_pct", PortArg(pval(n, "targetPct", 50)));
        kw.emplace_back("entry_ticks", PortArg(pval(n, "entryTicks", 1)));
        kw.emplace_back("stop_ticks", PortArg(pval(n, "stopTicks", 2)));
      },
      {"extreme", "revRef", "entry", "stop", "target"});
}

OutPtr fn_zzdiv(Ev& ev, const PNode& n, const Inputs&) {
  return scope_node(
      ev, n, "div",
      [&](Kw& kw) {
        // Only the swing settings go into P. The setup levels, which the trend node sends inside
        // P, are separate arguments for this operation.
        json P = json::object();
        for (const char* k : DIV_TREND_KEYS)
          if (!n.param(k).is_null()) P[k] = n.param(k);
        kw.emplace_back("P", PortArg(std::move(P)));
        kw.emplace_back("basis", PortArg(pval(n, "basis", "trend")));
        kw.emplace_back("div_pct", PortArg(pval(n, "divPct", 70)));
        kw.emplace_back("dbl_ticks", PortArg(pval(n, "dblTicks", 2)));
        kw.emplace_back("arm_bars", PortArg(pval(n, "armBars", 2)));
        kw.emplace_back("ref_bars", PortArg(pval(n, "refBars", 2)));
        kw.emplace_back("entry_ticks", PortArg(pval(n, "entryTicks", 1)));
        kw.emplace_back("stop_ticks", PortArg(pval(n, "stopTicks", 2)));
      },
      {"ext1", "ext2", "entry", "stop", "target"});
}

// Reports an error when the two quality limits are crossed, as with A 0.9 and B 0.8; equal limits
// pass. It compares only when both are finite numbers and says nothing about missing or wrongly
// typed ones.
void _check_zztrend(const json& node, const std::set<std::string>&, ProblemSink& sink) {
  const json& params = node.is_object() && node.contains("params") ? node["params"] : json(nullptr);
  if (!params.is_object()) return;
  const json a = params.value("qualA", json(nullptr)), b = params.value("qualB", json(nullptr));
  auto num = [](const json& v) { return !v.is_boolean() && v.is_number() && std::isfinite(v.get<double>()); };
  if (num(a) && num(b) && a.get<double>() > b.get<double>())
    sink("error", "bad_value", "'" + sink.label + "': A below must not be above B up to.");
}

// ---------------------------------------------------------------------------
// Catalog

json common_params(bool with_scope) {
  json p = J({_tf(), _enum("mode", "ZigZag mode", "ticks", {{"ticks", "Fixed ticks (Dok.1)"}, {"atr", "ATR multiple"}}),
              _int("ticks", "Reversal", 10, 1, 400), _int("atrLen", "ATR length", 14, 2, 200),
              _float("atrMult", "ATR multiple", 1.75, 0.2, 10.0)});
  // False for the leg node only, which has no scope and never calls _scope_kwargs.
  if (with_scope) {
    p.push_back(_enum("scope", "Compare within", "phase",
                      {{"phase", "One trading phase (rule text: Dok.1 p.20, p.56)"},
                       {"session", "One CME session from 17:00 CT (case study Dok.1 p.61-67)"},
                       {"time", "From a fixed Berlin time each day (the case study's own session start 17:00, p.61)"}}));
    // Takes effect with the time scope only, see _scope_kwargs.
    p.push_back(_p("scopeFrom", "Session starts at", "time", "17:00"));
  }
  return p;
}

// The extra field that puts a parameter under a heading; the parameter helpers take it as their
// last argument.
json G(const char* g) { return json{{"group", g}}; }

// Shared by the trend and the climax entry so that both offer the same choices and default.
json climax_at_param(const json& group) {
  return _enum("climaxAt", "Climax counts", "day", {{"day", "Not in the night phase (Dok.1 p.56)"}, {"always", "Always"}},
               group);
}

// The setup-level parameters the trend and divergence entries share.
json setup_params() {
  // The climax entry lists its own entry and stop distances instead, as it has no stall or trigger
  // bar counts.
  const json S = G("Setup levels");
  return J({_int("armBars", "Pullback stalled for", 2, 0, 10, S), _int("refBars", "Trigger bars", 2, 1, 5, S),
            _int("entryTicks", "Entry beyond", 1, 0, 20, S), _int("stopTicks", "Stop beyond", 2, 0, 50, S)});
}

// The output ids must match those that fn_zzleg sets, and the index and side parameters are the
// ones it reads.
json zzleg_entry() {
  json params = common_params(false);
  params.push_back(_int("index", "Leg back", 0, 0, 30));
  params.push_back(
      _enum("side", "Direction", "any", {{"any", "Any leg"}, {"up", "Up legs only"}, {"down", "Down legs only"}}));
  return _node("zzleg", "market", "ZigZag leg",
               "One ZigZag leg from the history (0 = the running leg): direction, length, volume, delta, start and end "
               "price, bars, age and trading phase.",
               json::array(),
               J({_out("dir", "Direction", "enum:dir", "enum"), _out("ticks", "Length", "num", "ticks"),
                  _out("signed", "Signed length", "num", "int"), _out("vol", "Volume", "num", "int"),
                  _out("delta", "Delta", "num", "int"), _out("start", "Start price", "num", "price"),
                  _out("end", "End price", "num", "price"), _out("bars", "Bars", "num", "int"),
                  _out("ageBars", "Bars since end", "num", "int"), _out("minutes", "Duration", "num", "min"),
                  _out("confirmed", "Confirmed", "bool", "bool"), _out("phase", "Trading phase", "enum:zzphase", "enum"),
                  _out("id", "Leg id", "num", "int")}),
               std::move(params));
}

// The ids tie three places together: the parameters must also stand in TREND_KEYS to be sent, the
// outputs are looked up by id in the port's out map, and price outputs need an entry in
// TREND_PRICES to be rounded.
json zztrend_entry() {
  json params = common_params(true);
  const json T = G("Trend"), V = G("Volume ratio"), C = G("Climax"), E = G("Exhaustion");
  // Each p is a copy, because the elements of a braced list are const; the copy can then be moved
  // into params. The order of the list is the order in the catalog.
  for (json p : {_float("halfDsl", "Trend swing from", 0.5, 0.1, 1.0, T), _int("dslN", "DSL over", 3, 1, 10, T),
                 _int("lenN", "Length rule over", 3, 1, 12, T),
                 _int("structN", "Lower highs and lows needed", 2, 1, 4, T),
                 _int("tolTicks", "Double bottom tolerance", 0, 0, 10, T),
                 _enum("refSwing", "Compare the pullback with", "trend",
                       {{"trend", "Last trend swing (p.20, p.22)"},
                        {"lastLeg", "Last leg in trend direction, intermediate included (FAQ p.83)"}},
                       T),
                 _enum("guardAt", "Pullback must not break", "trend",
                       {{"trend", "Pullback extremes between trend swings (p.15, p.65)"},
                        {"all", "Every ZigZag pivot since the last trend swing (p.62 18:20)"}},
                       T),
                 _float("voidRatio", "Trend void at counter volume (0 = off)", 1.0, 0.0, 5.0, T),
                 _float("qualA", "A below", 0.5, 0.05, 2.0, V), _float("qualB", "B up to", 0.8, 0.05, 2.0, V),
                 _float("exitAt", "Instant exit above", 1.0, 0.1, 5.0, V),
                 _float("climaxMult", "Climax volume", 3.0, 1.0, 10.0, C), _int("climaxN", "Climax compares", 3, 2, 10, C),
                 climax_at_param(C),
                 _int("exhaustPct", "Exhaustion below", 70, 10, 100, E), _int("exhaustN", "Exhaustion after", 1, 1, 5, E),
                 _enum("exhaustRule", "Exhaustion", "block",
                       {{"block", "Blocks Setup (Dok.1 p.30, p.35)"},
                        {"ignore", "Only reported (wire it yourself, e.g. half size p.31)"}},
                       E)})
    params.push_back(std::move(p));
  for (const auto& p : setup_params()) params.push_back(p);
  return _node(
      "zztrend", "market", "ZigZag trend",
      "Trend after Dok.1 from the ZigZag legs: change rule, trend swings, DSL, structure, length rule, the running "
      "pullback (length, volume ratio, quality A/B) and the Setup A/B levels.",
      json::array(),
      J({_out("trend", "Trend", "enum:dir", "enum"), _out("regime", "Regime", "enum:dir", "enum"),
         _out("change", "Trend change", "bool", "bool", true), _out("structOk", "Structure", "bool", "bool"),
         _out("lengthOk", "Length rule", "bool", "bool"), _out("fresh", "Fresh change", "bool", "bool"),
         _out("dsl", "DSL", "num", "ticks"), _out("dslPts", "DSL (points)", "num", "price"),
         _out("dslFalling", "DSL falling", "bool", "bool"), _out("trendExt", "Trend extreme (Ziel 1)", "num", "price"),
         _out("guard", "Last lower high / higher low", "num", "price"),
         _out("lastTicks", "Last trend swing", "num", "ticks"),
         _out("lastVol", "Last trend swing volume", "num", "int"),
         _out("lastClimax", "Last trend swing was a climax", "bool", "bool"),
         _out("exhaust", "Exhaustion", "bool", "bool"), _out("exhaustSeq", "Falling trend swings", "num", "int"),
         _out("strong", "Strong trend swing", "bool", "bool"), _out("pb", "Pullback running", "bool", "bool"),
         _out("pbTicks", "Pullback length", "num", "ticks"), _out("pbVol", "Pullback volume", "num", "int"),
         _out("pbExt", "Pullback extreme", "num", "price"), _out("pbAge", "Bars since pullback extreme", "num", "int"),
         _out("pbId", "Pullback id", "num", "int"), _out("ratio", "Volume ratio", "num", "ratio"),
         _out("quality", "Quality", "enum:qual", "enum"), _out("shorter", "Pullback shorter", "bool", "bool"),
         _out("intact", "Structure intact", "bool", "bool"), _out("pbClimax", "Climax against", "bool", "bool"),
         _out("exitRatio", "Ratio above exit", "bool", "bool"), _out("setup", "Setup ready", "bool", "bool"),
         _out("entry", "Entry", "num", "price"), _out("stop", "Stop", "num", "price"),
         _out("target1", "Target 1", "num", "price"), _out("target2", "Target 2", "num", "price"),
         _out("t1Ticks", "Target 1 distance", "num", "ticks"), _out("rr", "Reward/risk T1", "num", "ratio")}),
      std::move(params));
}

// The output ids are the keys looked up in the port's out map; a key missing there leaves its
// output unset. The price outputs are also named in the list that fn_zzclimax passes for rounding.
json zzclimax_entry() {
  json params = common_params(true);
  const json C = G("Climax"), S = G("Setup levels");
  for (json p : {_enum("leg", "Leg", "auto",
                       {{"auto", "Running leg, else the leg just finished"},
                        {"running", "Running leg (exit against a position)"},
                        {"last", "Last finished leg"}},
                       C),
                 _float("climaxMult", "Climax volume", 3.0, 1.0, 10.0, C), _int("climaxN", "Compare with", 3, 2, 10, C),
                 climax_at_param(C),
                 _enum("rev", "Trigger", "bar",
                       {{"bar", "High/low of the reversal bar (p.37 example)"},
                        {"twoBars", "High/low of the last two bars (p.37 'allgemein')"}},
                       S),
                 _int("targetPct", "Target", 50, 10, 200, S), _int("entryTicks", "Entry beyond", 1, 0, 20, S),
                 _int("stopTicks", "Stop beyond", 2, 0, 50, S)})
    params.push_back(std::move(p));
  return _node("zzclimax", "market", "ZigZag climax",
               "Climax leg after Dok.1: volume >= 3x the mean of the 3 previous legs and longer than their mean, plus "
               "the reversal bar and the Setup C levels.",
               json::array(),
               J({_out("climax", "Climax", "bool", "bool"), _out("volX", "Volume multiple", "num", "ratio"),
                  _out("lenOk", "Longer than neighbours", "bool", "bool"), _out("enough", "Enough legs", "bool", "bool"),
                  _out("dir", "Climax direction", "enum:dir", "enum"), _out("legTicks", "Climax length", "num", "ticks"),
                  _out("legVol", "Climax volume", "num", "int"), _out("extreme", "Climax extreme", "num", "price"),
                  _out("confirmed", "Leg finished", "bool", "bool"), _out("revBar", "Reversal bar", "bool", "bool"),
                  _out("revRef", "Trigger level", "num", "price"), _out("entry", "Entry", "num", "price"),
                  _out("stop", "Stop", "num", "price"), _out("target", "Target", "num", "price"),
                  _out("rr", "Reward/risk", "num", "ratio"), _out("setup", "Setup ready", "bool", "bool"),
                  _out("id", "Climax id", "num", "int"), _out("prevRatio", "Volume vs previous leg", "num", "ratio")}),
               std::move(params));
}

// The swing parameters here are the ones in DIV_TREND_KEYS; the divergence and setup parameters
// are read one by one in fn_zzdiv, so a new one has to be added there too.
json zzdiv_entry() {
  json params = common_params(true);
  const json T = G("Trend swings"), D = G("Divergence");
  for (json p : {_float("halfDsl", "Trend swing from", 0.5, 0.1, 1.0, T), _int("dslN", "DSL over", 3, 1, 10, T),
                 _int("tolTicks", "Double bottom tolerance", 0, 0, 10, T),
                 _float("voidRatio", "Trend void at counter volume (0 = off)", 1.0, 0.0, 5.0, T),
                 _enum("basis", "Extremes", "trend",
                       {{"trend", "Trend extremes (p.41: Tief 1 = previous trend extreme)"},
                        {"legs", "Previous leg of the same direction (case study 00:35)"}},
                       D),
                 _int("divPct", "Divergence below", 70, 10, 100, D),
                 _int("dblTicks", "Double top/bottom within", 2, 0, 10, D)})
    params.push_back(std::move(p));
  for (const auto& p : setup_params()) params.push_back(p);
  return _node("zzdiv", "market", "ZigZag divergence",
               "Volume divergence after Dok.1: new trend extreme with < 70 % of the volume of the previous one, counter "
               "swing with more volume, first pullback - plus the Setup D levels.",
               json::array(),
               J({_out("side", "Trade side", "enum:div", "enum"), _out("newExt", "New extreme", "bool", "bool"),
                  _out("volPct", "Volume at extreme 2", "num", "pct"), _out("volOk", "Volume below limit", "bool", "bool"),
                  _out("hint", "Hint", "bool", "bool"), _out("dbl", "Double top/bottom", "bool", "bool"),
                  _out("warn", "Warning", "bool", "bool"), _out("counterVol", "Counter swing volume", "num", "int"),
                  _out("counterOk", "Counter swing stronger", "bool", "bool"),
                  _out("counterLonger", "Counter swing longer", "bool", "bool"),
                  _out("confirmed", "Divergence confirmed", "bool", "bool"),
                  _out("pbVolOk", "Pullback quieter", "bool", "bool"), _out("intact", "Extreme 2 holds", "bool", "bool"),
                  _out("setup", "Setup ready", "bool", "bool"), _out("ext1", "Extreme 1", "num", "price"),
                  _out("ext2", "Extreme 2", "num", "price"), _out("entry", "Entry", "num", "price"),
                  _out("stop", "Stop", "num", "price"), _out("target", "Target", "num", "price"),
                  _out("rr", "Reward/risk", "num", "ratio"), _out("id", "Divergence id", "num", "int")}),
               std::move(params));
}

// Ties each node type to its catalog entry, function, history length and port. A new type needs a
// line in each of these tables; the validation and event lists name the trend node alone.
Family make_family() {
  Family f;
  f.name = "builder_zz";
  f.CATALOG_EXTRA = J({zzleg_entry(), zztrend_entry(), zzclimax_entry(), zzdiv_entry()});
  f.NODE_FN_EXTRA = {{"zzleg", fn_zzleg}, {"zztrend", fn_zztrend}, {"zzclimax", fn_zzclimax}, {"zzdiv", fn_zzdiv}};
  // History for the scope nodes depends on their parameters and timeframe, whereas the leg node
  // always asks for the fixed tail.
  const BarsHook scope_rows = [](const json& p, const std::string& tf) { return json(_rows_scope(p, tf)); };
  f.BARS_EXTRA = {{"zzleg", [](const json&, const std::string&) { return json(ZZ_TAIL); }},
                  {"zztrend", scope_rows},
                  {"zzclimax", scope_rows},
                  {"zzdiv", scope_rows}};
  f.PORT_OF_TYPE_EXTRA = {{"zzleg", PORT_KEY}, {"zztrend", PORT_KEY}, {"zzclimax", PORT_KEY}, {"zzdiv", PORT_KEY}};
  f.VALIDATE_EXTRA = {{"zztrend", _check_zztrend}};
  f.EVENT_TYPES_EXTRA = {"zztrend"};
  // The value lists behind the output types "enum:qual" and "enum:zzphase" used in the catalog
  // entries above.
  f.ENUMS_EXTRA = {{"qual", J({"A", "B", "none"})},
                   {"zzphase", J({"night", "europe", "midday", "data", "main", "late"})}};
  return f;
}

}  // namespace

// Number of bars a scope node needs: the scope's span rounded up to whole bars, plus ZZ_WARM bars
// before it, at most ZZ_ROWS_MAX. Rounding up matters for a span that isn't a multiple of the bar:
// 100000 ms in bars of 60000 ms gives 159999 / 60000 = 2, not 1.
int64_t _rows_scope(const json& params, const std::string& tf) {
  const int64_t ms = timeframe_ms(tf);
  // An unknown timeframe asks for the maximum, which also keeps the division below from dividing
  // by zero.
  if (ms <= 0) return ZZ_ROWS_MAX;
  const json scope = params.is_object() ? params.value("scope", json(nullptr)) : json(nullptr);
  const int64_t span = scope == "session" || scope == "time" ? SCOPE_SPAN_MS : PHASE_SPAN_MS;
  return std::min<int64_t>(ZZ_ROWS_MAX, (span + ms - 1) / ms + ZZ_WARM);
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference; the language makes sure that concurrent first calls build it once.
const Family& zigzag_family() {
  static const Family f = make_family();
  return f;
}

}  // namespace qzv::builder_zz
