// The paper-trade companion's run: one evaluation of one companion. It checks a stored
// position, walks a working order to its fill along the price path, follows an open
// position to its targets and stop, and opens a new position on Go. Everything is paper:
// the run changes only the paper book and the node state, and a fill is an alert event,
// never an order. A run takes no lock: the caller holds the books' lock around the
// whole evaluation.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builder/engine/builder_ai_clock.hpp"
#include "builder/families/builder_flow.hpp"
#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {

using namespace builder_spec;
using builder::BarsEntry;
using builder::bool_of;
using builder::num_of;

// Names that own a flag. An event outside this list, such as "pulled", can still add its text in
// event() but raises no flag.
const char* const _EVENTS[13] = {"order",     "placed",  "filled",    "t1Hit",   "t2Hit",  "t3Hit", "stopMoved",
                                 "stopped",   "exitNow", "cancelled", "blocked", "update", "closed"};

namespace {

bool is_event(std::string_view name) {
  for (const char* e : _EVENTS)
    if (name == e) return true;
  return false;
}

// A missing value becomes an explicit null, so the field stays in the record and _rnum() reads it
// back as missing.
json num_j(std::optional<double> v) { return v ? json(*v) : json(nullptr); }

std::string fmt2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

// Prints the sign for gains as well, so a result of 1.5 R reads "+1.50".
std::string signed2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.2f", x);
  return buf;
}

// Turns a closing code into the reason stored with the trade. The codes in SAME pass unchanged,
// "rrhold" is stored as "rr", and an unlisted code falls back to "exit". Targets skip this map:
// hit_target() hands its reason straight to finish().
const char* close_reason(std::string_view code) {
  if (code == "rrhold") return "rr";
  static const char* const SAME[] = {"stop", "time", "flat", "exit", "early", "rest", "session"};
  for (const char* s : SAME)
    if (code == s) return s;
  return "exit";
}

}  // namespace

// A missing key, a value that is not an array, an index past the end, a non-number and a
// non-finite number all give no value, so callers need no shape checks of their own.
std::optional<double> _rnum_at(const json& rec, std::string_view key, size_t i) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_array() || it->size() <= i) return std::nullopt;
  const json& v = (*it)[i];
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// Gives the upper-cased symbol only when it says more than the root. With simulated data, no
// market context, or a symbol equal to the root, there is no contract, and run() then skips its
// contract check.
std::optional<std::string> _contract(const Ev& ev) {
  if (ev.simulated || !ev.ctx || !ev.ctx->base || !builder::_ctx_carries_market(*ev.ctx)) return std::nullopt;
  std::string sym = pyfmt::upper_ascii(pyfmt::collapse_space(ev.ctx->base->symbol));
  if (sym.empty() || sym == pyfmt::upper_ascii(ev.root)) return std::nullopt;
  return sym;
}

// Sets up the values that hold for the whole evaluation. Any side other than "short" counts as
// long. The factor d is 1 for long and -1 for short, so d * (a - b) > 0 means that a lies further
// in the profit direction than b, and one formula serves both sides.
_Run::_Run(Ev& ev_, const PNode& nd_, const Inputs& ins_, json& st_, PaperView& pv_, std::string key_, json& book_,
           std::string owner_)
    : ev(ev_), nd(nd_), ins(ins_), st(st_), pv(pv_), key(std::move(key_)), book(book_), owner(std::move(owner_)) {
  now = ev.data_now;
  tick = ev.tick.value_or(0);
  dec = ev.decimals;
  side = nd.param_text("side") == "short" ? "short" : "long";
  d = side == "short" ? -1 : 1;
  de = nd.param_text("lang") == "de";
  for (const char* e : _EVENTS) flags[e] = false;
  json& ps = positions();
  // Only an object counts as a position; has_pos must be right from here on because pos() trusts
  // it before it searches the book.
  if (auto it = ps.find(owner); it != ps.end() && it->is_object()) has_pos = true;
  contract = _contract(ev);
  entry = bars_entry();
}

// Repairs the book on access: a missing or malformed "positions" becomes an empty object, so
// callers can search, insert and erase without a check.
json& _Run::positions() {
  json& p = book["positions"];
  if (!p.is_object()) p = json::object();
  return p;
}
// Looks the record up anew on each call. cancel(), finish() and drop() remove the position, so a
// pointer or reference taken earlier must not be used after a step that may have called one of
// them; ask pos() again.
json* _Run::pos() {
  if (!has_pos) return nullptr;
  json& ps = positions();
  auto it = ps.find(owner);
  if (it == ps.end()) {
    has_pos = false;
    return nullptr;
  }
  return &*it;
}
std::string _Run::pstate() {
  json* p = pos();
  return p ? _rtext(*p, "state").value_or("") : "";
}

