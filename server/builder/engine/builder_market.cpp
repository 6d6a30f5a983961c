// The built-in market nodes: the indicator nodes over closed bars.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <span>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ind.hpp"
#include "builder/engine/builder_internal.hpp"
#include "market/analytics_bars.hpp"
#include "market/series.hpp"

namespace qzv::builder {

using builder_spec::_f;
using builder_spec::_price;
namespace ind = builder_ind;

namespace {

// Limits on how many of the newest rows the recursive averages are fed. A node asks for five times
// its length, raised to 600 and held at 6000: length 21 gets 600 rows instead of 105, length 200
// gets 1000. fn_meffort also passes ROWS_CAP on as its limit.
constexpr size_t ROWS_CAP = 600, ROWS_BIG = 6000;

// The default stands in only when _f finds no number. A stored 0 comes back as 0, unlike the mult,
// bands and riseRatio reads further down, which take 0 as not set.
double pnum(const PNode& n, std::string_view id, double def) {
  auto x = _f(n.param(id));
  return x ? *x : def;
}

// A length parameter as a whole number of at least 1 (the catalog's range keeps it sane).
size_t plen(const PNode& n, std::string_view id, double def) {
  // Truncation comes first, so 14.8 gives 14 and 0.9 gives 0, which the next line raises to 1. A
  // value that is not finite also ends as 1, not as the default. The ceiling of 1e6 keeps the cast
  // in range and products such as 5 * len small.
  double x = std::trunc(pnum(n, id, def));
  if (!std::isfinite(x) || x < 1) x = 1;
  return static_cast<size_t>(std::min(x, 1e6));
}

// A value of another JSON type falls back to the default, but an unknown word is returned as it
// stands. Callers therefore compare against the words they know and let the rest fall into their
// last branch.
std::string ptext(const PNode& n, std::string_view id, std::string def) {
  const json& v = n.param(id);
  return v.is_string() ? v.get<std::string>() : def;
}

// The arguments go straight to snprintf, so each one must match its conversion: %zu for size_t, %d
// for int. Text beyond 255 characters is cut off.
std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Turns "no result" into a null output, so a node can set an output by name without checking first
// whether the indicator produced a number.
Value opt_val(std::optional<double> x) { return x ? Value{*x} : Value{}; }

// The size test guards the unsigned subtraction, which would wrap if fewer rows exist than asked
// for. With 700 rows and a count of 600 the copy starts at index 100. Only the row pointers are
// copied, not the bars.
std::vector<RowPtr> newest(const std::vector<RowPtr>& rows, size_t count) {
  const size_t from = rows.size() > count ? rows.size() - count : 0;
  return {rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end()};
}

// A null row becomes a gap instead of being skipped. That keeps index i on the same bar in every
// column taken from one row list, which matters where highs, lows and closes are combined.
ind::Series column(const std::vector<RowPtr>& rows, double BarRow::*field) {
  ind::Series s;
  s.reserve(rows.size());
  for (const auto& r : rows) s.push_back(r ? std::optional<double>(r.get()->*field) : std::nullopt);
  return s;
}

// Runs an indicator node: the entry, at least `need` rows, then the bar memo.
OutPtr with_rows(Ev& ev, const PNode& n, size_t need,
                 const std::function<OutPtr(const std::vector<RowPtr>&)>& compute) {
  // Both checks stand before the memo. Without an entry or enough rows the node finishes with no
  // output set, and compute is never called, so compute may count on having `need` rows.
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  const auto* rows = _rows(ev, n, *e, need);
  if (!rows) return Outs(n).done();
  return _memo(ev, n, *e, [&] { return compute(*rows); });
}

// The simple average is complete once `len` rows exist. The exponential one carries weight from
// older bars, so it also runs with only `len` rows but adds a note until five lengths are there.
OutPtr fn_ma(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 21);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const bool sma = ptext(n, "kind", "ema") == "sma";
    const std::string src = ptext(n, "source", "close");
    if (sma) {
      o.set("value", opt_val(ind::last(ind::sma(_src_series(all, src), static_cast<double>(len)))));
      return o.done();
    }
    // Only the rows this node asks for, so the value does not depend on what other
    // strategies of the market asked for.
    const size_t ask = std::min(ROWS_BIG, std::max(ROWS_CAP, 5 * len));
    // Above length 1200 five lengths exceed the 6000-row limit, so the warm-up note below stays on
    // however long the history is.
    const auto rows = newest(all, ask);
    if (rows.size() < 5 * len)
      ev.note(n, fmt("EMA %zu has %zu of %zu warm-up bars - it can still differ from the settled line", len,
                     rows.size(), 5 * len));
    o.set("value", opt_val(ind::last(ind::ema(_src_series(rows, src), static_cast<double>(len)))));
    return o.done();
  });
}

