// Climax (Setup C) and volume divergence (Setup D) of the zigzag port, judged over
// the same scope legs as the trend.
#include <algorithm>
#include <cmath>

#include "builder/ports/builder_ports2.hpp"
#include "builder/ports/builder_ports3.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_ports3 {

using builder_ports2::_js_round;

// Judges whether the newest legs show a volume climax or a volume divergence, and prices the trade
// against them. _climax_eval tests the candidate legs, lets climax_choice describe each possible
// choice and merges the answers; for divergence, a _div_cand function picks a pair of extremes and
// _div_eval judges it. Null stands for unknown and is kept apart from false. Leg indices count
// from the first scanned row, as ScopeRows does, so legs and rows must come from the same scope.
const char* const CLIMAX_OUTPUTS[18] = {"climax", "volX",   "lenOk", "enough", "dir",    "legTicks",
                                        "legVol", "extreme", "confirmed", "revBar", "revRef", "entry",
                                        "stop",   "target", "rr",    "setup",  "id",     "prevRatio"};
const char* const DIV_OUTPUTS[21] = {"side",     "newExt",    "volPct",   "volOk",    "hint",   "dbl",   "warn",
                                     "counterVol", "counterOk", "counterLonger", "confirmed", "pbVolOk", "intact",
                                     "setup",    "ext1",      "ext2",     "entry",    "stop",   "target", "rr", "id"};

