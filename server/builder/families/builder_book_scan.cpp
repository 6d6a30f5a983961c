// The book scanner: walls, bands or thick levels in the live book on one side of a
// reference price, with their edges, size, x-fold and distance, how long they have
// stood in the heatmap history and whether they are lids. The search and the age
// walks are port operations; the node chooses the band and keeps the ages it learned,
// continuing each one forward from its last checked column instead of walking the
// history again.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "builder/families/builder_book_util.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;
using builder::PortArg;
using builder::PortCall;
using builder_ports4::BookResult;

namespace {

// Makes a parameter's default follow the chosen rule through a map from rule key to value; a null
// g leaves the group out.
json by_rule(const char* g, json map) {
  json e = json{{"defaultBy", json{{"param", "rule"}, {"map", std::move(map)}}}};
  if (g) e["group"] = g;
  return e;
}

// A missing key or a non-object yields a reference to one static null, so reads can be chained
// without throwing and never add a key to the record. The reference outlives a temporary rec in
// that case.
const json& fld(const json& rec, const char* key) {
  static const json NUL = nullptr;
  if (!rec.is_object()) return NUL;
  auto it = rec.find(key);
  return it == rec.end() ? NUL : *it;
}

// Floors toward minus infinity, so 12.9 gives 12 and -0.5 gives -1; an unreadable value gives no
// tick.
std::optional<int64_t> tick_of(const json& v) {
  auto x = _f(v);
  return x ? std::optional<int64_t>(static_cast<int64_t>(std::floor(*x))) : std::nullopt;
}

// A parsed payload kept for the JSON part it was made from, so that every strategy of
// a market reads the same object within a tick (and the port's budget counts it once).
// The entry holds the source weakly: an expired source keeps its control block, so a
// later part can never pass for it.
template <class T>
struct MadeFrom {
  std::mutex mu;
  std::weak_ptr<const json> src;
  std::shared_ptr<const T> made;