// A change needs two closes, so 14 changes take 15 rows; hence the one extra row in the request.
OutPtr fn_rsi(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 14);
  return with_rows(ev, n, len + 1, [&](const std::vector<RowPtr>& rows) {
    Outs o(n);
    o.set("value", opt_val(ind::last(ind::rsi(column(rows, &BarRow::c), static_cast<double>(len)))));
    return o.done();
  });
}

// The signal line averages values of the MACD line, which starts only when the slower average has
// its first value. For 12/26/9 that is 26 + 9 - 1 = 34 rows at least.
OutPtr fn_macd(Ev& ev, const PNode& n, const Inputs&) {
  const size_t fast = plen(n, "fast", 12), slow = plen(n, "slow", 26), sig = plen(n, "signal", 9);
  // The two smoothing stages follow each other, so their warm-ups add up: 12/26/9 gives 5 * 26 + 5
  // * 9 = 175 bars. With fewer the outputs are still set, along with a note.
  const size_t warm = 5 * std::max<size_t>({1, fast, slow}) + 5 * std::max<size_t>(1, sig);
  return with_rows(ev, n, std::max(fast, slow) + sig - 1, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const auto rows = newest(all, std::min(ROWS_BIG, std::max(ROWS_CAP, warm)));
    if (rows.size() < warm)
      ev.note(n, fmt("MACD %zu/%zu/%zu has %zu of %zu warm-up bars - it can still differ from the settled line", fast,
                     slow, sig, rows.size(), warm));
    // One call yields all three series, so line, signal and histogram come from the same rows.
    const auto m = ind::macd(column(rows, &BarRow::c), static_cast<double>(fast), static_cast<double>(slow),
                             static_cast<double>(sig));
    o.set("macd", opt_val(ind::last(m.line)));
    o.set("signal", opt_val(ind::last(m.signal)));
    o.set("hist", opt_val(ind::last(m.hist)));
    return o.done();
  });
}

OutPtr fn_bollinger(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 20);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    auto mult = _f(n.param("mult"));
    // A multiplier of 0 counts as not set and becomes 2, so the bands do not collapse onto the
    // middle line. A negative number is passed on unchanged.
    if (!mult || *mult == 0) mult = 2.0;
    // Cutting to the newest `len` rows leaves one full window, whose result is the last element
    // read below.
    const auto b = ind::bollinger(column(newest(all, len), &BarRow::c), static_cast<double>(len), mult);
    o.set("upper", opt_val(ind::last(b.upper)));
    o.set("mid", opt_val(ind::last(b.mid)));
    o.set("lower", opt_val(ind::last(b.lower)));
    return o.done();
  });
}

// All three columns are taken from the same row list, so each index joins the high, low and close
// of one bar.
OutPtr fn_atr(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 14);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& rows) {
    Outs o(n);
    o.set("value", opt_val(ind::last(ind::atr(column(rows, &BarRow::h), column(rows, &BarRow::l),
                                              column(rows, &BarRow::c), static_cast<double>(len)))));
    return o.done();
  });
}

// The window is exactly the newest `len` closed bars. The forming bar is not among the rows, so a
// new extreme shows up only after its bar has closed.
OutPtr fn_highlow(Ev& ev, const PNode& n, const Inputs&) {
  const size_t len = plen(n, "length", 20);
  return with_rows(ev, n, len, [&](const std::vector<RowPtr>& all) {
    Outs o(n);
    const auto rows = newest(all, len);
    o.set("highest", opt_val(ind::last(ind::highest(column(rows, &BarRow::h), static_cast<double>(len)))));
    o.set("lowest", opt_val(ind::last(ind::lowest(column(rows, &BarRow::l), static_cast<double>(len)))));
    return o.done();
  });
}


// ---------------------------------------------------------------------------
// Market data nodes

