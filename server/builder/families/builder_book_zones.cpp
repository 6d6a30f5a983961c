// The imbalance zones node: stacked imbalance zones of the window's traded ladder,
// dropped for good once a bar close broke them, and where a price stands among them
// and in the traded range. The breaks are seeded once by the port and then continued
// close by close.
#include <algorithm>
#include <cmath>

#include "builder/families/builder_book_util.hpp"
#include "market/series.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;
using builder_ports4::Zone;

namespace {

// Each entry is side, low tick, high tick. Malformed entries are skipped and anything but an array
// gives an empty list, so a record without struck zones reads as none.
std::vector<Zone> zones_of(const json& j) {
  std::vector<Zone> out;
  if (!j.is_array()) return out;
  for (const auto& z : j)
    if (z.is_array() && z.size() >= 3 && z[0].is_number() && z[1].is_number() && z[2].is_number())
      out.emplace_back(z[0].get<int>(), z[1].get<int64_t>(), z[2].get<int64_t>());
  return out;
}

// The live bar's start counts only if it is newer than the last closed bar. Otherwise the result
// is one past the current data time, which places the live part after everything seen so far.
int64_t _live_from(const Ev& ev, const builder::BarsEntry& e) {
  const int64_t newest = e.bars && !e.bars->empty() ? e.bars->back().ts : 0;
  if (e.liveBar && e.liveBar->ts > newest) return e.liveBar->ts;
  return ev.data_now + 1;
}

// A seed can fill struck with old breaks, but fresh is set only when a continued check reports new
// ones.
struct Breaks {
  std::vector<Zone> struck;
  bool fresh = false;
};

// The struck zones and whether a zone broke in this evaluation; unknown while not known.
std::optional<Breaks> _fp_breaks(Ev& ev, const PNode& n, json& st, const PortFn& port,
                                 const std::shared_ptr<const TapeSlice>& tape, const Lad& lad, int* budget) {
  const builder::BarsEntry* e = builder::_entry(ev, n);
  if (!e) return std::nullopt;
  if (!e->bars || e->bars->empty()) {
    ev.note(n, "no " + n.tf + " bars yet");
    return std::nullopt;
  }
  if (!tape) {
    ev.note(n, "no tape for this market");
    return std::nullopt;
  }
  const std::string mode = n.param_text("window").empty() ? "session" : n.param_text("window");
  // A rolling window's record has no anchor: look the key up, never index a const record
  // by a key it may lack (that reads past its end).
  const json& win = st["win"];
  const json* anchor = win.is_object() && win.contains("anchor") ? &win["anchor"] : nullptr;
  const int64_t win_from = mode == "session"                   ? _session_from(ev)
                           : anchor && anchor->is_number() ? anchor->get<int64_t>()
                                                                : 0;
  // Holds the settings the break record depends on; a changed part discards the record and forces
  // a seed. In since mode the anchor is included, so each reset at a new time starts its own
  // breaks.
  json key = json::array({mode, n.tf, _session(ev) ? json(*_session(ev)) : json(nullptr)});
  if (mode == "since") key.push_back(win_from);
  if (mode == "rolling") key.push_back(n.param_int("seconds", 300));
  json& rec = st["brk"];
  if (rec.is_object() && rec["key"] != key) rec = nullptr;
  const int64_t newest = e->bars->back().ts;
  auto note_from = [&] {
    if (rec.is_object() && rec["from"].is_number()) ev.note(n, "zone breaks checked from " + _ct(rec["from"].get<int64_t>()));
  };
  // Breaks change only on a bar close, so with no newer bar the stored zones are returned without
  // calling the port. fresh is false here, which keeps a break from being reported again on the
  // same bar.
  if (rec.is_object() && rec["last"] == newest) {
    note_from();
    return Breaks{zones_of(rec["struck"]), false};
  }
  auto bars = std::make_shared<builder_ports4::ClosedBars>();
  bars->bars = e->bars;
  // A seed starts from bar time 0 with no struck zones, while a continuation passes the last bar
  // checked and the zones struck so far.
  auto call = [&](bool seed) {
    builder::PortCall c{"closezones",
                        {builder::PortArg(tape), builder::PortArg(lad.src), builder::PortArg(bars)},
                        {{"tick", *ev.tick},
                         {"mode", mode},
                         {"liveFrom", _live_from(ev, *e)},
                         {"winFrom", win_from},
                         {"seconds", n.param_int("seconds", 300)},
                         {"now", ev.data_now},
                         {"xfold", _num(n, "xfold", 3.0)},
                         {"minVol", _num(n, "minVol", 30)},
                         {"stack", n.param_int("stack", 3)},
                         {"gapRows", n.param_int("gapRows", 1)},
                         {"breakTicks", n.param_int("breakTicks", 2)},
                         {"upto", seed ? json(0) : rec["last"]},
                         {"struck", seed ? json::array() : rec["struck"]}}};
    return _call3(ev, n, port, std::move(c));
  };
  bool seed = !rec.is_object();
  std::shared_ptr<const builder_ports4::BookResult> r;
  if (!seed) {
    r = call(false);
    // The port can refuse to continue from the stored state; the check is then run once more as a
    // seed, still subject to the seed budget.
    if (r && r->data.value("reseed", false)) seed = true;
  }
  if (seed) {
    if (!_seed_ok(ev, n, budget)) return std::nullopt;
    r = call(true);
  }
  const bool failed = !r || _deferred(r.get()) || !r->data.contains("struck");
  if (failed) {
    if (_deferred(r.get())) ev.note(n, "building history");
    else if (r && r->data.value("unknown", json(nullptr)) == "tape")
      ev.note(n, "the tape does not reach back to the bar close");
    // A failed seed has nothing to fall back on and the breaks stay unknown. A failed continuation
    // returns the stored zones and leaves last as it was, so the next evaluation covers the same
    // bars again.
    if (seed) return std::nullopt;
    note_from();
    return Breaks{zones_of(rec["struck"]), false};
  }
  if (seed) {
    json from = nullptr;
    if (!r->data.value("complete", false)) {
      // An incomplete seed records where its checking began, or the newest bar if the port gives
      // no number. A complete one leaves from null, which silences the note.
      from = r->data.value("checkedFrom", json(nullptr));
      if (!from.is_number()) from = newest;
    }
    rec = json{{"key", key}, {"from", from}};
  }
  rec["struck"] = r->data["struck"];
  // Advancing last is what makes the next evaluation take the early return above until a newer bar
  // closes.
  rec["last"] = r->data.value("lastClosed", json(newest));
  note_from();
  const json& fresh = r->data.value("new", json::array());
  // Breaks found by a seed lie in the past, so they drop zones but do not raise the broken output.
  return Breaks{zones_of(rec["struck"]), !seed && fresh.is_array() && !fresh.empty()};
}

}  // namespace

