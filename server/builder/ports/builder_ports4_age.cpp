// The order-book port's history walks: since when a band has met its rule in the
// heatmap history (a backward seed or a forward step over the newest columns), and
// the lid test (did the price trade through the band's level before it was born).
// Unknown columns bridge: they never break an age and make it a lower bound.
#include <algorithm>
#include <cmath>

#include "builder/ports/builder_ports4.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_ports4 {

using builder_spec::_f;
using domhistory::DomColumn;

// Walks from the newest column at or before upto back to the first one older than from, so both
// ends of the window count. A hit answers at once, even when the history does not cover the whole
// window. Columns without a last price are passed over.
std::optional<bool> _lid(const std::vector<DomColumn>& cols, int64_t upto, int64_t from, bool below,
                         int64_t near_edge, double tick) {
  if (cols.empty()) return std::nullopt;
  auto it = std::upper_bound(cols.begin(), cols.end(), upto, [](int64_t t, const DomColumn& c) { return t < c.ts; });
  while (it != cols.begin()) {
    --it;
    if (it->ts < from) break;
    if (it->last > 0 && tick > 0) {
      const int64_t t = price_tick(it->last, tick);
      // Trading at the edge tick itself is a hit: with below and near_edge 395, a last price of
      // 98.75 at tick 0.25 is tick 395 and counts, 99.0 is tick 396 and does not.
      if (below ? t <= near_edge : t >= near_edge) return true;
    }
  }
  // Without a hit, false needs a history that reaches back to from; a shorter one leaves the
  // answer open.
  if (cols.front().ts <= from) return false;
  return std::nullopt;
}