// The default stands in only when the parameter does not read as a number. A stored 0 stays 0,
// which many of the limits use as "off".
double _Run::pnum(std::string_view id, double def) const { return _f(nd.param(id)).value_or(def); }
bool _Run::pflag(std::string_view id, bool def) const {
  const json& v = nd.param(id);
  return v.is_boolean() ? v.get<bool>() : def;
}
bool _Run::wired(std::string_view id) const { return nd.wired.count(std::string(id)) > 0; }
// An unwired input and a wired one without a usable finite number look the same to the caller.
// Text is accepted if _f() can read it as a number.
std::optional<double> _Run::num(std::string_view id) const {
  if (!wired(id)) return std::nullopt;
  const builder::Value& v = ins[id];
  if (auto x = num_of(v)) return std::isfinite(*x) ? x : std::nullopt;
  if (auto s = std::get_if<std::string>(&v)) return _f(json(*s));
  return std::nullopt;
}
// Has three states: true, false and unknown. Callers compare with true or false explicitly, so an
// unknown input neither triggers an exit nor counts as permission.
std::optional<bool> _Run::flag(std::string_view id) const {
  if (!wired(id)) return std::nullopt;
  return bool_of(ins[id]);
}
// Rounds to the instrument's decimals. Levels are stored in this form, while several checks in
// plan_entry() run on the unrounded inputs.
std::optional<double> _Run::px(std::optional<double> v) const {
  if (!v) return std::nullopt;
  return _round_dec(json(*v), dec);
}
std::string _Run::fmt(std::optional<double> v) const { return _price_text(v, dec); }
std::string _Run::word(std::string_view k, const TextValues& vals) const { return _word(k, de, vals); }
std::string _Run::why(std::string_view code, const TextValues& vals) const { return _why_text(code, de, d, vals); }
// The flag and the text are independent: an empty text only raises the flag, and a name outside
// _EVENTS only adds the text.
void _Run::event(std::string_view name, const std::string& text) {
  if (is_event(name)) flags[std::string(name)] = true;
  if (!text.empty()) texts.emplace_back(std::string(name), text);
}
void _Run::note(const std::string& text) { ev.note(nd, text); }
double _Run::ticks(double a, double b) const { return pyfmt::round_to(std::fabs(a - b) / tick, 6); }
// With dir 1 the price must be at or above the level, with dir -1 at or below; near equality
// counts as a touch. Passing d asks for a move in the profit direction, passing -d for a move
// against it, as stops and limit entries need.
bool _Run::beyond(double price, double level, int dir) const {
  return dir * (price - level) >= 0 || _eq(price, level);
}
// Without a known size the position is still followed, with quantities as fractions of 1; this
// tells the text helpers which of the two they are printing.
bool _Run::size_known() {
  json* p = pos();
  return p && _rwhole(*p, "size").has_value();
}
std::string _Run::qty(double q) { return _qty_text(q, size_known()); }
// Counts only filled positions of other owners. Their waiting orders take no slot, which is why
// walk_order() must test the limit again at the moment of the fill.
int64_t _Run::open_others() {
  int64_t n = 0;
  for (const auto& [o, p] : positions().items())
    if (o != owner && _rtext(p, "state") == std::optional<std::string>("open")) ++n;
  return n;
}
bool _Run::session_closed() const {
  return pflag("sessionFlat", true) && !builder_ai::market_hours_ok(ev.root, now, "market");
}
// The node's own timeframe wins; the plan's is used when the node names none. bar_len() follows
// the same rule, so bars and bar length belong together.
const BarsEntry* _Run::bars_entry() const {
  const builder::BarsMap* bars = ev.ctx ? ev.ctx->bars() : nullptr;
  if (!bars) return nullptr;
  const std::string& tf = nd.tf.empty() && ev.plan ? ev.plan->tf : nd.tf;
  auto it = bars->find(tf);
  return it != bars->end() && it->second ? it->second.get() : nullptr;
}
// Takes ets from the newest bar row. pending() uses it as the last moment at which an order may
// still fill once Go has turned false.
std::optional<int64_t> _Run::closed_ets() const {
  if (!entry || entry->rows.empty() || !entry->rows.back()) return std::nullopt;
  return entry->rows.back()->ets;
}
// A wired input that is unknown stays unknown instead of falling back to the parameter.
// plan_entry() then blocks the entry, while retrack() keeps the value already stored.
std::optional<bool> _Run::half() const {
  if (wired("half")) return flag("half");
  return pflag("halfSize", false);
}
std::optional<double> _Run::account() const { return _rnum(book, "account"); }
void _Run::mark(bool hard) { pv.mark(key, hard); }
int64_t _Run::bar_len() const { return builder_ai::timeframe_ms(nd.tf.empty() && ev.plan ? ev.plan->tf : nd.tf); }

// The typed tape is used only if it has entries and its time and price columns are equally long;
// otherwise the pointer is cleared and the plain tape part, the bars and the last price remain as
// sources.
PathSrc _Run::path_src() const {
  const auto* typed = ev.ctx ? dynamic_cast<const builder::TapeSlice*>(ev.ctx->payload("tape")) : nullptr;
  if (typed && (typed->ts.empty() || typed->px.size() != typed->ts.size())) typed = nullptr;
  return PathSrc{now, d, ev.ctx ? ev.ctx->part("tape") : nullptr, entry, ev.last, typed};
}

// ---------------------------------------------------------------------------
// Steps of one run

void _Run::run(std::optional<bool> go, bool first) {
  // The first run takes the current Go as an episode already under way, and enter() is skipped
  // further down. A Go that was already true at the start therefore opens nothing until it ends or
  // its key changes.
  if (first) {
    st["epi"] = go.value_or(false);
    st["epiKey"] = go.value_or(false) ? num_j(num("key")) : json(nullptr);
  }
  // A stored position must still match the node's side, contract mode, root and symbol. The tests
  // form one chain, so at most one drop happens and p is not used after it.
  if (json* p = pos()) {
    const std::string mode = nd.param_text("contract");
    if (_rtext(*p, "side") != std::optional<std::string>(side) ||
        _rtext(*p, "contractMode") != std::optional<std::string>(mode)) {
      drop("side or contract changed - paper position closed as abandoned");
    } else if (pyfmt::upper_ascii(_rtext(*p, "root").value_or("")) != pyfmt::upper_ascii(ev.root)) {
      drop("root changed - paper position closed as abandoned");
    } else if (contract) {
      // A position stored without a symbol adopts the first contract that becomes known; only a
      // different, already stored symbol leads to a drop.
      const auto sym = _rtext(*p, "symbol");
      if (!sym && !(*p)["symbol"].is_string()) (*p)["symbol"] = *contract;
      else if (sym != contract) drop("contract changed - paper position closed as abandoned");
    }
  }
  std::vector<Obs> obs;
  if (json* p = pos()) {
    // lastTs is the watermark up to which the path was already followed. A missing or zero mark
    // starts at now, so no earlier prices are applied to the position.
    int64_t wm = _rwhole(*p, "lastTs").value_or(0);
    if (wm == 0) wm = now;
    PathOut po = path(path_src(), st, wm);
    bars_used = po.bars_used;
    // The gap runs to the time the path source covers, or to now if it reports none. Beyond
    // PAPER_CATCHUP_MIN the position is dropped and its observations are discarded, since obs is
    // only filled in the other branch.
    const int64_t gap_end = po.cover ? *po.cover : now;
    if (gap_open_min(ev.root, wm, gap_end) > PAPER_CATCHUP_MIN) {
      drop("paper position gap > " + std::to_string(PAPER_CATCHUP_MIN) + " min - closed as abandoned");
    } else {
      obs = std::move(po.obs);
    }
  }
  seen = !obs.empty() || ev.last.has_value();
  price = !obs.empty() ? std::optional<double>(obs.back().px) : ev.last;
  // pending() returns the observations from the fill onward, including the one that filled. walk()
  // therefore tests the stop and targets against that same price too.
  if (pstate() == "pending") obs = pending(go, obs);
  if (pstate() == "open") {
    // t2Armed is a latch: once set it stays on for this position, even when the input turns off
    // again.
    if (flag("t2Arm") == std::optional<bool>(true)) (*pos())["t2Armed"] = true;
    walk(obs);
    // Each step may close the position, so pos() is asked again before the next one.
    if (pos()) after_walk();
    if (pos()) manage();
  }
  // A close or a drop rules out a new entry in the same run. A cancelled order sets neither flag,
  // so a new order can follow at once if enter() sees a trigger, for example a changed key.
  if (!pos() && !first && !closed_now && !dropped) enter(go);
  if (go) {
    // Stored after enter(), which needs the Go of the previous run to see a rise. False ends the
    // episode and clears the block reason; an unknown Go leaves all of this state untouched.
    st["go"] = *go;
    if (!*go) {
      st["epi"] = false;
      st["epiKey"] = nullptr;
      st["blk"] = nullptr;
    }
  }
  if (json* p = pos()) {
    // The watermark moves forward with now and does not fall behind its stored value, except when
    // walk_order() held a fill back: then hold_wm puts it just before that touch so that the next
    // run can meet it again.
    const int64_t last_ts = _rwhole(*p, "lastTs").value_or(0);
    (*p)["lastTs"] = hold_wm ? *hold_wm : std::max(last_ts, now);
    // walk() has already stored lastPx for an open position that had observations; this covers
    // waiting orders and runs without a path.
    if (price && (pstate() == "pending" || obs.empty())) (*p)["lastPx"] = *price;
    mark(false);
    if (bars_used && (!obs.empty() || filled_now))
      note("path from bars - touches inside a bar's earlier range may be missed");
    if (!_rwhole(*p, "size"))
      note(_rflag(*p, "capUnknown").value_or(false) ? "liquidity unknown - size unknown"
                                                     : "no paper account size - size unknown");
  }
  // Runs with or without a position, and after path() was given the same state.
  store_live_bar(entry, st);
}

