// The paper-trade companion and the risk gate as node functions, with the family's
// validators and its bars and needs hooks. Both work on paper books only; neither reads
// or changes a real account. They take no lock: the service holds the books' lock
// around the whole evaluation.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builder/engine/builder_ai_clock.hpp"
#include "builder/families/builder_flow.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {

using namespace builder_spec;
using builder::Outs;

namespace {

// The number goes first in each queued item that coalesce hands to _join. A name outside the table
// gets 9, the same as "cancelled".
int prio_of(std::string_view name) {
  static const std::pair<const char*, int> PRIO[] = {
      {"closed", 0},    {"exitNow", 1}, {"stopped", 2}, {"t1Hit", 3},  {"t2Hit", 4},      {"t3Hit", 5},
      {"stopMoved", 6}, {"pulled", 6},  {"filled", 7},  {"placed", 8}, {"cancelled", 9}, {"blocked", 10}};
  for (const auto& [n, p] : PRIO)
    if (name == n) return p;
  return 9;
}

// "placed", "filled" and "blocked" are left out because they raise no update. "closed" is missing
// too, since coalesce sets the update mark for it directly.
bool in_update(std::string_view name) {
  for (const char* u : {"t1Hit", "t2Hit", "t3Hit", "stopMoved", "pulled", "stopped", "exitNow", "cancelled"})
    if (name == u) return true;
  return false;
}

bool jtrue(const json& st, const char* key) { return _rflag(st, key).value_or(false); }

std::string pct_fmt(const char* f, double x) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

}  // namespace

// The first risk gate in plan order decides. An empty result means either no gate or a gate
// without a book name.
std::string _gate_book(const Plan& plan) {
  for (const auto& n : plan.nodes)
    if (n.type == "riskgate") return n.param_text("book");
  return "";
}

// Gathers the texts and event flags of several runs in the node state (q, qo, qu, qc) and releases
// them as one message once msgGapSec has passed. Until then a run only adds to that state, so
// events raised inside the gap are delayed, not lost.
Coalesced coalesce(_Run& r, bool unknown) {
  json& st = r.st;
  // A copy: the state is an ordered object (a vector underneath), so a reference into it
  // would not survive the keys added below.
  json q = st.contains("q") && st["q"].is_array() ? st["q"] : json::array();
  // True only when there is at least one text and each one is "blocked". Such texts are queued
  // only if this run emits; otherwise they are shown once and not stored, so repeated refusals do
  // not pile up in the state.
  bool only_blocked = !r.texts.empty();
  for (const auto& [name, text] : r.texts)
    if (name != "blocked") only_blocked = false;
  int64_t seq = _rwhole(st, "seq").value_or(0);
  // seq is kept in the state and rises across runs, so each queued text has its own number even
  // when priorities are equal. The lambda runs at most once per call: the second call site is
  // reached only when the first was skipped.
  auto queue = [&] {
    for (const auto& [name, text] : r.texts) q.push_back(json::array({prio_of(name), ++seq, text}));
    st["seq"] = seq;
  };
  if (!only_blocked) queue();
  if (r.flags["placed"] || r.flags["filled"]) st["qo"] = true;
  bool upd = false;
  for (const auto& [name, text] : r.texts) upd |= in_update(name);
  // Flags count as well as texts, so an event that came without a text still makes the update due.
  for (const auto& [name, on] : r.flags) upd |= on && in_update(name);
  if (upd) st["qu"] = true;
  if (r.flags["closed"]) {
    st["qu"] = true;
    st["qc"] = true;
  }
  const int64_t gap = static_cast<int64_t>(r.pnum("msgGapSec", 0) * 1000);
  bool due = jtrue(st, "qo") || jtrue(st, "qu");
  if (due) {
    // Without a valid earlier stamp the message goes out at once. Otherwise both clocks must have
    // moved by the gap: with a gap of 60000, 61000 ms on r.now but 30000 ms on r.ev.now still
    // holds it back.
    const json emit = st.value("emit", json());
    if (emit.is_array() && emit.size() == 2 && emit[0].is_number() && emit[1].is_number())
      due = r.now - emit[0].get<int64_t>() >= gap && r.ev.now - emit[1].get<int64_t>() >= gap;
  }
  Coalesced c;
  if (due && !unknown) {
    if (only_blocked) queue();
    std::vector<JoinItem> items;
    for (const auto& it : q)
      if (it.is_array() && it.size() == 3 && it[0].is_number() && it[1].is_number() && it[2].is_string())
        items.push_back({it[0].get<int>(), it[1].get<int64_t>(), it[2].get<std::string>()});
    // The marks must be read before the loop below clears them, or the emitted flags would all be
    // false.
    c = {jtrue(st, "qo"), jtrue(st, "qu"), jtrue(st, "qc"), _join(items)};
    st["q"] = json::array();
    for (const char* k : {"qo", "qu", "qc"}) st[k] = false;
    st["msg"] = c.message;
    st["emit"] = json::array({r.now, r.ev.now});
    return c;
  }
  // Nothing is emitted, so the extended copy has to go back into the state or this run's texts
  // would be lost. The message shown is this run's last blocked text, or else the last one
  // emitted.
  st["q"] = std::move(q);
  c.message = only_blocked ? r.texts.back().second : _rtext(st, "msg").value_or("");
  return c;
}

