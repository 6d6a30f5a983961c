// The next-candle committee: votes, grading with the Hedge rule and its floor,
// forecasts, and the learning state with its journal, written in order on a strand.
#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "forecast/forecaster.hpp"
#include "market/hub_primitives.hpp"
#include "market/hub_state.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::forecaster {

namespace asio = boost::asio;

namespace {

// Order must match EXPERT_KEYS: these values index votes, weights and stats, while stored and
// journalled tables are keyed by the names at the same positions.
enum Expert : size_t { MOMENTUM1, MOMENTUM3, MEANREV, DELTAFOLLOW, CVDSLOPE, BOOKIMB, VWAPMAGNET, WICKREJECT, TAPEPRESS };

int sign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

bool is_dir(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "up" || s == "down" || s == "flat";
}

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Unsigned values are tested first because the json type also reports them as integers, and one
// above the int64 maximum would not fit. Floating-point numbers are refused even when whole, so
// 3.0 gives nothing.
std::optional<int64_t> whole(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The book's side total; nullopt when a row cannot be read.
std::optional<double> side_total(const json& rows) {
  // An empty array is readable and totals 0, so a book with one empty side still yields a vote. A
  // single bad row voids the whole side instead of giving a partial sum.
  if (!rows.is_array()) return std::nullopt;
  double sum = 0;
  for (const auto& r : rows) {
    if (!r.is_array() || r.size() < 2 || !r[1].is_number()) return std::nullopt;
    sum += r[1].get<double>();
  }
  return sum;
}

// Takes the gap from the previous close into account: after a close of 100, a candle from 101 to
// 103 has a true range of 3, not 2. The first candle has no predecessor and uses high minus low.
double true_range(Candles c, size_t i) {
  double tr = c[i].high - c[i].low;
  if (i > 0) {
    const double pc = c[i - 1].close;
    tr = std::max({tr, std::fabs(c[i].high - pc), std::fabs(c[i].low - pc)});
  }
  return std::max(tr, 0.0);
}

// Zero means no range is known yet, so the first true range is taken as it is. Later ones move the
// average by a tenth of the difference: 4.0 followed by a true range of 6 gives 4.2.
void move_range(Learner& l, Candles c, size_t i) {
  const double tr = true_range(c, i);
  if (l.ewma_range <= 0)
    l.ewma_range = tr;
  else
    l.ewma_range += EWMA_ALPHA * (tr - l.ewma_range);
}

// All or nothing: one missing or invalid field rejects the forecast, since grading needs the
// direction, the range and the nine votes together. A vote outside -1 to 1 would distort the
// weight update.
std::optional<OpenForecast> open_from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  OpenForecast f;
  auto target = v.find("target");
  if (target == v.end() || !whole(*target)) return std::nullopt;
  f.target = *whole(*target);
  auto dir = v.find("dir");
  if (dir == v.end() || !is_dir(*dir)) return std::nullopt;
  f.dir = dir->get<std::string>();
  for (auto [key, out] : {std::pair{"conf", &f.conf}, std::pair{"score", &f.score}, std::pair{"range", &f.range}}) {
    auto it = v.find(key);
    if (it == v.end() || !finite_number(*it)) return std::nullopt;
    *out = it->get<double>();
  }
  auto votes = v.find("votes");
  if (votes == v.end() || !votes->is_object()) return std::nullopt;
  for (size_t i = 0; i < N_EXPERTS; ++i) {
    auto it = votes->find(std::string(EXPERT_KEYS[i]));
    if (it == votes->end() || !it->is_number_integer()) return std::nullopt;
    const auto x = it->get<int64_t>();
    if (x < -1 || x > 1) return std::nullopt;
    f.votes[i] = static_cast<int>(x);
  }
  return f;
}

json open_to_json(const OpenForecast& f) {
  return json{{"target", f.target}, {"dir", f.dir},   {"conf", f.conf},
              {"score", f.score},   {"range", f.range}, {"votes", votes_json(f.votes)}};
}

// The open time of a candle at or before index `newest` equal to `ts`, by bisection.
std::optional<size_t> find_candle(Candles c, size_t newest, int64_t ts) {
  // The search needs candles in ascending ts order and `newest` inside the span. It ends at
  // `newest`, so a candle still forming after it cannot be found and graded.
  auto end = c.begin() + static_cast<ptrdiff_t>(newest + 1);
  auto it = std::lower_bound(c.begin(), end, ts, [](const series::Bar& b, int64_t t) { return b.ts < t; });
  if (it == end || it->ts != ts) return std::nullopt;
  return static_cast<size_t>(it - c.begin());
}

}  // namespace

