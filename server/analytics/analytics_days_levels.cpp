// Key levels a day trader draws, read from a finished days answer alone, so they
// sit on exactly the candles the window shows.
#include <algorithm>
#include <cmath>

#include "analytics/analytics_days.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace {

// The answer's settings, read once by raw_levels; the defaults stand where the answer lacks a
// usable value. The day pointers point into the answer, which must outlive this and stay
// unchanged.
struct Ctx {
  std::vector<const json*> days;
  double tick = 0;
  int64_t row = 1;
  int dec = 2;
  double pct = 70;
  std::string tz;
};

// Snaps to the nearest tick, then rounds away the binary remainder of the product. With a tick of
// 0.25, 102.6 is 410.4 ticks, so 410 and 102.5; a half such as 410.5 goes to the even 410. The
// tick must be above zero.
double grid(const Ctx& c, double price) {
  return pyfmt::round_to(pyfmt::round_half_even(price / c.tick) * c.tick, c.dec);
}

// The middle of a row given by its bottom tick, by the POC price rule.
std::optional<double> row_middle(const Ctx& c, double bottom) {
  // Wrapping the tick in a profile with just a POC reuses that rule, so a node and a POC on the
  // same row get the same price.
  return profile_prices(json{{"poc", bottom}}, c.row, c.tick, c.dec).poc;
}

// Where a level's line begins: s0, or t when s0 is missing or zero, or 0 when neither is usable.
int64_t start_of(const json& day) {
  for (const char* key : {"s0", "t"}) {
    const auto v = num(day.value(key, json()));
    if (v && *v != 0) return static_cast<int64_t>(*v);
  }
  return 0;
}

// A missing key becomes null and so an empty result. The day must be an object, which raw_levels
// ensures when it collects the days.
std::optional<double> field(const json& day, const char* key) { return num(day.value(key, json())); }

void add(const Ctx& c, json& out, const std::string& id, const std::string& kind, const std::string& label,
         std::optional<double> price, int64_t t0, const char* group, json zone = nullptr) {
  // Callers pass a price without checking it: a missing or non-finite one simply yields no level.
  if (!price || !std::isfinite(*price)) return;
  out.push_back({{"id", id},
                 {"kind", kind},
                 {"label", label},
                 {"price", grid(c, *price)},
                 {"t0", t0},
                 {"group", group},
                 {"zone", std::move(zone)}});
}

// The object test comes first because value() throws on other JSON types.
bool has_poc(const json& profile) { return profile.is_object() && num(profile.value("poc", json())).has_value(); }

// The position in LEVEL_GROUPS, lower being more important. An unknown group gets the size of the
// list and so ranks behind the known ones.
size_t priority(const json& level) {
  const std::string g = level.value("group", "");
  for (size_t i = 0; i < LEVEL_GROUPS.size(); ++i) {
    if (LEVEL_GROUPS[i] == g) return i;
  }
  return LEVEL_GROUPS.size();
}

}  // namespace

