// The trend machine of the zigzag port, its climax test and Setup A/B levels, and
// the port's operations.
#include "builder/ports/builder_ports3.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "builder/ports/builder_ports2.hpp"
#include "builder/engine/builder_spec.hpp"

namespace qzv::builder_ports3 {

using builder::PortArg;
using builder::PortCall;
using builder_ports2::_js_round;
using builder_spec::_eq;
using builder_spec::_f;

// ---------------------------------------------------------------------------
// Value rules

double _num(const json& v, double def, double lo, double hi, bool integer) {
  double x = def;
  if (auto f = _f(v)) x = *f;
  if (integer) x = _js_round(x);
  return std::clamp(x, lo, hi);
}

// Prices are compared as whole tick counts, so floating-point noise in the price does not decide a
// comparison. With tick 0.25, 25.25 becomes 101.
double _t(double price, double tick) { return _js_round(price / tick); }
bool _ge(double a, double b) { return a >= b || _eq(a, b); }
bool _le(double a, double b) { return a <= b || _eq(a, b); }
// Cuts a computed price to ten decimals, which drops the residue left by tick arithmetic.
double _px(double x) { return std::round(x * 1e10) / 1e10; }

// Three-valued AND. One false settles the answer even beside an unknown, so the loop may return
// early on false but must finish before it reports unknown. {unknown, false} gives false,
// {unknown, true} gives unknown.
std::optional<bool> _all3(std::initializer_list<std::optional<bool>> xs) {
  bool unknown = false;
  for (const auto& x : xs) {
    if (x && !*x) return false;
    if (!x) unknown = true;
  }
  if (unknown) return std::nullopt;
  return true;
}

namespace {

json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json optb(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }
// An unknown volume goes out as null, so a consumer cannot take it for a measured number.
json raw_vol(const ZzLeg& g) { return g.vol_known() ? json(g.vol) : json(nullptr); }
// The more extreme of two prices in a direction; a missing one is ignored.
std::optional<double> more(bool up, std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return up ? std::max(*a, *b) : std::min(*a, *b);
}
// The end argument lets a caller ask for the mean as it stood one swing earlier. With n_last 3 and
// end 4, entries 1 to 3 are averaged; an empty range gives 0.
double mean_abs(const Legs& legs, const std::vector<int64_t>& idx, size_t n_last, size_t end) {
  // Mean abs of the last n_last entries of idx[0..end).
  const size_t from = end > n_last ? end - n_last : 0;
  double s = 0;
  for (size_t i = from; i < end; ++i) s += static_cast<double>(legs[static_cast<size_t>(idx[i])].abs);
  return end > from ? s / static_cast<double>(end - from) : 0.0;
}
void note_once(std::vector<std::string>& notes, const std::string& text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parameters

namespace {
// One row per numeric parameter: its id, the default, the closed range it is clamped to, and
// whether it is rounded to a whole number.
struct NumParam {
  const char* id;
  double def, lo, hi;
  bool integer;
};
const NumParam TREND_PARAMS[] = {
    {"halfDsl", 0.5, 0.1, 1.0, false},   {"dslN", 3, 1, 10, true},          {"lenN", 3, 1, 12, true},
    {"structN", 2, 1, 4, true},          {"tolTicks", 0, 0, 10, true},      {"voidRatio", 1.0, 0.0, 5.0, false},
    {"qualA", 0.5, 0.05, 2.0, false},    {"qualB", 0.8, 0.05, 2.0, false},  {"exitAt", 1.0, 0.1, 5.0, false},
    {"climaxMult", 3.0, 1.0, 10.0, false}, {"climaxN", 3, 2, 10, true},     {"exhaustPct", 70, 10, 100, true},
    {"exhaustN", 1, 1, 5, true},         {"armBars", 2, 0, 10, true},       {"refBars", 2, 1, 5, true},
    {"entryTicks", 1, 0, 20, true},      {"stopTicks", 2, 0, 50, true}};

// A missing, non-string or unlisted value yields the first option, so the order of the list at the
// call sets the default.
std::string choice(const json& P, const char* id, std::initializer_list<const char*> options) {
  const json v = P.is_object() ? P.value(id, json(nullptr)) : json(nullptr);
  if (v.is_string())
    for (const char* o : options)
      if (v.get_ref<const std::string&>() == o) return o;
  return *options.begin();
}
}  // namespace

// Reads the settings so that later code can rely on them: numbers are clamped to their table
// range, choices hold a listed word. The counts used as divisors or window sizes are therefore at
// least 1. A P that is not an object gives the defaults.
TrendParams _trend_params(const json& P) {
  TrendParams p;
  // Looks the id up in TREND_PARAMS; an id with no row there reads as 0, so a new parameter needs
  // both a row and a line below.
  auto rd = [&](const char* id) -> double {
    for (const auto& np : TREND_PARAMS)
      if (std::string_view(np.id) == id)
        return _num(P.is_object() ? P.value(id, json(nullptr)) : json(nullptr), np.def, np.lo, np.hi, np.integer);
    return 0;
  };
  auto ri = [&](const char* id) { return static_cast<int>(rd(id)); };
  p.halfDsl = rd("halfDsl");
  p.dslN = ri("dslN");
  p.lenN = ri("lenN");
  p.structN = ri("structN");
  p.tolTicks = ri("tolTicks");
  p.voidRatio = rd("voidRatio");
  p.qualA = rd("qualA");
  p.qualB = rd("qualB");
  p.exitAt = rd("exitAt");
  p.climaxMult = rd("climaxMult");
  p.climaxN = ri("climaxN");
  p.exhaustPct = ri("exhaustPct");
  p.exhaustN = ri("exhaustN");
  p.armBars = ri("armBars");
  p.refBars = ri("refBars");
  p.entryTicks = ri("entryTicks");
  p.stopTicks = ri("stopTicks");
  p.refSwing = choice(P, "refSwing", {"trend", "lastLeg"});
  p.guardAt = choice(P, "guardAt", {"trend", "all"});
  p.climaxAt = choice(P, "climaxAt", {"day", "always"});
  p.exhaustRule = choice(P, "exhaustRule", {"block", "ignore"});
  return p;
}

// ---------------------------------------------------------------------------
// Climax test

ClimaxCheck _climax_test(const Legs& legs, size_t i, double mult, int n_prev, const std::string& climax_at) {
  ClimaxCheck c;
  // The leg needs n_prev legs before it. This test also protects the unsigned subtraction below,
  // which would wrap round for a smaller i.
  if (i >= legs.size() || i < static_cast<size_t>(n_prev)) return c;
  double mv = 0, ml = 0;
  bool gap = false;
  // The means cover the n_prev legs before leg i and leave leg i out. Previous volumes of 100, 200
  // and 300 with mult 3 ask for at least 600.
  for (size_t k = i - static_cast<size_t>(n_prev); k < i; ++k) {
    mv += legs[k].vol;
    ml += static_cast<double>(legs[k].abs);
    if (!legs[k].vol_known()) gap = true;
  }
  mv /= n_prev;
  ml /= n_prev;
  const ZzLeg& g = legs[i];
  c.lenOk = static_cast<double>(g.abs) > ml;
  // Unknown when the leg has no volume, or when a leg before it has none and the
  // outcome could still be true.
  std::optional<bool> vol_part;
  if (g.vol_known()) {
    const bool reach = _ge(g.vol, mult * mv);
    // With a gap, a comparison that came out true is withheld as unknown, while one that came out
    // false stands.
    if (!gap || !reach) vol_part.emplace(reach);
  }
  const bool night = g.phase == 0;
  // In "day" mode a phase 0 leg is false at once, even when its volume is missing. Otherwise both
  // the volume and the length part must hold.
  c.climax = climax_at == "day" && night ? std::optional<bool>(false) : _all3({vol_part, c.lenOk});
  if (!gap && g.vol_known()) c.volX = g.vol / mv;
  c.enough = true;
  // Set when the verdict stayed open and a previous leg lacks volume; run_machine turns it into a
  // note.
  c.noVol = !c.climax && gap;
  c.prevGap = gap;
  return c;
}

// ---------------------------------------------------------------------------
// The trend machine

const char* const TREND_OUTPUTS[35] = {
    "trend",  "regime",  "structOk", "lengthOk", "fresh",    "dsl",        "dslPts",  "dslFalling", "trendExt",
    "guard",  "lastTicks", "lastVol", "lastClimax", "exhaust", "exhaustSeq", "strong", "pb",         "pbTicks",
    "pbVol",  "pbExt",   "pbAge",    "pbId",     "ratio",    "quality",    "shorter", "intact",     "pbClimax",
    "exitRatio", "setup", "entry",   "stop",     "target1",  "target2",    "t1Ticks", "rr"};

// Puts each output key in place as null first, then gives the words and flags their "no trend"
// values. run_machine starts from this object too, so anything it does not reach keeps these
// values.
json _trend_none() {
  json o = json::object();
  for (const char* k : TREND_OUTPUTS) o[k] = nullptr;
  o["trend"] = "none";
  o["regime"] = "none";
  o["quality"] = "none";
  for (const char* k : {"structOk", "lengthOk", "fresh", "dslFalling", "lastClimax", "exhaust", "strong", "pb",
                        "shorter", "intact", "pbClimax", "exitRatio", "setup"})
    o[k] = false;
  return o;
}

namespace {

// The running state of one regime. T holds the indices of its trend legs, ext their furthest
// price, and chg the leg that opened or restored it. CS holds the counter extremes that a later
// trend leg confirmed, starting with the opening leg's pa. cur and curList collect counter legs
// since the last trend leg, while CNT keeps all of them for the regime. eid is the index into the
// episodes.
struct MState {
  int regime = 0;  // 1 up, -1 down, 0 none
  std::vector<int64_t> T;
  std::optional<double> ext;
  int64_t chg = -1;
  std::shared_ptr<const MState> prev;  // the state saved when a change opened this regime
  std::vector<double> CS;
  std::optional<double> cur;
  std::vector<double> curList;
  std::optional<double> pre;
  std::vector<int64_t> CNT;
  int64_t eid = -1;
};

// Steps of a price sequence that hold against their predecessor, newest first.
int struct_steps(const std::vector<double>& seq, bool up, int tol, double tick) {
  // Counts back from the newest price and stops at the first step that fails. For ticks 10, 12,
  // 11, 14 upwards, tolerance 0 gives 1 and tolerance 1 gives 3. Fewer than two prices give 0.
  int steps = 0;
  for (size_t i = seq.size(); i-- > 1;) {
    const double a = _t(seq[i], tick), b = _t(seq[i - 1], tick);
    if (up ? a >= b - tol : a <= b + tol)
      ++steps;
    else
      break;
  }
  return steps;
}

// Works in two passes. The loop walks the finished legs and moves the state between no regime, up
// and down; the rest derives the outputs from the final state and the last leg, which is still
// running.
MachineResult run_machine(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx) {
  MachineResult res;
  const size_t n = legs.size();
  res.roles.assign(n, "none");
  MState st;
  int64_t next_ep = 0;
  std::optional<size_t> unknown;
  res.epOf.assign(n, -1);
  // Starts a regime at leg k, both from nothing and on a change. It must set each field of st,
  // because on a change the old contents have just been moved away.
  auto open = [&](size_t k, const char* kind, std::shared_ptr<const MState> saved) {
    // Reset in place: the lists keep their storage from one regime to the next.
    const ZzLeg& g = legs[k];
    st.eid = next_ep++;
    st.regime = g.up ? 1 : -1;
    st.T.assign(1, static_cast<int64_t>(k));
    st.ext = g.pb;
    st.chg = static_cast<int64_t>(k);
    st.CS.assign(1, g.pa);
    st.cur.reset();
    st.curList.clear();
    st.CNT.clear();
    // The pa of the leg before gives the structure count an earlier price, so a regime with a
    // single trend leg already has one step to judge.
    st.pre = k > 0 ? std::optional<double>(legs[k - 1].pa) : std::nullopt;
    st.prev = std::move(saved);
    res.episodes.push_back(st.T);
    res.epOf[k] = st.eid;
    res.events.push_back({kind, static_cast<int64_t>(k), g.tsA});
    res.roles[k] = kind;
  };
  // The last leg is left out because it can still grow. Writing k + 1 < n also keeps an empty list
  // from wrapping below zero.
  for (size_t k = 0; k + 1 < n; ++k) {
    const ZzLeg& g = legs[k];
    const int d = g.up ? 1 : -1;
    if (st.regime == 0) {
      // A regime opens on a leg that beats the one before it in both length and volume. Length is
      // tested first, so a missing volume on a leg that is not longer does no harm.
      if (k >= 1 && g.abs > legs[k - 1].abs) {
        if (!g.vol_known() || !legs[k - 1].vol_known()) {
          // From here on the regime cannot be known, so the walk ends rather than guess.
          unknown = k;
          break;
        }
        if (g.vol > legs[k - 1].vol) open(k, "open", nullptr);
      }
    } else if (st.regime == d) {
      const double dsl_now = _js_round(mean_abs(legs, st.T, static_cast<size_t>(p.dslN), st.T.size()));
      const double tp = _t(g.pb, tick), te = _t(*st.ext, tick);
      // A leg may end up to tolTicks short of the extreme and still count as reaching it.
      const bool reaches = d > 0 ? tp >= te - p.tolTicks : tp <= te + p.tolTicks;
      // The leg must also be long enough: with trend legs of 20, 30 and 40 ticks the mean is 30,
      // and halfDsl 0.5 asks for 15. A leg that fails either test is "inter" and leaves the
      // collected counter extreme as it is.
      if (reaches && _ge(static_cast<double>(g.abs), p.halfDsl * dsl_now)) {
        // The pullback's extreme becomes a confirmed counter swing only now that a trend leg has
        // followed it; cur is cleared afterwards so the next pullback starts fresh.
        if (st.cur) st.CS.push_back(*st.cur);
        st.cur.reset();
        st.curList.clear();
        st.T.push_back(static_cast<int64_t>(k));
        // Takes the further of the two prices, since a leg accepted through the tolerance may end
        // short of the old extreme.
        st.ext = more(d > 0, st.ext, g.pb);
        res.episodes[static_cast<size_t>(st.eid)].push_back(static_cast<int64_t>(k));
        res.epOf[k] = st.eid;
        res.roles[k] = "trend";
      } else {
        res.roles[k] = "inter";
      }
    } else {
      // The counter leg is recorded before the change test, so a state saved on a change already
      // includes the leg that ended it.
      st.CNT.push_back(static_cast<int64_t>(k));
      st.cur = more(d > 0, st.cur, g.pb);
      st.curList.push_back(g.pb);
      const ZzLeg& L = legs[static_cast<size_t>(st.T.back())];
      const bool longer = g.abs > L.abs;
      // Volume matters when the leg is longer, or when the void rule is on. With voidRatio 0 a leg
      // that is not longer passes as a plain counter leg without volume.
      if ((!g.vol_known() || !L.vol_known()) && (longer || p.voidRatio > 0)) {
        unknown = k;
        break;
      }
      if (longer && g.vol > L.vol) {
        // The change is undone when the very next leg beats the single leg that made it. If a down
        // leg 7 ended an up regime and up leg 8 is longer with more volume, the old up regime
        // continues with leg 8.
        if (st.prev && st.prev->regime == d && st.T.size() == 1 && st.chg == static_cast<int64_t>(k) - 1) {
          // One copy of the saved state: its ext and cur are read before they change.
          MState s = *st.prev;
          const double change_end = legs[k - 1].pb;
          s.T.push_back(static_cast<int64_t>(k));
          s.ext = more(d > 0, s.ext, g.pb);
          // The failed change's end is kept as a confirmed counter extreme of the restored regime,
          // unless the pullback had already gone further.
          s.CS.push_back(*more(d < 0, s.cur, change_end));
          s.cur.reset();
          s.curList.clear();
          s.chg = static_cast<int64_t>(k);
          s.prev.reset();
          st = std::move(s);
          // The restored state brings back its old eid, so its episode is rewritten with the new
          // leg added. The short-lived change keeps its own entry in episodes.
          res.episodes[static_cast<size_t>(st.eid)] = st.T;
          res.epOf[k] = st.eid;
          res.events.push_back({"revert", static_cast<int64_t>(k), g.tsA});
          res.roles[k] = "revert";
        } else {
          // The state moves into the saved copy: open() sets every field afresh.
          auto saved = std::make_shared<MState>(std::move(st));
          saved->prev.reset();  // only the newest saved state can ever be restored
          open(k, "change", std::move(saved));
        }
      } else if (p.voidRatio > 0 && !_le(g.vol, p.voidRatio * L.vol)) {
        st.regime = 0;
        st.prev.reset();
        res.events.push_back({"void", static_cast<int64_t>(k), g.tsA});
        res.roles[k] = "void";
      } else {
        res.roles[k] = "counter";
      }
    }
  }
  if (n > 0) res.roles[n - 1] = "running";
  if (unknown) {
    // Roles before the unknown leg stay as judged, and the last leg keeps "running".
    for (size_t k = *unknown; k + 1 < n; ++k) res.roles[k] = "unknown";
    res.unknown = static_cast<int64_t>(*unknown);
    res.episodes.clear();
    res.epOf.assign(n, -1);
    res.notes.push_back("no volume on a leg - trend unknown");
    res.out = json::object();
    // Null stands for "cannot be known" and differs from the "none" and false values of
    // _trend_none.
    for (const char* k : TREND_OUTPUTS) res.out[k] = nullptr;
    return res;
  }
  // The key comes from the newest event that opened, changed or restored a regime. A void is
  // passed over, so the key survives it.
  for (auto it = res.events.rbegin(); it != res.events.rend(); ++it)
    if (it->kind != "void") {
      res.chgKey = json::array({it->kind, it->tsA});
      break;
    }
  if (st.regime == 0) {
    res.regime = "none";
    res.out = _trend_none();
    return res;
  }
  const bool up = st.regime > 0;
  res.regime = up ? "up" : "down";
  res.T = st.T;
  res.ext = st.ext;
  json o = _trend_none();
  o["regime"] = res.regime;
  const ZzLeg& L = legs[static_cast<size_t>(st.T.back())];
  const ZzLeg& R = legs[n - 1];
  // 1, 2: the DSL
  const double dsl_mean = mean_abs(legs, st.T, static_cast<size_t>(p.dslN), st.T.size());
  res.dslNow = dsl_mean;
  const double dsl = _js_round(dsl_mean);
  o["dsl"] = dsl;
  o["dslPts"] = _px(dsl * tick);
  // Compares with the rounded mean that leaves out the newest trend leg. With dslN 3 and legs of
  // 40, 30, 20 and 10 the mean goes from 30 to 20, so it is falling.
  o["dslFalling"] =
      st.T.size() >= 2 && dsl < _js_round(mean_abs(legs, st.T, static_cast<size_t>(p.dslN), st.T.size() - 1));
  // 3: pullback and the current counter extreme
  const bool pb = R.up != up;
  // The furthest counter price since the last trend leg, including the running leg while that runs
  // against the trend. It stays empty when there has been no counter leg.
  const std::optional<double> C = more(!up, st.cur, pb ? std::optional<double>(R.pb) : std::nullopt);
  // 4: guard
  double guard = st.CS.back();
  // In "all" mode the guard moves up to the newest finished counter end that held against the one
  // before it; the first is compared with the last confirmed swing. Upwards, a guard of 100
  // followed by ends at 102 and 101 gives 102.
  if (p.guardAt == "all" && !st.curList.empty()) {
    std::vector<double> seq = st.CS;
    seq.insert(seq.end(), st.curList.begin(), st.curList.end());
    for (size_t i = seq.size(); i-- > st.CS.size();) {
      const double a = _t(seq[i], tick), b = _t(seq[i - 1], tick);
      if (up ? a >= b : a <= b) {
        guard = seq[i];
        break;
      }
    }
  }
  o["guard"] = guard;
  // 5 - 9: structure and length rule
  std::vector<double> tseq;
  if (st.pre) tseq.push_back(*st.pre);
  for (int64_t t : st.T) tseq.push_back(legs[static_cast<size_t>(t)].pb);
  std::vector<double> cseq = st.CS;
  // The unconfirmed extreme is judged as the newest counter swing, so a pullback that breaks the
  // structure shows at once.
  if (C) cseq.push_back(*C);
  const int tsteps = struct_steps(tseq, up, p.tolTicks, tick), csteps = struct_steps(cseq, up, p.tolTicks, tick);
  // Fresh means that the running pullback is the first leg after the one that opened or restored
  // the regime.
  const bool fresh = pb && static_cast<int64_t>(n) - 1 == st.chg + 1;
  o["fresh"] = fresh;
  // A fresh regime needs one holding step on each side instead of structN, as it has had no time
  // to build more.
  const bool struct_ok = (tsteps >= p.structN && csteps >= p.structN) || (fresh && tsteps >= 1 && csteps >= 1);
  o["structOk"] = struct_ok;
  std::vector<double> counter;
  {
    const size_t from = st.CNT.size() > static_cast<size_t>(p.lenN) ? st.CNT.size() - static_cast<size_t>(p.lenN) : 0;
    for (size_t i = from; i < st.CNT.size(); ++i)
      counter.push_back(static_cast<double>(legs[static_cast<size_t>(st.CNT[i])].abs));
    // Before any counter leg has finished, the running pullback stands in for the length
    // comparison.
    if (counter.empty() && pb) counter.push_back(static_cast<double>(R.abs));
  }
  bool length_ok = true;
  if (!counter.empty()) {
    double m = 0;
    for (double c : counter) m += c;
    m /= static_cast<double>(counter.size());
    // The trend mean must be strictly greater: legs of 30, 40 and 50 against counters of 20 and 30
    // compare 40 with 25 and pass. With no counter leg at all the rule holds.
    length_ok = mean_abs(legs, st.T, static_cast<size_t>(p.lenN), st.T.size()) > m;
  }
  o["lengthOk"] = length_ok;
  const bool has_trend = struct_ok && length_ok;
  o["trend"] = has_trend ? res.regime : json("none");
  // 10: climax of the last trend swing
  const ClimaxCheck lc = _climax_test(legs, static_cast<size_t>(st.T.back()), p.climaxMult, p.climaxN, p.climaxAt);
  o["lastClimax"] = optb(lc.climax);
  // 11: exhaustion
  int count = 0, reach = 0;
  bool gap = false;
  // Walks back over pairs of trend legs while each makes a new extreme on clearly less volume.
  // With exhaustPct 70 and 1000 before, 650 counts and 700 ends the run.
  for (size_t j = st.T.size(); j-- > 1;) {
    const ZzLeg& A = legs[static_cast<size_t>(st.T[j - 1])];
    const ZzLeg& B = legs[static_cast<size_t>(st.T[j])];
    const double tb = _t(B.pb, tick), ta = _t(A.pb, tick);
    if (!(up ? tb > ta : tb < ta)) break;
    if (!A.vol_known() || !B.vol_known()) {
      // After a missing volume the run can no longer be proved, so count stands still while reach
      // goes on as the longest run still possible.
      gap = true;
      ++reach;
      continue;
    }
    if (_ge(B.vol, p.exhaustPct / 100.0 * A.vol)) break;
    if (!gap) ++count;
    ++reach;
  }
  o["exhaustSeq"] = gap ? json(nullptr) : json(count);
  // True when the proved count is enough, false when even the possible reach falls short, unknown
  // in between. With exhaustN 2, count 1 and reach 2 stay unknown.
  std::optional<bool> exhaust;
  if (count >= p.exhaustN)
    exhaust = true;
  else if (reach < p.exhaustN)
    exhaust = false;
  o["exhaust"] = optb(exhaust);
  // The exhaustion condition of the setup: "ignore" passes it, "block" inverts the verdict, and an
  // unknown verdict leaves the gate unknown.
  std::optional<bool> gate;
  if (p.exhaustRule != "block")
    gate.emplace(true);
  else if (exhaust)
    gate.emplace(!*exhaust);
  if (gap) res.notes.push_back("no volume on a trend swing - exhaustion unknown");
  // 12 - 14
  if (!L.vol_known()) res.notes.push_back("no volume on the last trend swing");
  const ZzLeg* P2 = st.T.size() >= 2 ? &legs[static_cast<size_t>(st.T[st.T.size() - 2])] : nullptr;
  if (P2 && !P2->vol_known()) res.notes.push_back("no volume on the previous trend swing");
  if (!P2)
    o["strong"] = false;
  else if (!L.vol_known() || !P2->vol_known())
    o["strong"] = nullptr;
  else
    o["strong"] = L.vol > P2->vol;
  o["trendExt"] = L.pb;
  o["lastTicks"] = L.abs;
  o["lastVol"] = raw_vol(L);
  bool prev_legs_note = lc.noVol;
  // 15: the running pullback
  o["pb"] = pb;
  if (pb) {
    // "lastLeg" measures the running leg against the leg right before it. Otherwise the last trend
    // leg is compared with the furthest counter price, which holds a value here because the
    // running leg is a pullback.
    const bool last_leg = p.refSwing == "lastLeg" && n >= 2;
    const ZzLeg& S = last_leg ? legs[n - 2] : L;
    const double measure = last_leg ? R.pb : *C;
    // The same text may have been added above for the last trend leg, so it is added here just
    // once.
    if (!S.vol_known()) note_once(res.notes, "no volume on the last trend swing");
    if (!R.vol_known()) res.notes.push_back("no volume on the pullback");
    std::optional<double> ratio;
    json quality = nullptr;
    if (S.vol_known() && R.vol_known()) {
      ratio = R.vol / S.vol;
      // Being equal to qualA is not enough for A, while being equal to qualB still gives B. With
      // 0.5 and 0.8, a ratio of 0.49 is A, 0.5 and 0.8 are B, and 0.81 is "none".
      quality = !_ge(*ratio, p.qualA) ? "A" : _le(*ratio, p.qualB) ? "B" : "none";
    }
    o["ratio"] = opt(ratio);
    o["quality"] = quality;
    const double pb_ticks = std::fabs(_t(measure, tick) - _t(S.pb, tick));
    o["pbTicks"] = pb_ticks;
    const bool shorter = pb_ticks < static_cast<double>(S.abs);
    o["shorter"] = shorter;
    // Touching the guard to the tick still counts as intact. This uses the furthest counter price
    // whatever refSwing says.
    const bool intact = up ? _t(*C, tick) >= _t(guard, tick) : _t(*C, tick) <= _t(guard, tick);
    o["intact"] = intact;
    const ClimaxCheck rc = _climax_test(legs, n - 1, p.climaxMult, p.climaxN, p.climaxAt);
    o["pbClimax"] = optb(rc.climax);
    if (rc.noVol) prev_legs_note = true;
    std::optional<double> age;
    // Without a last index the age is unknown, and the setup then cannot become true. Index 120
    // with R.b at 118 gives 2, which meets armBars 2.
    if (last_idx) age = static_cast<double>(*last_idx - R.b);
    o["pbAge"] = opt(age);
    o["pbVol"] = raw_vol(R);
    o["pbExt"] = R.pb;
    // The id is taken from the first leg after the last trend leg, so it stays the same while the
    // pullback adds further legs.
    const size_t after = static_cast<size_t>(st.T.back()) + 1;
    o["pbId"] = after < n ? json(legs[after].tsA) : json(nullptr);
    o["exitRatio"] = ratio ? json(*ratio > p.exitAt) : json(nullptr);
    const std::optional<bool> q =
        quality.is_null() ? std::nullopt : std::optional<bool>(quality == "A" || quality == "B");
    const std::optional<bool> not_climax = lc.climax ? std::optional<bool>(!*lc.climax) : std::nullopt;
    const std::optional<bool> armed = age ? std::optional<bool>(*age >= p.armBars) : std::nullopt;
    // One failed condition makes the setup false; if none fails but one is unknown, the setup is
    // null.
    o["setup"] = optb(_all3({has_trend, intact, shorter, q, not_climax, gate, armed}));
  }
  if (prev_legs_note) res.notes.push_back("no volume on the previous legs");
  res.out = std::move(o);
  return res;
}

}  // namespace

MachineResult _zz_machine(const Legs& legs, const TrendParams& p, double tick, std::optional<int64_t> last_idx) {
  // The answer depends only on the legs and the arguments: cached legs keep it, so
  // every strategy of a market judges the bar's legs once.
  const MachineMemo memo = _machine_memo(legs, p, tick, last_idx);
  // Callers get a copy, so changing their result does not touch the stored one.
  if (memo.found) return *memo.found;
  // Legs that the memo does not hold are judged afresh and nothing is stored for them.
  if (!memo.cached) return run_machine(legs, p, tick, last_idx);
  auto m = std::make_shared<const MachineResult>(run_machine(legs, p, tick, last_idx));
  _machine_memo_store(legs, p, tick, last_idx, m);
  return *m;
}

// Turns a running pullback into order prices. Long with tick 0.25, a reference high of 100,
// entryTicks 1, pbExt 98, stopTicks 2 and trendExt 103 gives entry 100.25, stop 97.5, 11 ticks to
// the first target, 11 at risk and rr 1.
json _trend_levels(const ScopeRows* rows, const json& out, const TrendParams& p, double tick) {
  json lv = {{"entry", nullptr}, {"stop", nullptr},    {"target1", nullptr},
             {"target2", nullptr}, {"t1Ticks", nullptr}, {"rr", nullptr}};
  // All levels stay null without rows or a running pullback, and likewise below when the pullback
  // is too young or an input is missing.
  if (!rows || rows->size() == 0 || out.value("pb", json(false)) != json(true)) return lv;
  const auto age = _f(out.value("pbAge", json(nullptr)));
  if (!age || *age < p.armBars) return lv;
  const auto ext = _f(out.value("pbExt", json(nullptr)));
  const auto t1 = _f(out.value("trendExt", json(nullptr)));
  const auto dsl = _f(out.value("dsl", json(nullptr)));
  if (!ext || !t1 || !dsl) return lv;
  const bool long_side = out.value("regime", json(nullptr)) == "up";
  // Uses the rows there are when fewer than refBars exist, which keeps n - k from wrapping.
  const size_t n = rows->size(), k = std::min(n, static_cast<size_t>(p.refBars));
  double ref = long_side ? (*rows)[n - 1].h : (*rows)[n - 1].l;
  for (size_t i = n - k; i < n; ++i) ref = long_side ? std::max(ref, (*rows)[i].h) : std::min(ref, (*rows)[i].l);
  // The sign lets one set of formulas serve both sides; ticks towards the target come out positive
  // for longs and shorts alike.
  const double sg = long_side ? 1.0 : -1.0;
  const double entry = _px(ref + sg * p.entryTicks * tick);
  const double stop = _px(*ext - sg * p.stopTicks * tick);
  const double t1_ticks = sg * (*t1 - entry) / tick;
  const double risk = sg * (entry - stop) / tick;
  lv["entry"] = entry;
  lv["stop"] = stop;
  lv["target1"] = *t1;
  lv["target2"] = _px(entry + sg * *dsl * tick);
  lv["t1Ticks"] = std::round(t1_ticks * 1e9) / 1e9;
  // A stop that is not beyond the entry leaves no positive risk to divide by, so the ratio is
  // null.
  lv["rr"] = risk > 0 ? json(t1_ticks / risk) : json(nullptr);
  return lv;
}

// ---------------------------------------------------------------------------
// Operations

namespace {

struct Common {
  SwingArgs sw;
  double tick = 0.25;
  int64_t tf_ms = 0;
  std::string scope = "phase";
  json scope_from = "17:00";
};

Common common(const PortCall& call) {
  Common c;
  c.sw = _swing_args(call.named_json("mode"), call.named_json("ticks"), call.named_json("atr_len"),
                     call.named_json("atr_mult"));
  c.tick = builder_ports2::_tick(call.named_json("tick"));
  const json& tf = call.named_json("tf_ms");
  // Booleans are ruled out before the conversion and strings after it, so tf_ms stays 0 unless a
  // number was given.
  if (auto f = tf.is_boolean() ? std::nullopt : _f(tf); f && !tf.is_string()) c.tf_ms = static_cast<int64_t>(*f);
  const json& sc = call.named_json("scope");
  // Any other scope value keeps the default "phase".
  if (sc == "session" || sc == "time") c.scope = sc.get<std::string>();
  if (const json& sf = call.named_json("scope_from"); !sf.is_null()) c.scope_from = sf;
  return c;
}

// The rows argument as a shared list; a call that holds no rows scans nothing.
RowsPtr rows_of(const PortCall& call) {
  const PortArg& a = call.arg(0);
  if (const auto* p = std::get_if<RowsPtr>(&a.raw())) return *p;
  return nullptr;
}

// Builds the failure answer with the keys a successful one also has, out being null, and adds the
// row count when the error is "few".
json scope_failure(const ZzScope& s) {
  json f = {{"error", s.error}, {"anchor", nullptr}, {"anchorText", nullptr}};
  if (s.anchor) {
    f["anchor"] = *s.anchor;
    f["anchorText"] = s.anchorText;
  }
  if (s.error == "few") f["rows"] = s.nrows;
  if (s.before) f["before"] = *s.before;
  f["out"] = nullptr;
  f["notes"] = json::array();
  return f;
}

json notes_json(const std::vector<std::string>& notes) {
  json a = json::array();
  for (const auto& n : notes) a.push_back(n);
  return a;
}

}  // namespace

json _op_legs(const PortCall& call) {
  const Common c = common(call);
  const size_t tail = static_cast<size_t>(_num(call.named_json("tail"), ZZ_TAIL, 3, ZZ_ROWS_MAX, true));
  RowsPtr all = rows_of(call);
  std::vector<RowPtr> rows;
  // Keeps the newest tail rows; a shorter list is taken whole.
  if (all) rows.assign(all->size() > tail ? all->end() - static_cast<std::ptrdiff_t>(tail) : all->begin(), all->end());
  json ans = {{"error", nullptr}, {"legs", json::array()}, {"n", 0}, {"rows", rows.size()},
              {"last", static_cast<int64_t>(rows.size()) - 1}};
  // Answers before the leg search, with an empty leg list; last is -1 when there are no rows.
  if (rows.size() < 3) {
    ans["error"] = "few";
    return ans;
  }
  builder_ports2::SwingOptions opts;
  opts.mode = c.sw.mode;
  opts.ticks = c.sw.ticks;
  opts.atr_len = c.sw.atr_len;
  opts.atr_mult = c.sw.atr_mult;
  opts.tick = c.tick;
  const json raw = builder_ports2::swing_legs(&rows, opts);
  if (raw.value("error", json(nullptr)).is_string()) {
    ans["error"] = raw["error"];
    return ans;
  }
  const Legs legs = _annotate(raw["legs"], rows, c.tf_ms, 0);
  json out = json::array();
  for (const auto& l : legs) out.push_back(l.to_json());
  ans["legs"] = std::move(out);
  ans["n"] = legs.size();
  return ans;
}

json _op_trend(const PortCall& call) {
  const Common c = common(call);
  const ZzScope s = _scope_legs(rows_of(call), c.scope, c.scope_from, c.sw, c.tick, c.tf_ms);
  if (!s.ok()) return scope_failure(s);
  const TrendParams p = _trend_params(call.named_json("P"));
  const Legs& legs = *s.legs;
  const MachineResult m = _zz_machine(legs, p, c.tick, s.last);
  json out = m.out;
  // The regime is a string unless a missing volume stopped the machine. In that case the outputs
  // stay null and no levels are worked out.
  if (m.regime.is_string()) {
    const json lv = _trend_levels(&s.rows, out, p, c.tick);
    for (const auto& [k, v] : lv.items()) out[k] = v;
  }
  json roles = json::array(), events = json::array();
  for (const auto& r : m.roles) roles.push_back(r);
  for (const auto& e : m.events) events.push_back(json::array({e.kind, e.leg, e.tsA}));
  json key = m.chgKey;
  // With no opening event yet, the scope's anchor serves as the key, so a known state has one from
  // the start.
  if (m.regime.is_string() && key.is_null()) key = json::array({"start", *s.anchor});
  return json{{"error", nullptr},
              {"anchor", *s.anchor},
              {"anchorText", s.anchorText},
              {"legs", legs.size()},
              {"roles", std::move(roles)},
              {"events", std::move(events)},
              {"state", {{"chgKey", std::move(key)}, {"regime", m.regime}}},
              {"out", std::move(out)},
              {"notes", notes_json(m.notes)}};
}

json _op_climax(const PortCall& call) {
  const Common c = common(call);
  const ZzScope s = _scope_legs(rows_of(call), c.scope, c.scope_from, c.sw, c.tick, c.tf_ms);
  if (!s.ok()) return scope_failure(s);
  std::vector<std::string> notes;
  json out = _climax_eval(*s.legs, &s.rows, c.tick, _climax_args(call), notes);
  return json{{"error", nullptr}, {"anchor", *s.anchor}, {"anchorText", s.anchorText}, {"out", std::move(out)},
              {"notes", notes_json(notes)}};
}

json _div_out(const Legs& legs, const ScopeRows* rows, std::optional<int64_t> last, const DivArgs& a,
              const TrendParams& p, double tick, std::vector<std::string>& notes) {
  // Candidates from the legs alone need no regime, so a missing volume cannot block this path
  // through the trend machine.
  if (a.basis == "legs") return _div_eval(legs, _div_cand_legs(legs, a.dbl_ticks, tick), a, tick, last, rows, notes);
  const MachineResult m = _zz_machine(legs, p, tick, last);
  if (m.unknown) {
    // The candidate depends on the regime, which depends on a missing volume.
    json out = json::object();
    for (const char* k : DIV_OUTPUTS) out[k] = nullptr;
    notes.insert(notes.end(), m.notes.begin(), m.notes.end());
    return out;
  }
  return _div_eval(legs, _div_cand_trend(legs, m, p, tick), a, tick, last, rows, notes);
}

json _op_div(const PortCall& call) {
  const Common c = common(call);
  const ZzScope s = _scope_legs(rows_of(call), c.scope, c.scope_from, c.sw, c.tick, c.tf_ms);
  if (!s.ok()) return scope_failure(s);
  std::vector<std::string> notes;
  json out = _div_out(*s.legs, &s.rows, s.last, _div_args(call), _trend_params(call.named_json("P")), c.tick, notes);
  return json{{"error", nullptr}, {"anchor", *s.anchor}, {"anchorText", s.anchorText}, {"out", std::move(out)},
              {"notes", notes_json(notes)}};
}

// Scope and row failures come back inside the JSON answer, whereas an unknown op throws. A call
// without an op is looked up as an empty name and ends in that throw.
PortArg zz_port(const PortCall& call) {
  const std::string op = call.op ? *call.op : std::string();
  if (op == "legs") return builder::port_json(_op_legs(call));
  if (op == "trend") return builder::port_json(_op_trend(call));
  if (op == "climax") return builder::port_json(_op_climax(call));
  if (op == "div") return builder::port_json(_op_div(call));
  throw std::out_of_range("zigzag port: unknown op '" + op + "'");
}

}  // namespace qzv::builder_ports3