// A vote stays 0, an abstention, whenever its input is missing or the history is too short. An
// index past the end gives nine abstentions.
Votes votes(const Book& book, Candles c, size_t i) {
  Votes v{};
  if (i >= c.size()) return v;
  const auto& b = c[i];
  v[MOMENTUM1] = sign(b.close - b.open);
  // The exact opposite of momentum1, so with equal weights the two cancel and only a learned
  // difference between them moves the score.
  v[MEANREV] = -v[MOMENTUM1];
  if (i >= 3) v[MOMENTUM3] = sign(b.close - c[i - 3].close);
  // Bars with prices alone carry no trade sides, so the three order-flow experts abstain on them.
  if (!b.ohlc_only) {
    v[DELTAFOLLOW] = sign(static_cast<double>(b.delta()));
    v[TAPEPRESS] = sign(static_cast<double>(b.buy_trades - b.sell_trades));
    if (i >= 5) v[CVDSLOPE] = sign(static_cast<double>(b.cum_delta - c[i - 5].cum_delta));
  }
  // An empty optional compares unequal to true, so an unknown depth state counts as no depth.
  if (book.has_depth == true && book.depth.is_object()) {
    auto bids = book.depth.find("bids"), asks = book.depth.find("asks");
    if (bids != book.depth.end() && asks != book.depth.end()) {
      auto bs = side_total(*bids), as = side_total(*asks);
      if (bs && as) v[BOOKIMB] = sign(*bs - *as);
    }
  }
  // A vwap of 0 is taken as absent; without this test every such candle would vote down.
  if (b.vwap != 0) v[VWAPMAGNET] = sign(b.vwap - b.close);
  const double body = std::fabs(b.close - b.open);
  const double lower = std::min(b.open, b.close) - b.low, upper = b.high - std::max(b.open, b.close);
  // With open 100, close 101 and low 97 the body is 1 and the lower wick 3, at least twice the
  // body, so the vote is up. The lower wick is tested first and wins when both qualify. The test
  // above zero keeps a candle without body or wicks from voting.
  if (lower >= 2 * body && lower > 0)
    v[WICKREJECT] = 1;
  else if (upper >= 2 * body && upper > 0)
    v[WICKREJECT] = -1;
  return v;
}

Votes votes(const hub::SymbolState& state, Candles candles, size_t i) {
  return votes(Book{state.has_depth(), state.depth()}, candles, i);
}

json votes_json(const Votes& v) {
  json out = json::object();
  for (size_t i = 0; i < N_EXPERTS; ++i) out[std::string(EXPERT_KEYS[i])] = v[i];
  return out;
}

// ---- Learner ----

double Learner::weight(std::string_view expert) const {
  for (size_t i = 0; i < N_EXPERTS; ++i)
    if (EXPERT_KEYS[i] == expert) return weights[i];
  return 0.0;
}

// The sample is the sliding window and not the whole history: 6 hits among 10 held grades give
// 0.6, while 9 held grades give nothing.
std::optional<double> Learner::hit_rate() const {
  if (hits.size() < HIT_MIN_GRADED) return std::nullopt;
  size_t n = 0;
  for (bool h : hits) n += h;
  return static_cast<double>(n) / static_cast<double>(hits.size());
}

// The keys and shapes here must stay in step with from_json, which quietly falls back to start
// values for what it does not recognise.
json Learner::to_json(int64_t at_ms) const {
  json w = json::object(), s = json::object(), o = json::object();
  for (size_t i = 0; i < N_EXPERTS; ++i) {
    w[std::string(EXPERT_KEYS[i])] = weights[i];
    s[std::string(EXPERT_KEYS[i])] = json::array({stats[i][0], stats[i][1]});
  }
  json r = json::array(), h = json::array();
  for (const auto& row : recent)
    r.push_back(json{{"target", row.target}, {"dir", row.dir}, {"outcome", row.outcome}, {"hit", row.hit}});
  for (bool x : hits) h.push_back(x ? 1 : 0);
  for (const auto& [sym, f] : open) o[sym] = open_to_json(f);
  return json{{"weights", w}, {"stats", s},           {"graded", graded}, {"recent", r},
              {"hits", h},    {"ewmaRange", ewma_range}, {"open", o},       {"at", at_ms}};
}