// Goes back from the newest closed column by samples, remembers the failing stretch it is in, and
// measures that stretch exactly once an older good sample closes it. A stretch longer than gap
// ends the walk, a shorter one is forgotten. If the samples run out first, the code after the loop
// settles the oldest end column by column.
SinceWalk _since_walk(const std::vector<DomColumn>& cols, size_t end,
                      const std::function<ColTest(const DomColumn&)>& test, int64_t gap, int64_t sample,
                      int64_t unit) {
  SinceWalk w;
  if (cols.empty()) return w;
  end = std::min(end, cols.size());
  const int64_t open = cols[std::min(end, cols.size() - 1)].ts;
  // Two levels of optional: the outer one tells whether the column was tested, the inner one is
  // the answer, which may itself be unknown. The exact searches revisit sampled columns, and the
  // memo keeps those from being tested and charged twice.
  std::vector<std::optional<ColTest>> memo(end);
  auto tested = [&](size_t i) -> ColTest {
    if (!memo[i]) {
      memo[i] = test(cols[i]);
      w.work += unit;
    }
    return *memo[i];
  };
  auto book = [&](size_t i) { return _snap(cols[i]); };
  // The first column after i (up to u, else to end - 1) with a book testing `want`.
  auto first_after = [&](size_t i, std::optional<size_t> u, bool want) -> int64_t {
    const size_t last = u ? *u : end - 1;
    for (size_t j = i + 1; j <= last && j < end; ++j) {
      ++w.work;
      // Unknown equals neither true nor false here, so a column out of view can be neither the
      // start nor the end of a hole.
      if (book(j) && tested(j) == ColTest(want)) return cols[j].ts;
    }
    // With no match before it, the hole's end falls back to the bounding sample, or to the open
    // column when no newer good sample bounds it.
    return u ? cols[*u].ts : open;
  };

  // The walk runs backward, so newest_good is overwritten by older samples: it ends up as the good
  // sample just after the hole being measured, not the newest of the history. oldest_fail and
  // newest_fail frame that hole.
  std::optional<size_t> last_taken, newest_fail, oldest_fail, newest_good;
  for (size_t k = end; k-- > 0;) {
    ++w.work;
    if (!book(k)) continue;
    w.cover = cols[k].ts;
    // Thins by time, not by count: with columns 500 ms apart and sample 1000, every second one is
    // tested. Cover is set before this line, so it also moves back over columns that are not
    // tested.
    if (last_taken && sample > 0 && !(cols[k].ts <= cols[*last_taken].ts - sample)) continue;
    last_taken = k;
    const ColTest t = tested(k);
    if (!t) {
      w.bridged = true;
      continue;
    }
    if (*t) {
      if (oldest_fail) {
        // The samples only frame the hole; its true ends lie between them. With columns 500 ms
        // apart, 8 to 11 failing and samples at 7, 9, 11 and 13, start is column 8 (4000 ms) and
        // stop is column 12 (6000 ms). That is 2000 ms, which does not exceed a gap of 2000, so
        // the age runs on; 2001 ms would end it.
        const int64_t start = first_after(k, *oldest_fail, false);
        const int64_t stop = first_after(*newest_fail, newest_good, true);
        // No good sample is newer, so the stretch reaches up to the open column. Its start is
        // reported so that a forward step can go on timing it.
        if (!newest_good) w.headBad = start;
        if (stop - start > gap) {
          w.since = stop;
          w.complete = true;
          return w;
        }
        oldest_fail.reset();
        newest_fail.reset();
      }
      newest_good = k;
      continue;
    }
    oldest_fail = k;
    if (!newest_fail) newest_fail = k;
  }
  // The oldest samples fail and no good one lies behind them. The stretch is followed further back
  // through the columns the sampling skipped, until a good one or the start of the history.
  if (oldest_fail) {
    int64_t start = cols[*oldest_fail].ts;
    for (size_t j = *oldest_fail; j-- > 0;) {
      ++w.work;
      if (!book(j)) continue;
      const ColTest t = tested(j);
      if (!t) continue;
      if (*t) break;
      start = cols[j].ts;
    }
    const int64_t stop = first_after(*newest_fail, newest_good, true);
    if (!newest_good) w.headBad = start;
    w.since = stop;
    // A stretch this short may have begun before the history, so the age still starts at stop but
    // counts as a lower bound.
    w.complete = stop - start > gap;
    return w;
  }
  if (!newest_good) {
    w.since = open;
    w.complete = false;
    return w;
  }
  // Back from the oldest good sample over the columns the sampling passed by.
  int64_t since = cols[*newest_good].ts;
  std::optional<int64_t> hole;
  for (size_t j = *newest_good; j-- > 0;) {
    ++w.work;
    if (!book(j)) continue;
    const ColTest t = tested(j);
    if (!t) {
      // Once a hole is found, since is settled, so unknown columns older than the hole no longer
      // weaken the age.
      if (!hole) w.bridged = true;
      continue;
    }
    if (*t) {
      if (hole) break;
      since = cols[j].ts;
    } else {
      hole = cols[j].ts;
    }
  }
  w.since = since;
  w.complete = hole && since - *hole > gap;
  return w;
}

