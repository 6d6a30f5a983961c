// The order-book port's tape operations, imbalance zones and close zones.
#include <algorithm>
#include <cmath>

#include "builder/ports/builder_ports4.hpp"
#include "builder/engine/builder_spec.hpp"
#include "market/series.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ports4 {

using builder_spec::_f;

// ---------------------------------------------------------------------------
// Tape helpers

std::pair<int64_t, int64_t> split(int64_t qty, int side) {
  if (side > 0) return {0, qty};
  if (side < 0) return {qty, 0};
  // With no known side the quantity is halved and an odd unit goes to the buyers: 5 gives 2 sold
  // and 3 bought. The two parts add up to qty, so taking a print out again reverses exactly what
  // was put in.
  const int64_t sold = pyfmt::floor_div(qty, int64_t{2});
  return {sold, qty - sold};
}

// The tape counts as complete from the later of its two start marks; a missing mark, or no tape,
// reads as 0.
int64_t tape_from(const TapeSlice* tape) {
  if (!tape) return 0;
  return std::max(tape->from.value_or(0), tape->cover.value_or(0));
}

size_t first_at_or_after(const TapeSlice& tape, int64_t t) {
  return static_cast<size_t>(std::lower_bound(tape.ts.begin(), tape.ts.end(), t) - tape.ts.begin());
}

size_t first_after(const TapeSlice& tape, int64_t t) {
  return static_cast<size_t>(std::upper_bound(tape.ts.begin(), tape.ts.end(), t) - tape.ts.begin());
}

// With a negative sign the prints are taken out instead of added. The return value is the size of
// the clamped range, so it also counts prints skipped by `after` or by a missing cell.
int64_t add_prints(Cells& cells, const TapeSlice& tape, int64_t first, int64_t end, double tick, int sign,
                   std::optional<int64_t> after) {
  const int64_t n = static_cast<int64_t>(tape.size());
  first = std::max<int64_t>(0, first);
  end = std::min(end, n);
  if (end <= first) return 0;
  for (int64_t i = first; i < end; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (after && tape.ts[k] <= *after) continue;
    const int64_t t = price_tick(tape.px[k], tick);
    const auto [sold, bought] = split(tape.qty[k], tape.side_at(k));
    if (sign < 0) {
      auto it = cells.find(t);
      if (it == cells.end()) continue;  // taking out from nothing creates nothing
      it->second.sold -= sold;
      it->second.bought -= bought;
      it->second.prints -= 1;
      // A cell goes only when both volumes and the print count are used up, so adding a range and
      // removing part of it leaves the same map as aggregating the rest afresh.
      if (it->second.sold <= 0 && it->second.bought <= 0 && it->second.prints <= 0) cells.erase(it);
      continue;
    }
    Cell& c = cells[t];
    c.sold += sold;
    c.bought += bought;
    c.prints += 1;
  }
  return end - first;
}

// The watermark is the newest timestamp plus the number of prints that carry it. Several prints
// can share one millisecond, so the time alone could not tell which of them were already read.
std::pair<std::optional<int64_t>, int64_t> tape_mark(const TapeSlice& tape) {
  if (tape.ts.empty()) return {std::nullopt, 0};
  const int64_t newest = tape.ts.back();
  const size_t at = first_at_or_after(tape, newest);
  return {newest, static_cast<int64_t>(tape.size() - at)};
}

size_t tape_after(const TapeSlice& tape, std::optional<int64_t> wm_ts, int64_t wm_n) {
  if (!wm_ts) return 0;
  const size_t at = first_at_or_after(tape, *wm_ts);
  // If the mark was (T, 2) and two more prints arrive at T, the search finds the first print at T
  // and skips two, landing on the first unread one. A count larger than what is there is clamped
  // to the tape's end.
  return std::min(tape.size(), at + static_cast<size_t>(std::max<int64_t>(0, wm_n)));
}

// ---------------------------------------------------------------------------
// The print zigzag

PrintZigzag zig_new(double rev) {
  PrintZigzag z;
  // The reversal distance is whole ticks and at least 1: 4.7 becomes 4, and a non-finite value
  // becomes 1. With 0 the very first print would already count as a reversal.
  z.rev = std::max<int64_t>(1, std::isfinite(rev) ? static_cast<int64_t>(std::trunc(rev)) : 1);
  return z;
}