const json& fld(const json* rec, std::string_view key) {
  // Callers get a reference, so the null for a missing key must outlive the call. Sharing one also
  // lets lookups be chained: a missing outer record gives null, and looking inside that gives null
  // again.
  static const json null_json;
  if (!rec || !rec->is_object()) return null_json;
  auto it = rec->find(std::string(key));
  return it == rec->end() ? null_json : *it;
}

// Without a context this gives a null pointer, the same as a part that is not there. Callers test
// the pointer and the JSON type together and then leave a note.
const json* part(const Ev& ev, std::string_view key) { return ev.ctx ? ev.ctx->part(key) : nullptr; }

// The span only borrows the records held by the entry, so it must not be used after the entry lets
// go of them. An entry without records gives an empty span, which callers check before they take
// the last bar.
std::span<const series::Bar> bar_records(const BarsEntry& e) {
  if (!e.bars) return {};
  return {e.bars->data(), e.bars->size()};
}

// The tick of the evaluation wins over the one stored in the bars entry. Zero or less counts as
// unknown in both places, so callers can divide by the result.
std::optional<double> tick_of(const Ev& ev, const BarsEntry& e) {
  if (ev.tick && *ev.tick > 0) return ev.tick;
  if (std::isfinite(e.tick) && e.tick > 0) return e.tick;
  return std::nullopt;
}

// Reads the live quote and not the bars, so the value can move between bar closes and is not put
// in the bar memo.
OutPtr fn_price(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  if (!ev.live || !ev.live->is_object()) {
    ev.note(n, "no fresh live quote");
    return o.done();
  }
  const std::string f = ptext(n, "field", "last");
  if (f == "mid") {
    // The middle exists only with both sides: 100.0 and 100.5 give 100.25. If one side has no
    // usable price the output stays null instead of leaning on the other side.
    auto b = _price(fld(ev.live, "bid")), a = _price(fld(ev.live, "ask"));
    if (b && a) o.set("value", (*b + *a) / 2.0);
  } else if (f == "bid" || f == "ask") {
    o.set("value", opt_val(_price(fld(ev.live, f))));
  } else {
    // Unknown field names end here too and read the last price.
    o.set("value", opt_val(_price(fld(ev.live, "last"))));
  }
  return o.done();
}

OutPtr fn_bar(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const BarsEntry* e = _entry(ev, n);
  if (!e) return o.done();
  double off = std::trunc(pnum(n, "offset", 0));
  // A negative offset would point past the newest closed bar, so it is treated as 0, the newest
  // one.
  if (!std::isfinite(off) || off < 0) off = 0;
  const size_t offset = static_cast<size_t>(std::min(off, 1e6));
  // Offset counts back from the newest row, so offset 2 needs three rows. This request is also
  // what keeps the unsigned index in the next lines from wrapping.
  const auto* rows = _rows(ev, n, *e, offset + 1);
  if (!rows) return o.done();
  const BarRow& r = *(*rows)[rows->size() - 1 - offset];
  // Maps a number that is not finite to "no value". The range and body branches use it only as a
  // presence test, so a price of 0 still counts as present.
  auto fin = [](double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; };
  const std::string f = ptext(n, "field", "close");
  std::optional<double> v;
  if (f == "range") {
    if (fin(r.h) && fin(r.l)) v = r.h - r.l;
  } else if (f == "body") {
    if (fin(r.c) && fin(r.o)) v = std::fabs(r.c - r.o);
  } else if (f == "delta" || f == "cvd") {
    // These two fields are optional in the row and are empty on a bar without measured flow. That
    // case gets a note, so a null here can be told from a delta of 0.
    v = f == "delta" ? r.d : r.cd;
    if (v && !std::isfinite(*v)) v.reset();
    if (!v) ev.note(n, "no measured order flow on that bar");
  } else if (f == "open") {
    v = fin(r.o);
  } else if (f == "high") {
    v = fin(r.h);
  } else if (f == "low") {
    v = fin(r.l);
  } else if (f == "volume") {
    v = fin(r.v);
  } else {
    // "close" and unknown field names both end here.
    v = fin(r.c);
  }
  o.set("value", opt_val(v));
  return o.done();
}