// Must come after r.run, since it reads the flags, texts and position that the run left behind.
// active is the position's presence before the run.
OutPtr outputs(_Run& r, bool active) {
  Outs o(r.nd);
  bool raised = !r.texts.empty();
  for (const auto& [n, on] : r.flags) raised |= on;
  // A position existed, no price was seen and nothing happened: the event outputs then stay unset
  // instead of reading false, and coalesce keeps its queue for a later run.
  const bool unknown = active && !r.seen && !raised;
  const Coalesced c = coalesce(r, unknown);
  if (unknown) {
    r.note("no live price - paper position not followed");
  } else {
    for (const char* e : _EVENTS) o.set(e, r.flags[e]);
    o.set("order", c.order);
    o.set("update", c.update);
    o.set("closed", c.closed);
  }
  json* p = r.pos();
  const std::string state = p ? _rtext(*p, "state").value_or("") : "";
  o.set("open", state == "open");
  o.set("pending", state == "pending");
  // A missing number leaves its output unset, so it cannot be mistaken for a price of 0.
  auto num = [&](const char* out, std::optional<double> v) {
    if (v) o.set(out, *v);
  };
  if (p) {
    num("entryPx", state == "open" ? _rnum(*p, "fill") : _rnum(*p, "entry"));
    num("stopPx", _rnum(*p, "stop"));
    num("t1Px", _rnum(*p, "t1"));
    num("t2Px", _rnum(*p, "t2"));
    num("size", _rnum(*p, "size"));
    // Profit in ticks, signed by direction: with r.d -1, a fill of 100, a price of 99 and a tick
    // of 0.25 this gives 4. The zero check guards the division.
    if (state == "open" && r.price && r.tick != 0)
      if (auto f = _rnum(*p, "fill")) o.set("pnlTicks", pyfmt::round_to(r.d * (*r.price - *f) / r.tick, 2));
  }
  // Walks from the back of the book to this owner's last trade that has a numeric R; trades of
  // other owners or without R are passed over.
  const json& trades = r.book["trades"];
  if (trades.is_array())
    for (auto it = trades.rbegin(); it != trades.rend(); ++it)
      if (_rtext(*it, "owner") == std::optional<std::string>(r.owner))
        if (auto R = _rnum(*it, "R")) {
          o.set("lastR", *R);
          break;
        }
  o.set("msg", c.message);
  return o.done();
}

