// The paper price path: the prices the market really traded since a paper position's
// watermark. The tape comes first; closed bars stand in, in the worst order for the
// position, only for the stretch the tape does not reach back to; the forming bar adds
// only its new extremes once it has been seen.
#include <algorithm>
#include <cmath>

#include "builder/engine/builder_ai_clock.hpp"
#include "builder/families/builder_flow.hpp"

namespace qzv::builder_flow {

using builder::BarRow;
using builder::BarsEntry;

namespace {

double tnum(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
  }
  return 0.0;
}

int64_t whole_of(const json* rec, const char* key) {
  if (!rec || !rec->is_object()) return 0;
  auto it = rec->find(key);
  if (it == rec->end() || !it->is_number()) return 0;
  double d = it->get<double>();
  return std::isfinite(d) ? static_cast<int64_t>(std::floor(d)) : 0;
}

// The two extremes of a bar in the worst order for the position.
void worst_pair(std::vector<Obs>& out, int64_t t, double lo, double hi, int d) {
  if (d > 0) {
    out.push_back({t, lo, false});
    out.push_back({t, hi, false});
  } else {
    out.push_back({t, hi, false});
    out.push_back({t, lo, false});
  }
}

}  // namespace

std::optional<TrackedBar> tracked_bar(const json& st) {
  auto it = st.find("lb");
  if (it == st.end() || !it->is_array() || it->size() != 3) return std::nullopt;
  const json& a = *it;
  if (!a[0].is_number() || !a[1].is_number() || !a[2].is_number()) return std::nullopt;
  return TrackedBar{static_cast<int64_t>(a[0].get<double>()), a[1].get<double>(), a[2].get<double>()};
}

const json* _tape(const json* tape) {
  if (!tape || !tape->is_object()) return nullptr;
  auto ts = tape->find("ts");
  auto px = tape->find("px");
  if (ts == tape->end() || px == tape->end() || !ts->is_array() || !px->is_array()) return nullptr;
  if (ts->empty() || px->empty() || ts->size() != px->size()) return nullptr;
  return tape;
}

std::vector<double> new_extremes(const TrackedBar& tracked, double high, double low, int d) {
  std::vector<double> out;
  bool lo = low < tracked.low, hi = high > tracked.high;
  if (d > 0) {
    if (lo) out.push_back(low);
    if (hi) out.push_back(high);
  } else {
    if (hi) out.push_back(high);
    if (lo) out.push_back(low);
  }
  return out;
}

std::vector<Obs> bar_points(const PathSrc& src, const json& st, int64_t wm, std::optional<int64_t> until,
                            bool& bars_used) {
  std::vector<Obs> out;
  if (!src.entry) {
    if (!until && src.last) out.push_back({src.now, *src.last, true});
    return out;
  }
  const auto tracked = tracked_bar(st);
  std::optional<int64_t> newest;
  for (const auto& row : src.entry->rows) {
    if (!row) continue;
    const BarRow& r = *row;
    newest = r.ts;
    if (r.ets <= wm || (until && r.ts >= *until)) continue;
    const int64_t end = until ? std::min(r.ets, *until) : r.ets;
    if (!until && tracked && r.ts == tracked->start) {
      for (double p : new_extremes(*tracked, r.h, r.l, src.d)) out.push_back({end, p, false});
      out.push_back({end, r.c, false});
      continue;
    }
    bars_used = true;
    out.push_back({r.ts, r.o, true});
    worst_pair(out, end, r.l, r.h, src.d);
    out.push_back({end, r.c, false});
  }
  if (until) return out;
  if (const BarRow* lb = src.entry->liveBar.get(); lb && (!newest || lb->ts > *newest)) {
    if (tracked && lb->ts == tracked->start) {
      for (double p : new_extremes(*tracked, lb->h, lb->l, src.d)) out.push_back({src.now, p, false});
    } else if (lb->ts > wm) {
      bars_used = true;
      out.push_back({lb->ts, lb->o, true});
      worst_pair(out, src.now, lb->l, lb->h, src.d);
    }
  }
  if (src.last) out.push_back({src.now, *src.last, true});
  return out;
}

PathOut path(const PathSrc& src, const json& st, int64_t wm) {
  PathOut res;
  if (const builder::TapeSlice* t = src.typed_tape; t && !t->ts.empty() && t->px.size() == t->ts.size()) {
    const int64_t cover = std::max(t->from.value_or(0), t->cover.value_or(0));
    res.cover = cover;
    if (cover > wm) res.obs = bar_points(src, st, wm, cover, res.bars_used);
    // The prints after the watermark up to now (the stamps rise).
    const auto a = std::upper_bound(t->ts.begin(), t->ts.end(), wm) - t->ts.begin();
    const auto b = std::upper_bound(t->ts.begin(), t->ts.end(), src.now) - t->ts.begin();
    for (auto i = a; i < b; ++i)
      if (t->px[i] > 0) res.obs.push_back({t->ts[i], t->px[i], true});
    return res;
  }
  const json* tape = _tape(src.tape);
  if (!tape) {
    res.obs = bar_points(src, st, wm, std::nullopt, res.bars_used);
    return res;
  }
  const int64_t cover = std::max(whole_of(tape, "from"), whole_of(tape, "cover"));
  res.cover = cover;
  if (cover > wm) res.obs = bar_points(src, st, wm, cover, res.bars_used);
  const json& ts = (*tape)["ts"];
  const json& px = (*tape)["px"];
  const size_t n = ts.size();
  // The first print after the watermark and the first after now; a time that is not a
  // number counts as the oldest, so it never breaks the order of the search.
  auto first_after = [&](int64_t t) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (tnum(ts[mid]) <= static_cast<double>(t)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const size_t a = first_after(wm), b = first_after(src.now);
  for (size_t i = a; i < b; ++i) {
    const double p = tnum(px[i]);
    if (p > 0) res.obs.push_back({static_cast<int64_t>(tnum(ts[i])), p, true});
  }
  return res;
}

void store_live_bar(const BarsEntry* entry, json& st) {
  if (entry && entry->liveBar) {
    const BarRow& b = *entry->liveBar;
    st["lb"] = json::array({b.ts, b.h, b.l});
  } else {
    st.erase("lb");
  }
}

int64_t gap_open_min(std::string_view root, int64_t start, int64_t end) {
  if (end - start <= PAPER_CATCHUP_MIN * 60000) return 0;
  int64_t count = 0;
  for (int64_t t = start; t < end && count <= PAPER_CATCHUP_MIN; t += 60000)
    if (builder_ai::market_hours_ok(root, t, "market")) ++count;
  return count;
}

}  // namespace qzv::builder_flow
