// The analytics, options, news, retired research and custom AI nodes: context from
// outside the order flow, read from what the context builder froze for this tick.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_internal.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::_f;
using builder_spec::_price;

namespace {

// Returns a reference to a shared null when the record is missing, is not an object or lacks the
// key, so lookups can be chained without checks, as in fld(&fld(a, "derived"), key). A found value
// is a reference into the record and lives only as long as that does.
const json& fld(const json* rec, std::string_view key) {
  static const json null_json;
  if (!rec || !rec->is_object()) return null_json;
  auto it = rec->find(std::string(key));
  return it == rec->end() ? null_json : *it;
}

// Null without a context; fld accepts that null, so callers may look up fields before checking the
// part.
const json* part(const Ev& ev, std::string_view key) { return ev.ctx ? ev.ctx->part(key) : nullptr; }

// An absent number becomes the empty Value, which is how an output says unknown.
Value opt_val(std::optional<double> x) { return x ? Value{*x} : Value{}; }

// A parameter of another type counts as absent; an empty string is kept as given.
std::string ptext(const PNode& n, std::string_view id, std::string def) {
  const json& v = n.param(id);
  return v.is_string() ? v.get<std::string>() : def;
}

// The default applies only when the parameter cannot be read as a number, so an explicit 0 is
// kept.
double pnum(const PNode& n, std::string_view id, double def) {
  auto x = _f(n.param(id));
  return x ? *x : def;
}

// The casts to unsigned char are needed because isspace is undefined for negative char values,
// which bytes of UTF-8 text can be. Text made only of spaces gives an empty string.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The match is exact, including case. The type check has to come first because get_ref throws on a
// value that is not a string.
bool in_set(const json& v, std::initializer_list<const char*> set) {
  if (!v.is_string()) return false;
  for (const char* s : set)
    if (v.get_ref<const std::string&>() == s) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Analytics

// The analytics record when it can be read, else null with the note.
const json* analytics_guard(Ev& ev, const PNode& n) {
  const json* a = part(ev, "analytics");
  if (!a || !a->is_object()) {
    ev.note(n, "Analytics data not available");
    return nullptr;
  }
  // Only an explicit false blocks the record; a missing ok, or one of another type, lets it
  // through.
  const json& ok = fld(a, "ok");
  if (ok.is_boolean() && !ok.get<bool>()) {
    std::string reason = _clean_text(fld(a, "reason"), 120, false).text;
    if (reason.empty()) reason = "not available";
    ev.note(n, "Analytics: " + reason);
    return nullptr;
  }
  return a;
}

// Level key -> price in first-seen order; the first occurrence of a key wins.
class LevelMap {
 public:
  // Accepts an object of key to price, or an array of records where id and label each become a key
  // for the same price. The collected pointers refer into levels and are used only inside this
  // constructor.
  explicit LevelMap(const json& levels) {
    std::vector<std::pair<std::string, const json*>> pairs;
    if (levels.is_object()) {
      for (auto it = levels.begin(); it != levels.end(); ++it) pairs.emplace_back(it.key(), &it.value());
    } else if (levels.is_array()) {
      for (const auto& r : levels) {
        if (!r.is_object()) continue;
        const json& price = fld(&r, "price");
        const json& id = fld(&r, "id");
        const json& label = fld(&r, "label");
        if (id.is_string()) pairs.emplace_back(id.get<std::string>(), &price);
        if (label.is_string() && !label.get_ref<const std::string&>().empty())
          pairs.emplace_back(label.get<std::string>(), &price);
      }
    }
    // Turns display labels into the ids that the level parameter uses. The comparison is
    // case-sensitive, so "pdh" is not found here but still works as a plain key.
    static const std::map<std::string, std::string, std::less<>> LABELS = {
        {"PDH", "pdh"},       {"PDL", "pdl"},       {"PDC", "pdc"}, {"PD POC", "pdpoc"},
        {"PD VAH", "pdvah"},  {"PD VAL", "pdval"},  {"ONH", "onh"}, {"ONL", "onl"},
        {"IBH", "ibh"},       {"IBL", "ibl"},       {"PWH", "pwh"}, {"PWL", "pwl"}};
    for (const auto& [key, pv] : pairs) {
      const auto price = _price(*pv);
      // The full key is stored even when its price cannot be read, so a later duplicate of that
      // key does not replace it.
      if (!index_.count(key)) put(key, price);
      size_t start = 0;
      // A joint label is split at its slashes: "PDH / ONH" at 101 yields the entries "PDH / ONH",
      // "pdh" and "onh", all at 101. When no slash is left, start becomes size + 1 and the loop
      // ends.
      while (start <= key.size()) {
        size_t slash = key.find('/', start);
        if (slash == std::string::npos) slash = key.size();
        const std::string p = trim(std::string_view(key).substr(start, slash - start));
        start = slash + 1;
        std::string id;
        if (auto it = LABELS.find(p); it != LABELS.end())
          id = it->second;
        else if (p.rfind("nPOC ", 0) == 0 && p.size() > 5)
          id = "npoc:" + p.substr(5);
        // An id derived from a label is stored only with a price, so an unreadable first
        // occurrence does not block a later good one.
        if (id.empty() || !price) continue;
        auto at = index_.find(id);
        if (at == index_.end())
          put(id, price);
        else if (!entries_[at->second].second)
          entries_[at->second].second = price;
      }
    }
  }

  // An unknown key and a known key without a readable price give the same empty answer.
  std::optional<double> get(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? std::nullopt : entries_[it->second].second;
  }
  // Entries without a price are returned too; _nearest skips them.
  std::vector<std::optional<double>> with_prefix(std::string_view prefix) const {
    std::vector<std::optional<double>> out;
    for (const auto& [k, v] : entries_)
      if (k.rfind(prefix, 0) == 0) out.push_back(v);
    return out;
  }

 private:
  // The index stores the position the new entry is about to get, so it must be written before the
  // append. Callers check first that the key is new, and entries are not removed, so positions
  // stay valid.
  void put(const std::string& key, std::optional<double> price) {
    index_[key] = entries_.size();
    entries_.emplace_back(key, price);
  }
  std::vector<std::pair<std::string, std::optional<double>>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

// Any side other than "above" or "below" means nearest in either direction. With last at 100 and
// prices 98, 101 and 103 the answers are 101 above, 98 below and 101 near. A price equal to last
// is neither above nor below, and on equal distance the earlier price stays. Without a last price
// there is no answer.
std::optional<double> _nearest(const std::vector<std::optional<double>>& prices, std::optional<double> last,
                               std::string_view side) {
  if (!last) return std::nullopt;
  std::optional<double> best;
  for (const auto& p : prices) {
    if (!p) continue;
    if (side == "above") {
      if (*p > *last && (!best || *p < *best)) best = p;
    } else if (side == "below") {
      if (*p < *last && (!best || *p > *best)) best = p;
    } else if (!best || std::fabs(*p - *last) < std::fabs(*best - *last)) {
      best = p;
    }
  }
  return best;
}

namespace {

OutPtr fn_anlevel(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* a = analytics_guard(ev, n);
  if (!a) return o.done();
  // Levels are refused only on an explicit false; a record without the flag is used as it is.
  const json& space = fld(a, "priceSpaceOk");
  if (space.is_boolean() && !space.get<bool>()) {
    ev.note(n, "Analytics levels are not in the station's price space (contract roll)");
    return o.done();
  }
  const std::string id = ptext(n, "level", "pdh");
  const LevelMap map(fld(a, "levels"));
  std::optional<double> price = map.get(id);
  // For the two nPOC choices the order is the map's own entry, then the derived field, then a
  // search of the "npoc:" entries around the last price. Each step runs only if the one before
  // gave no price.
  if (!price && (id == "npocAbove" || id == "npocBelow")) {
    const json& d = fld(&fld(a, "derived"), id == "npocAbove" ? "nPocAbove" : "nPocBelow");
    if (d.is_array() && !d.empty()) {
      const json& first = d[0];
      // The derived list may hold bare prices or small arrays with the price in front, so both
      // [101.5] and [[101.5, "x"]] give 101.5. An empty inner array gives no price and leads on to
      // the search.
      price = first.is_array() ? (first.empty() ? std::nullopt : _price(first[0])) : _price(first);
    }
    if (!price) price = _nearest(map.with_prefix("npoc:"), ev.last, id == "npocAbove" ? "above" : "below");
  } else if (!price && (id == "hvnNear" || id == "lvnNear")) {
    // Takes the closest level on either side of the last price, so the result can switch levels as
    // the market moves.
    price = _nearest(map.with_prefix(id == "hvnNear" ? "hvn:" : "lvn:"), ev.last, "near");
  }
  if (!price) {
    ev.note(n, "level " + id + " not available");
    return o.done();
  }
  o.set("price", *price);
  return o.done();
}

OutPtr fn_anctx(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* a = analytics_guard(ev, n);
  if (!a) return o.done();
  const json& d = fld(a, "derived");
  auto atr = _f(fld(&d, "atr"));
  // An atr of zero or less is left unset, so it reads as unknown; rangeUsed has no such limit and
  // may be 0.
  if (atr && *atr > 0) o.set("atr", *atr);
  o.set("rangeUsed", opt_val(_f(fld(&d, "rangeUsed"))));
  // The same word is both the field in the record and the output of the node, so renaming one
  // breaks the other. A value outside the given set leaves the output unset instead of passing on
  // an unexpected word.
  auto pick = [&](const char* key, std::initializer_list<const char*> set) {
    const json& v = fld(&d, key);
    if (in_set(v, set)) o.set(key, v.get<std::string>());
  };
  pick("lastVsPdValue", {"above", "inside", "below"});
  pick("valueMigration", {"higher", "lower", "overlapping"});
  pick("onInventory", {"long", "short", "mixed"});
  return o.done();
}

OutPtr fn_gex(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* g = part(ev, "gex");
  // Works for a missing part as well, since fld answers null for it. Stale data is handled ahead
  // of the availability check so that its own reason reaches the note.
  const json& stale = fld(g, "stale");
  if (g && g->is_object() && stale.is_boolean() && stale.get<bool>()) {
    std::string reason = _clean_text(fld(g, "reason"), 200, false).text;
    ev.note(n, reason.empty() ? "options data is from an earlier session" : reason);
    return o.done();
  }
  const json& avail = fld(g, "available");
  if (!g || !g->is_object() || (avail.is_boolean() && !avail.get<bool>())) {
    ev.note(n, "options data not available");
    return o.done();
  }
  const json& regime = fld(g, "regime");
  if (regime.is_string()) {
    std::string r = regime.get<std::string>();
    // The regime is compared in lower case, so "Positive" counts; any other word leaves the output
    // unset.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (r == "positive" || r == "negative") o.set("regime", r);
  }
  // Here the flag must be present and true, unlike the other flags, where a missing value passes.
  // The regime set above is not a price and is therefore kept even when the walls are withheld.
  const json& basis = fld(g, "basisOk");
  if (basis.is_boolean() && basis.get<bool>()) {
    for (const char* k : {"callWall", "putWall", "flip"}) o.set(k, opt_val(_price(fld(g, k))));
  } else {
    ev.note(n, "options basis unknown - walls are not futures prices");
  }
  return o.done();
}

// ---------------------------------------------------------------------------
// News

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The underscore counts as part of a word, as with \w in regular expressions.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Finds a phrase only as whole words, ignoring case: "FOMC Statement, text" matches while "fomc
// statements" does not.
bool _fed_title(std::string_view title) {
  const std::string t = lower(std::string(title));
  for (const char* phrase : {"fomc statement", "fomc press conference", "federal funds rate", "fed interest rate decision"}) {
    const std::string_view p(phrase);
    // The search goes on one character after a rejected hit, because the same phrase may stand
    // alone further along in the title.
    for (size_t at = t.find(p); at != std::string::npos; at = t.find(p, at + 1)) {
      const bool left = at == 0 || !word_char(t[at - 1]);
      const bool right = at + p.size() >= t.size() || !word_char(t[at + p.size()]);
      if (left && right) return true;
    }
  }
  return false;
}

namespace {

// An event without a text impact is not high, so it drops out whenever only high impact is wanted.
bool is_high(const json& e) {
  const json& imp = fld(&e, "impact");
  return imp.is_string() && lower(imp.get<std::string>()) == "high";
}

// recent means an event lies within the last afterMin minutes; fed means a title accepted by
// _fed_title falls inside the current session.
struct Window {
  bool recent = false, fed = false;
};

// An empty result means the calendar cannot be used and the reason is already noted; the caller
// then leaves its outputs unset.
std::optional<Window> news_window(Ev& ev, const PNode& n, const json& news, bool high_only) {
  auto fetched = _f(fld(&news, "fetchedAt")).value_or(0);
  // Written as a negated comparison so that a fetch time that is not a number fails along with
  // zero and negative ones.
  if (!(fetched > 0)) {
    ev.note(n, "news calendar not loaded yet");
    return std::nullopt;
  }
  const double age = static_cast<double>(ev.now) - fetched;
  // The limits are seven days and one day. A calendar 30 hours old is still used, with the note
  // "30 h old"; one of eight days is refused.
  if (age > 604800000.0) {
    ev.note(n, "news calendar is " + std::to_string(static_cast<int64_t>(std::floor(age / 86400000.0))) +
                   " days old - unknown");
    return std::nullopt;
  }
  if (age > 86400000.0)
    ev.note(n, "news calendar is " + std::to_string(static_cast<int64_t>(std::floor(age / 3600000.0))) + " h old");
  // 23 hours on the exchange clock, not of epoch time: a clock change moves the end.
  const int64_t start = sessions::session_start_ms(ev.now);
  const auto wall = sessions::to_exchange(start);
  // Shifts the start to local exchange time, adds 23 hours there and converts back, so that the
  // end is found with the offset valid at that moment.
  const int64_t local = start + static_cast<int64_t>(wall.utc_offset_s) * 1000;
  const int64_t end = sessions::EXCHANGE.local_to_utc_ms(local + 23 * 3600000LL);
  double after = std::trunc(pnum(n, "afterMin", 5));
  // A negative or infinite setting becomes 0, which makes the span below empty, so recent is then
  // false.
  if (!std::isfinite(after) || after < 0) after = 0;
  Window w;
  for (const auto& e : fld(&news, "events")) {
    if (!e.is_object()) continue;
    auto ts = _f(fld(&e, "ts"));
    if (!ts) continue;
    const json& title = fld(&e, "title");
    // Checked before the impact filter on purpose of order: a matching title marks the day even if
    // its impact is not high. Both ends of the session are included.
    if (*ts >= static_cast<double>(start) && *ts <= static_cast<double>(end) && title.is_string() &&
        _fed_title(title.get_ref<const std::string&>()))
      w.fed = true;
    if (high_only && !is_high(e)) continue;
    // The span includes its start and excludes now. With afterMin 5 an event exactly five minutes
    // old counts, while one due at this very moment belongs to the upcoming side.
    if (static_cast<double>(ev.now) - after * 60000.0 <= *ts && *ts < static_cast<double>(ev.now)) w.recent = true;
  }
  return w;
}

OutPtr fn_news(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  const json* news = part(ev, "news");
  if (!news || !news->is_object()) {
    ev.note(n, "news calendar not available");
    return o.done();
  }
  const json& ho = n.param("highOnly");
  // Only an explicit false widens the filter; a missing parameter means high impact only.
  const bool high_only = !(ho.is_boolean() && !ho.get<bool>());
  const json& events = fld(news, "events");
  std::optional<double> to_next, since_last;
  std::optional<bool> recent, fed;
  // With a list of events the times are computed here. Otherwise the ready-made minutes are used,
  // but only with highOnly off, since those numbers carry no impact to filter by. In that case
  // recent and fedDay stay unset.
  if (events.is_array()) {
    auto w = news_window(ev, n, *news, high_only);
    if (!w) return o.done();
    recent = w->recent;
    fed = w->fed;
    std::optional<double> next, prev;
    const double now = static_cast<double>(ev.now);
    for (const auto& e : events) {
      if (!e.is_object()) continue;
      auto ts = _f(fld(&e, "ts"));
      if (!ts || (high_only && !is_high(e))) continue;
      // An event due exactly now is the next one at 0 minutes, so it counts as soon and not as
      // past.
      if (*ts >= now && (!next || *ts < *next)) next = ts;
      if (*ts < now && (!prev || *ts > *prev)) prev = ts;
    }
    if (next) to_next = (*next - now) / 60000.0;
    if (prev) since_last = (now - *prev) / 60000.0;
  } else if (!high_only) {
    to_next = _f(fld(news, "minsToNext"));
    since_last = _f(fld(news, "minsSinceLast"));
  } else {
    ev.note(n, "news events not available");
    return o.done();
  }
  // With no upcoming event soon is a plain false, not unknown.
  const bool soon = to_next && *to_next <= pnum(n, "soonMin", 5);
  o.set("soon", soon);
  if (recent) o.set("recent", *recent);
  if (fed) o.set("fedDay", *fed);
  // soon alone is enough for a blackout, but ruling one out also needs recent. Without an event
  // list blackout is therefore either true or unset.
  if (soon || (recent && *recent))
    o.set("blackout", true);
  else if (recent)
    o.set("blackout", false);
  // Rounding comes after the soon decision: 5.004 minutes shows as 5.0 yet is not soon at a limit
  // of 5.
  if (to_next) o.set("minsToNext", pyfmt::round_to(*to_next, 2));
  if (since_last) o.set("minsSinceLast", pyfmt::round_to(*since_last, 2));
  return o.done();
}

OutPtr fn_research(Ev& ev, const PNode& n, const Inputs&) {
  ev.note(n, "retired in 1.9.108 - always unknown");
  return Outs(n).done();
}

// ---------------------------------------------------------------------------
// Custom AI

OutPtr fn_aicustom(Ev& ev, const PNode& n, const Inputs&) {
  Outs o(n);
  // The node's state holds seeded and seen, the time of the newest run already handled; together
  // they make aiAlert ring once per run.
  json& st = ev.state(n);
  const json* ai = part(ev, "ai");
  // Runs are filed under the node's id, so two custom AI nodes do not see each other's results.
  const json& run = fld(ai, n.id);
  auto ts = _f(fld(&run, "ts"));
  if (!run.is_object() || !ts) {
    o.set("summary", std::string()).set("fresh", false).set("aiAlert", false);
    // With no run yet, seen starts at 0, so the first run that arrives later counts as new and may
    // ring. A run already present at the first evaluation is instead recorded below without
    // ringing.
    if (!st.value("seeded", false)) {
      st["seeded"] = true;
      st["seen"] = 0;
    }
    return o.done();
  }
  const double age = (static_cast<double>(ev.now) - *ts) / 60000.0;
  // A run stamped slightly ahead of the clock shows an age of 0 instead of a negative one.
  o.set("ageMin", pyfmt::round_to(std::max(0.0, age), 1));
  const json& okv = fld(&run, "ok");
  const bool ok = !(okv.is_boolean() && !okv.get<bool>());
  // A failed run is not fresh whatever its age; a run exactly maxAgeMin old still is.
  const bool fresh = ok && age <= pnum(n, "maxAgeMin", 60);
  o.set("fresh", fresh);
  const bool live = ev.live && ev.live->is_object();
  std::optional<bool> alert;
  const std::string summary = _clean_text(fld(&run, "summary"), 600, false).text;
  if (!ok) {
    o.set("summary", std::string());
    ev.note(n, "the last AI run failed");
  } else if (fresh) {
    const json& bias = fld(&run, "bias");
    if (in_set(bias, {"long", "short", "neutral"})) o.set("bias", bias.get<std::string>());
    auto conf = _f(fld(&run, "confidence"));
    if (conf && *conf >= 0 && *conf <= 1) o.set("confidence", *conf);
    const json& al = fld(&run, "alert");
    if (al.is_boolean()) alert = al.get<bool>();
    // Without a live quote the flag is dropped altogether, so the alert output stays unset and
    // aiAlert cannot fire.
    if (!live) {
      alert.reset();
      ev.note(n, "no fresh live quote - the AI alert flag is not used");
    }
    if (alert) o.set("alert", *alert);
    // Unreadable prices stay in the list as empty entries, which _nearest passes over.
    std::vector<std::optional<double>> prices;
    const json& lv = fld(&run, "levels");
    if (lv.is_array())
      for (const auto& l : lv) prices.push_back(_price(fld(&l, "price")));
    o.set("levelAbove", opt_val(_nearest(prices, ev.last, "above")));
    o.set("levelBelow", opt_val(_nearest(prices, ev.last, "below")));
    o.set("summary", summary);
  } else {
    o.set("summary", summary.empty() ? std::string("(stale)") : summary + " (stale)");
  }
  // One event per new run; a run present at the first evaluation only seeds.
  bool fire = false;
  // Clamped before the cast because converting a double beyond the int64 range is undefined; 9e18
  // lies just inside it.
  const int64_t run_ts = static_cast<int64_t>(std::trunc(std::clamp(*ts, -9e18, 9e18)));
  if (!st.value("seeded", false)) {
    st["seeded"] = true;
    st["seen"] = run_ts;
  } else {
    const double seen = _f(fld(&st, "seen")).value_or(0);
    if (static_cast<double>(run_ts) > seen) {
      // The run is marked as seen whether or not it rings. A run that arrives without a live quote
      // or already stale therefore does not ring later, when conditions improve.
      st["seen"] = run_ts;
      fire = fresh && alert.value_or(false) && live;
    }
  }
  o.set("aiAlert", fire);
  return o.done();
}

}  // namespace

// The node functions have internal linkage, so this table is the route by which the engine reaches
// them. Each key is a node type, and registering again simply replaces the entry.
void register_context_fns(Engine& e) {
  e.node_fn["anlevel"] = fn_anlevel;
  e.node_fn["anctx"] = fn_anctx;
  e.node_fn["gex"] = fn_gex;
  e.node_fn["news"] = fn_news;
  e.node_fn["research"] = fn_research;
  e.node_fn["aicustom"] = fn_aicustom;
}

}  // namespace qzv::builder
