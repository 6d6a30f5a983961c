// The logic, math and time nodes, the crossing detector and the canvas-only nodes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ai_clock.hpp"
#include "builder/engine/builder_internal.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::_eq;
using builder_spec::_f;

namespace {

std::optional<double> jnum(const json& v) { return _f(v); }

std::string ptext(const PNode& n, std::string_view id) { return n.param_text(id); }
int64_t pint(const PNode& n, std::string_view id, int64_t def) { return n.param_int(id, def); }

}  // namespace

// ---------------------------------------------------------------------------

double _round_step(std::string_view op, double a, double step) {
  if (!(step > 0)) step = 1.0;
  const double q = a / step;
  double k;
  // The 1e-9 slack absorbs division error: 0.3 / 0.1 comes out just under 3, and a bare floor
  // would return 2 steps instead of 3.
  if (op == "floor")
    k = std::floor(q + 1e-9);
  else if (op == "ceil")
    k = std::ceil(q - 1e-9);
  else {
    // Halves round away from zero, because the magnitude is rounded first and the sign put back
    // after: -2.5 with step 1 gives -3, not -2.
    k = std::floor(std::fabs(q) + 0.5 + 1e-9);
    if (q < 0) k = -k;
  }
  // Finds the fewest decimals, up to 8, that still represent the step, so the product can be cut
  // to that precision. With step 0.1 one decimal is enough, and 3 * 0.1 = 0.30000000000000004 is
  // returned as 0.3.
  int places = 8;
  for (int d = 0; d <= 8; ++d)
    if (std::fabs(pyfmt::round_to(step, d) - step) <= step * 1e-9) {
      places = d;
      break;
    }
  return pyfmt::round_to(k * step, places);
}

// Returns {crossed, a above b} and keeps three things in state between samples: the last
// difference "d", the last b "level", and "block", which silences further crosses until a has
// moved h away from b.
std::pair<Value, Value> cross_step(json& state, std::optional<double> a, std::optional<double> b, double h,
                                   std::string_view dir) {
  // Leaving state untouched here means a cross that happens while a value is unknown is still
  // found at the next known pair, by comparing with the last known side.
  if (!a || !b) return {Value{}, Value{}};
  if (!state.is_object()) state = json::object();
  const bool above = *a > *b;
  const double diff = *a - *b;
  // Starts afresh from this sample without reporting a cross. A seed exactly on the level starts
  // blocked, so leaving the level is not taken for a cross.
  auto seed = [&] {
    state["d"] = diff;
    state["level"] = *b;
    state["block"] = diff == 0;
    return std::pair<Value, Value>{false, above};
  };
  auto d_it = state.find("d");
  if (d_it == state.end() || !d_it->is_number()) return seed();
  auto lv = _f(state.value("level", json(nullptr)));
  // A jump of b by h or more since the last sample is a new level, not a move of a through it.
  // With h = 0 this check is off.
  if (h > 0 && lv && std::fabs(*b - *lv) >= h) return seed();
  // Updated on every sample, so the jump test sees only the latest step and a slowly drifting b
  // does not re-seed, however far it moves in total.
  state["level"] = *b;
  bool block = state.value("block", false);
  // The block is lifted before the cross test, so one sample can both re-arm and fire: with h = 1,
  // going from 0.5 below to 1.0 above does both.
  if (block && (h > 0 ? std::fabs(diff) >= h : diff != 0)) block = false;
  const double prev = state["d"].get<double>();
  bool result = false;
  // Touching the level counts as a cross. Moving off it later does not, because prev is then 0 and
  // neither sign test holds.
  if (!block && (diff == 0 || (prev > 0 && diff < 0) || (prev < 0 && diff > 0))) {
    block = true;
    const int from = prev > 0 ? 1 : (prev < 0 ? -1 : 0);
    // dir filters only what is reported. A cross in the other direction has already set block
    // above, so it still has to be cleared by distance.
    if (dir == "above")
      result = from == -1;
    else if (dir == "below")
      result = from == 1;
    else
      result = true;
  }
  state["block"] = block;
  state["d"] = diff;
  return {result, above};
}

// ---------------------------------------------------------------------------
// The Berlin clock of the time window: the database zone when it answers, tried once
// per process, else the EU rule.

