// The order-book port's ladders, dispatcher and seed budget.
#include "builder/ports/builder_ports4.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "builder/engine/builder_spec.hpp"
#include "market/series.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ports4 {

using builder_spec::_f;
using domhistory::DomColumn;
using domhistory::FlatBook;

// Equality goes through builder_spec::_eq and not ==, so both comparisons share that function's
// idea of equal.
bool _ge(double a, double b) { return a > b || builder_spec::_eq(a, b); }

// The quotient is rounded, not truncated, because binary division can land just under a whole
// number: 0.3 / 0.1 gives 2.9999999999999996, which must become tick 3 and not 2. The tick must be
// nonzero; _book_ladder checks this before calling.
int64_t price_tick(double price, double tick) {
  return static_cast<int64_t>(pyfmt::round_half_even(price / tick));
}

// ---------------------------------------------------------------------------
// Ladders

namespace {

// For ticks inside the depth a side covers, where a missing key means a known empty level, not an
// unknown one.
Size at_or_zero(const std::map<int64_t, double>& side, int64_t t) {
  auto it = side.find(t);
  return it == side.end() ? 0.0 : it->second;
}

}  // namespace

// Answers in three ways: a size, 0.0 for a level known to be empty, or nullopt for unknown. With
// bids 100 down to 95 and asks 102 up to 108, tick 97 without a row and tick 101 between the bests
// both give 0.0, while tick 94 lies past the covered depth and falls back to extra. Bids are
// tested first, so they win if the sides overlap. The code reads db and da after checking only bb
// and ba, so each pair must be set together.
Size Ladder::size(int64_t t) const {
  auto last_seen = [&](int64_t k) -> Size {
    auto it = extra.find(k);
    if (it == extra.end()) return std::nullopt;
    return it->second.first;
  };
  const bool have_bids = bb.has_value(), have_asks = ba.has_value();
  if (have_bids && t <= *bb && t >= *db) return at_or_zero(bids, t);
  if (have_bids && t < *db) return last_seen(t);
  if (have_asks && t >= *ba && t <= *da) return at_or_zero(asks, t);
  if (have_asks && t > *da) return last_seen(t);
  if (have_bids && have_asks) return 0.0;
  // With a side missing there is no spread to call empty, so a tick beyond the one known best is
  // unknown unless extra remembers it.
  return last_seen(t);
}

// Looks at one side alone and never consults extra. Ticks on the far side of that side's best are
// known to be empty; ticks deeper than its last level are unknown.
Size Ladder::side_size(bool below, int64_t t) const {
  if (below) {
    if (!bb) return std::nullopt;
    if (t > *bb) return 0.0;
    if (t >= *db) return at_or_zero(bids, t);
    return std::nullopt;
  }
  if (!ba) return std::nullopt;
  if (t < *ba) return 0.0;
  if (t <= *da) return at_or_zero(asks, t);
  return std::nullopt;
}

Ladder _book_ladder(const LiveBook& book, double tick) {
  Ladder L;
  // Written as a negation so that a NaN tick is rejected along with zero and negative ones. The
  // empty ladder then answers nullopt everywhere.
  if (!(tick > 0)) return L;
  auto fill = [&](const std::vector<std::pair<double, double>>& rows, std::map<int64_t, double>& side) {
    for (const auto& [p, s] : rows) {
      // Rows with no size are dropped before they reach the map, since a zero row at the edge
      // would otherwise stretch the best or the covered depth.
      if (!std::isfinite(p) || !std::isfinite(s) || !(p > 0) || !(s > 0)) continue;
      // Adds instead of assigning because several prices can round to the same tick.
      side[price_tick(p, tick)] += s;
    }
  };
  fill(book.bids, L.bids);
  fill(book.asks, L.asks);
  // The map sorts ascending, so the best bid is the last key and the deepest bid the first; asks
  // are the other way round.
  if (!L.bids.empty()) L.bb = L.bids.rbegin()->first, L.db = L.bids.begin()->first;
  if (!L.asks.empty()) L.ba = L.asks.begin()->first, L.da = L.asks.rbegin()->first;
  return L;
}

