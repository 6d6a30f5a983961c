// The order-book port's walls and bands: spans of qualifying levels on one side of a
// reference price, the visible average they are measured against (with its twin for
// one heatmap column), the last liquid level in front of them, and last-seen levels
// filled in from the heatmap history. Out of view is never empty: an unknown level
// stops a span and lowers the known share of its surroundings.
#include <algorithm>
#include <cmath>

#include "builder/ports/builder_ports4.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_ports4 {

using builder_spec::_f;
using domhistory::DomColumn;
using domhistory::FlatBook;

namespace {

// One rule for every size source, so the ladder, the range ladder and the size row
// add the same values in the same order and give the same double.
template <class Get>
Env env_with(const Get& size, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
             std::optional<int64_t> stop, std::optional<double> avg) {
  // `avg` matters only under "thick" and `stop` only under "wallside". A rule text other than
  // "thick", "wall" or "wallside" ends in the two-sided window at the bottom.
  Env e;
  if (rule == "thick") {
    // May still be nullopt when there is no visible average; `known` is 1.0 all the same, so
    // callers have to test `env` itself.
    e.env = avg;
    e.known = 1.0;
    return e;
  }
  if (rule == "wall") {
    // The surroundings are the larger of the two adjacent levels. With one neighbour unknown the
    // other decides alone and `known` drops to 0.5; with both unknown `env` stays unset.
    int known = 0;
    std::optional<double> best;
    for (int64_t t : {lo - 1, hi + 1}) {
      Size v = size(t);
      if (!v) continue;
      ++known;
      if (!best || *v > *best) best = *v;
    }
    e.env = best;
    e.known = known / 2.0;
    return e;
  }
  // Starts as an empty range. "wallside" looks only at the levels between the span and the price,
  // cut off at `stop`: below, with hi 395, env_k 5 and stop 398, it reads 396..398 and divides by
  // 3, not 5.
  int64_t a = 0, b = -1;  // ticks a..b
  if (rule == "wallside") {
    if (below) {
      a = hi + 1, b = hi + env_k;
      if (stop) b = std::min(b, *stop);
    } else {
      a = lo - env_k, b = lo - 1;
      if (stop) a = std::max(a, *stop);
    }
  }
  double sum = 0;
  int known = 0;
  // Unknown levels are left out of both the sum and the count, while a known level of size 0
  // counts and pulls the mean down.
  auto take = [&](int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; ++t)
      if (Size v = size(t)) sum += *v, ++known;
  };
  int64_t count = 0;
  if (rule == "wallside") {
    take(a, b);
    count = std::max<int64_t>(0, b - a + 1);
  } else {
    take(lo - env_k, lo - 1);
    take(hi + 1, hi + env_k);
    count = 2 * static_cast<int64_t>(env_k);
  }
  // A "wallside" span that touches `stop` has no levels to read, so `env` stays unset and `known`
  // is 0.0 instead of a division by zero.
  if (known > 0) e.env = sum / known;
  e.known = count > 0 ? static_cast<double>(known) / static_cast<double>(count) : 0.0;
  return e;
}

std::shared_ptr<BookResult> reply(json data) {
  auto r = std::make_shared<BookResult>();
  r->data = std::move(data);
  return r;
}