// Not memoised per closed bar, because the forming bar it prefers changes between closes.
OutPtr fn_vwap(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const BarsEntry* e = _entry(ev, n);
  if (!e) return o.done();
  // The forming bar comes first, then the newest closed one. The raw pointer is only borrowed from
  // the entry, which holds the row for the length of this call.
  const BarRow* r = e->liveBar ? e->liveBar.get() : (e->rows.empty() ? nullptr : e->rows.back().get());
  if (!r) {
    ev.note(n, "no bar yet");
    return o.done();
  }
  const bool second = ptext(n, "which", "session") == "vwap2";
  const auto& vw = second ? r->vwap2 : r->vwap;
  const auto& sd = second ? r->vwsd2 : r->vwsd;
  // _price takes JSON, hence the wrapping. It turns a stored 0 into "no price", so a VWAP of 0 is
  // reported as not computed instead of being shown as a level.
  auto v = vw ? _price(json(*vw)) : std::nullopt;
  if (!v) {
    ev.note(n, "VWAP not computed yet");
    return o.done();
  }
  o.set("vwap", *v);
  // A missing or negative deviation costs only the bands; the VWAP above is already set. A
  // deviation of 0 is accepted and puts both bands on the VWAP.
  if (sd && std::isfinite(*sd) && *sd >= 0) {
    auto k = _f(n.param("bands"));
    // A band factor of 0 counts as not set and becomes 1. With VWAP 100, deviation 1.5 and factor
    // 2 the bands are 103 and 97.
    if (!k || *k == 0) k = 1.0;
    o.set("upper", *v + *k * *sd);
    o.set("lower", *v - *k * *sd);
  }
  return o.done();
}

OutPtr fn_profile(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  // Only the word "prev" selects the previous profile; other words read the session one.
  const json& rec = fld(part(ev, "profile"), ptext(n, "which", "session") == "prev" ? "prev" : "session");
  if (!rec.is_object()) {
    ev.note(n, "profile not available yet");
    return o.done();
  }
  // Each level stands alone: one without a usable price becomes null while the other two keep
  // their values.
  for (const char* k : {"poc", "vah", "val"}) o.set(k, opt_val(_price(fld(&rec, k))));
  return o.done();
}

OutPtr fn_daylevels(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* lv = part(ev, "levels");
  if (!lv || !lv->is_object()) {
    ev.note(n, "day levels not available yet");
    return o.done();
  }
  // A level missing from the record gives a null output without a note; the note above is only for
  // a record that is missing as a whole.
  for (const char* k : {"open", "high", "low", "prevOpen", "prevHigh", "prevLow", "prevClose"})
    o.set(k, opt_val(_price(fld(lv, k))));
  return o.done();
}

// The cvd value comes from the newest row, slope and divergence from the bar records. The value is
// set first, so it survives the early returns that give up on the slope.
OutPtr fn_cvd(Ev& ev, const PNode& n, const Inputs&) {
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  const auto* rows = _rows(ev, n, *e, 1);
  if (!rows) return Outs(n).done();
  return _memo(ev, n, *e, [&] {
    Outs o(n);
    const auto& cd = rows->back()->cd;
    if (cd && std::isfinite(*cd)) o.set("cvd", *cd);
    const auto bars = bar_records(*e);
    if (bars.empty()) {
      ev.note(n, "no bars for the slope");
      return o.done();
    }
    const size_t lookback = plen(n, "lookback", 20);
    // A lookback of 20 steps spans 21 bars, hence the extra one. The minimum keeps the subtraction
    // in the next line from wrapping on a short history.
    const size_t wn = std::min(bars.size(), lookback + 1);
    const auto window = bars.subspan(bars.size() - wn);
    // Counts back from the newest bar while the session stays the same. The slope must not cross a
    // session change, so ten bars split five and five leave a run of five.
    size_t tail = 0;
    const int64_t sess = window.back().session;
    while (tail < window.size() && window[window.size() - 1 - tail].session == sess) ++tail;
    const auto run = window.subspan(window.size() - tail);
    // One bar without measured flow in the run blocks the slope. Such bars in an earlier session
    // do no harm, since the run has already dropped them.
    for (const auto& b : run)
      if (b.ohlc_only) {
        ev.note(n, "no measured order flow in the lookback");
        return o.done();
      }
    // At least six bars are wanted, or lookback + 1 when that is smaller: lookback 20 needs 6,
    // lookback 3 needs 4.
    const size_t need = std::min<size_t>(lookback, 5) + 1;
    if (run.size() < need) {
      ev.note(n, fmt("not enough bars in this session for the slope (%zu of %zu)", run.size(), need));
      return o.done();
    }
    const auto s = analytics::cvd_slope(run, static_cast<int>(lookback));
    if (std::isfinite(s.slope)) o.set("slope", s.slope);
    // Only these three words are passed on; another text leaves the output unset.
    if (s.divergence == "bull" || s.divergence == "bear" || s.divergence == "none") o.set("divergence", s.divergence);
    return o.done();
  });
}

