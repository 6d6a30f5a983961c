// Calibration and live blending: the isotonic maps shipped with a head, the live
// mixture of the forecast members, the block-wise temperature and the drift monitor.
#include <algorithm>
#include <cmath>
#include <limits>

#include "forecast/fcast_model.hpp"

namespace qzv::fcast_model {

namespace {

// A stored number: not a boolean, finite.
bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// A stored count: an integer (not a boolean, not 5.0), not negative.
std::optional<int64_t> count_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Tested before the signed case because is_number_integer() is true for unsigned values too, and
  // one above INT64_MAX would turn negative when read as int64_t.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  return std::nullopt;
}

// `q` is the probability of outcome 1 and must lie strictly between 0 and 1, otherwise one of the
// outcomes costs infinity. A q of 0.8 costs 0.223 when right and 1.609 when wrong.
double log_loss(double q, int y) { return y ? -std::log(q) : -std::log(1.0 - q); }

}  // namespace

// ---- Isotonic ----

Isotonic::Isotonic(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
  if (x_.size() != y_.size()) throw ModelError("isotonic knots and values differ in length");
}

double Isotonic::interp(double p) const {
  if (std::isnan(p)) return p;
  const size_t k = x_.size();
  if (p <= x_[0]) return y_[0];
  // Also guarantees that knot j + 1 exists below. Since that knot lies above p and knot j does
  // not, the slope's divisor is not zero even when knots repeat.
  if (p >= x_[k - 1]) return y_[k - 1];
  // The last knot at or below p.
  const size_t j = static_cast<size_t>(std::upper_bound(x_.begin(), x_.end(), p) - x_.begin()) - 1;
  const double slope = (y_[j + 1] - y_[j]) / (x_[j + 1] - x_[j]);
  return slope * (p - x_[j]) + y_[j];
}

double Isotonic::operator()(double p) const { return clamp_p(x_.empty() ? p : interp(p)); }

std::vector<double> Isotonic::apply(std::span<const double> p) const {
  std::vector<double> out;
  out.reserve(p.size());
  for (double v : p) {
    const double c = x_.empty() ? v : interp(v);
    // NaN is passed through explicitly, so a row without a probability stays recognisable in the
    // result.
    out.push_back(std::isnan(c) ? c : std::min(std::max(c, P_MIN), P_MAX));
  }
  return out;
}

// ---- Mixture ----

Mixture::Mixture(std::vector<std::string> keys, double eta, double alpha)
    : keys_(std::move(keys)), w_(keys_.size(), keys_.empty() ? 0.0 : 1.0 / static_cast<double>(keys_.size())),
      eta_(eta), alpha_(alpha) {}

// Folds both kinds of abstention, no entry and an empty entry, into a null pointer. The result
// points into `votes`.
const std::optional<double>* Mixture::vote_of(const Votes& votes, size_t i) const {
  auto it = votes.find(keys_[i]);
  if (it == votes.end() || !it->second) return nullptr;
  return &it->second;
}

double Mixture::weight(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return w_[i];
  return 0.0;
}

// Dividing by the weight of those who voted keeps an abstainer from pulling the result towards
// zero: weights 0.5 and 0.3 voting 0.6 and 0.8 give 0.54 / 0.8 = 0.675. Nothing is returned when
// nobody with weight votes.
std::optional<double> Mixture::blend(const Votes& votes) const {
  double total = 0.0, acc = 0.0;
  for (size_t i = 0; i < keys_.size(); ++i) {
    const auto* v = vote_of(votes, i);
    if (!v) continue;
    total += w_[i];
    acc += w_[i] * clamp_p(**v);
  }
  if (total <= 0.0) return std::nullopt;
  return clamp_p(acc / total);
}

// Multiplies each voter's weight by exp(-eta * loss), which for eta 1 is the probability it gave
// to what happened. Two members at 0.5 voting 0.8 and 0.5 on outcome 1 go to 0.4 and 0.25,
// rescaled to 0.615 and 0.385, and with alpha 0.01 end at 0.614 and 0.386.
void Mixture::update(const Votes& votes, int outcome) {
  std::vector<size_t> voters;
  for (size_t i = 0; i < keys_.size(); ++i)
    if (vote_of(votes, i)) voters.push_back(i);
  if (voters.empty()) return;
  double before = 0.0;
  for (size_t i : voters) before += w_[i];
  if (before <= 0.0) return;
  for (size_t i : voters) {
    const double p = clamp_p(**vote_of(votes, i));
    w_[i] *= std::exp(-eta_ * log_loss(p, outcome));
  }
  double after = 0.0;
  for (size_t i : voters) after += w_[i];
  // When the products underflow to zero there is no ratio left to scale by, so the voters split
  // their former mass equally.
  if (after <= 0.0) {
    for (size_t i : voters) w_[i] = before / static_cast<double>(voters.size());
    after = before;
  }
  // The voters share exactly the mass they held: an abstainer neither loses nor gains here.
  for (size_t i : voters) w_[i] *= before / after;
  // Mixes a little of the uniform weight into every member, abstainers included. The sum is
  // unchanged, and a member that fell far behind keeps enough weight to recover.
  const double share = alpha_ / static_cast<double>(keys_.size());
  for (auto& w : w_) w = (1.0 - alpha_) * w + share;
  n_ += 1;
}