// A flat book alternates tick and size, best level first, so the best tick is the front and the
// deepest tick sits second from the end. That last lookup relies on an even number of elements.
Ladder _col_ladder(const DomColumn& col) {
  Ladder L;
  auto fill = [](const FlatBook& flat, std::map<int64_t, double>& side) {
    for (size_t i = 0; i + 1 < flat.size(); i += 2) side[flat[i]] = static_cast<double>(flat[i + 1]);
  };
  const FlatBook& b = *col.bids;
  const FlatBook& a = *col.asks;
  fill(b, L.bids);
  fill(a, L.asks);
  if (b.size() >= 2) L.bb = b.front(), L.db = b[b.size() - 2];
  if (a.size() >= 2) L.ba = a.front(), L.da = a[a.size() - 2];
  return L;
}

// Binary search over the pairs, in the order given by descending. For bids {100,5, 98,2}, tick 99
// is inside the range but has no pair and gives 0.0, while 97 and 101 are outside it and give
// nullopt.
Size _flat_size(const FlatBook& flat, int64_t t, bool descending) {
  const size_t n = flat.size() / 2;
  if (n == 0) return std::nullopt;
  const int64_t first = flat[0], last = flat[2 * (n - 1)];
  if (descending ? (t > first || t < last) : (t < first || t > last)) return std::nullopt;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int64_t k = flat[2 * mid];
    if (descending ? k > t : k < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < n && flat[2 * lo] == t) return static_cast<double>(flat[2 * lo + 1]);
  return 0.0;
}

Size _side_size_col(const DomColumn& col, bool below, int64_t t) {
  const FlatBook& flat = below ? *col.bids : *col.asks;
  if (flat.size() < 2) return std::nullopt;
  // Has to precede _flat_size, which reports a tick beyond the best as unknown, whereas here it is
  // a known empty level.
  if (below ? t > flat[0] : t < flat[0]) return 0.0;
  return _flat_size(flat, t, below);
}

// Yields one slot per tick, with slot t - lo holding tick t. An empty side gives nullopt, and a
// reversed range on a non-empty side gives an empty vector. For bids {100,5, 98,2} over 97 to 101
// the slots are unknown, 2, 0, 5, 0.
std::optional<std::vector<Size>> _flat_range(const FlatBook& flat, bool below, int64_t lo, int64_t hi) {
  const size_t n = flat.size() / 2;
  if (n == 0) return std::nullopt;
  std::vector<Size> out;
  if (hi < lo) return out;
  out.assign(static_cast<size_t>(hi - lo + 1), Size{});
  const int64_t best = flat[0], deepest = flat[2 * (n - 1)];
  // One search for the first level at or beyond lo (bids descend, so walk from hi down).
  if (below) {
    size_t a = 0, b = n;
    while (a < b) {
      const size_t m = (a + b) / 2;
      if (flat[2 * m] > hi) a = m + 1;
      else b = m;
    }
    size_t k = a;
    // Runs downward to match the descending bids, so k only moves forward and the whole range
    // takes a single pass over the levels.
    for (int64_t t = hi; t >= lo; --t) {
      Size s;
      if (t > best)
        s = 0.0;
      else if (t < deepest)
        s = std::nullopt;
      else {
        while (k < n && flat[2 * k] > t) ++k;
        s = k < n && flat[2 * k] == t ? static_cast<double>(flat[2 * k + 1]) : 0.0;
      }
      out[static_cast<size_t>(t - lo)] = s;
    }
  } else {
    size_t a = 0, b = n;
    while (a < b) {
      const size_t m = (a + b) / 2;
      if (flat[2 * m] < lo) a = m + 1;
      else b = m;
    }
    size_t k = a;
    // Mirror of the bid walk: asks ascend, so the ticks are visited upward.
    for (int64_t t = lo; t <= hi; ++t) {
      Size s;
      if (t < best)
        s = 0.0;
      else if (t > deepest)
        s = std::nullopt;
      else {
        while (k < n && flat[2 * k] < t) ++k;
        s = k < n && flat[2 * k] == t ? static_cast<double>(flat[2 * k + 1]) : 0.0;
      }
      out[static_cast<size_t>(t - lo)] = s;
    }
  }
  return out;
}

