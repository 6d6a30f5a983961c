/*
 * Turns range-bar closes into three up/down probabilities and learns from how they turn out. A
 * close is numbered by open_close, settle grades the earlier entries that fall due at that number,
 * model_outputs evaluates the artefact, and complete blends the member votes, opens new entries
 * and keeps a record for payload. The learner ties these steps together: grading moves its
 * weights, temperatures and counts, which the next blend reads. Numbering must come first, because
 * settle and complete compare against the symbol's close counter. Stored state is read back with
 * field checks, so damaged parts fall back to defaults.
 */
#include "forecast/fcast_engine.hpp"

#include <algorithm>
#include <stdexcept>

#include "forecast/fcast_features.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::fcast_engine {

using fcast_model::clamp_p;

namespace {

double r4(double v) { return pyfmt::round_to(v, 4); }

// A non-negative integer that is not a boolean.
bool count_ok(const json& v) {
  return v.is_number_integer() && !v.is_boolean() && (v.is_number_unsigned() || v.get<int64_t>() >= 0);
}
bool number_ok(const json& v) { return v.is_number() && !v.is_boolean(); }

// The views are copied into owned strings, the form in which the mixtures take their member names.
std::vector<std::string> member_keys() { return {MEMBERS.begin(), MEMBERS.end()}; }

// An unknown exit is stored as null; exit_of reads anything that is not an integer back as
// unknown, so the pair survives a round trip.
json exit_json(const std::optional<int>& e) { return e ? json(*e) : json(nullptr); }
std::optional<int> exit_of(const json& v) {
  if (v.is_number_integer() && !v.is_boolean()) return v.get<int>();
  return std::nullopt;
}

}  // namespace

// The graded total runs on while n50 stops at the window size: after 300 graded entries on a fresh
// learner the result has graded 300 and n50 50.
json hit_stats(const std::deque<bool>& hits, int64_t graded, std::optional<double> rate) {
  return {{"graded", graded}, {"hit50", rate ? json(r4(*rate)) : json(nullptr)}, {"n50", hits.size()}};
}

// A confident miss costs far more than a confident hit earns: where the clamp leaves p = 0.8 as it
// is, outcome 1 costs 0.223 and outcome 0 costs 1.609.
double log_loss(double p, int outcome) {
  p = clamp_p(p);
  return outcome == 1 ? -std::log(p) : -std::log(1.0 - p);
}

// ---- Markov2, PriorRate, CommitteeProb ----

std::string Markov2::cell(int e1, int e2, bool rth) {
  // Zero counts as not up. For example e1 = 1, e2 = -1 and rth = true give the cell "101". These
  // strings are also the stored keys, so a change here orphans the saved counts.
  return std::string{e1 > 0 ? '1' : '0', e2 > 0 ? '1' : '0', rth ? '1' : '0'};
}

// Without both exits there is no cell, so the member abstains instead of voting 0.5.
std::optional<double> Markov2::probability(std::optional<int> e1, std::optional<int> e2, bool rth) const {
  if (!e1 || !e2) return std::nullopt;
  auto it = counts_.find(cell(*e1, *e2, rth));
  if (it == counts_.end()) return 0.5;
  // One imaginary up and one imaginary down are added, so the result never reaches 0 or 1: 3 ups
  // of 4 give 4/6 = 0.667. An unseen cell's 0.5 above is the same formula at 0 of 0.
  return (static_cast<double>(it->second[0]) + 1.0) / (static_cast<double>(it->second[1]) + 2.0);
}

void Markov2::observe(std::optional<int> e1, std::optional<int> e2, bool rth, int outcome) {
  if (!e1 || !e2) return;
  // A new cell starts at zero for both counts. The total rises with each outcome and the ups only
  // with outcome 1, which keeps up <= total, the rule load insists on.
  auto& c = counts_[cell(*e1, *e2, rth)];
  c[1] += 1;
  if (outcome == 1) c[0] += 1;
}

json Markov2::state() const {
  json o = json::object();
  for (const auto& [k, c] : counts_) o[k] = json::array({c[0], c[1]});
  return o;
}

