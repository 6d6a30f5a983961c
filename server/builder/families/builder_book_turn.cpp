// Two nodes that look for a turn of the market in the prints: the absorption
// reversal (an impulse, an absorbing node near its extreme, exhaustion beyond it and
// the first counter activity on it, ringing once per setup) and the bubble sequence
// of big trades on one side.
#include <algorithm>
#include <cmath>

#include "builder/families/builder_book_util.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;
using builder_ports4::PrintZigzag;
using builder_ports4::ZigLeg;

namespace {

std::optional<int64_t> oint(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}

// Rebuilds a working zigzag from the JSON kept in the node state. Each leg is a five-number array
// read by position, so its order must match both ZigLeg's fields and what to_json writes. Missing
// prices stay unset rather than becoming tick 0.
std::shared_ptr<PrintZigzag> zig_from(const json& j) {
  auto z = std::make_shared<PrintZigzag>();
  z->rev = j.value("rev", int64_t{1});
  z->dir = j.value("dir", 0);
  z->hi = oint(j, "hi"), z->lo = oint(j, "lo"), z->start = oint(j, "start"), z->ext = oint(j, "ext");
  z->hiTs = j.value("hiTs", int64_t{0}), z->loTs = j.value("loTs", int64_t{0});
  z->startTs = j.value("startTs", int64_t{0}), z->extTs = j.value("extTs", int64_t{0});
  auto legs = std::make_shared<std::vector<ZigLeg>>();
  for (const auto& l : j.value("legs", json::array()))
    legs->push_back(ZigLeg{l[0].get<int64_t>(), l[1].get<int64_t>(), l[2].get<int64_t>(), l[3].get<int64_t>(),
                           l[4].get<int>()});
  z->legs = std::move(legs);
  return z;
}

// The node's print zigzag, seeded over the look-back by the port and continued with
// the new prints on the node's own copy.
std::shared_ptr<PrintZigzag> _abs_path(Ev& ev, const PNode& n, json& st, const PortFn& port,
                                       const std::shared_ptr<const TapeSlice>& tape, int64_t rev, int64_t lb,
                                       int* budget) {
  json& rec = st["zig"];
  const json gen = tape->gen ? json(*tape->gen) : json(nullptr);
  // The saved zigzag is continued only when reversal size, tape generation and look-back all
  // match. A change in any of them forces a fresh seed, since the stored legs were built under
  // other terms.
  if (rec.is_object() && rec.value("rev", int64_t{0}) == rev && rec["gen"] == gen && rec.value("lb", int64_t{0}) == lb) {
    auto z = zig_from(rec["z"]);
    // The old mark has to be read before _set_mark moves it to the end of the tape, otherwise the
    // prints in between would never reach the zigzag.
    const size_t first = _after_mark(rec, *tape);
    builder_ports4::zig_run(*z, *tape, static_cast<int64_t>(first), *ev.tick);
    _set_mark(rec, *tape);
    rec["z"] = z->to_json();
    return z;
  }
  // Dropping the stale record first means a refused, deferred or failed seed leaves nothing to
  // continue from, so the next evaluation tries to seed again.
  rec = nullptr;
  if (!_seed_ok(ev, n, budget)) return nullptr;
  builder::PortCall call{"tapepath",
                         {builder::PortArg(tape)},
                         {{"tick", *ev.tick}, {"frm", ev.data_now - lb}, {"revTicks", rev}}};
  auto r = _call3(ev, n, port, std::move(call));
  if (_deferred(r.get())) {
    ev.note(n, "building history");
    return nullptr;
  }
  if (!r || !r->zig) return nullptr;
  // Later evaluations advance the zigzag in place, so the node works on a copy and leaves the
  // port's result as it was.
  auto z = builder_ports4::zig_copy(*r->zig);
  rec = json{{"rev", rev}, {"gen", gen}, {"lb", lb}, {"z", z->to_json()}};
  // The mark comes from the port's result, not from the tape held here, so it belongs to the same
  // prints the seeded zigzag was built from.
  rec["wmTs"] = r->data.value("wmTs", json(nullptr));
  rec["wmN"] = r->data.value("wmN", json(0));
  return z;
}

// Whether a print at tick t came at or after `since`.
bool _last_print_at(const TapeSlice& tape, int64_t t, int64_t since, double tick) {
  const double px = static_cast<double>(t) * tick;
  // Walks from the newest print backwards and stops at the first one older than `since`, which
  // relies on the tape being in time order. A print matches within half a tick: with tick 0.25 and
  // t = 400, prices from 99.875 to 100.125 count.
  for (size_t i = tape.size(); i-- > 0;) {
    if (tape.ts[i] < since) break;
    if (std::fabs(tape.px[i] - px) <= tick / 2 + 1e-12) return true;
  }
  return false;
}

// Strictly below: a value that _eq treats as equal to the limit does not count.
bool below(double v, double limit) { return v < limit && !_eq(v, limit); }

}  // namespace

