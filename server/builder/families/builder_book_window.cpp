// Traded-ladder windows (the session profile, a rolling window of seconds, or
// everything since a reset edge) and the footprint node that reads them. A rolling
// or since window is seeded once by the port and then carried forward from its tape
// watermark on the new prints only.
#include <algorithm>
#include <cmath>

#include "builder/families/builder_book_util.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;
using builder_ports4::BookResult;
using builder_ports4::TradedLadder;

// ---------------------------------------------------------------------------
// The ladder view

Lad::Lad(Cells cells) {
  auto t = std::make_shared<TradedLadder>();
  t->cells = std::move(cells);
  // Cells whose volume is zero, such as those a rolling window has fully subtracted again, stay in
  // the map but are kept out of ticks. The lookups below need ticks ascending, which follows from
  // walking the ordered map.
  for (const auto& [tick, c] : t->cells)
    if (c.sold + c.bought > 0) ticks.push_back(tick);
  src = std::move(t);
}

// A tick without a cell reads as zero on both sides. Using find keeps the shared ladder unchanged
// by lookups, and lets callers ask for neighbours that did not trade.
std::pair<int64_t, int64_t> Lad::sb(int64_t t) const {
  auto it = src->cells.find(t);
  return it == src->cells.end() ? std::pair<int64_t, int64_t>{0, 0} : std::pair{it->second.sold, it->second.bought};
}

int64_t Lad::tot(int64_t t) const {
  const auto [s, b] = sb(t);
  return s + b;
}

// Both ends are inclusive, and lo above hi gives zeros because the loop stops at its first tick.
// With ticks 10, 12 and 15, span(10, 12) sums the first two.
std::pair<int64_t, int64_t> Lad::span(int64_t lo, int64_t hi) const {
  int64_t s = 0, b = 0;
  for (auto it = std::lower_bound(ticks.begin(), ticks.end(), lo); it != ticks.end() && *it <= hi; ++it) {
    const auto [cs, cb] = sb(*it);
    s += cs, b += cb;
  }
  return {s, b};
}