// Gives the position up with a note only: no event is raised. Setting dropped keeps enter() from
// opening a replacement in the same run.
void _Run::drop(const std::string& text) {
  _abandon(book, owner, now);
  mark();
  has_pos = false;
  dropped = true;
  note(text);
}

// The order of the tests decides which reason is reported when several apply. A wired "allow" must
// be true; unknown counts as refused.
std::optional<std::string> _Run::cancel_reason() {
  if (flag("flat") == std::optional<bool>(true)) return "flat";
  if (flag("cancel") == std::optional<bool>(true)) return "cancel";
  if (exit_now()) return "exit";
  if (wired("allow") && flag("allow") != std::optional<bool>(true)) return "risk";
  if (session_closed()) return "session";
  return std::nullopt;
}

// In "edge" mode an exit counts only after a run in which the input was not true, which sets
// exitArm. A position opened while exit was already on thus survives until the input goes off and
// on again. Calling this can change the record.
bool _Run::exit_now() {
  const bool x = flag("exit") == std::optional<bool>(true);
  if (nd.param_text("exitMode") != "edge") return x;
  json* p = pos();
  if (!p) return false;
  if (!x) {
    (*p)["exitArm"] = true;
    return false;
  }
  return _rflag(*p, "exitArm").value_or(false);
}

// Removes an order that did not fill. No trade is recorded and closed_now stays false; references
// into the record are invalid afterwards.
void _Run::cancel(std::string_view code, const TextValues& vals) {
  positions().erase(owner);
  has_pos = false;
  mark();
  event("cancelled", word("cancel", {{"why", why(code, vals)}}));
}

// The first member says whether the input had a value, the second gives the usable level. {false,
// none} lets the caller keep its old level, {true, none} clears it. For a long with ref 100, a
// target of 99 gives 99 - 100 = -1 and so {true, none}. Target 2 must also lie beyond target 1.
std::pair<bool, std::optional<double>> _Run::target(std::string_view id, double ref, std::optional<double> t1) {
  const auto v = num(id);
  if (!v) return {false, std::nullopt};
  if (d * (*v - ref) <= _EPS) return {true, std::nullopt};
  if (id == "t2" && t1 && d * (*v - *t1) <= _EPS) {
    note("target 2 not beyond target 1");
    return {true, std::nullopt};
  }
  return {true, px(v)};
}

std::vector<Obs> _Run::pending(std::optional<bool> go, const std::vector<Obs>& obs) {
  // e10 carries the fill limit over from a run that had to hold a fill back. It is read and erased
  // at once, so it serves one run only and is written again if the fill is held once more.
  std::optional<int64_t> mark_e10 = _rwhole(st, "e10");
  st.erase("e10");
  if (auto code = cancel_reason()) {
    cancel(*code);
    return {};
  }
  // Go has ended: the order may still fill on prices up to the limit, since the touch may have
  // come before Go turned false. Without such a fill it is cancelled as "gone". An orderLife of
  // "event" skips this and keeps the order working.
  if (nd.param_text("orderLife") != "event" && go == std::optional<bool>(false)) {
    const std::optional<int64_t> limit = mark_e10 ? mark_e10 : closed_ets();
    std::vector<Obs> upto;
    if (limit)
      for (const auto& o : obs)
        if (o.t <= *limit) upto.push_back(o);
    auto k = walk_order(upto);
    if (!k) {
      // The order may be gone already, because walk_order() cancels by itself. If it only held the
      // fill back, the limit is saved so that the next run judges the touch by the same cut-off
      // and not by a newer bar.
      if (pos()) {
        if (hold_wm) st["e10"] = *limit;
        else cancel("gone");
      }
      return {};
    }
    // k was counted in upto but indexes obs; this works because upto is the head of obs as long as
    // times do not decrease.
    return std::vector<Obs>(obs.begin() + static_cast<std::ptrdiff_t>(*k), obs.end());
  }
  // Levels are refreshed before they are checked, so an order whose new levels break a rule is
  // cancelled before it can fill on them.
  retrack();
  json& p = *pos();
  std::optional<std::pair<std::string, TextValues>> bad;
  {
    const auto e = _rnum(p, "entry"), s = _rnum(p, "stop");
    if (!e || !s) bad = std::make_pair(std::string(e ? "nostop" : "noentry"), TextValues{});
    else bad = level_checks(*e, *s, _rnum(p, "t1"));
  }
  // An unknown size passes; only a known size below one contract cancels the order.
  if (!bad && account() && _rwhole(p, "size") && *_rwhole(p, "size") < 1)
    bad = std::make_pair(std::string("small"), TextValues{});
  if (bad) {
    cancel(bad->first, bad->second);
    return {};
  }
  // The episode follows the key of the tracked order. Otherwise enter() would take a key that
  // changed while the order was waiting for a new setup.
  if (auto k = _rnum(p, "key")) st["epiKey"] = *k;
  auto k = walk_order(obs);
  if (!k) return {};
  return std::vector<Obs>(obs.begin() + static_cast<std::ptrdiff_t>(*k), obs.end());
}