// Resolves the book, lets _Run advance the position and then turns the result into outputs.
// Without a tick size it returns before "seeded" is set, so the first run that has one still
// counts as the first.
OutPtr _n_papertrade(Ev& ev, const PNode& node, const Inputs& in) {
  json& st = ev.state(node);
  if (!ev.tick || *ev.tick == 0) {
    ev.note(node, "no tick size");
    return Outs(node).done();
  }
  ViewOf vo = _view(ev);
  PaperView& pv = *vo.view;
  const bool first = !jtrue(st, "seeded");
  st["seeded"] = true;
  // The key is fixed at the first run and kept in the state, so renaming the gate's book later
  // does not move this node to another book while that state lives.
  if (!_rtext(st, "bookKey")) st["bookKey"] = pv.key(ev.plan ? _gate_book(*ev.plan) : "");
  const std::string key = *_rtext(st, "bookKey");
  json& book = pv.book(key, ev.data_now);
  _Run r(ev, node, in, st, pv, key, book, pv.owner(node.id));
  // Has to be read before the run, which may open or end the position.
  const bool active = r.pos() != nullptr;
  r.run(_bool(in["go"]), first);
  return outputs(r, active);
}

// Derives the day and week results, the losing streak and the open count from the book, then lets
// the first limit that applies supply the reason. An empty reason means allowed.
OutPtr _n_riskgate(Ev& ev, const PNode& node, const Inputs&) {
  Outs o(node);
  ViewOf vo = _view(ev);
  if (!vo.real) ev.note(node, "no paper context - scratch book");
  PaperView& pv = *vo.view;
  const int64_t now = ev.data_now;
  const std::string label = pyfmt::cp_prefix(pyfmt::collapse_space(node.param_text("book")), BOOK_LABEL_CHARS);
  const std::string key = pv.key(label);
  json& book = pv.book(key, now, label);
  // A missing or non-numeric parameter reads as 0, which switches the matching limit off in the
  // checks below.
  auto p = [&](const char* id) { return _f(node.param(id)).value_or(0); };
  const int64_t max_open = static_cast<int64_t>(p("maxOpen"));
  pv.publish(key, pv.owner(node.id), max_open, now);
  const DayWindow w = _day_window(now);
  const BookStats stats = _book_stats(book, w);
  // The losing streak over the trades sorted by exit time.
  // Exit times are read once: the sort compares them many times over.
  // The members the loop reads are found in one walk over each trade.
  struct ByExit {
    double exit;
    const json* root;
    const json* reason;
    const json* R;
  };
  std::vector<ByExit> trades;
  if (const json& t = book["trades"]; t.is_array()) {
    trades.reserve(t.size());
    static constexpr std::array<std::string_view, 4> KEYS{"exitTs", "root", "reason", "R"};
    for (const auto& x : t)
      if (x.is_object()) {
        const auto m = _rmembers(x, KEYS);
        trades.push_back({_rnum(m[0]).value_or(0), m[1], m[2], m[3]});
      }
  }
  // Stable, so trades with equal exit times keep their order in the book. A trade without an exit
  // time counts as 0 and sorts first.
  std::stable_sort(trades.begin(), trades.end(), [](const ByExit& a, const ByExit& b) { return a.exit < b.exit; });
  std::optional<std::string> one_root;
  bool several_roots = false;
  int64_t streak = 0;
  std::optional<int64_t> pause_end, last_exit;
  const std::string loss_kind = node.param_text("lossKind");
  const int64_t streak_n = static_cast<int64_t>(p("streakN"));
  // Texts compare as views: a view checks the length before the characters.
  const bool kind_stop = loss_kind == "stop", kind_stop_exit = loss_kind == "stopExit";
  for (const ByExit& t : trades) {
    // Comes before the "abandoned" test, so abandoned trades still count towards the note about
    // several markets.
    if (const std::string* rt = _rtext_ref(t.root)) {
      if (!one_root) one_root = *rt;
      else if (!several_roots && *one_root != *rt) several_roots = true;
    }
    const std::string* reason_p = _rtext_ref(t.reason);
    const std::string_view reason = reason_p ? std::string_view(*reason_p) : std::string_view();
    // An abandoned trade neither extends nor breaks the streak, and it does not start the pause
    // after a trade.
    if (reason == "abandoned") continue;
    const int64_t ex = static_cast<int64_t>(t.exit);
    last_exit = last_exit ? std::max(*last_exit, ex) : ex;
    const auto R = _rnum(t.R);
    // A trade with R of 0 or without R is no loss and resets the streak. The kinds below narrow
    // this further: a losing trade with reason "exit" resets the streak under "stop" but extends
    // it under "stopExit".
    bool loss = R && *R < 0;
    if (loss && kind_stop) loss = reason == "stop";
    if (loss && kind_stop_exit) {
      static const char* const STOP_EXIT[] = {"stop", "exit", "early", "rest", "rr"};
      loss = std::find_if(std::begin(STOP_EXIT), std::end(STOP_EXIT), [&](const char* s) { return reason == s; }) !=
             std::end(STOP_EXIT);
    }
    if (!loss) {
      streak = 0;
      continue;
    }
    // With streakN 3 and streakPause 30, a third loss at 10:00 sets the pause end to 10:30. The
    // count then restarts, so a fourth loss counts as 1 and does not prolong the pause; a later
    // full streak replaces the end.
    if (++streak, streak_n > 0 && streak >= streak_n) {
      pause_end = ex + static_cast<int64_t>(p("streakPause") * 60000);
      streak = 0;
    }
  }
  int64_t open_count = 0;
  if (const json& ps = book["positions"]; ps.is_object())
    for (const auto& [own, pos] : ps.items())
      if (_rtext(pos, "state") == std::optional<std::string>("open")) ++open_count;
  // Limits are positive and results negative: a limit of 2 is reached at -2 or below, and _eq also
  // accepts a result that matches it only by its comparison. A limit of 0 is never reached.
  auto reached = [](double result, double limit) { return limit > 0 && (result <= -limit || _eq(result, -limit)); };
  std::string reason;
  std::optional<int64_t> until;
  bool has_end = true;
  // The order matters because only the first match sets reason and end. The week limit stands
  // before the day limit, so when both are reached the pause runs to w.week1, not w.day1. An open
  // position has no known end.
  if (max_open > 0 && open_count >= max_open) {
    reason = "position open";
    has_end = false;
  } else if (reached(stats.weekPct, p("weekLoss"))) {
    reason = "week loss " + pct_fmt("%.2f", stats.weekPct) + " % - pause until Monday";
    until = w.week1;
  } else if (reached(stats.dayPct, p("dayLoss"))) {
    reason = "day loss " + pct_fmt("%.2f", stats.dayPct) + " % - done for the day";
    until = w.day1;
  } else if (p("maxTrades") > 0 && static_cast<double>(stats.trades) >= p("maxTrades")) {
    reason = std::to_string(stats.trades) + " trades today - done for the day";
    until = w.day1;
  } else if (pause_end && now < *pause_end) {
    reason = std::to_string(streak_n) + " losses in a row - pause until " + _hhmm_ct(*pause_end);
    until = pause_end;
  } else if (p("pauseAfter") > 0 && last_exit && now < *last_exit + static_cast<int64_t>(p("pauseAfter") * 60000)) {
    until = *last_exit + static_cast<int64_t>(p("pauseAfter") * 60000);
    reason = "pause after a trade until " + _hhmm_ct(*until);
  }
  // Without a label the name is the key minus its first two characters; the min keeps substr from
  // throwing on a shorter key.
  const std::string name = !label.empty() ? label : key.substr(std::min<size_t>(2, key.size()));
  if (!_rnum(book, "account") && (p("dayLoss") > 0 || p("weekLoss") > 0))
    ev.note(node, "book " + name + " has no account size - limits in R x risk %");
  if (several_roots) ev.note(node, "book " + name + " is used on several markets");
  o.set("allowed", reason.empty());
  o.set("reason", reason);
  o.set("openCount", static_cast<double>(open_count));
  o.set("trades", static_cast<double>(stats.trades));
  o.set("streak", static_cast<double>(streak));
  o.set("dayPct", stats.dayPct);
  o.set("weekPct", stats.weekPct);
  // 0 when allowed, the minutes left when the block has an end (90 seconds give 1.5), and unset
  // for "position open".
  if (reason.empty()) o.set("pauseMin", 0.0);
  else if (has_end && until)
    o.set("pauseMin", pyfmt::round_to(static_cast<double>(std::max<int64_t>(0, *until - now)) / 60000.0, 1));
  return o.done();
}

