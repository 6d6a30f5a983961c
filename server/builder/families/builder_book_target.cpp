// The target check: the first profit target of a planned trade among up to four
// candidate prices, the nearest in the trade direction whose reward reaches the
// minimum multiple of the stop distance.
#include <algorithm>
#include <cmath>

#include "builder/families/builder_book.hpp"
#include "builder/families/builder_book_util.hpp"

namespace qzv::builder_book {

using namespace builder_spec;
using builder::Outs;

// Declares the target check node, whose input, output and parameter ids are the strings that the
// wiring check and the evaluation below look up, so a rename has to reach all three. The wiring
// check works on the set of connected inputs alone; the evaluation then reads the values, drops
// unusable candidates, grades the rest against the stop distance and picks from them in order of
// distance. An early exit leaves the outputs not yet set unknown.
json targetpick_entry() {
  return _node("targetpick", "logic", "Target check",
               "The first target (\"Ziel 1\"): the first candidate in the trade direction at least 1.5 times the "
               "stop distance away, else the next one or none, with the too-near one as observation mark.",
               J({_in("entry", "Entry", "num"), _in("stop", "Stop", "num"), _in("c1", "Candidate 1", "num", true),
                  _in("c2", "Candidate 2", "num", true), _in("c3", "Candidate 3", "num", true),
                  _in("c4", "Candidate 4", "num", true), _in("known", "Candidates known", "bool", true)}),
               J({_out("target", "Ziel 1", "num", "price"), _out("level", "Target level", "num", "price"),
                  _out("rr", "Ratio", "num", "ratio"), _out("ok", "OK", "bool", "bool"),
                  _out("observe", "Observation mark", "num", "price"), _out("stopTicks", "Stop", "num", "ticks")}),
               J({_enum("side", "Trade side", "long", {{"long", "Long"}, {"short", "Short"}}),
                  _float("minRR", "Min ratio", 1.5, 0.5, 10.0), _int("frontTicks", "Target in front of the level", 0, 0, 10),
                  _enum("onFail", "Too near", "next",
                        {{"next", "Take the next candidate (Doc 2 S.57)"}, {"none", "No target (setup rule cards)"}}),
                  _enum("checkAt", "Check the distance to", "level",
                        {{"level", "The level (Doc 2)"}, {"order", "The target order price (Doc 3)"}})}));
}

void _check_targetpick(const json&, const std::set<std::string>& wired, builder::ProblemSink& sink) {
  // One connected candidate is enough, whichever slot it uses; whether it has a value is left to
  // the evaluation.
  for (const char* c : {"c1", "c2", "c3", "c4"})
    if (wired.count(c)) return;
  sink("error", "missing_input", "'" + sink.label + "' needs at least one candidate (Candidate 1-4).");
}

OutPtr _n_targetpick(Ev& ev, const PNode& n, const Inputs& in) {
  Outs o(n);
  const auto entry = builder::num_of(in["entry"]);
  const auto stop = builder::num_of(in["stop"]);
  if (!entry || !stop) return o.done();
  // Asks whether the flag has a value, not whether it is true: a known false goes on, an unknown
  // stops here.
  if (n.wired.count("known") && !builder::bool_of(in["known"])) {
    ev.note(n, "a target candidate is unknown");
    return o.done();
  }
  if (!_tick_ok(ev, n)) return o.done();
  const double tick = *ev.tick;
  const double risk = std::fabs(*entry - *stop);
  if (risk == 0 || _eq(*entry, *stop)) {
    ev.note(n, "stop equals entry");
    return o.done();
  }
  // Set before the candidates are read, so it is given even when none is usable: entry 100, stop
  // 98 and tick 0.25 make 8.
  o.set("stopTicks", *_round_dec(json(risk / tick), 6));
  const bool lng = n.param_text("side") != "short";
  const double sign = lng ? 1.0 : -1.0;
  const double offset = static_cast<double>(n.param_int("frontTicks", 0)) * tick;
  const bool at_order = n.param_text("checkAt") == "order";
  const double min_rr = _num(n, "minRR", 1.5);
  struct Cand {
    double level, order, ratio;
    bool pass;
  };
  std::vector<Cand> cands;
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    const auto c = builder::num_of(in[id]);
    // Unknown, non-finite, at-entry and wrong-side prices drop out here, so they cannot become the
    // observation mark.
    if (!c || !std::isfinite(*c) || _eq(*c, *entry) || (*c - *entry) * sign < 0) continue;
    const double order = lng ? *c - offset : *c + offset;
    const double x = at_order ? order : *c;
    const double ratio = (x - *entry) * sign / risk;
    // The ratio can pass on the level while the order gives no profit: entry 100, stop 99.5, level
    // 100.25 and one tick in front put the order at 100, with ratio 0.5.
    const bool beyond = (order - *entry) * sign > 0 && !_eq(order, *entry);
    cands.push_back({*c, order, ratio, beyond && (ratio > min_rr || _eq(ratio, min_rr))});
  }
  if (cands.empty()) {
    ev.note(n, "no target candidate");
    return o.done();
  }
  // Distance is taken from the level, not the order; equal distances keep the order of the input
  // slots.
  std::stable_sort(cands.begin(), cands.end(), [&](const Cand& a, const Cand& b) {
    return std::fabs(a.level - *entry) < std::fabs(b.level - *entry);
  });
  const Cand* pick = nullptr;
  if (n.param_text("onFail") == "none") {
    if (cands.front().pass) pick = &cands.front();
  } else {
    for (const Cand& c : cands)
      if (c.pass) {
        pick = &c;
        break;
      }
  }
  for (const Cand& c : cands) {
    if (pick && &c == pick) break;
    if (!c.pass) {
      o.set("observe", *_round_dec(json(c.level), ev.decimals));
      break;
    }
  }
  // A false needs at least one usable candidate; with none, ok stays unknown.
  if (!pick) {
    o.set("ok", false);
    return o.done();
  }
  o.set("ok", true);
  o.set("level", *_round_dec(json(pick->level), ev.decimals));
  o.set("target", *_round_dec(json(pick->order), ev.decimals));
  o.set("rr", *_round_dec(json(pick->ratio), 6));
  return o.done();
}

}  // namespace qzv::builder_book