// The delta of the last bar and the z-scores are judged separately: a last bar without measured
// flow adds a note but does not stop the volume score.
OutPtr fn_delta(Ev& ev, const PNode& n, const Inputs&) {
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  const auto* rows = _rows(ev, n, *e, 1);
  if (!rows) return Outs(n).done();
  return _memo(ev, n, *e, [&] {
    Outs o(n);
    const auto& d = rows->back()->d;
    if (d && std::isfinite(*d))
      o.set("delta", *d);
    else
      ev.note(n, "no measured order flow on the last bar");
    const auto bars = bar_records(*e);
    // Takes up to the 20 newest records. The minimum also keeps the unsigned start index from
    // going below zero.
    const auto window = bars.subspan(bars.size() - std::min<size_t>(bars.size(), 20));
    if (window.size() < 2) {
      ev.note(n, "not enough bars for the z-scores");
      return o.done();
    }
    const auto z = analytics::flow_z(window, 20);
    if (std::isfinite(z.vol_z)) o.set("volZ", z.vol_z);
    bool all_flow = true;
    for (const auto& b : window) all_flow = all_flow && !b.ohlc_only;
    // A single bar without measured flow in the window withholds deltaZ, as its delta would
    // distort the mean and spread. volZ is set regardless, because it rests on volume.
    if (all_flow && std::isfinite(z.delta_z)) o.set("deltaZ", z.delta_z);
    return o.done();
  });
}

// A marker's identity: all seven fields, a missing one distinct from any value.
std::string marker_key(const json& m) {
  // dump() keeps the JSON type, so the number 1 and the text "1" give different keys. A missing
  // field is "~|" while an explicit null is "=null|". A marker with only ts 5 and p 1 becomes
  // "=5|=1|~|~|~|~|~|".
  std::string key;
  for (const char* f : {"ts", "p", "q", "s", "k", "ice", "n"}) {
    auto it = m.find(f);
    if (it == m.end())
      key += "~|";
    else
      key += "=" + it->dump() + "|";
  }
  return key;
}

