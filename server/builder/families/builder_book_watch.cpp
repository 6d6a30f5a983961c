// The level watch: follows one level or band of the book through the heatmap history
// and the tape. A newly watched level is seeded once from its history (with its
// events held back, so that a new watch never rings on the past) and then moved on
// by the new columns and prints of each evaluation: contact episodes, shrinking
// before contact, halving during one, refills, and whether it went (pulled or
// consumed) or came back. The last consumed bands give the origin and the waymark.
#include "builder/families/builder_book_watch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_util.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;
using builder_ports4::_ge;

// ---------------------------------------------------------------------------
// Bubble rows

namespace {

std::mutex bubble_mu;
std::shared_ptr<const BubbleRows> bubble_entry;  // guarded by bubble_mu; replaced whole

}  // namespace

// Hands out shared ownership of the current entry, so its rows stay alive for a reader after
// _bubble_rows puts another entry in its place.
std::shared_ptr<const BubbleRows> _bubble_cache() {
  std::lock_guard<std::mutex> lk(bubble_mu);
  return bubble_entry;
}

// One entry serves the whole process. It matches on the same list pointer and the exact tick size,
// not on equal contents, so callers that alternate between two lists rebuild the rows on each
// switch.
std::shared_ptr<const BubbleRows> _bubble_rows(const builder::JsonPtr& list, double tick) {
  {
    std::lock_guard<std::mutex> lk(bubble_mu);
    if (bubble_entry && bubble_entry->list == list && bubble_entry->tick == tick) return bubble_entry;
  }
  // Built outside the lock; two threads that miss at once both build, the later wins.
  auto fresh = std::make_shared<BubbleRows>();
  fresh->list = list;
  fresh->tick = tick;
  // A null list, a list that is no array or a tick of zero or less gives an entry without rows,
  // which is cached like any other.
  if (list && list->is_array() && tick > 0) {
    for (const auto& m : *list) {
      if (!m.is_object()) continue;
      const auto ts = _f(m.value("ts", json(nullptr)));
      const auto p = _f(m.value("p", json(nullptr)));
      if (!ts || !p) continue;
      // A marker without a readable size gets side 0. The verdict looks for side 1 or -1, so such
      // a marker never counts as consuming a level.
      const double s = _f(m.value("s", json(nullptr))).value_or(0);
      fresh->rows.push_back(BubbleRow{static_cast<int64_t>(*ts), builder_ports4::price_tick(*p, tick),
                                      s > 0 ? 1 : s < 0 ? -1 : 0});
    }
    // Time has to be the leading sort key, because the verdict finds its window in these rows by
    // binary search on ts.
    std::sort(fresh->rows.begin(), fresh->rows.end(), [](const BubbleRow& a, const BubbleRow& b) {
      return std::tie(a.ts, a.tick, a.side) < std::tie(b.ts, b.tick, b.side);
    });
  }
  std::shared_ptr<const BubbleRows> out = std::move(fresh);
  std::lock_guard<std::mutex> lk(bubble_mu);
  bubble_entry = out;
  return out;
}

// ---------------------------------------------------------------------------
// Catalog entry and needs

json levelwatch_entry() {
  return _node(
      "levelwatch", "market", "Level watch",
      "Watches one level or band in the heatmap history and the tape for contact, holding, shrinking before contact, "
      "halving, refills, being pulled or consumed, lids, and where bands were consumed.",
      J({_in("near", "Level / near edge", "num"), _in("far", "Far edge", "num", true),
         _in("latch", "Latch", "bool", true), _in("reset", "Reset", "bool", true)}),
      J({_out("price", "Watched level", "num", "price"), _out("size", "Size now", "num", "int"),
         _out("peak", "Peak size", "num", "int"), _out("traded", "Traded at level", "num", "int"),
         _out("contact", "Contact", "bool", "bool", true), _out("touched", "Touched", "bool", "bool"),
         _out("tests", "Tests", "num", "int"), _out("shrank", "Shrank before contact", "bool", "bool"),
         _out("halved", "Halved at contact", "bool", "bool"), _out("held", "Held", "bool", "bool"),
         _out("refills", "Refills", "num", "int"), _out("rising", "Volume rising", "bool", "bool"),
         _out("empty", "All levels empty", "bool", "bool"), _out("pulled", "Pulled", "bool", "bool", true),
         _out("consumed", "Consumed", "bool", "bool", true), _out("returned", "Returned", "bool", "bool", true),
         _out("lid", "Lid", "bool", "bool"), _out("origin", "Last consumed (origin)", "num", "price"),
         _out("waymark", "Consumed before (waymark)", "num", "price")}),
      J({_enum("side", "Book side", "auto",
               {{"auto", "Auto (by position when first tracked)"}, {"bid", "Bid"}, {"ask", "Ask"}}),
         _int("contactTicks", "Contact within", 0, 0, 3, group("Contact")),
         _int("episodeSec", "New test after", 60, 5, 600, group("Contact")),
         _float("shrinkPct", "Shrink before contact", 10.0, 1.0, 100.0, group("Contact")),
         _int("halveSec", "Halving window", 20, 1, 120, group("Contact")),
         _float("halvePct", "Halving loss", 50.0, 10.0, 95.0, group("Contact")),
         _float("dipPct", "Refill dip", 30.0, 5.0, 95.0, group("Refill")),
         _float("backPct", "Refill back to", 90.0, 50.0, 150.0, group("Refill")),
         _int("returnSec", "Refill / return within", 10, 1, 120, group("Refill")),
         _enum("consumeBy", "Consumed when", "either",
               {{"either", "Traded volume or bubbles"},
                {"volume", "Traded volume >= size (Doc 2)"},
                {"bubbles", "Bubbles on the band end (Doc 3)"}},
               group("Gone")),
         _float("consumePct", "Traded vs size", 100.0, 10.0, 500.0, group("Gone")),
         _int("lidSec", "Lid look-back", 300, 0, 3600, group("Gone")),
         _enum("originEdge", "Origin edge", "near", {{"near", "Near"}, {"far", "Far"}}, group("Gone")),
         _enum("waymarkEdge", "Waymark edge", "far", {{"far", "Far"}, {"near", "Near"}}, group("Gone")),
         _int("stepSec", "Rising step", 5, 1, 60, group("Volume")), _int("steps", "Rising steps", 3, 2, 6, group("Volume"))}),
      J({"book", "dom"}));
}