void zig_feed(PrintZigzag& z, int64_t t, int64_t ts) {
  // Until a direction is known, both extremes are tracked and the first move of rev ticks away
  // from one of them decides. With rev 4, the ticks 100, 101, 103, 103, 99 set the start at 103
  // and the direction down. The strict comparisons keep the time at which an extreme was first
  // printed.
  if (z.dir == 0) {
    if (!z.hi || t > *z.hi) z.hi = t, z.hiTs = ts;
    if (!z.lo || t < *z.lo) z.lo = t, z.loTs = ts;
    if (*z.hi - t >= z.rev) {
      z.dir = -1;
      z.start = *z.hi, z.startTs = z.hiTs;
      z.ext = t, z.extTs = ts;
    } else if (t - *z.lo >= z.rev) {
      z.dir = 1;
      z.start = *z.lo, z.startTs = z.loTs;
      z.ext = t, z.extTs = ts;
    }
    return;
  }
  if (z.dir > 0 ? t > *z.ext : t < *z.ext) {
    z.ext = t, z.extTs = ts;
    return;
  }
  if ((z.dir > 0 ? *z.ext - t : t - *z.ext) >= z.rev) {
    // The leg list is replaced by a changed copy and not edited in place, so another holder of the
    // old list keeps reading it unchanged.
    auto legs = std::make_shared<std::vector<ZigLeg>>(*z.legs);
    legs->push_back(ZigLeg{*z.start, *z.ext, z.startTs, z.extTs, z.dir});
    if (legs->size() > ZIG_LEGS) legs->erase(legs->begin());
    z.legs = std::move(legs);
    z.dir = -z.dir;
    // The old extreme becomes the new start before ext is overwritten; in the other order the
    // turning point would be lost. With rev 4, a fall from 103 to 98 followed by 102 stores the
    // leg 103 to 98, then starts an up leg at 98 with its extreme at 102.
    z.start = z.ext, z.startTs = z.extTs;
    z.ext = t, z.extTs = ts;
  }
}

// Returns the prints visited and the prints actually fed, which differ by the skipped repeats. A
// start beyond the tape gives 0 and 0.
std::pair<int64_t, int64_t> zig_run(PrintZigzag& z, const TapeSlice& tape, int64_t first, double tick) {
  const int64_t n = static_cast<int64_t>(tape.size());
  first = std::max<int64_t>(0, first);
  int64_t fed = 0;
  for (int64_t i = first; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    // Feeding the same price twice in a row changes nothing in the zigzag, so the tick conversion
    // is saved. The first print of the run is fed regardless, because this zigzag may not have
    // seen the one before it.
    if (i > first && tape.px[k] == tape.px[k - 1]) continue;
    zig_feed(z, price_tick(tape.px[k], tick), tape.ts[k]);
    ++fed;
  }
  return {std::max<int64_t>(0, n - first), fed};
}

std::shared_ptr<PrintZigzag> zig_copy(const PrintZigzag& z) {
  auto c = std::make_shared<PrintZigzag>(z);  // a new payload with its own serial
  c->legs = std::make_shared<const std::vector<ZigLeg>>(*z.legs);
  return c;
}

json PrintZigzag::to_json() const {
  auto opt = [](const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); };
  json legs_j = json::array();
  for (const auto& l : *legs) legs_j.push_back(json::array({l.start, l.end, l.startTs, l.endTs, l.dir}));
  return json{{"rev", rev}, {"dir", dir},         {"hi", opt(hi)},    {"hiTs", hiTs},       {"lo", opt(lo)},
              {"loTs", loTs}, {"start", opt(start)}, {"startTs", startTs}, {"ext", opt(ext)}, {"extTs", extTs},
              {"legs", std::move(legs_j)}};
}

// ---------------------------------------------------------------------------
// Tape operations

namespace {

double kw_num(const PortCall& call, const char* key, double def = 0) {
  auto x = _f(call.named_json(key));
  return x ? *x : def;
}

}  // namespace