// The totals are counted afresh over the time window on each call, while newTrade depends on the
// state kept for this node between calls. Both use the same filter.
OutPtr fn_bigtrades(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* big = part(ev, "big");
  if (!big || !big->is_array()) {
    ev.note(n, "big trades not available");
    return o.done();
  }
  // Zero or a negative minimum switches the size filter off.
  const double min_qty = std::max(0.0, pnum(n, "minQty", 0));
  const std::string side = ptext(n, "side", "any"), kind = ptext(n, "kind", "any");
  // Translates the words of the kind parameter into the codes in a marker's k field. "iceberg" is
  // absent because it is read from a separate flag.
  static const std::map<std::string, std::string, std::less<>> KIND_OF = {
      {"absorption", "abs"}, {"initiative", "init"}, {"stop", "stop"}, {"sweep", "sweep"}};
  // A marker without a number in q never matches. The summing loop relies on this when it
  // dereferences the quantity without a check.
  auto matches = [&](const json& m) {
    auto q = _f(fld(&m, "q"));
    if (!q) return false;
    if (min_qty > 0 && *q < min_qty) return false;
    const double s = _f(fld(&m, "s")).value_or(0);
    if (side == "buy" && !(s > 0)) return false;
    if (side == "sell" && !(s < 0)) return false;
    // Only a JSON true counts, not the number 1. Returning before the k test lets one marker
    // answer to both "iceberg" and its own kind.
    if (kind == "iceberg") return fld(&m, "ice") == true;
    if (kind != "any") {
      auto it = KIND_OF.find(kind);
      const json& k = fld(&m, "k");
      if (it == KIND_OF.end() || !k.is_string() || k.get<std::string>() != it->second) return false;
    }
    return true;
  };
  double minutes = std::trunc(pnum(n, "minutes", 5));
  if (!std::isfinite(minutes) || minutes < 1) minutes = 1;
  // The window is in milliseconds and includes its lower edge: with 1 minute, a marker exactly
  // 60000 ms old still counts and one of 60001 ms does not.
  const int64_t from = ev.data_now - static_cast<int64_t>(minutes) * 60000;
  // The watermark must be read before _seen_step is called below, since that call is handed this
  // same state object.
  json& st = ev.state(n);
  const bool first = !st.contains("wm") || !st["wm"].is_number();
  const int64_t wm = first ? 0 : static_cast<int64_t>(st["wm"].get<double>());
  std::vector<builder_spec::SeenItem> cands;
  double count = 0, vol = 0, buy = 0, sell = 0;
  const json* lastm = nullptr;
  int64_t last_ts = 0;
  for (const auto& m : *big) {
    if (!m.is_object()) continue;
    auto t = _f(fld(&m, "ts"));
    if (!t) continue;
    // Casting a double outside the int64 range is undefined, so the timestamp is clamped first.
    const int64_t ts = static_cast<int64_t>(std::trunc(std::clamp(*t, -9e18, 9e18)));
    // Candidates are collected before the filter, so markers that do not match go through the seen
    // step too. The comparison includes the watermark itself, because another marker can arrive
    // with the same timestamp; the key tells them apart.
    if (first || ts >= wm) cands.push_back({ts, marker_key(m), m});
    if (ts >= from && matches(m)) {
      const double q = *_f(fld(&m, "q"));
      const double s = _f(fld(&m, "s")).value_or(0);
      count += 1;
      vol += q;
      if (s > 0) buy += q;
      if (s < 0) sell += q;
      // With equal timestamps the later marker in the array wins, so lastPrice follows the order
      // of arrival in the list.
      if (!lastm || ts >= last_ts) {
        lastm = &m;
        last_ts = ts;
      }
    }
  }
  // An item handed back by the seen step must still lie in the window and pass the filter before
  // it raises the event.
  bool fresh = false;
  if (auto seen = builder_spec::_seen_step(st, cands))
    for (const auto& it : *seen)
      if (it.ts >= from && matches(it.item)) fresh = true;
  // An empty window is a real answer here: count and volumes are 0, while lastPrice stays unset
  // because there is no trade to take it from.
  o.set("count", count).set("volume", vol).set("buyVol", buy).set("sellVol", sell);
  if (lastm) o.set("lastPrice", opt_val(_price(fld(lastm, "p"))));
  o.set("newTrade", fresh);
  return o.done();
}

OutPtr fn_speed(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* sp = part(ev, "speed");
  if (!sp || !sp->is_array()) {
    ev.note(n, "speed of tape not available");
    return o.done();
  }
  auto t = ind::speed_trend(*sp);
  if (!t) {
    ev.note(n, "speed of tape has nothing to compare yet");
    return o.done();
  }
  o.set("vps", t->vps);
  // The last element is read only after speed_trend has given a result, so the array has been
  // examined by then.
  o.set("tps", opt_val(_f(fld(&sp->back(), "tps"))));
  const std::optional<double> ratio = std::isfinite(t->ratio) ? std::optional<double>(t->ratio) : std::nullopt;
  o.set("ratio", opt_val(ratio));
  auto rise = _f(n.param("riseRatio"));
  if (!rise || *rise == 0) rise = 1.25;
  // With too few trades the answer is a firm false, even at a high ratio. With enough trades but
  // no finite ratio the output stays unset, which means unknown and not false. The comparison
  // accepts a ratio equal to the threshold.
  if (t->trades < ind::SP_MIN_TRADES)
    o.set("rising", false);
  else if (ratio)
    o.set("rising", *ratio >= *rise);
  return o.done();
}