Learner Learner::from_json(const json& v) {
  Learner l;
  if (!v.is_object()) return l;
  try {
    if (auto it = v.find("weights"); it != v.end() && it->is_object()) {
      std::array<double, N_EXPERTS> w{};
      bool ok = true;
      for (size_t i = 0; i < N_EXPERTS && ok; ++i) {
        auto e = it->find(std::string(EXPERT_KEYS[i]));
        ok = e != it->end() && finite_number(*e) && e->get<double>() > 0;
        if (ok) w[i] = e->get<double>();
      }
      if (ok) l.weights = w;  // a half-valid table is discarded whole
    }
    if (auto it = v.find("stats"); it != v.end() && it->is_object()) {
      for (size_t i = 0; i < N_EXPERTS; ++i) {
        auto e = it->find(std::string(EXPERT_KEYS[i]));
        if (e == it->end() || !e->is_array() || e->size() != 2) continue;
        auto h = whole((*e)[0]), n = whole((*e)[1]);
        // Each expert's pair is judged alone, unlike the weights: a pair with more hits than votes
        // is skipped and the other experts keep theirs.
        if (h && n && *h >= 0 && *n >= 0 && *h <= *n) l.stats[i] = {*h, *n};
      }
    }
    if (auto it = v.find("graded"); it != v.end())
      if (auto g = whole(*it); g && *g >= 0) l.graded = *g;
    if (auto it = v.find("recent"); it != v.end() && it->is_array()) {
      for (const auto& row : *it) {
        if (!row.is_object()) continue;
        auto t = row.find("target"), d = row.find("dir"), o = row.find("outcome"), h = row.find("hit");
        if (t == row.end() || !whole(*t) || d == row.end() || !is_dir(*d) || o == row.end() || !is_dir(*o)) continue;
        l.recent.push_back({*whole(*t), d->get<std::string>(), o->get<std::string>(),
                            h != row.end() && h->is_boolean() && h->get<bool>()});
      }
      while (l.recent.size() > RECENT_MAX) l.recent.pop_front();
    }
    if (auto it = v.find("hits"); it != v.end() && it->is_array()) {
      for (const auto& x : *it) {
        // Truth values as written: 1 and 0 (and true/false).
        if (x.is_boolean())
          l.hits.push_back(x.get<bool>());
        else if (x.is_number())
          l.hits.push_back(x.get<double>() != 0);
      }
      while (l.hits.size() > HIT_WINDOW) l.hits.pop_front();
    }
    if (auto it = v.find("ewmaRange"); it != v.end() && finite_number(*it) && it->get<double>() >= 0)
      l.ewma_range = it->get<double>();
    if (auto it = v.find("open"); it != v.end() && it->is_object())
      for (const auto& [sym, f] : it->items())
        if (auto of = open_from_json(f)) l.open[sym] = *of;
  } catch (const std::exception&) {
    // An exception part-way discards the fields already read too, so no half-restored learner is
    // returned.
    return Learner{};
  }
  return l;
}

// ---- Committee ----

Committee::Committee(StoreOps store, asio::any_io_executor writer, asio::any_io_executor loop,
                     std::function<void(const std::string&)> message)
    : store_(std::move(store)), writer_(std::move(writer)), loop_(std::move(loop)), message_(std::move(message)) {}

// The store is asked once per root; afterwards the map answers. A failed read counts as nothing
// stored and gives a fresh learner. The returned reference survives later insertions because
// std::map does not move its elements.
Learner& Committee::learner(const std::string& root) {
  auto it = learners_.find(root);
  if (it != learners_.end()) return it->second;
  json stored;
  try {
    stored = store_.get_kv ? store_.get_kv(std::string(KV_PREFIX) + root) : json();
  } catch (const std::exception&) {
    stored = json();
  }
  return learners_.emplace(root, Learner::from_json(stored)).first->second;
}

void Committee::save(const std::string& root, const Learner& l, int64_t now_ms) {
  if (!store_.set_kv) return;
  // Built here on the loop, written in order on the strand.
  auto value = std::make_shared<json>(l.to_json(now_ms));
  auto key = std::string(KV_PREFIX) + root;
  // The job holds its own copy of the key and shares the finished json, so the learner may change
  // on the loop meanwhile. It also captures `this`, so the committee must outlive the queued
  // writes. A failure is posted back because message_ belongs to the loop.
  asio::post(writer_, [this, key = std::move(key), value, root] {
    try {
      store_.set_kv(key, *value);
    } catch (const std::exception& e) {
      std::string text = "forecast save " + root + ": " + e.what();
      asio::post(loop_, [this, text = std::move(text)] {
        if (message_) message_(text);
      });
    }
  });
}