std::shared_ptr<BookResult> op_tapeagg(const PortCall& call) {
  auto r = std::make_shared<BookResult>();
  auto levels = std::make_shared<TradedLadder>();
  // The ladder is attached before the checks, so even the empty answer carries one, with no cells.
  r->levels = levels;
  const TapeSlice* tape = call.arg(0).as<TapeSlice>();
  auto tick = _f(call.named_json("tick"));
  // Written as a negated comparison so that a NaN tick is turned away too.
  if (!tape || !tick || !(*tick > 0)) {
    r->data = json{{"cover", false}, {"prints", 0}, {"work", 0}};
    return r;
  }
  const double frm = kw_num(call, "frm"), to = kw_num(call, "to");
  // Both ends of the window are inclusive: the first print at or after frm up to the last one at
  // or before to. The comparison is made in double because the keywords are read as double.
  const auto a = std::lower_bound(tape->ts.begin(), tape->ts.end(), frm,
                                  [](int64_t t, double f) { return static_cast<double>(t) < f; });
  const auto b = std::upper_bound(tape->ts.begin(), tape->ts.end(), to,
                                  [](double v, int64_t t) { return v < static_cast<double>(t); });
  // When to lies before frm, end is raised to first and the range is empty.
  const int64_t first = a - tape->ts.begin(), end = std::max(first, static_cast<int64_t>(b - tape->ts.begin()));
  const int64_t prints = add_prints(levels->cells, *tape, first, end, *tick);
  r->data = json{{"cover", frm >= static_cast<double>(tape_from(tape))}, {"prints", prints}, {"work", prints / 3 + 1}};
  return r;
}

std::shared_ptr<BookResult> op_tapepath(const PortCall& call) {
  auto r = std::make_shared<BookResult>();
  const TapeSlice* tape = call.arg(0).as<TapeSlice>();
  auto tick = _f(call.named_json("tick"));
  if (!tape || !tick || !(*tick > 0)) {
    r->data = json{{"zig", nullptr}, {"wmTs", nullptr}, {"wmN", 0}, {"cover", false}, {"work", 0}};
    return r;
  }
  const double frm = kw_num(call, "frm");
  auto z = std::make_shared<PrintZigzag>(zig_new(kw_num(call, "revTicks", 1)));
  const int64_t first = std::lower_bound(tape->ts.begin(), tape->ts.end(), frm,
                                         [](int64_t t, double f) { return static_cast<double>(t) < f; }) -
                        tape->ts.begin();
  const auto [visited, fed] = zig_run(*z, *tape, first, *tick);
  // The run went to the end of the tape, so the mark of the whole tape is also the point up to
  // which this zigzag has been fed.
  const auto [wm_ts, wm_n] = tape_mark(*tape);
  r->zig = z;
  r->data = json{{"zig", z->to_json()},
                 {"wmTs", wm_ts ? json(*wm_ts) : json(nullptr)},
                 {"wmN", wm_n},
                 {"cover", frm >= static_cast<double>(tape_from(tape))},
                 {"work", visited / PRINTS_PER_UNIT + fed / LOOP_PRINTS_PER_UNIT + 1}};
  return r;
}

// ---------------------------------------------------------------------------
// Zones

int imbalance(double sold, double bought, double xfold, double min_vol) {
  sold = std::max(0.0, sold);
  bought = std::max(0.0, bought);
  const double total = sold + bought;
  if (total == 0) return 0;
  if (min_vol > 0 && !_ge(total, min_vol)) return 0;
  if (sold > 0 && _ge(sold, xfold * bought)) return -1;
  if (bought > 0 && _ge(bought, xfold * sold)) return 1;
  return 0;
}

// Relies on the map's ascending tick order to find runs in one pass. Balanced rows are not in the
// map and so count as gaps, while a row of the other side ends the run at once. stack counts
// imbalanced rows, not ticks: 10, 12, 14 with stack 3 and gap 1 give one zone 10 to 14, but 10,
// 13, 14 give none, since two ticks are missing after 10.
std::vector<Zone> _zones_of(const std::map<int64_t, int>& imb, int stack, int gap) {
  std::vector<Zone> out;
  int side = 0;
  int64_t first = 0, last = 0;
  int count = 0;
  auto end_run = [&] {
    if (count >= stack) out.emplace_back(side, first, last);
  };
  for (const auto& [t, s] : imb) {
    if (count > 0 && s == side && t - last - 1 <= gap) {
      last = t;
      ++count;
      continue;
    }
    if (count > 0) end_run();
    side = s, first = last = t, count = 1;
  }
  if (count > 0) end_run();
  return out;
}