// The counts are gathered in a separate map and swapped in at the end, so one bad pair refuses the
// whole value and leaves the present counts untouched.
bool Markov2::load(const json& stored) {
  if (!stored.is_object()) return false;
  std::map<std::string, std::array<int64_t, 2>> next;
  for (const auto& [k, v] : stored.items()) {
    if (!v.is_array() || v.size() != 2 || !count_ok(v[0]) || !count_ok(v[1])) return false;
    const int64_t up = v[0].get<int64_t>(), total = v[1].get<int64_t>();
    if (up > total) return false;
    next[k] = {up, total};
  }
  counts_ = std::move(next);
  return true;
}

void PriorRate::observe(int outcome) {
  n_ += 1;
  if (outcome == 1) up_ += 1;
}

json PriorRate::state() const { return {{"up", up_}, {"n", n_}}; }

// Both numbers are checked before either is assigned, so a refused value changes nothing.
bool PriorRate::load(const json& stored) {
  if (!stored.is_object()) return false;
  auto up = stored.find("up"), n = stored.find("n");
  if (up == stored.end() || n == stored.end() || !count_ok(*up) || !count_ok(*n)) return false;
  if (up->get<int64_t>() > n->get<int64_t>()) return false;
  up_ = up->get<int64_t>();
  n_ = n->get<int64_t>();
  return true;
}

// A logistic curve over the score. With a = 1.2 and b = 0, a score of 0 gives 0.5 and a score of
// 0.5 gives 1 / (1 + exp(-0.6)) = 0.646. A missing or non-finite score is an abstention.
std::optional<double> CommitteeProb::probability(std::optional<double> score) const {
  if (!score || !std::isfinite(*score)) return std::nullopt;
  return clamp_p(1.0 / (1.0 + std::exp(-(a * *score + b))));
}

// ---- open entries ----

json OpenEntry::to_json() const {
  json m = json::object();
  for (const auto& [k, v] : members) m[k] = v;
  return {{"h", h},          {"due", due},           {"key", key},          {"p", p},
          {"raw", raw},      {"members", m},         {"e1", exit_json(e1)}, {"e2", exit_json(e2)},
          {"rth", rth},      {"session", session},   {"seq", seq},          {"late", late}};
}

// The fields that grading depends on (h, due, seq, p, raw, members) must all be valid or the entry
// is refused. The remaining ones quietly keep their defaults when absent or of the wrong type.
std::optional<OpenEntry> OpenEntry::from_json(const json& s) {
  if (!s.is_object()) return std::nullopt;
  auto get = [&](const char* k) -> const json* {
    auto it = s.find(k);
    return it == s.end() ? nullptr : &*it;
  };
  const json *h = get("h"), *due = get("due"), *seq = get("seq"), *p = get("p"), *raw = get("raw"),
             *members = get("members");
  if (!h || !h->is_number_integer() || h->is_boolean()) return std::nullopt;
  const int64_t hv = h->get<int64_t>();
  // The horizon minus one later indexes the per-horizon arrays in grade, so anything outside 1 to
  // 3 must stop here.
  if (hv < 1 || hv > 3) return std::nullopt;
  if (!due || !count_ok(*due) || !seq || !count_ok(*seq)) return std::nullopt;
  // The range test is written as a negation so that NaN, which fails both comparisons, is refused
  // too.
  for (const json* v : {p, raw})
    if (!v || !number_ok(*v) || !(v->get<double>() > 0.0 && v->get<double>() < 1.0)) return std::nullopt;
  if (!members || !members->is_object() || members->empty()) return std::nullopt;
  OpenEntry e;
  for (const auto& [k, v] : members->items()) {
    // One unknown member name or one non-numeric vote refuses the whole entry, not just that
    // member.
    if (std::find(MEMBERS.begin(), MEMBERS.end(), k) == MEMBERS.end() || !number_ok(v)) return std::nullopt;
    e.members[k] = v.get<double>();
  }
  e.h = static_cast<int>(hv);
  e.due = due->get<int64_t>();
  e.seq = seq->get<int64_t>();
  e.p = p->get<double>();
  e.raw = raw->get<double>();
  if (const json* k = get("key"); k && k->is_array()) e.key = *k;
  if (const json* v = get("e1")) e.e1 = exit_of(*v);
  if (const json* v = get("e2")) e.e2 = exit_of(*v);
  if (const json* v = get("rth"); v && v->is_boolean()) e.rth = v->get<bool>();
  if (const json* v = get("session"); v && v->is_number_integer()) e.session = v->get<int64_t>();
  if (const json* v = get("late"); v && v->is_number_integer() && !v->is_boolean()) e.late = v->get<int>() ? 1 : 0;
  return e;
}