RangeLadder _range_ladder(const DomColumn& col, int64_t lo, int64_t hi) {
  RangeLadder R;
  R.lo = lo;
  R.hi = hi;
  R.bids = _flat_range(*col.bids, true, lo, hi);
  R.asks = _flat_range(*col.asks, false, lo, hi);
  if (col.bids->size() >= 2) R.bb = col.bids->front();
  if (col.asks->size() >= 2) R.ba = col.asks->front();
  return R;
}

// Ticks outside the prepared window are unknown even if the source column had them, so the window
// must cover every tick a caller will ask for.
Size RangeLadder::size(int64_t t) const {
  if (t < lo || t > hi) return std::nullopt;
  const size_t i = static_cast<size_t>(t - lo);
  if (bb && t <= *bb) return bids ? (*bids)[i] : Size{};
  if (ba && t >= *ba) return asks ? (*asks)[i] : Size{};
  if (bb && ba) return 0.0;
  return std::nullopt;
}

Size RangeLadder::side_size(bool below, int64_t t) const {
  if (t < lo || t > hi) return std::nullopt;
  const auto& side = below ? bids : asks;
  if (!side) return std::nullopt;
  return (*side)[static_cast<size_t>(t - lo)];
}

// Needs cols sorted by ts. The result is also the number of columns at or before ts: for 10, 20,
// 30 and ts 20 it is 2. It equals cols.size() when no column is later, so check it before
// indexing.
size_t _first_after(const std::vector<DomColumn>& cols, int64_t ts) {
  return static_cast<size_t>(
      std::upper_bound(cols.begin(), cols.end(), ts, [](int64_t t, const DomColumn& c) { return t < c.ts; }) -
      cols.begin());
}

bool _snap(const DomColumn& col) { return !col.bids->empty() || !col.asks->empty(); }

// The static empty vector lets a source of another type return a valid reference. Otherwise the
// reference points into the payload and must not outlive it.
const std::vector<DomColumn>& _cols(const PortArg& src) {
  static const std::vector<DomColumn> NONE;
  const DomPayload* d = src.as<DomPayload>();
  return d ? d->cols : NONE;
}

// ---------------------------------------------------------------------------
// Seed budget