// The mean of the unmasked levels above 0 over the given windows, in order.
struct Window {
  // Sizes from the best level outwards. `left` is the level across the best and `right` the one
  // after the last value; nullopt means unknown, which keeps a wall from being recognised at that
  // edge.
  std::vector<double> vals;
  Size left, right;
};
// Pools the levels of all windows before dividing, so a side weighs by its number of counted
// levels: unmasked sizes 10 and 10 on one side and 40 on the other give 20, not 25. Nullopt when
// no level is left, for instance when each is empty or masked.
std::optional<double> mean_of(const std::vector<Window>& windows) {
  double sum = 0;
  int64_t n = 0;
  for (const Window& w : windows) {
    const std::vector<bool> mask = _wall_mask_ext(w.vals, w.left, w.right);
    for (size_t i = 0; i < w.vals.size(); ++i)
      if (w.vals[i] > 0 && !mask[i]) sum += w.vals[i], ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

json opt(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// A key for which `_f` yields no number falls back to `def`; range limits are left to the caller.
double _kw_num(const PortCall& call, const char* key, double def) {
  auto x = _f(call.named_json(key));
  return x ? *x : def;
}

std::string _kw_text(const PortCall& call, const char* key, const char* def) {
  const json& j = call.named_json(key);
  return j.is_string() ? j.get<std::string>() : std::string(def);
}

Env _env(const Ladder& L, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
         std::optional<int64_t> stop, std::optional<double> avg) {
  return env_with([&](int64_t t) { return L.size(t); }, rule, lo, hi, env_k, below, stop, avg);
}
Env _env(const RangeLadder& L, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
         std::optional<int64_t> stop, std::optional<double> avg) {
  return env_with([&](int64_t t) { return L.size(t); }, rule, lo, hi, env_k, below, stop, avg);
}
Env _env_of(const SizeRow& row, const std::string& rule, int64_t lo, int64_t hi, int env_k, bool below,
            std::optional<int64_t> stop, std::optional<double> avg) {
  return env_with([&](int64_t t) { return row.size(t); }, rule, lo, hi, env_k, below, stop, avg);
}

// An unknown or empty level fails even at threshold 0, which is what happens when the surroundings
// are empty. A `min_size` of 0 or less switches the second test off.
bool _qualifies(Size v, double threshold, double min_size) {
  if (!v || !(*v > 0) || !_ge(*v, threshold)) return false;
  return !(min_size > 0) || _ge(*v, min_size);
}

// Marks runs of up to WALL_WIDTH levels in which each level reaches WALL_XFOLD times the larger of
// the two levels around the run. Both of those must be known. Zeros as neighbours give a bar of 0,
// so in 0, 7, 0 the 7 is masked and drops out of the average.
std::vector<bool> _wall_mask_ext(const std::vector<double>& vals, Size left, Size right) {
  const size_t n = vals.size();
  std::vector<bool> mask(n, false);
  auto before = [&](size_t i) -> Size { return i == 0 ? left : Size(vals[i - 1]); };
  auto after = [&](size_t i) -> Size { return i + 1 < n ? Size(vals[i + 1]) : right; };
  size_t i = 0;
  while (i < n) {
    const double v = vals[i];
    const Size a = before(i);
    if (!a || !(v > 0)) {
      ++i;
      continue;
    }
    // Cheap rejection on the left neighbour alone: the full bar below is at least this high, so
    // most starts need no run search. The small slack keeps rounding from rejecting a level that
    // sits exactly on the bar.
    const double need = WALL_XFOLD * *a;
    if (need - v > 1e-9 * std::max(need, 1.0)) {
      ++i;
      continue;
    }
    // Widest run first: two equal large levels side by side would each fail alone, as each is the
    // other's neighbour, and pass only as one run.
    size_t taken = 0;
    for (size_t w = std::min<size_t>(WALL_WIDTH, n - i); w >= 1; --w) {
      bool ok = true;
      for (size_t k = i; k < i + w && ok; ++k) ok = vals[k] > 0;
      const Size l = before(i), r = after(i + w - 1);
      if (!ok || !l || !r) continue;
      const double bar = WALL_XFOLD * std::max(*l, *r);
      for (size_t k = i; k < i + w && ok; ++k) ok = _ge(vals[k], bar);
      if (ok) {
        taken = w;
        break;
      }
    }
    if (taken == 0) {
      ++i;
      continue;
    }
    for (size_t k = i; k < i + taken; ++k) mask[k] = true;
    // Continues after the run, so a level belongs to one run at most.
    i += taken;
  }
  return mask;
}

// Reads each chosen side from its best level outwards until `levels` sizes are taken or the first
// unknown level ends the window. A `scope` other than "both" keeps only the side given by `below`.
std::optional<double> _visible_avg(const Ladder& L, int levels, const std::string& scope, bool below) {
  const size_t cap = static_cast<size_t>(std::max(1, levels));
  std::vector<Window> windows;
  for (bool side_below : {true, false}) {
    if (scope != "both" && side_below != below) continue;
    const std::optional<int64_t> best = side_below ? L.bb : L.ba;
    if (!best) continue;
    const int64_t step = side_below ? -1 : 1;
    Window w;
    int64_t t = *best;
    while (w.vals.size() < cap) {
      Size v = L.side_size(side_below, t);
      if (!v) break;
      w.vals.push_back(*v);
      t += step;
    }
    // One tick from the best towards the other side. `t` has moved on to the first tick not taken,
    // so it is the neighbour on the far end.
    w.left = L.size(*best - step);
    w.right = L.size(t);
    windows.push_back(std::move(w));
  }
  return mean_of(windows);
}

// Builds the same windows as `_visible_avg` straight from the flat tick, size pairs, without a
// ladder. A tick missing between best and deepest row is an empty level, while one past the
// deepest row is unknown.
std::optional<double> _col_avg(const DomColumn& col, int levels, const std::string& scope, bool below) {
  const size_t cap = static_cast<size_t>(std::max(1, levels));
  std::vector<Window> windows;
  for (bool side_below : {true, false}) {
    if (scope != "both" && side_below != below) continue;
    const FlatBook& f = side_below ? *col.bids : *col.asks;
    const FlatBook& other = side_below ? *col.asks : *col.bids;
    if (f.size() < 2) continue;
    const int64_t step = side_below ? -1 : 1;
    const int64_t best = f[0], deepest = f[f.size() - 2];
    Window w;
    if (other.size() < 2)
      w.left = std::nullopt;
    else
      w.left = other[0] == best - step ? static_cast<double>(other[1]) : 0.0;
    size_t k = 0;  // next row of f
    int64_t t = best;
    // The cursor `k` only moves outwards, so ticks have to be asked for in the order of the walk;
    // an earlier tick asked again would read as 0.
    auto at = [&](int64_t tick) -> double {
      while (k + 1 < f.size() && (side_below ? f[k] > tick : f[k] < tick)) k += 2;
      return k + 1 < f.size() && f[k] == tick ? static_cast<double>(f[k + 1]) : 0.0;
    };
    while (w.vals.size() < cap && (side_below ? t >= deepest : t <= deepest)) {
      w.vals.push_back(at(t));
      t += step;
    }
    if (side_below ? t < deepest : t > deepest)
      w.right = std::nullopt;
    else
      w.right = at(t);
    windows.push_back(std::move(w));
  }
  return mean_of(windows);
}

// Fills `L.extra` for wanted ticks the live ladder does not know, going from the last column back.
// A tick leaves `pending` on its first hit, so it keeps the size and time of the latest column
// that knew it; ticks found nowhere stay unknown. Returns the number of columns visited, skipped
// ones included.
int64_t _last_seen(const DomPayload& dom, Ladder& L, std::vector<int64_t> wanted) {
  std::vector<int64_t> pending;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (int64_t t : wanted)
    if (!L.size(t)) pending.push_back(t);
  int64_t work = 0;
  for (auto it = dom.cols.rbegin(); it != dom.cols.rend() && !pending.empty(); ++it) {
    ++work;
    const DomColumn& c = *it;
    const FlatBook& b = *c.bids;
    const FlatBook& a = *c.asks;
    const bool has_b = b.size() >= 2, has_a = a.size() >= 2;
    if (!has_b && !has_a) continue;
    // Range from the deepest bid to the deepest ask, or just the one side present. Columns that
    // cover no pending tick are passed over before the cost of building a ladder.
    const int64_t lo = has_b ? b[b.size() - 2] : a[0];
    const int64_t hi = has_a ? a[a.size() - 2] : b[0];
    if (std::none_of(pending.begin(), pending.end(), [&](int64_t t) { return t >= lo && t <= hi; })) continue;
    const Ladder cl = _col_ladder(c);
    if (cl.crossed()) continue;
    std::vector<int64_t> rest;
    for (int64_t t : pending) {
      if (Size v = cl.size(t))
        L.extra[t] = {*v, c.ts};
      else
        rest.push_back(t);
    }
    pending.swap(rest);
  }
  return work;
}

// Looks at the levels from the best up to, not including, `near`. A missing best or threshold, a
// `near` in front of the best, or one unknown level on the way leaves all fields unset.
Liquid _liquid(const Ladder& L, bool below, int64_t near, std::optional<double> dark_thr) {
  const std::optional<int64_t> best = below ? L.bb : L.ba;
  if (!best || !dark_thr) return {};
  const int64_t step = below ? -1 : 1;
  // Below, with best 400 and near 395, this is (395 - 400) * -1 = 5: ticks 400..396.
  const int64_t count = (near - *best) * step;
  if (count < 0) return {};
  std::vector<double> sizes;
  for (int64_t i = 0; i < count; ++i) {
    Size v = L.side_size(below, *best + step * i);
    if (!v) return {};
    sizes.push_back(*v);
  }
  // A level equal to the threshold within tolerance is still liquid.
  auto is_dark = [&](double v) { return v < *dark_thr && !builder_spec::_eq(v, *dark_thr); };
  size_t first = sizes.size();
  for (size_t i = 0; i < sizes.size(); ++i)
    if (is_dark(sizes[i])) {
      first = i;
      break;
    }
  // No dark level: the last liquid one is directly in front of the band (396 in the example). With
  // `near` at the best there is nothing in between, so no tick and `dark` false.
  if (first == sizes.size()) {
    if (sizes.empty()) return {std::nullopt, false, std::nullopt};
    return {*best + step * (count - 1), false, std::nullopt};
  }
  // `dark` holds only if everything from the first dark level to the band is dark; one liquid
  // level in between makes it false. With the first dark level at index 2, tick 398, the liquid
  // tick is 400 - (2 - 1) = 399.
  bool dark = true;
  for (size_t i = first; i < sizes.size(); ++i) dark = dark && is_dark(sizes[i]);
  if (first == 0) return {std::nullopt, dark, std::string("no liquid level in front of the gap")};
  return {*best + step * (static_cast<int64_t>(first) - 1), dark, std::nullopt};
}

// Control runs from the ladder through the history fill and the average to the size row, and only
// then to the span search. The fill has to come before the row, which copies the sizes once and
// would miss levels added later.
std::shared_ptr<BookResult> op_bands(const PortCall& call) {
  const LiveBook* book = call.arg(0).as<LiveBook>();
  const auto tick = _f(call.named_json("tick"));
  const auto ref = _f(call.named_json("ref"));
  if (!book || !tick || !(*tick > 0) || !ref) return reply(json{{"empty", true}});
  Ladder L = _book_ladder(*book, *tick);
  if (!L.bb && !L.ba) return reply(json{{"empty", true}});
  if (L.crossed()) return reply(json{{"crossed", true}});

  // Any text other than "above" means below.
  const bool below = _kw_text(call, "side", "below") != "above";
  const int64_t step = below ? -1 : 1;
  const int64_t r = price_tick(*ref, *tick);
  const std::string rule = _kw_text(call, "rule", "band");
  const int env_k = std::max(1, static_cast<int>(std::floor(_kw_num(call, "envK", 5))));
  const int64_t width = std::max<int64_t>(1, static_cast<int64_t>(std::floor(_kw_num(call, "maxWidth", 10))));
  const int64_t radius = std::max<int64_t>(0, static_cast<int64_t>(std::floor(_kw_num(call, "radius", 20))));
  const int64_t join = std::max<int64_t>(0, static_cast<int64_t>(std::floor(_kw_num(call, "joinTicks", 0))));
  // Covers a band whose near edge lies at `radius` plus its surroundings: with the defaults 20 +
  // 10 + 5 = 35 ticks from the reference.
  const int64_t reach = radius + width + env_k;

  int64_t work = 0;
  if (const PortArg* d = call.named("dom")) {
    if (const DomPayload* dom = d->as<DomPayload>()) {
      std::vector<int64_t> wanted;
      // Starts `env_k` ticks on the other side of the reference, since the surroundings of a band
      // close to it reach across.
      for (int64_t o = -env_k; o <= reach + env_k; ++o) wanted.push_back(r + step * o);
      work = _last_seen(*dom, L, std::move(wanted));
    }
  }
  const int avg_levels = static_cast<int>(std::floor(_kw_num(call, "avgLevels", 15)));
  const std::optional<double> avg = _visible_avg(L, avg_levels, _kw_text(call, "avgScope", "both"), below);
  const double min_size = _kw_num(call, "minSize", 0);
  const double xfold = _kw_num(call, "xfold", 5.0);

  SizeRow row;
  row.base = r - reach - env_k - 2;
  for (int64_t t = row.base; t <= r + reach + env_k + 2; ++t) row.v.push_back(L.size(t));

  // The oldest time among the filled-in levels of the span and its surroundings, so one stale
  // level dates the whole band. Nullopt when none of them came from the history.
  auto seen_ts = [&](int64_t lo, int64_t hi) -> std::optional<int64_t> {
    const int64_t pad = rule == "thick" ? 0 : env_k;
    std::optional<int64_t> ts;
    for (int64_t t = lo - pad; t <= hi + pad; ++t) {
      auto it = L.extra.find(t);
      if (it != L.extra.end() && (!ts || it->second.second < *ts)) ts = it->second.second;
    }
    return ts;
  };

  struct Found {
    int64_t near, far, peak, width, dist;
    double size, ratio, known;
    std::optional<int64_t> seen;
  };
  // Tests exactly `w` levels starting `o` ticks from the reference. All must be known and both
  // ends must qualify, so a band never begins or ends on a weak level.
  auto span = [&](int64_t o, int64_t w) -> std::optional<Found> {
    const int64_t near = r + step * o, far = r + step * (o + w - 1);
    const int64_t lo = std::min(near, far), hi = std::max(near, far);
    const Size fv = row.size(far);
    if (!fv || !(*fv > 0) || (min_size > 0 && !_ge(*fv, min_size))) return std::nullopt;
    for (int64_t t = lo; t <= hi; ++t)
      if (!row.size(t)) return std::nullopt;
    const Env e = _env_of(row, rule, lo, hi, env_k, below, r, avg);
    if (!e.env) return std::nullopt;
    const double thr = xfold * *e.env;
    if (!_qualifies(row.size(near), thr, min_size) || !_qualifies(fv, thr, min_size)) return std::nullopt;
    double qsum = 0, total = 0, peak_v = 0;
    // `gap` counts weak levels in a row. With joinTicks 1, surroundings 10 and xfold 5, the sizes
    // 100, 10, 100 pass: the total is 210, but the ratio uses the qualifying mean, 100 / 10 = 10.
    int64_t qn = 0, gap = 0, peak = near;
    for (int64_t i = 0; i < w; ++i) {
      const int64_t t = near + step * i;
      const double v = *row.size(t);
      total += v;
      // Strictly greater, so on a tie the level nearer the price stays the peak.
      if (i == 0 || v > peak_v) peak_v = v, peak = t;
      if (_qualifies(v, thr, min_size)) {
        qsum += v, ++qn, gap = 0;
      } else if (++gap > join) {
        return std::nullopt;
      }
    }
    // Empty surroundings would mean dividing by 0; the cap stands in for the ratio then.
    double ratio = RATIO_CAP;
    if (rule == "thick") {
      if (avg && *avg != 0) ratio = peak_v / *avg;
    } else if (*e.env != 0) {
      ratio = (qsum / static_cast<double>(qn)) / *e.env;
    }
    ratio = std::min(ratio, RATIO_CAP);
    return Found{near, far, peak, w, o, total, ratio, e.known, seen_ts(lo, hi)};
  };

  std::vector<Found> found;
  const std::optional<int64_t> best = below ? L.bb : L.ba;
  if (best) {
    // Begins at the best level when that lies beyond the reference, otherwise at the reference
    // itself.
    int64_t o = (below ? *best < r : *best > r) ? std::llabs(*best - r) : 0;
    // `radius` limits only the near edge; a band starting there may extend further out.
    while (o <= radius) {
      const Size first = row.size(r + step * o);
      if (!first || !(*first > 0) || (min_size > 0 && !_ge(*first, min_size))) {
        ++o;
        continue;
      }
      std::optional<Found> hit;
      // Tries the widest span first and, after a hit, jumps past it, so bands do not overlap and
      // come out nearest first.
      for (int64_t w = width; w >= 1 && !hit; --w) hit = span(o, w);
      if (hit) {
        found.push_back(*hit);
        o += hit->width;
      } else {
        ++o;
      }
    }
  }

  const double thin_pct = _kw_num(call, "thinPct", 50.0);
  const double dark_abs = _kw_num(call, "darkAbs", 0);
  // A positive `darkAbs` overrides the share of the average. With neither available the threshold
  // stays unset and `_liquid` reports nothing.
  std::optional<double> dark_thr;
  if (dark_abs > 0)
    dark_thr = dark_abs;
  else if (avg)
    dark_thr = thin_pct / 100.0 * *avg;

  json bands = json::array();
  for (const Found& f : found) {
    const Liquid lq = _liquid(L, below, f.near, dark_thr);
    bands.push_back(json{{"near", f.near},
                         {"far", f.far},
                         {"peak", f.peak},
                         {"size", f.size},
                         {"width", f.width},
                         {"ratio", f.ratio},
                         {"dist", f.dist},
                         {"envKnown", f.known},
                         {"seenTs", opt(f.seen)},
                         {"liquid", opt(lq.tick)},
                         {"dark", lq.dark ? json(*lq.dark) : json(nullptr)},
                         {"liquidNote", lq.note ? json(*lq.note) : json(nullptr)}});
  }

  // -1 when the reference tick itself is unknown, otherwise how many ticks outwards the sizes are
  // known without a break, at most `reach`.
  int64_t seen = -1;
  if (L.size(r)) {
    seen = 0;
    while (seen < reach && L.size(r + step * (seen + 1))) ++seen;
  }
  json front = best ? opt(L.side_size(below, *best)) : json(nullptr);
  json thin = nullptr;
  bool thin_open = false;
  if (avg && best) {
    // Uses the share of the average even when `darkAbs` is set: average 40 at 50 percent gives 20,
    // and the count ends at the first level of 20 or more.
    const double limit = thin_pct / 100.0 * *avg;
    int64_t n = 0;
    for (int64_t t = *best;; t += step) {
      Size v = L.side_size(below, t);
      if (!v) {
        // The known depth ended while levels were still thin, so `thin` is a lower bound.
        thin_open = true;
        break;
      }
      if (!(*v < limit && !builder_spec::_eq(*v, limit))) break;
      ++n;
    }
    thin = n;
  }
  // `thin` is null without an average or a best level on this side, which differs from 0, where
  // the best level itself is not thin.
  return reply(json{{"bands", std::move(bands)},
                    {"avg", opt(avg)},
                    {"front", std::move(front)},
                    {"thin", std::move(thin)},
                    {"thinOpen", thin_open},
                    {"seen", seen},
                    {"reach", reach},
                    {"bestBid", opt(L.bb)},
                    {"bestAsk", opt(L.ba)},
                    {"crossed", false},
                    {"empty", false},
                    {"work", work}});
}

}  // namespace qzv::builder_ports4