  // Parses outside the lock so that a slow make does not hold up other readers. Two callers that
  // miss together may both parse, and the later store stays in the slot.
  template <class Make>
  std::shared_ptr<const T> get(const builder::JsonPtr& part, Make make) {
    {
      std::lock_guard<std::mutex> g(mu);
      // Neither pointer ordering before the other means both share one control block, which
      // identifies the source without locking the weak pointer.
      if (made && !src.expired() && !src.owner_before(part) && !part.owner_before(src)) return made;
    }
    std::shared_ptr<const T> fresh = make(*part);
    std::lock_guard<std::mutex> g(mu);
    src = part;
    made = fresh;
    return fresh;
  }
};

// Rows that are not arrays, have fewer than two items or hold an unreadable price or size are
// skipped; the others keep their order.
std::shared_ptr<const LiveBook> book_from_json(const json& j) {
  auto b = std::make_shared<LiveBook>();
  auto side = [](const json& rows, std::vector<std::pair<double, double>>& out) {
    if (!rows.is_array()) return;
    for (const auto& r : rows) {
      if (!r.is_array() || r.size() < 2) continue;
      auto p = _f(r[0]), s = _f(r[1]);
      if (p && s) out.emplace_back(*p, *s);
    }
  };
  side(fld(j, "bids"), b->bids);
  side(fld(j, "asks"), b->asks);
  return b;
}

domhistory::FlatBookPtr flat_of(const json& v) {
  domhistory::FlatBook f;
  if (v.is_array()) {
    f.reserve(v.size());
    for (const auto& x : v) {
      auto n = _f(x);
      if (!n) return std::make_shared<const domhistory::FlatBook>();  // an unreadable side shows nothing
      f.push_back(static_cast<int64_t>(std::floor(*n)));
    }
    // The values are read in pairs, so a trailing odd one is dropped: three values become two.
    if (f.size() % 2) f.pop_back();
  }
  return std::make_shared<const domhistory::FlatBook>(std::move(f));
}

// A column without a readable time is dropped, while a short column is kept with its absent
// numbers as 0 and its absent sides as empty books.
std::shared_ptr<const DomPayload> dom_from_json(const json& j) {
  auto d = std::make_shared<DomPayload>();
  d->tick = _f(fld(j, "tick")).value_or(0);
  d->colMs = static_cast<int64_t>(_f(fld(j, "colMs")).value_or(500));
  const json& cols = fld(j, "cols");
  if (cols.is_array()) {
    d->cols.reserve(cols.size());
    for (const auto& c : cols) {
      if (!c.is_array() || c.empty()) continue;
      auto ts = _f(c[domhistory::C_TS]);
      if (!ts) continue;
      domhistory::DomColumn col;
      col.ts = static_cast<int64_t>(*ts);
      // Past the end of a short column this returns the static null of fld, so the reference stays
      // valid after the temporary json is gone.
      auto at = [&](int k) -> const json& { return static_cast<size_t>(k) < c.size() ? c[k] : fld(json(), ""); };
      col.bid = _f(at(domhistory::C_BID)).value_or(0);
      col.ask = _f(at(domhistory::C_ASK)).value_or(0);
      col.bids = flat_of(at(domhistory::C_BIDS));
      col.asks = flat_of(at(domhistory::C_ASKS));
      col.last = _f(at(domhistory::C_LAST)).value_or(0);
      col.vol = static_cast<int64_t>(_f(at(domhistory::C_VOL)).value_or(0));
      d->cols.push_back(std::move(col));
    }
  }
  // Without columns both ends are 0. Otherwise a missing first falls back to the time of the
  // earliest column kept, and last comes from the columns themselves, not from the payload.
  d->first = d->cols.empty() ? 0 : static_cast<int64_t>(_f(fld(j, "first")).value_or(static_cast<double>(d->cols.front().ts)));
  d->last = d->cols.empty() ? 0 : d->cols.back().ts;
  return d;
}

// The oldMin text of the short-history note: 5.0 as 5, 2.5 as 2.5.
std::string short_num(double v) {
  // The 1e15 bound keeps the cast inside the int64 range; larger or non-finite values go through
  // the float text.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return pyfmt::int_repr(static_cast<int64_t>(v));
  return pyfmt::float_repr(v);
}

// Only a JSON true counts; null, a missing key and the number 1 are all false.
bool truthy(const json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

// ---------------------------------------------------------------------------
// Payload readers

std::shared_ptr<const LiveBook> _live_book(const Ev& ev) {
  if (!ev.ctx) return nullptr;
  // A typed payload is preferred and needs no parsing. The returned pointer shares ownership with
  // the context's base, so the book stays alive as long as a caller holds it.
  if (const auto* b = dynamic_cast<const LiveBook*>(ev.ctx->payload("book")))
    return std::shared_ptr<const LiveBook>(ev.ctx->base, b);
  const json* j = ev.ctx->part("book");
  if (!j || !j->is_object() || !ev.ctx->base || !ev.ctx->base->book) return nullptr;
  // One slot for the whole process: a different source part replaces the stored book.
  static MadeFrom<LiveBook> cache;
  return cache.get(ev.ctx->base->book, book_from_json);
}

std::shared_ptr<const DomPayload> _dom_payload(const Ev& ev, const DomRef& dom) {
  if (dom.typed) return std::shared_ptr<const DomPayload>(ev.ctx->base, dom.typed);
  if (!dom.doc || !ev.ctx || !ev.ctx->base || !ev.ctx->base->dom) return nullptr;
  static MadeFrom<DomPayload> cache;
  return cache.get(ev.ctx->base->dom, dom_from_json);
}

// ---------------------------------------------------------------------------
// Catalog entry

json bookscan_entry() {
  // These keys also index the default maps of xfold and envK below and are compared as text in
  // ScanParams, so a renamed key must change in all three places.
  const OptionPairs rules = {{"band", "Band: x-fold of 5 levels beyond each edge (Doc 3)"},
                             {"wall", "Wall: x-fold of each direct neighbour (Doc 2)"},
                             {"wallside", "Wall: x-fold of the levels toward the price"},
                             {"thick", "Thick: x-fold of the visible average"}};
  return _node(
      "bookscan", "market", "Book scanner",
      "Walls, bands or thick levels in the live book on one side of the price with edges, size, x-fold, distance and "
      "age, plus front size and thin levels.",
      J({_in("ref", "Reference price", "num", true)}),
      J({_out("found", "Found", "bool", "bool"), _out("near", "Near edge", "num", "price"),
         _out("far", "Far edge", "num", "price"), _out("peak", "Biggest level", "num", "price"),
         _out("size", "Size", "num", "int"), _out("ratio", "X-fold", "num", "ratio"),
         _out("dist", "Distance", "num", "ticks"), _out("width", "Width", "num", "int"),
         _out("ageMin", "Age", "num", "min"), _out("old", "Old enough", "bool", "bool"),
         _out("lid", "Lid", "bool", "bool"), _out("front", "Front size", "num", "int"),
         _out("thin", "Thin levels", "num", "int"), _out("vacuum", "Vacuum", "bool", "bool"),
         _out("liquid", "Last liquid level", "num", "price"), _out("dark", "Dark gap", "bool", "bool"),
         _out("avg", "Average level", "num", "int")}),
      J({_enum("side", "Side", "below", {{"below", "Below the price (bids)"}, {"above", "Above the price (asks)"}}),
         _enum("rule", "Rule", "band", rules),
         _float("xfold", "X-fold", 5.0, 1.0, 50.0,
                by_rule(nullptr, {{"band", 5.0}, {"wall", 5.0}, {"wallside", 5.0}, {"thick", 1.5}})),
         _int("envK", "Surrounding levels", 5, 1, 10,
              by_rule(nullptr, {{"band", 5}, {"wall", 1}, {"wallside", 4}, {"thick", 5}})),
         _int("radius", "Radius", 20, 0, 60), _int("rank", "Rank", 1, 1, 3),
         _int("minSize", "Min size per level (0 = off)", 0, 0, 1000000), _int("maxWidth", "Max width", 10, 1, 20),
         _int("joinTicks", "Gap inside a band", 0, 0, 5),
         _enum("lids", "Lids", "include",
               {{"include", "Include lids"}, {"skip", "Skip lids (targets)"}, {"only", "Only lids (stop anchors)"}}),
         _float("oldMin", "Old from", 5.0, 0.0, 240.0, group("Age")),
         _float("thinPct", "Thin below", 50.0, 1.0, 100.0, group("Vacuum")),
         _int("minThin", "Vacuum from", 2, 1, 10, group("Vacuum")),
         _int("avgLevels", "Average over", 15, 1, 60, group("Vacuum")),
         _enum("avgScope", "Average of", "both", {{"both", "Both sides"}, {"side", "This side"}}, group("Vacuum")),
         _int("darkAbs", "Dark below (0 = thin rule)", 0, 0, 1000000, group("Vacuum")),
         _enum("outOfView", "Beyond the book", "unknown",
               {{"unknown", "Unknown"}, {"lastSeen", "Last seen in the heatmap history"}}, group("Book view"))}),
      J({"book", "dom"}));
}

// Raises domMin to at least DOM_MINUTES and never lowers it, so a longer history already requested
// by another node survives.
void _needs_bookscan(const json&, const std::string&, builder::Needs& needs) {
  needs.book = true;
  int64_t cur = 0;
  if (auto it = needs.extra.find("domMin"); it != needs.extra.end() && it->is_number()) cur = it->get<int64_t>();
  needs.extra["domMin"] = std::max(cur, DOM_MINUTES);
}

// ---------------------------------------------------------------------------
// Band ages

namespace {

// The rule settings of the node, as bands and bandage take them.
struct ScanParams {
  std::string side, rule, lids, avgScope, outOfView;
  double xfold = 5.0, oldMin = 5.0, thinPct = 50.0;
  int64_t envK = 5, radius = 20, rank = 1, minSize = 0, maxWidth = 10, joinTicks = 0, minThin = 2, avgLevels = 15,
          darkAbs = 0;
  // Any text other than "above" scans the bid side.
  bool below() const { return side != "above"; }

  // Empty text falls back to the default given here. The fallbacks for xfold and envK depend on
  // the rule and repeat the catalog's maps, so both must be changed together.
  explicit ScanParams(const PNode& n) {
    auto text = [&](const char* k, const char* def) {
      std::string s = n.param_text(k);
      return s.empty() ? std::string(def) : s;
    };
    side = text("side", "below");
    rule = text("rule", "band");
    lids = text("lids", "include");
    avgScope = text("avgScope", "both");
    outOfView = text("outOfView", "unknown");
    const bool thick = rule == "thick";
    xfold = _num(n, "xfold", thick ? 1.5 : 5.0);
    envK = n.param_int("envK", rule == "wall" ? 1 : rule == "wallside" ? 4 : 5);
    radius = n.param_int("radius", 20);
    rank = n.param_int("rank", 1);
    minSize = n.param_int("minSize", 0);
    maxWidth = n.param_int("maxWidth", 10);
    joinTicks = n.param_int("joinTicks", 0);
    oldMin = _num(n, "oldMin", 5.0);
    thinPct = _num(n, "thinPct", 50.0);
    minThin = n.param_int("minThin", 2);
    avgLevels = n.param_int("avgLevels", 15);
    darkAbs = n.param_int("darkAbs", 0);
  }
};

// Used for the band search and for the age walk, so that a band is judged in the history by the
// same settings that found it in the book. It dereferences the tick, which the caller must have
// checked.
std::vector<std::pair<std::string, PortArg>> rule_kw(const Ev& ev, const ScanParams& p) {
  return {{"tick", *ev.tick},        {"side", p.below() ? "below" : "above"},
          {"rule", p.rule},          {"xfold", p.xfold},
          {"envK", p.envK},          {"minSize", p.minSize},
          {"avgLevels", p.avgLevels}, {"avgScope", p.avgScope}};
}

// The table is an array of [key, entry] pairs. The returned pointer points into it and is valid
// only until a row is added or removed.
json* entry_of(json& table, const std::string& key) {
  if (!table.is_array()) return nullptr;
  for (auto& row : table)
    if (row.is_array() && row.size() == 2 && row[0] == key) return &row[1];
  return nullptr;
}

void drop_entry(json& table, const std::string& key) {
  if (!table.is_array()) return;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].is_array() && table[i].size() == 2 && table[i][0] == key) {
      // Erasing shifts the later rows, so the loop stops here instead of continuing with a stale
      // index.
      table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// Takes the walk's answer into an age entry.
void take_answer(json& e, const json& a, int64_t evals) {
  // Callers have already checked that since is a number; indexing a const json with an absent key
  // is not allowed.
  e["since"] = a["since"];
  e["complete"] = truthy(fld(a, "complete"));
  e["checked"] = tick_of(fld(a, "checkedTs")).value_or(0);
  e["badFrom"] = tick_of(fld(a, "badFrom")).value_or(0);
  // Three states are kept: true, false and null for a lid that could not be decided.
  e["lid"] = fld(a, "lid").is_boolean() ? fld(a, "lid") : json(nullptr);
  e["bridged"] = truthy(fld(a, "bridged"));
  // The evaluation number acts as a last-used stamp, which _age_entry compares when several
  // entries overlap a band.
  e["used"] = evals;
}

// Marks an age that cannot be told in this evaluation; callers test this key before reading any
// other field.
json pending() { return json{{"pending", true}}; }

}  // namespace

// Finds the entry whose tick range overlaps lo..hi, both ends included, so a band that shifts a
// little keeps its age: a stored 100..102 matches a band at 102..104. Among several matches the
// most recently used wins, and on a tie the earlier row.
std::optional<std::string> _age_entry(const json& st, int64_t lo, int64_t hi) {
  const json& table = fld(st, "age");
  if (!table.is_array()) return std::nullopt;
  std::optional<std::string> best;
  double best_used = 0;
  for (const auto& row : table) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string()) continue;
    const json& e = row[1];
    auto elo = tick_of(fld(e, "lo")), ehi = tick_of(fld(e, "hi"));
    if (!elo || !ehi || *elo > hi || *ehi < lo) continue;
    const double used = _f(fld(e, "used")).value_or(0);
    if (!best || used > best_used) best = row[0].get<std::string>(), best_used = used;
  }
  return best;
}