namespace {

json optb(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

// Nulls every output first and then sets four flags to false, so each answer carries all 18 keys
// and the merge in _climax_eval can look them up.
json climax_empty() {
  json o = json::object();
  for (const char* k : CLIMAX_OUTPUTS) o[k] = nullptr;
  for (const char* k : {"climax", "enough", "revBar", "setup"}) o[k] = false;
  return o;
}

struct Choice {
  json out;
  bool no_vol_leg = false, no_vol_prev = false;
};

// v is the climax verdict to report. It is passed in rather than taken from the test below,
// because _climax_eval may be weighing a leg under an assumed verdict.
Choice climax_choice(const Legs& legs, size_t i, std::optional<bool> v, const ScopeRows* rows, double tick,
                     const ClimaxArgs& a) {
  Choice ch;
  const ZzLeg& X = legs[i];
  const ClimaxCheck t = _climax_test(legs, i, a.mult, a.n_prev, a.climax_at);
  ch.no_vol_leg = !X.vol_known();
  ch.no_vol_prev = t.prevGap || (i >= 1 && !legs[i - 1].vol_known());
  // The first row from the extreme bar on that closes against the leg.
  std::optional<size_t> rev;
  if (rows)
    for (size_t r = static_cast<size_t>(std::max<int64_t>(X.b, 0)); r < rows->size(); ++r) {
      const BarRow& row = (*rows)[r];
      if (X.up ? row.c < row.o : row.c > row.o) {
        rev = r;
        break;
      }
    }
  json o = climax_empty();
  o["climax"] = optb(v);
  o["volX"] = t.volX ? json(*t.volX) : json(nullptr);
  o["lenOk"] = optb(t.lenOk);
  o["enough"] = t.enough;
  o["dir"] = X.up ? "up" : "down";
  o["legTicks"] = X.abs;
  o["legVol"] = X.vol_known() ? json(X.vol) : json(nullptr);
  o["extreme"] = X.pb;
  o["confirmed"] = i + 1 < legs.size();
  o["revBar"] = rev.has_value();
  o["id"] = X.tsB;
  if (i >= 1 && X.vol_known() && legs[i - 1].vol_known()) o["prevRatio"] = X.vol / legs[i - 1].vol;
  o["setup"] = optb(_all3({v, t.enough, rev.has_value()}));
  // The prices depend on the reversal bar and not on v, so they can be filled while climax or
  // setup is false.
  if (rev) {
    const bool long_side = !X.up;  // trade against the climax leg
    double trig;
    if (a.rev == "twoBars") {
      // Takes the extreme of the last two scanned rows, not of the reversal bar, so the trigger
      // moves on as new bars arrive.
      const size_t n = rows->size(), from = n >= 2 ? n - 2 : 0;
      trig = long_side ? (*rows)[from].h : (*rows)[from].l;
      for (size_t r = from; r < n; ++r) trig = long_side ? std::max(trig, (*rows)[r].h) : std::min(trig, (*rows)[r].l);
    } else {
      trig = long_side ? (*rows)[*rev].h : (*rows)[*rev].l;
    }
    const double sg = long_side ? 1.0 : -1.0;
    // A down leg of 40 ticks ending at 100.00 with tick 0.25, a trigger of 101.00 and the default
    // settings gives entry 101.25, stop 99.50, a distance of 20 ticks and so target 106.25; the
    // risk is 7 ticks and rr 20 / 7, about 2.86.
    const double entry = _px(trig + sg * a.entry_ticks * tick);
    const double stop = _px(X.pb - sg * a.stop_ticks * tick);
    const double d = _js_round(a.target_pct * static_cast<double>(X.abs) / 100.0);
    const double risk = sg * (entry - stop) / tick;
    o["revRef"] = trig;
    o["entry"] = entry;
    o["stop"] = stop;
    o["target"] = _px(entry + sg * d * tick);
    o["rr"] = risk > 0 ? json(d / risk) : json(nullptr);
  }
  ch.out = std::move(o);
  return ch;
}

}  // namespace

// With leg "auto" the running leg R wins if it is a climax, else the last finished leg F if that
// one is, else R is reported. When a test comes back unknown, the outcomes still possible are
// listed as choices and reduced to what they share.
json _climax_eval(const Legs& legs, const ScopeRows* rows, double tick, const ClimaxArgs& a,
                  std::vector<std::string>& notes) {
  const size_t n = legs.size();
  if (n == 0 || (a.leg == "last" && n < 2)) return climax_empty();
  std::vector<std::pair<size_t, std::optional<bool>>> choices;
  const auto test = [&](size_t i) { return _climax_test(legs, i, a.mult, a.n_prev, a.climax_at).climax; };
  const size_t R = n - 1;
  if (a.leg == "last") {
    choices.emplace_back(n - 2, test(n - 2));
  } else if (a.leg == "running") {
    choices.emplace_back(R, test(R));
  } else {
    const std::optional<bool> tR = test(R);
    const std::optional<bool> tF = n >= 2 ? test(n - 2) : std::optional<bool>(false);
    const size_t F = n >= 2 ? n - 2 : R;
    if (tR == true) {
      choices.emplace_back(R, true);
    } else if (tR == false) {
      if (tF == true)
        choices.emplace_back(F, true);
      else if (tF == false)
        choices.emplace_back(R, false);
      else
        choices = {{R, false}, {F, true}};
    } else if (tF == true) {
      // Either R turns out to be a climax and wins, or F is taken. The climax output is true both
      // ways and survives the merge.
      choices = {{R, true}, {F, true}};
    } else if (tF == false) {
      choices.emplace_back(R, std::nullopt);
    } else {
      // If F is no climax, R is reported whatever its own verdict, so its two outcomes fold into
      // one null.
      choices = {{R, std::nullopt}, {F, true}};
    }
  }
  const Choice first = climax_choice(legs, choices[0].first, choices[0].second, rows, tick, a);
  bool nv_leg = first.no_vol_leg, nv_prev = first.no_vol_prev;
  json out = first.out;
  if (choices.size() == 2) {
    // Two possible choices: keep only what both agree on.
    const Choice second = climax_choice(legs, choices[1].first, choices[1].second, rows, tick, a);
    nv_leg = nv_leg || second.no_vol_leg;
    nv_prev = nv_prev || second.no_vol_prev;
    for (auto& [k, v] : out.items()) {
      const json& w = second.out[k];
      // The type is compared too because json treats 1 and 1.0 as equal.
      if (v.is_null() || v.type() != w.type() || v != w) v = nullptr;
    }
  }
  if (nv_leg) notes.push_back("no volume on the climax leg");
  if (nv_prev) notes.push_back("no volume on the previous legs");
  return out;
}

// ---------------------------------------------------------------------------
// Divergence

std::optional<DivCandidate> _div_cand_trend(const Legs& legs, const MachineResult& m, const TrendParams& p,
                                            double tick) {
  const size_t n = legs.size();
  if (n == 0) return std::nullopt;
  // Prefers the running leg as extreme 2 once it passes the trend's extreme and has grown to the
  // halfDsl share of the rounded dslNow: with 0.5 and 13 that is 6.5, so 7 ticks. Extreme 1 is
  // then the latest swing in T.
  if ((m.regime == "up" || m.regime == "down") && !m.T.empty() && m.ext && m.dslNow) {
    const bool up = m.regime == "up";
    const ZzLeg& R = legs[n - 1];
    const double tr = _t(R.pb, tick), te = _t(*m.ext, tick);
    if (R.up == up && (up ? tr > te : tr < te) && _ge(static_cast<double>(R.abs), p.halfDsl * _js_round(*m.dslNow)))
      return DivCandidate{n - 1, static_cast<size_t>(m.T.back())};
  }
  // Walks back over at most three legs, newest first: after leg n - 3 there is just room for a
  // counter swing and a running pullback, the shape a setup needs. The first swing of an episode
  // has no predecessor and is passed over.
  for (size_t k = n; k-- > (n >= 3 ? n - 3 : 0);) {
    if (k >= m.epOf.size() || m.epOf[k] < 0) continue;
    const auto& ep = m.episodes[static_cast<size_t>(m.epOf[k])];
    auto it = std::find(ep.begin(), ep.end(), static_cast<int64_t>(k));
    if (it != ep.end() && it != ep.begin()) return DivCandidate{k, static_cast<size_t>(*(it - 1))};
  }
  return std::nullopt;
}

// The last leg qualifies by passing the extreme two legs earlier or by ending within dbl_ticks of
// it, so with 2 an up leg ending at tick 398 still pairs with one at 400. Otherwise the pair one
// leg back is taken untested, and _div_eval finds out whether it makes a new extreme.
std::optional<DivCandidate> _div_cand_legs(const Legs& legs, int dbl_ticks, double tick) {
  const size_t n = legs.size();
  if (n >= 3) {
    const ZzLeg &R = legs[n - 1], &X1 = legs[n - 3];
    const double a = _t(R.pb, tick), b = _t(X1.pb, tick);
    if ((R.up ? a > b : a < b) || std::fabs(a - b) <= dbl_ticks) return DivCandidate{n - 1, n - 3};
  }
  if (n >= 4) return DivCandidate{n - 2, n - 4};
  return std::nullopt;
}

json _div_none() {
  json o = json::object();
  for (const char* k : DIV_OUTPUTS) o[k] = nullptr;
  o["side"] = "none";
  for (const char* k : {"newExt", "volOk", "hint", "dbl", "warn", "counterOk", "counterLonger", "confirmed", "pbVolOk",
                        "intact", "setup"})
    o[k] = false;
  return o;
}

// X2 is the newer extreme, C the leg after it and P the leg after C. A setup needs P to be the
// last leg: before that the pullback is missing, and once a further leg follows, p_runs turns
// false and the setup lapses.
json _div_eval(const Legs& legs, const std::optional<DivCandidate>& cand, const DivArgs& a, double tick,
               std::optional<int64_t> last_idx, const ScopeRows* rows, std::vector<std::string>& notes) {
  json o = _div_none();
  if (!cand) return o;
  const size_t n = legs.size(), j = cand->x2;
  const ZzLeg &X2 = legs[j], &X1 = legs[cand->x1];
  const bool x2_runs = j + 1 == n;
  const bool bull = !X2.up;
  o["side"] = bull ? "bull" : "bear";
  const double a2 = _t(X2.pb, tick), b1 = _t(X1.pb, tick);
  const bool new_ext = X2.up ? a2 > b1 : a2 < b1;
  const bool dbl = !new_ext && std::fabs(a2 - b1) <= a.dbl_ticks;
  o["newExt"] = new_ext;
  o["dbl"] = dbl;
  std::optional<bool> vol_ok;
  o["volPct"] = nullptr;
  if (!X1.vol_known()) {
    notes.push_back("no volume on extreme 1");
  } else if (!X2.vol_known()) {
    notes.push_back("no volume on extreme 2");
  } else if (!x2_runs) {
    // Only a finished extreme 2 is measured, since the volume of a running leg can still change.
    // With volumes 1000 and 650 volPct is 65, and at div_pct 70 the check of 65000 against 70000
    // passes.
    o["volPct"] = X2.vol / X1.vol * 100.0;
    vol_ok = !_ge(X2.vol * 100.0, a.div_pct * X1.vol);
  }
  o["volOk"] = optb(vol_ok);
  if (x2_runs) notes.push_back("extreme 2 still running");
  // The counter swing C and the pullback P.
  const bool has_c = j + 1 < n;
  const bool c_done = j + 2 < n;
  std::optional<bool> counter_ok = false;
  if (has_c) {
    const ZzLeg& C = legs[j + 1];
    if (!C.vol_known()) notes.push_back("no volume on the counter swing");
    if (c_done) counter_ok = X2.vol_known() && C.vol_known() ? std::optional<bool>(C.vol > X2.vol) : std::nullopt;
    o["counterLonger"] = c_done && C.abs > X2.abs;
    o["counterVol"] = C.vol_known() ? json(C.vol) : json(nullptr);
  }
  o["counterOk"] = optb(counter_ok);
  const bool p_runs = j + 3 == n;
  std::optional<bool> intact = false, pb_vol_ok = false;
  std::optional<double> age;
  if (p_runs) {
    const ZzLeg &C = legs[j + 1], &P = legs[j + 2];
    const double tp = _t(P.pb, tick);
    intact = bull ? tp > a2 : tp < a2;
    if (!P.vol_known()) notes.push_back("no volume on the pullback");
    pb_vol_ok = P.vol_known() && C.vol_known() ? std::optional<bool>(_le(P.vol, C.vol)) : std::nullopt;
    // Bars since the pullback's own extreme; when P extends, P.b moves and the count starts over.
    if (last_idx) age = static_cast<double>(*last_idx - P.b);
  }
  o["intact"] = optb(intact);
  o["pbVolOk"] = optb(pb_vol_ok);
  const std::optional<bool> confirmed = _all3({new_ext, vol_ok, counter_ok});
  o["confirmed"] = optb(confirmed);
  o["hint"] = x2_runs ? json(nullptr) : optb(_all3({new_ext, vol_ok}));
  o["warn"] = x2_runs ? json(nullptr) : optb(_all3({new_ext || dbl, vol_ok}));
  const std::optional<bool> armed = age ? std::optional<bool>(*age >= a.arm_bars) : std::nullopt;
  o["setup"] = optb(_all3({confirmed, p_runs, intact, pb_vol_ok, armed}));
  o["ext1"] = X1.pb;
  o["ext2"] = X2.pb;
  o["id"] = X2.tsB;
  // Looks at the pullback alone: entry, stop and target appear once it is old enough, even if
  // setup is false or null.
  if (p_runs && age && *age >= a.arm_bars && rows && rows->size() > 0) {
    const ZzLeg& C = legs[j + 1];
    const size_t rn = rows->size(), from = rn - std::min(rn, static_cast<size_t>(a.ref_bars));
    double ref = bull ? (*rows)[from].h : (*rows)[from].l;
    for (size_t r = from; r < rn; ++r) ref = bull ? std::max(ref, (*rows)[r].h) : std::min(ref, (*rows)[r].l);
    const double sg = bull ? 1.0 : -1.0;
    // Bull side, extreme 2 at 100.00, tick 0.25, reference high 102.00, counter swing of 24 ticks,
    // default settings: entry 102.25, stop 99.50, target 108.25, risk 11 ticks, rr 24 / 11, about
    // 2.18.
    const double entry = _px(ref + sg * a.entry_ticks * tick);
    const double stop = _px(X2.pb - sg * a.stop_ticks * tick);
    const double risk = sg * (entry - stop) / tick;
    o["entry"] = entry;
    o["stop"] = stop;
    o["target"] = _px(entry + sg * static_cast<double>(C.abs) * tick);
    o["rr"] = risk > 0 ? json(static_cast<double>(C.abs) / risk) : json(nullptr);
  }
  return o;
}

ClimaxArgs _climax_args(const builder::PortCall& call) {
  ClimaxArgs a;
  const json& leg = call.named_json("leg");
  a.leg = leg == "running" || leg == "last" ? leg.get<std::string>() : "auto";
  a.mult = _num(call.named_json("mult"), 3.0, 1.0, 10.0, false);
  a.n_prev = static_cast<int>(_num(call.named_json("n_prev"), 3, 2, 10, true));
  a.climax_at = call.named_json("climax_at") == "always" ? "always" : "day";
  a.rev = call.named_json("rev") == "twoBars" ? "twoBars" : "bar";
  a.target_pct = _num(call.named_json("target_pct"), 50, 10, 200, true);
  a.entry_ticks = _num(call.named_json("entry_ticks"), 1, 0, 20, true);
  a.stop_ticks = _num(call.named_json("stop_ticks"), 2, 0, 50, true);
  return a;
}

DivArgs _div_args(const builder::PortCall& call) {
  DivArgs a;
  a.basis = call.named_json("basis") == "legs" ? "legs" : "trend";
  a.div_pct = _num(call.named_json("div_pct"), 70, 10, 100, true);
  a.dbl_ticks = static_cast<int>(_num(call.named_json("dbl_ticks"), 2, 0, 10, true));
  a.arm_bars = _num(call.named_json("arm_bars"), 2, 0, 10, true);
  // At least 1: with 0 the reference window in _div_eval would start behind the last row.
  a.ref_bars = static_cast<int>(_num(call.named_json("ref_bars"), 2, 1, 5, true));
  a.entry_ticks = _num(call.named_json("entry_ticks"), 1, 0, 20, true);
  a.stop_ticks = _num(call.named_json("stop_ticks"), 2, 0, 50, true);
  return a;
}

}  // namespace qzv::builder_ports3