// Moves the waiting order to the current inputs. An input without a value keeps the level stored
// before, so a short data gap does not empty the order.
void _Run::retrack() {
  json& p = *pos();
  for (const char* id : {"entry", "stop", "t1"})
    if (auto v = px(num(id))) p[id] = *v;
  const auto e = _rnum(p, "entry");
  if (e) {
    // Done after entry and target 1 are updated, because both serve as the reference. Here a
    // target on the wrong side does overwrite the old one with null.
    for (const char* id : {"t2", "t3"}) {
      auto [known, v] = target(id, *e, id == std::string_view("t2") ? _rnum(p, "t1") : std::nullopt);
      if (known) p[id] = num_j(v);
    }
  }
  if (auto k = num("key"); k && _rnum(p, "key") != k) p["key"] = *k;
  // Until the fill, the initial stop simply follows the current stop; fill() then fixes it as the
  // basis of the risk.
  p["stop0"] = p["stop"];
  if (auto h = half()) p["half"] = *h;
  // Passing true for frozen keeps the cap taken when the order was planned, while the size still
  // adapts to the new stop distance.
  if (e && _rnum(p, "stop")) apply_size(p, *e, *_rnum(p, "stop"), _rflag(p, "half").value_or(false), true);
  mark(false);
}

// Returns the index of the observation that filled the order. No value means not touched, held
// back or cancelled; the caller tells these apart through pos() and hold_wm.
std::optional<size_t> _Run::walk_order(const std::vector<Obs>& obs) {
  json& p = *pos();
  const auto entry_px = _rnum(p, "entry");
  if (!entry_px) return std::nullopt;
  const bool stop_mode = _rtext(p, "mode") == std::optional<std::string>("stop");
  // The price distance for the "ticks" cancel rule: 8 ticks of 0.25 give 2, so a long limit order
  // at 100 is cancelled once the price reaches 102.
  const double far = pnum("cancelTicks", 0) * tick;
  const std::string cancel_at = nd.param_text("cancelAt");
  for (size_t i = 0; i < obs.size(); ++i) {
    const Obs& o = obs[i];
    std::optional<double> at;
    // A stop order passed by a discrete price fills at that price: long entry 100, observed 101,
    // fill 101. On a continuous path it fills at 100. A limit order fills at its entry level even
    // when the observed price is better.
    if (stop_mode && beyond(o.px, *entry_px, d)) at = o.discrete ? o.px : *entry_px;
    else if (!stop_mode && beyond(o.px, *entry_px, -d)) at = *entry_px;
    if (at) {
      // The book was already changed by a fill or close at this same moment, so the open count may
      // not match what was planned. The order stays in place, and the watermark goes one
      // millisecond before the touch for the next run.
      if (_rnum(book, "changedAt") == std::optional<double>(static_cast<double>(now))) {
        hold_wm = o.t - 1;
        return std::nullopt;
      }
      // Another position took the last free slot while this order waited, so it is cancelled
      // instead of filled.
      if (auto mo = pv.max_open(key, now); mo && open_others() >= *mo) {
        cancel("oco");
        return std::nullopt;
      }
      fill(*px(at), o.t);
      // A gap fill can break limits that held at the entry level. The fill stands, and the broken
      // rule is only noted.
      if (stop_mode && o.discrete && !_eq(o.px, *entry_px)) {
        json& q = *pos();
        if (auto bad = level_checks(*_rnum(q, "fill"), _rnum(q, "stop").value_or(0), _rnum(q, "t1")))
          note("filled on a gap - " + _why_text(bad->first, false, d, bad->second) + " at the fill price");
      }
      return i;
    }
    // Tested only when this observation did not fill the order, so a fill wins over a cancel on
    // the same price.
    if (cancel_at == "t1") {
      if (auto t1 = _rnum(p, "t1"); t1 && beyond(o.px, *t1, d)) {
        cancel("t1first");
        return std::nullopt;
      }
    } else if (cancel_at == "ticks" && d * (o.px - *entry_px) >= far - _EPS) {
      cancel("ranaway", {{"n", _num_text(pnum("cancelTicks", 0))}});
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Decides whether Go asks for something new, plans it, and either fills at once or leaves a
// working order. The caller makes sure that no position exists.
void _Run::enter(std::optional<bool> go) {
  const std::string mode = nd.param_text("mode").empty() ? "market" : nd.param_text("mode");
  const bool market = mode == "market";
  bool trigger;
  if (market) {
    // A market entry needs a stored false followed by true. Without a stored Go nothing triggers,
    // and a blocked attempt is not repeated while Go stays true.
    trigger = go == std::optional<bool>(true) && _rflag(st, "go") == std::optional<bool>(false);
  } else {
    const bool epi = _rflag(st, "epi").value_or(false);
    const auto k = num("key");
    // A key that arrives late is adopted by the running episode, so its first appearance does not
    // count as a change. Afterwards only a different key triggers again during the same Go.
    if (epi && !_rnum(st, "epiKey") && k) st["epiKey"] = *k;
    trigger = go == std::optional<bool>(true) && (!epi || (k && _rnum(st, "epiKey") != k));
  }
  if (!trigger) return;
  auto planned = plan_entry(mode);
  if (auto* reason = std::get_if<std::pair<std::string, TextValues>>(&planned)) {
    // A blocked limit or stop entry is tried again on each run while Go holds; remembering the
    // reason in blk reports it once instead of every time. The episode is left as it was, which is
    // what keeps the retry possible.
    if (market || _rtext(st, "blk") != std::optional<std::string>(reason->first))
      event("blocked", word("blocked", {{"why", why(reason->first, reason->second)}}));
    st["blk"] = reason->first;
    return;
  }
  json rec = std::move(std::get<json>(planned));
  st["epi"] = true;
  st["epiKey"] = rec["key"];
  st["blk"] = nullptr;
  positions()[owner] = std::move(rec);
  has_pos = true;
  mark();
  json& p = *pos();
  if (market) {
    // plan_entry() refuses a market entry without a price, so price has a value here.
    fill(*px(price), now);
    return;
  }
  event("placed", word("placed", {{"side", pyfmt::upper_ascii(side)}, {"mode", _mode_word(mode, de)},
                                  {"px", fmt(_rnum(p, "entry"))}}) +
                      _levels_text(p, de, dec) + _size_text(p));
  const double e = *_rnum(p, "entry");
  // The price may already be through the entry when the order is placed. It then fills at once, a
  // stop order at the current price and a limit order at its level, and a one-point walk tests
  // stop and targets against that price right away.
  if (price && (mode == "stop" ? beyond(*price, e, d) : beyond(*price, e, -d))) {
    fill(mode == "stop" ? *px(price) : e, now);
    walk({{now, *price, true}});
  }
}

// Returns either a block reason or a complete record, without putting anything into the positions.
// The first failing check decides the reason, so their order matters for the message.
std::variant<std::pair<std::string, TextValues>, json> _Run::plan_entry(const std::string& mode) {
  using Reason = std::pair<std::string, TextValues>;
  const bool market = mode == "market";
  if (wired("allow") && flag("allow") != std::optional<bool>(true)) return Reason{"risk", {}};
  // Same guard as in walk_order(): no entry in the same moment as another fill or close in this
  // book.
  if (_rnum(book, "changedAt") == std::optional<double>(static_cast<double>(now))) return Reason{"race", {}};
  if (auto mo = pv.max_open(key, now); mo && open_others() >= *mo) return Reason{"maxopen", {}};
  const auto k = num("key");
  // A key the book already lists for this owner blocks the entry, so one setup is not traded
  // twice. An entry without a key skips the test.
  if (k) {
    const json& keys = book["keys"];
    if (keys.is_object())
      if (auto it = keys.find(owner); it != keys.end() && it->is_array())
        for (const auto& x : *it)
          if (_f(x) == k) return Reason{"key", {}};
  }
  if (market && !price) return Reason{"noprice", {}};
  const auto stop_in = num("stop");
  if (!stop_in) return Reason{"nostop", {}};
  const auto entry_in = num("entry");
  if (!market && !entry_in) return Reason{"noentry", {}};
  // The checks measure from the price a fill is expected at: the current price for market, the
  // entry level otherwise.
  const double ref = market ? *price : *entry_in;
  if (d * (ref - *stop_in) <= _EPS) return Reason{"stopside", {}};
  if (market && entry_in && nd.param_text("chase") == "ticks" && tick > 0) {
    // Only a price worse than the wanted entry counts. For a long with entry 100, price 101 and
    // tick 0.25 this gives 4 ticks; a better price gives a negative number and passes.
    const double over = pyfmt::round_to(d * (*price - *entry_in) / tick, 6);
    if (over > pnum("chaseTicks", 0) + _EPS) return Reason{"chase", {{"n", _num_text(over)}}};
  }
  const auto t1_in = num("t1");
  if (auto bad = level_checks(ref, *stop_in, t1_in)) return *bad;
  // Such a stop order will fill at the current price in enter() and not at its entry level, so the
  // limits must hold from there too.
  if (mode == "stop" && price && beyond(*price, *entry_in, d))
    if (auto bad = level_checks(*price, *stop_in, t1_in)) return *bad;
  const auto h = half();
  if (!h) return Reason{"half", {}};
  const auto t1r = px(t1_in);
  // Market entries start as "pending" as well; fill() opens them and sets the fields left null
  // here. exitArm starts true only if the exit input is not on now, which is what exit_now()
  // relies on in "edge" mode.
  json rec = {{"state", "pending"},
              {"side", side},
              {"mode", mode},
              {"root", ev.root},
              {"symbol", contract ? json(*contract) : json(nullptr)},
              {"contractMode", nd.param_text("contract")},
              {"tick", tick},
              {"placedTs", now},
              {"fillTs", nullptr},
              {"fillBarTs", nullptr},
              {"fill", nullptr},
              {"parts", nullptr},
              {"rem", nullptr},
              {"deadline", nullptr},
              {"best", nullptr},
              {"entry", num_j(px(entry_in ? entry_in : price))},
              {"stop", num_j(px(stop_in))},
              {"t1", num_j(t1r)},
              {"t2", num_j(target("t2", ref, t1r).second)},
              {"t3", num_j(target("t3", ref, std::nullopt).second)},
              {"half", *h},
              {"key", num_j(k)},
              {"stop0", num_j(px(stop_in))},
              {"t1Hit", false},
              {"t2Hit", false},
              {"t2Armed", false},
              {"beDone", false},
              {"closed", json::array()},
              {"riskPct", pnum("riskPct", 0.5)},
              {"lastTs", now},
              {"lastPx", num_j(price)},
              {"exitArm", flag("exit") != std::optional<bool>(true)}};
  // Passing false for frozen reads the cap input now and stores it as capAt for later sizing.
  apply_size(rec, ref, *stop_in, *h, false);
  if (auto s = _rwhole(rec, "size"); s && *s < 1) return Reason{"small", {}};
  return rec;
}

// The level rules shared by planning, tracking and gap fills; no value means that all hold. A
// limit of 0 is off. With ref 100, stop 98 and tick 0.25 the stop is 8 ticks away, so a
// maxStopTicks of 6 gives "maxstop".
std::optional<std::pair<std::string, TextValues>> _Run::level_checks(double ref, double stop,
                                                                      std::optional<double> t1) {
  using Reason = std::pair<std::string, TextValues>;
  if (d * (ref - stop) <= _EPS) return Reason{"stopside", {}};
  const double max_stop = pnum("maxStopTicks", 0), min_rr = pnum("minRR", 0), min_t1 = pnum("minT1Ticks", 0);
  if (max_stop > 0 && tick > 0 && ticks(ref, stop) > max_stop + _EPS)
    return Reason{"maxstop", {{"n", _num_text(ticks(ref, stop))}, {"m", _num_text(max_stop)}}};
  // A missing target 1 is a fault only when a rule needs it.
  if (!t1) {
    if (min_rr > 0 || min_t1 > 0) return Reason{"not1", {}};
    return std::nullopt;
  }
  if (d * (*t1 - ref) <= _EPS) return Reason{"t1side", {}};
  if (min_t1 > 0 && tick > 0 && ticks(*t1, ref) < min_t1 - _EPS)
    return Reason{"t1min", {{"n", _num_text(ticks(*t1, ref))}, {"m", _num_text(min_t1)}}};
  if (min_rr > 0) {
    // The first check guarantees a distance above zero between ref and stop, so the division is
    // defined. Ref 100, stop 98 and target 103 give 3 / 2 = 1.5.
    const double rr = std::fabs(*t1 - ref) / std::fabs(ref - stop);
    if (rr < min_rr && !_eq(rr, min_rr)) return Reason{"rr", {{"a", fmt2(rr)}, {"b", fmt2(min_rr)}}};
  }
  return std::nullopt;
}

void _Run::apply_size(json& rec, double ref, double stop, bool half_size, bool frozen) {
  std::optional<double> cap;
  bool cap_unknown = false;
  // Reuses the cap stored at planning, including the fact that it was unknown, so the live input
  // cannot change the size of an existing order.
  if (frozen && rec.contains("capAt")) {
    cap = _rnum(rec, "capAt");
    cap_unknown = _rflag(rec, "capUnknown").value_or(false);
  } else if (wired("cap")) {
    cap = num("cap");
    cap_unknown = !cap;
  }
  // The point value comes from the market context, or else from the configured instrument; if
  // neither has a finite one, paper_size() gets none.
  std::optional<double> root_pv;
  if (ev.ctx && ev.ctx->base && ev.ctx->base->pointValue && std::isfinite(*ev.ctx->base->pointValue))
    root_pv = ev.ctx->base->pointValue;
  else if (const auto* inst = config::find_instrument(pyfmt::upper_ascii(ev.root));
           inst && std::isfinite(inst->point_value))
    root_pv = inst->point_value;
  PaperSize s = paper_size(account(), pnum("riskPct", 0.5), ref, stop, half_size, ev.root, root_pv,
                           nd.param_text("contract").empty() ? "auto" : nd.param_text("contract"),
                           cap_unknown ? std::nullopt : cap, pnum("capPct", 100));
  // paper_size() receives the same empty cap for "unknown" as for "not wired", so the size must be
  // cleared here, or an unknown cap would act like no cap.
  if (cap_unknown) s.size.reset();
  rec["size"] = s.size ? json(*s.size) : json(nullptr);
  rec["contract"] = s.contract;
  rec["pv"] = num_j(s.pv);
  rec["capUnknown"] = cap_unknown;
  rec["capAt"] = num_j(cap);
  if (s.note.rfind("no micro", 0) == 0) note(s.note);
}

// Turns the waiting record into an open position and derives what depends on the fill: bar start,
// initial stop, parts, remainder and deadline. The record must exist and already hold its levels.
void _Run::fill(double at, int64_t t) {
  json& p = *pos();
  p["state"] = "open";
  p["fill"] = at;
  p["fillTs"] = t;
  const int64_t len = bar_len();
  // Rounds the time down to the start of its bar, also for negative times: t = 125000 with len =
  // 60000 gives 120000.
  p["fillBarTs"] = len > 0 ? json(t - ((t % len) + len) % len) : json(nullptr);
  p["stop0"] = p["stop"];
  // Only market entries are sized again, now from the fill price; limit and stop orders keep the
  // size they were tracked with.
  if (_rtext(p, "mode") == std::optional<std::string>("market") && _rnum(p, "stop"))
    apply_size(p, at, *_rnum(p, "stop"), _rflag(p, "half").value_or(false), true);
  const auto size = _rwhole(p, "size");
  const auto parts = paper_parts(nd.param_text("parts"), size, _rflag(p, "half").value_or(false), pnum("t1Pct", 50),
                                 pnum("t2Pct", 25), static_cast<int64_t>(pnum("minPart", 0)));
  p["parts"] = json::array({parts[0], parts[1], parts[2]});
  // With an unknown size the remainder counts down from 1.0 as a share of the position.
  p["rem"] = size ? static_cast<double>(*size) : 1.0;
  p["best"] = at;
  p["lastPx"] = at;
  const std::string ts_mode = nd.param_text("timeStop");
  double n = pnum("timeStopN", 0);
  if (n == 0) n = 10;
  p["deadline"] = nullptr;
  if (ts_mode == "sec") {
    p["deadline"] = t + static_cast<int64_t>(n * 1000);
  } else if (ts_mode == "bars") {
    // Bars are counted from the start of the fill bar, not from the fill itself: bar start 120000,
    // n = 2 and len = 60000 give a deadline of 240000.
    if (len > 0) p["deadline"] = _rwhole(p, "fillBarTs").value_or(t) + static_cast<int64_t>(n) * len;
    else note("bar time stop needs a time timeframe (" + (nd.tf.empty() && ev.plan ? ev.plan->tf : nd.tf) + ")");
  }
  if (flag("t2Arm") == std::optional<bool>(true)) p["t2Armed"] = true;
  // Marks the book as changed at this moment, which holds back other fills and entries that run
  // with the same now.
  book["changedAt"] = now;
  mark();
  filled_now = true;
  std::string text = word("filled", {{"side", pyfmt::upper_ascii(side)}, {"px", fmt(at)}}) + _levels_text(p, de, dec) +
                     _size_text(p);
  if (auto dl = _rwhole(p, "deadline")) text += " | " + word("tstop", {{"t", de ? _hhmm_berlin(*dl) : _hhmm_ct(*dl)}});
  event("filled", text);
}

// ---------------------------------------------------------------------------
// Position management

bool _Run::tighten(std::optional<double> level) {
  // The stop moves only in the profit direction: a level that is equal or worse is refused and
  // returns false. Without a stored stop any level is taken. Callers use the result to decide
  // whether to report a move.
  json& p = *pos();
  const auto lv = px(level);
  const auto stop = _rnum(p, "stop");
  if (!lv || (stop && d * (*lv - *stop) <= _EPS)) return false;
  p["stop"] = *lv;
  mark();
  return true;
}

void _Run::part(double q, double at, const std::string& why_code) {
  json& p = *pos();
  const double rem = _rnum(p, "rem").value_or(0);
  // Capping at the remainder keeps the closed parts from adding up to more than the position. A
  // quantity of zero leaves no entry.
  q = std::min(q, rem);
  if (q <= _EPS) return;
  json& closed = p["closed"];
  if (!closed.is_array()) closed = json::array();
  closed.push_back(json::array({q, num_j(px(at)), why_code}));
  // Rounding to 9 places removes the residue of fractional parts, so the later comparison with
  // _EPS sees an empty position. Ending the position is left to finish().
  p["rem"] = pyfmt::round_to(rem - q, 9);
  mark();
}

// Books the trade and removes the position. Result and record must come before the erase, because
// p refers to the erased entry; closed_now then blocks a new entry in this run.
void _Run::finish(std::string_view reason, int64_t t, const std::string& text) {
  json& p = *pos();
  const auto result = paper_result(p, account());
  _record(book, owner, p, t, reason, result);
  positions().erase(owner);
  has_pos = false;
  book["changedAt"] = now;
  mark();
  closed_now = true;
  event("closed", text + " | " + word("trade", {{"r", result ? signed2(result->R) : "n/a"}}));
}

void _Run::close_all(std::optional<double> at, const std::string& code, int64_t t, const TextValues& vals) {
  json& p = *pos();
  const double q = _rnum(p, "rem").value_or(0);
  const auto price_r = px(at);
  // The quantity text is made first, since qty() needs the record that finish() removes.
  const std::string qt = qty(q);
  part(q, price_r.value_or(0), code);
  std::string text;
  if (code == "stop") {
    // Raises the flag without text; the wording goes out once, with the "closed" event in
    // finish().
    event("stopped");
    text = word("stopped", {{"px", fmt(price_r)}, {"q", qt}});
  } else {
    event("exitNow");
    text = word("exit", {{"px", fmt(price_r)}, {"why", why(code, vals)}});
  }
  finish(close_reason(code), t, text);
}

// Returns the mode when the deadline has been reached at t. Hitting target 1 switches the time
// stop off for the rest of the trade.
std::optional<std::string> _Run::time_due(int64_t t) {
  const std::string mode = nd.param_text("timeStop");
  json& p = *pos();
  if (mode.empty() || mode == "off" || _rflag(p, "t1Hit").value_or(false)) return std::nullopt;
  const auto dl = _rwhole(p, "deadline");
  if (!dl || t < *dl) return std::nullopt;
  return mode;
}

// Target 2 needs a level and a share above zero, waits for target 1 if there is one, and waits for
// the latch if t2Arm is wired.
bool _Run::t2_ready() {
  json& p = *pos();
  const auto parts = _rnum_at(p, "parts", 1);
  if (_rflag(p, "t2Hit").value_or(false) || !_rnum(p, "t2") || !parts || *parts <= 0) return false;
  if (!_rflag(p, "t1Hit").value_or(false) && _rnum(p, "t1")) return false;
  if (wired("t2Arm") && !_rflag(p, "t2Armed").value_or(false)) return false;
  return true;
}

void _Run::hit_target(const std::string& which, int64_t t) {
  json& p = *pos();
  const double level = _rnum(p, which).value_or(0);
  double q;
  if (which == "t1") {
    p["t1Hit"] = true;
    q = _rnum_at(p, "parts", 0).value_or(0);
  } else if (which == "t2") {
    p["t2Hit"] = true;
    q = _rnum_at(p, "parts", 1).value_or(0);
  } else {
    q = _rnum(p, "rem").value_or(0);
  }
  // Target 3 takes whatever remains, the others their planned share, limited to what is still
  // open.
  q = std::min(q, _rnum(p, "rem").value_or(0));
  const auto fill_px = _rnum(p, "fill");
  // A gap fill can land past a target. Long fill 105 with target 104 at the same time stamp gives
  // 104 - 105 = -1, so the part closes at 105 and not at a price below the fill.
  const bool behind = fill_px && _rwhole(p, "fillTs") == std::optional<int64_t>(t) && d * (level - *fill_px) < -_EPS;
  part(q, behind ? *fill_px : level, which);
  json& pp = *pos();
  bool moved = false;
  // After target 1 the stop moves to the fill price, but only if something is still open and only
  // if that tightens it.
  if (which == "t1" && pflag("t1ToEntry", true) && _rnum(pp, "rem").value_or(0) > _EPS) moved = tighten(fill_px);
  const std::string tname = which == "t1" ? "T1" : which == "t2" ? "T2" : "T3";
  std::string qt = which == "t3" || !size_known()
                       ? qty(q)
                       : word("of", {{"a", qty(q)}, {"b", std::to_string(_rwhole(pp, "size").value_or(0))}});
  std::string text;
  if (behind) {
    note(std::string(which == "t1" ? "target 1" : which == "t2" ? "target 2" : "rest target") +
         " behind the fill - closed at the fill price");
    text = word("behind", {{"t", tname}, {"px", fmt(level)}, {"q", qt}, {"at", fmt(fill_px)}});
  } else {
    text = word(which, {{"px", fmt(level)}, {"q", qt}});
  }
  const std::string flag_name = which + "Hit";
  // If this part emptied the position, the trade ends here. Callers must ask pos() again after
  // each hit.
  if (_rnum(pp, "rem").value_or(0) <= _EPS) {
    event(flag_name);
    finish(which == "t3" ? "target3" : "target", t, text);
    return;
  }
  event(flag_name, text + " | " + word("sl", {{"px", fmt(_rnum(pp, "stop"))}}));
  // Sent without text because the target message above already names the stop.
  if (moved) event("stopMoved");
}

// Plays the observations in order. For each price the time stop comes first, then the stop,
// break-even, and targets 1 to 3; lastPx and best are updated last, so the checks still see the
// previous price.
void _Run::walk(const std::vector<Obs>& obs) {
  const double be = pnum("beTicks", 0);
  for (const Obs& o : obs) {
    json* pp = pos();
    if (!pp || _rtext(*pp, "state") != std::optional<std::string>("open")) return;
    json& p = *pp;
    if (auto mode = time_due(o.t)) {
      if (*mode == "sec") {
        close_all(o.px, "time", o.t);
      } else {
        // A bar time stop closes at the last price before the deadline and is booked at the
        // deadline, because this observation already lies after it.
        auto last = _rnum(p, "lastPx");
        close_all(last && *last != 0 ? *last : o.px, "time", *_rwhole(p, "deadline"));
      }
      return;
    }
    const auto stop = _rnum(p, "stop");
    if (stop && beyond(o.px, *stop, -d)) {
      // A discrete price may have jumped the stop, so it is used as it is: stop 98, observed 97,
      // exit 97. On a continuous path the exit is 98.
      close_all(o.discrete ? o.px : *stop, "stop", o.t);
      return;
    }
    const auto fill_px = _rnum(p, "fill");
    // With fill 100, beTicks 8 and tick 0.25 a long triggers at 102, and beOffset 1 puts the stop
    // at 100.25. beDone is set even if the stop was already tighter, so this happens once.
    if (be > 0 && fill_px && !_rflag(p, "beDone").value_or(false) && beyond(o.px, *fill_px + d * be * tick, d)) {
      p["beDone"] = true;
      mark();
      if (tighten(*fill_px + d * pnum("beOffset", 0) * tick))
        event("stopMoved", word("slwhy", {{"px", fmt(_rnum(*pos(), "stop"))}, {"why", why("be", {{"n", _num_text(be)}})}}));
    }
    // One price can reach several targets. Handling target 1 first sets t1Hit, which lets
    // t2_ready() pass for the same observation.
    if (auto t1 = _rnum(*pos(), "t1"); !_rflag(*pos(), "t1Hit").value_or(false) && t1 && beyond(o.px, *t1, d))
      hit_target("t1", o.t);
    if (pos() && t2_ready() && beyond(o.px, *_rnum(*pos(), "t2"), d)) hit_target("t2", o.t);
    // Target 3 does not wait for the others; reaching it closes all that is left.
    if (pos())
      if (auto t3 = _rnum(*pos(), "t3"); t3 && beyond(o.px, *t3, d)) hit_target("t3", o.t);
    if (json* q = pos()) {
      (*q)["lastPx"] = o.px;
      const auto best = _rnum(*q, "best");
      if (!best || d * (o.px - *best) > 0) (*q)["best"] = o.px;
    }
  }
}

// Catches a deadline that passed without an observation at or after it. "sec" uses the current
// price and time, "bars" the last followed price and the deadline; the fill price is the last
// resort.
void _Run::after_walk() {
  auto mode = time_due(now);
  if (!mode) return;
  json& p = *pos();
  std::optional<double> at = *mode == "sec" && price ? price : _rnum(p, "lastPx");
  if (!at) at = _rnum(p, "fill");
  const int64_t t = *mode == "sec" ? now : std::min(now, *_rwhole(p, "deadline"));
  close_all(at, "time", t);
}

bool _Run::trail_active(const std::string& from) {
  json& p = *pos();
  const bool t1 = _rflag(p, "t1Hit").value_or(false), t2 = _rflag(p, "t2Hit").value_or(false);
  if (from == "always") return true;
  if (from == "t2") {
    const auto q2 = _rnum_at(p, "parts", 1);
    // When there is no target 2 to hit, or its share is zero, trailing "from t2" starts at target
    // 1; otherwise it would not start at all.
    return t2 || ((!_rnum(p, "t2") || !q2 || *q2 <= 0) && t1);
  }
  return t1;
}

void _Run::manage() {
  json* pp = pos();
  // Price for the closes below: the current one, else the last followed, else the fill.
  std::optional<double> at = price;
  if (!at) at = _rnum(*pp, "lastPx");
  if (!at) at = _rnum(*pp, "fill");
  {
    json& p = *pp;
    if (flag("flat") == std::optional<bool>(true)) {
      const auto stop = _rnum(p, "stop"), fill_px = _rnum(p, "fill");
      // A stop at or beyond the fill price counts as protected. With flatScope "unprotected" such
      // a position ignores "flat" and goes on to the other exits.
      const bool protected_ = stop && fill_px && d * (*stop - *fill_px) >= -_EPS;
      if (nd.param_text("flatScope") != "unprotected" || !protected_) return close_all(at, "flat", now);
    }
    if (exit_now()) return close_all(at, "exit", now);
    if (flag("exitEarly") == std::optional<bool>(true)) {
      // Counts only within earlySec of the fill, compared in milliseconds: 30 seconds allow up to
      // 30000.
      if (auto fts = _rwhole(p, "fillTs"); fts && now - *fts <= static_cast<int64_t>(pnum("earlySec", 0) * 1000))
        return close_all(at, "early", now);
    }
    if (flag("exitRest") == std::optional<bool>(true) && _rflag(p, "t1Hit").value_or(false))
      return close_all(at, "rest", now);
    if (session_closed()) {
      auto last = _rnum(p, "lastPx");
      return close_all(last ? last : at, "session", now);
    }
  }
  // Both trails run in turn and tighten() accepts only improvements, so the tighter one prevails.
  // For a long, an input of 105 with 4 ticks of 0.25 gives a stop at 104. A level not behind the
  // current price is skipped.
  for (const auto& [in_id, ticks_id, from_id] :
       {std::tuple{"trail", "trailTicks", "trailFrom"}, std::tuple{"trail2", "trail2Ticks", "trail2From"}}) {
    const auto v = num(in_id);
    if (!v || !at || !trail_active(nd.param_text(from_id))) continue;
    const double level = *v - d * pnum(ticks_id, 0) * tick;
    if (d * (*at - level) > _EPS && tighten(level))
      event("stopMoved", word("slwhy", {{"px", fmt(_rnum(*pos(), "stop"))}, {"why", why("trail")}}));
  }
  json& p = *pos();
  const auto t1 = _rnum(p, "t1");
  if (nd.param_text("t1Pull") == "closer" && !_rflag(p, "t1Hit").value_or(false) && t1 && price) {
    const auto cand = wired("t1Near") ? num("t1Near") : num("t1");
    // The candidate must lie between the current price and the present target 1, so the target can
    // only come closer and is not already reached.
    if (cand && d * (*cand - *price) > _EPS && d * (*t1 - *cand) > _EPS) {
      p["t1"] = *px(cand);
      mark();
      event("pulled", word("pulled", {{"px", fmt(_rnum(p, "t1"))}}));
      const double rr_hold = pnum("rrHold", 0);
      const auto fill_px = _rnum(p, "fill"), stop0 = _rnum(p, "stop0");
      if (rr_hold > 0 && fill_px && stop0 && std::fabs(*fill_px - *stop0) > 0) {
        // Compares the reward still ahead with the risk at the fill: price 102, new target 103,
        // fill 100 and stop0 98 give 1 / 2 = 0.5. stop0 is used because the current stop may have
        // moved.
        const double rr = std::fabs(*_rnum(p, "t1") - *price) / std::fabs(*fill_px - *stop0);
        if (rr < rr_hold && !_eq(rr, rr_hold))
          return close_all(price, "rrhold", now,
                           {{"t1", fmt(_rnum(p, "t1"))}, {"a", fmt2(rr)}, {"b", fmt2(rr_hold)}});
      }
    }
  }
  const auto fill_px = _rnum(p, "fill");
  if (!fill_px) return;
  // Fills in targets that had no level so far and leaves existing ones alone. They are measured
  // from the fill price and take effect with the next run, since walk() is already done.
  for (const char* id : {"t1", "t2", "t3"}) {
    if (_rnum(p, id)) continue;
    const auto found = target(id, *fill_px, id == std::string_view("t3") ? std::nullopt : _rnum(p, "t1")).second;
    if (found) {
      p[id] = *found;
      mark();
    }
  }
}

}  // namespace qzv::builder_flow