// Looks for a stored entry that overlaps the band. If it is still fresh, the port continues from
// its last checked column; otherwise a walk from scratch must first pass _seed_ok with the shared
// budget, and its answer becomes a new entry. The result is a copy of the entry or a pending
// marker, so callers cannot alter the table through it.
json _band_age(Ev& ev, const PNode& n, const PortFn& port, json& st, const std::shared_ptr<const DomPayload>& dom,
               const json& band, int* budget) {
  const ScanParams p(n);
  const auto near = tick_of(fld(band, "near")), far = tick_of(fld(band, "far")), peak = tick_of(fld(band, "peak"));
  if (!near || !far || !peak || !dom || dom->cols.empty()) return pending();
  // Which of near and far is the lower tick depends on the side, so the range is put in order
  // before entries are compared.
  const int64_t lo = std::min(*near, *far), hi = std::max(*near, *far);
  auto kw = rule_kw(ev, p);
  kw.insert(kw.end(), {{"near", *near}, {"far", *far}, {"peak", *peak}, {"gapMs", AGE_GAP_MS}, {"lidMs", LID_MS}});
  // Both keys exist before a reference into the record is taken: the record keeps its
  // keys in order in one array, so adding a key moves the others.
  if (!fld(st, "seq").is_number()) st["seq"] = 0;
  if (!st["age"].is_array()) st["age"] = json::array();
  json& table = st["age"];
  const int64_t evals = fld(st, "evals").is_number() ? fld(st, "evals").get<int64_t>() : 0;

  std::optional<std::string> key = _age_entry(st, lo, hi);
  if (key) {
    const json& e = *entry_of(table, *key);
    const int64_t checked = tick_of(fld(e, "checked")).value_or(0);
    // The history has moved past its last check, or it has not been checked for too long.
    if (checked < dom->cols.front().ts || ev.data_now - checked > AGE_FORWARD_MS) {
      drop_entry(table, *key);
      key.reset();
    }
  }
  if (key) {
    json& e = *entry_of(table, *key);
    // The stored range grows to cover the band as well, so 100..102 met by 102..104 becomes
    // 100..104. The port still receives only the current band's own near, far and peak.
    e["lo"] = std::min(tick_of(fld(e, "lo")).value_or(lo), lo);
    e["hi"] = std::max(tick_of(fld(e, "hi")).value_or(hi), hi);
    // Everything the previous walk learned goes back to the port, since the continued walk does
    // not see the columns before the watermark again.
    kw.insert(kw.end(), {{"fromTs", e["checked"]},
                         {"since", e["since"]},
                         {"badFrom", e["badFrom"]},
                         {"complete", e["complete"]},
                         {"lid", e["lid"]},
                         {"bridged", e["bridged"]}});
    auto r = _call3(ev, n, port, PortCall{"bandage", {PortArg(dom)}, std::move(kw)});
    // On a failed call the watermark stays where it was, so the next evaluation retries from the
    // same column and no stretch of history is skipped.
    if (!r || !r->data.is_object() || !fld(r->data, "since").is_number()) return pending();
    take_answer(e, r->data, evals);
    return e;
  }
  if (!_seed_ok(ev, n, budget)) return pending();
  auto r = _call3(ev, n, port, PortCall{"bandage", {PortArg(dom)}, std::move(kw)});
  // A deferred walk stores nothing; the band has no entry yet and is asked for again in a later
  // evaluation.
  if (_deferred(r.get())) {
    ev.note(n, "building history");
    return pending();
  }
  if (!r || !r->data.is_object() || !fld(r->data, "since").is_number()) return pending();
  // The counter only grows while the record lives, so a dropped entry's key is not handed out
  // again.
  const int64_t seq = st["seq"].get<int64_t>() + 1;
  st["seq"] = seq;
  json e = json{{"lo", lo}, {"hi", hi}};
  take_answer(e, r->data, evals);
  _lru_put(table, std::to_string(seq), e, static_cast<size_t>(AGE_KEYS));
  return e;
}