// Needs are shared between nodes, so the minutes of history are only raised to DOM_MINUTES and a
// larger request already present is kept. An entry that is not a number counts as 0.
void _needs_levelwatch(const json&, const std::string&, builder::Needs& needs) {
  needs.book = true;
  needs.big = true;
  int64_t dom = 0;
  if (auto it = needs.extra.find("domMin"); it != needs.extra.end() && it->is_number()) dom = it->get<int64_t>();
  needs.extra["domMin"] = std::max(dom, DOM_MINUTES);
  _raise_tape(needs, TAPE_SECONDS);
}

// ---------------------------------------------------------------------------
// Watched levels

namespace {

using TS = std::pair<int64_t, double>;  // (time, size)

// An open drop in size that may turn into a refill: R is the largest size before it, ts the column
// that showed it, and traded0 the traded total as of the column before, so prints inside the dip's
// own column count towards it.
struct Dip {
  double R = 0;
  int64_t ts = 0;
  double traded0 = 0;
};

// The record of a level that went. R is the largest size before it went and base the traded total
// from which consuming volume is measured. fin is set once the return window is over; verdict
// stays empty while it is undecided.
struct Gone {
  int64_t ts = 0;
  double R = 0;
  double base = 0;
  bool fin = false;
  std::optional<std::string> verdict;
};

// One tracked span. Held in locals while its columns and prints are replayed and
// written back to the node state once at the end.
struct Level {
  int64_t id = 0, lo = 0, hi = 0;
  bool bid = true;
  int64_t start = 0;
  bool complete = false;
  std::optional<bool> lid;
  // Watermark of the history: the port is asked for columns from here on, and advance moves it
  // forward only.
  int64_t wmCol = 0;
  // Together with wmN this marks how far the tape has been booked. While it is empty, reading
  // begins at the first print at or after start.
  std::optional<int64_t> wmTs;
  int64_t wmN = 0;
  std::optional<double> size;
  // Peak size per tick: entry i belongs to tick lo + i, so the length must stay hi - lo + 1. A
  // column of any other width is refused by col.
  std::vector<double> lpk;
  bool oov = false, passed = false, empty = false;
  double peak = 0;
  int64_t peakTs = 0;
  // Traded totals that work together: traded grows with each print inside the span, peakTraded is
  // its value when the peak was set, sincePeak the volume since then, and tradedCol its value at
  // the last column read.
  double peakTraded = 0, sincePeak = 0, traded = 0, tradedCol = 0;
  bool shrank = false;
  std::optional<int64_t> lastHit;
  int64_t tests = 0;
  // Start of the latest contact episode and the traded total just before its first print. Both
  // stay after the episode ends and may still serve as a volume base in went.
  std::optional<int64_t> cTs;
  double cTraded = 0;
  bool halved = false;
  // The falling order makes the front the largest size in the window, found without a scan. hq
  // covers the halving window of a contact, hist the refill and return window.
  std::deque<TS> hq, hist;  // sizes strictly falling from front to back
  std::optional<Dip> dip;
  // Reference size for hidden refills; hacc gathers the volume traded into the span since the mark
  // was set. Empty while a dip or a gone record is open.
  std::optional<double> hmark;
  double hacc = 0;
  std::optional<Gone> gone;
  int64_t refills = 0;
  std::set<std::string> evt;
  // Number of the evaluation in which the level was last current. It decides which overlapping
  // level is reused.
  int64_t used = 0;

