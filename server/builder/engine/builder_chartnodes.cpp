// The chart-method nodes: playbook, swing, fast candle, signals and pulse. Each
// finds its port by key, calls it once per bar close (pulse: every evaluation) on the
// context's own objects, and turns the answer into outputs; the event nodes decide
// which signals are new.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder.hpp"
#include "builder/engine/builder_chartnodes.hpp"
#include "builder/engine/builder_internal.hpp"
#include "builder/ports/builder_ports2.hpp"
#include "platform/log.hpp"

namespace qzv::builder {

using builder_spec::_f;
using builder_spec::SeenItem;

namespace {

// Guards the slot returned by binding(). Being a function-local static, it is built on first use,
// whatever the order in which other statics start.
std::mutex& binding_mu() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot, so callers hold binding_mu() while they read or
// replace it. The slot is empty until _bind_note_signals fills it.
NoteSignalsFn& binding() {
  static NoteSignalsFn fn;
  return fn;
}

// A port answer kept in the node's bar memo with the rows it was computed on.
struct PortOut : OutRecord {
  std::optional<PortArg> res;  // nothing: no usable answer (failed call, too few rows)
  RowsPtr rows;
};

// The cast is unchecked, so it may only be given a record that memo_call created.
const PortOut& port_out(const OutPtr& p) { return static_cast<const PortOut&>(*p); }

// The shared rows of the node's timeframe (the context's own list).
RowsPtr rows_of(const Ev& ev, const PNode& node) {
  const BarsMap* bars = ev.ctx ? ev.ctx->bars() : nullptr;
  if (!bars) return nullptr;
  auto it = bars->find(node.tf);
  if (it == bars->end() || !it->second) return nullptr;
  // Shares ownership of the whole bars entry while pointing at its rows, so the rows stay alive as
  // long as the port argument does, without a copy.
  return RowsPtr(it->second, &it->second->rows);
}

double pnum(const PNode& n, std::string_view id, double def) {
  auto x = _f(n.param(id));
  return x ? *x : def;
}
// Cuts toward zero, so 12.9 is sent as 12; ports get a JSON integer instead of a float.
json pint(const PNode& n, std::string_view id, double def) { return static_cast<int64_t>(std::trunc(pnum(n, id, def))); }
std::string ptext(const PNode& n, std::string_view id, const char* def) {
  const json& v = n.param(id);
  return v.is_string() ? v.get<std::string>() : def;
}

// Gives a shared null for a missing key or a non-object, so calls can be nested without checks.
// The result is a reference into rec and must not outlive it.
const json& fld(const json& rec, const char* key) {
  static const json NUL = nullptr;
  if (!rec.is_object()) return NUL;
  auto it = rec.find(key);
  return it == rec.end() ? NUL : *it;
}

// Runs one port call inside the bar memo; the memo answers the same PortOut until
// the next bar close.
const PortOut& memo_call(Ev& ev, const PNode& node, const BarsEntry& entry, size_t min_rows,
                         const std::function<PortCall(const RowsPtr&)>& make, const PortFn& fn) {
  // Every way out of this lambda returns a record, so too few rows or a failed call is memoised as
  // well, as an empty res. The rows are stored before the port is called, hence an answer in res
  // implies that rows is set.
  OutPtr out = _memo(ev, node, entry, [&]() -> OutPtr {
    auto rec = std::make_shared<PortOut>();
    rec->vals.resize(node.out.size());
    if (!_rows(ev, node, entry, min_rows)) return rec;
    rec->rows = rows_of(ev, node);
    if (!rec->rows) return rec;
    rec->res = _call_port(ev, node, fn, make(rec->rows));
    return rec;
  });
  // The reference relies on the memo holding the record after the local pointer is gone, so it is
  // meant for use within the current evaluation only.
  return port_out(out);
}

const json* answer_json(const PortOut& po) { return po.res ? po.res->as_json() : nullptr; }

// Finishes the node without setting any output.
OutPtr unknown(const PNode& n) { return Outs(n).done(); }

// The node's port and bars entry, looked up in that order; nothing when either is
// missing (with its note) or, for a node that needs one, the market has no tick size.
std::pair<const PortFn*, const BarsEntry*> port_and_entry(Ev& ev, const PNode& n, bool needs_tick) {
  const PortFn* fn = _port(ev, n);
  if (!fn) return {nullptr, nullptr};
  const BarsEntry* e = _entry(ev, n);
  // The tick test here is what lets fn_swing and fn_signals dereference ev.tick when they build
  // their calls. Both pointers are null together, so callers need to test only the entry.
  if (!e || (needs_tick && !ev.tick)) return {nullptr, nullptr};
  return {fn, e};
}

std::string item_key(const json& parts) { return parts.dump(); }

// ---------------------------------------------------------------------------

OutPtr fn_playbook(Ev& ev, const PNode& n, const Inputs&) {
  // Two kinds of output come from one answer. long and short are events, raised only for signals
  // that are new to this node's state; lastSide and barsAgo describe the newest signal, whether
  // new or not.
  const auto [fn, e] = port_and_entry(ev, n, false);
  if (!e) return unknown(n);
  const std::string engine = ptext(n, "engine", "valueArea");
  const PortOut& po = memo_call(
      ev, n, *e, 2,
      [&](const RowsPtr& rows) {
        // A copy, so cutting the profile down below does not touch what _env returned.
        json env = _env(ev, n);
        // Only the value-area levels of the profile reach the engines.
        if (env["profile"].is_object()) {
          json p = json::object();
          for (const char* k : {"poc", "vah", "val", "tickSize"})
            if (env["profile"].contains(k)) p[k] = env["profile"][k];
          env["profile"] = std::move(p);
        }
        return PortCall{std::nullopt, {json(engine), PortArg(rows), PortArg(std::move(env))}, {}};
      },
      *fn);
  const json* sig = answer_json(po);
  if (!sig || !sig->is_array()) return unknown(n);
  std::vector<SeenItem> items;
  for (const auto& s : *sig) {
    if (!s.is_object()) continue;
    auto ts = _f(fld(s, "ts"));
    // A time given as text is refused, even if _f could read it as a number.
    if (!ts || fld(s, "ts").is_string()) continue;
    const int64_t t = static_cast<int64_t>(std::trunc(*ts));
    // Side and label are part of the key, so two signals on the same bar count separately when
    // either differs.
    items.push_back(SeenItem{t, item_key(json::array({t, fld(s, "side"), fld(s, "label")})), s});
  }
  json& st = ev.state(n);
  // The last bar time from the previous run. It is copied, not referenced, because st changes in
  // the seen step and lc is overwritten further down.
  const json lc = fld(st, "lc");
  auto fresh = builder_spec::_seen_step(st, items);
  bool lng = false, sht = false;
  if (fresh && !fresh->empty()) {
    for (const auto& it : *fresh) {
      // A signal must also lie after the bar that was last at the previous run. With lc at 1000, a
      // signal first reported now for bar 1000 stays silent, while one for bar 1060 fires.
      if (lc.is_number() && !(static_cast<double>(it.ts) > lc.get<double>())) continue;
      const json& side = fld(it.item, "side");
      if (side == "long") lng = true;
      if (side == "short") sht = true;
    }
  }
  const auto& rows = *po.rows;
  // Written after the loop above has used the old value, ready for the next run.
  if (!rows.empty() && rows.back()) st["lc"] = rows.back()->ts;
  Outs o(n);
  o.set("long", lng).set("short", sht);
  if (items.empty()) {
    // No signals at all is a known state, "none"; barsAgo stays unset.
    o.set("lastSide", std::string("none"));
    return o.done();
  }
  const SeenItem* newest = &items.front();
  // The strict comparison keeps the first of several signals that share the newest time.
  for (const auto& it : items)
    if (it.ts > newest->ts) newest = &it;
  const json& side = fld(newest->item, "side");
  if (side == "long" || side == "short") o.set("lastSide", side.get<std::string>());
  // The binary search needs rows in ascending time. With 10 rows and a match at index 7, barsAgo
  // is 10 - 7 - 1 = 2, and the last row gives 0. A time that matches no row leaves barsAgo unset.
  auto pos = std::lower_bound(rows.begin(), rows.end(), newest->ts,
                              [](const RowPtr& r, int64_t ts) { return r && r->ts < ts; });
  if (pos != rows.end() && *pos && (*pos)->ts == newest->ts)
    o.set("barsAgo", static_cast<double>(rows.end() - pos - 1));
  return o.done();
}

// Keeps no state of its own: each evaluation rebuilds the outputs from the memoised answer.
OutPtr fn_swing(Ev& ev, const PNode& n, const Inputs&) {
  const auto [fn, e] = port_and_entry(ev, n, true);
  if (!e) return unknown(n);
  const PortOut& po = memo_call(
      ev, n, *e, 3,
      [&](const RowsPtr& rows) {
        return PortCall{std::nullopt,
                        {PortArg(rows)},
                        {{"mode", json(ptext(n, "mode", "atr"))},
                         {"ticks", pint(n, "ticks", 12)},
                         {"atr_len", pint(n, "atrLen", 14)},
                         {"atr_mult", json(pnum(n, "atrMult", 1.75))},
                         {"tick", json(*ev.tick)}}};
      },
      *fn);
  const json* a = answer_json(po);
  if (!a || !a->is_object()) return unknown(n);
  Outs o(n);
  // A text price is refused like an unusable one and gives an empty Value, so one bad side does
  // not blank the other.
  auto price = [&](const char* k) -> Value {
    auto x = builder_spec::_price(fld(*a, k));
    return x && !fld(*a, k).is_string() ? Value{*x} : Value{};
  };
  o.set("lastHigh", price("lastHigh")).set("lastLow", price("lastLow"));
  const json& d = fld(*a, "direction");
  // Any other direction leaves the output unset instead of passing unknown text on.
  if (d == "up" || d == "down" || d == "none") o.set("direction", d.get<std::string>());
  return o.done();
}

OutPtr fn_fastcandle(Ev& ev, const PNode& n, const Inputs&) {
  const auto [fn, e] = port_and_entry(ev, n, false);
  if (!e) return unknown(n);
  const PortOut& po = memo_call(
      ev, n, *e, 2,
      [&](const RowsPtr& rows) {
        // This is built inside the memoised call, so now is the time of the evaluation that made
        // the call and does not move on while the memo holds.
        json env{{"tf", n.tf},
                 {"s1", ptext(n, "s1", "02:00-08:30")},
                 {"s2", ptext(n, "s2", "08:30-14:30")},
                 {"tz", "America/Chicago"},
                 {"now", ev.now}};
        return PortCall{std::nullopt,
                        {PortArg(rows)},
                        {{"pct", pint(n, "pct", 10)},
                         {"days", pint(n, "days", 5)},
                         {"metric", json(ptext(n, "metric", "vps"))},
                         {"env", PortArg(std::move(env))}}};
      },
      *fn);
  const json* a = answer_json(po);
  if (!a || !a->is_object()) return unknown(n);
  Outs o(n);
  // The answer may state fast directly or list marked bars. If the fast key is present but not a
  // bool, the output stays unset and marks are not consulted.
  if (a->contains("fast")) {
    const json& f = (*a)["fast"];
    if (f.is_boolean()) o.set("fast", f.get<bool>());
  } else if (!po.rows->empty() && po.rows->back()) {
    const int64_t ts = po.rows->back()->ts;
    // Object keys are text, so the last bar's time 1200 is looked up as "1200". In the object form
    // a value of zero means not fast; in the array form being listed is enough.
    const std::string key = std::to_string(ts);
    const json& marks = fld(*a, "marks");
    if (marks.is_object()) {
      o.set("fast", marks.contains(key) && builder_ports2::_or0(marks[key]) != 0);
    } else if (marks.is_array()) {
      bool has = false;
      for (const auto& m : marks)
        if ((m.is_number() && m.get<double>() == static_cast<double>(ts)) || (m.is_string() && m == key)) has = true;
      o.set("fast", has);
    }
  }
  // Read whichever form the answer took, so percentile can be known while fast is not.
  auto pct = fld(*a, "percentile");
  if (pct.is_number() && std::isfinite(pct.get<double>())) o.set("percentile", pct.get<double>());
  return o.done();
}

// New signals are found in one of two ways: by the bound memory function, which takes the earlier
// memory and returns fresh signals with the next memory, or by the watermark in _seen_step when
// that function is absent or the events lack the fields it needs.
OutPtr fn_signals(Ev& ev, const PNode& n, const Inputs&) {
  const auto [fn, e] = port_and_entry(ev, n, true);
  if (!e) return unknown(n);
  const PortOut& po = memo_call(
      ev, n, *e, 3,
      [&](const RowsPtr& rows) {
        const json& na = n.param("needsAbsorption");
        return PortCall{std::nullopt,
                        {PortArg(rows)},
                        {{"kind", json(ptext(n, "kind", "divergence"))},
                         {"tap_tol_ticks", pint(n, "tapTolTicks", 2)},
                         {"needs_absorption", json(na.is_boolean() && na.get<bool>())},
                         {"div_runs", json(true)},
                         {"tick", json(*ev.tick)}}};
      },
      *fn);
  const json* a = answer_json(po);
  const bool scannable = a && a->is_array();
  json events = json::array();
  if (scannable)
    for (const auto& x : *a)
      if (x.is_object()) events.push_back(x);
  const json scan_ts = e->rows.empty() || !e->rows.back() ? json(nullptr) : json(e->rows.back()->ts);
  json& st = ev.state(n);
  NoteSignalsFn note = _note_signals();
  bool memory_path = static_cast<bool>(note);
  // One event without a text key, a text pair and a numeric confirmTs sends the whole batch down
  // the watermark path. A failed scan has no events to check and stays on the memory path.
  if (memory_path && scannable)
    for (const auto& x : events)
      if (!fld(x, "key").is_string() || !fld(x, "pair").is_string() || !fld(x, "confirmTs").is_number())
        memory_path = false;
  auto flags = [&](const json& fresh) {
    bool bull = false, bear = false;
    // Only a bear field that is exactly true counts as bear; a missing one counts as bull. Both
    // flags can be raised in one evaluation.
    for (const auto& x : fresh) (fld(x, "bear") == true ? bear : bull) = true;
    return Outs(n).set("bull", bull).set("bear", bear).done();
  };
  if (memory_path) {
    const json& sig = fld(st, "sig");
    // Must be read before st["sig"] is replaced, since sig refers into the state.
    const bool first = !sig.is_object() || sig.empty();
    std::pair<json, json> r;
    try {
      // A failed scan is passed as null, which keeps it apart from a scan that found no events. If
      // the call throws, the stored memory is left as it was.
      r = note(scannable ? events : json(nullptr), sig, scan_ts);
    } catch (...) {
      ev.note(n, "signal memory error " + failure_kind(std::current_exception()));
      return unknown(n);
    }
    // The new memory is kept even when the scan failed and the outputs are about to be unknown.
    st["sig"] = std::move(r.second);
    if (!scannable) return unknown(n);
    // The memory path otherwise leaves the watermark state alone; this runs its step on an empty
    // list while no wm entry exists.
    if (events.empty() && !st.contains("wm")) builder_spec::_seen_step(st, {});
    // On the first run the signals already present only fill the memory and raise nothing, so old
    // signals do not appear as new events.
    if (first) return flags(json::array());
    return flags(r.first);
  }
  if (!scannable) return unknown(n);
  std::vector<SeenItem> items;
  for (const auto& x : events) {
    auto ts = _f(fld(x, "ts"));
    if (!ts || fld(x, "ts").is_string()) continue;
    const int64_t t = static_cast<int64_t>(std::trunc(*ts));
    const json& key = fld(x, "key");
    // The prefix keeps the three kinds of id apart: T for an array key, K for any other key, P for
    // none. A bear event at 1200 without a key becomes P[1200,true].
    std::string id = key.is_array()    ? "T" + key.dump()
                     : !key.is_null() ? "K" + key.dump()
                                      : "P" + json::array({t, fld(x, "bear") == true}).dump();
    items.push_back(SeenItem{t, std::move(id), x});
  }
  auto fresh = builder_spec::_seen_step(st, items);
  json list = json::array();
  // With nothing fresh the list stays empty, and both flags come out as a known false, not as
  // unknown.
  if (fresh)
    for (const auto& it : *fresh) list.push_back(it.item);
  return flags(list);
}

// Unlike the other nodes here, it calls its port without the bar memo and so needs neither a bars
// entry nor a tick size.
OutPtr fn_pulse(Ev& ev, const PNode& n, const Inputs&) {
  const PortFn* fn = _port(ev, n);
  if (!fn) return unknown(n);
  // The typed heatmap first, its JSON form as the fallback.
  const auto* typed = ev.ctx && ev.ctx->base ? dynamic_cast<const DomPayload*>(ev.ctx->payload("dom")) : nullptr;
  if (!typed && (!ev.ctx || !ev.ctx->part("dom") || !ev.ctx->base || !ev.ctx->base->dom)) {
    ev.note(n, "no heatmap history for this market");
    return unknown(n);
  }
  // Cut once here so that the port and the fallback test for hot use the same number: 70.9 becomes
  // 70 for both.
  const double threshold = std::trunc(pnum(n, "threshold", 70));
  // The payload lives as long as the context that holds it.
  PortArg dom_arg = typed ? PortArg(std::shared_ptr<const DomPayload>(ev.ctx->base, typed)) : PortArg(ev.ctx->base->dom);
  PortCall call{std::nullopt,
                {std::move(dom_arg)},
                {{"seconds", pint(n, "seconds", 300)}, {"threshold", json(static_cast<int64_t>(threshold))}}};
  auto r = _call_port(ev, n, *fn, call);
  const json* a = r ? r->as_json() : nullptr;
  if (!a || !a->is_object()) return unknown(n);
  const json& v = fld(*a, "value");
  // Without a finite value neither output is set, even if the answer carries hot.
  if (!v.is_number() || !std::isfinite(v.get<double>())) return unknown(n);
  const double value = v.get<double>();
  const json& hot = fld(*a, "hot");
  Outs o(n);
  // The port's own bool wins. Otherwise the size of the value decides, regardless of sign: with a
  // threshold of 70, -72 is hot and 69 is not.
  o.set("value", value).set("hot", hot.is_boolean() ? hot.get<bool>() : std::fabs(value) >= threshold);
  return o.done();
}

}  // namespace

NoteSignalsFn default_note_signals() { return builder_ports2::note_signals; }

// Returns a copy taken under the lock, so the caller runs the function without holding it, and a
// rebind in the meantime does not affect that call.
NoteSignalsFn _note_signals() {
  std::lock_guard<std::mutex> g(binding_mu());
  return binding();
}

// The loader runs before the lock is taken. An empty loader, an empty result or a standard
// exception is logged and leaves the slot empty, which moves the signals node to its watermark
// path.
void _bind_note_signals(const std::function<NoteSignalsFn()>& loader) {
  NoteSignalsFn fn;
  try {
    fn = loader ? loader() : NoteSignalsFn();
    if (!fn) throw std::runtime_error("no signal memory function");
  } catch (const std::exception& e) {
    log::get("qzv.builder")
        ->error("builder signal memory is not available ({}: {}) - the signals node uses its watermark",
                failure_kind(e), e.what());
    fn = nullptr;
  }
  std::lock_guard<std::mutex> g(binding_mu());
  binding() = std::move(fn);
}

void register_port_fns(Engine& e) {
  static std::once_flag once;
  // The default is bound at the first registration only. A function bound after that survives the
  // registration of further engines; one bound before it is replaced.
  std::call_once(once, [] { _bind_note_signals(default_note_signals); });
  e.node_fn["playbook"] = fn_playbook;
  e.node_fn["swing"] = fn_swing;
  e.node_fn["fastcandle"] = fn_fastcandle;
  e.node_fn["signals"] = fn_signals;
  e.node_fn["pulse"] = fn_pulse;
}

}  // namespace qzv::builder