// Ranges are inclusive, so one shared tick is enough: 10 to 12 overlaps 12 to 14 on the same side.
// Zones of opposite sides never match.
bool overlaps_struck(const Zone& z, const std::vector<Zone>& struck) {
  for (const auto& s : struck)
    if (std::get<0>(s) == std::get<0>(z) && std::get<1>(s) <= std::get<2>(z) && std::get<1>(z) <= std::get<2>(s))
      return true;
  return false;
}

namespace {

// A traded ladder with its imbalance rows, changed tick by tick; the zone list is
// rebuilt only after an imbalance changed.
struct ZoneBook {
  std::map<int64_t, std::pair<double, double>> cells;
  // Holds only rows with a nonzero side; a tick not found here is balanced.
  std::map<int64_t, int> imb;
  double xf = 0, mv = 0;
  int stack = 1, gap = 0;
  // Empty means the list is out of date and zones() has to rebuild it.
  std::optional<std::vector<Zone>> zones_;
  // Running total of both sides over the book. The session walk takes a total of 0 or less to mean
  // that nothing is left.
  double vol = 0;

  void set(int64_t t, double sold, double bought) {
    cells[t] = {sold, bought};
    vol += sold + bought;
    const int s = imbalance(sold, bought, xf, mv);
    if (s != 0)
      imb[t] = s;
    else
      imb.erase(t);
    zones_.reset();
  }

  // Takes a ladder payload, an array of rows or an object keyed by tick. Entries without a
  // readable tick or with too few values are skipped, and an unreadable volume counts as 0.
  // Returns the rows taken, with which the close-zone walk starts its work count.
  int64_t load(const PortArg& src) {
    int64_t n = 0;
    if (const TradedLadder* tl = src.as<TradedLadder>()) {
      for (const auto& [t, c] : tl->cells) set(t, static_cast<double>(c.sold), static_cast<double>(c.bought)), ++n;
      return n;
    }
    const json& j = src.value();
    auto num = [](const json& v) { return _f(v).value_or(0.0); };
    if (j.is_array()) {
      for (const auto& row : j) {
        if (!row.is_array() || row.size() < 3) continue;
        auto t = _f(row[0]);
        if (!t) continue;
        set(static_cast<int64_t>(*t), num(row[1]), num(row[2]));
        ++n;
      }
    } else if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        auto t = _f(json(k));
        if (!t || !v.is_array() || v.size() < 2) continue;
        set(static_cast<int64_t>(*t), num(v[0]), num(v[1]));
        ++n;
      }
    }
    return n;
  }

  // Adds a change to a row, where set writes the row's full amounts. The cached zones survive as
  // long as the row's side stays the same, which keeps a long run of single prints cheap.
  void put(int64_t t, double ds, double db) {
    auto& c = cells[t];
    c.first += ds;
    c.second += db;
    vol += ds + db;
    const int now = imbalance(c.first, c.second, xf, mv);
    auto it = imb.find(t);
    const int before = it == imb.end() ? 0 : it->second;
    if (now == before) return;
    // Reaching 0 here means the side was nonzero before, so the iterator points to a real entry.
    if (now == 0)
      imb.erase(it);
    else
      imb[t] = now;
    zones_.reset();
  }

  int64_t put_bar(const std::vector<std::tuple<int64_t, double, double>>& fp, int sign) {
    for (const auto& [t, s, b] : fp) put(t, sign * s, sign * b);
    return static_cast<int64_t>(fp.size());
  }

  int64_t put_prints(const TapeSlice& tape, int64_t first, int64_t end, double tick, int sign) {
    first = std::max<int64_t>(0, first);
    end = std::min<int64_t>(end, static_cast<int64_t>(tape.size()));
    for (int64_t i = first; i < end; ++i) {
      const size_t k = static_cast<size_t>(i);
      const auto [s, b] = split(tape.qty[k], tape.side_at(k));
      put(price_tick(tape.px[k], tick), sign * static_cast<double>(s), sign * static_cast<double>(b));
    }
    return std::max<int64_t>(0, end - first);
  }

  // The reference points into the cache and is valid only until a change to the book resets it;
  // keep a copy to hold on to the zones.
  const std::vector<Zone>& zones() {
    if (!zones_) zones_ = _zones_of(imb, stack, gap);
    return *zones_;
  }
};