// Appends the levels group by group: prior day, overnight, initial balance, previous week, naked
// POCs, volume nodes. A group whose data is missing is skipped, and the order of appending matters
// later, since merge_levels keeps it among levels of the same group. The result is an empty array
// when the answer has no days or no positive tick.
json raw_levels(const json& answer) {
  json out = json::array();
  if (!answer.is_object()) return out;
  Ctx c;
  if (answer.contains("days") && answer["days"].is_array()) {
    for (const json& d : answer["days"]) {
      if (d.is_object()) c.days.push_back(&d);
    }
  }
  c.tick = num(answer.value("tick", json())).value_or(0.0);
  // Written as a negation so that a NaN tick is refused too; prices are divided by the tick
  // further on.
  if (c.days.empty() || !(c.tick > 0.0)) return out;
  const json& rt = answer.value("rowTicks", json());
  // At least 1, because the row size is later a divisor and a loop step: zero would keep the
  // row-filling loop from ending.
  if (rt.is_number_integer()) c.row = std::max<int64_t>(rt.get<int64_t>(), 1);
  const json& pd = answer.value("priceDecimals", json());
  if (pd.is_number_integer() && pd.get<int64_t>() >= 0) c.dec = static_cast<int>(pd.get<int64_t>());
  if (const auto p = num(answer.value("valueAreaPct", json())); p && *p != 0) c.pct = *p;
  c.tz = answer.value("tz", "");

  // The last day is the reference for the rest, so the days must come oldest first. It may still
  // be running.
  const json& ref = *c.days.back();
  const bool running = ref.value("partial", false) == true;
  std::optional<double> last = field(ref, "last");
  if (!last) last = field(ref, "c");

  // Prior day.
  if (c.days.size() >= 2) {
    const json& p = *c.days[c.days.size() - 2];
    const int64_t t0 = start_of(p);
    add(c, out, "pdh", "pdh", "PDH", field(p, "h"), t0, "prior");
    add(c, out, "pdl", "pdl", "PDL", field(p, "l"), t0, "prior");
    add(c, out, "pdc", "pdc", "PDC", field(p, "c"), t0, "prior");
    // The volume profile is preferred and the TPO profile stands in when the former has no POC.
    // The pointer goes to the profile inside the answer, and has_poc has shown that the key exists
    // before the const lookup.
    const json* prof = nullptr;
    if (has_poc(p.value("vp", json()))) {
      prof = &p["vp"];
    } else if (has_poc(p.value("tpo", json()))) {
      prof = &p["tpo"];
    }
    if (prof) {
      const ProfilePrices pp = profile_prices(*prof, c.row, c.tick, c.dec);
      add(c, out, "pdpoc", "pdpoc", "PD POC", pp.poc, t0, "prior");
      add(c, out, "pdvah", "pdvah", "PD VAH", pp.vah, t0, "prior");
      add(c, out, "pdval", "pdval", "PD VAL", pp.val, t0, "prior");
    }
  }

  // Overnight and initial balance, on Chicago time.
  const std::optional<int64_t> ref_date = parse_iso(ref.value("date", ""));
  const int64_t s0 = static_cast<int64_t>(field(ref, "s0").value_or(0));
  const int64_t s1 = static_cast<int64_t>(field(ref, "s1").value_or(0));
  if (c.tz == "America/Chicago" && s0 != 0 && s1 != 0 && ref_date) {
    const DayZone z = zone(c.tz);
    // Chicago wall time is first written as if it were UTC, then converted. For 2026-03-04
    // midnight is 1772582400000; 08:30 makes it 1772613000000, and the six hours of winter offset
    // give 1772634600000.
    const int64_t midnight = (*ref_date - 719163) * 86400000;
    const int64_t ib0 = z.local_to_utc_ms(midnight + int64_t{IB_OPEN_MIN} * 60000);
    const int64_t ib1 = z.local_to_utc_ms(midnight + int64_t{IB_END_MIN} * 60000);
    std::optional<double> onh, onl, ibh, ibl;
    bool after_ib = false;
    const json& tail = answer.value("tail15", json());
    if (tail.is_object()) {
      const json &t = tail.value("t", json()), &h = tail.value("h", json()), &l = tail.value("l", json());
      // The three lists are read in step, so the shortest one sets the count.
      const size_t n = t.is_array() && h.is_array() && l.is_array() ? std::min({t.size(), h.size(), l.size()}) : 0;
      for (size_t i = 0; i < n; ++i) {
        const auto ts = num(t[i]), hi = num(h[i]), lo = num(l[i]);
        // The session includes s0 and excludes s1; a candle lacking a number is passed over.
        if (!ts || !hi || !lo || *ts < s0 || *ts >= s1) continue;
        // A candle belongs to the part in which it starts. value_or seeds the extremes with the
        // first candle, so no artificial start value can leak into a level.
        if (*ts < ib0) {
          onh = std::max(onh.value_or(*hi), *hi);
          onl = std::min(onl.value_or(*lo), *lo);
        } else if (*ts < ib1) {
          ibh = std::max(ibh.value_or(*hi), *hi);
          ibl = std::min(ibl.value_or(*lo), *lo);
        } else {
          // A candle starting at or after the end of the balance proves that the balance is
          // complete.
          after_ib = true;
        }
      }
    }
    add(c, out, "onh", "onh", "ONH", onh, s0, "overnight");
    add(c, out, "onl", "onl", "ONL", onl, s0, "overnight");
    // On a running day the balance high and low could still move, so they wait for that proof; a
    // finished day needs none.
    if (after_ib || !running) {
      add(c, out, "ibh", "ibh", "IBH", ibh, ib0, "ib");
      add(c, out, "ibl", "ibl", "IBL", ibl, ib0, "ib");
    }
  }

  // Previous calendar week, only when the answer reaches back before it.
  if (ref_date) {
    // For Wednesday 2026-03-04 monday is 03-02 and prev is 02-23, so the week covers dates from
    // 02-23 up to but excluding 03-02.
    const int64_t monday = *ref_date - weekday_of(*ref_date);
    const int64_t prev = monday - 7;
    std::optional<double> wh, wl;
    int64_t t0 = 0;
    bool first = true, before = false;
    for (const json* d : c.days) {
      const auto od = parse_iso(d->value("date", ""));
      if (!od) continue;
      if (*od < prev) before = true;
      if (*od >= prev && *od < monday) {
        if (first) t0 = start_of(*d);
        first = false;
        if (const auto h = field(*d, "h")) wh = std::max(wh.value_or(*h), *h);
        if (const auto l = field(*d, "l")) wl = std::min(wl.value_or(*l), *l);
      }
    }
    // A day before the week shows that the answer was not cut off inside it. Otherwise the high
    // and low might come from part of the week.
    if (!first && before) {
      add(c, out, "pwh", "pwh", "PWH", wh, t0, "week");
      add(c, out, "pwl", "pwl", "PWL", wl, t0, "week");
    }
  }

  // The naked POCs and the nodes are chosen by their distance from the last price, so without one
  // the work ends here.
  if (!last) return out;

  // Naked POCs: no later day traded through them.
  struct Naked {
    size_t i;
    double price;
  };
  std::vector<Naked> naked;
  // The reference day's own POC is left out, as no later day could have tested it, but its range
  // does count against the older ones.
  for (size_t i = 0; i + 1 < c.days.size(); ++i) {
    const json& vp = c.days[i]->value("vp", json());
    if (!has_poc(vp)) continue;
    const auto price = row_middle(c, *num(vp["poc"]));
    if (!price) continue;
    bool touched = false;
    for (size_t j = i + 1; j < c.days.size() && !touched; ++j) {
      const auto l = field(*c.days[j], "l"), h = field(*c.days[j], "h");
      // Both ends count: a low or high exactly on the POC touches it. A day without a low or high
      // touches nothing.
      touched = l && h && *l <= *price && *price <= *h;
    }
    if (!touched) naked.push_back({i, *price});
  }
  std::stable_sort(naked.begin(), naked.end(), [&](const Naked& a, const Naked& b) {
    const double da = std::fabs(a.price - *last), db = std::fabs(b.price - *last);
    // Nearest to the last price first, the newer day on a tie. With last at 33, POCs at 32 and 34
    // tie and the later day's goes first.
    if (da != db) return da < db;
    return a.i > b.i;
  });
  for (size_t k = 0; k < naked.size() && k < NPOC_MAX; ++k) {
    const json& d = *c.days[naked[k].i];
    const std::string date = d.value("date", "");
    add(c, out, "npoc:" + date, "npoc", "nPOC " + (date.size() > 5 ? date.substr(5) : std::string()),
        naked[k].price, start_of(d), "naked");
  }

  // Volume nodes of the completed days' composite profile.
  std::vector<const json*> done(c.days.begin(), running ? c.days.end() - 1 : c.days.end());
  std::map<int64_t, double> composite;
  std::vector<double> spans;
  for (const json* d : done) {
    const json& vp = d->value("vp", json());
    if (vp.is_object() && vp.contains("rows") && vp["rows"].is_array()) {
      for (const json& r : vp["rows"]) {
        if (!r.is_array() || r.size() < 2 || !r[0].is_number_integer()) continue;
        const auto v = num(r[1]);
        if (!v) continue;
        // Volumes of the same bottom tick add up over the days. The map keeps the ticks in rising
        // order, which the steps below rely on.
        composite[r[0].get<int64_t>()] += *v;
      }
    }
    const auto h = field(*d, "h"), l = field(*d, "l");
    if (h && l) spans.push_back(*h - *l);
  }
  if (composite.empty() || spans.empty()) return out;
  std::vector<analytics::WeightedRow> rows;
  const int64_t lowest = composite.begin()->first;
  const bool on_grid = std::all_of(composite.begin(), composite.end(),
                                   [&](const auto& kv) { return pyfmt::floor_mod(kv.first - lowest, c.row) == 0; });
  if (on_grid) {
    // Rows without trades are filled in with zero weight, so that neighbours in the list are
    // neighbours in price. With rows of 4 ticks, 400 and 408 get an empty 404 between them. Ticks
    // off a common grid are passed on as they are.
    for (int64_t b = lowest; b <= composite.rbegin()->first; b += c.row) {
      auto it = composite.find(b);
      rows.push_back({b, it == composite.end() ? 0.0 : it->second});
    }
  } else {
    for (const auto& [b, v] : composite) rows.push_back({b, v});
  }
  const std::span<const analytics::WeightedRow> view(rows);
  const analytics::ValueArea va = analytics::value_area(view, c.pct);
  analytics::Nodes nodes = analytics::peaks_and_valleys(view, 4, 1.8, 0.3);
  // The composite POC is offered as a high-volume node even when the peak test misses it, provided
  // it has volume.
  if (va.poc && std::find(nodes.peaks.begin(), nodes.peaks.end(), *va.poc) == nodes.peaks.end()) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.tick == *va.poc; });
    if (it != rows.end() && it->weight > 0) nodes.peaks.push_back(*va.poc);
  }
  std::sort(spans.begin(), spans.end());
  const size_t ns = spans.size();
  // The median day range, so one extreme day hardly widens the reach. Spans of 4, 6, 10 and 20
  // give (6 + 10) / 2 = 8.
  const double med = ns % 2 ? spans[ns / 2] : (spans[ns / 2 - 1] + spans[ns / 2]) / 2.0;
  const double reach = NODE_SPAN * med;
  const int64_t t0 = start_of(done.empty() ? *c.days.front() : *done.front());
  // Drops repeated ticks, keeps rows within reach of the last price and takes the nearest
  // NODE_MAX. Pairs compare by distance first, then by bottom tick, so the lower row wins a tie.
  auto pick = [&](std::vector<int64_t> ticks, const char* kind) {
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    std::vector<std::pair<double, int64_t>> near;  // (distance, bottom)
    std::vector<double> mids;
    for (int64_t b : ticks) {
      const auto mid = row_middle(c, static_cast<double>(b));
      if (mid && std::fabs(*mid - *last) <= reach) near.push_back({std::fabs(*mid - *last), b});
    }
    std::sort(near.begin(), near.end());
    for (size_t k = 0; k < near.size() && k < NODE_MAX; ++k) {
      const int64_t b = near[k].second;
      const bool hvn = std::string_view(kind) == "hvn";
      // The zone runs from the row's bottom to its top: with a tick of 0.25 and one-tick rows, 410
      // gives 102.5 to 102.75.
      json zone = hvn ? json::array({grid(c, static_cast<double>(b) * c.tick),
                                     grid(c, static_cast<double>(b + c.row) * c.tick)})
                      : json(nullptr);
      add(c, out, std::string(kind) + ":" + std::to_string(b), kind, hvn ? "HVN" : "LVN",
          row_middle(c, static_cast<double>(b)), t0, "node", std::move(zone));
    }
  };
  pick(nodes.peaks, "hvn");
  pick(nodes.valleys, "lvn");
  return out;
}