// ---------------------------------------------------------------------------
// Absorption reversal

OutPtr _n_absorb(Ev& ev, const PNode& n, const Inputs& in) {
  // Works in stages: zigzag, impulse, node, exhaustion, trigger. A stage that lacks its data
  // returns early, so the later outputs stay unset rather than false.
  Outs o(n);
  json& st = ev.state(n);
  const bool edge = _reset_edge(n, st, in);
  if (!_tick_ok(ev, n)) return o.done();
  auto tape = _tape(ev);
  if (!tape) {
    ev.note(n, "no tape for this market");
    return o.done();
  }
  const PortFn* port = _port3(ev, n);
  if (!port) return o.done();
  const int64_t lb = n.param_int("lookbackMin", 30) * 60000;
  // One budget is shared by the zigzag and the window, and the zigzag draws on it first.
  int budget = 1;
  auto zig = _abs_path(ev, n, st, *port, tape, n.param_int("revTicks", 3), lb, &budget);
  auto lad = _window(ev, n, port, st, tape, edge, &budget);
  // Tested only after _window has run, so the window's state still moves on while the zigzag is
  // not ready.
  if (!zig) return o.done();
  const bool is_long = n.param_text("side") != "short";
  // Tick direction of the impulse: a long setup needs a fall, a short one a rise. The same sign
  // later steps from the node towards the extreme and past it.
  const int want = is_long ? -1 : 1;
  std::optional<std::tuple<int64_t, int64_t, int64_t>> imp;  // origin, extreme, origin time
  // The leg still running is preferred. Failing that, the latest finished leg in the wanted
  // direction is used, provided it ended within the look-back.
  if (zig->dir == want && zig->start && zig->ext) {
    imp = {*zig->start, *zig->ext, zig->startTs};
  } else {
    for (auto it = zig->legs->rbegin(); it != zig->legs->rend(); ++it)
      if (it->dir == want && it->endTs >= ev.data_now - lb) {
        imp = {it->start, it->end, it->startTs};
        break;
      }
  }
  if (!imp) {
    ev.note(n, "no impulse yet");
    return o.done();
  }
  const auto [origin, ext, origin_ts] = *imp;
  auto set_px = [&](const char* id, int64_t t) {
    if (auto p = _px(ev, t)) o.set(id, *p);
  };
  set_px("origin", origin);
  set_px("extreme", ext);
  // The stop lies past the extreme: for a long with the extreme at tick 400 and stopTicks 2 it is
  // tick 398.
  set_px("stop", ext + want * n.param_int("stopTicks", 2));
  const bool to_extreme = n.param_text("impulseTo") == "extreme";
  // Measured to the extreme, the impulse needs no volume ladder, so it is set before the ladder
  // check. Measured to the node, it has to wait for the node below.
  if (to_extreme) o.set("impulse", static_cast<double>(std::llabs(ext - origin)));
  if (!lad) return o.done();

  auto share = [&](int64_t t) {
    const auto [s, b] = lad->sb(t);
    const int64_t tot = s + b;
    if (tot <= 0) return 0.0;
    return 100.0 * static_cast<double>(is_long ? s : b) / static_cast<double>(tot);
  };
  // Average volume of the two adjacent ticks. Neighbours of 10 and 20 give 15, so with xfold 3 a
  // level needs 45. With both neighbours empty the mean is 0 and any traded level passes.
  auto mean_nb = [&](int64_t t) { return static_cast<double>(lad->tot(t - 1) + lad->tot(t + 1)) / 2.0; };
  const double xfold = _num(n, "xfold", 3.0), min_side = _num(n, "minSidePct", 80.0);
  const int64_t beyond = n.param_int("beyondTicks", 2);
  std::vector<int64_t> heavy, cands, near;
  // The scan ends at the extreme, so a node is never found past it; beyondTicks limits how far
  // back from the extreme it may lie.
  for (int64_t t = std::min(origin, ext); t <= std::max(origin, ext); ++t) {
    const int64_t tot = lad->tot(t);
    if (tot <= 0 || !builder_ports4::_ge(static_cast<double>(tot), xfold * mean_nb(t))) continue;
    heavy.push_back(t);
    if (builder_ports4::_ge(share(t), min_side)) {
      cands.push_back(t);
      if (std::llabs(t - ext) <= beyond) near.push_back(t);
    }
  }
  const bool initiative = !cands.empty() && near.empty();
  // Without a one-sided level near the extreme, heavy levels there are still shown with price and
  // volume, but `node` stays false because it depends on `near`.
  std::vector<int64_t> shown = near;
  if (shown.empty())
    for (int64_t t : heavy)
      if (std::llabs(t - ext) <= beyond) shown.push_back(t);
  if (shown.empty()) {
    st["seeded"] = true;
    o.set("node", false);
    o.set("initiative", initiative);
    o.set("trigger", false);
    return o.done();
  }
  // The largest volume wins, and on a tie the level closer to the extreme.
  int64_t nt = shown.front();
  for (int64_t t : shown)
    if (lad->tot(t) > lad->tot(nt) || (lad->tot(t) == lad->tot(nt) && std::llabs(t - ext) < std::llabs(nt - ext))) nt = t;
  const int64_t impulse = std::llabs((to_extreme ? ext : nt) - origin);
  const bool node = !near.empty() && builder_ports4::_ge(static_cast<double>(impulse), _num(n, "impulseTicks", 5));
  const double vol = static_cast<double>(lad->tot(nt)), mean = mean_nb(nt);
  o.set("node", node);
  set_px("nodePrice", nt);
  o.set("nodeVol", vol);
  o.set("nodeX", mean == 0 ? builder_ports4::RATIO_CAP
                           : *_round_dec(std::min(builder_ports4::RATIO_CAP, vol / mean), 6));
  o.set("sidePct", *_round_dec(share(nt), 6));
  o.set("impulse", static_cast<double>(impulse));
  o.set("initiative", initiative);

  const std::string at = n.param_text("exhaustAt");
  std::vector<int64_t> rows;
  // Chooses the rows whose volume must dry up. For a long with the node at 402 and the extreme at
  // 400, "extreme" takes 400, "min" takes 401 and 400, and otherwise it is 401. When "min" finds
  // the node on the extreme itself, it falls back to the one row past it, because the walk would
  // never meet its end.
  if (at == "extreme") rows = {ext};
  else if (at == "min" && nt != ext)
    for (int64_t t = nt + want;; t += want) {
      rows.push_back(t);
      if (t == ext) break;
    }
  else rows = {nt + want};
  int64_t least = lad->tot(rows.front());
  for (int64_t t : rows) least = std::min(least, lad->tot(t));
  // The quietest row as a percentage of the node: 30 against 200 gives 15, which is below the
  // default 20. `vol` cannot be zero, since untraded levels never enter `heavy`.
  const double pct = *_round_dec(100.0 * static_cast<double>(least) / vol, 6);
  const bool exhausted = below(pct, _num(n, "exhaustBelow", 20.0));
  o.set("exhaustPct", pct);
  o.set("exhausted", exhausted);

  // Read before the flag is set: on the first pass a setup already in place is recorded as fired
  // without ringing.
  const bool was = st.value("seeded", false);
  st["seeded"] = true;
  bool trigger = false;
  if (node && exhausted) {
    const int64_t step = n.param_int("stepSec", 5) * 1000;
    const auto sums = _step_sums(*tape, ev.data_now, step, n.param_int("steps", 3), *ev.tick, std::pair{nt, nt},
                                 is_long ? Part::bought : Part::sold);
    // A setup is identified by node tick, origin and origin time, so the same impulse can ring
    // again if its node moves to another tick.
    const json key = json::array({nt, origin, origin_ts});
    json& fired = st["fired"];
    if (!fired.is_array()) fired = json::array();
    const bool known = std::find(fired.begin(), fired.end(), key) != fired.end();
    // Needs rising counter volume at the node tick, a print there within the last step and a key
    // not yet recorded. An undecided _rising_of counts as not rising.
    if (_rising_of(sums).value_or(false) && _last_print_at(*tape, nt, ev.data_now - step, *ev.tick) && !known) {
      fired.push_back(key);
      // Drops the oldest keys first, so the saved list stays bounded.
      if (fired.size() > ABSORB_FIRED) fired.erase(fired.begin(), fired.end() - static_cast<std::ptrdiff_t>(ABSORB_FIRED));
      trigger = was;
    }
  }
  o.set("trigger", trigger);
  return o.done();
}