json Mixture::as_dict() const {
  json w = json::object();
  for (size_t i = 0; i < keys_.size(); ++i) w[keys_[i]] = w_[i];
  return json{{"w", w}, {"n", n_}, {"eta", eta_}, {"alpha", alpha_}};
}

// Builds the new weights aside and assigns them at the end, so a refusal leaves the mixture as it
// was. Each current key needs a positive weight; stored names outside the keys are ignored. eta
// and alpha stay as constructed, and an unusable count becomes 0.
bool Mixture::load(const json& stored) {
  if (!stored.is_object()) return false;
  auto wit = stored.find("w");
  if (wit == stored.end() || !wit->is_object()) return false;
  std::vector<double> w;
  for (const auto& k : keys_) {
    auto it = wit->find(k);
    if (it == wit->end() || !finite_number(*it) || it->get<double>() <= 0.0) return false;
    w.push_back(it->get<double>());
  }
  double sum = 0.0;
  for (double x : w) sum += x;
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  for (auto& x : w) x /= sum;
  w_ = std::move(w);
  n_ = count_of(stored, "n").value_or(0);
  return true;
}

// ---- Temperature ----

Temperature::Temperature(size_t block, double lo, double hi) : block_(std::max<size_t>(block, 1)), lo_(lo), hi_(hi) {}

// Divides the log-odds by the temperature: above 1 pulls towards 0.5, below 1 pushes away. For p =
// 0.8 and t = 2, odds of 4 become 2 and the result is 0.667.
double Temperature::apply(double p) const {
  if (t_ == 1.0) return clamp_p(p);
  return clamp_p(1.0 / (1.0 + std::exp(-logit(p) / t_)));
}

// Collects until a block is full, then refits on that block alone and returns true. Between refits
// apply() keeps using the previous temperature.
bool Temperature::observe(double p, int outcome) {
  pending_p_.push_back(clamp_p(p));
  pending_y_.push_back(outcome ? 1 : 0);
  if (pending_p_.size() < block_) return false;
  std::vector<double> z;
  z.reserve(pending_p_.size());
  for (double q : pending_p_) z.push_back(logit(q));
  constexpr int GRID = 61;
  const double step = (hi_ - lo_) / (GRID - 1);
  double best_t = lo_, best_loss = std::numeric_limits<double>::infinity();
  for (int g = 0; g < GRID; ++g) {
    // The last point is taken as hi_ itself, because lo_ + 60 * step may round past it and load()
    // would then refuse the stored value. With the default bounds the step is 0.025.
    const double T = g == GRID - 1 ? hi_ : lo_ + g * step;
    double loss = 0.0;
    for (size_t i = 0; i < z.size(); ++i) {
      double q = 1.0 / (1.0 + std::exp(-z[i] / T));
      q = std::min(std::max(q, P_MIN), P_MAX);
      loss += log_loss(q, pending_y_[i]);
    }
    loss /= static_cast<double>(z.size());
    if (loss < best_loss) {  // strictly smaller: a tie keeps the lower temperature
      best_loss = loss;
      best_t = T;
    }
  }
  t_ = best_t;
  pending_p_.clear();
  pending_y_.clear();
  updates_ += 1;
  return true;
}

json Temperature::as_dict() const {
  return json{{"t", t_}, {"updates", updates_}, {"pending", static_cast<int64_t>(pending_p_.size())}};
}

bool Temperature::load(const json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find("t");
  if (it == stored.end() || !finite_number(*it)) return false;
  const double t = it->get<double>();
  // A temperature saved under wider bounds is refused, and the current one stays in force.
  if (t < lo_ || t > hi_) return false;
  t_ = t;
  updates_ = count_of(stored, "updates").value_or(0);
  // Pending bars are not stored: a new block begins after a restart.
  pending_p_.clear();
  pending_y_.clear();
  return true;
}

// ---- CusumMonitor ----

void CusumMonitor::observe(double model_loss, double baseline_loss) {
  // Sums how much worse the model does than the baseline, floored at zero so that a long good
  // stretch builds up no credit against later losses.
  s_ = std::max(0.0, s_ + (model_loss - baseline_loss) - DRIFT);
  n_ += 1;
  // The sum is already running during the warm-up; just the alarm decision waits.
  if (n_ < MIN_N) return;
  // The limit grows with n, so a long run needs a larger sum to alarm.
  const double limit = THRESHOLD * static_cast<double>(n_) / 1000.0 + THRESHOLD;
  // Between a quarter of the limit and the limit the alarm keeps its state, which stops it from
  // flickering. At n = 1500 the limit is 0.125, so an alarm raised above that clears below
  // 0.03125.
  if (s_ > limit)
    alarm_ = true;
  else if (s_ < 0.25 * limit)
    alarm_ = false;
}

json CusumMonitor::as_dict() const { return json{{"s", s_}, {"n", n_}, {"alarm", alarm_}}; }

bool CusumMonitor::load(const json& stored) {
  if (!stored.is_object()) return false;
  auto it = stored.find("s");
  if (it == stored.end() || !finite_number(*it) || it->get<double>() < 0.0) return false;
  auto n = count_of(stored, "n");
  // The count is required here, unlike in the other loads: the limit depends on it, so a sum
  // without its count could not be judged.
  if (!n) return false;
  s_ = it->get<double>();
  n_ = *n;
  auto a = stored.find("alarm");
  alarm_ = a != stored.end() && a->is_boolean() && a->get<bool>();
  return true;
}

}  // namespace qzv::fcast_model