void _check_papertrade(const json& node, const std::set<std::string>& wired, builder::ProblemSink& sink) {
  const json& params = node.contains("params") && node["params"].is_object() ? node["params"] : json::object();
  auto ptext = [&](const char* k) { return params.contains(k) && params[k].is_string() ? params[k].get<std::string>() : ""; };
  auto pnum = [&](const char* k) { return params.contains(k) ? _f(params[k]).value_or(0) : 0.0; };
  const std::string mode = ptext("mode");
  if ((mode == "stop" || mode == "limit") && !wired.count("entry"))
    sink("error", "missing_input",
         "Input Entry price of '" + sink.label + "' is not connected - stop and limit orders need it.");
  // Exactly 100 passes, which leaves nothing for the rest; 60 and 50 are refused.
  if (ptext("parts") == "pct" && pnum("t1Pct") + pnum("t2Pct") > 100)
    sink("error", "bad_value", "'" + sink.label + "': Close at Target 1 and Close at Target 2 add up to more than 100 %.");
  const std::string id = node.contains("id") && node["id"].is_string() ? node["id"].get<std::string>() : "";
  auto cnt = sink.counts.find("papertrade");
  auto first = sink.first.find("papertrade");
  // Only the first such node reports, so a strategy over the limit gets one error instead of one
  // per node.
  if (cnt != sink.counts.end() && cnt->second > PAPER_NODES_PER_STRATEGY && first != sink.first.end() &&
      first->second == id)
    sink("error", "limit", "At most " + std::to_string(PAPER_NODES_PER_STRATEGY) + " Paper trade nodes per strategy.",
         false);
}