json zones_json(const std::vector<Zone>& zs) {
  json a = json::array();
  for (const auto& [s, lo, hi] : zs) a.push_back(json::array({s, lo, hi}));
  return a;
}

// Has to run before load, because each row is judged with xf and mv as it is set. For xfold and
// minVol a missing keyword gets the default, while one that is given but unreadable becomes 0.
void configure(ZoneBook& zb, const PortCall& call) {
  zb.xf = _f(call.named_json("xfold")).value_or(call.named("xfold") ? 0.0 : 3.0);
  zb.mv = _f(call.named_json("minVol")).value_or(call.named("minVol") ? 0.0 : 30.0);
  zb.stack = std::max(1, static_cast<int>(_f(call.named_json("stack")).value_or(3)));
  zb.gap = std::max(0, static_cast<int>(_f(call.named_json("gapRows")).value_or(1)));
}

// One closed bar as the walk reads it.
struct BarView {
  int64_t ts = 0;
  std::optional<double> close;
  bool has_levels = false;  // the footprint is a map
  std::vector<std::tuple<int64_t, double, double>> levels;
};

// Brings the series' own bars and JSON bars into one form, so the walk need not know the source.
// JSON bars without a readable ts are dropped.
std::vector<BarView> bars_of(const PortArg& a) {
  std::vector<BarView> out;
  if (const ClosedBars* cb = a.as<ClosedBars>()) {
    if (!cb->bars) return out;
    for (const auto& b : *cb->bars) {
      BarView v;
      v.ts = b.ts;
      // A bar without a finite close stays in the list for the walk back, but its close is never
      // tested.
      if (std::isfinite(b.close)) v.close = b.close;
      v.has_levels = true;
      for (const auto& l : b.levels)
        v.levels.emplace_back(l.tick, static_cast<double>(l.cell.sell), static_cast<double>(l.cell.buy));
      out.push_back(std::move(v));
    }
    return out;
  }
  const json& j = a.value();
  if (!j.is_array()) return out;
  for (const auto& b : j) {
    if (!b.is_object()) continue;
    auto ts = _f(b.value("ts", json(nullptr)));
    if (!ts) continue;
    BarView v;
    v.ts = static_cast<int64_t>(*ts);
    v.close = _f(b.value("close", json(nullptr)));
    auto lv = b.find("levels");
    if (lv != b.end() && lv->is_object()) {
      v.has_levels = true;
      for (const auto& [k, cell] : lv->items()) {
        auto t = _f(json(k));
        if (!t || !cell.is_array() || cell.size() < 2) continue;
        v.levels.emplace_back(static_cast<int64_t>(*t), _f(cell[0]).value_or(0), _f(cell[1]).value_or(0));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Zone> struck_of(const json& j) {
  std::vector<Zone> out;
  if (!j.is_array()) return out;
  for (const auto& z : j) {
    if (!z.is_array() || z.size() < 3) continue;
    auto s = _f(z[0]), lo = _f(z[1]), hi = _f(z[2]);
    if (s && lo && hi) out.emplace_back(static_cast<int>(*s), static_cast<int64_t>(*lo), static_cast<int64_t>(*hi));
  }
  return out;
}

std::shared_ptr<BookResult> answer(json data) {
  auto r = std::make_shared<BookResult>();
  r->data = std::move(data);
  return r;
}

}  // namespace

std::shared_ptr<BookResult> op_zones(const PortCall& call) {
  ZoneBook zb;
  configure(zb, call);
  zb.load(call.arg(0));
  json imb = json::object();
  for (const auto& [t, s] : zb.imb) imb[std::to_string(t)] = s;
  return answer(json{{"zones", zones_json(zb.zones())}, {"imb", std::move(imb)}});
}

// Works backwards from the ladder as it stands now. The live bar's prints are taken out first,
// which gives the ladder at the last close; then bar after bar is undone and the zones at each
// earlier close are kept. A forward pass then tests each close against the zones that stood at the
// close before it, and a zone that is broken becomes struck.
std::shared_ptr<BookResult> op_closezones(const PortCall& call) {
  const TapeSlice* tape = call.arg(0).as<TapeSlice>();
  auto tick_v = _f(call.named_json("tick"));
  std::vector<BarView> bars = bars_of(call.arg(2));
  if (!tape || !tick_v || !(*tick_v > 0) || bars.empty() || call.arg(1).is_null())
    return answer(json{{"unknown", "no data"}, {"work", 0}});
  const double tick = *tick_v;
  const int64_t n = static_cast<int64_t>(bars.size());
  const int64_t upto = static_cast<int64_t>(kw_num(call, "upto"));
  // u is the last bar an earlier call has tested, or -1 for a seed. If the upto bar is no longer
  // in the list, the caller is told to seed again.
  int64_t u = -1;
  if (upto > 0) {
    for (int64_t i = 0; i < n; ++i)
      if (bars[static_cast<size_t>(i)].ts == upto) u = i;
    if (u < 0) return answer(json{{"reseed", true}, {"work", 0}});
  }
  const std::string mode = [&] {
    const json& m = call.named_json("mode");
    const std::string s = m.is_string() ? m.get<std::string>() : "session";
    return s == "since" || s == "rolling" ? s : std::string("session");
  }();
  const int64_t cover = tape_from(tape);
  const int64_t window = static_cast<int64_t>(std::max(1.0, kw_num(call, "seconds", 300)) * 1000.0);
  int64_t now = static_cast<int64_t>(kw_num(call, "now"));
  if (now == 0) now = tape->to.value_or(0);
  const int64_t anchor = static_cast<int64_t>(kw_num(call, "winFrom"));
  const int64_t brk = static_cast<int64_t>(kw_num(call, "breakTicks", 2));

  ZoneBook zb;
  configure(zb, call);
  int64_t work = zb.load(call.arg(1));
  // Prints a <= ts < b into or out of the book.
  auto move = [&](int64_t a, int64_t b, int sign) {
    // In this mode prints at or before winFrom were never part of the book, so they must not be
    // taken out of it.
    if (mode == "since") a = std::max(a, anchor + 1);
    if (a >= b) return;
    work += zb.put_prints(*tape, static_cast<int64_t>(first_at_or_after(*tape, a)),
                          static_cast<int64_t>(first_at_or_after(*tape, b)), tick, sign);
  };
  // Moves the window's lower edge: to an earlier time it puts prints in, to a later one it takes
  // them out.
  auto shift_low = [&](int64_t from, int64_t to) {
    if (to < from)
      move(to, from, 1);
    else if (to > from)
      move(from, to, -1);
  };
  int64_t bound = static_cast<int64_t>(kw_num(call, "liveFrom"));
  // Undoing the live bar needs all of its prints, so a tape that is complete only from a later
  // time gives no answer. If the live bar starts after now, there is nothing to undo.
  if (bound <= now && bound < cover) return answer(json{{"unknown", "tape"}, {"work", work}});
  // move excludes its upper end, hence now + 1 to include prints stamped exactly now.
  move(bound, now + 1, -1);
  if (mode == "rolling") {
    // At the last close, bound - 1, the window reached further back than it does now, so the
    // prints in between are put back in.
    const int64_t low = bound - 1 - window;
    if (low < cover) return answer(json{{"unknown", "tape"}, {"work", work}});
    shift_low(now - window, low);
  }
  // zones_at[j + 1]: the zones at close j (j = -1: before the first bar).
  std::vector<std::optional<std::vector<Zone>>> zones_at(static_cast<size_t>(n + 1));
  zones_at[static_cast<size_t>(n)] = zb.zones();
  int64_t j = n - 1;
  bool complete = false, lost = false;
  // Each pass undoes bar j, which yields the zones at close j - 1.
  while (j > u) {
    const int64_t start = bars[static_cast<size_t>(j)].ts;
    // The bar starts at or before the reset, so at the close before it the window was still empty.
    if (mode == "since" && start <= anchor) {
      zones_at[static_cast<size_t>(j)] = std::vector<Zone>{};
      --j;
      complete = true;
      break;
    }
    if (mode == "rolling") {
      const int64_t low = start - 1 - window;
      if (low < cover) {
        lost = true;
        break;
      }
      move(start, bound, -1);
      // Still uses the old bound as the previous close, so bound may only be moved afterwards.
      // With a 60 s window, undoing a bar that starts at 60 s moves the lower edge from 59.999 s
      // to -0.001 s and brings the first minute's prints back.
      shift_low(bound - 1 - window, low);
      bound = start;
    } else {
      // The other two modes subtract the bar's own footprint, so the tape need not reach back over
      // closed bars. Without a footprint the earlier ladders cannot be known.
      const BarView& b = bars[static_cast<size_t>(j)];
      if (!b.has_levels || b.levels.empty()) {
        lost = true;
        break;
      }
      work += zb.put_bar(b.levels, -1);
    }
    --j;
    zones_at[static_cast<size_t>(j + 1)] = zb.zones();
    if (j < 0) {
      complete = mode == "session" && zb.vol <= 0;
      break;
    }
    // Nothing further back belongs to the session once the bar now reached starts before winFrom
    // or the book has been emptied.
    if (mode == "session" && (bars[static_cast<size_t>(j)].ts < anchor || zb.vol <= 0)) {
      complete = true;
      break;
    }
    // The close just reached lies before the current window, so the walk has gone back far enough.
    if (mode == "rolling" && bars[static_cast<size_t>(j + 1)].ts - 1 < now - window) {
      complete = true;
      break;
    }
  }
  const int64_t k0 = j;
  // A continuation must reach the bar it tested last, or closes in between would be skipped
  // unnoticed. A seed may stop early and reports complete as false instead.
  if (u >= 0 && lost && k0 > u) return answer(json{{"reseed", true}, {"work", work}});
  std::vector<Zone> struck = struck_of(call.named_json("struck"));
  std::vector<Zone> fresh;
  // The zones are known from close k0 on, so k0 + 1 is the first close that can be tested; closes
  // up to u were tested before.
  const int64_t first = std::max(k0, u) + 1;
  for (int64_t k = first; k < n; ++k) {
    const auto& c = bars[static_cast<size_t>(k)].close;
    const auto& zs = zones_at[static_cast<size_t>(k)];  // the zones at close k - 1
    if (!c || !zs) continue;
    const int64_t ct = price_tick(*c, tick);
    for (const Zone& z : *zs) {
      // struck grows during this pass, so a zone broken at one close is not reported again at a
      // later one.
      if (overlaps_struck(z, struck)) continue;
      const auto [side, lo, hi] = z;
      // A sell zone breaks upwards and a buy zone downwards, by at least brk ticks. For a sell
      // zone 100 to 102 with brk 2, a close at 104 breaks it and 103 does not.
      const bool broken = side < 0 ? ct >= hi + brk : ct <= lo - brk;
      if (broken) {
        struck.push_back(z);
        fresh.push_back(z);
      }
    }
  }
  // Trimmed from the front, where the oldest zones are, and only after the pass, so that the
  // overlap test sees them all. The list of new zones is not cut.
  if (struck.size() > STRUCK_KEEP) struck.erase(struck.begin(), struck.end() - STRUCK_KEEP);
  // Work adds up the ladder rows loaded, the prints and footprint rows moved and the closes in the
  // tested range: 7 rows, 2 live prints, 7 footprint rows and 3 closes make 19. If there was no
  // new close, checkedFrom is null.
  return answer(json{{"struck", zones_json(struck)},
                     {"new", zones_json(fresh)},
                     {"lastClosed", bars[static_cast<size_t>(n - 1)].ts},
                     {"zones", zones_json(*zones_at[static_cast<size_t>(n)])},
                     {"checkedFrom", first < n ? json(bars[static_cast<size_t>(first)].ts) : json(nullptr)},
                     {"complete", u >= 0 ? true : complete},
                     {"work", work + (n - first)}});
}

}  // namespace qzv::builder_ports4