// Walks outward from pt and returns the first traded tick whose volume is at least node_x times
// the mean of its two neighbours; pt itself is not tested. With node_x 3 and neighbours of 20 and
// 40 the mean is 30, so a volume of 90 qualifies.
std::optional<int64_t> _vol_node(const Lad& lad, int64_t pt, int dir, double node_x, double node_min) {
  auto test = [&](int64_t t) {
    const double v = static_cast<double>(lad.tot(t));
    // A node_min of zero or less switches the volume floor off.
    if (node_min > 0 && !builder_ports4::_ge(v, node_min)) return false;
    // The neighbours are the adjacent price ticks, not the next traded ones. An untraded neighbour
    // counts as 0, so a tick standing alone has a mean of 0 and passes for its volume alone.
    const double mean = static_cast<double>(lad.tot(t - 1) + lad.tot(t + 1)) / 2.0;
    return builder_ports4::_ge(v, node_x * mean);
  };
  if (dir > 0) {
    for (auto it = std::upper_bound(lad.ticks.begin(), lad.ticks.end(), pt); it != lad.ticks.end(); ++it)
      if (test(*it)) return *it;
  } else {
    // lower_bound lands on the first tick at or above pt, so stepping back before testing leaves
    // pt out. The comparison with begin ends the walk and also covers an empty ladder.
    for (auto it = std::lower_bound(lad.ticks.begin(), lad.ticks.end(), pt); it != lad.ticks.begin();) {
      --it;
      if (test(*it)) return *it;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Windows

namespace {

// The accumulator is kept in the node state as a flat list tick, sold, bought, prints.
json acc_json(const Cells& cells) {
  json a = json::array();
  for (const auto& [t, c] : cells) {
    a.push_back(t);
    a.push_back(c.sold);
    a.push_back(c.bought);
    a.push_back(c.prints);
  }
  return a;
}

Cells acc_cells(const json& a) {
  Cells cells;
  if (!a.is_array()) return cells;
  // Takes whole groups of four and ignores an incomplete tail. Inserting with a hint at the end
  // fits the ascending order in which acc_json wrote the ticks.
  for (size_t i = 0; i + 3 < a.size(); i += 4)
    cells.emplace_hint(cells.end(), a[i].get<int64_t>(),
                       Cell{a[i + 1].get<int64_t>(), a[i + 2].get<int64_t>(), a[i + 3].get<int64_t>()});
  return cells;
}

// A tape without a generation is stored as null, so the comparisons in _window treat two such
// tapes as the same generation.
json gen_json(const TapeSlice& tape) { return tape.gen ? json(*tape.gen) : json(nullptr); }

std::shared_ptr<const BookResult> tapeagg(Ev& ev, const PNode& node, const PortFn& port,
                                          const std::shared_ptr<const TapeSlice>& ptr, int64_t frm, int64_t to) {
  // Dereferences ev.tick unchecked, so the caller must have tested it first, as _window does
  // before either of its calls.
  builder::PortCall call{"tapeagg", {builder::PortArg(ptr)}, {{"tick", *ev.tick}, {"frm", frm}, {"to", to}}};
  return _call3(ev, node, port, std::move(call));
}

std::shared_ptr<const Lad> session_window(Ev& ev, const PNode& node) {
  const json* p = ev.ctx ? ev.ctx->part("profile") : nullptr;
  const json* rows = p && p->is_object() && p->contains("levels") ? &(*p)["levels"] : nullptr;
  if (!rows || !rows->is_array()) {
    ev.note(node, "no session profile yet");
    return nullptr;
  }
  auto cov = _f(p->value("coverageFrom", json(nullptr))), frm = _f(p->value("from", json(nullptr)));
  // Late coverage only adds a note; the ladder is still built from the rows there are.
  if (cov && frm && *cov > *frm) ev.note(node, "session profile starts at " + _ct(static_cast<int64_t>(*cov)));
  Cells cells;
  for (const auto& r : *rows) {
    if (!r.is_array() || r.size() < 3) continue;
    auto t = _f(r[0]), s = _f(r[1]), b = _f(r[2]);
    if (!t || !s || !b) continue;
    // Rows that round to the same tick add up in one cell: 99.8 and 100.2 both land on 100. Here
    // prints counts the merged rows, not single trades.
    Cell& c = cells[static_cast<int64_t>(std::llround(*t))];
    c.sold += static_cast<int64_t>(*s);
    c.bought += static_cast<int64_t>(*b);
    c.prints += 1;
  }
  return std::make_shared<const Lad>(std::move(cells));
}

}  // namespace

std::shared_ptr<const Lad> _window(Ev& ev, const PNode& node, const PortFn* port, json& state,
                                   const std::shared_ptr<const TapeSlice>& tape_ptr, bool edge, int* budget) {
  const std::string mode = node.param_text("window").empty() ? "session" : node.param_text("window");
  // Session mode returns before the tape, port and tick checks because it reads only the profile
  // from the context, which is why a caller may pass a null port for it.
  if (mode == "session") return session_window(ev, node);
  if (!tape_ptr) {
    ev.note(node, "no tape for this market");
    return nullptr;
  }
  if (!port || !ev.tick) return nullptr;
  const TapeSlice& tape = *tape_ptr;
  const int64_t now = ev.data_now;
  json& win = state["win"];
  if (mode == "rolling") {
    const int64_t secs = node.param_int("seconds", 60);
    const int64_t start = now - secs * 1000;
    const int64_t from = _tape_from(&tape);
    // The stored sums can be carried forward only for the same length and tape generation, and
    // only if the start has not moved back. The old start must also still be on the tape, since
    // the prints from there on have to be subtracted. Anything else falls through to a new seed.
    if (win.is_object() && win.value("mode", "") == "rolling" && win.value("secs", int64_t{0}) == secs &&
        win["gen"] == gen_json(tape) && win["frm"].get<int64_t>() <= start && win["frm"].get<int64_t>() >= from) {
      // New prints are added before expired ones are removed. After a long pause a print may be
      // both new and already older than the start; it is then added here and taken out by the
      // subtraction, so it nets to zero.
      Cells cells = acc_cells(win["acc"]);
      builder_ports4::add_prints(cells, tape, static_cast<int64_t>(_after_mark(win, tape)),
                                 static_cast<int64_t>(tape.size()), *ev.tick);
      const int64_t frm = win["frm"].get<int64_t>();
      // Subtracts the prints between the old and the new start. With now at 100000 ms and 60
      // seconds the start is 40000, so a stored frm of 35000 removes the prints from 35000 up to,
      // but not including, 40000.
      builder_ports4::add_prints(cells, tape, static_cast<int64_t>(builder_ports4::first_at_or_after(tape, frm)),
                                 static_cast<int64_t>(builder_ports4::first_at_or_after(tape, start)), *ev.tick, -1);
      win["frm"] = start;
      // The mark moves only after the additions above have read the old one; moving it earlier
      // would skip the new prints.
      _set_mark(win, tape);
      win["acc"] = acc_json(cells);
      return std::make_shared<const Lad>(std::move(cells));
    }
    // Cleared before seeding, so that every failed exit below leaves no record and the next
    // evaluation tries the seed again.
    win = nullptr;
    if (!_seed_ok(ev, node, budget)) return nullptr;
    auto r = tapeagg(ev, node, *port, tape_ptr, start, now);
    if (_deferred(r.get())) {
      ev.note(node, "building history");
      return nullptr;
    }
    if (!r || !r->levels) return nullptr;
    // A missing cover flag counts as not covered. A partial sum is refused rather than shown as
    // the full window.
    if (!r->data.value("cover", false)) {
      ev.note(node, "the tape does not reach back to the window start");
      return nullptr;
    }
    win = json{{"mode", "rolling"}, {"secs", secs}, {"gen", gen_json(tape)}, {"frm", start}};
    win["acc"] = acc_json(r->levels->cells);
    _set_mark(win, tape);
    return std::make_shared<const Lad>(r->levels->cells);
  }
  // since
  if (edge) {
    // A reset starts an empty accumulator at the current time and marks the tape as read up to
    // here. The code below then runs on this record in the same evaluation.
    win = json{{"mode", "since"}, {"anchor", now}, {"gen", gen_json(tape)}, {"acc", json::array()}, {"lost", false}};
    _set_mark(win, tape);
  }
  // A record left by rolling mode does not count as a reset, so the window stays unknown until an
  // edge arrives.
  if (!win.is_object() || win.value("mode", "") != "since") {
    if (!win.is_object()) win = nullptr;
    ev.note(node, "waiting for the reset event");
    return nullptr;
  }
  // The loss is remembered in the record, so later evaluations stop here until a new reset edge
  // writes a fresh one.
  if (win.value("lost", false)) {
    ev.note(node, "the tape does not reach back to the window start");
    return nullptr;
  }
  const int64_t anchor = win["anchor"].get<int64_t>();
  Cells cells;
  // On another generation the accumulator and mark no longer match the tape, so the whole window
  // is counted again from just after the anchor.
  if (win["gen"] != gen_json(tape)) {
    // The first millisecond needed is anchor + 1. For an anchor of 5000 a tape starting at 5001
    // still suffices, while one starting at 5002 loses the window.
    if (anchor + 1 < _tape_from(&tape)) {
      win["lost"] = true;
      ev.note(node, "the tape does not reach back to the window start");
      return nullptr;
    }
    if (!_seed_ok(ev, node, budget)) return nullptr;
    auto r = tapeagg(ev, node, *port, tape_ptr, anchor + 1, now);
    if (_deferred(r.get())) {
      ev.note(node, "building history");
      return nullptr;
    }
    if (!r || !r->levels) return nullptr;
    cells = r->levels->cells;
    // Stored only after the recount succeeded; the failed exits above keep the old generation, so
    // the next evaluation retries.
    win["gen"] = gen_json(tape);
  } else {
    cells = acc_cells(win["acc"]);
    builder_ports4::add_prints(cells, tape, static_cast<int64_t>(_after_mark(win, tape)),
                               static_cast<int64_t>(tape.size()), *ev.tick, 1, anchor);
  }
  _set_mark(win, tape);
  win["acc"] = acc_json(cells);
  return std::make_shared<const Lad>(std::move(cells));
}

// ---------------------------------------------------------------------------
// The footprint node

OutPtr _n_footprint(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  json& st = ev.state(n);
  // Taken ahead of the early returns, so the edge check runs on every evaluation, even one without
  // a usable tick.
  const bool edge = _reset_edge(n, st, in);
  if (!_tick_ok(ev, n)) return o.done();
  auto tape = _tape(ev);
  if (tape) {
    // Depends on the tape alone and is set before the window is built, so histRising can be
    // present while the ladder is still unknown.
    const auto sums = _step_sums(*tape, ev.data_now, n.param_int("stepSec", 5) * 1000, n.param_int("steps", 3), *ev.tick);
    if (auto r = _rising_of(sums)) o.set("histRising", *r);
  }
  const std::string mode = n.param_text("window");
  const PortFn* port = mode == "rolling" || mode == "since" ? _port3(ev, n) : nullptr;
  auto lad = _window(ev, n, port, st, tape, edge);
  if (!lad) return o.done();
  const auto pt0 = _tk(ev, _price_in(ev, n, in));
  // The offset is in ticks and moves the point for all price outputs below, including the range
  // end that is not wired: tick 500 with offset -2 reads 498.
  const std::optional<int64_t> pt = pt0 ? std::optional<int64_t>(*pt0 + n.param_int("offset", 0)) : std::nullopt;
  if (pt) {
    const auto [sold, bought] = lad->sb(*pt);
    const int64_t total = sold + bought;
    o.set("sold", static_cast<double>(sold));
    o.set("bought", static_cast<double>(bought));
    o.set("total", static_cast<double>(total));
    o.set("delta", static_cast<double>(bought - sold));
    // Left unset without volume, which avoids dividing by zero. With 30 bought of 40 in total it
    // is 75.
    if (total > 0)
      if (auto pct = _round_dec(100.0 * static_cast<double>(bought) / static_cast<double>(total), 6)) o.set("buyPct", *pct);
    const double nx = _num(n, "nodeX", 3.0), nm = _num(n, "nodeMin", 0);
    for (int dir : {1, -1}) {
      if (auto t = _vol_node(*lad, *pt, dir, nx, nm)) {
        if (auto p = _px(ev, *t)) o.set(dir > 0 ? "nodeAbove" : "nodeBelow", *p);
        o.set(dir > 0 ? "nodeAboveVol" : "nodeBelowVol", static_cast<double>(lad->tot(*t)));
      }
    }
  }
  const bool lo_w = n.wired.count("lo") > 0, hi_w = n.wired.count("hi") > 0;
  if (lo_w || hi_w) {
    auto end_of = [&](const char* id, bool wired) -> std::optional<int64_t> {
      // An unwired end falls back to the point, but a wired end without a value does not, so the
      // range is then left out. The ends may come in either order because they are sorted before
      // summing.
      return wired ? _tk(ev, builder::num_of(in[id])) : pt;
    };
    const auto a = end_of("lo", lo_w), b = end_of("hi", hi_w);
    if (a && b) {
      const auto [s, bo] = lad->span(std::min(*a, *b), std::max(*a, *b));
      o.set("rangeSold", static_cast<double>(s));
      o.set("rangeBought", static_cast<double>(bo));
      o.set("rangeDelta", static_cast<double>(bo - s));
    }
  }
  return o.done();
}

}  // namespace qzv::builder_book