namespace {

struct SpentEntry {
  uint64_t id;
  std::string sig;
  int64_t work;
};

// Guards _spent; each function that touches the deque takes it for the length of its own call.
std::mutex _SPENT_LOCK;
std::deque<SpentEntry> _spent;  // in the order the entries were made

bool is_map(const PortArg& a) { return a.payload() != nullptr || a.value().is_object(); }

// Identity of a source: the payload's serial. A JSON map has no serial and is never
// charged (the context hands payload objects).
std::optional<uint64_t> identity(const PortArg& a) {
  if (const builder::Payload* p = a.payload()) return p->serial;
  return std::nullopt;
}

// Floors instead of casting directly, so -1.5 becomes -2 and not -1.
int64_t kw_int(const PortCall& call, const char* key, int64_t def = 0) {
  auto x = _f(call.named_json(key));
  return x ? static_cast<int64_t>(std::floor(*x)) : def;
}
double kw_num(const PortCall& call, const char* key, double def = 0) {
  auto x = _f(call.named_json(key));
  return x ? *x : def;
}

// A missing fromTs or upto reads as 0, so a call that leaves it out counts as a seed.
bool is_seed(const std::string& op, const PortCall& call) {
  if (op == "presence" || op == "watchseed" || op == "tapeagg" || op == "tapepath") return true;
  if (op == "bandage" || op == "levelcols") return kw_num(call, "fromTs") == 0;
  if (op == "closezones") return kw_num(call, "upto") == 0;
  return false;
}

// Counts prints with frm <= ts <= to, both ends included, in a tape sorted by ts. For 10, 20, 20,
// 30 with both bounds at 20 the count is 2. Without to, it counts through the end.
int64_t prints_from(const TapeSlice* tape, double frm, std::optional<double> to) {
  if (!tape || tape->ts.empty()) return 0;
  auto a = std::lower_bound(tape->ts.begin(), tape->ts.end(), frm,
                            [](int64_t t, double f) { return static_cast<double>(t) < f; });
  auto b = tape->ts.end();
  if (to)
    b = std::upper_bound(tape->ts.begin(), tape->ts.end(), *to,
                         [](double v, int64_t t) { return v < static_cast<double>(t); });
  // When to lies before frm, b can fall before a, and the count is then 0 instead of negative.
  return b > a ? b - a : 0;
}

int64_t ladder_rows(const PortArg& a) {
  if (const TradedLadder* t = a.as<TradedLadder>()) return static_cast<int64_t>(t->cells.size());
  const json& j = a.value();
  if (j.is_array() || j.is_object()) return static_cast<int64_t>(j.size());
  return 0;
}

}  // namespace

// Predicts the work of a call from counts alone, without running it. book_port adds the result to
// what the source has already spent, so it should stay in the same units as the work the ops
// report.
int64_t _estimate(const std::string& op, const PortCall& call) {
  const PortArg& src = call.arg(0);
  const TapeSlice* tape = src.as<TapeSlice>();
  if (op == "tapeagg") {
    const double frm = kw_num(call, "frm"), to = kw_num(call, "to");
    return prints_from(tape, frm, to) / 3 + 1;
  }
  if (op == "tapepath") {
    const int64_t n = prints_from(tape, kw_num(call, "frm"), std::nullopt);
    return n / 10 + n / 3 + 1;
  }
  if (op == "closezones") {
    const std::string mode = call.named_json("mode").is_string() ? call.named_json("mode").get<std::string>() : "session";
    double live = kw_num(call, "liveFrom");
    // The +1 makes the window start strictly after winFrom for whole timestamps.
    if (mode == "since") live = std::max(live, kw_num(call, "winFrom") + 1);
    int64_t bound = ladder_rows(call.arg(1)) + prints_from(tape, live, std::nullopt);
    // The bars: those with a ts; their footprint cells (rolling: both window ends).
    int64_t bars = 0, cells = 0;
    std::optional<double> first_start;
    if (const ClosedBars* cb = call.arg(2).as<ClosedBars>(); cb && cb->bars) {
      for (const auto& b : *cb->bars) {
        ++bars;
        cells += static_cast<int64_t>(b.levels.size());
        if (!first_start) first_start = static_cast<double>(b.ts);
      }
    } else if (const json& bj = call.arg(2).value(); bj.is_array()) {
      for (const auto& b : bj) {
        auto ts = b.is_object() ? _f(b.value("ts", json(nullptr))) : std::nullopt;
        // JSON bars without a usable ts are skipped entirely, including their levels.
        if (!ts) continue;
        ++bars;
        if (!first_start) first_start = *ts;
        auto lv = b.find("levels");
        if (lv != b.end() && lv->is_object()) cells += static_cast<int64_t>(lv->size());
      }
    }
    bound += bars;
    if (mode == "rolling") {
      const double window = std::max(1.0, kw_num(call, "seconds", 300)) * 1000.0;
      const double start = first_start ? *first_start : kw_num(call, "liveFrom");
      // Reaches back one window before the first bar, and each print counts twice because it
      // passes both ends of the window.
      bound += 2 * prints_from(tape, start - 1 - window, std::nullopt);
    } else {
      bound += cells;
    }
    return bound;
  }
  if (op == "bandage" || op == "levelcols" || op == "presence" || op == "watchseed") {
    const DomPayload* d = src.as<DomPayload>();
    const int64_t n = d ? static_cast<int64_t>(d->cols.size()) : 0;
    // Also covers a source that is not a DomPayload: n is then 0, so d can be dereferenced below
    // this line.
    if (n < 2) return 0;
    const int64_t width = std::max<int64_t>(1, d->colMs);
    // Columns per sample. With sampleMs 1000 and columns of 250 ms it is 4; a sample shorter than
    // a column would give 0, so it is raised to 1 to keep the divisions below valid.
    const int64_t stride = std::max<int64_t>(1, static_cast<int64_t>(kw_num(call, "sampleMs", 1000)) / width);
    if (op == "bandage") {
      const json& rule = call.named_json("rule");
      // Every column counts once and each sampled one again: 1000 columns at stride 4 give 1250,
      // with the sampled share multiplied by THICK_UNITS for the thick rule.
      return n + (n / stride) * (rule == "thick" ? THICK_UNITS : 1);
    }
    if (op == "levelcols") {
      const int64_t start = kw_int(call, "startTs");
      const auto it = std::lower_bound(d->cols.begin(), d->cols.end(), start,
                                       [](const DomColumn& c, int64_t t) { return c.ts < t; });
      // Only columns from startTs on are counted, plus one: 10 columns with 4 before the start
      // give 7 units of REPLAY_UNITS.
      return REPLAY_UNITS * (n - (it - d->cols.begin()) + 1);
    }
    const int64_t base = 2 * n + n / stride;
    if (op == "presence") return base;
    const PortArg* t = call.named("tape");
    const int64_t p = t && t->as<TapeSlice>() ? static_cast<int64_t>(t->as<TapeSlice>()->size()) : 0;
    return base + REPLAY_UNITS * (n + 1) + p / 10 + p / 3;
  }
  return 0;
}