OutPtr _n_fpzones(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  json& st = ev.state(n);
  const bool edge = _reset_edge(n, st, in);
  if (!_tick_ok(ev, n)) return o.done();
  const PortFn* port = _port3(ev, n);
  if (!port) return o.done();
  // One budget is shared by the window and the break check, so seeding in the first counts against
  // the second within this evaluation.
  int budget = 1;
  auto tape = _tape(ev);
  auto lad = _window(ev, n, port, st, tape, edge, &budget);
  if (!lad) return o.done();
  const auto pt = _tk(ev, _price_in(ev, n, in));
  const bool empty = lad->ticks.empty();
  std::optional<int64_t> hi, lo;
  int64_t total = 0, above = 0;
  if (!empty) hi = lad->ticks.back(), lo = lad->ticks.front();
  // Volume at the price's own tick is not added to above, so it ends up in deltaBelow, which is
  // the total less above.
  for (int64_t t : lad->ticks) {
    const auto [s, b] = lad->sb(t);
    total += b - s;
    if (pt && t > *pt) above += b - s;
  }
  if (hi) o.set("rangeHigh", *_px(ev, hi));
  if (lo) o.set("rangeLow", *_px(ev, lo));
  o.set("deltaTotal", static_cast<double>(total));
  if (pt) {
    o.set("deltaAbove", static_cast<double>(above));
    o.set("deltaBelow", static_cast<double>(total - above));
    if (!empty) {
      // The middle may fall between ticks: a range of 100 to 105 gives 102.5, so a price at 102 is
      // 0.5 away and still counts as middle with the default limit.
      const double mid = static_cast<double>(*lo + *hi) / 2.0;
      const double dist = std::fabs(static_cast<double>(*pt) - mid), lim = _num(n, "midTicks", 0.5);
      o.set("middle", dist < lim || _eq(dist, lim));
      const int64_t edge_t = n.param_int("edgeTicks", 2);
      // Prices beyond the range also count as at the edge. With a high of 105 and the default of
      // 2, everything from 103 upwards qualifies.
      o.set("atEdge", *pt >= *hi - edge_t || *pt <= *lo + edge_t);
    }
  }
  builder::PortCall zc{"zones",
                       {builder::PortArg(lad->src)},
                       {{"xfold", _num(n, "xfold", 3.0)},
                        {"minVol", _num(n, "minVol", 30)},
                        {"stack", n.param_int("stack", 3)},
                        {"gapRows", n.param_int("gapRows", 1)}}};
  auto zr = _call3(ev, n, *port, std::move(zc));
  if (!zr || !zr->data.contains("zones") || !zr->data["zones"].is_array()) return o.done();
  const std::vector<Zone> zones = zones_of(zr->data["zones"]);
  auto brk = _fp_breaks(ev, n, st, *port, tape, *lad, &budget);
  // While the breaks are unknown no zone outputs are set, since a zone already broken could
  // otherwise be shown as standing. The range and delta outputs above remain.
  if (!brk) return o.done();
  std::vector<Zone> valid;
  for (const auto& z : zones)
    if (!builder_ports4::overlaps_struck(z, brk->struck)) valid.push_back(z);
  o.set("broken", brk->fresh);
  if (pt) {
    std::optional<Zone> dem, sup;
    int64_t dd = 0, sd = 0;
    bool in_d = false, in_s = false;
    // Picks the nearest demand zone starting at or below the price and the nearest supply zone
    // ending at or above it. A zone containing the price has distance 0. For a price at 100,
    // demand zones 90 to 95 and 97 to 98 are 5 and 2 away, so the second wins.
    for (const auto& z : valid) {
      const auto [side, zlo, zhi] = z;
      if (side > 0 && zlo <= *pt) {
        in_d = in_d || zhi >= *pt;
        const int64_t d = std::max<int64_t>(0, *pt - zhi);
        // At equal distance the demand zone with the higher low wins, which is the narrower one
        // when both contain the price.
        if (!dem || d < dd || (d == dd && zlo > std::get<1>(*dem))) dem = z, dd = d;
      } else if (side < 0 && zhi >= *pt) {
        in_s = in_s || zlo <= *pt;
        const int64_t d = std::max<int64_t>(0, zlo - *pt);
        if (!sup || d < sd || (d == sd && zhi < std::get<2>(*sup))) sup = z, sd = d;
      }
    }
    o.set("inDemand", in_d);
    o.set("inSupply", in_s);
    o.set("inZone", in_d || in_s);
    if (dem) o.set("demandLo", *_px(ev, std::get<1>(*dem))), o.set("demandHi", *_px(ev, std::get<2>(*dem)));
    if (sup) o.set("supplyLo", *_px(ev, std::get<1>(*sup))), o.set("supplyHi", *_px(ev, std::get<2>(*sup)));
  }
  std::optional<int64_t> base;
  // A wired input without a value leaves nextEdge unset instead of falling back to the price.
  if (n.wired.count("beyond")) base = _tk(ev, builder::num_of(in["beyond"]));
  else base = pt;
  if (base) {
    const bool up = n.param_text("dir") != "down";
    const bool opposite = n.param_text("nextKind") == "opposite";
    std::vector<int64_t> edges;
    for (const auto& [side, zlo, zhi] : valid) {
      // Looking up, the opposite kind is supply (side -1); looking down, it is demand (side 1).
      if (opposite && side != (up ? -1 : 1)) continue;
      edges.push_back(zlo);
      edges.push_back(zhi);
    }
    // The end of the traded range is a candidate whatever kind is asked for, so nextEdge can be
    // set even without a matching zone.
    if (!empty) edges.push_back(up ? *hi : *lo);
    std::optional<int64_t> best;
    // Only edges strictly beyond the base count, and the closest wins: looking up from 100 with
    // edges 98, 103 and 110 gives 103.
    for (int64_t t : edges)
      if (up ? t > *base : t < *base)
        if (!best || (up ? t < *best : t > *best)) best = t;
    if (best) o.set("nextEdge", *_px(ev, best));
  }
  return o.done();
}

}  // namespace qzv::builder_book