OutPtr fn_meffort(Ev& ev, const PNode& n, const Inputs&) {
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  // Length and threshold come from the context's meta part and not from the node's parameters,
  // which is why both are also handed to _memo as extra values at the end.
  const json& me = fld(part(ev, "meta"), "meffort");
  auto len_v = _f(fld(&me, "length"));
  // A missing length or one below 2 becomes 21; otherwise the fraction is dropped and the cast
  // bounded, so 30.7 gives 30. The threshold differs: 0 is kept and only a missing or negative one
  // becomes 0.6.
  const int length = !len_v || *len_v < 2 ? 21 : static_cast<int>(std::min(std::trunc(*len_v), 1e6));
  auto thr_v = _f(fld(&me, "threshold"));
  const double threshold = !thr_v || *thr_v < 0 ? 0.6 : *thr_v;
  return _memo(
      ev, n, *e,
      [&] {
        Outs o(n);
        const auto bars = bar_records(*e);
        // Measures the unbroken run of bars with measured flow that ends at the newest bar. An
        // older gap cuts off all that lies before it, so 20 measured bars after one unmeasured bar
        // count as 20.
        size_t tail = 0;
        while (tail < bars.size() && !bars[bars.size() - 1 - tail].ohlc_only) ++tail;
        if (tail < static_cast<size_t>(length)) {
          ev.note(n, fmt("M-Effort needs %d bars with measured order flow (%zu)", length, tail));
          return o.done();
        }
        auto tick = tick_of(ev, *e);
        if (!tick) {
          ev.note(n, "no tick size");
          return o.done();
        }
        analytics::MEffortParams p;
        p.length = length;
        p.threshold = threshold;
        p.limit = static_cast<int>(ROWS_CAP);
        // Only the measured run is passed on, so no bar without order flow enters the calculation.
        const auto r = analytics::m_effort(bars.subspan(bars.size() - tail), *tick, p);
        if (!r.bias.empty() && std::isfinite(r.bias.back())) o.set("bias", r.bias.back());
        if (!r.zone.empty()) o.set("zone", static_cast<double>(r.zone.back()));
        return o.done();
      },
      {Value{static_cast<double>(length)}, Value{threshold}});
}

OutPtr fn_forecast(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json& next = fld(part(ev, "forecast"), "next");
  const json& stale = fld(&next, "stale");
  // Only a boolean true marks the forecast as stale; a missing flag counts as current.
  if (!next.is_object() || (stale.is_boolean() && stale.get<bool>())) {
    ev.note(n, "no current forecast");
    return o.done();
  }
  const json& dir = fld(&next, "dir");
  // Another direction leaves dir unset, without a note. Confidence is still judged on its own
  // below.
  if (dir == "up")
    o.set("dir", std::string("long"));
  else if (dir == "down")
    o.set("dir", std::string("short"));
  else if (dir == "flat")
    o.set("dir", std::string("neutral"));
  auto conf = _f(fld(&next, "conf"));
  // A confidence outside 0 to 1 is dropped, not clamped: 1.2 gives no value.
  if (conf && *conf >= 0 && *conf <= 1) o.set("conf", *conf);
  return o.done();
}

OutPtr fn_book(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* book = part(ev, "book");
  // The tick is required because the depth range is given in ticks. Here only the tick of the
  // evaluation counts, as there is no bars entry to fall back on.
  if (!book || !book->is_object() || !ev.tick || !(*ev.tick > 0)) {
    ev.note(n, "no live depth for this market");
    return o.done();
  }
  using Level = std::pair<double, double>;
  // Drops malformed levels, unusable prices and sizes of 0 or less, so the sums and the best
  // prices below see only levels with real size.
  auto side = [&](const char* key) {
    std::vector<Level> out;
    const json& lv = fld(book, key);
    if (!lv.is_array()) return out;
    for (const auto& x : lv) {
      if (!x.is_array() || x.size() < 2) continue;
      auto p = _price(x[0]);
      auto s = _f(x[1]);
      if (p && s && *s > 0) out.emplace_back(*p, *s);
    }
    return out;
  };
  const auto bids = side("bids"), asks = side("asks");
  if (bids.empty() || asks.empty()) {
    ev.note(n, "the book is empty");
    return o.done();
  }
  const double tick = *ev.tick;
  // Ten ticks of 0.25 reach 2.5 from the best price. The added millionth of a tick keeps a level
  // exactly on the edge from being lost to rounding.
  const double span = static_cast<double>(plen(n, "ticks", 10)) * tick + tick * 1e-6;
  // The best prices are searched for, so the levels need not arrive sorted. Both sides are known
  // to be non-empty here, which front() needs.
  double best_bid = bids.front().first, best_ask = asks.front().first;
  for (const auto& b : bids) best_bid = std::max(best_bid, b.first);
  for (const auto& a : asks) best_ask = std::min(best_ask, a.first);
  // Sums one side within reach and records its largest level. The strict comparison keeps the
  // first of two equally large levels.
  auto near = [](const std::vector<Level>& lv, auto inside, const char* size_id, const char* price_id,
                 const char* big_id, Outs& out) {
    double total = 0;
    const Level* big = nullptr;
    for (const auto& l : lv)
      if (inside(l.first)) {
        total += l.second;
        if (!big || l.second > big->second) big = &l;
      }
    out.set(size_id, total);
    if (big) {
      out.set(price_id, big->first);
      out.set(big_id, big->second);
    }
    return total;
  };
  const double bs = near(bids, [&](double p) { return p >= best_bid - span; }, "bidSize", "bigBidPrice", "bigBidSize", o);
  const double as = near(asks, [&](double p) { return p <= best_ask + span; }, "askSize", "bigAskPrice", "bigAskSize", o);
  // Runs from -1, all size on the ask side, to 1, all on the bid side. Sizes 14 and 3 give 11 /
  // 17, about 0.65.
  if (bs + as > 0) o.set("imbalance", (bs - as) / (bs + as));
  return o.done();
}