namespace {

std::atomic<bool> g_force_rule{false};
std::once_flag g_berlin_once;
std::optional<sessions::Zone> g_berlin_zone;

const sessions::Zone* berlin_zone() {
  // The lambda catches everything because call_once treats an escaping exception as not done and
  // would try the database again on the next call.
  std::call_once(g_berlin_once, [] {
    try {
      g_berlin_zone = sessions::Zone::from_database("Europe/Berlin");
    } catch (...) {
      g_berlin_zone.reset();
    }
  });
  // Checked after the one-time load, so the forced rule can be switched on and off without losing
  // the loaded zone. Null tells the caller to use the EU rule.
  if (g_force_rule.load()) return nullptr;
  return g_berlin_zone ? &*g_berlin_zone : nullptr;
}

// (weekday Monday 0, minute of the day) of now in the zone.
std::optional<std::pair<int, int>> clock_of(const Ev& ev, const std::string& tz) {
  if (const json* block = ev.ctx->part("tz"); block && block->is_object()) {
    auto it = block->find(tz);
    if (it != block->end() && it->is_object()) {
      const json& wd = it->value("wd", json(nullptr));
      const json& mn = it->value("min", json(nullptr));
      if (wd.is_number() && mn.is_number()) {
        double w = wd.get<double>(), m = mn.get<double>();
        if (w >= 0 && w <= 6 && m >= 0 && m < 1440) return std::make_pair(static_cast<int>(w), static_cast<int>(m));
      }
    }
  }
  try {
    if (tz == "berlin") {
      int64_t off;
      if (const sessions::Zone* z = berlin_zone())
        off = z->at(ev.now).utc_offset_s;
      else
        off = builder_ai::eu_berlin_offset_s(ev.now);
      // ev.now is in milliseconds and the offset in seconds. Shifting the instant by the offset
      // lets wall_of read local fields directly.
      builder_ai::WallTime t = builder_ai::wall_of(ev.now + off * 1000);
      return std::make_pair(t.weekday, t.hour * 60 + t.minute);
    }
    sessions::ExchangeTime t = sessions::to_exchange(ev.now);
    return std::make_pair(t.weekday, t.hour * 60 + t.minute);
  } catch (...) {
    return std::nullopt;
  }
}

// Minutes since midnight for "HH:MM", so "08:30" gives 510; text that fails TIME_RE gives -1. The
// fixed digit positions are only read after that check.
int hm(const std::string& s) {
  if (!TIME_RE(s)) return -1;
  return ((s[0] - '0') * 10 + (s[1] - '0')) * 60 + (s[3] - '0') * 10 + (s[4] - '0');
}

// Values of different kinds are never equal, so true does not match 1. Numbers are compared with
// the tolerance of _eq, and a value that is neither bool, text nor number equals nothing.
bool same(const Value& a, const Value& b) {
  const bool ab = std::holds_alternative<bool>(a), bb = std::holds_alternative<bool>(b);
  if (ab || bb) return ab && bb && std::get<bool>(a) == std::get<bool>(b);
  const bool at = std::holds_alternative<std::string>(a), bt = std::holds_alternative<std::string>(b);
  if (at || bt) return at && bt && std::get<std::string>(a) == std::get<std::string>(b);
  auto x = num_of(a), y = num_of(b);
  return x && y && _eq(*x, *y);
}

Value stored_value(const json& j) { return value_of(j); }

OutPtr fn_number(Ev&, const PNode& n, const Inputs&) {
  Outs o(n);
  if (auto v = jnum(n.param("value"))) o.set("value", *v);
  return o.done();
}

// A price distance of the chosen number of ticks, which may be negative: -3 ticks of 0.25 give
// -0.75. With no tick size the output stays unset and a note is left on the node.
OutPtr fn_ticks(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  if (!ev.tick) {
    ev.note(n, "no tick size");
    return o.done();
  }
  o.set("value", static_cast<double>(pint(n, "ticks", 4)) * *ev.tick);
  return o.done();
}

OutPtr fn_math(Ev&, const PNode& n, const Inputs& in) {
  Outs o(n);
  auto a = num_of(in["a"]), b = num_of(in["b"]);
  if (!a || !b) return o.done();
  const std::string op = ptext(n, "op");
  std::optional<double> r;
  if (op == "add")
    r = *a + *b;
  else if (op == "sub")
    r = *a - *b;
  else if (op == "mul")
    r = *a * *b;
  else if (op == "div") {
    // Division by zero leaves r empty, so the output stays unknown rather than becoming infinite.
    // The finite check below does the same for overflow.
    if (*b != 0) r = *a / *b;
  } else if (op == "min")
    r = std::min(*a, *b);
  else if (op == "max")
    r = std::max(*a, *b);
  else if (op == "floor" || op == "ceil" || op == "round")
    r = _round_step(op, *a, *b);
  else
    r = std::fabs(*a - *b);
  if (r && std::isfinite(*r)) o.set("value", *r);
  return o.done();
}

OutPtr fn_compare(Ev&, const PNode& n, const Inputs& in) {
  Outs o(n);
  auto a = num_of(in["a"]), b = num_of(in["b"]);
  if (!a || !b) return o.done();
  const std::string op = ptext(n, "op");
  // Equality within tolerance is settled first and overrides the raw order: 0.1 + 0.2 is slightly
  // above 0.3 as a double, yet gt is false while ge and eq are true.
  const bool eq = _eq(*a, *b);
  bool r;
  if (op == "eq")
    r = eq;
  else if (op == "ne")
    r = !eq;
  else if (op == "gt")
    r = *a > *b && !eq;
  else if (op == "ge")
    r = *a > *b || eq;
  else if (op == "lt")
    r = *a < *b && !eq;
  else
    r = *a < *b || eq;
  o.set("result", r);
  return o.done();
}

OutPtr fn_cross(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  auto a = num_of(in["a"]), b = num_of(in["b"]);
  if (!a || !b) return o.done();
  if (!ev.tick) {
    ev.note(n, "no tick size");
    return o.done();
  }
  const int64_t ht = pint(n, "hystTicks", 4);
  // The threshold is lowered by a billionth of a tick so that a distance of exactly the set ticks
  // passes despite float error. Four ticks of 0.25 give just under 1.0. Zero or negative ticks
  // switch hysteresis off.
  const double h = ht > 0 ? static_cast<double>(ht) * *ev.tick - *ev.tick * 1e-9 : 0.0;
  std::string dir = ptext(n, "dir");
  auto [c, ab] = cross_step(ev.state(n), a, b, h, dir.empty() ? "any" : dir);
  o.set("cross", c).set("above", ab);
  return o.done();
}

OutPtr fn_near(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  auto a = num_of(in["a"]), b = num_of(in["b"]);
  if (!a || !b || !ev.tick) return o.done();
  const double dist = std::fabs(*a - *b) / *ev.tick;
  // The limit is inclusive, with slack for division error. The test uses the unrounded distance;
  // only the "dist" output is rounded.
  o.set("near", dist <= static_cast<double>(pint(n, "ticks", 4)) + 1e-9);
  o.set("dist", pyfmt::round_to(dist, 6));
  return o.done();
}

OutPtr fn_between(Ev&, const PNode& n, const Inputs& in) {
  Outs o(n);
  auto a = num_of(in["a"]), lo = num_of(in["lo"]), hi = num_of(in["hi"]);
  if (!a || !lo || !hi) return o.done();
  // The bounds may arrive in either order: 9 and 1 work like 1 and 9. Both ends count as inside.
  if (*lo > *hi) std::swap(lo, hi);
  o.set("inside", *lo <= *a && *a <= *hi);
  return o.done();
}

OutPtr fn_enumis(Ev&, const PNode& n, const Inputs& in) {
  Outs o(n);
  const std::string* a = value_text(in["a"]);
  if (!a) return o.done();
  o.set("result", *a == ptext(n, "value"));
  return o.done();
}

OutPtr fn_changed(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  const Value& a = in["a"];
  // An unknown input returns before the state is touched, so the last known value survives the gap
  // and long, unknown, short reports a change at short.
  if (!(std::holds_alternative<bool>(a) || std::holds_alternative<std::string>(a) || num_of(a))) return o.done();
  json& st = ev.state(n);
  auto it = st.find("prev");
  if (it == st.end()) {
    st["prev"] = value_json(a);
    o.set("changed", false);
    return o.done();
  }
  // The comparison has to come before the stored value is replaced. Replacing it even without a
  // change means the next sample is measured against this one, so drift in steps within the
  // tolerance is not reported.
  o.set("changed", !same(a, stored_value(*it)));
  st["prev"] = value_json(a);
  return o.done();
}

// Three-valued logic over the wired inputs. One false decides "and", one true decides "or", and
// otherwise an unknown input leaves the result unset, as does a gate with nothing wired.
OutPtr fn_gate(Ev&, const PNode& n, const Inputs& in, bool is_and) {
  Outs o(n);
  bool any = false, anyT = false, anyF = false, anyN = false;
  for (size_t i = 0; i < n.in.size(); ++i) {
    if (!n.in[i].wired) continue;
    any = true;
    auto b = bool_of(in.vals[i]);
    if (!b)
      anyN = true;
    else if (*b)
      anyT = true;
    else
      anyF = true;
  }
  if (!any) return o.done();
  if (is_and) {
    if (anyF)
      o.set("result", false);
    else if (!anyN)
      o.set("result", true);
  } else {
    if (anyT)
      o.set("result", true);
    else if (!anyN)
      o.set("result", false);
  }
  return o.done();
}

OutPtr fn_not(Ev&, const PNode& n, const Inputs& in) {
  Outs o(n);
  if (auto b = bool_of(in["a"])) o.set("result", !*b);
  return o.done();
}

OutPtr fn_hold(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  json& st = ev.state(n);
  auto b = bool_of(in["a"]);
  if (b && *b) {
    // The start time is set once per run of true samples and kept until the run ends.
    if (!st.contains("since")) st["since"] = ev.now;
    const int64_t since = st["since"].get<int64_t>();
    o.set("result", ev.now - since >= pint(n, "seconds", 60) * 1000);
    return o.done();
  }
  // False and unknown both end the run, so the full time must pass again. They differ only in the
  // output: false for a known false, unset for an unknown.
  st.erase("since");
  if (b) o.set("result", false);
  return o.done();
}

OutPtr fn_timewin(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const std::string tz = ptext(n, "tz") == "berlin" ? "berlin" : "ct";
  auto clk = clock_of(ev, tz);
  if (!clk) return o.done();
  const auto [wd, minute] = *clk;
  static const char* const DAYS[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  bool chosen[7] = {};
  const json& days = n.param("days");
  if (days.is_array())
    for (const auto& d : days)
      for (int i = 0; i < 7; ++i)
        if (d == DAYS[i]) chosen[i] = true;
  const int from = hm(ptext(n, "from")), to = hm(ptext(n, "to"));
  if (from < 0 || to < 0) return o.done();
  bool inside;
  if (from < to)
    inside = chosen[wd] && from <= minute && minute < to;
  else if (from > to)
    inside = (chosen[wd] && minute >= from) || (chosen[(wd + 6) % 7] && minute < to);
  else
    inside = chosen[wd];
  o.set("inside", inside);
  return o.done();
}

OutPtr fn_empty(Ev&, const PNode& n, const Inputs&) { return Outs(n).done(); }

}  // namespace

void force_berlin_rule(bool on) { g_force_rule.store(on); }

// Binds each node type name to its function in the engine. "and" and "or" share fn_gate through
// small wrappers that fix the is_and flag.
void register_builtin_fns(Engine& e) {
  e.node_fn["number"] = fn_number;
  e.node_fn["ticks"] = fn_ticks;
  e.node_fn["math"] = fn_math;
  e.node_fn["compare"] = fn_compare;
  e.node_fn["cross"] = fn_cross;
  e.node_fn["near"] = fn_near;
  e.node_fn["between"] = fn_between;
  e.node_fn["enumis"] = fn_enumis;
  e.node_fn["changed"] = fn_changed;
  e.node_fn["and"] = [](Ev& ev, const PNode& n, const Inputs& in) { return fn_gate(ev, n, in, true); };
  e.node_fn["or"] = [](Ev& ev, const PNode& n, const Inputs& in) { return fn_gate(ev, n, in, false); };
  e.node_fn["not"] = fn_not;
  e.node_fn["hold"] = fn_hold;
  e.node_fn["timewin"] = fn_timewin;
  e.node_fn["note"] = fn_empty;
  e.node_fn["chartlevel"] = fn_empty;  // display only: chart_levels reads its sources
}

}  // namespace qzv::builder