  // The edge the price reaches first: the top of a bid band, the bottom of an ask band.
  int64_t near_edge() const { return bid ? hi : lo; }
  int64_t far_edge() const { return bid ? lo : hi; }
};

json oi(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }
json od(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
// These small readers treat a missing key and a value of the wrong type alike, giving the default
// or an empty optional, so an incomplete stored record still loads.
int64_t gi(const json& j, const char* k, int64_t def = 0) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : def;
}
double gd(const json& j, const char* k, double def = 0) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<double>() : def;
}
bool gb(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::optional<int64_t> goi(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<int64_t>();
}
std::optional<double> god(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<bool> gob(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

json queue_json(const std::deque<TS>& q) {
  json a = json::array();
  for (const auto& p : q) a.push_back(json::array({p.first, p.second}));
  return a;
}
std::deque<TS> queue_of(const json& j, const char* k) {
  std::deque<TS> q;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return q;
  for (const auto& p : *it)
    if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number())
      q.emplace_back(p[0].get<int64_t>(), p[1].get<double>());
  return q;
}

// Counterpart of level_of. Levels live in the node state between evaluations, so a field missing
// from either function falls back to its default on the next one.
json level_json(const Level& L) {
  json j = json::object();
  j["id"] = L.id;
  j["lo"] = L.lo;
  j["hi"] = L.hi;
  j["side"] = L.bid ? "bid" : "ask";
  j["start"] = L.start;
  j["complete"] = L.complete;
  j["lid"] = L.lid ? json(*L.lid) : json(nullptr);
  j["wmCol"] = L.wmCol;
  j["wmTs"] = oi(L.wmTs);
  j["wmN"] = L.wmN;
  j["size"] = od(L.size);
  j["lpk"] = L.lpk;
  j["oov"] = L.oov;
  j["passed"] = L.passed;
  j["empty"] = L.empty;
  j["peak"] = L.peak;
  j["peakTs"] = L.peakTs;
  j["peakTraded"] = L.peakTraded;
  j["sincePeak"] = L.sincePeak;
  j["traded"] = L.traded;
  j["tradedCol"] = L.tradedCol;
  j["shrank"] = L.shrank;
  j["lastHit"] = oi(L.lastHit);
  j["tests"] = L.tests;
  j["cTs"] = oi(L.cTs);
  j["cTraded"] = L.cTraded;
  j["halved"] = L.halved;
  j["hq"] = queue_json(L.hq);
  j["hist"] = queue_json(L.hist);
  j["dip"] = L.dip ? json{{"R", L.dip->R}, {"ts", L.dip->ts}, {"traded0", L.dip->traded0}} : json(nullptr);
  j["hmark"] = od(L.hmark);
  j["hacc"] = L.hacc;
  if (L.gone)
    j["gone"] = json{{"ts", L.gone->ts},
                     {"R", L.gone->R},
                     {"base", L.gone->base},
                     {"final", L.gone->fin},
                     {"verdict", L.gone->verdict ? json(*L.gone->verdict) : json(nullptr)}};
  else
    j["gone"] = nullptr;
  j["refills"] = L.refills;
  j["evt"] = L.evt;
  j["used"] = L.used;
  return j;
}

Level level_of(const json& j) {
  Level L;
  L.id = gi(j, "id");
  L.lo = gi(j, "lo");
  L.hi = gi(j, "hi");
  L.bid = j.value("side", json("bid")) != "ask";
  L.start = gi(j, "start");
  L.complete = gb(j, "complete");
  L.lid = gob(j, "lid");
  L.wmCol = gi(j, "wmCol");
  L.wmTs = goi(j, "wmTs");
  L.wmN = gi(j, "wmN");
  L.size = god(j, "size");
  // Sized from lo..hi and not from the stored list, so a short list is padded with zeros and a
  // long one cut. This keeps the width that col compares with.
  L.lpk.assign(static_cast<size_t>(std::max<int64_t>(0, L.hi - L.lo + 1)), 0.0);
  if (auto it = j.find("lpk"); it != j.end() && it->is_array())
    for (size_t i = 0; i < it->size() && i < L.lpk.size(); ++i)
      if ((*it)[i].is_number()) L.lpk[i] = (*it)[i].get<double>();
  L.oov = gb(j, "oov");
  L.passed = gb(j, "passed");
  L.empty = gb(j, "empty");
  L.peak = gd(j, "peak");
  L.peakTs = gi(j, "peakTs", L.start);
  L.peakTraded = gd(j, "peakTraded");
  L.sincePeak = gd(j, "sincePeak");
  L.traded = gd(j, "traded");
  L.tradedCol = gd(j, "tradedCol");
  L.shrank = gb(j, "shrank");
  L.lastHit = goi(j, "lastHit");
  L.tests = gi(j, "tests");
  L.cTs = goi(j, "cTs");
  L.cTraded = gd(j, "cTraded");
  L.halved = gb(j, "halved");
  L.hq = queue_of(j, "hq");
  L.hist = queue_of(j, "hist");
  if (auto it = j.find("dip"); it != j.end() && it->is_object())
    L.dip = Dip{gd(*it, "R"), gi(*it, "ts"), gd(*it, "traded0")};
  L.hmark = god(j, "hmark");
  L.hacc = gd(j, "hacc");
  if (auto it = j.find("gone"); it != j.end() && it->is_object()) {
    Gone g{gi(*it, "ts"), gd(*it, "R"), gd(*it, "base"), gb(*it, "final"), std::nullopt};
    if (auto v = it->find("verdict"); v != it->end() && v->is_string()) g.verdict = v->get<std::string>();
    L.gone = std::move(g);
  }
  L.refills = gi(j, "refills");
  if (auto it = j.find("evt"); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) L.evt.insert(e.get<std::string>());
  L.used = gi(j, "used");
  return L;
}

// Strictly below, and not within the tolerance of the limit.
bool below(double v, double limit) { return v < limit && !_eq(v, limit); }

// ---------------------------------------------------------------------------
// The replay of one level

// The working parameters and the node-wide state one evaluation moves the levels with.
struct Watch {
  Ev& ev;
  const PNode& n;
  json& consumed;  // the node's consumed bands, oldest first
  std::set<std::string> notes;  // verdict notes, written once each at the end
  std::shared_ptr<const TapeSlice> tape;
  builder::PortArg dom;
  const PortFn* port = nullptr;
  int64_t colMs = 500;

  int64_t ct = 0, episode = 0, halveMs = 0, ret = 0, step = 0, steps = 0, lidMs = 0;
  double shrink = 0, halve = 0, dipf = 0, back = 0, consume = 0;
  std::string consumeBy;
  builder::JsonPtr big;  // the context's marker list, null when it is not a list
  double tick = 0;
  int64_t now = 0;
  std::shared_ptr<const BubbleRows> rows;  // built on first use

  // Turns the parameters into working units: seconds become milliseconds and percentages become
  // fractions, while contactTicks stays in ticks. The market must have a tick size, as ev.tick is
  // dereferenced here.
  Watch(Ev& e, const PNode& node, json& cons) : ev(e), n(node), consumed(cons) {
    ct = n.param_int("contactTicks", 0);
    episode = n.param_int("episodeSec", 60) * 1000;
    shrink = _num(n, "shrinkPct", 10.0) / 100;
    halveMs = n.param_int("halveSec", 20) * 1000;
    halve = _num(n, "halvePct", 50.0) / 100;
    dipf = _num(n, "dipPct", 30.0) / 100;
    back = _num(n, "backPct", 90.0) / 100;
    ret = n.param_int("returnSec", 10) * 1000;
    consumeBy = n.param_text("consumeBy");
    if (consumeBy != "volume" && consumeBy != "bubbles") consumeBy = "either";
    consume = _num(n, "consumePct", 100.0) / 100;
    step = n.param_int("stepSec", 5) * 1000;
    steps = n.param_int("steps", 3);
    lidMs = n.param_int("lidSec", 300) * 1000;
    const json* b = ev.ctx ? ev.ctx->part("big") : nullptr;
    if (b && b->is_array() && ev.ctx->base) big = ev.ctx->base->big;
    tick = *ev.tick;
    now = ev.data_now;
  }

  // Once fetched, the same rows serve all levels of this evaluation, even if another thread
  // replaces the cached entry meanwhile.
  const BubbleRows& bubble_rows() {
    if (!rows) rows = _bubble_rows(big, tick);
    return *rows;
  }

  void raise(Level& L, const char* e, bool seeding) {
    if (!seeding) L.evt.insert(e);
  }

  // -- prints --

  void contact(Level& L, int64_t ts, bool seeding) {
    ++L.tests;
    L.cTs = ts;
    L.cTraded = L.traded;
    L.halved = false;
    L.hq.clear();
    if (L.size && *L.size > 0 && !L.passed) L.hq.emplace_back(ts, *L.size);
    raise(L, "contact", seeding);
  }

  // The prints idx[pos..] earlier than limit, in tape order.
  void prints(Level& L, const std::vector<size_t>& idx, size_t& pos, int64_t limit, bool seeding) {
    const bool marked = L.hmark.has_value();
    const TapeSlice& t = *tape;
    for (; pos < idx.size(); ++pos) {
      const size_t j = idx[pos];
      if (j >= t.size()) continue;
      if (t.ts[j] >= limit) break;
      const int64_t pt = builder_ports4::price_tick(t.px[j], tick);
      if (pt < L.lo - ct || pt > L.hi + ct) continue;
      // The gap is measured from the last hit, not from the start of the episode, so steady
      // trading remains one test however long it lasts. With 60 seconds, a hit 59 seconds after
      // the previous one continues the test and one 60 seconds after it starts another.
      if (!L.lastHit || t.ts[j] - *L.lastHit >= episode) contact(L, t.ts[j], seeding);
      L.lastHit = t.ts[j];
      if (pt >= L.lo && pt <= L.hi) {
        const double q = static_cast<double>(t.qty[j]);
        L.traded += q;
        L.sincePeak += q;
        if (marked) L.hacc += q;
      }
    }
  }

  // -- columns --

  void col(Level& L, int64_t ts, const json& sizes, const json& best, bool seeding) {
    const size_t w = L.lpk.size();
    if (!sizes.is_array() || sizes.size() != w) {
      L.oov = true;
      return;
    }
    double size = 0;
    for (const auto& s : sizes) {
      if (!s.is_number()) {
        L.oov = true;
        return;
      }
      size += s.get<double>();
    }
    L.oov = false;
    // The best price lies beyond the whole span: under lo for a bid, over hi for an ask. An
    // unknown best price counts as not passed.
    L.passed = best.is_number() && (L.bid ? best.get<int64_t>() < L.lo : best.get<int64_t>() > L.hi);
    for (size_t i = 0; i < w; ++i) L.lpk[i] = std::max(L.lpk[i], sizes[i].get<double>());
    // Only a strictly larger size makes a new peak, so an equal one keeps the older time and
    // volume. sincePeak restarts here because the shrink test needs the volume traded after the
    // peak.
    if (size > L.peak) {
      L.peak = size;
      L.peakTs = ts;
      L.peakTraded = L.traded;
      L.sincePeak = 0;
    }
    // return queue: the biggest size within the return window before this column
    while (!L.hist.empty() && L.hist.front().first < ts - ret) L.hist.pop_front();
    // Read before this column's size is queued, so R is the largest earlier size in the window.
    // Sizes 50, 80, 60 leave 80 and 60 in the queue, and R is 80. With an empty queue R is the
    // size itself, which cannot open a dip.
    const double R = L.hist.empty() ? size : L.hist.front().second;
    while (!L.hist.empty() && L.hist.back().second <= size) L.hist.pop_back();
    L.hist.emplace_back(ts, size);

    // Keeps the total as of the previous column before it is overwritten, so a dip opened below
    // also counts what traded during this column.
    const double traded0 = L.tradedCol;
    L.tradedCol = L.traded;
    L.size = size;
    const bool touched = L.lastHit && ts - *L.lastHit < episode;

    // Only size that left without being traded counts as shrinking. With a peak of 100, 70 left
    // and 15 traded since the peak, the loss is 15, which is over a 10% limit of 10. Once set, the
    // flag stays for the life of the level.
    if (!touched && L.peak > 0 && !L.passed) {
      const double loss = L.peak - size - L.sincePeak;
      if (loss > shrink * L.peak && !_eq(loss, shrink * L.peak)) L.shrank = true;
    }
    // The column's prints are booked up to its end, so a contact can be later than the column's
    // own time. Such a column is left out, as its size may date from before the contact.
    if (touched && !L.passed && L.cTs && *L.cTs <= ts) {
      while (!L.hq.empty() && L.hq.front().first < ts - halveMs) L.hq.pop_front();
      // Compares with the largest size in the halving window. If that was 80 and the limit is 50%,
      // a size of 39 counts as halved and 40 does not. The flag holds until the next contact
      // clears it.
      if (!L.hq.empty() && below(size, (1 - halve) * L.hq.front().second)) L.halved = true;
      while (!L.hq.empty() && L.hq.back().second <= size) L.hq.pop_back();
      L.hq.emplace_back(ts, size);
    }
    // Each tick is held against its own peak, so one surviving tick keeps the whole band alive.
    // With peaks of 50 and 20, sizes 5 and 2 are empty but 5 and 3 are not. A level that never had
    // size cannot be empty.
    bool empty = L.peak > 0;
    for (size_t i = 0; i < w && empty; ++i) empty = sizes[i].get<double>() <= GONE_FRAC * L.lpk[i] + 1e-9;
    L.empty = empty;

    // While a gone record is open no dips or refills are tracked. Inside the return window the
    // level either comes back or waits. Afterwards the record is final, and it is dropped without
    // a returned event once a column is no longer empty; normal tracking then resumes with that
    // column.
    if (L.gone) {
      Gone& g = *L.gone;
      if (!g.fin) {
        if (ts - g.ts <= ret) {
          if (g.R > 0 && _ge(size, back * g.R)) came_back(L, size, seeding);
          return;
        }
        g.fin = true;
      }
      if (L.empty) return;
      L.gone.reset();
    } else if (L.empty) {
      // The record must exist before the verdict, which reads its size and base. A verdict that
      // cannot be settled yet stays open and is tried again at the end of each advance.
      went(L, ts, R, touched);
      verdict(L, seeding);
      return;
    }

    if (!L.dip) {
      // With R at 100 and a dip of 30%, a size of 70 or less opens the dip. The mark goes at the
      // same time, so one recovery is not counted both as a refill and as a hidden refill.
      if (R > 0 && _ge((1 - dipf) * R, size)) {
        L.dip = Dip{R, ts, traded0};
        L.hmark.reset();
        return;
      }
    } else {
      const Dip d = *L.dip;
      bool closed = false;
      // A refill needs the size back in time and some volume traded since the dip began: from R
      // 100 with 90%, the size must reach 90 within the window. A late or untraded recovery closes
      // the dip uncounted, and the mark starts afresh from the present size.
      if (_ge(size, back * d.R)) {
        closed = true;
        if (ts - d.ts <= ret && L.traded > d.traded0) ++L.refills;
      } else if (ts - d.ts > ret) {
        closed = true;
      }
      if (closed) {
        L.dip.reset();
        set_mark(L, size);
      }
      return;
    }

    // hidden refills: volume traded into a span whose size holds
    if (!L.hmark) {
      if (size > 0) set_mark(L, size);
    } else if (below(size, back * *L.hmark)) {
      set_mark(L, size);
    } else {
      const double m = *L.hmark;
      // Each full mark of volume traded while the size held is one refill: a mark of 40 with 100
      // traded gives 2 and carries 20 over.
      double k = std::floor(L.hacc / m);
      // Rounding can put the quotient just under a whole number, and floor would then miss one
      // refill. If the remainder still amounts to a full mark, it is counted.
      if (_ge(L.hacc - k * m, m)) k += 1;
      if (k > 0) {
        L.refills += static_cast<int64_t>(k);
        L.hacc = std::max(0.0, L.hacc - k * m);
        L.hmark = size;
      }
    }
  }

  // A size of zero clears the mark instead of storing it, since the hidden refill count divides by
  // the mark.
  static void set_mark(Level& L, double size) {
    if (size > 0) L.hmark = size;
    else L.hmark.reset();
    L.hacc = 0;
  }

  // Undoes a consumed verdict by removing the band with this level's id and gone time, so origin
  // and waymark no longer report a band that is back. The return also counts as one refill.
  void came_back(Level& L, double size, bool seeding) {
    const int64_t at = L.gone->ts;
    for (auto it = consumed.begin(); it != consumed.end(); ++it)
      if (it->is_object() && gi(*it, "key", -1) == L.id && gi(*it, "ts", -1) == at) {
        consumed.erase(it);
        break;
      }
    L.gone.reset();
    L.dip.reset();
    ++L.refills;
    set_mark(L, size);
    raise(L, "returned", seeding);
  }

  // The level went in the column at ts: open its gone record with the volume base.
  void went(Level& L, int64_t ts, double R, bool touched) {
    // A moment and the traded total at it, as a candidate for the volume base.
    struct At {
      int64_t ts;
      double traded;
    };
    std::vector<At> at;
    double base = 0;
    if (touched && L.cTs) {
      // during an episode: from the earlier of its start and the dip's
      at.push_back({*L.cTs, L.cTraded});
      if (L.dip) at.push_back({L.dip->ts, L.dip->traded0});
      const At* pick = &at[0];
      // The earliest moment wins, and on a tie the lower total, so all volume of the episode
      // counts. A contact at 1000 with 20 traded and a dip at 1500 with 60 give a base of 20.
      for (const At& a : at)
        if (a.ts < pick->ts || (a.ts == pick->ts && a.traded < pick->traded)) pick = &a;
      base = pick->traded;
    } else {
      at.push_back({L.peakTs, L.peakTraded});
      if (L.cTs) at.push_back({*L.cTs, L.cTraded});
      if (L.dip) at.push_back({L.dip->ts, L.dip->traded0});
      const At* pick = &at[0];
      // Without a running episode the latest moment wins, and on a tie the higher total, so old
      // volume does not count as consuming. A peak at 500 with 10 traded and a contact at 1000
      // with 20 give a base of 20.
      for (const At& a : at)
        if (a.ts > pick->ts || (a.ts == pick->ts && a.traded > pick->traded)) pick = &a;
      base = pick->traded;
    }
    // The dip may only be cleared after the base is chosen, because it is one of the candidates.
    L.gone = Gone{ts, R, base, false, std::nullopt};
    L.dip.reset();
    L.hmark.reset();
    L.hacc = 0;
  }

  // Settles a gone record once; later calls return at the top. Volume is tried first and bubbles
  // second, as far as consumeBy allows. With R 80, base 20, traded 100 and a limit of 100%, the
  // volume of 80 is enough for consumed.
  void verdict(Level& L, bool seeding) {
    if (!L.gone || L.gone->verdict) return;
    Gone& g = *L.gone;
    const double vol = L.traded - g.base;
    std::string v;
    if (consumeBy != "bubbles" && g.R > 0 && _ge(vol, consume * g.R)) {
      v = "consumed";
    } else if (consumeBy != "volume" && big) {
      const auto& r = bubble_rows().rows;
      // A bid is consumed by markers of negative size, an ask by markers of positive size.
      const int want = L.bid ? -1 : 1;
      auto it = std::lower_bound(r.begin(), r.end(), g.ts - BUBBLE_BEFORE_MS,
                                 [](const BubbleRow& b, int64_t t) { return b.ts < t; });
      for (; it != r.end() && it->ts <= g.ts + BUBBLE_AFTER_MS; ++it)
        if (it->side == want && it->tick >= L.lo && it->tick <= L.hi) {
          v = "consumed";
          break;
        }
      if (v.empty()) {
        // The verdict stays empty and raises nothing, so the next evaluation looks again until the
        // data time has passed the end of the bubble window.
        if (now < g.ts + BUBBLE_AFTER_MS) return;  // a bubble may still come in
        v = "pulled";
      }
    } else if (consumeBy == "bubbles") {
      notes.insert("big trades not available");
      // Settles the record without an event: with bubbles as the only measure and no marker list,
      // neither pulled nor consumed can be told.
      v = "none";
    } else {
      v = "pulled";
    }
    g.verdict = v;
    if (v == "consumed") {
      // Levels are replayed one after another, so bands do not arrive in time order and are sorted
      // by gone time. Bands found while seeding are stored as well, although their events are held
      // back. With three kept, two remain for origin and waymark after came_back removes one.
      consumed.push_back(json{{"near", L.near_edge()}, {"far", L.far_edge()}, {"ts", g.ts}, {"key", L.id}});
      std::stable_sort(consumed.begin(), consumed.end(),
                       [](const json& a, const json& b) { return gi(a, "ts") < gi(b, "ts"); });
      while (consumed.size() > 3) consumed.erase(consumed.begin());
    }
    if (v == "consumed" || v == "pulled") raise(L, v.c_str(), seeding);
  }

  // -- one step --

  // Brings the level up to date from a history answer: the seed's, or (seed null)
  // the port's new columns since the level's column watermark.
  bool advance(Level& L, const json* seed) {
    const bool seeding = seed != nullptr;
    std::shared_ptr<const builder_ports4::BookResult> r;
    const json* ans = seed;
    if (!seeding) {
      builder::PortCall call{"levelcols",
                             {dom},
                             {{"tick", tick}, {"side", L.bid ? "bid" : "ask"}, {"lo", L.lo}, {"hi", L.hi},
                              {"fromTs", L.wmCol}}};
      r = _call3(ev, n, *port, std::move(call));
      if (!r || _deferred(r.get()) || !r->data.is_object()) return false;
      ans = &r->data;
    }
    const TapeSlice& t = *tape;
    const size_t first = L.wmTs ? builder_ports4::tape_after(t, L.wmTs, L.wmN)
                                : builder_ports4::first_at_or_after(t, L.start);
    std::vector<size_t> idx;
    if (seeding) {
      // A seed brings its own tape indices in sel; otherwise the prints near the span after the
      // tape watermark are selected here.
      if (auto it = ans->find("sel"); it != ans->end() && it->is_array()) {
        idx.reserve(it->size());
        for (const auto& j : *it)
          if (j.is_number()) idx.push_back(j.get<size_t>());
      }
    } else {
      idx = builder_ports4::span_prints(t, first, L.lo, L.hi, static_cast<double>(ct), tick);
    }
    size_t pos = 0;
    if (auto it = ans->find("cols"); it != ans->end() && it->is_array())
      for (const auto& c : *it) {
        if (!c.is_array() || c.size() < 4 || !c[0].is_number()) continue;
        const int64_t cts = c[0].get<int64_t>();
        // Books the prints up to the column's end before judging its size. In the other order, the
        // volume that emptied a level would be missing when its verdict is made, and a consumed
        // level could pass for a pulled one.
        prints(L, idx, pos, cts + colMs, seeding);
        col(L, cts, c[1], c[3], seeding);
      }
    // The tape watermark moves to the tape's end below, so prints after the last column have to be
    // booked now or they would never be counted.
    prints(L, idx, pos, INT64_MAX, seeding);
    if (auto c = goi(*ans, "checkedTs")) L.wmCol = std::max(L.wmCol, *c);
    const auto [wts, wn] = builder_ports4::tape_mark(t);
    if (wts) {
      L.wmTs = wts;
      L.wmN = wn;
    }
    // Retries a verdict left open earlier, as new prints or markers may settle it even when no new
    // column came.
    verdict(L, seeding);
    return true;
  }
};

// The size of lo..hi on one side in the open column: unknown when that column has
// no book or a tick lies beyond its depth.
std::optional<double> _open_size(const builder::DomPayload& dom, bool bid, int64_t lo, int64_t hi) {
  const auto& c = dom.cols.back();
  if (!builder_ports4::_snap(c)) return std::nullopt;
  double sum = 0;
  for (int64_t t = lo; t <= hi; ++t) {
    const auto s = builder_ports4::_side_size_col(c, bid, t);
    if (!s) return std::nullopt;
    sum += *s;
  }
  return sum;
}

// The book side of a new span: the param, else the newest book of the history, else
// the live price; unknown when none tells.
std::optional<bool> _lw_side(const Ev& ev, const PNode& n, const builder::DomPayload& dom, int64_t lo, int64_t hi) {
  const std::string p = n.param_text("side");
  if (p == "bid") return true;
  if (p == "ask") return false;
  {
    const auto& cols = dom.cols;
    for (size_t i = cols.size(); i-- > 0;) {
      const auto& c = cols[i];
      if (!builder_ports4::_snap(c)) continue;
      if (c.bids->size() >= 2 && hi <= c.bids->front()) return true;
      if (c.asks->size() >= 2 && lo >= c.asks->front()) return false;
      break;
    }
  }
  if (auto pt = _tk(ev, ev.last)) return static_cast<double>(lo + hi) / 2.0 <= static_cast<double>(*pt);
  return std::nullopt;
}

std::string key_of(int64_t id) { return std::to_string(id); }

// The widest span a level watch follows, in ticks.
constexpr int64_t WATCH_SPAN_TICKS = 100;

}  // namespace

// ---------------------------------------------------------------------------
// The node

OutPtr _n_levelwatch(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  json& st = ev.state(n);
  const json session = _session(ev) ? json(*_session(ev)) : json(nullptr);
  // A new session drops everything, including the consumed bands, the latch and the id counter.
  if (!st.contains("session") || st["session"] != session) {
    st = json::object();
    st["session"] = session;
  }
  const DomRef dom = _dom(ev, n, true);
  if (!dom) return o.done();
  auto tape = _tape(ev);
  if (!tape) {
    ev.note(n, "no tape for this market");
    return o.done();
  }
  const PortFn* port = _port3(ev, n);
  if (!port) return o.done();

  // A new grid is a new price axis: the levels go; another symbol takes the consumed
  // bands and the latch with it.
  const json grid = _grid(ev, dom);
  if (st.value("grid", json(nullptr)) != grid) {
    const json old = st.value("grid", json(nullptr));
    st["keys"] = json::array();
    st["cur"] = nullptr;
    if (old.is_array() && !old.empty() && old[0] != grid[0]) {
      st["consumed"] = json::array();
      st["latched"] = nullptr;
    }
    st["grid"] = grid;
  }
  const int64_t evals = gi(st, "evals") + 1;
  st["evals"] = evals;
  // Indexing creates an absent key as null, so a missing entry and one of the wrong type both end
  // up as an empty container.
  if (!st["consumed"].is_array()) st["consumed"] = json::array();
  if (!st["keys"].is_array()) st["keys"] = json::array();
  if (!st["recent"].is_object()) st["recent"] = json::object();
  // Every key exists before Watch holds a reference into the record: the record keeps
  // its keys in order in one array, so adding a key would move the others.
  for (const char* k : {"cur", "latched", "latchLast", "resetLast", "seq"})
    if (!st.contains(k)) st[k] = nullptr;
  Watch w(ev, n, st["consumed"]);
  w.tape = tape;
  w.port = port;
  // The port reads a typed history; a JSON one is parsed once per context part.
  const std::shared_ptr<const builder::DomPayload> hist = _dom_payload(ev, dom);
  if (!hist) return o.done();
  w.colMs = hist->colMs > 0 ? hist->colMs : 500;
  w.dom = builder::PortArg(hist);

  // A reset drops the levels and the latch but keeps the consumed bands and the id counter, so
  // origin and waymark survive it and a new level cannot take the id of an old band.
  if (_reset_edge(n, st, in)) {
    st["keys"] = json::array();
    st["cur"] = nullptr;
    st["latched"] = nullptr;
  }

  std::vector<Level> lv;
  for (const auto& row : st["keys"])
    if (row.is_array() && row.size() == 2 && row[1].is_object()) lv.push_back(level_of(row[1]));
  // The pointer leads into lv and is invalid once lv is rebuilt after a seed, which is why the
  // current level is looked up again before the outputs.
  auto find = [&](std::optional<int64_t> id) -> Level* {
    if (!id) return nullptr;
    for (auto& L : lv)
      if (L.id == *id) return &L;
    return nullptr;
  };
  std::optional<int64_t> cur = goi(st, "cur");
  if (!find(cur)) cur.reset();
  const std::optional<int64_t> prev = cur;
  // Events last for one evaluation; without this, the stored ones would ring again.
  for (auto& L : lv) L.evt.clear();

  const auto near = _tk(ev, builder::num_of(in["near"]));
  std::optional<int64_t> far;
  if (n.wired.count("far")) far = _tk(ev, builder::num_of(in["far"]));
  // A far edge that is not wired or has no value makes the span a single tick. The 0 is never used
  // as an edge, since both uses below require near.
  const int64_t other = far ? *far : near.value_or(0);  // the span's other edge

  struct Span {
    int64_t lo, hi;
    std::optional<bool> bid;
    bool latched;
  };
  std::optional<Span> span;
  // Every column of a seed carries the span's sizes: a span of half the price axis
  // (a far edge of 0, say) would take gigabytes, so a span wider than a band can be
  // is refused.
  auto fits = [&](int64_t a, int64_t b) {
    // A span of 100..199 passes and 100..200 is refused: the difference must stay under the limit,
    // which allows 100 ticks counting both edges.
    if (std::llabs(a - b) < WATCH_SPAN_TICKS) return true;
    ev.note(n, "the watched span is too wide");
    return false;
  };
  if (n.wired.count("latch")) {
    bool edge = false;
    if (auto v = builder::bool_of(in["latch"])) {
      const json last = st.value("latchLast", json(nullptr));
      // Needs a known false before the true, so an input that is already true when first seen does
      // not latch. An unknown input leaves the last value alone.
      edge = *v && last.is_boolean() && !last.get<bool>();
      st["latchLast"] = *v;
    }
    const bool latched_now = edge && near && fits(*near, other);
    if (latched_now)
      st["latched"] = json{{"lo", std::min(*near, other)}, {"hi", std::max(*near, other)}, {"side", nullptr}};
    const json& lat = st["latched"];
    // A latched span is requested only when it is new or no level is current. This repeats the
    // request after a deferred seed, and otherwise the current level is simply followed.
    if (lat.is_object() && (latched_now || !cur)) {
      std::optional<bool> side;
      if (lat["side"].is_string()) side = lat["side"] != "ask";
      span = Span{gi(lat, "lo"), gi(lat, "hi"), side, true};
    }
  } else if (near) {
    if (fits(*near, other)) span = Span{std::min(*near, other), std::max(*near, other), std::nullopt, false};
    else cur.reset();
  }

  if (span) {
    const std::string fixed = n.param_text("side");
    std::optional<bool> side = span->bid;
    if (!side) side = _lw_side(ev, n, *hist, span->lo, span->hi);
    Level* reuse = nullptr;
    // An unlatched input that moves a little keeps its level: any overlap is enough, the most
    // recently used one wins, and a fixed book side must agree. A latched span never reuses a
    // level.
    if (!span->latched)
      for (auto& L : lv) {
        if (L.lo > span->hi || span->lo > L.hi) continue;
        if ((fixed == "bid" || fixed == "ask") && L.bid != (fixed == "bid")) continue;
        if (!reuse || L.used > reuse->used) reuse = &L;
      }
    if (reuse) {
      // The level grows to cover both spans and never narrows: 100..102 with an input of 102..104
      // becomes 100..104. The old peaks are shifted to their new places, and added ticks start at
      // zero.
      const int64_t lo = std::min(reuse->lo, span->lo), hi = std::max(reuse->hi, span->hi);
      std::vector<double> pk(static_cast<size_t>(hi - lo + 1), 0.0);
      for (size_t i = 0; i < reuse->lpk.size(); ++i) pk[static_cast<size_t>(reuse->lo - lo) + i] = reuse->lpk[i];
      reuse->lo = lo, reuse->hi = hi, reuse->lpk = std::move(pk);
      cur = reuse->id;
    } else if (!side) {
      ev.note(n, "the book side of the level is unknown");
      cur.reset();
    } else {
      // Cleared before the request, so a deferred or failed seed leaves no current level and the
      // next evaluation asks again.
      cur.reset();
      const uintptr_t rt_id = reinterpret_cast<uintptr_t>(ev.rt);
      builder::PortCall call{"watchseed",
                             {w.dom},
                             {{"tick", w.tick},
                              {"side", *side ? "bid" : "ask"},
                              {"lo", span->lo},
                              {"hi", span->hi},
                              {"gapMs", w.ret},
                              {"lidMs", w.lidMs},
                              {"tape", builder::PortArg(tape)},
                              {"pad", w.ct},
                              {"who", json::array({static_cast<uint64_t>(rt_id), n.id})}}};
      auto r = _call3(ev, n, *port, std::move(call));
      if (_deferred(r.get())) {
        ev.note(n, "building history");
      } else if (r && r->data.is_object() && r->data.value("start", json(nullptr)).is_number()) {
        Level L;
        // Ids keep rising within a session, even over a reset or a new grid, because consumed
        // bands refer to their level by id.
        L.id = gi(st, "seq") + 1;
        st["seq"] = L.id;
        L.lo = span->lo, L.hi = span->hi, L.bid = *side;
        L.start = r->data["start"].get<int64_t>();
        L.complete = gb(r->data, "complete");
        // The lid answer is used only with a complete history; otherwise it stays unknown and the
        // output is left unset.
        L.lid = L.complete ? gob(r->data, "lid") : std::nullopt;
        L.peakTs = L.start;
        L.lpk.assign(static_cast<size_t>(L.hi - L.lo + 1), 0.0);
        // Replays the history with events held back. The loop over all levels below advances the
        // new level once more through the port, and from there on its events do count.
        w.advance(L, &r->data);
        L.used = evals;
        // Into the table: the least recently watched go first, never a recent one
        // nor the level that was current until now.
        json table = json::array();
        for (const auto& x : lv) table.push_back(json::array({key_of(x.id), level_json(x)}));
        std::set<std::string> keep;
        for (const auto& item : st["recent"].items()) keep.insert(item.key());
        if (prev) keep.insert(key_of(*prev));
        _lru_put(table, key_of(L.id), level_json(L), static_cast<size_t>(WATCH_KEYS), keep);
        lv.clear();
        // The table may have dropped a level to make room, so the working list is read back from
        // it.
        for (const auto& row : table) lv.push_back(level_of(row[1]));
        cur = L.id;
        // Stores the side found for the latch, so a later seed of the same latched span does not
        // choose it again from a moved price.
        if (span->latched) st["latched"]["side"] = *side ? "bid" : "ask";
      }
    }
  } else if (!near && !cur) {
    ev.note(n, "no level to watch");
  }

  // All levels move on, not just the current one, so an input that returns to an earlier band
  // finds it up to date without a new seed.
  for (auto& L : lv) w.advance(L, nullptr);
  for (const auto& text : w.notes) ev.note(n, text);  // a std::set: alphabetical

  st["cur"] = cur ? json(*cur) : json(nullptr);
  json& recent = st["recent"];
  if (cur) recent[key_of(*cur)] = evals;
  std::set<std::string> events;
  json kept = json::object();
  for (const auto& item : recent.items()) {
    const int64_t at = item.value().is_number() ? item.value().get<int64_t>() : 0;
    const Level* L = nullptr;
    for (const auto& x : lv)
      if (key_of(x.id) == item.key()) L = &x;
    // A level still reports its events shortly after the input has left it: one last current in
    // evaluation 10 is heard up to 13 and forgotten at 14.
    if (!L || evals - at > RECENT_CURRENT) continue;
    kept[item.key()] = at;
    events.insert(L->evt.begin(), L->evt.end());
  }
  recent = std::move(kept);

  const json& cons = st["consumed"];
  if (!cons.empty()) {
    const json& last = cons.back();
    // Set before the check for a current level, so origin and waymark are given even when nothing
    // is being watched.
    o.set("origin", *_px(ev, gi(last, n.param_text("originEdge") == "far" ? "far" : "near")));
    if (cons.size() >= 2)
      o.set("waymark", *_px(ev, gi(cons[cons.size() - 2], n.param_text("waymarkEdge") == "near" ? "near" : "far")));
  }
  auto ev_out = [&]() {
    for (const char* e : {"contact", "pulled", "consumed", "returned"}) o.set(e, events.count(e) > 0);
  };

  Level* L = find(cur);
  if (L) L->used = evals;
  json table = json::array();
  for (const auto& x : lv) table.push_back(json::array({key_of(x.id), level_json(x)}));
  st["keys"] = std::move(table);

  if (!L) {
    // With no current level, the events of recently watched ones still go out; without those, the
    // event outputs stay unset rather than false.
    if (!recent.empty()) ev_out();
    return o.done();
  }
  std::optional<double> size;
  if (L->oov) {
    ev.note(n, "level out of view");
  } else {
    size = _open_size(*hist, L->bid, L->lo, L->hi);
    // The open column gives the freshest size. If it cannot tell, the size from the last column
    // replayed is used.
    if (!size) size = L->size;
  }
  const bool touched = L->lastHit && w.now - *L->lastHit <= w.episode;
  std::optional<bool> shrank = L->shrank, halved = L->halved, held = touched && !L->halved && !L->gone;
  // The shrink and halving tests are skipped while the price is beyond the level, so a false there
  // proves nothing and becomes unknown. A flag that was already true is kept.
  if (L->passed && !L->oov) {
    ev.note(n, "the price is beyond the watched level");
    if (!touched && !L->shrank) shrank.reset();
    if (touched && !L->halved) halved.reset(), held.reset();
  }
  auto put = [&](const char* id, const std::optional<bool>& v) {
    if (v) o.set(id, *v);
  };
  o.set("price", *_px(ev, L->near_edge()));
  if (size) o.set("size", *size);
  o.set("peak", L->peak);
  o.set("traded", L->traded);
  ev_out();
  o.set("touched", touched);
  o.set("tests", static_cast<double>(L->tests));
  put("shrank", shrank);
  put("halved", halved);
  put("held", held);
  o.set("refills", static_cast<double>(L->refills));
  o.set("empty", L->empty);
  put("lid", L->lid);
  put("rising", _rising(*tape, L->lo, L->hi, w.tick, w.now, w.step, w.steps));
  return o.done();
}

}  // namespace qzv::builder_book