// Takes the levels from most to least important and folds each into the first kept one within the
// tolerance. The kept level retains its id, price and t0, so a more important level is never moved
// by a lesser one.
json merge_levels(const json& levels, double tick) {
  std::vector<const json*> order;
  for (const json& l : levels) order.push_back(&l);
  std::stable_sort(order.begin(), order.end(),
                   [](const json* a, const json* b) { return priority(*a) < priority(*b); });
  // The tiny factor lets a gap of exactly MERGE_TICKS ticks pass despite floating-point rounding.
  const double tol = static_cast<double>(MERGE_TICKS) * tick * 1.000000001;
  std::vector<json> kept;
  for (const json* l : order) {
    // NaN fails the comparison below, so a level without a price is kept on its own.
    const double price = num(l->value("price", json())).value_or(NAN);
    json* into = nullptr;
    for (json& k : kept) {
      // The distance is to the kept price, which stays put, so merges do not chain. With a
      // tolerance of 0.5 and 10.0 kept first, 10.5 joins it but 11.0 does not.
      if (std::fabs(num(k["price"]).value_or(NAN) - price) <= tol) {
        into = &k;
        break;
      }
    }
    if (!into) {
      kept.push_back(*l);
      continue;
    }
    const std::string label = l->value("label", "");
    const std::string have = (*into)["label"].get<std::string>();
    bool known = false;
    // Compares whole parts between slashes, since a plain substring search would find PD inside
    // PDH and lose a label.
    for (size_t a = 0; a <= have.size();) {
      size_t b = have.find('/', a);
      if (b == std::string::npos) b = have.size();
      if (have.compare(a, b - a, label) == 0 && b - a == label.size()) known = true;
      a = b + 1;
    }
    if (!known) (*into)["label"] = have + "/" + label;
    // The kept level takes over the first zone offered to it and does not replace one it has.
    if ((*into)["zone"].is_null() && l->contains("zone") && !(*l)["zone"].is_null()) (*into)["zone"] = (*l)["zone"];
  }
  std::stable_sort(kept.begin(), kept.end(), [](const json& a, const json& b) {
    const double pa = num(a["price"]).value_or(0), pb = num(b["price"]).value_or(0);
    if (pa != pb) return pa < pb;
    return priority(a) < priority(b);
  });
  json out = json::array();
  for (json& k : kept) out.push_back(std::move(k));
  return out;
}

json key_levels(const json& answer) {
  const json levels = raw_levels(answer);
  if (levels.empty()) return levels;
  return merge_levels(levels, num(answer.value("tick", json())).value_or(0.0));
}

}  // namespace qzv::analytics_days