// ---- the learner ----

RangeLearner::RangeLearner() { reset_calibration(); }

// Only the mixtures and temperatures start again; the Markov and prior counts, the monitor and the
// tallies stay. The constructor relies on this call to give both vectors one element per horizon
// before anything indexes them.
void RangeLearner::reset_calibration() {
  mixture.assign(HORIZONS.size(), fcast_model::Mixture(member_keys()));
  temperature.assign(HORIZONS.size(), fcast_model::Temperature());
}

std::optional<double> RangeLearner::hit_rate() const {
  // A rate needs at least ten hits or misses in the window; 9 give nothing, while 7 hits of 12
  // give 0.583.
  if (hits.size() < HIT_MIN_GRADED) return std::nullopt;
  size_t n = 0;
  for (bool h : hits) n += h;
  return static_cast<double>(n) / static_cast<double>(hits.size());
}

// Per-horizon parts are keyed "1", "2" and "3", the names from_json looks up. The error count and
// the committee coefficients are not written: the first restarts at zero after a load, the second
// is set again by set_bundle.
json RangeLearner::to_json(const std::string& tf, int64_t range_ticks) const {
  json mix = json::object(), temp = json::object(), mk = json::object(), pr = json::object();
  for (size_t i = 0; i < HORIZONS.size(); ++i) {
    const std::string h = std::to_string(HORIZONS[i]);
    mix[h] = mixture[i].as_dict();
    temp[h] = temperature[i].as_dict();
    mk[h] = markov[i].state();
    pr[h] = prior[i].state();
  }
  json op = json::object();
  for (const auto& [sym, list] : open) {
    if (list.empty()) continue;
    json arr = json::array();
    for (const auto& e : list) arr.push_back(e.to_json());
    op[sym] = std::move(arr);
  }
  json rec = json::array();
  for (const auto& r : recent) rec.push_back(r);
  json hs = json::array();
  for (bool b : hits) hs.push_back(b ? 1 : 0);
  json cl = json::object();
  for (const auto& [sym, n] : closes) cl[sym] = n;
  return {{"v", BLOB_VERSION},     {"tf", tf},          {"rangeTicks", range_ticks}, {"modelHash", model_hash},
          {"schemaHash", schema_hash}, {"mixture", mix}, {"temperature", temp},       {"cusum", cusum.as_dict()},
          {"markov", mk},          {"prior", pr},       {"graded", graded},          {"late", late},
          {"dropped", dropped},    {"recent", rec},     {"hits", hs},                {"open", op},
          {"closes", cl}};
}