// Compares the candle's body with the forecast, shifts weight among the experts that voted, then
// updates the history and queues the journal row. Experts that abstained keep their weight and
// stats.
void Committee::grade(const std::string& symbol, Learner& l, const OpenForecast& f, const series::Bar& c) {
  const double body = c.close - c.open;
  const double band = GRADE_FLAT * f.range;
  // The band scales with the range expected at forecast time: a range of 10 gives 1.5, so a body
  // of 1.25 is flat and one of 1.5 is up. The separate zero test covers a band of 0, where the
  // first comparison cannot hold.
  const int out = (std::fabs(body) < band || body == 0) ? 0 : sign(body);
  const std::string outcome = out > 0 ? "up" : (out < 0 ? "down" : "flat");
  const bool hit = f.dir == outcome;

  std::vector<size_t> voters;
  for (size_t i = 0; i < N_EXPERTS; ++i)
    if (f.votes[i] != 0) voters.push_back(i);
  if (!voters.empty()) {
    double before = 0;
    for (size_t i : voters) before += l.weights[i];
    for (size_t i : voters) {
      // On a flat outcome every voter loses the same 0.5, so the rescaling below cancels it and,
      // floor aside, the weights stay as they were. A wrong direction costs a factor of
      // exp(-0.15), about 0.861.
      const double loss = out == 0 ? 0.5 : (f.votes[i] == out ? 0.0 : 1.0);
      l.weights[i] *= std::exp(-ETA * loss);
      l.stats[i][1] += 1;
      // A flat outcome raises an expert's count without a hit, though the committee itself scores
      // a hit if it forecast flat.
      if (out != 0 && f.votes[i] == out) l.stats[i][0] += 1;
    }
    double after = 0;
    for (size_t i : voters) after += l.weights[i];
    if (after > 0) {
      std::map<size_t, double> scaled;
      size_t n_low = 0, n_rest = 0;
      double rest_sum = 0;
      for (size_t i : voters) {
        // Restores the voters' former total, so only their shares move. Two voters at 1.0, one
        // right and one wrong, become 1.0 and 0.861, then about 1.075 and 0.925 after scaling.
        scaled[i] = l.weights[i] * before / after;
        if (scaled[i] < FLOOR)
          ++n_low;
        else {
          ++n_rest;
          rest_sum += scaled[i];
        }
      }
      // Weights below the floor are lifted to it and the others pay for the lift. For scaled
      // weights 0.04 and 1.96 the rest must sum to 1.95, giving 0.05 and 1.95. A payer pushed
      // under the floor is held there, so the total can then end slightly higher.
      const double rest_target = before - FLOOR * static_cast<double>(n_low);
      if (n_low && n_rest && rest_sum > 0 && rest_target > 0) {
        for (auto& [i, w] : scaled) w = w < FLOOR ? FLOOR : std::max(FLOOR, w * rest_target / rest_sum);
      }
      for (auto& [i, w] : scaled) l.weights[i] = std::max(FLOOR, w);
    }
  }
  l.graded += 1;
  l.recent.push_back({f.target, f.dir, outcome, hit});
  while (l.recent.size() > RECENT_MAX) l.recent.pop_front();
  l.hits.push_back(hit);
  while (l.hits.size() > HIT_WINDOW) l.hits.pop_front();

  if (!store_.log_forecast) return;
  auto row = std::make_shared<store::ForecastRecord>();
  // The row is stamped with the end of the graded candle, while target_ts holds its open time.
  row->ts = c.end_ts;
  row->symbol = symbol;
  row->root = hub::root_of(symbol);
  row->tf = std::string(TF);
  row->target_ts = f.target;
  row->dir = f.dir;
  row->conf = f.conf;
  row->score = f.score;
  row->exp_range = f.range;
  row->votes = votes_json(f.votes);
  json w = json::object();
  // These are the weights after this grade, rounded for the journal alone; the learner keeps full
  // precision.
  for (size_t i = 0; i < N_EXPERTS; ++i) w[std::string(EXPERT_KEYS[i])] = pyfmt::round_to(l.weights[i], 6);
  row->weights = std::move(w);
  row->outcome = outcome;
  row->hit = hit;
  row->a_open = c.open;
  row->a_high = c.high;
  row->a_low = c.low;
  row->a_close = c.close;
  // Uses the same strand as save, and a tick grades before it saves, so the row is written ahead
  // of the learner state that includes it.
  asio::post(writer_, [this, row] {
    try {
      store_.log_forecast(*row);
    } catch (const std::exception& e) {
      std::string text = "forecast log " + row->symbol + ": " + e.what();
      asio::post(loop_, [this, text = std::move(text)] {
        if (message_) message_(text);
      });
    }
  });
}