// ---------------------------------------------------------------------------
// Bubble sequence

namespace {

struct Bubble {
  int64_t ts;
  double p, q;
  int s;
  // Points into the context's big-trade array, so a Bubble must not outlive the evaluation.
  const json* rec;
};

// Identity of a big trade across evaluations: its fields dumped in a fixed order, with null for
// missing ones. Records equal in all of them share one key.
std::string _bubble_key(const json& m) {
  json k = json::array();
  for (const char* f : {"ts", "p", "q", "s", "k", "ice", "n"}) k.push_back(m.value(f, json(nullptr)));
  return k.dump();
}

}  // namespace

OutPtr _n_bubbleseq(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  const json* big = ev.ctx ? ev.ctx->part("big") : nullptr;
  if (!big || !big->is_array()) {
    ev.note(n, "big trades not available");
    return o.done();
  }
  json& st = ev.state(n);
  const int64_t ws = ev.data_now - n.param_int("minutes", 2) * 60000;
  const double min_qty = _num(n, "minQty", 0);
  // Any setting other than "buy" selects the sell side.
  const bool sell = n.param_text("side") != "buy";
  std::vector<Bubble> mine, other;
  for (const auto& m : *big) {
    if (!m.is_object()) continue;
    const json& tsj = m.value("ts", json(nullptr));
    const json& qj = m.value("q", json(nullptr));
    if (!tsj.is_number() || !qj.is_number()) continue;
    const int64_t ts = static_cast<int64_t>(tsj.get<double>());
    const double q = qj.get<double>();
    const double sv = _f(m.value("s", json(0))).value_or(0);
    if (ts < ws || sv == 0 || !std::isfinite(q)) continue;
    if (min_qty > 0 && !builder_ports4::_ge(q, min_qty)) continue;
    // A missing price becomes NaN, and the bubble still counts towards number and volume.
    const Bubble b{ts, _f(m.value("p", json(nullptr))).value_or(NAN), q, sv > 0 ? 1 : -1, &m};
    ((b.s < 0) == sell ? mine : other).push_back(b);
  }
  auto by_time = [](const Bubble& a, const Bubble& b) { return a.ts < b.ts; };
  // Time order is needed by lastSize, the runs and the binary search further down; the stable sort
  // keeps the feed's order within one millisecond.
  std::stable_sort(mine.begin(), mine.end(), by_time);
  std::stable_sort(other.begin(), other.end(), by_time);
  double own = 0, oth = 0;
  for (const auto& b : mine) own += b.q;
  for (const auto& b : other) oth += b.q;
  o.set("count", static_cast<double>(mine.size()));
  o.set("volume", own);
  if (!mine.empty()) o.set("lastSize", mine.back().q);
  const size_t cnt = static_cast<size_t>(std::max<int64_t>(1, n.param_int("count", 3)));
  // a full run of cnt bubbles ending before index `end` of mine, strictly rising (+1) or falling (-1)
  auto run = [&](size_t end, int dir) {
    // Also keeps end - cnt from wrapping around, as both are unsigned. With cnt 3 and end 5,
    // bubbles 2, 3 and 4 are compared; with cnt 1 a single bubble is already a run.
    if (end < cnt) return false;
    for (size_t i = end - cnt + 1; i < end; ++i)
      if (dir > 0 ? !(mine[i].q > mine[i - 1].q) : !(mine[i].q < mine[i - 1].q)) return false;
    return true;
  };
  o.set("growing", run(mine.size(), 1));
  o.set("shrinking", run(mine.size(), -1));
  const double x = _num(n, "oneSidedX", 2.0);
  const bool one = own > 0 && builder_ports4::_ge(own, x * oth);
  o.set("oneSided", one);
  // With x = 2, own 30 against 20 is mixed: 30 misses the 40 needed for one-sided, and 20 is below
  // 60. Against 60 it is neither.
  o.set("mixed", own > 0 && oth > 0 && !one && below(oth, x * own));

  const json* bm = ev.ctx->part("bigMax");
  double mx = 0;
  int64_t session = 0;
  if (bm && bm->is_object()) {
    mx = _f(bm->value(sell ? "sell" : "buy", json(0))).value_or(0);
    session = static_cast<int64_t>(_f(bm->value("session", json(0))).value_or(0));
  }
  // Largest own bubble in the window, leaving out those before the session start when that is
  // known, so that it compares with the session maximum.
  std::optional<double> biggest;
  for (const auto& b : mine)
    if (session == 0 || b.ts >= session) biggest = std::max(biggest.value_or(b.q), b.q);
  // Without a usable maximum, climax is false only if there is no own bubble to judge; otherwise
  // it stays unset and a note says why.
  if (!(mx > 0)) {
    if (biggest) ev.note(n, "no session bubble maximum yet");
    else o.set("climax", false);
  } else {
    o.set("sessionMax", mx);
    o.set("climax", biggest && builder_ports4::_ge(*biggest, mx));
  }

  if (n.wired.count("price")) {
    if (auto pt = _tk(ev, builder::num_of(in["price"]))) {
      const int64_t near = n.param_int("ticks", 2);
      double c = 0, v = 0;
      for (const auto& b : mine)
        if (auto bt = _tk(ev, b.p); bt && std::llabs(*bt - *pt) <= near) c += 1, v += b.q;
      o.set("countAt", c);
      o.set("volAt", v);
    }
  }

  auto items = [](const std::vector<Bubble>& list) {
    std::vector<SeenItem> out;
    // The index travels with each item so a new one can be traced back to its Bubble; the lists
    // must therefore not be reordered after this.
    for (size_t i = 0; i < list.size(); ++i) out.push_back(SeenItem{list[i].ts, _bubble_key(*list[i].rec), json(i)});
    return out;
  };
  auto new_mine = _seen_step(st["mine"], items(mine));
  auto new_other = _seen_step(st["other"], items(other));
  o.set("newBubble", new_mine && !new_mine->empty());
  bool counter = false;
  if (new_other)
    for (const auto& item : *new_other) {
      const Bubble& b = other[item.item.get<size_t>()];
      // Counts own bubbles strictly earlier than b; one in the same millisecond is not part of the
      // run before it.
      const size_t end = static_cast<size_t>(
          std::lower_bound(mine.begin(), mine.end(), b.ts, [](const Bubble& m, int64_t t) { return m.ts < t; }) -
          mine.begin());
      // A counter bubble must follow a shrinking run and be the first opposite one since that run
      // began. Own sizes 50, 40, 30 at times 1, 2, 3 and an opposite bubble at 4 qualify; another
      // opposite bubble at 2 would rule it out.
      if (!run(end, -1)) continue;
      const int64_t first = mine[end - cnt].ts;
      bool between = false;
      for (const auto& ob : other)
        if (&ob != &b && ob.ts >= first && ob.ts < b.ts) between = true;
      if (!between) counter = true;
    }
  o.set("counterBubble", counter);
  return o.done();
}

}  // namespace qzv::builder_book