// Fingerprint of a source's current state. A tape with serial 7, no to, gen 3 and 120 prints gives
// "7|N|N|3|120". When any part changes, the signature stops matching and the source's spending
// starts again from zero.
std::optional<std::string> _sig(const PortArg& src) {
  auto id = identity(src);
  if (!id) return std::nullopt;
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("N"); };
  std::string s = std::to_string(*id) + "|";
  if (const DomPayload* d = src.as<DomPayload>())
    return s + std::to_string(d->last) + "|N|N|" + std::to_string(d->cols.size());
  if (const TapeSlice* t = src.as<TapeSlice>())
    return s + "N|" + opt(t->to) + "|" + opt(t->gen) + "|" + std::to_string(t->size());
  return s + "N|N|N|-1";
}

// An entry with an outdated signature counts as nothing spent; it stays in place until _charge
// replaces it.
int64_t _spent_of(uint64_t id, const std::string& sig) {
  std::lock_guard<std::mutex> g(_SPENT_LOCK);
  for (const auto& e : _spent)
    if (e.id == id) return e.sig == sig ? e.work : 0;
  return 0;
}

void _charge(uint64_t id, const std::string& sig, int64_t work) {
  std::lock_guard<std::mutex> g(_SPENT_LOCK);
  auto it = std::find_if(_spent.begin(), _spent.end(), [&](const SpentEntry& e) { return e.id == id; });
  if (it == _spent.end() || it->sig != sig) {
    // The outdated entry goes first, so that it does not take a slot and push out another source.
    // Erasing invalidates the iterator, which is why it is taken afresh after the push.
    if (it != _spent.end()) _spent.erase(it);
    while (_spent.size() >= _SPENT_KEEP) _spent.pop_front();
    _spent.push_back(SpentEntry{id, sig, 0});
    it = std::prev(_spent.end());
  }
  it->work += work;
}