void _check_riskgate(const json& node, const std::set<std::string>&, builder::ProblemSink& sink) {
  const std::string id = node.contains("id") && node["id"].is_string() ? node["id"].get<std::string>() : "";
  auto cnt = sink.counts.find("riskgate");
  auto first = sink.first.find("riskgate");
  if (cnt != sink.counts.end() && cnt->second > RISK_NODES_PER_STRATEGY && first != sink.first.end() &&
      first->second == id)
    sink("error", "limit",
         "At most " + std::to_string(RISK_NODES_PER_STRATEGY) +
             " Risk gate per strategy - every Paper trade of a strategy books into its book.",
         false);
}

// Asks for enough rows to cover ten minutes, rounded up, plus two: 12 rows for 1-minute bars, 4
// for 5-minute bars and the minimum of 3 for 15-minute bars. _BAR_ROWS_MAX caps the result.
json _bars_papertrade(const json& params, const std::string& tf) {
  int64_t n = 3;
  const int64_t len = builder_ai::timeframe_ms(tf);
  if (len > 0) n = std::max<int64_t>(n, (600000 + len - 1) / len + 2);
  if (params.is_object() && params.contains("timeStop") && params["timeStop"] == "bars") {
    double k = params.contains("timeStopN") ? _f(params["timeStopN"]).value_or(0) : 0;
    // A missing, unreadable or zero count falls back to 10 bars, which asks for 12 rows.
    if (k == 0) k = 10;
    n = std::max<int64_t>(n, static_cast<int64_t>(k) + 2);
  }
  return std::min<int64_t>(n, _BAR_ROWS_MAX);
}

// Only ever raises the tape need: a larger value already requested by another node stays, and
// anything below 30 becomes 30.
void _needs_papertrade(const json&, const std::string&, builder::Needs& needs) {
  const double cur = needs.extra.contains("tape") ? _f(needs.extra["tape"]).value_or(0) : 0;
  needs.extra["tape"] = std::max<int64_t>(30, static_cast<int64_t>(cur));
  needs.price = true;
}

}  // namespace qzv::builder_flow