RangeLearner RangeLearner::from_json(const json& s, const std::string& tf) {
  RangeLearner l;
  try {
    if (!s.is_object()) return l;
    auto v = s.find("v");
    // A version mismatch is settled before any field is read, so a blob of another layout is never
    // partly taken over.
    if (v == s.end() || !v->is_number_integer() || v->is_boolean() || v->get<int64_t>() != BLOB_VERSION) return l;
    // A missing, null or empty timeframe is accepted; only a different non-empty one, or a value
    // that is not text, gives the fresh learner.
    if (auto t = s.find("tf"); t != s.end() && !t->is_null()) {
      if (!t->is_string()) return l;
      if (!t->get<std::string>().empty() && t->get<std::string>() != tf) return l;
    }
    auto text = [&](const char* k) {
      auto it = s.find(k);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    l.model_hash = text("modelHash");
    l.schema_hash = text("schemaHash");
    auto per_h = [&](const char* k, auto&& fn) {
      auto it = s.find(k);
      if (it == s.end() || !it->is_object()) return;
      for (size_t i = 0; i < HORIZONS.size(); ++i) {
        auto hv = it->find(std::to_string(HORIZONS[i]));
        if (hv != it->end()) fn(i, *hv);
      }
    };
    // Loading goes into a new object that replaces the default only on success, so one bad horizon
    // leaves the other horizons' learning in place.
    per_h("mixture", [&](size_t i, const json& v) {
      fcast_model::Mixture m(member_keys());
      if (m.load(v)) l.mixture[i] = std::move(m);
    });
    per_h("temperature", [&](size_t i, const json& v) {
      fcast_model::Temperature t;
      if (t.load(v)) l.temperature[i] = std::move(t);
    });
    per_h("markov", [&](size_t i, const json& v) { l.markov[i].load(v); });
    per_h("prior", [&](size_t i, const json& v) { l.prior[i].load(v); });
    if (auto c = s.find("cusum"); c != s.end()) l.cusum.load(*c);
    for (auto [k, dst] : {std::pair{"graded", &l.graded}, std::pair{"late", &l.late}, std::pair{"dropped", &l.dropped}})
      if (auto it = s.find(k); it != s.end() && count_ok(*it)) *dst = it->get<int64_t>();
    if (auto r = s.find("recent"); r != s.end() && r->is_array()) {
      // The newest items are at the back, so an oversized list loses its front: with 14 stored and
      // a limit of 10, reading starts at index 4.
      const size_t from = r->size() > RECENT_MAX ? r->size() - RECENT_MAX : 0;
      for (size_t i = from; i < r->size(); ++i)
        if ((*r)[i].is_object() && (*r)[i].contains("outcome")) l.recent.push_back((*r)[i]);
    }
    if (auto h = s.find("hits"); h != s.end() && h->is_array()) {
      const size_t from = h->size() > HIT_WINDOW ? h->size() - HIT_WINDOW : 0;
      for (size_t i = from; i < h->size(); ++i) {
        const json& b = (*h)[i];
        // Hits are written as 1 and 0, but booleans are read too. Null counts as a miss, and any
        // other non-numeric value as a hit.
        l.hits.push_back(b.is_boolean() ? b.get<bool>() : (b.is_number() ? b.get<double>() != 0.0 : !b.is_null()));
      }
    }
    if (auto o = s.find("open"); o != s.end() && o->is_object()) {
      for (const auto& [sym, list] : o->items()) {
        if (!list.is_array()) continue;
        std::vector<OpenEntry> kept;
        for (const auto& e : list)
          if (auto oe = OpenEntry::from_json(e)) kept.push_back(std::move(*oe));
        // A symbol whose entries were all refused gets no list, in keeping with to_json and
        // settle, which leave no empty lists behind.
        if (!kept.empty()) l.open[sym] = std::move(kept);
      }
    }
    if (auto c = s.find("closes"); c != s.end() && c->is_object())
      for (const auto& [sym, n] : c->items())
        if (count_ok(n)) l.closes[sym] = n.get<int64_t>();
    return l;
  } catch (...) {
    // Whatever was filled in before the exception is thrown away, so the caller gets either a
    // completed load or a fresh learner.
    return RangeLearner();
  }
}

// ---- paths ----

double marginal(const Paths& paths, int h) {
  // Adds up the paths whose h-th letter is U. With UUD 0.3, UDU 0.2 and DUU 0.1, horizon 1 sums to
  // 0.5 and horizon 2 to 0.4, before the clamp. Names shorter than h contribute nothing.
  double s = 0.0;
  for (const auto& [name, p] : paths)
    if (static_cast<int>(name.size()) >= h && name[h - 1] == 'U') s += p;
  return clamp_p(s);
}

json net3_of(const Paths& paths) {
  std::array<double, 4> acc{};  // -3, -1, +1, +3
  for (const auto& [name, p] : paths) {
    int net = 0;
    for (char c : name) net += c == 'U' ? 1 : -1;
    // Three steps can only net -3, -1, +1 or +3, which this maps to slots 0 to 3: UDU nets +1 and
    // lands in slot 2. The mapping holds for three-letter names, so longer paths would need a
    // larger array.
    acc[static_cast<size_t>((net + 3) / 2)] += p;
  }
  json out = json::array();
  for (double v : acc) out.push_back(r4(v));
  return out;
}

// Only the first two letters decide. Paths that begin UD or DU go to neither side, so the two
// figures need not add up to 1.
json reach_of(const Paths& paths) {
  double up = 0.0, down = 0.0;
  for (const auto& [name, p] : paths) {
    if (name.rfind("UU", 0) == 0) up += p;
    if (name.rfind("DD", 0) == 0) down += p;
  }
  return {{"upBeforeDown", r4(up)}, {"downBeforeUp", r4(down)}};
}

// ---- the forecaster ----

RangeForecaster::RangeForecaster(KvOps store, JournalFn journal)
    : store_(std::move(store)), journal_(std::move(journal)) {}

std::string RangeForecaster::kv_key(std::string_view root, std::string_view tf) {
  return std::string(KV_PREFIX) + std::string(root) + "." + std::string(tf);
}

// The store is asked once per root and timeframe, and the result is then kept. Entries are never
// erased and map nodes do not move, so the returned reference stays valid as other learners are
// added. There is no lock here, so it must stay on the event loop.
RangeLearner& RangeForecaster::learner(const std::string& root, const std::string& tf) {
  const std::string k = root + "." + tf;
  auto it = learners_.find(k);
  if (it != learners_.end()) return it->second;
  json stored;
  try {
    if (store_.get_kv) stored = store_.get_kv(kv_key(root, tf));
  } catch (...) {
    stored = nullptr;  // an unreadable value is a fresh start
  }
  return learners_.emplace(k, RangeLearner::from_json(stored, tf)).first->second;
}

bool RangeForecaster::loaded(const std::string& root, const std::string& tf) const {
  return learners_.count(root + "." + tf) > 0;
}

// Hands out shared ownership: a caller goes on using its artefact even if set_bundle replaces or
// removes it in the meantime.
std::shared_ptr<const fcast_model::Bundle> RangeForecaster::bundle(const std::string& root, const std::string& tf) const {
  std::lock_guard lk(bundles_mu_);
  auto it = bundles_.find(root + "." + tf);
  return it == bundles_.end() ? nullptr : it->second;
}

void RangeForecaster::set_bundle(const std::string& root, const std::string& tf,
                                 std::shared_ptr<const fcast_model::Bundle> b) {
  const std::string k = root + "." + tf;
  // Removing an artefact leaves the learner alone, so its learning and open entries are still
  // there if a model comes back.
  if (!b) {
    std::lock_guard lk(bundles_mu_);
    bundles_.erase(k);
    return;
  }
  {
    // The lock covers just the map change. The learner lookup below may read the store, and a
    // worker calling bundle should not wait for that.
    std::lock_guard lk(bundles_mu_);
    bundles_[k] = b;
  }
  RangeLearner& l = learner(root, tf);
  // The committee's coefficients change only when both are numbers; otherwise the learner keeps
  // those it has.
  if (auto it = b->meta.find("committee_platt"); b->meta.is_object() && it != b->meta.end() && it->is_object()) {
    auto a = it->find("a"), bb = it->find("b");
    if (a != it->end() && bb != it->end() && number_ok(*a) && number_ok(*bb))
      l.committee = CommitteeProb{a->get<double>(), bb->get<double>()};
  }
  // Weights, temperatures and open entries rest on the old model's votes, so a changed hash
  // discards them. An empty hash means no model was bound yet, and what was learned until then is
  // kept. The cleared entries are not counted as dropped.
  if (!l.model_hash.empty() && l.model_hash != b->model_hash) {
    l.reset_calibration();
    l.open.clear();
  }
  l.model_hash = b->model_hash;
  l.schema_hash = b->schema_hash;
}

// Touches no learner and takes shared state only through bundle, which is what lets it run off the
// event loop. Without an artefact all outputs stay empty and no error is set.
ModelOutputs RangeForecaster::model_outputs(const Snapshot& snap) const {
  ModelOutputs out;
  auto b = bundle(snap.root, snap.tf);  // held for the whole evaluation
  if (!b) return out;
  try {
    std::vector<double> row(snap.x.begin(), snap.x.end());
    Paths paths = b->path_probabilities(std::span<const float>(snap.x));
    std::optional<fcast_model::Duration> dur = b->duration(row, snap.median_dur_ms);
    json drivers = json::array();
    if (auto m1 = b->heads.find("m1"); m1 != b->heads.end()) {
      const auto& names = fcast_features::FEATURE_NAMES();
      for (const auto& [col, credit] : m1->second.contributions(row, 5)) {
        // A column beyond the list of feature names still gets a usable key, made of "f" and its
        // number.
        const std::string key = col >= 0 && static_cast<size_t>(col) < names.size() ? names[static_cast<size_t>(col)]
                                                                                    : "f" + std::to_string(col);
        drivers.push_back({{"key", key}, {"contrib", pyfmt::round_to(credit, 5)}});
      }
    }
    // Results are handed over only after every step has succeeded, so a failure yields an error
    // and no partial outputs.
    out.paths = std::move(paths);
    out.duration = dur;
    out.drivers = std::move(drivers);
  } catch (const std::exception& e) {
    out = ModelOutputs{};
    out.error = e.what();
  }
  return out;
}

// Collects the votes for one horizon; a member that abstains is simply left out. The prior votes
// in every case, so the result is never empty.
fcast_model::Votes RangeForecaster::members_for(const Snapshot& snap, const RangeLearner& l, int h,
                                                const std::optional<Paths>& paths) const {
  fcast_model::Votes v;
  const size_t i = static_cast<size_t>(h - 1);
  if (paths) {
    const double m = marginal(*paths, h);
    v["gbdt_A"] = m;
    // With a book the same marginal is entered under both names, so the mixture weighs it twice;
    // without one the second name abstains.
    if (snap.has_book) v["gbdt_B"] = m;
  }
  // The committee's score speaks for the next bar only, so it has no vote at horizons 2 and 3.
  if (h == 1) {
    if (auto c = l.committee.probability(snap.score)) v["committee_R"] = *c;
  }
  if (auto m = l.markov[i].probability(snap.exit_1, snap.exit_2, snap.rth)) v["markov2"] = *m;
  v["prior"] = l.prior[i].probability();
  return v;
}

// Must run before settle and complete for the same close, since both rely on the number drawn
// here. The first close of a symbol gets 1, and the counter is stored with the learner, so
// numbering continues after a load.
int64_t RangeForecaster::open_close(Snapshot& snap) {
  RangeLearner& l = learner(snap.root, snap.tf);
  snap.seq = ++l.closes[snap.symbol];
  return snap.seq;
}

// Sorts the symbol's open entries by due number against the current close. At close 11, the
// one-bar entry from close 10 is graded, while its two- and three-bar entries, due at 12 and 13,
// are kept. Returns the number graded in time, over all horizons.
int RangeForecaster::settle(const Snapshot& snap, std::optional<int> outcome) {
  RangeLearner& l = learner(snap.root, snap.tf);
  auto it = l.open.find(snap.symbol);
  if (it == l.open.end()) return 0;
  const int64_t seq = l.closes[snap.symbol];
  std::vector<OpenEntry> entries = std::move(it->second);
  std::vector<OpenEntry> keep;
  int graded = 0;
  for (auto& e : entries) {
    if (e.due > seq) {
      // Entries made by complete are at most three closes ahead, so this limit bites only on
      // loaded entries whose due number lies far beyond their own seq.
      if (seq - e.seq > STALE_CLOSES)
        l.dropped += 1;
      else
        keep.push_back(std::move(e));
      continue;
    }
    // An entry whose close has passed, whose outcome is unknown or which began in another session
    // cannot be graded. It teaches nothing and is not journaled, only counted.
    if (e.due < seq || !outcome || e.session != snap.session_ts) {
      if (e.late)
        l.late += 1;
      else
        l.dropped += 1;
      continue;
    }
    grade(snap, l, e, *outcome > 0 ? 1 : 0);
    if (!e.late) ++graded;
  }
  if (keep.empty())
    l.open.erase(snap.symbol);
  else
    l.open[snap.symbol] = std::move(keep);
  return graded;
}

// Learns from what the entry recorded when it was made, not from the settling snapshot, which goes
// only to the journal.
void RangeForecaster::grade(const Snapshot& snap, RangeLearner& l, const OpenEntry& e, int outcome) {
  const double p = e.p;
  const double loss = log_loss(p, outcome);
  // A probability of exactly 0.5 counts as a down call, so it hits when the outcome is 0.
  const bool hit = (p > 0.5) == (outcome == 1);
  const size_t i = static_cast<size_t>(e.h - 1);
  // A late forecast was finished after a further close had begun, so it is counted and journaled
  // but kept out of the learning and the hit window.
  if (e.late) {
    l.late += 1;
  } else {
    fcast_model::Votes votes;
    for (auto m : MEMBERS) {
      auto it = e.members.find(m);
      // A member missing from the entry is passed as an explicit abstention, so the mixture gets
      // all five names.
      votes[std::string(m)] = it == e.members.end() ? std::nullopt : std::optional<double>(it->second);
    }
    l.mixture[i].update(votes, outcome);
    // The temperature learns from the blend before it was applied; feeding it the shown value
    // would make it correct its own output.
    l.temperature[i].observe(e.raw, outcome);
    l.markov[i].observe(e.e1, e.e2, e.rth, outcome);
    l.prior[i].observe(outcome);
    // The monitor, the graded total, the hits and the recent list follow horizon 1 only, so one
    // close adds at most one to each. The monitor weighs the shown forecast's loss against that of
    // markov2 on the same outcome.
    if (e.h == 1) {
      if (auto mk = e.members.find("markov2"); mk != e.members.end()) l.cusum.observe(loss, log_loss(mk->second, outcome));
      l.graded += 1;
      l.hits.push_back(hit);
      if (l.hits.size() > HIT_WINDOW) l.hits.pop_front();
      l.recent.push_back({{"h", 1}, {"p", r4(p)}, {"outcome", outcome}, {"hit", hit}});
      if (l.recent.size() > RECENT_MAX) l.recent.pop_front();
    }
  }
  try {
    // The learning above is already done by now, so a journal that throws costs its record and
    // leaves a message, but does not undo the update.
    if (journal_) journal_(snap, e, outcome, p, loss, hit);
  } catch (const std::exception& ex) {
    message = pyfmt::fill("forecast journal %s: %s", {snap.symbol, ex.what()});
  }
}

const CloseRecord& RangeForecaster::complete(const Snapshot& snap, const ModelOutputs& out) {
  RangeLearner& l = learner(snap.root, snap.tf);
  if (out.error) {
    l.errors += 1;
    message = pyfmt::fill("forecast model %s: %s", {snap.symbol, *out.error});
  }
  // If the counter has moved on since this snapshot was numbered, say to 11 against a seq of 10,
  // the next bar was already under way and all entries made here are marked late.
  const int late = l.closes[snap.symbol] > snap.seq ? 1 : 0;
  CloseRecord rec;
  rec.symbol = snap.symbol;
  rec.root = snap.root;
  rec.tf = snap.tf;
  rec.seq = snap.seq;
  rec.key = snap.key;
  rec.raw_ts = snap.raw_ts;
  rec.paths = out.paths;
  rec.duration = out.duration;
  rec.drivers = out.drivers;
  rec.close = snap.close;
  rec.side_source = r4(snap.side_source);
  rec.book = snap.has_book;
  rec.late = late;
  auto& open = l.open[snap.symbol];
  for (int h : HORIZONS) {
    const size_t i = static_cast<size_t>(h - 1);
    fcast_model::Votes votes = members_for(snap, l, h, out.paths);
    // With no blend, this horizon gets neither an entry nor a record, while the others go on.
    std::optional<double> blend = l.mixture[i].blend(votes);
    if (!blend) continue;
    double shown = l.temperature[i].apply(*blend);
    // Pulls the forecast towards 0.5 by the monitor's factor: 0.7 with a shrink of 0.5 becomes
    // 0.6.
    shown = clamp_p(0.5 + (shown - 0.5) * l.cusum.shrink());
    HorizonRecord hr{h, shown, clamp_p(*blend), votes};
    OpenEntry e;
    e.h = h;
    e.due = snap.seq + h;
    e.key = snap.key;
    e.p = shown;
    e.raw = hr.raw;
    // Abstentions are left out of the entry, and votes are rounded here while the horizon record
    // keeps them in full.
    for (const auto& [k, v] : votes)
      if (v) e.members[k] = pyfmt::round_to(*v, 6);
    e.e1 = snap.exit_1;
    e.e2 = snap.exit_2;
    e.rth = snap.rth;
    e.session = snap.session_ts;
    e.seq = snap.seq;
    e.late = late;
    open.push_back(std::move(e));
    rec.horizons.push_back(std::move(hr));
  }
  // The lookup above creates a list even if no horizon produced an entry, so an empty one is
  // removed again.
  if (open.empty()) l.open.erase(snap.symbol);
  // One record is kept per symbol. The returned reference stays valid, but the symbol's next
  // completed close overwrites what it refers to.
  auto& slot = last_[snap.symbol];
  slot = std::move(rec);
  return slot;
}

// Looks the learner up without loading it, so a pair never used in this run is not written and its
// stored value stays as it is.
void RangeForecaster::save(const std::string& root, const std::string& tf, int64_t ticks) {
  auto it = learners_.find(root + "." + tf);
  if (it == learners_.end() || !store_.set_kv) return;
  try {
    store_.set_kv(kv_key(root, tf), it->second.to_json(tf, ticks));
  } catch (const std::exception& e) {
    message = pyfmt::fill("forecast save %s: %s", {root, e.what()});
  }
}

const CloseRecord* RangeForecaster::last(const std::string& symbol) const {
  auto it = last_.find(symbol);
  return it == last_.end() ? nullptr : &it->second;
}

json RangeForecaster::payload(const std::string& symbol, const std::string& root, const std::string& tf,
                              json experts) {
  RangeLearner& l = learner(root, tf);
  auto b = bundle(root, tf);
  const CloseRecord* rec = last(symbol);
  // Records are kept by symbol alone, so one made under another root or timeframe must not appear
  // in this block.
  if (rec && (rec->root != root || rec->tf != tf)) rec = nullptr;
  const HorizonRecord* h1 = nullptr;
  if (rec)
    for (const auto& h : rec->horizons)
      if (h.h == 1) h1 = &h;

  json members = json::array();
  for (auto m : MEMBERS) {
    json p = nullptr;
    if (h1) {
      auto it = h1->members.find(m);
      if (it != h1->members.end() && it->second) p = r4(*it->second);
    }
    // Weight and count come from the horizon 1 mixture, to match the vote beside them. That vote
    // is null when the member abstained or there is no record.
    members.push_back({{"key", m}, {"w", r4(l.mixture[0].weight(m))}, {"p", p}, {"n", l.mixture[0].n()}});
  }
  json horizons = json::array();
  if (rec)
    for (const auto& h : rec->horizons) horizons.push_back({{"h", h.h}, {"pUp", r4(h.p)}, {"pDown", r4(1.0 - h.p)}});

  json paths = nullptr, net3 = nullptr, reach = nullptr, duration = nullptr, drivers = nullptr;
  if (rec && rec->paths) {
    paths = json::object();
    for (const auto& [k, v] : *rec->paths) paths[k] = r4(v);
    net3 = net3_of(*rec->paths);
    reach = reach_of(*rec->paths);
  }
  if (rec && rec->duration)
    duration = {{"p25", r4(rec->duration->p25)}, {"p50", r4(rec->duration->p50)}, {"p75", r4(rec->duration->p75)}};
  if (rec && rec->drivers) drivers = *rec->drivers;

  // Model errors count from the last load. The block is marked shown only after 200 horizon 1
  // grades, since that is all the graded total counts.
  json quality = {{"mode", b ? "model" : "committee"},
                  {"model", b ? b->model_hash : std::string()},
                  {"n", l.graded},
                  {"late", l.late},
                  {"dropped", l.dropped},
                  {"modelErrors", l.errors},
                  {"shrink", pyfmt::round_to(l.cusum.shrink(), 3)},
                  {"degraded", l.cusum.alarm()},
                  {"sideSource", rec ? json(rec->side_source) : json(nullptr)},
                  {"book", rec ? rec->book : false},
                  {"shown", l.graded >= SHOW_MIN_GRADED}};
  json recent = json::array();
  for (const auto& r : l.recent) recent.push_back(r);

  json next = nullptr;
  if (h1) {
    // Direction and confidence are derived from the rounded value so that they agree with the
    // score beside them: 0.62 gives up with 0.24, and 0.5 gives down with 0.
    const double p_up = r4(h1->p);
    next = {{"target", nullptr},
            {"dir", p_up > 0.5 ? "up" : "down"},
            {"conf", r4(std::abs(p_up - 0.5) * 2.0)},
            {"score", p_up},
            {"range", 0.0},
            {"stale", false}};
  }
  return {{"members", std::move(members)},
          {"horizons", std::move(horizons)},
          {"paths", std::move(paths)},
          {"net3", std::move(net3)},
          {"reach", std::move(reach)},
          {"duration", std::move(duration)},
          {"drivers", std::move(drivers)},
          {"quality", std::move(quality)},
          {"recent", std::move(recent)},
          {"stats", hit_stats(l.hits, l.graded, l.hit_rate())},
          {"tf", tf},
          {"kind", "range"},
          {"version", BLOB_VERSION},
          {"experts", std::move(experts)},
          {"next", std::move(next)}};
}

}  // namespace qzv::fcast_engine