void _spent_reset() {
  std::lock_guard<std::mutex> g(_SPENT_LOCK);
  _spent.clear();
}

size_t _spent_size() {
  std::lock_guard<std::mutex> g(_SPENT_LOCK);
  return _spent.size();
}

// ---------------------------------------------------------------------------
// Dispatch

std::shared_ptr<BookResult> op_tapeagg(const PortCall& call);
std::shared_ptr<BookResult> op_tapepath(const PortCall& call);
std::shared_ptr<BookResult> op_zones(const PortCall& call);
std::shared_ptr<BookResult> op_closezones(const PortCall& call);
std::shared_ptr<BookResult> op_bands(const PortCall& call);
std::shared_ptr<BookResult> op_bandage(const PortCall& call);
std::shared_ptr<BookResult> op_levelcols(const PortCall& call);
std::shared_ptr<BookResult> op_presence(const PortCall& call);
std::shared_ptr<BookResult> op_watchseed(const PortCall& call);

namespace {

using OpFn = std::shared_ptr<BookResult> (*)(const PortCall&);

// Built on the first call and constant afterwards, so lookups need no lock.
const std::map<std::string, OpFn>& OPS() {
  static const std::map<std::string, OpFn> ops = {
      {"tapeagg", op_tapeagg}, {"tapepath", op_tapepath}, {"zones", op_zones}, {"closezones", op_closezones},
      {"bands", op_bands}, {"bandage", op_bandage}, {"levelcols", op_levelcols}, {"presence", op_presence},
      {"watchseed", op_watchseed}};
  return ops;
}

// A result without a numeric work field is charged as 0.
int64_t work_of(const BookResult& r) {
  auto it = r.data.find("work");
  if (it == r.data.end() || !it->is_number()) return 0;
  return static_cast<int64_t>(std::floor(it->get<double>()));
}

}  // namespace

// Looks up the op, then applies the budget only where it matters. Seeds may be deferred and are
// charged; later bandage and levelcols calls are charged but never deferred; other calls, and
// sources that are not maps, go straight to the op. An unknown op throws before any work is done.
PortArg book_port(const PortCall& call) {
  const std::string op = call.op.value_or("");
  auto it = OPS().find(op);
  if (it == OPS().end()) throw std::out_of_range("unknown order-book op '" + op + "'");
  const PortArg& src = call.arg(0);
  if (!is_map(src)) return PortArg(std::shared_ptr<const BookResult>(it->second(call)));
  const bool seed = is_seed(op, call);
  if (!seed && op != "bandage" && op != "levelcols") return PortArg(std::shared_ptr<const BookResult>(it->second(call)));
  const auto id = identity(src);
  const auto sig = _sig(src);
  if (seed && id && sig) {
    const int64_t spent = _spent_of(*id, *sig);
    // The estimate is consulted only once more than a quarter of the budget is gone, so one large
    // seed can still run on a fresh source. If the budget were 100, a source at 25 would run
    // whatever the estimate, while one at 26 with an estimate of 75 would be deferred.
    if (spent >= SEED_BUDGET || (spent > SEED_BUDGET / 4 && spent + _estimate(op, call) > SEED_BUDGET)) {
      auto r = std::make_shared<BookResult>();
      // Deferral is an ordinary result, not an error: the op does not run and nothing is charged.
      r->data = json{{"deferred", true}};
      return PortArg(std::shared_ptr<const BookResult>(r));
    }
  }
  std::shared_ptr<BookResult> r = it->second(call);
  // Charges the work the op reported, not the estimate, under the signature taken before it ran.
  // An op that throws is not charged.
  if (id && sig) _charge(*id, *sig, work_of(*r));
  return PortArg(std::shared_ptr<const BookResult>(r));
}

}  // namespace qzv::builder_ports4