namespace {

json opt_i(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json opt_b(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Runs in two modes. With fromTs 0 it seeds the age by a backward walk; otherwise it takes the
// state of an earlier answer (since, badFrom, bridged, complete, lid) and tests just the closed
// columns after fromTs.
std::shared_ptr<BookResult> op_bandage(const PortCall& call) {
  auto r = std::make_shared<BookResult>();
  const DomPayload* dom = call.arg(0).as<DomPayload>();
  const auto tick_v = _f(call.named_json("tick"));
  const int64_t from_ts = static_cast<int64_t>(_kw_num(call, "fromTs", 0));
  // Two columns are the minimum, one closed and one open; cols[end - 1] below relies on it. The
  // empty answer hands fromTs back as checkedTs, so the caller's position does not move.
  if (!dom || dom->cols.size() < 2 || !tick_v || !(*tick_v > 0)) {
    r->data = json{{"since", nullptr}, {"complete", false}, {"lid", nullptr}, {"checkedTs", from_ts},
                   {"badFrom", 0},     {"coverFrom", nullptr}, {"work", 0}, {"bridged", false}};
    return r;
  }
  const auto& cols = dom->cols;
  const double tick = *tick_v;
  const bool below = _kw_text(call, "side", "below") != "above";
  const int64_t near = static_cast<int64_t>(_kw_num(call, "near", 0));
  const int64_t far = static_cast<int64_t>(_kw_num(call, "far", 0));
  const int64_t peak = static_cast<int64_t>(_kw_num(call, "peak", 0));
  const int64_t lo = std::min(near, far), hi = std::max(near, far);
  const int env_k = std::max(1, static_cast<int>(std::floor(_kw_num(call, "envK", 5))));
  const int levels = std::max(1, static_cast<int>(std::floor(_kw_num(call, "avgLevels", 15))));
  const std::string rule = _kw_text(call, "rule", "band");
  const std::string scope = _kw_text(call, "avgScope", "both");
  const double xfold = _kw_num(call, "xfold", 5.0);
  const double min_size = _kw_num(call, "minSize", 0);
  const int64_t gap = static_cast<int64_t>(_kw_num(call, "gapMs", 2000));
  const int64_t sample = std::max<int64_t>(0, static_cast<int64_t>(_kw_num(call, "sampleMs", 1000)));
  const int64_t lid_ms = static_cast<int64_t>(_kw_num(call, "lidMs", 300000));
  const int64_t unit = rule == "thick" ? THICK_UNITS : 1;
  // The edge toward the price: the upper one for a band below it, the lower one for a band above
  // it.
  const int64_t edge = below ? hi : lo;
  const size_t end = cols.size() - 1;  // the open column
  const int64_t checked = cols[end - 1].ts;

  // The three answers matter to both modes. A crossed book or an empty peak is a failure, while a
  // peak out of view is unknown and bridges. With surroundings of 10 and xfold 5 the threshold is
  // 50, so a peak of 100 holds and one of 20 fails.
  auto test = [&](const DomColumn& c) -> ColTest {
    if (rule == "thick") {
      // The flat arrays alternate tick and size with the best level first, so front() is the best
      // price and two entries are the least that make a level.
      if (c.bids->size() >= 2 && c.asks->size() >= 2 && c.bids->front() >= c.asks->front()) return false;
      const Size v = _side_size_col(c, below, peak);
      if (!v) return std::nullopt;
      if (!(*v > 0)) return false;
      const auto avg = _col_avg(c, levels, scope, below);
      if (!avg) return false;
      return _qualifies(v, xfold * *avg, min_size);
    }
    // Reads just the band and envK + 1 ticks on either side: for a band at 395 with envK 5 that is
    // 389 to 401.
    const RangeLadder R = _range_ladder(c, lo - env_k - 1, hi + env_k + 1);
    if (R.crossed()) return false;
    const Size v = R.side_size(below, peak);
    if (!v) return std::nullopt;
    if (!(*v > 0)) return false;
    const Env e = _env(R, rule, lo, hi, env_k, below, std::nullopt, std::nullopt);
    // Too little of the surroundings in view gives no verdict. The small tolerance lets a share of
    // 0.6 pass despite rounding.
    if (!e.env || e.known < KNOWN_FRAC - 1e-9) return std::nullopt;
    return _qualifies(v, xfold * *e.env, min_size);
  };

  if (from_ts == 0) {
    const SinceWalk w = _since_walk(cols, end, test, gap, sample, unit);
    // An unknown sample may hide a hole, so a bridged age is not complete even if the walk found
    // its beginning.
    const bool complete = w.complete && !w.bridged;
    std::optional<bool> lid;
    // The lid looks at the time just before the birth, which is known only for a complete age.
    if (complete && w.since) lid = _lid(cols, *w.since, *w.since - lid_ms, below, edge, tick);
    r->data = json{{"since", opt_i(w.since)},
                   {"complete", complete},
                   {"lid", opt_b(lid)},
                   {"checkedTs", checked},
                   {"badFrom", w.headBad},
                   {"coverFrom", opt_i(w.cover)},
                   {"work", w.work},
                   {"bridged", w.bridged}};
    return r;
  }

  const auto passed_since = _f(call.named_json("since"));
  std::optional<int64_t> since;
  if (passed_since) since = static_cast<int64_t>(*passed_since);
  int64_t bad_from = static_cast<int64_t>(_kw_num(call, "badFrom", 0));
  const json& bj = call.named_json("bridged");
  bool bridged = bj.is_boolean() && bj.get<bool>();
  const json& cj = call.named_json("complete");
  const bool passed_complete = cj.is_boolean() ? cj.get<bool>() : true;
  const json& lj = call.named_json("lid");
  std::optional<bool> lid;
  if (lj.is_boolean()) lid = lj.get<bool>();
  std::optional<int64_t> last_unknown;
  int64_t work = 0;
  bool moved = false;
  // Must run before bad_from is cleared: an unknown column older than the failing stretch belongs
  // to the old age and is dropped, one since the stretch began keeps the new age bridged.
  auto restart = [&](int64_t ts) {
    since = ts;
    moved = true;
    bridged = last_unknown && *last_unknown >= bad_from;
  };
  for (size_t i = _first_after(cols, from_ts); i < end; ++i) {
    const DomColumn& c = cols[i];
    ++work;
    if (!_snap(c)) continue;
    // Together with the count above, a tested column costs unit and a column without a book costs
    // 1.
    work += unit - 1;
    const ColTest t = test(c);
    if (!t) {
      last_unknown = c.ts;
      bridged = true;
    } else if (*t) {
      // The stretch is timed up to the first good column, not the last failing one. With bad_from
      // at 8500 and the next good column at 11000 it lasts 2500 ms, so a gap of 2000 is exceeded
      // and the age restarts at 11000.
      if (bad_from != 0 && c.ts - bad_from > gap) restart(c.ts);
      bad_from = 0;
    } else if (bad_from == 0) {
      bad_from = c.ts;
    }
  }
  // Still failing at the newest closed column: the open column stands in as the end, since it
  // counts as good. Up to gap the stretch stays open and goes back as badFrom for the next step.
  if (bad_from != 0 && cols[end].ts - bad_from > gap) {
    restart(cols[end].ts);
    bad_from = 0;
  }
  // The lid depends on the birth time, so it is computed again when that moved; otherwise the
  // passed one is returned unchanged.
  if (moved && since) lid = _lid(cols, *since, *since - lid_ms, below, edge, tick);
  r->data = json{{"since", opt_i(since)},
                 {"complete", (moved || passed_complete) && !bridged},
                 {"lid", opt_b(lid)},
                 {"checkedTs", checked},
                 {"badFrom", bad_from},
                 {"coverFrom", nullptr},
                 {"work", work},
                 {"bridged", bridged}};
  return r;
}

// ---------------------------------------------------------------------------
// Level history

std::vector<size_t> span_prints(const TapeSlice& tape, size_t first, int64_t lo, int64_t hi, double pad, double tick) {
  std::vector<size_t> out;
  // Both bounds are inclusive. For lo = hi = 100, pad 0 and tick 0.25 they are 24.875 and 25.125;
  // pad 1 moves them to 24.625 and 25.375.
  const double a = (static_cast<double>(lo) - pad - 0.5) * tick;
  const double b = (static_cast<double>(hi) + pad + 0.5) * tick;
  for (size_t j = first; j < tape.px.size(); ++j)
    if (tape.px[j] >= a && tape.px[j] <= b) out.push_back(j);
  return out;
}

namespace {

// The checked arguments shared by the level history ops. dom is borrowed from the call's payload,
// and span_of orders the edges so that lo <= hi.
struct Span {
  const DomPayload* dom = nullptr;
  double tick = 0;
  bool bid = true;
  int64_t lo = 0, hi = 0;
};

// Answers nothing unless there are at least two columns and a positive tick, so callers may read
// cols[size - 2] as the newest closed column.
std::optional<Span> span_of(const PortCall& call) {
  Span s;
  s.dom = call.arg(0).as<DomPayload>();
  const auto tick = _f(call.named_json("tick"));
  if (!s.dom || s.dom->cols.size() < 2 || !tick || !(*tick > 0)) return std::nullopt;
  s.tick = *tick;
  s.bid = _kw_text(call, "side", "bid") != "ask";
  const int64_t a = static_cast<int64_t>(_kw_num(call, "lo", 0)), b = static_cast<int64_t>(_kw_num(call, "hi", 0));
  s.lo = std::min(a, b), s.hi = std::max(a, b);
  return s;
}

const domhistory::FlatBook& side_of(const DomColumn& c, bool bid) { return bid ? *c.bids : *c.asks; }

// levelcols from the first index: (entries, work units before the replay factor).
std::pair<json, int64_t> level_cols(const Span& s, size_t first) {
  const auto& cols = s.dom->cols;
  const size_t end = cols.size() - 1;
  int64_t work = 0;
  const DomColumn* carried = nullptr;
  // Looks back for the nearest earlier book, so that a first column without one still has sizes to
  // show. The min covers a first index past the open column.
  for (size_t j = std::min(first, end); j-- > 0;) {
    ++work;
    if (_snap(cols[j])) {
      carried = &cols[j];
      break;
    }
  }
  json out = json::array();
  const DomColumn* read_from = nullptr;
  json sizes = nullptr, best = nullptr;
  for (size_t i = first; i < end; ++i) {
    ++work;
    if (_snap(cols[i])) carried = &cols[i];
    // Sizes and best are rebuilt only when the carried book changes; a column without a book
    // repeats the previous values. Before the first book both stay null.
    if (carried != read_from && carried) {
      read_from = carried;
      const auto& f = side_of(*carried, s.bid);
      const auto v = _flat_range(f, s.bid, s.lo, s.hi);
      sizes = nullptr;
      if (v) {
        sizes = json::array();
        for (const Size& x : *v) sizes.push_back(x ? json(*x) : json(nullptr));
      }
      best = f.size() >= 2 ? json(f[0]) : json(nullptr);
    }
    // The last price comes from the column itself, not from the carried book, and is null when the
    // column has none.
    const json last = cols[i].last > 0 ? json(price_tick(cols[i].last, s.tick)) : json(nullptr);
    out.push_back(json::array({cols[i].ts, sizes, last, best}));
  }
  return {std::move(out), work};
}

struct Presence {
  std::optional<int64_t> start;
  bool complete = false;
  std::optional<bool> lid;
  int64_t work = 0;
};

Presence presence_of(const Span& s, const PortCall& call) {
  const auto& cols = s.dom->cols;
  // Any size in view is enough to hold. With bids recorded at 400 and 399 alone, the span 398..399
  // holds through 399, while 397..398 is unknown, because the empty reading may just be missing
  // depth.
  auto test = [&](const DomColumn& c) -> ColTest {
    const auto v = _flat_range(side_of(c, s.bid), s.bid, s.lo, s.hi);
    if (!v) return std::nullopt;
    double sum = 0;
    bool out_of_view = false;
    for (const Size& x : *v) {
      if (x)
        sum += *x;
      else
        out_of_view = true;
    }
    if (sum > 0) return true;
    if (out_of_view) return std::nullopt;
    return false;
  };
  const int64_t gap = static_cast<int64_t>(_kw_num(call, "gapMs", 10000));
  const int64_t sample = std::max<int64_t>(0, static_cast<int64_t>(_kw_num(call, "sampleMs", 1000)));
  // Uses the same walk as the band age, at one unit per test and with a longer default gap of
  // 10000 ms.
  const SinceWalk w = _since_walk(cols, cols.size() - 1, test, gap, sample, 1);
  Presence p;
  p.start = w.since;
  p.complete = w.complete && !w.bridged;
  p.work = w.work;
  if (p.complete && p.start) {
    const int64_t lid_ms = static_cast<int64_t>(_kw_num(call, "lidMs", 300000));
    p.lid = _lid(cols, *p.start, *p.start - lid_ms, s.bid, s.bid ? s.hi : s.lo, s.tick);
  }
  return p;
}

std::shared_ptr<BookResult> reply_of(json data) {
  auto r = std::make_shared<BookResult>();
  r->data = std::move(data);
  return r;
}

}  // namespace

// A positive fromTs continues after that column; otherwise the replay begins with the first column
// at or after startTs.
std::shared_ptr<BookResult> op_levelcols(const PortCall& call) {
  const int64_t from_ts = static_cast<int64_t>(_kw_num(call, "fromTs", 0));
  const auto s = span_of(call);
  if (!s) return reply_of(json{{"cols", json::array()}, {"work", 0}, {"checkedTs", from_ts}});
  const auto& cols = s->dom->cols;
  size_t first = 0;
  if (from_ts > 0) {
    first = _first_after(cols, from_ts);
  } else {
    const int64_t start = static_cast<int64_t>(_kw_num(call, "startTs", 0));
    first = static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), start,
                                                 [](const DomColumn& c, int64_t t) { return c.ts < t; }) -
                                cols.begin());
  }
  auto [entries, work] = level_cols(*s, first);
  return reply_of(json{{"cols", std::move(entries)},
                       {"work", from_ts > 0 ? work : REPLAY_UNITS * work},
                       {"checkedTs", cols[cols.size() - 2].ts}});
}