OutPtr fn_stats(Ev& ev, const PNode& n, const Inputs&) {
  const BarsEntry* e = _entry(ev, n);
  if (!e) return Outs(n).done();
  return _memo(ev, n, *e, [&] {
    Outs o(n);
    const auto bars = bar_records(*e);
    if (bars.empty()) {
      ev.note(n, "no closed bar yet");
      return o.done();
    }
    const series::Bar& b = bars.back();
    const std::string metric = ptext(n, "metric", "deltaVol");
    // Metrics that need trades split by side. On a bar without measured flow they are refused with
    // a note, so an unmeasured bar does not show up as a balanced one.
    static const std::set<std::string, std::less<>> FLOW = {
        "askVol", "bidVol", "deltaVol", "maxDelta", "minDelta", "deltaNT", "deltaPct", "deltaDly",
        "deltaEffort", "cotH", "cotL", "cotBar", "highRatio", "lowRatio", "barRatio"};
    if (b.ohlc_only && FLOW.count(metric)) {
      ev.note(n, "no measured order flow on the last bar");
      return o.done();
    }
    if (metric == "totNT" && !b.trades_known) {
      ev.note(n, "trade count unknown on the last bar");
      return o.done();
    }
    auto tick = tick_of(ev, *e);
    if (!tick) return o.done();
    const json row = analytics::to_json(analytics::bar_stats(b, *tick));
    // The metric parameter is used directly as a key of the computed record, so an unknown name
    // finds nothing and leaves the value unset.
    if (auto it = row.find(metric); it != row.end()) o.set("value", opt_val(_f(*it)));
    return o.done();
  });
}

}  // namespace

// The keys are the type names that nodes in a strategy carry, so renaming one cuts off the
// strategies using it. Assignment replaces a function already registered under the same name.
void register_market_fns(Engine& e) {
  e.node_fn["ma"] = fn_ma;
  e.node_fn["rsi"] = fn_rsi;
  e.node_fn["macd"] = fn_macd;
  e.node_fn["bollinger"] = fn_bollinger;
  e.node_fn["atr"] = fn_atr;
  e.node_fn["highlow"] = fn_highlow;
  e.node_fn["price"] = fn_price;
  e.node_fn["bar"] = fn_bar;
  e.node_fn["vwap"] = fn_vwap;
  e.node_fn["profile"] = fn_profile;
  e.node_fn["daylevels"] = fn_daylevels;
  e.node_fn["cvd"] = fn_cvd;
  e.node_fn["delta"] = fn_delta;
  e.node_fn["bigtrades"] = fn_bigtrades;
  e.node_fn["speed"] = fn_speed;
  e.node_fn["meffort"] = fn_meffort;
  e.node_fn["forecast"] = fn_forecast;
  e.node_fn["book"] = fn_book;
  e.node_fn["stats"] = fn_stats;
}

}  // namespace qzv::builder