// ---------------------------------------------------------------------------
// The node

OutPtr _n_bookscan(Ev& ev, const PNode& n, const Inputs& in) {
  // Early exits return the outputs set so far, so the order of the steps below decides what a
  // downstream node still receives when a later step has no answer.
  Outs o(n);
  const auto book = _live_book(ev);
  if (!book || !ev.tick || !(*ev.tick > 0)) {
    ev.note(n, "no live depth for this market");
    return o.done();
  }
  std::optional<double> ref;
  // A wired reference that is unknown ends the scan; falling back to the last price would search
  // around a price the strategy did not ask for.
  if (n.wired.count("ref")) {
    ref = builder::num_of(in["ref"]);
    if (!ref) {
      ev.note(n, "reference price unknown");
      return o.done();
    }
  } else {
    ref = ev.last;
    if (!ref) {
      ev.note(n, "no fresh live quote");
      return o.done();
    }
  }
  const PortFn* port = _port3(ev, n);
  if (!port) return o.done();
  const ScanParams p(n);
  // A missing history is not fatal here: the search runs on the live book alone, and only the lid
  // filters and the age need the history.
  const DomRef dref = _dom(ev, n, false);
  const std::shared_ptr<const DomPayload> dom = dref ? _dom_payload(ev, dref) : nullptr;

  auto kw = rule_kw(ev, p);
  kw.insert(kw.end(), {{"ref", *ref},
                       {"maxWidth", p.maxWidth},
                       {"joinTicks", p.joinTicks},
                       {"radius", p.radius},
                       {"thinPct", p.thinPct},
                       {"darkAbs", p.darkAbs},
                       {"dom", p.outOfView == "lastSeen" && dom ? PortArg(dom) : PortArg()}});
  const auto res = _call3(ev, n, *port, PortCall{"bands", {PortArg(book)}, std::move(kw)});
  if (!res || !res->data.is_object()) return o.done();
  const json& a = res->data;
  if (truthy(fld(a, "crossed"))) {
    ev.note(n, "crossed book");
    return o.done();
  }
  // The best price on the scanned side is required, so a book with quotes only on the other side
  // also counts as empty.
  if (truthy(fld(a, "empty")) || !fld(a, p.below() ? "bestBid" : "bestAsk").is_number()) {
    ev.note(n, "the book is empty");
    return o.done();
  }
  if (auto v = _f(fld(a, "avg"))) o.set("avg", *v);
  if (auto v = _f(fld(a, "front"))) o.set("front", *v);
  // These side-wide values are set before a band is chosen, so they are delivered even when none
  // is found.
  if (auto thin = _f(fld(a, "thin")); thin && *thin == std::trunc(*thin)) {
    o.set("thin", *thin);
    // Enough thin levels prove a vacuum at once, but too few disprove it only when thinOpen is not
    // set. With minThin 2 and one thin level, an open count leaves the output unset and a closed
    // one gives false.
    if (*thin >= static_cast<double>(p.minThin)) o.set("vacuum", true);
    else if (!truthy(fld(a, "thinOpen"))) o.set("vacuum", false);
  }

  json& st = ev.state(n);
  const std::optional<int64_t> session = _session(ev);
  const json sess = session ? json(*session) : json(nullptr);
  // A new session starts a fresh record, which drops the ages together with the evaluation and key
  // counters.
  if (!st.contains("session") || st["session"] != sess) {
    st = json::object();
    st["session"] = sess;
  }
  const int64_t evals = (fld(st, "evals").is_number() ? fld(st, "evals").get<int64_t>() : 0) + 1;
  st["evals"] = evals;
  if (dom) {
    json grid = _grid(ev, dref);
    // Ages learned on another grid are dropped, while the counters carry on. Without a history the
    // stored ages stay untouched.
    if (fld(st, "grid") != grid) {
      st["grid"] = std::move(grid);
      st["age"] = json::array();
    }
  }
  // One budget covers all lid checks of this evaluation and the age lookup of the chosen band.
  int budget = 1;

  // These point into the answer held by res, which must therefore stay alive until the end of the
  // function.
  std::vector<const json*> cands;
  if (const json& bands = fld(a, "bands"); bands.is_array())
    for (const auto& b : bands)
      if (auto d = _f(fld(b, "dist")); b.is_object() && d && *d <= static_cast<double>(p.radius)) cands.push_back(&b);

  const json* chosen = nullptr;
  json chosen_age;  // the age looked up while judging lids
  // An uncertain search gives no found output at all. A left-out band only prevents the answer
  // "not found", because that band might have been the lid sought; a later certain lid can still
  // be chosen.
  bool uncertain = false, left_out = false;
  if (p.lids != "skip" && p.lids != "only") {
    // Rank counts from 1 in the order of the port's answer; a rank beyond the candidates leaves
    // chosen null.
    if (p.rank >= 1 && static_cast<size_t>(p.rank) <= cands.size()) chosen = cands[static_cast<size_t>(p.rank - 1)];
  } else if (!dom) {
    ev.note(n, "no heatmap history for this market");
    // With no candidates there is no lid to judge, so "not found" can still be answered without a
    // history.
    uncertain = !cands.empty();
  } else {
    const bool skip = p.lids == "skip";
    int64_t kept = 0;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (i >= static_cast<size_t>(LID_CHECKS)) {
        ev.note(n, "too many lid checks");
        uncertain = true;
        break;
      }
      const json& b = *cands[i];
      // An unknown lid: under skip nothing later can be trusted, under only this one drops out.
      auto unknown_lid = [&](const char* text) {
        ev.note(n, text);
        if (skip) uncertain = true;
        else left_out = true;
        return skip;
      };
      // A band with a seenTs relies partly on remembered levels, so its lid is treated as unknown
      // without an age walk.
      if (!fld(b, "seenTs").is_null()) {
        if (unknown_lid("lid unknown: band partly out of view")) break;
        continue;
      }
      json age = _band_age(ev, n, *port, st, dom, b, &budget);
      // Stops under both filters: this band might still qualify and take the wanted rank, so a
      // later one must not be chosen in its place.
      if (truthy(fld(age, "pending"))) {
        uncertain = true;
        break;
      }
      // A lid answer counts only if the walk was complete; otherwise it is read as null and
      // handled as unknown.
      const json& lid = truthy(fld(age, "complete")) ? fld(age, "lid") : fld(json(), "");
      if (!lid.is_boolean()) {
        if (unknown_lid(truthy(fld(age, "bridged")) ? "lid unknown: the band was out of view in the heatmap history"
                                                     : "lid unknown: the heatmap history does not reach back far enough"))
          break;
        continue;
      }
      // Skip keeps the bands that are not lids and only keeps those that are; kept grows just for
      // these. With skip, rank 2 and lids false, true, false, the third band is chosen.
      if (lid.get<bool>() != skip && ++kept == p.rank) {
        chosen = &b;
        chosen_age = std::move(age);
        break;
      }
    }
  }
  // The fallbacks make seen smaller than reach when both are absent, so missing information never
  // reads as a fully searched range.
  const int64_t seen = tick_of(fld(a, "seen")).value_or(-1), reach = tick_of(fld(a, "reach")).value_or(0);
  if (uncertain) return o.done();
  if (!chosen) {
    if (left_out) return o.done();
    // "Not found" needs a view over the whole reach. With a reach of 20, a book seen for 12 ticks
    // gives only the note, and one seen for 20 gives false.
    if (seen >= reach) {
      o.set("found", false);
    } else {
      ev.note(n, "the book shows only " + std::to_string(std::max<int64_t>(0, seen)) + " ticks " +
                     (p.below() ? "below" : "above"));
    }
    return o.done();
  }
  const json& b = *chosen;
  // A missing share counts as 0. The check comes before found is set, so a band with too little of
  // its surroundings known is not reported as found.
  if (_f(fld(b, "envKnown")).value_or(0) < builder_ports4::KNOWN_FRAC - 1e-9) {
    ev.note(n, "surroundings out of view");
    return o.done();
  }
  o.set("found", true);
  // Converts a tick into a price and leaves the output unset when either step has no value.
  auto price = [&](const char* out, const char* key) {
    if (auto px = _px(ev, tick_of(fld(b, key)))) o.set(out, *px);
  };
  price("near", "near");
  price("far", "far");
  price("peak", "peak");
  price("liquid", "liquid");
  for (const char* k : {"size", "ratio", "dist", "width"})
    if (auto v = _f(fld(b, k))) o.set(k, *v);
  if (fld(b, "dark").is_boolean()) o.set("dark", fld(b, "dark").get<bool>());
  if (fld(b, "liquidNote").is_string()) ev.note(n, fld(b, "liquidNote").get<std::string>());
  if (auto seen_ts = _f(fld(b, "seenTs"))) {
    // Rounds down to whole minutes, so 90000 ms reads as 1 min; a last-seen time ahead of the data
    // clock is shown as 0.
    const int64_t mins = std::max<int64_t>(0, static_cast<int64_t>(std::floor((static_cast<double>(ev.data_now) - *seen_ts) / 60000.0)));
    ev.note(n, "band partly out of view (last seen " + std::to_string(mins) + " min ago)");
    return o.done();
  }
  // Reached without a history only when lids are included, since the two filters have already
  // returned by now.
  if (!dom) {
    ev.note(n, "no heatmap history for this market");
    return o.done();
  }
  // Reuses the age from the lid check, which avoids a second port call for the same band; with
  // lids included, the lookup happens here for the first time.
  json age = chosen_age.is_object() ? std::move(chosen_age) : _band_age(ev, n, *port, st, dom, b, &budget);
  if (truthy(fld(age, "pending"))) return o.done();
  const auto since = _f(fld(age, "since"));
  if (!since) return o.done();
  const double age_min = std::max(0.0, (static_cast<double>(ev.data_now) - *since) / 60000.0);
  // Only the output is rounded; the comparison with oldMin below uses the full value.
  o.set("ageMin", *_round_dec(json(age_min), 4));
  const bool complete = truthy(fld(age, "complete")), bridged = truthy(fld(age, "bridged"));
  if (bridged) ev.note(n, "band was out of view in the heatmap history - age is a lower bound");
  // A lower bound is enough to prove a band old but not to prove it young. With oldMin 5, an
  // incomplete walk of 7 min gives true, while one of 3 min leaves the output unset; false needs a
  // complete walk.
  if (age_min > p.oldMin || _eq(age_min, p.oldMin)) {
    o.set("old", true);
  } else if (!complete) {
    if (!bridged) ev.note(n, "heatmap history shorter than " + short_num(p.oldMin) + " min");
  } else {
    o.set("old", false);
  }
  // The same rule as in the lid filters: an incomplete walk leaves the lid output unset.
  if (complete && fld(age, "lid").is_boolean()) o.set("lid", fld(age, "lid").get<bool>());
  return o.done();
}

}  // namespace qzv::builder_book