std::shared_ptr<BookResult> op_presence(const PortCall& call) {
  const auto s = span_of(call);
  if (!s) return reply_of(json{{"start", nullptr}, {"complete", false}, {"lid", nullptr}, {"work", 0}});
  const Presence p = presence_of(*s, call);
  return reply_of(json{{"start", opt_i(p.start)}, {"complete", p.complete}, {"lid", opt_b(p.lid)}, {"work", p.work}});
}

// Joins presence, the column replay from its start and the choice of prints in one answer, so the
// parts share the same start.
std::shared_ptr<BookResult> op_watchseed(const PortCall& call) {
  const auto s = span_of(call);
  if (!s) return reply_of(json{{"start", nullptr}, {"complete", false}, {"lid", nullptr}, {"work", 0},
                               {"cols", json::array()}, {"checkedTs", 0}});
  const Presence p = presence_of(*s, call);
  json out = {{"start", opt_i(p.start)}, {"complete", p.complete}, {"lid", opt_b(p.lid)}};
  if (!p.start) {
    out["work"] = p.work;
    out["cols"] = json::array();
    out["checkedTs"] = 0;
    return reply_of(std::move(out));
  }
  const auto& cols = s->dom->cols;
  // When the start is the open column's time, this index equals the open column and the replay
  // comes out empty.
  const size_t first = static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), *p.start,
                                                            [](const DomColumn& c, int64_t t) { return c.ts < t; }) -
                                           cols.begin());
  auto [entries, col_work] = level_cols(*s, first);
  int64_t work = p.work + REPLAY_UNITS * col_work;
  out["cols"] = std::move(entries);
  out["checkedTs"] = cols[cols.size() - 2].ts;
  if (const PortArg* t = call.named("tape")) {
    if (const TapeSlice* tape = t->as<TapeSlice>()) {
      // Prints before the start are left out, yet the indices in sel count from the beginning of
      // the tape. sel is absent when no tape was given or the tape is empty.
      const size_t i0 = first_at_or_after(*tape, *p.start);
      // Scanning costs one unit per ten prints and the chosen ones add one per three, both rounded
      // down: 25 scanned with 7 chosen cost 2 + 2. The min keeps the unsigned difference from
      // wrapping.
      work += static_cast<int64_t>(tape->size() - std::min(i0, tape->size())) / PRINTS_PER_UNIT;
      if (!tape->px.empty()) {
        const double pad = _kw_num(call, "pad", 0);
        const std::vector<size_t> sel = span_prints(*tape, i0, s->lo, s->hi, pad, s->tick);
        work += static_cast<int64_t>(sel.size()) / LOOP_PRINTS_PER_UNIT;
        out["sel"] = sel;
      }
    }
  }
  out["work"] = work;
  return reply_of(std::move(out));
}

}  // namespace qzv::builder_ports4