bool Committee::settle_open(const std::string& symbol, Learner& l, Candles candles, size_t newest) {
  auto it = l.open.find(symbol);
  const int64_t closed_ts = candles[newest].ts;
  if (it == l.open.end() || it->second.target > closed_ts) return false;
  // Copied before the erase, which would leave a reference dangling while grade still needs the
  // forecast.
  const OpenForecast f = it->second;
  l.open.erase(it);
  if (f.target < closed_ts - STALE_MS) return true;
  // A minute in which no candle opened (weekend, feed gap) grades nothing.
  if (auto at = find_candle(candles, newest, f.target)) grade(symbol, l, f, candles[*at]);
  return true;
}

// Abstaining experts still count in the total and so dilute the score. With equal weights, four
// up, one down and four abstaining give 3/9, about 0.33, which is up; a single net vote gives
// 0.11, which is flat.
void Committee::predict(const std::string& symbol, Learner& l, const Book& book, Candles candles, size_t newest) {
  const Votes v = votes(book, candles, newest);
  double total = 0, acc = 0;
  for (size_t i = 0; i < N_EXPERTS; ++i) {
    total += l.weights[i];
    acc += l.weights[i] * v[i];
  }
  const double score = total > 0 ? acc / total : 0.0;
  OpenForecast f;
  // Targets are candle open times: the candle after the one just closed opens one bucket later.
  f.target = candles[newest].ts + BUCKET_MS;
  f.dir = score >= FLAT_BAND ? "up" : (score <= -FLAT_BAND ? "down" : "flat");
  f.conf = std::min(1.0, std::fabs(score));
  f.score = score;
  f.range = l.ewma_range;
  f.votes = v;
  // One open forecast per symbol: any left for the same symbol is replaced, so a due one must be
  // settled first.
  l.open[symbol] = f;
}

void Committee::tick_symbol(const std::string& symbol, Candles candles, const Book& book, int64_t now_ms) {
  if (candles.empty()) return;
  size_t newest = candles.size() - 1;
  // The last candle may still be forming; the step then works on the one before it, or waits if
  // there is none.
  if (!candles[newest].closed) {
    if (newest == 0) return;
    newest -= 1;
  }
  const std::string root = hub::root_of(symbol);
  Learner& l = learner(root);
  bool changed = false;
  auto remembered = last_closed_.find(symbol);
  const int64_t closed_ts = candles[newest].ts;
  if (remembered == last_closed_.end()) {
    // First step for this symbol since the start or since it was forgotten. A range restored from
    // the store or learned from another symbol of the root is kept; otherwise up to 60 candles
    // seed it, for example indexes 40 to 99 when newest is 99.
    if (l.ewma_range <= 0) {
      const size_t from = newest + 1 > SEED_BARS ? newest + 1 - SEED_BARS : 0;
      for (size_t i = from; i <= newest; ++i) move_range(l, candles, i);
    }
    // Settling comes first so that the new forecast uses the weights just learned and does not
    // overwrite the one due for grading.
    settle_open(symbol, l, candles, newest);
    predict(symbol, l, book, candles, newest);
    last_closed_[symbol] = closed_ts;
    changed = true;
  } else if (remembered->second < closed_ts) {
    // Several candles may have closed since the last step. Each one moves the range once, but
    // there is one settlement and one new forecast, made at the newest close.
    auto first = std::upper_bound(candles.begin(), candles.begin() + static_cast<ptrdiff_t>(newest + 1),
                                  remembered->second, [](int64_t t, const series::Bar& b) { return t < b.ts; });
    for (auto i = static_cast<size_t>(first - candles.begin()); i <= newest; ++i) move_range(l, candles, i);
    settle_open(symbol, l, candles, newest);
    predict(symbol, l, book, candles, newest);
    remembered->second = closed_ts;
    changed = true;
  }
  // The learner is shared by the symbols of a root, so this also clears forecasts of symbols that
  // no longer tick. It runs even when no new candle has closed.
  for (auto it = l.open.begin(); it != l.open.end();) {
    if (it->second.target < closed_ts - STALE_MS) {
      it = l.open.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) save(root, l, now_ms);
}

void Committee::tick_symbol(hub::SymbolState& state, int64_t now_ms) {
  series::Series* s = state.get_series(TF);
  if (!s || s->size() == 0) return;
  tick_symbol(state.symbol, s->bars(), Book{state.has_depth(), state.depth()}, now_ms);
}

// A forgotten symbol that ticks again takes the first-step path, which settles and forecasts anew.
void Committee::forget_closed_before(int64_t before_ms) {
  std::erase_if(last_closed_, [before_ms](const auto& kv) { return kv.second < before_ms; });
}

}  // namespace qzv::forecaster
